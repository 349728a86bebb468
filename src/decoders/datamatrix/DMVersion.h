#pragma once
// Symbol sizes of Data Matrix ECC 200: versions 1..24 the square symbols
// 10 x 10 .. 144 x 144, versions 25..30 the rectangular ones, each with its
// data-region size and block structure. Built at load, read-only afterwards.

#include <cstdint>
#include <vector>

#include "decoders/common/ECBlocks.h"
#include "foundation/QVObjectBase.h"

namespace qvcode {
namespace datamatrix {

using ECB = qvcode::ECB;
using ECBlocks = qvcode::ECBlocks;

class DMVersion : public quenvale::QVObjectBase {
 public:
  DMVersion(int32_t versionNumber, int32_t symbolRows, int32_t symbolColumns, int32_t regionRows,
            int32_t regionColumns, quenvale::ObjectRef ecBlocks);

  const ECBlocks& Blocks() const { return *m_ecBlocks.As<ECBlocks>(); }
  // Data regions across and down; each region has a one-module finder or
  // timing border on every side.
  int32_t RegionsAcross() const { return m_symbolColumns / (m_regionColumns + 2); }
  int32_t RegionsDown() const { return m_symbolRows / (m_regionRows + 2); }

  int32_t m_versionNumber;
  int32_t m_symbolRows;
  int32_t m_symbolColumns;
  int32_t m_regionRows;
  int32_t m_regionColumns;
  quenvale::ObjectRef m_ecBlocks;
  int32_t m_totalCodewords;
};

extern std::vector<quenvale::ObjectRef> DMVersionTable;
extern int32_t DMVersionCount;
int32_t BuildDMVersionTable();
int32_t AppendDMVersions(std::vector<quenvale::ObjectRef>& table);

// Null for numbers or sizes that name no symbol.
const DMVersion* DMVersionForNumber(int32_t versionNumber);
const DMVersion* DMVersionForDimensions(int32_t symbolRows, int32_t symbolColumns);

}  // namespace datamatrix
}  // namespace qvcode
