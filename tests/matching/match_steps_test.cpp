// The single steps of the contour matching, on small hand-made frames.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/FeatureOperation.h"
#include "qcx_orvex/MatchInfo.h"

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
  };
  for (const Case& c : cases) EXPECT_EQ(quenvale::ArePointsNearlyCollinear(c.points), c.collinear) << c.name;
}

}  // namespace

// A corner of the first frame predicted in the second: its sides count as
// there when a line of their direction ends in the window around the
// prediction or runs through it. A shelf edge through the whole frame ends
// at the frame's borders in every frame, far from any crossing on it.
TEST(AddMissingFeaturePenaltyTest, CornerSidesFoundAroundThePrediction) {
  using Segment = std::pair<cv::Point, cv::Point>;
  // The base pair: an "L" that both frames show in the same place.
  const Segment baseA{{50, 400}, {150, 400}}, baseB{{50, 300}, {50, 398}};
  const Segment edge{{2, 240}, {637, 240}}, stem{{400, 100}, {400, 238}}, movedStem{{360, 100}, {360, 238}};
  struct Case {
    const char* name;
    std::vector<Segment> second;  // besides the base: the T moved 40 pixels left
    bool penalised;
  };
  const Case cases[] = {
      {"edgeThroughTheWholeFrame", {edge, movedStem}, false},
      {"edgeEndingAtTheCrossing", {{{360, 240}, {637, 240}}, movedStem}, false},
      {"edgeMissing", {movedStem}, true},
      {"edgeEndingShortOfTheWindow", {{{2, 240}, {250, 240}}, movedStem}, true},
  };
  auto cornerAt = [](const quenvale::InfoOfImg& info, const cv::Point& crossing) {
    for (size_t k = 0; k < info.m_lineCornerInfos.size(); ++k)
      if (cv::norm(info.m_lineCornerInfos[k].crossing - crossing) < 3) return int(k);
    return -1;
  };
  auto img1 = fixtures::MakeFrameWith(640, 480, {}, {baseA, baseB, edge, stem});
  quenvale::FindLinesInImg(*img1);
  quenvale::PriorityInfo tee;
  tee.type = 2;
  tee.index = cornerAt(*img1, {400, 240});
  ASSERT_GE(tee.index, 0);
  for (const Case& c : cases) {
    std::vector<Segment> lines{baseA, baseB};
    lines.insert(lines.end(), c.second.begin(), c.second.end());
    auto img2 = fixtures::MakeFrameWith(640, 480, {}, lines);
    quenvale::FindLinesInImg(*img2);
    MatchInfo match;
    MatchedContour base;
    base.type = 2;
    base.contourInfoIndexInImg1 = cornerAt(*img1, {50, 400});
    base.contourInfoIndexInImg2 = cornerAt(*img2, {50, 400});
    ASSERT_TRUE(base.contourInfoIndexInImg1 >= 0 && base.contourInfoIndexInImg2 >= 0) << c.name;
    match.matchContours.push_back(base);
    quenvale::AddMissingFeaturePenalty(*img1, *img2, match, tee, {50, 400}, {{50, 400}}, {360, 240}, 0);
    EXPECT_EQ(match.mismatchScore > 0, c.penalised) << c.name << ": " << match.mismatchScore;
  }
}
