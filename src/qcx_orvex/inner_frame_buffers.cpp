// Memory of pooled frame buffers.
//
// A frame image's first touch faults its pages in one by one; on a virtual
// machine each fault costs tens of microseconds, some 10 ms for a colour
// frame of 1280 x 720 in 4 KB pages. A buffer mapped on its own, starting on
// a huge-page boundary, lets the kernel back the whole huge pages it covers
// with one fault each where it offers huge pages on request; the tail beyond
// the last whole huge page stays in small pages, so the buffer takes no more
// memory than its size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "qcx_orvex/FrameImage.h"

namespace quenvale {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

class FrameBufferAllocator final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    // Matrices on memory of their own are the default allocator's business.
    if (data != nullptr) return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) step[i] = total;
      total *= size_t(sizes[i]);
    }
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = Map(total);
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    if (u->origdata != nullptr) munmap(u->origdata, RoundUp(u->size, PageBytes()));
    delete u;
  }

 private:
  static size_t PageBytes() {
    static const size_t bytes = size_t(sysconf(_SC_PAGESIZE));
    return bytes;
  }
  // `bytes` of fresh memory, the start on a huge-page boundary when the
  // buffer covers one: a larger mapping is cut down to the aligned part.
  static uchar* Map(size_t bytes) {
    const size_t length = RoundUp(bytes, PageBytes());
    const bool huge = length >= kHugePage;
    const size_t mapped = huge ? length + kHugePage : length;
    void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (!huge) return static_cast<uchar*>(block);
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start) munmap(block, aligned - start);
    const uintptr_t end = start + mapped, used = aligned + length;
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    // Only a hint: without huge pages the buffer is plain memory.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<uchar*>(aligned);
  }
};

}  // namespace

cv::MatAllocator* FrameBufferMemory() {
  // Never destroyed: buffers may outlive every engine.
  static FrameBufferAllocator* const allocator = new FrameBufferAllocator();
  return allocator;
}

}  // namespace quenvale
