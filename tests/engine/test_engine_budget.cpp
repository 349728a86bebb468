// The memory budget over a whole threaded run: a short sweep back and forth
// over one shelf, appended at once in sweep order. A small budget keeps
// every frame and barcode a generous one keeps (the appends wait for room)
// and the library's own figure stays within it; a budget that the tile
// folder cannot help with (the folder is a file) reports -10001, refuses
// the frames after it and keeps what was stitched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/StitchTestSupport.h"
#include "fixtures/ShelfSweep.h"

namespace {

using quenvale::OrvexInner;
using quenvale::Ref;
using quenvale::StitchedImg;

constexpr int kFrames = 90;

// Three passes along the standard shelf: forth, back and forth again, each a
// little lower.
const orvex::fixtures::ShelfSweep& BackAndForthSweep() {
    static const orvex::fixtures::ShelfSweep sweep = [] {
        orvex::fixtures::SweepOptions o = orvex::fixtures::CleanSweepOptions(kFrames);
        o.pathRows = 3;
        return orvex::fixtures::ShelfSweep(orvex::fixtures::ShelfSceneOptions{}, o);
    }();
    return sweep;
}

struct RunOutcome {
    int refused = 0;            // appends that returned -10001
    int laterAppend = 0;        // an append once the stitching finished
    int waits = 0;              // appends that waited for room
    int giveUps = 0;            // waits that ran out without memory coming back
    bool memoryFull = false;
    double countedPeakMB = 0;   // the library's figure, sampled through the run
    int budgetMB = 0;
    std::vector<int> stitchedBeforeStop;
    std::vector<int> finalFrames;  // frames of the stitched segments after the stop
    int resultFrames = 0;          // frames of the final results
    std::set<std::string> texts;   // barcode texts of the final results
    std::vector<int> codes;        // error codes reported
};

std::vector<int> StitchedFrames(OrvexInner& engine) {
    std::vector<int> frames;
    std::lock_guard<std::mutex> lock(engine.m_mutexStitchedImgs);
    for (const Ref<StitchedImg>& s : engine.m_stitchedImgs)
        frames.insert(frames.end(), s->frameIndexes.begin(), s->frameIndexes.end());
    std::sort(frames.begin(), frames.end());
    return frames;
}

// budgetMB: the engine's budget from the start of the appends; the block
// path is `folder` (a file in its place when tilesImpossible).
RunOutcome RunSweep(int budgetMB, bool tilesImpossible) {
    const orvex::fixtures::ShelfSweep& sweep = BackAndForthSweep();
    stitchtest::ScratchFolder scratch(std::string("budget") + (tilesImpossible ? "_file" : "_folder"));
    std::string blockPath = scratch.Path();
    if (tilesImpossible) {
        blockPath += "/not_a_folder";
        std::ofstream(blockPath) << "x";
    }
    quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
    auto engine = std::make_unique<OrvexInner>();
    enginetest::CodeCollector codes;
    EXPECT_EQ(engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &codes), 0);
    char message[256] = {};
    EXPECT_EQ(engine->InitRuntimeSettingsWithString(
                  "{\"MaxThreadNumber\":8,\"InputSourceMode\":0,\"FrameBufferSize\":200}", message, sizeof message),
              0);
    EXPECT_EQ(engine->SetBlockImgSavePath(blockPath.c_str()), 0);
    const cv::Mat first = sweep.Frame(0);
    EXPECT_EQ(enginetest::StartThreadedByBuffer(*engine, first.cols, first.rows, static_cast<int>(first.step[0]),
                                                QOX_IPF_RGB_888),
              0);
    {
        std::lock_guard<std::mutex> lock(engine->m_mutexMemory);
        engine->m_maxMemorySize = budgetMB;
    }
    RunOutcome out;
    out.budgetMB = budgetMB;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            out.countedPeakMB = std::max(out.countedPeakMB, engine->CountedMemoryMB());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    enginetest::WithWatchdog("appends", [&] {
        for (int i = 0; i < sweep.FrameCount(); ++i) {
            const int r = engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0);
            EXPECT_TRUE(r == 0 || r == -10001) << r;
            out.refused += r == -10001;
        }
    }, stitchtest::kStitchLimit);
    enginetest::WithWatchdog("wait", [&] { engine->WaitForFinishStitching(); }, stitchtest::kStitchLimit);
    done = true;
    sampler.join();
    out.memoryFull = engine->m_isMemoryFull.load() > 0;
    out.waits = engine->m_budgetWaits.load();
    out.giveUps = engine->m_budgetGiveUps.load();
    out.laterAppend = engine->AppendNewFrameByBuffer(sweep.Frame(0).data, 0);
    out.stitchedBeforeStop = StitchedFrames(*engine);
    enginetest::WithWatchdog("stop", [&] { engine->StopOrvexStitching(); }, stitchtest::kStitchLimit);
    out.finalFrames = StitchedFrames(*engine);
    OrvexResultArray* results = nullptr;
    if (engine->GetFinalResults(&results) == 0 && results != nullptr) {
        for (int r = 0; r < results->resultsCount; ++r) {
            const OrvexResult& result = *results->results[r];
            out.resultFrames += result.frameCount;
            for (int b = 0; b < result.barcodeCount; ++b) out.texts.insert(result.barcodes[b]->text);
        }
    }
    quenvale::FreeOrvexResultArray(&results);
    if (out.memoryFull) codes.WaitFor(1);
    out.codes = codes.Received();
    enginetest::WithWatchdog("destruction", [&] { engine.reset(); });
    return out;
}

const RunOutcome& Generous() {
    static const RunOutcome out = RunSweep(8192, false);
    return out;
}

struct BudgetCase {
    const char* name;
    int budgetMB;
    bool tilesImpossible;
    bool full;  // -10001 expected
};

class BudgetOverASweep : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetOverASweep, KeepsTheSweepOrReportsMemoryFullKeepingWhatIsStitched) {
    const BudgetCase& c = GetParam();
    const RunOutcome& reference = Generous();
    ASSERT_FALSE(reference.memoryFull);
    ASSERT_GT(reference.resultFrames, kFrames * 3 / 4);
    const RunOutcome out = RunSweep(c.budgetMB, c.tilesImpossible);
    EXPECT_EQ(out.memoryFull, c.full);
    const bool reported = std::find(out.codes.begin(), out.codes.end(), -10001) != out.codes.end();
    EXPECT_EQ(reported, c.full);
    if (!c.full) {
        EXPECT_EQ(out.refused, 0);
        EXPECT_GT(out.waits, 0);  // the budget was met by waiting, not by a large one
        EXPECT_EQ(out.giveUps, 0) << "an append waited for room that no stage was making";
        // Every frame and barcode the generous run keeps.
        EXPECT_GE(out.resultFrames + 2, reference.resultFrames);
        EXPECT_EQ(out.texts, reference.texts);
        // The library's own figure within the budget (a measured frame may
        // come in a little above the one the last append waited for).
        EXPECT_LE(out.countedPeakMB, 1.15 * c.budgetMB);
    } else {
        // Appends refused from then on.
        EXPECT_EQ(out.laterAppend, -10001);
        // What was stitched when memory ran out is in the final results.
        EXPECT_FALSE(out.stitchedBeforeStop.empty());
        EXPECT_TRUE(std::includes(out.finalFrames.begin(), out.finalFrames.end(), out.stitchedBeforeStop.begin(),
                                  out.stitchedBeforeStop.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetOverASweep,
    ::testing::Values(
        // Some 30 held frames' worth: the appends wait for the stitching.
        BudgetCase{"smallBudgetKeepsTheSweep", 120, false, false},
        // Nothing fits and no tile can go to disk.
        BudgetCase{"noTileFolderAndNoRoom", 0, true, true}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
