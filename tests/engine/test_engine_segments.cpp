// The threaded road from decoded frames to segments: pair selection, the
// matchers' steps, segment building and merging, and whole shelf sweeps whose
// segment warps are held against the sweep's ground truth. Runs are started
// through the engine with the real reader.
//
// Every stop and destruction runs under a watchdog. The random-stop loop runs
// kStressRounds times here; under ThreadSanitizer it runs 50 times
// (--gtest_repeat=25).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/SweepRun.h"
#include "engine/WorkingRecords.h"
#include "fixtures/PanoramaScenes.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"

using quenvale::IntermediateResultOfFrame;
using quenvale::MappedImgInfo;
using quenvale::MappedImgInfoInner;
using quenvale::OrvexInner;
using quenvale::Ref;

namespace {

// ---- records without threads ----

IntermediateResultOfFrame* AddRecord(OrvexInner& engine, int index, const cv::Mat& image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(9))) {
    return enginetest::AddWorkingRecord(engine, index, image);
}

struct PartnerCase {
    const char* name;
    std::vector<int> frames;      // filed frame indexes
    std::vector<int> claimed;     // frames other matchers hold
    std::vector<int> vista;       // vista frames (also in frames)
    std::vector<int> tried;       // the last frame already has a record with these
    int minIndex;
    int oldestBuffered;
    bool decodingOver;
    std::vector<std::pair<int, int>> pairs;  // queued, in order
    int priorityRequest;
    bool segmentStart;
};

class SelectPartners : public ::testing::TestWithParam<PartnerCase> {};

TEST_P(SelectPartners, QueuesThePairsOfTheNewestFrame) {
    const PartnerCase& c = GetParam();
    OrvexInner engine;
    IntermediateResultOfFrame* cur = nullptr;
    for (int index : c.frames) {
        cur = AddRecord(engine, index);
        cur->m_isCalcingWarpMat = std::count(c.claimed.begin(), c.claimed.end(), index) > 0;
        cur->m_isVistaFrame = std::count(c.vista.begin(), c.vista.end(), index) > 0;
    }
    for (int partner : c.tried) {
        quenvale::FrameMatchRecord record;
        record.partnerFrameIndex = partner;
        cur->InsertMatchRecord(record);
    }
    OrvexInner::PartnerWindow window;
    const size_t i = c.frames.size() - 1;
    window.minPos = std::max(0, static_cast<int>(i) - engine.m_numOfPartnerFrames);
    window.minIndex = c.minIndex;
    window.oldestBuffered = c.oldestBuffered;
    window.decodingOver = c.decodingOver;
    int busy = 0;
    engine.SelectPartnerFrames(c.vista, i, busy, window);
    std::vector<std::pair<int, int>> pairs;
    for (const quenvale::FramePairToMap& p : engine.m_framesToMap)
        pairs.emplace_back(p.infoOfImg1->m_frameIndex, p.infoOfImg2->m_frameIndex);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(window.priorityRequest, c.priorityRequest);
    EXPECT_EQ(cur->m_isSegmentStart, c.segmentStart);
    engine.m_framesToMap.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectPartners,
    ::testing::Values(
        PartnerCase{"frameZeroAlone", {0}, {}, {}, {}, -3, 0, false, {{0, 0}}, -1, false},
        PartnerCase{"predecessorsClaimed", {16, 17, 18, 19, 20}, {16, 17, 18, 19}, {}, {}, 12, 0, false, {}, -1, false},
        PartnerCase{"onlyInsideTheWindow", {10, 11, 12, 16, 20}, {}, {}, {}, 12, 0, false, {{16, 20}, {12, 20}}, -1, false},
        PartnerCase{"farPredecessorAsksForTheMiddle", {10, 40}, {}, {}, {}, 32, 0, false, {}, 25, false},
        PartnerCase{"middleLeftTheRing", {10, 40}, {}, {}, {}, 32, 30, false, {}, -1, false},
        PartnerCase{"vistaPredecessorOutsideTheWindow", {2, 5, 6, 30}, {}, {2, 30}, {}, 22, 0, false, {{2, 30}}, -1, false},
        PartnerCase{"tailWaitsWhileDecodingGoesOn", {10, 11}, {}, {}, {10}, 7, 0, false, {}, -1, false},
        // Nothing arrives once decoding has ended: the frame starts a segment.
        PartnerCase{"tailStartsASegmentOnceDecodingEnded", {10, 11}, {}, {}, {10}, 7, 0, true, {{11, 11}}, -1, true}),
    [](const ::testing::TestParamInfo<PartnerCase>& info) { return std::string(info.param.name); });

// A live sweep's frame step: the rate term (30 appends a second over four
// decoder slots gives 8) bounded by the scan speed per appended frame, so
// that kept frames stay within one overlap reference length (108 px) of
// each other.
struct FrameStepCase {
    const char* name;
    int appendsPerKeptFrame;  // between the base and the frame; 0: base unknown
    int stepInForce;
    float displacementPerKeptFrame;
    int frameIndex;
    int expectedStep;
};

class LiveFrameStep : public ::testing::TestWithParam<FrameStepCase> {};

TEST_P(LiveFrameStep, KeptFramesStayWithinReach) {
    const FrameStepCase& c = GetParam();
    OrvexInner engine;
    engine.m_frameRate = 30;
    engine.m_frameStepDivisor = 4;
    engine.m_overlapRefLength = 108;
    engine.m_frameStep = c.stepInForce;
    const int base = c.appendsPerKeptFrame > 0 ? c.frameIndex - 1 : -1;
    engine.m_appendCountOfFrame.assign(static_cast<size_t>(c.frameIndex) + 1, 0);
    for (int i = 1; i <= c.frameIndex; ++i)
        engine.m_appendCountOfFrame[static_cast<size_t>(i)] =
            engine.m_appendCountOfFrame[static_cast<size_t>(i) - 1] + std::max(1, c.appendsPerKeptFrame);
    engine.AdaptFrameStepToScanSpeed(c.frameIndex, c.displacementPerKeptFrame, base);
    EXPECT_EQ(engine.m_frameStep, c.expectedStep);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFrameStep,
    ::testing::Values(
        // 10 px per append: 8 appends bridge 80 px, the rate term decides.
        FrameStepCase{"slowSweepKeepsTheRateStep", 8, 8, 80.0f, 20, 8},
        // 62 px per append: 8 appends were 500 px, one stays within reach.
        FrameStepCase{"fastSweepKeepsEveryFrame", 8, 8, 500.0f, 20, 1},
        FrameStepCase{"headFramesBoundedToo", 1, 1, 30.0f, 1, 3},
        // A failed pair reports twice the reference length: the step halves.
        FrameStepCase{"failedPairHalvesTheStep", 4, 4, 216.0f, 20, 2},
        FrameStepCase{"fasterThanReachKeepsEveryFrame", 1, 2, 400.0f, 20, 1},
        // Without a base the step in force gives the appends per kept frame.
        FrameStepCase{"unknownBaseUsesTheStepInForce", 0, 4, 168.0f, 20, 2}),
    [](const ::testing::TestParamInfo<FrameStepCase>& info) { return std::string(info.param.name); });

TEST(MatcherSteps, UndecodedGapsFrameStepAndClaims) {
    OrvexInner engine;
    engine.m_decodedIndexes = {3, 9, 20, 25};
    EXPECT_EQ(engine.HasUndecodedGap(3, 4), 0);
    EXPECT_EQ(engine.HasUndecodedGap(3, 9), 1);   // none of 4..8 handed out
    EXPECT_EQ(engine.HasUndecodedGap(3, 21), -1);  // 9 and 20 were
    // Frame rate 25 with four decoders (divisor 6): 4.17 gives step 4.
    engine.m_frameRate = 25;
    engine.m_frameStepDivisor = 6;
    engine.m_overlapRefLength = 108;
    engine.AdaptFrameStepToScanSpeed(30, 20.0f);
    EXPECT_EQ(engine.m_frameStep, 4);

    // A claim waiter whose frame never comes fails at once instead of waiting.
    IntermediateResultOfFrame* second = AddRecord(engine, 12);
    IntermediateResultOfFrame* first = AddRecord(engine, 10);
    first->m_isCalcingWarpMat = second->m_isCalcingWarpMat = true;
    enginetest::WithWatchdog("claim of an absent frame", [&] {
        EXPECT_EQ(engine.SwitchClaimedBaseFrame(first, *second, 11), nullptr);
    });
    EXPECT_FALSE(first->m_isCalcingWarpMat);
    // A claimed frame is waited for until it is released.
    IntermediateResultOfFrame* held = AddRecord(engine, 8);
    held->m_isCalcingWarpMat = true;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        engine.ReleaseClaimedFrame(8);
    });
    enginetest::WithWatchdog("claim of a held frame", [&] {
        EXPECT_EQ(engine.SwitchClaimedBaseFrame(second, *second, 8), held);
    });
    releaser.join();
    EXPECT_TRUE(held->m_isCalcingWarpMat);
}

struct TakeCase {
    const char* name;
    std::vector<std::pair<int, int>> queued;
    std::vector<int> claimed, done, withoutImage;
    std::pair<int, int> taken;  // {-1, -1}: none
    size_t left;                // pairs still queued
};

class TakePair : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakePair, DropsPairsThatCannotBeWorkedOnNow) {
    const TakeCase& c = GetParam();
    OrvexInner engine;
    auto has = [](const std::vector<int>& list, int f) { return std::count(list.begin(), list.end(), f) > 0; };
    for (int f : {0, 3, 4, 5}) {
        IntermediateResultOfFrame* r = AddRecord(engine, f);
        r->m_isCalcingWarpMat = has(c.claimed, f);
        r->m_isWarpMatDone = has(c.done, f);
        if (has(c.withoutImage, f)) r->m_infoOfImg->m_image.Clear();
    }
    for (const auto& [a, b] : c.queued)
        engine.m_framesToMap.push_back({engine.FindWorkingRecord(a), engine.FindWorkingRecord(b)});
    IntermediateResultOfFrame *first = nullptr, *second = nullptr;
    bool warpOnly = true;
    const bool took = engine.TakeFramePair(first, second, warpOnly);
    EXPECT_EQ(took, c.taken.first >= 0);
    if (took) {
        EXPECT_EQ(std::make_pair(first->m_frameIndex, second->m_frameIndex), c.taken);
        EXPECT_TRUE(first->m_isCalcingWarpMat && second->m_isCalcingWarpMat);
    }
    // A dropped pair leaves no record behind.
    for (int f : {0, 3, 4, 5}) EXPECT_TRUE(engine.FindWorkingRecord(f)->m_matchRecords.empty());
    EXPECT_EQ(engine.m_framesToMap.size(), c.left);
    engine.m_framesToMap.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakePair,
    ::testing::Values(TakeCase{"theFrontPair", {{3, 4}, {4, 5}}, {}, {}, {}, {3, 4}, 1},
                      TakeCase{"theSecondFrameIsDone", {{3, 4}, {4, 5}}, {}, {4}, {}, {4, 5}, 0},
                      TakeCase{"aClaimedFrame", {{3, 4}, {0, 5}}, {3}, {}, {}, {0, 5}, 0},
                      TakeCase{"aFrameWithoutImage", {{3, 4}, {4, 5}}, {}, {}, {3}, {4, 5}, 0},
                      TakeCase{"nothingWorkable", {{3, 4}, {3, 5}}, {3}, {}, {}, {-1, -1}, 0},
                      TakeCase{"frameZeroWithItself", {{0, 0}}, {}, {}, {}, {0, 0}, 0}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

struct FinalCase {
    const char* name;
    bool overlapMode, vistaPair;
    int frame, records, result;
    bool final;
};

class WarpAttempt : public ::testing::TestWithParam<FinalCase> {};

TEST_P(WarpAttempt, IsFinalOnceOutsideOverlapModeOrAfterThreeTries) {
    const FinalCase& c = GetParam();
    OrvexInner engine;
    engine.m_isOverlapMode = c.overlapMode;
    IntermediateResultOfFrame* frame = AddRecord(engine, c.frame);
    for (int i = 0; i < c.records; ++i) {
        quenvale::FrameMatchRecord r;
        r.partnerFrameIndex = c.frame - 1 - i;
        frame->InsertMatchRecord(r);
    }
    EXPECT_EQ(engine.IsWarpAttemptFinal(*frame, c.vistaPair, c.result), c.final);
}

INSTANTIATE_TEST_SUITE_P(Cases, WarpAttempt,
                         ::testing::Values(FinalCase{"failedOutsideOverlapMode", false, false, 7, 1, -1, true},
                                           FinalCase{"failedInOverlapModeStaysOpen", true, false, 7, 2, -1, false},
                                           FinalCase{"failedThirdTimeInOverlapMode", true, false, 7, 3, -1, true},
                                           FinalCase{"placedInOverlapMode", true, false, 7, 1, 1, true},
                                           FinalCase{"frameZeroInOverlapMode", true, false, 0, 0, -1, true},
                                           FinalCase{"failedVistaPairStaysOpen", false, true, 20, 1, -1, false},
                                           FinalCase{"placedVistaPair", false, true, 20, 1, 1, true}),
                         [](const ::testing::TestParamInfo<FinalCase>& info) { return std::string(info.param.name); });

// ---- segments ----

quenvale::SegmentEntrySource Source(OrvexInner& engine, int index) {
    IntermediateResultOfFrame* record = engine.FindWorkingRecord(index);
    if (record == nullptr) record = AddRecord(engine, index, cv::Mat(100, 200, CV_8UC1, cv::Scalar(5)));
    return {index, record->m_infoOfImg, record->m_infoOfImg->m_image, false};
}

quenvale::QVMatrix Shift(double dx, double dy) {
    return quenvale::QVMatrix(cv::Mat(cv::Matx33d(1, 0, dx, 0, 1, dy, 0, 0, 1)));
}

std::vector<std::vector<int>> Layout(const OrvexInner& engine) {
    std::vector<std::vector<int>> layout;
    for (const Ref<MappedImgInfo>& s : engine.m_mappedImgInfos) {
        layout.emplace_back();
        for (const Ref<MappedImgInfoInner>& e : s->imgIndexAndWarpMat) layout.back().push_back(e->m_frameIndex);
    }
    return layout;
}

cv::Point2d ShiftOf(const OrvexInner& engine, int segment, int frame) {
    const MappedImgInfo& s = *engine.m_mappedImgInfos[size_t(segment)].Get();
    const cv::Mat& w = s.imgIndexAndWarpMat[size_t(quenvale::FindFramePosInMappedImgInfo(s, frame))]->warpMat->m_mat;
    return {w.at<double>(0, 2), w.at<double>(1, 2)};
}

struct SegmentStep {
    int base, frame;
    double dx;  // pair warp: a shift of dx
};

struct SegmentCase {
    const char* name;
    std::vector<SegmentStep> steps;
    std::vector<std::vector<int>> layout;
    int checkFrame;
    double checkShift;  // of checkFrame in the segment holding it
};

class SegmentBuilding : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentBuilding, KeepsDisjointSegmentsInTheirFirstFramesCoordinates) {
    const SegmentCase& c = GetParam();
    OrvexInner engine;
    engine.m_previewImgScaleRatio = 1.0f;
    OrvexInner::MatcherProgress progress;
    for (const SegmentStep& step : c.steps)
        engine.AddMappedPairToSegments(Source(engine, step.base), Source(engine, step.frame), Shift(step.dx, 0),
                                       step.base, progress);
    EXPECT_EQ(Layout(engine), c.layout);
    for (const Ref<MappedImgInfo>& s : engine.m_mappedImgInfos) {
        const cv::Mat& first = s->imgIndexAndWarpMat.front()->warpMat->m_mat;
        EXPECT_EQ(cv::norm(first, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
        // Outlines follow the warps (preview scale 1, frames of 200 x 100).
        for (const Ref<MappedImgInfoInner>& e : s->imgIndexAndWarpMat)
            EXPECT_EQ(e->outlineBoundingBox[0], static_cast<int>(e->warpMat->m_mat.at<double>(0, 2)));
    }
    for (size_t s = 0; s < engine.m_mappedImgInfos.size(); ++s) {
        if (quenvale::FindFramePosInMappedImgInfo(*engine.m_mappedImgInfos[s].Get(), c.checkFrame) >= 0) {
            EXPECT_NEAR(ShiftOf(engine, static_cast<int>(s), c.checkFrame).x, c.checkShift, 1e-9);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentBuilding,
    ::testing::Values(
        SegmentCase{"theSelfPairOfFrameZero", {{0, 0, 0}}, {{0}}, 0, 0},
        SegmentCase{"aPairOfNewFramesIsANewSegment", {{5, 7, 10}}, {{5, 7}}, 7, 10},
        SegmentCase{"aPairJoinsTheSegmentOfItsBase", {{5, 7, 10}, {7, 9, 10}}, {{5, 7, 9}}, 9, 20},
        SegmentCase{"segmentsPlacedByFirstFrame", {{5, 7, 10}, {1, 2, 4}}, {{1, 2}, {5, 7}}, 2, 4},
        SegmentCase{"aSharedFrameMergesTwoSegments", {{0, 1, 10}, {3, 4, 10}, {1, 3, 5}}, {{0, 1, 3, 4}}, 4, 25},
        SegmentCase{"theEarlierSegmentStaysTheDestination", {{5, 7, 10}, {2, 5, 3}}, {{2, 5, 7}}, 7, 13}),
    [](const ::testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

TEST(SegmentAdmission, AWildWarpIsRefusedAndAClaimedFrameIsCheckedLater) {
    OrvexInner engine;
    engine.m_imgWidth = 200;
    engine.m_imgHeight = 100;
    OrvexInner::MatcherProgress progress;
    engine.AddMappedPairToSegments(Source(engine, 0), Source(engine, 0), Shift(0, 0), 0, progress);
    EXPECT_FALSE(engine.IsNewWarpMatDistorted(0, 1, Shift(40, 3)));
    const quenvale::QVMatrix sheared(cv::Mat(cv::Matx33d(1, 3, 0, 0, 1, 0, 0, 0, 1)));
    EXPECT_TRUE(engine.IsNewWarpMatDistorted(0, 1, sheared));

    // The barcode check of a pair waits for frames another matcher holds
    // rather than waiting under the segments' lock.
    engine.m_checkPairWarps = true;
    engine.FindWorkingRecord(0)->m_isCalcingWarpMat = true;
    engine.AddMappedPairToSegments(Source(engine, 0), Source(engine, 1), Shift(40, 0), 0, progress);
    EXPECT_FALSE(engine.m_mappedImgInfos[0]->imgIndexAndWarpMat[1]->isPairChecked);
    engine.FindWorkingRecord(0)->m_isCalcingWarpMat = false;
    engine.AddMappedPairToSegments(Source(engine, 1), Source(engine, 2), Shift(40, 0), 1, progress);
    for (const Ref<MappedImgInfoInner>& e : engine.m_mappedImgInfos[0]->imgIndexAndWarpMat)
        EXPECT_TRUE(e->isPairChecked) << e->m_frameIndex;
    // The claims the check took are given back.
    for (int f : {0, 1, 2}) EXPECT_FALSE(engine.FindWorkingRecord(f)->m_isCalcingWarpMat) << f;
}

TEST(SegmentMerge, CarriesStitchingStateAndClearsTurningPointsIntoLongSegments) {
    auto make = [](std::vector<int> frames) {
        MappedImgInfo s;
        for (int f : frames) {
            Ref<MappedImgInfoInner> e(new MappedImgInfoInner(f));
            e->warpMat.Reset(new quenvale::QVMatrix(cv::Mat(cv::Matx33d(1, 0, 10.0 * f, 0, 1, 0, 0, 0, 1))));
            s.imgIndexAndWarpMat.push_back(e);
        }
        return s;
    };
    MappedImgInfo dst = make({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    MappedImgInfo src = make({9, 10});
    src.imgIndexAndWarpMat[0]->stitchedBaseImgIndex = 4;
    src.imgIndexAndWarpMat[0]->previousBaseImgIndex = 5;
    src.imgIndexAndWarpMat[1]->isRecalcPoint = true;
    src.imgIndexAndWarpMat[1]->overlapCount = 6;
    ASSERT_TRUE(quenvale::MergeMappedImgInfos(dst, src, 1.0f, 0));
    ASSERT_EQ(dst.imgIndexAndWarpMat.size(), 11u);
    EXPECT_EQ(dst.imgIndexAndWarpMat[9]->stitchedBaseImgIndex, 4);
    EXPECT_EQ(dst.imgIndexAndWarpMat[9]->previousBaseImgIndex, 5);
    EXPECT_FALSE(dst.imgIndexAndWarpMat[10]->isRecalcPoint);
    EXPECT_EQ(dst.imgIndexAndWarpMat[10]->overlapCount, 0);
    // 10 sat 10 px right of 9 in src; 9 is at 90 in dst.
    EXPECT_DOUBLE_EQ(dst.imgIndexAndWarpMat[10]->warpMat->m_mat.at<double>(0, 2), 100.0);
    MappedImgInfo apart = make({20, 21});
    EXPECT_FALSE(quenvale::MergeMappedImgInfos(dst, apart, 1.0f, 0));
}

// ---- the frames' own pixels ----

TEST(PairRefinement, AWarpTheBasesPixelsContradictIsRefused) {
    const cv::Mat texture = [] {
        cv::Mat t = fixtures::MakeNoisePanorama(740, 460, false, 5);
        cv::GaussianBlur(t, t, cv::Size(0, 0), 1.5);
        return t;
    }();
    const cv::Matx33d truth(1, 0, 37.0, 0, 1, -4.0, 0, 0, 1);  // placed frame into the base
    cv::Mat base = texture(cv::Rect(0, 0, 640, 360)).clone(), placed;
    cv::warpPerspective(texture, placed, cv::Mat(truth), cv::Size(640, 360), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REFLECT);
    OrvexInner engine;
    IntermediateResultOfFrame* baseRecord = AddRecord(engine, 3, base);
    IntermediateResultOfFrame* placedRecord = AddRecord(engine, 4, placed);
    quenvale::QVMatrix close(cv::Mat(cv::Matx33d(1, 0, 38.5, 0, 1, -3.0, 0, 0, 1)));
    ASSERT_TRUE(engine.RefinePairWarpByFramePixels(*baseRecord, *placedRecord, close));
    EXPECT_NEAR(close.m_mat.at<double>(0, 2), 37.0, 0.2);
    EXPECT_NEAR(close.m_mat.at<double>(1, 2), -4.0, 0.2);
    quenvale::QVMatrix wrong(cv::Mat(cv::Matx33d(1, 0, 37.0, 0, 1, 56.0, 0, 0, 1)));
    EXPECT_FALSE(engine.RefinePairWarpByFramePixels(*baseRecord, *placedRecord, wrong));
}

// ---- whole sweeps ----

const orvex::fixtures::ShelfSweep& Sweep() {
    static const orvex::fixtures::ShelfSweep sweep = [] {
        orvex::fixtures::ShelfSceneOptions scene;
        scene.width = 3200;
        scene.labelCount = 20;
        orvex::fixtures::SweepOptions options;
        options.frameCount = 36;
        return orvex::fixtures::ShelfSweep(scene, options);
    }();
    return sweep;
}

struct SweepCase {
    const char* name;
    int maxThreads;
};

class ThreadedSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(ThreadedSweep, GivesOneSegmentCloseToTheGroundTruth) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    enginetest::SweepRun run(GetParam().maxThreads);
    ASSERT_TRUE(run.Start(sweep.Frame(0)));
    for (int i = 0; i < sweep.FrameCount(); ++i) ASSERT_EQ(run.engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0), 0);
    ASSERT_TRUE(run.FinishMatching());
    std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
    ASSERT_EQ(run.engine->m_mappedImgInfos.size(), 1u);
    const MappedImgInfo& segment = *run.engine->m_mappedImgInfos[0].Get();
    EXPECT_EQ(segment.FirstFrame(), 0);
    EXPECT_GE(segment.imgIndexAndWarpMat.size(), static_cast<size_t>(sweep.FrameCount() - 2));
    for (size_t i = 1; i < segment.imgIndexAndWarpMat.size(); ++i)
        EXPECT_LT(segment.imgIndexAndWarpMat[i - 1]->m_frameIndex, segment.imgIndexAndWarpMat[i]->m_frameIndex);
    EXPECT_EQ(cv::norm(segment.imgIndexAndWarpMat[0]->warpMat->m_mat, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
    const double worst = enginetest::WorstWarpError(segment, sweep);
    RecordProperty("worst_warp_error_px", std::to_string(worst));
    EXPECT_LT(worst, 8.0);
}

INSTANTIATE_TEST_SUITE_P(MaxThreadNumbers, ThreadedSweep,
                         ::testing::Values(SweepCase{"six", 6}, SweepCase{"fifteen", 15}, SweepCase{"thirty", 30}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// The first frame after a lens cap meets only blank frames and fails; the
// next is placed on it all the same, and the sweep goes on in a second
// segment from there, at any matcher pace.
TEST(ThreadedSweepGaps, AFeaturelessStretchCutsTheSweepIntoTwoDisjointSegments) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    enginetest::SweepRun run(15);
    ASSERT_TRUE(run.Start(sweep.Frame(0)));
    constexpr int kBlankFirst = 14, kBlankEnd = 20;
    for (int i = 0; i < sweep.FrameCount(); ++i) {
        cv::Mat frame = sweep.Frame(i);
        if (i >= kBlankFirst && i < kBlankEnd) frame.setTo(cv::Scalar(128, 128, 128));  // a lens cap
        ASSERT_EQ(run.engine->AppendNewFrameByBuffer(frame.data, 0), 0);
    }
    ASSERT_TRUE(run.FinishMatching());
    std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
    const std::vector<std::vector<int>> layout = Layout(*run.engine);
    ASSERT_EQ(layout.size(), 2u) << ::testing::PrintToString(layout);
    EXPECT_LT(layout[0].back(), kBlankFirst);
    EXPECT_GE(layout[1].front(), kBlankEnd);
    // Only the first frame after the cap, whose partners are all blank, may
    // be missing: the frames after it are placed on it and on each other.
    EXPECT_GE(layout[1].size(), static_cast<size_t>(sweep.FrameCount() - kBlankEnd - 1))
        << ::testing::PrintToString(layout);
    for (const auto& segment : layout)
        for (int f : segment) EXPECT_TRUE(f < kBlankFirst || f >= kBlankEnd) << f;
}

TEST(ThreadedSweepGaps, WithoutSegmentationOnlyTheSelectedSegmentIsKept) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    enginetest::SweepRun run(15, ",\"IfAllowImgSegmentation\":0");
    ASSERT_TRUE(run.Start(sweep.Frame(0)));
    constexpr int kBlankFirst = 14, kBlankEnd = 20;
    OrvexInner& engine = *run.engine;
    for (int i = 0; i < kBlankEnd + 6; ++i) {
        cv::Mat frame = sweep.Frame(i);
        if (i >= kBlankFirst && i < kBlankEnd) frame.setTo(cv::Scalar(128, 128, 128));
        ASSERT_EQ(engine.AppendNewFrameByBuffer(frame.data, 0), 0);
    }
    int second = -1;
    ASSERT_TRUE(enginetest::PollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
            if (engine.m_mappedImgInfos.size() < 2) return false;
            second = engine.m_mappedImgInfos[1]->FirstFrame();
            return true;
        },
        enginetest::kSweepLimit));
    // The results side selects the second segment too and reports the break.
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexSelectedSegment);
        engine.m_selectedSegmentFrames = {0, second};
    }
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexStitchingBroken);
        engine.m_isStitchingBroken = true;
    }
    EXPECT_EQ(engine.AppendNewFrameByBuffer(sweep.Frame(kBlankEnd + 6).data, 0), quenvale::kErrSegmentationNotAllowed);
    ASSERT_TRUE(enginetest::PollUntil([&] { return engine.m_isMatchingFinished.load(); }, enginetest::kSweepLimit));
    // A matcher that was still placing a pair when another one ended the
    // matching drops the other segments again on its way out: the layout is
    // read once every matcher has left.
    for (std::unique_ptr<std::thread>& matcher : engine.m_mapThreads)
        if (matcher && matcher->joinable()) matcher->join();
    std::lock_guard<std::mutex> lock(engine.m_mutexMappedImgInfos);
    const std::vector<std::vector<int>> layout = Layout(engine);
    ASSERT_EQ(layout.size(), 1u);
    EXPECT_EQ(layout[0].front(), 0);
    EXPECT_LT(layout[0].back(), kBlankFirst);
}

TEST(TailFrames, AFrameWhoseContourMatchesFailedGetsAKeypointWarpOnceDecodingEnded) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    OrvexInner engine;
    engine.m_imgWidth = sweep.FrameSize().width;
    engine.m_imgHeight = sweep.FrameSize().height;
    IntermediateResultOfFrame* base = AddRecord(engine, 10, sweep.Frame(10));
    IntermediateResultOfFrame* tail = AddRecord(engine, 11, sweep.Frame(11));
    quenvale::FrameMatchRecord failed;  // its contour match with 10 failed
    failed.partnerFrameIndex = 10;
    tail->InsertMatchRecord(failed);
    base->m_isWarpMatDone = true;
    OrvexInner::PartnerWindow window;
    window.minIndex = 11 - engine.m_numOfHeadFrames;
    window.decodingOver = true;
    int busy = 0;
    engine.SelectPartnerFrames({}, 1, busy, window);
    ASSERT_EQ(engine.m_framesToMap.size(), 1u);
    EXPECT_EQ(engine.m_framesToMap.front().infoOfImg1, tail);  // its self pair
    engine.m_framesToMap.clear();
    tail->m_isCalcingWarpMat = true;
    OrvexInner::MatcherProgress progress;
    enginetest::WithWatchdog("tail pair", [&] { engine.MapFramePair(*tail, *tail, false, progress); });
    EXPECT_TRUE(tail->m_isWarpMatDone);
    EXPECT_EQ(tail->m_baseFrameIndex, 10);
    ASSERT_EQ(Layout(engine), (std::vector<std::vector<int>>{{10, 11}}));
    // Against the ground truth: frame 11's centre where frame 10 sees it.
    const cv::Matx33d truth = sweep.SceneFromFrame(10).inv() * sweep.SceneFromFrame(11);
    const cv::Point2d centre(sweep.FrameSize().width / 2.0, sweep.FrameSize().height / 2.0);
    cv::Mat w;
    engine.m_mappedImgInfos[0]->imgIndexAndWarpMat[1]->warpMat->m_mat.convertTo(w, CV_64F);
    EXPECT_LT(cv::norm(quenvale::ApplyHomography(cv::Matx33d(w), centre) - quenvale::ApplyHomography(truth, centre)),
              3.0);
    EXPECT_FALSE(base->m_isCalcingWarpMat);
    EXPECT_FALSE(tail->m_isCalcingWarpMat);
}

// The end of matching, with a file's frames in order: frame 0's attempt is
// done and its matcher still busy when a pass walks the frames, so frame 1
// is not on its turn yet; the matcher settles frame 0 and leaves before the
// pass's end test. Matching must not end there: frame 1 would never be
// placed, and with it every frame after it.
TEST(MatchingEnd, AFrameSettledWhileAPassLookedStillLetsTheNextOneOnItsTurn) {
    OrvexInner engine;
    engine.m_inputSourceMode = false;
    IntermediateResultOfFrame* placed = AddRecord(engine, 0);
    IntermediateResultOfFrame* next = AddRecord(engine, 1);
    placed->m_isWarpMatDone = true;
    quenvale::FrameMatchRecord record;  // every pair of frame 1 recorded
    record.partnerFrameIndex = 0;
    next->InsertMatchRecord(record);
    engine.m_numOfFiledFrames = 2;
    engine.m_isDecodingFinished = true;
    engine.m_numOfBusyMatchers = 1;
    ASSERT_TRUE(engine.IsFrameOrderFixed());
    bool settledOnce = false;
    engine.m_afterPairPassHook = [&] {
        if (settledOnce) return;
        settledOnce = true;
        {
            std::lock_guard<std::mutex> lock(engine.m_mutexDecodedFrames);
            placed->m_isSettled = true;
        }
        engine.m_numOfBusyMatchers = 0;
    };
    std::thread selection(&OrvexInner::SelectFramesToMapThread, &engine);
    const bool queued = enginetest::PollUntil([&] {
        std::lock_guard<std::mutex> lock(engine.m_mutexFramesToMap);
        return !engine.m_framesToMap.empty() || engine.m_isMatchingFinished.load();
    });
    {
        std::lock_guard<std::mutex> lock(engine.m_mutexFramesToMap);
        EXPECT_TRUE(queued);
        EXPECT_FALSE(engine.m_isMatchingFinished.load());
        ASSERT_EQ(engine.m_framesToMap.size(), 1u);
        EXPECT_EQ(engine.m_framesToMap.front().infoOfImg2, next);  // frame 1's attempt, on its turn
        EXPECT_TRUE(engine.m_framesToMap.front().warpOnly);
    }
    engine.m_stopState = 1;
    enginetest::WithWatchdog("pair selection", [&] {
        {
            std::lock_guard<std::mutex> lock(engine.m_mutexFramesToMap);
            engine.m_cvPairQueueSpace.notify_all();
        }
        selection.join();
    });
}

// Decoders that lag file frames out of order: frame 35 is filed while its
// neighbours are not, and meets only frames 0..2, which it does not overlap.
// Its failed attempt stays open while a nearer frame can still come, and the
// nearer frame then places it; only when none can come is the failure final.
struct LaggingCase {
    const char* name;
    bool allHandedOut;  // every frame between 2 and 35 was handed out; else only 18
    int handedOver;              // in the hand-over slot, -1: none
    std::vector<int> decoding;
    int oldestBuffered;
    bool decodingOver;
    bool waits;
};

class LaggingDecoders : public ::testing::TestWithParam<LaggingCase> {};

TEST_P(LaggingDecoders, AFailedAttemptWaitsForANearerFrameStillToCome) {
    const LaggingCase& c = GetParam();
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    OrvexInner engine;
    engine.m_imgWidth = sweep.FrameSize().width;
    engine.m_imgHeight = sweep.FrameSize().height;
    constexpr int kFrame = 35, kNearer = 34;
    IntermediateResultOfFrame* far = nullptr;
    for (int f : {0, 1, 2}) far = AddRecord(engine, f, sweep.Frame(f));
    IntermediateResultOfFrame* frame = AddRecord(engine, kFrame, sweep.Frame(kFrame));
    for (int partner : {0, 1}) {  // already tried, without a match
        quenvale::FrameMatchRecord failed;
        failed.partnerFrameIndex = partner;
        frame->InsertMatchRecord(failed);
    }
    engine.m_decodedIndexes = {0, 1, 2, kFrame};
    for (int f = 3; f < kFrame; ++f)
        if (c.allHandedOut || f == 18) quenvale::InsertSortedUnique(f, engine.m_decodedIndexes);
    engine.m_frameToDecode.index = c.handedOver;
    engine.m_decodingIndexes = c.decoding;
    engine.m_oldestBufferedFrameIndex = c.oldestBuffered;
    engine.m_isDecodingFinished = c.decodingOver;

    OrvexInner::MatcherProgress progress;
    far->m_isCalcingWarpMat = frame->m_isCalcingWarpMat = true;
    enginetest::WithWatchdog("distant pair", [&] { engine.MapFramePair(*far, *frame, false, progress); });
    EXPECT_FALSE(far->m_isCalcingWarpMat);
    EXPECT_FALSE(frame->m_isCalcingWarpMat);
    EXPECT_EQ(frame->m_matchRecords.size(), 3u);
    EXPECT_TRUE(engine.m_mappedImgInfos.empty());
    EXPECT_EQ(frame->m_isWarpMatDone, !c.waits);
    EXPECT_EQ(frame->m_isWarpMatFailed, !c.waits);
    EXPECT_EQ(engine.m_speedSamples.empty(), c.waits);  // a waiting attempt measures no scan speed
    if (!c.waits) return;

    // The nearer frame is filed.
    engine.m_frameToDecode.index = -1;
    engine.m_decodingIndexes.clear();
    for (int f = 3; f < kFrame; ++f) quenvale::InsertSortedUnique(f, engine.m_decodedIndexes);
    IntermediateResultOfFrame* nearer = AddRecord(engine, kNearer, sweep.Frame(kNearer));
    nearer->m_isCalcingWarpMat = frame->m_isCalcingWarpMat = true;
    enginetest::WithWatchdog("nearer pair", [&] { engine.MapFramePair(*nearer, *frame, false, progress); });
    EXPECT_TRUE(frame->m_isWarpMatDone);
    EXPECT_FALSE(frame->m_isWarpMatFailed);
    EXPECT_EQ(frame->m_baseFrameIndex, kNearer);
    EXPECT_EQ(Layout(engine), (std::vector<std::vector<int>>{{kNearer, kFrame}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaggingDecoders,
    ::testing::Values(
        // 18 was handed out, so the frames between are no undecoded gap; the
        // others are still in the ring.
        LaggingCase{"nearerFramesStillInTheRing", false, -1, {}, 0, false, true},
        LaggingCase{"nearerFrameHandedOver", true, 34, {}, 0, false, true},
        LaggingCase{"nearerFrameBeingDecoded", true, -1, {34}, 0, false, true},
        // Every frame between was filed elsewhere or dropped.
        LaggingCase{"everyFrameBetweenHandedOut", true, -1, {}, 0, false, false},
        LaggingCase{"framesBetweenLeftTheRing", false, -1, {}, 35, false, false},
        LaggingCase{"decodingOver", false, -1, {}, 0, true, false}),
    [](const ::testing::TestParamInfo<LaggingCase>& info) { return std::string(info.param.name); });

// The base of a frame's warp: frame 35 tried its near neighbours (none
// matched by contours) and far frame 0, and may hold a contour match with
// frame 20, which frames missing in between brought into its window and
// which is false (the points pair up unrelated places). A neighbour whose
// own warp failed lies nowhere on the mosaic and is no base; a lone distant
// match gives way to the nearest usable neighbour's pixels.
struct BaseChoiceCase {
    const char* name;
    std::vector<int> unmatchedNeighbours;  // tried, greatest first
    std::vector<int> failedNeighbours;     // of those, whose own warp failed
    bool falseDistantMatch;                // a contour match with frame 20
    int base;
};

class BaseChoice : public ::testing::TestWithParam<BaseChoiceCase> {};

TEST_P(BaseChoice, TheNearestPlacedNeighbourCarriesTheWarp) {
    const BaseChoiceCase& c = GetParam();
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    OrvexInner engine;
    engine.m_imgWidth = sweep.FrameSize().width;
    engine.m_imgHeight = sweep.FrameSize().height;
    constexpr int kFrame = 35, kDistant = 20;
    IntermediateResultOfFrame* far = AddRecord(engine, 0, sweep.Frame(0));
    AddRecord(engine, kDistant, sweep.Frame(kDistant));
    for (int f : c.unmatchedNeighbours) AddRecord(engine, f, sweep.Frame(f))->m_isWarpMatFailed =
        std::find(c.failedNeighbours.begin(), c.failedNeighbours.end(), f) != c.failedNeighbours.end();
    IntermediateResultOfFrame* frame = AddRecord(engine, kFrame, sweep.Frame(kFrame));
    for (int partner : c.unmatchedNeighbours) {
        quenvale::FrameMatchRecord tried;
        tried.partnerFrameIndex = partner;
        frame->InsertMatchRecord(tried);
    }
    if (c.falseDistantMatch) {
        quenvale::FrameMatchRecord distant;
        distant.partnerFrameIndex = kDistant;
        distant.isMatched = true;
        // Six pairs across the frame (this frame's points, then the partner's),
        // the partner's half mirrored: no frame of the sweep moves so.
        const cv::Size size = sweep.FrameSize();
        std::vector<cv::Point2f> mine, theirs;
        for (int k = 0; k < 6; ++k) {
            const cv::Point2f p(size.width * (0.15f + 0.14f * k), size.height * (k % 2 ? 0.3f : 0.7f));
            mine.push_back(p);
            theirs.emplace_back(size.width - p.x, size.height - p.y);
        }
        distant.matchPoints = mine;
        distant.matchPoints.insert(distant.matchPoints.end(), theirs.begin(), theirs.end());
        frame->InsertMatchRecord(distant);
    }
    for (int f = 0; f <= kFrame; ++f) quenvale::InsertSortedUnique(f, engine.m_decodedIndexes);
    engine.m_isDecodingFinished = true;

    OrvexInner::MatcherProgress progress;
    far->m_isCalcingWarpMat = frame->m_isCalcingWarpMat = true;
    enginetest::WithWatchdog("far pair", [&] { engine.MapFramePair(*far, *frame, false, progress); });
    EXPECT_FALSE(frame->m_isCalcingWarpMat);
    EXPECT_TRUE(frame->m_isWarpMatDone);
    EXPECT_FALSE(frame->m_isWarpMatFailed);
    EXPECT_EQ(frame->m_baseFrameIndex, c.base);
    EXPECT_EQ(Layout(engine), (std::vector<std::vector<int>>{{c.base, kFrame}}));
    for (const Ref<IntermediateResultOfFrame>& r : engine.m_frameResults2) EXPECT_FALSE(r->m_isCalcingWarpMat);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseChoice,
    ::testing::Values(
        BaseChoiceCase{"nearestNeighbour", {34, 33}, {}, false, 34},
        // Too few placed neighbours to leave the failed ones out of the list.
        BaseChoiceCase{"nearestNeighboursFailedTheirOwnWarps", {34, 33, 32}, {34, 33}, false, 32},
        BaseChoiceCase{"loneDistantMatchGivesWay", {34, 33, 32}, {}, true, 34},
        BaseChoiceCase{"loneDistantMatchGivesWayToAPlacedNeighbour", {34, 33, 32}, {34}, true, 33}),
    [](const ::testing::TestParamInfo<BaseChoiceCase>& info) { return std::string(info.param.name); });

// Frames after a featureless stretch: every neighbour frame 35 tried (31 to
// 34, none matched by contours) failed its own warp. They lie on no segment,
// yet the nearest still carries the frame's warp and starts the segment that
// goes on after the stretch; refused, the frame would fail too, and so would
// every frame after it. However the neighbours' attempts and the frame's
// interleave, the frame lands on the same neighbour.
struct StretchCase {
    const char* name;
    bool selfPair;               // the frame starts a segment; else its pair with 31 is its last try
    bool nearestFailsMeanwhile;  // 34's own attempt ends only while frame 35 waits for it
};

class AfterAFeaturelessStretch : public ::testing::TestWithParam<StretchCase> {};

TEST_P(AfterAFeaturelessStretch, TheNearestFailedNeighbourCarriesTheWarp) {
    const StretchCase& c = GetParam();
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    OrvexInner engine;
    engine.m_imgWidth = sweep.FrameSize().width;
    engine.m_imgHeight = sweep.FrameSize().height;
    constexpr int kFrame = 35, kNearest = 34, kOldest = 31;
    for (int f = kOldest; f < kFrame; ++f) AddRecord(engine, f, sweep.Frame(f))->m_isWarpMatFailed = true;
    IntermediateResultOfFrame* frame = AddRecord(engine, kFrame, sweep.Frame(kFrame));
    for (int partner = kOldest + 1; partner < kFrame; ++partner) {
        quenvale::FrameMatchRecord tried;
        tried.partnerFrameIndex = partner;
        frame->InsertMatchRecord(tried);
    }
    frame->m_isSegmentStart = c.selfPair;
    for (int f = kOldest; f <= kFrame; ++f) quenvale::InsertSortedUnique(f, engine.m_decodedIndexes);
    engine.m_isDecodingFinished = true;
    IntermediateResultOfFrame* first = c.selfPair ? frame : engine.FindWorkingRecord(kOldest);
    IntermediateResultOfFrame* nearest = engine.FindWorkingRecord(kNearest);
    if (c.nearestFailsMeanwhile) {  // another matcher holds 34
        nearest->m_isWarpMatFailed = false;
        nearest->m_isCalcingWarpMat = true;
    }
    first->m_isCalcingWarpMat = frame->m_isCalcingWarpMat = true;
    std::thread nearestAttempt;
    if (c.nearestFailsMeanwhile)
        nearestAttempt = std::thread([&] {
            // Frame 35 lets go of 31 once it has picked 34 and waits for it.
            enginetest::PollUntil([&] {
                std::lock_guard<std::mutex> lock(engine.m_mutexDecodedFrames);
                return !first->m_isCalcingWarpMat;
            });
            {
                std::lock_guard<std::mutex> lock(engine.m_mutexDecodedFrames);
                nearest->m_isWarpMatFailed = true;
                nearest->m_isCalcingWarpMat = false;
            }
            engine.m_cvMatchStep.notify_all();
        });
    OrvexInner::MatcherProgress progress;
    enginetest::WithWatchdog("last try", [&] { engine.MapFramePair(*first, *frame, false, progress); });
    if (nearestAttempt.joinable()) nearestAttempt.join();
    EXPECT_TRUE(frame->m_isWarpMatDone);
    EXPECT_FALSE(frame->m_isWarpMatFailed);
    EXPECT_EQ(frame->m_baseFrameIndex, kNearest);
    EXPECT_EQ(Layout(engine), (std::vector<std::vector<int>>{{kNearest, kFrame}}));
    for (const Ref<IntermediateResultOfFrame>& r : engine.m_frameResults2) EXPECT_FALSE(r->m_isCalcingWarpMat);
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterAFeaturelessStretch,
                         ::testing::Values(StretchCase{"segmentStart", true, false},
                                           StretchCase{"lastPartnerTried", false, false},
                                           StretchCase{"nearestFailsWhileAwaited", false, true}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

TEST(ThreadedSweepStops, StopAtAnyPointEndsEveryThread) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    std::mt19937 random(7);
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        enginetest::SweepRun run(15);
        ASSERT_TRUE(run.Start(sweep.Frame(0)));
        const int frames = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < frames; ++i) ASSERT_EQ(run.engine->AppendNewFrameByBuffer(sweep.Frame(i).data, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        // The destructor stops under its watchdog.
    }
}

}  // namespace
