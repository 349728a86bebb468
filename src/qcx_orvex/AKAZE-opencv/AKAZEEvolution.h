#pragma once
// Working state of one detection: one entry per (octave, sublevel) scale
// level. Built afresh by every newAKAZE::DetectAndCompute call.

#include <opencv2/core.hpp>

#include <vector>

namespace quenvale {

struct AKAZEEvolutionLevel {
    // Hessian-determinant responses, CV_32F, (H >> (octave + 1)) x
    // (W >> (octave + 1)); zero-filled so that samples the search reads but no
    // sampling position wrote are 0, not leftover memory. Empty for octave 0,
    // whose responses no search reads.
    cv::Mat response;
    float inverseStep = 0.f;  // 0.5 / 2^octave: the step is 2^(octave + 1) pixels
    int patternSize = 0;      // box-filter side in input pixels: (9 + 6 * sublevel) * 2^octave
    int octave = 0;
    int sublevel = 0;
    bool computed = false;    // responses were sampled (the level fits the image and is read)
    // Level 0 only: the 8-bit grey input and its (H + 1) x (W + 1) integral
    // image. The integral holds sums modulo 2^32 (CV_32S storage): differences
    // of four corners are exact for every box, whatever the frame size.
    cv::Mat grey;
    cv::Mat integral;
};

using AKAZEEvolution = std::vector<AKAZEEvolutionLevel>;

class newAKAZE;

// Levels of `detector` for an 8-bit grey image: level 0 holds the image and
// its integral image; the levels that the maxima search reads hold their
// sampled responses (levels from the first too large for the image on stay 0).
AKAZEEvolution BuildAKAZEEvolution(const newAKAZE& detector, const cv::Mat& grey);

}  // namespace quenvale
