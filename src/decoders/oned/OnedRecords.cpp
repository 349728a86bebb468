#include "decoders/oned/OnedRecords.h"

#include <algorithm>

namespace qvcode {

const int32_t GuardPatternTable[18][kGuardRowStride] = {
    {1, 1, 1},                    // 0 stop EAN-13, EAN-8, UPC-A
    {1, 1, 1, 1, 1, 1},           // 1 stop UPC-E
    {1, 1, 1, 1, 4, 1, 1},        // 2 stop Code 93
    {2, 3, 3, 1, 1, 1, 2},        // 3 stop Code 128
    {3, 1, 1},                    // 4 stop ITF
    {1, 3, 1, 1, 3, 1, 3, 1, 1},  // 5 stop Code 39
    {3, 1, 3},                    // 6 stop Industrial 2 of 5
    {1, 2, 1},                    // 7 stop MSI
    {1, 1, 1},                    // 8 start EAN-13, EAN-8, UPC-A
    {1, 1, 1},                    // 9 start UPC-E
    {1, 1, 1, 1, 4, 1},           // 10 start Code 93
    {2, 1, 1, 4, 1, 2},           // 11 start Code 128 A
    {2, 1, 1, 2, 1, 4},           // 12 start Code 128 B
    {2, 1, 1, 2, 3, 2},           // 13 start Code 128 C
    {1, 1, 1, 1},                 // 14 start ITF
    {1, 3, 1, 1, 3, 1, 3, 1, 1},  // 15 start Code 39
    {3, 3, 1},                    // 16 start Industrial 2 of 5
    {2, 1},                       // 17 start MSI
};
const int32_t kStopGuardElementCounts[8] = {3, 6, 7, 7, 3, 9, 3, 3};
const int32_t kStartGuardElementCounts[10] = {3, 3, 6, 6, 6, 6, 4, 9, 3, 2};

void SortCandidates(OnedCandidates& list) { SortCandidatesFrom(list, 0); }

void SortCandidatesFrom(OnedCandidates& list, size_t first) {
  StableSortShort(list.begin() + static_cast<std::ptrdiff_t>(std::min(first, list.size())), list.end(),
                  [](const OnedPattern& a, const OnedPattern& b) { return a.score > b.score; });
}

OnedUnit& OnedScanState::AppendOnedUnit(int32_t& index) {
  units.emplace_back();
  OnedUnit& unit = units[static_cast<size_t>(unitCount)];
  unit.index = unitCount;
  index = unitCount;
  ++unitCount;
  return unit;
}

void OnedScanState::ClearUnits() {
  units.clear();
  unitCount = 0;
  chain.clear();
}

namespace {

// Edge record standing for run `run`, clamped to the list.
const OnedEdge& EdgeOf(const FragmentContext& ctx, int run, bool mirrored, int& index) {
  index = mirrored ? ctx.edgeCount - 1 - run : run;
  index = std::clamp(index, 0, ctx.edgeCount - 1);
  return ctx.edges[index];
}

}  // namespace

int32_t EdgeWidthTenths(const FragmentContext& ctx, int run, bool mirrored) {
  if (!ctx.HasEdges()) return 0;
  int index = 0;
  const OnedEdge& e = EdgeOf(ctx, run, mirrored, index);
  return static_cast<int32_t>(10.f * (e.end - e.start));
}

float EdgeSpanTenths(const FragmentContext& ctx, int firstRun, int lastRun, bool mirrored) {
  if (!ctx.HasEdges()) return 0.f;
  int a = 0;
  int b = 0;
  const OnedEdge& ea = EdgeOf(ctx, firstRun, mirrored, a);
  const OnedEdge& eb = EdgeOf(ctx, lastRun, mirrored, b);
  // Read mirrored, the later run lies earlier in the list.
  const OnedEdge& lo = a <= b ? ea : eb;
  const OnedEdge& hi = a <= b ? eb : ea;
  return 10.f * (hi.end - lo.start);
}

int32_t EdgePairTenths(const FragmentContext& ctx, int run, bool mirrored) {
  return static_cast<int32_t>(EdgeSpanTenths(ctx, run, run + 1, mirrored));
}

}  // namespace qvcode
