#include <gtest/gtest.h>

#include "foundation/QV_Quad.h"

namespace quenvale {
namespace {

TEST(Quad, ClockwiseSquare) {
  QV_Quad q(0, 0, 10, 0, 10, 10, 0, 10);
  EXPECT_EQ(q.GetArea(), 98);
  q.CalcCornerAngles();
  for (int a : q.m_cornerAngles) EXPECT_EQ(a, 90);
  EXPECT_EQ(q.GetCenter(), cv::Point(5, 5));
  EXPECT_EQ(q.LocatePoint({5, 5}, 1), QV_Quad::kInside);
  EXPECT_EQ(q.LocatePoint({5, 0}, 1), 0);
  EXPECT_EQ(q.LocatePoint({12, 0}, 1), QV_Quad::kOutside);
  EXPECT_EQ(q.ToString(), "(0,0) (10,0) (10,10) (0,10)");
}

}  // namespace
}  // namespace quenvale
