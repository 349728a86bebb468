// PNG frames read without libpng give libpng's pixels, and every file that
// is not plain and sound gives exactly what libpng gives it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/imageio/DibImage.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/PackedDib.h"
#include "foundation/imageio/PngPlainDecode.h"
#include "imageio/ImageFixtures.h"

namespace {

using namespace fixtures_io;

// What libpng makes of the bytes, by the bitmap road (which never takes the
// plain read): pixels and dots per inch, or an empty matrix.
struct Decoded {
    // Stays empty when any step of the libpng road fails; the tests read an empty matrix as a
    // refusal by libpng.
    cv::Mat pixels;
    int dpiX = 0, dpiY = 0;
};

// Goes from image node to DIB to packed DIB to matrix, so the pixels it returns owe nothing to the
// code under test. A null at one step is carried to the end as an empty matrix instead of ending
// the test.
Decoded ByLibpng(const Bytes& bytes) {
    Decoded d;
    std::unique_ptr<QVImageNode> node = CreateImageNode(ImageFormatPng);
    // The cast only satisfies the parameter type of AttachImageIO; the bytes stay owned by the
    // caller and must outlive the node.
    AttachImageIO(node.get(), const_cast<uint8_t*>(bytes.data()), bytes.size());
    DibHolder dib(node->Load());
    size_t size = 0;
    std::unique_ptr<uint8_t[]> packed(dib.dib ? DibToPackedDib(dib.dib, &size) : nullptr);
    // A failed conversion may already have touched the matrix, so it is released here and the
    // outcome reads as empty whichever step failed. The null test comes first, so a missing packed
    // DIB is not handed on.
    if (!packed || PackedDibToMat(packed.get(), size, d.pixels, &d.dpiX, &d.dpiY, nullptr) != PackedDibStatus::Ok)
        d.pixels.release();
    return d;
}

// The plain read alone, on the bytes after the signature.
bool ByPlainRead(const Bytes& bytes, DirectImage& out) {
    QVImage_MemIO io(bytes.data(), bytes.size());
    // Steps over the eight signature bytes of a PNG file, because DecodePlainPng starts at the
    // first chunk.
    io.Seek(8, 0);
    return DecodePlainPng(&io, &out);
}

// Type and size are asserted first because cv::norm throws on matrices that differ in them.
// NORM_INF is the largest single difference, so 0 means equality in each sample. A failed ASSERT
// here leaves only this helper; the calling test goes on.
void ExpectSamePixels(const cv::Mat& a, const cv::Mat& b) {
    ASSERT_EQ(a.type(), b.type());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
}

cv::Mat Colour(int w, int h) { return TestPictureBgr(w, h); }
cv::Mat Grey(int w, int h) { return TestPictureGrey(w, h); }

HandPngSpec Spec(const cv::Mat& pixels, std::vector<int> filters = {0, 1, 2, 3, 4}) {
    HandPngSpec s;
    s.pixels = pixels;
    s.filters = std::move(filters);
    return s;
}

struct PlainCase {
    std::string name;
    std::function<HandPngSpec()> spec;
    // When false, the plain read must refuse the file and leave its matrix empty, while the frame
    // road must still end as libpng does.
    bool plain;  // the plain read takes it
};

// Lets gtest print a case by its name instead of dumping the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const PlainCase& c) { return os << c.name; }

// The cases hold functions that make a spec, not specs, because this list is built while the tests
// are being registered; the pictures are only made when a case runs.
std::vector<PlainCase> Cases() {
    // Takes the spec by value, edits the copy and returns it, so a case fits in one expression.
    // The cases capture it, and the chunks below, by value because they run long after this
    // function has returned.
    auto with = [](HandPngSpec s, const std::function<void(HandPngSpec&)>& change) {
        change(s);
        return s;
    };
    // The text chunk is the keyword k, its zero separator and the value v. The gamma bytes are
    // big-endian 0xB18F, or 45455, which the PNG standard reads as 0.45455.
    const PngChunk text{"tEXt", {'k', 0, 'v'}}, gamma{"gAMA", {0, 0, 0xB1, 0x8F}};
    // Filter numbers are those of the PNG standard: 0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth. 5 is
    // undefined, which UnknownFilterType relies on. A single row filtered with 4 has no row above
    // it, so the predictor must take that row as zeros.
    return {
        // Every filter type on every row position, odd widths, one column.
        {"ColourEveryFilter", [] { return Spec(Colour(37, 11)); }, true},
        {"GreyEveryFilter", [] { return Spec(Grey(37, 11)); }, true},
        {"ColourPaethOnly", [] { return Spec(Colour(64, 16), {4}); }, true},
        {"GreyPaethThenAverage", [] { return Spec(Grey(33, 8), {4, 3}); }, true},
        {"OneColumnColour", [] { return Spec(Colour(1, 9)); }, true},
        {"OneRowGrey", [] { return Spec(Grey(50, 1), {4}); }, true},
        {"DataInSevenByteChunks", [=] { return with(Spec(Colour(20, 6)), [](HandPngSpec& s) { s.dataChunkBytes = 7; }); },
         true},
        {"EmptyDataChunkFirst",
         [=] { return with(Spec(Grey(20, 6)), [](HandPngSpec& s) { s.emptyDataChunkFirst = true; }); }, true},
        {"ResolutionInMetres",
         [=] { return with(Spec(Colour(9, 4)), [](HandPngSpec& s) { s.beforeData = {PngResolutionChunk(5906, 1)}; }); },
         true},
        {"ResolutionWithoutUnit",
         [=] { return with(Spec(Colour(9, 4)), [](HandPngSpec& s) { s.beforeData = {PngResolutionChunk(3, 0)}; }); },
         true},
        // libpng's to judge: read again by libpng, which gives the answer.
        {"SmallWindow", [=] { return with(Spec(Grey(40, 8)), [](HandPngSpec& s) { s.windowBits = 9; }); }, false},
        {"DamagedDataChecksum", [=] { return with(Spec(Colour(12, 5)), [](HandPngSpec& s) { s.badDataCrc = true; }); },
         false},
        {"DamagedStreamChecksum", [=] { return with(Spec(Colour(12, 5)), [](HandPngSpec& s) { s.badAdler = true; }); },
         false},
        {"UnknownFilterType", [] { return Spec(Grey(12, 5), {0, 5}); }, false},
        {"RowsMissing", [=] { return with(Spec(Grey(12, 5)), [](HandPngSpec& s) { s.rowsCompressed = 3; }); }, false},
        {"BytesAfterTheStream",
         [=] { return with(Spec(Grey(12, 5)), [](HandPngSpec& s) { s.afterStream = {1, 2, 3}; }); }, false},
        {"TextBeforeData", [=] { return with(Spec(Colour(12, 5)), [=](HandPngSpec& s) { s.beforeData = {text}; }); },
         false},
        {"TextBetweenData",
         [=] {
             return with(Spec(Colour(12, 5)), [=](HandPngSpec& s) {
                 // The text chunk needs a gap between two data chunks, so the compressed stream is
                 // split into pieces of 20 bytes.
                 s.dataChunkBytes = 20;
                 s.betweenData = {text};
             });
         },
         false},
        {"ResolutionAfterData",
         [=] { return with(Spec(Colour(9, 4)), [](HandPngSpec& s) { s.afterData = {PngResolutionChunk(5906, 1)}; }); },
         false},
        {"TwoResolutions",
         [=] {
             return with(Spec(Colour(9, 4)), [](HandPngSpec& s) {
                 // The two chunks disagree, 5906 pixels per metre (about 150 dpi) against 100, so
                 // the result shows which one was used.
                 s.beforeData = {PngResolutionChunk(5906, 1), PngResolutionChunk(100, 1)};
             });
         },
         false},
        {"Gamma", [=] { return with(Spec(Colour(9, 4)), [=](HandPngSpec& s) { s.beforeData = {gamma}; }); }, false},
    };
}

class PlainPng : public testing::TestWithParam<PlainCase> {};

// Each file is read three ways: by libpng for the reference, by the plain read alone, and through
// the public loader from disk.
TEST_P(PlainPng, GivesWhatLibpngGives) {
    const PlainCase& c = GetParam();
    const Bytes bytes = MakeHandPng(c.spec());
    const Decoded libpng = ByLibpng(bytes);

    DirectImage plain;
    ASSERT_EQ(ByPlainRead(bytes, plain), c.plain);
    if (c.plain) {
        // Without this a file that libpng refuses would be compared as an empty matrix and say
        // nothing about pixels.
        ASSERT_FALSE(libpng.pixels.empty());
        ExpectSamePixels(plain.mat, libpng.pixels);
    } else {
        // Rows decoded before the refusal must not remain, or a caller could take them for a
        // picture.
        EXPECT_TRUE(plain.mat.empty());
    }

    // The frame road: the plain read where it takes the file, libpng where
    // not, and the same pixels, resolution and outcome as libpng either way.
    TempDir dir;
    const std::string path = dir.WriteFile(c.name + ".png", bytes);
    cv::Mat frame;
    int dpiX = 0, dpiY = 0;
    const int code = quenvale::LoadImageFileToMat(path.c_str(), frame, &dpiX, &dpiY, nullptr);
    // The cases do not state whether libpng accepts a file the plain read refuses; the loader is
    // held to whatever libpng did.
    ASSERT_EQ(code == 0, !libpng.pixels.empty()) << "code " << code;
    if (code != 0) return;
    ExpectSamePixels(frame, libpng.pixels);
    EXPECT_EQ(dpiX, libpng.dpiX);
    EXPECT_EQ(dpiY, libpng.dpiY);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, PlainPng, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<PlainCase>& info) { return info.param.name; });

// A file cut anywhere is never taken half-read: wherever the cut, the frame
// road gives libpng's outcome.
TEST(PlainPngCut, EveryCutGivesLibpngsOutcome) {
    HandPngSpec s = Spec(Colour(16, 6));
    // Chunks of 40 bytes put cuts inside chunk headers, data and checksums, not just inside one
    // long chunk.
    s.dataChunkBytes = 40;
    // 3780 pixels per metre is 96 dpi.
    s.beforeData = {PngResolutionChunk(3780, 1)};
    const Bytes whole = MakeHandPng(s);
    TempDir dir;
    // Starts at 9, one byte past the signature, and stops one short of the whole file, so even a
    // file lacking only its last byte must be refused by the plain read.
    for (size_t cut = 9; cut < whole.size(); ++cut) {
        const Bytes part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
        DirectImage plain;
        EXPECT_FALSE(ByPlainRead(part, plain)) << "cut at " << cut;
        const std::string path = dir.WriteFile("cut.png", part);
        cv::Mat frame;
        const int code = quenvale::LoadImageFileToMat(path.c_str(), frame);
        // Only the outcome is compared here, not the pixels.
        EXPECT_EQ(code == 0, !ByLibpng(part).pixels.empty()) << "cut at " << cut;
    }
}

}  // namespace
