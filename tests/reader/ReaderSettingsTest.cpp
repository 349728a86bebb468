// Settings texts and the settings record as the stitcher uses them: its
// templates, its two-step initialisation, its record writes, the round trip
// through the reader's own output, and hostile texts.
#include <gtest/gtest.h>

#include <string>

#include "ReaderTestSupport.h"

namespace {

using namespace reader_test;

// The record field is signed and its top bit is set here, hence the cast before comparing. In
// 0xFE1FFFFF bits 21 to 24 are clear: they name no format, and the update test below uses bit 21
// (0x00200000) as a value to be refused.
TEST(ReaderSettingsText, EmptyObjectChangesNothingAndDefaultsAreAllFormats) {
  Instance reader;
  const std::string before = reader.Output();
  EXPECT_EQ(reader.Init("{}"), 0);
  EXPECT_EQ(reader.Output(), before);
  const ReaderSettingsRecord r = reader.Get();
  EXPECT_EQ(static_cast<uint32_t>(r.barcodeFormatIds), 0xFE1FFFFFu);
  EXPECT_EQ(r.barcodeFormatIds_2, 0);
}

TEST(ReaderSettingsText, StitcherTemplatesAreAccepted) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"base template", kBaseTemplate},
      {"default reader text", kDefaultReaderText},
      {"format text", FormatText("\"BarcodeFormatIds\":[\"BF_QR_CODE\",\"BF_EAN_13\"]")},
      {"format text group 2", FormatText("\"BarcodeFormatIds_2\":[\"BF2_POSTALCODE\"]")},
  };
  for (const Case& c : cases) {
    // A fresh instance for each text, so that a text can't pass on settings left by the one before
    // it.
    Instance reader;
    std::string message;
    EXPECT_EQ(reader.Init(c.text, &message), 0) << c.name << ": " << message;
  }
}

// Init passes conflict mode 2 for both texts, which makes the second one a merge at key level: a
// key it holds replaces the whole earlier value, and a key it lacks leaves the earlier value
// alone.
TEST(ReaderSettingsText, SecondTextReplacesPresentKeysAndKeepsAbsentOnes) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  ASSERT_EQ(reader.Init(FormatText("\"BarcodeFormatIds\":[\"BF_QR_CODE\",\"BF_EAN_13\"]")), 0);
  const ReaderSettingsRecord r = reader.Get();
  // Exactly the two listed formats: the bits BF_ALL set through the first text must be gone, so a
  // format list is replaced and not joined to the old one.
  EXPECT_EQ(static_cast<uint32_t>(r.barcodeFormatIds), 0x4000000u | 0x20u);
  EXPECT_EQ(r.expectedBarcodesCount, 20000) << "kept from the first text";
  EXPECT_EQ(r.scaleDownThreshold, 8000);
  // One bit for each of the five result types the base template lists: 4096 + 512 + 256 + 16 + 1 =
  // 4881.
  EXPECT_EQ(r.intermediateResultTypes, 4881);
  // The second text has no LocalizationModes key, so the template's list stays, in its written
  // order: LM_LINES is 8, LM_CONNECTED_BLOCKS is 2, and an unused slot is 0.
  EXPECT_EQ(r.localizationModes[0], 8);
  EXPECT_EQ(r.localizationModes[1], 2);
  EXPECT_EQ(r.localizationModes[2], 0);
  EXPECT_EQ(r.imagePreprocessingModes[0], 8);
}

TEST(ReaderSettingsRecordUpdate, StitcherWritesAreAccepted) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  ReaderSettingsRecord r = reader.Get();
  // The stitcher's writes by byte offset.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&r);
  // Pairs of byte offset and value: 12 is the expected barcode count, 64 and 68 the first two
  // localization modes, 520 the result types. The offsets are fixed by the stitcher, so moving a
  // field of the record breaks it even where everything still compiles.
  const int32_t writes[][2] = {{12, 20000}, {64, 8}, {68, 2}, {520, 4881}};
  for (const auto& w : writes) std::memcpy(bytes + w[0], &w[1], 4);
  // Clears the other six of the eight localization slots: they start at 64, four bytes each, so 72
  // up to 96 is 24 bytes.
  std::memset(bytes + 72, 0, 24);
  char message[256] = {};
  ASSERT_EQ(QCX_UpdateRuntimeSettings(reader.get(), &r, message, sizeof(message)), 0) << message;
  const ReaderSettingsRecord back = reader.Get();
  // The bytes are compared whole, so an update that adjusted or dropped any field would show here,
  // not only in the four fields written above.
  EXPECT_EQ(std::memcmp(&back, &r, sizeof(r)), 0);
  // The per-format records the stitcher reads through the core object.
  const ReaderRuntimeSettings* rs = ReaderInstanceSettings(reader.get());
  // Reads the settings inside the instance and not the copy Get returns, so the update must have
  // reached the place the stitcher looks at.
  EXPECT_EQ(rs->record.intermediateResultTypes, 4881);
}

TEST(ReaderSettingsRecordUpdate, OutOfRangeFieldsAreRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    size_t offset;
    int32_t value;
  };
  // Each row spoils one 32-bit field of an otherwise valid record, given by its byte offset, so
  // the refusal can only come from that field. The format rows replace the whole mask: offset 16
  // then holds bit 21 alone.
  const Case cases[] = {
      {"negative expected count", 12, -1},
      {"unnamed group-1 bit", 16, 0x00200000},
      {"unnamed group-2 bit", 20, 0x4},
      {"unknown localization mode", 64, 3},
      {"unknown result type bit", 520, 0x10000},
      {"scale-down threshold too small", 28, 100},
      {"terminate phase", 0, 3},
  };
  for (const Case& c : cases) {
    Instance reader;
    const ReaderSettingsRecord before = reader.Get();
    ReaderSettingsRecord r = before;
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + c.offset, &c.value, 4);
    char message[256] = {};
    EXPECT_EQ(QCX_UpdateRuntimeSettings(reader.get(), &r, message, sizeof(message)), -10038) << c.name;
    EXPECT_GT(std::strlen(message), 0u) << c.name;
    const ReaderSettingsRecord after = reader.Get();
    // An update is all or nothing: a value must be checked before anything is stored, or a refused
    // record would leave the instance partly changed.
    EXPECT_EQ(std::memcmp(&after, &before, sizeof(before)), 0) << c.name;
  }
}

// Builds up settings from three texts and one record update, writes them out, and feeds the output
// to a new instance. Settings that the output leaves out or spells in a way Init doesn't accept
// make the two instances differ.
TEST(ReaderSettingsOutput, RoundTripsThroughInitOfAFreshInstance) {
  Instance first;
  ASSERT_EQ(first.Init(kBaseTemplate), 0);
  ASSERT_EQ(first.Init(FormatText("\"BarcodeFormatIds\":[\"BF_ONED\",\"BF_QR_CODE\"],\"BarcodeFormatIds_2\":[\"BF2_"
                                  "POSTNET\"]")),
            0);
  ASSERT_EQ(first.Init("{\"FormatSpecification\":{\"Name\":\"FS_MSI\",\"BarcodeFormatIds\":[\"BF_MSI_CODE\"],"
                       "\"MSICodeCheckDigitCalculation\":\"MSICCDC_MOD_11\",\"MinResultConfidence\":45,"
                       "\"BarcodeTextLengthRangeArray\":[{\"MinValue\":4,\"MaxValue\":20}]}}"),
            0);
  ReaderSettingsRecord r = first.Get();
  r.intermediateResultTypes = 4881;
  // A null message buffer of length 0 is allowed: the caller then gets the return code only.
  ASSERT_EQ(QCX_UpdateRuntimeSettings(first.get(), &r, nullptr, 0), 0);

  const std::string text = first.Output();
  EXPECT_EQ(text.find("QOX_"), std::string::npos);
  EXPECT_NE(text.find("\"Name\":\"currentRuntimeSettings\""), std::string::npos);
  EXPECT_NE(text.find("IRT_TYPED_BARCODE_ZONE"), std::string::npos);

  Instance second;
  std::string message;
  ASSERT_EQ(second.Init(text, &message), 0) << message;
  // Output must be a fixed point: reading it and writing it again gives the same characters, so
  // key order and number format have to be stable too.
  EXPECT_EQ(second.Output(), text);
  const ReaderSettingsRecord a = first.Get(), b = second.Get();
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

TEST(ReaderSettingsOutput, FreeNullsThePointer) {
  Instance reader;
  char* text = nullptr;
  ASSERT_EQ(QCX_OutputSettingsToStringPtr(reader.get(), &text, "x"), 0);
  ASSERT_NE(text, nullptr);
  // Takes the address of the pointer so that it can null it. That makes the second call below
  // harmless, since it finds a null pointer and returns 0, as does a null address.
  EXPECT_EQ(QCX_FreeSettingsString(&text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(QCX_FreeSettingsString(&text), 0);
  EXPECT_EQ(QCX_FreeSettingsString(nullptr), 0);
}

// The first two specifications set values for formats that the image parameter doesn't enable.
// Their records must carry the values all the same, because a specification and the choice of
// formats are separate settings.
TEST(ReaderFormatSpecifications, RecordsCarryWhatTheDecodersRead) {
  Instance reader;
  ASSERT_EQ(reader.Init("{\"FormatSpecificationArray\":[{\"Name\":\"MSI\",\"BarcodeFormatIds\":[\"BF_MSI_CODE\"],"
                        "\"MSICodeCheckDigitCalculation\":\"MSICCDC_MOD_1010\"},{\"Name\":\"LEN\",\"BarcodeFormatIds\":"
                        "[\"BF_CODE_128\"],\"BarcodeBytesLengthRangeArray\":[{\"MinValue\":3,\"MaxValue\":9}],"
                        "\"MinResultConfidence\":70}],\"ImageParameter\":{\"Name\":\"ip\",\"BarcodeFormatIds\":[\"BF_"
                        "CODE_39\"]}}"),
            0);
  const ReaderRuntimeSettings* rs = ReaderInstanceSettings(reader.get());
  const FormatSpecification* msi = nullptr;
  const FormatSpecification* c128 = nullptr;
  const FormatSpecification* c39 = nullptr;
  const FormatSpecification* c39x = nullptr;
  // Finds records by format id, as their order isn't part of what is tested. The ids are the same
  // bits as in the format mask, such as 0x1 for Code 39 and 0x2 for Code 128.
  for (const FormatSpecification* f = rs->formatSpecifications.begin; f != rs->formatSpecifications.end; ++f) {
    if (f->formatId == 0x100000) msi = f;
    if (f->formatId == 0x2) c128 = f;
    if (f->formatId == 0x1) c39 = f;
    if (f->formatId == 0x400) c39x = f;
  }
  // Stops the test here if a record is absent, since the lines below dereference all four
  // pointers.
  ASSERT_TRUE(msi && c128 && c39 && c39x);
  EXPECT_EQ(msi->msiCodeCheckDigitCalculation, 16);
  EXPECT_STREQ(msi->name, "MSI");
  EXPECT_EQ(c128->minResultConfidence, 70);
  const ReaderList<ReaderIntRange> bytes = c128->barcodeBytesLengthRanges;
  ASSERT_EQ(ReaderListSize(bytes), 1u);
  EXPECT_EQ(bytes.begin[0].min, 3);
  EXPECT_EQ(bytes.begin[0].max, 9);
  // The length range was given in bytes; it must not turn up as a range of text length.
  EXPECT_EQ(ReaderListSize(c128->barcodeTextLengthRanges), 0u);
  // Only Code 39 is enabled: the Extended record is ruled out, Code 39 not.
  EXPECT_EQ(c39->formatExcluded, 0);
  EXPECT_EQ(c39x->formatExcluded, 1);
}

TEST(ReaderSettingsText, HostileTextsAreRefusedWithoutChange) {
  struct Case {
    const char* name;
    std::string text;
    int code;
  };
  std::string deep;
  // 200,000 brackets are far below the 2 MiB that the next but one text exceeds, so it is the
  // depth that gets refused. A parser recursing once for each bracket could run out of stack here.
  for (int i = 0; i < 200000; ++i) deep += "[";
  std::string huge = "{\"ImageParameter\":{\"Name\":\"a\",\"BarcodeFormatIds\":[";
  // Every entry is a valid name and the text is only some 60 kB, so the number of entries is the
  // sole ground for refusal, reported as a bad value (-10033) and not as bad JSON.
  for (int i = 0; i < 5000; ++i) huge += std::string(i ? "," : "") + "\"BF_EAN_13\"";
  huge += "]}}";
  // 2,097,152 letters plus 14 characters around them: just over 2 MiB, while the JSON itself is
  // well formed.
  std::string tooLong = "{\"Version\":\"" + std::string(2u << 20, 'x') + "\"}";
  // The codes tell the kinds of error apart: -10030 for text that can't be parsed or is too long,
  // -10031 for a wrong JSON type, -10032 for an unknown key, -10033 for a value out of range,
  // -10034 for a missing name and -10037 for a reference to an undefined name.
  const Case cases[] = {
      {"not json", "{\"ImageParameter\":", -10030},
      {"deep nesting", deep, -10030},
      {"too long", tooLong, -10030},
      {"huge array", huge, -10033},
      {"root not an object", "[1,2]", -10031},
      {"unknown root key", "{\"Bogus\":1}", -10032},
      {"unknown image parameter key", "{\"ImageParameter\":{\"Name\":\"a\",\"Bogus\":1}}", -10032},
      {"missing name", "{\"ImageParameter\":{\"Timeout\":5}}", -10034},
      {"string for integer", "{\"ImageParameter\":{\"Name\":\"a\",\"ExpectedBarcodesCount\":\"many\"}}", -10031},
      {"float for integer", "{\"ImageParameter\":{\"Name\":\"a\",\"Timeout\":1.5}}", -10031},
      {"integer out of range", "{\"ImageParameter\":{\"Name\":\"a\",\"Timeout\":99999999999}}", -10033},
      {"unknown format name", "{\"ImageParameter\":{\"Name\":\"a\",\"BarcodeFormatIds\":[\"BF_FOO\"]}}", -10033},
      {"format list not an array", "{\"ImageParameter\":{\"Name\":\"a\",\"BarcodeFormatIds\":\"BF_ALL\"}}", -10031},
      {"nine localization modes",
       "{\"ImageParameter\":{\"Name\":\"a\",\"LocalizationModes\":[\"LM_LINES\",\"LM_LINES\",\"LM_LINES\",\"LM_LINES\","
       "\"LM_LINES\",\"LM_LINES\",\"LM_LINES\",\"LM_LINES\",\"LM_LINES\"]}}",
       -10033},
      {"unknown mode argument", "{\"ImageParameter\":{\"Name\":\"a\",\"LocalizationModes\":[{\"Mode\":\"LM_LINES\",\"X\":1}]}}",
       -10032},
      {"range max below min",
       "{\"FormatSpecification\":{\"Name\":\"f\",\"BarcodeTextLengthRangeArray\":[{\"MinValue\":5,\"MaxValue\":2}]}}", -10033},
      {"undefined format name reference",
       "{\"ImageParameter\":{\"Name\":\"a\",\"FormatSpecificationNameArray\":[\"nope\"]}}", -10037},
      {"null byte name", std::string("{\"ImageParameter\":{\"Name\":\"\"}}"), -10033},
  };
  for (const Case& c : cases) {
    Instance reader;
    const std::string before = reader.Output();
    std::string message;
    EXPECT_EQ(reader.Init(c.text, &message), c.code) << c.name;
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(reader.Output(), before) << c.name;
  }
}

// Keys that name files or folders are accepted with code 0, unlike unknown keys, which give
// -10032, but their values must not reach the settings: none of the /tmp paths may come back in
// the output.
TEST(ReaderSettingsText, FileNamingKeysAreIgnored) {
  Instance reader;
  const std::string text =
      "{\"ImageParameterFileArray\":[\"/etc/passwd\"],\"GlobalParameter\":{\"Name\":\"g\",\"DebugPath\":\"/tmp/x\"},"
      "\"ImageParameter\":{\"Name\":\"a\",\"IntermediateResultSavingMode\":{\"Mode\":\"IRSM_FILESYSTEM\",\"FolderPath\":"
      "\"/tmp/y\"},\"BinarizationModes\":[{\"Mode\":\"BM_LOCAL_BLOCK\",\"LibraryFileName\":\"/tmp/evil.so\","
      "\"LibraryParameters\":\"x\"}]}}";
  std::string message;
  EXPECT_EQ(reader.Init(text, &message), 0) << message;
  EXPECT_EQ(reader.Output().find("/tmp"), std::string::npos);
}

TEST(ReaderSettingsText, MessagesAreTerminatedInShortOrNullBuffers) {
  Instance reader;
  char small[8];
  // Filled with a letter, so that a terminator found later was written by the call. The message is
  // cut to 7 characters and byte 8 holds the zero.
  std::memset(small, 'Z', sizeof(small));
  EXPECT_EQ(QCX_InitRuntimeSettingsWithString(reader.get(), "{\"Bogus\":1}", 2, small, sizeof(small)), -10032);
  EXPECT_EQ(std::strlen(small), 7u);
  // The length of 100 mustn't be believed when the buffer is null. Here and with length 0 nothing
  // can be written, yet the error code stays the same.
  EXPECT_EQ(QCX_InitRuntimeSettingsWithString(reader.get(), "{\"Bogus\":1}", 2, nullptr, 100), -10032);
  EXPECT_EQ(QCX_InitRuntimeSettingsWithString(reader.get(), "{\"Bogus\":1}", 2, small, 0), -10032);
  EXPECT_EQ(QCX_InitRuntimeSettingsWithString(reader.get(), nullptr, 2, small, sizeof(small)), -10002);
  EXPECT_EQ(QCX_InitRuntimeSettingsWithString(nullptr, "{}", 2, small, sizeof(small)), -10002);
  EXPECT_EQ(QCX_GetRuntimeSettings(reader.get(), nullptr), -10002);
  EXPECT_EQ(QCX_UpdateRuntimeSettings(reader.get(), nullptr, small, sizeof(small)), -10002);
  EXPECT_EQ(QCX_OutputSettingsToStringPtr(reader.get(), nullptr, "x"), -10002);
}

}  // namespace
