// The scan-line driver over Code 39 (and Extended), Code 93, Codabar, ITF,
// Industrial 2 of 5 and MSI run widths made by the test encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoders/oned/MsiFragmentDecoder.h"
#include "decoders/oned/OnedLineDecoder.h"
#include "FormatRecords.h"
#include "fixtures/TwoWidthEncoders.h"

using namespace qvcode;
using quenvale::qcx::FormatSpecification;
using quenvale::qcx::ReaderList;

namespace {

std::vector<double> Modules(const std::string& moduleString) {
  const std::vector<int> runs = fixtures::ModuleRuns(moduleString);
  return std::vector<double>(runs.begin(), runs.end());
}

bool DecodeElements(const std::vector<double>& elements, const fixtures::RunDistortion& d, bool reversed,
                    OnedLineResult& result, const OnedLineOptions& options = OnedLineOptions()) {
  std::vector<float> widths = fixtures::RenderElementWidths(elements, d);
  if (reversed) std::reverse(widths.begin(), widths.end());
  OnedLineDecoder decoder(options);
  return decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result);
}

// Distortions in pixels: narrow width (module) 1.5 to 4, jitter of each run
// width, ink spread (bars grow, spaces shrink).
const fixtures::RunDistortion kModule15{1.5, 0.25, 0.2, 1};
const fixtures::RunDistortion kModule165{1.65, 0.1, 0.0, 5};
const fixtures::RunDistortion kModule2{2.0, 0.3, -0.3, 2};
const fixtures::RunDistortion kModule3{3.0, 0.5, 0.5, 3};
const fixtures::RunDistortion kModule4{4.0, 0.6, -0.6, 4};

// Blur at 1.4 to 2 px per narrow width, where the scan line's threshold
// follows the local contrast, squeezes a one-narrow gap between two
// characters to a third of its width; the bars beside it take up the rest.
// Code 39 and Codabar elements, a character of `characterElements` and a
// gap after each but the last, quiet zones first and last.
std::vector<double> SqueezeGaps(std::vector<double> elements, size_t characterElements, double share) {
  for (size_t k = 1 + characterElements; k + 2 < elements.size(); k += characterElements + 1) {
    const double taken = (1.0 - share) * elements[k];
    elements[k] -= taken;
    elements[k - 1] += 0.5 * taken;
    elements[k + 1] += 0.5 * taken;
  }
  return elements;
}

struct LineCase {
  const char* name;
  std::vector<double> elements;
  fixtures::RunDistortion distortion;
  bool reversed;
  uint64_t format;  // 0: nothing may be read
  std::string text;
};

}  // namespace

TEST(MoreFormatsLine, ReadsTheEncodedSymbols) {
  using fixtures::EncodeCodabar;
  using fixtures::EncodeCode39;
  using fixtures::EncodeIndustrial25;
  using fixtures::EncodeItf;
  const std::string ascii = "Orvex 39/a!";
  const LineCase cases[] = {
      {"Code 39 ratio 3", EncodeCode39("ORVEX-39", 3.0), kModule3, false, BF_CODE_39, "ORVEX-39"},
      {"Code 39 ratio 2.2 module 1.5", EncodeCode39("CODE 39.$", 2.2), kModule15, false, BF_CODE_39, "CODE 39.$"},
      {"Code 39 ratio 2.5 reversed", EncodeCode39("A1B2C3", 2.5), kModule4, true, BF_CODE_39, "A1B2C3"},
      {"Code 39 module 1.65, gaps squeezed to a third", SqueezeGaps(EncodeCode39("SHELF39", 3.0), 9, 0.33),
       kModule165, false, BF_CODE_39, "SHELF39"},
      {"Code 39 one character", EncodeCode39("7", 2.8), kModule2, false, BF_CODE_39, "7"},
      {"Code 39 Extended pairs", EncodeCode39(fixtures::Code39FullAsciiText(ascii), 2.5), kModule2, false,
       BF_CODE_39_EXTENDED, ascii},
      {"Code 39 Extended reversed", EncodeCode39(fixtures::Code39FullAsciiText("low\tcase"), 3.0), kModule3,
       true, BF_CODE_39_EXTENDED, "low\tcase"},
      {"Code 93", Modules(fixtures::EncodeCode93("CODE-93 TEST")), kModule2, false, BF_CODE_93, "CODE-93 TEST"},
      {"Code 93 module 1.5", Modules(fixtures::EncodeCode93("A1")), kModule15, false, BF_CODE_93, "A1"},
      {"Code 93 full ASCII reversed", Modules(fixtures::EncodeCode93(fixtures::Code93FullAsciiText("Hi, 93!"))),
       kModule3, true, BF_CODE_93, "Hi, 93!"},
      {"Code 93 wrong check character", Modules(fixtures::EncodeCode93("CODE93", 1)), kModule3, false, 0, ""},
      {"Codabar", EncodeCodabar("40156", 'A', 'B', 3.0), kModule3, false, BF_CODABAR, "40156"},
      {"Codabar module 1.65, gaps squeezed to a third", SqueezeGaps(EncodeCodabar("40156", 'A', 'B', 3.0), 7, 0.33),
       kModule165, false, BF_CODABAR, "40156"},
      {"Codabar every character", EncodeCodabar("0123456789-$:/.+", 'C', 'D', 2.5), kModule2, false,
       BF_CODABAR, "0123456789-$:/.+"},
      {"Codabar module 1.5 reversed", EncodeCodabar("31117013206375", 'B', 'B', 2.2), kModule15, true,
       BF_CODABAR, "31117013206375"},
      {"ITF", EncodeItf("1234567890", 2.5), kModule2, false, BF_ITF, "1234567890"},
      {"ITF-14 ratio 2.2", EncodeItf("15400141288763", 2.2), kModule15, false, BF_ITF, "15400141288763"},
      {"ITF reversed", EncodeItf("0048", 3.0), kModule4, true, BF_ITF, "0048"},
      {"Industrial 2 of 5", EncodeIndustrial25("123456", 3.0), kModule3, false, BF_INDUSTRIAL_25, "123456"},
      {"Industrial 2 of 5 module 1.5", EncodeIndustrial25("9081726354", 2.5), kModule15, false,
       BF_INDUSTRIAL_25, "9081726354"},
      {"Industrial 2 of 5 reversed", EncodeIndustrial25("42", 2.2), kModule2, true, BF_INDUSTRIAL_25, "42"},
      {"MSI modulo 10", Modules(fixtures::EncodeMsi(fixtures::MsiWithCheckDigits("1234567", 2))), kModule2,
       false, BF_MSI_CODE, "12345674"},
      {"MSI module 1.5 reversed", Modules(fixtures::EncodeMsi(fixtures::MsiWithCheckDigits("80523", 2))),
       kModule15, true, BF_MSI_CODE, fixtures::MsiWithCheckDigits("80523", 2)},
      {"MSI wrong check digit", Modules(fixtures::EncodeMsi("12345675")), kModule3, false, 0, ""},
      // Bars of one module and spaces of two only, or the other way round:
      // the module is no narrow quarter of the runs.
      {"MSI all zeros", Modules(fixtures::EncodeMsi("00000000")), kModule3, false, BF_MSI_CODE, "00000000"},
      {"MSI all zeros module 1.5 reversed", Modules(fixtures::EncodeMsi("000000")), kModule15, true, BF_MSI_CODE,
       "000000"},
      {"MSI all ones", Modules(fixtures::EncodeMsi(fixtures::MsiWithCheckDigits("1111111", 2))), kModule2, false,
       BF_MSI_CODE, fixtures::MsiWithCheckDigits("1111111", 2)},
  };
  for (const LineCase& c : cases) {
    ASSERT_FALSE(c.elements.empty()) << c.name;
    OnedLineResult result;
    const bool found = DecodeElements(c.elements, c.distortion, c.reversed, result);
    EXPECT_EQ(found, c.format != 0) << c.name << " read " << result.text;
    if (!found || c.format == 0) continue;
    EXPECT_EQ(result.format, c.format) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.reversed, c.reversed) << c.name;
    EXPECT_GT(result.score, 0) << c.name;
  }
}

TEST(MoreFormatsLine, DistortedLinesAreReadOrRefusedNeverMisread) {
  struct Symbol {
    const char* name;
    std::vector<double> elements;
    std::string text;
  };
  const Symbol symbols[] = {
      {"Code 39", fixtures::EncodeCode39("ORVEX-39", 2.2), "ORVEX-39"},
      {"Codabar", fixtures::EncodeCodabar("123-456", 'A', 'B', 2.2), "123-456"},
      {"ITF", fixtures::EncodeItf("12345678", 2.2), "12345678"},
      {"Industrial 2 of 5", fixtures::EncodeIndustrial25("123456", 2.2), "123456"},
      {"Code 93", Modules(fixtures::EncodeCode93("CODE93")), "CODE93"},
      {"MSI", Modules(fixtures::EncodeMsi("12345674")), "12345674"},
  };
  for (const Symbol& s : symbols) {
    for (double module : {1.5, 2.0, 3.0, 4.0}) {
      int read = 0;
      for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Jitter of a fifth of a module on every run, ink spread of 0.15 module.
        const fixtures::RunDistortion d{module, 0.2 * module, (seed % 2 == 0 ? 0.15 : -0.15) * module, seed};
        OnedLineResult result;
        if (!DecodeElements(s.elements, d, seed % 3 == 0, result)) continue;
        EXPECT_EQ(result.text, s.text) << s.name << " module " << module << " seed " << seed;
        ++read;
      }
      EXPECT_GE(read, 19) << s.name << " module " << module;
    }
  }
}

// Blur at 1.4 to 2 px per module draws every MSI element towards one and a
// half modules (a run of zeros measures bars of 1.4 modules and spaces of
// 1.6), while each bar stays centred where it was printed: elements of the
// symbol `keep` of the way from 1.5 modules to their printed widths, about
// their bars' centres.
std::vector<double> PulledTowardsEqualWidths(std::vector<double> elements, double keep) {
  for (size_t k = 1; k + 1 < elements.size(); k += 2) {
    const double change = (1.5 + (elements[k] - 1.5) * keep) - elements[k];
    elements[k] += change;
    elements[k - 1] -= change / 2.0;
    elements[k + 1] -= change / 2.0;
  }
  return elements;
}

TEST(MoreFormatsLine, MsiBlurredToEqualWidthsReadsByItsBarsPlaces) {
  const std::string text = fixtures::MsiWithCheckDigits("8027135", 2);  // 80271356
  const std::string longer = fixtures::MsiWithCheckDigits("5049808032", 2);
  // Evenly spaced bars of one width: a zero's bar and space at every bit,
  // and as wide a bar in the start's place.
  std::string stripes(10, '0');
  for (int k = 0; k < 30; ++k) stripes += "100";
  stripes += "1" + std::string(10, '0');
  struct Case {
    const char* name;
    std::vector<double> elements;
    double module;
    bool reversed;
    std::string text;  // "" for no read
  };
  const Case cases[] = {
      {"pulled to a quarter", PulledTowardsEqualWidths(Modules(fixtures::EncodeMsi(text)), 0.25), 1.65, false, text},
      {"pulled to a quarter, reversed", PulledTowardsEqualWidths(Modules(fixtures::EncodeMsi(text)), 0.25), 2.0, true,
       text},
      {"pulled to a tenth", PulledTowardsEqualWidths(Modules(fixtures::EncodeMsi(longer)), 0.1), 1.65, false, longer},
      {"wrong check digit", PulledTowardsEqualWidths(Modules(fixtures::EncodeMsi("80271357")), 0.25), 1.65, false,
       ""},
      {"stripes", Modules(stripes), 1.65, false, ""},
  };
  for (const Case& c : cases) {
    OnedLineResult result;
    const bool found = DecodeElements(c.elements, {c.module, 0.05 * c.module, 0.0, 3}, c.reversed, result);
    EXPECT_EQ(found, !c.text.empty()) << c.name << " read " << result.text;
    if (!found || c.text.empty()) continue;
    EXPECT_EQ(result.format, BF_MSI_CODE) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.reversed, c.reversed) << c.name;
    EXPECT_GE(result.score, 50) << c.name;
  }
  // Without a check digit nothing confirms bars read by their places alone.
  FormatRecords records;
  records.Add(BF_MSI_CODE, false, MSICCDC_NO_CHECK_DIGIT);
  OnedLineOptions options;
  options.formatSpecifications = records.List();
  OnedLineResult result;
  EXPECT_FALSE(DecodeElements(PulledTowardsEqualWidths(Modules(fixtures::EncodeMsi("8027135")), 0.1),
                              {1.65, 0.05 * 1.65, 0.0, 3}, false, result, options))
      << result.text;
}

TEST(MoreFormatsLine, MsiCheckDigitModes) {
  struct Case {
    const char* name;
    int32_t mode;  // 0: no MSI record
    std::string digits;
    bool read;
  };
  // Its modulo-10 and modulo-11 check digits differ (8 and 5).
  const std::string body = "1357924";
  const Case cases[] = {
      {"no record: modulo 10", 0, fixtures::MsiWithCheckDigits(body, 2), true},
      {"no record: no check digit fails", 0, body, false},
      {"mode 1 no check digit", MSICCDC_NO_CHECK_DIGIT, body, true},
      {"mode 2 modulo 10", MSICCDC_MOD_10, fixtures::MsiWithCheckDigits(body, 2), true},
      {"mode 2 with a modulo-11 digit", MSICCDC_MOD_10, fixtures::MsiWithCheckDigits(body, 4), false},
      {"mode 4 modulo 11", MSICCDC_MOD_11, fixtures::MsiWithCheckDigits(body, 4), true},
      {"mode 4 with a modulo-10 digit", MSICCDC_MOD_11, fixtures::MsiWithCheckDigits(body, 2), false},
      {"mode 8 modulo 11 then 10", MSICCDC_MOD_1110, fixtures::MsiWithCheckDigits(body, 8), true},
      {"mode 8 with two modulo-10 digits", MSICCDC_MOD_1110, fixtures::MsiWithCheckDigits(body, 16), false},
      {"mode 16 modulo 10 twice", MSICCDC_MOD_1010, fixtures::MsiWithCheckDigits(body, 16), true},
      {"mode 16 with one modulo-10 digit", MSICCDC_MOD_1010, fixtures::MsiWithCheckDigits(body, 2), false},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.digits.empty()) << c.name;
    FormatRecords records;
    if (c.mode != 0) records.Add(BF_MSI_CODE, false, c.mode);
    OnedLineOptions options;
    options.formats = BF_MSI_CODE;
    options.formatSpecifications = records.List();
    OnedLineResult result;
    const bool found = DecodeElements(Modules(fixtures::EncodeMsi(c.digits)), kModule2, false, result, options);
    EXPECT_EQ(found, c.read) << c.name << " read " << result.text;
    if (found && c.read) {
      EXPECT_EQ(result.text, c.digits) << c.name;  // check digits stay in the text
    }
  }
}

TEST(MoreFormatsLine, Code39PlainExtendedOrDecidedByTheSymbol) {
  // "+A" stands for "a" in full ASCII; "+1" is no pair, so a symbol holding
  // it is plain Code 39.
  const std::vector<double> pair = fixtures::EncodeCode39("X+AY", 2.5);
  const std::vector<double> noPair = fixtures::EncodeCode39("X+1Y", 2.5);
  struct Case {
    const char* name;
    uint64_t formats;
    int records;  // 0 none; else bit 1: Code 39 record, bit 2: Extended record, bit 4/8: excluded
    const std::vector<double>* symbol;
    uint64_t format;
    std::string text;
  };
  constexpr int kPlain = 1, kExt = 2, kPlainOff = 4, kExtOff = 8;
  const Case cases[] = {
      {"mask Code 39 only", BF_CODE_39, 0, &pair, BF_CODE_39, "X+AY"},
      {"mask Extended only", BF_CODE_39_EXTENDED, 0, &pair, BF_CODE_39_EXTENDED, "XaY"},
      {"mask Extended only keeps a lone shift", BF_CODE_39_EXTENDED, 0, &noPair, BF_CODE_39_EXTENDED, "X+1Y"},
      {"mask both, pair decides extended", BF_CODE_39 | BF_CODE_39_EXTENDED, 0, &pair, BF_CODE_39_EXTENDED,
       "XaY"},
      {"mask both, no pair decides plain", BF_CODE_39 | BF_CODE_39_EXTENDED, 0, &noPair, BF_CODE_39, "X+1Y"},
      {"records: Extended excluded", BF_CODE_39, kPlain | kExt | kExtOff, &pair, BF_CODE_39, "X+AY"},
      {"records: Code 39 excluded", BF_CODE_39_EXTENDED, kPlain | kExt | kPlainOff, &pair,
       BF_CODE_39_EXTENDED, "XaY"},
      {"records: both enabled, pair", BF_CODE_39 | BF_CODE_39_EXTENDED, kPlain | kExt, &pair,
       BF_CODE_39_EXTENDED, "XaY"},
      {"records: both enabled, no pair", BF_CODE_39 | BF_CODE_39_EXTENDED, kPlain | kExt, &noPair, BF_CODE_39,
       "X+1Y"},
      {"records: Extended record only", BF_CODE_39_EXTENDED, kExt, &pair, BF_CODE_39_EXTENDED, "XaY"},
      {"records: Code 39 record only", BF_CODE_39, kPlain, &pair, BF_CODE_39, "X+AY"},
  };
  for (const Case& c : cases) {
    FormatRecords records;
    if (c.records & kPlain) records.Add(BF_CODE_39, (c.records & kPlainOff) != 0);
    if (c.records & kExt) records.Add(BF_CODE_39_EXTENDED, (c.records & kExtOff) != 0);
    records.Add(BF_MSI_CODE, false);  // the reader hands out every format's record
    OnedLineOptions options;
    options.formats = c.formats;
    if (c.records != 0) options.formatSpecifications = records.List();
    OnedLineResult result;
    ASSERT_TRUE(DecodeElements(*c.symbol, kModule3, false, result, options)) << c.name;
    EXPECT_EQ(result.format, c.format) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
  }
}

namespace {

// One symbol of each format whose short quiet zones count only at the
// caller's ends, the two-width formats first.
struct QuietZoneSymbol {
  const char* name;
  std::vector<double> elements;  // quiet zone, symbol, quiet zone
  std::string text;
  bool twoWidth;
};

std::vector<QuietZoneSymbol> QuietZoneSymbols() {
  return {
      {"Code 39", fixtures::EncodeCode39("ORVEX39", 3.0), "ORVEX39", true},
      {"Codabar", fixtures::EncodeCodabar("401567", 'A', 'B', 3.0), "401567", true},
      {"ITF", fixtures::EncodeItf("12345670", 3.0), "12345670", true},
      {"Industrial 2 of 5", fixtures::EncodeIndustrial25("123456", 3.0), "123456", true},
      {"Code 93", Modules(fixtures::EncodeCode93("CODE93")), "CODE93", false},
      {"MSI", Modules(fixtures::EncodeMsi("12345674")), "12345674", false},
  };
}

}  // namespace

TEST(MoreFormatsLine, ShortQuietZonesOnlyAtTheCallersSymbolEnds) {
  // Labels print three modules of quiet zone before a border as thin as a
  // narrow bar, and these symbologies print wide spaces of three modules:
  // such a quiet zone is taken where the caller found the bars to end.
  const std::vector<QuietZoneSymbol> symbols = QuietZoneSymbols();
  // Blur eats into the paper between the border and the bars from both
  // sides: a camera line measures 3 printed modules as 1.6 to 1.9.
  for (const double quiet : {3.0, 1.6})
  for (const QuietZoneSymbol& sym : symbols) {
    ASSERT_EQ(sym.elements.size() % 2, 1u) << sym.name;
    // Paper, a border of 0.8 narrow widths, the quiet zone, the symbol, and the same mirrored.
    std::vector<double> e = {10.0, 0.8, quiet};
    e.insert(e.end(), sym.elements.begin() + 1, sym.elements.end() - 1);
    e.insert(e.end(), {quiet, 0.8, 10.0});
    const std::vector<float> w = fixtures::RenderElementWidths(e, {2.0, 0.2, 0.2, 9});
    const int firstBar = 3, lastBar = static_cast<int>(e.size()) - 4;
    struct Case {
      const char* name;
      OnedSymbolEnds ends;
      bool read;
    };
    const Case cases[] = {
        {"no ends", {}, false},
        {"the symbol's ends", {firstBar, lastBar}, true},
        {"ends a bar off", {firstBar + 2, lastBar - 2}, true},
        {"the borders as the ends", {1, static_cast<int>(e.size()) - 2}, true},
        {"both ends inside the symbol", {firstBar + 12, lastBar - 12}, false},
        {"one end inside the symbol", {firstBar + 12, lastBar}, false},
    };
    OnedLineDecoder decoder;
    for (const Case& c : cases) {
      OnedLineResult result;
      const bool found = decoder.Decode(w.data(), static_cast<int>(w.size()), false, result, c.ends);
      EXPECT_EQ(found, c.read) << sym.name << ", quiet zone " << quiet << ", " << c.name << " read " << result.text;
      if (found) {
        EXPECT_EQ(result.text, sym.text) << sym.name << ", quiet zone " << quiet << ", " << c.name;
      }
    }
  }
}

// A label's quiet zone before its thin border and a texture of fine
// stripes beyond (a fabric, a grille): the stripes hold none of a
// two-width symbol's wide elements, so the quiet zone is no wide space
// inside a longer symbol.
TEST(MoreFormatsLine, ShortQuietZoneBeforeFineStripesCounts) {
  for (const QuietZoneSymbol& c : QuietZoneSymbols()) {
    if (!c.twoWidth) continue;
    // Paper, 16 stripes of 0.9 narrow widths, a border of 1.2, 3 of quiet
    // zone, the symbol, and paper beyond a full quiet zone.
    std::vector<double> e = {10.0};
    for (int k = 0; k < 16; ++k) e.push_back(0.9);
    e.insert(e.end(), {1.2, 3.0});
    e.insert(e.end(), c.elements.begin() + 1, c.elements.end() - 1);
    e.push_back(10.0);
    const std::vector<float> w = fixtures::RenderElementWidths(e, {3.0, 0.2, 0.2, 9});
    const OnedSymbolEnds ends{19, static_cast<int>(e.size()) - 2};
    OnedLineDecoder decoder;
    OnedLineResult result;
    ASSERT_TRUE(decoder.Decode(w.data(), static_cast<int>(w.size()), false, result, ends)) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
  }
}

// Blur at 1.65 px per module draws every edge between a narrow and a wide
// element towards the wide one: a narrow bar between two wide spaces
// measures 1.4 to 1.6 narrow widths, a wide bar between narrow spaces 2.2
// of its 2.7. Characters of such elements (Code 39's 1 and M, Codabar's 1
// and start) scored 41 to 49, below what a read beside short quiet zones
// needs; the distances from an edge to the next edge of its kind stay, and
// the symbols read. Scan lines of camera labels (1.65 px per module, blur
// 1 px, JPEG 85), widths in the line's module estimate, rail and border
// beyond 3 modules of quiet zone, the zone's ends at the first and last bar.
TEST(MoreFormatsLine, BlurredTwoWidthSymbolsReadBesideShortQuietZones) {
  struct Case {
    const char* name;
    const char* runs;  // bar first
    double module;     // pixels
    OnedSymbolEnds ends;
    std::string text;
  };
  const Case cases[] = {
      {"Code 39 612WDWM reversed, frame 745",
       "10.9 2.2 1.1 1.0 2.5 1.5 2.5 1.0 1.0 2.5 1.4 0.5 1.4 2.4 1.4 0.7 0.8 1.4 2.2 1.6 2.2 1.5 0.5 1.2 1.0 1.1 "
       "0.8 1.1 2.7 2.9 2.7 1.2 2.6 1.1 1.0 2.7 2.7 1.1 0.8 1.0 1.0 1.0 0.9 1.0 0.9 1.1 0.9 1.0 2.7 2.8 2.7 1.2 "
       "2.5 1.4 0.7 1.0 1.0 2.7 2.7 1.1 0.9 1.3 2.2 1.4 0.8 0.7 1.5 2.5 1.1 1.0 2.5 1.4 0.5 1.3 0.9 1.0 2.7 2.9 "
       "2.7 1.1 0.7 1.2 0.7 1.4 2.2 1.5 2.5 1.0 1.0 2.6 1.3 2.7 10.2",
       1.74, {2, 90}, "612WDWM"},
      {"Codabar 1688031180, frame 712",
       "25.0 1.3 0.7 2.5 2.7 1.0 1.1 2.4 1.6 2.3 1.1 1.1 2.8 2.7 1.0 0.8 1.1 0.9 1.1 0.9 0.9 1.2 0.8 1.0 2.8 2.8 "
       "1.1 0.8 1.1 2.8 2.8 1.1 0.8 1.1 1.1 0.9 1.0 2.7 2.7 1.0 0.8 1.1 0.9 1.1 0.9 0.9 1.2 0.8 1.0 2.8 2.8 1.2 "
       "2.7 2.8 1.1 0.8 1.1 0.9 1.0 0.8 1.0 1.1 0.7 1.1 2.8 2.7 1.0 0.7 1.2 1.1 0.7 1.1 2.7 2.8 1.0 1.1 2.5 1.4 "
       "0.6 0.8 1.5 2.2 1.4 0.9 1.0 2.8 2.7 1.1 0.8 0.9 1.2 0.6 1.4 2.5 1.2 2.7 2.7 1.1 1.1 3.2 0.7 1.3 11.5",
       1.73, {4, 98}, "1688031180"},
  };
  for (const Case& c : cases) {
    std::vector<float> w;
    std::istringstream in(c.runs);
    for (double v = 0.0; in >> v;) w.push_back(static_cast<float>(v * c.module));
    ASSERT_LT(c.ends.lastBar, static_cast<int>(w.size())) << c.name;
    OnedLineDecoder decoder;
    OnedLineResult result;
    ASSERT_TRUE(decoder.Decode(w.data(), static_cast<int>(w.size()), true, result, c.ends)) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_GE(result.score, 50) << c.name;
  }
}

TEST(MoreFormatsLine, NoiseLinesGiveNoRead) {
  // Noise of one to four modules, and two-width noise of narrow and wide
  // runs, between quiet zones; MSI without check digit, the weakest reading.
  FormatRecords records;
  records.Add(BF_MSI_CODE, false, MSICCDC_NO_CHECK_DIGIT);
  OnedLineOptions options;
  options.formats = BF_CODE_39 | BF_CODE_39_EXTENDED | BF_CODE_93 | BF_CODABAR | BF_ITF | BF_INDUSTRIAL_25 |
                    BF_MSI_CODE;
  options.formatSpecifications = records.List();
  OnedLineDecoder decoder(options);
  std::mt19937 rng(29);
  std::map<uint64_t, int> reads;
  for (int line = 0; line < 20000; ++line) {
    const bool twoWidth = line % 2 == 1;
    std::vector<float> widths = {100.f};
    const int runs = 31 + 2 * static_cast<int>(rng() % 50);
    for (int k = 0; k < runs; ++k) {
      const float jitter = static_cast<float>(rng() % 5) - 2.f;
      widths.push_back((twoWidth ? (rng() % 2 == 0 ? 10.f : 25.f) : 10.f * (1 + rng() % 4)) + jitter);
    }
    widths.push_back(100.f);
    // Every other line with symbol ends at two of its bars, where short
    // quiet zones count.
    OnedSymbolEnds ends;
    if (line % 4 >= 2) {
      const int a = 1 + 2 * static_cast<int>(rng() % static_cast<uint32_t>(runs / 2));
      const int b = 1 + 2 * static_cast<int>(rng() % static_cast<uint32_t>(runs / 2));
      ends = {std::min(a, b), std::max(a, b)};
    }
    OnedLineResult result;
    if (decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result, ends)) ++reads[result.format];
  }
  for (const auto& r : reads) ADD_FAILURE() << "format " << r.first << ": " << r.second << " reads";
}

TEST(MoreFormatsLine, BadRunListsGiveNothing) {
  const std::vector<double> code39 = fixtures::EncodeCode39("ORVEX", 3.0);
  std::vector<float> clean = fixtures::RenderElementWidths(code39, kModule3);
  const float huge = std::numeric_limits<float>::max() / 4.f;
  std::vector<std::vector<float>> lines;
  lines.push_back({30.f});                                    // one run
  lines.push_back({0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f});  // zero widths
  lines.push_back(std::vector<float>(400, huge));             // huge widths
  std::vector<float> withHuge = clean;
  withHuge[20] = huge;
  lines.push_back(withHuge);
  std::vector<float> withZero = clean;
  withZero[30] = 0.f;
  lines.push_back(withZero);
  // Truncated symbols of every format: the second half cut away.
  for (const std::vector<double>& e :
       {code39, fixtures::EncodeCodabar("123456", 'A', 'D', 2.5), fixtures::EncodeItf("123456", 2.5),
        fixtures::EncodeIndustrial25("1234", 2.5), Modules(fixtures::EncodeCode93("TRUNCATED")),
        Modules(fixtures::EncodeMsi("12345674"))}) {
    std::vector<float> w = fixtures::RenderElementWidths(e, kModule3);
    w.resize(w.size() / 2);
    w.push_back(300.f);
    lines.push_back(w);
  }
  OnedLineDecoder decoder;
  for (size_t i = 0; i < lines.size(); ++i) {
    OnedLineResult result;
    EXPECT_FALSE(decoder.Decode(lines[i].data(), static_cast<int>(lines[i].size()), false, result))
        << i << " read " << result.text;
    EXPECT_FALSE(decoder.Decode(lines[i].data(), static_cast<int>(lines[i].size()), true, result))
        << i << " read " << result.text;
  }
  // The same decoder still reads after the bad lines.
  OnedLineResult result;
  ASSERT_TRUE(decoder.Decode(clean.data(), static_cast<int>(clean.size()), false, result));
  EXPECT_EQ(result.text, "ORVEX");
}

// Every format's shortest symbols and a few longer ones, behind a stretch
// of random elements whose stray guards of every format lie on the line
// too: a start guard is searched only where some stop guard ends a chain's
// length beyond it, which must hold for each chain length a format allows.
TEST(MoreFormatsLine, EveryChainLengthReadsBesideStrayGuards) {
  using fixtures::EncodeCodabar;
  using fixtures::EncodeCode39;
  using fixtures::EncodeIndustrial25;
  using fixtures::EncodeItf;
  auto code128 = [](const std::string& text) {
    return Modules(fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(text)));
  };
  auto msi = [](const std::string& digits) { return Modules(fixtures::EncodeMsi(fixtures::MsiWithCheckDigits(digits, 2))); };
  const LineCase cases[] = {
      {"EAN-13", Modules(fixtures::EncodeEan13("400638133393")), kModule2, false, BF_EAN_13, "4006381333931"},
      {"EAN-8 reversed", Modules(fixtures::EncodeEan8("9638507")), kModule2, true, BF_EAN_8, "96385074"},
      {"UPC-E", Modules(fixtures::EncodeUpcE("0123456")), kModule3, false, BF_UPC_E, "01234565"},
      {"Code 128 one character", code128("A"), kModule2, false, BF_CODE_128, "A"},
      {"Code 128 two characters reversed", code128("AB"), kModule2, true, BF_CODE_128, "AB"},
      {"Code 128 three characters", code128("ABC"), kModule3, false, BF_CODE_128, "ABC"},
      {"Code 39 one character", EncodeCode39("A", 3.0), kModule2, false, BF_CODE_39, "A"},
      {"Code 39 two characters reversed", EncodeCode39("AB", 3.0), kModule2, true, BF_CODE_39, "AB"},
      {"Code 39 three characters", EncodeCode39("ABC", 2.5), kModule3, false, BF_CODE_39, "ABC"},
      {"Code 93 one character", Modules(fixtures::EncodeCode93("A")), kModule2, false, BF_CODE_93, "A"},
      {"Code 93 two characters reversed", Modules(fixtures::EncodeCode93("AB")), kModule3, true, BF_CODE_93, "AB"},
      {"Codabar one character", EncodeCodabar("1", 'A', 'B', 3.0), kModule2, false, BF_CODABAR, "1"},
      {"Codabar two characters reversed", EncodeCodabar("12", 'A', 'B', 3.0), kModule3, true, BF_CODABAR, "12"},
      {"Codabar three characters", EncodeCodabar("123", 'C', 'D', 2.5), kModule2, false, BF_CODABAR, "123"},
      {"ITF one pair", EncodeItf("12", 3.0), kModule2, false, BF_ITF, "12"},
      {"ITF two pairs reversed", EncodeItf("1234", 3.0), kModule3, true, BF_ITF, "1234"},
      {"ITF three pairs", EncodeItf("123456", 2.5), kModule2, false, BF_ITF, "123456"},
      {"Industrial 2 of 5 one digit", EncodeIndustrial25("7", 3.0), kModule3, false, BF_INDUSTRIAL_25, "7"},
      {"Industrial 2 of 5 two digits reversed", EncodeIndustrial25("42", 3.0), kModule2, true, BF_INDUSTRIAL_25,
       "42"},
      {"MSI two digits", msi("1"), kModule2, false, BF_MSI_CODE, fixtures::MsiWithCheckDigits("1", 2)},
      {"MSI three digits reversed", msi("12"), kModule3, true, BF_MSI_CODE, fixtures::MsiWithCheckDigits("12", 2)},
  };
  std::mt19937 rng(5);
  for (const LineCase& c : cases) {
    // A quiet zone, 41 elements of 1 to 3 modules from a bar on, then the
    // symbol from its own quiet zone (a space).
    std::vector<double> elements = {10.0};
    for (int k = 0; k < 41; ++k) elements.push_back(1.0 + static_cast<double>(rng() % 3));
    elements.insert(elements.end(), c.elements.begin(), c.elements.end());
    OnedLineResult result;
    const bool read = DecodeElements(elements, c.distortion, c.reversed, result);
    EXPECT_TRUE(read) << c.name;
    if (!read) continue;
    EXPECT_EQ(result.format, c.format) << c.name;
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.reversed, c.reversed) << c.name;
  }
}
