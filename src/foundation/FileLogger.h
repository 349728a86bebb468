#pragma once
// Process-wide diagnostic logger that appends time-stamped lines to a file.
//
// Dormant: it starts with level 0, no output flags and no path, and nothing in
// the library changes that (no environment variable, no fixed path, no
// exported operation). Configure exists for tests and for a developer who
// links the static library into a tool of their own.
//
// Any thread may log. Formatting runs without the lock; open, write and close
// of the file run under it, so lines never interleave.

#include <atomic>
#include <mutex>
#include <string>

namespace quenvale {

class FileLogger {
 public:
  // Bit of the flags that switches writing to the file on.
  static constexpr int kFileOutput = 2;
  // Longest message text kept per line (characters); the rest is cut.
  static constexpr int kMaxMessageChars = 1024;

  FileLogger() = default;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // The one instance of the library.
  static FileLogger& Instance();

  // True when a message of this level would be written: callers test it
  // before they prepare a message, so nothing is formatted while the logger
  // is off.
  bool IsEnabled(int level) const noexcept {
    return level <= m_level.load(std::memory_order_relaxed) &&
           (m_flags.load(std::memory_order_relaxed) & kFileOutput) != 0;
  }

  // Appends "[TID:%6d][YYYY/MM/DD hh:mm:ss]" and the formatted message, then
  // a newline, when IsEnabled(level). A file that cannot be opened or written
  // loses the line silently.
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Sets the file, the level and the flags. The file is created with mode
  // 0600 if missing and opened for appending; a symbolic link is not followed.
  void Configure(const std::string& logFilePath, int level, int flags);

 private:
  void AppendLine(const std::string& line);

  std::mutex m_mutex;            // guards m_logFilePath and the file writes
  std::string m_logFilePath;
  std::atomic<int> m_level{0};   // messages of a level up to this are written
  std::atomic<int> m_flags{0};
};

}  // namespace quenvale

// Logs through the library's logger only when it is enabled for the level, so
// the arguments are not even evaluated while it is dormant.
#define QV_FILE_LOG(level, ...)                                           \
  do {                                                                    \
    ::quenvale::FileLogger& qvLogger_ = ::quenvale::FileLogger::Instance(); \
    if (qvLogger_.IsEnabled(level)) qvLogger_.Log(level, __VA_ARGS__);   \
  } while (0)
