#pragma once
// Format information of QR Code Model 2, Model 1 and Micro QR Code, the
// eight data masks and the data-mode records of QR Code and Micro QR Code.
// Constant from load on.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QVObjectBase.h"

namespace qvcode {
namespace qrcode {

// A format-information code: five data bits, the ten check bits of
// BCH(15,5) with generator 0x537, the whole XORed with the kind's mask.
constexpr int32_t FormatInfoMaskQR = 0x5412;
constexpr int32_t FormatInfoMaskModel1 = 0x2825;
constexpr int32_t FormatInfoMaskMicroQR = 0x4445;
// (masked code, data) for data 0..31.
extern const int32_t FormatInfoLookupQR[32][2];
extern const int32_t FormatInfoLookupModel1[32][2];
extern const int32_t FormatInfoLookupMicroQR[32][2];
extern const int32_t BitsSetInHalfByte[16];
// Mask reference used by Micro QR mask pattern 0..3.
extern const int32_t MicroQRMaskReferences[4];

// The five data bits of the code nearest to the read one (either of the two
// copies a symbol carries), or -1 when none lies within three bits.
int32_t DecodeFormatInformation(const int32_t (&lookup)[32][2], int32_t read1, int32_t read2);

class DataMask : public quenvale::QVObjectBase {
 public:
  // True where the mask inverts the module in row i, column j.
  virtual bool IsMaskedModule(uint64_t i, uint64_t j) const = 0;
};

// Class names carry the mask reference in base 2.
class DataMask000 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return (i + j) % 2 == 0; }
};
class DataMask001 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t) const override { return i % 2 == 0; }
};
class DataMask010 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t, uint64_t j) const override { return j % 3 == 0; }
};
class DataMask011 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return (i + j) % 3 == 0; }
};
class DataMask100 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return (i / 2 + j / 3) % 2 == 0; }
};
class DataMask101 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return (i * j) % 2 + (i * j) % 3 == 0; }
};
class DataMask110 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return ((i * j) % 2 + (i * j) % 3) % 2 == 0; }
};
class DataMask111 : public DataMask {
 public:
  bool IsMaskedModule(uint64_t i, uint64_t j) const override { return ((i + j) % 2 + (i * j) % 3) % 2 == 0; }
};

// Position k holds the mask of reference k.
extern std::vector<quenvale::ObjectRef> DataMaskTable;
extern int32_t DataMaskCount;
int32_t BuildDataMaskTable();
int32_t AppendDataMasks(std::vector<quenvale::ObjectRef>& table);
// Null for references outside 0..7.
const DataMask* DataMaskForReference(int32_t reference);

class QRMode {
 public:
  // Character-count width for a Model 2 version 1..40; -1 for other numbers.
  int32_t CharacterCountBits(int32_t versionNumber) const;

  int32_t m_characterCountBits[3];  // versions 1-9, 10-26, 27-40
  int32_t m_bits;                   // four-bit mode indicator
  std::string m_name;

  static const QRMode TERMINATOR, NUMERIC, ALPHANUMERIC, STRUCTURED_APPEND, BYTE,
      FNC1_FIRST_POSITION, ECI, KANJI, FNC1_SECOND_POSITION, HANZI;
};
// Null for indicators without a mode (6, 10, 11, 12, 14, 15) and outside 0..15.
const QRMode* QRModeForBits(int32_t bits);

class MicroQRMode {
 public:
  // Width in symbol M1..M4 (version numbers -1..-4); -1 where the mode is
  // not available or the number is no Micro QR version.
  int32_t CharacterCountBits(int32_t versionNumber) const;

  int32_t m_characterCountBits[4];  // M1, M2, M3, M4; -1 where not available
  int32_t m_bits;                   // the QR Code mode indicator of the same mode
  std::string m_name;

  static const MicroQRMode TERMINATOR, NUMERIC, ALPHANUMERIC, BYTE, KANJI, HANZI;
};
const MicroQRMode* MicroQRModeForBits(int32_t bits);

}  // namespace qrcode
}  // namespace qvcode
