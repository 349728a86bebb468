/*
 * Hands out buffers from one reserved address range, tracked as a map of free blocks and a top
 * offset, with the heap as fallback. Free tells by the address where a buffer came from, then
 * deletes it or merges it back into the map. Block sizes are not recorded for live buffers, so
 * Allocate and Free must round the same caller's size alike. LargePageMatAllocator sends OpenCV's
 * pixels through these two calls and keeps their size in UMatData.
 */
#include "foundation/LargePageStore.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#include "foundation/LargePages.h"

namespace quenvale {
namespace {

// 100 bytes become 128, and 0 becomes 64, so no buffer is empty and offsets stay multiples of 64.
size_t RoundToAlignment(size_t bytes) {
  const size_t a = LargePageStore::kAlignment;
  return (std::max<size_t>(bytes, 1) + a - 1) / a * a;
}

}  // namespace

LargePageStore::LargePageStore(size_t reserveBytes) {
  // A store that cannot map its range hands out heap buffers.
  const size_t size = (reserveBytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
  base_ = size > 0 ? static_cast<unsigned char*>(ReserveLargePages(size)) : nullptr;
  reserve_ = base_ != nullptr ? size : 0;
}

LargePageStore::~LargePageStore() {
  UnmapLargePages(base_, reserve_);
}

// Needs no lock: base_ and reserve_ do not change after construction.
bool LargePageStore::Holds(const void* pointer) const {
  const auto* p = static_cast<const unsigned char*>(pointer);
  return base_ != nullptr && p >= base_ && p < base_ + reserve_;
}

void* LargePageStore::Allocate(size_t bytes) {
  const size_t size = RoundToAlignment(bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The smallest free block that holds the buffer, its start taken.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->second >= size && (best == free_.end() || it->second < best->second)) best = it;
    }
    if (best != free_.end()) {
      // A 100-byte request on a 256-byte block at offset 64 takes 64..191 and leaves 128 bytes
      // free at 192.
      const size_t offset = best->first, left = best->second - size;
      free_.erase(best);
      if (left > 0) free_.emplace(offset + size, left);
      return base_ + offset;
    }
    // Without a range both terms are 0 and size is at least 64, so the heap serves the request.
    if (size <= reserve_ - top_) {
      void* pointer = base_ + top_;
      top_ += size;
      return pointer;
    }
  }
  return ::operator new(size, std::align_val_t{kAlignment});
}

void LargePageStore::Free(void* pointer, size_t bytes) noexcept {
  if (pointer == nullptr) return;
  const size_t size = RoundToAlignment(bytes);
  if (!Holds(pointer)) {
    ::operator delete(pointer, std::align_val_t{kAlignment});
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  size_t offset = static_cast<size_t>(static_cast<unsigned char*>(pointer) - base_), length = size;
  // Joined with the free blocks just after and just before it.
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && next->first == offset + length) {
    length += next->second;
    next = free_.erase(next);
  }
  // erase returned the block after the gap, so its predecessor is still the nearest one below
  // offset.
  if (next != free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == offset) {
      offset = previous->first;
      length += previous->second;
      free_.erase(previous);
    }
  }
  // A block that reaches the top lowers it; its pages stay touched.
  if (offset + length == top_) {
    // Merging came first, so no free block is left touching the new top.
    top_ = offset;
  } else {
    free_.emplace(offset, length);
  }
}

size_t LargePageStore::TopBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return top_;
}

cv::UMatData* LargePageMatAllocator::allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                                              cv::AccessFlag, cv::UMatUsageFlags) const {
  // As OpenCV's own allocator lays out an image, its pixels from the store.
  size_t total = CV_ELEM_SIZE(type);
  // From the innermost dimension outwards: 480 x 640 in CV_8UC3 gives steps 1920 and 3, total
  // 921600.
  for (int i = dims - 1; i >= 0; --i) {
    if (step != nullptr) {
      if (data != nullptr && step[i] != cv::Mat::AUTO_STEP) {
        total = step[i];
      } else {
        step[i] = total;
      }
    }
    total *= static_cast<size_t>(sizes[i]);
  }
  auto* pixels = data != nullptr ? static_cast<uchar*>(data) : static_cast<uchar*>(store_->Allocate(total));
  cv::UMatData* u = nullptr;
  try {
    u = new cv::UMatData(this);
  } catch (...) {
    if (data == nullptr) store_->Free(pixels, total);
    throw;
  }
  u->data = u->origdata = pixels;
  u->size = total;
  if (data != nullptr) u->flags |= cv::UMatData::USER_ALLOCATED;
  return u;
}

void LargePageMatAllocator::deallocate(cv::UMatData* u) const {
  if (u == nullptr) return;
  CV_Assert(u->urefcount == 0 && u->refcount == 0);
  // Pixels the caller supplied stay with the caller; only the header is deleted.
  if (!(u->flags & cv::UMatData::USER_ALLOCATED)) store_->Free(u->origdata, u->size);
  delete u;
}

}  // namespace quenvale
