// The stitching threads: mapped segments injected with a shelf sweep's
// ground-truth warps are stitched through a started run and the mosaics held
// against the scene; the cases of the cycle as a table; the final pass at
// stop; stops with a recalculation barrier or a segment break pending.
//
// Every wait and stop runs under a watchdog. The stop loops run
// kStressRounds times here; under ThreadSanitizer 50 times (--gtest_repeat=25).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/InjectedSegment.h"
#include "engine/StitchTestSupport.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace {

using namespace stitchtest;

// ---- pair stitching through the threads ----

struct ThreadCountCase {
    const char* name;
    int maxThreads;
    // The m_numOfStitchThreads expected for maxThreads. In the cases below 6 gives one stitching
    // thread and 15 gives four.
    int stitchers;
};

class InjectedSweep : public ::testing::TestWithParam<ThreadCountCase> {};

// Injects the full frame range as one mapped segment and returns after Finish, so the caller can
// read the stitched list straight away. A failed start comes back as null instead of a test
// failure, so the caller has to assert the pointer before using it.
std::unique_ptr<StitchRun> StitchWholeSweep(int maxThreads) {
    auto run = std::make_unique<StitchRun>(maxThreads);
    if (!run->Start()) return nullptr;
    run->Inject(Range(0, Sweep().FrameCount()));
    run->Finish();
    return run;
}

TEST_P(InjectedSweep, StitchesOneSegmentThatMatchesTheScene) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    std::unique_ptr<StitchRun> run = StitchWholeSweep(GetParam().maxThreads);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->engine->m_numOfStitchThreads, GetParam().stitchers);
    const std::vector<Ref<StitchedImg>> stitched = run->Stitched();
    ASSERT_EQ(stitched.size(), 1u);
    const StitchedImg& segment = *stitched[0].Get();
    // The comparison is exact and ordered: a lost frame, a frame stitched twice or pieces joined
    // out of frame order would all fail here, also with four threads.
    EXPECT_EQ(segment.frameIndexes, Range(0, sweep.FrameCount()));
    const Mosaic mosaic = MosaicOf(segment);
    const double ncc = CorrelationWithScene(mosaic);
    RecordProperty("ncc_with_scene", std::to_string(ncc));
    EXPECT_GE(ncc, 0.95);

    // Outlines and barcodes where the ground truth puts them (content pixels).
    const float p = mosaic.scale;
    // Read from right to left: the inverse takes a scene point into frame 0, whose pixels are the
    // mosaic's reference, and the diagonal then applies the mosaic scale. At scale 0.5, a point at
    // (100, 40) in frame 0 is expected at (50, 20) in the content.
    const cv::Matx33d contentFromScene = cv::Matx33d(p, 0, 0, 0, p, 0, 0, 0, 1) * sweep.SceneFromFrame(0).inv();
    auto content = [&](const cv::Point2d& scene) {
        const cv::Vec3d v = contentFromScene * cv::Vec3d(scene.x, scene.y, 1);
        // The product is homogeneous, so both coordinates are divided by the third. Without the
        // division, points would drift as soon as a frame views the shelf with perspective.
        return cv::Point2d(v[0] / v[2], v[1] / v[2]);
    };
    const cv::Size size = sweep.FrameSize();
    ASSERT_EQ(segment.vertices.size(), size_t(sweep.FrameCount()));
    for (const quenvale::FrameOutline& o : segment.vertices) {
        const cv::Point2d corners[4] = {{0, 0}, {double(size.width), 0}, {double(size.width), double(size.height)},
                                        {0, double(size.height)}};
        for (int k = 0; k < 4; ++k) {
            // The outline names its own frame, so the check does not depend on the order in which
            // the threads added the outlines. The corners run clockwise from the top left, and
            // m_corners has to keep the same order, because corner k is compared with corner k.
            const cv::Vec3d s = sweep.SceneFromFrame(o.frameIndex) * cv::Vec3d(corners[k].x, corners[k].y, 1);
            EXPECT_LE(cv::norm(content({s[0] / s[2], s[1] / s[2]}) - cv::Point2d(o.outline.m_corners[k])), 2.0)
                << "frame " << o.frameIndex << " corner " << k;
        }
    }
    // Labels are listed in a multiset while the expected texts come from a set. A label seen in
    // several frames must therefore appear exactly once in the segment; a duplicate left over from
    // joining frames or pieces would make the two differ.
    const std::set<std::string> seen = LabelTextsSeen();
    std::multiset<std::string> listed;
    for (const quenvale::BarcodeInfo& b : segment.barcodes) {
        listed.insert(b.text);
        const auto& label = *std::find_if(sweep.Scene().labels.begin(), sweep.Scene().labels.end(),
                                          [&](const orvex::fixtures::ShelfLabel& l) { return l.text == b.text; });
        for (int k = 0; k < 4; ++k)
            EXPECT_LE(cv::norm(content(label.quad[size_t(k)]) - cv::Point2d(b.quad[k])), 2.0) << b.text << " " << k;
    }
    EXPECT_EQ(listed, std::multiset<std::string>(seen.begin(), seen.end()));
}

INSTANTIATE_TEST_SUITE_P(Stitchers, InjectedSweep,
                         ::testing::Values(ThreadCountCase{"one", 6, 1}, ThreadCountCase{"four", 15, 4}),
                         [](const ::testing::TestParamInfo<ThreadCountCase>& info) { return std::string(info.param.name); });

// The number of threads changes which pairs are stitched first, so the two mosaics need not be
// equal pixel for pixel. They are compared by correlation with a narrow margin, and the barcodes
// by their texts, duplicates included.
TEST(InjectedSweepAgreement, OneAndFourThreadsGiveTheSameMosaic) {
    std::unique_ptr<StitchRun> one = StitchWholeSweep(6);
    std::unique_ptr<StitchRun> four = StitchWholeSweep(15);
    ASSERT_TRUE(one && four);
    const auto a = one->Stitched(), b = four->Stitched();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const double ncc = CorrelationOfMosaics(MosaicOf(*a[0].Get()), MosaicOf(*b[0].Get()));
    RecordProperty("ncc_one_four", std::to_string(ncc));
    EXPECT_GE(ncc, 0.98);
    std::multiset<std::string> textsA, textsB;
    for (const auto& x : a[0]->barcodes) textsA.insert(x.text);
    for (const auto& x : b[0]->barcodes) textsB.insert(x.text);
    EXPECT_EQ(textsA, textsB);
}

// ---- cases of the cycle ----

struct CycleCase {
    const char* name;
    std::vector<std::vector<int>> segments;  // injected mapped segments
    int wildFrame;                           // its warp carries it beyond any canvas; -1 none
    // Expected in the order in which the engine lists its segments, since the test compares the
    // nested lists directly.
    std::vector<std::vector<int>> stitched;  // frames of the stitched segments
};

class StitchCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(StitchCycles, StitchEveryPairThatCanBeAndFinish) {
    const CycleCase& c = GetParam();
    StitchRun run(15);
    ASSERT_TRUE(run.Start());
    for (const std::vector<int>& frames : c.segments) {
        std::vector<cv::Matx33d> warps;
        // Each warp is relative to the first frame of its own segment, not to frame 0 of the
        // sweep, so a segment starting at 8 has frame 8 as its origin. The wild warp is a pure
        // shift of 4e8 pixels along x: a valid matrix, but one that no canvas can hold.
        for (int f : frames)
            warps.push_back(f == c.wildFrame ? cv::Matx33d(1, 0, 4e8, 0, 1, 0, 0, 0, 1)
                                             : enginetest::TruthWarp(Sweep(), frames[0], f));
        run.Inject(frames, warps);
    }
    run.Finish();
    std::vector<std::vector<int>> layout;
    for (const Ref<StitchedImg>& s : run.Stitched())
        layout.emplace_back(s->frameIndexes.begin(), s->frameIndexes.end());
    EXPECT_EQ(layout, c.stitched);
    std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
    // A claim that stays set would keep its entry out of later pair choices. Frames that could not
    // be stitched, such as the one with the wild warp, must have been released too. The mutex is
    // needed because the run has not been stopped yet.
    for (const Ref<MappedImgInfo>& m : run.engine->m_mappedImgInfos)
        for (const Ref<MappedImgInfoInner>& e : m->imgIndexAndWarpMat) EXPECT_FALSE(e->isBeingStitched);
}

// A stitch needs two entries, so the lone frame 3 leaves no stitched segment at all. In the last
// case frame 2 is given up without splitting the segment: 3 still joins 0 and 1, because its warp
// refers to frame 0 and not to its neighbour.
INSTANTIATE_TEST_SUITE_P(
    Cases, StitchCycles,
    ::testing::Values(CycleCase{"noMappedSegment", {}, -1, {}},
                      CycleCase{"aSegmentOfOneEntryYieldsNoPair", {{3}}, -1, {}},
                      CycleCase{"twoSegmentsStayApart", {{0, 1, 2, 3}, {8, 9, 10}}, -1, {{0, 1, 2, 3}, {8, 9, 10}}},
                      CycleCase{"aWildWarpLeavesItsFrameUnstitched", {{0, 1, 2, 3}}, 2, {{0, 1, 3}}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST(StitchBookkeeping, TheRecentStitchedFramesKeepFifteen) {
    OrvexInner engine;
    // Sixteen pushes, 0 to 15, are one too many. The oldest entry, 0, is dropped and 1 moves to
    // the front, so the list acts as a sliding window for the segment vote.
    for (int f = 0; f < 16; ++f) engine.PushRecentStitchedFrame(f);
    ASSERT_EQ(engine.m_recentStitchedFrames.size(), 15u);
    EXPECT_EQ(engine.m_recentStitchedFrames.front(), 1);
}

// ---- the final pass ----

TEST(FinalPass, AtAFinerResultScaleRestitchesIntoTheFinalFolder) {
    // Declared outside the inner block so that the folder outlasts the run. The last count below
    // is made after the engine has been destroyed.
    ScratchFolder folder("final");
    {
        StitchRun run(15, ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":1.0", true);
        ASSERT_EQ(run.engine->SetBlockImgSavePath(folder.Path().c_str()), 0);
        ASSERT_TRUE(run.Start());
        EXPECT_EQ(run.engine->m_previewImgScaleRatio.load(), 0.5f);
        run.Inject(Range(0, Sweep().FrameCount()));
        run.Finish();
        {
            // The result-callback thread's choice of the output segment.
            std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
            // Selected segments are named by their first frame, so {0} chooses the one segment of
            // this sweep for the final pass.
            run.engine->m_selectedSegmentFrames = {0};
        }
        run.Stop();
        // This flag does not tell whether a restitch took place: it is false here, where the
        // segment was made again at scale 1.0, and true in the next test, where the preview
        // segment was kept.
        EXPECT_FALSE(run.engine->m_isFinalPassDone);
        // The final pass works at 1.0 but must not leave that value behind in the preview ratio.
        EXPECT_EQ(run.engine->m_previewImgScaleRatio.load(), 0.5f);
        ExpectTheWholeSweepAtTheResultScale(run.Stitched(), 0.95);
        EXPECT_GT(folder.CountFiles("subimg/final"), 0);
    }
    // The tiles outlive the engine: results hand them out by name.
    EXPECT_GT(folder.CountFiles("subimg/final"), 0);
}

TEST(FinalPass, AtACoarserResultScaleKeepsThePreviewSegments) {
    StitchRun run(15, ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":0.25", true);
    ASSERT_TRUE(run.Start());
    run.Inject(Range(0, Sweep().FrameCount()));
    run.Finish();
    const std::vector<Ref<StitchedImg>> before = run.Stitched();
    ASSERT_EQ(before.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
        run.engine->m_selectedSegmentFrames = {0};
    }
    run.Stop();
    EXPECT_TRUE(run.engine->m_isFinalPassDone);
    const std::vector<Ref<StitchedImg>> after = run.Stitched();
    ASSERT_EQ(after.size(), 1u);
    // The same object is expected, not an equal one. Since `before` still holds its reference, the
    // old segment's address cannot have been reused by a new one, so equal pointers prove that
    // nothing was restitched.
    EXPECT_EQ(after[0].Get(), before[0].Get());
    EXPECT_EQ(after[0]->stitchedBlockImg->scale, 0.5f);
}

// ---- stops that must return ----

TEST(StitchStops, WithABarrierOrASegmentBreakPendingStopReturns) {
    // The fixed seed repeats the same sequence of raises and pauses in each run of the test; what
    // varies is how the threads interleave with them.
    std::mt19937 random(11);
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        for (bool segmentBreak : {false, true}) {
            // The break flag set below is paired with segmentation switched off, the setting under
            // which a broken stitch ends the run instead of starting another segment.
            StitchRun run(15, segmentBreak ? ",\"IfAllowImgSegmentation\":0" : "");
            ASSERT_TRUE(run.Start());
            if (segmentBreak) {
                std::lock_guard<std::mutex> lock(run.engine->m_mutexStitchingBroken);
                run.engine->m_isStitchingBroken = true;
            }
            run.Inject(Range(0, 8));
            const int raises = std::uniform_int_distribution<int>(1, 3)(random);
            for (int r = 0; r < raises; ++r) {
                run.engine->RaiseRecalcBarrier();
                // One to three raises with pauses of 0 to 40 ms move the stop to different points
                // of a cycle: with no pause the barrier is probably still open when Stop is
                // called, with a long one it has probably been closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
            }
            run.Stop();  // under its watchdog
        }
    }
}

TEST(StitchBarrier, EveryPendingRaiseClosesInOneRound) {
    StitchRun run(15);
    ASSERT_TRUE(run.Start());
    run.Inject(Range(0, 6));
    run.engine->RaiseRecalcBarrier();
    run.engine->RaiseRecalcBarrier();
    ASSERT_TRUE(enginetest::PollUntil([&] {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
        // At least one generation is asked for, not exactly one, because the stitchers may close
        // the first raise before the second arrives. Both values are read under the mutex, so they
        // belong to the same moment.
        return run.engine->m_onRecalcing.load() == 0 && run.engine->m_recalcGeneration >= 1;
    }));
    run.Finish();
    const auto stitched = run.Stitched();
    ASSERT_EQ(stitched.size(), 1u);
    EXPECT_EQ(stitched[0]->frameIndexes, Range(0, 6));
}

}  // namespace

// ---- cycles driven one at a time (no stitching threads) ----

namespace {

// An engine that was never started, holding injected mapped segments: the
// test runs the cycles itself.
struct IdleEngine {
    // No start fills in the frame size here, so it is set by hand. Matching is marked as finished
    // because no matcher will add entries, which lets the cycles come to an end.
    IdleEngine() {
        engine.m_imgWidth = Sweep().FrameSize().width;
        engine.m_imgHeight = Sweep().FrameSize().height;
        engine.m_isMatchingFinished = true;
    }
    Ref<MappedImgInfo> Inject(const std::vector<int>& frames) {
        Ref<MappedImgInfo> segment = enginetest::MakeInjectedSegment(Sweep(), frames, {}, infos);
        engine.m_mappedImgInfos.push_back(segment);
        return segment;
    }
    // Cycles until stitching is finished (at most `limit` cycles).
    void StitchAll(int limit = 200) {
        // The limit turns a cycle that makes no progress into a failed expectation in the test
        // instead of an endless loop. Reaching it is not reported here.
        for (int i = 0; i < limit && !engine.m_isStitchingFinished.load(); ++i) engine.RunStitchCycle(false);
    }
    // Declared before the engine on purpose: members are destroyed in reverse order, so the engine
    // and its segments go first while the image records made for them still exist.
    std::vector<std::unique_ptr<InfoOfImg>> infos;
    OrvexInner engine;
};

}  // namespace

struct PairChoiceCase {
    const char* name;
    // Per entry after the first (which another thread extends): the frame
    // whose stitch took it, -1 for none.
    std::vector<int> bases;
    int side0, side1;
};

class PairChoice : public ::testing::TestWithParam<PairChoiceCase> {};

TEST_P(PairChoice, PrefersAdjacentCandidatesFewFramesDependOn) {
    const PairChoiceCase& c = GetParam();
    IdleEngine idle;
    Ref<MappedImgInfo> segment = idle.Inject(Range(0, int(c.bases.size()) + 1));
    segment->imgIndexAndWarpMat[0]->isBeingStitched = true;
    // Entry 0 is claimed above, so the bases start at entry 1. In the first case entries 2, 3 and
    // 4 were taken by frame 1 and entries 8 to 12 by frame 7, which rules them out as candidates.
    // Of the neighbouring pairs 1-5, 5-6 and 6-7, the middle one has no dependants and wins.
    for (size_t k = 0; k < c.bases.size(); ++k) segment->imgIndexAndWarpMat[k + 1]->stitchedBaseImgIndex = c.bases[k];
    int frames[2] = {-1, -1};
    ASSERT_TRUE(idle.engine.PeekStitchPair(frames));
    EXPECT_EQ(frames[0], c.side0);
    EXPECT_EQ(frames[1], c.side1);
}

// Candidates are 1, 5, 6, 7 with 3, 0, 0 and 5 frames depending on them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairChoice,
    ::testing::Values(PairChoiceCase{"dependants3005TakeTheMiddlePair", {-1, 1, 1, 1, -1, -1, -1, 7, 7, 7, 7, 7}, 5, 6},
                      PairChoiceCase{"noDependantsTakeTheFirstTwoAtOnce", {-1, -1, -1}, 1, 2}),
    [](const ::testing::TestParamInfo<PairChoiceCase>& info) { return std::string(info.param.name); });

// A file's frames in order: the segment grows from its first frame alone,
// so no piece forms beside the thread that extends it (which pieces formed
// would depend on how far that thread got).
TEST(PairChoice, NoPiecesBesideTheFirstFrameWithFramesInOrder) {
    IdleEngine idle;
    // This flag makes the difference: with the first entry claimed in the same way, the table case
    // above still gets the pair 1 and 2, while here there is no pair until the claim on frame 0 is
    // released.
    idle.engine.m_inputSourceMode = false;
    Ref<MappedImgInfo> segment = idle.Inject(Range(0, 4));
    segment->imgIndexAndWarpMat[0]->isBeingStitched = true;
    int frames[2] = {-1, -1};
    EXPECT_FALSE(idle.engine.PeekStitchPair(frames)) << frames[0] << " " << frames[1];
    segment->imgIndexAndWarpMat[0]->isBeingStitched = false;
    ASSERT_TRUE(idle.engine.PeekStitchPair(frames));
    EXPECT_EQ(frames[0], 0);
    EXPECT_EQ(frames[1], 1);
}

TEST(PairChoiceWithVista, TheGroupHeadsComeFirst) {
    IdleEngine idle;
    idle.engine.m_vistaImgValid = true;
    Ref<MappedImgInfo> segment = idle.Inject(Range(0, 6));
    // The first frame of each group is its head. Frame 3 is therefore paired with frame 0 ahead of
    // the nearer frames 1 and 2, which belong to no group.
    segment->vistaGroups = {{3, 4}, {5}};
    int frames[2] = {-1, -1};
    ASSERT_TRUE(idle.engine.PeekStitchPair(frames));
    EXPECT_EQ(frames[0], 0);
    EXPECT_EQ(frames[1], 3);
}

TEST(StitchOrder, CollectMappedImgIndexes) {
    struct Case {
        const char* name;
        std::vector<std::vector<int>> groups;
        int limit;
        bool dropFirstZero;
        std::vector<int> positions;
    };
    // Positions may repeat. With limit 2, positions 0 and 1 come first and then all four; dropping
    // removes one 0, so the second 0 stays. In the last case the head 2 and its member 3 lead, 9
    // is not in the segment and is skipped, and the full list follows without its 0.
    const Case cases[] = {
        {"noGroupsBelowTheLimitThenAll", {}, 2, false, {0, 1, 0, 1, 2, 3}},
        {"dropsOnlyTheFirstZero", {}, 2, true, {1, 0, 1, 2, 3}},
        {"headsThenMembers", {{2, 3}, {9}}, 0, true, {2, 3, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        IdleEngine idle;
        Ref<MappedImgInfo> segment = idle.Inject(Range(0, 4));
        segment->vistaGroups = c.groups;
        std::vector<int> positions;
        quenvale::CollectMappedImgIndexes(*segment.Get(), positions, c.limit, c.dropFirstZero);
        EXPECT_EQ(positions, c.positions) << c.name;
    }
}

TEST(StitchAcceptance, AStitchWhoseWarpChangedMeanwhileIsDroppedAndMadeAgain) {
    IdleEngine idle;
    Ref<MappedImgInfo> segment = idle.Inject(Range(0, 4));
    // The warp of frame 2 moves by 30 pixels while its first stitch is painted.
    bool moved = false;
    idle.engine.m_afterFormingHook = [&] {
        // The hook takes this mutex itself, so the engine has to call it with the mutex free. It
        // runs after every forming, hence the test for `moved`: a warp that changed each time
        // would have every stitch of frame 2 dropped.
        std::lock_guard<std::mutex> lock(idle.engine.m_mutexMappedImgInfos);
        MappedImgInfoInner& e = *segment->imgIndexAndWarpMat[2].Get();
        if (moved || !e.isBeingStitched) return;
        e.warpMat->m_mat.at<double>(0, 2) += 30.0;
        moved = true;
    };
    idle.StitchAll();
    ASSERT_TRUE(moved);
    // Exactly one drop: the second attempt at frame 2 starts from the moved warp, finds it
    // unchanged and is accepted.
    EXPECT_EQ(idle.engine.m_stitchPhaseTimes.dropped.load(), 1);
    ASSERT_EQ(idle.engine.m_stitchedImgs.size(), 1u);
    EXPECT_EQ(idle.engine.m_stitchedImgs[0]->frameIndexes, Range(0, 4));
}

TEST(StitchBarrier, OneThreadClosesItAloneTwoCloseItTogether) {
    IdleEngine idle;
    OrvexInner& engine = idle.engine;
    // The lock is handed to JoinRecalcBarrier because a waiting thread has to let go of the mutex.
    // The poll below takes the same mutex while the first thread waits.
    auto join = [&engine] {
        std::unique_lock<std::mutex> lock(engine.m_mutexMappedImgInfos);
        engine.JoinRecalcBarrier(lock);
    };
    // One thread inside a cycle: it closes the round itself.
    engine.m_busyStitchers = 1;
    engine.RaiseRecalcBarrier();
    enginetest::WithWatchdog("alone", join);
    EXPECT_EQ(engine.m_onRecalcing.load(), 0);
    EXPECT_EQ(engine.m_recalcGeneration, 1);
    // Two: the first waits for the second, which closes the round.
    engine.m_busyStitchers = 2;
    engine.RaiseRecalcBarrier();
    std::thread first(join);
    // Waiting for the first thread to be counted fixes the order. Without it, the check that the
    // round is still open could run before anyone had joined.
    ASSERT_TRUE(enginetest::PollUntil([&] {
        std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
        return engine.m_numOfRecalcWaiters.load() == 1;
    }));
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
        EXPECT_EQ(engine.m_onRecalcing.load(), 1);
    }
    enginetest::WithWatchdog("second", join);
    first.join();
    EXPECT_EQ(engine.m_onRecalcing.load(), 0);
    EXPECT_EQ(engine.m_recalcGeneration, 2);
}

TEST(StitchStops, AStopWithoutFinalPassStitchesWhatIsLeft) {
    for (int maxThreads : {6, 15}) {
        StitchRun run(maxThreads);
        ASSERT_TRUE(run.Start());
        run.Inject(Range(0, 10));
        run.Stop();
        // Every frame is stitched; several threads may leave it in pieces,
        // since the pass after the request no longer enters segments
        // through inner frames.
        const auto stitched = run.Stitched();
        std::vector<int> frames;
        // The pieces are flattened and sorted before the comparison, so the expected range also
        // proves that no frame ended up in two pieces.
        for (const Ref<StitchedImg>& s : stitched) frames.insert(frames.end(), s->frameIndexes.begin(), s->frameIndexes.end());
        std::sort(frames.begin(), frames.end());
        EXPECT_EQ(frames, Range(0, 10)) << maxThreads;
        if (maxThreads == 6) {
            EXPECT_EQ(stitched.size(), 1u);
        }
    }
}

TEST(StitchVote, WithoutResultCallbackASecondSegmentBreaksTheRun) {
    // One stitching thread: the segments are stitched in order, so that the
    // votes for frame 4 outnumber those for frame 0 once it has grown.
    StitchRun run(6, ",\"IfAllowImgSegmentation\":0");
    ASSERT_TRUE(run.Start());
    run.Inject(Range(0, 3));
    // Frame 3 is left out and the two ranges are injected separately, which gives two segments.
    // Twelve frames against three are enough for the second to pass the three-fifths share of the
    // vote.
    run.Inject(Range(4, 16));
    run.Finish();
    EXPECT_TRUE(run.engine->IsStitchingBroken());
    {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
        // The first frames of the selected segments, in the order of selection. Having a second
        // entry is what breaks the run when segmentation is not allowed.
        EXPECT_EQ(run.engine->m_selectedSegmentFrames, (std::vector<int>{0, 4}));
    }
    // The break keeps the segment selected first.
    const auto stitched = run.Stitched();
    ASSERT_EQ(stitched.size(), 1u);
    EXPECT_EQ(stitched[0]->FirstFrame(), 0);
}

TEST(StitchVote, TheShareMustPassThreeFifthsAndFrameZeroNeverWins) {
    struct Case {
        const char* name;
        std::vector<int> votes;
        int winner;  // first frame of the segment found, -1 none
    };
    // Nine of fifteen is exactly three fifths and already wins; eight of fifteen, about 0.53, does
    // not. When no other segment wins, the result is still a valid index, here that of the segment
    // starting at 0.
    const Case cases[] = {
        {"nineOfFifteen", {0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 4},
        {"eightOfFifteen", {0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4}, 0},
        {"zeroDoesNotWin", {0, 0, 0, 0, 4}, 0},
    };
    for (const Case& c : cases) {
        OrvexInner engine;
        for (int first : {0, 4}) {
            Ref<StitchedImg> s(new StitchedImg());
            s->frameIndexes = {first, first + 1, first + 2};
            engine.m_stitchedImgs.push_back(s);
        }
        engine.m_recentStitchedFrames = c.votes;
        // FindCurrentSegmentByVote works on the segment list and leaves the locking to its caller.
        std::lock_guard<std::mutex> lock(engine.m_mutexStitchedImgs);
        const int v = engine.FindCurrentSegmentByVote();
        ASSERT_GE(v, 0) << c.name;
        EXPECT_EQ(engine.m_stitchedImgs[size_t(v)]->FirstFrame(), c.winner) << c.name;
    }
}

TEST(StitchFunctionalModeOne, EarlyFramesOfTheFirstSegmentGiveBackTheirFeatures) {
    OrvexInner engine;
    Ref<StitchedImg> first(new StitchedImg());
    first->frameIndexes = Range(0, 31);
    engine.m_stitchedImgs.push_back(first);
    std::vector<std::unique_ptr<InfoOfImg>> infos;
    for (int f = 0; f < 31; ++f) {
        auto* record = new quenvale::IntermediateResultOfFrame();
        record->m_frameIndex = f;
        infos.push_back(std::make_unique<InfoOfImg>());
        infos.back()->m_image.Reset(new QVMatrix(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1))));
        record->m_infoOfImg = infos.back().get();
        record->m_isCalcingWarpMat = f == 5;  // a matcher works on it
        engine.m_frameResults2.push_back(Ref<quenvale::IntermediateResultOfFrame>(record));
    }
    std::vector<int> positions;
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexDecodedFrames);
        // Positions come back in descending order, so erasing by them in turn does not shift those
        // still to come. They equal the frame numbers here because the records were filed from 0
        // without gaps.
        ASSERT_TRUE(engine.ReleaseFeaturesOfMappedFrames(positions));
    }
    // Frames 1..10 lie more than 20 frames before the segment's end; frame 5
    // is claimed, frame 0 never goes.
    EXPECT_EQ(positions, (std::vector<int>{10, 9, 8, 7, 6, 4, 3, 2, 1}));
    EXPECT_FALSE(infos[0]->m_image.Get() == nullptr);
    EXPECT_FALSE(infos[5]->m_image.Get() == nullptr);
    EXPECT_TRUE(infos[1]->m_image.Get() == nullptr);
    // `infos` was declared after the engine and is destroyed before it. Clearing the pointers
    // keeps the engine's records from referring to freed image records during their own
    // destruction.
    for (auto& r : engine.m_frameResults2) r->m_infoOfImg = nullptr;
}
