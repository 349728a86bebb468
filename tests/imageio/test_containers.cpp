// Bitmap container, streams, format recognition and the PackedDib conversion.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/imageio/DibImage.h"
#include "foundation/imageio/ImageIO.h"
#include "foundation/imageio/PackedDib.h"

namespace {

// Lets a unique_ptr release images through DibFree, so a failing ASSERT that leaves a test early
// does not leak them.
struct DibDeleter {
    void operator()(DibImage* d) const { DibFree(d); }
};
using DibPtr = std::unique_ptr<DibImage, DibDeleter>;

// Twelve bytes are asked for and ten exist: two whole elements count, yet the two bytes of the
// broken third are still copied and the position moves to the end.
TEST(MemoryStream, PartialElementIsCopiedAndNotCounted) {
    uint8_t data[10];
    for (int i = 0; i < 10; ++i) data[i] = uint8_t(i + 1);
    QVImage_MemIO io(data, sizeof(data));
    uint8_t out[12] = {};
    EXPECT_EQ(io.Read(out, 4, 3), 2);
    EXPECT_EQ(std::memcmp(out, data, 10), 0);
    EXPECT_EQ(io.Tell(), 10);
}

// Seek returns the new position, not 0 as fseek does, with origins 0, 1 and 2 for start, current
// and end. Positions past the end are allowed, while a move to before the start changes nothing:
// Skip(-100) from 15 leaves 15.
TEST(MemoryStream, SeekAndSkipRules) {
    uint8_t data[10] = {};
    QVImage_MemIO io(data, sizeof(data));
    EXPECT_EQ(io.Seek(10, 0), 10);
    EXPECT_EQ(io.Seek(-1, 0), -1);
    EXPECT_EQ(io.Tell(), 10);
    io.Skip(5);
    EXPECT_EQ(io.Tell(), 15);
    io.Skip(-100);
    EXPECT_EQ(io.Tell(), 15);
    EXPECT_EQ(io.Seek(-3, 2), 7);
    EXPECT_EQ(io.Seek(2, 1), 9);
}

// The 0xAA filler shows whether the buffer was touched. An element size of 0 yields 0, whereas a
// null destination is an error with its own value, -1.
TEST(MemoryStream, ReadPastTheEndCopiesNothing) {
    uint8_t data[10] = {};
    QVImage_MemIO io(data, sizeof(data));
    ASSERT_EQ(io.Seek(1000, 0), 1000);
    uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(io.Read(out, 1, 8), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(io.Read(out, 0, 8), 0);  // element size 0
    EXPECT_EQ(io.Read(nullptr, 1, 8), -1);
}

// Unlisted bytes are zero, so every row offers a full 12. TIFF is expected from its first two
// letters alone, whereas PNG needs all eight signature bytes and GIF one of its two version
// numbers.
TEST(FormatDetection, FirstBytes) {
    struct Row {
        const char* name;
        uint8_t bytes[12];
        int format;
    };
    const Row rows[] = {
        {"Bmp", {'B', 'M'}, ImageFormatBmp},
        {"TiffIntel", {'I', 'I', 'x'}, ImageFormatTiff},
        {"TiffMotorola", {'M', 'M'}, ImageFormatTiff},
        {"Jpeg", {0xFF, 0xD8}, ImageFormatJpeg},
        {"Png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormatPng},
        {"PngDamagedSignature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x00}, ImageFormatUnknown},
        {"Gif87a", {'G', 'I', 'F', '8', '7', 'a'}, ImageFormatGif},
        {"Gif89a", {'G', 'I', 'F', '8', '9', 'a'}, ImageFormatGif},
        {"Gif88a", {'G', 'I', 'F', '8', '8', 'a'}, ImageFormatUnknown},
        {"Zeros", {}, ImageFormatUnknown},
    };
    for (const Row& r : rows) EXPECT_EQ(DetectImageFormat(r.bytes), r.format) << r.name;
}

// Eleven bytes are too few even though the BM mark is there. Detection has to look at the start of
// the file wherever the position stands, then restore it, here to 3 and later 5.
TEST(FormatDetection, FileNeedsTwelveBytesAndKeepsPosition) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const uint8_t bm[12] = {'B', 'M'};
    std::fwrite(bm, 1, 11, f);
    std::fseek(f, 3, SEEK_SET);
    EXPECT_EQ(DetectImageFileFormat(f), ImageFormatUnknown);
    EXPECT_EQ(std::ftell(f), 3);
    // Moves to the end to append the twelfth byte; C also requires a reposition between reading
    // and writing on the same stream.
    std::fseek(f, 0, SEEK_END);
    std::fwrite(bm + 11, 1, 1, f);
    std::fseek(f, 5, SEEK_SET);
    EXPECT_EQ(DetectImageFileFormat(f), ImageFormatBmp);
    EXPECT_EQ(std::ftell(f), 5);
    std::fclose(f);
    EXPECT_EQ(DetectImageFileFormat(nullptr), ImageFormatUnknown);
}

// Case is ignored and only the part after the last dot counts. Fragments match too, with JPEG
// taking precedence: "f" also occurs in tif and gif but must give JPEG, and "gj" does so without
// being part of any single extension listed here.
TEST(FormatDetection, Extensions) {
    const std::pair<const char*, int> rows[] = {
        {"photo.JPG", ImageFormatJpeg}, {"a.TiF", ImageFormatTiff}, {"x.tiff", ImageFormatTiff},
        {"x.jpeg", ImageFormatJpeg},    {"x.jif", ImageFormatJpeg}, {"x.jpe", ImageFormatJpeg},
        {"x.png", ImageFormatPng},      {"x.gif", ImageFormatGif},  {"x.bmp", ImageFormatBmp},
        {"archive.tar.gz", -1},         {"noextension", -1},        {"name.", -1},
        {"x.jp", ImageFormatJpeg},      {"x.if", ImageFormatJpeg},  {"x.f", ImageFormatJpeg},
        {"x.gj", ImageFormatJpeg},      {"x.ti", ImageFormatTiff},  {"x.ff", ImageFormatTiff},
        {"x.gi", ImageFormatGif},       {"x.m", ImageFormatBmp},    {"dir.d/file", -1},
    };
    for (const auto& r : rows) EXPECT_EQ(GetImageFormatFromExtension(r.first), r.second) << r.first;
    EXPECT_EQ(GetImageFormatFromExtension(nullptr), -1);
}

// A negative height is stored as its magnitude, and refused requests return null. The default of
// 2835 pixels per metre is 72 dots per inch. Three 24-bit pixels use 9 bytes of a 12-byte row, the
// difference between line and row bytes.
TEST(DibContainer, AllocationAndSizes) {
    DibPtr d(DibAllocate(10, -100, 24));
    ASSERT_TRUE(d);
    EXPECT_EQ(DibGetHeight(d.get()), 100);
    EXPECT_EQ(DibGetInfoHeader(d.get())->biXPelsPerMeter, 2835);
    EXPECT_FALSE(DibAllocate(0, 10, 24));
    EXPECT_FALSE(DibAllocate(10, 10, 24, 13));
    EXPECT_FALSE(DibAllocate(1 << 20, 1 << 20, 8));  // beyond the pixel cap
    DibPtr w3(DibAllocate(3, 1, 24));
    EXPECT_EQ(DibGetRowBytes(w3.get()), 12u);
    EXPECT_EQ(DibGetLineBytes(w3.get()), 9u);
    DibPtr odd(DibAllocate(5, 2, 7));  // any other request gives 8 bits
    EXPECT_EQ(DibGetBitsPerPixel(odd.get()), 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(DibGetPixelBits(odd.get())) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(DibGetPalette(odd.get())) % 16, 0u);
}

// An 8-bit image of 10 x 10 packs to 40 header bytes, 1024 of palette and 10 rows of 12, which
// makes 1184.
TEST(DibContainer, PackedSizes) {
    size_t size = 0;
    DibPtr g(DibAllocate(10, 10, 8));
    std::unique_ptr<uint8_t[]> p(DibToPackedDib(g.get(), &size));
    EXPECT_EQ(size, 1184u);
    // At 16 bits there are three colour masks instead of a palette: 40 + 12 + 10 rows of 20 bytes
    // = 252.
    DibPtr c(DibAllocate(10, 10, 16));
    p.reset(DibToPackedDib(c.get(), &size));
    EXPECT_EQ(size, 252u);
    DibPtr f(DibAllocate(10, 10, 32, DibTypeFloat));
    EXPECT_EQ(DibToPackedDib(f.get(), &size), nullptr);
}

TEST(DibContainer, MatToDibAcceptsOnly8BitOneThreeOrFourChannels) {
    EXPECT_FALSE(MatToDib(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), false));
    EXPECT_FALSE(MatToDib(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), false));
    EXPECT_FALSE(MatToDib(cv::Mat(), false));
    // Nine white pixels at one bit each, leftmost in the highest bit, fill the first byte and put
    // a single bit in the second: 0xFF, 0x80.
    DibPtr b(MatToDib(cv::Mat(3, 9, CV_8UC1, cv::Scalar(255)), true));
    ASSERT_TRUE(b);
    EXPECT_EQ(DibGetBitsPerPixel(b.get()), 1);
    EXPECT_EQ(DibGetRow(b.get(), 0)[0], 0xFF);
    EXPECT_EQ(DibGetRow(b.get(), 0)[1], 0x80);
}

// The type depends on the pixels at the time of the call, not on the bit depth. Byte 7 of a row is
// the alpha of its second pixel, and one value below 255 is enough to change the answer.
TEST(DibContainer, ColourTypeOf32BitFollowsAlpha) {
    cv::Mat m(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    DibPtr d(MatToDib(m, false));
    EXPECT_EQ(DibGetColorType(d.get()), DibColorRgb);
    DibGetRow(d.get(), 1)[7] = 254;
    EXPECT_EQ(DibGetColorType(d.get()), DibColorRgbAlpha);
}

// Both operations run in place. The bytes 0x12, 0x30 hold pixels 1, 2, 3 and an unused half byte;
// mirrored they read 3, 2, 1, so 0x32, 0x10. The last check relies on new images starting with
// zeroed pixels.
TEST(DibContainer, MirrorAndFlip) {
    DibPtr d(DibAllocate(3, 2, 4));
    DibGetRow(d.get(), 0)[0] = 0x12;
    DibGetRow(d.get(), 0)[1] = 0x30;
    DibMirrorHorizontal(d.get(), d.get());
    EXPECT_EQ(DibGetRow(d.get(), 0)[0], 0x32);
    EXPECT_EQ(DibGetRow(d.get(), 0)[1], 0x10);
    DibFlipVertical(d.get(), d.get());
    EXPECT_EQ(DibGetRow(d.get(), 1)[0], 0x32);
    EXPECT_EQ(DibGetRow(d.get(), 0)[0], 0x00);
}

// Entries beyond the given ones read as opaque, 0xFF. A null table is accepted, and its count of
// 900 is cut to the 256 entries a palette can have.
TEST(DibContainer, TransparencyTable) {
    DibPtr d(DibAllocate(2, 2, 8));
    const uint8_t t[3] = {0, 10, 20};
    DibSetTransparencyTable(d.get(), t, 3);
    EXPECT_EQ(DibGetHeader(d.get())->transparencyCount, 3);
    EXPECT_EQ(DibGetHeader(d.get())->transparent, 1);
    EXPECT_EQ(DibGetHeader(d.get())->transparencyTable[1], 10);
    EXPECT_EQ(DibGetHeader(d.get())->transparencyTable[3], 0xFF);
    DibSetTransparencyTable(d.get(), nullptr, 900);
    EXPECT_EQ(DibGetHeader(d.get())->transparencyCount, 256);
}

// A PackedDib built by hand: info header, then masks or palette, then rows.
std::vector<uint8_t> Packed(int w, int h, int bits, uint32_t compression, size_t extra = 0) {
    // Up to 8 bits there is a full palette of four bytes per colour, so 1024 bytes at 8 bits;
    // deeper images have none. Compression 3 adds three 4-byte masks instead.
    const size_t palette = bits <= 8 ? 4u << bits : 0;
    const size_t masks = compression == 3 ? 12 : 0;
    const size_t row = ((size_t(w) * bits + 31) / 32) * 4;
    std::vector<uint8_t> b(40 + masks + palette + row * size_t(h < 0 ? -h : h) + extra, 0);
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = w;
    bih.biHeight = h;
    bih.biPlanes = 1;
    bih.biBitCount = uint16_t(bits);
    bih.biCompression = compression;
    // The two axes differ so that a mix-up of horizontal and vertical resolution is noticed.
    bih.biXPelsPerMeter = 3780;
    bih.biYPelsPerMeter = 2835;
    std::memcpy(b.data(), &bih, 40);
    return b;
}

// A size of 0 in a row stands for the whole buffer. ShortRows lacks just the last of its 88 bytes,
// and TooSmall is one byte short of the header.
TEST(PackedDibConversion, RefusesMalformedBitmaps) {
    struct Row {
        const char* name;
        std::vector<uint8_t> dib;
        size_t size;
    };
    const std::vector<uint8_t> ok = Packed(4, 4, 24, 0);
    std::vector<uint8_t> huge = Packed(1, 1, 32, 0);
    const int32_t hugeWidth = 0x7FFFFFFF;
    // Bytes 4 to 7 hold the width. Patching it afterwards keeps the buffer at one pixel while the
    // row size, 0x7FFFFFFF * 32 bits, no longer fits 32-bit arithmetic.
    std::memcpy(&huge[4], &hugeWidth, 4);
    const Row rows[] = {
        {"TooSmall", ok, 39},
        {"ShortRows", ok, ok.size() - 1},
        {"Rle", Packed(4, 4, 8, 1), 0},
        {"TopDown", Packed(4, -4, 24, 0), 0},
        {"ZeroWidth", Packed(0, 4, 24, 0), 0},
        {"TwoBit", Packed(4, 4, 2, 0), 0},
        {"HugeWidth", huge, 0},
    };
    for (const Row& r : rows) {
        cv::Mat out;
        const size_t size = r.size ? r.size : r.dib.size();
        EXPECT_EQ(PackedDibToMat(r.dib.data(), size, out, nullptr, nullptr, nullptr), PackedDibStatus::Refused)
            << r.name;
        EXPECT_TRUE(out.empty()) << r.name;
    }
}

// 3780 * 0.0254 is 96.01 and 2835 * 0.0254 is 72.01, hence 96 and 72. The flag starts as true so
// that the check proves the conversion cleared it.
TEST(PackedDibConversion, ResolutionIsRoundedDotsPerInch) {
    std::vector<uint8_t> d = Packed(2, 2, 24, 0);
    cv::Mat out;
    int x = 0, y = 0;
    bool binary = true;
    ASSERT_EQ(PackedDibToMat(d.data(), d.size(), out, &x, &y, &binary), PackedDibStatus::Ok);
    EXPECT_EQ(x, 96);
    EXPECT_EQ(y, 72);
    EXPECT_FALSE(binary);
}

}  // namespace
