// Live input through the public C interface: frames appended at a camera's
// pace while the threaded pipeline keeps what it can. What a live run keeps
// depends on the machine's pace, so this program runs alone (RUN_SERIAL):
// beside another test on a small machine its threads would get a share of
// the cores no camera-paced run is sized for.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OrvexStitcher.h"
#include "endtoend/ThreadedRun.h"
#include "fixtures/ShelfSweep.h"

namespace {

using namespace endtoend;

// A camera's pace: frames appended at 30 per second. The sweep moves its
// own pace per frame; taking every n-th of its frames moves the camera n
// times as fast across the shelf, so the run's adaptive frame step meets a
// scan speed it has to keep up with.
struct LiveCase {
  const char* name;
  int sweepFrames;
  int everyNth;  // appended frames: 0, n, 2n, ... of the sweep
};

class ThreadedLive : public testing::TestWithParam<LiveCase> {};

// Timing decides what a live run keeps, so the sanitizer builds, which
// decode several times slower, skip it.
TEST_P(ThreadedLive, ThirtyFramesASecondEveryKeptFrameInTheSegmentEveryLabelOnce) {
  if (kSanitized) GTEST_SKIP() << "live timing";
  const LiveCase& c = GetParam();
  const ShelfSweep sweep = MakeSweep(true, c.sweepFrames);
  void* h = QOX_CreateInstance();
  char message[256] = {};
  ASSERT_EQ(QOX_InitRuntimeSettingsWithString(h, "{\"MaxThreadNumber\":8,\"InputSourceMode\":1}", message,
                                              sizeof message),
            0)
      << message;
  const cv::Size size = sweep.FrameSize();
  ASSERT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * 3, QOX_IPF_RGB_888), 0);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < sweep.FrameCount(); i += c.everyNth) frames.push_back(sweep.Frame(i));
  auto next = std::chrono::steady_clock::now();
  for (const cv::Mat& frame : frames) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(33333);
    EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, frame.data, 0), 0);
  }
  RunningState state{};
  WithWatchdog("wait and stop", [&] {
    QOX_WaitForFinishStitching(h);
    EXPECT_EQ(QOX_GetRunningState(h, &state), 0);
    QOX_StopOrvexStitching(h);
  }, kRunLimit);
  OrvexResultArray* results = nullptr;
  ASSERT_EQ(QOX_GetFinalResults(h, &results), 0);
  RunOutcome run;
  TakeFirstResult(results, run);
  const OrvexResult* r = results->results[0];
  // The kept frames are numbered from 0 without gaps; every one handed out
  // for decoding is in the segment.
  SCOPED_TRACE(std::to_string(frames.size()) + " appended, segment of " + std::to_string(r->frameCount) +
               " frames " + std::to_string(r->firstFrameIndex) + ".." + std::to_string(r->lastFrameIndex) + ", " +
               std::to_string(state.decodedFrameCount) + " decoded");
  EXPECT_EQ(r->firstFrameIndex, 0);
  EXPECT_EQ(r->frameCount, r->lastFrameIndex + 1);
  EXPECT_EQ(r->frameCount, state.decodedFrameCount);
  EXPECT_EQ(results->resultsCount, 1);
  QOX_FreeOrvexResults(&results);
  QOX_DestroyInstance(h);
  std::map<std::string, int> reported;
  for (const std::string& t : run.texts) ++reported[t];
  for (const auto& [text, n] : reported) EXPECT_EQ(n, 1) << text;
  EXPECT_GT(reported.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Paces, ThreadedLive,
                         testing::Values(LiveCase{"CameraPace", 200, 1}, LiveCase{"ThreeTimesCameraPace", 200, 3}),
                         [](const testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

}  // namespace
