// Rendering of one canvas tile from a frame or from another canvas.
//
// Every still-unfilled pixel of the tile is carried back to the source:
// content point -> reference point (divided by the canvas scale, truncated)
// -> source position by the inverse warp, evaluated in double precision as
// ((m00 x + m01 y) + m02) / w and kept as float. The products with x depend
// on the tile column only and those with y on the tile row only, so they are
// computed once per column and per row; each sum is then formed in the same
// order as a direct evaluation, so the positions are bit for bit the same.
#include <cmath>
#include <vector>

#include "qcx_orvex/BlockImage.h"
#include "qcx_orvex/Tools.h"

namespace quenvale {

namespace {

template <int C>
inline bool IsUnfilled(const uint8_t* p) {
    if (C == 1) return p[0] == kUnfilledGray;
    return p[0] == kUnfilledBgr[0] && p[1] == kUnfilledBgr[1] && p[2] == kUnfilledBgr[2];
}

template <int C>
inline void Sample(float x, float y, const cv::Mat& image, uint8_t* out) {
    if (C == 1) {
        SampleGrayPixelBilinear(x, y, image, *out);
    } else {
        SampleColorPixelBilinear(x, y, image, out);
    }
}

// The four neighbours of (ix, iy) all unfilled: a hole in the source.
template <int C>
inline bool IsHole(const cv::Mat& m, int ix, int iy) {
    const uint8_t* r0 = m.ptr<uint8_t>(iy) + ix * C;
    const uint8_t* r1 = m.ptr<uint8_t>(iy + 1) + ix * C;
    return IsUnfilled<C>(r0) && IsUnfilled<C>(r0 + C) && IsUnfilled<C>(r1 + C) && IsUnfilled<C>(r1);
}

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
// an untouched tile).
template <int C>
const cv::Mat* SourceTilePixels(BlockImage& source, int sr, int sc) {
    ImageTile& tile = source.m_blockImgs[sr][sc];
    if (tile.isUntouched) return nullptr;
    if (tile.isSaved && source.ReloadTile(sr, sc) != 0) return nullptr;
    const cv::Mat& m = tile.pixels.m_mat;
    if (!source.IsTileMatrix(m)) return nullptr;
    return &m;
}

template <int C, bool Perspective, bool FromCanvas>
bool RenderPixels(BlockImage& canvas, int column, int row, cv::Mat& dst, const double inv[9], const SourceView& src) {
    const int tw = canvas.tileWidth, th = canvas.tileHeight;
    // Per-column products of the inverse warp with the reference x.
    thread_local std::vector<double> colTerms;
    colTerms.resize(size_t(tw) * 3);
    const int cx0 = column * tw - canvas.originX;
    for (int px = 0; px < tw; ++px) {
        const double x = ReferenceOf(cx0 + px, canvas.scale);
        colTerms[3 * px] = inv[0] * x;
        colTerms[3 * px + 1] = inv[3] * x;
        colTerms[3 * px + 2] = inv[6] * x;
    }
    const double srcW1 = double(src.width - 1), srcH1 = double(src.height - 1);
    const int holeX = src.width - 2, holeY = src.height - 2;
    bool noHole = true;
    const int cy0 = row * th - canvas.originY;
    for (int py = 0; py < th; ++py) {
        const double y = ReferenceOf(cy0 + py, canvas.scale);
        const double ay = inv[1] * y, by = inv[4] * y, wy = inv[7] * y;
        uint8_t* out = dst.ptr<uint8_t>(py);
        for (int px = 0; px < tw; ++px, out += C) {
            // 4. Only unfilled pixels are rendered; what was painted first stays.
            if (!IsUnfilled<C>(out)) continue;
            // 5. Source position by the inverse warp.
            const double* ct = &colTerms[3 * px];
            double nx = (ct[0] + ay) + inv[2];
            double ny = (ct[1] + by) + inv[5];
            if (Perspective) {
                const double w = (ct[2] + wy) + inv[8];
                nx /= w;
                ny /= w;
            }
            float X = float(nx), Y = float(ny);
            // 6. Into the source canvas's grid coordinates.
            if (FromCanvas) {
                X = X * src.canvas->scale + float(src.canvas->originX);
                Y = Y * src.canvas->scale + float(src.canvas->originY);
            }
            // 7. trunc(X) >= 0 and trunc(X) + 1 < width, tested in floating
            //    point so that NaN or huge positions never reach a conversion.
            if (!(double(X) > -1.0 && double(X) < srcW1 && double(Y) > -1.0 && double(Y) < srcH1)) continue;
            const int ix = int(X), iy = int(Y);
            const bool holeTested = ix != 0 && ix != holeX && iy != 0 && iy != holeY;
            if (!FromCanvas) {
                // 8. Bilinear sample of the frame.
                Sample<C>(X, Y, *src.image, out);
                // 10. Hole test. A sample with a painted neighbour is painted,
                //     so only an unfilled sample can stand on a hole.
                if (holeTested && IsUnfilled<C>(out) && IsHole<C>(*src.image, ix, iy)) noHole = false;
                continue;
            }
            // 9. The source tile holding (ix, iy).
            BlockImage& source = *src.canvas;
            const int stw = source.tileWidth, sth = source.tileHeight;
            const int sc = ix / stw, lx = ix % stw, sr = iy / sth, ly = iy % sth;
            const cv::Mat* tile = SourceTilePixels<C>(source, sr, sc);
            if (!tile) continue;
            if (lx + 1 == stw || ly + 1 == sth) {
                // On the tile's last column or row: copied, not interpolated.
                const uint8_t* p = tile->ptr<uint8_t>(ly) + lx * C;
                for (int k = 0; k < C; ++k) out[k] = p[k];
                continue;
            }
            Sample<C>(X - float(sc * stw), Y - float(sr * sth), *tile, out);
            if (holeTested && IsUnfilled<C>(out) && IsHole<C>(*tile, lx, ly)) noHole = false;
        }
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
