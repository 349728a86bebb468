#pragma once
// The grey-level fit's model of a symbol: the EAN and UPC patterns and
// layouts, the fit's bounds, and the blur's coverage of the modules (Phi)
// with the sums of its samples. For the fit's files only.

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

#include "reader/ReaderProfileFit.h"

namespace quenvale {
namespace qcx {
namespace profile_fit {

constexpr uint32_t kCode128 = 0x2u, kEan13 = 0x20u, kEan8 = 0x40u, kUpcA = 0x80u, kUpcE = 0x100u;

// Odd (L) patterns of the digits; G is R reversed, R the complement of L.
inline const char* const kLPatterns[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
// Parity of the left six digits of an EAN-13 by leading digit (bit 5 the
// first digit, set for G).
inline const int kLeadingParity[10] = {0, 11, 13, 14, 19, 25, 28, 21, 22, 26};

struct Pattern {
  std::array<float, 7> modules;  // 1 dark
  int digit;
  bool even;  // a G pattern
};

inline std::array<Pattern, 30> MakePatterns() {
  std::array<Pattern, 30> p{};
  for (int d = 0; d < 10; ++d) {
    for (int k = 0; k < 7; ++k) {
      const float l = kLPatterns[d][k] == '1' ? 1.f : 0.f;
      p[static_cast<size_t>(d)].modules[static_cast<size_t>(k)] = l;                 // L
      p[static_cast<size_t>(20 + d)].modules[static_cast<size_t>(k)] = 1.f - l;      // R
      p[static_cast<size_t>(10 + d)].modules[static_cast<size_t>(6 - k)] = 1.f - l;  // G: R reversed
    }
    p[static_cast<size_t>(d)].digit = p[static_cast<size_t>(10 + d)].digit = p[static_cast<size_t>(20 + d)].digit = d;
    p[static_cast<size_t>(d)].even = false;
    p[static_cast<size_t>(10 + d)].even = true;
    p[static_cast<size_t>(20 + d)].even = false;
  }
  return p;
}
inline const std::array<Pattern, 30> kPatterns = MakePatterns();
// The same modules one pattern after the other, as the slot costs take them.
inline std::array<float, 30 * 7> PatternModules() {
  std::array<float, 30 * 7> m{};
  for (size_t t = 0; t < 30; ++t) std::copy(kPatterns[t].modules.begin(), kPatterns[t].modules.end(), m.begin() + 7 * t);
  return m;
}
inline const std::array<float, 30 * 7> kPatternModules = PatternModules();

// Parity of the six digits of a UPC-E of number system 0 by check digit
// (bit 5 the first digit, set for G); number system 1 takes the complement.
inline const int kUpcEParity[10] = {56, 52, 50, 49, 44, 38, 35, 42, 41, 37};

// A symbol's layout in modules: guards fixed, characters in slots. UPC-E
// has no middle guard: its six digits run into the end guard "010101",
// which the slots see as an EAN's middle guard and right guard together.
struct Layout {
  uint32_t format;
  int modules;
  int leftDigits, rightDigits;
  int stopGuard;  // modules of the end guard with the character module beside it
  int Slot(int c) const { return c < leftDigits ? 3 + 7 * c : 3 + 7 * leftDigits + 5 + 7 * (c - leftDigits); }
  int Middle() const { return 3 + 7 * leftDigits; }
  bool HasMiddle() const { return rightDigits > 0; }
};
inline const Layout kEan13Layout{kEan13, 95, 6, 6, 5};
inline const Layout kEan8Layout{kEan8, 67, 4, 4, 5};
inline const Layout kUpcELayout{kUpcE, 51, 6, 0, 7};

// The modules of an EAN or UPC layout as a placement starts them: its
// guards, and the modules every character shares beside them (left
// patterns begin light and end dark, right ones begin dark and end light),
// grey elsewhere.
inline std::vector<float> MakeGuardModules(const Layout& layout) {
  std::vector<float> dark(static_cast<size_t>(layout.modules), 0.5f);
  auto guard = [&](int at, const char* g) {
    for (int q = 0; g[q] != 0; ++q) dark[static_cast<size_t>(at + q)] = g[q] == '1' ? 1.f : 0.f;
  };
  guard(0, "1010");
  guard(layout.Middle() - 1, "1010101");
  guard(layout.modules - 4, "0101");
  return dark;
}

inline const std::vector<float> kGuardModules[3] = {MakeGuardModules(kEan13Layout), MakeGuardModules(kEan8Layout),
                                              MakeGuardModules(kUpcELayout)};
inline const std::vector<float>& GuardModules(const Layout& layout) {
  return kGuardModules[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2];
}
// The same with eight modules more beyond the last (read by none): eight
// samples' darkness comes in one load from any module on.
inline std::vector<float> PaddedModules(std::vector<float> dark) {
  dark.resize(dark.size() + 8, 0.f);
  return dark;
}
inline const std::vector<float> kPaddedGuardModules[3] = {PaddedModules(kGuardModules[0]), PaddedModules(kGuardModules[1]),
                                                    PaddedModules(kGuardModules[2])};
inline const float* PaddedGuardModules(const Layout& layout) {
  return kPaddedGuardModules[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2].data();
}

// The modules j of those where the darkness changes from module j - 1 (in
// order): a guard fit's darkness sums over these edges alone.
inline std::vector<int> DarknessChanges(const std::vector<float>& dark) {
  std::vector<int> changes;
  for (size_t j = 1; j < dark.size(); ++j) {
    if (dark[j] != dark[j - 1]) changes.push_back(static_cast<int>(j));
  }
  return changes;
}
inline const std::vector<int> kGuardChanges[3] = {DarknessChanges(kGuardModules[0]), DarknessChanges(kGuardModules[1]),
                                           DarknessChanges(kGuardModules[2])};
inline const std::vector<int>& GuardChanges(const Layout& layout) {
  return kGuardChanges[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2];
}
// The step of the darkness at each of those changes, dark[j] - dark[j - 1].
inline std::vector<double> DarknessSteps(const std::vector<float>& dark, const std::vector<int>& changes) {
  std::vector<double> steps;
  for (int j : changes) {
    steps.push_back(static_cast<double>(dark[static_cast<size_t>(j)]) - dark[static_cast<size_t>(j - 1)]);
  }
  return steps;
}
inline const std::vector<double> kGuardSteps[3] = {DarknessSteps(kGuardModules[0], kGuardChanges[0]),
                                            DarknessSteps(kGuardModules[1], kGuardChanges[1]),
                                            DarknessSteps(kGuardModules[2], kGuardChanges[2])};
inline const std::vector<double>& GuardSteps(const Layout& layout) {
  return kGuardSteps[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2];
}

// Samples of the quiet zone the fits take beside a symbol, in modules: a
// label's quiet zone may be 3 modules wide before a dark edge, whose blur
// reaches a module or more into it, and the fits take the paper as plain.
constexpr float kQuietReach = kProfileFitQuietModules;
// Blur widths tried, frame pixels (optics, pixel area and resampling together).
constexpr float kSigmas[] = {0.7f, 1.0f, 1.3f, 1.6f};
// A fit stands when its residual stays within this share of the contrast
// (RMS) and the best valid text beats the next valid one by this share of
// its own squared error.
constexpr float kMaxResidualShare = 0.12f;
// The guards alone, fitted first, stand within this share: a cheap refusal
// of other symbologies and print before the characters are fitted.
constexpr float kMaxGuardResidualShare = 0.35f;
constexpr float kMaxMiddleResidualShare = 0.6f;
constexpr float kMinMargin = 0.35f;
// Pairs of ends fitted whole per layout, the best by their guards.
constexpr size_t kMaxFittedPairs = 12;
// Both together: the product of the residual's room below its limit (a
// share of it) and the margin (up to 1) is at least this.
constexpr double kMinQualityMargin = 0.1;
// A placement whose first fit (at the drift it is refined at) leaves more
// than this many times the residual that stands is not refined: every
// placement that went on to read (shelf sweeps in colour and grey, camera
// labels, the reader's tests) left at most 1.49 there, while thousands
// that read nothing left up to 1.8. The bound lies halfway between.
constexpr float kPromisingResidualShare = 1.64f;
// Drifts of the module from a symbol's first module to its last (a share
// of the mean module) that the middle guard is placed at, coarse to fine: a
// label tilted so that one end stands 10 % farther from the camera than the
// other drifts by some 20 % (along a tilted axis the module shrinks with
// the square of the distance). A placement's drift is then walked a step at
// a time, at most kDriftWalk steps either way and to kMaxDrift. A UPC-E,
// which has no middle guard, is screened at kUpcEDrifts.
constexpr float kDriftStep = 0.025f;
constexpr float kCoarseDrifts[] = {-0.2f, -0.1f, 0.1f, 0.2f};
constexpr int kDriftWalk = 4;
constexpr float kMaxDrift = 0.25f;
constexpr float kUpcEDrifts[] = {-0.15f, 0.15f};
// A placement is screened at a drift where its screen at a constant module
// leaves at most this many times the residual that stands (a UPC-E: the
// second share); print mostly leaves more.
constexpr float kDriftScreenShare = 4.f;
constexpr float kUpcEDriftScreenShare = 1.8f;
// The residual a drift's screen leaves, at most this share of the one at a
// constant module, for the drift the middle guard places to stand (a
// UPC-E's, screened at drifts some way off its own, gains less).
constexpr double kDriftScreenGain = 0.75;
// A drift stands where it leaves the middle guard this share of the
// squared error it leaves with none (a tilted symbol's, mostly under a third).
constexpr double kDriftGain = 0.5;

// The standard normal distribution function, from a table built once at
// load (the fits evaluate it some ten thousand times per placement): no
// erf in the fits, and no guard of a lazily built table on every call.
constexpr int kPhiSteps = 4096;
constexpr float kPhiRange = 6.0f;
struct PhiTable {
  std::array<float, kPhiSteps + 2> values;
  PhiTable() {
    for (int i = 0; i <= kPhiSteps; ++i) {
      const double x = -static_cast<double>(kPhiRange) + 2.0 * kPhiRange * i / kPhiSteps;
      values[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::erfc(-x * 0.70710678118654752));
    }
    values[kPhiSteps + 1] = 1.f;
  }
};
inline const PhiTable kPhi;

inline float Phi(float x) {
  if (!(x > -kPhiRange)) return 0.f;
  if (x >= kPhiRange) return 1.f;
  const float u = (x + kPhiRange) * (kPhiSteps / (2.0f * kPhiRange));
  const int i = std::min(static_cast<int>(u), kPhiSteps - 1);
  const float f = u - static_cast<float>(i);
  return kPhi.values[static_cast<size_t>(i)] * (1.f - f) + kPhi.values[static_cast<size_t>(i + 1)] * f;
}

// Phi((x[e] - edges[e]) * inv) for e in [0, count) (`x` one value for
// all where `oneX`): the coverage of samples by the blur beyond module
// edges. Eight at a time on processors with AVX2, with the same operations
// in the same order as Phi(), so that both paths give the same values to
// the bit.
inline void PhiPairsScalar(const float* x, bool oneX, float inv, const float* edges, int count, float* out) {
  for (int e = 0; e < count; ++e) out[e] = Phi((x[oneX ? 0 : e] - edges[e]) * inv);
}

#ifdef ORVEX_FIT_AVX2
// The table of Phi() with each entry's right neighbour beside it: the two
// values a coverage is interpolated from come in one 64-bit load (the
// table's loads cost the fits' coverages most of their time).
struct PhiNeighbourTable {
  std::array<float, 2 * kPhiSteps> values;
  PhiNeighbourTable() {
    for (int i = 0; i < kPhiSteps; ++i) {
      values[static_cast<size_t>(2 * i)] = kPhi.values[static_cast<size_t>(i)];
      values[static_cast<size_t>(2 * i + 1)] = kPhi.values[static_cast<size_t>(i + 1)];
    }
  }
};
inline const PhiNeighbourTable kPhiNeighbours;

// Lanes 0, 1, 4, 5, 2, 3, 6, 7 back in order.
__attribute__((target("avx2"))) inline __m256 LanesInOrder(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The (value, next) pairs of a neighbour table at eight indexes, as the
// values and the nexts in lane order. The pairs are loaded one by one: on
// some processors eight loads take less time than the gathers.
__attribute__((target("avx2"))) inline void LoadNeighbourPairs8(const float* table, __m256i index, __m256* value,
                                                                __m256* next) {
  alignas(32) int at[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const long long* pairs = reinterpret_cast<const long long*>(table);
  // Lanes 0-3 and 4-7 as pairs, then the values and the nexts apart (the
  // shuffle works within 128-bit halves).
  const __m256 low4 = _mm256_castsi256_ps(_mm256_setr_epi64x(pairs[at[0]], pairs[at[1]], pairs[at[2]], pairs[at[3]]));
  const __m256 high4 = _mm256_castsi256_ps(_mm256_setr_epi64x(pairs[at[4]], pairs[at[5]], pairs[at[6]], pairs[at[7]]));
  *value = LanesInOrder(_mm256_shuffle_ps(low4, high4, _MM_SHUFFLE(2, 0, 2, 0)));
  *next = LanesInOrder(_mm256_shuffle_ps(low4, high4, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Phi() of eight arguments, with the same operations in the same order.
__attribute__((target("avx2"))) inline __m256 PhiAvx2(__m256 arg) {
  const __m256 range = _mm256_set1_ps(kPhiRange), low = _mm256_set1_ps(-kPhiRange), one = _mm256_set1_ps(1.f);
  const __m256 scale = _mm256_set1_ps(kPhiSteps / (2.0f * kPhiRange));
  const __m256i last = _mm256_set1_epi32(kPhiSteps - 1), zero = _mm256_setzero_si256();
  const __m256 u = _mm256_mul_ps(_mm256_add_ps(arg, range), scale);
  const __m256i i = _mm256_max_epi32(zero, _mm256_min_epi32(_mm256_cvttps_epi32(u), last));
  // Lanes out of the table's range are replaced below: their index is
  // only kept inside it.
  const __m256 f = _mm256_sub_ps(u, _mm256_cvtepi32_ps(i));
  __m256 v0, v1;
  LoadNeighbourPairs8(kPhiNeighbours.values.data(), i, &v0, &v1);
  __m256 r = _mm256_add_ps(_mm256_mul_ps(v0, _mm256_sub_ps(one, f)), _mm256_mul_ps(v1, f));
  r = _mm256_blendv_ps(r, one, _mm256_cmp_ps(arg, range, _CMP_GE_OQ));
  return _mm256_and_ps(r, _mm256_cmp_ps(arg, low, _CMP_GT_OQ));
}

__attribute__((target("avx2"))) inline void PhiPairsAvx2(const float* x, bool oneX, float inv, const float* edges, int count,
                                                  float* out) {
  if (count <= 0) return;
  const __m256 vinv = _mm256_set1_ps(inv);
  // A run shorter than eight is taken as eight, its last pair repeated; a
  // longer one ends on eight that overlap the ones before (the same values
  // twice).
  std::array<float, 8> paddedX, paddedEdges, paddedOut;
  const bool shortRun = count < 8;
  float* const target = out;
  if (shortRun) {
    for (int e = 0; e < 8; ++e) {
      paddedEdges[static_cast<size_t>(e)] = edges[std::min(e, count - 1)];
      paddedX[static_cast<size_t>(e)] = x[oneX ? 0 : std::min(e, count - 1)];
    }
    edges = paddedEdges.data();
    x = paddedX.data();
    oneX = false;
    out = paddedOut.data();
  }
  const int runs = shortRun ? 8 : count;
  for (int e = 0;; e += 8) {
    if (e + 8 > runs) e = runs - 8;
    const __m256 vx = oneX ? _mm256_set1_ps(x[0]) : _mm256_loadu_ps(x + e);
    const __m256 arg = _mm256_mul_ps(_mm256_sub_ps(vx, _mm256_loadu_ps(edges + e)), vinv);
    _mm256_storeu_ps(out + e, PhiAvx2(arg));
    if (e + 8 >= runs) break;
  }
  if (shortRun) std::copy(paddedOut.begin(), paddedOut.begin() + count, target);
}
__attribute__((target("avx2"))) inline void PhiOfArgumentsAvx2(float* args, int count) {
  // The last eight overlap the ones before: their coverages come from the
  // arguments kept aside, not from the coverages already in their place.
  const __m256 last = _mm256_loadu_ps(args + count - 8);
  for (int e = 0; e + 8 <= count; e += 8) _mm256_storeu_ps(args + e, PhiAvx2(_mm256_loadu_ps(args + e)));
  if (count % 8 != 0) _mm256_storeu_ps(args + count - 8, PhiAvx2(last));
}
#endif

inline std::atomic<bool> g_wideFits{true};
inline std::atomic<bool> g_fitBounds{true};

// Whether the fits leave out the work whose outcome a bound or an earlier
// sweep already gives.
inline bool FitBounds() { return g_fitBounds.load(std::memory_order_relaxed); }

// Whether the fits take their eight- and four-wide paths.
inline bool WideFits() {
#ifdef ORVEX_FIT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && g_wideFits.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

inline void PhiPairs(const float* x, bool oneX, float inv, const float* edges, int count, float* out) {
#ifdef ORVEX_FIT_AVX2
  if (WideFits()) {
    PhiPairsAvx2(x, oneX, inv, edges, count, out);
    return;
  }
#endif
  PhiPairsScalar(x, oneX, inv, edges, count, out);
}

// Phi() of each of `count` arguments in place (eight at a time on
// processors with AVX2, the last eight overlapping the ones before).
inline void PhiOfArguments(float* args, int count) {
#ifdef ORVEX_FIT_AVX2
  if (WideFits() && count >= 8) {
    PhiOfArgumentsAvx2(args, count);
    return;
  }
#endif
  for (int e = 0; e < count; ++e) args[e] = Phi(args[e]);
}

// The darkness of four samples whose blur reaches only the symbol's own
// modules: sample n's k weights at weights + n k, over the modules from
// firstModule[n] on. Each lane sums its products in the order Dark() does
// (a float product, added in double), so that both give the same values.
// A slot's Gram matrix from its samples' weights (`samples` rows of
// `stride`, zero where a sample's blur does not reach): gram[a stride + b]
// += w[a] w[b] for a <= b < width, summed sample by sample. Where a weight
// is zero its terms are exact zeros (the sums hold no negative zero), so
// every entry is the same sum as the sample-by-sample updates of the slot
// costs' sweep once gave.
inline void GramOfSamplesScalar(const double* weights, int samples, int stride, int width, double* gram) {
  for (int a = 0; a < width; ++a) {
    for (int b = a; b < width; ++b) {
      double sum = gram[a * stride + b];
      for (int i = 0; i < samples; ++i) sum += weights[i * stride + a] * weights[i * stride + b];
      gram[a * stride + b] = sum;
    }
  }
}

#ifdef ORVEX_FIT_AVX2
// Four entries of a row at a time, from the four that hold its diagonal to
// the row's stride (the entries below the diagonal and beyond the width are
// summed as well, of zero weights beyond it, and read by none), all of
// them sample by sample in registers: the sums of the entries go on side
// by side rather than one after the other.
template <int chunks>
__attribute__((target("avx2"))) inline void GramOfSamplesAvx2(const double* weights, int samples, int width, double* gram) {
  constexpr int stride = 4 * chunks;
  __m256d sum[stride][chunks];
  for (int a = 0; a < stride; ++a) {
    for (int c = a / 4; c < chunks; ++c) {
      sum[a][c] = a < width ? _mm256_loadu_pd(gram + a * stride + 4 * c) : _mm256_setzero_pd();
    }
  }
  for (int i = 0; i < samples; ++i) {
    const double* w = weights + i * stride;
    __m256d row[chunks];
    for (int c = 0; c < chunks; ++c) row[c] = _mm256_loadu_pd(w + 4 * c);
    for (int a = 0; a < stride; ++a) {
      const __m256d wa = _mm256_set1_pd(w[a]);
      for (int c = a / 4; c < chunks; ++c) sum[a][c] = _mm256_add_pd(sum[a][c], _mm256_mul_pd(wa, row[c]));
    }
  }
  for (int a = 0; a < width; ++a) {
    for (int c = a / 4; c < chunks; ++c) _mm256_storeu_pd(gram + a * stride + 4 * c, sum[a][c]);
  }
}
#endif

inline void GramOfSamples(const double* weights, int samples, int stride, int width, double* gram) {
#ifdef ORVEX_FIT_AVX2
  if (WideFits() && stride <= 12) {
    switch (stride / 4) {
      case 1: GramOfSamplesAvx2<1>(weights, samples, width, gram); return;
      case 2: GramOfSamplesAvx2<2>(weights, samples, width, gram); return;
      default: GramOfSamplesAvx2<3>(weights, samples, width, gram); return;
    }
  }
#endif
  GramOfSamplesScalar(weights, samples, stride, width, gram);
}

#ifdef ORVEX_FIT_AVX2
__attribute__((target("avx2"))) inline void DarkOfFour(const float* weights, int k, const int* firstModule, const float* dark,
                                                double* out) {
  const float* w[4] = {weights, weights + k, weights + 2 * k, weights + 3 * k};
  const float* d[4] = {dark + firstModule[0], dark + firstModule[1], dark + firstModule[2], dark + firstModule[3]};
  __m256d sum = _mm256_setzero_pd();
  // Four modules of each sample at a time, turned so that each vector
  // holds one module of the four samples (no gathers: they cost more).
  int q = 0;
  for (; q + 4 <= k; q += 4) {
    __m128 w0 = _mm_loadu_ps(w[0] + q), w1 = _mm_loadu_ps(w[1] + q), w2 = _mm_loadu_ps(w[2] + q),
           w3 = _mm_loadu_ps(w[3] + q);
    __m128 d0 = _mm_loadu_ps(d[0] + q), d1 = _mm_loadu_ps(d[1] + q), d2 = _mm_loadu_ps(d[2] + q),
           d3 = _mm_loadu_ps(d[3] + q);
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
    _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(w0, d0)));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(w1, d1)));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(w2, d2)));
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(w3, d3)));
  }
  for (; q < k; ++q) {
    const __m128 wq = _mm_setr_ps(w[0][q], w[1][q], w[2][q], w[3][q]);
    const __m128 dq = _mm_setr_ps(d[0][q], d[1][q], d[2][q], d[3][q]);
    sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(wq, dq)));
  }
  _mm256_storeu_pd(out, sum);
}
#endif

// One sample at x against a run of module edges.
inline void PhiRun(float x, float inv, const float* edges, int count, float* out) { PhiPairs(&x, true, inv, edges, count, out); }

// Phases of a module the edge table of a long placement holds, and the
// modules a sample's blur reaches either way at most (a blur of 1.75 px
// over modules of 0.8 px reaches 7.6).

}  // namespace profile_fit
}  // namespace qcx
}  // namespace quenvale
