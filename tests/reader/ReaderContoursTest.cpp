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

}  // namespace
