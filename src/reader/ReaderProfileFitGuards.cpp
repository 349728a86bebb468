// The guards of the grey-level fit: the levels and residual of one end's
// guard, the guard fit by shift and blur, the middle guard, and the sweeps of
// a placement's patterns.
#include "reader/ReaderProfileFitSteps.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <immintrin.h>

namespace quenvale {
namespace qcx {
namespace profile_fit {

// The levels and the residual of one end's guard, as a placement of the
// modules [fromModule, toModule) at a constant module m fits them
// (FitLevels, then TotalCost over its Samples()), for the guard fits'
// thousands of placements per frame. A sample's darkness is the blur's
// weights over the modules its reach takes times their darkness; summed
// edge by edge, the edges between modules of equal darkness drop out, and
// a guard's window holds a few such edges where it reaches over a dozen
// modules: the same darkness, within the rounding of a float.
struct GuardLevels {
  double cost = 0;  // per sample
  float white = 200.f, contrast = 100.f;
};

// floor(v) as an int for v within the int range, without the rounding
// of std::floor's float result (the processors the build targets have no
// single instruction for it): the guard fits take it per sample.
inline int FloorToInt(float v) {
  const int t = static_cast<int>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}

// The least squared error of levels fitted to the first samples only is at
// most what the same samples leave under the levels of all of them: while
// the samples are summed, a placement whose first ones already leave more
// than `abandonAbove` (per sample of the whole window) can end no better
// and is left. The bound takes a margin far beyond the rounding of the
// sums, so that a placement is left only where its full fit would surely
// cost more.
constexpr double kAbandonMargin = 1e-7;

// 1 / n of the sample counts a guard window sums over.
const std::array<double, 256> kReciprocals = [] {
  std::array<double, 256> values{};
  for (size_t n = 1; n < values.size(); ++n) values[n] = 1.0 / static_cast<double>(n);
  return values;
}();

// What the darkness of a guard window's samples depends on: the placement
// (x0, m, blur), the layout's modules, the module edges the samples' blur
// reaches and the changes of the darkness between them.
struct GuardWindow {
  const float* dark;  // the layout's modules as a placement starts them
  const float* paddedDark;  // the same, eight more beyond the last
  int modules;
  float x0, m, step, inv;
  int reach, k;
  // x0 + j m for j in [edgeFrom, edgeTo], at edges[j - edgeFrom].
  const float* edges;
  int edgeFrom, edgeTo;
  // The changes of the darkness strictly between edgeFrom and edgeTo (in
  // order) and their steps: no sample's reach takes any other.
  const int* changes;
  const double* steps;
  int changeCount;
};

// The modules [*a, *b) sample i's blur reaches on the symbol.
inline void GuardReach(const GuardWindow& w, int i, int* a, int* b) {
  const float x = static_cast<float>(i) * w.step;
  const int j0 = FloorToInt((x - w.x0) / w.m) - w.reach;
  *a = std::max(j0, 0);
  *b = std::max(*a, std::min(j0 + w.k, w.modules));
}

// Sample i's darkness: the coverage beyond the first module edge its blur
// reaches, beyond each change of the darkness inside its reach and beyond
// the last edge it reaches, each times the darkness it adds or takes.
double GuardDarkScalar(const GuardWindow& w, int i) {
  int a = 0, b = 0;
  GuardReach(w, i, &a, &b);
  if (a >= b) return 0.0;
  const float x = static_cast<float>(i) * w.step;
  auto cover = [&](int j) { return static_cast<double>(Phi((x - w.edges[j - w.edgeFrom]) * w.inv)); };
  double d = w.dark[a] * cover(a) - w.dark[b - 1] * cover(b);
  for (int t = 0; t < w.changeCount; ++t) {
    const int c = w.changes[t];
    if (c <= a) continue;
    if (c >= b) break;
    d += w.steps[t] * cover(c);
  }
  return d;
}

#ifdef ORVEX_FIT_AVX2
// Four lanes of eight as doubles: the low ones and the high ones.
__attribute__((target("avx2"))) inline __m256d LowAsDoubles(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
__attribute__((target("avx2"))) inline __m256d HighAsDoubles(__m256 v) {
  return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}
__attribute__((target("avx2"))) inline __m256d LowMask(__m256i m) {
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)));
}
__attribute__((target("avx2"))) inline __m256d HighMask(__m256i m) {
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)));
}

// The darkness of samples [i, i + 8) as GuardDarkScalar gives it, with
// the same operations in the same order: every change of the window is
// taken by all eight, a sample whose reach does not take it adding an
// exact zero. Samples beyond the window take modules inside it.
__attribute__((target("avx2"))) void GuardDarkOfEight(const GuardWindow& w, int i, double* out) {
  const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(w.step));
  const __m256 u = _mm256_div_ps(_mm256_sub_ps(x, _mm256_set1_ps(w.x0)), _mm256_set1_ps(w.m));
  __m256i t = _mm256_cvttps_epi32(u);
  // floor: one less where the truncation lies above
  t = _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), u, _CMP_GT_OQ)));
  const __m256i j0 = _mm256_sub_epi32(t, _mm256_set1_epi32(w.reach));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_max_epi32(j0, zero);
  const __m256i b =
      _mm256_max_epi32(a, _mm256_min_epi32(_mm256_add_epi32(j0, _mm256_set1_epi32(w.k)), _mm256_set1_epi32(w.modules)));
  const __m256i reached = _mm256_cmpgt_epi32(b, a);
  // The edges at a and b as the window's table holds them (x0 + j m),
  // found in place: no gather.
  const __m256 x0 = _mm256_set1_ps(w.x0), m = _mm256_set1_ps(w.m);
  const __m256 edgeA = _mm256_add_ps(x0, _mm256_mul_ps(_mm256_cvtepi32_ps(a), m));
  const __m256 edgeB = _mm256_add_ps(x0, _mm256_mul_ps(_mm256_cvtepi32_ps(b), m));
  const __m256 inv = _mm256_set1_ps(w.inv);
  const __m256 coverA = PhiAvx2(_mm256_mul_ps(_mm256_sub_ps(x, edgeA), inv));
  const __m256 coverB = PhiAvx2(_mm256_mul_ps(_mm256_sub_ps(x, edgeB), inv));
  // The darkness at a and b - 1: from the eight modules from the first
  // lane's on where the lanes lie within eight modules (samples of a
  // window go left to right), else gathered.
  const __m256i atA = _mm256_min_epi32(a, _mm256_set1_epi32(w.modules - 1));
  const __m256i atB = _mm256_max_epi32(zero, _mm256_sub_epi32(b, _mm256_set1_epi32(1)));
  const int a0 = _mm256_cvtsi256_si32(atA), b0 = _mm256_cvtsi256_si32(atB);
  __m256 darkA, darkB;
  if (_mm256_extract_epi32(atA, 7) - a0 <= 7 && _mm256_extract_epi32(atB, 7) - b0 <= 7) {
    darkA = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w.paddedDark + a0), _mm256_sub_epi32(atA, _mm256_set1_epi32(a0)));
    darkB = _mm256_permutevar8x32_ps(_mm256_loadu_ps(w.paddedDark + b0), _mm256_sub_epi32(atB, _mm256_set1_epi32(b0)));
  } else {
    darkA = _mm256_i32gather_ps(w.dark, atA, 4);
    darkB = _mm256_i32gather_ps(w.dark, atB, 4);
  }
  __m256d d0 = _mm256_sub_pd(_mm256_mul_pd(LowAsDoubles(darkA), LowAsDoubles(coverA)),
                             _mm256_mul_pd(LowAsDoubles(darkB), LowAsDoubles(coverB)));
  __m256d d1 = _mm256_sub_pd(_mm256_mul_pd(HighAsDoubles(darkA), HighAsDoubles(coverA)),
                             _mm256_mul_pd(HighAsDoubles(darkB), HighAsDoubles(coverB)));
  for (int c = 0; c < w.changeCount; ++c) {
    const __m256i change = _mm256_set1_epi32(w.changes[c]);
    const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(change, a), _mm256_cmpgt_epi32(b, change));
    const __m256 edge = _mm256_set1_ps(w.edges[w.changes[c] - w.edgeFrom]);
    const __m256 e = PhiAvx2(_mm256_mul_ps(_mm256_sub_ps(x, edge), inv));
    const __m256d step = _mm256_set1_pd(w.steps[c]);
    d0 = _mm256_add_pd(d0, _mm256_and_pd(_mm256_mul_pd(step, LowAsDoubles(e)), LowMask(inside)));
    d1 = _mm256_add_pd(d1, _mm256_and_pd(_mm256_mul_pd(step, HighAsDoubles(e)), HighMask(inside)));
  }
  _mm256_storeu_pd(out, _mm256_and_pd(d0, LowMask(reached)));
  _mm256_storeu_pd(out + 4, _mm256_and_pd(d1, HighMask(reached)));
}
#endif

GuardLevels FitGuardLevels(const std::vector<float>& p, float step, const Layout& layout, float x0, float m,
                           float sigma, float fromModule, float toModule, double abandonAbove = 1e300) {
  const std::vector<float>& dark = GuardModules(layout);
  const int n = static_cast<int>(p.size());
  auto edgeX = [&](float j) { return x0 + j * m; };
  const int first = std::clamp(static_cast<int>(std::floor(edgeX(fromModule) / step)), 0, n - 1);
  const int last = std::clamp(static_cast<int>(std::ceil(edgeX(toModule) / step)), first, n - 1);
  const int reach = std::min(kMaxReach, static_cast<int>(std::ceil(3.f * sigma / m)) + 1);
  GuardWindow w{dark.data(), PaddedGuardModules(layout), layout.modules, x0, m, step, 1.f / sigma, reach, 2 * reach + 1,
                nullptr, 0, 0, nullptr, nullptr, 0};
  // Samples go left to right and reach modules that only move on: the
  // first sample's first module and the last one's last edge bound them.
  int a = 0, b = 0;
  GuardReach(w, first, &w.edgeFrom, &b);
  GuardReach(w, last, &a, &w.edgeTo);
  thread_local std::vector<float> edges;
  edges.resize(static_cast<size_t>(w.edgeTo - w.edgeFrom + 1));
  for (int j = w.edgeFrom; j <= w.edgeTo; ++j) edges[static_cast<size_t>(j - w.edgeFrom)] = edgeX(static_cast<float>(j));
  w.edges = edges.data();
  const std::vector<int>& changes = GuardChanges(layout);
  const auto inside = std::upper_bound(changes.begin(), changes.end(), w.edgeFrom);
  w.changes = changes.data() + (inside - changes.begin());
  w.steps = GuardSteps(layout).data() + (inside - changes.begin());
  w.changeCount = static_cast<int>(std::lower_bound(inside, changes.end(), w.edgeTo) - inside);
  constexpr int kChunk = 8;
  thread_local std::vector<double> sampleDark;
  sampleDark.resize(static_cast<size_t>(last - first + 1 + kChunk));
  double sd = 0, sdd = 0, sp = 0, spd = 0, spp = 0, count = 0;
  const bool bounded = FitBounds() && abandonAbove < 1e299;
  const double limit = bounded ? abandonAbove * (1.0 + kAbandonMargin) * static_cast<double>(last - first + 1) : 0.0;
  const bool wide = WideFits();
  // The least squares residual of the samples so far (their grey levels'
  // spread less what the darkness explains of it) surely above the bound.
  // The same comparison multiplied through by the darkness's spread, and
  // 1 / count from a table: the divisions, one after the other, cost the
  // check most of its time. Its rounding stays far within the margin, and
  // where the darkness hardly varies the residual is found as the levels'
  // fit takes it.
  auto surelyAbove = [&]() {
    const size_t n = static_cast<size_t>(count);
    const double inv = n < kReciprocals.size() ? kReciprocals[n] : 1.0 / count;
    const double spread = spp - sp * sp * inv;
    const double dd = sdd - sd * sd * inv;
    const double pd = spd - sp * sd * inv;
    const double above = limit + kAbandonMargin * spp;
    if (!(dd > 2e-9)) {
      const double exactSpread = spp - sp * sp / count, exactDd = sdd - sd * sd / count;
      const double exactPd = spd - sp * sd / count;
      const double least = exactDd > 1e-9 ? exactSpread - exactPd * exactPd / exactDd : exactSpread;
      return least > above;
    }
    return spread * dd - pd * pd > above * dd;
  };
  GuardLevels abandoned;
  abandoned.cost = 1e300;
  abandoned.contrast = 0.f;
  for (int chunk = first; chunk <= last; chunk += kChunk) {
    if (bounded && chunk > first && surelyAbove()) return abandoned;
    const int chunkEnd = std::min(last + 1, chunk + kChunk);
    double* d = &sampleDark[static_cast<size_t>(chunk - first)];
#ifdef ORVEX_FIT_AVX2
    if (wide) {
      GuardDarkOfEight(w, chunk, d);
    } else
#endif
    {
      for (int i = chunk; i < chunkEnd; ++i) d[i - chunk] = GuardDarkScalar(w, i);
    }
    for (int i = chunk; i < chunkEnd; ++i) {
      const double di = d[i - chunk], v = p[static_cast<size_t>(i)];
      sd += di; sdd += di * di; sp += v; spd += v * di; spp += v * v; count += 1;
    }
  }
  (void)wide;
  // The whole window's sums bound its residual as well: the residual
  // summed sample by sample is not needed where they leave it above.
  if (bounded && surelyAbove()) return abandoned;
  GuardLevels out;
  const double det = count * sdd - sd * sd;
  if (det > 1e-9) {
    out.contrast = static_cast<float>(-(count * spd - sd * sp) / det);
    out.white = static_cast<float>((sp + out.contrast * sd) / count);
  }
  double cost = 0;
  for (int i = first; i <= last; ++i) {
    const double e = p[static_cast<size_t>(i)] - (out.white - out.contrast * sampleDark[static_cast<size_t>(i - first)]);
    cost += e * e;
  }
  out.cost = cost / std::max(1, last - first + 1);
  return out;
}

// Candidate patterns of a slot, [*from, *to) in kPatterns: left slots L
// and G (EAN-8: L only; UPC-E: L and G like an EAN-13's left), right R.
void SlotPatterns(const Layout& layout, int c, int* from, int* to) {
  *from = c >= layout.leftDigits ? 20 : 0;
  *to = c >= layout.leftDigits ? 30 : layout.format == kEan8 ? 10 : 20;
}

// Greedy patterns of a placement: sweeps over the slots (two refine the
// first), the levels refitted after each.
void SweepPlacement(Placement& fit, const Layout& layout, int sweeps, FitOutcome* out) {
  const int slots = layout.leftDigits + layout.rightDigits;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (int c = 0; c < slots; ++c) {
      std::array<double, 30>& costs = out->slotCosts[static_cast<size_t>(c)];
      // The patterns the slot cannot hold are not costed: they stand at
      // 1e300, as the choice under the check takes them.
      int from = 0, to = 0;
      SlotPatterns(layout, c, &from, &to);
      costs.fill(1e300);
      fit.SlotCosts(layout.Slot(c), kEanPatternSet, costs.data(), from, to);
      int best = -1;
      for (int q = 0; q < 30; ++q) {
        const double cost = costs[static_cast<size_t>(q)];
        if (cost < 1e300 && (best < 0 || cost < costs[static_cast<size_t>(best)])) best = q;
      }
      fit.SetModules(layout.Slot(c), 7, kPatternModules.data() + 7 * best);
    }
    fit.FitLevels();
  }
  out->cost = fit.TotalCost();
}

FitOutcome FitPlacement(Placement& fit, const Layout& layout, int sweeps) {
  FitOutcome out;
  out.slotCosts.assign(static_cast<size_t>(layout.leftDigits + layout.rightDigits), {});
  fit.FitLevels();
  SweepPlacement(fit, layout, sweeps, &out);
  return out;
}

// A placement swept `sweeps` times so far, swept once more: what a fresh fit
// of one sweep more leaves (every slot's costs are found anew each sweep).
FitOutcome ResumePlacement(Placement& fit, const Layout& layout) {
  FitOutcome out;
  out.slotCosts.assign(static_cast<size_t>(layout.leftDigits + layout.rightDigits), {});
  SweepPlacement(fit, layout, 1, &out);
  return out;
}

GuardFit FitGuard(const std::vector<float>& profile, float step, const Layout& layout, float around, float other,
                  bool isStart, float m, float quiet) {
  GuardFit out;
  out.x = around;
  double bestCost = 1e300;
  auto fitAt = [&](float x, float sigma, double abandonAbove) {
    const float a = isStart ? x : other, b = isStart ? other : x;
    const float mm = (b - a) / static_cast<float>(layout.modules);
    GuardLevels fit;
    fit.cost = 1e300;
    fit.contrast = 0.f;
    if (!(mm > 0.f)) return fit;
    return FitGuardLevels(profile, step, layout, a, mm, sigma,
                          isStart ? -quiet : static_cast<float>(layout.modules - layout.stopGuard),
                          isStart ? 5.f : static_cast<float>(layout.modules) + quiet, abandonAbove);
  };
  // The placement that fits most guards, first: the others are left as
  // soon as they surely cost more than it or the best so far (the best is
  // still the first of the least cost in the order below).
  constexpr float kSeedSigma = kSigmas[1];
  const GuardLevels seed = fitAt(around, kSeedSigma, 1e300);
  const double seedCost = seed.contrast > 0.f ? seed.cost : 1e300;
  auto tryAt = [&](float x, float sigma) {
    const GuardLevels fit = x == around && sigma == kSeedSigma ? seed : fitAt(x, sigma, std::min(bestCost, seedCost));
    if (fit.cost < bestCost && fit.contrast > 0.f) {
      bestCost = fit.cost;
      out.x = x;
      out.sigma = sigma;
      out.white = fit.white;
      out.contrast = fit.contrast;
    }
  };
  // Shift and blur trade off on a guard of three bars: both together.
  for (float sigma : kSigmas) {
    for (int k = -4; k <= 4; ++k) tryAt(around + 0.15f * static_cast<float>(k) * m, sigma);
  }
  // Another symbology's guard (or print) fits no EAN guard.
  out.fits = bestCost < 1e299 && std::sqrt(bestCost) <= kMaxGuardResidualShare * out.contrast;
  if (out.fits) out.share = static_cast<float>(std::sqrt(bestCost)) / out.contrast;
  return out;
}

// The left half of an EAN-13 with a leading digit of 1 to 9 is, module for
// module, a UPC-E of number system 1 (its parities are the same ten, and the
// middle guard with the first bar after it is UPC-E's end guard); after a
// right digit 3, 5, 7 or 8 even the light run that ends it looks like a
// quiet zone. A UPC-E whose bars go on as an EAN-13 (its end guard where the
// 95 modules end or, where the profile stops short of that, more than a
// dark edge's crossings in the would-be quiet zone and beyond) is none.
// Where the frame's edge cuts the line before the swings are counted over
// kMinShownModules, the frame does not show which it is: it counts as one.
constexpr float kSwingModules = 24.f;
constexpr float kMinShownModules = 12.f;

bool ContinuesAsEan13(const std::vector<float>& profile, float step, float x0, float x1, float contrast,
                      float frameEnd) {
  const float m = (x1 - x0) / static_cast<float>(kUpcELayout.modules);
  const float stop = x0 + static_cast<float>(kEan13Layout.modules) * m;
  const bool cut = frameEnd < x1 + (kSwingModules + 1.f) * m;
  const float length = std::min(static_cast<float>(profile.size() - 1) * step, frameEnd);
  const float shown = cut ? (length - x1) / m - 1.f : kSwingModules;
  if (shown < kMinShownModules) return true;
  if (stop + kQuietReach * m <= length) {
    const GuardFit g = FitGuard(profile, step, kEan13Layout, stop, x0, false, m);
    if (g.fits) return true;
  }
  // Swings of the grey level over the next 24 modules, each of a fifth of
  // the contrast at least (blur leaves an EAN-13's narrow elements below
  // any fixed level): an EAN-13's right half swings some 16 times, a dark
  // edge twice.
  const int from = static_cast<int>(std::ceil((x1 + 1.f * m) / step));
  int to = std::min(static_cast<int>(profile.size()) - 1, static_cast<int>((x1 + (kSwingModules + 1.f) * m) / step));
  if (cut) to = std::min(to, static_cast<int>(frameEnd / step));
  if (to <= from) return false;
  const float swing = 0.2f * contrast;
  float high = profile[static_cast<size_t>(from)], low = high;
  int direction = 0, swings = 0;  // +1 rising, -1 falling, 0 not yet known
  for (int i = from + 1; i <= to; ++i) {
    const float v = profile[static_cast<size_t>(i)];
    high = std::max(high, v);
    low = std::min(low, v);
    if (direction >= 0 && v < high - swing) {
      direction = -1;
      low = v;
      ++swings;
    } else if (direction <= 0 && v > low + swing) {
      direction = 1;
      high = v;
      ++swings;
    }
  }
  // Over a stretch the frame's edge shortens, the share of them it shows.
  return static_cast<float>(swings) >= 8.f * shown / kSwingModules;
}

MiddleFit FitMiddle(const std::vector<float>& profile, float step, const Layout& layout, float x0, float x1,
                    float sigma, float white, float contrast, bool drifting, const double* knownNone) {
  const float mm = (x1 - x0) / static_cast<float>(layout.modules);
  auto cost = [&](float shift, float d) {
    Placement middle(profile, step, layout, x0 + shift * mm, mm, sigma, static_cast<float>(layout.Middle() - 1),
                     static_cast<float>(layout.Middle() + 6), d);
    // The ends' levels: blur that flattens the guard's one-module
    // elements leaves its own levels undetermined.
    middle.SetLevels(white, contrast);
    const double c = middle.TotalCost() / std::max(1, middle.Samples());
    const bool fits = middle.Contrast() > 0.f && std::sqrt(c) <= kMaxMiddleResidualShare * middle.Contrast();
    return fits ? c : 1e300;
  };
  MiddleFit out;
  const double none = knownNone != nullptr ? *knownNone : cost(0.f, 0.f);
  out.none = none;
  if (!drifting) {
    out.fits = none < 1e299 || cost(-0.2f, 0.f) < 1e299 || cost(0.2f, 0.f) < 1e299;
    return out;
  }
  double best = none;
  auto offer = [&](float d) {
    const double c = cost(0.f, d);
    if (c < best) {
      best = c;
      out.drift = d;
    }
  };
  for (float d : kCoarseDrifts) offer(d);
  if (out.drift != 0.f) {
    const float at = out.drift;
    offer(std::max(-kMaxDrift, at - 2.f * kDriftStep));
    offer(std::min(kMaxDrift, at + 2.f * kDriftStep));
  }
  out.fits = best < 1e299;
  if (!(best < kDriftGain * none)) out.drift = 0.f;
  return out;
}

}  // namespace profile_fit
}  // namespace qcx
}  // namespace quenvale
