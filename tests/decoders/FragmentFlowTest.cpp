// Fragment flow: guard units at the ends of a fragment, character windows,
// and reads of the edge list at the fragment's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/FragmentDecoder.h"

using namespace qvcode;

namespace {

// Runs from module counts, colours alternating from a space at index 0;
// 10 units per module.
std::vector<OnedRun> MakeRuns(const std::vector<int>& modules) {
  std::vector<OnedRun> runs;
  for (size_t k = 0; k < modules.size(); ++k) {
    OnedRun r;
    r.modules = modules[k];
    r.width = 10 * modules[k];
    r.colour = k % 2 == 0 ? kSpaceColour : kBarColour;
    runs.push_back(r);
  }
  return runs;
}

// Edges of the runs in modules, one per run.
std::vector<OnedEdge> MakeEdges(const std::vector<OnedRun>& runs) {
  std::vector<OnedEdge> edges;
  float position = 0.f;
  for (const OnedRun& r : runs) {
    OnedEdge e;
    e.start = position;
    position += static_cast<float>(r.width) / 10.f;
    e.end = position;
    edges.push_back(e);
  }
  return edges;
}

struct Flow {
  std::vector<OnedRun> runs;
  std::vector<OnedEdge> edges;
  OnedScanState scan;
  OnedDecodeSettings settings;
  FragmentContext ctx;

  Flow(std::vector<OnedRun> r, uint64_t format) : runs(std::move(r)) {
    scan.format = format;
    Bind();
  }
  void Bind() {
    ctx.scanState = &scan;
    ctx.runs = runs.data();
    ctx.runCount = static_cast<int>(runs.size());
    ctx.edges = edges.empty() ? nullptr : edges.data();
    ctx.edgeCount = static_cast<int>(edges.size());
    ctx.settings = &settings;
  }
  const OnedUnit& Unit(int32_t index) const { return scan.units[static_cast<size_t>(index)]; }
};

// An EAN-13 left half: start guard, then the digits G0 L0 L6 G3 L8 G1.
const std::vector<int> kEanLeft = {10, 1, 1, 1,  // quiet zone, start guard
                                   1, 1, 2, 3,   // G0
                                   3, 2, 1, 1,   // L0
                                   1, 1, 1, 4,   // L6
                                   1, 1, 4, 1,   // G3
                                   1, 2, 1, 3,   // L8
                                   1, 2, 2, 2};  // G1

}  // namespace

TEST(DecodeFragment, FindsTheGuardFromTheFirstBar) {
  struct Case {
    const char* name;
    std::vector<int> modules;
    int first;
    bool found;
    int firstRun;
  };
  const Case cases[] = {
      {"fragment from the quiet zone", kEanLeft, 0, true, 1},
      // The first index is a space: the fragment starts at the next bar.
      {"first run a space", {10, 3, 4, 1, 1, 1, 2, 2}, 2, true, 3},
      {"no bar at all", {10}, 0, false, -1},
  };
  for (const Case& c : cases) {
    Flow f(MakeRuns(c.modules), BF_EAN_13);
    std::vector<int32_t> out;
    const bool found = EanUpcFragmentDecoder().DecodeFragment(
        f.ctx, c.first, f.ctx.runCount - 1, out, 0, true, false);
    EXPECT_EQ(found, c.found) << c.name;
    if (found) {
      ASSERT_FALSE(out.empty()) << c.name;
      EXPECT_EQ(f.Unit(out.front()).firstRun, c.firstRun) << c.name;
      EXPECT_EQ(f.Unit(out.front()).kind, kUnitStartGuard) << c.name;
    }
  }
}

TEST(DecodeFragment, FailsBeforeMatching) {
  struct Case {
    const char* name;
    uint64_t format;
    bool clearModules;
    bool narrowSet;
  };
  const Case cases[] = {
      {"no run has a module count", BF_EAN_13, true, true},
      {"two-width format without the narrow width", BF_ITF, false, false},
  };
  for (const Case& c : cases) {
    std::vector<OnedRun> runs = MakeRuns(kEanLeft);
    if (c.clearModules) {
      for (OnedRun& r : runs) r.modules = 0;
    }
    Flow f(runs, c.format);
    f.settings.wideWidth = 30;
    if (c.narrowSet) f.settings.narrowWidth = 10;
    std::vector<int32_t> out;
    EXPECT_FALSE(EanUpcFragmentDecoder().DecodeFragment(f.ctx, 0, f.ctx.runCount - 1, out, 0,
                                                        true, false))
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(f.scan.unitCount, 0) << c.name;
  }
}

TEST(DecodeFragment, DroppedEntriesKeepRunIndices) {
  // An entry that is not a run (colour 7) stands inside the start guard.
  std::vector<OnedRun> runs = MakeRuns({10, 1, 1, 1, 3, 2, 1, 1});
  OnedRun marker;
  marker.colour = 7;
  marker.width = 40;
  marker.modules = 4;
  runs.insert(runs.begin() + 2, marker);
  Flow f(runs, BF_EAN_13);
  std::vector<int32_t> out;
  ASSERT_TRUE(EanUpcFragmentDecoder().DecodeFragment(f.ctx, 0, f.ctx.runCount - 1, out, 0, true,
                                                     false));
  EXPECT_EQ(f.Unit(out.front()).firstRun, 1);
  EXPECT_EQ(f.Unit(out.front()).lastRun, 4);  // the guard's third element is run 4
}

TEST(DecodeFragment, GuardBeyondTheKeptWidthsIsNoUnit) {
  // Codabar forward guards cover one more element (the gap); a guard at the
  // fragment's end would reach past it.
  Flow f(MakeRuns({10, 1, 1, 1}), BF_CODABAR);
  f.settings.narrowWidth = 10;
  f.settings.wideWidth = 30;
  std::vector<int32_t> out;
  EXPECT_FALSE(EanUpcFragmentDecoder().DecodeFragment(f.ctx, 0, f.ctx.runCount - 1, out, 0, true,
                                                      false));
  EXPECT_EQ(f.scan.unitCount, 0);
}

TEST(AssembleFragment, EdgeReadsAtTheFragmentEndStayInTheArrays) {
  // The last window of the fragment: pair distances and the re-ranking pass
  // read runs past the window's end, which must stop at the array's end.
  struct Case {
    const char* name;
    uint64_t format;
    std::vector<int> modules;
    int windowRuns;
  };
  const Case cases[] = {
      {"EAN-8 window at the end", BF_EAN_8, {10, 1, 1, 1, 3, 2, 1, 1}, 4},
      {"Code 128 window at the end", BF_CODE_128, {10, 2, 1, 1, 2, 1, 4, 2, 1, 2, 2, 2, 2}, 6},
  };
  for (const Case& c : cases) {
    Flow f(MakeRuns(c.modules), c.format);
    f.edges = MakeEdges(f.runs);
    f.Bind();
    const QCXIFragmentDecoder& decoder =
        c.format == BF_CODE_128 ? static_cast<const QCXIFragmentDecoder&>(Code128FragmentDecoder())
                                : EanUpcFragmentDecoder();
    decoder.GetPatternTables(f.ctx.table, false);
    std::vector<int32_t> start;
    ASSERT_TRUE(decoder.DecodeFragment(f.ctx, 0, f.ctx.runCount - 1, start, 0, true, false)) << c.name;
    const int first = f.ctx.runCount - c.windowRuns;
    ASSERT_TRUE(AssembleFragment(decoder, f.ctx, false, first, f.ctx.runCount - 1, f.scan.chain, 1))
        << c.name;
    const OnedUnit& unit = f.Unit(f.scan.chain.back());
    EXPECT_EQ(unit.firstRun, first) << c.name;
    EXPECT_EQ(unit.lastRun, f.ctx.runCount - 1) << c.name;
    EXPECT_GT(unit.candidates[0][0].score, 0) << c.name;
  }
}

TEST(AssembleFragment, RestoresTheModuleWidthItSet) {
  Flow f(MakeRuns(kEanLeft), BF_EAN_13);
  EanUpcFragmentDecoder().GetPatternTables(f.ctx.table, false);
  f.settings.moduleWidth = 0;
  ASSERT_TRUE(AssembleFragment(EanUpcFragmentDecoder(), f.ctx, false, 4, f.ctx.runCount - 1,
                               f.scan.chain, 1));
  EXPECT_EQ(f.settings.moduleWidth, 0);
  const OnedUnit& unit = f.Unit(f.scan.chain.back());
  EXPECT_EQ(unit.candidates[0][0].value, 10);  // G0
  EXPECT_EQ(unit.kind, kUnitCombinedCharacter);
}

TEST(EanDecodeCharacterWindow, DoubtfulElementSearchedTwiceOnlyForNarrowModules) {
  // Element 0 leaves 4.0 modules to the others: not one module wide, but doubtful.
  // Key 4 reads G2 (2 2 1 2); with element 0 as one module, key 5 adds L7 (1 3 1 2).
  const int32_t widths[4] = {15, 25, 10, 20};
  struct Case {
    const char* name;
    float history;
    bool secondSearch;
  };
  const Case cases[] = {{"no module history", 0.f, true},
                        {"history of 3", 3.f, true},
                        {"history of 10", 10.f, false}};
  for (const Case& c : cases) {
    Flow f(MakeRuns({10}), BF_EAN_13);
    for (ModuleWidthHistoryGroup& g : f.scan.moduleWidthHistory) g.normal[0] = g.normal[1] = c.history;
    EanUpcFragmentDecoder().GetPatternTables(f.ctx.table, false);
    OnedUnit unit;
    OnedUnit unused;
    bool firstFlag = false;
    bool secondFlag = false;
    int windows = 0;
    ASSERT_TRUE(EanUpcFragmentDecoder().DecodeCharacterWindow(f.ctx, nullptr, widths, 4, firstFlag,
                                                              secondFlag, windows, unit, unused))
        << c.name;
    EXPECT_EQ(windows, 1);
    EXPECT_TRUE(secondFlag);
    EXPECT_EQ(f.settings.moduleWidth, 10);
    bool hasG2 = false;
    bool hasL7 = false;
    for (const OnedPattern& p : unit.candidates[0]) {
      hasG2 = hasG2 || (p.score > 0 && p.value == 12);
      hasL7 = hasL7 || (p.score > 0 && p.value == 7);
    }
    EXPECT_TRUE(hasG2) << c.name;
    EXPECT_EQ(hasL7, c.secondSearch) << c.name;
  }
}

TEST(FindThreeModuleGuards, UnitsFromBothEnds) {
  // 1 1 1 at the start, a wide bar inside, 1 1 1 at the end.
  const std::vector<OnedRun> runs = MakeRuns({10, 1, 1, 1, 3, 4, 2, 1, 1, 1});
  for (bool forward : {true, false}) {
    OnedScanState scan;
    std::vector<int32_t> out;
    ASSERT_TRUE(EanUpcFragmentDecoder().FindThreeModuleGuards(runs.data(), scan, 1, 9, out, forward));
    const OnedUnit& best = scan.units[static_cast<size_t>(out.front())];
    EXPECT_EQ(best.kind, forward ? kUnitStartGuard : kUnitStopGuard);
    EXPECT_EQ(best.firstRun, forward ? 1 : 7);
    EXPECT_EQ(best.score, 100);
    EXPECT_EQ(best.candidates[0][0].score, 100);  // the first position keeps its raw score
  }
  OnedScanState scan;
  std::vector<int32_t> out;
  EXPECT_FALSE(EanUpcFragmentDecoder().FindThreeModuleGuards(runs.data(), scan, 1, 2, out, true));
}

TEST(DecodeFragment, ChainModeReadsOneWindowAsTheGuard) {
  // Symbol value 0 at the fragment's start (a bar closes the fragment), read in chain mode.
  Flow f(MakeRuns({10, 2, 1, 2, 2, 2, 2, 1}), BF_CODE_128);
  f.scan.chainMode = 1;
  std::vector<int32_t> out;
  ASSERT_TRUE(Code128FragmentDecoder().DecodeFragment(f.ctx, 0, f.ctx.runCount - 1, out, 0, true, false));
  ASSERT_EQ(out.size(), 1u);
  const OnedUnit& unit = f.Unit(out.front());
  EXPECT_EQ(unit.kind, kUnitStartGuard);
  EXPECT_EQ(unit.firstRun, 1);
  EXPECT_EQ(unit.candidates[0][0].value, 0);
  EXPECT_EQ(f.scan.chain, std::vector<int32_t>{out.front()});
}

TEST(AssembleCharacters, AlternativesWithinOneModuleOfDeviation) {
  struct Case {
    const char* name;
    uint64_t format;
    std::vector<int32_t> widths;  // 10 units per module
    std::vector<int32_t> excluded;
    int value;      // row that must be among the alternatives (-1: none found)
    int score;      // its score
  };
  const float exactRatio[5] = {3.f, 3.f, 4.f, 4.f, 4.f};  // pair sums of value 0 (2 1 2 2 2 2)
  const Case cases[] = {
      {"EAN L0 exact", BF_EAN_13, {30, 20, 10, 10}, {-1, -1, -1}, 0, 30},
      // One edge moved by 0.8 module: the two deviations cancel and count once.
      {"EAN L0 with a moved edge", BF_EAN_13, {38, 12, 10, 10}, {-1, -1, -1}, 0, 30},
      {"EAN L0 excluded", BF_EAN_13, {30, 20, 10, 10}, {0, -1, -1}, -1, 0},
      // L4 (1 1 3 2) read 1 2 2 2: an exact element beside one read as two modules.
      {"EAN swapped element loses two points", BF_EAN_13, {10, 20, 20, 20}, {-1, -1, -1}, 4, 28},
      {"Code 128 value 0 with its pair distances", BF_CODE_128, {20, 10, 20, 20, 20, 20},
       {-1, -1, -1}, 0, 30},
  };
  for (const Case& c : cases) {
    Flow f(MakeRuns({10}), c.format);
    f.settings.moduleWidth = 10;
    const QCXIFragmentDecoder& decoder =
        c.format == BF_CODE_128 ? static_cast<const QCXIFragmentDecoder&>(Code128FragmentDecoder())
                                : EanUpcFragmentDecoder();
    decoder.GetPatternTables(f.ctx.table, false);
    OnedCandidates list;
    decoder.AssembleCharacters(list, f.ctx, c.widths.data(), static_cast<int>(c.widths.size()), 30,
                               c.excluded.data(), exactRatio, false);
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const OnedPattern& p) { return p.value == c.value; });
    if (c.value < 0) {
      EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const OnedPattern& p) { return p.value == 0; }))
          << c.name;
      continue;
    }
    ASSERT_NE(found, list.end()) << c.name;
    EXPECT_EQ(found->score, c.score) << c.name;
    EXPECT_EQ(found->elementCount, static_cast<int>(c.widths.size())) << c.name;
  }
}
