// The line decoder's guard search: chain lengths by format, the quiet zones a
// guard needs where it lies, the guard pairs a chain is tried between, and
// whether a read fits its place on the line.
#include "decoders/oned/OnedLineDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "decoders/oned/CodabarFragmentDecoder.h"
#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/Code39FragmentDecoder.h"
#include "decoders/oned/Code93FragmentDecoder.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/ItfIndustrialFragmentDecoder.h"
#include "decoders/oned/MsiFragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"
#include "decoders/oned/OnedLineParts.h"

namespace qvcode {

using namespace oned_line;

namespace {

// Runs of a chain by format, from the first bar of the start guard.
constexpr int kEan13Runs = 59;  // 3 + 6 x 4 + 5 + 6 x 4 + 3
constexpr int kEan8Runs = 43;   // 3 + 4 x 4 + 5 + 4 x 4 + 3
constexpr int kUpcERuns = 33;   // 3 + 6 x 4 + 6
constexpr int kCode128GuardRuns = 13;  // start 6 + stop 7
constexpr int kMaxCharacterRuns = 10;  // Code 39, ITF, Industrial 2 of 5

// Runs of a chain of `format`: `minimum`, or with `step` > 0 that many
// more any number of times (one character each).
struct ChainLength {
  int minimum = 0;
  int step = 0;
  bool Fits(int runs) const {
    if (minimum <= 0) return false;
    return step == 0 ? runs == minimum : runs >= minimum && (runs - minimum) % step == 0;
  }
};

// Guards of `guardRuns` runs (gaps after characters included) and
// characters of `characterRuns`: at least `minimumCharacters` characters.
constexpr ChainLength CharacterRuns(int guardRuns, int characterRuns, int minimumCharacters) {
  return {guardRuns + minimumCharacters * characterRuns, characterRuns};
}

ChainLength ChainLengthOf(uint64_t format) {
  switch (format) {
    case BF_EAN_13:
    case BF_UPC_A: return {kEan13Runs, 0};
    case BF_EAN_8: return {kEan8Runs, 0};
    case BF_UPC_E: return {kUpcERuns, 0};
    // At least one data character and the check character.
    case BF_CODE_128: return CharacterRuns(kCode128GuardRuns, 6, 2);
    // Start with its gap 10, stop 9.
    case BF_CODE_39: return CharacterRuns(19, 10, 1);
    // One data character and the check characters C and K.
    case BF_CODE_93: return CharacterRuns(13, 6, 3);
    // Start with its gap 8, stop 7.
    case BF_CODABAR: return CharacterRuns(15, 8, 1);
    // Start 4, stop 3, digit pairs of 10.
    case BF_ITF: return CharacterRuns(7, 10, 1);
    // Start 6 (three bars and their spaces), stop 5.
    case BF_INDUSTRIAL_25: return CharacterRuns(11, 10, 1);
    // Start 2, stop 3.
    case BF_MSI_CODE: return CharacterRuns(5, 8, 1);
    default: return {};
  }
}

// Runs where guards of one side of a chain may end (a start guard's first
// run, a stop guard's last), to tell whether a guard of the other side can
// pair with one for some chain format: per run whether one ends there (for
// the formats of a fixed length), and per remainder of the run by the
// characters' runs the nearest and the farthest that ends there.
class GuardReach {
 public:
  GuardReach(std::vector<uint8_t>& ends, int runCount, const std::array<uint64_t, 2>& chainFormats)
      : m_ends(ends), m_runCount(runCount) {
    m_ends.assign(static_cast<size_t>(runCount), 0);
    for (size_t k = 0; k < chainFormats.size(); ++k) {
      m_lengths[k] = ChainLengthOf(chainFormats[k]);
      m_nearest[k].fill(runCount);
      m_farthest[k].fill(-1);
    }
  }

  void Add(int run) {
    m_ends[static_cast<size_t>(run)] = 1;
    for (size_t k = 0; k < m_lengths.size(); ++k) {
      if (m_lengths[k].step <= 0) continue;
      const size_t remainder = static_cast<size_t>(run % m_lengths[k].step);
      m_nearest[k][remainder] = std::min(m_nearest[k][remainder], run);
      m_farthest[k][remainder] = std::max(m_farthest[k][remainder], run);
    }
  }

  // Of guards added as start guards' first runs: one begins a chain before `lastRun`.
  bool PairsWithStart(int lastRun) const {
    for (size_t k = 0; k < m_lengths.size(); ++k) {
      const ChainLength& length = m_lengths[k];
      const int first = lastRun - length.minimum + 1;
      if (length.minimum <= 0 || first < 1) continue;
      if (length.step > 0 ? m_nearest[k][static_cast<size_t>(first % length.step)] <= first
                          : m_ends[static_cast<size_t>(first)] != 0) {
        return true;
      }
    }
    return false;
  }

  // Of guards added as stop guards' last runs: one ends a chain beyond `firstRun`.
  bool PairsWithStop(int firstRun) const {
    for (size_t k = 0; k < m_lengths.size(); ++k) {
      const ChainLength& length = m_lengths[k];
      const int last = firstRun + length.minimum - 1;
      if (length.minimum <= 0 || last >= m_runCount) continue;
      if (length.step > 0 ? m_farthest[k][static_cast<size_t>(last % length.step)] >= last
                          : m_ends[static_cast<size_t>(last)] != 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<uint8_t>& m_ends;
  int m_runCount;
  std::array<ChainLength, 2> m_lengths;
  std::array<std::array<int, kMaxCharacterRuns>, 2> m_nearest, m_farthest;
};

// The run beside `bar` on the side `direction` (-1 before, 1 after) is quiet.
bool HasQuietZone(const FragmentContext& ctx, int bar, int direction) {
  const int k = bar + direction;
  return k < 1 || k >= ctx.runCount || ctx.runs[k].width >= kMinQuietUnits;
}

constexpr uint64_t kWidestChainFormats = BF_CODE_39 | BF_CODE_39_EXTENDED | BF_CODE_93 | BF_CODABAR | BF_ITF |
                                         BF_INDUSTRIAL_25 | BF_MSI_CODE;

// Code 39, Codabar, ITF and Industrial 2 of 5 carry no check character and
// MSI a weak one: any stretch of their characters between two short quiet
// zones reads as a shorter symbol, and their wide spaces, or MSI's
// two-module ones, are as wide as a short quiet zone. Code 93's characters
// hold spaces of 4 modules. Their guards are searched beside short quiet
// zones as every format's are (labels print 3 modules before a border as
// thin as a narrow bar), but a symbol is sure of its ends only between full
// quiet zones, or 2.5 modules before a dark run no element reaches (the
// shelf rail behind a label), or the end of the line beyond it; one read
// between short ones must be long and clear (ShortQuietReadFits), and a
// stretch inside a symbol is further kept from reading as a shorter symbol
// by reading the widest chain first.
constexpr int kEdgeQuietUnits = 25;

// The quiet zone at a caller's symbol end: 3 modules printed before a
// border as thin as a narrow bar measure 1.7 of the line's module
// estimate at 1.65 px per module, blur having eaten into the paper from
// both sides and widened the estimate.
constexpr int kSymbolEndQuietUnits = 15;

bool SureQuietZone(const FragmentContext& ctx, int bar, int direction) {
  const int k = bar + direction;
  if (k < 1 || k >= ctx.runCount || ctx.runs[k].width >= kFullQuietUnits) return true;
  const int beyond = k + direction;
  return ctx.runs[k].width >= kEdgeQuietUnits &&
         (beyond < 1 || beyond >= ctx.runCount || ctx.runs[beyond].width >= kFullQuietUnits);
}

// Random runs between short quiet zones read as these formats' symbols of
// one or two characters (ITF: of one digit pair), at times of three or four;
// labels hold longer texts. Characters a read between short quiet zones
// holds at least, check characters in the text included.
size_t ShortQuietMinCharacters(uint64_t format) {
  switch (format) {
    case BF_ITF: return 6;
    case BF_CODE_39: case BF_CODE_39_EXTENDED: case BF_CODABAR: case BF_CODE_93: return 3;
    case BF_INDUSTRIAL_25: return 5;
    case BF_MSI_CODE: return 6;
    default: return 0;
  }
}

// An EAN-8 fits inside an EAN-13 or a UPC-A 28 modules short of it, a
// UPC-E 44: a short symbol whose quiet zone on the side `direction` of run
// `bar` is short and lies inside a longer one has the longer one's guard
// (bar, space, bar of one module) and quiet zone within that many modules
// beyond it.
constexpr int kLongerSymbolReachUnits = 48 * kUnitsPerModule;
// Random runs between short quiet zones pass for a short symbol's guards and
// check digit far more often than between full ones; the chance reads score
// low (below 50 on every character in 2000 random lines), a printed one
// scores higher even when blurred.
constexpr int kShortQuietMinScore = 50;

// An EAN-8 has no parity: its left half is all odd (L) patterns, its right
// half all R patterns, whose bars hold an even number of modules. An EAN-8
// read the wrong way round shows even patterns on the left and odd ones on
// the right, and passes its check digit one time in five or so. Elements in
// the module list: start guard 3, four characters of 4 (space first),
// middle guard 5, four characters of 4 (bar first), stop guard 3.
bool Ean8ParityFits(const std::vector<int32_t>& modules) {
  if (modules.size() != 43) return false;
  for (int c = 0; c < 4; ++c) {
    const size_t left = 3 + 4 * static_cast<size_t>(c), right = 24 + 4 * static_cast<size_t>(c);
    if ((modules[left + 1] + modules[left + 3]) % 2 != 1) return false;
    if ((modules[right] + modules[right + 2]) % 2 != 0) return false;
  }
  return true;
}

// Rank of a guard pair: its narrower quiet zone (units, up to a full one)
// counts before the guards' scores (0 to 200 together).
constexpr int kQuietRankWeight = 1000;

int QuietWidth(const FragmentContext& ctx, int bar, int direction) {
  const int k = bar + direction;
  return k < 1 || k >= ctx.runCount ? kFullQuietUnits : ctx.runs[k].width;
}

bool ShortQuietZone(const FragmentContext& ctx, int bar, int direction) {
  const int k = bar + direction;
  return k >= 1 && k < ctx.runCount && ctx.runs[k].width < kFullQuietUnits;
}

bool InsideLongerSymbol(const FragmentContext& ctx, int bar, int direction) {
  const int quiet = bar + direction;
  if (quiet < 1 || quiet >= ctx.runCount || ctx.runs[quiet].width >= kFullQuietUnits) return false;
  auto narrow = [&](int k) { return ctx.runs[k].width >= 5 && ctx.runs[k].width <= 16; };
  int reach = ctx.runs[quiet].width;
  for (int j = quiet + direction; j >= 1 && j < ctx.runCount && reach <= kLongerSymbolReachUnits; j += direction) {
    reach += ctx.runs[j].width;
    if (ctx.runs[j].colour != kBarColour) continue;
    const int space = j + direction, last = j + 2 * direction, beyond = j + 3 * direction;
    if (last < 1 || last >= ctx.runCount) break;
    if (!narrow(j) || !narrow(space) || !narrow(last)) continue;
    if (beyond < 1 || beyond >= ctx.runCount || ctx.runs[beyond].width >= kMinQuietUnits) return true;
  }
  return false;
}

// A quiet zone narrower than `maxQuiet` on the side `direction` of run
// `bar` lies inside a longer symbol when the runs beyond it, up to a space
// wider than `widest` or the line's end, are `minRuns` or more and all of an
// element's width, `narrowest` to `widest`, and, where `wideAbove` is set,
// one of them wider than that.
constexpr int kSymbolRunsBeyond = 10;  // a guard and a character at least

bool QuietInsideRuns(const FragmentContext& ctx, int bar, int direction, int maxQuiet, int narrowest, int widest,
                     int minRuns = kSymbolRunsBeyond, int wideAbove = 0) {
  const int quiet = bar + direction;
  if (quiet < 1 || quiet >= ctx.runCount || ctx.runs[quiet].width >= maxQuiet) return false;
  int runs = 0;
  bool wide = wideAbove <= 0;
  for (int j = quiet + direction; j >= 1 && j < ctx.runCount; j += direction) {
    const int w = ctx.runs[j].width;
    if (ctx.runs[j].colour != kBarColour && w > widest) break;
    if (w < narrowest || w > widest) return false;
    wide = wide || w > wideAbove;
    ++runs;
  }
  return runs >= minRuns && wide;
}

// ITF's four narrow start elements pass for an EAN or UPC guard and its
// wide spaces for quiet zones: a stretch of an ITF symbol reads as an
// EAN-13 whose short quiet zone the ITF's narrow and wide elements run on
// beyond, up to a run no element reaches (its own quiet zone's dark edge)
// or the line's end. Element widths in the EAN modules of the read.
constexpr int kTwoWidthNarrowUnits = 15, kTwoWidthWideUnits = 22, kTwoWidthWidestUnits = 40;

bool InsideTwoWidthSymbol(const FragmentContext& ctx, int bar, int direction) {
  const int quiet = bar + direction;
  if (quiet < 1 || quiet >= ctx.runCount || ctx.runs[quiet].width >= kFullQuietUnits) return false;
  int runs = 0;
  bool narrow = false, wide = false;
  for (int j = quiet + direction; j >= 1 && j < ctx.runCount; j += direction) {
    const int w = ctx.runs[j].width;
    if (w > kTwoWidthWidestUnits) break;
    narrow = narrow || w <= kTwoWidthNarrowUnits;
    wide = wide || w >= kTwoWidthWideUnits;
    ++runs;
  }
  return runs >= kSymbolRunsBeyond && narrow && wide;
}

// MSI's elements are of one and two modules, and its spaces of two pass for
// a short quiet zone: a stretch of its bits reads as EAN-8 or UPC-E one time
// in ten, or as a shorter MSI symbol (whose start, a 2-module bar and a
// narrow space, is every one bit's pattern) where the whole fails its check.
constexpr int kMsiRunsBeyond = 4;

bool InsideMsiSymbol(const FragmentContext& ctx, int bar, int direction, bool msiRead) {
  return QuietInsideRuns(ctx, bar, direction, kEdgeQuietUnits, 5, 26, msiRead ? kMsiRunsBeyond : kSymbolRunsBeyond);
}

// Industrial 2 of 5's spaces are all narrow, and a digit's first three
// bars (wide, narrow, wide: a 5) are the stop: a read that stops inside the
// last digit leaves that digit's other bars and the stop beyond its
// "quiet zone", which is then just one more of its spaces. Under blur the
// narrow spaces widen nearly to a 3-module quiet zone before a dark edge,
// so the space's width alone tells neither apart; the bars beyond do: a
// quiet zone under two narrow widths followed by three bars or more of the
// symbol's widths, with spaces no wider than it between them and a wide one
// among them, lies inside the symbol. A label's quiet zone is followed by
// its dark edge, or by a space wider than itself.
constexpr int kIndustrialBarsBeyond = 3;

bool InsideIndustrialSymbol(const FragmentContext& ctx, int bar, int direction, int narrow, int wide) {
  const int quiet = bar + direction;
  if (quiet < 1 || quiet >= ctx.runCount || ctx.runs[quiet].width >= kMinQuietUnits) return false;
  const int gap = ctx.runs[quiet].width, widest = wide + narrow, midpoint = (narrow + wide) / 2;
  int bars = 0;
  bool wideBar = false;
  for (int j = quiet + direction; j >= 1 && j < ctx.runCount; j += direction) {
    const int w = ctx.runs[j].width;
    if (ctx.runs[j].colour != kBarColour) {
      if (w > gap) break;
      continue;
    }
    if (w < narrow / 2 || w > widest) break;
    wideBar = wideBar || w > midpoint;
    ++bars;
  }
  return bars >= kIndustrialBarsBeyond && wideBar;
}

// A read of the formats without a strong check between quiet zones of
// which one is short (SureQuietZone): long enough, clearly printed, and no
// short quiet zone of it followed by more elements of its widths (it would
// be a wide space of a longer symbol). Every character of a two-width
// symbol holds wide elements: runs beyond of narrow widths alone are a
// texture's fine stripes, not a symbol's.
bool ShortQuietReadFits(const FragmentContext& ctx, const OnedLineResult& result, int narrow, int wide) {
  if ((result.format & kWidestChainFormats) == 0) return true;
  const bool sureBefore = SureQuietZone(ctx, result.firstRun, -1), sureAfter = SureQuietZone(ctx, result.lastRun, 1);
  if (sureBefore && sureAfter) return true;
  if (result.text.size() < ShortQuietMinCharacters(result.format) || result.score < kShortQuietMinScore) return false;
  if (!IsTwoWidthFormat(result.format) || narrow <= 0) return true;
  const int midpoint = (narrow + wide) / 2;
  if (result.format == BF_INDUSTRIAL_25 &&
      ((!sureBefore && InsideIndustrialSymbol(ctx, result.firstRun, -1, narrow, wide)) ||
       (!sureAfter && InsideIndustrialSymbol(ctx, result.lastRun, 1, narrow, wide)))) {
    return false;
  }
  return (sureBefore || !QuietInsideRuns(ctx, result.firstRun, -1, kFullQuietUnits, narrow / 2, wide + narrow,
                                         kSymbolRunsBeyond, midpoint)) &&
         (sureAfter || !QuietInsideRuns(ctx, result.lastRun, 1, kFullQuietUnits, narrow / 2, wide + narrow,
                                        kSymbolRunsBeyond, midpoint));
}

// Runs of the start (forward) or stop guard of a format; a start guard
// followed by a character gap takes the gap along.
int GuardRuns(uint64_t format, bool start) {
  switch (format) {
    case BF_CODE_128: return start ? 6 : 7;
    case BF_UPC_E: return start ? 3 : 6;
    case BF_CODE_39: return start ? 10 : 9;
    case BF_CODE_93: return start ? 6 : 7;
    case BF_CODABAR: return start ? 8 : 7;
    case BF_ITF: return start ? 4 : 3;
    case BF_INDUSTRIAL_25: return start ? 6 : 5;
    case BF_MSI_CODE: return start ? 2 : 3;
    default: return 3;
  }
}

const QCXIFragmentDecoder& DecoderFor(uint64_t format) {
  switch (format) {
    case BF_CODE_128: return Code128FragmentDecoder();
    case BF_CODE_39: return Code39FragmentDecoder();
    case BF_CODE_93: return Code93FragmentDecoder();
    case BF_CODABAR: return CodabarFragmentDecoder();
    case BF_ITF:
    case BF_INDUSTRIAL_25: return ItfIndustrialFragmentDecoder();
    case BF_MSI_CODE: return MsiFragmentDecoder();
    default: return EanUpcFragmentDecoder();
  }
}

// Narrow and wide widths of runs [first, last] by two means: every
// two-width symbol has both in every character. False when the runs do not
// fall into two widths at least 1.5 apart.
bool EstimateNarrowWide(const OnedRun* runs, int first, int last, int32_t& narrow, int32_t& wide) {
  if (last - first < 2) return false;
  int lo = runs[first].width;
  int hi = lo;
  for (int r = first; r <= last; ++r) {
    lo = std::min(lo, runs[r].width);
    hi = std::max(hi, runs[r].width);
  }
  if (lo < 1 || hi < 1.5 * lo) return false;
  double threshold = 0.5 * (lo + hi);
  double n = lo;
  double w = hi;
  for (int pass = 0; pass < 8; ++pass) {
    double sums[2] = {0.0, 0.0};
    int counts[2] = {0, 0};
    for (int r = first; r <= last; ++r) {
      const int side = runs[r].width > threshold ? 1 : 0;
      sums[side] += runs[r].width;
      ++counts[side];
    }
    if (counts[0] == 0 || counts[1] == 0) return false;
    n = sums[0] / counts[0];
    w = sums[1] / counts[1];
    const double next = 0.5 * (n + w);
    if (next == threshold) break;
    threshold = next;
  }
  narrow = static_cast<int32_t>(std::lround(n));
  wide = static_cast<int32_t>(std::lround(w));
  return narrow >= 1 && wide >= 1.5 * narrow;
}

// Runs a guard's narrow and wide widths are estimated from: from `bar` on
// in `direction`, three Code 39 characters' worth, short of a run no
// element reaches (the far quiet zone or what lies beyond it).
constexpr int kNarrowWideRuns = 30;
constexpr int kNoElementUnits = 5 * kUnitsPerModule;

int SymbolRunsEnd(const FragmentContext& ctx, int bar, int direction) {
  int end = bar;
  for (int k = 1; k < kNarrowWideRuns; ++k) {
    const int next = bar + direction * k;
    if (next < 1 || next >= ctx.runCount || ctx.runs[next].width >= kNoElementUnits) break;
    end = next;
  }
  return end;
}

}  // namespace

bool OnedLineDecoder::SetNarrowWide(const FragmentContext& ctx, int first, int last) {
  m_settings.narrowWidth = m_settings.wideWidth = -1;
  int32_t narrow = 0;
  int32_t wide = 0;
  if (!EstimateNarrowWide(ctx.runs, first, last, narrow, wide)) return false;
  m_settings.narrowWidth = narrow;
  m_settings.wideWidth = wide;
  return true;
}

bool OnedLineDecoder::GuardQuietZone(const FragmentContext& ctx, uint64_t format, int bar, int direction) const {
  if ((format & kWidestChainFormats) == 0) return HasQuietZone(ctx, bar, direction);
  if (SureQuietZone(ctx, bar, direction)) return true;
  // A short quiet zone only at an end the caller found the symbol's bars to
  // end at (in this run order).
  const int end = direction < 0 ? (ctx.runs == m_reversedRuns.data() ? m_endLast : m_endFirst)
                                : (ctx.runs == m_reversedRuns.data() ? m_endFirst : m_endLast);
  if (end < 1) return false;
  const int at = ctx.runs == m_reversedRuns.data() ? ctx.runCount - end : end;
  const int k = bar + direction;
  return std::abs(bar - at) <= kSymbolEndSlackRuns &&
         (k < 1 || k >= ctx.runCount || ctx.runs[k].width >= kSymbolEndQuietUnits);
}

bool OnedLineDecoder::SetGuardNarrowWide(const FragmentContext& ctx, int bar, int direction) {
  // The estimate of a bar and direction is the same for every two-width
  // format: made once per run order.
  std::vector<std::array<int32_t, 2>>& cache = Guards().narrowWide[direction > 0 ? 0 : 1];
  if (cache.size() != static_cast<size_t>(ctx.runCount)) cache.assign(static_cast<size_t>(ctx.runCount), {0, 0});
  std::array<int32_t, 2>& entry = cache[static_cast<size_t>(bar)];
  if (entry[0] == 0) {
    const int end = SymbolRunsEnd(ctx, bar, direction);
    if (SetNarrowWide(ctx, std::min(bar, end), std::max(bar, end))) {
      entry = {m_settings.narrowWidth, m_settings.wideWidth};
    } else {
      entry = {-1, -1};
    }
  }
  m_settings.narrowWidth = entry[0];
  m_settings.wideWidth = entry[1];
  return entry[0] > 0;
}

bool OnedLineDecoder::DecodeFormats(uint64_t guardFormat, const std::array<uint64_t, 2>& chainFormats,
                                    FragmentContext& ctx, OnedLineResult& result) {
  const QCXIFragmentDecoder& decoder = DecoderFor(guardFormat);
  // Every decode starts from empty units and default settings.
  m_scan.ClearUnits();
  m_scan.results.clear();
  m_scan.candidateResultsBegin = 0;
  m_scan.format = guardFormat;
  m_scan.chainMode = 0;
  m_scan.enabledFormats = m_options.formats;
  m_scan.formatSpecifications = m_options.formatSpecifications;
  m_scan.fullAscii = 0;
  m_scan.guardDistanceRatio = 0.f;
  m_settings = OnedDecodeSettings();
  ctx.table = OnedPatternTable();
  // Guards from both ends of every stretch between quiet zones: a start
  // guard right after one, a stop guard right before one. Each search covers
  // the guard's own runs, so a guard elsewhere is never a candidate.
  m_starts.clear();
  m_stops.clear();
  const int last = ctx.runCount - 1;
  const int startRuns = GuardRuns(guardFormat, true);
  const int stopRuns = GuardRuns(guardFormat, false);
  // A fragment begins and ends with a bar: a guard of an even number of runs
  // takes the bar beyond it along.
  const int startSpan = startRuns + (startRuns % 2 == 0 ? 1 : 0);
  const int stopSpan = stopRuns + (stopRuns % 2 == 0 ? 1 : 0);
  // The two-width formats score against narrow and wide widths: those of
  // the runs on the symbol's side of the guard.
  const bool twoWidth = IsTwoWidthFormat(guardFormat);
  const bool widestChain = (guardFormat & kWidestChainFormats) != 0;
  // The bars with a quiet zone before them (start guards) and after them (stop guards).
  const std::vector<int32_t>& quietBefore = Guards().quietBars[static_cast<size_t>(GuardQuietIndex(widestChain, -1))];
  const std::vector<int32_t>& quietAfter = Guards().quietBars[static_cast<size_t>(GuardQuietIndex(widestChain, 1))];
  // Each guard search stands alone (it sets whatever it scores on): the
  // sides are searched one after the other, the stop guards first, each
  // where `worthSearching` its runs. Code 93's guards blur out of their
  // element widths at small modules and keep their pair sums.
  auto searchGuards = [&](bool start, auto&& worthSearching) {
    std::vector<int32_t>& found = start ? m_starts : m_stops;
    const int span = start ? startSpan : stopSpan;
    for (int bar : start ? quietBefore : quietAfter) {
      const int first = start ? bar : bar - span + 1, end = start ? bar + span - 1 : bar;
      if (first < 1 || end > last || !worthSearching(first, end) ||
          (twoWidth && !SetGuardNarrowWide(ctx, bar, start ? 1 : -1))) {
        continue;
      }
      const size_t before = found.size();
      decoder.DecodeFragment(ctx, first, end, found, 0, start, false);
      if (guardFormat == BF_CODE_93 && found.size() == before) {
        AppendCode93GuardByPairSums(m_scan, ctx.runs, ctx.runCount, bar, start, found);
      }
    }
    return !found.empty();
  };
  const auto unitAt = [this](int32_t index) -> const OnedUnit& { return m_scan.units[static_cast<size_t>(index)]; };
  // A guard pairs only with a guard of the other side a chain's length of
  // some chain format away: a stop guard is searched only where a start
  // guard may begin that far before it (beside a quiet zone, at any run a
  // start guard's search covers), and a start guard only where a stop guard
  // found ends that far beyond.
  GuardReach mayStart(m_guardEnds[0], ctx.runCount, chainFormats);
  for (int bar : quietBefore) {
    if (bar + startSpan - 1 > last) break;
    for (int run = bar; run < bar + startSpan; ++run) mayStart.Add(run);
  }
  const auto pairsWithStart = [&](int first, int end) {
    for (int run = first; run <= end; ++run) {
      if (mayStart.PairsWithStart(run)) return true;
    }
    return false;
  };
  if (!searchGuards(false, pairsWithStart)) return guardFormat == BF_MSI_CODE && DecodeMsiByBarPlaces(ctx, result);
  // The stops' last runs and scores side by side, for the pairs below.
  m_stopEnds.clear();
  for (int32_t e : m_stops) m_stopEnds.push_back({unitAt(e).lastRun, unitAt(e).candidates[0][0].score});
  GuardReach stopsEnd(m_guardEnds[1], ctx.runCount, chainFormats);
  for (const GuardEnd& e : m_stopEnds) stopsEnd.Add(e.run);
  const auto pairsWithStop = [&](int first, int end) {
    for (int run = first; run <= end; ++run) {
      if (stopsEnd.PairsWithStop(run)) return true;
    }
    return false;
  };
  if (!searchGuards(true, pairsWithStop)) return guardFormat == BF_MSI_CODE && DecodeMsiByBarPlaces(ctx, result);
  m_startEnds.clear();
  for (int32_t s : m_starts) m_startEnds.push_back({unitAt(s).firstRun, unitAt(s).candidates[0][0].score});
  decoder.GetPatternTables(ctx.table, guardFormat == BF_ITF);
  // The guard search estimates a module per match; characters are scored
  // against the module of their own window (set by DecodeCharacterWindow),
  // which also lets Code 128 admit the rows near an ambiguous pair.
  m_settings.localModuleEstimate = 0;
  for (uint64_t format : chainFormats) {
    if (format == 0) continue;
    // Pairs whose distance fits the format, best ranked first.
    m_pairs.clear();
    const ChainLength length = ChainLengthOf(format);
    for (size_t i = 0; i < m_starts.size(); ++i) {
      const GuardEnd a = m_startEnds[i];
      for (size_t j = 0; j < m_stops.size(); ++j) {
        const GuardEnd b = m_stopEnds[j];
        if (!length.Fits(b.run - a.run + 1)) continue;
        // Pairs between wider quiet zones first: with quiet zones of 2
        // modules a symbol's own wide spaces give many more guard pairs of a
        // fitting distance, and the symbol's true ends lie beside its widest.
        const int quiet = std::min({QuietWidth(ctx, a.run, -1), QuietWidth(ctx, b.run, 1), kFullQuietUnits});
        m_pairs.push_back({m_starts[i], m_stops[j], quiet * kQuietRankWeight + a.score + b.score, b.run - a.run});
      }
    }
    // The formats whose characters hold their own guards' patterns across
    // a wide space (ITF's four narrow elements, a Codabar or MSI start) read
    // the widest chain first: a stretch inside a symbol reads as a shorter one.
    const bool widestFirst = (format & kWidestChainFormats) != 0;
    StableSortShort(m_pairs.begin(), m_pairs.end(), [widestFirst](const GuardPair& x, const GuardPair& y) {
      if (widestFirst && x.span != y.span) return x.span > y.span;
      return x.score > y.score;
    });
    const size_t tries = std::min(m_pairs.size(), static_cast<size_t>(m_options.maxGuardPairs));
    m_scan.format = format;
    for (size_t k = 0; k < tries; ++k) {
      // A chain's characters are read on the narrow and wide widths of its own runs.
      if (twoWidth && !SetNarrowWide(ctx, unitAt(m_pairs[k].start).firstRun, unitAt(m_pairs[k].stop).lastRun)) {
        continue;
      }
      if (!DecodeChain(decoder, ctx, m_pairs[k].start, m_pairs[k].stop, result)) continue;
      if (ReadFitsItsPlace(ctx, result)) return true;
    }
  }
  return guardFormat == BF_MSI_CODE && DecodeMsiByBarPlaces(ctx, result);
}

bool OnedLineDecoder::ReadFitsItsPlace(const FragmentContext& ctx, const OnedLineResult& result) const {
  if (result.format == BF_EAN_8 && !Ean8ParityFits(result.modules)) return false;
  if (!ShortQuietReadFits(ctx, result, m_settings.narrowWidth, m_settings.wideWidth)) return false;
  const bool shortSymbol = result.format == BF_EAN_8 || result.format == BF_UPC_E;
  const bool shortQuiet = ShortQuietZone(ctx, result.firstRun, -1) || ShortQuietZone(ctx, result.lastRun, 1);
  if (shortSymbol && shortQuiet &&
      (result.score < kShortQuietMinScore || InsideLongerSymbol(ctx, result.firstRun, -1) ||
       InsideLongerSymbol(ctx, result.lastRun, 1))) {
    return false;
  }
  if ((result.format & (BF_EAN_13 | BF_UPC_A)) != 0 && (m_options.formats & BF_ITF) != 0 &&
      (InsideTwoWidthSymbol(ctx, result.firstRun, -1) || InsideTwoWidthSymbol(ctx, result.lastRun, 1))) {
    return false;
  }
  return !((shortSymbol || result.format == BF_MSI_CODE) && (m_options.formats & BF_MSI_CODE) != 0 &&
           (InsideMsiSymbol(ctx, result.firstRun, -1, !shortSymbol) ||
            InsideMsiSymbol(ctx, result.lastRun, 1, !shortSymbol)));
}

}  // namespace qvcode
