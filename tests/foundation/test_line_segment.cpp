/*
 * Pins the integer geometry of line segments: angle, length, line equation, side of a point, pixel
 * walk and crossing, mainly through tables of named rows. Coordinates have y pointing down, so
 * angles run from right (0) through down (90) to left (180). Segments keep computed values in
 * public members, with special values for "not yet known". Tests therefore read or preset those
 * members directly to see what is cached, and check that moving or reversing a segment resets or
 * converts them. The contour line tests at the end cover how the derived class differs in this.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "foundation/QV_LineSegment.h"

namespace quenvale {
namespace {

struct AngleCase {
  const char* name;
  int dx, dy;
  int angle;
};

class DirectionAngle : public ::testing::TestWithParam<AngleCase> {};

// Rows with |dx|, |dy| <= 10 come from the small-segment table, the others
// are computed; both must agree with the formula.
TEST_P(DirectionAngle, WholeDegreesYDown) {
  const AngleCase& c = GetParam();
  // Starts away from the origin, so the result has to come from the difference of the end points
  // rather than from the end point itself.
  QV_LineSegmentEnhanced seg(3, 4, 3 + c.dx, 4 + c.dy);
  // A new segment has no angle yet; the GetAngle call below works it out.
  EXPECT_FALSE(seg.IsAngleKnown());
  EXPECT_EQ(seg.GetAngle(), c.angle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectionAngle,
    ::testing::Values(AngleCase{"right", 20, 0, 0}, AngleCase{"down", 0, 20, 90},
                      AngleCase{"left_slightly_up", -20, -1, 183}, AngleCase{"diag_down", 1, 1, 45},
                      AngleCase{"diag_up", 1, -1, 315}, AngleCase{"left", -1, 0, 180},
                      AngleCase{"zero_length", 0, 0, 0}, AngleCase{"small_left_slightly_up", -10, -1, 186},
                      AngleCase{"small_left_slightly_down", -10, 1, 174}, AngleCase{"up", 0, -11, 270},
                      AngleCase{"long_shallow", 1000, 9, 1}, AngleCase{"just_below_half_degree", 1000, 8, 0},
                      AngleCase{"steep_up_left", -1, -10, 264}, AngleCase{"huge", 2000000000, -2000000000, 315}),
    [](const auto& info) { return std::string(info.param.name); });

// The small-segment table holds exactly the computed values.
TEST(LineSegment, SmallTableAgreesWithTheFormulaEverywhere) {
  // Covers the full table range of -10 to 10 in both directions. Any non-zero offset times 11 is
  // at least 11 in size, so the larger segment is outside the table.
  for (int dx = -10; dx <= 10; ++dx) {
    for (int dy = -10; dy <= 10; ++dy) {
      QV_LineSegmentEnhanced small(0, 0, dx, dy);
      // Scaling by 11 leaves the direction but takes the computed path.
      QV_LineSegmentEnhanced large(0, 0, dx * 11, dy * 11);
      // Zero times 11 is still zero, so this pair would compare the table with itself.
      if (dx == 0 && dy == 0) continue;
      EXPECT_EQ(small.GetAngle(), large.GetAngle()) << dx << "," << dy;
    }
  }
}

TEST(LineSegment, ReverseTurnsAKnownAngleAndKeepsAnUnknownOne) {
  QV_LineSegmentEnhanced seg(0, 0, 100, 0);
  // Deliberately not the true angle, which is 0. Getting 210 afterwards shows that Reverse adds
  // 180 to the stored value instead of computing it afresh.
  seg.m_angle = 30;
  seg.GetLength();
  seg.CalcLineCoefficients();
  seg.Reverse();
  EXPECT_EQ(seg.m_angle, 210);
  EXPECT_EQ(seg.m_length, 100.0f);  // kept
  // FLT_MAX marks coefficients that haven't been computed. They have to be dropped on reversal,
  // while the length is the same in both directions.
  EXPECT_EQ(seg.m_b, FLT_MAX);      // line coefficients reset
  EXPECT_EQ(seg.Start(), cv::Point(100, 0));
  QV_LineSegmentEnhanced fresh(0, 0, 5, 5);
  fresh.Reverse();
  // An unknown angle must not be turned by 180, or the marker would become a number that looks
  // valid.
  EXPECT_FALSE(fresh.IsAngleKnown());
}

struct DifferenceCase {
  const char* name;
  int a, b, mode, expected;
};

class AngleDifference : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(AngleDifference, FoldsByMode) {
  const DifferenceCase& c = GetParam();
  // The end points don't matter here, because the angles are preset and the difference is taken
  // from those.
  QV_LineSegmentEnhanced s(0, 0, 1, 0), t(0, 0, 1, 0);
  s.m_angle = c.a;
  t.m_angle = c.b;
  EXPECT_EQ(s.CalcAngleDifference(t, c.mode), c.expected);
}

// Mode 360 is the plain difference, |10 - 350| = 340. Mode 180 takes the shorter way round, 360 -
// 340 = 20. Mode 90 also ignores direction: 200 becomes 160 and then 180 - 160 = 20, and opposite
// directions give 0. Any other mode, here 45, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, AngleDifference,
    ::testing::Values(DifferenceCase{"wrap_180", 10, 350, 180, 20}, DifferenceCase{"wrap_90", 10, 350, 90, 20},
                      DifferenceCase{"wrap_360", 10, 350, 360, 340}, DifferenceCase{"unknown_mode", 10, 350, 45, 0},
                      DifferenceCase{"opposite_90", 0, 180, 90, 0}, DifferenceCase{"obtuse_90", 0, 100, 90, 80},
                      DifferenceCase{"beyond_half_90", 0, 200, 90, 20},
                      DifferenceCase{"three_quarter_90", 0, 280, 90, 80},
                      DifferenceCase{"opposite_180", 45, 225, 180, 180}),
    [](const auto& info) { return std::string(info.param.name); });

// The line is a * x + b * y + c = 0, scaled so that b is 1, or a is 1 for a vertical line. norm is
// the length of (a, b), which turns the left side into a distance.
struct CoefficientCase {
  const char* name;
  int x1, y1, x2, y2;
  float a, b, c, norm;
};

class LineCoefficients : public ::testing::TestWithParam<CoefficientCase> {};

TEST_P(LineCoefficients, NormalisedToBOrA) {
  const CoefficientCase& k = GetParam();
  QV_LineSegmentEnhanced seg(k.x1, k.y1, k.x2, k.y2);
  seg.CalcLineCoefficients();
  EXPECT_FLOAT_EQ(seg.m_a, k.a);
  EXPECT_FLOAT_EQ(seg.m_b, k.b);
  EXPECT_FLOAT_EQ(seg.m_c, k.c);
  EXPECT_FLOAT_EQ(seg.m_norm, k.norm);
}

// The vertical row reads x - 5 = 0 and the horizontal one y - 3 = 0. The diagonal is -x + y = 0,
// whose norm is the square root of 2. A segment without length defines no line, so all four values
// are 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LineCoefficients,
    ::testing::Values(CoefficientCase{"vertical", 5, 0, 5, 10, 1, 0, -5, 1},
                      CoefficientCase{"horizontal", 0, 3, 10, 3, 0, 1, -3, 1},
                      CoefficientCase{"diagonal", 0, 0, 4, 4, -1, 1, 0, 1.4142135f},
                      CoefficientCase{"zero_length", 2, 2, 2, 2, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSegment, SignedDistanceFromTheSupportingLine) {
  QV_LineSegmentEnhanced horizontal(0, 3, 10, 3);
  // For y - 3 = 0, the point at y = 7 gives +4 and the one at y = 1 gives -2, so points below this
  // line are positive.
  EXPECT_FLOAT_EQ(horizontal.CalcSignedDistance(4.0f, 7.0f), 4.0f);
  EXPECT_FLOAT_EQ(horizontal.CalcSignedDistance(4.0f, 1.0f), -2.0f);
  QV_LineSegmentEnhanced diagonal(0, 0, 4, 4);
  // (0, 2) gives 2 divided by the square root of 2. Only the size is pinned here, not the sign.
  EXPECT_FLOAT_EQ(std::fabs(diagonal.CalcSignedDistance(0.0f, 2.0f)), 1.4142135f);
  QV_LineSegmentEnhanced point(1, 1, 1, 1);
  // With no line to measure from, the result is the distance to the point itself: offsets 3 and 4
  // give 5.
  EXPECT_FLOAT_EQ(point.CalcSignedDistance(4.0f, 5.0f), 5.0f);
}

struct SideCase {
  const char* name;
  int x1, y1, x2, y2;
  cv::Point p;
  float threshold;
  int expected;
};

class PointSide : public ::testing::TestWithParam<SideCase> {};

TEST_P(PointSide, OnLineRightOrLeft) {
  const SideCase& c = GetParam();
  QV_LineSegmentEnhanced seg(c.x1, c.y1, c.x2, c.y2);
  EXPECT_EQ(seg.CalcPointSide(c.p, c.threshold), c.expected);
}

// The result is 0 on the line, 1 to the right and 3 to the left, seen along the direction of
// travel with y down. A distance equal to the threshold already counts as off the line. The
// supporting line is what matters, so (25, 0) beyond the end still gives 0. A segment without
// length gives 1 for any of the points tried, even its own.
INSTANTIATE_TEST_SUITE_P(
    Table, PointSide,
    ::testing::Values(SideCase{"on_line", 0, 0, 10, 0, {5, 0}, 1, 0},
                      SideCase{"on_extension", 0, 0, 10, 0, {25, 0}, 1, 0},
                      SideCase{"below_is_right", 0, 0, 10, 0, {5, 3}, 1, 1},
                      SideCase{"above_is_left", 0, 0, 10, 0, {5, -3}, 1, 3},
                      SideCase{"exactly_threshold_below", 0, 0, 10, 0, {5, 1}, 1, 1},
                      SideCase{"exactly_threshold_above", 0, 0, 10, 0, {5, -1}, 1, 3},
                      SideCase{"zero_length_pinned", 4, 4, 4, 4, {4, 4}, 1, 1},
                      SideCase{"zero_length_far_point", 4, 4, 4, 4, {-9, 30}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct PixelCase {
  const char* name;
  int x1, y1, x2, y2;
  int step, limit;
  std::vector<cv::Point> expected;
};

class LinePixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(LinePixels, BresenhamWalk) {
  const PixelCase& c = GetParam();
  QV_LineSegmentEnhanced seg(c.x1, c.y1, c.x2, c.y2);
  std::vector<cv::Point> pixels;
  seg.CollectLinePixels(pixels, 0, c.step, c.limit);
  EXPECT_EQ(pixels, c.expected);
}

// A step of 2 from 0 to 5 keeps 0, 2 and 4, then adds the end point 5, which the step would skip.
// A limit of 3 stops after three pixels and does not add the end; -1 means no limit. A step of 0
// yields nothing. In the steep row y is the leading axis, and x moves once it is nearer to -1, at
// y = -2.
INSTANTIATE_TEST_SUITE_P(
    Table, LinePixels,
    ::testing::Values(PixelCase{"shallow", 0, 0, 3, 1, 1, -1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
                      PixelCase{"single_point", 7, 7, 7, 7, 1, -1, {{7, 7}}},
                      PixelCase{"steep_up_left", 0, 0, -1, -3, 1, -1, {{0, 0}, {0, -1}, {-1, -2}, {-1, -3}}},
                      PixelCase{"step_two_adds_end", 0, 0, 5, 0, 2, -1, {{0, 0}, {2, 0}, {4, 0}, {5, 0}}},
                      PixelCase{"limit", 0, 0, 9, 0, 1, 3, {{0, 0}, {1, 0}, {2, 0}}},
                      PixelCase{"step_zero", 0, 0, 9, 0, 0, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSegment, CollectLinePixelsAppendsAndCountsEveryPixel) {
  std::vector<cv::Point> pixels{{-1, -1}};
  QV_LineSegmentEnhanced seg(0, 0, 30, -7);
  seg.CollectLinePixels(pixels);
  // One pixel was there before, and the walk adds max(30, 7) + 1 = 31, both ends included.
  ASSERT_EQ(pixels.size(), 1u + 31u);
  EXPECT_EQ(pixels[1], cv::Point(0, 0));
  EXPECT_EQ(pixels.back(), cv::Point(30, -7));
  // Starts at 2 because entry 0 is the earlier content and entry 1 has no predecessor in the walk.
  // Each step moves one pixel in x and at most one in y, so the line has no gaps.
  for (size_t i = 2; i < pixels.size(); ++i) {
    EXPECT_EQ(pixels[i].x - pixels[i - 1].x, 1);
    EXPECT_LE(std::abs(pixels[i].y - pixels[i - 1].y), 1);
  }
  std::vector<cv::Point> none;
  seg.CollectLinePixels(none, 1);  // only mode 0 walks
  EXPECT_TRUE(none.empty());
}

struct CrossingCase {
  const char* name;
  int a[4], b[4];
  bool crosses;
  cv::Point expected;  // point left unchanged when the lines are parallel
};

class Intersection : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(Intersection, CrossingOfSupportingLines) {
  const CrossingCase& c = GetParam();
  QV_LineSegmentEnhanced a(c.a[0], c.a[1], c.a[2], c.a[3]), b(c.b[0], c.b[1], c.b[2], c.b[3]);
  // A value that no crossing in the table has, so it shows when the point was left untouched.
  cv::Point p(-7, -7);
  EXPECT_EQ(a.CalcIntersection(b, p), c.crosses);
  EXPECT_EQ(p, c.expected);
}

constexpr int kMax = QV_LineSegmentEnhanced::kMaxCrossingCoordinate;

// The supporting lines are intersected, so y = 0 and x = 5 meet at (5, 0) although neither segment
// reaches it. Halves round away from zero: x = -2.5 gives -3 and y = 0.5 gives 1. Parallel,
// collinear and zero-length input returns false. In the nearly parallel row, x would be about -4 *
// 10^18 and y about -2 * 10^9, so both are clamped to -kMax.
INSTANTIATE_TEST_SUITE_P(
    Table, Intersection,
    ::testing::Values(
        CrossingCase{"diagonals", {0, 0, 10, 10}, {0, 10, 10, 0}, true, {5, 5}},
        CrossingCase{"beyond_the_segments", {0, 0, 1, 0}, {5, 3, 5, 4}, true, {5, 0}},
        CrossingCase{"rounds_half_away", {0, 0, 1, 0}, {-3, 3, -2, -3}, true, {-3, 0}},
        CrossingCase{"parallel", {0, 0, 10, 0}, {0, 5, 20, 5}, false, {-7, -7}},
        CrossingCase{"collinear", {0, 0, 10, 10}, {20, 20, 30, 30}, false, {-7, -7}},
        CrossingCase{"zero_length", {3, 3, 3, 3}, {0, 0, 10, 0}, false, {-7, -7}},
        // 64-bit products overflow here; the crossing is still exact.
        CrossingCase{"past_2_pow_21", {1000000, 1000000, 3000000, 3000000},
                     {1000000, 3000000, 3000000, 1000000}, true, {2000000, 2000000}},
        CrossingCase{"large_coordinates", {-2000000000, 5, 2000000000, 5}, {7, -2000000000, 7, 2000000000},
                     true, {7, 5}},
        // Nearly parallel: the crossing lies far outside the int range and is
        // clamped instead of overflowing the conversion.
        CrossingCase{"near_parallel_clamped", {0, 0, 2000000000, 1}, {0, 1, 1999999999, 2}, true,
                     {-kMax, -kMax}},
        CrossingCase{"shallow_cross_rounds_up", {0, 0, 100000, 1}, {0, 1, 100000, 0}, true, {50000, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSegment, MidpointAndExtentCachesResetWithTheOthers) {
  QV_LineSegmentEnhanced seg(-3, 2, 4, 9);
  EXPECT_EQ(seg.GetMidpoint(), cv::Point(0, 5));  // (1 >> 1, 11 >> 1)
  // The extent counts pixels along the longer axis: max(7, 7) + 1 = 8. After the move below it is
  // max(3, 1) + 1 = 4.
  EXPECT_EQ(seg.GetExtent(), 8);
  QV_LineSegmentEnhanced copy(seg);
  // Reads the members, not the getters, since a getter would compute a missing value and hide that
  // it wasn't copied.
  EXPECT_EQ(copy.m_midX, 0);  // copies keep the caches
  EXPECT_EQ(copy.m_extent, 8);
  seg.SetEndPoints(0, 0, -3, 1);
  // Moving the end points must clear the cached values, or the getters below would return those of
  // the old segment.
  EXPECT_EQ(seg.m_midX, QV_LineSegmentEnhanced::kUnknownMidpoint);
  EXPECT_EQ(seg.m_extent, QV_LineSegmentEnhanced::kUnknownExtent);
  EXPECT_EQ(seg.GetMidpoint(), cv::Point(-2, 0));  // -3 >> 1 rounds down
  EXPECT_EQ(seg.GetExtent(), 4);
}

TEST(ContourLine, ReverseSwapsPerEndValuesAndResetsEveryCache) {
  QV_ContourLine line(0, 0, 10, 0);
  EXPECT_EQ(line.m_endValues[0][0], -1);
  EXPECT_EQ(line.m_endValues[2][1], 0);
  // The second index is the end of the line. Different values at the two ends make the swap
  // visible, as equal ones would not.
  line.m_endValues[0][0] = 11;
  line.m_endValues[0][1] = 22;
  line.m_endValues[2][0] = 5;
  line.GetLength();
  line.CalcAngle();
  line.GetMidpoint();
  line.Reverse();
  EXPECT_EQ(line.Start(), cv::Point(10, 0));
  EXPECT_EQ(line.m_endValues[0][0], 22);
  EXPECT_EQ(line.m_endValues[0][1], 11);
  EXPECT_EQ(line.m_endValues[2][1], 5);
  // A negative length means not computed. Unlike the plain segment's Reverse, which keeps the
  // length and turns a known angle, this one clears both.
  EXPECT_LT(line.m_length, 0.0f);
  EXPECT_FALSE(line.IsAngleKnown());
  EXPECT_EQ(line.m_midX, QV_LineSegmentEnhanced::kUnknownMidpoint);
  // Computed afresh from the swapped ends: from (10, 0) to (0, 0) points left, which is 180.
  EXPECT_EQ(line.GetAngle(), 180);
}

TEST(ContourLine, CopyKeepsPointsAndCaches) {
  QV_ContourLine line(0, 0, 3, 4);
  line.m_points = {{0, 0}, {1, 1}, {3, 4}};
  line.GetLength();
  QV_ContourLine copy(line);
  EXPECT_EQ(copy.m_points, line.m_points);
  // The member already holds 5 (offsets 3 and 4) without a call to GetLength on the copy, so it
  // was copied.
  EXPECT_EQ(copy.m_length, 5.0f);
  QV_LineSegmentEnhanced& asSegment = copy;
  asSegment.Reverse();  // virtual: the contour line's own reverse
  // The plain segment's Reverse would have left 5 here, so a cleared length proves that the call
  // through the base reference reached the contour line's version.
  EXPECT_LT(copy.m_length, 0.0f);
}

}  // namespace
}  // namespace quenvale
