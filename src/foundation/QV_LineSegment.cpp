/*
 * Does the geometry of segments with integer end points: length, direction, line equation,
 * distances, crossings and pixel walks. The non-const getters compute a value on first use and
 * store it in the segment, so CalcSignedDistance first fills the coefficients and
 * CalcAngleDifference first fills both angles. Even a getter can therefore write, and threads
 * sharing a segment need a lock. CalcPointSide, CollectLinePixels and CalcIntersection work from
 * the end points alone and touch no cache. Coordinates are widened before subtraction, since the
 * difference of two ints can overflow 32 bits.
 */
#include "foundation/QV_LineSegment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "foundation/QVRounding.h"

namespace quenvale {
namespace {

// Direction of (dx, dy) in whole degrees 0..359, y down. The constant is the
// truncated pi that the stored angles were always computed with.
int DirectionDegrees(int64_t dx, int64_t dy) {
  // atan2 covers -180..180 degrees, so negative results are shifted below: (0, -1) gives -90 and
  // becomes 270. atan2(0, 0) is 0, the angle of a zero-length segment.
  const double v = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) / 3.141592653 * 180.0;
  int angle = RoundHalfAwayFromZero(static_cast<float>(v));
  if (angle < 0) angle += 360;
  return angle;
}

// Short segments (|dx|, |dy| <= 10) are the common case on barcode edges:
// their directions come from a table built once with the same formula.
constexpr int kSmallReach = 10;
constexpr int kSmallSide = 2 * kSmallReach + 1;

const std::array<int, kSmallSide * kSmallSide>& SmallDirections() {
  static const std::array<int, kSmallSide * kSmallSide> table = [] {
    std::array<int, kSmallSide * kSmallSide> t{};
    for (int dx = -kSmallReach; dx <= kSmallReach; ++dx) {
      for (int dy = -kSmallReach; dy <= kSmallReach; ++dy) {
        // CalcAngle must index the same way: (3, -4) is at 13 * 21 + 6 = 279.
        t[(dx + kSmallReach) * kSmallSide + (dy + kSmallReach)] = DirectionDegrees(dx, dy);
      }
    }
    return t;
  }();
  return table;
}

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

// num / den rounded half away from zero and clamped to the crossing range.
int CrossingCoordinate(__int128 num, __int128 den) {
  double q = static_cast<double>(num) / static_cast<double>(den);
  constexpr double limit = QV_LineSegmentEnhanced::kMaxCrossingCoordinate;
  q = std::max(-limit, std::min(limit, q));
  // As a float the limit rounds up to 2^30, one too many, so the integer is clamped again. The
  // caller rules out den 0.
  const int rounded = RoundHalfAwayFromZero(static_cast<float>(q));
  return std::max(-QV_LineSegmentEnhanced::kMaxCrossingCoordinate,
                  std::min(QV_LineSegmentEnhanced::kMaxCrossingCoordinate, rounded));
}

}  // namespace

void QV_LineSegmentEnhanced::ResetCache() {
  m_length = kUnknownLength;
  m_angle = kUnknownAngle;
  m_a = 0.0f;
  m_b = kUnknownCoefficient;
  m_c = 0.0f;
  m_norm = kUnknownCoefficient;
  m_midX = kUnknownMidpoint;
  m_midY = 0;
  m_extent = kUnknownExtent;
}

// Length, midpoint and extent are the same from either end, so they survive the swap.
void QV_LineSegmentEnhanced::Reverse() {
  std::swap(x1, x2);
  std::swap(y1, y2);
  if (m_angle != kUnknownAngle) m_angle = (m_angle + 180) % 360;
  m_a = 0.0f;
  m_b = kUnknownCoefficient;
  m_c = 0.0f;
  m_norm = kUnknownCoefficient;
}

void QV_LineSegmentEnhanced::SetEndPoints(int startX, int startY, int endX, int endY) {
  x1 = startX;
  y1 = startY;
  x2 = endX;
  y2 = endY;
  ResetCache();
}

float QV_LineSegmentEnhanced::GetLength() {
  if (m_length < 0.0f) {
    const double dx = static_cast<double>(x2) - x1;
    const double dy = static_cast<double>(y2) - y1;
    m_length = static_cast<float>(std::sqrt(dx * dx + dy * dy));
  }
  return m_length;
}

void QV_LineSegmentEnhanced::CalcAngle() {
  if (m_angle != kUnknownAngle) return;
  const int64_t dx = static_cast<int64_t>(x2) - x1;
  const int64_t dy = static_cast<int64_t>(y2) - y1;
  // Both bounds must hold for the index to stay in the table; (10, 10) gives 440, the last entry.
  if (Abs64(dx) <= kSmallReach && Abs64(dy) <= kSmallReach) {
    m_angle = SmallDirections()[(dx + kSmallReach) * kSmallSide + (dy + kSmallReach)];
  } else {
    m_angle = DirectionDegrees(dx, dy);
  }
}

int QV_LineSegmentEnhanced::CalcAngleDifference(QV_LineSegmentEnhanced& other, int mode) {
  CalcAngle();
  other.CalcAngle();
  // Angles 350 and 10 give d = 340, which modes 90 and 180 fold to 20; d = 100 folds to 80 in mode
  // 90 only.
  const int d = std::abs(other.m_angle % 360 - m_angle);
  switch (mode) {
    case 90:
      if (d <= 90) return d;
      if (d <= 180) return 180 - d;
      if (d <= 270) return d - 180;
      return 360 - d;
    case 180:
      return d > 180 ? 360 - d : d;
    case 360:
      return d;
    default:
      return 0;
  }
}

void QV_LineSegmentEnhanced::CalcLineCoefficients() {
  // A computed m_b is 0 or 1, far from the unknown marker.
  if (std::fabs(m_b - kUnknownCoefficient) >= 0.01f) return;
  // (0, 1) to (4, 3) gives a = 2, b = -4, c = 4, normalised to -0.5, 1, -1.
  float a = static_cast<float>(static_cast<int64_t>(y2) - y1);
  float b = static_cast<float>(static_cast<int64_t>(x1) - x2);
  float c = static_cast<float>(static_cast<int64_t>(x2) * y1 - static_cast<int64_t>(x1) * y2);
  if (b != 0.0f) {
    a /= b;
    c /= b;
    b = 1.0f;
  } else if (a != 0.0f) {
    c /= a;
    a = 1.0f;
  }
  m_a = a;
  m_b = b;
  m_c = c;
  m_norm = std::sqrt(a * a + b * b);
}

float QV_LineSegmentEnhanced::CalcSignedDistance(float x, float y) {
  CalcLineCoefficients();
  if (m_norm == 0.0f) return std::hypot(x - static_cast<float>(x1), y - static_cast<float>(y1));
  // The sign does not depend on the segment's direction: positive is below the line on screen, or
  // to the right of a vertical one.
  return (m_a * x + m_b * y + m_c) / m_norm;
}

int QV_LineSegmentEnhanced::CalcPointSide(const cv::Point& point, float threshold) const {
  const double dx = static_cast<double>(x2) - x1;
  const double dy = static_cast<double>(y2) - y1;
  const double lengthSquared = dx * dx + dy * dy;
  // No direction, so no side; the distance formula would be 0/0, which is
  // never below the threshold: pin that result.
  if (lengthSquared == 0.0) return 1;
  // With y down, a negative cross product means left: for (0, 0) to (10, 0), the point (5, -3)
  // gives -30, distance 3.
  const double cross = dx * (static_cast<double>(point.y) - y1) - dy * (static_cast<double>(point.x) - x1);
  const double distance = std::fabs(cross) / std::sqrt(lengthSquared);
  if (distance < threshold) return 0;
  return cross < 0.0 ? 3 : 1;
}

void QV_LineSegmentEnhanced::CollectLinePixels(std::vector<cv::Point>& pixels, int mode, int step,
                                               int limit) const {
  if (mode != 0 || step < 1) return;
  const int64_t dx = static_cast<int64_t>(x2) - x1;
  const int64_t dy = static_cast<int64_t>(y2) - y1;
  const int64_t major = std::max(Abs64(dx), Abs64(dy));
  const int64_t minor = std::min(Abs64(dx), Abs64(dy));
  const size_t wanted = pixels.size() + static_cast<size_t>(major / step) + 2;
  if (pixels.capacity() < wanted) pixels.reserve(wanted);

  const bool yMajor = Abs64(dx) < Abs64(dy);
  const int sx = x1 < x2 ? 1 : -1;
  const int sy = y1 < y2 ? 1 : -1;
  // The error term decides when the minor axis moves too. From (0, 0) to (5, 2) it starts at -1
  // and the walk visits (1, 0), (2, 1), (3, 1), (4, 2), (5, 2).
  int64_t e = 2 * minor - major;
  int64_t x = x1;
  int64_t y = y1;
  const int64_t passes = major / step;
  for (int64_t i = 0; i <= passes; ++i) {
    pixels.emplace_back(static_cast<int>(x), static_cast<int>(y));
    // The limit also counts points that were in the vector before the call.
    if (limit != -1 && pixels.size() >= static_cast<size_t>(std::max(limit, 0))) return;
    // The last pass need not walk past the end point.
    if (i == passes) break;
    for (int s = 0; s < step; ++s) {
      if (yMajor) {
        y += sy;
        if (e > 0) x += sx;
      } else {
        x += sx;
        if (e > 0) y += sy;
      }
      e += e > 0 ? 2 * minor - 2 * major : 2 * minor;
    }
  }
  // Needed when step does not divide the major length: step 2 on that walk stops at (4, 2).
  if (pixels.back() != cv::Point(x2, y2)) pixels.emplace_back(x2, y2);
}

bool QV_LineSegmentEnhanced::CalcIntersection(const QV_LineSegmentEnhanced& other, cv::Point& point) const {
  // Exact 128-bit products: 64-bit ones overflow past about 2^21.
  using I = __int128;
  const I ax = x1, ay = y1, bx = x2, by = y2;
  const I cx = other.x1, cy = other.y1, dx = other.x2, dy = other.y2;
  // Cramer's rule on the two line equations. A zero-length segment also gives 0 here; QV_Quad
  // relies on the point then staying untouched.
  const I det = (dx - cx) * (ay - by) - (cy - dy) * (bx - ax);
  if (det == 0) return false;
  const I v = ay * bx - by * ax;
  const I w = cy * dx - dy * cx;
  point.x = CrossingCoordinate(v * (dx - cx) - w * (bx - ax), det);
  point.y = CrossingCoordinate(w * (ay - by) - v * (cy - dy), det);
  return true;
}

cv::Point QV_LineSegmentEnhanced::GetMidpoint() {
  if (m_midX == kUnknownMidpoint) {
    // Sums in 64 bits; >> 1 rounds toward minus infinity like the 32-bit form.
    m_midX = static_cast<int32_t>((static_cast<int64_t>(x1) + x2) >> 1);
    m_midY = static_cast<int32_t>((static_cast<int64_t>(y1) + y2) >> 1);
  }
  return {m_midX, m_midY};
}

int QV_LineSegmentEnhanced::GetExtent() {
  // The + 1 keeps a computed extent at 1 or more, so 0 can mean unknown.
  if (m_extent == kUnknownExtent) {
    const int64_t w = Abs64(static_cast<int64_t>(x1) - x2) + 1;
    const int64_t h = Abs64(static_cast<int64_t>(y1) - y2) + 1;
    m_extent = SaturateToInt(std::max(w, h));
  }
  return m_extent;
}

// Unlike the base version, this drops a known angle too, and m_points keeps its order.
void QV_ContourLine::Reverse() {
  std::swap(x1, x2);
  std::swap(y1, y2);
  for (auto& pair : m_endValues) std::swap(pair[0], pair[1]);
  ResetCache();
}

}  // namespace quenvale
