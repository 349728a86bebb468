// Keypoint matching of two frames: the geometric filters on small tables and
// the whole chain (detection, descriptor matching, RANSAC, selection, checks,
// warp) on frames cut from one scene with known warps.

#include "qcx_orvex/AKAZE-opencv/AKAZEMatching.h"
#include "qcx_orvex/AKAZE-opencv/newAKAZE.h"
#include "qcx_orvex/geometry/ransac.h"

#include "fixtures/KeypointScenes.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using namespace quenvale;

// ---- line angles and collinearity ----

TEST(KeypointLineAngle, VerticalAndSteepLines) {
    EXPECT_EQ(KeypointLineAngle(cv::Point2d(3, 0), cv::Point2d(3, 50)), 90.0);
    EXPECT_NEAR(KeypointLineAngle(cv::Point2d(0, 0), cv::Point2d(1, 100)), -89.427, 1e-3);
    // The y axis points up: a line going down to the right has a negative angle.
    EXPECT_NEAR(KeypointLineAngle(cv::Point2d(0, 0), cv::Point2d(10, 10)), -45.0, 1e-9);
    EXPECT_NEAR(KeypointLineAngle(cv::Point2d(10, 10), cv::Point2d(0, 0)), -45.0, 1e-9);
}

TEST(IsFourPointsNonCollinear, Table) {
    const struct {
        const char* name;
        cv::Point2f p[4];
        bool expected;
    } cases[] = {
        {"rectangle", {{0, 0}, {400, 0}, {400, 300}, {0, 300}}, true},
        {"three on a line", {{0, 0}, {100, 0}, {200, 1}, {50, 300}}, false},
        {"three within 5 degrees", {{0, 0}, {100, 0}, {200, 16}, {50, 300}}, false},
        {"three at 6 degrees", {{0, 0}, {100, 0}, {200, 21}, {50, 300}}, true},
        {"vertical triple", {{10, 0}, {10, 100}, {11, 200}, {300, 50}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFourPointsNonCollinear(c.p[0], c.p[1], c.p[2], c.p[3]), c.expected) << c.name;
        // Argument order does not matter.
        EXPECT_EQ(IsFourPointsNonCollinear(c.p[3], c.p[1], c.p[0], c.p[2]), c.expected) << c.name;
    }
}

// ---- sample check ----

std::vector<cv::Point2d> Moved(const std::vector<cv::Point2d>& s, double sx, double sy, double tx,
                               double ty) {
    std::vector<cv::Point2d> out;
    for (const cv::Point2d& p : s) out.emplace_back(p.x * sx + tx, p.y * sy + ty);
    return out;
}

TEST(VerifyRansacSample, Table) {
    // 1280 x 720 frame: minLength 128, minScaleLength 36.
    const double minScale = 36.0, minLength = 128.0;
    const std::vector<cv::Point2d> tri = {{100, 100}, {700, 150}, {300, 600}};
    const struct {
        const char* name;
        std::vector<cv::Point2d> s1, s2;
        bool expected;
    } cases[] = {
        {"shifted copy", tri, Moved(tri, 1, 1, -250, 20), true},
        {"scaled by 1.05", tri, Moved(tri, 1.05, 1.05, 3, 4), true},
        {"empty frame-1 sample", {}, tri, false},
        {"empty frame-2 sample", tri, {}, false},
        {"mirrored in x", tri, Moved(tri, -1, 1, 1280, 0), false},
        {"mirrored in y", tri, Moved(tri, 1, -1, 0, 720), false},
        {"anisotropic scale", tri, Moved(tri, 1.3, 1.0, 0, 0), false},
        {"side below minLength", {{100, 100}, {200, 100}, {150, 400}},
         Moved({{100, 100}, {200, 100}, {150, 400}}, 1, 1, 5, 5), false},
        {"collinear", {{100, 100}, {500, 102}, {900, 104}}, Moved({{100, 100}, {500, 102}, {900, 104}}, 1, 1, 0, 0),
         false},
        // Two frame-2 points coincide: a zero length must fail, never pass
        // through a division by zero.
        {"zero length in frame 2", tri, {{0, 0}, {600, 50}, {0, 0}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VerifyRansacSample(c.s1, c.s2, minScale, minLength), c.expected) << c.name;
}

// ---- combining the RANSAC runs ----

TEST(CombineRansacInliers, ARunWithoutAModelContributesNothing) {
    // Pairs on one line y = 360 (identity), one pair off the line, and pairs
    // slid 60 px along the line in frame 2 (outliers that stay collinear).
    // Almost every sample is degenerate, so some runs find no model and
    // leave an all-ones mask behind a stale, valid sample.
    std::vector<cv::Point2f> p1, p2;
    for (int k = 0; k < 1000; ++k) {
        const cv::Point2f p(100.f + 1.08f * k, 360.f);
        p1.push_back(p);
        p2.push_back(p);
    }
    p1.emplace_back(640.f, 100.f);
    p2.emplace_back(640.f, 100.f);
    const size_t firstOutlier = p1.size();
    for (int k = 0; k < 10; ++k) {
        p1.emplace_back(105.5f + 100.f * k, 360.f);
        p2.emplace_back(165.5f + 100.f * k, 360.f);
    }
    // The same generator sequence as the combination uses: some runs fail,
    // some succeed.
    ransac_testing::ResetThreadGenerator();
    int failed = 0, succeeded = 0;
    {
        std::vector<cv::Point2d> a, b;
        cv::Mat errors;
        for (int run = 0; run < 10; ++run) {
            std::vector<uchar> mask;
            (FindAffineMatRansac(p2, p1, 1.5, mask, a, b, errors) ? succeeded : failed) += 1;
        }
    }
    ASSERT_GT(failed, 0);
    ASSERT_GT(succeeded, 0);

    ransac_testing::ResetThreadGenerator();
    std::vector<cv::Point2d> sample1, sample2;
    const std::vector<uchar> combined = CombineRansacInliers(p1, p2, 36.0, 128.0, sample1, sample2);
    ASSERT_EQ(combined.size(), p1.size());
    for (size_t i = firstOutlier; i < combined.size(); ++i) EXPECT_EQ(combined[i], 0) << i;
    EXPECT_GE(std::count(combined.begin(), combined.begin() + firstOutlier, 1), 1000);
    EXPECT_EQ(sample1.size(), 3u);
}

// ---- verification of the chosen pairs ----

AKAZEBarcodeData Code(int format, const char* text, int x, int y, int side) {
    AKAZEBarcodeData b;
    b.bytes = reinterpret_cast<const unsigned char*>(text);
    b.length = static_cast<int>(std::strlen(text));
    b.format = format;
    const int q[8] = {x, y, x + side, y, x + side, y + side, x, y + side};
    std::copy(q, q + 8, b.quad);
    return b;
}

TEST(VerifySelectedMatchPoints, BarcodesAndGeometry) {
    const std::vector<cv::Point2f> q1 = {{150, 150}, {900, 160}, {880, 600}, {160, 620}};
    std::vector<cv::Point2f> q2;
    for (const cv::Point2f& p : q1) q2.push_back(p + cv::Point2f(-200, 10));
    const double minScale = 36.0, minLength = 128.0;
    const std::vector<AKAZEBarcodeData> none;

    EXPECT_TRUE(VerifySelectedMatchPoints(q1, q2, none, none, minScale, minLength));
    const std::vector<cv::Point2f> three1(q1.begin(), q1.begin() + 3), three2(q2.begin(), q2.begin() + 3);
    EXPECT_TRUE(VerifySelectedMatchPoints(three1, three2, none, none, minScale, minLength));

    const struct {
        const char* name;
        std::vector<AKAZEBarcodeData> codes1, codes2;
        bool expected;
    } cases[] = {
        {"QR codes with other bytes", {Code(kFormatQRCode, "ABC", 100, 100, 100)},
         {Code(kFormatQRCode, "XYZ", -100, 110, 100)}, false},
        {"QR code and Data Matrix", {Code(kFormatQRCode, "ABC", 100, 100, 100)},
         {Code(kFormatDataMatrix, "ABC", -100, 110, 100)}, false},
        {"same QR code", {Code(kFormatQRCode, "ABC", 100, 100, 100)},
         {Code(kFormatQRCode, "ABC", -100, 110, 100)}, true},
        {"code in one frame only", {Code(kFormatQRCode, "ABC", 100, 100, 100)}, {}, true},
        // The frame-1 point (150, 150) lies on the code's edge line x = 150.
        {"within one pixel of an edge", {Code(kFormatPDF417, "ABC", 150, 100, 100)},
         {Code(kFormatPDF417, "XYZ", -100, 110, 100)}, true},
        {"one-dimensional codes", {Code(0x1, "ABC", 100, 100, 100)}, {Code(0x1, "XYZ", -100, 110, 100)}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VerifySelectedMatchPoints(q1, q2, c.codes1, c.codes2, minScale, minLength), c.expected)
            << c.name;

    // Geometry: a rotated second frame changes the angles between lines.
    std::vector<cv::Point2f> turned;
    const cv::Matx23f r = cv::getRotationMatrix2D(cv::Point2f(640, 360), 20.0, 1.0);
    cv::transform(q1, turned, r);
    EXPECT_FALSE(VerifySelectedMatchPoints(q1, turned, none, none, minScale, minLength));
    // Not 3 or 4 pairs.
    EXPECT_FALSE(VerifySelectedMatchPoints({q1[0], q1[1]}, {q2[0], q2[1]}, none, none, minScale, minLength));
}

// ---- selection ----

TEST(SelectWellSpreadMatchPoints, FourSpreadPairsOrSampleFallback) {
    const int cols = 1280, rows = 720;
    std::vector<cv::Point2f> p1 = {{640, 360}, {50, 40}, {1230, 690}, {1200, 60}, {80, 650}, {700, 380}};
    std::vector<cv::Point2f> p2;
    for (const cv::Point2f& p : p1) p2.push_back(p + cv::Point2f(-30, 5));
    const std::vector<cv::Point2d> s1 = {{50, 40}, {1230, 690}, {1200, 60}};
    const std::vector<cv::Point2d> s2 = {{20, 45}, {1200, 695}, {1170, 65}};
    std::vector<uchar> all(p1.size(), 1);

    std::vector<cv::Point2f> o1, o2;
    SelectWellSpreadMatchPoints(cols, rows, all, s1, s2, p1, p2, o1, o2, 0);
    ASSERT_EQ(o1.size(), 4u);
    ASSERT_EQ(o2.size(), 4u);
    // h: farthest from the centre; g: farthest from h; then the widest picks.
    EXPECT_EQ(o1[0], p1[2]);
    EXPECT_EQ(o1[1], p1[1]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(o2[k], o1[k] + cv::Point2f(-30, 5));

    // Masked-out pairs are not candidates; without a fourth pair far enough
    // from the others the sample is used, then one extra pair.
    std::vector<uchar> three = {1, 1, 1, 1, 0, 0};
    o1.clear();
    o2.clear();
    SelectWellSpreadMatchPoints(cols, rows, three, s1, s2, p1, p2, o1, o2, 0);
    ASSERT_EQ(o1.size(), 4u);
    EXPECT_EQ(o1[0], cv::Point2f(50, 40));
    EXPECT_EQ(o1[3], p1[0]);

    // The same without a sample: nothing (a failed last estimate).
    o1.clear();
    o2.clear();
    SelectWellSpreadMatchPoints(cols, rows, three, {}, {}, p1, p2, o1, o2, 0);
    EXPECT_TRUE(o1.empty());
    EXPECT_TRUE(o2.empty());

    // Four pairs squeezed into a corner spread over less than 15 %: nothing.
    std::vector<cv::Point2f> small1 = {{10, 10}, {300, 20}, {290, 250}, {20, 240}, {150, 130}};
    std::vector<cv::Point2f> small2 = small1;
    o1.clear();
    o2.clear();
    SelectWellSpreadMatchPoints(cols, rows, std::vector<uchar>(5, 1), s1, s2, small1, small2, o1, o2, 0);
    EXPECT_TRUE(o1.empty());
}

// ---- the whole chain on known warps ----

const newAKAZE& Detector() {
    static const std::shared_ptr<newAKAZE> detector = quenvale::MakeMatcherDetector();
    return *detector;
}

const cv::Mat& Scene(bool colour) {
    static const cv::Mat grey = fixtures::MakeTexturedScene(2600, 1700, 21, false);
    static const cv::Mat bgr = fixtures::MakeTexturedScene(2600, 1700, 21, true);
    return colour ? bgr : grey;
}

struct PairResult {
    bool ok = false;
    cv::Mat warp;
    std::vector<cv::Point2f> points1, points2;
};

PairResult MatchFrames(const cv::Mat& image1, const cv::Mat& image2, bool relaxed,
                       bool standardLineMode = false) {
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2;
    Detector().DetectAndCompute(image1, k1, d1, false);
    Detector().DetectAndCompute(image2, k2, d2, false);
    AKAZEImgData f1, f2;
    f1.image = &image1;
    f2.image = &image2;
    f1.slotIndex = 0;
    f2.slotIndex = 1;
    f1.standardLineMode = f2.standardLineMode = standardLineMode;
    PairResult r;
    if (k1.size() < 2 || k2.size() < 2) return r;
    ransac_testing::ResetThreadGenerator();
    r.ok = MatchAKAZEDescriptors(f1, f2, k1, k2, d1, d2, r.warp, relaxed);
    r.points1 = f1.akazeMatchPoints;
    r.points2 = f2.akazeMatchPoints;
    return r;
}

struct WarpCase {
    const char* name;
    cv::Size size;
    bool colour;
    fixtures::FramePose pose2;  // frame 1 sits at the scene centre, upright, scale 1
};

class KnownWarp : public ::testing::TestWithParam<WarpCase> {};

TEST_P(KnownWarp, RecoveredWithinTwoPixelsAtTheCorners) {
    const WarpCase& c = GetParam();
    const fixtures::FramePose pose1{{1300, 850}, 0.0, 1.0};
    const cv::Mat image1 = fixtures::CutFrame(Scene(c.colour), pose1, c.size);
    const cv::Mat image2 = fixtures::CutFrame(Scene(c.colour), c.pose2, c.size);
    const cv::Matx33d truth = fixtures::Frame2ToFrame1(pose1, c.size, c.pose2, c.size);

    const PairResult r = MatchFrames(image1, image2, false);
    ASSERT_TRUE(r.ok);
    EXPECT_LE(fixtures::MaxCornerError(r.warp, truth, c.size), 2.0);
    ASSERT_EQ(r.points1.size(), r.points2.size());
    EXPECT_GE(r.points1.size(), 3u);
    EXPECT_LE(r.points1.size(), 4u);
    for (size_t k = 0; k < r.points1.size(); ++k) {
        const cv::Vec3d p = truth * cv::Vec3d(r.points2[k].x, r.points2[k].y, 1.0);
        EXPECT_LE(cv::norm(cv::Point2d(p[0] / p[2], p[1] / p[2]) - cv::Point2d(r.points1[k])), 2.5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, KnownWarp,
    ::testing::Values(
        WarpCase{"shift_grey_720p", {1280, 720}, false, {{1600, 880}, 0.0, 1.0}},
        WarpCase{"shift_rotate_scale_grey_720p", {1280, 720}, false, {{1550, 800}, 0.8, 1.04}},
        WarpCase{"shrink_grey_odd", {1281, 721}, false, {{1050, 900}, -0.6, 0.95}},
        WarpCase{"grow_colour_720p", {1280, 720}, true, {{1500, 870}, 0.5, 1.05}},
        WarpCase{"shift_colour_odd", {1281, 721}, true, {{1000, 820}, -1.0, 0.97}}),
    [](const ::testing::TestParamInfo<WarpCase>& info) { return std::string(info.param.name); });

TEST(MatchAKAZEDescriptors, TiltOfThreeDegreesIsRefusedOnTheStrictPath) {
    const cv::Size size(1280, 720);
    const fixtures::FramePose pose1{{1300, 850}, 0.0, 1.0};
    const fixtures::FramePose pose2{{1500, 870}, 3.0, 1.0};
    const cv::Mat image1 = fixtures::CutFrame(Scene(false), pose1, size);
    const cv::Mat image2 = fixtures::CutFrame(Scene(false), pose2, size);
    const PairResult strict = MatchFrames(image1, image2, false);
    EXPECT_FALSE(strict.ok);
    // The chosen four pairs were handed out before the upright test.
    EXPECT_EQ(strict.points1.size(), 4u);
    // Relaxed: the fourth pair is dropped and the affine warp of three stays.
    const PairResult relaxed = MatchFrames(image1, image2, true);
    ASSERT_TRUE(relaxed.ok);
    EXPECT_LE(fixtures::MaxCornerError(relaxed.warp, fixtures::Frame2ToFrame1(pose1, size, pose2, size), size),
              2.0);
}

TEST(MatchAKAZEDescriptors, RepeatableInASecondRunAndOnAnotherThread) {
    const cv::Size size(1280, 720);
    const fixtures::FramePose pose1{{1300, 850}, 0.0, 1.0};
    const fixtures::FramePose pose2{{1550, 800}, 0.8, 1.04};
    const cv::Mat image1 = fixtures::CutFrame(Scene(false), pose1, size);
    const cv::Mat image2 = fixtures::CutFrame(Scene(false), pose2, size);
    const PairResult first = MatchFrames(image1, image2, false);
    ASSERT_TRUE(first.ok);
    const PairResult second = MatchFrames(image1, image2, false);
    PairResult onThread;
    std::thread worker([&] { onThread = MatchFrames(image1, image2, false); });
    worker.join();
    for (const PairResult* other : {&second, static_cast<const PairResult*>(&onThread)}) {
        ASSERT_TRUE(other->ok);
        EXPECT_EQ(0, cv::norm(first.warp, other->warp, cv::NORM_INF));
        EXPECT_EQ(first.points1, other->points1);
        EXPECT_EQ(first.points2, other->points2);
    }
}

TEST(MatchAKAZEDescriptors, RejectsWhatCannotBeMatched) {
    const cv::Size size(1280, 720);
    const cv::Mat image1 = fixtures::CutFrame(Scene(false), {{1300, 850}, 0.0, 1.0}, size);
    cv::Mat mirrored;
    cv::flip(fixtures::CutFrame(Scene(false), {{1400, 850}, 0.0, 1.0}, size), mirrored, 1);
    const cv::Mat unrelated = fixtures::MakeTexturedScene(1280, 720, 1234, false);
    const cv::Mat uniform(720, 1280, CV_8UC1, cv::Scalar(90));
    EXPECT_FALSE(MatchFrames(image1, mirrored, false).ok);
    EXPECT_FALSE(MatchFrames(image1, mirrored, true).ok);
    EXPECT_FALSE(MatchFrames(image1, unrelated, false).ok);
    EXPECT_FALSE(MatchFrames(image1, uniform, true).ok);

    // Guards: no image, too few keypoints, descriptor lists shorter than the
    // keypoint lists, mismatched descriptor widths.
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2, warp;
    Detector().DetectAndCompute(image1, k1, d1, false);
    AKAZEImgData f1, f2;
    EXPECT_FALSE(MatchAKAZEDescriptors(f1, f2, k1, k1, d1, d1, warp, false));
    f1.image = &image1;
    f2.image = &image1;
    EXPECT_FALSE(MatchAKAZEDescriptors(f1, f2, k1, {}, d1, cv::Mat(), warp, false));
    EXPECT_FALSE(MatchAKAZEDescriptors(f1, f2, k1, k1, d1.rowRange(0, 1), d1, warp, false));
    EXPECT_FALSE(MatchAKAZEDescriptors(f1, f2, k1, k1, d1, d1.colRange(0, 32), warp, false));
}

TEST(MatchAKAZEDescriptors, FewInliersBorrowTheContourMatchPoints) {
    // Identity pairs: five keypoints around the centre of a frame, spread too
    // little on their own, and contour match points far from them.
    const cv::Mat image(720, 1280, CV_8UC1, cv::Scalar(0));
    std::vector<cv::KeyPoint> kps;
    for (const cv::Point2f p : {cv::Point2f(400, 250), cv::Point2f(800, 260), cv::Point2f(600, 500),
                                cv::Point2f(450, 450), cv::Point2f(780, 470)})
        kps.emplace_back(p, 30.f);
    // Descriptors: distinct unit rows, so that each keypoint matches itself.
    cv::Mat desc = cv::Mat::zeros(static_cast<int>(kps.size()), 64, CV_32F);
    for (int r = 0; r < desc.rows; ++r) desc.at<float>(r, r) = 1.f;
    AKAZEImgData f1, f2;
    f1.image = f2.image = &image;
    f1.slotIndex = 3;
    f2.slotIndex = 4;
    f1.matchPoints = f2.matchPoints = {{60, 50}, {1220, 60}, {1210, 660}, {70, 650}, {620, 400}};
    cv::Mat warp;
    ransac_testing::ResetThreadGenerator();
    ASSERT_TRUE(MatchAKAZEDescriptors(f1, f2, kps, kps, desc, desc, warp, false));
    // The spread pairs come from the contour points (the last one lies among
    // the keypoints and is not borrowed).
    EXPECT_LE(fixtures::MaxCornerError(warp, cv::Matx33d::eye(), image.size()), 1e-6);
    for (const cv::Point2f& p : f1.akazeMatchPoints)
        EXPECT_TRUE(p.x < 100 || p.x > 1200) << p;

    // Slot indexes 6 apart: no borrowing, and the five central pairs do not
    // spread enough.
    f1.akazeMatchPoints.clear();
    f2.akazeMatchPoints.clear();
    f2.slotIndex = 9;
    ransac_testing::ResetThreadGenerator();
    EXPECT_FALSE(MatchAKAZEDescriptors(f1, f2, kps, kps, desc, desc, warp, false));
}

}  // namespace
