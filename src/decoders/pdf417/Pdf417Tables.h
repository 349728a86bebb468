#pragma once
// Support data of a PDF417 decoder, built at load: the powers of 900 as
// decimal integers (numeric compaction turns base-900 codewords into decimal
// digits), the prime fields of PDF417's error correction (929 elements) and
// DotCode's (113 elements), and the element widths of codeword patterns.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/QVObjectBase.h"

namespace qvcode {
namespace pdf417 {

// A non-negative integer as decimal digits, least significant first; zero is
// the single digit 0 and no other value has a leading zero digit.
class DecimalBigInt {
 public:
  DecimalBigInt() : m_digits{0} {}
  // A value of 0 or less gives the single digit 0.
  void Assign(int64_t value);
  // Multiplies in place; a factor of 0 or less gives 0.
  void MultiplyBy(int32_t factor);

  std::vector<uint8_t> m_digits;
};

// 900^k for k = 0 .. 15.
constexpr int kExp900Count = 16;
extern DecimalBigInt Exp900Table[kExp900Count];
void BuildExp900Table();

// The prime field of m_modulus elements with generator 3.
class ModulusGF : public quenvale::QVObjectBase {
 public:
  explicit ModulusGF(int32_t modulus);

  bool IsElement(int32_t a) const { return a >= 0 && a < m_modulus; }
  // Arithmetic on elements; operands outside the field give -1.
  int32_t Add(int32_t a, int32_t b) const;
  int32_t Subtract(int32_t a, int32_t b) const;
  int32_t Multiply(int32_t a, int32_t b) const;
  // -1 for 0 and for values outside the field.
  int32_t Inverse(int32_t a) const;

  std::vector<int32_t> m_expTable;  // 3^i mod m_modulus
  std::vector<int32_t> m_logTable;  // inverse of m_expTable; m_logTable[0] means nothing
  int32_t m_modulus;
};

extern const ModulusGF Pdf417Field;      // 929 elements
extern const ModulusGF ModulusField113;  // 113 elements

// A codeword pattern is 17 modules as a 17-bit value, bit 16 the first
// module (a bar), bit 0 the last (a space), a set bit a bar module.
constexpr int kPatternModules = 17;
constexpr int kPatternElements = 8;
// The widths of the pattern's eight elements in symbol order (bar, space,
// ..., space); false for a value that is no pattern of 4 bars and 4 spaces
// over 17 modules.
bool Pdf417ElementWidthsOf(int32_t pattern, int32_t (&widths)[kPatternElements]);
// The pattern of eight widths, or -1 when they do not sum to 17 or an
// element is narrower than 1.
int32_t Pdf417PatternOf(const int32_t (&widths)[kPatternElements]);
// ISO/IEC 15438's cluster number (E1 - E3 + E5 - E7 + 9) mod 9 over the bar widths.
int32_t Pdf417ClusterOf(const int32_t (&widths)[kPatternElements]);

}  // namespace pdf417
}  // namespace qvcode
