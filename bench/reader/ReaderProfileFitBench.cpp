// The grey-level fits alone on scan-line profiles as blurred labels give
// them (1.4 px per module, blur 1.3, noise): microseconds per call on one
// core, with candidate ends as a line offers them (the symbol's own, one a
// module off and one inside the symbol), and a stretch of print that reads
// nothing (most fitted lines of a frame). Run one variant per process,
// pinned:
//   taskset -c 2 ./build/bin/reader_profile_fit_bench --benchmark_filter=BM_FitCode128
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "fixtures/BarcodeEncoders.h"
#include "reader/ReaderProfileFit.h"

namespace {

constexpr double kModule = 1.4, kSigma = 1.3, kStep = 0.35, kOrigin = 20.0;

// A profile sampled every kStep pixels: paper 200, ink 40, the modules
// (quiet zones and the dark edges beside them included) blurred by a
// Gaussian and a pixel's width, with noise.
std::vector<float> Profile(const std::string& modules, uint32_t seed) {
  const double s = std::sqrt(kSigma * kSigma + 1.0 / 12.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 2.0);
  std::vector<float> p;
  const double length = 2 * kOrigin + static_cast<double>(modules.size()) * kModule;
  for (double x = 0; x < length; x += kStep) {
    double dark = 0;
    for (size_t j = 0; j < modules.size(); ++j) {
      if (modules[j] != '1') continue;
      const double a = kOrigin + kModule * static_cast<double>(j), b = a + kModule;
      dark += 0.5 * (std::erfc(-(x - a) / s * 0.7071067811865476) - std::erfc(-(x - b) / s * 0.7071067811865476));
    }
    p.push_back(static_cast<float>(200.0 - 160.0 * dark + noise(rng)));
  }
  return p;
}

struct Line {
  std::vector<float> profile;
  std::vector<float> ends, starts;  // candidate symbol ends after and before quiet zones
};

// `symbol` from its first bar to its last, between 3-module quiet zones
// and dark edges.
Line LabelLine(const std::string& symbol, uint32_t seed) {
  const std::string edge = "11111", quiet = "000";
  Line line;
  line.profile = Profile(edge + quiet + symbol + quiet + edge, seed);
  const float x0 = static_cast<float>(kOrigin + 8.0 * kModule);
  const float x1 = x0 + static_cast<float>(static_cast<double>(symbol.size()) * kModule);
  const float m = static_cast<float>(kModule);
  line.ends = {x0 + 0.2f * m, x0 - 0.9f * m, x0 + 0.3f * (x1 - x0)};
  line.starts = {x1 - 0.1f * m, x1 + 0.9f * m, x1 - 0.3f * (x1 - x0)};
  return line;
}

std::string Trimmed(const std::string& symbol) {
  return symbol.substr(symbol.find('1'), symbol.rfind('1') - symbol.find('1') + 1);
}

constexpr uint32_t kEanUpcFormats = 0x20u | 0x40u | 0x80u | 0x100u;

void BM_FitEanUpc(benchmark::State& state) {
  const Line line = LabelLine(Trimmed(fixtures::EncodeEan13("590123412345")), 1);
  quenvale::qcx::ProfileFitRead read;
  bool found = false;
  for (auto _ : state) {
    found = quenvale::qcx::FitEanUpcProfile(line.profile, static_cast<float>(kStep), line.ends, line.starts,
                                            static_cast<float>(kModule), kEanUpcFormats, &read);
    benchmark::DoNotOptimize(read.score);
  }
  state.counters["read"] = found ? 1 : 0;
}
BENCHMARK(BM_FitEanUpc)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_FitCode128(benchmark::State& state) {
  const std::string symbol =
      Trimmed(fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("FB1154-AP9427")));
  const Line line = LabelLine(symbol, 2);
  quenvale::qcx::ProfileFitRead read;
  bool found = false;
  for (auto _ : state) {
    // The line's module estimate of a blurred line is too wide.
    found = quenvale::qcx::FitCode128Profile(line.profile, static_cast<float>(kStep), line.ends, line.starts,
                                             static_cast<float>(1.3 * kModule), &read);
    benchmark::DoNotOptimize(read.score);
  }
  state.counters["read"] = found ? 1 : 0;
}
BENCHMARK(BM_FitCode128)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Bars of random widths (1 to 4 modules) where a label's would stand: both
// fits try every pair of ends and read nothing.
void BM_FitPrint(benchmark::State& state) {
  std::mt19937 rng(5);
  std::string print;
  while (print.size() < 140) {
    const char c = print.size() % 2 == 0 ? '1' : '0';
    print.append(1 + rng() % 4, c);
  }
  if (print.back() == '0') print.pop_back();
  const Line line = LabelLine(print, 3);
  quenvale::qcx::ProfileFitRead read;
  int found = 0;
  for (auto _ : state) {
    found = quenvale::qcx::FitEanUpcProfile(line.profile, static_cast<float>(kStep), line.ends, line.starts,
                                            static_cast<float>(kModule), kEanUpcFormats, &read);
    found += quenvale::qcx::FitCode128Profile(line.profile, static_cast<float>(kStep), line.ends, line.starts,
                                              static_cast<float>(1.3 * kModule), &read);
    benchmark::DoNotOptimize(read.score);
  }
  state.counters["read"] = found;
}
BENCHMARK(BM_FitPrint)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
