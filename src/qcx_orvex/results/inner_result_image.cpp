// Result bitmaps and the complete result image: a matrix as a QVBitmap, and
// the blocks of one result composed into one image of its painted area,
// reading blocks that lie on disk back from their tile files.
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "foundation/FileLogger.h"
#include "foundation/imageio/TileFile.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/results/ResultRecords.h"

namespace quenvale {

namespace {

// A composed canvas, and a bitmap's buffer, larger than this are refused: no
// real mosaic comes near it, a hostile result could ask for any size, and a
// bitmap's size (padded rows times rows) is a 32-bit field.
constexpr int64_t kMaxBitmapBytes = std::numeric_limits<int32_t>::max();

int64_t PaddedRowBytes(int64_t width, int bitsPerPixel) { return ((bitsPerPixel * width + 7) / 8 + 3) / 4 * 4; }

// Buffer size of a bitmap of these sides, padding included, in 64 bits; -1
// when it does not fit the record's size field.
int64_t BitmapBytes(int64_t width, int64_t height, int bitsPerPixel) {
    if (width < 0 || height < 0) return -1;
    const int64_t rowBytes = PaddedRowBytes(width, bitsPerPixel);
    if (height != 0 && rowBytes > kMaxBitmapBytes / height) return -1;
    return rowBytes * height;
}

QVBitmap* NewZeroBitmap() {
    auto* b = new QVBitmap;
    std::memset(static_cast<void*>(b), 0, sizeof(QVBitmap));
    return b;
}

// True when the block's fields describe its own pixel buffer consistently.
bool IsBlockInMemory(const QVBitmap* b) {
    if (b == nullptr || b->dataSize <= 0 || b->pixels == nullptr || b->width <= 0 || b->height <= 0) return false;
    if (b->bitsPerPixel != 8 && b->bitsPerPixel != 24) return false;
    return PaddedRowBytes(b->width, b->bitsPerPixel) * b->height == b->dataSize;
}

// The block's pixels as a matrix view (no copy).
cv::Mat BlockView(const QVBitmap* b) {
    const int type = b->bitsPerPixel == 24 ? CV_8UC3 : CV_8UC1;
    return cv::Mat(b->height, b->width, type, b->pixels,
                   static_cast<size_t>(PaddedRowBytes(b->width, b->bitsPerPixel)));
}

bool HasTileFile(const ResultBlockInfo* info) {
    return info != nullptr && info->savedFilePath != nullptr && std::strlen(info->savedFilePath) > 2;
}

// The cell size and channels of a result's blocks: from the first block in
// memory, else from the first tile file that can be read.
int FindCellFormat(const OrvexResult* r, cv::Size* cell, int* channels) {
    for (int k = 0; k < r->blockCount; ++k) {
        if (IsBlockInMemory(r->blocks[k])) {
            *cell = cv::Size(r->blocks[k]->width, r->blocks[k]->height);
            *channels = r->blocks[k]->bitsPerPixel == 24 ? 3 : 1;
            return kOrvexOk;
        }
    }
    for (int k = 0; k < r->blockCount; ++k) {
        if (!HasTileFile(r->blockInfos[k])) continue;
        cv::Mat tile;
        if (ReadTileBmp(r->blockInfos[k]->savedFilePath, tile) == 0 && !tile.empty()) {
            *cell = tile.size();
            *channels = tile.channels();
            return kOrvexOk;
        }
    }
    return kErrNoStitchedImage;
}

}  // namespace

int MatrixToQVBitmap(const cv::Mat& image, QVBitmap* bitmap, bool grey) {
    delete[] bitmap->pixels;
    std::memset(static_cast<void*>(bitmap), 0, sizeof(QVBitmap));
    const int bitsPerPixel = grey ? 8 : 24;
    // Sized before anything is converted or allocated: a hostile grid must not
    // wrap the 32-bit size into a small buffer that the rows then overrun.
    const int64_t dataSize = BitmapBytes(image.cols, image.rows, bitsPerPixel);
    if (dataSize < 0) return kErrMemoryExhausted;
    cv::Mat source = image;
    if (grey && image.channels() == 3) cv::cvtColor(image, source, cv::COLOR_BGR2GRAY);
    if (!grey && image.channels() == 1) cv::cvtColor(image, source, cv::COLOR_GRAY2BGR);
    const size_t rowBytes = static_cast<size_t>(PaddedRowBytes(source.cols, bitsPerPixel));
    bitmap->width = source.cols;
    bitmap->height = source.rows;
    bitmap->bitsPerPixel = bitsPerPixel;
    if (dataSize == 0) return kOrvexOk;
    bitmap->pixels = new unsigned char[static_cast<size_t>(dataSize)]();
    bitmap->dataSize = static_cast<int32_t>(dataSize);
    const size_t pixelBytes = static_cast<size_t>(source.cols) * source.elemSize();
    for (int y = 0; y < source.rows; ++y)
        std::memcpy(bitmap->pixels + static_cast<size_t>(y) * rowBytes, source.ptr(y), pixelBytes);
    return kOrvexOk;
}

int NewQVBitmapPixels(cv::Size size, bool grey, QVBitmap* bitmap, cv::Mat* pixels) {
    delete[] bitmap->pixels;
    std::memset(static_cast<void*>(bitmap), 0, sizeof(QVBitmap));
    const int bitsPerPixel = grey ? 8 : 24;
    const int64_t dataSize = BitmapBytes(size.width, size.height, bitsPerPixel);
    if (dataSize < 0) return kErrMemoryExhausted;
    bitmap->width = size.width;
    bitmap->height = size.height;
    bitmap->bitsPerPixel = bitsPerPixel;
    *pixels = cv::Mat();
    if (dataSize == 0) return kOrvexOk;
    bitmap->pixels = new unsigned char[static_cast<size_t>(dataSize)]();
    bitmap->dataSize = static_cast<int32_t>(dataSize);
    *pixels = BlockView(bitmap);
    return kOrvexOk;
}

int ComposeResultImage(const OrvexResult* r, QVBitmap** image) {
    if (r == nullptr || image == nullptr) return kErrNullPointer;
    if (r->blockCount <= 0 || r->blocks == nullptr) return kErrNoStitchedImage;

    // One block with an empty content rectangle: the form of a synchronous
    // result, handed out as a copy of the block.
    if (r->blockCount == 1) {
        if (r->contentRight != 0 || r->contentBottom != 0 || !IsBlockInMemory(r->blocks[0])) return kErrNoStitchedImage;
        const QVBitmap* b = r->blocks[0];
        QVBitmap* out = NewZeroBitmap();
        out->width = b->width;
        out->height = b->height;
        out->bitsPerPixel = b->bitsPerPixel;
        out->reserved1 = b->reserved1;
        out->dataSize = b->dataSize;
        out->pixels = new unsigned char[static_cast<size_t>(b->dataSize)];
        std::memcpy(out->pixels, b->pixels, static_cast<size_t>(b->dataSize));
        *image = out;
        return kOrvexOk;
    }
    if (r->blockInfos == nullptr) return kErrNoStitchedImage;

    // The grid: every block record present, columns and rows not negative.
    int maxColumn = 0, maxRow = 0;
    for (int k = 0; k < r->blockCount; ++k) {
        const ResultBlockInfo* info = r->blockInfos[k];
        if (info == nullptr || info->column < 0 || info->row < 0) return kErrNoStitchedImage;
        maxColumn = std::max(maxColumn, info->column);
        maxRow = std::max(maxRow, info->row);
    }
    cv::Size cell;
    int channels = 0;
    if (FindCellFormat(r, &cell, &channels) != kOrvexOk) return kErrNoStitchedImage;
    const int64_t canvasWidth = (static_cast<int64_t>(maxColumn) + 1) * cell.width;
    const int64_t canvasHeight = (static_cast<int64_t>(maxRow) + 1) * cell.height;
    // Divided, not multiplied: the grid's sides come from the caller's records.
    if (canvasWidth > kMaxBitmapBytes / channels / canvasHeight) return kErrNoStitchedImage;

    // The painted area, clipped to the grid; it must hold pixels.
    const int64_t left = r->contentLeft, top = r->contentTop;
    const int64_t right = std::min<int64_t>(r->contentRight, canvasWidth);
    const int64_t bottom = std::min<int64_t>(r->contentBottom, canvasHeight);
    if (left < 0 || top < 0 || right <= left || bottom <= top) return kErrNoStitchedImage;
    // The image handed out carries row padding the canvas does not: checked
    // here, before the canvas is allocated.
    if (BitmapBytes(right - left, bottom - top, channels == 3 ? 24 : 8) < 0) return kErrMemoryExhausted;

    // Handed to the caller only once the blocks fit their grid; a tile file
    // that cannot be read leaves the caller an all-zero record to release.
    std::unique_ptr<QVBitmap, void (*)(QVBitmap*)> composed(NewZeroBitmap(), [](QVBitmap* b) {
        FreeQVBitmapRecord(&b);
    });
    cv::Mat canvas = cv::Mat::zeros(static_cast<int>(canvasHeight), static_cast<int>(canvasWidth),
                                    channels == 3 ? CV_8UC3 : CV_8UC1);
    for (int k = 0; k < r->blockCount; ++k) {
        const QVBitmap* block = r->blocks[k];
        const ResultBlockInfo* info = r->blockInfos[k];
        cv::Mat cellView = canvas(cv::Rect(info->column * cell.width, info->row * cell.height, cell.width, cell.height));
        if (IsBlockInMemory(block)) {
            // A block of another size or type than its grid does not belong to it.
            if (block->width != cell.width || block->height != cell.height ||
                (block->bitsPerPixel == 24) != (channels == 3))
                return kErrNoStitchedImage;
            BlockView(block).copyTo(cellView);
            continue;
        }
        if (!HasTileFile(info)) continue;  // an empty block leaves a black cell
        if (FileLogger::Instance().IsEnabled(9)) FileLogger::Instance().Log(9, "img path = %s\n", info->savedFilePath);
        cv::Mat tile;
        const int code = ReadTileBmp(info->savedFilePath, tile);
        if (code != 0 || tile.empty()) {
            QV_FILE_LOG(9, "not found:%d, %s\n", block != nullptr ? block->dataSize : 0, info->savedFilePath);
            *image = composed.release();
            return code != 0 ? code : kErrFileUnreadable;
        }
        if (tile.size() != cell || tile.channels() != channels) return kErrNoStitchedImage;
        tile.copyTo(cellView);
    }
    const cv::Rect content(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                           static_cast<int>(bottom - top));
    if (const int code = MatrixToQVBitmap(canvas(content), composed.get(), channels == 1); code != kOrvexOk)
        return code;
    *image = composed.release();
    return kOrvexOk;
}

int GetCompleteResultImage(OrvexResult* result, QVBitmap** image) { return ComposeResultImage(result, image); }

}  // namespace quenvale
