/*
 * Turns bar and space widths into the item number of a GS1 DataBar Limited symbol.
 * DecodeLimitedFragment slides along the runs until three neighbouring blocks have the symbol's
 * proportions, has DecodeLimitedCharacter read the two outer ones and appends both as units. The
 * check block between them is read separately, by DecodeCharacterWindow. DecodeCharactersToText
 * needs all three units in the scan's chain, in the order left, check, right, and compares the
 * weighted module sums with the check value before it forms the number. Module sizes found on the
 * way are left in the shared settings.
 */
#include "decoders/databar/DatabarLimitedDecoder.h"

#include <algorithm>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {
namespace {

// One way to split the 26 modules of a data character between its seven odd and seven even
// elements: the odd total, the widest element on either side, the count of odd and even values,
// and the first character value of the group.
struct LimitedGroup {
  int32_t oddTotal;
  int32_t widestOdd;
  int32_t widestEven;
  int32_t tOdd;
  int32_t tEven;
  int32_t gSum;
};

// The groups' value ranges join without gaps: gSum + tOdd x tEven is the next group's gSum. The
// second group gives 183064 + 875 x 728 = 820064, and the last ends at 1996939 + 16632 = 2013571,
// the number of values of a character.
constexpr LimitedGroup kGroups[7] = {
    {17, 6, 3, 6538, 28, 0},         {13, 5, 4, 875, 728, 183064},  {9, 3, 6, 28, 6454, 820064},
    {15, 5, 4, 2415, 203, 1000776},  {11, 4, 5, 203, 2408, 1491021}, {19, 8, 1, 17094, 1, 1979845},
    {7, 1, 8, 1, 16632, 1996939},
};

constexpr int kChecksumModulus = 89;
constexpr int kCharacterModules = 26;
constexpr int kCheckModules = 16;  // the check character's first twelve elements
constexpr int kSymbolModules = 70;
constexpr int kCheckModulesTotal = 18;
constexpr int kSymbolRuns = 42;
constexpr int kCharacterScoreMin = 50;
constexpr int kCheckScoreMin = 30;
constexpr int kCheckSubsetModules = 8;
constexpr int64_t kLinkedOffset = 2015133531096LL;  // 1000776 x 2013571

// Powers of 3 modulo 89, reduced at each step so that they stay small: 1, 3, 9, 27, 81, then 243 %
// 89 = 65.
struct ChecksumWeights {
  int32_t w[28];
  ChecksumWeights() {
    int32_t v = 1;
    for (int k = 0; k < 28; ++k) {
      w[k] = v;
      v = v * 3 % kChecksumModulus;
    }
  }
};
const ChecksumWeights kWeights;

// Numbers the permitted (odd, even) pairs in row order, then column order. The lists hold 89
// pairs, one for each remainder of the checksum, so adding, dropping or moving an entry shifts
// every later value. Row 2, column 3 follows 42 pairs of rows 0 and 1 and two of its own row: 44.
struct CheckValues {
  int32_t table[17][21] = {};
  // Tells a pair without a value from the pair (0, 0), whose value is 0.
  bool valid[17][21] = {};
  CheckValues() {
    struct Row {
      int row;
      std::vector<int> columns;
    };
    const Row rows[] = {
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        {2, {0, 1, 3, 10, 15}},
        {3, {0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 19}},
        {6, {0, 1, 2, 3, 4, 6, 15, 16, 17, 18, 19, 20}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 10}},
        {15, {1, 2, 3, 4, 5, 7, 8, 11}},
        {16, {1}},
    };
    int value = 0;
    for (const Row& r : rows) {
      for (int c : r.columns) {
        table[r.row][c] = value++;
        valid[r.row][c] = true;
      }
    }
  }
};
const CheckValues kCheckValues;

int GroupOf(int oddTotal) {
  for (int g = 0; g < 7; ++g) {
    if (kGroups[g].oddTotal == oddTotal) return g;
  }
  return -1;
}

// Measured width of runs [a, b] from their levels (positions on the width scale).
int64_t MeasuredWidth(const OnedRun* runs, int a, int b) {
  // The start of run b plus its width, less the start of run a, so both end runs count. This holds
  // only when each level is the run's start position on the same scale as the widths.
  return static_cast<int64_t>(runs[b].level) + runs[b].width - runs[a].level;
}

}  // namespace

int32_t LimitedCheckValue(int oddValue, int evenValue) {
  if (oddValue < 0 || oddValue >= 17 || evenValue < 0 || evenValue >= 21) return -1;
  return kCheckValues.valid[oddValue][evenValue] ? kCheckValues.table[oddValue][evenValue] : -1;
}

const QCXDatabarLimitedFragmentDecoder& DatabarLimitedFragmentDecoder() {
  static const QCXDatabarLimitedFragmentDecoder decoder;
  return decoder;
}

// The left character takes the first fourteen weights and any other side the last fourteen. The
// sum is not reduced, because the caller adds both sides before taking the remainder.
int32_t CalcDatabarLimitedChecksum(const int32_t* modules, int side) {
  int32_t sum = 0;
  for (int i = 0; i < 14; ++i) sum += modules[i] * kWeights.w[side == 0 ? i : 14 + i];
  return sum;
}

int32_t QCXDatabarLimitedFragmentDecoder::GetCharacterValue(int, int32_t, int32_t, int) const { return 0; }

FinderRows QCXDatabarLimitedFragmentDecoder::GetFinderTable(int& rows) const {
  rows = 0;
  return nullptr;
}

void QCXDatabarLimitedFragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out.elementsPerRow = 14;
}

void QCXDatabarLimitedFragmentDecoder::ScoreStartStopGuards(const OnedRun*, int, int32_t*, uint64_t, bool) const {}

bool QCXDatabarLimitedFragmentDecoder::CheckGuardKinds(const OnedScanState& scan) const {
  // Only the length is tested; DecodeCharactersToText relies on it to index the chain from 0 to 2.
  return scan.chain.size() == 3;
}

void QCXDatabarLimitedFragmentDecoder::DecodeLimitedCharacter(const FragmentContext& ctx, OnedPattern& out,
                                                              const int32_t* w, int32_t a, int side) const {
  if (a <= 0) return;
  // 1. Pair sums in modules.
  int32_t e[12];
  for (int i = 0; i < 12; ++i) {
    // Each sum covers one bar and one space, so ink spread, which widens one at the cost of the
    // other, largely cancels out. With a = 260, raw widths adding up to 30 give 3 modules.
    e[i] = DatabarRound(static_cast<double>(w[i] + w[i + 1]) * kCharacterModules / a);
    // Two elements have at least one module each, and in every group the widest odd and widest
    // even element add up to 9.
    if (e[i] < 2 || e[i] > 9) return;
  }
  // 2. Element widths.
  int32_t m[14];
  NormalizeElementWidths(e, m, kCharacterModules, 7);
  // 3. Score.
  const int score = ScorePatternWidths(&ctx, w, 14, m);
  if (score < kCharacterScoreMin) return;
  // 4. Group by the odd total; no element beyond its group's widest.
  int odd = 0;
  for (int i = 0; i < 14; i += 2) odd += m[i];
  const int group = GroupOf(odd);
  if (group < 0) return;
  const LimitedGroup& g = kGroups[group];
  int32_t oddModules[7];
  int32_t evenModules[7];
  for (int i = 0; i < 7; ++i) {
    oddModules[i] = m[2 * i];
    evenModules[i] = m[2 * i + 1];
    if (oddModules[i] < 1 || oddModules[i] > g.widestOdd || evenModules[i] < 1 || evenModules[i] > g.widestEven) {
      return;
    }
  }
  // 5. Value.
  const int32_t vOdd = CalcWidthsValue(oddModules, 7, g.widestOdd, 1);
  // The odd side counts all patterns within its limit, the even side only those with a one-module
  // element.
  const int32_t vEven = CalcWidthsValue(evenModules, 7, g.widestEven, 0);
  if (vOdd >= g.tOdd || vEven >= g.tEven) return;
  // 6. The pattern.
  std::copy(m, m + 14, out.modules);
  out.score = score;
  out.rawScore = score;
  out.elementCount = 14;
  // Even values run fastest: odd total 13 with vOdd 2 and vEven 5 gives 2 x 728 + 5 + 183064 =
  // 184525.
  out.value = vOdd * g.tEven + vEven + g.gSum;
  out.checksumPortion = CalcDatabarLimitedChecksum(m, side);
}

bool QCXDatabarLimitedFragmentDecoder::DecodeLimitedFragment(FragmentContext& ctx, int first, int last,
                                                             std::vector<int32_t>& leftOut,
                                                             std::vector<int32_t>& rightOut, bool forward) const {
  // 1. Forward only.
  if (!forward || ctx.settings == nullptr || ctx.scanState == nullptr || ctx.runs == nullptr) return false;
  // 2. Bounds.
  int firstBar = -1;
  int lastBar = -1;
  if (!FragmentBars(ctx, first, last, firstBar, lastBar)) return false;
  ctx.settings->localModuleEstimate = 1;
  // 3.-4. Positions along the runs.
  for (int k = ctx.settings->subPixelMode ? 1 : 2; k < lastBar; ++k) {
    // The symbol needs 42 runs from k on; later positions have even fewer left, so the search
    // ends.
    if (k + kSymbolRuns - 1 > ctx.runCount - 1) return false;
    const int64_t h = MeasuredWidth(ctx.runs, k, k + 13);
    const int64_t f = MeasuredWidth(ctx.runs, k + 14, k + 27);
    const int64_t g = MeasuredWidth(ctx.runs, k + 28, k + 41);
    if (h <= 0 || f <= 0 || g <= 0) continue;
    // The three blocks cover 26 + 18 + 26 = 70 modules. Widths of 260, 180 and 260 give a module
    // of 10 and round back to 26, 18 and 26.
    const float module = static_cast<float>(h + f + g) / kSymbolModules;
    ctx.settings->moduleWidth = static_cast<int32_t>(module);
    if (!(module >= 1.f)) continue;
    if (DatabarRound(h / module) != kCharacterModules || DatabarRound(f / module) != kCheckModulesTotal ||
        DatabarRound(g / module) != kCharacterModules || ctx.runs[k + 14].colour != kSpaceColour) {
      continue;
    }
    int32_t left[14];
    int32_t right[14];
    for (int i = 0; i < 14; ++i) {
      left[i] = ctx.runs[k + i].width;
      right[i] = ctx.runs[k + 28 + i].width;
    }
    OnedPattern leftPattern;
    OnedPattern rightPattern;
    // DecodeLimitedCharacter leaves its output untouched when it fails, so the score must be 0
    // beforehand.
    leftPattern.score = rightPattern.score = 0;
    DecodeLimitedCharacter(ctx, leftPattern, left, static_cast<int32_t>(h), 0);
    DecodeLimitedCharacter(ctx, rightPattern, right, static_cast<int32_t>(g), 2);
    // One character scoring above 50 is enough to accept the position. The other is appended too,
    // possibly with score 0, so a caller that needs both must test both scores.
    if (leftPattern.score <= kCharacterScoreMin && rightPattern.score <= kCharacterScoreMin) continue;
    auto append = [&](OnedPattern& p, int firstRun, int kind, std::vector<int32_t>& list) {
      p.firstRun = firstRun;
      p.lastRun = firstRun + 13;
      int32_t index = -1;
      OnedUnit& unit = ctx.scanState->AppendOnedUnit(index);
      // The data characters carry the guard kinds: left as start, right as stop.
      unit.kind = kind;
      unit.firstRun = firstRun;
      unit.lastRun = firstRun + 13;
      unit.score = p.rawScore;
      unit.candidates[0][0] = p;
      list.push_back(index);
    };
    append(leftPattern, k, kUnitStartGuard, leftOut);
    append(rightPattern, k + 28, kUnitStopGuard, rightOut);
    return true;
  }
  return false;
}

bool QCXDatabarLimitedFragmentDecoder::DecodeFragment(FragmentContext& ctx, int first, int last,
                                                      std::vector<int32_t>& out, int, bool forward, bool) const {
  std::vector<int32_t> right;
  // The left index goes straight into the caller's list, which stays unchanged when nothing is
  // found.
  if (!DecodeLimitedFragment(ctx, first, last, out, right, forward)) return false;
  out.insert(out.end(), right.begin(), right.end());
  return true;
}

bool QCXDatabarLimitedFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx, const int32_t*,
                                                             const int32_t* w, int widthCount, bool&, bool&,
                                                             int&, OnedUnit& unit, OnedUnit&) const {
  if (w == nullptr || widthCount < 12 || ctx.settings == nullptr) return false;
  // 1. Module.
  int32_t s = 0;
  for (int i = 0; i < 12; ++i) {
    if (w[i] < 0) return false;
    s += w[i];
  }
  // The twelve elements cover 16 of the 18 modules, so the module is a sixteenth of their sum: 160
  // gives 10. It is stored even if the window is refused later.
  ctx.settings->moduleWidth = s >> 4;
  // Less than one unit per module cannot be resolved; this also keeps a zero sum out of the
  // division below.
  if (s < kCheckModules) return false;
  // 2. Pair sums.
  int32_t e[10];
  for (int i = 0; i < 10; ++i) {
    e[i] = DatabarRound(static_cast<double>(w[i] + w[i + 1]) * kCheckModules / s);
    // No element of the check character is wider than three modules, so a pair has 2 to 6.
    if (e[i] < 2 || e[i] > 6) return false;
  }
  // 3. Element widths.
  int32_t m[14];
  NormalizeElementWidths(e, m, kCheckModules, 6);
  int oddTotal = 0;
  for (int i = 0; i < 12; ++i) {
    if (m[i] < 1 || m[i] > 3) return false;
    if (i % 2 == 0) oddTotal += m[i];
  }
  // 4. Check value: only odd and even totals of eight modules have one.
  if (oddTotal != kCheckSubsetModules) return false;
  const int32_t oddModules[6] = {m[0], m[2], m[4], m[6], m[8], m[10]};
  const int32_t evenModules[6] = {m[1], m[3], m[5], m[7], m[9], m[11]};
  // Eight modules over six elements of one to three form 21 patterns: 6 with a single three and 15
  // with two twos. Values therefore run from 0 to 20, and LimitedCheckValue drops the pairs that
  // are not in use.
  const int32_t vOdd = CalcWidthsValue(oddModules, 6, 3, 1);
  const int32_t vEven = CalcWidthsValue(evenModules, 6, 3, 1);
  const int32_t checkValue = LimitedCheckValue(vOdd, vEven);
  if (checkValue < 0) return false;
  // 5. Score.
  const int score = ScorePatternWidths(&ctx, w, 12, m);
  if (score < kCheckScoreMin) return false;
  // 6. The candidate.
  m[12] = 1;
  m[13] = 1;
  OnedPattern c;
  std::copy(m, m + 14, c.modules);
  c.score = score;
  c.rawScore = score;
  c.elementCount = 14;
  c.value = checkValue;
  // The unit is written only after every test has passed, so a refused window leaves it as it was.
  unit.candidates[0][0] = c;
  unit.kind = kUnitCharacter;
  unit.score = score;
  return true;
}

bool QCXDatabarLimitedFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                              const std::vector<int32_t>& choices,
                                                              OnedChainText& out) const {
  // 1. Fresh outputs.
  out = OnedChainText();
  scan.guardDistanceRatio = 2.0f;
  if (!CheckGuardKinds(scan)) return false;
  for (int32_t index : scan.chain) {
    if (index < 0 || static_cast<size_t>(index) >= scan.units.size()) return false;
  }
  // 2. Chosen candidates.
  ChoiceReader reader(choices);
  int32_t values[3] = {0, 0, 0};
  int32_t portions[3] = {0, 0, 0};
  int32_t minScore = 100;
  for (int j = 0; j < 3; ++j) {
    const OnedPattern* chosen = ChooseDatabarCandidate(scan.units[static_cast<size_t>(scan.chain[j])], reader);
    // A unit without a candidate counts as value 0 and portion 0 and does not lower the score.
    if (chosen == nullptr) continue;
    minScore = std::min(minScore, chosen->rawScore);
    values[j] = chosen->value;
    portions[j] = chosen->checksumPortion;
  }
  // 3. Linkage.
  const bool linkage = values[0] >= kLimitedLinkedLeftValue;
  // 4. Checksum.
  const OnedPattern& check = scan.units[static_cast<size_t>(scan.chain[1])].candidates[0][0];
  // Portions of 150 and 220 add up to 370, and 370 % 89 = 14 must be the check value.
  if ((portions[0] + portions[2]) % kChecksumModulus != check.value) return false;
  // 5. Module list.
  out.modules.reserve(42);
  for (int j = 0; j < 3; ++j) {
    const OnedPattern& p = scan.units[static_cast<size_t>(scan.chain[j])].candidates[0][0];
    out.modules.insert(out.modules.end(), p.modules, p.modules + 14);
  }
  // 6.-7. Value and text.
  int64_t v = static_cast<int64_t>(values[0]) * kLimitedCharacterValues + values[2];
  // Removes the linkage mark from the number: left 1000777 and right 5 leave 1 x 2013571 + 5 =
  // 2013576.
  if (linkage) v -= kLinkedOffset;
  if (v < 0) return false;
  out.text = FormatGtinFromValue(static_cast<uint64_t>(v));
  out.secondText = out.text;
  out.minScore = minScore;
  out.averageScore = minScore;
  out.linkage = linkage;
  return true;
}

}  // namespace qvcode
