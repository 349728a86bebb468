// The memory budget over a long sweep back and forth over one shelf: 600
// frames of 1280 x 720 colour in three passes along the standard 6000 x 900
// shelf (forth, back, forth, each a little lower), appended in sweep order
// (InputSourceMode 0, a ring of 20; the appends wait while 10 frames are
// in the ring, so no frame is lost to it), then wait, stop and the final
// results. A tile folder in a fresh temporary folder.
//
// BM_BackAndForthBudget/budget:B/threads:N, MaxMemorySize B, MaxThreadNumber
// N (1: the synchronous road). Counters:
//   peak_MB          VmHWM over the run less the RSS just before the
//                    instance was created (the rendered scene, a frame)
//   budget_MB        B
//   counted_peak_MB  the largest memory figure the library weighs against
//                    the budget, read before every append (threaded road)
//   budget_waits     ordered appends that waited for room in the budget
//   refused          appends that returned -10001; first_refused the frame
//                    of the first (-1: none)
//   stitched         frames in the final results; results, barcodes
//                    (distinct texts) and labels (of the shelf)
//   tile_files       tile files written to the tile folder
// One variant per process:
//   taskset -c 2-7 build/bin/bench_memory_budget --benchmark_filter=budget:2048/threads:8
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "../endtoend/SweepFigures.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/results/ResultRecords.h"

namespace {

using quenvale::OrvexInner;

constexpr int kFrames = 600;
constexpr int kPasses = 3;
constexpr int kRingSize = 20;
constexpr int kFramesAhead = 10;
// How the frames come: in sweep order at the decoders' pace through a small
// ring, at a camera's 30 frames per second in live mode, or in sweep order
// all at once into a ring as long as the sweep (a caller reading files).
constexpr int kPaced = 0, kLive = 1, kAtOnce = 2;

orvex::fixtures::SweepOptions BackAndForth() {
    orvex::fixtures::SweepOptions o;
    o.frameCount = kFrames;
    o.pathRows = kPasses;
    return o;
}

int CountFiles(const std::string& folder) {
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

void RemoveTree(const std::string& folder) {
    const std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
}

void BM_BackAndForthBudget(benchmark::State& state) {
    const int budget = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int feed = static_cast<int>(state.range(2));
    const bool live = feed == kLive;
    const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, BackAndForth());
    std::set<std::string> labels;
    for (const auto& l : sweep.Scene().labels) labels.insert(l.text);
    for (auto _ : state) {
        char folderTemplate[] = "/tmp/orvex_budget_XXXXXX";
        const std::string folder = mkdtemp(folderTemplate) ? std::string(folderTemplate) : std::string();
        const double base = sweepfigures::StatusMegabytes("VmRSS:");
        const bool peakReset = sweepfigures::ResetPeakRss();
        quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
        auto engine = std::make_unique<OrvexInner>();
        const std::string input =
            live ? ",\"InputSourceMode\":1"
                 : ",\"InputSourceMode\":0,\"FrameBufferSize\":" + std::to_string(feed == kAtOnce ? kFrames : kRingSize);
        const std::string settings = "{\"MaxThreadNumber\":" + std::to_string(threads) + input +
                                     ",\"MaxMemorySize\":" + std::to_string(budget) + "}";
        char message[256] = {};
        const cv::Mat first = sweep.Frame(0);
        if (engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message) != 0 ||
            engine->SetBlockImgSavePath(folder.c_str()) != 0 ||
            engine->StartOrvexStitchingByBuffer(first.cols, first.rows, static_cast<int>(first.step[0]),
                                                QOX_IPF_RGB_888) != 0) {
            state.SkipWithError("start failed");
            return;
        }
        int refused = 0, firstRefused = -1;
        double countedPeak = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            const cv::Mat frame = sweep.Frame(i);
            if (live) {
                std::this_thread::sleep_until(begin + std::chrono::microseconds(33333) * i);
                countedPeak = std::max(countedPeak, double(engine->m_lastMemoryEstimateMB.load()));
            } else if (threads > 1 && feed == kPaced) {
                for (;;) {
                    RunningState rs{};
                    engine->GetRunningState(&rs);
                    countedPeak = std::max(countedPeak, double(engine->m_lastMemoryEstimateMB.load()));
                    if (i - rs.decodedFrameCount < kFramesAhead) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            countedPeak = std::max(countedPeak, engine->CountedMemoryMB());
            if (engine->AppendNewFrameByBuffer(frame.data, 0) == -10001) {
                if (firstRefused < 0) firstRefused = i;
                ++refused;
            }
        }
        engine->WaitForFinishStitching();
        countedPeak = std::max(countedPeak, double(engine->m_lastMemoryEstimateMB.load()));
        engine->StopOrvexStitching();
        OrvexResultArray* results = nullptr;
        int stitched = 0, resultCount = 0;
        std::set<std::string> texts;
        if (engine->GetFinalResults(&results) == 0 && results != nullptr) {
            resultCount = results->resultsCount;
            for (int r = 0; r < results->resultsCount; ++r) {
                stitched += results->results[r]->frameCount;
                for (int b = 0; b < results->results[r]->barcodeCount; ++b)
                    texts.insert(results->results[r]->barcodes[b]->text);
            }
        }
        quenvale::FreeOrvexResultArray(&results);
        const double peak = sweepfigures::StatusMegabytes("VmHWM:");
        const int budgetWaits = engine->m_budgetWaits.load();
        engine.reset();
        state.counters["peak_MB"] = peak - base;
        state.counters["budget_MB"] = budget;
        state.counters["counted_peak_MB"] = countedPeak;
        state.counters["refused"] = refused;
        state.counters["first_refused"] = firstRefused;
        state.counters["stitched"] = stitched;
        state.counters["results"] = resultCount;
        state.counters["barcodes"] = double(texts.size());
        state.counters["labels"] = double(labels.size());
        state.counters["tile_files"] = CountFiles(folder + "/subimg") + CountFiles(folder + "/subimg/final");
        state.counters["peak_reset"] = peakReset;
        state.counters["budget_waits"] = budgetWaits;
        RemoveTree(folder);
    }
}
BENCHMARK(BM_BackAndForthBudget)
    ->ArgNames({"budget", "threads", "feed"})
    ->ArgsProduct({{512, 2048}, {1, 8}, {kPaced, kLive, kAtOnce}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
