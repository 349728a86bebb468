// Storage for the frame-sized byte buffers of a reader instance, in
// transparent huge pages where the system lends them.
//
// A frame copy is a few megabytes that the first decode touches page by
// page: in small pages that is one fault per 4 KiB, several hundred per
// buffer, and on a virtual machine each fault costs microseconds of kernel
// time (the first frame paid about 40 ms for them). In huge pages the same
// buffer faults once per 2 MiB. The pages hold the same bytes either way.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {
namespace qcx {

// Whole huge pages of at least `bytes`, aligned to a huge page and marked
// for huge pages; throws std::bad_alloc when the mapping fails.
void* MapLargePages(size_t bytes);
void UnmapLargePages(void* pointer, size_t bytes);

// The allocator of such a buffer: requests of a huge page or more are
// mapped as above (the last page rounded up, so that it is a huge page too),
// smaller ones come from the heap.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kLargeBytes = size_t{2} << 20;  // one huge page on x86-64

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(MapLargePages(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) {
      ::operator delete(p);
    } else {
      UnmapLargePages(p, bytes);
    }
  }
};

template <class T, class U>
bool operator==(const LargePageAllocator<T>&, const LargePageAllocator<U>&) { return true; }
template <class T, class U>
bool operator!=(const LargePageAllocator<T>&, const LargePageAllocator<U>&) { return false; }

// The reader's scratch buffers (its grey images, the binarised frame, the
// zone grids, the line detector's gradients, the contour points handed
// out): each is below a huge page, yet together they are several
// megabytes that the first decode of an instance touched page by page,
// some 2,000 faults. They are carved from one store of huge pages instead,
// which keeps the pages of a freed buffer for the next one.
//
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
