// The data fields of GS1 DataBar Expanded on hand-built bit strings.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "decoders/databar/DatabarExpandedFields.h"

namespace {

using qvcode::BitStringToDecimal;
using qvcode::DecodeExpandedMethod;
using qvcode::DecodeGeneralField;
using qvcode::DecodeWeightAIs;

// The most significant bit comes first and exactly count characters are written, so leading zeros
// are kept and higher bits of value are dropped: Bits(6, 4) gives "0110". Fields are cut by
// position, so a missing leading zero would shift everything after it.
std::string Bits(uint32_t value, int count) {
  std::string s;
  for (int b = count - 1; b >= 0; --b) s.push_back((value >> b) & 1 ? '1' : '0');
  return s;
}

// The 40 bits of item-number digits 2 to 13 in groups of three.
std::string ItemBits(const std::string& twelve) {
  // The argument must hold twelve digits. "001234567890" splits into 001, 234, 567 and 890, and
  // since a group is at most 999 it fits in ten bits.
  std::string s;
  for (int g = 0; g < 4; ++g) s += Bits(static_cast<uint32_t>(std::stoi(twelve.substr(3 * g, 3))), 10);
  return s;
}

// The bits are the input and the text is the expected output; the name is printed when a check
// fails.
struct FieldCase {
  const char* name;
  std::string bits;
  std::string text;
};

TEST(DatabarGeneralField, CharacterSetsAndLatches) {
  // A numeric pair is seven bits holding 8 + 11 x first + second, where 10 stands for FNC1. So 118
  // - 8 = 110 = 10 x 11 + 0 is FNC1 then 0, and 18 - 8 = 10 is 0 then FNC1. A last single digit is
  // four bits holding the digit plus one, so 6 gives 5. "0000" latches from numeric to
  // alphanumeric, and "00100" from there to ISO 646.
  const FieldCase cases[] = {
      {"latch to alphanumeric then letter A", "0000" + Bits(32, 6), "A"},
      {"pair 118 is FNC1 then 0", Bits(118, 7) + "000", "0"},
      {"pair 18 is 0 then FNC1", Bits(18, 7) + "000", "0"},
      {"three bits left give nothing", "101", ""},
      {"last digit of four bits", Bits(8 + 0, 7) + Bits(6, 4), "005"},
      {"alphanumeric digits and specials", "0000" + Bits(5 + 7, 5) + Bits(58, 6) + Bits(62, 6), "7*/"},
      {"alphanumeric 63 has no character", "0000" + Bits(63, 6) + Bits(33, 6), "B"},
      {"ISO 646 lower case and specials", "0000" "00100" + Bits(90 + 2, 7) + Bits(232, 8) + Bits(252, 8) + "000000",
       "c! "},
      {"ISO 646 upper case, latch back to numeric", "0000" "00100" + Bits(64 + 25, 7) + "000" + Bits(8 + 1 * 11 + 2, 7),
       "Z12"},
  };
  for (const FieldCase& c : cases) {
    std::string text;
    DecodeGeneralField(text, c.bits, 0);
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(DatabarGeneralField, FieldsEndingInsideACharacterStopThere) {
  // Each string ends one bit into, or just short of, a character.
  const FieldCase cases[] = {
      {"numeric: three bits, not 0000", "000", ""},
      {"numeric: latch bits cut short", "00", ""},
      {"alphanumeric: letter cut to five bits", "0000" "10000", ""},
      {"alphanumeric: digit cut to four bits", "0000" "0101", ""},
      {"alphanumeric: latch cut to two bits", "0000" "00", ""},
      {"ISO 646: seven-bit character cut to six", "0000" "00100" "101101", ""},
      {"ISO 646: eight-bit character cut to seven", "0000" "00100" "1110100", ""},
      {"ISO 646: latch cut to four bits", "0000" "00100" "0010", ""},
  };
  for (const FieldCase& c : cases) {
    std::string text;
    const int32_t end = DecodeGeneralField(text, c.bits, 0);
    EXPECT_EQ(text, c.text) << c.name;
    // The returned position may pass the end by one at most, which bounds how far a cut character
    // can push it.
    EXPECT_LE(end, static_cast<int32_t>(c.bits.size()) + 1) << c.name;
  }
}

TEST(DatabarCompressedField, MethodsWriteTheirElementStrings) {
  const std::string item = ItemBits("001234567890");  // 9 + 001234567890 -> 9001234567890
  // The first "0" precedes the method bits and adds nothing to the text. The 20-bit weights split
  // at 100000: 312345 gives identifier digit 3 and weight 012345. A date is (year x 384) + (month
  // - 1) x 32 + day, so 451 = 384 + 2 x 32 + 3 is 010303, while 38400 = 100 x 384 means no date.
  const FieldCase cases[] = {
      {"method 1: first digit from four bits", "0" "1" "00" + Bits(0, 4) + item, "0100012345678905"},
      {"method 100: weight in kg", "0" "0100" + item + Bits(1234, 15), "01" "90012345678908" "3103" "001234"},
      {"method 101: weight below 10000", "0" "0101" + item + Bits(9999, 15), "0190012345678908" "3202" "009999"},
      {"method 101: weight 10000 and more", "0" "0101" + item + Bits(10005, 15), "0190012345678908" "3203" "000005"},
      {"method 1100: price with general field", "0" "01100" "00" + item + Bits(2, 2) + Bits(8 + 1 * 11 + 2, 7),
       "0190012345678908" "3922" "12"},
      {"method 1101: price with currency", "0" "01101" "00" + item + Bits(1, 2) + Bits(978, 10) + Bits(8 + 9 * 11 + 9, 7),
       "0190012345678908" "3931978" "99"},
      {"method 111000: weight without date", "0" "0111000" + item + Bits(312345, 20) + Bits(38400, 16),
       "0190012345678908" "3103012345"},
      {"method 111001: weight with date", "0" "0111001" + item + Bits(112345, 20) + Bits(451, 16),
       "0190012345678908" "3201012345" "11010303"},
      {"method 111110: date identifier 17", "0" "0111110" + item + Bits(0, 20) + Bits(451, 16),
       "0190012345678908" "3100000000" "17010303"},
      {"method 0: general field only", "0" "00" "00" + Bits(8 + 1 * 11 + 0, 7), "10"},
  };
  for (const FieldCase& c : cases) {
    std::string text;
    EXPECT_TRUE(DecodeExpandedMethod(text, c.bits)) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(DatabarCompressedField, CheckDigitZeroAndValuesWithoutElementString) {
  // 9000000000001: s = 3 x 9 + 3 x 1 = 30, a multiple of ten.
  std::string text;
  // This call gets the bits from the item number on, without the leading bit and the method bits,
  // so the method is passed as 100.
  EXPECT_TRUE(DecodeWeightAIs(text, ItemBits("000000000001") + Bits(0, 15), 100));
  // With the sum at 30, ten minus the remainder would be 10, which is no digit; the check digit
  // has to come out as 0. A zero weight still fills its six digits.
  EXPECT_EQ(text, "0190000000000010" "3103000000");
  // A group of ten bits above 999, a first digit above 9 and a date year
  // above 99 have no element string.
  const FieldCase refused[] = {
      {"group above 999", "0" "1" "00" + Bits(0, 4) + Bits(1000, 10) + std::string(30, '0'), ""},
      {"first digit above 9", "0" "1" "00" + Bits(12, 4) + std::string(40, '0'), ""},
      {"year above 99", "0" "0111000" + ItemBits("000000000000") + Bits(0, 20) + Bits(101 * 384, 16), ""},
      {"weight of seven digits", "0" "0111000" + ItemBits("000000000000") + Bits(1000000, 20) + Bits(38400, 16), ""},
  };
  for (const FieldCase& c : refused) {
    std::string out;
    EXPECT_FALSE(DecodeExpandedMethod(out, c.bits)) << c.name;
  }
}

TEST(DatabarCompressedField, TruncatedStringsGiveNoText) {
  const std::string item = ItemBits("001234567890");
  // These strings stop at their last fixed field, with no general field behind it, so a prefix of
  // any length lacks bits that its method needs.
  const std::string whole[] = {"0" "1" "00" + Bits(0, 4) + item, "0" "0100" + item + Bits(1234, 15),
                               "0" "01101" "00" + item + Bits(1, 2) + Bits(978, 10),
                               "0" "0111001" + item + Bits(112345, 20) + Bits(451, 16)};
  for (const std::string& bits : whole) {
    for (size_t cut = 0; cut < bits.size(); ++cut) {
      std::string text;
      EXPECT_FALSE(DecodeExpandedMethod(text, bits.substr(0, cut))) << bits << " cut at " << cut;
    }
  }
}

TEST(DatabarCompressedField, BitStringToDecimal) {
  // No bits count as zero, and leading zero bits add no leading zero digits.
  EXPECT_EQ(BitStringToDecimal(""), "0");
  EXPECT_EQ(BitStringToDecimal("1111101000"), "1000");
  EXPECT_EQ(BitStringToDecimal("00000000000000000001"), "1");
}

TEST(DatabarCompressedField, AnyBitStringNeverCrashes) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const size_t length = rng() % 200;
    std::string bits;
    for (size_t k = 0; k < length; ++k) bits.push_back(rng() % 2 ? '1' : '0');
    std::string text;
    // The result is ignored because a random string may happen to be a valid one; the test is that
    // the call returns.
    DecodeExpandedMethod(text, bits);
    std::string general;
    const int32_t end = DecodeGeneralField(general, bits, static_cast<int32_t>(rng() % 10));
    // The start position can be up to 9 even when the string is empty, so the bound allows ten
    // past the end.
    EXPECT_LE(end, static_cast<int32_t>(bits.size()) + 10);
  }
}

}  // namespace
