// Refinement of a pair warp by the two frames' pixels.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "fixtures/PanoramaScenes.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"

namespace quenvale {
namespace {

constexpr int kWidth = 640, kHeight = 360;

double MaxCornerError(const cv::Mat& warp, const cv::Matx33d& truth) {
    cv::Mat w;
    warp.convertTo(w, CV_64F);
    double worst = 0.0;
    for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(kWidth - 1, 0), cv::Point2d(0, kHeight - 1),
                                cv::Point2d(kWidth - 1, kHeight - 1)})
        worst = std::max(worst, cv::norm(ApplyHomography(cv::Matx33d(w), p) - ApplyHomography(truth, p)));
    return worst;
}

// A textured frame 1 and a frame 2 that sees it through `frame2ToFrame1`
// (a small move with a little roll, zoom and tilt).
struct Pair {
    cv::Mat frame1, frame2;
    cv::Matx33d truth;
};

Pair MakePair(bool gray, const cv::Mat& texture) {
    Pair p;
    const double a = 0.4 * CV_PI / 180.0, s = 1.004;
    p.truth = cv::Matx33d(s * std::cos(a), -s * std::sin(a), 37.3, s * std::sin(a), s * std::cos(a), -4.6, 3e-6,
                          -2e-6, 1.0);
    p.frame1 = texture(cv::Rect(0, 0, kWidth, kHeight)).clone();
    cv::warpPerspective(texture, p.frame2, cv::Mat(p.truth), cv::Size(kWidth, kHeight),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    if (gray && p.frame1.channels() == 3) {
        cv::cvtColor(p.frame1, p.frame1, cv::COLOR_BGR2GRAY);
        cv::cvtColor(p.frame2, p.frame2, cv::COLOR_BGR2GRAY);
    }
    return p;
}

cv::Mat Texture() {
    cv::Mat t = fixtures::MakeNoisePanorama(kWidth + 100, kHeight + 100, false, 5);
    cv::GaussianBlur(t, t, cv::Size(0, 0), 1.5);  // structure a few pixels wide, like print
    return t;
}

cv::Mat Shifted(const cv::Matx33d& truth, double dx, double dy) {
    return cv::Mat(cv::Matx33d(1, 0, dx, 0, 1, dy, 0, 0, 1) * truth);
}

TEST(PairWarpRefinement, RecoversTheWarpToAFractionOfAPixel) {
    const cv::Mat texture = Texture();
    struct Row {
        const char* name;
        bool gray;
        double dx, dy;  // error of the starting warp, pixels
    } rows[] = {{"colour, close start", false, 1.5, -1.0},
                {"grey, close start", true, -2.5, 2.0},
                {"colour, start off by 12 px", false, 12.0, -3.0}};
    for (const Row& r : rows) {
        const Pair p = MakePair(r.gray, texture);
        cv::Mat warp = Shifted(p.truth, r.dx, r.dy);
        PatchMatches matches;
        ASSERT_EQ(RefinePairWarpByPatches(p.frame1, p.frame2, warp, &matches), PatchRefinement::kRefined)
            << r.name;
        EXPECT_LT(MaxCornerError(warp, p.truth), 0.15) << r.name;
        EXPECT_EQ(warp.type(), CV_64F) << r.name;
        EXPECT_GE(matches.from.size(), 12u) << r.name;
        ASSERT_EQ(matches.from.size(), matches.to.size());
        // The matches are correspondences of the pair.
        for (size_t i = 0; i < matches.from.size(); ++i)
            EXPECT_LT(cv::norm(ApplyHomography(p.truth, cv::Point2d(matches.from[i])) - cv::Point2d(matches.to[i])), 0.3)
                << r.name;
    }
}

TEST(PairWarpRefinement, KeepsTheWarpWhereThePixelsCannotTell) {
    const Pair p = MakePair(true, Texture());
    const cv::Mat flat(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
    const cv::Mat start = Shifted(p.truth, 2.0, 0.0);
    cv::Mat warp = start.clone();
    EXPECT_EQ(RefinePairWarpByPatches(p.frame1, flat, warp), PatchRefinement::kUnseen);
    EXPECT_EQ(cv::norm(warp, start, cv::NORM_INF), 0.0);
    // Frames that do not overlap where the warp says.
    warp = Shifted(p.truth, 5000.0, 0.0);
    EXPECT_EQ(RefinePairWarpByPatches(p.frame1, p.frame2, warp), PatchRefinement::kUnseen);
    // Empty images and a warp of the wrong shape.
    warp = start.clone();
    EXPECT_EQ(RefinePairWarpByPatches(cv::Mat(), p.frame2, warp), PatchRefinement::kUnseen);
    cv::Mat wrongShape = cv::Mat::eye(2, 3, CV_64F);
    EXPECT_EQ(RefinePairWarpByPatches(p.frame1, p.frame2, wrongShape), PatchRefinement::kUnseen);
}

TEST(PairWarpRefinement, AWarpThatPlacesTheFrameWronglyIsContradicted) {
    const Pair p = MakePair(false, Texture());
    // Off by 60 px: the texture is in frame 1, but not where the warp looks.
    cv::Mat warp = Shifted(p.truth, 0.0, 60.0);
    const cv::Mat start = warp.clone();
    EXPECT_EQ(RefinePairWarpByPatches(p.frame1, p.frame2, warp), PatchRefinement::kContradicted);
    EXPECT_EQ(cv::norm(warp, start, cv::NORM_INF), 0.0);
}

// A frame prepared once serves several refinements; a close start runs the
// fine pass only, which cannot tell a wrong placement from too little to see.
TEST(PairWarpRefinement, PreparedFrameAndCloseStart) {
    const Pair p = MakePair(false, Texture());
    const PatchFrame frame2(p.frame2);
    ASSERT_GE(frame2.Centres().size(), 12u);
    EXPECT_EQ(frame2.Grey().channels(), 1);
    cv::Mat warp = Shifted(p.truth, 0.8, -0.6);
    ASSERT_EQ(RefinePairWarpByPatches(p.frame1, frame2, warp, true), PatchRefinement::kRefined);
    EXPECT_LT(MaxCornerError(warp, p.truth), 0.15);
    warp = Shifted(p.truth, 0.0, 60.0);
    EXPECT_EQ(RefinePairWarpByPatches(p.frame1, frame2, warp, true), PatchRefinement::kUnseen);
    EXPECT_TRUE(PatchFrame(cv::Mat()).Centres().empty());
}

// A frame refined against itself stays where it is. The correlation peak's
// parabola alone leans up to a few tenths of a pixel toward the side whose
// border pixels look more alike; over the rows of a shelf, which every frame
// of a sweep sees alike, the lean shrank each pair's vertical scale by about
// 1e-5, and a chain of a thousand frames by a hundred times that.
TEST(PairWarpRefinement, AFrameAgainstItselfStaysPut) {
    struct Row {
        const char* name;
        cv::Mat frame;
    };
    const orvex::fixtures::ShelfSweep shelf(orvex::fixtures::ShelfSceneForSweep(2),
                                            orvex::fixtures::CleanSweepOptions(2));
    const Row rows[] = {{"print-like texture", Texture()(cv::Rect(0, 0, kWidth, kHeight)).clone()},
                        {"shelf frame", shelf.Frame(1)}};
    for (const Row& r : rows) {
        const PatchFrame frame(r.frame);
        ASSERT_GE(frame.Centres().size(), 12u) << r.name;
        cv::Mat warp = cv::Mat::eye(3, 3, CV_64F);
        ASSERT_EQ(RefinePairWarpByPatches(r.frame, frame, warp, true), PatchRefinement::kRefined) << r.name;
        const cv::Size size = r.frame.size();
        double worst = 0.0;
        for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(size.width - 1, 0), cv::Point2d(0, size.height - 1),
                                    cv::Point2d(size.width - 1, size.height - 1)})
            worst = std::max(worst, cv::norm(ApplyHomography(cv::Matx33d(warp), p) - p));
        EXPECT_LT(worst, 2e-3) << r.name;
    }
}

TEST(PairWarpRefinement, FitsOneHomographyToPatchesAndDropsStrays) {
    const cv::Matx33d truth(1.01, 0.02, 30, -0.02, 0.99, -12, 2e-6, 1e-6, 1);
    PatchMatches m;
    for (int y = 20; y < kHeight; y += 40)
        for (int x = 20; x < kWidth; x += 40) {
            m.from.emplace_back(float(x), float(y));
            m.to.emplace_back(ApplyHomography(truth, cv::Point2d(x, y)));
        }
    for (size_t i = 0; i < m.to.size(); i += 9) m.to[i] += cv::Point2f(8.f, -5.f);  // matched on the wrong texture
    const cv::Mat h = FitHomographyToPatches(m, 1.0);
    ASSERT_FALSE(h.empty());
    EXPECT_LT(MaxCornerError(h, truth), 1e-3);
    PatchMatches few;
    few.from.assign(m.from.begin(), m.from.begin() + 5);
    few.to.assign(m.to.begin(), m.to.begin() + 5);
    EXPECT_TRUE(FitHomographyToPatches(few, 1.0).empty());
}

}  // namespace
}  // namespace quenvale
