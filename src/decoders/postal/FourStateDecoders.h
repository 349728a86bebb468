#pragma once
// Decoders of four-state postal symbols: Australia Post customer barcodes,
// the USPS Intelligent Mail barcode and the Royal Mail 4-State Customer Code.
// The caller has found the symbol and classified its bars; a decoder turns
// the bars, in reading order, into text. Each decoder is one stateless
// static object.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QVObjectBase.h"

namespace quenvale {
namespace qcx {

// Bar states.
enum : int32_t {
  kBarFull = 0,       // ascender and descender
  kBarAscender = 1,   // ascender only
  kBarDescender = 2,  // descender only
  kBarTracker = 3,    // tracker only
};

// One bar. A half-turn of the symbol exchanges states 1 and 2 and the flags.
struct FourStateBar {
  int32_t state;
  int32_t hasAscender;   // 1 when the bar reaches the ascender zone, else 0
  int32_t hasDescender;  // 1 when the bar reaches the descender zone, else 0
};

class QCXMultiFourStateBarcodeDecoder : public QVObjectBase {
 public:
  // Appends the decoded text to result and returns true, or returns false
  // with result untouched. bars may be rewritten (see each decoder);
  // encodingTable and reversed are read by the decoders that need them.
  virtual bool Decode(std::string& result, std::vector<FourStateBar>& bars,
                      const std::string& encodingTable, bool& reversed) const = 0;
};

// 37, 52 or 67 bars. Two errored symbols are corrected and the bar list is
// then rewritten with the corrected states. encodingTable's first letter
// "C" or "N" selects how the customer information of 52 and 67-bar symbols
// is read; empty reads none. Text: FF,DDDDDDDD[customer],pp pp pp pp.
class QCXAustralianPostDecoder : public QCXMultiFourStateBarcodeDecoder {
 public:
  bool Decode(std::string& result, std::vector<FourStateBar>& bars,
              const std::string& encodingTable, bool& reversed) const override;
};

// 65 bars, read from the two flags. A reading that fails is tried again
// upside down (reversed becomes true; the list is then left reversed with
// states 1 and 2 exchanged). Text: the 20-digit tracking code followed by
// the routing code of 0, 5, 9 or 11 digits.
class QCXUSPSIntelligentMailDecoder : public QCXMultiFourStateBarcodeDecoder {
 public:
  bool Decode(std::string& result, std::vector<FourStateBar>& bars,
              const std::string& encodingTable, bool& reversed) const override;
};

// Start bar, four bars per character, the check character, stop bar. Text:
// the characters without the check character.
class QCXUKRoyalMailDecoder : public QCXMultiFourStateBarcodeDecoder {
 public:
  bool Decode(std::string& result, std::vector<FourStateBar>& bars,
              const std::string& encodingTable, bool& reversed) const override;
};

const QCXAustralianPostDecoder& AustralianPostDecoder();
const QCXUSPSIntelligentMailDecoder& USPSIntelligentMailDecoder();
const QCXUKRoyalMailDecoder& UKRoyalMailDecoder();

// The character tables of the Intelligent Mail barcode as the table
// generation procedure of USPS-B-3200 produces them: the 1287 13-bit values
// with five bits set, then the 78 with two bits set.
const std::vector<uint16_t>& IntelligentMailTable5Of13();
const std::vector<uint16_t>& IntelligentMailTable2Of13();
// Which character (0 = A .. 9 = J) and bit the descender and the ascender of
// bar 0 .. 64 carry; false for other bars.
bool IntelligentMailBarBits(int bar, int& descenderCharacter, int& descenderBit,
                            int& ascenderCharacter, int& ascenderBit);
// Frame check sequence over 13 bytes (the first contributes its six low bits).
uint32_t CalcIntelligentMailCrc11(const uint8_t* bytes);

// Australia Post character tables: two bars per digit, three per C-table
// character (A-Z, a-z, 0-9, blank, "#"). -1 / 0 where nothing is encoded.
int AusPostNTableDigit(int first, int second);
char AusPostCTableCharacter(int b0, int b1, int b2);

}  // namespace qcx
}  // namespace quenvale
