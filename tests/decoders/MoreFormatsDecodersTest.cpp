// The Code 39, Code 93, Codabar, ITF / Industrial 2 of 5 and MSI decoders
// on hand-made chains and windows: their tables, character choice, text
// rules and check characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoders/oned/CodabarFragmentDecoder.h"
#include "decoders/oned/Code39FragmentDecoder.h"
#include "decoders/oned/Code93FragmentDecoder.h"
#include "decoders/oned/FragmentDecoder.h"
#include "decoders/oned/ItfIndustrialFragmentDecoder.h"
#include "decoders/oned/MsiFragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"

using namespace qvcode;

namespace {

// A scan state whose chain is built unit by unit; every candidate scores 100.
struct ChainBuilder {
  OnedScanState scan;

  explicit ChainBuilder(uint64_t format, uint64_t enabled = 0) {
    scan.format = format;
    scan.enabledFormats = enabled != 0 ? enabled : format;
  }
  OnedUnit& Add(int kind, int value, const int32_t* modules, int elements) {
    int32_t index = 0;
    OnedUnit& unit = scan.AppendOnedUnit(index);
    unit.kind = kind;
    OnedPattern& c = unit.candidates[0][0];
    c.elementCount = elements;
    std::copy(modules, modules + elements, c.modules);
    c.value = value;
    c.score = c.rawScore = 100;
    unit.score = 100;
    scan.chain.push_back(index);
    return unit;
  }
};

// Code 39 chain of alphabet characters between '*' guards (or a given start row).
ChainBuilder Code39Chain(const std::string& text, uint64_t enabled, const int32_t* startRow = nullptr) {
  static const int32_t kStar[9] = {1, 3, 1, 1, 3, 1, 3, 1, 1};
  OnedPatternTable table;
  Code39FragmentDecoder().GetPatternTables(table, false);
  ChainBuilder b(BF_CODE_39, enabled);
  b.Add(kUnitStartGuard, 7, startRow != nullptr ? startRow : kStar, 9);
  for (char c : text) {
    const int row = static_cast<int>(std::string(kCode39Alphabet).find(c));
    b.Add(kUnitCharacter, row, table.Row(row), 9);
  }
  b.Add(kUnitStopGuard, 5, kStar, 9);
  return b;
}

std::string Code39Text(ChainBuilder b, bool* ok = nullptr) {
  OnedChainText out;
  const bool read = Code39FragmentDecoder().DecodeCharactersToText(b.scan, {}, out);
  if (ok != nullptr) *ok = read;
  return out.text;
}

// A context over widths alone, for the character matchers.
struct WindowContext {
  OnedScanState scan;
  OnedDecodeSettings settings;
  FragmentContext ctx;
  WindowContext(uint64_t format, int narrow, int wide) {
    scan.format = format;
    settings.format = format;
    settings.narrowWidth = narrow;
    settings.wideWidth = wide;
    settings.twoWidthMode = narrow > 0 ? 1 : 0;
    settings.runModuleWidth = narrow > 0 ? narrow : 10;
    ctx.scanState = &scan;
    ctx.settings = &settings;
  }
};

std::vector<OnedRun> RunsOf(const std::vector<int>& widths, const std::vector<int>& modules) {
  std::vector<OnedRun> runs;
  for (size_t k = 0; k < widths.size(); ++k) {
    OnedRun r;
    r.width = widths[k];
    r.modules = modules.empty() ? std::max(1, widths[k] / 10) : modules[k];
    r.colour = k % 2 == 0 ? kSpaceColour : kBarColour;
    runs.push_back(r);
  }
  return runs;
}

}  // namespace

TEST(MoreFormatsTables, DerivedTablesHoldWhatTheRowsGive) {
  const Code39TableFacts c39 = GetCode39TableFacts();
  EXPECT_EQ(c39.rowsWithThreeWide, 43);
  EXPECT_TRUE(c39.masksDistinct);
  EXPECT_LE(c39.largestMask, 448);
  const Code93TableFacts c93 = GetCode93TableFacts();
  EXPECT_TRUE(c93.rowsOfNineModules);
  EXPECT_TRUE(c93.pairSumsNameOneRow);
  EXPECT_EQ(c93.groupCount, 8);
  EXPECT_LE(c93.largestGroup, 12);
  const CodabarTableFacts codabar = GetCodabarTableFacts();
  EXPECT_EQ(codabar.dataRowsInLookup, 16);
  EXPECT_LE(codabar.largestMask, 96);
  const TwoOfFiveTableFacts twoOfFive = GetTwoOfFiveTableFacts();
  EXPECT_EQ(twoOfFive.rowsWithTwoWide, 10);
  EXPECT_TRUE(twoOfFive.masksDistinct);
}

TEST(Code39Decoder, FullAsciiPairsByTheReading) {
  struct Case {
    const char* name;
    std::string symbol;
    uint64_t enabled;
    std::string text;
  };
  const Case cases[] = {
      {"$A is byte 1 in full ASCII", "$A", BF_CODE_39_EXTENDED, std::string(1, '\x01')},
      {"$A stays two characters plain", "$A", BF_CODE_39, "$A"},
      {"%1 keeps the percent sign", "X%1", BF_CODE_39_EXTENDED, "X%1"},
      {"both enabled: +1 makes the symbol plain", "+A+1", BF_CODE_39 | BF_CODE_39_EXTENDED, "+A+1"},
      {"both enabled: pairs only read as full ASCII", "+A/Z", BF_CODE_39 | BF_CODE_39_EXTENDED, "a:"},
      {"%U is NUL, %V the at sign", "%U%V", BF_CODE_39_EXTENDED, std::string("\0@", 2)},
      {"a shift at the end stays", "AB$", BF_CODE_39_EXTENDED, "AB$"},
  };
  for (const Case& c : cases) EXPECT_EQ(Code39Text(Code39Chain(c.symbol, c.enabled)), c.text) << c.name;
}

TEST(Code39Decoder, DecisionByteFollowsTheSymbol) {
  ChainBuilder plain = Code39Chain("+1", BF_CODE_39 | BF_CODE_39_EXTENDED);
  OnedChainText out;
  ASSERT_TRUE(Code39FragmentDecoder().DecodeCharactersToText(plain.scan, {}, out));
  EXPECT_EQ(plain.scan.fullAscii, 0);
  EXPECT_FALSE(out.fullAscii);
  ChainBuilder pair = Code39Chain("+A", BF_CODE_39 | BF_CODE_39_EXTENDED);
  ASSERT_TRUE(Code39FragmentDecoder().DecodeCharactersToText(pair.scan, {}, out));
  EXPECT_EQ(pair.scan.fullAscii, 1);
  EXPECT_TRUE(out.fullAscii);
  EXPECT_EQ(out.secondText, "+A");  // the plain characters
  // Module list: nine widths and a gap per character, nine for the stop.
  EXPECT_EQ(out.modules.size(), 10u * 3 + 9);
}

TEST(Code39Decoder, GuardMatchingADataCharacterActsAsItsShift) {
  OnedPatternTable table;
  Code39FragmentDecoder().GetPatternTables(table, false);
  const int32_t* plusRow = table.Row(41);  // '+'
  ASSERT_EQ(kCode39Alphabet[41], '+');
  EXPECT_EQ(Code39Text(Code39Chain("AB", BF_CODE_39_EXTENDED, plusRow)), "aB");
  EXPECT_EQ(Code39Text(Code39Chain("AB", BF_CODE_39_EXTENDED)), "AB");
}

TEST(Code39Decoder, WideElementsFromTheWidestThree) {
  OnedPatternTable table;
  Code39FragmentDecoder().GetPatternTables(table, false);
  struct Case {
    const char* name;
    std::vector<int32_t> widths;
    int value;  // -1: no candidate
  };
  const Case cases[] = {
      {"two wide bars and a wide space: 'A'", {30, 10, 10, 10, 10, 30, 10, 10, 30}, 10},
      {"three wide spaces: '$'", {10, 30, 10, 30, 10, 30, 10, 10, 10}, 39},
      {"three wide spaces, one bar as wide: none", {10, 30, 30, 30, 10, 30, 10, 10, 10}, -1},
      {"wide and narrow too close: none", {18, 10, 10, 10, 10, 14, 10, 10, 16}, -1},
  };
  for (const Case& c : cases) {
    WindowContext w(BF_CODE_39, 10, 30);
    w.ctx.table = table;
    OnedUnit unit;
    OnedUnit second;
    bool f1 = false, f2 = false;
    int counter = 0;
    const bool found =
        Code39FragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, c.widths.data(), 9, f1, f2, counter, unit, second);
    EXPECT_EQ(found, c.value >= 0) << c.name;
    if (found) {
      EXPECT_EQ(unit.candidates[0][0].value, c.value) << c.name;
    }
  }
}

TEST(Code39AndCodabar, QuietZoneBounds) {
  const std::vector<OnedRun> runs = RunsOf(std::vector<int>(40, 10), {});
  // Levels all below the threshold: the bounds come from the margins alone.
  const auto code39Back = Code39FragmentDecoder().FindQuietZoneBound(runs.data(), 0, 11, false, BF_CODE_39, 0);
  EXPECT_LE(code39Back.first, 11 - 8);
  const auto code39Forward = Code39FragmentDecoder().FindQuietZoneBound(runs.data(), 0, 11, true, BF_CODE_39, 0);
  EXPECT_GE(code39Forward.second, 10);
  const auto codabarBack = CodabarFragmentDecoder().FindQuietZoneBound(runs.data(), 0, 11, false, BF_CODABAR, 0);
  EXPECT_LE(codabarBack.first, 11 - 10);
  const auto tooFew = Code39FragmentDecoder().FindQuietZoneBound(runs.data(), 0, 1, true, BF_CODE_39, 0);
  EXPECT_EQ(tooFew, std::make_pair(-1, -1));
}

TEST(Code93Decoder, CheckWeightsRestart) {
  // 21 characters of value 1: C weighs 1..20 then 1 again (211 mod 47 = 23, 'N').
  EXPECT_EQ(Code93CheckCharacter(std::string(21, '1'), 20), 'N');
  // 16 characters of value 1: K weighs 1..15 then 1 (121 mod 47 = 27, 'R').
  EXPECT_EQ(Code93CheckCharacter(std::string(16, '1'), 15), 'R');
  EXPECT_EQ(Code93CheckCharacter("", 20), '0');
}

TEST(Code93Decoder, TextRules) {
  OnedPatternTable table;
  Code93FragmentDecoder().GetPatternTables(table, false);
  static const int32_t kStart[6] = {1, 1, 1, 1, 4, 1};
  static const int32_t kStop[7] = {1, 1, 1, 1, 4, 1, 1};
  auto chain = [&](const std::string& data, int checkDelta) {
    ChainBuilder b(BF_CODE_93);
    b.Add(kUnitStartGuard, 2, kStart, 6);
    std::string characters = data;
    const char c = Code93CheckCharacter(characters, 20);
    const int cValue = static_cast<int>((std::string(kCode93Alphabet).find(c) + checkDelta) % 47);
    characters.push_back(kCode93Alphabet[cValue]);
    characters.push_back(Code93CheckCharacter(characters, 15));
    for (char ch : characters) {
      const int row = static_cast<int>(std::string(kCode93Alphabet).find(ch));
      b.Add(kUnitCharacter, row, table.Row(row), 6);
    }
    b.Add(kUnitStopGuard, 2, kStop, 7);
    return b;
  };
  struct Case {
    const char* name;
    std::string data;
    int checkDelta;
    bool read;
    std::string text;
  };
  const Case cases[] = {
      {"check characters stay out of the text", "TEST93", 0, true, "TEST93"},
      {"shift pair d A is 'a'", "dAdB", 0, true, "ab"},
      {"a shift as the last character stays its letter", "Xa", 0, true, "Xa"},
      {"a shift pair outside the table keeps the character", "c1", 0, true, "1"},
      {"wrong C", "TEST93", 1, false, ""},
  };
  for (const Case& c : cases) {
    ChainBuilder b = chain(c.data, c.checkDelta);
    OnedChainText out;
    EXPECT_EQ(Code93FragmentDecoder().DecodeCharactersToText(b.scan, {}, out), c.read) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    if (!c.read) {
      EXPECT_TRUE(out.modules.empty()) << c.name;
    }
  }
}

TEST(Code93Decoder, WindowTooNarrowForAModuleIsRefused) {
  OnedPatternTable table;
  Code93FragmentDecoder().GetPatternTables(table, false);
  WindowContext w(BF_CODE_93, -1, -1);
  w.ctx.table = table;
  w.settings.moduleWidth = 0;
  const int32_t widths[6] = {1, 1, 1, 1, 2, 1};  // sum 7: (sum) / 9 is 0
  OnedUnit unit;
  OnedUnit second;
  bool f1 = false, f2 = false;
  int counter = 0;
  EXPECT_FALSE(Code93FragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, widths, 6, f1, f2, counter, unit, second));
  EXPECT_EQ(Code93PreselectionKey(widths, 0), -1);
  // A window of nine modules of 10 units reads.
  const int32_t good[6] = {10, 30, 10, 10, 10, 20};  // '0'
  w.settings.moduleWidth = 0;
  ASSERT_TRUE(Code93FragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, good, 6, f1, f2, counter, unit, second));
  EXPECT_EQ(unit.candidates[0][0].value, 0);
}

// Guards as a camera line measures them at 1.65 px per module (widths of
// 10 units per module of the line's estimate): a narrow bar between narrow
// spaces shrinks to 0.4 of a module, which their element widths refuse.
TEST(Code93Decoder, GuardsByTheirPairSums) {
  struct Case {
    const char* name;
    bool start;
    std::vector<int32_t> widths;  // the guard's runs, a bar first
    bool found;
  };
  const Case cases[] = {
      {"printed start", true, {10, 10, 10, 10, 40, 10}, true},
      {"blurred start", true, {10, 11, 7, 17, 31, 18}, true},
      {"printed stop", false, {10, 10, 10, 10, 40, 10, 10}, true},
      {"stop with its narrow bar at 0.4", false, {12, 12, 4, 17, 34, 13, 9}, true},
      {"Code 128 start B", true, {20, 10, 10, 20, 10, 40}, false},
      {"start with its wide bar narrow", true, {10, 10, 10, 10, 20, 10}, false},
      {"stop read as a start", true, {10, 10, 40, 10, 10, 10}, false},
  };
  for (const Case& c : cases) {
    // runs[0] the quiet zone, then the guard, then a bar and a quiet zone.
    std::vector<OnedRun> runs(1);
    runs[0].colour = kSpaceColour;
    runs[0].width = 100;
    for (size_t k = 0; k < c.widths.size(); ++k) {
      OnedRun r;
      r.colour = k % 2 == 0 ? kBarColour : kSpaceColour;
      r.width = c.widths[k];
      runs.push_back(r);
    }
    const int first = c.start ? 1 : static_cast<int>(runs.size()) - 1;
    OnedScanState scan;
    std::vector<int32_t> out;
    EXPECT_EQ(AppendCode93GuardByPairSums(scan, runs.data(), static_cast<int>(runs.size()), first, c.start, out),
              c.found)
        << c.name;
    if (!c.found) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    const OnedUnit& unit = scan.units[static_cast<size_t>(out[0])];
    EXPECT_EQ(unit.kind, c.start ? kUnitStartGuard : kUnitStopGuard) << c.name;
    EXPECT_EQ(unit.firstRun, 1) << c.name;
    EXPECT_EQ(unit.lastRun, static_cast<int>(c.widths.size())) << c.name;
    EXPECT_GT(unit.candidates[0][0].score, 50) << c.name;
  }
}

TEST(CodabarDecoder, WideElementsNeedMoreThanHalfANarrowWidth) {
  OnedPatternTable table;
  CodabarFragmentDecoder().GetPatternTables(table, false);
  struct Case {
    const char* name;
    std::vector<int32_t> widths;
    int value;
  };
  // '0' is 0000011: the last space and the last bar wide.
  const Case cases[] = {
      {"'0'", {10, 10, 10, 10, 10, 30, 30}, 4},
      {"spaces five apart (half of 10) is rejected", {10, 10, 10, 10, 10, 15, 30}, -1},
      {"spaces six apart", {10, 10, 10, 10, 10, 16, 30}, 4},
      {"'+' three wide bars", {10, 10, 30, 10, 30, 10, 30}, 19},
  };
  for (const Case& c : cases) {
    WindowContext w(BF_CODABAR, 10, 30);
    w.ctx.table = table;
    OnedUnit unit;
    OnedUnit second;
    bool f1 = false, f2 = false;
    int counter = 0;
    const bool found =
        CodabarFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, c.widths.data(), 7, f1, f2, counter, unit, second);
    EXPECT_EQ(found && unit.candidates[0][0].score > 0, c.value >= 0) << c.name;
    if (c.value >= 0) {
      EXPECT_EQ(unit.candidates[0][0].value, c.value) << c.name;
    }
  }
}

TEST(CodabarDecoder, TextHoldsTheDataCharactersAndTheModulesTheGaps) {
  OnedPatternTable table;
  CodabarFragmentDecoder().GetPatternTables(table, false);
  ChainBuilder b(BF_CODABAR);
  b.Add(kUnitStartGuard, 0, table.Row(0), 7);  // A
  for (int digit = 1; digit <= 4; ++digit) b.Add(kUnitCharacter, 4 + digit, table.Row(4 + digit), 7);
  b.Add(kUnitStopGuard, 1, table.Row(1), 7);  // B
  OnedChainText out;
  ASSERT_TRUE(CodabarFragmentDecoder().DecodeCharactersToText(b.scan, {}, out));
  EXPECT_EQ(out.text, "1234");
  EXPECT_EQ(out.modules.size(), 8u * (4 + 2) - 1);
}

TEST(CodabarDecoder, GuardScoreOfBothEnds) {
  OnedPatternTable table;
  CodabarFragmentDecoder().GetPatternTables(table, false);
  std::vector<int> widths;
  for (int k = 0; k < 7; ++k) widths.push_back(10 * table.Row(2)[k]);  // C
  for (int k = 0; k < 7; ++k) widths.push_back(10 * table.Row(3)[k]);  // D
  std::vector<OnedRun> runs = RunsOf(widths, {});
  int32_t record[3] = {0, 0, -1};
  CodabarFragmentDecoder().ScoreStartStopGuards(runs.data(), 14, record, BF_CODABAR, false);
  EXPECT_EQ(record[2], 100);
  CodabarFragmentDecoder().ScoreStartStopGuards(runs.data(), 5, record, BF_CODABAR, false);
  EXPECT_EQ(record[2], 0);
}

TEST(ItfDecoder, ClearWindowOneCandidateAmbiguousUpToThree) {
  OnedPatternTable table;
  ItfIndustrialFragmentDecoder().GetPatternTables(table, true);
  struct Case {
    const char* name;
    std::vector<int32_t> digit;  // five widths
    int candidates;
  };
  const Case cases[] = {
      {"two clearly wide", {10, 10, 30, 30, 10}, 1},
      {"three of about one width", {10, 10, 24, 22, 20}, 3},
  };
  for (const Case& c : cases) {
    WindowContext w(BF_ITF, 10, 30);
    w.ctx.table = table;
    int32_t rank[5];
    RankWidths(c.digit.data(), 5, rank);
    OnedCandidates out;
    bool full = false;
    ASSERT_TRUE(ItfIndustrialFragmentDecoder().MatchCharacterCandidates(w.ctx, c.digit.data(), nullptr, 5, rank, 0,
                                                                        out, full))
        << c.name;
    int scored = 0;
    for (const OnedPattern& p : out) scored += p.score > 0 ? 1 : 0;
    EXPECT_EQ(scored, c.candidates) << c.name;
  }
}

TEST(ItfDecoder, WindowGivesTwoDigitUnitsOfOneScore) {
  // Quiet zone, then the pair "38": bars of 3 (11000), spaces of 8 (10010).
  const std::vector<int> widths = {100, 30, 30, 30, 10, 10, 10, 10, 30, 10, 10, 30};
  std::vector<OnedRun> runs = RunsOf(widths, {});
  OnedScanState scan;
  scan.format = BF_ITF;
  OnedDecodeSettings settings;
  settings.narrowWidth = 10;
  settings.wideWidth = 30;
  FragmentContext ctx;
  ctx.scanState = &scan;
  ctx.runs = runs.data();
  ctx.runCount = static_cast<int>(runs.size());
  ctx.settings = &settings;
  ItfIndustrialFragmentDecoder().GetPatternTables(ctx.table, true);
  ASSERT_TRUE(AssembleFragment(ItfIndustrialFragmentDecoder(), ctx, false, 1, 10, scan.chain, 1));
  ASSERT_EQ(scan.chain.size(), 2u);
  const OnedUnit& first = scan.units[static_cast<size_t>(scan.chain[0])];
  const OnedUnit& second = scan.units[static_cast<size_t>(scan.chain[1])];
  EXPECT_EQ(first.kind, kUnitItfFirstDigit);
  EXPECT_EQ(second.kind, kUnitItfSecondDigit);
  EXPECT_EQ(first.candidates[0][0].value, 3);
  EXPECT_EQ(second.candidates[0][0].value, 8);
  EXPECT_EQ(first.score, second.score);
  EXPECT_EQ(first.score, (first.candidates[0][0].score + second.candidates[0][0].score) / 2);
}

// Windows of two digits as a camera delivers them at 1.65 px per module
// (units of a tenth of a pixel: narrow 16, wide 40): blur moves each edge
// between a wide and a narrow element into the narrow one, ink spread or a
// dark threshold widens or thins every bar at its spaces' cost, up to half a
// module. Their widths miss the chain's narrow and wide ones, yet both
// digits are read, scoring at least the 50 a read between short quiet zones
// needs.
TEST(ItfDecoder, BlurredWindowsReadBothDigits) {
  OnedPatternTable table;
  ItfIndustrialFragmentDecoder().GetPatternTables(table, true);
  struct Case {
    const char* name;
    int bars;    // digit in the bars
    int spaces;  // digit in the spaces
    int blur;    // units a wide element takes from a narrow neighbour at their edge
    int spread;  // units every bar grows at the cost of its neighbours
  };
  const Case cases[] = {
      {"38, bars thinned by half a module", 3, 8, 0, -8},
      {"38, blurred, bars spread", 3, 8, 6, 6},
      {"05, blurred, bars thinned", 0, 5, 6, -8},
      {"94, bars spread by half a module", 9, 4, 0, 8},
      {"61, blurred, bars spread", 6, 1, 6, 8},
      {"27, blurred, bars thinned", 2, 7, 6, -8},
      {"72, blurred, bars thinned", 7, 2, 6, -6},
      {"40, slightly blurred, bars spread", 4, 0, 3, 8},
      {"19, slightly blurred, bars thinned", 1, 9, 3, -8},
  };
  constexpr int kNarrow = 16, kWide = 40;
  for (const Case& c : cases) {
    std::vector<int32_t> window(10);
    for (int k = 0; k < 5; ++k) {
      window[2 * k] = table.Row(c.bars)[k] == 3 ? kWide : kNarrow;
      window[2 * k + 1] = table.Row(c.spaces)[k] == 3 ? kWide : kNarrow;
    }
    std::vector<int32_t> blurred = window;
    for (int k = 0; k + 1 < 10; ++k) {
      if (window[k] == window[k + 1]) continue;
      const int toLeft = window[k] > window[k + 1] ? c.blur : -c.blur;
      blurred[k] += toLeft;
      blurred[k + 1] -= toLeft;
    }
    for (int k = 0; k < 10; k += 2) {
      blurred[k] += c.spread;
      if (k > 0) blurred[k - 1] -= c.spread / 2;
      if (k + 1 < 10) blurred[k + 1] -= c.spread - c.spread / 2;
    }
    WindowContext w(BF_ITF, kNarrow, kWide);
    w.ctx.table = table;
    OnedUnit unit;
    OnedUnit second;
    bool f1 = false, f2 = false;
    int counter = 0;
    ASSERT_TRUE(ItfIndustrialFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, blurred.data(), 10, f1, f2,
                                                                     counter, unit, second))
        << c.name;
    EXPECT_EQ(unit.candidates[0][0].value, c.bars) << c.name;
    EXPECT_EQ(second.candidates[0][0].value, c.spaces) << c.name;
    EXPECT_GE(unit.candidates[0][0].score, 50) << c.name;
    EXPECT_GE(second.candidates[0][0].score, 50) << c.name;
  }
}

TEST(IndustrialDecoder, SpacesAndGuards) {
  OnedPatternTable table;
  ItfIndustrialFragmentDecoder().GetPatternTables(table, false);
  WindowContext w(BF_INDUSTRIAL_25, 10, 30);
  w.ctx.table = table;
  OnedUnit unit;
  OnedUnit second;
  bool f1 = false, f2 = false;
  int counter = 0;
  // Digit 3 (11000) on the bars, narrow spaces.
  std::vector<int32_t> window = {30, 10, 30, 10, 10, 10, 10, 10, 10, 10};
  ASSERT_TRUE(ItfIndustrialFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, window.data(), 10, f1, f2, counter,
                                                                   unit, second));
  EXPECT_EQ(unit.candidates[0][0].value, 3);
  window[3] = 31;  // a space over three narrow widths
  EXPECT_FALSE(ItfIndustrialFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, window.data(), 10, f1, f2,
                                                                    counter, unit, second));

  // The start guard (bars wide, wide, narrow) after a space wider than twice
  // the wide width lands on the bars after it.
  const std::vector<int32_t> widths = {30, 10, 10, 70, 30, 10, 30, 10, 10, 10, 10};
  OnedPattern guard;
  guard.row = GuardPatternTable[kStartGuardBlock];
  ItfIndustrialFragmentDecoder().InitDecodeState(w.ctx, guard, true);
  OnedCandidates out;
  ASSERT_TRUE(ItfIndustrialFragmentDecoder().MatchGuardPattern(w.ctx, widths.data(), nullptr,
                                                               static_cast<int>(widths.size()), 0, guard, out, 1,
                                                               true, kStartGuardElementCounts));
  EXPECT_EQ(out.front().firstRun, 4);
  EXPECT_EQ(out.front().lastRun, 9);
}

TEST(MsiDecoder, CheckDigitsAndCandidates) {
  struct Case {
    const char* name;
    std::string text;
    int32_t mode;
    bool valid;
  };
  const Case cases[] = {
      {"modulo 10", "12345674", MSICCDC_MOD_10, true},
      {"modulo 10 wrong", "12345673", MSICCDC_MOD_10, false},
      {"one character fails a check mode", "0", MSICCDC_MOD_10, false},
      {"one character passes without check", "7", MSICCDC_NO_CHECK_DIGIT, true},
      {"modulo 11", "13579245", MSICCDC_MOD_11, true},
      {"two modulo-10 digits on two characters", "00", MSICCDC_MOD_1010, false},
      {"modulo 11 then 10 on two characters", "00", MSICCDC_MOD_1110, false},
      {"unknown mode", "12345674", 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckMsiCheckDigits(c.text, c.mode), c.valid) << c.name;

  OnedScanState noRecord;
  EXPECT_EQ(MsiCheckDigitMode(noRecord), MSICCDC_MOD_10);
}

TEST(MsiDecoder, WindowKeepsCandidatesAboveHalfTheBest) {
  OnedPatternTable table;
  MsiFragmentDecoder().GetPatternTables(table, false);
  WindowContext w(BF_MSI_CODE, -1, -1);
  w.ctx.table = table;
  OnedUnit unit;
  OnedUnit second;
  bool f1 = false, f2 = false;
  int counter = 0;
  // Digit 5 (0101) exactly: only it scores above half of 100.
  const int32_t five[8] = {10, 20, 20, 10, 10, 20, 20, 10};
  ASSERT_TRUE(MsiFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, five, 8, f1, f2, counter, unit, second));
  EXPECT_EQ(unit.candidates[0][0].value, 5);
  EXPECT_EQ(unit.candidates[0][0].score, 100);
  for (int j = 1; j < 3; ++j) {
    const OnedPattern& c = unit.candidates[0][j];
    if (c.score > 0) {
      EXPECT_GT(2 * c.score, unit.candidates[0][0].score);
    }
  }
  // The second digit scores exactly half the best (34 of 68): only the best is kept.
  const int32_t halfSecond[8] = {12, 24, 9, 23, 12, 17, 24, 10};
  OnedUnit half;
  ASSERT_TRUE(MsiFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, halfSecond, 8, f1, f2, counter, half, second));
  EXPECT_EQ(half.candidates[0][0].score, 68);
  EXPECT_EQ(half.candidates[0][1].score, 0);
  // Half-way between 5 and 7 (0111): both kept, neither at 100.
  const int32_t between[8] = {10, 20, 20, 10, 15, 15, 20, 10};
  OnedUnit mixed;
  ASSERT_TRUE(MsiFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, between, 8, f1, f2, counter, mixed, second));
  EXPECT_GT(mixed.candidates[0][1].score, 0);
}

// Windows as blurred scan lines at 1.65 px measure them (units of a tenth
// of a module): the edge between a bar and its space moves towards the
// middle of the pair, most within a run of equal bits. The element widths
// score such digits below the line's gate of 50; the bars' shares of their
// pairs still give the digit.
TEST(MsiDecoder, BlurredWindowsAreReadByTheirBits) {
  OnedPatternTable table;
  MsiFragmentDecoder().GetPatternTables(table, false);
  // One window read on fresh settings into *unit.
  auto readWindow = [&table](const int32_t* widths, OnedUnit* unit) {
    WindowContext w(BF_MSI_CODE, -1, -1);
    w.ctx.table = table;
    OnedUnit second;
    bool f1 = false, f2 = false;
    int counter = 0;
    return MsiFragmentDecoder().DecodeCharacterWindow(w.ctx, nullptr, widths, 8, f1, f2, counter, *unit, second);
  };
  struct Case {
    const char* name;
    int32_t widths[8];
    int digit;      // best candidate
    int minScore;   // its score at least
  };
  const Case cases[] = {
      {"zeros, bars at 0.47 of their pairs", {12, 17, 15, 15, 14, 16, 14, 16}, 0, 50},
      {"4: its one beside zeros", {6, 22, 17, 13, 15, 17, 13, 16}, 4, 55},
      {"7: ones beside a zero", {9, 19, 19, 11, 16, 13, 16, 14}, 7, 80},
      {"5: narrow bars grown", {8, 25, 19, 16, 6, 25, 20, 14}, 5, 55},
      {"2: a printed window keeps its element score", {10, 20, 10, 20, 20, 10, 10, 20}, 2, 100},
  };
  for (const Case& c : cases) {
    OnedUnit unit;
    ASSERT_TRUE(readWindow(c.widths, &unit)) << c.name;
    EXPECT_EQ(unit.candidates[0][0].value, c.digit) << c.name;
    EXPECT_GE(unit.candidates[0][0].score, c.minScore) << c.name;
    EXPECT_EQ(unit.score, unit.candidates[0][0].score) << c.name;
  }
  // A bit at the cut reads either way: the digit with that bit read as a 1
  // follows at 50, for the check digit to choose.
  const int32_t atCut[8] = {12, 17, 15, 15, 14, 16, 14, 16};
  OnedUnit either;
  ASSERT_TRUE(readWindow(atCut, &either));
  EXPECT_EQ(either.candidates[0][0].value, 0);
  EXPECT_EQ(either.candidates[0][1].value, 4);
  EXPECT_EQ(either.candidates[0][1].score, 50);
  // Pairs of unequal sums are no bits: the window keeps its element scores.
  const int32_t uneven[8] = {8, 12, 12, 32, 8, 20, 20, 10};
  OnedUnit unit;
  if (readWindow(uneven, &unit)) {
    EXPECT_LT(unit.candidates[0][0].score, 50);
  }
}

TEST(MsiScoring, SubPixelWidthsAboveTwoModulesAreCutToTwo) {
  OnedDecodeSettings settings;
  settings.subPixelMode = 1;
  settings.format = BF_MSI_CODE;
  FragmentContext ctx;
  ctx.settings = &settings;
  const int32_t pattern[3] = {1, 2, 1};
  const int32_t ones[3] = {1, 1, 1};
  const int32_t measured[3] = {10, 30, 10};  // the wide element one module too wide
  EXPECT_EQ(ScoreElementWidths(10, measured, 3, pattern, false, ones, &ctx, 0), 100);
  settings.format = BF_CODE_93;
  EXPECT_EQ(ScoreElementWidths(10, measured, 3, pattern, false, ones, &ctx, 0), 0);
}

// Stripes of one width read as MSI zeros after any wider bar: a printed
// start's bar and space span one bit's three modules, a stripe's wide bar
// and the space after it do not.
TEST(MsiDecoder, StartGuardSpansOneBit) {
  struct Case {
    const char* name;
    double startBar, startSpace;  // modules
    bool fits;
  };
  const Case cases[] = {
      {"printed start", 2.0, 1.0, true},
      {"start blurred towards equal widths", 1.7, 1.3, true},
      {"start half a module wide", 2.0, 1.5, true},
      {"wide bar and a stripe's space", 2.6, 1.9, false},
      {"wide bar and a narrow space", 1.5, 0.8, false},
  };
  for (const Case& c : cases) {
    // Start, two zeros, stop 1 2 1 on runs 1 to 21, laid out along the line.
    std::vector<double> widths = {10.0, c.startBar, c.startSpace};
    for (int bit = 0; bit < 8; ++bit) widths.insert(widths.end(), {1.0, 2.0});
    widths.insert(widths.end(), {1.0, 2.0, 1.0, 10.0});
    std::vector<OnedEdge> places(widths.size());
    double at = -widths[0];
    for (size_t k = 0; k < widths.size(); ++k) {
      places[k].start = static_cast<float>(at);
      places[k].end = static_cast<float>(at + widths[k]);
      at += widths[k];
    }
    OnedScanState scan;
    ASSERT_TRUE(AppendMsiGuardUnits(scan, 1, 21)) << c.name;
    const int32_t stop = scan.chain.back();
    scan.chain.pop_back();
    AppendMsiDigitUnits(scan, 3, 2);
    scan.chain.push_back(stop);
    EXPECT_EQ(MsiStartGuardFits(scan, places.data(), static_cast<int>(places.size())), c.fits) << c.name;
  }
}
