// The reader's memory format as the stitcher reads it: raw byte offsets from
// the instance handle, checked against the typed records of the shared header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reader/QcxReaderAbi.h"

namespace {

using namespace quenvale::qcx;

template <typename T>
T ReadAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
  return value;
}

const char* kBaseTemplate =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", "
    "\"LocalizationModes\":[\"LM_LINES\",\"LM_CONNECTED_BLOCKS\"],\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],"
    "\"IntermediateResultTypes\":[\"IRT_CONTOUR\",\"IRT_LINE_SEGMENT\",\"IRT_ORIGINAL_IMAGE\",\"IRT_TYPED_BARCODE_"
    "ZONE\",\"IRT_PREDETECTED_REGION\"], \"BarcodeFormatIds\":[\"BF_ALL\"], \"ScaleDownThreshold\":8000, "
    "\"ExpectedBarcodesCount\":20000}}";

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
  ASSERT_EQ((end - begin) % 1640, 0);
  uint32_t seen = 0;
  for (const unsigned char* p = begin; p < end; p += 1640) {
    const uint32_t id = ReadAt<uint32_t>(p, 1416);
    EXPECT_EQ(id & (id - 1), 0u) << "one bit per record";
    EXPECT_EQ(seen & id, 0u) << "each bit once";
    seen |= id;
  }
  EXPECT_EQ(seen, 0xFE1FFFFFu);

  // Result order modes at 1576: confidence, position, format by default.
  const int32_t* modesBegin = ReadAt<const int32_t*>(settings, 1576);
  const int32_t* modesEnd = ReadAt<const int32_t*>(settings, 1584);
  ASSERT_EQ(modesEnd - modesBegin, 3);
  EXPECT_EQ(modesBegin[0], 1);
  EXPECT_EQ(modesBegin[1], 2);
  EXPECT_EQ(modesBegin[2], 4);
}

TEST_F(ReaderAbiTest, DecodedFrameListsFollowTheMemoryFormat) {
  char message[512] = {};
  ASSERT_EQ(QCX_InitRuntimeSettingsWithString(instance_, kBaseTemplate, 2, message, sizeof(message)), 0) << message;
  const int width = 64, height = 48;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3, 200);
  ASSERT_EQ(QCX_DecodeBuffer(instance_, pixels.data(), width, height, width * 3, 6, ""), 0);

  const unsigned char* const* begin = ReadAt<const unsigned char* const*>(instance_, 8);
  const unsigned char* const* end = ReadAt<const unsigned char* const*>(instance_, 16);
  ASSERT_EQ(end - begin, 5) << "one result per requested type";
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
  const unsigned char* const* elements = ReadAt<const unsigned char* const*>(imageResult, 4);
  const unsigned char* image = elements[0];
  EXPECT_EQ(ReadAt<int32_t>(image, 0), width * height * 3);
  EXPECT_EQ(ReadAt<int32_t>(image, 12), width);
  EXPECT_EQ(ReadAt<int32_t>(image, 16), height);
  // No text results: an empty list at 32.
  EXPECT_EQ(ReadAt<const void*>(instance_, 32), ReadAt<const void*>(instance_, 40));
}

TEST(ReaderConstants, VersionAndMessages) {
  EXPECT_STREQ(QCX_GetVersion(), "7.3.0.0000");
  for (int code : {-10001, -10002, -10005, -10006, -10012, -10013, -10018, -10056, -10030, -10038}) {
    ASSERT_NE(QCX_GetErrorString(code), nullptr);
    EXPECT_STRNE(QCX_GetErrorString(code), "Unknown error.") << code;
  }
  EXPECT_STREQ(QCX_GetErrorString(-10199), "Unknown error.");
  EXPECT_STREQ(QCX_GetErrorString(12345), "Unknown error.");
}

}  // namespace
