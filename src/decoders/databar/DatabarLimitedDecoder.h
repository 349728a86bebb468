#pragma once
// GS1 DataBar Limited: a left character (26 modules), a check character (18)
// and a right character (26) between one-module guards; a modulo-89
// checksum and a 13-digit item number (leading digit 0 or 1) with its GS1
// check digit. The chain holds left, check and right character.

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/databar/DatabarFragmentDecoder.h"

namespace qvcode {

// Values of one data character; the symbol's value is left x 2013571 + right.
constexpr int64_t kLimitedCharacterValues = 2013571;
// A left value from here on announces a linked component.
constexpr int32_t kLimitedLinkedLeftValue = 1000776;

// The check character's value 0..88 by its odd (row) and even (column)
// subset values; -1 where no check character has the pair.
int32_t LimitedCheckValue(int oddValue, int evenValue);

class QCXDatabarLimitedFragmentDecoder : public QCXDatabarFragmentDecoder {
 public:
  // Forward only: the left and right characters of the first position along
  // the runs whose proportions fit. Left unit index first, then the right one.
  bool DecodeFragment(FragmentContext& ctx, int first, int last, std::vector<int32_t>& out, int ignored,
                      bool forward, bool reverseEdges) const override;
  bool DecodeLimitedFragment(FragmentContext& ctx, int first, int last, std::vector<int32_t>& leftOut,
                             std::vector<int32_t>& rightOut, bool forward) const;
  // One data character of fourteen raw widths whose measured width is
  // `width`; side 0 left, 2 right. `out` keeps score 0 when not decoded.
  void DecodeLimitedCharacter(const FragmentContext& ctx, OnedPattern& out, const int32_t* widths,
                              int32_t width, int side) const;
  // The check character from its first twelve raw widths.
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  bool CheckGuardKinds(const OnedScanState& scan) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  void ScoreStartStopGuards(const OnedRun* runs, int runCount, int32_t* record, uint64_t format,
                            bool flag) const override;
  // Limited has neither: 0.
  int32_t GetCharacterValue(int group, int32_t evenValue, int32_t oddValue,
                            int segmentPosition) const override;
  FinderRows GetFinderTable(int& rows) const override;
};

const QCXDatabarLimitedFragmentDecoder& DatabarLimitedFragmentDecoder();

int32_t CalcDatabarLimitedChecksum(const int32_t* modules, int side);

}  // namespace qvcode
