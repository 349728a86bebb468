#include "qcx_orvex/AKAZE-opencv/PatchCorrelation.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QV_PATCH_CORRELATION_AVX2 1
#endif

namespace quenvale {
namespace {

// A patch whose products all sum within 32 bits (n x 255 x 255 < 2^31):
// the sum over the whole placement is then kept in 32-bit lanes and added
// up once, instead of row by row into 64 bits.
constexpr size_t kMostPixelsSummedIn32Bits = 33025;

// Sum of patch x window products at one placement: `image` is the window's
// pixel under the patch's top-left corner. Integer arithmetic, exact either
// way.
int64_t PlacementCross(const int16_t* image, size_t imageStride, const int16_t* patch, int cols, int rows) {
#if defined(__SSE2__)
    if (static_cast<size_t>(cols) * rows <= kMostPixelsSummedIn32Bits) {
        __m128i lanes = _mm_setzero_si128();
        int32_t tail = 0;
        const int wide = cols & ~7;
        for (int y = 0; y < rows; ++y, image += imageStride, patch += cols) {
            for (int x = 0; x < wide; x += 8) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + x));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(patch + x));
                lanes = _mm_add_epi32(lanes, _mm_madd_epi16(a, b));
            }
            for (int x = wide; x < cols; ++x) tail += int32_t{patch[x]} * image[x];
        }
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<int64_t>(_mm_cvtsi128_si32(lanes)) + tail;
    }
#endif
    int64_t cross = 0;
    for (int y = 0; y < rows; ++y, image += imageStride, patch += cols) {
        int32_t rowCross = 0;
        for (int x = 0; x < cols; ++x) rowCross += int32_t{patch[x]} * image[x];
        cross += rowCross;
    }
    return cross;
}

// Off only in tests, which score the eight-pixel steps on any processor.
std::atomic<bool> g_wideStepsAllowed{true};

#if defined(QV_PATCH_CORRELATION_AVX2)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && g_wideStepsAllowed.load(std::memory_order_relaxed);
}

// PlacementCross for a patch whose rows are padded with zeros to a multiple
// of 16 columns: sixteen products per step, no pixels left over. The
// window's pixels read past a row's end meet the zeros. Only for patches
// whose products sum within 32 bits.
__attribute__((target("avx2"))) int64_t PlacementCrossAvx2(const int16_t* image, size_t imageStride,
                                                            const int16_t* patch, int paddedCols, int rows) {
    __m256i lanes = _mm256_setzero_si256();
    for (int y = 0; y < rows; ++y, image += imageStride, patch += paddedCols) {
        for (int x = 0; x < paddedCols; x += 16) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(image + x));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(patch + x));
            lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(a, b));
        }
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<int64_t>(_mm_cvtsi128_si32(sum));
}
#endif

// Columns of a padded patch row.
constexpr int kPaddedStep = 16;

}  // namespace

void AllowWidePatchStepsForTesting(bool allowed) { g_wideStepsAllowed.store(allowed); }

CorrelationPatch::CorrelationPatch(const cv::Mat& patch) {
    // Rows of 255 x 255 products are summed in 32 bits.
    constexpr int kWidestPatch = 32768;
    if (patch.empty() || patch.type() != CV_8UC1 || patch.cols > kWidestPatch) return;
    m_cols = patch.cols;
    m_rows = patch.rows;
    m_pixels.reserve(static_cast<size_t>(m_cols) * m_rows);
    int64_t sum = 0, squares = 0;
    for (int y = 0; y < m_rows; ++y) {
        const uint8_t* row = patch.ptr<uint8_t>(y);
        for (int x = 0; x < m_cols; ++x) {
            m_pixels.push_back(row[x]);
            sum += row[x];
            squares += int64_t{row[x]} * row[x];
        }
    }
    const double n = static_cast<double>(m_pixels.size());
    m_sum = static_cast<double>(sum);
    const double mean = m_sum / n;
    const double variance = std::max(static_cast<double>(squares) / n - mean * mean, 0.0);
    // As the template matching does: a patch without variance matches
    // everywhere equally.
    m_flat = variance < DBL_EPSILON;
    m_deviationNorm = std::sqrt(variance * n);
#if defined(QV_PATCH_CORRELATION_AVX2)
    if (HasAvx2() && m_pixels.size() <= kMostPixelsSummedIn32Bits) {
        m_paddedCols = (m_cols + kPaddedStep - 1) / kPaddedStep * kPaddedStep;
        m_padded.assign(static_cast<size_t>(m_paddedCols) * m_rows, 0);
        for (int y = 0; y < m_rows; ++y)
            std::copy_n(m_pixels.data() + static_cast<size_t>(y) * m_cols, m_cols,
                        m_padded.data() + static_cast<size_t>(y) * m_paddedCols);
    }
#endif
}

void CorrelationPatch::Correlate(const cv::Mat& window, cv::Mat& scores) const {
    scores.release();
    if (Empty() || window.type() != CV_8UC1 || window.cols < m_cols || window.rows < m_rows) return;
    const int placementsX = window.cols - m_cols + 1, placementsY = window.rows - m_rows + 1;
    scores.create(placementsY, placementsX, CV_32F);
    if (m_flat) {
        scores.setTo(1.0f);
        return;
    }

    // 1. The window widened to 16 bits, so that each row of products is one
    //    multiply-add run, and box sums of its pixels and squares.
    const size_t stride = static_cast<size_t>(window.cols) + 1;
    // The padded patch reads up to kPaddedStep - 1 pixels past the window's
    // last one: zeros.
    m_window.resize(static_cast<size_t>(window.cols) * window.rows + kPaddedStep);
    std::fill(m_window.end() - kPaddedStep, m_window.end(), int16_t{0});
    m_sums.resize(stride * (window.rows + 1));
    m_squares.resize(stride * (window.rows + 1));
    std::fill(m_sums.begin(), m_sums.begin() + stride, 0);
    std::fill(m_squares.begin(), m_squares.begin() + stride, 0);
    for (int y = 0; y < window.rows; ++y) {
        const uint8_t* row = window.ptr<uint8_t>(y);
        int16_t* wide = m_window.data() + static_cast<size_t>(y) * window.cols;
        const size_t line = (y + 1) * stride;
        m_sums[line] = m_squares[line] = 0;
        int64_t rowSum = 0, rowSquares = 0;
        for (int x = 0; x < window.cols; ++x) {
            wide[x] = row[x];
            rowSum += row[x];
            rowSquares += int64_t{row[x]} * row[x];
            m_sums[line + x + 1] = m_sums[line - stride + x + 1] + rowSum;
            m_squares[line + x + 1] = m_squares[line - stride + x + 1] + rowSquares;
        }
    }
    auto box = [&](const std::vector<int64_t>& table, int x, int y) {
        const size_t top = y * stride + x, bottom = (y + m_rows) * stride + x;
        return table[bottom + m_cols] - table[bottom] - table[top + m_cols] + table[top];
    };

    // 2. Each placement: the plain cross-correlation, less the patch mean
    //    times the window sum, over both deviation norms.
    const double n = static_cast<double>(m_pixels.size());
    const double patchMean = m_sum / n;
    for (int py = 0; py < placementsY; ++py) {
        float* out = scores.ptr<float>(py);
        for (int px = 0; px < placementsX; ++px) {
            const int16_t* at = m_window.data() + static_cast<size_t>(py) * window.cols + px;
            const int64_t cross =
#if defined(QV_PATCH_CORRELATION_AVX2)
                !m_padded.empty()
                    ? PlacementCrossAvx2(at, static_cast<size_t>(window.cols), m_padded.data(), m_paddedCols, m_rows)
                    :
#endif
                    PlacementCross(at, static_cast<size_t>(window.cols), m_pixels.data(), m_cols, m_rows);
            const double windowSum = static_cast<double>(box(m_sums, px, py));
            const double windowSquares = static_cast<double>(box(m_squares, px, py));
            double num = static_cast<double>(cross) - windowSum * patchMean;
            const double t = std::sqrt(std::max(windowSquares - windowSum * windowSum / n, 0.0)) * m_deviationNorm;
            // Rounding can carry a perfect match a little past 1.
            if (std::fabs(num) < t) num /= t;
            else if (std::fabs(num) < t * 1.125) num = num > 0 ? 1.0 : -1.0;
            else num = 0.0;
            out[px] = static_cast<float>(num);
        }
    }
}

}  // namespace quenvale
