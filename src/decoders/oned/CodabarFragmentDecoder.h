#pragma once
// Codabar from unit chains: seven-element characters of four bars and three
// spaces, two or three of them wide, separated by a one-module gap, between
// the start-stop characters A to D; no check character, and the start-stop
// characters are not part of the text.

#include <cstdint>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

class QCXCodaBarFragmentDecoder : public QCXIFragmentDecoder {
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
  void CodewordToCharacters(OnedPattern& pattern, int codeSet, bool extended) const override;
  std::pair<int, int> FindQuietZoneBound(const OnedRun* runs, int first, int last, bool forward,
                                         uint64_t format, int divisor) const override;
  void ScoreStartStopGuards(const OnedRun* runs, int runCount, int32_t* record, uint64_t format,
                            bool flag) const override;
};

const QCXCodaBarFragmentDecoder& CodabarFragmentDecoder();

// The 20 characters in table order: A to D (start-stop), then the data characters.
extern const char kCodabarAlphabet[21];

// Facts of the tables built at load.
struct CodabarTableFacts {
  int dataRowsInLookup;  // data rows whose mask / 3 has an entry of their own
  int largestMask;
};
CodabarTableFacts GetCodabarTableFacts();

}  // namespace qvcode
