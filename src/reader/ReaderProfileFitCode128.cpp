// The grey-level fit of Code 128: its patterns, the placements of its
// characters, the ends of a symbol fitted by their guards, and the text
// under the check character.
#include "reader/ReaderProfileFitPlacement.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_FIT_AVX2 1
#endif
#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/OnedRecords.h"

#include "reader/ReaderProfileFitSteps.h"

namespace quenvale {
namespace qcx {

using namespace profile_fit;

namespace {

// Code 128: start (11 modules), n data characters and the check character
// (11 each, six elements, a bar first and a space last), stop (13 modules).
constexpr int kCode128CharModules = 11;
constexpr int kCode128StopModules = 13;
int Code128Modules(int n) { return kCode128CharModules * (n + 2) + kCode128StopModules; }
// Data characters tried: a symbol's length gives n once its module is known
// to a few percent; the module estimate of a blurred line is not.
constexpr int kCode128MaxData = 40;
// A symbol of one data character is its start, one value and the check
// that follows from them: the fit picks the cheapest of 309 such triples,
// and curved stripes of a texture fit one as closely as blurred print
// does (read as "28" on three lines). It reads two data characters or more.
constexpr int kCode128MinData = 2;
constexpr int kCode128MaxLengthsTried = 3;
constexpr int kCode128ValuesPerSlot = 12;
// Code 128's ends stand within this share of the contrast (RMS): its start
// and stop are eleven and thirteen modules of wide and narrow elements,
// which fit a symbol's ends within 0.08 under blur and print nowhere near.
constexpr float kCode128MaxEndShare = 0.15f;
// A start whose shifts at the middle blur leave more than this is not
// tried at the other blurs: every start that went on to fit within
// kCode128MaxEndShare (shelf sweeps in colour and grey, camera labels, the
// reader's tests) left at most 0.31 there, and a fifth of all lengths
// tried leave more than this bound.
constexpr float kCode128StartScreenShare = 0.45f;
// The same for the stop, whose blur matters more: every stop that went on
// to within twice kCode128MaxEndShare (where its share counts for the
// nearness as well) left at most 0.70 at the middle blur; more than a
// quarter of the stops tried leave more than this bound.
constexpr float kCode128StopScreenShare = 1.05f;
// Under blur a line's module estimate reaches two and a half times the module.
constexpr float kCode128LowestShare = 0.35f;
// A symbol's own characters explain its profile whatever their check: the
// best valid text may cost at most this share more than the cheapest
// characters with no check at all. A symbol whose check character is wrong
// reads valid only with a character or two changed, at ten times the cost.
constexpr double kMaxCheckPenalty = 1.0;
// The screening sweep's values under the check, before the refinement:
// every length that went on to read (shelf sweeps, camera labels, the
// pinned fits) showed there a margin of 0.026 or more and a check penalty
// of 0.011 or less, while most that read nothing showed a margin near 0.
// Lengths beyond these bounds (half that margin, some four times that
// penalty) are not refined.
constexpr double kCode128MinScreenedMargin = 0.013;
constexpr double kCode128MaxScreenedPenalty = 0.05;
// The screening sweep's residual, a share of the residual that stands: the
// lengths that went on to read (shelf sweeps in colour and grey, camera
// labels, the reader's tests) left at most 0.73 there, while those that
// read nothing left up to 1.8 (the old bound). Lengths beyond this bound,
// halfway from the worst that read to the limit, are not refined.
constexpr float kCode128PromisingResidualShare = 0.86f;

// An end's residual found from its levels' sums stands for the one summed
// sample by sample within this share of those sums' terms (their rounding
// is some ten thousand times smaller), and its share of the contrast for
// the one the fit gives within this share of its square.
constexpr double kEndSumMargin = 1e-10;
constexpr double kEndShareMargin = 1e-5;

// Modules (1 dark) of the 103 data values, of the three starts and of the stop.
struct Code128Patterns {
  std::array<float, 103 * kCode128CharModules> values{};
  std::array<float, 3 * kCode128CharModules> starts{};
  std::array<float, kCode128StopModules> stop{};
  Code128Patterns() {
    qvcode::OnedPatternTable table;
    qvcode::Code128FragmentDecoder().GetPatternTables(table, false);
    auto expand = [](const int32_t* widths, int elements, float* out) {
      int at = 0;
      for (int e = 0; e < elements; ++e) {
        for (int q = 0; q < widths[e]; ++q) out[at++] = e % 2 == 0 ? 1.f : 0.f;
      }
    };
    for (int v = 0; v < 103 && v < table.rowCount; ++v) {
      expand(table.Row(v), 6, values.data() + kCode128CharModules * v);
    }
    for (int k = 0; k < 3; ++k) expand(qvcode::GuardPatternTable[11 + k], 6, starts.data() + kCode128CharModules * k);
    expand(qvcode::GuardPatternTable[3], 7, stop.data());
  }
};
const Code128Patterns kCode128Patterns;
// The modules each end's fit sets: a start with the next character's bar,
// the check character's space with the stop.
struct Code128EndModules {
  std::array<float, 3 * (kCode128CharModules + 1)> starts{};
  std::array<float, kCode128StopModules + 1> stop{};
  Code128EndModules() {
    for (int k = 0; k < 3; ++k) {
      std::copy_n(kCode128Patterns.starts.begin() + kCode128CharModules * k, kCode128CharModules,
                  starts.begin() + (kCode128CharModules + 1) * k);
      starts[static_cast<size_t>((kCode128CharModules + 1) * k + kCode128CharModules)] = 1.f;
    }
    stop[0] = 0.f;
    std::copy(kCode128Patterns.stop.begin(), kCode128Patterns.stop.end(), stop.begin() + 1);
  }
};
const Code128EndModules kCode128Ends;
const PatternSet kCode128ValueSet(kCode128Patterns.values.data(), kCode128CharModules, 103);
const PatternSet kCode128StartSet(kCode128Patterns.starts.data(), kCode128CharModules, 3);

// Per character slot (the start first, the check last) the squared error of
// each value, as the greedy sweeps left the neighbours.
struct Code128Fit {
  double cost = 1e300;
  int samples = 1;
  float contrast = 0.f;
  float x0 = 0.f, x1 = 0.f;
  std::vector<std::array<double, 103>> slots;  // slot 0: the starts A, B, C as values 0..2
};

// A placement of a symbol of n data characters between x0 and x1, its
// fixed modules set: every character begins with a bar and ends with a
// space, and the stop.
void PlaceCode128(const std::vector<float>& profile, float step, const Layout& layout, int n, float x0, float x1,
                  float sigma, float quiet, std::optional<Placement>* fit) {
  const float m = (x1 - x0) / static_cast<float>(layout.modules);
  fit->emplace(profile, step, layout, x0, m, sigma, -quiet, static_cast<float>(layout.modules) + quiet);
  for (int c = 0; c <= n + 1; ++c) {
    const float bar = 1.f, space = 0.f;
    (*fit)->SetModules(kCode128CharModules * c, 1, &bar);
    (*fit)->SetModules(kCode128CharModules * c + kCode128CharModules - 1, 1, &space);
  }
  (*fit)->SetModules(layout.modules - kCode128StopModules, kCode128StopModules, kCode128Patterns.stop.data());
}

// Sweeps a placement's characters (a sweep finds every slot's costs anew,
// so one more sweep of a swept placement is what a fresh fit of one sweep
// more leaves) and keeps it in *best where it explains the profile better.
void SweepCode128(Placement& fit, int n, int sweeps, float x0, float x1, Code128Fit* best) {
  Code128Fit out;
  out.slots.assign(static_cast<size_t>(n + 2), {});
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (int c = 0; c <= n + 1; ++c) {
      std::array<double, 103>& costs = out.slots[static_cast<size_t>(c)];
      const PatternSet& set = c == 0 ? kCode128StartSet : kCode128ValueSet;
      const float* patterns = set.modules;
      const int count = c == 0 ? 3 : 103;
      if (c == 0) std::fill(costs.begin(), costs.end(), 1e300);
      fit.SlotCosts(kCode128CharModules * c, set, costs.data());
      const int pick = static_cast<int>(std::min_element(costs.begin(), costs.begin() + count) - costs.begin());
      fit.SetModules(kCode128CharModules * c, kCode128CharModules, patterns + kCode128CharModules * pick);
    }
    fit.FitLevels();
  }
  out.cost = fit.TotalCost();
  out.samples = fit.Samples();
  out.contrast = fit.Contrast();
  out.x0 = x0;
  out.x1 = x1;
  if (out.contrast > 0.f && out.cost / out.samples < best->cost / best->samples) *best = std::move(out);
}

void FitCode128Placement(const std::vector<float>& profile, float step, int n, float x0, float x1, float sigma,
                         int sweeps, float quiet, Code128Fit* best) {
  const Layout layout{kCode128, Code128Modules(n), 0, 0, kCode128StopModules};
  std::optional<Placement> fit;
  PlaceCode128(profile, step, layout, n, x0, x1, sigma, quiet, &fit);
  fit->FitLevels();
  SweepCode128(*fit, n, sweeps, x0, x1, best);
}

// The cheapest and second-cheapest value sequences whose check character is
// the weighted sum modulo 103 (the start value counted once), by dynamic
// programming over the running sum with two best per state.
struct Code128Choice {
  double cost = 1e300, second = 1e300;
  double free = 1e300;  // the cheapest values whatever their check
  int start = -1;
  std::vector<int> values;  // data values, the check excluded
};

Code128Choice ChooseCode128UnderCheck(const std::vector<std::array<double, 103>>& slots) {
  const int n = static_cast<int>(slots.size()) - 2;
  struct Cell {
    double cost[2] = {1e300, 1e300};
    int from[2] = {-1, -1}, rank[2] = {0, 0}, value[2] = {-1, -1};
    void Offer(double c, int f, int r, int v) {
      if (c < cost[0]) {
        cost[1] = cost[0]; from[1] = from[0]; rank[1] = rank[0]; value[1] = value[0];
        cost[0] = c; from[0] = f; rank[0] = r; value[0] = v;
      } else if (c < cost[1]) {
        cost[1] = c; from[1] = f; rank[1] = r; value[1] = v;
      }
    }
  };
  std::vector<std::array<Cell, 103>> dp(static_cast<size_t>(n + 1));
  // The start values 103, 104, 105 begin the sum at 0, 1, 2.
  for (int k = 0; k < 3; ++k) dp[0][static_cast<size_t>(k)].Offer(slots[0][static_cast<size_t>(k)], -1, 0, k);
  // Per data slot only its cheapest values: a text that needs a slot's
  // 13th choice is far behind any other (the check slot takes all 103).
  std::array<int, 103> order;
  for (int c = 1; c <= n; ++c) {
    const std::array<double, 103>& costs = slots[static_cast<size_t>(c)];
    for (int v = 0; v < 103; ++v) order[static_cast<size_t>(v)] = v;
    std::partial_sort(order.begin(), order.begin() + kCode128ValuesPerSlot, order.end(),
                      [&](int a, int b) { return costs[static_cast<size_t>(a)] < costs[static_cast<size_t>(b)]; });
    for (int st = 0; st < 103; ++st) {
      for (int r = 0; r < 2; ++r) {
        const double base = dp[static_cast<size_t>(c - 1)][static_cast<size_t>(st)].cost[r];
        if (!(base < 1e299)) continue;
        for (int q = 0; q < kCode128ValuesPerSlot; ++q) {
          const int v = order[static_cast<size_t>(q)];
          dp[static_cast<size_t>(c)][static_cast<size_t>((st + c * v) % 103)].Offer(base + costs[static_cast<size_t>(v)], st, r, v);
        }
      }
    }
  }
  // The check character is the value of the final sum.
  const std::array<double, 103>& check = slots[static_cast<size_t>(n + 1)];
  Code128Choice out;
  // The cheapest values with no check at all: what the check costs.
  out.free = 0;
  for (const std::array<double, 103>& costs : slots) out.free += *std::min_element(costs.begin(), costs.end());
  int bestState = -1, bestRank = 0;
  for (int st = 0; st < 103; ++st) {
    for (int r = 0; r < 2; ++r) {
      const double total = dp[static_cast<size_t>(n)][static_cast<size_t>(st)].cost[r] + check[static_cast<size_t>(st)];
      if (!(total < 1e299)) continue;
      if (total < out.cost) {
        out.second = out.cost;
        out.cost = total;
        bestState = st;
        bestRank = r;
      } else if (total < out.second) {
        out.second = total;
      }
    }
  }
  if (bestState < 0) return out;
  out.values.assign(static_cast<size_t>(n), 0);
  int st = bestState, r = bestRank;
  for (int c = n; c >= 0; --c) {
    const Cell& cell = dp[static_cast<size_t>(c)][static_cast<size_t>(st)];
    if (c == 0) out.start = 103 + cell.value[r];
    else out.values[static_cast<size_t>(c - 1)] = cell.value[r];
    const int from = cell.from[r], fromRank = cell.rank[r];
    st = from;
    r = fromRank;
  }
  return out;
}

// One end's placement at a constant module, as the darkness of its
// samples takes it: the samples' reach k = 2 reach + 1 modules from the
// module j0 = floor((x - x0) / m) - reach, and each pattern's darkness
// over the modules [from, to) within the symbol that the samples up to
// `last` reach (patterns `stride` apart); the same darkness over the
// modules [wideFrom, wideFrom + wideStride) the samples' blur and a window
// of eight beside it reach, zero beyond [from, to).
struct EndPlacement {
  float x0, m, step, inv;
  int reach, k, last;
  int from, to, stride, variants;
  const float* dark;
  int wideFrom, wideStride;
  const float* wideDark;
  // The patterns' darkness is the same on the modules [from, sharedTo).
  int sharedTo;
};

// The darkness of the eight samples from `chunk` on (the last one repeated
// to fill the eight) under each pattern, as a placement sums it: over the
// modules j0 .. j0 + k - 1 a sample's blur reaches (those within the
// symbol), in order, the coverage beyond a module's edge less that beyond
// the next, times the module's darkness, added as a double.
constexpr int kEndLanes = 8;

void EndDarknessScalar(const EndPlacement& e, int chunk, double* out) {
  for (int lane = 0; lane < kEndLanes; ++lane) {
    const float x = static_cast<float>(std::min(e.last, chunk + lane)) * e.step;
    const int j0 = static_cast<int>(std::floor((x - e.x0) / e.m)) - e.reach;
    std::array<double, 3> d{};
    for (int j = std::max(e.from, j0); j < std::min(e.to, j0 + e.k); ++j) {
      const float before = Phi((x - (e.x0 + static_cast<float>(j) * e.m)) * e.inv);
      const float after = Phi((x - (e.x0 + static_cast<float>(j + 1) * e.m)) * e.inv);
      const float w = before - after;
      for (int t = 0; t < e.variants; ++t) d[static_cast<size_t>(t)] += w * e.dark[t * e.stride + j - e.from];
    }
    for (int t = 0; t < e.variants; ++t) out[t * kEndLanes + lane] = d[static_cast<size_t>(t)];
  }
}

#ifdef ORVEX_FIT_AVX2
// The same, eight lanes at a time, each lane over its own modules j0 ..
// j0 + k - 1 in order: a lane's module edges from its own module numbers,
// its modules' darkness from the window of eight beside the first lane's
// module, permuted by the lane's offset from it (at most 7), zero beyond
// the symbol. A module beyond adds an exact zero as one a lane does not
// reach does, so that the darkness is the same to the bit. False where the
// lanes lie more than 7 modules apart.
template <int variants>
__attribute__((target("avx2"))) bool EndDarknessAvx2(const EndPlacement& e, int chunk, double* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i samples =
      _mm256_min_epi32(_mm256_add_epi32(_mm256_set1_epi32(chunk), lanes), _mm256_set1_epi32(e.last));
  const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(samples), _mm256_set1_ps(e.step)), inv = _mm256_set1_ps(e.inv);
  const __m256 x0 = _mm256_set1_ps(e.x0), m = _mm256_set1_ps(e.m);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(x, x0), m);
  const __m256 down = _mm256_round_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m256i j = _mm256_sub_epi32(_mm256_cvttps_epi32(down), _mm256_set1_epi32(e.reach));
  const int first = _mm256_cvtsi256_si32(j);
  if (_mm256_extract_epi32(j, 7) - first > 7) return false;
  const __m256i offset = _mm256_sub_epi32(j, _mm256_set1_epi32(first));
  const float* dark = e.wideDark + (first - e.wideFrom);
  __m256d d[2 * variants];
  for (__m256d& v : d) v = _mm256_setzero_pd();
  // Only the modules [from, to) have any darkness: the first modules of
  // every lane before them and the last ones beyond add exact zeros, and
  // their coverages are not found.
  const int qFrom = std::max(0, e.from - _mm256_extract_epi32(j, 7)), qTo = std::min(e.k, e.to - first);
  j = _mm256_add_epi32(j, _mm256_set1_epi32(qFrom));
  // Edge j of each lane at x0 + j m, as the placement finds it.
  __m256 before =
      PhiAvx2(_mm256_mul_ps(_mm256_sub_ps(x, _mm256_add_ps(x0, _mm256_mul_ps(_mm256_cvtepi32_ps(j), m))), inv));
  // While every lane's module lies where the patterns' darkness is the
  // same, the first pattern's sums stand for all of them.
  const int qShared = std::clamp(e.sharedTo - _mm256_extract_epi32(j, 7) + qFrom, qFrom, qTo);
  for (int q = qFrom; q < qTo; ++q) {
    j = _mm256_add_epi32(j, _mm256_set1_epi32(1));
    const __m256 after =
        PhiAvx2(_mm256_mul_ps(_mm256_sub_ps(x, _mm256_add_ps(x0, _mm256_mul_ps(_mm256_cvtepi32_ps(j), m))), inv));
    const __m256 w = _mm256_sub_ps(before, after);
    if (q < qShared) {
      const __m256 darkness = _mm256_permutevar8x32_ps(_mm256_loadu_ps(dark + q), offset);
      const __m256 product = _mm256_mul_ps(w, darkness);
      d[0] = _mm256_add_pd(d[0], _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
      d[1] = _mm256_add_pd(d[1], _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
      if (q + 1 == qShared) {
        for (int v = 1; v < variants; ++v) {
          d[2 * v] = d[0];
          d[2 * v + 1] = d[1];
        }
      }
      before = after;
      continue;
    }
    for (int v = 0; v < variants; ++v) {
      const __m256 darkness = _mm256_permutevar8x32_ps(_mm256_loadu_ps(dark + v * e.wideStride + q), offset);
      const __m256 product = _mm256_mul_ps(w, darkness);
      d[2 * v] = _mm256_add_pd(d[2 * v], _mm256_cvtps_pd(_mm256_castps256_ps128(product)));
      d[2 * v + 1] = _mm256_add_pd(d[2 * v + 1], _mm256_cvtps_pd(_mm256_extractf128_ps(product, 1)));
    }
    before = after;
  }
  for (int v = 0; v < variants; ++v) {
    _mm256_storeu_pd(out + v * kEndLanes, d[2 * v]);
    _mm256_storeu_pd(out + v * kEndLanes + 4, d[2 * v + 1]);
  }
  return true;
}
#endif

void EndDarkness(const EndPlacement& e, int chunk, double* out) {
#ifdef ORVEX_FIT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && g_wideFits.load(std::memory_order_relaxed)) {
    if (e.variants == 1 ? EndDarknessAvx2<1>(e, chunk, out) : EndDarknessAvx2<3>(e, chunk, out)) return;
  }
#endif
  EndDarknessScalar(e, chunk, out);
}

// One end of a Code 128 symbol placed as a Placement of its layout places
// it (x0, m, sigma, the samples of modules [fromModule, toModule)), the
// modules [fixedFrom, fixedFrom + fixedCount) set to each of `variants`
// patterns in turn and the others grey: the least share of the contrast
// its RMS residual takes, as PatternShares (or, for one pattern, FitLevels
// and TotalCost) gives it, to the bit. The ends take some two hundred
// thousand placements per sweep: their samples are taken eight at a time,
// each over all the modules its blur reaches (those beyond the symbol add
// exact zeros to its darkness, where the placement leaves them out), and a
// pattern's residual is summed only where the sums its levels come from
// leave it at most `below` (beyond the rounding of those sums); one that
// surely leaves more comes back as 1e30.
float Code128EndShare(const std::vector<float>& p, float step, int modules, float x0, float m, float sigma,
                      float fromModule, float toModule, const float* fixedDark, int fixedFrom, int fixedCount,
                      int variants, float below) {
  const int n = static_cast<int>(p.size());
  // The same expressions as a placement at a constant module uses.
  auto edgeX = [&](float j) { return x0 + j * m; };
  auto firstModule = [&](int i, int reach) {
    return static_cast<int>(std::floor((static_cast<float>(i) * step - x0) / m)) - reach;
  };
  const int first = std::clamp(static_cast<int>(std::floor(edgeX(fromModule) / step)), 0, n - 1);
  const int last = std::clamp(static_cast<int>(std::ceil(edgeX(toModule) / step)), first, n - 1);
  const int samples = last - first + 1;
  if (samples > 2 * kPhaseSteps) {
    // A placement this long takes its coverages from its table of phases.
    const Layout layout{kCode128, modules, 0, 0, kCode128StopModules};
    Placement fit(p, step, layout, x0, m, sigma, fromModule, toModule);
    float least = 1e30f;
    for (int t = 0; t < variants; ++t) {
      fit.SetModules(fixedFrom, fixedCount, fixedDark + t * fixedCount);
      fit.FitLevels();
      least = std::min(least, fit.Contrast() > 0.f
                                  ? std::sqrt(static_cast<float>(fit.TotalCost() / fit.Samples())) / fit.Contrast()
                                  : 1e30f);
    }
    return least;
  }
  constexpr int kMaxVariants = 3;
  const int reach = std::min(kMaxReach, static_cast<int>(std::ceil(3.f * sigma / m)) + 1);
  const int k = 2 * reach + 1;
  const float inv = 1.f / sigma;
  // Each pattern's modules over those within the symbol the samples reach,
  // grey beyond the ones set.
  EndPlacement e;
  e.x0 = x0;
  e.m = m;
  e.step = step;
  e.inv = inv;
  e.reach = reach;
  e.k = k;
  e.last = last;
  e.from = std::max(0, firstModule(first, reach));
  e.to = std::min(modules, firstModule(last, reach) + k);
  e.stride = std::max(0, e.to - e.from);
  e.variants = variants;
  e.wideFrom = firstModule(first, reach);
  e.wideStride = firstModule(last, reach) + k + kEndLanes - e.wideFrom;
  struct Buffers {
    std::vector<float> dark, wideDark;
    std::vector<double> darks;
  };
  thread_local Buffers b;
  b.dark.resize(static_cast<size_t>(variants * e.stride));
  b.wideDark.assign(static_cast<size_t>(variants * e.wideStride), 0.f);
  for (int t = 0; t < variants; ++t) {
    for (int j = 0; j < e.stride; ++j) {
      const int f = e.from + j - fixedFrom;
      const float dark = f >= 0 && f < fixedCount ? fixedDark[t * fixedCount + f] : 0.5f;
      b.dark[static_cast<size_t>(t * e.stride + j)] = dark;
      b.wideDark[static_cast<size_t>(t * e.wideStride + e.from + j - e.wideFrom)] = dark;
    }
  }
  e.dark = b.dark.data();
  e.wideDark = b.wideDark.data();
  auto sameAt = [&](int j) {
    for (int t = 1; t < variants; ++t) {
      if (b.dark[static_cast<size_t>(t * e.stride + j - e.from)] != b.dark[static_cast<size_t>(j - e.from)]) return false;
    }
    return true;
  };
  e.sharedTo = e.from;
  while (e.sharedTo < e.to && sameAt(e.sharedTo)) ++e.sharedTo;
  // Eight samples at a time, their darkness under each pattern, then the
  // sums its levels are fitted from, sample by sample as FitLevels takes
  // them.
  b.darks.resize(static_cast<size_t>(variants * samples));
  std::array<double, kMaxVariants> sd{}, sdd{}, spd{};
  double sp = 0, spp = 0, count = 0;
  std::array<double, kMaxVariants * kEndLanes> d;
  for (int chunk = first; chunk <= last; chunk += kEndLanes) {
    EndDarkness(e, chunk, d.data());
    const int chunkEnd = std::min(last + 1, chunk + kEndLanes);
    for (int i = chunk; i < chunkEnd; ++i) {
      const size_t lane = static_cast<size_t>(i - chunk), r = static_cast<size_t>(i - first);
      const double v = p[static_cast<size_t>(i)];
      for (int t = 0; t < variants; ++t) {
        const size_t u = static_cast<size_t>(t);
        const double dt = d[u * kEndLanes + lane];
        b.darks[u * static_cast<size_t>(samples) + r] = dt;
        sd[u] += dt;
        sdd[u] += dt * dt;
        spd[u] += v * dt;
      }
      sp += v;
      spp += v * v;
      count += 1;
    }
  }
  // The levels of each pattern in turn (where the darkness leaves them
  // undetermined, those fitted before stand), and its residual.
  const double limit = static_cast<double>(samples) * static_cast<double>(below) * static_cast<double>(below) *
                       (1.0 + kEndShareMargin);
  float white = 200.f, contrast = 100.f, least = 1e30f;
  for (int t = 0; t < variants; ++t) {
    const size_t u = static_cast<size_t>(t);
    const double det = count * sdd[u] - sd[u] * sd[u];
    if (det > 1e-9) {
      contrast = static_cast<float>(-(count * spd[u] - sd[u] * sp) / det);
      white = static_cast<float>((sp + contrast * sd[u]) / count);
    }
    if (!(contrast > 0.f)) continue;
    if (below < 1e29f) {
      // The residual from the sums: sum (v - white + contrast d)^2, each
      // term's rounding far below the margin.
      const double w = white, c = contrast;
      const double terms[] = {spp,           count * w * w,    c * c * sdd[u],
                              -2.0 * w * sp, 2.0 * c * spd[u], -2.0 * w * c * sd[u]};
      double residual = 0, size = 0;
      for (double term : terms) {
        residual += term;
        size += std::fabs(term);
      }
      if (residual - kEndSumMargin * size > limit * c * c) continue;
    }
    const double* dt = &b.darks[u * static_cast<size_t>(samples)];
    double cost = 0;
    for (int i = first; i <= last; ++i) {
      const double error = p[static_cast<size_t>(i)] - (white - contrast * dt[i - first]);
      cost += error * error;
    }
    least = std::min(least, std::sqrt(static_cast<float>(cost / samples)) / contrast);
  }
  return least;
}

// The ends of a symbol of n data characters between x0 and x1: the start
// and the stop, each with its quiet zone and the module beside it, shifted
// within half a module and blurred by each width tried. Returns the RMS of
// the worse end over its contrast (large where either fits no end).
struct Code128Ends {
  float x0 = 0.f, x1 = 0.f, sigma = 1.f, share = 1e30f;
};

Code128Ends FitCode128Ends(const std::vector<float>& profile, float step, int n, float x0, float x1, float quiet) {
  const Layout layout{kCode128, Code128Modules(n), 0, 0, kCode128StopModules};
  const float m = (x1 - x0) / static_cast<float>(layout.modules);
  Code128Ends out;
  // The start first (quiet zone, one of the three starts, the next
  // character's bar): most stretches fit none, and their stop is not tried.
  // A start that leaves more than kCode128MaxEndShare reads no length: its
  // shifts and blurs are fitted only as far as the search's bounds need.
  float startShare = 1e30f, startShift = 0.f, startSigma = 1.f;
  SearchEnd(m, 3, [&](float shift, float sigma, float below) {
    return Code128EndShare(profile, step, layout.modules, x0 + shift, m, sigma, -quiet, kCode128CharModules + 1.f,
                           kCode128Ends.starts.data(), 0, kCode128CharModules + 1, 3, below);
  }, &startShare, &startShift, &startSigma, kCode128StartScreenShare, true, kCode128MaxEndShare);
  out.x0 = x0 + startShift;
  if (!(startShare <= kCode128MaxEndShare)) return out;
  // The stop: the check character's space, the stop, quiet zone. Its share
  // tells how near the ends came (beyond the screen's bound as well).
  float stopShare = 1e30f, stopShift = 0.f, stopSigma = 1.f;
  const float stopAt = static_cast<float>(layout.modules - kCode128StopModules);
  SearchEnd(m, 3, [&](float shift, float sigma, float below) {
    return Code128EndShare(profile, step, layout.modules, x0 + shift, m, sigma, stopAt - 1.f,
                           static_cast<float>(layout.modules) + quiet, kCode128Ends.stop.data(),
                           layout.modules - kCode128StopModules - 1, kCode128StopModules + 1, 1, below);
  }, &stopShare, &stopShift, &stopSigma, kCode128StopScreenShare);
  out.x1 = x1 + stopShift;
  out.sigma = 0.5f * (startSigma + stopSigma);
  out.share = std::max(startShare, stopShare);
  return out;
}

}  // namespace

bool FitCode128Profile(const std::vector<float>& profile, float step, const std::vector<float>& quietEnds,
                       const std::vector<float>& quietStarts, float module, ProfileFitRead* read, float quiet,
                       ProfileFitNearness* near) {
  if (profile.size() < 16 || !(module > 0.f) || !(step > 0.f)) return false;
  const float lowest = std::max(kProfileFitMinModule, kCode128LowestShare * module);
  const float highest = std::min(kProfileFitMaxModule, 1.5f * module);
  if (!(lowest <= highest)) return false;
  for (float x0 : quietEnds) {
    for (float x1 : quietStarts) {
      const float span = x1 - x0;
      if (!(span > 0.f)) continue;
      // 1. The lengths whose module is plausible, the best few by their ends.
      const int nLow = std::max(kCode128MinData, static_cast<int>(std::ceil((span / highest - 35.f) / 11.f)));
      const int nHigh = std::min(kCode128MaxData, static_cast<int>(std::floor((span / lowest - 35.f) / 11.f)));
      std::vector<std::pair<Code128Ends, int>> lengths;
      for (int n = nLow; n <= nHigh; ++n) {
        const Code128Ends e = FitCode128Ends(profile, step, n, x0, x1, quiet);
        if (near != nullptr) near->ends = std::min(near->ends, e.share / kCode128MaxEndShare);
        if (e.share <= kCode128MaxEndShare) lengths.emplace_back(e, n);
      }
      std::stable_sort(lengths.begin(), lengths.end(),
                       [](const auto& a, const auto& b) { return a.first.share < b.first.share; });
      if (lengths.size() > static_cast<size_t>(kCode128MaxLengthsTried)) lengths.resize(kCode128MaxLengthsTried);
      for (const auto& [ends, n] : lengths) {
        // 2. The symbol at the ends' placement, screened by one sweep; then
        //    the blur and the ends refined as for EAN and UPC.
        //    The screened placement is kept: the first refinement at the
        //    ends' blur sweeps it once more.
        Code128Fit best;
        const Layout layout{kCode128, Code128Modules(n), 0, 0, kCode128StopModules};
        std::optional<Placement> atOnce;
        PlaceCode128(profile, step, layout, n, ends.x0, ends.x1, ends.sigma, quiet, &atOnce);
        atOnce->FitLevels();
        SweepCode128(*atOnce, n, 1, ends.x0, ends.x1, &best);
        if (!(best.cost < 1e299) ||
            std::sqrt(best.cost / best.samples) > kCode128PromisingResidualShare * kMaxResidualShare * best.contrast) {
          continue;
        }
        // A length whose screened values leave no margin under the check, or
        // pay for it, is one the refinement does not turn into a read.
        const Code128Choice screened = ChooseCode128UnderCheck(best.slots);
        if (screened.start < 0 ||
            (screened.second - screened.cost) / std::max(screened.cost, 1.0) < kCode128MinScreenedMargin ||
            (screened.cost - screened.free) / std::max(screened.free, 1.0) > kCode128MaxScreenedPenalty) {
          continue;
        }
        best = Code128Fit();
        for (float ds : {-0.15f, 0.f, 0.15f}) {
          if (ds == 0.f) SweepCode128(*atOnce, n, 1, ends.x0, ends.x1, &best);
          else FitCode128Placement(profile, step, n, ends.x0, ends.x1, ends.sigma + ds, 2, quiet, &best);
        }
        const float m = (ends.x1 - ends.x0) / static_cast<float>(Code128Modules(n));
        const float sigma = ends.sigma;
        for (int e = 0; e < 2; ++e) {
          const float a0 = best.x0, b0 = best.x1;
          for (float shift : {-0.15f, 0.15f}) {
            FitCode128Placement(profile, step, n, e == 0 ? a0 + shift * m : a0, e == 0 ? b0 : b0 + shift * m, sigma, 2,
                                quiet, &best);
          }
        }
        if (!(best.cost < 1e299) || !(best.contrast > 0.f)) continue;
        const double rms = std::sqrt(best.cost / best.samples);
        if (rms > kMaxResidualShare * best.contrast) continue;
        // 3. The values under the check, their text, and whether the fit stands.
        const Code128Choice choice = ChooseCode128UnderCheck(best.slots);
        if (choice.start < 0) continue;
        const double margin = (choice.second - choice.cost) / std::max(choice.cost, 1.0);
        const double penalty = (choice.cost - choice.free) / std::max(choice.free, 1.0);
        if (rms > kMaxResidualShare * best.contrast || margin < kMinMargin || penalty > kMaxCheckPenalty) continue;
        qvcode::OnedChainText text;
        if (!qvcode::Code128ValuesToText(choice.start, choice.values, &text)) continue;
        read->format = kCode128;
        read->text = text.text;
        read->bytes = text.secondText;
        read->modules = Code128Modules(n);
        read->x0 = best.x0;
        read->x1 = best.x1;
        const double quality = 1.0 - rms / (kMaxResidualShare * best.contrast);
        read->score = std::clamp(static_cast<int>(std::lround(50.0 + 50.0 * std::min(1.0, quality * std::min(1.0, margin)))), 0, 100);
        return true;
      }
    }
  }
  return false;
}

int ProfileFitShortestModules(uint32_t formats) {
  int shortest = 0;
  auto take = [&shortest](int modules) { shortest = shortest == 0 ? modules : std::min(shortest, modules); };
  if ((formats & (kEan13 | kUpcA)) != 0) take(kEan13Layout.modules);
  if ((formats & kEan8) != 0) take(kEan8Layout.modules);
  if ((formats & kUpcE) != 0) take(kUpcELayout.modules);
  if ((formats & kCode128) != 0) take(Code128Modules(kCode128MinData));
  return shortest;
}

}  // namespace qcx
}  // namespace quenvale
