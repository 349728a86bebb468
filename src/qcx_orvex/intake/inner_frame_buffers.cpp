// Memory of pooled frame buffers.
//
// A frame image's first touch faults its pages in one by one; on a virtual
// machine each fault costs tens of microseconds, some 10 ms for a colour
// frame of 1280 x 720 and its grey copy in 4 KiB pages. The synchronous road
// keeps the images of the frames that later ones may still read (some 40
// kept frames), so until its memory holds that many every kept frame paid
// for fresh pages. A pool with huge pages carves its frames' images and grey
// copies one after the other from a store of its own, where they fault once
// per 2 MiB and a freed buffer's pages serve a later frame.
#include <atomic>

#include "foundation/LargePageStore.h"
#include "qcx_orvex/features/FrameImage.h"

namespace quenvale {
namespace {

// Address space of one pool's store, backed only where touched: the frames
// in reach at 4K (some 40 images and grey copies of 33 MB) fit it. Buffers
// beyond it come from the heap.
constexpr size_t kFrameStoreReserve = kLargePageStoresOnHeap ? 0 : size_t{2} << 30;

// The store and the allocator of one pool. It lives while the pool or a
// buffer taken from it does (a grey copy a reader holds may outlive the
// pool): the pool holds it once, and each buffer once more.
class FrameBufferMemory final : public LargePageMatAllocator {
 public:
  FrameBufferMemory() : LargePageMatAllocator(&m_store), m_store(kFrameStoreReserve) {}
  FrameBufferMemory(const FrameBufferMemory&) = delete;
  FrameBufferMemory& operator=(const FrameBufferMemory&) = delete;

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = LargePageMatAllocator::allocate(dims, sizes, type, data, step, flags, usage);
    m_holders.fetch_add(1, std::memory_order_relaxed);
    return u;
  }
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    LargePageMatAllocator::deallocate(u);
    Drop();
  }
  using LargePageMatAllocator::allocate;

  // Gives up one hold: the pool's when it goes, a buffer's when it is freed.
  void Drop() const {
    if (m_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~FrameBufferMemory() override = default;

  LargePageStore m_store;
  mutable std::atomic<size_t> m_holders{1};  // the pool's hold
};

}  // namespace

FrameBufferPool::FrameBufferPool(size_t perShape, size_t total, FrameMemory memory)
    : m_perShape(perShape),
      m_total(total),
      m_memory(memory == FrameMemory::kLargePages ? new FrameBufferMemory() : nullptr) {}

FrameBufferPool::~FrameBufferPool() {
  // The idle buffers go back to the store first.
  m_idle.clear();
  if (m_memory != nullptr) static_cast<const FrameBufferMemory*>(m_memory)->Drop();
}

}  // namespace quenvale
