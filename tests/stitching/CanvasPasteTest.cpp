// Frames and canvases pasted through known warps: the assembled mosaic must
// be the panorama sampled at the canvas scale.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "stitching/CanvasTestSupport.h"

namespace {

using namespace canvastest;
using quenvale::ImageTile;

// What a sweep of integer translations must give at grid pixel (gx, gy):
// the panorama at the reference point trunc((g - origin) / scale) when some
// frame's interior (all but its last column and row) holds that point, else
// the unfilled colour.
cv::Mat ExpectedMosaic(const BlockImage& canvas, const cv::Mat& pano, const std::vector<fixtures::SweepFrame>& frames) {
    const cv::Size frameSize = frames.front().image.size();
    cv::Mat expected(canvas.GridHeight(), canvas.GridWidth(), pano.type());
    for (int gy = 0; gy < expected.rows; ++gy) {
        const int y = int(std::trunc(float(gy - canvas.originY) / canvas.scale));
        for (int gx = 0; gx < expected.cols; ++gx) {
            const int x = int(std::trunc(float(gx - canvas.originX) / canvas.scale));
            bool covered = false;
            for (const auto& f : frames)
                covered = covered || (x >= f.offset.x && x <= f.offset.x + frameSize.width - 2 && y >= f.offset.y &&
                                      y <= f.offset.y + frameSize.height - 2);
            if (pano.channels() == 1) {
                expected.at<uint8_t>(gy, gx) = covered ? pano.at<uint8_t>(y, x) : fixtures::kUnfilledGray;
            } else {
                expected.at<cv::Vec3b>(gy, gx) = covered ? pano.at<cv::Vec3b>(y, x) : fixtures::kUnfilledColor;
            }
        }
    }
    return expected;
}

struct SweepCase {
    const char* name;
    bool gray;
    float scale;
};

class IntegerSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(IntegerSweep, AssembledMosaicIsThePanoramaExactly) {
    const SweepCase& c = GetParam();
    // Even frame sizes and offsets keep the last frame column inside the
    // outline at scale 0.5 as well.
    const cv::Mat pano = fixtures::MakeNoisePanorama(2200, 700, c.gray, 11);
    const auto frames = fixtures::CutSweep(pano, {640, 480}, 170, 0, 5);
    std::vector<fixtures::SweepFrame> wobbled = frames;
    for (size_t k = 0; k < wobbled.size(); ++k) {
        wobbled[k].offset.y = 40 + 20 * int(k % 5);
        wobbled[k].image = pano(cv::Rect(wobbled[k].offset, cv::Size(640, 480))).clone();
    }
    BlockImage canvas(200, 200, c.scale, c.gray);
    PasteSweep(canvas, wobbled);
    std::unique_ptr<QVMatrix> assembled(canvas.AssembleImage());
    const cv::Mat expected = ExpectedMosaic(canvas, pano, wobbled);
    ASSERT_EQ(assembled->m_mat.size(), expected.size());
    EXPECT_EQ(cv::norm(assembled->m_mat, expected, cv::NORM_INF), 0.0);
    // The content box is the union of the frame outlines at the scale.
    EXPECT_EQ(canvas.contentMinX, 0);
    EXPECT_EQ(canvas.contentMaxX, int((wobbled.back().offset.x + 639) * c.scale));
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerSweep,
                         ::testing::Values(SweepCase{"colourFull", false, 1.0f}, SweepCase{"greyFull", true, 1.0f},
                                           SweepCase{"colourHalf", false, 0.5f}, SweepCase{"greyHalf", true, 0.5f}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WarpCase {
    const char* name;
    bool gray;
    float scale;
    cv::Matx33d step;  // frame k's warp is step^k placed at (300, 200)
};

class SmoothSweep : public ::testing::TestWithParam<WarpCase> {};

// Sub-pixel, rotated and perspective warps: every painted pixel is the scene
// within two levels, and no pixel well inside a frame stays unfilled.
TEST_P(SmoothSweep, PaintedPixelsFollowTheScene) {
    const WarpCase& c = GetParam();
    const cv::Size frameSize(600, 440);
    std::vector<cv::Matx33d> warps;
    cv::Matx33d w = fixtures::Translation(300.0, 200.0);
    for (int k = 0; k < 5; ++k, w = c.step * w) warps.push_back(w);
    BlockImage canvas(200, 200, c.scale, c.gray);
    for (const auto& warp : warps)
        canvas.PasteImage(QVMatrix(fixtures::RenderSmoothFrame(frameSize, warp, c.gray)), MappingFor(warp), false);
    std::unique_ptr<QVMatrix> assembled(canvas.AssembleImage());
    const cv::Mat& m = assembled->m_mat;
    int painted = 0, holes = 0, worst = 0;
    for (int gy = 0; gy < m.rows; ++gy) {
        for (int gx = 0; gx < m.cols; ++gx) {
            const double x = std::trunc(float(gx - canvas.originX) / canvas.scale);
            const double y = std::trunc(float(gy - canvas.originY) / canvas.scale);
            if (IsUnfilledPixel(m, gx, gy)) {
                for (const auto& warp : warps) {
                    const cv::Vec3d p = warp.inv() * cv::Vec3d(x, y, 1.0);
                    const double u = p[0] / p[2], v = p[1] / p[2];
                    if (u > 2 && v > 2 && u < frameSize.width - 3 && v < frameSize.height - 3) ++holes;
                }
                continue;
            }
            ++painted;
            if (c.gray) {
                worst = std::max(worst, int(std::fabs(m.at<uint8_t>(gy, gx) - fixtures::SmoothSceneGray(x, y))));
            } else {
                const cv::Vec3d scene = fixtures::SmoothSceneColor(x, y);
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, int(std::fabs(m.at<cv::Vec3b>(gy, gx)[k] - scene[k])));
            }
        }
    }
    EXPECT_GT(painted, int(frameSize.area() * c.scale * c.scale));
    EXPECT_EQ(holes, 0);
    EXPECT_LE(worst, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothSweep,
    ::testing::Values(WarpCase{"subPixelColour", false, 1.0f, fixtures::Translation(173.25, 10.5)},
                      WarpCase{"subPixelGreyHalf", true, 0.5f, fixtures::Translation(-181.75, 7.125)},
                      WarpCase{"rotatedColourHalf", false, 0.5f,
                               cv::Matx33d(0.9986, -0.0523, 180.3, 0.0523, 0.9986, -4.7, 0, 0, 1)},
                      WarpCase{"perspectiveGrey", true, 1.0f,
                               cv::Matx33d(1.01, 0.02, 150.5, -0.01, 0.99, 12.25, 2e-5, -1e-5, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasPaste, AffineAndThreeRowWarpsPaintTheSame) {
    const cv::Matx33d warp(0.9986, -0.0523, 40.3, 0.0523, 0.9986, 20.7, 0, 0, 1);
    const cv::Mat frame = fixtures::RenderSmoothFrame({500, 400}, warp, false);
    BlockImage a(200, 200, 1.0f, false), b(200, 200, 1.0f, false);
    a.PasteImage(QVMatrix(frame), MappingFor(warp), false);
    b.PasteImage(QVMatrix(frame), MappingFor2x3(warp), false);
    std::unique_ptr<QVMatrix> ia(a.AssembleImage()), ib(b.AssembleImage());
    ASSERT_EQ(ia->m_mat.size(), ib->m_mat.size());
    EXPECT_EQ(cv::norm(ia->m_mat, ib->m_mat, cv::NORM_INF), 0.0);
}

TEST(CanvasPaste, PartlyCoveredTileIsRenderedAgainByTheNextPaste) {
    const cv::Mat pano = fixtures::MakeNoisePanorama(900, 500, false, 2);
    BlockImage canvas(200, 200, 1.0f, false);
    const fixtures::SweepFrame first{{0, 0}, pano(cv::Rect(0, 0, 500, 400)).clone()};
    const fixtures::SweepFrame second{{300, 0}, pano(cv::Rect(300, 0, 500, 400)).clone()};
    PasteSweep(canvas, {first});
    // Tile (row 0, column 2) spans x 400..600: only partly under frame 0.
    EXPECT_FALSE(canvas.m_blockImgs[0][2].isComplete);
    EXPECT_TRUE(canvas.m_blockImgs[0][0].isComplete);
    PasteSweep(canvas, {second});
    EXPECT_TRUE(canvas.m_blockImgs[0][2].isComplete);
    std::unique_ptr<QVMatrix> assembled(canvas.AssembleImage());
    EXPECT_EQ(cv::norm(assembled->m_mat(cv::Rect(0, 0, 799, 399)), pano(cv::Rect(0, 0, 799, 399)), cv::NORM_INF), 0.0);
}

TEST(CanvasPaste, SourceHoleKeepsTileIncomplete) {
    cv::Mat frame = fixtures::MakeNoisePanorama(600, 600, true, 9);
    frame(cv::Rect(300, 300, 2, 2)).setTo(fixtures::kUnfilledGray);  // a 2 x 2 unfilled block
    BlockImage canvas(200, 200, 1.0f, true);
    canvas.PasteImage(QVMatrix(frame), MappingFor(cv::Matx33d::eye()), false);
    EXPECT_TRUE(canvas.m_blockImgs[0][0].isComplete);
    EXPECT_FALSE(canvas.m_blockImgs[1][1].isComplete);
}

TEST(CanvasPaste, NegativeGrowthKeepsEarlierPixels) {
    const cv::Mat pano = fixtures::MakeNoisePanorama(1000, 500, false, 21);
    BlockImage canvas(200, 200, 1.0f, false);
    // The reference frame is the right one; the next lies to its left.
    const cv::Mat right = pano(cv::Rect(400, 50, 500, 400)).clone(), left = pano(cv::Rect(0, 50, 500, 400)).clone();
    canvas.PasteImage(QVMatrix(right), MappingFor(cv::Matx33d::eye()), false);
    const ImageTile before = canvas.m_blockImgs[0][0];
    canvas.PasteImage(QVMatrix(left), MappingFor(fixtures::Translation(-400, 0)), false);
    // x = -400 lies 400 pixels left: (400 / 200) + 1 = 3 columns are added.
    EXPECT_EQ(canvas.originX, 600);
    EXPECT_EQ(cv::norm(canvas.m_blockImgs[0][3].pixels.m_mat, before.pixels.m_mat, cv::NORM_INF), 0.0);
    EXPECT_EQ(canvas.contentMinX, -400);
    std::unique_ptr<QVMatrix> assembled(canvas.AssembleImage());
    EXPECT_EQ(cv::norm(assembled->m_mat(cv::Rect(200, 0, 899, 399)), pano(cv::Rect(0, 50, 899, 399)), cv::NORM_INF), 0.0);
}

TEST(CanvasPaste, ExtendOnlyGrowsWithoutPainting) {
    const cv::Mat frame = fixtures::MakeNoisePanorama(500, 300, false, 1);
    BlockImage canvas(200, 200, 1.0f, false);
    canvas.PasteImage(QVMatrix(frame), MappingFor(fixtures::Translation(-10, 0)), true);
    EXPECT_EQ(canvas.GetColumnCount(), 4);
    EXPECT_EQ(canvas.contentMinX, 0);  // PasteImage leaves the box alone
    for (const auto& row : canvas.m_blockImgs)
        for (const ImageTile& t : row) EXPECT_TRUE(t.isUntouched);
    BlockImage source(200, 200, 1.0f, false);
    source.PasteImage(QVMatrix(frame), MappingFor(cv::Matx33d::eye()), false);
    BlockImage target(200, 200, 1.0f, false);
    target.PasteBlockImage(source, MappingFor(fixtures::Translation(-30, 0)), true);
    EXPECT_EQ(target.contentMinX, -30);  // PasteBlockImage widens it
    EXPECT_TRUE(target.m_blockImgs[0][0].isUntouched);
}

TEST(CanvasPaste, CanvasPastedIntoCanvasKeepsItsPixels) {
    const cv::Mat pano = fixtures::MakeNoisePanorama(1600, 600, false, 8);
    const auto frames = fixtures::CutSweep(pano, {600, 450}, 250, 0, 1);
    BlockImage source(200, 200, 1.0f, false);
    PasteSweep(source, frames);
    BlockImage target(200, 200, 1.0f, false);
    target.PasteBlockImage(source, MappingFor(cv::Matx33d::eye()), false);
    std::unique_ptr<QVMatrix> a(source.AssembleImage()), b(target.AssembleImage());
    // Inside the source's content box (less its last column and row, which
    // have no right or lower neighbour) the target is the source.
    const cv::Rect inner(source.contentMinX + source.originX, source.contentMinY + source.originY,
                         source.contentMaxX - source.contentMinX - 1, source.contentMaxY - source.contentMinY - 1);
    const cv::Rect innerTarget = inner - cv::Point(source.originX, source.originY) + cv::Point(target.originX, target.originY);
    EXPECT_EQ(cv::norm(a->m_mat(inner), b->m_mat(innerTarget), cv::NORM_INF), 0.0);
}

// A canvas pasted into another through a rotation samples the same pixels
// as its assembled picture pasted as a frame through that warp: each row of
// the target crosses the source's tile borders many times, so a pixel taken
// from the wrong source tile shows. Positions on a source tile's last column
// or row differ by design (the canvas copies them, having no neighbour in the
// tile), so the pixels whose source lies there are left out; so is a source
// tile never painted (its pixels stay unfilled both ways).
struct CanvasSourceCase {
    const char* name;
    bool gray;
    bool perspective;
};

class CanvasSource : public ::testing::TestWithParam<CanvasSourceCase> {};

TEST_P(CanvasSource, SamplesWhatItsAssembledPictureGives) {
    const CanvasSourceCase& c = GetParam();
    // Source: 3 x 2 tiles at scale 1 and origin 0, with a hole around tile
    // (row 1, column 1) never painted; the content box spans the whole grid.
    const cv::Mat pano = fixtures::MakeNoisePanorama(600, 400, c.gray, 21);
    BlockImage source(200, 200, 1.0f, c.gray);
    for (const cv::Rect r : {cv::Rect(0, 0, 600, 200), cv::Rect(0, 200, 150, 200), cv::Rect(450, 200, 150, 200)})
        source.PasteImage(QVMatrix(pano(r).clone()), MappingFor(fixtures::Translation(r.x, r.y)), false);
    ASSERT_EQ(source.originX, 0);
    ASSERT_EQ(source.originY, 0);
    std::unique_ptr<QVMatrix> picture(source.AssembleImage());
    ASSERT_EQ(picture->m_mat.size(), cv::Size(600, 400));

    const double a = 7.0 * CV_PI / 180.0;
    cv::Matx33d warp(std::cos(a), -std::sin(a), 90.0, std::sin(a), std::cos(a), 30.0, 0, 0, 1);
    if (c.perspective) {
        warp(2, 0) = 2e-5;
        warp(2, 1) = -1e-5;
    }
    BlockImage fromCanvas(200, 200, 1.0f, c.gray), fromPicture(200, 200, 1.0f, c.gray);
    ASSERT_TRUE(fromCanvas.PasteBlockImage(source, MappingFor(warp), false));
    ASSERT_TRUE(fromPicture.PasteImage(*picture, MappingFor(warp), false));
    ASSERT_EQ(fromCanvas.originX, fromPicture.originX);
    ASSERT_EQ(fromCanvas.originY, fromPicture.originY);
    std::unique_ptr<QVMatrix> a1(fromCanvas.AssembleImage()), a2(fromPicture.AssembleImage());
    ASSERT_EQ(a1->m_mat.size(), a2->m_mat.size());

    const cv::Matx33d inverse = warp.inv();
    int compared = 0, differing = 0;
    for (int gy = 0; gy < a1->m_mat.rows; ++gy) {
        for (int gx = 0; gx < a1->m_mat.cols; ++gx) {
            const cv::Vec3d p = inverse * cv::Vec3d(gx - fromCanvas.originX, gy - fromCanvas.originY, 1.0);
            const double x = p[0] / p[2], y = p[1] / p[2];
            if (!(x > -1.0 && y > -1.0 && x < 599.0 && y < 399.0)) continue;
            const int ix = int(x), iy = int(y);
            // A tile's last column or row, with a margin for the rounding of
            // this check against the canvas's own.
            const auto nearTileEdge = [](int v) { return v % 200 >= 197 || v % 200 <= 1; };
            if (nearTileEdge(ix) || nearTileEdge(iy)) continue;
            ++compared;
            const bool same = c.gray ? a1->m_mat.at<uint8_t>(gy, gx) == a2->m_mat.at<uint8_t>(gy, gx)
                                     : a1->m_mat.at<cv::Vec3b>(gy, gx) == a2->m_mat.at<cv::Vec3b>(gy, gx);
            if (!same) ++differing;
        }
    }
    EXPECT_GT(compared, 150000);
    EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CanvasSource,
                         ::testing::Values(CanvasSourceCase{"colourAffine", false, false},
                                           CanvasSourceCase{"greyAffine", true, false},
                                           CanvasSourceCase{"colourPerspective", false, true},
                                           CanvasSourceCase{"greyPerspective", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScaledCase {
    const char* name;
    float factor;
};

class ScaledCopy : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(ScaledCopy, TilesHaveTheCopysExactSize) {
    const float f = GetParam().factor;
    const cv::Mat pano = fixtures::MakeNoisePanorama(1200, 500, false, 13);
    BlockImage canvas(200, 200, 1.0f, false);
    PasteSweep(canvas, fixtures::CutSweep(pano, {600, 450}, 300, 0, 2));
    std::unique_ptr<BlockImage> copy(canvas.CreateScaledCopy(f));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->tileWidth, int(200 * f));
    EXPECT_FLOAT_EQ(copy->scale, f);
    EXPECT_EQ(copy->originX, int(float(canvas.originX) * f));
    EXPECT_EQ(copy->contentMaxX, int(float(canvas.contentMaxX) * f));
    for (const auto& row : copy->m_blockImgs)
        for (const ImageTile& t : row) {
            EXPECT_TRUE(t.isUntouched);
            if (t.HasPixels()) {
                EXPECT_EQ(t.pixels.m_mat.size(), cv::Size(copy->tileWidth, copy->tileHeight));
            }
        }
    std::unique_ptr<QVMatrix> assembled(copy->AssembleImage());
    EXPECT_EQ(assembled->Cols(), copy->tileWidth * canvas.GetColumnCount());
    // The copy's pixels, not the background, make its picture.
    std::unique_ptr<QVMatrix> original(canvas.AssembleImage());
    cv::Mat shrunk;
    cv::resize(original->m_mat(cv::Rect(0, 0, 200, 200)), shrunk, cv::Size(copy->tileWidth, copy->tileHeight), 0, 0,
               cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(assembled->m_mat(cv::Rect(0, 0, copy->tileWidth, copy->tileHeight)), shrunk, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaledCopy,
                         ::testing::Values(ScaledCase{"half", 0.5f}, ScaledCase{"roundsUpOnResize", 0.6875f},
                                           ScaledCase{"quarter", 0.25f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasPaste, CopiedTilesArePixelCopies) {
    BlockImage canvas(200, 200, 1.0f, false);
    canvas.PasteImage(QVMatrix(fixtures::MakeNoisePanorama(300, 300, false, 5)), MappingFor(cv::Matx33d::eye()), false);
    BlockImage other(200, 200, 1.0f, false);
    canvas.CopyTo(&other);
    ASSERT_EQ(other.RowCount(), canvas.RowCount());
    other.m_blockImgs[0][0].pixels.m_mat.setTo(0);
    EXPECT_NE(canvas.m_blockImgs[0][0].pixels.m_mat.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));
}

}  // namespace
