// DataBar symbols read by the line decoder: encoded, drawn as run widths,
// distorted; noise and bad run lists give nothing.
#include <gtest/gtest.h>

#include <random>

#include "decoders/databar/DatabarLineReader.h"
#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/BarcodeEncoders.h"
#include "fixtures/DatabarEncoders.h"

namespace {

using namespace qvcode;

// Limiting the formats keeps another symbology from claiming a line, so a read or a refusal here
// comes from the DataBar formats.
OnedLineOptions DatabarOnly() {
  OnedLineOptions o;
  o.formats = kDatabarLineFormats;
  return o;
}

// An empty text means that the case checks just the format and the length of the result, not its
// digits.
struct SymbolCase {
  const char* name;
  std::string modules;
  uint64_t format;
  std::string text;
};

// The encoders take 13 digits and the reader returns the check digit as well. For 9999999999999
// the weighted sum is 7 x 27 + 6 x 9 = 243, so the check digit is 7. The expanded symbols also
// carry the identifier 01 in front, which makes 16 characters instead of 14.
std::vector<SymbolCase> Symbols() {
  return {
      {"omni GTIN", fixtures::EncodeDatabarOmni("0001234567890"), BF_GS1_DATABAR_OMNIDIRECTIONAL, "00012345678905"},
      {"omni highest", fixtures::EncodeDatabarOmni("9999999999999"), BF_GS1_DATABAR_OMNIDIRECTIONAL,
       "99999999999997"},
      {"limited GTIN", fixtures::EncodeDatabarLimited("0001234567890"), BF_GS1_DATABAR_LIMITED, "00012345678905"},
      {"limited leading 1", fixtures::EncodeDatabarLimited("1987654321098"), BF_GS1_DATABAR_LIMITED, ""},
      {"expanded GTIN", fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("0001234567890")),
       BF_GS1_DATABAR_EXPANDED, "0100012345678905"},
      // A data character that begins with a one-module bar before a wider
      // space looks like the right guard and its quiet zone.
      {"expanded GTIN, a character like the end",
       fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("1565405666695")),
       BF_GS1_DATABAR_EXPANDED, "0115654056666950"},
      {"expanded GTIN, another character like the end",
       fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("8478224828785")),
       BF_GS1_DATABAR_EXPANDED, "0184782248287857"},
  };
}

TEST(DatabarLine, SymbolsReadInBothDirectionsAndUnderDistortion) {
  OnedLineDecoder decoder(DatabarOnly());
  for (const SymbolCase& c : Symbols()) {
    ASSERT_FALSE(c.modules.empty()) << c.name;
    for (const fixtures::RunDistortion& d :
         {fixtures::RunDistortion{10.0, 0.0, 0.0, 1}, fixtures::RunDistortion{3.0, 0.35, 0.4, 2},
          fixtures::RunDistortion{1.65, 0.25, 0.2, 3}}) {
      for (bool reversed : {false, true}) {
        std::string m = c.modules;
        // The module string is turned round before it is drawn, so the distortion is applied to
        // the reversed symbol just as to the forward one.
        if (reversed) std::reverse(m.begin(), m.end());
        const std::vector<float> w = fixtures::RenderRunWidths(m, d);
        OnedLineResult r;
        // A failed read ends the test here, as the format and text checks below mean nothing
        // without a result.
        ASSERT_TRUE(decoder.Decode(w.data(), static_cast<int>(w.size()), false, r))
            << c.name << " module " << d.moduleWidth << (reversed ? " reversed" : "");
        EXPECT_EQ(r.format, c.format) << c.name;
        if (!c.text.empty()) {
          EXPECT_EQ(r.text, c.text) << c.name;
        }
        // This also covers the case whose expected text is left empty.
        EXPECT_EQ(r.text.size(), c.format == BF_GS1_DATABAR_EXPANDED ? 16u : 14u) << c.name;
      }
    }
  }
}

TEST(DatabarLine, WrongChecksumsGiveNoRead) {
  OnedLineDecoder decoder(DatabarOnly());
  // The same item number reads when its checksum is unchanged, so the checksum shift of 1, 3 or 5
  // is what must cause the refusal.
  const std::string symbols[] = {
      fixtures::EncodeDatabarOmni("0001234567890", 1), fixtures::EncodeDatabarLimited("0001234567890", 3),
      fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("0001234567890"), 5)};
  for (const std::string& m : symbols) {
    // An encoder that returned nothing would also give no read, and the test would pass without
    // testing a checksum.
    ASSERT_FALSE(m.empty());
    const std::vector<float> w = fixtures::RenderRunWidths(m, {10.0, 0.0, 0.0, 1});
    OnedLineResult r;
    EXPECT_FALSE(decoder.Decode(w.data(), static_cast<int>(w.size()), false, r)) << r.text;
  }
}

TEST(DatabarLine, TruncatedSymbolsGiveNoRead) {
  OnedLineDecoder decoder(DatabarOnly());
  for (const SymbolCase& c : Symbols()) {
    const std::vector<float> whole = fixtures::RenderRunWidths(c.modules, {10.0, 0.0, 0.0, 1});
    // At least three runs are always cut off. Stepping by three makes keep odd and even in turn,
    // so the cut falls after runs of both colours.
    for (size_t keep = 3; keep + 2 < whole.size(); keep += 3) {
      std::vector<float> w(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
      // The closing run is ten modules wide, like a quiet zone, so the cut symbol looks finished
      // and must be refused for what it lacks.
      w.push_back(100.f);
      OnedLineResult r;
      EXPECT_FALSE(decoder.Decode(w.data(), static_cast<int>(w.size()), false, r)) << c.name << " " << keep;
    }
  }
}

TEST(DatabarLine, TwentyThousandNoiseLinesGiveNoRead) {
  OnedLineDecoder decoder(DatabarOnly());
  std::mt19937 rng(11);
  // Even lines draw from the narrow range, close to the widths of real elements; odd lines mix in
  // runs of up to ten modules. Both are scaled by 1.65, the smallest module in the distortion
  // test.
  std::uniform_real_distribution<float> narrow(0.8f, 4.5f), wide(0.8f, 10.f);
  int reads = 0;
  for (int line = 0; line < 20000; ++line) {
    std::vector<float> w;
    w.push_back(30.f);
    // A line has 40 to 119 noise runs between two wide ones that stand in for quiet zones.
    const int runs = 40 + static_cast<int>(rng() % 80);
    for (int k = 0; k < runs; ++k) w.push_back(line % 2 == 0 ? narrow(rng) * 1.65f : wide(rng) * 1.65f);
    w.push_back(30.f);
    OnedLineResult r;
    if (decoder.Decode(w.data(), static_cast<int>(w.size()), false, r)) ++reads;
  }
  EXPECT_EQ(reads, 0);
}

// The reader keeps its trial units from line to line: each line reads as
// a fresh reader reads it, whatever the lines before it decoded (noise whose
// windows decode as characters, symbols cut short, other symbols).
TEST(DatabarLine, EachLineReadsAsAFreshReaderReadsIt) {
  // Each symbol and distortion adds three lines in this order: the whole symbol, its first half,
  // then noise. A symbol's leftovers are thus followed by lines that could wrongly pick them up.
  std::vector<std::vector<float>> lines;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> element(0.8f, 4.f);
  for (const SymbolCase& c : Symbols()) {
    for (const fixtures::RunDistortion& d :
         {fixtures::RunDistortion{1.65, 0.25, 0.2, 7}, fixtures::RunDistortion{3.0, 0.35, 0.4, 8}}) {
      std::vector<float> w = fixtures::RenderRunWidths(c.modules, d);
      lines.push_back(w);
      // Cut short after its first characters, then noise at the symbol's module.
      w.resize(w.size() / 2);
      w.push_back(30.f);
      lines.push_back(w);
      // The noise is scaled to the module of the symbol before it, so its windows are of a size
      // that can pass for characters.
      std::vector<float> noise = {30.f};
      for (int k = 0; k < 60; ++k) noise.push_back(element(rng) * static_cast<float>(d.moduleWidth));
      noise.push_back(30.f);
      lines.push_back(noise);
    }
  }
  // This decoder lives through the whole loop, while the one it is compared with is built anew for
  // each line.
  OnedLineDecoder kept(DatabarOnly());
  int reads = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    OnedLineDecoder fresh(DatabarOnly());
    OnedLineResult a, b;
    const bool readKept = kept.Decode(lines[i].data(), static_cast<int>(lines[i].size()), false, a);
    const bool readFresh = fresh.Decode(lines[i].data(), static_cast<int>(lines[i].size()), false, b);
    // Both must agree on whether the line reads; the comparisons below then cover the result
    // itself, down to its run positions and score.
    ASSERT_EQ(readKept, readFresh) << "line " << i;
    EXPECT_EQ(a.format, b.format) << "line " << i;
    EXPECT_EQ(a.text, b.text) << "line " << i;
    EXPECT_EQ(a.firstRun, b.firstRun) << "line " << i;
    EXPECT_EQ(a.lastRun, b.lastRun) << "line " << i;
    EXPECT_EQ(a.score, b.score) << "line " << i;
    // Seven symbols at two distortions give 42 lines, of which 14 are whole. The total must be
    // exactly 14, so a half symbol or a noise line that read would fail the test too.
    reads += readKept ? 1 : 0;
  }
  // Every whole symbol read (the lines are no test of noise alone).
  EXPECT_EQ(reads, 2 * static_cast<int>(Symbols().size()));
}

TEST(DatabarLine, BadRunListsNeverCrash) {
  // One reader serves all the lists, so whatever it keeps from a bad list is there when the next
  // one comes.
  DatabarLineReader reader;
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    // The list can be empty, and its length may be odd or even.
    std::vector<OnedRun> runs(static_cast<size_t>(rng() % 120));
    for (size_t k = 0; k < runs.size(); ++k) {
      // About one run in seven gets a colour that is neither space nor bar, which also breaks the
      // alternation of the two.
      runs[k].colour = rng() % 7 == 0 ? 17 : (k % 2 == 0 ? kSpaceColour : kBarColour);
      const int kind = static_cast<int>(rng() % 4);
      // A quarter of the widths are zero, a quarter lie from -49 to 0, and the rest from 0 to 119,
      // so sums of widths can be zero or negative.
      runs[k].width = kind == 0 ? 0 : kind == 1 ? -static_cast<int>(rng() % 50) : static_cast<int>(rng() % 120);
      runs[k].level = static_cast<int>(rng() % 20000) - 5000;
    }
    OnedLineResult r;
    reader.Read(runs.data(), static_cast<int>(runs.size()), kDatabarLineFormats, r);
  }
  OnedLineResult r;
  // The count claims 50 runs behind a null pointer, so the reader has to refuse before it looks at
  // a run.
  EXPECT_FALSE(reader.Read(nullptr, 50, kDatabarLineFormats, r));
}

}  // namespace
