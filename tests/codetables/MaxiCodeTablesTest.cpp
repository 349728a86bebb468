// MaxiCode orientation points against the hexagonal module geometry.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "decoders/maxicode/MaxiCodeOrientation.h"

using namespace qvcode::maxicode;

namespace {
// Centre of a module in module widths: odd rows half a module to the right,
// rows sqrt(3)/2 apart.
std::pair<double, double> Centre(const MaxiCodePoint& p) {
  return {p.x + (p.y % 2 ? 0.5 : 0.0), p.y * std::sqrt(3.0) / 2.0};
}
double Distance(const MaxiCodePoint& a, const MaxiCodePoint& b) {
  const auto ca = Centre(a), cb = Centre(b);
  return std::hypot(ca.first - cb.first, ca.second - cb.second);
}
}  // namespace

TEST(MaxiCodeTablesTest, Geometry) {
  const MaxiCodePoint centre{14, 16};
  // Screen angles (y down) of upper left, upper right, right, lower right, lower left, left.
  const double kAngles[6] = {-120, -60, 0, 60, 120, 180};
  std::set<std::pair<int, int>> seen;
  for (int g = 0; g < kMaxiCodeOrientationGroups; ++g) {
    SCOPED_TRACE(g);
    const MaxiCodePoint& anchor = MaxiCodeOrientationAnchors[g];
    EXPECT_EQ(anchor.y % 2, 0);
    EXPECT_NEAR(Distance(anchor, centre), 6.0, 1e-9);
    const auto a = Centre(anchor), c = Centre(centre);
    double angle = std::atan2(a.second - c.second, a.first - c.first) * 180.0 / M_PI;
    if (angle < -179.0) angle += 360.0;
    EXPECT_NEAR(angle, kAngles[g], 1e-6);
    const MaxiCodePoint* group = &MaxiCodeOrientationPoints[4 * g];
    EXPECT_EQ(group[0].x, anchor.x);
    EXPECT_EQ(group[0].y, anchor.y);
    for (int k = 0; k < 4; ++k) {
      if (k > 0) {
        EXPECT_NEAR(Distance(group[k], anchor), 1.0, 1e-9) << k;
      }
      EXPECT_GE(group[k].x, 7);
      EXPECT_LE(group[k].x, 21);
      EXPECT_GE(group[k].y, 9);
      EXPECT_LE(group[k].y, 23);
      EXPECT_TRUE(seen.insert({group[k].x, group[k].y}).second) << "repeated point " << k;
    }
  }
  EXPECT_EQ(seen.size(), 24u);
}
