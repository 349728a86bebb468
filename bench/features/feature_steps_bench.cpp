// Feature steps of one frame (contour descriptors, lines and corners,
// priorities) and the edge cutting of a frame pair, at growing numbers of
// contours and lines. The corner search is quadratic in the kept lines.

#include <benchmark/benchmark.h>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"

using namespace quenvale;

namespace {

// A 1280 x 720 frame of a shelf scene with about `shapes` product outlines
// (plus the barcodes' bars and modules) and `lines` reader segments.
std::unique_ptr<InfoOfImg> MakeFrame(int shapes, int lines, int shift = 0) {
  static fixtures::FeatureScene scene;
  static int cachedShapes = -1, cachedLines = -1;
  if (cachedShapes != shapes || cachedLines != lines) {
    scene = fixtures::MakeShelfFeatureScene(11, 1600, 720, shapes * 5 / 4, lines * 5 / 4);
    scene.shapes.push_back(fixtures::EllipseVertices({900, 380}, {260, 150}, 0));  // cut by the border
    cachedShapes = shapes;
    cachedLines = lines;
  }
  return fixtures::MakeFeatureFrame(scene, cv::Rect(shift, 0, 1280, 720));
}

void RunFrameSteps(InfoOfImg& info) {
  info.m_isContourInfosFound = false;
  FindContoursInImg(info);
  FindLinesInImg(info);
  ClacContourPriorityInImg(info);
}

void BM_FrameFeatureSteps(benchmark::State& state) {
  auto info = MakeFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    RunFrameSteps(*info);
    benchmark::DoNotOptimize(info->m_priorityInfos.data());
  }
  state.counters["contours"] = static_cast<double>(info->m_contours->size());
  state.counters["descriptors"] = static_cast<double>(info->m_contourInfos.size());
  state.counters["lines"] = static_cast<double>(info->m_lineInfos.size());
  state.counters["corners"] = static_cast<double>(info->m_lineCornerInfos.size());
}

void BM_FindContoursInImg(benchmark::State& state) {
  auto info = MakeFrame(static_cast<int>(state.range(0)), 20);
  for (auto _ : state) {
    info->m_isContourInfosFound = false;
    FindContoursInImg(*info);
    benchmark::DoNotOptimize(info->m_contourInfos.data());
  }
  state.counters["contours"] = static_cast<double>(info->m_contours->size());
}

void BM_FindLinesInImg(benchmark::State& state) {
  auto info = MakeFrame(50, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    FindLinesInImg(*info);
    benchmark::DoNotOptimize(info->m_lineCornerInfos.data());
  }
  state.counters["lines"] = static_cast<double>(info->m_lineInfos.size());
  state.counters["corners"] = static_cast<double>(info->m_lineCornerInfos.size());
}

// A pair 300 pixels apart: both frames' steps, priorities and the cuts.
void BM_PairFeatureSteps(benchmark::State& state) {
  const int shapes = static_cast<int>(state.range(0)), lines = static_cast<int>(state.range(1));
  auto a = MakeFrame(shapes, lines);
  auto b = MakeFrame(shapes, lines, 300);
  for (auto _ : state) {
    RunFrameSteps(*a);
    RunFrameSteps(*b);
    CutEdgeContours(*a, *b);
    benchmark::DoNotOptimize(a->m_contourInfos.data());
  }
}

}  // namespace

BENCHMARK(BM_FrameFeatureSteps)->Args({50, 20})->Args({200, 100})->Args({800, 400})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindContoursInImg)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindLinesInImg)->Arg(20)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PairFeatureSteps)->Args({50, 20})->Args({200, 100})->Args({800, 400})->Unit(benchmark::kMicrosecond);

namespace {
// The edge cutting of a pair alone (the frames' steps run untimed first).
void BM_CutEdgeContours(benchmark::State& state) {
  const int shapes = static_cast<int>(state.range(0));
  auto a = MakeFrame(shapes, 20);
  auto b = MakeFrame(shapes, 20, 300);
  for (auto _ : state) {
    state.PauseTiming();
    RunFrameSteps(*a);
    RunFrameSteps(*b);
    state.ResumeTiming();
    CutEdgeContours(*a, *b);
    benchmark::DoNotOptimize(a->m_contourInfos.data());
  }
  int cuts = 0;
  for (const ContourInfo& c : a->m_contourInfos) cuts += c.isCutContour;
  state.counters["cutsInFirst"] = cuts;
}
}  // namespace

BENCHMARK(BM_CutEdgeContours)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMicrosecond);

namespace {
// The cutting of a pair matched again: descriptors keep their cached
// rotated rectangles and moments, the cut entries replace themselves.
void BM_CutEdgeContoursAgain(benchmark::State& state) {
  const int shapes = static_cast<int>(state.range(0));
  auto a = MakeFrame(shapes, 20);
  auto b = MakeFrame(shapes, 20, 300);
  RunFrameSteps(*a);
  RunFrameSteps(*b);
  CutEdgeContours(*a, *b);
  const size_t descriptors = a->m_contourInfos.size();
  for (auto _ : state) {
    CutEdgeContours(*a, *b);
    benchmark::DoNotOptimize(a->m_contourInfos.data());
  }
  if (a->m_contourInfos.size() != descriptors) state.SkipWithError("cut entries were duplicated");
}
}  // namespace

BENCHMARK(BM_CutEdgeContoursAgain)->Arg(50)->Arg(200)->Arg(800)->Unit(benchmark::kMicrosecond);
