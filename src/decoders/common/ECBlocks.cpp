/*
 * Builds the block layout of one error-correction level from plain numbers, leaving out the second
 * group, whatever data2 says, when count2 is 0.
 */
#include "decoders/common/ECBlocks.h"

namespace qvcode {

quenvale::ObjectRef MakeECBlocks(int32_t ecCodewords, int32_t count1, int32_t data1,
                                 int32_t count2, int32_t data2) {
  quenvale::ObjectRef first(new ECB(count1, data1));
  if (count2 == 0) return quenvale::ObjectRef(new ECBlocks(ecCodewords, first));
  quenvale::ObjectRef second(new ECB(count2, data2));
  return quenvale::ObjectRef(new ECBlocks(ecCodewords, first, second));
}

}  // namespace qvcode
