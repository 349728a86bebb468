#pragma once
// Code 39 and its full-ASCII form Code 39 Extended from unit chains: nine
// elements per character, three of them wide, found from which three are
// widest; the start-stop character "*"; no check character.

#include <cstdint>
#include <string>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

class QCXCode39FragmentDecoder : public QCXIFragmentDecoder {
 public:
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                const int32_t* subWidths, int widthCount,
                                const int32_t* rankOrder, int key, OnedCandidates& out,
                                bool& fullSearch) const override;
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  // `codeSet` carries the previous character (the pending shift, 0 for none).
  // Writes the plain character into the second character and, with
  // `extended`, the full-ASCII character into the first.
  void CodewordToCharacters(OnedPattern& pattern, int codeSet, bool extended) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
  std::pair<int, int> FindQuietZoneBound(const OnedRun* runs, int first, int last, bool forward,
                                         uint64_t format, int divisor) const override;
};

const QCXCode39FragmentDecoder& Code39FragmentDecoder();

// The 43 characters in table order.
extern const char kCode39Alphabet[44];
// '$', '%', '+' and '/'.
bool IsCode39Shift(char c);
// The full-ASCII character of the pair (shift, c); c itself when the pair
// stands for nothing else. `shift` 0 means none.
char Code39FullAsciiCharacter(char shift, char c);

// How a chain is read: plain characters, full-ASCII pairs, or the symbol
// decides (starting as full ASCII). Reads the per-format settings records
// in chain mode, else the enabled-format mask; updates the scan state's
// decision byte.
enum class Code39Reading { kPlain, kExtended, kDeciding };
Code39Reading DecideCode39Reading(OnedScanState& scan);

// Facts of the tables built at load: masks with a row, largest mask.
struct Code39TableFacts {
  int rowsWithThreeWide;
  int largestMask;
  bool masksDistinct;
};
Code39TableFacts GetCode39TableFacts();

}  // namespace qvcode
