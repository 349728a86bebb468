// Line features of a frame: the reader's longer segments as LineInfo and the
// crossings of segment pairs at a clear angle as LineCornerInfo.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

constexpr double kPi = 3.141592653;

int64_t Coord(const cv::Point& p, int axis) { return axis ? p.y : p.x; }

// Segments along the frame border are edges of the image, not of the scene.
bool LiesAlongBorder(const QV_LineSegmentEnhanced& s, int w, int h) {
  return (s.x1 < 2 && s.x2 < 2) || (s.x1 > w - 3 && s.x2 > w - 3) || (s.y1 < 2 && s.y2 < 2) ||
         (s.y1 > h - 3 && s.y2 > h - 3);
}

LineInfo DescribeLine(QV_ContourLine& segment, int index) {
  LineInfo line;
  line.lineIndex = index;
  line.extent = segment.GetExtent();
  line.length = segment.GetLength();
  float angle = static_cast<float>(std::atan2(static_cast<double>(segment.y2) - segment.y1,
                                              static_cast<double>(segment.x2) - segment.x1) /
                                   kPi * 180);
  if (angle < 0) angle += 360;
  line.angle = angle;
  line.p1 = segment.Start();
  line.p2 = segment.End();
  line.midpoint = segment.GetMidpoint();
  line.isMoreVertical = std::abs(int64_t(segment.x1) - segment.x2) < std::abs(int64_t(segment.y1) - segment.y2);
  return line;
}

// Angle between two line directions folded into 0..90, truncated.
int FoldedAngleDifference(float a, float b) {
  int d = static_cast<int>(std::fabs(a - b));
  if (d > 180) d = 360 - d;
  if (d > 90) d = 180 - d;
  return d;
}

// The crossing's coordinate along the line's major axis lies within the
// line's span widened by the tolerance.
bool WithinSpan(const LineInfo& line, const cv::Point& c, int tolerance) {
  const int axis = line.isMoreVertical;
  const int64_t a = Coord(line.p1, axis), b = Coord(line.p2, axis), v = Coord(c, axis);
  return v >= std::min(a, b) - tolerance && v <= std::max(a, b) + tolerance;
}

LineCornerSide MakeSide(const LineInfo& line, int lineInfoIndex, const cv::Point& c) {
  LineCornerSide side;
  side.lineIndex = line.lineIndex;
  side.lineInfoIndex = lineInfoIndex;
  side.extent = line.extent;
  side.length = line.length;
  const int axis = line.isMoreVertical;
  if (std::abs(Coord(line.p1, axis) - Coord(c, axis)) < std::abs(Coord(line.p2, axis) - Coord(c, axis))) {
    side.nearEnd = line.p1;
    side.farEnd = line.p2;
    side.angle = line.angle;
  } else {
    side.nearEnd = line.p2;
    side.farEnd = line.p1;
    side.angle = line.angle >= 180 ? line.angle - 180 : line.angle + 180;
  }
  const double dx = double(c.x) - side.nearEnd.x, dy = double(c.y) - side.nearEnd.y;
  side.distanceToCrossing = static_cast<float>(std::sqrt(dx * dx + dy * dy));
  const int64_t v = Coord(c, axis), n = Coord(side.nearEnd, axis), f = Coord(side.farEnd, axis);
  if (v >= std::min(n, f) && v <= std::max(n, f)) side.distanceToCrossing = -side.distanceToCrossing;
  return side;
}

// Box of a line widened by the crossing tolerance (and 2 pixels for the
// rounding of the crossing). A crossing accepted by WithinSpan lies on the
// line within `tolerance` beyond an end along the major axis, hence (the
// minor coordinate changing no faster than the major one) inside this box:
// lines whose boxes are apart cannot form a corner.
cv::Rect ReachOfLine(const LineInfo& line, int tolerance) {
  const int reach = tolerance + 2;
  const int x0 = std::min(line.p1.x, line.p2.x), x1 = std::max(line.p1.x, line.p2.x);
  const int y0 = std::min(line.p1.y, line.p2.y), y1 = std::max(line.p1.y, line.p2.y);
  return cv::Rect(x0 - reach, y0 - reach, x1 - x0 + 2 * reach + 1, y1 - y0 + 2 * reach + 1);
}


// Every pair (i, j), i < j, of boxes that overlap, in the order of a walk
// over i and then j: a sweep along x over the boxes sorted by their left
// edge finds them without looking at every pair of a frame's lines.
std::vector<std::pair<int, int>> PairsWithinReach(const std::vector<cv::Rect>& reach) {
  std::vector<int> byLeft(reach.size());
  for (size_t k = 0; k < byLeft.size(); ++k) byLeft[k] = static_cast<int>(k);
  std::stable_sort(byLeft.begin(), byLeft.end(), [&](int a, int b) { return reach[a].x < reach[b].x; });
  std::vector<std::pair<int, int>> pairs;
  for (size_t p = 0; p < byLeft.size(); ++p) {
    const cv::Rect& a = reach[size_t(byLeft[p])];
    // Boxes further on start at or right of a's left edge; they overlap a
    // in x while they start left of its right edge.
    for (size_t q = p + 1; q < byLeft.size() && int64_t{reach[size_t(byLeft[q])].x} < int64_t{a.x} + a.width; ++q) {
      if ((a & reach[size_t(byLeft[q])]).empty()) continue;
      pairs.emplace_back(std::min(byLeft[p], byLeft[q]), std::max(byLeft[p], byLeft[q]));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

void FindLinesInImg(InfoOfImg& info) {
  if (!info.m_lineSegments) return;  // no lines are inputted
  if (info.m_isLinesFound) {
    // The lists as built: the pairs before only marked them, and a line is
    // used exactly when it is a side of a corner.
    for (LineInfo& line : info.m_lineInfos) line.isUsed = line.isMatched = false;
    for (LineCornerInfo& corner : info.m_lineCornerInfos) {
      corner.isMatched = false;
      for (int side : {corner.sideA.lineInfoIndex, corner.sideB.lineInfoIndex})
        if (side >= 0 && size_t(side) < info.m_lineInfos.size()) info.m_lineInfos[size_t(side)].isUsed = true;
    }
    return;
  }
  std::vector<QV_ContourLine>& segments = *info.m_lineSegments;
  const int w = info.FeatureWidth(), h = info.FeatureHeight();

  // 1. Short segments say little about the scene; the crossing tolerance
  // grows with the frame.
  info.m_lineInfos.clear();
  const int minSide = std::min(w, h);
  const int tolerance = std::max(minSide / 40, 5);

  // 2. The kept segments.
  for (size_t i = 0; i < segments.size(); ++i) {
    QV_ContourLine& segment = segments[i];
    if (segment.GetExtent() < minSide / 12) continue;
    if (LiesAlongBorder(segment, w, h)) continue;
    info.m_lineInfos.push_back(DescribeLine(segment, static_cast<int>(i)));
  }

  // 3. Corners of every pair that crosses at 5 degrees or more, on both lines
  // or within the tolerance beyond an end.
  info.m_lineCornerInfos.clear();
  std::vector<LineInfo>& lines = info.m_lineInfos;
  std::vector<cv::Rect> reach;
  reach.reserve(lines.size());
  for (const LineInfo& line : lines) reach.push_back(ReachOfLine(line, tolerance));
  for (const std::pair<int, int>& pair : PairsWithinReach(reach)) {
    const size_t i = size_t(pair.first), j = size_t(pair.second);
    if (FoldedAngleDifference(lines[i].angle, lines[j].angle) < 5) continue;
    cv::Point c;
    const int code = CalcSegmentIntersection(segments[lines[i].lineIndex], segments[lines[j].lineIndex], c);
    if (code == kSegmentsParallel || code == kSegmentsCoincide) continue;  // no crossing written
    if (!WithinSpan(lines[i], c, tolerance) || !WithinSpan(lines[j], c, tolerance)) continue;

    LineCornerInfo corner;
    corner.sideA = MakeSide(lines[i], static_cast<int>(i), c);
    corner.sideB = MakeSide(lines[j], static_cast<int>(j), c);
    corner.crossing = c;
    const float a = corner.sideA.angle, b = corner.sideB.angle;
    float between = std::fabs(a - b);
    if (between > 180) between = 360 - between;
    corner.angleBetween = between;
    corner.size = (corner.sideB.extent + corner.sideA.length) * 0.5f;
    float bisector = (a + b) * 0.5f;
    if (std::fabs(a - b) > 180) bisector = bisector >= 180 ? bisector - 180 : bisector + 180;
    corner.bisectorAngle = bisector;
    corner.NormalizeOrder();
    info.m_lineCornerInfos.push_back(corner);
    lines[i].isUsed = true;
    lines[j].isUsed = true;
  }
  info.m_isLinesFound = true;
}

}  // namespace quenvale
