#pragma once
// Descriptor stage of the keypoint detector: one row per keypoint, compared
// by Euclidean distance in the keypoint matching.

#include "qcx_orvex/AKAZE-opencv/AKAZEEvolution.h"

#include <opencv2/core.hpp>

#include <vector>

namespace quenvale {

// Number of floats of the upright descriptor row.
constexpr int kAKAZEDescriptorLength = 64;

// Fills `descriptors` for every keypoint of the list from level 0's grey
// image. Type 2 gives n x 64 CV_32F rows; the other type codes are not built
// by this system and give an empty n x 0 matrix of their own element type.
void ComputeAKAZEDescriptors(const std::vector<cv::KeyPoint>& keypoints,
                             const AKAZEEvolution& evolution, int descriptorType,
                             int descriptorSize, int descriptorChannels,
                             cv::OutputArray descriptors);

// The upright 64-value descriptor on an 8-bit grey image (pixels, in the
// image's own axes). Row k describes keypoint k; only pt and size are read.
void ComputeUprightDescriptors(const cv::Mat& grey, const std::vector<cv::KeyPoint>& keypoints,
                               cv::OutputArray descriptors);

// The twenty one-dimensional Gaussian weights of the 20 x 20 gradient grid.
const float* UprightDescriptorWeights();

}  // namespace quenvale
