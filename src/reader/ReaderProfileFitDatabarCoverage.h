#pragma once
// The DataBar fit's model of a symbol's blurred modules at a profile's
// samples: the modules, a placement of them (first bar, module, blur), and
// the coverage of the modules that each sample's blur reaches, with the
// darkness it gives a symbol's modules. For the DataBar fit's file only.

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "reader/ReaderProfileFitModel.h"
#include "reader/ReaderTableLookup4.h"

namespace quenvale {
namespace qcx {
namespace databar_fit {

// A camera pixel averages the light over its square: the blurred edge
// seen through a pixel one frame pixel wide, Phi averaged over it. With
// IPhi(t) = t Phi(t) + phi(t), the integral of Phi, that is
// sigma (IPhi((d + 1/2) / sigma) - IPhi((d - 1/2) / sigma)) at distance d
// from the edge. IPhi from a table built once at load, as Phi.
constexpr int kIPhiSteps = 4096;
constexpr float kIPhiRange = 7.f;
struct IPhiTable {
  std::array<float, kIPhiSteps + 2> values;
  IPhiTable() {
    for (int i = 0; i <= kIPhiSteps; ++i) {
      const double t = -static_cast<double>(kIPhiRange) + 2.0 * kIPhiRange * i / kIPhiSteps;
      const double phi = std::exp(-0.5 * t * t) * 0.39894228040143268;
      values[static_cast<size_t>(i)] = static_cast<float>(t * 0.5 * std::erfc(-t * 0.70710678118654752) + phi);
    }
    values[kIPhiSteps + 1] = values[kIPhiSteps];
  }
};
inline const IPhiTable kIPhi;

inline float IPhi(float t) {
  if (!(t > -kIPhiRange)) return 0.f;
  if (t >= kIPhiRange) return t;
  const float u = (t + kIPhiRange) * (kIPhiSteps / (2.f * kIPhiRange));
  const int i = std::min(static_cast<int>(u), kIPhiSteps - 1);
  const float f = u - static_cast<float>(i);
  return kIPhi.values[static_cast<size_t>(i)] * (1.f - f) + kIPhi.values[static_cast<size_t>(i + 1)] * f;
}

// The share of a pixel at distance d past an edge (frame pixels) that the
// blurred dark side covers.
[[gnu::always_inline]] inline float PixelEdge(float d, float sigma, float inv) {
  return sigma * (IPhi((d + 0.5f) * inv) - IPhi((d - 0.5f) * inv));
}

#if defined(__SSE2__)
// IPhi of four arguments at once, operation for operation as IPhi.
inline __m128 IPhi4(__m128 t) {
  const __m128 range = _mm_set1_ps(kIPhiRange);
  const __m128 inside = _mm_cmpgt_ps(t, _mm_sub_ps(_mm_setzero_ps(), range));  // t > -range
  const __m128 above = _mm_cmpge_ps(t, range);
  const __m128 u = _mm_mul_ps(_mm_add_ps(t, range), _mm_set1_ps(kIPhiSteps / (2.f * kIPhiRange)));
  __m128i i = _mm_cvttps_epi32(u);
  const __m128i last = _mm_set1_epi32(kIPhiSteps - 1);
  const __m128i over = _mm_cmpgt_epi32(i, last);
  i = _mm_or_si128(_mm_and_si128(over, last), _mm_andnot_si128(over, i));
  i = _mm_andnot_si128(_mm_cmplt_epi32(i, _mm_setzero_si128()), i);  // lanes outside read a valid entry
  const __m128 f = _mm_sub_ps(u, _mm_cvtepi32_ps(i));
  __m128 v0, v1;
  TableEntries4(kIPhi.values.data(), i, &v0, &v1);
  const __m128 one = _mm_set1_ps(1.f);
  __m128 r = _mm_add_ps(_mm_mul_ps(v0, _mm_sub_ps(one, f)), _mm_mul_ps(v1, f));
  r = _mm_or_ps(_mm_and_ps(above, t), _mm_andnot_ps(above, r));
  return _mm_and_ps(inside, r);
}
#endif

#ifdef ORVEX_FIT_AVX2
// The table of IPhi with each entry's right neighbour beside it: the two
// values interpolated from come in one 64-bit load.
struct IPhiNeighbourTable {
  std::array<float, 2 * kIPhiSteps> values;
  IPhiNeighbourTable() {
    for (int i = 0; i < kIPhiSteps; ++i) {
      values[static_cast<size_t>(2 * i)] = kIPhi.values[static_cast<size_t>(i)];
      values[static_cast<size_t>(2 * i + 1)] = kIPhi.values[static_cast<size_t>(i + 1)];
    }
  }
};
inline const IPhiNeighbourTable kIPhiNeighbours;

// IPhi of eight arguments at once, operation for operation as IPhi.
__attribute__((target("avx2"))) inline __m256 IPhiAvx2(__m256 t) {
  const __m256 range = _mm256_set1_ps(kIPhiRange), one = _mm256_set1_ps(1.f);
  const __m256 inside = _mm256_cmp_ps(t, _mm256_sub_ps(_mm256_setzero_ps(), range), _CMP_GT_OQ);
  const __m256 above = _mm256_cmp_ps(t, range, _CMP_GE_OQ);
  const __m256 u = _mm256_mul_ps(_mm256_add_ps(t, range), _mm256_set1_ps(kIPhiSteps / (2.f * kIPhiRange)));
  // Lanes outside read a valid entry: their value is replaced below.
  const __m256i i = _mm256_max_epi32(_mm256_setzero_si256(),
                                     _mm256_min_epi32(_mm256_cvttps_epi32(u), _mm256_set1_epi32(kIPhiSteps - 1)));
  const __m256 f = _mm256_sub_ps(u, _mm256_cvtepi32_ps(i));
  __m256 v0, v1;
  profile_fit::LoadNeighbourPairs8(kIPhiNeighbours.values.data(), i, &v0, &v1);
  __m256 r = _mm256_add_ps(_mm256_mul_ps(v0, _mm256_sub_ps(one, f)), _mm256_mul_ps(v1, f));
  r = _mm256_blendv_ps(r, t, above);
  return _mm256_and_ps(r, inside);
}

// PixelEdge at x less the edge x0 + (b + offset) * module, eight abreast,
// operation for operation as the edge of Geometry::Edge.
__attribute__((target("avx2"))) inline __m256 PixelEdgeAvx2(__m256 x, __m256i b, int offset, __m256 x0, __m256 module,
                                                          __m256 sigma, __m256 inv, __m256 half) {
  const __m256i k = _mm256_add_epi32(b, _mm256_set1_epi32(offset));
  const __m256 d = _mm256_sub_ps(x, _mm256_add_ps(x0, _mm256_mul_ps(_mm256_cvtepi32_ps(k), module)));
  const __m256 a = IPhiAvx2(_mm256_mul_ps(_mm256_add_ps(d, half), inv));
  const __m256 c = IPhiAvx2(_mm256_mul_ps(_mm256_sub_ps(d, half), inv));
  return _mm256_mul_ps(sigma, _mm256_sub_ps(a, c));
}
#endif

// PixelEdge at x less each of `count` edges.
inline void PixelEdges(float x, const float* edges, int count, float sigma, float inv, float* out) {
  int j = 0;
#if defined(__SSE2__)
  const __m128 vx = _mm_set1_ps(x), half = _mm_set1_ps(0.5f), vinv = _mm_set1_ps(inv), vs = _mm_set1_ps(sigma);
  for (; j + 4 <= count; j += 4) {
    const __m128 d = _mm_sub_ps(vx, _mm_loadu_ps(edges + j));
    const __m128 a = IPhi4(_mm_mul_ps(_mm_add_ps(d, half), vinv));
    const __m128 b = IPhi4(_mm_mul_ps(_mm_sub_ps(d, half), vinv));
    _mm_storeu_ps(out + j, _mm_mul_ps(vs, _mm_sub_ps(a, b)));
  }
#endif
  for (; j < count; ++j) out[j] = PixelEdge(x - edges[j], sigma, inv);
}

// Modules of the symbol, left to right: 0 the left guard's space, 1 its bar,
// then the characters and finders at fixed modules, 94 and 95 the right
// guard's space and bar. Light modules fitted beside it on each side: a
// label's quiet zone may be 3 modules before a dark edge (the guard's own
// space is one of the left side's).
constexpr int kModules = 96;
constexpr int kQuietModules = 2;
constexpr int kAllModules = kModules + 2 * kQuietModules;

// Samples the blur reaches, in its sigmas.
constexpr float kBlurReach = 3.5f;

struct Geometry {
  float x0 = 0.f, module = 0.f, sigma = 0.f;  // x0: the left guard bar's leading edge
  float Edge(int k) const { return x0 + static_cast<float>(k - 1) * module; }
  bool operator==(const Geometry& o) const { return x0 == o.x0 && module == o.module && sigma == o.sigma; }
};

// Darkness of the blurred modules at the profile's samples: per sample the
// coverage of the modules its blur reaches. The coverages are kept eight
// samples of a range to a group, a module's eight side by side.
constexpr int kGroup = 8;
// Modules of paper read beside the modules array on each side.
constexpr int kDarkPad = 40;

struct Coverage {
  std::vector<int> index;   // profile samples covered
  std::vector<int> blocks;
  int band = 0;             // modules per sample
  std::vector<int> base;    // first module (of kAllModules, 0 the leftmost quiet module) per sample
  std::vector<int> at;      // per sample, where its first module's coverage is in `cover`
  std::vector<float> cover;  // sample s's coverage of module base[s] + j at at[s] + kGroup * j
  // Groups of up to kGroup samples of one range, each from kGroup * band
  // coverages on; per group kGroup samples' index and first module (past
  // its samples, its last one's again).
  struct Group {
    int first = 0, count = 0;  // samples [first, first + count)
    int low = 0, high = 0;     // their lowest and highest first module
  };
  std::vector<Group> groups;
  std::vector<int> groupOf, groupIndex, groupBase;
  std::vector<float> edges;  // module edges, from the first sample's first module on
  std::vector<float> shares;  // per edge of one sample, PixelEdge

  // The samples in [from, to) of each range, every `stride`-th, profile x;
  // blocks[r] the first of range r's.
  void Build(const Geometry& g, float step, int samples, const std::pair<float, float>* ranges, int rangeCount,
             int stride = 1) {
    index.clear();
    blocks.clear();
    for (int r = 0; r < rangeCount; ++r) {
      blocks.push_back(static_cast<int>(index.size()));
      const int a = std::max(0, static_cast<int>(std::ceil(ranges[r].first / step)));
      const int b = std::min(samples - 1, static_cast<int>(std::ceil(ranges[r].second / step)) - 1);
      for (int i = a; i <= b; i += stride) index.push_back(i);
    }
    blocks.push_back(static_cast<int>(index.size()));
    const int reach = static_cast<int>(std::ceil((kBlurReach * g.sigma + 0.5f) / g.module)) + 1;
    band = 2 * reach + 1;
    const int count = static_cast<int>(index.size());
    base.resize(static_cast<size_t>(count));
    // Module index in the array: module k at k + kQuietModules; the
    // samples ascend, and so do their first modules.
    for (int s = 0; s < count; ++s) {
      const float x = static_cast<float>(index[static_cast<size_t>(s)]) * step;
      base[static_cast<size_t>(s)] = static_cast<int>(std::floor((x - g.x0) / g.module)) + 1 + kQuietModules - reach;
    }
    // Each range's samples from a group of their own on.
    at.resize(static_cast<size_t>(count));
    groupOf.resize(static_cast<size_t>(count));
    groups.clear();
    groupIndex.clear();
    groupBase.clear();
    for (int r = 0; r < rangeCount; ++r) {
      const int to = blocks[static_cast<size_t>(r) + 1];
      for (int first = blocks[static_cast<size_t>(r)]; first < to; first += kGroup) {
        Group group;
        group.first = first;
        group.count = std::min(kGroup, to - first);
        group.low = group.high = base[static_cast<size_t>(first)];
        const int offset = static_cast<int>(groups.size()) * kGroup * band;
        for (int l = 0; l < kGroup; ++l) {
          const size_t t = static_cast<size_t>(first + std::min(l, group.count - 1));
          groupIndex.push_back(index[t]);
          groupBase.push_back(base[t]);
          group.low = std::min(group.low, base[t]);
          group.high = std::max(group.high, base[t]);
          if (l < group.count) {
            at[static_cast<size_t>(first + l)] = offset + l;
            groupOf[static_cast<size_t>(first + l)] = static_cast<int>(groups.size());
          }
        }
        groups.push_back(group);
      }
    }
    cover.assign(groups.size() * kGroup * static_cast<size_t>(band), 0.f);
    if (count == 0) return;
#ifdef ORVEX_FIT_AVX2
    if (profile_fit::WideFits()) {
      for (size_t k = 0; k < groups.size(); ++k) CoverGroupAvx2(g, step, k);
      return;
    }
#endif
    const float inv = 1.f / g.sigma;
    // The module edges the samples reach, once.
    const int lowest = base[0], highest = base[static_cast<size_t>(count) - 1] + band;
    edges.resize(static_cast<size_t>(std::max(0, highest - lowest + 1)));
    for (int k = lowest; k <= highest; ++k) edges[static_cast<size_t>(k - lowest)] = g.Edge(k - kQuietModules);
    shares.resize(static_cast<size_t>(band + 1));
    for (int s = 0; s < count; ++s) {
      const float x = static_cast<float>(index[static_cast<size_t>(s)]) * step;
      const int b = base[static_cast<size_t>(s)];
      // The blurred dark side's share past each edge the sample reaches;
      // a module's coverage is the difference of its two edges'.
      if (b >= lowest && b + band <= highest) {
        PixelEdges(x, &edges[static_cast<size_t>(b - lowest)], band + 1, g.sigma, inv, shares.data());
      } else {
        for (int j = 0; j <= band; ++j) shares[static_cast<size_t>(j)] = PixelEdge(x - g.Edge(b + j - kQuietModules), g.sigma, inv);
      }
      float* c = &cover[static_cast<size_t>(at[static_cast<size_t>(s)])];
      for (int j = 0; j < band; ++j) {
        const int k = b + j;
        c[kGroup * j] = k >= 0 && k < kAllModules ? shares[static_cast<size_t>(j)] - shares[static_cast<size_t>(j + 1)] : 0.f;
      }
    }
  }
  // The whole symbol with the paper fitted beside it.
  void Build(const Geometry& g, float step, int samples) {
    const std::pair<float, float> whole(g.Edge(1 - kQuietModules), g.Edge(kModules + 1 + kQuietModules));
    Build(g, step, samples, &whole, 1);
  }
  int Samples() const { return static_cast<int>(index.size()); }
  int At(int s) const { return index[static_cast<size_t>(s)]; }
  // Sample s's coverage of module base[s] + j.
  float Cover(int s, int j) const { return cover[static_cast<size_t>(at[static_cast<size_t>(s)] + kGroup * j)]; }
  float Dark(int s, const float* dark) const {
    const int b = base[static_cast<size_t>(s)];
    const float* c = &cover[static_cast<size_t>(at[static_cast<size_t>(s)])];
    float sum = 0.f;
    for (int j = 0; j < band; ++j) {
      const int k = b + j;
      if (k >= 0 && k < kAllModules) sum += c[kGroup * j] * dark[k];
    }
    return sum;
  }
  // Dark of the samples [from, to) into out[0 .. to - from), each summed in
  // the same order as Dark. `dark` is padded with kDarkPad modules of paper
  // on both sides: a module outside the symbol's has no coverage, so its
  // term adds nothing.
  void DarkRange(int from, int to, const float* dark, float* out) const {
    int s = from;
#ifdef ORVEX_FIT_AVX2
    if (profile_fit::WideFits()) {
      while (s < to) {
        const Group& group = groups[static_cast<size_t>(groupOf[static_cast<size_t>(s)])];
        if (group.first == s && s + group.count <= to && DarkGroupAvx2(group, dark, out + (s - from))) {
          s += group.count;
        } else {
          out[s - from] = Dark(s, dark);
          ++s;
        }
      }
      return;
    }
#endif
    for (; s + 4 <= to; s += 4) {
      const int b0 = base[static_cast<size_t>(s)], b3 = base[static_cast<size_t>(s + 3)];
      if (std::min(b0, b3) < -kDarkPad || std::max(b0, b3) + band > kAllModules + kDarkPad) break;
      const int b1 = base[static_cast<size_t>(s + 1)], b2 = base[static_cast<size_t>(s + 2)];
      const float* c0 = &cover[static_cast<size_t>(at[static_cast<size_t>(s)])];
      const float* c1 = &cover[static_cast<size_t>(at[static_cast<size_t>(s + 1)])];
      const float* c2 = &cover[static_cast<size_t>(at[static_cast<size_t>(s + 2)])];
      const float* c3 = &cover[static_cast<size_t>(at[static_cast<size_t>(s + 3)])];
      const float *d0 = dark + b0, *d1 = dark + b1, *d2 = dark + b2, *d3 = dark + b3;
      float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
      for (int j = 0; j < band; ++j) {
        s0 += c0[kGroup * j] * d0[j];
        s1 += c1[kGroup * j] * d1[j];
        s2 += c2[kGroup * j] * d2[j];
        s3 += c3[kGroup * j] * d3[j];
      }
      out[s - from] = s0;
      out[s + 1 - from] = s1;
      out[s + 2 - from] = s2;
      out[s + 3 - from] = s3;
    }
    for (; s < to; ++s) out[s - from] = Dark(s, dark);
  }

#ifdef ORVEX_FIT_AVX2
  // The coverages of group k's samples, eight abreast, operation for
  // operation as one sample's above (the edges as g.Edge gives them).
  __attribute__((target("avx2"))) void CoverGroupAvx2(const Geometry& g, float step, size_t k) {
    const size_t lanes = k * kGroup;
    const __m256 x = _mm256_mul_ps(
        _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&groupIndex[lanes]))), _mm256_set1_ps(step));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&groupBase[lanes]));
    const __m256 x0 = _mm256_set1_ps(g.x0), module = _mm256_set1_ps(g.module), sigma = _mm256_set1_ps(g.sigma);
    const __m256 inv = _mm256_set1_ps(1.f / g.sigma), half = _mm256_set1_ps(0.5f);
    float* out = &cover[lanes * static_cast<size_t>(band)];
    const __m256i below = _mm256_set1_epi32(-1), above = _mm256_set1_epi32(kAllModules);
    // Module b + j's edge is Edge(b + j - kQuietModules).
    const int offset = -kQuietModules - 1;
    __m256 previous = PixelEdgeAvx2(x, b, offset, x0, module, sigma, inv, half);
    for (int j = 0; j < band; ++j) {
      const __m256 next = PixelEdgeAvx2(x, b, j + 1 + offset, x0, module, sigma, inv, half);
      const __m256i m = _mm256_add_epi32(b, _mm256_set1_epi32(j));
      const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(m, below), _mm256_cmpgt_epi32(above, m));
      _mm256_storeu_ps(out + kGroup * j, _mm256_and_ps(_mm256_castsi256_ps(inside), _mm256_sub_ps(previous, next)));
      previous = next;
    }
  }

  // Dark of a group's samples into out[0 .. count), eight abreast, each
  // lane summed in the same order as Dark; false where the padding does
  // not reach the group's modules.
  __attribute__((target("avx2"))) bool DarkGroupAvx2(const Group& group, const float* dark, float* out) const {
    if (group.low < -kDarkPad || group.high + band + kGroup > kAllModules + kDarkPad) return false;
    const size_t lanes = static_cast<size_t>(groupOf[static_cast<size_t>(group.first)]) * kGroup;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&groupBase[lanes]));
    const float* c = &cover[lanes * static_cast<size_t>(band)];
    __m256 sum = _mm256_setzero_ps();
    if (group.high - group.low < kGroup) {
      // The eight lanes' modules within eight of the lowest: one load, each
      // lane's module picked from it.
      const __m256i pick = _mm256_sub_epi32(b, _mm256_set1_epi32(group.low));
      const float* d = dark + group.low;
      for (int j = 0; j < band; ++j) {
        const __m256 v = _mm256_permutevar8x32_ps(_mm256_loadu_ps(d + j), pick);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(c + kGroup * j), v));
      }
    } else {
      for (int j = 0; j < band; ++j) {
        const __m256 v = _mm256_i32gather_ps(dark + j, b, 4);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(c + kGroup * j), v));
      }
    }
    if (group.count == kGroup) {
      _mm256_storeu_ps(out, sum);
    } else {
      alignas(32) float sums[kGroup];
      _mm256_store_ps(sums, sum);
      std::copy(sums, sums + group.count, out);
    }
    return true;
  }
#endif
};

// A modules array with kDarkPad modules of paper on each side.
struct PaddedDark {
  std::array<float, kAllModules + 2 * kDarkPad> padded{};
  float* data() { return padded.data() + kDarkPad; }
  const float* data() const { return padded.data() + kDarkPad; }
};

}  // namespace databar_fit
}  // namespace qcx
}  // namespace quenvale
