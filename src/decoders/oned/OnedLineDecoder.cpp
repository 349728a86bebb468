#include "decoders/oned/OnedLineDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "decoders/databar/DatabarLineReader.h"
#include "decoders/oned/CodabarFragmentDecoder.h"
#include "decoders/oned/Code128EdgeReader.h"
#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/Code39FragmentDecoder.h"
#include "decoders/oned/Code93FragmentDecoder.h"
#include "decoders/oned/EanUpcEdgeReader.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/ItfIndustrialFragmentDecoder.h"
#include "decoders/oned/MsiFragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"

namespace qvcode {
namespace {

constexpr int kUnitsPerModule = 10;  // the decoders' fixed module
constexpr int kMaxModulesPerElement = 4;

// Runs of a chain by format, from the first bar of the start guard.
constexpr int kEan13Runs = 59;  // 3 + 6 x 4 + 5 + 6 x 4 + 3
constexpr int kEan8Runs = 43;   // 3 + 4 x 4 + 5 + 4 x 4 + 3
constexpr int kUpcERuns = 33;   // 3 + 6 x 4 + 6
constexpr int kCode128GuardRuns = 13;  // start 6 + stop 7
constexpr int kMaxCharacterRuns = 10;  // Code 39, ITF, Industrial 2 of 5

// Runs of a chain of `format` for guards of `guardRuns` runs (gaps after
// characters included) and characters of `characterRuns`: at least
// `minimumCharacters` characters.
bool RunsFit(int runs, int guardRuns, int characterRuns, int minimumCharacters) {
  return runs >= guardRuns + minimumCharacters * characterRuns && (runs - guardRuns) % characterRuns == 0;
}

// MSI: start 2 runs and stop 3, digits of 8; a symbol read by its bars'
// places alone holds two digits at least (a digit and its check digit).
constexpr int kMsiGuardRuns = 5;
constexpr int kMsiDigitRuns = 8;
constexpr int kMsiPlacesMinDigits = 2;
constexpr int kMsiDigitModules = 12;
constexpr int kMsiGuardModules = 7;
// The short quiet zone at a caller's end of such a symbol: 3 modules
// printed, less the blur of the dark edge beyond it.
constexpr double kMsiPlacesQuietModules = 2.0;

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

// A barcode stands between quiet zones; without them the guards of one
// symbology are found among the characters of another. The symbologies ask
// for 7 to 10 modules, labels print as little as 3 before a dark edge or
// border, and the end of the fragment counts as quiet. 2 modules leave
// room for blur, which narrows a quiet zone beside a thin border by half a
// module, and spread. Every character of every format holds spaces of
// up to 4 modules, so a short quiet zone may also lie inside a symbol: a
// short symbol (EAN-8, UPC-E) read there is refused when the line holds the
// guard of a longer symbol beyond it (InsideLongerSymbol).
constexpr int kMinQuietUnits = 20;
// The quiet zone the symbologies' guards find among other characters only
// by chance.
constexpr int kFullQuietUnits = 5 * kUnitsPerModule;

// Widths are scaled by one module estimate// Widths are scaled by one module estimate for the whole line; a character
// may differ from its nominal width by this much (1.5 modules: jitter of a
// quarter module on each of its edges, tilt along the line).
constexpr int kCharacterSlackUnits = 15;

// The bit of a bar's judged quiet zones that holds the side `direction` for
// the formats of kWidestChainFormats (`widest`) or for the others.
int GuardQuietIndex(bool widest, int direction) { return (widest ? 2 : 0) + (direction < 0 ? 0 : 1); }
uint8_t GuardQuietBit(bool widest, int direction) {
  return static_cast<uint8_t>(1u << GuardQuietIndex(widest, direction));
}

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

// Runs a caller's symbol end may lie off the bar that ends the symbol
// (a stray edge beside it, a faint bar).
constexpr int kSymbolEndSlackRuns = 2;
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

// Width of a character window (runs of the character, a gap after it not
// counted) in units of the line's module estimate: for the two-width
// formats from the narrow and wide widths, the shortest and longest
// character. False for a format read on module counts alone.
bool CharacterWidthRange(uint64_t format, int narrow, int wide, int& shortest, int& longest) {
  switch (format) {
    case BF_EAN_13: case BF_UPC_A: case BF_EAN_8: case BF_UPC_E: shortest = longest = 7 * kUnitsPerModule; return true;
    case BF_CODE_128: shortest = longest = 11 * kUnitsPerModule; return true;
    case BF_CODE_93: shortest = longest = 9 * kUnitsPerModule; return true;
    case BF_MSI_CODE: shortest = longest = 12 * kUnitsPerModule; return true;
    case BF_CODE_39: shortest = longest = 6 * narrow + 3 * wide; return true;
    // Digits, '-' and '$' have two wide elements, ':', '/', '.' and '+' three.
    case BF_CODABAR: shortest = 5 * narrow + 2 * wide; longest = 4 * narrow + 3 * wide; return true;
    case BF_ITF: shortest = longest = 6 * narrow + 4 * wide; return true;
    case BF_INDUSTRIAL_25: shortest = longest = 8 * narrow + 2 * wide; return true;
    default: return false;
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

// std::round and std::lround (halves away from zero) without the library
// call: every run of every line is rounded several times. The same values:
// x - trunc(x) is exact in doubles (it holds only bits of x), and a zero
// may lose its sign, which no caller tells apart. What lies beyond the
// 64-bit range, or is not a number, goes to the library.
constexpr double kInlineRoundLimit = 4.0e18;

double RoundHalfAway(double x) {
  if (!(std::fabs(x) < kInlineRoundLimit)) return std::round(x);
  const double whole = static_cast<double>(static_cast<int64_t>(x));
  const double fraction = x - whole;
  if (fraction >= 0.5) return whole + 1.0;
  if (fraction <= -0.5) return whole - 1.0;
  return whole;
}

long LroundHalfAway(double x) {
  if (!(std::fabs(x) < kInlineRoundLimit)) return std::lround(x);
  return static_cast<long>(RoundHalfAway(x));
}

// The q-quantile of widths[first], widths[first + 2], ... up to
// widths[last], selected in `scratch`.
double Percentile(const float* widths, int first, int last, double q, std::vector<double>& scratch) {
  scratch.clear();
  for (int i = first; i <= last; i += 2) scratch.push_back(widths[i]);
  if (scratch.empty()) return 0.0;
  const size_t k = static_cast<size_t>(q * static_cast<double>(scratch.size() - 1));
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
  return scratch[k];
}

// Module width m and ink spread s (bars measure k m + s, spaces k m - s),
// from the narrow quarter of bars and spaces (`narrowBar`, `narrowSpace`),
// refined by least squares over the runs whose module count is 1 to 4.
void EstimateModuleAndSpread(const float* widths, int first, int last, std::vector<double>& scratch,
                             double& narrowBar, double& narrowSpace, double& m, double& s) {
  narrowBar = Percentile(widths, first, last, 0.25, scratch);
  narrowSpace = last > first ? Percentile(widths, first + 1, last, 0.25, scratch) : narrowBar;
  m = (narrowBar + narrowSpace) / 2.0;
  s = (narrowBar - narrowSpace) / 2.0;
  for (int pass = 0; pass < 3 && m > 0.0; ++pass) {
    double kk = 0, ks = 0, ss = 0, kw = 0, sw = 0;
    for (int i = first; i <= last; ++i) {
      const double sign = (i - first) % 2 == 0 ? 1.0 : -1.0;
      const double k = RoundHalfAway((widths[i] - sign * s) / m);
      if (k < 1 || k > kMaxModulesPerElement) continue;
      kk += k * k;
      ks += k * sign;
      ss += 1.0;
      kw += k * widths[i];
      sw += sign * widths[i];
    }
    const double det = kk * ss - ks * ks;
    if (!(std::fabs(det) > 1e-9)) break;
    const double mNew = (kw * ss - ks * sw) / det;
    const double sNew = (kk * sw - ks * kw) / det;
    if (!(mNew > 0.0) || !std::isfinite(sNew)) break;
    m = mNew;
    s = sNew;
  }
  // Spread cannot exceed a module without eating the narrow spaces.
  s = std::clamp(s, -0.9 * m, 0.9 * m);
}

void SetLevels(std::vector<OnedRun>& runs) {
  int64_t total = 0;
  for (size_t k = 1; k < runs.size(); ++k) total += runs[k].width;
  int64_t position = 0;
  runs[0].level = 0;
  for (size_t k = 1; k < runs.size(); ++k) {
    runs[k].level = total > 0 ? static_cast<int32_t>(position * 10000 / total) : 0;
    position += runs[k].width;
  }
}

// The edge list of a fragment in reverse order; edges[0] stays the quiet zone's.
void MirrorEdges(const OnedEdge* edges, int edgeCount, std::vector<OnedEdge>& outEdges) {
  outEdges.clear();
  if (edges == nullptr || edgeCount < 1) return;
  outEdges.resize(static_cast<size_t>(edgeCount));
  const float end = edges[edgeCount - 1].end;
  outEdges[0] = edges[0];
  for (int j = 1; j < edgeCount; ++j) {
    const OnedEdge& e = edges[edgeCount - j];
    outEdges[static_cast<size_t>(j)].start = end - e.end;
    outEdges[static_cast<size_t>(j)].end = end - e.start;
  }
}

// The fragment in reverse order; runs[0] stays the quiet zone.
void ReverseRuns(const OnedRun* runs, int runCount, const OnedEdge* edges, int edgeCount,
                 std::vector<OnedRun>& outRuns, std::vector<OnedEdge>& outEdges) {
  outRuns.assign(runs, runs + runCount);
  std::reverse(outRuns.begin() + 1, outRuns.end());
  SetLevels(outRuns);
  MirrorEdges(edges, edgeCount == runCount ? edgeCount : 0, outEdges);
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

// Whether a two-width candidate's elements lie on the sides of the
// narrow-wide midpoint its pattern gives them. The two-width scores forgive
// an element off by more than the narrow-wide difference, which lets a
// symbol read backwards (Code 39's '*' mirrored, ITF's stop as a start)
// pass for other characters; a printed element never crosses the midpoint.
bool TwoWidthCandidateFits(const FragmentContext& ctx, const OnedUnit& unit, const OnedPattern& c,
                           uint64_t format, int narrow, int wide) {
  const double midpoint = 0.5 * (narrow + wide);
  const bool barsOnly = format == BF_INDUSTRIAL_25;
  const bool character = unit.kind != kUnitStartGuard && unit.kind != kUnitStopGuard;
  const int stride = barsOnly || (format == BF_ITF && character) ? 2 : 1;
  const int offset = unit.kind == kUnitItfSecondDigit ? 1 : 0;
  for (int k = 0; k < c.elementCount; ++k) {
    const int run = unit.firstRun + offset + stride * k;
    if (run < 0 || run >= ctx.runCount) return false;
    if ((ctx.runs[run].width > midpoint) != (c.modules[k] > 1)) return false;
    // Industrial 2 of 5 spaces after every bar but the stop guard's last are narrow.
    const bool spaceAfter = k + 1 < c.elementCount || unit.kind != kUnitStopGuard;
    if (barsOnly && spaceAfter && (run + 1 >= ctx.runCount || ctx.runs[run + 1].width > midpoint)) return false;
  }
  return true;
}

// Whether every digit of an MSI chain reads 0 with its best alternative.
bool MsiDigitsAllZero(const OnedScanState& scan) {
  for (size_t k = 1; k + 1 < scan.chain.size(); ++k) {
    if (scan.units[static_cast<size_t>(scan.chain[k])].candidates[0][0].value != 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// The caller's widths from the first bar to the last bar: false when they
// are too few or not finite and non-negative.
bool BarRange(const float* widths, int count, bool firstIsBar, int& first, int& last) {
  if (widths == nullptr || count < 3) return false;
  for (int i = 0; i < count; ++i) {
    if (!(widths[i] >= 0.f) || !std::isfinite(widths[i])) return false;
  }
  first = firstIsBar ? 0 : 1;
  last = count - 1;
  if ((last - first) % 2 != 0) --last;  // the last bar
  return last - first + 1 >= 3;
}

// MSI's zeros are bars of one module and spaces of two, its ones the other
// way round: a symbol of zeros alone measures as elements of one module and
// an ink spread of half a module (less the spread printed). Where the spread
// found is a sixth of a module or more a line is read for MSI once more with
// its narrow bars and narrow spaces one and two modules wide (or two and
// one, as the spread's sign says).
constexpr double kMsiRetrySpread = 0.15;

}  // namespace

bool PrepareOnedRuns(const float* widths, int count, bool firstIsBar, std::vector<OnedRun>& runs,
                     std::vector<OnedEdge>* edges, int& firstInput) {
  runs.clear();
  if (edges != nullptr) edges->clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last)) return false;
  double m = 0.0, s = 0.0, narrowBar = 0.0, narrowSpace = 0.0;
  std::vector<double> scratch;
  EstimateModuleAndSpread(widths, first, last, scratch, narrowBar, narrowSpace, m, s);
  return PrepareScaledRuns(widths, count, firstIsBar, m, s, runs, edges, firstInput);
}

bool PrepareScaledRuns(const float* widths, int count, bool firstIsBar, double m, double s,
                       std::vector<OnedRun>& runs, std::vector<OnedEdge>* edges, int& firstInput) {
  runs.clear();
  if (edges != nullptr) edges->clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last) || !(m > 0.0) || !std::isfinite(s)) return false;
  firstInput = first;
  runs.resize(static_cast<size_t>(last - first + 2));
  // The quiet zone before the first bar: what the line gives, at least ten modules.
  OnedRun& quiet = runs[0];
  quiet.colour = kSpaceColour;
  const double before = first > 0 ? widths[0] : 0.0;
  quiet.width = static_cast<int32_t>(LroundHalfAway(std::max(before / m, 10.0) * kUnitsPerModule));
  quiet.modules = quiet.width / kUnitsPerModule;
  // edges[0] is the quiet zone's, then one per run.
  if (edges != nullptr) edges->resize(runs.size());
  double position = 0.0;
  for (int i = first; i <= last; ++i) {
    OnedRun& run = runs[static_cast<size_t>(i - first + 1)];
    const bool bar = (i - first) % 2 == 0;
    run.colour = bar ? kBarColour : kSpaceColour;
    const double corrected = std::max(widths[i] - (bar ? s : -s), 0.05 * m);
    run.width = std::max<int32_t>(1, static_cast<int32_t>(LroundHalfAway(corrected * kUnitsPerModule / m)));
    run.modules = std::max<int32_t>(1, static_cast<int32_t>(LroundHalfAway(corrected / m)));
    if (edges != nullptr) {
      OnedEdge& e = (*edges)[static_cast<size_t>(i - first + 1)];
      e.start = static_cast<float>(position / m);
      e.end = static_cast<float>((position + widths[i]) / m);
    }
    position += widths[i];
  }
  if (edges != nullptr) {
    // The quiet zone's edge ends where the first bar starts.
    OnedEdge& q = edges->front();
    q.start = -static_cast<float>(quiet.modules);
    q.end = 0.f;
  }
  SetLevels(runs);
  return true;
}

// Below this score the edge distances may vouch for an EAN or UPC read.
constexpr int kEdgeConfirmBelowScore = 70;

OnedLineDecoder::OnedLineDecoder(const OnedLineOptions& options)
    : m_options(options),
      m_databar(std::make_unique<DatabarLineReader>()),
      m_code128Edges(std::make_unique<Code128EdgeReader>()),
      m_eanUpcEdges(std::make_unique<EanUpcEdgeReader>()) {
  m_options.maxChoiceTries = std::max(1, m_options.maxChoiceTries);
  m_options.maxGuardPairs = std::max(1, m_options.maxGuardPairs);
}

OnedLineDecoder::~OnedLineDecoder() = default;

bool OnedLineDecoder::Decode(const float* widths, int count, bool firstIsBar,
                             OnedLineResult& result, const OnedSymbolEnds& ends) {
  result = OnedLineResult();
  int firstInput = 0;
  // The runs' places along the line are kept whether or not the decoders
  // get them as edges: MSI reads its bits by them.
  m_runs.clear();
  m_edges.clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last)) return false;
  LineModule module;
  EstimateModuleAndSpread(widths, first, last, m_percentileScratch, module.narrowBar, module.narrowSpace, module.m,
                          module.s);
  if (!PrepareScaledRuns(widths, count, firstIsBar, module.m, module.s, m_runs, &m_edges, firstInput)) return false;
  const OnedEdge* edges = m_options.useEdges ? m_edges.data() : nullptr;
  const int edgeCount = m_options.useEdges ? static_cast<int>(m_edges.size()) : 0;
  m_places = m_edges.data();
  m_placeCount = static_cast<int>(m_edges.size());
  // Caller's width k is fragment run k - firstInput + 1.
  auto toRun = [&](int k) { return k >= firstInput && k < count ? k - firstInput + 1 : -1; };
  m_endFirst = toRun(ends.firstBar);
  m_endLast = toRun(ends.lastBar);
  bool read = DecodeFragmentRuns(m_runs.data(), static_cast<int>(m_runs.size()), edges, edgeCount, result);
  if (!read && !m_edgeFormatsOnly) {
    read = DecodeMsiWithoutSpread(widths, count, firstIsBar, module, firstInput, result);
    if (read) result.trial = OnedLineResult::kMsiWithoutSpreadTrial;
  }
  m_endFirst = m_endLast = -1;
  m_places = nullptr;
  m_placeCount = 0;
  // With edges, Code 128, EAN and UPC are read once more by their
  // characters' edge distances, on lines whose module estimate blur has
  // thrown off.
  if (!read) {
    if (!m_options.useEdges || m_plainReadStands) return false;
    if (m_options.code128ByEdgeDistances && (m_options.formats & BF_CODE_128) != 0 &&
        m_code128Edges->Read(widths, count, firstIsBar, m_options.tryReversed, result)) {
      result.trial = OnedLineResult::kEdgeDistanceTrial;
      return true;
    }
    read = m_options.eanUpcByEdgeDistances &&
           m_eanUpcEdges->Read(widths, count, firstIsBar, m_options.formats, m_options.tryReversed, result);
    if (read) result.trial = OnedLineResult::kEdgeDistanceTrial;
    return read;
  }
  // Fragment run r >= 1 is the caller's width firstInput + r - 1.
  result.firstRun += firstInput - 1;
  result.lastRun += firstInput - 1;
  // A weak EAN or UPC read, whose digits blur has moved towards their
  // neighbours' widths, scores as well as the edge distances read the same
  // text on the line.
  if (m_options.useEdges && m_options.eanUpcByEdgeDistances && result.score < kEdgeConfirmBelowScore &&
      (result.format & (BF_EAN_13 | BF_UPC_A | BF_EAN_8)) != 0) {
    OnedLineResult edges;
    if (m_eanUpcEdges->Read(widths, count, firstIsBar, m_options.formats, m_options.tryReversed, edges) &&
        edges.format == result.format && edges.text == result.text && edges.firstRun == result.firstRun &&
        edges.lastRun == result.lastRun) {
      result.score = std::max(result.score, edges.score);
    }
  }
  return true;
}

bool OnedLineDecoder::Decode(const int32_t* widths, int count, bool firstIsBar,
                             OnedLineResult& result, const OnedSymbolEnds& ends) {
  result = OnedLineResult();
  if (widths == nullptr || count < 3) return false;
  m_widths.assign(widths, widths + count);
  return Decode(m_widths.data(), count, firstIsBar, result, ends);
}

bool OnedLineDecoder::DecodeAfterPlainDecode(const float* widths, int count, bool firstIsBar, bool plainRead,
                                             const OnedLineResult& plain, OnedLineResult& result,
                                             const OnedSymbolEnds& ends) {
  if (!m_options.useEdges || (plainRead && (plain.format & kEdgeDecodable) != 0)) {
    return Decode(widths, count, firstIsBar, result, ends);
  }
  // MSI is tried before every other format.
  if (plainRead && plain.trial == OnedLineResult::kMsiTrial) {
    result = plain;
    return true;
  }
  m_edgeFormatsOnly = true;
  m_edgeReversedToo = !plainRead || plain.trial != OnedLineResult::kForwardTrial;
  m_plainReadStands = plainRead;
  bool read = Decode(widths, count, firstIsBar, result, ends);
  m_edgeFormatsOnly = false;
  m_edgeReversedToo = true;
  m_plainReadStands = false;
  if (!read && plainRead) {
    result = plain;
    read = true;
  }
  return read;
}

bool OnedLineDecoder::DecodeMsiWithoutSpread(const float* widths, int count, bool firstIsBar,
                                             const LineModule& line, int& firstInput, OnedLineResult& result) {
  if ((m_options.formats & BF_MSI_CODE) == 0) return false;
  const double m = line.m, s = line.s;
  if (!(std::fabs(s) >= kMsiRetrySpread * m)) return false;
  // The narrow quarter of bars and of spaces: nb = m + s and ns = 2 m - s
  // for zeros, nb = 2 m + s and ns = m - s for ones.
  const double nb = line.narrowBar, ns = line.narrowSpace;
  const double module = (nb + ns) / 3.0;
  const double spread = s < 0.0 ? nb - module : nb - 2.0 * module;
  if (!PrepareScaledRuns(widths, count, firstIsBar, module, spread, m_runs, &m_edges, firstInput)) return false;
  m_places = m_edges.data();
  m_placeCount = static_cast<int>(m_edges.size());
  const uint64_t formats = m_options.formats;
  m_options.formats = BF_MSI_CODE;
  const bool read = DecodeFragmentRuns(m_runs.data(), static_cast<int>(m_runs.size()), nullptr, 0, result);
  m_options.formats = formats;
  return read;
}

bool OnedLineDecoder::DecodeFragmentRuns(const OnedRun* runs, int runCount, const OnedEdge* edges,
                                         int edgeCount, OnedLineResult& result) {
  result = OnedLineResult();
  if (runs == nullptr || runCount < 4) return false;
  if (edges == nullptr || edgeCount != runCount) {
    edges = nullptr;
    edgeCount = 0;
  }
  // Places of the runs: the edges, or those Decode keeps of these runs.
  const OnedEdge* places = edges != nullptr ? edges : (m_placeCount == runCount ? m_places : nullptr);
  // MSI first, in both directions: an MSI symbol's one- and two-module
  // elements read as EAN and UPC digits between guards found inside it (its
  // two-module spaces pass for their quiet zones), whose check passes one
  // time in ten, while MSI's start needs a full quiet zone and its windows
  // refuse the EAN and UPC elements of three and four modules.
  const uint64_t tried = m_edgeFormatsOnly ? m_options.formats & kEdgeDecodable : m_options.formats;
  const uint64_t msi = tried & BF_MSI_CODE;
  bool reversedReady = false;
  for (uint64_t formats : {msi, tried & ~uint64_t{BF_MSI_CODE}}) {
    if (formats == 0) continue;
    m_chainPlaces = places;
    if (DecodeOneDirection(runs, runCount, edges, edgeCount, formats, result)) {
      result.trial = formats == msi ? OnedLineResult::kMsiTrial : OnedLineResult::kForwardTrial;
      return true;
    }
    if (!m_options.tryReversed || (m_edgeFormatsOnly && !m_edgeReversedToo)) continue;
    if (!reversedReady) {
      ReverseRuns(runs, runCount, edges, edgeCount, m_reversedRuns, m_reversedEdges);
      // Places that are the edges were mirrored with them.
      if (places != edges) MirrorEdges(places, places != nullptr ? runCount : 0, m_reversedPlaces);
      reversedReady = true;
    }
    const OnedEdge* reversedEdges = m_reversedEdges.empty() ? nullptr : m_reversedEdges.data();
    if (places == edges) m_chainPlaces = reversedEdges;
    else m_chainPlaces = m_reversedPlaces.empty() ? nullptr : m_reversedPlaces.data();
    if (!DecodeOneDirection(m_reversedRuns.data(), runCount, reversedEdges, static_cast<int>(m_reversedEdges.size()),
                            formats, result)) {
      continue;
    }
    // Reversed run j >= 1 is run runCount - j of the fragment.
    const int first = runCount - result.lastRun;
    const int last = runCount - result.firstRun;
    result.firstRun = first;
    result.lastRun = last;
    result.reversed = true;
    result.trial = formats == msi ? OnedLineResult::kMsiTrial : OnedLineResult::kReversedTrial;
    m_chainPlaces = nullptr;
    return true;
  }
  m_chainPlaces = nullptr;
  return false;
}

bool OnedLineDecoder::DecodeOneDirection(const OnedRun* runs, int runCount, const OnedEdge* edges,
                                         int edgeCount, uint64_t f, OnedLineResult& result) {
  FragmentContext ctx;
  ctx.scanState = &m_scan;
  ctx.runs = runs;
  ctx.runCount = runCount;
  ctx.edges = edges;
  ctx.edgeCount = edgeCount;
  ctx.settings = &m_settings;
  for (auto& cache : m_guardNarrowWide) cache.clear();
  // Every format's guard search asks for the quiet zones beside every bar:
  // they are judged once per run order.
  m_guardQuiet.assign(static_cast<size_t>(runCount), 0);
  for (std::vector<int32_t>& bars : m_quietBars) bars.clear();
  for (int bar = 1; bar < runCount; ++bar) {
    if (runs[bar].colour != kBarColour) continue;
    uint8_t flags = 0;
    for (int side = 0; side < 2; ++side) {
      const int direction = side == 0 ? -1 : 1;
      if (GuardQuietZone(ctx, BF_EAN_13, bar, direction)) flags |= GuardQuietBit(false, direction);
      if (GuardQuietZone(ctx, BF_CODE_39, bar, direction)) flags |= GuardQuietBit(true, direction);
    }
    m_guardQuiet[static_cast<size_t>(bar)] = flags;
    for (size_t k = 0; k < m_quietBars.size(); ++k) {
      if ((flags >> k & 1u) != 0) m_quietBars[k].push_back(bar);
    }
  }
  if ((f & BF_MSI_CODE) != 0 && DecodeFormats(BF_MSI_CODE, {BF_MSI_CODE, 0}, ctx, result)) return true;
  // EAN-13, UPC-A and EAN-8 share their guards: one guard search for all
  // three. The EAN-13 decode also reads UPC-A.
  const uint64_t ean13 = (f & BF_EAN_13) ? BF_EAN_13 : (f & BF_UPC_A);
  const uint64_t ean8 = f & BF_EAN_8;
  if ((ean13 | ean8) != 0 && DecodeFormats(ean13 ? ean13 : ean8, {ean13, ean8}, ctx, result)) {
    if (result.format == BF_EAN_13 && (f & BF_UPC_A) != 0 && result.text.size() == 13 && result.text[0] == '0') {
      result.format = BF_UPC_A;
      result.text.erase(0, 1);
      result.rawText = result.text;
    }
    return true;
  }
  // Formats with check characters before those without, whose guards and
  // characters a misread of another symbology could pass for.
  const uint64_t code39 = (f & (BF_CODE_39 | BF_CODE_39_EXTENDED)) != 0 ? uint64_t{BF_CODE_39} : 0;
  for (uint64_t format : {uint64_t{BF_UPC_E}, uint64_t{BF_CODE_128}, uint64_t{BF_CODE_93},
                          code39, uint64_t{BF_CODABAR}, uint64_t{BF_ITF}, uint64_t{BF_INDUSTRIAL_25}}) {
    if (format != 0 && ((f | code39) & format) != 0 && DecodeFormats(format, {format, 0}, ctx, result)) {
      return true;
    }
  }
  // GS1 DataBar finds its symbols by their finders, not by guards.
  return (f & kDatabarLineFormats) != 0 && m_databar->Read(runs, runCount, f, result);
}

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
  std::vector<std::array<int32_t, 2>>& cache = m_guardNarrowWide[direction > 0 ? 0 : 1];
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
  const std::vector<int32_t>& quietBefore = m_quietBars[static_cast<size_t>(GuardQuietIndex(widestChain, -1))];
  const std::vector<int32_t>& quietAfter = m_quietBars[static_cast<size_t>(GuardQuietIndex(widestChain, 1))];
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

bool OnedLineDecoder::DecodeMsiByBarPlaces(const FragmentContext& ctx, OnedLineResult& result) {
  // Without guards that match their patterns only a check digit confirms
  // that the bars are an MSI symbol at all.
  if (m_chainPlaces == nullptr || MsiCheckDigitMode(m_scan) == MSICCDC_NO_CHECK_DIGIT) return false;
  const QCXIFragmentDecoder& decoder = MsiFragmentDecoder();
  // Bars a symbol may begin and end at: beside the quiet zones a guard
  // would need, or the caller's symbol ends. Blur draws MSI's elements
  // towards one and a half modules, which the line's module estimate
  // takes for one: a short quiet zone at the caller's end is judged on the
  // stretch's own module (its length over the modules of its digits).
  m_starts.clear();
  m_stops.clear();
  const int endStart = ctx.runs == m_reversedRuns.data() && m_endLast >= 1 ? ctx.runCount - m_endLast : m_endFirst;
  const int endStop = ctx.runs == m_reversedRuns.data() && m_endFirst >= 1 ? ctx.runCount - m_endFirst : m_endLast;
  auto nearEnd = [](int bar, int end) { return end >= 1 && std::abs(bar - end) <= kSymbolEndSlackRuns; };
  // GuardQuietZone of MSI, judged for this run order by DecodeOneDirection.
  auto quietBeside = [&](int bar, int direction) {
    return (m_guardQuiet[static_cast<size_t>(bar)] & GuardQuietBit(true, direction)) != 0;
  };
  for (int bar = 1; bar < ctx.runCount; ++bar) {
    if (ctx.runs[bar].colour != kBarColour) continue;
    if (nearEnd(bar, endStart) || quietBeside(bar, -1)) m_starts.push_back(bar);
    if (nearEnd(bar, endStop) || quietBeside(bar, 1)) m_stops.push_back(bar);
  }
  if (m_starts.empty() || m_stops.empty()) {
    m_scan.format = BF_MSI_CODE;
    result = OnedLineResult();
    return false;
  }
  auto quietFits = [&](int bar, int direction, double module) {
    if (quietBeside(bar, direction)) return true;
    const int k = bar + direction;
    return k >= 1 && k < ctx.runCount && ctx.runs[k].width >= kMsiPlacesQuietModules * module;
  };
  // Widest first, as for the guards' pairs.
  m_pairs.clear();
  for (int32_t first : m_starts) {
    for (int32_t last : m_stops) {
      const int runs = last - first + 1;
      if (!RunsFit(runs, kMsiGuardRuns, kMsiDigitRuns, kMsiPlacesMinDigits)) continue;
      double length = 0.0;
      for (int r = first; r <= last; ++r) length += ctx.runs[r].width;
      const int digits = (runs - kMsiGuardRuns) / kMsiDigitRuns;
      const double module = length / (kMsiDigitModules * digits + kMsiGuardModules);
      if (quietFits(first, -1, module) && quietFits(last, 1, module)) m_pairs.push_back({first, last, 0, runs});
    }
  }
  StableSortShort(m_pairs.begin(), m_pairs.end(), [](const GuardPair& x, const GuardPair& y) { return x.span > y.span; });
  const size_t tries = std::min(m_pairs.size(), static_cast<size_t>(m_options.maxGuardPairs));
  m_scan.format = BF_MSI_CODE;
  for (size_t k = 0; k < tries; ++k) {
    const int first = m_pairs[k].start, last = m_pairs[k].stop;
    m_scan.ClearUnits();
    if (!AppendMsiGuardUnits(m_scan, first, last)) continue;
    const int32_t startUnit = m_scan.chain.front(), stopUnit = m_scan.chain.back();
    m_scan.chain.pop_back();
    AppendMsiDigitUnits(m_scan, first + 2, (last - first + 1 - kMsiGuardRuns) / kMsiDigitRuns);
    m_scan.chain.push_back(stopUnit);
    if (!RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount)) continue;
    if (ReadChainText(decoder, startUnit, stopUnit, result) && ReadFitsItsPlace(ctx, result)) return true;
  }
  result = OnedLineResult();
  return false;
}

bool OnedLineDecoder::BuildChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                                 int startUnit, int stopUnit) {
  const int startRun = m_scan.units[static_cast<size_t>(startUnit)].firstRun;
  const int stopFirst = m_scan.units[static_cast<size_t>(stopUnit)].firstRun;
  const int stopLast = m_scan.units[static_cast<size_t>(stopUnit)].lastRun;
  const uint64_t format = m_scan.format;
  std::vector<int32_t>& chain = m_scan.chain;
  chain.assign(1, startUnit);
  // A character spans 7 (EAN/UPC), 11 (Code 128), 9 (Code 93) or 12 (MSI)
  // modules of the line's module estimate, a two-width character its narrow
  // and wide elements; the windows match patterns on their own module, so
  // without this check any few runs would read as some character.
  int shortest = 0;
  int longest = 0;
  if (!CharacterWidthRange(format, m_settings.narrowWidth, m_settings.wideWidth, shortest, longest)) return false;
  // Blur widens a line's module estimate by up to a fifth at 1.65 px per
  // module, and a Code 93 character then measures 7 of its 9 modules:
  // its characters are measured on the chain's own module (start 9
  // modules, characters 9, stop with its bar 10).
  if (format == BF_CODE_93) {
    int64_t span = 0;
    for (int r = startRun; r <= stopLast; ++r) span += ctx.runs[r].width;
    const int characters = (stopFirst - startRun - 6) / 6;
    if (characters < 1) return false;
    shortest = longest = static_cast<int>(9 * span / (9 * characters + 19));
  }
  const int slack = std::max(kCharacterSlackUnits, 3 * m_settings.narrowWidth / 2);
  // Code 39 and Codabar windows end in a gap, which varies with the printer.
  const int gapRuns = (format == BF_CODE_39 || format == BF_CODABAR) ? 1 : 0;
  // A gap narrower than a quarter of a narrow element joins two characters
  // (blur at 1.4 to 2 px per narrow width squeezes a gap between two bars
  // to 0.3 of the narrow width); one as wide as a quiet zone separates two
  // symbols.
  auto gapFits = [&](int gap) {
    return 4 * gap >= m_settings.narrowWidth && gap < kFullQuietUnits;
  };
  auto windowFits = [&](int first, int step) {
    int units = 0;
    for (int r = first; r < first + step - gapRuns; ++r) units += ctx.runs[r].width;
    return units >= shortest - slack && units <= longest + slack &&
           (gapRuns == 0 || gapFits(ctx.runs[first + step - 1].width));
  };
  // Every window is measured before any is read: a chain with one window
  // of no character's width fails, and the windows read before it, dropped
  // with the chain, leave nothing that a later chain reads.
  auto windowsFit = [&](int firstRun, int count, int step) {
    for (int i = 0; i < count; ++i) {
      if (!windowFits(firstRun + step * i, step)) return false;
    }
    return true;
  };
  auto readWindows = [&](int firstRun, int count, int step) {
    for (int i = 0; i < count; ++i) {
      const int first = firstRun + step * i;
      if (!windowFits(first, step) || !AssembleFragment(decoder, ctx, false, first, stopLast, chain, 1)) {
        return false;
      }
    }
    return true;
  };
  static const int32_t kMiddle[5] = {1, 1, 1, 1, 1};
  // Without its middle guard a chain is a run of digit-like windows that
  // the modulo-10 check alone would pass one time in ten.
  // Scored like a guard, on a module estimated from its own widths.
  auto middleGuardScore = [&](int firstRun) {
    int32_t widths[5];
    for (int k = 0; k < 5; ++k) widths[k] = ctx.runs[firstRun + k].width;
    return ScorePatternWidths(nullptr, widths, 5, kMiddle);
  };
  auto addMiddleGuard = [&](int firstRun) {
    const int score = middleGuardScore(firstRun);
    if (score <= 0) return false;
    int32_t index = 0;
    OnedUnit& unit = m_scan.AppendOnedUnit(index);
    unit.kind = kUnitMiddleGuard;
    unit.firstRun = firstRun;
    unit.lastRun = firstRun + 4;
    unit.score = score;
    OnedPattern& c = unit.candidates[0][0];
    std::copy(kMiddle, kMiddle + 5, c.modules);
    c.elementCount = 5;
    c.firstRun = unit.firstRun;
    c.lastRun = unit.lastRun;
    c.score = c.rawScore = score;
    chain.push_back(index);
    return true;
  };
  bool ok = true;
  if (format == BF_EAN_13 || format == BF_UPC_A || format == BF_EAN_8) {
    const int half = format == BF_EAN_8 ? 4 : 6;
    if (!windowsFit(startRun + 3, half, 4) || middleGuardScore(startRun + 3 + 4 * half) <= 0 ||
        !windowsFit(startRun + 8 + 4 * half, half, 4)) {
      return false;
    }
    ok = readWindows(startRun + 3, half, 4) && addMiddleGuard(startRun + 3 + 4 * half);
    ok = ok && readWindows(startRun + 8 + 4 * half, half, 4);
  } else if (format == BF_UPC_E) {
    if (!windowsFit(startRun + 3, 6, 4)) return false;
    ok = readWindows(startRun + 3, 6, 4);
  } else {
    // Runs of the start guard (with its gap) and of one character.
    int startRuns = 6;
    int step = 6;
    switch (format) {
      case BF_CODE_39: startRuns = 10; step = 10; break;
      case BF_CODABAR: startRuns = 8; step = 8; break;
      case BF_ITF: startRuns = 4; step = 10; break;
      case BF_INDUSTRIAL_25: startRuns = 6; step = 10; break;
      case BF_MSI_CODE: startRuns = 2; step = 8; break;
      default: break;  // Code 128, Code 93
    }
    // The start guard's gap as the characters' gaps.
    const int characters = (stopFirst - startRun - startRuns) / step;
    const bool startGapFits = gapRuns == 0 || gapFits(ctx.runs[startRun + startRuns - 1].width);
    // MSI reads a chain whose windows fail by its bars' places instead.
    if (format != BF_MSI_CODE && !(startGapFits && windowsFit(startRun + startRuns, characters, step))) return false;
    ok = startGapFits && readWindows(startRun + startRuns, characters, step);
    // Blur at small modules draws every MSI element towards one and a half
    // modules: the line's module estimate, and with it every window's
    // width, is off by half, while the bars' centres stay on their grid.
    // The digits are then read by their bars' places alone, where a check
    // digit confirms them.
    if (!ok && format == BF_MSI_CODE && m_chainPlaces != nullptr &&
        MsiCheckDigitMode(m_scan) != MSICCDC_NO_CHECK_DIGIT) {
      chain.assign(1, startUnit);
      AppendMsiDigitUnits(m_scan, startRun + startRuns, characters);
      chain.push_back(stopUnit);
      return RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount) &&
             decoder.CheckGuardKinds(m_scan);
    }
  }
  if (!ok) return false;
  chain.push_back(stopUnit);
  if (IsTwoWidthFormat(format) && !KeepFittingCandidates(ctx)) return false;
  if (format == BF_MSI_CODE && m_chainPlaces != nullptr) {
    RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount);
    // Evenly spaced bars of one width (stripes, a grille) read as MSI
    // zeros wherever a wider bar beside them passes for a start, and a text
    // of zeros passes every check digit: such a chain stands only where its
    // start's bar and space span one bit as a printed start's do.
    if (MsiDigitsAllZero(m_scan) && !MsiStartGuardFits(m_scan, m_chainPlaces, ctx.runCount)) return false;
  }
  return decoder.CheckGuardKinds(m_scan);
}

bool OnedLineDecoder::KeepFittingCandidates(const FragmentContext& ctx) {
  for (int32_t index : m_scan.chain) {
    OnedUnit& unit = m_scan.units[static_cast<size_t>(index)];
    int kept = 0;
    for (int j = 0; j < 3; ++j) {
      const OnedPattern c = unit.candidates[0][j];
      if (c.score <= 0) break;
      if (TwoWidthCandidateFits(ctx, unit, c, m_scan.format, m_settings.narrowWidth, m_settings.wideWidth)) {
        unit.candidates[0][kept++] = c;
      }
    }
    if (kept == 0) return false;
    for (int j = kept; j < 3; ++j) unit.candidates[0][j] = OnedPattern();
  }
  return true;
}

bool OnedLineDecoder::DecodeChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                                  int startUnit, int stopUnit, OnedLineResult& result) {
  // Windows of an earlier chain stay appended; indices keep them apart.
  return BuildChain(decoder, ctx, startUnit, stopUnit) && ReadChainText(decoder, startUnit, stopUnit, result);
}

bool OnedLineDecoder::ReadChainText(const QCXIFragmentDecoder& decoder, int startUnit, int stopUnit,
                                    OnedLineResult& result) {
  OnedChainText text;
  int tries = 0;
  if (!WalkChoices(decoder, text, tries)) return false;
  result.choiceTries = tries;
  result.format = m_scan.format;
  if (result.format == BF_CODE_39 && text.fullAscii) result.format = BF_CODE_39_EXTENDED;
  result.text = text.text;
  result.rawText = text.secondText;
  result.modules = text.modules;
  result.score = text.minScore;
  result.firstRun = m_scan.units[static_cast<size_t>(startUnit)].firstRun;
  result.lastRun = m_scan.units[static_cast<size_t>(stopUnit)].lastRun;
  return true;
}

bool OnedLineDecoder::WalkChoices(const QCXIFragmentDecoder& decoder, OnedChainText& text,
                                  int& triesTaken) {
  // Every alternative other than the best of a unit, with the score it gives
  // up; the choice list holds one entry per unit with several alternatives.
  struct Swap {
    size_t slot;
    int32_t choice;
    int loss;
  };
  std::vector<Swap> swaps;
  size_t slots = 0;
  for (size_t k = 1; k + 1 < m_scan.chain.size(); ++k) {
    const OnedUnit& unit = m_scan.units[static_cast<size_t>(m_scan.chain[k])];
    const int alternatives = CountAlternatives(unit);
    if (alternatives < 2) continue;
    const int best = SelectAlternative(unit, 0)->score;
    for (int c = 1; c < alternatives; ++c) {
      swaps.push_back({slots, c, best - SelectAlternative(unit, c)->score});
    }
    ++slots;
  }
  StableSortShort(swaps.begin(), swaps.end(), [](const Swap& a, const Swap& b) { return a.loss < b.loss; });
  // Tries, cheapest first: every best alternative, then one swap, then two
  // swaps in different units.
  std::vector<std::vector<Swap>> tries(1);
  for (const Swap& a : swaps) tries.push_back({a});
  std::vector<std::vector<Swap>> pairs;
  for (size_t i = 0; i < swaps.size(); ++i) {
    for (size_t j = i + 1; j < swaps.size(); ++j) {
      if (swaps[i].slot != swaps[j].slot) pairs.push_back({swaps[i], swaps[j]});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const std::vector<Swap>& a, const std::vector<Swap>& b) {
    return a[0].loss + a[1].loss < b[0].loss + b[1].loss;
  });
  // MSI's modulo-10 digit catches every changed digit but passes one pair
  // of changed digits in ten: its chains swap one digit at most.
  if (m_scan.format != BF_MSI_CODE) tries.insert(tries.end(), pairs.begin(), pairs.end());

  const uint64_t format = m_scan.format;
  const size_t limit = std::min(tries.size(), static_cast<size_t>(m_options.maxChoiceTries));
  std::vector<int32_t> choices;
  for (size_t t = 0; t < limit; ++t) {
    choices.assign(slots, 0);
    for (const Swap& swap : tries[t]) choices[swap.slot] = swap.choice;
    m_scan.format = format;  // an EAN-13 decode may have turned it into EAN-8
    triesTaken = static_cast<int>(t) + 1;
    // With the reader's per-format records the text is read in chain mode,
    // which makes the Code 39 and MSI decoders read their options there.
    m_scan.chainMode = quenvale::qcx::ReaderListSize(m_scan.formatSpecifications) > 0 ? 1 : 0;
    const bool read = decoder.DecodeCharactersToText(m_scan, choices, text);
    m_scan.chainMode = 0;
    if (read) return true;
  }
  m_scan.format = format;
  return false;
}

}  // namespace qvcode
