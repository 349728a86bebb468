// Matching on the threaded road: the standard shelf sweep (200 frames of
// 1280 x 720 colour) appended into a ring of 200 slots, with a fixed frame
// step (InputSourceMode 0), decoded and matched by 1, 2 or 4 matcher threads
// (MaxThreadNumber 6, 9 and 15; the decoder count grows with it: 1, 2, 4).
// The time runs from the first append until matching has finished.
// Counters:
//   frames_per_s        frames placed in segments per second of wall time
//   placed, segments    frames in segments, and the number of segments
//   contour_ms_per_pair contour, line and barcode matching, per pair tried
//   warp_ms_per_warp    the warp from the records (keypoints included), per warp
//   pixel_ms_per_warp   the refinement by the frames' own pixels, per warp
//   segment_ms_per_warp admission check and segment update, per warp
//   pairs, warps        pairs tried and warps computed
// Phase times are summed over the matchers (thread time, not wall time).
//
// Run one variant per process, with the machine's cores free:
//   build/bin/bench_threaded_match --benchmark_filter=matchers:4/
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "PipelineBench.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace {

using quenvale::OrvexInner;

constexpr int kFrameCount = 200;

int MaxThreadsForMatchers(int matchers) {
    switch (matchers) {
        case 1: return 6;
        case 2: return 9;
        default: return 15;
    }
}

void BM_MatchSweep(benchmark::State& state) {
    const int matchers = static_cast<int>(state.range(0));
    const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, orvex::fixtures::SweepOptions{});
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrameCount; ++i) frames.push_back(sweep.Frame(i));
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = pipelinebench::StartThreadedRun(
            "{\"MaxThreadNumber\":" + std::to_string(MaxThreadsForMatchers(matchers)) +
                ",\"FrameBufferSize\":200,\"InputSourceMode\":0}",
            frames[0]);
        if (!engine || engine->m_numOfMatchThreads != matchers) {
            state.SkipWithError("threaded start failed");
            return;
        }
        state.ResumeTiming();
        const double seconds =
            pipelinebench::TimeSweep(*engine, frames, [&] { return engine->m_isMatchingFinished.load(); });
        state.PauseTiming();
        int placed = 0, segments = 0;
        {
            std::lock_guard<std::mutex> lock(engine->m_mutexMappedImgInfos);
            segments = static_cast<int>(engine->m_mappedImgInfos.size());
            for (const auto& s : engine->m_mappedImgInfos) placed += static_cast<int>(s->imgIndexAndWarpMat.size());
        }
        const OrvexInner::MatchPhaseTimes& t = engine->m_matchPhaseTimes;
        const double pairs = t.pairs.load(), warps = std::max(1, t.warps.load());
        state.counters["frames_per_s"] = placed / seconds;
        state.counters["placed"] = placed;
        state.counters["segments"] = segments;
        state.counters["pairs"] = pairs;
        state.counters["warps"] = warps;
        state.counters["contour_ms_per_pair"] = t.contourNs.load() / 1e6 / std::max(1.0, pairs);
        state.counters["warp_ms_per_warp"] = t.warpNs.load() / 1e6 / warps;
        state.counters["pixel_ms_per_warp"] = t.pixelNs.load() / 1e6 / warps;
        state.counters["segment_ms_per_warp"] = t.segmentNs.load() / 1e6 / warps;
        engine->StopOrvexStitching();
        engine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MatchSweep)->ArgName("matchers")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan-path recalculation on a serpentine sweep (two rows of 30 frames,
// the second back over the first one row lower, zoom drifting by 4 %), four
// matchers. Counters:
//   recalc_ms_per_round   time of one recalculation call that examined the segments
//   recalc_ms_per_rematch the same, per turning frame rematched and re-spread
//   recalc_share          recalculation time over all matcher time (thread time)
//   rounds, rematches
void BM_SerpentineRecalc(benchmark::State& state) {
    const orvex::fixtures::ShelfSweep sweep = orvex::fixtures::MakeSerpentineShelfSweep();
    std::vector<cv::Mat> frames;
    for (int i = 0; i < sweep.FrameCount(); ++i) frames.push_back(sweep.Frame(i));
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = pipelinebench::StartThreadedRun(
            "{\"MaxThreadNumber\":15,\"FrameBufferSize\":200,\"InputSourceMode\":0,\"ScanPathMode\":1}", frames[0]);
        if (!engine) {
            state.SkipWithError("threaded start failed");
            return;
        }
        state.ResumeTiming();
        pipelinebench::TimeSweep(*engine, frames, [&] { return engine->m_isMatchingFinished.load(); });
        state.PauseTiming();
        const OrvexInner::MatchPhaseTimes& t = engine->m_matchPhaseTimes;
        const double matcherNs = double(t.contourNs.load() + t.warpNs.load() + t.pixelNs.load() + t.segmentNs.load());
        const double recalcNs = double(engine->m_scanTurnRecalcNs.load());
        const int rounds = std::max(1, engine->m_scanTurnRecalcRounds.load());
        const int rematches = engine->m_numOfRangeRecalcs.load();
        state.counters["recalc_ms_per_round"] = recalcNs / 1e6 / rounds;
        state.counters["recalc_ms_per_rematch"] = recalcNs / 1e6 / std::max(1, rematches);
        state.counters["recalc_share"] = recalcNs / std::max(1.0, matcherNs);
        state.counters["rounds"] = rounds;
        state.counters["rematches"] = rematches;
        engine->StopOrvexStitching();
        engine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SerpentineRecalc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
