// Damaged and hostile files get a code, never a crash or a huge allocation;
// run under ASan and UBSan.  Each row is read from a file and from memory.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <functional>

#include "foundation/imageio/ImageFileLoader.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;

namespace {

// The bytes come from a function of the test's own temporary folder because the TIFF rows are
// first written to a path and read back. The other rows ignore the folder and return a prepared
// copy.
struct DamagedCase {
    std::string name;
    std::function<Bytes(const TempDir&)> bytes;
    int code;  // expected code of LoadImageFileToMat
};

// GoogleTest prints a failing parameter through this operator. Without it the report would show
// the struct as raw memory instead of the case name.
std::ostream& operator<<(std::ostream& os, const DamagedCase& c) { return os << c.name; }

// Works on its own copy and can only shorten: an n beyond the end leaves the bytes as they are.
Bytes Cut(Bytes b, size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

// Overwrites four existing bytes, low byte first, so at + 4 must not pass the end of b.
// uint32_t(-6) is stored as FA FF FF FF.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

BmpSpec SmallBmp(int bits) {
    BmpSpec s;
    s.width = 6;
    s.height = 4;
    s.bits = bits;
    // Depths up to 8 bits need a colour table of 1 << bits entries. This one is a grey ramp: at 8
    // bits entry 200 is 0xC8C8C8.
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i) s.palette.push_back(uint32_t(i) * 0x010101u);
    // The + 1 covers a last byte that is only partly used, and leaves one spare byte when the
    // pixels fill whole bytes: 6 pixels at 24 bits need 18 bytes and get 19. Row y is filled with
    // 40 * y.
    for (int y = 0; y < 4; ++y) s.rows.push_back(Bytes(size_t(6 * bits / 8 + 1), uint8_t(y * 40)));
    return s;
}

// Starts from a valid bitmap and lets the patch change it in place, so a row fails for the patched
// field alone. Offsets in the patches count from the start of the file: the info header begins at
// 14, with width at 18 and height at 22.
Bytes BmpWith(int bits, const std::function<void(Bytes&)>& patch) {
    Bytes b = MakeBmp(SmallBmp(bits));
    patch(b);
    return b;
}

Bytes GoodPng() {
    PngSpec s;
    s.width = 8;
    s.height = 8;
    s.colourType = PNG_COLOR_TYPE_RGB;
    for (int y = 0; y < 8; ++y) {
        std::vector<int> row;
        // 24 samples make 8 RGB pixels. The mask wraps values into a byte: x = 7, y = 0 gives 259,
        // stored as 3.
        for (int x = 0; x < 24; ++x) row.push_back((x * 37 + y * 91) & 255);
        s.rows.push_back(row);
    }
    return MakePng(s);
}

// IHDR width and height (big-endian) with its CRC recomputed.
Bytes PngWithSize(uint32_t w, uint32_t h) {
    Bytes b = GoodPng();
    // The 8-byte signature and the chunk's length and type, 4 bytes each, come before the width at
    // 16; the height follows at 20.
    for (int i = 0; i < 4; ++i) {
        b[16 + size_t(i)] = uint8_t(w >> (24 - 8 * i));
        b[20 + size_t(i)] = uint8_t(h >> (24 - 8 * i));
    }
    // The CRC covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored right
    // behind them at 29. It has to be computed after the sizes are written; with a stale CRC the
    // file would be refused for its checksum and the size would go untested.
    const uLong crc = crc32(0, &b[12], 17);
    for (int i = 0; i < 4; ++i) b[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    return b;
}

Bytes GoodGif() {
    GifFrame f;
    f.width = 8;
    f.height = 8;
    // The indexes cycle through 0 to 3, so each has an entry in the four-colour table below.
    for (int i = 0; i < 64; ++i) f.indexes.push_back(uint8_t(i % 4));
    return MakeGif(8, 8, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}, {f});
}

// Returns the offset of the first block that is not an extension, which is the image descriptor in
// a well-formed one-frame file. The header must be complete, since byte 10 is read unchecked. Four
// global colours store 1 in the low bits, so the table takes 3 << 2 = 12 bytes and the search
// starts at 25.
size_t FindImageDescriptor(const Bytes& gif) {
    const size_t globalMap = (gif[10] & 0x80) ? 3u << ((gif[10] & 7) + 1) : 0;
    size_t at = 13 + globalMap;
    while (at < gif.size() && gif[at] == 0x21) {  // skip extensions
        // Steps over the introducer and the label. The loop below then hops from one length byte
        // to the next until it meets the zero length that ends the extension.
        at += 2;
        while (at < gif.size() && gif[at] != 0) at += gif[at] + 1u;
        ++at;
    }
    return at;
}

// Throws if the fixture can't be written, so the case fails with that message instead of passing
// because empty bytes were refused.
Bytes TiffBytes(const TempDir& d, const std::string& name, const TiffPage& page) {
    const std::string path = d.Path(name + ".tif");
    if (!MakeTiff(path, {page})) throw std::runtime_error("tiff fixture");
    return ReadFileBytes(path);
}

TiffPage GreyPage(int bits, int samples = 1, int sampleFormat = SAMPLEFORMAT_UINT) {
    TiffPage p;
    p.width = 4;
    p.height = 3;
    p.bits = bits;
    p.samples = samples;
    p.sampleFormat = sampleFormat;
    p.photometric = samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    // Row sizes round up to whole bytes: 4 pixels of 12 bits take 6 bytes, and 4 pixels of 2 bits
    // take 1.
    for (int y = 0; y < 3; ++y) p.rows.push_back(Bytes(size_t((4 * bits * samples + 7) / 8), uint8_t(17 * y)));
    return p;
}

// Sets the value of every IFD entry with this tag in the first directory.
Bytes TiffPatchTag(Bytes b, uint16_t tag, uint32_t value) {
    // Reads the directory offset as little-endian, so the file must be in "II" order. The top byte
    // is widened to unsigned before its shift, because a set high bit would not fit an int.
    const uint32_t ifd = uint32_t(b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24);
    const int n = b[ifd] | b[ifd + 1] << 8;
    for (int i = 0; i < n; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count; the tag is at the start and the
        // value at + 8. All four value bytes are replaced, so a 16-bit value ends up in the first
        // two. A tag that is not in the directory changes nothing.
        const size_t e = ifd + 2 + size_t(i) * 12;
        if ((b[e] | b[e + 1] << 8) == tag) PutLe32(b, e + 8, value);
    }
    return b;
}

Bytes GoodJpeg() { return MakeJpeg(TestPictureBgr(16, 16), 3, 90); }

Bytes JpegWithSize(uint16_t w, uint16_t h) {
    Bytes b = GoodJpeg();
    // Finds the first baseline frame header, FF C0. Behind the marker come two length bytes and
    // one precision byte, so the height is at + 5 and the width after it, both high byte first.
    // The loop bound keeps the write at i + 8 inside the buffer.
    for (size_t i = 2; i + 8 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = uint8_t(h >> 8);
            b[i + 6] = uint8_t(h);
            b[i + 7] = uint8_t(w >> 8);
            b[i + 8] = uint8_t(w);
            break;
        }
    return b;
}

// The two codes part at detection: kUnknown is for bytes that match no format, kBad for a
// recognised format that can't be decoded. Hence eleven bytes starting with BM are unknown, while
// twelve are a bad bitmap.
constexpr int kBad = quenvale::kImageIoDecodeFailed;
constexpr int kUnknown = quenvale::kImageIoUnknownFormat;

std::vector<DamagedCase> Cases() {
    // Captures the finished bytes by value and hands out a copy per call, so these rows are built
    // once, together with the list.
    auto fixed = [](Bytes b) { return [b](const TempDir&) { return b; }; };
    std::vector<DamagedCase> c = {
        {"TextFile", fixed(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'}), kUnknown},
        {"ElevenBytes", fixed(Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0}), kUnknown},
        {"EmptyFile", fixed(Bytes{}), kUnknown},
        {"Gif88aUnknown", fixed(Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0, 0, 0, 0, 0}), kUnknown},
        {"TwelveBytesBm", fixed(Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kBad},
        {"BmpNegativeWidth", fixed(BmpWith(24, [](Bytes& b) { PutLe32(b, 18, uint32_t(-6)); })), kBad},
        {"BmpNegativeWidth8", fixed(BmpWith(8, [](Bytes& b) { PutLe32(b, 18, uint32_t(-600)); })), kBad},
        {"BmpZeroHeight", fixed(BmpWith(24, [](Bytes& b) { PutLe32(b, 22, 0); })), kBad},
        {"BmpHeightIntMin", fixed(BmpWith(24, [](Bytes& b) { PutLe32(b, 22, uint32_t(INT_MIN)); })), kBad},
        {"BmpHugeSize", fixed(BmpWith(24, [](Bytes& b) {
             // A million by a million pixels of 3 bytes is 3,000,000,000,000 bytes, far beyond a
             // 32-bit size.
             PutLe32(b, 18, 1000000);
             PutLe32(b, 22, 1000000);
         })),
         kBad},
        {"BmpWidthOverflow32", fixed(BmpWith(32, [](Bytes& b) {
             // One row of 4-byte pixels would take 8,589,934,588 bytes, which wraps to -4 in a
             // signed 32-bit int. Height 1 leaves the row size as the only thing that can
             // overflow.
             PutLe32(b, 18, 0x7FFFFFFF);
             PutLe32(b, 22, 1);
         })),
         kBad},
        {"BmpOs2Header", fixed(BmpWith(24, [](Bytes& b) { PutLe32(b, 14, 12); })), kBad},
        {"BmpHeader64", fixed(BmpWith(24, [](Bytes& b) { PutLe32(b, 14, 64); })), kBad},
        {"BmpRle8", fixed(BmpWith(8, [](Bytes& b) { PutLe32(b, 30, 1); })), kBad},
        {"Bmp2Bit", fixed(BmpWith(8, [](Bytes& b) { b[28] = 2; })), kBad},
        {"Bmp8Truncated", fixed(Cut(MakeBmp(SmallBmp(8)), 54 + 1024 + 10)), kBad},
        {"Bmp8PaletteTruncated", fixed(Cut(MakeBmp(SmallBmp(8)), 54 + 100)), kBad},
        {"Bmp8OffsetPastEnd", fixed(BmpWith(8, [](Bytes& b) { PutLe32(b, 10, 0xFFFFFFF0u); })), kBad},
        {"Bmp24TruncatedLoadsBlack", fixed(Cut(MakeBmp(SmallBmp(24)), 54 + 30)), 0},
        {"PngTruncatedAfterSignature", fixed(Cut(GoodPng(), 12)), kBad},
        {"PngTruncatedInHeader", fixed(Cut(GoodPng(), 20)), kBad},
        {"PngTruncatedInData", fixed(Cut(GoodPng(), GoodPng().size() - 20)), kBad},
        {"PngCorruptData", fixed([] {
             // The closing chunk takes the last 12 bytes and the CRC before it 4 more, so the byte
             // 20 from the end belongs to the image data. XOR with a non-zero value is certain to
             // change it.
             Bytes b = GoodPng();
             b[b.size() - 20] ^= 0x5A;
             return b;
         }()),
         kBad},
        {"PngHugeHeader", fixed(PngWithSize(100000, 100000)), kBad},
        {"PngZeroWidth", fixed(PngWithSize(0, 8)), kBad},
        {"GifTruncatedHeader", fixed(Cut(GoodGif(), 13)), kBad},
        {"GifTruncatedRaster", fixed(Cut(GoodGif(), GoodGif().size() - 8)), kBad},
        {"GifHugeImage", fixed([] {
             Bytes b = GoodGif();
             const size_t d = FindImageDescriptor(b);
             // Bytes 5 to 8 of the descriptor are the frame's width and height, which become 65535
             // each while the logical screen stays 8 x 8.
             for (size_t i = 5; i < 9; ++i) b[d + i] = 0xFF;
             return b;
         }()),
         kBad},
        {"GifNoColourMap", fixed([] {
             GifFrame f;
             f.width = f.height = 2;
             f.indexes = {0, 1, 1, 0};
             return MakeGif(2, 2, {}, {f});
         }()),
         kBad},
        {"TiffHeaderOnly", fixed(Bytes{'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0, 0, 0, 0, 0}), kBad},
        {"TiffTruncated", [](const TempDir& d) { return Cut(TiffBytes(d, "cut", GreyPage(8)), 20); }, kBad},
        {"TiffHugeWidth",
         [](const TempDir& d) { return TiffPatchTag(TiffBytes(d, "huge", GreyPage(8)), 256, 0xFFFFFFFFu); }, kBad},
        // Both 16-bit counts at their maximum: their product leaves an int.
        {"TiffHugeSampleCounts",
         [](const TempDir& d) {
             // Tag 277 is the samples per pixel and 258 the bits per sample. 65535 * 65535 is
             // 4,294,836,225, about twice the largest int.
             return TiffPatchTag(TiffPatchTag(TiffBytes(d, "spp", GreyPage(8)), 277, 0xFFFFu), 258, 0xFFFFu);
         },
         kBad},
        {"Tiff2BitGrey", [](const TempDir& d) { return TiffBytes(d, "b2", GreyPage(2)); }, kBad},
        {"Tiff12BitGrey", [](const TempDir& d) { return TiffBytes(d, "b12", GreyPage(12)); }, kBad},
        {"Tiff32BitGrey", [](const TempDir& d) { return TiffBytes(d, "b32", GreyPage(32)); }, kBad},
        {"TiffFloatGrey",
         [](const TempDir& d) { return TiffBytes(d, "f32", GreyPage(32, 1, SAMPLEFORMAT_IEEEFP)); }, kBad},
        {"Tiff16BitRgb", [](const TempDir& d) { return TiffBytes(d, "rgb16", GreyPage(16, 3)); }, kBad},
        {"JpegSoiOnly", fixed(Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0, 0}), kBad},
        {"JpegTruncated", fixed(Cut(GoodJpeg(), 200)), kBad},
        {"JpegHugeSize", fixed(JpegWithSize(65000, 65000)), kBad},
        {"JpegZeroSize", fixed(JpegWithSize(0, 16)), kBad},
        // 8000 x 8000 in 20,000 empty scans: each scan is a pass over the
        // whole image; the decode stops after 16 such passes.
        {"JpegTwentyThousandEmptyScans", fixed(MakeEmptyScansJpeg(8000, 8000, 20000)), kBad},
        {"JpegThousandEmptyScansSmall", fixed(MakeEmptyScansJpeg(64, 64, 1000)), kBad},
        // 44 bytes whose text chunk claims 2 GB.
        {"PngTextChunkClaims2GB", fixed(MakePngWithTextClaim(0x7FFFFFFFu)), kBad},
    };
    return c;
}

// The parameterised instances register under "Hostile/DamagedFiles". That is why the plain TESTs
// below can use the same suite name without mixing fixture classes.
class DamagedFiles : public testing::TestWithParam<DamagedCase> {};

// The user value is the address of an int counter, which has to outlive the read. A call without a
// bitmap is not counted as a delivery.
void CountPage(intptr_t user, const uint8_t* dib, size_t, int, int*, int) {
    if (dib) ++*reinterpret_cast<int*>(user);
}

TEST_P(DamagedFiles, GiveACodeNeverACrash) {
    const DamagedCase& c = GetParam();
    TempDir dir;
    const Bytes bytes = c.bytes(dir);
    // Every case gets the same neutral extension, so the format has to be found from the content.
    const std::string path = dir.WriteFile(c.name + ".img", bytes);
    cv::Mat mat;
    EXPECT_EQ(quenvale::LoadImageFileToMat(path.c_str(), mat), c.code);
    EXPECT_EQ(mat.empty(), c.code != 0);

    // The memory road: a failure there too, exactly when the file failed.
    int pages = 0, delivered = 0;
    // Empty input is passed as an explicit null, since data() of an empty vector may or may not be
    // null.
    const int memCode = quenvale::ReadImageMemoryWithCallbacks(
        bytes.empty() ? nullptr : bytes.data(), bytes.size(), reinterpret_cast<intptr_t>(&delivered), nullptr,
        CountPage, nullptr, &pages, nullptr, 0);
    // Only success is compared, because the roads may name a failure differently: an empty file is
    // an unknown format, but empty memory is a bad argument. Success also needs exactly one
    // delivered bitmap.
    EXPECT_EQ(memCode == 0 && delivered == 1, c.code == 0) << "memory code " << memCode;
}

INSTANTIATE_TEST_SUITE_P(Hostile, DamagedFiles, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

// Peak resident memory of the process, in kB.
long PeakRssKb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    // Scans for the kernel's high-water mark line. If the file or the line is absent the result
    // stays -1, which the caller has to check.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// A chunk length is the file's claim, not a size to allocate: the 44-byte
// PNG that claims 2 GB of text must not cost anything near that.
TEST(DamagedFiles, ClaimedChunkLengthsAreNotAllocated) {
    TempDir dir;
    const std::string path = dir.WriteFile("claims.png", MakePngWithTextClaim(0x7FFFFFFFu));
    // Measured after the fixture is written, so its cost is not charged to the loader. The peak
    // never falls, so memory that was used and freed during the load still counts.
    const long before = PeakRssKb();
    cv::Mat mat;
    EXPECT_EQ(quenvale::LoadImageFileToMat(path.c_str(), mat), kBad);
    const long after = PeakRssKb();
    ASSERT_GT(before, 0);
    // The limit is 64 MB in kB, against a claim of about 2,097,152 kB.
    EXPECT_LT(after - before, 64L * 1024) << "peak grew by " << (after - before) << " kB";
}

TEST(DamagedFiles, MissingFileCannotBeOpened) {
    cv::Mat mat;
    EXPECT_EQ(quenvale::LoadImageFileToMat("/nonexistent/dir/none.bmp", mat), quenvale::kImageIoCannotOpen);
    // A null path is reported like a missing file and must not be dereferenced.
    EXPECT_EQ(quenvale::LoadImageFileToMat(nullptr, mat), quenvale::kImageIoCannotOpen);
    EXPECT_TRUE(mat.empty());
}

TEST(DamagedFiles, ShortColourBmpKeepsMissingTopRowsBlack) {
    BmpSpec s = SmallBmp(24);
    // 200 in every stored byte makes loaded pixels easy to tell from the black ones that were
    // never in the file.
    for (auto& r : s.rows) std::fill(r.begin(), r.end(), uint8_t(200));
    const Bytes full = MakeBmp(s);
    TempDir dir;
    const std::string path = dir.WriteFile("short.bmp", Cut(full, 54 + 24 * 2));  // two of four rows
    cv::Mat mat;
    ASSERT_EQ(quenvale::LoadImageFileToMat(path.c_str(), mat), 0);
    EXPECT_EQ(mat.at<cv::Vec3b>(3, 0), cv::Vec3b(200, 200, 200));  // bottom rows were stored first
    EXPECT_EQ(mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
}

}  // namespace
