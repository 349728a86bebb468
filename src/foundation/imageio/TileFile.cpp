#include "foundation/imageio/TileFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/imageio/BmpFormat.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace quenvale {

namespace {

constexpr uint32_t kTileHeaderBytes = bmp::kFileHeaderBytes + bmp::kInfoHeaderBytes;

void WriteTileInfoHeader(uint8_t* p, int width, int height, uint32_t imageBytes) {
    bmp::PutLe32(p, bmp::kInfoHeaderBytes);
    bmp::PutLe32(p + 4, uint32_t(width));
    bmp::PutLe32(p + 8, uint32_t(height));
    bmp::PutLe16(p + 12, 1);   // planes
    bmp::PutLe16(p + 14, 24);  // bits per pixel
    bmp::PutLe32(p + 16, kDibCompressionRgb);
    bmp::PutLe32(p + 20, imageBytes);
    // Resolutions, colours used and important colours stay 0.
}

}  // namespace

bool WriteTileBmp(const cv::Mat& tile, const char* path) {
    if (!path || tile.type() != CV_8UC3 || tile.empty() || tile.dims != 2) return false;
    const int rows = tile.rows, cols = tile.cols;
    const uint64_t stride = bmp::RowBytes(cols, 24);
    const uint64_t imageBytes = stride * uint64_t(rows);
    if (imageBytes > uint64_t(kMaxImageBytes)) return false;

    std::vector<uint8_t> file(size_t(kTileHeaderBytes + imageBytes), 0);
    bmp::WriteFileHeader(file.data(), uint32_t(kTileHeaderBytes + imageBytes), kTileHeaderBytes);
    WriteTileInfoHeader(file.data() + bmp::kFileHeaderBytes, cols, rows, uint32_t(imageBytes));
    for (int y = 0; y < rows; ++y)  // bottom row first; padding stays 0
        std::memcpy(&file[kTileHeaderBytes + size_t(rows - 1 - y) * stride], tile.ptr<uint8_t>(y), size_t(cols) * 3);

    FILE* f = OpenNewFileForWriting(path);
    if (!f) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    const bool closed = std::fclose(f) == 0;
    if (written && closed) return true;
    ::unlink(path);  // created by this call: a torn tile must not be reloaded later
    return false;
}

int ReadTileBmp(const char* path, cv::Mat& out) {
    if (!path) return kImageIoCannotOpen;
    FILE* f = OpenImageFileForReading(path);
    if (!f) return kImageIoCannotOpen;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, &std::fclose);
    if (DetectImageFileFormat(f) != ImageFormatBmp) return kImageIoUnknownFormat;
    QV_BMPNode node;
    node.SetRequireAllRows(true);
    AttachImageIO(&node, f, 0);
    DibHolder dib(node.Load());
    if (!dib.dib || DibGetBitsPerPixel(dib.dib) != 24) return kImageIoDecodeFailed;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> packed(DibToPackedDib(dib.dib, &size));
    if (!packed) return kImageIoMatrixAlloc;
    switch (PackedDibToMat(packed.get(), size, out, nullptr, nullptr, nullptr)) {
    case PackedDibStatus::Ok: return kImageIoOk;
    case PackedDibStatus::NoMemory: return kImageIoMatrixAlloc;
    default: return kImageIoDecodeFailed;
    }
}

}  // namespace quenvale
