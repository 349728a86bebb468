// Decoding on the threaded road: the standard shelf sweep (200 frames of
// 1280 x 720 colour) appended into a ring of 200 slots of a threaded run, so
// that no frame is lost, with a fixed frame step (InputSourceMode 0), and
// decoded by 1, 2 or 4 decoder threads with the real reader (pair selection
// and the matchers run too, as in any run). The time runs from the first append until decoding has
// finished and no decoder is busy. Counters:
//   frames_per_s      frames filed per second of wall time
//   filed             frames filed (200 when none was dropped)
//   cpu_ms_per_frame  CPU time of the whole process over the sweep, per frame
//                     filed: the decoders' work and every other stage's, idle
//                     waits included (a stage that spins shows here)
// The idle variants start a run and measure the process CPU time over 2 s:
//   cpu_percent       CPU time of the process in percent of one core
// (idle_empty: no frame at all; idle_after_frames: after 5 decoded frames
// whose pairs the matchers have tried, with the input still open).
//
// The frames are rendered once, before the first variant; the ring takes a
// copy of each. Run one variant per process, with the machine's cores free:
//   build/bin/bench_threaded_decode --benchmark_filter=decoders:4
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "PipelineBench.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace {

using quenvale::OrvexInner;

constexpr int kFrameCount = 200;

const std::vector<cv::Mat>& SweepFrames() {
    static const std::vector<cv::Mat> frames = [] {
        const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, orvex::fixtures::SweepOptions{});
        std::vector<cv::Mat> out;
        for (int i = 0; i < kFrameCount; ++i) out.push_back(sweep.Frame(i));
        return out;
    }();
    return frames;
}

// MaxThreadNumber that gives this many decoders (the other counts do not
// matter to the stages built so far).
int MaxThreadsForDecoders(int decoders) {
    switch (decoders) {
        case 1: return 6;
        case 2: return 7;
        default: return 15;
    }
}

std::unique_ptr<OrvexInner> StartRun(int maxThreads, const cv::Mat& frame) {
    return pipelinebench::StartThreadedRun("{\"MaxThreadNumber\":" + std::to_string(maxThreads) +
                                               ",\"FrameBufferSize\":" + std::to_string(kFrameCount) +
                                               ",\"InputSourceMode\":0}",
                                           frame);
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_DecodeSweep(benchmark::State& state) {
    const int decoders = static_cast<int>(state.range(0));
    const std::vector<cv::Mat>& frames = SweepFrames();
    double framesPerSecond = 0.0, cpuMsPerFrame = 0.0;
    int filed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = StartRun(MaxThreadsForDecoders(decoders), frames[0]);
        if (!engine || engine->m_numOfDecodeThreads != decoders) {
            state.SkipWithError("threaded start failed");
            return;
        }
        state.ResumeTiming();
        const double cpuBefore = ProcessCpuSeconds();
        const double seconds = pipelinebench::TimeSweep(*engine, frames, [&] {
            return engine->m_isDecodingFinished.load() && engine->m_numOfActiveDecoders.load() == 0;
        });
        state.PauseTiming();
        filed = engine->m_numOfFiledFrames.load();
        framesPerSecond = filed / seconds;
        cpuMsPerFrame = (ProcessCpuSeconds() - cpuBefore) * 1e3 / std::max(1, filed);
        engine->StopOrvexStitching();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["frames_per_s"] = framesPerSecond;
    state.counters["filed"] = filed;
    state.counters["cpu_ms_per_frame"] = cpuMsPerFrame;
}
BENCHMARK(BM_DecodeSweep)->ArgName("decoders")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void MeasureIdleCpu(benchmark::State& state, int framesFirst) {
    const std::vector<cv::Mat>& frames = SweepFrames();
    double percent = 0.0;
    for (auto _ : state) {
        auto engine = StartRun(15, frames[0]);
        if (!engine) {
            state.SkipWithError("threaded start failed");
            return;
        }
        for (int i = 0; i < framesFirst; ++i) engine->AppendNewFrameByBuffer(frames[i].data, 0);
        while (engine->m_numOfFiledFrames.load() < framesFirst || engine->m_numOfActiveDecoders.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Idle: the matchers have tried every pair they can before more frames come.
        for (int seen = -1; seen != engine->m_matchPhaseTimes.pairs.load();) {
            seen = engine->m_matchPhaseTimes.pairs.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const double cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        percent = (ProcessCpuSeconds() - cpuBefore) / 2.0 * 100.0;
        engine->StopOrvexStitching();
    }
    state.counters["cpu_percent"] = percent;
}

void BM_IdleEmpty(benchmark::State& state) { MeasureIdleCpu(state, 0); }
void BM_IdleAfterFrames(benchmark::State& state) { MeasureIdleCpu(state, 5); }
BENCHMARK(BM_IdleEmpty)->Name("idle_empty")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleAfterFrames)->Name("idle_after_frames")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
