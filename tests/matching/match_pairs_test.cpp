// Matching of whole frame pairs cut from generated scenes at known warps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "fixtures/MatchingScenes.h"
#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace {

using fixtures::MatchingPair;
using fixtures::MatchingPairOptions;

struct MatchOutcome {
  int result = -1;
  std::vector<cv::Point2f> points;
  std::vector<quenvale::MatchedContour> pairs;
  int cornerCount = 0, centreCount = 0;
};

MatchOutcome Match(MatchingPair& pair, bool templateCheck = false) {
  quenvale::FindContoursInImg(*pair.reference);
  quenvale::FindContoursInImg(*pair.placed);
  quenvale::FindLinesInImg(*pair.reference);
  quenvale::FindLinesInImg(*pair.placed);
  MatchOutcome out;
  std::vector<cv::Point> barcodePoints;
  out.result = quenvale::FindMatchContours(*pair.reference, *pair.placed, out.points, 10, out.cornerCount,
                                           out.centreCount, barcodePoints, false, out.pairs, templateCheck, 0);
  return out;
}

// A pair of frames turned by 2 degrees against each other.
MatchingPairOptions TurnedPair(int overlap) {
  MatchingPairOptions options;
  options.overlapPercent = overlap;
  options.rotationDegrees = 2.0;
  options.seed = 11;
  return options;
}

// The same match: result, points and matched contours, pair by pair.
void ExpectSameMatch(const MatchOutcome& a, const MatchOutcome& b) {
  ASSERT_EQ(a.result, 1);
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.points, b.points);
  ASSERT_EQ(a.pairs.size(), b.pairs.size());
  for (size_t k = 0; k < a.pairs.size(); ++k) {
    EXPECT_EQ(a.pairs[k].contourInfoIndexInImg1, b.pairs[k].contourInfoIndexInImg1) << k;
    EXPECT_EQ(a.pairs[k].contourInfoIndexInImg2, b.pairs[k].contourInfoIndexInImg2) << k;
    EXPECT_EQ(a.pairs[k].type, b.pairs[k].type) << k;
  }
}


// Largest residual of an affine fitted to the whole list, and the error of
// that affine at the corners of the area the matched placed points span
// (the warp is only determined where both frames see the scene).
struct FitErrors {
  double residual = 0, corner = 0;
};

FitErrors FitAffine(const std::vector<cv::Point2f>& points, const cv::Matx33d& truth) {
  const size_t n = points.size() / 2;
  std::vector<cv::Point2f> placed(points.begin(), points.begin() + n), reference(points.begin() + n, points.end());
  const cv::Matx33d fitted = fixtures::FitAffineLeastSquares(placed, reference, std::vector<bool>(n, true));
  FitErrors e;
  for (size_t k = 0; k < n; ++k) {
    const cv::Point2d w = fixtures::ApplyWarp(fitted, placed[k]);
    e.residual = std::max(e.residual, std::hypot(w.x - reference[k].x, w.y - reference[k].y));
  }
  const cv::Rect2f box = cv::boundingRect(placed);
  for (const cv::Point2f& c : {box.tl(), cv::Point2f(box.x + box.width, box.y), box.br(),
                               cv::Point2f(box.x, box.y + box.height)}) {
    const cv::Point2d a = fixtures::ApplyWarp(fitted, c), b = fixtures::ApplyWarp(truth, c);
    e.corner = std::max(e.corner, std::hypot(a.x - b.x, a.y - b.y));
  }
  return e;
}

struct SweepCase {
  const char* name;
  int overlap;
  double rotation;
  double sweep;
};

class SweepPairTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepPairTest, MatchPointsFollowTheTrueWarp) {
  const SweepCase& c = GetParam();
  MatchingPairOptions options;
  options.overlapPercent = c.overlap;
  options.rotationDegrees = c.rotation;
  options.sweepDegrees = c.sweep;
  options.seed = 11;
  MatchingPair pair = fixtures::MakeMatchingPair(options);
  const MatchOutcome out = Match(pair);
  ASSERT_EQ(out.result, 1);
  ASSERT_GE(out.points.size(), 8u);
  EXPECT_LE(fixtures::MaxMatchPointError(out.points, pair.placedToReference), 2.0);
  EXPECT_LE(FitAffine(out.points, pair.placedToReference).corner, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, SweepPairTest,
    ::testing::Values(SweepCase{"overlap80_straight", 80, 0.0, 0.0}, SweepCase{"overlap60_turned3", 60, 3.0, 0.0},
                      SweepCase{"overlap50_turnedMinus4", 50, -4.0, 180.0},
                      SweepCase{"overlap40_sweepJustBelow0", 40, 2.0, 358.0},
                      SweepCase{"overlap40_sweepJustAbove0", 40, -2.0, 2.0},
                      SweepCase{"overlap30_wideShift", 30, 1.0, 0.0},
                      SweepCase{"overlap70_vertical", 70, 5.0, 90.0},
                      SweepCase{"overlap50_turned10", 50, 10.0, 10.0}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// The verification passes over the placed frame's contours whose centres
// it knows to lie outside a window, and looks at the others in full: the
// match is the same whether the centres were computed before or are
// computed on the way.
TEST(KnownCentresTest, MatchIsTheSameWithCentresKnownBefore) {
  for (const int overlap : {80, 50}) {
    SCOPED_TRACE(overlap);
    const MatchingPairOptions options = TurnedPair(overlap);
    MatchingPair fresh = fixtures::MakeMatchingPair(options);
    MatchingPair known = fixtures::MakeMatchingPair(options);
    quenvale::FindContoursInImg(*known.placed);
    for (size_t i = 0; i < known.placed->m_contourInfos.size(); ++i) {
      cv::Point centre;
      quenvale::GetFeaturePoint(*known.placed, 1, int(i), centre);
    }
    const MatchOutcome a = Match(fresh), b = Match(known);
    ExpectSameMatch(a, b);
  }
}

// A frame of a sweep is matched against several others, first as the frame
// being placed, then as the reference of the next ones; the values its
// points alone decide (moments, minimum-area rectangle) stay on it from one
// match to the next. A pair whose frames were matched before, in either
// order, gives the same match as a fresh pair, and every value a frame
// keeps is the one its own points give.
TEST(KeptShapeValuesTest, MatchIsTheSameWithTheFramesMatchedBefore) {
  for (const int overlap : {80, 50, 30}) {
    SCOPED_TRACE(overlap);
    const MatchingPairOptions options = TurnedPair(overlap);
    MatchingPair fresh = fixtures::MakeMatchingPair(options);
    MatchingPair matched = fixtures::MakeMatchingPair(options);
    std::swap(matched.reference, matched.placed);
    Match(matched);
    std::swap(matched.reference, matched.placed);
    Match(matched);
    const MatchOutcome a = Match(fresh), b = Match(matched);
    ExpectSameMatch(a, b);
    size_t kept = 0;
    for (quenvale::InfoOfImg* frame : {matched.reference.get(), matched.placed.get()}) {
      for (size_t i = 0; i < frame->m_contourInfos.size(); ++i) {
        const quenvale::ContourInfo& c = frame->m_contourInfos[i];
        const std::vector<cv::Point>& points = quenvale::GetContourPoints(*frame, c);
        if (c.isMomentsCalculated && !points.empty()) {
          quenvale::ContourInfo own;
          quenvale::EnsureContourMoments(points, own);
          for (int h = 0; h < 7; ++h) EXPECT_EQ(c.huMoments.hu[h], own.huMoments.hu[h]) << i << " hu " << h;
          EXPECT_EQ(c.moments.m00, own.moments.m00) << i;
          EXPECT_EQ(c.moments.mu11, own.moments.mu11) << i;
          ++kept;
        }
        if (c.isMinAreaRectKnown) {
          const cv::RotatedRect own = quenvale::CalcMinAreaRectOfContour(points);
          EXPECT_EQ(c.minAreaRect.center, own.center) << i;
          EXPECT_EQ(c.minAreaRect.size, own.size) << i;
          EXPECT_EQ(c.minAreaRect.angle, own.angle) << i;
        }
      }
    }
    // Without values kept, the matches above compared nothing new.
    EXPECT_GT(kept, 0u);
  }
}

TEST(UnrelatedPairTest, NeverGivesAConsistentSet) {
  for (uint32_t seed : {3u, 4u, 5u, 6u}) {
    MatchingPairOptions options;
    options.seed = seed;
    MatchingPair pair = fixtures::MakeUnrelatedPair(options);
    const MatchOutcome out = Match(pair);
    // The contour step's own tolerances admit a few loose pairs in a dense
    // unrelated scene; they never agree on one warp as true pairs do
    // (true pairs fit within 2 px, see the sweep cases).
    if (out.result == 1) {
      EXPECT_GT(FitAffine(out.points, pair.placedToReference).residual, 4.0) << seed;
    }
  }
}

struct ImageCase {
  const char* name;
  bool grid;
  bool grey;
};

class ImagePairTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImagePairTest, TemplateCheckKeepsTheTrueWarp) {
  MatchingPairOptions options;
  options.overlapPercent = 60;
  options.rotationDegrees = 1.5;
  options.identicalGrid = GetParam().grid;
  options.grey = GetParam().grey;
  options.withImages = true;
  options.seed = 5;
  MatchingPair pair = fixtures::MakeMatchingPair(options);
  const MatchOutcome out = Match(pair, true);
  ASSERT_EQ(out.result, 1);
  EXPECT_LE(fixtures::MaxMatchPointError(out.points, pair.placedToReference), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Images, ImagePairTest,
                         ::testing::Values(ImageCase{"gridColour", true, false}, ImageCase{"gridGrey", true, true},
                                           ImageCase{"shelfGrey", false, true}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

}  // namespace
