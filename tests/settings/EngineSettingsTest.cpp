// Runtime settings of an engine: the JSON text, the record, the reader
// template built on a scratch reader, the block save path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/control/RuntimeSettingsText.h"

namespace quenvale {
namespace {

// Drives one in-process engine through its settings calls: a JSON text or a whole record goes in,
// and the return code, the message, the record read back and some engine members are checked.
// Engine keys are judged by the engine itself, while the remaining text becomes a template that a
// scratch reader from the library at ORVEX_READER_PATH must accept. That library path is shared by
// all engines of the process, so a test that changes it has to restore it. The block save path
// tests at the end work on real folders and need neither the fixture nor the reader.
class EngineSettings : public testing::Test {
 protected:
  static void SetUpTestSuite() { SetReaderLibraryPathForTesting(ORVEX_READER_PATH); }

  int Init(const char* text) {
    // Cleared before the call, so a message left by an earlier Init in the same test cannot
    // satisfy a later check.
    std::memset(m_message, 0, sizeof m_message);
    return m_engine.InitRuntimeSettingsWithString(text, m_message, sizeof m_message);
  }
  QOX_RuntimeSettings Get() {
    // Zero-filled first: EXPECT_EQ does not leave the function, so a failing GetRuntimeSettings
    // still hands back defined values.
    QOX_RuntimeSettings r{};
    EXPECT_EQ(m_engine.GetRuntimeSettings(&r), 0);
    return r;
  }

  OrvexInner m_engine;
  char m_message[256];
};

// One row per key and value: the code, the message and what is read back.
struct KeyCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and contain
  // letters and digits only.
  const char* name;
  const char* text;
  int code;
  // Compared as a whole string, also on success, where the engine writes kOk.
  const char* message;
  size_t field;   // offset into QOX_RuntimeSettings of the value read back
  // Float fields are given in thousandths to keep the row an integer: 250 stands for 0.25, 1000
  // for 1.0.
  int32_t value;  // expected value there (floats compared as floats)
  bool isFloat;
};

class KeyTable : public EngineSettings, public testing::WithParamInterface<KeyCase> {};

// The record is read back even when the text is refused, because a refusal may still change the
// field: 40 threads returns -10223 and yet leaves 30.
TEST_P(KeyTable, CodeMessageAndReadBack) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(Init(c.text), c.code);
  EXPECT_STREQ(m_message, c.message);
  QOX_RuntimeSettings r = Get();
  // The row names its field by byte offset, which lets one test body serve int and float fields
  // alike; memcpy then copies the four bytes out without an aliasing cast.
  const char* base = reinterpret_cast<const char*>(&r) + c.field;
  if (c.isFloat) {
    float v;
    std::memcpy(&v, base, sizeof v);
    EXPECT_FLOAT_EQ(v, static_cast<float>(c.value) / 1000.0f);
  } else {
    int32_t v;
    std::memcpy(&v, base, sizeof v);
    EXPECT_EQ(v, c.value);
  }
}

#define FIELD(f) offsetof(QOX_RuntimeSettings, f)
constexpr const char* kOk = "Successful.";

// Refused values do not all end alike. A buffer size of 5 fails but reads back 20, while
// 99999999999, which does not fit 32 bits, fails and reads back 100. Some accepted values are
// adjusted silently: 3 threads become 6, and 300 for the memory becomes 456. A blank before true
// makes VistaImgValid fail, though the same text without it passes. StandardLineMode has no field
// in the record, so its row checks VistaImgValid, expected to be 0. With FunctionalMode 1 the
// preview ratio ends at 1.0 although the same text asks for 0.3.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTable,
    testing::Values(
        KeyCase{"ThreadsForty", "{\"MaxThreadNumber\":40}", -10223, "Failed to set max number of threads.",
                FIELD(MaxThreadNumber), 30, false},
        KeyCase{"ThreadsThree", "{\"MaxThreadNumber\":3}", 0, kOk, FIELD(MaxThreadNumber), 6, false},
        KeyCase{"ThreadsOne", "{\"MaxThreadNumber\":1}", 0, kOk, FIELD(MaxThreadNumber), 1, false},
        KeyCase{"ThreadsZero", "{\"MaxThreadNumber\":0}", -10223, "Failed to set max number of threads.",
                FIELD(MaxThreadNumber), 15, false},
        KeyCase{"BufferFive", "{\"FrameBufferSize\":5}", -10224, "Frame buffer size setted is out of range.",
                FIELD(FrameBufferSize), 20, false},
        KeyCase{"BufferMax", "{\"FrameBufferSize\":10000}", 0, kOk, FIELD(FrameBufferSize), 10000, false},
        KeyCase{"MemorySmall", "{\"MaxMemorySize\":300}", 0, kOk, FIELD(MaxMemorySize), 456, false},
        KeyCase{"MemoryLarge", "{\"MaxMemorySize\":2000}", 0, kOk, FIELD(MaxMemorySize), 2000, false},
        KeyCase{"PreviewZero", "{\"PreviewImgScaleRatio\":0}", -10219, "Failed to set preview image scale.",
                FIELD(PreviewImgScaleRatio), 500, true},
        KeyCase{"PreviewNan", "{\"PreviewImgScaleRatio\":nan}", -10219, "Failed to set preview image scale.",
                FIELD(PreviewImgScaleRatio), 500, true},
        KeyCase{"PreviewQuarter", "{\"PreviewImgScaleRatio\":0.25}", 0, kOk, FIELD(PreviewImgScaleRatio), 250,
                true},
        KeyCase{"ResultZero", "{\"ResultImgScaleRatio\":0}", 0, kOk, FIELD(ResultImgScaleRatio), 0, true},
        KeyCase{"ResultAboveOne", "{\"ResultImgScaleRatio\":1.5}", -10220, "Failed to set result image scale.",
                FIELD(ResultImgScaleRatio), 0, true},
        KeyCase{"VistaTwo", "{\"VistaImgValid\":2}", -10228, "Failed to set whether vista image is valid.",
                FIELD(VistaImgValid), 0, false},
        KeyCase{"VistaTrue", "{\"VistaImgValid\":true}", 0, kOk, FIELD(VistaImgValid), 1, false},
        KeyCase{"VistaBlankTrue", "{\"VistaImgValid\": true}", -10228,
                "Failed to set whether vista image is valid.", FIELD(VistaImgValid), 0, false},
        KeyCase{"LineModeTwo", "{\"StandardLineMode\":2}", -10235, "Unknown error.", FIELD(VistaImgValid), 0,
                false},
        KeyCase{"AccuracyZero", "{\"StitchingAccuracyLevel\":0}", 0, kOk, FIELD(StitchingAccuracyLevel), 0,
                false},
        KeyCase{"AccuracyTen", "{\"StitchingAccuracyLevel\":10}", -10221,
                "Failed to set stitching accuracy level.", FIELD(StitchingAccuracyLevel), 9, false},
        KeyCase{"DuplicateOff", "{\"IfExistDuplicateCode\":0}", 0, kOk, FIELD(IfExistDuplicateCode), 0, false},
        KeyCase{"CoverageZero", "{\"PreviewImgCoverage\":0}", -10230, "Failed to set preview image coverage.",
                FIELD(PreviewImgCoverage), 3, false},
        KeyCase{"SegmentationOff", "{\"IfAllowImgSegmentation\":false}", 0, kOk, FIELD(IfAllowImgSegmentation),
                0, false},
        KeyCase{"Overflow", "{\"FrameBufferSize\":99999999999}", -10224, "Frame buffer size setted is out of range.",
                FIELD(FrameBufferSize), 100, false},
        KeyCase{"FunctionalModeOne", "{\"FunctionalMode\":1,\"PreviewImgScaleRatio\":0.3}", 0, kOk,
                FIELD(PreviewImgScaleRatio), 1000, true},
        KeyCase{"FunctionalModeTwo", "{\"FunctionalMode\":2}", -10218, "The functional mode is invalid.",
                FIELD(FunctionalMode), 0, false},
        KeyCase{"InputSourceArray", "{\"InputSourceMode\":[1]}", -10226, "The input-source mode is invalid.",
                FIELD(InputSourceMode), 1, false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Mode 1 brings its own values for other fields: the preview ratio, 0.5 on a new engine, becomes
// 1.0 without being named in the text.
TEST_F(EngineSettings, FunctionalModeOneResetsRatiosAndModes) {
  ASSERT_EQ(Init("{\"FunctionalMode\":1}"), 0);
  const QOX_RuntimeSettings r = Get();
  EXPECT_EQ(r.FunctionalMode, 1);
  EXPECT_FLOAT_EQ(r.PreviewImgScaleRatio, 1.0f);
  EXPECT_FLOAT_EQ(r.ResultImgScaleRatio, 0.0f);
  EXPECT_EQ(r.InputSourceMode, 0);
  EXPECT_EQ(r.ScanPathMode, 0);
}

// A failing text is not rolled back. The 8 threads named before the bad buffer size remain, and
// VistaImgValid, named after it, is not applied. The stored code follows the latest call, so the
// next good text sets it back to 0.
TEST_F(EngineSettings, EarlierKeysOfAFailingTextStayAppliedAndTheCodeIsStored) {
  EXPECT_EQ(Init("{\"MaxThreadNumber\":8,\"FrameBufferSize\":5,\"VistaImgValid\":1}"), -10224);
  const QOX_RuntimeSettings r = Get();
  EXPECT_EQ(r.MaxThreadNumber, 8);
  EXPECT_EQ(r.VistaImgValid, 0);
  EXPECT_EQ(m_engine.m_settingsErrorCode, -10224);
  EXPECT_EQ(Init("{\"FrameBufferSize\":50}"), 0);
  EXPECT_EQ(m_engine.m_settingsErrorCode, 0);
}

// A thread count of 1 switches on m_isSynchronousMode. A later count of 12 changes the number but
// does not switch the flag off, so the two can disagree.
TEST_F(EngineSettings, SynchronousModeStaysOnceSelected) {
  ASSERT_EQ(Init("{\"MaxThreadNumber\":1}"), 0);
  ASSERT_EQ(Init("{\"MaxThreadNumber\":12}"), 0);
  EXPECT_TRUE(m_engine.m_isSynchronousMode);
  EXPECT_EQ(Get().MaxThreadNumber, 12);
}

// A text with no engine key in it must not put the engine settings back to their defaults: the
// buffer size of 50 from the first call is still there after the second.
TEST_F(EngineSettings, FormatKeysAloneKeepTheEngineSettings) {
  ASSERT_EQ(Init("{\"FrameBufferSize\":50}"), 0);
  ASSERT_EQ(Init("{\"BarcodeFormatIds\":[\"QOX_BF_QR_CODE\"]}"), 0) << m_message;
  EXPECT_EQ(Get().FrameBufferSize, 50);
  // The field is a signed int32_t. The cast lets it be compared with unsigned masks, which matters
  // for the mask of all formats, 0xFE1FFFFF, whose top bit is set.
  EXPECT_EQ(static_cast<uint32_t>(Get().BarcodeFormatIds), 0x4000000u);
  EXPECT_EQ(m_engine.m_settingsErrorCode, 0);
}

// Callers write format names with the prefix QOX_, and the template handed to the reader must not
// contain it. The two names combine by OR: 0x20 | 0x4000000 gives 0x4000020.
TEST_F(EngineSettings, FormatsReachTheReaderWithoutThePrefix) {
  ASSERT_EQ(Init("{\"BarcodeFormatIds\":[\"QOX_BF_EAN_13\",\"QOX_BF_QR_CODE\"]}"), 0) << m_message;
  EXPECT_EQ(static_cast<uint32_t>(Get().BarcodeFormatIds), 0x20u | 0x4000000u);
  EXPECT_EQ(m_engine.m_readerTemplateJson.find("QOX_"), std::string::npos);
}

TEST_F(EngineSettings, NoReaderParametersGiveTheBaseTemplate) {
  ASSERT_EQ(Init("{\"MaxThreadNumber\":4}"), 0);
  // "{}" is left of the caller's text: more than one character, so the
  // scratch reader serialises it; a null text gives the default reader text.
  ASSERT_EQ(Init(nullptr), 0);
  EXPECT_EQ(static_cast<uint32_t>(Get().BarcodeFormatIds), 0xFE1FFFFFu);
  EXPECT_EQ(Get().BarcodeFormatIds_2, 0);

  OrvexInner fresh;
  // Both texts are emptied by hand, so BuildReaderTemplateJson has neither caller parameters nor
  // formats to merge and must return the base template unchanged.
  fresh.m_readerTemplateJson.clear();
  fresh.m_formatSettingsJson.clear();
  EXPECT_EQ(fresh.BuildReaderTemplateJson(), 0);
  EXPECT_EQ(fresh.m_readerTemplateJson, kBaseReaderTemplate);
}

// Loads the finished template into a second reader, independent of the engine, and inspects that
// reader's record. This proves what the reader understands from the template, not merely how its
// text looks.
TEST_F(EngineSettings, TemplateCarriesTheEngineReaderSettings) {
  ASSERT_EQ(Init("{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\",\"Timeout\":500,},}"), 0)
      << m_message;
  const ReaderApi* api = GetReaderApi();
  ASSERT_NE(api, nullptr);
  // The instance belongs to the test and is given back with destroyInstance at the end.
  void* reader = api->createInstance();
  ASSERT_NE(reader, nullptr);
  char message[256] = {};
  ASSERT_EQ(api->initRuntimeSettingsWithString(reader, m_engine.m_readerTemplateJson.c_str(), 2, message,
                                               sizeof message),
            0)
      << message << "\n" << m_engine.m_readerTemplateJson;
  qcx::ReaderSettingsRecord record{};
  ASSERT_EQ(api->getRuntimeSettings(reader, &record), 0);
  const char* bytes = reinterpret_cast<const char*>(&record);
  // Reads an int32_t at a byte offset of the reader's record, so the expectations below depend on
  // that record's exact layout.
  auto at = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  };
  EXPECT_EQ(at(12), 20000);
  EXPECT_EQ(at(64), 8);
  EXPECT_EQ(at(68), 2);
  // Covers the six values at offsets 72 to 92; 96 is excluded.
  for (size_t offset = 72; offset < 96; offset += 4) EXPECT_EQ(at(offset), 0) << offset;
  EXPECT_EQ(at(520), 4881);
  EXPECT_EQ(at(4), 500);  // the caller's timeout survived the trailing commas
  api->destroyInstance(reader);
}

TEST_F(EngineSettings, TextsThatAreNoObjectAreRefusedByTheReaderCheck) {
  // The reader checks what is left of the text before the engine applies its
  // keys, so its code comes first.
  for (const char* text : {"[1]", "{\"MaxThreadNumber\":{\"Nope\":1}}"}) {
    const int code = Init(text);
    // Any reader code from -10038 to -10030 is accepted, both ends included. The thread count must
    // still be the 15 of a new engine, since no engine key has been applied yet.
    EXPECT_LE(code, -10030) << text;
    EXPECT_GE(code, -10038) << text;
    EXPECT_NE(m_message[0], '\0');
    EXPECT_EQ(Get().MaxThreadNumber, 15);
  }
}

// NoSuchKey sits inside ImageParameter, so the refusal comes from the reader. Its code must reach
// both the return value and m_settingsErrorCode, with a message beside it.
TEST_F(EngineSettings, ReaderRefusalIsReturnedAndStored) {
  EXPECT_LE(Init("{\"ImageParameter\":{\"Name\":\"IP1\",\"NoSuchKey\":1}}"), -10030);
  EXPECT_GE(m_engine.m_settingsErrorCode, -10038);
  EXPECT_NE(m_message[0], '\0');
}

// Output and Init must be inverses: what one engine writes, another must read back to an identical
// record. The ratio 0.375 is exactly 3/8 in binary, so its decimal text can return the very same
// float bits for the memcmp.
TEST_F(EngineSettings, OutputThenInitGivesTheSameRecord) {
  ASSERT_EQ(Init("{\"MaxThreadNumber\":9,\"PreviewImgScaleRatio\":0.375,\"FrameBufferSize\":64,"
                 "\"MaxMemorySize\":900,\"VistaImgValid\":1,\"StandardLineMode\":1,"
                 "\"BarcodeFormatIds\":[\"QOX_BF_CODE_128\",\"QOX_BF_EAN_13\"]}"),
            0)
      << m_message;
  const QOX_RuntimeSettings before = Get();
  char* text = nullptr;
  ASSERT_EQ(m_engine.OutputSettingsToStringPtr(&text), 0);
  ASSERT_NE(text, nullptr);
  // Copied before the release, because FreeSettingsText ends the life of the text and sets the
  // caller's pointer to null.
  const std::string written = text;
  FreeSettingsText(&text);
  EXPECT_EQ(text, nullptr);
  EXPECT_NE(written.find("\"StandardLineMode\":1\n}"), std::string::npos);

  OrvexInner other;
  char message[64];
  ASSERT_EQ(other.InitRuntimeSettingsWithString(written.c_str(), message, sizeof message), 0) << message;
  QOX_RuntimeSettings after{};
  ASSERT_EQ(other.GetRuntimeSettings(&after), 0);
  // Compares every byte of the record. StandardLineMode is not part of it, so it is checked
  // separately through the engine member.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << written;
  EXPECT_TRUE(other.m_standardLineMode);
}

TEST_F(EngineSettings, NewInstanceOutput) {
  char* text = nullptr;
  ASSERT_EQ(m_engine.OutputSettingsToStringPtr(&text), 0);
  const std::string s = text;
  FreeSettingsText(&text);
  EXPECT_NE(s.find("\"BarcodeFormatIds\":[\"QOX_BF_ALL\"]"), std::string::npos);
  EXPECT_NE(s.find("\"BarcodeFormatIds_2\":[\"QOX_BF2_NULL\"]"), std::string::npos);
  EXPECT_NE(s.find("\"PreviewImgScaleRatio\":0.500000,"), std::string::npos);
  EXPECT_NE(s.find("\"StitchingAccuracyLevel\":9,"), std::string::npos);
  EXPECT_NE(s.find("\"MaxMemorySize\":1024,"), std::string::npos);
  // The expected ending is 22 characters long, newline and brace included. It shows that
  // StandardLineMode comes last and has no comma after it.
  EXPECT_EQ(s.substr(s.size() - 22), "\"StandardLineMode\":0\n}");
}

TEST_F(EngineSettings, UpdateAppliesTheRecord) {
  // Starts from the current record, so the fields not touched here carry values the engine itself
  // reported.
  QOX_RuntimeSettings r = Get();
  r.MaxThreadNumber = 20;
  r.FrameBufferSize = 300;
  r.IfExistDuplicateCode = 0;
  r.BarcodeFormatIds = 0x2;
  ASSERT_EQ(m_engine.UpdateRuntimeSettings(&r, m_message, sizeof m_message), 0) << m_message;
  const QOX_RuntimeSettings back = Get();
  EXPECT_EQ(back.MaxThreadNumber, 20);
  EXPECT_EQ(back.FrameBufferSize, 300);
  EXPECT_EQ(back.IfExistDuplicateCode, 0);
  EXPECT_EQ(back.BarcodeFormatIds, 0x2);
  // A null record or a null output pointer gives -10203 in all three calls.
  EXPECT_EQ(m_engine.UpdateRuntimeSettings(nullptr, m_message, sizeof m_message), -10203);
  EXPECT_EQ(m_engine.GetRuntimeSettings(nullptr), -10203);
  EXPECT_EQ(m_engine.OutputSettingsToStringPtr(nullptr), -10203);
}

// The centres are the averages of the four corners: x is (90+110+110+90)/4 = 100 for the previous
// region and 400 for the next, y is 200 for both. The displacement is therefore 300, purely along
// x.
TEST_F(EngineSettings, OverlapRegions) {
  // Both regions complete and reaching 10 px: overlap mode, one head frame.
  ASSERT_EQ(Init("{\"PreviousFrameOverlapRegion\":[90,190,110,190,110,210,90,210],"
                 "\"NextFrameOverlapRegion\":[390,190,410,190,410,210,390,210]}"),
            0);
  EXPECT_TRUE(m_engine.m_isOverlapMode);
  EXPECT_EQ(m_engine.m_numOfHeadFrames, 1);
  EXPECT_EQ(m_engine.m_overlapDisplacement, 300);
  EXPECT_EQ(m_engine.m_scanAngle, 180);  // from the next centre back to the previous one
  EXPECT_FALSE(m_engine.m_inputSourceMode);

  OrvexInner negative;
  char message[64];
  // A single negative coordinate, here the first -1, is enough to refuse the pair.
  EXPECT_EQ(negative.InitRuntimeSettingsWithString(
                "{\"PreviousFrameOverlapRegion\":[-1,0,10,0,10,10,0,10],"
                "\"NextFrameOverlapRegion\":[0,0,10,0,10,10,0,10]}",
                message, sizeof message),
            -10231);
  EXPECT_STREQ(message, "The overlap regions is invalid.");

  // Regions of zeros are a valid text but do not select overlap mode, and the number of head
  // frames is 3 instead of 1.
  OrvexInner zeros;
  EXPECT_EQ(zeros.InitRuntimeSettingsWithString("{\"PreviousFrameOverlapRegion\":[0,0,0,0,0,0,0,0],"
                                                "\"NextFrameOverlapRegion\":[0,0,0,0,0,0,0,0]}",
                                                message, sizeof message),
            0);
  EXPECT_FALSE(zeros.m_isOverlapMode);
  EXPECT_EQ(zeros.m_numOfHeadFrames, 3);

  // Exactly eight numbers are required: nine, two, a bare number and a non-numeric entry all fail
  // with the same code.
  for (const char* bad : {"{\"NextFrameOverlapRegion\":[1,2,3,4,5,6,7,8,9]}", "{\"NextFrameOverlapRegion\":[1,2]}",
                          "{\"NextFrameOverlapRegion\":7}", "{\"NextFrameOverlapRegion\":[1,2,3,4,5,6,7,x]}"}) {
    OrvexInner e;
    EXPECT_EQ(e.InitRuntimeSettingsWithString(bad, message, sizeof message), -10231) << bad;
  }
  // Coordinates near the int range do not overflow the centre sums.
  OrvexInner huge;
  // Four times 2147483647 is 8589934588, beyond 32 bits, so a sum held in an int would wrap. The
  // displacement must come out positive.
  EXPECT_EQ(huge.InitRuntimeSettingsWithString(
                "{\"PreviousFrameOverlapRegion\":[2147483647,2147483647,2147483647,2147483647,2147483647,"
                "2147483647,2147483647,2147483647],\"NextFrameOverlapRegion\":[1,1,1,1,1,1,1,1]}",
                message, sizeof message),
            0);
  EXPECT_GT(huge.m_overlapDisplacement, 0);
}

TEST_F(EngineSettings, RefusedWhileRunning) {
  ASSERT_EQ(Init("{\"FrameBufferSize\":40}"), 0);
  // Set directly, so the engine counts as running without any frames being fed to it.
  m_engine.m_isStartedByBuffer = true;
  m_message[0] = 'x';
  // Called without Init, which would clear the buffer and hide whether the engine wrote to it.
  EXPECT_EQ(m_engine.InitRuntimeSettingsWithString("{\"FrameBufferSize\":80}", m_message, sizeof m_message),
            -10206);
  EXPECT_EQ(m_message[0], 'x');  // the buffer is not written
  QOX_RuntimeSettings r = Get();
  EXPECT_EQ(m_engine.UpdateRuntimeSettings(&r, m_message, sizeof m_message), -10206);
  EXPECT_EQ(m_engine.SetBlockImgSavePath("/tmp"), -10206);
  EXPECT_EQ(Get().FrameBufferSize, 40);
  // Being stopped lifts the refusal even though m_isStartedByBuffer is still true; the check
  // depends on both flags.
  m_engine.m_isStopped = true;
  EXPECT_EQ(Init("{\"FrameBufferSize\":80}"), 0);
}

// Cut-off, empty, deeply nested and oversized texts must return, with 0 or a negative code, rather
// than crash. Which code is left open.
TEST_F(EngineSettings, HostileTextsGiveCodes) {
  const std::string deep = std::string(5000, '{') + std::string(5000, '}');
  const std::string hugeArray = "{\"NextFrameOverlapRegion\":[" + std::string(100000, '1') + "]}";
  for (const std::string& text :
       {std::string("{\"MaxThreadNumber"), std::string("{\"MaxThreadNumber\":[1,2"), std::string(""),
        std::string("{"), std::string("}"), std::string("null"), std::string("{\"FrameBufferSize\":\"\"}"),
        std::string("{\"FrameBufferSize\":null}"), deep, hugeArray}) {
    OrvexInner e;
    // Left uninitialised and short on purpose: the strlen check below needs the engine to write a
    // terminator within 16 bytes for each of these texts.
    char message[16];
    const int code = e.InitRuntimeSettingsWithString(text.c_str(), message, sizeof message);
    EXPECT_LE(code, 0) << text.substr(0, 40);
    EXPECT_LT(std::strlen(message), sizeof message);
  }
  // Buffers that cannot hold a message.
  OrvexInner e;
  EXPECT_EQ(e.InitRuntimeSettingsWithString("{\"FrameBufferSize\":5}", nullptr, 100), -10224);
  EXPECT_EQ(e.InitRuntimeSettingsWithString("{\"FrameBufferSize\":5}", m_message, -5), -10224);
  char tiny[5];
  // Five bytes hold four characters and the terminator, so the message is cut to "Fram". The code
  // is the same whether or not a message can be delivered.
  EXPECT_EQ(e.InitRuntimeSettingsWithString("{\"FrameBufferSize\":5}", tiny, sizeof tiny), -10224);
  EXPECT_STREQ(tiny, "Fram");
}

// A missing library is reported when the template has to be built, and the failure does not stick:
// once the path is valid again, the same engine works.
TEST_F(EngineSettings, WithoutTheReaderLibraryTheTemplateCannotBeBuilt) {
  SetReaderLibraryPathForTesting("/nonexistent-orvex/libTarvixx64.so");
  EXPECT_EQ(Init("{\"Version\":\"3.0\"}"), -10204);
  EXPECT_EQ(m_engine.m_settingsErrorCode, -10204);
  EXPECT_FALSE(m_engine.CheckBarcodeReaderVersion());
  // Must run before the test ends, as the path outlives this engine. The checks before it are
  // EXPECT, not ASSERT, so a failure there cannot skip it.
  SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
  EXPECT_TRUE(m_engine.CheckBarcodeReaderVersion());
  EXPECT_EQ(Init("{\"Version\":\"3.0\"}"), 0) << m_message;
}

TEST(BlockImgSavePath, FoldersAndSeparators) {
  OrvexInner e;
  EXPECT_EQ(e.SetBlockImgSavePath(nullptr), -10203);
  // An empty path is accepted, unlike null, and leaves no folder set.
  EXPECT_EQ(e.SetBlockImgSavePath(""), 0);
  EXPECT_TRUE(e.m_subImgSavePath.empty());

  // The process id keeps test runs going on at the same time out of each other's folders.
  const std::string root = testing::TempDir() + "orvex_blocks_" + std::to_string(::getpid());
  std::filesystem::create_directories(root);
  ASSERT_EQ(e.SetBlockImgSavePath(root.c_str()), 0);
  EXPECT_EQ(e.m_subImgSavePath, root + "/subimg//");
  EXPECT_EQ(e.m_finalImgSavePath, root + "/subimg//final//");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/subimg/final").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may enter the tile folder; the mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(root);

  OrvexInner slashEnd;
  // The closing slash is reused, not doubled, before subimg. The parent does not exist, yet the
  // call returns 0 and the path is kept.
  ASSERT_EQ(slashEnd.SetBlockImgSavePath("/nonexistent-orvex/blocks/"), 0);
  EXPECT_EQ(slashEnd.m_subImgSavePath, "/nonexistent-orvex/blocks/subimg//");
  OrvexInner backslash;
  // The separator follows the style of the given path: backslashes throughout, and one at the end
  // where the slash form has two.
  ASSERT_EQ(backslash.SetBlockImgSavePath("C:\\nonexistent-orvex\\blocks"), 0);
  EXPECT_EQ(backslash.m_subImgSavePath, "C:\\nonexistent-orvex\\blocks\\subimg\\");
  EXPECT_EQ(backslash.m_finalImgSavePath, "C:\\nonexistent-orvex\\blocks\\subimg\\final\\");
}

// The tile folders must be real folders of ours: a planted link (or a file)
// in their place is not used for tiles, and nothing is created through it.
TEST(BlockImgSavePath, APlantedLinkOrFileIsNotUsed) {
  const std::string root = testing::TempDir() + "orvex_planted_" + std::to_string(::getpid());
  const std::string elsewhere = root + "/elsewhere";
  struct Case {
    const char* name;
    // Runs on the fresh blocks folder before the engine sees it, to put the obstacle in place.
    std::function<void(const std::string& blocks)> plant;
    bool subimgUsed, finalUsed;
  };
  const Case cases[] = {
      {"nothing planted", [](const std::string&) {}, true, true},
      {"subimg already a folder of ours", [](const std::string& b) { ::mkdir((b + "/subimg").c_str(), 0700); },
       true, true},
      {"subimg a link to another folder",
       [&](const std::string& b) { ASSERT_EQ(::symlink(elsewhere.c_str(), (b + "/subimg").c_str()), 0); }, false,
       false},
      {"subimg a file", [](const std::string& b) { std::fclose(std::fopen((b + "/subimg").c_str(), "w")); }, false,
       false},
      {"final a link to another folder",
       [&](const std::string& b) {
         ::mkdir((b + "/subimg").c_str(), 0700);
         // Here subimg itself is genuine, so it stays in use while final alone is rejected; the
         // two levels are judged separately.
         ASSERT_EQ(::symlink(elsewhere.c_str(), (b + "/subimg/final").c_str()), 0);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's folders and links, so that no obstacle carries over. A link is
    // removed itself, not the folder it points to.
    std::filesystem::remove_all(root);
    const std::string blocks = root + "/blocks";
    std::filesystem::create_directories(blocks);
    std::filesystem::create_directories(elsewhere);
    c.plant(blocks);
    OrvexInner e;
    // The call returns 0 even when a folder is rejected. The rejection shows in the path being
    // left empty, which is what the next two checks read.
    ASSERT_EQ(e.SetBlockImgSavePath(blocks.c_str()), 0);
    EXPECT_EQ(e.m_subImgSavePath.empty(), !c.subimgUsed);
    EXPECT_EQ(e.m_finalImgSavePath.empty(), !c.finalUsed);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));  // nothing made through a link
    if (c.finalUsed) {
      struct stat st {};
      // lstat describes the entry itself; stat would follow a link and report its target as a
      // folder.
      ASSERT_EQ(::lstat((blocks + "/subimg/final").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quenvale
