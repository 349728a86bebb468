// The synchronous road end to end: the standard shelf sweep (200 frames of
// 1280 x 720 over a 6000 x 900 shelf with 40 labels) appended to one instance
// with MaxThreadNumber 1, then the final results. Only the public C interface
// is used. Variants: colour and grey frames by buffer, colour frames by PNG
// file (png).
//
// By buffer, each frame is rendered outside the timed region, just before its
// append, so the sweep never sits in memory; the time of a frame is the wall
// time of its QOX_AppendNewFrameByBuffer call alone. By file, the whole sweep
// is written to a temporary folder before the run, and a frame's time is that
// of its QOX_AppendNewFrameByFile call (reading and decoding the file
// included). Counters (ms unless named otherwise):
//   median_ms, p95_ms        per appended frame, over all 200 frames
//   max_ms, max_frame        the slowest frame and its index
//   cpu_median_ms, cpu_p95_ms, cpu_mean_20_39_ms, cpu_mean_180_199_ms, cpu_max_ms
//                            the same of the calling thread's CPU time per
//                            append: on a busy machine the wall times include
//                            waits for the core, the CPU times do not
//   mean_20_39_ms, mean_180_199_ms and late_over_early: flatness along the sweep
//   slope_ms_per_100         least-squares slope of ms per frame over frames 20..199
//   reader_median_ms, reader_cpu_median_ms
//                            the barcode reader's share of a frame: after each
//                            append, outside the timed region, a reader of its
//                            own (the library beside the stitcher's, with the
//                            template the stitcher gives its reader) decodes
//                            the same frame; for png the frame's pixels by
//                            buffer (the file is lossless)
//   own_median_ms, own_p95_ms, own_max_ms, own_mean_20_39_ms, own_mean_180_199_ms,
//   own_cpu_median_ms, own_cpu_p95_ms
//                            the stitcher's own share: per frame the append's
//                            time less that frame's reader time; these stay
//                            meaningful while the reader's speed changes
//   final_ms                 QOX_GetFinalResults
//   peak_rss_MB              process peak RSS (VmHWM) from just before the
//                            instance is created to its destruction; includes
//                            the fixture's scene (about 16 MB colour), one
//                            rendered frame and the reader share's own reader
//   base_rss_MB              RSS just before the instance is created
//   rss_growth_MB            peak_rss_MB - base_rss_MB: the stitcher's own share
//   maxrss_process_MB        getrusage peak of the whole process, never reset
//   peak_reset               1 when the kernel reset VmHWM before the run (else
//                            peak_rss_MB counts from the start of the process)
//   barcodes, distinct_texts, labels_found (scene labels whose text was read)
//   segments; segment_frames, segment_first, segment_last and the mosaic's
//   mosaic_width, mosaic_height (result pixels) of the first segment
//
// On one core:
//   OPENCV_FOR_THREADS_NUM=1 taskset -c 2 build/bin/bench_sync_road
// ORVEX_BENCH_FRAME_CSV=file writes each frame's append and reader CPU ms to that file.
// Run one variant per process (--benchmark_filter=colour, =grey or =png): the RSS
// figures are then untouched by the other variant's freed memory, and the
// results are those of a fresh process (a second run in the same process has
// been seen to stitch a little differently).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "SweepFigures.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/control/BaseReaderTemplate.h"
#include "reader/QcxReaderAbi.h"

namespace {

using orvex::fixtures::ShelfSceneOptions;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;
using namespace sweepfigures;

// Preview scale 0.5 is the default; synchronous mode is the one setting given.
constexpr const char* kSettings = "{\"MaxThreadNumber\":1}";
// Frame ranges of the flatness figures: past the start-up of the first
// frames, and the last 20 of the sweep.
constexpr int kEarlyFirst = 20, kEarlyLast = 39;
constexpr int kLateFirst = 180, kLateLast = 199;
constexpr int kSlopeFirst = 20;

// CPU time of the calling thread, milliseconds.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// A barcode reader of the bench's own, from the library in the stitcher's
// folder (where the stitcher loads its reader from): it times one decode of
// a frame, the reader's share of that frame's append.
class ReaderShare {
 public:
  ReaderShare() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&QOX_CreateInstance), &info) == 0 || info.dli_fname == nullptr) return;
    const std::string path = (std::filesystem::path(info.dli_fname).parent_path() / "libTarvixx64.so").string();
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) return;
    create_ = reinterpret_cast<QCX_CreateInstanceFn>(dlsym(library_, "QCX_CreateInstance"));
    destroy_ = reinterpret_cast<QCX_DestroyInstanceFn>(dlsym(library_, "QCX_DestroyInstance"));
    init_ = reinterpret_cast<QCX_InitRuntimeSettingsWithStringFn>(dlsym(library_, "QCX_InitRuntimeSettingsWithString"));
    decode_ = reinterpret_cast<QCX_DecodeBufferFn>(dlsym(library_, "QCX_DecodeBuffer"));
    if (create_ == nullptr || destroy_ == nullptr || init_ == nullptr || decode_ == nullptr) return;
    instance_ = create_();
    char message[512] = {};
    if (instance_ != nullptr && init_(instance_, quenvale::kBaseReaderTemplateText, 2, message, sizeof message) != 0) {
      destroy_(instance_);
      instance_ = nullptr;
    }
  }
  ~ReaderShare() {
    if (instance_ != nullptr) destroy_(instance_);
    if (library_ != nullptr) dlclose(library_);
  }
  ReaderShare(const ReaderShare&) = delete;
  ReaderShare& operator=(const ReaderShare&) = delete;
  bool Ready() const { return instance_ != nullptr; }
  // Wall and thread CPU milliseconds of one decode of the frame.
  void Decode(const cv::Mat& frame, int pixelFormat, double* ms, double* cpuMs) const;

 private:
  void* library_ = nullptr;
  void* instance_ = nullptr;
  QCX_CreateInstanceFn create_ = nullptr;
  QCX_DestroyInstanceFn destroy_ = nullptr;
  QCX_InitRuntimeSettingsWithStringFn init_ = nullptr;
  QCX_DecodeBufferFn decode_ = nullptr;
};

// Error text of a failed call, for SkipWithError.
std::string Failure(const char* what, int code) {
  return std::string(what) + ": " + std::to_string(code) + " " + QOX_GetErrorString(code);
}

// The sweep's frames as files of one extension in a temporary folder of
// their own, removed with the object.
class FrameFolder {
 public:
  FrameFolder(const ShelfSweep& sweep, const std::string& extension)
      : folder_(std::filesystem::temp_directory_path() / ("orvex_sync_road_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    files_ = sweep.WriteFrameFiles(folder_.string(), extension);
  }
  ~FrameFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::vector<std::string>& Files() const { return files_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::string> files_;
};

void ReaderShare::Decode(const cv::Mat& frame, int pixelFormat, double* ms, double* cpuMs) const {
  const double cpuStart = ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  decode_(instance_, frame.data, frame.cols, frame.rows, int(frame.step[0]), pixelFormat, "");
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  *cpuMs = ThreadCpuMs() - cpuStart;
}

// Per frame a - b.
std::vector<double> Difference(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> d(a.size());
  for (size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
  return d;
}

// Per frame: index, the append's CPU ms, the reader's CPU ms of the same
// frame; for a look at which frames are slow and whose share it is.
void WriteFrameTimes(const char* path, const std::vector<double>& cpuMs, const std::vector<double>& readerCpuMs) {
  std::ofstream out(path);
  out << "frame,append_cpu_ms,reader_cpu_ms\n";
  for (size_t i = 0; i < cpuMs.size() && i < readerCpuMs.size(); ++i)
    out << i << ',' << cpuMs[i] << ',' << readerCpuMs[i] << '\n';
}

enum class Road { kColourBuffer, kGreyBuffer, kPngFile };

void BM_SyncRoad(benchmark::State& state, Road road) {
  const bool colour = road != Road::kGreyBuffer, byFile = road == Road::kPngFile;
  SweepOptions sweepOptions;
  sweepOptions.colour = colour;
  const ShelfSweep sweep(ShelfSceneOptions{}, sweepOptions);
  const cv::Size size = sweep.FrameSize();
  const int channels = colour ? 3 : 1;
  const QOX_ImagePixelFormat format = colour ? QOX_IPF_RGB_888 : QOX_IPF_GRAYSCALED;
  std::unique_ptr<FrameFolder> files;
  if (byFile) files = std::make_unique<FrameFolder>(sweep, ".png");

  const ReaderShare reader;
  if (!reader.Ready()) {
    state.SkipWithError("the reader beside the stitcher could not be loaded");
    return;
  }

  for (auto _ : state) {
    // Memory freed by an earlier run goes back to the system, so that the
    // base below is what this run starts from.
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
    if (code == 0)
      code = byFile ? QOX_StartOrvexStitchingByFile(handle)
                    : QOX_StartOrvexStitchingByBuffer(handle, size.width, size.height, size.width * channels, format);
    if (code != 0) {
      QOX_DestroyInstance(handle);
      state.SkipWithError(Failure("settings or start", code).c_str());
      return;
    }

    std::vector<double> ms, cpuMs, readerMs, readerCpuMs;
    ms.reserve(size_t(sweep.FrameCount()));
    cpuMs.reserve(size_t(sweep.FrameCount()));
    for (int i = 0; i < sweep.FrameCount(); ++i) {
      // Continuous: stride = width x channels.
      const cv::Mat frame = sweep.Frame(i);
      const double cpuStart = ThreadCpuMs();
      const auto start = std::chrono::steady_clock::now();
      code = byFile ? QOX_AppendNewFrameByFile(handle, files->Files()[size_t(i)].c_str(), 0)
                    : QOX_AppendNewFrameByBuffer(handle, frame.data, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      cpuMs.push_back(ThreadCpuMs() - cpuStart);
      if (code != 0) break;
      double decodeMs = 0, decodeCpuMs = 0;
      reader.Decode(frame, format, &decodeMs, &decodeCpuMs);
      readerMs.push_back(decodeMs);
      readerCpuMs.push_back(decodeCpuMs);
    }
    if (code != 0) {
      QOX_DestroyInstance(handle);
      state.SkipWithError(Failure(("append of frame " + std::to_string(ms.size() - 1)).c_str(), code).c_str());
      return;
    }

    const auto finalStart = std::chrono::steady_clock::now();
    OrvexResultArray* results = nullptr;
    code = QOX_GetFinalResults(handle, &results);
    const double finalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - finalStart).count();
    int barcodes = 0, segments = 0;
    std::set<std::string> texts;
    const OrvexResult* first = nullptr;
    if (code == 0 && results != nullptr) {
      segments = results->resultsCount;
      for (int r = 0; r < results->resultsCount; ++r) {
        const OrvexResult* result = results->results[r];
        barcodes += result->barcodeCount;
        for (int b = 0; b < result->barcodeCount; ++b) texts.insert(result->barcodes[b]->text);
      }
      if (segments > 0) first = results->results[0];
    }
    int labelsFound = 0;
    for (const orvex::fixtures::ShelfLabel& label : sweep.Scene().labels) labelsFound += int(texts.count(label.text));
    const int segmentFrames = first ? first->frameCount : 0;
    const int segmentFirst = first ? first->firstFrameIndex : -1, segmentLast = first ? first->lastFrameIndex : -1;
    // A result of one block is its whole mosaic and leaves the content bounds
    // 0; a result of several blocks gives its painted area in them.
    const bool oneBlock = first && first->blockCount == 1;
    const int mosaicWidth = !first ? 0 : oneBlock ? first->blocks[0]->width : first->contentRight - first->contentLeft;
    const int mosaicHeight = !first ? 0 : oneBlock ? first->blocks[0]->height : first->contentBottom - first->contentTop;
    QOX_FreeOrvexResults(&results);  // `first` dangles from here on
    QOX_DestroyInstance(handle);
    if (code != 0) {
      state.SkipWithError(Failure("QOX_GetFinalResults", code).c_str());
      return;
    }
    // The peak covers the whole run, results included: it is read after the
    // instance is gone, and VmHWM never falls.
    const double peakMb = StatusMegabytes("VmHWM:");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    if (const char* path = std::getenv("ORVEX_BENCH_FRAME_CSV")) WriteFrameTimes(path, cpuMs, readerCpuMs);

    const double total = std::accumulate(ms.begin(), ms.end(), 0.0) + finalMs;
    state.SetIterationTime(total / 1000.0);
    const double early = MeanOf(ms, kEarlyFirst, kEarlyLast), late = MeanOf(ms, kLateFirst, kLateLast);
    state.counters["median_ms"] = Median(ms);
    const auto slowest = std::max_element(ms.begin(), ms.end());
    state.counters["max_ms"] = *slowest;
    state.counters["max_frame"] = double(slowest - ms.begin());
    state.counters["p95_ms"] = Percentile(ms, 95.0);
    state.counters["cpu_median_ms"] = Median(cpuMs);
    state.counters["cpu_p95_ms"] = Percentile(cpuMs, 95.0);
    state.counters["cpu_mean_20_39_ms"] = MeanOf(cpuMs, kEarlyFirst, kEarlyLast);
    state.counters["cpu_mean_180_199_ms"] = MeanOf(cpuMs, kLateFirst, kLateLast);
    state.counters["cpu_max_ms"] = *std::max_element(cpuMs.begin(), cpuMs.end());
    state.counters["mean_20_39_ms"] = early;
    state.counters["mean_180_199_ms"] = late;
    state.counters["late_over_early"] = early > 0 ? late / early : 0.0;
    state.counters["slope_ms_per_100"] = 100.0 * SlopePerFrame(ms, kSlopeFirst);
    const std::vector<double> ownMs = Difference(ms, readerMs), ownCpuMs = Difference(cpuMs, readerCpuMs);
    state.counters["reader_median_ms"] = Median(readerMs);
    state.counters["reader_cpu_median_ms"] = Median(readerCpuMs);
    state.counters["own_median_ms"] = Median(ownMs);
    state.counters["own_p95_ms"] = Percentile(ownMs, 95.0);
    state.counters["own_max_ms"] = *std::max_element(ownMs.begin(), ownMs.end());
    state.counters["own_mean_20_39_ms"] = MeanOf(ownMs, kEarlyFirst, kEarlyLast);
    state.counters["own_mean_180_199_ms"] = MeanOf(ownMs, kLateFirst, kLateLast);
    state.counters["own_cpu_median_ms"] = Median(ownCpuMs);
    state.counters["own_cpu_p95_ms"] = Percentile(ownCpuMs, 95.0);
    state.counters["final_ms"] = finalMs;
    state.counters["peak_rss_MB"] = peakMb;
    state.counters["base_rss_MB"] = baseMb;
    state.counters["rss_growth_MB"] = peakMb - baseMb;
    // ru_maxrss (kB) is the peak of the whole process, fixture included, and
    // is never reset; it stands beside the reset peak as a check.
    state.counters["maxrss_process_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.counters["peak_reset"] = peakReset ? 1 : 0;
    state.counters["barcodes"] = barcodes;
    state.counters["segments"] = segments;
    state.counters["distinct_texts"] = double(texts.size());
    state.counters["labels_found"] = labelsFound;
    state.counters["segment_frames"] = segmentFrames;
    state.counters["segment_first"] = segmentFirst;
    state.counters["segment_last"] = segmentLast;
    state.counters["mosaic_width"] = mosaicWidth;
    state.counters["mosaic_height"] = mosaicHeight;
  }
}

BENCHMARK_CAPTURE(BM_SyncRoad, colour, Road::kColourBuffer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncRoad, grey, Road::kGreyBuffer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SyncRoad, png, Road::kPngFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
