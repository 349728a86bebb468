// Whole transparent huge pages for large buffers, where the system lends them.
//
// A frame-sized buffer that is touched page by page faults once per 4 KiB,
// several hundred times per buffer, and on a virtual machine each fault
// costs microseconds of kernel time. In huge pages the same buffer faults
// once per 2 MiB. The pages hold the same bytes either way.
#pragma once

#include <cstddef>

namespace quenvale {

// One huge page on x86-64: buffers of this size or more are worth mapping.
constexpr size_t kLargePageBytes = size_t{2} << 20;

// Whole huge pages of at least `bytes`, aligned to a huge page and marked
// for huge pages; throws std::bad_alloc when the mapping fails.
void* MapLargePages(size_t bytes);
// Gives back a mapping of MapLargePages (`bytes` as asked for it); null is allowed.
void UnmapLargePages(void* pointer, size_t bytes);

// The same of address space that the system backs only where it is touched
// (no swap is set aside for it): a range a store carves buffers from.
// Null when the mapping fails; given back by UnmapLargePages.
void* ReserveLargePages(size_t bytes);

}  // namespace quenvale
