// Bilinear sampling of a tiled canvas: the four neighbours of a position are
// read from whichever tiles hold them.
#include <climits>
#include <cstdint>

#include "foundation/QVRounding.h"
#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {
namespace {

// The four neighbours of a sample, P00, P10, P11, P01, as byte pointers;
// null for one that holds no pixel (it reads as unfilled).
struct Neighbours {
    const uint8_t* p[4];
};

template <int Channels>
void SampleNeighbours(const Neighbours& n, float dx, float dy, uint8_t* out) {
    for (const uint8_t* p : n.p) {
        if (p == nullptr) {
            bilinear::SetUnfilled<Channels>(out);
            return;
        }
    }
    bilinear::Blend<Channels>(n.p[0], n.p[1], n.p[2], n.p[3], dx, dy, out);
}

// Pixel (gx, gy) of the grid, or null when its tile is outside the grid or
// not in memory.
template <int Channels>
const uint8_t* GridPixel(const BlockImage& blocks, int gx, int gy) {
    if (gx < 0 || gy < 0 || blocks.tileWidth <= 0 || blocks.tileHeight <= 0) return nullptr;
    const ImageTile* tile = blocks.TileAt(gy / blocks.tileHeight, gx / blocks.tileWidth);
    if (tile == nullptr || !tile->HasPixels()) return nullptr;
    const cv::Mat& m = tile->pixels.m_mat;
    const int lx = gx % blocks.tileWidth, ly = gy % blocks.tileHeight;
    if (lx >= m.cols || ly >= m.rows || m.channels() != Channels || m.depth() != CV_8U) return nullptr;
    return m.ptr<uint8_t>(ly) + lx * Channels;
}

template <int Channels>
void SampleBlocks(float x, float y, const BlockImage& blocks, uint8_t* out) {
    const int x0 = SaturateToInt(double(x)), y0 = SaturateToInt(double(y));
    // Positions past the int range hold no pixels (and x0 + 1 must not overflow).
    if (x0 == INT_MAX || y0 == INT_MAX) {
        SampleNeighbours<Channels>(Neighbours{{nullptr, nullptr, nullptr, nullptr}}, 0.0f, 0.0f, out);
        return;
    }
    // Neighbours past a tile's last column or row come from the next tile.
    const Neighbours n{{GridPixel<Channels>(blocks, x0, y0), GridPixel<Channels>(blocks, x0 + 1, y0),
                        GridPixel<Channels>(blocks, x0 + 1, y0 + 1), GridPixel<Channels>(blocks, x0, y0 + 1)}};
    SampleNeighbours<Channels>(n, x - x0, y - y0, out);
}

}  // namespace

void SampleGrayPixelBilinearInBlocks(float x, float y, const BlockImage& blocks, uint8_t& out) {
    SampleBlocks<1>(x, y, blocks, &out);
}

void SampleColorPixelBilinearInBlocks(float x, float y, const BlockImage& blocks, uint8_t out[3]) {
    SampleBlocks<3>(x, y, blocks, out);
}

}  // namespace quenvale
