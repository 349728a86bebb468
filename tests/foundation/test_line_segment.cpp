#include <gtest/gtest.h>

#include <climits>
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

// Both the small-segment table (|dx|, |dy| <= 10) and the computed path.
TEST_P(DirectionAngle, WholeDegreesYDown) {
  const AngleCase& c = GetParam();
  QV_LineSegmentEnhanced seg(3, 4, 3 + c.dx, 4 + c.dy);
  seg.CalcAngle();
  EXPECT_EQ(seg.m_angle, c.angle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectionAngle,
    ::testing::Values(AngleCase{"right", 20, 0, 0}, AngleCase{"down", 0, 20, 90},
                      AngleCase{"left_slightly_up", -20, -1, 183}, AngleCase{"diag_down", 1, 1, 45},
                      AngleCase{"diag_up", 1, -1, 315}, AngleCase{"left", -1, 0, 180},
                      AngleCase{"zero_length", 0, 0, 0}, AngleCase{"small_left_slightly_up", -10, -1, 186},
                      AngleCase{"up", 0, -11, 270}, AngleCase{"long_shallow", 1000, 9, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSegment, ReverseTurnsKnownAngleKeepsUnknown) {
  QV_LineSegmentEnhanced seg(0, 0, 100, 0);
  seg.m_angle = 30;
  seg.Reverse();
  EXPECT_EQ(seg.m_angle, 210);
  QV_LineSegmentEnhanced fresh(0, 0, 5, 5);
  fresh.Reverse();
  EXPECT_EQ(fresh.m_angle, QV_LineSegmentEnhanced::kUnknownAngle);
}

TEST(LineSegment, IntersectionOfCrossingLines) {
  QV_LineSegmentEnhanced a(0, 0, 10, 10), b(0, 10, 10, 0);
  cv::Point p(-7, -7);
  ASSERT_TRUE(a.CalcIntersection(b, p));
  EXPECT_EQ(p, cv::Point(5, 5));
}

TEST(LineSegment, ParallelLinesLeaveThePointUnchanged) {
  QV_LineSegmentEnhanced a(0, 0, 10, 0), b(0, 5, 20, 5);
  cv::Point p(-7, -7);
  EXPECT_FALSE(a.CalcIntersection(b, p));
  EXPECT_EQ(p, cv::Point(-7, -7));
}

TEST(LineSegment, CollectLinePixelsShallowLine) {
  QV_LineSegmentEnhanced seg(0, 0, 3, 1);
  std::vector<cv::Point> pixels;
  seg.CollectLinePixels(pixels);
  EXPECT_EQ(pixels, (std::vector<cv::Point>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
}

}  // namespace
}  // namespace quenvale
