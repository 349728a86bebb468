#include <gtest/gtest.h>

#include "foundation/QVMatrix.h"

namespace quenvale {
namespace {

TEST(Scale, HalfOfOddSizeRoundsHalvesToEven) {
  QVMatrix src(51, 101, CV_8UC1, cv::Scalar(7));
  QVMatrix dst;
  scale(&src, &dst, 0.5, 0.5, kInterLinear);
  EXPECT_EQ(dst.Cols(), 50);
  EXPECT_EQ(dst.Rows(), 26);
}

TEST(Scale, EmptySourceOrVanishingFactorGivesEmpty) {
  QVMatrix empty;
  QVMatrix src(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  QVMatrix dst(4, 4, CV_8UC1, cv::Scalar(0));
  scale(&empty, &dst, 0.5, 0.5, kInterLinear);
  EXPECT_TRUE(dst.Empty());
  QVMatrix dst2(4, 4, CV_8UC1, cv::Scalar(0));
  scale(&src, &dst2, 0.01, 0.01, kInterLinear);
  EXPECT_TRUE(dst2.Empty());
}

}  // namespace
}  // namespace quenvale
