#include "decoders/oned/Code93FragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoders/oned/Code39FragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"

namespace qvcode {

const char kCode93Alphabet[48] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%abcd";

namespace {

constexpr int kElements = 6;
constexpr int kRows = 47;
constexpr int kKeyCount = 37;   // keys 9..36
constexpr int kGroupStride = 16;  // count, then up to 15 rows
constexpr int kMaxGroups = 9;

// Element widths of the 47 characters, bar, space, bar, space, bar, space.
constexpr int32_t kRowsTable[kRows][kElements] = {
    {1, 3, 1, 1, 1, 2}, {1, 1, 1, 2, 1, 3}, {1, 1, 1, 3, 1, 2}, {1, 1, 1, 4, 1, 1}, {1, 2, 1, 1, 1, 3},
    {1, 2, 1, 2, 1, 2}, {1, 2, 1, 3, 1, 1}, {1, 1, 1, 1, 1, 4}, {1, 3, 1, 2, 1, 1}, {1, 4, 1, 1, 1, 1},
    {2, 1, 1, 1, 1, 3}, {2, 1, 1, 2, 1, 2}, {2, 1, 1, 3, 1, 1}, {2, 2, 1, 1, 1, 2}, {2, 2, 1, 2, 1, 1},
    {2, 3, 1, 1, 1, 1}, {1, 1, 2, 1, 1, 3}, {1, 1, 2, 2, 1, 2}, {1, 1, 2, 3, 1, 1}, {1, 2, 2, 1, 1, 2},
    {1, 3, 2, 1, 1, 1}, {1, 1, 1, 1, 2, 3}, {1, 1, 1, 2, 2, 2}, {1, 1, 1, 3, 2, 1}, {1, 2, 1, 1, 2, 2},
    {1, 3, 1, 1, 2, 1}, {2, 1, 2, 1, 1, 2}, {2, 1, 2, 2, 1, 1}, {2, 1, 1, 1, 2, 2}, {2, 1, 1, 2, 2, 1},
    {2, 2, 1, 1, 2, 1}, {2, 2, 2, 1, 1, 1}, {1, 1, 2, 1, 2, 2}, {1, 1, 2, 2, 2, 1}, {1, 2, 2, 1, 2, 1},
    {1, 2, 3, 1, 1, 1}, {1, 2, 1, 1, 3, 1}, {3, 1, 1, 1, 1, 2}, {3, 1, 1, 2, 1, 1}, {3, 2, 1, 1, 1, 1},
    {1, 1, 2, 1, 3, 1}, {1, 1, 3, 1, 2, 1}, {2, 1, 1, 1, 3, 1}, {1, 2, 1, 2, 2, 1}, {3, 1, 2, 1, 1, 1},
    {3, 1, 1, 1, 2, 1}, {1, 2, 2, 2, 1, 1},
};

int Field(int v) { return 1 << ((2 - std::clamp(v, -3, 1)) / 2); }

// Rank signatures, key map and groups, built from the rows when the library
// loads and read-only afterwards.
struct Code93Tables {
  RankSignature signatures[kRows];
  int32_t keyMap[kKeyCount];
  int32_t groups[kMaxGroups * kGroupStride] = {};
  Code93TableFacts facts{0, 0, true, true};

  Code93Tables() {
    std::fill(std::begin(keyMap), std::end(keyMap), -1);
    for (int r = 0; r < kRows; ++r) {
      int modules = 0;
      for (int32_t w : kRowsTable[r]) modules += w;
      facts.rowsOfNineModules = facts.rowsOfNineModules && modules == 9;
      signatures[r] = MakeRankSignature(kRowsTable[r]);
      const int key = Code93PreselectionKey(kRowsTable[r], 1);
      if (key < 0 || key >= kKeyCount) continue;
      if (keyMap[key] < 0) {
        if (facts.groupCount == kMaxGroups) continue;
        keyMap[key] = facts.groupCount++;
      }
      int32_t* group = groups + kGroupStride * keyMap[key];
      if (group[0] == kGroupStride - 1) continue;
      group[++group[0]] = r;
      facts.largestGroup = std::max(facts.largestGroup, group[0]);
    }
    for (int r = 0; r < kRows; ++r) {
      for (int o = 0; o < r; ++o) {
        bool same = true;
        for (int k = 0; k + 2 < kElements; ++k) {
          same = same && kRowsTable[r][k] + kRowsTable[r][k + 1] == kRowsTable[o][k] + kRowsTable[o][k + 1];
        }
        facts.pairSumsNameOneRow = facts.pairSumsNameOneRow && !same;
      }
    }
  }
};

const Code93Tables kTables;

int ValueOf(char c) {
  const char* p = c != '\0' ? std::strchr(kCode93Alphabet, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kCode93Alphabet) : -1;
}

bool IsShift(char c) { return c >= 'a' && c <= 'd'; }

// Blur and ink spread move the edge between a bar and a space: one element
// grows by what its neighbour loses, by up to half a module at 1.65 px per
// module. The sum of an element and the next (the distance between two
// edges of the same kind) keeps its width, and a character's four such sums
// name it alone among the 47 (checked at load). Rows whose sums, in modules
// of the window's own width over 9, all lie within this much of the
// measured ones are candidates; the check characters choose among them.
constexpr double kMaxPairDeviation = 0.7;
// A window narrower or wider than this share of nine expected module widths
// (the settings', where the caller sets one) is no character of the chain.
constexpr double kMinWindowShare = 0.7, kMaxWindowShare = 1.4;

struct PairFit {
  int row;
  double maxDeviation;
  double sumDeviation;
};

// The rows whose adjacent-pair sums fit the window's, best first; at most 3.
int FitPairSums(const int32_t* widths, PairFit* best) {
  int64_t total = 0;
  for (int k = 0; k < kElements; ++k) total += widths[k];
  if (total < 9) return 0;
  double measured[kElements - 2];
  for (int k = 0; k + 2 < kElements; ++k) {
    measured[k] = 9.0 * static_cast<double>(widths[k] + widths[k + 1]) / static_cast<double>(total);
  }
  int count = 0;
  for (int r = 0; r < kRows; ++r) {
    PairFit fit{r, 0.0, 0.0};
    for (int k = 0; k + 2 < kElements; ++k) {
      const double d = std::fabs(measured[k] - (kRowsTable[r][k] + kRowsTable[r][k + 1]));
      fit.maxDeviation = std::max(fit.maxDeviation, d);
      fit.sumDeviation += d;
    }
    if (fit.maxDeviation >= kMaxPairDeviation) continue;
    // Insertion into the best three, by the largest deviation, then the sum.
    int at = count;
    while (at > 0 && (fit.maxDeviation < best[at - 1].maxDeviation ||
                      (fit.maxDeviation == best[at - 1].maxDeviation && fit.sumDeviation < best[at - 1].sumDeviation))) {
      if (at < 3) best[at] = best[at - 1];
      --at;
    }
    if (at < 3) best[at] = fit;
    count = std::min(count + 1, 3);
  }
  return count;
}

// A guard's pair sums may lie this far off its own in modules of the
// guard's width over its module count: tighter than a character's, as no
// check character chooses among guards.
constexpr double kMaxGuardPairDeviation = 0.6;

}  // namespace

bool AppendCode93GuardByPairSums(OnedScanState& scan, const OnedRun* runs, int runCount, int first, bool start,
                                 std::vector<int32_t>& out) {
  // Start 1 1 1 1 4 1 and stop 1 1 1 1 4 1 1 (the guard table's rows 10 and 2).
  const int32_t* row = start ? GuardPatternTable[10] : GuardPatternTable[2];
  const int elements = start ? 6 : 7;
  const int begin = start ? first : first - elements + 1;
  if (runs == nullptr || begin < 1 || begin + elements > runCount || runs[begin].colour != kBarColour) return false;
  int64_t total = 0;
  int modules = 0;
  for (int k = 0; k < elements; ++k) {
    if (runs[begin + k].width < 1) return false;
    total += runs[begin + k].width;
    modules += row[k];
  }
  double worst = 0.0;
  for (int k = 0; k + 1 < elements; ++k) {
    const double measured =
        static_cast<double>(modules) * (runs[begin + k].width + runs[begin + k + 1].width) / static_cast<double>(total);
    worst = std::max(worst, std::fabs(measured - (row[k] + row[k + 1])));
  }
  if (worst >= kMaxGuardPairDeviation) return false;
  int32_t index = 0;
  OnedUnit& unit = scan.AppendOnedUnit(index);
  unit = OnedUnit();
  unit.index = index;
  unit.kind = start ? kUnitStartGuard : kUnitStopGuard;
  unit.firstRun = begin;
  unit.lastRun = begin + elements - 1;
  OnedPattern& c = unit.candidates[0][0];
  std::copy(row, row + elements, c.modules);
  c.elementCount = elements;
  c.firstRun = unit.firstRun;
  c.lastRun = unit.lastRun;
  c.value = start ? 10 : 2;
  c.score = c.rawScore = unit.score = std::max(1, static_cast<int>(std::lround(100.0 * (1.0 - worst))));
  out.push_back(index);
  return true;
}

int Code93PreselectionKey(const int32_t* w, int m) {
  if (m < 1) return -1;
  const int c = (w[0] + w[1] + w[2] - w[3] - w[4] - w[5]) / m;
  const int d = (w[0] + w[2] + w[4] - w[1] - w[3] - w[5]) / m;
  return Field(d) + 8 * Field(c);
}

char Code93FullAsciiCharacter(char shift, char c) {
  // The full-ASCII table of Code 39, its shifts '$', '%', '/' and '+' being
  // Code 93's a, b, c and d.
  const char code39Shift = shift == 'a' ? '$' : shift == 'b' ? '%' : shift == 'c' ? '/' : shift == 'd' ? '+' : 0;
  return code39Shift == 0 ? c : Code39FullAsciiCharacter(code39Shift, c);
}

char Code93CheckCharacter(const std::string& characters, int maxWeight) {
  int64_t sum = 0;
  int weight = 1;
  for (size_t k = characters.size(); k-- > 0;) {
    const int value = ValueOf(characters[k]);
    if (value < 0) return 0;
    sum += static_cast<int64_t>(weight) * value;
    weight = weight == maxWeight ? 1 : weight + 1;
  }
  return kCode93Alphabet[sum % kRows];
}

Code93TableFacts GetCode93TableFacts() { return kTables.facts; }

const QCXCode93FragmentDecoder& Code93FragmentDecoder() {
  static const QCXCode93FragmentDecoder decoder;
  return decoder;
}

bool QCXCode93FragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                     const int32_t*,
                                                     const int32_t* widths, int widthCount, bool&,
                                                     bool& secondFlag, int&, OnedUnit& unit,
                                                     OnedUnit&) const {
  OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || widthCount < kElements || ctx.table.rows == nullptr) return false;
  if (s->moduleWidth < 1) {
    int sum = 0;
    for (int k = 0; k < kElements; ++k) sum += widths[k];
    s->moduleWidth = sum / 9;
    secondFlag = true;
  }
  // Six widths summing below nine give no module to divide by.
  if (s->moduleWidth < 1) return false;
  int64_t total = 0;
  for (int k = 0; k < kElements; ++k) total += widths[k];
  const double share = static_cast<double>(total) / (9.0 * s->moduleWidth);
  if (share < kMinWindowShare || share > kMaxWindowShare) return false;
  // The characters by their pair sums; the element widths would fail every
  // row where blur has moved an edge by half a module.
  PairFit fits[3];
  const int count = FitPairSums(widths, fits);
  if (count == 0) return false;
  for (int j = 0; j < count; ++j) {
    OnedPattern& c = unit.candidates[0][j];
    c = OnedPattern();
    std::copy(kRowsTable[fits[j].row], kRowsTable[fits[j].row] + kElements, c.modules);
    c.row = kRowsTable[fits[j].row];
    c.elementCount = kElements;
    c.value = fits[j].row;
    c.score = c.rawScore = std::max(1, static_cast<int>(std::lround(100.0 * (1.0 - fits[j].maxDeviation))));
  }
  unit.kind = kUnitCharacter;
  unit.score = unit.candidates[0][0].score;
  return true;
}

bool QCXCode93FragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                        const int32_t* widths,
                                                        const int32_t* subWidths,
                                                        int widthCount,
                                                        const int32_t* rankOrder, int key,
                                                        OnedCandidates& out,
                                                        bool& fullSearch) const {
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || rankOrder == nullptr || key < 0 || key >= kKeyCount) return false;
  const int group = kTables.keyMap[key];
  if (group < 0) {
    fullSearch = true;
    return true;
  }
  if (fullSearch) return true;
  fullSearch = true;
  const bool lenient = s->moduleWidth < 3;
  const int32_t* rows = kTables.groups + kGroupStride * group;
  for (int j = 1; j <= rows[0]; ++j) {
    const int row = rows[j];
    if (ViolatesRankSignature(kTables.signatures[row], rankOrder, kRowsTable[row], lenient)) continue;
    if (AddRowCandidate(ctx, widths, subWidths, widthCount, kRowsTable[row], kElements, row, 2, out)) fullSearch = false;
  }
  // Blur and spread shift an edge between two elements at small modules, which
  // the element widths feel and the pair sums do not: as for Code 128.
  if (!s->localModuleEstimate) AddEdgeScoredRows(ctx, widths, &kRowsTable[0][0], kRows, kElements, out);
  return true;
}

void QCXCode93FragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out = OnedPatternTable();
  out.rows = &kRowsTable[0][0];
  out.rowCount = kRows;
  out.elementsPerRow = kElements;
  out.formatMask = BF_CODE_93;
  out.rankSignatures = kTables.signatures;
  out.keyMap = kTables.keyMap;
  out.keyMapSize = kKeyCount;
  out.groups = kTables.groups;
}

void QCXCode93FragmentDecoder::CodewordToCharacters(OnedPattern& pattern, int codeSet,
                                                    bool) const {
  if (pattern.value < 0 || pattern.value >= kRows) {
    pattern.character = kNoCharacter;
    return;
  }
  pattern.character = static_cast<uint8_t>(
      Code93FullAsciiCharacter(static_cast<char>(codeSet), kCode93Alphabet[pattern.value]));
}

bool QCXCode93FragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                      const std::vector<int32_t>& choices,
                                                      OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  const size_t n = scan.chain.size();
  if (n < 5) return false;
  const OnedUnit& startUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stopUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  ChainScores scores;
  scores.minScore = std::min(startUnit.candidates[0][0].score, stopUnit.candidates[0][0].score);
  scan.guardDistanceRatio = 2.0f;
  out.modules.insert(out.modules.end(), startUnit.candidates[0][0].modules,
                     startUnit.candidates[0][0].modules + kElements);
  // 2. The characters from the first data character to K, unshifted.
  ChoiceReader reader(choices);
  std::string characters;
  for (size_t k = 1; k + 1 < n; ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
    OnedPattern* chosen = ChooseChainAlternative(unit, reader, scores);
    if (chosen == nullptr) continue;
    out.modules.insert(out.modules.end(), chosen->modules, chosen->modules + kElements);
    CodewordToCharacters(*chosen, 0, false);
    if (chosen->character != kNoCharacter) characters.push_back(static_cast<char>(chosen->character));
  }
  // 3. Check characters.
  if (characters.size() < 3 || !VerifyResult(scan, characters, -1)) {
    out = OnedChainText();
    return false;
  }
  // 4.
  out.modules.insert(out.modules.end(), stopUnit.candidates[0][0].modules,
                     stopUnit.candidates[0][0].modules + 7);
  // 5. Text: shift pairs become one character; a shift at the end stays.
  const size_t data = characters.size() - 2;
  for (size_t k = 0; k < data; ++k) {
    const char c = characters[k];
    if (IsShift(c) && k + 1 < data) {
      out.text.push_back(Code93FullAsciiCharacter(c, characters[k + 1]));
      ++k;
    } else {
      out.text.push_back(c);
    }
  }
  out.secondText = out.text;
  out.minScore = scores.minScore;
  out.averageScore = scores.Average();
  return !out.text.empty();
}

bool QCXCode93FragmentDecoder::VerifyResult(const OnedScanState&, const std::string& text,
                                            int) const {
  if (text.size() < 3) return false;
  const std::string withC = text.substr(0, text.size() - 1);
  const std::string data = text.substr(0, text.size() - 2);
  return Code93CheckCharacter(data, 20) == withC.back() && Code93CheckCharacter(withC, 15) == text.back();
}

void QCXCode93FragmentDecoder::InitDecodeState(const FragmentContext&, OnedPattern& guard,
                                               bool) const {
  guard.value = 2;  // start row 10, stop row 2 of the guard table
}

}  // namespace qvcode
