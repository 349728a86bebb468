/*
 * Turns the format bits, mask references and mode indicators read from a QR symbol into values a
 * decoder can use. A format code is matched against one of three tables of 32 valid codes, a mask
 * reference selects an object in a table filled during static initialization, and a mode indicator
 * selects a record whose count width depends on the version. Failed lookups give -1 or a null
 * pointer, so callers have to check before use.
 */
#include "decoders/qrcode/QRFormat.h"

namespace qvcode {
namespace qrcode {

using quenvale::ObjectRef;

// Row d is the check-coded value of d XORed with the mask, so row 0 is the bare mask and row 1 is
// 0x0537 ^ 0x5412 = 0x5125.
const int32_t FormatInfoLookupQR[32][2] = {
    {0x5412, 0}, {0x5125, 1}, {0x5E7C, 2}, {0x5B4B, 3}, {0x45F9, 4}, {0x40CE, 5}, {0x4F97, 6}, {0x4AA0, 7},
    {0x77C4, 8}, {0x72F3, 9}, {0x7DAA, 10}, {0x789D, 11}, {0x662F, 12}, {0x6318, 13}, {0x6C41, 14}, {0x6976, 15},
    {0x1689, 16}, {0x13BE, 17}, {0x1CE7, 18}, {0x19D0, 19}, {0x0762, 20}, {0x0255, 21}, {0x0D0C, 22}, {0x083B, 23},
    {0x355F, 24}, {0x3068, 25}, {0x3F31, 26}, {0x3A06, 27}, {0x24B4, 28}, {0x2183, 29}, {0x2EDA, 30}, {0x2BED, 31},
};
const int32_t FormatInfoLookupModel1[32][2] = {
    {0x2825, 0}, {0x2D12, 1}, {0x224B, 2}, {0x277C, 3}, {0x39CE, 4}, {0x3CF9, 5}, {0x33A0, 6}, {0x3697, 7},
    {0x0BF3, 8}, {0x0EC4, 9}, {0x019D, 10}, {0x04AA, 11}, {0x1A18, 12}, {0x1F2F, 13}, {0x1076, 14}, {0x1541, 15},
    {0x6ABE, 16}, {0x6F89, 17}, {0x60D0, 18}, {0x65E7, 19}, {0x7B55, 20}, {0x7E62, 21}, {0x713B, 22}, {0x740C, 23},
    {0x4968, 24}, {0x4C5F, 25}, {0x4306, 26}, {0x4631, 27}, {0x5883, 28}, {0x5DB4, 29}, {0x52ED, 30}, {0x57DA, 31},
};
const int32_t FormatInfoLookupMicroQR[32][2] = {
    {0x4445, 0}, {0x4172, 1}, {0x4E2B, 2}, {0x4B1C, 3}, {0x55AE, 4}, {0x5099, 5}, {0x5FC0, 6}, {0x5AF7, 7},
    {0x6793, 8}, {0x62A4, 9}, {0x6DFD, 10}, {0x68CA, 11}, {0x7678, 12}, {0x734F, 13}, {0x7C16, 14}, {0x7921, 15},
    {0x06DE, 16}, {0x03E9, 17}, {0x0CB0, 18}, {0x0987, 19}, {0x1735, 20}, {0x1202, 21}, {0x1D5B, 22}, {0x186C, 23},
    {0x2508, 24}, {0x203F, 25}, {0x2F66, 26}, {0x2A51, 27}, {0x34E3, 28}, {0x31D4, 29}, {0x3E8D, 30}, {0x3BBA, 31},
};
const int32_t BitsSetInHalfByte[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
const int32_t MicroQRMaskReferences[4] = {1, 4, 6, 7};

namespace {
int32_t BitsSet(int32_t v) {
  int32_t n = 0;
  // The unsigned copy lets the shift bring in zeros, so the loop also ends for a negative v. For
  // 0x537 the half bytes give 3 + 2 + 2 = 7.
  for (uint32_t u = static_cast<uint32_t>(v); u != 0; u >>= 4) n += BitsSetInHalfByte[u & 0xF];
  return n;
}
}  // namespace

int32_t DecodeFormatInformation(const int32_t (&lookup)[32][2], int32_t read1, int32_t read2) {
  // Codes lie at least seven bits apart, so three wrong bits still name one.
  int32_t best = -1, bestDistance = 4;
  for (const auto& entry : lookup) {
    for (int32_t read : {read1, read2}) {
      // A read with a bit set above the low 15, such as -1, gets 15 added and can never come under
      // the limit of 4, so one unusable copy leaves the decision to the other.
      const int32_t d = BitsSet((read ^ entry[0]) & 0x7FFF) + ((read & ~0x7FFF) != 0 ? 15 : 0);
      // The closest pair of read and code wins; on equal distances the earlier table row stays.
      // For read1 = 0x5413, one bit from 0x5412, the distance is 1 and the result 0 unless read2
      // matches another code exactly.
      if (d < bestDistance) {
        bestDistance = d;
        best = entry[1];
      }
    }
  }
  return best;
}

int32_t AppendDataMasks(std::vector<ObjectRef>& table) {
  // The order of these calls is the numbering that DataMaskForReference relies on, and it holds
  // only if the table starts out empty.
  table.emplace_back(new DataMask000);
  table.emplace_back(new DataMask001);
  table.emplace_back(new DataMask010);
  table.emplace_back(new DataMask011);
  table.emplace_back(new DataMask100);
  table.emplace_back(new DataMask101);
  table.emplace_back(new DataMask110);
  table.emplace_back(new DataMask111);
  return static_cast<int32_t>(table.size());
}

std::vector<ObjectRef> DataMaskTable;
int32_t BuildDataMaskTable() { return AppendDataMasks(DataMaskTable); }
// Initializing this count is what fills the table at load. It must stay below DataMaskTable,
// because objects in one source file are initialized in order of definition.
int32_t DataMaskCount = BuildDataMaskTable();

const DataMask* DataMaskForReference(int32_t reference) {
  if (reference < 0 || reference >= static_cast<int32_t>(DataMaskTable.size())) return nullptr;
  return DataMaskTable[reference].As<DataMask>();
}

// ---------------------------------------------------------------------------
// Modes

const QRMode QRMode::TERMINATOR{{0, 0, 0}, 0, "TERMINATOR"};
const QRMode QRMode::NUMERIC{{10, 12, 14}, 1, "NUMERIC"};
const QRMode QRMode::ALPHANUMERIC{{9, 11, 13}, 2, "ALPHANUMERIC"};
// Width 0 means that no character count follows the indicator, unlike -1, which CharacterCountBits
// returns for an invalid version.
const QRMode QRMode::STRUCTURED_APPEND{{0, 0, 0}, 3, "STRUCTURED_APPEND"};
const QRMode QRMode::BYTE{{8, 16, 16}, 4, "BYTE"};
const QRMode QRMode::FNC1_FIRST_POSITION{{0, 0, 0}, 5, "FNC1_FIRST_POSITION"};
const QRMode QRMode::ECI{{0, 0, 0}, 7, "ECI"};
const QRMode QRMode::KANJI{{8, 10, 12}, 8, "KANJI"};
const QRMode QRMode::FNC1_SECOND_POSITION{{0, 0, 0}, 9, "FNC1_SECOND_POSITION"};
const QRMode QRMode::HANZI{{8, 10, 12}, 13, "HANZI"};

int32_t QRMode::CharacterCountBits(int32_t versionNumber) const {
  if (versionNumber < 1 || versionNumber > 40) return -1;
  // For NUMERIC, version 9 gives 10 bits, version 10 gives 12 and version 27 gives 14.
  return m_characterCountBits[versionNumber <= 9 ? 0 : versionNumber <= 26 ? 1 : 2];
}

const QRMode* QRModeForBits(int32_t bits) {
  static const QRMode* const kByBits[16] = {
      &QRMode::TERMINATOR, &QRMode::NUMERIC, &QRMode::ALPHANUMERIC, &QRMode::STRUCTURED_APPEND,
      &QRMode::BYTE, &QRMode::FNC1_FIRST_POSITION, nullptr, &QRMode::ECI, &QRMode::KANJI,
      &QRMode::FNC1_SECOND_POSITION, nullptr, nullptr, nullptr, &QRMode::HANZI, nullptr, nullptr};
  if (bits < 0 || bits > 15) return nullptr;
  return kByBits[bits];
}

const MicroQRMode MicroQRMode::TERMINATOR{{0, 0, 0, 0}, 0, "TERMINATOR"};
const MicroQRMode MicroQRMode::NUMERIC{{3, 4, 5, 6}, 1, "NUMERIC"};
const MicroQRMode MicroQRMode::ALPHANUMERIC{{-1, 3, 4, 5}, 2, "ALPHANUMERIC"};
const MicroQRMode MicroQRMode::BYTE{{-1, -1, 4, 5}, 4, "BYTE"};
const MicroQRMode MicroQRMode::KANJI{{-1, -1, 3, 4}, 8, "KANJI"};
const MicroQRMode MicroQRMode::HANZI{{-1, -1, 3, 4}, 13, "HANZI"};

int32_t MicroQRMode::CharacterCountBits(int32_t versionNumber) const {
  if (versionNumber < -4 || versionNumber > -1) return -1;
  // Maps -1..-4 to 0..3, so NUMERIC in M3 (-3) reads position 2 and gives 5 bits.
  return m_characterCountBits[-versionNumber - 1];
}

// Expects the QR Code indicator. Micro QR's own shorter indicators must be translated first: there
// 1 means alphanumeric, but here it finds NUMERIC. Unknown values give null.
const MicroQRMode* MicroQRModeForBits(int32_t bits) {
  for (const MicroQRMode* m : {&MicroQRMode::TERMINATOR, &MicroQRMode::NUMERIC, &MicroQRMode::ALPHANUMERIC,
                               &MicroQRMode::BYTE, &MicroQRMode::KANJI, &MicroQRMode::HANZI})
    if (m->m_bits == bits) return m;
  return nullptr;
}

}  // namespace qrcode
}  // namespace qvcode
