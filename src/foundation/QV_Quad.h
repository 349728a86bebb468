#pragma once
// The quadrilateral of the system: a barcode's location in a frame or on the
// mosaic, the outline of a warped frame, an overlap region.
//
// Corners are expected clockwise as seen on screen (y down); LocatePoint and
// the interior corner angles rely on it. Edge i runs from corner i to corner
// (i + 1) mod 4 and always joins the current corners. Area, corner angles and
// centre are computed on first use; SetCorners forgets them.

#include <climits>
#include <cstdint>
#include <string>

#include <opencv2/core/types.hpp>

#include "foundation/QVObjectBase.h"
#include "foundation/QV_LineSegment.h"

namespace quenvale {

class QV_Quad : public QVObjectBase {
 public:
  // Unknown values of the caches.
  static constexpr int32_t kUnknownArea = INT_MIN;
  static constexpr int32_t kUnknownAngle = INT_MAX;  // of m_cornerAngles[0]
  static constexpr int32_t kUnknownCenter = INT_MAX;  // of m_center.x

  // Results of LocatePoint besides the edge numbers 0..3.
  static constexpr int kInside = 4;
  static constexpr int kOutside = 5;

  // All corners at (0, 0), caches unknown.
  QV_Quad();
  // Eight ints x0, y0, x1, y1, x2, y2, x3, y3; caches unknown, no attachment.
  explicit QV_Quad(const int* corners);
  QV_Quad(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3);
  explicit QV_Quad(const cv::Point corners[4]);
  // Copies corners, edges with their caches, area, angles, centre and the
  // attachment (the copy holds its own reference).
  QV_Quad(const QV_Quad&) = default;
  QV_Quad& operator=(const QV_Quad&) = default;
  ~QV_Quad() override = default;

  // Edge i := (corner i, corner (i + 1) mod 4) with unknown caches; the
  // quad's own caches stay as they are.
  void UpdateEdges();
  // New corners, edges rebuilt, area, angles and centre unknown.
  void SetCorners(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3);
  void SetCorners(const int* corners);
  void SetCorners(const cv::Point corners[4]);

  // Area in square pixels by Heron's formula on the triangles (corners 0, 1,
  // 2) and (2, 3, 0) with integer side lengths: their difference when corners
  // 1 and 3 lie on the same side of the diagonal 0-2, else their sum. Cached;
  // clamped to the int range.
  int GetArea();
  // Interior angle at each corner in degrees 0..359 (90 at every corner of a
  // clockwise rectangle), computed together, cached.
  void CalcCornerAngles();
  // Mean of the corners (sums divided by 4, truncated toward zero), cached.
  void UpdateCenter();
  cv::Point GetCenter() {
    UpdateCenter();
    return m_center;
  }
  // 0..3: on edge 0..3 (within threshold of its line and inside its
  // bounding box); kInside; kOutside.
  int LocatePoint(const cv::Point& point, float threshold);
  // "(x0,y0) (x1,y1) (x2,y2) (x3,y3)".
  virtual std::string ToString() const;
  // Moves each corner i to the crossing of the lines of edge i and edge
  // (i + 3) mod 4, all crossings taken from the edges as they were (a corner
  // whose two edges are parallel stays), then as SetCorners.
  virtual void UpdateCornersFromEdges();

  cv::Point m_corners[4];
  QV_LineSegmentEnhanced m_edges[4];
  int32_t m_area = kUnknownArea;
  int32_t m_cornerAngles[4] = {kUnknownAngle, 0, 0, 0};
  cv::Point m_center{kUnknownCenter, 0};
  // A counted object attached to the quad; nothing in the system attaches
  // one.
  ObjectRef m_attachment;

 private:
  void ResetQuadCache();
};

}  // namespace quenvale
