// Quad and polygon geometry: corner order, areas, crossings, inclusion and
// overlap tests, well-spread choice, rotated rectangles and small helpers.
#include <gtest/gtest.h>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/geometry/Tools.h"

using namespace quenvale;

namespace {

// Turns a braced corner list into a vector. Its parentheses also keep the list's commas from
// splitting the arguments of EXPECT_EQ.
std::vector<cv::Point> Pts(std::initializer_list<cv::Point> p) {
    return p;
}

// Five-slot array of a quad for CalcQuadIntersectionArea.
struct Quad5 {
    // Slot 4 starts as (0, 0); the area function writes the first corner there to close the
    // outline.
    cv::Point p[5];
    // Copies every corner given, so more than five would run past the array.
    explicit Quad5(const std::vector<cv::Point>& corners) { std::copy(corners.begin(), corners.end(), p); }
};

}  // namespace

// The corner with the smallest y starts, and among equals the one with the smallest x. The others
// follow by growing angle as seen from it.
TEST(SortQuadVerticesTest, OrdersFromTheLowestCornerByAngle) {
    struct Case {
        const char* name;
        std::vector<cv::Point> in, expected;
    };
    // In the third case (5,3) and (1,3) share the lowest y, so (1,3) starts. Seen from there (5,3)
    // lies at 0 degrees, (9,9) at about 37 and (0,8) at about 101.
    const Case cases[] = {
        {"any order of a square", Pts({{10, 10}, {0, 10}, {10, 0}, {0, 0}}), Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}})},
        {"already sorted", Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}})},
        {"lowest y then smallest x starts", Pts({{5, 3}, {1, 3}, {9, 9}, {0, 8}}),
         Pts({{1, 3}, {5, 3}, {9, 9}, {0, 8}})},
        // (20,20) and (10,10) lie at the same 45 degrees: input order stays.
        {"equal angles keep input order", Pts({{0, 0}, {20, 20}, {10, 10}, {0, 10}}),
         Pts({{0, 0}, {20, 20}, {10, 10}, {0, 10}})},
        {"identical corners: earliest starts", Pts({{3, 3}, {3, 3}, {7, 9}, {3, 3}}),
         Pts({{3, 3}, {3, 3}, {3, 3}, {7, 9}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sort works in place, so each case is sorted in a copy.
        cv::Point q[4];
        std::copy(c.in.begin(), c.in.end(), q);
        SortQuadVertices(q);
        EXPECT_EQ(std::vector<cv::Point>(q, q + 4), c.expected);
    }
}

// The area is that of the polygon through the points in angle order, not of their hull, so a point
// inside can cut a notch.
TEST(PolygonAreaTest, PolarOrderAndShoelace) {
    // The polar polygon keeps the interior point: 75, not the hull's 100.
    const std::vector<cv::Point2f> withCentre{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}};
    std::vector<cv::Point> sorted;
    SortPointsByAngle(withCentre, sorted);
    // (10,10) and (5,5) both lie at 45 degrees from the start and keep their input order. The
    // shoelace terms are then 0, 100, 0, 50 and 0, and half of 150 is 75.
    EXPECT_EQ(sorted, Pts({{0, 0}, {10, 0}, {10, 10}, {5, 5}, {0, 10}}));
    EXPECT_DOUBLE_EQ(CalcPointSetArea(withCentre), 75.0);
    EXPECT_DOUBLE_EQ(CalcPointSetArea({{0.9f, 0.9f}, {10.5f, 0}, {10, 10.7f}, {0, 10}}), 100.0);  // truncated
    EXPECT_DOUBLE_EQ(CalcPointSetArea({{0, 0}, {10, 0}}), 0.0);
    // The vector still holds five points from the call above, so this also shows that empty input
    // clears the output.
    SortPointsByAngle({}, sorted);
    EXPECT_TRUE(sorted.empty());

    // The array needs one slot more than the polygon has corners. The (99, 99) is there to be
    // overwritten, which shows that the closing corner was written.
    cv::Point triangle[4] = {{0, 0}, {8, 0}, {0, 6}, {99, 99}};
    EXPECT_DOUBLE_EQ(CalcPolygonArea(triangle, 3), 24.0);
    EXPECT_EQ(triangle[3], cv::Point(0, 0));  // closed in slot n
}

// Areas that can be worked out by hand: the quarter overlap spans 6 to 11 on both axes, 5 x 5 =
// 25, and the diamond has two diagonals of 20, 20 * 20 / 2 = 200.
TEST(QuadIntersectionAreaTest, Table) {
    struct Case {
        const char* name;
        std::vector<cv::Point> a, b;
        double expected;
    };
    // The square starts at (1, 1) and not at the origin, because quads that touch the axes count
    // as empty: the third case expects 0 even for two identical quads.
    const std::vector<cv::Point> square = Pts({{1, 1}, {11, 1}, {11, 11}, {1, 11}});
    const Case cases[] = {
        {"identical", square, square, 100},
        {"quarter overlap", square, Pts({{6, 6}, {16, 6}, {16, 16}, {6, 16}}), 25},
        {"touching the axes counts as empty", Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
         Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 0},
        {"disjoint", square, Pts({{20, 20}, {30, 20}, {30, 30}, {20, 30}}), 0},
        {"sharing only an edge", square, Pts({{11, 1}, {21, 1}, {21, 11}, {11, 11}}), 0},
        {"small inside large", Pts({{5, 5}, {105, 5}, {105, 105}, {5, 105}}),
         Pts({{20, 30}, {60, 30}, {60, 50}, {20, 50}}), 800},
        {"counter-clockwise corners", square, Pts({{1, 1}, {1, 11}, {11, 11}, {11, 1}}), 100},
        {"diamond in square", Pts({{10, 10}, {30, 10}, {30, 30}, {10, 30}}),
         Pts({{20, 10}, {30, 20}, {20, 30}, {10, 20}}), 200},
        {"degenerate quad", square, Pts({{2, 2}, {8, 8}, {8, 8}, {2, 2}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New arrays for each case, as the call writes into both of them.
        Quad5 a(c.a), b(c.b);
        EXPECT_NEAR(CalcQuadIntersectionArea(a.p, b.p), c.expected, 1e-9);
        EXPECT_EQ(a.p[4], a.p[0]);
        EXPECT_EQ(b.p[4], b.p[0]);
    }
}

TEST(QuadIntersectionAreaTest, AgreesWithExactConvexIntersection) {
    // Crossing points are rounded to whole pixels, so the area may differ
    // from the exact one by about half a pixel along the outline.
    cv::RNG rng(12345);
    // The fixed seed makes every run draw the same 200 pairs, so a trial number in a failure
    // message can be reproduced.
    for (int trial = 0; trial < 200; ++trial) {
        // The generator is captured by reference; a copy inside the lambda would yield the same
        // quad on every call. Centres start at 150 and a half diagonal is at most about 85, so the
        // quads stay clear of the axes, where the area would count as empty.
        auto randomQuad = [&rng]() {
            const cv::Point2f c(rng.uniform(150.f, 350.f), rng.uniform(150.f, 350.f));
            const float w = rng.uniform(30.f, 120.f), h = rng.uniform(30.f, 120.f), a = rng.uniform(0.f, 90.f);
            cv::Point2f v[4];
            cv::RotatedRect(c, cv::Size2f(w, h), a).points(v);
            std::vector<cv::Point> q;
            for (const cv::Point2f& p : v) q.push_back(cv::Point(cvRound(p.x), cvRound(p.y)));
            cv::Point s[4];
            std::copy(q.begin(), q.end(), s);
            // Both area functions walk the corners as an outline, so they must come in order
            // around the quad.
            SortQuadVertices(s);
            return std::vector<cv::Point>(s, s + 4);
        };
        const std::vector<cv::Point> qa = randomQuad(), qb = randomQuad();
        std::vector<cv::Point2f> fa(qa.begin(), qa.end()), fb(qb.begin(), qb.end()), inter;
        // The library gets the corners already rounded to whole pixels, so only the rounding of
        // the crossing points is left in the difference.
        const double exact = cv::intersectConvexConvex(fa, fb, inter, true);
        Quad5 a(qa), b(qb);
        const double perimeter = cv::arcLength(fa, true) + cv::arcLength(fb, true);
        // The allowance grows with the outline: two quads of 100 x 100 have a joint perimeter of
        // 800, which allows 401 square pixels.
        EXPECT_NEAR(CalcQuadIntersectionArea(a.p, b.p), std::max(exact, 0.0), 0.5 * perimeter + 1) << "trial " << trial;
    }
}

// The crossing is that of the two infinite lines, and the code tells which of the segments contain
// it. An end point counts as part of its segment.
TEST(SegmentIntersectionTest, CodesZeroToFive) {
    struct Case {
        const char* name;
        cv::Point s1, e1, s2, e2;
        int code;
        cv::Point crossing;  // (-99, -99): left unwritten
    };
    // A value that none of the crossings has, so an output left alone can be told from a written
    // one.
    const cv::Point unwritten(-99, -99);
    // In the rounding case the second line runs from (-1,-1) to (2,1) and meets y = 0 halfway, at
    // x = -1 + 3 / 2 = 0.5, which rounds to 1. A crossing off both segments is still reported, as
    // (20, 0) in the fourth case.
    const Case cases[] = {
        {"on both", {0, 0}, {10, 0}, {5, -5}, {5, 5}, kCrossingOnBoth, {5, 0}},
        {"on the first only", {0, 0}, {10, 0}, {5, 1}, {5, 5}, kCrossingOnFirstOnly, {5, 0}},
        {"on the second only", {0, 0}, {10, 0}, {20, -5}, {20, 5}, kCrossingOnSecondOnly, {20, 0}},
        {"on neither", {0, 0}, {10, 0}, {20, 1}, {20, 5}, kCrossingOnNeither, {20, 0}},
        {"at an end point", {0, 0}, {10, 10}, {10, 10}, {20, 0}, kCrossingOnBoth, {10, 10}},
        {"crossing rounded half away from zero", {0, 0}, {3, 0}, {-1, -1}, {2, 1}, kCrossingOnBoth, {1, 0}},
        {"parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, kSegmentsParallel, unwritten},
        {"coincident", {0, 0}, {10, 0}, {20, 0}, {30, 0}, kSegmentsCoincide, unwritten},
        {"vertical parallel", {5, 0}, {5, 10}, {7, 0}, {7, 10}, kSegmentsParallel, unwritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_LineSegmentEnhanced first(c.s1, c.e1), second(c.s2, c.e2);
        cv::Point crossing = unwritten;
        EXPECT_EQ(CalcSegmentIntersection(first, second, crossing), c.code);
        EXPECT_EQ(crossing, c.crossing);
    }
}

TEST(FootOfPerpendicularTest, Table) {
    struct Case {
        const char* name;
        cv::Point p, s, e, expected;
    };
    const Case cases[] = {
        {"horizontal", {5, 5}, {0, 0}, {10, 0}, {5, 0}},
        {"vertical", {3, 7}, {10, 0}, {10, 20}, {10, 7}},
        {"diagonal", {0, 10}, {0, 0}, {10, 10}, {5, 5}},
        {"beyond the segment's ends", {50, 3}, {0, 0}, {10, 0}, {50, 0}},
        {"degenerate segment gives its end", {5, 5}, {2, 3}, {2, 3}, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_LineSegmentEnhanced segment(c.s, c.e);
        EXPECT_EQ(GetFootOfPerpendicular(c.p, segment), c.expected);
    }
}

// Points count as collinear when the directions between them agree; fewer than three points never
// do here, as two give false.
TEST(NearlyCollinearTest, Table) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> points;
        // Degrees. The bound is strict: the shallow bend differs by 10 and passes a threshold of
        // 15 but fails one of 10.
        int threshold;
        bool expected;
    };
    // In the truncation case all three y values become 0, so the directions are equal and even a
    // threshold of 1 holds. With the fractions kept, the steps would slope by about -4 and 3
    // degrees.
    const Case cases[] = {
        {"two points", {{0, 0}, {10, 0}}, 15, false},
        // Directions 5 and -5 -> 175: the difference 170 folds to 10.
        {"shallow bend", {{0, 0}, {10, 1}, {20, 0}}, 15, true},
        {"shallow bend, tight threshold", {{0, 0}, {10, 1}, {20, 0}}, 10, false},
        {"right angle", {{0, 0}, {10, 0}, {10, 10}}, 15, false},
        {"fractions are truncated", {{0.9f, 0.9f}, {10.9f, 0.2f}, {20.5f, 0.7f}}, 1, true},
        {"four on a line", {{0, 0}, {10, 10}, {20, 20}, {30, 30}}, 8, true},
        {"square", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 8, false},
        {"barcodes in a row", {{100, 300}, {300, 302}, {500, 299}, {700, 301}, {900, 300}}, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsNearlyCollinear(c.points, c.threshold), c.expected);
    }
}

// Three corners are picked one after another to span a quad with the centre. A pick that cannot be
// made is -1, and so are those after it.
TEST(WellSpreadQuadTest, PicksOrReportsMissingPicks) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> candidates;
        cv::Point2f centre;
        std::vector<int> expected;
        bool positiveArea;
    };
    // Ties go to the lower index: all corners of the square are equally far from its centre, and
    // index 0 wins. In the near row the last point is farthest by a hair, (300, 1) against (300,
    // 0), so 3 comes first.
    const Case cases[] = {
        // Farthest from (50,50): (0,0); farthest from the line y = x: (90,10);
        // (20,90) lies nearly on the line (90,10)-centre; of (60,70) and
        // (60,90) the latter spans the larger quad.
        {"spread points", {{0, 0}, {90, 10}, {20, 90}, {60, 70}, {60, 90}}, {50, 50}, {0, 1, 4}, true},
        // The square's remaining corners each lie on a line through two picks.
        {"square around its centre", {{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {50, 50}, {0, 1, -1}, false},
        {"barcodes in a row on a shelf",
         {{100, 300}, {300, 300}, {500, 300}, {700, 300}},
         {400, 300},
         {0, -1, -1},
         false},
        {"nearly in a row", {{100, 300}, {300, 302}, {500, 299}, {700, 301}}, {400, 300}, {3, 1, -1}, false},
        {"all on the centre", {{5, 5}, {5, 5}, {5, 5}}, {5, 5}, {-1, -1, -1}, false},
#ifdef NDEBUG  // a programming error that debug builds assert on
        {"too few candidates", {{0, 0}, {9, 9}}, {5, 5}, {-1, -1, -1}, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with the wrong length and stale values, so the comparison also proves that the
        // function resets the list to three entries.
        std::vector<int> idx{7, 7};
        const double area = SelectWellSpreadQuad(c.candidates, c.centre, idx);
        EXPECT_EQ(idx, c.expected);
        // Only the sign is checked; in the table it is positive just where all three picks were
        // found.
        EXPECT_EQ(area > 0, c.positiveArea);
    }
}

TEST(WellSpreadQuadTest, CentreTriangleFallback) {
    std::vector<int> idx;
    // The largest triangle of the centre and two points wins: (0,10) and (-20,0) give 10 * 20 / 2
    // = 100, while (10,0) and (0,10) give 50.
    EXPECT_FLOAT_EQ(CalcCenterTriangleAreas({{10, 0}, {0, 10}, {-20, 0}, {1, 1}}, {0, 0}, idx), 100.0f);
    EXPECT_EQ(idx, (std::vector<int>{1, 2}));
    // Both points lie on one line through the centre, so no triangle has an area and the indices
    // of the previous call must be replaced by -1.
    EXPECT_FLOAT_EQ(CalcCenterTriangleAreas({{10, 0}, {20, 0}}, {0, 0}, idx), 0.0f);
    EXPECT_EQ(idx, (std::vector<int>{-1, -1}));
}

TEST(QuadInclusionTest, CountCornersInside) {
    QV_Quad quad(0, 0, 100, 0, 100, 100, 0, 100);
    struct Case {
        const char* name;
        std::vector<cv::Point> points;
        // A grade and not a number of corners: 2 for all, 1 for some, 0 for none. The third case
        // has two corners inside and still gives 1. The outline counts as inside, but only between
        // an edge's ends.
        int expected;
    };
    const Case cases[] = {
        {"all inside", Pts({{10, 10}, {90, 10}, {90, 90}, {10, 90}}), 2},
        {"all on the outline", Pts({{0, 0}, {100, 0}, {100, 100}, {0, 50}}), 2},
        {"some inside", Pts({{10, 10}, {190, 10}, {190, 90}, {10, 90}}), 1},
        {"none", Pts({{110, 0}, {200, 0}, {200, 50}, {110, 50}}), 0},
        {"on an edge's line past its end", Pts({{120, 0}, {-5, 0}, {100, 120}, {100, -1}}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CountQuadCornersInside(c.points.data(), quad), c.expected);
    }
}

// The test asks whether a corner or the centre of one quad lies in the other, outlines included.
// That is why touching corners overlap, while bars that cross without either do not.
TEST(QuadOverlapTest, IsQuadsOverlapped) {
    struct Case {
        const char* name;
        // Eight numbers, x and y by turns, because the function takes its first quad as integers
        // and its second as points.
        std::vector<int> a;
        std::vector<cv::Point> b;
        bool expected;
    };
    const Case cases[] = {
        {"identical", {0, 0, 10, 0, 10, 10, 0, 10}, Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), true},
        // A cross: no corner and no centre of one lies in the other.
        {"crossing bars", {0, 10, 30, 10, 30, 12, 0, 12}, Pts({{2, 0}, {4, 0}, {4, 30}, {2, 30}}), false},
        {"corner of A in B", {5, 5, 50, 5, 50, 50, 5, 50}, Pts({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), true},
        {"B inside A", {0, 0, 100, 0, 100, 100, 0, 100}, Pts({{40, 40}, {60, 40}, {60, 60}, {40, 60}}), true},
        {"touching corners", {0, 0, 10, 0, 10, 10, 0, 10}, Pts({{10, 10}, {20, 10}, {20, 20}, {10, 20}}), true},
        {"disjoint", {0, 0, 10, 0, 10, 10, 0, 10}, Pts({{20, 0}, {30, 0}, {30, 10}, {20, 10}}), false},
        // Only the centre of the thin bar A lies in B.
        {"centre of A in B", {-50, 5, 60, 5, 60, 7, -50, 7}, Pts({{0, 0}, {10, 0}, {10, 12}, {0, 12}}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsQuadsOverlapped(c.a.data(), c.b.data()), c.expected);
    }
}

TEST(QuadOverlapTest, OverlappedEnoughAndSimilarArea) {
    struct EnoughCase {
        const char* name;
        std::vector<int> a, b;
        double ratio;
        bool expected;
    };
    // Gives smallest x, largest x, smallest y, largest y. It reads fixed slots, so the corners
    // must run top left, top right, bottom right, bottom left.
    auto box = [](const std::vector<int>& q) {
        return std::vector<int>{std::min(q[0], q[6]), std::max(q[2], q[4]), std::min(q[1], q[3]), std::max(q[5], q[7])};
    };
    // The first two cases share a strip of 50 x 100, half of B's 10000, so 0.5 passes a ratio of
    // 0.4 and fails 0.6. The crossing bars share 2 x 2 pixels, but with no corner inside the other
    // even a ratio of 0 gives false.
    const EnoughCase enough[] = {
        {"half of B covered, ratio 0.4",
         {0, 0, 100, 0, 100, 100, 0, 100},
         {50, 0, 150, 0, 150, 100, 50, 100},
         0.4,
         true},
        {"half of B covered, ratio 0.6",
         {0, 0, 100, 0, 100, 100, 0, 100},
         {50, 0, 150, 0, 150, 100, 50, 100},
         0.6,
         false},
        {"crossing without corners inside", {0, 10, 30, 10, 30, 12, 0, 12}, {2, 0, 4, 0, 4, 30, 2, 30}, 0.0, false},
        {"boxes only touch", {0, 0, 10, 0, 10, 10, 0, 10}, {10, 0, 20, 0, 20, 10, 10, 10}, 0.0, false},
    };
    for (const EnoughCase& c : enough) {
        SCOPED_TRACE(c.name);
        QV_Quad a(c.a.data()), b(c.b.data());
        // The boxes are temporaries; their data stays valid because they live until the whole
        // expression has been evaluated.
        EXPECT_EQ(IsQuadsOverlappedEnough(a, box(c.a).data(), b, box(c.b).data(), c.ratio), c.expected);
    }

    // Rectangles with whole diagonals, so the integer Heron areas are exact:
    // 30x40 -> 1200, 27x36 -> 972, 24x32 -> 768.
    const int a[8] = {10, 10, 40, 10, 40, 50, 10, 50};
    // Each half is a triangle with sides 27, 36 and 45: s = 54, and the root of 54 * 27 * 18 * 9
    // is 486, twice that 972. All three quads share a's first corner, so the size decides the
    // first two results and not the position.
    const cv::Point similar[4] = {{10, 10}, {37, 10}, {37, 46}, {10, 46}};
    const cv::Point smaller[4] = {{10, 10}, {34, 10}, {34, 42}, {10, 42}};
    const cv::Point flat[4] = {{10, 10}, {40, 10}, {40, 10}, {10, 10}};
    EXPECT_TRUE(IsQuadsOverlappedWithSimilarArea(a, similar));   // 1.23
    EXPECT_FALSE(IsQuadsOverlappedWithSimilarArea(a, smaller));  // 1.56
    EXPECT_FALSE(IsQuadsOverlappedWithSimilarArea(a, flat));     // area 0
}

TEST(RotatedRectTest, VerticesAndMinAreaRect) {
    cv::Point c[4];
    GetRotatedRectVertices(cv::RotatedRect({50, 40}, {20, 10}, 0), c);
    EXPECT_EQ(std::vector<cv::Point>(c, c + 4), Pts({{40, 45}, {40, 35}, {60, 35}, {60, 45}}));
    // Corners 2 and 3 mirror the truncated corners 0 and 1 through the centre.
    GetRotatedRectVertices(cv::RotatedRect({10.5f, 10.5f}, {5, 3}, 30), c);
    // The centre 10.5 doubled is 21, so the opposite corner is 21 minus the first one. Truncating
    // all four corners separately could give a different pixel.
    EXPECT_EQ(c[2], cv::Point(21 - c[0].x, 21 - c[0].y));
    EXPECT_EQ(c[3], cv::Point(21 - c[1].x, 21 - c[1].y));

    // The point (5, 2) lies inside and must not change the rectangle. The area is compared instead
    // of the sides, as width and height may come in either order depending on the angle.
    const cv::RotatedRect r = CalcMinAreaRectOfContour(Pts({{0, 0}, {10, 0}, {10, 4}, {0, 4}, {5, 2}}));
    EXPECT_FLOAT_EQ(r.size.area(), 40.0f);
    EXPECT_FLOAT_EQ(r.center.x, 5.0f);
    EXPECT_FLOAT_EQ(r.center.y, 2.0f);
    EXPECT_FLOAT_EQ(CalcMinAreaRectOfContour({}).size.area(), 0.0f);
}

TEST(SmallHelpersTest, BoxesCentresListsAndConversions) {
    const cv::Point2f corners[4] = {{1.9f, -2.5f}, {10.2f, 3.7f}, {-0.5f, 8.9f}, {4, 4}};
    int box[4];
    GetBoundingBoxOfQuad2f(corners, box);
    // Order: smallest x, largest x, smallest y, largest y. Fractions are cut towards zero, so -0.5
    // becomes 0 and -2.5 becomes -2.
    EXPECT_EQ(std::vector<int>(box, box + 4), (std::vector<int>{0, 10, -2, 8}));

    const int q[8] = {-1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetQuadCenter(q), cv::Point(0, 0));  // -1 / 4 truncates to 0
    const int r[8] = {0, 0, 10, 0, 10, 7, 0, 7};
    EXPECT_EQ(GetQuadCenter(r), cv::Point(5, 3));
    // The y values sum to 14: the integer centre cuts 3.5 to 3, while the float version keeps it.
    EXPECT_EQ(GetQuadCenter2f(r), cv::Point2f(5.0f, 3.5f));

    std::vector<int> list{5, 1};
    InsertUniqueAndSort(list, 3);
    EXPECT_EQ(list, (std::vector<int>{1, 3, 5}));
    list = {5, 1};
    InsertUniqueAndSort(list, 5);
    EXPECT_EQ(list, (std::vector<int>{5, 1}));  // present: left unsorted

    EXPECT_EQ(ConvertPoint2fToPoint({-2.7f, 2.7f}), cv::Point(-2, 2));
    // NaN becomes 0 and values too large stop at the int limit; a plain cast of either would be
    // undefined.
    EXPECT_EQ(ConvertPoint2fToPoint({std::nanf(""), 1e20f}), cv::Point(0, INT_MAX));
    EXPECT_EQ(ConvertPointToPoint2f({-3, 4}), cv::Point2f(-3, 4));
}

TEST(QuadGeometryHostileInputTest, ExtremeCoordinatesGiveResultsNotUndefinedBehaviour) {
    // Corners from data can be anywhere in the int range, and float points
    // can be NaN; the sanitizer build checks that nothing overflows.
    const int big = INT_MAX, small = INT_MIN;
    cv::Point a[5] = {{small, small}, {big, small}, {big, big}, {small, big}};
    cv::Point b[5] = {{1, 1}, {big, 1}, {big, big}, {1, big}};
    // The area itself is not pinned; it only has to come out as a number that is not negative.
    EXPECT_GE(CalcQuadIntersectionArea(a, b), 0.0);
    cv::Point q[4] = {{big, 0}, {small, 0}, {0, big}, {0, small}};
    SortQuadVertices(q);
    const int quad[8] = {small, small, big, small, big, big, small, big};
    EXPECT_TRUE(IsQuadsOverlapped(quad, b));
    // The y values start with INT_MIN twice, which already overflows an int, so the sum needs a
    // wider type. The total is -2, and -2 / 4 truncates to 0.
    EXPECT_EQ(GetQuadCenter(quad), cv::Point(0, 0));
    const float nan = std::nanf("");
    (void)IsNearlyCollinear({{nan, 0}, {1e30f, -1e30f}, {5, nan}, {0, 0}}, 8);
    std::vector<int> idx;
    SelectWellSpreadQuad({{nan, nan}, {1e30f, 1e30f}, {-1e30f, 5}, {3, 4}}, {0, 0}, idx);
    // The list has three entries even when candidates are NaN or huge, so a caller can read all
    // three slots.
    EXPECT_EQ(idx.size(), 3u);
    cv::Point corners[4];
    GetRotatedRectVertices(cv::RotatedRect({nan, 1e30f}, {1e30f, nan}, 45), corners);
    // The diagonals of the whole int range: coordinate differences reach 2^32 - 1, and a product
    // of two of them exceeds even a signed 64-bit integer.
    QV_LineSegmentEnhanced s1(small, small, big, big), s2(small, big, big, small);
    cv::Point crossing;
    CalcSegmentIntersection(s1, s2, crossing);
    (void)GetFootOfPerpendicular({big, small}, s1);
}

// The rectangle of a contour is the library's, to the last bit, however its
// points lie: the points that cannot be on the hull are left out first, and
// that must change nothing.
namespace {

struct ContourCase {
    const char* name;
    // A function and not the data, so the contours are made only when the test of that case runs.
    std::function<std::vector<std::vector<cv::Point>>()> contours;
};

// The outlines of filled polygons as the contour finder traces them.
std::vector<std::vector<cv::Point>> Outlines(const std::vector<std::vector<cv::Point>>& polygons, cv::Size frame) {
    cv::Mat image(frame, CV_8U, cv::Scalar(0));
    cv::fillPoly(image, polygons, cv::Scalar(255));
    std::vector<std::vector<cv::Point>> contours;
    // CHAIN_APPROX_NONE keeps each border pixel, which gives long contours in which most points of
    // a straight side cannot be hull corners.
    cv::findContours(image, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    return contours;
}

// The conversion to whole points rounds to the nearest pixel. The corners come in order around the
// rectangle, as fillPoly needs them.
std::vector<cv::Point> Corners(const cv::RotatedRect& r) {
    cv::Point2f v[4];
    r.points(v);
    return {v[0], v[1], v[2], v[3]};
}

std::vector<ContourCase> ContourCases() {
    return {
        {"labels turned by every angle",
         [] {
             std::vector<std::vector<cv::Point>> all;
             // 24 angles, from 0 to 172.5; at 180 the rectangle would repeat. The step is exact in
             // binary, so adding it up does not drift.
             for (float angle = 0.0f; angle < 180.0f; angle += 7.5f) {
                 auto some = Outlines({Corners({{300, 200}, {260, 90}, angle})}, {640, 400});
                 all.insert(all.end(), some.begin(), some.end());
             }
             return all;
         }},
        {"shelf edges cut by the frame border",
         [] {
             std::vector<std::vector<cv::Point>> all;
             for (float angle = -4.0f; angle <= 4.0f; angle += 2.0f) {
                 // With its centre at x = 100 and a width of 500 the bar reaches to about x =
                 // -150, so the left border of the image cuts it off.
                 auto some = Outlines({Corners({{100, 150}, {500, 120}, angle})}, {640, 400});
                 all.insert(all.end(), some.begin(), some.end());
             }
             return all;
         }},
        {"round and ragged blobs",
         [] {
             std::vector<std::vector<cv::Point>> polygons;
             cv::RNG rng(11);
             for (int b = 0; b < 12; ++b) {
                 std::vector<cv::Point> p;
                 // Centres are 110 apart and radii stay below 50, so neighbouring blobs cannot
                 // merge into one contour.
                 const cv::Point c(60 + 110 * (b % 6), 80 + 200 * (b / 6));
                 for (int k = 0; k < 30; ++k) {
                     const double a = k * CV_2PI / 30, r = rng.uniform(20.0, 50.0);
                     p.emplace_back(c.x + int(r * std::cos(a)), c.y + int(r * std::sin(a)));
                 }
                 polygons.push_back(p);
             }
             return Outlines(polygons, {720, 400});
         }},
        {"scattered points with repeats",
         [] {
             std::vector<std::vector<cv::Point>> all;
             cv::RNG rng(3);
             for (int n : {64, 65, 200, 1000}) {
                 std::vector<cv::Point> p;
                 // There are only 50 x 30 = 1500 places, so many of the 1000 points fall on one
                 // already taken.
                 for (int k = 0; k < n; ++k) p.emplace_back(rng.uniform(0, 50), rng.uniform(0, 30));
                 // Guarantees a repeat for the small counts too.
                 p.push_back(p.front());
                 all.push_back(p);
             }
             return all;
         }},
        {"points on one line",
         [] {
             // Both sets have no width, the limit case for a hull. The column also runs from large
             // to small y, against the direction of the line.
             std::vector<cv::Point> line, column;
             for (int k = 0; k < 100; ++k) {
                 line.emplace_back(3 * k, k);
                 column.emplace_back(7, 99 - k);
             }
             return std::vector<std::vector<cv::Point>>{line, column};
         }},
    };
}

// googletest finds this by the type's namespace and prints the name in messages; without it the
// parameter would appear as raw bytes.
void PrintTo(const ContourCase& c, std::ostream* os) { *os << c.name; }

class MinAreaRectIdentity : public testing::TestWithParam<ContourCase> {};

// Compares with plain equality on purpose: a tolerance would hide a hull point that was left out
// and moved the result slightly.
TEST_P(MinAreaRectIdentity, SameRectangleAsTheLibrary) {
    const auto contours = GetParam().contours();
    // Without any contour the loop would check nothing and the test would pass.
    ASSERT_FALSE(contours.empty());
    for (const std::vector<cv::Point>& contour : contours) {
        const cv::RotatedRect expected = cv::minAreaRect(contour), found = CalcMinAreaRectOfContour(contour);
        EXPECT_EQ(found.center, expected.center) << contour.size() << " points";
        EXPECT_EQ(found.size, expected.size) << contour.size() << " points";
        EXPECT_EQ(found.angle, expected.angle) << contour.size() << " points";
    }
}

INSTANTIATE_TEST_SUITE_P(Contours, MinAreaRectIdentity, testing::ValuesIn(ContourCases()),
                         [](const testing::TestParamInfo<ContourCase>& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores, so
                             // "points on one line" becomes "points_on_one_line". Names must still
                             // differ after this, as googletest rejects duplicates.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
