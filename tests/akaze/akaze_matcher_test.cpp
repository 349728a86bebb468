// Keypoint matcher: patch size, patch centres, the duplicate walk, the caches
// of the synchronous store and of threaded records, the three ways to match
// a pair, sharing one matcher between threads, and inputs that must give 0.

#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/geometry/ransac.h"

#include "fixtures/KeypointScenes.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using namespace quenvale;

const cv::Mat& Scene() {
    static const cv::Mat scene = fixtures::MakeTexturedScene(2600, 1700, 21, false);
    return scene;
}

const cv::Size kFrame(1280, 720);
const fixtures::FramePose kPose1{{1300, 850}, 0.0, 1.0};
const fixtures::FramePose kPose2{{1520, 880}, 0.4, 1.02};
// Whole frames recover the warp within 2 px at the corners (the known-warp
// table of the matching tests). Patch matching keeps at most 15 keypoints per
// patch: its four pairs come from fewer, closer candidates, and a 1-2 px
// keypoint error (within the RANSAC bound of 2.25 px) grows towards the
// corners.
constexpr double kPatchCornerTolerance = 3.0;
constexpr double kWholeCornerTolerance = 2.0;

struct Pair {
    cv::Mat image1, image2;
    cv::Matx33d truth;
    std::vector<cv::Point> points1, points2;  // match points as contour matching gives them
};

// Two frames of the scene with a handful of exact match points.
Pair MakePair(const fixtures::FramePose& pose1 = kPose1, const fixtures::FramePose& pose2 = kPose2,
              cv::Size size = kFrame) {
    Pair p;
    p.image1 = fixtures::CutFrame(Scene(), pose1, size);
    p.image2 = fixtures::CutFrame(Scene(), pose2, size);
    p.truth = fixtures::Frame2ToFrame1(pose1, size, pose2, size);
    const cv::Matx33d inv = p.truth.inv();
    for (const cv::Point2d q : {cv::Point2d(400, 150), cv::Point2d(1150, 170), cv::Point2d(1100, 600),
                                cv::Point2d(420, 580)}) {
        const cv::Vec3d in2 = inv * cv::Vec3d(q.x, q.y, 1.0);
        p.points1.emplace_back(static_cast<int>(q.x), static_cast<int>(q.y));
        p.points2.emplace_back(static_cast<int>(in2[0] / in2[2]), static_cast<int>(in2[1] / in2[2]));
    }
    return p;
}

AKAZEImgData Data(const cv::Mat& image, int slot, const std::vector<cv::Point>& points) {
    AKAZEImgData d;
    d.image = &image;
    d.slotIndex = slot;
    d.matchPoints = points;
    return d;
}

// ---- patch size ----

TEST(AKAZEMatcherPatchSize, FixedByTheFirstMatch) {
    const struct {
        int cols;
        int side;
    } cases[] = {{1280, 200}, {999, 200}, {255, 52}, {100, 50}, {20000, 200}};
    for (const auto& c : cases) {
        AKAZEMatcher matcher;
        EXPECT_TRUE(matcher.m_isPatchSizeUnset);
        matcher.FixPatchSize(c.cols);
        EXPECT_FALSE(matcher.m_isPatchSizeUnset);
        EXPECT_EQ(matcher.m_patchWidth, c.side) << c.cols;
        EXPECT_EQ(matcher.m_patchHeight, c.side) << c.cols;
        matcher.FixPatchSize(640);  // later widths change nothing
        EXPECT_EQ(matcher.m_patchWidth, c.side) << c.cols;
    }
    // Several threads at once: one size, fixed once.
    AKAZEMatcher shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&shared] { shared.FixPatchSize(1280); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.m_patchWidth, 200);
}

// ---- patch centres ----

TEST(CalcPatchCentres, CornerCentresThinningAndClamping) {
    const cv::Mat image(720, 1280, CV_8UC1, cv::Scalar(0));
    std::vector<AKAZEPatchCentre> a, b;

    // One pair: d = (10, -4); m = 1, so only the pair's own patches.
    CalcPatchCentres(Data(image, 0, {{400, 300}}), Data(image, 1, {{390, 304}}), 100, 100, true, a, b);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].centre, cv::Point(400, 300));
    EXPECT_EQ(b[0].centre, cv::Point(390, 304));

    // The second point lies within 100 of the first and is thinned; the
    // first appended corner centre (100 + 10, 100 + ...) moves into place 2.
    CalcPatchCentres(Data(image, 0, {{400, 300}, {450, 350}, {900, 300}}),
                     Data(image, 1, {{397, 301}, {447, 352}, {896, 299}}), 100, 100, true, a, b);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].centre, cv::Point(400, 300));
    EXPECT_EQ(a[1].centre, cv::Point(900, 300));
    EXPECT_EQ(a[2].centre, cv::Point(103, 100));  // (103, 99) clamped to halfH
    EXPECT_EQ(b[2].centre, cv::Point(100, 100));  // (96, 100) clamped

    // Clamping into the frame: (5, 5) and (1275, 715).
    CalcPatchCentres(Data(image, 0, {{5, 5}, {1275, 715}}), Data(image, 1, {{5, 5}, {1275, 715}}), 100,
                     100, true, a, b);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].centre, cv::Point(100, 100));
    EXPECT_EQ(a[1].centre, cv::Point(1180, 620));

    // No match points: no patches.
    CalcPatchCentres(Data(image, 0, {}), Data(image, 1, {}), 100, 100, true, a, b);
    EXPECT_TRUE(a.empty());
}

TEST(CalcPatchCentres, OffsetRoundingOfTheTwoForms) {
    // dx = -3.5: the corner centre (1180, 100) + d becomes 1176 in the
    // synchronous form (1176.5 truncated) and 1177 in the threaded form
    // (1180 + (int)-3.5). Crowded match points move it into the used places.
    const cv::Mat image(720, 1280, CV_8UC1, cv::Scalar(0));
    const std::vector<cv::Point> p1 = {{600, 300}, {650, 320}, {620, 350}, {640, 330}};
    const std::vector<cv::Point> p2 = {{603, 300}, {654, 320}, {623, 350}, {644, 330}};
    std::vector<AKAZEPatchCentre> a, b;
    CalcPatchCentres(Data(image, 0, p1), Data(image, 1, p2), 100, 100, true, a, b);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].centre, cv::Point(600, 300));
    EXPECT_EQ(a[1].centre, cv::Point(100, 100));  // (96, 100) clamped
    EXPECT_EQ(a[2].centre, cv::Point(1176, 100));
    EXPECT_EQ(a[3].centre, cv::Point(100, 620));
    CalcPatchCentres(Data(image, 0, p1), Data(image, 1, p2), 100, 100, false, a, b);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[2].centre, cv::Point(1177, 100));
}

// ---- duplicate walk ----

TEST(RemoveDuplicateKeypoints, BackwardWalk) {
    const cv::Point2f X(10.2f, 20.9f), Xs(10.8f, 20.1f), Y(30.f, 5.f), Ys(30.5f, 5.5f);
    const struct {
        const char* name;
        std::vector<cv::Point2f> in, out;
    } cases[] = {
        {"X Y Y X keeps X Y Y", {X, Y, Ys, Xs}, {X, Y, Ys}},
        {"X Y X Y keeps X Y", {X, Y, Xs, Ys}, {X, Y}},
        {"X X X keeps X", {X, Xs, X}, {X}},
        {"distinct", {X, Y}, {X, Y}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<cv::KeyPoint> kps;
        std::vector<std::pair<int, int>> origins;
        for (size_t i = 0; i < c.in.size(); ++i) {
            kps.emplace_back(c.in[i], 30.f);
            origins.emplace_back(0, static_cast<int>(i));
        }
        RemoveDuplicateKeypoints(kps, &origins);
        ASSERT_EQ(kps.size(), c.out.size()) << c.name;
        ASSERT_EQ(origins.size(), c.out.size()) << c.name;
        for (size_t i = 0; i < kps.size(); ++i) EXPECT_EQ(kps[i].pt, c.out[i]) << c.name;
    }
}

// ---- records ----

TEST(AKAZEInfoOfImage, AddPatchCopiesAndCounts) {
    AKAZEInfoOfImage info;
    EXPECT_FALSE(info.isComputed);
    EXPECT_TRUE(info.isByPatches);
    cv::Mat desc = cv::Mat::ones(1, 64, CV_32F);
    info.AddPatch(300, 200, 200, 200, {cv::KeyPoint(310.f, 190.f, 30.f)}, desc);
    desc.setTo(5.f);  // the record holds its own pixels
    ASSERT_EQ(info.patchCount, 1);
    EXPECT_EQ(info.patches[0].descriptors.at<float>(0, 0), 1.f);
    info.MakeWholeFrame({}, cv::Mat());
    EXPECT_FALSE(info.isByPatches);
    EXPECT_EQ(info.patchCount, 1);
    EXPECT_EQ(info.patches[0].width, 0);
}

TEST(AKAZEMatcherStore, OneEntryPerCallAndDeletion) {
    AKAZEMatcher matcher;
    ASSERT_EQ(matcher.m_AKAZEInfosOfImage.size(), 1u);
    const Pair p = MakePair();
    cv::Mat warp;
    for (int k = 0; k < 3; ++k) {
        AKAZEImgData f1 = Data(p.image1, k, p.points1), f2 = Data(p.image2, k + 1, p.points2);
        MatchAKAZEInPatches(matcher, f1, f2, warp, k != 1);
    }
    // A frame without an image still keeps the store in step.
    AKAZEImgData none1, none2;
    EXPECT_EQ(MatchAKAZEInPatches(matcher, none1, none2, warp, true), 0);
    ASSERT_EQ(matcher.m_AKAZEInfosOfImage.size(), 5u);
    EXPECT_FALSE(matcher.m_AKAZEInfosOfImage[2].isByPatches);  // the whole-frame call
    matcher.m_AKAZEInfosOfImage[3].patchCount = 77;             // marker
    matcher.DeleteImgInfo(1);
    ASSERT_EQ(matcher.m_AKAZEInfosOfImage.size(), 4u);
    EXPECT_EQ(matcher.m_AKAZEInfosOfImage[2].patchCount, 77);
}

// ---- synchronous matching and its cache ----

TEST(MatchAKAZEInPatches, RecoversTheWarpAndServesFrameOnesPatchesTheSecondTime) {
    const Pair p = MakePair();
    AKAZEMatcher matcher;
    matcher.m_AKAZEInfosOfImage.resize(3);
    cv::Mat warp;
    AKAZEImgData f1 = Data(p.image1, 1, p.points1), f2 = Data(p.image2, 2, p.points2);
    ransac_testing::ResetThreadGenerator();
    ASSERT_EQ(MatchAKAZEInPatches(matcher, f1, f2, warp, true), 1);
    EXPECT_LE(fixtures::MaxCornerError(warp, p.truth, kFrame), kPatchCornerTolerance);
    const int first = matcher.DetectionCount();
    const int patches = matcher.m_AKAZEInfosOfImage[1].patchCount;
    ASSERT_GT(patches, 0);
    EXPECT_EQ(first, 2 * patches);  // both frames' patches detected
    // Frame 1's stored patches serve the second match; frame 2's are always
    // detected.
    AKAZEImgData g1 = Data(p.image1, 1, p.points1), g2 = Data(p.image2, 2, p.points2);
    cv::Mat again;
    ransac_testing::ResetThreadGenerator();
    ASSERT_EQ(MatchAKAZEInPatches(matcher, g1, g2, again, true), 1);
    EXPECT_EQ(matcher.DetectionCount() - first, patches);
    EXPECT_EQ(0, cv::norm(warp, again, cv::NORM_INF));
    EXPECT_EQ(matcher.m_AKAZEInfosOfImage[1].patchCount, patches);

    // Whole frames: frame 1's entry becomes a whole-frame entry and serves
    // the next whole-frame match.
    cv::Mat whole;
    AKAZEImgData w1 = Data(p.image1, 1, {}), w2 = Data(p.image2, 2, {});
    ASSERT_EQ(MatchAKAZEInPatches(matcher, w1, w2, whole, false), 1);
    EXPECT_LE(fixtures::MaxCornerError(whole, p.truth, kFrame), kWholeCornerTolerance);
    EXPECT_FALSE(matcher.m_AKAZEInfosOfImage[1].isByPatches);
    const int before = matcher.DetectionCount();
    AKAZEImgData v1 = Data(p.image1, 1, {}), v2 = Data(p.image2, 2, {});
    ASSERT_EQ(MatchAKAZEInPatches(matcher, v1, v2, whole, false), 1);
    EXPECT_EQ(matcher.DetectionCount() - before, 1);  // frame 2 only
}

// ---- threaded matching and its records ----

TEST(MatchAKAZEInOverlapPatches, RecordsServeLaterMatches) {
    const Pair p = MakePair();
    AKAZEMatcher matcher;
    std::mutex decodedFrames;
    AKAZEInfoOfImage info1, info2;
    cv::Mat warp;
    AKAZEImgData f1 = Data(p.image1, 0, p.points1), f2 = Data(p.image2, 1, p.points2);
    ransac_testing::ResetThreadGenerator();
    ASSERT_EQ(MatchAKAZEInOverlapPatches(matcher, f1, f2, info1, info2, warp, decodedFrames, true), 1);
    EXPECT_LE(fixtures::MaxCornerError(warp, p.truth, kFrame), kPatchCornerTolerance);
    EXPECT_TRUE(info1.isComputed);
    EXPECT_TRUE(info1.isByPatches);
    EXPECT_GT(info1.patchCount, 0);
    const int detections = matcher.DetectionCount();
    // The same pair again: every patch comes from the records.
    AKAZEImgData g1 = Data(p.image1, 0, p.points1), g2 = Data(p.image2, 1, p.points2);
    cv::Mat again;
    ransac_testing::ResetThreadGenerator();
    ASSERT_EQ(MatchAKAZEInOverlapPatches(matcher, g1, g2, info1, info2, again, decodedFrames, true), 1);
    EXPECT_EQ(matcher.DetectionCount(), detections);
    EXPECT_EQ(0, cv::norm(warp, again, cv::NORM_INF));

    // Whole frames turn the records into whole-frame records, which then
    // serve patches too.
    AKAZEImgData w1 = Data(p.image1, 0, {}), w2 = Data(p.image2, 1, {});
    ASSERT_EQ(MatchAKAZEInOverlapPatches(matcher, w1, w2, info1, info2, warp, decodedFrames, false), 1);
    EXPECT_FALSE(info1.isByPatches);
    EXPECT_EQ(info1.patchCount, 1);
    const int wholeDetections = matcher.DetectionCount();
    AKAZEImgData h1 = Data(p.image1, 0, p.points1), h2 = Data(p.image2, 1, p.points2);
    MatchAKAZEInOverlapPatches(matcher, h1, h2, info1, info2, warp, decodedFrames, true);
    EXPECT_EQ(matcher.DetectionCount(), wholeDetections);
    EXPECT_EQ(info1.patchCount, 1);  // a whole-frame record takes no patches
}

TEST(CalcAKAZEOfPatches, ServesWithinTwentyPixels) {
    const Pair p = MakePair();
    AKAZEMatcher matcher;
    matcher.FixPatchSize(1280);
    std::mutex decodedFrames;
    AKAZEInfoOfImage info;
    info.isComputed = true;
    info.AddPatch(300, 200, 200, 200, {cv::KeyPoint(310.f, 190.f, 30.f)}, cv::Mat::ones(1, 64, CV_32F));
    AKAZEImgData frame = Data(p.image1, 0, {});
    std::vector<AKAZEPatchCentre> centres = {{{312, 215}, false}, {{312, 216}, false}};
    std::vector<std::vector<cv::KeyPoint>> kps;
    std::vector<cv::Mat> desc;
    CalcAKAZEOfPatches(matcher, frame, info, centres, 100, 100, decodedFrames, kps, desc);
    EXPECT_TRUE(centres[0].served);   // about 19.2 px away
    EXPECT_FALSE(centres[1].served);  // 20 px away
    ASSERT_EQ(kps[0].size(), 1u);
    EXPECT_EQ(matcher.DetectionCount(), 1);
    EXPECT_EQ(info.patchCount, 1);  // a computed record is not changed here

    // A whole-frame record: strict half-side bounds around the centre.
    AKAZEInfoOfImage whole;
    whole.isComputed = true;
    whole.MakeWholeFrame({cv::KeyPoint(400.f, 300.f, 30.f), cv::KeyPoint(399.5f, 300.f, 30.f)},
                         cv::Mat::ones(2, 64, CV_32F));
    std::vector<AKAZEPatchCentre> one = {{{300, 300}, false}};
    CalcAKAZEOfPatches(matcher, frame, whole, one, 100, 100, decodedFrames, kps, desc);
    EXPECT_TRUE(one[0].served);
    ASSERT_EQ(kps[0].size(), 1u);
    EXPECT_EQ(kps[0][0].pt.x, 399.5f);
    EXPECT_EQ(desc[0].rows, 1);
}

// ---- whole-frame matching in overlap mode ----

TEST(MatchAKAZEInWholeImg, OverlapRegionsAndCropOffsets) {
    const Pair p = MakePair();
    AKAZEMatcher matcher;
    std::mutex decodedFrames;
    const std::vector<cv::Point> full = {{0, 0}, {1280, 0}, {1280, 720}, {0, 720}};
    {
        AKAZEInfoOfImage info1, info2;
        AKAZEImgData f1 = Data(p.image1, 0, {}), f2 = Data(p.image2, 1, {});
        cv::Mat warp;
        ransac_testing::ResetThreadGenerator();
        ASSERT_EQ(MatchAKAZEInWholeImg(matcher, f1, f2, info1, info2, warp, decodedFrames, full, full, 0, 0), 1);
        EXPECT_LE(fixtures::MaxCornerError(warp, p.truth, kFrame), kWholeCornerTolerance);
        EXPECT_TRUE(info1.isComputed);
        EXPECT_FALSE(info1.isByPatches);
        // Regions that hold no keypoint leave nothing to match.
        const std::vector<cv::Point> sliver = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
        AKAZEImgData g1 = Data(p.image1, 0, {}), g2 = Data(p.image2, 1, {});
        EXPECT_EQ(MatchAKAZEInWholeImg(matcher, g1, g2, info1, info2, warp, decodedFrames, sliver, full, 0, 0), 0);
        // A malformed region gives 0.
        EXPECT_EQ(MatchAKAZEInWholeImg(matcher, g1, g2, info1, info2, warp, decodedFrames, {}, full, 0, 0), 0);
    }
    {
        // Crops at offset (5, 0): keypoints are stored in frame pixels.
        const cv::Mat crop1 = p.image1(cv::Rect(5, 0, 1275, 720)), crop2 = p.image2(cv::Rect(5, 0, 1275, 720));
        AKAZEInfoOfImage info1, info2;
        AKAZEImgData f1 = Data(crop1, 0, {}), f2 = Data(crop2, 1, {});
        cv::Mat warp;
        MatchAKAZEInWholeImg(matcher, f1, f2, info1, info2, warp, decodedFrames, {}, {}, 5, 0);
        std::vector<cv::KeyPoint> direct;
        cv::Mat desc;
        matcher.Detect(crop1, direct, desc, false);
        ASSERT_EQ(info1.patches.size(), 1u);
        ASSERT_EQ(info1.patches[0].keypoints.size(), direct.size());
        for (size_t k = 0; k < direct.size(); ++k)
            EXPECT_EQ(info1.patches[0].keypoints[k].pt, direct[k].pt + cv::Point2f(5, 0));
    }
}

// ---- threads sharing one matcher ----

TEST(AKAZEMatcherThreads, TwoThreadsMatchAsSerial) {
    const Pair a = MakePair();
    const Pair b = MakePair({{900, 700}, 0.0, 1.0}, {{1100, 760}, -0.5, 0.97});
    auto run = [](AKAZEMatcher& matcher, std::mutex& m, const Pair& p, cv::Mat& warp) {
        AKAZEInfoOfImage info1, info2;
        AKAZEImgData f1 = Data(p.image1, 0, p.points1), f2 = Data(p.image2, 1, p.points2);
        ransac_testing::ResetThreadGenerator();
        int r = MatchAKAZEInOverlapPatches(matcher, f1, f2, info1, info2, warp, m, true);
        AKAZEImgData g1 = Data(p.image1, 0, {}), g2 = Data(p.image2, 1, {});
        cv::Mat whole;
        r += MatchAKAZEInOverlapPatches(matcher, g1, g2, info1, info2, whole, m, false);
        warp.push_back(whole);
        return r;
    };
    AKAZEMatcher serial;
    std::mutex serialMutex;
    cv::Mat wa, wb;
    ASSERT_EQ(run(serial, serialMutex, a, wa), 2);
    ASSERT_EQ(run(serial, serialMutex, b, wb), 2);

    AKAZEMatcher shared;
    std::mutex sharedMutex;
    cv::Mat ta, tb;
    int ra = 0, rb = 0;
    std::thread t1([&] { ra = run(shared, sharedMutex, a, ta); });
    std::thread t2([&] { rb = run(shared, sharedMutex, b, tb); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra, 2);
    EXPECT_EQ(rb, 2);
    EXPECT_EQ(0, cv::norm(wa, ta, cv::NORM_INF));
    EXPECT_EQ(0, cv::norm(wb, tb, cv::NORM_INF));
}

// ---- inputs that give 0 ----

TEST(AKAZEMatcherRobustness, SmallUniformAndMirroredFramesGiveZero) {
    const Pair p = MakePair();
    const cv::Mat uniform(720, 1280, CV_8UC1, cv::Scalar(128));
    const cv::Mat tiny = p.image1(cv::Rect(0, 0, 40, 40));
    // Shorter than the patch side (200 for 1280-wide frames).
    const cv::Mat shallow1 = p.image1(cv::Rect(0, 300, 1280, 150));
    const cv::Mat shallow2 = p.image2(cv::Rect(0, 300, 1280, 150));
    cv::Mat mirrored;
    cv::flip(p.image1, mirrored, 1);
    const struct {
        const char* name;
        const cv::Mat* a;
        const cv::Mat* b;
    } cases[] = {
        {"uniform", &uniform, &uniform},
        {"under 52 px", &tiny, &tiny},
        {"shorter than the patch", &shallow1, &shallow2},
        {"mirrored", &p.image1, &mirrored},
    };
    for (const auto& c : cases) {
        for (bool byPatches : {true, false}) {
            AKAZEMatcher matcher;
            matcher.m_AKAZEInfosOfImage.resize(2);
            std::mutex decodedFrames;
            cv::Mat warp;
            const std::vector<cv::Point> pts = {{20, 20}, {640, 70}};
            AKAZEImgData f1 = Data(*c.a, 0, pts), f2 = Data(*c.b, 1, pts);
            ransac_testing::ResetThreadGenerator();
            EXPECT_EQ(MatchAKAZEInPatches(matcher, f1, f2, warp, byPatches), 0) << c.name;
            AKAZEInfoOfImage i1, i2;
            AKAZEImgData g1 = Data(*c.a, 0, pts), g2 = Data(*c.b, 1, pts);
            EXPECT_EQ(MatchAKAZEInOverlapPatches(matcher, g1, g2, i1, i2, warp, decodedFrames, byPatches), 0)
                << c.name;
        }
    }
    // A patch side fixed by a narrow first frame (50) is below what the
    // detector needs: patches give nothing, whole frames still match.
    AKAZEMatcher narrow;
    narrow.FixPatchSize(200);
    narrow.m_AKAZEInfosOfImage.resize(2);
    cv::Mat warp;
    AKAZEImgData f1 = Data(p.image1, 0, p.points1), f2 = Data(p.image2, 1, p.points2);
    EXPECT_EQ(MatchAKAZEInPatches(narrow, f1, f2, warp, true), 0);
    AKAZEImgData g1 = Data(p.image1, 0, {}), g2 = Data(p.image2, 1, {});
    ransac_testing::ResetThreadGenerator();
    EXPECT_EQ(MatchAKAZEInPatches(narrow, g1, g2, warp, false), 1);
}

}  // namespace
