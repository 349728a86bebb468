// A long synchronous sweep end to end: 1000 frames of 1280 x 720 appended by
// buffer to one instance with MaxThreadNumber 1, FunctionalMode 0 and
// ScanPathMode 0, then the final results. Only the public C interface is
// used. It shows whether memory stays flat and the time per frame stays
// level over a sweep far longer than the standard one. Two sweeps:
//   wide   along a shelf four times as long as the standard one
//          (ShelfSceneForSweep: 24400 x 900, 163 labels) at the standard
//          sweep's pace: about 530 frames are kept and the mosaic grows to
//          about 10,800 x 600 pixels (its canvas to 13000 x 3000)
//   slow   along the standard shelf (6000 x 900, 40 labels) with the camera
//          at a fifth of the standard pace: most frames are judged
//          redundant and taken back; the mosaic stays at the standard size
//
// Frames are rendered outside the timed region, just before their append;
// the time of a frame is the wall time of its QOX_AppendNewFrameByBuffer
// call alone. Counters (ms and MB unless named otherwise):
//   median_ms, p95_ms, p95_over_median   per appended frame, all 1000
//   max_ms, max_frame, max_over_median   the slowest frame (canvas growth shows here)
//   over_3x_median   frames slower than 3 x the median
//   mean_20_39_ms, mean_180_199_ms, late_over_early, mean_980_999_ms, last_over_early
//   peak_rss_MB      VmHWM from just before the instance is created to its
//                    destruction (results included); counts the fixture's scene
//                    (wide: 63 MB colour, 84 MB in a grey run) and one frame
//   base_rss_MB      VmRSS just before the instance is created
//   rss_growth_MB    peak_rss_MB - base_rss_MB: the stitcher's own share
//   rss_300_MB       VmRSS after frame 300; rss_end_MB after the last frame
//   rss_growth_after_300_pct   (rss_end_MB / rss_300_MB - 1) x 100
//   rss_max_after_300_pct      the same for the highest VmRSS sampled every
//                    10 frames from frame 300 on
//   peak_reset       1 when the kernel reset VmHWM before the run
//   append_errors, first_error_code, first_error_frame   appends that failed
//   labels_found (scene labels whose text was read), label_count, barcodes,
//   distinct_texts, segment_frames, mosaic_width, mosaic_height
//   result_hash      FNV-1a of every reported text and corner and of the
//                    mosaic's pixels (low 32 bits, also printed in hex on
//                    stderr): equal hashes, equal results
//
// One variant per process, on one core:
//   OPENCV_FOR_THREADS_NUM=1 taskset -c 2 build/bin/bench_sync_long_sweep --benchmark_filter=wide_colour
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "SweepFigures.h"
#include "fixtures/ShelfSweep.h"

namespace {

using orvex::fixtures::ShelfSceneOptions;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;
using namespace sweepfigures;

constexpr const char* kSettings = "{\"MaxThreadNumber\":1,\"FunctionalMode\":0,\"ScanPathMode\":0}";
constexpr int kFrames = 1000;
// RSS is compared from this frame on: past the canvas's first growths and
// the filling of the frame window that synchronous matching keeps.
constexpr int kRssFrom = 300;
constexpr int kRssSampleStep = 10;

struct Fnv {
  uint32_t h = 2166136261u;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  }
  void Add(int32_t v) { Add(&v, sizeof v); }
};

void BM_SyncLongSweep(benchmark::State& state, bool colour, bool wide) {
  SweepOptions sweepOptions;
  sweepOptions.frameCount = kFrames;
  sweepOptions.colour = colour;
  // The standard shelf spread over five times the standard sweep's frames.
  const ShelfSweep sweep(wide ? orvex::fixtures::ShelfSceneForSweep(kFrames) : ShelfSceneOptions{}, sweepOptions);
  const cv::Size size = sweep.FrameSize();
  const int channels = colour ? 3 : 1;
  const QOX_ImagePixelFormat format = colour ? QOX_IPF_RGB_888 : QOX_IPF_GRAYSCALED;

  for (auto _ : state) {
    malloc_trim(0);
    const bool peakReset = ResetPeakRss();
    const double baseMb = StatusMegabytes("VmRSS:");
    void* handle = QOX_CreateInstance();
    if (handle == nullptr) {
      state.SkipWithError("QOX_CreateInstance returned null");
      return;
    }
    char message[512] = {};
    int code = QOX_InitRuntimeSettingsWithString(handle, kSettings, message, sizeof message);
    if (code == 0) code = QOX_StartOrvexStitchingByBuffer(handle, size.width, size.height, size.width * channels, format);
    if (code != 0) {
      QOX_DestroyInstance(handle);
      state.SkipWithError(("settings or start: " + std::to_string(code)).c_str());
      return;
    }

    std::vector<double> ms;
    ms.reserve(size_t(kFrames));
    int errors = 0, firstError = 0, firstErrorFrame = -1;
    double rss300 = 0, rssMaxAfter300 = 0;
    for (int i = 0; i < sweep.FrameCount(); ++i) {
      const cv::Mat frame = sweep.Frame(i);
      const auto start = std::chrono::steady_clock::now();
      code = QOX_AppendNewFrameByBuffer(handle, frame.data, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (code != 0 && errors++ == 0) firstError = code, firstErrorFrame = i;
      if (i >= kRssFrom && (i - kRssFrom) % kRssSampleStep == 0) {
        const double rss = StatusMegabytes("VmRSS:");
        if (i == kRssFrom) rss300 = rss;
        rssMaxAfter300 = std::max(rssMaxAfter300, rss);
      }
    }
    const double rssEnd = StatusMegabytes("VmRSS:");
    rssMaxAfter300 = std::max(rssMaxAfter300, rssEnd);

    OrvexResultArray* results = nullptr;
    code = QOX_GetFinalResults(handle, &results);
    Fnv hash;
    int barcodes = 0, segmentFrames = 0, mosaicWidth = 0, mosaicHeight = 0;
    std::set<std::string> texts;
    if (code == 0 && results != nullptr && results->resultsCount > 0) {
      OrvexResult* first = results->results[0];
      segmentFrames = first->frameCount;
      for (int r = 0; r < results->resultsCount; ++r) {
        const OrvexResult* result = results->results[r];
        barcodes += result->barcodeCount;
        for (int b = 0; b < result->barcodeCount; ++b) {
          const ResultBarcode& bc = *result->barcodes[b];
          texts.insert(bc.text);
          hash.Add(bc.text, std::strlen(bc.text));
          for (int32_t v : {bc.x1, bc.y1, bc.x2, bc.y2, bc.x3, bc.y3, bc.x4, bc.y4}) hash.Add(v);
        }
      }
      QVBitmap* image = nullptr;
      if (QOX_GetCompleteResultImage(first, &image) == 0 && image != nullptr) {
        mosaicWidth = image->width;
        mosaicHeight = image->height;
        hash.Add(image->pixels, size_t(image->dataSize));
        QOX_FreeQVBitmap(&image);
      }
    }
    QOX_FreeOrvexResults(&results);
    QOX_DestroyInstance(handle);
    if (code != 0) {
      state.SkipWithError(("QOX_GetFinalResults: " + std::to_string(code)).c_str());
      return;
    }
    const double peakMb = StatusMegabytes("VmHWM:");
    int labelsFound = 0;
    for (const orvex::fixtures::ShelfLabel& label : sweep.Scene().labels) labelsFound += int(texts.count(label.text));

    state.SetIterationTime(std::accumulate(ms.begin(), ms.end(), 0.0) / 1000.0);
    const double median = Median(ms);
    const auto slowest = std::max_element(ms.begin(), ms.end());
    const double early = MeanOf(ms, 20, 39), late = MeanOf(ms, 180, 199), last = MeanOf(ms, kFrames - 20, kFrames - 1);
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = Percentile(ms, 95.0);
    state.counters["p95_over_median"] = Percentile(ms, 95.0) / median;
    state.counters["max_ms"] = *slowest;
    state.counters["max_frame"] = double(slowest - ms.begin());
    state.counters["max_over_median"] = *slowest / median;
    state.counters["over_3x_median"] = double(std::count_if(ms.begin(), ms.end(), [&](double t) { return t > 3 * median; }));
    state.counters["mean_20_39_ms"] = early;
    state.counters["mean_180_199_ms"] = late;
    state.counters["late_over_early"] = late / early;
    state.counters["mean_980_999_ms"] = last;
    state.counters["last_over_early"] = last / early;
    state.counters["peak_rss_MB"] = peakMb;
    state.counters["base_rss_MB"] = baseMb;
    state.counters["rss_growth_MB"] = peakMb - baseMb;
    state.counters["rss_300_MB"] = rss300;
    state.counters["rss_end_MB"] = rssEnd;
    state.counters["rss_growth_after_300_pct"] = rss300 > 0 ? 100.0 * (rssEnd / rss300 - 1.0) : 0.0;
    state.counters["rss_max_after_300_pct"] = rss300 > 0 ? 100.0 * (rssMaxAfter300 / rss300 - 1.0) : 0.0;
    state.counters["peak_reset"] = peakReset ? 1 : 0;
    state.counters["append_errors"] = errors;
    state.counters["first_error_code"] = firstError;
    state.counters["first_error_frame"] = firstErrorFrame;
    state.counters["labels_found"] = labelsFound;
    state.counters["label_count"] = double(sweep.Scene().labels.size());
    state.counters["barcodes"] = barcodes;
    state.counters["distinct_texts"] = double(texts.size());
    state.counters["segment_frames"] = segmentFrames;
    state.counters["mosaic_width"] = mosaicWidth;
    state.counters["mosaic_height"] = mosaicHeight;
    state.counters["result_hash"] = double(hash.h);
    std::fprintf(stderr, "result_hash %08x\n", hash.h);  // the counter table rounds it
    // The five slowest frames, for a look at what made them slow.
    std::vector<int> order(ms.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 5, order.end(), [&](int a, int b) { return ms[a] > ms[b]; });
    for (int k = 0; k < 5; ++k) std::fprintf(stderr, "slow frame %d: %.1f ms\n", order[k], ms[size_t(order[k])]);
  }
}

BENCHMARK_CAPTURE(BM_SyncLongSweep, wide_colour, true, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncLongSweep, wide_grey, false, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncLongSweep, slow_colour, true, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncLongSweep, slow_grey, false, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
