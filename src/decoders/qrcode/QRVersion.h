#pragma once
// Symbol versions of the QR Code family: Micro QR Code M1..M4 (numbers -1 to
// -4), QR Code Model 2 versions 1..40 and QR Code Model 1 versions 1..14
// (numbers 41 to 54), each with its alignment pattern centres and, per
// error-correction level, the split of its codewords into blocks. Also the
// four level records and the version-information codes. Built at load,
// read-only afterwards.

#include <cstdint>
#include <vector>

#include "decoders/common/ECBlocks.h"
#include "foundation/QVObjectBase.h"

namespace qvcode {
namespace qrcode {

using ECB = qvcode::ECB;
using ECBlocks = qvcode::ECBlocks;

class QRECLevel {
 public:
  int32_t m_ordinal;   // index into QRVersion::m_ecBlocks
  int32_t m_bits;      // two-bit code of the format information
  const char* m_name;  // "L", "M", "Q", "H"

  static const QRECLevel L;
  static const QRECLevel M;
  static const QRECLevel Q;
  static const QRECLevel H;
};

// By the two-bit format code: [0] M, [1] L, [2] H, [3] Q.
extern const QRECLevel* const QRECLevelForBits[4];
// Null for codes outside 0..3.
const QRECLevel* QRECLevelFromBits(int32_t bits);

class QRVersion : public quenvale::QVObjectBase {
 public:
  // A null level entry marks a level the symbol does not have.
  QRVersion(int32_t versionNumber, std::vector<int32_t> alignmentPatternCenters,
            quenvale::ObjectRef ecBlocksL, quenvale::ObjectRef ecBlocksM,
            quenvale::ObjectRef ecBlocksQ, quenvale::ObjectRef ecBlocksH, bool isMicro);

  bool IsModel1() const { return m_versionNumber > 40; }
  // Modules per side: 11, 13, 15, 17 for M1..M4; 17 + 4 v for Model 2 and Model 1.
  int32_t DimensionForVersion() const;
  // The level's blocks, or null where the symbol has no such level.
  const ECBlocks* ECBlocksFor(const QRECLevel& level) const;
  // Error-correction codewords of one block of the level (0 without the level).
  int32_t ECCodewordsPerBlock(const QRECLevel& level) const;
  // Data codewords of the whole level (0 without the level).
  int32_t DataCodewords(const QRECLevel& level) const;

  int32_t m_versionNumber;
  std::vector<int32_t> m_alignmentPatternCenters;
  quenvale::ObjectRef m_ecBlocks[4];  // [0] L, [1] M, [2] Q, [3] H
  int32_t m_totalCodewords;
  bool m_isMicro;
};

// M1..M4, Model 2 versions 1..40, Model 1 versions 1..14: 58 entries.
extern std::vector<quenvale::ObjectRef> QRVersionTable;
extern int32_t QRVersionCount;
int32_t BuildQRVersionTable();
// Appends the 58 versions to table; the load-time table is built by it.
int32_t AppendQRVersions(std::vector<quenvale::ObjectRef>& table);

// Version information of Model 2 versions 7..40: the version number and the
// 12 check bits of BCH(18,6).
extern const uint32_t QRVersionInfoCodes[34];
extern const int32_t QRVersionInfoCount;

// Lookups; null for numbers, sizes or codes that name no version.
const QRVersion* QRVersionForNumber(int32_t versionNumber);
// Model 2 by modules per side (21, 25, ..., 177).
const QRVersion* QRModel2VersionForDimension(int32_t dimension);
// Model 2 version 7..40 from read version information, allowing up to three
// wrong bits.
const QRVersion* QRDecodeVersionInformation(uint32_t versionBits);

}  // namespace qrcode
}  // namespace qvcode
