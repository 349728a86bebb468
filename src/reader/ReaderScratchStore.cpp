#include "reader/ReaderScratchStore.h"

namespace quenvale {
namespace qcx {
namespace {

// The store's range: address space, backed only where touched, so that its
// size costs nothing until buffers fill it.
constexpr size_t kScratchReserve = kLargePageStoresOnHeap ? 0 : size_t{512} << 20;

}  // namespace

ScratchStore& ScratchStore::Shared() {
  // Never destroyed: buffers of static objects may be freed after main.
  static ScratchStore* const store = new ScratchStore(kScratchReserve);
  return *store;
}

cv::MatAllocator* ScratchMatAllocator() {
  static LargePageMatAllocator* const allocator = new LargePageMatAllocator(&ScratchStore::Shared());
  return allocator;
}

cv::Mat ScratchMat() {
  cv::Mat m;
  m.allocator = ScratchMatAllocator();
  return m;
}

}  // namespace qcx
}  // namespace quenvale
