// Speed of the warp estimators on generated match lists of a 1280 x 720 sweep.
#include <benchmark/benchmark.h>

#include <cmath>

#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/WarpMatFilter.h"
#include "qcx_orvex/ransac.h"

using namespace quenvale;

namespace {

// FindAffineMatRansac on 200 pairs; the argument is the inlier percentage.
void BM_FindAffineMatRansac(benchmark::State& state) {
    fixtures::MatchSetOptions options;
    options.pairs = 200;
    options.outlierRatio = 1.0 - state.range(0) / 100.0;
    options.noisePx = 0.5;
    const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), options);
    cv::Mat mask, errors;
    std::vector<cv::Point2d> s1, s2;
    ransac_testing::ResetThreadGenerator();
    int found = 0;
    for (auto _ : state) {
        found += FindAffineMatRansac(set.first, set.second, 1.5, mask, s1, s2, errors) ? 1 : 0;
        benchmark::DoNotOptimize(mask.data);
    }
    state.counters["found"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindAffineMatRansac)->Arg(90)->Arg(50)->Arg(10)->Unit(benchmark::kMicrosecond);

cv::Point ToInt(const cv::Point2d& p) { return cv::Point(int(std::lround(p.x)), int(std::lround(p.y))); }

// One contour record per pair, as the contour matching yields them: a 40 px
// square around each first-half point carried to its match.
std::vector<MatchedContour> ContourRecords(const fixtures::WarpMatchSet& set) {
    std::vector<MatchedContour> records;
    const cv::Point2d offsets[4] = {{-20, -20}, {20, -20}, {20, 20}, {-20, 20}};
    for (int i = 0; i < set.Count(); ++i) {
        MatchedContour r;
        r.imgWidth = fixtures::kFrameSize.width;
        r.imgHeight = fixtures::kFrameSize.height;
        const cv::Point2d p(set.first[i]), q(set.second[i]);
        const cv::Point2d shift = q - fixtures::ApplyWarp(set.warp, p);
        for (int k = 0; k < 4; ++k) {
            r.outlineInImg2[k] = ToInt(p + offsets[k]);
            r.outlineInImg1[k] = ToInt(fixtures::ApplyWarp(set.warp, p + offsets[k]) + shift);
        }
        r.outlineInImg2[4] = ToInt(p);
        r.outlineInImg1[4] = ToInt(q);
        records.push_back(r);
    }
    return records;
}

// CalcFilteredWarpMat with 10% outliers; the argument is the pair count, the
// second argument 1 for one contour record per pair (best fit), 0 for none
// (centre fit).
void BM_CalcFilteredWarpMat(benchmark::State& state) {
    fixtures::MatchSetOptions options;
    options.pairs = static_cast<int>(state.range(0));
    options.outlierRatio = 0.1;
    options.noisePx = 0.5;
    const fixtures::WarpMatchSet set = fixtures::MakeMatchSet(fixtures::TypicalAffine(), options);
    const std::vector<cv::Point2f> list = set.MatchPointList();
    const std::vector<MatchedContour> records = state.range(1) ? ContourRecords(set) : std::vector<MatchedContour>{};
    QVMatrix out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CalcFilteredWarpMat(list, out, records));
    }
}
BENCHMARK(BM_CalcFilteredWarpMat)
    ->ArgsProduct({{10, 20, 40}, {0, 1}})
    ->ArgNames({"pairs", "records"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
