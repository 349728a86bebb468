// GIF reading through giflib: the first image of the file.
//
// The records are walked one by one rather than slurped: the first image
// descriptor's size is checked against the pixel cap before any raster is
// allocated, and the frames of an animation after the first are never
// decoded.  giflib reports errors by return codes, so no jump is involved.
#include <gif_lib.h>

#include <algorithm>
#include <vector>

#include "foundation/imageio/ImageNodes.h"

namespace {

int GifReadFromImageIO(GifFileType* gif, GifByteType* buffer, int length) {
    auto* io = static_cast<QVImageIO*>(gif->UserData);
    if (!io || !io->GetHandle() || length < 0) return -1;
    return int(io->Read(buffer, 1, size_t(length)));
}

struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// Reads the raster of the current image; interlaced images come in four
// passes and are put back in row order here.
bool ReadRaster(GifFileType* gif, int width, int height, bool interlaced, std::vector<GifByteType>& raster) {
    raster.assign(size_t(width) * size_t(height), 0);
    auto line = [&](int row) { return DGifGetLine(gif, &raster[size_t(row) * size_t(width)], width) == GIF_OK; };
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            if (!line(y)) return false;
        return true;
    }
    static const int kStart[4] = {0, 4, 2, 1};
    static const int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass])
            if (!line(y)) return false;
    return true;
}

// Skips extension blocks; returns false on a read error.
bool SkipExtension(GifFileType* gif) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

DibImage* BuildBitmap(const ColorMapObject* map, int width, int height, const std::vector<GifByteType>& raster) {
    DibImage* dib = DibAllocate(width, height, 8, DibTypeBitmap);
    if (!dib) return nullptr;
    DibRgbQuad* pal = DibGetPalette(dib);
    const int count = map->ColorCount < 256 ? map->ColorCount : 256;
    const int used = int(DibGetInfoHeader(dib)->biClrUsed);
    for (int i = 0; i < count; ++i) {
        if (map->Colors) {
            pal[i] = {map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0};
        } else {
            const uint8_t v = uint8_t(i * 255 / (used - 1));
            pal[i] = {v, v, v, 0};
        }
    }
    for (int j = 0; j < height; ++j)
        std::copy_n(&raster[size_t(j) * size_t(width)], size_t(width), DibGetRow(dib, height - 1 - j));
    return dib;
}

}  // namespace

DibImage* QV_GIFNode::Load() {
    QVImageIO* io = UsableStream();
    if (!io) return nullptr;
    int error = 0;
    GifCloser closer{DGifOpen(io, GifReadFromImageIO, &error)};
    GifFileType* gif = closer.gif;
    if (!gif) return nullptr;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) != GIF_OK) return nullptr;
        if (record == TERMINATE_RECORD_TYPE) return nullptr;  // no image at all
        if (record == EXTENSION_RECORD_TYPE) {
            if (!SkipExtension(gif)) return nullptr;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) return nullptr;
        if (DGifGetImageDesc(gif) != GIF_OK) return nullptr;
        const GifImageDesc& desc = gif->Image;
        const int width = desc.Width, height = desc.Height;
        if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxImagePixels) return nullptr;
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map) return nullptr;
        std::vector<GifByteType> raster;
        if (!ReadRaster(gif, width, height, desc.Interlace, raster)) return nullptr;
        return BuildBitmap(map, width, height, raster);
    }
}
