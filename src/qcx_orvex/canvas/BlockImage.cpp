// The tiled canvas: grid growth, the paste operations, copies and the memory
// figures. Rendering of one tile: ImageTileRender.cpp; tile files:
// TileStoreFiles.cpp.
#include "qcx_orvex/canvas/BlockImage.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "foundation/QVAssert.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

// Outline coordinates (content and grid pixels) beyond this are a wild warp:
// far past any grid CoverQuad accepts, and small enough that sums of two
// stay inside int.
constexpr double kMaxOutlineCoordinate = 1e9;

// trunc(v) into `out` when v is finite and sane; false otherwise.
bool TruncateSane(double v, int& out) {
    if (!(std::fabs(v) <= kMaxOutlineCoordinate)) return false;
    out = static_cast<int>(v);
    return true;
}

void WidenBox(BlockImage& canvas, const cv::Point points[4]) {
    for (int k = 0; k < 4; ++k) {
        canvas.contentMinX = std::min(canvas.contentMinX, points[k].x);
        canvas.contentMaxX = std::max(canvas.contentMaxX, points[k].x);
        canvas.contentMinY = std::min(canvas.contentMinY, points[k].y);
        canvas.contentMaxY = std::max(canvas.contentMaxY, points[k].y);
    }
}

// Tile counts to add so that [lo, hi] lies inside [0, extent) of a grid of
// `tile`-pixel tiles (a value exactly on the extent adds nothing).
int64_t TilesBefore(int64_t lo, int64_t tile) { return lo < 0 ? (-lo) / tile + 1 : 0; }
int64_t TilesAfter(int64_t hi, int64_t extent, int64_t tile) { return hi > extent ? (hi - extent) / tile + 1 : 0; }

// Whether the tile rectangle lies more than a pixel away from the box: such
// a tile is outside the outline by construction.
bool IsTileFarFromBox(int x0, int y0, int x1, int y1, const int box[4]) {
    return x1 < box[0] - 1 || x0 > box[1] + 1 || y1 < box[2] - 1 || y0 > box[3] + 1;
}

}  // namespace

// ---- grid -------------------------------------------------------------------

void BlockImage::ExtendGrid(int left, int right, int top, int bottom) {
    left = std::max(left, 0);
    right = std::max(right, 0);
    top = std::max(top, 0);
    bottom = std::max(bottom, 0);
    const int n = GetColumnCount() + left + right;
    for (auto& row : m_blockImgs) {
        row.insert(row.begin(), size_t(left), ImageTile());
        row.resize(row.size() + size_t(right));
    }
    m_blockImgs.insert(m_blockImgs.begin(), size_t(top), std::vector<ImageTile>(size_t(n)));
    m_blockImgs.resize(m_blockImgs.size() + size_t(bottom), std::vector<ImageTile>(size_t(n)));
}

bool BlockImage::CoverQuad(QV_Quad& quad) {
    if (tileWidth <= 0 || tileHeight <= 0) return false;
    // 1. Bounding box of the corners.
    int64_t minX = quad.m_corners[0].x, maxX = minX, minY = quad.m_corners[0].y, maxY = minY;
    for (int k = 1; k < 4; ++k) {
        minX = std::min<int64_t>(minX, quad.m_corners[k].x);
        maxX = std::max<int64_t>(maxX, quad.m_corners[k].x);
        minY = std::min<int64_t>(minY, quad.m_corners[k].y);
        maxY = std::max<int64_t>(maxY, quad.m_corners[k].y);
    }
    // 2. Grid size; without rows there are no columns either.
    const int64_t gridH = int64_t(RowCount()) * tileHeight;
    const int64_t gridW = gridH != 0 ? int64_t(GetColumnCount()) * tileWidth : 0;
    // 3. Tiles to add on each side.
    const int64_t left = TilesBefore(minX, tileWidth), right = TilesAfter(maxX, gridW, tileWidth);
    const int64_t top = TilesBefore(minY, tileHeight), bottom = TilesAfter(maxY, gridH, tileHeight);
    const int64_t columns = (gridH != 0 ? GetColumnCount() : 0) + left + right;
    const int64_t rows = RowCount() + top + bottom;
    if (columns > kMaxGridTilesPerSide || rows > kMaxGridTilesPerSide || columns * rows > kMaxGridTiles) return false;
    // 4. Grow and move the origin.
    ExtendGrid(int(left), int(right), int(top), int(bottom));
    originX += int(left) * tileWidth;
    originY += int(top) * tileHeight;
    // 5. Keep the quad in grid coordinates.
    if (left > 0 || top > 0) {
        const int dx = int(left) * tileWidth, dy = int(top) * tileHeight;
        const cv::Point* c = quad.m_corners;
        quad.SetCorners(c[0].x + dx, c[0].y + dy, c[1].x + dx, c[1].y + dy, c[2].x + dx, c[2].y + dy, c[3].x + dx,
                        c[3].y + dy);
    }
    return true;
}

int BlockImage::TestTileAgainstQuad(int column, int row, const cv::Point corners[4]) const {
    const int64_t x0 = int64_t(column) * tileWidth, y0 = int64_t(row) * tileHeight;
    const int64_t x1 = x0 + tileWidth, y1 = y0 + tileHeight;
    // 1. An outline corner strictly inside the tile.
    for (int k = 0; k < 4; ++k)
        if (x0 < corners[k].x && corners[k].x < x1 && y0 < corners[k].y && corners[k].y < y1) return 1;
    // 2. Tile corners against the outline.
    auto inside = [corners](int64_t px, int64_t py) {
        for (int k = 0; k < 4; ++k) {
            const cv::Point& s = corners[k];
            const cv::Point& e = corners[(k + 1) % 4];
            const int64_t dx = int64_t(e.x) - s.x, dy = int64_t(e.y) - s.y;
            const int64_t cross = dx * (py - s.y) - dy * (px - s.x);
            const double norm = std::sqrt(double(dx) * double(dx) + double(dy) * double(dy));
            if (norm > 0.0 && std::fabs(double(cross)) / norm < 1.0)
                return (px - s.x) * (px - e.x) <= 0 && (py - s.y) * (py - e.y) <= 0;
            if (cross < 0) return false;
        }
        return true;
    };
    // 3. All four inside: wholly inside; any: partly.
    const bool first = inside(x0, y0);
    const bool others[3] = {inside(x1, y0), inside(x1, y1), inside(x0, y1)};
    const int insideOthers = int(others[0]) + int(others[1]) + int(others[2]);
    if (first) return insideOthers == 3 ? 2 : 1;
    return insideOthers > 0 ? 1 : 0;
}

// ---- painting ---------------------------------------------------------------

bool BlockImage::RenderTileFromImage(int column, int row, const QVMatrix& image,
                                     const MappingInfo& infosForMapping) {
    // No temporary empty source canvas is built: a null one selects the image.
    return RenderTile(column, row, &image, nullptr, infosForMapping);
}

void BlockImage::PasteTiles(const QV_Quad& outline, const QVMatrix* image, BlockImage* sourceCanvas,
                            const MappingInfo& infosForMapping) {
    int box[4] = {outline.m_corners[0].x, outline.m_corners[0].x, outline.m_corners[0].y, outline.m_corners[0].y};
    for (int k = 1; k < 4; ++k) {
        box[0] = std::min(box[0], outline.m_corners[k].x);
        box[1] = std::max(box[1], outline.m_corners[k].x);
        box[2] = std::min(box[2], outline.m_corners[k].y);
        box[3] = std::max(box[3], outline.m_corners[k].y);
    }
    for (int r = 0; r < RowCount(); ++r) {
        for (int c = 0; c < GetColumnCount(); ++c) {
            const int x0 = c * tileWidth, y0 = r * tileHeight;
            if (IsTileFarFromBox(x0, y0, x0 + tileWidth, y0 + tileHeight, box)) continue;
            ImageTile& tile = m_blockImgs[r][c];
            if (tile.isComplete) continue;
            const int t = TestTileAgainstQuad(c, r, outline.m_corners);
            if (t == 0) continue;
            const bool noHole = RenderTile(c, r, image, sourceCanvas, infosForMapping);
            if (t == 2 && noHole) tile.isComplete = true;
        }
    }
    if (tileFolder.size() > 2) SaveCompletedTiles();
}

bool BlockImage::PasteImage(const QVMatrix& image, const MappingInfo& infosForMapping, bool extendOnly) {
    // 1. A zero image scale is a programming error of the stitching.
    QV_ASSERT(infosForMapping.scaleOfImg != 0, "BlockImage");
    const QVMatrix* warp = infosForMapping.Warp();
    if (infosForMapping.scaleOfImg == 0 || !warp || image.Empty()) return false;
    // 2. Warped corners of the frame's pixels, in content coordinates.
    cv::Point2f warped[4];
    WarpImageCorners(image.Cols() - 1, image.Rows() - 1, *warp, warped);
    cv::Point content[4];
    for (int k = 0; k < 4; ++k)
        if (!TruncateSane(warped[k].x * scale, content[k].x) || !TruncateSane(warped[k].y * scale, content[k].y))
            return false;  // a wild warp paints nothing
    // 4. The outline in grid coordinates.
    int dx = 0, dy = 0;
    if (!TruncateSane(float(infosForMapping.offsetX) * scale + float(originX), dx) ||
        !TruncateSane(float(infosForMapping.offsetY) * scale + float(originY), dy))
        return false;
    cv::Point grid[4];
    for (int k = 0; k < 4; ++k)
        if (!TruncateSane(double(content[k].x) + dx, grid[k].x) || !TruncateSane(double(content[k].y) + dy, grid[k].y))
            return false;
    // 5. Cover the outline (refused for a wild warp: nothing changes).
    QV_Quad outline(grid);
    if (!CoverQuad(outline)) return false;
    // 3. The content box, once the paste is known to go ahead.
    if (!extendOnly) WidenBox(*this, content);
    // 6. Render the touched tiles, then offload.
    if (!extendOnly) PasteTiles(outline, &image, nullptr, infosForMapping);
    return true;
}

bool BlockImage::PasteBlockImage(BlockImage& sourceCanvas, const MappingInfo& infosForMapping, bool extendOnly) {
    // 1. The same precondition as PasteImage.
    QV_ASSERT(infosForMapping.scaleOfImg != 0, "BlockImage");
    const QVMatrix* warp = infosForMapping.Warp();
    if (infosForMapping.scaleOfImg == 0 || !warp) return false;
    // 2. The source's content box carried into this canvas's content
    //    coordinates (divided by this canvas's scale on the way).
    const cv::Point box[4] = {{sourceCanvas.contentMinX, sourceCanvas.contentMinY},
                              {sourceCanvas.contentMaxX, sourceCanvas.contentMinY},
                              {sourceCanvas.contentMaxX, sourceCanvas.contentMaxY},
                              {sourceCanvas.contentMinX, sourceCanvas.contentMaxY}};
    cv::Point content[4];
    for (int k = 0; k < 4; ++k) {
        cv::Point reference;
        if (!TruncateSane(float(box[k].x) / scale, reference.x) || !TruncateSane(float(box[k].y) / scale, reference.y))
            return false;
        const cv::Point2f p = WarpPoint(*warp, reference);
        if (!TruncateSane(p.x * scale, content[k].x) || !TruncateSane(p.y * scale, content[k].y)) return false;
    }
    // 4. Grid outline, covered (a refused wild warp changes nothing).
    cv::Point grid[4];
    for (int k = 0; k < 4; ++k)
        if (!TruncateSane(double(content[k].x) + originX, grid[k].x) ||
            !TruncateSane(double(content[k].y) + originY, grid[k].y))
            return false;
    QV_Quad outline(grid);
    if (!CoverQuad(outline)) return false;
    // 3. The content box grows also when only extending.
    WidenBox(*this, content);
    // 5. Render and offload.
    if (!extendOnly) PasteTiles(outline, nullptr, &sourceCanvas, infosForMapping);
    return true;
}

// ---- copies -----------------------------------------------------------------

void ImageTile::OwnPixels() {
    cv::Mat& m = pixels.m_mat;
    // The count is changed atomically by every holder, on any thread.
    if (m.u != nullptr && __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) > 1) m = m.clone();
}

namespace {

// The placement, folder, counters and content box of a copy.
void CopyPlacement(const BlockImage& source, BlockImage& destination) {
    destination.originX = source.originX;
    destination.originY = source.originY;
    destination.tileFolder = source.tileFolder;
    destination.isFolderCreated = source.isFolderCreated;
    destination.savedTileCounter = source.savedTileCounter;
    destination.blockId = source.blockId;
    destination.isGray = source.isGray;
    destination.contentMinX = source.contentMinX;
    destination.contentMaxX = source.contentMaxX;
    destination.contentMinY = source.contentMinY;
    destination.contentMaxY = source.contentMaxY;
}

}  // namespace

void BlockImage::ShareTo(BlockImage* destination) const {
    if (!destination || destination == this) return;
    CopyPlacement(*this, *destination);
    for (const auto& row : m_blockImgs) {
        std::vector<ImageTile> shared(row.size());
        for (size_t c = 0; c < row.size(); ++c) {
            const ImageTile& from = row[c];
            ImageTile& to = shared[c];
            to.pixels.m_mat = from.pixels.m_mat;  // the buffer, not its pixels
            to.pixels.m_horizontalResolution = from.pixels.m_horizontalResolution;
            to.pixels.m_verticalResolution = from.pixels.m_verticalResolution;
            to.pixels.m_isBinary = from.pixels.m_isBinary;
            to.isComplete = from.isComplete;
            to.isSaved = from.isSaved;
            to.filePath = from.filePath;
            to.isUntouched = from.isUntouched;
            to.fileHold = from.fileHold;
        }
        destination->m_blockImgs.push_back(std::move(shared));
    }
}

void BlockImage::CopyTo(BlockImage* destination) const {
    if (!destination || destination == this) return;
    CopyPlacement(*this, *destination);
    // Tile copies are deep; a saved tile's copy names and holds the same file.
    for (const auto& row : m_blockImgs) destination->m_blockImgs.push_back(row);
}

BlockImage* BlockImage::CreateScaledCopy(float factor) {
    // 1. The copy's tiles are trunc(size x f) pixels.
    const float tw = float(tileWidth) * factor, th = float(tileHeight) * factor;
    if (!(factor > 0.0f) || !std::isfinite(factor) || !(tw >= 1.0f) || !(th >= 1.0f) ||
        !(tw <= float(tileWidth) * 64.0f) || !(th <= float(tileHeight) * 64.0f))
        return nullptr;
    auto* copy = new BlockImage(int(tw), int(th), factor * scale, isGray);
    // 2. Every tile read back when saved, then resized to exactly the copy's
    //    tile size (a resize by f would round, one pixel more than the tile).
    copy->m_blockImgs.resize(m_blockImgs.size());
    for (int r = 0; r < RowCount(); ++r) {
        copy->m_blockImgs[r].resize(m_blockImgs[r].size());
        for (int c = 0; c < int(m_blockImgs[r].size()); ++c) {
            ImageTile& tile = m_blockImgs[r][c];
            if (tile.isSaved) ReloadTile(r, c);
            if (!tile.HasPixels()) continue;  // untouched, or a file that cannot be read
            cv::resize(tile.pixels.m_mat, copy->m_blockImgs[r][c].pixels.m_mat, cv::Size(copy->tileWidth, copy->tileHeight),
                       factor, factor, cv::INTER_LINEAR);
        }
    }
    // 3. Placement scaled by f; no folder, so the copy never offloads.
    copy->originX = int(float(originX) * factor);
    copy->originY = int(float(originY) * factor);
    copy->contentMinX = int(float(contentMinX) * factor);
    copy->contentMaxX = int(float(contentMaxX) * factor);
    copy->contentMinY = int(float(contentMinY) * factor);
    copy->contentMaxY = int(float(contentMaxY) * factor);
    return copy;
}

// ---- memory -----------------------------------------------------------------

int BlockImage::CountTilesInMemory() const {
    int count = 0;
    for (const auto& row : m_blockImgs)
        for (const ImageTile& tile : row)
            if (!tile.isSaved && !tile.isUntouched) ++count;
    return count + 1;
}

float BlockImage::EstimateMemoryMB(float s) const {
    const double columns = GetColumnCount(), rows = RowCount();
    if (columns == 0.0 || rows == 0.0) return 0.0f;
    return float(double(CountTilesInMemory()) * columns * rows * 3.0 / 1024.0 / 1024.0 / (double(s) * double(s)));
}

int64_t BlockImage::CountTileBytesInMemory() const {
    int64_t bytes = 0;
    for (const auto& row : m_blockImgs)
        for (const ImageTile& tile : row)
            if (tile.HasPixels()) bytes += int64_t(tile.pixels.m_mat.total()) * int64_t(tile.pixels.m_mat.elemSize());
    return bytes;
}

}  // namespace quenvale
