#include "decoders/oned/EanUpcEdgeReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/OnedLineResult.h"
#include "decoders/oned/OnedRecords.h"

namespace qvcode {
namespace {

constexpr int kDigitModules = 7;
constexpr int kDigitElements = 4;
constexpr int kGuardElements = 3, kMiddleElements = 5;

// Widths of digits 0..9 in the odd set (L); the even set (G) reads them
// backwards, the right half (R) as they stand from a bar on.
constexpr int32_t kOddWidths[10][kDigitElements] = {
    {3, 2, 1, 1}, {2, 2, 2, 1}, {2, 1, 2, 2}, {1, 4, 1, 1}, {1, 1, 3, 2},
    {1, 2, 3, 1}, {1, 1, 1, 4}, {1, 3, 1, 2}, {1, 2, 1, 3}, {3, 1, 1, 2},
};

// Edge distances of a digit run from 2 to 5 modules.
constexpr int kSmallestDistance = 2, kDistanceValues = 4;
constexpr int kKeys = kDistanceValues * kDistanceValues;

// How far a measured distance may lie from its whole module count. The
// reference decode rounds at half a module; the check digit catches one
// wrong digit but lets two pass one time in ten, so a distance as near the
// neighbouring count as its own is not read.
constexpr double kMaxDistanceError = 0.45;
// A guard's distances: its outer bar meets the quiet zone, whose edge
// blur moves on its own.
constexpr double kMaxGuardError = 0.5;
// A digit's seven modules against the symbol's: tilt and print vary them
// along a symbol by a few per cent.
constexpr double kMaxDigitWidthChange = 0.15;
// Quiet zones beside the guards, in modules: labels print 3 before a dark
// edge, blur narrows that by half a module and more.
constexpr double kQuietModules = 2.0;

enum DigitSet { kOdd = 0, kEven = 1, kRight = 2 };

struct Entry {
  int digit = -1;
  int bars = 0;  // modules of the digit's two bars
};

// The digits of each set by their two distances: at most two share them
// (1 and 7, 2 and 8), and their bars differ by two modules.
struct DistanceTable {
  std::array<std::array<std::array<Entry, 2>, kKeys>, 3> entries{};
  DistanceTable() {
    for (int set = 0; set < 3; ++set) {
      for (int d = 0; d < 10; ++d) {
        const std::array<int32_t, 4> w = Widths(set, d);
        const int key = Key(w[0] + w[1], w[1] + w[2]);
        std::array<Entry, 2>& slot = entries[static_cast<size_t>(set)][static_cast<size_t>(key)];
        Entry& e = slot[0].digit < 0 ? slot[0] : slot[1];
        e.digit = d;
        e.bars = set == kRight ? w[0] + w[2] : w[1] + w[3];
      }
    }
  }
  static std::array<int32_t, 4> Widths(int set, int digit) {
    const int32_t* r = kOddWidths[digit];
    if (set == kEven) return {r[3], r[2], r[1], r[0]};
    return {r[0], r[1], r[2], r[3]};
  }
  static int Key(int t1, int t2) {
    return (t1 - kSmallestDistance) * kDistanceValues + t2 - kSmallestDistance;
  }
};

const DistanceTable kTable;

// Ink spread widens both bars of a digit alike, by as much on every digit
// of a symbol: the bars that tell 1 from 7 and 2 from 8 are judged after
// taking off what the symbol's other digits show of it. Blur moves them by
// up to a module besides, beside wide elements: a digit whose bars lie
// nearer the midpoint between the two widths than this is not read (the
// other way round it would pass the check with another such digit read
// wrong the opposite way, 1 for 7 and 7 for 1 at equal weights).
constexpr double kMaxBarsError = 0.8;

struct Digit {
  int digit = -1;
  int set = kOdd;
  double error = 0.0;  // the larger distance's distance from its module count
  double bars = 0.0;   // modules of its two bars as measured on its own width
  const std::array<Entry, 2>* entries = nullptr;
  bool Ambiguous() const { return (*entries)[1].digit >= 0; }
};

// The digit of w[0..3] by its distances (of the odd or even set in the
// left half, of the right set in the right), measured on its own width;
// digit -1 where none fits. Of a pair that shares its distances the first is taken until
// ResolveBars judges the bars.
Digit Classify(const float* w, bool left, double module) {
  Digit out;
  const double width = static_cast<double>(w[0]) + w[1] + w[2] + w[3];
  if (std::fabs(width - kDigitModules * module) > kMaxDigitWidthChange * kDigitModules * module) return out;
  const double unit = kDigitModules / width;
  const double t1 = (w[0] + w[1]) * unit, t2 = (w[1] + w[2]) * unit;
  const long r1 = std::lround(t1), r2 = std::lround(t2);
  out.error = std::max(std::fabs(t1 - r1), std::fabs(t2 - r2));
  if (out.error > kMaxDistanceError) return out;
  if (r1 < kSmallestDistance || r1 >= kSmallestDistance + kDistanceValues || r2 < kSmallestDistance ||
      r2 >= kSmallestDistance + kDistanceValues) {
    return out;
  }
  const int key = DistanceTable::Key(static_cast<int>(r1), static_cast<int>(r2));
  out.bars = (left ? w[1] + w[3] : w[0] + w[2]) * unit;
  for (int set : {left ? int{kOdd} : int{kRight}, left ? int{kEven} : -1}) {
    if (set < 0) continue;
    const std::array<Entry, 2>& slot = kTable.entries[static_cast<size_t>(set)][static_cast<size_t>(key)];
    if (slot[0].digit < 0) continue;
    out.digit = slot[0].digit;
    out.set = set;
    out.entries = &slot;
    return out;
  }
  return out;
}

// The digits that share their distances by their bars, less the spread
// the others show; false where one lies too near the midpoint.
bool ResolveBars(Digit* digits, int count) {
  double spread = 0.0;
  int known = 0;
  for (int c = 0; c < count; ++c) {
    if (digits[c].Ambiguous()) continue;
    spread += digits[c].bars - (*digits[c].entries)[0].bars;
    ++known;
  }
  if (known > 0) spread /= known;
  for (int c = 0; c < count; ++c) {
    Digit& d = digits[c];
    if (!d.Ambiguous()) continue;
    const double bars = d.bars - spread;
    const std::array<Entry, 2>& e = *d.entries;
    const size_t nearer = std::fabs(bars - e[1].bars) < std::fabs(bars - e[0].bars) ? 1 : 0;
    if (std::fabs(bars - e[nearer].bars) > kMaxBarsError) return false;
    d.digit = e[nearer].digit;
  }
  return true;
}

// Whether each of the `count` - 1 distances across neighbouring elements
// from w[0] on measures two modules.
bool GuardFits(const float* w, int count, double module) {
  for (int k = 0; k + 1 < count; ++k) {
    if (std::fabs((w[k] + w[k + 1]) / module - 2.0) > kMaxGuardError) return false;
  }
  return true;
}

// Score 0..100 of the worst digit distance: 100 on whole modules, 50 at the limit.
int ScoreOf(double error) {
  return std::clamp(static_cast<int>(std::lround(100.0 - 50.0 * error / kMaxDistanceError)), 0, 100);
}

struct Layout {
  uint64_t format;
  int half;  // digits per half
  int Elements() const { return 2 * kGuardElements + kMiddleElements + 2 * kDigitElements * half; }
  int Modules() const { return 11 + 2 * kDigitModules * half; }
};

constexpr Layout kLayouts[] = {{BF_EAN_13, 6}, {BF_EAN_8, 4}};

void AppendOnes(std::vector<int32_t>& modules, int count) { modules.insert(modules.end(), static_cast<size_t>(count), 1); }

}  // namespace

bool EanUpcEdgeReader::Read(const float* widths, int count, bool firstIsBar, uint64_t formats, bool tryReversed,
                            OnedLineResult& result) {
  result = OnedLineResult();
  formats &= BF_EAN_13 | BF_UPC_A | BF_EAN_8;
  if (widths == nullptr || formats == 0 || count < kLayouts[1].Elements()) return false;
  for (int k = 0; k < count; ++k) {
    if (!(widths[k] >= 0.f) || !std::isfinite(widths[k])) return false;
  }
  if (ReadForward(widths, count, firstIsBar ? 0 : 1, formats, result)) return true;
  if (!tryReversed) return false;
  m_reversed.assign(widths, widths + count);
  std::reverse(m_reversed.begin(), m_reversed.end());
  const bool lastIsBar = firstIsBar == (count % 2 == 1);
  if (!ReadForward(m_reversed.data(), count, lastIsBar ? 0 : 1, formats, result)) return false;
  const int first = count - 1 - result.lastRun;
  result.lastRun = count - 1 - result.firstRun;
  result.firstRun = first;
  result.reversed = true;
  return true;
}

bool EanUpcEdgeReader::ReadForward(const float* w, int count, int firstBar, uint64_t formats,
                                   OnedLineResult& result) {
  m_prefix.assign(static_cast<size_t>(count) + 1, 0.0);
  for (int k = 0; k < count; ++k) m_prefix[static_cast<size_t>(k) + 1] = m_prefix[static_cast<size_t>(k)] + w[k];
  std::string text;
  for (const Layout& layout : kLayouts) {
    const bool ean13 = layout.format == BF_EAN_13;
    if (ean13 ? (formats & (BF_EAN_13 | BF_UPC_A)) == 0 : (formats & BF_EAN_8) == 0) continue;
    const int n = layout.Elements();
    for (int start = firstBar; start + n <= count; start += 2) {
      const double module =
          (m_prefix[static_cast<size_t>(start + n)] - m_prefix[static_cast<size_t>(start)]) / layout.Modules();
      if (!(module > 0.0)) continue;
      // 1. Quiet zones and the three guards.
      const double quiet = kQuietModules * module;
      if ((start > 0 && w[start - 1] < quiet) || (start + n < count && w[start + n] < quiet)) continue;
      const int middle = start + kGuardElements + kDigitElements * layout.half;
      if (!GuardFits(w + start, kGuardElements, module) || !GuardFits(w + middle, kMiddleElements, module) ||
          !GuardFits(w + start + n - kGuardElements, kGuardElements, module)) {
        continue;
      }
      // 2. The digits, the left half's parity.
      std::array<Digit, 12> digits;
      const int digitCount = 2 * layout.half;
      bool ok = true;
      for (int c = 0; c < digitCount && ok; ++c) {
        const bool left = c < layout.half;
        const int at = left ? start + kGuardElements + kDigitElements * c
                            : middle + kMiddleElements + kDigitElements * (c - layout.half);
        digits[static_cast<size_t>(c)] = Classify(w + at, left, module);
        ok = digits[static_cast<size_t>(c)].digit >= 0;
      }
      if (!ok) continue;
      if (!ResolveBars(digits.data(), digitCount)) continue;
      text.clear();
      int parity = 0;
      double error = 0.0;
      for (int c = 0; c < digitCount; ++c) {
        const Digit& d = digits[static_cast<size_t>(c)];
        if (c < layout.half) parity = parity << 1 | (d.set == kEven ? 1 : 0);
        text.push_back(static_cast<char>('0' + d.digit));
        error = std::max(error, d.error);
      }
      // 3. The leading digit, the check digit and the format asked for.
      if (ean13 ? !InsertEan13LeadingDigit(text, parity) : parity != 0) continue;
      if (!CheckEanUpcCheckDigit(text)) continue;
      uint64_t format = layout.format;
      if (ean13 && text[0] == '0' && (formats & BF_UPC_A) != 0) {
        format = BF_UPC_A;
        text.erase(0, 1);
      } else if (ean13 && (formats & BF_EAN_13) == 0) {
        continue;
      }
      // 4. The result.
      result.format = format;
      result.text = text;
      result.rawText = text;
      result.firstRun = start;
      result.lastRun = start + n - 1;
      result.score = ScoreOf(error);
      result.choiceTries = 1;
      result.modules.clear();
      AppendOnes(result.modules, kGuardElements);
      for (int c = 0; c < 2 * layout.half; ++c) {
        if (c == layout.half) AppendOnes(result.modules, kMiddleElements);
        const bool left = c < layout.half;
        const int set = !left ? kRight : ((parity >> (layout.half - 1 - c)) & 1) != 0 ? kEven : kOdd;
        const char digit = text[text.size() - 2 * static_cast<size_t>(layout.half) + static_cast<size_t>(c)];
        const std::array<int32_t, 4> widths = DistanceTable::Widths(set, digit - '0');
        result.modules.insert(result.modules.end(), widths.begin(), widths.end());
      }
      AppendOnes(result.modules, kGuardElements);
      return true;
    }
  }
  return false;
}

}  // namespace qvcode
