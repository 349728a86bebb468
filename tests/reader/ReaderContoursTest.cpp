// The contours' binarisation must give cv::adaptiveThreshold's image to the
// bit: the stitcher's contour matching and every end-to-end figure were
// measured on the contours of that image. A table of frames (a camera
// sweep frame, a JPEG grey frame, odd and tiny sizes, flat and noise) under
// the block sides and offsets that bound the binarisation's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FeatureSweeps.h"
#include "reader/ReaderFeatures.h"

namespace {

struct ThresholdFrame {
  std::string name;
  cv::Mat grey;
};

std::vector<ThresholdFrame> MakeFrames() {
  const reader_test::FeatureSweeps sweeps = reader_test::MakeFeatureSweeps(40);
  cv::Mat first, smoothed;
  cv::cvtColor(sweeps.colour->Frame(17), first, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(first, smoothed, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
  std::vector<ThresholdFrame> frames = {{"SmoothedColourFrame", smoothed}, {"GreyJpegFrame", sweeps.greyJpeg->Frame(29)}};
  frames.push_back({"OddCrop", smoothed(cv::Rect(101, 37, 333, 211)).clone()});
  frames.push_back({"OnePixel", smoothed(cv::Rect(640, 360, 1, 1)).clone()});
  frames.push_back({"OneRow", smoothed(cv::Rect(0, 400, 1280, 1)).clone()});
  frames.push_back({"ThreeColumns", smoothed(cv::Rect(600, 0, 3, 720)).clone()});
  frames.push_back({"Flat", cv::Mat(50, 70, CV_8UC1, cv::Scalar(200))});
  cv::Mat noise(97, 131, CV_8UC1);
  cv::randu(noise, 0, 256);
  frames.push_back({"Noise", noise});
  return frames;
}

TEST(LocalThreshold, GivesOpenCvAdaptiveThreshold) {
  struct Setting {
    int block;
    double offset;
  };
  const Setting settings[] = {{21, 7.0}, {3, 0.0}, {21, -3.5}, {quenvale::qcx::kMostFloatBlock, 2.5}};
  std::vector<int> scratch;
  for (const ThresholdFrame& f : MakeFrames()) {
    for (const Setting& s : settings) {
      cv::Mat expected, actual;
      cv::adaptiveThreshold(f.grey, expected, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, s.block, s.offset);
      quenvale::qcx::LocalThreshold(f.grey, s.block, s.offset, &scratch, &actual);
      ASSERT_EQ(actual.size(), expected.size()) << f.name;
      EXPECT_EQ(cv::countNonZero(actual != expected), 0) << f.name << " block " << s.block << " offset " << s.offset;
    }
  }
}

}  // namespace
