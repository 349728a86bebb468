// Starts, appends, the frame ring and the rates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/imageio/ImageFileLoader.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {
namespace {

// Each test gets an engine of its own, since the framework builds a new fixture object per test;
// only the reader library path is shared between them.
class Intake : public testing::Test {
 protected:
  // Runs once for the whole suite, so a test that points the path elsewhere has to put it back
  // itself before it ends.
  static void SetUpTestSuite() { SetReaderLibraryPathForTesting(ORVEX_READER_PATH); }

  // A threaded run's intake without its threads: the state a threaded start
  // leaves behind, so that the appends only fill the ring.
  void StartThreadedIntake(int width, int height, int ringSize) {
    // The size goes in before the ring is allocated; RingIndexes later walks exactly this many
    // slots.
    m_engine.m_frameBufferSize = ringSize;
    // The stride equals the width because a grey pixel takes one byte, so an 8 x 4 frame is a
    // buffer of 32 bytes.
    m_engine.FixFrameGeometry(width, height, width, QOX_IPF_GRAYSCALED);
    m_engine.AllocateFrameRing();
    // Stands in for the start call: an append on an engine that was never started is answered with
    // -10207.
    m_engine.m_isStartedByBuffer = true;
  }
  // Lists frame indexes in slot order, which stops being the order of arrival once the ring has
  // wrapped. A null pBuffer marks an empty slot, whose index means nothing.
  std::vector<int> RingIndexes() {
    std::vector<int> indexes;
    for (int i = 0; i < m_engine.m_frameBufferSize; ++i)
      if (m_engine.m_frameBuffer[i].pBuffer != nullptr) indexes.push_back(m_engine.m_frameBuffer[i].index);
    return indexes;
  }

  OrvexInner m_engine;
};

// In each row of the table the three shares add up to three less than maxThreads: 20 gives 7 + 5 +
// 5 = 17.
struct SplitCase {
  int maxThreads, decoders, matchers, stitchers;
};

TEST(SplitThreadNumber, SharesThreadsOutAsTheTableSays) {
  // From 15 to 18 the extra threads go to the decoders alone (4, 5, 6, 7); at 20 the matchers and
  // stitchers have grown to 5 each.
  const SplitCase table[] = {{6, 1, 1, 1},  {7, 2, 1, 1},  {8, 2, 1, 2},  {15, 4, 4, 4}, {16, 5, 4, 4},
                             {17, 6, 4, 4}, {18, 7, 4, 4}, {20, 7, 5, 5}, {30, 11, 8, 8}};
  for (const SplitCase& c : table) {
    int d = 1, m = 1, s = 1;
    ASSERT_TRUE(SplitThreadNumber(c.maxThreads, &d, &m, &s)) << c.maxThreads;
    EXPECT_EQ(d, c.decoders) << c.maxThreads;
    EXPECT_EQ(m, c.matchers) << c.maxThreads;
    EXPECT_EQ(s, c.stitchers) << c.maxThreads;
  }
  // Too few threads to share out: the call reports false, and the sum stays 7 + 8 + 9 = 24 because
  // the outputs are left as they were.
  int d = 7, m = 8, s = 9;
  EXPECT_FALSE(SplitThreadNumber(5, &d, &m, &s));
  EXPECT_EQ(d + m + s, 24);
}

TEST_F(Intake, StartCodes) {
  char message[128];
  // One thread selects the synchronous mode, which is why no ring is expected further down.
  ASSERT_EQ(m_engine.InitRuntimeSettingsWithString("{\"MaxThreadNumber\":1}", message, sizeof message), 0);
  // Geometry a frame cannot have.
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(0, 10, 10, QOX_IPF_GRAYSCALED), -10214);
  // Ten RGB pixels need 30 bytes a row, so a stride of 29 is one byte short.
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(10, 10, 29, QOX_IPF_RGB_888), -10214);
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(100000, 100000, 100000, QOX_IPF_GRAYSCALED), -10214);
  // Succeeds on the same engine, so the refused starts above must leave nothing behind that looks
  // like a running one.
  ASSERT_EQ(m_engine.StartOrvexStitchingByBuffer(64, 48, 64, QOX_IPF_GRAYSCALED), 0);
  EXPECT_TRUE(m_engine.m_isGrayscale);
  ASSERT_NE(m_engine.m_canvas, nullptr);
  EXPECT_EQ(m_engine.m_canvas->Type(), CV_8UC1);
  EXPECT_NE(m_engine.m_barcodeReader, nullptr);
  EXPECT_EQ(m_engine.m_frameBuffer, nullptr);  // no ring in synchronous mode
  // A second start of either kind is refused while the first one is in force.
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(64, 48, 64, QOX_IPF_GRAYSCALED), -10206);
  EXPECT_EQ(m_engine.StartOrvexStitchingByFile(), -10206);
  // The engine was started by buffer, so the kind of append is what gets refused; a file that
  // cannot be read would give -10005 instead.
  EXPECT_EQ(m_engine.AppendNewFrameByFile("x.png", 0), -10210);
  EXPECT_EQ(m_engine.AppendNewFrameByBuffer(nullptr, 0), -10203);
}

// Frames the reader always refuses (sizes past its limits, pixel formats it
// does not know) would take every append and never stitch: the start refuses
// them.
TEST_F(Intake, StartRefusesFramesTheReaderNeverDecodes) {
  struct Case {
    const char* name;
    int width, height, stride, pixelFormat, expected;
  };
  // The rows sit close to the limits: 8193 x 8192 is 67,117,056 pixels, 8192 more than 2^26, while
  // a side of exactly 32768 still passes. The rows with an unknown format use a stride of 192 = 64
  // x 3, wide enough for three bytes a pixel, so that the format is the only reason to refuse.
  const Case cases[] = {
      {"INT_MAX x 1", INT_MAX, 1, INT_MAX, QOX_IPF_GRAYSCALED, -10214},
      {"100000 x 10", 100000, 10, 100000, QOX_IPF_GRAYSCALED, -10214},
      {"a side past 32768", 32769, 2, 32769, QOX_IPF_GRAYSCALED, -10214},
      {"more than 2^26 pixels", 8193, 8192, 8193, QOX_IPF_GRAYSCALED, -10214},
      {"pixel format -1", 64, 48, 192, -1, -10214},
      {"pixel format 3", 64, 48, 192, 3, -10214},
      {"a 32768-wide strip", 32768, 2, 32768, QOX_IPF_GRAYSCALED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per row, because after a successful start every further one would answer
    // -10206.
    OrvexInner engine;
    char message[128];
    ASSERT_EQ(engine.InitRuntimeSettingsWithString("{\"MaxThreadNumber\":1}", message, sizeof message), 0);
    EXPECT_EQ(engine.StartOrvexStitchingByBuffer(c.width, c.height, c.stride, c.pixelFormat), c.expected);
  }
}

TEST_F(Intake, StoredSettingsErrorAndMissingReaderRefuseTheStart) {
  char message[128];
  // The refused settings are remembered: both kinds of start repeat the code until valid settings
  // replace them.
  EXPECT_EQ(m_engine.InitRuntimeSettingsWithString("{\"FrameBufferSize\":5}", message, sizeof message), -10224);
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(64, 48, 64, QOX_IPF_GRAYSCALED), -10224);
  EXPECT_EQ(m_engine.StartOrvexStitchingByFile(), -10224);
  ASSERT_EQ(m_engine.InitRuntimeSettingsWithString("{\"MaxThreadNumber\":1}", message, sizeof message), 0);

  // The start that fails here must not count as started, or the one after it would answer -10206
  // and not 0.
  SetReaderLibraryPathForTesting("/nonexistent-orvex/libTarvixx64.so");
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(64, 48, 64, QOX_IPF_GRAYSCALED), -10204);
  // Needed for the tests that follow as well, since the suite sets the path only once.
  SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
  EXPECT_EQ(m_engine.StartOrvexStitchingByBuffer(64, 48, 64, QOX_IPF_GRAYSCALED), 0);
}

TEST_F(Intake, AppendsBeforeAnyStart) {
  const unsigned char pixels[16] = {};
  EXPECT_EQ(m_engine.AppendNewFrameByBuffer(pixels, 0), -10207);
  EXPECT_EQ(m_engine.AppendNewFrameByFile("frame.png", 0), -10207);
}

TEST_F(Intake, FrameStepKeepsEveryNthFrame) {
  StartThreadedIntake(8, 4, 20);
  // Nine appends with a step of 3 keep three frames, renumbered 0 to 2 without gaps. The counter
  // holds the last index given, not a count, while the timestamps cover all nine appends, dropped
  // frames included. A dropped frame still returns 0 to the caller.
  m_engine.m_frameStep = 3;
  const std::vector<unsigned char> pixels(32, 7);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(m_engine.AppendNewFrameByBuffer(pixels.data(), 0), 0);
  EXPECT_EQ(RingIndexes(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(m_engine.m_frameCounter.load(), 2);
  EXPECT_EQ(m_engine.m_frameTimestamps.size(), 9u);
  // The first three frames are decoded first.
  EXPECT_EQ(std::vector<int>(m_engine.m_priorityFrames.begin(), m_engine.m_priorityFrames.end()),
            (std::vector<int>{0, 1, 2}));
}

TEST_F(Intake, RingOverwritesTheOldestUndecodedFrame) {
  StartThreadedIntake(8, 4, 20);
  const std::vector<unsigned char> pixels(32, 1);
  // Nothing decodes here, so the 21st append finds all 20 slots taken and has to give up the
  // oldest one.
  for (int i = 0; i < 21; ++i) ASSERT_EQ(m_engine.AppendNewFrameByBuffer(pixels.data(), 0), 0);
  const std::vector<int> held = RingIndexes();
  ASSERT_EQ(held.size(), 20u);
  EXPECT_EQ(std::count(held.begin(), held.end(), 0), 0);  // frame 0's copy was freed
  // The count stays at the ring's size, and the read index moves on to slot 1, where the oldest
  // remaining frame lies.
  EXPECT_EQ(m_engine.m_numOfBufferedFrames.load(), 20);
  EXPECT_EQ(m_engine.m_overwrittenFrameCount.load(), 1);
  EXPECT_EQ(m_engine.m_frameBufferReadIndex.load(), 1);
}

TEST_F(Intake, VistaFramesNeedDistance) {
  StartThreadedIntake(8, 4, 50);
  m_engine.m_vistaImgValid = true;
  const std::vector<unsigned char> pixels(32, 1);
  ASSERT_EQ(m_engine.AppendNewFrameByBuffer(pixels.data(), 1), 0);  // first vista: always far enough
  for (int i = 0; i < 4; ++i) ASSERT_EQ(m_engine.AppendNewFrameByBuffer(pixels.data(), 0), 0);
  ASSERT_EQ(m_engine.AppendNewFrameByBuffer(pixels.data(), 1), 0);  // 5 frames later: too close
  EXPECT_EQ(m_engine.m_vistaImgIndexes, (std::vector<int>{0}));
  EXPECT_EQ(m_engine.m_lastVistaIndex, 0);
  EXPECT_EQ(m_engine.m_frameCounter.load(), 5);  // still kept by the frame step
}

TEST_F(Intake, FrameRateIsASlidingSecond) {
  // Times are in milliseconds. The last second, 500 to 1500, spans two frame intervals, hence 2.
  m_engine.m_frameTimestamps = {0, 500, 1000, 1500};
  m_engine.UpdateFrameRate();
  EXPECT_EQ(m_engine.m_frameRate, 2);
  // A history shorter than a second is scaled up: two intervals in 200 ms make 10 frames a second.
  m_engine.m_frameTimestamps = {0, 100, 200};
  m_engine.UpdateFrameRate();
  EXPECT_EQ(m_engine.m_frameRate, 10);
}

TEST_F(Intake, StitchingRate) {
  auto rate = [&](std::vector<StitchProgressSample> samples) {
    // Starts from -1, a value no computed rate has, so that an update which leaves the rate alone
    // can be told apart.
    m_engine.m_stitchingRate = -1;
    m_engine.m_stitchProgress = std::move(samples);
    m_engine.UpdateStitchingRate();
    return m_engine.m_stitchingRate;
  };
  // A sample is a running count and a time in milliseconds: 4 more in 1000 ms gives 4. In the next
  // row 40 in 40 ms would be 1000 a second, and in the one after it 1 in 2999 ms would round down
  // to 0.
  EXPECT_EQ(rate({{0, 0}, {1, 250}, {2, 500}, {3, 750}, {4, 1000}}), 4);
  EXPECT_EQ(rate({{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}}), 12);       // capped
  EXPECT_EQ(rate({{0, 0}, {0, 1000}, {0, 2000}, {0, 2500}, {1, 2999}}), 1);     // never 0 while frames come
  // With no time between the samples there is nothing to divide by, so the old rate stands.
  EXPECT_EQ(rate({{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}), -1);                // one instant: unchanged
  EXPECT_EQ(rate({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), -1);                        // too few samples
}

TEST(AtomicIncrementIfZero, TakesTheFreeSlotOnce) {
  std::atomic<int> v{0};
  // The return value is what was found before the call: 0 tells the caller that it took the slot,
  // anything else that the slot was in use.
  EXPECT_EQ(AtomicIncrementIfZero(v), 0);
  EXPECT_EQ(v.load(), 1);
  EXPECT_EQ(AtomicIncrementIfZero(v), 1);
  EXPECT_EQ(v.load(), 1);
}

TEST_F(Intake, StartByFileTakesTheGeometryOfTheFirstFile) {
  char message[128];
  ASSERT_EQ(m_engine.InitRuntimeSettingsWithString("{\"MaxThreadNumber\":1}", message, sizeof message), 0);
  // The process id keeps test processes running at the same time out of each other's files.
  const std::string dir = testing::TempDir() + "orvex_intake_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // One file differs from the first in size only and one in colour only, so each refusal below has
  // a single cause.
  const std::string grey = dir + "/grey.png", big = dir + "/big.png", colour = dir + "/colour.png";
  ASSERT_TRUE(SaveMatToImageFile(cv::Mat(480, 640, CV_8UC1, cv::Scalar(90)), false, grey.c_str()));
  ASSERT_TRUE(SaveMatToImageFile(cv::Mat(600, 800, CV_8UC1, cv::Scalar(90)), false, big.c_str()));
  ASSERT_TRUE(SaveMatToImageFile(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 20, 200)), false, colour.c_str()));

  ASSERT_EQ(m_engine.StartOrvexStitchingByFile(), 0);
  // The wrong kind of append is reported ahead of the null pointer, which gives -10203 on an
  // engine started by buffer.
  EXPECT_EQ(m_engine.AppendNewFrameByBuffer(nullptr, 0), -10209);
  EXPECT_EQ(m_engine.AppendNewFrameByFile((dir + "/missing.png").c_str(), 0), -10005);
  const std::string fifo = dir + "/fifo.png";  // no writer: opening it for reading would block
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(m_engine.AppendNewFrameByFile(fifo.c_str(), 0), -10005);
  EXPECT_EQ(m_engine.AppendNewFrameByFile(grey.c_str(), 0), 0);
  // Unreadable files fix nothing; the first one that loads sets size, stride and format, and only
  // then can the canvas be made.
  EXPECT_EQ(m_engine.m_imgPixelFormat, QOX_IPF_GRAYSCALED);
  EXPECT_EQ(m_engine.m_imgStride, 640);
  EXPECT_EQ(m_engine.m_canvasType, CV_8UC1);
  ASSERT_NE(m_engine.m_canvas, nullptr);
  EXPECT_EQ(m_engine.m_canvas->Type(), CV_8UC1);
  EXPECT_EQ(m_engine.AppendNewFrameByFile(big.c_str(), 0), -10214);
  EXPECT_EQ(m_engine.AppendNewFrameByFile(colour.c_str(), 0), -10214);
  std::filesystem::remove_all(dir);
}

TEST_F(Intake, StartByFileRefusesAFirstFrameTheReaderNeverDecodes) {
  char message[128];
  ASSERT_EQ(m_engine.InitRuntimeSettingsWithString("{\"MaxThreadNumber\":1}", message, sizeof message), 0);
  const std::string dir = testing::TempDir() + "orvex_intake_wide_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Within the image readers' pixel cap, but wider than the reader decodes.
  const std::string wide = dir + "/wide.png", frame = dir + "/frame.png";
  // The matrix takes rows first: 2 rows of 40,000 pixels are only 80,000 in all, but the side is
  // past 32768.
  ASSERT_TRUE(SaveMatToImageFile(cv::Mat(2, 40000, CV_8UC1, cv::Scalar(90)), false, wide.c_str()));
  ASSERT_TRUE(SaveMatToImageFile(cv::Mat(48, 64, CV_8UC1, cv::Scalar(90)), false, frame.c_str()));
  ASSERT_EQ(m_engine.StartOrvexStitchingByFile(), 0);
  EXPECT_EQ(m_engine.AppendNewFrameByFile(wide.c_str(), 0), -10214);
  EXPECT_EQ(m_engine.m_imgWidth, -1);  // no geometry fixed: the next frame still may
  EXPECT_EQ(m_engine.AppendNewFrameByFile(frame.c_str(), 0), 0);
  EXPECT_EQ(m_engine.m_imgWidth, 64);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenvale
