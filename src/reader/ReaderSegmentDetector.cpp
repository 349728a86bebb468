#include "reader/ReaderSegmentDetector.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_DETECTOR_AVX2 1
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {
namespace {

// The detector's constants, as OpenCV's detector has them by default: the
// segments must stay those of that detector.
constexpr double kSigmaScale = 0.6;        // the Gaussian's sigma, over the scale
constexpr double kQuantisation = 2.0;      // bound of the grey levels' rounding error on the gradient
constexpr double kAngleTolerance = 22.5;   // degrees
constexpr unsigned kGradientBins = 1024;   // of the pseudo-order of the gradient norms
constexpr double kDegreesToRadians = CV_PI / 180;
constexpr double kThreeHalvesPi = (3 * CV_PI) / 2, kTwoPi = 2 * CV_PI;
// A pixel is free, taken by a region, or has no angle (and joins none).
constexpr uint8_t kFree = 0, kTaken = 1, kNoAngle = 2;

// cv::fastAtan2 (degrees in [0, 360), about 0.3 degrees off) computed in
// line, to the bit: the region growing calls it for every pixel it takes.
float FastAtan2(float y, float x) {
  constexpr float kToDegrees = static_cast<float>(180 / CV_PI);
  constexpr float p1 = 0.9997878412794807f * kToDegrees, p3 = -0.3258083974640975f * kToDegrees,
                  p5 = 0.1555786518463281f * kToDegrees, p7 = -0.04432655554792128f * kToDegrees;
  const float ax = std::abs(x), ay = std::abs(y);
  float a = 0.f;
  if (ax >= ay) {
    const float c = ay / (ax + static_cast<float>(DBL_EPSILON)), c2 = c * c;
    a = (((p7 * c2 + p5) * c2 + p3) * c2 + p1) * c;
  } else {
    const float c = ax / (ay + static_cast<float>(DBL_EPSILON)), c2 = c * c;
    a = 90.f - (((p7 * c2 + p5) * c2 + p3) * c2 + p1) * c;
  }
  if (x < 0) a = 180.f - a;
  if (y < 0) a = 360.f - a;
  return a;
}

// The same four angles at a time, each lane by the same float operations
// in the same order (no fused multiply-add), so to the same bits.
cv::v_float32x4 FastAtan2(const cv::v_float32x4& y, const cv::v_float32x4& x) {
  constexpr float kToDegrees = static_cast<float>(180 / CV_PI);
  const cv::v_float32x4 p1 = cv::v_setall_f32(0.9997878412794807f * kToDegrees),
                        p3 = cv::v_setall_f32(-0.3258083974640975f * kToDegrees),
                        p5 = cv::v_setall_f32(0.1555786518463281f * kToDegrees),
                        p7 = cv::v_setall_f32(-0.04432655554792128f * kToDegrees);
  const cv::v_float32x4 zero = cv::v_setzero_f32(), eps = cv::v_setall_f32(static_cast<float>(DBL_EPSILON));
  const cv::v_float32x4 ax = cv::v_abs(x), ay = cv::v_abs(y);
  const cv::v_float32x4 wide = ax >= ay;
  const cv::v_float32x4 c = cv::v_select(wide, ay, ax) / (cv::v_select(wide, ax, ay) + eps), c2 = c * c;
  cv::v_float32x4 a = (((p7 * c2 + p5) * c2 + p3) * c2 + p1) * c;
  a = cv::v_select(wide, a, cv::v_setall_f32(90.f) - a);
  a = cv::v_select(x < zero, cv::v_setall_f32(180.f) - a, a);
  return cv::v_select(y < zero, cv::v_setall_f32(360.f) - a, a);
}

// A pixel's gradient norm from its squared differences, and its level-line
// angle in radians from the arc tangent's degrees: the values of OpenCV's
// detector, which keeps them as doubles (kept here in half the memory).
double Norm(int32_t square) { return std::sqrt(square / 4.0); }
double Radians(float degrees) { return degrees * kDegreesToRadians; }

// Whether a pixel's angle lies within the tolerance of theta; both in [-pi, 2 pi).
// The distances' magnitudes without branches: the sign of a neighbour's
// difference to the mean is a coin toss, which a branch would mispredict
// half the time. (A magnitude of -0 is +0 here; either passes the test.)
bool IsAligned(double a, double theta, double precision) {
  const double d = std::fabs(theta - a);
  const double around = std::fabs(d - kTwoPi);
  return (d > kThreeHalvesPi ? around : d) <= precision;
}

double AngleDifference(double a, double b) {
  double d = a - b;
  while (d <= -CV_PI) d += kTwoPi;
  while (d > CV_PI) d -= kTwoPi;
  return std::fabs(d);
}

struct Rectangle {
  double x1, y1, x2, y2;
};

#ifdef ORVEX_DETECTOR_AVX2
bool HasAvx2() { return WideSegmentVectors(); }

// FastAtan2 of eight lanes, by the same float operations in the same order.
__attribute__((target("avx2"))) inline __m256 FastAtan2Avx2(__m256 y, __m256 x) {
  constexpr float kToDegrees = static_cast<float>(180 / CV_PI);
  const __m256 p1 = _mm256_set1_ps(0.9997878412794807f * kToDegrees), p3 = _mm256_set1_ps(-0.3258083974640975f * kToDegrees),
               p5 = _mm256_set1_ps(0.1555786518463281f * kToDegrees), p7 = _mm256_set1_ps(-0.04432655554792128f * kToDegrees);
  const __m256 zero = _mm256_setzero_ps(), eps = _mm256_set1_ps(static_cast<float>(DBL_EPSILON));
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 ax = _mm256_and_ps(x, magnitude), ay = _mm256_and_ps(y, magnitude);
  const __m256 wide = _mm256_cmp_ps(ax, ay, _CMP_GE_OS);
  const __m256 c = _mm256_div_ps(_mm256_blendv_ps(ax, ay, wide), _mm256_add_ps(_mm256_blendv_ps(ay, ax, wide), eps));
  const __m256 c2 = _mm256_mul_ps(c, c);
  __m256 a = _mm256_add_ps(_mm256_mul_ps(p7, c2), p5);
  a = _mm256_add_ps(_mm256_mul_ps(a, c2), p3);
  a = _mm256_add_ps(_mm256_mul_ps(a, c2), p1);
  a = _mm256_mul_ps(a, c);
  a = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(90.f), a), a, wide);
  a = _mm256_blendv_ps(a, _mm256_sub_ps(_mm256_set1_ps(180.f), a), _mm256_cmp_ps(x, zero, _CMP_LT_OS));
  return _mm256_blendv_ps(a, _mm256_sub_ps(_mm256_set1_ps(360.f), a), _mm256_cmp_ps(y, zero, _CMP_LT_OS));
}

// Gradients of row pixels [0, end) eight at a time on processors with
// AVX2: squared norms, angles, and the pixels free to join a region (the
// norm above the threshold), with the largest norm of those in
// *maxStrong. Returns where it stopped.
__attribute__((target("avx2"))) int GradientRowAvx2(const uchar* row, const uchar* next, int end, int32_t maxWeak,
                                                    int32_t* square, float* degrees, uint8_t* used, int32_t* maxStrong) {
  const __m256i weak = _mm256_set1_epi32(maxWeak), noAngle = _mm256_set1_epi32(kNoAngle);
  __m256i strongest = _mm256_set1_epi32(-1);
  auto bytes = [](const uchar* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
  int x = 0;
  for (; x + 8 <= end; x += 8) {
    const __m256i a = _mm256_cvtepu8_epi32(bytes(row + x)), b = _mm256_cvtepu8_epi32(bytes(row + x + 1));
    const __m256i c = _mm256_cvtepu8_epi32(bytes(next + x)), d = _mm256_cvtepu8_epi32(bytes(next + x + 1));
    const __m256i da = _mm256_sub_epi32(d, a), bc = _mm256_sub_epi32(b, c);
    const __m256i gx = _mm256_add_epi32(da, bc), gy = _mm256_sub_epi32(da, bc);
    const __m256i sq = _mm256_add_epi32(_mm256_mullo_epi32(gx, gx), _mm256_mullo_epi32(gy, gy));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(square + x), sq);
    _mm256_storeu_ps(degrees + x, FastAtan2Avx2(_mm256_cvtepi32_ps(gx), _mm256_cvtepi32_ps(_mm256_sub_epi32(bc, da))));
    const __m256i strong = _mm256_cmpgt_epi32(sq, weak);
    strongest = _mm256_max_epi32(strongest, _mm256_blendv_epi8(_mm256_set1_epi32(-1), sq, strong));
    const __m256i flags = _mm256_andnot_si256(strong, noAngle);  // kFree is 0
    const __m128i shorts = _mm_packus_epi32(_mm256_castsi256_si128(flags), _mm256_extracti128_si256(flags, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(used + x), _mm_packus_epi16(shorts, shorts));
  }
  alignas(32) int32_t lane[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane), strongest);
  *maxStrong = std::max(*maxStrong, *std::max_element(lane, lane + 8));
  return x;
}

// Bit i of the masks: entry p[i] of 64 stronger than the pivot's bin, or weaker.
__attribute__((target("avx2"))) inline void BlockMasks(const uint32_t* p, __m256i pivot, uint64_t* stronger,
                                                        uint64_t* weaker) {
  uint64_t up = 0, down = 0;
  for (int g = 0; g < 8; ++g) {
    const __m256i bins = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * g)), 22);
    const int above = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(bins, pivot)));
    const int below = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(pivot, bins)));
    up |= static_cast<uint64_t>(static_cast<uint32_t>(above)) << (8 * g);
    down |= static_cast<uint64_t>(static_cast<uint32_t>(below)) << (8 * g);
  }
  *stronger = up;
  *weaker = down;
}

// The block partition below for entries of 32 bits (bins over 22 index
// bits) on processors with AVX2: each block's entries to swap are found
// as a mask of 64 bits, eight compares at a time, and taken in the same
// pairs. Leaves *first and *last where the entry-by-entry scans resume.
__attribute__((target("avx2,popcnt"))) void PartitionBlocksAvx2(uint32_t** firstAt, uint32_t** lastAt, uint32_t bin) {
  constexpr ptrdiff_t kBlock = 64;
  uint32_t* first = *firstAt;
  uint32_t* last = *lastAt;
  const __m256i pivot = _mm256_set1_epi32(static_cast<int>(bin));
  while (last - first > 2 * kBlock) {
    uint64_t stronger = 0, weaker = 0;
    BlockMasks(first, pivot, &stronger, &weaker);
    uint64_t left = ~stronger;  // bit i: first[i] is not stronger
    BlockMasks(last - kBlock, pivot, &stronger, &weaker);
    uint64_t right = ~weaker;   // bit j: last[j - 64] is not weaker, last[-1 - i] for i = 63 - j
    const int nLeft = __builtin_popcountll(left), nRight = __builtin_popcountll(right);
    const int pairs = std::min(nLeft, nRight);
    if (pairs == 0) {
      if (nLeft == 0) first += kBlock;
      if (nRight == 0) last -= kBlock;
      continue;
    }
    int l = 0, r = 0;
    for (int k = 0; k < pairs; ++k) {
      l = __builtin_ctzll(left);
      left &= left - 1;
      r = __builtin_clzll(right);
      right &= ~(uint64_t{1} << (63 - r));
      std::iter_swap(first + l, last - 1 - r);
    }
    first += l + 1;
    last -= r + 1;
  }
  *firstAt = first;
  *lastAt = last;
}
#endif

// The pixel order: entries hold a gradient bin over a pixel index, and
// std::sort by bin alone, strongest first, is the order of OpenCV's
// detector. Pixels of equal bin keep the places that sort gives them, so
// its steps are taken here one by one (libstdc++'s introsort: median of
// three moved to the front, unguarded partitions, a heap sort past the
// depth limit, insertion sort over runs of at most 16). Only pixels whose
// gradient is defined can seed a region: a part that holds none but weaker
// pixels is never looked at again, and is left as it is.
//
// Entries of 32 bits (a bin of 10 bits over an index of 22) serve frames
// scaled to at most 2^22 pixels, with half the memory to move; larger ones
// take 64 (32 over 32). The comparisons read the bins alone, so both sort
// alike.
constexpr ptrdiff_t kInsertionRun = 16;

template <typename E>
struct PixelOrder {
  static constexpr int kIndexBits = sizeof(E) == 8 ? 32 : 22;
  static constexpr E kIndexMask = (E{1} << kIndexBits) - 1;
  static E BinOf(E e) { return e >> kIndexBits; }
  static bool Stronger(E a, E b) { return BinOf(a) > BinOf(b); }
  static E Make(E bin, E index) { return bin << kIndexBits | index; }

  static void MoveMedianToFirst(E* result, E* a, E* b, E* c) {
    if (Stronger(*a, *b)) {
      if (Stronger(*b, *c)) {
        std::iter_swap(result, b);
      } else if (Stronger(*a, *c)) {
        std::iter_swap(result, c);
      } else {
        std::iter_swap(result, a);
      }
    } else if (Stronger(*a, *c)) {
      std::iter_swap(result, a);
    } else if (Stronger(*b, *c)) {
      std::iter_swap(result, c);
    } else {
      std::iter_swap(result, b);
    }
  }

  // The unguarded partition: from the left the entries not stronger than
  // the pivot, from the right those not weaker, swapped pair by pair until
  // the two scans meet. Far from where they meet, the pairs are found a
  // block at a time without a branch per entry: the k-th such entry of
  // the left block goes with the k-th of the right block, as the scans
  // would pair them, and each side resumes after its last swapped entry.
  static constexpr ptrdiff_t kBlock = 64;
  static E* PartitionAround(E* first, E* last, E* pivot) {
    const E bin = BinOf(*pivot);
    uint8_t left[kBlock], right[kBlock];
#ifdef ORVEX_DETECTOR_AVX2
    if constexpr (sizeof(E) == 4 && kIndexBits == 22) {
      if (HasAvx2()) PartitionBlocksAvx2(&first, &last, bin);
    }
#endif
    while (last - first > 2 * kBlock) {
      int nLeft = 0, nRight = 0;
      for (int i = 0; i < kBlock; ++i) {
        left[nLeft] = static_cast<uint8_t>(i);
        nLeft += BinOf(first[i]) <= bin ? 1 : 0;
      }
      for (int i = 0; i < kBlock; ++i) {
        right[nRight] = static_cast<uint8_t>(i);
        nRight += BinOf(last[-1 - i]) >= bin ? 1 : 0;
      }
      const int pairs = std::min(nLeft, nRight);
      if (pairs == 0) {
        if (nLeft == 0) first += kBlock;
        if (nRight == 0) last -= kBlock;
        continue;
      }
      for (int k = 0; k < pairs; ++k) std::iter_swap(first + left[k], last - 1 - right[k]);
      first += left[pairs - 1] + 1;
      last -= right[pairs - 1] + 1;
    }
    while (true) {
      while (Stronger(*first, *pivot)) ++first;
      --last;
      while (Stronger(*pivot, *last)) --last;
      if (!(first < last)) return first;
      std::iter_swap(first, last);
      ++first;
    }
  }

  static void InsertBackwards(E* last) {
    const E value = *last;
    E* next = last - 1;
    while (Stronger(value, *next)) {
      *last = *next;
      last = next;
      --next;
    }
    *last = value;
  }

  static void InsertionSort(E* first, E* last) {
    if (first == last) return;
    for (E* i = first + 1; i != last; ++i) {
      if (Stronger(*i, *first)) {
        const E value = *i;
        std::move_backward(first, i, i + 1);
        *first = value;
      } else {
        InsertBackwards(i);
      }
    }
  }

  // Partitions [first, last) as the introsort does; a right part whose pivot
  // is weaker than `minBin` holds only weaker pixels, and *tail becomes the
  // least index where such parts start.
  static void IntrosortLoop(E* first, E* last, int depthLimit, E minBin, E** tail) {
    auto stronger = [](E a, E b) { return Stronger(a, b); };
    while (last - first > kInsertionRun) {
      if (depthLimit == 0) {
        std::make_heap(first, last, stronger);
        std::sort_heap(first, last, stronger);
        return;
      }
      --depthLimit;
      MoveMedianToFirst(first, first + 1, first + (last - first) / 2, last - 1);
      E* const cut = PartitionAround(first + 1, last, first);
      if (BinOf(*first) < minBin) {
        *tail = std::min(*tail, cut);
      } else {
        IntrosortLoop(cut, last, depthLimit, minBin, tail);
      }
      last = cut;
    }
  }

  // Orders the entries strongest first as std::sort by bin would, as far as
  // the entries of bin `minBin` and above go: they come first, in sort's
  // order; returns their end.
  static E* OrderStrongestFirst(E* first, E* last, E minBin) {
    if (first == last) return last;
    E* tail = last;
    int depthLimit = 0;
    for (ptrdiff_t n = last - first; n > 1; n >>= 1) ++depthLimit;
    IntrosortLoop(first, last, 2 * depthLimit, minBin, &tail);
    if (tail - first > kInsertionRun) {
      InsertionSort(first, first + kInsertionRun);
      for (E* i = first + kInsertionRun; i != tail; ++i) InsertBackwards(i);
    } else {
      InsertionSort(first, tail);
    }
    while (tail != first && BinOf(*(tail - 1)) < minBin) --tail;
    return tail;
  }
};

}  // namespace

SegmentDetector::SegmentDetector(double scale) : scale_(scale) {}


// Gradient norm and level-line angle of every pixel but the last row and
// column (2 x 2 differences), and the pixels that can seed a region
// ordered by their norm's bin, strongest first. The order of pixels of one
// bin is that of std::sort on the row-major list, as in OpenCV's detector:
// region growing starts from them in that order.
void SegmentDetector::Gradients(const cv::Mat& image, double threshold) {
  width_ = image.cols;
  height_ = image.rows;
  const size_t pixels = static_cast<size_t>(width_) * height_;
  degrees_.resize(pixels);
  squares_.resize(pixels);
  // A guard row (and a pixel) of pixels without an angle before the frame:
  // the region growing reads a pixel's eight neighbours without testing
  // the frame's edges. Beyond the left edge lies the row before's last
  // column, beyond the right and the bottom ones pixels that never join a
  // region (the last column and row have no angle).
  usedStore_.resize(pixels + static_cast<size_t>(width_) + 1);
  std::fill(usedStore_.begin(), usedStore_.begin() + width_ + 1, kNoAngle);
  used_ = usedStore_.data() + width_ + 1;
  std::fill(used_ + pixels - width_, used_ + pixels, kNoAngle);
  // The norms first, in a loop without branches; angles only where the
  // norm is above the threshold. The norm grows with the squared sum, so
  // the threshold and the largest norm are read on the sums: the largest
  // sum whose norm stays within the threshold, and the largest sum of a
  // pixel beyond it.
  int32_t maxWeak = static_cast<int32_t>(std::clamp(std::floor(4.0 * threshold * threshold), -1.0, 1e9));
  while (maxWeak >= 0 && !(Norm(maxWeak) <= threshold)) --maxWeak;
  while (Norm(maxWeak + 1) <= threshold) ++maxWeak;
  int32_t maxStrong = -1;
  for (int y = 0; y < height_ - 1; ++y) {
    const uchar* row = image.ptr<uchar>(y);
    const uchar* next = image.ptr<uchar>(y + 1);
    int32_t* square = squares_.data() + static_cast<size_t>(y) * width_;
    float* degrees = degrees_.data() + static_cast<size_t>(y) * width_;
    uint8_t* used = used_ + static_cast<size_t>(y) * width_;
    int start = 0;
#ifdef ORVEX_DETECTOR_AVX2
    if (HasAvx2()) start = GradientRowAvx2(row, next, width_ - 1, maxWeak, square, degrees, used, &maxStrong);
#endif
    for (int x = start; x < width_ - 1; ++x) {
      const int da = next[x + 1] - row[x];
      const int bc = row[x + 1] - next[x];
      const int gx = da + bc, gy = da - bc;
      square[x] = gx * gx + gy * gy;
    }
    // Angles of every pixel, four at a time: those of the weak pixels are
    // never read.
    int x = start;
    for (; x + 4 <= width_ - 1; x += 4) {
      const cv::v_int32x4 da(next[x + 1] - row[x], next[x + 2] - row[x + 1], next[x + 3] - row[x + 2],
                             next[x + 4] - row[x + 3]);
      const cv::v_int32x4 bc(row[x + 1] - next[x], row[x + 2] - next[x + 1], row[x + 3] - next[x + 2],
                             row[x + 4] - next[x + 3]);
      cv::v_store(degrees + x, FastAtan2(cv::v_cvt_f32(da + bc), cv::v_cvt_f32(bc - da)));
    }
    for (; x < width_ - 1; ++x) {
      const int da = next[x + 1] - row[x];
      const int bc = row[x + 1] - next[x];
      degrees[x] = FastAtan2(static_cast<float>(da + bc), static_cast<float>(bc - da));
    }
    for (x = start; x < width_ - 1; ++x) {
      const bool strong = square[x] > maxWeak;
      used[x] = strong ? kFree : kNoAngle;
      if (strong) maxStrong = std::max(maxStrong, square[x]);
    }
    used[width_ - 1] = kNoAngle;
  }
  const double maxGrad = maxStrong >= 0 ? Norm(maxStrong) : -1;
  const double binCoefficient = maxGrad > 0 ? static_cast<double>(kGradientBins - 1) / maxGrad : 0;
  const size_t entries = static_cast<size_t>(std::max(width_ - 1, 0)) * static_cast<size_t>(std::max(height_ - 1, 0));
  narrowOrder_ = pixels <= (size_t{1} << PixelOrder<uint32_t>::kIndexBits);
  if (narrowOrder_) {
    order32_.resize(entries);
    seeds_ = OrderPixels(binCoefficient, order32_.data());
  } else {
    order64_.resize(entries);
    seeds_ = OrderPixels(binCoefficient, order64_.data());
  }
}

template <typename E>
size_t SegmentDetector::OrderPixels(double binCoefficient, E* order) const {
  using Order = PixelOrder<E>;
  E* entry = order;
  E minBin = std::numeric_limits<E>::max();  // the weakest bin of a pixel with an angle
  for (int y = 0; y < height_ - 1; ++y) {
    const int32_t* square = squares_.data() + static_cast<size_t>(y) * width_;
    const uint8_t* used = used_ + static_cast<size_t>(y) * width_;
    const E base = static_cast<E>(y) * static_cast<E>(width_);
    int x = 0;
#if CV_SIMD128_64F
    // Compact entries four at a time: the norms' square roots two to an
    // instruction (the same rounding as one by one), the bins truncated.
    if constexpr (sizeof(E) == 4) {
      const cv::v_float64x2 quarter = cv::v_setall_f64(0.25), coefficient = cv::v_setall_f64(binCoefficient);
      const cv::v_int32x4 free = cv::v_setall_s32(kFree), none = cv::v_setall_s32(std::numeric_limits<int>::max());
      cv::v_int32x4 weakest = none;
      const cv::v_uint32x4 lanes(0, 1, 2, 3);
      for (; x + 4 <= width_ - 1; x += 4) {
        const cv::v_int32x4 squares = cv::v_load(square + x);
        const cv::v_float64x2 low = cv::v_sqrt(cv::v_cvt_f64(squares) * quarter) * coefficient;
        const cv::v_float64x2 high = cv::v_sqrt(cv::v_cvt_f64_high(squares) * quarter) * coefficient;
        const cv::v_int32x4 bins = cv::v_combine_low(cv::v_trunc(low), cv::v_trunc(high));
        const cv::v_int32x4 flags(used[x], used[x + 1], used[x + 2], used[x + 3]);
        weakest = cv::v_min(weakest, cv::v_select(flags == free, bins, none));
        const cv::v_uint32x4 index = cv::v_setall_u32(static_cast<uint32_t>(base) + static_cast<uint32_t>(x)) + lanes;
        cv::v_store(reinterpret_cast<uint32_t*>(entry),
                    (cv::v_reinterpret_as_u32(bins) << Order::kIndexBits) | index);
        entry += 4;
      }
      const int rowWeakest = cv::v_reduce_min(weakest);
      if (rowWeakest != std::numeric_limits<int>::max()) minBin = std::min(minBin, static_cast<E>(rowWeakest));
    }
#endif
    for (; x < width_ - 1; ++x) {
      const E bin = static_cast<E>(static_cast<int>(Norm(square[x]) * binCoefficient));
      if (used[x] == kFree) minBin = std::min(minBin, bin);
      *entry++ = Order::Make(bin, base + static_cast<E>(x));
    }
  }
  return static_cast<size_t>(Order::OrderStrongestFirst(order, entry, minBin) - order);
}

// The region of aligned pixels grown from a seed: neighbours join while
// their angle stays within the tolerance of the region's mean direction,
// which follows every pixel that joins.
void SegmentDetector::GrowRegion(int seed, double precision, double* regionAngle) {
  // The region's points are written through a local pointer into a buffer
  // that only grows: the vector's own end, kept in memory, would be read
  // and written again at every point.
  if (region_.size() < 64) region_.resize(64);
  RegionPoint* points = region_.data();
  size_t capacity = region_.size(), count = 0;
  const int sx = seed % width_, sy = seed / width_;
  const double seedMean = Radians(degrees_[static_cast<size_t>(seed)]);
  double mean = seedMean;
  points[count++] = RegionPoint{sx, sy, 0.0};
  // The sums of the directions start from the seed's, taken only once a
  // neighbour joins: most seeds stay alone.
  bool summed = false;
  float sumDx = 0.f, sumDy = 0.f;
  uint8_t* used = used_;
  const float* degrees = degrees_.data();
  used[seed] = kTaken;
  // Neighbours in rows above, on and below the point, left to right; bit
  // j of a point's mask stands for its neighbour j.
  struct Neighbour {
    int dx, dy;
  };
  constexpr Neighbour kNeighbours[8] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
  const ptrdiff_t w = width_;
  for (size_t i = 0; i < count; ++i) {
    const int px = points[i].x, py = points[i].y;
    const uint8_t* centre = used + static_cast<ptrdiff_t>(py) * w + px;
    // The free neighbours, read at once: a pixel that joins takes only
    // itself, so the others stay as read while the point's turn lasts.
    const uint8_t* above = centre - w;
    const uint8_t* below = centre + w;
    unsigned free = static_cast<unsigned>(above[-1] == kFree) | static_cast<unsigned>(above[0] == kFree) << 1 |
                    static_cast<unsigned>(above[1] == kFree) << 2 | static_cast<unsigned>(centre[-1] == kFree) << 3 |
                    static_cast<unsigned>(centre[1] == kFree) << 4 | static_cast<unsigned>(below[-1] == kFree) << 5 |
                    static_cast<unsigned>(below[0] == kFree) << 6 | static_cast<unsigned>(below[1] == kFree) << 7;
    for (; free != 0; free &= free - 1) {
      const Neighbour& n = kNeighbours[__builtin_ctz(free)];
      const ptrdiff_t k = (centre - used) + n.dy * w + n.dx;
      const double radians = Radians(degrees[k]);
      if (!IsAligned(radians, mean, precision)) continue;
      used[k] = kTaken;
      if (count == capacity) {
        region_.resize(2 * capacity);
        points = region_.data();
        capacity = region_.size();
      }
      points[count++] = RegionPoint{px + n.dx, py + n.dy, 0.0};
      if (!summed) {
        sumDx = static_cast<float>(std::cos(seedMean));
        sumDy = static_cast<float>(std::sin(seedMean));
        summed = true;
      }
      const float angle = static_cast<float>(radians);
      sumDx += std::cos(angle);
      sumDy += std::sin(angle);
      mean = FastAtan2(sumDy, sumDx) * kDegreesToRadians;
    }
  }
  regionSize_ = count;
  *regionAngle = mean;
}

void SegmentDetector::Detect(const cv::Mat& grey, std::vector<cv::Vec4f>* segments) {
  segments->clear();
  if (grey.empty() || grey.type() != CV_8UC1) return;
  const double precision = CV_PI * kAngleTolerance / 180;
  const double p = kAngleTolerance / 180;
  const double rho = kQuantisation / std::sin(precision);

  // 1. Smoothed against aliasing, scaled, and the gradients. A side that
  //    scales to nothing holds no segment.
  const cv::Mat* image = &grey;
  if (scale_ != 1) {
    if (cv::saturate_cast<int>(grey.cols * scale_) < 1 || cv::saturate_cast<int>(grey.rows * scale_) < 1) return;
    const double sigma = scale_ < 1 ? kSigmaScale / scale_ : kSigmaScale;
    const double sprec = 3;
    const unsigned h = static_cast<unsigned>(std::ceil(sigma * std::sqrt(2 * sprec * std::log(10.0))));
    const int side = static_cast<int>(1 + 2 * h);
    if (scale_ != 0.4 || !twoFifths_.Scale(grey, side, sigma, &scaled_)) {
      cv::GaussianBlur(grey, blurred_, cv::Size(side, side), sigma);
      cv::resize(blurred_, scaled_, cv::Size(), scale_, scale_, cv::INTER_LINEAR_EXACT);
    }
    image = &scaled_;
  }
  Gradients(*image, rho);

  // 2. The least region that can be a meaningful segment in a frame this size.
  const double logTests = 5 * (std::log10(static_cast<double>(width_)) + std::log10(static_cast<double>(height_))) / 2 +
                          std::log10(11.0);
  const size_t minRegion = static_cast<size_t>(-logTests / std::log10(p));

  // 3. Regions from the strongest unused pixels, each as its rectangle's axis.
  for (size_t i = 0; i < seeds_; ++i) {
    const int seed = narrowOrder_ ? static_cast<int>(order32_[i] & PixelOrder<uint32_t>::kIndexMask)
                                  : static_cast<int>(order64_[i] & PixelOrder<uint64_t>::kIndexMask);
    if (used_[seed] != kFree) continue;
    double regionAngle = 0;
    GrowRegion(seed, precision, &regionAngle);
    if (regionSize_ < minRegion) continue;
    RegionPoint* const region = region_.data();
    // The norms only of the regions kept: most are too small.
    for (RegionPoint* q = region; q != region + regionSize_; ++q) {
      q->modgrad = Norm(squares_[static_cast<size_t>(q->y) * width_ + static_cast<size_t>(q->x)]);
    }

    // The centre of mass weighted by the gradient norm, the direction of the
    // least inertia, and the region's extent along it.
    double x = 0, y = 0, sum = 0;
    for (const RegionPoint* q = region; q != region + regionSize_; ++q) {
      x += static_cast<double>(q->x) * q->modgrad;
      y += static_cast<double>(q->y) * q->modgrad;
      sum += q->modgrad;
    }
    x /= sum;
    y /= sum;
    double ixx = 0.0, iyy = 0.0, ixy = 0.0;
    for (const RegionPoint* q = region; q != region + regionSize_; ++q) {
      const double dx = static_cast<double>(q->x) - x, dy = static_cast<double>(q->y) - y;
      ixx += dy * dy * q->modgrad;
      iyy += dx * dx * q->modgrad;
      ixy -= dx * dy * q->modgrad;
    }
    const double lambda = 0.5 * (ixx + iyy - std::sqrt((ixx - iyy) * (ixx - iyy) + 4.0 * ixy * ixy));
    double theta = std::fabs(ixx) > std::fabs(iyy)
                       ? static_cast<double>(FastAtan2(static_cast<float>(lambda - ixx), static_cast<float>(ixy)))
                       : static_cast<double>(FastAtan2(static_cast<float>(ixy), static_cast<float>(lambda - iyy)));
    theta *= kDegreesToRadians;
    if (AngleDifference(theta, regionAngle) > precision) theta += CV_PI;
    const double dx = std::cos(theta), dy = std::sin(theta);
    double lMin = 0, lMax = 0;
    for (const RegionPoint* q = region; q != region + regionSize_; ++q) {
      const double l = (static_cast<double>(q->x) - x) * dx + (static_cast<double>(q->y) - y) * dy;
      if (l > lMax) {
        lMax = l;
      } else if (l < lMin) {
        lMin = l;
      }
    }
    // Pixel centres at half-pixel places, then back to the frame's scale.
    Rectangle r{x + lMin * dx + 0.5, y + lMin * dy + 0.5, x + lMax * dx + 0.5, y + lMax * dy + 0.5};
    if (scale_ != 1) {
      r.x1 /= scale_;
      r.y1 /= scale_;
      r.x2 /= scale_;
      r.y2 /= scale_;
    }
    segments->emplace_back(static_cast<float>(r.x1), static_cast<float>(r.y1), static_cast<float>(r.x2),
                           static_cast<float>(r.y2));
  }
}

}  // namespace qcx
}  // namespace quenvale
