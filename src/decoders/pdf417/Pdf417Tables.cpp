/*
 * Precomputes powers of 900 as decimal digit strings and exponent and logarithm tables for two
 * prime fields, so that later arithmetic is mostly lookups. Each power is the previous entry
 * multiplied by 900, digit by digit. Field multiplication and inversion go through the logarithms,
 * while addition and subtraction work directly on the residues. Separate stateless functions
 * convert codeword patterns to element widths and back.
 */
#include "decoders/pdf417/Pdf417Tables.h"

namespace qvcode {
namespace pdf417 {

void DecimalBigInt::Assign(int64_t value) {
  m_digits.clear();
  for (; value > 0; value /= 10) m_digits.push_back(static_cast<uint8_t>(value % 10));
  if (m_digits.empty()) m_digits.push_back(0);
}

void DecimalBigInt::MultiplyBy(int32_t factor) {
  if (factor <= 0) {
    m_digits.assign(1, 0);
    return;
  }
  // Every product is formed before a digit is written; the carry of the
  // last becomes the new leading digits.
  std::vector<int64_t> products(m_digits.size());
  for (size_t i = 0; i < m_digits.size(); ++i) products[i] = static_cast<int64_t>(factor) * m_digits[i];
  int64_t carry = 0;
  m_digits.clear();
  // Stops before the top digit, whose product is split below: 900 times 900 has products 0, 0,
  // 8100 and ends as digits 0, 0, 0, 0, 1, 8.
  for (size_t i = 0; i + 1 < products.size(); ++i) {
    m_digits.push_back(static_cast<uint8_t>((carry + products[i]) % 10));
    carry = (carry + products[i]) / 10;
  }
  for (int64_t rest = carry + (products.empty() ? 0 : products.back()); rest > 0; rest /= 10)
    m_digits.push_back(static_cast<uint8_t>(rest % 10));
  // A zero value keeps its single digit; no leading zero otherwise.
  while (m_digits.size() > 1 && m_digits.back() == 0) m_digits.pop_back();
  if (m_digits.empty()) m_digits.push_back(0);
}

DecimalBigInt Exp900Table[kExp900Count];

void BuildExp900Table() {
  for (DecimalBigInt& e : Exp900Table) e.Assign(0);
  Exp900Table[0].Assign(1);
  Exp900Table[1].Assign(900);
  for (int k = 2; k < kExp900Count; ++k) {
    Exp900Table[k] = Exp900Table[k - 1];
    Exp900Table[k].MultiplyBy(900);
  }
}

namespace {
// Must stay below the definition of Exp900Table: initialisation within a source file runs in
// order, so the vectors exist before they are filled.
const bool kExp900Built = (BuildExp900Table(), true);
}  // namespace

ModulusGF::ModulusGF(int32_t modulus)
    : m_expTable(static_cast<size_t>(modulus), 0), m_logTable(static_cast<size_t>(modulus), 0), m_modulus(modulus) {
  int32_t b = 1;
  for (int32_t i = 0; i < modulus; ++i) {
    m_expTable[i] = b;
    b = b * 3 % modulus;
  }
  // Stops one short because the last power is 1 again, and the logarithm of 1 must stay 0.
  for (int32_t i = 0; i < modulus - 1; ++i) m_logTable[m_expTable[i]] = i;
}

int32_t ModulusGF::Add(int32_t a, int32_t b) const {
  if (!IsElement(a) || !IsElement(b)) return -1;
  return (a + b) % m_modulus;
}

int32_t ModulusGF::Subtract(int32_t a, int32_t b) const {
  if (!IsElement(a) || !IsElement(b)) return -1;
  // Adding the modulus first keeps the dividend non-negative: 2 - 5 in the 929 field gives 926.
  return (m_modulus + a - b) % m_modulus;
}

int32_t ModulusGF::Multiply(int32_t a, int32_t b) const {
  if (!IsElement(a) || !IsElement(b)) return -1;
  if (a == 0 || b == 0) return 0;
  return m_expTable[(m_logTable[a] + m_logTable[b]) % (m_modulus - 1)];
}

int32_t ModulusGF::Inverse(int32_t a) const {
  if (!IsElement(a) || a == 0) return -1;
  // For 1 this reads the last table entry, which is why the constructor fills all m_modulus
  // powers.
  return m_expTable[m_modulus - m_logTable[a] - 1];
}

const ModulusGF Pdf417Field(929);
const ModulusGF ModulusField113(113);

bool Pdf417ElementWidthsOf(int32_t pattern, int32_t (&widths)[kPatternElements]) {
  // First module a bar, last a space.
  if (pattern < 0 || pattern >= (1 << kPatternModules) || !(pattern & (1 << 16)) || (pattern & 1)) return false;
  // Runs from the last module back, stored from the last element down.
  int32_t rest = pattern, modules = 0;
  for (int e = kPatternElements - 1; e >= 0; --e) {
    const int32_t bit = rest & 1;
    int32_t w = 0;
    while (modules < kPatternModules && (rest & 1) == bit) {
      ++w;
      ++modules;
      rest >>= 1;
    }
    // The modules ran out before eight runs were found; widths is then partly written.
    if (w == 0) return false;
    widths[e] = w;
  }
  return modules == kPatternModules;
}

int32_t Pdf417PatternOf(const int32_t (&widths)[kPatternElements]) {
  int32_t pattern = 0, modules = 0;
  for (int e = 0; e < kPatternElements; ++e) {
    if (widths[e] < 1 || widths[e] > kPatternModules) return -1;
    for (int32_t m = 0; m < widths[e]; ++m) pattern = pattern << 1 | (e % 2 == 0 ? 1 : 0);
    modules += widths[e];
  }
  return modules == kPatternModules ? pattern : -1;
}

int32_t Pdf417ClusterOf(const int32_t (&widths)[kPatternElements]) {
  // The second reduction matters only for widths beyond a 17-module pattern: bars 1, 10, 1, 5 give
  // -4, then 5.
  return ((widths[0] - widths[2] + widths[4] - widths[6] + 9) % 9 + 9) % 9;
}

}  // namespace pdf417
}  // namespace qvcode
