// PackedDib to image matrix: grey for palette bitmaps, BGR for 16 to 32 bits.
#include "foundation/imageio/PackedDib.h"

#include <cstring>
#include <new>

#include "foundation/imageio/BmpFormat.h"
#include "foundation/imageio/DibImage.h"

namespace {

// Length of the header, and so the offset where the masks or the palette begin.
constexpr int64_t kInfoBytes = 40;

// Grey weights in 1/65536: blue, green and red add up to exactly 65536.
inline uint8_t PaletteGrey(const uint8_t* q) { return uint8_t((q[0] * 7424 + q[1] * 38550 + q[2] * 19562) >> 16); }

void FillGrey(const uint8_t* rows, int64_t rowBytes, int bits, const uint8_t* palette, cv::Mat& mat) {
    uint8_t table[256];
    PaletteGreyTable(palette, bits, table);
    const int h = mat.rows;
    // With three rows, y = 0 reads stored row 2 and y = 2 reads stored row 0.
    for (int y = 0; y < h; ++y)  // stored bottom row first
        GreyRowFromIndexes(rows + (h - 1 - y) * rowBytes, bits, table, mat.ptr<uint8_t>(y), mat.cols);
}

void FillColour(const uint8_t* rows, int64_t rowBytes, int bits, cv::Mat& mat) {
    const int h = mat.rows;
    for (int y = 0; y < h; ++y) BgrRowFromPixels(rows + (h - 1 - y) * rowBytes, bits, mat.ptr<uint8_t>(y), mat.cols);
}

}  // namespace

void PaletteGreyTable(const uint8_t* palette, int bits, uint8_t table[256]) {
    const int entries = 1 << bits;
    // Indexes past the palette become 0 without reading it: a 4-bit palette holds just 16 entries,
    // 64 bytes, while the table always has 256.
    for (int i = 0; i < 256; ++i) table[i] = i < entries ? PaletteGrey(palette + 4 * i) : 0;
    if (bits == 1) {
        // Two-colour images come out as pure black and white, the brighter
        // entry white.
        const bool oneIsWhite = table[1] >= table[0];
        // On a tie index 1 counts as the brighter, so two equal entries still give one black and
        // one white.
        table[0] = oneIsWhite ? 0 : 255;
        table[1] = oneIsWhite ? 255 : 0;
    }
}

void GreyRowFromIndexes(const uint8_t* s, int bits, const uint8_t table[256], uint8_t* d, int w) {
    if (bits == 1) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        for (int x = 0; x < w; ++x) d[x] = table[(s[x >> 3] >> (7 - (x & 7))) & 1];
    } else if (bits == 4) {
        // Even pixels take the high half of the byte, odd ones the low half: x = 5 is the low half
        // of byte 2.
        for (int x = 0; x < w; ++x) d[x] = table[(x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4)];
    } else {
        // Source and target may be the same row here, as the PNG reader uses it, because each byte
        // is read before it is overwritten. The packed depths above can't work in place.
        for (int x = 0; x < w; ++x) d[x] = table[s[x]];
    }
}

void BgrRowFromPixels(const uint8_t* s, int bits, uint8_t* d, int w) {
    if (bits == 16) {
        // Always read as 5-5-5, whatever masks the bitmap names.
        for (int x = 0; x < w; ++x, d += 3) {
            // Each 5-bit channel moves to the top of its byte with the low three bits zero, so
            // 0x7FFF gives 248 in all three channels, not 255.
            const unsigned word = bmp::Le16(s + 2 * x);
            d[0] = uint8_t((word & 0x1F) << 3);
            d[1] = uint8_t((word >> 2) & 0xF8);
            d[2] = uint8_t((word >> 7) & 0xF8);
        }
    } else if (bits == 24) {
        // Already blue, green, red; any padding at the end of the stored row is left out.
        std::memcpy(d, s, size_t(w) * 3);
    } else {
        for (int x = 0; x < w; ++x, d += 3, s += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

// A metre is 39.37 inches: 3780 / 39.37 is about 96.01, and adding 0.5 before the cut gives 96. An
// unset 0 stays 0.
int PixelsPerMetreToDpi(int32_t ppm) { return int(ppm / 39.37 + 0.5); }

bool AllocateImageMat(cv::Mat& mat, int rows, int cols, int type) {
    // Widened before multiplying, so a huge size can't wrap below the cap.
    if (rows < 1 || cols < 1 || int64_t(rows) * cols > kMaxImagePixels) return false;
    try {
        mat.create(rows, cols, type);
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

PackedDibStatus PackedDibToMat(const uint8_t* dib, size_t size, cv::Mat& out, int* dpiX, int* dpiY,
                               bool* binary) {
    if (!dib || int64_t(size) < kInfoBytes) return PackedDibStatus::Refused;
    const uint32_t compression = bmp::Le32(dib + 16);
    const int64_t width = int32_t(bmp::Le32(dib + 4));
    // Read as signed, so a negative height, which marks top-down rows, is refused below.
    const int64_t height = int32_t(bmp::Le32(dib + 8));
    const int bits = bmp::Le16(dib + 14);
    if (compression != kDibCompressionRgb && compression != kDibCompressionBitfields) return PackedDibStatus::Refused;
    if (width < 1 || height < 1 || width * height > kMaxImagePixels) return PackedDibStatus::Refused;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return PackedDibStatus::Refused;

    // Sizes in 64 bits: nothing here may wrap before it is compared.
    const int64_t rowBytes = int64_t(bmp::RowBytes(width, bits));
    const int64_t masks = compression == kDibCompressionBitfields ? 12 : 0;
    // Always the full palette for the depth; the header's count of used colours isn't read. For 8
    // bits without masks the rows start at 40 + 1024 = 1064.
    const int64_t palette = bits <= 8 ? 4 * (int64_t(1) << bits) : 0;
    const int64_t rowsAt = kInfoBytes + masks + palette;
    // Also refuses data that ends before the rows begin, since the difference is then negative.
    // The fill functions rely on this check and do none themselves.
    if (int64_t(size) - rowsAt < rowBytes * height) return PackedDibStatus::Refused;

    const int32_t xPpm = int32_t(bmp::Le32(dib + 24));
    const int32_t yPpm = int32_t(bmp::Le32(dib + 28));
    try {
        // Built in a local matrix and handed over once filled, so an exception leaves the caller's
        // matrix alone.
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
    if (dpiX) *dpiX = PixelsPerMetreToDpi(xPpm);
    if (dpiY) *dpiY = PixelsPerMetreToDpi(yPpm);
    if (binary) *binary = bits == 1;
    return PackedDibStatus::Ok;
}
