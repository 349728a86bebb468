/*
 * Builds the table of Data Matrix symbol sizes while the program loads and answers lookups in it
 * by number or by dimensions. Each row of constants becomes one DMVersion, numbered by its place
 * in the list, and the number lookup depends on that order. The lookups return pointers to objects
 * the table holds, so its entries must stay in place.
 */
#include "decoders/datamatrix/DMVersion.h"

namespace qvcode {
namespace datamatrix {

using quenvale::ObjectRef;

namespace {

// ECC 200 symbol attributes of ISO/IEC 16022: symbol size, data region,
// error-correction codewords per block, groups of blocks x data codewords.
struct Row {
  // The region sizes leave out the border: 32 x 32 with regions of 14 has 32 / (14 + 2) = 2
  // regions each way. A zero count2 means all blocks are equally long.
  int16_t rows, columns, regionRows, regionColumns, ec, count1, data1, count2, data2;
};
const Row kRows[] = {
    {10, 10, 8, 8, 5, 1, 3, 0, 0},          {12, 12, 10, 10, 7, 1, 5, 0, 0},
    {14, 14, 12, 12, 10, 1, 8, 0, 0},       {16, 16, 14, 14, 12, 1, 12, 0, 0},
    {18, 18, 16, 16, 14, 1, 18, 0, 0},      {20, 20, 18, 18, 18, 1, 22, 0, 0},
    {22, 22, 20, 20, 20, 1, 30, 0, 0},      {24, 24, 22, 22, 24, 1, 36, 0, 0},
    {26, 26, 24, 24, 28, 1, 44, 0, 0},      {32, 32, 14, 14, 36, 1, 62, 0, 0},
    {36, 36, 16, 16, 42, 1, 86, 0, 0},      {40, 40, 18, 18, 48, 1, 114, 0, 0},
    {44, 44, 20, 20, 56, 1, 144, 0, 0},     {48, 48, 22, 22, 68, 1, 174, 0, 0},
    {52, 52, 24, 24, 42, 2, 102, 0, 0},     {64, 64, 14, 14, 56, 2, 140, 0, 0},
    {72, 72, 16, 16, 36, 4, 92, 0, 0},      {80, 80, 18, 18, 48, 4, 114, 0, 0},
    {88, 88, 20, 20, 56, 4, 144, 0, 0},     {96, 96, 22, 22, 68, 4, 174, 0, 0},
    {104, 104, 24, 24, 56, 6, 136, 0, 0},   {120, 120, 18, 18, 68, 6, 175, 0, 0},
    {132, 132, 20, 20, 62, 8, 163, 0, 0},   {144, 144, 22, 22, 62, 8, 156, 2, 155},
    {8, 18, 6, 16, 7, 1, 5, 0, 0},          {8, 32, 6, 14, 11, 1, 10, 0, 0},
    {12, 26, 10, 24, 14, 1, 16, 0, 0},      {12, 36, 10, 16, 18, 1, 22, 0, 0},
    {16, 36, 14, 16, 24, 1, 32, 0, 0},      {16, 48, 14, 22, 28, 1, 49, 0, 0},
};

}  // namespace

// The block structure must not be null, since the total is computed from it. For 144 x 144 that is
// 10 * 62 + 8 * 156 + 2 * 155 = 2178 codewords.
DMVersion::DMVersion(int32_t versionNumber, int32_t symbolRows, int32_t symbolColumns,
                     int32_t regionRows, int32_t regionColumns, ObjectRef ecBlocks)
    : m_versionNumber(versionNumber),
      m_symbolRows(symbolRows),
      m_symbolColumns(symbolColumns),
      m_regionRows(regionRows),
      m_regionColumns(regionColumns),
      m_ecBlocks(ecBlocks),
      m_totalCodewords(0) {
  const ECBlocks& b = Blocks();
  m_totalCodewords = b.BlockCount() * b.m_ecCodewords + b.DataCodewords();
}

// Numbering restarts at 1 on each call, so number and index agree only if the table was empty. The
// result is the table's full size.
int32_t AppendDMVersions(std::vector<ObjectRef>& table) {
  int32_t number = 0;
  for (const Row& r : kRows) {
    table.emplace_back(new DMVersion(++number, r.rows, r.columns, r.regionRows, r.regionColumns,
                                     MakeECBlocks(r.ec, r.count1, r.data1, r.count2, r.data2)));
  }
  return static_cast<int32_t>(table.size());
}

// Must stay above DMVersionCount: variables of one source file are initialised in order, and the
// count's initialiser fills this vector.
std::vector<ObjectRef> DMVersionTable;
int32_t BuildDMVersionTable() { return AppendDMVersions(DMVersionTable); }
int32_t DMVersionCount = BuildDMVersionTable();

const DMVersion* DMVersionForNumber(int32_t versionNumber) {
  if (versionNumber < 1 || versionNumber > static_cast<int32_t>(DMVersionTable.size())) return nullptr;
  return DMVersionTable[versionNumber - 1].As<DMVersion>();
}

// Rows and columns are not interchangeable: 8 x 18 is found, 18 x 8 gives null.
const DMVersion* DMVersionForDimensions(int32_t symbolRows, int32_t symbolColumns) {
  for (const ObjectRef& ref : DMVersionTable) {
    const DMVersion* v = ref.As<DMVersion>();
    if (v->m_symbolRows == symbolRows && v->m_symbolColumns == symbolColumns) return v;
  }
  return nullptr;
}

}  // namespace datamatrix
}  // namespace qvcode
