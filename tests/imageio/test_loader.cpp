// The loader's faces: matrices with resolution and binary flag, page-wise
// reading with callbacks, and saving a matrix as a file.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <stdexcept>

#include "foundation/QVMatrix.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/ImageNodes.h"
#include "foundation/imageio/TileFile.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;
using quenvale::QVMatrix;

namespace {

// Size and type are compared first because cv::norm throws on matrices that differ in either. A
// largest difference of 0 means every element is equal.
bool SameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Takes ownership of the raw pointer the loader returns, so a test that stops at an ASSERT does
// not leak the matrix.
std::unique_ptr<QVMatrix> Load(const std::string& path, int* error) {
    return std::unique_ptr<QVMatrix>(quenvale::LoadImageFileToMatrix(path.c_str(), error));
}

TEST(LoadImageFileToMatrix, CarriesResolutionAndBinaryFlag) {
    TempDir dir;
    BmpSpec s;
    s.width = 9;
    s.height = 2;
    s.bits = 1;
    // 3780 pixels per metre times 0.0254 is 96.01, which is expected as 96 dpi below.
    s.ppm = 3780;
    s.palette = {0xFFFFFF, 0x000000};  // (white, black): a set bit is black
    // Nine pixels need a second byte for the last one. F0 80 gives black at x = 0 to 3, white at 4
    // to 7 and black at 8; 0F 00 gives black at 4 to 7 only.
    s.rows = {Bytes{0xF0, 0x80}, Bytes{0x0F, 0x00}};
    int error = -1;
    auto m = Load(dir.WriteFile("bw.bmp", MakeBmp(s)), &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(m->m_mat.type(), CV_8UC1);
    EXPECT_TRUE(m->IsBinary());
    EXPECT_EQ(m->m_horizontalResolution, 96);
    EXPECT_EQ(m->m_verticalResolution, 96);
    EXPECT_EQ(m->m_mat.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(m->m_mat.at<uint8_t>(0, 4), 255);
    EXPECT_EQ(m->m_mat.at<uint8_t>(0, 8), 0);
    EXPECT_EQ(m->m_mat.at<uint8_t>(1, 4), 0);
    // A freshly loaded matrix holds no references yet, so the unique_ptr is its one owner.
    EXPECT_EQ(m->GetRefCount(), 0);
}

TEST(LoadImageFileToMatrix, FailureGivesEmptyMatrixAndCode) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string path;
        int code;
    };
    const Row rows[] = {
        {"Missing", dir.Path("none.png"), quenvale::kImageIoCannotOpen},
        {"Text", dir.WriteFile("t.txt", Bytes(100, 'a')), quenvale::kImageIoUnknownFormat},
        {"Eleven", dir.WriteFile("e.bmp", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0}), quenvale::kImageIoUnknownFormat},
        {"DamagedPng", dir.WriteFile("d.png", [] {
             // The last 16 bytes are the 12-byte closing chunk and the CRC of the chunk before it.
             // The header stays intact, so the format is recognised and the failure comes from
             // decoding.
             PngSpec p;
             p.width = p.height = 4;
             p.rows.assign(4, std::vector<int>(4, 9));
             Bytes b = MakePng(p);
             b.resize(b.size() - 16);
             return b;
         }()),
         quenvale::kImageIoDecodeFailed},
    };
    for (const Row& r : rows) {
        // Starts at the success value, so a loader that failed without setting the code would be
        // noticed.
        int error = 0;
        auto m = Load(r.path, &error);
        // Failure still returns a matrix object, only an empty one, so callers look at the code
        // and not at the pointer.
        ASSERT_TRUE(m) << r.name;
        EXPECT_EQ(error, r.code) << r.name;
        EXPECT_TRUE(m->Empty()) << r.name;
    }
}

// Paths that are no regular file (a FIFO with no writer, a folder, a
// device) are unreadable: every road that opens an image file says so at
// once instead of blocking in the open or reading forever.
TEST(ImageFileOpen, OnlyRegularFilesAreRead) {
    TempDir dir;
    // The image-like names make sure that the kind of file, not its extension, decides.
    const std::string fifo = dir.Path("frame.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.Path("folder.bmp");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Brings readers with different signatures down to one result, the error code, so that one
    // loop can check them all.
    struct Road {
        const char* name;
        std::function<int(const char*)> read;
    };
    const Road roads[] = {
        {"LoadImageFileToMatrix", [](const char* p) {
             int error = 0;
             std::unique_ptr<QVMatrix> m(quenvale::LoadImageFileToMatrix(p, &error));
             return error;
         }},
        {"ReadImageFileToPackedDib", [](const char* p) {
             int error = 0;
             size_t size = 0;
             std::unique_ptr<uint8_t[]> packed(quenvale::ReadImageFileToPackedDib(p, &size, &error));
             // This reader reports failure by a null buffer; the code is looked at only then.
             return packed ? 0 : error;
         }},
        {"ReadImageFileWithCallbacks", [](const char* p) {
             int pages = 0;
             // The user value is 1 because 0 is refused as a bad argument before the path matters,
             // as ArgumentErrors shows. No callback is set, so nothing uses it as an address.
             return quenvale::ReadImageFileWithCallbacks(p, 1, nullptr, nullptr, nullptr, &pages, nullptr, 0);
         }},
        {"ReadTileBmp", [](const char* p) {
             cv::Mat tile;
             return quenvale::ReadTileBmp(p, tile);
         }},
    };
    // The FIFO would block in the open, and /dev/zero delivers bytes without end. A wrong road
    // therefore shows up as a hang as well as by its code.
    for (const char* path : {fifo.c_str(), folder.c_str(), "/dev/zero"}) {
        for (const Road& road : roads)
            EXPECT_EQ(road.read(path), quenvale::kImageIoCannotOpen) << road.name << " " << path;
    }
}

TEST(PackedDibToMatrix, RefusedBitmapIsADecodeFailure) {
    QVMatrix m;
    // 20 bytes can't hold even the 40-byte bitmap info header.
    const uint8_t tooSmall[20] = {};
    EXPECT_EQ(quenvale::PackedDibToMatrix(tooSmall, sizeof(tooSmall), &m), quenvale::kImageIoDecodeFailed);
    EXPECT_TRUE(m.Empty());
    cv::Mat grey(3, 5, CV_8UC1, cv::Scalar(77));
    // DibFree as the deleter releases the bitmap even if the ASSERT below leaves the test early.
    std::unique_ptr<DibImage, void (*)(DibImage*)> dib(MatToDib(grey, false), DibFree);
    size_t size = 0;
    std::unique_ptr<uint8_t[]> packed(DibToPackedDib(dib.get(), &size));
    ASSERT_EQ(quenvale::PackedDibToMatrix(packed.get(), size, &m), 0);
    EXPECT_TRUE(SameMat(m.m_mat, grey));
    // A cv::Mat carries no resolution, so the round trip through a bitmap ends at 72 dpi.
    EXPECT_EQ(m.m_horizontalResolution, 72);
}

// ---- page-wise reading ------------------------------------------------------

struct PageLog {
    // Stays -1 if the start callback is never called, which differs from a start with 0 pages.
    int started = -1;
    std::vector<int> pages;
    // Holds only the pages whose bitmap converted, so it can be shorter than the list of page
    // numbers.
    std::vector<cv::Mat> images;
    int ended = 0;
    bool throwOnImage = false;
    // Pages count from 0, so -1 refuses none.
    int refusePage = -1;
};

// The user value is the address of a PageLog on the test's stack, and each callback casts it back.
// The log has to live until the read returns.
void OnStart(intptr_t user, int count) { reinterpret_cast<PageLog*>(user)->started = count; }
void OnImage(intptr_t user, const uint8_t* dib, size_t size, int page, int* result, int) {
    auto* log = reinterpret_cast<PageLog*>(user);
    // Throws before anything is logged, so the log shows no trace of that page.
    if (log->throwOnImage) throw std::runtime_error("callback failure");
    // The number is logged before the bitmap is looked at, so a page without a usable bitmap still
    // appears in the order.
    log->pages.push_back(page);
    QVMatrix m;
    if (dib && quenvale::PackedDibToMatrix(dib, size, &m) == 0) log->images.push_back(m.m_mat);
    *result = 0;
}
void OnEnd(intptr_t user) { ++reinterpret_cast<PageLog*>(user)->ended; }
// A non-zero result lets the page be read, 0 skips it.
int Filter(intptr_t user, int page) { return page != reinterpret_cast<PageLog*>(user)->refusePage; }

// Each row has its own grey value, base + y, so one pixel tells both page and row: with base 90
// the bottom row is 92.
TiffPage GreyPage(uint8_t base) {
    TiffPage p;
    p.width = 5;
    p.height = 3;
    for (int y = 0; y < 3; ++y) p.rows.push_back(Bytes(5, uint8_t(base + y)));
    return p;
}

class ThreePageTiff : public testing::Test {
protected:
    void SetUp() override {
        path = dir.Path("pages.tif");
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // file being there.
        ASSERT_TRUE(MakeTiff(path, {GreyPage(10), GreyPage(50), GreyPage(90)}));
    }
    TempDir dir;
    std::string path;
};

TEST_F(ThreePageTiff, NodeCountsPagesAndRefusesPageThree) {
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    QV_TiffNode node;
    // The node reads through this handle but does not take it over: the test closes it itself,
    // after the last page is loaded.
    AttachImageIO(&node, f, 0);
    EXPECT_EQ(node.GetPageCount(), 3);
    // Valid pages are 0 to 2, so 3 is the first one past the end. The load that follows shows that
    // a refused page leaves the node usable.
    EXPECT_EQ(node.LoadPage(3), nullptr);
    DibImage* page2 = node.LoadPage(2);
    ASSERT_TRUE(page2);
    EXPECT_EQ(DibGetRow(page2, 2)[0], 90);  // top image row is the last bitmap row
    DibFree(page2);
    std::fclose(f);
}

TEST_F(ThreePageTiff, FilterSkipsARefusedPage) {
    PageLog log;
    log.refusePage = 1;
    int count = 0;
    EXPECT_EQ(quenvale::ReadImageFileWithCallbacks(path.c_str(), reinterpret_cast<intptr_t>(&log), OnStart, OnImage,
                                                   OnEnd, &count, Filter, 0),
              0);
    // Both counts give the pages in the file, not those delivered. The pages that are read keep
    // their own numbers, so page 2 is the second image.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(log.started, 3);
    EXPECT_EQ(log.pages, (std::vector<int>{0, 2}));
    ASSERT_EQ(log.images.size(), 2u);
    EXPECT_EQ(log.images[1].at<uint8_t>(0, 0), 90);
    EXPECT_EQ(log.ended, 1);
}

TEST_F(ThreePageTiff, MemoryReadGivesTheSamePages) {
    const Bytes bytes = ReadFileBytes(path);
    PageLog log;
    // The page count and the filter may both be null; without a filter every page is delivered.
    EXPECT_EQ(quenvale::ReadImageMemoryWithCallbacks(bytes.data(), bytes.size(), reinterpret_cast<intptr_t>(&log),
                                                     OnStart, OnImage, OnEnd, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(log.pages, (std::vector<int>{0, 1, 2}));
}

TEST_F(ThreePageTiff, ThrowingCallbackGivesMemoryCode) {
    PageLog log;
    log.throwOnImage = true;
    // The exception must not leave the reader. Even a runtime_error that has nothing to do with
    // memory comes back as kImageIoNoMemory.
    EXPECT_EQ(quenvale::ReadImageFileWithCallbacks(path.c_str(), reinterpret_cast<intptr_t>(&log), nullptr, OnImage,
                                                   nullptr, nullptr, nullptr, 0),
              quenvale::kImageIoNoMemory);
}

TEST(PageWiseReading, ArgumentErrors) {
    const uint8_t data[8] = {'B', 'M'};
    PageLog log;
    const auto user = reinterpret_cast<intptr_t>(&log);
    EXPECT_EQ(quenvale::ReadImageMemoryWithCallbacks(nullptr, 10, user, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              quenvale::kImageIoBadArgument);
    EXPECT_EQ(quenvale::ReadImageMemoryWithCallbacks(data, 0, user, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              quenvale::kImageIoBadArgument);
    // Eight bytes are too few for detection, so the BM signature does not count and the answer is
    // an unknown format, not a failed decode.
    EXPECT_EQ(quenvale::ReadImageMemoryWithCallbacks(data, 8, user, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              quenvale::kImageIoUnknownFormat);
    TempDir dir;
    const std::string png = dir.WriteFile("a.png", [] {
        PngSpec p;
        p.width = p.height = 2;
        p.rows.assign(2, std::vector<int>(2, 1));
        return MakePng(p);
    }());
    // The file is valid here, so the zero user value alone causes the refusal.
    EXPECT_EQ(quenvale::ReadImageFileWithCallbacks(png.c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              quenvale::kImageIoBadArgument);
    EXPECT_EQ(quenvale::ReadImageFileWithCallbacks(png.c_str(), user, OnStart, OnImage, OnEnd, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(log.pages, (std::vector<int>{0}));
    // A single-page TIFF whose page fails: -10013 and no end callback.
    TiffPage bad = GreyPage(1);
    bad.bits = 32;
    // 5 pixels of 32 bits fill 20 bytes per row. The file is well formed; it is the sample depth
    // that can't be loaded.
    bad.rows.assign(3, Bytes(20, 1));
    const std::string tif = dir.Path("bad.tif");
    ASSERT_TRUE(MakeTiff(tif, {bad}));
    // A fresh log is needed because the successful PNG read above has already called the end
    // callback on the first one.
    PageLog tlog;
    EXPECT_EQ(quenvale::ReadImageFileWithCallbacks(tif.c_str(), reinterpret_cast<intptr_t>(&tlog), nullptr, OnImage,
                                                   OnEnd, nullptr, nullptr, 0),
              quenvale::kImageIoTiffOpenFailed);
    EXPECT_EQ(tlog.ended, 0);
}

// ---- saving -----------------------------------------------------------------

struct SaveCase {
    const char* name;
    const char* file;
    cv::Mat mat;
    bool binarise;
    cv::Mat expected;  // as loaded back
};

TEST(SaveMatToImageFile, RoundTripsThroughTheReaders) {
    // Width 9 makes a one-bit row spill into a second byte, so the binarised cases also cover a
    // partly filled byte.
    const cv::Mat colour = TestPictureBgr(9, 4);
    const cv::Mat grey = TestPictureGrey(9, 4);
    cv::Mat bgra;
    // All three colour channels equal the grey picture and alpha is 255. The file is expected back
    // as three channels, with the alpha dropped.
    cv::merge(std::vector<cv::Mat>{grey, grey, grey, cv::Mat(4, 9, CV_8UC1, cv::Scalar(255))}, bgra);
    cv::Mat twoLevel = grey.clone();
    // 127 becomes 0 and 128 becomes 255. With only these two levels left, a binarised save loses
    // nothing and the result can be compared exactly.
    twoLevel.forEach<uint8_t>([](uint8_t& v, const int*) { v = v > 127 ? 255 : 0; });
    cv::Mat greyAsColour;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, greyAsColour);
    const SaveCase rows[] = {
        {"BmpColour", "c.bmp", colour, false, colour},
        {"BmpGrey", "g.bmp", grey, false, grey},
        {"BmpBinarised", "b.bmp", twoLevel, true, twoLevel},
        {"BmpFourChannels", "f.bmp", bgra, false, greyAsColour},
        {"PngColour", "c.png", colour, false, colour},
        {"PngGrey", "g.png", grey, false, grey},
        {"PngBinarised", "b.png", twoLevel, true, twoLevel},
        {"PngFourChannels", "f.png", bgra, false, greyAsColour},
    };
    TempDir dir;
    for (const SaveCase& r : rows) {
        const std::string path = dir.Path(r.file);
        ASSERT_TRUE(quenvale::SaveMatToImageFile(r.mat, r.binarise, path.c_str())) << r.name;
        cv::Mat back;
        ASSERT_EQ(quenvale::LoadImageFileToMat(path.c_str(), back), 0) << r.name;
        EXPECT_TRUE(SameMat(back, r.expected)) << r.name;
    }
}

TEST(SaveMatToImageFile, FailuresTouchNoFile) {
    TempDir dir;
    const std::string jpg = dir.Path("x.jpg");
    EXPECT_FALSE(quenvale::SaveMatToImageFile(TestPictureBgr(4, 4), false, jpg.c_str()));  // no writer
    EXPECT_NE(access(jpg.c_str(), F_OK), 0);
    const std::string png = dir.Path("two.png");
    // The extension has a writer, but two channels have no file layout. The matrix is refused
    // before the file is created.
    EXPECT_FALSE(quenvale::SaveMatToImageFile(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1)), false, png.c_str()));
    EXPECT_NE(access(png.c_str(), F_OK), 0);
    // An existing file is not replaced: the save reports failure and the two old bytes stay.
    const std::string existing = dir.WriteFile("old.bmp", Bytes{9, 9});
    EXPECT_FALSE(quenvale::SaveMatToImageFile(TestPictureBgr(4, 4), false, existing.c_str()));
    EXPECT_EQ(ReadFileBytes(existing), (Bytes{9, 9}));
    EXPECT_FALSE(quenvale::SaveMatToImageFile(TestPictureBgr(4, 4), false, nullptr));
}

TEST(SaveDibToFileHandle, BmpPrefixes) {
    TempDir dir;
    struct Row {
        int bits;
        uint32_t offBits;
    };
    // 54 bytes are the file header (14) and info header (40). 16 bits add three 4-byte colour
    // masks, giving 66; 8 bits add 256 palette entries of 4 bytes, giving 1078.
    for (const Row r : {Row{16, 66}, Row{24, 54}, Row{8, 54 + 1024}}) {
        std::unique_ptr<DibImage, void (*)(DibImage*)> dib(DibAllocate(3, 2, r.bits), DibFree);
        const std::string path = dir.Path("p" + std::to_string(r.bits) + ".bmp");
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_EQ(quenvale::SaveDibToFileHandle(ImageFormatBmp, dib.get(), f), 1);
        // The save leaves the handle open. It has to be closed before the file is read back, or
        // buffered bytes could be missing.
        std::fclose(f);
        const Bytes b = ReadFileBytes(path);
        ASSERT_GE(b.size(), 54u);
        // The two low bytes of the offset are enough, as the largest expected value is 1078.
        EXPECT_EQ(uint32_t(b[10] | b[11] << 8), r.offBits) << r.bits;
        // Rows are padded to 4 bytes: at 24 bits 3 pixels take 9 bytes, stored as 12, so the file
        // has 54 + 2 * 12 = 78 bytes.
        EXPECT_EQ(b.size(), r.offBits + 2 * DibGetRowBytes(dib.get())) << r.bits;
    }
    EXPECT_EQ(quenvale::SaveDibToFileHandle(ImageFormatJpeg, nullptr, nullptr), 0);
}

}  // namespace
