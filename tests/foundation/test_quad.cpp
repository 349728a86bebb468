#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <vector>

#include <opencv2/core.hpp>

#include "foundation/QV_Quad.h"

namespace quenvale {
namespace {

struct Location {
  cv::Point p;
  int expected;  // edge 0..3, QV_Quad::kInside or QV_Quad::kOutside
};

struct QuadCase {
  const char* name;
  std::array<int, 8> corners;
  int area;
  std::array<int, 4> angles;
  cv::Point centre;
  std::vector<Location> locations;
};

constexpr int kIn = QV_Quad::kInside;
constexpr int kOut = QV_Quad::kOutside;

class QuadTable : public ::testing::TestWithParam<QuadCase> {};

TEST_P(QuadTable, AreaAnglesCentreAndLocation) {
  const QuadCase& c = GetParam();
  QV_Quad q(c.corners.data());
  EXPECT_EQ(q.GetArea(), c.area);
  q.CalcCornerAngles();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.m_cornerAngles[i], c.angles[i]) << "corner " << i;
  EXPECT_EQ(q.GetCenter(), c.centre);
  for (const Location& l : c.locations) {
    EXPECT_EQ(q.LocatePoint(l.p, 1), l.expected) << "point " << l.p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuadTable,
    ::testing::Values(
        // Diagonal 14, half-perimeters 17, each triangle 49.
        QuadCase{"clockwise_square",
                 {0, 0, 10, 0, 10, 10, 0, 10},
                 98,
                 {90, 90, 90, 90},
                 {5, 5},
                 {{{5, 5}, kIn}, {{5, 0}, 0}, {{10, 5}, 1}, {{5, 10}, 2}, {{0, 5}, 3}, {{0, 0}, 0},
                  {{11, 5}, kOut}, {{5, -3}, kOut}, {{12, 0}, kOut}}},
        // Same corners counter-clockwise: the angles are the exterior ones
        // and nothing is inside.
        QuadCase{"counter_clockwise_square",
                 {0, 0, 0, 10, 10, 10, 10, 0},
                 98,
                 {270, 270, 270, 270},
                 {5, 5},
                 {{{5, 5}, kOut}, {{0, 5}, 0}}},
        QuadCase{"clockwise_diamond",
                 {5, 0, 10, 5, 5, 10, 0, 5},
                 48,
                 {90, 90, 90, 90},
                 {5, 5},
                 {{{5, 5}, kIn}, {{7, 2}, 0}, {{1, 1}, kOut}}},
        // Corner 3 inside the triangle of corners 0, 1, 2: the second
        // triangle (108) is cut out of the first (199).
        QuadCase{"concave",
                 {0, 0, 20, 0, 20, 20, 15, 5},
                 91,
                 {18, 90, 18, 234},
                 {13, 6},
                 {{{19, 2}, kIn}, {{5, 10}, kOut}}},
        // A rectangle collapsed onto one line: no area.
        QuadCase{"collapsed_to_a_line",
                 {0, 0, 10, 0, 10, 0, 0, 0},
                 0,
                 {180, 180, 0, 0},
                 {5, 0},
                 {{{5, 0}, 0}, {{5, 5}, kOut}}},
        // All corners on one point: every edge has zero length, so every
        // side test gives 1 and every point counts as inside.
        QuadCase{"single_point",
                 {3, 3, 3, 3, 3, 3, 3, 3},
                 0,
                 {180, 180, 180, 180},
                 {3, 3},
                 {{{3, 3}, kIn}, {{100, -100}, kIn}}},
        QuadCase{"centre_truncates_toward_zero", {-1, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 180, 180, 0}, {0, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AreaCase {
  const char* name;
  int side;
  int area;
};

class LargeQuadArea : public ::testing::TestWithParam<AreaCase> {};

// The 32-bit sum of the triangles overflows past sides of about 46,000 px:
// the area is formed in floating point and clamped to the int range.
TEST_P(LargeQuadArea, NoOverflow) {
  const int n = GetParam().side;
  QV_Quad q(0, 0, n, 0, n, n, 0, n);
  EXPECT_EQ(q.GetArea(), GetParam().area);
}

INSTANTIATE_TEST_SUITE_P(Table, LargeQuadArea,
                         ::testing::Values(AreaCase{"side_40000", 40000, 1599931714},
                                           AreaCase{"side_46000", 46000, 2115999998},
                                           AreaCase{"side_100000_clamped", 100000, INT_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Quad, CentreOfFarCornersDoesNotOverflow) {
  QV_Quad q(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX - 4, INT_MAX, INT_MAX, INT_MAX);
  EXPECT_EQ(q.GetCenter(), cv::Point(INT_MAX - 1, INT_MAX));
}

TEST(Quad, SetCornersForgetsTheCaches) {
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  ASSERT_EQ(q.GetArea(), 98);
  q.CalcCornerAngles();
  q.UpdateCenter();
  q.SetCorners(0, 0, 20, 0, 20, 20, 0, 20);
  EXPECT_EQ(q.m_area, QV_Quad::kUnknownArea);
  EXPECT_EQ(q.m_cornerAngles[0], QV_Quad::kUnknownAngle);
  EXPECT_EQ(q.m_center.x, QV_Quad::kUnknownCenter);
  EXPECT_EQ(q.GetArea(), 398);  // diagonal 28, half-perimeters 34, each triangle 199
  EXPECT_EQ(q.m_edges[1].Start(), cv::Point(20, 0));
  EXPECT_EQ(q.m_edges[1].End(), cv::Point(20, 20));
}

TEST(Quad, ToStringListsTheCorners) {
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  EXPECT_EQ(q.ToString(), "(0,0) (10,0) (10,10) (0,10)");
  QV_Quad far(INT_MIN, INT_MAX, -1, 0, 0, 0, 0, 0);
  EXPECT_EQ(far.ToString(), "(-2147483648,2147483647) (-1,0) (0,0) (0,0)");
}

TEST(Quad, CopyKeepsCachesAndSharesTheAttachment) {
  struct Payload : QVObjectBase {};
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  auto* payload = new Payload();
  q.m_attachment.Reset(payload);
  q.GetArea();
  QV_Quad copy(q);
  EXPECT_EQ(copy.m_area, 98);
  EXPECT_EQ(copy.m_edges[0].m_length, 10.0f);  // edges keep their caches
  EXPECT_EQ(payload->GetRefCount(), 2);

  auto* held = new QV_Quad();
  ObjectRef ref(held);
  *held = q;
  EXPECT_EQ(held->GetRefCount(), 1);
  EXPECT_EQ(payload->GetRefCount(), 3);
  EXPECT_EQ(held->m_area, 98);
}

TEST(Quad, UpdateCornersFromEdgesMovesCornersToEdgeCrossings) {
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  // Push edge 0 (top) up by 2 and edge 1 (right) out by 3; each corner moves
  // to the crossing of its two edges.
  q.m_edges[0].SetEndPoints(0, -2, 10, -2);
  q.m_edges[1].SetEndPoints(13, 0, 13, 10);
  q.UpdateCornersFromEdges();
  EXPECT_EQ(q.ToString(), "(0,-2) (13,-2) (13,10) (0,10)");
  EXPECT_EQ(q.m_edges[0].End(), cv::Point(13, -2));
  EXPECT_EQ(q.m_area, QV_Quad::kUnknownArea);
}

TEST(Quad, UpdateCornersFromEdgesKeepsCornersOfParallelEdges) {
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  // Edge 3 turned horizontal: parallel to edges 0 and 2, so corners 0 and 3
  // (its crossings with them) stay where they are.
  q.m_edges[3].SetEndPoints(0, 5, 10, 5);
  q.UpdateCornersFromEdges();
  EXPECT_EQ(q.m_corners[0], cv::Point(0, 0));
  EXPECT_EQ(q.m_corners[3], cv::Point(0, 10));
  EXPECT_EQ(q.m_corners[1], cv::Point(10, 0));
}

}  // namespace
}  // namespace quenvale
