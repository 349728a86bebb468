// Speed of the warp estimators on generated match lists of a 1280 x 720 sweep.
#include <benchmark/benchmark.h>

#include <cmath>

#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/geometry/ransac.h"
#include "qcx_orvex/match/WarpMatFilter.h"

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
    const std::vector<MatchedContour> records =
        state.range(1) ? fixtures::MakeContourRecords(set) : std::vector<MatchedContour>{};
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
