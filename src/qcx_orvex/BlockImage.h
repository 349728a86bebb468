// The tiled canvas of a stitched segment: the data layout.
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
// A canvas has no lock: one thread at a time works on it (rendering from a
// source canvas reloads its tiles, so the source needs the same exclusion).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"

namespace quenvale {

// One tile. Copying a tile copies its pixels (deep), its flags and its path.
class ImageTile {
public:
    ImageTile() = default;
    ImageTile(const ImageTile& other) { *this = other; }
    ImageTile(ImageTile&&) = default;
    ImageTile& operator=(const ImageTile& other) {
        if (this != &other) {
            pixels = QVMatrix();
            other.pixels.CopyTo(&pixels);
            isComplete = other.isComplete;
            isSaved = other.isSaved;
            filePath = other.filePath;
            isUntouched = other.isUntouched;
        }
        return *this;
    }
    ImageTile& operator=(ImageTile&&) = default;

    // True when the pixels are in memory (neither untouched nor offloaded).
    bool HasPixels() const { return !pixels.Empty(); }

    // tileHeight x tileWidth, 8-bit, one channel on a grey canvas, three
    // (B, G, R) otherwise; empty until first rendered and while saved.
    QVMatrix pixels;
    bool isComplete = false;
    bool isSaved = false;     // the pixels live only in the tile file
    std::string filePath;     // empty until the first write
    bool isUntouched = true;  // no pixel buffer yet
};

class BlockImage : public QVObjectBase {
public:
    // An empty grid; the background tile is tileHeight x tileWidth of the
    // unfilled canvas colour (237 grey; B, G, R 237, 233, 233 in colour).
    BlockImage(int32_t tileWidth_, int32_t tileHeight_, float scale_, bool isGray_)
        : tileWidth(tileWidth_),
          tileHeight(tileHeight_),
          scale(scale_),
          isGray(isGray_),
          backgroundTile(tileHeight_, tileWidth_, isGray_ ? CV_8UC1 : CV_8UC3,
                         isGray_ ? cv::Scalar(237) : cv::Scalar(237, 233, 233)) {}
    ~BlockImage() override = default;

    int RowCount() const { return static_cast<int>(m_blockImgs.size()); }
    // Tiles in the first row; 0 without rows.
    int GetColumnCount() const { return m_blockImgs.empty() ? 0 : static_cast<int>(m_blockImgs[0].size()); }
    // Grid size in pixels.
    int GridWidth() const { return GetColumnCount() * tileWidth; }
    int GridHeight() const { return RowCount() * tileHeight; }
    // The tile at (row, column), or null outside the grid.
    const ImageTile* TileAt(int row, int column) const {
        if (row < 0 || column < 0 || row >= RowCount() || column >= GetColumnCount()) return nullptr;
        return &m_blockImgs[row][column];
    }
    ImageTile* TileAt(int row, int column) {
        return const_cast<ImageTile*>(static_cast<const BlockImage*>(this)->TileAt(row, column));
    }

    int32_t tileWidth;   // pixels
    int32_t tileHeight;  // pixels
    float scale;         // content coordinates per reference unit
    // Folder for tile files, ending in a path separator; offloading is off
    // while it holds 2 characters or fewer.
    std::string tileFolder;
    bool isFolderCreated = false;
    int32_t savedTileCounter = 0;  // tile files written so far
    int32_t blockId = 0;           // first number of this canvas's tile file names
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
};

}  // namespace quenvale
