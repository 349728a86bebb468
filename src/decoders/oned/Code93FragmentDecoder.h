#pragma once
// Code 93 from unit chains: six-element characters of nine modules, the
// start and stop characters, the check characters C and K and the four shift
// characters (a to d) that form full-ASCII pairs.

#include <cstdint>
#include <string>
#include <vector>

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

// Blur at 1.4 to 2 px per module moves the edges between the guards'
// narrow elements by up to half a module (a narrow bar between two narrow
// spaces measures 0.4 of a module), which fails their element widths; the
// sums of adjacent elements keep theirs. A start guard (forward, six runs
// from bar `first`) or a stop guard (seven runs ending at bar `first`)
// whose adjacent-pair sums fit the guard's becomes a unit appended to the
// scan state, its index to `out`; the chain's check characters C and K
// then confirm it. False when the runs fit no guard.
bool AppendCode93GuardByPairSums(OnedScanState& scan, const OnedRun* runs, int runCount, int first, bool start,
                                 std::vector<int32_t>& out);

// Facts of the tables built at load.
struct Code93TableFacts {
  int groupCount;
  int largestGroup;
  bool rowsOfNineModules;
  bool pairSumsNameOneRow;  // no two rows share their four adjacent-pair sums
};
Code93TableFacts GetCode93TableFacts();

}  // namespace qvcode
