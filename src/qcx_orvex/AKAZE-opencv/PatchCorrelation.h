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

    // Correlate for a caller that reads only the highest score, where it lies
    // and the scores beside it, and only where that score reaches `floor`:
    // a placement is left at kUnscored once the rows summed so far and a
    // bound on the rest (the Cauchy-Schwarz inequality over the deviations
    // from the rest's own mean) show that it stays below `floor` or below a
    // score already found. The highest score, every placement that holds it
    // and the four neighbours of each are those of Correlate, bit for bit,
    // where that score reaches `floor`; every other placement holds its
    // score or kUnscored.
    // `known`: the scores CorrelateAbove gave with the same floor for a
    // window inside this one whose first placement is placement `knownAt`
    // here; they are taken as they are (a placement left out there lies
    // below that search's peak, which this one holds too).
    void CorrelateAbove(const cv::Mat& window, float floor, cv::Mat& scores, const cv::Mat& known = cv::Mat(),
                        cv::Point knownAt = cv::Point()) const;
    static constexpr float kUnscored = -2.0f;

private:
    // A window widened to 16 bits and its box sums (defined with the code).
    struct Window;
    // The calling thread's window, which all patches share: a frame
    // correlates hundreds of patches, a few windows each, and buffers of
    // their own would be allocated and cleared for every few windows.
    static Window& ThreadWindow();
    // Widens `window` into `prepared` and fills its box sums; the
    // placements' count in each direction.
    cv::Size PrepareWindow(const cv::Mat& window, Window& prepared) const;
    // Sum of patch x window products over patch rows [first, last) of the
    // placement at (px, py) of the prepared window.
    int64_t Cross(const Window& window, int px, int py, int first, int last) const;
    // Window sum and sum of squares over patch rows [first, last) of a
    // placement of the prepared window.
    int64_t WindowBox(const std::vector<int64_t>& table, const Window& window, int px, int py, int first,
                      int last) const;
    float ScoreOf(const Window& window, int64_t cross, int px, int py) const;

    int m_cols = 0, m_rows = 0;
    std::vector<int16_t> m_pixels;  // row by row
    double m_sum = 0.0;             // of the pixels
    double m_deviationNorm = 0.0;   // sqrt of the sum of squared deviations from the mean
    bool m_flat = false;
    // Rows after which CorrelateAbove bounds a placement, and per such row
    // the deviations from the patch mean of the rows below it: the root of
    // their squares' sum and their sum.
    std::vector<int> m_checkRows;
    std::vector<double> m_restNorm, m_restSum;
    // The pixels again with each row padded by zeros to a multiple of 16
    // columns, for sixteen products a step; empty where the processor or the
    // patch's size does not allow it.
    std::vector<int16_t> m_padded;
    int m_paddedCols = 0;
};

// Patches made after a call with false sum eight products a step even where
// the processor could take sixteen; for tests of both ways.
void AllowWidePatchStepsForTesting(bool allowed);

}  // namespace quenvale
