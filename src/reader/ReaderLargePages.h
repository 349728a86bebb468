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

#include "foundation/LargePages.h"

namespace quenvale {
namespace qcx {

// The allocator of such a buffer: requests of a huge page or more are
// mapped in whole huge pages (MapLargePages: the last page rounded up),
// smaller ones come from the heap.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kLargeBytes = kLargePageBytes;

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
