#include "qcx_orvex/canvas/MapBarcode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/FileLogger.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/canvas/SampleRange.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

bool IsUnfilledPixel(const uint8_t* p, int channels) {
    if (channels == 1) return p[0] == kUnfilledGray;
    return p[0] == kUnfilledBgr[0] && p[1] == kUnfilledBgr[1] && p[2] == kUnfilledBgr[2];
}

// a / b > bound, with a zero divisor giving +-infinity (or no answer for 0 / 0).
bool RatioAbove(double a, double b, double bound) {
    if (b == 0.0) return a > 0.0;
    return a / b > bound;
}

int Area(const BarcodeInfo& b) {
    QV_Quad quad(b.quad);
    return quad.GetArea();
}

cv::Point Center(const BarcodeInfo& b) {
    QV_Quad quad(b.quad);
    return quad.GetCenter();
}

// `to` is placed where `from` is: it takes the sighting behind the quad too.
void TakeSighting(const BarcodeInfo& from, BarcodeInfo& to) {
    to.sightingFrameIndex = from.sightingFrameIndex;
    std::copy(from.sightingQuad, from.sightingQuad + 4, to.sightingQuad);
}

void QuadAsInts(const BarcodeInfo& b, int out[8]) {
    for (int k = 0; k < 4; ++k) {
        out[2 * k] = b.quad[k].x;
        out[2 * k + 1] = b.quad[k].y;
    }
}

// Puts the entries taken out while resolving one barcode back at the end.
void PutBack(std::vector<BarcodeInfo>& removed, std::vector<BarcodeInfo>& destination) {
    for (auto& e : removed) destination.push_back(std::move(e));
    removed.clear();
}

// Y takes E's placement when E was seen in a better position.
void PositionCheck(BarcodeInfo& y, const BarcodeInfo& e, double t, int functionalMode) {
    if (!(e.correspondenceScore > t * y.correspondenceScore && e.hasCorrespondenceGroup && e.correspondenceScore < 90))
        return;
    if (functionalMode == 1) {
        std::copy(e.quad, e.quad + 4, y.quad);
        TakeSighting(e, y);
        y.correspondenceScore = e.correspondenceScore;
    } else if (y.correspondenceFrameIndex >= e.correspondenceFrameIndex) {
        std::copy(e.quad, e.quad + 4, y.quad);
        TakeSighting(e, y);
        y.correspondenceScore = e.correspondenceScore;
        y.correspondenceFrameIndex = e.correspondenceFrameIndex;
    }
}

// The destination as the common steps see it.
struct DestinationAccess {
    // 3 x 3 block around canvas pixel (px, py) all unfilled.
    std::function<bool(int px, int py)> isBlockUnfilled;
    // Paints the patch of a barcode whose mapped quad is given (content).
    std::function<void(const BarcodeInfo& barcode, const cv::Point quad[4])> paintPatch;
    // Runs before each conflict resolution.
    std::function<void()> beforeResolve;
    // Mapped corners to the nearest pixel instead of truncated: a stitched
    // segment's barcodes are carried again by every later stitch, and
    // truncation toward zero would move them a little further each time.
    bool roundToNearest = false;
};

// Maps one corner: warp, times scale, truncated. False for a position that
// is not finite or lies beyond any canvas (a wild warp).
bool MapCorner(const QVMatrix& warp, const cv::Point& p, float scale, bool roundToNearest, cv::Point& out) {
    const cv::Point2f w = WarpPoint(warp, p);
    const float x = w.x * scale, y = w.y * scale;
    if (!(std::fabs(double(x)) <= kMaxWarpedCoordinate && std::fabs(double(y)) <= kMaxWarpedCoordinate)) return false;
    out = roundToNearest ? cv::Point(int(std::floor(x + 0.5f)), int(std::floor(y + 0.5f))) : cv::Point(int(x), int(y));
    return true;
}

bool MapBarcodeCore(const std::vector<BarcodeInfo>& decoded, const std::vector<BarcodeInfo>& zones, int32_t sourceScale,
                    std::vector<BarcodeInfo>& destination, const QVMatrix& warp, int originX, int originY, float scale,
                    const int box[4], bool& barcodeAdded, bool dupAllowed, int functionalMode,
                    const DestinationAccess& access) {
    // 1. The source list, in frame pixels.
    std::vector<BarcodeInfo> sourceList = decoded;
    sourceList.insert(sourceList.end(), zones.begin(), zones.end());
    if (sourceScale != 1)
        for (auto& b : sourceList)
            for (auto& c : b.quad)
                c = {SaturateToInt(int64_t(c.x) * sourceScale), SaturateToInt(int64_t(c.y) * sourceScale)};
    bool result = false;
    std::vector<BarcodeInfo> newList;
    // 2. Each source barcode in order.
    for (const BarcodeInfo& p : sourceList) {
        // a. The mapped quad in content coordinates.
        cv::Point mapped[4];
        bool sane = true;
        for (int k = 0; k < 4 && sane; ++k) sane = MapCorner(warp, p.quad[k], scale, access.roundToNearest, mapped[k]);
        if (!sane) continue;  // a wild warp lists nothing
        // b. Touch test of the corners.
        bool touched = false;
        for (int k = 0; k < 4; ++k) {
            const cv::Point& c = mapped[k];
            const bool outside = c.x < box[0] || c.x >= box[1] || c.y < box[2] || c.y >= box[3];
            if (outside || (functionalMode == 0 && access.isBlockUnfilled(c.x + originX, c.y + originY))) touched = true;
        }
        // c. The mapped copy joins the new list.
        BarcodeInfo y = p;
        std::copy(mapped, mapped + 4, y.quad);
        y.secondConfidence = p.confidence;
        y.correspondenceGroup = 100;
        y.hasCorrespondenceGroup = false;
        newList.push_back(y);
        // d. Wholly outside the painted box: nothing there can overlap it.
        int qb[4] = {mapped[0].x, mapped[0].x, mapped[0].y, mapped[0].y};
        for (int k = 1; k < 4; ++k) {
            qb[0] = std::min(qb[0], mapped[k].x);
            qb[1] = std::max(qb[1], mapped[k].x);
            qb[2] = std::min(qb[2], mapped[k].y);
            qb[3] = std::max(qb[3], mapped[k].y);
        }
        if (touched && (qb[0] >= box[1] || qb[2] >= box[3] || qb[1] < box[0] || qb[3] < box[2])) continue;
        // e. On the unpainted part: the barcode's own pixels are painted.
        if (touched) {
            result = true;
            if (functionalMode == 0 && access.paintPatch) access.paintPatch(p, mapped);
        }
        // f. Conflicts with the listed barcodes.
        if (access.beforeResolve) access.beforeResolve();
        ResolveBarcodeConflicts(newList, destination, dupAllowed, functionalMode);
    }
    // 3. Zones take part in the resolution but are never listed.
    newList.erase(std::remove_if(newList.begin(), newList.end(), [](const BarcodeInfo& b) { return b.bytesLength == 0; }),
                  newList.end());
    barcodeAdded = !newList.empty();
    AppendBarcodes(newList, destination);
    return result;
}

// ---- block canvas access ------------------------------------------------

// Tiles read back during one call, written back before each resolution.
struct ReloadedTiles {
    BlockImage* canvas = nullptr;
    std::vector<std::pair<int, int>> tiles;  // (row, column)

    // Reloads a saved tile; false when it cannot be read.
    bool Reload(int row, int column) {
        if (canvas->ReloadTile(row, column) != 0) return false;
        tiles.emplace_back(row, column);
        return true;
    }
    void ResaveAll() {
        for (const auto& t : tiles) canvas->ResaveTile(t.first, t.second);
        tiles.clear();
    }
};

// Touch test of one pixel of a grid (gx, gy inside it).
bool IsGridPixelUnfilled(ReloadedTiles& reloads, int gx, int gy) {
    BlockImage& canvas = *reloads.canvas;
    const int row = gy / canvas.tileHeight, column = gx / canvas.tileWidth;
    ImageTile& tile = canvas.m_blockImgs[row][column];
    if (tile.isComplete) return false;
    if (tile.isUntouched) return true;
    // A saved tile that cannot be read back was complete when it was saved.
    if (tile.isSaved && !reloads.Reload(row, column)) return false;
    if (!canvas.IsTileMatrix(tile.pixels.m_mat)) return false;
    const int channels = canvas.isGray ? 1 : 3;
    return IsUnfilledPixel(tile.pixels.m_mat.ptr<uint8_t>(gy % canvas.tileHeight) + (gx % canvas.tileWidth) * channels,
                           channels);
}

// The destination pixel of grid point (gx, gy) ready to be written, or null
// (a saved tile that cannot be read back is left alone).
uint8_t* PatchTarget(ReloadedTiles& reloads, int gx, int gy) {
    BlockImage& canvas = *reloads.canvas;
    const int row = gy / canvas.tileHeight, column = gx / canvas.tileWidth;
    ImageTile& tile = canvas.m_blockImgs[row][column];
    if (tile.isUntouched) {
        canvas.backgroundTile.CopyTo(&tile.pixels);
        tile.isUntouched = false;
    } else if (tile.isSaved && !reloads.Reload(row, column)) {
        return nullptr;
    }
    if (!canvas.IsTileMatrix(tile.pixels.m_mat)) return nullptr;
    tile.OwnPixels();
    return tile.pixels.m_mat.ptr<uint8_t>(gy % canvas.tileHeight) + (gx % canvas.tileWidth) * (canvas.isGray ? 1 : 3);
}

// The source tiles of the 2 x 2 neighbourhood of (ix, iy) in memory; false
// when one is untouched or cannot be read back.
bool SourceNeighbourhoodReady(ReloadedTiles& reloads, int ix, int iy) {
    BlockImage& canvas = *reloads.canvas;
    const int c0 = ix / canvas.tileWidth, c1 = (ix + 1) / canvas.tileWidth;
    const int r0 = iy / canvas.tileHeight, r1 = (iy + 1) / canvas.tileHeight;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c) {
            ImageTile& tile = canvas.m_blockImgs[r][c];
            if (tile.isUntouched) return false;
            if (tile.isSaved && !reloads.Reload(r, c)) return false;
            if (!canvas.IsTileMatrix(tile.pixels.m_mat)) return false;
        }
    return true;
}

struct PatchSetup {
    ReloadedTiles* destination = nullptr;
    ReloadedTiles* sourceTiles = nullptr;  // canvas source, or null
    const cv::Mat* sourceImage = nullptr;  // image source, or null
    int sourceWidth = 0, sourceHeight = 0;
    double inv[9] = {};
    bool perspective = false;
    int originX = 0, originY = 0, offsetX = 0, offsetY = 0;
    float scale = 1.0f;
};

void PaintPatch(const PatchSetup& s, const BarcodeInfo& barcode, const cv::Point q[4]) {
    BlockImage& dst = *s.destination->canvas;
    const int channels = dst.isGray ? 1 : 3;
    int minX = q[0].x, maxX = q[0].x, minY = q[0].y, maxY = q[0].y;
    for (int k = 1; k < 4; ++k) {
        minX = std::min(minX, q[k].x), maxX = std::max(maxX, q[k].x);
        minY = std::min(minY, q[k].y), maxY = std::max(maxY, q[k].y);
    }
    // The box clipped to the grid: points outside it are never painted.
    minX = std::max<int64_t>(minX, -int64_t(s.originX));
    maxX = std::min<int64_t>(maxX, int64_t(dst.GridWidth()) - 1 - s.originX);
    minY = std::max<int64_t>(minY, -int64_t(s.originY));
    maxY = std::min<int64_t>(maxY, int64_t(dst.GridHeight()) - 1 - s.originY);
    for (int y = minY; y <= maxY; ++y) {
        for (int x = minX; x <= maxX; ++x) {
            bool inside = true;
            for (int k = 0; k < 4 && inside; ++k) {
                const cv::Point& a = q[k];
                const cv::Point& b = q[(k + 1) % 4];
                inside = (int64_t(b.x) - a.x) * (int64_t(y) - a.y) - (int64_t(b.y) - a.y) * (int64_t(x) - a.x) >= 0;
            }
            if (!inside) continue;
            // 1. Source position by the inverse warp.
            const double rx = std::trunc(float(x) / s.scale), ry = std::trunc(float(y) / s.scale);
            double nx = (s.inv[0] * rx + s.inv[1] * ry) + s.inv[2];
            double ny = (s.inv[3] * rx + s.inv[4] * ry) + s.inv[5];
            if (s.perspective) {
                const double w = (s.inv[6] * rx + s.inv[7] * ry) + s.inv[8];
                nx /= w;
                ny /= w;
            }
            float X = float(nx), Y = float(ny);
            if (s.sourceTiles) {
                X = X * s.scale + float(s.sourceTiles->canvas->originX);
                Y = Y * s.scale + float(s.sourceTiles->canvas->originY);
            } else {
                X = X + float(s.offsetX);
                Y = Y + float(s.offsetY);
            }
            // 2. The destination pixel.
            uint8_t* out = PatchTarget(*s.destination, x + s.originX, y + s.originY);
            if (!out) continue;
            // 3. A bilinear sample where the source has one.
            if (!HasBilinearNeighbours(X, Y, s.sourceWidth, s.sourceHeight)) continue;
            uint8_t sample[3];
            if (s.sourceTiles) {
                if (!SourceNeighbourhoodReady(*s.sourceTiles, int(X), int(Y))) continue;
                if (channels == 1) {
                    SampleGrayPixelBilinearInBlocks(X, Y, *s.sourceTiles->canvas, sample[0]);
                } else {
                    SampleColorPixelBilinearInBlocks(X, Y, *s.sourceTiles->canvas, sample);
                }
            } else if (channels == 1) {
                SampleGrayPixelBilinear(X, Y, *s.sourceImage, sample[0]);
            } else {
                SampleColorPixelBilinear(X, Y, *s.sourceImage, sample);
            }
            bool black = true;
            for (int k = 0; k < channels; ++k) black = black && sample[k] == 0;
            if (black && barcode.bytesLength > 0)
                QV_FILE_LOG(9, "error 12579: black patch sample at (%.2f, %.2f) of frame %d\n", double(X), double(Y),
                            barcode.frameIndex);
            std::memcpy(out, sample, size_t(channels));
        }
    }
}

}  // namespace

BarcodeSource BarcodeSource::OfFrame(const InfoOfImg& frame) {
    BarcodeSource source;
    source.m_decodedBarcodes = frame.m_successBarcodes;
    source.m_barcodeZones = frame.m_failedBarcodes;
    source.m_scale = frame.m_scale;
    source.m_image = frame.m_image;
    return source;
}

bool IsSameBarcodeValue(const BarcodeInfo& a, const BarcodeInfo& b) {
    if (a.bytesLength != b.bytesLength || a.format != b.format || a.format_2 != b.format_2) return false;
    const size_t n = size_t(std::max(0, a.bytesLength));
    const auto* arrayA = a.bytes.As<QVArray<unsigned char>>();
    const auto* arrayB = b.bytes.As<QVArray<unsigned char>>();
    // Arrays shorter than the length they claim are never read past.
    if (arrayA && arrayB && size_t(arrayA->Count()) >= n && size_t(arrayB->Count()) >= n)
        return std::memcmp(arrayA->Data(), arrayB->Data(), n) == 0;
    return std::strncmp(a.text.c_str(), b.text.c_str(), n) == 0;
}

void AppendBarcode(const BarcodeInfo& record, std::vector<BarcodeInfo>& destination) {
    BarcodeInfo copy;
    copy.text = record.text;
    copy.bytes = record.bytes;
    copy.bytesLength = record.bytesLength;
    copy.format = record.format;
    copy.formatName = record.formatName;
    copy.format_2 = record.format_2;
    copy.formatName_2 = record.formatName_2;
    copy.confidence = record.confidence;
    copy.secondConfidence = record.secondConfidence;
    copy.frameIndex = record.frameIndex;
    std::copy(record.quad, record.quad + 4, copy.quad);
    TakeSighting(record, copy);
    destination.push_back(std::move(copy));
}

void AppendBarcodes(const std::vector<BarcodeInfo>& source, std::vector<BarcodeInfo>& destination) {
    if (&source == &destination) {
        const std::vector<BarcodeInfo> copy = source;
        AppendBarcodes(copy, destination);
        return;
    }
    for (const auto& b : source) AppendBarcode(b, destination);
}

void RemoveLastBarcode(std::vector<BarcodeInfo>& list) {
    if (!list.empty()) list.pop_back();
}

bool ResolveBarcodeConflicts(std::vector<BarcodeInfo>& newList, std::vector<BarcodeInfo>& destination,
                             bool dupAllowed, int functionalMode) {
    if (newList.empty()) return true;
    BarcodeInfo& y = newList.back();
    std::vector<BarcodeInfo> removed;
    bool result = true;
    auto yLoses = [&]() {
        PutBack(removed, destination);
        RemoveLastBarcode(newList);
        return false;
    };
    for (int i = int(destination.size()) - 1; i >= 0; --i) {
        BarcodeInfo& e = destination[size_t(i)];
        const int frameGap = std::abs(y.frameIndex - e.frameIndex);
        if (IsSameBarcodeValue(y, e)) {
            // 2. Duplicates not allowed: a second one is dropped.
            if (!dupAllowed) return yLoses();
            // 1. Far apart in frames: a close, similar quad repeats E.
            if (frameGap > 10) {
                const double a = Area(e), b = Area(y);
                const double lo = std::min(a, b), hi = std::max(a, b);
                const cv::Point ce = Center(e), cy = Center(y);
                const double dx = double(ce.x) - cy.x, dy = double(ce.y) - cy.y;
                if (3.0 * a > dx * dx + dy * dy && lo > 0.0 && hi / lo < 1.5) return yLoses();
            }
            result = false;
        }
        // 3. Only overlapping entries compete.
        int quadE[8];
        QuadAsInts(e, quadE);
        if (!IsQuadsOverlapped(quadE, y.quad)) continue;
        result = false;
        const double t = (e.correspondenceFrameIndex - y.correspondenceFrameIndex) * 0.1 + 1.0;
        auto takeOut = [&]() {
            removed.push_back(std::move(destination[size_t(i)]));
            destination.erase(destination.begin() + i);
        };
        // 4. The longer value wins.
        if (e.bytesLength < y.bytesLength) {
            PositionCheck(y, e, t, functionalMode);
            takeOut();
            continue;
        }
        // 5.
        if (e.bytesLength > y.bytesLength) return yLoses();
        // 6. Equal lengths.
        const int k = std::max(0, frameGap - 10);
        if (RatioAbove(float(y.confidence), float(e.confidence), float(k * 0.15 + 1.5))) {
            PositionCheck(y, e, t, functionalMode);
            takeOut();
            continue;
        }
        const float areaY = float(Area(y)), areaE = float(Area(e));
        if (areaE > 0.0f && areaY / areaE > 1.5f && areaY / areaE < 2.5f && (frameGap < 10 || functionalMode == 1)) {
            takeOut();
            continue;
        }
        if (e.hasCorrespondenceGroup && e.correspondenceGroup - 15 < y.correspondenceGroup &&
            y.correspondenceScore * t > e.correspondenceScore && y.correspondenceScore > 0 &&
            e.correspondenceFrameIndex + 3 >= y.correspondenceFrameIndex) {
            takeOut();
            continue;
        }
        e.secondConfidence = std::max(e.secondConfidence, y.confidence);
        return yLoses();
    }
    // 8. Y stays; the entries it replaced stay removed.
    return result;
}

bool MapBarcode(const InfoOfImg& frame, std::vector<BarcodeInfo>& destination, const QVMatrix& warp, int originX,
                int originY, float scale, const QVMatrix& canvas, const int paintedBox[4], bool& barcodeAdded,
                bool dupAllowed, int functionalMode, bool isGray) {
    barcodeAdded = false;
    const cv::Mat& m = canvas.m_mat;
    const int channels = isGray ? 1 : 3;
    DestinationAccess access;
    access.isBlockUnfilled = [&](int px, int py) {
        if (m.empty() || m.depth() != CV_8U || m.channels() != channels) return true;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = std::clamp(px + dx, 0, m.cols - 1), y = std::clamp(py + dy, 0, m.rows - 1);
                if (!IsUnfilledPixel(m.ptr<uint8_t>(y) + x * channels, channels)) return false;
            }
        return true;
    };
    return MapBarcodeCore(frame.m_successBarcodes, frame.m_failedBarcodes, frame.m_scale, destination, warp, originX,
                          originY, scale, paintedBox, barcodeAdded, dupAllowed, functionalMode, access);
}

bool MapBarcode(const BarcodeSource& source, std::vector<BarcodeInfo>& destination, const QVMatrix& warp,
                int originX, int originY, float scale, BlockImage* sourceCanvas, BlockImage& destinationCanvas,
                const int paintedBox[4], bool& barcodeAdded, bool dupAllowed, int functionalMode, bool isGray,
                bool sourceIsImage, int sourceOffsetX, int sourceOffsetY) {
    barcodeAdded = false;
    ReloadedTiles destinationTiles{&destinationCanvas, {}};
    ReloadedTiles sourceTiles{sourceCanvas, {}};
    // Patch source: the canvas, or the record's image of the grey or colour
    // type of the destination.
    PatchSetup patch;
    patch.destination = &destinationTiles;
    patch.originX = originX;
    patch.originY = originY;
    patch.offsetX = sourceOffsetX;
    patch.offsetY = sourceOffsetY;
    patch.scale = scale;
    bool canPaint = InvertWarpMatrix(&warp, patch.inv, patch.perspective) && destinationCanvas.isGray == isGray;
    const int type = isGray ? CV_8UC1 : CV_8UC3;
    if (!sourceIsImage) {
        canPaint = canPaint && sourceCanvas && sourceCanvas != &destinationCanvas && sourceCanvas->isGray == isGray &&
                   sourceCanvas->RowCount() > 0;
        if (canPaint) {
            patch.sourceTiles = &sourceTiles;
            patch.sourceWidth = sourceCanvas->GridWidth();
            patch.sourceHeight = sourceCanvas->GridHeight();
        }
    } else {
        const QVMatrix* image = source.m_image.As<QVMatrix>();
        canPaint = canPaint && image && !image->Empty() && image->Type() == type;
        if (canPaint) {
            patch.sourceImage = &image->m_mat;
            patch.sourceWidth = image->Cols();
            patch.sourceHeight = image->Rows();
        }
    }
    DestinationAccess access;
    access.isBlockUnfilled = [&](int px, int py) {
        const int w = destinationCanvas.GridWidth(), h = destinationCanvas.GridHeight();
        if (w <= 0 || h <= 0) return true;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (!IsGridPixelUnfilled(destinationTiles, std::clamp(px + dx, 0, w - 1), std::clamp(py + dy, 0, h - 1)))
                    return false;
        return true;
    };
    if (canPaint) access.paintPatch = [&](const BarcodeInfo& b, const cv::Point q[4]) { PaintPatch(patch, b, q); };
    access.roundToNearest = true;
    access.beforeResolve = [&]() {
        destinationTiles.ResaveAll();
        if (sourceCanvas) sourceTiles.ResaveAll();
    };
    return MapBarcodeCore(source.m_decodedBarcodes, source.m_barcodeZones, source.m_scale, destination, warp, originX,
                          originY, scale, paintedBox, barcodeAdded, dupAllowed, functionalMode, access);
}

}  // namespace quenvale
