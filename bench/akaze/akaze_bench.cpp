// Keypoint detection and description of whole frames and of one patch, and
// descriptor matching of 200 against 200 keypoints at several inlier shares.
// For one-core figures run under `taskset -c 0` (the descriptor loop is
// data-parallel).

#include "qcx_orvex/AKAZE-opencv/AKAZEMatching.h"
#include "qcx_orvex/AKAZE-opencv/newAKAZE.h"
#include "qcx_orvex/geometry/ransac.h"

#include "fixtures/KeypointScenes.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quenvale;

// Times keypoint detection on whole frames and on a small patch, and descriptor matching between
// two frames. One detector and one large scene are built on first use and shared by the
// benchmarks, which cut their inputs from that scene before the timed loop. For matching, the same
// detector describes two poses of the scene, and part of the second frame's descriptors is then
// overwritten to set the share of true matches.
const newAKAZE& Detector() {
    static const std::shared_ptr<newAKAZE> detector = quenvale::MakeMatcherDetector();
    return *detector;
}

const cv::Mat& Scene() {
    static const cv::Mat scene = fixtures::MakeTexturedScene(2400, 1500, 5, false);
    return scene;
}

void BM_DetectWholeFrame(benchmark::State& state) {
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Both sizes fit the scene from (100, 100): the larger ends at (2020, 1180) of 2400 x 1500.
    // The clone packs the rows, so the scene's row stride is gone.
    const cv::Mat frame = Scene()(cv::Rect(cv::Point(100, 100), size)).clone();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<cv::KeyPoint> kps;
        cv::Mat desc;
        Detector().DetectAndCompute(frame, kps, desc, false);
        found = kps.size();
        benchmark::DoNotOptimize(desc.data);
    }
    state.counters["keypoints"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectWholeFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_DetectPatch200(benchmark::State& state) {
    const cv::Mat frame = Scene()(cv::Rect(100, 100, 1280, 720));
    // Stays a view without a clone: it starts at (600, 300) of the scene and its rows keep the
    // scene's stride.
    const cv::Mat patch = frame(cv::Rect(500, 200, 200, 200));
    for (auto _ : state) {
        std::vector<cv::KeyPoint> kps;
        cv::Mat desc;
        Detector().DetectAndCompute(patch, kps, desc, true);
        benchmark::DoNotOptimize(desc.data);
    }
}
BENCHMARK(BM_DetectPatch200)->Unit(benchmark::kMicrosecond);

// Two frames of one scene, 200 keypoints each; `share` percent of frame 2's
// keypoints keep their true descriptors, the others get descriptors of
// unrelated scene points, so they match nothing consistent.
struct MatchInput {
    cv::Mat image1, image2;
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2;
};

MatchInput MakeMatchInput(int share) {
    MatchInput in;
    const cv::Size size(1280, 720);
    const fixtures::FramePose pose1{{1000, 700}, 0.0, 1.0};
    const fixtures::FramePose pose2{{1150, 730}, 0.4, 1.02};
    in.image1 = fixtures::CutFrame(Scene(), pose1, size);
    in.image2 = fixtures::CutFrame(Scene(), pose2, size);
    Detector().DetectAndCompute(in.image1, in.k1, in.d1, false);
    Detector().DetectAndCompute(in.image2, in.k2, in.d2, false);
    const cv::Mat other = fixtures::MakeTexturedScene(1280, 720, 99, false);
    std::vector<cv::KeyPoint> ko;
    cv::Mat dout;
    Detector().DetectAndCompute(other, ko, dout, false);
    const int n = in.d2.rows;
    for (int r = 0; r < n; ++r) {
        // The true rows form a prefix, cut by whole per cent: with n = 200 and share 90, row 179
        // gives 89 and stays, row 180 gives 90 and is replaced. Rows past the end of dout keep
        // their true descriptors.
        if ((r * 100) / n >= share && r < dout.rows) dout.row(r).copyTo(in.d2.row(r));
    }
    return in;
}

void BM_MatchDescriptors(benchmark::State& state) {
    const MatchInput in = MakeMatchInput(static_cast<int>(state.range(0)));
    int produced = 0;
    for (auto _ : state) {
        AKAZEImgData f1, f2;
        f1.image = &in.image1;
        f2.image = &in.image2;
        f2.slotIndex = 1;
        cv::Mat warp;
        // Puts the generator back before each match, so that every pass draws the same random
        // samples and does comparable work.
        ransac_testing::ResetThreadGenerator();
        produced = MatchAKAZEDescriptors(f1, f2, in.k1, in.k2, in.d1, in.d2, warp, false) ? 1 : 0;
        benchmark::DoNotOptimize(warp.data);
    }
    state.counters["warp"] = produced;
    state.counters["keypoints1"] = static_cast<double>(in.k1.size());
    state.counters["keypoints2"] = static_cast<double>(in.k2.size());
}
BENCHMARK(BM_MatchDescriptors)->Arg(90)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
