// The geometry of the mosaic over a long hand-held sweep, on both roads,
// against the ground truth: frames of 1280 x 720 (colour, by buffer) along a
// shelf 45 shelf pixels per frame further on (1000 frames: a 46,500 px
// shelf), 1.5 degrees of roll and a random tilt per frame, the first
// frame's too. One synchronous run (MaxThreadNumber 1) and two threaded runs
// (MaxThreadNumber 6, InputSourceMode 0, a ring as long as the sweep) of the
// same frames, through the public C interface only.
//
// Label centres are the means of the reported quads' corners, matched to
// the shelf's labels by text; figures in frame pixels (shelf pixels over the
// sweep's scene scale). Counters, per road (sync_, thr_ for the first
// threaded run):
//   *_residual_median, *_residual_max   of the one similarity that carries
//                    the mosaic's label centres onto the shelf's
//   *_scale_worst_pct  the local scale (similarity fitted to the labels of
//                    one tenth of the shelf) of every tenth against the first
//                    tenth's, the worst in per cent
//   *_drift          median residual of the last tenth's labels under the
//                    first tenth's similarity
//   *_labels, *_duplicates   labels placed (by text), texts placed twice
//   thr_vs_sync_median, thr_vs_sync_max   residual of the similarity that
//                    carries the threaded label centres onto the synchronous
//   threaded_runs_identical  1 when both threaded runs hand out the same
//                    texts and quads (FNV-1a hash, printed on stderr)
//   sync_median_ms   median wall time of a synchronous append
//   floors_met       1 when: residual median <= 4 and max <= 10 on both
//                    roads, scale within 1 % on both, threaded within 2 px
//                    of synchronous, threaded runs identical
//
// With ORVEX_BENCH_GEOMETRY_CSV=file every placed label's residual is
// appended to the file (road, shelf x, shelf y, dx, dy).
//
//   taskset -c 2-7 build/bin/bench_long_sweep_geometry --benchmark_filter=frames:300
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "SweepFigures.h"
#include "fixtures/ShelfSweep.h"

namespace {

using orvex::fixtures::ApplySimilarity;
using orvex::fixtures::FitSimilarity;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;

constexpr double kStepShelfPx = 45.0;
constexpr const char* kSyncSettings = "{\"MaxThreadNumber\":1,\"FunctionalMode\":0,\"ScanPathMode\":0}";

std::string ThreadedSettings(int frames) {
  return "{\"MaxThreadNumber\":6,\"FunctionalMode\":0,\"InputSourceMode\":0,\"FrameBufferSize\":" +
         std::to_string(frames) + ",\"MaxMemorySize\":8192}";
}

struct Fnv {
  uint32_t h = 2166136261u;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  }
};

struct RoadRun {
  int code = 0;
  std::map<std::string, cv::Point2d> centres;  // first placement of each text, mosaic pixels
  int duplicates = 0;
  uint32_t hash = 0;
  std::vector<double> ms;
};

RoadRun Run(const ShelfSweep& sweep, bool threaded) {
  RoadRun run;
  const cv::Size size = sweep.FrameSize();
  void* handle = QOX_CreateInstance();
  if (handle == nullptr) {
    run.code = -1;
    return run;
  }
  char message[512] = {};
  const std::string settings = threaded ? ThreadedSettings(sweep.FrameCount()) : kSyncSettings;
  run.code = QOX_InitRuntimeSettingsWithString(handle, settings.c_str(), message, sizeof message);
  if (run.code == 0) run.code = QOX_StartOrvexStitchingByBuffer(handle, size.width, size.height, size.width * 3, QOX_IPF_RGB_888);
  if (run.code != 0) {
    QOX_DestroyInstance(handle);
    return run;
  }
  for (int i = 0; i < sweep.FrameCount(); ++i) {
    const cv::Mat frame = sweep.Frame(i);
    const auto start = std::chrono::steady_clock::now();
    QOX_AppendNewFrameByBuffer(handle, frame.data, 0);
    run.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  if (threaded) {
    QOX_WaitForFinishStitching(handle);
    QOX_StopOrvexStitching(handle);
  }
  OrvexResultArray* results = nullptr;
  run.code = QOX_GetFinalResults(handle, &results);
  Fnv hash;
  if (run.code == 0 && results != nullptr) {
    for (int r = 0; r < results->resultsCount; ++r) {
      const OrvexResult* result = results->results[r];
      for (int b = 0; b < result->barcodeCount; ++b) {
        const ResultBarcode& bc = *result->barcodes[b];
        hash.Add(bc.text, std::strlen(bc.text));
        const int32_t corners[8] = {bc.x1, bc.y1, bc.x2, bc.y2, bc.x3, bc.y3, bc.x4, bc.y4};
        hash.Add(corners, sizeof corners);
        // Only the first segment's labels share one mosaic plane.
        if (r != 0) continue;
        const cv::Point2d centre(0.25 * (bc.x1 + bc.x2 + bc.x3 + bc.x4), 0.25 * (bc.y1 + bc.y2 + bc.y3 + bc.y4));
        if (!run.centres.emplace(bc.text, centre).second) ++run.duplicates;
      }
    }
  }
  run.hash = hash.h;
  QOX_FreeOrvexResults(&results);
  QOX_DestroyInstance(handle);
  return run;
}

struct Geometry {
  double residualMedian = 0, residualMax = 0, scaleWorstPct = 0, drift = 0;
  double framePxPerMosaicPx = 0;  // of the one similarity onto the shelf
  int labels = 0;
};

double Scale(const cv::Matx23d& m) { return std::hypot(m(0, 0), m(1, 0)); }

// Residuals in frame pixels of `from` -> `to` under `m` (to is in shelf pixels
// scaled by `toFrame`).
std::vector<double> Residuals(const cv::Matx23d& m, const std::vector<cv::Point2d>& from,
                              const std::vector<cv::Point2d>& to, double toFrame) {
  std::vector<double> r;
  for (size_t i = 0; i < from.size(); ++i) {
    const cv::Point2d d = ApplySimilarity(m, from[i]) - to[i];
    r.push_back(std::hypot(d.x, d.y) * toFrame);
  }
  return r;
}

// With ORVEX_BENCH_GEOMETRY_CSV=file, every placed label's shelf centre and
// its residual under the one similarity (frame px), per road, appended.
void WriteResiduals(const char* road, const cv::Matx23d& m, const std::vector<cv::Point2d>& mosaic,
                    const std::vector<cv::Point2d>& shelf, double toFrame) {
  const char* path = std::getenv("ORVEX_BENCH_GEOMETRY_CSV");
  if (path == nullptr) return;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  for (size_t i = 0; i < mosaic.size(); ++i) {
    const cv::Point2d d = (ApplySimilarity(m, mosaic[i]) - shelf[i]) * toFrame;
    std::fprintf(f, "%s,%.1f,%.1f,%.2f,%.2f\n", road, shelf[i].x, shelf[i].y, d.x, d.y);
  }
  std::fclose(f);
}

Geometry MeasureGeometry(const ShelfSweep& sweep, const RoadRun& run, const char* road) {
  Geometry g;
  // Mosaic and shelf centres, in shelf order along x.
  std::vector<std::pair<cv::Point2d, cv::Point2d>> pairs;
  for (const orvex::fixtures::ShelfLabel& label : sweep.Scene().labels) {
    const auto it = run.centres.find(label.text);
    if (it == run.centres.end()) continue;
    cv::Point2d shelf(0, 0);
    for (const cv::Point2d& c : label.quad) shelf += 0.25 * c;
    pairs.emplace_back(it->second, shelf);
  }
  g.labels = int(pairs.size());
  if (pairs.size() < 20) return g;
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second.x < b.second.x; });
  const double toFrame = 1.0 / sweep.Options().sceneScale;
  std::vector<cv::Point2d> mosaic, shelf;
  for (const auto& p : pairs) mosaic.push_back(p.first), shelf.push_back(p.second);
  const cv::Matx23d onto = FitSimilarity(mosaic, shelf);
  const std::vector<double> all = Residuals(onto, mosaic, shelf, toFrame);
  WriteResiduals(road, onto, mosaic, shelf, toFrame);
  g.residualMedian = sweepfigures::Median(all);
  g.residualMax = *std::max_element(all.begin(), all.end());
  g.framePxPerMosaicPx = Scale(onto) * toFrame;

  // Tenths of the shelf's length that the labels span.
  const double x0 = shelf.front().x, x1 = shelf.back().x;
  std::vector<std::vector<size_t>> tenths(10);
  for (size_t i = 0; i < shelf.size(); ++i)
    tenths[std::min<size_t>(9, size_t(10.0 * (shelf[i].x - x0) / (x1 - x0 + 1e-9)))].push_back(i);
  auto fit = [&](const std::vector<size_t>& idx, std::vector<cv::Point2d>* from, std::vector<cv::Point2d>* to) {
    from->clear(), to->clear();
    for (size_t i : idx) from->push_back(mosaic[i]), to->push_back(shelf[i]);
    return FitSimilarity(*from, *to);
  };
  std::vector<cv::Point2d> from, to;
  if (tenths[0].size() < 3) return g;
  const cv::Matx23d first = fit(tenths[0], &from, &to);
  for (size_t t = 1; t < tenths.size(); ++t) {
    if (tenths[t].size() < 3) continue;
    // Mosaic pixels per shelf pixel, against the first tenth's.
    const double pct = 100.0 * (Scale(first) / Scale(fit(tenths[t], &from, &to)) - 1.0);
    g.scaleWorstPct = std::max(g.scaleWorstPct, std::abs(pct));
  }
  fit(tenths[9], &from, &to);
  if (!from.empty()) g.drift = sweepfigures::Median(Residuals(first, from, to, 1.0 / sweep.Options().sceneScale));
  return g;
}

void SetRoadCounters(benchmark::State& state, const char* prefix, const Geometry& g, const RoadRun& run) {
  const std::string p(prefix);
  state.counters[p + "residual_median"] = g.residualMedian;
  state.counters[p + "residual_max"] = g.residualMax;
  state.counters[p + "scale_worst_pct"] = g.scaleWorstPct;
  state.counters[p + "drift"] = g.drift;
  state.counters[p + "labels"] = g.labels;
  state.counters[p + "duplicates"] = run.duplicates;
}

void BM_LongSweepGeometry(benchmark::State& state) {
  const int frames = int(state.range(0));
  SweepOptions options;
  options.frameCount = frames;
  options.randomTilt = true;
  options.perspective = 2e-5;
  // The camera travels kStepShelfPx per frame over the shelf's free length.
  const double frameSpan = options.frameSize.width * options.sceneScale * 1.1;
  const int width = int(std::lround(kStepShelfPx * (frames - 1) + frameSpan));
  const ShelfSweep sweep(orvex::fixtures::LongShelfScene(width), options);

  for (auto _ : state) {
    const RoadRun sync = Run(sweep, false);
    const RoadRun threaded = Run(sweep, true);
    const RoadRun again = Run(sweep, true);
    if (sync.code != 0 || threaded.code != 0 || again.code != 0) {
      state.SkipWithError(("final results: " + std::to_string(sync.code) + " " + std::to_string(threaded.code) +
                           " " + std::to_string(again.code))
                              .c_str());
      return;
    }
    const Geometry gs = MeasureGeometry(sweep, sync, "sync"), gt = MeasureGeometry(sweep, threaded, "threaded");
    SetRoadCounters(state, "sync_", gs, sync);
    SetRoadCounters(state, "thr_", gt, threaded);

    // The threaded mosaic against the synchronous one.
    std::vector<cv::Point2d> fromThreaded, toSync;
    for (const auto& [text, centre] : threaded.centres) {
      const auto it = sync.centres.find(text);
      if (it != sync.centres.end()) fromThreaded.push_back(centre), toSync.push_back(it->second);
    }
    double vsMedian = 1e9, vsMax = 1e9;
    if (fromThreaded.size() >= 3) {
      // In frame pixels, as the other figures: the mosaics are drawn at the
      // preview scale.
      const std::vector<double> r =
          Residuals(FitSimilarity(fromThreaded, toSync), fromThreaded, toSync, gs.framePxPerMosaicPx);
      vsMedian = sweepfigures::Median(r);
      vsMax = *std::max_element(r.begin(), r.end());
    }
    state.counters["thr_vs_sync_median"] = vsMedian;
    state.counters["thr_vs_sync_max"] = vsMax;
    const bool identical = threaded.hash == again.hash;
    state.counters["threaded_runs_identical"] = identical ? 1 : 0;
    state.counters["sync_median_ms"] = sweepfigures::Median(sync.ms);
    state.counters["label_count"] = double(sweep.Scene().labels.size());
    const bool met = gs.residualMedian <= 4 && gs.residualMax <= 10 && gt.residualMedian <= 4 &&
                     gt.residualMax <= 10 && gs.scaleWorstPct <= 1 && gt.scaleWorstPct <= 1 && vsMax <= 2 &&
                     identical && gs.labels > 0 && gt.labels > 0;
    state.counters["floors_met"] = met ? 1 : 0;
    std::fprintf(stderr, "frames %d: threaded hashes %08x %08x, sync %08x\n", frames, threaded.hash, again.hash,
                 sync.hash);
  }
}

BENCHMARK(BM_LongSweepGeometry)->ArgName("frames")->Arg(1000)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
