// Tile offload and reload (the block store's disk traffic) and frame loading.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/TileFile.h"

namespace {

cv::Mat Picture(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    return m;
}

std::string TempFolder() {
    char tmpl[] = "/tmp/orvex_bench_XXXXXX";
    return mkdtemp(tmpl);
}

void BM_TileWriteAndReload(benchmark::State& state) {
    const cv::Mat tile = Picture(200, 200);
    const std::string folder = TempFolder();
    const std::string path = folder + "/0-0.bmp";
    cv::Mat back;
    for (auto _ : state) {
        if (!quenvale::WriteTileBmp(tile, path.c_str())) state.SkipWithError("write failed");
        if (quenvale::ReadTileBmp(path.c_str(), back) != 0) state.SkipWithError("read failed");
        unlink(path.c_str());
    }
    rmdir(folder.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 200 * 600);
}
BENCHMARK(BM_TileWriteAndReload)->Unit(benchmark::kMicrosecond);

void BM_LoadFrame(benchmark::State& state, const char* extension) {
    const cv::Mat frame = Picture(1920, 1080);
    const std::string folder = TempFolder();
    const std::string path = folder + "/frame." + extension;
    if (!quenvale::SaveMatToImageFile(frame, false, path.c_str())) {
        state.SkipWithError("save failed");
        return;
    }
    cv::Mat out;
    for (auto _ : state)
        if (quenvale::LoadImageFileToMat(path.c_str(), out) != 0) state.SkipWithError("load failed");
    unlink(path.c_str());
    rmdir(folder.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK_CAPTURE(BM_LoadFrame, Bmp1080p, "bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrame, Png1080p, "png")->Unit(benchmark::kMillisecond);

}  // namespace
