// Synchronous frame addition and matching, on hand-made frame records cut
// from generated scenes (no reader involved except for the refused frame).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/KeypointScenes.h"
#include "fixtures/MatchingScenes.h"
#include "fixtures/PanoramaScenes.h"
#include "foundation/LargePageStore.h"
#include "foundation/LargePages.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/FrameImage.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/Tools.h"

using namespace quenvale;

namespace {

const cv::Size kFrameSize(640, 480);

// Files a frame record holding `image` (frame pixels, scale 1), as the
// intake would.
InfoOfImg& FileFrame(OrvexInner& engine, const cv::Mat& image) {
    auto* info = new InfoOfImg();
    info->m_image.Reset(new QVMatrix(image));
    info->m_width = image.cols;
    info->m_height = image.rows;
    engine.m_infoOfImgs.emplace_back();
    engine.m_infoOfImgs.back().Reset(info);
    return *info;
}

cv::Mat BlankFrame() { return cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(128, 128, 128)); }

// An engine holding `count` blank frames, all placed at frame 0 (identity
// warps), as after `count` successful adds.
struct SyncEngine {
    OrvexInner engine;
    explicit SyncEngine(int count) {
        engine.m_isSynchronousMode = true;
        for (int i = 0; i < count; ++i) {
            FileFrame(engine, BlankFrame());
            EXPECT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner() || i > 0);
            if (i > 0) {  // later frames find nothing on blank images: place them by hand
                auto identity = std::make_unique<QVMatrix>(3, 3, CV_64F, cv::Scalar(0));
                SetIdentityWarpMat(*identity);
                engine.m_AllWarpMatsBasedOnFirstImg.back() = std::move(identity);
                engine.m_warpedImgOutlines.pop_back();
                engine.m_warpedImgBoundingBoxes.pop_back();
                engine.CalcWarpedOutlineOfImg(i, engine.m_previewImgScaleRatio);
            }
        }
    }
    // A new blank frame, matched with keypoints off (so nothing is found).
    bool AddBlank() {
        engine.m_stitchingAccuracyFlag = false;
        FileFrame(engine, BlankFrame());
        return engine.OrvexBasedOnContourAndBarcodeInner();
    }
};

bool IsIdentity(const QVMatrix& m) {
    return m.Rows() == 3 && m.Cols() == 3 && cv::norm(m.m_mat, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF) == 0;
}

void ExpectParallel(const OrvexInner& engine) {
    const size_t n = engine.m_infoOfImgs.size();
    EXPECT_EQ(engine.m_AllWarpMatsBasedOnFirstImg.size(), n);
    EXPECT_EQ(engine.m_warpedImgBoundingBoxes.size(), n);
    EXPECT_EQ(engine.m_warpedImgOutlines.size(), n);
}

}  // namespace

TEST(SyncMatch, FirstFrameGetsIdentity) {
    OrvexInner engine;
    FileFrame(engine, BlankFrame());
    EXPECT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner());
    ASSERT_EQ(engine.m_AllWarpMatsBasedOnFirstImg.size(), 1u);
    ASSERT_TRUE(engine.m_AllWarpMatsBasedOnFirstImg[0]);
    EXPECT_TRUE(IsIdentity(*engine.m_AllWarpMatsBasedOnFirstImg[0]));
    EXPECT_EQ(engine.m_activeImgIndex, std::vector<int>{0});
    ExpectParallel(engine);
}

TEST(SyncMatch, CandidatesAreTheNewestEarlierFrames) {
    struct Case {
        const char* name;
        int heldFrames;
        int headFrames;
        std::vector<int> candidates;
    };
    const Case cases[] = {
        {"second frame", 1, 3, {0}},
        {"tenth frame", 9, 3, {8, 7, 6}},
        {"third frame, long head", 2, 5, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncEngine sync(c.heldFrames);
        sync.engine.m_numOfHeadFrames = c.headFrames;
        EXPECT_FALSE(sync.AddBlank());
        EXPECT_EQ(sync.engine.m_candidateImgIndexes, c.candidates);
        // Nothing matched: the frame holds a null warp and an empty outline.
        EXPECT_FALSE(sync.engine.m_AllWarpMatsBasedOnFirstImg.back());
        EXPECT_EQ(sync.engine.m_warpedImgBoundingBoxes.back(), std::vector<int>(4, 0));
        EXPECT_EQ(sync.engine.m_bestMapImgIndex, -1);
        ExpectParallel(sync.engine);
    }
}

TEST(SyncMatch, CandidatePlausibility) {
    // Match points: the new frame's points, then the same points shifted by
    // `shift` in the candidate (frame 0, placed at the origin).
    auto pairs = [](std::vector<cv::Point2f> placed, cv::Point2f shift) {
        std::vector<cv::Point2f> list = placed;
        for (const cv::Point2f& p : placed) list.push_back(p + shift);
        return list;
    };
    const std::vector<cv::Point2f> spread{{100, 100}, {500, 120}, {520, 400}, {90, 380}};
    const std::vector<cv::Point2f> collinear{{100, 100}, {200, 100}, {300, 100}, {400, 100}};
    struct Case {
        const char* name;
        std::vector<cv::Point2f> points;
        int droppedFrames;
        bool accepted;
    };
    const Case cases[] = {
        {"spread pairs, small shift", pairs(spread, {100, 0}), 0, true},
        {"four collinear pairs fail the area check", pairs(collinear, {100, 0}), 0, false},
        {"far from the previous outline", pairs(spread, {2000, 0}), 0, false},
        {"far, after four dropped frames", pairs(spread, {2000, 0}), 4, true},
        {"collinear, after four dropped frames", pairs(collinear, {100, 0}), 4, true},
        {"far, after three dropped frames", pairs(spread, {2000, 0}), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncEngine sync(1);
        FileFrame(sync.engine, BlankFrame());
        sync.engine.m_numOfDroppedSyncFrames = c.droppedFrames;
        EXPECT_EQ(sync.engine.IsSyncCandidatePlausible(c.points, {}), c.accepted);
    }
}

TEST(SyncMatch, OverlapModeTriesNoCandidate) {
    for (bool overlap : {false, true}) {
        SCOPED_TRACE(overlap ? "overlap mode" : "normal mode");
        SyncEngine sync(2);
        sync.engine.m_isOverlapMode = overlap;
        EXPECT_FALSE(sync.AddBlank());
        // The contour features are only built for a tried candidate.
        EXPECT_EQ(sync.engine.m_infoOfImgs.back()->m_isContourInfosFound, !overlap);
    }
}

// No contour matches on this scene: the frame is placed against the
// previous one. A shift along the shelf with slight turn and zoom is
// measured from the frames' phase and the pixel refinement fixes the rest,
// without a keypoint; a zoom too large for a shift to start the refinement
// from is left to keypoints.
TEST(SyncMatch, KnownWarpIsRecovered) {
    struct Case {
        const char* name;
        fixtures::FramePose pose2;
        bool byKeypoints;
    };
    const Case cases[] = {
        {"shift, slight turn and zoom", {{1520, 880}, 0.4, 1.02}, false},
        {"zoomed too far for a shift", {{1480, 870}, 0.5, 1.15}, true},
    };
    // The sweep's frame size.
    const cv::Size frame(1280, 720);
    const cv::Mat scene = fixtures::MakeTexturedScene(2600, 1700, 21, false);
    const fixtures::FramePose pose1{{1300, 850}, 0.0, 1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexInner engine;
        engine.m_isSynchronousMode = true;
        InfoOfImg& first = FileFrame(engine, fixtures::CutFrame(scene, pose1, frame));
        ASSERT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner());
        InfoOfImg& second = FileFrame(engine, fixtures::CutFrame(scene, c.pose2, frame));
        ASSERT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner());
        ASSERT_TRUE(engine.m_AllWarpMatsBasedOnFirstImg[1]);
        EXPECT_EQ(engine.m_bestMapImgIndex, 0);
        const cv::Matx33d truth = fixtures::Frame2ToFrame1(pose1, frame, c.pose2, frame);
        EXPECT_LT(fixtures::MaxCornerError(engine.m_AllWarpMatsBasedOnFirstImg[1]->m_mat, truth, frame), 2.0);
        EXPECT_EQ(second.m_isKeypointWarp, c.byKeypoints);
        EXPECT_EQ(engine.m_featureMatcher.Value().DetectionCount() > 0, c.byKeypoints);
        // The reduced image kept for the next frame's shift is the frame's
        // own, windowed once, untouched by the measurement.
        ASSERT_FALSE(first.m_shiftImage.empty());
        cv::Mat reduced, window;
        ASSERT_EQ(first.Image()->m_mat.channels(), 1);
        cv::resize(first.Image()->m_mat, reduced, first.m_shiftImage.size(), 0, 0, cv::INTER_AREA);
        reduced.convertTo(reduced, CV_32F);
        cv::createHanningWindow(window, reduced.size(), CV_32F);
        cv::multiply(window, reduced, reduced);
        EXPECT_EQ(cv::norm(first.m_shiftImage, reduced, cv::NORM_INF), 0.0);
        ExpectParallel(engine);
    }
}

TEST(SyncMatch, KeypointWarpAroundContourMatchesKeepsThePartner) {
    // Frames 0 and 2 of a sweep overlap; frame 1 between them shows other
    // ground. With the partner kept, the keypoint warp is sought against
    // frame 0 only, around the given matches.
    const cv::Size frame(1280, 720);
    const cv::Mat scene = fixtures::MakeTexturedScene(3600, 1700, 21, false);
    const fixtures::FramePose pose0{{1300, 850}, 0.0, 1.0};
    const fixtures::FramePose pose1{{2600, 850}, 0.0, 1.0};
    const fixtures::FramePose pose2{{1520, 880}, 0.4, 1.02};
    OrvexInner engine;
    engine.m_isSynchronousMode = true;
    for (const auto* pose : {&pose0, &pose1, &pose2}) FileFrame(engine, fixtures::CutFrame(scene, *pose, frame));
    const cv::Matx33d truth = fixtures::Frame2ToFrame1(pose0, frame, pose2, frame);
    // Eight true correspondences spread over the overlap: frame-2 points,
    // then their frame-0 counterparts.
    std::vector<cv::Point2f> list;
    const std::vector<cv::Point2f> placed{{200, 150}, {500, 150}, {800, 150}, {1000, 200},
                                          {200, 550}, {500, 600}, {800, 550}, {1000, 500}};
    list = placed;
    for (const cv::Point2f& p : placed) {
        const cv::Vec3d q = truth * cv::Vec3d(p.x, p.y, 1.0);
        list.emplace_back(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]));
    }
    int partner = 0;
    QVMatrix warp;
    ASSERT_EQ(engine.ClacAKAZE(2, {list}, 0, partner, warp, true), 1);
    EXPECT_EQ(partner, 0);
    EXPECT_LT(fixtures::MaxCornerError(warp.m_mat, truth, frame), 3.0);
    EXPECT_FALSE(engine.m_infoOfImgs[2]->m_isKeypointWarp);
}

// A contour match places the frame within the pixel refinement's reach:
// where the partner's pixels confirm the warp, no keypoint is detected and
// the frame lies where the pixels put it; where they cannot (no texture to
// find again), the warp is made again from keypoints around the matches,
// and the points' own warp stands where those find nothing either.
TEST(SyncMatch, ContourWarpConfirmedByThePixelsNeedsNoKeypoints) {
    struct Case {
        const char* name;
        bool flatImages;
        bool keypointsDetected;
        double maxCornerPx;
    } cases[] = {
        {"TexturedFramesConfirmThePoints", false, false, 0.5},
        {"FlatFramesFallBackToKeypoints", true, true, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::MatchingPairOptions options;
        options.withImages = true;
        options.seed = 3;
        fixtures::MatchingPair pair = fixtures::MakeMatchingPair(options);
        if (c.flatImages)
            for (quenvale::InfoOfImg* info : {pair.reference.get(), pair.placed.get()})
                info->Image()->m_mat.setTo(cv::Scalar::all(128));
        OrvexInner engine;
        engine.m_isSynchronousMode = true;
        engine.m_infoOfImgs.emplace_back();
        engine.m_infoOfImgs.back().Reset(pair.reference.release());
        ASSERT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner());
        engine.m_infoOfImgs.emplace_back();
        engine.m_infoOfImgs.back().Reset(pair.placed.release());
        ASSERT_TRUE(engine.OrvexBasedOnContourAndBarcodeInner());
        ASSERT_EQ(engine.m_activeImgIndex, std::vector<int>{0});  // matched by contours
        ASSERT_TRUE(engine.m_AllWarpMatsBasedOnFirstImg[1]);
        EXPECT_LT(fixtures::MaxCornerError(engine.m_AllWarpMatsBasedOnFirstImg[1]->m_mat, pair.placedToReference,
                                           options.frame),
                  c.maxCornerPx);
        EXPECT_EQ(engine.m_featureMatcher.Value().DetectionCount() > 0, c.keypointsDetected);
        // The keypoint store keeps an entry for every frame either way.
        EXPECT_GE(engine.m_featureMatcher.Value().m_AKAZEInfosOfImage.size(), 2u);
        ExpectParallel(engine);
    }
}

TEST(SyncMatch, FrameWithoutImageIsRefused) {
    // A reader instance without results: the intake yields no image, for the
    // first frame as for a later one, and the append can take it back.
    for (int held : {0, 2}) {
        SCOPED_TRACE(held == 0 ? "first frame" : "third frame");
        SyncEngine sync(held);
        EXPECT_FALSE(sync.engine.AddNewImage(nullptr));
        ASSERT_EQ(sync.engine.m_infoOfImgs.size(), static_cast<size_t>(held + 1));
        EXPECT_FALSE(sync.engine.m_AllWarpMatsBasedOnFirstImg.back());
        ExpectParallel(sync.engine);
        sync.engine.deleteLastImg();
        EXPECT_EQ(sync.engine.m_infoOfImgs.size(), static_cast<size_t>(held));
        ExpectParallel(sync.engine);
        EXPECT_EQ(sync.engine.m_activeImgIndex.empty(), held == 0);
    }
    // The next frame after a refused first one starts the mosaic.
    SyncEngine sync(0);
    EXPECT_FALSE(sync.engine.AddNewImage(nullptr));
    sync.engine.deleteLastImg();
    FileFrame(sync.engine, BlankFrame());
    EXPECT_TRUE(sync.engine.OrvexBasedOnContourAndBarcodeInner());
}

TEST(SyncMatch, RemovalKeepsListsParallel) {
    SyncEngine sync(4);
    InfoOfImg* third = sync.engine.m_infoOfImgs[2].Get();
    sync.engine.deleteImg();
    ASSERT_EQ(sync.engine.m_infoOfImgs.size(), 3u);
    EXPECT_EQ(sync.engine.m_infoOfImgs[1].Get(), third);
    ExpectParallel(sync.engine);
    sync.engine.deleteLastImg();
    EXPECT_EQ(sync.engine.m_infoOfImgs.size(), 2u);
    ExpectParallel(sync.engine);
    EXPECT_EQ(sync.engine.m_warpedImgInnerBoxes.size(), 2u);
    // Down to frame 0, which the append may take back too (the canvas
    // refused it): the next frame starts the mosaic again.
    sync.engine.deleteLastImg();
    sync.engine.deleteLastImg();
    EXPECT_TRUE(sync.engine.m_infoOfImgs.empty());
    ExpectParallel(sync.engine);
    FileFrame(sync.engine, BlankFrame());
    EXPECT_TRUE(sync.engine.OrvexBasedOnContourAndBarcodeInner());
    EXPECT_TRUE(IsIdentity(*sync.engine.m_AllWarpMatsBasedOnFirstImg[0]));
}

TEST(SyncMatch, BarcodeCheckReplacesTheWarpOnlyWhenStrict) {
    // Six labels over the reference frame; the placed frame sees them 15 px
    // further left (one also 6 px higher), while the warp under test says
    // they did not move.
    auto label = [](const std::string& text, cv::Point at) {
        BarcodeInfo b;
        b.text = text;
        b.bytesLength = static_cast<int32_t>(text.size());
        b.format = 0x1;
        b.quad[0] = at;
        b.quad[1] = at + cv::Point(80, 0);
        b.quad[2] = at + cv::Point(80, 40);
        b.quad[3] = at + cv::Point(0, 40);
        return b;
    };
    const std::vector<cv::Point> spots{{60, 60}, {300, 60}, {520, 60}, {60, 380}, {300, 380}, {520, 380}};
    struct Case {
        const char* name;
        int referenceLabels;
        bool strict;
        bool replaced;
    };
    for (const Case& c : {Case{"mode 0, rich in barcodes", 6, false, false}, Case{"mode 0, too few barcodes", 3, false, false},
                          Case{"strict, rich in barcodes", 6, true, true}}) {
        SCOPED_TRACE(c.name);
        SyncEngine sync(1);
        InfoOfImg& reference = *sync.engine.m_infoOfImgs[0].Get();
        InfoOfImg& placed = FileFrame(sync.engine, BlankFrame());
        for (int i = 0; i < 6; ++i) {
            if (i < c.referenceLabels) reference.m_successBarcodes.push_back(label("L" + std::to_string(i), spots[i]));
            placed.m_successBarcodes.push_back(label("L" + std::to_string(i), spots[i] - cv::Point(15, i == 5 ? 6 : 0)));
        }
        sync.engine.m_functionalMode = 0;
        sync.engine.m_imgWidth = kFrameSize.width;
        sync.engine.m_imgHeight = kFrameSize.height;
        QVMatrix warp(3, 3, CV_64F, cv::Scalar(0));
        SetIdentityWarpMat(warp);
        EXPECT_EQ(sync.engine.CheckWarpOfImgPair(reference, placed, warp, 0, c.strict), c.replaced);
        if (!c.replaced) {
            EXPECT_TRUE(IsIdentity(warp));
        } else {  // the labels' shift
            const cv::Point2f moved = WarpPoint(warp, cv::Point(320, 240));
            EXPECT_NEAR(moved.x, 335, 3);
            EXPECT_NEAR(moved.y, 240, 3);
        }
    }
}

TEST(SyncMatch, RecalcNeedsSixteenFrames) {
    SyncEngine sync(15);
    EXPECT_FALSE(sync.engine.RecalcWarpMatOfOverlapImg());
}

// A frame's features and pixels are let go as soon as no later frame can
// read them: the partner search reaches the newest head frames, the pixel
// refinement 40 frames before the partner (in grey: a colour frame between
// the two keeps its grey image alone, but with FunctionalMode 1), and the
// scan-path recalculation every frame. Barcodes, size and flags stay for the
// whole run.
TEST(SyncMatch, FrameDataIsReleasedBeyondWhatLaterFramesRead) {
    constexpr int kHeld = 60;
    constexpr int kAll = OrvexInner::kAllSyncFrames;
    struct Case {
        const char* name;
        bool scanPathMode;
        int functionalMode;
        int headFrames;
        int keptFeatures, keptImages, keptGrey;  // newest frames that keep them
    };
    const Case cases[] = {
        {"straight sweep", false, 0, 3, 3, 3, 43},
        {"overlap mode, which may end", false, 0, 1, 3, 3, 43},
        {"long head", false, 0, 5, 5, 5, 45},
        {"scan path recalculation", true, 0, 3, kAll, kAll, kAll},
        {"scan path without recalculation (FunctionalMode 1)", true, 1, 3, 3, 43, 43},
    };
    auto colourOf = [](int i) { return cv::Mat(24, 32, CV_8UC3, cv::Scalar(i, 2 * i, 3 * i)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrvexInner engine;
        engine.m_isSynchronousMode = true;
        engine.m_scanPathMode = c.scanPathMode;
        engine.m_functionalMode = c.functionalMode;
        engine.m_numOfHeadFrames = c.headFrames;
        AKAZEMatcher& matcher = engine.m_featureMatcher.Value();
        matcher.m_AKAZEInfosOfImage.resize(kHeld);
        for (int i = 0; i < kHeld; ++i) {
            InfoOfImg& info = FileFrame(engine, colourOf(i));
            auto* image = new FrameImage();
            image->m_mat = colourOf(i);
            info.m_image.Reset(image);
            info.m_contours = std::make_unique<std::vector<std::vector<cv::Point>>>(3);
            info.m_lineSegments = std::make_unique<std::vector<QV_ContourLine>>(2);
            info.m_contourInfos.resize(3);
            info.m_lineInfos.resize(2);
            info.m_successBarcodes.resize(1);
            matcher.m_AKAZEInfosOfImage[size_t(i)].AddPatch(5, 5, 10, 10, {cv::KeyPoint(5, 5, 2)},
                                                            cv::Mat::zeros(1, 64, CV_32F));
        }
        const OrvexInner::SyncFrameReach reach = engine.SyncReadReach();
        EXPECT_EQ(reach.features, c.keptFeatures);
        EXPECT_EQ(reach.image, c.keptImages);
        EXPECT_EQ(reach.grey, c.keptGrey);
        engine.ReleaseUnreachableFrameData();
        for (int i = 0; i < kHeld; ++i) {
            const InfoOfImg& info = *engine.m_infoOfImgs[size_t(i)].Get();
            const bool features = c.keptFeatures == kAll || i >= kHeld - c.keptFeatures;
            const bool whole = c.keptImages == kAll || i >= kHeld - c.keptImages;
            const bool grey = c.keptGrey == kAll || i >= kHeld - c.keptGrey;
            EXPECT_EQ(info.m_contours != nullptr, features) << i;
            EXPECT_EQ(info.m_lineSegments != nullptr, features) << i;
            EXPECT_EQ(info.m_contourInfos.size(), features ? 3u : 0u) << i;
            EXPECT_EQ(info.m_lineInfos.capacity(), features ? 2u : 0u) << i;
            EXPECT_EQ(matcher.m_AKAZEInfosOfImage[size_t(i)].patches.size(), features ? 1u : 0u) << i;
            ASSERT_EQ(info.Image() != nullptr, grey) << i;
            if (grey) {
                // The image as it came, or its grey version to the bit.
                const cv::Mat expected = whole ? colourOf(i) : RefinementGrey(colourOf(i));
                EXPECT_EQ(info.Image()->m_mat.type(), expected.type()) << i;
                EXPECT_EQ(cv::norm(info.Image()->m_mat, expected, cv::NORM_INF), 0.0) << i;
                EXPECT_EQ(cv::norm(FrameGrey(*info.Image()), RefinementGrey(colourOf(i)), cv::NORM_INF), 0.0) << i;
            }
            EXPECT_EQ(info.m_successBarcodes.size(), 1u) << i;
            EXPECT_EQ(info.m_width, 32) << i;
        }
        // The newest frame can still be taken back.
        EXPECT_NE(engine.m_infoOfImgs.back()->Image(), nullptr);
        engine.m_AllWarpMatsBasedOnFirstImg.resize(kHeld);
        engine.deleteLastImg();
        EXPECT_EQ(engine.m_infoOfImgs.size(), size_t(kHeld - 1));
    }
}

// A frame's grey image is made once and kept with the image, which both
// roads' records share: every later reader gets the same pixels, equal to
// a fresh conversion; let go, it is made again. A grey frame is its own
// grey image, and an image from elsewhere is converted on every call.
TEST(FrameGreyTest, MadeOnceKeptWithTheImage) {
    cv::Mat colour(36, 48, CV_8UC3);
    cv::randu(colour, 0, 255);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        cv::Mat pixels;
        bool sharesPixels;  // the grey image is the image itself
    };
    const Case cases[] = {
        {"colour frame", colour, false},
        {"grey frame", grey, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameImage frame;
        c.pixels.copyTo(frame.m_mat);
        const cv::Mat first = FrameGrey(frame);
        EXPECT_EQ(cv::norm(first, grey, cv::NORM_INF), 0.0);
        EXPECT_TRUE(frame.HoldsGrey());
        EXPECT_EQ(FrameGrey(frame).data, first.data) << "made once";
        EXPECT_EQ(first.data == frame.m_mat.data, c.sharesPixels);
        ReleaseFrameGrey(&frame);
        EXPECT_FALSE(frame.HoldsGrey());
        EXPECT_EQ(cv::norm(first, grey, cv::NORM_INF), 0.0) << "a reader keeps what it was given";
        EXPECT_EQ(cv::norm(FrameGrey(frame), grey, cv::NORM_INF), 0.0);
    }
    QVMatrix plain(colour);
    EXPECT_NE(FrameGrey(plain).data, FrameGrey(plain).data);
    ReleaseFrameGrey(&plain);  // nothing to let go
    ReleaseFrameGrey(nullptr);
}

// The shift measurement windows the kept reduced images once and hands them
// to the phase correlation without a window: the correlation must then find
// the very shift and response it finds windowing copies itself, and leave its
// inputs as they are. Sizes the correlation takes as they are and one it pads.
TEST(FrameShiftTest, PrewindowedImagesCorrelateToTheBit) {
    const cv::Size sizes[] = {{320, 180}, {317, 181}};
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(size.width);
        cv::Mat texture(size.height + 8, size.width + 8, CV_8UC1);
        cv::randu(texture, 0, 255);
        cv::GaussianBlur(texture, texture, cv::Size(5, 5), 1.2);
        cv::Mat a, b, window;
        texture(cv::Rect(cv::Point(0, 0), size)).convertTo(a, CV_32F);
        texture(cv::Rect(cv::Point(5, 3), size)).convertTo(b, CV_32F);
        cv::createHanningWindow(window, size, CV_32F);
        double ownResponse = 0.0, response = 0.0;
        const cv::Point2d own = cv::phaseCorrelate(a.clone(), b.clone(), window, &ownResponse);
        cv::Mat windowedA, windowedB;
        cv::multiply(window, a, windowedA);
        cv::multiply(window, b, windowedB);
        const cv::Mat keptA = windowedA.clone(), keptB = windowedB.clone();
        const cv::Point2d shift = cv::phaseCorrelate(windowedA, windowedB, cv::noArray(), &response);
        EXPECT_EQ(shift.x, own.x);
        EXPECT_EQ(shift.y, own.y);
        EXPECT_EQ(response, ownResponse);
        EXPECT_NEAR(shift.x, -5.0, 0.5);
        EXPECT_EQ(cv::norm(windowedA, keptA, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(windowedB, keptB, cv::NORM_INF), 0.0);
    }
}

// A buffer comes back to the pool only when the matrix giving it holds its
// pixels alone; then the next matrix of its shape is that buffer.
TEST(FrameBufferPoolTest, TakesBackOnlyBuffersHeldAlone) {
    struct Case {
        const char* name;
        bool kept;
        std::function<cv::Mat(cv::Mat& holder)> given;  // `holder` may keep a share
    };
    static unsigned char foreign[24 * 32 * 3];
    const Case cases[] = {
        {"held alone", true, [](cv::Mat&) { return cv::Mat(24, 32, CV_8UC3); }},
        {"shared with another header", false,
         [](cv::Mat& holder) {
             holder.create(24, 32, CV_8UC3);
             return holder;
         }},
        {"a region of a larger matrix", false, [](cv::Mat&) { return cv::Mat(48, 32, CV_8UC3)(cv::Rect(0, 24, 32, 24)); }},
        {"memory it does not own", false, [](cv::Mat&) { return cv::Mat(24, 32, CV_8UC3, foreign); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBufferPool pool(2, 4);
        cv::Mat holder;
        cv::Mat given = c.given(holder);
        const unsigned char* pixels = given.data;
        pool.Give(given);
        EXPECT_TRUE(given.empty());
        EXPECT_EQ(pool.IdleCount(), c.kept ? 1u : 0u);
        EXPECT_EQ(pool.Take(24, 32, CV_8UC3).data == pixels, c.kept);
        EXPECT_EQ(pool.IdleCount(), 0u);
    }
    // Buffers of a pool with huge pages come back the same way.
    FrameBufferPool mapped(2, 4, FrameMemory::kLargePages);
    for (const cv::Size& size : {cv::Size(1280, 720), cv::Size(32, 24)}) {
        SCOPED_TRACE(size.width);
        cv::Mat frame = mapped.Take(size.height, size.width, CV_8UC3);
        ASSERT_TRUE(frame.isContinuous());
        frame.setTo(cv::Scalar(7, 8, 9));
        const unsigned char* pixels = frame.data;
        {
            cv::Mat reader = frame;
            mapped.Give(frame);
            EXPECT_EQ(mapped.IdleCount(), 0u) << "shared";
            EXPECT_EQ(cv::norm(reader, cv::Mat(size, CV_8UC3, cv::Scalar(7, 8, 9)), cv::NORM_INF), 0.0);
            mapped.Give(reader);  // held alone now
        }
        EXPECT_EQ(mapped.IdleCount(), 1u);
        EXPECT_EQ(mapped.Take(size.height, size.width, CV_8UC3).data, pixels);
    }
    // Another shape is never served from a buffer of this one.
    FrameBufferPool pool(2, 4);
    cv::Mat given(24, 32, CV_8UC3);
    pool.Give(given);
    const cv::Mat grey = pool.Take(24, 32, CV_8UC1);
    EXPECT_EQ(grey.size(), cv::Size(32, 24));
    EXPECT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(pool.IdleCount(), 1u);
}

// A pool with huge pages carves a frame's image and grey copy one after the
// other from its store, beginning on a huge page, and a freed buffer's space
// serves the next frame. A buffer that outlives the pool keeps its pixels,
// and a header made from it and created anew takes other memory: the store
// goes only with the last buffer.
TEST(FrameBufferPoolTest, LargePageBuffersShareTheirPagesAndOutliveThePool) {
    cv::Mat kept, copy;
    {
        FrameBufferPool pool(0, 0, FrameMemory::kLargePages);  // keeps no idle buffer
        cv::Mat image = pool.Take(720, 1280, CV_8UC3), grey = pool.Take(720, 1280, CV_8UC1);
        if (!kLargePageStoresOnHeap) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data) % kLargePageBytes, 0u);
            EXPECT_EQ(grey.data, image.data + image.total() * image.elemSize()) << "carved after the image";
        }
        const unsigned char* imagePixels = image.data;
        image.release();
        cv::Mat next = pool.Take(720, 1280, CV_8UC3);
        if (!kLargePageStoresOnHeap) {
            EXPECT_EQ(next.data, imagePixels) << "the freed image's space";
        }
        next.setTo(cv::Scalar(3, 4, 5));
        kept = next;
        copy = next;
    }
    EXPECT_EQ(cv::norm(kept, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(3, 4, 5)), cv::NORM_INF), 0.0);
    copy.create(10, 10, CV_32FC1);  // leaves the pool's memory
    copy.setTo(1.0);
    EXPECT_NE(copy.data, kept.data);
    kept.release();  // the store goes with it
    EXPECT_EQ(copy.at<float>(9, 9), 1.0f);
}

// Idle buffers stay few: per shape, and of all shapes, the oldest going first.
TEST(FrameBufferPoolTest, IdleBuffersAreBounded) {
    FrameBufferPool pool(2, 3);
    std::vector<const unsigned char*> colour, grey;
    for (int i = 0; i < 3; ++i) {
        cv::Mat m(24, 32, CV_8UC3);
        colour.push_back(m.data);
        pool.Give(m);
    }
    EXPECT_EQ(pool.IdleCount(), 2u) << "two of one shape";
    for (int i = 0; i < 2; ++i) {
        cv::Mat m(24, 32, CV_8UC1);
        grey.push_back(m.data);
        pool.Give(m);
    }
    EXPECT_EQ(pool.IdleCount(), 3u) << "three in all";
    // The third colour buffer was not kept (two of its shape were idle); the
    // first was pushed out by the second grey one.
    EXPECT_EQ(pool.Take(24, 32, CV_8UC3).data, colour[1]);
    EXPECT_EQ(pool.IdleCount(), 2u);
    const cv::Mat first = pool.Take(24, 32, CV_8UC1), second = pool.Take(24, 32, CV_8UC1);
    EXPECT_EQ(first.data, grey[0]);
    EXPECT_EQ(second.data, grey[1]);
}

// A frame on pooled buffers gives its grey copy back when it lets it go and
// nobody else holds it, and its image when it goes; the next frame's grey
// copy and image are those buffers, with its own pixels. A grey copy a reader
// still holds, and a grey frame's image, are not given back.
TEST(FrameGreyTest, PooledFrameGivesItsBuffersBack) {
    auto pool = std::make_shared<FrameBufferPool>(2, 4);
    cv::Mat colours[2], greys[2];
    for (int i = 0; i < 2; ++i) {
        colours[i].create(36, 48, CV_8UC3);
        cv::randu(colours[i], 0, 255);
        cv::cvtColor(colours[i], greys[i], cv::COLOR_BGR2GRAY);
    }
    const unsigned char* imagePixels = nullptr;
    const unsigned char* greyPixels = nullptr;
    cv::Mat keptByReader;
    {
        FrameImage frame(pool);
        frame.m_mat = pool->Take(36, 48, CV_8UC3);
        colours[0].copyTo(frame.m_mat);
        imagePixels = frame.m_mat.data;
        greyPixels = frame.Grey().data;
        EXPECT_EQ(cv::norm(frame.Grey(), greys[0], cv::NORM_INF), 0.0);
        frame.ReleaseGrey();
        EXPECT_EQ(pool->IdleCount(), 1u);
        keptByReader = frame.Grey();
        EXPECT_EQ(keptByReader.data, greyPixels) << "made again in the buffer it gave back";
        frame.ReleaseGrey();
        EXPECT_EQ(pool->IdleCount(), 0u) << "a reader holds it";
    }
    EXPECT_EQ(pool->IdleCount(), 1u) << "the image came back";
    FrameImage next(pool);
    next.m_mat = pool->Take(36, 48, CV_8UC3);
    EXPECT_EQ(next.m_mat.data, imagePixels);
    colours[1].copyTo(next.m_mat);
    EXPECT_EQ(cv::norm(next.Grey(), greys[1], cv::NORM_INF), 0.0);
    EXPECT_NE(next.Grey().data, keptByReader.data);
    EXPECT_EQ(cv::norm(keptByReader, greys[0], cv::NORM_INF), 0.0) << "the reader's pixels stay";

    FrameImage greyFrame(pool);
    greys[1].copyTo(greyFrame.m_mat);
    EXPECT_EQ(greyFrame.Grey().data, greyFrame.m_mat.data);
    greyFrame.ReleaseGrey();
    EXPECT_EQ(pool->IdleCount(), 0u);
    EXPECT_EQ(cv::norm(greyFrame.m_mat, greys[1], cv::NORM_INF), 0.0);
}

// The pixel refinement ties a frame to the earliest frame it overlaps by
// about three quarters, measured in the frame's own pixels: frames that lie
// in a part of the common plane drawn at half scale (the far end of a long
// sweep in frame 0's plane) still get the anchor a quarter of a frame back,
// not one that overlaps them by half.
TEST(PixelRefinementTest, AnchorIsAQuarterOfAFrameBackInThePlacedFramesOwnPixels) {
    constexpr int kW = 640, kH = 360;
    const cv::Mat texture = fixtures::MakeNoisePanorama(2000, kH, true, 7);
    cv::Mat blurred;
    cv::GaussianBlur(texture, blurred, cv::Size(0, 0), 1.5);
    const auto frameAt = [&](int x) { return blurred(cv::Rect(x, 0, kW, kH)).clone(); };
    // Common coordinates: the frames' pixels at half scale, shifted.
    const auto commonFrom = [](int x) { return cv::Matx33d(0.5, 0, 0.5 * x + 30, 0, 0.5, 11, 0, 0, 1); };
    const int placedX = 1200, partnerX = placedX - 45;
    // Earliest first; the third is the earliest within a quarter of a frame
    // (160 px); at half scale the first two lie within 160 common pixels too.
    const int earlierX[] = {placedX - 300, placedX - 220, placedX - 150, placedX - 100, placedX - 60};
    std::vector<cv::Mat> images;
    std::vector<PixelRefinementFrame> earlier;
    for (int x : earlierX) images.push_back(frameAt(x));
    for (size_t i = 0; i < images.size(); ++i)
        earlier.push_back({commonFrom(earlierX[i]), [&images, i] { return images[i]; }});
    const cv::Mat partnerImage = frameAt(partnerX);
    const PixelRefinementFrame partner{commonFrom(partnerX), [&] { return partnerImage; }};
    // Off by a little, as a keypoint warp is.
    QVMatrix warp(cv::Mat(commonFrom(placedX) * cv::Matx33d(1, 0, 0.6, 0, 1, -0.4, 0, 0, 1)));
    int anchor = kAnchorNotSearched;
    ASSERT_TRUE(RefineWarpByFramePixels(frameAt(placedX), partner, earlier, warp, &anchor));
    EXPECT_EQ(anchor, 2);
    // The refined warp puts the frame where it lies.
    const cv::Point2d centre = ApplyHomography(cv::Matx33d(warp.m_mat), cv::Point2d(kW / 2, kH / 2));
    const cv::Point2d truth = ApplyHomography(commonFrom(placedX), cv::Point2d(kW / 2, kH / 2));
    EXPECT_LT(cv::norm(centre - truth), 0.1);
}
