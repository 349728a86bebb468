// PDF417 support data: powers of 900, the two prime fields and the element
// widths of codeword patterns.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "decoders/pdf417/Pdf417Tables.h"

using namespace qvcode::pdf417;

namespace {
// m_digits holds the least significant digit first, so the walk runs backwards to give printed
// order: {0, 0, 9} becomes "900".
std::string Digits(const DecimalBigInt& v) {
  std::string s;
  for (auto it = v.m_digits.rbegin(); it != v.m_digits.rend(); ++it) s += static_cast<char>('0' + *it);
  return s;
}
}  // namespace

TEST(Pdf417TablesTest, PowersOfNineHundred) {
  EXPECT_EQ(Digits(Exp900Table[0]), "1");
  EXPECT_EQ(Digits(Exp900Table[1]), "900");
  EXPECT_EQ(Digits(Exp900Table[2]), "810000");
  // 900^k = 9^k followed by 2k zeros.
  unsigned __int128 nine = 1;
  // Integer arithmetic carries just 9^k. The full power would not fit: 900^15 has 45 digits, and
  // 128 bits hold at most 39.
  for (int k = 0; k < kExp900Count; ++k, nine *= 9) {
    SCOPED_TRACE(k);
    std::string expected;
    for (unsigned __int128 n = nine; n > 0; n /= 10) expected.insert(expected.begin(), static_cast<char>('0' + n % 10));
    expected.append(2 * k, '0');
    EXPECT_EQ(Digits(Exp900Table[k]), expected);
    // A zero as the top digit would make the digit count too large, and the size check on 900^15
    // relies on that count: 15 digits of 9^15 plus 30 zeros.
    EXPECT_NE(Exp900Table[k].m_digits.back(), 0);
  }
  EXPECT_EQ(Exp900Table[15].m_digits.size(), 45u);

  DecimalBigInt zero;
  zero.Assign(0);
  EXPECT_EQ(zero.m_digits, std::vector<uint8_t>{0});
  // Zero is one digit 0, not an empty vector, and multiplying by 900 must not grow it to "000".
  zero.MultiplyBy(900);
  EXPECT_EQ(zero.m_digits, std::vector<uint8_t>{0});
  DecimalBigInt v;
  v.Assign(-5);
  EXPECT_EQ(Digits(v), "0");
  v.Assign(999);
  v.MultiplyBy(999);
  EXPECT_EQ(Digits(v), "998001");
  v.MultiplyBy(0);
  EXPECT_EQ(Digits(v), "0");
  v.Assign(INT64_MAX);
  EXPECT_EQ(Digits(v), std::to_string(INT64_MAX));
}

TEST(Pdf417TablesTest, ThreeGeneratesBothPrimeFields) {
  for (const ModulusGF* f : {&Pdf417Field, &ModulusField113}) {
    SCOPED_TRACE(f->m_modulus);
    const int32_t m = f->m_modulus;
    EXPECT_EQ(f->m_expTable[1], 3);
    EXPECT_EQ(f->m_logTable[3], 1);
    EXPECT_EQ(f->m_expTable[m - 1], 1);
    // The last entry repeats 3^0, as 3^(m-1) comes back to 1, so it is left out. The rest must be
    // m - 1 different non-zero values, or 3 would not generate the field.
    std::set<int32_t> powers(f->m_expTable.begin(), f->m_expTable.end() - 1);
    EXPECT_EQ(static_cast<int32_t>(powers.size()), m - 1);
    EXPECT_EQ(powers.count(0), 0u);
    for (int32_t a = 1; a < m; ++a) {
      ASSERT_EQ(f->m_expTable[f->m_logTable[a]], a);
      ASSERT_EQ(f->Multiply(a, f->Inverse(a)), 1);
      ASSERT_EQ(f->Multiply(a, 7 % m), a * 7 % m);
    }
    EXPECT_EQ(f->Add(m - 1, 2), 1);
    EXPECT_EQ(f->Subtract(1, 2), m - 1);
    // Operands must lie in 0..m-1. The modulus itself is refused with -1, not reduced to 0.
    for (int32_t bad : {-1, m, m + 1}) {
      EXPECT_EQ(f->Multiply(bad, 1), -1);
      EXPECT_EQ(f->Add(1, bad), -1);
      EXPECT_EQ(f->Inverse(bad), -1);
    }
    EXPECT_EQ(f->Inverse(0), -1);
  }
  EXPECT_EQ(Pdf417Field.m_modulus, 929);
  EXPECT_EQ(ModulusField113.m_modulus, 113);
}

TEST(Pdf417TablesTest, ElementWidths) {
  int32_t w[8];
  ASSERT_TRUE(Pdf417ElementWidthsOf(0x1025E, w));
  EXPECT_EQ(std::vector<int32_t>(w, w + 8), (std::vector<int32_t>{1, 6, 1, 2, 1, 1, 4, 1}));
  EXPECT_EQ(Pdf417PatternOf(w), 0x1025E);
  // Bars less alternate bars, modulo 9: 1 - 1 + 1 - 4 = -3, which is cluster 6.
  EXPECT_EQ(Pdf417ClusterOf(w), 6);

  // Every 17-bit value that starts with a bar and ends with a space and has
  // eight runs comes back from its widths; the others are refused.
  int patterns = 0;
  for (int32_t p = 0; p < (1 << 17); ++p) {
    int runs = 1;
    // Sixteen neighbouring bit pairs are compared, and a change of colour starts another run.
    for (int b = 0; b < 16; ++b) runs += ((p >> b) & 1) != ((p >> (b + 1)) & 1);
    const bool valid = (p & 0x10000) && !(p & 1) && runs == 8;
    ASSERT_EQ(Pdf417ElementWidthsOf(p, w), valid) << p;
    if (!valid) continue;
    ++patterns;
    int sum = 0;
    for (int32_t x : w) sum += x;
    ASSERT_EQ(sum, 17);
    ASSERT_EQ(Pdf417PatternOf(w), p);
  }
  EXPECT_EQ(patterns, 11440);  // C(16, 7): seven run boundaries among sixteen
  for (int32_t bad : {-1, 1 << 17, 0, 0x1FFFF}) EXPECT_FALSE(Pdf417ElementWidthsOf(bad, w)) << bad;
  const int32_t tooWide[8] = {2, 6, 1, 2, 1, 1, 4, 1};
  // These widths still sum to 17, so the empty element alone must cause the refusal; tooWide fails
  // by its sum of 18.
  const int32_t zero[8] = {0, 7, 1, 2, 1, 1, 4, 1};
  EXPECT_EQ(Pdf417PatternOf(tooWide), -1);
  EXPECT_EQ(Pdf417PatternOf(zero), -1);
}
