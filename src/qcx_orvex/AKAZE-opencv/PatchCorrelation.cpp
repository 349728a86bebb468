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

// The window in 16 bits, row by row and followed by kPaddedStep zeros, and
// its box sums, (rows + 1) x (cols + 1). The buffers only grow.
struct CorrelationPatch::Window {
    int cols = 0;
    std::vector<int16_t> pixels;
    std::vector<int64_t> sums, squares;
};

CorrelationPatch::Window& CorrelationPatch::ThreadWindow() {
    thread_local Window window;
    return window;
}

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
    // Bounds after a sixth, a third, a half and two thirds of the rows: most
    // placements of a textured window fall below the mark after the first.
    // The sums of the pixels and their squares from each row to the last.
    std::vector<int64_t> restSums(static_cast<size_t>(m_rows) + 1, 0), restSquares(static_cast<size_t>(m_rows) + 1, 0);
    for (int y = m_rows - 1; y >= 0; --y) {
        int64_t rowSum = 0, rowSquares = 0;
        for (int x = 0; x < m_cols; ++x) {
            const int64_t v = m_pixels[static_cast<size_t>(y) * m_cols + x];
            rowSum += v;
            rowSquares += v * v;
        }
        restSums[y] = restSums[y + 1] + rowSum;
        restSquares[y] = restSquares[y + 1] + rowSquares;
    }
    for (int k = 1; k <= 4; ++k) {
        const int rows = m_rows * k / 6;
        if (rows <= 0 || rows >= m_rows || (!m_checkRows.empty() && rows == m_checkRows.back())) continue;
        const double count = static_cast<double>(m_rows - rows) * m_cols;
        const double restSum = static_cast<double>(restSums[rows]);
        // Sums of (p - mean) and (p - mean)^2 over the rows below.
        m_checkRows.push_back(rows);
        m_restSum.push_back(restSum - count * mean);
        m_restNorm.push_back(std::sqrt(
            std::max(static_cast<double>(restSquares[rows]) - 2.0 * mean * restSum + count * mean * mean, 0.0)));
    }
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

cv::Size CorrelationPatch::PrepareWindow(const cv::Mat& window, Window& prepared) const {
    // The window widened to 16 bits, so that each row of products is one
    // multiply-add run, and box sums of its pixels and squares.
    const size_t stride = static_cast<size_t>(window.cols) + 1;
    const size_t pixels = static_cast<size_t>(window.cols) * window.rows;
    prepared.cols = window.cols;
    // Every entry used below is written; a buffer that is large enough
    // already is not cleared again.
    if (prepared.pixels.size() < pixels + kPaddedStep) prepared.pixels.resize(pixels + kPaddedStep);
    if (prepared.sums.size() < stride * (window.rows + 1)) {
        prepared.sums.resize(stride * (window.rows + 1));
        prepared.squares.resize(stride * (window.rows + 1));
    }
    // The padded patch reads up to kPaddedStep - 1 pixels past the window's
    // last one: zeros.
    std::fill_n(prepared.pixels.begin() + static_cast<std::ptrdiff_t>(pixels), kPaddedStep, int16_t{0});
    int64_t* sums = prepared.sums.data();
    int64_t* squares = prepared.squares.data();
    std::fill_n(sums, stride, 0);
    std::fill_n(squares, stride, 0);
    for (int y = 0; y < window.rows; ++y) {
        const uint8_t* row = window.ptr<uint8_t>(y);
        int16_t* wide = prepared.pixels.data() + static_cast<size_t>(y) * window.cols;
        const size_t line = (y + 1) * stride;
        sums[line] = squares[line] = 0;
        int64_t rowSum = 0, rowSquares = 0;
        for (int x = 0; x < window.cols; ++x) {
            wide[x] = row[x];
            rowSum += row[x];
            rowSquares += int64_t{row[x]} * row[x];
            sums[line + x + 1] = sums[line - stride + x + 1] + rowSum;
            squares[line + x + 1] = squares[line - stride + x + 1] + rowSquares;
        }
    }
    return {window.cols - m_cols + 1, window.rows - m_rows + 1};
}

int64_t CorrelationPatch::Cross(const Window& window, int px, int py, int first, int last) const {
    const size_t imageStride = static_cast<size_t>(window.cols);
    const int16_t* at = window.pixels.data() + static_cast<size_t>(py + first) * imageStride + px;
#if defined(QV_PATCH_CORRELATION_AVX2)
    if (!m_padded.empty())
        return PlacementCrossAvx2(at, imageStride, m_padded.data() + static_cast<size_t>(first) * m_paddedCols,
                                  m_paddedCols, last - first);
#endif
    return PlacementCross(at, imageStride, m_pixels.data() + static_cast<size_t>(first) * m_cols, m_cols, last - first);
}

int64_t CorrelationPatch::WindowBox(const std::vector<int64_t>& table, const Window& window, int px, int py, int first,
                                    int last) const {
    const size_t stride = static_cast<size_t>(window.cols) + 1;
    const size_t top = (py + first) * stride + px, bottom = (py + last) * stride + px;
    return table[bottom + m_cols] - table[bottom] - table[top + m_cols] + table[top];
}

float CorrelationPatch::ScoreOf(const Window& window, int64_t cross, int px, int py) const {
    // The plain cross-correlation, less the patch mean times the window sum,
    // over both deviation norms.
    const double n = static_cast<double>(m_pixels.size());
    const double patchMean = m_sum / n;
    const double windowSum = static_cast<double>(WindowBox(window.sums, window, px, py, 0, m_rows));
    const double windowSquares = static_cast<double>(WindowBox(window.squares, window, px, py, 0, m_rows));
    double num = static_cast<double>(cross) - windowSum * patchMean;
    const double t = std::sqrt(std::max(windowSquares - windowSum * windowSum / n, 0.0)) * m_deviationNorm;
    // Rounding can carry a perfect match a little past 1.
    if (std::fabs(num) < t) num /= t;
    else if (std::fabs(num) < t * 1.125) num = num > 0 ? 1.0 : -1.0;
    else num = 0.0;
    return static_cast<float>(num);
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
    Window& prepared = ThreadWindow();
    PrepareWindow(window, prepared);
    for (int py = 0; py < placementsY; ++py) {
        float* out = scores.ptr<float>(py);
        for (int px = 0; px < placementsX; ++px) out[px] = ScoreOf(prepared, Cross(prepared, px, py, 0, m_rows), px, py);
    }
}

void CorrelationPatch::CorrelateAbove(const cv::Mat& window, float floor, cv::Mat& scores, const cv::Mat& known,
                                      cv::Point knownAt) const {
    scores.release();
    if (Empty() || window.type() != CV_8UC1 || window.cols < m_cols || window.rows < m_rows) return;
    if (m_flat) {
        Correlate(window, scores);
        return;
    }
    Window& prepared = ThreadWindow();
    const cv::Size placements = PrepareWindow(window, prepared);
    scores.create(placements, CV_32F);
    // The placements of the earlier search, where they all lie in this one.
    const cv::Rect knownPlacements(knownAt, known.size());
    const bool useKnown = !known.empty() && known.type() == CV_32F &&
                          (knownPlacements & cv::Rect(cv::Point(), placements)) == knownPlacements;
    if (useKnown) known.copyTo(scores(knownPlacements));
    auto isKnown = [&](int px, int py) { return useKnown && knownPlacements.contains(cv::Point(px, py)); };
    const double n = static_cast<double>(m_pixels.size());
    const double patchMean = m_sum / n;
    // A placement is left out only where its bound lies below the mark by
    // far more than rounding could account for: of the scores to floats
    // (6e-8 of a score), and of the sums in doubles (some 1e-16 of the
    // largest sum, n x 255^2; its root, where a rest is nearly flat, times a
    // deviation norm of at most 255 sqrt(n)).
    constexpr double kMargin = 1e-5;
    const double slack = 1e-6 * n * 255.0 * 255.0;
    float best = kUnscored;
    auto score = [&](int px, int py) {
        const double threshold = std::max(double(floor), double(best)) - kMargin;
        const double windowSum = static_cast<double>(WindowBox(prepared.sums, prepared, px, py, 0, m_rows));
        const double windowSquares = static_cast<double>(WindowBox(prepared.squares, prepared, px, py, 0, m_rows));
        const double windowDeviation = windowSquares - windowSum * windowSum / n;
        // A window of hardly any contrast scores as rounding makes it.
        const bool bounded = windowDeviation >= n;
        const double t = bounded ? std::sqrt(windowDeviation) * m_deviationNorm : 0.0;
        int64_t cross = 0;
        int done = 0;
        for (size_t k = 0; bounded && k < m_checkRows.size(); ++k) {
            const int rows = m_checkRows[k];
            cross += Cross(prepared, px, py, done, rows);
            done = rows;
            const double restCount = static_cast<double>(m_rows - rows) * m_cols;
            const double restSum = static_cast<double>(WindowBox(prepared.sums, prepared, px, py, rows, m_rows));
            const double restSquares = static_cast<double>(WindowBox(prepared.squares, prepared, px, py, rows, m_rows));
            const double firstSum = windowSum - restSum;
            const double restDeviation = std::sqrt(std::max(restSquares - restSum * restSum / restCount, 0.0));
            const double bound = (static_cast<double>(cross) - patchMean * firstSum) + m_restNorm[k] * restDeviation +
                                 restSum / restCount * m_restSum[k];
            if (bound < threshold * t - slack) return kUnscored;
        }
        cross += Cross(prepared, px, py, done, m_rows);
        return ScoreOf(prepared, cross, px, py);
    };
    // The predicted placement, the window's centre, first: the match, where
    // there is one, raises the mark for all the others.
    if (useKnown) {
        double knownBest = 0.0;
        cv::minMaxLoc(known, nullptr, &knownBest);
        best = static_cast<float>(knownBest);
    }
    const int centreX = placements.width / 2, centreY = placements.height / 2;
    if (!isKnown(centreX, centreY)) best = std::max(best, scores.at<float>(centreY, centreX) = score(centreX, centreY));
    for (int py = 0; py < placements.height; ++py) {
        float* out = scores.ptr<float>(py);
        for (int px = 0; px < placements.width; ++px) {
            if ((px == centreX && py == centreY) || isKnown(px, py)) continue;
            out[px] = score(px, py);
            best = std::max(best, out[px]);
        }
    }
    if (best < floor) return;
    // The scores beside the highest, for its sub-pixel place.
    for (int py = 0; py < placements.height; ++py)
        for (int px = 0; px < placements.width; ++px) {
            if (scores.at<float>(py, px) != best) continue;
            for (const cv::Point d : {cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)}) {
                const cv::Point q(px + d.x, py + d.y);
                if (q.x < 0 || q.y < 0 || q.x >= placements.width || q.y >= placements.height) continue;
                float& beside = scores.at<float>(q.y, q.x);
                if (beside == kUnscored) beside = ScoreOf(prepared, Cross(prepared, q.x, q.y, 0, m_rows), q.x, q.y);
            }
        }
}

}  // namespace quenvale
