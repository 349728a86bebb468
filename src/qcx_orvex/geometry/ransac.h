// Robust affine warp estimation between two lists of corresponding points.
//
// The keypoint matcher hands the matched keypoints of two frames to
// FindAffineMatRansac and fits its warp from what comes back: the inlier
// mask, the three pairs of the best sample and the per-pair errors. The
// fitted model itself is not returned.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace quenvale {

// RANSAC over three-pair samples with an affine model (confidence 0.995, at
// most 5000 iterations).
//
//   points1, points2  n corresponding float points each (std::vector<cv::Point2f>
//                     or an n x 1 / 1 x n CV_32FC2 matrix); pair i is
//                     (points1[i], points2[i]); the model maps points1 to points2.
//   reprojThreshold   pixels; a pair is an inlier when its distance to its model
//                     position is at most reprojThreshold^2 (the matcher passes
//                     1.5, so inliers lie within 2.25 px).
//   mask              created as 1 x n CV_8U and set to 1; on success 1 marks
//                     the inliers of the best model, 0 the others.
//   sample1, sample2  receive the three pairs of the best model's sample, in
//                     draw order (first-list points, second-list points).
//   errors            1 x n CV_32F distances of every pair under the best model.
//
// Returns true when a model with at least three inliers was found. On false
// the mask keeps its 1s and sample1, sample2 and errors keep what they held.
// Lists of different lengths or of another element type give false.
//
// Samples come from a generator that belongs to the calling thread and
// continues across calls: successive estimations on one thread continue one
// sequence. Callers restart it (RestartThreadSampleGenerator) where a result
// must depend only on its inputs, not on what the thread estimated before.
bool FindAffineMatRansac(cv::InputArray points1, cv::InputArray points2, double reprojThreshold, cv::OutputArray mask,
                         std::vector<cv::Point2d>& sample1, std::vector<cv::Point2d>& sample2, cv::Mat& errors);

// Puts the calling thread's sample generator back to its start state.
void RestartThreadSampleGenerator();

namespace ransac_testing {
// RestartThreadSampleGenerator, under the name the tests know.
void ResetThreadGenerator();
// The calling thread's generator state (for tests of the sequence itself).
uint64_t ThreadGeneratorState();
}  // namespace ransac_testing

}  // namespace quenvale
