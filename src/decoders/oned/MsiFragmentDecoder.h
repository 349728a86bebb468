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

}  // namespace qvcode
