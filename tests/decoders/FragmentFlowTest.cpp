// Fragment flow: guard units at the ends of a fragment, character windows,
// and reads of the edge list at the fragment's end.
#include <gtest/gtest.h>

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
