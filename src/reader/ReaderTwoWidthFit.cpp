// The grey-level fit of Code 39, ITF and Codabar (see ReaderTwoWidthFit.h).
//
// A symbol's darkness at x is the blurred sum of its bars: the Gaussian
// coverage Phi((r - x) / s) - Phi((l - x) / s) of each bar [l, r], with s
// the blur of the print, the camera's pixels and the strip's sampling
// together. Its grey level is light - contrast * darkness. A hypothesis of
// the symbol's narrow width n, ratio R and blur s places the start pattern
// at the first bar and the stop pattern at the last (the number of
// characters between them follows from the distance and n); the light
// level and contrast are the least-squares ones over both. The best
// hypotheses, refined, place the characters one after the other.
#include "reader/ReaderTwoWidthFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "reader/ReaderProfileFitModel.h"
#include "reader/ReaderScanLines.h"

#include "reader/ReaderTableLookup4.h"

namespace quenvale {
namespace qcx {
namespace barcode_decode {

namespace {

constexpr uint32_t kCode39 = 0x1u, kCodabar = 0x8u, kItf = 0x10u, kCode39Extended = 0x400u;

// The standard normal distribution function, tabulated over [-4, 4].
constexpr float kPhiReach = 4.f;
constexpr int kPhiPerUnit = 256;
struct PhiTable {
  std::array<float, 2 * 4 * kPhiPerUnit + 2> v{};
  PhiTable() {
    for (size_t i = 0; i < v.size(); ++i) {
      const double z = static_cast<double>(i) / kPhiPerUnit - kPhiReach;
      v[i] = static_cast<float>(0.5 * std::erfc(-z / std::sqrt(2.0)));
    }
  }
  float operator()(float z) const {
    if (!(z > -kPhiReach)) return 0.f;
    if (!(z < kPhiReach)) return 1.f;
    const float t = (z + kPhiReach) * static_cast<float>(kPhiPerUnit);
    const int i = static_cast<int>(t);
    const float f = t - static_cast<float>(i);
    return v[static_cast<size_t>(i)] + f * (v[static_cast<size_t>(i) + 1] - v[static_cast<size_t>(i)]);
  }
};
const PhiTable kPhi;

#if defined(__SSE2__)
// kPhi of four arguments at once, operation for operation as kPhi.
inline __m128 Phi4(__m128 z) {
  const __m128 reach = _mm_set1_ps(kPhiReach);
  const __m128 inside = _mm_cmpgt_ps(z, _mm_sub_ps(_mm_setzero_ps(), reach));  // z > -reach
  const __m128 below = _mm_cmplt_ps(z, reach);
  // Four arguments all beyond the table's reach on one side (a bar's edge
  // far from the samples, most of a window's edges under little blur) have
  // the values the lanes below give them, without the table's look-ups.
  if (_mm_movemask_ps(inside) == 0) return _mm_setzero_ps();
  if (_mm_movemask_ps(below) == 0) return _mm_set1_ps(1.f);
  const __m128 t = _mm_mul_ps(_mm_add_ps(z, reach), _mm_set1_ps(static_cast<float>(kPhiPerUnit)));
  __m128i i = _mm_cvttps_epi32(t);
  // Lanes outside the table's range read its first entry (their value is
  // 0 or 1 below).
  const __m128i valid = _mm_castps_si128(_mm_and_ps(inside, below));
  i = _mm_and_si128(valid, i);
  const __m128 f = _mm_sub_ps(t, _mm_cvtepi32_ps(i));
  __m128 v0, v1;
  TableEntries4(kPhi.v.data(), i, &v0, &v1);
  const __m128 r = _mm_add_ps(v0, _mm_mul_ps(f, _mm_sub_ps(v1, v0)));
  const __m128 capped = _mm_or_ps(_mm_and_ps(below, r), _mm_andnot_ps(below, _mm_set1_ps(1.f)));
  return _mm_and_ps(inside, capped);
}
#endif

#ifdef ORVEX_FIT_AVX2
// kPhi's table with each entry's right neighbour beside it: the two values
// interpolated from come in one 64-bit load.
struct PhiPairTable {
  std::array<float, 2 * (2 * 4 * kPhiPerUnit + 1)> v{};
  PhiPairTable() {
    for (size_t i = 0; i + 1 < kPhi.v.size(); ++i) {
      v[2 * i] = kPhi.v[i];
      v[2 * i + 1] = kPhi.v[i + 1];
    }
  }
};
const PhiPairTable kPhiPairs;

// kPhi of eight arguments at once, operation for operation as kPhi (and
// Phi4).
__attribute__((target("avx2"))) inline __m256 Phi8(__m256 z) {
  const __m256 reach = _mm256_set1_ps(kPhiReach), one = _mm256_set1_ps(1.f);
  const __m256 inside = _mm256_cmp_ps(z, _mm256_sub_ps(_mm256_setzero_ps(), reach), _CMP_GT_OQ);
  const __m256 below = _mm256_cmp_ps(z, reach, _CMP_LT_OQ);
  if (_mm256_movemask_ps(inside) == 0) return _mm256_setzero_ps();
  if (_mm256_movemask_ps(below) == 0) return one;
  const __m256 t = _mm256_mul_ps(_mm256_add_ps(z, reach), _mm256_set1_ps(static_cast<float>(kPhiPerUnit)));
  // Lanes outside the table's range read its first entry.
  const __m256i i = _mm256_and_si256(_mm256_castps_si256(_mm256_and_ps(inside, below)), _mm256_cvttps_epi32(t));
  const __m256 f = _mm256_sub_ps(t, _mm256_cvtepi32_ps(i));
  __m256 v0, v1;
  profile_fit::LoadNeighbourPairs8(kPhiPairs.v.data(), i, &v0, &v1);
  const __m256 r = _mm256_add_ps(v0, _mm256_mul_ps(f, _mm256_sub_ps(v1, v0)));
  const __m256 capped = _mm256_or_ps(_mm256_and_ps(below, r), _mm256_andnot_ps(below, one));
  return _mm256_and_ps(inside, capped);
}
#endif

// A character's elements from a bar on, true where wide.
struct Pattern {
  std::array<bool, 10> wide{};
  int count = 0;
  int wides = 0;
  float Units(float ratio) const { return static_cast<float>(count - wides) + ratio * static_cast<float>(wides); }
};

Pattern MakePattern(const char* w) {
  Pattern p;
  for (int k = 0; w[k] != 0; ++k) {
    p.wide[static_cast<size_t>(k)] = w[k] == '1';
    p.wides += w[k] == '1' ? 1 : 0;
    ++p.count;
  }
  return p;
}

// The symbologies' characters, wide elements of bar, space, bar, ...
// Code 39: 43 data characters and the start/stop character '*'.
const char* const kCode39Wide[43] = {
    "000110100", "100100001", "001100001", "101100000", "000110001", "100110000", "001110000", "000100101",
    "100100100", "001100100", "100001001", "001001001", "101001000", "000011001", "100011000", "001011000",
    "000001101", "100001100", "001001100", "000011100", "100000011", "001000011", "101000010", "000010011",
    "100010010", "001010010", "000000111", "100000110", "001000110", "000010110", "110000001", "011000001",
    "111000000", "010010001", "110010000", "011010000", "010000101", "110000100", "011000100", "010101000",
    "010100010", "010001010", "000101010"};
const char kCode39Star[] = "010010100";
// Codabar: "0123456789-$:/.+" and the start/stop characters A to D.
const char* const kCodabarWide[16] = {"0000011", "0000110", "0001001", "1100000", "0010010", "1000010",
                                      "0100001", "0100100", "0110000", "1001000", "0001100", "0011000",
                                      "1000101", "1010001", "1010100", "0010101"};
const char* const kCodabarEnds[4] = {"0011010", "0101001", "0001011", "0001110"};
// ITF digits (five bars or five spaces); a pair interleaves the first
// digit's bars with the second's spaces.
const char* const kItfDigits[10] = {"00110", "10001", "01001", "11000", "00101",
                                    "10100", "01100", "00011", "10010", "01010"};

struct Symbology {
  uint32_t format = 0;
  float gap = 0.f;  // narrow widths of space between characters
  std::vector<Pattern> starts, stops, data;
  bool fixedData = true;  // every data character of the same width
};

Symbology MakeCode39() {
  Symbology s;
  s.format = kCode39;
  s.gap = 1.f;
  s.starts.push_back(MakePattern(kCode39Star));
  s.stops = s.starts;
  for (const char* w : kCode39Wide) s.data.push_back(MakePattern(w));
  return s;
}

Symbology MakeCodabar() {
  Symbology s;
  s.format = kCodabar;
  s.gap = 1.f;
  for (const char* w : kCodabarEnds) s.starts.push_back(MakePattern(w));
  s.stops = s.starts;
  for (const char* w : kCodabarWide) s.data.push_back(MakePattern(w));
  s.fixedData = false;
  return s;
}

Symbology MakeItf() {
  Symbology s;
  s.format = kItf;
  s.gap = 0.f;
  s.starts.push_back(MakePattern("0000"));
  s.stops.push_back(MakePattern("100"));
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      char w[11] = {};
      for (int k = 0; k < 5; ++k) {
        w[2 * k] = kItfDigits[a][k];
        w[2 * k + 1] = kItfDigits[b][k];
      }
      s.data.push_back(MakePattern(w));
    }
  }
  return s;
}

const Symbology kSymbologies[3] = {MakeCode39(), MakeItf(), MakeCodabar()};

struct Bar {
  float l, r;
};

// The bars of `p` from x on, narrow width n; the x after its last element.
float AppendBars(const Pattern& p, float x, float n, float ratio, std::vector<Bar>* bars) {
  for (int k = 0; k < p.count; ++k) {
    const float w = p.wide[static_cast<size_t>(k)] ? ratio * n : n;
    if (k % 2 == 0) bars->push_back({x, x + w});
    x += w;
  }
  return x;
}

// Grey levels the fitted paper and ink may lie beyond the samples' range.
constexpr float kLevelSlack = 12.f;
// Contrast needed, grey levels; a fit whose mean error exceeds this share
// of the contrast (squared) explains nothing.
constexpr float kLeastContrast = 20.f;
constexpr float kMostError = 0.012f;

// Least-squares sums of profile p against darkness d over a window.
struct FitSums {
  double n = 0, p = 0, d = 0, pd = 0, dd = 0, pp = 0;
  float lo = 1e30f, hi = -1e30f;  // the samples' range
  void Add(const FitSums& o) {
    n += o.n, p += o.p, d += o.d, pd += o.pd, dd += o.dd, pp += o.pp;
    lo = std::min(lo, o.lo), hi = std::max(hi, o.hi);
  }
  // The least squared error any light level and a contrast in [least,
  // most] leave over these samples (less a margin for rounding). Over more
  // samples the error is never less: their best fit leaves no less on these
  // samples than these samples' own best fit does.
  double LeastError(double least, double most) const {
    if (!(n >= 1)) return 0.0;
    const double vp = pp - p * p / n, vd = dd - d * d / n, cpd = pd - p * d / n;
    // The error at slope -contrast, the light level the best for it: convex
    // in the slope, least at the bounds or where it is flat.
    auto error = [&](double slope) { return vp - 2.0 * slope * cpd + slope * slope * vd; };
    double e = std::min(error(-most), error(-least));
    if (vd > 0.0) e = std::min(e, error(std::clamp(cpd / vd, -most, -least)));
    return e - 1e-9 * (pp + 2.0 * most * std::fabs(pd) + most * most * dd) - 1e-6;
  }
  // Light level and contrast that fit best, and the mean squared error.
  bool Solve(float* light, float* contrast, float* mse) const {
    if (n < 4) return false;
    const double vd = dd - d * d / n, cpd = pd - p * d / n;
    if (!(vd > 1e-6)) return false;
    const double slope = cpd / vd;  // p = a + slope * d; contrast = -slope
    const double a = (p - slope * d) / n;
    const double sse = pp - p * p / n - slope * cpd;
    *light = static_cast<float>(a);
    *contrast = static_cast<float>(-slope);
    *mse = static_cast<float>(std::max(0.0, sse) / n);
    // Paper no lighter than the lightest samples, ink no darker than the
    // darkest (a wide bar keeps nearly all its contrast), but for noise.
    return *light <= hi + kLevelSlack && *light - *contrast >= lo - kLevelSlack;
  }
};

// Samples of the profile and the darkness the bars give them.
class Window {
 public:
  Window(const std::vector<float>& profile, float step) : profile_(profile), step_(step) {}

  // Samples with x in [a, b].
  void Range(float a, float b, int* i0, int* i1) const {
    *i0 = std::max(0, static_cast<int>(std::ceil(a / step_)));
    *i1 = std::min(static_cast<int>(profile_.size()) - 1, static_cast<int>(std::floor(b / step_)));
  }

  float Darkness(const std::vector<Bar>& bars, float x, float inv) const {
    float d = 0.f;
    for (const Bar& b : bars) d += kPhi((b.r - x) * inv) - kPhi((b.l - x) * inv);
    return d;
  }

  // With `gate` (> 0) the sums stop early, `*hopeless` set, once the
  // samples so far hold more error than a fit within the gate could leave
  // (see AloneErrorBound); the sums are then partial.
  FitSums Sums(const std::vector<Bar>& bars, float a, float b, float s, int stride, float gate = 0.f,
               bool* hopeless = nullptr) const {
    FitSums f;
    int i0 = 0, i1 = 0;
    Range(a, b, &i0, &i1);
    const float inv = 1.f / s;
    double bound = 0.0, most = 0.0;
    if (gate > 0.f) AloneErrorBound(i0, i1, stride, gate, &bound, &most);
    // A margin over float rounding of Solve's contrast.
    const double least = static_cast<double>(kLeastContrast) * (1.0 - 1e-5);
    int i = i0;
#if defined(__SSE2__)
    // Four samples abreast, each one's bars summed in Darkness's order.
    const __m128 vinv = _mm_set1_ps(inv);
    // A bar farther than the table's reach (with room for rounding) from
    // all four samples adds exactly nothing to their darkness: both its
    // edges give 1, or both 0. Skipping it leaves every sum as it was.
    const float far = kPhiReach * s * 1.001f;
#ifdef ORVEX_FIT_AVX2
    // Eight abreast first where the processor has AVX2: the sums and the
    // bound's test of each four as below.
    if (profile_fit::WideFits() && EightAbreast(bars, i1, s, stride, bound, least, most, &i, &f)) {
      *hopeless = true;
      return f;
    }
#endif
    for (; i + 3 * stride <= i1; i += 4 * stride) {
      const float first = static_cast<float>(i) * step_, last = static_cast<float>(i + 3 * stride) * step_;
      const __m128 x = _mm_mul_ps(_mm_setr_ps(static_cast<float>(i), static_cast<float>(i + stride),
                                              static_cast<float>(i + 2 * stride), static_cast<float>(i + 3 * stride)),
                                  _mm_set1_ps(step_));
      __m128 dark = _mm_setzero_ps();
      for (const Bar& bar : bars) {
        if (bar.l - last > far || first - bar.r > far) continue;
        const __m128 right = Phi4(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(bar.r), x), vinv));
        const __m128 left = Phi4(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(bar.l), x), vinv));
        dark = _mm_add_ps(dark, _mm_sub_ps(right, left));
      }
      alignas(16) float darks[4];
      _mm_store_ps(darks, dark);
      for (int k = 0; k < 4; ++k) {
        const double d = darks[k], p = profile_[static_cast<size_t>(i + k * stride)];
        f.n += 1, f.p += p, f.d += d, f.pd += p * d, f.dd += d * d, f.pp += p * p;
        f.lo = std::min(f.lo, static_cast<float>(p)), f.hi = std::max(f.hi, static_cast<float>(p));
      }
      if (bound > 0.0 && f.LeastError(least, most) > bound) {
        *hopeless = true;
        return f;
      }
    }
#endif
    for (; i <= i1; i += stride) {
      const float x = static_cast<float>(i) * step_;
      const double d = Darkness(bars, x, inv), p = profile_[static_cast<size_t>(i)];
      f.n += 1, f.p += p, f.d += d, f.pd += p * d, f.dd += d * d, f.pp += p * p;
      f.lo = std::min(f.lo, static_cast<float>(p)), f.hi = std::max(f.hi, static_cast<float>(p));
    }
    return f;
  }

#ifdef ORVEX_FIT_AVX2
  // Sums' samples from *i on, eight at a time while eight remain up to i1:
  // each one's darkness as Sums's four abreast give it, added to *f in
  // turn, the bound tested after each four. True where the bound stopped
  // them; *i where they stopped.
  __attribute__((target("avx2"))) bool EightAbreast(const std::vector<Bar>& bars, int i1, float s, int stride,
                                                    double bound, double least, double most, int* i,
                                                    FitSums* f) const {
    const float inv = 1.f / s;
    const __m256 vinv = _mm256_set1_ps(inv);
    const float far = kPhiReach * s * 1.001f;
    for (; *i + 7 * stride <= i1; *i += 8 * stride) {
      const int at = *i;
      const float first = static_cast<float>(at) * step_, last = static_cast<float>(at + 7 * stride) * step_;
      const __m256i lanes = _mm256_add_epi32(_mm256_set1_epi32(at), _mm256_mullo_epi32(_mm256_set1_epi32(stride),
                                                                                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
      const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(step_));
      // A bar beyond the reach of some of the eight adds exactly nothing
      // to theirs: taking it for all eight changes no sum.
      __m256 dark = _mm256_setzero_ps();
      for (const Bar& bar : bars) {
        if (bar.l - last > far || first - bar.r > far) continue;
        const __m256 right = Phi8(_mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(bar.r), x), vinv));
        const __m256 left = Phi8(_mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(bar.l), x), vinv));
        dark = _mm256_add_ps(dark, _mm256_sub_ps(right, left));
      }
      alignas(32) float darks[8];
      _mm256_store_ps(darks, dark);
      for (int half = 0; half < 2; ++half) {
        for (int k = 4 * half; k < 4 * half + 4; ++k) {
          const double d = darks[k], p = profile_[static_cast<size_t>(at + k * stride)];
          f->n += 1, f->p += p, f->d += d, f->pd += p * d, f->dd += d * d, f->pp += p * p;
          f->lo = std::min(f->lo, static_cast<float>(p)), f->hi = std::max(f->hi, static_cast<float>(p));
        }
        if (bound > 0.0 && f->LeastError(least, most) > bound) return true;
      }
    }
    return false;
  }
#endif

  // The squared error over samples i0..i1 (every `stride`) beyond which no
  // fit of them passes FitSums::Solve with contrast >= kLeastContrast and
  // mse <= gate * contrast^2, and the most contrast such a fit has: its
  // paper and ink lie within kLevelSlack of the samples' range, so its
  // contrast is at most that range and twice the slack. Margins cover the
  // rounding of the sums and of Solve's float results.
  void AloneErrorBound(int i0, int i1, int stride, float gate, double* bound, double* most) const {
    if (i1 < i0) return;
    float lo = 1e30f, hi = -1e30f;
    int count = 0;
    for (int i = i0; i <= i1; i += stride, ++count) {
      lo = std::min(lo, profile_[static_cast<size_t>(i)]);
      hi = std::max(hi, profile_[static_cast<size_t>(i)]);
    }
    const double contrast = (static_cast<double>(hi) - lo + 2.0 * kLevelSlack) * (1.0 + 1e-5);
    *most = contrast;
    *bound = 1.01 * static_cast<double>(gate) * count * contrast * contrast + 1e-3;
  }

  // Mean squared error of light - contrast * darkness over [a, b]. Once
  // the samples so far make it exceed `ceiling` whatever the rest hold (the
  // squares only add), that partial mean is returned: still above
  // `ceiling`, and no more than the full one.
  float Error(const std::vector<Bar>& bars, float a, float b, float s, float light, float contrast,
              float ceiling = 1e30f) const {
    int i0 = 0, i1 = 0;
    Range(a, b, &i0, &i1);
    if (i1 < i0) return 1e30f;
    const float inv = 1.f / s;
    const int count = i1 - i0 + 1;
    // A margin over float rounding of the mean.
    const double most = static_cast<double>(ceiling) * count * (1.0 + 1e-6);
    double sse = 0.0;
    for (int i = i0; i <= i1; ++i) {
      const float x = static_cast<float>(i) * step_;
      const float e = profile_[static_cast<size_t>(i)] - (light - contrast * Darkness(bars, x, inv));
      sse += static_cast<double>(e) * e;
      if (sse > most) break;
    }
    return static_cast<float>(sse / count);
  }

 private:
  const std::vector<float>& profile_;
  float step_;
};

// Narrow widths of paper before the first bar and after the last that the
// fit takes as light: a 3-module quiet zone before a dark edge, the edge's
// blur reaching into it.
constexpr float kQuietUnits = 1.5f;
// The hypotheses' grids: the ratios tried, and the blurs where the profile
// gives no estimate of its own (BlursToTry); then refined by these steps.
constexpr float kRatios[] = {2.f, 2.5f, 3.f};
constexpr float kBlurs[] = {0.4f, 0.75f, 1.1f, 1.45f};
constexpr float kRatioStep = 0.125f, kBlurStep = 0.125f, kEndStep = 0.2f;  // end steps in narrow widths
constexpr float kLowestRatio = 1.8f, kHighestRatio = 3.4f, kLowestBlur = 0.3f, kHighestBlur = 1.9f;
// Narrow widths the search moves each end by (the ends the light runs give
// lie a few tenths of a pixel off). Below this blur the search takes every
// sample, above it every second: a blurred profile holds no finer detail.
constexpr float kSearchShift = 0.35f;
constexpr float kSharpBlur = 0.6f;
// Error (over the contrast squared) of one end's pattern alone that a
// hypothesis of the search must stay within: several times what true
// symbols leave.
constexpr float kStartGate = 0.02f;
// The best hypotheses of the search are refined, and the best of those
// read, in rounds of moves of each parameter.
constexpr size_t kHypothesesRefined = 5, kHypothesesKept = 3;
constexpr int kRefineRounds = 6;
// Hypotheses whose ends fit worse than this are not refined: refining gains
// a true symbol's some tenths of that.
constexpr float kRefineBelow = 0.036f;
// Narrow widths the refined ends may move.
constexpr float kEndReachUnits = 1.2f;
// A character may sit this many narrow widths off where the one before it
// ends (print gain, the strip's sampling).
constexpr float kShifts[] = {-0.15f, 0.f, 0.15f};
// Data characters (ITF: pairs) a symbol holds at most.
constexpr int kMostCharacters = 48;

struct Hypothesis {
  float x0 = 0.f, x1 = 0.f, n = 0.f, ratio = 0.f, blur = 0.f;
  int dataCount = 0;
  int start = 0, stop = 0;
  float light = 0.f, contrast = 0.f, cost = 1e30f;
};

// Narrow widths from the first bar to the last of a symbol with `count`
// data characters (Codabar: of the narrower kind).
float SymbolUnits(const Symbology& sym, int count, float ratio) {
  const float data = sym.data.front().Units(ratio) + sym.gap;
  return sym.starts.front().Units(ratio) + sym.gap + static_cast<float>(count) * data + sym.stops.front().Units(ratio);
}

class TwoWidthFit {
 public:
  TwoWidthFit(const std::vector<float>& profile, float step, const Symbology& sym)
      : window_(profile, step), sym_(sym) {}

  // The start and stop patterns' fit of `h` (its n from the ends and
  // count); with `shift` the ends are also tried this many narrow widths
  // either way, and the best taken.
  bool FitEnds(Hypothesis* h, float shift = 0.f, int stride = 1, float gate = 0.f) {
    const float units = SymbolUnits(sym_, h->dataCount, h->ratio);
    const float n = (h->x1 - h->x0) / units, r = h->ratio;
    const float shifts[3] = {0.f, -shift * n, shift * n};
    const int shiftCount = shift > 0.f ? 3 : 1;
    // Start and stop are fitted apart; the light and contrast together.
    // The end whose pattern holds a wide element (the stop of ITF, whose
    // start is all narrow: its contrast is not found from it under blur)
    // must fit within `gate` alone (where given) before the other is tried.
    std::vector<bool>& partial = partial_;
    partial.clear();
    auto passes = [&](const FitSums& f) {
      float light = 0.f, contrast = 0.f, mse = 0.f;
      return f.Solve(&light, &contrast, &mse) && contrast >= kLeastContrast && mse <= gate * contrast * contrast;
    };
    auto fitsAlone = [&](const std::vector<FitSums>& all) {
      if (gate <= 0.f) return true;
      for (size_t k = 0; k < all.size(); ++k) {
        if (!partial[k] && passes(all[k])) return true;
      }
      return false;
    };
    // The gated end's sums (`bounded`) stop early where they cannot pass
    // the gate; should another placement pass, those are summed in full
    // (the two ends' joint fit takes every placement).
    auto sums = [&](float a, float b, bool bounded) {
      bool hopeless = false;
      FitSums f = window_.Sums(bars_, a, b, h->blur, stride, bounded ? gate : 0.f, &hopeless);
      if (bounded) partial.push_back(hopeless);
      return f;
    };
    auto fitStarts = [&](bool bounded) {
      starts_.clear();
      for (const Pattern& p : sym_.starts) {
        for (int i = 0; i < shiftCount; ++i) {
          const float x0 = h->x0 + shifts[i];
          bars_.clear();
          const float end = AppendBars(p, x0, n, r, &bars_) + sym_.gap * n;
          bars_.push_back({end, end + n});
          starts_.push_back(sums(x0 - kQuietUnits * n, end, bounded));
        }
      }
    };
    auto fitStops = [&](bool bounded) {
      stops_.clear();
      for (const Pattern& p : sym_.stops) {
        for (int i = 0; i < shiftCount; ++i) {
          const float x1 = h->x1 + shifts[i];
          bars_.clear();
          const float at = x1 - p.Units(r) * n;
          const float before = at - (sym_.gap > 0.f ? sym_.gap : 1.f) * n;
          bars_.push_back({before - n, before});
          AppendBars(p, at, n, r, &bars_);
          stops_.push_back(sums(at, x1 + kQuietUnits * n, bounded));
        }
      }
    };
    const bool gated = gate > 0.f;
    if (sym_.starts.front().wides > 0) {
      fitStarts(gated);
      if (!fitsAlone(starts_)) return false;
      if (gated && std::find(partial.begin(), partial.end(), true) != partial.end()) fitStarts(false);
      fitStops(false);
    } else {
      fitStops(gated);
      if (!fitsAlone(stops_)) return false;
      if (gated && std::find(partial.begin(), partial.end(), true) != partial.end()) fitStops(false);
      fitStarts(false);
    }
    bool any = false;
    h->cost = 1e30f;
    const float x0 = h->x0, x1 = h->x1;
    for (size_t a = 0; a < starts_.size(); ++a) {
      for (size_t b = 0; b < stops_.size(); ++b) {
        FitSums f = starts_[a];
        f.Add(stops_[b]);
        float light = 0.f, contrast = 0.f, mse = 0.f;
        if (!f.Solve(&light, &contrast, &mse) || contrast < kLeastContrast) continue;
        const float cost = mse / (contrast * contrast);
        if (cost < h->cost) {
          h->cost = cost;
          h->light = light;
          h->contrast = contrast;
          h->start = static_cast<int>(a) / shiftCount;
          h->stop = static_cast<int>(b) / shiftCount;
          h->x0 = x0 + shifts[a % static_cast<size_t>(shiftCount)];
          h->x1 = x1 + shifts[b % static_cast<size_t>(shiftCount)];
          any = true;
        }
      }
    }
    h->n = (h->x1 - h->x0) / units;
    return any;
  }

  // 1. Hypotheses on the grid for ends x0, x1; the best kept.
  void Search(float x0, float x1, float lowest, float highest, const std::vector<float>& blurs,
              std::vector<Hypothesis>* kept) {
    const float length = x1 - x0;
    for (float r : kRatios) {
      for (int count = 1; count <= kMostCharacters; ++count) {
        const float n = length / SymbolUnits(sym_, count, r);
        if (n > highest) continue;
        if (n < lowest) break;
        for (float s : blurs) {
          Hypothesis h;
          h.x0 = x0;
          h.x1 = x1;
          h.ratio = r;
          h.blur = s;
          h.dataCount = count;
          // Sharp edges need the ends placed closely; blurred ones are
          // found at every second sample.
          const bool sharp = s < kSharpBlur;
          if (!FitEnds(&h, kSearchShift, sharp ? 1 : 2, kStartGate)) continue;
          kept->push_back(h);
        }
      }
    }
  }

  // 2. A hypothesis refined: each parameter moved while the ends fit better.
  void Refine(Hypothesis* h) {
    const float x0 = h->x0, x1 = h->x1;
    for (int round = 0; round < kRefineRounds; ++round) {
      bool moved = false;
      auto tryMove = [&](float Hypothesis::*field, float delta, float lo, float hi) {
        for (int side = -1; side <= 1; side += 2) {
          Hypothesis t = *h;
          t.*field = std::clamp(t.*field + static_cast<float>(side) * delta, lo, hi);
          if (t.*field == h->*field) continue;
          if (FitEnds(&t) && t.cost < h->cost) {
            *h = t;
            moved = true;
            return;
          }
        }
      };
      tryMove(&Hypothesis::ratio, kRatioStep, kLowestRatio, kHighestRatio);
      // The ratio at the same narrow width, the last bar moving with it.
      for (int side = -1; side <= 1 && !moved; side += 2) {
        Hypothesis t = *h;
        t.ratio = std::clamp(t.ratio + static_cast<float>(side) * kRatioStep, kLowestRatio, kHighestRatio);
        t.x1 = t.x0 + h->n * SymbolUnits(sym_, t.dataCount, t.ratio);
        if (t.ratio != h->ratio && std::fabs(t.x1 - x1) <= kEndReachUnits * h->n && FitEnds(&t) && t.cost < h->cost) {
          *h = t;
          moved = true;
        }
      }
      tryMove(&Hypothesis::blur, kBlurStep, kLowestBlur, kHighestBlur);
      tryMove(&Hypothesis::x0, kEndStep * h->n, x0 - kEndReachUnits * h->n, x0 + kEndReachUnits * h->n);
      tryMove(&Hypothesis::x1, kEndStep * h->n, x1 - kEndReachUnits * h->n, x1 + kEndReachUnits * h->n);
      if (!moved) break;
    }
  }

  // 3. The characters one after the other; the elements' widths (from the
  //    first bar) and the weakest character's margin, false where the fit
  //    explains the profile poorly.
  bool Characters(const Hypothesis& h, std::vector<float>* widths, float* margin, float* error) {
    const float n = h.n, r = h.ratio, s = h.blur;
    widths->clear();
    bars_.clear();
    auto appendWidths = [&](const Pattern& p, bool gapAfter) {
      for (int k = 0; k < p.count; ++k) widths->push_back(p.wide[static_cast<size_t>(k)] ? r * n : n);
      if (gapAfter) widths->push_back(sym_.gap * n);
    };
    const Pattern& start = sym_.starts[static_cast<size_t>(h.start)];
    float pos = AppendBars(start, h.x0, n, r, &bars_) + sym_.gap * n;
    appendWidths(start, sym_.gap > 0.f);
    const Pattern& stop = sym_.stops[static_cast<size_t>(h.stop)];
    const float minData = sym_.data.front().Units(r) + sym_.gap;
    float weakest = 1e30f, total = 0.f;
    int slots = 0;
    while (h.x1 - pos > (stop.Units(r) + 0.5f * minData) * n) {
      if (++slots > kMostCharacters) return false;
      // Context: the bars within the blur's reach before this character.
      context_.clear();
      for (const Bar& b : bars_) {
        if (b.r > pos - 4.f * s - 2.f * n) context_.push_back(b);
      }
      float best = 1e30f, second = 1e30f, bestShift = 0.f;
      size_t bestChar = 0;
      for (size_t c = 0; c < sym_.data.size(); ++c) {
        const Pattern& p = sym_.data[c];
        const float units = p.Units(r) + sym_.gap;
        float charBest = 1e30f, charShift = 0.f;
        for (float shift : kShifts) {
          trial_ = context_;
          const float at = pos + shift * n;
          const float end = AppendBars(p, at, n, r, &trial_) + sym_.gap * n;
          trial_.push_back({end, end + n});
          // Only an error below the best two so far and this character's
          // best can change the choice: beyond that the partial error is
          // as good as the full one.
          const float e =
              window_.Error(trial_, pos, pos + units * n, s, h.light, h.contrast, std::min(second, charBest));
          if (e < charBest) {
            charBest = e;
            charShift = shift;
          }
        }
        if (charBest < best) {
          second = best;
          best = charBest;
          bestChar = c;
          bestShift = charShift;
        } else if (charBest < second) {
          second = charBest;
        }
      }
      const Pattern& chosen = sym_.data[bestChar];
      if (bestShift != 0.f && !widths->empty()) widths->back() += bestShift * n;
      pos = AppendBars(chosen, pos + bestShift * n, n, r, &bars_) + sym_.gap * n;
      appendWidths(chosen, sym_.gap > 0.f);
      weakest = std::min(weakest, second / std::max(best, 1e-3f));
      total += best;
    }
    if (slots == 0) return false;
    // The stop where the last character left off, ending near the last bar.
    const float stopAt = pos;
    if (std::fabs(stopAt + stop.Units(r) * n - h.x1) > 0.75f * n) return false;
    appendWidths(stop, false);
    *margin = weakest;
    *error = total / static_cast<float>(slots) / (h.contrast * h.contrast);
    return true;
  }

 private:
  Window window_;
  const Symbology& sym_;
  std::vector<Bar> bars_, context_, trial_;
  std::vector<FitSums> starts_, stops_;
  std::vector<bool> partial_;  // the gated end's placements summed in part
};

// The weakest character's ratio of the second-best error to the best that
// a read needs, and the ratio that scores 100.
constexpr float kLeastMargin = 2.f;
constexpr float kFullMargin = 6.f;
// Data characters a fitted read holds at least (ITF: digits): print and
// the bars of other symbols hold stretches that fit a short symbol's
// patterns, and the fit has no edge of its own to refuse them by.
constexpr int kLeastDataCharacters = 4;
// Narrow widths of quiet zone handed to the decoder beside the fitted
// elements.
constexpr float kDecoderQuietUnits = 12.f;

// The blur the steepest edge between the ends shows: a step of contrast C
// under a Gaussian of s rises at most C / (s sqrt(2 pi)) per unit of x
// (narrow elements rise less steeply: the steepest edge is a wide
// element's). The search tries it and a little more and less; the grid
// where the profile shows no contrast.
constexpr float kBlurEstimateShares[] = {1.f};

std::vector<float> BlursToTry(const std::vector<float>& profile, float step, const std::vector<float>& x0s,
                              const std::vector<float>& x1s) {
  const int count = static_cast<int>(profile.size());
  // Between the nearest ends (the others may reach beyond the quiet zones).
  const int i0 = std::max(1, static_cast<int>(x0s.front() / step));
  const int i1 = std::min(count - 2, static_cast<int>(x1s.front() / step));
  float lo = 1e30f, hi = -1e30f, steepest = 0.f;
  for (int i = i0; i <= i1; ++i) {
    const float v = profile[static_cast<size_t>(i)];
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    steepest = std::max(steepest, std::fabs(profile[static_cast<size_t>(i + 1)] - profile[static_cast<size_t>(i - 1)]));
  }
  steepest /= 2.f * step;
  if (!(hi - lo >= kLeastContrast) || !(steepest > 0.f)) return std::vector<float>(std::begin(kBlurs), std::end(kBlurs));
  const float s = (hi - lo) / (steepest * 2.5066283f);
  std::vector<float> blurs;
  for (float share : kBlurEstimateShares) blurs.push_back(std::clamp(share * s, kLowestBlur, kHighestBlur));
  return blurs;
}

bool FitSymbology(qvcode::OnedLineDecoder& decoder, const std::vector<float>& profile, float step,
                  const std::vector<float>& x0s, const std::vector<float>& x1s, float module, const Symbology& sym,
                  TwoWidthFitRead* read) {
  TwoWidthFit fit(profile, step, sym);
  const float lowest = std::max(0.7f, 0.3f * module), highest = std::min(3.2f, 1.3f * module);
  const std::vector<float> blurs = BlursToTry(profile, step, x0s, x1s);
  std::vector<Hypothesis> all;
  for (float x0 : x0s) {
    for (float x1 : x1s) {
      if (x1 > x0) fit.Search(x0, x1, lowest, highest, blurs, &all);
    }
  }
  if (all.empty()) return false;
  std::sort(all.begin(), all.end(), [](const Hypothesis& a, const Hypothesis& b) { return a.cost < b.cost; });
  std::vector<float> widths;
  qvcode::OnedLineResult result;
  // The best refined, best first.
  all.resize(std::min(all.size(), kHypothesesRefined));
  all.erase(std::remove_if(all.begin(), all.end(), [](const Hypothesis& h) { return h.cost > kRefineBelow; }), all.end());
  for (Hypothesis& h : all) fit.Refine(&h);
  std::sort(all.begin(), all.end(), [](const Hypothesis& a, const Hypothesis& b) { return a.cost < b.cost; });
  bool found = false;
  for (size_t k = 0; k < all.size() && k < kHypothesesKept; ++k) {
    const Hypothesis& h = all[k];
    float margin = 0.f, error = 0.f;
    if (h.cost > kMostError || !fit.Characters(h, &widths, &margin, &error)) continue;
    if (margin < kLeastMargin || error > kMostError) continue;
    widths.insert(widths.begin(), kDecoderQuietUnits * h.n);
    widths.push_back(kDecoderQuietUnits * h.n);
    if (!decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result)) continue;
    const uint32_t format = static_cast<uint32_t>(result.format);
    const bool same = format == sym.format || (sym.format == kCode39 && format == kCode39Extended);
    if (!same || result.reversed || static_cast<int>(result.text.size()) < kLeastDataCharacters) continue;
    TwoWidthFitRead r;
    r.format = format;
    r.text = result.text;
    r.bytes = result.rawText;
    r.x0 = h.x0;
    r.x1 = h.x1;
    r.modules = static_cast<int>(std::lround((h.x1 - h.x0) / h.n));
    const float share = (std::log(margin) - std::log(kLeastMargin)) / (std::log(kFullMargin) - std::log(kLeastMargin));
    r.score = std::clamp(static_cast<int>(std::lround(50.f + 50.f * share)), 50, 100);
    // Inside a symbol a wide space passes for its quiet zone, and the
    // elements before it for a stop (ITF's above all): of two reads where
    // one holds the other's text, the longer; two other texts read nothing.
    if (found) {
      if (r.text == read->text) continue;
      const bool inside = read->text.find(r.text) != std::string::npos, holds = r.text.find(read->text) != std::string::npos;
      if (!inside && !holds) return false;
      if (holds) *read = std::move(r);
      continue;
    }
    *read = std::move(r);
    found = true;
  }
  return found;
}

}  // namespace

bool FitTwoWidthProfile(qvcode::OnedLineDecoder& decoder, const std::vector<float>& profile, float step,
                        const std::vector<float>& x0s, const std::vector<float>& x1s, float module, uint32_t formats,
                        TwoWidthFitRead* read) {
  for (const Symbology& sym : kSymbologies) {
    const uint32_t asked = sym.format == kCode39 ? (kCode39 | kCode39Extended) : sym.format;
    if ((formats & asked) == 0) continue;
    if (FitSymbology(decoder, profile, step, x0s, x1s, module, sym, read)) return true;
  }
  return false;
}

namespace {

// The fit's lines across the zone (the middle first: a zone it reads
// nothing on is left), rows averaged against noise.
constexpr float kTwoWidthLines[] = {0.5f, 0.25f, 0.75f};
constexpr int kTwoWidthHalfRows = 2;
// Ends of a symbol: where light runs this wide (frame pixels, and narrow
// widths of the narrowest module tried) end or begin, within this share of
// the zone's length (and a few estimated modules) of its ends.
constexpr float kEndQuietPixels = 2.f;
constexpr float kEndReach = 0.25f;
constexpr float kEndReachModules = 3.f;
// The nearest two (the quiet zone, or a wide space inside the symbol beside
// a narrow outer bar that melted into it) and the widest.
constexpr size_t kNearestEnds = 2;
constexpr float kItfRailUnits = 5.f;

// Where the symbol begins beside a light run [a, b] (`forward`: after b,
// else before a): under blur a narrow outer bar melts into the quiet zone
// for the edge threshold, but still takes a share of the paper's light.
// From the run's far end (where it climbs out of whatever lies beyond the
// quiet zone) to the paper's level, then on to the first sample darker than
// the paper by kFirstBarShare of the way to the ink nearby.
constexpr float kFirstBarShare = 0.2f;
constexpr float kPaperShare = 0.3f;
constexpr float kInkReachPixels = 8.f;

float FirstBarEdge(const std::vector<float>& profile, float step, float a, float b, bool forward) {
  const int count = static_cast<int>(profile.size());
  auto index = [&](float x) { return std::clamp(static_cast<int>(std::lround(x / step)), 0, count - 1); };
  const int dir = forward ? 1 : -1;
  const int from = index(forward ? a : b), end = index(forward ? b : a);
  const int reach = std::max(1, static_cast<int>(kInkReachPixels / step));
  float paper = 0.f;
  for (int i = std::min(from, end); i <= std::max(from, end); ++i) paper = std::max(paper, profile[static_cast<size_t>(i)]);
  float ink = paper;
  for (int k = 0, i = end; k <= reach && i >= 0 && i < count; ++k, i += dir) ink = std::min(ink, profile[static_cast<size_t>(i)]);
  const float climbed = paper - kPaperShare * (paper - ink), level = paper - kFirstBarShare * (paper - ink);
  int i = from;
  auto inside = [&](int j) { return j >= 0 && j < count && dir * (j - end) <= reach; };
  while (inside(i + dir) && !(profile[static_cast<size_t>(i)] >= climbed && profile[static_cast<size_t>(i + dir)] <= profile[static_cast<size_t>(i)])) i += dir;
  for (; inside(i + dir); i += dir) {
    const float v = profile[static_cast<size_t>(i + dir)];
    if (v >= level) continue;
    const float before = profile[static_cast<size_t>(i)];
    const float t = before > v ? (before - level) / (before - v) : 0.f;
    return (static_cast<float>(i) + static_cast<float>(dir) * t) * step;
  }
  return forward ? b : a;
}

void LineEnds(const ScanStrip& strip, const ScanLineRuns& line, std::vector<float>* x0s, std::vector<float>* x1s) {
  x0s->clear();
  x1s->clear();
  const float reach = kEndReach * (strip.zoneEnd - strip.zoneStart) + kEndReachModules * strip.moduleEstimate;
  // (distance, width, x) of each side's candidates.
  std::vector<std::array<float, 3>> before, after;
  for (size_t k = 0; k < line.widths.size(); ++k) {
    const bool light = line.firstIsBar == (k % 2 == 1);
    if (!light || line.widths[k] < kEndQuietPixels) continue;
    const float start = line.starts[k], end = start + line.widths[k];
    if (std::fabs(end - strip.zoneStart) <= reach) {
      before.push_back({std::fabs(end - strip.zoneStart), -line.widths[k],
                        FirstBarEdge(line.profile, strip.step, start, end, true)});
    }
    if (std::fabs(start - strip.zoneEnd) <= reach) {
      after.push_back({std::fabs(start - strip.zoneEnd), -line.widths[k],
                       FirstBarEdge(line.profile, strip.step, start, end, false)});
    }
  }
  auto choose = [](std::vector<std::array<float, 3>>* c, std::vector<float>* out) {
    if (c->empty()) return;
    std::sort(c->begin(), c->end());
    for (size_t k = 0; k < c->size() && k < kNearestEnds; ++k) out->push_back((*c)[k][2]);
    const auto widest = std::min_element(c->begin(), c->end(),
                                         [](const std::array<float, 3>& a, const std::array<float, 3>& b) { return a[1] < b[1]; });
    if (std::find(out->begin(), out->end(), (*widest)[2]) == out->end()) out->push_back((*widest)[2]);
  };
  choose(&before, x0s);
  choose(&after, x1s);
}

// ITF's start is four narrow elements, no pattern of its own: where the
// frame's edge cuts the line, a stretch of a cut ITF read from a wide space
// on fits a shorter ITF. On such a side its end stands, as for the edge
// passes, only where the frame shows a full quiet zone beyond it, or a dark
// run wider than a wide bar and two narrow elements (a border or rail: under
// blur a wide bar and its narrow neighbours pass for one run) between it and
// the edge, whole inside the frame.
bool ItfEndsStand(const ScanStrip& strip, const ScanLineRuns& line, const LineRead& read) {
  const float n = ReadModule(read);
  if (!(n > 0.f)) return false;
  auto stands = [&](int direction) {
    if (!CutBy(strip, line, direction)) return true;
    const float gap = direction < 0 ? read.x0 - line.insideFrom : line.insideTo - read.x1;
    if (gap >= kFullQuietModules * n) return true;
    for (size_t k = 0; k < line.widths.size(); ++k) {
      if (line.firstIsBar != (k % 2 == 0) || line.widths[k] <= kItfRailUnits * n) continue;
      const float a = line.starts[k], b = a + line.widths[k];
      const bool between = direction < 0 ? a > line.insideFrom && b <= read.x0 : b < line.insideTo && a >= read.x1;
      if (between) return true;
    }
    return false;
  };
  return stands(-1) && stands(1);
}

}  // namespace

void FitTwoWidthStrip(qvcode::OnedLineDecoder& decoder, const ScanStrip& strip, uint32_t formats,
                      ScanLineRuns* line, std::vector<LineRead>* reads) {
  if ((formats & kTwoWidthFitFormats) == 0) return;
  std::vector<float> x0s, x1s, m0, m1, reversed;
  size_t fitted = 0;
  for (float share : kTwoWidthLines) {
    const float top = strip.zoneTop, h = strip.zoneBottom - strip.zoneTop;
    const int row = std::clamp(static_cast<int>(std::lround(top + share * h)), strip.rowStart,
                               strip.rowStart + strip.pixels.rows - 1);
    MeasureScanLine(strip, row, kTwoWidthHalfRows, EdgePass::kPlain, line);
    // A line the zone ends on at the frame's edge shows a symbol the edge
    // cuts: no read keeps its quiet zones inside the frame there.
    if (ZoneEndsAtFrameEdge(strip, *line)) {
      if (share == kTwoWidthLines[0]) return;
      continue;
    }
    LineEnds(strip, *line, &x0s, &x1s);
    bool found = false;
    TwoWidthFitRead fit;
    bool mirrored = false;
    const float span = static_cast<float>(line->profile.size() - 1) * strip.step;
    if (!x0s.empty() && !x1s.empty()) {
      found =
          FitTwoWidthProfile(decoder, line->profile, strip.step, x0s, x1s, strip.moduleEstimate, formats, &fit);
      if (!found) {
        reversed.assign(line->profile.rbegin(), line->profile.rend());
        m0.clear();
        m1.clear();
        for (float x : x1s) m0.push_back(span - x);
        for (float x : x0s) m1.push_back(span - x);
        found = FitTwoWidthProfile(decoder, reversed, strip.step, m0, m1, strip.moduleEstimate, formats, &fit);
        mirrored = found;
      }
    }
    if (!found && share == kTwoWidthLines[0]) return;
    if (!found) continue;
    LineRead read = LineReadOfFit(fit, mirrored, span, row, kTwoWidthHalfRows);
    if (FitInsideFrame(strip, *line, read) && (read.format != kItf || ItfEndsStand(strip, *line, read))) {
      reads->push_back(std::move(read));
      ++fitted;
    }
  }
  // A read whose text another line's read over it holds is a stretch of
  // that symbol (see above).
  const size_t first = reads->size() - std::min(reads->size(), fitted);
  std::vector<bool> drop(reads->size(), false);
  for (size_t i = first; i < reads->size(); ++i) {
    for (size_t j = first; j < reads->size(); ++j) {
      const LineRead &a = (*reads)[i], &b = (*reads)[j];
      drop[i] = drop[i] || (a.format == b.format && a.text.size() < b.text.size() &&
                            b.text.find(a.text) != std::string::npos && Overlap(a.x0, a.x1, b.x0, b.x1));
    }
  }
  size_t kept = first;
  for (size_t i = first; i < reads->size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) (*reads)[kept] = std::move((*reads)[i]);
    ++kept;
  }
  reads->resize(kept);
}

}  // namespace barcode_decode
}  // namespace qcx
}  // namespace quenvale
