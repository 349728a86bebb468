// RenderTile throughput: megapixels of destination tile per second, one
// core, bilinear from a frame. Each iteration renders one 200 x 200 tile
// from scratch (the tile is reset to the unfilled colour, since a render
// only paints pixels that are still unfilled).
#include <benchmark/benchmark.h>

#include "fixtures/PanoramaScenes.h"
#include "qcx_orvex/canvas/BlockImage.h"

namespace {

using quenvale::BlockImage;
using quenvale::MappingInfo;
using quenvale::QVMatrix;

// args: perspective (0/1), grey (0/1), scale in percent.
void BM_RenderTileFromImage(benchmark::State& state) {
    const bool perspective = state.range(0) != 0, gray = state.range(1) != 0;
    const float scale = float(state.range(2)) / 100.0f;
    const QVMatrix frame(fixtures::MakeNoisePanorama(1280, 720, gray, 1));
    // A slight rotation (and a perspective part): the frame's pixels land
    // between reference pixels everywhere.
    cv::Matx33d warp(0.998, -0.052, 12.3, 0.052, 0.998, 7.7, 0, 0, 1);
    if (perspective) warp = cv::Matx33d(0.998, -0.052, 12.3, 0.052, 0.998, 7.7, 1e-5, -2e-5, 1);
    MappingInfo info;
    info.warpMat.Reset(new QVMatrix(cv::Mat(warp)));
    BlockImage canvas(200, 200, scale, gray);
    canvas.ExtendGrid(0, 2, 0, 2);
    // Tile (1, 1) lies inside the frame at both scales.
    auto& tile = canvas.m_blockImgs[1][1];
    for (auto _ : state) {
        state.PauseTiming();
        tile.isUntouched = true;
        state.ResumeTiming();
        benchmark::DoNotOptimize(canvas.RenderTileFromImage(1, 1, frame, info));
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(state.iterations()) * 200 * 200 / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RenderTileFromImage)
    ->ArgNames({"persp", "grey", "scale%"})
    ->ArgsProduct({{0, 1}, {0, 1}, {50, 100}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
