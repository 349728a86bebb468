// The scan-line driver over run widths made by the test encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/BarcodeEncoders.h"

using namespace qvcode;

namespace {

std::string Code128(const std::string& text, int checkDelta = 0) {
  return fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(text), checkDelta);
}

// Swaps modules i and i + 1 (moves one edge by a module when they differ).
std::string SwapModules(std::string m, size_t i) {
  std::swap(m[i], m[i + 1]);
  return m;
}

struct LineCase {
  const char* name;
  std::string modules;
  fixtures::RunDistortion distortion;
  bool reversed;
  uint64_t format;  // 0: no barcode must be read
  std::string text;
};

bool DecodeWidths(std::vector<float> widths, bool reversed, OnedLineResult& result,
                  const OnedLineOptions& options = OnedLineOptions()) {
  if (reversed) std::reverse(widths.begin(), widths.end());
  OnedLineDecoder decoder(options);
  return decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result);
}

const fixtures::RunDistortion kClean{10.0, 0.0, 0.0, 1};
const fixtures::RunDistortion kNarrow{7.0, 2.0, 3.0, 1};
const fixtures::RunDistortion kMiddle{10.0, 2.0, -3.0, 2};
const fixtures::RunDistortion kWide{13.0, 2.0, 3.0, 3};

const std::string kEan13 = fixtures::EncodeEan13("400638133393");

}  // namespace

TEST(OnedLineDecoder, ReadsTheEncodedBarcodes) {
  const LineCase cases[] = {
      {"EAN-13 known vector", kEan13, kClean, false, BF_EAN_13, "4006381333931"},
      {"EAN-13 module 7", kEan13, kNarrow, false, BF_EAN_13, "4006381333931"},
      {"EAN-13 module 10", kEan13, kMiddle, false, BF_EAN_13, "4006381333931"},
      {"EAN-13 module 13", kEan13, kWide, false, BF_EAN_13, "4006381333931"},
      {"EAN-13 reversed runs", kEan13, kMiddle, true, BF_EAN_13, "4006381333931"},
      {"EAN-13 wrong check digit", fixtures::EncodeEan13("4006381333932"), kClean, false, 0, ""},
      // Bar 1 of digit 2 grows into its space: a pattern of no digit.
      {"EAN-13 one corrupted element", fixtures::FlipModule(kEan13, 10 + 3 + 7 + 4), kClean, false,
       0, ""},
      // Digit 1 (L0, 0001101) with modules 4 and 5 swapped reads L9 (0001011).
      {"EAN-13 swapped module", SwapModules(kEan13, 10 + 3 + 4), kClean, false, 0, ""},
      // The edge between digits 3 and 4 moves by a module: each window still
      // reads its digit on a module of its own.
      {"EAN-13 edge moved between digits", SwapModules(kEan13, 10 + 3 + 21 - 1), kClean, false,
       BF_EAN_13, "4006381333931"},
      {"EAN-8", fixtures::EncodeEan8("9638507"), kNarrow, false, BF_EAN_8, "96385074"},
      {"EAN-8 reversed", fixtures::EncodeEan8("9638507"), kWide, true, BF_EAN_8, "96385074"},
      {"UPC-A", fixtures::EncodeUpcA("03600029145"), kNarrow, false, BF_UPC_A, "036000291452"},
      {"UPC-A reversed", fixtures::EncodeUpcA("03600029145"), kMiddle, true, BF_UPC_A, "036000291452"},
      {"UPC-E known vector", fixtures::EncodeUpcE("01234565"), kClean, false, BF_UPC_E, "01234565"},
      {"UPC-E module 7", fixtures::EncodeUpcE("0123456"), kNarrow, false, BF_UPC_E, "01234565"},
      {"UPC-E reversed", fixtures::EncodeUpcE("0123456"), kWide, true, BF_UPC_E, "01234565"},
      {"UPC-E wrong check digit", fixtures::EncodeUpcE("01234564"), kClean, false, 0, ""},
      {"Code 128 set B", Code128("Hello World"), kMiddle, false, BF_CODE_128, "Hello World"},
      {"Code 128 set C", Code128("12345678901234"), kWide, false, BF_CODE_128, "12345678901234"},
      {"Code 128 sets B and C", Code128("AB1234567cd"), kClean, false, BF_CODE_128, "AB1234567cd"},
      {"Code 128 set A controls", Code128("\x01\x02\x03X"), kMiddle, false, BF_CODE_128, "\x01\x02\x03X"},
      {"Code 128 SHIFT", Code128("ab\tcd"), kWide, false, BF_CODE_128, "ab\tcd"},
      {"Code 128 FNC1 as {GS}", Code128("{GS}0101234567890128{GS}10ABC"), kMiddle, false,
       BF_CODE_128, "0101234567890128{GS}10ABC"},
      {"Code 128 FNC4", Code128("caf\xe9"), kWide, false, BF_CODE_128, "caf\xe9"},
      {"Code 128 module 7", Code128("Orvex-128"), fixtures::RunDistortion{7.0, 1.0, 3.0, 4}, false,
       BF_CODE_128, "Orvex-128"},
      {"Code 128 reversed", Code128("Hello World"), kWide, true, BF_CODE_128, "Hello World"},
      {"Code 128 wrong check character", Code128("Hello", 1), kClean, false, 0, ""},
      {"Code 128 one corrupted element", fixtures::FlipModule(Code128("Hello"), 10 + 11 + 5), kClean,
       false, 0, ""},
  };
  for (const LineCase& c : cases) {
    ASSERT_FALSE(c.modules.empty()) << c.name;
    OnedLineResult result;
    const bool found = DecodeWidths(fixtures::RenderRunWidths(c.modules, c.distortion), c.reversed, result);
    EXPECT_EQ(found, c.format != 0) << c.name << " read " << result.text;
    if (!found || c.format == 0) continue;
    EXPECT_EQ(result.format, c.format) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.reversed, c.reversed) << c.name;
    EXPECT_GT(result.score, 0) << c.name;
    EXPECT_GE(result.choiceTries, 1) << c.name;
  }
}

TEST(OnedLineDecoder, ReportsTheRunsOfTheBarcodeInTheCallersOrder) {
  // Other runs around the barcode's quiet zones, the first of them a bar.
  const std::vector<float> before = {30.f, 20.f, 40.f};
  const std::vector<float> after = {60.f, 10.f, 10.f};
  std::vector<float> barcode = fixtures::RenderRunWidths(kEan13, kClean);  // space, bar, ..., space
  for (bool reversed : {false, true}) {
    std::vector<float> code = barcode;
    if (reversed) std::reverse(code.begin(), code.end());
    std::vector<float> line = before;
    line.insert(line.end(), code.begin(), code.end());
    line.insert(line.end(), after.begin(), after.end());
    OnedLineDecoder decoder;
    OnedLineResult result;
    ASSERT_TRUE(decoder.Decode(line.data(), static_cast<int>(line.size()), true, result)) << reversed;
    EXPECT_EQ(result.text, "4006381333931");
    // Quiet zone at index 3; 59 runs from the start guard to the stop guard.
    EXPECT_EQ(result.firstRun, 4) << reversed;
    EXPECT_EQ(result.lastRun, 4 + 58) << reversed;
    EXPECT_EQ(result.reversed, reversed);
    EXPECT_EQ(result.modules.size(), 59u);
  }
}

TEST(OnedLineDecoder, ReadsWholePixelRunLengths) {
  // Module 3 pixels, as a camera line gives them.
  std::vector<int32_t> widths;
  for (int run : fixtures::ModuleRuns(kEan13)) widths.push_back(3 * run);
  OnedLineDecoder decoder;
  OnedLineResult result;
  ASSERT_TRUE(decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result));
  EXPECT_EQ(result.text, "4006381333931");
  const int32_t* none = nullptr;
  EXPECT_FALSE(decoder.Decode(none, 10, false, result));
}

TEST(OnedLineDecoder, FormatsOutsideTheOptionsAreNotRead) {
  const std::vector<float> upcA = fixtures::RenderRunWidths(fixtures::EncodeUpcA("03600029145"), kClean);
  OnedLineOptions eanOnly;
  eanOnly.formats = BF_EAN_13;
  OnedLineResult result;
  ASSERT_TRUE(DecodeWidths(upcA, false, result, eanOnly));
  EXPECT_EQ(result.format, BF_EAN_13);
  EXPECT_EQ(result.text, "0036000291452");

  OnedLineOptions code128Only;
  code128Only.formats = BF_CODE_128;
  EXPECT_FALSE(DecodeWidths(upcA, false, result, code128Only));

  OnedLineOptions noReverse;
  noReverse.tryReversed = false;
  EXPECT_FALSE(DecodeWidths(fixtures::RenderRunWidths(Code128("Hello"), kClean), true, result, noReverse));
}

TEST(OnedLineDecoder, BadInputIsRefused) {
  OnedLineDecoder decoder;
  OnedLineResult result;
  const float nan = std::nanf("");
  const std::vector<float> withNan = {10.f, nan, 10.f, 10.f, 10.f};
  const std::vector<float> negative = {10.f, -5.f, 10.f, 10.f, 10.f};
  const std::vector<float> shortLine = {10.f, 10.f};
  EXPECT_FALSE(decoder.Decode(static_cast<const float*>(nullptr), 5, true, result));
  EXPECT_FALSE(decoder.Decode(withNan.data(), 5, true, result));
  EXPECT_FALSE(decoder.Decode(negative.data(), 5, true, result));
  EXPECT_FALSE(decoder.Decode(shortLine.data(), 2, true, result));
  EXPECT_FALSE(decoder.Decode(shortLine.data(), -3, true, result));
  EXPECT_FALSE(decoder.DecodeFragmentRuns(nullptr, 10, nullptr, 0, result));
  EXPECT_EQ(result.format, 0u);
}

TEST(OnedLineDecoder, DistortedLinesAreReadOrRefusedNeverMisread) {
  struct Symbol {
    const char* name;
    std::string modules;
    std::string text;
    int minimumOf20[3];  // lines read per module width 7, 10, 13
  };
  const Symbol symbols[] = {
      {"EAN-13", kEan13, "4006381333931", {20, 20, 20}},
      {"EAN-8", fixtures::EncodeEan8("9638507"), "96385074", {19, 20, 20}},
      {"UPC-E", fixtures::EncodeUpcE("0123456"), "01234565", {19, 20, 20}},
      // Jitter of 2 units is 0.3 of a 7-unit module: Code 128 pairs then
      // come within one module of their neighbours' patterns.
      {"Code 128", Code128("Hello 123456"), "Hello 123456", {14, 18, 18}},
  };
  const double moduleWidths[3] = {7.0, 10.0, 13.0};
  int walked = 0;  // reads that took other alternatives than the best ones
  for (bool edges : {false, true}) {
    OnedLineOptions options;
    options.useEdges = edges;
    for (const Symbol& s : symbols) {
      for (int w = 0; w < 3; ++w) {
        int read = 0;
        for (uint32_t seed = 1; seed <= 20; ++seed) {
          const double spread = seed % 2 == 0 ? 3.0 : -3.0;
          OnedLineResult result;
          const auto widths = fixtures::RenderRunWidths(s.modules, {moduleWidths[w], 2.0, spread, seed});
          if (!DecodeWidths(widths, seed % 3 == 0, result, options)) continue;
          EXPECT_EQ(result.text, s.text) << s.name << " module " << moduleWidths[w] << " seed " << seed;
          ++read;
          walked += result.choiceTries > 1 ? 1 : 0;
        }
        if (!edges) {
          EXPECT_GE(read, s.minimumOf20[w]) << s.name << " module " << moduleWidths[w];
        }
      }
    }
  }
  EXPECT_GT(walked, 0);
}

TEST(OnedLineDecoder, RandomRunsRarelyPassForABarcode) {
  std::mt19937 rng(7);
  int read = 0;
  for (int line = 0; line < 2000; ++line) {
    std::vector<float> widths = {100.f};
    const int runs = 31 + 2 * static_cast<int>(rng() % 50);
    for (int k = 0; k < runs; ++k) widths.push_back(10.f * (1 + rng() % 4) + static_cast<float>(rng() % 5) - 2.f);
    widths.push_back(100.f);
    OnedLineDecoder decoder;
    OnedLineResult result;
    read += decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result) ? 1 : 0;
  }
  EXPECT_LE(read, 2);
}

namespace {

// A label line as cameras see it: a dark edge of 20 modules, `quiet` modules
// of white, the symbol, `quiet` modules of white and another dark edge, with
// text-like runs of 1 to 3 modules beyond both edges.
std::vector<float> LabelBetweenEdges(const std::string& modules, double quiet, const fixtures::RunDistortion& d) {
  std::vector<float> symbol = fixtures::RenderRunWidths(modules, d);  // quiet, bar, ..., bar, quiet
  const float m = static_cast<float>(d.moduleWidth);
  std::vector<float> line = {2 * m, m, 3 * m, 20 * m, static_cast<float>(quiet) * m};
  line.insert(line.end(), symbol.begin() + 1, symbol.end() - 1);
  for (float w : {static_cast<float>(quiet) * m, 20 * m, 2 * m, m, 3 * m}) line.push_back(w);
  return line;
}

}  // namespace

TEST(OnedLineDecoder, QuietZonesPerSymbology) {
  struct Case {
    const char* name;
    std::string modules;
    double quiet;     // modules of white beside the dark edges
    uint64_t format;  // 0: nothing may be read
    std::string text;
  };
  const Case cases[] = {
      {"Code 128, 3 modules", Code128("QV123456"), 3.0, BF_CODE_128, "QV123456"},
      {"Code 128, 4 modules", Code128("Hello"), 4.0, BF_CODE_128, "Hello"},
      {"Code 128, 1.5 modules", Code128("Hello"), 1.5, 0, ""},
      {"EAN-13, 3 modules", kEan13, 3.0, BF_EAN_13, "4006381333931"},
      {"UPC-A, 3 modules", fixtures::EncodeUpcA("03600029145"), 3.0, BF_UPC_A, "036000291452"},
      {"EAN-8, 3 modules", fixtures::EncodeEan8("9638507"), 3.0, BF_EAN_8, "96385074"},
      {"UPC-E, 3 modules", fixtures::EncodeUpcE("0123456"), 3.0, BF_UPC_E, "01234565"},
      {"EAN-13, 1.5 modules", kEan13, 1.5, 0, ""},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      const double module = 8.0 + seed;
      const std::vector<float> line = LabelBetweenEdges(c.modules, c.quiet, {module, 1.0, seed % 2 ? 1.5 : -1.5, seed});
      OnedLineDecoder decoder;
      OnedLineResult result;
      const bool found = decoder.Decode(line.data(), static_cast<int>(line.size()), false, result);
      EXPECT_EQ(found, c.format != 0) << c.name << " seed " << seed << " read " << result.text;
      if (!found || c.format == 0) continue;
      EXPECT_EQ(result.format, c.format) << c.name;
      EXPECT_EQ(result.text, c.text) << c.name;
    }
  }
}

// Between a quiet zone of 5 modules and the wider spaces inside an EAN-13 or
// a UPC-A, an EAN-8 guard pair of the right distance is often found; no
// chain from inside may ever be read as one, whatever the quiet zones beside
// the symbol.
TEST(OnedLineDecoder, NoEan8InsideAnEan13OrUpcA) {
  uint32_t state = 99;
  auto digits = [&state](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      s.push_back(static_cast<char>('0' + (state >> 16) % 10));
    }
    return s;
  };
  int ean8 = 0, read = 0;
  for (int k = 0; k < 300; ++k) {
    const std::string modules = k % 2 == 0 ? fixtures::EncodeEan13(digits(12)) : fixtures::EncodeUpcA(digits(11));
    const double quiet = 3.0 + (k % 3);
    const std::vector<float> line =
        LabelBetweenEdges(modules, quiet, {7.0 + (k % 5), 1.5, k % 2 ? 1.0 : -1.0, static_cast<uint32_t>(k)});
    OnedLineOptions options;
    options.useEdges = k % 4 == 0;
    OnedLineDecoder decoder(options);
    OnedLineResult result;
    if (!decoder.Decode(line.data(), static_cast<int>(line.size()), false, result)) continue;
    ++read;
    ean8 += result.format == BF_EAN_8 ? 1 : 0;
    // Runs of the EAN-8 alone, its guards inside the symbol.
    OnedLineOptions only8;
    only8.formats = BF_EAN_8;
    OnedLineDecoder decoder8(only8);
    ean8 += decoder8.Decode(line.data(), static_cast<int>(line.size()), false, result) ? 1 : 0;
  }
  EXPECT_EQ(ean8, 0);
  EXPECT_GT(read, 250);
}

// "5663381" with its check digit, read right to left as if it ran left to
// right, is "81833665": a valid check digit, but even patterns on the left.
TEST(OnedLineDecoder, Ean8ReadTheWrongWayRoundIsRefused) {
  std::string modules = fixtures::EncodeEan8("5663381");
  ASSERT_FALSE(modules.empty());
  std::reverse(modules.begin(), modules.end());
  const std::vector<float> widths = fixtures::RenderRunWidths(modules, kClean);
  OnedLineOptions forwardOnly;
  forwardOnly.tryReversed = false;
  OnedLineResult result;
  EXPECT_FALSE(DecodeWidths(widths, false, result, forwardOnly)) << result.text;
  ASSERT_TRUE(DecodeWidths(widths, false, result));
  EXPECT_EQ(result.text, "56633818");
  EXPECT_TRUE(result.reversed);
}
