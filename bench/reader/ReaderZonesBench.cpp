// The zone step alone on camera-like 1280 x 720 frames with 20 labels
// (1.65 px per module, blur 1.0) or none: milliseconds per frame on one core
// and the zones found. Run one variant per process, pinned:
//   OPENCV_FOR_THREADS_NUM=1 taskset -c 2 ./build/bin/reader_zones_bench --benchmark_filter=/20
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/ReaderFeatures.h"

namespace {

void BM_FindBarcodeZones(benchmark::State& state) {
  using namespace quenvale::qcx;
  orvex::fixtures::CameraFrameOptions o;
  o.seed = 21;
  o.labelCount = static_cast<int>(state.range(0));
  o.jpegQuality = 85;
  const cv::Mat grey = orvex::fixtures::RenderCameraFrame(o).image;
  // One finder for all frames, as a reader instance keeps it.
  ZoneFinder finder;
  std::vector<BarcodeZone> zones;
  for (auto _ : state) {
    finder.Find(grey, ZoneOptions(), &zones);
    benchmark::DoNotOptimize(zones.data());
  }
  state.counters["zones"] = static_cast<double>(zones.size());
  state.counters["cvThreads"] = cv::getNumThreads();
}
BENCHMARK(BM_FindBarcodeZones)->Arg(20)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
