/*
 * Reads Codabar characters by finding which of seven elements are wide, and matches and scores the
 * four start and stop patterns. Wide elements form a bit mask with the first bar as bit 6, and a
 * lookup built at load time turns the mask into a data row. Guards A to D occupy rows 0 to 3 of
 * the same table but stay out of the lookup; they are matched row by row instead. Row numbers
 * double as indexes into the alphabet, so both lists must keep the same order.
 */
#include "decoders/oned/CodabarFragmentDecoder.h"

#include <algorithm>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

const char kCodabarAlphabet[21] = "ABCD0123456789-$:/.+";

namespace {

constexpr int kElements = 7;
constexpr int kRows = 20;
constexpr int kGuardRows = 4;      // A, B, C, D
// The largest data mask, 96, lands at index 32. Bars carry the bits 64, 16, 4, 1 and spaces 32, 8,
// 2, so one bar plus one space, or three bars, sum to a multiple of 3 and the division loses
// nothing.
constexpr int kLookupSize = 33;    // wide-element mask / 3
constexpr int kLargestMask = 96;

// Wide elements of each character, bar, space, bar, ...: '1' wide.
const char* const kWideElements[kRows] = {
    "0011010", "0101001", "0001011", "0001110",                          // A B C D
    "0000011", "0000110", "0001001", "1100000", "0010010", "1000010",   // 0 to 5
    "0100001", "0100100", "0110000", "1001000",                          // 6 to 9
    "0001100", "0011000", "1000101", "1010001", "1010100", "0010101"};  // - $ : / . +

// Rows (wide = 3, narrow = 1) and the data-row lookup, built when the
// library loads and read-only afterwards.
struct CodabarTables {
  int32_t rows[kRows][kElements];
  int32_t lookup[kLookupSize];
  CodabarTableFacts facts{0, 0};

  CodabarTables() {
    std::fill(std::begin(lookup), std::end(lookup), -1);
    int32_t masks[kRows];
    // Two or three wide elements: the row count check does not apply.
    BuildTwoWidthRows(kWideElements, kRows, kElements, 0, &rows[0][0], masks);
    // Guard rows are left out because their masks would collide after the division: A is 26, which
    // gives 8, the slot of the dollar sign with mask 24. Stored entries count from the first data
    // row, so digit 0 is entry 0 but row 4.
    for (int r = kGuardRows; r < kRows; ++r) {
      // Recorded before the skip below, so the facts also show a mask too large for the lookup.
      facts.largestMask = std::max(facts.largestMask, masks[r]);
      if (masks[r] > kLargestMask || lookup[masks[r] / 3] >= 0) continue;
      lookup[masks[r] / 3] = r - kGuardRows;
      ++facts.dataRowsInLookup;
    }
  }
};

const CodabarTables kTables;

// Needs seven runs from `first` on, beginning with a bar. The best of the four guards counts, and
// the result is not below 0.
int GuardScore(const OnedRun* runs, int first) {
  static const int32_t kOnes[kElements] = {1, 1, 1, 1, 1, 1, 1};
  int32_t widths[kElements];
  for (int k = 0; k < kElements; ++k) widths[k] = runs[first + k].width;
  int best = 0;
  for (int r = 0; r < kGuardRows; ++r) {
    // Fixed 10-unit module, tolerances 7..10, one strike: the context-free score.
    best = std::max(best, ScoreElementWidths(10, widths, kElements, kTables.rows[r], true, kOnes, nullptr, 0));
  }
  return best;
}

}  // namespace

CodabarTableFacts GetCodabarTableFacts() { return kTables.facts; }

const QCXCodaBarFragmentDecoder& CodabarFragmentDecoder() {
  static const QCXCodaBarFragmentDecoder decoder;
  return decoder;
}

// An active override row replaces all four guards and keeps the value of the pattern passed in.
// Otherwise each match carries its guard row, 0 to 3, as value.
bool QCXCodaBarFragmentDecoder::MatchGuardPattern(const FragmentContext& ctx, const int32_t* widths,
                                                  const int32_t* subWidths, int widthCount,
                                                  int start, const OnedPattern& guard,
                                                  OnedCandidates& out, int direction, bool forward,
                                                  const int32_t*) const {
  const OnedRowOverride& override = forward ? ctx.forwardOverride : ctx.backwardOverride;
  if (ctx.overridesApply && override.row != nullptr && override.elementCount > 0) {
    OnedPattern search = guard;
    search.row = override.row;
    search.elementCount = override.elementCount;
    return MatchPatternAt(ctx, widths, subWidths, widthCount, start, search, out, 2, direction, true);
  }
  // Every guard row's matches into one list, appended to the caller's and sorted there.
  const size_t firstNew = out.size();
  OnedPattern search = guard;
  for (int value = 0; value < kGuardRows; ++value) {
    search.row = kTables.rows[value];
    search.elementCount = kElements;
    search.value = value;
    MatchPatternAt(ctx, widths, subWidths, widthCount, start, search, out, 2, direction, true);
  }
  // Only the entries added here are sorted; those the caller already had keep their places. The
  // result tells whether this call added any.
  SortCandidatesFrom(out, firstNew);
  return out.size() > firstNew;
}

bool QCXCodaBarFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                      const int32_t* subWidths,
                                                      const int32_t* widths, int widthCount, bool&,
                                                      bool&, int&, OnedUnit& unit,
                                                      OnedUnit&) const {
  return SearchRankedCharacterRows(*this, ctx, widths, subWidths, widthCount, 4, unit);
}

// Expects element indexes in rankOrder, the four bars widest first, then the three spaces widest
// first. False means that wide and narrow are not at least half a narrow width apart; true does
// not promise a candidate.
bool QCXCodaBarFragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                         const int32_t* widths,
                                                         const int32_t* subWidths,
                                                         int widthCount,
                                                         const int32_t* rankOrder, int,
                                                         OnedCandidates& out, bool&) const {
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || rankOrder == nullptr || widthCount < kElements) return false;
  const int32_t* bars = rankOrder;
  const int32_t* spaces = rankOrder + 4;
  auto B = [&](int k) { return widths[bars[k]]; };
  auto S = [&](int k) { return widths[spaces[k]]; };
  const double h = 0.5 * s->narrowWidth;
  int mask = 0;
  // Compares the middle bars with the widest space. With widths 10 and 30, digit 0 has two middle
  // bars of 10 against a space of 30, 20 < 60, so one bar and one space are wide: mask 3, entry 1,
  // row 4. The colon has 30 + 30 against 2 * 10 and takes the other branch: mask 69, entry 23, row
  // 16.
  if (B(1) + B(2) < 2 * S(0)) {
    // 1. One wide bar and one wide space.
    if (!(S(0) - S(1) > h) || !(B(0) - B(1) > h)) return false;
    mask = (1 << (6 - bars[0])) | (1 << (6 - spaces[0]));
  } else {
    // 2. Three wide bars.
    if (!(B(2) - B(3) > h)) return false;
    mask = (1 << (6 - bars[0])) | (1 << (6 - bars[1])) | (1 << (6 - bars[2]));
  }
  // 3. The data row of the mask.
  if (mask > kLargestMask || kTables.lookup[mask / 3] < 0) return true;
  const int row = kTables.lookup[mask / 3] + kGuardRows;
  AddRowCandidate(ctx, widths, subWidths, widthCount, kTables.rows[row], kElements, row, 1, out);
  return true;
}

// The rows include the guards, while rowLookup yields numbers without them, so a reader of both
// has to add 4. The pointers refer to static tables and stay valid while the program runs.
void QCXCodaBarFragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out = OnedPatternTable();
  out.rows = &kTables.rows[0][0];
  out.rowCount = kRows;
  out.elementsPerRow = kElements;
  out.formatMask = BF_CODABAR;
  out.rowLookup = kTables.lookup;
}

void QCXCodaBarFragmentDecoder::CodewordToCharacters(OnedPattern& pattern, int, bool) const {
  pattern.character = pattern.value >= 0 && pattern.value < kRows
                          ? static_cast<uint8_t>(kCodabarAlphabet[pattern.value])
                          : kNoCharacter;
}

// The base search runs with divisor 4, then the far bound is moved to at least ten runs from the
// near end: forward from 20, a bound of 26 becomes 30. A failed search is passed on unchanged.
std::pair<int, int> QCXCodaBarFragmentDecoder::FindQuietZoneBound(const OnedRun* runs, int first,
                                                                  int last, bool forward,
                                                                  uint64_t format, int) const {
  std::pair<int, int> bound = QCXIFragmentDecoder::FindQuietZoneBound(runs, first, last, forward, format, 4);
  if (bound.first < 0) return bound;
  if (forward) bound.second = std::max(bound.second, first + 10);
  else bound.first = std::min(bound.first, last - 10);
  return bound;
}

// The runs must begin and end exactly with the guards, as the first and last seven are scored.
// Slot 2 gets their average rounded down, 80 and 75 giving 77, and stays 0 when there are too few
// runs.
void QCXCodaBarFragmentDecoder::ScoreStartStopGuards(const OnedRun* runs, int runCount,
                                                     int32_t* record, uint64_t, bool) const {
  if (record == nullptr) return;
  record[2] = 0;
  if (runs == nullptr || runCount < kElements) return;
  record[2] = (GuardScore(runs, 0) + GuardScore(runs, runCount - kElements)) >> 1;
}

}  // namespace qvcode
