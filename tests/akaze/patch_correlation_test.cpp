// The direct correlation of prepared patches against OpenCV's normalised
// template matching (TM_CCOEFF_NORMED), on a table of patches and windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/PanoramaScenes.h"
#include "qcx_orvex/AKAZE-opencv/PatchCorrelation.h"

namespace quenvale {
namespace {

cv::Mat GreyTexture(double blurSigma, uint32_t seed) {
    cv::Mat t = fixtures::MakeNoisePanorama(200, 120, false, seed);
    if (t.channels() == 3) cv::cvtColor(t, t, cv::COLOR_BGR2GRAY);
    if (blurSigma > 0) cv::GaussianBlur(t, t, cv::Size(0, 0), blurSigma);
    return t;
}

struct CorrelationCase {
    const char* name;
    cv::Mat patch, window;
};

std::vector<CorrelationCase> Cases() {
    const cv::Mat print = GreyTexture(1.5, 5), fine = GreyTexture(0.0, 9);
    cv::Mat bars(33, 33, CV_8UC1);
    for (int x = 0; x < 33; ++x) bars.col(x).setTo(x % 4 < 2 ? 30 : 220);
    cv::Mat barWindow(65, 65, CV_8UC1);
    for (int x = 0; x < 65; ++x) barWindow.col(x).setTo(x % 4 < 2 ? 30 : 220);
    cv::Mat saturated = print(cv::Rect(10, 10, 45, 45)).clone();
    saturated.rowRange(0, 20).setTo(255);
    cv::Mat halfFlat = print(cv::Rect(60, 40, 45, 45)).clone();
    halfFlat(cv::Rect(0, 0, 45, 30)).setTo(128);
    cv::Mat darker;
    print(cv::Rect(20, 30, 45, 45)).convertTo(darker, CV_8U, 0.5, 10);
    return {
        {"PrintInItsOwnNeighbourhood", print(cv::Rect(26, 36, 33, 33)).clone(), print(cv::Rect(20, 30, 45, 45)).clone()},
        {"WideSearch", print(cv::Rect(100, 50, 33, 33)).clone(), print(cv::Rect(84, 34, 65, 65)).clone()},
        {"FineNoise", fine(cv::Rect(40, 40, 33, 33)).clone(), fine(cv::Rect(38, 38, 37, 37)).clone()},
        {"PatchFromAnotherPlace", print(cv::Rect(150, 70, 33, 33)).clone(), print(cv::Rect(20, 30, 45, 45)).clone()},
        {"GainAndOffsetChanged", print(cv::Rect(26, 36, 33, 33)).clone(), darker},
        {"ParallelBars", bars, barWindow},
        {"SaturatedRows", print(cv::Rect(16, 16, 33, 33)).clone(), saturated},
        {"FlatPartsOfTheWindow", print(cv::Rect(66, 46, 33, 33)).clone(), halfFlat},
        {"FlatPatch", cv::Mat(33, 33, CV_8UC1, cv::Scalar(90)), print(cv::Rect(0, 0, 45, 45)).clone()},
        {"FlatWindow", print(cv::Rect(26, 36, 33, 33)).clone(), cv::Mat(45, 45, CV_8UC1, cv::Scalar(200))},
        {"PatchAsLargeAsTheWindow", print(cv::Rect(5, 5, 33, 33)).clone(), print(cv::Rect(5, 5, 33, 33)).clone()},
        {"OddShapes", print(cv::Rect(30, 20, 17, 9)).clone(), print(cv::Rect(25, 15, 40, 21)).clone()},
    };
}

TEST(PatchCorrelation, MatchesTemplateMatchingWithinRounding) {
    for (const CorrelationCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        cv::Mat expected, actual;
        cv::matchTemplate(c.window, c.patch, expected, cv::TM_CCOEFF_NORMED);
        CorrelationPatch(c.patch).Correlate(c.window, actual);
        ASSERT_EQ(actual.type(), CV_32F);
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 2e-4);
        // The peak, where the refinement reads it, is the same placement.
        cv::Point expectedAt, actualAt;
        double expectedBest = 0, actualBest = 0;
        cv::minMaxLoc(expected, nullptr, &expectedBest, nullptr, &expectedAt);
        cv::minMaxLoc(actual, nullptr, &actualBest, nullptr, &actualAt);
        if (expectedBest > 0.85) {
            EXPECT_EQ(actualAt, expectedAt);
        }
    }
}

TEST(PatchCorrelation, OnePreparedPatchServesManyWindows) {
    const cv::Mat print = GreyTexture(1.5, 5);
    const CorrelationPatch patch(print(cv::Rect(80, 40, 33, 33)).clone());
    cv::Mat scores;
    for (const cv::Rect window : {cv::Rect(70, 30, 53, 53), cv::Rect(74, 34, 41, 41), cv::Rect(0, 0, 120, 100)}) {
        cv::Mat expected;
        cv::matchTemplate(print(window), print(cv::Rect(80, 40, 33, 33)), expected, cv::TM_CCOEFF_NORMED);
        patch.Correlate(print(window), scores);  // a view into the frame, not a copy
        ASSERT_EQ(scores.size(), expected.size());
        EXPECT_LE(cv::norm(scores, expected, cv::NORM_INF), 2e-4);
        EXPECT_FLOAT_EQ(scores.at<float>(40 - window.y, 80 - window.x), 1.0f);
    }
}

// The scores of one placement as the correlation first computed them: the
// products summed row by row into 64 bits, then normalised.
cv::Mat RowByRowScores(const cv::Mat& patch, const cv::Mat& window) {
    const int cols = patch.cols, rows = patch.rows;
    const double n = static_cast<double>(cols) * rows;
    double sum = 0, squares = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            sum += patch.at<uchar>(y, x);
            squares += double(patch.at<uchar>(y, x)) * patch.at<uchar>(y, x);
        }
    const double mean = sum / n;
    const double norm = std::sqrt(std::max(squares / n - mean * mean, 0.0) * n);
    cv::Mat scores(window.rows - rows + 1, window.cols - cols + 1, CV_32F);
    for (int py = 0; py < scores.rows; ++py)
        for (int px = 0; px < scores.cols; ++px) {
            int64_t cross = 0, windowSum = 0, windowSquares = 0;
            for (int y = 0; y < rows; ++y) {
                int32_t rowCross = 0;
                for (int x = 0; x < cols; ++x) {
                    const int v = window.at<uchar>(py + y, px + x);
                    rowCross += int32_t{patch.at<uchar>(y, x)} * v;
                    windowSum += v;
                    windowSquares += int64_t{v} * v;
                }
                cross += rowCross;
            }
            const double ws = double(windowSum), wq = double(windowSquares);
            double num = double(cross) - ws * mean;
            const double t = std::sqrt(std::max(wq - ws * ws / n, 0.0)) * norm;
            if (std::fabs(num) < t) num /= t;
            else if (std::fabs(num) < t * 1.125) num = num > 0 ? 1.0 : -1.0;
            else num = 0.0;
            scores.at<float>(py, px) = static_cast<float>(num);
        }
    return scores;
}

// The products of a placement are summed eight pixels at a time with the
// pixels past the last whole eight apart, or sixteen at a time over rows
// padded with zeros (which then read a few pixels past a row's end, and past
// the window's last pixel), and within 32 bits wherever the patch is small
// enough: the scores stay those of the row-by-row sums, bit for bit, for
// every width around the eights and sixteens and for a patch too large for
// 32-bit sums.
TEST(PatchCorrelation, ScoresEqualThoseOfRowByRowSums) {
    const cv::Mat print = GreyTexture(1.5, 5), fine = GreyTexture(0.0, 9);
    // 38,400 white pixels: products of 2.5e9, past 2^31.
    cv::Mat white(200, 200, CV_8UC1, cv::Scalar(255));
    white(cv::Rect(40, 40, 40, 40)).setTo(0);
    cv::Mat whiteWindow(204, 203, CV_8UC1, cv::Scalar(255));
    whiteWindow(cv::Rect(41, 43, 40, 40)).setTo(0);
    struct Case {
        const char* name;
        cv::Mat patch, window;
    } cases[] = {
        {"OneColumn", print(cv::Rect(30, 30, 1, 33)), print(cv::Rect(28, 26, 5, 41))},
        {"SevenColumns", fine(cv::Rect(30, 30, 7, 12)), fine(cv::Rect(25, 25, 19, 22))},
        {"EightColumns", print(cv::Rect(30, 30, 8, 33)), print(cv::Rect(24, 24, 20, 45))},
        {"NineColumns", fine(cv::Rect(30, 30, 9, 9)), fine(cv::Rect(26, 26, 17, 17))},
        {"FifteenColumns", print(cv::Rect(31, 30, 15, 10)), print(cv::Rect(27, 26, 23, 18))},
        {"SixteenColumns", fine(cv::Rect(30, 30, 16, 16)), fine(cv::Rect(22, 22, 32, 32))},
        {"SeventeenColumns", print(cv::Rect(30, 31, 17, 13)), print(cv::Rect(26, 27, 25, 21))},
        {"ThirtyTwoColumns", fine(cv::Rect(50, 40, 32, 20)), fine(cv::Rect(44, 34, 45, 33))},
        {"PatchAsWideAsTheWindow", print(cv::Rect(70, 40, 33, 33)), print(cv::Rect(70, 30, 33, 53))},
        {"RefinementPatch", print(cv::Rect(100, 50, 33, 33)), print(cv::Rect(84, 34, 65, 65))},
        {"FortyColumns", fine(cv::Rect(60, 40, 40, 21)), fine(cv::Rect(55, 35, 50, 31))},
        {"BrightPatchBeyond32BitSums", white, whiteWindow},
    };
    for (const bool wide : {true, false}) {
        AllowWidePatchStepsForTesting(wide);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? ", sixteen a step where possible" : ", eight a step"));
            cv::Mat actual;
            CorrelationPatch(c.patch.clone()).Correlate(c.window, actual);
            const cv::Mat expected = RowByRowScores(c.patch, c.window);
            ASSERT_EQ(actual.size(), expected.size());
            EXPECT_EQ(0, cv::norm(actual, expected, cv::NORM_INF));
        }
    }
    AllowWidePatchStepsForTesting(true);
}

// What the refinement reads of a search, its peak where it reaches the
// floor, its place and the scores beside it, is the same bit for bit when the
// placements that cannot reach the peak are cut short; every other placement
// holds its full score or the mark of one left out, which lies below the
// peak. On the table above (repeated bars tie at their peak; a flat window
// scores 0 everywhere), a search far from the patch's place, and a peak on
// the window's edge, for floors from none to nearly a perfect match, both
// ways of summing the products.
TEST(PatchCorrelation, SearchAboveAFloorKeepsThePeakAndItsNeighbours) {
    std::vector<CorrelationCase> cases = Cases();
    const cv::Mat print = GreyTexture(1.5, 5), other = GreyTexture(1.0, 13);
    cases.push_back(
        {"NoMatchInAWideSearch", print(cv::Rect(100, 50, 33, 33)).clone(), other(cv::Rect(84, 34, 65, 65))});
    cases.push_back({"PeakOnTheWindowsEdge", print(cv::Rect(60, 40, 33, 33)).clone(), print(cv::Rect(60, 30, 65, 65))});
    // Too large for 32-bit sums over the whole patch, not over its first rows.
    cv::Mat large(200, 200, CV_8UC1);
    cv::resize(print, large, large.size());
    cv::Mat largeWindow(204, 203, CV_8UC1, cv::Scalar(255));
    large(cv::Rect(0, 0, 200, 200)).copyTo(largeWindow(cv::Rect(2, 3, 200, 200)));
    cases.push_back({"PatchBeyond32BitSums", large, largeWindow});
    for (const bool wide : {true, false}) {
        AllowWidePatchStepsForTesting(wide);
        for (const CorrelationCase& c : cases)
            for (const float floor : {-1.0f, 0.0f, 0.5f, 0.85f, 0.99f})
                for (const bool narrowerFirst : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + ", floor " + std::to_string(floor) +
                                 (wide ? ", sixteen a step" : "") + (narrowerFirst ? ", after a narrower search" : ""));
                    const CorrelationPatch patch(c.patch);
                    cv::Mat full, above;
                    patch.Correlate(c.window, full);
                    if (narrowerFirst) {
                        // The refinement's wide search after its narrow one: the
                        // window less a margin, off centre where it can be.
                        const int mx = std::min(5, (c.window.cols - c.patch.cols) / 2);
                        const int my = std::min(3, (c.window.rows - c.patch.rows) / 2);
                        const cv::Rect inner(mx, my, c.window.cols - mx - std::max(0, mx - 1), c.window.rows - 2 * my);
                        cv::Mat narrower;
                        patch.CorrelateAbove(c.window(inner), floor, narrower);
                        patch.CorrelateAbove(c.window, floor, above, narrower, inner.tl());
                    } else {
                        patch.CorrelateAbove(c.window, floor, above);
                    }
                    ASSERT_EQ(above.size(), full.size());
                    double peak = 0;
                    cv::minMaxLoc(full, nullptr, &peak);
                    const bool reached = peak >= floor;
                    for (int y = 0; y < full.rows; ++y)
                        for (int x = 0; x < full.cols; ++x) {
                            const float a = above.at<float>(y, x), f = full.at<float>(y, x);
                            if (a == CorrelationPatch::kUnscored) {
                                EXPECT_TRUE(f < peak || !reached) << "at " << x << "," << y;
                                continue;
                            }
                            EXPECT_EQ(a, f) << "at " << x << "," << y;
                            if (!reached || f != peak) continue;
                            for (const cv::Point d :
                                 {cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)}) {
                                const cv::Point q(x + d.x, y + d.y);
                                if (q.x < 0 || q.y < 0 || q.x >= full.cols || q.y >= full.rows) continue;
                                EXPECT_EQ(above.at<float>(q), full.at<float>(q)) << "beside " << x << "," << y;
                            }
                        }
                    double abovePeak = 0;
                    cv::Point fullAt, aboveAt;
                    cv::minMaxLoc(full, nullptr, nullptr, nullptr, &fullAt);
                    cv::minMaxLoc(above, nullptr, &abovePeak, nullptr, &aboveAt);
                    if (reached) {
                        EXPECT_EQ(abovePeak, peak);
                        EXPECT_EQ(aboveAt, fullAt);
                    } else {
                        EXPECT_LT(abovePeak, floor);
                    }
                }
    }
    AllowWidePatchStepsForTesting(true);
}

// The prepared window is the thread's, shared by all patches: scores stay
// those of a fresh thread, bit for bit, after windows larger and smaller
// than the present one (a larger one leaves pixels and sums past the present
// one's end), and while other threads correlate windows of their own.
TEST(PatchCorrelation, PatchesShareOnlyTheirThreadsWindow) {
    const std::vector<CorrelationCase> cases = Cases();
    auto scoresOf = [](const CorrelationCase& c) {
        cv::Mat full, above;
        const CorrelationPatch patch(c.patch);
        patch.Correlate(c.window, full);
        patch.CorrelateAbove(c.window, 0.85f, above);
        cv::Mat both;
        cv::vconcat(full, above, both);
        return both;
    };
    std::vector<cv::Mat> fresh(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) std::thread([&, i] { fresh[i] = scoresOf(cases[i]); }).join();
    auto sameAsFresh = [&](size_t i, const cv::Mat& scores) {
        return scores.size() == fresh[i].size() && cv::norm(scores, fresh[i], cv::NORM_INF) == 0.0;
    };
    // The wide search's window first, then smaller ones, then back again.
    for (size_t k = 0; k < 2 * cases.size(); ++k) {
        const size_t i = k < cases.size() ? (1 + k) % cases.size() : 2 * cases.size() - 1 - k;
        EXPECT_TRUE(sameAsFresh(i, scoresOf(cases[i]))) << cases[i].name << ", step " << k;
    }
    std::vector<int> differing(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < differing.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < cases.size(); ++i) {
                    const size_t at = (i + t * 3) % cases.size();
                    if (!sameAsFresh(at, scoresOf(cases[at]))) ++differing[t];
                }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(differing, std::vector<int>(differing.size(), 0));
}

TEST(PatchCorrelation, UnusableInputGivesNoScores) {
    const cv::Mat print = GreyTexture(1.5, 5);
    cv::Mat scores(3, 3, CV_32F, cv::Scalar(7));
    CorrelationPatch(print(cv::Rect(0, 0, 33, 33))).Correlate(print(cv::Rect(0, 0, 32, 40)), scores);
    EXPECT_TRUE(scores.empty());
    cv::Mat colour;
    cv::cvtColor(print, colour, cv::COLOR_GRAY2BGR);
    EXPECT_TRUE(CorrelationPatch(colour(cv::Rect(0, 0, 33, 33))).Empty());
    EXPECT_TRUE(CorrelationPatch(cv::Mat()).Empty());
    CorrelationPatch().Correlate(print, scores);
    EXPECT_TRUE(scores.empty());
    scores.create(3, 3, CV_32F);
    CorrelationPatch(print(cv::Rect(0, 0, 33, 33))).CorrelateAbove(print(cv::Rect(0, 0, 40, 32)), 0.5f, scores);
    EXPECT_TRUE(scores.empty());
}

}  // namespace
}  // namespace quenvale
