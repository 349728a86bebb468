/*
 * Holds the capacity data of Micro QR, Model 2 and Model 1 symbols and answers lookups by version
 * number, symbol size or version information bits. Compact static rows are expanded during static
 * initialization into QRVersion objects in one table, whose order QRVersionForNumber turns into
 * index arithmetic; the other two lookups go through it. Each version keeps one block description
 * per error-correction level, empty where the level does not exist. Model 1 stores its
 * error-correction counts per level rather than per block, so the methods that use them branch on
 * the model.
 */
#include "decoders/qrcode/QRVersion.h"

namespace qvcode {
namespace qrcode {

using quenvale::ObjectRef;

// The first number follows the L, M, Q, H order of the level columns in the rows below; the second
// is the level's position in QRECLevelForBits. The two orders differ, so they must not be
// exchanged.
const QRECLevel QRECLevel::L{0, 1, "L"};
const QRECLevel QRECLevel::M{1, 0, "M"};
const QRECLevel QRECLevel::Q{2, 3, "Q"};
const QRECLevel QRECLevel::H{3, 2, "H"};

// Indexed by the two level bits of the format information, which do not rise with strength: 0 is
// M, 1 is L, 2 is H and 3 is Q.
const QRECLevel* const QRECLevelForBits[4] = {&QRECLevel::M, &QRECLevel::L, &QRECLevel::H,
                                              &QRECLevel::Q};

const QRECLevel* QRECLevelFromBits(int32_t bits) {
  if (bits < 0 || bits > 3) return nullptr;
  return QRECLevelForBits[bits];
}

namespace {

// One level: error-correction codewords (per block; per level for Model 1),
// then one or two groups of count x data codewords. ec 0 marks no level.
struct LevelRow {
  // Version 5 level Q, {18, 2, 15, 2, 16}, means two blocks of 15 and two of 16 data codewords,
  // each with 18 error-correction codewords: 62 + 72 = 134 in all. Omitted values stay 0, so a row
  // with one group has an empty second one.
  int16_t ec = 0, count1 = 0, data1 = 0, count2 = 0, data2 = 0;
};
struct VersionRow {
  int8_t number;
  // Versions 35 to 40 use all seven places and have no closing 0, so a reader must also stop at
  // the array's end.
  uint8_t alignment[7];  // 0 ends the list
  LevelRow levels[4];    // L, M, Q, H
};

// Micro QR (M1 has error detection only, held in the L position; the data
// counts of M1 and M3 include their final four-bit codeword).
const VersionRow kMicroRows[] = {
    {-1, {}, {{2, 1, 3, 0, 0}, {}, {}, {}}},
    {-2, {}, {{5, 1, 5, 0, 0}, {6, 1, 4, 0, 0}, {}, {}}},
    {-3, {}, {{6, 1, 11, 0, 0}, {8, 1, 9, 0, 0}, {}, {}}},
    {-4, {}, {{8, 1, 16, 0, 0}, {10, 1, 14, 0, 0}, {14, 1, 10, 0, 0}, {}}},
};

// QR Code Model 2: error-correction characteristics and alignment pattern
// centres of ISO/IEC 18004.
const VersionRow kModel2Rows[] = {
    {1, {}, {{7, 1, 19}, {10, 1, 16}, {13, 1, 13}, {17, 1, 9}}},
    {2, {6, 18}, {{10, 1, 34}, {16, 1, 28}, {22, 1, 22}, {28, 1, 16}}},
    {3, {6, 22}, {{15, 1, 55}, {26, 1, 44}, {18, 2, 17}, {22, 2, 13}}},
    {4, {6, 26}, {{20, 1, 80}, {18, 2, 32}, {26, 2, 24}, {16, 4, 9}}},
    {5, {6, 30}, {{26, 1, 108}, {24, 2, 43}, {18, 2, 15, 2, 16}, {22, 2, 11, 2, 12}}},
    {6, {6, 34}, {{18, 2, 68}, {16, 4, 27}, {24, 4, 19}, {28, 4, 15}}},
    {7, {6, 22, 38}, {{20, 2, 78}, {18, 4, 31}, {18, 2, 14, 4, 15}, {26, 4, 13, 1, 14}}},
    {8, {6, 24, 42}, {{24, 2, 97}, {22, 2, 38, 2, 39}, {22, 4, 18, 2, 19}, {26, 4, 14, 2, 15}}},
    {9, {6, 26, 46}, {{30, 2, 116}, {22, 3, 36, 2, 37}, {20, 4, 16, 4, 17}, {24, 4, 12, 4, 13}}},
    {10, {6, 28, 50}, {{18, 2, 68, 2, 69}, {26, 4, 43, 1, 44}, {24, 6, 19, 2, 20}, {28, 6, 15, 2, 16}}},
    {11, {6, 30, 54}, {{20, 4, 81}, {30, 1, 50, 4, 51}, {28, 4, 22, 4, 23}, {24, 3, 12, 8, 13}}},
    {12, {6, 32, 58}, {{24, 2, 92, 2, 93}, {22, 6, 36, 2, 37}, {26, 4, 20, 6, 21}, {28, 7, 14, 4, 15}}},
    {13, {6, 34, 62}, {{26, 4, 107}, {22, 8, 37, 1, 38}, {24, 8, 20, 4, 21}, {22, 12, 11, 4, 12}}},
    {14, {6, 26, 46, 66}, {{30, 3, 115, 1, 116}, {24, 4, 40, 5, 41}, {20, 11, 16, 5, 17}, {24, 11, 12, 5, 13}}},
    {15, {6, 26, 48, 70}, {{22, 5, 87, 1, 88}, {24, 5, 41, 5, 42}, {30, 5, 24, 7, 25}, {24, 11, 12, 7, 13}}},
    {16, {6, 26, 50, 74}, {{24, 5, 98, 1, 99}, {28, 7, 45, 3, 46}, {24, 15, 19, 2, 20}, {30, 3, 15, 13, 16}}},
    {17, {6, 30, 54, 78}, {{28, 1, 107, 5, 108}, {28, 10, 46, 1, 47}, {28, 1, 22, 15, 23}, {28, 2, 14, 17, 15}}},
    {18, {6, 30, 56, 82}, {{30, 5, 120, 1, 121}, {26, 9, 43, 4, 44}, {28, 17, 22, 1, 23}, {28, 2, 14, 19, 15}}},
    {19, {6, 30, 58, 86}, {{28, 3, 113, 4, 114}, {26, 3, 44, 11, 45}, {26, 17, 21, 4, 22}, {26, 9, 13, 16, 14}}},
    {20, {6, 34, 62, 90}, {{28, 3, 107, 5, 108}, {26, 3, 41, 13, 42}, {30, 15, 24, 5, 25}, {28, 15, 15, 10, 16}}},
    {21, {6, 28, 50, 72, 94}, {{28, 4, 116, 4, 117}, {26, 17, 42}, {28, 17, 22, 6, 23}, {30, 19, 16, 6, 17}}},
    {22, {6, 26, 50, 74, 98}, {{28, 2, 111, 7, 112}, {28, 17, 46}, {30, 7, 24, 16, 25}, {24, 34, 13}}},
    {23, {6, 30, 54, 78, 102}, {{30, 4, 121, 5, 122}, {28, 4, 47, 14, 48}, {30, 11, 24, 14, 25}, {30, 16, 15, 14, 16}}},
    {24, {6, 28, 54, 80, 106}, {{30, 6, 117, 4, 118}, {28, 6, 45, 14, 46}, {30, 11, 24, 16, 25}, {30, 30, 16, 2, 17}}},
    {25, {6, 32, 58, 84, 110}, {{26, 8, 106, 4, 107}, {28, 8, 47, 13, 48}, {30, 7, 24, 22, 25}, {30, 22, 15, 13, 16}}},
    {26, {6, 30, 58, 86, 114}, {{28, 10, 114, 2, 115}, {28, 19, 46, 4, 47}, {28, 28, 22, 6, 23}, {30, 33, 16, 4, 17}}},
    {27, {6, 34, 62, 90, 118}, {{30, 8, 122, 4, 123}, {28, 22, 45, 3, 46}, {30, 8, 23, 26, 24}, {30, 12, 15, 28, 16}}},
    {28, {6, 26, 50, 74, 98, 122}, {{30, 3, 117, 10, 118}, {28, 3, 45, 23, 46}, {30, 4, 24, 31, 25}, {30, 11, 15, 31, 16}}},
    {29, {6, 30, 54, 78, 102, 126}, {{30, 7, 116, 7, 117}, {28, 21, 45, 7, 46}, {30, 1, 23, 37, 24}, {30, 19, 15, 26, 16}}},
    {30, {6, 26, 52, 78, 104, 130}, {{30, 5, 115, 10, 116}, {28, 19, 47, 10, 48}, {30, 15, 24, 25, 25}, {30, 23, 15, 25, 16}}},
    {31, {6, 30, 56, 82, 108, 134}, {{30, 13, 115, 3, 116}, {28, 2, 46, 29, 47}, {30, 42, 24, 1, 25}, {30, 23, 15, 28, 16}}},
    {32, {6, 34, 60, 86, 112, 138}, {{30, 17, 115}, {28, 10, 46, 23, 47}, {30, 10, 24, 35, 25}, {30, 19, 15, 35, 16}}},
    {33, {6, 30, 58, 86, 114, 142}, {{30, 17, 115, 1, 116}, {28, 14, 46, 21, 47}, {30, 29, 24, 19, 25}, {30, 11, 15, 46, 16}}},
    {34, {6, 34, 62, 90, 118, 146}, {{30, 13, 115, 6, 116}, {28, 14, 46, 23, 47}, {30, 44, 24, 7, 25}, {30, 59, 16, 1, 17}}},
    {35, {6, 30, 54, 78, 102, 126, 150}, {{30, 12, 121, 7, 122}, {28, 12, 47, 26, 48}, {30, 39, 24, 14, 25}, {30, 22, 15, 41, 16}}},
    {36, {6, 24, 50, 76, 102, 128, 154}, {{30, 6, 121, 14, 122}, {28, 6, 47, 34, 48}, {30, 46, 24, 10, 25}, {30, 2, 15, 64, 16}}},
    {37, {6, 28, 54, 80, 106, 132, 158}, {{30, 17, 122, 4, 123}, {28, 29, 46, 14, 47}, {30, 49, 24, 10, 25}, {30, 24, 15, 46, 16}}},
    {38, {6, 32, 58, 84, 110, 136, 162}, {{30, 4, 122, 18, 123}, {28, 13, 46, 32, 47}, {30, 48, 24, 14, 25}, {30, 42, 15, 32, 16}}},
    {39, {6, 26, 54, 82, 110, 138, 166}, {{30, 20, 117, 4, 118}, {28, 40, 47, 7, 48}, {30, 43, 24, 22, 25}, {30, 10, 15, 67, 16}}},
    {40, {6, 30, 58, 86, 114, 142, 170}, {{30, 19, 118, 6, 119}, {28, 18, 47, 31, 48}, {30, 34, 24, 34, 25}, {30, 20, 15, 61, 16}}},
};

// QR Code Model 1 (ISO/IEC 18004:2000): one group per level; the
// error-correction value is that of the whole level, a multiple of the
// level's block count.
const VersionRow kModel1Rows[] = {
    {41, {}, {{7, 1, 19}, {10, 1, 16}, {13, 1, 13}, {17, 1, 9}}},
    {42, {}, {{10, 1, 36}, {16, 1, 30}, {22, 1, 24}, {30, 1, 16}}},
    {43, {}, {{15, 1, 57}, {28, 1, 44}, {36, 1, 36}, {48, 1, 24}}},
    {44, {}, {{20, 1, 80}, {40, 1, 60}, {50, 1, 50}, {66, 1, 34}}},
    {45, {}, {{26, 1, 108}, {52, 1, 82}, {66, 1, 68}, {88, 2, 23}}},
    {46, {}, {{34, 1, 136}, {64, 2, 53}, {84, 2, 43}, {112, 2, 29}}},
    {47, {}, {{42, 1, 170}, {80, 2, 66}, {104, 2, 54}, {138, 3, 24}}},
    {48, {}, {{48, 2, 104}, {96, 2, 80}, {128, 2, 64}, {168, 3, 29}}},
    {49, {}, {{60, 2, 123}, {120, 2, 93}, {150, 3, 52}, {204, 3, 34}}},
    {50, {}, {{68, 2, 145}, {136, 2, 111}, {174, 3, 61}, {232, 4, 31}}},
    {51, {}, {{80, 2, 168}, {160, 4, 64}, {208, 4, 52}, {270, 5, 29}}},
    {52, {}, {{92, 2, 192}, {184, 4, 73}, {232, 4, 61}, {310, 5, 33}}},
    {53, {}, {{108, 3, 144}, {208, 4, 83}, {264, 4, 69}, {348, 6, 32}}},
    {54, {}, {{120, 3, 163}, {240, 4, 92}, {300, 5, 62}, {396, 6, 35}}},
};

ObjectRef LevelBlocks(const LevelRow& row) {
  // An empty reference is how the rest of the class recognizes a level that the version lacks,
  // such as M, Q and H in M1.
  if (row.ec == 0) return ObjectRef();
  return MakeECBlocks(row.ec, row.count1, row.data1, row.count2, row.data2);
}

void AppendRows(const VersionRow* rows, size_t count, bool isMicro, std::vector<ObjectRef>& table) {
  for (size_t r = 0; r < count; ++r) {
    const VersionRow& row = rows[r];
    std::vector<int32_t> centres;
    // Drops the zero filling, so version 2 keeps {6, 18}, while version 1, Micro QR and Model 1
    // end up with an empty list.
    for (uint8_t c : row.alignment)
      if (c != 0) centres.push_back(c);
    // The level positions 0 to 3 must reach the constructor as L, M, Q, H, the order in which
    // ECBlocksFor indexes them.
    table.emplace_back(new QRVersion(row.number, std::move(centres), LevelBlocks(row.levels[0]),
                                     LevelBlocks(row.levels[1]), LevelBlocks(row.levels[2]),
                                     LevelBlocks(row.levels[3]), isMicro));
  }
}

}  // namespace

QRVersion::QRVersion(int32_t versionNumber, std::vector<int32_t> alignmentPatternCenters,
                     ObjectRef ecBlocksL, ObjectRef ecBlocksM, ObjectRef ecBlocksQ,
                     ObjectRef ecBlocksH, bool isMicro)
    : m_versionNumber(versionNumber),
      m_alignmentPatternCenters(std::move(alignmentPatternCenters)),
      m_ecBlocks{ecBlocksL, ecBlocksM, ecBlocksQ, ecBlocksH},
      m_totalCodewords(0),
      m_isMicro(isMicro) {
  // The total is worked out from level L alone, because each row in the tables has that level.
  // Without it the total stays 0.
  const ECBlocks* l = m_ecBlocks[0].As<ECBlocks>();
  if (!l) return;
  // Model 1 rows hold the level's error-correction codewords once, not per
  // block; the other rows hold them per block.
  if (IsModel1()) {
    // Version 48 level L gives 48 + 2 x 104 = 256. Multiplying by its two blocks would count the
    // 48 twice.
    m_totalCodewords = l->m_ecCodewords + l->DataCodewords();
  } else {
    // Version 5 level L gives 1 x 26 + 108 = 134, the same total as its level Q with four blocks.
    m_totalCodewords = l->BlockCount() * l->m_ecCodewords + l->DataCodewords();
  }
}

int32_t QRVersion::DimensionForVersion() const {
  // Micro QR numbers are negative, so the subtraction makes the symbol grow: M1 (-1) gives 11
  // modules a side and M4 (-4) gives 17.
  if (m_isMicro) return 9 - 2 * m_versionNumber;
  // Model 1 numbers are stored 40 higher to keep them apart from Model 2. Version 41 thus gives 21
  // modules like version 1, and version 54 gives 17 + 4 x 14 = 73.
  return 17 + 4 * (IsModel1() ? m_versionNumber - 40 : m_versionNumber);
}

// Gives null both for an ordinal outside 0..3 and for a level the version does not have, so
// callers must test the result.
const ECBlocks* QRVersion::ECBlocksFor(const QRECLevel& level) const {
  if (level.m_ordinal < 0 || level.m_ordinal > 3) return nullptr;
  return m_ecBlocks[level.m_ordinal].As<ECBlocks>();
}

int32_t QRVersion::ECCodewordsPerBlock(const QRECLevel& level) const {
  const ECBlocks* b = ECBlocksFor(level);
  if (!b) return 0;
  // Undoes the per-level storage of Model 1: version 48 level L holds 48 for two blocks, which
  // gives 24 each. The division is exact for the rows above, and each present level has at least
  // one block.
  return IsModel1() ? b->m_ecCodewords / b->BlockCount() : b->m_ecCodewords;
}

int32_t QRVersion::DataCodewords(const QRECLevel& level) const {
  const ECBlocks* b = ECBlocksFor(level);
  // A level that does not exist counts as 0 data codewords, so 0 here means unavailable rather
  // than an empty symbol.
  return b ? b->DataCodewords() : 0;
}

int32_t AppendQRVersions(std::vector<ObjectRef>& table) {
  // QRVersionForNumber depends on this order and on the row counts 4, 40 and 14. A row added or
  // moved here shifts the positions after it, and that index arithmetic has to change too. The
  // table must be empty on entry, or the new rows start at the wrong position.
  AppendRows(kMicroRows, sizeof(kMicroRows) / sizeof(kMicroRows[0]), true, table);
  AppendRows(kModel2Rows, sizeof(kModel2Rows) / sizeof(kModel2Rows[0]), false, table);
  AppendRows(kModel1Rows, sizeof(kModel1Rows) / sizeof(kModel1Rows[0]), false, table);
  return static_cast<int32_t>(table.size());
}

std::vector<ObjectRef> QRVersionTable;
int32_t BuildQRVersionTable() { return AppendQRVersions(QRVersionTable); }
// The initializer fills the table as a side effect, so this line must follow the table's
// definition. Initialization code in another source file may run earlier and must not count on the
// versions being there.
int32_t QRVersionCount = BuildQRVersionTable();

// Version information exists from version 7 on, so entry i belongs to version i + 7. Each 18-bit
// code carries the version in its top six bits and twelve check bits below: 0x07C94 >> 12 is 7 and
// 0x28C69 >> 12 is 40.
const uint32_t QRVersionInfoCodes[34] = {
    0x07C94, 0x085BC, 0x09A99, 0x0A4D3, 0x0BBF6, 0x0C762, 0x0D847, 0x0E60D, 0x0F928,
    0x10B78, 0x1145D, 0x12A17, 0x13532, 0x149A6, 0x15683, 0x168C9, 0x177EC, 0x18EC4,
    0x191E1, 0x1AFAB, 0x1B08E, 0x1CC1A, 0x1D33F, 0x1ED75, 0x1F250, 0x209D5, 0x216F0,
    0x228BA, 0x2379F, 0x24B0B, 0x2542E, 0x26A64, 0x27541, 0x28C69};
const int32_t QRVersionInfoCount = 34;

const QRVersion* QRVersionForNumber(int32_t versionNumber) {
  // Table order: M1..M4 at 0..3, versions 1..40 at 4..43, 41..54 at 44..57.
  int32_t index = -1;
  // M1 (-1) becomes 0 and M4 (-4) becomes 3; version 1 becomes 4 and version 54 becomes 57. Number
  // 0 matches neither range and leaves the index at -1, which gives null.
  if (versionNumber >= -4 && versionNumber <= -1) index = -versionNumber - 1;
  else if (versionNumber >= 1 && versionNumber <= 54) index = versionNumber + 3;
  if (index < 0 || index >= static_cast<int32_t>(QRVersionTable.size())) return nullptr;
  return QRVersionTable[index].As<QRVersion>();
}

const QRVersion* QRModel2VersionForDimension(int32_t dimension) {
  // Model 2 sides run from 21 to 177 in steps of four, so 25 gives version 2 while 23 is refused.
  // Model 1 symbols share the sides 21 to 73, so the size alone cannot tell the models apart and
  // this function answers with the Model 2 version.
  if (dimension < 21 || dimension > 177 || dimension % 4 != 1) return nullptr;
  return QRVersionForNumber((dimension - 17) / 4);
}

// Finds the version whose code differs from the read bits in at most three places, or null. Valid
// codes are at least eight bits apart, so no second code can be that close and the search order
// does not matter.
const QRVersion* QRDecodeVersionInformation(uint32_t versionBits) {
  int32_t best = -1, bestDistance = 4;
  for (int32_t i = 0; i < QRVersionInfoCount; ++i) {
    // Bits above the 18 of a code count as errors as well, so the caller should pass only the bits
    // it read from the version area.
    const int d = __builtin_popcount(versionBits ^ QRVersionInfoCodes[i]);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  // Reading 0x07C95 is one bit away from entry 0 and gives version 7.
  return best < 0 ? nullptr : QRVersionForNumber(best + 7);
}

}  // namespace qrcode
}  // namespace qvcode
