// Tile files of a canvas: offloading finished tiles, reading them back,
// writing them again and composing the whole grid.
#include <cstdio>
#include <memory>

#include "foundation/FileLogger.h"
#include "foundation/imageio/TileFile.h"
#include "qcx_orvex/canvas/BlockImage.h"

namespace quenvale {

namespace {

// Canvases at or below this size (pixels at scale 1, both directions) keep
// every tile in memory.
constexpr float kOffloadMinGridPixels = 3000.0f;

// The folder part of a path, separator included ("" without one).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool ImageTile::SaveAsBmp(const std::string& path) const {
    return WriteTileBmp(pixels.m_mat, path.c_str());
}

bool BlockImage::WriteTileFile(ImageTile& tile, const std::string& folder) {
    std::string path;
    if (!WriteNewTileFile(tile.pixels.m_mat, folder, blockId, savedTileCounter, path)) {
        QV_FILE_LOG(9, "save fail: %s\n", MakeTileFileName(folder, blockId, savedTileCounter).c_str());
        return false;
    }
    tile.filePath = path;
    tile.fileHold.Reset(path);
    tile.isSaved = true;
    tile.pixels.m_mat.release();
    return true;
}

void BlockImage::SaveCompletedTiles() {
    // 1. Grey canvases never offload.
    if (isGray || tileFolder.size() <= 2) return;
    // 2.-3. Small canvases keep their tiles.
    const int rows = RowCount(), columns = GetColumnCount();
    const float limit = kOffloadMinGridPixels * scale;
    if (float(columns * tileWidth) <= limit && float(rows * tileHeight) <= limit) return;
    // 4. The outer m rings never leave memory.
    const int m = scale > 0.5f ? 2 : 1;
    if (columns <= 2 * m || rows <= 2 * m) return;
    auto complete = [this](int r, int c) { return m_blockImgs[r][c].isComplete; };
    // 5.-7. Complete tiles with complete neighbours.
    for (int r = m; r < rows - m; ++r) {
        for (int c = m; c < columns - m; ++c) {
            ImageTile& tile = m_blockImgs[r][c];
            if (!tile.isComplete || tile.isSaved || tile.isUntouched || !tile.HasPixels()) continue;
            if (!complete(r - 1, c) || !complete(r + 1, c) || !complete(r, c - 1) || !complete(r, c + 1)) continue;
            // 6. The folder, created once (mode 0700); a "folder" that is a
            //    file or a link disables offloading until it is a folder.
            if (!isFolderCreated) {
                if (!EnsureTileFolder(tileFolder)) return;
                isFolderCreated = true;
            }
            // 7. A failed write keeps the tile in memory for the next offload.
            WriteTileFile(tile, tileFolder);
        }
    }
}

bool BlockImage::OffloadInnerTiles() {
    const int rows = RowCount(), columns = GetColumnCount();
    const int m = scale > 0.5f ? 2 : 1;
    if (columns <= 2 * m || rows <= 2 * m) return true;
    bool allGone = true;
    for (int r = m; r < rows - m; ++r) {
        for (int c = m; c < columns - m; ++c) {
            ImageTile& tile = m_blockImgs[r][c];
            if (tile.isSaved || !tile.HasPixels()) continue;
            if (isGray || tileFolder.size() <= 2) return false;
            if (!isFolderCreated) {
                if (!EnsureTileFolder(tileFolder)) return false;
                isFolderCreated = true;
            }
            if (!WriteTileFile(tile, tileFolder)) allGone = false;
        }
    }
    return allGone;
}

int BlockImage::ReloadTile(int row, int column) {
    ImageTile* tile = TileAt(row, column);
    if (!tile || !tile->isSaved) return -1;
    cv::Mat loaded;
    int code = ReadTileBmp(tile->filePath.c_str(), loaded);
    // A file of another size or type than the tile is as unreadable as a
    // damaged one: the tile stays saved and its file stays.
    if (code == 0 && !IsTileMatrix(loaded)) code = -10012;
    if (code != 0) return code;
    tile->pixels.m_mat = loaded;
    tile->isSaved = false;
    // The file goes only when no other canvas or result names it; the path
    // stays, so a later ResaveTile writes the tile back under it.
    tile->fileHold.ReleaseAndDeleteIfLast();
    return 0;
}

int BlockImage::ResaveTile(int row, int column) {
    ImageTile* tile = TileAt(row, column);
    if (!tile || tile->filePath.size() < 3 || tile->isSaved) return -1;
    if (!tile->HasPixels()) return 0;
    // The old name is reused only while nothing is there: a file still named
    // by another holder is never rewritten, the tile gets the next name.
    const std::string& path = tile->filePath;
    if (TileFileRegistry::Instance().HolderCount(path) == 0 && !TilePathExists(path) && tile->SaveAsBmp(path)) {
        tile->fileHold.Reset(path);
        tile->isSaved = true;
        tile->pixels.m_mat.release();
        return 0;
    }
    WriteTileFile(*tile, FolderOf(path));
    return 0;
}

QVMatrix* BlockImage::AssembleImage() const {
    // 1. The whole grid, black.
    const int type = isGray ? CV_8UC1 : CV_8UC3;
    auto image = std::make_unique<QVMatrix>(GridHeight(), GridWidth(), type, cv::Scalar::all(0));
    if (image->Empty()) return image.release();
    // 2. Column by column, each tile into its region.
    for (int c = 0; c < GetColumnCount(); ++c) {
        for (int r = 0; r < RowCount(); ++r) {
            const ImageTile& tile = m_blockImgs[r][c];
            cv::Mat region = image->m_mat(cv::Rect(c * tileWidth, r * tileHeight, tileWidth, tileHeight));
            if (tile.isSaved && !tile.HasPixels()) {
                cv::Mat loaded;
                if (ReadTileBmp(tile.filePath.c_str(), loaded) == 0 && IsTileMatrix(loaded)) {
                    loaded.copyTo(region);
                } else {
                    QV_FILE_LOG(9, "not found: %s\n", tile.filePath.c_str());
                }
            } else if (!tile.HasPixels()) {
                // Untouched (a scaled copy's tiles are "untouched" with pixels:
                // those pixels are used).
                backgroundTile.m_mat.copyTo(region);
            } else if (IsTileMatrix(tile.pixels.m_mat)) {
                tile.pixels.m_mat.copyTo(region);
            }
        }
    }
    // 3. Nothing in the grid or on disk has changed.
    return image.release();
}

}  // namespace quenvale
