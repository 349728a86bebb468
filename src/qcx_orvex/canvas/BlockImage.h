// The tiled canvas of a stitched segment.
//
// Coordinate spaces of a canvas:
//  - reference coordinates: unscaled mosaic pixels (a warp maps frame pixels
//    to them);
//  - content coordinates: reference * `scale`, truncated toward zero;
//  - grid coordinates: content + (originX, originY). Tile (row r, column c)
//    covers grid x in [c * tileWidth, (c + 1) * tileWidth) and grid y in
//    [r * tileHeight, (r + 1) * tileHeight).
//
// Invariants: every row holds the same number of tiles; the origin moves only
// by whole tiles; a saved tile has no pixels in memory and a non-empty
// filePath; a complete tile is never rendered again.
//
// Tiles that can no longer change are written to tile files (24-bit BMP) in
// `tileFolder` and read back when a render, a barcode sample or a scaled copy
// needs them. A tile file may be named by several canvases (CopyTo) and by
// results handed out; it is deleted only when a tile is read back and no
// other holder names it (TileStore.h). Files still on disk stay there after
// the canvas is gone.
//
// A canvas has no lock: one thread at a time works on it (rendering from a
// source canvas reloads its tiles, so the source needs the same exclusion).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/canvas/TileStore.h"

namespace quenvale {

// One tile. Copying a tile copies its pixels (deep), its flags and its path;
// a copy of a saved tile names the same file and holds it as well.
class ImageTile {
public:
    ImageTile() = default;
    ImageTile(const ImageTile& other) { *this = other; }
    ImageTile(ImageTile&& other) noexcept { *this = std::move(other); }
    ImageTile& operator=(const ImageTile& other) {
        if (this != &other) {
            pixels = QVMatrix();
            other.pixels.CopyTo(&pixels);
            isComplete = other.isComplete;
            isSaved = other.isSaved;
            filePath = other.filePath;
            isUntouched = other.isUntouched;
            fileHold = other.fileHold;
        }
        return *this;
    }
    ImageTile& operator=(ImageTile&& other) noexcept {
        if (this != &other) {
            pixels.m_mat = std::move(other.pixels.m_mat);
            pixels.m_horizontalResolution = other.pixels.m_horizontalResolution;
            pixels.m_verticalResolution = other.pixels.m_verticalResolution;
            pixels.m_isBinary = other.pixels.m_isBinary;
            isComplete = other.isComplete;
            isSaved = other.isSaved;
            filePath = std::move(other.filePath);
            isUntouched = other.isUntouched;
            fileHold = std::move(other.fileHold);
        }
        return *this;
    }

    // True when the pixels are in memory (neither untouched nor offloaded).
    bool HasPixels() const { return !pixels.Empty(); }
    // Gives the tile a pixel buffer of its own when it shares one with a
    // tile of another canvas (BlockImage::ShareTo); every write into the
    // pixels goes through this first.
    void OwnPixels();

    // Writes the pixels as a new tile file at `path` (never over an existing
    // file). False, with nothing written, for pixels that are not 8-bit three
    // channels or a path that cannot be created.
    bool SaveAsBmp(const std::string& path) const;

    // tileHeight x tileWidth, 8-bit, one channel on a grey canvas, three
    // (B, G, R) otherwise; empty until first rendered and while saved.
    QVMatrix pixels;
    bool isComplete = false;
    bool isSaved = false;     // the pixels live only in the tile file
    std::string filePath;     // empty until the first write
    bool isUntouched = true;  // no pixel buffer yet
    // This tile's hold on the file it is saved in (none while in memory).
    TileFileHold fileHold;
};

// What the stitching hands to the paste operations of a canvas.
struct MappingInfo {
    // 2x3 or 3x3 CV_64F QVMatrix from the source's reference coordinates
    // (frame pixels, or the source canvas's reference coordinates) to this
    // canvas's reference coordinates; three rows apply with perspective
    // division.
    ObjectRef warpMat;
    float scaleOfImg = 1.0f;  // must not be 0
    // Only for the outline of a pasted frame (reference pixels).
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    bool isPasteEnabled = true;  // read by the stitching only

    const QVMatrix* Warp() const { return warpMat.As<QVMatrix>(); }
};

// The inverse of a 2x3 or 3x3 CV_64F warp as 9 doubles, row by row (an
// affine warp is completed by the row 0 0 1 and inverted by LU like a
// perspective one); `perspective` tells whether the warp has three rows.
// False for another shape, a singular matrix or non-finite elements.
bool InvertWarpMatrix(const QVMatrix* warp, double inv[9], bool& perspective);

class BlockImage : public QVObjectBase {
public:
    // Tile width and height of the stitched segments' canvases (pixels).
    static constexpr int kTileSizeOfSegments = 200;
    // Grid limits: a paste that would grow the grid past them is refused (a
    // wild warp), so tile records stay within a few hundred megabytes and
    // grid pixel coordinates within int.
    static constexpr int kMaxGridTilesPerSide = 1 << 16;
    static constexpr int64_t kMaxGridTiles = int64_t(1) << 20;

    // An empty grid; the background tile is tileHeight x tileWidth of the
    // unfilled canvas colour (237 grey; B, G, R 237, 233, 233 in colour).
    BlockImage(int32_t tileWidth_, int32_t tileHeight_, float scale_, bool isGray_)
        : tileWidth(tileWidth_),
          tileHeight(tileHeight_),
          scale(scale_),
          isGray(isGray_),
          backgroundTile(tileHeight_, tileWidth_, isGray_ ? CV_8UC1 : CV_8UC3,
                         isGray_ ? cv::Scalar(237) : cv::Scalar(237, 233, 233)) {}
    BlockImage(const BlockImage&) = delete;
    BlockImage& operator=(const BlockImage&) = delete;
    ~BlockImage() override = default;

    int RowCount() const { return static_cast<int>(m_blockImgs.size()); }
    // Tiles in the first row; 0 without rows.
    int GetColumnCount() const { return m_blockImgs.empty() ? 0 : static_cast<int>(m_blockImgs[0].size()); }
    // Grid size in pixels.
    int GridWidth() const { return GetColumnCount() * tileWidth; }
    int GridHeight() const { return RowCount() * tileHeight; }
    // Whether a matrix has the size and pixel type of this canvas's tiles
    // (anything else, such as a damaged tile file, is never sampled).
    bool IsTileMatrix(const cv::Mat& m) const {
        return m.rows == tileHeight && m.cols == tileWidth && m.type() == (isGray ? CV_8UC1 : CV_8UC3);
    }
    // The tile at (row, column), or null outside the grid.
    const ImageTile* TileAt(int row, int column) const {
        if (row < 0 || column < 0 || row >= RowCount() || column >= GetColumnCount()) return nullptr;
        return &m_blockImgs[row][column];
    }
    ImageTile* TileAt(int row, int column) {
        return const_cast<ImageTile*>(static_cast<const BlockImage*>(this)->TileAt(row, column));
    }

    // ---- grid -----------------------------------------------------------
    // Adds fresh tiles: `top` rows before the first, `bottom` after the last,
    // `left` and `right` tiles to every row. Negative counts count as 0.
    void ExtendGrid(int left, int right, int top, int bottom);
    // Grows the grid so that the quad (grid coordinates) lies inside it and
    // moves the origin by the tiles added on the left and top; the quad is
    // shifted with it. False, with nothing changed, when the grid would grow
    // past kMaxGridTilesPerSide or kMaxGridTiles.
    bool CoverQuad(QV_Quad& quad);
    // 0: the tile lies outside the outline (grid coordinates), 2: wholly
    // inside it, 1: partly.
    int TestTileAgainstQuad(int column, int row, const cv::Point corners[4]) const;

    // ---- painting ---------------------------------------------------------
    // Renders the still-unfilled pixels of one tile from the source canvas
    // when it has a row, else from the image. True when no hole (a 2 x 2
    // block of unfilled source pixels away from the source border) was met.
    bool RenderTile(int column, int row, const QVMatrix* image, BlockImage* sourceCanvas,
                    const MappingInfo& infosForMapping);
    bool RenderTileFromImage(int column, int row, const QVMatrix& image, const MappingInfo& infosForMapping);
    // Pastes a frame (warp from frame pixels) or another canvas (warp from its
    // reference coordinates). extendOnly grows the grid (and, for a canvas,
    // the content box) without rendering. False, with nothing changed, when
    // the paste was refused (no warp, an empty image, or a wild warp that
    // carries the outline beyond any grid).
    bool PasteImage(const QVMatrix& image, const MappingInfo& infosForMapping, bool extendOnly);
    bool PasteBlockImage(BlockImage& sourceCanvas, const MappingInfo& infosForMapping, bool extendOnly);

    // ---- copies -----------------------------------------------------------
    // Appends deep copies of this grid's rows to the destination and gives it
    // this canvas's placement, folder, counter, block id and grey flag; it
    // keeps its own tile size, scale and background tile.
    void CopyTo(BlockImage* destination) const;
    // CopyTo whose tiles share this grid's pixel buffers: a tile gets pixels
    // of its own when either canvas first writes into it (ImageTile::
    // OwnPixels), so a stitch copies only the tiles it paints.
    void ShareTo(BlockImage* destination) const;
    // A new canvas (owned by the caller) with tiles and placement scaled by
    // `factor`; saved tiles are read back first. The copy never offloads and
    // its tiles report isUntouched although they hold pixels. Null for a
    // factor that is not positive and finite or leaves no tile pixel.
    BlockImage* CreateScaledCopy(float factor);

    // ---- memory -----------------------------------------------------------
    // Tiles neither saved nor untouched, plus 1.
    int CountTilesInMemory() const;
    // The stitching's memory figure in megabytes: CountTilesInMemory() x
    // grid columns x grid rows x 3 / 2^20 / s^2. It is not a pixel count; the
    // memory step and the segment cuts are tuned to it.
    float EstimateMemoryMB(float s) const;
    // The true size of the tile pixels held in memory (bytes).
    int64_t CountTileBytesInMemory() const;

    // ---- tile files -------------------------------------------------------
    // Offloads complete tiles whose four neighbours are complete, away from
    // the border (colour canvases with a grid beyond 3000 x scale pixels).
    void SaveCompletedTiles();
    // Offloads every tile in memory away from the border (the rings that
    // SaveCompletedTiles keeps), complete or not, whatever the canvas's
    // size: for a memory budget that the finished tiles alone cannot meet.
    // A tile painted later is read back first. False when a tile that should
    // go stays (no usable folder, a failed write, a grey canvas).
    bool OffloadInnerTiles();
    // -1 when the tile is not saved; else the loader's code: 0 with the tile
    // back in memory (its file deleted unless another holder names it), or
    // the error with the tile still saved and its file in place.
    int ReloadTile(int row, int column);
    // -1 when the tile has no file path or is saved; else 0 (the tile is
    // written back; a file still named elsewhere gets a new name).
    int ResaveTile(int row, int column);
    // The whole grid as one new matrix (owned by the caller); tiles on disk
    // are read from their files without changing the grid. A file that
    // cannot be read leaves its region black.
    QVMatrix* AssembleImage() const;

    int32_t tileWidth;   // pixels
    int32_t tileHeight;  // pixels
    float scale;         // content coordinates per reference unit
    // Folder for tile files, ending in a path separator; offloading is off
    // while it holds 2 characters or fewer.
    std::string tileFolder;
    bool isFolderCreated = false;
    // Counter of the next tile file name; it moves on past every file written
    // and past names found taken.
    int32_t savedTileCounter = 0;
    int32_t blockId = 0;  // first number of this canvas's tile file names
    // Grid position of content point (0, 0); multiples of the tile size.
    int32_t originX = 0;
    int32_t originY = 0;
    // Bounding box of everything pasted, in content coordinates; starts at 0,
    // so it always contains (0, 0).
    int32_t contentMinX = 0;
    int32_t contentMaxX = 0;
    int32_t contentMinY = 0;
    int32_t contentMaxY = 0;
    bool isGray;  // one-channel tiles, else B, G, R
    // The grid: top row first, left tile first.
    std::vector<std::vector<ImageTile>> m_blockImgs;
    QVMatrix backgroundTile;

private:
    void PasteTiles(const QV_Quad& outline, const QVMatrix* image, BlockImage* sourceCanvas,
                    const MappingInfo& infosForMapping);
    bool WriteTileFile(ImageTile& tile, const std::string& folder);
};

// Bilinear sampling as SampleGrayPixelBilinear (Tools.h) does, on a tiled
// canvas at a position in grid coordinates: a neighbour past a tile's last
// column or row is read from the tile to the right, below or diagonally below
// right. A neighbour whose tile lies outside the grid or
// holds no pixels in memory reads as unfilled.
void SampleGrayPixelBilinearInBlocks(float x, float y, const BlockImage& blocks, uint8_t& out);
void SampleColorPixelBilinearInBlocks(float x, float y, const BlockImage& blocks, uint8_t out[3]);

}  // namespace quenvale
