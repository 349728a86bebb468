// A store of huge pages that buffers are carved from.
//
// Buffers below a huge page, or a little over one, fault their pages in one
// by one on first touch; together they are megabytes, and on a virtual
// machine each fault costs microseconds of kernel time. Carved one after the
// other from one range of huge pages, they fault once per 2 MiB, and a freed
// buffer's pages serve the next one without faulting again.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>

namespace quenvale {

// Under AddressSanitizer the library's stores reserve nothing and every
// buffer comes from the heap, where the sanitizer sees a read or write past
// its end.
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_STORES_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_STORES_ON_HEAP 1
#endif
#endif
#ifdef ORVEX_STORES_ON_HEAP
constexpr bool kLargePageStoresOnHeap = true;
#else
constexpr bool kLargePageStoresOnHeap = false;
#endif

// The store is an address range reserved once and backed on first touch;
// buffers are taken from the smallest free block that holds them, or from
// the top, and freed blocks join their free neighbours. Pages once touched
// stay with the store until it goes, so that the live buffers and the
// largest gap left between them bound what it holds. Past the range, or
// where the range cannot be mapped, buffers come from the heap. Threads may
// share a store (it takes a lock per buffer).
class LargePageStore {
 public:
  // `reserveBytes` of address space (to whole huge pages); 0: every buffer
  // from the heap.
  explicit LargePageStore(size_t reserveBytes);
  ~LargePageStore();
  LargePageStore(const LargePageStore&) = delete;
  LargePageStore& operator=(const LargePageStore&) = delete;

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
  size_t top_ = 0;                 // offset of the first byte never handed out
  std::map<size_t, size_t> free_;  // offset -> size of free blocks below top_
  mutable std::mutex mutex_;
};

// OpenCV's way to a store: images whose allocator this is take their pixels
// from `store` each time they are (re)created, and give them back there. The
// store must outlive every image allocated from it.
class LargePageMatAllocator : public cv::MatAllocator {
 public:
  explicit LargePageMatAllocator(LargePageStore* store) : store_(store) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override;
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override;

 private:
  LargePageStore* const store_;
};

}  // namespace quenvale
