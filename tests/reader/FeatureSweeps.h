// The sweeps whose frames the feature identity tests take: the standard
// colour sweep, and a grey one of another seed saved as JPEG (quality 80).
#pragma once

#include <memory>

#include "fixtures/ShelfSweep.h"

namespace reader_test {

struct FeatureSweeps {
  std::unique_ptr<orvex::fixtures::ShelfSweep> colour, greyJpeg;
};

inline FeatureSweeps MakeFeatureSweeps(int frameCount) {
  orvex::fixtures::SweepOptions sweep;
  sweep.frameCount = frameCount;
  FeatureSweeps sweeps;
  sweeps.colour = std::make_unique<orvex::fixtures::ShelfSweep>(orvex::fixtures::ShelfSceneOptions{}, sweep);
  sweep.colour = false;
  sweep.seed = 3;
  sweep.jpegQuality = 80;
  sweeps.greyJpeg = std::make_unique<orvex::fixtures::ShelfSweep>(orvex::fixtures::ShelfSceneOptions{}, sweep);
  return sweeps;
}

}  // namespace reader_test
