// Look-ups of four table entries at once, for the grey-level fits' tables
// of the blurred edge evaluated four samples abreast.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace quenvale {
namespace qcx {

// The entries of `table` at the four indexes of `index` and after them,
// which the caller has brought inside the table.
inline void TableEntries4(const float* table, __m128i index, __m128* at, __m128* next) {
  alignas(16) int i[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
  *at = _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
  *next = _mm_setr_ps(table[i[0] + 1], table[i[1] + 1], table[i[2] + 1], table[i[3] + 1]);
}

}  // namespace qcx
}  // namespace quenvale
#endif
