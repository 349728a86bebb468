// Keypoint detector and upright descriptor: edge cases of image size and
// content, selection caps, colour/grey equivalence, the zero-filled levels.

#include "qcx_orvex/AKAZE-opencv/AKAZEDescriptors.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEEvolution.h"
#include "qcx_orvex/AKAZE-opencv/newAKAZE.h"

#include "fixtures/KeypointScenes.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <thread>

namespace {

using quenvale::newAKAZE;

// The parameter set of the system's only detector.
const newAKAZE& Detector() {
    static const std::shared_ptr<newAKAZE> detector = quenvale::MakeMatcherDetector();
    return *detector;
}

const cv::Mat& GreyScene() {
    static const cv::Mat scene = fixtures::MakeTexturedScene(1600, 1000, 11, false);
    return scene;
}

struct Detection {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

Detection Detect(const cv::Mat& image, bool patchMode) {
    Detection d;
    Detector().DetectAndCompute(image, d.keypoints, d.descriptors, patchMode);
    return d;
}

bool SameKeypoint(const cv::KeyPoint& a, const cv::KeyPoint& b) {
    return a.pt == b.pt && a.size == b.size && a.response == b.response && a.octave == b.octave &&
           a.angle == b.angle && a.class_id == b.class_id;
}

void ExpectIdentical(const Detection& a, const Detection& b) {
    ASSERT_EQ(a.keypoints.size(), b.keypoints.size());
    for (size_t i = 0; i < a.keypoints.size(); ++i)
        EXPECT_TRUE(SameKeypoint(a.keypoints[i], b.keypoints[i])) << "keypoint " << i;
    ASSERT_EQ(a.descriptors.size(), b.descriptors.size());
    EXPECT_EQ(0, cv::norm(a.descriptors, b.descriptors, cv::NORM_INF));
}

struct SizeCase {
    const char* name;
    int width, height;
    bool expectKeypoints;
};

class DetectorImageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DetectorImageSize, KeypointsOnlyFromFiftyTwoPixels) {
    const SizeCase& c = GetParam();
    // Several crops: a size that can give keypoints must give some somewhere.
    size_t total = 0;
    for (int k = 0; k < 30; ++k) {
        const cv::Mat view = GreyScene()(cv::Rect(40 + 30 * k, 60 + 20 * k, c.width, c.height));
        const Detection d = Detect(view, true);
        EXPECT_EQ(d.keypoints.size(), static_cast<size_t>(d.descriptors.rows));
        total += d.keypoints.size();
    }
    if (c.expectKeypoints) {
        EXPECT_GT(total, 0u);
    } else {
        EXPECT_EQ(total, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DetectorImageSize,
    ::testing::Values(SizeCase{"empty_width", 0, 0, false}, SizeCase{"tiny", 8, 8, false},
                      SizeCase{"side_51", 200, 51, false}, SizeCase{"width_51", 51, 200, false},
                      SizeCase{"side_52", 200, 52, true}, SizeCase{"side_60", 60, 60, true},
                      SizeCase{"patch_200", 200, 200, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(Detector, UniformAndUnsupportedImagesGiveNothing) {
    const struct {
        const char* name;
        cv::Mat image;
    } cases[] = {
        {"uniform grey", cv::Mat(720, 1280, CV_8UC1, cv::Scalar(128))},
        {"uniform colour", cv::Mat(300, 400, CV_8UC3, cv::Scalar(10, 200, 30))},
        {"16-bit", cv::Mat(300, 300, CV_16UC1, cv::Scalar(1000))},
        {"four channels", cv::Mat(300, 300, CV_8UC4, cv::Scalar(1, 2, 3, 4))},
        {"empty", cv::Mat()},
    };
    for (const auto& c : cases) {
        const Detection d = Detect(c.image, false);
        EXPECT_TRUE(d.keypoints.empty()) << c.name;
        EXPECT_EQ(0, d.descriptors.rows) << c.name;
    }
    // A request without descriptors leaves the output untouched.
    std::vector<cv::KeyPoint> kps;
    Detector().DetectAndCompute(GreyScene()(cv::Rect(0, 0, 300, 300)), kps, cv::noArray(), false);
    EXPECT_FALSE(kps.empty());
}

TEST(Detector, KeypointFieldsAndSelectionRules) {
    const Detection frame = Detect(GreyScene()(cv::Rect(100, 100, 1280, 720)), false);
    ASSERT_EQ(frame.keypoints.size(), 200u);
    for (size_t i = 0; i < frame.keypoints.size(); ++i) {
        const cv::KeyPoint& kp = frame.keypoints[i];
        EXPECT_EQ(kp.angle, -1.f);
        EXPECT_EQ(kp.class_id, 0);
        EXPECT_EQ(kp.octave, 1);
        EXPECT_EQ(kp.size, std::round(kp.size));
        EXPECT_GE(kp.size, 18.f);
        EXPECT_LE(kp.size, 54.f);
        EXPECT_GT(kp.response, 99.99999525f);
        // Whole frames keep strictly falling responses: equal ones are skipped.
        if (i > 0) {
            EXPECT_GT(frame.keypoints[i - 1].response, kp.response);
        }
    }
    // A patch keeps the 15 strongest of its sorted list.
    const cv::Mat patch = GreyScene()(cv::Rect(500, 300, 200, 200));
    const Detection few = Detect(patch, true);
    ASSERT_EQ(few.keypoints.size(), 15u);
    for (size_t i = 1; i < few.keypoints.size(); ++i)
        EXPECT_GE(few.keypoints[i - 1].response, few.keypoints[i].response);
}

TEST(Detector, AppendsToTheCallersList) {
    const cv::Mat patch = GreyScene()(cv::Rect(500, 300, 200, 200));
    std::vector<cv::KeyPoint> kps(1);
    cv::Mat desc;
    Detector().DetectAndCompute(patch, kps, desc, true);
    const Detection alone = Detect(patch, true);
    ASSERT_EQ(kps.size(), alone.keypoints.size() + 1);
    EXPECT_TRUE(SameKeypoint(kps[1], alone.keypoints[0]));
    EXPECT_EQ(desc.rows, alone.descriptors.rows);
}

TEST(Detector, GreyAndColourOfOneGreyContentAgree) {
    const cv::Mat grey = GreyScene()(cv::Rect(300, 100, 640, 480)).clone();
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    ExpectIdentical(Detect(grey, false), Detect(colour, false));
}

TEST(Detector, RepeatableAcrossRunsAndThreads) {
    // Odd sizes and sizes whose height and width mod 4 are 0 or 1: the search
    // of the top searched level then reads samples that no box position wrote.
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1281, 721), cv::Size(1283, 723)}) {
        const cv::Mat frame = GreyScene()(cv::Rect(cv::Point(37, 11), size));
        const Detection first = Detect(frame, false);
        Detection onThread;
        std::thread worker([&] { onThread = Detect(frame, false); });
        worker.join();
        ExpectIdentical(first, onThread);
        ExpectIdentical(first, Detect(frame.clone(), false));
    }
}

TEST(Detector, UnsampledResponsesAreZero) {
    const cv::Mat frame = GreyScene()(cv::Rect(0, 0, 1280, 720));
    const quenvale::AKAZEEvolution evolution = quenvale::BuildAKAZEEvolution(Detector(), frame);
    ASSERT_EQ(evolution.size(), 8u);
    // Level 7 (pattern 54, step 4): samples land on rows and columns 6 ..
    // 6 + (720 - 54) / 4; the row and column beyond, which the search of
    // level 6 reads, hold 0.
    const cv::Mat& top = evolution[7].response;
    ASSERT_EQ(top.size(), cv::Size(320, 180));
    const int lastRow = 6 + (720 - 54) / 4, lastCol = 6 + (1280 - 54) / 4;
    EXPECT_EQ(0, cv::countNonZero(top.rowRange(lastRow + 1, top.rows)));
    EXPECT_EQ(0, cv::countNonZero(top.colRange(lastCol + 1, top.cols)));
    EXPECT_GT(cv::countNonZero(top.row(lastRow)), 0);
}

// One sample of the Hessian box filter as first computed, sample by sample:
// the boxes of the 9-pixel pattern scaled to the level, their sums from the
// integral, float products summed in double.
float ReferenceResponse(const cv::Mat& integral, int x, int y, int patternSize) {
    struct Box {
        int x1, y1, x2, y2;
        float weight;
    };
    static const std::vector<Box> dxx = {{0, 2, 3, 7, 1.f}, {3, 2, 6, 7, -2.f}, {6, 2, 9, 7, 1.f}};
    static const std::vector<Box> dyy = {{2, 0, 7, 3, 1.f}, {2, 3, 7, 6, -2.f}, {2, 6, 7, 9, 1.f}};
    static const std::vector<Box> dxy = {{1, 1, 4, 4, 1.f}, {5, 1, 8, 4, -1.f}, {1, 5, 4, 8, -1.f}, {5, 5, 8, 8, 1.f}};
    const float ratio = static_cast<float>(patternSize) / 9;
    auto value = [&](const std::vector<Box>& boxes) {
        double d = 0.0;
        for (const Box& b : boxes) {
            const int x1 = cvRound(ratio * b.x1), y1 = cvRound(ratio * b.y1);
            const int x2 = cvRound(ratio * b.x2), y2 = cvRound(ratio * b.y2);
            const auto at = [&](int yy, int xx) { return uint32_t(integral.at<int32_t>(y + yy, x + xx)); };
            const uint32_t sum = at(y1, x1) + at(y2, x2) - at(y1, x2) - at(y2, x1);
            d += static_cast<float>(static_cast<int32_t>(sum)) * (b.weight / static_cast<float>((x2 - x1) * (y2 - y1)));
        }
        return static_cast<float>(d);
    };
    const float vxx = value(dxx), vyy = value(dyy), vxy = 0.9f * value(dxy);
    return vxx * vyy - vxy * vxy;
}

// The responses are sampled several at a time (four, or eight where the
// processor has AVX2): every sample of every sampled level equals the
// one-sample evaluation, to the bit, whatever number of samples a row holds
// (widths around multiples of four and of eight samples).
TEST(Detector, ResponsesEqualTheBoxFilterSampleBySample) {
    for (const int width : {64, 68, 72, 76, 80, 96, 100, 104, 108, 112, 116, 120, 124, 1280}) {
        SCOPED_TRACE(width);
        const cv::Mat grey = GreyScene()(cv::Rect(37, 11, width, 120));
        const quenvale::AKAZEEvolution evolution = quenvale::BuildAKAZEEvolution(Detector(), grey);
        int compared = 0, mismatches = 0;
        for (const quenvale::AKAZEEvolutionLevel& level : evolution) {
            if (!level.computed) continue;
            const int t = 1 << (level.octave + 1), L = level.patternSize, margin = (L / 2) / t;
            const int rows = static_cast<int>(static_cast<float>(grey.rows - L) * level.inverseStep + 1.f);
            const int cols = static_cast<int>(static_cast<float>(grey.cols - L) * level.inverseStep + 1.f);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j) {
                    ++compared;
                    const float expected = ReferenceResponse(evolution[0].integral, j * t, i * t, L);
                    if (level.response.at<float>(i + margin, j + margin) != expected) ++mismatches;
                }
        }
        EXPECT_GT(compared, 0);
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Detector, LargeFramesKeepExactBoxSums) {
    // 4000 x 2200 of white is 2.2e9 > 2^31: the integral wraps, the box sums
    // must not. A white frame with one dark disc finds the disc where a small
    // crop of the same content finds it.
    cv::Mat big(2200, 4000, CV_8UC1, cv::Scalar(255));
    cv::circle(big, cv::Point(3800, 2000), 12, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
    const Detection whole = Detect(big, false);
    const cv::Rect cropRect(3600, 1800, 400, 400);
    const Detection crop = Detect(big(cropRect).clone(), false);
    ASSERT_FALSE(crop.keypoints.empty());
    ASSERT_EQ(whole.keypoints.size(), crop.keypoints.size());
    for (size_t i = 0; i < crop.keypoints.size(); ++i) {
        EXPECT_EQ(whole.keypoints[i].pt, crop.keypoints[i].pt + cv::Point2f(3600, 1800));
        EXPECT_EQ(whole.keypoints[i].response, crop.keypoints[i].response);
    }
}

// The integral image as sums modulo 2^32, whether the library's integral
// makes it (every sum below 2^31) or the wrapping one (larger sums): the
// same values either side of the bound between them.
TEST(Detector, IntegralHoldsTheSumsModulo2To32) {
    struct Case {
        const char* name;
        cv::Mat grey;
    } cases[] = {
        {"TexturedFrame", GreyScene()(cv::Rect(0, 0, 1280, 720))},
        {"OnePixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(200))},
        {"WhiteAtTheLastSizeBelow2To31", cv::Mat(2, 4210752, CV_8UC1, cv::Scalar(255))},
        {"WhiteOnePixelPastIt", cv::Mat(1, 8421505, CV_8UC1, cv::Scalar(255))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quenvale::AKAZEEvolution evolution = quenvale::BuildAKAZEEvolution(Detector(), c.grey);
        ASSERT_FALSE(evolution.empty());
        const cv::Mat& integral = evolution[0].integral;
        ASSERT_EQ(integral.type(), CV_32S);
        ASSERT_EQ(integral.size(), cv::Size(c.grey.cols + 1, c.grey.rows + 1));
        // Exact sums row by row: sum(y, x) = sum(y - 1, x) + the row's running sum.
        std::vector<int64_t> above(size_t(c.grey.cols) + 1, 0);
        int mismatches = 0;
        for (int y = 0; y <= c.grey.rows; ++y) {
            int64_t running = 0;
            for (int x = 0; x <= c.grey.cols; ++x) {
                if (y > 0) {
                    if (x > 0) running += c.grey.at<uchar>(y - 1, x - 1);
                    above[size_t(x)] += running;
                }
                const int32_t expected = static_cast<int32_t>(static_cast<uint32_t>(uint64_t(above[size_t(x)])));
                if (integral.at<int32_t>(y, x) != expected) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// ---- Descriptor ----

TEST(Descriptor, GaussianWeightsFollowTheirFormula) {
    const float* g = quenvale::UprightDescriptorWeights();
    double sum = 0.0;
    for (int i = 0; i < 20; ++i) {
        sum += g[i];
        EXPECT_EQ(g[i], g[19 - i]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    const double sigma = 3.3f;
    EXPECT_NEAR(g[0] / g[9], std::exp(-(9.5 * 9.5 - 0.25) / (2 * sigma * sigma)), 1e-6);
}

TEST(Descriptor, RowsAreUnitOrZeroAndDependOnlyOnPositionAndSize) {
    cv::Mat image = GreyScene()(cv::Rect(0, 0, 400, 300)).clone();
    image(cv::Rect(0, 0, 150, 150)).setTo(77);  // a flat corner
    std::vector<cv::KeyPoint> kps = {
        cv::KeyPoint(60.f, 60.f, 30.f),      // inside the flat corner: zeros
        cv::KeyPoint(250.5f, 180.f, 42.f),   // textured
        cv::KeyPoint(2.f, 298.f, 54.f),      // at the border: clamped samples
        cv::KeyPoint(399.f, 0.f, 18.f),
        cv::KeyPoint(-30.f, 500.f, 30.f),    // outside: all border pixels
    };
    cv::Mat rows;
    quenvale::ComputeUprightDescriptors(image, kps, rows);
    ASSERT_EQ(rows.size(), cv::Size(64, 5));
    ASSERT_EQ(rows.type(), CV_32F);
    EXPECT_EQ(0, cv::countNonZero(rows.row(0)));
    for (int r = 1; r < 4; ++r) EXPECT_NEAR(cv::norm(rows.row(r)), 1.0, 1e-5) << r;

    std::vector<cv::KeyPoint> changed = kps;
    for (cv::KeyPoint& kp : changed) {
        kp.response = 123.f;
        kp.angle = 45.f;
        kp.octave = 3;
    }
    cv::Mat again;
    quenvale::ComputeUprightDescriptors(image, changed, again);
    EXPECT_EQ(0, cv::norm(rows, again, cv::NORM_INF));

    cv::Mat none;
    quenvale::ComputeUprightDescriptors(image, {}, none);
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 64);
    EXPECT_EQ(none.type(), CV_32F);
}

// The descriptor as first built: the keypoint's window copied out (rows
// along x, columns up the image, clamped) and resampled by cv::resize.
cv::Mat ReferenceRow(const cv::Mat& grey, const cv::KeyPoint& kp) {
    const float* g = quenvale::UprightDescriptorWeights();
    const int side = std::max(static_cast<int>(21.f * (kp.size * 1.2f / 9.f)), 1);
    const float offset = -static_cast<float>(side - 1) / 2.f;
    const int c0 = cvRound(kp.pt.x + offset), r0 = cvRound(kp.pt.y - offset);
    cv::Mat window(side, side, CV_8U);
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b)
            window.at<uchar>(a, b) = grey.at<uchar>(std::clamp(r0 - b, 0, grey.rows - 1), std::clamp(c0 + a, 0, grey.cols - 1));
    cv::Mat patch;
    cv::resize(window, patch, cv::Size(21, 21), 0, 0, cv::INTER_AREA);
    cv::Mat row(1, 64, CV_32F, cv::Scalar(0));
    float* r = row.ptr<float>();
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) {
            const float w = g[i] * g[j];
            const auto p = [&](int y, int x) { return static_cast<int>(patch.at<uchar>(y, x)); };
            const float dx = static_cast<float>(p(i, j + 1) - p(i, j) + p(i + 1, j + 1) - p(i + 1, j)) * w;
            const float dy = static_cast<float>(p(i + 1, j) - p(i, j) + p(i + 1, j + 1) - p(i, j + 1)) * w;
            float* cell = r + (i / 5) * 16 + (j / 5) * 4;
            cell[0] += dx;
            cell[1] += dy;
            cell[2] += std::fabs(dx);
            cell[3] += std::fabs(dy);
        }
    double squares = 0.0;
    for (int k = 0; k < 64; ++k) squares += static_cast<double>(r[k]) * r[k];
    row *= static_cast<float>(1.0 / (std::sqrt(squares) + DBL_EPSILON));
    return row;
}

// The window is resampled in place, without a copy and a resize per
// keypoint; the rows stay those of the copied and resized window, bit for
// bit, whatever the window's side (enlarged, kept, shrunk by a whole or a
// broken factor) and wherever it lies (inside, across the border).
TEST(Descriptor, RowsEqualThoseOfTheResampledWindow) {
    const cv::Mat image = GreyScene()(cv::Rect(0, 0, 640, 480)).clone();
    struct Case {
        const char* name;
        float size;  // window side int(2.8 x size)
    } cases[] = {
        {"enlarged (side 14)", 5.f},   {"kept (side 21)", 7.5f},     {"halved (side 42)", 15.f},
        {"thirds (side 63)", 22.5f},   {"quarters (side 84)", 30.f}, {"broken factor (side 56)", 20.f},
        {"broken factor (side 148)", 53.f}, {"wide (side 196)", 70.f}, {"very wide (side 280)", 100.f},
    };
    const cv::Point2f places[] = {{320.3f, 240.7f}, {3.f, 470.f}, {636.f, 2.f}, {-15.f, 240.f}};
    for (const Case& c : cases) {
        for (const cv::Point2f& at : places) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at.x) + ", " + std::to_string(at.y));
            const cv::KeyPoint kp(at, c.size);
            cv::Mat row;
            quenvale::ComputeUprightDescriptors(image, {kp}, row);
            EXPECT_EQ(0, cv::norm(row, ReferenceRow(image, kp), cv::NORM_INF));
        }
    }
}

TEST(Descriptor, ParallelAndSerialRowsAgree) {
    const Detection frame = Detect(GreyScene()(cv::Rect(0, 0, 1280, 720)), false);
    ASSERT_EQ(frame.keypoints.size(), 200u);
    // Rows one at a time (the serial path) equal the data-parallel rows.
    for (size_t k = 0; k < frame.keypoints.size(); k += 17) {
        cv::Mat one;
        quenvale::ComputeUprightDescriptors(GreyScene()(cv::Rect(0, 0, 1280, 720)),
                                            {frame.keypoints[k]}, one);
        EXPECT_EQ(0, cv::norm(one, frame.descriptors.row(static_cast<int>(k)), cv::NORM_INF));
    }
}

}  // namespace
