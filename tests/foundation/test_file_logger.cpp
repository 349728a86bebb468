/*
 * Checks the file logger by what ends up on disk. Each test points a logger at a file in its own
 * temporary folder, logs through it and reads the lines back. Most of the behaviour is tested on a
 * local FileLogger, but scale and the logging macro write through the shared instance, so that
 * test configures the shared one and TearDown puts it back to silent. A written line is a thread
 * id block, a time block and then the message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FileLogger.h"
#include "foundation/QVMatrix.h"

namespace quenvale {
namespace {

// A private folder per test, removed with everything in it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/orvex_logger_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_path = m_dir + "/log.txt";
  }
  void TearDown() override {
    FileLogger::Instance().Configure("", 0, 0);  // dormant again for other tests
    // Names a test didn't create simply fail to be removed, which is ignored. The folder must be
    // empty before rmdir can delete it, so a test that adds another file has to list it here.
    for (const char* name : {"/log.txt", "/target.txt", "/link.txt"}) std::remove((m_dir + name).c_str());
    ::rmdir(m_dir.c_str());
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(m_path);
    std::vector<std::string> lines;
    // getline splits at newlines, so "a\n\n" gives "a" and an empty line. A file that doesn't
    // exist gives an empty vector.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::string m_dir;
  std::string m_path;
};

TEST_F(LoggerTest, DormantByDefault) {
  FileLogger logger;
  for (int level : {-100, 0, 1, 9}) EXPECT_FALSE(logger.IsEnabled(level));
  logger.Log(0, "nothing %d", 1);
  EXPECT_FALSE(FileLogger::Instance().IsEnabled(0));
  // A path and a level without the file bit still write nothing.
  logger.Configure(m_path, 9, 1);
  logger.Log(1, "nothing");
  EXPECT_FALSE(Exists(m_path));
}

TEST_F(LoggerTest, ScaleWritesTwoLinesAtLevelOne) {
  // Level 1 lets through the start and end lines of scale and holds back the level 9 message
  // below, leaving two lines.
  FileLogger::Instance().Configure(m_path, 1, FileLogger::kFileOutput);
  QVMatrix src(4, 4, CV_8UC1, cv::Scalar(1)), dst;
  scale(&src, &dst, 0.5, 0.5, kInterLinear);
  QV_FILE_LOG(9, "save fail: %s\n", "tile.bmp");  // above the level: not written
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex prefix(R"(\[TID: *\d{1,6}\]\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\])");
  const std::regex start(R"(\[TID:[ \d]{6}\]\[[^\]]*\]FuncStart scale)");
  const std::regex end(R"(\[TID:[ \d]{6}\]\[[^\]]*\]FuncEnd scale, duration \d+)");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  // regex_match must cover the whole line, so nothing may follow the function name. The search
  // above only asks for the prefix.
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], end)) << lines[1];
  // The thread id is the OS's one, right-aligned in six characters.
  char tid[32];
  std::snprintf(tid, sizeof tid, "[TID:%6ld]", static_cast<long>(::gettid()));
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test. An id of 1234 is expected as "[TID:  1234]".
  EXPECT_EQ(lines[0].rfind(tid, 0), 0u) << lines[0];
}

TEST_F(LoggerTest, TrailingNewlineGivesAnEmptyLine) {
  FileLogger logger;
  logger.Configure(m_path, 9, FileLogger::kFileOutput);
  logger.Log(9, "img path = %s\n", "a.bmp");
  const std::vector<std::string> lines = Lines();
  // The logger ends each message with its own newline, so one in the format string produces a
  // second, empty line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("]img path = a.bmp"), std::string::npos);
  EXPECT_EQ(lines[1], "");
}

TEST_F(LoggerTest, LongMessagesAreCut) {
  FileLogger logger;
  logger.Configure(m_path, 9, FileLogger::kFileOutput);
  const std::string longText(5000, 'x');
  logger.Log(9, "%s", longText.c_str());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message holds only 'x', so the last ']' closes the prefix and what follows is the message
  // as cut.
  const size_t body = lines[0].size() - (lines[0].rfind(']') + 1);
  EXPECT_EQ(body, static_cast<size_t>(FileLogger::kMaxMessageChars));
}

TEST_F(LoggerTest, DoesNotFollowASymbolicLink) {
  const std::string target = m_dir + "/target.txt";
  const std::string link = m_dir + "/link.txt";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  FileLogger logger;
  logger.Configure(link, 9, FileLogger::kFileOutput);
  logger.Log(1, "planted");
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The link's target keeps its old content, so nothing was appended or truncated through the
  // link.
  EXPECT_EQ(all, "keep\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  FileLogger logger;
  logger.Configure(m_path, 9, FileLogger::kFileOutput);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread repeats its own letter, 'c' for thread 2, so a line mixed from two threads is
      // recognisable.
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Log(5, "%d:%s", t, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(\[TID:[ \d]{6}\]\[[^\]]*\](\d):([a-d]{200}))");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    // The thread number in the line tells which letter all 200 characters must have. Together with
    // the count of 400 lines, this rules out torn, merged and lost lines.
    EXPECT_EQ(m[2].str(), std::string(200, static_cast<char>('a' + std::stoi(m[1].str()))));
  }
}

}  // namespace
}  // namespace quenvale
