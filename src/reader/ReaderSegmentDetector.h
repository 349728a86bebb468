// The reader's line segment detector: pixels whose gradient directions
// agree within 22.5 degrees grow into regions, strongest gradient first, and
// each region large enough to be meaningful becomes the segment along its
// rectangle, on the frame first smoothed and scaled down. It gives the
// segments of OpenCV's LineSegmentDetector without refinement to the bit
// (the stitcher's contour matching and the tests rely on them), in less
// time: its working images stay allocated from frame to frame, and only
// the pixels that can seed a region are put in order (the same order).
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/ReaderScratchStore.h"
#include "reader/ReaderSegmentScale.h"
#include "reader/ReaderVectorPaths.h"

namespace quenvale {
namespace qcx {

class SegmentDetector {
 public:
  // Segments are found on the frame scaled by `scale` (1 for none).
  explicit SegmentDetector(double scale);

  // Segments of a grey 8-bit frame, end points in frame pixels (none for
  // an empty frame or one of another type).
  void Detect(const cv::Mat& grey, std::vector<cv::Vec4f>* segments);

 private:
  struct RegionPoint {
    int x, y;
    double modgrad;  // set once the region is large enough to be kept
  };
  void Gradients(const cv::Mat& image, double threshold);
  void GrowRegion(int seed, double precision, double* regionAngle);

  double scale_;
  int width_ = 0, height_ = 0;  // of the scaled frame
  // The working images and per-pixel lists come from the scratch store.
  cv::Mat blurred_ = ScratchMat(), scaled_ = ScratchMat();
  TwoFifthsScaler twoFifths_;
  // Per scaled pixel: the level-line angle in degrees (where it is defined)
  // and the squared gradient (the sum of both squared differences).
  ScratchVector<float> degrees_;
  ScratchVector<int32_t> squares_;
  // Per scaled pixel: free, taken by a region, or without an angle; used_
  // points into usedStore_ past a guard row of pixels without one.
  ScratchVector<uint8_t> usedStore_;
  uint8_t* used_ = nullptr;
  // Entries of the pixels' gradient bin over their index in the scaled
  // frame, as many bits as the frame needs (the reader's frames hold at
  // most 2^26 pixels), strongest first.
  template <typename E>
  size_t OrderPixels(double binCoefficient, E* order) const;
  bool narrowOrder_ = true;      // order32_ holds them, else order64_
  ScratchVector<uint32_t> order32_;
  ScratchVector<uint64_t> order64_;
  size_t seeds_ = 0;             // the first entries, those that can seed a region
  std::vector<RegionPoint> region_;  // a buffer: the region is its first regionSize_ points
  size_t regionSize_ = 0;
};

}  // namespace qcx
}  // namespace quenvale
