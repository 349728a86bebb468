// The reader's memory format as the stitcher reads it: raw byte offsets from
// the instance handle, checked against the typed records of the shared header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/SyntheticScene.h"
#include "reader/QcxReaderAbi.h"
#include "ReaderTestSupport.h"

namespace {

using namespace quenvale::qcx;
using reader_test::kBaseTemplate;

// Follows pointers from the instance handle to settings, intermediate results and their elements,
// reading fields at fixed byte offsets so that a moved field fails here before it misleads a
// consumer of the raw memory. ReadAt does each read; the fixture supplies the handle. Settings
// hang off the core pointer at offset 0, while result lists are begin and end pointer pairs in the
// instance itself. Tests that look at results must first load a template and then decode a frame.
template <typename T>
T ReadAt(const void* base, size_t offset) {
  T value;
  // Copying the bytes allows any alignment: some records hold pointers at offsets such as 4 and
  // 92, which are not multiples of eight. T must be trivially copyable.
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
  return value;
}

// Each test gets a new instance, so a template loaded by one cannot change the defaults another
// checks.
class ReaderAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_ = QCX_CreateInstance();
    ASSERT_NE(instance_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(QCX_DestroyInstance(instance_), 0); }
  void* instance_ = nullptr;
};

TEST_F(ReaderAbiTest, SettingsAreReachedThroughCoreOffset136) {
  // The first field of the instance is a pointer to the core, and the core holds the settings
  // pointer at 136. Both steps must lead to the address the accessor returns.
  const void* core = ReadAt<const void*>(instance_, 0);
  ASSERT_NE(core, nullptr);
  const void* settings = ReadAt<const void*>(core, 136);
  ASSERT_EQ(settings, ReaderInstanceSettings(instance_));
  // Default group-1 mask is every format, group 2 none.
  EXPECT_EQ(ReadAt<uint32_t>(settings, 16), 0xFE1FFFFFu);
  EXPECT_EQ(ReadAt<uint32_t>(settings, 20), 0u);

  // One 1640-byte per-format record per group-1 bit, format id at 1416.
  const unsigned char* begin = ReadAt<const unsigned char*>(settings, 1248);
  const unsigned char* end = ReadAt<const unsigned char*>(settings, 1256);
  ASSERT_NE(begin, nullptr);
  // The walk below advances by the record size, so a remainder would mean the stride is wrong and
  // every later id is read from the middle of a record.
  ASSERT_EQ((end - begin) % 1640, 0);
  uint32_t seen = 0;
  for (const unsigned char* p = begin; p < end; p += 1640) {
    const uint32_t id = ReadAt<uint32_t>(p, 1416);
    // Subtracting 1 and masking clears the lowest set bit: 0x20 & 0x1F is 0, while 0x30 & 0x2F
    // leaves 0x20.
    EXPECT_EQ(id & (id - 1), 0u) << "one bit per record";
    EXPECT_EQ(seen & id, 0u) << "each bit once";
    seen |= id;
  }
  // The records together must cover the default mask exactly, which has bits 21 to 24 clear and
  // the other 28 set.
  EXPECT_EQ(seen, 0xFE1FFFFFu);

  // Result order modes at 1576: confidence, position, format by default.
  const int32_t* modesBegin = ReadAt<const int32_t*>(settings, 1576);
  const int32_t* modesEnd = ReadAt<const int32_t*>(settings, 1584);
  // Typed pointers count elements, so 3 here means 12 bytes between the two addresses.
  ASSERT_EQ(modesEnd - modesBegin, 3);
  EXPECT_EQ(modesBegin[0], 1);
  EXPECT_EQ(modesBegin[1], 2);
  EXPECT_EQ(modesBegin[2], 4);
}

TEST_F(ReaderAbiTest, DecodedFrameListsFollowTheMemoryFormat) {
  char message[512] = {};
  ASSERT_EQ(QCX_InitRuntimeSettingsWithString(instance_, kBaseTemplate, 2, message, sizeof(message)), 0) << message;
  const int width = 64, height = 48;
  // A uniform grey frame has no bars to read, which is why the text result list can be expected
  // empty at the end.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 200);
  ASSERT_EQ(QCX_DecodeBuffer(instance_, pixels.data(), width, height, width * 3, 6, ""), 0);

  const unsigned char* const* begin = ReadAt<const unsigned char* const*>(instance_, 8);
  const unsigned char* const* end = ReadAt<const unsigned char* const*>(instance_, 16);
  ASSERT_EQ(end - begin, 5) << "one result per requested type";
  // Both arrays follow the order of the results. The type at 16 and the element kind at 12 are
  // numbered differently: the third result has type 256 but kind 2.
  const int32_t expectedTypes[] = {1, 16, 256, 512, 4096};
  const int32_t expectedKinds[] = {1, 16, 2, 4, 8};
  for (int i = 0; i < 5; ++i) {
    const unsigned char* r = begin[i];
    EXPECT_EQ(ReadAt<int32_t>(r, 16), expectedTypes[i]);
    EXPECT_EQ(ReadAt<int32_t>(r, 12), expectedKinds[i]);
    EXPECT_EQ(ReadAt<int32_t>(r, 148), -1);
    EXPECT_EQ(ReadAt<int32_t>(r, 184), 1);
  }
  // Image element: byte length, pointer, width, height.
  const unsigned char* imageResult = begin[0];
  ASSERT_EQ(ReadAt<int32_t>(imageResult, 0), 1);
  // The pointer follows the 4-byte count directly, without padding, and leads to an array of
  // element pointers.
  const unsigned char* const* elements = ReadAt<const unsigned char* const*>(imageResult, 4);
  const unsigned char* image = elements[0];
  // 64 * 48 * 3 = 9216 bytes. The data pointer fills offsets 4 to 11, so the width follows at 12.
  EXPECT_EQ(ReadAt<int32_t>(image, 0), width * height * 3);
  EXPECT_EQ(ReadAt<int32_t>(image, 12), width);
  EXPECT_EQ(ReadAt<int32_t>(image, 16), height);
  // No text results: an empty list at 32.
  EXPECT_EQ(ReadAt<const void*>(instance_, 32), ReadAt<const void*>(instance_, 40));
}

// Every element kind of a real frame, read by raw offset and by typed record.
TEST_F(ReaderAbiTest, ElementsReadByOffsetEqualTheTypedRecords) {
  ASSERT_EQ(QCX_InitRuntimeSettingsWithString(instance_, kBaseTemplate, 2, nullptr, 0), 0);
  const cv::Mat frame = orvex::fixtures::GenerateShelfScene(orvex::fixtures::StandardShelfOptions(7, true)).image;
  // The row stride comes from the matrix, not from the width, since rows may carry padding.
  ASSERT_EQ(QCX_DecodeBuffer(instance_, frame.data, frame.cols, frame.rows, static_cast<int>(frame.step), 6, ""), 0);
  const ReaderInstance* inst = static_cast<const ReaderInstance*>(instance_);
  const ReaderList<ReaderIntermediateResult*> list = inst->intermediateResults;
  ASSERT_EQ(ReaderListSize(list), 5u);
  int checkedKinds = 0;
  for (size_t i = 0; i < ReaderListSize(list); ++i) {
    const ReaderIntermediateResult* r = list.begin[i];
    ASSERT_EQ(ReadAt<int32_t>(r, 0), r->resultsCount);
    ASSERT_EQ(ReadAt<const void* const*>(r, 4), static_cast<const void* const*>(r->results));
    // The fields a new record fills with -1.
    for (size_t offset : kIntermediateResultMinusOneOffsets) EXPECT_EQ(ReadAt<int32_t>(r, offset), -1) << offset;
    // An empty result has no first element to read. It is not counted either, so the total of 5 at
    // the end fails if any result comes back empty.
    if (r->resultsCount == 0) continue;
    const void* e = r->results[0];
    switch (r->dataType) {
      case kElementContour: {
        const ReaderContourElement* c = static_cast<const ReaderContourElement*>(e);
        EXPECT_EQ(ReadAt<int32_t>(e, 0), c->pointsCount);
        const ReaderPoint* points = ReadAt<const ReaderPoint*>(e, 4);
        // A point is two 4-byte integers, so the second one starts at 8. Reading it rather than
        // the first also checks the spacing of the array.
        EXPECT_EQ(ReadAt<int32_t>(points, 8), c->points[1].x);
        EXPECT_EQ(ReadAt<int32_t>(points, 12), c->points[1].y);
        ++checkedKinds;
        break;
      }
      case kElementLineSegment: {
        const ReaderLineSegmentElement* l = static_cast<const ReaderLineSegmentElement*>(e);
        EXPECT_EQ(ReadAt<int32_t>(e, 0), l->startPoint.x);
        EXPECT_EQ(ReadAt<int32_t>(e, 4), l->startPoint.y);
        EXPECT_EQ(ReadAt<int32_t>(e, 8), l->endPoint.x);
        EXPECT_EQ(ReadAt<int32_t>(e, 12), l->endPoint.y);
        ++checkedKinds;
        break;
      }
      case kElementLocalization: {
        const ReaderLocalization* z = static_cast<const ReaderLocalization*>(e);
        EXPECT_EQ(ReadAt<int32_t>(e, 4), z->barcodeFormat);
        EXPECT_STREQ(ReadAt<const char*>(e, 8), "OneD");
        // The corners are eight consecutive integers, x before y, from x1 at 28 to y4 at 28 + 4 *
        // 7 = 56.
        const int32_t corners[8] = {z->x1, z->y1, z->x2, z->y2, z->x3, z->y3, z->x4, z->y4};
        for (int k = 0; k < 8; ++k) EXPECT_EQ(ReadAt<int32_t>(e, 28 + 4 * k), corners[k]);
        EXPECT_EQ(ReadAt<int32_t>(e, 68), -1);
        EXPECT_EQ(ReadAt<int32_t>(e, 88), 1);
        EXPECT_EQ(ReadAt<const void*>(e, 92), nullptr);
        ++checkedKinds;
        break;
      }
      case kElementRegion:
        // The first region must be as wide and as high as the whole frame.
        EXPECT_EQ(ReadAt<int32_t>(e, 12), frame.cols);
        EXPECT_EQ(ReadAt<int32_t>(e, 16), frame.rows);
        ++checkedKinds;
        break;
      case kElementImage:
        // Compares all pixels as one block, which relies on the frame's rows lying next to each
        // other in memory.
        EXPECT_EQ(std::memcmp(ReadAt<const unsigned char*>(e, 4), frame.data, frame.total() * 3), 0);
        ++checkedKinds;
        break;
      default:
        // Not fatal, so the remaining results are still checked, but the kind is not counted.
        ADD_FAILURE() << "unexpected kind " << r->dataType;
    }
  }
  EXPECT_EQ(checkedKinds, 5);
}

TEST_F(ReaderAbiTest, FormatSpecificationFieldsByOffset) {
  ASSERT_EQ(QCX_InitRuntimeSettingsWithString(
                instance_,
                "{\"FormatSpecification\":{\"Name\":\"f\",\"BarcodeFormatIds\":[\"BF_EAN_13\"],\"MinResultConfidence\":"
                "55,\"BarcodeTextLengthRangeArray\":[{\"MinValue\":8,\"MaxValue\":13}],\"BarcodeBytesLengthRangeArray\":"
                "[{\"MinValue\":2,\"MaxValue\":3},{\"MinValue\":7,\"MaxValue\":9}]}}",
                2, nullptr, 0),
            0);
  const unsigned char* settings = reinterpret_cast<const unsigned char*>(ReaderInstanceSettings(instance_));
  const unsigned char* begin = ReadAt<const unsigned char*>(settings, 1248);
  const unsigned char* end = ReadAt<const unsigned char*>(settings, 1256);
  const unsigned char* ean = nullptr;
  // The record is found by its format id, so the test does not depend on where EAN-13 stands in
  // the list.
  for (const unsigned char* p = begin; p < end; p += 1640) {
    if (ReadAt<int32_t>(p, 1416) == 0x20) ean = p;
  }
  ASSERT_NE(ean, nullptr);
  EXPECT_EQ(ReadAt<int32_t>(ean, 1492), 55);
  // Ranges are stored as begin and end pointers, here at 1368 and 1376, and the difference counts
  // ranges. The template gives one text range, 8 to 13.
  const ReaderIntRange* text = ReadAt<const ReaderIntRange*>(ean, 1368);
  EXPECT_EQ(ReadAt<const ReaderIntRange*>(ean, 1376) - text, 1);
  EXPECT_EQ(text[0].min, 8);
  const ReaderIntRange* bytes = ReadAt<const ReaderIntRange*>(ean, 1392);
  EXPECT_EQ(ReadAt<const ReaderIntRange*>(ean, 1400) - bytes, 2);
  // The maximum of the second range, 7 to 9, comes out right only if the ranges are spaced as the
  // typed record says.
  EXPECT_EQ(bytes[1].max, 9);
}

TEST(ReaderConstants, VersionAndMessages) {
  EXPECT_STREQ(QCX_GetVersion(), "7.3.0.0000");
  // Each of these codes needs a message of its own; falling back to the general one counts as
  // missing.
  for (int code : {-10001, -10002, -10005, -10006, -10012, -10013, -10018, -10056, -10030, -10038}) {
    ASSERT_NE(QCX_GetErrorString(code), nullptr);
    EXPECT_STRNE(QCX_GetErrorString(code), "Unknown error.") << code;
  }
  // Unlisted codes, negative or positive, get the general message instead of null.
  EXPECT_STREQ(QCX_GetErrorString(-10199), "Unknown error.");
  EXPECT_STREQ(QCX_GetErrorString(12345), "Unknown error.");
}

}  // namespace
