// Live input on the threaded road (InputSourceMode 1, the adaptive frame
// step, the default ring of 100 frames, PreviewImgScaleRatio 0.5), through
// the public C interface only.
//
// BM_LiveAppendRate/fps:R/threads:N/pace:P: the standard shelf sweep (200
// frames of 1280 x 720, colour, rendered before the run), every P-th of its
// frames appended at R frames per second (pace 3: the camera crosses the
// shelf three times as fast), then wait and stop. A run loses no kept frame when its one segment
// runs from frame 0 to its last frame without a gap and holds every frame
// handed out for decoding. Counters: lossless (1 or 0), segments,
// segment_frames, last_frame, decoded_frames, labels (distinct texts),
// load_avg_1min. The highest steady rate is the highest R whose runs are
// all lossless, read over the rates of one process:
//   taskset -c 0-7 build/bin/bench_threaded_live --benchmark_filter=LiveAppendRate
//
// BM_LongSweepPeakRss/threads:N: a 1000-frame sweep along a shelf four
// times the standard one (ShelfSceneForSweep), frames rendered just before
// their append and appended at most 30 per second, MaxMemorySize 1024.
// Counters: peak_rss_MB (VmHWM from just before the instance is created to
// its destruction; counts the fixture's scene, about 63 MB, and a frame),
// base_rss_MB, budget_MB, peak_reset (1 when the kernel reset VmHWM),
// segments, frames_in_mosaic, decoded_frames, load_avg_1min. One variant
// per process:
//   build/bin/bench_threaded_live --benchmark_filter=LongSweepPeakRss/threads:8
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "SweepFigures.h"
#include "SweepFrames.h"
#include "fixtures/ShelfSweep.h"

namespace {

using Clock = std::chrono::steady_clock;
using sweepfigures::LoadAverage;

std::string LiveSettings(int threads, int maxMemoryMB = 0) {
  std::string s = "{\"MaxThreadNumber\":" + std::to_string(threads) +
                  ",\"InputSourceMode\":1,\"PreviewImgScaleRatio\":0.5";
  if (maxMemoryMB > 0) s += ",\"MaxMemorySize\":" + std::to_string(maxMemoryMB);
  return s + "}";
}

struct LiveOutcome {
  int segments = 0;
  int segmentFrames = 0;  // of the first segment
  int firstFrame = -1, lastFrame = -1;
  int framesInMosaic = 0;  // over every segment
  int decoded = 0;
  std::set<std::string> texts;
  bool Lossless() const {
    return segments == 1 && firstFrame == 0 && segmentFrames == lastFrame + 1 && segmentFrames == decoded;
  }
};

// Appends `count` frames from `frameAt` at most `framesPerSecond` a second,
// waits, stops and reads the final results.
template <class FrameAt>
LiveOutcome RunLive(const std::string& settings, int count, double framesPerSecond, FrameAt frameAt) {
  LiveOutcome out;
  void* h = QOX_CreateInstance();
  char message[256] = {};
  QOX_InitRuntimeSettingsWithString(h, settings.c_str(), message, sizeof message);
  QOX_StartOrvexStitchingByBuffer(h, 1280, 720, 1280 * 3, QOX_IPF_RGB_888);
  const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / framesPerSecond));
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    const cv::Mat frame = frameAt(i);
    std::this_thread::sleep_until(next);
    next = std::max(next + period, Clock::now() - period);  // no burst after a slow frame
    QOX_AppendNewFrameByBuffer(h, frame.data, 0);
  }
  QOX_WaitForFinishStitching(h);
  RunningState state{};
  QOX_GetRunningState(h, &state);
  out.decoded = state.decodedFrameCount;
  QOX_StopOrvexStitching(h);
  OrvexResultArray* results = nullptr;
  if (QOX_GetFinalResults(h, &results) == 0 && results != nullptr) {
    out.segments = results->resultsCount;
    for (int r = 0; r < results->resultsCount; ++r) {
      const OrvexResult* result = results->results[r];
      out.framesInMosaic += result->frameCount;
      for (int b = 0; b < result->barcodeCount; ++b) out.texts.insert(result->barcodes[b]->text);
    }
    if (results->resultsCount > 0) {
      out.segmentFrames = results->results[0]->frameCount;
      out.firstFrame = results->results[0]->firstFrameIndex;
      out.lastFrame = results->results[0]->lastFrameIndex;
    }
  }
  QOX_FreeOrvexResults(&results);
  QOX_DestroyInstance(h);
  return out;
}

void BM_LiveAppendRate(benchmark::State& state) {
  const std::vector<cv::Mat>& frames = sweepfigures::StandardSweepFrames();
  const double fps = static_cast<double>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int pace = static_cast<int>(state.range(2));
  const int count = (static_cast<int>(frames.size()) + pace - 1) / pace;
  LiveOutcome run;
  for (auto _ : state) {
    run = RunLive(LiveSettings(threads), count, fps, [&](int i) { return frames[static_cast<size_t>(i * pace)]; });
  }
  state.counters["lossless"] = run.Lossless() ? 1 : 0;
  state.counters["segments"] = run.segments;
  state.counters["segment_frames"] = run.segmentFrames;
  state.counters["last_frame"] = run.lastFrame;
  state.counters["decoded_frames"] = run.decoded;
  state.counters["labels"] = double(run.texts.size());
  state.counters["load_avg_1min"] = LoadAverage();
}
BENCHMARK(BM_LiveAppendRate)
    ->ArgNames({"fps", "threads", "pace"})
    ->ArgsProduct({{10, 15, 20, 25, 30, 40, 60, 90}, {8, 15}, {1, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kLongSweepFrames = 1000;
constexpr int kMemoryBudgetMB = 1024;

void BM_LongSweepPeakRss(benchmark::State& state) {
  orvex::fixtures::SweepOptions options;
  options.frameCount = kLongSweepFrames;
  const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneForSweep(kLongSweepFrames), options);
  const int threads = static_cast<int>(state.range(0));
  LiveOutcome run;
  bool reset = false;
  double base = 0, peak = 0;
  for (auto _ : state) {
    reset = sweepfigures::ResetPeakRss();
    base = sweepfigures::StatusMegabytes("VmRSS:");
    run = RunLive(LiveSettings(threads, kMemoryBudgetMB), sweep.FrameCount(), 30.0,
                  [&](int i) { return sweep.Frame(i); });
    peak = sweepfigures::StatusMegabytes("VmHWM:");
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["base_rss_MB"] = base;
  state.counters["budget_MB"] = kMemoryBudgetMB;
  state.counters["peak_reset"] = reset ? 1 : 0;
  state.counters["segments"] = run.segments;
  state.counters["frames_in_mosaic"] = run.framesInMosaic;
  state.counters["decoded_frames"] = run.decoded;
  state.counters["labels"] = double(run.texts.size());
  state.counters["load_avg_1min"] = LoadAverage();
}
BENCHMARK(BM_LongSweepPeakRss)->ArgName("threads")->Arg(8)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
