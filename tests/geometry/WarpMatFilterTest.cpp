// Warp fitting from match-point lists: centre fit, best fit with scoring and
// voting, the filtered entry, and their steps.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/WarpMatFilter.h"

using namespace quenvale;
using namespace quenvale::warp_filter_steps;

namespace {

// The OpenCV conversion asserts a 3x3 matrix, so an empty or wrongly sized result stops the test
// here instead of being compared.
cv::Matx33d ToMatx(const QVMatrix& m) {
    return cv::Matx33d(m.m_mat);
}

// Every cell holds 7, which no finished fit can produce: an affine result ends in the row 0, 0, 1.
// One changed cell is enough for IsUntouched to notice.
QVMatrix Untouched() {
    return QVMatrix(3, 3, CV_64F, cv::Scalar(7));
}
bool IsUntouched(const QVMatrix& m) {
    // The row count is tested first because a matrix that was released has no cell different from
    // 7 and must still count as touched.
    return m.Rows() == 3 && cv::countNonZero(m.m_mat != 7) == 0;
}

cv::Point ToInt(const cv::Point2d& p) {
    // Rounds to the nearest pixel. A plain cast would cut towards zero and could move a carried
    // point by almost a whole pixel.
    return cv::Point(int(std::lround(p.x)), int(std::lround(p.y)));
}

// The default seed is fixed, so tests that call this twice with equal arguments work on the same
// pairs. The ratio is a share of the pairs: 0.125 of 8 pairs is one outlier.
fixtures::WarpMatchSet Set(int pairs, double outlierRatio = 0.0, uint64_t seed = 3) {
    fixtures::MatchSetOptions options;
    options.pairs = pairs;
    options.outlierRatio = outlierRatio;
    options.seed = seed;
    return fixtures::MakeMatchSet(fixtures::TypicalAffine(), options);
}

// The centre fit computed apart from the library: trimmed mean over every
// triple whose first-half points are not nearly collinear at 8 degrees.
bool ReferenceCentreFit(const std::vector<cv::Point2f>& list, cv::Matx33d& out) {
    // The list holds all first points, then all their partners, so pair i is list[i] with list[n +
    // i].
    const int n = static_cast<int>(list.size() / 2);
    std::vector<std::vector<double>> coefficients(6);
    // Keeping i < j < k visits each unordered triple once: 4 triples for 4 pairs, 1140 for 20.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                const cv::Point2f src[3] = {list[i], list[j], list[k]};
                const cv::Point2f dst[3] = {list[n + i], list[n + j], list[n + k]};
                // Three points close to a line leave the affine system nearly singular, and its
                // huge coefficients would spoil the mean. Only the source side is tested, since
                // that is the side that gets inverted.
                if (IsNearlyCollinear({src[0], src[1], src[2]}, 8)) continue;
                const cv::Mat m = cv::getAffineTransform(src, dst);
                // c runs over the 2x3 matrix row by row: c = 4 is row 1, column 1.
                for (int c = 0; c < 6; ++c) coefficients[c].push_back(m.at<double>(c / 3, c % 3));
            }
    // Three pairs would yield one triple and thus a fit, so the count is checked on its own. The
    // six lists grow together, so looking at the first one suffices. The output is not written
    // before this point.
    if (n < 4 || coefficients[0].empty()) return false;
    // Supplies the bottom row 0, 0, 1, as the loop fills only the upper two rows.
    out = cv::Matx33d::eye();
    for (int c = 0; c < 6; ++c) {
        std::vector<double>& v = coefficients[c];
        // Each coefficient is sorted separately, so the six means may come from different triples
        // and the result need not equal the transform of a single triple.
        std::sort(v.begin(), v.end());
        // Integer division: 4 values lose one at each end, 3 lose none. At least half the values
        // remain, so the divisor below cannot be zero.
        const size_t q = v.size() / 4;
        double sum = 0;
        for (size_t i = q; i < v.size() - q; ++i) sum += v[i];
        out(c / 3, c % 3) = sum / double(v.size() - 2 * q);
    }
    return true;
}

}  // namespace

// Holds all entry points to one failure contract: return -1 and leave the caller's matrix as it
// was. Three pairs are too few, and on a line each triple is degenerate however many pairs there
// are.
TEST(WarpFitFailureTest, TooFewOrCollinearPairsLeaveTheOutputUntouched) {
    const fixtures::WarpMatchSet three = Set(3);
    const fixtures::WarpMatchSet line4 = fixtures::MakeCollinearMatchSet(fixtures::TypicalAffine(), 4);
    const fixtures::WarpMatchSet line12 = fixtures::MakeCollinearMatchSet(fixtures::TypicalAffine(), 12);
    struct Case {
        const char* name;
        // A reference, so the sets above must outlive the table.
        const fixtures::WarpMatchSet& set;
    };
    const Case cases[] = {{"three pairs", three}, {"four collinear pairs", line4}, {"twelve collinear pairs", line12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<cv::Point2f> list = c.set.MatchPointList();
        const std::vector<MatchedContour> records = fixtures::MakeContourRecords(c.set);
        // Each call gets its own sentinel matrix, so a write by one call cannot be blamed on
        // another.
        QVMatrix centre = Untouched(), best = Untouched(), filtered = Untouched(), filteredWithRecords = Untouched();
        EXPECT_EQ(CalcAffineMatForCenterDist(list, centre), -1);
        EXPECT_EQ(CalcBestAffineMat(list, best, records), -1);
        EXPECT_EQ(CalcFilteredWarpMat(list, filtered, {}), -1);
        EXPECT_EQ(CalcFilteredWarpMat(list, filteredWithRecords, records), -1);
        EXPECT_TRUE(IsUntouched(centre));
        EXPECT_TRUE(IsUntouched(best));
        EXPECT_TRUE(IsUntouched(filtered));
        EXPECT_TRUE(IsUntouched(filteredWithRecords));
    }
}

TEST(WarpFitRecoveryTest, CleanListsRecoverTheWarpWithinHalfAPixel) {
    struct Case {
        const char* name;
        int pairs;
        bool withRecords;  // records select the best fit, none the centre fit
    };
    // The counts sit around the switches: 9 and 10 pairs lie on either side of the second averaged
    // centre fit, and 5 contour records are the smallest number that selects the best fit.
    const Case cases[] = {
        {"4 pairs, centre fit", 4, false},   {"9 pairs, centre fit", 9, false}, {"10 pairs, centre fit", 10, false},
        {"40 pairs, centre fit", 40, false}, {"5 pairs, best fit", 5, true},    {"8 pairs, best fit", 8, true},
        {"9 pairs, best fit", 9, true},      {"12 pairs, best fit", 12, true},  {"20 pairs, best fit", 20, true},
        {"40 pairs, best fit", 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixtures::WarpMatchSet set = Set(c.pairs);
        QVMatrix out;
        // ASSERT rather than EXPECT, because the lines below read cells of a matrix that exists
        // only after success.
        ASSERT_EQ(
            CalcFilteredWarpMat(set.MatchPointList(), out,
                                c.withRecords ? fixtures::MakeContourRecords(set) : std::vector<MatchedContour>{}),
            1);
        ASSERT_EQ(out.m_mat.size(), cv::Size(3, 3));
        EXPECT_EQ(out.m_mat.at<double>(2, 0), 0.0);
        EXPECT_EQ(out.m_mat.at<double>(2, 2), 1.0);
        // The error is judged by how far points land apart, not by coefficients: an error of 0.001
        // in a linear term already moves a point 1000 px out by a whole pixel.
        EXPECT_LT(fixtures::MaxCornerDistance(ToMatx(out), set.warp), 0.5);
    }
}

TEST(WarpFitRecoveryTest, CentreFitWithOutliersFollowsItsDefinition) {
    // The centre fit rejects nothing, so it is held to its definition
    // (computed apart above), not to a distance from the true warp.
    struct Case {
        const char* name;
        int pairs;
        double outlierRatio;
    };
    const Case cases[] = {{"8 pairs, 1 outlier", 8, 0.125},
                          {"20 pairs, 10%", 20, 0.1},
                          {"20 pairs, 20%", 20, 0.2},
                          {"30 pairs, 30%", 30, 0.3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<cv::Point2f> list = Set(c.pairs, c.outlierRatio).MatchPointList();
        cv::Matx33d expected;
        ASSERT_TRUE(ReferenceCentreFit(list, expected));
        // The size counts both halves, so more than 18 means ten pairs or more. 8 pairs give 16
        // entries and a single fit. 20 pairs give 40, and the expectation becomes the mean of the
        // fit over all pairs and the fit over the boundary pairs.
        if (list.size() > 18) {
            std::vector<cv::Point2f> outer;
            FilterMatchPoints(list, outer);
            cv::Matx33d second;
            ASSERT_TRUE(ReferenceCentreFit(outer, second));
            expected = (expected + second) * 0.5;
        }
        QVMatrix out;
        ASSERT_EQ(CalcFilteredWarpMat(list, out, {}), 1);
        // NORM_INF takes the largest difference of a single cell. The small tolerance only allows
        // for rounding between two separate computations.
        EXPECT_LT(cv::norm(ToMatx(out) - expected, cv::NORM_INF), 1e-9);
    }
}

TEST(WarpFitRecoveryTest, BestFitVotesOutAFewOutliers) {
    // With 20 pairs or more and 10% outliers the scoring, voting and tail cut
    // leave only candidates of clean triples, on every seed tried. (Heavier
    // contamination is beyond the design: its trimmed means then drift by
    // pixels to tens of pixels.)
    for (int pairs : {20, 40}) {
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(testing::Message() << pairs << " pairs, seed " << seed);
            // With 2 of 20 pairs wrong, 816 of the 1140 triples are clean, about 72%, and 4 of 40
            // gives nearly the same share. The dirty remainder is what scoring and voting have to
            // remove before the mean is taken.
            const fixtures::WarpMatchSet set = Set(pairs, 0.1, seed);
            QVMatrix out;
            ASSERT_EQ(CalcFilteredWarpMat(set.MatchPointList(), out, fixtures::MakeContourRecords(set)), 1);
            EXPECT_LT(fixtures::MaxCornerDistance(ToMatx(out), set.warp), 0.5);
        }
    }
}

// The outliers matter here: on clean pairs the fit over all pairs and the fit over the boundary
// pairs would nearly agree, and the test could not tell an average from a single fit.
TEST(FilteredWarpMatTest, NinePairsFitOnceTenPairsAverageTwoFits) {
    const std::vector<cv::Point2f> nine = Set(9, 0.2, 5).MatchPointList();
    QVMatrix once, direct;
    ASSERT_EQ(CalcFilteredWarpMat(nine, once, {}), 1);
    ASSERT_EQ(CalcAffineMatForCenterDist(nine, direct), 1);
    // Exactly zero is required, since nine pairs must take the same path as the direct call with
    // no averaging on top.
    EXPECT_EQ(cv::norm(once.m_mat, direct.m_mat, cv::NORM_INF), 0.0);

    const std::vector<cv::Point2f> ten = Set(10, 0.2, 5).MatchPointList();
    std::vector<cv::Point2f> outer;
    FilterMatchPoints(ten, outer);
    QVMatrix all, outerFit, averaged;
    ASSERT_EQ(CalcAffineMatForCenterDist(ten, all), 1);
    ASSERT_EQ(CalcAffineMatForCenterDist(outer, outerFit), 1);
    ASSERT_EQ(CalcFilteredWarpMat(ten, averaged, {}), 1);
    // Here the average is formed a second time by the test, so the last bits may differ.
    EXPECT_LT(cv::norm(averaged.m_mat, (all.m_mat + outerFit.m_mat) * 0.5, cv::NORM_INF), 1e-12);
}

TEST(FilteredWarpMatTest, LinePairsDoNotCountTowardsTheBestFit) {
    const fixtures::WarpMatchSet set = Set(8, 0.25, 9);
    const std::vector<cv::Point2f> list = set.MatchPointList();
    std::vector<MatchedContour> lines(20);
    for (MatchedContour& r : lines) r.type = 3;
    std::vector<MatchedContour> fourContours = fixtures::MakeContourRecords(set);
    // Four is one below the limit. With the 20 line records added there are 24 records in all, so
    // a plain count of records would wrongly choose the best fit.
    fourContours.resize(4);
    fourContours.insert(fourContours.end(), lines.begin(), lines.end());
    QVMatrix centre;
    ASSERT_EQ(CalcAffineMatForCenterDist(list, centre), 1);
    for (const auto& records : {lines, fourContours}) {
        QVMatrix out;
        ASSERT_EQ(CalcFilteredWarpMat(list, out, records), 1);
        EXPECT_EQ(cv::norm(out.m_mat, centre.m_mat, cv::NORM_INF), 0.0);
    }
    // Five contour records select the best fit, which scores and prunes.
    QVMatrix best;
    ASSERT_EQ(CalcFilteredWarpMat(list, best, fixtures::MakeContourRecords(set)), 1);
    // The 25% outliers keep the two fits apart. On a clean set they could agree, and this check
    // would say nothing about which one ran.
    EXPECT_GT(cv::norm(best.m_mat, centre.m_mat, cv::NORM_INF), 0.0);
}

TEST(BestAffineMatTest, FiveOrSixPairsAverageEveryTripleUnscored) {
    // Five pairs give 10 triples and six give 20. When none is rejected, the trimmed mean keeps 6
    // of the 10, or 10 of the 20.
    for (int pairs : {5, 6}) {
        SCOPED_TRACE(pairs);
        const fixtures::WarpMatchSet set = Set(pairs, 0.2, 21);
        const std::vector<cv::Point2f> list = set.MatchPointList();
        std::vector<cv::Matx23d> warps;
        for (int i = 0; i < pairs; ++i)
            for (int j = i + 1; j < pairs; ++j)
                for (int k = j + 1; k < pairs; ++k) {
                    const cv::Point2f src[3] = {list[i], list[j], list[k]};
                    const cv::Point2f dst[3] = {list[pairs + i], list[pairs + j], list[pairs + k]};
                    // The best fit demands 20 degrees where the centre fit is content with 8, so
                    // the expected triples must be chosen with the stricter limit.
                    if (!IsNearlyCollinear({src[0], src[1], src[2]}, 20))
                        warps.emplace_back(cv::getAffineTransform(src, dst));
                }
        QVMatrix withRecords, withoutRecords;
        ASSERT_EQ(CalcBestAffineMat(list, withRecords, fixtures::MakeContourRecords(set)), 1);
        ASSERT_EQ(CalcBestAffineMat(list, withoutRecords, {}), 1);
        // The expectation uses the library's own trimmed mean, so this checks which triples enter
        // it. TrimmedMeanTest checks the mean itself.
        EXPECT_LT(cv::norm(ToMatx(withRecords) - TrimmedMeanWarp(warps), cv::NORM_INF), 1e-12);
        // Equal results with and without records show that no score took part at these counts.
        EXPECT_EQ(cv::norm(withRecords.m_mat, withoutRecords.m_mat, cv::NORM_INF), 0.0);
    }
}

TEST(TrimmedMeanTest, DropsAQuarterAtEachEnd) {
    // The coefficients are multiples of v or constants, so the expected means follow from the mean
    // of v: 6 gives 3 x 6 = 18 at (0, 2). The negative one sorts in the opposite direction.
    auto warpWith = [](double v) { return cv::Matx23d(v, 2 * v, 3 * v, -v, 0, 1); };
    const cv::Matx33d three = TrimmedMeanWarp({warpWith(1), warpWith(2), warpWith(6)});
    EXPECT_DOUBLE_EQ(three(0, 0), 3.0);  // nothing dropped
    EXPECT_DOUBLE_EQ(three(1, 0), -3.0);
    // Given out of order, so the mean has to sort before it drops 1 and 100.
    const cv::Matx33d four = TrimmedMeanWarp({warpWith(10), warpWith(1), warpWith(2), warpWith(100)});
    EXPECT_DOUBLE_EQ(four(0, 0), 6.0);  // 2 and 10 kept
    EXPECT_DOUBLE_EQ(four(0, 2), 18.0);
    EXPECT_DOUBLE_EQ(four(1, 0), -6.0);  // sorted per coefficient
    EXPECT_EQ(cv::Matx13d(four(2, 0), four(2, 1), four(2, 2)), cv::Matx13d(0, 0, 1));
}

TEST(ScoreAffineCandidatesTest, ScoresOnlyUnscoredSortsAndShifts) {
    const fixtures::WarpMatchSet set = Set(6);
    const std::vector<MatchedContour> records = fixtures::MakeContourRecords(set);
    const cv::Matx23d exact(set.warp(0, 0), set.warp(0, 1), set.warp(0, 2), set.warp(1, 0), set.warp(1, 1),
                            set.warp(1, 2));
    cv::Matx23d shifted = exact;
    shifted(0, 2) += 30;  // each square carried 30 px aside: partial overlaps
    cv::Matx23d far = exact;
    far(1, 2) += 500;  // no overlap at all
    // The third index differs in each candidate and serves as its label, because scoring reorders
    // the list.
    std::vector<AffineCandidate> c{
        {far, {0, 1, 2}, 0.0}, {shifted, {0, 1, 3}, 0.0}, {exact, {0, 1, 4}, 0.0}, {far, {0, 1, 5}, 250.0}};
    ScoreAffineCandidates(records, c);
    // Exact: 6 records x 100; shifted: 6 x 25 (10 of 40 px overlap); far: 0;
    // the stored 250 is kept; then everything minus the lowest (0).
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].indices[2], 4);
    EXPECT_DOUBLE_EQ(c[0].score, 600.0);
    EXPECT_EQ(c[1].indices[2], 5);
    EXPECT_DOUBLE_EQ(c[1].score, 250.0);
    EXPECT_EQ(c[2].indices[2], 3);
    // The wider margin allows for carried corners that fall between pixels, where the nominal 10
    // of 40 px overlap is not met exactly.
    EXPECT_NEAR(c[2].score, 150.0, 15.0);
    EXPECT_EQ(c[3].indices[2], 2);
    EXPECT_EQ(c[3].score, 0.0);
    // Scored candidates are not rescored with other records.
    const std::vector<AffineCandidate> before = c;
    ScoreAffineCandidates({}, c);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].score, before[i].score);
}

TEST(ScoreAffineCandidatesTest, ContourTermIsDampedFromEightDegreesOn) {
    // One square record; the candidate rotates the Img2 square about its
    // centre before placing it, so only the angle term differs.
    MatchedContour r;
    r.imgWidth = 1280;
    r.imgHeight = 720;
    const cv::Point sq[4] = {{400, 300}, {600, 300}, {600, 500}, {400, 500}};
    std::copy(sq, sq + 4, r.outlineInImg1);
    std::copy(sq, sq + 4, r.outlineInImg2);
    r.outlineInImg1[4] = r.outlineInImg2[4] = {500, 400};
    struct Case {
        const char* name;
        double degrees;
        double factor;
    };
    const Case cases[] = {{"7 degrees", 7.0, 1.0}, {"8 degrees", 8.0, 0.92}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In OpenCV a positive angle turns counter-clockwise on screen, so the minus sign turns
        // clockwise. The pivot is the square's centre, which keeps the carried square in place.
        const cv::Mat rot = cv::getRotationMatrix2D({500, 400}, -c.degrees, 1.0);
        const cv::Matx23d warp(rot);
        cv::Point2f carried[4];
        for (int k = 0; k < 4; ++k) {
            const cv::Matx21d p = warp * cv::Matx31d(sq[k].x, sq[k].y, 1);
            carried[k] = cv::Point2f(float(p(0)), float(p(1)));
        }
        int angle = -1;
        // At 7 degrees each corner moves about 13 px on one axis and 11 on the other, beyond the
        // tolerance of 10. The square is therefore not taken as a copy, and the overlap comes from
        // the area.
        const double overlap = CalcQuadOverlapScore(sq, carried, 10, 10, angle);
        EXPECT_EQ(angle, int(c.degrees));
        // A second, far-off candidate scores 0, so the rotated one keeps its term.
        std::vector<AffineCandidate> candidates{{warp, {0, 1, 2}, 0.0},
                                                {cv::Matx23d(1, 0, 5000, 0, 1, 0), {0, 1, 3}, 0.0}};
        ScoreAffineCandidates({r}, candidates);
        EXPECT_NEAR(candidates[0].score, overlap * c.factor, 1e-9);
    }
}

TEST(QuadOverlapScoreTest, Table) {
    // In the rows below the tolerance is 5: offsets of 4 pass directly, while an offset of 7
    // passes only at 1.5 x 5 = 7.5. The half-covered square scores about 50.9 instead of 50,
    // because the truncated area 9828 is the divisor.
    const cv::Point q1[4] = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};
    struct Case {
        const char* name;
        std::vector<cv::Point2f> w;
        double overlap;
        int angle;
    };
    const Case cases[] = {
        {"exact copy", {{100, 100}, {200, 100}, {200, 200}, {100, 200}}, 100, 0},
        {"within tolerance", {{104, 96}, {204, 104}, {196, 196}, {104, 204}}, 100, 0},
        // Six of eight coordinates close: recounted with 1.5 x the tolerance.
        {"six close, seven at 1.5x", {{100, 100}, {200, 100}, {200, 200}, {107, 207}}, 100, 0},
        // 100 x 50 of the 100 x 100 square, whose integer Heron area is
        // 2 x trunc(sqrt(170 * 70 * 70 * 29)) = 9828.
        {"half covered", {{100, 150}, {200, 150}, {200, 250}, {100, 250}}, 5000.0 * 100 / 9828, 0},
        {"disjoint", {{300, 300}, {400, 300}, {400, 400}, {300, 400}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no row expects, so a call that forgets to write the angle is caught.
        int angle = -1;
        EXPECT_NEAR(CalcQuadOverlapScore(q1, c.w.data(), 5, 5, angle), c.overlap, 1e-9);
        EXPECT_EQ(angle, c.angle);
    }
    // An Img1 quad of no area (from data) overlaps nothing instead of dividing by 0.
    const cv::Point flat[4] = {{100, 100}, {200, 100}, {200, 100}, {100, 100}};
    const cv::Point2f w[4] = {{50, 50}, {250, 50}, {250, 250}, {50, 250}};
    int angle = -1;
    EXPECT_EQ(CalcQuadOverlapScore(flat, w, 1, 1, angle), 0.0);
}

TEST(LineCornerScoreTest, ExactCarryScoresNearlyFullAndDegenerateLinesDoNotFail) {
    // An L corner at (300, 200) in Img2 with lines to the right and down,
    // carried by the typical warp to Img1.
    const cv::Matx33d w = fixtures::TypicalAffine();
    const cv::Matx23d warp(w(0, 0), w(0, 1), w(0, 2), w(1, 0), w(1, 1), w(1, 2));
    // Points 0 and 1 span the line to the right, 2 and 3 the line down, and 4 repeats the corner.
    const cv::Point img2[5] = {{300, 200}, {500, 200}, {300, 200}, {300, 400}, {300, 200}};
    MatchedContour r;
    r.type = 2;
    r.imgWidth = 1280;
    r.imgHeight = 720;
    for (int k = 0; k < 5; ++k) {
        r.cornerPointsInImg2[k] = img2[k];
        // Records hold whole pixels, so even the exact warp misses these points by up to half a
        // pixel per axis. That is why the score is only required to be positive.
        r.cornerPointsInImg1[k] = ToInt(fixtures::ApplyWarp(w, cv::Point2d(img2[k])));
    }
    r.lineValues = {2, 92, 0, 90};
    // The second candidate has a zero linear part and sends every point to (5, 5).
    std::vector<AffineCandidate> c{{warp, {0, 1, 2}, 0.0}, {cv::Matx23d(0, 0, 5, 0, 0, 5), {0, 1, 3}, 0.0}};
    ScoreAffineCandidates({r}, c);
    ASSERT_EQ(c[0].indices[2], 2);
    // The collapsing candidate carries both lines onto a point: no crossing,
    // no corner angle, and still a finite score.
    EXPECT_TRUE(std::isfinite(c[0].score));
    EXPECT_GT(c[0].score, 0.0);
    EXPECT_EQ(c[1].score, 0.0);
}

TEST(FilterMatchPointsTest, KeepsTheBoundaryPairsInWalkOrder) {
    const std::vector<cv::Point2f> first{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}};
    std::vector<cv::Point2f> list = first;
    // Each partner lies 100 px to the right of its point, so a pair torn apart would show up in
    // the expected list.
    for (const cv::Point2f& p : first) list.push_back(p + cv::Point2f(100, 0));
    std::vector<cv::Point2f> out;
    FilterMatchPoints(list, out);
    // The inner point (5, 5) goes and takes its partner (105, 5) with it, leaving four pairs in
    // the same two-half layout.
    const std::vector<cv::Point2f> expected{{0, 0},   {10, 0},  {10, 10},  {0, 10},
                                            {100, 0}, {110, 0}, {110, 10}, {100, 10}};
    EXPECT_EQ(out, expected);

    // Fewer than five pairs: the list is taken as it is.
    const std::vector<cv::Point2f> four{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    out.clear();
    FilterMatchPoints(four, out);
    EXPECT_EQ(out, four);
}

TEST(OrderBySpreadTest, ReordersWholePairsFarApartFirst) {
    const fixtures::WarpMatchSet set = Set(15, 0.2, 4);
    std::vector<cv::Point2f> list = set.MatchPointList();
    OrderMatchPointsBySpread(list);
    const int n = set.Count();
    // A permutation of whole pairs.
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
        // Exact comparison of floats works because reordering copies points and computes nothing.
        const auto it = std::find(set.first.begin(), set.first.end(), list[i]);
        ASSERT_NE(it, set.first.end());
        const int original = int(it - set.first.begin());
        // The partner must have moved to the same new position, otherwise the pair is broken.
        EXPECT_EQ(list[n + i], set.second[original]);
        ++seen[original];
    }
    // Each original index has to occur exactly once, which rules out lost and doubled pairs
    // together.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n);
    // First the second-half point farthest from the centroid, then the one
    // farthest from it.
    cv::Point2f centroid(0, 0);
    for (const cv::Point2f& p : set.second) centroid += p * (1.0f / n);
    // The slack covers float rounding in the centroid summed above.
    for (const cv::Point2f& p : set.second) EXPECT_LE(cv::norm(p - centroid), cv::norm(list[n] - centroid) + 1e-3);
    // Starts at 2 because position 0 is the reference point and position 1 the supposed farthest.
    // The slack of 1.5 px lets near ties fall either way.
    for (int i = 2; i < n; ++i) EXPECT_LE(cv::norm(list[n + i] - list[n]), cv::norm(list[n + 1] - list[n]) + 1.5);
}

TEST(WarpFitHostileInputTest, NonFiniteAndHugePointsDoNotBreakTheFits) {
    fixtures::WarpMatchSet set = Set(24, 0.1, 8);
    const float nan = std::nanf("");
    // The bad values hit both halves of the list: NaN and infinity among the first points, 1e30
    // among the partners, which is finite but far outside the range of int.
    set.first[3] = {nan, 5};
    set.second[7] = {1e30f, -1e30f};
    set.first[11] = {std::numeric_limits<float>::infinity(), 0};
    // Built from an undamaged set with the same seed, so the records match the pairs and only the
    // two changes below are hostile.
    std::vector<MatchedContour> records = fixtures::MakeContourRecords(Set(24, 0.1, 8));
    // The difference of these two coordinates does not fit into an int.
    records[2].outlineInImg1[1] = {INT_MAX, INT_MIN};
    records[5].lineValues = {nan};
    records[5].type = 2;
    // The first round offers records and so aims at the best fit; the empty list selects the
    // centre fit.
    for (const auto& r : {records, std::vector<MatchedContour>{}}) {
        QVMatrix out = Untouched();
        const int result = CalcFilteredWarpMat(set.MatchPointList(), out, r);
        // Either outcome is accepted, as the bad pairs may or may not leave enough to fit. What
        // must hold is the contract: 1 comes with a 3x3 matrix, anything else with an untouched
        // output.
        if (result == 1) {
            EXPECT_EQ(out.m_mat.size(), cv::Size(3, 3));
        } else {
            EXPECT_TRUE(IsUntouched(out));
        }
    }
}
