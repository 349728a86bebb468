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
#include <new>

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

}  // namespace qcx
}  // namespace quenvale
