// The standard shelf sweep (200 frames of 1280 x 720, colour) rendered once
// per process, for the benchmarks whose timed region must hold the library's
// work alone.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/ShelfSweep.h"

namespace sweepfigures {

inline const std::vector<cv::Mat>& StandardSweepFrames() {
  static const std::vector<cv::Mat> frames = [] {
    const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, orvex::fixtures::SweepOptions{});
    std::vector<cv::Mat> out;
    for (int i = 0; i < sweep.FrameCount(); ++i) out.push_back(sweep.Frame(i));
    return out;
  }();
  return frames;
}

}  // namespace sweepfigures
