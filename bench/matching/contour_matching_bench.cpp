// Contour matching of one 1280x720 frame pair, by phase, for matching pairs
// (50 % overlap, 2 degrees) and unrelated pairs at 50, 200 and 800 contours
// per frame. Frames are cut afresh (outside the timing) for every
// iteration, since matching leaves marks and cut contours in them.
#include <benchmark/benchmark.h>

#include <map>

#include "fixtures/MatchingScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/match/FeatureOperation_match.h"

namespace {

using fixtures::FeatureScene;
using fixtures::MatchingPair;
using fixtures::MatchingPairOptions;

MatchingPairOptions Options(int contours) {
  MatchingPairOptions options;
  options.contoursPerFrame = contours;
  options.overlapPercent = 50;
  options.rotationDegrees = 2.0;
  options.seed = 21;
  return options;
}

// Scenes are built once per density and kind.
const std::pair<FeatureScene, FeatureScene>& Scenes(int contours, bool matching) {
  static std::map<std::pair<int, bool>, std::pair<FeatureScene, FeatureScene>> cache;
  auto key = std::make_pair(contours, matching);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const MatchingPairOptions options = Options(contours);
    FeatureScene reference = fixtures::MakeMatchingScene(options);
    FeatureScene placed = matching ? reference : fixtures::MakeUnrelatedScene(options);
    it = cache.emplace(key, std::make_pair(std::move(reference), std::move(placed))).first;
  }
  return it->second;
}

MatchingPair FreshPair(int contours, bool matching) {
  const auto& scenes = Scenes(contours, matching);
  return fixtures::CutMatchingPair(Options(contours), scenes.first, scenes.second);
}

void BuildFeatures(MatchingPair& pair) {
  for (quenvale::InfoOfImg* info : {pair.reference.get(), pair.placed.get()}) {
    quenvale::FindContoursInImg(*info);
    quenvale::FindLinesInImg(*info);
  }
}

// Phase 0 (the caller's): contour descriptors and lines of both frames.
void BM_FeaturesOfPair(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    MatchingPair pair = FreshPair(int(state.range(0)), state.range(1) != 0);
    state.ResumeTiming();
    BuildFeatures(pair);
  }
}

// Phase 1: edge-contour cuts and the priorities of both frames.
void BM_PrepareMatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    MatchingPair pair = FreshPair(int(state.range(0)), state.range(1) != 0);
    BuildFeatures(pair);
    state.ResumeTiming();
    quenvale::CutEdgeContours(*pair.reference, *pair.placed);
    quenvale::ClacContourPriorityInImg(*pair.reference);
    quenvale::ClacContourPriorityInImg(*pair.placed);
  }
}

// The whole FindMatchContours (phase 1, then base search, verification,
// filtering and the match points).
void BM_FindMatchContours(benchmark::State& state) {
  int pairs = 0, result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MatchingPair pair = FreshPair(int(state.range(0)), state.range(1) != 0);
    BuildFeatures(pair);
    state.ResumeTiming();
    std::vector<cv::Point2f> points;
    std::vector<cv::Point> barcodePoints;
    std::vector<quenvale::MatchedContour> matched;
    int corners = 0, centres = 0;
    result = quenvale::FindMatchContours(*pair.reference, *pair.placed, points, 10, corners, centres, barcodePoints,
                                         false, matched, false, 0);
    pairs = int(points.size() / 2);
  }
  state.counters["result"] = result;
  state.counters["pairs"] = pairs;
}

void Densities(benchmark::internal::Benchmark* b) {
  for (int matching : {1, 0}) {
    for (int contours : {50, 200, 800}) b->Args({contours, matching});
  }
  b->ArgNames({"contours", "matching"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FeaturesOfPair)->Apply(Densities);
BENCHMARK(BM_PrepareMatch)->Apply(Densities);
BENCHMARK(BM_FindMatchContours)->Apply(Densities);

}  // namespace
