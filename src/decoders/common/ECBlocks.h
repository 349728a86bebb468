#pragma once
// Block structure of one error-correction level of a two-dimensional
// symbol: groups of equally sized blocks, each block carrying the same
// number of error-correction codewords. QR Code and Data Matrix describe
// their versions with the same two records.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/QVObjectBase.h"

namespace qvcode {

// One group of equally sized blocks.
class ECB : public quenvale::QVObjectBase {
 public:
  ECB(int32_t count, int32_t dataCodewords) : m_count(count), m_dataCodewords(dataCodewords) {}
  int32_t m_count;          // blocks in the group
  int32_t m_dataCodewords;  // data codewords of each block
};

class ECBlocks : public quenvale::QVObjectBase {
 public:
  ECBlocks(int32_t ecCodewords, quenvale::ObjectRef first) : m_ecCodewords(ecCodewords) {
    m_blocks.push_back(first);
  }
  ECBlocks(int32_t ecCodewords, quenvale::ObjectRef first, quenvale::ObjectRef second)
      : m_ecCodewords(ecCodewords) {
    m_blocks.push_back(first);
    m_blocks.push_back(second);
  }
  const ECB& Group(size_t i) const { return *m_blocks[i].As<ECB>(); }
  int32_t BlockCount() const {
    int32_t n = 0;
    for (const auto& g : m_blocks) n += g.As<ECB>()->m_count;
    return n;
  }
  int32_t DataCodewords() const {
    int32_t n = 0;
    for (const auto& g : m_blocks) n += g.As<ECB>()->m_count * g.As<ECB>()->m_dataCodewords;
    return n;
  }

  int32_t m_ecCodewords;                   // error-correction codewords of each block
  std::vector<quenvale::ObjectRef> m_blocks;  // ECB groups, one or two
};

// Groups as (count, data codewords) pairs; a count of 0 ends the list.
quenvale::ObjectRef MakeECBlocks(int32_t ecCodewords, int32_t count1, int32_t data1,
                                 int32_t count2 = 0, int32_t data2 = 0);

}  // namespace qvcode
