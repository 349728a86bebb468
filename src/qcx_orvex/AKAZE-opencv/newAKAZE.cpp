#include "qcx_orvex/AKAZE-opencv/newAKAZE.h"

#include "qcx_orvex/AKAZE-opencv/AKAZEDescriptors.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEEvolution.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_AKAZE_AVX2 1
#endif

namespace quenvale {
namespace {

// Box patterns of the 9-pixel Hessian approximation: rectangle from
// (dx1, dy1) inclusive to (dx2, dy2) exclusive, relative to the sample's
// top-left corner, with its weight.
struct Box {
    int dx1, dy1, dx2, dy2;
    float weight;
};
constexpr Box kDxx[3] = {{0, 2, 3, 7, 1.f}, {3, 2, 6, 7, -2.f}, {6, 2, 9, 7, 1.f}};
constexpr Box kDyy[3] = {{2, 0, 7, 3, 1.f}, {2, 3, 7, 6, -2.f}, {2, 6, 7, 9, 1.f}};
constexpr Box kDxy[4] = {{1, 1, 4, 4, 1.f}, {5, 1, 8, 4, -1.f}, {1, 5, 4, 8, -1.f}, {5, 5, 8, 8, 1.f}};
constexpr int kBasePattern = 9;

// A box scaled to one pattern size, as offsets into the integral image.
struct ScaledBox {
    int p0, p1, p2, p3;  // top-left, top-right, bottom-left, bottom-right
    float weight;        // weight / scaled area
};

template <int N>
void ScaleBoxes(const Box (&boxes)[N], int patternSize, int integralStep, ScaledBox* out) {
    const float ratio = static_cast<float>(patternSize) / kBasePattern;
    for (int k = 0; k < N; ++k) {
        const int x1 = cvRound(ratio * boxes[k].dx1), y1 = cvRound(ratio * boxes[k].dy1);
        const int x2 = cvRound(ratio * boxes[k].dx2), y2 = cvRound(ratio * boxes[k].dy2);
        out[k].p0 = y1 * integralStep + x1;
        out[k].p1 = y1 * integralStep + x2;
        out[k].p2 = y2 * integralStep + x1;
        out[k].p3 = y2 * integralStep + x2;
        out[k].weight = boxes[k].weight / static_cast<float>((x2 - x1) * (y2 - y1));
    }
}

// Box sums from wrap-around integral values: exact while a box holds less
// than 2^31 in pixel values, which every pattern (at most 54 x 54 x 255) does.
inline float PatternValue(const uint32_t* origin, const ScaledBox* boxes, int n) {
    double d = 0.0;
    for (int k = 0; k < n; ++k) {
        const uint32_t sum = origin[boxes[k].p0] + origin[boxes[k].p3] - origin[boxes[k].p1] -
                             origin[boxes[k].p2];
        d += static_cast<float>(static_cast<int32_t>(sum)) * boxes[k].weight;
    }
    return static_cast<float>(d);
}

// (H + 1) x (W + 1) integral image with sums modulo 2^32. An image whose
// whole sum stays below 2^31 never wraps: the library's integral gives the
// same sums, faster.
cv::Mat IntegralWrapping(const cv::Mat& grey) {
    if (int64_t{grey.rows} * grey.cols * 255 < (int64_t{1} << 31)) {
        cv::Mat integral;
        cv::integral(grey, integral, CV_32S);
        return integral;
    }
    cv::Mat integral(grey.rows + 1, grey.cols + 1, CV_32S);
    uint32_t* first = reinterpret_cast<uint32_t*>(integral.ptr<int32_t>(0));
    std::fill(first, first + integral.cols, 0u);
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* src = grey.ptr<uchar>(y);
        const uint32_t* above = reinterpret_cast<const uint32_t*>(integral.ptr<int32_t>(y));
        uint32_t* row = reinterpret_cast<uint32_t*>(integral.ptr<int32_t>(y + 1));
        row[0] = 0;
        uint32_t running = 0;
        for (int x = 0; x < grey.cols; ++x) {
            running += src[x];
            row[x + 1] = above[x + 1] + running;
        }
    }
    return integral;
}

#if defined(__SSE2__)
// PatternValue of four samples `t` integral columns apart, lane m the sample
// at origin + m t: the same integer box sums, float products and double
// sums, lane by lane, so each lane equals PatternValue to the bit.
inline __m128 PatternValues4(const uint32_t* origin, int t, const ScaledBox* boxes, int n) {
    auto gather = [&](int p) {
        const uint32_t* q = origin + p;
        return _mm_set_epi32(static_cast<int>(q[3 * t]), static_cast<int>(q[2 * t]), static_cast<int>(q[t]),
                             static_cast<int>(q[0]));
    };
    __m128d low = _mm_setzero_pd(), high = _mm_setzero_pd();
    for (int k = 0; k < n; ++k) {
        const __m128i sum = _mm_sub_epi32(_mm_add_epi32(gather(boxes[k].p0), gather(boxes[k].p3)),
                                          _mm_add_epi32(gather(boxes[k].p1), gather(boxes[k].p2)));
        const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(boxes[k].weight));
        low = _mm_add_pd(low, _mm_cvtps_pd(product));
        high = _mm_add_pd(high, _mm_cvtps_pd(_mm_movehl_ps(product, product)));
    }
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}
#endif

#ifdef ORVEX_AKAZE_AVX2
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Integral values of eight samples four columns apart (the step of octave
// 1, the only octave the maxima search reads) from 32 consecutive values, in
// the lane order 0, 2, 4, 6, 1, 3, 5, 7 of the samples: four loads and three
// unpacks in place of eight scalar loads. Reads q[0] to q[31].
__attribute__((target("avx2"))) inline __m256i Step4Values8(const uint32_t* q) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 8));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 24));
    // [q0 q8 q1 q9 | q4 q12 q5 q13] and [q16 q24 q17 q25 | q20 q28 q21 q29]
    const __m256i a = _mm256_unpacklo_epi32(v0, v1), b = _mm256_unpacklo_epi32(v2, v3);
    return _mm256_unpacklo_epi64(a, b);  // [q0 q8 q16 q24 | q4 q12 q20 q28]
}

// PatternValue of eight step-4 samples, lanes as Step4Values8 orders them:
// the same integer box sums, float products and double sums lane by lane,
// so each lane equals PatternValue to the bit.
__attribute__((target("avx2"))) inline __m256 Step4PatternValues8(const uint32_t* origin, const ScaledBox* boxes,
                                                                   int n) {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (int k = 0; k < n; ++k) {
        const __m256i sum =
            _mm256_sub_epi32(_mm256_add_epi32(Step4Values8(origin + boxes[k].p0), Step4Values8(origin + boxes[k].p3)),
                             _mm256_add_epi32(Step4Values8(origin + boxes[k].p1), Step4Values8(origin + boxes[k].p2)));
        const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(boxes[k].weight));
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
    }
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
}

// Responses of samples j, j + 1, ... of one row at step 4 while eight more
// fit, `maxColumn` being the last integral column any of their 32-value
// loads may read; the index of the first sample left. The products are
// formed in the scalar order (vxx vyy, vxy vxy, then their difference).
__attribute__((target("avx2"))) int Step4Responses(const uint32_t* origin, int j, int colsSampled, int reach,
                                                   int maxColumn, const ScaledBox* dxx, const ScaledBox* dyy,
                                                   const ScaledBox* dxy, float* out) {
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; j + 8 <= colsSampled && 4 * j + 31 + reach <= maxColumn; j += 8) {
        const uint32_t* q = origin + 4 * j;
        const __m256 vxx = Step4PatternValues8(q, dxx, 3);
        const __m256 vyy = Step4PatternValues8(q, dyy, 3);
        const __m256 vxy = _mm256_mul_ps(_mm256_set1_ps(0.9f), Step4PatternValues8(q, dxy, 4));
        const __m256 r = _mm256_sub_ps(_mm256_mul_ps(vxx, vyy), _mm256_mul_ps(vxy, vxy));
        _mm256_storeu_ps(out + j, _mm256_permutevar8x32_ps(r, inOrder));
    }
    return j;
}
#endif

void SampleResponses(const cv::Mat& integral, AKAZEEvolutionLevel& level) {
    const int L = level.patternSize;
    const int t = 1 << (level.octave + 1);
    const int H = integral.rows - 1, W = integral.cols - 1;
    const int istep = static_cast<int>(integral.step1());
    ScaledBox dxx[3], dyy[3], dxy[4];
    ScaleBoxes(kDxx, L, istep, dxx);
    ScaleBoxes(kDyy, L, istep, dyy);
    ScaleBoxes(kDxy, L, istep, dxy);

    const int rowsSampled = static_cast<int>(static_cast<float>(H - L) * level.inverseStep + 1.f);
    const int colsSampled = static_cast<int>(static_cast<float>(W - L) * level.inverseStep + 1.f);
    const int margin = (L / 2) / t;
    const uint32_t* base = reinterpret_cast<const uint32_t*>(integral.ptr<int32_t>(0));
    for (int i = 0; i < rowsSampled; ++i) {
        float* out = level.response.ptr<float>(i + margin) + margin;
        const uint32_t* origin = base + static_cast<size_t>(i) * t * istep;
        int j = 0;
#ifdef ORVEX_AKAZE_AVX2
        // A box reaches at most L columns right of its sample; the last row
        // of the integral ends its buffer.
        if (t == 4 && HasAvx2()) {
            j = Step4Responses(origin, 0, colsSampled, L, W, dxx, dyy, dxy, out);
            origin += j * t;
        }
#endif
#if defined(__SSE2__)
        // Four samples at a time; the products are formed in the scalar
        // order (vxx vyy, vxy vxy, then their difference).
        for (; j + 4 <= colsSampled; j += 4, origin += 4 * t) {
            const __m128 vxx = PatternValues4(origin, t, dxx, 3);
            const __m128 vyy = PatternValues4(origin, t, dyy, 3);
            const __m128 vxy = _mm_mul_ps(_mm_set1_ps(0.9f), PatternValues4(origin, t, dxy, 4));
            _mm_storeu_ps(out + j, _mm_sub_ps(_mm_mul_ps(vxx, vyy), _mm_mul_ps(vxy, vxy)));
        }
#endif
        for (; j < colsSampled; ++j, origin += t) {
            const float vxx = PatternValue(origin, dxx, 3);
            const float vyy = PatternValue(origin, dyy, 3);
            const float vxy = 0.9f * PatternValue(origin, dxy, 4);
            out[j] = vxx * vyy - vxy * vxy;
        }
    }
    level.computed = true;
}

}  // namespace

// Only the levels the maxima search reads get responses (octave 0 is never
// searched, so its responses would not change the result).
AKAZEEvolution BuildAKAZEEvolution(const newAKAZE& d, const cv::Mat& grey) {
    AKAZEEvolution evolution;
    const int H = grey.rows, W = grey.cols;
    for (int o = 0; o < d.octaves; ++o) {
        for (int s = 0; s < d.sublevels; ++s) {
            AKAZEEvolutionLevel level;
            level.octave = o;
            level.sublevel = s;
            level.inverseStep = 0.5f / static_cast<float>(1 << o);
            level.patternSize = (9 + 6 * s) << o;
            // Octave 0 is never searched nor read: its levels keep no samples.
            // A plain constructor, not cv::Mat::zeros: a matrix expression goes
            // through an object OpenCV creates lazily for the whole process,
            // which the matchers of two instances would race to set up.
            if (o >= 1) level.response = cv::Mat(H >> (o + 1), W >> (o + 1), CV_32F, cv::Scalar(0));
            evolution.push_back(std::move(level));
        }
    }
    if (evolution.empty()) return evolution;
    evolution[0].grey = grey;
    evolution[0].integral = IntegralWrapping(grey);
    for (AKAZEEvolutionLevel& level : evolution) {
        // A pattern larger than the image ends the sampling of this and every
        // later level.
        if (level.patternSize > H || level.patternSize > W) break;
        if (level.octave >= 1) SampleResponses(evolution[0].integral, level);
    }
    return evolution;
}

namespace {

// Quadratic refinement of a 3x3x3 maximum; false when the fit fails.
bool RefineMaximum(const float* before[3], const float* own[3], const float* after[3],
                   int step, int patternSize, int patternBefore, cv::KeyPoint& kp) {
    auto N = [](const float* rows[3], int k) { return rows[k / 3][k % 3 - 1]; };
    const float c = N(own, 4);
    float b[3] = {-(N(own, 5) - N(own, 3)) / 2.f, -(N(own, 7) - N(own, 1)) / 2.f,
                  -(N(after, 4) - N(before, 4)) / 2.f};
    const float axx = N(own, 3) - 2.f * c + N(own, 5);
    const float ayy = N(own, 1) - 2.f * c + N(own, 7);
    const float ass = N(before, 4) - 2.f * c + N(after, 4);
    const float axy = (N(own, 8) - N(own, 6) - N(own, 2) + N(own, 0)) / 4.f;
    const float axs = (N(after, 5) - N(after, 3) - N(before, 5) + N(before, 3)) / 4.f;
    const float ays = (N(after, 7) - N(after, 1) - N(before, 7) + N(before, 1)) / 4.f;
    float A[9] = {axx, axy, axs, axy, ayy, ays, axs, ays, ass};
    // LU with partial pivoting in single precision; singular gives no offset.
    if (cv::hal::LU32f(A, 3 * sizeof(float), 3, b, sizeof(float), 1) == 0) return false;
    if (b[0] == 0.f && b[1] == 0.f && b[2] == 0.f) return false;
    if (!(std::abs(b[0]) <= 1.f && std::abs(b[1]) <= 1.f && std::abs(b[2]) <= 1.f)) return false;
    kp.pt.x += b[0] * static_cast<float>(step);
    kp.pt.y += b[1] * static_cast<float>(step);
    kp.size = static_cast<float>(
        cvRound(static_cast<float>(patternSize) + b[2] * static_cast<float>(patternSize - patternBefore)));
    return true;
}

void FindMaxima(const AKAZEEvolution& evolution, int index, double responseThreshold,
                std::vector<cv::KeyPoint>& found) {
    const AKAZEEvolutionLevel& level = evolution[index];
    const AKAZEEvolutionLevel& prev = evolution[index - 1];
    const AKAZEEvolutionLevel& next = evolution[index + 1];
    const int t = 1 << (level.octave + 1);
    const int L = level.patternSize;
    const int r = (next.patternSize / 2) / t + 1;
    const int margin = (L / 2) / t;
    const int rows = level.response.rows, cols = level.response.cols;
    for (int row = r; row <= rows - r - 1; ++row) {
        const float* own[3] = {level.response.ptr<float>(row - 1), level.response.ptr<float>(row),
                               level.response.ptr<float>(row + 1)};
        const float* before[3] = {prev.response.ptr<float>(row - 1), prev.response.ptr<float>(row),
                                  prev.response.ptr<float>(row + 1)};
        const float* after[3] = {next.response.ptr<float>(row - 1), next.response.ptr<float>(row),
                                 next.response.ptr<float>(row + 1)};
        for (int col = r; col <= cols - r - 1; ++col) {
            const float v = own[1][col];
            if (!(static_cast<double>(v) > responseThreshold)) continue;
            bool isMax = true;
            for (int dy = 0; dy < 3 && isMax; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (!(before[dy][col + dx] < v) || !(after[dy][col + dx] < v) ||
                        ((dy != 1 || dx != 0) && !(own[dy][col + dx] < v))) {
                        isMax = false;
                        break;
                    }
                }
            }
            if (!isMax) continue;
            cv::KeyPoint kp;
            kp.pt.x = static_cast<float>(t * (col - margin)) + static_cast<float>(L - 1) * 0.5f;
            kp.pt.y = static_cast<float>(t * (row - margin)) + static_cast<float>(L - 1) * 0.5f;
            kp.size = static_cast<float>(L);
            kp.angle = -1.f;
            kp.response = v;
            kp.octave = level.octave;
            kp.class_id = 0;
            const float* b3[3] = {before[0] + col, before[1] + col, before[2] + col};
            const float* o3[3] = {own[0] + col, own[1] + col, own[2] + col};
            const float* a3[3] = {after[0] + col, after[1] + col, after[2] + col};
            if (RefineMaximum(b3, o3, a3, t, L, prev.patternSize, kp)) found.push_back(kp);
        }
    }
}

bool StrongerFirst(const cv::KeyPoint& a, const cv::KeyPoint& b) {
    if (a.response != b.response) return a.response > b.response;
    if (a.size != b.size) return a.size > b.size;
    if (a.octave != b.octave) return a.octave > b.octave;
    if (a.pt.y != b.pt.y) return a.pt.y > b.pt.y;
    return a.pt.x < b.pt.x;
}

}  // namespace

newAKAZE::newAKAZE(int descriptorType_, int descriptorChannels_, int descriptorSize_,
                   float threshold_, int octaves_, int sublevels_, int diffusivity_)
    : descriptorType(descriptorType_), descriptorChannels(descriptorChannels_),
      descriptorSize(descriptorSize_), threshold(threshold_), octaves(octaves_),
      sublevels(sublevels_), diffusivity(diffusivity_) {}

newAKAZE::~newAKAZE() = default;

std::shared_ptr<newAKAZE> MakeMatcherDetector() {
    return std::make_shared<newAKAZE>(newAKAZE::kDescriptorUpright64, 3, 0, 0.001f, 2, 4, 1);
}

void newAKAZE::DetectAndCompute(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                                cv::OutputArray descriptors, bool patchMode) const {
    std::vector<cv::KeyPoint> selected;
    AKAZEEvolution evolution;
    const cv::Mat input = image.getMat();
    // 1. The grey image (8-bit input only; other depths give no keypoints).
    cv::Mat grey;
    if (!input.empty() && input.depth() == CV_8U) {
        if (input.channels() == 3)
            cv::cvtColor(input, grey, cv::COLOR_BGR2GRAY);
        else if (input.channels() == 1)
            grey = input;
    }
    if (!grey.empty()) {
        // 2-3. Levels, integral image and responses.
        evolution = BuildAKAZEEvolution(*this, grey);
        // 4. Maxima on sublevels 1 and 2 of every octave from 1 on.
        std::vector<cv::KeyPoint> found;
        const double responseThreshold = 0.1 / static_cast<double>(threshold);
        for (int o = 1; o < octaves; ++o) {
            for (int s = 1; s <= 2 && s + 1 < sublevels; ++s) {
                const int index = o * sublevels + s;
                if (evolution[index].computed) FindMaxima(evolution, index, responseThreshold, found);
            }
        }
        // 5. Strongest first; equal keys keep their order of discovery.
        std::stable_sort(found.begin(), found.end(), StrongerFirst);
        // 6. Selection.
        if (patchMode) {
            const size_t n = std::min<size_t>(found.size(), kMaxPatchKeypoints);
            selected.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            for (const cv::KeyPoint& kp : found) {
                if (selected.size() >= static_cast<size_t>(kMaxFrameKeypoints)) break;
                if (selected.empty() || selected.back().response > kp.response) selected.push_back(kp);
            }
        }
    }
    keypoints.insert(keypoints.end(), selected.begin(), selected.end());
    // 7. Descriptors of the keypoints found by this call.
    if (descriptors.needed())
        ComputeAKAZEDescriptors(selected, evolution, descriptorType, descriptorSize,
                                descriptorChannels, descriptors);
}

}  // namespace quenvale
