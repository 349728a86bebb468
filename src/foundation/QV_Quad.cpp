#include "foundation/QV_Quad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/QVRounding.h"

namespace quenvale {
namespace {

// Area of a triangle by Heron's formula with integer sides and the integer
// half-perimeter, truncated. The product is formed exactly (64-bit mantissa)
// while it fits, so results match the 64-bit integer form, and in floating
// point beyond it instead of overflowing. An impossible triangle (negative
// product after the rounding of the sides) has area 0.
double HeronArea(int64_t a, int64_t b, int64_t c) {
  const int64_t s = (a + b + c) >> 1;
  const long double product = static_cast<long double>(s) * (s - a) * (s - b) * (s - c);
  if (product < 0) return 0.0;
  return std::floor(std::sqrt(static_cast<double>(product)));
}

bool Between(int v, int a, int b) { return std::min(a, b) <= v && v <= std::max(a, b); }

}  // namespace

QV_Quad::QV_Quad() { UpdateEdges(); }

QV_Quad::QV_Quad(const int* corners) { SetCorners(corners); }

QV_Quad::QV_Quad(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3) {
  SetCorners(x0, y0, x1, y1, x2, y2, x3, y3);
}

QV_Quad::QV_Quad(const cv::Point corners[4]) { SetCorners(corners); }

void QV_Quad::UpdateEdges() {
  for (int i = 0; i < 4; ++i) {
    const cv::Point& a = m_corners[i];
    const cv::Point& b = m_corners[(i + 1) % 4];
    m_edges[i].SetEndPoints(a.x, a.y, b.x, b.y);
  }
}

void QV_Quad::ResetQuadCache() {
  m_area = kUnknownArea;
  m_cornerAngles[0] = kUnknownAngle;
  m_cornerAngles[1] = m_cornerAngles[2] = m_cornerAngles[3] = 0;
  m_center = cv::Point(kUnknownCenter, 0);
}

void QV_Quad::SetCorners(int x0, int y0, int x1, int y1, int x2, int y2, int x3, int y3) {
  m_corners[0] = {x0, y0};
  m_corners[1] = {x1, y1};
  m_corners[2] = {x2, y2};
  m_corners[3] = {x3, y3};
  UpdateEdges();
  ResetQuadCache();
}

void QV_Quad::SetCorners(const int* c) { SetCorners(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]); }

void QV_Quad::SetCorners(const cv::Point corners[4]) {
  SetCorners(corners[0].x, corners[0].y, corners[1].x, corners[1].y, corners[2].x, corners[2].y, corners[3].x,
             corners[3].y);
}

int QV_Quad::GetArea() {
  if (m_area != kUnknownArea) return m_area;
  // 1. The diagonal 0-2 and the four sides, each rounded to whole pixels.
  QV_LineSegmentEnhanced diagonal(m_corners[0], m_corners[2]);
  const int64_t g = RoundHalfAwayFromZero(diagonal.GetLength());
  int64_t e[4];
  for (int i = 0; i < 4; ++i) e[i] = RoundHalfAwayFromZero(m_edges[i].GetLength());
  // 2. Heron's formula on both triangles, in floating point: the 32-bit area
  // and the 64-bit products overflow for sides past about 46,000 pixels.
  const double a1 = HeronArea(e[0], e[1], g);
  const double a2 = HeronArea(e[2], e[3], g);
  // 3. Corners 1 and 3 on the same side of the diagonal (a concave quad):
  // the second triangle is cut out of the first; else the two add up.
  const int side1 = diagonal.CalcPointSide(m_corners[1], 1.0f);
  const int side3 = diagonal.CalcPointSide(m_corners[3], 1.0f);
  const double area = side1 == side3 ? std::fabs(a1 - a2) : a1 + a2;
  m_area = SaturateToInt(area);
  return m_area;
}

void QV_Quad::CalcCornerAngles() {
  if (m_cornerAngles[0] != kUnknownAngle) return;
  int angles[4];
  for (int i = 0; i < 4; ++i) {
    const int ti = m_edges[i].GetAngle();
    const int tp = m_edges[(i + 3) % 4].GetAngle();
    const int d = ti % 360 - tp % 360;
    angles[i] = d > 0 ? (540 - d) % 360 : (180 - d) % 360;
  }
  std::copy(angles, angles + 4, m_cornerAngles);
}

void QV_Quad::UpdateCenter() {
  if (m_center.x != kUnknownCenter) return;
  int64_t sx = 0;
  int64_t sy = 0;
  for (const cv::Point& c : m_corners) {
    sx += c.x;
    sy += c.y;
  }
  m_center = cv::Point(static_cast<int>(sx / 4), static_cast<int>(sy / 4));
}

int QV_Quad::LocatePoint(const cv::Point& point, float threshold) {
  for (int i = 0; i < 4; ++i) {
    const int side = m_edges[i].CalcPointSide(point, threshold);
    if (side == 3) return kOutside;
    if (side == 0) {
      // On the line of edge i: on the edge only within its bounding box.
      const cv::Point& a = m_corners[i];
      const cv::Point& b = m_corners[(i + 1) % 4];
      return Between(point.x, a.x, b.x) && Between(point.y, a.y, b.y) ? i : kOutside;
    }
  }
  return kInside;
}

std::string QV_Quad::ToString() const {
  char text[512];
  std::snprintf(text, sizeof text, "(%d,%d) (%d,%d) (%d,%d) (%d,%d)", m_corners[0].x, m_corners[0].y,
                m_corners[1].x, m_corners[1].y, m_corners[2].x, m_corners[2].y, m_corners[3].x, m_corners[3].y);
  return text;
}

void QV_Quad::UpdateCornersFromEdges() {
  cv::Point moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = m_corners[i];
    m_edges[i].CalcIntersection(m_edges[(i + 3) % 4], moved[i]);
  }
  SetCorners(moved);
}

}  // namespace quenvale
