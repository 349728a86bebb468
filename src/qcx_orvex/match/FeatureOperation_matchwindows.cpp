// Extending a base pair feature by feature: the ordered first-frame features
// to try, the shape tests on the matched point set, the predicted search
// windows in the second frame and the penalty for large features that have
// no counterpart where they should be.
//
// Points and windows are feature coordinates of their frame.

#include <algorithm>
#include <cmath>

#include "foundation/QVAssert.h"
#include "foundation/QVRounding.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace quenvale {

namespace {

// Integer direction a -> b in [0, 180], the straightness test's own measure.
int HalfTurnDirection(const cv::Point& a, const cv::Point& b) {
  constexpr double kPiCollinear = 3.1415926;
  int d = static_cast<int>(std::atan2(double(b.y - a.y), double(b.x - a.x)) * 180.0 / kPiCollinear);
  if (d < 0) d += 180;
  return d;
}

int FoldTo90(int e) {
  e = std::abs(e);
  return e > 90 ? 180 - e : e;
}

bool StrictlyInside(const cv::Point& p, int w, int h) { return p.x > 0 && p.x < w - 1 && p.y > 0 && p.y < h - 1; }

// Expected second-frame direction of a first-frame direction delta from the
// attempt's pair directions; false when no pair direction is known.
bool PredictDirection(const MatchInfo& matchInfo, double delta, double& direction) {
  std::vector<double> terms;
  const size_t pairs = std::min(matchInfo.matchContours.size(), size_t(kMaxMatchPairs));
  for (size_t j = 0; j < pairs; ++j) {
    if (matchInfo.anglesInImg1[j] == kUnknownPairAngle) continue;
    terms.push_back(delta - matchInfo.anglesInImg1[j] + matchInfo.anglesInImg2[j]);
  }
  if (terms.empty()) return false;
  direction = MeanDirectionDegrees(terms);
  return true;
}

// Direction from a single base pair: the first-frame direction turned by the
// base features' own orientation difference.
double TurnByBasePair(InfoOfImg& img1, InfoOfImg& img2, const MatchedContour& base, double theta) {
  if (base.type == 2) {
    return theta - img1.m_lineCornerInfos[base.contourInfoIndexInImg1].bisectorAngle +
           img2.m_lineCornerInfos[base.contourInfoIndexInImg2].bisectorAngle;
  }
  EnsureBaseContourAngles(img1, img2, base);
  const int u = static_cast<int>(img1.m_contourInfos[base.contourInfoIndexInImg1].angle);
  int v = static_cast<int>(img2.m_contourInfos[base.contourInfoIndexInImg2].angle);
  if (std::abs(u - v) > 90) v += v < u ? 180 : -180;
  return theta - u + v;
}

}  // namespace

double MeanDirectionDegrees(const std::vector<double>& directions) {
  if (directions.empty()) return 0.0;
  const double first = directions.front();
  double sum = 0.0;
  for (double d : directions) {
    double t = d;
    while (t - first > 180.0) t -= 360.0;
    while (t - first < -180.0) t += 360.0;
    sum += t;
  }
  double mean = std::fmod(sum / directions.size(), 360.0);
  if (mean < 0) mean += 360.0;
  return mean;
}

void EnsureBaseContourAngles(InfoOfImg& img1, InfoOfImg& img2, const MatchedContour& base) {
  ContourInfo& c1 = img1.m_contourInfos[base.contourInfoIndexInImg1];
  ContourInfo& c2 = img2.m_contourInfos[base.contourInfoIndexInImg2];
  auto barcodeAngle = [](ContourInfo& c) {
    int a = static_cast<int>(std::atan2(double(c.corners[0].y - c.center_accurate.y),
                                        double(c.corners[0].x - c.center_accurate.x)) *
                             180.0 / kMatchPi);
    if (a < 0) a += 180;
    c.angle = static_cast<float>(a);
  };
  if (c1.angle == kUnknownContourAngle) {
    if (c1.contourID == kBarcodeContourID) {
      AlignBarcodeCorners(c1, c2);
      barcodeAngle(c1);
    } else {
      CalcContourAngle(GetContourPoints(img1, c1), c1);
    }
  }
  if (c2.angle == kUnknownContourAngle) {
    if (c2.contourID == kBarcodeContourID) {
      barcodeAngle(c2);
    } else {
      CalcContourAngle(GetContourPoints(img2, c2), c2);
    }
  }
}

void CollectCandidateFeatures(InfoOfImg& img1, const MatchInfo& matchInfo, std::vector<PriorityInfo>& candidateFeatures,
                              int baseIndex) {
  // 1. Start empty.
  candidateFeatures.clear();
  // 2. Contours and corners in priority order, weighted by their spacing.
  for (const PriorityInfo& entry : img1.m_priorityInfos) {
    if (entry.index == baseIndex) continue;
    if (entry.type == 1 && (entry.index < 0 || size_t(entry.index) >= img1.m_contourInfos.size() ||
                            img1.m_contourInfos[entry.index].isInsideOtherContour)) {
      continue;
    }
    PriorityInfo scored;
    CalcSpacingPriority(matchInfo, img1, entry, scored);
    if (scored.priority != 0) candidateFeatures.push_back({scored.priority, entry.index, entry.type});
  }
  // 3. Lines that are no corner's side, by their length.
  for (size_t i = 0; i < img1.m_lineInfos.size(); ++i) {
    if (img1.m_lineInfos[i].isUsed) continue;
    const PriorityInfo line{2.0 * img1.m_lineInfos[i].length, int(i), 3};
    PriorityInfo scored;
    CalcSpacingPriority(matchInfo, img1, line, scored);
    if (scored.priority != 0) candidateFeatures.push_back({scored.priority, int(i), 3});
  }
  // 4. Best first.
  std::stable_sort(candidateFeatures.begin(), candidateFeatures.end(), ComparePriorityDescending);
}

void CandidateFeatureList::CollectFor(InfoOfImg& img1, const MatchedContour& base, std::vector<PriorityInfo>& out) {
  if (!StillHolds(img1, base)) {
    MatchInfo matchInfo;
    matchInfo.matchContours = {base};
    CollectCandidateFeatures(img1, matchInfo, features_, base.contourInfoIndexInImg1);
    // The state after the collection, which has filled the centres it weighed.
    inside_.resize(img1.m_contourInfos.size());
    centres_.resize(img1.m_contourInfos.size());
    for (size_t i = 0; i < img1.m_contourInfos.size(); ++i) {
      inside_[i] = img1.m_contourInfos[i].isInsideOtherContour;
      centres_[i] = img1.m_contourInfos[i].center_accurate;
    }
    baseType_ = base.type;
    baseIndex_ = base.contourInfoIndexInImg1;
    known_ = true;
  }
  out = features_;
}

bool CandidateFeatureList::StillHolds(const InfoOfImg& img1, const MatchedContour& base) const {
  // Only the base's first-frame feature enters the weights, besides the
  // frame's own lists (priorities, corners and lines are not changed by
  // the matching; contour descriptors may be appended, never removed).
  if (!known_ || base.type != baseType_ || base.contourInfoIndexInImg1 != baseIndex_ ||
      img1.m_contourInfos.size() < inside_.size())
    return false;
  for (size_t i = 0; i < inside_.size(); ++i) {
    const ContourInfo& c = img1.m_contourInfos[i];
    if (c.isInsideOtherContour != inside_[i] || c.center_accurate != centres_[i]) return false;
  }
  return true;
}

bool ArePointsWellSpaced(const std::vector<cv::Point>& points, int width, int height) {
  if (points.size() < 2) return true;
  const int d = static_cast<int>(std::min(width, height) * 0.1);
  // A whole-pixel distance below d is a squared distance below d * d: the
  // squares are exact integers, and so is the comparison.
  const double limit = double(d) * d;
  for (size_t i = 0; i < points.size(); ++i) {
    for (size_t j = i + 1; j < points.size(); ++j) {
      const double dx = points[i].x - points[j].x, dy = points[i].y - points[j].y;
      if (dx * dx + dy * dy < limit) return false;
    }
  }
  return true;
}

bool ArePointsNearlyCollinear(const std::vector<cv::Point>& points) {
  // A corner counts as straight when its two edges differ by less than this.
  constexpr int kStraightDegrees = 8;
  const size_t n = points.size();
  if (n < 3) return false;
  if (n == 3) {
    return FoldTo90(HalfTurnDirection(points[1], points[2]) - HalfTurnDirection(points[0], points[1])) <
           kStraightDegrees;
  }
  // The polygon around the topmost (then leftmost) point, by direction.
  size_t pivot = 0;
  for (size_t i = 1; i < n; ++i) {
    if (points[i].y < points[pivot].y || (points[i].y == points[pivot].y && points[i].x < points[pivot].x)) pivot = i;
  }
  std::vector<std::pair<int, size_t>> order;
  order.reserve(n - 1);
  for (size_t i = 0; i < n; ++i) {
    if (i != pivot) order.push_back({HalfTurnDirection(points[pivot], points[i]), i});
  }
  std::sort(order.begin(), order.end());
  // Corner k of the polygon: the pivot, then the points by direction.
  auto corner = [&](size_t k) -> const cv::Point& { return points[k == 0 ? pivot : order[k - 1].second]; };
  // Edge k runs from corner k to corner k + 1 (the last one back to the
  // pivot); a corner is straight when its two edges nearly agree.
  const int firstEdge = HalfTurnDirection(corner(0), corner(1));
  int edge = firstEdge;
  int straight = 0;
  for (size_t k = 0; k < n; ++k) {
    const int next = k + 1 < n ? HalfTurnDirection(corner(k + 1), corner((k + 2) % n)) : firstEdge;
    if (FoldTo90(next - edge) < kStraightDegrees) ++straight;
    edge = next;
  }
  return straight > n * 0.25;
}

int PredictSearchWindow(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const cv::Point& point1,
                        const cv::Point& base2, int dx, int dy, int halfWidth, int halfHeight, int window[4]) {
  // 1. No pair, no prediction.
  std::fill(window, window + 4, 0);
  const std::vector<MatchedContour>& pairs = matchInfo.matchContours;
  if (pairs.empty()) return 0;
  // 2. The first-frame base point and the offset's length.
  const MatchedContour& base = pairs.front();
  cv::Point b1;
  GetFeaturePoint(img1, base.type, base.contourInfoIndexInImg1, b1);
  const double h = std::sqrt(double(dx) * dx + double(dy) * dy);
  int pointPairs = 0;
  for (const MatchedContour& pair : pairs) pointPairs += pair.type != 3;
  cv::Point predicted;
  if (pairs.size() < 2 || pointPairs < 2) {
    // 3. One pair: turn the offset by the base features' orientation.
    double theta = std::atan2(double(dy), double(dx)) * 180.0 / kMatchPi;
    if (theta < 0) theta += 360.0;
    const double phi = TurnByBasePair(img1, img2, base, theta);
    // A turn this large is more likely a wrong orientation than a rotation.
    if (std::abs(phi - theta) > 40) {
      predicted = base2 + cv::Point(dx, dy);
    } else {
      const double hf = static_cast<float>(h);
      predicted = {static_cast<int>(std::cos(phi * kMatchPi / 180.0) * hf + base2.x),
                   static_cast<int>(std::sin(phi * kMatchPi / 180.0) * hf + base2.y)};
    }
    window[0] = predicted.y - 2 * halfHeight;
    window[1] = predicted.y + 2 * halfHeight;
    window[2] = predicted.x - 2 * halfWidth;
    window[3] = predicted.x + 2 * halfWidth;
    return 1;
  }
  // 4. Several pairs: mean turn and mean distance ratio of the pairs.
  CalcPairAnglesFromBase(img1, img2, matchInfo);
  double theta = std::atan2(double(point1.y - b1.y), double(point1.x - b1.x)) * 180.0 / kMatchPi;
  if (theta < 0) theta += 360.0;
  double phi = theta;
  const bool known = PredictDirection(matchInfo, theta, phi);
  QV_ASSERT(known, "FeatureOperation");
  matchInfo.meanScale = MeanDistanceRatio(matchInfo);
  const double s = matchInfo.meanScale;
  predicted = {static_cast<int>(std::cos(phi * kMatchPi / 180.0) * h * s + base2.x),
               static_cast<int>(std::sin(phi * kMatchPi / 180.0) * h * s + base2.y)};
  window[0] = predicted.y - halfHeight;
  window[1] = predicted.y + halfHeight;
  window[2] = predicted.x - halfWidth;
  window[3] = predicted.x + halfWidth;
  return 1;
}

double MeanDistanceRatio(const MatchInfo& matchInfo) {
  double sum = 0.0;
  int count = 0;
  for (double r : matchInfo.distanceRatios) {
    if (std::abs(r) >= 0.01) {
      sum += r;
      ++count;
    }
  }
  return count > 0 ? sum / count : 1.0;
}

void CalcScaledSearchWindow(const cv::Point& point, const cv::Point& centre, int step, float& scale, int halfWidth,
                            int halfHeight, int& yMin, int& yMax, int& xMin, int& xMax) {
  // 1. Steps 0, 1, 2: the prediction as is, 10 percent closer, 10 percent
  // farther from the base point.
  if (step == 0) scale = 1.0f;
  if (step == 1) scale = 0.9f;
  if (step == 2) scale = 1.1f;
  // 2. Far from the base point, a tenth would move the window too far: move
  // it by 150 pixels along the far axis instead.
  const float ey = float(point.y - centre.y), ex = float(point.x - centre.x);
  bool changed = false;
  for (float e : {ey, ex}) {
    if (changed || !(e * 0.1f > 150.0f)) continue;
    if (std::abs(scale - 0.9f) < 0.001f) {
      scale = 1.0f - 150.0f / e;
      changed = true;
    } else if (std::abs(scale - 1.1f) < 0.001f) {
      scale = 1.0f + 150.0f / e;
      changed = true;
    }
  }
  // 3. The window around the moved point.
  yMin = static_cast<int>(ey * scale + centre.y - halfHeight);
  yMax = static_cast<int>(ey * scale + centre.y + halfHeight);
  xMin = static_cast<int>(ex * scale + centre.x - halfWidth);
  xMax = static_cast<int>(ex * scale + centre.x + halfWidth);
}

namespace {

double ContourPenalty(InfoOfImg& img1, InfoOfImg& img2, const MatchInfo& matchInfo, int index,
                      const cv::Point& centre, double f) {
  const int w1 = img1.FeatureWidth(), h1 = img1.FeatureHeight();
  const double area = double(w1) * h1;
  const ContourInfo& feature = img1.m_contourInfos[index];
  if (feature.perimeter == 0 || feature.area == 0) return 0.0;
  if (feature.isFromBarcode || feature.isEdgeContour || feature.area < area * 0.001 || feature.area > area * 0.0625 ||
      !StrictlyInside(centre, img2.FeatureWidth(), img2.FeatureHeight())) {
    return 0.0;
  }
  const int n = static_cast<int>(matchInfo.matchContours.size() == 1 ? f * 100 : f * 80);
  for (size_t i = 0; i < img2.m_contourInfos.size(); ++i) {
    cv::Point c;
    GetFeaturePoint(img2, 1, int(i), c);
    if (c.x < centre.x - n || c.x > centre.x + n || c.y < centre.y - n || c.y > centre.y + n) continue;
    const ContourInfo& other = img2.m_contourInfos[i];
    if (other.perimeter == 0 || other.area == 0) continue;
    if (LargerOverSmaller(other.perimeter, feature.perimeter) < 3 || LargerOverSmaller(other.area, feature.area) < 3) {
      return 0.0;
    }
  }
  return std::max(0.3, feature.area / (area * 0.03125));
}

// Difference of two line directions as line orientations, 0..90.
double OrientationDifference(double a, double b) {
  double d = std::abs(a - b);
  if (d >= 360.0) d = std::fmod(d, 360.0);  // the same below 360
  if (d > 180) d = 360 - d;
  if (d > 90) d = 180 - d;
  return d;
}

double CornerPenalty(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, int index, const cv::Point& centre,
                     double f) {
  const int m = std::min(img1.FeatureWidth(), img1.FeatureHeight());
  const LineCornerInfo& corner = img1.m_lineCornerInfos[index];
  if ((corner.sideA.length < m * 0.125 && corner.sideB.length < m * 0.125) ||
      !StrictlyInside(centre, img2.FeatureWidth(), img2.FeatureHeight())) {
    return 0.0;
  }
  const bool onePair = matchInfo.matchContours.size() == 1;
  const int p = static_cast<int>(onePair ? f * 70 : f * 45);
  bool found[2] = {false, false}, isLong[2] = {false, false};
  const LineCornerSide* sides[2] = {&corner.sideA, &corner.sideB};
  for (int k = 0; k < 2; ++k) {
    if (sides[k]->lineInfoIndex < 0 || size_t(sides[k]->lineInfoIndex) >= img1.m_lineInfos.size()) continue;
    const LineInfo& line = img1.m_lineInfos[sides[k]->lineInfoIndex];
    double expected = 0.0, tolerance = 10.0;
    if (onePair) {
      expected = TurnByBasePair(img1, img2, matchInfo.matchContours.front(), line.angle);
      tolerance = 15.0;
    } else if (!PredictDirection(matchInfo, line.angle, expected)) {
      continue;
    }
    if (expected < 0) expected += 360.0;
    isLong[k] = line.length > static_cast<int>(m * 0.5);
    auto inWindow = [&](const cv::Point& q) {
      return q.x >= centre.x - p && q.x <= centre.x + p && q.y >= centre.y - p && q.y <= centre.y + p;
    };
    // The window first: it turns most lines away for less.
    for (const LineInfo& other : img2.m_lineInfos) {
      if (!inWindow(other.p1) && !inWindow(other.p2)) continue;
      if (!(OrientationDifference(other.angle, expected) >= tolerance)) {
        found[k] = true;
        break;
      }
    }
  }
  if ((isLong[0] && !found[0]) || (isLong[1] && !found[1]) || (!found[0] && !found[1])) {
    const int l7 = static_cast<int>(m * 0.7);
    return std::max(0.4, l7 > 0 ? corner.size / l7 : 0.4);
  }
  return 0.0;
}

double LinePenalty(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, int index, const cv::Point& base2,
                   const std::vector<cv::Point>& pointsOfImg1, double f) {
  const int m = std::min(img1.FeatureWidth(), img1.FeatureHeight());
  const int l7 = static_cast<int>(m * 0.7), l56 = static_cast<int>(l7 * 0.8);
  const LineInfo& line = img1.m_lineInfos[index];
  if (!(line.length > l56) || pointsOfImg1.empty() || !img1.m_lineSegments) return 0.0;
  if (line.lineIndex < 0 || size_t(line.lineIndex) >= img1.m_lineSegments->size()) return 0.0;
  // 1. The window around the foot of the base point on the line.
  QV_LineSegmentEnhanced segment = (*img1.m_lineSegments)[line.lineIndex];
  const cv::Point foot = GetFootOfPerpendicular(pointsOfImg1.front(), segment);
  const int half = static_cast<int>(f * 40);
  int window[4];
  const cv::Point offset = foot - pointsOfImg1.front();
  PredictSearchWindow(img1, img2, matchInfo, foot, base2, offset.x, offset.y, half, half, window);
  const cv::Point centre((window[2] + window[3]) / 2, (window[0] + window[1]) / 2);
  if (!StrictlyInside(centre, img2.FeatureWidth(), img2.FeatureHeight())) return 0.0;
  // 2. A second-frame line of the expected direction crossing the window.
  double expected = 0.0;
  if (!PredictDirection(matchInfo, line.angle, expected)) return 0.0;
  const cv::Point corners[4] = {{window[2], window[0]}, {window[3], window[0]}, {window[3], window[1]},
                                {window[2], window[1]}};
  for (const LineInfo& other : img2.m_lineInfos) {
    if (OrientationDifference(other.angle, expected) >= 8.0) continue;
    QV_LineSegmentEnhanced otherLine(other.p1, other.p2);
    for (int e = 0; e < 4; ++e) {
      QV_LineSegmentEnhanced edge(corners[e], corners[(e + 1) % 4]);
      cv::Point crossing;
      const int code = CalcSegmentIntersection(edge, otherLine, crossing);
      if (code >= 4) continue;
      const cv::Point& a = corners[e];
      const cv::Point& b = corners[(e + 1) % 4];
      if (crossing.x >= std::min(a.x, b.x) && crossing.x <= std::max(a.x, b.x) && crossing.y >= std::min(a.y, b.y) &&
          crossing.y <= std::max(a.y, b.y)) {
        return 0.0;
      }
    }
  }
  return l7 > 0 ? line.length / l7 : 0.0;
}

}  // namespace

void AddMissingFeaturePenalty(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const PriorityInfo& feature,
                              const cv::Point& base2, const std::vector<cv::Point>& pointsOfImg1,
                              const cv::Point& centerInImg2, int mode) {
  const double f = mode != 0 ? 1.5 : 1.0;
  const int i = feature.index;
  if (matchInfo.matchContours.empty() || i < 0) return;
  double penalty = 0.0;
  if (feature.type == 1 && size_t(i) < img1.m_contourInfos.size()) {
    penalty = ContourPenalty(img1, img2, matchInfo, i, centerInImg2, f);
  } else if (feature.type == 2 && size_t(i) < img1.m_lineCornerInfos.size()) {
    penalty = CornerPenalty(img1, img2, matchInfo, i, centerInImg2, f);
  } else if (feature.type == 3 && size_t(i) < img1.m_lineInfos.size()) {
    penalty = LinePenalty(img1, img2, matchInfo, i, base2, pointsOfImg1, f);
  }
  matchInfo.mismatchScore += penalty;
}

void CalcSpacingPriority(const MatchInfo& matchInfo, InfoOfImg& img1, const PriorityInfo& candidate,
                         PriorityInfo& out) {
  // 1. Points closer than this to a matched one add little to the warp.
  const int w = img1.FeatureWidth(), h = img1.FeatureHeight();
  const int minDist = std::max(std::min(w, h) >> 5, 20);
  // 2. The candidate's point.
  cv::Point q;
  if (candidate.type == 1 || candidate.type == 2) {
    if (!GetFeaturePoint(img1, candidate.type, candidate.index, q)) {
      out.priority = 0;
      return;
    }
  } else {
    if (candidate.index < 0 || static_cast<size_t>(candidate.index) >= img1.m_lineInfos.size()) {
      out.priority = 0;
      return;
    }
    q = img1.m_lineInfos[candidate.index].midpoint;
  }
  // 3. Distances to the first-frame points of the matched pairs. The
  // candidate lists are built for every base tried, a priority per feature:
  // the distances are summed as they come and measured again for the
  // spread, rather than kept in a list of their own.
  double sum = 0.0;
  size_t counted = 0;
  auto pairPoint = [&](const MatchedContour& pair, cv::Point& p) {
    if (pair.type == 1) return GetFeaturePoint(img1, 1, pair.contourInfoIndexInImg1, p);
    if (pair.type == 2) return GetFeaturePoint(img1, 2, pair.contourInfoIndexInImg1, p);
    const int i = pair.contourInfoIndexInImg1;
    if (i < 0 || static_cast<size_t>(i) >= img1.m_lineInfos.size()) return false;
    p = img1.m_lineInfos[i].midpoint;
    return true;
  };
  auto distanceTo = [&](const cv::Point& p) {
    const double dx = double(q.x) - p.x, dy = double(q.y) - p.y;
    return std::sqrt(dx * dx + dy * dy);
  };
  for (const MatchedContour& pair : matchInfo.matchContours) {
    if (pair.type == 1 && candidate.type == 1 && candidate.index == pair.contourInfoIndexInImg1) {
      out.priority = 0;
      return;
    }
    cv::Point p;
    if (!pairPoint(pair, p)) continue;
    const double d = distanceTo(p);
    if (d < minDist) {
      out.priority = 0;
      return;
    }
    sum += d;
    ++counted;
  }
  // 4. Far and evenly spread from the matched points is better.
  int spread = 0;
  if (counted > 0) {
    const double mean = sum / static_cast<double>(counted);
    for (const MatchedContour& pair : matchInfo.matchContours) {
      cv::Point p;
      if (pairPoint(pair, p)) spread = SaturateToInt(std::fabs(distanceTo(p) - mean) + spread);
    }
  }
  out.priority = SaturateToInt(sum - spread) * 0.1 + candidate.priority;
  out.type = candidate.type;
}

}  // namespace quenvale
