// Stitching on the threaded road: one mapped segment of L frames of a shelf
// sweep (1280 x 720 colour, ground-truth warps, barcodes from the ground
// truth) handed to a started run and stitched at preview scale 0.5 by 1 or
// 4 stitching threads (MaxThreadNumber 6 and 15). The time runs from the
// hand-over until stitching has finished.
// Counters:
//   frames_per_s        frames of the segment stitched per second of wall time
//   choose_ms_per_stitch choosing and resolving the sides, under the locks
//   paint_ms_per_stitch forming the new segment (pixels, barcodes), no lock
//   publish_ms_per_stitch acceptance and publishing, under the locks
//   stitches, dropped   accepted stitches, and stitches not accepted
// Phase times are summed over the threads (thread time, not wall time).
//
// Run one variant per process:
//   build/bin/bench_threaded_stitch --benchmark_filter=stitchers:4/length:100
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/InjectedSegment.h"
#include "fixtures/ShelfSweep.h"
#include "PipelineBench.h"
#include "qcx_orvex/OrvexInner.h"

namespace {

using quenvale::OrvexInner;

void BM_StitchSegment(benchmark::State& state) {
    const int stitchers = static_cast<int>(state.range(0));
    const int length = static_cast<int>(state.range(1));
    // The standard sweep's pace: 200 frames along 6000 scene pixels.
    orvex::fixtures::ShelfSceneOptions scene = orvex::fixtures::ShelfSceneForSweep(length);
    const orvex::fixtures::ShelfSweep sweep(scene, orvex::fixtures::CleanSweepOptions(length));
    std::vector<int> frames;
    for (int i = 0; i < length; ++i) frames.push_back(i);
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = pipelinebench::StartThreadedRun(
            "{\"MaxThreadNumber\":" + std::to_string(stitchers == 1 ? 6 : 15) + "}", sweep.Frame(0));
        if (!engine || engine->m_numOfStitchThreads != stitchers) {
            state.SkipWithError("threaded start failed");
            return;
        }
        std::vector<std::unique_ptr<quenvale::InfoOfImg>> infos;
        auto segment = enginetest::MakeInjectedSegment(sweep, frames, {}, infos);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(engine->m_mutexMappedImgInfos);
            engine->m_mappedImgInfos.push_back(segment);
        }
        engine->WaitForFinishStitching();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.PauseTiming();
        const OrvexInner::StitchPhaseTimes& t = engine->m_stitchPhaseTimes;
        const double stitches = std::max(1, t.stitches.load());
        state.counters["frames_per_s"] = length / seconds;
        state.counters["stitches"] = t.stitches.load();
        state.counters["dropped"] = t.dropped.load();
        state.counters["choose_ms_per_stitch"] = t.chooseNs.load() / 1e6 / stitches;
        state.counters["paint_ms_per_stitch"] = t.paintNs.load() / 1e6 / stitches;
        state.counters["publish_ms_per_stitch"] = t.publishNs.load() / 1e6 / stitches;
        engine->StopOrvexStitching();
        engine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StitchSegment)
    ->ArgNames({"stitchers", "length"})
    ->ArgsProduct({{1, 4}, {25, 50, 100, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
