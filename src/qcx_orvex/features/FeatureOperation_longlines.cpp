// Long near-axis lines of a frame and the correction of a frame pair's warp
// from long lines matched between the two frames.
//
// The lines are kept in feature coordinates; the refinement works in frame
// pixels (feature coordinates times m_scale), the space of the warp, of the
// match points and of the frame image.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "foundation/QVRounding.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

constexpr float kPiF = 3.141592653f;
// Bounds of the usable frame area, as fractions of the frame size: lines and
// feet nearer the edge than 1.5 % are cut by the frame.
constexpr float kLowBound = 0.014999986f;  // 1 - 0.985 in single precision
constexpr float kHighBound = 0.985f;

// ---- FindLongLinesInImg ----

float SegmentAngle(const QV_LineSegment& s) {
  float angle = std::atan2(static_cast<float>(s.y2 - s.y1), static_cast<float>(s.x2 - s.x1)) * 180.0f / kPiF;
  if (angle < 0) angle += 360.0f;
  return angle;
}

// Within 3 degrees of one of the axis directions.
bool IsNearAngle(float angle, float axis) { return std::fabs(angle - axis) <= 3.0f; }

bool InBorderStrip(const QV_LineSegment& s, int w, int h) {
  return (s.x1 < 5 && s.x2 < 5) || (s.x1 > w - 6 && s.x2 > w - 6) || (s.y1 < 5 && s.y2 < 5) ||
         (s.y1 > h - 6 && s.y2 > h - 6);
}

void SwapEnds(LineInfo& line) {
  std::swap(line.p1, line.p2);
  line.angle -= 180.0f;
  if (line.angle < 0) line.angle += 360.0f;
}

int FirstEndCoordinate(const LineInfo& line, bool vertical) { return vertical ? line.p1.x : line.p1.y; }

bool CompareLineY1Ascending(const LineInfo& a, const LineInfo& b) { return a.p1.y < b.p1.y; }
bool CompareLineX1Ascending(const LineInfo& a, const LineInfo& b) { return a.p1.x < b.p1.x; }

// Drops lines through barcode quads (bars make long edges of their own) and,
// of two lines closer than 3 pixels, the longer one.
void ThinLongLines(std::vector<LineInfo>& list, std::vector<QV_Quad>& quads, bool vertical) {
  if (list.size() < 2) return;
  auto isLast = [&list](int i) { return i >= 0 && i + 1 == static_cast<int>(list.size()); };
  for (int k = static_cast<int>(list.size()) - 2; k >= 0; --k) {
    bool removed = false, removedK = false, removedLast = false;
    for (QV_Quad& quad : quads) {
      // 1. The last line, when it lies on the quad.
      if (isLast(k + 1) && !(vertical && removedLast) && IsPointInQuad(quad, list[k + 1].midpoint)) {
        list.erase(list.begin() + k + 1);
        removed = removedLast = true;
      }
      if (!vertical && removedK) break;
      // 2. Line k, when it lies on the quad.
      if (k < static_cast<int>(list.size()) && IsPointInQuad(quad, list[k].midpoint)) {
        list.erase(list.begin() + k);
        removed = removedK = true;
        if (!isLast(k + 1)) break;
      }
    }
    if (removed || k + 1 >= static_cast<int>(list.size())) continue;
    // Neighbours: the shorter of two close lines is the sharper edge.
    if (FirstEndCoordinate(list[k + 1], vertical) - FirstEndCoordinate(list[k], vertical) < 3) {
      const int drop = list[k].length >= list[k + 1].length ? k : k + 1;
      list.erase(list.begin() + drop);
    }
  }
}

// ---- line geometry in frame pixels ----

// A long line of a frame in frame pixels.
struct PixelLine {
  cv::Point2f p1, p2;
  cv::Point midpoint;
  float length = 0.0f;
  bool vertical = false;
};

std::vector<PixelLine> LongLinesInPixels(const InfoOfImg& info) {
  std::vector<PixelLine> out;
  const int scale = info.m_scale < 1 ? 1 : info.m_scale;
  for (size_t i = 0; i < info.m_longLines.size(); ++i) {
    const LineInfo& line = info.m_longLines[i];
    PixelLine p;
    p.p1 = cv::Point2f(float(line.p1.x) * scale, float(line.p1.y) * scale);
    p.p2 = cv::Point2f(float(line.p2.x) * scale, float(line.p2.y) * scale);
    p.midpoint = line.midpoint * scale;
    p.length = line.length * scale;
    p.vertical = static_cast<int>(i) >= info.m_horizontalLongLineCount;
    out.push_back(p);
  }
  return out;
}

// a x + b y + c = 0 through two points, b = 1 unless the line is vertical
// (then a = 1), as the segment coefficients are normalised.
struct LineCoefficients {
  double a = 0, b = 0, c = 0;
};

LineCoefficients CoefficientsOf(const cv::Point2f& p1, const cv::Point2f& p2) {
  LineCoefficients l;
  if (p1.x != p2.x) {
    l.b = 1.0;
    l.a = -(double(p2.y) - p1.y) / (double(p2.x) - p1.x);
    l.c = -(l.a * p1.x + p1.y);
  } else {
    l.a = 1.0;
    l.c = -double(p1.x);
  }
  return l;
}

// Unsigned distance of a point from the line through the two points.
double DistanceToLine(const cv::Point2f& p, const cv::Point2f& p1, const cv::Point2f& p2) {
  const LineCoefficients l = CoefficientsOf(p1, p2);
  return std::fabs(l.a * p.x + l.b * p.y + l.c) / std::sqrt(l.a * l.a + l.b * l.b);
}

// ---- MatchLongLines ----

struct LineMatchResult {
  int partnerIndex = -1;
};

struct WarpedLine {
  float x1, y1, x2, y2;
};

// Grey levels of a line and of a candidate agree in sign and size.
bool IsGreyConsistent(const int g[2], const int h[2]) {
  const int dF = g[0] - g[1], dS = h[0] - h[1];
  if (int64_t(dF) * dS < 0) return false;
  if (std::abs(dF) < 3 || std::abs(dS) < 3) {
    return std::abs(dF - dS) <= 30 && std::abs(g[0] - h[0]) <= 50 && std::abs(g[1] - h[1]) <= 50;
  }
  const double ratio = double(dF) / dS;
  return ratio >= 0.2 && ratio <= 5.0;
}

std::vector<LineMatchResult> MatchLongLinesOneWay(const std::vector<WarpedLine>& first,
                                                  const std::vector<WarpedLine>& second,
                                                  const std::vector<std::array<int, 2>>& greyFirst,
                                                  const std::vector<std::array<int, 2>>& greySecond, float tol,
                                                  bool vertical) {
  std::vector<LineMatchResult> results(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    const WarpedLine& f = first[i];
    // 1.-2. Candidates: second-list lines whose first end lies on f's line.
    const LineCoefficients l = CoefficientsOf({f.x1, f.y1}, {f.x2, f.y2});
    auto across = [&l, vertical](float along) {
      if (vertical) return std::fabs(l.a) < 0.001 ? double(FLT_MAX) : -(l.b * along + l.c) / l.a;
      return std::fabs(l.b) < 0.001 ? double(FLT_MAX) : -(l.a * along + l.c) / l.b;
    };
    struct Candidate {
      int index;
      float d1, d2, overlap;
    };
    std::vector<Candidate> candidates;
    for (size_t j = 0; j < second.size(); ++j) {
      const WarpedLine& s = second[j];
      const float a1 = vertical ? s.y1 : s.x1, c1 = vertical ? s.x1 : s.y1;
      const float a2 = vertical ? s.y2 : s.x2, c2 = vertical ? s.x2 : s.y2;
      const float d1 = static_cast<float>(std::fabs(across(a1) - c1));
      const float d2 = static_cast<float>(std::fabs(across(a2) - c2));
      const float lo = vertical ? std::max(f.y1, s.y1) : std::max(f.x1, s.x1);
      const float hi = vertical ? std::min(f.y2, s.y2) : std::min(f.x2, s.x2);
      if (d1 < tol) {
        candidates.push_back({static_cast<int>(j), d1, d2, std::max(0.0f, hi - lo)});
      } else if (!candidates.empty()) {
        break;  // the list is sorted across the lines: the rest lie farther
      }
    }
    // 3. Much more overlap first, else the nearer first end.
    const int count = static_cast<int>(candidates.size());
    for (int pass = 0; pass + 1 < count; ++pass) {
      for (int r = 1; r < count - pass; ++r) {
        const Candidate &prev = candidates[r - 1], &cur = candidates[r];
        const bool moreOverlap = vertical ? cur.overlap > prev.overlap : cur.overlap > 2 * prev.overlap;
        if (moreOverlap || prev.d1 > cur.d1) std::swap(candidates[r - 1], candidates[r]);
      }
    }
    // 4. The first candidate whose sides look alike.
    for (const Candidate& c : candidates) {
      if (IsGreyConsistent(greyFirst[i].data(), greySecond[c.index].data())) {
        results[i].partnerIndex = c.index;
        break;
      }
    }
  }
  return results;
}

std::vector<std::pair<int, int>> KeepMutualLineMatches(const std::vector<LineMatchResult>& r1,
                                                       const std::vector<LineMatchResult>& r2) {
  std::vector<std::pair<int, int>> pairs;
  for (size_t j = 0; j < r2.size(); ++j) {
    const int i = r2[j].partnerIndex;
    if (i != -1 && r1[static_cast<size_t>(i)].partnerIndex == static_cast<int>(j)) {
      pairs.emplace_back(i, static_cast<int>(j));
    }
  }
  return pairs;
}

// Pairs of long lines (indexes into each frame's m_longLines): horizontals,
// then verticals, mutual best partners after warping the placed frame's
// lines into the reference frame.
std::vector<std::pair<int, int>> MatchLongLines(const InfoOfImg& a, const std::vector<PixelLine>& linesA,
                                                const InfoOfImg& b, const std::vector<PixelLine>& linesB,
                                                const QVMatrix& warp) {
  const float tol = static_cast<float>(std::min(a.m_width, a.m_height)) * 0.05f;
  std::vector<std::pair<int, int>> result;
  for (const bool vertical : {false, true}) {
    std::vector<WarpedLine> la, lb;
    std::vector<std::array<int, 2>> ga, gb;
    std::vector<int> ia, ib;  // positions in the frames' lists
    for (size_t i = 0; i < linesA.size(); ++i) {
      const PixelLine& l = linesA[i];
      if (l.vertical != vertical) continue;
      la.push_back({l.p1.x, l.p1.y, l.p2.x, l.p2.y});
      std::array<int, 2> g{};
      CalcLineSideGrey(*a.Image(), l.midpoint, vertical, g.data());
      ga.push_back(g);
      ia.push_back(static_cast<int>(i));
    }
    for (size_t j = 0; j < linesB.size(); ++j) {
      const PixelLine& l = linesB[j];
      if (l.vertical != vertical) continue;
      const cv::Point2f w1 = WarpPoint(warp, ConvertPoint2fToPoint(l.p1));
      const cv::Point2f w2 = WarpPoint(warp, ConvertPoint2fToPoint(l.p2));
      lb.push_back({w1.x, w1.y, w2.x, w2.y});
      std::array<int, 2> g{};
      CalcLineSideGrey(*b.Image(), l.midpoint, vertical, g.data());
      gb.push_back(g);
      ib.push_back(static_cast<int>(j));
    }
    const auto r1 = MatchLongLinesOneWay(la, lb, ga, gb, tol, vertical);
    const auto r2 = MatchLongLinesOneWay(lb, la, gb, ga, tol, vertical);
    for (const auto& p : KeepMutualLineMatches(r1, r2)) result.emplace_back(ia[p.first], ib[p.second]);
  }
  return result;
}

// ---- consistency of the match points with the matched lines ----

struct IndexedPoint2f {
  int index;
  float x, y;
  cv::Point2f Point() const { return {x, y}; }
};

bool ComparePointRecordX(const IndexedPoint2f& a, const IndexedPoint2f& b) { return a.x < b.x; }
bool ComparePointRecordY(const IndexedPoint2f& a, const IndexedPoint2f& b) { return a.y < b.y; }

// Distance of a reference-frame point from the pair's reference line against
// that of the placed-frame point from the placed line: how the warp scales
// across the line there.
double DistanceRatio(const cv::Point2f& pA, const PixelLine& lineA, const cv::Point2f& pB, const PixelLine& lineB) {
  return DistanceToLine(pA, lineA.p1, lineA.p2) / DistanceToLine(pB, lineB.p1, lineB.p2);
}

// Drops the matches that lie on different sides of, or at clearly different
// distances from, the matched lines nearest to them.
void RemovePointsInconsistentWithLines(const std::vector<PixelLine>& linesA, const std::vector<PixelLine>& linesB,
                                       std::vector<IndexedPoint2f>& pointsA, std::vector<IndexedPoint2f>& pointsB,
                                       const std::vector<std::pair<int, int>>& pairs) {
  auto coordOf = [](const PixelLine& l) { return l.vertical ? l.p1.x : l.p1.y; };
  for (size_t k = pointsA.size(); k-- > 0;) {
    const cv::Point2f pA = pointsA[k].Point(), pB = pointsB[k].Point();
    // 1. The horizontal and vertical pair to check against.
    int chosen[2] = {-1, -1};
    for (size_t p = 0; p < pairs.size(); ++p) {
      const PixelLine& line = linesA[pairs[p].first];
      const int kind = line.vertical ? 1 : 0;
      if (chosen[kind] != -1) continue;
      const float v = kind ? pA.x : pA.y;
      const bool previousSameKind = p > 0 && linesA[pairs[p - 1].first].vertical == line.vertical;
      if (coordOf(line) > v) {
        chosen[kind] = static_cast<int>(p);
        if (previousSameKind) {
          const float dPrev = std::fabs(coordOf(linesA[pairs[p - 1].first]) - v);
          if (dPrev >= std::fabs(coordOf(line) - v)) chosen[kind] = static_cast<int>(p - 1);
        }
      }
    }
    if (chosen[1] == -1 && !pairs.empty() && linesA[pairs.back().first].vertical) {
      chosen[1] = static_cast<int>(pairs.size()) - 1;  // right of every vertical line
    }
    // 2. Same side and a similar distance.
    bool consistent = true;
    for (int kind = 0; kind < 2 && consistent; ++kind) {
      if (chosen[kind] == -1) continue;
      const PixelLine& la = linesA[pairs[chosen[kind]].first];
      const PixelLine& lb = linesB[pairs[chosen[kind]].second];
      const double sideA = kind ? pA.x - la.p1.x : pA.y - la.p1.y;
      const double sideB = kind ? pB.x - lb.p1.x : pB.y - lb.p1.y;
      const double dA = DistanceToLine(pA, la.p1, la.p2);
      const double dB = std::max(1e-4, DistanceToLine(pB, lb.p1, lb.p2));
      const double ratio = dA / dB, gap = std::fabs(dA - dB);
      const bool similar = (ratio >= 0.8 && ratio <= 1.25 && gap <= 30) || gap <= 3;
      consistent = sideA * sideB >= 0 && similar;
    }
    if (!consistent) {
      pointsA.erase(pointsA.begin() + static_cast<long>(k));
      pointsB.erase(pointsB.begin() + static_cast<long>(k));
    }
  }
}

// ---- RefineWarpMatByLines ----

// A chosen long-line pair: slots 0, 1 horizontal, 2, 3 vertical.
struct LineSlot {
  int pair = -1;
  float coordinate = 0, length = 0;  // the reference line's first-end y (x) and length
  float farthest = -1;               // largest kept far-point distance, -1 none
};

// Slot choice for one orientation: `extent` and `across` are the frame's
// size along and across the lines.
void ChooseSlots(const std::vector<std::pair<int, int>>& pairs, const std::vector<PixelLine>& linesA, bool vertical,
                 float along, float across, LineSlot& s0, LineSlot& s1) {
  for (size_t p = 0; p < pairs.size(); ++p) {
    const PixelLine& line = linesA[pairs[p].first];
    if (line.vertical != vertical) continue;
    const float len = line.length, c = vertical ? line.p1.x : line.p1.y;
    const float c0 = s0.pair == -1 ? -1.0f : s0.coordinate;
    const bool upper = vertical ? c < kHighBound * across : c <= kHighBound * across;
    if (!(len > 0.3f * along && c >= kLowBound * across && upper &&
          c - c0 >= kLowBound * across * std::max(1.0f, 1.0f - c0))) {
      continue;
    }
    const LineSlot candidate{static_cast<int>(p), c, len, -1};
    if (s0.pair == -1) {
      s0 = candidate;
    } else if (c >= 0.2f * across || len <= 0.7f * along) {
      if (s1.pair == -1 || s1.coordinate <= 0.8f * across || len >= 0.6f * s1.length) s1 = candidate;
    } else if (len > 1.5f * s0.length) {
      s0 = candidate;  // a long line in the first fifth
    } else if (s1.pair == -1) {
      s1 = candidate;
    }
  }
}

// The distance ratios of the point pair against every chosen slot lie in
// [lo, hi] (a point on a line fails: the ratio is not a number there).
bool RatiosWithin(const cv::Point2f& pA, const cv::Point2f& pB, const LineSlot slots[4],
                  const std::vector<std::pair<int, int>>& pairs, const std::vector<PixelLine>& linesA,
                  const std::vector<PixelLine>& linesB, double lo, double hi, int except) {
  for (int s = 0; s < 4; ++s) {
    if (slots[s].pair == -1 || s == except) continue;
    const auto& pr = pairs[slots[s].pair];
    const double r = DistanceRatio(pA, linesA[pr.first], pB, linesB[pr.second]);
    if (!(r >= lo && r <= hi)) return false;
  }
  return true;
}

bool IsTriangleDegenerate(const cv::Point2f p[3]) {
  const double cross = (double(p[1].x) - p[0].x) * (double(p[2].y) - p[0].y) -
                       (double(p[1].y) - p[0].y) * (double(p[2].x) - p[0].x);
  return !(std::fabs(cross) >= 1.0);  // twice the area, square pixels
}

// Affine candidates of one slot: two feet on its lines and each far point.
void CollectSlotCandidates(int s, const LineSlot slots[4], const std::vector<std::pair<int, int>>& pairs,
                           const std::vector<PixelLine>& linesA, const std::vector<PixelLine>& linesB,
                           std::vector<IndexedPoint2f> pointsA, const std::vector<cv::Point2f>& pointOfB,
                           const InfoOfImg& a, const InfoOfImg& b, LineSlot& slot, std::vector<cv::Matx23d>& out) {
  const bool vertical = s >= 2;
  const PixelLine& lineA = linesA[pairs[slot.pair].first];
  const PixelLine& lineB = linesB[pairs[slot.pair].second];
  const float wA = static_cast<float>(a.m_width), hA = static_cast<float>(a.m_height);
  const float wB = static_cast<float>(b.m_width), hB = static_cast<float>(b.m_height);
  auto across = [vertical](const IndexedPoint2f& p) { return vertical ? p.x : p.y; };

  // 1. Up to three far points, across the frame from the line.
  std::sort(pointsA.begin(), pointsA.end(), vertical ? ComparePointRecordX : ComparePointRecordY);
  const float extent = vertical ? wA : hA;
  const float minFar = static_cast<float>(static_cast<int>(0.4f * extent));
  float far[3] = {-1, -1, -1};
  std::vector<IndexedPoint2f> farPoints;
  for (const IndexedPoint2f& p : pointsA) {
    const float d = std::fabs(across(p) - slot.coordinate);
    if (!(d > minFar)) continue;
    int t = 0;
    while (t < 3 && !(far[t] < d)) ++t;
    if (t == 3) continue;
    if (!RatiosWithin(p.Point(), pointOfB[p.index], slots, pairs, linesA, linesB, 0.5, 2.0, -1)) continue;
    far[t] = d;
    farPoints.insert(farPoints.begin() + std::min<size_t>(t, farPoints.size()), p);
    if (farPoints.size() > 3) farPoints.resize(3);
  }
  slot.farthest = far[0];

  // 2.-3. Two feet on the lines, far apart along them.
  std::sort(pointsA.begin(), pointsA.end(), vertical ? ComparePointRecordY : ComparePointRecordX);
  QV_LineSegmentEnhanced segA(ConvertPoint2fToPoint(lineA.p1), ConvertPoint2fToPoint(lineA.p2));
  QV_LineSegmentEnhanced segB(ConvertPoint2fToPoint(lineB.p1), ConvertPoint2fToPoint(lineB.p2));
  auto inside = [](const cv::Point& p, float w, float h) {
    return p.x >= kLowBound * w && p.x < kHighBound * w && p.y >= kLowBound * h && p.y < kHighBound * h;
  };
  std::vector<std::pair<cv::Point2f, cv::Point2f>> feet;  // (placed foot, reference foot)
  auto tryPoint = [&](const IndexedPoint2f& p) {
    const cv::Point2f pA = p.Point(), pB = pointOfB[p.index];
    const cv::Point footA = GetFootOfPerpendicular(ConvertPoint2fToPoint(pA), segA);
    const cv::Point footB = GetFootOfPerpendicular(ConvertPoint2fToPoint(pB), segB);
    if (!inside(footA, wA, hA) || !inside(footB, wB, hB)) return false;
    const double r = cv::norm(pA - cv::Point2f(footA)) / cv::norm(pB - cv::Point2f(footB));
    if (!(r >= 0.9 && r <= 1.1)) return false;
    if (!RatiosWithin(pA, pB, slots, pairs, linesA, linesB, 0.9, 1.1, s)) return false;
    if (!feet.empty() && !(cv::norm(cv::Point2f(footA) - feet[0].second) >= 0.4 * (vertical ? hA : wA))) return false;
    feet.emplace_back(cv::Point2f(footB), cv::Point2f(footA));
    return true;
  };
  int firstAt = -1;
  for (size_t i = 0; i < pointsA.size() && firstAt == -1; ++i) {
    if (tryPoint(pointsA[i])) firstAt = static_cast<int>(i);
  }
  for (int i = static_cast<int>(pointsA.size()) - 1; i > firstAt; --i) {
    if (tryPoint(pointsA[i])) break;
  }
  if (feet.size() != 2) return;

  // 4. One affine estimate per far point.
  for (const IndexedPoint2f& p : farPoints) {
    const cv::Point2f source[3] = {feet[0].first, feet[1].first, pointOfB[p.index]};
    const cv::Point2f target[3] = {feet[0].second, feet[1].second, p.Point()};
    if (IsTriangleDegenerate(source) || IsTriangleDegenerate(target)) continue;  // no affine through a line
    out.push_back(CalcAffineMatx(source, target));
  }
}

// Mean of the middle half of the values.
double TrimmedMean(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t drop = values.size() / 4;
  double sum = 0;
  for (size_t i = drop; i < values.size() - drop; ++i) sum += values[i];
  return sum / static_cast<double>(values.size() - 2 * drop);
}

}  // namespace

void FindLongLinesInImg(InfoOfImg& info) {
  if (!info.m_lineSegments || info.m_horizontalLongLineCount >= 0) return;
  const int w = info.FeatureWidth(), h = info.FeatureHeight();
  // 1.-3. Long segments near an axis, away from the border.
  info.m_longLines.clear();
  const int minLength = std::min(w, h) / 8;
  std::vector<LineInfo> horizontals, verticals;
  std::vector<QV_ContourLine>& segments = *info.m_lineSegments;
  for (size_t j = 0; j < segments.size(); ++j) {
    QV_ContourLine& segment = segments[j];
    const int extent = segment.GetExtent();
    if (extent < minLength || InBorderStrip(segment, w, h)) continue;
    const float angle = SegmentAngle(segment);
    const bool isVertical = IsNearAngle(angle, 90) || IsNearAngle(angle, 270);
    if (!isVertical && !IsNearAngle(angle, 0) && !IsNearAngle(angle, 180) && !IsNearAngle(angle, 360)) continue;
    LineInfo line;
    line.lineIndex = static_cast<int>(j);
    line.extent = extent;
    line.length = segment.GetLength();
    line.angle = angle;
    line.p1 = segment.Start();
    line.p2 = segment.End();
    line.midpoint = segment.GetMidpoint();
    line.isMoreVertical = std::abs(int64_t(segment.x1) - segment.x2) < std::abs(int64_t(segment.y1) - segment.y2);
    if (isVertical) {
      if (line.p2.y < line.p1.y) SwapEnds(line);
      verticals.push_back(line);
    } else {
      if (line.p2.x < line.p1.x) SwapEnds(line);
      horizontals.push_back(line);
    }
  }
  // 4.-6. Ordered across the lines, thinned.
  std::stable_sort(horizontals.begin(), horizontals.end(), CompareLineY1Ascending);
  std::stable_sort(verticals.begin(), verticals.end(), CompareLineX1Ascending);
  std::vector<QV_Quad> quads;
  for (const BarcodeInfo& barcode : info.m_successBarcodes) quads.emplace_back(barcode.quad);
  ThinLongLines(horizontals, quads, false);
  ThinLongLines(verticals, quads, true);
  // 7. Horizontals first.
  info.m_horizontalLongLineCount = static_cast<int>(horizontals.size());
  info.m_longLines = std::move(horizontals);
  info.m_longLines.insert(info.m_longLines.end(), verticals.begin(), verticals.end());
}

void CalcLineSideGrey(const QVMatrix& image, const cv::Point& midpoint, bool isVertical, int grey[2]) {
  grey[0] = grey[1] = 0;
  const cv::Mat& m = image.m_mat;
  if (m.empty() || m.depth() != CV_8U) return;
  const int channels = m.channels();
  auto greyAt = [&m, channels](int r, int c) {
    const uint8_t* p = m.ptr<uint8_t>(r) + static_cast<size_t>(c) * channels;
    if (channels < 3) return int(p[0]);  // grey runs: the value as it is
    return (15 * p[0] + 75 * p[1] + 38 * p[2]) >> 7;
  };
  // Mean over rows r0..r1 and columns c0..c1, clipped to the image; -1 when empty.
  auto mean = [&](int r0, int r1, int c0, int c1) {
    r0 = std::max(r0, 0), c0 = std::max(c0, 0);
    r1 = std::min(r1, m.rows - 1), c1 = std::min(c1, m.cols - 1);
    if (r0 > r1 || c0 > c1) return -1;
    int64_t sum = 0;
    for (int r = r0; r <= r1; ++r) {
      for (int c = c0; c <= c1; ++c) sum += greyAt(r, c);
    }
    return static_cast<int>(sum / (int64_t(r1 - r0 + 1) * (c1 - c0 + 1)));
  };
  const int mx = midpoint.x, my = midpoint.y;
  const int first = isVertical ? mean(my - 2, my + 2, mx - 5, mx - 1) : mean(my - 5, my - 1, mx - 2, mx + 2);
  const int second = isVertical ? mean(my - 2, my + 2, mx + 1, mx + 5) : mean(my + 1, my + 5, mx - 2, mx + 2);
  if (first < 0 || second < 0) return;
  grey[0] = first;
  grey[1] = second;
}

int RefineWarpMatByLines(InfoOfImg& reference, InfoOfImg& placed, QVMatrix& warp,
                         const std::vector<cv::Point2f>& matchPoints) {
  InfoOfImg& a = reference;
  InfoOfImg& b = placed;
  // 1. Images, enough matches, a usable warp; the matched long lines.
  if (a.Image() == nullptr || b.Image() == nullptr || matchPoints.size() < 8) return -1;
  cv::Mat& m = warp.m_mat;
  if (m.type() != CV_64F || m.rows < 2 || m.cols != 3) return -1;
  const std::vector<PixelLine> linesA = LongLinesInPixels(a), linesB = LongLinesInPixels(b);
  const std::vector<std::pair<int, int>> pairs = MatchLongLines(a, linesA, b, linesB, warp);

  // 2. Up to two horizontal and two vertical pairs, far apart.
  const float wA = static_cast<float>(a.m_width), hA = static_cast<float>(a.m_height);
  LineSlot slots[4];
  ChooseSlots(pairs, linesA, false, wA, hA, slots[0], slots[1]);
  ChooseSlots(pairs, linesA, true, hA, wA, slots[2], slots[3]);

  // 3. The matches as indexed points, without those the lines contradict.
  const size_t n = matchPoints.size() / 2;
  std::vector<IndexedPoint2f> pointsA, pointsB;
  for (size_t k = 0; k < n; ++k) {
    pointsB.push_back({static_cast<int>(k), matchPoints[k].x, matchPoints[k].y});
    pointsA.push_back({static_cast<int>(k), matchPoints[n + k].x, matchPoints[n + k].y});
  }
  RemovePointsInconsistentWithLines(linesA, linesB, pointsA, pointsB, pairs);
  std::vector<cv::Point2f> pointOfB(n);
  for (const IndexedPoint2f& p : pointsB) pointOfB[p.index] = p.Point();

  // 4. Affine estimates from feet on each chosen pair of lines.
  std::vector<cv::Matx23d> candidates;
  for (int s = 0; s < 4; ++s) {
    if (slots[s].pair == -1) continue;
    CollectSlotCandidates(s, slots, pairs, linesA, linesB, pointsA, pointOfB, a, b, slots[s], candidates);
  }
  if (candidates.empty()) return -1;

  // 5. Robust mean of each coefficient.
  cv::Matx23d mean;
  for (int e = 0; e < 6; ++e) {
    std::vector<double> values;
    for (const cv::Matx23d& c : candidates) values.push_back(c.val[e]);
    mean.val[e] = TrimmedMean(values);
  }

  // 6. Blend by how far apart the lines (or far points) spread the estimate.
  auto spread = [&slots](int s0, int s1) {
    if (slots[s0].pair != -1 && slots[s1].pair != -1) return slots[s1].coordinate - slots[s0].coordinate;
    auto kept = [&slots](int s) { return slots[s].pair == -1 ? 0.0f : slots[s].farthest; };
    return std::max(kept(s0), kept(s1));
  };
  const float gX = std::min(1.0f, std::max(0.2f, spread(2, 3) / static_cast<float>(b.m_width)));
  const float gY = std::min(1.0f, std::max(0.2f, spread(0, 1) / hA));
  for (int c = 0; c < 3; ++c) {
    m.at<double>(0, c) = (1.0 - gX) * m.at<double>(0, c) + gX * mean(0, c);
    m.at<double>(1, c) = (1.0 - gY) * m.at<double>(1, c) + gY * mean(1, c);
  }
  return 1;
}

}  // namespace quenvale
