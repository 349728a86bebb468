// Width scorers, pattern matching at run positions and the quiet-zone bound.
#include <gtest/gtest.h>

#include <vector>

#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"

using namespace qvcode;

namespace {

const int32_t kOnes[14] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// ctx points at the two members beside it, so a test can change settings after construction and
// the scorers see it. The ctx of a copy would still point into the original, so build one in
// place.
struct ScoringContext {
  OnedDecodeSettings settings;
  OnedScanState scan;
  FragmentContext ctx;
  ScoringContext() {
    ctx.settings = &settings;
    ctx.scanState = &scan;
  }
};

}  // namespace

TEST(ScoreElementWidths, ToleranceStrikesAndWideRuns) {
  struct Case {
    const char* name;
    int moduleWidth;
    std::vector<int32_t> widths;
    // When false, one element beyond the tolerance zeroes the score: 17 is off by 7 and passes, 18
    // is off by 8 and fails. When true, the first such element lowers the score and the second
    // zeroes it.
    bool tolerant;
    int expected;
  };
  const int32_t pattern[3] = {1, 1, 1};
  const Case cases[] = {
      // Tolerance of a one-module element: 0.7 x 10 = 7; factor 5 without context.
      {"exact widths", 10, {10, 10, 10}, false, 100},
      {"at the tolerance passes", 10, {17, 10, 10}, false, 57},  // element 36, mean 78
      {"one unit over fails", 10, {18, 10, 10}, false, 0},
      {"one unit over is one strike when tolerant", 10, {18, 10, 10}, true, 49},
      {"a second strike fails", 10, {18, 18, 10}, true, 0},
      // 100 x r^2 of a 100000-unit module does not fit 32 bits.
      {"wide runs keep their score", 100000, {100000, 100000, 100000}, false, 100},
      {"wide runs with a deviation", 100000, {150000, 100000, 100000}, false, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoreElementWidths(c.moduleWidth, c.widths.data(), 3, pattern, c.tolerant, kOnes,
                                 nullptr, 0),
              c.expected)
        << c.name;
  }
}

// Even widths fit 1 1 1 whatever their size, as the 100 for 24 units shows, so the 0 for 26 comes
// from comparing the measured module with moduleWidth. The limit lies between 2.4 and 2.6 modules.
TEST(ScorePatternWidths, ModuleFarFromTheExpectedOneScoresZero) {
  ScoringContext s;
  s.settings.localModuleEstimate = 1;
  s.settings.moduleWidth = 10;
  const int32_t pattern[3] = {1, 1, 1};
  const int32_t wide[3] = {26, 26, 26};  // 2.6 modules of the expected width
  const int32_t fits[3] = {24, 24, 24};
  EXPECT_EQ(ScorePatternWidths(&s.ctx, wide, 3, pattern), 0);
  EXPECT_EQ(ScorePatternWidths(&s.ctx, fits, 3, pattern), 100);
}

TEST(ScoreEdgeDistances, AnElementAtItsToleranceIsAlreadyAStrike) {
  ScoringContext s;
  s.settings.moduleWidth = 10;  // no local estimate: the element check runs
  const int32_t pattern[4] = {1, 1, 1, 1};
  // 17 is off by exactly 7, the tolerance of 0.7 x 10. ScoreElementWidths lets that pass; here it
  // counts as a strike, and one strike still scores while two give 0.
  const int32_t oneStrike[4] = {17, 10, 10, 10};
  const int32_t twoStrikes[4] = {17, 10, 17, 10};
  EXPECT_GT(ScoreEdgeDistances(&s.ctx, oneStrike, 4, pattern), 0);
  EXPECT_EQ(ScoreEdgeDistances(&s.ctx, twoStrikes, 4, pattern), 0);
  EXPECT_EQ(ScoreEdgeDistances(nullptr, oneStrike, 4, pattern), 0);  // needs the settings
}

TEST(MatchPatternAt, EarlierGuardPositionsRankHigher) {
  struct Case {
    const char* name;
    uint8_t subPixel;
    int second;  // ranking score of the same raw score two elements in
  };
  // 100 - c x 100 x 2 / 7 with c = 0.6, or 0.9 in sub-pixel mode.
  const Case cases[] = {{"normal", 0, 82}, {"sub-pixel", 1, 74}};
  const int32_t widths[7] = {10, 10, 10, 10, 10, 10, 10};
  for (const Case& c : cases) {
    ScoringContext s;
    s.settings.format = BF_EAN_13;
    s.settings.localModuleEstimate = 1;
    s.settings.subPixelMode = c.subPixel;
    OnedPattern guard;
    guard.row = GuardPatternTable[kStartGuardBlock];
    guard.elementCount = 3;
    guard.value = 0;
    OnedCandidates out;
    // Three elements fit in seven runs at positions 0, 2 and 4, all on runs of the same colour.
    // The widths fit equally well at each, so position alone lowers the second: 100 - 17.1 gives
    // 82, and 100 - 25.7 gives 74.
    ASSERT_TRUE(MatchPatternAt(s.ctx, widths, c.subPixel ? widths : nullptr, 7, 0, guard, out, 2,
                               1, true))
        << c.name;
    ASSERT_EQ(out.size(), 3u) << c.name;
    EXPECT_EQ(out[0].firstRun, 0);
    EXPECT_EQ(out[0].score, out[0].rawScore) << c.name;
    EXPECT_EQ(out[1].firstRun, 2);
    EXPECT_EQ(out[1].score, c.second) << c.name;
  }
}

TEST(SortCandidates, EqualScoresKeepTheirOrder) {
  OnedCandidates list(4);
  const int scores[4] = {50, 70, 50, 70};
  for (int k = 0; k < 4; ++k) {
    list[static_cast<size_t>(k)].score = scores[k];
    // value records the starting place, so the result shows the order among equal scores as well
    // as the descending sort: the 70s from places 1 and 3, then the 50s from 0 and 2.
    list[static_cast<size_t>(k)].value = k;
  }
  SortCandidates(list);
  std::vector<int> values;
  for (const OnedPattern& p : list) values.push_back(p.value);
  EXPECT_EQ(values, (std::vector<int>{1, 3, 0, 2}));
}

TEST(FindQuietZoneBound, RangesAndLevels) {
  std::vector<OnedRun> runs(9);
  // Runs 2 and 6 lie exactly on the limits 2500 and 7500, so the cases below also pin the
  // comparisons as strict: the bounds fall one run further in, at 3 and 5.
  for (int k = 0; k < 9; ++k) runs[static_cast<size_t>(k)].level = k * 1250;  // 0 .. 10000
  const QCXIFragmentDecoder& decoder = EanUpcFragmentDecoder();
  // Two runs are too few to search, and the pair -1, -1 reports that there is no bound.
  EXPECT_EQ(decoder.FindQuietZoneBound(runs.data(), 3, 4, true, 0, 4), std::make_pair(-1, -1));
  // Forward: first level above 2500 is run 3; margin round(9 / 4) = 2.
  EXPECT_EQ(decoder.FindQuietZoneBound(runs.data(), 0, 8, true, 0, 4), std::make_pair(0, 3));
  // Backward: last level below 7500 is run 5; min(8 - 2, 5).
  EXPECT_EQ(decoder.FindQuietZoneBound(runs.data(), 0, 8, false, 0, 4), std::make_pair(5, 8));
}

TEST(ScoreStartStopGuards, ScoresBothEndsOnTheFixedModule) {
  // EAN: 1 1 1 at both ends, 10 units per module.
  std::vector<OnedRun> runs(9);
  for (OnedRun& r : runs) r.width = 10;
  int32_t record[3] = {0, 0, -1};
  const QCXIFragmentDecoder& decoder = EanUpcFragmentDecoder();
  decoder.ScoreStartStopGuards(runs.data(), 9, record, BF_EAN_13, false);
  EXPECT_EQ(record[2], 100);
  // The widths 17 10 10 are the case at the tolerance in ScoreElementWidths above. The mean of 57
  // and 100 is 78.5, cut to 78, and it replaces the 100 left in the record by the first call.
  runs[0].width = 17;  // start side scores 57, stop side 100
  decoder.ScoreStartStopGuards(runs.data(), 9, record, BF_EAN_13, false);
  EXPECT_EQ(record[2], 78);
  decoder.ScoreStartStopGuards(runs.data(), 9, record, BF_EAN_13, true);
  EXPECT_EQ(record[2], 0);
}
