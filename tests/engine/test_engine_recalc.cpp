// Warp recalculation at scan turns and vista groups on the threaded road:
// the plain steps on small hand-built segments (turning points, thinning,
// re-spreading, plausibility, the vista groups and their checks), then whole
// sweeps: a serpentine shelf sweep whose second row runs back over the first,
// and a sweep with every tenth frame a vista frame.
//
// Every stop and destruction runs under a watchdog.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/SweepRun.h"
#include "engine/WorkingRecords.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

using quenvale::MappedImgInfo;
using quenvale::MappedImgInfoInner;
using quenvale::OrvexInner;
using quenvale::QVMatrix;
using quenvale::Ref;

namespace {

// The long side matters to the plausibility cases, whose limit of 220 px is 1.1 times this width.
// The vista cases also rely on a frame at x covering x to x + 200.
constexpr int kFrameW = 200, kFrameH = 100;

// The translation sits in the last column, at (0, 2) and (1, 2), which is where the tests read it
// back.
cv::Matx33d Shift(double dx, double dy) { return {1, 0, dx, 0, 1, dy, 0, 0, 1}; }
// The scale applies before the translation, so the frame's top left corner lands at (dx, dy).
// ShiftScale(20, 10, 0.5) puts a 200 x 100 frame on x 20 to 120 and y 10 to 60.
cv::Matx33d ShiftScale(double dx, double dy, double s) { return {s, 0, dx, 0, s, dy, 0, 0, 1}; }

// A hand-built segment: one entry per warp (frames 200 x 100, preview 1),
// frame indexes `first`, `first` + 1, ... unless given. Owns the infos.
struct Segment {
    Ref<MappedImgInfo> segment{new MappedImgInfo()};
    // The entries point to these infos without owning them. Holding each through a unique_ptr
    // keeps its address fixed while the vector grows, so earlier entries stay valid after later
    // calls of Add.
    std::vector<std::unique_ptr<quenvale::InfoOfImg>> infos;

    // The size and the warp are set before the outline is computed, because the outline is the
    // warped frame. The returned reference stays usable after further calls, since the segment
    // holds the entry through a Ref and not by value. Tests use it to set flags and barcodes on
    // the new entry.
    MappedImgInfoInner& Add(int frame, const cv::Matx33d& warp, bool vista = false) {
        infos.push_back(std::make_unique<quenvale::InfoOfImg>());
        infos.back()->m_width = kFrameW;
        infos.back()->m_height = kFrameH;
        Ref<MappedImgInfoInner> e(new MappedImgInfoInner(frame));
        e->infoOfImg = infos.back().get();
        e->image.Reset(new QVMatrix(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0))));
        e->warpMat.Reset(new QVMatrix(cv::Mat(warp)));
        e->isVista = vista;
        quenvale::UpdateWarpedOutline(*e.Get(), 1.0f);
        segment->imgIndexAndWarpMat.push_back(e);
        return *e.Get();
    }
    // At takes a position in the segment and Frame a frame index; the two differ as soon as the
    // indexes have gaps. Neither checks its argument, so the entry must exist.
    MappedImgInfoInner& At(size_t p) { return *segment->imgIndexAndWarpMat[p].Get(); }
    MappedImgInfoInner& Frame(int f) {
        return At(size_t(quenvale::FindFramePosInMappedImgInfo(*segment.Get(), f)));
    }
    // The warps are built from a Matx33d, so the elements are doubles; reading them as another
    // type would give wrong numbers.
    double Dx(size_t p) { return At(p).warpMat->m_mat.at<double>(0, 2); }
};

// The format is the same for each barcode added here, so barcodes in these tests differ by their
// text and the length that follows from it.
void AddBarcode(MappedImgInfoInner& e, const std::string& text) {
    quenvale::BarcodeInfo b;
    b.text = text;
    b.bytesLength = static_cast<int>(text.size());
    b.format = 0x20;
    e.infoOfImg->m_successBarcodes.push_back(b);
}

// ---- turning points ----

struct ThinCase {
    const char* name;
    int count;
    std::vector<int> removed;  // original positions
};

class ThinPartners : public ::testing::TestWithParam<ThinCase> {};

// The entries are 100 + position, so a mix-up of values and positions would show. Up to five
// entries stay as they are. Seven lose positions 2 and 5 and leave 100, 101, 103, 104 and 106;
// eleven lose the first six and leave 106 to 110. The order of the survivors is kept.
TEST_P(ThinPartners, KeepsFiveEvenlySpread) {
    const ThinCase& c = GetParam();
    std::vector<int> list, expected;
    for (int i = 0; i < c.count; ++i) {
        list.push_back(100 + i);
        if (std::find(c.removed.begin(), c.removed.end(), i) == c.removed.end()) expected.push_back(100 + i);
    }
    quenvale::ThinRecalcPartners(list);
    EXPECT_EQ(list, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThinPartners,
                         ::testing::Values(ThinCase{"three", 3, {}}, ThinCase{"four", 4, {}}, ThinCase{"five", 5, {}},
                                           ThinCase{"six", 6, {5}}, ThinCase{"seven", 7, {2, 5}},
                                           ThinCase{"eight", 8, {1, 3, 5}}, ThinCase{"eleven", 11, {0, 1, 2, 3, 4, 5}}),
                         [](const ::testing::TestParamInfo<ThinCase>& info) { return std::string(info.param.name); });

struct CandidateCase {
    const char* name;
    int rederived;      // position with a rederived warp, -1 none
    int overlapping;    // position that overlapped more than 4 frames, -1 none
    bool alreadyPoint;  // the candidate is a turning point already
    bool expected;
};

class RecalcCandidate : public ::testing::TestWithParam<CandidateCase> {};

// The candidate is position 10, at x = 100. A rederived frame at position 13 is 30 px away and
// refuses it, one at 16 is 60 px away and does not. An overlapping frame at position 12 is 20 px
// away and refuses it, while position 6, exactly 40 px away, is far enough.
TEST_P(RecalcCandidate, KeepsTurningPointsApart) {
    const CandidateCase& c = GetParam();
    Segment s;
    for (int i = 0; i < 20; ++i) s.Add(i, Shift(10.0 * i, 0));  // 10 px apart
    const size_t p = 10;
    if (c.rederived >= 0) s.At(size_t(c.rederived)).isWarpRederived = true;
    // Five is the smallest count that is more than 4, so the cases with an overlapping frame sit
    // right at that threshold.
    if (c.overlapping >= 0) s.At(size_t(c.overlapping)).overlapCount = 5;
    s.At(p).isRecalcPoint = c.alreadyPoint;
    EXPECT_EQ(quenvale::IsFrameRecalcCandidate(*s.segment.Get(), p, 40), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecalcCandidate,
    ::testing::Values(CandidateCase{"free", -1, -1, false, true},
                      CandidateCase{"alreadyATurningPoint", -1, -1, true, false},
                      CandidateCase{"aRederivedNeighbourRefuses", 13, -1, false, false},
                      CandidateCase{"aRederivedFrameFurtherAwayDoesNot", 16, -1, false, true},
                      CandidateCase{"tooCloseToAnOverlappingPoint", -1, 12, false, false},
                      CandidateCase{"farEnoughFromAnOverlappingPoint", -1, 6, false, true}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

TEST(RecalcRespread, WeightsRunFromTheBaseToTheTarget) {
    // Base at position 10, target at 14; the target's rematch puts it 20 px
    // further right than its chain did.
    Segment s;
    for (int i = 0; i < 17; ++i) s.Add(i, Shift(10.0 * i, 0));
    // One stitching base is set before the base position and one between base and target, so the
    // test can tell which of them the re-spreading hands back.
    s.At(3).stitchedBaseImgIndex = 2;
    s.At(12).stitchedBaseImgIndex = 7;
    const QVMatrix pairWarp(cv::Mat(Shift(60.0, 0)));  // target into base: 40 + 20
    std::vector<int> changed;
    quenvale::RespreadWarpsToTarget(*s.segment.Get(), 10, 14, pairWarp, 1.0f, changed);
    // The weight at position p is (p - 11) / (14 - 11). Position 12 moves from 120 to 126.67, 13
    // from 130 to 143.33 and 14 from 140 to 160, which is the base's 100 plus the 60 of the pair
    // warp.
    const double weights[] = {0.0, 1.0 / 3, 2.0 / 3, 1.0};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.Dx(size_t(11 + k)), 10.0 * (11 + k) + 20.0 * weights[k], 1e-9) << k;
    // Frames after the target follow it; frames up to the base keep theirs.
    EXPECT_NEAR(s.Dx(15), 170.0, 1e-9);
    EXPECT_NEAR(s.Dx(10), 100.0, 1e-9);
    // Position 11 is listed although its weight of 0 leaves it at 110. The frames after the target
    // are listed too, because they moved by the full 20 px.
    EXPECT_EQ(changed, (std::vector<int>{11, 12, 13, 14, 15, 16}));
    EXPECT_TRUE(s.At(14).isWarpRederived);
    // Outlines follow, and a changed frame's stitching base is handed back.
    EXPECT_EQ(s.At(13).outlineBoundingBox[0], static_cast<int>(s.Dx(13)));
    EXPECT_EQ(s.At(12).stitchedBaseImgIndex, -1);
    EXPECT_EQ(s.At(12).previousBaseImgIndex, 7);
    EXPECT_EQ(s.At(3).stitchedBaseImgIndex, 2);
}

struct PlausibleCase {
    const char* name;
    float preview;
    double jump;  // px (frame pixels) the rederived warp moves the target's centre
    bool expected;
};

class RederivedPlausibility : public ::testing::TestWithParam<PlausibleCase> {};

// Frame 30 lies far from the origin so that mixed scales show even without a jump: its centre is
// at x = 1600 in frame pixels but at 800 at preview 0.5. With matching scales a jump of 230
// becomes 115 there, beyond the limit of 110, just as 230 is beyond 220 at preview 1.
TEST_P(RederivedPlausibility, ComparesInPreviewPixels) {
    const PlausibleCase& c = GetParam();
    Segment s;
    s.Add(0, Shift(0, 0));
    s.Add(30, Shift(1500, 20));  // far from the segment's origin
    // Add computed the outlines at preview 1, so they are computed again at the scale of the case
    // before they are compared.
    for (size_t p = 0; p < 2; ++p) quenvale::UpdateWarpedOutline(s.At(p), c.preview);
    const QVMatrix rederived(cv::Mat(Shift(1500 + c.jump, 20)));
    EXPECT_EQ(quenvale::IsRederivedWarpPlausible(rederived, s.At(1), s.At(0), kFrameW, kFrameH, c.preview), c.expected);
}

// In the last case the target's x goes from 1500 to -200, which puts its centre at -100, left of
// the base's centre at 100. That jump is also far beyond the 220 px limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RederivedPlausibility,
    ::testing::Values(PlausibleCase{"unchangedAtPreviewHalf", 0.5f, 0, true},
                      PlausibleCase{"smallCorrectionAtPreviewHalf", 0.5f, 12, true},
                      PlausibleCase{"withinMaxSideForward", 1.0f, 210, true},
                      // 1.1 x 200 = 220 frame px, in preview pixels at either scale.
                      PlausibleCase{"beyondMaxSideAtPreviewOne", 1.0f, 230, false},
                      PlausibleCase{"beyondMaxSideAtPreviewHalf", 0.5f, 230, false},
                      PlausibleCase{"turnedBackPastTheBase", 1.0f, -1700, false}),
    [](const ::testing::TestParamInfo<PlausibleCase>& info) { return std::string(info.param.name); });

TEST(RecalcModeZero, BlendsSevenToThreeAndMovesTheOutline) {
    Segment s;
    MappedImgInfoInner& e = s.Add(5, Shift(100, 10));
    quenvale::BlendRederivedWarp(e, QVMatrix(cv::Mat(Shift(200, 20))), 1.0f);
    EXPECT_NEAR(e.warpMat->m_mat.at<double>(0, 2), 170.0, 1e-9);
    EXPECT_NEAR(e.warpMat->m_mat.at<double>(1, 2), 17.0, 1e-9);
    EXPECT_EQ(e.outlineBoundingBox[0], 170);
    EXPECT_EQ(e.outlineBoundingBox[2], 17);
}

struct TurnCase {
    const char* name;
    int entries;
    bool staysPut;  // every entry within lim of the first
    bool straight;  // never turns
    bool expectPoints;
};

class ScanTurns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(ScanTurns, ExamineOnlySegmentsThatMoveAndTurn) {
    const TurnCase& c = GetParam();
    OrvexInner engine;
    engine.m_imgWidth = kFrameW;
    engine.m_imgHeight = kFrameH;
    engine.m_previewImgScaleRatio = 1.0f;
    Segment s;
    // Right for 18 frames, one step down, then back to the left.
    auto x = [&](int i) {
        // On the turning path x climbs to 340 at entry 17, is still 340 at entry 18 where y steps
        // to 40, and falls to 240 by entry 23. The path that stays put drifts by only 11.5 px over
        // its 24 entries.
        return c.staysPut ? 0.5 * i : c.straight || i < 18 ? 20.0 * i : 20.0 * (35 - i);
    };
    for (int i = 0; i < c.entries; ++i) s.Add(i, Shift(x(i), !c.staysPut && !c.straight && i >= 18 ? 40 : 0));
    engine.m_mappedImgInfos.push_back(s.segment);
    enginetest::WithWatchdog("recalculation", [&] { engine.RecalcWarpMatsAtScanTurns(); });
    int points = 0;
    for (const Ref<MappedImgInfoInner>& e : s.segment->imgIndexAndWarpMat) points += e->isRecalcPoint ? 1 : 0;
    EXPECT_EQ(points > 0, c.expectPoints);
    // Frames without working records are never rematched: no warp moved.
    for (int i = 0; i < c.entries; ++i)
        EXPECT_NEAR(s.Dx(size_t(i)), x(i), 1e-9);
    // The count of running recalculations has to be back at zero once the call returns, also when
    // nothing was examined.
    EXPECT_EQ(engine.m_onRecalcing.load(), 0);
    // `s` is declared after the engine and so destroyed first. Dropping the engine's reference
    // here keeps it from holding entries whose infos are already gone.
    engine.m_mappedImgInfos.clear();
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTurns,
                         ::testing::Values(TurnCase{"fifteenEntriesNeverExamined", 15, false, false, false},
                                           TurnCase{"aTurnBeforePositionFifteenIsNotSeen", 17, false, false, false},
                                           TurnCase{"aPathThatStaysPutIsSkipped", 24, true, false, false},
                                           TurnCase{"aPathThatNeverTurns", 24, false, true, false},
                                           TurnCase{"aTurnMakesTurningPoints", 24, false, false, true}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

TEST(RecalcHandBack, WithdrawsTheStitchedSegmentsThatUsedChangedWarps) {
    OrvexInner engine;
    Segment s;
    // Each frame's base is the first frame of its stitched segment: 0 for frames 0 to 2 and 3 for
    // frames 3 to 5.
    for (int i = 0; i < 6; ++i) s.Add(i, Shift(10.0 * i, 0)).stitchedBaseImgIndex = i < 3 ? 0 : 3;
    auto stitched = [](std::vector<int32_t> frames) {
        Ref<quenvale::StitchedImg> r(new quenvale::StitchedImg());
        r->frameIndexes = std::move(frames);
        return r;
    };
    engine.m_stitchedImgs = {stitched({0, 1, 2}), stitched({3, 4, 5})};
    // This reference keeps the stitched segment alive after the engine drops it from its list, so
    // the thread can still clear the flag and the test can still read the mark.
    Ref<quenvale::StitchedImg> second = engine.m_stitchedImgs[1];
    second->isInUse = true;  // a stitcher paints from it: waited for
    std::thread stitcher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            // The flag changes under the mutex that guards the stitched segments. A waiter that
            // checks the flag under the same mutex cannot miss the change between its check and
            // its wait.
            std::lock_guard<std::mutex> lock(engine.m_mutexStitchedImgs);
            second->isInUse = false;
        }
        engine.m_cvRecalcDone.notify_one();
    });
    // Only frame 4 changed, yet the whole stitched segment holding it is withdrawn: frames 3 to 5
    // lose their base and remember 3 as the previous one. The segment of frames 0 to 2 stays as it
    // was.
    enginetest::WithWatchdog("hand-back", [&] { engine.HandBackStitchedSegments(*s.segment.Get(), {4}); });
    stitcher.join();
    ASSERT_EQ(engine.m_stitchedImgs.size(), 1u);
    EXPECT_EQ(engine.m_stitchedImgs[0]->FirstFrame(), 0);
    EXPECT_TRUE(second->isInvalidated);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.At(size_t(i)).stitchedBaseImgIndex, i < 3 ? 0 : -1) << i;
        EXPECT_EQ(s.At(size_t(i)).previousBaseImgIndex, i < 3 ? -1 : 3) << i;
    }
}

TEST(RecalcClaims, AClaimIsWaitedForAndNeverTakenUpwards) {
    OrvexInner engine;
    for (int f : {3, 8}) enginetest::AddWorkingRecord(engine, f, cv::Mat());
    // Frame 3 starts out claimed, so the first call below has to wait until the other thread
    // releases it.
    engine.FindWorkingRecord(3)->m_isCalcingWarpMat = true;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        engine.ReleaseClaimedFrame(3);
    });
    enginetest::WithWatchdog("claim", [&] { EXPECT_EQ(engine.WaitAndClaimFrame(3, 8), engine.FindWorkingRecord(3)); });
    releaser.join();
    // The claim now belongs to the waiting call. It is not released in this test, so the wait for
    // frame 3 further down can end only through the stop.
    EXPECT_TRUE(engine.FindWorkingRecord(3)->m_isCalcingWarpMat);
    EXPECT_EQ(engine.WaitAndClaimFrame(5), nullptr);  // absent: never comes
    // A stop wakes a waiter.
    engine.m_stopState = 1;
    enginetest::WithWatchdog("claim at stop", [&] { EXPECT_EQ(engine.WaitAndClaimFrame(3), nullptr); });
    engine.m_stopState = 0;
}

TEST(RecalcRange, PartnersWithoutImagesAreSkippedAndTheWarpsStay) {
    OrvexInner engine;
    engine.m_imgWidth = kFrameW;
    engine.m_imgHeight = kFrameH;
    Segment s;
    for (int i = 0; i < 20; ++i) {
        s.Add(i, Shift(10.0 * i, 0));
        // Only the target holds an image: its partners' features are gone.
        enginetest::AddWorkingRecord(engine, i, i == 19 ? cv::Mat(kFrameH, kFrameW, CV_8UC1, cv::Scalar(90)) : cv::Mat());
    }
    engine.m_mappedImgInfos = {s.segment};
    std::vector<int> changed;
    // Starting at true, the result shows that the call really returned false.
    bool result = true;
    // Frames 1 to 3 are the partners, and 0 and 19 bound the range, with 19 as the target. Without
    // a usable partner the call reports failure, lists no changed frame and leaves the warps
    // exactly where they were.
    enginetest::WithWatchdog("rematch", [&] { result = engine.RecalcWarpMatsOfFrameRange({1, 2, 3}, changed, 0, 19, true); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(changed.empty());
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(s.Dx(size_t(i)), 10.0 * i, 1e-12);
    // The failed rematch must give back its claims on the partners and on the target, or a later
    // wait for one of these frames would block.
    for (int f : {1, 2, 3, 19}) EXPECT_FALSE(engine.FindWorkingRecord(f)->m_isCalcingWarpMat) << f;
    EXPECT_FALSE(engine.RecalcWarpMatsOfFrameRange({}, changed, 0, 19, true));  // no partners
    engine.m_mappedImgInfos.clear();
}

// ---- vista groups ----

class VistaGroups : public ::testing::Test {
protected:
    void SetUp() override {
        engine.m_vistaImgValid = true;
        // Frames 10 and 40 are the vista frames, so frames 10 to 39 belong to the first group and
        // those from 40 on to the second. Frames before 10 have no vista frame to join.
        engine.m_vistaImgIndexes = {10, 40};
        engine.m_firstVistaIndex = 10;
        engine.m_previewImgScaleRatio = 1.0f;
        engine.m_imgWidth = kFrameW;
        engine.m_imgHeight = kFrameH;
    }
    // Run may be called again after more frames were added: records are created only where none
    // exists, and the segment list is assigned rather than extended, so the segment is not entered
    // twice.
    void Run() {
        // Working records for the frames' claims.
        for (const Ref<MappedImgInfoInner>& e : s.segment->imgIndexAndWarpMat)
            if (engine.FindWorkingRecord(e->m_frameIndex) == nullptr)
                enginetest::AddWorkingRecord(engine, e->m_frameIndex, cv::Mat());
        engine.m_mappedImgInfos = {s.segment};
        enginetest::WithWatchdog("grouping", [&] { engine.AssignFramesToVistaGroups(); });
    }
    OrvexInner engine;
    Segment s;
};

TEST_F(VistaGroups, FramesJoinTheGroupOfTheVistaFrameBeforeThem) {
    s.Add(5, Shift(-100, 0));
    s.Add(10, Shift(0, 0), true);
    s.Add(25, Shift(150, 0));
    s.Add(40, Shift(400, 0), true);
    s.Add(45, Shift(550, 0));
    Run();
    const MappedImgInfo& m = *s.segment.Get();
    // The vista frame leads its group. Frame 25 spans x 150 to 350 and sticks out of frame 10, so
    // it becomes a member instead of being covered. Frame 5 appears in no group but still counts
    // as grouped and remains to be stitched.
    EXPECT_EQ(m.vistaGroups, (std::vector<std::vector<int>>{{10, 25}, {40, 45}}));
    EXPECT_EQ(m.coveredGroupFrames, (std::vector<std::vector<int>>{{10}, {40}}));
    EXPECT_EQ(m.vistaGroupHeads, (std::vector<std::vector<int>>{{10}, {40}}));
    EXPECT_TRUE(s.Frame(5).isGrouped);
    for (int f : {5, 10, 25, 40, 45}) EXPECT_TRUE(s.Frame(f).isInGroupToStitch) << f;
}

TEST_F(VistaGroups, AFrameInsideItsVistaFrameIsCoveredAndCheckedOnce) {
    s.Add(10, Shift(0, 0), true);
    // At half scale the frame spans x 20 to 120 and y 10 to 60, within the 200 x 100 of frame 10.
    // It goes to the covered list and is not stitched.
    s.Add(12, ShiftScale(20, 10, 0.5));  // lies inside frame 10
    Run();
    const MappedImgInfo& m = *s.segment.Get();
    EXPECT_EQ(m.vistaGroups[0], (std::vector<int>{10}));
    EXPECT_EQ(m.coveredGroupFrames[0], (std::vector<int>{10, 12}));
    EXPECT_FALSE(s.Frame(12).isInGroupToStitch);
    EXPECT_TRUE(s.Frame(12).isPairChecked);
}

TEST_F(VistaGroups, AFrameCoveringTwoMembersTakesThePlaceOfTheFirst) {
    s.Add(10, Shift(0, 0), true);
    s.Add(12, ShiftScale(300, 10, 0.3));
    s.Add(13, ShiftScale(380, 10, 0.3));
    // The first grouping makes frames 12 and 13 members before the larger frame arrives. They span
    // x 300 to 360 and 380 to 440, clear of frame 10 and of each other.
    Run();
    // 14 covers both 12 and 13.
    s.Add(14, ShiftScale(290, 0, 1.0));
    Run();
    const MappedImgInfo& m = *s.segment.Get();
    EXPECT_EQ(m.vistaGroups[0], (std::vector<int>{10, 14}));
    EXPECT_EQ(m.coveredGroupFrames[0], (std::vector<int>{10, 13, 12}));
    EXPECT_FALSE(s.Frame(12).isInGroupToStitch);
    EXPECT_FALSE(s.Frame(13).isInGroupToStitch);
    EXPECT_TRUE(s.Frame(14).isInGroupToStitch);
}

struct VistaCheckCase {
    const char* name;
    int vistaAmong;      // a vista frame among the frames before 25, -1 none
    int rederivedAmong;  // a rederived frame there, -1 none
    double offsetX;      // of frame 25 from frame 10
    std::vector<std::string> barcodes;  // of frame 25
    int mappedBase;
    // 1 means the frame is to be rederived from its vista frame, -1 that it is not, and 0, seen in
    // the test without groups, that the question is still open.
    int expected;
};

class VistaCheck : public ::testing::TestWithParam<VistaCheckCase> {};

TEST_P(VistaCheck, RederivesOnlyADriftedFrameShowingSomethingNew) {
    const VistaCheckCase& c = GetParam();
    OrvexInner engine;
    Segment s;
    s.Add(10, Shift(0, 0), true);
    AddBarcode(s.At(0), "4006381333931");
    for (int f = 18; f < 25; ++f) {
        // The frames between are spread evenly on the way to frame 25: at an offset of 40, frame
        // 18 lies at 21.3 and frame 24 at 37.3. Seven are added although five count, so frames 18
        // and 19 can test that limit.
        MappedImgInfoInner& e = s.Add(f, Shift(c.offsetX * (f - 10) / 15.0, 0), f == c.vistaAmong);
        e.isRederivedFromVista = f == c.rederivedAmong;
        AddBarcode(e, "4006381333931");
    }
    MappedImgInfoInner& e = s.Add(25, Shift(c.offsetX, 0));
    for (const std::string& text : c.barcodes) AddBarcode(e, text);
    e.mappedBaseImgIndex = c.mappedBase;
    // The group holds frame 10 alone, whose barcode was added above, so 4006381333931 is known to
    // the group and 5012345678900 is new to it.
    s.segment->vistaGroups = {{10}};
    // With vista frames 10 and 40, g = 10 for frame 25: the limit is 5.
    EXPECT_EQ(engine.CheckFrameAgainstVistaFrame(*s.segment.Get(), s.segment->imgIndexAndWarpMat.size() - 1, 10, 5),
              c.expected);
}

// The last five frames before 25 are 20 to 24, so a vista frame at 22 or a rederived one at 20
// stops the check while a vista frame at 19 does not. An offset of 120 leaves 80 of 200 px shared
// with frame 10, against 160 at an offset of 40. A mapped base of 10 means that the warp already
// comes from the vista frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, VistaCheck,
    ::testing::Values(
        VistaCheckCase{"aBarcodeNewToTheGroup", -1, -1, 40, {"4006381333931", "5012345678900"}, 24, 1},
        VistaCheckCase{"onlyBarcodesTheGroupShowed", -1, -1, 40, {"4006381333931"}, 24, -1},
        VistaCheckCase{"noBarcodes", -1, -1, 40, {}, 24, -1},
        VistaCheckCase{"aVistaFrameAmongTheLastFive", 22, -1, 40, {"5012345678900"}, 24, -1},
        VistaCheckCase{"aRederivedFrameAmongTheLastFive", -1, 20, 40, {"5012345678900"}, 24, -1},
        VistaCheckCase{"aFrameBeyondTheLastFiveDoesNotCount", 19, -1, 40, {"5012345678900"}, 24, 1},
        VistaCheckCase{"tooLittleOverlapWithTheVistaFrame", -1, -1, 120, {"5012345678900"}, 24, -1},
        VistaCheckCase{"itsWarpComesFromTheVistaFrame", -1, -1, 40, {"5012345678900"}, 10, -1}),
    [](const ::testing::TestParamInfo<VistaCheckCase>& info) { return std::string(info.param.name); });

TEST(VistaCheckGroups, WithoutTheVistaFramesGroupNothingIsDecidedYet) {
    OrvexInner engine;
    Segment s;
    s.Add(10, Shift(0, 0), true);
    MappedImgInfoInner& e = s.Add(25, Shift(40, 0));
    AddBarcode(e, "5012345678900");
    // The new barcode would otherwise count, but the segment has no vista groups to compare it
    // with yet. Without a vista frame, passed as -1, the answer is a final no.
    EXPECT_EQ(engine.CheckFrameAgainstVistaFrame(*s.segment.Get(), 1, 10, 5), 0);
    EXPECT_EQ(engine.CheckFrameAgainstVistaFrame(*s.segment.Get(), 1, -1, 5), -1);
}

TEST(CollectPositions, VistaFramesFirstThenTheRest) {
    Segment s;
    for (int f : {0, 1, 2, 3}) s.Add(f, Shift(10.0 * f, 0));
    std::vector<int> positions;
    // Frames 0 to 3 are added in order, so positions equal frame indexes here. Positions below the
    // limit of 2 are collected first and then come again with the rest, so callers must expect
    // duplicates.
    quenvale::CollectMappedImgIndexes(*s.segment.Get(), positions, 2, true);
    EXPECT_EQ(positions, (std::vector<int>{1, 0, 1, 2, 3}));  // below 2, then all; the first 0 dropped
    positions.clear();
    s.segment->vistaGroups = {{2, 3}};
    for (int f : {2, 3}) s.Frame(f).isGrouped = true;
    // Frame 1 is grouped but not to be stitched, which places it after the members of the group.
    s.Frame(1).isGrouped = true;
    s.Frame(1).isInGroupToStitch = false;
    quenvale::CollectMappedImgIndexes(*s.segment.Get(), positions, 0, true);
    EXPECT_EQ(positions, (std::vector<int>{2, 3, 1}));  // the ungrouped frame 0 gave the 0 dropped
}

// ---- whole sweeps ----

// Two rows along the shelf, the second back over the first one row lower,
// the zoom drifting by 4 % on the way: the chain of pair warps drifts, and
// the turn brings the early frames back into view.
const orvex::fixtures::ShelfSweep& SerpentineSweep() {
    // The sweep is built on first use and then shared, so the runs with and without recalculation
    // see the same frames.
    static const orvex::fixtures::ShelfSweep sweep = orvex::fixtures::MakeSerpentineShelfSweep();
    return sweep;
}

// The numbers are copied out of the engine because the run that owns it ends with RunSerpentine.
struct SerpentineResult {
    size_t segments = 0;
    double secondRowError = 0;  // frame pixels
    int rangeRecalcs = 0;
    int rounds = 0;
    double recalcMs = 0;
    double matcherMs = 0;
    bool barrierClosed = false;
};

SerpentineResult RunSerpentine(bool scanPathMode) {
    const orvex::fixtures::ShelfSweep& sweep = SerpentineSweep();
    SerpentineResult r;
    enginetest::SweepRun run(15, scanPathMode ? ",\"ScanPathMode\":1" : "");
    // A function that returns a value cannot use ASSERT_TRUE, so a failed start is recorded here
    // and the run goes on.
    EXPECT_TRUE(run.Start(sweep.Frame(0)));
    for (int i = 0; i < sweep.FrameCount(); ++i) EXPECT_EQ(run.engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0), 0);
    EXPECT_TRUE(run.FinishMatching());
    OrvexInner& engine = *run.engine;
    // The stitchers close the last round of the barrier.
    r.barrierClosed = enginetest::PollUntil([&] { return engine.m_onRecalcing.load() == 0; });
    std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
    r.segments = engine.m_mappedImgInfos.size();
    // With no segment the error stays 0, which would look perfect; the caller therefore checks the
    // number of segments before it compares errors.
    if (r.segments > 0)
        r.secondRowError = enginetest::WorstWarpError(*engine.m_mappedImgInfos[0].Get(), sweep, sweep.FrameCount() / 2);
    r.rangeRecalcs = engine.m_numOfRangeRecalcs.load();
    r.rounds = engine.m_scanTurnRecalcRounds.load();
    r.recalcMs = double(engine.m_scanTurnRecalcNs.load()) / 1e6;
    const auto& t = engine.m_matchPhaseTimes;
    r.matcherMs = double(t.contourNs.load() + t.warpNs.load() + t.pixelNs.load() + t.segmentNs.load()) / 1e6;
    return r;
}

TEST(SerpentineSweep, RecalculationFiresAtTheTurnsAndKeepsTheSecondRowOnTheFirst) {
    const SerpentineResult before = RunSerpentine(false);
    const SerpentineResult after = RunSerpentine(true);
    RecordProperty("second_row_error_without_px", std::to_string(before.secondRowError));
    RecordProperty("second_row_error_with_px", std::to_string(after.secondRowError));
    RecordProperty("recalc_ms", std::to_string(after.recalcMs));
    RecordProperty("matcher_ms", std::to_string(after.matcherMs));
    std::printf("second row error: %.2f px without, %.2f px with recalculation; %d rederivations in %d rounds, "
                "%.1f ms of %.1f ms matcher time\n",
                before.secondRowError, after.secondRowError, after.rangeRecalcs, after.rounds, after.recalcMs,
                after.matcherMs);
    EXPECT_EQ(before.segments, 1u);
    ASSERT_EQ(after.segments, 1u);
    // Without the scan path mode no rederivation may take place, which makes the first run a true
    // baseline for the error comparison.
    EXPECT_EQ(before.rangeRecalcs, 0);
    EXPECT_GE(after.rangeRecalcs, 2);
    EXPECT_TRUE(after.barrierClosed);
    // The pixel refinement already ties most of the second row to the first
    // (1-2.5 px without); the rematch at the turns shares out what is left.
    // Runs differ by the matchers' order, so the comparison allows for it.
    EXPECT_LT(after.secondRowError, before.secondRowError + 0.5);
    EXPECT_LT(after.secondRowError, 3.0);
}

TEST(VistaSweep, AFrameShowingABarcodeNewToItsGroupIsRederivedFromItsVistaFrame) {
    static const orvex::fixtures::ShelfSweep sweep = [] {
        orvex::fixtures::ShelfSceneOptions scene;
        scene.width = 2600;
        scene.labelCount = 18;
        orvex::fixtures::SweepOptions options;
        options.frameCount = 50;
        return orvex::fixtures::ShelfSweep(scene, options);
    }();
    enginetest::SweepRun run(15, ",\"VistaImgValid\":1");
    ASSERT_TRUE(run.Start(sweep.Frame(0)));
    for (int i = 0; i < sweep.FrameCount(); ++i)
        ASSERT_EQ(run.engine->AppendNewFrameByBuffer(sweep.Frame(i).data, i % 10 == 0 ? 1 : 0), 0) << i;
    ASSERT_TRUE(run.FinishMatching());
    OrvexInner& engine = *run.engine;
    // The lock is held while the segment is read, since `segment` is a reference into the engine's
    // own list and not a copy.
    std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
    ASSERT_FALSE(engine.m_mappedImgInfos.empty());
    const MappedImgInfo& segment = *engine.m_mappedImgInfos[0].Get();
    std::vector<int> heads, rederived;
    for (const std::vector<int>& group : segment.vistaGroups) heads.push_back(group.front());
    for (const Ref<MappedImgInfoInner>& e : segment.imgIndexAndWarpMat) {
        EXPECT_TRUE(e->isGrouped) << e->m_frameIndex;
        if (e->isRederivedFromVista) rederived.push_back(e->m_frameIndex);
    }
    EXPECT_EQ(heads, (std::vector<int>{0, 10, 20, 30, 40}));
    // An empty list would let the loop below pass without checking a single frame.
    ASSERT_FALSE(rederived.empty());
    for (int f : rederived) {
        EXPECT_NE(f % 10, 0) << f;  // never a vista frame itself
        EXPECT_GT(f % 10, 3) << f;  // beyond the limit after its vista frame
    }
    EXPECT_LT(enginetest::WorstWarpError(segment, sweep), 8.0);
}

}  // namespace
