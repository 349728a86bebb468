#include "foundation/LargePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quenvale {
namespace {

size_t RoundToLargePages(size_t bytes) { return (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes; }

// Whole huge pages of at least `bytes` at an aligned address, or null.
void* MapAligned(size_t bytes, int extraFlags) {
  // Map one huge page more than asked and give back the ends around the
  // first aligned address: the kernel only backs aligned 2 MiB extents
  // with huge pages.
  const size_t size = RoundToLargePages(bytes);
  void* raw =
      mmap(nullptr, size + kLargePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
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
  void* pointer = MapAligned(bytes, 0);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void* ReserveLargePages(size_t bytes) { return MapAligned(bytes, MAP_NORESERVE); }

void UnmapLargePages(void* pointer, size_t bytes) {
  if (pointer != nullptr) munmap(pointer, RoundToLargePages(bytes));
}

}  // namespace quenvale
