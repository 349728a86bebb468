// The threaded road driven as a careless or hostile caller would, through
// the public C interface only: a stop right after the appends or from two
// threads at once, a flood of frames into a small ring, a sweep that moves to
// another shelf and back, settings and callbacks set during a run, and stop,
// wait and destruction from inside the callbacks. Short generated sweeps at
// 640 x 360; every step that may hang runs under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvexStitcher.h"
#include "endtoend/ThreadedRun.h"
#include "fixtures/ShelfSweep.h"

namespace {

using namespace endtoend;

const cv::Size kFrameSize{640, 360};

// Frames first..first+count-1 of the 200-frame sweep over the shelf of `seed`.
std::vector<cv::Mat> ShelfFrames(uint32_t seed, int first, int count) {
  ShelfSceneOptions scene;
  scene.seed = seed;
  SweepOptions options;
  options.frameCount = 200;
  options.frameSize = kFrameSize;
  options.seed = seed;
  const ShelfSweep sweep(scene, options);
  std::vector<cv::Mat> frames;
  for (int i = first; i < first + count; ++i) frames.push_back(sweep.Frame(i));
  return frames;
}

std::set<std::string> LabelTexts(uint32_t seed) {
  ShelfSceneOptions scene;
  scene.seed = seed;
  std::set<std::string> texts;
  for (const auto& label : MakeShelfScene(scene).labels) texts.insert(label.text);
  return texts;
}

// What a stopped run gave back.
struct Outcome {
  int code = 0;
  std::vector<int> firstFrames, frameCounts;
  std::vector<std::set<std::string>> texts;  // per result
  int decodedFrameCount = -1;                // from the running state after the stop
  int TotalFrames() const {
    int n = 0;
    for (int c : frameCounts) n += c;
    return n;
  }
};

Outcome Collect(void* h) {
  Outcome out;
  RunningState state{};
  EXPECT_EQ(QOX_GetRunningState(h, &state), 0);
  out.decodedFrameCount = state.decodedFrameCount;
  OrvexResultArray* results = nullptr;
  out.code = QOX_GetFinalResults(h, &results);
  if (out.code == 0) {
    for (int i = 0; i < results->resultsCount; ++i) {
      const OrvexResult* r = results->results[i];
      out.firstFrames.push_back(r->firstFrameIndex);
      out.frameCounts.push_back(r->frameCount);
      std::set<std::string> texts;
      for (int b = 0; b < r->barcodeCount; ++b) texts.insert(r->barcodes[b]->text);
      out.texts.push_back(texts);
    }
  }
  QOX_FreeOrvexResults(&results);
  return out;
}

void* StartedInstance(const std::string& extraSettings, QOX_ResultCallback resultCallback = nullptr,
                      QOX_ErrorCodeCallback errorCallback = nullptr, void* userData = nullptr) {
  void* h = QOX_CreateInstance();
  EXPECT_NE(h, nullptr);
  if (resultCallback != nullptr) {
    EXPECT_EQ(QOX_SetResultCallback(h, resultCallback, userData), 0);
  }
  if (errorCallback != nullptr) {
    EXPECT_EQ(QOX_SetErrorCodeCallback(h, errorCallback, userData), 0);
  }
  const std::string settings = "{\"MaxThreadNumber\":8" + extraSettings + "}";
  char message[128] = {};
  EXPECT_EQ(QOX_InitRuntimeSettingsWithString(h, settings.c_str(), message, sizeof message), 0) << message;
  EXPECT_EQ(QOX_StartOrvexStitchingByBuffer(h, kFrameSize.width, kFrameSize.height, kFrameSize.width * 3,
                                            QOX_IPF_RGB_888),
            0);
  return h;
}

// Frames in sweep order with a ring that holds them all.
const std::string kOrderedFrames = ",\"InputSourceMode\":0,\"FrameBufferSize\":200,\"MaxMemorySize\":8192";

// ---- a stop stitches every frame accepted before it ----

struct StopCase {
  const char* name;
  int waiters;   // threads in QOX_WaitForFinishStitching beside the stops
  int stoppers;  // threads calling QOX_StopOrvexStitching at once
};

class StopAfterAppends : public testing::TestWithParam<StopCase> {};

// The reference: the same 40 frames, waited for and then stopped.
const Outcome& WaitedRun(const std::vector<cv::Mat>& frames) {
  static const Outcome reference = [&] {
    Outcome out;
    WithWatchdog("waited run", [&] {
      void* h = StartedInstance(kOrderedFrames);
      for (const cv::Mat& f : frames) EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, f.data, 0), 0);
      QOX_WaitForFinishStitching(h);
      QOX_StopOrvexStitching(h);
      out = Collect(h);
      QOX_DestroyInstance(h);
    }, kRunLimit);
    return out;
  }();
  return reference;
}

TEST_P(StopAfterAppends, KeepsWhatAWaitKeeps) {
  const StopCase& c = GetParam();
  const std::vector<cv::Mat> frames = ShelfFrames(1, 0, 40);
  const Outcome& waited = WaitedRun(frames);
  ASSERT_EQ(waited.code, 0);
  ASSERT_GT(waited.TotalFrames(), 10);
  Outcome out;
  WithWatchdog("stops", [&] {
    void* h = StartedInstance(kOrderedFrames);
    for (const cv::Mat& f : frames) EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, f.data, 0), 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.waiters; ++i) callers.emplace_back([h] { QOX_WaitForFinishStitching(h); });
    for (int i = 0; i < c.stoppers; ++i) callers.emplace_back([h] { QOX_StopOrvexStitching(h); });
    for (std::thread& t : callers) t.join();
    // The intake is closed.
    EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, frames[0].data, 0), -10207);
    out = Collect(h);
    QOX_DestroyInstance(h);
  }, kRunLimit);
  ASSERT_EQ(out.code, 0);
  // Every accepted frame was decoded, and the mosaic holds as many as the
  // waited run's (frames judged redundant are taken back in both).
  EXPECT_EQ(out.decodedFrameCount, 40);
  EXPECT_GE(out.TotalFrames(), waited.TotalFrames() - 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAfterAppends,
                         testing::Values(StopCase{"StopRightAfterTheAppends", 0, 1},
                                         StopCase{"WaitAndStopFromTwoThreads", 1, 1},
                                         StopCase{"TwoStopsAtOnce", 0, 2}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A flood into a ring of 20, camera-paced (live) mode: frames the scheduler
// skips or the ring overwrites are not stitched, but their number is
// readable: the accepted appends less the decoded frame count.
TEST(ThreadedFlood, FramesNotDecodedAreCounted) {
  const std::vector<cv::Mat> frames = ShelfFrames(1, 0, 150);
  Outcome out;
  int accepted = 0;
  WithWatchdog("flood", [&] {
    void* h = StartedInstance(",\"FrameBufferSize\":20");
    for (int round = 0; round < 2; ++round)
      for (const cv::Mat& f : frames) accepted += QOX_AppendNewFrameByBuffer(h, f.data, 0) == 0 ? 1 : 0;
    QOX_StopOrvexStitching(h);
    out = Collect(h);
    QOX_DestroyInstance(h);
  }, kRunLimit);
  EXPECT_EQ(accepted, 300);
  EXPECT_GT(out.decodedFrameCount, 0);
  EXPECT_LE(out.decodedFrameCount, accepted);
  if (out.code == 0) {
    EXPECT_LE(out.TotalFrames(), out.decodedFrameCount);
  }
}

// ---- a segment of another shelf is returned ----

struct ShelfPart {
  uint32_t seed;
  int first, count;
};

struct SegmentCase {
  const char* name;
  std::vector<ShelfPart> parts;
  std::string extraSettings;
  // Appends after the break return -10215. The break is seen by the
  // result-callback thread: these cases register a callback.
  bool expectRefusal;
};

void FreeResults(OrvexResultArray** results, void*) { QOX_FreeOrvexResults(results); }

class ShelvesInOneRun : public testing::TestWithParam<SegmentCase> {};

TEST_P(ShelvesInOneRun, EveryShelfStitchedIsReturned) {
  const SegmentCase& c = GetParam();
  std::vector<cv::Mat> frames;
  std::vector<uint32_t> seedOfFrame;
  for (const ShelfPart& p : c.parts) {
    for (cv::Mat& f : ShelfFrames(p.seed, p.first, p.count)) {
      frames.push_back(f);
      seedOfFrame.push_back(p.seed);
    }
  }
  Outcome out;
  bool refused = false;
  WithWatchdog("run", [&] {
    void* h = StartedInstance(kOrderedFrames + c.extraSettings, c.expectRefusal ? FreeResults : nullptr);
    for (const cv::Mat& f : frames) {
      const int code = QOX_AppendNewFrameByBuffer(h, f.data, 0);
      EXPECT_TRUE(code == 0 || (c.expectRefusal && code == -10215)) << code;
      refused = refused || code == -10215;
      // Camera pace, so that the callback sees the second shelf's segment
      // while frames still come.
      if (c.expectRefusal) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The callback thread may see the break only after the last append:
    // the caller goes on until the refusal comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSanitized ? 400 : 40);
    while (c.expectRefusal && !refused && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int code = QOX_AppendNewFrameByBuffer(h, frames.back().data, 0);
      EXPECT_TRUE(code == 0 || code == -10215) << code;
      refused = code == -10215;
    }
    QOX_WaitForFinishStitching(h);
    QOX_StopOrvexStitching(h);
    out = Collect(h);
    QOX_DestroyInstance(h);
  }, kRunLimit);
  ASSERT_EQ(out.code, 0);
  if (c.expectRefusal) {
    EXPECT_TRUE(refused);
    EXPECT_EQ(out.frameCounts.size(), 1u);
    return;
  }
  // Each shelf has a result that begins on one of its frames and lists its labels.
  for (uint32_t seed : {c.parts.front().seed, c.parts[1].seed}) {
    const std::set<std::string> labels = LabelTexts(seed);
    bool found = false;
    for (size_t r = 0; r < out.firstFrames.size(); ++r) {
      if (seedOfFrame[size_t(out.firstFrames[r])] != seed) continue;
      int listed = 0;
      for (const std::string& t : out.texts[r]) listed += labels.count(t) ? 1 : 0;
      found = found || listed > 0;
    }
    EXPECT_TRUE(found) << "no result for the shelf of seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShelvesInOneRun,
    testing::Values(SegmentCase{"OtherShelfLast", {{1, 0, 50}, {7, 0, 30}}, "", false},
                    SegmentCase{"OtherShelfInTheMiddle", {{1, 0, 50}, {7, 0, 30}, {1, 50, 20}}, "", false},
                    SegmentCase{"NoSegmentationRefuses", {{1, 0, 50}, {7, 0, 30}}, ",\"IfAllowImgSegmentation\":0",
                                true}),
    [](const testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

// ---- settings and callbacks during a run ----

void NoResults(OrvexResultArray** results, void*) { QOX_FreeOrvexResults(results); }
void NoErrors(int, void*) {}

struct SettingsCall {
  const char* name;
  int (*call)(void* h);
};

class CallsDuringARun : public testing::TestWithParam<SettingsCall> {};

TEST_P(CallsDuringARun, AreRefusedAsRunning) {
  void* h = StartedInstance(kOrderedFrames);
  EXPECT_EQ(GetParam().call(h), -10206);
  WithWatchdog("stop", [&] { QOX_StopOrvexStitching(h); }, kRunLimit);
  // After the stop the same call is taken.
  EXPECT_EQ(GetParam().call(h), 0);
  QOX_DestroyInstance(h);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallsDuringARun,
    testing::Values(
        SettingsCall{"SetResultCallback", [](void* h) { return QOX_SetResultCallback(h, NoResults, nullptr); }},
        SettingsCall{"SetErrorCodeCallback", [](void* h) { return QOX_SetErrorCodeCallback(h, NoErrors, nullptr); }},
        SettingsCall{"InitRuntimeSettings",
                     [](void* h) {
                       char message[64];
                       return QOX_InitRuntimeSettingsWithString(h, "{\"MaxThreadNumber\":8}", message,
                                                                sizeof message);
                     }},
        SettingsCall{"SetBlockImgSavePath", [](void* h) { return QOX_SetBlockImgSavePath(h, ""); }}),
    [](const testing::TestParamInfo<SettingsCall>& info) { return std::string(info.param.name); });

// Stop, wait and destruction from inside the result callback come back at
// once with -10206 on the error callback, and the run goes on.
struct CallbackCalls {
  void* h = nullptr;
  std::atomic<bool> called{false};
  std::mutex mutex;
  std::vector<int> codes;

  static void OnResult(OrvexResultArray** results, void* self) {
    auto* c = static_cast<CallbackCalls*>(self);
    QOX_FreeOrvexResults(results);
    if (c->called.exchange(true)) return;
    QOX_StopOrvexStitching(c->h);
    QOX_WaitForFinishStitching(c->h);
    QOX_DestroyInstance(c->h);
  }
  static void OnError(int code, void* self) {
    auto* c = static_cast<CallbackCalls*>(self);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->codes.push_back(code);
  }
  int Refusals() {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (int code : codes) n += code == -10206 ? 1 : 0;
    return n;
  }
};

TEST(ThreadedCallbacks, StopWaitAndDestroyFromInsideAreRefusedWithACode) {
  const std::vector<cv::Mat> frames = ShelfFrames(1, 0, 40);
  CallbackCalls calls;
  Outcome out;
  WithWatchdog("run", [&] {
    calls.h = StartedInstance(kOrderedFrames, CallbackCalls::OnResult, CallbackCalls::OnError, &calls);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(QOX_AppendNewFrameByBuffer(calls.h, frames[i].data, 0), 0) << i;
      // The second half goes in once the callback has tried its calls.
      while (i == frames.size() / 2 && !calls.called.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QOX_WaitForFinishStitching(calls.h);
    // The refusals reach the error callback before the stop ends it.
    for (int i = 0; i < 1000 && calls.Refusals() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QOX_StopOrvexStitching(calls.h);
    out = Collect(calls.h);
    QOX_DestroyInstance(calls.h);
  }, kRunLimit);
  EXPECT_TRUE(calls.called.load());
  EXPECT_EQ(calls.Refusals(), 3);
  ASSERT_EQ(out.code, 0);
  EXPECT_GT(out.TotalFrames(), 20);
}

}  // namespace
