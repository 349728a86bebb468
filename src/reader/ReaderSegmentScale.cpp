// The line detector's smoothing and scaling of a frame to two fifths of
// its sides, OpenCV's images to the bit (see TwoFifthsScaler).
#include "reader/ReaderSegmentScale.h"

#include <algorithm>
#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_SCALE_AVX2 1
#endif

#include <opencv2/imgproc.hpp>

#include "reader/ReaderVectorPaths.h"

namespace quenvale {
namespace qcx {
namespace {

// Column sums of the blur's taps over rows rows[j] (whole numbers, at most
// 255 times the taps' sum of 256).
__attribute__((target_clones("avx2", "default"))) void ColumnTaps(const uchar* const* rows, const int* taps, int count,
                                                                  int w, uint16_t* out) {
  for (int x = 0; x < w; ++x) out[x] = 0;
  for (int j = 0; j < count; ++j) {
    const uchar* r = rows[j];
    const uint16_t k = static_cast<uint16_t>(taps[j]);
    for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(out[x] + k * r[x]);
  }
}

// The row taps over column sums padded by `pad` on both sides, rounded
// once from 16 fractional bits.
void RowTaps(const uint16_t* padded, int pad, const int* taps, const int* offsets, int count, int w, uint32_t* sums,
             uchar* out) {
  for (int x = 0; x < w; ++x) sums[x] = 1u << 15;
  for (int i = 0; i < count; ++i) {
    const uint16_t* p = padded + pad + offsets[i];
    const uint32_t k = static_cast<uint32_t>(taps[i]);
    for (int x = 0; x < w; ++x) sums[x] += k * p[x];
  }
  for (int x = 0; x < w; ++x) out[x] = static_cast<uchar>(std::min<uint32_t>(sums[x] >> 16, 255));
}

#ifdef ORVEX_SCALE_AVX2
__attribute__((target("avx2"))) inline __m256i LoadWide(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The same eight pixels at a time, in registers, for taps that mirror
// each other about the centre (odd in number): each pair of mirrored
// column sums is added before its one product. Returns where it stopped.
__attribute__((target("avx2"))) int RowTapsAvx2(const uint16_t* padded, int pad, const int* taps, const int* offsets,
                                                int count, int w, uchar* out) {
  const int half = count / 2;
  const uint16_t* centre = padded + pad;
  const __m256i round = _mm256_set1_epi32(1 << 15);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256i sum = _mm256_add_epi32(round, _mm256_mullo_epi32(_mm256_set1_epi32(taps[half]), LoadWide(centre + x)));
    for (int i = 0; i < half; ++i) {
      const __m256i pair =
          _mm256_add_epi32(LoadWide(centre + x + offsets[i]), LoadWide(centre + x + offsets[count - 1 - i]));
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(_mm256_set1_epi32(taps[i]), pair));
    }
    const __m256i grey = _mm256_min_epu32(_mm256_srli_epi32(sum, 16), _mm256_set1_epi32(255));
    const __m128i shorts = _mm_packus_epi32(_mm256_castsi256_si128(grey), _mm256_extracti128_si256(grey, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(shorts, shorts));
  }
  return x;
}
#endif

int TwoFifthsSide(int side) { return cv::saturate_cast<int>(side * 0.4); }

constexpr int kMostTaps = 64;  // of the blur taken without OpenCV

}  // namespace

// OpenCV's Gaussian blur of 8-bit frames weighs whole numbers: taps that
// sum to 256 along each side, the products of both summed and rounded
// once; and scaling by two fifths (INTER_LINEAR_EXACT) puts every sample
// at a quarter pixel, its two taps on each side weighed 1 and 3 or 3 and 1,
// rounded once. Both are exact sums, so only the rows and pixels that the
// scaling reads need smoothing, each to the value the whole frame's blur
// gives it. The taps are read from OpenCV's own blur of a line, and the
// whole checked against OpenCV's calls on a test image: where anything
// differs (another OpenCV), those calls run instead.
bool TwoFifthsScaler::Scale(const cv::Mat& grey, int side, double sigma, cv::Mat* scaled) {
  if (grey.type() != CV_8UC1 || grey.isSubmatrix() || std::min(grey.cols, grey.rows) < 2 * side || !Fits(side, sigma)) {
    return false;
  }
  ScaleKnown(grey, scaled);
  return true;
}

bool TwoFifthsScaler::Fits(int side, double sigma) {
  if (side != side_ || sigma != sigma_) {
    side_ = side;
    sigma_ = sigma;
    fits_ = -1;
  }
  if (fits_ >= 0) return fits_ == 1;
  fits_ = 0;
  if (side > kMostTaps) return false;
  const int centre = side / 2;
  cv::Mat line(2 * side + 1, 2 * side + 1, CV_8UC1, cv::Scalar(0)), lineBlurred;
  line.row(side).setTo(255);
  cv::GaussianBlur(line, lineBlurred, cv::Size(side, side), sigma);
  // A tap k below 128 comes out of the line of 255 as round(255 k / 256) = k.
  taps_.clear();
  tapOffsets_.clear();
  int sum = 0;
  const auto tap = [&](int j) { return static_cast<int>(lineBlurred.at<uchar>(side - centre + j, side)); };
  for (int j = 0; j < side; ++j) {
    const int k = tap(j);
    if (k >= 128 || k != tap(side - 1 - j)) return false;
    sum += k;
    if (k == 0) continue;
    taps_.push_back(k);
    tapOffsets_.push_back(j - centre);
  }
  // The taps mirror each other about the centre, which is one of them.
  if (sum != 256 || taps_.size() % 2 != 1 || tapOffsets_[taps_.size() / 2] != 0) return false;
  cv::Mat test(67, 101, CV_8UC1);
  uint32_t state = 12345;
  for (int y = 0; y < test.rows; ++y) {
    for (int x = 0; x < test.cols; ++x) {
      state = state * 1664525u + 1013904223u;
      // Noise over a ramp: both ends of the grey levels, and smooth parts.
      test.at<uchar>(y, x) = static_cast<uchar>(((x * 5 + y * 3) & 255) ^ ((state >> 24) & 63));
    }
  }
  cv::Mat expected, blurred, actual;
  cv::GaussianBlur(test, blurred, cv::Size(side, side), sigma);
  cv::resize(blurred, expected, cv::Size(), 0.4, 0.4, cv::INTER_LINEAR_EXACT);
  ScaleKnown(test, &actual);
  fits_ = expected.size() == actual.size() && cv::countNonZero(expected != actual) == 0 ? 1 : 0;
  return fits_ == 1;
}

void TwoFifthsScaler::BlurRow(const cv::Mat& grey, int y, uchar* out) {
  const int w = grey.cols, h = grey.rows, count = static_cast<int>(taps_.size());
  const uchar* rows[kMostTaps];
  for (int j = 0; j < count; ++j) rows[j] = grey.ptr<uchar>(cv::borderInterpolate(y + tapOffsets_[j], h, cv::BORDER_REFLECT_101));
  columnSums_.resize(static_cast<size_t>(w));
  ColumnTaps(rows, taps_.data(), count, w, columnSums_.data());
  const int pad = std::max(-tapOffsets_.front(), tapOffsets_.back());
  paddedSums_.resize(static_cast<size_t>(w + 2 * pad));
  std::copy(columnSums_.begin(), columnSums_.end(), paddedSums_.begin() + pad);
  for (int i = 1; i <= pad; ++i) {
    paddedSums_[static_cast<size_t>(pad - i)] = columnSums_[static_cast<size_t>(cv::borderInterpolate(-i, w, cv::BORDER_REFLECT_101))];
    paddedSums_[static_cast<size_t>(pad + w - 1 + i)] =
        columnSums_[static_cast<size_t>(cv::borderInterpolate(w - 1 + i, w, cv::BORDER_REFLECT_101))];
  }
  int done = 0;
#ifdef ORVEX_SCALE_AVX2
  if (WideSegmentVectors()) done = RowTapsAvx2(paddedSums_.data(), pad, taps_.data(), tapOffsets_.data(), count, w, out);
#endif
  rowSums_.resize(static_cast<size_t>(w - done));
  RowTaps(paddedSums_.data() + done, pad, taps_.data(), tapOffsets_.data(), count, w - done, rowSums_.data(), out + done);
}

void TwoFifthsScaler::ScaleKnown(const cv::Mat& grey, cv::Mat* scaled) {
  const int w = grey.cols, h = grey.rows;
  const int dw = TwoFifthsSide(w), dh = TwoFifthsSide(h);
  scaled->create(dh, dw, CV_8UC1);
  // Sample d lies at 2.5 d + 0.75 pixels: 10 d + 3 quarters.
  scaleColumns_.resize(3 * static_cast<size_t>(dw));
  for (int dx = 0; dx < dw; ++dx) {
    const int q = 10 * dx + 3;
    scaleColumns_[3 * static_cast<size_t>(dx)] = std::min(q >> 2, w - 1);
    scaleColumns_[3 * static_cast<size_t>(dx) + 1] = std::min((q >> 2) + 1, w - 1);
    scaleColumns_[3 * static_cast<size_t>(dx) + 2] = q & 3;
  }
  blurredRows_.resize(2 * static_cast<size_t>(w));
  uchar* top = blurredRows_.data();
  uchar* bottom = top + w;
  for (int dy = 0; dy < dh; ++dy) {
    const int q = 10 * dy + 3, ay = q & 3;
    const int y0 = std::min(q >> 2, h - 1), y1 = std::min((q >> 2) + 1, h - 1);
    BlurRow(grey, y0, top);
    if (y1 != y0) {
      BlurRow(grey, y1, bottom);
    } else {
      std::copy(top, top + w, bottom);
    }
    uchar* out = scaled->ptr<uchar>(dy);
    const int* c = scaleColumns_.data();
    for (int dx = 0; dx < dw; ++dx, c += 3) {
      const int ax = c[2];
      const int upper = (4 - ax) * top[c[0]] + ax * top[c[1]];
      const int lower = (4 - ax) * bottom[c[0]] + ax * bottom[c[1]];
      out[dx] = static_cast<uchar>(((4 - ay) * upper + ay * lower + 8) >> 4);
    }
  }
}


}  // namespace qcx
}  // namespace quenvale
