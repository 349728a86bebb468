// The threaded road end to end against the synchronous one: the standard
// shelf sweep (200 frames of 1280 x 720, colour, by buffer) through the
// public C interface only. The frames are rendered once, before any run, so a
// run's time is the library's alone.
//
// BM_SyncVersusThreaded runs the synchronous road, the threaded road with
// MaxThreadNumber 8 and with 15, alternated three times in one process; a
// run's time runs from the start to the final results (after wait and stop).
// Counters: sync_ms_per_frame, threads8_ms_per_frame, threads15_ms_per_frame
// (medians of the three runs each), threads8_ratio, threads15_ratio
// (threaded / synchronous; the goal is at most 0.5), threads8_final_ms.
//
// BM_CallbackLatency (MaxThreadNumber 8, a result callback, appends paced at
// 10 frames per second): from each append to the first callback whose result
// holds that frame, latency_median_ms and
// latency_p95_ms; callbacks, and callback_gap_median_ms between them.
//
// BM_IdleCpu/threads:N: CPU time of the whole process over 5 s of a started
// run that has no frame, as a share of one core (idle_cpu_share).
//
// BM_ThreadedPerFrame/threads:N: the threaded road alone, median of three
// runs (ms_per_frame, best_ms_per_frame). Hold the process to K cores for
// the time per frame on fewer cores:
//   taskset -c 0-1 build/bin/bench_threaded_road --benchmark_filter=ThreadedPerFrame/threads:8
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "SweepFigures.h"
#include "SweepFrames.h"
#include "fixtures/ShelfSweep.h"

namespace {

using Clock = std::chrono::steady_clock;
using sweepfigures::Median;
using sweepfigures::Percentile;

const std::vector<cv::Mat>& Frames() { return sweepfigures::StandardSweepFrames(); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Settings(int threads) {
  if (threads == 1) return "{\"MaxThreadNumber\":1}";
  return "{\"MaxThreadNumber\":" + std::to_string(threads) +
         ",\"InputSourceMode\":0,\"FrameBufferSize\":200,\"MaxMemorySize\":8192}";
}

struct RunTimes {
  double total_ms = 0;
  double final_ms = 0;
  int frames_in_mosaic = 0;
};

RunTimes RunOnce(int threads, QOX_ResultCallback callback = nullptr, void* user = nullptr,
                 std::vector<Clock::time_point>* appendTimes = nullptr, double framesPerSecond = 0) {
  const std::vector<cv::Mat>& frames = Frames();
  RunTimes t;
  void* h = QOX_CreateInstance();
  if (callback != nullptr) QOX_SetResultCallback(h, callback, user);
  char message[256] = {};
  QOX_InitRuntimeSettingsWithString(h, Settings(threads).c_str(), message, sizeof message);
  const auto start = Clock::now();
  QOX_StartOrvexStitchingByBuffer(h, frames[0].cols, frames[0].rows, frames[0].cols * 3, QOX_IPF_RGB_888);
  auto next = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (framesPerSecond > 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(static_cast<int64_t>(1e6 / framesPerSecond));
    }
    if (appendTimes != nullptr) (*appendTimes)[i] = Clock::now();
    QOX_AppendNewFrameByBuffer(h, frames[i].data, 0);
  }
  QOX_WaitForFinishStitching(h);
  QOX_StopOrvexStitching(h);
  const auto beforeFinal = Clock::now();
  OrvexResultArray* results = nullptr;
  if (QOX_GetFinalResults(h, &results) == 0)
    for (int r = 0; r < results->resultsCount; ++r) t.frames_in_mosaic += results->results[r]->frameCount;
  const auto end = Clock::now();
  t.total_ms = Ms(end - start);
  t.final_ms = Ms(end - beforeFinal);
  QOX_FreeOrvexResults(&results);
  QOX_DestroyInstance(h);
  return t;
}

void BM_SyncVersusThreaded(benchmark::State& state) {
  Frames();
  const double n = static_cast<double>(Frames().size());
  std::vector<double> sync, t8, t15, final8;
  int mosaic8 = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      sync.push_back(RunOnce(1).total_ms / n);
      const RunTimes r8 = RunOnce(8);
      t8.push_back(r8.total_ms / n);
      final8.push_back(r8.final_ms);
      mosaic8 = r8.frames_in_mosaic;
      t15.push_back(RunOnce(15).total_ms / n);
    }
  }
  state.counters["sync_ms_per_frame"] = Median(sync);
  state.counters["threads8_ms_per_frame"] = Median(t8);
  state.counters["threads15_ms_per_frame"] = Median(t15);
  state.counters["threads8_ratio"] = Median(t8) / Median(sync);
  state.counters["threads15_ratio"] = Median(t15) / Median(sync);
  state.counters["threads8_final_ms"] = Median(final8);
  state.counters["threads8_frames_in_mosaic"] = mosaic8;
  state.counters["load_avg_1min"] = sweepfigures::LoadAverage();
}
BENCHMARK(BM_SyncVersusThreaded)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The threaded road alone, for the time per frame with the process held to
// fewer cores (taskset): median of three runs, MaxThreadNumber from the
// argument.
void BM_ThreadedPerFrame(benchmark::State& state) {
  Frames();
  const int threads = static_cast<int>(state.range(0));
  const double n = static_cast<double>(Frames().size());
  std::vector<double> perFrame;
  int mosaic = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const RunTimes r = RunOnce(threads);
      perFrame.push_back(r.total_ms / n);
      mosaic = r.frames_in_mosaic;
    }
  }
  state.counters["ms_per_frame"] = Median(perFrame);
  state.counters["best_ms_per_frame"] = *std::min_element(perFrame.begin(), perFrame.end());
  state.counters["frames_in_mosaic"] = mosaic;
  state.counters["cpus"] = double(sweepfigures::CoresAllowed());
  state.counters["load_avg_1min"] = sweepfigures::LoadAverage();
}
BENCHMARK(BM_ThreadedPerFrame)->ArgName("threads")->Arg(8)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends paced at a rate the pipeline keeps up with: the latency is then
// the pipeline's own, not the backlog of a sweep appended at once.
constexpr double kLatencyFramesPerSecond = 10;

struct LatencyLog {
  std::mutex mutex;
  const std::vector<Clock::time_point>* appended = nullptr;
  std::vector<double> latency;  // per frame, -1 until a callback held it
  std::vector<Clock::time_point> calls;
  static void Callback(OrvexResultArray** results, void* self) {
    auto* log = static_cast<LatencyLog*>(self);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(log->mutex);
    log->calls.push_back(now);
    const OrvexResult* r = (*results)->results[0];
    for (int f = std::max(r->firstFrameIndex, 0); f <= r->lastFrameIndex && f < int(log->latency.size()); ++f)
      if (log->latency[size_t(f)] < 0) log->latency[size_t(f)] = Ms(now - (*log->appended)[size_t(f)]);
    QOX_FreeOrvexResults(results);
  }
};

void BM_CallbackLatency(benchmark::State& state) {
  Frames();
  LatencyLog log;
  std::vector<Clock::time_point> appended(Frames().size());
  log.appended = &appended;
  for (auto _ : state) {
    log.latency.assign(Frames().size(), -1.0);
    log.calls.clear();
    RunOnce(8, &LatencyLog::Callback, &log, &appended, kLatencyFramesPerSecond);
  }
  std::vector<double> held, gaps;
  for (double v : log.latency)
    if (v >= 0) held.push_back(v);
  for (size_t i = 1; i < log.calls.size(); ++i) gaps.push_back(Ms(log.calls[i] - log.calls[i - 1]));
  state.counters["latency_median_ms"] = held.empty() ? -1 : Median(held);
  state.counters["latency_p95_ms"] = held.empty() ? -1 : Percentile(held, 95);
  state.counters["frames_in_a_callback"] = double(held.size());
  state.counters["callbacks"] = double(log.calls.size());
  state.counters["callback_gap_median_ms"] = gaps.empty() ? -1 : Median(gaps);
  state.counters["load_avg_1min"] = sweepfigures::LoadAverage();
}
BENCHMARK(BM_CallbackLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Seconds of an idle started run over which its CPU is measured.
constexpr int kIdleSeconds = 5;

void BM_IdleCpu(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    void* h = QOX_CreateInstance();
    char message[256] = {};
    QOX_InitRuntimeSettingsWithString(h, Settings(static_cast<int>(state.range(0))).c_str(), message, sizeof message);
    QOX_StartOrvexStitchingByBuffer(h, 1280, 720, 1280 * 3, QOX_IPF_RGB_888);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = ProcessCpuMs();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    share = (ProcessCpuMs() - cpu0) / Ms(Clock::now() - t0);
    QOX_StopOrvexStitching(h);
    QOX_DestroyInstance(h);
  }
  state.counters["idle_cpu_share"] = share;
  state.counters["load_avg_1min"] = sweepfigures::LoadAverage();
}
BENCHMARK(BM_IdleCpu)->ArgName("threads")->Arg(8)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
