#pragma once
// What the GS1 DataBar decoders (Omnidirectional, Limited, Expanded) share:
// the combinatorial value of an element-width pattern, element widths from
// the sums of adjacent pairs, the finder-pattern search and the finder
// tables. A DataBar unit carries its segment position (its place in the
// symbol), which selects how a character window is read.

#include <cstdint>
#include <string>
#include <vector>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

enum : uint64_t {
  BF_GS1_DATABAR_OMNIDIRECTIONAL = 0x800,
  BF_GS1_DATABAR_TRUNCATED = 0x1000,
  BF_GS1_DATABAR_STACKED = 0x2000,
  BF_GS1_DATABAR_STACKED_OMNIDIRECTIONAL = 0x4000,
  BF_GS1_DATABAR_EXPANDED = 0x8000,
  BF_GS1_DATABAR_EXPANDED_STACKED = 0x10000,
  BF_GS1_DATABAR_LIMITED = 0x20000,
};

// Finder rows of five module widths.
using FinderRows = const int32_t (*)[5];
extern const int32_t OmnidirectionalFinderTable[9][5];
extern const int32_t ExpandedFinderTable[12][5];

// C(n, k) for n 0..17 and k 0..5; 0 for any other pair (also when k > n).
int32_t DatabarBinomial(int n, int k);

// Rank of the widths among all patterns of `count` elements, the same
// module total and no element above `widest`; with `narrowAllowed` 0 the
// patterns without a one-module element are not counted. 0 for more than
// 19 modules.
int32_t CalcWidthsValue(const int32_t* widths, int count, int widest, int narrowAllowed);

// Rounding of the DataBar decoders: half away from zero, on the non-positive
// side too.
int32_t DatabarRound(double quotient);

// Score 0..100 of a finder window whose wide pair over narrow pair is `ratio`.
float FinderRatioScore(float ratio);
// Whether the five runs from `first` pass either pair-ratio test of the
// general finder search (wide pair over the narrow pair last or first);
// a window that passes neither is never a finder the search returns.
bool GeneralFinderRatiosMayFit(const OnedRun* runs, int first);

// Element widths from the pair sums e[0..2n-3] and the total: the first
// width starts at 1 and the narrowest element at an odd position becomes
// one module.
void NormalizeElementWidthsStandard(const int32_t* pairSums, int32_t* widths, int total, int pairs);
// Expanded form: starts from 8 and the narrowest element at an even
// position becomes one module.
void NormalizeElementWidthsExpanded(const int32_t* pairSums, int32_t* widths, int total, int pairs);

// Best of `rows` finder rows for five raw widths (a later row only when
// strictly better): its index, -1 when every row scores 0.
int BestFinderRow(const FragmentContext& ctx, const int32_t* widths, const int32_t (*table)[5],
                  int rows, int& bestScore);

bool ComparePatternScoreDescending(const OnedPattern& a, const OnedPattern& b);

// First bar at or after `first`, last bar at or before `last` (not below
// 1) of a fragment's runs; false when the range or the runs hold none.
bool FragmentBars(const FragmentContext& ctx, int first, int last, int& firstBar, int& lastBar);

// The 13 digits of an item number from its value (a 14-digit value loses its
// first digit, a shorter one gets leading zeros), then its GS1 check digit.
std::string FormatGtinFromValue(uint64_t value);
// GS1 check digit of 13 digits: weights 3, 1, 3, ... from the first.
char Gs1CheckDigit(const std::string& digits13);

class QCXDatabarFragmentDecoder : public QCXIFragmentDecoder {
 public:
  // The finder search near one end of [first, last]: a unit of kind 1 for
  // the finder found (segment position 1 forward and 4 backward for
  // Omnidirectional, 0 for the others).
  bool DecodeFragment(FragmentContext& ctx, int first, int last, std::vector<int32_t>& out,
                      int ignored, bool forward, bool reverseEdges) const override;
  // DataBar has no table pre-selection.
  bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                const int32_t* subWidths, int widthCount,
                                const int32_t* rankOrder, int key, OnedCandidates& out,
                                bool& fullSearch) const override;
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;

  // 2n element widths from the pair sums.
  virtual void NormalizeElementWidths(const int32_t* pairSums, int32_t* widths, int total,
                                      int pairs) const;
  virtual int32_t GetCharacterValue(int group, int32_t evenValue, int32_t oddValue,
                                    int segmentPosition) const = 0;
  // Rows of five module widths and their count.
  virtual FinderRows GetFinderTable(int& rows) const = 0;

 private:
  bool SearchOmnidirectionalFinder(FragmentContext& ctx, int first, int last, bool forward,
                                   OnedPattern& found) const;
  bool SearchGeneralFinder(FragmentContext& ctx, int first, int last, bool forward,
                           OnedPattern& found) const;
};

// The character window's chosen candidate of a DataBar unit (leading
// candidates with a non-zero score, at most three; the choice list when
// there are several); null for a unit without candidates.
const OnedPattern* ChooseDatabarCandidate(const OnedUnit& unit, ChoiceReader& reader);

}  // namespace qvcode
