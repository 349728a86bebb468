// Australia Post, Intelligent Mail and RM4SCC decoders against test encoders
// of the public rules and USPS-B-3200's worked example.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "decoders/postal/FourStateDecoders.h"
#include "postal/PostalEncoders.h"

using namespace quenvale::qcx;
using postaltest::BarsFromLetters;
using postaltest::LettersFromBars;

namespace {

// Starts the flag at false, so a true seen by a caller was set by the decoder. The bars are passed
// by reference because a decoder may rewrite them, which the tests for error correction and for
// upside-down symbols check. The text goes in as it stands, so a test can hand in a prefix and see
// what was added or left alone.
bool Decode(const QCXMultiFourStateBarcodeDecoder& d, std::vector<FourStateBar>& bars,
            std::string& text, const std::string& table = "", bool* reversedOut = nullptr) {
  bool reversed = false;
  const bool ok = d.Decode(text, bars, table, reversed);
  if (reversedOut) *reversedOut = reversed;
  return ok;
}

// Parity values of an encoded Australia Post symbol, as the text carries them.
std::string AusPostParityText(const std::vector<FourStateBar>& bars) {
  std::string s;
  for (int p = 0; p < 4; ++p) {
    // The last 14 bars are four parity triples and two stop bars, so the list must have at least
    // 14. With 37 bars the triples begin at bars 23, 26, 29 and 32, and bars 35 and 36 are the
    // stop.
    const FourStateBar* b = &bars[bars.size() - 14 + 3 * p];
    // Three states of 0 to 3 are read as base-4 digits, which gives 0 to 63: states 1, 2, 3 make
    // 16 + 8 + 3 = 27. Two decimal digits are enough, and a value of 7 is written as 07.
    const int v = 16 * b[0].state + 4 * b[1].state + b[2].state;
    if (p) s += ' ';
    s += std::to_string(v / 10) + std::to_string(v % 10);
  }
  return s;
}

// Replaces symbol `index` (bar triple) by another value.
void CorruptSymbol(std::vector<FourStateBar>& bars, int index, int delta) {
  // Skips the two start bars, so index 0 is the triple at bars 2 to 4. A delta from 1 to 63
  // changes this symbol alone and leaves its states in range, so it counts as exactly one symbol
  // error.
  FourStateBar* b = &bars[2 + 3 * index];
  const int v = (16 * b[0].state + 4 * b[1].state + b[2].state) ^ delta;
  b[0] = postaltest::BarOfState(v / 16);
  b[1] = postaltest::BarOfState(v / 4 % 4);
  b[2] = postaltest::BarOfState(v % 4);
}

}  // namespace

// ---------------------------------------------------------------------------
// Australia Post

TEST(AustralianPostDecoderTest, SymbolsWithUpToTwoSymbolErrors) {
  // Each layout is encoded, damaged in zero, one and two symbols, and read back. Four parity
  // symbols can correct two wrong symbols, so all three readings must give the same text and the
  // same bars.
  struct Case {
    const char* name;
    int bars;
    std::string fcc, dpid, customer;
    char table;
    std::string readTable;
    std::string text;  // without the parity values
  };
  // Unused customer bars are filled with trackers, and three trackers read as z in the C table. In
  // the last case AB takes 6 of the 31 customer bars, the next 24 read as eight z, and the one
  // left over makes no character. With an empty table name the customer part stays out of the
  // text.
  const Case cases[] = {
      {"37 bars", 37, "11", "39987520", "", 0, "", "11,39987520"},
      {"37 bars ignores the table", 37, "45", "12345678", "", 0, "N", "45,12345678"},
      {"52 bars, N table", 52, "59", "39987520", "12345678", 'N', "N", "59,3998752012345678"},
      {"52 bars, C table", 52, "59", "39987520", "Ab 1#", 'C', "C", "59,39987520Ab 1#"},
      {"52 bars, no table", 52, "59", "39987520", "12345678", 'N', "", "59,39987520"},
      {"67 bars, N table", 67, "62", "00000000", "123456789012345", 'N', "N", "62,00000000123456789012345"},
      {"67 bars, C table", 67, "62", "99999999", "Zz09 #aQrs", 'C', "C", "62,99999999Zz09 #aQrs"},
      {"67 bars, short C field filled", 67, "62", "31415926", "AB", 'C', "C", "62,31415926ABzzzzzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FourStateBar> clean =
        postaltest::EncodeAusPost(c.fcc, c.dpid, c.customer, c.table, c.bars);
    ASSERT_EQ(static_cast<int>(clean.size()), c.bars);
    const std::string expected = c.text + "," + AusPostParityText(clean);
    // Without the start and stop bars, 37, 52 and 67 bars hold 11, 16 and 21 symbols. The last
    // four are parity, so symbols - 2 is the third parity symbol.
    const int symbols = (c.bars - 4) / 3;
    for (int errors = 0; errors <= 2; ++errors) {
      std::vector<FourStateBar> bars = clean;
      // In base 4, 0x2A is 2, 2, 2 and 0x15 is 1, 1, 1, so each delta changes all three bars of
      // its symbol. The first swaps full with descender and ascender with tracker.
      if (errors >= 1) CorruptSymbol(bars, 1, 0x2A);
      if (errors >= 2) CorruptSymbol(bars, symbols - 2, 0x15);  // a parity symbol
      std::string text = "x";
      ASSERT_TRUE(Decode(AustralianPostDecoder(), bars, text, c.readTable)) << errors;
      // The decoder appends, so the leading x has to survive. The parity values were taken from
      // the undamaged bars, so the text must carry corrected parity as well.
      EXPECT_EQ(text, "x" + expected);
      EXPECT_EQ(LettersFromBars(bars), LettersFromBars(clean)) << "bars rewritten with corrected states";
    }
  }
}

// The encoder writes 9 as tracker then full bar, but the lookup accepts any second bar after a
// tracker. A tracker in second place is different: (0, 3) is no digit.
TEST(AustralianPostDecoderTest, NTableTrackerFirstIsNine) {
  for (int second = 0; second <= 3; ++second) EXPECT_EQ(AusPostNTableDigit(3, second), 9);
  EXPECT_EQ(AusPostNTableDigit(2, 2), 8);
  EXPECT_EQ(AusPostNTableDigit(0, 3), -1);
  EXPECT_EQ(AusPostCTableCharacter(0, 0, 3), ' ');
  EXPECT_EQ(AusPostCTableCharacter(3, 3, 3), 'z');
}

TEST(AustralianPostDecoderTest, BadSymbolsFailWithResultAndBarsUntouched) {
  const std::vector<FourStateBar> clean = postaltest::EncodeAusPost("11", "39987520", "", 0, 37);
  // These 21 states get matching parity from the encoder, so error correction finds nothing wrong.
  // The pair (1, 3), the first digit after the two-digit code, has to be refused by the digit
  // lookup.
  std::vector<int> noDigit{0, 1, 0, 1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};  // pair (1, 3)
  auto withState = [&clean](size_t bar, int state) {
    std::vector<FourStateBar> b = clean;
    // Changes the state and leaves the flags alone. Bar 5 lies in a data symbol and bar 30 in a
    // parity symbol, so both parts are checked for states out of range.
    b[bar].state = state;
    return b;
  };
  // Three wrong symbols are one more than four parity symbols can correct. Such a word may still
  // lie within two symbols of another valid one, so other positions or deltas could decode to a
  // wrong text instead of failing.
  std::vector<FourStateBar> threeErrors = clean;
  CorruptSymbol(threeErrors, 0, 1);
  CorruptSymbol(threeErrors, 3, 2);
  CorruptSymbol(threeErrors, 6, 4);
  struct Case {
    const char* name;
    std::vector<FourStateBar> bars;
  };
  const Case cases[] = {
      {"empty", {}},
      {"36 bars", std::vector<FourStateBar>(clean.begin(), clean.end() - 1)},
      {"38 bars", [&] { auto b = clean; b.push_back(b.back()); return b; }()},
      {"65 bars", BarsFromLetters(std::string(65, 'T'))},
      {"state 4", withState(5, 4)},
      {"state -1", withState(30, -1)},
      {"pair without a digit", postaltest::EncodeAusPostStates(noDigit)},
      {"uncorrectable", threeErrors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FourStateBar> bars = c.bars;
    std::string text = "kept";
    EXPECT_FALSE(Decode(AustralianPostDecoder(), bars, text, "N"));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(LettersFromBars(bars), LettersFromBars(c.bars));
  }
}

// ---------------------------------------------------------------------------
// Intelligent Mail

namespace {
// USPS-B-3200's encoding example.
const char kExampleTracking[] = "01234567094987654321";
const char kExampleRouting[] = "01234567891";
const char kExampleBars[] = "AADTFFDFTDADTAADAATFDTDDAAADDTDTTDAFADADDDTFFFDDTTTADFAAADFTDAADA";
}  // namespace

// Of 13 bits, five can be set in 1287 ways and two in 78, so the right sizes, bit counts and
// distinct values together prove that both tables are complete. Their 1365 entries give one
// character for each codeword.
TEST(IntelligentMailDecoderTest, TablesByTheGenerationProcedure) {
  const auto& t5 = IntelligentMailTable5Of13();
  const auto& t2 = IntelligentMailTable2Of13();
  ASSERT_EQ(t5.size(), 1287u);
  ASSERT_EQ(t2.size(), 78u);
  std::set<int> distinct;
  for (uint16_t v : t5) {
    EXPECT_EQ(__builtin_popcount(v), 5);
    distinct.insert(v);
  }
  for (uint16_t v : t2) {
    EXPECT_EQ(__builtin_popcount(v), 2);
    distinct.insert(v);
  }
  EXPECT_EQ(distinct.size(), 1287u + 78u);
  // The first pair and the symmetric values at the end.
  EXPECT_EQ(t5[0], 0x001F);
  // Entries come in mirrored pairs: 0x001F has bits 0 to 4 and 0x1F00 has bits 8 to 12. Values
  // that are their own mirror, such as 0x1001, are filled in from the back, and the six of the
  // 2-of-13 table stand at 72 to 77.
  EXPECT_EQ(t5[1], 0x1F00);
  EXPECT_EQ(t2[0], 0x0003);
  EXPECT_EQ(t2[1], 0x1800);
  EXPECT_EQ(t2[72], 0x1001);
  EXPECT_EQ(t2[77], 0x00A0);
  // Every bar carries two distinct character bits; all 130 are covered once.
  std::set<int> bits;
  for (int bar = 0; bar < 65; ++bar) {
    int dc, db, ac, ab;
    ASSERT_TRUE(IntelligentMailBarBits(bar, dc, db, ac, ab));
    // Gives each bit of the ten 13-bit characters its own number from 0 to 129, so a bit shared by
    // two bars would leave the set short of 130.
    bits.insert(dc * 13 + db);
    bits.insert(ac * 13 + ab);
  }
  EXPECT_EQ(bits.size(), 130u);
  int a, b, c, d;
  EXPECT_FALSE(IntelligentMailBarBits(65, a, b, c, d));
  EXPECT_FALSE(IntelligentMailBarBits(-1, a, b, c, d));
}

TEST(IntelligentMailDecoderTest, WorkedExampleBothWays) {
  // The example's frame check sequence over its binary value.
  const uint8_t binary[13] = {0x01, 0x69, 0x07, 0xB2, 0xA2, 0x4A, 0xBC, 0x16, 0xA2, 0xE5, 0xC0, 0x04, 0xB1};
  EXPECT_EQ(CalcIntelligentMailCrc11(binary), 0x751u);
  // The test encoder uses the library's tables, bar map and frame check, so a round trip alone
  // could hide an error in them. Comparing with the published bars ties both sides to the
  // standard.
  EXPECT_EQ(LettersFromBars(postaltest::EncodeIntelligentMail(kExampleTracking, kExampleRouting)), kExampleBars);

  std::vector<FourStateBar> bars = BarsFromLetters(kExampleBars);
  std::string text;
  bool reversed = true;
  ASSERT_TRUE(Decode(USPSIntelligentMailDecoder(), bars, text, "", &reversed));
  EXPECT_FALSE(reversed);
  EXPECT_EQ(text, std::string(kExampleTracking) + kExampleRouting);

  // Upside down: the first reading fails, the second succeeds, and the list
  // is left in reading order with the states turned back.
  const std::vector<FourStateBar> turned = postaltest::HalfTurn(BarsFromLetters(kExampleBars));
  bars = turned;
  text.clear();
  ASSERT_TRUE(Decode(USPSIntelligentMailDecoder(), bars, text, "", &reversed));
  EXPECT_TRUE(reversed);
  EXPECT_EQ(text, std::string(kExampleTracking) + kExampleRouting);
  EXPECT_EQ(LettersFromBars(bars), kExampleBars);
}

TEST(IntelligentMailDecoderTest, RoutingCodes) {
  struct Case {
    const char* name;
    std::string tracking, routing;
  };
  // The encoder adds an offset by length so that leading zeros survive: five digits start at 1,
  // nine at 100001 and eleven at 1000100001. The value 0 is left for no routing. The largest case
  // also has 4 as its second tracking digit, the highest the encoder accepts.
  const Case cases[] = {
      {"no routing (value 0)", "00700100000000000000", ""},
      {"routing value 1", "01234567094987654321", "00000"},
      {"routing value 100001", "01234567094987654321", "000000000"},
      {"routing value 1000100001", "01234567094987654321", "00000000000"},
      {"largest routing", "94999999999999999999", "99999999999"},
      {"identifier 00 without routing", "00040123456200800001", ""},
      {"all zero", "00000000000000000000", ""},
      {"five digits", "10310123456789012345", "55431"},
      {"nine digits", "10310123456789012345", "554316001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FourStateBar> bars = postaltest::EncodeIntelligentMail(c.tracking, c.routing);
    ASSERT_EQ(bars.size(), 65u);
    std::string text;
    ASSERT_TRUE(Decode(USPSIntelligentMailDecoder(), bars, text));
    EXPECT_EQ(text, c.tracking + c.routing);
  }
}

TEST(IntelligentMailDecoderTest, BadSymbolsFailWithResultUntouched) {
  // A character whose bit count belongs to no table but whose value, taken as
  // a codeword, gives the same binary value: only the table check stops it.
  postaltest::IntelligentMailSymbol oddCount{};
  bool found = false;
  for (int serial = 0; serial < 100000 && !found; ++serial) {
    std::string tracking = "00700100000" + std::to_string(100000000 + serial).substr(0, 9);
    ASSERT_TRUE(postaltest::EncodeIntelligentMailSymbol(tracking, "", oddCount));
    const int32_t b = oddCount.codewords[1];
    const int bits = __builtin_popcount(static_cast<unsigned>(b));
    // Bit 1 of the frame check must be clear, so that character 1 is not inverted. Counts 8 and 11
    // are excluded too, because they are what inverted 5-bit and 2-bit characters have.
    found = !(oddCount.fcs & 2u) && bits != 2 && bits != 5 && bits != 8 && bits != 11;
  }
  ASSERT_TRUE(found);
  oddCount.characters[1] = oddCount.codewords[1];
  // Character J from the 2-of-13 table at the index of the doubled codeword.
  postaltest::IntelligentMailSymbol twoOfThirteenJ{};
  found = false;
  for (int serial = 0; serial < 100000 && !found; ++serial) {
    std::string tracking = "00700100000" + std::to_string(100000000 + serial).substr(0, 9);
    ASSERT_TRUE(postaltest::EncodeIntelligentMailSymbol(tracking, "", twoOfThirteenJ));
    // The encoder doubles this codeword to at most 1270, so its proper character comes from the
    // 5-of-13 table. Below 78 the same index also exists in the 2-of-13 table.
    found = twoOfThirteenJ.codewords[9] < 78;
  }
  ASSERT_TRUE(found);
  twoOfThirteenJ.characters[9] = IntelligentMailTable2Of13()[twoOfThirteenJ.codewords[9]];
  // Keeps the inversion that the frame check asks for, so the wrong table is the only thing amiss.
  if (twoOfThirteenJ.fcs & (1u << 9)) twoOfThirteenJ.characters[9] ^= 0x1FFF;

  auto flags = [](int value) {
    std::vector<FourStateBar> b = BarsFromLetters(kExampleBars);
    // The state stays valid, so the rejection has to come from the flag itself.
    b[10].hasAscender = value;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<FourStateBar> bars;
  };
  // The mask 0x10 flips bit 4 of the frame check, which inverts character 4 while the tracking and
  // routing digits stay the same. All bars full gives characters with 13 bits set and all trackers
  // gives none, counts that neither table has, inverted or not.
  const Case cases[] = {
      {"corrupted frame check", postaltest::EncodeIntelligentMail(kExampleTracking, kExampleRouting, 0x10)},
      {"all bars full", BarsFromLetters(std::string(65, 'F'))},
      {"all trackers", BarsFromLetters(std::string(65, 'T'))},
      {"64 bars", BarsFromLetters(std::string(kExampleBars).substr(1))},
      {"66 bars", BarsFromLetters(std::string(kExampleBars) + "T")},
      {"empty", {}},
      {"flag 2", flags(2)},
      {"flag -1", flags(-1)},
      {"character of another bit count", postaltest::IntelligentMailBars(oddCount.characters)},
      {"J from the 2-of-13 table", postaltest::IntelligentMailBars(twoOfThirteenJ.characters)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FourStateBar> bars = c.bars;
    std::string text = "kept";
    bool reversed = false;
    EXPECT_FALSE(Decode(USPSIntelligentMailDecoder(), bars, text, "", &reversed));
    EXPECT_EQ(text, "kept");
    // The flag is true after each of these failures, wrong lengths included, so it means something
    // only when Decode succeeds.
    EXPECT_TRUE(reversed);
  }
}

// ---------------------------------------------------------------------------
// RM4SCC

TEST(RoyalMailDecoderTest, EveryCharacterByRowAndColumn) {
  // With one character the row and column sums are its own row and column, so the check character
  // repeats it. A has row 2 and column 5, which leads back to index 6 * 1 + 4 = 10.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (char c : alphabet) {
    SCOPED_TRACE(c);
    std::vector<FourStateBar> bars = postaltest::EncodeRM4SCC(std::string(1, c));
    std::string text;
    ASSERT_TRUE(Decode(UKRoyalMailDecoder(), bars, text));
    EXPECT_EQ(text, std::string(1, c));
  }
  struct Case {
    const char* name;
    std::string text;
  };
  // Six Z give row and column sums of 36, whose remainder 0 has to count as 6, so the check
  // character is Z again.
  const Case cases[] = {{"postcode", "SN34RD1A"}, {"all zero", "0000"}, {"all Z", "ZZZZZZ"}, {"mixed", "LU178XE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FourStateBar> bars = postaltest::EncodeRM4SCC(c.text);
    std::string text;
    ASSERT_TRUE(Decode(UKRoyalMailDecoder(), bars, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(RoyalMailDecoderTest, BadSymbolsFailWithResultUntouched) {
  std::vector<FourStateBar> badState = postaltest::EncodeRM4SCC("SN34RD1A");
  // Bar 0 is the start and each character takes four bars, so this is the second bar of N.
  badState[6].state = 7;
  struct Case {
    const char* name;
    std::vector<FourStateBar> bars;
  };
  const Case cases[] = {
      {"wrong check character", postaltest::EncodeRM4SCC("SN34RD1A", 1)},
      {"state outside 0..3", badState},
      {"three bars", BarsFromLetters("AFF")},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FourStateBar> bars = c.bars;
    std::string text = "kept";
    EXPECT_FALSE(Decode(UKRoyalMailDecoder(), bars, text));
    EXPECT_EQ(text, "kept");
  }
}

// ---------------------------------------------------------------------------

// Any bar list: a decoder either succeeds or leaves the result as it was.
TEST(FourStateDecodersTest, HostileBarLists) {
  // The fixed seed gives the same lists on every run, so a failure can be repeated.
  std::mt19937 rng(4711);
  const QCXMultiFourStateBarcodeDecoder* decoders[] = {&AustralianPostDecoder(), &USPSIntelligentMailDecoder(),
                                                       &UKRoyalMailDecoder()};
  const int lengths[] = {0, 1, 3, 4, 5, 36, 37, 38, 52, 64, 65, 66, 67, 100};
  for (int round = 0; round < 3000; ++round) {
    const int n = lengths[round % 14];
    std::vector<FourStateBar> bars(static_cast<size_t>(n));
    for (FourStateBar& b : bars) {
      // About one bar in fifty gets any 32-bit state and ascender flag, negative ones included.
      // The others stay in range, so many lists get past the range checks and reach the later
      // steps.
      const bool wild = rng() % 50 == 0;
      b.state = wild ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 4);
      b.hasAscender = wild ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 2);
      b.hasDescender = static_cast<int32_t>(rng() % 2);
    }
    for (const auto* d : decoders) {
      // Each decoder gets its own copy, because an earlier one may have rewritten the bars.
      std::vector<FourStateBar> copy = bars;
      std::string text = "kept";
      bool reversed = false;
      if (!d->Decode(text, copy, round % 2 ? "C" : "N", reversed)) {
        EXPECT_EQ(text, "kept");
      }
    }
  }
}
