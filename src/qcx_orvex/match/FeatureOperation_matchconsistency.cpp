// Consistency tests of a proposed pair against the pairs an attempt already
// holds: the polyline step, contour likeness, and the fit of a line corner or
// a line to the accepted geometry (with the score that ranks counterparts,
// lower being better).
//
// Distances and points are feature coordinates; directions whole or
// fractional degrees as stored in the feature records.

#include <algorithm>
#include <cmath>

#include "foundation/QVAssert.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace quenvale {

namespace {

int FoldTo90Int(int d) {
  d = std::abs(d);
  return d > 90 ? 180 - d : d;
}

// h(x): a direction difference folded to [0, 180].
double FoldTo180(double d) {
  d = std::abs(d);
  return d > 180 ? 360 - d : d;
}

// The reader segment behind a line record, as a fresh segment with its own
// caches (the frame's list is not written).
QV_LineSegmentEnhanced ReaderSegment(const InfoOfImg& info, int lineIndex, const cv::Point& p1, const cv::Point& p2) {
  if (info.m_lineSegments && lineIndex >= 0 && size_t(lineIndex) < info.m_lineSegments->size()) {
    const QV_ContourLine& line = (*info.m_lineSegments)[lineIndex];
    return QV_LineSegmentEnhanced(line.Start(), line.End());
  }
  return QV_LineSegmentEnhanced(p1, p2);
}

// Points of the attempt's contour and corner pairs in both frames.
void PairPoints(InfoOfImg& img1, InfoOfImg& img2, const MatchInfo& matchInfo, std::vector<cv::Point>& p1,
                std::vector<cv::Point>& p2) {
  for (const MatchedContour& pair : matchInfo.matchContours) {
    if (pair.type == 3) continue;
    cv::Point a, b;
    if (GetFeaturePoint(img1, pair.type, pair.contourInfoIndexInImg1, a) &&
        GetFeaturePoint(img2, pair.type, pair.contourInfoIndexInImg2, b)) {
      p1.push_back(a);
      p2.push_back(b);
    }
  }
}

bool NearDirection(double angle, double target) { return std::abs(angle - target) <= 5.0; }

}  // namespace

bool CheckPolylineStep(const MatchInfo& candidateMatch, const cv::Point& point2, float len1, int dir1, int turn1,
                       double expectedLen2, int mode) {
  QV_ASSERT(!candidateMatch.matchPointOfImg2.empty(), "FeatureOperation");
  if (candidateMatch.matchPointOfImg2.empty()) return false;
  // 2. The second-frame step from the last match point.
  QV_LineSegmentEnhanced step(candidateMatch.matchPointOfImg2.back(), point2);
  const double len2 = step.GetLength();
  // 3. Lengths that differ a lot in both ratio and pixels.
  if (mode != 1 && LargerOverSmaller(len1, len2) > 1.5 && std::abs(len2 - len1) > 50) return false;
  // 4. Step directions as line orientations.
  const int dir2 = step.GetAngle() % 180;
  if (FoldTo90Int(static_cast<int>(std::abs(double(dir2 - dir1)))) > 45) return false;
  // 5. Without a polyline there is no turn to compare.
  if (candidateMatch.linesOfImg2.empty()) return true;
  // 6. The turn from the last segment.
  QV_LineSegmentEnhanced last = candidateMatch.linesOfImg2.back();
  const int turn2 = FoldTo90Int(last.GetAngle() % 180 - dir2);
  if (std::abs(turn1 - turn2) > 6) return false;
  // 7. The length the attempt's scale expects.
  return !(LargerOverSmaller(len2, expectedLen2) > 1.1 && static_cast<int>(std::abs(len2 - expectedLen2)) > 30);
}

bool IsSimilarContour(InfoOfImg& img1, InfoOfImg& img2, ContourInfo& c1, ContourInfo& c2) {
  constexpr double kPi = kMatchPi;
  // 1. Side tolerance grows with the frame.
  const int t = std::max(20, std::min(img1.FeatureWidth(), img1.FeatureHeight()) / 20);
  // 2. First-frame values.
  EnsurePerimeterAndArea(img1, c1);
  EnsurePerimeterAndArea(img2, c2);
  if (c1.area <= 0 || c2.area <= 0) return false;
  const double circ1 = c1.perimeter / (2 * std::sqrt(c1.area * kPi));
  const double k1 = c1.perimeter / (4 * std::sqrt(double(c1.area)));
  EnsureOrderedRotatedRect(img1, c1);
  const cv::Size2f s1 = c1.rotatedRect.size;
  const double r1 = double(s1.width) * s1.height, a1 = LargerOverSmaller(s1.width, s1.height);
  QV_ASSERT(c1.contourID != kBarcodeContourID, "FeatureOperation");
  if (c1.contourID != kCutContourID) CalcContourAngle(GetContourPoints(img1, c1), c1);
  // 3, 4, 5. Area, circularity and rectangle area.
  if (LargerOverSmaller(c1.area, c2.area) > 1.3) return false;
  const double circ2 = c2.perimeter / (2 * std::sqrt(c2.area * kPi));
  if (LargerOverSmaller(circ1, circ2) > 1.5) return false;
  EnsureOrderedRotatedRect(img2, c2);
  const cv::Size2f s2 = c2.rotatedRect.size;
  if (LargerOverSmaller(r1, double(s2.width) * s2.height) > 1.5) return false;
  // 6, 7. Orientation, except between two nearly square outlines.
  QV_ASSERT(c2.contourID != kBarcodeContourID, "FeatureOperation");
  if (c2.contourID != kCutContourID) CalcContourAngle(GetContourPoints(img2, c2), c2);
  const double k2 = c2.perimeter / (4 * std::sqrt(double(c2.area)));
  double d = std::abs(double(c2.angle) - c1.angle);
  if (std::abs(k1 - 1) < 0.1 && std::abs(k2 - 1) < 0.1 && d > 45) {
    d = c2.angle > c1.angle ? std::abs(double(c2.angle) - c1.angle - 90) : std::abs(double(c2.angle) - c1.angle + 90);
    if (d > 45) d = 90 - d;
  }
  if (d > 90) d = 180 - d;
  if (d > 45) return false;
  // 8. Rectangle sides.
  if (static_cast<int>(std::abs(s2.width - s1.width)) > t || static_cast<int>(std::abs(s2.height - s1.height)) > t) {
    return false;
  }
  // 9. Aspect.
  return !(LargerOverSmaller(a1, LargerOverSmaller(s2.width, s2.height)) > 1.3);
}

bool CheckLineCornerPair(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const LineCornerInfo& k1,
                         const LineCornerInfo& k2, double& score) {
  const std::vector<MatchedContour>& pairs = matchInfo.matchContours;
  // 1. Tolerances by the frame size.
  const int m = std::min(img1.FeatureWidth(), img1.FeatureHeight());
  float tolD = static_cast<float>(m * 0.02);
  if (pairs.size() == 1) tolD *= 2;
  const int tolN = static_cast<int>(m * 0.04);
  // 2. Corner shape.
  if (std::abs(double(k1.angleBetween) - k2.angleBetween) > 5.5) return false;
  if (FoldTo180(double(k1.bisectorAngle) - k2.bisectorAngle) > 60) return false;
  if (std::min(k1.size, k2.size) / double(std::max(k1.size, k2.size)) < 0.5) return false;
  // 3. Scale of the attempt.
  const double s = MeanDistanceRatio(matchInfo);
  // 4. Reference directions: pair directions from the base, corner bisectors.
  std::vector<double> ref1, ref2;
  for (size_t j = 0; j < size_t(kMaxMatchPairs); ++j) {
    if (matchInfo.anglesInImg1[j] == kUnknownPairAngle) continue;
    ref1.push_back(matchInfo.anglesInImg1[j] < 0 ? matchInfo.anglesInImg1[j] + 180 : matchInfo.anglesInImg1[j]);
    ref2.push_back(matchInfo.anglesInImg2[j] < 0 ? matchInfo.anglesInImg2[j] + 180 : matchInfo.anglesInImg2[j]);
  }
  for (const MatchedContour& pair : pairs) {
    if (pair.type != 2) continue;
    ref1.push_back(img1.m_lineCornerInfos[pair.contourInfoIndexInImg1].bisectorAngle);
    ref2.push_back(img2.m_lineCornerInfos[pair.contourInfoIndexInImg2].bisectorAngle);
  }
  // 5. The corner's lines keep their angles to every reference.
  double angleSum = 0;
  int angleCount = 0;
  for (size_t i = 0; i < ref1.size(); ++i) {
    const double dA = std::abs(FoldTo180(k1.sideA.angle - ref1[i]) - FoldTo180(k2.sideA.angle - ref2[i]));
    const double dB = std::abs(FoldTo180(k1.sideB.angle - ref1[i]) - FoldTo180(k2.sideB.angle - ref2[i]));
    if (!(dA < 5.5 && dB < 5.5)) return false;
    angleSum += dA + dB;
    angleCount += 2;
  }
  // 6. And to the lines of the line pairs, as orientations.
  for (const MatchedContour& pair : pairs) {
    if (pair.type != 3) continue;
    const double r1 = img1.m_lineInfos[pair.contourInfoIndexInImg1].angle;
    const double r2 = img2.m_lineInfos[pair.contourInfoIndexInImg2].angle;
    const double dA = std::abs(FoldTo90Degrees(k1.sideA.angle - r1) - FoldTo90Degrees(k2.sideA.angle - r2));
    const double dB = std::abs(FoldTo90Degrees(k1.sideB.angle - r1) - FoldTo90Degrees(k2.sideB.angle - r2));
    if (!(dA < 5.5 && dB < 5.5)) return false;
    angleSum += dA + dB;
    angleCount += 2;
  }
  // 7. Where the crossing lies on each line.
  const double gA = std::abs(double(k1.sideA.distanceToCrossing) - k2.sideA.distanceToCrossing);
  const double gB = std::abs(double(k1.sideB.distanceToCrossing) - k2.sideB.distanceToCrossing);
  if (!(gA <= 15 && gB <= 15)) return false;
  const double g = gA + gB;
  // 8. The accepted points lie at the same distances from both lines.
  QV_LineSegmentEnhanced a1 = ReaderSegment(img1, k1.sideA.lineIndex, k1.sideA.nearEnd, k1.sideA.farEnd);
  QV_LineSegmentEnhanced b1 = ReaderSegment(img1, k1.sideB.lineIndex, k1.sideB.nearEnd, k1.sideB.farEnd);
  QV_LineSegmentEnhanced a2 = ReaderSegment(img2, k2.sideA.lineIndex, k2.sideA.nearEnd, k2.sideA.farEnd);
  QV_LineSegmentEnhanced b2 = ReaderSegment(img2, k2.sideB.lineIndex, k2.sideB.nearEnd, k2.sideB.farEnd);
  std::vector<cv::Point> points1, points2;
  PairPoints(img1, img2, matchInfo, points1, points2);
  const bool onePair = pairs.size() == 1;
  auto tolerance = [&](double e) {
    if (e < tolN) return onePair ? 0.25 : 0.2;
    if (e < 2 * tolN) return onePair ? 0.2 : 0.15;
    return onePair ? 0.15 : 0.1;
  };
  auto ratio = [](double e1, double e2) {
    const double m1 = std::abs(e1), m2 = std::abs(e2);
    if ((m1 < 4 && m2 < 4) || (std::abs(e1 - e2) < 4 && m1 < 10 && m2 < 10)) return 0.0;
    return e1 * e2 > 0 ? 1 - std::min(m1, m2) / std::max(m1, m2) : 1000.0;
  };
  auto vertical = [](double angleA, double angleB) {
    return (NearDirection(angleA, 90) && NearDirection(angleB, 90)) ||
           (NearDirection(angleA, 270) && NearDirection(angleB, 270));
  };
  double pointSum = 0;
  int pointCount = 0;
  for (size_t i = 0; i < points1.size(); ++i) {
    double eA1 = a1.CalcSignedDistance(points1[i].x, points1[i].y) * s;
    double eB1 = b1.CalcSignedDistance(points1[i].x, points1[i].y) * s;
    const double eA2 = a2.CalcSignedDistance(points2[i].x, points2[i].y);
    const double eB2 = b2.CalcSignedDistance(points2[i].x, points2[i].y);
    const double tA = tolerance(eA1), tB = tolerance(eB1);
    if (eA1 * eA2 < 0 && vertical(k1.sideA.angle, k2.sideA.angle)) eA1 = -eA1;
    if (eB1 * eB2 < 0 && vertical(k1.sideB.angle, k2.sideB.angle)) eB1 = -eB1;
    const double rA = ratio(eA1, eA2), rB = ratio(eB1, eB2);
    if (!(rA < tA && rB < tB && std::abs(eA1 - eA2) <= tolD && std::abs(eB1 - eB2) <= tolD)) return false;
    pointSum += rA + rB;
    pointCount += 2;
  }
  // 9. Score.
  if (angleCount > 0) {
    score = angleSum / angleCount + (pointCount > 0 ? pointSum / pointCount * 20 : 0.0);
  } else {
    if (pointCount == 0) return false;
    score = pointSum / pointCount * 20;
  }
  score += g * 0.1;
  return true;
}

bool CheckLinePair(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const LineInfo& l1, const LineInfo& l2,
                   double& score) {
  const std::vector<MatchedContour>& pairs = matchInfo.matchContours;
  // 1. Lengths, and never on a base pair alone.
  const int big = std::max(img1.FeatureWidth(), img1.FeatureHeight());
  const int small = std::min(img1.FeatureWidth(), img1.FeatureHeight());
  if (LargerOverSmaller(l1.length, l2.length) > 3 || pairs.size() == 1 || pairs.empty()) return false;
  // 2. Distance bounds.
  const int tolAbs = small / 50, minDist = small / 10, maxDist = big / 2;
  // 3. Expected direction of the second-frame line.
  CalcPairAnglesFromBase(img1, img2, matchInfo);
  std::vector<double> terms;
  for (size_t j = 0; j < size_t(kMaxMatchPairs); ++j) {
    if (matchInfo.anglesInImg1[j] != kUnknownPairAngle) {
      terms.push_back(l1.angle - matchInfo.anglesInImg1[j] + matchInfo.anglesInImg2[j]);
    }
  }
  QV_ASSERT(!terms.empty(), "FeatureOperation");
  if (terms.empty()) return false;
  const double expected = MeanDirectionDegrees(terms);
  // 4. Direction agreement; the score keeps the difference as a direction
  // (folded across 0/360 only), so a reversed line starts near 180.
  double w = FoldTo180(l2.angle - expected);
  if (FoldTo90Degrees(w) > 3) return false;
  // 5. Not parallel to a line already matched.
  for (const MatchedContour& pair : pairs) {
    if (pair.type == 3) {
      const double c = FoldTo90Degrees(l1.angle - img1.m_lineInfos[pair.contourInfoIndexInImg1].angle);
      if (c < 5) return false;
    }
  }
  // 6. Same angles to the polyline segments in both frames.
  QV_ASSERT(matchInfo.linesOfImg1.size() == matchInfo.linesOfImg2.size(), "FeatureOperation");
  for (size_t k = 0; k < matchInfo.linesOfImg1.size() && k < matchInfo.linesOfImg2.size(); ++k) {
    const double c = FoldTo90Degrees(l1.angle - matchInfo.linesOfImg1[k].GetAngle());
    const double d = FoldTo90Degrees(l2.angle - matchInfo.linesOfImg2[k].GetAngle());
    if (std::abs(c - d) > 3) return false;
  }
  // 7, 8. The accepted points lie at the same distances from both lines.
  const double s = MeanDistanceRatio(matchInfo);
  QV_LineSegmentEnhanced line1 = ReaderSegment(img1, l1.lineIndex, l1.p1, l1.p2);
  QV_LineSegmentEnhanced line2 = ReaderSegment(img2, l2.lineIndex, l2.p1, l2.p2);
  std::vector<cv::Point> points1, points2;
  PairPoints(img1, img2, matchInfo, points1, points2);
  for (size_t i = 0; i < points1.size(); ++i) {
    const double j = line1.CalcSignedDistance(points1[i].x, points1[i].y) * s;
    const double l = line2.CalcSignedDistance(points2[i].x, points2[i].y);
    const double mj = std::abs(j), ml = std::abs(l);
    if (i == 0 && (mj < minDist || ml < minDist || mj > maxDist || ml > maxDist)) return false;
    double n = 0.0;
    if (!((mj < 4 && ml < 4) || (std::abs(j - l) < 4 && mj < 10 && ml < 10))) {
      if (j * l <= 0 || std::abs(j - l) > tolAbs) return false;
      n = std::max(mj, ml) / std::min(mj, ml) - 1;
      if (n > 0.1) return false;
    }
    w += n * 20;
  }
  score = w;
  return true;
}

}  // namespace quenvale
