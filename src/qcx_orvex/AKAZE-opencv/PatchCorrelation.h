// Normalised cross-correlation of one small patch at every placement in a
// small window, for patches correlated again and again (in several windows
// and frames): the patch's pixels, sum and deviation norm are prepared once.
// The scores are those of OpenCV's TM_CCOEFF_NORMED template matching, up to
// rounding.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {

class CorrelationPatch {
public:
    CorrelationPatch() = default;
    // An 8-bit one-channel image; any other gives an empty patch.
    explicit CorrelationPatch(const cv::Mat& patch);

    bool Empty() const { return m_pixels.empty(); }
    cv::Size Size() const { return {m_cols, m_rows}; }

    // Score of every placement of the patch's top-left corner in `window`
    // (8-bit, one channel, at least the patch's size): CV_32F, one row per
    // placement row, in [-1, 1]. A flat patch scores 1 everywhere, a flat
    // window 0. `scores` is left empty where the window does not fit.
    void Correlate(const cv::Mat& window, cv::Mat& scores) const;

private:
    int m_cols = 0, m_rows = 0;
    std::vector<int16_t> m_pixels;  // row by row
    double m_sum = 0.0;             // of the pixels
    double m_deviationNorm = 0.0;   // sqrt of the sum of squared deviations from the mean
    bool m_flat = false;
    // The pixels again with each row padded by zeros to a multiple of 16
    // columns, for sixteen products a step; empty where the processor or the
    // patch's size does not allow it.
    std::vector<int16_t> m_padded;
    int m_paddedCols = 0;
    // The window in 16 bits and its box sums, (rows + 1) x (cols + 1);
    // reused between calls.
    mutable std::vector<int16_t> m_window;
    mutable std::vector<int64_t> m_sums, m_squares;
};

// Patches made after a call with false sum eight products a step even where
// the processor could take sixteen; for tests of both ways.
void AllowWidePatchStepsForTesting(bool allowed);

}  // namespace quenvale
