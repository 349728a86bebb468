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

// Saves the frame as a file of this extension, then reads it into a frame
// matrix once per iteration, as an append by file does.
void LoadFrameFile(benchmark::State& state, const cv::Mat& frame, const char* extension) {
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

void BM_LoadFrame(benchmark::State& state, const char* extension) { LoadFrameFile(state, Picture(1920, 1080), extension); }
BENCHMARK_CAPTURE(BM_LoadFrame, Bmp1080p, "bmp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrame, Png1080p, "png")->Unit(benchmark::kMillisecond);

// A camera-like 1280 x 720 frame: smooth shading, edges and sensor noise, so
// that the PNG compresses as a photographed frame does (random pixels do not).
cv::Mat CameraLikeFrame(int channels) {
    cv::Mat frame(720, 1280, CV_8UC3);
    cv::RNG rng(7);
    for (int y = 0; y < frame.rows; ++y) {
        cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.cols; ++x) {
            const int shade = 60 + (x * 120) / frame.cols + (y * 50) / frame.rows;
            const int stripe = ((x / 23) % 3 == 0 && (y / 40) % 2 == 0) ? -45 : 0;
            for (int c = 0; c < 3; ++c)
                row[x][c] = cv::saturate_cast<uint8_t>(shade + stripe + 12 * c + rng.uniform(-6, 7));
        }
    }
    if (channels == 3) return frame;
    cv::Mat grey(frame.rows, frame.cols, CV_8UC1);
    cv::extractChannel(frame, grey, 1);
    return grey;
}

// The figure per 1280 x 720 frame.
void BM_LoadFrame720p(benchmark::State& state, const char* extension, int channels) {
    LoadFrameFile(state, CameraLikeFrame(channels), extension);
}
BENCHMARK_CAPTURE(BM_LoadFrame720p, PngColour, "png", 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrame720p, PngGrey, "png", 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFrame720p, BmpColour, "bmp", 3)->Unit(benchmark::kMillisecond);

}  // namespace
