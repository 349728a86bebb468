// Stitching on the threaded road: one mapped segment of L frames of a shelf
// sweep (1280 x 720 colour, ground-truth warps, barcodes from the ground
// truth) handed to a started run and stitched at preview scale 0.5 by 1, 2
// or 4 stitching threads (MaxThreadNumber 6, 8 and 15). The time runs from the
// hand-over until stitching has finished.
// Counters:
//   frames_per_s        frames of the segment stitched per second of wall time
//   choose_ms_per_stitch choosing and resolving the sides, under the locks
//   paint_ms_per_stitch forming the new segment (pixels, barcodes), no lock
//   publish_ms_per_stitch acceptance and publishing, under the locks
//   stitches, dropped   accepted stitches, and stitches not accepted
//   segment_side1       stitches whose side 1 was a segment (its whole canvas
//                       painted into the new one)
// Phase times are summed over the threads (thread time, not wall time).
//
// Run one variant per process:
//   build/bin/bench_threaded_stitch --benchmark_filter=stitchers:4/length:100
//
// BM_MemoryBudget: a sweep of 1000 frames (1280 x 720 colour) appended at 30
// frames per second through the whole threaded road, preview 0.5 and result
// 1.0 (a result callback, so the memory step rebuilds cut frames at the
// result scale), against MaxMemorySize 512 or 2048:
//   peak_rss_MB      VmHWM over the run (from just before the start)
//   figure_MB        the memory step's own figure at its last step
//   tile_MB          true tile bytes in memory of the stitched and saved
//                    segments at the end
//   memory_full      1 when -10001 was reported and appends refused
//   refused          appends refused
//   stitched, lost   frames in the stitched segments at the end (the frame
//                    step keeps every n-th), and frames lost undecoded
//   ms_per_step, ms_per_rebuild  per memory step, per rebuilt cut
//   build/bin/bench_threaded_stitch --benchmark_filter=budget:512
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../endtoend/SweepFigures.h"
#include "PipelineBench.h"
#include "engine/InjectedSegment.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace {

using quenvale::OrvexInner;

// MaxThreadNumber that gives this many stitching threads.
int MaxThreadsForStitchers(int stitchers) {
    switch (stitchers) {
        case 1: return 6;
        case 2: return 8;
        default: return 15;
    }
}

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
            "{\"MaxThreadNumber\":" + std::to_string(MaxThreadsForStitchers(stitchers)) + "}", sweep.Frame(0));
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
        state.counters["segment_side1"] = t.segmentSide1.load();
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
    ->ArgsProduct({{1, 2, 4}, {25, 50, 100, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double TileMegabytes(const std::vector<quenvale::Ref<quenvale::StitchedImg>>& list) {
    double bytes = 0;
    for (const auto& s : list)
        if (s->stitchedBlockImg) bytes += double(s->stitchedBlockImg->CountTileBytesInMemory());
    return bytes / 1024.0 / 1024.0;
}

void BM_MemoryBudget(benchmark::State& state) {
    const int budget = static_cast<int>(state.range(0));
    constexpr int kFrames = 1000;
    const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneForSweep(kFrames),
                                            orvex::fixtures::CleanSweepOptions(kFrames));
    for (auto _ : state) {
        const bool peakReset = sweepfigures::ResetPeakRss();
        quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
        auto engine = std::make_unique<OrvexInner>();
        engine->SetResultCallback([](OrvexResultArray**, void*) {}, nullptr);
        const std::string settings = "{\"MaxThreadNumber\":15,\"PreviewImgScaleRatio\":0.5,"
                                     "\"ResultImgScaleRatio\":1.0,\"MaxMemorySize\":" + std::to_string(budget) + "}";
        char message[256] = {};
        const cv::Mat first = sweep.Frame(0);
        engine->m_isThreadedStartEnabled = true;
        if (engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message) != 0 ||
            engine->StartOrvexStitchingByBuffer(first.cols, first.rows, static_cast<int>(first.step[0]),
                                                QOX_IPF_RGB_888) != 0) {
            state.SkipWithError("threaded start failed");
            return;
        }
        // At a camera's 30 frames per second.
        int refused = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            const cv::Mat frame = sweep.Frame(i);
            std::this_thread::sleep_until(begin + std::chrono::microseconds(33333) * i);
            if (engine->AppendNewFrameByBuffer(frame.data, 0) == -10001) ++refused;
        }
        engine->WaitForFinishStitching();
        double tiles;
        int stitched = 0;
        {
            std::lock_guard<std::mutex> lock(engine->m_mutexStitchedImgs);
            tiles = TileMegabytes(engine->m_stitchedImgs) + TileMegabytes(engine->m_savedStitchedImgs) +
                    TileMegabytes(engine->m_savedStitchedImgs2);
            for (const auto& s : engine->m_stitchedImgs) stitched += int(s->frameIndexes.size());
        }
        state.counters["stitched"] = stitched;
        state.counters["lost"] = engine->m_overwrittenFrameCount.load();
        state.counters["figure_MB"] = engine->m_lastMemoryEstimateMB.load();
        state.counters["tile_MB"] = tiles;
        state.counters["memory_full"] = engine->m_isMemoryFull.load();
        state.counters["refused"] = refused;
        state.counters["ms_per_step"] = engine->m_memoryStepNs.load() / 1e6 / std::max(1, engine->m_memorySteps.load());
        state.counters["ms_per_rebuild"] = engine->m_rebuildNs.load() / 1e6 / std::max(1, engine->m_rebuiltCuts.load());
        state.counters["rebuilt_cuts"] = engine->m_rebuiltCuts.load();
        engine->StopOrvexStitching();
        engine.reset();
        state.counters["peak_rss_MB"] = sweepfigures::StatusMegabytes("VmHWM:");
        state.counters["peak_reset"] = peakReset;
    }
}
BENCHMARK(BM_MemoryBudget)->ArgName("budget")->Arg(512)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
