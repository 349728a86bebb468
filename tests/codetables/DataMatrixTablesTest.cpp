// Data Matrix ECC 200 symbol sizes against ISO/IEC 16022's capacities and
// the geometry of their data regions.

#include <gtest/gtest.h>

#include "decoders/datamatrix/DMVersion.h"

using namespace qvcode::datamatrix;

// Checks the symbol size table in two ways: every version against its geometry and data capacity,
// then chosen versions field by field, including the block layout. The first test derives region
// counts and codeword totals from the dimensions, so a wrong entry shows up as a contradiction;
// the second pins the error correction and block split that geometry cannot reveal.
TEST(DMVersionTest, ThirtySizesByGeometry) {
  ASSERT_EQ(DMVersionCount, 30);
  const int kSquare[24] = {10, 12, 14, 16, 18, 20, 22, 24, 26, 32, 36, 40, 44, 48, 52, 64, 72, 80, 88, 96, 104, 120, 132, 144};
  const int kRect[6][2] = {{8, 18}, {8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}};
  // Data codewords of every size (ISO/IEC 16022).
  const int kData[30] = {3, 5, 8, 12, 18, 22, 30, 36, 44, 62, 86, 114, 144, 174, 204, 280, 368, 456, 576, 696,
                         816, 1050, 1304, 1558, 5, 10, 16, 22, 32, 49};
  for (int n = 1; n <= 30; ++n) {
    SCOPED_TRACE(n);
    const DMVersion* v = DMVersionForNumber(n);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->m_versionNumber, n);
    // Versions 1 to 24 are the squares in ascending size and 25 to 30 the rectangles, so 25 reads
    // kRect[0], 8 x 18.
    const int rows = n <= 24 ? kSquare[n - 1] : kRect[n - 25][0];
    const int columns = n <= 24 ? kSquare[n - 1] : kRect[n - 25][1];
    EXPECT_EQ(v->m_symbolRows, rows);
    EXPECT_EQ(v->m_symbolColumns, columns);
    // Looking up by dimensions must return the same object as looking up by number.
    EXPECT_EQ(DMVersionForDimensions(rows, columns), v);
    // Regions with their two-module borders fill the symbol.
    EXPECT_EQ(v->m_symbolRows % (v->m_regionRows + 2), 0);
    EXPECT_EQ(v->m_symbolColumns % (v->m_regionColumns + 2), 0);
    const int area = v->RegionsDown() * v->m_regionRows * v->RegionsAcross() * v->m_regionColumns;
    // 12, 16, 20 and 24 modules square leave four modules over, which carry no codeword.
    EXPECT_EQ(area % 8, n <= 8 && n % 2 == 0 ? 4 : 0);
    // The division drops the four spare modules: version 2 has a 10 x 10 region, and 100 / 8 gives
    // 12.
    EXPECT_EQ(v->m_totalCodewords, area / 8);
    EXPECT_EQ(v->Blocks().DataCodewords(), kData[n - 1]);
  }
  for (int bad : {0, 31, -1}) EXPECT_EQ(DMVersionForNumber(bad), nullptr);
  // Rows come first and are not swapped: 8 x 18 exists, 18 x 8 does not.
  EXPECT_EQ(DMVersionForDimensions(18, 8), nullptr);
  EXPECT_EQ(DMVersionForDimensions(0, 0), nullptr);
}

TEST(DMVersionTest, TellingRows) {
  struct Row {
    // The ec value counts per block. For version 24, 8 * 156 + 2 * 155 data codewords plus 10 * 62
    // for correction make the total of 2178.
    int number, rows, columns, regionRows, regionColumns, ec, count1, data1, count2, data2, total;
  };
  const Row rows[] = {
      {1, 10, 10, 8, 8, 5, 1, 3, 0, 0, 8},
      {10, 32, 32, 14, 14, 36, 1, 62, 0, 0, 98},
      {15, 52, 52, 24, 24, 42, 2, 102, 0, 0, 288},
      {22, 120, 120, 18, 18, 68, 6, 175, 0, 0, 1458},
      {24, 144, 144, 22, 22, 62, 8, 156, 2, 155, 2178},
      {25, 8, 18, 6, 16, 7, 1, 5, 0, 0, 12},
      {30, 16, 48, 14, 22, 28, 1, 49, 0, 0, 77},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const DMVersion* v = DMVersionForNumber(r.number);
    EXPECT_EQ(v->m_symbolRows, r.rows);
    EXPECT_EQ(v->m_symbolColumns, r.columns);
    EXPECT_EQ(v->m_regionRows, r.regionRows);
    EXPECT_EQ(v->m_regionColumns, r.regionColumns);
    EXPECT_EQ(v->Blocks().m_ecCodewords, r.ec);
    EXPECT_EQ(v->Blocks().Group(0).m_count, r.count1);
    EXPECT_EQ(v->Blocks().Group(0).m_dataCodewords, r.data1);
    // Must hold before Group(1) is read below; a count2 of 0 means there is no second group.
    ASSERT_EQ(v->Blocks().m_blocks.size(), r.count2 ? 2u : 1u);
    if (r.count2) {
      EXPECT_EQ(v->Blocks().Group(1).m_count, r.count2);
      EXPECT_EQ(v->Blocks().Group(1).m_dataCodewords, r.data2);
    }
    EXPECT_EQ(v->m_totalCodewords, r.total);
  }
  // 144 x 144 is the only size with two groups.
  for (int n = 1; n <= 30; ++n) EXPECT_EQ(DMVersionForNumber(n)->Blocks().m_blocks.size(), n == 24 ? 2u : 1u) << n;
  EXPECT_EQ(DMVersionForNumber(10)->RegionsAcross(), 2);
}
