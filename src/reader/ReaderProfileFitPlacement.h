#pragma once
// One placement of a layout on a profile (x0, module, blur) and the fit of
// its levels and patterns; the buffers its placements share on a thread.
// For the grey-level fit's files only.

#include "reader/ReaderProfileFitModel.h"

namespace quenvale {
namespace qcx {
namespace profile_fit {

constexpr int kPhaseSteps = 64;
constexpr int kMaxReach = 9;
constexpr int kMaxEdges = 2 * kMaxReach + 2;

// The buffers of a placement. A blurred line is fitted at some hundreds of
// placements, each alive only while it is scored (a placement of a whole
// symbol may wrap the guard placements of a check): the buffers of those
// alive on a thread come from a stack of its own and go back to it, so
// that the fits allocate only while the deepest nesting and the longest
// placement are still growing.
struct PlacementBuffers {
  std::vector<float> weights;
  std::vector<int> firstModule;
  std::vector<float> dark;
  std::vector<double> sampleDark;  // the modules' darkness at each sample, as the levels were last fitted
  std::vector<float> edgeX;        // where the modules the samples' blur reaches begin
  // Per slot (by its first module: a layout's slots of characters are all
  // of one width) the terms of its squared error that depend only on the
  // weights, found on its first sweep: where they start in `slotTerms`, or
  // -1.
  std::vector<int> slotTermsAt;
  std::vector<double> slotTerms;
};

class PlacementBufferStack {
 public:
  PlacementBuffers* Take() {
    if (inUse_ == stack_.size()) stack_.push_back(std::make_unique<PlacementBuffers>());
    return stack_[inUse_++].get();
  }
  // Placements end in the reverse order of their start.
  void Give() { --inUse_; }

 private:
  std::vector<std::unique_ptr<PlacementBuffers>> stack_;
  size_t inUse_ = 0;
};

inline PlacementBufferStack& ThreadPlacementBuffers() {
  thread_local PlacementBufferStack stack;
  return stack;
}

// Patterns of one width (1 dark, 0 light) one after the other, and the
// dark modules of each in order: a pattern's share of a slot's squared
// error sums over its dark modules only (the light ones add exact zeros).
struct PatternSet {
  const float* modules;
  int width, count;
  std::vector<uint8_t> dark;   // indices of the dark modules, pattern by pattern
  std::vector<uint16_t> from;  // pattern t's in dark[from[t], from[t + 1])
  PatternSet(const float* m, int w, int n) : modules(m), width(w), count(n) {
    from.push_back(0);
    for (int t = 0; t < n; ++t) {
      for (int a = 0; a < w; ++a) {
        if (m[t * w + a] != 0.f) dark.push_back(static_cast<uint8_t>(a));
      }
      from.push_back(static_cast<uint16_t>(dark.size()));
    }
  }
};
inline const PatternSet kEanPatternSet(kPatternModules.data(), 7, 30);

// The fit of one placement (x0, module, sigma) of one layout.
class Placement {
 public:
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement() { ThreadPlacementBuffers().Give(); }
  // Samples of modules [fromModule, toModule) of the symbol (beyond it the
  // quiet zones); by default from two modules before it to two after it.
  // `drift` is the change of the module width from the first module to
  // the last, a share of the mean module `m` (perspective: the module
  // grows or shrinks along the symbol); the ends stay at x0 and x0 + N m.
  Placement(const std::vector<float>& p, float step, const Layout& layout, float x0, float m, float sigma,
            float fromModule = -kQuietReach, float toModule = -1.f, float drift = 0.f)
      : p_(p), layout_(layout), m_(m), x0_(x0), step_(step),
        curve_(drift * m / (2.f * static_cast<float>(layout.modules))), buffers_(ThreadPlacementBuffers().Take()),
        weights_(buffers_->weights), firstModule_(buffers_->firstModule), dark_(buffers_->dark),
        sampleDark_(buffers_->sampleDark) {
    if (toModule < 0.f) toModule = static_cast<float>(layout.modules) + kQuietReach;
    const int n = static_cast<int>(p.size());
    first_ = std::clamp(static_cast<int>(std::floor(EdgeX(fromModule) / step)), 0, n - 1);
    last_ = std::clamp(static_cast<int>(std::ceil(EdgeX(toModule) / step)), first_, n - 1);
    reach_ = std::min(kMaxReach, static_cast<int>(std::ceil(3.f * sigma / m)) + 1);
    const int k = 2 * reach_ + 1;
    // Only the weights on the symbol's modules are written and read.
    weights_.resize(static_cast<size_t>((last_ - first_ + 1) * k));
    firstModule_.resize(static_cast<size_t>(last_ - first_ + 1));
    // Module q covers the blur between its two edges: k + 1 edges serve the
    // k modules. An edge's coverage of a sample depends only on the
    // sample's phase within its module: a long placement takes the edges
    // from a table over the phase, built once for it (a short one, of a
    // guard, evaluates them directly).
    const float ratio = m / sigma;
    const int samples = last_ - first_ + 1;
    // The table holds for one module width: a drifting one takes the edges
    // where they lie.
    const bool table = samples > 2 * kPhaseSteps && curve_ == 0.f;
    std::array<float, (kPhaseSteps + 1) * kMaxEdges> edges;
    if (table) {
      // The arguments first, then their coverages all together (those of
      // the edges beyond k as well, read by none).
      for (int ph = 0; ph <= kPhaseSteps; ++ph) {
        const float u = static_cast<float>(ph) / kPhaseSteps;
        for (int e = 0; e < kMaxEdges; ++e) edges[static_cast<size_t>(ph * kMaxEdges + e)] = (u + static_cast<float>(reach_ - e)) * ratio;
      }
      PhiOfArguments(edges.data(), static_cast<int>(edges.size()));
    }
    const float inv = 1.f / sigma;
    // A short placement's samples reach the same module edges over and over:
    // each edge's x is found once (the same expression, so the same value).
    std::vector<float>& edgeX = buffers_->edgeX;
    int edgeFrom = 0, edgeCount = 0;
    if (!table) {
      edgeFrom = std::max(0, static_cast<int>(std::floor(ModuleAt(static_cast<float>(first_) * step))) - reach_);
      const int edgeTo =
          std::min(layout.modules, static_cast<int>(std::floor(ModuleAt(static_cast<float>(last_) * step))) - reach_ + k);
      edgeCount = std::max(0, edgeTo - edgeFrom + 1);
      edgeX.resize(static_cast<size_t>(edgeCount));
      for (int e = 0; e < edgeCount; ++e) edgeX[static_cast<size_t>(e)] = EdgeX(static_cast<float>(edgeFrom + e));
    }
    auto edgeAt = [&](int j) {
      const int e = j - edgeFrom;
      return e >= 0 && e < edgeCount ? edgeX[static_cast<size_t>(e)] : EdgeX(static_cast<float>(j));
    };
    for (int i = first_; i <= last_; ++i) {
      const float x = static_cast<float>(i) * step;
      const float t = ModuleAt(x);
      const int j0 = static_cast<int>(std::floor(t)) - reach_;
      firstModule_[static_cast<size_t>(i - first_)] = j0;
      float* w = &weights_[static_cast<size_t>((i - first_) * k)];
      if (table) {
        const float at = (t - std::floor(t)) * kPhaseSteps;
        const int ph = std::min(static_cast<int>(at), kPhaseSteps - 1);
        const float f = at - static_cast<float>(ph);
        const float* e0 = &edges[static_cast<size_t>(ph * kMaxEdges)];
        const float* e1 = e0 + kMaxEdges;
        // Each module's share between its edges of the coverage beyond them
        // at the sample's phase: each coverage found where it is taken (a
        // loop the compiler takes several at a time, each value as one at a
        // time gives it), not stored and loaded again beside the next.
        for (int q = 0; q < k; ++q) {
          w[q] = (e0[q] + f * (e1[q] - e0[q])) - (e0[q + 1] + f * (e1[q + 1] - e0[q + 1]));
        }
        continue;
      }
      // Only the weights on the symbol's own modules are ever read (the
      // quiet zones beyond them are paper): the others are neither
      // evaluated nor written.
      const int q0 = std::max(0, -j0), q1 = std::min(k, layout.modules - j0);
      if (q0 >= q1) continue;
      std::array<float, kMaxEdges> cover;
      const int e0 = j0 + q0 - edgeFrom, edges = q1 - q0 + 1;
      if (e0 >= 0 && e0 + edges <= edgeCount) {
        PhiRun(x, inv, edgeX.data() + e0, edges, cover.data());
      } else {
        for (int e = 0; e < edges; ++e) cover[static_cast<size_t>(e)] = Phi((x - edgeAt(j0 + q0 + e)) * inv);
      }
      for (int q = q0; q < q1; ++q) w[q] = cover[static_cast<size_t>(q - q0)] - cover[static_cast<size_t>(q - q0 + 1)];
    }
    // Code 128: its caller places start and stop.
    if (layout.format == kCode128) dark_.assign(static_cast<size_t>(layout.modules), 0.5f);
    else dark_ = GuardModules(layout);
  }

  // Paper level and contrast by least squares on the current modules.
  // The modules' darkness at each sample is kept for the cost that follows:
  // the same values, summed again in the same order.
  void FitLevels() {
    double sd = 0, sdd = 0, sp = 0, spd = 0, count = 0;
    FindDarks();
    for (int i = first_; i <= last_; ++i) {
      const double d = sampleDark_[static_cast<size_t>(i - first_)], v = p_[static_cast<size_t>(i)];
      sd += d; sdd += d * d; sp += v; spd += v * d; count += 1;
    }
    darkKnown_ = true;
    const double det = count * sdd - sd * sd;
    if (!(det > 1e-9)) return;
    // p = white - contrast * d
    contrast_ = static_cast<float>(-(count * spd - sd * sp) / det);
    white_ = static_cast<float>((sp + contrast_ * sd) / count);
  }

  // A slot's terms from its samples: the squared error with the slot's
  // modules light, the linear term of each of its modules, and the range of
  // its modules any sample's blur reaches.
  static constexpr int kMaxSlotWidth = 16;
  struct SlotSums {
    double constant = 0;
    std::array<double, kMaxSlotWidth> linear{};
    int reachedFrom = 0, reachedTo = 0;
  };

  // Sample i's error with the modules [s, s + width) light, and its
  // weights on them: ws[qs, qe) on the modules from `from` on (the slot's
  // numbers). Of the weights [q0, q1) on the symbol, those before the slot
  // and after it make up the other modules' darkness.
  double SlotSampleError(int i, int s, int width, const float** ws, int* qs, int* qe, int* from) const {
    const size_t r = static_cast<size_t>(i - first_);
    const int j0 = firstModule_[r];
    int q0 = 0, q1 = 0;
    ModulesInside(r, &q0, &q1);
    const float* w = &weights_[r * static_cast<size_t>(2 * reach_ + 1)];
    *ws = w;
    *qs = std::clamp(s - j0, q0, q1);
    *qe = std::clamp(s + width - j0, *qs, q1);
    *from = j0 + *qs - s;
    double other = 0;
    for (int q = q0; q < *qs; ++q) other += w[q] * dark_[static_cast<size_t>(j0 + q)];
    for (int q = *qe; q < q1; ++q) other += w[q] * dark_[static_cast<size_t>(j0 + q)];
    return p_[static_cast<size_t>(i)] - (white_ - contrast_ * other);
  }

  // The slot's sums over the samples [i0, i1]; where `weightsRows` is
  // given, each sample's weights on the slot go there (rows of `stride`,
  // zero beyond the modules its blur reaches).
  void SlotSumsScalar(int s, int width, int stride, int i0, int i1, double* weightsRows, SlotSums* out) const {
    out->reachedFrom = width;
    out->reachedTo = 0;
    for (int i = i0; i <= i1; ++i) {
      const float* ws = nullptr;
      int qs = 0, qe = 0, from = 0;
      const double e0 = SlotSampleError(i, s, width, &ws, &qs, &qe, &from);
      out->constant += e0 * e0;
      if (qs >= qe) continue;
      for (int q = qs; q < qe; ++q) {
        const double wa = ws[q];
        if (wa == 0.0) continue;
        const int a = from + q - qs;
        out->linear[static_cast<size_t>(a)] += e0 * wa;
        if (weightsRows != nullptr) weightsRows[(i - i0) * stride + a] = wa;
      }
      out->reachedFrom = std::min(out->reachedFrom, from);
      out->reachedTo = std::max(out->reachedTo, from + qe - qs);
    }
  }

#ifdef ORVEX_FIT_AVX2
  // The same, each sample's weights on the slot set among zeros (in a
  // register, or for a wider slot in a row) and its linear terms added four
  // at a time (`chunks` of them, kept in registers over the samples): the
  // weights beyond those its blur reaches add exact zeros, as no linear term
  // is a negative zero (each starts as a positive one).
  template <int chunks>
  __attribute__((target("avx2"))) void SlotSumsAvx2(int s, int width, int stride, int i0, int i1,
                                                    double* weightsRows, SlotSums* out) const {
    __m256d linear[chunks];
    for (__m256d& l : linear) l = _mm256_setzero_pd();
    // Room for eight weights from any module of the slot on.
    alignas(32) std::array<float, 4 * chunks + 16> w{};
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    double constant = 0;
    int reachedFrom = width, reachedTo = 0;
    for (int i = i0; i <= i1; ++i) {
      const float* ws = nullptr;
      int qs = 0, qe = 0, from = 0;
      const double e0 = SlotSampleError(i, s, width, &ws, &qs, &qe, &from);
      constant += e0 * e0;
      const int n = qe - qs;
      if (n <= 0) continue;
      const __m256d e = _mm256_set1_pd(e0);
      if constexpr (chunks <= 2) {
        // A slot of eight modules at most: its weights moved to their
        // modules in one register.
        const __m256 loaded = _mm256_maskload_ps(ws + qs, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes));
        const __m256i at = _mm256_sub_epi32(lanes, _mm256_set1_epi32(from));
        const __m256i on = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), at),
                                               _mm256_cmpgt_epi32(_mm256_set1_epi32(n), at));
        const __m256 slot = _mm256_and_ps(_mm256_permutevar8x32_ps(loaded, at), _mm256_castsi256_ps(on));
        for (int c = 0; c < chunks; ++c) {
          const __m256d wa = _mm256_cvtps_pd(c == 0 ? _mm256_castps256_ps128(slot) : _mm256_extractf128_ps(slot, 1));
          linear[c] = _mm256_add_pd(linear[c], _mm256_mul_pd(e, wa));
          if (weightsRows != nullptr) _mm256_storeu_pd(weightsRows + (i - i0) * stride + 4 * c, wa);
        }
      } else {
        for (int c = 0; c < n; c += 8) {
          const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - c), lanes);
          _mm256_storeu_ps(w.data() + from + c, _mm256_maskload_ps(ws + qs + c, inside));
        }
        for (int c = 0; c < chunks; ++c) {
          const __m256d wa = _mm256_cvtps_pd(_mm_load_ps(w.data() + 4 * c));
          linear[c] = _mm256_add_pd(linear[c], _mm256_mul_pd(e, wa));
          if (weightsRows != nullptr) _mm256_storeu_pd(weightsRows + (i - i0) * stride + 4 * c, wa);
        }
        for (int c = 0; c < n; c += 8) _mm256_storeu_ps(w.data() + from + c, _mm256_setzero_ps());
      }
      reachedFrom = std::min(reachedFrom, from);
      reachedTo = std::max(reachedTo, from + n);
    }
    for (int c = 0; c < chunks; ++c) _mm256_storeu_pd(out->linear.data() + 4 * c, linear[c]);
    out->constant = constant;
    out->reachedFrom = reachedFrom;
    out->reachedTo = reachedTo;
  }
#endif

  // Squared error of the slot of modules [s, s + width) with each pattern
  // of `set` over the samples the slot's modules reach, the other modules
  // as they stand. The error is quadratic in the slot's modules: its terms
  // are summed once over the samples, and each pattern then costs a few
  // dozen products, not a pass over them. The quadratic terms depend on the
  // weights alone: found on the slot's first sweep, kept for the others.
  // Only the patterns [fromPattern, toPattern) of the set are costed (by
  // default all of them): those the slot can hold.
  void SlotCosts(int s, const PatternSet& set, double* out, int fromPattern = 0, int toPattern = -1) {
    const int width = set.width;
    // A slot's Gram rows and its samples' weights are `stride` apart (the
    // wide path takes them four at a time).
    const int stride = (width + 3) & ~3;
    const int i0 = SampleOfModule(s - 1), i1 = SampleOfModule(s + width + 1);
    if (!slotTermsReset_) {
      buffers_->slotTermsAt.assign(static_cast<size_t>(layout_.modules), -1);
      buffers_->slotTerms.clear();
      slotTermsReset_ = true;
    }
    if (toPattern < 0) toPattern = set.count;
    // The slot's terms: the range of its modules any sample's blur reaches
    // (every term beyond them is an exact zero, left out of the sums), the
    // patterns whose quadratic terms are kept, the Gram matrix (upper
    // triangle, row by row) and per dark module of each pattern its
    // quadratic term.
    constexpr size_t kHead = 4;
    const size_t gramSize = static_cast<size_t>(width * stride);
    int& termsAt = buffers_->slotTermsAt[static_cast<size_t>(s)];
    const bool known = termsAt >= 0;
    if (!known) {
      termsAt = static_cast<int>(buffers_->slotTerms.size());
      buffers_->slotTerms.resize(buffers_->slotTerms.size() + kHead + gramSize + set.dark.size(), 0.0);
    }
    double* terms = &buffers_->slotTerms[static_cast<size_t>(termsAt)];
    double* gram = terms + kHead;
    double* quads = gram + gramSize;
    // Where the Gram matrix is found, the slot's weights of each sample
    // (zero beyond the modules its blur reaches) are kept for it.
    thread_local std::vector<double> slotWeights;
    if (!known) slotWeights.assign(static_cast<size_t>((i1 - i0 + 1) * stride + 4), 0.0);
    double* weightsRows = known ? nullptr : slotWeights.data();
    SlotSums sums;
#ifdef ORVEX_FIT_AVX2
    if (WideFits()) {
      switch (stride / 4) {
        case 1: SlotSumsAvx2<1>(s, width, stride, i0, i1, weightsRows, &sums); break;
        case 2: SlotSumsAvx2<2>(s, width, stride, i0, i1, weightsRows, &sums); break;
        case 3: SlotSumsAvx2<3>(s, width, stride, i0, i1, weightsRows, &sums); break;
        default: SlotSumsAvx2<4>(s, width, stride, i0, i1, weightsRows, &sums); break;
      }
    } else
#endif
    {
      SlotSumsScalar(s, width, stride, i0, i1, weightsRows, &sums);
    }
    const double constant = sums.constant;
    const std::array<double, kMaxSlotWidth>& linear = sums.linear;
    int reachedFrom = sums.reachedFrom, reachedTo = sums.reachedTo;
    if (!known) {
      GramOfSamples(slotWeights.data(), i1 - i0 + 1, stride, width, gram);
      terms[0] = reachedFrom;
      terms[1] = reachedTo;
      terms[2] = terms[3] = -1.0;
    }
    reachedFrom = static_cast<int>(terms[0]);
    reachedTo = static_cast<int>(terms[1]);
    const uint8_t* dark = set.dark.data();
    // A pattern's quadratic term at each of its dark modules depends on the
    // Gram matrix alone: found on the slot's first sweep, kept for the
    // others.
    if (!FitBounds() || terms[2] != fromPattern || terms[3] != toPattern) {
      for (int t = fromPattern; t < toPattern; ++t) {
        const int d0 = set.from[static_cast<size_t>(t)], d1 = set.from[static_cast<size_t>(t) + 1];
        for (int u = d0; u < d1; ++u) {
          const int a = dark[u];
          if (a < reachedFrom) continue;
          if (a >= reachedTo) break;
          const double* row = gram + a * stride;
          double quad = 0.5 * row[a];
          for (int v = u + 1; v < d1 && dark[v] < reachedTo; ++v) quad += row[dark[v]];
          quads[u] = quad;
        }
      }
      terms[2] = fromPattern;
      terms[3] = toPattern;
    }
    const double c = contrast_;
    const double c2 = 2.0 * c, cc2 = 2.0 * c * c;
    std::array<double, kMaxSlotWidth> c2Linear;
    for (int a = reachedFrom; a < reachedTo; ++a) c2Linear[static_cast<size_t>(a)] = c2 * linear[static_cast<size_t>(a)];
    for (int t = fromPattern; t < toPattern; ++t) {
      double cost = constant;
      const int d0 = set.from[static_cast<size_t>(t)], d1 = set.from[static_cast<size_t>(t) + 1];
      for (int u = d0; u < d1; ++u) {
        const int a = dark[u];
        if (a < reachedFrom) continue;
        if (a >= reachedTo) break;
        cost += c2Linear[static_cast<size_t>(a)] + cc2 * quads[u];
      }
      out[t] = cost;
    }
  }

  // The share of the contrast (RMS) the placement leaves with the modules
  // [s, s + width) set to each of `count` patterns in turn, as SetModules,
  // FitLevels and TotalCost give it one after the other, in one pass over
  // the samples: the same sums in the same order. The last pattern stays
  // set, with its levels.
  static constexpr int kMaxShared = 3;
  void PatternShares(int s, int width, const float* patterns, int count, float* shares) {
    const int samples = last_ - first_ + 1;
    const size_t k = static_cast<size_t>(2 * reach_ + 1);
    thread_local std::vector<double> darks;
    darks.resize(static_cast<size_t>(samples * kMaxShared));
    for (int i = first_; i <= last_; ++i) {
      const size_t r = static_cast<size_t>(i - first_);
      int q0 = 0, q1 = 0;
      ModulesInside(r, &q0, &q1);
      const float* w = &weights_[r * k];
      const int j0 = firstModule_[r];
      std::array<double, kMaxShared> d{};
      for (int q = q0; q < q1; ++q) {
        const int j = j0 + q;
        if (j >= s && j < s + width) {
          for (int t = 0; t < count; ++t) d[static_cast<size_t>(t)] += w[q] * patterns[t * width + j - s];
        } else {
          const float product = w[q] * dark_[static_cast<size_t>(j)];
          for (int t = 0; t < count; ++t) d[static_cast<size_t>(t)] += product;
        }
      }
      for (int t = 0; t < count; ++t) darks[static_cast<size_t>(t * samples) + r] = d[static_cast<size_t>(t)];
    }
    for (int t = 0; t < count; ++t) {
      const double* dt = &darks[static_cast<size_t>(t * samples)];
      double sd = 0, sdd = 0, sp = 0, spd = 0, n = 0;
      for (int i = first_; i <= last_; ++i) {
        const double d = dt[i - first_], v = p_[static_cast<size_t>(i)];
        sd += d; sdd += d * d; sp += v; spd += v * d; n += 1;
      }
      const double det = n * sdd - sd * sd;
      if (det > 1e-9) {
        contrast_ = static_cast<float>(-(n * spd - sd * sp) / det);
        white_ = static_cast<float>((sp + contrast_ * sd) / n);
      }
      double cost = 0;
      for (int i = first_; i <= last_; ++i) {
        const double e = p_[static_cast<size_t>(i)] - (white_ - contrast_ * dt[i - first_]);
        cost += e * e;
      }
      shares[t] = contrast_ > 0.f ? std::sqrt(static_cast<float>(cost / samples)) / contrast_ : 1e30f;
    }
    SetModules(s, width, patterns + (count - 1) * width);
    sampleDark_.assign(darks.begin() + (count - 1) * samples, darks.begin() + count * samples);
    darkKnown_ = true;
  }

  void SetModules(int s, int width, const float* pattern) {
    darkKnown_ = false;
    for (int q = 0; q < width; ++q) dark_[static_cast<size_t>(s + q)] = pattern[q];
  }

  double TotalCost() const {
    double cost = 0;
    for (int i = first_; i <= last_; ++i) {
      const double d = darkKnown_ ? sampleDark_[static_cast<size_t>(i - first_)] : Dark(i);
      const double e = p_[static_cast<size_t>(i)] - (white_ - contrast_ * d);
      cost += e * e;
    }
    return cost;
  }
  int Samples() const { return last_ - first_ + 1; }
  float Contrast() const { return contrast_; }
  float White() const { return white_; }
  void SetLevels(float white, float contrast) {
    white_ = white;
    contrast_ = contrast;
  }

 private:
  // The weights [q0, q1) of sample row r that fall on the symbol's own
  // modules: the only ones any cost reads (beyond them lies paper).
  void ModulesInside(size_t r, int* q0, int* q1) const {
    const int j0 = firstModule_[r];
    *q0 = std::max(0, -j0);
    *q1 = std::max(*q0, std::min(2 * reach_ + 1, layout_.modules - j0));
  }
  // Dark(i) of every sample into sampleDark_: four at a time where all
  // four samples' blur stays on the symbol (the wide path).
  void FindDarks() {
    const int samples = last_ - first_ + 1;
    sampleDark_.resize(static_cast<size_t>(samples));
    const int k = 2 * reach_ + 1;
    auto inside = [&](int r) {
      const int j0 = firstModule_[static_cast<size_t>(r)];
      return j0 >= 0 && j0 + k <= layout_.modules;
    };
    const bool wide = WideFits();
    for (int r = 0; r < samples;) {
#ifdef ORVEX_FIT_AVX2
      if (wide && r + 4 <= samples && inside(r) && inside(r + 1) && inside(r + 2) && inside(r + 3)) {
        DarkOfFour(&weights_[static_cast<size_t>(r * k)], k, &firstModule_[static_cast<size_t>(r)], dark_.data(),
                   &sampleDark_[static_cast<size_t>(r)]);
        r += 4;
        continue;
      }
#endif
      sampleDark_[static_cast<size_t>(r)] = Dark(first_ + r);
      ++r;
    }
    (void)wide;
    (void)inside;
  }
  double Dark(int i) const {
    const size_t r = static_cast<size_t>(i - first_);
    const size_t k = static_cast<size_t>(2 * reach_ + 1);
    int q0 = 0, q1 = 0;
    ModulesInside(r, &q0, &q1);
    const float* w = &weights_[r * k];
    const int j0 = firstModule_[r];
    double d = 0;
    for (int q = q0; q < q1; ++q) d += w[q] * dark_[static_cast<size_t>(j0 + q)];
    return d;
  }
  // The sample at the start of module j, within the placement's samples.
  int SampleOfModule(int j) const {
    return std::clamp(static_cast<int>(std::floor(EdgeX(static_cast<float>(j)) / step_)), first_, last_);
  }
  // The x where module j begins (j may be fractional or beyond the symbol),
  // and the module coordinate of x: x = x0 + j (m + c (j - N)).
  float EdgeX(float j) const {
    return x0_ + j * (m_ + curve_ * (j - static_cast<float>(layout_.modules)));
  }
  float ModuleAt(float x) const {
    const float d = x - x0_;
    if (curve_ == 0.f) return d / m_;
    const float b = m_ - curve_ * static_cast<float>(layout_.modules);
    const float disc = b * b + 4.f * curve_ * d;
    return disc > 0.f ? 2.f * d / (b + std::sqrt(disc)) : d / m_;
  }

  const std::vector<float>& p_;
  const Layout& layout_;
  float m_, x0_, step_;
  float curve_ = 0.f;  // c above
  int first_ = 0, last_ = 0, reach_ = 1;
  PlacementBuffers* buffers_;
  std::vector<float>& weights_;
  std::vector<int>& firstModule_;
  std::vector<float>& dark_;
  std::vector<double>& sampleDark_;
  bool darkKnown_ = false;  // sampleDark_ holds the current modules' darkness
  bool slotTermsReset_ = false;  // the buffers' slot terms are this placement's
  float white_ = 200.f, contrast_ = 100.f;
};

// The levels and the residual of one end's guard, as a placement of the
// modules [fromModule, toModule) at a constant module m fits them
// (FitLevels, then TotalCost over its Samples()), for the guard fits'
// thousands of placements per frame. A sample's darkness is the blur's
// weights over the modules its reach takes times their darkness; summed
// edge by edge, the edges between modules of equal darkness drop out, and
// a guard's window holds a few such edges where it reaches over a dozen
// modules: the same darkness, within the rounding of a float.

}  // namespace profile_fit
}  // namespace qcx
}  // namespace quenvale
