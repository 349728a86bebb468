// A store of huge pages the reader's scratch buffers are carved from.
//
// The reader's scratch buffers (its grey images, the binarised frame, the
// zone grids, the line detector's gradients, the contour points handed
// out): each is below a huge page, yet together they are several
// megabytes that the first decode of an instance touched page by page,
// some 2,000 faults. They are carved from one store of huge pages instead,
// which keeps the pages of a freed buffer for the next one.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {
namespace qcx {

// The store is an address range reserved once and backed on first touch;
// buffers are taken from the smallest free block that holds them, or from
// the top, and freed blocks join their free neighbours. Pages once touched
// stay with the store, so that the live buffers and the largest gap left
// between them bound what it holds. Past the range, buffers come from the
// heap. One store serves every instance of the process, under a lock: the
// buffers are taken when a frame of a new size comes, not per frame.
class ScratchStore {
 public:
  static ScratchStore& Shared();

  explicit ScratchStore(size_t reserveBytes);
  ~ScratchStore();
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // A buffer of `bytes` aligned to kAlignment; throws std::bad_alloc when
  // neither the store nor the heap has one. Free takes the same size back.
  void* Allocate(size_t bytes);
  void Free(void* pointer, size_t bytes) noexcept;

  // Bytes from the start of the range to the end of its highest buffer
  // (what the store has touched at most, to the next huge page).
  size_t TopBytes() const;

  static constexpr size_t kAlignment = 64;  // as OpenCV aligns its buffers

 private:
  bool Holds(const void* pointer) const;

  unsigned char* base_ = nullptr;
  size_t reserve_ = 0;
  size_t top_ = 0;                    // offset of the first byte never handed out
  std::map<size_t, size_t> free_;     // offset -> size of free blocks below top_
  mutable std::mutex mutex_;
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
