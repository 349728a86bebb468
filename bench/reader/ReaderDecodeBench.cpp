// QCX_DecodeBuffer on a generated 1280 x 720 shelf frame, colour and grey,
// on one core: milliseconds per frame, and the share of each step.
//
// The process pins itself to one CPU before OpenCV sizes its thread pool, so
// the figures are those of one decoder thread of the stitcher.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "fixtures/ShelfSweep.h"
#include "fixtures/SyntheticScene.h"
#include "reader/QcxReaderAbi.h"
#include "reader/ReaderDecode.h"
#include "reader/ReaderInstance.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

const bool g_pinned = [] {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof(one), &one) == 0;
    }
  }
  return false;
}();

using reader_test::kBaseTemplate;

cv::Mat Frame(bool colour) {
  return orvex::fixtures::GenerateShelfScene(orvex::fixtures::StandardShelfOptions(7, colour)).image;
}

void BM_DecodeBuffer(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  const cv::Mat frame = Frame(colour);
  void* reader = QCX_CreateInstance();
  char message[256];
  QCX_InitRuntimeSettingsWithString(reader, kBaseTemplate, 2, message, sizeof(message));
  for (auto _ : state) {
    const int r = QCX_DecodeBuffer(reader, frame.data, frame.cols, frame.rows, static_cast<int>(frame.step),
                                   colour ? 6 : 2, "");
    benchmark::DoNotOptimize(r);
  }
  QCX_DestroyInstance(reader);
  state.SetLabel(colour ? "colour" : "grey");
  state.counters["pinned"] = g_pinned ? 1 : 0;
  state.counters["cvThreads"] = cv::getNumThreads();
}
BENCHMARK(BM_DecodeBuffer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Sums of the step times of the decodes of one benchmark, reported as
// milliseconds per decode.
class StepTimeSums {
 public:
  void Add(const quenvale::qcx::FrameStepTimes& t) {
    sum_.copy += t.copy;
    sum_.grey += t.grey;
    sum_.contours += t.contours;
    sum_.lines += t.lines;
    sum_.zones += t.zones;
    sum_.barcodes += t.barcodes;
    ++frames_;
  }
  // Counters named `prefix` + the step's name.
  void Report(benchmark::State& state, const std::string& prefix = "") const {
    const double n = static_cast<double>(frames_ > 0 ? frames_ : 1);
    state.counters[prefix + "copy_ms"] = sum_.copy / n;
    state.counters[prefix + "grey_ms"] = sum_.grey / n;
    state.counters[prefix + "contours_ms"] = sum_.contours / n;
    state.counters[prefix + "lines_ms"] = sum_.lines / n;
    state.counters[prefix + "zones_ms"] = sum_.zones / n;
    state.counters[prefix + "barcodes_ms"] = sum_.barcodes / n;
    state.counters[prefix + "steps_ms"] =
        (sum_.copy + sum_.grey + sum_.contours + sum_.lines + sum_.zones + sum_.barcodes) / n;
  }

 private:
  quenvale::qcx::FrameStepTimes sum_;
  int64_t frames_ = 0;
};

// The same decode through the reader's own instance, with the time of each step.
void BM_DecodeSteps(benchmark::State& state) {
  using namespace quenvale::qcx;
  const bool colour = state.range(0) != 0;
  const cv::Mat frame = Frame(colour);
  ReaderInstanceImpl reader;
  reader.InitRuntimeSettingsWithString(kBaseTemplate, 2, nullptr, 0);
  StepTimeSums sums;
  for (auto _ : state) {
    reader.DecodeBuffer(frame.data, frame.cols, frame.rows, static_cast<int>(frame.step), colour ? 6 : 2);
    sums.Add(reader.LastStepTimes());
  }
  sums.Report(state);
  state.SetLabel(colour ? "colour" : "grey");
}
BENCHMARK(BM_DecodeSteps)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A colour 1280 x 720 shelf frame with 0, 4 or 20 real barcode labels
// (EAN-13, UPC-A, Code 128; modules of 3 pixels, 2 for the crowded frame),
// decoded with the stitcher's template: ms per frame, the share of each
// step and the labels read.
void BM_DecodeLabels(benchmark::State& state) {
  using namespace quenvale::qcx;
  reader_test::LabelOptions o;
  o.count = static_cast<int>(state.range(0));
  o.backgroundOnly = o.count == 0;
  o.moduleWidth = o.count > 6 ? 2.0 : 3.0;
  o.barHeight = o.count > 6 ? 50.0 : 70.0;
  const reader_test::LabelScene scene = reader_test::MakeLabelScene(11, o);
  const cv::Mat& frame = scene.image;
  ReaderInstanceImpl reader;
  reader.InitRuntimeSettingsWithString(kBaseTemplate, 2, nullptr, 0);
  StepTimeSums sums;
  for (auto _ : state) {
    reader.DecodeBuffer(frame.data, frame.cols, frame.rows, static_cast<int>(frame.step), 6);
    sums.Add(reader.LastStepTimes());
  }
  const std::vector<reader_test::TextRead> reads = reader_test::ReadTextResults(reader.Handle());
  int read = 0;
  for (const reader_test::ExpectedLabel& label : scene.labels) {
    for (const reader_test::TextRead& r : reads) {
      if (reader_test::ReadsLabel(r, label)) {
        ++read;
        break;
      }
    }
  }
  sums.Report(state);
  state.counters["labels"] = static_cast<double>(scene.labels.size());
  state.counters["read"] = read;
  state.counters["textResults"] = static_cast<double>(reads.size());
}
BENCHMARK(BM_DecodeLabels)->Arg(0)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A camera-like grey 1280 x 720 frame with 20 labels of all five formats
// (1.65 pixels per module, bars 20-25 pixels, 3-module quiet zones before a
// dark edge, textured surroundings) under a blur of `blurSigma`, decoded
// with the stitcher's template: ms per frame, each step's share, and the
// labels read.
void DecodeCameraLabels(benchmark::State& state, double blurSigma) {
  using namespace quenvale::qcx;
  orvex::fixtures::CameraFrameOptions o;
  o.seed = 21;
  o.labelCount = 20;
  o.moduleWidth = 1.65;
  o.blurSigma = blurSigma;
  const orvex::fixtures::CameraFrame scene = orvex::fixtures::RenderCameraFrame(o);
  const cv::Mat& frame = scene.image;
  ReaderInstanceImpl reader;
  reader.InitRuntimeSettingsWithString(kBaseTemplate, 2, nullptr, 0);
  StepTimeSums steps;
  for (auto _ : state) {
    reader.DecodeBuffer(frame.data, frame.cols, frame.rows, static_cast<int>(frame.step), 2);
    steps.Add(reader.LastStepTimes());
  }
  const std::vector<reader_test::TextRead> reads = reader_test::ReadTextResults(reader.Handle());
  int labels = 0, read = 0;
  for (const orvex::fixtures::CameraLabel& label : scene.labels) {
    if (!label.inside) continue;
    ++labels;
    for (const reader_test::TextRead& r : reads) read += r.text == label.text ? 1 : 0;
  }
  steps.Report(state);
  state.counters["labels"] = labels;
  state.counters["read"] = read;
  state.counters["textResults"] = static_cast<double>(reads.size());
}
// Blur 0.8: the edges read most labels.
void BM_DecodeCameraLabels(benchmark::State& state) { DecodeCameraLabels(state, 0.8); }
BENCHMARK(BM_DecodeCameraLabels)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Blur 1.3: most labels read only by the grey-level fit.
void BM_DecodeBlurredCameraLabels(benchmark::State& state) { DecodeCameraLabels(state, 1.3); }
BENCHMARK(BM_DecodeBlurredCameraLabels)->Unit(benchmark::kMillisecond)->MinTime(2.0);


// CPU time of the calling thread, milliseconds.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// A digest of the features a decode hands out (contours, line segments
// and zones, every coordinate in order): two builds that give one frame the
// same digest give it the same features, as far as a 64-bit hash tells.
uint64_t FeatureDigest(void* handle) {
  const reader_test::Results r = reader_test::ReadResults(handle);
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](int64_t v) {
    for (int k = 0; k < 8; ++k) {
      h ^= static_cast<uint64_t>(v >> (8 * k)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<int64_t>(r.contours.size()));
  for (const std::vector<cv::Point>& c : r.contours) {
    mix(static_cast<int64_t>(c.size()));
    for (const cv::Point& p : c) mix(static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32 | static_cast<uint32_t>(p.y)));
  }
  mix(static_cast<int64_t>(r.lines.size()));
  for (const cv::Vec4i& l : r.lines) {
    for (int k = 0; k < 4; ++k) mix(l[k]);
  }
  mix(static_cast<int64_t>(r.zones.size()));
  for (const quenvale::qcx::ReaderLocalization& z : r.zones) {
    for (const cv::Point& p : reader_test::Corners(z)) {
      mix(static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(p.x)) << 32 | static_cast<uint32_t>(p.y)));
    }
    mix(z.angle);
    mix(z.moduleSize);
    mix(z.barcodeFormat);
  }
  return h;
}

// The synchronous road's frames as its reader sees them: the standard shelf
// sweep (200 frames, colour or grey), each rendered outside the timed region
// and decoded once with the stitcher's template. Counters: the median and
// p95 of the decode's CPU ms, the slowest frame, and the mean of each step
// (wall ms) over all frames and over the slowest 5 %. With
// ORVEX_BENCH_SWEEP_CSV=file, per frame its CPU ms, step times and texts
// read (with their quads) and the digest of its features: the frames that
// make the p95, and a check that a change reads every frame as before and
// finds the same contours, lines and zones.
void BM_DecodeSweep(benchmark::State& state) {
  using namespace quenvale::qcx;
  orvex::fixtures::SweepOptions options;
  options.colour = state.range(0) != 0;
  const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, options);
  ReaderInstanceImpl reader;
  reader.InitRuntimeSettingsWithString(kBaseTemplate, 2, nullptr, 0);
  const char* csvPath = std::getenv("ORVEX_BENCH_SWEEP_CSV");
  std::ofstream csv;
  if (csvPath != nullptr) {
    csv.open(csvPath);
    csv << "frame,cpu_ms,contours_ms,lines_ms,zones_ms,barcodes_ms,reads,features\n";
  }
  std::vector<double> cpu;
  std::vector<FrameStepTimes> steps;
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < sweep.FrameCount(); ++i) {
      const cv::Mat frame = sweep.Frame(i);
      const double start = ThreadCpuMs();
      reader.DecodeBuffer(frame.data, frame.cols, frame.rows, static_cast<int>(frame.step),
                          options.colour ? 6 : 2);
      const double ms = ThreadCpuMs() - start;
      total += ms;
      cpu.push_back(ms);
      steps.push_back(reader.LastStepTimes());
      if (!csv.is_open()) continue;
      const FrameStepTimes& t = steps.back();
      csv << i << ',' << ms << ',' << t.contours << ',' << t.lines << ',' << t.zones << ',' << t.barcodes << ',';
      for (const reader_test::TextRead& r : reader_test::ReadTextResults(reader.Handle())) {
        csv << r.formatName << ':' << r.text << '@';
        for (const cv::Point& p : r.corners) csv << p.x << '/' << p.y << ' ';
        csv << ';';
      }
      csv << ',' << std::hex << FeatureDigest(reader.Handle()) << std::dec << '\n';
    }
    state.SetIterationTime(total / 1000.0);
  }
  const double p95 = Quantile(cpu, 0.95);
  state.counters["cpu_median_ms"] = Quantile(cpu, 0.5);
  state.counters["cpu_p95_ms"] = p95;
  state.counters["cpu_max_ms"] = *std::max_element(cpu.begin(), cpu.end());
  state.counters["max_frame"] = static_cast<double>(std::max_element(cpu.begin(), cpu.end()) - cpu.begin());
  StepTimeSums all, slowest;
  for (size_t i = 0; i < cpu.size(); ++i) {
    all.Add(steps[i]);
    if (cpu[i] >= p95) slowest.Add(steps[i]);
  }
  all.Report(state);
  slowest.Report(state, "p95_");
  state.SetLabel(options.colour ? "colour" : "grey");
}
BENCHMARK(BM_DecodeSweep)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
