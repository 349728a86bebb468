#include "foundation/LargePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quenvale {
namespace {

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// `size` bytes (whole small pages) starting on a huge-page boundary and
// marked for huge pages, or null.
void* MapAligned(size_t size, int extraFlags) {
  // Map one huge page more than asked and give back the ends around the
  // first aligned address: the kernel only backs aligned 2 MiB extents
  // with huge pages.
  void* raw =
      mmap(nullptr, size + kLargePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = RoundUp(start, kLargePageBytes);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + size + kLargePageBytes;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* pointer = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the buffer works in small ones.
  madvise(pointer, size, MADV_HUGEPAGE);
  return pointer;
}

}  // namespace

void* MapLargePages(size_t bytes) {
  void* pointer = MapAligned(RoundUp(bytes, kLargePageBytes), 0);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void* ReserveLargePages(size_t bytes) { return MapAligned(RoundUp(bytes, kLargePageBytes), MAP_NORESERVE); }

void UnmapLargePages(void* pointer, size_t bytes) {
  if (pointer != nullptr) munmap(pointer, RoundUp(bytes, kLargePageBytes));
}

}  // namespace quenvale
