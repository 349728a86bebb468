// EAN-13, UPC-A and EAN-8 read by their digits' edge-to-similar-edge
// distances: camera lines at 1.4-2 px per module under blur and JPEG-like
// noise that the module-based decode misses, and what must never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "EdgeReaderChecks.h"
#include "FormatRecords.h"
#include "decoders/oned/EanUpcEdgeReader.h"
#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/BarcodeEncoders.h"

using namespace qvcode;

namespace {

// Element widths in modules of a label's line: background, the label's dark
// edge, a quiet zone of `quiet` modules, the symbol (a module string with
// its quiet zones), the same on the far side.
std::vector<double> LabelLine(const std::string& modules, double quiet = 3.0) {
  const std::vector<int> runs = fixtures::ModuleRuns(modules);
  std::vector<double> e = {6.0, 5.0, quiet};
  e.insert(e.end(), runs.begin() + 1, runs.end() - 1);
  e.insert(e.end(), {quiet, 5.0, 6.0});
  return e;
}

// The module string of a text as the reader reports it: 13 digits EAN-13,
// 12 UPC-A, 8 EAN-8, each with its check digit as given.
std::string Encode(const std::string& text) {
  if (text.size() == 8) return fixtures::EncodeEan8(text);
  if (text.size() == 12) return fixtures::EncodeUpcA(text);
  return fixtures::EncodeEan13(text);
}

uint64_t FormatOf(const std::string& text) {
  return text.size() == 8 ? BF_EAN_8 : text.size() == 12 ? BF_UPC_A : BF_EAN_13;
}

// A camera line of 3 % grey noise and 3 % JPEG block noise; phase and seed
// from `k`.
fixtures::CameraLine Camera(double pixelsPerModule, double blur, int k) {
  return {pixelsPerModule, blur, 0.13 * k, 0.03, 0.03, static_cast<uint32_t>(k + 1)};
}

// A module string's digit at `digit` (0 = first left-half digit) drawn
// mirrored: an L digit becomes its G twin, and the other way round.
std::string MirrorLeftDigit(std::string modules, size_t digit) {
  const size_t at = static_cast<size_t>(fixtures::kQuietModules) + 3 + 7 * digit;
  std::string d = modules.substr(at, 7);
  std::reverse(d.begin(), d.end());
  for (char& c : d) c = c == '1' ? '0' : '1';
  return modules.replace(at, 7, d);
}

}  // namespace

TEST(EanUpcEdgeReader, BlurredCameraLinesReadOnlyByEdgeDistances) {
  struct Case {
    const char* name;
    const char* text;
    double pixelsPerModule, blur;
    int k;  // phase 0.13 k, seed k + 1
    bool reversed;
  };
  const Case cases[] = {
      {"EAN-13 at 1.6 px, blur 0.8", "4006381333931", 1.6, 0.8, 8, false},
      {"EAN-13 at 1.8 px, blur 1.0", "4006381333931", 1.8, 1.0, 6, false},
      {"EAN-13 at 1.9 px, blur 1.0", "4006381333931", 1.9, 1.0, 0, false},
      {"EAN-13 at 1.8 px, blur 1.0, reversed", "4749618163931", 1.8, 1.0, 7, true},
      {"UPC-A at 1.5 px, blur 0.8", "036000291452", 1.5, 0.8, 7, false},
      {"UPC-A at 2 px, blur 1.2, reversed", "036000291452", 2.0, 1.2, 7, true},
      {"UPC-A at 1.8 px, blur 1.0", "020260858425", 1.8, 1.0, 0, false},
      {"UPC-A at 2 px, blur 1.2, reversed", "020260858425", 2.0, 1.2, 6, true},
      {"EAN-8 at 1.4 px, blur 0.6", "96385074", 1.4, 0.6, 1, false},
      {"EAN-8 at 1.9 px, blur 1.0, reversed", "96385074", 1.9, 1.0, 8, true},
      {"EAN-8 at 2 px, blur 1.2", "96385074", 2.0, 1.2, 0, false},
      {"EAN-8 at 1.7 px, blur 0.8, reversed", "55123457", 1.7, 0.8, 2, true},
      {"EAN-8 at 2 px, blur 1.2", "55123457", 2.0, 1.2, 8, false},
  };
  ReaderLineDecoders decoders(&OnedLineOptions::eanUpcByEdgeDistances);
  OnedLineDecoder& plain = *decoders.plain;
  OnedLineDecoder& without = *decoders.byModules;
  OnedLineDecoder& withDistances = *decoders.byDistances;
  for (const Case& c : cases) {
    std::vector<float> w =
        fixtures::CameraLineRunWidths(LabelLine(Encode(c.text)), Camera(c.pixelsPerModule, c.blur, c.k));
    if (c.reversed) std::reverse(w.begin(), w.end());
    const int count = static_cast<int>(w.size());
    OnedLineResult r;
    EXPECT_FALSE(plain.Decode(w.data(), count, false, r)) << c.name << ": read without edges";
    EXPECT_FALSE(without.Decode(w.data(), count, false, r)) << c.name << ": read by modules";
    ASSERT_TRUE(withDistances.Decode(w.data(), count, false, r)) << c.name;
    EXPECT_EQ(r.format, FormatOf(c.text)) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.reversed, c.reversed) << c.name;
    // From the start guard's first bar (after background, edge, quiet zone)
    // to the end guard's last bar, in the caller's order either way round.
    EXPECT_EQ(r.firstRun, 3) << c.name;
    EXPECT_EQ(r.lastRun, count - 4) << c.name;
    EXPECT_GE(r.score, 50) << c.name;
    // The module list is the symbol's: 95 or 67 modules from bar to bar.
    int modules = 0;
    for (int32_t m : r.modules) modules += m;
    EXPECT_EQ(modules, FormatOf(c.text) == BF_EAN_8 ? 67 : 95) << c.name;
  }
}

TEST(EanUpcEdgeReader, WhatNoSymbolPrintsIsRefused) {
  // Each line differs from a symbol the reader reads (at 2 px per module
  // under light blur) in one rule.
  const std::string ean13 = fixtures::EncodeEan13("4006381333931");
  const std::string ean8 = fixtures::EncodeEan8("96385074");
  std::vector<double> widerDigit = LabelLine(ean13);
  for (size_t k = 6; k < 10; ++k) widerDigit[k] *= 1.3;  // the first left-half digit
  std::vector<double> noMiddleBar = LabelLine(ean13);
  const size_t middle = 3 + 3 + 24;  // background, edge, quiet zone, start guard, six digits
  noMiddleBar[middle] += noMiddleBar[middle + 1] + noMiddleBar[middle + 2];
  noMiddleBar.erase(noMiddleBar.begin() + static_cast<std::ptrdiff_t>(middle) + 1,
                    noMiddleBar.begin() + static_cast<std::ptrdiff_t>(middle) + 3);
  struct Case {
    const char* name;
    std::vector<double> elements;
    uint64_t formats;
  };
  const Case cases[] = {
      {"the EAN-13 as printed reads", LabelLine(ean13), kOnedLineFormats},
      {"the EAN-8 as printed reads", LabelLine(ean8), kOnedLineFormats},
      {"wrong check digit", LabelLine(fixtures::EncodeEan13("4006381333932")), kOnedLineFormats},
      {"EAN-8 wrong check digit", LabelLine(fixtures::EncodeEan8("96385075")), kOnedLineFormats},
      {"quiet zones of one module", LabelLine(ean13, 1.0), kOnedLineFormats},
      {"one digit 30 % wider", widerDigit, kOnedLineFormats},
      {"a middle guard without its middle bar", noMiddleBar, kOnedLineFormats},
      // G for L on the first left digit: no leading digit has that parity.
      {"a left-half parity outside the table", LabelLine(MirrorLeftDigit(ean13, 0)), kOnedLineFormats},
      {"an EAN-8 digit of even parity", LabelLine(MirrorLeftDigit(ean8, 2)), kOnedLineFormats},
      {"EAN-13 not asked for", LabelLine(ean13), BF_EAN_8 | BF_UPC_A | BF_CODE_128},
  };
  const fixtures::CameraLine line{2.0, 0.6, 0.3, 0.0, 0.0, 1};
  EanUpcEdgeReader reader;
  for (const Case& c : cases) {
    const std::vector<float> w = fixtures::CameraLineRunWidths(c.elements, line);
    OnedLineResult r;
    const bool read = reader.Read(w.data(), static_cast<int>(w.size()), false, c.formats, true, r);
    EXPECT_EQ(read, &c == &cases[0] || &c == &cases[1]) << c.name << ": " << r.text;
  }
}

TEST(EanUpcEdgeReader, LeadingZeroReadsAsUpcAWhereAsked) {
  const std::vector<float> w =
      fixtures::CameraLineRunWidths(LabelLine(Encode("036000291452")), {2.0, 0.6, 0.3, 0.0, 0.0, 1});
  struct Case {
    uint64_t formats;
    bool read;
    uint64_t format;
    const char* text;
  };
  const Case cases[] = {{BF_EAN_13 | BF_UPC_A, true, BF_UPC_A, "036000291452"},
                        {BF_EAN_13, true, BF_EAN_13, "0036000291452"},
                        {BF_UPC_A, true, BF_UPC_A, "036000291452"},
                        {BF_EAN_8 | BF_CODE_128, false, 0, ""}};
  EanUpcEdgeReader reader;
  for (const Case& c : cases) {
    OnedLineResult r;
    EXPECT_EQ(reader.Read(w.data(), static_cast<int>(w.size()), false, c.formats, false, r), c.read) << c.formats;
    EXPECT_EQ(r.format, c.format) << c.formats;
    EXPECT_EQ(r.text, c.text) << c.formats;
  }
}

TEST(EanUpcEdgeReader, EdgeDistancesVouchForAWeakReadOfTheSameText) {
  // Light blur at 1.4 px: the module-based decode reads the text, weakly;
  // the edge distances read it too, and the line's read scores as they do.
  ReaderLineDecoders decoders(&OnedLineOptions::eanUpcByEdgeDistances);
  EanUpcEdgeReader reader;
  struct Case {
    const char* text;
    int k;
  };
  for (const Case& c : {Case{"4006381333931", 3}, Case{"4749618163931", 0}}) {
    const std::vector<float> w = fixtures::CameraLineRunWidths(LabelLine(Encode(c.text)), Camera(1.4, 0.6, c.k));
    const int count = static_cast<int>(w.size());
    OnedLineResult weak, vouched, edges;
    ASSERT_TRUE(decoders.byModules->Decode(w.data(), count, false, weak)) << c.text;
    ASSERT_TRUE(decoders.byDistances->Decode(w.data(), count, false, vouched)) << c.text;
    ASSERT_TRUE(reader.Read(w.data(), count, false, kOnedLineFormats, true, edges)) << c.text;
    EXPECT_EQ(vouched.text, weak.text) << c.text;
    EXPECT_EQ(vouched.text, c.text) << c.text;
    EXPECT_LT(weak.score, edges.score) << c.text;
    EXPECT_EQ(vouched.score, edges.score) << c.text;
    EXPECT_EQ(vouched.firstRun, weak.firstRun) << c.text;
    EXPECT_EQ(vouched.lastRun, weak.lastRun) << c.text;
    EXPECT_EQ(vouched.modules, weak.modules) << c.text;
  }
}

TEST(EanUpcEdgeReader, NoiseLinesGiveNoRead) {
  // Module noise of one to four modules, camera lines of blurred noise, and
  // camera lines of true EAN-13 and EAN-8 digits with a wrong check digit:
  // the edge distances read each of their digits, and only the check and
  // the rules beside it stand between them and a false read. The lines
  // the reader's edge decoder reads it reads as before or by edge distances.
  // ORVEX_NOISE_LINES sets the count (offline runs take far more).
  const char* countText = std::getenv("ORVEX_NOISE_LINES");
  const int lines = countText != nullptr ? std::max(1, std::atoi(countText)) : 20000;
  std::mt19937 rng(61);
  EanUpcEdgeReader reader;
  ReaderLineDecoders decoders(&OnedLineOptions::eanUpcByEdgeDistances);
  int reads = 0;
  for (int line = 0; line < lines; ++line) {
    const int kind = line % 3;
    std::vector<float> w;
    if (kind == 0) {
      w = ModuleNoiseWidths(rng, 31 + 2 * static_cast<int>(rng() % 50));
    } else {
      std::vector<double> elements;
      if (kind == 1) {
        // As many runs as the symbols hold, and guards of single modules.
        const int runs = rng() % 2 == 0 ? 59 : 43;
        elements = {6.0, 5.0, 3.0};
        for (int k = 0; k < runs; ++k) {
          const bool guard = k < 3 || k >= runs - 3 || std::abs(k - runs / 2) <= 2;
          elements.push_back(guard ? 1.0 : 1.0 + rng() % 4);
        }
        elements.insert(elements.end(), {3.0, 5.0, 6.0});
      } else {
        const bool eight = rng() % 3 == 0;
        std::string digits;
        for (size_t k = 0; k + 1 < (eight ? 8u : 13u); ++k) digits.push_back(static_cast<char>('0' + rng() % 10));
        const char check = fixtures::EanCheckDigit(digits);
        digits.push_back(static_cast<char>('0' + (check - '0' + 1 + static_cast<int>(rng() % 9)) % 10));
        elements = LabelLine(eight ? fixtures::EncodeEan8(digits) : fixtures::EncodeEan13(digits));
      }
      const fixtures::CameraLine camera{1.4 + 0.1 * (rng() % 7), 0.6 + 0.1 * (rng() % 7), 0.1 * (rng() % 10),
                                        0.03, 0.03, static_cast<uint32_t>(line)};
      w = fixtures::CameraLineRunWidths(elements, camera);
    }
    OnedLineResult r;
    if (reader.Read(w.data(), static_cast<int>(w.size()), false, kOnedLineFormats, true, r)) {
      ++reads;
      ADD_FAILURE() << "line " << line << " reads " << r.text;
    }
    // The reader's edge decoder on every tenth line, with symbol ends on
    // half of them, reads what it read without the edge distances.
    if (line % 10 == 0) {
      ExpectEdgeDecoderReadsAsBefore(*decoders.byDistances, *decoders.byModules, w, line % 20 == 0, line);
    }
  }
  EXPECT_EQ(reads, 0);
}
