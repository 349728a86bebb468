// RenderTile against a plain per-pixel rendering written straight from the
// rule: content point -> reference point -> inverse warp in double -> float
// source position -> bounds -> scalar bilinear sample with the unfilled rule.
// The fast path gathers a row and blends four samples at a time; every byte
// and the hole flag must come out the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "fixtures/PanoramaScenes.h"
#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/geometry/Tools.h"

namespace {

using quenvale::BlockImage;
using quenvale::MappingInfo;
using quenvale::QVMatrix;

bool Unfilled(const uint8_t* p, int c) {
    return c == 1 ? p[0] == 237 : (p[0] == 237 && p[1] == 233 && p[2] == 233);
}

void SetUnfilled(uint8_t* p, int c) {
    p[0] = 237;
    if (c == 3) p[1] = p[2] = 233;
}

// The scalar sample of an image at (x, y), 0 <= x0 + 1 < cols, 0 <= y0 + 1 < rows.
void ReferenceSample(const cv::Mat& m, float x, float y, uint8_t* out) {
    const int c = m.channels(), x0 = int(x), y0 = int(y);
    const uint8_t* n[4] = {m.ptr<uint8_t>(y0) + x0 * c, m.ptr<uint8_t>(y0) + (x0 + 1) * c,
                           m.ptr<uint8_t>(y0 + 1) + (x0 + 1) * c, m.ptr<uint8_t>(y0 + 1) + x0 * c};
    for (const uint8_t* p : n)
        if (Unfilled(p, c)) return SetUnfilled(out, c);
    const float dx = x - x0, dy = y - y0;
    for (int k = 0; k < c; ++k) {
        const int p00 = n[0][k], p10 = n[1][k], p11 = n[2][k], p01 = n[3][k];
        const float v = p00 * (1.0f - dx - dy) + p10 * dx + p01 * dy + float(p11 + p00 - p01 - p10) * dx * dy;
        out[k] = uint8_t(std::min(255, std::max(0, int(v))));
    }
}

bool IsHoleAt(const cv::Mat& m, int x0, int y0) {
    const int c = m.channels();
    return Unfilled(m.ptr<uint8_t>(y0) + x0 * c, c) && Unfilled(m.ptr<uint8_t>(y0) + (x0 + 1) * c, c) &&
           Unfilled(m.ptr<uint8_t>(y0 + 1) + x0 * c, c) && Unfilled(m.ptr<uint8_t>(y0 + 1) + (x0 + 1) * c, c);
}

// The tile's pixels as RenderTile would leave them, one pixel at a time.
bool ReferenceRender(const BlockImage& canvas, int column, int row, const cv::Mat* frame, BlockImage* source,
                     const double inv[9], bool perspective, cv::Mat& dst) {
    const int c = dst.channels();
    const int width = source ? source->GridWidth() : frame->cols, height = source ? source->GridHeight() : frame->rows;
    bool noHole = true;
    for (int py = 0; py < canvas.tileHeight; ++py)
        for (int px = 0; px < canvas.tileWidth; ++px) {
            uint8_t* out = dst.ptr<uint8_t>(py) + px * c;
            if (!Unfilled(out, c)) continue;
            const double x = std::trunc(float(column * canvas.tileWidth - canvas.originX + px) / canvas.scale);
            const double y = std::trunc(float(row * canvas.tileHeight - canvas.originY + py) / canvas.scale);
            double nx = inv[0] * x + inv[1] * y + inv[2], ny = inv[3] * x + inv[4] * y + inv[5];
            if (perspective) {
                const double w = inv[6] * x + inv[7] * y + inv[8];
                nx /= w;
                ny /= w;
            }
            float X = float(nx), Y = float(ny);
            if (source) {
                X = X * source->scale + float(source->originX);
                Y = Y * source->scale + float(source->originY);
            }
            if (!(X > -1.0f && double(X) < width - 1.0 && Y > -1.0f && double(Y) < height - 1.0)) continue;
            const int ix = int(X), iy = int(Y);
            const bool holeTested = ix != 0 && ix != width - 2 && iy != 0 && iy != height - 2;
            const cv::Mat* m = frame;
            float sx = X, sy = Y;
            if (source) {
                const int sc = ix / source->tileWidth, sr = iy / source->tileHeight;
                const int lx = ix % source->tileWidth, ly = iy % source->tileHeight;
                const auto& tile = source->m_blockImgs[sr][sc];
                if (tile.isUntouched) continue;
                m = &tile.pixels.m_mat;
                if (lx + 1 == source->tileWidth || ly + 1 == source->tileHeight) {
                    std::copy_n(m->ptr<uint8_t>(ly) + lx * c, c, out);
                    continue;
                }
                sx = X - float(sc * source->tileWidth);
                sy = Y - float(sr * source->tileHeight);
            }
            ReferenceSample(*m, sx, sy, out);
            if (holeTested && Unfilled(out, c) && IsHoleAt(*m, int(sx), int(sy))) noHole = false;
        }
    return noHole;
}

// A noise frame with scattered unfilled pixels and a few unfilled 2 x 2 blocks
// (holes), so that every branch of the unfilled rule is met.
cv::Mat MakeFrame(int width, int height, bool gray, std::mt19937& rng) {
    cv::Mat frame = fixtures::MakeNoisePanorama(width, height, gray, rng());
    const int c = gray ? 1 : 3;
    std::uniform_int_distribution<int> rx(0, width - 2), ry(0, height - 2);
    for (int k = 0; k < width * height / 40; ++k) SetUnfilled(frame.ptr<uint8_t>(ry(rng)) + rx(rng) * c, c);
    for (int k = 0; k < 6; ++k) {
        const int x = rx(rng), y = ry(rng);
        for (int d = 0; d < 4; ++d) SetUnfilled(frame.ptr<uint8_t>(y + d / 2) + (x + d % 2) * c, c);
    }
    return frame;
}

// A random warp from frame (or source reference) pixels to reference pixels:
// rotation, zoom, shift, and a perspective part when asked; 2 x 3 or 3 x 3.
MappingInfo RandomWarp(std::mt19937& rng, bool perspective, bool twoRows) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double angle = 0.6 * u(rng), zoom = 1.0 + 0.4 * u(rng);
    cv::Matx33d w(zoom * std::cos(angle), -zoom * std::sin(angle), 40.0 * u(rng), zoom * std::sin(angle),
                  zoom * std::cos(angle), 40.0 * u(rng), 0, 0, 1);
    if (perspective) {
        w(2, 0) = 1e-3 * u(rng);
        w(2, 1) = 1e-3 * u(rng);
    }
    MappingInfo info;
    cv::Mat m(w);
    info.warpMat.Reset(new QVMatrix(twoRows ? cv::Mat(m.rowRange(0, 2).clone()) : m));
    return info;
}

// Renders every tile of a grid that reaches past the source on all sides and
// compares each with the reference; returns the number of tiles compared.
int CompareGrid(BlockImage& canvas, const cv::Mat* frame, BlockImage* source, const MappingInfo& info) {
    double inv[9];
    bool perspective = false;
    EXPECT_TRUE(quenvale::InvertWarpMatrix(info.Warp(), inv, perspective));
    const QVMatrix image(frame ? *frame : cv::Mat());
    int compared = 0;
    for (int r = 0; r < canvas.RowCount(); ++r)
        for (int col = 0; col < canvas.GetColumnCount(); ++col) {
            auto& tile = canvas.m_blockImgs[r][col];
            cv::Mat expected = tile.isUntouched ? canvas.backgroundTile.m_mat.clone() : tile.pixels.m_mat.clone();
            const bool refNoHole = ReferenceRender(canvas, col, r, frame, source, inv, perspective, expected);
            const bool noHole = canvas.RenderTile(col, r, frame ? &image : nullptr, source, info);
            EXPECT_EQ(noHole, refNoHole) << "tile " << col << "," << r;
            EXPECT_EQ(cv::norm(tile.pixels.m_mat, expected, cv::NORM_INF), 0.0) << "tile " << col << "," << r;
            ++compared;
        }
    return compared;
}

struct Case {
    const char* name;
    bool gray, perspective, twoRows;
};

class RenderTileDifferential : public ::testing::TestWithParam<Case> {};

// Random frames, warps, scales and tile sizes; each canvas is rendered twice
// through two warps, so the second pass meets painted pixels it must keep.
TEST_P(RenderTileDifferential, FromFrameMatchesPerPixelReference) {
    const Case& tc = GetParam();
    std::mt19937 rng(1234);
    const float scales[] = {0.5f, 1.0f, 0.37f, 1.6f};
    for (int trial = 0; trial < 12; ++trial) {
        const cv::Mat frame = MakeFrame(60 + int(rng() % 50), 40 + int(rng() % 50), tc.gray, rng);
        BlockImage canvas(9 + int(rng() % 30), 7 + int(rng() % 30), scales[trial % 4], tc.gray);
        canvas.ExtendGrid(0, 6, 0, 6);
        canvas.originX = canvas.tileWidth * int(rng() % 3);
        canvas.originY = canvas.tileHeight * int(rng() % 3);
        for (int pass = 0; pass < 2; ++pass)
            CompareGrid(canvas, &frame, nullptr, RandomWarp(rng, tc.perspective, tc.twoRows));
    }
}

// A canvas as the source: tiles from the frame (some left untouched), then
// rendered into a second canvas through a warp, across source tile seams.
TEST_P(RenderTileDifferential, FromCanvasMatchesPerPixelReference) {
    const Case& tc = GetParam();
    std::mt19937 rng(99);
    for (int trial = 0; trial < 6; ++trial) {
        const cv::Mat frame = MakeFrame(90, 70, tc.gray, rng);
        const QVMatrix image(frame);
        BlockImage source(11 + int(rng() % 20), 9 + int(rng() % 20), trial % 2 ? 1.0f : 0.5f, tc.gray);
        source.ExtendGrid(0, 5, 0, 5);
        const MappingInfo toSource = RandomWarp(rng, false, false);
        for (int r = 0; r < source.RowCount(); ++r)
            for (int col = 0; col < source.GetColumnCount(); ++col)
                if ((r * 7 + col * 3 + trial) % 5 != 0) source.RenderTile(col, r, &image, nullptr, toSource);
        BlockImage canvas(8 + int(rng() % 25), 8 + int(rng() % 25), trial % 3 ? 1.0f : 0.5f, tc.gray);
        canvas.ExtendGrid(0, 5, 0, 5);
        CompareGrid(canvas, nullptr, &source, RandomWarp(rng, tc.perspective, tc.twoRows));
    }
}

INSTANTIATE_TEST_SUITE_P(Warps, RenderTileDifferential,
                         ::testing::Values(Case{"GreyAffine2x3", true, false, true},
                                           Case{"GreyAffine3x3", true, false, false},
                                           Case{"GreyPerspective", true, true, false},
                                           Case{"ColourAffine2x3", false, false, true},
                                           Case{"ColourAffine3x3", false, false, false},
                                           Case{"ColourPerspective", false, true, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The Tools samplers (one sample at a time) against the scalar rule at random
// positions of a frame with unfilled pixels.
TEST(BilinearSamplers, MatchScalarRule) {
    std::mt19937 rng(7);
    for (const bool gray : {true, false}) {
        const cv::Mat frame = MakeFrame(50, 40, gray, rng);
        std::uniform_real_distribution<float> ux(0.0f, 48.999f), uy(0.0f, 38.999f);
        for (int k = 0; k < 20000; ++k) {
            const float x = ux(rng), y = uy(rng);
            uint8_t expected[3] = {0, 0, 0}, got[3] = {0, 0, 0};
            ReferenceSample(frame, x, y, expected);
            if (gray) {
                quenvale::SampleGrayPixelBilinear(x, y, frame, got[0]);
            } else {
                quenvale::SampleColorPixelBilinear(x, y, frame, got);
            }
            ASSERT_TRUE(std::equal(expected, expected + 3, got)) << x << "," << y << (gray ? " grey" : " colour");
        }
    }
}

}  // namespace
