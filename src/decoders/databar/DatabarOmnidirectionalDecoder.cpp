/*
 * Turns eight run widths into one data character of a DataBar Omnidirectional symbol, and a chain
 * of six units into its item number. DecodeCharacterWindow rounds the widths to modules, repairs a
 * total that is one off and ranks the odd and even elements within a group; GetCharacterValue
 * joins the two ranks. Value and checksum portion go into the unit's candidate, from which
 * DecodeCharactersToText later feeds BuildOmnidirectionalGtin, where the finders confirm the
 * checksum. The caller sets a unit's segment position beforehand, because weights, groups and
 * reading direction all depend on it.
 */
#include "decoders/databar/DatabarOmnidirectionalDecoder.h"

#include <algorithm>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {
namespace {

// A group holds the characters that share one odd total: tOdd odd patterns times tEven even ones.
// gSum is the number of characters in the groups before it, so changing a T shifts all later sums.
// Outside: 161 * 1 = 161, then 161 + 80 * 10 = 961, and the last group ends at 2715 + 126 = 2841.
struct OmniGroup {
  int32_t oddTotal;
  int32_t widestOdd;
  int32_t widestEven;
  int32_t tOdd;
  int32_t tEven;
  int32_t gSum;
};

// Outside characters (16 modules) by odd total 12, 10, 8, 6, 4.
constexpr OmniGroup kOutsideGroups[5] = {
    {12, 8, 1, 161, 1, 0},  {10, 6, 3, 80, 10, 161},  {8, 4, 5, 31, 34, 961},
    {6, 3, 6, 10, 70, 2015}, {4, 1, 8, 1, 126, 2715},
};
// Inside characters (15 modules) by odd total 5, 7, 9, 11.
constexpr OmniGroup kInsideGroups[4] = {
    {5, 2, 7, 4, 84, 0}, {7, 4, 5, 20, 35, 336}, {9, 6, 3, 48, 10, 1036}, {11, 8, 1, 81, 1, 1516},
};

// Powers of 3 modulo 79, running on through rows 0, 2, 5 and 3: 54 * 3 = 162 leaves 4, the first
// weight of row 2. Rows 1 and 4 are zero, so finders add nothing to the sum.
constexpr int32_t kChecksumWeights[6][8] = {
    {1, 3, 9, 27, 2, 6, 18, 54},      {0, 0, 0, 0, 0, 0, 0, 0},
    {4, 12, 36, 29, 8, 24, 72, 58},   {64, 34, 23, 69, 49, 68, 46, 59},
    {0, 0, 0, 0, 0, 0, 0, 0},         {16, 48, 65, 37, 32, 17, 51, 74},
};

constexpr int kChecksumModulus = 79;
constexpr int kChainUnits = 6;
constexpr uint64_t kLinkedValue = 10000000000000ULL;  // 10^13

// Every other position counts as inside, finders 1 and 4 included, which is why a finder window is
// measured with 15 modules.
bool IsOutside(int p) { return p == 0 || p == 5; }

// Group of an odd total at a position; -1 when the total has none.
int GroupOf(int position, int oddTotal) {
  if (IsOutside(position)) {
    for (int g = 0; g < 5; ++g) {
      if (kOutsideGroups[g].oddTotal == oddTotal) return g;
    }
  } else {
    for (int g = 0; g < 4; ++g) {
      if (kInsideGroups[g].oddTotal == oddTotal) return g;
    }
  }
  return -1;
}

int OddTotal(const int32_t* m) { return m[0] + m[2] + m[4] + m[6]; }

}  // namespace

const QCXDataBarOmnidirectionalFragmentDecoder& DataBarOmnidirectionalFragmentDecoder() {
  static const QCXDataBarOmnidirectionalFragmentDecoder decoder;
  return decoder;
}

// The sum is not reduced here; the modulus is taken once over all four portions. At position 0 the
// widths 1 2 1 3 1 1 1 6 give 1 + 6 + 9 + 81 + 2 + 6 + 18 + 324 = 447.
int32_t CalcDatabarChecksumPortion(const int32_t* modules, int p) {
  if (p < 0 || p >= kChainUnits) return 0;
  int32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += modules[i] * kChecksumWeights[p][i];
  return sum;
}

// The subset that is multiplied differs: odd outside, even inside. Outside group 1 with odd 3 and
// even 4 gives 3 * 10 + 4 + 161 = 195; inside group 1 with even 2 and odd 5 gives 2 * 20 + 5 + 336
// = 381. Values are unique only while each rank stays below its T, which DecodeCharacterWindow
// checks before calling.
int32_t QCXDataBarOmnidirectionalFragmentDecoder::GetCharacterValue(int group, int32_t evenValue,
                                                                    int32_t oddValue, int p) const {
  if (IsOutside(p)) {
    if (group < 0 || group >= 5) return -1;
    return oddValue * kOutsideGroups[group].tEven + evenValue + kOutsideGroups[group].gSum;
  }
  if (group < 0 || group >= 4) return -1;
  return evenValue * kInsideGroups[group].tOdd + oddValue + kInsideGroups[group].gSum;
}

FinderRows QCXDataBarOmnidirectionalFragmentDecoder::GetFinderTable(int& rows) const {
  rows = 9;
  return OmnidirectionalFinderTable;
}

// The unit is written only after every test has passed, so a rejected window leaves it as it was.
// The module width in the settings, however, changes even for some windows that are then rejected.
bool QCXDataBarOmnidirectionalFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx, const int32_t*,
                                                                     const int32_t* widths, int widthCount,
                                                                     bool&, bool&, int&, OnedUnit& unit,
                                                                     OnedUnit&) const {
  const int p = unit.segmentPosition;
  if (widths == nullptr || widthCount < 8 || p < 0 || p >= kChainUnits || ctx.settings == nullptr) return false;
  // 1. Positions 2 and 5 are read right to left.
  int32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = (p == 2 || p == 5) ? widths[7 - i] : widths[i];
  const int n = IsOutside(p) ? 16 : 15;
  // 2. Module; a window narrower than its module count has none.
  int32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    if (w[i] < 0) return false;
    sum += w[i];
  }
  if (sum == 0) return false;
  // The division drops the remainder: 167 units over 16 modules give 10, and a width of 24 then
  // rounds to 2 modules.
  const int32_t module = n == 15 ? sum / 15 : (sum >> 4);
  ctx.settings->moduleWidth = module;
  if (module < 1) return false;
  // 3. Module widths.
  int32_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = DatabarRound(static_cast<double>(w[i]) / module);
  int odd = OddTotal(m);
  int total = 0;
  for (int i = 0; i < 8; ++i) total += m[i];
  const bool finder = p == 1 || p == 4;
  // 4. One module off: the element whose correction scores best takes it.
  if (total != n) {
    if (std::abs(total - n) != 1) return false;
    const int d = total == n - 1 ? 1 : -1;
    // Valid odd totals are all even outside and all odd inside, so one stray module in the odd
    // elements leaves a total without a group. Outside with 17 modules, an odd total of 8 is valid
    // and an even element gives one up; an odd total of 9 is not, and an odd element does. Finder
    // positions have no groups and correct the odd elements.
    const bool correctEven = !finder && GroupOf(p, odd) >= 0;
    const int offset = correctEven ? 1 : 0;
    int bestElement = -1;
    int bestScore = -1;
    for (int k = 0; k < 4; ++k) {
      const int e = offset + 2 * k;
      m[e] += d;
      const int score = ScorePatternWidths(&ctx, w, 8, m);
      m[e] -= d;
      // Each trial is undone before the next one, and on equal scores the later element wins.
      if (score >= bestScore) {
        bestScore = score;
        bestElement = e;
      }
    }
    m[bestElement] += d;
    odd = OddTotal(m);
  }
  // 5.-6. Group by the odd total.
  int group = 0;
  int widestOdd = 0;
  int widestEven = 0;
  if (!finder) {
    group = GroupOf(p, odd);
    if (group < 0) return false;
    const OmniGroup& g = IsOutside(p) ? kOutsideGroups[group] : kInsideGroups[group];
    widestOdd = g.widestOdd;
    widestEven = g.widestEven;
    // An element above its group's widest would rank beyond the group.
    for (int i = 0; i < 8; ++i) {
      if (m[i] < 1 || m[i] > (i % 2 == 0 ? widestOdd : widestEven)) return false;
    }
  }
  // 7. Score.
  const int score = ScorePatternWidths(&ctx, w, 8, m);
  if (score <= 0) return false;
  // 8. Subset values.
  int32_t vOdd = 0;
  int32_t vEven = 0;
  if (!finder) {
    const int32_t oddModules[4] = {m[0], m[2], m[4], m[6]};
    const int32_t evenModules[4] = {m[1], m[3], m[5], m[7]};
    const bool outside = IsOutside(p);
    // The last argument is set for the odd subset outside and for the even subset inside, so
    // exactly one subset of a character gets it.
    vOdd = CalcWidthsValue(oddModules, 4, widestOdd, outside ? 1 : 0);
    vEven = CalcWidthsValue(evenModules, 4, widestEven, outside ? 0 : 1);
    // Values from T on belong to no character of the group.
    const OmniGroup& g = outside ? kOutsideGroups[group] : kInsideGroups[group];
    if (vOdd >= g.tOdd || vEven >= g.tEven) return false;
  }
  // 9.-10. The candidate.
  OnedPattern c;
  std::copy(m, m + 8, c.modules);
  c.score = score;
  c.rawScore = score;
  c.elementCount = 8;
  // At a finder position group and both ranks are still 0, which makes the value 0 as well.
  c.value = GetCharacterValue(group, vEven, vOdd, p);
  c.checksumPortion = CalcDatabarChecksumPortion(m, p);
  unit.candidates[0][0] = c;
  unit.kind = kUnitCharacter;
  unit.score = score;
  return true;
}

// Tests the chain's length alone. DecodeCharactersToText calls it before indexing units 0 to 5.
bool QCXDataBarOmnidirectionalFragmentDecoder::CheckGuardKinds(const OnedScanState& scan) const {
  return scan.chain.size() == kChainUnits;
}

// The 81 finder combinations 0 to 80 are squeezed into the 79 remainders 0 to 78. The test against
// 72 has to come first, as it applies to the raw number: 73 becomes 72, then 71, and 80 ends at
// 78. The text is written only on a match; linkage is only ever set, so the caller clears it
// beforehand.
bool BuildOmnidirectionalGtin(const int32_t* values, const int32_t* portions, std::string& text, int t,
                              bool& linkage) {
  // 1. Two finder combinations are never printed.
  if (t > 72) t -= 1;
  if (t > 8) t -= 1;
  // 2. Checksum.
  if ((portions[0] + portions[1] + portions[2] + portions[3]) % kChecksumModulus != t) return false;
  // 3. Value: characters 1 and 2 make the left half, 3 and 4 the right one.
  const int64_t left = static_cast<int64_t>(values[0]) * kOmniInsideValues + values[1];
  const int64_t right = static_cast<int64_t>(values[3]) * kOmniInsideValues + values[2];
  const uint64_t v = static_cast<uint64_t>(left * kOmniHalfValues + right);
  // 4.-5. Linkage flag and text.
  if (v >= kLinkedValue) linkage = true;
  text = FormatGtinFromValue(v);
  return true;
}

// Returns false with an empty result if the chain, a finder value or the checksum does not fit.
// The guard distance ratio is set to 2 in either case.
bool QCXDataBarOmnidirectionalFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                                      const std::vector<int32_t>& choices,
                                                                      OnedChainText& out) const {
  // 1. Fresh outputs.
  out = OnedChainText();
  scan.guardDistanceRatio = 2.0f;
  if (!CheckGuardKinds(scan)) return false;
  for (int32_t index : scan.chain) {
    if (index < 0 || static_cast<size_t>(index) >= scan.units.size()) return false;
  }
  // Indexes without a check of its own and relies on the loop above having tested each chain
  // entry.
  auto unitAt = [&](int k) -> const OnedUnit& { return scan.units[static_cast<size_t>(scan.chain[k])]; };
  // 2. Finder values.
  const int32_t left = unitAt(1).candidates[0][0].value;
  const int32_t right = unitAt(4).candidates[0][0].value;
  if (left < 0 || left > 8 || right < 0 || right > 8) return false;
  // 3. Characters in chain order 0, 2, 3, 5.
  ChoiceReader reader(choices);
  int32_t values[4] = {0, 0, 0, 0};
  int32_t portions[4] = {0, 0, 0, 0};
  int32_t minScore = 100;
  const int characterUnits[4] = {0, 2, 3, 5};
  for (int c = 0; c < 4; ++c) {
    const OnedPattern* chosen = ChooseDatabarCandidate(unitAt(characterUnits[c]), reader);
    if (chosen == nullptr) continue;
    minScore = std::min(minScore, chosen->rawScore);
    values[c] = chosen->value;
    portions[c] = chosen->checksumPortion;
  }
  // 4. Checksum and text.
  std::string text;
  bool linkage = false;
  if (!BuildOmnidirectionalGtin(values, portions, text, 9 * left + right, linkage)) return false;
  // 5. The 42 module widths, left to right.
  out.modules.reserve(92);
  for (int k = 0; k < kChainUnits; ++k) {
    const OnedPattern& p = unitAt(k).candidates[0][0];
    const int position = unitAt(k).segmentPosition;
    const int count = (position == 1 || position == 4) ? 5 : 8;
    // Character modules at 2 and 5 were stored in reading order, so they are turned back here; the
    // right finder is turned too. Four characters of 8 and two finders of 5 make the 42 widths.
    const bool reversed = position == 2 || position == 4 || position == 5;
    for (int i = 0; i < count; ++i) out.modules.push_back(p.modules[reversed ? count - 1 - i : i]);
  }
  out.text = text;
  out.secondText = text;
  out.minScore = minScore;
  out.averageScore = minScore;
  out.linkage = linkage;
  return !out.text.empty();
}

// Unless the format takes the base search with divisor 2, a quarter of the runs is cut from each
// end, and the bounds move further inward to the first run above 2500 and the last below 7500.
// With runs 0 to 19 the cut is 5, so the start is at least 5 and the end at most 14. Fewer than
// three runs give -1, -1.
std::pair<int, int> QCXDataBarOmnidirectionalFragmentDecoder::FindQuietZoneBound(const OnedRun* runs, int first,
                                                                                int last, bool forward,
                                                                                uint64_t format, int divisor) const {
  (void)divisor;
  if (format == 0x800 || format == 0x1800) {
    return QCXIFragmentDecoder::FindQuietZoneBound(runs, first, last, forward, format, 2);
  }
  const int l = last - first + 1;
  if (runs == nullptr || l < 3) return {-1, -1};
  const int q = DatabarRound(0.25 * l);
  int start = first + q;
  for (int r = first; r <= last; ++r) {
    if (runs[r].level > 2500) {
      start = std::max(r, first + q);
      break;
    }
  }
  int end = last - q;
  for (int r = last; r >= first; --r) {
    if (runs[r].level < 7500) {
      end = std::min(r, last - q);
      break;
    }
  }
  return {start, end};
}

}  // namespace qvcode
