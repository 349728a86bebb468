// The store of huge pages the reader's scratch buffers are carved from.
//
// The reader's scratch buffers (its grey images, the binarised frame, the
// zone grids, the line detector's gradients, the contour points handed
// out): each is below a huge page, yet together they are several
// megabytes that the first decode of an instance touched page by page,
// some 2,000 faults. They are carved from one store of huge pages instead,
// which keeps the pages of a freed buffer for the next one.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "foundation/LargePageStore.h"

namespace quenvale {
namespace qcx {

// One store serves every instance of the process, under a lock: the buffers
// are taken when a frame of a new size comes, not per frame.
class ScratchStore : public LargePageStore {
 public:
  static ScratchStore& Shared();

  using LargePageStore::LargePageStore;
};

template <class T>
struct ScratchAllocator {
  using value_type = T;

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(ScratchStore::Shared().Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { ScratchStore::Shared().Free(p, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const ScratchAllocator<T>&, const ScratchAllocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const ScratchAllocator<T>&, const ScratchAllocator<U>&) { return false; }

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// OpenCV's way to the same store: an image whose allocator this is takes
// its pixels from the shared store each time it is (re)created.
cv::MatAllocator* ScratchMatAllocator();
// An empty image that allocates from the store.
cv::Mat ScratchMat();

}  // namespace qcx
}  // namespace quenvale
