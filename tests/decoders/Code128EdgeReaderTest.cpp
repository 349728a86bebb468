// Code 128 read by its characters' edge-to-similar-edge distances: camera
// lines at 1.4-2.2 px per module under blur and JPEG-like noise that the
// module-based decode misses, and what must never read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "EdgeReaderChecks.h"
#include "FormatRecords.h"
#include "decoders/oned/Code128EdgeReader.h"
#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/BarcodeEncoders.h"

using namespace qvcode;

namespace {

// Element widths in modules of a label's line: background, the label's dark
// edge, a quiet zone of `quiet` modules, the symbol, the same on the far side.
std::vector<double> LabelLine(const std::vector<int>& values, double quiet = 3.0, int checkDelta = 0) {
  const std::vector<int> runs = fixtures::ModuleRuns(fixtures::EncodeCode128Values(values, checkDelta));
  std::vector<double> e = {6.0, 5.0, quiet};
  e.insert(e.end(), runs.begin() + 1, runs.end() - 1);
  e.insert(e.end(), {quiet, 5.0, 6.0});
  return e;
}

std::vector<double> LabelLine(const std::string& text) { return LabelLine(fixtures::Code128ValuesForText(text)); }

}  // namespace

TEST(Code128EdgeReader, BlurredCameraLinesReadOnlyByEdgeDistances) {
  struct Case {
    const char* name;
    const char* text;
    fixtures::CameraLine line;
    bool reversed;
  };
  // pixels per module, blur sigma, phase, grey noise, JPEG block noise, seed
  const Case cases[] = {
      {"AP9427 at 1.4 px, blur 0.6", "AP9427", {1.4, 0.6, 0.52, 0.03, 0.03, 4}, false},
      {"AP9427 at 1.5 px, blur 0.8", "AP9427", {1.5, 0.8, 0.26, 0.03, 0.03, 2}, false},
      {"AP9427 at 1.8 px, blur 1.0, reversed", "AP9427", {1.8, 1.0, 0.39, 0.03, 0.03, 3}, true},
      {"AP9427 at 2.2 px, blur 1.2, reversed", "AP9427", {2.2, 1.2, 0.13, 0.03, 0.03, 1}, true},
      {"FB1154-AP9427 at 1.6 px, blur 0.8, reversed", "FB1154-AP9427", {1.6, 0.8, 0.91, 0.03, 0.03, 7}, true},
      {"FB1154-AP9427 at 1.9 px, blur 0.8", "FB1154-AP9427", {1.9, 0.8, 0.52, 0.03, 0.03, 4}, false},
      {"FB1154-AP9427 at 2.2 px, blur 1.0, reversed", "FB1154-AP9427", {2.2, 1.0, 0.39, 0.03, 0.03, 3}, true},
      {"ORVEX-128 at 1.5 px, blur 0.8", "ORVEX-128", {1.5, 0.8, 0.26, 0.03, 0.03, 2}, false},
      {"LOT 4711 at 2.2 px, blur 1.2, reversed", "LOT 4711", {2.2, 1.2, 0.39, 0.03, 0.03, 3}, true},
      {"X7-220491 at 2.1 px, blur 1.2", "X7-220491", {2.1, 1.2, 0.78, 0.03, 0.03, 6}, false},
      {"FB1154-AP9427 at 2 px, blur 1.0", "FB1154-AP9427", {2.0, 1.0, 0.52, 0.03, 0.03, 4}, false},
      {"0123456789 at 2 px, blur 1.2, reversed", "0123456789", {2.0, 1.2, 0.39, 0.03, 0.03, 3}, true},
      {"X7-220491 at 1.8 px, blur 1.0", "X7-220491", {1.8, 1.0, 0.26, 0.03, 0.03, 2}, false},
      // A character whose own width blur has changed, read against the
      // characters before it.
      {"AP9427 at 1.7 px, blur 1.0, reversed", "AP9427", {1.7, 1.0, 0.91, 0.03, 0.03, 7}, true},
  };
  ReaderLineDecoders decoders(&OnedLineOptions::code128ByEdgeDistances);
  OnedLineDecoder& plain = *decoders.plain;
  OnedLineDecoder& without = *decoders.byModules;
  OnedLineDecoder& withDistances = *decoders.byDistances;
  for (const Case& c : cases) {
    std::vector<float> w = fixtures::CameraLineRunWidths(LabelLine(c.text), c.line);
    if (c.reversed) std::reverse(w.begin(), w.end());
    const int count = static_cast<int>(w.size());
    OnedLineResult r;
    EXPECT_FALSE(plain.Decode(w.data(), count, false, r) && r.text == c.text) << c.name << ": read without edges";
    EXPECT_FALSE(without.Decode(w.data(), count, false, r) && r.text == c.text) << c.name << ": read by modules";
    ASSERT_TRUE(withDistances.Decode(w.data(), count, false, r)) << c.name;
    EXPECT_EQ(r.format, BF_CODE_128) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.reversed, c.reversed) << c.name;
    // From the start's first bar (after background, edge, quiet zone) to
    // the stop's final bar, in the caller's order either way round.
    EXPECT_EQ(r.firstRun, 3) << c.name;
    EXPECT_EQ(r.lastRun, count - 4) << c.name;
    EXPECT_EQ(r.choiceTries, 1) << c.name;
    EXPECT_GE(r.score, 50) << c.name;
  }
}

TEST(Code128EdgeReader, WhatNoSymbolPrintsIsRefused) {
  // Each line differs from a symbol the reader reads (AP9427 at 2 px under
  // light blur) in one rule.
  const std::vector<int> values = fixtures::Code128ValuesForText("AP9427");
  std::vector<double> cutBeforeStopBar = LabelLine(values);
  cutBeforeStopBar.erase(cutBeforeStopBar.end() - 5, cutBeforeStopBar.end() - 3);  // the stop's last space and bar
  std::vector<double> widerCharacter = LabelLine(values);
  for (size_t k = 9; k < 15; ++k) widerCharacter[k] *= 1.3;  // the first data character
  std::vector<int> setChangeLast = {104, 33, 99};             // "A", then CODE C and the check
  struct Case {
    const char* name;
    std::vector<double> elements;
  };
  const Case cases[] = {
      {"the symbol as printed reads", LabelLine(values)},
      {"wrong check character", LabelLine(values, 3.0, 1)},
      {"quiet zones of one module", LabelLine(values, 1.0)},
      {"stop without its final bar", cutBeforeStopBar},
      {"one character 30 % wider", widerCharacter},
      {"a code-set change before the check", LabelLine(setChangeLast)},
      {"start and check alone", LabelLine(std::vector<int>{104})},
  };
  const fixtures::CameraLine line{2.0, 0.6, 0.3, 0.0, 0.0, 1};
  Code128EdgeReader reader;
  for (const Case& c : cases) {
    const std::vector<float> w = fixtures::CameraLineRunWidths(c.elements, line);
    OnedLineResult r;
    const bool read = reader.Read(w.data(), static_cast<int>(w.size()), false, true, r);
    EXPECT_EQ(read, &c == &cases[0]) << c.name << ": " << r.text;
  }
}

TEST(Code128EdgeReader, NoiseLinesGiveNoRead) {
  // Module noise of one to four modules, camera lines of blurred noise, and
  // lines of true Code 128 characters in random order (a start, data, a
  // random check character and the stop): the edge distances read each of
  // their characters, and only the check and the rules beside it stand
  // between them and a false read.
  std::mt19937 rng(53);
  Code128EdgeReader reader;
  ReaderLineDecoders decoders(&OnedLineOptions::code128ByEdgeDistances);
  int reads = 0;
  for (int line = 0; line < 20000; ++line) {
    const int kind = line % 3;
    const int runs = 31 + 2 * static_cast<int>(rng() % 50);
    std::vector<float> w;
    if (kind == 0) {
      w = ModuleNoiseWidths(rng, runs);
    } else {
      std::vector<double> elements;
      if (kind == 1) {
        elements = {6.0, 5.0, 3.0};
        for (int k = 0; k < runs; ++k) elements.push_back(1.0 + rng() % 4);
        elements.insert(elements.end(), {3.0, 5.0, 6.0});
      } else {
        std::vector<int> values = {103 + static_cast<int>(rng() % 3)};
        for (int k = 0; k < 2 + static_cast<int>(rng() % 8); ++k) values.push_back(static_cast<int>(rng() % 103));
        elements = LabelLine(values, 3.0, 1 + static_cast<int>(rng() % 102));
      }
      const fixtures::CameraLine camera{1.4 + 0.1 * (rng() % 9), 0.6 + 0.1 * (rng() % 7), 0.1 * (rng() % 10),
                                        0.03, 0.03, static_cast<uint32_t>(line)};
      w = fixtures::CameraLineRunWidths(elements, camera);
    }
    OnedLineResult r;
    if (reader.Read(w.data(), static_cast<int>(w.size()), false, true, r)) {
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
