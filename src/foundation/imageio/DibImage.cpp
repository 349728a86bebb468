/*
 * Builds and edits bitmaps that live in a single aligned block, and converts them to and from
 * other layouts. DibAllocate fixes the type, bit depth and header fields, and the accessors derive
 * the palette, mask, pixel and row addresses from those fields on each call, so changing the bit
 * count, colour count or compression later moves or hides parts of the block. The conversions
 * allocate a fresh bitmap that the caller must free, while the flip and mirror functions write
 * into a destination of matching size. Failures are reported as null, 0 or false, or by leaving
 * the destination untouched.
 */
#include "foundation/imageio/DibImage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Owns the block, which DibFree releases together with the ICC profile, a separate heap allocation
// that the block only points to.
struct DibImage {
    uint8_t* block;
};

namespace {

constexpr size_t kAlign = 16;

// Rounds up to the next multiple of 16 and leaves exact multiples alone: 344 becomes 352, 352
// stays 352. The mask trick needs kAlign to be a power of two.
constexpr size_t AlignUp(size_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// Block layout: extras header at 0, the info header placed so that the
// palette or masks behind it start on a 16-byte boundary.
constexpr size_t kPaletteOffset = AlignUp(sizeof(DibImageHeader) + sizeof(BITMAPINFOHEADER));
// Counted back from the palette, so the 40-byte info header ends exactly where the palette or
// masks begin and any alignment gap falls before it.
constexpr size_t kInfoOffset = kPaletteOffset - sizeof(BITMAPINFOHEADER);

// Only the bitmap type listens to the requested depth, and an unsupported request such as 12 falls
// back to 8. The other types have a fixed depth, and 0 marks an unknown type, which DibAllocate
// refuses.
int BitsForType(int type, int requested) {
    switch (type) {
    case DibTypeBitmap:
        switch (requested) {
        case 1: case 4: case 8: case 16: case 24: case 32: return requested;
        default: return 8;
        }
    case DibTypeUInt16: case DibTypeInt16: return 16;
    case DibTypeUInt32: case DibTypeInt32: case DibTypeFloat: return 32;
    case DibTypeDouble: return 64;
    case DibTypeComplex: return 128;
    case DibTypeRgb16: return 48;
    case DibTypeRgba16: return 64;
    case DibTypeRgbFloat: return 96;
    case DibTypeRgbaFloat: return 128;
    default: return 0;
    }
}

// Rounds the bits up to whole bytes, then the bytes up to a multiple of 4. Five pixels at 24 bits
// are 120 bits, so 15 bytes, stored as 16.
uint64_t RowBytes64(int64_t width, int bits) { return ((width * bits + 7) / 8 + 3) & ~uint64_t(3); }

// Depths up to 8 bits have a full palette, for example 16 entries at 4 bits; deeper images have
// none.
uint32_t PaletteEntries(int bits) { return bits >= 1 && bits <= 8 ? (1u << bits) : 0u; }

bool HasMasks(const BITMAPINFOHEADER* bih) { return bih->biCompression == kDibCompressionBitfields; }

// Reads the colour count and compression from the header, so both must be set before any pixel
// address is taken. A 1-bit image has 8 palette bytes and a masked one has 12 mask bytes; the
// start of the pixels is then rounded up to 16.
size_t PixelOffset(const BITMAPINFOHEADER* bih) {
    return AlignUp(kPaletteOffset + size_t(bih->biClrUsed) * 4 + (HasMasks(bih) ? 12 : 0));
}

}  // namespace

// The head must be summed exactly as in PixelOffset, or the last rows would run past the block.
// The byte cap can refuse what the pixel cap lets through: 8192 x 8192 is exactly 2^26 pixels, but
// at 32 bits its rows alone take 2^28 bytes, so adding the head exceeds the limit and gives 0.
uint64_t DibCalcAllocSize(int width, int height, int bitsPerPixel, bool hasMasks) {
    if (width <= 0 || height <= 0 || bitsPerPixel <= 0) return 0;
    if (int64_t(width) * height > kMaxImagePixels) return 0;
    const uint64_t head = AlignUp(kPaletteOffset + 4 * PaletteEntries(bitsPerPixel) + (hasMasks ? 12 : 0));
    const uint64_t rows = RowBytes64(width, bitsPerPixel);
    // 64-bit arithmetic cannot overflow below the pixel cap; the double
    // recomputation guards the cap itself should it ever be raised.
    const uint64_t total = head + rows * uint64_t(height);
    const double check = double(head) + double(rows) * double(height);
    if (double(total) != check || total > uint64_t(kMaxImageBytes)) return 0;
    return total;
}

DibImage* DibAllocate(int width, int height, int bitsPerPixel, int imageType, uint32_t redMask,
                      uint32_t greenMask, uint32_t blueMask) {
    // The absolute value of INT32_MIN does not fit in an int, so it is refused before std::abs.
    // Other negative sizes are accepted and stored as positive.
    if (width == INT32_MIN || height == INT32_MIN) return nullptr;
    width = std::abs(width);
    height = std::abs(height);
    const int bits = BitsForType(imageType, bitsPerPixel);
    if (width == 0 || height == 0 || bits == 0) return nullptr;
    // Masks are stored only for 16-bit bitmaps; for any other depth or type the three mask
    // arguments are ignored.
    const bool masks = imageType == DibTypeBitmap && bits == 16;
    const uint64_t size = DibCalcAllocSize(width, height, bits, masks);
    if (size == 0) return nullptr;

    DibImage* dib = new (std::nothrow) DibImage{nullptr};
    if (!dib) return nullptr;
    // std::aligned_alloc expects a size that is a multiple of the alignment, hence the rounding.
    dib->block = static_cast<uint8_t*>(std::aligned_alloc(kAlign, AlignUp(size)));
    if (!dib->block) {
        delete dib;
        return nullptr;
    }
    // Zeroing matters beyond black pixels: it makes iccData null, so DibFree and DibSetIccProfile
    // can pass it to free, and clears the background flag and the row padding.
    std::memset(dib->block, 0, size);

    DibImageHeader* hdr = DibGetHeader(dib);
    hdr->imageType = imageType;
    // 0xFF is fully opaque, so entries that are never set do not turn transparent.
    std::memset(hdr->transparencyTable, 0xFF, sizeof(hdr->transparencyTable));

    BITMAPINFOHEADER* bih = DibGetInfoHeader(dib);
    bih->biSize = 40;
    bih->biWidth = width;
    bih->biHeight = height;
    bih->biPlanes = 1;
    bih->biBitCount = uint16_t(bits);
    bih->biCompression = masks ? kDibCompressionBitfields : kDibCompressionRgb;
    // PixelOffset depends on this count, and DibGetColorMasks on the compression above, so these
    // fields come before the mask and palette writes below.
    bih->biClrUsed = bih->biClrImportant = PaletteEntries(bits);
    bih->biXPelsPerMeter = bih->biYPelsPerMeter = 2835;  // 72 dots per inch
    if (masks) {
        uint32_t* m = DibGetColorMasks(dib);
        m[0] = redMask;
        m[1] = greenMask;
        m[2] = blueMask;
    }
    // Only 8-bit images start with a grey ramp. Palettes of 1-bit and 4-bit images stay all zero
    // until the caller fills them, as MatToDib does.
    if (bits == 8) {
        DibRgbQuad* pal = DibGetPalette(dib);
        for (int i = 0; i < 256; ++i) pal[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    }
    return dib;
}

void DibFree(DibImage* dib) {
    if (!dib) return;
    // The profile pointer is stored inside the block, so it must be freed before the block is.
    std::free(DibGetHeader(dib)->iccData);
    std::free(dib->block);
    delete dib;
}

int DibGetImageType(const DibImage* dib) { return dib ? DibGetHeader(dib)->imageType : 0; }
int DibGetBitsPerPixel(const DibImage* dib) { return dib ? DibGetInfoHeader(dib)->biBitCount : 0; }
int DibGetWidth(const DibImage* dib) { return dib ? DibGetInfoHeader(dib)->biWidth : 0; }
int DibGetHeight(const DibImage* dib) { return dib ? DibGetInfoHeader(dib)->biHeight : 0; }

// Distance between the starts of two rows, padding included. DibGetLineBytes leaves the padding
// out: 10 pixels at 1 bit give 4 here and 2 there.
uint32_t DibGetRowBytes(const DibImage* dib) {
    return dib ? uint32_t(RowBytes64(DibGetWidth(dib), DibGetBitsPerPixel(dib))) : 0;
}

uint32_t DibGetLineBytes(const DibImage* dib) {
    // Widened to 64 bits before multiplying, because a very wide row at up to 128 bits per pixel
    // can exceed an int.
    return dib ? uint32_t((int64_t(DibGetWidth(dib)) * DibGetBitsPerPixel(dib) + 7) / 8) : 0;
}

DibImageHeader* DibGetHeader(DibImage* dib) {
    return dib ? reinterpret_cast<DibImageHeader*>(dib->block) : nullptr;
}
const DibImageHeader* DibGetHeader(const DibImage* dib) {
    return dib ? reinterpret_cast<const DibImageHeader*>(dib->block) : nullptr;
}
BITMAPINFOHEADER* DibGetInfoHeader(DibImage* dib) {
    return dib ? reinterpret_cast<BITMAPINFOHEADER*>(dib->block + kInfoOffset) : nullptr;
}
const BITMAPINFOHEADER* DibGetInfoHeader(const DibImage* dib) {
    return dib ? reinterpret_cast<const BITMAPINFOHEADER*>(dib->block + kInfoOffset) : nullptr;
}
DibRgbQuad* DibGetPalette(DibImage* dib) {
    if (!dib || DibGetBitsPerPixel(dib) >= 16) return nullptr;
    return reinterpret_cast<DibRgbQuad*>(dib->block + kPaletteOffset);
}
const DibRgbQuad* DibGetPalette(const DibImage* dib) {
    return DibGetPalette(const_cast<DibImage*>(dib));
}
// Masks sit at the same offset as a palette. The two never meet in an image from DibAllocate,
// since masks need 16 bits and palettes need fewer.
uint32_t* DibGetColorMasks(DibImage* dib) {
    if (!dib || !HasMasks(DibGetInfoHeader(dib))) return nullptr;
    return reinterpret_cast<uint32_t*>(dib->block + kPaletteOffset);
}
uint8_t* DibGetPixelBits(DibImage* dib) {
    return dib ? dib->block + PixelOffset(DibGetInfoHeader(dib)) : nullptr;
}
const uint8_t* DibGetPixelBits(const DibImage* dib) {
    return DibGetPixelBits(const_cast<DibImage*>(dib));
}
// The row is not range-checked and must lie between 0 and height - 1. The size_t cast keeps the
// offset from being computed in 32 bits.
uint8_t* DibGetRow(DibImage* dib, int row) {
    return dib ? DibGetPixelBits(dib) + size_t(row) * DibGetRowBytes(dib) : nullptr;
}
const uint8_t* DibGetRow(const DibImage* dib, int row) { return DibGetRow(const_cast<DibImage*>(dib), row); }

void DibSetResolutionX(DibImage* dib, int ppm) {
    if (dib) DibGetInfoHeader(dib)->biXPelsPerMeter = ppm;
}
void DibSetResolutionY(DibImage* dib, int ppm) {
    if (dib) DibGetInfoHeader(dib)->biYPelsPerMeter = ppm;
}

void DibSetTransparent(DibImage* dib, int flag) {
    if (!dib) return;
    const int bits = DibGetBitsPerPixel(dib);
    // The flag is kept only for palette depths and 32 bits; at other depths it is forced to 0
    // whatever the caller passes.
    DibGetHeader(dib)->transparent = (bits <= 8 || bits == 32) ? flag : 0;
}

// Replaces the first count entries and leaves later ones as they were. The count is clamped to
// 0..256, so 300 copies 256 bytes; a null table makes those entries opaque. Images deeper than 8
// bits are left alone.
void DibSetTransparencyTable(DibImage* dib, const uint8_t* table, int count) {
    if (!dib || DibGetBitsPerPixel(dib) > 8) return;
    DibImageHeader* hdr = DibGetHeader(dib);
    hdr->transparent = count > 0;
    count = count < 0 ? 0 : (count > 256 ? 256 : count);
    hdr->transparencyCount = count;
    if (table)
        std::memcpy(hdr->transparencyTable, table, size_t(count));
    else
        std::memset(hdr->transparencyTable, 0xFF, size_t(count));
}

void DibSetIccProfile(DibImage* dib, const void* data, int size) {
    if (!dib) return;
    DibImageHeader* hdr = DibGetHeader(dib);
    // The old profile goes first and its fields are cleared, so a null or empty input removes the
    // profile, and a failed allocation leaves none rather than a dangling pointer.
    std::free(hdr->iccData);
    hdr->iccData = nullptr;
    hdr->iccSize = 0;
    if (size > 0 && data) {
        hdr->iccData = static_cast<uint8_t*>(std::malloc(size_t(size)));
        if (!hdr->iccData) return;
        std::memcpy(hdr->iccData, data, size_t(size));
        // The size is set only after the copy, so a nonzero iccSize goes with a valid buffer.
        hdr->iccSize = size;
    }
}

bool DibGetBackgroundColor(const DibImage* dib, DibRgbQuad* colour) {
    if (!dib || !colour) return false;
    const DibRgbQuad bg = DibGetHeader(dib)->background;
    // The reserved byte of the stored background is its has-background flag; in the result the
    // same byte carries a palette index instead.
    if (!bg.reserved) return false;
    *colour = {bg.blue, bg.green, bg.red, 0};
    // The loop does not stop at a match, so with duplicate colours the highest index wins. Without
    // a match the index stays 0.
    if (DibGetBitsPerPixel(dib) == 8) {
        const DibRgbQuad* pal = DibGetPalette(dib);
        for (int i = 0; i < 256; ++i)
            if (pal[i].blue == bg.blue && pal[i].green == bg.green && pal[i].red == bg.red)
                colour->reserved = uint8_t(i);
    }
    return true;
}

int DibGetColorType(const DibImage* dib) {
    if (!dib) return 0;
    switch (DibGetImageType(dib)) {
    case DibTypeBitmap: break;
    case DibTypeRgb16: case DibTypeRgbFloat: return DibColorRgb;
    case DibTypeRgba16: case DibTypeRgbaFloat: return DibColorRgbAlpha;
    default: return DibColorMinIsBlack;
    }
    const int bits = DibGetBitsPerPixel(dib);
    // Null from 16 bits up, so only the 1, 4 and 8-bit cases may read it.
    const DibRgbQuad* pal = DibGetPalette(dib);
    auto isGrey = [](const DibRgbQuad& q, int v) { return q.blue == v && q.green == v && q.red == v; };
    switch (bits) {
    case 1:
        if (isGrey(pal[0], 0) && isGrey(pal[1], 255)) return DibColorMinIsBlack;
        if (isGrey(pal[0], 255) && isGrey(pal[1], 0)) return DibColorMinIsWhite;
        return DibColorPalette;
    case 4:
    case 8: {
        const int count = int(DibGetInfoHeader(dib)->biClrUsed);
        bool ascending = true, descending = true;
        for (int i = 0; i < count; ++i) {
            // A single entry that is not grey settles the matter as a palette image.
            if (pal[i].blue != pal[i].green || pal[i].green != pal[i].red) return DibColorPalette;
            if (pal[i].blue != i) ascending = false;
            if (pal[i].blue != i && pal[i].blue != count - 1 - i) descending = false;
        }
        if (ascending) return DibColorMinIsBlack;
        if (descending) return DibColorMinIsWhite;
        return DibColorPalette;
    }
    case 16: case 24: return DibColorRgb;
    case 32: {
        // The CMYK flag is tested before the pixels, because the fourth byte is then not alpha.
        if (DibGetHeader(dib)->iccFlags & kDibIccCmyk) return DibColorCmyk;
        const int w = DibGetWidth(dib), h = DibGetHeight(dib);
        // Alpha is reported only if some pixel is not fully opaque. The scan stops at the first
        // such pixel, but an opaque image is read to its end.
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = DibGetRow(dib, y);
            for (int x = 0; x < w; ++x)
                if (row[4 * x + 3] != 255) return DibColorRgbAlpha;
        }
        return DibColorRgb;
    }
    default: return DibColorMinIsBlack;
    }
}

namespace {

// Writes header, masks or palette, and rows with no gaps, unlike the block, whose pixels start on
// a 16-byte boundary. An 8-bit image therefore has its pixels at 40 + 1024 = 1064. Rows keep their
// order and padding, so one copy moves them all.
uint8_t* PackBitmap(const DibImage* dib, size_t* size) {
    const BITMAPINFOHEADER* bih = DibGetInfoHeader(dib);
    const int bits = bih->biBitCount;
    const size_t masks = bits == 16 ? 12 : 0;
    const size_t palette = 4 * size_t(PaletteEntries(bits));
    const size_t rows = size_t(DibGetRowBytes(dib)) * size_t(bih->biHeight);
    const size_t total = 40 + masks + palette + rows;
    uint8_t* out = new (std::nothrow) uint8_t[total];
    if (!out) return nullptr;
    BITMAPINFOHEADER copy = *bih;
    if (bits == 16 && copy.biCompression != kDibCompressionBitfields) {
        // A 16-bit image without stored masks (none is made so) still carries
        // the 12 mask bytes in its PackedDib; they hold the 5-5-5 layout.
        copy.biCompression = kDibCompressionBitfields;
    }
    std::memcpy(out, &copy, 40);
    uint8_t* p = out + 40;
    if (masks) {
        const uint32_t* m = DibGetColorMasks(const_cast<DibImage*>(dib));
        const uint32_t def[3] = {0x7C00, 0x03E0, 0x001F};
        std::memcpy(p, m ? m : def, 12);
    }
    if (palette) std::memcpy(p, DibGetPalette(dib), palette);
    std::memcpy(p + masks + palette, DibGetPixelBits(dib), rows);
    *size = total;
    return out;
}

}  // namespace

// Sets the size to 0 up front, so it stays 0 on later failures. The 16-bit sample types are first
// reduced to 8 bits per channel in a temporary that the holder frees on return; other non-bitmap
// types give null.
uint8_t* DibToPackedDib(const DibImage* dib, size_t* size) {
    if (!dib || !size) return nullptr;
    *size = 0;
    const int type = DibGetImageType(dib);
    if (type == DibTypeRgb16 || type == DibTypeRgba16 || type == DibTypeUInt16) {
        DibHolder tmp(type == DibTypeUInt16 ? DibConvertUint16To8(dib) : DibConvertRgb16To32(dib));
        return tmp.dib ? PackBitmap(tmp.dib, size) : nullptr;
    }
    if (type != DibTypeBitmap) return nullptr;
    return PackBitmap(dib, size);
}

// Keeps the high byte of each sample, so 0x12FF becomes 0x12, and reverses red, green, blue into
// the blue-first order of bitmaps. Three-channel input gets an opaque alpha. A null handle reads
// as type 0 and is refused.
DibImage* DibConvertRgb16To32(const DibImage* dib) {
    const int type = DibGetImageType(dib);
    if (type != DibTypeRgb16 && type != DibTypeRgba16) return nullptr;
    const int w = DibGetWidth(dib), h = DibGetHeight(dib);
    DibImage* out = DibAllocate(w, h, 32, DibTypeBitmap);
    if (!out) return nullptr;
    const int samples = type == DibTypeRgb16 ? 3 : 4;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = DibGetRow(dib, y);
        uint8_t* d = DibGetRow(out, y);
        for (int x = 0; x < w; ++x, s += 2 * samples, d += 4) {
            // Samples are little-endian 16-bit: the high byte is the second.
            d[0] = s[5];
            d[1] = s[3];
            d[2] = s[1];
            d[3] = samples == 4 ? s[7] : 255;
        }
    }
    return out;
}

// Drops the low byte instead of scaling to the range in use: 0x0180 becomes 1. The grey ramp set
// by DibAllocate already fits the result.
DibImage* DibConvertUint16To8(const DibImage* dib) {
    if (DibGetImageType(dib) != DibTypeUInt16) return nullptr;
    const int w = DibGetWidth(dib), h = DibGetHeight(dib);
    DibImage* out = DibAllocate(w, h, 8, DibTypeBitmap);
    if (!out) return nullptr;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = DibGetRow(dib, y);
        uint8_t* d = DibGetRow(out, y);
        for (int x = 0; x < w; ++x) d[x] = s[2 * x + 1];
    }
    return out;
}

// Matrix rows run from the top and bitmap rows from the bottom, so row i lands in row rows - 1 -
// i. Channels are copied in the order they have. Binarising applies to single-channel input only,
// and there just the value 255 becomes white; 254 stays black.
DibImage* MatToDib(const cv::Mat& mat, bool binarise) {
    if (mat.depth() != CV_8U || mat.empty() || mat.dims != 2) return nullptr;
    const int ch = mat.channels();
    if (ch != 1 && ch != 3 && ch != 4) return nullptr;
    const int rows = mat.rows, cols = mat.cols;
    if (binarise && ch == 1) {
        DibImage* dib = DibAllocate(cols, rows, 1, DibTypeBitmap);
        if (!dib) return nullptr;
        DibRgbQuad* pal = DibGetPalette(dib);
        pal[0] = {0, 0, 0, 255};
        pal[1] = {255, 255, 255, 255};
        for (int i = 0; i < rows; ++i) {
            const uint8_t* s = mat.ptr<uint8_t>(i);
            // Bits fill from the top of each byte: pixel 10 is byte 1, mask 0x20. Setting bits
            // with OR relies on the zeroed block.
            uint8_t* d = DibGetRow(dib, rows - 1 - i);
            for (int x = 0; x < cols; ++x)
                if (s[x] == 255) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return dib;
    }
    DibImage* dib = DibAllocate(cols, rows, ch * 8, DibTypeBitmap);
    if (!dib) return nullptr;
    const size_t line = size_t(cols) * size_t(ch);
    for (int i = 0; i < rows; ++i) std::memcpy(DibGetRow(dib, rows - 1 - i), mat.ptr<uint8_t>(i), line);
    return dib;
}

// Does nothing unless height and row size agree. Going through a full copy lets dst and src be the
// same image. Only pixels are written; the header and palette of dst stay.
void DibFlipVertical(DibImage* dst, const DibImage* src) {
    if (!dst || !src) return;
    const int h = DibGetHeight(src);
    const size_t rb = DibGetRowBytes(src);
    if (h != DibGetHeight(dst) || rb != DibGetRowBytes(dst)) return;
    std::vector<uint8_t> tmp(rb * size_t(h));
    for (int y = 0; y < h; ++y) std::memcpy(&tmp[size_t(h - 1 - y) * rb], DibGetRow(src, y), rb);
    std::memcpy(DibGetPixelBits(dst), tmp.data(), tmp.size());
}

void DibMirrorHorizontal(DibImage* dst, const DibImage* src) {
    if (!dst || !src) return;
    const int w = DibGetWidth(src), h = DibGetHeight(src), bits = DibGetBitsPerPixel(src);
    const size_t rb = DibGetRowBytes(src);
    if (w != DibGetWidth(dst) || h != DibGetHeight(dst) || bits != DibGetBitsPerPixel(dst)) return;
    // Holding one source row is enough to let dst and src be the same image, since each row is
    // mirrored within itself.
    std::vector<uint8_t> tmp(rb);
    for (int y = 0; y < h; ++y) {
        std::memcpy(tmp.data(), DibGetRow(src, y), rb);
        const uint8_t* s = tmp.data();
        uint8_t* d = DibGetRow(dst, y);
        if (bits == 1) {
            // Cleared because the loop only sets bits. With a width of 10, target pixel 0 comes
            // from pixel 9, which is byte 1, mask 0x40.
            std::memset(d, 0, rb);
            for (int x = 0; x < w; ++x) {
                const int j = w - 1 - x;
                if (s[j >> 3] & (0x80 >> (j & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
        } else if (bits == 4) {
            std::memset(d, 0, rb);
            for (int x = 0; x < w; ++x) {
                const int j = w - 1 - x;
                // Even pixels sit in the high half of a byte and odd ones in the low half, so a
                // value may have to change halves.
                const uint8_t v = (j & 1) ? (s[j >> 1] & 0x0F) : (s[j >> 1] >> 4);
                d[x >> 1] |= (x & 1) ? v : uint8_t(v << 4);
            }
        } else {
            // Whole pixels are moved, so the channel order inside each one is kept.
            const size_t px = size_t(bits / 8);
            for (int x = 0; x < w; ++x) std::memcpy(d + size_t(x) * px, s + size_t(w - 1 - x) * px, px);
        }
    }
}
