#include "decoders/oned/ItfIndustrialFragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

namespace {

constexpr int kElements = 5;
constexpr int kRows = 10;
constexpr int kLookupSize = 33;  // masks of five elements with the two widest

// Wide elements of the digits 0 to 9: '1' wide.
const char* const kWideElements[kRows] = {"00110", "10001", "01001", "11000", "00101",
                                          "10100", "01100", "00011", "10010", "01010"};

// Rows (wide = 3, narrow = 1) and the row lookup by wide-element mask (bit
// 4 - i for element i), built when the library loads and read-only afterwards.
struct TwoOfFiveTables {
  int32_t rows[kRows][kElements];
  int32_t lookup[kLookupSize];
  TwoOfFiveTableFacts facts{0, true};

  TwoOfFiveTables() {
    std::fill(std::begin(lookup), std::end(lookup), -1);
    int32_t masks[kRows];
    facts.rowsWithTwoWide = BuildTwoWidthRows(kWideElements, kRows, kElements, 2, &rows[0][0], masks) ? kRows : 0;
    for (int r = 0; r < kRows; ++r) {
      if (lookup[masks[r]] >= 0) facts.masksDistinct = false;
      else lookup[masks[r]] = r;
    }
  }
};

const TwoOfFiveTables kTables;

bool IsItf(const FragmentContext& ctx) {
  return ctx.settings != nullptr && (ctx.settings->format & BF_ITF) != 0;
}

// The row of the two wide elements a and b, matched at position 0 and added.
bool AddWidePair(const FragmentContext& ctx, const int32_t* widths, const int32_t* subWidths,
            int widthCount, int a, int b, OnedCandidates& out) {
  const int mask = (1 << (4 - a)) | (1 << (4 - b));
  if (mask >= kLookupSize || kTables.lookup[mask] < 0) return false;
  const int row = kTables.lookup[mask];
  AddRowCandidate(ctx, widths, subWidths, widthCount, kTables.rows[row], kElements, row, 1, out);
  return true;
}

// The five bars (even positions) or spaces (odd) of a ten-element window.
void Split(const int32_t* widths, int parity, int32_t* out) {
  for (int k = 0; k < kElements; ++k) out[k] = widths[2 * k + parity];
}

bool SearchDigit(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx,
                 const int32_t* widths, const int32_t* subWidths, int parity, OnedUnit& unit) {
  int32_t digit[kElements];
  int32_t subDigit[kElements];
  Split(widths, parity, digit);
  if (subWidths != nullptr) Split(subWidths, parity, subDigit);
  int32_t rank[kElements];
  RankWidths(digit, kElements, rank);
  return SearchCharacterRows(decoder, ctx, digit, subWidths != nullptr ? subDigit : nullptr, kElements,
                             unit, rank, 0);
}

// A read between short quiet zones is refused when a character scores
// below this; blur at 1.65 px per module pushes printed digits just under it.
constexpr int kWidthScoreGate = 50;
// Blur moves every edge between a bar and a space by up to half a module at
// 1.65 px per module: one element grows by what its neighbour loses, and a
// digit's widths miss the chain's narrow and wide ones. The sum of an
// element and the next (the distance between two edges of the same kind)
// keeps its width. A pair of digits below the gate is scored instead by the
// nine sums of its window, among the rows its widths already fit, and never
// above this (a clearly printed digit scores more on its widths).
constexpr int kMaxPairSumScore = 65;
// The ten elements together keep their width under blur: outside this share
// of four wide and six narrow widths they are no pair of digits of the chain.
constexpr double kMinWindowShare = 0.75, kMaxWindowShare = 1.33;

// The pair-sum score (0..100) of the window read as the bar row `barRow`
// and the space row `spaceRow`, with wide elements `ratio` narrow ones.
int PairSumScore(const int32_t* widths, int barRow, int spaceRow, double ratio, double narrow) {
  double expected[2 * kElements];
  for (int k = 0; k < kElements; ++k) {
    expected[2 * k] = kTables.rows[barRow][k] == 3 ? ratio : 1.0;
    expected[2 * k + 1] = kTables.rows[spaceRow][k] == 3 ? ratio : 1.0;
  }
  double worst = 0.0;
  for (int k = 0; k + 1 < 2 * kElements; ++k) {
    const double measured = (widths[k] + widths[k + 1]) / narrow;
    worst = std::max(worst, std::fabs(measured - expected[k] - expected[k + 1]));
  }
  return std::max(0, static_cast<int>(std::lround(100.0 * (1.0 - worst / (ratio - 1.0)))));
}

// Where either digit of the window scores below the gate on its widths, the
// pair of candidate rows whose pair sums fit best goes first, scored by them.
void ScoreBlurredPair(const OnedDecodeSettings& s, const int32_t* widths, OnedUnit& bars, OnedUnit& spaces) {
  if (bars.candidates[0][0].score >= kWidthScoreGate && spaces.candidates[0][0].score >= kWidthScoreGate) return;
  if (s.narrowWidth <= 0 || s.wideWidth <= s.narrowWidth) return;
  const double ratio = static_cast<double>(s.wideWidth) / s.narrowWidth;
  int64_t total = 0;
  for (int k = 0; k < 2 * kElements; ++k) total += widths[k];
  const double expected = 4.0 * s.wideWidth + 6.0 * s.narrowWidth;
  if (total < kMinWindowShare * expected || total > kMaxWindowShare * expected) return;
  // The window's own narrow width: blur leaves the whole window's width.
  const double narrow = static_cast<double>(total) / (6.0 + 4.0 * ratio);
  int bestScore = 0, bestBar = -1, bestSpace = -1;
  for (int i = 0; i < 3; ++i) {
    const OnedPattern& b = bars.candidates[0][i];
    if (b.score <= 0 || b.value < 0 || b.value >= kRows) continue;
    for (int j = 0; j < 3; ++j) {
      const OnedPattern& p = spaces.candidates[0][j];
      if (p.score <= 0 || p.value < 0 || p.value >= kRows) continue;
      const int score = PairSumScore(widths, b.value, p.value, ratio, narrow);
      if (score > bestScore) {
        bestScore = score;
        bestBar = i;
        bestSpace = j;
      }
    }
  }
  if (bestBar < 0 || bestScore < kWidthScoreGate) return;
  bestScore = std::min(bestScore, kMaxPairSumScore);
  for (auto [unit, at] : {std::pair<OnedUnit*, int>{&bars, bestBar}, {&spaces, bestSpace}}) {
    std::swap(unit->candidates[0][0], unit->candidates[0][at]);
    OnedPattern& c = unit->candidates[0][0];
    c.score = c.rawScore = std::max(c.score, bestScore);
    unit->score = c.score;
  }
}

}  // namespace

TwoOfFiveTableFacts GetTwoOfFiveTableFacts() { return kTables.facts; }

const QCXItfIndustrialFragmentDecoder& ItfIndustrialFragmentDecoder() {
  static const QCXItfIndustrialFragmentDecoder decoder;
  return decoder;
}

bool QCXItfIndustrialFragmentDecoder::MatchGuardPattern(const FragmentContext& ctx,
                                                        const int32_t* widths,
                                                        const int32_t* subWidths, int widthCount,
                                                        int start, const OnedPattern& guard,
                                                        OnedCandidates& out, int direction,
                                                        bool forward,
                                                        const int32_t* elementCounts) const {
  if (IsItf(ctx)) {
    return QCXIFragmentDecoder::MatchGuardPattern(ctx, widths, subWidths, widthCount, start, guard,
                                                  out, direction, forward, elementCounts);
  }
  // Industrial 2 of 5: the guard is read on the bars; a space wider than
  // twice the wide width ends what came before it.
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || widths == nullptr) return false;
  ShortIntList bars((widthCount + 1) / 2);
  ShortIntList positions((widthCount + 1) / 2);
  for (int k = 0; k < widthCount; ++k) {
    if (k % 2 == 1) {
      if (widths[k] > 2 * s->wideWidth) {
        bars.clear();
        positions.clear();
      }
      continue;
    }
    bars.push_back(widths[k]);
    positions.push_back(k);
  }
  if (bars.size() < 3) return false;
  OnedPattern search = guard;
  const OnedRowOverride& override = forward ? ctx.forwardOverride : ctx.backwardOverride;
  if (ctx.overridesApply && override.row != nullptr && override.elementCount > 0) {
    search.row = override.row;
    search.elementCount = override.elementCount;
  } else {
    const int rows = forward ? 10 : 8;
    if (guard.row == nullptr || guard.value < 0 || guard.value >= rows) return false;
    search.row = guard.row + kGuardRowStride * guard.value;
    search.elementCount = 3;
  }
  const int barCount = static_cast<int>(bars.size());
  // The matches go to the caller's list, their runs then moved from bars to runs.
  const size_t firstNew = out.size();
  if (!MatchPatternAt(ctx, bars.data(), nullptr, barCount, forward ? 0 : barCount - 1, search, out, 1,
                      direction, true)) {
    return false;
  }
  for (size_t j = firstNew; j < out.size(); ++j) {
    OnedPattern& c = out[j];
    c.firstRun = positions[static_cast<size_t>(c.firstRun)];
    c.lastRun = c.firstRun + (forward ? 5 : 4);
  }
  return true;
}

bool QCXItfIndustrialFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                            const int32_t* subWidths,
                                                            const int32_t* widths, int widthCount,
                                                            bool&, bool&, int&, OnedUnit& unit,
                                                            OnedUnit& secondUnit) const {
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || widthCount < 2 * kElements || ctx.table.rows == nullptr) return false;
  if (IsItf(ctx)) {
    if (!SearchDigit(*this, ctx, widths, subWidths, 0, unit) ||
        !SearchDigit(*this, ctx, widths, subWidths, 1, secondUnit)) {
      return false;
    }
    ScoreBlurredPair(*s, widths, unit, secondUnit);
    return true;
  }
  for (int k = 1; k < 2 * kElements; k += 2) {
    if (widths[k] > 3 * s->narrowWidth) return false;
  }
  return SearchDigit(*this, ctx, widths, subWidths, 0, unit);
}

bool QCXItfIndustrialFragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                               const int32_t* widths,
                                                               const int32_t* subWidths,
                                                               int widthCount,
                                                               const int32_t* rankOrder, int,
                                                               OnedCandidates& out, bool&) const {
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || rankOrder == nullptr || widthCount < kElements) return false;
  const int r0 = rankOrder[0], r1 = rankOrder[1], r2 = rankOrder[2];
  // 1. The two widest stand clearly apart from the rest.
  if (widths[r1] - widths[r2] > (s->wideWidth - s->narrowWidth) / 2.0 && s->wideWidth > 2) {
    return AddWidePair(ctx, widths, subWidths, widthCount, r0, r1, out);
  }
  // 2. Otherwise the likely pairs, widest first.
  AddWidePair(ctx, widths, subWidths, widthCount, r0, r1, out);
  AddWidePair(ctx, widths, subWidths, widthCount, r0, r2, out);
  AddWidePair(ctx, widths, subWidths, widthCount, r1, r2, out);
  return true;
}

void QCXItfIndustrialFragmentDecoder::GetPatternTables(OnedPatternTable& out, bool flag) const {
  out = OnedPatternTable();
  out.rows = &kTables.rows[0][0];
  out.rowCount = kRows;
  out.elementsPerRow = kElements;
  out.formatMask = flag ? BF_ITF : BF_INDUSTRIAL_25;
  out.rowLookup = kTables.lookup;
}

void QCXItfIndustrialFragmentDecoder::InitDecodeState(const FragmentContext& ctx,
                                                      OnedPattern& guard, bool forward) const {
  // ITF: start row 14 and stop row 4; Industrial 2 of 5: start row 16 and stop row 6.
  if (IsItf(ctx)) guard.value = forward ? 6 : 4;
  else guard.value = forward ? 8 : 6;
}

}  // namespace qvcode
