// Text forms of the runtime settings: splitting, scanning, writing, names.
#include "qcx_orvex/control/RuntimeSettingsText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "OrvexStitcher.h"

namespace quenvale {
namespace {

// One row of the split table: an input text and the three texts it must be divided into. An empty
// formats field means that no formats text is expected at all, not an empty wrapper.
struct SplitCase {
  const char* name;
  const char* text;
  const char* settings;
  const char* formats;  // the entries inside the reader's ImageParameter
  const char* reader;
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

// Each top-level entry must end up in one of three outputs: engine settings, format lists or the
// remaining reader text. Comparing whole strings also pins entry order and punctuation, so a
// leftover comma or blank fails the test.
TEST_P(SplitTest, TakesTheEighteenKeysOutOfTheReaderText) {
  const SplitCase& c = GetParam();
  const SplitSettingsText split = SplitRuntimeSettingsText(c.text);
  EXPECT_EQ(split.settings, c.settings);
  // The table holds just the inner entries, so the fixed ImageParameter frame is added here.
  // Testing the first character keeps the empty case an empty string, because the split must not
  // produce a frame with nothing in it.
  const std::string wrapped =
      *c.formats ? std::string("{\"ImageParameter\":{\"Name\":\"currentRuntimeSettings\","
                               "\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],") +
                       c.formats + "}}"
                 : std::string();
  EXPECT_EQ(split.formats, wrapped);
  EXPECT_EQ(split.readerTemplate, c.reader);
}

// The outputs differ when nothing is left for them: settings and formats become empty strings,
// while the reader text stays an object, "{}". In ReaderParametersKept the comma and blank before
// the removed key go with it, giving {"Version":"3.0"}. MixedWithFormats puts an engine key
// between two format keys, and the formats still come out in their original order.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTest,
    testing::Values(
        SplitCase{"EngineKeysOnly", "{\"MaxThreadNumber\":1,\"FrameBufferSize\":50}",
                  "{\"MaxThreadNumber\":1,\"FrameBufferSize\":50}", "", "{}"},
        SplitCase{"ReaderParametersKept",
                  "{\"Version\":\"3.0\", \"MaxThreadNumber\":4}",
                  "{\"MaxThreadNumber\":4}", "", "{\"Version\":\"3.0\"}"},
        // Only format keys: the engine settings are not touched.
        SplitCase{"FormatKeysOnly", "{\"BarcodeFormatIds\":[\"QOX_BF_QR_CODE\"]}", "",
                  "\"BarcodeFormatIds\":[\"QOX_BF_QR_CODE\"]", "{}"},
        SplitCase{"MixedWithFormats",
                  "{\"BarcodeFormatIds\":[\"QOX_BF_EAN_13\",\"QOX_BF_QR_CODE\"],\"VistaImgValid\":1,"
                  "\"BarcodeFormatIds_2\":[\"QOX_BF2_NULL\"]}",
                  "{\"VistaImgValid\":1}",
                  "\"BarcodeFormatIds\":[\"QOX_BF_EAN_13\",\"QOX_BF_QR_CODE\"],"
                  "\"BarcodeFormatIds_2\":[\"QOX_BF2_NULL\"]",
                  "{}"},
        SplitCase{"NoKeysAtAll", "{\"Version\":\"3.0\"}", "", "", "{\"Version\":\"3.0\"}"},
        SplitCase{"EmptyText", "", "", "", ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// A text of many engine keys interleaved with reader parameters: every entry
// leaves the reader text, in one pass over it (erasing entry by entry moved
// the rest of the text each time: 160,000 keys took seconds).
TEST(SplitRuntimeSettingsText, ManyInterleavedKeysInOnePass) {
  // There is no timing assertion; the size alone makes a quadratic split show up as a very slow
  // test.
  constexpr int kPairs = 160000;
  std::string text = "{";
  std::string reader = "{";
  std::string settings = "{";
  for (int i = 0; i < kPairs; ++i) {
    const std::string parameter = "\"P" + std::to_string(i) + "\":" + std::to_string(i);
    // The same engine key is repeated in each round, and the expected settings keep every repeat,
    // so the split must not merge duplicates.
    text += parameter + ",\"ScanPathMode\":0,";
    reader += parameter + ",";
    settings += "\"ScanPathMode\":0,";
  }
  // A last engine key without a comma closes the object, so the reader text has to lose its final
  // separator although the entry removed is the one behind it.
  text += "\"VistaImgValid\":1}";
  settings += "\"VistaImgValid\":1}";
  reader.back() = '}';  // the last parameter's comma went with the entry after it
  const SplitSettingsText split = SplitRuntimeSettingsText(text.c_str());
  EXPECT_EQ(split.settings, settings);
  EXPECT_TRUE(split.formats.empty());
  EXPECT_EQ(split.readerTemplate, reader);
}

// Null and empty input differ: null selects the default reader text, whereas the EmptyText case
// above yields an empty one.
TEST(SplitRuntimeSettingsText, NullTextGivesTheDefaultReaderText) {
  const SplitSettingsText split = SplitRuntimeSettingsText(nullptr);
  EXPECT_EQ(split.readerTemplate, kDefaultReaderText);
  EXPECT_TRUE(split.settings.empty());
  EXPECT_TRUE(split.formats.empty());
  // The lengths pin both built-in texts, so an accidental edit of either one is noticed even where
  // the comparison above would still hold.
  EXPECT_EQ(std::strlen(kDefaultReaderText), 314u);
  EXPECT_EQ(std::strlen(kBaseReaderTemplate), 373u);
}

// Collects what a scan applies, keyed by key index.
struct Collected {
  // A key that occurs twice in the text overwrites its earlier entry here, so this map shows the
  // last value and not the number of calls.
  std::map<int, SettingsEntry> entries;
  // With these defaults Apply returns 0 for whatever it is given, since even a match would return
  // a stopCode of 0. A test that wants a refusal must set both fields.
  int stopAtKey = -1;
  int stopCode = 0;
  // The entry is stored before the code is chosen, so a refused entry is in the map as well.
  int Apply(const SettingsEntry& e) {
    entries[e.keyIndex] = e;
    return e.keyIndex == stopAtKey ? stopCode : 0;
  }
};

// The callback captures the collector by reference, so the entries are still there for the caller
// after the scan. A non-zero return from Apply is what ends the scan early.
int Scan(const char* text, Collected& c, std::string* normalised = nullptr) {
  return ScanRuntimeSettingsText(text, [&](const SettingsEntry& e) { return c.Apply(e); }, normalised);
}

// Values are handed out as raw text, including the blank after a colon: "MaxThreadNumber": 4
// arrives as " 4". Conversion to numbers is a separate step, which is why the integer parser below
// has to accept a leading blank.
TEST(ScanRuntimeSettingsText, HandsOutValuesAndArrays) {
  Collected c;
  std::string normalised;
  const char* text =
      "{\"MaxThreadNumber\": 4,\"PreviewImgScaleRatio\":0.5,"
      "\"PreviousFrameOverlapRegion\":[1,2,3,4,5,6,7,8],\"VistaImgValid\":true}";
  ASSERT_EQ(Scan(text, c, &normalised), 0);
  EXPECT_EQ(normalised, text);
  EXPECT_EQ(c.entries.at(kKeyMaxThreadNumber).value, " 4");
  EXPECT_EQ(c.entries.at(kKeyPreviewImgScaleRatio).value, "0.5");
  EXPECT_EQ(c.entries.at(kKeyVistaImgValid).value, "true");
  const SettingsEntry& region = c.entries.at(kKeyPreviousFrameOverlapRegion);
  // These two checks are fatal on purpose: indexing elements 0 and 7 is only valid once the size
  // is known to be 8.
  ASSERT_TRUE(region.isArray);
  ASSERT_EQ(region.elements.size(), 8u);
  EXPECT_EQ(region.elements[0], "1");
  EXPECT_EQ(region.elements[7], "8");
}

// MaxThreadNumber returns 0 and is kept, FrameBufferSize returns -10224, which becomes the result
// of the scan, and VistaImgValid is not handed out. Settings applied before a refusal are
// therefore not rolled back by the scan.
TEST(ScanRuntimeSettingsText, StopsAtTheFirstRefusedValueKeepingEarlierOnes) {
  Collected c;
  c.stopAtKey = kKeyFrameBufferSize;
  c.stopCode = -10224;
  EXPECT_EQ(Scan("{\"MaxThreadNumber\":4,\"FrameBufferSize\":5,\"VistaImgValid\":1}", c), -10224);
  EXPECT_EQ(c.entries.count(kKeyMaxThreadNumber), 1u);
  EXPECT_EQ(c.entries.count(kKeyVistaImgValid), 0u);
}

struct ScanCodeCase {
  const char* name;
  const char* text;
  int code;
};

class ScanCodeTest : public testing::TestWithParam<ScanCodeCase> {};

TEST_P(ScanCodeTest, GivesTheCode) {
  Collected c;
  EXPECT_EQ(Scan(GetParam().text, c), GetParam().code);
}

// Text without any entry, whether "{}", blanks or nothing, is a success with code 0. A wrong
// top-level type, an unknown key and broken syntax share the code -10217, so the code alone does
// not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanCodeTest,
    testing::Values(ScanCodeCase{"EmptyObject", "{}", 0}, ScanCodeCase{"Blank", "   ", 0},
                    ScanCodeCase{"Empty", "", 0}, ScanCodeCase{"NotAnObject", "[1]", -10217},
                    ScanCodeCase{"UnknownKey", "{\"Nope\":1}", -10217},
                    ScanCodeCase{"UnterminatedString", "{\"MaxThreadNumber", -10217},
                    ScanCodeCase{"UnbalancedBracket", "{\"NextFrameOverlapRegion\":[1,2", -10217},
                    ScanCodeCase{"OneCharacter", "{", -10217}),
    [](const testing::TestParamInfo<ScanCodeCase>& info) { return std::string(info.param.name); });

// The value field is only compared when ok is true; the 0 in refused rows is a filler.
struct NumberCase {
  const char* name;
  const char* text;
  bool ok;
  int32_t value;
};

class IntConversionTest : public testing::TestWithParam<NumberCase> {};

TEST_P(IntConversionTest, ConvertsOrRefuses) {
  // No row expects -7, so a parser that reports success without writing its output fails the
  // comparison.
  int32_t v = -7;
  EXPECT_EQ(ParseSettingFlagOrInt(GetParam().text, &v), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(v, GetParam().value);
  }
}

// Blanks are treated differently for numbers and words: " 15" gives 15, but " true" is refused. A
// fraction is refused rather than cut to 1, and 99999999999 is refused because it exceeds the
// 32-bit maximum of 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Values, IntConversionTest,
    testing::Values(NumberCase{"Plain", "15", true, 15}, NumberCase{"LeadingBlank", " 15", true, 15},
                    NumberCase{"TrailingLineFeed", "1\n", true, 1},
                    NumberCase{"Negative", "-3", true, -3}, NumberCase{"True", "true", true, 1},
                    NumberCase{"False", "false", true, 0},
                    NumberCase{"BlankBeforeTrue", " true", false, 0},
                    NumberCase{"Overflow", "99999999999", false, 0}, NumberCase{"Empty", "", false, 0},
                    NumberCase{"NoDigits", "abc", false, 0}, NumberCase{"TrailingJunk", "12x", false, 0},
                    NumberCase{"Float", "1.5", false, 0}, NumberCase{"Nan", "nan", false, 0},
                    NumberCase{"Null", "null", false, 0}),
    [](const testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

TEST(ParseSettingFloat, RefusesNonFiniteAndJunk) {
  float v = 0;
  EXPECT_TRUE(ParseSettingFloat("0.5", &v));
  EXPECT_FLOAT_EQ(v, 0.5f);
  EXPECT_TRUE(ParseSettingFloat(" 1.000000\n", &v));
  EXPECT_FLOAT_EQ(v, 1.0f);
  // "1e999" is well-formed but too large for a float, so it is refused like a written infinity.
  // "0.5.1" shows that a valid start is not enough: the rest must be consumed too.
  for (const char* bad : {"nan", "NAN", "inf", "-inf", "1e999", "", "0.5.1", "x"})
    EXPECT_FALSE(ParseSettingFloat(bad, &v)) << bad;
}

TEST(FormatNames, FollowTheGroupRules) {
  using Names = std::vector<std::string>;
  // Copying into std::string makes the comparisons go by text; comparing const char* elements
  // would compare addresses.
  auto names = [](const std::vector<const char*>& v) { return Names(v.begin(), v.end()); };
  EXPECT_EQ(names(FormatIdsToNames(0xFE1FFFFF)), Names{"QOX_BF_ALL"});
  EXPECT_EQ(names(FormatIdsToNames(0xFFFFFFFF)), Names{"QOX_BF_ALL"});
  // An empty mask reads as all formats in the first group, while in the second group it gives the
  // NULL name.
  EXPECT_EQ(names(FormatIdsToNames(0)), Names{"QOX_BF_ALL"});
  EXPECT_EQ(names(FormatIdsToNames(0x1007FF)), Names{"QOX_BF_ONED"});
  EXPECT_EQ(names(FormatIdsToNames(0x20 | 0x4000000)), (Names{"QOX_BF_EAN_13", "QOX_BF_QR_CODE"}));
  // 0x3F800 is bits 11 to 17, and the full set collapses into one group name. The single bit 0x2
  // keeps its own name and comes first.
  EXPECT_EQ(names(FormatIdsToNames(0x3F800 | 0x2)), (Names{"QOX_BF_CODE_128", "QOX_BF_GS1_DATABAR"}));
  EXPECT_EQ(names(FormatIds2ToNames(0)), Names{"QOX_BF2_NULL"});
  EXPECT_EQ(names(FormatIds2ToNames(0x1F00000)), Names{"QOX_BF2_POSTALCODE"});
  // 0x200000 is one bit of the 0x1F00000 group, so it is named individually instead of by the
  // group name.
  EXPECT_EQ(names(FormatIds2ToNames(0x1 | 0x200000)),
            (Names{"QOX_BF2_NONSTANDARD_BARCODE", "QOX_BF2_POSTNET"}));
  // A bit without a name adds nothing, and the result falls back to the name for an empty mask.
  EXPECT_EQ(names(FormatIds2ToNames(0x2)), Names{"QOX_BF2_NULL"});
}

TEST(CleanReaderText, DropsPrefixAndTrailingSeparators) {
  EXPECT_EQ(CleanReaderText("{\"BarcodeFormatIds\":[\"QOX_BF_ALL\"], \n}"),
            "{\"BarcodeFormatIds\":[\"BF_ALL\"]}");
  EXPECT_EQ(CleanReaderText("{\"A\":{\"B\":1,},}"), "{\"A\":{\"B\":1}}");
  EXPECT_EQ(CleanReaderText(""), "");
}

// Comparison runs character by character: "7.3.0" is a shorter prefix of "7.3.0.0000" and so sorts
// below it, and "10.0.0.0000" sorts below because '1' is less than '7'. Null is accepted and
// counts as unsupported.
TEST(IsReaderVersionSupported, ComparesAsByteStrings) {
  const std::pair<const char*, bool> table[] = {
      {"7.3.0.0000", true},  {"7.3.1.0000", true},  {"8.0", true},
      {"7.3.0.0000.1", true}, {"7.2.9.9999", false}, {"7.3.0", false},
      {"10.0.0.0000", false}, {"", false},          {nullptr, false}};
  for (const auto& [version, ok] : table)
    EXPECT_EQ(IsReaderVersionSupported(version), ok) << (version ? version : "null");
}

TEST(CopyMessageToBuffer, AlwaysTerminatesInsideTheBuffer) {
  char buf[8];
  // The filler makes a write beyond the given size visible: with size 5, four characters and the
  // terminator fill indexes 0 to 4, and index 5 must still be 'x'.
  std::memset(buf, 'x', sizeof buf);
  CopyMessageToBuffer("Successful.", buf, 5);
  EXPECT_STREQ(buf, "Succ");
  EXPECT_EQ(buf[5], 'x');
  CopyMessageToBuffer("Successful.", buf, 1);
  EXPECT_STREQ(buf, "");
  CopyMessageToBuffer("ok", buf, 8);
  EXPECT_STREQ(buf, "ok");
  CopyMessageToBuffer("ok", nullptr, 8);  // tolerated
  CopyMessageToBuffer("ok", buf, -1);     // tolerated
  // The buffer still holds the text of the last valid call, so the negative size wrote nothing.
  EXPECT_STREQ(buf, "ok");
}

TEST(SettingsRecordToJson, WritesEveryKeyInOrder) {
  QOX_RuntimeSettings r{};
  // The mask has its top bit set and the field is signed, hence the cast; the writer must still
  // recognise the bit pattern.
  r.BarcodeFormatIds = static_cast<int32_t>(0xFE1FFFFF);
  r.BarcodeFormatIds_2 = 0;
  r.PreviewImgScaleRatio = 0.5f;
  r.StitchingAccuracyLevel = 9;
  r.MaxThreadNumber = 15;
  r.FrameBufferSize = 100;
  r.MaxMemorySize = 1024;
  r.PreviewImgCoverage = 3;
  const std::string text = SettingsRecordToJson(r);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n\"BarcodeFormatIds\":[\"QOX_BF_ALL\"],\n\"BarcodeFormatIds_2\":[\"QOX_BF2_NULL\"],\n", 0), 0u);
  EXPECT_NE(text.find("\"PreviewImgScaleRatio\":0.500000,\n"), std::string::npos);
  EXPECT_NE(text.find("\"ResultImgScaleRatio\":0.000000,\n"), std::string::npos);
  EXPECT_NE(text.find("\"MaxMemorySize\":1024,\n"), std::string::npos);
  EXPECT_NE(text.find("\"NextFrameOverlapRegion\":[0,0,0,0,0,0,0,0],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // The writer leaves the object open and ends with a line feed, so its result is not complete
  // JSON by itself.
  EXPECT_EQ(text.find('}'), std::string::npos);
}

}  // namespace
}  // namespace quenvale
