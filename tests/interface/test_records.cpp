// Public records: layout and release.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "OrvexStitcher.h"

namespace {

// Compares the sizes and field offsets of the public records with fixed numbers, then passes
// hand-built results and bitmaps to the release functions. Those functions take the address of the
// caller's pointer and set it to null, which the tests check after each release of a real record.
// What is built here must be allocated the way the release frees it, or the tests themselves would
// be at fault.
struct OffsetCase {
    const char* field;
    std::size_t actual;
    std::size_t expected;
};

TEST(RecordLayout, SizesAndOffsetsAreThoseOfThePackedRecords) {
    // The numbers assume 8-byte pointers and no padding. OrvexResultArray is a 4-byte count plus
    // an 8-byte pointer, 12 in all; natural alignment would insert 4 bytes and give 16.
    const OffsetCase cases[] = {
        {"QOX_RuntimeSettings", sizeof(QOX_RuntimeSettings), 124},
        {"QOX_RuntimeSettings.ResultImgScaleRatio", offsetof(QOX_RuntimeSettings, ResultImgScaleRatio), 16},
        {"QOX_RuntimeSettings.IfAllowImgSegmentation", offsetof(QOX_RuntimeSettings, IfAllowImgSegmentation), 116},
        {"OrvexResultArray", sizeof(OrvexResultArray), 12},
        {"OrvexResult", sizeof(OrvexResult), 124},
        {"OrvexResult.firstFrameIndex", offsetof(OrvexResult, firstFrameIndex), 52},
        {"ResultBarcode", sizeof(ResultBarcode), 144},
        {"ResultBarcode.x3", offsetof(ResultBarcode, x3), 64},
        {"ResultBlockInfo", sizeof(ResultBlockInfo), 16},
        {"ResultBlockInfo.row", offsetof(ResultBlockInfo, row), 4},
        {"QVBitmap", sizeof(QVBitmap), 36},
        {"QVBitmap.bitsPerPixel", offsetof(QVBitmap, bitsPerPixel), 8},
        {"RunningState", sizeof(RunningState), 12},
        {"QOX_ImagePixelFormat", sizeof(QOX_ImagePixelFormat), 4},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

// A result as the library builds it: records singly, arrays with new[].
OrvexResult* MakeResult() {
    // The empty braces zero the record, so counts and pointers not set below stay 0 and null.
    auto* r = new OrvexResult{};
    r->barcodeCount = 2;
    r->barcodes = new ResultBarcode*[2];
    for (int i = 0; i < 2; ++i) {
        r->barcodes[i] = new ResultBarcode{};
        r->barcodes[i]->bytesLength = 3;
        // One byte longer than bytesLength: the closing zero is not counted.
        r->barcodes[i]->bytes = new unsigned char[4]{1, 2, 3, 0};
        r->barcodes[i]->text = new char[5]{'t', 'e', 'x', 't', 0};  // the result's own copy
    }
    r->blockCount = 2;
    r->blocks = new QVBitmap*[2];
    // Runs parallel to blocks: both arrays have blockCount entries.
    r->blockInfos = new ResultBlockInfo*[2];
    r->blocks[0] = new QVBitmap{};
    r->blocks[0]->dataSize = 12;
    r->blocks[0]->pixels = new unsigned char[12]();
    r->blocks[1] = new QVBitmap{};  // a block on disk: no pixels
    for (int i = 0; i < 2; ++i) {
        r->blockInfos[i] = new ResultBlockInfo{};
        // Even an empty path is an allocation of its own that the release has to free.
        r->blockInfos[i]->savedFilePath = new char[1]{'\0'};
    }
    return r;
}

TEST(ResultRelease, ReleasesEverythingAndClearsTheCallersPointer) {
    auto* array = new OrvexResultArray{};
    array->resultsCount = 2;
    // Two results, so that a release stopping after the first would leak.
    array->results = new OrvexResult*[2]{MakeResult(), MakeResult()};
    QOX_FreeOrvexResults(&array);
    EXPECT_EQ(array, nullptr);  // the sanitizer build checks that nothing leaked
}

TEST(ResultRelease, NullAndEmptyArraysAreHarmless) {
    QOX_FreeOrvexResults(nullptr);
    OrvexResultArray* none = nullptr;
    QOX_FreeOrvexResults(&none);
    auto* empty = new OrvexResultArray{};
    QOX_FreeOrvexResults(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(ResultRelease, AnUntrustedCountReleasesOnlyTheArrayRecord) {
    for (int count : {1001, -1}) {
        // Holds a single entry, so a release that trusted 1001 would read past its end.
        OrvexResult** results = new OrvexResult*[1]{MakeResult()};
        auto* array = new OrvexResultArray{count, results};
        QOX_FreeOrvexResults(&array);
        EXPECT_EQ(array, nullptr) << count;
        // The results behind the count were not touched; the caller still owns them.
        auto* owner = new OrvexResultArray{1, results};
        // With the true count of 1 the results are now released; had the first call freed them,
        // this would be a double free.
        QOX_FreeOrvexResults(&owner);
    }
}

TEST(BitmapRelease, SecondFreeOfTheSamePointerDoesNothing) {
    auto* bitmap = new QVBitmap{};
    bitmap->dataSize = 8;
    bitmap->pixels = new unsigned char[8]();
    QOX_FreeQVBitmap(&bitmap);
    EXPECT_EQ(bitmap, nullptr);
    // Does nothing because the first call cleared this variable; another copy of the old pointer
    // would not have been cleared.
    QOX_FreeQVBitmap(&bitmap);
    QOX_FreeQVBitmap(nullptr);
}

}  // namespace
