#pragma once
// GS1 DataBar Omnidirectional: two pairs of data characters around two
// finders (outside character, finder, inside character on each half), a
// modulo-79 checksum that the two finder values carry, and a 13-digit item
// number with its GS1 check digit.
//
// Segment positions, left to right: 0 left outside character, 1 left
// finder, 2 left inside character (read reversed), 3 right inside
// character, 4 right finder, 5 right outside character (read reversed).

#include <cstdint>
#include <string>

#include "decoders/databar/DatabarFragmentDecoder.h"

namespace qvcode {

// Character value ranges: an outside character takes 2841 values, an inside
// one 1597; a half of the symbol is outside x 1597 + inside.
constexpr int32_t kOmniOutsideValues = 2841;
constexpr int32_t kOmniInsideValues = 1597;
constexpr int64_t kOmniHalfValues = 4537077;  // 2841 x 1597

class QCXDataBarOmnidirectionalFragmentDecoder : public QCXDatabarFragmentDecoder {
 public:
  // One data character of eight raw widths (`widths`, `widthCount` 8) into
  // `unit`, whose segment position the caller has set.
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  // Exactly six units: four characters and two finders.
  bool CheckGuardKinds(const OnedScanState& scan) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  std::pair<int, int> FindQuietZoneBound(const OnedRun* runs, int first, int last, bool forward,
                                         uint64_t format, int divisor) const override;
  int32_t GetCharacterValue(int group, int32_t evenValue, int32_t oddValue,
                            int segmentPosition) const override;
  FinderRows GetFinderTable(int& rows) const override;
};

const QCXDataBarOmnidirectionalFragmentDecoder& DataBarOmnidirectionalFragmentDecoder();

// Checksum share of a character's eight module widths at its position (0 for
// the finders).
int32_t CalcDatabarChecksumPortion(const int32_t* modules, int segmentPosition);

// Text of characters 1, 2, 4, 3 (values and portions in chain order) when
// the checksum matches the finder combination 9 x left + right.
bool BuildOmnidirectionalGtin(const int32_t* values, const int32_t* portions, std::string& text,
                              int finderCombination, bool& linkage);

}  // namespace qvcode
