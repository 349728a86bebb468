// The direct correlation of prepared patches against OpenCV's normalised
// template matching (TM_CCOEFF_NORMED), on a table of patches and windows.
#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace quenvale
