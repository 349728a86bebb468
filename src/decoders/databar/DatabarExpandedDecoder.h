#pragma once
// GS1 DataBar Expanded: pairs of a left character, a finder and a right
// character (the last pair may lack its right one); the first character is
// the check character (modulo 211 with the character count). The data
// characters carry twelve bits each, read by DecodeExpandedMethod.
//
// Segment positions: 0 a finder, 1 a pair's right character (read
// reversed), 2 a pair's left character.

#include <cstdint>
#include <string>

#include "decoders/databar/DatabarFragmentDecoder.h"

namespace qvcode {

constexpr int32_t kExpandedCharacterValues = 4192;  // G_sum of the last group + its size

class QCXDatabarExpandedFragmentDecoder : public QCXDatabarFragmentDecoder {
 public:
  // A finder window (five raw widths, segment position 0) or a character
  // window (eight, positions 1 and 2) into `unit`.
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  // More than five units.
  bool CheckGuardKinds(const OnedScanState& scan) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  // The range unchanged.
  std::pair<int, int> FindQuietZoneBound(const OnedRun* runs, int first, int last, bool forward,
                                         uint64_t format, int divisor) const override;
  void NormalizeElementWidths(const int32_t* pairSums, int32_t* widths, int total,
                              int pairs) const override;
  int32_t GetCharacterValue(int group, int32_t evenValue, int32_t oddValue,
                            int segmentPosition) const override;
  FinderRows GetFinderTable(int& rows) const override;
};

const QCXDatabarExpandedFragmentDecoder& DatabarExpandedFragmentDecoder();

// Checksum share of a character's eight module widths; -1 for a negative
// finder row.
int32_t CalcDatabarExpandedChecksum(const int32_t* modules, int segmentPosition, int finderRow);

}  // namespace qvcode
