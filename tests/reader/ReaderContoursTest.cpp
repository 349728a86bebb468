// The contours' binarisation must give cv::adaptiveThreshold's image to the
// bit: the stitcher's contour matching and every end-to-end figure were
// measured on the contours of that image. A table of frames (a camera
// sweep frame, a JPEG grey frame, odd and tiny sizes, flat and noise) under
// the block sides and offsets that bound the binarisation's own. The
// contours are cv::findContours' chains of that image through the frame's
// filters, to the point, in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FeatureSweeps.h"
#include "reader/ReaderDecode.h"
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

// The frame's contours as cv::findContours lists them, through the
// filters of FindFrameContours: long enough, not spanning the frame, of
// enough area; longest first (ties by place); near-duplicate rings dropped;
// the cap.
std::vector<std::vector<cv::Point>> ReferenceContours(const cv::Mat& grey, const quenvale::qcx::ContourOptions& o) {
  cv::Mat binary;
  cv::adaptiveThreshold(grey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, o.adaptiveBlockSize,
                        o.adaptiveOffset);
  std::vector<std::vector<cv::Point>> all;
  cv::findContours(binary, all, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
  struct Kept {
    size_t index;
    cv::Rect box;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (static_cast<int>(all[i].size()) < o.minPoints) continue;
    const cv::Rect box = cv::boundingRect(all[i]);
    if (box.width >= static_cast<int>(o.maxSpanFraction * grey.cols) ||
        box.height >= static_cast<int>(o.maxSpanFraction * grey.rows) || cv::contourArea(all[i]) < o.minArea) {
      continue;
    }
    kept.push_back({i, box});
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
    if (all[a.index].size() != all[b.index].size()) return all[a.index].size() > all[b.index].size();
    return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
  });
  std::vector<std::vector<cv::Point>> out;
  std::vector<Kept> rings;
  for (const Kept& k : kept) {
    if (rings.size() >= o.maxContours) break;
    const bool same = std::any_of(rings.begin(), rings.end(), [&](const Kept& r) {
      const size_t a = all[r.index].size(), b = all[k.index].size();
      return std::abs(r.box.x - k.box.x) <= 4 && std::abs(r.box.y - k.box.y) <= 4 &&
             std::abs(r.box.br().x - k.box.br().x) <= 4 && std::abs(r.box.br().y - k.box.br().y) <= 4 &&
             (std::max(a, b) - std::min(a, b)) * 6 <= std::max(a, b);
    });
    if (same) continue;
    rings.push_back(k);
    out.push_back(all[k.index]);
  }
  return out;
}

// Chains that touch the frame's edge (noise, a crop through the shelf) are
// traced as cv::findContours traces them on its own bordered copy, and a
// kept buffer of another frame's size is taken over without a trace of it.
TEST(FrameContours, AreOpenCvChainsThroughTheFilters) {
  quenvale::qcx::ContourOptions everything;
  everything.minPoints = 1;
  everything.minArea = -1.0;
  everything.maxSpanFraction = 2.0;
  everything.maxContours = 1000000;
  const quenvale::qcx::ContourOptions settings[] = {quenvale::qcx::ContourOptions(), everything};
  cv::Mat buffer(5, 9, CV_8UC1, cv::Scalar(255));
  size_t chains = 0;
  for (const ThresholdFrame& f : MakeFrames()) {
    for (const quenvale::qcx::ContourOptions& o : settings) {
      const std::vector<std::vector<cv::Point>> expected = ReferenceContours(f.grey, o);
      std::vector<std::vector<cv::Point>> actual, own;
      quenvale::qcx::FindFrameContours(f.grey, o, &actual, &buffer);
      quenvale::qcx::FindFrameContours(f.grey, o, &own);
      ASSERT_EQ(actual.size(), expected.size()) << f.name;
      EXPECT_TRUE(own == actual) << f.name << ": without a kept buffer";
      for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(actual[k] == expected[k]) << f.name << ", contour " << k << " of " << expected.size();
      }
      chains += expected.size();
    }
  }
  EXPECT_GT(chains, 500u) << "the frames must hold contours";
}

// The contours' smoothing is cv::GaussianBlur's (side 5, no sigma, the
// border repeated) to the bit on the camera frames, on noise that takes
// every rounding, on views and on frames narrower than the kernel.
TEST(FrameContours, SmoothingIsOpenCvGaussianBlur) {
  std::vector<ThresholdFrame> frames;
  const reader_test::FeatureSweeps sweeps = reader_test::MakeFeatureSweeps(40);
  cv::Mat colourGrey;
  cv::cvtColor(sweeps.colour->Frame(17), colourGrey, cv::COLOR_BGR2GRAY);
  frames.push_back({"ColourFrameGrey", colourGrey});
  frames.push_back({"GreyJpegFrame", sweeps.greyJpeg->Frame(29)});
  frames.push_back({"View", colourGrey(cv::Rect(101, 37, 333, 211))});
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(4, 3), cv::Size(2, 9), cv::Size(5, 5), cv::Size(131, 97)}) {
    cv::Mat noise(size, CV_8UC1);
    cv::randu(noise, 0, 256);
    frames.push_back({"Noise " + std::to_string(size.width) + "x" + std::to_string(size.height), noise});
  }
  frames.push_back({"White", cv::Mat(20, 30, CV_8UC1, cv::Scalar(255))});
  std::vector<uint16_t> rows;
  cv::Mat actual(3, 3, CV_8UC1, cv::Scalar(7));
  for (const ThresholdFrame& f : frames) {
    cv::Mat expected;
    cv::GaussianBlur(f.grey, expected, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
    quenvale::qcx::SmoothGrey5x5(f.grey, &rows, &actual);
    ASSERT_EQ(actual.size(), expected.size()) << f.name;
    EXPECT_EQ(cv::countNonZero(actual != expected), 0) << f.name;
  }
}

// The grey image every feature of a colour frame starts from is
// cv::cvtColor's (COLOR_BGR2GRAY) to the bit: for each of the 2^24 colours,
// and on a camera frame in rows of any width (the vector loop's tail
// included).
TEST(FrameGrey, IsOpenCvBgrToGray) {
  cv::Mat colours(4096, 4096, CV_8UC3);
  for (int i = 0; i < (1 << 24); ++i) {
    unsigned char* p = colours.ptr<unsigned char>(0) + 3 * static_cast<size_t>(i);
    p[0] = static_cast<unsigned char>(i);
    p[1] = static_cast<unsigned char>(i >> 8);
    p[2] = static_cast<unsigned char>(i >> 16);
  }
  cv::Mat expected, actual(colours.size(), CV_8UC1);
  cv::cvtColor(colours, expected, cv::COLOR_BGR2GRAY);
  for (int y = 0; y < colours.rows; ++y) quenvale::qcx::GreyRow(colours.ptr(y), colours.cols, actual.ptr(y));
  EXPECT_EQ(cv::countNonZero(actual != expected), 0) << "colours whose grey differs";

  const reader_test::FeatureSweeps sweeps = reader_test::MakeFeatureSweeps(40);
  const cv::Mat frame = sweeps.colour->Frame(17);
  cv::cvtColor(frame, expected, cv::COLOR_BGR2GRAY);
  for (const int width : {1, 7, 31, 33, 1279}) {
    std::vector<unsigned char> grey(static_cast<size_t>(width));
    for (int y = 0; y < frame.rows; y += 7) {
      quenvale::qcx::GreyRow(frame.ptr(y), width, grey.data());
      EXPECT_EQ(std::memcmp(grey.data(), expected.ptr(y), grey.size()), 0) << "row " << y << ", width " << width;
    }
  }
}

}  // namespace
