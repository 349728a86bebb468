// Device-independent bitmap container shared by every image reader and writer.
//
// A DibImage is a handle to one 16-byte aligned block: the extras header
// (type, background, transparency, ICC profile), a Windows BITMAPINFOHEADER,
// the palette or colour masks, then the pixel rows, bottom row first, each
// padded to 4 bytes.  Readers produce one, the loader packs it into a
// PackedDib, and MatToDib builds one from a cv::Mat for the writers and the
// result bitmap.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

// Decoders refuse images beyond these sizes before allocating anything: a
// 60-byte header must not be able to demand gigabytes (held twice, as bitmap
// and as matrix).  64 Mpx is far above any camera frame or tile.
constexpr int64_t kMaxImagePixels = int64_t(1) << 26;
constexpr int64_t kMaxImageBytes = int64_t(1) << 28;

#ifndef _WIN32
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
#endif

constexpr uint32_t kDibCompressionRgb = 0;        // BI_RGB
constexpr uint32_t kDibCompressionBitfields = 3;  // BI_BITFIELDS

enum DibImageType : int32_t {
    DibTypeUnknown = 0,
    DibTypeBitmap = 1,
    DibTypeUInt16 = 2,
    DibTypeInt16 = 3,
    DibTypeUInt32 = 4,
    DibTypeInt32 = 5,
    DibTypeFloat = 6,
    DibTypeDouble = 7,
    DibTypeComplex = 8,
    DibTypeRgb16 = 9,
    DibTypeRgba16 = 10,
    DibTypeRgbFloat = 11,
    DibTypeRgbaFloat = 12,
};

enum DibColorType : int32_t {
    DibColorMinIsWhite = 0,
    DibColorMinIsBlack = 1,
    DibColorRgb = 2,
    DibColorPalette = 3,
    DibColorRgbAlpha = 4,
    DibColorCmyk = 5,
};

// Palette entry and background colour: blue, green, red, then a reserved byte
// (the has-background flag, or the palette index in DibGetBackgroundColor).
struct DibRgbQuad {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};
static_assert(sizeof(DibRgbQuad) == 4, "palette entries are 4 bytes");

constexpr int32_t kDibIccCmyk = 1;

struct DibImageHeader {
    int32_t imageType;
    DibRgbQuad background;
    uint8_t transparencyTable[256];
    int32_t transparencyCount;
    int32_t transparent;
    int32_t iccFlags;
    int32_t iccSize;
    uint8_t* iccData;
};

struct DibImage;

// --- allocation -----------------------------------------------------------
DibImage* DibAllocate(int width, int height, int bitsPerPixel, int imageType = DibTypeBitmap,
                      uint32_t redMask = 0, uint32_t greenMask = 0, uint32_t blueMask = 0);
// Size of the block, or 0 when it overflows or exceeds kMaxImageBytes.
uint64_t DibCalcAllocSize(int width, int height, int bitsPerPixel, bool hasMasks);
void DibFree(DibImage* dib);

// --- accessors (0 or null for a null handle) -------------------------------
int DibGetImageType(const DibImage* dib);
int DibGetBitsPerPixel(const DibImage* dib);
int DibGetWidth(const DibImage* dib);
int DibGetHeight(const DibImage* dib);
uint32_t DibGetRowBytes(const DibImage* dib);
uint32_t DibGetLineBytes(const DibImage* dib);
DibImageHeader* DibGetHeader(DibImage* dib);
const DibImageHeader* DibGetHeader(const DibImage* dib);
BITMAPINFOHEADER* DibGetInfoHeader(DibImage* dib);
const BITMAPINFOHEADER* DibGetInfoHeader(const DibImage* dib);
DibRgbQuad* DibGetPalette(DibImage* dib);
const DibRgbQuad* DibGetPalette(const DibImage* dib);
uint32_t* DibGetColorMasks(DibImage* dib);  // red, green, blue
uint8_t* DibGetPixelBits(DibImage* dib);
const uint8_t* DibGetPixelBits(const DibImage* dib);
uint8_t* DibGetRow(DibImage* dib, int row);  // row 0 is the bottom row
const uint8_t* DibGetRow(const DibImage* dib, int row);

// --- setters ---------------------------------------------------------------
void DibSetResolutionX(DibImage* dib, int pixelsPerMetre);
void DibSetResolutionY(DibImage* dib, int pixelsPerMetre);
void DibSetTransparent(DibImage* dib, int flag);
void DibSetTransparencyTable(DibImage* dib, const uint8_t* table, int count);
void DibSetIccProfile(DibImage* dib, const void* data, int size);

// --- queries and conversions -----------------------------------------------
bool DibGetBackgroundColor(const DibImage* dib, DibRgbQuad* colour);
int DibGetColorType(const DibImage* dib);
// PackedDib (array new, the receiver frees it with delete[]) or null.
uint8_t* DibToPackedDib(const DibImage* dib, size_t* size);
DibImage* DibConvertRgb16To32(const DibImage* dib);
DibImage* DibConvertUint16To8(const DibImage* dib);
DibImage* MatToDib(const cv::Mat& mat, bool binarise);
void DibFlipVertical(DibImage* dst, const DibImage* src);
void DibMirrorHorizontal(DibImage* dst, const DibImage* src);

// Frees the held bitmap on scope exit; for code paths with no longjmp.
struct DibHolder {
    DibImage* dib = nullptr;
    explicit DibHolder(DibImage* d = nullptr) : dib(d) {}
    DibHolder(const DibHolder&) = delete;
    DibHolder& operator=(const DibHolder&) = delete;
    ~DibHolder() { DibFree(dib); }
    DibImage* release() {
        DibImage* d = dib;
        dib = nullptr;
        return d;
    }
};
