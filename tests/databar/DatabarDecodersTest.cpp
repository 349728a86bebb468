// The GS1 DataBar decoders' parts: pattern values against a brute-force
// enumerator, element widths from pair sums, finder search, characters,
// checksums and texts.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decoders/databar/DatabarExpandedDecoder.h"
#include "decoders/databar/DatabarLimitedDecoder.h"
#include "decoders/databar/DatabarOmnidirectionalDecoder.h"
#include "fixtures/DatabarEncoders.h"

namespace {

using namespace qvcode;

// With narrowAllowed false, a pattern must contain an element of one module. Four elements of 8
// modules, at most 5 wide, have 35 patterns; without 2, 2, 2, 2 they are the 34 of the outside g2
// even row.
struct SubsetCase {
  const char* name;
  int elements, total, widest;
  bool narrowAllowed;
  int t;  // the standard's T: the group's values are the first T patterns
};

// Every subset of the three symbologies: the count of valid patterns is
// the standard's T, and each pattern's value is its rank among them.
TEST(DatabarWidthsValue, RankAmongEnumeratedPatternsAndEveryT) {
  const SubsetCase cases[] = {
      {"omni outside g0 odd", 4, 12, 8, true, 161},  {"omni outside g0 even", 4, 4, 1, false, 1},
      {"omni outside g1 odd", 4, 10, 6, true, 80},   {"omni outside g1 even", 4, 6, 3, false, 10},
      {"omni outside g2 odd", 4, 8, 4, true, 31},    {"omni outside g2 even", 4, 8, 5, false, 34},
      {"omni outside g3 odd", 4, 6, 3, true, 10},    {"omni outside g3 even", 4, 10, 6, false, 70},
      {"omni outside g4 odd", 4, 4, 1, true, 1},     {"omni outside g4 even", 4, 12, 8, false, 126},
      {"omni inside g0 odd", 4, 5, 2, false, 4},     {"omni inside g0 even", 4, 10, 7, true, 84},
      {"omni inside g1 odd", 4, 7, 4, false, 20},    {"omni inside g1 even", 4, 8, 5, true, 35},
      {"omni inside g2 odd", 4, 9, 6, false, 48},    {"omni inside g2 even", 4, 6, 3, true, 10},
      {"omni inside g3 odd", 4, 11, 8, false, 81},   {"omni inside g3 even", 4, 4, 1, true, 1},
      {"limited g0 odd", 7, 17, 6, true, 6538},      {"limited g0 even", 7, 9, 3, false, 28},
      {"limited g1 odd", 7, 13, 5, true, 875},       {"limited g1 even", 7, 13, 4, false, 728},
      {"limited g2 odd", 7, 9, 3, true, 28},         {"limited g2 even", 7, 17, 6, false, 6454},
      {"limited g3 odd", 7, 15, 5, true, 2415},      {"limited g3 even", 7, 11, 4, false, 203},
      {"limited g4 odd", 7, 11, 4, true, 203},       {"limited g4 even", 7, 15, 5, false, 2408},
      {"limited g5 odd", 7, 19, 8, true, 17094},     {"limited g5 even", 7, 7, 1, false, 1},
      {"limited g6 odd", 7, 7, 1, true, 1},          {"limited g6 even", 7, 19, 8, false, 16632},
      {"expanded g0 odd", 4, 12, 7, false, 87},      {"expanded g0 even", 4, 5, 2, true, 4},
      {"expanded g1 odd", 4, 10, 5, false, 52},      {"expanded g1 even", 4, 7, 4, true, 20},
      {"expanded g2 odd", 4, 8, 4, false, 30},       {"expanded g2 even", 4, 9, 5, true, 52},
      {"expanded g3 odd", 4, 6, 3, false, 10},       {"expanded g3 even", 4, 11, 6, true, 104},
      {"expanded g4 odd", 4, 4, 1, false, 1},        {"expanded g4 even", 4, 13, 8, true, 204},
      {"limited check subset", 6, 8, 3, true, 21},
  };
  for (const SubsetCase& c : cases) {
    const auto& patterns = fixtures::EnumerateWidthPatterns(c.elements, c.total, c.widest, c.narrowAllowed);
    // The standard's T never exceeds the patterns of the group's size; the
    // Parts' widest and narrow rules admit more in four subsets (Omni
    // inside odd of 9 and 11 modules, Expanded odd of 12 and 10), whose
    // values from T on the decoders refuse.
    EXPECT_GE(static_cast<int>(patterns.size()), c.t) << c.name;
    // T alone does not identify the fourth exception: 52 is also the T of an Expanded even subset
    // of 9 modules, whose count is exact, so the total is compared as well. For T = 48, nine
    // modules give 56 patterns less 4 without a one-module element, which is 52.
    const bool wider = c.t == 48 || c.t == 81 || c.t == 87 || (c.t == 52 && c.total == 10);
    if (!wider) {
      EXPECT_EQ(static_cast<int>(patterns.size()), c.t) << c.name;
    }
    // The enumerator's order is part of the check: the pattern at index rank must have exactly
    // that value, from 0 up, with no gap or repeat.
    for (size_t rank = 0; rank < patterns.size(); ++rank) {
      std::vector<int32_t> w(patterns[rank].begin(), patterns[rank].end());
      ASSERT_EQ(CalcWidthsValue(w.data(), c.elements, c.widest, c.narrowAllowed ? 1 : 0),
                static_cast<int32_t>(rank))
          << c.name << " rank " << rank;
    }
  }
}

TEST(DatabarWidthsValue, MoreThanNineteenModulesIsZero) {
  // The four fives make 20 modules, one above the limit.
  const int32_t wide[4] = {5, 5, 5, 5};
  EXPECT_EQ(CalcWidthsValue(wide, 4, 8, 1), 0);
  EXPECT_EQ(DatabarBinomial(17, 5), 6188);
  // Arguments outside the table give 0: a row of 18 does so although C(18, 2) is 153, and so do k
  // above n and a negative n.
  EXPECT_EQ(DatabarBinomial(18, 2), 0);
  EXPECT_EQ(DatabarBinomial(3, 5), 0);
  EXPECT_EQ(DatabarBinomial(-1, 0), 0);
}

TEST(DatabarNormalize, PairSumsGiveElementWidths) {
  struct Case {
    const char* name;
    bool expanded;
    // The sums are of neighbouring elements, first plus second and second plus third; the fourth
    // width follows from the total. They leave one degree of freedom, which the two functions
    // settle differently.
    std::vector<int32_t> sums;
    int total;
    std::vector<int32_t> widths;
  };
  // For sums 4 and 5, starting at one module would give 1, 3, 2, 8. Moving two modules from the
  // second and last elements to the others keeps both sums and gives 3, 1, 4, 6. The Expanded case
  // keeps 1, 2, 5, 6 as it stands, though its second and last are also 2 or more.
  const Case cases[] = {
      {"standard (2, 12) of 14", false, {2, 12}, 14, {1, 1, 11, 1}},
      {"standard shifted: second and last both 2 or more", false, {4, 5}, 14, {3, 1, 4, 6}},
      {"expanded (3, 7) of 14", true, {3, 7}, 14, {1, 2, 5, 6}},
  };
  for (const Case& c : cases) {
    int32_t w[4] = {};
    if (c.expanded) NormalizeElementWidthsExpanded(c.sums.data(), w, c.total, 2);
    else NormalizeElementWidthsStandard(c.sums.data(), w, c.total, 2);
    EXPECT_EQ(std::vector<int32_t>(w, w + 4), c.widths) << c.name;
  }
}

// Runs of a module string for the decoders: runs[0] the quiet zone, then
// from the first bar, 10 units per module, levels as positions.
std::vector<OnedRun> RunsOf(const std::vector<int>& widthsInModules, int unitsPerModule = 10) {
  std::vector<OnedRun> runs(1);
  runs[0].colour = kSpaceColour;
  runs[0].width = 100;
  for (size_t i = 0; i < widthsInModules.size(); ++i) {
    OnedRun r;
    // Colour follows from the index, so a width inserted in front changes the colour of the runs
    // behind it. Index i ends up as run i + 1 because of the quiet zone.
    r.colour = i % 2 == 0 ? kBarColour : kSpaceColour;
    r.width = widthsInModules[i] * unitsPerModule;
    r.modules = widthsInModules[i];
    runs.push_back(r);
  }
  return runs;
}

// The context points at the other members of the same object, so a Decode must stay where it was
// built: a copy would still point into the original.
struct Decode {
  OnedScanState scan;
  OnedDecodeSettings settings;
  FragmentContext ctx;
  std::vector<OnedRun> runs;
  explicit Decode(std::vector<OnedRun> r, uint64_t format) : runs(std::move(r)) {
    settings.format = format;
    settings.localModuleEstimate = 1;
    scan.format = format;
    ctx.scanState = &scan;
    ctx.settings = &settings;
    // Taken from the member, not from the parameter, which has been moved from. The vector must
    // not grow after this, or the pointer would dangle.
    ctx.runs = runs.data();
    ctx.runCount = static_cast<int32_t>(runs.size());
  }
  bool Window(const QCXIFragmentDecoder& d, const std::vector<int32_t>& widths, int position, OnedUnit& unit) {
    // The segment position is an input here: the decoder reads from it which kind of character the
    // window holds, so it must be set before the call.
    unit.segmentPosition = position;
    bool a = false, b = false;
    int k = 0;
    OnedUnit second;
    return d.DecodeCharacterWindow(ctx, nullptr, widths.data(), static_cast<int>(widths.size()), a, b, k, unit,
                                   second);
  }
};

// Ten units a module leave room for fractions, such as an edge 0.6 module off, in whole numbers.
std::vector<int32_t> Scaled(const std::vector<int>& modules, int unit = 10) {
  std::vector<int32_t> w;
  for (int m : modules) w.push_back(m * unit);
  return w;
}

TEST(DatabarOmni, CharactersDecodeToTheirValuesUpToTheBounds) {
  const auto& d = DataBarOmnidirectionalFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_OMNIDIRECTIONAL);
  struct Case {
    int value, position;
  };
  // 2840 and 1596 are the highest outside and inside values, as there are 2841 and 1597 of each.
  // Positions 0 and 5 take outside characters, 2 and 3 inside ones.
  for (const Case c : {Case{0, 0}, Case{2840, 0}, Case{1234, 5}, Case{0, 2}, Case{1596, 2}, Case{777, 3}}) {
    std::vector<int> m = fixtures::DatabarOmniCharacter(c.value, c.position);
    ASSERT_EQ(m.size(), 8u) << c.value;
    if (c.position == 2 || c.position == 5) std::reverse(m.begin(), m.end());  // as printed
    OnedUnit unit;
    ASSERT_TRUE(dec.Window(d, Scaled(m), c.position, unit)) << c.value;
    EXPECT_EQ(unit.candidates[0][0].value, c.value);
  }
  // The first value past each range has no pattern, and the encoder answers with an empty vector.
  EXPECT_TRUE(fixtures::DatabarOmniCharacter(kOmniOutsideValues, 0).empty());
  EXPECT_TRUE(fixtures::DatabarOmniCharacter(kOmniInsideValues, 3).empty());
  EXPECT_EQ(kOmniHalfValues, int64_t{kOmniOutsideValues} * kOmniInsideValues);
}

TEST(DatabarOmni, CharacterOneModuleOffIsCorrected) {
  const auto& d = DataBarOmnidirectionalFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_OMNIDIRECTIONAL);
  // Value 777 at position 3 (1 2 1 3 2 1 3 2); its last bar 0.6 module too
  // wide rounds to 4: the window is measured with 16 modules and the odd
  // element taken back.
  std::vector<int> m = fixtures::DatabarOmniCharacter(777, 3);
  std::vector<int32_t> w = Scaled(m);
  w[6] += 6;
  OnedUnit unit;
  ASSERT_TRUE(dec.Window(d, w, 3, unit));
  EXPECT_EQ(unit.candidates[0][0].value, 777);
  // Off by two modules: refused.
  w[4] += 20;
  // The window still has the first 0.6 module, so it now measures 17.6 modules instead of 15. A
  // separate unit keeps the earlier result from hiding what this call does.
  OnedUnit refused;
  EXPECT_FALSE(dec.Window(d, w, 3, refused));
}

TEST(DatabarOmni, BadWindowsAreRefused) {
  const auto& d = DataBarOmnidirectionalFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_OMNIDIRECTIONAL);
  struct Case {
    const char* name;
    std::vector<int32_t> widths;
    int position;
  };
  // The inside window sums to the right 15 modules, but its odd elements make 8, and no inside
  // group has that total. The 9 is in a window of 16 modules whose odd total of 12 is valid, so
  // what is wrong there is the widest element, limited to 8.
  const Case cases[] = {
      {"all zero", std::vector<int32_t>(8, 0), 0},
      {"narrower than its modules", std::vector<int32_t>(8, 1), 2},
      {"odd total invalid for an inside character", Scaled({2, 2, 2, 2, 2, 2, 2, 1}), 3},
      {"odd element above its group's widest", Scaled({9, 1, 1, 1, 1, 1, 1, 1}), 0},
      {"segment position out of range", Scaled({1, 1, 1, 1, 1, 1, 1, 1}), 7},
  };
  for (const Case& c : cases) {
    OnedUnit unit;
    EXPECT_FALSE(dec.Window(d, c.widths, c.position, unit)) << c.name;
  }
}

struct GtinCase {
  const char* name;
  std::vector<int32_t> portions;
  int finderCombination;
  bool read;
};

// The four values are zero, so the checksum alone decides. A finder combination is nine times the
// left finder plus the right: 8 x 9 + 1 = 73. Combinations above 8 drop by one and those above 72
// by one more, so 72 and 73 both answer to 71. The portions 79 + 40 + 30 + 1 = 150 leave 71 modulo
// 79.
TEST(DatabarOmni, ChecksumAgainstFinderCombination) {
  const int32_t values[4] = {0, 0, 0, 0};
  const GtinCase cases[] = {
      {"L 8 R 1: 73 becomes 71", {71, 0, 0, 0}, 73, true},
      {"t 9 becomes 8", {8, 0, 0, 0}, 9, true},
      {"t 8 stays 8", {8, 0, 0, 0}, 8, true},
      {"portions mod 79", {79, 40, 30, 1}, 71 + 1, true},
      {"wrong checksum", {5, 0, 0, 0}, 6, false},
  };
  for (const GtinCase& c : cases) {
    std::string text;
    bool linkage = false;
    EXPECT_EQ(BuildOmnidirectionalGtin(values, c.portions.data(), text, c.finderCombination, linkage), c.read)
        << c.name;
  }
}

TEST(DatabarOmni, ValueOfTenToTheThirteenthSetsLinkage) {
  // V = (C1 x 1597 + C2) x 4537077 + (C3 x 1597 + C4) = 10^13.
  const int64_t v = 10000000000000LL;
  // The left half is 2204062 and the right half 993226, which split into C1 = 1380, C2 = 202, C3 =
  // 621 and C4 = 1489.
  const int64_t left = v / kOmniHalfValues, right = v % kOmniHalfValues;
  // The right half is stored inside character first, so C4 comes before C3. Swapping them would
  // give a different number that no longer reaches 10^13.
  const int32_t values[4] = {static_cast<int32_t>(left / 1597), static_cast<int32_t>(left % 1597),
                             static_cast<int32_t>(right % 1597), static_cast<int32_t>(right / 1597)};
  const int32_t portions[4] = {0, 0, 0, 0};
  std::string text;
  bool linkage = false;
  ASSERT_TRUE(BuildOmnidirectionalGtin(values, portions, text, 0, linkage));
  // The linkage flag is carried as an added 10^13. Once that is taken off, nothing remains, so the
  // text is thirteen zeros and their check digit.
  EXPECT_TRUE(linkage);
  EXPECT_EQ(text, "0000000000000" + std::string(1, Gs1CheckDigit("0000000000000")));
  EXPECT_EQ(Gs1CheckDigit("0000000000000"), '0');
  // The value is padded to thirteen digits before the check digit: 0001234567890 has a weighted
  // sum of 85, hence 5.
  EXPECT_EQ(FormatGtinFromValue(1234567890), "00012345678905");
}

TEST(DatabarOmni, FinderSearchForwardAtOffsetEightWithABarFails) {
  // A finder whose window starts on a bar at offset 8: the fragment's
  // first bar is followed by seven runs, then the finder's five.
  std::vector<int> widths = {1, 1, 1, 1, 1, 1, 1, 1, 3, 8, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  Decode dec(RunsOf(widths), BF_GS1_DATABAR_OMNIDIRECTIONAL);
  std::vector<int32_t> out;
  // The search starts at run 1, past the quiet zone. Failure must also leave out empty, so that no
  // half-read unit gets into a chain.
  EXPECT_FALSE(DataBarOmnidirectionalFragmentDecoder().DecodeFragment(dec.ctx, 1, dec.ctx.runCount - 1, out, 0,
                                                                       true, false));
  EXPECT_TRUE(out.empty());
  // One run more in front puts the finder at offset 9 on a space: found,
  // segment position 1.
  widths.insert(widths.begin(), 1);
  Decode found(RunsOf(widths), BF_GS1_DATABAR_OMNIDIRECTIONAL);
  ASSERT_TRUE(DataBarOmnidirectionalFragmentDecoder().DecodeFragment(found.ctx, 1, found.ctx.runCount - 1, out, 0,
                                                                      true, false));
  // out holds indexes into the scan's units, not units, so the result is looked up in the same
  // scan state.
  const OnedUnit& unit = found.scan.units[static_cast<size_t>(out[0])];
  EXPECT_EQ(unit.firstRun, 1 + 9);
  EXPECT_EQ(unit.candidates[0][0].value, 0);
  EXPECT_EQ(unit.segmentPosition, 1);
}

TEST(DatabarLimited, CharactersCheckAndLinkage) {
  const auto& d = DatabarLimitedFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_LIMITED);
  // 183064 is the first value of the second group, as the first holds 6538 x 28 values. 1000776 is
  // likewise the first of the fourth, and 2013570 is the highest value.
  for (int value : {0, 183064, 1000776, 2013570}) {
    const std::vector<int> m = fixtures::DatabarLimitedCharacter(value);
    ASSERT_EQ(m.size(), 14u) << value;
    const std::vector<int32_t> w = Scaled(m);
    OnedPattern p;
    // 260 is the measured width of the 26 modules at ten units each; the module size is derived
    // from it.
    d.DecodeLimitedCharacter(dec.ctx, p, w.data(), 260, 0);
    EXPECT_EQ(p.value, value);
    EXPECT_GT(p.score, 50);
  }
  EXPECT_TRUE(fixtures::DatabarLimitedCharacter(static_cast<int>(kLimitedCharacterValues)).empty());
  // A measured width of zero has no module.
  OnedPattern none;
  const std::vector<int32_t> w = Scaled(fixtures::DatabarLimitedCharacter(5));
  d.DecodeLimitedCharacter(dec.ctx, none, w.data(), 0, 0);
  EXPECT_EQ(none.score, 0);
}

TEST(DatabarLimited, CheckCharacterTotalsOtherThanEightAreRefused) {
  const auto& d = DatabarLimitedFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_LIMITED);
  struct Case {
    const char* name;
    std::vector<int> modules;  // twelve
    bool read;
  };
  // All three windows have 16 modules, so the overall width cannot tell them apart. The first
  // splits into 1, 1, 1, 1, 1, 3 twice, 8 modules each.
  const Case cases[] = {
      {"value 0: odd and even subsets of rank 0", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3}, true},
      {"odd total 9, even 7", {2, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 2}, false},
      {"element of four modules", {1, 1, 1, 1, 1, 1, 1, 1, 4, 2, 1, 1}, false},
  };
  for (const Case& c : cases) {
    OnedUnit unit;
    EXPECT_EQ(dec.Window(d, Scaled(c.modules), 1, unit), c.read) << c.name;
  }
  // 88 is the highest check value, as the checksum is taken modulo 89. Rank pairs that belong to
  // no value give -1.
  EXPECT_EQ(LimitedCheckValue(16, 1), 88);
  EXPECT_EQ(LimitedCheckValue(4, 0), -1);
  EXPECT_EQ(LimitedCheckValue(17, 0), -1);
}

TEST(DatabarLimited, LeftValueOf1000776SetsLinkage) {
  const auto& d = DatabarLimitedFragmentDecoder();
  OnedScanState scan;
  OnedPattern left, check, right;
  // The patterns are filled in by hand, bypassing the width decoder, so they need scores of their
  // own to count as read.
  left.score = left.rawScore = right.score = right.rawScore = check.score = check.rawScore = 90;
  left.value = kLimitedLinkedLeftValue;
  right.value = 12;
  left.checksumPortion = 10;
  // The portions add up to 90, which is 1 modulo 89 and matches the check character set below.
  right.checksumPortion = 80;
  check.value = 1;
  // The chain must run left, check, right, since the text decoder takes the characters by
  // position. Each unit is filled through the returned reference and remembered by its index.
  for (const OnedPattern* p : {&left, &check, &right}) {
    int32_t index = -1;
    scan.AppendOnedUnit(index).candidates[0][0] = *p;
    scan.chain.push_back(index);
  }
  OnedChainText text;
  ASSERT_TRUE(d.DecodeCharactersToText(scan, {}, text));
  EXPECT_TRUE(text.linkage);
  // The linked left value counts as 0 once the flag is taken from it, so just the right
  // character's 12 remains.
  EXPECT_EQ(text.text, FormatGtinFromValue(12));
  // Index 1 of the chain is the check character. Changing it alone must make the same chain fail.
  scan.units[static_cast<size_t>(scan.chain[1])].candidates[0][0].value = 2;
  EXPECT_FALSE(d.DecodeCharactersToText(scan, {}, text));
}

TEST(DatabarExpanded, CharactersFindersAndTheTwelveBitLimit) {
  const auto& d = DatabarExpandedFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_EXPANDED);
  // The values sit on group edges: 347 and 348 on either side of the first group's 87 x 4 values,
  // 3987 the last of the fourth group and 4191 the last pattern. 4095 is the most twelve bits
  // hold, yet this step still reports the larger value.
  for (int value : {0, 347, 348, 3987, 4095, 4191}) {
    std::vector<int> m = fixtures::DatabarExpandedCharacter(value);
    ASSERT_EQ(m.size(), 8u);
    OnedUnit unit;
    ASSERT_TRUE(dec.Window(d, Scaled(m), 2, unit)) << value;
    EXPECT_EQ(unit.candidates[0][0].value, value);
  }
  // Finder rows; a window of no module is refused.
  OnedUnit finder;
  // Five widths at position 0 are read as a finder, eight at position 2 as a data character.
  ASSERT_TRUE(dec.Window(d, Scaled({1, 1, 6, 4, 3}), 0, finder));
  EXPECT_EQ(finder.candidates[0][0].value, 5);
  OnedUnit none;
  // These widths are raw units, not scaled modules: five units in all, less than one module.
  EXPECT_FALSE(dec.Window(d, {1, 1, 1, 1, 1}, 0, none));
  EXPECT_FALSE(dec.Window(d, std::vector<int32_t>(8, 0), 2, none));
  EXPECT_EQ(CalcDatabarExpandedChecksum(fixtures::DatabarExpandedCharacter(0).data() ? std::vector<int32_t>(8, 1).data()
                                                                                      : nullptr,
                                        2, -1),
            -1);
}

TEST(DatabarExpanded, SixteenModulesCorrectedOnAnOddElement) {
  const auto& d = DatabarExpandedFragmentDecoder();
  Decode dec({}, BF_GS1_DATABAR_EXPANDED);
  // Group 2 (odd total 8) with one odd element a module short: odd total 7.
  std::vector<int> m = fixtures::DatabarExpandedCharacter(1500);
  std::vector<int32_t> w = Scaled(m);
  // Even indexes are the odd elements. One of at least two modules must exist, as four elements
  // share 8, so the loop ends, and taking ten units still leaves a module.
  int shrink = 0;
  while (m[static_cast<size_t>(shrink)] < 2) shrink += 2;
  w[static_cast<size_t>(shrink)] -= 10;
  OnedUnit unit;
  ASSERT_TRUE(dec.Window(d, w, 2, unit));
  bool found = false;
  // A window of 16 modules can be repaired in more than one way, so the true value may be in a
  // later candidate; the test does not fix its place.
  for (int c = 0; c < 3; ++c) found = found || unit.candidates[0][c].value == 1500;
  EXPECT_TRUE(found);
}

}  // namespace
