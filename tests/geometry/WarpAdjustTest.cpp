// The joint refinement of a sweep's warps: chains of noisy pair warps over
// sweeps of known warps drift away from the shelf; the refined warps stay on
// it, and keep what neighbouring frames measured of each other.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "qcx_orvex/geometry/FrontOnPlane.h"
#include "qcx_orvex/geometry/WarpAdjust.h"

namespace {

using quenvale::AdjustSweepWarps;
using quenvale::FitFrontOnPlane;
using quenvale::FrameTie;
using quenvale::TiesOfChain;
using quenvale::WarpAdjustOptions;

constexpr double kPi = 3.14159265358979323846;
const cv::Size kFrame(1280, 720);

cv::Point2d Apply(const cv::Matx33d& h, const cv::Point2d& p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

struct ChainCase {
  const char* name;
  int frames;
  double shiftNoisePx;       // error of a pair warp's shift, frame pixels
  double perspectiveNoise;   // error of its last-row terms, per frame pixel
  int anchorReach;           // 0: the chain's own ties; else also ties measured this many frames back
  double limitPx;            // what the refined warps may leave
};

// A hand-held sweep seen front-on (shelf pixels): roll, a zoom that wanders,
// 45 px per frame along x and a tilt of each frame's own about its centre,
// frame 0's too. The chain composes each frame's true pair warp with a small
// error, as pair refinements do, onto frame 0.
struct DriftingChain {
  std::vector<cv::Matx33d> shelfFromFrame, chainFromFrame;
  explicit DriftingChain(const ChainCase& c) {
    cv::RNG rng(11);
    const cv::Matx33d centre(1, 0, -0.5 * kFrame.width, 0, 1, -0.5 * kFrame.height, 0, 0, 1);
    for (int i = 0; i < c.frames; ++i) {
      const double angle = 1.5 * kPi / 180 * rng.uniform(-1.0, 1.0);
      const double scale = 1.1 * (1 + 0.03 * std::sin(i / 40.0));
      const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, 2e-5 * rng.uniform(-1.0, 1.0), 2e-5 * rng.uniform(-1.0, 1.0), 1);
      const cv::Matx33d place(scale * std::cos(angle), -scale * std::sin(angle), 800 + 45.0 * i,
                              scale * std::sin(angle), scale * std::cos(angle), 450 + 10 * std::sin(i / 25.0), 0, 0, 1);
      shelfFromFrame.push_back(place * tilt * centre);
    }
    const auto measured = [&](int placed, int reference) {
      const cv::Matx33d pair = shelfFromFrame[size_t(reference)].inv() * shelfFromFrame[size_t(placed)];
      const cv::Matx33d error(1, 0, rng.gaussian(c.shiftNoisePx), 0, 1, rng.gaussian(c.shiftNoisePx),
                              rng.gaussian(c.perspectiveNoise), rng.gaussian(c.perspectiveNoise), 1);
      return cv::Matx33d(pair * centre.inv() * error * centre);
    };
    chainFromFrame.push_back(cv::Matx33d::eye());
    for (int i = 1; i < c.frames; ++i) {
      const cv::Matx33d pair = measured(i, i - 1);
      chainFromFrame.push_back(chainFromFrame.back() * pair);
      ties.push_back(TieOf(i, i - 1, pair));
      if (c.anchorReach > 0 && i >= c.anchorReach) ties.push_back(TieOf(i, i - c.anchorReach, measured(i, i - c.anchorReach)));
    }
    if (c.anchorReach == 0) ties = TiesOfChain(chainFromFrame, std::vector<bool>(chainFromFrame.size(), true), kFrame, 3);
  }
  std::vector<FrameTie> ties;
  // A pair refinement's points: a grid over the placed frame, where the
  // measured pair warp puts them in the reference, those inside it.
  static FrameTie TieOf(int placed, int reference, const cv::Matx33d& referenceFromPlaced) {
    FrameTie tie{placed, reference, {}, {}};
    for (double x = 80; x < kFrame.width; x += 160)
      for (double y = 60; y < kFrame.height; y += 120) {
        const cv::Point2d r = Apply(referenceFromPlaced, {x, y});
        if (r.x < 0 || r.y < 0 || r.x > kFrame.width || r.y > kFrame.height) continue;
        tie.placedPoints.push_back({x, y});
        tie.referencePoints.push_back(r);
      }
    return tie;
  }
  // Worst residual (frame pixels) of one similarity from the frame centres
  // as `planeFromFrame` places them onto the shelf's.
  double SimilarityResidual(const std::vector<cv::Matx33d>& planeFromFrame) const {
    std::vector<cv::Point2d> placed, shelf;
    const cv::Point2d c(0.5 * kFrame.width, 0.5 * kFrame.height);
    for (size_t i = 0; i < shelfFromFrame.size(); ++i) {
      placed.push_back(Apply(planeFromFrame[i], c));
      shelf.push_back(Apply(shelfFromFrame[i], c));
    }
    cv::Point2d mp(0, 0), ms(0, 0);
    for (size_t i = 0; i < placed.size(); ++i) mp += placed[i], ms += shelf[i];
    mp *= 1.0 / double(placed.size());
    ms *= 1.0 / double(placed.size());
    double a = 0, b = 0, q = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
      const cv::Point2d p = placed[i] - mp, s = shelf[i] - ms;
      a += p.x * s.x + p.y * s.y;
      b += p.x * s.y - p.y * s.x;
      q += p.x * p.x + p.y * p.y;
    }
    const double ca = a / q, sb = b / q;
    double worst = 0;
    for (size_t i = 0; i < placed.size(); ++i) {
      const cv::Point2d p = placed[i] - mp;
      const cv::Point2d fitted(ca * p.x - sb * p.y + ms.x, sb * p.x + ca * p.y + ms.y);
      worst = std::max(worst, std::hypot(fitted.x - shelf[i].x, fitted.y - shelf[i].y) / 1.1);
    }
    return worst;
  }
  // Worst disagreement (frame pixels) of neighbouring frames under
  // `planeFromFrame` against the truth, over their shared corners.
  double NeighbourMisfit(const std::vector<cv::Matx33d>& planeFromFrame) const {
    double worst = 0;
    const cv::Point2d corners[4] = {{100, 100}, {1180, 100}, {1180, 620}, {100, 620}};
    for (size_t i = 1; i < planeFromFrame.size(); ++i) {
      const cv::Matx33d truth = shelfFromFrame[i - 1].inv() * shelfFromFrame[i];
      const cv::Matx33d got = planeFromFrame[i - 1].inv() * planeFromFrame[i];
      for (const cv::Point2d& p : corners) {
        const cv::Point2d a = Apply(truth, p), b = Apply(got, p);
        worst = std::max(worst, std::hypot(a.x - b.x, a.y - b.y));
      }
    }
    return worst;
  }
};

std::vector<cv::Matx33d> ThroughPlane(const cv::Matx33d& plane, const std::vector<cv::Matx33d>& warps) {
  std::vector<cv::Matx33d> out;
  for (const cv::Matx33d& w : warps) out.push_back(plane * w);
  return out;
}

TEST(WarpAdjust, JointWarpsStayOnTheShelfWhereTheChainDrifts) {
  const ChainCase cases[] = {
      {"perspective errors, 400 frames", 400, 0.02, 1e-7, 0, 3.0},
// Under the sanitizers a 1000-frame chain takes minutes; the shorter rows
// check the same.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      {"perspective errors, 1000 frames", 1000, 0.02, 1e-8, 0, 4.0},
#endif
      {"shift and perspective errors, 600 frames", 600, 0.05, 1e-7, 0, 4.0},
      // Ties measured half a frame back besides the chain's own, exact: the
      // refined warps keep them and the plane they imply.
      {"exact ties half a frame back, 300 frames", 300, 0.0, 0.0, 14, 1.0},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DriftingChain chain(c);
    cv::Matx33d plane;
    ASSERT_TRUE(FitFrontOnPlane(chain.chainFromFrame, kFrame, &plane));
    const double chained = chain.SimilarityResidual(ThroughPlane(plane, chain.chainFromFrame));
    std::vector<cv::Matx33d> refined;
    const std::vector<bool> usable(chain.chainFromFrame.size(), true);
    ASSERT_TRUE(AdjustSweepWarps(chain.chainFromFrame, usable, kFrame, plane, chain.ties, WarpAdjustOptions(), &refined));
    const double joint = chain.SimilarityResidual(refined);
    EXPECT_GT(chained, c.limitPx) << "the chain under its best plane should miss the shelf";
    EXPECT_LT(joint, c.limitPx) << "the chain under its best plane: " << chained << " px";
    // What neighbours measured of each other stays.
    EXPECT_LT(chain.NeighbourMisfit(refined), 1.0);
  }
}

TEST(WarpAdjust, FramesWithoutWarpAreLeftAndTooFewFramesRefused) {
  DriftingChain chain({"short", 60, 0.02, 2e-8, 0, 0});
  std::vector<bool> usable(chain.chainFromFrame.size(), true);
  usable[10] = usable[11] = false;
  chain.chainFromFrame[10] = cv::Matx33d::zeros();
  std::vector<cv::Matx33d> refined;
  ASSERT_TRUE(AdjustSweepWarps(chain.chainFromFrame, usable, kFrame, cv::Matx33d::eye(), chain.ties,
                               WarpAdjustOptions(), &refined));
  ASSERT_EQ(refined.size(), chain.chainFromFrame.size());
  EXPECT_EQ(refined[10], cv::Matx33d::zeros());
  EXPECT_EQ(refined[11], chain.chainFromFrame[11]);

  const std::vector<cv::Matx33d> two(2, cv::Matx33d::eye());
  EXPECT_FALSE(AdjustSweepWarps(two, {true, true}, kFrame, cv::Matx33d::eye(), {}, WarpAdjustOptions(), &refined));
  EXPECT_FALSE(AdjustSweepWarps(chain.chainFromFrame, {true}, kFrame, cv::Matx33d::eye(), chain.ties,
                                WarpAdjustOptions(), &refined));
}

}  // namespace
