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
#include "foundation/imageio/PackedDib.h"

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

// Reads the raster of the current image into rows of `width` bytes, `step`
// bytes apart; interlaced images come in four passes and are put back in row
// order here.
bool ReadRaster(GifFileType* gif, int width, int height, bool interlaced, GifByteType* raster, size_t step) {
    auto line = [&](int row) { return DGifGetLine(gif, raster + size_t(row) * step, width) == GIF_OK; };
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

// The bitmap's palette: the grey ramp, its first entries from the map.
void FillPalette(const ColorMapObject* map, DibRgbQuad pal[256]) {
    for (int i = 0; i < 256; ++i) pal[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    const int count = map->ColorCount < 256 ? map->ColorCount : 256;
    if (!map->Colors) return;  // entries without colours keep the ramp
    for (int i = 0; i < count; ++i) pal[i] = {map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0};
}

DibImage* BuildBitmap(const ColorMapObject* map, int width, int height, const std::vector<GifByteType>& raster) {
    DibImage* dib = DibAllocate(width, height, 8, DibTypeBitmap);
    if (!dib) return nullptr;
    FillPalette(map, DibGetPalette(dib));
    for (int j = 0; j < height; ++j)
        std::copy_n(&raster[size_t(j) * size_t(width)], size_t(width), DibGetRow(dib, height - 1 - j));
    return dib;
}

// Walks the records to the first image descriptor and checks it; null
// colour map means no usable image.
const ColorMapObject* FindFirstImage(GifFileType* gif) {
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
        if (desc.Width <= 0 || desc.Height <= 0 || int64_t(desc.Width) * desc.Height > kMaxImagePixels) return nullptr;
        return desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    }
}

}  // namespace

DibImage* QV_GIFNode::Load() {
    QVImageIO* io = UsableStream();
    if (!io) return nullptr;
    int error = 0;
    GifCloser closer{DGifOpen(io, GifReadFromImageIO, &error)};
    if (!closer.gif) return nullptr;
    const ColorMapObject* map = FindFirstImage(closer.gif);
    if (!map) return nullptr;
    const GifImageDesc& desc = closer.gif->Image;
    std::vector<GifByteType> raster(size_t(desc.Width) * size_t(desc.Height), 0);
    if (!ReadRaster(closer.gif, desc.Width, desc.Height, desc.Interlace, raster.data(), size_t(desc.Width)))
        return nullptr;
    return BuildBitmap(map, desc.Width, desc.Height, raster);
}

DirectLoad QV_GIFNode::LoadDirect(DirectImage* out) {
    QVImageIO* io = UsableStream();
    if (!io || !out) return DirectLoad::Failed;
    int error = 0;
    GifCloser closer{DGifOpen(io, GifReadFromImageIO, &error)};
    if (!closer.gif) return DirectLoad::Failed;
    const ColorMapObject* map = FindFirstImage(closer.gif);
    if (!map) return DirectLoad::Failed;
    const GifImageDesc& desc = closer.gif->Image;
    cv::Mat& mat = out->mat;
    if (!AllocateImageMat(mat, desc.Height, desc.Width, CV_8UC1) ||
        !ReadRaster(closer.gif, desc.Width, desc.Height, desc.Interlace, mat.data, mat.step[0])) {
        mat.release();
        return DirectLoad::Failed;
    }
    // The indexes become grey levels in place.
    DibRgbQuad pal[256];
    FillPalette(map, pal);
    uint8_t table[256];
    PaletteGreyTable(reinterpret_cast<const uint8_t*>(pal), 8, table);
    for (int y = 0; y < mat.rows; ++y) GreyRowFromIndexes(mat.ptr<uint8_t>(y), 8, table, mat.ptr<uint8_t>(y), mat.cols);
    return DirectLoad::Decoded;
}
