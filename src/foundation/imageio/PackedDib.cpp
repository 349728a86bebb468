// PackedDib to image matrix: grey for palette bitmaps, BGR for 16 to 32 bits.
#include "foundation/imageio/PackedDib.h"

#include <cstring>

#include "foundation/imageio/BmpFormat.h"
#include "foundation/imageio/DibImage.h"

namespace {

constexpr int64_t kInfoBytes = 40;

// Grey weights in 1/65536: blue, green and red add up to exactly 65536.
inline uint8_t PaletteGrey(const uint8_t* q) { return uint8_t((q[0] * 7424 + q[1] * 38550 + q[2] * 19562) >> 16); }

void FillGrey(const uint8_t* rows, int64_t rowBytes, int bits, const uint8_t* palette, cv::Mat& mat) {
    const int entries = 1 << bits;
    uint8_t table[256];
    for (int i = 0; i < entries; ++i) table[i] = PaletteGrey(palette + 4 * i);
    if (bits == 1) {
        // Two-colour images come out as pure black and white, the brighter
        // entry white.
        const bool oneIsWhite = table[1] >= table[0];
        table[0] = oneIsWhite ? 0 : 255;
        table[1] = oneIsWhite ? 255 : 0;
    }
    const int h = mat.rows, w = mat.cols;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = rows + (h - 1 - y) * rowBytes;  // stored bottom row first
        uint8_t* d = mat.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            int v;
            if (bits == 1) v = (s[x >> 3] >> (7 - (x & 7))) & 1;
            else if (bits == 4) v = (x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4);
            else v = s[x];
            d[x] = table[v];
        }
    }
}

void FillColour(const uint8_t* rows, int64_t rowBytes, int bits, cv::Mat& mat) {
    const int h = mat.rows, w = mat.cols;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = rows + (h - 1 - y) * rowBytes;
        uint8_t* d = mat.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x, d += 3) {
            if (bits == 16) {
                // Always read as 5-5-5, whatever masks the bitmap names.
                const unsigned word = bmp::Le16(s + 2 * x);
                d[0] = uint8_t((word & 0x1F) << 3);
                d[1] = uint8_t((word >> 2) & 0xF8);
                d[2] = uint8_t((word >> 7) & 0xF8);
            } else {
                const uint8_t* p = s + x * (bits / 8);
                d[0] = p[0];
                d[1] = p[1];
                d[2] = p[2];
            }
        }
    }
}

}  // namespace

PackedDibStatus PackedDibToMat(const uint8_t* dib, size_t size, cv::Mat& out, int* dpiX, int* dpiY,
                               bool* binary) {
    if (!dib || int64_t(size) < kInfoBytes) return PackedDibStatus::Refused;
    const uint32_t compression = bmp::Le32(dib + 16);
    const int64_t width = int32_t(bmp::Le32(dib + 4));
    const int64_t height = int32_t(bmp::Le32(dib + 8));
    const int bits = bmp::Le16(dib + 14);
    if (compression != kDibCompressionRgb && compression != kDibCompressionBitfields) return PackedDibStatus::Refused;
    if (width < 1 || height < 1 || width * height > kMaxImagePixels) return PackedDibStatus::Refused;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return PackedDibStatus::Refused;

    // Sizes in 64 bits: nothing here may wrap before it is compared.
    const int64_t rowBytes = int64_t(bmp::RowBytes(width, bits));
    const int64_t masks = compression == kDibCompressionBitfields ? 12 : 0;
    const int64_t palette = bits <= 8 ? 4 * (int64_t(1) << bits) : 0;
    const int64_t rowsAt = kInfoBytes + masks + palette;
    if (int64_t(size) - rowsAt < rowBytes * height) return PackedDibStatus::Refused;

    const int32_t xPpm = int32_t(bmp::Le32(dib + 24));
    const int32_t yPpm = int32_t(bmp::Le32(dib + 28));
    try {
        cv::Mat mat(int(height), int(width), bits <= 8 ? CV_8UC1 : CV_8UC3);
        if (bits <= 8)
            FillGrey(dib + rowsAt, rowBytes, bits, dib + kInfoBytes + masks, mat);
        else
            FillColour(dib + rowsAt, rowBytes, bits, mat);
        out = mat;
    } catch (const cv::Exception&) {
        return PackedDibStatus::NoMemory;
    } catch (const std::bad_alloc&) {
        return PackedDibStatus::NoMemory;
    }
    if (dpiX) *dpiX = int(xPpm / 39.37 + 0.5);
    if (dpiY) *dpiY = int(yPpm / 39.37 + 0.5);
    if (binary) *binary = bits == 1;
    return PackedDibStatus::Ok;
}
