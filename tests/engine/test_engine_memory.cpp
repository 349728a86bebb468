// The memory step between stitching cycles: the frame estimate, segment
// cuts and closed segments, the result-scale rebuild of cut frames, the
// vista step's swap-in, and a run under memory pressure whose final pass
// seeds from the rebuilt frames. Shared tiles of a stitch stay unchanged.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "engine/StitchTestSupport.h"
#include "qcx_orvex/decode/FrameRecords.h"

namespace {

using namespace stitchtest;
using quenvale::BlockImage;
using quenvale::IntermediateResultOfFrame;
using quenvale::SegmentCut;

// ---- copies that share tiles ----

TEST(SharedTiles, PaintingTheCopyLeavesTheSourceAndCopiesOnlyThatTile) {
    BlockImage source(200, 200, 1.0f, false);
    quenvale::MappingInfo mi;
    mi.warpMat.Reset(new QVMatrix(cv::Mat(cv::Matx33d::eye())));
    ASSERT_TRUE(source.PasteImage(QVMatrix(Sweep().Frame(0)(cv::Rect(0, 0, 400, 200)).clone()), mi, false));
    ASSERT_EQ(source.GetColumnCount(), 2);
    BlockImage copy(200, 200, 1.0f, false);
    source.ShareTo(&copy);
    ASSERT_EQ(copy.GetColumnCount(), 2);
    EXPECT_EQ(copy.m_blockImgs[0][0].pixels.m_mat.data, source.m_blockImgs[0][0].pixels.m_mat.data);
    const cv::Mat before = source.m_blockImgs[0][0].pixels.m_mat.clone();
    // The copy's first tile blanked and painted again from a black frame.
    quenvale::ImageTile& tile = copy.m_blockImgs[0][0];
    tile.OwnPixels();
    tile.pixels.m_mat.setTo(cv::Scalar(237, 233, 233));
    const QVMatrix black(cv::Mat(200, 200, CV_8UC3, cv::Scalar(0, 0, 0)));
    ASSERT_TRUE(copy.RenderTile(0, 0, &black, nullptr, mi));
    EXPECT_EQ(tile.pixels.m_mat.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(cv::norm(source.m_blockImgs[0][0].pixels.m_mat, before, cv::NORM_INF), 0.0);
    // The tile nobody painted is still one buffer.
    EXPECT_EQ(copy.m_blockImgs[0][1].pixels.m_mat.data, source.m_blockImgs[0][1].pixels.m_mat.data);
}

// ---- the frame estimate ----

struct EstimateCase {
    const char* name;
    int budget;        // m_maxMemorySize
    float frameMB;     // m_frameSizeMB
    int held;          // m_numOfHeldImgs
    int buffered;      // m_numOfBufferedFrames
    float stitchedMB;  // m_stitchedMemoryMB
    int expected;
};

class FramesToRelease : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(FramesToRelease, FollowTheBudget) {
    const EstimateCase& c = GetParam();
    OrvexInner engine;
    engine.m_maxMemorySize = c.budget;
    engine.m_frameSizeMB = c.frameMB;
    engine.m_numOfHeldImgs = c.held;
    engine.m_numOfBufferedFrames = c.buffered;
    engine.m_stitchedMemoryMB = c.stitchedMB;
    EXPECT_EQ(engine.EstimateFramesToRelease(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramesToRelease,
    ::testing::Values(
        // 89 % of the budget and 110 MB below it: nothing to release.
        EstimateCase{"at89PercentNothing", 1000, 10.0f, 89, 0, 0.0f, 0},
        // 95 %: w = 100 frames fit, 0.8 w = 80 of 95 held may stay.
        EstimateCase{"at95PercentTheSurplus", 1000, 10.0f, 95, 0, 0.0f, 15},
        // w so large that H - 0.8 w < 5: five frames.
        EstimateCase{"fewHeldFive", 300, 1.0f, 20, 0, 260.0f, 5},
        // Stitched memory and buffered frames count against the budget.
        EstimateCase{"stitchedAndBufferedCount", 1000, 10.0f, 50, 10, 400.0f, 10}),
    [](const ::testing::TestParamInfo<EstimateCase>& info) { return std::string(info.param.name); });

// An ordered append over the budget waits only for room that a stage
// behind it will make: the memory step gives frames back when more than a
// few must go (the ring's frames and the new one counted as held), and
// nothing comes back once the stitching has finished.
TEST(AppendBudgetWait, WaitsOnlyForRoomThatIsComing) {
    struct Case {
        const char* name;
        int held;
        bool stitchingFinished;
        int releasedMeanwhile;  // frames another thread gives back after a while
        int waits;
    };
    const Case cases[] = {
        // 31 held of 3.5 MB against 120 MB: past 90 %, but 32 held is within
        // five frames of the 27 the step keeps, so it cuts nothing.
        {"atTheMemoryStepsRest", 31, false, 0, 0},
        {"stitchingFinished", 40, true, 0, 0},
        {"surplusGivenBack", 40, false, 15, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexInner engine;
        engine.m_inputSourceMode = false;  // ordered appends
        engine.m_maxMemorySize = 120;
        engine.m_frameSizeMB = 3.5f;
        engine.m_numOfHeldImgs = c.held;
        engine.m_isStitchingFinished = c.stitchingFinished;
        std::thread releaser([&] {
            if (c.releasedMeanwhile == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            engine.m_numOfHeldImgs -= c.releasedMeanwhile;
        });
        engine.WaitForRoomInBudget();
        releaser.join();
        EXPECT_EQ(engine.m_budgetWaits.load(), c.waits);
        EXPECT_EQ(engine.m_budgetGiveUps.load(), 0);
    }
}

TEST(MemoryShortage, ReportedWhenTooFewFramesCameBack) {
    struct Case {
        const char* name;
        double overMB;
        int d, t;
        bool short_;
    };
    const Case cases[] = {
        {"thirtyAskedThreeBack", 120, 30, 3, true},
        {"thirtyAskedSixBack", 120, 30, 6, false},  // 24 <= 25 and t >= 5
        {"withinTheMargin", 90, 30, 3, false},
        {"manyMissing", 120, 40, 10, true},         // 30 > 25
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvexInner::IsMemoryStillShort(1000 + c.overMB, 1000, 100.0, c.d, c.t), c.short_) << c.name;
    // The vista step hands over to the general step only 200 MB over.
    EXPECT_TRUE(OrvexInner::IsMemoryStillShort(1250, 1000, 200.0, 30, 0));
    EXPECT_FALSE(OrvexInner::IsMemoryStillShort(1150, 1000, 200.0, 30, 0));
}

// ---- cuts ----

// A never-started engine with one stitched segment per mapped segment.
struct CutEngine {
    CutEngine() {
        engine.m_imgWidth = Sweep().FrameSize().width;
        engine.m_imgHeight = Sweep().FrameSize().height;
    }
    Ref<MappedImgInfo> Map(const std::vector<int>& frames) {
        Ref<MappedImgInfo> m = enginetest::MakeInjectedSegment(Sweep(), frames, {}, infos);
        engine.m_mappedImgInfos.push_back(m);
        return m;
    }
    void Stitched(const std::vector<int>& frames) {
        Ref<StitchedImg> s(new StitchedImg());
        s->frameIndexes = frames;
        engine.m_stitchedImgs.push_back(s);
    }
    std::vector<SegmentCut> Cut(int target) {
        std::vector<SegmentCut> cuts;
        int released = 0;
        std::lock_guard<std::mutex> mapped(engine.m_mutexMappedImgInfos);
        std::lock_guard<std::mutex> stitched(engine.m_mutexStitchedImgs);
        engine.CutSegments(cuts, released, target);
        return cuts;
    }
    std::vector<std::unique_ptr<InfoOfImg>> infos;
    OrvexInner engine;
};

TEST(SegmentCuts, AnOpenSegmentKeepsItsLastHeadFramesAClosedOneGivesAll) {
    struct Case {
        const char* name;
        int frames;
        bool decodingFinished;
        int partnerOfFirst;  // the first frame's partner, -1 none
        int cut;
    };
    const Case cases[] = {
        {"twelveOpen", 12, false, -1, 9},
        {"twelveAreNeverClosed", 12, true, -1, 9},
        {"eightClosed", 8, true, -1, 8},
        {"eightStillDecoding", 8, false, -1, 5},
        {"aFirstFrameWithAPartnerIsNeverClosed", 8, true, 3, 5},
    };
    for (const Case& c : cases) {
        CutEngine e;
        e.engine.m_isDecodingFinished = c.decodingFinished;
        e.Map(Range(0, c.frames));
        e.Stitched(Range(0, c.frames));
        Ref<IntermediateResultOfFrame> twin(new IntermediateResultOfFrame());
        twin->m_frameIndex = 0;
        twin->m_isWarpMatDone = true;
        twin->m_baseFrameIndex = c.partnerOfFirst;
        e.engine.m_frameResults.push_back(twin);
        const std::vector<SegmentCut> cuts = e.Cut(100);
        ASSERT_EQ(cuts.size(), 1u) << c.name;
        EXPECT_EQ(cuts[0].frameIndexes, Range(0, c.cut)) << c.name;
        EXPECT_EQ(cuts[0].headFrameIndex, 0) << c.name;
        // A frame handed to a cut is not cut again with the same head.
        EXPECT_TRUE(e.Cut(100).empty()) << c.name;
    }
}

TEST(SegmentCuts, TwoCutsWithOneHeadAreBothDropped) {
    CutEngine e;
    e.Map(Range(0, 16));
    e.Stitched(Range(0, 8));
    e.Stitched(Range(8, 16));
    EXPECT_TRUE(e.Cut(100).empty());
}

TEST(SegmentCuts, CuttingStopsOnceEnoughFramesAreCut) {
    CutEngine e;
    e.Map(Range(0, 8));
    e.Map(Range(8, 16));
    e.Stitched(Range(0, 8));
    e.Stitched(Range(8, 16));
    const std::vector<SegmentCut> cuts = e.Cut(4);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].frameIndexes, Range(0, 4));
}

TEST(MemoryStep, WithoutAFinerResultScaleOnlyFramesPastTheHeadGoAndVistaFramesStay) {
    CutEngine e;
    Ref<MappedImgInfo> m = e.Map(Range(0, 12));
    m->imgIndexAndWarpMat[5]->isVista = true;
    e.Stitched(Range(0, 12));
    // 25 frames of 10 MB held against 100 MB: 17 must go.
    e.engine.m_maxMemorySize = 100;
    e.engine.m_frameSizeMB = 10.0f;
    e.engine.m_numOfHeldImgs = 25;
    ASSERT_EQ(e.engine.EstimateFramesToRelease(), 17);
    e.engine.ManageMemoryAndSegments();
    for (int f = 0; f < 12; ++f) {
        const bool released = f >= 3 && f < 9 && f != 5;
        EXPECT_EQ(m->imgIndexAndWarpMat[size_t(f)]->image.Get() == nullptr, released) << "frame " << f;
    }
    // No feature came back (no frame records), so memory stays full.
    EXPECT_EQ(e.engine.m_isMemoryFull.load(), 1);
    EXPECT_EQ(e.engine.m_memoryStepDepth, 0);
}

// ---- the result-scale rebuild ----

SegmentCut CutOf(const std::vector<int>& frames, int head, const std::vector<int>& releasePositions = {}) {
    SegmentCut cut;
    cut.headFrameIndex = head;
    for (int f : frames) {
        cut.frameIndexes.push_back(f);
        cut.warpMats.emplace_back(cv::Mat(enginetest::TruthWarp(Sweep(), head, f)));
        quenvale::CutFrameData data;
        data.frameImage.Reset(new QVMatrix(Sweep().Frame(f)));
        cut.frameData.push_back(data);
    }
    cut.releasePositions = releasePositions;
    return cut;
}

int Build(OrvexInner& engine, std::vector<Ref<StitchedImg>>& saved, SegmentCut& cut, std::vector<int>& out,
          float scale = 1.0f, int width = -1) {
    const cv::Size size = Sweep().FrameSize();
    return engine.BuildStitchedImg(saved, cut, out, scale, "", width < 0 ? size.width : width, size.height, false,
                                   true, 0, 3);
}

TEST(ResultScaleRebuild, CutsMergeIntoOneSavedSegmentThatMatchesTheScene) {
    OrvexInner engine;
    std::vector<Ref<StitchedImg>> saved;
    std::vector<int> out;
    SegmentCut first = CutOf(Range(0, 5), 0, {0, 1, 2, 3, 4});
    ASSERT_EQ(Build(engine, saved, first, out), 0);
    EXPECT_EQ(out, Range(3, 5));  // release positions from the head-keep on
    SegmentCut second = CutOf(Range(5, 9), 0, {5, 6, 7, 8});
    out.clear();
    ASSERT_EQ(Build(engine, saved, second, out), 0);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->frameIndexes, Range(0, 9));
    EXPECT_EQ(saved[0]->vertices.size(), 9u);
    const Mosaic mosaic = MosaicOf(*saved[0].Get());
    EXPECT_EQ(mosaic.scale, 1.0f);
    EXPECT_GE(CorrelationWithScene(mosaic), 0.95);
}

TEST(ResultScaleRebuild, ACutWhoseFramesAreAllSavedAddsNoPixels) {
    OrvexInner engine;
    std::vector<Ref<StitchedImg>> saved;
    std::vector<int> out;
    SegmentCut first = CutOf(Range(0, 6), 0);
    ASSERT_EQ(Build(engine, saved, first, out), 0);
    EXPECT_TRUE(out.empty());  // a cut without release positions releases nothing
    const int64_t bytes = saved[0]->stitchedBlockImg->CountTileBytesInMemory();
    SegmentCut again = CutOf(Range(0, 6), 0, {0, 1, 2, 3, 4, 5});
    ASSERT_EQ(Build(engine, saved, again, out), 0);
    EXPECT_EQ(out, Range(3, 6));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->stitchedBlockImg->CountTileBytesInMemory(), bytes);
}

TEST(ResultScaleRebuild, OutlinesLeftOfTheHeadShiftTheOriginAndAnEmptyBoxFails) {
    OrvexInner engine;
    std::vector<Ref<StitchedImg>> saved;
    std::vector<int> out;
    SegmentCut left = CutOf({1}, 1);
    left.warpMats[0] = QVMatrix(cv::Mat(cv::Matx33d(1, 0, -40, 0, 1, 0, 0, 0, 1)));
    ASSERT_EQ(Build(engine, saved, left, out), 0);
    EXPECT_EQ(left.frameBoxes[0][0], -40);
    ASSERT_EQ(saved.size(), 1u);
    const BlockImage& canvas = *saved[0]->stitchedBlockImg.Get();
    EXPECT_GE(canvas.originX, 40);
    EXPECT_EQ(saved[0]->gridOriginX, canvas.originX);
    EXPECT_EQ(canvas.contentMinX, -40);
    // A frame without width leaves nothing to build.
    SegmentCut empty = CutOf({2}, 2);
    EXPECT_EQ(Build(engine, saved, empty, out, 1.0f, 0), -1);
    EXPECT_EQ(saved.size(), 1u);
}

// ---- the vista swap-in ----

TEST(VistaSwapIn, TheSwappedInCopyHasACanvasOfItsOwn) {
    for (const float preview : {1.0f, 0.5f}) {
        CutEngine e;
        e.engine.m_previewImgScaleRatio = preview;
        e.engine.m_resultImgScaleRatio = preview == 1.0f ? 0.0f : 1.0f;
        e.Map(Range(0, 6));
        std::vector<int> out;
        SegmentCut cut = CutOf(Range(0, 6), 0);
        ASSERT_EQ(Build(e.engine, e.engine.m_savedStitchedImgs2, cut, out), 0);
        Ref<StitchedImg> saved = e.engine.m_savedStitchedImgs2[0];
        const int originX = saved->gridOriginX, originY = saved->gridOriginY;
        std::unique_ptr<QVMatrix> built(saved->stitchedBlockImg->AssembleImage());
        // Stitched segments over four of its frames give way to it.
        e.Stitched({0, 1});
        e.Stitched({4, 5});
        for (const auto& entry : e.engine.m_mappedImgInfos[0]->imgIndexAndWarpMat)
            if (entry->m_frameIndex <= 1 || entry->m_frameIndex >= 4) entry->stitchedBaseImgIndex = entry->m_frameIndex <= 1 ? 0 : 4;
        e.engine.m_stitchedImgs[0]->stitchedBlockImg.Reset(new BlockImage(200, 200, preview, false));
        e.engine.m_stitchedImgs[1]->stitchedBlockImg.Reset(new BlockImage(200, 200, preview, false));
        Ref<StitchedImg> replaced = e.engine.m_stitchedImgs[0];
        e.engine.SwapInSavedSegment(*saved.Get(), OrvexInner::MakeSwapInCopy(*saved.Get(), preview / 1.0f));
        EXPECT_EQ(e.engine.m_onRecalcing.load(), 1);
        EXPECT_TRUE(replaced->isInvalidated);
        ASSERT_EQ(e.engine.m_stitchedImgs.size(), 1u);
        const StitchedImg& in = *e.engine.m_stitchedImgs[0].Get();
        EXPECT_NE(&in, saved.Get());
        EXPECT_NE(in.stitchedBlockImg.Get(), saved->stitchedBlockImg.Get());
        EXPECT_EQ(in.stitchedBlockImg->scale, preview);
        EXPECT_EQ(in.frameIndexes, Range(0, 6));
        // Stitching goes on over the copy: the saved segment stays as built.
        quenvale::MappingInfo mi;
        mi.warpMat.Reset(new QVMatrix(cv::Mat(enginetest::TruthWarp(Sweep(), 0, 7))));
        BlockImage grown(200, 200, preview, false);
        in.stitchedBlockImg->ShareTo(&grown);
        ASSERT_TRUE(grown.PasteImage(QVMatrix(Sweep().Frame(7)), mi, false));
        EXPECT_EQ(saved->gridOriginX, originX);
        EXPECT_EQ(saved->gridOriginY, originY);
        std::unique_ptr<QVMatrix> after(saved->stitchedBlockImg->AssembleImage());
        ASSERT_EQ(after->m_mat.size(), built->m_mat.size());
        EXPECT_EQ(cv::norm(after->m_mat, built->m_mat, cv::NORM_INF), 0.0);
        // Its frames count as stitched into it (the base of its first frame).
        for (const auto& entry : e.engine.m_mappedImgInfos[0]->imgIndexAndWarpMat) {
            EXPECT_EQ(entry->stitchedBaseImgIndex, 0) << entry->m_frameIndex;
            EXPECT_EQ(entry->previousBaseImgIndex, -1) << entry->m_frameIndex;
        }
    }
}

TEST(VistaSwapIn, ACopyInWhoseFirstFrameNoStitchTookPartYetLeavesNothingToStitch) {
    // The vista step may rebuild a segment before any stitching thread has
    // joined its first frame to another: the frames then have no stitched
    // base at all.
    CutEngine e;
    OrvexInner& engine = e.engine;
    engine.m_vistaImgValid = true;
    e.Map(Range(0, 6));
    std::vector<int> out;
    SegmentCut cut = CutOf(Range(0, 6), 0);
    ASSERT_EQ(Build(engine, engine.m_savedStitchedImgs2, cut, out), 0);
    Ref<StitchedImg> saved = engine.m_savedStitchedImgs2[0];
    engine.SwapInSavedSegment(*saved.Get(), OrvexInner::MakeSwapInCopy(*saved.Get(), 1.0f));
    for (const auto& entry : engine.m_mappedImgInfos[0]->imgIndexAndWarpMat)
        EXPECT_EQ(entry->stitchedBaseImgIndex, 0) << entry->m_frameIndex;
    // A pair inside the copy would be chosen and refused by every cycle, and
    // the stitching would never finish.
    int frames[2] = {-1, -1};
    EXPECT_FALSE(engine.PeekStitchPair(frames)) << frames[0] << " " << frames[1];
    engine.m_isMatchingFinished = true;
    engine.RunStitchCycle(false);
    EXPECT_TRUE(engine.m_isStitchingFinished.load());
}

// A vista run at preview 0.5 and result 1.0 with these vista frames, one
// frame decoded.
void MakeVistaRun(OrvexInner& engine, const std::vector<int>& vista) {
    engine.m_vistaImgValid = true;
    engine.m_previewImgScaleRatio = 0.5f;
    engine.m_resultImgScaleRatio = 1.0f;
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexVistaIndexes);
        engine.m_vistaImgIndexes = vista;
    }
    engine.m_frameResults.push_back(Ref<IntermediateResultOfFrame>(new IntermediateResultOfFrame()));
}

TEST(VistaStep, ASavedSegmentWithMoreVistaFramesIsSwappedInOnce) {
    CutEngine e;
    OrvexInner& engine = e.engine;
    MakeVistaRun(engine, {0, 2, 4});
    Ref<MappedImgInfo> m = e.Map(Range(0, 6));
    m->vistaGroups = {{0, 1, 2}, {4, 5}};
    // A saved segment of frames 0 to 3 holds two vista frames.
    std::vector<int> out;
    SegmentCut cut = CutOf(Range(0, 4), 0);
    ASSERT_EQ(Build(engine, engine.m_savedStitchedImgs2, cut, out), 0);
    e.Stitched({0, 1, 2});
    e.Stitched({4, 5});
    for (const Ref<StitchedImg>& s : engine.m_stitchedImgs)
        s->stitchedBlockImg.Reset(new BlockImage(200, 200, 0.5f, false));
    // The step rebuilds the segment up to its last group's head, frame 4:
    // three vista frames now, so it takes over both stitched segments.
    engine.ManageMemoryAndSegmentsVista();
    ASSERT_EQ(engine.m_savedStitchedImgs2.size(), 1u);
    EXPECT_EQ(engine.m_savedStitchedImgs2[0]->frameIndexes, Range(0, 5));
    EXPECT_EQ(engine.m_onRecalcing.load(), 1);
    ASSERT_EQ(engine.m_stitchedImgs.size(), 1u);
    EXPECT_EQ(engine.m_stitchedImgs[0]->frameIndexes, Range(0, 5));
    EXPECT_EQ(engine.m_stitchedImgs[0]->stitchedBlockImg->scale, 0.5f);  // a half-scale copy
    EXPECT_EQ(engine.m_memoryStepDepth, 0);
    // Held again by the same count: nothing more is swapped.
    Ref<StitchedImg> swapped = engine.m_stitchedImgs[0];
    engine.ManageMemoryAndSegmentsVista();
    EXPECT_EQ(engine.m_onRecalcing.load(), 1);
    ASSERT_EQ(engine.m_stitchedImgs.size(), 1u);
    EXPECT_EQ(engine.m_stitchedImgs[0].Get(), swapped.Get());
}

TEST(VistaStep, WithOneVistaFrameTheGeneralStepRuns) {
    for (const int vistaFrames : {1, 2}) {
        CutEngine e;
        OrvexInner& engine = e.engine;
        MakeVistaRun(engine, vistaFrames == 1 ? std::vector<int>{0} : std::vector<int>{0, 4});
        Ref<MappedImgInfo> m = e.Map(Range(0, 12));
        m->vistaGroups = {{0, 1, 2, 3}, {4, 5}};
        e.Stitched(Range(0, 12));
        engine.m_maxMemorySize = 100;
        engine.m_frameSizeMB = 10.0f;
        engine.m_numOfHeldImgs = 25;
        engine.RunMemoryStep();
        // The general step files its rebuilds in the first saved list, the
        // vista step in the second.
        EXPECT_EQ(engine.m_savedStitchedImgs.empty(), vistaFrames != 1) << vistaFrames;
        EXPECT_EQ(engine.m_savedStitchedImgs2.empty(), vistaFrames == 1) << vistaFrames;
        EXPECT_FALSE(engine.m_isSegmentStepBusy);
    }
}

// ---- a run under memory pressure ----

TEST(MemoryPressure, CutFramesRebuiltAtTheResultScaleSeedTheFinalPass) {
    ScratchFolder folder("memory");
    StitchRun run(6, ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":1.0", true);
    ASSERT_EQ(run.engine->SetBlockImgSavePath(folder.Path().c_str()), 0);
    ASSERT_TRUE(run.Start());
    // Decoders would hold these frames: far more than the budget allows.
    {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexMemory);
        run.engine->m_numOfHeldImgs = 60;
        run.engine->m_maxMemorySize = 0;
    }
    run.Inject(Range(0, Sweep().FrameCount()));
    run.Finish();
    EXPECT_GT(run.engine->m_rebuiltCuts.load(), 0);
    EXPECT_EQ(run.engine->m_isMemoryFull.load(), 1);
    ASSERT_FALSE(run.engine->m_savedStitchedImgs.empty());
    EXPECT_EQ(run.engine->m_savedStitchedImgs[0]->stitchedBlockImg->scale, 1.0f);
    {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
        run.engine->m_selectedSegmentFrames = {0};
    }
    run.Stop();
    const std::vector<Ref<StitchedImg>> stitched = run.Stitched();
    ExpectTheWholeSweepAtTheResultScale(stitched, 0.9);
    ASSERT_EQ(stitched.size(), 1u);
    std::multiset<std::string> listed;
    for (const quenvale::BarcodeInfo& b : stitched[0]->barcodes) listed.insert(b.text);
    const std::set<std::string> seen = LabelTextsSeen();
    EXPECT_EQ(listed, std::multiset<std::string>(seen.begin(), seen.end()));
    EXPECT_GT(folder.CountFiles("subimg/final"), 0);
}

}  // namespace

namespace {

// ---- budgets through the whole threaded road ----

struct BudgetCase {
    const char* name;
    // The engine's budget once the first half of the sweep is stitched
    // (MB): far below what the run already holds for the small one.
    int budgetMB;
    bool full;
};

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, TooSmallReportsMemoryFullAndRefusesAppendsWithoutLosingTheStitching) {
    const BudgetCase& c = GetParam();
    static const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneForSweep(80),
                                                   orvex::fixtures::CleanSweepOptions(80));
    quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
    auto engine = std::make_unique<OrvexInner>();
    enginetest::CodeCollector codes;
    ASSERT_EQ(engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &codes), 0);
    char message[256] = {};
    ASSERT_EQ(engine->InitRuntimeSettingsWithString("{\"MaxThreadNumber\":15}", message, sizeof message), 0);
    const cv::Mat first = sweep.Frame(0);
    ASSERT_EQ(enginetest::StartThreadedByBuffer(*engine, first.cols, first.rows, static_cast<int>(first.step[0]),
                                                QOX_IPF_RGB_888),
              0);
    auto stitchedFrames = [&] {
        std::vector<int> frames;
        std::lock_guard<std::mutex> lock(engine->m_mutexStitchedImgs);
        for (const Ref<StitchedImg>& s : engine->m_stitchedImgs)
            frames.insert(frames.end(), s->frameIndexes.begin(), s->frameIndexes.end());
        std::sort(frames.begin(), frames.end());
        return frames;
    };
    const int half = sweep.FrameCount() / 2;
    for (int i = 0; i < half; ++i) ASSERT_EQ(engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0), 0) << i;
    ASSERT_TRUE(enginetest::PollUntil([&] { return stitchedFrames().size() >= 10; }, kStitchLimit));
    {
        std::lock_guard<std::mutex> lock(engine->m_mutexMemory);
        engine->m_maxMemorySize = c.budgetMB;
    }
    int refused = 0;
    for (int i = half; i < sweep.FrameCount(); ++i) {
        const int r = engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0);
        ASSERT_TRUE(r == 0 || r == -10001) << r;
        refused += r == -10001;
        if (refused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for a memory step
    }
    enginetest::WithWatchdog("wait", [&] { engine->WaitForFinishStitching(); }, kStitchLimit);
    EXPECT_EQ(engine->m_isMemoryFull.load() > 0, c.full);
    EXPECT_EQ(refused > 0, c.full);
    const std::vector<int> stitched = stitchedFrames();
    enginetest::WithWatchdog("stop", [&] { engine->StopOrvexStitching(); }, kStitchLimit);
    if (c.full) {
        EXPECT_TRUE(codes.WaitFor(1));
        const std::vector<int> got = codes.Received();
        EXPECT_NE(std::find(got.begin(), got.end(), -10001), got.end());
    }
    // What was stitched before memory ran out is still there after the stop.
    std::vector<int> after;
    for (const Ref<StitchedImg>& s : engine->m_stitchedImgs)
        after.insert(after.end(), s->frameIndexes.begin(), s->frameIndexes.end());
    std::sort(after.begin(), after.end());
    EXPECT_TRUE(std::includes(after.begin(), after.end(), stitched.begin(), stitched.end()));
    EXPECT_GT(after.size(), 5u);
    enginetest::WithWatchdog("destruction", [&] { engine.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Cases, Budget,
                         ::testing::Values(BudgetCase{"outgrown", -1000, true}, BudgetCase{"generous", 4000, false}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
