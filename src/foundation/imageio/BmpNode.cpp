// Windows BMP reading and writing (uncompressed 1 to 32 bits).
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/imageio/BmpFormat.h"
#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"

namespace {

struct BmpHeaders {
    uint32_t offBits;
    uint32_t headerSize;
    int32_t width;
    int32_t height;
    int bits;
    uint32_t compression;
    int32_t xPpm;
    int32_t yPpm;
    uint32_t clrUsed;
};

bool AcceptedHeaderSize(uint32_t size) {
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

bool ReadHeaders(QVImageIO* io, BmpHeaders* h) {
    uint8_t fh[bmp::kFileHeaderBytes];
    uint8_t ih[bmp::kInfoHeaderBytes];
    if (io->Read(fh, 1, sizeof(fh)) != int64_t(sizeof(fh)) || bmp::Le16(fh) != bmp::kFileType) return false;
    if (io->Read(ih, 1, sizeof(ih)) != int64_t(sizeof(ih))) return false;
    h->offBits = bmp::Le32(fh + 10);
    h->headerSize = bmp::Le32(ih);
    h->width = int32_t(bmp::Le32(ih + 4));
    h->height = int32_t(bmp::Le32(ih + 8));
    h->bits = bmp::Le16(ih + 14);
    h->compression = bmp::Le32(ih + 16);
    h->xPpm = int32_t(bmp::Le32(ih + 24));
    h->yPpm = int32_t(bmp::Le32(ih + 28));
    h->clrUsed = bmp::Le32(ih + 32);
    if (!AcceptedHeaderSize(h->headerSize)) return false;
    // A negative width once made the row size signed while the buffer used the
    // absolute value; such files are refused outright, as is a height whose
    // absolute value does not exist.
    if (h->width <= 0 || h->height == 0 || h->height == INT_MIN) return false;
    return true;
}

// Fills the bitmap's rows (bottom-up in the bitmap either way).  Reads with
// the bitmap's own row size, never one computed from the file's fields.
// `complete` tells whether every byte arrived.
bool ReadRows(QVImageIO* io, DibImage* dib, bool topDown, bool* complete) {
    const int h = DibGetHeight(dib);
    const size_t rb = DibGetRowBytes(dib);
    *complete = true;
    if (!topDown) {
        const int64_t want = int64_t(rb) * h;
        const int64_t got = io->Read(DibGetPixelBits(dib), 1, size_t(want));
        *complete = got == want;
        return true;
    }
    for (int y = 0; y < h; ++y) {
        if (io->Read(DibGetRow(dib, h - 1 - y), 1, rb) != int64_t(rb)) {
            *complete = false;
            break;
        }
    }
    return true;
}

// The masks after the first 40 header bytes, as many as the header names.
bool ReadMasks(QVImageIO* io, const BmpHeaders& h, uint32_t masks[4]) {
    int maskCount = 0;
    if (h.compression == 3) maskCount = 3;
    else if (h.compression == 6) maskCount = 4;
    else if (h.headerSize == 52) maskCount = 3;
    else if (h.headerSize >= 56) maskCount = 4;
    if (maskCount == 0) return true;
    uint8_t raw[16];
    if (io->Read(raw, 4, size_t(maskCount)) != maskCount) return false;
    for (int i = 0; i < maskCount; ++i) masks[i] = bmp::Le32(raw + 4 * i);
    return true;
}

DibImage* LoadPaletteBmp(QVImageIO* io, int64_t start, const BmpHeaders& h, bool) {
    const uint32_t maxEntries = 1u << h.bits;
    const uint32_t entries = (h.clrUsed >= 1 && h.clrUsed <= maxEntries) ? h.clrUsed : maxEntries;
    DibHolder dib(DibAllocate(h.width, h.height, h.bits, DibTypeBitmap));
    if (!dib.dib) return nullptr;
    DibSetResolutionX(dib.dib, h.xPpm);
    DibSetResolutionY(dib.dib, h.yPpm);
    if (h.headerSize > 40) io->Skip(int64_t(h.headerSize) - 40);
    DibRgbQuad* pal = DibGetPalette(dib.dib);
    std::memset(pal, 0, 4 * size_t(maxEntries));
    if (io->Read(pal, 4, entries) != int64_t(entries)) return nullptr;
    if (io->Seek(start + int64_t(h.offBits), 0) < 0) return nullptr;
    if (h.compression != kDibCompressionRgb) return nullptr;  // run-length data is not read
    bool complete = false;
    ReadRows(io, dib.dib, h.height < 0, &complete);
    if (!complete) return nullptr;  // "Error encountered while decoding BMP data"
    return dib.release();
}

DibImage* LoadColourBmp(QVImageIO* io, int64_t start, const BmpHeaders& h, bool requireAllRows) {
    uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};
    if (!ReadMasks(io, h, masks)) return nullptr;
    DibHolder dib(DibAllocate(h.width, h.height, h.bits, DibTypeBitmap, masks[0], masks[1], masks[2]));
    if (!dib.dib) return nullptr;
    DibSetResolutionX(dib.dib, h.xPpm);
    DibSetResolutionY(dib.dib, h.yPpm);
    if (io->Seek(start + int64_t(h.offBits), 0) < 0) return nullptr;
    bool complete = false;
    ReadRows(io, dib.dib, h.height < 0, &complete);
    // A colour file cut short keeps its missing rows black, except where the
    // caller needs the file whole (tile files).
    if (!complete && requireAllRows) return nullptr;
    if (DibGetColorType(dib.dib) == DibColorRgbAlpha) DibSetTransparent(dib.dib, 1);
    return dib.release();
}

// The rows of the file straight into the matrix, one file row at a time
// through a line of the file's row size.  A short palette file fails; a
// short colour file keeps its missing rows black, as the bitmap does.
bool ReadRowsIntoMatrix(QVImageIO* io, const BmpHeaders& h, const uint8_t* greyTable, cv::Mat& mat) {
    const bool topDown = h.height < 0;
    const size_t rowBytes = size_t(bmp::RowBytes(h.width, h.bits));
    std::vector<uint8_t> line(rowBytes);
    for (int k = 0; k < mat.rows; ++k) {
        std::fill(line.begin(), line.end(), 0);
        const int64_t got = io->Read(line.data(), 1, rowBytes);
        const bool whole = got == int64_t(rowBytes);
        if (!whole && greyTable) return false;
        uint8_t* row = mat.ptr<uint8_t>(topDown ? k : mat.rows - 1 - k);
        if (greyTable) GreyRowFromIndexes(line.data(), h.bits, greyTable, row, mat.cols);
        else BgrRowFromPixels(line.data(), h.bits, row, mat.cols);
        if (!whole) {
            for (int r = k + 1; r < mat.rows; ++r) std::memset(mat.ptr<uint8_t>(topDown ? r : mat.rows - 1 - r), 0, mat.step[0]);
            break;
        }
    }
    return true;
}

}  // namespace

DirectLoad QV_BMPNode::LoadDirect(DirectImage* out) {
    QVImageIO* io = Stream();
    if (!io || !out) return DirectLoad::Failed;
    const int64_t start = io->Tell();
    BmpHeaders h{};
    if (start < 0 || !ReadHeaders(io, &h)) return DirectLoad::Failed;
    const bool palette = h.bits == 1 || h.bits == 4 || h.bits == 8;
    if (!palette && h.bits != 16 && h.bits != 24 && h.bits != 32) return DirectLoad::Failed;
    const int height = h.height < 0 ? -h.height : h.height;
    // The bitmap's own limits, so that both roads take the same files.
    if (DibCalcAllocSize(h.width, height, h.bits, h.bits == 16) == 0) return DirectLoad::Failed;
    uint8_t table[256];
    if (palette) {
        const uint32_t maxEntries = 1u << h.bits;
        const uint32_t entries = (h.clrUsed >= 1 && h.clrUsed <= maxEntries) ? h.clrUsed : maxEntries;
        if (h.headerSize > 40) io->Skip(int64_t(h.headerSize) - 40);
        uint8_t pal[256 * 4] = {};
        if (io->Read(pal, 4, entries) != int64_t(entries)) return DirectLoad::Failed;
        if (h.compression != kDibCompressionRgb) return DirectLoad::Failed;  // run-length data is not read
        PaletteGreyTable(pal, h.bits, table);
    } else {
        uint32_t masks[4] = {};
        if (!ReadMasks(io, h, masks)) return DirectLoad::Failed;
    }
    if (io->Seek(start + int64_t(h.offBits), 0) < 0) return DirectLoad::Failed;
    if (!AllocateImageMat(out->mat, height, h.width, palette ? CV_8UC1 : CV_8UC3)) return DirectLoad::Failed;
    if (!ReadRowsIntoMatrix(io, h, palette ? table : nullptr, out->mat)) {
        out->mat.release();
        return DirectLoad::Failed;
    }
    out->xPixelsPerMetre = h.xPpm;
    out->yPixelsPerMetre = h.yPpm;
    out->binary = h.bits == 1;
    return DirectLoad::Decoded;
}

DibImage* QV_BMPNode::Load() {
    QVImageIO* io = Stream();
    if (!io) return nullptr;
    const int64_t start = io->Tell();
    if (start < 0) return nullptr;
    BmpHeaders h{};
    if (!ReadHeaders(io, &h)) return nullptr;
    switch (h.bits) {
    case 1: case 4: case 8: return LoadPaletteBmp(io, start, h, m_requireAllRows);
    case 16: case 24: case 32: return LoadColourBmp(io, start, h, m_requireAllRows);
    default: return nullptr;
    }
}

int QV_BMPNode::Save(const DibImage* dib) {
    QVImageIO* io = UsableStream();
    if (!io || io->Kind() != QVImageIO::kFile || !dib || DibGetImageType(dib) != DibTypeBitmap) return 0;
    const BITMAPINFOHEADER* src = DibGetInfoHeader(dib);
    const int bits = src->biBitCount;
    const uint32_t masksBytes = bits == 16 ? 12 : 0;
    const uint32_t paletteBytes = bits < 16 ? 4 * src->biClrUsed : 0;
    const uint32_t offBits = 54 + paletteBytes + masksBytes;
    const uint64_t pixelBytes = uint64_t(DibGetRowBytes(dib)) * uint64_t(src->biHeight);

    uint8_t fh[bmp::kFileHeaderBytes];
    bmp::WriteFileHeader(fh, uint32_t(offBits + pixelBytes), offBits);
    BITMAPINFOHEADER ih = *src;
    ih.biCompression = bits == 16 ? kDibCompressionBitfields : kDibCompressionRgb;

    bool ok = io->Write(fh, 1, sizeof(fh)) == int64_t(sizeof(fh));
    ok = ok && io->Write(&ih, 1, sizeof(ih)) == int64_t(sizeof(ih));
    if (ok && bits == 16) {
        const uint32_t* m = DibGetColorMasks(const_cast<DibImage*>(dib));
        const uint32_t def[3] = {0x7C00, 0x03E0, 0x001F};
        ok = io->Write(m ? m : def, 1, 12) == 12;
    }
    if (ok && paletteBytes) ok = io->Write(DibGetPalette(dib), 1, paletteBytes) == int64_t(paletteBytes);
    ok = ok && io->Write(DibGetPixelBits(dib), 1, size_t(pixelBytes)) == int64_t(pixelBytes);
    return ok ? 1 : 0;
}
