#pragma once
// Line segments between two integer end points (image coordinates: x to the
// right, y down), with caches computed on first use and kept until the end
// points change. Every change of the end points must be followed by
// ResetCache (or by setting the caches to their unknown values).

#include <cfloat>
#include <climits>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QVObjectBase.h"

namespace quenvale {

class QV_LineSegment : public QVObjectBase {
 public:
  QV_LineSegment() = default;
  QV_LineSegment(int startX, int startY, int endX, int endY) : x1(startX), y1(startY), x2(endX), y2(endY) {}

  cv::Point Start() const noexcept { return {x1, y1}; }
  cv::Point End() const noexcept { return {x2, y2}; }

  int32_t x1 = 0, y1 = 0;  // start
  int32_t x2 = 0, y2 = 0;  // end
};

class QV_LineSegmentEnhanced : public QV_LineSegment {
 public:
  // Unknown values of the caches.
  static constexpr float kUnknownLength = -1.0f;
  static constexpr int32_t kUnknownAngle = INT_MAX;
  static constexpr float kUnknownCoefficient = FLT_MAX;  // of m_b and m_norm
  static constexpr int32_t kUnknownMidpoint = INT_MAX;   // of m_midX
  static constexpr int32_t kUnknownExtent = 0;

  // End points (0, 0) and (0, 0), caches unknown.
  QV_LineSegmentEnhanced() = default;
  // A fresh segment with its caches unknown.
  QV_LineSegmentEnhanced(int startX, int startY, int endX, int endY)
      : QV_LineSegment(startX, startY, endX, endY) {}
  QV_LineSegmentEnhanced(const cv::Point& start, const cv::Point& end)
      : QV_LineSegment(start.x, start.y, end.x, end.y) {}
  ~QV_LineSegmentEnhanced() override = default;

  // Swaps start and end. A known angle turns by 180 degrees and stays known;
  // the line coefficients are reset; length, midpoint and extent are kept.
  virtual void Reverse();
  // Every cache back to unknown. Call after any change of the end points.
  virtual void ResetCache();

  // Sets both end points and resets the caches.
  void SetEndPoints(int startX, int startY, int endX, int endY);

  // sqrt(dx^2 + dy^2) as a float, cached.
  float GetLength();
  // Direction from start to end in whole degrees 0..359 (y down, so 90 points
  // down the image), cached. A zero-length segment gets 0.
  void CalcAngle();
  int GetAngle() {
    CalcAngle();
    return m_angle;
  }
  // Difference of the two directions folded by mode: 90 gives 0..90 (line
  // orientation), 180 gives 0..180 (direction), 360 the plain difference;
  // any other mode gives 0.
  int CalcAngleDifference(QV_LineSegmentEnhanced& other, int mode);
  // a x + b y + c = 0 normalised to b = 1, or to a = 1 for a vertical line,
  // and norm = sqrt(a^2 + b^2); a zero-length segment keeps 0, 0, 0, norm 0.
  void CalcLineCoefficients();
  // Signed distance (a x + b y + c) / norm of a point from the supporting
  // line, filling the line coefficients first. A zero-length segment has no
  // line: the distance from its start point is returned instead.
  float CalcSignedDistance(float x, float y);
  // 0 when the point lies closer than threshold to the supporting line, else
  // 3 when it lies left of the direction start to end as seen on screen,
  // else 1 (right). A zero-length segment gives 1 for every point.
  int CalcPointSide(const cv::Point& point, float threshold) const;
  // Appends the pixels from start to end (both included) by a Bresenham walk
  // taking every step-th pixel, stopping once the vector holds limit points
  // (limit -1: no limit). Mode 0 is the only walk; other modes and steps
  // below 1 append nothing.
  void CollectLinePixels(std::vector<cv::Point>& pixels, int mode = 0, int step = 1, int limit = -1) const;
  // Crossing of the supporting lines of this segment and other, rounded half
  // away from zero. Parallel lines: false, point unchanged. A crossing
  // beyond kMaxCrossingCoordinate (nearly parallel lines) is clamped to it,
  // so that differences of two coordinates still fit in 32 bits.
  bool CalcIntersection(const QV_LineSegmentEnhanced& other, cv::Point& point) const;
  static constexpr int32_t kMaxCrossingCoordinate = (1 << 30) - 1;

  // ((x1 + x2) >> 1, (y1 + y2) >> 1), cached.
  cv::Point GetMidpoint();
  // max(|x1 - x2| + 1, |y1 - y2| + 1): the pixel count of the longer side of
  // the bounding box, cached.
  int GetExtent();
  // True once the direction cache holds a value.
  bool IsAngleKnown() const noexcept { return m_angle != kUnknownAngle; }

  float m_length = kUnknownLength;
  int32_t m_angle = kUnknownAngle;
  float m_a = 0.0f;
  float m_b = kUnknownCoefficient;
  float m_c = 0.0f;
  float m_norm = kUnknownCoefficient;
  int32_t m_midX = kUnknownMidpoint;
  int32_t m_midY = 0;
  int32_t m_extent = kUnknownExtent;
};

// A line that stands for a run of contour points (the reader's line
// segments), with per-end values that travel with their end on Reverse.
class QV_ContourLine : public QV_LineSegmentEnhanced {
 public:
  QV_ContourLine() = default;
  QV_ContourLine(int startX, int startY, int endX, int endY)
      : QV_LineSegmentEnhanced(startX, startY, endX, endY) {}
  ~QV_ContourLine() override = default;

  // Swaps the ends and the per-end values, then resets every cache.
  void Reverse() override;

  std::vector<cv::Point> m_points;
  // Three per-end pairs: [k][0] belongs to the start, [k][1] to the end.
  int32_t m_endValues[3][2] = {{-1, -1}, {-1, -1}, {0, 0}};
};

}  // namespace quenvale
