// Rendering of one canvas tile from a frame or from another canvas.
//
// Every still-unfilled pixel of the tile is carried back to the source:
// content point -> reference point (divided by the canvas scale, truncated)
// -> source position by the inverse warp, evaluated in double precision as
// ((m00 x + m01 y) + m02) / w and kept as float. The products with x depend
// on the tile column only and those with y on the tile row only, so they are
// computed once per column and per row; each sum is then formed in the same
// order as a direct evaluation, so the positions are bit for bit the same.
// A row's samples are gathered first and blended four at a time by the
// shared bilinear kernel (Tools.h); SSE2 lanes do the same IEEE operations
// as scalar code, so the bytes are those of one sample at a time.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>  // SSE2, part of the x86-64 baseline
#include <vector>

#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

using bilinear::IsUnfilled;

// Reference coordinate of a content coordinate: trunc(c / scale) in float,
// kept as double (no int conversion, so a huge value cannot overflow).
inline double ReferenceOf(int content, float scale) { return double(std::trunc(float(content) / scale)); }

struct SourceView {
    const cv::Mat* image = nullptr;  // frame source
    BlockImage* canvas = nullptr;    // canvas source
    int width = 0, height = 0;       // frame pixels, or source grid pixels
};

// The source tile holding (ix, iy) with its pixels in memory, or null when it
// is untouched or cannot be read back (the pixel is then skipped like one on
// an untouched tile). A reload touches that tile only, so pixels of other
// tiles gathered earlier stay where they are.
const cv::Mat* SourceTilePixels(BlockImage& source, int sr, int sc) {
    ImageTile& tile = source.m_blockImgs[sr][sc];
    if (tile.isUntouched) return nullptr;
    if (tile.isSaved && source.ReloadTile(sr, sc) != 0) return nullptr;
    const cv::Mat& m = tile.pixels.m_mat;
    if (!source.IsTileMatrix(m)) return nullptr;
    return &m;
}

// The source tile of the last pixel rendered from a canvas, found again only
// when a pixel leaves it. A tile whose pixels could not be had is looked up
// again at the next pixel (its reload is retried as before), except an
// untouched one, which stays untouched while the canvas is only read.
struct SourceTileCursor {
    const cv::Mat* pixels = nullptr;
    int row = 0, column = 0;
    int x0 = 0, y0 = 0;          // grid position of the tile's first pixel
    int width = 0, height = 0;   // tile size of the source canvas
    bool found = false;

    bool Holds(int ix, int iy) const {
        return found && ix >= x0 && ix - x0 < width && iy >= y0 && iy - y0 < height;
    }
    void Find(BlockImage& source, int ix, int iy) {
        width = source.tileWidth;
        height = source.tileHeight;
        column = ix / width;
        row = iy / height;
        x0 = column * width;
        y0 = row * height;
        pixels = SourceTilePixels(source, row, column);
        found = pixels != nullptr || source.m_blockImgs[row][column].isUntouched;
    }
};

// The samples of a tile row waiting for their blend: gathered first, then
// blended four at a time, each one's bytes the same as a sample taken on its
// own. One array per field, so that four consecutive samples load as one
// register each. The arrays are held by RowStorage; a RowQueue is a local
// view of them (so that the byte stores of the row cannot make the compiler
// reload its pointers and count).
struct RowQueue {
    uint32_t* neighbours[4];  // P00, P10, P11, P01
    float* dx;                // x - x0
    float* dy;                // y - y0
    int32_t* px;              // tile column
    int32_t* holeTested;      // the hole test applies there
    int count;

    // The sample at P00 (top-left neighbour in a matrix of row stride `step`
    // bytes) with fractions dx, dy, for tile column px. The neighbours are kept
    // as little-endian words (x86-64): grey ones packed as
    // bilinear::PackPixel does; colour ones as the four bytes at P00 and the
    // four at P00 + 2 (no load leaves the four pixels), trimmed in Blend.
    template <int C>
    void Push(const uint8_t* p00, size_t step, float fx, float fy, int column, bool tested) {
        const int i = count++;
        for (int r = 0; r < 2; ++r) {
            const uint8_t* p = p00 + r * step;
            uint32_t left, right;
            if (C == 1) {
                left = p[0];
                right = p[1];
            } else {
                std::memcpy(&left, p, 4);
                std::memcpy(&right, p + 2, 4);
            }
            neighbours[r == 0 ? 0 : 3][i] = left;
            neighbours[r == 0 ? 1 : 2][i] = right;
        }
        dx[i] = fx;
        dy[i] = fy;
        px[i] = column;
        holeTested[i] = tested;
    }

    // Blends the queued samples into the row. False when an unfilled sample
    // stands on a hole (four unfilled neighbours) where the hole test
    // applies; a sample with a painted neighbour is painted, so only those can.
    template <int C>
    bool Blend(uint8_t* rowOut) const {
        const __m128i keys =
            _mm_set1_epi32(int(C == 1 ? uint32_t(kUnfilledGray) : bilinear::PackPixel<3>(kUnfilledBgr)));
        bool noHole = true;
        for (int i = 0; i < count; i += 4) {
            // Lane l of nb[k]: neighbour k of sample i + l (spare lanes hold
            // stale samples; their results are dropped).
            __m128i nb[4];
            for (int k = 0; k < 4; ++k) nb[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbours[k] + i));
            if (C == 3) {
                const __m128i low3 = _mm_set1_epi32(0xFFFFFF);
                nb[0] = _mm_and_si128(nb[0], low3);
                nb[1] = _mm_srli_epi32(nb[1], 8);
                nb[2] = _mm_srli_epi32(nb[2], 8);
                nb[3] = _mm_and_si128(nb[3], low3);
            }
            alignas(16) uint32_t result[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(result),
                            bilinear::Blend4<C>(nb[0], nb[1], nb[2], nb[3], _mm_loadu_ps(dx + i), _mm_loadu_ps(dy + i)));
            const __m128i allUnfilled =
                _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi32(nb[0], keys), _mm_cmpeq_epi32(nb[1], keys)),
                              _mm_and_si128(_mm_cmpeq_epi32(nb[2], keys), _mm_cmpeq_epi32(nb[3], keys)));
            const int holeLanes = _mm_movemask_ps(_mm_castsi128_ps(allUnfilled));
            for (int l = 0; l < 4 && i + l < count; ++l) {
                bilinear::StorePixel<C>(result[l], rowOut + size_t(px[i + l]) * C);
                if (holeTested[i + l] && (holeLanes >> l & 1)) noHole = false;
            }
        }
        return noHole;
    }
};

// The arrays behind a RowQueue, kept per thread between renders.
class RowStorage {
public:
    // An empty queue with room for `n` samples plus a short last group's
    // spare lanes.
    RowQueue Queue(int n) {
        const size_t size = size_t(n) + 4;
        for (auto& words : neighbours_) words.resize(size);
        dx_.resize(size);
        dy_.resize(size);
        px_.resize(size);
        holeTested_.resize(size);
        return {{neighbours_[0].data(), neighbours_[1].data(), neighbours_[2].data(), neighbours_[3].data()},
                dx_.data(),
                dy_.data(),
                px_.data(),
                holeTested_.data(),
                0};
    }

private:
    std::vector<uint32_t> neighbours_[4];
    std::vector<float> dx_, dy_;
    std::vector<int32_t> px_, holeTested_;
};

template <int C, bool Perspective, bool FromCanvas>
bool RenderPixels(BlockImage& canvas, int column, int row, cv::Mat& dst, const double inv[9], const SourceView& src) {
    const int tw = canvas.tileWidth, th = canvas.tileHeight;
    // Per-column products of the inverse warp with the reference x.
    thread_local std::vector<double> colTerms;
    thread_local RowStorage rowStorage;
    colTerms.resize(size_t(tw) * 3);
    RowQueue queue = rowStorage.Queue(tw);
    const int cx0 = column * tw - canvas.originX;
    for (int px = 0; px < tw; ++px) {
        const double x = ReferenceOf(cx0 + px, canvas.scale);
        colTerms[3 * px] = inv[0] * x;
        colTerms[3 * px + 1] = inv[3] * x;
        colTerms[3 * px + 2] = inv[6] * x;
    }
    // Locals, so that the byte stores below cannot make the compiler reload them.
    const double* const terms = colTerms.data();
    const double m22 = inv[8];
    const __m128d offsets = _mm_set_pd(inv[5], inv[2]);
    const __m128d minusOne = _mm_set1_pd(-1.0), sourceLimit = _mm_set_pd(src.height - 1.0, src.width - 1.0);
    const __m128 canvasScale = _mm_set1_ps(FromCanvas ? src.canvas->scale : 1.0f);
    const __m128 canvasOrigin = _mm_setr_ps(FromCanvas ? float(src.canvas->originX) : 0.0f,
                                            FromCanvas ? float(src.canvas->originY) : 0.0f, 0.0f, 0.0f);
    const int holeX = src.width - 2, holeY = src.height - 2;
    const uint8_t* const frameData = FromCanvas ? nullptr : src.image->data;
    const size_t frameStep = FromCanvas ? 0 : src.image->step[0];
    bool noHole = true;
    SourceTileCursor sourceTile;
    const int cy0 = row * th - canvas.originY;
    for (int py = 0; py < th; ++py) {
        const double y = ReferenceOf(cy0 + py, canvas.scale);
        const double wy = inv[7] * y;
        const __m128d rowTerms = _mm_set_pd(inv[4] * y, inv[1] * y);
        uint8_t* const rowOut = dst.ptr<uint8_t>(py);
        queue.count = 0;
        for (int px = 0; px < tw; ++px) {
            uint8_t* const out = rowOut + size_t(px) * C;
            // 4. Only unfilled pixels are rendered; what was painted first stays.
            if (!IsUnfilled<C>(out)) continue;
            // 5. Source position by the inverse warp: x and y side by side in
            //    the two lanes of a double register, each lane the same sums
            //    and quotient as a scalar evaluation.
            const double* ct = terms + 3 * px;
            __m128d n = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(ct), rowTerms), offsets);
            if (Perspective) n = _mm_div_pd(n, _mm_set1_pd((ct[2] + wy) + m22));
            __m128 pos = _mm_cvtpd_ps(n);  // X, Y (float), 0, 0
            // 6. Into the source canvas's grid coordinates.
            if (FromCanvas) pos = _mm_add_ps(_mm_mul_ps(pos, canvasScale), canvasOrigin);
            // 7. trunc(X) >= 0 and trunc(X) + 1 < width, tested in floating
            //    point so that NaN or huge positions never reach a conversion.
            const __m128d posD = _mm_cvtps_pd(pos);
            if (_mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(posD, minusOne), _mm_cmplt_pd(posD, sourceLimit))) != 3) continue;
            const __m128i whole = _mm_cvttps_epi32(pos);
            const int ix = _mm_cvtsi128_si32(whole), iy = _mm_cvtsi128_si32(_mm_srli_si128(whole, 4));
            const bool holeTested = ix != 0 && ix != holeX && iy != 0 && iy != holeY;
            if (!FromCanvas) {
                // 8. Bilinear sample of the frame; 10. the hole test with it.
                alignas(16) float frac[4];  // X - ix, Y - iy
                _mm_store_ps(frac, _mm_sub_ps(pos, _mm_cvtepi32_ps(whole)));
                queue.Push<C>(frameData + size_t(iy) * frameStep + size_t(ix) * C, frameStep, frac[0], frac[1], px,
                              holeTested);
                continue;
            }
            // 9. The source tile holding (ix, iy). Neighbouring pixels mostly
            //    fall into the tile of the pixel before, so the last one is
            //    kept: the source canvas does not change during the render.
            if (!sourceTile.Holds(ix, iy)) sourceTile.Find(*src.canvas, ix, iy);
            const cv::Mat* tile = sourceTile.pixels;
            if (!tile) continue;
            const int stw = sourceTile.width, sth = sourceTile.height;
            const int sc = sourceTile.column, sr = sourceTile.row;
            const int lx = ix - sourceTile.x0, ly = iy - sourceTile.y0;
            if (lx + 1 == stw || ly + 1 == sth) {
                // On the tile's last column or row: copied, not interpolated.
                const uint8_t* p = tile->ptr<uint8_t>(ly) + lx * C;
                for (int k = 0; k < C; ++k) out[k] = p[k];
                continue;
            }
            // Tile-local position; it truncates to (lx, ly).
            alignas(16) float xy[4];
            _mm_store_ps(xy, pos);
            const float tx = xy[0] - float(sc * stw), ty = xy[1] - float(sr * sth);
            const int x0 = int(tx), y0 = int(ty);
            queue.Push<C>(tile->data + size_t(y0) * tile->step[0] + size_t(x0) * C, tile->step[0], tx - float(x0),
                          ty - float(y0), px, holeTested);
        }
        if (!queue.Blend<C>(rowOut)) noHole = false;
    }
    return noHole;
}

template <int C>
bool RenderWithChannels(BlockImage& canvas, int column, int row, cv::Mat& dst, const double inv[9], bool perspective,
                        const SourceView& src) {
    if (src.canvas) {
        return perspective ? RenderPixels<C, true, true>(canvas, column, row, dst, inv, src)
                           : RenderPixels<C, false, true>(canvas, column, row, dst, inv, src);
    }
    return perspective ? RenderPixels<C, true, false>(canvas, column, row, dst, inv, src)
                       : RenderPixels<C, false, false>(canvas, column, row, dst, inv, src);
}

}  // namespace

bool InvertWarpMatrix(const QVMatrix* warp, double inv[9], bool& perspective) {
    if (!warp || warp->m_mat.type() != CV_64FC1 || warp->m_mat.cols != 3 ||
        (warp->m_mat.rows != 2 && warp->m_mat.rows != 3))
        return false;
    perspective = warp->m_mat.rows == 3;
    cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
    warp->m_mat.copyTo(full.rowRange(0, warp->m_mat.rows));
    cv::Mat inverse;
    if (cv::invert(full, inverse, cv::DECOMP_LU) == 0) return false;
    for (int k = 0; k < 9; ++k) {
        inv[k] = inverse.at<double>(k / 3, k % 3);
        if (!std::isfinite(inv[k])) return false;
    }
    return true;
}

bool BlockImage::RenderTile(int column, int row, const QVMatrix* image, BlockImage* sourceCanvas,
                            const MappingInfo& infosForMapping) {
    ImageTile* tile = TileAt(row, column);
    if (!tile || tileWidth <= 0 || tileHeight <= 0) return false;
    // 1. A fresh tile gets the background first. A tile on disk (never
    //    rendered again normally) is read back; one that cannot be read is
    //    left alone rather than painted over an empty buffer.
    if (tile->isUntouched) {
        backgroundTile.CopyTo(&tile->pixels);
        tile->isUntouched = false;
    } else if (tile->isSaved && ReloadTile(row, column) != 0) {
        return false;
    }
    tile->OwnPixels();
    cv::Mat& dst = tile->pixels.m_mat;
    const int channels = isGray ? 1 : 3;
    if (!IsTileMatrix(dst)) return false;
    // 2. Inverse of the warp (the mapping info's matrix stays unchanged).
    double inv[9];
    bool perspective = false;
    if (!InvertWarpMatrix(infosForMapping.Warp(), inv, perspective)) return false;
    // 3. The source and its size: the canvas when it has a row, else the image.
    SourceView src;
    if (sourceCanvas && sourceCanvas->RowCount() > 0) {
        if (sourceCanvas == this || sourceCanvas->isGray != isGray || sourceCanvas->tileWidth <= 0 ||
            sourceCanvas->tileHeight <= 0)
            return false;
        src.canvas = sourceCanvas;
        src.width = sourceCanvas->GridWidth();
        src.height = sourceCanvas->GridHeight();
    } else {
        if (!image || image->Empty() || image->Type() != CV_8UC(channels)) return false;
        src.image = &image->m_mat;
        src.width = image->Cols();
        src.height = image->Rows();
    }
    // 4.-11. The pixels.
    return isGray ? RenderWithChannels<1>(*this, column, row, dst, inv, perspective, src)
                  : RenderWithChannels<3>(*this, column, row, dst, inv, perspective, src);
}

}  // namespace quenvale
