#include "reader/ReaderProfileFit.h"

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

namespace quenvale {
namespace qcx {
namespace {

constexpr uint32_t kCode128 = 0x2u, kEan13 = 0x20u, kEan8 = 0x40u, kUpcA = 0x80u, kUpcE = 0x100u;

// Odd (L) patterns of the digits; G is R reversed, R the complement of L.
const char* const kLPatterns[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                    "0110001", "0101111", "0111011", "0110111", "0001011"};
// Parity of the left six digits of an EAN-13 by leading digit (bit 5 the
// first digit, set for G).
const int kLeadingParity[10] = {0, 11, 13, 14, 19, 25, 28, 21, 22, 26};

struct Pattern {
  std::array<float, 7> modules;  // 1 dark
  int digit;
  bool even;  // a G pattern
};

std::array<Pattern, 30> MakePatterns() {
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
const std::array<Pattern, 30> kPatterns = MakePatterns();
// The same modules one pattern after the other, as the slot costs take them.
std::array<float, 30 * 7> PatternModules() {
  std::array<float, 30 * 7> m{};
  for (size_t t = 0; t < 30; ++t) std::copy(kPatterns[t].modules.begin(), kPatterns[t].modules.end(), m.begin() + 7 * t);
  return m;
}
const std::array<float, 30 * 7> kPatternModules = PatternModules();

// Parity of the six digits of a UPC-E of number system 0 by check digit
// (bit 5 the first digit, set for G); number system 1 takes the complement.
const int kUpcEParity[10] = {56, 52, 50, 49, 44, 38, 35, 42, 41, 37};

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
const Layout kEan13Layout{kEan13, 95, 6, 6, 5};
const Layout kEan8Layout{kEan8, 67, 4, 4, 5};
const Layout kUpcELayout{kUpcE, 51, 6, 0, 7};

// The modules of an EAN or UPC layout as a placement starts them: its
// guards, and the modules every character shares beside them (left
// patterns begin light and end dark, right ones begin dark and end light),
// grey elsewhere.
std::vector<float> MakeGuardModules(const Layout& layout) {
  std::vector<float> dark(static_cast<size_t>(layout.modules), 0.5f);
  auto guard = [&](int at, const char* g) {
    for (int q = 0; g[q] != 0; ++q) dark[static_cast<size_t>(at + q)] = g[q] == '1' ? 1.f : 0.f;
  };
  guard(0, "1010");
  guard(layout.Middle() - 1, "1010101");
  guard(layout.modules - 4, "0101");
  return dark;
}

const std::vector<float> kGuardModules[3] = {MakeGuardModules(kEan13Layout), MakeGuardModules(kEan8Layout),
                                              MakeGuardModules(kUpcELayout)};
const std::vector<float>& GuardModules(const Layout& layout) {
  return kGuardModules[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2];
}
// The same with eight modules more beyond the last (read by none): eight
// samples' darkness comes in one load from any module on.
std::vector<float> PaddedModules(std::vector<float> dark) {
  dark.resize(dark.size() + 8, 0.f);
  return dark;
}
const std::vector<float> kPaddedGuardModules[3] = {PaddedModules(kGuardModules[0]), PaddedModules(kGuardModules[1]),
                                                    PaddedModules(kGuardModules[2])};
const float* PaddedGuardModules(const Layout& layout) {
  return kPaddedGuardModules[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2].data();
}

// The modules j of those where the darkness changes from module j - 1 (in
// order): a guard fit's darkness sums over these edges alone.
std::vector<int> DarknessChanges(const std::vector<float>& dark) {
  std::vector<int> changes;
  for (size_t j = 1; j < dark.size(); ++j) {
    if (dark[j] != dark[j - 1]) changes.push_back(static_cast<int>(j));
  }
  return changes;
}
const std::vector<int> kGuardChanges[3] = {DarknessChanges(kGuardModules[0]), DarknessChanges(kGuardModules[1]),
                                           DarknessChanges(kGuardModules[2])};
const std::vector<int>& GuardChanges(const Layout& layout) {
  return kGuardChanges[layout.format == kEan13 ? 0 : layout.format == kEan8 ? 1 : 2];
}
// The step of the darkness at each of those changes, dark[j] - dark[j - 1].
std::vector<double> DarknessSteps(const std::vector<float>& dark, const std::vector<int>& changes) {
  std::vector<double> steps;
  for (int j : changes) {
    steps.push_back(static_cast<double>(dark[static_cast<size_t>(j)]) - dark[static_cast<size_t>(j - 1)]);
  }
  return steps;
}
const std::vector<double> kGuardSteps[3] = {DarknessSteps(kGuardModules[0], kGuardChanges[0]),
                                            DarknessSteps(kGuardModules[1], kGuardChanges[1]),
                                            DarknessSteps(kGuardModules[2], kGuardChanges[2])};
const std::vector<double>& GuardSteps(const Layout& layout) {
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
const PhiTable kPhi;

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
void PhiPairsScalar(const float* x, bool oneX, float inv, const float* edges, int count, float* out) {
  for (int e = 0; e < count; ++e) out[e] = Phi((x[oneX ? 0 : e] - edges[e]) * inv);
}

#ifdef ORVEX_FIT_AVX2
// The table of Phi() with each entry's right neighbour beside it: the two
// values a coverage is interpolated from come in one 64-bit load, four
// lanes to a gather, where two gathers of eight would take them apart (the
// gathers cost the fits' coverages most of their time).
struct PhiNeighbourTable {
  std::array<float, 2 * kPhiSteps> values;
  PhiNeighbourTable() {
    for (int i = 0; i < kPhiSteps; ++i) {
      values[static_cast<size_t>(2 * i)] = kPhi.values[static_cast<size_t>(i)];
      values[static_cast<size_t>(2 * i + 1)] = kPhi.values[static_cast<size_t>(i + 1)];
    }
  }
};
const PhiNeighbourTable kPhiNeighbours;

// Lanes 0, 1, 4, 5, 2, 3, 6, 7 back in order.
__attribute__((target("avx2"))) inline __m256 LanesInOrder(__m256 v) {
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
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
  const long long* pairs = reinterpret_cast<const long long*>(kPhiNeighbours.values.data());
  // Lanes 0-3 and 4-7 as (value, next) pairs, then the values and the
  // nexts apart (the shuffle works within 128-bit halves).
  const __m256 low4 = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_castsi256_si128(i), 8));
  const __m256 high4 = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_extracti128_si256(i, 1), 8));
  const __m256 v0 = LanesInOrder(_mm256_shuffle_ps(low4, high4, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256 v1 = LanesInOrder(_mm256_shuffle_ps(low4, high4, _MM_SHUFFLE(3, 1, 3, 1)));
  __m256 r = _mm256_add_ps(_mm256_mul_ps(v0, _mm256_sub_ps(one, f)), _mm256_mul_ps(v1, f));
  r = _mm256_blendv_ps(r, one, _mm256_cmp_ps(arg, range, _CMP_GE_OQ));
  return _mm256_and_ps(r, _mm256_cmp_ps(arg, low, _CMP_GT_OQ));
}

__attribute__((target("avx2"))) void PhiPairsAvx2(const float* x, bool oneX, float inv, const float* edges, int count,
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
__attribute__((target("avx2"))) void PhiOfArgumentsAvx2(float* args, int count) {
  // The last eight overlap the ones before: their coverages come from the
  // arguments kept aside, not from the coverages already in their place.
  const __m256 last = _mm256_loadu_ps(args + count - 8);
  for (int e = 0; e + 8 <= count; e += 8) _mm256_storeu_ps(args + e, PhiAvx2(_mm256_loadu_ps(args + e)));
  if (count % 8 != 0) _mm256_storeu_ps(args + count - 8, PhiAvx2(last));
}
#endif

std::atomic<bool> g_wideFits{true};
std::atomic<bool> g_fitBounds{true};

// Whether the fits leave out the work whose outcome a bound or an earlier
// sweep already gives.
bool FitBounds() { return g_fitBounds.load(std::memory_order_relaxed); }

// Whether the fits take their eight- and four-wide paths.
bool WideFits() {
#ifdef ORVEX_FIT_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && g_wideFits.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void PhiPairs(const float* x, bool oneX, float inv, const float* edges, int count, float* out) {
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
void PhiOfArguments(float* args, int count) {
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
void GramOfSamplesScalar(const double* weights, int samples, int stride, int width, double* gram) {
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
__attribute__((target("avx2"))) void GramOfSamplesAvx2(const double* weights, int samples, int width, double* gram) {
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

void GramOfSamples(const double* weights, int samples, int stride, int width, double* gram) {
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
__attribute__((target("avx2"))) void DarkOfFour(const float* weights, int k, const int* firstModule, const float* dark,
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
void PhiRun(float x, float inv, const float* edges, int count, float* out) { PhiPairs(&x, true, inv, edges, count, out); }

// Phases of a module the edge table of a long placement holds, and the
// modules a sample's blur reaches either way at most (a blur of 1.75 px
// over modules of 0.8 px reaches 7.6).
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

PlacementBufferStack& ThreadPlacementBuffers() {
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
const PatternSet kEanPatternSet(kPatternModules.data(), 7, 30);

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

struct FitOutcome {
  double cost = 1e300;        // squared error of the placement's best patterns
  std::vector<std::array<double, 30>> slotCosts;
};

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

FitOutcome FitPlacement(Placement& fit, const Layout& layout, int sweeps = 2) {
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

// The cheapest and second-cheapest texts that pass the check (and parity),
// by dynamic programming over the slots with the check sum (and parity so
// far) as state; slot costs as the fit left them.
struct Choice {
  double cost = 1e300, second = 1e300;
  std::string text;
  bool upcA = false;
};

// Per number of left digits chosen (0 to 6), the EAN-13 parities so far
// (bit 5 the first digit) that begin a parity some leading digit carries.
struct ParityPrefixes {
  std::array<std::array<bool, 64>, 7> begins{};
  ParityPrefixes() {
    for (int c = 0; c <= 6; ++c) {
      for (int parity : kLeadingParity) begins[static_cast<size_t>(c)][static_cast<size_t>((parity >> (6 - c)) << (6 - c))] = true;
    }
  }
  const std::array<bool, 64>& operator[](size_t c) const { return begins[c]; }
};
const ParityPrefixes kParityPrefixes;
// A check sum plus a weighted digit (at most 9 + 3 x 9), modulo 10.
struct SumModulo10 {
  std::array<int, 37> values{};
  SumModulo10() {
    for (int v = 0; v < 37; ++v) values[static_cast<size_t>(v)] = v % 10;
  }
  int operator[](size_t v) const { return values[v]; }
};
const SumModulo10 kSumModulo10;

// The cost of a valid EAN-13 or EAN-8 text no cheaper than the second
// cheapest: of two valid texts, each slot at its cheapest pattern (an
// EAN-13's left half at the leading digit's parity that costs least), the
// check digit's slot at the digit the others ask for, and again with the
// slot before it at its second-cheapest pattern. 1e300 where none is found.
double SecondValidBound(const Layout& layout, const std::vector<std::array<double, 30>>& costs) {
  const int slots = layout.leftDigits + layout.rightDigits;
  const int last = slots - 1;
  auto cheapest = [&](int c, int from, int to, int besides) {
    int best = -1;
    for (int q = from; q < to; ++q) {
      const double v = costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
      if (q != besides && v < 1e299 && (best < 0 || v < costs[static_cast<size_t>(c)][static_cast<size_t>(best)])) best = q;
    }
    return best;
  };
  std::array<int, 12> path{};
  int lead = 0;
  if (layout.format == kEan13) {
    double least = 1e300;
    lead = -1;
    for (int d = 0; d < 10; ++d) {
      std::array<int, 6> pick{};
      double sum = 0;
      bool found = true;
      for (int c = 0; c < 6 && found; ++c) {
        const bool even = ((kLeadingParity[d] >> (5 - c)) & 1) != 0;
        pick[static_cast<size_t>(c)] = cheapest(c, even ? 10 : 0, even ? 20 : 10, -1);
        found = pick[static_cast<size_t>(c)] >= 0;
        if (found) sum += costs[static_cast<size_t>(c)][static_cast<size_t>(pick[static_cast<size_t>(c)])];
      }
      if (found && sum < least) {
        least = sum;
        lead = d;
        std::copy(pick.begin(), pick.end(), path.begin());
      }
    }
    if (lead < 0) return 1e300;
  }
  for (int c = layout.format == kEan13 ? 6 : 0; c < last; ++c) {
    path[static_cast<size_t>(c)] = cheapest(c, 0, 30, -1);
    if (path[static_cast<size_t>(c)] < 0) return 1e300;
  }
  // The text's cost with the check digit's slot at the digit the others
  // ask for (the last slot is one of the right half's, R patterns).
  auto validCost = [&]() {
    int sum = lead;
    double cost = 0;
    for (int c = 0; c < last; ++c) {
      const int q = path[static_cast<size_t>(c)];
      sum += ((slots - 1 - c) % 2 == 0 ? 1 : 3) * kPatterns[static_cast<size_t>(q)].digit;
      cost += costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
    }
    const double check = costs[static_cast<size_t>(last)][static_cast<size_t>(20 + (10 - sum % 10) % 10)];
    return check < 1e299 ? cost + check : 1e300;
  };
  const double first = validCost();
  const int second = cheapest(last - 1, 0, 30, path[static_cast<size_t>(last - 1)]);
  if (second < 0) return 1e300;
  path[static_cast<size_t>(last - 1)] = second;
  return std::max(first, validCost());
}

Choice ChooseUnderCheck(const Layout& layout, const std::vector<std::array<double, 30>>& costs) {
  const int slots = layout.leftDigits + layout.rightDigits;
  const bool ean13 = layout.format == kEan13;
  const int parityStates = ean13 ? 64 : 1;
  // Weights: digit positions counted from the right end, the check digit
  // weighing 1, the one before it 3, and so on.
  // Per state the two cheapest ways into it: their costs (this slot's and
  // the next's), and per slot where each came from, for the back-track.
  struct Link {
    int16_t from[2] = {-1, -1};
    int8_t rank[2] = {0, 0}, pattern[2] = {-1, -1};
  };
  struct Cost {
    double cost[2] = {1e300, 1e300};
  };
  const int states = 10 * parityStates;
  thread_local std::vector<Cost> layer, nextLayer;
  thread_local std::vector<Link> links;  // slot c + 1's links at [c * states, (c + 1) * states)
  layer.assign(static_cast<size_t>(states), Cost{});
  // Only the links of ways offered are read back, each written as its way
  // was offered (one left over from before is only ever beside a cost of
  // 1e300, which no back-track follows): they need no clearing.
  links.resize(static_cast<size_t>(slots * states));
  layer[0].cost[0] = 0;
  // A way into a state that costs more, with the least the slots after it
  // can add, than two valid texts at hand ends in neither of the two
  // cheapest valid texts: it is left (with a margin far beyond the
  // rounding of the sums, so that only ways that surely cost more go).
  std::array<double, 13> rest{};
  for (int c = slots - 1; c >= 0; --c) {
    const auto& slot = costs[static_cast<size_t>(c)];
    rest[static_cast<size_t>(c)] = rest[static_cast<size_t>(c) + 1] + *std::min_element(slot.begin(), slot.end());
  }
  const double bound = SecondValidBound(layout, costs);
  const double limit = FitBounds() && bound < 1e299 ? bound + 1e-9 * std::fabs(bound) : 1e300;
  for (int c = 0; c < slots; ++c) {
    const int weight = (slots - 1 - c) % 2 == 0 ? 1 : 3;
    // The slot's patterns that can stand, cheapest first: each with its
    // cost, its digit's weighted share of the check sum and its parity bit.
    // The ways from one state and rank go to as many states as there are
    // patterns (each digit and parity leads elsewhere), so the order of
    // their offers decides no tie, and once one costs too much so do all
    // that follow.
    std::array<int8_t, 30> allowed, weighted, parityBit;
    std::array<double, 30> allowedCost;
    int allowedCount = 0;
    for (int q = 0; q < 30; ++q) {
      const double cost = costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
      if (!(cost < 1e299)) continue;
      allowed[static_cast<size_t>(allowedCount++)] = static_cast<int8_t>(q);
    }
    std::stable_sort(allowed.begin(), allowed.begin() + allowedCount, [&](int8_t a, int8_t b) {
      return costs[static_cast<size_t>(c)][static_cast<size_t>(a)] < costs[static_cast<size_t>(c)][static_cast<size_t>(b)];
    });
    for (size_t a = 0; a < static_cast<size_t>(allowedCount); ++a) {
      const Pattern& pat = kPatterns[static_cast<size_t>(allowed[a])];
      allowedCost[a] = costs[static_cast<size_t>(c)][static_cast<size_t>(allowed[a])];
      weighted[a] = static_cast<int8_t>(weight * pat.digit);
      parityBit[a] = static_cast<int8_t>(ean13 && c < 6 && pat.even ? 1 << (5 - c) : 0);
    }
    const double restAfter = rest[static_cast<size_t>(c) + 1];
    const bool leavesParities = ean13 && c < 6 && FitBounds();
    nextLayer.assign(static_cast<size_t>(states), Cost{});
    Link* link = &links[static_cast<size_t>(c * states)];
    for (int st = 0; st < states; ++st) {
      const Cost& from = layer[static_cast<size_t>(st)];
      if (!(from.cost[0] < 1e299)) continue;  // the second is no cheaper than the first
      const int sum0 = st % 10, parity0 = st / 10;
      // An EAN-13's parity so far that begins no parity a leading digit
      // carries ends in no valid text.
      if (ean13 && !kParityPrefixes[static_cast<size_t>(std::min(c, 6))][static_cast<size_t>(parity0)]) continue;
      for (int r = 0; r < 2; ++r) {
        const double base = from.cost[r];
        if (!(base < 1e299)) continue;
        for (int a = 0; a < allowedCount; ++a) {
          const double total = base + allowedCost[static_cast<size_t>(a)];
          if (total + restAfter > limit) break;
          const int parity = parity0 | parityBit[static_cast<size_t>(a)];
          // A state the next slot leaves is not offered.
          if (leavesParities && !kParityPrefixes[static_cast<size_t>(c + 1)][static_cast<size_t>(parity)]) continue;
          const int next = parity * 10 + kSumModulo10[static_cast<size_t>(sum0 + weighted[static_cast<size_t>(a)])];
          const int q = allowed[static_cast<size_t>(a)];
          Cost& cell = nextLayer[static_cast<size_t>(next)];
          Link& to = link[next];
          if (total < cell.cost[0]) {
            cell.cost[1] = cell.cost[0]; to.from[1] = to.from[0]; to.rank[1] = to.rank[0]; to.pattern[1] = to.pattern[0];
            cell.cost[0] = total; to.from[0] = static_cast<int16_t>(st); to.rank[0] = static_cast<int8_t>(r);
            to.pattern[0] = static_cast<int8_t>(q);
          } else if (total < cell.cost[1]) {
            cell.cost[1] = total; to.from[1] = static_cast<int16_t>(st); to.rank[1] = static_cast<int8_t>(r);
            to.pattern[1] = static_cast<int8_t>(q);
          }
        }
      }
    }
    std::swap(layer, nextLayer);
  }
  // End states that pass: EAN-8 sum 0; EAN-13 parity of a leading digit d
  // with (sum + d x the leading digit's weight) = 0 modulo 10 (the leading
  // digit is the 13th from the right: weight 1).
  struct End { double cost; int state, rank, lead; };
  std::vector<End> ends;
  for (int st = 0; st < states; ++st) {
    for (int r = 0; r < 2; ++r) {
      const double cost = layer[static_cast<size_t>(st)].cost[r];
      if (!(cost < 1e299)) continue;
      const int sum = st % 10, parity = st / 10;
      if (!ean13) {
        if (sum == 0) ends.push_back({cost, st, r, -1});
        continue;
      }
      const int* found = std::find(kLeadingParity, kLeadingParity + 10, parity);
      if (found == kLeadingParity + 10) continue;
      const int lead = static_cast<int>(found - kLeadingParity);
      if ((sum + lead) % 10 == 0) ends.push_back({cost, st, r, lead});
    }
  }
  Choice out;
  if (ends.empty()) return out;
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.cost < b.cost; });
  out.cost = ends[0].cost;
  out.second = ends.size() > 1 ? ends[1].cost : 1e300;
  // Back-track the best.
  std::string digits(static_cast<size_t>(slots), '0');
  int st = ends[0].state, r = ends[0].rank;
  for (int c = slots; c > 0; --c) {
    const Link& cell = links[static_cast<size_t>((c - 1) * states + st)];
    digits[static_cast<size_t>(c - 1)] = static_cast<char>('0' + kPatterns[static_cast<size_t>(cell.pattern[r])].digit);
    const int from = cell.from[r], fromRank = cell.rank[r];
    st = from;
    r = fromRank;
  }
  if (ean13) {
    out.upcA = ends[0].lead == 0;
    out.text = out.upcA ? digits : std::string(1, static_cast<char>('0' + ends[0].lead)) + digits;
  } else {
    out.text = digits;
  }
  return out;
}

// UPC-A positions (0 the number system) of a UPC-E's first five digits
// and of its last one (-1: not among them), by the last digit; a
// position's weight in the check is 3 when even, 1 when odd.
void UpcEPositions(int last, int* at) {
  static const int kPositions[4][6] = {
      {1, 2, 8, 9, 10, 3}, {1, 2, 3, 9, 10, -1}, {1, 2, 3, 4, 10, -1}, {1, 2, 3, 4, 5, 10}};
  const int row = last <= 2 ? 0 : last == 3 ? 1 : last == 4 ? 2 : 3;
  std::copy(kPositions[row], kPositions[row] + 6, at);
}
int UpcECheckWeight(int pos) { return pos < 0 ? 0 : (pos % 2 == 0 ? 3 : 1); }

// A UPC-E slot's costs at the parity a number system and check digit give
// it (the slot's L or G patterns).
struct UpcEParityCosts {
  const std::vector<std::array<double, 30>>& costs;
  int parity;
  double operator()(int c, int d) const {
    const bool even = ((parity >> (5 - c)) & 1) != 0;
    return costs[static_cast<size_t>(c)][static_cast<size_t>(even ? 10 + d : d)];
  }
};

// The cost of a valid UPC-E text no cheaper than the second cheapest: per
// number system, check digit and last digit, the text with the first four
// digits at their cheapest patterns and the fifth at the digit the check
// asks for; the second cheapest of those (distinct texts). 1e300 where
// fewer than two are found.
double SecondValidUpcEBound(const std::vector<std::array<double, 30>>& costs) {
  double least[2] = {1e300, 1e300};
  for (int ns = 0; ns < 2; ++ns) {
    for (int check = 0; check < 10; ++check) {
      const UpcEParityCosts slotCost{costs, ns == 0 ? kUpcEParity[check] : 63 - kUpcEParity[check]};
      std::array<int, 4> pick{};
      bool found = true;
      for (int c = 0; c < 4 && found; ++c) {
        int best = -1;
        for (int d = 0; d < 10; ++d) {
          const double v = slotCost(c, d);
          if (v < 1e299 && (best < 0 || v < slotCost(c, best))) best = d;
        }
        pick[static_cast<size_t>(c)] = best;
        found = best >= 0;
      }
      if (!found) continue;
      for (int last = 0; last < 10; ++last) {
        int at[6];
        UpcEPositions(last, at);
        double cost = slotCost(5, last);
        int sum = 3 * ns + UpcECheckWeight(at[5]) * last;
        for (int c = 0; c < 4; ++c) {
          cost += slotCost(c, pick[static_cast<size_t>(c)]);
          sum += UpcECheckWeight(at[c]) * pick[static_cast<size_t>(c)];
        }
        // The fifth digit's weight is 1 or 3 (3 x 7 = 1 modulo 10).
        const int need = ((10 - check) % 10 - sum % 10 + 10) % 10;
        const int fifth = UpcECheckWeight(at[4]) == 1 ? need : (7 * need) % 10;
        cost += slotCost(4, fifth);
        if (!(cost < 1e299)) continue;
        if (cost < least[0]) {
          least[1] = least[0];
          least[0] = cost;
        } else if (cost < least[1]) {
          least[1] = cost;
        }
      }
    }
  }
  return least[1];
}

// UPC-E: the parity of the six digits carries the number system (0 or 1)
// and the check digit, which is that of the UPC-A the digits expand to. Per
// number system, check digit and last digit (which fixes where the others
// stand in the UPC-A), the five leading digits by dynamic programming over
// the check sum, two best per state. As for an EAN-13, a way that costs
// more, with the least the slots after it can add, than two valid texts at
// hand is left (with a margin far beyond the rounding of the sums).
Choice ChooseUpcEUnderCheck(const std::vector<std::array<double, 30>>& costs) {
  // Texts as fixed arrays of digits: the search offers some ten thousand.
  using Digits = std::array<char, 8>;
  struct Best {
    double cost[2] = {1e300, 1e300};
    Digits text[2] = {};
    void Offer(double c, const Digits& t) {
      if (c < cost[0]) {
        cost[1] = cost[0]; text[1] = text[0];
        cost[0] = c; text[0] = t;
      } else if (c < cost[1]) {
        cost[1] = c; text[1] = t;
      }
    }
  };
  const double bound = SecondValidUpcEBound(costs);
  const double limit = FitBounds() && bound < 1e299 ? bound + 1e-9 * std::fabs(bound) : 1e300;
  Best overall;
  for (int ns = 0; ns < 2; ++ns) {
    for (int check = 0; check < 10; ++check) {
      const UpcEParityCosts slotCost{costs, ns == 0 ? kUpcEParity[check] : 63 - kUpcEParity[check]};
      // The least the first five slots can add from each on.
      std::array<double, 6> rest{};
      for (int c = 4; c >= 0; --c) {
        double least = 1e300;
        for (int d = 0; d < 10; ++d) least = std::min(least, slotCost(c, d));
        rest[static_cast<size_t>(c)] = rest[static_cast<size_t>(c) + 1] + least;
      }
      for (int last = 0; last < 10; ++last) {
        int at[6];
        UpcEPositions(last, at);
        const double lastCost = slotCost(5, last);
        if (!(lastCost < 1e299)) continue;
        if (lastCost + rest[0] > limit) continue;
        std::array<Best, 10> states{};
        states[static_cast<size_t>((3 * ns + UpcECheckWeight(at[5]) * last) % 10)].Offer(lastCost, Digits{});
        for (int c = 0; c < 5; ++c) {
          std::array<Best, 10> next{};
          const int weight = UpcECheckWeight(at[c]);
          for (int st = 0; st < 10; ++st) {
            for (int r = 0; r < 2; ++r) {
              const double base = states[static_cast<size_t>(st)].cost[r];
              if (!(base < 1e299)) continue;
              Digits t = states[static_cast<size_t>(st)].text[r];
              for (int d = 0; d < 10; ++d) {
                const double sc = slotCost(c, d);
                if (!(sc < 1e299)) continue;
                if (base + sc + rest[static_cast<size_t>(c) + 1] > limit) continue;
                t[static_cast<size_t>(c)] = static_cast<char>('0' + d);
                next[static_cast<size_t>((st + weight * d) % 10)].Offer(base + sc, t);
              }
            }
          }
          states = next;
        }
        const Best& end = states[static_cast<size_t>((10 - check) % 10)];
        for (int r = 0; r < 2; ++r) {
          if (!(end.cost[r] < 1e299)) continue;
          Digits t{};
          t[0] = static_cast<char>('0' + ns);
          std::copy(end.text[r].begin(), end.text[r].begin() + 5, t.begin() + 1);
          t[6] = static_cast<char>('0' + last);
          t[7] = static_cast<char>('0' + check);
          overall.Offer(end.cost[r], t);
        }
      }
    }
  }
  Choice out;
  out.cost = overall.cost[0];
  out.second = overall.cost[1];
  if (out.cost < 1e299) out.text.assign(overall.text[0].begin(), overall.text[0].end());
  return out;
}

// One end of a symbol placed on its guard: the shift (within 0.6 modules
// either way) and the blur that fit it best.
struct GuardFit {
  float x = 0.f, sigma = 1.f;
  float share = 1e30f;  // RMS residual over the contrast
  float white = 0.f, contrast = 0.f;  // the levels that fit the guard
  bool fits = false;
};

// The best (shift, blur) of one end by coordinate search from no shift at
// the middle blur: the shifts first, then the blurs at the best shift, then
// the shifts beside it at the best blur (shift and blur trade off on a
// guard of a few bars). `share(shift, sigma, below)` fits one placement;
// it may give any value above `below` for one that leaves more, which then
// replaces no better share. An end whose shifts leave more than
// `abandonAbove` is left there, its blurs not tried. Where the caller needs
// its least share only up to `abandonAbove` (beyond, only that it lies
// beyond) the shifts are fitted against that bound too (`screenOnly`), and
// where it needs the end only up to `lastBelow`, the last shifts against
// that one: a share above those bounds decides nothing there either.
template <typename Share>
void SearchEnd(float m, int shifts, const Share& share, float* bestShare, float* bestShift, float* bestSigma,
               float abandonAbove = 1e30f, bool screenOnly = false, float lastBelow = 1e30f) {
  *bestShare = 1e30f;
  *bestShift = 0.f;
  *bestSigma = kSigmas[2];
  auto offer = [&](float shift, float sigma, float below) {
    const float s = share(shift, sigma, std::min(below, *bestShare));
    if (s < *bestShare) {
      *bestShare = s;
      *bestShift = shift;
      *bestSigma = sigma;
    }
  };
  const float unit = 0.15f * m;
  const float screenBelow = screenOnly ? abandonAbove : 1e30f;
  for (int k = -shifts; k <= shifts; ++k) offer(unit * static_cast<float>(k), kSigmas[2], screenBelow);
  if (*bestShare > abandonAbove) return;
  const float shift = *bestShift;
  for (float sigma : kSigmas) {
    if (sigma != kSigmas[2]) offer(shift, sigma, 1e30f);
  }
  const float sigma = *bestSigma;
  if (sigma != kSigmas[2]) {
    for (int k = -1; k <= 1; k += 2) offer(shift + unit * static_cast<float>(k), sigma, lastBelow);
  }
}

GuardFit FitGuard(const std::vector<float>& profile, float step, const Layout& layout, float around, float other,
                  bool isStart, float m, float quiet = kQuietReach) {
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

// The middle guard of a symbol between x0 and x1 at the ends' levels:
// whether it fits at a constant module (placed within a fifth of a module),
// or, with `drifting`, the drift of the module that places it clearly
// better than none (0 where none does), coarse to fine. The squared error
// at no drift and no shift (`none`), which every fit of the same ends,
// blur and levels starts with, is taken as a fit before gave it where
// known.
struct MiddleFit {
  bool fits = false;
  float drift = 0.f;
  double none = 1e300;  // per sample, 1e300 where the guard does not fit there
};

MiddleFit FitMiddle(const std::vector<float>& profile, float step, const Layout& layout, float x0, float x1,
                    float sigma, float white, float contrast, bool drifting, const double* knownNone = nullptr) {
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

}  // namespace

void UseWideProfileFits(bool wide) { g_wideFits.store(wide, std::memory_order_relaxed); }
void UseProfileFitBounds(bool bounds) { g_fitBounds.store(bounds, std::memory_order_relaxed); }

bool ProfileFitPlausible(float span0, float span1, float module, uint32_t formats) {
  const float lowest = std::max(kProfileFitMinModule, kProfileFitLowestShare * module);
  const float highest = std::min(kProfileFitMaxModule, 1.5f * module);
  if (!(lowest <= highest)) return false;
  for (const Layout* layout : {&kEan13Layout, &kEan8Layout, &kUpcELayout}) {
    const uint32_t bits = layout->format == kEan13 ? (kEan13 | kUpcA) : layout->format;
    if ((formats & bits) == 0) continue;
    const float n = static_cast<float>(layout->modules);
    if (span0 <= highest * n && span1 >= lowest * n) return true;
  }
  return false;
}

int ProfileFitModules(uint32_t format) {
  switch (format) {
    case kEan8: return kEan8Layout.modules;
    case kUpcE: return kUpcELayout.modules;
    default: return kEan13Layout.modules;
  }
}

namespace {

// The steps of the EAN and UPC fit: the pairs of ends whose guards fit, the
// placement that fits a pair best, and the text under the check.

// Guard fits by everything a guard's fit depends on: the layout, which
// end, its position, the other end's and the pair's module (the guard's
// modules and its shifts are the pair's). Pairs that share an end share
// its guard only where they share the module as well: a guard fitted at
// another pair's module passes and fails other ends than its own.
class GuardFits {
 public:
  GuardFits(const std::vector<float>& profile, float step, float quiet)
      : profile_(profile), step_(step), quiet_(quiet) {}
  GuardFit At(const Layout* layout, float x, float other, bool isStart, float m) {
    const std::array<float, 5> key = {static_cast<float>(layout->modules), x, isStart ? 1.f : 0.f, other, m};
    for (const auto& g : guards_) {
      if (g.first == key) return g.second;
    }
    guards_.emplace_back(key, FitGuard(profile_, step_, *layout, x, other, isStart, m, quiet_));
    return guards_.back().second;
  }

 private:
  const std::vector<float>& profile_;
  const float step_, quiet_;
  std::vector<std::pair<std::array<float, 5>, GuardFit>> guards_;
};

struct EndPair {
  float share, m, x0, x1, sigma;
  float drift;      // of the module along the symbol, as the middle guard places it
  bool driftKnown;  // else found where a constant module does not fit
  float white, contrast;  // the guards' levels
  double middleNone;      // the middle guard's squared error at no drift (MiddleFit::none)
};

// Pairs of ends whose guards fit, best first: most are of other bars or
// print, and only the best few are fitted whole.
std::vector<EndPair> FitEndPairs(const std::vector<float>& profile, float step, const Layout* layout,
                                 const std::vector<float>& quietEnds, const std::vector<float>& quietStarts,
                                 float module, GuardFits* guards) {
  std::vector<EndPair> pairs;
  for (float x0 : quietEnds) {
    for (float x1 : quietStarts) {
      // 1. A stretch of the symbol's length, modules of 0.6 to 1.5 the estimate.
      const float m = (x1 - x0) / static_cast<float>(layout->modules);
      if (!(m >= kProfileFitLowestShare * module && m <= 1.5f * module) || m < kProfileFitMinModule || m > kProfileFitMaxModule) continue;
      // The ends first, each on its own guard (quiet zone, guard, and the
      // module every character shares with it), found once per end.
      const GuardFit start = guards->At(layout, x0, x1, true, m);
      if (!start.fits) continue;
      const GuardFit stop = guards->At(layout, x1, start.x, false, m);
      const bool guardsFit = stop.fits;
      const float ends[2] = {start.x, stop.x}, sigmas[2] = {start.sigma, stop.sigma};
      if (!guardsFit) continue;
      const float sigma = 0.5f * (sigmas[0] + sigmas[1]);
      const float white = 0.5f * (start.white + stop.white), contrast = 0.5f * (start.contrast + stop.contrast);
      float drift = 0.f;
      bool driftKnown = true;
      double middleNone = 1e300;
      if (layout->HasMiddle()) {
        // The middle guard, between the ends as placed (give or take a
        // fifth of a module), before any character is fitted: random bars
        // and other symbologies fail it. Under perspective it lies off
        // the middle: where it fits nowhere, at the drift that places it.
        const MiddleFit middle = FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, white, contrast, false);
        middleNone = middle.none;
        if (!middle.fits) {
          const MiddleFit drifting =
              FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, white, contrast, true, &middleNone);
          if (!drifting.fits) continue;
          drift = drifting.drift;
        } else {
          driftKnown = false;
        }
      }
      pairs.push_back(
          {std::max(start.share, stop.share), m, ends[0], ends[1], sigma, drift, driftKnown, white, contrast, middleNone});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const EndPair& a, const EndPair& b) { return a.share < b.share; });
  if (pairs.size() > kMaxFittedPairs) pairs.resize(kMaxFittedPairs);
  return pairs;
}

// The best placement at a pair's ends: its outcome, residual and contrast.
struct PairFit {
  FitOutcome best;
  double bestCost = 1e300;
  int bestSamples = 1;
  float bestContrast = 0.f;
  float bestX0 = 0.f, bestX1 = 0.f;
};

// 2. The blur and ends that fit a pair best; false where none fits well
//    enough to be read.
bool FitPairPlacement(const std::vector<float>& profile, float step, const Layout* layout, const EndPair& pair,
                      float quiet, ProfileFitNearness* near, PairFit* out) {
  const float m = pair.m, ends[2] = {pair.x0, pair.x1};
  float sigma = pair.sigma;
  // 2. The blur that fits best at these ends, then the ends shifted.
  double bestCost = 1e300;
  float bestX0 = ends[0], bestX1 = ends[1], bestSigma = kSigmas[0];
  FitOutcome best;
  int bestSamples = 1;
  float bestContrast = 0.f;
  float drift = 0.f, bestDrift = 0.f;
  auto offer = [&](FitOutcome&& o, const Placement& fit, float a, float b, float sigma) {
    if (o.cost < bestCost && fit.Contrast() > 0.f) {
      bestCost = o.cost;
      best = std::move(o);
      bestX0 = a;
      bestSigma = sigma;
      bestX1 = b;
      bestDrift = drift;
      bestSamples = fit.Samples();
      bestContrast = fit.Contrast();
    }
  };
  auto place = [&](std::optional<Placement>* fit, float a, float b, float sigma) {
    const float mm = (b - a) / static_cast<float>(layout->modules);
    fit->emplace(profile, step, *layout, a, mm, sigma, -quiet, static_cast<float>(layout->modules) + quiet, drift);
  };
  auto tryPlacement = [&](float a, float b, float sigma, int sweeps = 2) {
    std::optional<Placement> fit;
    place(&fit, a, b, sigma);
    offer(FitPlacement(*fit, *layout, sweeps), *fit, a, b, sigma);
  };
  auto promising = [&]() {
    return bestCost < 1e299 &&
           std::sqrt(bestCost / bestSamples) <= kPromisingResidualShare * kMaxResidualShare * bestContrast;
  };
  // The placement as the guards give it first: one the patterns explain
  // nowhere near well enough is left before the refinements, which
  // cost six more fits (most pairs of ends are of other bars or print).
  // A single sweep over the slots tells it; one that does not fit at
  // once at a constant module also at the drift the middle guard
  // places (a UPC-E near fitting: at each of its drifts).
  // It is kept: at the blur the guards give and no drift, the first
  // of the refinements below sweeps it once more.
  drift = 0.f;
  std::optional<Placement> atOnce;
  place(&atOnce, ends[0], ends[1], sigma);
  offer(FitPlacement(*atOnce, *layout, 1), *atOnce, ends[0], ends[1], sigma);
  const double rmsAtOnce = bestCost < 1e299 ? std::sqrt(bestCost / bestSamples) : 1e300;
  const float contrastAtOnce = bestContrast;
  if (near != nullptr && bestContrast > 0.f) {
    near->placement = std::min(near->placement, static_cast<float>(rmsAtOnce / (kMaxResidualShare * bestContrast)));
  }
  if (rmsAtOnce > kMaxResidualShare * bestContrast &&
      rmsAtOnce <= kDriftScreenShare * kMaxResidualShare * bestContrast && layout->HasMiddle()) {
    drift = pair.drift;
    if (!pair.driftKnown) {
      drift = FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, pair.white, pair.contrast, true,
                        &pair.middleNone)
                  .drift;
    }
    if (drift != 0.f) tryPlacement(ends[0], ends[1], sigma, 1);
  }
  if (!layout->HasMiddle() && rmsAtOnce > kMaxResidualShare * bestContrast &&
      rmsAtOnce <= kUpcEDriftScreenShare * kMaxResidualShare * bestContrast) {
    for (float d : kUpcEDrifts) {
      drift = d;
      tryPlacement(ends[0], ends[1], sigma, 1);
    }
  }
  // A drift that explains the profile hardly better than none is
  // print's, not a tilted symbol's (whose residual falls by a third or
  // more).
  if (layout->HasMiddle() && bestDrift != 0.f && std::sqrt(bestCost / bestSamples) > kDriftScreenGain * rmsAtOnce) {
    bestDrift = 0.f;
    if (!(rmsAtOnce <= kPromisingResidualShare * kMaxResidualShare * contrastAtOnce)) return false;
  } else if (!promising()) {
    return false;
  }
  drift = bestDrift;
  bestCost = 1e300;
  for (float ds : {-0.15f, 0.f, 0.15f}) {
    if (ds == 0.f && drift == 0.f) {
      offer(ResumePlacement(*atOnce, *layout), *atOnce, ends[0], ends[1], sigma);
    } else {
      tryPlacement(ends[0], ends[1], sigma + ds);
    }
  }
  // A drifting module, once found, is walked a step at a time while
  // the fit improves (the middle guard places it only roughly).
  if (drift != 0.f) {
    for (float dir : {-1.f, 1.f}) {
      for (int k = 0; k < kDriftWalk; ++k) {
        const double before = bestCost;
        drift = bestDrift + dir * kDriftStep;
        if (std::fabs(drift) > kMaxDrift) break;
        tryPlacement(ends[0], ends[1], bestSigma);
        if (!(bestCost < before)) break;
      }
    }
    drift = bestDrift;
  }
  // Then both ends on the whole symbol's fit, which a guard alone
  // leaves uncertain by a fifth of a module or so.
  sigma = bestSigma;
  for (int round = 0; round < 1; ++round) {
    for (int e = 0; e < 2; ++e) {
      const float a0 = bestX0, b0 = bestX1;
      for (float shift : {-0.15f, 0.15f}) {
        tryPlacement(e == 0 ? a0 + shift * m : a0, e == 0 ? b0 : b0 + shift * m, sigma);
      }
    }
  }
  if (!(bestCost < 1e299) || !(bestContrast > 0.f)) return false;
  out->best = std::move(best);
  out->bestCost = bestCost;
  out->bestSamples = bestSamples;
  out->bestContrast = bestContrast;
  out->bestX0 = bestX0;
  out->bestX1 = bestX1;
  return true;
}

// 3. The text of a pair's best placement into *read; false where it does
//    not stand.
bool ReadPairFit(const std::vector<float>& profile, float step, const Layout* layout, const PairFit& fit, uint32_t formats,
                 float frameEnd, ProfileFitRead* read) {
  const FitOutcome& best = fit.best;
  const double bestCost = fit.bestCost;
  const int bestSamples = fit.bestSamples;
  const float bestContrast = fit.bestContrast, bestX0 = fit.bestX0, bestX1 = fit.bestX1;
  // 3. Whether the patterns explain the profile, then the text under
  //    the check and whether it stands.
  const double rms = std::sqrt(bestCost / bestSamples);
  if (rms > kMaxResidualShare * bestContrast) return false;
  const Choice choice = layout->format == kUpcE ? ChooseUpcEUnderCheck(best.slotCosts)
                                                : ChooseUnderCheck(*layout, best.slotCosts);
  if (choice.text.empty()) return false;
  const double margin = (choice.second - choice.cost) / std::max(choice.cost, 1.0);
  if (margin < kMinMargin) return false;
  // A residual near the limit with a margin near its own: texture
  // that happens to fit (a true symbol fits far within one or the other).
  const double quality = 1.0 - rms / (kMaxResidualShare * bestContrast);
  if (quality * std::min(1.0, margin) < kMinQualityMargin) return false;
  if (layout->format == kUpcE && ContinuesAsEan13(profile, step, bestX0, bestX1, bestContrast, frameEnd)) return false;
  if (layout->format == kEan13) {
    read->format = choice.upcA && (formats & kUpcA) != 0 ? kUpcA : kEan13;
  } else {
    read->format = layout->format;
  }
  if (layout->format == kEan13 && read->format == kEan13 && (formats & kEan13) == 0) return false;
  read->text = (layout->format == kEan13 && choice.upcA && read->format == kEan13) ? "0" + choice.text : choice.text;
  read->bytes = read->text;
  read->modules = layout->modules;
  read->x0 = bestX0;
  read->x1 = bestX1;
  read->score = std::clamp(static_cast<int>(std::lround(50.0 + 50.0 * std::min(1.0, quality * std::min(1.0, margin)))), 0, 100);
  return true;
}

}  // namespace

bool FitEanUpcProfile(const std::vector<float>& profile, float step, const std::vector<float>& quietEnds,
                      const std::vector<float>& quietStarts, float module, uint32_t formats, ProfileFitRead* read,
                      float frameEnd, float quiet, ProfileFitNearness* near) {
  std::vector<const Layout*> layouts;
  if ((formats & (kEan13 | kUpcA)) != 0) layouts.push_back(&kEan13Layout);
  if ((formats & kEan8) != 0) layouts.push_back(&kEan8Layout);
  if ((formats & kUpcE) != 0) layouts.push_back(&kUpcELayout);
  if (layouts.empty() || profile.size() < 16 || !(module > 0.f) || !(step > 0.f)) return false;
  GuardFits guards(profile, step, quiet);
  for (const Layout* layout : layouts) {
    for (const EndPair& pair : FitEndPairs(profile, step, layout, quietEnds, quietStarts, module, &guards)) {
      PairFit fit;
      if (!FitPairPlacement(profile, step, layout, pair, quiet, near, &fit)) continue;
      if (ReadPairFit(profile, step, layout, fit, formats, frameEnd, read)) return true;
    }
  }
  return false;
}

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
