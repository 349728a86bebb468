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

#include <mutex>

#include <opencv2/core.hpp>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"

namespace quenvale {

class FrameImage : public QVMatrix {
 public:
  FrameImage() = default;
  FrameImage(const FrameImage&) = delete;
  FrameImage& operator=(const FrameImage&) = delete;

  // The image itself for a grey frame, else its grey copy (RefinementGrey).
  cv::Mat Grey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    if (m_grey.empty()) m_grey = RefinementGrey(m_mat);
    return m_grey;
  }
  bool HoldsGrey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    return !m_grey.empty();
  }
  // Lets the cache go; a later Grey() makes it again.
  void ReleaseGrey() const {
    std::lock_guard<std::mutex> lock(m_greyMutex);
    m_grey.release();
  }

 private:
  mutable std::mutex m_greyMutex;
  mutable cv::Mat m_grey;  // guarded by m_greyMutex
};

// The grey version of a frame's image: the cached one of a FrameImage, else
// made now (an image that came from elsewhere, as in tests).
inline cv::Mat FrameGrey(const QVMatrix& image) {
  if (const auto* frame = dynamic_cast<const FrameImage*>(&image)) return frame->Grey();
  return RefinementGrey(image.m_mat);
}

// Lets a FrameImage's cached grey version go; nothing for other images.
inline void ReleaseFrameGrey(const QVMatrix* image) {
  if (const auto* frame = dynamic_cast<const FrameImage*>(image)) frame->ReleaseGrey();
}

}  // namespace quenvale
