#pragma once
// Code 93 from unit chains: six-element characters of nine modules, the
// start and stop characters, the check characters C and K and the four shift
// characters (a to d) that form full-ASCII pairs.

#include <cstdint>
#include <string>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

class QCXCode93FragmentDecoder : public QCXIFragmentDecoder {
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
  // `codeSet` carries the shift character ('a' to 'd', 0 for none).
  void CodewordToCharacters(OnedPattern& pattern, int codeSet, bool extended) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  // `text`: the characters of the chain from the first data character to K.
  bool VerifyResult(const OnedScanState& scan, const std::string& text,
                    int checksum) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
};

const QCXCode93FragmentDecoder& Code93FragmentDecoder();

// The 47 characters in table order; a to d are the shift characters.
extern const char kCode93Alphabet[48];
// Pre-selection key (9..36) of a six-element window with module width m; -1
// for a module width below 1.
int Code93PreselectionKey(const int32_t* widths, int moduleWidth);
// The full-ASCII character of (shift, c); c itself for a pair outside the table.
char Code93FullAsciiCharacter(char shift, char c);
// The check character (alphabet entry) of `characters` with weights 1 to
// `maxWeight` from the right, restarting at 1.
char Code93CheckCharacter(const std::string& characters, int maxWeight);

// Facts of the tables built at load.
struct Code93TableFacts {
  int groupCount;
  int largestGroup;
  bool rowsOfNineModules;
  bool pairSumsNameOneRow;  // no two rows share their four adjacent-pair sums
};
Code93TableFacts GetCode93TableFacts();

}  // namespace qvcode
