/*
 * Exercises an image matrix that wraps a cv::Mat in m_mat and carries two resolutions and a binary
 * flag, together with the free functions that scale it, turn it grey, build warps and round. The
 * tests look at three things: the pixels, whether two matrices share one buffer (by comparing
 * Data()), and what happens to the resolutions and the flag. Size, region and rounding rules run
 * as tables of named cases, while the other tests build small inputs by hand. Null, empty,
 * singular and out-of-range inputs are expected to give a defined result, not an exception.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "foundation/QVMatrix.h"

namespace quenvale {
namespace {

// A small colour image whose every pixel differs: (x, y) holds
// (x + 10 y, 2 x, 3 y).
QVMatrix Gradient(int rows, int cols) {
  QVMatrix m(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // Channels are bytes, so values must stay below 256. The largest image used here, 8 rows by
      // 12 columns, reaches 11 + 70 = 81. Pixel (0, 0) is black.
      m.m_mat.at<cv::Vec3b>(y, x) = cv::Vec3b(x + 10 * y, 2 * x, 3 * y);
    }
  }
  return m;
}

bool SamePixels(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because cv::norm raises an error on mismatched matrices.
  // NORM_INF is the largest single difference, so 0 means identical pixels.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(QVMatrix, FillConstructorUsesTypeBitsAndFillsEveryChannel) {
  // Bit 14 lies above the bits in which OpenCV keeps depth and channel count, so it must not show
  // up in Type().
  QVMatrix m(2, 3, CV_8UC3 | (1 << 14), cv::Scalar(237, 233, 231));
  EXPECT_EQ(m.Type(), CV_8UC3);
  EXPECT_EQ(m.m_mat.at<cv::Vec3b>(1, 2), cv::Vec3b(237, 233, 231));
  // Three columns of three bytes, with no row padding.
  EXPECT_EQ(m.GetStep(), 9u);
  EXPECT_FALSE(m.IsBinary());
  QVMatrix none(0, 5, CV_8UC1, cv::Scalar(1));
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.GetStep(), 0u);
  QVMatrix negative(-3, 5, CV_8UC1, cv::Scalar(1));
  EXPECT_TRUE(negative.Empty());
}

struct RegionCase {
  const char* name;
  cv::Rect region;
  cv::Rect expectedInside;  // the part of the source that is copied
};

class RegionCopy : public ::testing::TestWithParam<RegionCase> {};

// A rectangle partly outside the image is cut to the image on every side.
TEST_P(RegionCopy, CopiesThePartInsideTheImage) {
  const RegionCase& c = GetParam();
  QVMatrix src = Gradient(8, 12);
  src.SetBinary(true);
  // The region may have negative origins or sizes; the constructor has to clip it before touching
  // pixels.
  QVMatrix part(src, c.region);
  EXPECT_TRUE(part.IsBinary());
  // An expected area of 0 stands for an empty result, which has no pixels to compare below.
  if (c.expectedInside.area() == 0) {
    EXPECT_TRUE(part.Empty());
    return;
  }
  ASSERT_EQ(part.m_mat.size(), c.expectedInside.size());
  EXPECT_TRUE(SamePixels(part.m_mat, src.m_mat(c.expectedInside)));
  part.m_mat.setTo(cv::Scalar(0, 0, 0));  // a deep copy: the source stays
  // The neighbour at x + 1 is read because two cases start at (0, 0), which is black in the source
  // anyway. This needs an expected region at least two pixels wide.
  EXPECT_NE(src.m_mat.at<cv::Vec3b>(c.expectedInside.y, c.expectedInside.x + 1), cv::Vec3b(0, 0, 0));
}

// Clipping works on the far edges: {9, 6, 10, 10} in a 12 x 8 image leaves 12 - 9 = 3 columns and
// 8 - 6 = 2 rows, and {-3, -2, 6, 5} ends at (3, 3), leaving 3 x 3.
INSTANTIATE_TEST_SUITE_P(
    Table, RegionCopy,
    ::testing::Values(RegionCase{"inside", {2, 1, 5, 4}, {2, 1, 5, 4}},
                      RegionCase{"past_right_and_bottom", {9, 6, 10, 10}, {9, 6, 3, 2}},
                      RegionCase{"past_left_and_top", {-3, -2, 6, 5}, {0, 0, 3, 3}},
                      RegionCase{"larger_than_image", {-1, -1, 100, 100}, {0, 0, 12, 8}},
                      RegionCase{"wholly_outside", {20, 20, 5, 5}, {0, 0, 0, 0}},
                      RegionCase{"negative_size", {2, 2, -4, 3}, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QVMatrix, CopyAndAssignmentShareThePixels) {
  QVMatrix src = Gradient(4, 4);
  src.m_horizontalResolution = 96;
  src.m_verticalResolution = 72;
  src.SetBinary(true);
  QVMatrix copy(src);
  EXPECT_EQ(copy.Data(), src.Data());
  EXPECT_TRUE(copy.IsBinary());

  // Allocated with new because the ObjectRef destroys it on the last release. Assigning over it
  // must leave the count at 1, since the count belongs to the holders and not to the value.
  auto* held = new QVMatrix();
  ObjectRef ref(held);
  *held = src;
  EXPECT_EQ(held->Data(), src.Data());
  EXPECT_EQ(held->m_horizontalResolution, 96);
  EXPECT_EQ(held->m_verticalResolution, 72);
  EXPECT_TRUE(held->IsBinary());
  EXPECT_EQ(held->GetRefCount(), 1);
}

TEST(QVMatrix, CloneAndCopyToAreDeep) {
  QVMatrix src = Gradient(5, 6);
  src.m_horizontalResolution = 300;
  src.SetBinary(true);
  // The clone starts with a count of 0, so a unique_ptr may own and delete it as long as no
  // ObjectRef takes hold of it.
  std::unique_ptr<QVMatrix> clone(src.Clone());
  EXPECT_NE(clone->Data(), src.Data());
  EXPECT_TRUE(SamePixels(clone->m_mat, src.m_mat));
  EXPECT_EQ(clone->m_horizontalResolution, 300);
  EXPECT_TRUE(clone->IsBinary());
  EXPECT_EQ(clone->GetRefCount(), 0);

  QVMatrix dst(1, 1, CV_8UC1, cv::Scalar(9));
  // Shares dst's one-pixel buffer, to show that CopyTo gives dst new pixels and does not write
  // through to other holders.
  QVMatrix shared(dst);
  src.CopyTo(&dst);
  EXPECT_TRUE(SamePixels(dst.m_mat, src.m_mat));
  EXPECT_NE(dst.Data(), src.Data());
  EXPECT_EQ(shared.m_mat.at<unsigned char>(0, 0), 9);  // old buffer untouched
  EXPECT_EQ(dst.m_horizontalResolution, 300);
  src.CopyTo(nullptr);
}

TEST(QVMatrix, CopyToItselfKeepsThePixels) {
  QVMatrix m = Gradient(3, 3);
  // A deep copy, since a plain cv::Mat copy would share m's buffer and follow any damage to it.
  const cv::Mat before = m.m_mat.clone();
  m.CopyTo(&m);
  EXPECT_TRUE(SamePixels(m.m_mat, before));
}

TEST(QVMatrix, InvertRegularAndSingular) {
  QVMatrix warp(cv::Mat((cv::Mat_<double>(3, 3) << 2, 0, 5, 0, 4, -3, 0, 0, 1)));
  // Invert replaces the matrix in place, so the input is kept for the check that input times
  // inverse is the identity.
  const cv::Mat original = warp.m_mat.clone();
  warp.Invert();
  EXPECT_LT(cv::norm(original * warp.m_mat, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-12);

  // The second row is twice the first, so the determinant is 0. The result keeps its 3 x 3 size
  // and holds zeros.
  QVMatrix singular(cv::Mat((cv::Mat_<double>(3, 3) << 1, 2, 3, 2, 4, 6, 0, 0, 1)));
  singular.Invert();
  ASSERT_EQ(singular.Rows(), 3);
  EXPECT_EQ(cv::countNonZero(singular.m_mat), 0);

  QVMatrix notSquare(2, 3, CV_64F, cv::Scalar(1));
  notSquare.Invert();  // left as it is rather than throwing
  EXPECT_EQ(notSquare.Cols(), 3);
}

struct ScaleCase {
  const char* name;
  int rows, cols;
  double fx, fy;
  int expectedRows, expectedCols;  // 0 x 0: empty result
};

class ScaleSizes : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleSizes, SizeRoundsToNearestHalvesToEven) {
  const ScaleCase& c = GetParam();
  QVMatrix src(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
  // Starts with another size and type, so an empty or three-channel result can't be left over from
  // before.
  QVMatrix dst(2, 2, CV_8UC1, cv::Scalar(0));
  scale(&src, &dst, c.fx, c.fy, kInterLinear);
  EXPECT_EQ(dst.Rows(), c.expectedRows);
  EXPECT_EQ(dst.Cols(), c.expectedCols);
  if (c.expectedRows > 0) {
    EXPECT_EQ(dst.Type(), CV_8UC3);
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// fx scales columns and fy rows. Half of 101 columns is 50.5, which goes to the even 50, while
// half of 51 rows is 25.5, which goes to 26. 3 x 0.2 = 0.6 gives 1, but 100 x 0.004 = 0.4 gives 0.
// One vanished side empties the whole result.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaleSizes,
    ::testing::Values(ScaleCase{"half_of_101x51", 51, 101, 0.5, 0.5, 26, 50},
                      ScaleCase{"double", 10, 7, 2.0, 2.0, 20, 14},
                      ScaleCase{"tiny_ratio_vanishes", 100, 100, 0.004, 0.004, 0, 0},
                      ScaleCase{"one_side_vanishes", 100, 100, 0.5, 0.001, 0, 0},
                      ScaleCase{"just_above_half_pixel", 1, 3, 0.2, 1.0, 1, 1},
                      ScaleCase{"zero_factor", 10, 10, 0.0, 1.0, 0, 0},
                      ScaleCase{"negative_factor", 10, 10, -1.0, 1.0, 0, 0},
                      ScaleCase{"nan_factor", 10, 10, kNaN, 1.0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The steps depend on each other: dst's flag carries over from call to call, so the last check
// sees the true set by the nearest-neighbour step although the source flag is now false.
TEST(Scale, BinaryFlagTravelsOnlyWithNearestNeighbour) {
  QVMatrix src(8, 8, CV_8UC1, cv::Scalar(255));
  src.SetBinary(true);
  QVMatrix dst;
  scale(&src, &dst, 0.5, 0.5, kInterLinear);
  EXPECT_FALSE(dst.IsBinary());
  scale(&src, &dst, 0.5, 0.5, kInterNearest);
  EXPECT_TRUE(dst.IsBinary());
  src.SetBinary(false);
  scale(&src, &dst, 0.5, 0.5, kInterArea);
  EXPECT_TRUE(dst.IsBinary());  // left as it was
}

TEST(Scale, NullArgumentsAndInPlace) {
  QVMatrix m(8, 6, CV_8UC1, cv::Scalar(3));
  scale(nullptr, &m, 0.5, 0.5, kInterLinear);
  scale(&m, nullptr, 0.5, 0.5, kInterLinear);
  EXPECT_EQ(m.Rows(), 8);
  // Source and destination are one object, so the source pixels must survive until the result is
  // complete.
  scale(&m, &m, 0.5, 0.5, kInterLinear);
  EXPECT_EQ(m.Rows(), 4);
  EXPECT_EQ(m.Cols(), 3);
  EXPECT_EQ(m.m_mat.at<unsigned char>(1, 1), 3);
}

TEST(TransformMatrices, PerspectiveMapsTheFourPoints) {
  const std::vector<cv::Point2f> from{{0, 0}, {100, 0}, {100, 50}, {0, 50}};
  const std::vector<cv::Point2f> to{{10, 5}, {120, 0}, {115, 60}, {5, 55}};
  // The caller owns the returned matrix. Points are paired by index, from[i] with to[i].
  std::unique_ptr<QVMatrix> warp(CalcPerspectiveTransformMatrix(from, to));
  ASSERT_EQ(warp->Rows(), 3);
  ASSERT_EQ(warp->Cols(), 3);
  EXPECT_EQ(warp->Type(), CV_64F);
  std::vector<cv::Point2f> mapped;
  cv::perspectiveTransform(from, mapped, warp->m_mat);
  for (size_t i = 0; i < 4; ++i) EXPECT_LT(cv::norm(mapped[i] - to[i]), 1e-3);
}

TEST(TransformMatrices, AffineMapsTheThreePoints) {
  const std::vector<cv::Point2f> from{{0, 0}, {10, 0}, {0, 10}};
  // The map is x' = 5 - y and y' = x + 5: (10, 0) goes to (5, 15) and (0, 10) to (-5, 5).
  const std::vector<cv::Point2f> to{{5, 5}, {5, 15}, {-5, 5}};  // a quarter turn and a shift
  std::unique_ptr<QVMatrix> warp(CalcAffineTransformMatrix(from, to));
  ASSERT_EQ(warp->Rows(), 2);
  ASSERT_EQ(warp->Cols(), 3);
  const cv::Mat expected = (cv::Mat_<double>(2, 3) << 0, -1, 5, 1, 0, 5);
  EXPECT_LT(cv::norm(warp->m_mat, expected, cv::NORM_INF), 1e-9);
}

TEST(TransformMatrices, WrongPointCountsGiveAnEmptyMatrix) {
  const std::vector<cv::Point2f> three{{0, 0}, {1, 0}, {0, 1}};
  // A wrong count still returns an object, so callers test Empty() and not for null.
  std::unique_ptr<QVMatrix> p(CalcPerspectiveTransformMatrix(three, three));
  EXPECT_TRUE(p->Empty());
  std::unique_ptr<QVMatrix> a(CalcAffineTransformMatrix({}, three));
  EXPECT_TRUE(a->Empty());
}

TEST(ConvertToGray, DefaultWeightsMatchTheStandardConversion) {
  QVMatrix src = Gradient(6, 9);
  QVMatrix dst;
  dst.m_horizontalResolution = 150;
  dst.SetBinary(true);
  ConvertToGray(&src, &dst);
  cv::Mat expected;
  cv::cvtColor(src.m_mat, expected, cv::COLOR_BGR2GRAY);
  EXPECT_TRUE(SamePixels(dst.m_mat, expected));
  EXPECT_EQ(dst.m_horizontalResolution, 150);  // resolutions and flag stay
  EXPECT_TRUE(dst.IsBinary());
}

TEST(ConvertToGray, CustomWeightsInFixedPoint) {
  // Channels are in blue, green, red order and the weights are thousandths in that same order. All
  // weight on the third gives 200; halves on the first two give (10 + 100) / 2 = 55.
  QVMatrix src(1, 1, CV_8UC3, cv::Scalar(10, 100, 200));
  QVMatrix dst;
  ConvertToGray(&src, &dst, 0.0f, 0.0f, 1000.0f);
  EXPECT_EQ(dst.m_mat.at<unsigned char>(0, 0), 200);
  ConvertToGray(&src, &dst, 500.0f, 500.0f, 0.0f);
  EXPECT_EQ(dst.m_mat.at<unsigned char>(0, 0), 55);
  // Weights that do not add up to 1000 fall back to the standard conversion.
  ConvertToGray(&src, &dst, 0.0f, 0.0f, 999.0f);
  cv::Mat expected;
  cv::cvtColor(src.m_mat, expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(dst.m_mat.at<unsigned char>(0, 0), expected.at<unsigned char>(0, 0));
}

TEST(ConvertToGray, OneChannelSourceIsCopiedThrough) {
  QVMatrix src(3, 4, CV_8UC1, cv::Scalar(77));
  QVMatrix dst;
  ConvertToGray(&src, &dst);
  EXPECT_TRUE(SamePixels(dst.m_mat, src.m_mat));
  EXPECT_NE(dst.Data(), src.Data());
}

TEST(ConvertToGray, NullAndEmptyArguments) {
  QVMatrix src = Gradient(2, 2);
  QVMatrix dst(1, 1, CV_8UC1, cv::Scalar(5));
  ConvertToGray(nullptr, &dst);
  ConvertToGray(&src, nullptr);
  EXPECT_EQ(dst.Rows(), 1);
  // An empty source clears the destination, whereas a null one leaves it alone.
  QVMatrix empty;
  ConvertToGray(&empty, &dst);
  EXPECT_TRUE(dst.Empty());
}

struct RoundCase {
  const char* name;
  float x;
  int expected;
};

class Rounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Rounding, HalfAwayFromZero) { EXPECT_EQ(RoundHalfAwayFromZero(GetParam().x), GetParam().expected); }

// 0.49999997f is the float just below 0.5; adding 0.5f to it in float arithmetic rounds up to 1,
// so a plain add-and-truncate would fail here. Values beyond int clamp to its limits and NaN gives
// 0, because converting them directly is undefined.
INSTANTIATE_TEST_SUITE_P(
    Table, Rounding,
    ::testing::Values(RoundCase{"plus_half", 2.5f, 3}, RoundCase{"minus_half", -2.5f, -3},
                      RoundCase{"zero", 0.0f, 0}, RoundCase{"minus_0_4", -0.4f, 0},
                      RoundCase{"minus_0_5", -0.5f, -1}, RoundCase{"just_below_half", 0.49999997f, 0},
                      RoundCase{"above_int_range", 1e20f, INT_MAX}, RoundCase{"below_int_range", -1e20f, INT_MIN},
                      RoundCase{"nan", std::numeric_limits<float>::quiet_NaN(), 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenvale
