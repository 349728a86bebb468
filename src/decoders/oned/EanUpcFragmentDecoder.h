#pragma once
// EAN-13, EAN-8, UPC-A and UPC-E from unit chains: four-element digit
// patterns of seven modules, the leading EAN-13 digit and the UPC-E check
// digit from the parity of the left-half digits.

#include <string>

#include "decoders/oned/FragmentDecoder.h"

namespace qvcode {

class QCXEanUpcFragmentDecoder : public QCXIFragmentDecoder {
 public:
  bool DecodeCharacterWindow(const FragmentContext& ctx, const int32_t* subWidths,
                             const int32_t* widths, int widthCount, bool& firstFlag,
                             bool& secondFlag, int& windowCounter, OnedUnit& unit,
                             OnedUnit& secondUnit) const override;
  bool MatchCharacterCandidates(const FragmentContext& ctx, const int32_t* widths,
                                const int32_t* subWidths, int widthCount,
                                const int32_t* rankOrder, int key, OnedCandidates& out,
                                bool& fullSearch) const override;
  // flag set: the ten L patterns; clear: L patterns then G patterns (20 rows).
  void GetPatternTables(OnedPatternTable& out, bool flag) const override;
  bool CheckGuardKinds(const OnedScanState& scan) const override;
  int AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx, const int32_t* widths,
                         int widthCount, int newScore, const int32_t* excluded,
                         const float* ratio, bool reverseEdges) const override;
  bool DecodeCharactersToText(OnedScanState& scan, const std::vector<int32_t>& choices,
                              OnedChainText& out) const override;
  bool VerifyResult(const OnedScanState& scan, const std::string& text,
                    int checksum) const override;
  void InitDecodeState(const FragmentContext& ctx, OnedPattern& guard,
                       bool forward) const override;
};

// The one decoder object.
const QCXEanUpcFragmentDecoder& EanUpcFragmentDecoder();

// Puts the leading EAN-13 digit given by the left-half parity (bit 5 = first
// digit, 1 = G pattern) in front of the text; false for a parity outside the table.
bool InsertEan13LeadingDigit(std::string& text, int parity);
// Modulo-10 check with weight 3 on every second digit from the second-to-last.
bool CheckEanUpcCheckDigit(const std::string& text);
// "0" + six digits + check digit to the twelve-digit UPC-A text ("" when malformed).
std::string ExpandUpcE(const std::string& upcE);

// Parity tables (bit 5 = first left-half digit, 1 = G pattern).
extern const int32_t kEan13LeadingDigitParity[10];
extern const int32_t kUpcECheckDigitParity[10];

}  // namespace qvcode
