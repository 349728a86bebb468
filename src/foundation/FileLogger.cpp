/*
 * Formats each message in stack buffers and appends it as one line to a file that is opened and
 * closed again for that line. Log tests level and flags through atomics, without the lock.
 * AppendLine then holds the mutex that Configure takes to change the path, so the path cannot
 * change while a line is being written.
 */
#include "foundation/FileLogger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace quenvale {
namespace {

// Writes all of buf, retrying short writes and interruptions.
void WriteAll(int fd, const char* buf, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the buffer, so a line can end up cut short.
      return;
    }
    buf += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

FileLogger& FileLogger::Instance() {
  static FileLogger logger;
  return logger;
}

void FileLogger::Configure(const std::string& logFilePath, int level, int flags) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_logFilePath = logFilePath;
  m_level.store(level, std::memory_order_relaxed);
  m_flags.store(flags, std::memory_order_relaxed);
}

void FileLogger::Log(int level, const char* format, ...) {
  if (!IsEnabled(level) || format == nullptr) return;

  char timeText[128] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the conversion fails, timeText stays empty and the line carries "[]".
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(timeText, sizeof timeText, "%Y/%m/%d %H:%M:%S", &local);
  }

  // The message is cut at kMaxMessageChars characters; the prefix and the
  // message together stay well inside the 4096-byte line.
  char message[kMaxMessageChars + 1];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // After a formatting error the buffer's content is not reliable; the line then holds only its
  // prefix.
  if (written < 0) message[0] = '\0';

  char line[4096];
  const long threadId = static_cast<long>(::syscall(SYS_gettid));
  std::snprintf(line, sizeof line, "[TID:%6ld][%s]%s\n", threadId, timeText, message);
  AppendLine(line);
}

void FileLogger::AppendLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // No path, no file: enabling level and flags alone writes nothing.
  if (m_logFilePath.empty()) return;
  const int fd = ::open(m_logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  WriteAll(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace quenvale
