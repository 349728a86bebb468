#include "qcx_orvex/AKAZE-opencv/AKAZEDescriptors.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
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

// Pixel-area weights of a window of `side` pixels shrunk to kPatch samples:
// sample i averages source pixels first .. first + count - 1, each weighted
// by its share of the cell [i, i + 1) x side / kPatch. Computed as the area
// resampling of an image (cv::INTER_AREA) computes its table, so that the
// samples are the ones it gives, bit for bit.
struct AreaWeights {
    int first[kPatch];
    int count[kPatch];
    std::vector<float> w;  // kPatch rows of `stride` weights
    int stride = 0;

    explicit AreaWeights(int side) {
        const double scale = double(side) / kPatch;
        stride = int(std::ceil(scale)) + 2;
        w.assign(size_t(kPatch) * size_t(stride), 0.f);
        for (int i = 0; i < kPatch; ++i) {
            const double lo = i * scale, hi = lo + scale;
            const double cellWidth = std::min(scale, side - lo);
            int p1 = int(std::ceil(lo)), p2 = int(std::floor(hi));
            p2 = std::min(p2, side - 1);
            p1 = std::min(p1, p2);
            int n = 0;
            float* wi = w.data() + size_t(i) * size_t(stride);
            // Slivers of a thousandth of a pixel or less are left out, as
            // the area resampling leaves them out.
            first[i] = lo < p1 - 1e-3 ? p1 - 1 : p1;
            if (p1 - lo > 1e-3) wi[n++] = float((p1 - lo) / cellWidth);
            for (int p = p1; p < p2; ++p) wi[n++] = float(1.0 / cellWidth);
            if (hi - p2 > 1e-3) wi[n++] = float(std::min(std::min(hi - p2, 1.0), cellWidth) / cellWidth);
            count[i] = n;
        }
    }
};

// Weights of the window sides below this, made once per side and thread:
// sides follow the keypoint sizes, of which a run sees few.
constexpr int kCachedSides = 256;

const AreaWeights& CachedAreaWeights(int side) {
    thread_local std::vector<std::unique_ptr<AreaWeights>> cache(kCachedSides);
    std::unique_ptr<AreaWeights>& entry = cache[size_t(side)];
    if (!entry) entry = std::make_unique<AreaWeights>(side);
    return *entry;
}

// Window element (a, b) of a keypoint's window is image pixel (row r0 - b,
// column c0 + a), clamped to the image: the window's rows run along x, its
// columns up the image.
struct WindowAccess {
    const cv::Mat& grey;
    int c0, r0;
    const uchar* Column(int b) const { return grey.ptr<uchar>(std::min(std::max(r0 - b, 0), grey.rows - 1)); }
    int X(int a) const { return std::min(std::max(c0 + a, 0), grey.cols - 1); }
    bool Inside(int side) const { return c0 >= 0 && c0 + side <= grey.cols; }
};

// The window of side factor x kPatch shrunk by the whole factor: the mean of
// each factor x factor block, rounded as the area resampling rounds it (2 x 2
// blocks half up, larger ones to the nearest even).
void ShrinkByWholeFactor(const cv::Mat& grey, int c0, int r0, int factor, uchar* patch) {
    const WindowAccess window{grey, c0, r0};
    const int side = factor * kPatch;
    const bool inside = window.Inside(side);
    int sums[kPatch * kPatch] = {};  // [j][i]
    for (int b = 0; b < side; ++b) {
        const uchar* src = window.Column(b);
        int* line = sums + (b / factor) * kPatch;
        for (int a = 0; a < side; ++a) line[a / factor] += inside ? src[c0 + a] : src[window.X(a)];
    }
    const float scale = 1.f / float(factor * factor);
    for (int i = 0; i < kPatch; ++i)
        for (int j = 0; j < kPatch; ++j) {
            const int sum = sums[j * kPatch + i];
            patch[i * kPatch + j] = factor == 2 ? uchar((sum + 2) >> 2) : cv::saturate_cast<uchar>(float(sum) * scale);
        }
}

// The window shrunk (or enlarged) to kPatch x kPatch by pixel area,
// separably: along the window's columns first, then along its rows, in the
// order and precision of the area resampling.
void ShrinkByArea(const cv::Mat& grey, int c0, int r0, int side, const AreaWeights& area, uchar* patch) {
    const WindowAccess window{grey, c0, r0};
    const bool inside = window.Inside(side);
    // sums[a][i]: window row a resampled along its columns. Each output
    // column j is summed over the window rows first (`column`, contiguous
    // along a, one weighted row added at a time in the same order), then
    // stored across: the same sums as adding into sums[a][j] directly.
    constexpr int kSmallSide = 160;
    float smallSums[kPatch * kSmallSide], smallColumn[kSmallSide];
    std::vector<float> wideSums, wideColumn;
    float* sums = smallSums;
    float* column = smallColumn;
    if (side > kSmallSide) {
        wideSums.resize(size_t(side) * kPatch);
        wideColumn.resize(size_t(side));
        sums = wideSums.data();
        column = wideColumn.data();
    }
    for (int j = 0; j < kPatch; ++j) {
        const float* wj = area.w.data() + size_t(j) * size_t(area.stride);
        std::fill(column, column + side, 0.f);
        for (int k = 0; k < area.count[j]; ++k) {
            const uchar* src = window.Column(area.first[j] + k);
            const float wk = wj[k];
            if (inside) {
                const uchar* row = src + c0;
                for (int a = 0; a < side; ++a) column[a] += float(row[a]) * wk;
            } else {
                for (int a = 0; a < side; ++a) column[a] += float(src[window.X(a)]) * wk;
            }
        }
        for (int a = 0; a < side; ++a) sums[size_t(a) * kPatch + j] = column[a];
    }
    for (int i = 0; i < kPatch; ++i) {
        const float* wi = area.w.data() + size_t(i) * size_t(area.stride);
        float values[kPatch] = {};
        for (int k = 0; k < area.count[i]; ++k) {
            const float* line = sums + size_t(area.first[i] + k) * kPatch;
            for (int j = 0; j < kPatch; ++j) values[j] += wi[k] * line[j];
        }
        for (int j = 0; j < kPatch; ++j) patch[i * kPatch + j] = cv::saturate_cast<uchar>(values[j]);
    }
}

// A window smaller than the patch (a keypoint far finer than the detector's
// scales give) is enlarged by the image resampling itself, whose enlarging
// area mode interpolates in fixed point.
void EnlargeWindow(const cv::Mat& grey, int c0, int r0, int side, uchar* patch) {
    const WindowAccess window{grey, c0, r0};
    cv::Mat small(side, side, CV_8U);
    for (int a = 0; a < side; ++a) {
        uchar* out = small.ptr<uchar>(a);
        for (int b = 0; b < side; ++b) out[b] = window.Column(b)[window.X(a)];
    }
    cv::Mat out(kPatch, kPatch, CV_8U, patch);
    cv::resize(small, out, out.size(), 0, 0, cv::INTER_AREA);
}

// One descriptor row: window in image axes (rows of the window run along x,
// its columns up the image), area-resampled to kPatch x kPatch, Haar-like
// differences weighted by the Gaussian, summed per cell. The resampling reads
// the image in place, separably: no window copy and no resize per keypoint.
void DescribeUpright(const cv::Mat& grey, const cv::KeyPoint& kp, float* row) {
    const float* g = Weights().g;
    const float s = kp.size * 1.2f / 9.f;
    int side = static_cast<int>(21.f * s);
    if (!(side >= 1)) side = 1;  // degenerate sizes still get a (flat) window

    const float offset = -static_cast<float>(side - 1) / 2.f;
    const int c0 = cvRound(kp.pt.x + offset);
    const int r0 = cvRound(kp.pt.y - offset);
    uchar patchData[kPatch * kPatch];
    if (side < kPatch) {
        EnlargeWindow(grey, c0, r0, side, patchData);
    } else if (side > kPatch && side % kPatch == 0) {
        ShrinkByWholeFactor(grey, c0, r0, side / kPatch, patchData);
    } else {
        std::unique_ptr<AreaWeights> ownWeights;
        if (side >= kCachedSides) ownWeights = std::make_unique<AreaWeights>(side);
        const AreaWeights& area = ownWeights ? *ownWeights : CachedAreaWeights(side);
        ShrinkByArea(grey, c0, r0, side, area, patchData);
    }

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
