// The plain-value helpers of the synchronous canvas.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qcx_orvex/canvas/SyncCanvas.h"
#include "synccanvas/SyncCanvasRig.h"

namespace {

using quenvale::CanvasBox;
using quenvale::QV_Quad;
using quenvale::QVMatrix;

// Corners of a 200 x 100 frame, in order from the top left through the top right, as the outline
// functions take them.
const cv::Point kFrame[4] = {{0, 0}, {200, 0}, {200, 100}, {0, 100}};

// The cv::Mat constructor copies the nine doubles, so the result does not depend on the temporary
// matrix.
QVMatrix Warp(const cv::Matx33d& m) { return QVMatrix(cv::Mat(m)); }

TEST(SyncCanvasHelpers, AxisParallelOutlineHasItsBoxAsInnerBox) {
    QV_Quad outline;
    std::vector<int> box, inner;
    ASSERT_TRUE(quenvale::WarpOutlineWithInnerBox(kFrame, 0.5f, Warp({1, 0, 30, 0, 1, -20, 0, 0, 1}), outline, box,
                                                  inner));
    // Boxes are ordered left, right, top, bottom. The warp comes first and the scale after it: (0
    // + 30) * 0.5 = 15, (200 + 30) * 0.5 = 115, (0 - 20) * 0.5 = -10 and (100 - 20) * 0.5 = 40.
    // Negative positions are kept and not clipped.
    EXPECT_EQ(box, (std::vector<int>{15, 115, -10, 40}));
    EXPECT_EQ(inner, box);
}

// A turned outline: the inner box lies inside the outline, not on its edge.
TEST(SyncCanvasHelpers, TurnedOutlineInnerBoxLiesInside) {
    for (double deg : {-12.0, -3.0, 5.0, 20.0, 40.0}) {
        QV_Quad outline;
        std::vector<int> box, inner;
        ASSERT_TRUE(quenvale::WarpOutlineWithInnerBox(
            kFrame, 1.0f, Warp(synccanvas::TurnAndShift({200, 100}, deg, 500, 300)), outline, box, inner));
        // An empty or inverted inner box has to be ruled out first; one collapsed to a point
        // inside the outline would pass the corner check below.
        ASSERT_LT(inner[0], inner[1]) << deg;
        ASSERT_LT(inner[2], inner[3]) << deg;
        const cv::Point corners[4] = {{inner[0], inner[2]}, {inner[1], inner[2]}, {inner[1], inner[3]}, {inner[0], inner[3]}};
        for (const cv::Point& p : corners) EXPECT_EQ(outline.LocatePoint(p, 0.5f), QV_Quad::kInside) << deg;
    }
}

// Warped corners become integers, so values that do not fit must be caught while they are still
// floating point. A shift of 1e12 is finite but far beyond the int range of about 2.1e9. The
// all-zero last row makes the divisor 0 for every corner.
TEST(SyncCanvasHelpers, WildWarpsAreRefusedBeforeConversion) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        cv::Matx33d warp;
    } rows[] = {
        {"nan element", {1, 0, nan, 0, 1, 0, 0, 0, 1}},
        {"infinite element", {inf, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"huge shift", {1, 0, 1e12, 0, 1, 0, 0, 0, 1}},
        {"zero perspective divisor", {1, 0, 0, 0, 1, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        QV_Quad outline;
        std::vector<int> box;
        EXPECT_FALSE(quenvale::WarpOutlineToQuad(kFrame, 1.0f, Warp(r.warp), outline, box)) << r.name;
    }
}

// Boxes are half-open, so 0 to 10 and 10 to 20 only touch and share nothing. An empty list has two
// meanings: the boxes do not overlap, or the second covers the first. In the "around" case the
// strips above and below take the full width and the side strips only rows 3 to 7, so no pixel is
// in two pieces: 30 + 30 + 8 + 8 = 76, which is 100 less the 24 removed.
TEST(SyncCanvasHelpers, SubtractBoxGivesStripsInOrder) {
    struct Row {
        const char* name;
        int a[4], b[4];
        std::vector<CanvasBox> pieces;
    } rows[] = {
        {"apart", {0, 10, 0, 10}, {20, 30, 0, 10}, {}},
        {"touching", {0, 10, 0, 10}, {10, 20, 0, 10}, {}},
        {"inside", {2, 8, 2, 8}, {0, 10, 0, 10}, {}},
        {"right part", {0, 10, 0, 10}, {0, 6, 0, 10}, {{6, 10, 0, 10}}},
        {"around", {0, 10, 0, 10}, {2, 8, 3, 7}, {{0, 10, 0, 3}, {0, 10, 7, 10}, {0, 2, 3, 7}, {8, 10, 3, 7}}},
        {"empty second box", {0, 10, 0, 10}, {5, 5, 0, 10}, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(quenvale::SubtractBox(r.a, r.b), r.pieces) << r.name;
}

TEST(SyncCanvasHelpers, BackgroundIsTheUnfilledColour) {
    // Both start at zero, so a byte the fill misses is found by the counts: 4 * 5 * 3 = 60 for
    // colour and 4 * 5 = 20 for grey.
    QVMatrix colour(4, 5, CV_8UC3, cv::Scalar::all(0)), grey(4, 5, CV_8UC1, cv::Scalar::all(0));
    quenvale::FillCanvasBackground(colour, CV_8UC3);
    quenvale::FillCanvasBackground(grey, CV_8UC1);
    EXPECT_EQ(cv::countNonZero(colour.m_mat.reshape(1) != 0), 60);
    EXPECT_EQ(colour.m_mat.at<cv::Vec3b>(3, 4), cv::Vec3b(237, 233, 233));
    EXPECT_EQ(cv::countNonZero(grey.m_mat == 237), 20);
}

// Growing in place gives what a new canvas in the unfilled colour with the
// kept part copied over gives, whichever sides grow.
TEST(SyncCanvasHelpers, GrowingKeepsThePaintedPartAndFillsTheRest) {
    struct Row {
        const char* name;
        int left, right, top, bottom;
        cv::Rect keep;  // canvas pixels before the growth
    } rows[] = {
        {"right", 0, 40, 0, 0, {10, 20, 50, 30}},
        {"left", 40, 0, 0, 0, {10, 20, 50, 30}},
        {"top", 0, 0, 40, 0, {10, 20, 50, 30}},
        {"bottom", 0, 0, 0, 40, {10, 20, 50, 30}},
        {"every side", 30, 20, 10, 40, {0, 0, 60, 50}},
        {"keep past the edge", 20, 20, 20, 20, {30, 30, 100, 100}},
        {"nothing kept", 20, 0, 0, 20, {0, 0, 0, 0}},
    };
    for (bool gray : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (gray ? ", grey" : ", colour"));
            const int type = gray ? CV_8UC1 : CV_8UC3;
            quenvale::SyncCanvasMatrix canvas(50, 60, type);
            // Taking all rows into use first makes the whole canvas valid, so it can be painted
            // and compared below.
            canvas.UseRows(0, 50);
            QVMatrix unfilled(50, 60, type, cv::Scalar::all(0));
            quenvale::FillCanvasBackground(unfilled, type);
            ASSERT_EQ(cv::norm(canvas.m_mat, unfilled.m_mat, cv::NORM_INF), 0.0);
            // Random pixels make a kept part that lands one row or column off differ from the
            // expected image.
            cv::randu(canvas.m_mat, 0, 256);
            const cv::Mat before = canvas.m_mat.clone();
            ASSERT_TRUE(canvas.Grow(r.left, r.right, r.top, r.bottom, r.keep));
            // The band of used rows moves down with the content but does not widen: rows added by
            // the growth are not in use until UseRows asks for them.
            EXPECT_EQ(canvas.FirstUsedRow(), r.top);
            EXPECT_EQ(canvas.EndUsedRow(), r.top + 50);
            // The rows added above and below come into use unfilled.
            canvas.UseRows(0, canvas.Rows());
            QVMatrix expected(50 + r.top + r.bottom, 60 + r.left + r.right, type, cv::Scalar::all(0));
            quenvale::FillCanvasBackground(expected, type);
            // The kept part is clipped to the old canvas, so {30, 30, 100, 100} shrinks to {30,
            // 30, 30, 20} and, with 20 added on the left and top, lands at (50, 50). Painted
            // pixels outside it are given up and come back unfilled.
            const cv::Rect kept = r.keep & cv::Rect(0, 0, 60, 50);
            if (!kept.empty()) before(kept).copyTo(expected.m_mat(kept + cv::Point(r.left, r.top)));
            ASSERT_EQ(canvas.m_mat.size(), expected.m_mat.size());
            EXPECT_EQ(cv::norm(canvas.m_mat, expected.m_mat, cv::NORM_INF), 0.0);
        }
    }
}

// Rows come into use as one band that only widens: rows already in use keep
// their pixels, rows new to it are unfilled, and a growth moves only the band.
TEST(SyncCanvasHelpers, RowsComeIntoUseAsOneWideningBand) {
    for (bool gray : {false, true}) {
        SCOPED_TRACE(gray ? "grey" : "colour");
        const int type = gray ? CV_8UC1 : CV_8UC3;
        quenvale::SyncCanvasMatrix canvas(100, 40, type);
        // A new canvas has no rows in use, which shows as equal first and end rows.
        EXPECT_EQ(canvas.FirstUsedRow(), canvas.EndUsedRow());
        canvas.UseRows(-5, 0);  // clipped away: still none
        EXPECT_EQ(canvas.FirstUsedRow(), canvas.EndUsedRow());
        canvas.UseRows(40, 50);
        canvas.m_mat.rowRange(40, 50).setTo(cv::Scalar::all(7));
        // The band is held as one first and one end row, so asking for 60 to 120 also brings in
        // rows 50 to 59. Rows 40 to 49 must keep their 7s and not be filled again.
        canvas.UseRows(60, 120);  // the gap between comes in too, clipped at the bottom
        EXPECT_EQ(canvas.FirstUsedRow(), 40);
        EXPECT_EQ(canvas.EndUsedRow(), 100);
        QVMatrix unfilled(50, 40, type, cv::Scalar::all(0));
        quenvale::FillCanvasBackground(unfilled, type);
        EXPECT_EQ(cv::countNonZero(canvas.m_mat.rowRange(40, 50).reshape(1) != 7), 0);
        EXPECT_EQ(cv::norm(canvas.m_mat.rowRange(50, 100), unfilled.m_mat, cv::NORM_INF), 0.0);
        // Adding 30 rows on top moves the band from 40..100 to 70..130. The kept rows 40 to 49
        // arrive at 70 to 79 with their 7s; the rest of the band is unfilled.
        ASSERT_TRUE(canvas.Grow(0, 0, 30, 0, cv::Rect(0, 40, 40, 10)));
        EXPECT_EQ(canvas.FirstUsedRow(), 70);
        EXPECT_EQ(canvas.EndUsedRow(), 130);
        EXPECT_EQ(cv::countNonZero(canvas.m_mat.rowRange(70, 80).reshape(1) != 7), 0);
        EXPECT_EQ(cv::norm(canvas.m_mat.rowRange(80, 130), unfilled.m_mat, cv::NORM_INF), 0.0);
    }
}

TEST(SyncCanvasHelpers, DrawScaledImageIsNearestNeighbourAndClipped) {
    cv::Mat image(4, 6, CV_8UC1);
    // A freshly allocated cv::Mat is continuous, so one index runs through all rows. Every pixel
    // holds its own index, which makes each source position recognisable.
    for (int i = 0; i < int(image.total()); ++i) image.data[i] = uchar(i);
    QVMatrix canvas(3, 3, CV_8UC1, cv::Scalar::all(237));
    // The 6 x 4 image is drawn at half size with its top left corner at (-1, 1), so its first
    // column falls off the canvas. Canvas row 1, column 0 is therefore drawing column 1, row 0,
    // and takes image column 2. Row 0 lies above the drawing and keeps 237.
    quenvale::DrawScaledImage(canvas, QVMatrix(image), {-1, 1}, 0.5f, true);
    // Destination (j, i) of the 3 x 2 drawing takes image (2j, 2i).
    EXPECT_EQ(canvas.m_mat.at<uchar>(1, 0), image.at<uchar>(0, 2));
    EXPECT_EQ(canvas.m_mat.at<uchar>(2, 1), image.at<uchar>(2, 4));
    EXPECT_EQ(canvas.m_mat.at<uchar>(0, 0), 237);
}

}  // namespace
