#include "reader/ReaderProfileFitDatabar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>

#include "decoders/databar/DatabarOmnidirectionalDecoder.h"
#include "reader/ReaderProfileFitDatabarCoverage.h"
#include "reader/ReaderProfileFitModel.h"

namespace quenvale {
namespace qcx {
namespace {

using namespace databar_fit;

// The six slots, left to right: first module, modules, the pattern table
// (0-3 the data characters at positions 0, 2, 3, 5; 4 and 5 the left and
// right finder) and whether the slot's first element is a bar.
struct Slot {
  int start, modules, table;
  bool firstDark;
};
constexpr int kSlotCount = 6;
constexpr Slot kSlots[kSlotCount] = {{2, 16, 0, false},  {18, 15, 4, false}, {33, 15, 1, true},
                                     {48, 15, 2, true},  {63, 15, 5, true},  {78, 16, 3, false}};
constexpr int kCharacterSlots[4] = {0, 2, 3, 5};
constexpr int kFinderSlots[2] = {1, 4};
constexpr int kPositions[4] = {0, 2, 3, 5};

struct WidthPattern {
  std::array<uint8_t, 8> widths{};  // left to right (a finder: five)
  int count = 8;
  int32_t value = 0, portion = 0;   // a finder: its row
  // Its dark elements' modules in its slot, [darkEdges[e], darkEdges[e + 1])
  // for even e below darkCount.
  std::array<uint8_t, 10> darkEdges{};
  uint8_t darkCount = 0;
};

// Every valid pattern of a data character, as the line decoder reads it.
std::vector<WidthPattern> BuildCharacterPatterns(int position) {
  using namespace qvcode;
  const QCXDataBarOmnidirectionalFragmentDecoder& decoder = DataBarOmnidirectionalFragmentDecoder();
  OnedDecodeSettings settings;
  settings.format = BF_GS1_DATABAR_OMNIDIRECTIONAL;
  FragmentContext ctx;
  ctx.settings = &settings;
  const bool outside = position == 0 || position == 5;
  const bool reversed = position == 2 || position == 5;
  const int n = outside ? 16 : 15;
  std::vector<WidthPattern> out;
  int32_t m[8];
  // The subset whose patterns need a one-module element (the decoder's
  // ranking counts no other there).
  const int narrowSubset = outside ? 1 : 0;
  auto emit = [&]() {
    bool narrow = false;
    for (int i = narrowSubset; i < 8; i += 2) narrow = narrow || m[i] == 1;
    if (!narrow) return;
    int32_t lr[8];
    for (int i = 0; i < 8; ++i) lr[i] = 10 * (reversed ? m[7 - i] : m[i]);
    OnedUnit unit, scratch;
    unit.segmentPosition = position;
    bool a = false, b = false;
    int counter = 0;
    if (!decoder.DecodeCharacterWindow(ctx, nullptr, lr, 8, a, b, counter, unit, scratch)) return;
    const OnedPattern& c = unit.candidates[0][0];
    for (int i = 0; i < 8; ++i) {
      if (c.modules[i] != m[i]) return;
    }
    WidthPattern p;
    for (int i = 0; i < 8; ++i) p.widths[static_cast<size_t>(i)] = static_cast<uint8_t>(lr[i] / 10);
    p.value = c.value;
    p.portion = c.checksumPortion;
    out.push_back(p);
  };
  // Compositions of n into eight elements of 1 to 9 modules.
  auto fill = [&](auto&& self, int k, int left) -> void {
    if (k == 7) {
      if (left >= 1 && left <= 9) {
        m[7] = left;
        emit();
      }
      return;
    }
    for (int w = 1; w <= 9 && left - w >= 7 - k; ++w) {
      m[k] = w;
      self(self, k + 1, left - w);
    }
  };
  fill(fill, 0, n);
  return out;
}

std::vector<WidthPattern> BuildFinderPatterns(bool right) {
  std::vector<WidthPattern> out;
  for (int r = 0; r < 9; ++r) {
    WidthPattern p;
    p.count = 5;
    for (int i = 0; i < 5; ++i) {
      p.widths[static_cast<size_t>(i)] = static_cast<uint8_t>(qvcode::OmnidirectionalFinderTable[r][right ? 4 - i : i]);
    }
    p.value = r;
    out.push_back(p);
  }
  return out;
}

// The dark elements' module ranges of `p` in a slot whose first element
// is a bar where `firstDark`.
void SetDarkEdges(bool firstDark, WidthPattern* p) {
  int at = 0;
  p->darkCount = 0;
  for (int e = 0; e < p->count; ++e) {
    const int w = p->widths[static_cast<size_t>(e)];
    if ((e % 2 == 0) == firstDark) {
      p->darkEdges[static_cast<size_t>(p->darkCount++)] = static_cast<uint8_t>(at);
      p->darkEdges[static_cast<size_t>(p->darkCount++)] = static_cast<uint8_t>(at + w);
    }
    at += w;
  }
}

// The modules of a slot's pattern, 1 dark, left to right.
void PatternModules(const Slot& s, const WidthPattern& p, float* d) {
  int at = 0;
  for (int e = 0; e < p.count; ++e) {
    const float v = (e % 2 == 0) == s.firstDark ? 1.f : 0.f;
    for (int w = 0; w < p.widths[static_cast<size_t>(e)]; ++w) d[at++] = v;
  }
}

struct PatternTables {
  std::array<std::vector<WidthPattern>, 6> tables;
  // The finders' modules by row, as the screens set them over and over.
  std::array<std::array<std::array<float, 16>, 9>, 2> finderModules{};
  PatternTables() {
    for (int c = 0; c < 4; ++c) tables[static_cast<size_t>(c)] = BuildCharacterPatterns(kPositions[c]);
    tables[4] = BuildFinderPatterns(false);
    tables[5] = BuildFinderPatterns(true);
    // Each table fills one slot.
    for (const Slot& s : kSlots) {
      for (WidthPattern& p : tables[static_cast<size_t>(s.table)]) SetDarkEdges(s.firstDark, &p);
    }
    for (int f = 0; f < 2; ++f) {
      const Slot& s = kSlots[kFinderSlots[f]];
      for (const WidthPattern& p : tables[static_cast<size_t>(s.table)]) {
        PatternModules(s, p, finderModules[static_cast<size_t>(f)][static_cast<size_t>(p.value)].data());
      }
    }
  }
};
const PatternTables& Tables() {
  static const PatternTables tables;
  return tables;
}

// Blur widths tried, frame pixels: the line's own sampling and the pixels'
// area spread even a sharp frame's edges over about half a pixel.
constexpr float kSigmas[] = {0.3f, 0.5f, 0.7f, 1.0f, 1.3f, 1.6f};

// Module darkness of a symbol with the given patterns in its slots (null:
// the slot's first and last modules as its colours give them, grey between).
void SetSlot(int slot, const WidthPattern* p, float* dark) {
  const Slot& s = kSlots[slot];
  float* d = dark + kQuietModules + s.start;
  if (p == nullptr) {
    std::fill(d, d + s.modules, 0.5f);
    d[0] = s.firstDark ? 1.f : 0.f;
    d[s.modules - 1] = s.firstDark ? 0.f : 1.f;  // an even number of elements
    return;
  }
  if (s.table >= 4) {
    const auto& modules = Tables().finderModules[static_cast<size_t>(s.table - 4)][static_cast<size_t>(p->value)];
    std::copy(modules.begin(), modules.begin() + s.modules, d);
    return;
  }
  PatternModules(s, *p, d);
}

void BaseDarkness(float* dark) {
  std::fill(dark, dark + kAllModules, 0.f);
  dark[kQuietModules + 1] = 1.f;
  dark[kQuietModules + 95] = 1.f;
  for (int s = 0; s < kSlotCount; ++s) SetSlot(s, nullptr, dark);
}

// Least squares of profile = a + c * darkness over sums.
struct Sums {
  double n = 0, p = 0, pp = 0, g = 0, gg = 0, pg = 0;
  void Add(double pv, double gv) {
    n += 1;
    p += pv;
    pp += pv * pv;
    g += gv;
    gg += gv * gv;
    pg += pv * gv;
  }
  void Add(const Sums& o) {
    n += o.n;
    p += o.p;
    pp += o.pp;
    g += o.g;
    gg += o.gg;
    pg += o.pg;
  }
  // Residual over the contrast (RMS), 1e30 where darker modules do not
  // read darker; the level and contrast through *a, *b.
  double Share(double* a = nullptr, double* b = nullptr) const {
    const double det = n * gg - g * g;
    if (n < 8 || !(det > 1e-9)) return 1e30;
    const double c = (n * pg - p * g) / det;
    if (!(c < 0.0)) return 1e30;
    const double level = (p - c * g) / n;
    const double res = std::max(0.0, pp - level * p - c * pg);
    if (a != nullptr) *a = level;
    if (b != nullptr) *b = -c;
    return std::sqrt(res / n) / -c;
  }
};

// The screen: guards and finders, the characters grey inside. Windows of
// samples: the two guards with their quiet zones and the two finders, each
// half a module wider.
struct Screen {
  double share = 1e30, level = 0, contrast = 0;
  int rows[2] = {-1, -1};
};

Screen ScreenAt(const std::vector<float>& profile, float step, const Geometry& g, Coverage* cov, int stride = 1) {
  Screen out;
  const float half = 0.5f * g.module;
  const int f0 = kSlots[kFinderSlots[0]].start, f1 = kSlots[kFinderSlots[1]].start;
  // Ranges: the left guard, the two finders, the right guard.
  const std::pair<float, float> ranges[4] = {{g.Edge(1 - kQuietModules), g.Edge(3)},
                                             {g.Edge(f0) - half, g.Edge(f0 + 15) + half},
                                             {g.Edge(f1) - half, g.Edge(f1 + 15) + half},
                                             {g.Edge(94), g.Edge(kModules + 1 + kQuietModules)}};
  cov->Build(g, step, static_cast<int>(profile.size()), ranges, 4, stride);
  if (cov->Samples() < 16) return out;
  PaddedDark dark;
  BaseDarkness(dark.data());
  Sums guards;
  std::array<std::array<Sums, 9>, 2> finders;
  const std::vector<WidthPattern>* tables[2] = {&Tables().tables[4], &Tables().tables[5]};
  std::vector<float> darks;
  std::vector<double> levels;
  auto addBlock = [&](int block, Sums* sums) {
    const int from = cov->blocks[static_cast<size_t>(block)], to = cov->blocks[static_cast<size_t>(block) + 1];
    darks.resize(static_cast<size_t>(std::max(0, to - from)));
    cov->DarkRange(from, to, dark.data(), darks.data());
    for (int s = from; s < to; ++s) {
      sums->Add(profile[static_cast<size_t>(cov->At(s))], darks[static_cast<size_t>(s - from)]);
    }
  };
  addBlock(0, &guards);
  addBlock(3, &guards);
  for (int f = 0; f < 2; ++f) {
    // A finder's samples and their sums of the profile alone are the same
    // for every row: found once, the row's own sums after them.
    const int from = cov->blocks[static_cast<size_t>(1 + f)], to = cov->blocks[static_cast<size_t>(2 + f)];
    const size_t n = static_cast<size_t>(std::max(0, to - from));
    darks.resize(n);
    levels.resize(n);
    Sums paper;
    for (size_t i = 0; i < n; ++i) {
      const double pv = profile[static_cast<size_t>(cov->At(from + static_cast<int>(i)))];
      levels[i] = pv;
      paper.n += 1;
      paper.p += pv;
      paper.pp += pv * pv;
    }
    for (int r = 0; r < 9; ++r) {
      SetSlot(kFinderSlots[f], &(*tables[f])[static_cast<size_t>(r)], dark.data());
      cov->DarkRange(from, to, dark.data(), darks.data());
      Sums& sums = finders[static_cast<size_t>(f)][static_cast<size_t>(r)];
      sums.n = paper.n;
      sums.p = paper.p;
      sums.pp = paper.pp;
      for (size_t i = 0; i < n; ++i) {
        const double pv = levels[i], gv = darks[i];
        sums.g += gv;
        sums.gg += gv * gv;
        sums.pg += pv * gv;
      }
    }
    SetSlot(kFinderSlots[f], nullptr, dark.data());
  }
  for (int l = 0; l < 9; ++l) {
    for (int r = 0; r < 9; ++r) {
      Sums all = guards;
      all.Add(finders[0][static_cast<size_t>(l)]);
      all.Add(finders[1][static_cast<size_t>(r)]);
      double a = 0, b = 0;
      const double share = all.Share(&a, &b);
      if (share < out.share) {
        out.share = share;
        out.level = a;
        out.contrast = b;
        out.rows[0] = l;
        out.rows[1] = r;
      }
    }
  }
  return out;
}

// Thresholds. A placement whose screen leaves more than this share goes no
// further; a whole symbol's fit stands within the second, its best valid
// text ahead of the next by the third share of its squared error. Sharp
// one-pixel modules leave up to 0.18 on labels (no blurred step quite
// matches a module's area averaged over a pixel); the checksum and the
// margin keep other bars out.
constexpr double kScreenShare = 0.18;
constexpr double kMaxShare = 0.19;
constexpr double kMinMargin = 0.3;
// A fit that reads nothing is refined where it left at most this share.
constexpr double kRefineShare = 0.25;
// Pairs of ends searched, the best by their screen where they stand, and
// the screen a pair must leave there.
constexpr size_t kSearchedPairs = 3;
constexpr double kPairScreenShare = 0.45;
constexpr float kPairSigmas[] = {1.0f, 0.4f, 1.4f};
// Pairs searched leave at most this share at the best of those blurs
// (labels mostly under 0.2, print and other bars mostly over 0.25), or
// the second where a small move brings them under the first.
constexpr double kSearchScreenShare = 0.25;
constexpr double kNearScreenShare = 0.35;
constexpr size_t kRescreenedPairs = 8;
// The pairs' screens take every other sample.
constexpr int kPairStride = 2;
// Best patterns kept per slot for the checksum's choice.
constexpr size_t kKeptPatterns = 6;

struct SlotChoice {
  std::vector<std::pair<double, int>> best;  // (cost, pattern index), cheapest first
};

// The squared error of a pattern over a slot's `count` samples: per sample
// the rest of the profile less the coverage of the pattern's dark
// elements (element e's the difference of its prefix coverages hi[e] and
// lo[e], the elements summed in turn), squared and summed in four sums of
// every fourth sample (the last samples in the first), the sums added in
// pairs. Where `bounded`, the error of the samples so far is compared with
// `bound` now and then: once it is no less, the whole one cannot be less
// either (every term adds to the sums, and the sums' rounding keeps their
// order), and it is returned as it is.
template <int kElements>
double PatternError(const float* const* lo, const float* const* hi, int elements, size_t count, const float* rest,
                    bool bounded, double bound) {
  const int dn = kElements > 0 ? kElements : elements;
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  size_t i = 0;
#if defined(__SSE2__)
  __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
  for (; i + 4 <= count; i += 4) {
    __m128 dark = _mm_setzero_ps();
    for (int e = 0; e < dn; ++e) dark = _mm_add_ps(dark, _mm_sub_ps(_mm_loadu_ps(hi[e] + i), _mm_loadu_ps(lo[e] + i)));
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(rest + i), dark);
    const __m128 dd = _mm_mul_ps(d, d);
    s01 = _mm_add_pd(s01, _mm_cvtps_pd(dd));
    s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(dd, dd)));
    if (bounded && (i & 4) != 0) {
      const __m128d pairs = _mm_add_pd(_mm_unpacklo_pd(s01, s23), _mm_unpackhi_pd(s01, s23));
      const double sofar = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
      if (sofar >= bound) return sofar;
    }
  }
  _mm_storeu_pd(sums, s01);
  _mm_storeu_pd(sums + 2, s23);
#else
  for (; i + 4 <= count; i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      float dark = 0.f;
      for (int e = 0; e < dn; ++e) dark += hi[e][i + k] - lo[e][i + k];
      const float d = rest[i + k] - dark;
      sums[k] += static_cast<double>(d * d);
    }
    if (bounded && (i & 4) != 0 && (sums[0] + sums[1]) + (sums[2] + sums[3]) >= bound) {
      return (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }
  }
#endif
  for (; i < count; ++i) {
    float dark = 0.f;
    for (int e = 0; e < dn; ++e) dark += hi[e][i] - lo[e][i];
    const float d = rest[i] - dark;
    sums[0] += static_cast<double>(d * d);
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

#ifdef ORVEX_FIT_AVX2
// PatternError eight samples abreast: the first four's squares added to
// the four sums, then the next four's, as one sample after the other.
template <int kElements>
__attribute__((target("avx2"))) double PatternErrorAvx2(const float* const* lo, const float* const* hi, int elements,
                                                       size_t count, const float* rest, bool bounded, double bound) {
  const int dn = kElements > 0 ? kElements : elements;
  __m256d sums = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 dark = _mm256_setzero_ps();
    for (int e = 0; e < dn; ++e) {
      dark = _mm256_add_ps(dark, _mm256_sub_ps(_mm256_loadu_ps(hi[e] + i), _mm256_loadu_ps(lo[e] + i)));
    }
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(rest + i), dark);
    const __m256 dd = _mm256_mul_ps(d, d);
    sums = _mm256_add_pd(sums, _mm256_cvtps_pd(_mm256_castps256_ps128(dd)));
    sums = _mm256_add_pd(sums, _mm256_cvtps_pd(_mm256_extractf128_ps(dd, 1)));
    if (bounded) {
      const __m128d s01 = _mm256_castpd256_pd128(sums), s23 = _mm256_extractf128_pd(sums, 1);
      const __m128d pairs = _mm_add_pd(_mm_unpacklo_pd(s01, s23), _mm_unpackhi_pd(s01, s23));
      const double error = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
      if (error >= bound) return error;
    }
  }
  if (i + 4 <= count) {
    __m128 dark = _mm_setzero_ps();
    for (int e = 0; e < dn; ++e) dark = _mm_add_ps(dark, _mm_sub_ps(_mm_loadu_ps(hi[e] + i), _mm_loadu_ps(lo[e] + i)));
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(rest + i), dark);
    sums = _mm256_add_pd(sums, _mm256_cvtps_pd(_mm_mul_ps(d, d)));
    i += 4;
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sums);
  for (; i < count; ++i) {
    float dark = 0.f;
    for (int e = 0; e < dn; ++e) dark += hi[e][i] - lo[e][i];
    const float d = rest[i] - dark;
    lanes[0] += static_cast<double>(d * d);
  }
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

// Pattern t of error `cost` among the kept cheapest of `out` where it is
// one of them.
inline void Keep(double cost, size_t t, SlotChoice* out) {
  if (out->best.size() < kKeptPatterns || cost < out->best.back().first) {
    const auto pos = std::upper_bound(out->best.begin(), out->best.end(), std::make_pair(cost, static_cast<int>(t)));
    out->best.insert(pos, {cost, static_cast<int>(t)});
    if (out->best.size() > kKeptPatterns) out->best.pop_back();
  }
}

// Pattern p's dark elements' prefix coverages in `prefix`, module k's of
// the samples at k * count; how many elements.
inline int ElementRows(const WidthPattern& p, const float* prefix, size_t count, const float** lo, const float** hi) {
  const int dn = p.darkCount / 2;
  for (int e = 0; e < dn; ++e) {
    lo[e] = prefix + p.darkEdges[static_cast<size_t>(2 * e)] * count;
    hi[e] = prefix + p.darkEdges[static_cast<size_t>(2 * e + 1)] * count;
  }
  return dn;
}

#ifdef ORVEX_FIT_AVX2
template <int kElements>
__attribute__((target("avx2"))) void KeepCheapestAvx2(const std::vector<WidthPattern>& table, const float* prefix,
                                                      size_t count, const float* rest, bool bounds, SlotChoice* out) {
  for (size_t t = 0; t < table.size(); ++t) {
    const float* lo[5];
    const float* hi[5];
    const int dn = ElementRows(table[t], prefix, count, lo, hi);
    const bool full = out->best.size() >= kKeptPatterns;
    Keep(PatternErrorAvx2<kElements>(lo, hi, dn, count, rest, full && bounds, full ? out->best.back().first : 0.0), t,
         out);
  }
}
#endif

// Every pattern of `table` against a slot's samples (their prefix
// coverages `prefix` and the rest of the profile `rest`), the kept
// cheapest into `out`. A pattern whose error reaches the dearest kept
// one's is not kept: where `bounds` its error stops there.
void KeepCheapest(const std::vector<WidthPattern>& table, const float* prefix, size_t count, const float* rest,
                  bool bounds, SlotChoice* out) {
  out->best.clear();
#ifdef ORVEX_FIT_AVX2
  if (profile_fit::WideFits()) {
    // A table's patterns hold one number of dark elements.
    switch (table.front().darkCount / 2) {
      case 2: return KeepCheapestAvx2<2>(table, prefix, count, rest, bounds, out);
      case 3: return KeepCheapestAvx2<3>(table, prefix, count, rest, bounds, out);
      case 4: return KeepCheapestAvx2<4>(table, prefix, count, rest, bounds, out);
      default: return KeepCheapestAvx2<0>(table, prefix, count, rest, bounds, out);
    }
  }
#endif
  for (size_t t = 0; t < table.size(); ++t) {
    const float* lo[5];
    const float* hi[5];
    const int dn = ElementRows(table[t], prefix, count, lo, hi);
    const bool full = out->best.size() >= kKeptPatterns;
    Keep(PatternError<0>(lo, hi, dn, count, rest, full && bounds, full ? out->best.back().first : 0.0), t, out);
  }
}

// Every pattern of a slot against the profile, the other slots as `dark`
// gives them: the kept cheapest.
void FitSlot(const std::vector<float>& profile, float step, const Geometry& g, const Coverage& cov,
             const Screen& screen, int slot, float* dark, SlotChoice* out) {
  const Slot& s = kSlots[slot];
  const std::vector<WidthPattern>& table = Tables().tables[static_cast<size_t>(s.table)];
  const float from = g.Edge(s.start) - g.module, to = g.Edge(s.start + s.modules) + g.module;
  // The other slots' darkness, and the prefix coverage of the slot's modules.
  std::fill(dark + kQuietModules + s.start, dark + kQuietModules + s.start + s.modules, 0.f);
  std::vector<int> samples;
  for (int sm = 0; sm < cov.Samples(); ++sm) {
    const float x = static_cast<float>(cov.At(sm)) * step;
    if (x < from || x >= to) continue;
    samples.push_back(sm);
  }
  const size_t count = samples.size();
  std::vector<float> rest(count), prefix(static_cast<size_t>(s.modules + 1) * count);
  for (size_t i = 0; i < count; ++i) {
    const int sm = samples[i];
    const float target = static_cast<float>((screen.level - profile[static_cast<size_t>(cov.At(sm))]) / screen.contrast);
    rest[i] = target - cov.Dark(sm, dark);
    const int b = cov.base[static_cast<size_t>(sm)];
    float run = 0.f;
    for (int k = 0; k <= s.modules; ++k) {
      prefix[static_cast<size_t>(k) * count + i] = run;
      const int j = kQuietModules + s.start + k - b;
      if (k < s.modules && j >= 0 && j < cov.band) run += cov.Cover(sm, j);
    }
  }
  KeepCheapest(table, prefix.data(), count, rest.data(), profile_fit::FitBounds(), out);
  SetSlot(slot, &table[static_cast<size_t>(out->best.front().second)], dark);
}

// The whole symbol's residual share with the given patterns (`dark` padded
// as DarkRange takes it).
double WholeShare(const std::vector<float>& profile, float step, const Coverage& cov, const float* dark) {
  (void)step;
  Sums all;
  std::vector<float> darks(static_cast<size_t>(cov.Samples()));
  cov.DarkRange(0, cov.Samples(), dark, darks.data());
  for (int s = 0; s < cov.Samples(); ++s) all.Add(profile[static_cast<size_t>(cov.At(s))], darks[static_cast<size_t>(s)]);
  return all.Share();
}

// The screen's best geometry near `g`: placement, module and blur in turn.
Screen SearchGeometry(const std::vector<float>& profile, float step, Geometry* g, Coverage* cov) {
  Screen best;
  int stride = kPairStride;
  // Whether *g's screen at this stride is `best`: a move that lands on *g
  // again would screen the same and change nothing.
  bool screened = false;
  auto tryAt = [&](const Geometry& t) {
    if (screened && t == *g) return;
    const Screen s = ScreenAt(profile, step, t, cov, stride);
    if (!screened) screened = t == *g;
    if (s.share < best.share) {
      best = s;
      *g = t;
      screened = true;
    }
  };
  tryAt(*g);
  // The coarse round on every other sample, the fine one on all.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      stride = 1;
      best = Screen();
      screened = false;
      tryAt(*g);
    }
    const Geometry c = *g;
    const float reach = round == 0 ? 1.5f : 0.25f, by = round == 0 ? 0.25f : 0.0625f;
    for (float d = -reach; d <= reach + 1e-4f; d += by) {
      Geometry t = c;
      t.x0 = c.x0 + d * c.module;
      tryAt(t);
    }
    const Geometry c2 = *g;
    const float centre = c2.Edge(48);
    const float mReach = round == 0 ? 0.03f : 0.006f, mBy = round == 0 ? 0.005f : 0.001f;
    for (float d = -mReach; d <= mReach + 1e-5f; d += mBy) {
      Geometry t = c2;
      t.module = c2.module * (1.f + d);
      t.x0 = centre - 47.f * t.module;
      tryAt(t);
    }
    const Geometry c3 = *g;
    for (float sigma : kSigmas) {
      Geometry t = c3;
      t.sigma = sigma;
      tryAt(t);
    }
  }
  return best;
}

// The cheapest valid text of the slots' kept patterns and the next other
// one; the read where the fit stands.
bool ChooseText(const std::array<SlotChoice, kSlotCount>& choices, const Geometry& g, double whole,
                ProfileFitRead* read) {
  // The cheapest valid text and the next other one.
  if (!(whole <= kMaxShare)) return false;
  double best = 1e30, next = 1e30;
  std::string bestText;
  const auto& tables = Tables().tables;
  const size_t finderKept = 2;
  auto slotCount = [&](int s, size_t cap) { return std::min(cap, choices[static_cast<size_t>(s)].best.size()); };
  for (size_t l = 0; l < slotCount(1, finderKept); ++l) {
    for (size_t r = 0; r < slotCount(4, finderKept); ++r) {
      const int left = tables[4][static_cast<size_t>(choices[1].best[l].second)].value;
      const int right = tables[5][static_cast<size_t>(choices[4].best[r].second)].value;
      const double finderCost = choices[1].best[l].first + choices[4].best[r].first;
      size_t k[4];
      for (k[0] = 0; k[0] < slotCount(0, kKeptPatterns); ++k[0]) {
        for (k[1] = 0; k[1] < slotCount(2, kKeptPatterns); ++k[1]) {
          for (k[2] = 0; k[2] < slotCount(3, kKeptPatterns); ++k[2]) {
            for (k[3] = 0; k[3] < slotCount(5, kKeptPatterns); ++k[3]) {
              double cost = finderCost;
              int32_t values[4], portions[4];
              for (int c = 0; c < 4; ++c) {
                const auto& choice = choices[static_cast<size_t>(kCharacterSlots[c])].best[k[c]];
                cost += choice.first;
                const WidthPattern& p = tables[static_cast<size_t>(c)][static_cast<size_t>(choice.second)];
                values[c] = p.value;
                portions[c] = p.portion;
              }
              if (cost >= next) continue;
              std::string text;
              bool linkage = false;
              if (!qvcode::BuildOmnidirectionalGtin(values, portions, text, 9 * left + right, linkage)) continue;
              if (text == bestText) {
                best = std::min(best, cost);
              } else if (cost < best) {
                next = best;
                best = cost;
                bestText = text;
              } else {
                next = cost;
              }
            }
          }
        }
      }
    }
  }
  if (bestText.empty() || !(next - best >= kMinMargin * best)) return false;
  read->format = kDatabarOmniFormat;
  read->text = bestText;
  read->bytes = bestText;
  read->modules = kDatabarOmniBarModules;
  read->x0 = g.x0;
  read->x1 = g.Edge(kModules);
  const double margin = std::min(1.0, (next - best) / std::max(1e-9, best));
  read->score = std::clamp(static_cast<int>(std::lround(50.0 + 50.0 * margin * (1.0 - whole / kMaxShare))), 50, 100);
  return true;
}

// The geometry near `g` that fits the whole symbol of darkness `dark` best
// (placement, module and blur in turn); its level and contrast. `dark` is
// padded as DarkRange takes it.
double RefineGeometry(const std::vector<float>& profile, float step, const float* dark, Geometry* g, Screen* screen) {
  Coverage cov;
  double best = 1e30;
  std::vector<float> darks;
  // Whether *g's share is `best`: a move that lands on *g again would fit
  // the same and change nothing.
  bool fitted = false;
  auto tryAt = [&](const Geometry& t) {
    if (fitted && t == *g) return;
    if (!fitted) fitted = t == *g;
    cov.Build(t, step, static_cast<int>(profile.size()));
    Sums all;
    darks.resize(static_cast<size_t>(cov.Samples()));
    cov.DarkRange(0, cov.Samples(), dark, darks.data());
    for (int s = 0; s < cov.Samples(); ++s) all.Add(profile[static_cast<size_t>(cov.At(s))], darks[static_cast<size_t>(s)]);
    double a = 0, b = 0;
    const double share = all.Share(&a, &b);
    if (share < best) {
      best = share;
      *g = t;
      screen->level = a;
      screen->contrast = b;
      fitted = true;
    }
  };
  tryAt(*g);
  for (int round = 0; round < 2; ++round) {
    const Geometry c = *g;
    for (float d = -0.3f; d <= 0.3f + 1e-4f; d += 0.05f) {
      Geometry t = c;
      t.x0 = c.x0 + d * c.module;
      tryAt(t);
    }
    const Geometry c2 = *g;
    const float centre = c2.Edge(48);
    for (float d = -0.015f; d <= 0.015f + 1e-5f; d += 0.0025f) {
      Geometry t = c2;
      t.module = c2.module * (1.f + d);
      t.x0 = centre - 47.f * t.module;
      tryAt(t);
    }
    const Geometry c3 = *g;
    for (float sigma = 0.2f; sigma <= 1.8f + 1e-4f; sigma += 0.1f) {
      Geometry t = c3;
      t.sigma = sigma;
      tryAt(t);
    }
  }
  return best;
}

// The characters and finders at geometry `g`; the text that stands. Where
// none does, the geometry is refined on the whole symbol as fitted and the
// slots fitted once more.
bool FitSymbol(const std::vector<float>& profile, float step, Geometry g, Screen screen, ProfileFitRead* read) {
  Coverage cov;
  cov.Build(g, step, static_cast<int>(profile.size()));
  PaddedDark dark;
  BaseDarkness(dark.data());
  SetSlot(kFinderSlots[0], &Tables().tables[4][static_cast<size_t>(screen.rows[0])], dark.data());
  SetSlot(kFinderSlots[1], &Tables().tables[5][static_cast<size_t>(screen.rows[1])], dark.data());
  std::array<SlotChoice, kSlotCount> choices;
  // Characters beside grey neighbours, then every slot beside its
  // neighbours' best.
  for (int c : kCharacterSlots) FitSlot(profile, step, g, cov, screen, c, dark.data(), &choices[static_cast<size_t>(c)]);
  for (int s = 0; s < kSlotCount; ++s) FitSlot(profile, step, g, cov, screen, s, dark.data(), &choices[static_cast<size_t>(s)]);
  const double whole = WholeShare(profile, step, cov, dark.data());
  if (ChooseText(choices, g, whole, read)) return true;
  if (!(whole <= kRefineShare)) return false;
  RefineGeometry(profile, step, dark.data(), &g, &screen);
  cov.Build(g, step, static_cast<int>(profile.size()));
  for (int s = 0; s < kSlotCount; ++s) FitSlot(profile, step, g, cov, screen, s, dark.data(), &choices[static_cast<size_t>(s)]);
  return ChooseText(choices, g, WholeShare(profile, step, cov, dark.data()), read);
}

}  // namespace

size_t DatabarOmniPatternCount(int position) {
  for (int c = 0; c < 4; ++c) {
    if (kPositions[c] == position) return Tables().tables[static_cast<size_t>(c)].size();
  }
  return 0;
}

bool FitDatabarOmniProfile(const std::vector<float>& profile, float step,
                           const std::vector<std::pair<float, float>>& ends, ProfileFitRead* read,
                           double* nearest) {
  if (profile.empty() || !(step > 0.f) || read == nullptr) return false;
  Coverage cov;
  // Every pair of ends screened where they stand at a middle blur, the
  // best of them at two more; the most promising searched and fitted.
  std::vector<std::pair<double, Geometry>> pairs;
  for (const auto& [x0, x1] : ends) {
    Geometry g;
    g.x0 = x0;
    g.module = (x1 - x0) / static_cast<float>(kDatabarOmniBarModules);
    if (!(g.module > 0.f)) continue;
    g.sigma = kPairSigmas[0];
    const double share = ScreenAt(profile, step, g, &cov, kPairStride).share;
    if (share < kPairScreenShare) pairs.push_back({share, g});
  }
  auto byShare = [](const std::pair<double, Geometry>& a, const std::pair<double, Geometry>& b) {
    return a.first < b.first;
  };
  std::stable_sort(pairs.begin(), pairs.end(), byShare);
  if (pairs.size() > kRescreenedPairs) pairs.resize(kRescreenedPairs);
  for (auto& [share, g] : pairs) {
    const Geometry middle = g;
    for (size_t k = 1; k < std::size(kPairSigmas); ++k) {
      Geometry t = middle;
      t.sigma = kPairSigmas[k];
      const double other = ScreenAt(profile, step, t, &cov, kPairStride).share;
      if (other < share) {
        share = other;
        g = t;
      }
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const std::pair<double, Geometry>& a, const std::pair<double, Geometry>& b) {
                     return a.first < b.first;
                   });
  for (size_t k = 0; k < pairs.size() && k < kSearchedPairs && pairs[k].first < kNearScreenShare; ++k) {
    Geometry g = pairs[k].second;
    // A pair that came near is moved a little first: ends a module off
    // leave a label's screen above the share searched.
    if (pairs[k].first >= kSearchScreenShare) {
      double near = pairs[k].first;
      const Geometry c = g;
      for (float d : {-0.5f, -0.25f, 0.25f, 0.5f}) {
        Geometry t = c;
        t.x0 = c.x0 + d * c.module;
        const double share = ScreenAt(profile, step, t, &cov, kPairStride).share;
        if (share < near) {
          near = share;
          g = t;
        }
      }
      if (!(near < kSearchScreenShare)) continue;
    }
    const Screen screen = SearchGeometry(profile, step, &g, &cov);
    if (nearest != nullptr) *nearest = std::min(*nearest, screen.share);
    if (!(screen.share <= kScreenShare)) continue;
    if (FitSymbol(profile, step, g, screen, read)) return true;
  }
  return false;
}

}  // namespace qcx
}  // namespace quenvale
