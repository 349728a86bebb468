// The single steps of the contour matching, on small hand-made frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace {

using quenvale::MatchInfo;
using quenvale::MatchedContour;

TEST(MeanDirectionTest, AveragesAcrossTheWrap) {
  struct Case {
    const char* name;
    std::vector<double> directions;
    double mean;
  };
  const Case cases[] = {
      {"straddlingZero", {359.0, 1.0}, 0.0},
      {"straddlingZeroUneven", {358.0, 359.0, 4.0}, 0.333333},
      {"firstAboveZero", {2.0, 356.0}, 359.0},
      {"noWrap", {90.0, 92.0}, 91.0},
      {"termsBelowZero", {-10.0, 10.0}, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(quenvale::MeanDirectionDegrees(c.directions), c.mean, 1e-4) << c.name;
}

// Two frames of four squares each; the placed frame is the reference
// shifted by (-200, 0), and one square pair has its partner rotated so its
// direction from the base crosses 0 degrees.
TEST(PredictSearchWindowTest, PairsStraddlingZeroPredictTheRightSide) {
  auto square = [](int x, int y) { return fixtures::TracePolygon(fixtures::RectVertices({x, y, 30, 30})); };
  auto img1 = fixtures::MakeFrameWith(640, 480, {square(300, 200), square(500, 195), square(300, 400)}, {});
  auto img2 = fixtures::MakeFrameWith(640, 480, {square(100, 200), square(300, 205), square(100, 400)}, {});
  quenvale::FindContoursInImg(*img1);
  quenvale::FindContoursInImg(*img2);
  MatchInfo match;
  for (int k = 0; k < 3; ++k) {
    MatchedContour pair;
    pair.contourInfoIndexInImg1 = k;
    pair.contourInfoIndexInImg2 = k;
    match.matchContours.push_back(pair);
  }
  cv::Point base1, base2;
  std::vector<cv::Point> points;
  quenvale::GetBasePointsOfMatch(match, *img1, *img2, points, base1, base2);
  // Pair 1 lies at about 359 degrees in one frame and 1 in the other; pair
  // 2 at 90 in both. A feature to the right of the base must stay right.
  const cv::Point feature = base1 + cv::Point(150, 0);
  int window[4];
  ASSERT_EQ(quenvale::PredictSearchWindow(*img1, *img2, match, feature, base2, 150, 0, 10, 10, window), 1);
  const cv::Point centre((window[2] + window[3]) / 2, (window[0] + window[1]) / 2);
  EXPECT_NEAR(centre.x, base2.x + 150, 8);
  EXPECT_NEAR(centre.y, base2.y, 8);
}

TEST(CompareMapPointsTest, ChoosesAndSkips) {
  auto list = [](int pairs, float spread) {
    std::vector<cv::Point2f> points;
    for (int k = 0; k < pairs; ++k) points.emplace_back(k * spread, (k % 2) * spread);
    std::vector<cv::Point2f> out = points;
    out.insert(out.end(), points.begin(), points.end());
    return out;
  };
  std::vector<quenvale::MapPointsScore> scores;
  int position = -2, frame = -2;
  // Seven pairs win over a higher score with fewer.
  quenvale::CompareMapPoints({list(4, 300), list(7, 10)}, {10, 11}, {0, 0}, {0, 0}, 0, position, frame, scores);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(frame, 11);
  // A list of one pair is no candidate.
  quenvale::CompareMapPoints({list(1, 50), list(4, 50)}, {3, 4}, {0, 0}, {0, 0}, 0, position, frame, scores);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(scores.size(), 1u);
  quenvale::CompareMapPoints({list(1, 50), {}}, {3, 4}, {0, 0}, {0, 0}, 0, position, frame, scores);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(frame, -1);
}

TEST(RemoveDuplicateContourLinesTest, DropsRepeatsKeyedByEitherFrame) {
  using quenvale::QV_ContourLine;
  std::vector<QV_ContourLine> a{{0, 0, 10, 0}, {0, 5, 10, 5}, {0, 0, 10, 0}, {1, 1, 9, 9}};
  std::vector<QV_ContourLine> b{{0, 0, 10, 1}, {3, 3, 8, 8}, {0, 0, 10, 2}, {3, 3, 8, 8}};
  quenvale::RemoveDuplicateContourLines(a, b);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[1].Start(), cv::Point(0, 5));
  EXPECT_EQ(b[0].End(), cv::Point(10, 1));
}

TEST(VerifyContourTest, EmptyInputSetsEveryOutput) {
  auto img = fixtures::MakeFrameWith(640, 480, {}, {});
  MatchInfo match;
  std::vector<quenvale::PriorityInfo> features;
  int verify = 7, times = 7;
  double rate = 7.0;
  EXPECT_EQ(quenvale::VerifyContour(match, features, *img, *img, 6, verify, times, rate, false, false, 0), -1);
  EXPECT_EQ(verify, 0);
  EXPECT_EQ(times, 0);
  EXPECT_EQ(rate, 0.0);
}

TEST(ArePointsNearlyCollinearTest, Table) {
  struct Case {
    const char* name;
    std::vector<cv::Point> points;
    bool collinear;
  };
  const Case cases[] = {
      {"two", {{0, 0}, {10, 0}}, false},
      {"threeOnALine", {{0, 0}, {100, 0}, {200, 0}}, true},
      {"threeTurning", {{0, 0}, {100, 0}, {200, 40}}, false},
      {"square", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}, false},
      {"fourOnALine", {{0, 0}, {100, 1}, {200, 2}, {300, 3}}, true},
      {"pentagon", {{100, 0}, {195, 69}, {159, 181}, {41, 181}, {5, 69}}, false},
      {"fiveOnALine", {{0, 0}, {100, 2}, {200, 4}, {300, 6}, {400, 8}}, true},
      // Two straight corners of five: more than a quarter.
      {"fourOnALineAndOneOff", {{0, 0}, {100, 0}, {200, 0}, {300, 0}, {150, 200}}, true},
      // One straight corner of five: a quarter or less.
      {"threeOnALineAndTwoOff", {{0, 0}, {100, 0}, {200, 0}, {50, 200}, {150, 220}}, false},
      // The straight side ends at the pivot's neighbours, the last corner
      // closing the polygon included.
      {"sixAroundAStraightSide", {{0, 100}, {100, 100}, {200, 100}, {300, 100}, {250, 0}, {50, 0}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(quenvale::ArePointsNearlyCollinear(c.points), c.collinear) << c.name;
}

// Points closer than a tenth of the frame's shorter side (72 pixels in a
// 1280 x 720 frame), in whole pixels, are not well spaced.
TEST(ArePointsWellSpacedTest, Table) {
  struct Case {
    const char* name;
    std::vector<cv::Point> points;
    bool spaced;
  };
  const Case cases[] = {
      {"one", {{5, 5}}, true},
      {"exactlyTheLimit", {{0, 0}, {72, 0}}, true},
      {"onePixelShort", {{0, 0}, {0, 71}}, false},
      {"diagonalJustBelow", {{0, 0}, {50, 51}}, false},  // 71.4 pixels
      {"diagonalJustAbove", {{0, 0}, {51, 51}}, true},   // 72.1 pixels
      {"lastPairTooClose", {{0, 0}, {300, 0}, {0, 300}, {40, 290}}, false},
      {"allFar", {{0, 0}, {300, 0}, {0, 300}, {300, 300}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(quenvale::ArePointsWellSpaced(c.points, 1280, 720), c.spaced) << c.name;
}

// The candidate list of a base is collected once for all bases of a
// priority entry. It must stay what a fresh collection gives: after its
// user reorders the copy handed out, after the growth of a base marks a
// contour inside a barcode or a cut puts a descriptor elsewhere, and for
// a base of another feature.
TEST(CandidateFeatureListTest, EqualsAFreshCollection) {
  using quenvale::PriorityInfo;
  fixtures::FeatureScene scene = fixtures::MakeShelfFeatureScene(3, 1200, 700, 80, 20);
  auto info = fixtures::MakeFeatureFrame(scene, cv::Rect(100, 50, 800, 600));
  quenvale::FindContoursInImg(*info);
  quenvale::FindLinesInImg(*info);
  quenvale::ClacContourPriorityInImg(*info);
  // The base on the first contour entry; the change on a contour candidate
  // from the middle of the list.
  std::vector<int> contours;
  for (const PriorityInfo& entry : info->m_priorityInfos)
    if (entry.type == 1 && !info->m_contourInfos[entry.index].isFromBarcode) contours.push_back(entry.index);
  ASSERT_GE(contours.size(), 10u);
  MatchedContour base;
  base.contourInfoIndexInImg1 = contours[0];
  base.type = 1;
  const int changed = contours[contours.size() / 2];
  auto fresh = [&](const MatchedContour& pair) {
    MatchInfo match;
    match.matchContours = {pair};
    std::vector<PriorityInfo> list;
    quenvale::CollectCandidateFeatures(*info, match, list, pair.contourInfoIndexInImg1);
    return list;
  };
  auto expectEqual = [](const std::vector<PriorityInfo>& a, const std::vector<PriorityInfo>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].priority, b[i].priority) << i;
      EXPECT_EQ(a[i].index, b[i].index) << i;
      EXPECT_EQ(a[i].type, b[i].type) << i;
    }
  };
  struct Case {
    const char* name;
    bool listChanges;  // the change moves the fresh list away from the first one
    std::function<void(std::vector<PriorityInfo>& handedOut, MatchedContour& next)> change;
  };
  const Case cases[] = {
      {"the copy handed out reordered", false,
       [](std::vector<PriorityInfo>& handedOut, MatchedContour&) { std::reverse(handedOut.begin(), handedOut.end()); }},
      {"a contour marked inside a barcode", true,
       [&](std::vector<PriorityInfo>&, MatchedContour&) { info->m_contourInfos[changed].isInsideOtherContour = true; }},
      {"a descriptor put elsewhere", true,
       [&](std::vector<PriorityInfo>&, MatchedContour&) { info->m_contourInfos[changed].center_accurate += cv::Point(150, 90); }},
      {"a base on another feature", true,
       [&](std::vector<PriorityInfo>&, MatchedContour& next) { next.contourInfoIndexInImg1 = contours[1]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quenvale::ContourInfo kept = info->m_contourInfos[changed];
    quenvale::CandidateFeatureList list;
    std::vector<PriorityInfo> out;
    list.CollectFor(*info, base, out);
    const std::vector<PriorityInfo> first = fresh(base);
    expectEqual(out, first);
    MatchedContour next = base;
    next.contourInfoIndexInImg2 = 5;  // another candidate of the same entry
    c.change(out, next);
    list.CollectFor(*info, next, out);
    const std::vector<PriorityInfo> again = fresh(next);
    expectEqual(out, again);
    bool same = first.size() == again.size();
    for (size_t i = 0; same && i < first.size(); ++i)
      same = first[i].priority == again[i].priority && first[i].index == again[i].index;
    EXPECT_EQ(!same, c.listChanges);
    info->m_contourInfos[changed] = kept;
  }
}

}  // namespace
