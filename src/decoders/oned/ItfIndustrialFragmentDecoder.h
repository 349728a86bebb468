#pragma once
// Interleaved 2 of 5 (ITF) and Industrial 2 of 5 from unit chains: the ten
// five-element digit patterns of the 2 of 5 family, two of five elements
// wide. An ITF window of ten elements carries two digits, the first in the
// bars and the second in the spaces; in Industrial 2 of 5 only the bars carry
// the digit. No check digit.

#include <cstdint>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

class QCXItfIndustrialFragmentDecoder : public QCXIFragmentDecoder {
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
  // flag set: the ITF descriptor; clear: the Industrial 2 of 5 one (same rows).
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
};

const QCXItfIndustrialFragmentDecoder& ItfIndustrialFragmentDecoder();

// Facts of the tables built at load.
struct TwoOfFiveTableFacts {
  int rowsWithTwoWide;
  bool masksDistinct;
};
TwoOfFiveTableFacts GetTwoOfFiveTableFacts();

}  // namespace qvcode
