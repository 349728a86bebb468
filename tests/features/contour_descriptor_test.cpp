// Moments, Hu invariants and shape distances against OpenCV on random
// polygons, with the degenerate cases on their own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/features/ContourInfo.h"
#include "qcx_orvex/features/InfoOfImg.h"

using namespace quenvale;

namespace {

// A star-shaped polygon around a random centre: random radii at increasing
// angles, so the outline never crosses itself.
std::vector<cv::Point> RandomPolygon(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(3, 60);
  std::uniform_real_distribution<double> radius(5.0, 200.0), centre(-300.0, 900.0), jitter(0.2, 1.0);
  const int n = count(rng);
  const double cx = centre(rng), cy = centre(rng);
  std::vector<cv::Point> points;
  for (int i = 0; i < n; ++i) {
    // The factor 0.8 keeps the offset between 0.16 and 0.8 of a step, so each vertex stays in its
    // own slot and the angles strictly increase. With n = 4, vertex 1 falls between 104.4 and 162
    // degrees.
    const double a = (i + jitter(rng) * 0.8) * 2 * CV_PI / n;
    const double r = radius(rng);
    points.emplace_back(cvRound(cx + r * std::cos(a)), cvRound(cy + r * std::sin(a)));
  }
  return points;
}

// Symmetric relative difference: 2 and 1 give 0.5. The 1e-300 floor makes two zeros give 0 instead
// of 0/0, whose NaN would fail every comparison.
double RelError(double a, double b) {
  const double scale = std::max({std::fabs(a), std::fabs(b), 1e-300});
  return std::fabs(a - b) / scale;
}

}  // namespace

TEST(ContourMomentsTest, EqualsOpenCvOnRandomPolygons) {
  std::mt19937 rng(12345);
  int tested = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::vector<cv::Point> poly = RandomPolygon(rng);
    const cv::Moments ref = cv::moments(poly);
    if (std::fabs(ref.m00) < 1.0) continue;  // degenerate cases are tested below
    ContourMoments m;
    CalcContourMoments(poly, m);
    // Both arrays must list the moments in the same order, since a failure names only the index:
    // "spatial 4" is m11. Equality is exact, so even reordering the floating-point sums in
    // CalcContourMoments can break it.
    const double mine[] = {m.m00, m.m10, m.m01, m.m20, m.m11, m.m02, m.m30, m.m21, m.m12, m.m03};
    const double theirs[] = {ref.m00, ref.m10, ref.m01, ref.m20, ref.m11, ref.m02, ref.m30, ref.m21, ref.m12, ref.m03};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(mine[i], theirs[i]) << "spatial " << i << " trial " << trial;
    const double mineMu[] = {m.mu20, m.mu11, m.mu02, m.mu30, m.mu21, m.mu12, m.mu03};
    const double theirMu[] = {ref.mu20, ref.mu11, ref.mu02, ref.mu30, ref.mu21, ref.mu12, ref.mu03};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(mineMu[i], theirMu[i]) << "central " << i << " trial " << trial;

    HuMoments hu;
    // Works from the moments computed above, so a wrong moment can also show up as a Hu failure;
    // look at the spatial and central messages first.
    CalcHuMoments(&m, &hu);
    double refHu[7];
    cv::HuMoments(ref, refHu);
    for (int i = 0; i < 7; ++i) {
      // The normalisation multiplies by inv_sqrt_m00^4 where OpenCV uses
      // (1/m00)^2: the same value up to the last bits.
      EXPECT_LT(RelError(hu.hu[i], refHu[i]), 1e-9) << "hu " << i << " trial " << trial;
    }
    ++tested;
  }
  // Keeps the test from passing on skipped trials alone: at least 301 of the 400 must reach the
  // comparisons.
  EXPECT_GT(tested, 300);
}

TEST(ContourMomentsTest, ShapeDistanceEqualsMatchShapes) {
  std::mt19937 rng(777);
  for (int trial = 0; trial < 200; ++trial) {
    const std::vector<cv::Point> a = RandomPolygon(rng), b = RandomPolygon(rng);
    if (std::fabs(cv::contourArea(a)) < 10 || std::fabs(cv::contourArea(b)) < 10) continue;
    ContourInfo ia, ib;
    EnsureContourMoments(a, ia);
    EnsureContourMoments(b, ib);
    for (int method = 1; method <= 3; ++method) {
      const double theirs = cv::matchShapes(a, b, method, 0.0);
      const double mine = CalcShapeDistance(ia.huMoments, ib.huMoments, method);
      // The tolerance is absolute up to 1 and relative beyond: a distance of 0.02 may differ by
      // 1e-6, one of 250 by 2.5e-4.
      EXPECT_LT(std::fabs(mine - theirs), 1e-6 * std::max(1.0, std::fabs(theirs)))
          << "method " << method << " trial " << trial;
    }
  }
}

TEST(ContourMomentsTest, DegenerateOutlinesLeaveMomentsUnchanged) {
  struct Case {
    const char* name;
    std::vector<cv::Point> points;
  } cases[] = {
      {"empty", {}},
      {"single point", {{3, 4}}},
      {"collinear", {{0, 0}, {5, 5}, {10, 10}}},
      {"back and forth", {{0, 0}, {10, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    ContourInfo info;
    EnsureContourMoments(c.points, info);
    EXPECT_TRUE(info.isMomentsCalculated) << c.name;
    EXPECT_EQ(info.moments.m00, 0.0) << c.name;
    for (double h : info.huMoments.hu) EXPECT_EQ(h, 0.0) << c.name;
    EXPECT_EQ(CalcContourArea(c.points), 0.0) << c.name;
    // With zero area there is no m10/m00 to take, so the centre stays at the origin, even for the
    // collinear points whose mean is (5, 5).
    CalcContourCenterAccurate(c.points, info);
    EXPECT_EQ(info.center_accurate, cv::Point(0, 0)) << c.name;
  }
}

TEST(ContourMomentsTest, RectangleCentreAngleAndOrientationIndependence) {
  const std::vector<cv::Point> rect = {{0, 0}, {10, 0}, {10, 4}, {0, 4}};
  std::vector<cv::Point> reversed(rect.rbegin(), rect.rend());
  ContourInfo a, b;
  // One call on a fresh ContourInfo also fills the moments and the accurate centre, which are read
  // below.
  CalcContourAngle(rect, a);
  CalcContourAngle(reversed, b);
  // Area 10 * 4 = 40 and centre (200/40, 80/40) = (5, 2). mu11 vanishes because the sides are
  // parallel to the axes.
  EXPECT_EQ(a.moments.m00, 40);
  EXPECT_EQ(a.moments.m10, 200);
  EXPECT_EQ(a.moments.m01, 80);
  EXPECT_EQ(a.moments.mu11, 0);
  EXPECT_EQ(a.center_accurate, cv::Point(5, 2));
  EXPECT_EQ(a.angle, 0.0f);
  // A byte comparison is stricter than ==: even 0.0 against -0.0 would fail, so both directions of
  // travel must end in identical signs.
  EXPECT_EQ(0, std::memcmp(&a.moments, &b.moments, sizeof(ContourMoments)));

  const std::vector<cv::Point> upright = {{0, 0}, {4, 0}, {4, 10}, {0, 10}};
  ContourInfo c;
  CalcContourAngle(upright, c);
  EXPECT_EQ(c.angle, 90.0f);
  // A stored angle is never recomputed.
  CalcContourAngle(rect, c);
  EXPECT_EQ(c.angle, 90.0f);
}

TEST(ContourMomentsTest, ShapeDistanceEdgeCases) {
  HuMoments a;
  const double values[7] = {0.2, 0.01, 0.003, 0.0004, 2e-6, -3e-4, 1e-4};
  std::copy(values, values + 7, a.hu);
  for (int method = 1; method <= 3; ++method) EXPECT_EQ(CalcShapeDistance(a, a, method), 0.0);
  // Distance 0 therefore also means "nothing to compare", not only "identical".
  EXPECT_EQ(CalcShapeDistance(a, HuMoments{}, 2), 0.0) << "no index where both are above 1e-5";
  HuMoments b = a;
  b.hu[0] = 0.4;
  // Methods outside 1 to 3 return 0 although hu[0] differs. Method 2 below does see that
  // difference, log10(0.4) - log10(0.2), about 0.30.
  EXPECT_EQ(CalcShapeDistance(a, b, 4), 0.0);
  EXPECT_EQ(CalcShapeDistance(a, b, 0), 0.0);
  EXPECT_GT(CalcShapeDistance(a, b, 2), 0.0);
}

TEST(ContourMomentsTest, SameShapeComparesHuOneToSixAndAngle) {
  ContourInfo a, b;
  for (int i = 0; i < 7; ++i) a.huMoments.hu[i] = b.huMoments.hu[i] = 0.1 * (i + 1);
  a.angle = b.angle = 30.0f;
  b.huMoments.hu[0] = 9.0;
  EXPECT_TRUE(a.IsSameContourShape(b)) << "hu[0] is not compared";
  // A step of 1e-12 is still representable next to 0.7, so this rules out a tolerance that wide in
  // the comparison.
  b.huMoments.hu[6] += 1e-12;
  EXPECT_FALSE(a.IsSameContourShape(b));
  // Restored so that the angle alone decides the next result: NaN never equals itself, so two
  // unset-like angles do not match.
  b.huMoments.hu[6] = a.huMoments.hu[6];
  a.angle = b.angle = std::nanf("");
  EXPECT_FALSE(a.IsSameContourShape(b));
}

TEST(FrameRecordsTest, DefaultsAndSharedBytes) {
  BarcodeInfo original;
  EXPECT_EQ(original.correspondenceGroup, 100);
  EXPECT_EQ(original.frameIndex, -1);
  EXPECT_EQ(original.correspondenceScore, -1.0);
  // -1 means not tied to another frame; FindContoursInImg describes only barcodes in that state.
  EXPECT_EQ(original.correspondenceFrameIndex, -1);
  original.bytes.Reset(new QVArray<unsigned char>(4));
  original.bytesLength = 3;
  BarcodeInfo copy = original;
  // A plain pointer that adds no reference: the count of 2 below comes from original and copy. It
  // stays valid after original is reset only because copy still holds the array.
  auto* array = original.bytes.As<QVArray<unsigned char>>();
  EXPECT_EQ(copy.Bytes(), array->Data());
  EXPECT_EQ(array->GetRefCount(), 2);
  original = BarcodeInfo();
  EXPECT_EQ(array->GetRefCount(), 1) << "the copy keeps the bytes alive";

  InfoOfImg info;
  EXPECT_EQ(info.m_scale, 1);
  EXPECT_EQ(info.m_horizontalLongLineCount, -1);
  EXPECT_EQ(info.m_firstRecalculatedIndex, -1);
  EXPECT_FALSE(info.m_contours);
  EXPECT_FALSE(info.m_lineSegments);
  info.ReleaseOwnedVectors();  // nothing held: nothing happens

  MatchedContour pair;
  // Type 1 refers to a contour, 2 to a corner and 3 to a line, so a pair built without setting a
  // type is read as a contour pair.
  EXPECT_EQ(pair.type, 1);
  EXPECT_TRUE(pair.lineValues.empty());
  PriorityInfo entry;
  EXPECT_EQ(entry.priority, 0.0);
  EXPECT_EQ(entry.type, 1);
}
