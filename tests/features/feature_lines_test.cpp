// Line features: kept segments, corners of crossing pairs, side order, and
// the rebuild on every call that gives each pair clean marks.

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"

using namespace quenvale;
using fixtures::MakeFrameWith;
using Segment = std::pair<cv::Point, cv::Point>;

namespace {

// 640 x 480: minSide 480, kept from extent 40, tolerance 12.
std::unique_ptr<InfoOfImg> Frame(const std::vector<Segment>& lines) { return MakeFrameWith(640, 480, {}, lines); }

// A segment of the given length from `start` at `angleDeg` (y down).
Segment Ray(cv::Point start, double length, double angleDeg) {
  // Angles turn clockwise on screen. Both ends are whole pixels, so the real angle differs a
  // little from the requested one: length 250 at 4 degrees gives the offset (249, 17), about 3.9
  // degrees.
  const double a = angleDeg * CV_PI / 180;
  return {start, {start.x + (int)std::lround(length * std::cos(a)), start.y + (int)std::lround(length * std::sin(a))}};
}

}  // namespace

// Extent counts both end pixels: x 100 to 138 has extent 39 and is dropped, 100 to 139 has 40 =
// 480 / 12 and is kept. Segments near a border are dropped when both ends lie in its strip; the
// top-row cases show that one end outside is enough to keep the line.
TEST(FindLinesInImgTest, KeptSegments) {
  struct Case {
    const char* name;
    Segment segment;
    bool kept;
  } cases[] = {
      {"long horizontal", {{100, 200}, {300, 200}}, true},
      {"extent below min side / 12", {{100, 200}, {138, 200}}, false},
      {"extent exactly min side / 12", {{100, 200}, {139, 200}}, true},
      {"in the top two rows", {{100, 1}, {300, 0}}, false},
      {"one end in the top rows", {{100, 1}, {300, 5}}, true},
      {"along the right border", {{638, 100}, {639, 300}}, false},
      {"along the bottom border", {{100, 478}, {300, 479}}, false},
  };
  for (const Case& c : cases) {
    auto info = Frame({c.segment});
    FindLinesInImg(*info);
    EXPECT_EQ(info->m_lineInfos.size(), c.kept ? 1u : 0u) << c.name;
  }
  // The larger span, 300 - 100, gives extent 201 and makes the line count as horizontal. The angle
  // is 180 - 26.57 = 153.43 degrees, which with y down points down and to the left.
  auto info = Frame({{{300, 200}, {100, 300}}});
  FindLinesInImg(*info);
  ASSERT_EQ(info->m_lineInfos.size(), 1u);
  const LineInfo& line = info->m_lineInfos[0];
  EXPECT_EQ(line.extent, 201);
  EXPECT_EQ(line.midpoint, cv::Point(200, 250));
  EXPECT_EQ(line.isMoreVertical, 0);
  EXPECT_NEAR(line.angle, 180 - std::atan2(100, 200) * 180 / CV_PI, 1e-4);
}

// A null segment list and an empty one differ: null leaves earlier results in place, while empty
// is a valid input that clears them. The two default entries are there so that a wrongly cleared
// list would show.
TEST(FindLinesInImgTest, NoListKeepsListsEmptyListClearsThem) {
  auto info = Frame({});
  info->m_lineSegments.reset();
  info->m_lineInfos.resize(2);
  FindLinesInImg(*info);
  EXPECT_EQ(info->m_lineInfos.size(), 2u) << "no segment list: lists left as they are";
  info->m_lineSegments = std::make_unique<std::vector<QV_ContourLine>>();
  FindLinesInImg(*info);
  EXPECT_TRUE(info->m_lineInfos.empty());
  EXPECT_TRUE(info->m_lineCornerInfos.empty());
}

// Both segments start at (100, 200), so the crossing is within their spans and the angle alone
// decides. The middle case asks for 5.4 degrees to stay clear of the limit after rounding: its
// offset (249, 24) is about 5.5 degrees.
TEST(FindLinesInImgTest, CornerAngleThreshold) {
  struct Case {
    const char* name;
    double angle;
    size_t corners;
  } cases[] = {{"4 degrees", 4.0, 0}, {"5 degrees", 5.4, 1}, {"right angle", 90.0, 1}};
  for (const Case& c : cases) {
    auto info = Frame({{{100, 200}, {400, 200}}, Ray({100, 200}, 250, c.angle)});
    FindLinesInImg(*info);
    EXPECT_EQ(info->m_lineCornerInfos.size(), c.corners) << c.name;
  }
}

TEST(FindLinesInImgTest, CornerSidesAndDistances) {
  // An "L" whose lines stop 3 pixels short of their crossing at (100, 100).
  auto l = Frame({{{103, 100}, {300, 100}}, {{100, 103}, {100, 300}}});
  FindLinesInImg(*l);
  ASSERT_EQ(l->m_lineCornerInfos.size(), 1u);
  const LineCornerInfo& corner = l->m_lineCornerInfos[0];
  EXPECT_EQ(corner.crossing, cv::Point(100, 100));
  EXPECT_FLOAT_EQ(corner.sideA.distanceToCrossing, 3.0f);
  EXPECT_FLOAT_EQ(corner.sideB.distanceToCrossing, 3.0f);
  EXPECT_FLOAT_EQ(corner.angleBetween, 90.0f);
  // Both vectors run away from the crossing, one 197 pixels along x, the other 197 along y. The
  // cross product is positive only with the horizontal line as side A, so swapped sides would
  // fail.
  const cv::Point a = corner.sideA.farEnd - corner.sideA.nearEnd, b = corner.sideB.farEnd - corner.sideB.nearEnd;
  EXPECT_GE(a.x * b.y - b.x * a.y, 0) << "sides ordered by a non-negative turn";
  EXPECT_TRUE(l->m_lineInfos[0].isUsed && l->m_lineInfos[1].isUsed);

  // A "T": the crossing lies inside the top bar's span.
  auto t = Frame({{{100, 100}, {300, 100}}, {{200, 300}, {200, 102}}});
  FindLinesInImg(*t);
  ASSERT_EQ(t->m_lineCornerInfos.size(), 1u);
  const LineCornerInfo& tee = t->m_lineCornerInfos[0];
  const LineCornerSide& bar = tee.sideA.lineInfoIndex == 0 ? tee.sideA : tee.sideB;
  const LineCornerSide& stem = tee.sideA.lineInfoIndex == 0 ? tee.sideB : tee.sideA;
  // A negative distance says that the crossing lies inside the segment; a positive one is the gap
  // to the nearer end, here 102 - 100 = 2. The stem is given far end first, so nearEnd cannot
  // simply be the first point.
  EXPECT_LT(bar.distanceToCrossing, 0.0f);
  EXPECT_FLOAT_EQ(stem.distanceToCrossing, 2.0f);
  EXPECT_EQ(stem.nearEnd, cv::Point(200, 102));
  EXPECT_FLOAT_EQ(stem.angle, 90.0f) << "near end to far end points down";

  // Lines that would cross 13 pixels beyond an end make no corner; 12 do.
  auto far = Frame({{{113, 100}, {300, 100}}, {{100, 90}, {100, 300}}});
  FindLinesInImg(*far);
  EXPECT_TRUE(far->m_lineCornerInfos.empty());
  auto near = Frame({{{112, 100}, {300, 100}}, {{100, 90}, {100, 300}}});
  FindLinesInImg(*near);
  EXPECT_EQ(near->m_lineCornerInfos.size(), 1u);
}

TEST(FindLinesInImgTest, EveryCallRebuildsWithCleanMarks) {
  fixtures::FeatureScene scene = fixtures::MakeShelfFeatureScene(9, 1000, 700, 10, 40);
  auto info = fixtures::MakeFeatureFrame(scene, cv::Rect(0, 0, 900, 650));
  FindLinesInImg(*info);
  ASSERT_FALSE(info->m_lineCornerInfos.empty());
  const std::vector<LineInfo> lines = info->m_lineInfos;
  const std::vector<LineCornerInfo> corners = info->m_lineCornerInfos;
  for (LineInfo& l : info->m_lineInfos) l.isMatched = true;
  for (LineCornerInfo& c : info->m_lineCornerInfos) c.isMatched = true;
  // isUsed is a result of the corner search, so the rebuild has to restore the first run's value,
  // whereas isMatched has to come back false.
  info->m_lineInfos.front().isUsed = false;
  FindLinesInImg(*info);
  ASSERT_EQ(info->m_lineInfos.size(), lines.size());
  ASSERT_EQ(info->m_lineCornerInfos.size(), corners.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FALSE(info->m_lineInfos[i].isMatched);
    EXPECT_EQ(info->m_lineInfos[i].isUsed, lines[i].isUsed);
    EXPECT_EQ(info->m_lineInfos[i].p1, lines[i].p1);
  }
  for (size_t i = 0; i < corners.size(); ++i) {
    EXPECT_FALSE(info->m_lineCornerInfos[i].isMatched);
    EXPECT_EQ(info->m_lineCornerInfos[i].crossing, corners[i].crossing);
    EXPECT_EQ(info->m_lineCornerInfos[i].size, corners[i].size);
  }
}

// The corner search looks only at lines whose boxes meet; on a crowded frame
// it must still find the corner of every pair that crosses, in the order of
// a walk over every pair (first line, then second).
TEST(FindLinesInImgTest, CrowdedFrameCornersAreThoseOfEveryPair) {
  cv::RNG rng(7);
  std::vector<Segment> lines;
  for (int k = 0; k < 400; ++k) {
    // Short and long lines at every angle, some sharing a left edge.
    const cv::Point start(k % 5 == 0 ? 200 : rng.uniform(0, 640), rng.uniform(0, 480));
    lines.push_back(Ray(start, rng.uniform(30.0, 300.0), rng.uniform(0.0, 360.0)));
  }
  auto info = Frame(lines);
  FindLinesInImg(*info);
  const int tolerance = 12;  // minSide 480 / 40
  // The crossing lies on the extended line, so testing the coordinate along the longer span is
  // enough. A horizontal line from x 100 to 300 accepts crossings from x 88 to 312.
  auto withinSpan = [&](const LineInfo& l, const cv::Point& c) {
    const int a = l.isMoreVertical ? l.p1.y : l.p1.x, b = l.isMoreVertical ? l.p2.y : l.p2.x;
    const int v = l.isMoreVertical ? c.y : c.x;
    return v >= std::min(a, b) - tolerance && v <= std::max(a, b) + tolerance;
  };
  std::vector<std::pair<int, int>> expected;
  // Lengths start at 30, below the extent limit of 40, so input lines can be dropped. The expected
  // pairs therefore hold indexes into m_lineInfos, and lineIndex leads back to the raw segment.
  const std::vector<LineInfo>& kept = info->m_lineInfos;
  for (size_t i = 0; i < kept.size(); ++i)
    for (size_t j = i + 1; j < kept.size(); ++j) {
      // Folds the difference into 0 to 90, as direction along a line does not count: 340 becomes
      // 20, 167 becomes 13. The fraction is cut off before folding, so 175.5 ends as 5 and passes,
      // while 4.9 ends as 4 and is skipped.
      int d = static_cast<int>(std::fabs(kept[i].angle - kept[j].angle));
      if (d > 180) d = 360 - d;
      if (d > 90) d = 180 - d;
      if (d < 5) continue;
      cv::Point c;
      const int code = CalcSegmentIntersection((*info->m_lineSegments)[kept[i].lineIndex],
                                               (*info->m_lineSegments)[kept[j].lineIndex], c);
      if (code == kSegmentsParallel || code == kSegmentsCoincide) continue;
      if (withinSpan(kept[i], c) && withinSpan(kept[j], c)) expected.emplace_back(int(i), int(j));
    }
  ASSERT_GT(expected.size(), 100u) << "the frame is crowded";
  ASSERT_EQ(info->m_lineCornerInfos.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const LineCornerInfo& corner = info->m_lineCornerInfos[k];
    // Sides are ordered by turn, so the smaller index is put first again to compare with the (i,
    // j) pairs, where i < j.
    const int a = std::min(corner.sideA.lineInfoIndex, corner.sideB.lineInfoIndex);
    const int b = std::max(corner.sideA.lineInfoIndex, corner.sideB.lineInfoIndex);
    EXPECT_EQ(std::make_pair(a, b), expected[k]) << "corner " << k;
  }
}
