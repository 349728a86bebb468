// The front-on plane of a sweep: the fit against sweeps of known warps, and
// the tiled resampling of a mosaic wider than the resampler's coordinate range.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/geometry/FrontOnPlane.h"

namespace {

using quenvale::FitFrontOnPlane;
using quenvale::WarpImageIntoPlane;

constexpr double kPi = 3.14159265358979323846;
const cv::Size kFrame(1280, 720);

cv::Point2d Apply(const cv::Matx33d& h, const cv::Point2d& p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

struct SweepCase {
  const char* name;
  int frames;
  double tilt;       // per-frame random tilt (last-row terms per frame pixel), the first frame's too
  double firstTilt;  // the first frame's own tilt on top, along x
  double limitPx;    // what the fitted plane may leave (the first frame's tilt weighs in)
};

// Frames -> shelf: roll, zoom and a step of 45 px along x per frame, each
// tilted about its centre. The mosaic is frame 0's plane, as a chain of
// exact pair warps makes it.
struct KnownSweep {
  std::vector<cv::Matx33d> shelfFromFrame, mosaicFromFrame;
  explicit KnownSweep(const SweepCase& c) {
    cv::RNG rng(7);
    const cv::Matx33d centre(1, 0, -0.5 * kFrame.width, 0, 1, -0.5 * kFrame.height, 0, 0, 1);
    for (int i = 0; i < c.frames; ++i) {
      const double angle = 1.5 * kPi / 180 * rng.uniform(-1.0, 1.0), scale = 1.1 * (1 + 0.02 * rng.uniform(-1.0, 1.0));
      const double px = c.tilt * rng.uniform(-1.0, 1.0) + (i == 0 ? c.firstTilt : 0.0);
      const double py = c.tilt * rng.uniform(-1.0, 1.0);
      const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, px, py, 1);
      const cv::Matx33d place(scale * std::cos(angle), -scale * std::sin(angle), 800 + 45.0 * i,
                              scale * std::sin(angle), scale * std::cos(angle), 450 + rng.uniform(-10.0, 10.0), 0, 0, 1);
      shelfFromFrame.push_back(place * tilt * centre);
    }
    for (const cv::Matx33d& s : shelfFromFrame) mosaicFromFrame.push_back(shelfFromFrame[0].inv() * s);
  }
  // Worst residual (frame pixels) of one similarity from `mosaicToPlane`'s
  // plane onto the shelf, over the frame centres.
  double SimilarityResidual(const cv::Matx33d& mosaicToPlane) const {
    std::vector<cv::Point2d> plane, shelf;
    const cv::Point2d c(0.5 * kFrame.width, 0.5 * kFrame.height);
    for (size_t i = 0; i < shelfFromFrame.size(); ++i) {
      plane.push_back(Apply(mosaicToPlane * mosaicFromFrame[i], c));
      shelf.push_back(Apply(shelfFromFrame[i], c));
    }
    const cv::Matx23d s = orvex::fixtures::FitSimilarity(plane, shelf);
    double worst = 0;
    for (size_t i = 0; i < plane.size(); ++i) {
      const cv::Point2d d = orvex::fixtures::ApplySimilarity(s, plane[i]) - shelf[i];
      worst = std::max(worst, std::hypot(d.x, d.y) / 1.1);
    }
    return worst;
  }
};

class FrontOnPlaneFit : public ::testing::TestWithParam<SweepCase> {};

// The mosaic in frame 0's tilted plane is no similarity of the shelf; in the
// fitted plane it is, to a small part of what the frames' own tilts leave,
// and the first frames keep their place and scale.
TEST_P(FrontOnPlaneFit, MakesTheMosaicASimilarityOfTheShelf) {
  const SweepCase& c = GetParam();
  const KnownSweep sweep(c);
  cv::Matx33d plane;
  ASSERT_TRUE(FitFrontOnPlane(sweep.mosaicFromFrame, kFrame, &plane));
  const double before = sweep.SimilarityResidual(cv::Matx33d::eye());
  const double after = sweep.SimilarityResidual(plane);
  EXPECT_LT(after, c.limitPx) << "before " << before;
  if (c.firstTilt != 0) {
    EXPECT_GT(before, 50.0);
  }
  // The first frame's centre stays within a few pixels and its scale within 1 %.
  const cv::Point2d centre(0.5 * kFrame.width, 0.5 * kFrame.height), right = centre + cv::Point2d(100, 0);
  const cv::Point2d moved = Apply(plane, centre) - centre;
  EXPECT_LT(std::hypot(moved.x, moved.y), 25.0);
  const cv::Point2d span = Apply(plane, right) - Apply(plane, centre);
  EXPECT_NEAR(std::hypot(span.x, span.y), 100.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FrontOnPlaneFit,
                         ::testing::Values(SweepCase{"long_tilted_first", 1000, 2e-5, 2e-5, 5.0},
                                           SweepCase{"long_random_tilt", 1000, 2e-5, 0.0, 3.0},
                                           SweepCase{"short_tilted_first", 100, 1.5e-5, 2e-5, 6.0},
                                           SweepCase{"square_frames", 300, 0.0, 0.0, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sweep of square frames needs no correction.
TEST(FrontOnPlane, LeavesASquareSweepAlone) {
  const KnownSweep sweep({"square", 200, 0.0, 0.0, 0.0});
  cv::Matx33d plane;
  ASSERT_TRUE(FitFrontOnPlane(sweep.mosaicFromFrame, kFrame, &plane));
  for (const cv::Point2d& p : {cv::Point2d(0, 0), cv::Point2d(9000, 700)}) {
    const cv::Point2d d = Apply(plane, p) - p;
    EXPECT_LT(std::hypot(d.x, d.y), 0.5) << p;
  }
}

// Too few frames, or warps that carry nothing (not finite, mirrored), give
// the identity and false rather than a plane from noise.
TEST(FrontOnPlane, RefusesSweepsWithoutEnoughUsableFrames) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const cv::Matx33d shifted(1, 0, 45, 0, 1, 0, 0, 0, 1), mirrored(-1, 0, 0, 0, 1, 0, 0, 0, 1);
  const cv::Matx33d broken(nan, 0, 0, 0, 1, 0, 0, 0, 1);
  const std::vector<std::vector<cv::Matx33d>> cases = {
      {}, {cv::Matx33d::eye(), shifted}, {cv::Matx33d::eye(), broken, mirrored, broken}};
  for (const auto& warps : cases) {
    cv::Matx33d plane(2, 0, 0, 0, 2, 0, 0, 0, 1);
    EXPECT_FALSE(FitFrontOnPlane(warps, kFrame, &plane)) << warps.size();
    EXPECT_EQ(cv::norm(plane, cv::Matx33d::eye()), 0.0);
  }
  cv::Matx33d plane;
  EXPECT_FALSE(FitFrontOnPlane({cv::Matx33d::eye(), shifted, shifted}, cv::Size(0, 720), &plane));
}

// The view of a result: outlines of a long tilted sweep give a front-on view
// whose box starts at the origin and holds every outline; outlines without a
// plane give the plain box of the outlines, shifted to the origin.
TEST(FrontOnPlane, PlansTheViewOfAResultFromItsOutlines) {
  const KnownSweep sweep({"view", 600, 2e-5, 2e-5, 0.0});
  const cv::Point2d corners[4] = {{0, 0}, {double(kFrame.width), 0}, {double(kFrame.width), double(kFrame.height)},
                                  {0, double(kFrame.height)}};
  std::vector<std::array<cv::Point2d, 4>> outlines;
  for (const cv::Matx33d& w : sweep.mosaicFromFrame) {
    std::array<cv::Point2d, 4> o;
    for (size_t k = 0; k < 4; ++k) o[k] = Apply(w, corners[k]) * 0.5 + cv::Point2d(300, 200);  // content pixels
    outlines.push_back(o);
  }
  quenvale::FrontOnView view;
  ASSERT_TRUE(quenvale::PlanFrontOnView(outlines, kFrame, &view));
  EXPECT_TRUE(view.isFrontOn);
  for (const auto& o : outlines) {
    for (const cv::Point2d& c : o) {
      const cv::Point2d p = Apply(view.resultFromContent, c);
      EXPECT_GE(p.x, -0.5);
      EXPECT_GE(p.y, -0.5);
      EXPECT_LE(p.x, view.size.width + 0.5);
      EXPECT_LE(p.y, view.size.height + 0.5);
    }
  }

  // Two frames: no plane; the box of the outlines.
  const std::vector<std::array<cv::Point2d, 4>> two(outlines.begin(), outlines.begin() + 2);
  ASSERT_TRUE(quenvale::PlanFrontOnView(two, kFrame, &view));
  EXPECT_FALSE(view.isFrontOn);
  const cv::Point2d origin = Apply(view.resultFromContent, two[0][0]);
  EXPECT_NEAR(origin.y, two[0][0].y - std::floor(std::min({two[0][0].y, two[0][1].y, two[1][0].y, two[1][1].y})), 1e-9);
  // Nothing usable: no view.
  const std::vector<std::array<cv::Point2d, 4>> empty(3);  // outlines at the origin: frames without a warp
  EXPECT_FALSE(quenvale::PlanFrontOnView(empty, kFrame, &view));
  EXPECT_FALSE(quenvale::PlanFrontOnView(outlines, cv::Size(), &view));
}

// Worst distance (frame pixels) of the frame centres that a planned view
// puts in its result from where one similarity puts the shelf's.
double RefinedCentreResidual(const KnownSweep& sweep, const std::vector<cv::Matx33d>& contentFromFrame,
                             const quenvale::FrontOnView& view) {
  std::vector<cv::Point2d> shelf, result;
  const cv::Point2d c(0.5 * kFrame.width, 0.5 * kFrame.height);
  for (size_t i = 0; i < contentFromFrame.size(); ++i) {
    shelf.push_back(Apply(sweep.shelfFromFrame[i], c));
    result.push_back(Apply(view.frameResultFromContent.at(i) * contentFromFrame[i], c));
  }
  const cv::Matx23d m = orvex::fixtures::FitSimilarity(shelf, result);
  const double scale = std::hypot(m(0, 0), m(1, 0));
  double worst = 0;
  for (size_t i = 0; i < shelf.size(); ++i)
    worst = std::max(worst, cv::norm(orvex::fixtures::ApplySimilarity(m, shelf[i]) - result[i]) / scale);
  return worst;
}

// A long sweep seen at half scale: the view planned from the frames' warps
// themselves puts every frame where the shelf has it; planned from the
// whole-pixel outlines of the same warps (what a canvas keeps), the rounding
// of every corner bends the refined sweep by pixels.
TEST(FrontOnPlane, PlansTheViewFromTheFramesOwnWarps) {
  const KnownSweep sweep({"warps", 600, 2e-5, 0.0, 0.0});
  const cv::Matx33d content(0.5, 0, 300, 0, 0.5, 200, 0, 0, 1);
  const cv::Point2d corners[4] = {{0, 0}, {double(kFrame.width), 0}, {double(kFrame.width), double(kFrame.height)},
                                  {0, double(kFrame.height)}};
  std::vector<cv::Matx33d> warps;
  std::vector<std::array<cv::Point2d, 4>> outlines;
  for (const cv::Matx33d& w : sweep.mosaicFromFrame) {
    warps.push_back(content * w);
    std::array<cv::Point2d, 4> o;
    for (size_t k = 0; k < 4; ++k) {
      const cv::Point2d p = Apply(warps.back(), corners[k]);
      o[k] = cv::Point2d(std::trunc(p.x), std::trunc(p.y));
    }
    outlines.push_back(o);
  }
  quenvale::FrontOnView fromWarps, fromOutlines;
  ASSERT_TRUE(quenvale::PlanFrontOnViewOfWarps(warps, kFrame, &fromWarps));
  ASSERT_TRUE(quenvale::PlanFrontOnView(outlines, kFrame, &fromOutlines));
  ASSERT_EQ(fromWarps.frameResultFromContent.size(), warps.size());
  ASSERT_EQ(fromOutlines.frameResultFromContent.size(), warps.size());
  const double exact = RefinedCentreResidual(sweep, warps, fromWarps);
  const double rounded = RefinedCentreResidual(sweep, warps, fromOutlines);
  // 1.5 px against 19.4 px when written.
  EXPECT_LT(exact, 2.0);
  EXPECT_GT(rounded, 10.0);
}

// A frame's own points go by that frame's refined warp, found by its place
// among the warps the view was planned from, also past a frame the plan left
// out (folded); the frame left out has none.
TEST(FrontOnPlane, CarriesAFramesPointsByItsOwnRefinedWarp) {
  const KnownSweep sweep({"own", 200, 2e-5, 0.0, 0.0});
  const cv::Matx33d content(0.5, 0, 300, 0, 0.5, 200, 0, 0, 1);
  std::vector<cv::Matx33d> warps;
  for (const cv::Matx33d& w : sweep.mosaicFromFrame) warps.push_back(content * w);
  constexpr size_t kFolded = 120;
  warps[kFolded] = warps[kFolded] * cv::Matx33d(-1, 0, 0, 0, 1, 0, 0, 0, 1);
  quenvale::FrontOnView view;
  ASSERT_TRUE(quenvale::PlanFrontOnViewOfWarps(warps, kFrame, &view));
  ASSERT_EQ(view.frameResultFromContent.size(), warps.size() - 1);
  const cv::Point2d p(601.25, 333.75);
  for (const size_t i : {size_t(0), size_t(119), size_t(121), size_t(199)}) {
    const size_t planned = i < kFolded ? i : i - 1;
    const cv::Point2d expected = Apply(view.frameResultFromContent[planned] * warps[i], p);
    cv::Point placed;
    ASSERT_TRUE(quenvale::MapFramePointIntoView(view, i, p, &placed)) << i;
    EXPECT_EQ(placed, cv::Point(int(std::lround(expected.x)), int(std::lround(expected.y)))) << i;
  }
  cv::Point placed;
  EXPECT_FALSE(quenvale::MapFramePointIntoView(view, kFolded, p, &placed));
  EXPECT_FALSE(quenvale::MapFramePointIntoView(view, warps.size(), p, &placed));
}

// The resampling reads far beyond 32767 px and matches the source seen
// through the homography, to a grey level or two of bilinear rounding.
TEST(FrontOnPlane, WarpsAMosaicWiderThanTheResamplerRange) {
  cv::Mat source(96, 40000, CV_8UC1);
  auto value = [](double x, double y) { return 128.0 + 90.0 * std::sin(x / 40.0) * std::cos(y / 15.0); };
  for (int y = 0; y < source.rows; ++y)
    for (int x = 0; x < source.cols; ++x) source.at<uchar>(y, x) = cv::saturate_cast<uchar>(value(x, y));
  const cv::Matx33d destFromSource(1.01, 0.002, 5, -0.001, 0.99, 8, 2e-7, 1e-6, 1);
  cv::Mat dest(110, 40600, CV_8UC1, cv::Scalar(77));
  WarpImageIntoPlane(source, destFromSource, dest);
  const cv::Matx33d sourceFromDest = destFromSource.inv();
  int checked = 0;
  for (int y = 0; y < dest.rows; y += 7) {
    for (int x = 0; x < dest.cols; x += 331) {
      const cv::Point2d s = Apply(sourceFromDest, cv::Point2d(x, y));
      const uchar got = dest.at<uchar>(y, x);
      if (s.x < 1 || s.y < 1 || s.x > source.cols - 2 || s.y > source.rows - 2) {
        if (s.x < -2 || s.y < -2 || s.x > source.cols + 1 || s.y > source.rows + 1) {
          EXPECT_EQ(got, 0) << x << "," << y;
        }
        continue;
      }
      EXPECT_NEAR(got, value(s.x, s.y), 3.0) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
