// The line detector's smoothing and scaling to two fifths of a frame's
// sides, without OpenCV's calls where their results are known to be the
// same. Plain values in frame pixels.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {
namespace qcx {

// A grey 8-bit frame smoothed by cv::GaussianBlur (a square kernel of
// `side` and `sigma`) and scaled to two fifths of its sides by cv::resize
// (INTER_LINEAR_EXACT), to the bit, with only the rows and pixels the
// scaling reads smoothed. False, with *scaled untouched, where this cannot
// be taken: a kernel whose taps it cannot read off OpenCV's blur, a frame
// smaller than two kernels or a view into a larger image (which OpenCV
// blurs another way), or an OpenCV whose blur or scaling differs from what
// this one knows.
class TwoFifthsScaler {
 public:
  bool Scale(const cv::Mat& grey, int side, double sigma, cv::Mat* scaled);

 private:
  bool Fits(int side, double sigma);
  void ScaleKnown(const cv::Mat& grey, cv::Mat* scaled);
  void BlurRow(const cv::Mat& grey, int y, uchar* out);

  int side_ = 0;
  double sigma_ = 0.0;
  int fits_ = -1;                       // not checked yet for side_ and sigma_, 0 no, 1 yes
  std::vector<int> taps_, tapOffsets_;  // the blur's nonzero taps and their offsets from the centre
  std::vector<uint16_t> columnSums_, paddedSums_;
  std::vector<uint32_t> rowSums_;
  std::vector<uchar> blurredRows_;      // the two smoothed rows of a scaled row
  std::vector<int> scaleColumns_;       // per scaled column: its left tap, right tap and weight in quarters
};

}  // namespace qcx
}  // namespace quenvale
