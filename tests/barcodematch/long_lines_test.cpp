// Long near-axis lines of a frame and the warp correction from lines matched
// between two frames.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "barcodematch/BarcodeRecords.h"
#include "fixtures/FeatureScenes.h"
#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/features/FeatureOperation.h"

using namespace quenvale;

namespace {

// Drives the line finder, the grey sampling beside a line and the warp refinement with synthetic
// frames whose right answers are known beforehand. Segments enter a frame as raw features,
// FindLongLinesInImg turns them into m_longLines, and the refinement reads those lines together
// with the frame images and a list of point matches, so the finder has to run before a frame is
// refined. Warps map placed-frame pixels to reference-frame pixels, and the refinement tests start
// from the true warp spoiled by a known error.
constexpr int kWidth = 1280, kHeight = 720;
using Segment = std::pair<cv::Point, cv::Point>;

// Image y grows downwards, so a positive angle points below the horizontal. Rounding to whole
// pixels bends the angle slightly: 3.5 degrees over 400 pixels gives the offset (399, 24), which
// is really 3.44 degrees.
cv::Point Polar(cv::Point from, double degrees, double length) {
  const double a = degrees * CV_PI / 180.0;
  return from + cv::Point(static_cast<int>(std::lround(length * std::cos(a))),
                          static_cast<int>(std::lround(length * std::sin(a))));
}

// Barcodes must be in the frame before the finder runs, because it computes a frame's lines once
// and later changes have no effect. The lines are copied out, since the frame dies with this
// function.
std::vector<LineInfo> LongLinesOf(const std::vector<Segment>& segments,
                                  const std::vector<cv::Rect>& barcodes = {}) {
  auto info = fixtures::MakeFrameWith(kWidth, kHeight, {}, segments);
  for (const cv::Rect& r : barcodes) info->m_successBarcodes.push_back(barcodematch::DecodedAt("B", r));
  FindLongLinesInImg(*info);
  return info->m_longLines;
}

}  // namespace

// The angle cases bracket the tolerance: a line about 2.9 degrees off its axis is kept, one about
// 3.4 degrees off is dropped.
TEST(FindLongLinesInImg, KeepsLongNearAxisLinesAwayFromBorderAndBarcodes) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<cv::Rect> barcodes;
    std::vector<Segment> kept;  // end points as stored, in list order
  };
  const cv::Point a(500, 300);
  const Case cases[] = {
      {"one end in the border strip", {{{4, 300}, {400, 300}}}, {}, {{{4, 300}, {400, 300}}}},
      {"both ends in the border strip", {{{4, 100}, {4, 500}}, {{2, 200}, {3, 600}}}, {}, {}},
      {"too short", {{{500, 300}, {580, 300}}}, {}, {}},
      {"3.5 degrees off", {{a, Polar(a, 3.5, 400)}}, {}, {}},
      // atan2(20, -399): 177.1 degrees.
      {"177 degrees: ends exchanged", {{a, {101, 320}}}, {}, {{{101, 320}, a}}},
      {"upward vertical: ends exchanged", {{{600, 500}, {600, 100}}}, {}, {{{600, 100}, {600, 500}}}},
      {"y1 2 apart: the shorter stays", {{{100, 300}, {700, 300}}, {{100, 302}, {500, 302}}}, {}, {{{100, 302}, {500, 302}}}},
      {"y1 3 apart: both stay",
       {{{100, 300}, {700, 300}}, {{100, 303}, {500, 303}}},
       {},
       {{{100, 300}, {700, 300}}, {{100, 303}, {500, 303}}}},
      {"horizontals first, by y; verticals by x",
       {{{900, 100}, {900, 600}}, {{100, 500}, {700, 500}}, {{300, 100}, {300, 600}}, {{100, 200}, {700, 200}}},
       {},
       {{{100, 200}, {700, 200}}, {{100, 500}, {700, 500}}, {{300, 100}, {300, 600}}, {{900, 100}, {900, 600}}}},
      // The midpoint (400, 300) lies on the quad's top edge.
      {"through a barcode",
       {{{100, 300}, {700, 300}}, {{100, 500}, {700, 500}}},
       {cv::Rect(350, 300, 100, 40)},
       {{{100, 500}, {700, 500}}}},
      {"the only line through a barcode stays", {{{100, 300}, {700, 300}}}, {cv::Rect(350, 300, 100, 40)},
       {{{100, 300}, {700, 300}}}},
  };
  for (const Case& c : cases) {
    const std::vector<LineInfo> lines = LongLinesOf(c.segments, c.barcodes);
    // Stops here on a wrong count, because the loop below indexes both lists by the same position.
    ASSERT_EQ(lines.size(), c.kept.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Comparing exact points by position fixes which end is stored first, the sort order and
      // which of two near-duplicates survives.
      EXPECT_EQ(lines[i].p1, c.kept[i].first) << c.name << " line " << i;
      EXPECT_EQ(lines[i].p2, c.kept[i].second) << c.name << " line " << i;
    }
  }
}

TEST(FindLongLinesInImg, ExchangedEndsTurnTheAngleAndRunsOnce) {
  const cv::Point a(500, 300);
  auto info = fixtures::MakeFrameWith(kWidth, kHeight, {}, {{a, {101, 320}}, {{300, 500}, {300, 100}}});
  FindLongLinesInImg(*info);
  ASSERT_EQ(info->m_longLines.size(), 2u);
  // Horizontals fill the front of the list, so this count is also the index of the first vertical.
  EXPECT_EQ(info->m_horizontalLongLineCount, 1);
  // The segment as given points at 177.13 degrees; seen from its other end it points the opposite
  // way, 177.13 + 180 = 357.13.
  EXPECT_NEAR(info->m_longLines[0].angle, 357.13f, 0.01f);
  EXPECT_NEAR(info->m_longLines[1].angle, 90.0f, 0.01f);
  // With the input gone, a second computation would find no lines, so two remaining lines prove
  // that the first result was kept.
  info->m_lineSegments->clear();
  FindLongLinesInImg(*info);  // already computed: nothing changes
  EXPECT_EQ(info->m_longLines.size(), 2u);
}

// For a horizontal line, slot 0 is the side above and slot 1 the side below. When one window has
// no room, both slots become 0, even if the other side has pixels.
TEST(CalcLineSideGrey, ReadsGreyAndColourImagesAsTheyAre) {
  cv::Mat grey(100, 100, CV_8UC1, cv::Scalar(40));
  // With the midpoint on row 50, the upper window must stop before that row and the lower one must
  // not reach above it, or the greys would mix and miss 40 and 200.
  grey.rowRange(50, 100).setTo(200);  // an edge along row 50
  cv::Mat colour;
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  struct Case {
    const char* name;
    cv::Mat image;
    cv::Point midpoint;
    bool vertical;
    int first, second;
  };
  // (15 + 75 + 38) >> 7 keeps a neutral grey: 40 -> 40, 200 -> 200.
  const Case cases[] = {
      {"grey, horizontal", grey, {50, 50}, false, 40, 200},
      {"colour, horizontal", colour, {50, 50}, false, 40, 200},
      {"grey, vertical", grey, {50, 30}, true, 40, 40},
      {"at the top row: no upper window", grey, {50, 0}, false, 0, 0},
      {"at the last column: no right window", grey, {99, 70}, true, 0, 0},
      {"outside the image", grey, {300, 300}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the expected zeros were really written by the call.
    int side[2] = {-1, -1};
    CalcLineSideGrey(QVMatrix(c.image), c.midpoint, c.vertical, side);
    EXPECT_EQ(side[0], c.first) << c.name;
    EXPECT_EQ(side[1], c.second) << c.name;
  }
}

namespace {

// A bright box on a dark shelf, seen by two frames: the reference at the
// scene origin, the placed frame at kPlacedOrigin. The box edges are the
// long lines; the scene pixels are the frame images.
const cv::Point kPlacedOrigin(120, 40);
// Spans x 300 to 1100 and y 200 to 650, inside both frames; the placed frame sees it from (180,
// 160) to (980, 610).
const cv::Rect kBox(300, 200, 800, 450);

// The origin plus the frame size must stay inside the 1600 x 1000 scene; the placed frame reaches
// (1400, 760). Only the line coordinates are divided by the scale, while the image keeps its full
// resolution.
std::unique_ptr<InfoOfImg> MakeBoxFrame(cv::Point origin, int scale, bool colour, bool verticals) {
  cv::Mat scene(1000, 1600, CV_8UC1, cv::Scalar(70));
  scene(kBox).setTo(180);
  cv::Mat image = scene(cv::Rect(origin, cv::Size(kWidth, kHeight))).clone();
  if (colour) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  const cv::Point tl = kBox.tl() - origin, br = kBox.br() - origin;
  std::vector<Segment> lines = {{tl, {br.x, tl.y}}, {{tl.x, br.y}, br}};
  if (verticals) {
    lines.push_back({tl, {tl.x, br.y}});
    lines.push_back({{br.x, tl.y}, br});
  }
  // Integer division loses nothing here, since the box corners have even coordinates in both
  // frames: (980, 610) becomes (490, 305).
  for (Segment& s : lines) s = {s.first / scale, s.second / scale};  // feature coordinates
  auto info = fixtures::MakeFrameWith(kWidth, kHeight, {}, lines);
  info->m_scale = scale;
  info->m_image.Reset(new QVMatrix(image));
  FindLongLinesInImg(*info);
  return info;
}

// Exact matches (placed frame's points, then the reference frame's) on a
// grid off the box edges, frame pixels.
std::vector<cv::Point2f> BoxMatches() {
  // Gives 24 pairs as one list of 48 points: entry i is a placed point and entry i + 24 its
  // partner, so (80, 80) at 0 belongs to (200, 120) at 24.
  std::vector<cv::Point2f> placed, reference;
  for (int x : {200, 400, 600, 800, 1000, 1200}) {
    for (int y : {120, 420, 560, 700}) {
      reference.emplace_back(float(x), float(y));
      placed.emplace_back(float(x - kPlacedOrigin.x), float(y - kPlacedOrigin.y));
    }
  }
  placed.insert(placed.end(), reference.begin(), reference.end());
  return placed;
}

// Adds the placed frame's origin, so its pixel (180, 160) lands on the box corner (300, 200) of
// the reference frame.
cv::Matx33d Truth() { return {1, 0, double(kPlacedOrigin.x), 0, 1, double(kPlacedOrigin.y), 0, 0, 1}; }

// The translation terms cancel turn and scale at the centre, so (640, 360) moves by exactly (dx,
// dy). Turning about pixel (0, 0) would add a further shift to even a small angle.
cv::Matx33d ShiftAndTurn(double dx, double dy, double degrees, double scale) {
  const double a = degrees * CV_PI / 180.0, c = scale * std::cos(a), s = scale * std::sin(a);
  const double cx = kWidth / 2.0, cy = kHeight / 2.0;  // about the frame centre
  return {c, -s, cx - c * cx + s * cy + dx, s, c, cy - s * cx - c * cy + dy, 0, 0, 1};
}

}  // namespace

TEST(RefineWarpMatByLines, ReducesASmallWarpError) {
  struct Case {
    const char* name;
    cv::Matx33d error;  // applied after the true warp, reference-frame pixels
    int scale;
    bool colour;
  };
  const Case cases[] = {
      {"shift", ShiftAndTurn(4, -3, 0, 1), 1, false},
      {"turn 0.3 degrees", ShiftAndTurn(0, 0, 0.3, 1), 1, false},
      {"scale 1.004 and shift", ShiftAndTurn(-3, 2, 0, 1.004), 1, false},
      {"colour frames", ShiftAndTurn(4, -3, 0.2, 1), 1, true},
      {"features at half resolution", ShiftAndTurn(4, -3, 0.2, 1), 2, false},
  };
  for (const Case& c : cases) {
    auto reference = MakeBoxFrame({0, 0}, c.scale, c.colour, true);
    auto placed = MakeBoxFrame(kPlacedOrigin, c.scale, c.colour, true);
    // At half resolution the shorter lines measure only 225 pixels, and all four must still pass
    // the finder.
    ASSERT_EQ(reference->m_longLines.size(), 4u) << c.name;
    const cv::Matx33d start = c.error * Truth();
    QVMatrix warp{cv::Mat(start)};
    ASSERT_EQ(RefineWarpMatByLines(*reference, *placed, warp, BoxMatches()), 1) << c.name;
    cv::Matx33d refined;
    warp.m_mat.copyTo(refined);
    const double before = fixtures::MaxCornerDistance(start, Truth(), {kWidth, kHeight});
    // For the pure shift (4, -3) the start is 5 pixels off everywhere; 62.5 % of the way leaves
    // about 1.9, under the limit of 0.45 * 5 = 2.25.
    const double after = fixtures::MaxCornerDistance(refined, Truth(), {kWidth, kHeight});
    // Two lines each way 800 and 450 pixels apart: the warp moves 62.5 % of
    // the way to the line estimate, which the exact matches put on the truth.
    EXPECT_LT(after, 0.45 * before) << c.name << ": " << before << " -> " << after;
  }
}

TEST(RefineWarpMatByLines, OneHorizontalLineMovesRowZeroByAFifth) {
  auto reference = MakeBoxFrame({0, 0}, 1, false, false);
  auto placed = MakeBoxFrame(kPlacedOrigin, 1, false, false);
  // Keep only the top edge of the box.
  for (InfoOfImg* info : {reference.get(), placed.get()}) {
    // Horizontals are sorted by y, so entry 0 is the top edge. The count must shrink with the
    // list, or it would still claim two horizontals.
    info->m_longLines.resize(1);
    info->m_horizontalLongLineCount = 1;
  }
  const cv::Matx33d start = ShiftAndTurn(5, -4, 0, 1) * Truth();
  QVMatrix warp{cv::Mat(start)};
  ASSERT_EQ(RefineWarpMatByLines(*reference, *placed, warp, BoxMatches()), 1);
  cv::Matx33d refined;
  warp.m_mat.copyTo(refined);
  const cv::Matx33d truth = Truth();
  for (int c = 0; c < 3; ++c) {
    // The start has 125 in column 2 against a true 120, so a fifth of the way ends at 124. Columns
    // 0 and 1 already agree with the truth and must not move.
    EXPECT_NEAR(refined(0, c) - start(0, c), 0.2 * (truth(0, c) - start(0, c)), 1e-6) << "column " << c;
  }
  // Row 1 starts at 36 against a true 40, so it may end at most 3.2 away; the tiny addend absorbs
  // rounding.
  EXPECT_LE(std::fabs(refined(1, 2) - truth(1, 2)), 0.8 * std::fabs(start(1, 2) - truth(1, 2)) + 1e-9);
}

TEST(RefineWarpMatByLines, LeavesTheWarpWithoutEnoughInput) {
  auto reference = MakeBoxFrame({0, 0}, 1, false, true);
  auto placed = MakeBoxFrame(kPlacedOrigin, 1, false, true);
  const cv::Matx33d start = ShiftAndTurn(4, -3, 0, 1) * Truth();
  std::vector<cv::Point2f> seven = BoxMatches();
  // Seven entries cannot split into two equal halves and hold three pairs at most.
  seven.resize(7);
  struct Case {
    const char* name;
    std::vector<cv::Point2f> matches;
    bool dropImage;
  };
  const Case cases[] = {
      {"7 points", seven, false},
      {"no list", {}, false},
      {"a frame without its image", BoxMatches(), true},
  };
  for (const Case& c : cases) {
    // The image is not put back, so this case has to stay last; a later one would get its -1 for
    // the wrong reason.
    if (c.dropImage) placed->m_image.Clear();
    QVMatrix warp{cv::Mat(start)};
    EXPECT_EQ(RefineWarpMatByLines(*reference, *placed, warp, c.matches), -1) << c.name;
    cv::Matx33d after;
    warp.m_mat.copyTo(after);
    // Exactly zero, not merely small: a refused call must not touch the matrix.
    EXPECT_EQ(cv::norm(after - start), 0.0) << c.name;
  }
}

// Points exactly on the lines make the distance ratios 0 / 0: they must
// fail the range checks, not pass them, and the rest still refine.
TEST(RefineWarpMatByLines, PointsOnTheLinesAreNotUsed) {
  auto reference = MakeBoxFrame({0, 0}, 1, false, true);
  auto placed = MakeBoxFrame(kPlacedOrigin, 1, false, true);
  std::vector<cv::Point2f> placedPoints, referencePoints;
  // Nine pairs, all on the top edge in both frames, at y 200 and y 160. No other points are
  // supplied, so once these are rejected nothing is left to refine with.
  for (int x = 300; x <= 1100; x += 100) {  // along the top edge
    referencePoints.emplace_back(float(x), 200.0f);
    placedPoints.emplace_back(float(x - kPlacedOrigin.x), float(200 - kPlacedOrigin.y));
  }
  placedPoints.insert(placedPoints.end(), referencePoints.begin(), referencePoints.end());
  const cv::Matx33d start = ShiftAndTurn(4, -3, 0, 1) * Truth();
  QVMatrix warp{cv::Mat(start)};
  EXPECT_EQ(RefineWarpMatByLines(*reference, *placed, warp, placedPoints), -1);
  cv::Matx33d after;
  warp.m_mat.copyTo(after);
  EXPECT_EQ(cv::norm(after - start), 0.0);
  EXPECT_TRUE(cv::checkRange(warp.m_mat));
}
