#include "qcx_orvex/AKAZE-opencv/AKAZEDescriptors.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace quenvale {
namespace {

// The window is resampled to (kGrid + 1)^2 pixels so that the kGrid x kGrid
// gradient grid has a right and a lower neighbour for every sample.
constexpr int kGrid = 20;
constexpr int kPatch = kGrid + 1;
constexpr int kCell = 5;  // 4 x 4 cells of 5 x 5 gradient samples

// Below this many keypoints the data-parallel loop costs more than it saves
// (a patch yields at most 15); the rows are the same either way.
constexpr int kSerialKeypointCount = 32;

// OpenCV's thread pool (TBB) is not instrumented for ThreadSanitizer, which
// then cannot see the hand-over of the loop body to the pool threads: under
// ThreadSanitizer the rows are computed serially, with the same result.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDataParallel = false;
#else
constexpr bool kDataParallel = true;
#endif

struct GaussianWeights {
    float g[kGrid];
    GaussianWeights() {
        // sigma 3.3 as stored in single precision, centre 9.5 between the
        // two middle samples; each value rounded to float, then normalised by
        // the reciprocal of their sum (taken in double).
        const double sigma = static_cast<double>(3.3f);
        double sum = 0.0;
        for (int i = 0; i < kGrid; ++i) {
            const double x = i - 9.5;
            g[i] = static_cast<float>(std::exp(-(x * x) / (2.0 * sigma * sigma)));
            sum += g[i];
        }
        const double inv = 1.0 / sum;
        for (int i = 0; i < kGrid; ++i) g[i] = static_cast<float>(g[i] * inv);
    }
};

const GaussianWeights& Weights() {
    static const GaussianWeights weights;
    return weights;
}

// One descriptor row: window in image axes (rows of the window run along x,
// its columns up the image), area-resampled to kPatch x kPatch, Haar-like
// differences weighted by the Gaussian, summed per cell.
void DescribeUpright(const cv::Mat& grey, const cv::KeyPoint& kp, float* row) {
    const float* g = Weights().g;
    const float s = kp.size * 1.2f / 9.f;
    int side = static_cast<int>(21.f * s);
    if (!(side >= 1)) side = 1;  // degenerate sizes still get a (flat) window

    const float offset = -static_cast<float>(side - 1) / 2.f;
    const int c0 = cvRound(kp.pt.x + offset);
    const int r0 = cvRound(kp.pt.y - offset);
    const int lastCol = grey.cols - 1;
    const int lastRow = grey.rows - 1;

    // Clamped source rows (window columns) and columns (window rows).
    std::vector<const uchar*> rows(static_cast<size_t>(side));
    std::vector<int> cols(static_cast<size_t>(side));
    for (int b = 0; b < side; ++b) rows[b] = grey.ptr<uchar>(std::min(std::max(r0 - b, 0), lastRow));
    for (int a = 0; a < side; ++a) cols[a] = std::min(std::max(c0 + a, 0), lastCol);
    cv::Mat window(side, side, CV_8U);
    for (int a = 0; a < side; ++a) {
        const int x = cols[a];
        uchar* out = window.ptr<uchar>(a);
        for (int b = 0; b < side; ++b) out[b] = rows[b][x];
    }
    uchar patchData[kPatch * kPatch];
    cv::Mat patch(kPatch, kPatch, CV_8U, patchData);
    cv::resize(window, patch, patch.size(), 0, 0, cv::INTER_AREA);

    std::fill(row, row + kAKAZEDescriptorLength, 0.f);
    for (int i = 0; i < kGrid; ++i) {
        const uchar* p0 = patchData + i * kPatch;
        const uchar* p1 = p0 + kPatch;
        float* cellRow = row + (i / kCell) * 16;
        for (int j = 0; j < kGrid; ++j) {
            const float w = g[i] * g[j];
            const float dx = static_cast<float>(p0[j + 1] - p0[j] + p1[j + 1] - p1[j]) * w;
            const float dy = static_cast<float>(p1[j] - p0[j] + p1[j + 1] - p0[j + 1]) * w;
            float* cell = cellRow + (j / kCell) * 4;
            cell[0] += dx;
            cell[1] += dy;
            cell[2] += std::fabs(dx);
            cell[3] += std::fabs(dy);
        }
    }
    double squares = 0.0;
    for (int k = 0; k < kAKAZEDescriptorLength; ++k) squares += static_cast<double>(row[k]) * row[k];
    const float scale = static_cast<float>(1.0 / (std::sqrt(squares) + DBL_EPSILON));
    for (int k = 0; k < kAKAZEDescriptorLength; ++k) row[k] *= scale;
}

// Loop body of the data-parallel descriptor stage: each index writes only its
// own row; keypoints, image and weights are read-only.
class SURF_Descriptor_Upright_64_Invoker : public cv::ParallelLoopBody {
public:
    SURF_Descriptor_Upright_64_Invoker(const std::vector<cv::KeyPoint>& keypoints,
                                       cv::Mat& descriptors, const cv::Mat& grey)
        : m_keypoints(keypoints), m_descriptors(descriptors), m_grey(grey) {}

    void operator()(const cv::Range& range) const override {
        for (int k = range.start; k < range.end; ++k)
            DescribeUpright(m_grey, m_keypoints[k], m_descriptors.ptr<float>(k));
    }

private:
    const std::vector<cv::KeyPoint>& m_keypoints;
    cv::Mat& m_descriptors;
    const cv::Mat& m_grey;
};

}  // namespace

const float* UprightDescriptorWeights() { return Weights().g; }

void ComputeUprightDescriptors(const cv::Mat& grey, const std::vector<cv::KeyPoint>& keypoints,
                               cv::OutputArray descriptors) {
    const int n = static_cast<int>(keypoints.size());
    descriptors.create(n, kAKAZEDescriptorLength, CV_32F);
    cv::Mat out = descriptors.getMat();
    if (n == 0) return;
    CV_Assert(grey.type() == CV_8UC1 && !grey.empty());
    Weights();  // built before the loop body runs on other threads
    SURF_Descriptor_Upright_64_Invoker body(keypoints, out, grey);
    if (!kDataParallel || n <= kSerialKeypointCount)
        body(cv::Range(0, n));
    else
        cv::parallel_for_(cv::Range(0, n), body);
}

void ComputeAKAZEDescriptors(const std::vector<cv::KeyPoint>& keypoints,
                             const AKAZEEvolution& evolution, int descriptorType,
                             int descriptorSize, int descriptorChannels,
                             cv::OutputArray descriptors) {
    const int n = static_cast<int>(keypoints.size());
    switch (descriptorType) {
        case 2:
            if (evolution.empty()) {
                descriptors.create(0, kAKAZEDescriptorLength, CV_32F);
                return;
            }
            ComputeUprightDescriptors(evolution[0].grey, keypoints, descriptors);
            return;
        case 3:
            // The oriented variant reads derivative images that this detector
            // never produces.
            descriptors.create(n, 0, CV_32F);
            return;
        case 4:
        case 5: {
            (void)descriptorSize;
            (void)descriptorChannels;
            descriptors.create(n, 0, CV_8U);
            return;
        }
        default:
            descriptors.release();
            return;
    }
}

}  // namespace quenvale
