/*
 * Turns the four-element characters of EAN-13, UPC-A, EAN-8 and UPC-E symbols into digits and
 * checks the finished number. Two tables built at load, L rows alone and L rows followed by
 * mirrored G rows, are indexed by a key that marks which elements are one module wide. A window of
 * widths gives a module width and a key, the key selects candidate rows, and the best three go
 * into a unit. Once units form a chain, one pass gathers digits and left-half parity, derives the
 * digit that parity encodes, and verifies length and check digit. Row numbers carry the set: a row
 * above 9 is a G row.
 */
#include "decoders/oned/EanUpcFragmentDecoder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

// Entry d is the six-bit parity for leading digit d, with bit 5 for the first left digit and a set
// bit for a G digit. Entry 1 is 11, binary 001011: the third, fifth and sixth digits are G.
const int32_t kEan13LeadingDigitParity[10] = {0, 11, 13, 14, 19, 25, 28, 21, 22, 26};
// Same bit order, but the index is the UPC-E check digit. Entry 0 is 56, binary 111000: the first
// three digits are G.
const int32_t kUpcECheckDigitParity[10] = {56, 52, 50, 49, 44, 38, 35, 42, 41, 37};

namespace {

// L patterns of digits 0..9 (space, bar, space, bar in the left half; the
// right half reads the same widths as bar, space, bar, space).
constexpr int32_t kLPatterns[10][4] = {
    {3, 2, 1, 1}, {2, 2, 2, 1}, {2, 1, 2, 2}, {1, 4, 1, 1}, {1, 1, 3, 2},
    {1, 2, 3, 1}, {1, 1, 1, 4}, {1, 3, 1, 2}, {1, 2, 1, 3}, {3, 1, 1, 2},
};

constexpr int kKeyCount = 16;  // bit i: element i is one module wide

// Character tables built from the L rows when the library loads and read-only
// afterwards: the odd set (L) and the combined set (L, then G = mirrored L),
// each with its key map and groups of (count, row, row).
struct EanTables {
  int32_t odd[10][4];
  int32_t combined[20][4];
  // Indexed by key: the number of the key's group, or -1 where no row has that key.
  int32_t oddKeyMap[kKeyCount];
  int32_t combinedKeyMap[kKeyCount];
  int32_t oddGroups[kKeyCount][3];
  int32_t combinedGroups[kKeyCount][3];

  EanTables() {
    for (int d = 0; d < 10; ++d) {
      for (int k = 0; k < 4; ++k) {
        odd[d][k] = combined[d][k] = kLPatterns[d][k];
        // Reversing an L row gives the G row of the same digit, so row 10 + d still stands for
        // digit d.
        combined[10 + d][k] = kLPatterns[d][3 - k];
      }
    }
    BuildKeys(&odd[0][0], 10, oddKeyMap, oddGroups);
    BuildKeys(&combined[0][0], 20, combinedKeyMap, combinedGroups);
  }

  // Digit 0 in L, widths 3 2 1 1, sets bits 2 and 3 and gives key 12; its G mirror 1 1 2 3 gives
  // key 3.
  static int KeyOf(const int32_t* row) {
    int key = 0;
    for (int k = 0; k < 4; ++k) {
      if (row[k] == 1) key |= 1 << k;
    }
    return key;
  }

  // Numbers the groups densely in ascending key order and lists rows in ascending order, so an L
  // row precedes a G row. In the combined set key 12 holds row 0 (3 2 1 1) and row 14 (2 3 1 1);
  // the key alone cannot separate them.
  static void BuildKeys(const int32_t* rows, int rowCount, int32_t* keyMap, int32_t (*groups)[3]) {
    int groupCount = 0;
    for (int key = 0; key < kKeyCount; ++key) {
      keyMap[key] = -1;
      groups[key][0] = 0;
      groups[key][1] = groups[key][2] = -1;
    }
    for (int key = 0; key < kKeyCount; ++key) {
      for (int r = 0; r < rowCount; ++r) {
        if (KeyOf(rows + 4 * r) != key) continue;
        if (keyMap[key] < 0) keyMap[key] = groupCount++;
        int32_t* group = groups[keyMap[key]];
        if (group[0] < 2) group[1 + group[0]++] = r;  // the L and G sets give at most two
      }
    }
  }
};

const EanTables kEanTables;

// A null list counts as empty.
bool Contains(const int32_t* values, int count, int32_t value) {
  return values != nullptr && std::find(values, values + count, value) != values + count;
}

// Average of the module-width history the ambiguous-element search reads.
float HistoryAverage(const OnedScanState& scan, uint64_t format) {
  float sum = 0.f;
  int count = 0;
  const bool twoWidth = IsTwoWidthFormat(format);
  const bool industrial = (format & BF_INDUSTRIAL_25) != 0;
  for (const ModuleWidthHistoryGroup& g : scan.moduleWidthHistory) {
    const float* pair = twoWidth ? g.twoWidth : g.normal;
    for (int k = 0; k < 2; ++k) {
      if (!(pair[k] > 0.f)) continue;
      // For the industrial format the second value of a pair counts twice, in the sum and in the
      // divisor alike.
      const int weight = industrial && k == 1 ? 2 : 1;
      sum += weight * pair[k];
      count += weight;
    }
  }
  // Without positive history the result is 0, which passes the upper limit tested in
  // DecodeCharacterWindow.
  return count > 0 ? sum / count : 0.f;
}

void KeepCandidates(const OnedUnit& unit, OnedCandidates& kept) {
  for (const OnedPattern& c : unit.candidates[0]) {
    if (c.score > 0) kept.push_back(c);
  }
}

// Touches only results from candidateResultsBegin on; earlier ones keep their format.
void RewriteCandidateFormats(OnedScanState& scan, uint64_t format) {
  for (size_t k = scan.candidateResultsBegin; k < scan.results.size(); ++k) {
    if (scan.results[k] != nullptr) scan.results[k]->format = format;
  }
}

}  // namespace

const QCXEanUpcFragmentDecoder& EanUpcFragmentDecoder() {
  static const QCXEanUpcFragmentDecoder decoder;
  return decoder;
}

// Expects the digits without the leading one and leaves the text unchanged when no entry matches.
// Parity 11 prepends '1'; parity 0, all L, prepends '0'.
bool InsertEan13LeadingDigit(std::string& text, int parity) {
  const int32_t* end = kEan13LeadingDigitParity + 10;
  const int32_t* found = std::find(kEan13LeadingDigitParity, end, parity);
  if (found == end) return false;
  text.insert(text.begin(), static_cast<char>('0' + (found - kEan13LeadingDigitParity)));
  return true;
}

// Weights count from the right end, so one routine serves 8, 12 and 13 digits, and a leading zero
// does not alter the sum. For 96385074 it is 3 * (9 + 3 + 5 + 7) + 6 + 8 + 0 + 4 = 90, which
// passes.
bool CheckEanUpcCheckDigit(const std::string& text) {
  if (text.empty()) return false;
  int sum = 0;
  const int n = static_cast<int>(text.size());
  for (int i = 0; i < n; ++i) {
    const char ch = text[static_cast<size_t>(i)];
    if (ch < '0' || ch > '9') return false;
    // Weight 3 on the second-to-last digit and every second one before it.
    sum += (ch - '0') * ((n - 1 - i) % 2 == 1 ? 3 : 1);
  }
  return sum % 10 == 0;
}

// Restores the zeros that UPC-E leaves out, giving 12 digits. The last of the six inner digits
// tells where they belong: 04252614 has inner digits 425261, ending in 1, so the body is 42, 1,
// 0000, 526 and the result 042100005264. A wrong length yields an empty string, which then fails
// the check digit test.
std::string ExpandUpcE(const std::string& e) {
  if (e.size() != 8) return std::string();
  const std::string d = e.substr(1, 6);
  std::string body;
  switch (d[5]) {
    case '0': case '1': case '2': body = d.substr(0, 2) + d[5] + "0000" + d.substr(2, 3); break;
    case '3': body = d.substr(0, 3) + "00000" + d.substr(3, 2); break;
    case '4': body = d.substr(0, 4) + "00000" + d[4]; break;
    default: body = d.substr(0, 5) + "0000" + d[5]; break;
  }
  return e[0] + body + e[7];
}

bool QCXEanUpcFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                     const int32_t* subWidths,
                                                     const int32_t* widths, int widthCount,
                                                     bool& firstFlag, bool& secondFlag,
                                                     int& windowCounter, OnedUnit& unit,
                                                     OnedUnit&) const {
  OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || ctx.scanState == nullptr || widthCount < 4) return false;
  // 1. Combined table in use.
  if (ctx.table.rowCount == 20) {
    s->eanUpcCharSet = 1;
    firstFlag = true;
  }
  // 2. Module width of this window.
  int sum = 0;
  for (int k = 0; k < 4; ++k) sum += widths[k];
  // A character spans seven modules, so a window gives its own module width, rounded down. In
  // sub-pixel mode a width already set is kept instead.
  if (!(s->subPixelMode && s->moduleWidth > 0)) {
    const int previous = s->moduleWidth;
    s->moduleWidth = sum / 7;
    secondFlag = true;
    // A jump to more than 2.5 times the previous width rejects the window; the settings already
    // hold the new width at this point.
    if (previous > 0 && s->moduleWidth > 2.5 * previous) return false;
  }
  const int m = s->moduleWidth;
  // 3. Key: a one-module element leaves five modules to the other three.
  int key = 0;
  int doubtful = -1;
  int doubtfulSpan = INT_MIN;
  for (int i = 3; i >= 0; --i) {
    // The span equals the other three elements less this one: 5 modules for a one-module element,
    // 3 for a two-module one. The limit of 4 thus lies at a width of 1.5 modules. With m = 10 and
    // widths 30 20 10 10 the spans are 10, 30, 50, 50, giving key 12, that of digit 0.
    const int l = sum - 2 * widths[i];
    if (l > 4 * m) {
      key |= 1 << i;
    } else if (l > 3.8 * m && l > doubtfulSpan) {
      // Just over 1.5 modules the element could be either width. Only the one nearest the limit is
      // remembered, and its bit stays clear in the first key.
      doubtful = i;
      doubtfulSpan = l;
    }
  }
  // 4. Search with the key.
  OnedCandidates kept;
  OnedUnit search;
  if (SearchCharacterRows(*this, ctx, widths, subWidths, 4, search, nullptr, key)) {
    KeepCandidates(search, kept);
  }
  // 5. Once more with the doubtful element taken as one module.
  if (doubtful >= 0 && HistoryAverage(*ctx.scanState, s->format) <= 3.f && !s->subPixelMode) {
    OnedUnit second;
    // The doubtful bit is still clear, so this key always differs from the first: key 8 with
    // element 2 doubtful becomes 12.
    if (SearchCharacterRows(*this, ctx, widths, subWidths, 4, second, nullptr, key | (1 << doubtful))) {
      KeepCandidates(second, kept);
    }
  }
  // 6. Best three into the unit.
  SortCandidates(kept);
  // Slots beyond the candidates found are overwritten with blank patterns, so nothing from an
  // earlier use of the unit remains.
  for (size_t j = 0; j < 3; ++j) unit.candidates[0][j] = j < kept.size() ? kept[j] : OnedPattern();
  unit.kind = kUnitCharacter;
  unit.score = kept.empty() ? 0 : kept.front().score;
  ++windowCounter;
  return !kept.empty();
}

bool QCXEanUpcFragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                        const int32_t* widths,
                                                        const int32_t* subWidths,
                                                        int widthCount, const int32_t*, int key,
                                                        OnedCandidates& out,
                                                        bool& fullSearch) const {
  const OnedPatternTable& table = ctx.table;
  // Key 15 would mean four one-module elements, four modules in all, which no seven-module
  // character has.
  if (key < 0 || key >= 15 || table.keyMap == nullptr || table.groups == nullptr ||
      table.keyMap[key] < 0) {
    return false;
  }
  const int32_t* group = table.groups + 3 * table.keyMap[key];
  bool added = false;
  for (int j = 0; j < group[0]; ++j) {
    // The call stands before the "or", so the group's second row is tried even when the first was
    // accepted.
    added = AddRowCandidate(ctx, widths, subWidths, widthCount, table.Row(group[1 + j]), table.elementsPerRow,
                            group[1 + j], 2, out) || added;
  }
  // The key named a group but none of its rows was accepted; the caller learns through the flag
  // that all rows are worth trying. An unknown key returns false above without setting it.
  if (!added) fullSearch = true;
  return true;
}

// The pointers refer to the static tables, so they stay valid for the life of the program. Callers
// rely on the layout: 20 rows tell DecodeCharacterWindow that the combined set is in use.
void QCXEanUpcFragmentDecoder::GetPatternTables(OnedPatternTable& out, bool flag) const {
  out = OnedPatternTable();
  out.rows = flag ? &kEanTables.odd[0][0] : &kEanTables.combined[0][0];
  out.rowCount = flag ? 10 : 20;
  out.elementsPerRow = 4;
  out.formatMask = 0x1E0;
  out.keyMap = flag ? kEanTables.oddKeyMap : kEanTables.combinedKeyMap;
  out.keyMapSize = kKeyCount;
  out.groups = flag ? &kEanTables.oddGroups[0][0] : &kEanTables.combinedGroups[0][0];
}

bool QCXEanUpcFragmentDecoder::CheckGuardKinds(const OnedScanState& scan) const {
  if (!QCXIFragmentDecoder::CheckGuardKinds(scan)) return false;
  const size_t n = scan.chain.size();
  const auto kindAt = [&](size_t k) { return scan.units[static_cast<size_t>(scan.chain[k])].kind; };
  // Start guard, six digits, middle guard, six digits and stop guard make 15 units, with the
  // middle guard at index 7. EAN-8 has four digits per half, hence 11 and 5; UPC-E has six digits
  // and no middle guard, hence 8.
  if ((scan.format & kEan13OrUpcA) != 0) return n == 15 && kindAt(7) == kUnitMiddleGuard;
  if ((scan.format & BF_EAN_8) != 0) return n == 11 && kindAt(5) == kUnitMiddleGuard;
  if ((scan.format & BF_UPC_E) != 0) return n == 8;
  return true;
}

int QCXEanUpcFragmentDecoder::AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx,
                                                 const int32_t* widths, int widthCount,
                                                 int newScore, const int32_t* excluded,
                                                 const float*, bool) const {
  const OnedPatternTable& table = ctx.table;
  if (table.rows == nullptr || table.elementsPerRow != 4 || widthCount < 4) return 0;
  const size_t firstNew = out.size();
  // Widths are in tenths of a module.
  for (int i = 0; i < table.rowCount; ++i) {
    // The excluded list is read as exactly three row numbers unless it is null.
    if (Contains(excluded, 3, i)) continue;
    const int32_t* row = table.Row(i);
    int sum = 0;
    int previous = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = widths[k] - 10 * row[k];
      // An edge shifted between two elements counts once.
      sum += (k > 0 && d == -previous) ? 0 : std::abs(d);
      previous = d;
    }
    // The total deviation may reach one module, 10 tenths.
    if (sum > 10) continue;
    out.push_back(MakeAssembledCandidate(row, 4, i, newScore, out, firstNew));
  }
  // Starts at firstNew so that candidates the caller already had keep their scores.
  for (size_t j = firstNew; j < out.size(); ++j) PenaliseSwappedElement(out[j], widths, 20, 10);
  return static_cast<int>(out.size() - firstNew);
}

// Walks the chain between its two guards, taking one alternative per unit as the choices direct.
// It also writes to the scan state: the guard ratio, and the format when an EAN-13 chain proves to
// be EAN-8.
bool QCXEanUpcFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                      const std::vector<int32_t>& choices,
                                                      OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  const size_t n = scan.chain.size();
  if (n < 2) return false;
  const OnedUnit& firstUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& lastUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  out.minScore = std::min(firstUnit.candidates[0][0].score, lastUnit.candidates[0][0].score);
  if (!(scan.format == BF_UPC_E && scan.guardDistanceRatio >= 1.2f)) scan.guardDistanceRatio = 1.7f;
  // Drops partial text and modules, so a failed call leaves an empty result.
  auto fail = [&out]() {
    out = OnedChainText();
    return false;
  };
  // 2. Start guard.
  out.modules.insert(out.modules.end(), firstUnit.candidates[0][0].modules,
                     firstUnit.candidates[0][0].modules + 3);
  // 3. Inner units.
  ChoiceReader reader(choices);
  int parity = 0;
  ChainScores scores;
  scores.minScore = out.minScore;
  for (size_t l = 1; l + 1 < n; ++l) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[l])];
    OnedPattern* chosen = ChooseChainAlternative(unit, reader, scores);
    if (chosen == nullptr) return fail();
    OnedPattern& c = *chosen;
    // Modules are added before the character test, so a unit without a character, which adds no
    // digit, still contributes its elements.
    out.modules.insert(out.modules.end(), c.modules, c.modules + c.elementCount);
    CodewordToCharacters(c, 0, false);
    if (c.character == kNoCharacter) continue;
    // 4. Digits, parity and the digits the parity stands for.
    const char digit = static_cast<char>(c.character);
    // Only the first six units carry parity. Unit 1 gives 32 and unit 6 gives 1, so G rows at
    // units 3, 5 and 6 add up to 8 + 2 + 1 = 11.
    const int parityBit = (l <= 6 && c.value > 9) ? 1 << (6 - l) : 0;
    if (scan.format == BF_EAN_13) {
      if (n < 11) return fail();
      if (n == 11) {
        // Eleven units are an EAN-8 chain. The switch happens at the first digit, before any is
        // stored, so all digits take the plain branch below and parity is ignored.
        scan.format = BF_EAN_8;
        RewriteCandidateFormats(scan, BF_EAN_8);
      }
    }
    // Tests the format afresh because the block above may just have changed it.
    if (scan.format == BF_EAN_13) {
      parity |= parityBit;
      out.text.push_back(digit);
      // Unit 13 is the last right-half digit, with the middle guard at 7. A chain that ends sooner
      // never gets its leading digit and fails the length check.
      if (l == 13) {
        if (!InsertEan13LeadingDigit(out.text, parity)) return fail();
        break;
      }
    } else if (scan.format == BF_UPC_E) {
      parity |= parityBit;
      out.text.push_back(digit);
      if (l == 6) {
        const int32_t* end = kUpcECheckDigitParity + 10;
        const int32_t* found = std::find(kUpcECheckDigitParity, end, parity);
        if (found == end) return fail();
        // The number system digit is always written as 0; the check digit is not printed as a
        // character but comes from the parity, so 56 gives 0.
        out.text = "0" + out.text + static_cast<char>('0' + (found - kUpcECheckDigitParity));
        break;
      }
    } else {
      out.text.push_back(digit);
    }
  }
  // 5. Check digit and length.
  if (!VerifyResult(scan, out.text, -1)) return fail();
  // 6. Average, second text, stop guard.
  out.minScore = scores.minScore;
  out.averageScore = scores.Average();
  out.secondText = out.text;
  // The UPC-E stop guard has six elements, the others three.
  const int stopCount = scan.format == BF_UPC_E ? 6 : 3;
  out.modules.insert(out.modules.end(), lastUnit.candidates[0][0].modules,
                     lastUnit.candidates[0][0].modules + stopCount);
  return !out.text.empty();
}

bool QCXEanUpcFragmentDecoder::VerifyResult(const OnedScanState& scan, const std::string& text,
                                            int) const {
  const uint64_t f = scan.format;
  if (f & BF_EAN_13) return text.size() == 13 && CheckEanUpcCheckDigit(text);
  if (f & BF_EAN_8) return text.size() == 8 && CheckEanUpcCheckDigit(text);
  if (f & BF_UPC_A) return text.size() == 12 && CheckEanUpcCheckDigit(text);
  // The UPC-E check digit belongs to the expanded 12-digit number, so the text is expanded before
  // the sum is taken.
  if (f & BF_UPC_E) return text.size() == 8 && CheckEanUpcCheckDigit(ExpandUpcE(text));
  return true;
}

void QCXEanUpcFragmentDecoder::InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                                               bool) const {
  const uint64_t format = ctx.settings != nullptr ? ctx.settings->format : 0;
  // The guard value is 1 only when the format is exactly UPC-E; missing settings count as format 0
  // and give 0.
  guard.value = format == BF_UPC_E ? 1 : 0;
}

}  // namespace qvcode
