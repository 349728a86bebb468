// Polygon moments (Green's formula over the closed outline), Hu invariants,
// shape distances, centroid and orientation of contour descriptors.

#include "qcx_orvex/features/ContourInfo.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "foundation/QVAssert.h"
#include "foundation/QVRounding.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

// Reduces a closed outline to moments, centroid, angle and Hu invariants, and compares outlines
// through those numbers. Edge sums give the spatial moments, these give the central ones, and
// those give the Hu values, so each stage needs the one before. The centre and angle functions
// fetch the moments themselves and cache their results in the descriptor, so they can be called in
// either order. The cache does not notice changed points: a descriptor must come with the same
// contour each time.
void CalcContourMoments(const std::vector<cv::Point>& contour, ContourMoments& moments) {
  if (contour.empty()) return;
  double a00 = 0, a10 = 0, a01 = 0, a20 = 0, a11 = 0, a02 = 0, a30 = 0, a21 = 0, a12 = 0, a03 = 0;
  // One pass over the edges (p[n-1], p[0]), (p[0], p[1]), ...: each edge is
  // visited once, so the sums equal those of (p0, p1) ... (p[n-1], p0).
  double x0 = contour.back().x, y0 = contour.back().y;
  for (const cv::Point& p : contour) {
    const double x1 = p.x, y1 = p.y;
    // Twice the signed area of the triangle from the origin to this edge. For the square (0,0),
    // (2,0), (2,2), (0,2) the four values are 0, 0, 4, 4, so a00 is 8 and m00 is 4; a10 is 24, m10
    // is 4 and the centroid x is 1.
    const double d = x0 * y1 - x1 * y0;
    const double sx = x0 + x1, sy = y0 + y1;
    const double x0s = x0 * x0, x1s = x1 * x1, y0s = y0 * y0, y1s = y1 * y1;
    a00 += d;
    a10 += d * sx;
    a01 += d * sy;
    a20 += d * (x0 * sx + x1s);
    a11 += d * (x0 * (sy + y0) + x1 * (sy + y1));
    a02 += d * (y0 * sy + y1s);
    a30 += d * sx * (x0s + x1s);
    a03 += d * sy * (y0s + y1s);
    a21 += d * (x0s * (3 * y0 + y1) + 2 * x1 * x0 * sy + x1s * (y0 + 3 * y1));
    a12 += d * (y0s * (3 * x0 + x1) + 2 * y1 * y0 * sx + y1s * (x0 + 3 * x1));
    x0 = x1;
    y0 = y1;
  }
  if (!(std::fabs(a00) > FLT_EPSILON)) return;
  // The sign makes the moments independent of the outline's orientation.
  const double s = a00 > 0 ? 1.0 : -1.0;
  moments.m00 = s * a00 * (1.0 / 2);
  moments.m10 = s * a10 * (1.0 / 6);
  moments.m01 = s * a01 * (1.0 / 6);
  moments.m20 = s * a20 * (1.0 / 12);
  moments.m11 = s * a11 * (1.0 / 24);
  moments.m02 = s * a02 * (1.0 / 12);
  moments.m30 = s * a30 * (1.0 / 20);
  moments.m21 = s * a21 * (1.0 / 60);
  moments.m12 = s * a12 * (1.0 / 60);
  moments.m03 = s * a03 * (1.0 / 20);
  CompleteContourMoments(&moments);
}

void CompleteContourMoments(ContourMoments* moments) {
  QV_ASSERT(moments != 0, "ContourInfo");
  if (moments == nullptr) return;
  ContourMoments& m = *moments;
  double cx = 0, cy = 0, invSqrt = 0;
  // With no area the centroid terms and invSqrt stay 0, so the central moments equal the spatial
  // ones and all Hu values become 0.
  if (std::fabs(m.m00) > DBL_EPSILON) {
    const double inv = 1.0 / m.m00;
    cx = m.m10 * inv;
    cy = m.m01 * inv;
    invSqrt = std::sqrt(std::fabs(inv));
  }
  m.inv_sqrt_m00 = invSqrt;
  m.mu20 = m.m20 - m.m10 * cx;
  m.mu11 = m.m11 - m.m10 * cy;
  m.mu02 = m.m02 - m.m01 * cy;
  // The third-order lines reuse the central second-order values, so mu20, mu11 and mu02 must be
  // set first. Expanded, this is m30 - 3 * cx * m20 + 2 * cx * cx * m10.
  m.mu30 = m.m30 - cx * (3 * m.mu20 + cx * m.m10);
  m.mu21 = m.m21 - cx * (2 * m.mu11 + cx * m.m01) - cy * m.mu20;
  m.mu12 = m.m12 - cy * (2 * m.mu11 + cy * m.m10) - cx * m.mu02;
  m.mu03 = m.m03 - cy * (3 * m.mu02 + cy * m.m01);
}

void CalcHuMoments(const ContourMoments* moments, HuMoments* hu) {
  if (moments == nullptr || hu == nullptr) return;
  const ContourMoments& m = *moments;
  const double s2 = m.inv_sqrt_m00 * m.inv_sqrt_m00;
  // s4 is 1 / m00^2 and s5 is 1 / |m00|^2.5, the powers that cancel scale for second-order and
  // third-order moments.
  const double s4 = s2 * s2, s5 = s4 * m.inv_sqrt_m00;
  const double nu20 = m.mu20 * s4, nu11 = m.mu11 * s4, nu02 = m.mu02 * s4;
  const double nu30 = m.mu30 * s5, nu21 = m.mu21 * s5, nu12 = m.mu12 * s5, nu03 = m.mu03 * s5;
  const double t0 = nu30 + nu12, t1 = nu21 + nu03;
  const double q0 = t0 * t0, q1 = t1 * t1;
  const double n4 = 4 * nu11;
  const double d = nu20 - nu02;
  double* h = hu->hu;
  h[0] = nu20 + nu02;
  h[1] = d * d + n4 * nu11;
  h[3] = q0 + q1;
  h[5] = d * (q0 - q1) + n4 * t0 * t1;
  const double u0 = nu30 - 3 * nu12, u1 = 3 * nu21 - nu03;
  const double t0p = t0 * (q0 - 3 * q1), t1p = t1 * (3 * q0 - q1);
  h[2] = u0 * u0 + u1 * u1;
  h[4] = u0 * t0p + u1 * t1p;
  // The only invariant whose sign flips when the shape is mirrored.
  h[6] = u1 * t0p - u0 * t1p;
}

void EnsureContourMoments(const std::vector<cv::Point>& contour, ContourInfo& info) {
  if (info.isMomentsCalculated) return;
  CalcContourMoments(contour, info.moments);
  CalcHuMoments(&info.moments, &info.huMoments);
  // Set even when the outline had no area, so such a contour keeps its zero moments and is not
  // tried again.
  info.isMomentsCalculated = true;
}

namespace {
double SignOf(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }
}  // namespace

double CalcShapeDistance(const HuMoments& a, const HuMoments& b, int method) {
  if (method < 1 || method > 3) return 0.0;
  // Invariants this small carry no shape information; log10 of them would
  // dominate the sums.
  constexpr double kMinInvariant = 1e-5;
  double result = 0.0;
  for (int i = 0; i < 7; ++i) {
    const double ama = std::fabs(a.hu[i]), amb = std::fabs(b.hu[i]);
    if (!(ama > kMinInvariant && amb > kMinInvariant)) continue;
    // The sign is carried over to the logarithm: 0.001 gives -3 and -0.001 gives 3.
    const double mA = SignOf(a.hu[i]) * std::log10(ama);
    const double mB = SignOf(b.hu[i]) * std::log10(amb);
    if (method == 1) {
      result += std::fabs(1.0 / mB - 1.0 / mA);
    } else if (method == 2) {
      result += std::fabs(mB - mA);
    } else {
      // Relative to a, so swapping the arguments can change the result: logs -2 and -3 give 0.5,
      // but -3 and -2 give 0.33.
      const double rel = std::fabs((mA - mB) / mA);
      if (rel > result) result = rel;
    }
  }
  return result;
}

void CalcContourCenterAccurate(const std::vector<cv::Point>& contour, ContourInfo& info) {
  if (info.center_accurate.x != 0) return;
  EnsureContourMoments(contour, info);
  const ContourMoments& m = info.moments;
  // A zero area has no centroid; the centre stays (0, 0).
  if (!(std::fabs(m.m00) > DBL_EPSILON)) return;
  info.center_accurate = cv::Point(SaturateToInt(m.m10 / m.m00), SaturateToInt(m.m01 / m.m00));
}

void CalcContourAngle(const std::vector<cv::Point>& contour, ContourInfo& info) {
  EnsureContourMoments(contour, info);
  CalcContourCenterAccurate(contour, info);
  if (info.angle != kUnknownContourAngle) return;
  const ContourMoments& m = info.moments;
  float angle = static_cast<float>(std::atan2(2 * m.mu11, m.mu20 - m.mu02) * 0.5 / 3.141592653 * 180);
  // Half of atan2 lies within -90 to 90 degrees, and an axis has no direction, so -45 becomes 135.
  if (angle < 0) angle += 180;
  info.angle = angle;
}

double CalcContourArea(const std::vector<cv::Point>& contour) {
  if (contour.size() < 3) return 0.0;
  double sum = 0.0;
  cv::Point prev = contour.back();
  for (const cv::Point& p : contour) {
    // Widened before multiplying, since a product such as 50000 * 50000 would overflow int.
    sum += static_cast<double>(prev.x) * p.y - static_cast<double>(p.x) * prev.y;
    prev = p;
  }
  return std::fabs(sum * 0.5);
}

// Both descriptors need their moments and angle computed beforehand; two untouched ones hold the
// same defaults and compare equal.
bool ContourInfo::IsSameContourShape(const ContourInfo& other) const {
  for (int i = 1; i < 7; ++i) {
    if (!(huMoments.hu[i] == other.huMoments.hu[i])) return false;
  }
  return angle == other.angle;
}

void LineCornerInfo::NormalizeOrder() {
  const float ax = static_cast<float>(sideA.farEnd.x - sideA.nearEnd.x);
  const float ay = static_cast<float>(sideA.farEnd.y - sideA.nearEnd.y);
  const float bx = static_cast<float>(sideB.farEnd.x - sideB.nearEnd.x);
  const float by = static_cast<float>(sideB.farEnd.y - sideB.nearEnd.y);
  const float cross = ax * by - bx * ay;
  // Whole sides are swapped, so line indexes and lengths stay with their end points. A = (10, 0)
  // and B = (0, 10) give 100 and stay; the reverse gives -100.
  if (cross < 0) std::swap(sideA, sideB);
}

// The reference points into the descriptor, so it dangles once a vector holding that descriptor
// reallocates.
const cv::RotatedRect& MinAreaRectOf(const std::vector<cv::Point>& points, ContourInfo& contour) {
  if (!contour.isMinAreaRectKnown) {
    contour.minAreaRect = CalcMinAreaRectOfContour(points);
    contour.isMinAreaRectKnown = true;
  }
  return contour.minAreaRect;
}

}  // namespace quenvale
