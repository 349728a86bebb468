// Records, guard table and the tables built from the symbology rows at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/OnedRecords.h"
#include "decoders/oned/OnedScoring.h"

using namespace qvcode;

// unitCount, and not the size of the array, decides which unit AppendOnedUnit returns. Lowering
// the count hands out used units again with their old contents, and a caller that wants blank ones
// has to go through ClearUnits.
TEST(OnedScanState, AppendOnedUnitHandsOutTheUnitAtTheCount) {
  OnedScanState scan;
  int32_t index = -1;
  OnedUnit& first = scan.AppendOnedUnit(index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(first.index, 0);
  first.score = 77;
  scan.AppendOnedUnit(index).score = 55;
  EXPECT_EQ(index, 1);
  EXPECT_EQ(scan.unitCount, 2);

  // A count reset without emptying the array gives the earlier unit back as it stands.
  scan.unitCount = 0;
  OnedUnit& again = scan.AppendOnedUnit(index);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(again.score, 77);
  // Three appends leave three entries although the last one returned index 0, so the size does not
  // tell how many units are in use.
  EXPECT_EQ(scan.units.size(), 3u);

  scan.ClearUnits();
  EXPECT_EQ(scan.AppendOnedUnit(index).score, 0);
  EXPECT_EQ(index, 0);
}

TEST(OnedUnit, DefaultsAndCopies) {
  OnedUnit unit;
  EXPECT_EQ(unit.index, -1);
  EXPECT_EQ(unit.segmentPosition, -1);  // set by a caller, never read uninitialised
  EXPECT_EQ(unit.candidates[1][2].value, -1);
  EXPECT_EQ(unit.candidates[0][0].character, kNoCharacter);
  EXPECT_EQ(unit.candidates[0][0].control, kNoControl);
  EXPECT_EQ(unit.candidates[0][0].checksumPortion, -1);

  unit.kind = kUnitStopGuard;
  unit.segmentPosition = 4;
  unit.candidates[1][2].value = 17;
  unit.candidates[1][2].modules[13] = 3;
  unit.candidates[1][2].secondCharacter = '7';
  const OnedUnit copy = unit;
  EXPECT_EQ(copy.kind, kUnitStopGuard);
  EXPECT_EQ(copy.segmentPosition, 4);
  EXPECT_EQ(copy.candidates[1][2].value, 17);
  EXPECT_EQ(copy.candidates[1][2].modules[13], 3);
  EXPECT_EQ(copy.candidates[1][2].secondCharacter, '7');
}

// An element count has to be the exact length of the row's filled part. For a row 1 1 1 0 0, a
// count of 2 fails the zero check on the tail and a count of 4 fails the positive check on the
// front.
TEST(GuardPatternTable, ElementCountsCoverEachRow) {
  for (int r = 0; r < 8; ++r) {
    const int32_t* row = GuardPatternTable[kStopGuardBlock + r];
    const int n = kStopGuardElementCounts[r];
    EXPECT_TRUE(std::all_of(row, row + n, [](int32_t m) { return m > 0; })) << "stop row " << r;
    EXPECT_TRUE(std::all_of(row + n, row + kGuardRowStride, [](int32_t m) { return m == 0; }));
  }
  for (int r = 0; r < 10; ++r) {
    const int32_t* row = GuardPatternTable[kStartGuardBlock + r];
    const int n = kStartGuardElementCounts[r];
    EXPECT_TRUE(std::all_of(row, row + n, [](int32_t m) { return m > 0; })) << "start row " << r;
    EXPECT_TRUE(std::all_of(row + n, row + kGuardRowStride, [](int32_t m) { return m == 0; }));
  }
}

TEST(Code128Tables, BuiltFromTheSymbolRows) {
  const Code128TableFacts facts = GetCode128TableFacts();
  EXPECT_EQ(facts.groupCount, 21);
  // A group takes 16 slots, its entry count first, so 15 entries are the most that fit; a larger
  // group would run into the next one.
  EXPECT_EQ(facts.largestGroup, 15);
  EXPECT_EQ(facts.largestCompressedKey, 298);

  OnedPatternTable table;
  Code128FragmentDecoder().GetPatternTables(table, false);
  ASSERT_EQ(table.rowCount, 103);
  std::set<std::vector<int32_t>> distinct;
  for (int r = 0; r < table.rowCount; ++r) {
    const int32_t* row = table.Row(r);
    EXPECT_EQ(row[0] + row[1] + row[2] + row[3] + row[4] + row[5], 11) << "value " << r;
    EXPECT_EQ((row[0] + row[2] + row[4]) % 2, 0) << "bar modules of value " << r << " must be even";
    distinct.insert(std::vector<int32_t>(row, row + 6));
    // Every row is found again through its own key.
    const int key = Code128PreselectionKey(row, 1);
    const int group = table.keyMap[CompressCode128Key(key)];
    ASSERT_GE(group, 0);
    const int32_t* keys = table.groups + 16 * group;
    const int32_t* rows = table.rowLookup + 16 * group;
    bool listed = false;
    // Slot 0 is the count, so entries start at 1. Key and row are compared at the same j because
    // the two arrays run in parallel.
    for (int j = 1; j <= keys[0]; ++j) listed = listed || (keys[j] == key && rows[j] == r);
    EXPECT_TRUE(listed) << "value " << r;
  }
  EXPECT_EQ(distinct.size(), 103u);
}

TEST(EanUpcTables, KeyMapSendsEachKeyToItsRows) {
  OnedPatternTable table;
  EanUpcFragmentDecoder().GetPatternTables(table, false);
  ASSERT_EQ(table.rowCount, 20);
  struct Case {
    const char* name;
    // In these cases the key reads as four bits, first element highest, set where the element is
    // wider than one module: L0 is 3 2 1 1, so 1100 or 12. Keys 0 and 15 have no row because four
    // narrow elements make 4 modules and four wide ones at least 8, while a digit has 7.
    int key;
    std::vector<int32_t> rows;
  };
  const Case cases[] = {
      {"key 3: L4 and G0", 3, {4, 10}},
      {"key 5: L7 and L8", 5, {7, 8}},
      {"key 12: L0 and G4", 12, {0, 14}},
      {"key 0: none", 0, {}},
      {"key 15: none", 15, {}},
  };
  for (const Case& c : cases) {
    const int group = table.keyMap[c.key];
    std::vector<int32_t> rows;
    if (group >= 0) {
      const int32_t* g = table.groups + 3 * group;
      rows.assign(g + 1, g + 1 + g[0]);
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // G rows mirror the L rows.
  for (int d = 0; d < 10; ++d) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(table.Row(10 + d)[k], table.Row(d)[3 - k]);
  }
}

TEST(RankSignature, FollowsTheRowWidths) {
  // Value 0: bars 2 2 2 (all equal), spaces 1 2 2.
  const int32_t row[6] = {2, 1, 2, 2, 2, 2};
  const RankSignature s = MakeRankSignature(row);
  // Three equal bars have no widest or narrowest one, so their half of the signature stays -1 and
  // puts no demand on the bars; the half for the spaces starts at entry 6.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(s.entries[k], -1);
  // Widest space: positions 3 and 5 tie (kind 0); narrowest: position 1 (kind 1).
  EXPECT_EQ(std::vector<int32_t>(s.entries + 6, s.entries + 12),
            (std::vector<int32_t>{0, 3, 5, 1, 1, 5}));

  int32_t order[6];
  const int32_t measured[6] = {20, 9, 21, 22, 19, 18};  // widest space at 3, narrowest at 1
  RankBarsAndSpaces(measured, 3, 3, order);
  EXPECT_FALSE(ViolatesRankSignature(s, order, row, false));
  // Position 1 is now the widest space at 22, where the row has its narrowest. In the first
  // measurement 22 against 18 at positions 3 and 5 broke nothing, because the row has both at 2
  // modules.
  const int32_t swapped[6] = {20, 22, 21, 9, 19, 18};  // narrowest space moved to 3
  RankBarsAndSpaces(swapped, 3, 3, order);
  EXPECT_TRUE(ViolatesRankSignature(s, order, row, false));
}
