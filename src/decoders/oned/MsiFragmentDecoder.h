#pragma once
// MSI (Modified Plessey) from unit chains: a digit is four bits of one bar
// and one space each (1 = two modules of bar and one of space, 0 the
// reverse), twelve modules in all. The check-digit scheme comes from the
// reader's per-format record for MSI (modulo 10 without one).

#include <cstdint>
#include <string>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

// MSICodeCheckDigitCalculation values.
enum : int32_t {
  MSICCDC_NO_CHECK_DIGIT = 1,
  MSICCDC_MOD_10 = 2,
  MSICCDC_MOD_11 = 4,
  MSICCDC_MOD_1110 = 8,
  MSICCDC_MOD_1010 = 16,
};

class QCXMSICodeFragmentDecoder : public QCXIFragmentDecoder {
 public:
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  // MSI has no pre-selection: always false.
  bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                const int32_t* subWidths, int widthCount,
                                const int32_t* rankOrder, int key, OnedCandidates& out,
                                bool& fullSearch) const override;
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  // The check digits at the end of the text under the scan state's MSI mode.
  bool VerifyResult(const OnedScanState& scan, const std::string& text,
                    int checksum) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
};

const QCXMSICodeFragmentDecoder& MsiFragmentDecoder();

// The check-digit mode of the scan state's MSI record (modulo 10 without one).
int32_t MsiCheckDigitMode(const OnedScanState& scan);
// Whether `text` ends in valid check digits of `mode`.
bool CheckMsiCheckDigits(const std::string& text, int32_t mode);

// Reads the bits of an MSI chain (start guard, digits, stop guard in the
// scan state's chain) by where each bar's centre lies in its bit cell, on a
// grid of cells fitted over the whole symbol: blur draws the edge between a
// bit's bar and space towards the middle of their pair inside a run of
// equal bits, but moves no bar's centre. `places` holds the start and end of
// every run along the line (one per run of the fragment, any unit). The
// digit of every unit goes first, the digit with its weakest bit read the
// other way second where that bit lies near the cut. False, and nothing
// changed, when the bars stray from any grid or a digit reads as no digit.
bool RankMsiDigitsByBarPlaces(OnedScanState& scan, const OnedEdge* places, int placeCount);
// Whether the start guard's bar and space of the scan state's MSI chain
// span three modules of the symbol's mean module, as every bit's bar and
// space do (blur and ink spread move only the edge between them). `places`
// as for RankMsiDigitsByBarPlaces.
bool MsiStartGuardFits(const OnedScanState& scan, const OnedEdge* places, int placeCount);
// Starts the scan state's chain with a start guard unit on runs `first`
// and `first` + 1 and a stop guard unit on runs `last` - 2 to `last`, their
// scores unset (RankMsiDigitsByBarPlaces scores them by the grid's fit).
bool AppendMsiGuardUnits(OnedScanState& scan, int first, int last);
// Appends `count` digit units of eight runs each from run `firstRun` on to
// the scan state's chain, their digits unread (for RankMsiDigitsByBarPlaces).
void AppendMsiDigitUnits(OnedScanState& scan, int firstRun, int count);

}  // namespace qvcode
