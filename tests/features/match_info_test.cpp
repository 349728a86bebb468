// Match state of a frame pair: base points, pair angles, weights, used marks,
// polylines and sibling attempts; and a second pass over a pair starting
// from clean marks.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/match/MatchInfo.h"

using namespace quenvale;

namespace {

ContourInfo Centred(cv::Point centre, int perimeter = 100, bool fromBarcode = false) {
  ContourInfo c;
  c.center_accurate = c.center_rough = centre;
  c.perimeter = perimeter;
  c.isFromBarcode = fromBarcode;
  c.contourID = fromBarcode ? kBarcodeContourID : kCutContourID;
  return c;
}

// The type says which list the indexes refer to: 1 for m_contourInfos, 2 for m_lineCornerInfos, 3
// for m_lineInfos.
MatchedContour Pair(int i1, int i2, int type, float score = 0.0f) {
  MatchedContour p;
  p.contourInfoIndexInImg1 = i1;
  p.contourInfoIndexInImg2 = i2;
  p.type = type;
  p.score = score;
  return p;
}

// Two 640 x 480 frames with three contours, two lines and one corner each;
// frame 2 is frame 1 moved by (+10, +20).
struct PairFrames {
  InfoOfImg img1, img2;
  PairFrames() {
    for (InfoOfImg* f : {&img1, &img2}) {
      f->m_width = 640;
      f->m_height = 480;
      // One shift for all points keeps distances and angles between features equal in both frames.
      const cv::Point d = f == &img2 ? cv::Point(10, 20) : cv::Point(0, 0);
      f->m_contourInfos = {Centred(cv::Point(100, 100) + d), Centred(cv::Point(300, 100) + d, 400),
                           Centred(cv::Point(100, 300) + d)};
      f->m_lineInfos.resize(2);
      f->m_lineInfos[0].length = 100;
      f->m_lineInfos[1].length = 50;
      LineCornerInfo corner;
      corner.crossing = cv::Point(400, 400) + d;
      corner.size = 60.5f;
      corner.sideA.lineInfoIndex = 0;
      corner.sideB.lineInfoIndex = 1;
      f->m_lineCornerInfos = {corner};
    }
  }
};

}  // namespace

// 1000 lies outside the range of an angle in degrees and marks an entry as not computed yet.
TEST(MatchInfoTest, ConstructedState) {
  MatchInfo m;
  for (int j = 0; j < kMaxMatchPairs; ++j) {
    EXPECT_EQ(m.anglesInImg1[j], 1000.0);
    EXPECT_EQ(m.anglesInImg2[j], 1000.0);
    EXPECT_EQ(m.distanceRatios[j], 0.0);
  }
  EXPECT_EQ(m.meanScale, 1.0);
  EXPECT_EQ(m.mismatchScore, 0.0);
}

TEST(MatchInfoTest, AnglesFromBaseComputedOnce) {
  PairFrames f;
  MatchInfo m;
  m.matchContours = {Pair(0, 0, 1)};
  CalcPairAnglesFromBase(f.img1, f.img2, m);
  EXPECT_EQ(m.anglesInImg1[0], 1000.0) << "a base pair alone leaves the angles";
  EXPECT_EQ(m.anglesInImg1[1], 1000.0);

  m.matchContours.push_back(Pair(2, 2, 1));
  CalcPairAnglesFromBase(f.img1, f.img2, m);
  // From the base (100, 100) to (100, 300) the direction is straight down, 90 degrees with y down.
  // Both distances are 200, hence the ratio 1.
  EXPECT_NEAR(m.anglesInImg1[1], 90.0, 1e-6);
  EXPECT_NEAR(m.anglesInImg2[1], 90.0, 1e-6);
  EXPECT_DOUBLE_EQ(m.distanceRatios[1], 1.0);
  // Entries once computed stay, whatever the points do.
  f.img1.m_contourInfos[2].center_accurate = {300, 300};
  // The moved point would now give 45 degrees, so 90 shows that slot 1 was not computed again.
  CalcPairAnglesFromBase(f.img1, f.img2, m);
  EXPECT_NEAR(m.anglesInImg1[1], 90.0, 1e-6);
  // A line pair gets no angle.
  m.matchContours.push_back(Pair(0, 0, 3));
  CalcPairAnglesFromBase(f.img1, f.img2, m);
  EXPECT_EQ(m.anglesInImg1[2], 1000.0);
  EXPECT_EQ(m.distanceRatios[2], 0.0);
}

TEST(MatchInfoTest, PolylinesSkipLinePairs) {
  PairFrames f;
  MatchInfo m;
  // The line pair in the middle adds no point, so the contour centre (300, 100) joins directly to
  // the corner's crossing (400, 400): two points, one segment.
  m.matchContours = {Pair(1, 1, 1), Pair(0, 0, 3), Pair(0, 0, 2)};
  UpdateMatchPolylines(f.img1, f.img2, m);
  ASSERT_EQ(m.matchPointOfImg1.size(), 2u);
  EXPECT_EQ(m.matchPointOfImg1[0], cv::Point(300, 100));
  EXPECT_EQ(m.matchPointOfImg1[1], cv::Point(400, 400));
  EXPECT_EQ(m.matchPointOfImg2[1], cv::Point(410, 420));
  ASSERT_EQ(m.linesOfImg1.size(), 1u);
  EXPECT_EQ(m.linesOfImg2.size(), 1u);
  // Incremental: a further pair adds one point and one segment.
  m.matchContours.push_back(Pair(2, 2, 1));
  UpdateMatchPolylines(f.img1, f.img2, m);
  EXPECT_EQ(m.matchPointOfImg1.size(), 3u);
  EXPECT_EQ(m.linesOfImg1.size(), 2u);
  EXPECT_EQ(m.linesOfImg1[1].Start(), cv::Point(400, 400));

  std::vector<cv::Point> points1;
  // No feature here lies at (-1, -1), so the checks prove that the call sets both points; the base
  // is the first pair's point in each frame.
  cv::Point base1(-1, -1), base2(-1, -1);
  GetBasePointsOfMatch(m, f.img1, f.img2, points1, base1, base2);
  EXPECT_EQ(points1.size(), 3u);
  EXPECT_EQ(base1, cv::Point(300, 100));
  EXPECT_EQ(base2, cv::Point(310, 120));
}

TEST(MatchInfoTest, PairWeights) {
  PairFrames f;
  f.img1.m_contourInfos[0].isFromBarcode = true;
  const std::vector<MatchedContour> pairs = {Pair(0, 0, 1), Pair(1, 1, 1), Pair(0, 0, 2), Pair(0, 1, 3)};
  struct Case {
    const char* name;
    int index;
    double weight;
  } cases[] = {
      {"barcode contour", 0, static_cast<double>(-0.8f)},
      {"contour: perimeter over a 32nd of the area", 1, -static_cast<double>(400.0f / 9600.0f)},
      {"corner: trunc(121) / 2 over 0.8 min side", 2, -static_cast<double>(static_cast<float>(121 * 0.5 / 384.0f))},
      {"line: lengths 100 and 50", 3, -static_cast<double>(static_cast<float>(150 * 0.5 / 384.0f))},
  };
  // Weights are negative, so a stronger feature pulls mismatchScore further down. Contour 1: 400 /
  // (640 * 480 / 32) = 400 / 9600, about -0.042. Corner: (60.5 + 60.5) / 2 / 384, about -0.158.
  // Lines: (100 + 50) / 2 / 384, about -0.195. The float casts in the table repeat
  // single-precision rounding, which the comparison of doubles would otherwise notice.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(CalcPairWeight(f.img1, f.img2, pairs, c.index), c.weight) << c.name;
}

TEST(MatchInfoTest, MarkUsedFeaturesReflectsOneAttempt) {
  PairFrames f;
  // Frame 2's contour 1 is a barcode whose quad holds contour 0's centre.
  ContourInfo& barcode = f.img2.m_contourInfos[1];
  // The quad covers 50 to 200 on both axes: contour 0's centre (110, 120) is inside, contour 2's
  // (110, 320) is not.
  barcode.isFromBarcode = true;
  barcode.corners[0] = {50, 50};
  barcode.corners[1] = {200, 50};
  barcode.corners[2] = {200, 200};
  barcode.corners[3] = {50, 200};
  f.img1.m_contourInfos[2].isMatched = true;  // from an earlier attempt
  f.img1.m_lineCornerInfos[0].isMatched = true;
  f.img2.m_lineCornerInfos[0].isMatched = true;
  MatchInfo m;
  m.matchContours = {Pair(1, 1, 1), Pair(0, 1, 3)};
  MarkUsedFeatures(f.img1, f.img2, m);
  EXPECT_TRUE(f.img1.m_contourInfos[1].isMatched);
  EXPECT_TRUE(f.img2.m_contourInfos[1].isMatched);
  // Contour 2 came in marked but is not in this attempt, so its old mark has to be cleared.
  EXPECT_FALSE(f.img1.m_contourInfos[2].isMatched);
  EXPECT_TRUE(f.img2.m_contourInfos[0].isInsideOtherContour);
  EXPECT_FALSE(f.img2.m_contourInfos[2].isInsideOtherContour);
  EXPECT_TRUE(f.img1.m_lineInfos[0].isMatched);
  EXPECT_TRUE(f.img2.m_lineInfos[1].isMatched);
  EXPECT_FALSE(f.img2.m_lineCornerInfos[0].isMatched);
  EXPECT_TRUE(f.img1.m_lineCornerInfos[0].isMatched) << "the first frame's corner marks are not cleared";
}

TEST(MatchInfoTest, AlternativeCandidateReplacesLastPair) {
  PairFrames f;
  MatchInfo source;
  source.matchContours = {Pair(0, 0, 1), Pair(1, 1, 1)};
  source.sumMatchRate = 0.5;
  // The score has to be the sum of the pairs' weights, because the new attempt's score is checked
  // against such a sum after one pair is replaced.
  source.mismatchScore = CalcPairWeight(f.img1, f.img2, source.matchContours, 0) +
                         CalcPairWeight(f.img1, f.img2, source.matchContours, 1);
  source.matchTimes = 4;
  source.verifyNumber = 3;
  std::vector<MatchInfo> attempts = {source};
  const std::vector<CandidatePair> contours = {{0.3, 1, 1}, {0.4, 2, 2}};
  const std::vector<CandidatePair> corners = {{1.0, 0, 0}};
  MatchedContour scratch;
  // Starts from attempt 0 and puts contour candidate 1, the pair (2, 2), in place of its last pair
  // (1, 1). The last argument picks the candidate list, 1 for contours and 2 for corners. The new
  // attempt goes to the end of attempts.
  AddAlternativeCandidate(f.img1, f.img2, contours, corners, {{1, 2}}, attempts, scratch, 0, 6, 1, 1);
  ASSERT_EQ(attempts.size(), 2u);
  // This reference points into attempts. The second call below appends to the vector and can move
  // its elements, so alt must not be read after it.
  const MatchInfo& alt = attempts[1];
  ASSERT_EQ(alt.matchContours.size(), 2u);
  EXPECT_EQ(alt.matchContours[1].contourInfoIndexInImg1, 2);
  EXPECT_EQ(alt.nextFeatureIndex, 7);
  // The pairs themselves carry score 0; the 0.3 taken off is the rate of the candidate entry for
  // (1, 1), giving 0.6.
  EXPECT_DOUBLE_EQ(alt.sumMatchRate, 0.5 - 0.3 + 0.4);
  EXPECT_EQ(alt.matchTimes, 4);
  EXPECT_EQ(alt.pointsOfImg1.size(), 1u);
  const std::vector<MatchedContour> expectedPairs = {Pair(0, 0, 1), Pair(2, 2, 1)};
  EXPECT_NEAR(alt.mismatchScore,
              CalcPairWeight(f.img1, f.img2, expectedPairs, 0) + CalcPairWeight(f.img1, f.img2, expectedPairs, 1), 1e-12);
  // Slot 1 now belongs to the new pair, so it must read as not computed for CalcPairAnglesFromBase
  // to fill it.
  EXPECT_EQ(alt.anglesInImg1[1], 1000.0);

  // A corner alternative starts without contour rates.
  AddAlternativeCandidate(f.img1, f.img2, contours, corners, {}, attempts, scratch, 0, 6, 0, 2);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[2].sumMatchRate, 0.0);
  EXPECT_EQ(attempts[2].matchContours.back().type, 2);
}

// The feature steps of a pair run twice, with a matching pass's marks in
// between: the second run sees the same lists and clean marks; the cut
// descriptors stay.
TEST(FeatureStepsTest, SecondPassOverAPairStartsClean) {
  fixtures::FeatureScene scene = fixtures::MakeShelfFeatureScene(21, 1400, 600, 40, 30);
  // The ellipse spans roughly x 422 to 858, so frame A, which ends at 800, cuts it, while frame B,
  // covering 250 to 1050, holds it whole. That gives CutEdgeContours something to cut.
  scene.shapes.push_back(fixtures::EllipseVertices({640, 330}, {220, 130}, 10));
  auto a = fixtures::MakeFeatureFrame(scene, cv::Rect(0, 0, 800, 600));
  auto b = fixtures::MakeFeatureFrame(scene, cv::Rect(250, 0, 800, 600));
  // Contours have to be found before the priorities and the cut, which both work on the contour
  // descriptors.
  auto runSteps = [&] {
    for (InfoOfImg* f : {a.get(), b.get()}) {
      FindContoursInImg(*f);
      FindLinesInImg(*f);
    }
    ClacContourPriorityInImg(*a);
    ClacContourPriorityInImg(*b);
    CutEdgeContours(*a, *b);
  };
  runSteps();
  ASSERT_GT(a->m_lineCornerInfos.size(), 0u);
  ASSERT_GT(a->m_contourInfos.size(), 5u);
  const int cutsA = [&] { int n = 0; for (auto& c : a->m_contourInfos) n += c.isCutContour; return n; }();
  EXPECT_GE(cutsA, 1);
  const std::vector<ContourInfo> contoursA = a->m_contourInfos;
  const std::vector<LineCornerInfo> cornersB = b->m_lineCornerInfos;

  // A matching pass marks features of both frames.
  MatchInfo attempt;
  // One pair of each type, so that contour, corner and line marks are all set before the second
  // run.
  attempt.matchContours = {Pair(0, 0, 1), Pair(0, 0, 2), Pair(1, 1, 3)};
  MarkUsedFeatures(*a, *b, attempt);

  runSteps();
  ASSERT_EQ(a->m_contourInfos.size(), contoursA.size()) << "no duplicate cuts";
  // Comparing index by index also checks that the second run keeps the order of the list, cut
  // entries included.
  for (size_t i = 0; i < contoursA.size(); ++i) {
    EXPECT_EQ(a->m_contourInfos[i].contourID, contoursA[i].contourID);
    EXPECT_EQ(a->m_contourInfos[i].center_accurate, contoursA[i].center_accurate);
  }
  ASSERT_EQ(b->m_lineCornerInfos.size(), cornersB.size());
  for (const LineCornerInfo& c : b->m_lineCornerInfos) EXPECT_FALSE(c.isMatched);
  for (const LineInfo& l : a->m_lineInfos) EXPECT_FALSE(l.isMatched);
  for (const LineInfo& l : b->m_lineInfos) EXPECT_FALSE(l.isMatched);
}
