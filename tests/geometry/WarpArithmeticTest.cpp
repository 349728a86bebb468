// Warp arithmetic and the bilinear samplers (plain images and tiled canvases).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/geometry/Tools.h"

using namespace quenvale;

namespace {

// cv::Mat copies the elements of a Matx by default, so the result does not point into the caller's
// temporary.
QVMatrix Warp(const cv::Matx33d& m) {
    return QVMatrix(cv::Mat(m));
}
// Affine warps keep their 2 x 3 shape, so calls using this overload also exercise the case without
// a perspective row.
QVMatrix Warp(const cv::Matx23d& m) {
    return QVMatrix(cv::Mat(m));
}

// Rotates about the origin and then shifts by (100, 50). A positive angle turns the x axis towards
// the y axis.
cv::Matx33d Rotation(double degrees) {
    const double a = degrees * CV_PI / 180.0;
    return cv::Matx33d(std::cos(a), -std::sin(a), 100, std::sin(a), std::cos(a), 50, 0, 0, 1);
}

}  // namespace

TEST(WarpPointTest, AffinePerspectiveAndCorners) {
    // x = 2 * 10 + 5 = 25 and y = 3 * 10 - 1 = 29.
    EXPECT_EQ(WarpPoint(Warp(cv::Matx23d(2, 0, 5, 0, 3, -1)), {10, 10}), cv::Point2f(25, 29));
    EXPECT_EQ(WarpPoint(Warp(cv::Matx33d::eye()), {-7, 13}), cv::Point2f(-7, 13));
    // w = 0.001 * 1000 + 1 = 2.
    const cv::Matx33d persp(1.5, 0, 40, 0, 1, 0, 0.001, 0, 1);
    // The numerator 1.5 * 1000 + 40 = 1540 is divided by w = 2, giving 770; without the division
    // the result would be 1540.
    EXPECT_FLOAT_EQ(WarpPoint(Warp(persp), {1000, 0}).x, 40 / 2.0 + 500 * 1.5);

    cv::Point2f corners[4];
    // The corners lie at the full width and height, not at the last pixel (639, 479), and run from
    // the origin along the top edge and around the frame.
    WarpImageCorners(640, 480, Warp(cv::Matx33d::eye()), corners);
    EXPECT_EQ(std::vector<cv::Point2f>(corners, corners + 4),
              (std::vector<cv::Point2f>{{0, 0}, {640, 0}, {640, 480}, {0, 480}}));
}

TEST(WarpCompositionTest, ProductAppliesTheReceiverFirst) {
    const QVMatrix shift = Warp(cv::Matx33d(1, 0, 10, 0, 1, 0, 0, 0, 1));
    const QVMatrix doubling = Warp(cv::Matx33d(2, 0, 0, 0, 2, 0, 0, 0, 1));
    // The product is handed over as a raw pointer that the caller must free, hence the unique_ptr.
    std::unique_ptr<QVMatrix> shiftThenDouble(MultiplyWarpMat(shift, doubling));
    // Shifting first gives (1 + 10) * 2 = 22; the opposite order would give 1 * 2 + 10 = 12.
    EXPECT_EQ(WarpPoint(*shiftThenDouble, {1, 1}), cv::Point2f(22, 2));

    // The output may be one of the factors.
    QVMatrix inPlace = Warp(cv::Matx33d(1, 0, 10, 0, 1, 0, 0, 0, 1));
    // All products must be formed from the old elements before the output changes, as writing into
    // the shared matrix early would spoil later ones. The zero norm below demands exact equality
    // with the separate result.
    MultiplyWarpMatInto(inPlace, doubling, inPlace);
    EXPECT_EQ(cv::norm(inPlace.m_mat, shiftThenDouble->m_mat, cv::NORM_INF), 0.0);

    QVMatrix blended;
    BlendWarpMats(shift, 0.25, doubling, 0.75, blended);
    // Both warps have w = 1, so blending the matrices equals blending the mapped points: the shift
    // takes x = 4 to 14, the doubling takes it to 8, and the blend to 9.5.
    EXPECT_EQ(WarpPoint(blended, {4, 0}), cv::Point2f(0.25f * 14 + 0.75f * 8, 0));

    // Starting from a 2 x 3 matrix of fives, the call has to change the shape to 3 x 3 as well as
    // the values.
    QVMatrix identity(2, 3, CV_64F, cv::Scalar(5));
    SetIdentityWarpMat(identity);
    EXPECT_EQ(cv::norm(identity.m_mat, cv::Mat(cv::Matx33d::eye()), cv::NORM_INF), 0.0);
}

TEST(WarpDistortionTest, Table) {
    struct Case {
        const char* name;
        cv::Matx33d warp;
        // Expected answers with the last argument false and true. Strict mode also rejects the 10
        // degree rotation and the milder shear, and accepts nothing that normal mode rejects.
        bool normal, strict;
    };
    // Ordered comparisons with NaN are false, so a check that merely asks whether a limit is
    // exceeded would let such a warp through.
    const double nan = std::nan("");
    // A shear of k leaves a corner angle of atan(1 / k): about 20 degrees for 2.75 and 63 for 0.5.
    // In the last row w = 1 - 0.01 * y reaches zero at y = 100, within the 480 rows, so the lower
    // corners have negative w. The shift of 4e9 lies beyond the range of a 32-bit int.
    const Case cases[] = {
        {"identity", cv::Matx33d::eye(), false, false},
        {"rotation by 3 degrees", Rotation(3), false, false},
        {"rotation by 10 degrees", Rotation(10), false, true},
        {"shear leaving a corner at about 20 degrees", cv::Matx33d(1, 2.75, 0, 0, 1, 0, 0, 0, 1), true, true},
        {"shear leaving corners at about 63 degrees", cv::Matx33d(1, 0.5, 0, 0, 1, 0, 0, 0, 1), false, true},
        {"collapsed to a line", cv::Matx33d(1, 0, 0, 0, 0, 0, 0, 0, 1), true, true},
        {"not a number", cv::Matx33d(nan, 0, 0, 0, 1, 0, 0, 0, 1), true, true},
        {"corners far off the mosaic", cv::Matx33d(1, 0, 4e9, 0, 1, 0, 0, 0, 1), true, true},
        {"horizon inside the frame", cv::Matx33d(1, 0, 0, 0, 1, 0, 0, -0.01, 1), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsWarpedImgRectDistorted(Warp(c.warp), 640, 480, false), c.normal);
        EXPECT_EQ(IsWarpedImgRectDistorted(Warp(c.warp), 640, 480, true), c.strict);
    }
}

TEST(SameWarpMatTest, ElementsAgreeBySignAndRatio) {
    struct Case {
        const char* name;
        double a, b;
        bool same;
    };
    // Closeness is relative, so no absolute tolerance applies: 1e-300 differs from zero, while 1.0
    // and 0.9995 differ by 0.05 percent and agree.
    const Case cases[] = {
        {"equal", 0.37, 0.37, true},
        {"within 0.1 percent", 1.0, 0.9995, true},
        {"0.2 percent apart", 1.0, 0.998, false},
        {"zero and tiny", 0.0, 1e-300, false},
        {"both zero of either sign", 0.0, -0.0, true},
        {"both negative and close", -1.0, -0.9995, true},
        {"both negative, far apart", -1.0, -2.0, false},  // formerly taken as the same
        {"opposite signs", -5.0, 1.0, false},             // formerly taken as the same
        {"opposite signs, same size", -1.0, 1.0, false},
        {"not a number", std::nan(""), 1.0, false},
    };
    // The elements range from 300 down to 1e-5 in size and include negative ones, so the agreeing
    // rows also show that the rest of the matrix compares equal at these scales.
    const cv::Matx33d base(1.1, 0.02, -300, -0.03, 0.97, 45, 1e-5, -2e-5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Matx33d a = base, b = base;
        // Only this element differs between the two warps, so a single mismatch must be enough to
        // make them different.
        a(0, 1) = c.a;
        b(0, 1) = c.b;
        EXPECT_EQ(IsSameWarpMat(Warp(a), Warp(b)), c.same);
        // Swapping the arguments checks that the answer does not depend on which element serves as
        // the divisor of the ratio.
        EXPECT_EQ(IsSameWarpMat(Warp(b), Warp(a)), c.same);
    }
    EXPECT_TRUE(IsSameWarpMat(Warp(base), Warp(base)));
}

TEST(AffineFromPointsTest, MapsTheThreePairs) {
    // The fourth source point has no partner and must not influence the fit. The first three pairs
    // give x' = 2x + 10 and y' = y + 20.
    const std::vector<cv::Point2f> src{{0, 0}, {100, 0}, {0, 50}, {999, 999}};
    const std::vector<cv::Point2f> dst{{10, 20}, {210, 20}, {10, 70}};
    std::unique_ptr<QVMatrix> m(CalcAffineMatFromPoint2f(src, dst));
    ASSERT_EQ(m->Rows(), 2);
    ASSERT_EQ(m->Type(), CV_64F);
    for (int i = 0; i < 3; ++i) {
        // The conversion to cv::Point rounds to integers, which loses nothing as these points have
        // whole coordinates.
        const cv::Point2f p = WarpPoint(*m, cv::Point(src[i]));
        EXPECT_NEAR(p.x, dst[i].x, 1e-4);
        EXPECT_NEAR(p.y, dst[i].y, 1e-4);
    }
    // With fewer than three destination points the call still returns a matrix object, but an
    // empty one, so the result can be dereferenced.
    std::unique_ptr<QVMatrix> none(CalcAffineMatFromPoint2f(src, {{0, 0}}));
    EXPECT_TRUE(none->Empty());
}

// ---- Samplers -----------------------------------------------------------------

namespace {

// Pixels of 0..230 only, so no pixel is unfilled by chance.
cv::Mat RandomImage(int rows, int cols, int type, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    // The upper bound of a uniform fill is exclusive, so 231 yields at most 230, below each
    // component of the unfilled colour (237, 233, 233).
    rng.fill(m, cv::RNG::UNIFORM, 0, 231);
    return m;
}

// The canvas that holds `image` in tiles of tw x th at grid position (0, 0).
std::unique_ptr<BlockImage> Tiled(const cv::Mat& image, int tw, int th) {
    auto blocks = std::make_unique<BlockImage>(tw, th, 1.0f, image.channels() == 1);
    // The image size must be a multiple of the tile size, otherwise the last rectangle leaves the
    // image and OpenCV throws. A 28 x 20 image in 7 x 5 tiles gives four rows of four tiles.
    for (int r = 0; r * th < image.rows; ++r) {
        blocks->m_blockImgs.emplace_back();
        for (int c = 0; c * tw < image.cols; ++c) {
            ImageTile tile;
            // The clone gives each tile pixels of its own, so a tile can be changed or dropped
            // without affecting the image it is compared with.
            tile.pixels.m_mat = image(cv::Rect(c * tw, r * th, tw, th)).clone();
            tile.isUntouched = false;
            blocks->m_blockImgs.back().push_back(tile);
        }
    }
    return blocks;
}

// Textbook bilinear interpolation in double.
double Reference(const cv::Mat& m, float x, float y, int ch) {
    // Truncation equals rounding down only for positions that are not negative, and the pixels at
    // x0 + 1 and y0 + 1 must exist, so x and y have to stay below the last column and row.
    const int x0 = int(x), y0 = int(y);
    const double dx = x - x0, dy = y - y0;
    auto p = [&](int px, int py) { return double(m.ptr<uint8_t>(py)[px * m.channels() + ch]); };
    return (1 - dx) * (1 - dy) * p(x0, y0) + dx * (1 - dy) * p(x0 + 1, y0) + (1 - dx) * dy * p(x0, y0 + 1) +
           dx * dy * p(x0 + 1, y0 + 1);
}

// Positions on and next to tile boundaries of 7 x 5 tiles, with fractions.
std::vector<cv::Point2f> BoundaryPositions(int cols, int rows) {
    std::vector<cv::Point2f> out;
    const float fractions[] = {0.0f, 0.25f, 0.5f, 0.999f};
    // The loops stop one short of the last column and row to leave room for the right and lower
    // neighbours. The filter keeps the last two columns or rows of each tile, plus (1, 1) as an
    // inner point. The y fraction follows from the position: at x = 6, y = 4 its index is 10 % 4 =
    // 2, which gives y = 4.5 for all four x fractions.
    for (int x = 0; x + 1 < cols; ++x)
        for (int y = 0; y + 1 < rows; ++y)
            if (x % 7 >= 5 || y % 5 >= 3 || (x == 1 && y == 1))
                for (float fx : fractions) out.push_back({x + fx, y + fractions[(y + x) % 4]});
    return out;
}

}  // namespace

TEST(SamplerTest, ImageSamplesMatchTheReference) {
    for (int type : {CV_8UC1, CV_8UC3}) {
        const cv::Mat image = RandomImage(20, 28, type, 99);
        for (const cv::Point2f& p : BoundaryPositions(28, 20)) {
            uint8_t out[3];
            if (type == CV_8UC1) {
                SampleGrayPixelBilinear(p.x, p.y, image, out[0]);
            } else {
                SampleColorPixelBilinear(p.x, p.y, image, out);
            }
            for (int ch = 0; ch < image.channels(); ++ch) {
                // Truncation of a float evaluation: at most one below, never above.
                const double ref = Reference(image, p.x, p.y, ch);
                // The 1e-3 absorbs float rounding. If the exact value is 110 and the float sum is
                // 109.9999, truncation stores 109, which the lower bound floor(110.001) - 1 = 109
                // still admits.
                EXPECT_LE(out[ch], ref + 1e-3) << p;
                EXPECT_GE(out[ch], std::floor(ref + 1e-3) - 1) << p;
            }
        }
    }
}

TEST(SamplerTest, TiledSamplesEqualImageSamplesAcrossTileBoundaries) {
    for (int type : {CV_8UC1, CV_8UC3}) {
        SCOPED_TRACE(type == CV_8UC1 ? "grey" : "colour");
        const cv::Mat image = RandomImage(20, 28, type, 7);
        const auto blocks = Tiled(image, 7, 5);
        for (const cv::Point2f& p : BoundaryPositions(28, 20)) {
            // Zeroed because the grey samplers write just the first element, while the comparison
            // below covers all three.
            uint8_t fromImage[3] = {0, 0, 0}, fromTiles[3] = {0, 0, 0};
            if (type == CV_8UC1) {
                SampleGrayPixelBilinear(p.x, p.y, image, fromImage[0]);
                SampleGrayPixelBilinearInBlocks(p.x, p.y, *blocks, fromTiles[0]);
            } else {
                SampleColorPixelBilinear(p.x, p.y, image, fromImage);
                SampleColorPixelBilinearInBlocks(p.x, p.y, *blocks, fromTiles);
            }
            // Equality is exact, so both samplers have to round alike. The conversion to int makes
            // a failure print numbers instead of characters.
            EXPECT_EQ(std::vector<int>(fromImage, fromImage + 3), std::vector<int>(fromTiles, fromTiles + 3)) << p;
        }
    }
}

TEST(SamplerTest, LastPixelOfATileReadsTheRightLowerAndDiagonalTiles) {
    cv::Mat image(10, 14, CV_8UC1, cv::Scalar(0));
    image.at<uint8_t>(4, 6) = 40;   // last column and row of tile (0, 0)
    image.at<uint8_t>(4, 7) = 80;   // (0, 4) of the tile to the right
    image.at<uint8_t>(5, 6) = 120;  // (6, 0) of the tile below
    image.at<uint8_t>(5, 7) = 200;  // (0, 0) of the tile diagonally below right
    const auto blocks = Tiled(image, 7, 5);
    uint8_t v = 0;
    // The four pixels weigh 0.25 each, which float holds exactly, so truncation loses nothing. The
    // rest of the image is zero, so a missed tile lowers the result: without the diagonal one it
    // would be 60.
    SampleGrayPixelBilinearInBlocks(6.5f, 4.5f, *blocks, v);
    EXPECT_EQ(v, 110);  // (40 + 80 + 120 + 200) / 4
}

TEST(SamplerTest, AnUnfilledNeighbourMakesTheSampleUnfilled) {
    struct Case {
        const char* name;
        cv::Point unfilled;  // which pixel holds the unfilled colour
        cv::Point2f at;
        bool unfilledResult;
    };
    // A sample at (x, y) looks at the 2 x 2 pixels from its truncated position, whatever their
    // weights. At (2, 2) the right neighbour weighs zero and still counts, and at (2.9, 2.9) the
    // pixel itself weighs just 0.01. At x = 2.5 columns 2 and 3 are read, so column 4 has no
    // effect.
    const Case cases[] = {
        {"weight zero right neighbour", {3, 2}, {2.0f, 2.0f}, true},
        {"diagonal neighbour", {3, 3}, {2.5f, 2.5f}, true},
        {"the pixel itself", {2, 2}, {2.9f, 2.9f}, true},
        {"two pixels away", {4, 2}, {2.5f, 2.5f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat grey(6, 6, CV_8UC1, cv::Scalar(100));
        grey.at<uint8_t>(c.unfilled) = kUnfilledGray;
        cv::Mat colour(6, 6, CV_8UC3, cv::Scalar(100, 100, 100));
        colour.at<cv::Vec3b>(c.unfilled) = cv::Vec3b(237, 233, 233);
        uint8_t g = 0, bgr[3] = {0, 0, 0};
        SampleGrayPixelBilinear(c.at.x, c.at.y, grey, g);
        SampleColorPixelBilinear(c.at.x, c.at.y, colour, bgr);
        EXPECT_EQ(g == kUnfilledGray, c.unfilledResult);
        EXPECT_EQ(bgr[0] == 237 && bgr[1] == 233 && bgr[2] == 233, c.unfilledResult);
        // Tiles of 3 x 3 put a boundary between pixels 2 and 3, so the same cases now take their
        // neighbours from other tiles.
        const auto greyTiles = Tiled(grey, 3, 3);
        const auto colourTiles = Tiled(colour, 3, 3);
        SampleGrayPixelBilinearInBlocks(c.at.x, c.at.y, *greyTiles, g);
        SampleColorPixelBilinearInBlocks(c.at.x, c.at.y, *colourTiles, bgr);
        EXPECT_EQ(g == kUnfilledGray, c.unfilledResult);
        EXPECT_EQ(bgr[0] == 237 && bgr[1] == 233 && bgr[2] == 233, c.unfilledResult);
    }
    // Only the exact colour is unfilled: (237, 233, 234) is a painted pixel.
    cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(237, 233, 234));
    uint8_t bgr[3];
    // Equal weights of 0.25 reproduce a uniform colour exactly, so the one differing channel
    // survives the sampling.
    SampleColorPixelBilinear(1.5f, 1.5f, colour, bgr);
    EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{237, 233, 234}));
}

TEST(SamplerTest, TilesOutsideTheGridOrNotInMemoryReadAsUnfilled) {
    const cv::Mat image = RandomImage(10, 14, CV_8UC3, 3);
    const auto blocks = Tiled(image, 7, 5);
    // Tile row 1, column 1 holds image columns 7 to 13 and rows 5 to 9. The sample at (6.5, 4.5)
    // touches it only through pixel (7, 5).
    blocks->m_blockImgs[1][1].pixels = QVMatrix();  // offloaded tile
    blocks->m_blockImgs[1][1].isSaved = true;
    uint8_t bgr[3];
    SampleColorPixelBilinearInBlocks(6.5f, 4.5f, *blocks, bgr);  // diagonal neighbour offloaded
    EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{237, 233, 233}));
    // Column 13 is the last one, so its right neighbour would lie in a third tile column that the
    // grid does not have.
    SampleColorPixelBilinearInBlocks(13.5f, 2.0f, *blocks, bgr);  // right neighbour past the grid
    EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{237, 233, 233}));
    // Converting 3e9f to a 32-bit int is undefined in C++, so such a position has to be recognised
    // before it becomes a tile index.
    SampleColorPixelBilinearInBlocks(3e9f, -1e9f, *blocks, bgr);  // far off the grid
    EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{237, 233, 233}));
    // The random pixels are at most 230, so a correctly filled sample cannot equal the unfilled
    // colour by chance.
    SampleColorPixelBilinearInBlocks(2.5f, 2.5f, *blocks, bgr);  // all in tile (0, 0)
    EXPECT_NE(std::vector<int>(bgr, bgr + 3), (std::vector<int>{237, 233, 233}));
}

TEST(BlockImageLayoutTest, FreshCanvasAndTileCopies) {
    BlockImage colour(200, 200, 0.5f, false);
    EXPECT_EQ(colour.GetColumnCount(), 0);
    EXPECT_EQ(colour.originX, 0);
    EXPECT_EQ(colour.contentMaxY, 0);
    ASSERT_EQ(colour.backgroundTile.m_mat.size(), cv::Size(200, 200));
    EXPECT_EQ(colour.backgroundTile.m_mat.at<cv::Vec3b>(199, 0), cv::Vec3b(237, 233, 233));
    // Width and height differ so that swapping them would show, both in the size and in the access
    // to the last row and column.
    BlockImage grey(20, 10, 1.0f, true);
    EXPECT_EQ(grey.backgroundTile.m_mat.size(), cv::Size(20, 10));
    EXPECT_EQ(grey.backgroundTile.m_mat.at<uint8_t>(9, 19), 237);

    ImageTile tile;
    EXPECT_TRUE(tile.isUntouched);
    EXPECT_FALSE(tile.HasPixels());
    tile.pixels.m_mat = cv::Mat(2, 2, CV_8UC1, cv::Scalar(9));
    tile.filePath = "t.bmp";
    // Copying a cv::Mat by itself shares the pixel buffer, so the tile's copy has to clone it;
    // otherwise the write below would also change the source tile.
    ImageTile copy(tile);
    copy.pixels.m_mat.at<uint8_t>(0, 0) = 1;  // deep copy: the source keeps its pixels
    EXPECT_EQ(tile.pixels.m_mat.at<uint8_t>(0, 0), 9);
    EXPECT_EQ(copy.filePath, "t.bmp");
}
