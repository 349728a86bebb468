// Chains to text: EAN/UPC digits, parity and check digits, the choice of
// alternatives, and the Code 128 code sets, controls and check character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"

using namespace qvcode;

namespace {

// A scan state whose chain is built unit by unit.
struct ChainBuilder {
  OnedScanState scan;

  explicit ChainBuilder(uint64_t format) { scan.format = format; }

  // Appends a unit with one candidate at score 100 and puts its index at the end of the chain, so
  // the order of calls is the order of the chain. The modules array must hold at least as many
  // values as elements says. The unit is returned so that the caller can set the candidate's value
  // or change its scores.
  OnedUnit& Add(int kind, int elements, const int32_t* modules) {
    int32_t index = 0;
    OnedUnit& unit = scan.AppendOnedUnit(index);
    unit.kind = kind;
    OnedPattern& c = unit.candidates[0][0];
    c.elementCount = elements;
    std::copy(modules, modules + elements, c.modules);
    c.score = c.rawScore = 100;
    unit.score = 100;
    scan.chain.push_back(index);
    return unit;
  }
  void Guard(int kind, int elements) {
    // Seven ones are enough for the longest guard passed here, the six-element stop of UPC-E.
    static const int32_t kOnes[7] = {1, 1, 1, 1, 1, 1, 1};
    Add(kind, elements, kOnes);
  }
  // value 0..9: L digit, 10..19: G digit.
  OnedUnit& Digit(int value, int score = 100) {
    // All digits share these widths, which add up to the seven modules of an EAN digit. The text
    // tests depend on the value set below, not on the widths.
    static const int32_t kDigit[4] = {1, 1, 1, 4};
    OnedUnit& unit = Add(kUnitCharacter, 4, kDigit);
    unit.candidates[0][0].value = value;
    unit.candidates[0][0].score = score;
    return unit;
  }
  void Middle() { Guard(kUnitMiddleGuard, 5); }
  // Code 128 symbol value.
  OnedUnit& Symbol(int value, int kind = kUnitCharacter) {
    // The first six widths add up to the eleven modules of a Code 128 character; the seventh is
    // used for the stop guard alone, which has one element more.
    static const int32_t kSix[7] = {2, 1, 1, 2, 1, 4, 0};
    OnedUnit& unit = Add(kind, kind == kUnitStopGuard ? 7 : 6, kSix);
    unit.candidates[0][0].value = value;
    return unit;
  }
};

// EAN digits with the parity given as 'L' / 'G' per digit.
ChainBuilder EanChain(uint64_t format, const std::string& digits, const std::string& parity,
                      int middleAt) {
  ChainBuilder b(format);
  b.Guard(kUnitStartGuard, 3);
  for (size_t k = 0; k < digits.size(); ++k) {
    // middleAt counts digits from 1 and the guard goes in front of that digit: 7 puts it after six
    // digits. With 0 it never matches, which suits UPC-E, a symbol without a middle guard.
    if (static_cast<int>(k) + 1 == middleAt) b.Middle();
    // A G digit is stored ten higher, so '6' with parity G becomes 16.
    b.Digit((digits[k] - '0') + (parity[k] == 'G' ? 10 : 0));
  }
  b.Guard(kUnitStopGuard, format == BF_UPC_E ? 6 : 3);
  return b;
}

// Code 128 chain: start value (3 A, 4 B, 5 C), data values; check added.
ChainBuilder Code128Chain(int start, const std::vector<int>& values, int checkDelta = 0) {
  ChainBuilder b(BF_CODE_128);
  b.Symbol(start, kUnitStartGuard);
  // The start values 3, 4 and 5 stand for the symbol values 103, 104 and 105, hence the 100. The
  // start counts once and the data values by their position from 1.
  int64_t checksum = 100 + start;
  for (size_t k = 0; k < values.size(); ++k) {
    b.Symbol(values[k]);
    checksum += static_cast<int64_t>(k + 1) * values[k];
  }
  // With start 4 and the single value 33 the sum is 104 + 33 = 137, and the check character is 137
  // - 103 = 34. A checkDelta of 1 would make it 35.
  b.Symbol(static_cast<int>((checksum + checkDelta) % 103));
  b.Symbol(-1, kUnitStopGuard);
  return b;
}

}  // namespace

TEST(EanUpcText, ChainsToText) {
  struct Case {
    const char* name;
    uint64_t format;
    std::string digits;
    std::string parity;
    int middleAt;
    bool decodes;
    std::string text;
  };
  const Case cases[] = {
      // 4006381333931: leading 4 from the parity LGLLGG.
      {"EAN-13", BF_EAN_13, "006381333931", "LGLLGGLLLLLL", 7, true, "4006381333931"},
      {"EAN-13 wrong check digit", BF_EAN_13, "006381333932", "LGLLGGLLLLLL", 7, false, ""},
      {"EAN-13 parity outside the table", BF_EAN_13, "006381333931", "GGGGGGLLLLLL", 7, false, ""},
      {"UPC-A", BF_UPC_A, "036000291452", "LLLLLLLLLLLL", 7, true, "036000291452"},
      {"EAN-8", BF_EAN_8, "96385074", "LLLLLLLL", 5, true, "96385074"},
      // 01234565: the parity EOOEEO of check digit 5 (number system 0).
      {"UPC-E", BF_UPC_E, "123456", "GLLGGL", 0, true, "01234565"},
      {"UPC-E parity outside the table", BF_UPC_E, "123456", "LLLLLL", 0, false, ""},
  };
  for (const Case& c : cases) {
    ChainBuilder b = EanChain(c.format, c.digits, c.parity, c.middleAt);
    // The guards are valid even in the cases that must fail, so those fail on their parity or
    // check digit.
    EXPECT_TRUE(EanUpcFragmentDecoder().CheckGuardKinds(b.scan)) << c.name;
    OnedChainText out;
    EXPECT_EQ(EanUpcFragmentDecoder().DecodeCharactersToText(b.scan, {}, out), c.decodes) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    if (!c.decodes) {
      // A refused chain must leave no text and no module widths behind for the caller to take as a
      // result.
      EXPECT_TRUE(out.modules.empty()) << c.name;
    }
  }
}

TEST(EanUpcText, ElevenUnitEan13ChainIsEan8ForThisCandidateOnly) {
  // Eight digits and three guards make 11 units, where a full EAN-13 chain has 12 digits and three
  // guards, so 15.
  ChainBuilder b = EanChain(BF_EAN_13, "96385074", "LLLLLLLL", 5);
  OnedResultRecord earlier{BF_EAN_13};  // another barcode of the line
  OnedResultRecord current{BF_EAN_13};
  b.scan.results = {&earlier, &current};
  // Records from index 1 on belong to the current candidate. The one at index 0 must keep its
  // format when the chain turns out to be EAN-8.
  b.scan.candidateResultsBegin = 1;
  OnedChainText out;
  ASSERT_TRUE(EanUpcFragmentDecoder().DecodeCharactersToText(b.scan, {}, out));
  EXPECT_EQ(out.text, "96385074");
  EXPECT_EQ(b.scan.format, BF_EAN_8);
  EXPECT_EQ(current.format, BF_EAN_8);
  EXPECT_EQ(earlier.format, BF_EAN_13);
}

TEST(EanUpcText, AverageCountsOnlyImperfectCandidates) {
  ChainBuilder perfect = EanChain(BF_EAN_8, "96385074", "LLLLLLLL", 5);
  OnedChainText out;
  ASSERT_TRUE(EanUpcFragmentDecoder().DecodeCharactersToText(perfect.scan, {}, out));
  EXPECT_EQ(out.averageScore, 100);
  EXPECT_EQ(out.minScore, 100);
  EXPECT_EQ(out.secondText, out.text);
  // 3 + 8 x 4 + 5 + 3 module widths.
  EXPECT_EQ(out.modules.size(), 43u);

  ChainBuilder mixed = EanChain(BF_EAN_8, "96385074", "LLLLLLLL", 5);
  // Unit 0 is the start guard, so units 1 and 2 are the first two digits. Their average is (80 +
  // 60) / 2 = 70; with the six perfect digits counted in it would be 92.
  mixed.scan.units[1].candidates[0][0].score = 80;
  mixed.scan.units[2].candidates[0][0].score = 60;
  // The output of the first chain is passed in again, so its score of 100 must not leak into the
  // new average and minimum.
  ASSERT_TRUE(EanUpcFragmentDecoder().DecodeCharactersToText(mixed.scan, {}, out));
  EXPECT_EQ(out.averageScore, 70);
  EXPECT_EQ(out.minScore, 60);
}

TEST(EanUpcText, ChoiceSelectsTheNthNonZeroCandidateAcrossBothArrays) {
  // Digit 2 of the chain reads 7 at best; its only alternative, the right 6,
  // sits in the second array. Choice 1 must reach it, not an empty slot.
  ChainBuilder b = EanChain(BF_EAN_8, "96385074", "LLLLLLLL", 5);
  OnedUnit& unit = b.scan.units[2];
  unit.candidates[0][0].value = 7;
  unit.candidates[1][0] = unit.candidates[0][0];
  unit.candidates[1][0].value = 6;
  unit.candidates[1][0].score = 90;
  // The count spans both candidate arrays and skips the slots with no score.
  EXPECT_EQ(CountAlternatives(unit), 2);
  OnedChainText out;
  // Choice 0 takes the 7 and gives 97385074. Its weighted sum is 3 x (9 + 3 + 5 + 7) + 7 + 8 + 0 =
  // 87, which needs check digit 3, not 4. With the 6 the sum is 86 and the 4 fits.
  EXPECT_FALSE(EanUpcFragmentDecoder().DecodeCharactersToText(b.scan, {0}, out));
  ASSERT_TRUE(EanUpcFragmentDecoder().DecodeCharactersToText(b.scan, {1}, out));
  EXPECT_EQ(out.text, "96385074");
  // A choice out of range falls back to the best alternative.
  EXPECT_FALSE(EanUpcFragmentDecoder().DecodeCharactersToText(b.scan, {2}, out));
}

TEST(EanUpcText, CheckDigitsAndUpcEExpansion) {
  EXPECT_TRUE(CheckEanUpcCheckDigit("4006381333931"));
  EXPECT_FALSE(CheckEanUpcCheckDigit("4006381333932"));
  // An empty string and one with a character that is no digit are refused like a wrong check
  // digit.
  EXPECT_FALSE(CheckEanUpcCheckDigit(""));
  EXPECT_FALSE(CheckEanUpcCheckDigit("40063813339x1"));
  // The last of the six data digits picks the layout. With 6 the first five stay together and 0000
  // goes before the 6: 0 12345 0000 6 5.
  EXPECT_EQ(ExpandUpcE("01234565"), "012345000065");
  // With last digit 0, the first two data digits are followed by five zeros and then the other
  // three: 0 12 00000 345 5. The number system and check digit keep their places at the ends.
  EXPECT_EQ(ExpandUpcE("01234505"), "012000003455");
  EXPECT_EQ(ExpandUpcE("0123"), "");
}

TEST(Code128Text, CodeSetsControlsAndCheckCharacter) {
  struct Case {
    const char* name;
    int start;
    std::vector<int> values;
    int checkDelta;
    bool decodes;
    std::string text;
    std::string raw;
  };
  // The two outputs differ in GS1 mode: a separator is written as {GS} in text and as this single
  // byte in secondText.
  const std::string gs(1, '\x1d');
  const Case cases[] = {
      {"set B", 4, {40, 69, 76, 76, 79}, 0, true, "Hello", "Hello"},
      {"set C gives two digits, below 10 a leading 0", 5, {12, 5, 99}, 0, true, "120599", "120599"},
      {"set A control characters", 3, {33, 73, 34}, 0, true, "A\tB", "A\tB"},
      {"set A line feed", 3, {74}, 0, true, "\n", "\n"},
      {"SHIFT reads one character in the other set", 4, {65, 98, 73, 66}, 0, true, "a\tb", "a\tb"},
      {"code set change", 4, {33, 99, 12, 34, 100, 34}, 0, true, "A1234B", "A1234B"},
      // FNC1 first turns GS1 mode on; later ones separate fields.
      {"GS1: FNC1 first, then as {GS}", 5, {102, 1, 23, 102, 10}, 0, true, "0123{GS}10",
       "0123" + gs + "10"},
      {"FNC1 without GS1 mode writes nothing", 4, {33, 102, 34}, 0, true, "AB", "AB"},
      // FNC4 once: next character + 128; FNC4 FNC4: latch, where a single
      // FNC4 makes the next one plain; FNC4 FNC4 again ends the latch.
      {"FNC4 extended characters", 4, {100, 65, 100, 100, 65, 100, 66, 67, 100, 100, 68}, 0, true,
       "\xe1\xe1" "b\xe3" "d", "\xe1\xe1" "b\xe3" "d"},
      {"wrong check character", 5, {12, 34}, 1, false, "", ""},
  };
  for (const Case& c : cases) {
    ChainBuilder b = Code128Chain(c.start, c.values, c.checkDelta);
    OnedChainText out;
    EXPECT_EQ(Code128FragmentDecoder().DecodeCharactersToText(b.scan, {}, out), c.decodes) << c.name;
    EXPECT_EQ(out.text, c.text) << c.name;
    EXPECT_EQ(out.secondText, c.raw) << c.name;
    if (c.decodes) {
      // The start, the data and the check character have six widths each and the stop has seven:
      // the five values of "Hello" give 6 x 7 + 7 = 49.
      EXPECT_EQ(out.modules.size(), 6 * (c.values.size() + 2) + 7) << c.name;
    } else {
      EXPECT_TRUE(out.modules.empty()) << c.name;
    }
  }
}

TEST(Code128Text, SetChangeBeforeTheCheckCharacterIsReported) {
  // In set B the value 99 switches to set C, and here no data follows it. The chain still decodes,
  // but the flag must tell the caller about the useless switch.
  ChainBuilder b = Code128Chain(4, {33, 99});
  OnedChainText out;
  ASSERT_TRUE(Code128FragmentDecoder().DecodeCharactersToText(b.scan, {}, out));
  EXPECT_TRUE(out.setChangeBeforeCheck);
  // The last argument is the checksum before the division by 103, here 335, summed by the same
  // weights that the chain was built with.
  EXPECT_TRUE(Code128FragmentDecoder().VerifyResult(b.scan, out.text, 104 + 33 + 2 * 99));
}

TEST(Code128Text, ChainWithoutStartGuardFails) {
  ChainBuilder b = Code128Chain(4, {33});
  // Values and check character stay correct, so the kind of the first unit alone must cause the
  // refusal.
  b.scan.units[0].kind = kUnitCharacter;
  OnedChainText out;
  EXPECT_FALSE(Code128FragmentDecoder().DecodeCharactersToText(b.scan, {}, out));
  EXPECT_TRUE(out.modules.empty());
}
