// ms per frame of StitchLastImage on 1280 x 720 colour frames moving along a
// wide panorama, at scale 0.5 and 1.0, over 100 frames. The per-frame time
// of frames 1..20 and 81..100 are reported as counters, to show that the
// cost stays flat along the sweep.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "fixtures/PanoramaScenes.h"
#include "qcx_orvex/canvas/SyncCanvas.h"
#include "synccanvas/SyncCanvasRig.h"

namespace {

constexpr int kFrames = 100;
constexpr int kStepPx = 40;  // frame pixels between frames, along the sweep

void BM_StitchLastImage(benchmark::State& state) {
    const float scale = float(state.range(0)) / 100.0f;
    const cv::Size frame(1280, 720);
    const cv::Mat pano = fixtures::MakeNoisePanorama(frame.width + kStepPx * kFrames, frame.height, false, 3);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(pano(cv::Rect(i * kStepPx, 0, frame.width, frame.height)).clone());
    double early = 0, late = 0, total = 0;
    for (auto _ : state) {
        synccanvas::Rig rig(scale);
        for (int i = 0; i < kFrames; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            rig.Add(frames[size_t(i)], fixtures::Translation(i * kStepPx, (i % 5) - 2));
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            total += ms;
            if (i >= 1 && i <= 20) early += ms;
            if (i > 80) late += ms;
        }
    }
    const double runs = double(state.iterations());
    state.counters["ms_per_frame"] = total / runs / kFrames;
    state.counters["ms_frames_1_20"] = early / runs / 20;
    state.counters["ms_frames_81_100"] = late / runs / 20;
}
BENCHMARK(BM_StitchLastImage)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

// One growth of the synchronous canvas by a 2000-pixel step on the right, as
// a long sweep along a shelf meets it: a colour canvas 3000 high, painted in a
// band of 600 rows over its whole width (the rest unfilled). Arg: width
// before the growth. The fresh-canvas variant is the reference of a second
// canvas of the grown size, filled and given the painted part: the old and
// the new canvas are then held at once.
constexpr int kCanvasRows = 3000, kPaintedRows = 600, kGrowthPx = 2000;

// The canvas before the growth, its painted band filled.
std::unique_ptr<quenvale::SyncCanvasMatrix> PaintedCanvas(int cols, cv::Rect& painted) {
    auto canvas = std::make_unique<quenvale::SyncCanvasMatrix>(kCanvasRows, cols, CV_8UC3);
    painted = cv::Rect(0, 1000, cols, kPaintedRows);
    canvas->m_mat(painted).setTo(cv::Scalar(10, 20, 30));
    return canvas;
}

void BM_CanvasGrowthInPlace(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        cv::Rect painted;
        auto canvas = PaintedCanvas(int(state.range(0)), painted);
        state.ResumeTiming();
        benchmark::DoNotOptimize(canvas->Grow(0, kGrowthPx, 0, 0, painted));
    }
}
BENCHMARK(BM_CanvasGrowthInPlace)->Arg(5000)->Arg(11000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CanvasGrowthIntoFreshCanvas(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        cv::Rect painted;
        auto canvas = PaintedCanvas(int(state.range(0)), painted);
        state.ResumeTiming();
        quenvale::QVMatrix grown(kCanvasRows, canvas->Cols() + kGrowthPx, CV_8UC3, cv::Scalar::all(0));
        quenvale::FillCanvasBackground(grown, CV_8UC3);
        canvas->m_mat(painted).copyTo(grown.m_mat(painted));
        benchmark::DoNotOptimize(grown.Data());
    }
}
BENCHMARK(BM_CanvasGrowthIntoFreshCanvas)->Arg(5000)->Arg(11000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
