#pragma once
// Abstract base of the one-dimensional fragment decoders and the fragment
// flow. A decoder is one stateless static object; everything a decode
// changes lives in the context, the settings and the scan state.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decoders/oned/OnedRecords.h"

namespace qvcode {

// What a chain decode yields.
struct OnedChainText {
  std::string text;        // display text
  std::string secondText;  // EAN/UPC: a copy of the text; Code 128: raw bytes ("{GS}" as byte 29)
  std::vector<int32_t> modules;  // module widths of every element, in reading order
  int32_t minScore = 0;
  int32_t averageScore = 0;
  // Code 128: a code-set change stood just before the check character.
  bool setChangeBeforeCheck = false;
  // Code 39: read as Code 39 Extended (full-ASCII pairs combined, or the
  // settings leave no plain reading).
  bool fullAscii = false;
  // GS1 DataBar: the symbol announces a linked two-dimensional component.
  bool linkage = false;
};

class QCXIFragmentDecoder : public quenvale::QVObjectBase {
 public:
  // Guard units at one end of the fragment [first, last] (run indices), or in
  // chain mode one character window there. Indices of new units go to `out`.
  virtual bool DecodeFragment(FragmentContext& ctx, int first, int last,
                              std::vector<int32_t>& out, int ignored, bool forward,
                              bool reverseEdges) const;
  virtual bool FindThreeModuleGuards(const OnedRun* runs, OnedScanState& scan, int first,
                                     int last, std::vector<int32_t>& out, bool forward) const;
  // `guard` carries the block's base row and, from InitDecodeState, the row
  // index within the block; `elementCounts` the element count per row.
  virtual bool MatchGuardPattern(const FragmentContext& ctx, const int32_t* widths,
                                 const int32_t* subWidths, int widthCount, int start,
                                 const OnedPattern& guard, OnedCandidates& out, int direction,
                                 bool forward, const int32_t* elementCounts) const;
  virtual bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                                     const int32_t* widths, int widthCount, bool& firstFlag,
                                     bool& secondFlag, int& windowCounter, OnedUnit& unit,
                                     OnedUnit& secondUnit) const = 0;
  virtual bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                        const int32_t* subWidths, int widthCount,
                                        const int32_t* rankOrder, int key,
                                        OnedCandidates& out, bool& fullSearch) const = 0;
  virtual void GetPatternTables(OnedPatternTable& out, bool flag) const = 0;
  virtual bool CheckGuardKinds(const OnedScanState& scan) const;
  // Alternative rows for a window; `excluded` holds three row values (-1 for none)
  // or is null, `ratio` five pair measures in modules or zeros.
  virtual int AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx,
                                 const int32_t* widths, int widthCount, int newScore,
                                 const int32_t* excluded, const float* ratio,
                                 bool reverseEdges) const;
  virtual void CodewordToCharacters(OnedPattern& pattern, int codeSet, bool extended) const;
  // `choices` picks among the alternatives of every unit that has more than one.
  virtual bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                                      OnedChainText& out) const;
  virtual bool VerifyResult(const OnedScanState& scan, const std::string& text,
                            int checksum) const;
  virtual void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                               bool forward) const;
  virtual std::pair<int, int> FindQuietZoneBound(const OnedRun* runs, int first, int last,
                                                 bool forward, uint64_t format,
                                                 int divisor) const;
  // Writes the guard score of the runs (first bar to last bar) into record[2].
  virtual void ScoreStartStopGuards(const OnedRun* runs, int runCount, int32_t* record,
                                    uint64_t format, bool flag) const;
  virtual void ClearVector(std::vector<int32_t>& vector) const;
};

// One character window of a chain (chain mode), appended to the scan state's
// units and to `chain`. direction 1 reads [first, first + F - 1], -1 ends at `last`.
bool AssembleFragment(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                      bool reverseEdges, int first, int last, std::vector<int32_t>& chain,
                      int direction);

// Alternatives of a unit: the leading candidates with a non-zero score of its
// first array, then those of its second.
int CountAlternatives(const OnedUnit& unit);
// The choice-th alternative in that order (null when out of range).
const OnedPattern* SelectAlternative(const OnedUnit& unit, int choice);
OnedPattern* SelectAlternative(OnedUnit& unit, int choice);

// A row found by AssembleCharacters: score, raw score and runs of the list's
// first candidate when the list held candidates before (firstNew > 0), else
// `newScore` and no runs.
OnedPattern MakeAssembledCandidate(const int32_t* row, int elements, int value, int newScore,
                                   const OnedCandidates& list, size_t firstNew);
// Two points off a candidate whose first adjacent pair has one element exactly
// on its modules (10 units each) and the other, of one module, measured
// `oneAsTwo`, or, of two modules, measured `twoAsOne`.
void PenaliseSwappedElement(OnedPattern& candidate, const int32_t* widths, int oneAsTwo,
                            int twoAsOne);

// Reads a caller's choice list, one value per unit with several alternatives.
class ChoiceReader {
 public:
  explicit ChoiceReader(const std::vector<int32_t>& choices) : m_choices(choices) {}
  // The alternative for a unit with `alternatives` candidates: the next value,
  // or 0 when the list is exhausted or the value is out of range.
  int Next(int alternatives);

 private:
  const std::vector<int32_t>& m_choices;
  size_t m_next = 0;
};

// Minimum and average score of a chain's chosen alternatives: the average
// counts only scores other than 100 (100 when there are none).
struct ChainScores {
  int32_t minScore = 100;
  int64_t sum = 0;
  int count = 0;
  int32_t Average() const { return count > 0 ? static_cast<int32_t>(sum / count) : 100; }
};
// The alternative the choice list picks for an inner unit of a chain (the
// next choice when the unit has several), counted into the scores; null for
// a unit without alternatives.
OnedPattern* ChooseChainAlternative(OnedUnit& unit, ChoiceReader& reader, ChainScores& scores);

// Pre-selection through the decoder, then the full search when asked; fills
// the unit's first candidate array. True when a candidate was kept.
bool SearchCharacterRows(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx,
                         const int32_t* widths, const int32_t* subWidths, int widthCount,
                         OnedUnit& unit, const int32_t* rankOrder, int key);

// The character window of a two-width symbology whose characters begin and
// end with a bar (Code 39: 5 bars and 4 spaces, Codabar: 4 and 3): its bars
// and spaces ranked widest first, then SearchCharacterRows without a key.
bool SearchRankedCharacterRows(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx,
                               const int32_t* widths, const int32_t* subWidths, int widthCount, int bars,
                               OnedUnit& unit);

// Code 39 (and Extended), Codabar, ITF and Industrial 2 of 5: narrow and wide
// reference widths instead of module counts.
bool IsTwoWidthFormat(uint64_t format);

}  // namespace qvcode
