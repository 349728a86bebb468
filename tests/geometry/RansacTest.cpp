/*
 * Checks FindAffineMatRansac from the outside: its success flag, inlier mask, reported sample
 * pairs and per-pair errors. Estimate collects these outputs in a RansacRun, and the fixture puts
 * the calling thread's random generator back to its start state before each test. Because of that
 * reset the drawn samples are repeatable, so they can be compared with a cv::RNG reference or with
 * earlier runs. The threaded tests rely on each thread having a generator of its own, and join
 * their workers before reading what these wrote.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/geometry/ransac.h"

using namespace quenvale;

namespace {

// The mask and errors are single rows with one column per input pair; sample1[i] and sample2[i]
// are the two ends of the same sampled pair.
struct RansacRun {
    bool ok = false;
    cv::Mat mask;
    std::vector<cv::Point2d> sample1, sample2;
    cv::Mat errors;
};

// The default threshold of 1.5 gives the limit 1.5 * 1.5 = 2.25 that the tests below compare
// errors with.
RansacRun Estimate(const std::vector<cv::Point2f>& p1, const std::vector<cv::Point2f>& p2, double threshold = 1.5) {
    RansacRun r;
    r.ok = FindAffineMatRansac(p1, p2, threshold, r.mask, r.sample1, r.sample2, r.errors);
    return r;
}

std::vector<bool> MaskAsFlags(const cv::Mat& mask) {
    std::vector<bool> flags;
    for (int i = 0; i < mask.cols; ++i) flags.push_back(mask.at<uchar>(0, i) != 0);
    return flags;
}

class RansacTest : public ::testing::Test {
protected:
    // The generator keeps its state between estimations on a thread, so without this reset the
    // expected samples would depend on which tests ran earlier.
    void SetUp() override { ransac_testing::ResetThreadGenerator(); }
};

}  // namespace

TEST_F(RansacTest, ThreePairsAreOneIterationOnTheWholeInput) {
    const std::vector<cv::Point2f> p1{{0, 0}, {100, 0}, {0, 100}};
    const std::vector<cv::Point2f> p2{{10, 5}, {110, 5}, {10, 105}};
    const RansacRun r = Estimate(p1, p2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(cv::countNonZero(r.mask), 3);
    ASSERT_EQ(r.sample1.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // With three pairs the sample is the input itself, in input order; the small whole-number
        // coordinates convert from float to double exactly.
        EXPECT_EQ(r.sample1[i], cv::Point2d(p1[i]));
        EXPECT_EQ(r.sample2[i], cv::Point2d(p2[i]));
    }
    // No sample is drawn for three pairs.
    EXPECT_EQ(ransac_testing::ThreadGeneratorState(), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(RansacTest, GeneratorIsOpenCvsMultiplyWithCarryFromSeedMinusOne) {
    // An exact set ends after its first model, so the sample reported is the
    // first one drawn: indices draw % n, repeats drawn again.
    const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), {/*pairs=*/40});
    const RansacRun r = Estimate(set.first, set.second);
    ASSERT_TRUE(r.ok);
    cv::RNG reference(0xFFFFFFFFFFFFFFFFull);
    std::vector<int> expected;
    while (expected.size() < 3) {
        // The cast selects cv::RNG's unsigned draw, which also advances its state. Taking the
        // remainder on unsigned values keeps the index in 0..39; on a signed draw it could be
        // negative.
        const int idx = static_cast<int>(static_cast<unsigned>(reference) % 40u);
        if (std::find(expected.begin(), expected.end(), idx) == expected.end()) expected.push_back(idx);
    }
    ASSERT_EQ(r.sample1.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.sample1[i], cv::Point2d(set.first[expected[i]])) << "slot " << i;
    // Equal states mean the same number of draws: a repeated index still consumes one, and an
    // iteration beyond the first would have moved the state further.
    EXPECT_EQ(ransac_testing::ThreadGeneratorState(), reference.state);
}

TEST_F(RansacTest, InliersRecoverTheWarpUnderOutliers) {
    struct Case {
        const char* name;
        double outlierRatio;
    };
    const Case cases[] = {{"clean", 0.0}, {"10pct", 0.1}, {"20pct", 0.2}, {"30pct", 0.3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::MatchSetOptions options;
        options.pairs = 120;
        options.outlierRatio = c.outlierRatio;
        options.noisePx = 0.3;
        options.seed = 7;
        const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), options);
        const RansacRun r = Estimate(set.first, set.second);
        ASSERT_TRUE(r.ok);
        // cv::Size takes width first, so this asks for one row with a column per pair.
        ASSERT_EQ(r.mask.size(), cv::Size(set.Count(), 1));
        ASSERT_EQ(r.errors.size(), cv::Size(set.Count(), 1));
        ASSERT_EQ(r.errors.type(), CV_32F);
        const std::vector<bool> inliers = MaskAsFlags(r.mask);
        for (int i = 0; i < set.Count(); ++i) {
            if (set.isOutlier[i]) {
                EXPECT_FALSE(inliers[i]) << "outlier " << i << " taken";
            }
            // The equivalence must hold in both directions, so mask and errors have to describe
            // the same model. The limit itself counts as inside.
            EXPECT_EQ(inliers[i], r.errors.at<float>(0, i) <= 2.25f) << "pair " << i;
        }
        const int kept = cv::countNonZero(r.mask);
        // Integer arithmetic rounds the bound down: with 36 outliers among 120 pairs it is 84 * 9
        // / 10 = 75.
        EXPECT_GE(kept, (set.Count() - set.OutlierCount()) * 9 / 10);
        // Refitting on the flagged pairs alone tests the mask rather than the three-pair model: a
        // few wrong inliers would pull the fitted corners away from the true warp.
        const cv::Matx33d fit = fixtures::FitAffineLeastSquares(set.first, set.second, inliers);
        EXPECT_LT(fixtures::MaxCornerDistance(fit, set.warp), 2.0);
    }
}

TEST_F(RansacTest, FailuresLeaveTheOnesMaskAndTheOutputsUntouched) {
    // A value that none of the inputs contains, so a cleared, resized or overwritten sample vector
    // shows up in the comparison.
    const cv::Point2d untouched(-7, -7);
    struct Case {
        const char* name;
        std::vector<cv::Point2f> p1, p2;
        // The mask follows the length of the first list: four columns when the lists hold four and
        // three points.
        int maskCols;
    };
    const fixtures::WarpMatchSet line = fixtures::MakeCollinearMatchSet(fixtures::TypicalAffine(), 12);
    const Case cases[] = {
        {"two pairs", {{0, 0}, {5, 5}}, {{1, 1}, {6, 6}}, 2},
        {"collinear first points", line.first, line.second, 12},
        {"lengths differ", {{0, 0}, {50, 0}, {0, 50}, {9, 9}}, {{0, 0}, {50, 0}, {0, 50}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2d> s1{untouched}, s2{untouched};
        cv::Mat errors(1, 1, CV_32F, cv::Scalar(42));
        // The mask starts empty, so on failure the call still has to allocate it and fill it with
        // nonzero entries, unlike the other outputs.
        cv::Mat mask;
        EXPECT_FALSE(FindAffineMatRansac(c.p1, c.p2, 1.5, mask, s1, s2, errors));
        EXPECT_EQ(mask.size(), cv::Size(c.maskCols, 1));
        EXPECT_EQ(cv::countNonZero(mask), c.maskCols);
        EXPECT_EQ(s1, std::vector<cv::Point2d>{untouched});
        EXPECT_EQ(s2, std::vector<cv::Point2d>{untouched});
        EXPECT_EQ(errors.at<float>(0, 0), 42.0f);
    }
}

TEST_F(RansacTest, ThresholdIsComparedSquared) {
    // Six pairs follow a shift exactly; pair 6 lies 2.0 px off it and pair 7
    // 2.3 px off. At threshold 1.5 the limit is 2.25 px.
    std::vector<cv::Point2f> p1{{0, 0}, {400, 0}, {0, 300}, {400, 300}, {200, 100}, {100, 250}, {300, 200}, {50, 50}};
    std::vector<cv::Point2f> p2;
    for (const cv::Point2f& p : p1) p2.push_back(p + cv::Point2f(20, 10));
    // Each offset is along one axis, so the distance from the shift equals the offset itself.
    p2[6].x += 2.0f;
    p2[7].y += 2.3f;
    const RansacRun r = Estimate(p1, p2);
    ASSERT_TRUE(r.ok);
    // An error of 2.0 exceeds the plain threshold of 1.5 but not 2.25, so this pair is what tells
    // the squared limit from the unsquared one.
    EXPECT_EQ(r.mask.at<uchar>(0, 6), 1);
    EXPECT_EQ(r.mask.at<uchar>(0, 7), 0);
    // The stored error is the distance in pixels, not its square, which would be 4.0 here.
    EXPECT_NEAR(r.errors.at<float>(0, 6), 2.0f, 1e-4);
    EXPECT_NEAR(r.errors.at<float>(0, 7), 2.3f, 1e-4);
}

TEST_F(RansacTest, EqualInlierCountsPreferTheLowerErrorSumEvenWhenLater) {
    // Pairs 0..2 follow the identity, pair 3 is 0.5 px off along (1,1), pair 4
    // is a gross outlier. From the reset generator the samples over five pairs
    // are {0,4,3}, {1,2,0}, {3,0,4}, {1,4,3}, {3,1,0}, {3,0,1}, {0,4,1}, ...
    // {1,2,0} gives four inliers with error sum 0.71 (pair 3); the later
    // {3,1,0} also gives four, with sum 0.35 (pair 2 lies closer to pair 0),
    // and must replace it. Once four of five are inliers the limit is 7.
    const float d = 0.5f / std::sqrt(2.0f);
    const std::vector<cv::Point2f> p1{{0, 0}, {100, 0}, {0, 50}, {100, 100}, {50, 300}};
    const std::vector<cv::Point2f> p2{{0, 0}, {100, 0}, {0, 50}, {100 + d, 100 + d}, {90, 250}};
    const RansacRun r = Estimate(p1, p2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(cv::countNonZero(r.mask), 4);
    EXPECT_EQ(r.mask.at<uchar>(0, 4), 0);
    std::vector<cv::Point2d> sample = r.sample1;
    // The order within a sample depends on the draws, so it is sorted by row, then column. The key
    // x + 1000 * y is unambiguous here as x stays far below 1000: the keys are 0, 100 and 100100.
    std::sort(sample.begin(), sample.end(),
              [](cv::Point2d a, cv::Point2d b) { return a.x + 1e3 * a.y < b.x + 1e3 * b.y; });
    const std::vector<cv::Point2d> expected{{0, 0}, {100, 0}, {100, 100}};
    EXPECT_EQ(sample, expected);
    // The model through pairs 0, 1 and 3 moves a point by d * y / 100 in both coordinates. Pair 2
    // has y = 50, so it is off by d / 2 each way, a length of 0.25.
    EXPECT_NEAR(r.errors.at<float>(0, 2), 0.25f, 1e-3);
    EXPECT_NEAR(r.errors.at<float>(0, 3), 0.0f, 1e-3);
}

TEST_F(RansacTest, SuccessiveEstimationsOnAThreadContinueOneSequence) {
    const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), {/*pairs=*/60});
    const RansacRun first = Estimate(set.first, set.second);
    const RansacRun second = Estimate(set.first, set.second);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    // The second run starts from the state the first one left, so its winning sample differs
    // although the input is the same.
    EXPECT_NE(first.sample1, second.sample1);

    ransac_testing::ResetThreadGenerator();
    EXPECT_EQ(Estimate(set.first, set.second).sample1, first.sample1);

    // A new thread starts its own sequence from the start state.
    RansacRun onOtherThread;
    // The worker never calls the reset, so matching the first run shows that its generator begins
    // in the start state. Capturing by reference works because the thread is joined before the
    // result is read.
    std::thread worker([&] { onOtherThread = Estimate(set.first, set.second); });
    worker.join();
    EXPECT_EQ(onOtherThread.sample1, first.sample1);
}

TEST_F(RansacTest, ConcurrentThreadsEachFollowTheirOwnSequence) {
    // Matcher threads estimate at once: each must see the sequence a lone
    // thread sees, whatever the others draw.
    fixtures::MatchSetOptions options;
    options.pairs = 80;
    options.outlierRatio = 0.4;
    const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), options);
    std::vector<std::vector<cv::Point2d>> expected;
    // The second and third entries depend on how many draws the runs before them used, so the
    // comparison covers the continuation of a sequence as well as its start.
    for (int k = 0; k < 3; ++k) expected.push_back(Estimate(set.first, set.second).sample1);

    constexpr int kThreads = 4;
    // One slot per thread exists before the workers start. Each worker appends only to its own
    // slot, so the outer vector is never resized while they run and no lock is needed.
    std::vector<std::vector<std::vector<cv::Point2d>>> seen(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value since the loop changes it while workers run; by
        // reference, two workers could write to one slot.
        workers.emplace_back([&, t] {
            for (int k = 0; k < 3; ++k) seen[t].push_back(Estimate(set.first, set.second).sample1);
        });
    }
    for (std::thread& w : workers) w.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
}
