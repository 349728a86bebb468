/*
 * Finds Code 128 guards and characters in integer run widths and turns a chain of them into
 * checked text. Lookup tables built once at load group the 103 symbol rows by a coarse key of
 * width differences, so a measured window need only be compared with the rows of its own group.
 * DecodeCharacterWindow settles the module width in the shared settings and forms that key;
 * MatchCharacterCandidates looks it up, while AssembleCharacters ignores the key and fits the rows
 * directly. Both need the module width to be set first. DecodeCharactersToText then walks start,
 * data, check and stop, tests the modulo-103 sum and feeds each data value to Code128TextRules,
 * which carries the code-set state from value to value.
 */
#include "decoders/oned/Code128FragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

namespace {

// Symbol values 0..102 of ISO/IEC 15417: bar, space, bar, space, bar, space.
constexpr int32_t kSymbols[103][6] = {
    {2, 1, 2, 2, 2, 2}, {2, 2, 2, 1, 2, 2}, {2, 2, 2, 2, 2, 1}, {1, 2, 1, 2, 2, 3}, {1, 2, 1, 3, 2, 2},
    {1, 3, 1, 2, 2, 2}, {1, 2, 2, 2, 1, 3}, {1, 2, 2, 3, 1, 2}, {1, 3, 2, 2, 1, 2}, {2, 2, 1, 2, 1, 3},
    {2, 2, 1, 3, 1, 2}, {2, 3, 1, 2, 1, 2}, {1, 1, 2, 2, 3, 2}, {1, 2, 2, 1, 3, 2}, {1, 2, 2, 2, 3, 1},
    {1, 1, 3, 2, 2, 2}, {1, 2, 3, 1, 2, 2}, {1, 2, 3, 2, 2, 1}, {2, 2, 3, 2, 1, 1}, {2, 2, 1, 1, 3, 2},
    {2, 2, 1, 2, 3, 1}, {2, 1, 3, 2, 1, 2}, {2, 2, 3, 1, 1, 2}, {3, 1, 2, 1, 3, 1}, {3, 1, 1, 2, 2, 2},
    {3, 2, 1, 1, 2, 2}, {3, 2, 1, 2, 2, 1}, {3, 1, 2, 2, 1, 2}, {3, 2, 2, 1, 1, 2}, {3, 2, 2, 2, 1, 1},
    {2, 1, 2, 1, 2, 3}, {2, 1, 2, 3, 2, 1}, {2, 3, 2, 1, 2, 1}, {1, 1, 1, 3, 2, 3}, {1, 3, 1, 1, 2, 3},
    {1, 3, 1, 3, 2, 1}, {1, 1, 2, 3, 1, 3}, {1, 3, 2, 1, 1, 3}, {1, 3, 2, 3, 1, 1}, {2, 1, 1, 3, 1, 3},
    {2, 3, 1, 1, 1, 3}, {2, 3, 1, 3, 1, 1}, {1, 1, 2, 1, 3, 3}, {1, 1, 2, 3, 3, 1}, {1, 3, 2, 1, 3, 1},
    {1, 1, 3, 1, 2, 3}, {1, 1, 3, 3, 2, 1}, {1, 3, 3, 1, 2, 1}, {3, 1, 3, 1, 2, 1}, {2, 1, 1, 3, 3, 1},
    {2, 3, 1, 1, 3, 1}, {2, 1, 3, 1, 1, 3}, {2, 1, 3, 3, 1, 1}, {2, 1, 3, 1, 3, 1}, {3, 1, 1, 1, 2, 3},
    {3, 1, 1, 3, 2, 1}, {3, 3, 1, 1, 2, 1}, {3, 1, 2, 1, 1, 3}, {3, 1, 2, 3, 1, 1}, {3, 3, 2, 1, 1, 1},
    {3, 1, 4, 1, 1, 1}, {2, 2, 1, 4, 1, 1}, {4, 3, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 4}, {1, 1, 1, 4, 2, 2},
    {1, 2, 1, 1, 2, 4}, {1, 2, 1, 4, 2, 1}, {1, 4, 1, 1, 2, 2}, {1, 4, 1, 2, 2, 1}, {1, 1, 2, 2, 1, 4},
    {1, 1, 2, 4, 1, 2}, {1, 2, 2, 1, 1, 4}, {1, 2, 2, 4, 1, 1}, {1, 4, 2, 1, 1, 2}, {1, 4, 2, 2, 1, 1},
    {2, 4, 1, 2, 1, 1}, {2, 2, 1, 1, 1, 4}, {4, 1, 3, 1, 1, 1}, {2, 4, 1, 1, 1, 2}, {1, 3, 4, 1, 1, 1},
    {1, 1, 1, 2, 4, 2}, {1, 2, 1, 1, 4, 2}, {1, 2, 1, 2, 4, 1}, {1, 1, 4, 2, 1, 2}, {1, 2, 4, 1, 1, 2},
    {1, 2, 4, 2, 1, 1}, {4, 1, 1, 2, 1, 2}, {4, 2, 1, 1, 1, 2}, {4, 2, 1, 2, 1, 1}, {2, 1, 2, 1, 4, 1},
    {2, 1, 4, 1, 2, 1}, {4, 1, 2, 1, 2, 1}, {1, 1, 1, 1, 4, 3}, {1, 1, 1, 3, 4, 1}, {1, 3, 1, 1, 4, 1},
    {1, 1, 4, 1, 1, 3}, {1, 1, 4, 3, 1, 1}, {4, 1, 1, 1, 1, 3}, {4, 1, 1, 3, 1, 1}, {1, 1, 3, 1, 4, 1},
    {1, 1, 4, 1, 3, 1}, {3, 1, 1, 1, 4, 1}, {4, 1, 1, 1, 3, 1},
};

constexpr int kLargestCompressedKey = 298;  // compressed keys above have no entry
constexpr int kGroupStride = 16;            // count, then up to 15 keys (rows in the lookup)
// A row whose compressed key would open a group beyond this number gets no key entry, only its
// rank signature.
constexpr int kMaxGroups = 32;

// One-hot code of a bar difference in modules, five bits wide: up to -2 gives 1, -1 and 0 give 2,
// 1 and 2 give 4, 3 and 4 give 8, 5 and more give 16. Pairing neighbouring differences lets a
// small measuring error often stay in the same field.
int BarField(int v) { return 1 << ((v < -2 ? 1 : (v > 6 ? 9 : v + 3)) / 2); }
// Same idea in four bits for spaces: up to -1 gives 1, 0 and 1 give 2, 2 and 3 give 4, 4 and more
// give 8.
int SpaceField(int v) { return 1 << ((std::clamp(v, -1, 5) + 2) / 2); }

// Rank signatures, key map and groups, built from the symbol rows when the
// library loads and read-only afterwards.
struct Code128Tables {
  RankSignature signatures[103];
  // Compressed key to group number, -1 where no row has that key. A group number times
  // kGroupStride is its offset in both arrays below.
  int32_t keyMap[kLargestCompressedKey + 1];
  int32_t groups[kMaxGroups * kGroupStride] = {};
  // Runs parallel to groups: the row at slot j belongs to the key at slot j. Slot 0 holds the
  // count in groups and stays 0 here.
  int32_t rowLookup[kMaxGroups * kGroupStride] = {};
  Code128TableFacts facts{0, 0, 0};

  // Walks the rows in value order and numbers the groups as their compressed keys first appear.
  // The rows are already in modules, so their keys are taken with a module width of 1.
  Code128Tables() {
    std::fill(std::begin(keyMap), std::end(keyMap), -1);
    for (int r = 0; r < 103; ++r) {
      signatures[r] = MakeRankSignature(kSymbols[r]);
      const int key = Code128PreselectionKey(kSymbols[r], 1);
      const int compressed = CompressCode128Key(key);
      // Recorded before the range test, so the facts show the true maximum even if it lies above
      // the last key map entry.
      facts.largestCompressedKey = std::max(facts.largestCompressedKey, compressed);
      if (compressed > kLargestCompressedKey) continue;
      if (keyMap[compressed] < 0) {
        if (facts.groupCount == kMaxGroups) continue;
        keyMap[compressed] = facts.groupCount++;
      }
      int32_t* group = groups + kGroupStride * keyMap[compressed];
      // A full group takes no further rows; a sixteenth key would overwrite the count slot of the
      // next group.
      if (group[0] == kGroupStride - 1) continue;
      ++group[0];
      group[group[0]] = key;
      rowLookup[kGroupStride * keyMap[compressed] + group[0]] = r;
      facts.largestGroup = std::max(facts.largestGroup, group[0]);
    }
  }
};

const Code128Tables kTables;

// Control code and characters of a value in a code set (CodewordToCharacters).
struct Decoded {
  int control = kNoControl;
  int first = kNoCharacter;
  int second = kNoCharacter;
};

// Gives either a control code or characters, never both. Value 65 is character 1 in set A (65 -
// 64) and 'a' in set B (65 + 32), while value 42 in set C gives the two digits '4' and '2'.
Decoded DecodeValue(int value, int codeSet) {
  Decoded d;
  if (codeSet == kCode128SetC) {
    if (value < 100) {
      d.first = '0' + value / 10;
      d.second = '0' + value % 10;
    } else {
      d.control = value == 100 ? kCode128CodeB : (value == 101 ? kCode128CodeA : kCode128Fnc1);
    }
    return d;
  }
  const bool setB = codeSet == kCode128SetB;
  if (value < 64 || (setB && value < 96)) {
    d.first = value + 32;
  } else if (value < 96) {
    d.first = value - 64;
  } else {
    switch (value) {
      case 96: d.control = kCode128Fnc3; break;
      case 97: d.control = kCode128Fnc2; break;
      case 98: d.control = kCode128Shift; break;
      case 99: d.control = kCode128CodeC; break;
      // Values 100 and 101 depend on the set: the one that would switch to the set already in use
      // stands for FNC4 instead.
      case 100: d.control = setB ? kCode128Fnc4SetB : kCode128CodeB; break;
      case 101: d.control = setB ? kCode128CodeA : kCode128Fnc4SetA; break;
      default: d.control = kCode128Fnc1; break;
    }
  }
  return d;
}

int SumOf(const int32_t* widths, int count) {
  int sum = 0;
  for (int k = 0; k < count; ++k) sum += widths[k];
  return sum;
}

}  // namespace

// Packs four differences into 18 bits: t3 in bits 0-3, t2 in 4-7, t1 in 8-12, t0 in 13-17. In
// each, two bars (or spaces) are added and the third subtracted, so a spread common to all three
// largely cancels. Row 0, {2,1,2,2,2,2}, with m = 1 has t0 = t1 = 2 and t2 = t3 = 1, giving 2 +
// 2*16 + 4*256 + 4*8192 = 33826. The divisions truncate toward zero, so a difference smaller than
// one module counts as 0.
int Code128PreselectionKey(const int32_t* w, int m) {
  if (m < 1) return -1;
  const int t0 = (w[0] + w[2] - w[4]) / m;
  const int t1 = (w[0] + w[4] - w[2]) / m;
  const int t2 = (w[1] + w[3] - w[5]) / m;
  const int t3 = (w[1] + w[5] - w[3]) / m;
  return SpaceField(t3) + SpaceField(t2) * 16 + BarField(t1) * 256 + BarField(t0) * 8192;
}

// Folds each pair of key bits into one, 18 bits to 9, so that the key can index a small table. Key
// 33826 has bits 1, 5, 10 and 15 set, which are pairs 0, 2, 5 and 7, giving 1 + 4 + 32 + 128 =
// 165. Different keys can fold to the same number, which is why the groups keep the full keys. The
// -1 of an invalid key passes through.
int CompressCode128Key(int key) {
  if (key < 0) return -1;
  int compressed = 0;
  for (int k = 0; k < 9; ++k) {
    if ((key >> (2 * k)) & 3) compressed |= 1 << k;
  }
  return compressed;
}

Code128TableFacts GetCode128TableFacts() { return kTables.facts; }

// Reads only the compile-time rows, not kTables, so other tables built at load can call it
// whatever the order of initialisation. Start and stop values give null.
const int32_t* Code128SymbolElements(int value) { return value >= 0 && value < 103 ? kSymbols[value] : nullptr; }

const QCXCode128FragmentDecoder& Code128FragmentDecoder() {
  static const QCXCode128FragmentDecoder decoder;
  return decoder;
}

// Appends guard candidates to `out` and gives the new ones a module estimate. Backward search
// leaves the matching to the base class; forward search uses the context's override row if there
// is one, otherwise the three start characters. False means that no guard was found.
bool QCXCode128FragmentDecoder::MatchGuardPattern(const FragmentContext& ctx,
                                                  const int32_t* widths,
                                                  const int32_t* subWidths, int widthCount,
                                                  int start, const OnedPattern& guard,
                                                  OnedCandidates& out, int direction,
                                                  bool forward,
                                                  const int32_t* elementCounts) const {
  const size_t firstNew = out.size();
  if (!forward) {
    if (!QCXIFragmentDecoder::MatchGuardPattern(ctx, widths, subWidths, widthCount, start, guard,
                                                out, direction, forward, elementCounts)) {
      return false;
    }
  } else if (ctx.overridesApply && ctx.forwardOverride.elementCount > 0 &&
             ctx.forwardOverride.row != nullptr) {
    OnedPattern search = guard;
    search.row = ctx.forwardOverride.row;
    search.elementCount = ctx.forwardOverride.elementCount;
    search.value = ctx.code128GuardValue;
    if (!MatchPatternAt(ctx, widths, subWidths, widthCount, start, search, out, 2, direction, true)) {
      return false;
    }
  } else {
    // Start A, B and C (values 3, 4, 5 of the start block) into one list,
    // appended to the caller's and sorted there.
    OnedPattern search = guard;
    for (int value = 3; value <= 5; ++value) {
      search.row = GuardPatternTable[kStartGuardBlock + value];
      search.elementCount = 6;
      search.value = value;
      // The result is ignored because one start character failing says nothing about the other
      // two; the growth of the list decides below.
      MatchPatternAt(ctx, widths, subWidths, widthCount, start, search, out, 2, direction, true);
    }
    if (out.size() == firstNew) return false;
    SortCandidatesFrom(out, firstNew);
  }
  // Module estimate of each guard: its widths over its modules (11 start, 13 stop).
  for (size_t j = firstNew; j < out.size(); ++j) {
    OnedPattern& c = out[j];
    const int count = forward ? 6 : 7;
    // A guard that runs past the last width keeps the estimate it came with. The division
    // truncates: a start character 46 units wide gives 46 / 11 = 4.
    if (c.firstRun + count <= widthCount) {
      c.moduleEstimate = SumOf(widths + c.firstRun, count) / (forward ? 11 : 13);
    }
  }
  return true;
}

bool QCXCode128FragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                      const int32_t* subWidths,
                                                      const int32_t* widths, int widthCount,
                                                      bool&, bool& secondFlag, int&,
                                                      OnedUnit& unit, OnedUnit&) const {
  OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || widthCount < 6 || ctx.table.rows == nullptr) return false;
  // 1. Rank order.
  int32_t rank[6];
  RankBarsAndSpaces(widths, 3, 3, rank);
  // 2. Module width of the window.
  if (s->moduleWidth < 1) {
    s->moduleWidth = SumOf(widths, 6) / 11;
    secondFlag = true;
  }
  const int m = s->moduleWidth;
  // Six widths totalling less than 11 units truncate to 0, which can neither scale a row nor form
  // a key.
  if (m < 1) return false;
  // 3. Key and search.
  if (!SearchCharacterRows(*this, ctx, widths, subWidths, 6, unit, rank,
                           Code128PreselectionKey(widths, m))) {
    return false;
  }
  // 4. Every kept candidate records the module width it was found with.
  for (OnedPattern& c : unit.candidates[0]) {
    if (c.score > 0) c.moduleEstimate = m;
  }
  return true;
}

// Looks up the rows of the key's group. `fullSearch` works both ways: true on entry skips the
// group, and true on return means that the key led to no candidate. The function returns false
// only for unusable input or a key outside the table, so a true result can still come with an
// empty list.
bool QCXCode128FragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                         const int32_t* widths,
                                                         const int32_t* subWidths,
                                                         int widthCount,
                                                         const int32_t* rankOrder, int key,
                                                         OnedCandidates& out,
                                                         bool& fullSearch) const {
  OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || rankOrder == nullptr || widthCount < 6) return false;
  const int m = s->moduleWidth;
  // 1. Lenient rank check for very narrow modules.
  const bool lenient = m < 3;
  // 2. Group of the compressed key.
  const int compressed = CompressCode128Key(key);
  // A key out of range fails outright, whereas one in range that no row shares returns true and
  // asks for the full search.
  if (compressed < 0 || compressed > kLargestCompressedKey) return false;
  const int group = kTables.keyMap[compressed];
  if (group < 0) {
    fullSearch = true;
    return true;
  }
  // 3. Rows whose key matches exactly and whose rank signature holds.
  if (!fullSearch) {
    // Assumes failure first; the first accepted row clears the flag.
    fullSearch = true;
    const int32_t* keys = kTables.groups + kGroupStride * group;
    const int32_t* rows = kTables.rowLookup + kGroupStride * group;
    for (int j = 1; j <= keys[0]; ++j) {
      const int row = rows[j];
      // Rows in a group share only the compressed key, so the full key is compared before the rank
      // test.
      if (keys[j] != key ||
          ViolatesRankSignature(kTables.signatures[row], rankOrder, kSymbols[row], lenient)) {
        continue;
      }
      if (AddRowCandidate(ctx, widths, subWidths, widthCount, kSymbols[row], 6, row, 2, out)) fullSearch = false;
    }
  }
  // 4. Without a local estimate a pair far from the best candidate admits edge-scored rows.
  if (!s->localModuleEstimate) AddEdgeScoredRows(ctx, widths, &kSymbols[0][0], 103, 6, out);
  // 5.
  if (!out.empty()) fullSearch = false;
  return true;
}

// Hands out pointers into tables that live as long as the program; the receiver neither owns nor
// may change them.
void QCXCode128FragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out = OnedPatternTable();
  out.rows = &kSymbols[0][0];
  out.rowCount = 103;
  out.elementsPerRow = 6;
  out.formatMask = BF_CODE_128;
  out.rankSignatures = kTables.signatures;
  out.keyMap = kTables.keyMap;
  out.keyMapSize = kLargestCompressedKey + 1;
  out.groups = kTables.groups;
  out.rowLookup = kTables.rowLookup;
}

// Tries the symbol rows against six widths without using a key and returns how many candidates it
// appended. `excluded`, if given, must hold three row values to leave out, and `ratio` five
// measured sums of neighbouring elements in modules. The module width must already be in the
// settings, otherwise nothing is added.
int QCXCode128FragmentDecoder::AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx,
                                                  const int32_t* widths, int widthCount,
                                                  int newScore, const int32_t* excluded,
                                                  const float* ratio, bool) const {
  const int m = ctx.settings != nullptr ? ctx.settings->moduleWidth : 0;
  if (m < 1 || widthCount < 6) return 0;
  const size_t firstNew = out.size();
  // 1. Rows within one module of deviation in all.
  for (int i = 0; i < 103; ++i) {
    if (excluded != nullptr && std::find(excluded, excluded + 3, i) != excluded + 3) continue;
    const int32_t* row = kSymbols[i];
    int sum = 0;
    int previous = 0;
    bool rejected = false;
    for (int k = 0; k < 6 && !rejected; ++k) {
      const int d = widths[k] - m * row[k];
      if (std::abs(d) >= 2 * m) {
        rejected = true;
      } else if (k > 0 && d == -previous) {
        // An edge shifted between two elements counts once, unless it turns
        // a row into one whose neighbouring widths differ by two modules.
        rejected = d != 0 && std::abs(row[k] - row[k - 1]) == 2;
      } else {
        sum += std::abs(d);
      }
      // Updated even when the deviation was not counted, so an alternating run such as +2, -2, +2
      // costs only its first term.
      previous = d;
    }
    if (rejected || sum > m) continue;
    out.push_back(MakeAssembledCandidate(row, 6, i, newScore > 0 ? newScore : 50, out, firstNew));
  }
  for (size_t j = firstNew; j < out.size(); ++j) {
    OnedPattern& c = out[j];
    // 2. A one-module element measured as two (or the reverse) beside an exact one.
    PenaliseSwappedElement(c, widths, 2 * m, m);
    // 3. Fit to the measured pair distances.
    double x = 0.0;
    // Half of the score depends on how far the five neighbour sums miss the measured ones. A total
    // miss of 1.5 with a score of 50 gives a fit of 0.75 * 50 = 37.5 and a new score of 25 +
    // 18.75, cut to 43. From a miss of 6 upwards the fit is 0 and the score is halved.
    for (int k = 0; k < 5; ++k) {
      x += std::fabs(c.modules[k] + c.modules[k + 1] - (ratio != nullptr ? ratio[k] : 0.f));
    }
    const double fit = x > 6.0 ? 0.0 : (1.0 - x / 6.0) * c.score;
    c.score = c.rawScore = static_cast<int32_t>(0.5 * c.score + 0.5 * fit);
  }
  return static_cast<int>(out.size() - firstNew);
}

void QCXCode128FragmentDecoder::CodewordToCharacters(OnedPattern& pattern, int codeSet,
                                                     bool extended) const {
  const Decoded d = DecodeValue(pattern.value, codeSet);
  pattern.control = d.control;
  pattern.character = static_cast<uint8_t>(d.first);
  pattern.secondCharacter = static_cast<uint8_t>(d.second);
  // Extended characters lie 128 higher: 'a' (97) becomes 225. The second digit of set C is left as
  // it is.
  if (extended && d.first != kNoCharacter) {
    pattern.character = static_cast<uint8_t>((d.first + 128) % 256);
  }
}

Code128TextRules::Code128TextRules(int codeSet) : codeSet_(codeSet) {}

// Applies one symbol value to the running state and appends whatever text it yields. Values must
// arrive once each and in symbol order, because the code set, a shift, FNC4 and the GS1 mode all
// carry over to the next call.
void Code128TextRules::Add(OnedPattern& c, bool first, bool beforeCheck, OnedChainText& out) {
  const int decodeSet = codeSet_;
  Code128FragmentDecoder().CodewordToCharacters(c, codeSet_, extended_);
  // Saved and cleared before the switch, so that a shift set in this call reaches only the next
  // value. From set B, value 98 selects set A; the following 65 is read there as character 1, and
  // the last step returns to set B.
  const bool wasShifted = shifted_;
  shifted_ = false;
  switch (c.control) {
    case kCode128Fnc1:
      // FNC1 as the first value only marks the data as GS1. Later ones then become separators,
      // readable in text and as character 29 in secondText; without that mark they add nothing.
      if (first) {
        gs1_ = true;
      } else if (gs1_) {
        out.text += "{GS}";
        out.secondText.push_back(static_cast<char>(29));
      }
      break;
    case kCode128Shift:
      codeSet_ = codeSet_ == kCode128SetA ? kCode128SetB : kCode128SetA;
      shifted_ = true;
      break;
    case kCode128Fnc4SetA:
    case kCode128Fnc4SetB:
      // Two FNC4 with no data value between them toggle the latch; a single one affects just the
      // next data value. Set changes and shifts in between leave it pending.
      if (fnc4Pending_) {
        latch_ = !latch_;
        fnc4Pending_ = false;
      } else {
        fnc4Pending_ = true;
      }
      break;
    case kCode128CodeA:
    case kCode128CodeB:
    case kCode128CodeC:
      codeSet_ = c.control == kCode128CodeA ? kCode128SetA
                                            : (c.control == kCode128CodeB ? kCode128SetB : kCode128SetC);
      // Only recorded here; Code128EdgeReader rejects a read that has this set.
      if (beforeCheck) out.setChangeBeforeCheck = true;
      break;
    case kNoControl:
      fnc4Pending_ = false;  // a data value uses up a pending FNC4
      // A data value always has its character, even a line feed (set A
      // value 74), which the "no character" marker would otherwise swallow.
      out.text.push_back(static_cast<char>(c.character));
      out.secondText.push_back(static_cast<char>(c.character));
      if (decodeSet == kCode128SetC) {
        out.text.push_back(static_cast<char>(c.secondCharacter));
        out.secondText.push_back(static_cast<char>(c.secondCharacter));
      }
      break;
    default:  // FNC2, FNC3: nothing in the text
      break;
  }
  c.control = kNoControl;
  // After a shifted character the set returns between A and B.
  if (wasShifted) codeSet_ = codeSet_ == kCode128SetA ? kCode128SetB : kCode128SetA;
  // A pending FNC4 inverts the latch: it extends one character when the latch is off and makes one
  // plain when it is on. This must follow the switch, where a data value has just used up the
  // pending code.
  extended_ = latch_ != fnc4Pending_;
}

// Expects the data values alone, without start, check or stop, and does not test the check
// character. `out` must not be null. It is reset first, but may hold part of the text when a later
// value is out of range. Values that yield no text also return false.
bool Code128ValuesToText(int startValue, const std::vector<int>& values, OnedChainText* out) {
  *out = OnedChainText();
  if (startValue < 103 || startValue > 105) return false;
  Code128TextRules rules(startValue == 103 ? kCode128SetA : (startValue == 104 ? kCode128SetB : kCode128SetC));
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k] < 0 || values[k] > 102) return false;
    OnedPattern c;
    c.value = values[k];
    rules.Add(c, k == 0, k + 1 == values.size(), *out);
  }
  return !out->text.empty();
}

// Reads a chain of start guard, characters, check character and stop guard, with `choices`
// steering which alternative of each inner unit is taken. Both guard units must already hold a
// first candidate. The failures that go through fail() also clear `out`, so no partial text
// remains.
bool QCXCode128FragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                       const std::vector<int32_t>& choices,
                                                       OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  const size_t n = scan.chain.size();
  auto fail = [&out]() {
    out = OnedChainText();
    return false;
  };
  if (n < 3) return false;
  const OnedUnit& startUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stopUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  out.minScore = std::min(startUnit.candidates[0][0].score, stopUnit.candidates[0][0].score);
  scan.guardDistanceRatio = 1.5f;
  out.modules.insert(out.modules.end(), startUnit.candidates[0][0].modules,
                     startUnit.candidates[0][0].modules + 6);
  // 2. Start guard: code set and checksum start (103, 104, 105).
  const int startValue = startUnit.candidates[0][0].value;
  if (startUnit.kind != kUnitStartGuard || startValue < 3 || startValue > 5) return fail();
  int codeSet = startValue == 3 ? kCode128SetA : (startValue == 4 ? kCode128SetB : kCode128SetC);
  // Start rows 3, 4 and 5 stand for the symbol values 103, 104 and 105.
  int64_t checksum = 100 + startValue;
  // 3. Inner units; the last inner unit is the check character.
  ChoiceReader reader(choices);
  Code128TextRules rules(codeSet);
  ChainScores scores;
  scores.minScore = out.minScore;
  int checkValue = -1;
  for (size_t k = 1; k + 1 < n; ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
    OnedPattern* chosen = ChooseChainAlternative(unit, reader, scores);
    if (chosen == nullptr) return fail();
    OnedPattern& c = *chosen;
    out.modules.insert(out.modules.end(), c.modules, c.modules + 6);
    // In a chain of five units, k = 1 and 2 are data and k = 3 is the check character. It adds its
    // elements and score but goes neither into the text nor into the sum.
    if (k + 2 == n) {
      // The check character counts the start value once, as the symbology defines.
      checkValue = c.value;
      break;
    }
    rules.Add(c, k == 1, k + 3 == n, out);
    // Weights count from 1 at the first value after the start. Start B with values 33 and 34
    // ("AB") gives 104 + 33 + 2 * 34 = 205, and 205 % 103 = 102 is the check value.
    checksum += static_cast<int64_t>(k) * c.value;
  }
  // 4. Average, check character, stop guard.
  out.minScore = scores.minScore;
  out.averageScore = scores.Average();
  if (checkValue != checksum % 103) return fail();
  out.modules.insert(out.modules.end(), stopUnit.candidates[0][0].modules,
                     stopUnit.candidates[0][0].modules + 7);
  // A chain of three units has only a check character between its guards, so it ends here with no
  // text and is refused.
  return !out.text.empty();
}

// Takes the whole weighted sum, not yet reduced, and compares it with the first candidate of the
// unit before the stop guard.
bool QCXCode128FragmentDecoder::VerifyResult(const OnedScanState& scan, const std::string&,
                                             int checksum) const {
  if (scan.chain.size() < 2 || checksum < 0) return false;
  const OnedUnit& check = scan.units[static_cast<size_t>(scan.chain[scan.chain.size() - 2])];
  return checksum % 103 == check.candidates[0][0].value;
}

void QCXCode128FragmentDecoder::InitDecodeState(const FragmentContext&, OnedPattern& guard,
                                                bool forward) const {
  // Forward search needs no value here, since MatchGuardPattern sets its own for each start
  // character it tries.
  if (!forward) guard.value = 3;  // stop row 3 of the stop block
}

}  // namespace qvcode
