#pragma once
// Code 128 from unit chains: 103 six-element symbol values, start A/B/C,
// the seven-element stop, the modulo-103 check character, code-set changes,
// SHIFT, FNC4 extended characters and FNC1 (written as "{GS}" in GS1 mode).

#include <string>
#include <vector>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

// Code sets, held as the symbol value that selects them.
constexpr int kCode128SetA = 101;
constexpr int kCode128SetB = 100;
constexpr int kCode128SetC = 99;

// Control codes CodewordToCharacters writes into a candidate.
enum : int32_t {
  kCode128Fnc1 = 0,
  kCode128Fnc2 = 1,
  kCode128Fnc3 = 2,
  kCode128Fnc4SetA = 3,
  kCode128Fnc4SetB = 4,
  kCode128Shift = 5,
  kCode128CodeA = 6,
  kCode128CodeB = 7,
  kCode128CodeC = 8,
};

class QCXCode128FragmentDecoder : public QCXIFragmentDecoder {
 public:
  bool MatchGuardPattern(const FragmentContext& ctx, const int32_t* widths,
                         const int32_t* subWidths, int widthCount, int start,
                         const OnedPattern& guard, OnedCandidates& out, int direction,
                         bool forward, const int32_t* elementCounts) const override;
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                const int32_t* subWidths, int widthCount,
                                const int32_t* rankOrder, int key, OnedCandidates& out,
                                bool& fullSearch) const override;
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  int AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx, const int32_t* widths,
                         int widthCount, int newScore, const int32_t* excluded,
                         const float* ratio, bool reverseEdges) const override;
  void CodewordToCharacters(OnedPattern& pattern, int codeSet, bool extended) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  // True when checksum mod 103 equals the value of the chain's check character.
  bool VerifyResult(const OnedScanState& scan, const std::string& text,
                    int checksum) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
};

const QCXCode128FragmentDecoder& Code128FragmentDecoder();

// The text rules of the data values between the start and the check
// character, in symbol order: code sets and their changes, SHIFT, FNC1
// (GS1 mode when first) and FNC4 (single and latched). Add converts the
// value of `c` with CodewordToCharacters in the set it stands in and
// appends its characters to `out`.
class Code128TextRules {
 public:
  explicit Code128TextRules(int codeSet);
  void Add(OnedPattern& c, bool first, bool beforeCheck, OnedChainText& out);

 private:
  int codeSet_;
  bool gs1_ = false;
  bool latch_ = false;        // FNC4 FNC4 seen: extended characters until the next pair
  bool fnc4Pending_ = false;  // a single FNC4 changes the next data character
  bool shifted_ = false;      // this character is read in the other of sets A and B
  bool extended_ = false;
};

// Text and raw bytes of a symbol whose start value is `startValue` (103 A,
// 104 B, 105 C) and whose data values, check character excluded, are
// `values`; false for values out of range or an empty text.
bool Code128ValuesToText(int startValue, const std::vector<int>& values, OnedChainText* out);

// The six element widths in modules of symbol value `value` (0..102), or
// null for another value.
const int32_t* Code128SymbolElements(int value);

// Pre-selection key of a six-element window with module width m (18 bits),
// and its nine-bit compressed form.
int Code128PreselectionKey(const int32_t* widths, int moduleWidth);
int CompressCode128Key(int key);

// Facts of the tables built at load: groups, largest group, largest compressed key.
struct Code128TableFacts {
  int groupCount;
  int largestGroup;
  int largestCompressedKey;
};
Code128TableFacts GetCode128TableFacts();

}  // namespace qvcode
