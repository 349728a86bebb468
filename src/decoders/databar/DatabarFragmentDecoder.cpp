/*
 * Locates the finder of a GS1 DataBar symbol in a row of runs and holds the arithmetic shared by
 * the DataBar decoders. DecodeFragment trims the range to its outer bars, picks one of two
 * searches by format and appends the finder it gets as a new unit of the scan state, whose index
 * goes to the caller. Both searches slide a five-run window inwards from the entry side, filter it
 * by width ratio and score it against the rows from the virtual GetFinderTable. The free functions
 * turn widths into values, rebuild element widths from edge sums and format item numbers; the
 * virtual defaults let a format override just what differs.
 */
#include "decoders/databar/DatabarFragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

// Each row adds up to 15 modules and ends in two single modules, with the second and third
// elements together 10 to 12 wide. That is where the ideal ratio of 5 to 6 in FinderRatioScore
// comes from.
const int32_t OmnidirectionalFinderTable[9][5] = {
    {3, 8, 2, 1, 1}, {3, 5, 5, 1, 1}, {3, 3, 7, 1, 1}, {3, 1, 9, 1, 1}, {2, 7, 4, 1, 1},
    {2, 5, 6, 1, 1}, {2, 3, 8, 1, 1}, {1, 5, 7, 1, 1}, {1, 3, 9, 1, 1},
};

// Rows come in mirrored pairs: row 2i+1 is row 2i reversed, such as 1 8 4 1 1 and 1 1 4 8 1. The
// general search switches between the two by changing the row number by one, so this order must
// stay.
const int32_t ExpandedFinderTable[12][5] = {
    {1, 8, 4, 1, 1}, {1, 1, 4, 8, 1}, {3, 6, 4, 1, 1}, {1, 1, 4, 6, 3},
    {3, 4, 6, 1, 1}, {1, 1, 6, 4, 3}, {3, 2, 8, 1, 1}, {1, 1, 8, 2, 3},
    {2, 6, 5, 1, 1}, {1, 1, 5, 6, 2}, {2, 2, 9, 1, 1}, {1, 1, 9, 2, 2},
};

namespace {

// CalcWidthsValue takes at most 19 modules and looks up n - t - 1 with t at least 1, so 17 is the
// highest row it needs. Raising kMaxPatternModules requires more rows here too.
constexpr int kBinomialRows = 18;
constexpr int kBinomialColumns = 6;

// Pascal's triangle, built row by row because each entry adds two of the row above. Entries with k
// greater than n stay zero.
struct BinomialTable {
  int32_t c[kBinomialRows][kBinomialColumns] = {};
  BinomialTable() {
    for (int n = 0; n < kBinomialRows; ++n) {
      c[n][0] = 1;
      for (int k = 1; k < kBinomialColumns && k <= n; ++k) {
        c[n][k] = (k == n ? 1 : c[n - 1][k - 1] + (k <= n - 1 ? c[n - 1][k] : 0));
      }
    }
  }
};
const BinomialTable kBinomials;

constexpr int kMaxPatternModules = 19;
// Finder windows: ratio score and combined score a window must exceed.
constexpr float kRatioScoreMin = 50.f;
// The row score is an integer compared with "at least", unlike the ratio score, which must be
// strictly greater than its limit.
constexpr int kFinderScoreMin = 50;
constexpr double kOmniTakeScore = 68.0;
constexpr double kGeneralTakeScore = 80.0;
constexpr int kGeneralRawTakeScore = 60;
constexpr int kGeneralOffsets = 14;

int SearchEntryColourBar(const FragmentContext& ctx, int run) { return ctx.runs[run].colour == kBarColour; }

// The modules are copied in table order, which for a backward omnidirectional search is the
// reading direction and not the order of the runs. The row number serves as both value and
// checksum portion.
OnedPattern FinderCandidate(const int32_t* row, int firstRun, int lastRun, int score, int rowIndex) {
  OnedPattern p;
  std::copy(row, row + 5, p.modules);
  p.firstRun = firstRun;
  p.lastRun = lastRun;
  p.score = score;
  p.rawScore = score;
  p.elementCount = 5;
  p.value = rowIndex;
  p.checksumPortion = rowIndex;
  return p;
}

}  // namespace

// Narrows a range to its first and last bar. The backward scan stops at run 1, so run 0 can be the
// first bar but not the last, and a range whose only bar is run 0 fails.
bool FragmentBars(const FragmentContext& ctx, int first, int last, int& firstBar, int& lastBar) {
  if (ctx.runs == nullptr || first < 0 || first >= ctx.runCount || last > ctx.runCount - 1 || last < 1) {
    return false;
  }
  firstBar = -1;
  for (int r = first; r <= last; ++r) {
    if (ctx.runs[r].colour == kBarColour) {
      firstBar = r;
      break;
    }
  }
  lastBar = -1;
  for (int r = last; r >= 1; --r) {
    if (ctx.runs[r].colour == kBarColour) {
      lastBar = r;
      break;
    }
  }
  return firstBar >= 0 && lastBar >= 0 && firstBar <= lastBar;
}

// Arguments outside the table give 0, which lets the callers subtract terms without testing their
// bounds first.
int32_t DatabarBinomial(int n, int k) {
  if (n < 0 || k < 0 || k > n || n >= kBinomialRows || k >= kBinomialColumns) return 0;
  return kBinomials.c[n][k];
}

// Ranks a width pattern among all patterns of the same element count and module sum by counting
// those that come before it. For 1 2 1 1 with a widest of 4 and narrowAllowed 1, only the second
// element exceeds one module; it skips C(2,1) = 2 patterns (1 1 1 2 and 1 1 2 1), so the value is
// 2.
int32_t CalcWidthsValue(const int32_t* widths, int count, int widest, int narrowAllowed) {
  if (widths == nullptr || count < 2) return 0;
  int n = 0;
  for (int i = 0; i < count; ++i) n += widths[i];
  if (n > kMaxPatternModules) return 0;
  const int k = count;
  int32_t value = 0;
  uint32_t narrowMask = 0;
  for (int b = 0; b < k - 1; ++b) {
    narrowMask |= 1u << b;
    for (int t = 1; t < widths[b]; ++t) {
      int32_t s = DatabarBinomial(n - t - 1, k - b - 2);
      // A zero mask means no element so far is one module wide. The patterns whose remaining
      // elements are all two or wider then have no narrow element at all and must not be counted;
      // the last condition asks whether enough modules remain for them.
      if (narrowAllowed == 0 && narrowMask == 0 && n - t - (k - b - 1) >= k - b - 1) {
        s -= DatabarBinomial(n - t - (k - b), k - b - 2);
      }
      // Takes out patterns with an element over the widest allowed. The wide one may be any of the
      // remaining elements, hence the factor; with one element left its width is fixed, so at most
      // one pattern drops out.
      if (k - b - 1 > 1) {
        int32_t less = 0;
        for (int x = n - t - (k - b - 2); x > widest; --x) less += DatabarBinomial(n - t - x - 1, k - b - 3);
        s -= less * (k - 1 - b);
      } else if (n - t > widest) {
        --s;
      }
      value += s;
      narrowMask &= ~(1u << b);
    }
    n -= widths[b];
  }
  return value;
}

// The cast truncates towards zero, so adding or subtracting a half rounds halves away from zero:
// 2.5 gives 3 and -2.5 gives -3.
int32_t DatabarRound(double quotient) {
  return static_cast<int32_t>(quotient > 0.0 ? quotient + 0.5 : quotient - 0.5);
}

// Falls off linearly on both sides of 5 to 6: ratios 2.5 and 9 both give 50, so the searches
// accept only what lies strictly between them. Above 12 the score is negative.
float FinderRatioScore(float ratio) {
  if (ratio >= 5.f && ratio <= 6.f) return 100.f;
  if (ratio > 6.f) return (12.f - ratio) / 6.f * 100.f;
  return ratio / 5.f * 100.f;
}

// A cheap test before a full search, trying the narrow pair at either end. The caller must make
// sure that five runs exist from `first`.
bool GeneralFinderRatiosMayFit(const OnedRun* runs, int first) {
  int32_t w[5];
  for (int i = 0; i < 5; ++i) w[i] = runs[first + i].width;
  if ((w[0] + w[1] + w[2] + w[3] + w[4]) / 15 < 1) return false;
  const int narrowLast = w[3] + w[4], narrowFirst = w[0] + w[1];
  const float last = narrowLast > 0 ? FinderRatioScore(static_cast<float>(w[1] + w[2]) / narrowLast) : 0.f;
  const float before = narrowFirst > 0 ? FinderRatioScore(static_cast<float>(w[2] + w[3]) / narrowFirst) : 0.f;
  return last > kRatioScoreMin || before > kRatioScoreMin;
}

// Rebuilds widths from the sums of neighbouring elements, starting from a guess of 1 and taking
// the last one from the total. Moving m - 1 modules from odd to even indexes keeps every sum while
// making the smallest odd-index width 1. Sums 5 and 10 with total 14 give 1 4 6 3, then 3 2 8 1.
void NormalizeElementWidthsStandard(const int32_t* e, int32_t* w, int total, int pairs) {
  w[0] = 1;
  int m = 10;
  int sum = 1;
  for (int i = 0; i <= pairs - 2; ++i) {
    w[2 * i + 1] = e[2 * i] - w[2 * i];
    w[2 * i + 2] = e[2 * i + 1] - w[2 * i + 1];
    sum += w[2 * i + 1] + w[2 * i + 2];
    m = std::min(m, w[2 * i + 1]);
  }
  w[2 * pairs - 1] = total - sum;
  m = std::min(m, w[2 * pairs - 1]);
  if (m > 1) {
    for (int i = 0; i < pairs; ++i) {
      w[2 * i] += m - 1;
      w[2 * i + 1] -= m - 1;
    }
  }
}

// Same idea, but the even indexes get the width of 1. The start of 8 may make widths negative
// until the shift: sums 5 and 4 with total 10 give 8 -3 7 -2, m is 7, and the result is 2 3 1 4.
void NormalizeElementWidthsExpanded(const int32_t* e, int32_t* w, int total, int pairs) {
  w[0] = 8;
  int m = 8;
  int sum = 8;
  for (int i = 0; i <= pairs - 2; ++i) {
    w[2 * i + 1] = e[2 * i] - w[2 * i];
    w[2 * i + 2] = e[2 * i + 1] - w[2 * i + 1];
    sum += w[2 * i + 1] + w[2 * i + 2];
    m = std::min(m, w[2 * i + 2]);
  }
  w[2 * pairs - 1] = total - sum;
  if (m > 1) {
    for (int i = 0; i < pairs; ++i) {
      w[2 * i] -= m - 1;
      w[2 * i + 1] += m - 1;
    }
  }
}

// On equal scores the lower row wins; -1 means that no row scored above zero.
int BestFinderRow(const FragmentContext& ctx, const int32_t* widths, const int32_t (*table)[5], int rows,
                  int& bestScore) {
  bestScore = 0;
  int best = -1;
  for (int r = 0; r < rows; ++r) {
    const int score = ScorePatternWidths(&ctx, widths, 5, table[r]);
    if (score > bestScore) {
      bestScore = score;
      best = r;
    }
  }
  return best;
}

bool ComparePatternScoreDescending(const OnedPattern& a, const OnedPattern& b) { return a.score > b.score; }

// Weights 3 and 1 alternate from the left, which is right only for a full 13 digits, so shorter
// numbers need padding first. The outer modulo turns a 10 into 0.
char Gs1CheckDigit(const std::string& digits13) {
  int s = 0;
  for (size_t i = 0; i < digits13.size() && i < 13; ++i) {
    const int d = digits13[i] - '0';
    s += i % 2 == 0 ? 3 * d : d;
  }
  return static_cast<char>('0' + (10 - s % 10) % 10);
}

// A 14-digit value loses its leading digit, and shorter ones are padded before the check digit is
// computed. For example, 1234 becomes 0000000001234, whose weighted sum 22 gives check digit 8.
std::string FormatGtinFromValue(uint64_t value) {
  std::string text = std::to_string(value);
  if (text.size() == 14) text.erase(0, 1);
  if (text.size() < 13) text.insert(0, 13 - text.size(), '0');
  text.push_back(Gs1CheckDigit(text));
  return text;
}

// Candidates are packed from the front and a zero score ends them. The reader advances only for
// units with more than one candidate, so a choice list holds no entry for the unambiguous ones.
const OnedPattern* ChooseDatabarCandidate(const OnedUnit& unit, ChoiceReader& reader) {
  int c = 0;
  while (c < 3 && unit.candidates[0][c].score != 0) ++c;
  if (c == 0) return nullptr;
  const int choice = c > 1 ? reader.Next(c) : 0;
  return &unit.candidates[0][choice];
}

bool QCXDatabarFragmentDecoder::MatchCharacterCandidates(const FragmentContext&, const int32_t*, const int32_t*,
                                                         int, const int32_t*, int, OnedCandidates&,
                                                         bool&) const {
  return false;
}

void QCXDatabarFragmentDecoder::GetPatternTables(OnedPatternTable&, bool) const {}

void QCXDatabarFragmentDecoder::NormalizeElementWidths(const int32_t* pairSums, int32_t* widths, int total,
                                                       int pairs) const {
  NormalizeElementWidthsStandard(pairSums, widths, total, pairs);
}

// Widths are read from the entry side, so a single table orientation serves both directions. The
// omnidirectional format tries offsets 8 to 15, the stacked one 0 to 11, as far as five runs
// remain.
bool QCXDatabarFragmentDecoder::SearchOmnidirectionalFinder(FragmentContext& ctx, int first, int last,
                                                            bool forward, OnedPattern& found) const {
  const uint64_t format = ctx.settings->format;
  int rows = 0;
  const FinderRows table = GetFinderTable(rows);
  const int maxOffset = format == BF_GS1_DATABAR_OMNIDIRECTIONAL ? 15 : 11;
  for (int o = format == BF_GS1_DATABAR_OMNIDIRECTIONAL ? 8 : 0; o <= last - first - 4; ++o) {
    // Widths from the entry element away from the origin.
    int32_t w[5];
    const int entry = forward ? first + o : last - o;
    for (int i = 0; i < 5; ++i) w[i] = ctx.runs[forward ? entry + i : entry - i].width;
    // a. Wide pair over narrow pair.
    const int narrow = w[3] + w[4];
    const float s = narrow > 0 ? FinderRatioScore(static_cast<float>(w[1] + w[2]) / narrow) : 0.f;
    if (s > kRatioScoreMin) {
      // b. The best finder row.
      int best = 0;
      const int row = BestFinderRow(ctx, w, table, rows, best);
      if (row >= 0 && best >= kFinderScoreMin) {
        // c. Combined score.
        const float v = static_cast<float>(0.6 * best + 0.4 * s);
        if (v > kOmniTakeScore) {
          // The entry element must be a space going forward and a bar going backward. A
          // well-scoring window of the wrong colour ends the search instead of moving on.
          if (SearchEntryColourBar(ctx, entry) != (forward ? 0 : 1)) return false;
          const int firstRun = forward ? entry : entry - 4;
          found = FinderCandidate(table[row], firstRun, firstRun + 4, static_cast<int>(v), row);
          return true;
        }
      }
    }
    // d. Offsets end.
    if (o + 1 > maxOffset) return false;
  }
  return false;
}

// Here the widths stay in run order for both directions, and the narrow pair is tried at either
// end. The first strong window wins; a weaker one is returned only after all offsets have been
// tried.
bool QCXDatabarFragmentDecoder::SearchGeneralFinder(FragmentContext& ctx, int first, int last, bool forward,
                                                    OnedPattern& found) const {
  int rows = 0;
  const FinderRows table = GetFinderTable(rows);
  bool weakSeen = false;
  OnedPattern weak;
  int weakScore = 0;
  for (int o = 0; o < kGeneralOffsets; ++o) {
    const int lo = forward ? first + o : last - o - 4;
    if (lo < first || lo + 4 > last) return false;
    int32_t w[5];
    for (int i = 0; i < 5; ++i) w[i] = ctx.runs[lo + i].width;
    const int entry = forward ? lo : lo + 4;
    // a. Module of the window; a window narrower than 15 units has none.
    const int m = (w[0] + w[1] + w[2] + w[3] + w[4]) / 15;
    // The module is stored in the shared settings for every window, so after a direct hit it
    // belongs to the window found.
    ctx.settings->moduleWidth = m;
    if (m < 1) continue;
    // d. The row follows the entry element's colour.
    const bool entryBar = ctx.runs[entry].colour == kBarColour;
    // Even rows begin with the wide side and belong to a space at the entry, odd rows to a bar.
    // The scores may favour the mirrored row, so the colour decides.
    auto correctRow = [&](int row) {
      if (row % 2 == 0 && entryBar) return row + 1;
      if (row % 2 == 1 && !entryBar) return row - 1;
      return row;
    };
    auto take = [&](int row, int score) {
      row = correctRow(row);
      found = FinderCandidate(table[row], lo, lo + 4, score, row);
    };
    auto keepWeak = [&](int row, float v) {
      weakSeen = true;
      if (v > static_cast<float>(weakScore)) {
        row = correctRow(row);
        weakScore = static_cast<int>(v);
        weak = FinderCandidate(table[row], lo, lo + 4, weakScore, row);
      }
    };
    // Scaling by the module brings the idealised pattern back to the units of the run widths.
    auto bestRowOfPattern = [&](const int32_t* pattern, int& row) {
      int32_t scaled[5];
      for (int i = 0; i < 5; ++i) scaled[i] = pattern[i] * m;
      int score = 0;
      row = BestFinderRow(ctx, scaled, table, rows, score);
      return row >= 0 && score >= kFinderScoreMin;
    };
    // b. Narrow pair last.
    {
      const int narrow = w[3] + w[4];
      const float s = narrow > 0 ? FinderRatioScore(static_cast<float>(w[1] + w[2]) / narrow) : 0.f;
      if (s > kRatioScoreMin) {
        // Each sum covers two elements, so it is at least 2, and 12 is the largest in the tables.
        // Widths 2 16 8 2 2 have module 2 and sums 5 and 12; with the fifth element fixed at 1,
        // the other 14 modules become 1 4 8 1, reversed into 1 8 4 1 1.
        int32_t p[2] = {std::clamp(DatabarRound(static_cast<double>(w[2] + w[3]) / m), 2, 12),
                        std::clamp(DatabarRound(static_cast<double>(w[1] + w[2]) / m), 2, 12)};
        int32_t e[4];
        NormalizeElementWidthsStandard(p, e, 14, 2);
        const int32_t pattern[5] = {e[3], e[2], e[1], e[0], 1};
        int row = -1;
        if (bestRowOfPattern(pattern, row)) {
          const float v = static_cast<float>(0.6 * ScorePatternWidths(&ctx, w, 5, table[row]) + 0.4 * s);
          if (o < 4 || o > 7) {
            if (v > kGeneralTakeScore) {
              take(row, static_cast<int>(v));
              return true;
            }
            if (v > 50.f) {
              keepWeak(row, v);
            } else {
              // The rebuilt pattern scored poorly, so the raw widths get a chance of their own.
              // The candidate still carries the combined score.
              int raw = 0;
              const int any = BestFinderRow(ctx, w, table, rows, raw);
              if (any >= 0 && raw > kGeneralRawTakeScore) {
                take(any, static_cast<int>(v));
                return true;
              }
            }
          }
        }
      }
    }
    // c. Narrow pair first.
    {
      const int narrow = w[0] + w[1];
      const float s = narrow > 0 ? FinderRatioScore(static_cast<float>(w[2] + w[3]) / narrow) : 0.f;
      if (s <= kRatioScoreMin) continue;
      int32_t p[2] = {std::clamp(DatabarRound(static_cast<double>(w[1] + w[2]) / m), 2, 12),
                      std::clamp(DatabarRound(static_cast<double>(w[2] + w[3]) / m), 2, 12)};
      int32_t e[4];
      NormalizeElementWidthsStandard(p, e, 14, 2);
      const int32_t pattern[5] = {1, e[0], e[1], e[2], e[3]};
      int row = -1;
      if (!bestRowOfPattern(pattern, row)) continue;
      const float v = static_cast<float>(0.6 * ScorePatternWidths(&ctx, w, 5, table[row]) + 0.4 * s);
      if (o >= 5 && o <= 7) continue;
      if (v > kGeneralTakeScore) {
        take(row, static_cast<int>(v));
        return true;
      }
      if (v > 50.f) keepWeak(row, v);
    }
  }
  // f. The best weak candidate.
  if (!weakSeen || weakScore == 0) return false;
  found = weak;
  return true;
}

// The unit is appended only after a successful search, so a failure adds nothing to the scan state
// or to `out`, though the module fields in the settings may have changed.
bool QCXDatabarFragmentDecoder::DecodeFragment(FragmentContext& ctx, int first, int last,
                                               std::vector<int32_t>& out, int, bool forward, bool) const {
  // 1. Bounds.
  if (ctx.settings == nullptr || ctx.scanState == nullptr) return false;
  int firstBar = 0;
  int lastBar = 0;
  if (!FragmentBars(ctx, first, last, firstBar, lastBar)) return false;
  ctx.settings->localModuleEstimate = 1;
  // 2. Search by format.
  const uint64_t format = ctx.settings->format;
  const bool omni = format == BF_GS1_DATABAR_OMNIDIRECTIONAL || format == BF_GS1_DATABAR_STACKED_OMNIDIRECTIONAL;
  OnedPattern found;
  const bool ok = omni ? SearchOmnidirectionalFinder(ctx, firstBar, lastBar, forward, found)
                       : SearchGeneralFinder(ctx, firstBar, lastBar, forward, found);
  if (!ok) return false;
  // 5. The finder unit.
  int32_t index = -1;
  OnedUnit& unit = ctx.scanState->AppendOnedUnit(index);
  unit.kind = kUnitCharacter;
  unit.score = found.rawScore;
  unit.firstRun = found.firstRun;
  unit.lastRun = found.lastRun;
  unit.candidates[0][0] = found;
  // The omnidirectional formats record the side the finder was reached from, 1 forward and 4
  // backward; the others use 0 for both directions.
  unit.segmentPosition = omni ? (forward ? 1 : 4) : 0;
  out.push_back(index);
  return true;
}

}  // namespace qvcode
