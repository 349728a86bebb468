// Memory of pooled frame buffers.
//
// A frame image's first touch faults its pages in one by one; on a virtual
// machine each fault costs tens of microseconds, some 10 ms for a colour
// frame of 1280 x 720 in 4 KB pages. Each buffer is mapped on its own from a
// huge-page boundary (MapFromLargePage), so the whole huge pages it covers
// fault once each where the system lends huge pages, and the buffer takes no
// more memory than its size.
#include "foundation/LargePages.h"
#include "qcx_orvex/FrameImage.h"

namespace quenvale {
namespace {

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
    u->data = u->origdata = static_cast<uchar*>(MapFromLargePage(total));
    u->size = total;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    UnmapFromLargePage(u->origdata, u->size);
    delete u;
  }
};

}  // namespace

cv::MatAllocator* FrameBufferMemory() {
  // Never destroyed: buffers may outlive every engine.
  static FrameBufferAllocator* const allocator = new FrameBufferAllocator();
  return allocator;
}

}  // namespace quenvale
