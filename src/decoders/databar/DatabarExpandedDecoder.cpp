/*
 * Reads the finders and characters of a DataBar Expanded symbol and joins them into text.
 * DecodeCharacterWindow handles one unit at a time: a finder yields its table row, a character up
 * to three candidate values with their module widths. DecodeCharactersToText then walks the
 * finished chain, picks a candidate per character, weights its widths by the row of the
 * neighbouring finder, compares the total with the first character and passes the data bits to
 * DecodeExpandedMethod. The finder's checksumPortion field carries that row from one step to the
 * other.
 */
#include "decoders/databar/DatabarExpandedDecoder.h"

#include <algorithm>
#include <cstdlib>

#include "decoders/databar/DatabarExpandedFields.h"
#include "decoders/oned/OnedScoring.h"

namespace qvcode {
namespace {

// One family of characters, recognised by the sum of its four odd-position widths. The widest
// values limit single elements, and tOdd and tEven are how many values the odd and the even widths
// can take.
struct ExpandedGroup {
  int32_t oddTotal;
  int32_t widestOdd;
  int32_t widestEven;
  int32_t tOdd;
  int32_t tEven;
  // First value of the group, the sum of tOdd * tEven over the groups before it: 87 * 4 = 348,
  // then 348 + 52 * 20 = 1388. The last group ends at 3988 + 204 - 1 = 4191.
  int32_t gSum;
};

constexpr ExpandedGroup kGroups[5] = {
    {12, 7, 2, 87, 4, 0}, {10, 5, 4, 52, 20, 348}, {8, 4, 5, 30, 52, 1388},
    {6, 3, 6, 10, 104, 2948}, {4, 1, 8, 1, 204, 3988},
};

constexpr int kChecksumModulus = 211;
constexpr int kCharacterModules = 17;
constexpr int kFinderScoreMin = 50;
constexpr int kCharacterScoreMin = 20;
constexpr int kValueBits = 12;

// Rows 0..11 for right characters (the standard's even rows), 12..23 for
// left ones (zeros for the check character, then the odd rows).
struct ChecksumWeights {
  // Successive powers of 3 modulo 211, eight to a row. Row 0 starts 1, 3, 9, 27, 81, 32 and row 13
  // starts with 3^8 mod 211 = 20. Row 12 keeps its zeros because the loop for left characters
  // begins at r = 1.
  int32_t w[24][8] = {};
  ChecksumWeights() {
    auto power = [](int e) {
      int32_t v = 1;
      for (int i = 0; i < e; ++i) v = v * 3 % kChecksumModulus;
      return v;
    };
    for (int f = 0; f < 12; ++f) {
      for (int i = 0; i < 8; ++i) w[f][i] = power(8 * (2 * f) + i);
    }
    for (int r = 1; r < 12; ++r) {
      for (int i = 0; i < 8; ++i) w[12 + r][i] = power(8 * (2 * r - 1) + i);
    }
  }
};
const ChecksumWeights kWeights;

int GroupOf(int oddTotal) {
  for (int g = 0; g < 5; ++g) {
    if (kGroups[g].oddTotal == oddTotal) return g;
  }
  // The valid totals are even, so a single module too many or too few among the odd elements leads
  // here. DecodeCharacterWindow uses this to tell which half holds the error.
  return -1;
}

// Value of module widths whose group is `group`; -1 when an element lies
// outside its group's range.
int32_t CharacterValue(const QCXDatabarExpandedFragmentDecoder& decoder, const int32_t* m, int group) {
  const ExpandedGroup& g = kGroups[group];
  int32_t odd[4];
  int32_t even[4];
  for (int i = 0; i < 4; ++i) {
    odd[i] = m[2 * i];
    even[i] = m[2 * i + 1];
    if (odd[i] < 1 || odd[i] > g.widestOdd || even[i] < 1 || even[i] > g.widestEven) return -1;
  }
  const int32_t vOdd = CalcWidthsValue(odd, 4, g.widestOdd, 0);
  const int32_t vEven = CalcWidthsValue(even, 4, g.widestEven, 1);
  // A part outside its count would run into another character's value. In group 0, odd 0 with even
  // 4 would give 4, the same as odd 1 with even 0.
  if (vOdd >= g.tOdd || vEven >= g.tEven) return -1;
  return decoder.GetCharacterValue(group, vEven, vOdd, 0);
}

OnedPattern CharacterCandidate(const int32_t* m, int score, int32_t value) {
  OnedPattern c;
  std::copy(m, m + 8, c.modules);
  c.score = score;
  c.rawScore = score;
  c.elementCount = 8;
  c.value = value;
  return c;
}

}  // namespace

const QCXDatabarExpandedFragmentDecoder& DatabarExpandedFragmentDecoder() {
  static const QCXDatabarExpandedFragmentDecoder decoder;
  return decoder;
}

// Weighted sum of a character's eight module widths, taken in the order in which it was decoded.
// Position 2 selects the left rows, other positions the right ones. The sum is not reduced; the
// caller takes the modulus once over the whole symbol.
int32_t CalcDatabarExpandedChecksum(const int32_t* modules, int segmentPosition, int finderRow) {
  if (finderRow < 0 || finderRow >= 12) return -1;
  const int row = segmentPosition == 2 ? 12 + finderRow : finderRow;
  int32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += modules[i] * kWeights.w[row][i];
  return sum;
}

int32_t QCXDatabarExpandedFragmentDecoder::GetCharacterValue(int group, int32_t evenValue, int32_t oddValue,
                                                             int) const {
  if (group < 0 || group >= 5) return -1;
  // Group 1 with odd value 2 and even value 3 gives 2 * 20 + 348 + 3 = 391.
  return oddValue * kGroups[group].tEven + kGroups[group].gSum + evenValue;
}

FinderRows QCXDatabarExpandedFragmentDecoder::GetFinderTable(int& rows) const {
  rows = 12;
  return ExpandedFinderTable;
}

void QCXDatabarExpandedFragmentDecoder::NormalizeElementWidths(const int32_t* pairSums, int32_t* widths,
                                                               int total, int pairs) const {
  NormalizeElementWidthsExpanded(pairSums, widths, total, pairs);
}

bool QCXDatabarExpandedFragmentDecoder::CheckGuardKinds(const OnedScanState& scan) const {
  // Six units are the least accepted, which is two finders with four characters. Four is also the
  // character count at which the check value formula starts from zero.
  return scan.chain.size() > 5;
}

std::pair<int, int> QCXDatabarExpandedFragmentDecoder::FindQuietZoneBound(const OnedRun*, int first, int last,
                                                                          bool, uint64_t, int) const {
  // The range comes back unchanged, so no quiet zone is demanded at either end.
  return {first, last};
}

bool QCXDatabarExpandedFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx, const int32_t*,
                                                              const int32_t* widths, int widthCount, bool&,
                                                              bool&, int&, OnedUnit& unit, OnedUnit&) const {
  if (widths == nullptr || ctx.settings == nullptr) return false;
  const int p = unit.segmentPosition;
  if (p == 0) {
    // A finder: 1. module, 2. best row, 3. the candidate.
    if (widthCount < 5) return false;
    int32_t sum = 0;
    for (int i = 0; i < 5; ++i) sum += widths[i];
    // The five finder elements span 15 modules. Taking one off first means that 30 still gives 1
    // and 31 gives 2; a sum below 16 gives 0 and is refused.
    ctx.settings->moduleWidth = (sum - 1) / 15;
    if (ctx.settings->moduleWidth < 1) return false;
    int best = 0;
    const int row = BestFinderRow(ctx, widths, ExpandedFinderTable, 12, best);
    if (row < 0 || best < kFinderScoreMin) return false;
    OnedPattern c;
    std::copy(ExpandedFinderTable[row], ExpandedFinderTable[row] + 5, c.modules);
    c.score = best;
    c.rawScore = best;
    c.elementCount = 5;
    c.value = row;
    // DecodeCharactersToText reads the row from here to choose the weights of the characters
    // beside this finder.
    c.checksumPortion = row;
    unit.candidates[0][0] = c;
    unit.kind = kUnitCharacter;
    unit.score = best;
    return true;
  }
  if ((p != 1 && p != 2) || widthCount < 8) return false;
  // 1. A right character is read right to left.
  int32_t w[8];
  int32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    // Reversing position 1 gives both kinds of character the same element order, so groups, values
    // and weights need no separate cases.
    w[i] = p == 1 ? widths[7 - i] : widths[i];
    if (w[i] < 0) return false;
    sum += w[i];
  }
  // 2. Module widths.
  const float module = static_cast<float>(sum) / kCharacterModules;
  ctx.settings->moduleWidth = static_cast<int32_t>(module);
  // Less than one pixel per module cannot be resolved. The test also keeps the divisions below
  // away from zero when the widths are all 0.
  if (!(module >= 1.f)) return false;
  int32_t m[8];
  int odd = 0;
  int total = 0;
  for (int i = 0; i < 8; ++i) {
    m[i] = DatabarRound(w[i] / module);
    total += m[i];
    if (i % 2 == 0) odd += m[i];
  }
  OnedCandidates made;
  if (total == kCharacterModules) {
    // 3. Whole: the group follows from the odd total.
    const int group = GroupOf(odd);
    if (group < 0) return false;
    const int score = ScorePatternWidths(&ctx, w, 8, m);
    if (score < kCharacterScoreMin) return false;
    const int32_t value = CharacterValue(*this, m, group);
    if (value < 0) return false;
    made.push_back(CharacterCandidate(m, score, value));
  } else {
    // 4. One module off: trial corrections on the even elements when the odd
    // total is already valid, else on the odd ones.
    if (std::abs(total - kCharacterModules) > 1) return false;
    // A total of 16 needs one module more, a total of 18 one less.
    const int d = total == kCharacterModules - 1 ? 1 : -1;
    // A valid odd total puts the error in the even elements, which start at index 1; otherwise the
    // odd elements at 0, 2, 4 and 6 are tried.
    const int offset = GroupOf(odd) >= 0 ? 1 : 0;
    // a. Trial list.
    int trials[4];
    int trialScores[4];  // each corrected element's score, kept for its candidate
    int trialCount = 0;
    int best = 0;
    for (int i = 0; i < 4; ++i) {
      const int e = offset + 2 * i;
      m[e] += d;
      const int score = ScorePatternWidths(&ctx, w, 8, m);
      m[e] -= d;
      trialScores[i] = score;
      // A new best score restarts the list, and later scores that do not beat it are appended.
      // Scores 40, 60, 30, 55 leave elements 1, 2, 3: the first is dropped and the best comes
      // first.
      if (score > best) {
        best = score;
        trials[0] = i;
        trialCount = 1;
      } else if (best > 0) {
        trials[trialCount++] = i;
      }
    }
    // b. Candidates of the listed elements.
    for (int t = 0; t < trialCount; ++t) {
      const int e = offset + 2 * trials[t];
      m[e] += d;
      // The odd total changes only when an odd element is corrected, and it must then match a
      // group. A total of 13 raised to 14 matches none and gives no candidate.
      const int o = offset == 0 ? odd + d : odd;
      const int group = GroupOf(o);
      if (group >= 0) {
        const int score = trialScores[trials[t]];
        const int32_t value = score >= kCharacterScoreMin ? CharacterValue(*this, m, group) : -1;
        if (value >= 0) made.push_back(CharacterCandidate(m, score, value));
      }
      m[e] -= d;
    }
    // c. None.
    if (made.empty()) return false;
  }
  // 5. The first three candidates, in the order made.
  for (size_t c = 0; c < 3; ++c) unit.candidates[0][c] = c < made.size() ? made[c] : OnedPattern();
  unit.kind = kUnitCharacter;
  unit.score = made.back().score;
  return true;
}

bool QCXDatabarExpandedFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                               const std::vector<int32_t>& choices,
                                                               OnedChainText& out) const {
  // 1. Fresh outputs.
  out = OnedChainText();
  scan.guardDistanceRatio = 2.0f;
  std::string bits;
  // 2. Characters and finders, in chain order.
  std::vector<OnedUnit*> characters;
  std::vector<const OnedUnit*> finders;
  for (int32_t index : scan.chain) {
    if (index < 0 || static_cast<size_t>(index) >= scan.units.size()) return false;
    // The lists hold pointers into scan.units, so that vector must not grow or shrink until they
    // are done with.
    OnedUnit& unit = scan.units[static_cast<size_t>(index)];
    if (unit.candidates[0][0].elementCount == 8) characters.push_back(&unit);
    else finders.push_back(&unit);
  }
  if (characters.empty()) return false;
  // 3. Checksum portions and the bit string.
  ChoiceReader reader(choices);
  int32_t checkValue = -1;
  int64_t sum = 0;
  int32_t minScore = 100;
  for (size_t j = 0; j < characters.size(); ++j) {
    OnedUnit& unit = *characters[j];
    int c = 0;
    while (c < 3 && unit.candidates[0][c].score != 0) ++c;
    if (c == 0) continue;
    // An entry of choices is used up only by a character with several candidates, so the choices
    // line up with the ambiguous characters in chain order.
    OnedPattern& chosen = unit.candidates[0][c > 1 ? reader.Next(c) : 0];
    minScore = std::min(minScore, chosen.rawScore);
    // The first character is the check character. It supplies the expected value and adds neither
    // bits nor a share of the sum.
    if (j == 0) {
      checkValue = chosen.value;
      continue;
    }
    // Neighbours share a finder: characters 0 and 1 belong to finder 0, characters 2 and 3 to
    // finder 1.
    const size_t finder = j % 2 == 1 ? (j - 1) / 2 : j / 2;
    if (finder >= finders.size()) return false;
    chosen.checksumPortion =
        CalcDatabarExpandedChecksum(chosen.modules, unit.segmentPosition, finders[finder]->candidates[0][0].checksumPortion);
    if (chosen.checksumPortion < 0) return false;
    sum += chosen.checksumPortion;
    if (chosen.elementCount == 8) {
      // Twelve bits carry at most 4095.
      if (chosen.value < 0 || chosen.value >= (1 << kValueBits)) return false;
      for (int b = kValueBits - 1; b >= 0; --b) bits.push_back((chosen.value >> b) & 1 ? '1' : '0');
    }
  }
  // 4. Check value: 211 per character beyond four, plus the sum.
  const int64_t n = static_cast<int64_t>(characters.size());
  // Six characters with a sum of 1000 need 211 * 2 + 156 = 578.
  if (checkValue != kChecksumModulus * (n - 4) + sum % kChecksumModulus) return false;
  // 5. Linkage.
  out.linkage = !bits.empty() && bits[0] == '1';
  // 6. Module list in symbol order.
  out.modules.reserve(7 * scan.chain.size());
  for (int32_t index : scan.chain) {
    const OnedUnit& unit = scan.units[static_cast<size_t>(index)];
    const OnedPattern& p = unit.candidates[0][0];
    // Right characters were turned round for decoding, so the last branch turns them back.
    if (unit.segmentPosition == 2) out.modules.insert(out.modules.end(), p.modules, p.modules + 8);
    else if (unit.segmentPosition == 0) out.modules.insert(out.modules.end(), p.modules, p.modules + 5);
    else out.modules.insert(out.modules.end(), std::reverse_iterator<const int32_t*>(p.modules + 8),
                            std::reverse_iterator<const int32_t*>(p.modules));
  }
  out.minScore = minScore;
  out.averageScore = minScore;
  // 7. The data fields.
  if (!DecodeExpandedMethod(out.text, bits)) {
    // Text gathered before the failure is dropped so that the caller does not receive part of a
    // message.
    out.text.clear();
    return false;
  }
  out.secondText = out.text;
  return !out.text.empty();
}

}  // namespace qvcode
