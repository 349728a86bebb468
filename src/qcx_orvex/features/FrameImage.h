#pragma once
// A frame's image with its grey version, made once on first use.
//
// Both roads refine a frame's warp by grey pixels, and the synchronous road
// finds keypoints in grey too. A frame is read in grey as the frame being
// placed, then as the partner and the anchor of the frames after it: kept
// with the image, its grey version is made once per frame instead of once
// per use. The image itself is shared by the frame's records of both roads
// (its InfoOfImg and its segment entry), so the cache goes wherever the
// image goes and is let go with it.
//
// Threaded runs read one frame from several matchers at a time: the cache
// has its own lock, and the grey image is handed out by value (a shared
// buffer), so letting the cache go never pulls pixels from under a reader.
// The image's pixels must not change once its grey version has been made.
//
// A frame's image and grey version may come from a FrameBufferPool: when the
// frame lets them go and holds their pixels alone, the buffers go back to
// the pool for a later frame of the same size, which then writes into memory
// that is already mapped instead of faulting in fresh pages.

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"

namespace quenvale {

// Where a pool's new buffers come from: OpenCV's default allocator, or a
// store of huge pages of the pool's own. A frame's first touch of its pixels
// faults in one page per 4 KiB, several hundred per frame and on a virtual
// machine tens of microseconds each, while the run's frames fill the memory
// the ones in reach of the later frames hold; the frames' images and grey
// copies carved one after the other from huge pages fault once per 2 MiB.
enum class FrameMemory { kDefault, kLargePages };

// A few idle pixel buffers kept for reuse. A buffer comes back only when
// the matrix giving it holds its pixels alone (no other header shares them),
// so a buffer handed out again is never seen by anyone else. At most
// `perShape` idle buffers of one shape and `total` of all are kept (the
// oldest goes first), which bounds the memory the pool holds besides the
// buffers in use; a frame's image and its grey copy, of two shapes, do not
// push each other out. Threads may share a pool.
class FrameBufferPool {
 public:
  // With FrameMemory::kLargePages the pool's store keeps the pages of a
  // freed buffer for the next one, until the pool and every buffer taken
  // from it have gone (a buffer may outlive the pool).
  FrameBufferPool(size_t perShape, size_t total, FrameMemory memory = FrameMemory::kDefault);
  ~FrameBufferPool();
  FrameBufferPool(const FrameBufferPool&) = delete;
  FrameBufferPool& operator=(const FrameBufferPool&) = delete;

  // A continuous rows x cols matrix of `type`: an idle buffer of that shape
  // when there is one, else a new one. Its pixels are undefined. Throws what
  // cv::Mat::create throws.
  cv::Mat Take(int rows, int cols, int type) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->rows != rows || it->cols != cols || it->type() != type) continue;
        cv::Mat buffer = std::move(*it);
        m_idle.erase(it);
        return buffer;
      }
    }
    cv::Mat buffer;
    buffer.allocator = m_memory;
    buffer.create(rows, cols, type);
    // The buffer goes back to the memory it came from; a header made from it
    // and created anew takes OpenCV's default memory, as any other does.
    buffer.allocator = nullptr;
    return buffer;
  }
  // Keeps the matrix's buffer when it is the buffer's only holder; empties
  // the matrix either way.
  void Give(cv::Mat& matrix) {
    if (HoldsAlone(matrix) && matrix.isContinuous()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto sameShape = [&matrix](const cv::Mat& idle) {
        return idle.rows == matrix.rows && idle.cols == matrix.cols && idle.type() == matrix.type();
      };
      if (size_t(std::count_if(m_idle.begin(), m_idle.end(), sameShape)) < m_perShape && m_total > 0) {
        if (m_idle.size() == m_total) m_idle.pop_front();
        m_idle.push_back(std::move(matrix));
      }
    }
    matrix.release();
  }
  size_t IdleCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle.size();
  }

  // True when no other header shares the matrix's pixels (a matrix on
  // memory it does not own, or a region of a larger one, never is).
  static bool HoldsAlone(const cv::Mat& matrix) {
    return matrix.u != nullptr && CV_XADD(&matrix.u->refcount, 0) == 1 && matrix.u->origdata == matrix.datastart &&
           matrix.data == matrix.datastart;
  }

 private:
  const size_t m_perShape, m_total;
  cv::MatAllocator* const m_memory;  // null: OpenCV's default
  mutable std::mutex m_mutex;
  std::deque<cv::Mat> m_idle;  // guarded by m_mutex
};

class FrameImage : public QVMatrix {
 public:
  FrameImage() = default;
  // The image's pixels and its grey copy go back to `buffers` when the frame
  // lets them go; a colour frame's grey copy is taken from there too.
  explicit FrameImage(std::shared_ptr<FrameBufferPool> buffers) : m_buffers(std::move(buffers)) {}
  FrameImage(const FrameImage&) = delete;
  FrameImage& operator=(const FrameImage&) = delete;
  ~FrameImage() override {
    ReleaseGrey();
    if (m_buffers) m_buffers->Give(m_mat);
  }

  // The image itself for a grey frame, else its grey copy (RefinementGrey).
  cv::Mat Grey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    if (m_grey.empty()) m_grey = MakeGrey();
    return m_grey;
  }
  bool HoldsGrey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    return !m_grey.empty();
  }
  // Keeps the grey version alone as the image and lets the colour pixels
  // go: a frame that the later frames read only in grey (an anchor of the
  // pixel refinement) holds a third of the memory. Only where no other
  // thread reads the image; a grey frame stays as it is.
  void KeepGreyOnly() {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    if (m_mat.empty() || m_mat.channels() == 1) return;
    if (m_grey.empty()) m_grey = MakeGrey();
    cv::Mat colour = m_mat;
    m_mat = m_grey;
    if (m_buffers) m_buffers->Give(colour);
  }
  // Lets the cache go; a later Grey() makes it again.
  void ReleaseGrey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    // A grey frame's cache is the image itself, which stays.
    if (m_buffers && m_grey.data != m_mat.data) m_buffers->Give(m_grey);
    m_grey.release();
  }

 private:
  // RefinementGrey, written into a pooled buffer for a colour frame.
  cv::Mat MakeGrey() const {
    if (!m_buffers || m_mat.empty() || m_mat.channels() == 1) return RefinementGrey(m_mat);
    cv::Mat grey = m_buffers->Take(m_mat.rows, m_mat.cols, CV_8UC1);
    cv::cvtColor(m_mat, grey, cv::COLOR_BGR2GRAY);
    return grey;
  }

  std::shared_ptr<FrameBufferPool> m_buffers;  // null: buffers are the allocator's
  mutable std::mutex m_greyMutex;
  mutable cv::Mat m_grey;  // guarded by m_greyMutex
};

// The grey version of a frame's image: the cached one of a FrameImage, else
// made now (an image that came from elsewhere, as in tests).
inline cv::Mat FrameGrey(const QVMatrix& image) {
  if (const auto* frame = dynamic_cast<const FrameImage*>(&image)) return frame->Grey();
  return RefinementGrey(image.m_mat);
}

// A FrameImage's grey version becomes the image (FrameImage::KeepGreyOnly);
// nothing for other images.
inline void KeepFrameGreyOnly(QVMatrix* image) {
  if (auto* frame = dynamic_cast<FrameImage*>(image)) frame->KeepGreyOnly();
}

// Lets a FrameImage's cached grey version go; nothing for other images.
inline void ReleaseFrameGrey(const QVMatrix* image) {
  if (const auto* frame = dynamic_cast<const FrameImage*>(image)) frame->ReleaseGrey();
}

}  // namespace quenvale
