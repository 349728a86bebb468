// Grid growth, tile tests against outlines, memory figures and wild warps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stitching/CanvasTestSupport.h"

namespace {

using namespace canvastest;
using quenvale::ImageTile;
using quenvale::QV_Quad;

// With 200-pixel tiles, a right edge of 450 needs 3 columns and a bottom edge of 250 needs 2 rows.
// No corner is negative, so the origin stays at 0 and the quad keeps its coordinates.
TEST(CanvasGrid, FirstCoverCreatesJustEnoughTilesWithOriginAtZero) {
    BlockImage canvas(200, 200, 1.0f, false);
    QV_Quad quad(10, 10, 450, 10, 450, 250, 10, 250);
    ASSERT_TRUE(canvas.CoverQuad(quad));
    EXPECT_EQ(canvas.GetColumnCount(), 3);
    EXPECT_EQ(canvas.RowCount(), 2);
    EXPECT_EQ(canvas.originX, 0);
    EXPECT_EQ(canvas.originY, 0);
    EXPECT_EQ(quad.m_corners[0], cv::Point(10, 10));
}

struct CoverCase {
    const char* name;
    int minX, maxX, minY, maxY;  // quad box after a first 2 x 2 grid
    int columns, rows, originX, originY;
};

class CoverQuadTable : public ::testing::TestWithParam<CoverCase> {};

// Growth to the left or top moves existing tiles to higher indexes and raises the origin by the
// same number of pixels. The test follows one marked tile to check that both stay in step.
TEST_P(CoverQuadTable, GrowsByWholeTiles) {
    const CoverCase& c = GetParam();
    BlockImage canvas(200, 200, 1.0f, true);
    canvas.ExtendGrid(0, 2, 0, 2);
    // Mark the old top-left tile so its move can be followed.
    canvas.m_blockImgs[0][0].isComplete = true;
    QV_Quad quad(c.minX, c.minY, c.maxX, c.minY, c.maxX, c.maxY, c.minX, c.maxY);
    ASSERT_TRUE(canvas.CoverQuad(quad));
    EXPECT_EQ(canvas.GetColumnCount(), c.columns);
    EXPECT_EQ(canvas.RowCount(), c.rows);
    EXPECT_EQ(canvas.originX, c.originX);
    EXPECT_EQ(canvas.originY, c.originY);
    for (const auto& row : canvas.m_blockImgs) EXPECT_EQ(int(row.size()), c.columns);
    // The origin divided by the tile size is the old first tile's new index: an originX of 400
    // puts it in column 2.
    EXPECT_TRUE(canvas.m_blockImgs[c.originY / 200][c.originX / 200].isComplete);
    // CoverQuad also rewrites the quad it was given, from canvas coordinates to grid coordinates,
    // by adding the new origin.
    EXPECT_EQ(quad.m_corners[0], cv::Point(c.minX + c.originX, c.minY + c.originY));
}

// The two sides round differently. On the right, 400 fits two tiles exactly and 401 needs a third.
// On the left, the added columns are distance / 200 + 1, so -1 adds one and -200 adds two, which
// gives an originX of 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoverQuadTable,
    ::testing::Values(CoverCase{"inside", 0, 399, 0, 399, 2, 2, 0, 0},
                      CoverCase{"cornerExactlyOnGridEdgeAddsNothing", 0, 400, 0, 400, 2, 2, 0, 0},
                      CoverCase{"onePastEdgeAddsOne", 0, 401, 0, 401, 3, 3, 0, 0},
                      CoverCase{"minusOneAddsLeftColumn", -1, 100, 0, 100, 3, 2, 200, 0},
                      CoverCase{"minus200AddsTwo", -200, 100, -1, 100, 4, 3, 400, 200},
                      CoverCase{"farRight", 0, 1001, 0, 10, 6, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct TileTestCase {
    const char* name;
    cv::Point quad[4];
    int column, row, expected;
};

class TileAgainstQuadTable : public ::testing::TestWithParam<TileTestCase> {};

// The expected result is 2 for a tile wholly inside the outline, 1 for a partial overlap and 0 for
// outside. The canvas has no grid here, so the answer has to come from the tile size and indexes
// alone.
TEST_P(TileAgainstQuadTable, Classifies) {
    const TileTestCase& c = GetParam();
    BlockImage canvas(200, 200, 1.0f, false);
    EXPECT_EQ(canvas.TestTileAgainstQuad(c.column, c.row, c.quad), c.expected);
}

// The classification goes by corners: the band from y 50 to 150 crosses the tile, yet neither
// shape has a corner inside the other, so the result is 0. The diamond reaches 250 from its centre
// (100, 100), counted as |dx| + |dy|; each tile corner is at 200, so the tile is wholly inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileAgainstQuadTable,
    ::testing::Values(
        TileTestCase{"whollyInside", {{-10, -10}, {500, -10}, {500, 500}, {-10, 500}}, 0, 0, 2},
        TileTestCase{"outlineCornerInside", {{50, 50}, {500, 50}, {500, 500}, {50, 500}}, 0, 0, 1},
        TileTestCase{"partlyByTileCorner", {{100, -50}, {500, -50}, {500, 500}, {100, 500}}, 0, 0, 1},
        TileTestCase{"tileCornersOnEdgeCountInside", {{0, 0}, {200, 0}, {200, 200}, {0, 200}}, 0, 0, 2},
        TileTestCase{"outside", {{300, 300}, {500, 300}, {500, 500}, {300, 500}}, 0, 0, 0},
        TileTestCase{"bandWithoutCornersCountsOutside", {{-100, 50}, {500, 50}, {500, 150}, {-100, 150}}, 0, 0, 0},
        TileTestCase{"rotatedDiamond", {{100, -150}, {350, 100}, {100, 350}, {-150, 100}}, 0, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The tile count is one more than the number of painted tiles: 1 without a grid, 3 after two are
// painted. The estimate multiplies that count by the grid's columns and rows, so it is 0 while the
// grid is empty. The byte count covers just the two painted tiles, 80000 bytes at one byte per
// grey pixel.
TEST(CanvasGrid, MemoryFigureIsTheStitchingsOwnFormula) {
    BlockImage canvas(200, 200, 0.5f, true);
    EXPECT_EQ(canvas.CountTilesInMemory(), 1);
    EXPECT_EQ(canvas.EstimateMemoryMB(0.5f), 0.0f);
    canvas.ExtendGrid(0, 4, 0, 3);
    canvas.m_blockImgs[1][1].isUntouched = false;
    canvas.m_blockImgs[1][1].pixels = canvas.backgroundTile;
    canvas.m_blockImgs[2][3].isUntouched = false;
    canvas.m_blockImgs[2][3].pixels = canvas.backgroundTile;
    EXPECT_EQ(canvas.CountTilesInMemory(), 3);
    // 3 x 4 columns x 3 rows x 3 / 2^20 / 0.25, whatever the channel count.
    EXPECT_FLOAT_EQ(canvas.EstimateMemoryMB(0.5f), float(3.0 * 4 * 3 * 3 / 1048576.0 / 0.25));
    // The true bytes: two grey tiles of 200 x 200.
    EXPECT_EQ(canvas.CountTileBytesInMemory(), 2 * 200 * 200);
}

// A warp whose corners are not finite, or lie too far away, must leave both the grid and the
// content box as they were.
TEST(CanvasGrid, WildWarpsChangeNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The perspective row gives w = 0.001 * x + 1e-9, which is almost zero at x = 0 and throws
    // that corner far out. The last warp is finite, but 2e8 / 200 would take a million columns.
    const cv::Matx33d warps[] = {
        fixtures::Translation(nan, 0), fixtures::Translation(inf, 0), fixtures::Translation(1e12, 0),
        fixtures::Translation(0, -3e9), cv::Matx33d(1, 0, 0, 0, 1, 0, 1e-3, 0, 1e-9),  // w near 0 at a corner
        fixtures::Translation(2e8, 2e8)};                                              // past the grid bound
    const cv::Mat frame = fixtures::MakeNoisePanorama(64, 48, false, 3);
    for (const auto& w : warps) {
        // A new canvas for each warp keeps one case from hiding or causing a failure in another.
        BlockImage canvas(200, 200, 1.0f, false);
        canvas.PasteImage(QVMatrix(frame), MappingFor(w), false);
        EXPECT_EQ(canvas.RowCount(), 0);
        EXPECT_EQ(canvas.contentMaxX, 0);
        EXPECT_EQ(canvas.contentMinY, 0);
    }
    BlockImage canvas(200, 200, 1.0f, false);
    // One pixel more than the largest permitted width needs one column too many. The height is
    // only 10, so it is the column limit that is tested.
    QV_Quad huge(0, 0, 200 * BlockImage::kMaxGridTilesPerSide + 1, 0, 200 * BlockImage::kMaxGridTilesPerSide + 1, 10,
                 0, 10);
    EXPECT_FALSE(canvas.CoverQuad(huge));
    EXPECT_EQ(canvas.RowCount(), 0);
}

TEST(CanvasGrid, SingularOrMisshapenWarpRendersNothing) {
    const cv::Mat frame = fixtures::MakeNoisePanorama(300, 300, true, 4);
    BlockImage canvas(200, 200, 1.0f, true);
    // One tile must exist first, so that the refusals below come from the mapping or the frame and
    // not from a missing tile.
    canvas.ExtendGrid(0, 1, 0, 1);
    // The first two rows are equal, so the determinant is 0 and there is no inverse to map tile
    // pixels back into the frame.
    MappingInfo singular = MappingFor(cv::Matx33d(1, 1, 0, 1, 1, 0, 0, 0, 1));
    EXPECT_FALSE(canvas.RenderTileFromImage(0, 0, QVMatrix(frame), singular));
    MappingInfo wrongType;
    // The values are a plain identity; just the element type is wrong, so the check has to look at
    // the matrix type and not only at its numbers.
    wrongType.warpMat.Reset(new QVMatrix(cv::Mat::eye(3, 3, CV_32F)));
    EXPECT_FALSE(canvas.RenderTileFromImage(0, 0, QVMatrix(frame), wrongType));
    // A colour frame on a grey canvas is refused, not read past its rows.
    const cv::Mat colour = fixtures::MakeNoisePanorama(300, 300, false, 4);
    EXPECT_FALSE(canvas.RenderTileFromImage(0, 0, QVMatrix(colour), MappingFor(cv::Matx33d::eye())));
}

}  // namespace
