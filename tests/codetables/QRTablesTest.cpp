// QR Code version, error-correction, format-information, mask and mode
// tables against ISO/IEC 18004's figures and values computed here.

#include <gtest/gtest.h>

#include <vector>

#include "decoders/common/GaloisField.h"
#include "decoders/qrcode/QRFormat.h"
#include "decoders/qrcode/QRVersion.h"
#include "postal/PostalEncoders.h"

using namespace qvcode::qrcode;

namespace {

// The order follows m_ordinal, and the level index used throughout these tests is a position here.
// It also names the column of kDataCodewords, so the two must stay in step.
const QRECLevel* const kLevels[4] = {&QRECLevel::L, &QRECLevel::M, &QRECLevel::Q, &QRECLevel::H};

// Codeword modules of a Model 2 symbol: all modules less finder, separator,
// timing, alignment, format and version areas, by ISO/IEC 18004's counts.
int RawModules(int v) {
  // Version 1 gives 16 + 128 + 64 = 208 modules, or 26 codewords. Version 7 gives 1744, less 140
  // for its alignment patterns and 36 for version information, leaving 1568 modules, or 196
  // codewords.
  int result = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const int align = v / 7 + 2;
    result -= (25 * align - 10) * align - 55;
    // From version 7 on, two copies of the 18-bit version information take 36 modules.
    if (v >= 7) result -= 36;
  }
  return result;
}

// Alignment centres by ISO/IEC 18004's spacing: evenly from the last
// (size - 7) back to 6, the step even and version 32's 26.
std::vector<int32_t> AlignmentCentres(int v) {
  if (v == 1) return {};
  const int count = v / 7 + 2;
  const int size = 17 + 4 * v;
  // The integer division rounds before the doubling, which keeps the step even. Version 7 has
  // three centres and gives 35 / 4 * 2 = 16, hence 6, 22 and 38. For version 32 the formula would
  // give 28, so its step is set by hand.
  const int step = v == 32 ? 26 : (v * 4 + count * 2 + 1) / (2 * count - 2) * 2;
  std::vector<int32_t> centres{6};
  // Counting i down makes the centres ascend, the order in which the version rows are compared.
  // The first centre stays at 6 whatever the step, so an uneven remainder falls in the first gap.
  for (int i = count - 2; i >= 0; --i) centres.push_back(size - 7 - i * step);
  return centres;
}

// Data codewords of versions 1..40 at L, M, Q, H (ISO/IEC 18004, Table 7).
const int kDataCodewords[40][4] = {
    {19, 16, 13, 9}, {34, 28, 22, 16}, {55, 44, 34, 26}, {80, 64, 48, 36}, {108, 86, 62, 46},
    {136, 108, 76, 60}, {156, 124, 88, 66}, {194, 154, 110, 86}, {232, 182, 132, 100}, {274, 216, 154, 122},
    {324, 254, 180, 140}, {370, 290, 206, 158}, {428, 334, 244, 180}, {461, 365, 261, 197}, {523, 415, 295, 223},
    {589, 453, 325, 253}, {647, 507, 367, 283}, {721, 563, 397, 313}, {795, 627, 445, 341}, {861, 669, 485, 385},
    {932, 714, 512, 406}, {1006, 782, 568, 442}, {1094, 860, 614, 464}, {1174, 914, 664, 514}, {1276, 1000, 718, 538},
    {1370, 1062, 754, 596}, {1468, 1128, 808, 628}, {1531, 1193, 871, 661}, {1631, 1267, 911, 701}, {1735, 1373, 985, 745},
    {1843, 1455, 1033, 793}, {1955, 1541, 1115, 845}, {2071, 1631, 1171, 901}, {2191, 1725, 1231, 961}, {2306, 1812, 1286, 986},
    {2434, 1914, 1354, 1054}, {2566, 1992, 1426, 1096}, {2702, 2102, 1502, 1142}, {2812, 2216, 1582, 1222}, {2956, 2334, 1666, 1276},
};

// Remainder of data * x^(glen-1) by the generator, appended to data.
uint32_t Bch(uint32_t data, uint32_t generator, int checkBits) {
  // The generator's highest bit must be bit checkBits, so that each XOR clears the bit under test.
  // For version 7, 0x7000 meets 0x1F25 << 2 = 0x7C94 and leaves 0xC94, which is below bit 12; the
  // result is 0x7C94.
  uint32_t v = data << checkBits;
  for (int i = 31; i >= checkBits; --i)
    if (v & (1u << i)) v ^= generator << (i - checkBits);
  return (data << checkBits) | v;
}

int Level(const QRVersion& v, int ordinal) { return v.DataCodewords(*kLevels[ordinal]); }

}  // namespace

TEST(QRVersionTest, RowsInOrder) {
  ASSERT_EQ(QRVersionCount, 58);
  ASSERT_EQ(QRVersionTable.size(), 58u);
  std::vector<int32_t> expected{-1, -2, -3, -4};
  // The four Micro versions come first, numbered -1 to -4, so version 1 sits at index 4. Numbers
  // 41 to 54 are the Model 1 versions 1 to 14.
  for (int v = 1; v <= 54; ++v) expected.push_back(v);
  for (size_t i = 0; i < expected.size(); ++i) {
    const QRVersion* v = QRVersionTable[i].As<QRVersion>();
    EXPECT_EQ(v->m_versionNumber, expected[i]);
    // The lookup must return the table's own row, not an equal copy, since pointers are compared.
    EXPECT_EQ(QRVersionForNumber(expected[i]), v);
    EXPECT_EQ(v->m_isMicro, i < 4);
  }
  for (int32_t bad : {0, -5, 55, 1000, -1000}) EXPECT_EQ(QRVersionForNumber(bad), nullptr) << bad;
}

TEST(QRVersionTest, Model2AgainstModuleCountsAndCapacities) {
  for (int number = 1; number <= 40; ++number) {
    SCOPED_TRACE(number);
    const QRVersion* v = QRVersionForNumber(number);
    // The division drops the remainder modules that fill no codeword: version 2 has 359 modules,
    // which make 44 codewords with 7 modules left over.
    EXPECT_EQ(v->m_totalCodewords, RawModules(number) / 8);
    EXPECT_EQ(v->DimensionForVersion(), 17 + 4 * number);
    EXPECT_EQ(QRModel2VersionForDimension(17 + 4 * number), v);
    EXPECT_EQ(v->m_alignmentPatternCenters, AlignmentCentres(number));
    for (int level = 0; level < 4; ++level) {
      const ECBlocks* b = v->ECBlocksFor(*kLevels[level]);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(Level(*v, level), kDataCodewords[number - 1][level]) << "level " << level;
      // This ties both groups to the total. Version 5 at Q has 4 blocks of 18 check codewords and
      // 2 x 15 + 2 x 16 data codewords: 72 + 62 = 134.
      EXPECT_EQ(b->BlockCount() * b->m_ecCodewords + b->DataCodewords(), v->m_totalCodewords);
      // Where the data does not divide evenly, the second group's blocks are one codeword longer.
      // The order matters: the shorter blocks are group 0.
      if (b->m_blocks.size() == 2) {
        EXPECT_EQ(b->Group(1).m_dataCodewords, b->Group(0).m_dataCodewords + 1);
      }
    }
  }
  EXPECT_EQ(QRVersionForNumber(1)->m_totalCodewords, 26);
  EXPECT_EQ(QRVersionForNumber(40)->m_totalCodewords, 3706);
  EXPECT_EQ(Level(*QRVersionForNumber(40), 0), 2956);
  EXPECT_EQ(Level(*QRVersionForNumber(40), 3), 1276);
  EXPECT_EQ(QRVersionForNumber(2)->m_alignmentPatternCenters, (std::vector<int32_t>{6, 18}));
  EXPECT_EQ(QRVersionForNumber(32)->m_alignmentPatternCenters, (std::vector<int32_t>{6, 34, 60, 86, 112, 138}));
  // A Model 2 dimension is 17 + 4v for v from 1 to 40. 20 and 22 lie beside version 1's 21, and
  // 181 would be version 41.
  for (int32_t bad : {0, 20, 22, 181, -3}) EXPECT_EQ(QRModel2VersionForDimension(bad), nullptr) << bad;
}

TEST(QRVersionTest, TellingRows) {
  // The level is an index into kLevels, and a count2 of 0 means that the level has a single block
  // group. In the rows above 40, ec is the total for the level, not the amount per block: for 45
  // at Q, 88 + 2 x 23 = 134.
  struct Row {
    int number;
    int level;
    int ec, count1, data1, count2, data2;
  };
  const Row rows[] = {
      {-1, 0, 2, 1, 3, 0, 0},       {-2, 1, 6, 1, 4, 0, 0},        {-4, 2, 14, 1, 10, 0, 0},
      {5, 2, 18, 2, 15, 2, 16},     {7, 3, 26, 4, 13, 1, 14},      {32, 0, 30, 17, 115, 0, 0},
      {40, 1, 28, 18, 47, 31, 48},  {40, 2, 30, 34, 24, 34, 25},   {45, 3, 88, 2, 23, 0, 0},
      {48, 0, 48, 2, 104, 0, 0},    {54, 2, 300, 5, 62, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const ECBlocks* b = QRVersionForNumber(r.number)->ECBlocksFor(*kLevels[r.level]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->m_ecCodewords, r.ec);
    EXPECT_EQ(b->Group(0).m_count, r.count1);
    EXPECT_EQ(b->Group(0).m_dataCodewords, r.data1);
    // The group count is asserted before Group(1) is read, so a row with too few groups stops the
    // test instead of indexing past the end.
    ASSERT_EQ(b->m_blocks.size(), r.count2 ? 2u : 1u);
    if (r.count2) {
      EXPECT_EQ(b->Group(1).m_count, r.count2);
      EXPECT_EQ(b->Group(1).m_dataCodewords, r.data2);
    }
  }
}

TEST(QRVersionTest, MicroRows) {
  struct Row {
    int number;
    int levels;  // L, M, Q, H present from L on
    int total;
    int dimension;
  };
  // The dimension grows by two modules a version, from 11 to 17, unlike the four of the larger
  // symbols.
  const Row rows[] = {{-1, 1, 5, 11}, {-2, 2, 10, 13}, {-3, 2, 17, 15}, {-4, 3, 24, 17}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const QRVersion* v = QRVersionForNumber(r.number);
    EXPECT_TRUE(v->m_isMicro);
    EXPECT_TRUE(v->m_alignmentPatternCenters.empty());
    EXPECT_EQ(v->m_totalCodewords, r.total);
    EXPECT_EQ(v->DimensionForVersion(), r.dimension);
    for (int level = 0; level < 4; ++level) {
      const ECBlocks* b = v->ECBlocksFor(*kLevels[level]);
      // Checked in both directions: a level that the version lacks must give null, not an empty
      // record, and a level it has must not.
      EXPECT_EQ(b != nullptr, level < r.levels) << level;
      if (b) {
        EXPECT_EQ(b->m_ecCodewords + b->DataCodewords(), r.total);
      }
    }
  }
  // Version -4 has no level H. The count methods answer 0 for it, while ECBlocksFor gives null.
  EXPECT_EQ(QRVersionForNumber(-4)->ECCodewordsPerBlock(QRECLevel::H), 0);
  EXPECT_EQ(QRVersionForNumber(-4)->DataCodewords(QRECLevel::H), 0);
}

// Model 1 rows hold each level's error-correction codewords once: the total
// is that value plus the level-L data codewords; the other levels come within
// a few codewords of it.
TEST(QRVersionTest, Model1TotalsFromLevelTotals) {
  const int kTotals[14] = {26, 46, 72, 100, 134, 170, 212, 256, 306, 358, 416, 476, 540, 609};
  for (int m = 1; m <= 14; ++m) {
    SCOPED_TRACE(m);
    const QRVersion* v = QRVersionForNumber(40 + m);
    EXPECT_FALSE(v->m_isMicro);
    EXPECT_TRUE(v->m_alignmentPatternCenters.empty());
    EXPECT_EQ(v->m_totalCodewords, kTotals[m - 1]);
    EXPECT_EQ(v->DimensionForVersion(), 17 + 4 * m);
    for (int level = 0; level < 4; ++level) {
      const ECBlocks* b = v->ECBlocksFor(*kLevels[level]);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->m_blocks.size(), 1u);
      // The level's total must divide evenly among its blocks, or the per-block value checked next
      // would lose codewords in the division.
      EXPECT_EQ(b->m_ecCodewords % b->BlockCount(), 0);
      EXPECT_EQ(v->ECCodewordsPerBlock(*kLevels[level]) * b->BlockCount(), b->m_ecCodewords);
      // The tolerance is for levels other than L. For L the sum is exact, as with number 48: 48 +
      // 2 x 104 = 256.
      EXPECT_NEAR(b->m_ecCodewords + b->DataCodewords(), v->m_totalCodewords, 3);
    }
  }
  EXPECT_EQ(QRVersionForNumber(48)->m_totalCodewords, 256);
}

// Format bits and ordinals are different numberings: bits 0, 1, 2, 3 mean M, L, H, Q, while
// ordinals run L, M, Q, H. Using one as the other would swap L with M and Q with H.
TEST(QRVersionTest, LevelsByFormatBits) {
  for (int bits = 0; bits < 4; ++bits) {
    ASSERT_NE(QRECLevelFromBits(bits), nullptr);
    EXPECT_EQ(QRECLevelForBits[bits]->m_bits, bits);
    EXPECT_EQ(QRECLevelFromBits(bits), QRECLevelForBits[bits]);
  }
  EXPECT_STREQ(QRECLevelForBits[0]->m_name, "M");
  EXPECT_STREQ(QRECLevelForBits[1]->m_name, "L");
  EXPECT_STREQ(QRECLevelForBits[2]->m_name, "H");
  EXPECT_STREQ(QRECLevelForBits[3]->m_name, "Q");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kLevels[i]->m_ordinal, i);
  // Values outside the two bits give null, so the caller must check before using the level.
  EXPECT_EQ(QRECLevelFromBits(4), nullptr);
  EXPECT_EQ(QRECLevelFromBits(-1), nullptr);
}

TEST(QRVersionTest, VersionInformationByBch) {
  ASSERT_EQ(QRVersionInfoCount, 34);
  // The table starts at version 7, hence the offset: index 0 is version 7 and index 33 is version
  // 40.
  for (int v = 7; v <= 40; ++v) EXPECT_EQ(QRVersionInfoCodes[v - 7], Bch(v, 0x1F25, 12)) << v;
  EXPECT_EQ(QRVersionInfoCodes[0], 0x07C94u);
  EXPECT_EQ(QRVersionInfoCodes[33], 0x28C69u);
  // Read codes with up to three wrong bits name their version; versions 1..6
  // carry none, and their would-be codes name nothing.
  for (int v = 7; v <= 40; ++v) {
    // The offsets 0, 5 and 11 never meet modulo 18, so three different bits flip; two equal
    // positions would cancel out. Version 7 loses bits 7, 12 and 0.
    const uint32_t read = QRVersionInfoCodes[v - 7] ^ (1u << (v % 18)) ^ (1u << ((v + 5) % 18)) ^ (1u << ((v + 11) % 18));
    ASSERT_NE(QRDecodeVersionInformation(read), nullptr);
    EXPECT_EQ(QRDecodeVersionInformation(read)->m_versionNumber, v);
  }
  for (int v = 1; v <= 6; ++v) EXPECT_EQ(QRDecodeVersionInformation(Bch(v, 0x1F25, 12)), nullptr) << v;
  EXPECT_EQ(QRDecodeVersionInformation(0xFFFFFFFFu), nullptr);
}

TEST(QRFormatTest, FormatInformationByBch) {
  struct Table {
    const char* name;
    // A row pairs the masked 15-bit code with its five data bits. The reference keeps the array's
    // bounds in the type, so a table of another size would not compile.
    const int32_t (&lookup)[32][2];
    int32_t mask;
  };
  const Table tables[] = {{"Model 2", FormatInfoLookupQR, FormatInfoMaskQR},
                          {"Model 1", FormatInfoLookupModel1, FormatInfoMaskModel1},
                          {"Micro QR", FormatInfoLookupMicroQR, FormatInfoMaskMicroQR}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    // Five zero data bits have an all-zero BCH code, so what remains in the first row is the mask
    // itself.
    EXPECT_EQ(t.lookup[0][0], t.mask);
    for (int d = 0; d < 32; ++d) {
      EXPECT_EQ(t.lookup[d][1], d);
      // The mask goes on after the check bits are computed. For d = 1, 0x400 leaves the remainder
      // 0x137, so the code is 0x537 before masking.
      EXPECT_EQ(static_cast<uint32_t>(t.lookup[d][0]), Bch(d, 0x537, 10) ^ static_cast<uint32_t>(t.mask));
      // With at least seven bits between two codes, a read with three wrong bits is still four or
      // more from the other codes, so its nearest row is unique. The XOR with 0x1021 flips exactly
      // three bits: 12, 5 and 0.
      for (int e = d + 1; e < 32; ++e) EXPECT_GE(__builtin_popcount(t.lookup[d][0] ^ t.lookup[e][0]), 7);
      // Three wrong bits in one copy, the other copy garbage.
      EXPECT_EQ(DecodeFormatInformation(t.lookup, t.lookup[d][0] ^ 0x1021, 1 << 20), d);
    }
    // With neither copy near a code the answer is -1, which cannot be taken for one of the data
    // values 0 to 31.
    EXPECT_EQ(DecodeFormatInformation(t.lookup, -1, 1 << 20), -1);
  }
  EXPECT_EQ(FormatInfoLookupQR[31][0], 0x2BED);
  EXPECT_EQ(FormatInfoLookupMicroQR[1][0], 0x4172);
  for (int v = 0; v < 16; ++v) EXPECT_EQ(BitsSetInHalfByte[v], __builtin_popcount(v));
  // Micro QR numbers its own masks 0 to 3, and this table turns them into the references of the
  // eight common masks.
  EXPECT_EQ(MicroQRMaskReferences[0], 1);
  EXPECT_EQ(MicroQRMaskReferences[3], 7);
}

TEST(QRFormatTest, MasksAgainstTheirConditions) {
  ASSERT_EQ(DataMaskCount, 8);
  using Condition = bool (*)(uint64_t, uint64_t);
  // Indexed by mask reference, with i the row and j the column. Two conditions are shortened: ij %
  // 2 + ij % 3 is 0 just when ij % 6 is 0, and it is even just when ij % 6 is 0, 1 or 2. A product
  // of 3 gives 1 + 0, which is odd.
  const Condition conditions[8] = {
      [](uint64_t i, uint64_t j) { return (i + j) % 2 == 0; },
      [](uint64_t i, uint64_t) { return i % 2 == 0; },
      [](uint64_t, uint64_t j) { return j % 3 == 0; },
      [](uint64_t i, uint64_t j) { return (i + j) % 3 == 0; },
      [](uint64_t i, uint64_t j) { return (i / 2 + j / 3) % 2 == 0; },
      [](uint64_t i, uint64_t j) { return (i * j) % 6 == 0; },
      [](uint64_t i, uint64_t j) { return (i * j) % 6 <= 2; },
      [](uint64_t i, uint64_t j) { return ((i + j) % 2 + (i * j) % 3) % 2 == 0; },
  };
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const DataMask* mask = DataMaskForReference(k);
    ASSERT_NE(mask, nullptr);
    EXPECT_TRUE(mask->IsMaskedModule(0, 0));
    // 177 is the side of version 40, so the check covers the coordinates of the largest symbol.
    for (uint64_t i = 0; i < 177; ++i)
      for (uint64_t j = 0; j < 177; ++j) ASSERT_EQ(mask->IsMaskedModule(i, j), conditions[k](i, j)) << i << "," << j;
  }
  EXPECT_EQ(DataMaskForReference(8), nullptr);
  EXPECT_EQ(DataMaskForReference(-1), nullptr);
  // These points pin down the argument order. Reference 1 depends on the row alone and reference 2
  // on the column alone, so swapping i and j would turn the results round.
  const DataMask* m001 = DataMaskForReference(1);
  const DataMask* m010 = DataMaskForReference(2);
  const DataMask* m110 = DataMaskForReference(6);
  EXPECT_FALSE(m001->IsMaskedModule(1, 0));
  EXPECT_TRUE(m001->IsMaskedModule(0, 1));
  EXPECT_TRUE(m010->IsMaskedModule(1, 0));
  EXPECT_FALSE(m010->IsMaskedModule(0, 1));
  EXPECT_TRUE(m110->IsMaskedModule(1, 1));
  EXPECT_TRUE(m110->IsMaskedModule(1, 2));
  // With i = 1 the products are the values of j: 3 and 5 leave the module unmasked, while 6 wraps
  // to 0 and masks it again.
  EXPECT_FALSE(m110->IsMaskedModule(1, 3));
  EXPECT_FALSE(m110->IsMaskedModule(2, 2));
  EXPECT_FALSE(m110->IsMaskedModule(1, 5));
  EXPECT_TRUE(m110->IsMaskedModule(1, 6));
}

TEST(QRFormatTest, ModeRecords) {
  struct Row {
    const QRMode* mode;
    const char* name;
    int bits;
    // Widths for versions 1 to 9, 10 to 26 and 27 to 40. Zeros mark modes that have no character
    // count.
    int widths[3];
  };
  const Row rows[] = {
      {&QRMode::TERMINATOR, "TERMINATOR", 0, {0, 0, 0}},
      {&QRMode::NUMERIC, "NUMERIC", 1, {10, 12, 14}},
      {&QRMode::ALPHANUMERIC, "ALPHANUMERIC", 2, {9, 11, 13}},
      {&QRMode::STRUCTURED_APPEND, "STRUCTURED_APPEND", 3, {0, 0, 0}},
      {&QRMode::BYTE, "BYTE", 4, {8, 16, 16}},
      {&QRMode::FNC1_FIRST_POSITION, "FNC1_FIRST_POSITION", 5, {0, 0, 0}},
      {&QRMode::ECI, "ECI", 7, {0, 0, 0}},
      {&QRMode::KANJI, "KANJI", 8, {8, 10, 12}},
      {&QRMode::FNC1_SECOND_POSITION, "FNC1_SECOND_POSITION", 9, {0, 0, 0}},
      {&QRMode::HANZI, "HANZI", 13, {8, 10, 12}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.mode->m_name, r.name);
    EXPECT_EQ(r.mode->m_bits, r.bits);
    EXPECT_EQ(QRModeForBits(r.bits), r.mode);
    EXPECT_EQ(r.mode->CharacterCountBits(1), r.widths[0]);
    // Both ends of each range are tested, since a shifted boundary would make the reader take the
    // wrong number of count bits and lose its place in the stream.
    EXPECT_EQ(r.mode->CharacterCountBits(9), r.widths[0]);
    EXPECT_EQ(r.mode->CharacterCountBits(10), r.widths[1]);
    EXPECT_EQ(r.mode->CharacterCountBits(26), r.widths[1]);
    EXPECT_EQ(r.mode->CharacterCountBits(27), r.widths[2]);
    EXPECT_EQ(r.mode->CharacterCountBits(40), r.widths[2]);
    // Outside 1 to 40 the answer is -1 even for modes whose width is 0, so "no count" and "no such
    // version" stay apart. The Model 1 numbers from 41 on are refused too.
    EXPECT_EQ(r.mode->CharacterCountBits(41), -1);
    EXPECT_EQ(r.mode->CharacterCountBits(0), -1);
  }
  for (int bits : {6, 10, 11, 12, 14, 15, 16, -1}) EXPECT_EQ(QRModeForBits(bits), nullptr) << bits;

  struct MicroRow {
    const MicroQRMode* mode;
    int bits;
    // Widths for versions -1 to -4 in that order. A -1 means the version does not have the mode,
    // unlike the 0 of TERMINATOR.
    int widths[4];
  };
  const MicroRow micro[] = {
      {&MicroQRMode::TERMINATOR, 0, {0, 0, 0, 0}},  {&MicroQRMode::NUMERIC, 1, {3, 4, 5, 6}},
      {&MicroQRMode::ALPHANUMERIC, 2, {-1, 3, 4, 5}}, {&MicroQRMode::BYTE, 4, {-1, -1, 4, 5}},
      {&MicroQRMode::KANJI, 8, {-1, -1, 3, 4}},     {&MicroQRMode::HANZI, 13, {-1, -1, 3, 4}},
  };
  for (const MicroRow& r : micro) {
    SCOPED_TRACE(r.mode->m_name);
    EXPECT_EQ(r.mode->m_bits, r.bits);
    // The Micro records share the numbers and names of the ordinary modes but are separate objects
    // with their own width rule.
    EXPECT_EQ(r.mode->m_bits, QRModeForBits(r.bits)->m_bits);
    EXPECT_EQ(r.mode->m_name, QRModeForBits(r.bits)->m_name);
    EXPECT_EQ(MicroQRModeForBits(r.bits), r.mode);
    // Version -m is column m - 1: NUMERIC in version -3 has 5 count bits.
    for (int m = 1; m <= 4; ++m) EXPECT_EQ(r.mode->CharacterCountBits(-m), r.widths[m - 1]);
    EXPECT_EQ(r.mode->CharacterCountBits(1), -1);
  }
  EXPECT_EQ(MicroQRModeForBits(3), nullptr);
}

// Reed-Solomon over the QR field (first root alpha^0): ISO/IEC 18004's
// "HELLO WORLD" at 1-M.
TEST(QRReedSolomonTest, HelloWorldAtOneM) {
  // Sixteen data codewords, the last seven or so filled up with the alternating pads 236 and 17;
  // with ten check codewords they make the 26 of version 1.
  const std::vector<int32_t> data{32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17};
  const std::vector<int32_t> word = postaltest::RsEncode(data, 0x11D, 256, 0, 10);
  EXPECT_EQ(std::vector<int32_t>(word.begin() + 16, word.end()),
            (std::vector<int32_t>{196, 35, 39, 119, 235, 215, 231, 226, 93, 23}));
  const qvcode::ReedSolomonDecoder rs(qvcode::StaticGaloisFields(5));
  for (int errors = 0; errors <= 5; ++errors) {
    // The ObjectRef holds the array while r is just a reference into it, so received must outlive
    // r. Decode corrects the array in place, and a new one is made for each error count so that no
    // damage carries over.
    quenvale::ObjectRef received(new quenvale::QVArray<int>(26));
    auto& r = *received.As<quenvale::QVArray<int>>();
    std::copy(word.begin(), word.end(), r.begin());
    // The positions 0, 5, 10, 15 and 20 cover data and check codewords. The XOR value is never 0,
    // so each step makes a real error, and five is the most that ten check codewords can correct.
    for (int e = 0; e < errors; ++e) r[e * 5] ^= 0x5A + e;
    ASSERT_TRUE(rs.Decode(received, 10, 0)) << errors;
    EXPECT_EQ(std::vector<int32_t>(r.begin(), r.end()), word);
  }
}

// Over the Data Matrix field (first root alpha^1): "123456" in a 10 x 10 symbol.
TEST(DataMatrixReedSolomonTest, DigitPairsInTenByTen) {
  // A digit pair is coded as its value plus 130: 12, 34 and 56 become 142, 164 and 186.
  const std::vector<int32_t> data{142, 164, 186};
  const std::vector<int32_t> word = postaltest::RsEncode(data, 0x12D, 256, 1, 5);
  EXPECT_EQ(word, (std::vector<int32_t>{142, 164, 186, 114, 25, 5, 88, 102}));
  const qvcode::ReedSolomonDecoder rs(qvcode::StaticGaloisFields(10));
  quenvale::ObjectRef received(new quenvale::QVArray<int>(8));
  auto& r = *received.As<quenvale::QVArray<int>>();
  std::copy(word.begin(), word.end(), r.begin());
  // One data and one check codeword are damaged. Five check codewords correct two errors, so this
  // is the limit.
  r[1] = 0;
  r[6] = 255;
  // The last argument is the exponent of the first root and must match the encoder's 1; with 0 the
  // syndromes of an undamaged word would not all vanish.
  ASSERT_TRUE(rs.Decode(received, 5, 1));
  EXPECT_EQ(std::vector<int32_t>(r.begin(), r.end()), word);
}
