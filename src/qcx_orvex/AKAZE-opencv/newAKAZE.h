#pragma once
// Keypoint detector of the keypoint matcher: Fast-Hessian responses (box
// filters on one integral image) in the staging of octaves and sublevels,
// followed by the upright 64-value descriptor of AKAZEDescriptors.h.

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace quenvale {

class newAKAZE {
public:
    // Descriptor type 2 is the upright 64-float descriptor, the only one built.
    static constexpr int kDescriptorUpright64 = 2;
    // Keypoint caps: a patch keeps few keypoints so that the combined patch
    // lists stay small; a whole frame keeps more.
    static constexpr int kMaxPatchKeypoints = 15;
    static constexpr int kMaxFrameKeypoints = 200;

    newAKAZE(int descriptorType, int descriptorChannels, int descriptorSize, float threshold,
             int octaves, int sublevels, int diffusivity);
    virtual ~newAKAZE();

    newAKAZE(const newAKAZE&) = delete;
    newAKAZE& operator=(const newAKAZE&) = delete;

    // Detects keypoints in an 8-bit one- or three-channel (BGR) image and
    // appends them to `keypoints` (coordinates in pixels of `image`). When
    // `descriptors` is needed, it receives one row per keypoint appended by
    // this call (callers pass the list empty).
    // `patchMode` keeps at most kMaxPatchKeypoints, otherwise
    // kMaxFrameKeypoints. Keeps no state: several threads may call it at once.
    void DetectAndCompute(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                          cv::OutputArray descriptors, bool patchMode) const;

    const int descriptorType;
    const int descriptorChannels;
    const int descriptorSize;
    const float threshold;
    const int octaves;
    const int sublevels;
    const int diffusivity;  // kept with the parameter set; no step reads it
};

// The keypoint matcher's detector: upright 64-float descriptor, threshold
// 0.001 (responses above 100), two octaves of four sublevels.
std::shared_ptr<newAKAZE> MakeMatcherDetector();

}  // namespace quenvale
