// Galois fields, polynomials and Reed-Solomon decoding against an encoder
// that does its own field arithmetic.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "decoders/common/GaloisField.h"
#include "postal/PostalEncoders.h"

using namespace qvcode;

namespace {

// Each row pairs a position of StaticGaloisFields with the polynomial and size the test encoder
// needs, so that both sides work in the same field. The tests climb from field tables through
// polynomials to the decoder. Words go from RsEncode through Array into Decode, which corrects
// them in place, and return through Values to be compared with the word sent or, when too many
// symbols were changed for one sure answer, judged by IsCodeword. Symbols and coefficients stand
// highest degree first.
struct FieldCase {
  int position;
  int32_t primitive;
  int32_t size;
  int32_t firstRoot;  // of the symbologies that use the field
};
// Positions count from 1, so kFields[7] is position 8. Some rows repeat the same parameters, such
// as 3 and 8, because each position is a field object of its own.
const FieldCase kFields[] = {
    {1, 0x1069, 4096, 1}, {2, 0x409, 1024, 1}, {3, 0x43, 64, 1},  {4, 0x13, 16, 1},
    {5, 0x11D, 256, 0},   {6, 0x12D, 256, 1},  {7, 0x12D, 256, 1}, {8, 0x43, 64, 1},
    {9, 0x11D, 256, 0},   {10, 0x12D, 256, 1},
};

// Copies the values into a new array on each call, so corrections made by Decode never reach the
// caller's vector.
ObjectRef Array(const std::vector<int32_t>& values) {
  ObjectRef ref(new QVArray<int>(static_cast<int32_t>(values.size())));
  std::copy(values.begin(), values.end(), ref.As<QVArray<int>>()->begin());
  return ref;
}

std::vector<int32_t> Values(const ObjectRef& ref) {
  const auto* a = ref.As<QVArray<int>>();
  return std::vector<int32_t>(a->begin(), a->end());
}

// Syndromes by the test encoder's own arithmetic: zero for codewords.
bool IsCodeword(const std::vector<int32_t>& word, const FieldCase& f, int parity) {
  // Horner's rule from the highest degree down: 3, 7, 9 at x = 1 gives 3, then 3 ^ 7 = 4, then 4 ^
  // 9 = 13. A codeword gives 0 at each of the parity roots; with no parity every word passes.
  for (int i = 0; i < parity; ++i) {
    const int32_t x = postaltest::FieldPower(2, f.firstRoot + i, f.primitive, f.size);
    int32_t v = 0;
    for (int32_t c : word) v = postaltest::FieldMultiply(v, x, f.primitive, f.size) ^ c;
    if (v != 0) return false;
  }
  return true;
}

}  // namespace

TEST(GaloisFieldTest, EveryFieldClosesItsCycleAndInverts) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.position);
    const GaloisField* field = StaticGaloisFields(f.position);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->m_size, f.size);
    // The powers of alpha return to 1 after size - 1 steps, for 64 elements at index 63.
    EXPECT_EQ(field->m_expTable[f.size - 1], 1);
    // The last entry repeats the 1 at index 0 and is left out. The rest must be distinct, 63 of
    // them for 64 elements, or some element would have no logarithm.
    std::set<int32_t> seen(field->m_expTable.begin(), field->m_expTable.end() - 1);
    EXPECT_EQ(static_cast<int32_t>(seen.size()), f.size - 1) << "alpha is not primitive";
    // Starts at 1 because zero has neither an inverse nor a logarithm.
    for (int32_t a = 1; a < f.size; ++a) {
      ASSERT_EQ(field->Multiply(a, field->Inverse(a)), 1) << a;
      ASSERT_EQ(field->Exp(field->Log(a)), a);
    }
    // Against shift-and-XOR multiplication.
    for (int32_t a = 0; a < std::min(f.size, 300); a += 7)
      for (int32_t b = 0; b < f.size; b += 13)
        ASSERT_EQ(field->Multiply(a, b), postaltest::FieldMultiply(a, b, f.primitive, f.size));
  }
  // Valid positions run from 1 to 10; those just outside give null.
  EXPECT_EQ(StaticGaloisFields(0), nullptr);
  EXPECT_EQ(StaticGaloisFields(11), nullptr);
  // Same parameters, separate objects.
  EXPECT_NE(StaticGaloisFields(6), StaticGaloisFields(7));
}

TEST(GenericGFPolyTest, EdgeCases) {
  const GaloisField* field = StaticGaloisFields(8);
  struct Case {
    const char* name;
    std::vector<int32_t> in;
    std::vector<int32_t> coefficients;
    int degree;
  };
  // Only zeros before the first non-zero coefficient go: 0, 0, 5, 0 is 5x and keeps its constant
  // 0, degree 1. The zero polynomial keeps a single 0, so even empty input has a coefficient to
  // read.
  const Case cases[] = {
      {"leading zeros stripped", {0, 0, 5, 0}, {5, 0}, 1},
      {"all zero", {0, 0, 0}, {0}, 0},
      {"empty", {}, {0}, 0},
      {"kept", {3, 0, 1}, {3, 0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRef p = MakePoly(field, Array(c.in));
    EXPECT_EQ(Values(AsPoly(p)->m_coefficients), c.coefficients);
    EXPECT_EQ(AsPoly(p)->Degree(), c.degree);
  }
  ObjectRef p = MakePoly(field, Array({3, 7, 9}));
  EXPECT_EQ(AsPoly(p)->ValueAt(0), 9);
  EXPECT_EQ(AsPoly(p)->ValueAt(1), 3 ^ 7 ^ 9);
  EXPECT_EQ(AsPoly(p)->MultiplyByScalar(1), p);
  EXPECT_TRUE(AsPoly(AsPoly(p)->MultiplyByScalar(0))->IsZero());
  ObjectRef zero = field->ZeroPolynomial();
  EXPECT_EQ(AsPoly(zero)->AddPolynomial(p), p);
  EXPECT_EQ(AsPoly(p)->AddPolynomial(zero), p);
  // Addition is XOR, so equal coefficients cancel and the result must shrink to the zero
  // polynomial.
  EXPECT_TRUE(AsPoly(AsPoly(p)->AddPolynomial(p))->IsZero());
  // Position 3 has the same polynomial and size as position 8, yet mixing them must give an empty
  // reference: fields are told apart by object, not by parameters.
  EXPECT_FALSE(AsPoly(p)->AddPolynomial(MakePoly(StaticGaloisFields(3), Array({1}))));
  EXPECT_FALSE(AsPoly(p)->Multiply(MakePoly(StaticGaloisFields(3), Array({1}))));
  EXPECT_FALSE(field->MakeMonomial(-1, 1));
  EXPECT_FALSE(AsPoly(p)->MultiplyByTerm(-1, 1));
  // The degree comes first, then the coefficient: degree 2 with coefficient 1 appends two zeros.
  // Swapped arguments would append only one.
  EXPECT_EQ(Values(AsPoly(AsPoly(p)->MultiplyByTerm(2, 1))->m_coefficients),
            (std::vector<int32_t>{3, 7, 9, 0, 0}));
}

// The Australia Post generator has the roots alpha^1 .. alpha^4; from alpha^0
// the polynomial differs, so the first root must follow the symbology.
TEST(ReedSolomonTest, AustraliaPostGeneratorHasRootsFromAlphaOne) {
  // The second coefficient is the XOR of the roots: 2 ^ 4 ^ 8 ^ 16 = 30 from alpha^1, but 1 ^ 2 ^
  // 4 ^ 8 = 15 from alpha^0.
  EXPECT_EQ(postaltest::RsGenerator(0x43, 64, 1, 4), (std::vector<int32_t>{1, 30, 29, 17, 48}));
  EXPECT_EQ(postaltest::RsGenerator(0x43, 64, 0, 4), (std::vector<int32_t>{1, 15, 54, 59, 3}));
  const GaloisField* field = StaticGaloisFields(kAustraliaPostFieldPosition);
  const std::vector<int32_t> word = postaltest::RsEncode({1, 17, 40, 5, 63, 0, 9}, 0x43, 64, 1, 4);
  ObjectRef poly = MakePoly(field, Array(word));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(AsPoly(poly)->ValueAt(field->Exp(i)), 0) << i;
  EXPECT_NE(AsPoly(poly)->ValueAt(field->Exp(0)), 0);
}

TEST(ReedSolomonTest, DecodeEdgeCases) {
  const GaloisField* field = StaticGaloisFields(kAustraliaPostFieldPosition);
  const ReedSolomonDecoder rs(field);
  const std::vector<int32_t> word = postaltest::RsEncode({1, 17, 40, 5, 63, 0, 9}, 0x43, 64, 1, 4);
  // Only the syndrome at alpha^1 is non-zero: add the word that is 1 at alpha^1 and 0 at alpha^2..4,
  // i.e. a multiple of (x - alpha^2)(x - alpha^3)(x - alpha^4) that is no codeword.
  std::vector<int32_t> firstOnly = postaltest::RsGenerator(0x43, 64, 2, 3);
  {
    // The value at alpha^1 is not zero, since the three roots start at alpha^2. Dividing by it
    // scales the syndrome there to exactly 1.
    int32_t v = 0;
    for (int32_t c : firstOnly) v = postaltest::FieldMultiply(v, 2, 0x43, 64) ^ c;
    const int32_t scale = field->Inverse(v);
    for (int32_t& c : firstOnly) c = field->Multiply(c, scale);
    // Leading zeros leave the polynomial's values unchanged; 7 of them bring its 4 coefficients to
    // the word's 11 symbols. Adding the codeword then leaves the syndromes 1, 0, 0, 0, which no
    // one or two wrong symbols can produce.
    firstOnly.insert(firstOnly.begin(), word.size() - firstOnly.size(), 0);
    for (size_t i = 0; i < word.size(); ++i) firstOnly[i] ^= word[i];
  }
  std::vector<int32_t> oneWrong = word;
  // Turns the data symbol 5 into 16, which is still inside the field.
  oneWrong[3] ^= 21;
  std::vector<int32_t> outside = word;
  // Elements of this field run from 0 to 63, so 64 is the first value outside.
  outside[2] = 64;
  std::vector<int32_t> negative = word;
  negative[5] = -1;

  struct Case {
    const char* name;
    std::vector<int32_t> in;
    int parity;
    bool ok;
    std::vector<int32_t> out;
  };
  // Rejected words must come back unchanged. The 64 zeros have only zero syndromes, so nothing but
  // the length limit of 63 symbols can refuse them.
  const Case cases[] = {
      {"codeword untouched", word, 4, true, word},
      {"one wrong symbol corrected", oneWrong, 4, true, word},
      {"syndrome only at the first root fails", firstOnly, 4, false, firstOnly},
      {"symbol beyond the field rejected", outside, 4, false, outside},
      {"negative symbol rejected", negative, 4, false, negative},
      {"no parity checks nothing", oneWrong, 0, true, oneWrong},
      {"more parity than symbols", {1, 2}, 4, false, {1, 2}},
      {"longer than the field allows", std::vector<int32_t>(64, 0), 4, false, std::vector<int32_t>(64, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectRef received = Array(c.in);
    EXPECT_EQ(rs.Decode(received, c.parity, 1), c.ok);
    EXPECT_EQ(Values(received), c.out);
  }
  // A missing array or a missing field must give false, not a crash.
  EXPECT_FALSE(rs.Decode(ObjectRef(), 4, 1));
  EXPECT_FALSE(ReedSolomonDecoder(nullptr).Decode(Array(word), 4, 1));
}

// Random words of every field with up to t errors are corrected; with t + 1
// the decoder reports failure or a codeword, never a word that is none.
TEST(ReedSolomonTest, RandomWordsOfEveryField) {
  std::mt19937 rng(31);
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(f.position);
    const ReedSolomonDecoder rs(StaticGaloisFields(f.position));
    // The field of 16 elements allows 15 symbols: 9 data and 6 parity, correcting 3. The others
    // use 60 symbols, 10 of them parity, correcting 5.
    const int n = std::min<int>(f.size - 1, 60);
    const int parity = f.size == 16 ? 6 : 10;
    const int t = parity / 2;
    const int rounds = f.size >= 1024 ? 30 : 150;
    for (int round = 0; round < rounds; ++round) {
      std::vector<int32_t> data(static_cast<size_t>(n - parity));
      for (int32_t& d : data) d = static_cast<int32_t>(rng() % static_cast<uint32_t>(f.size));
      const std::vector<int32_t> word = postaltest::RsEncode(data, f.primitive, f.size, f.firstRoot, parity);
      for (int errors = 0; errors <= t + 1; ++errors) {
        std::vector<int32_t> bad = word;
        std::vector<int> positions(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) positions[i] = i;
        // Shuffled positions are distinct, so exactly the intended number of symbols changes. The
        // XOR value is 1 to size - 1, never zero and never outside the field.
        std::shuffle(positions.begin(), positions.end(), rng);
        for (int e = 0; e < errors; ++e)
          bad[positions[e]] ^= 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(f.size - 1));
        ObjectRef received = Array(bad);
        const bool ok = rs.Decode(received, parity, f.firstRoot);
        if (errors <= t) {
          ASSERT_TRUE(ok) << errors << " errors";
          ASSERT_EQ(Values(received), word);
        } else if (ok) {
          // With one error too many the word may lie within reach of another codeword, so success
          // need not restore the word sent.
          ASSERT_TRUE(IsCodeword(Values(received), f, parity));
        } else {
          ASSERT_EQ(Values(received), bad);
        }
      }
    }
  }
}

// Decoding with the wrong first root must not pass a wrong word as corrected.
TEST(ReedSolomonTest, WrongFirstRootNeverYieldsANonCodeword) {
  std::mt19937 rng(7);
  const FieldCase& f = kFields[7];
  const ReedSolomonDecoder rs(StaticGaloisFields(f.position));
  for (int round = 0; round < 300; ++round) {
    std::vector<int32_t> data(17);
    for (int32_t& d : data) d = static_cast<int32_t>(rng() % 64);
    std::vector<int32_t> word = postaltest::RsEncode(data, f.primitive, f.size, 1, 4);
    // Both changes can hit the same symbol, even cancelling out, so zero to two symbols end up
    // wrong.
    word[rng() % word.size()] ^= 1 + static_cast<int32_t>(rng() % 63);
    word[rng() % word.size()] ^= 1 + static_cast<int32_t>(rng() % 63);
    ObjectRef received = Array(word);
    if (rs.Decode(received, 4, 0)) {
      // Success is judged by the roots Decode was told to use, alpha^0 to alpha^3, not by those of
      // the encoder. A reported failure is accepted as it is.
      FieldCase zero = f;
      zero.firstRoot = 0;
      ASSERT_TRUE(IsCodeword(Values(received), zero, 4));
    }
  }
}
