// The zone finder's cell grid: the gradient sums of small cells, the window
// tests at two scales, and the components of cells whose bars agree.
#include "reader/ReaderZoneParts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_ZONES_AVX2 1
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {

using namespace zone_parts;

namespace {

// The window tests on one window's sums: candidate weight (0 when the
// window is no part of a bar pattern) and the direction across the bars.
// t holds the mean squared derivatives (xx, yy, xy), a the mean absolute
// ones (x, y), per pixel.
struct WindowTest {
  float minCoherence, minEdges, minContrast;
  // Weight, and the doubled direction as a unit vector (cos 2a, sin 2a).
  float Weight(const float* t, const float* a, uchar low, uchar high, float* cos2, float* sin2) const {
    const float range = static_cast<float>(high) - static_cast<float>(low);
    if (range < minContrast) return 0.f;
    const float energy = t[0] + t[1];
    const float diff = t[0] - t[1];
    const float spread = std::sqrt(diff * diff + 4.f * t[2] * t[2]);
    if (!(spread >= minCoherence * energy) || !(spread > 0.f)) return 0.f;
    const float c2 = diff / spread, s2 = 2.f * t[2] / spread;
    // Grey variation along the axis across the bars per pixel, over the
    // range: edges per pixel. A pure pattern along the axis has |gx| =
    // |cos| |gu| and |gy| = |sin| |gu|.
    const float c = std::sqrt(std::max(0.f, 0.5f * (1.f + c2))), s = std::sqrt(std::max(0.f, 0.5f * (1.f - c2)));
    const float edges = (a[0] + a[1]) / (c + s) / range;
    if (edges < minEdges) return 0.f;
    *cos2 = c2;
    *sin2 = s2;
    return spread;
  }
};

#ifdef ORVEX_ZONES_AVX2
std::atomic<bool> g_wideVectors{true};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_wideVectors.load(std::memory_order_relaxed);
}

// WindowTest::Weight of eight windows at once, by the same float
// operations in the same order; t and a hold the windows' sums
// interleaved (three and two to a window), `spacing` windows apart along
// `lanes`. *pass is set in the lanes whose window passes.
struct WindowLanes {
  __m256 weight, cos2, sin2, pass;
};
// The sums of eight windows: t0, t1, t2 and a0, a1 lane by lane.
struct WindowSums {
  __m256 t0, t1, t2, a0, a1;
};
// Eight windows one after the other: t[3 k + m] and a[2 k + m] of window k,
// taken apart by loads and shuffles (on some processors gathers take
// longer).
__attribute__((target("avx2"))) inline WindowSums EightWindows(const float* t, const float* a) {
  const __m256 v0 = _mm256_loadu_ps(t), v1 = _mm256_loadu_ps(t + 8), v2 = _mm256_loadu_ps(t + 16);
  // Lane j of the blends holds t[3 k + m] for the window k the permute
  // puts it in.
  const __m256 m0 = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x92), v2, 0x24);
  const __m256 m1 = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x24), v2, 0x49);
  const __m256 m2 = _mm256_blend_ps(_mm256_blend_ps(v0, v1, 0x49), v2, 0x92);
  WindowSums out;
  out.t0 = _mm256_permutevar8x32_ps(m0, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  out.t1 = _mm256_permutevar8x32_ps(m1, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  out.t2 = _mm256_permutevar8x32_ps(m2, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  // The shuffles work within 128-bit halves: windows 0, 1, 4, 5, 2, 3, 6,
  // 7, put back in order.
  const __m256 w0 = _mm256_loadu_ps(a), w1 = _mm256_loadu_ps(a + 8);
  out.a0 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(w0, w1, _MM_SHUFFLE(2, 0, 2, 0))),
                                                  _MM_SHUFFLE(3, 1, 2, 0)));
  out.a1 = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(w0, w1, _MM_SHUFFLE(3, 1, 3, 1))),
                                                  _MM_SHUFFLE(3, 1, 2, 0)));
  return out;
}
// Four windows, each in two lanes side by side: t[0 .. 12) and a[0 .. 8).
__attribute__((target("avx2"))) inline WindowSums FourWindowsTwice(const float* t, const float* a) {
  const __m256 v = _mm256_loadu_ps(t), w = _mm256_loadu_ps(t + 4);
  WindowSums out;
  out.t0 = _mm256_permutevar8x32_ps(_mm256_blend_ps(v, w, 0x20), _mm256_setr_epi32(0, 0, 3, 3, 6, 6, 5, 5));
  out.t1 = _mm256_permutevar8x32_ps(_mm256_blend_ps(v, w, 0x40), _mm256_setr_epi32(1, 1, 4, 4, 7, 7, 6, 6));
  out.t2 = _mm256_permutevar8x32_ps(_mm256_blend_ps(v, w, 0x90), _mm256_setr_epi32(2, 2, 5, 5, 4, 4, 7, 7));
  const __m256 u = _mm256_loadu_ps(a);
  out.a0 = _mm256_permutevar8x32_ps(u, _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6));
  out.a1 = _mm256_permutevar8x32_ps(u, _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7));
  return out;
}
__attribute__((target("avx2"))) inline WindowLanes WeightAvx2(const WindowTest& test, const WindowSums& sums,
                                                              __m256 low, __m256 high) {
  const __m256 t0 = sums.t0, t1 = sums.t1, t2 = sums.t2, a0 = sums.a0, a1 = sums.a1;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f), half = _mm256_set1_ps(0.5f);
  const __m256 range = _mm256_sub_ps(high, low);
  __m256 pass = _mm256_cmp_ps(range, _mm256_set1_ps(test.minContrast), _CMP_NLT_UQ);
  const __m256 energy = _mm256_add_ps(t0, t1), diff = _mm256_sub_ps(t0, t1);
  const __m256 spread = _mm256_sqrt_ps(
      _mm256_add_ps(_mm256_mul_ps(diff, diff), _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.f), t2), t2)));
  pass = _mm256_and_ps(pass, _mm256_cmp_ps(spread, _mm256_mul_ps(_mm256_set1_ps(test.minCoherence), energy), _CMP_GE_OQ));
  pass = _mm256_and_ps(pass, _mm256_cmp_ps(spread, zero, _CMP_GT_OQ));
  const __m256 c2 = _mm256_div_ps(diff, spread), s2 = _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(2.f), t2), spread);
  const __m256 c = _mm256_sqrt_ps(_mm256_max_ps(_mm256_mul_ps(half, _mm256_add_ps(one, c2)), zero));
  const __m256 s = _mm256_sqrt_ps(_mm256_max_ps(_mm256_mul_ps(half, _mm256_sub_ps(one, c2)), zero));
  const __m256 edges = _mm256_div_ps(_mm256_div_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(c, s)), range);
  pass = _mm256_and_ps(pass, _mm256_cmp_ps(edges, _mm256_set1_ps(test.minEdges), _CMP_NLT_UQ));
  return {_mm256_and_ps(pass, spread), _mm256_and_ps(pass, c2), _mm256_and_ps(pass, s2), pass};
}

// The grey levels p[0 .. 8), and p[0 .. 4) each twice.
__attribute__((target("avx2"))) inline __m256 EightGreys(const uchar* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
__attribute__((target("avx2"))) inline __m256 FourGreysTwice(const uchar* p) {
  int32_t four;
  std::memcpy(&four, p, 4);
  const __m256i greys = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(four));
  return _mm256_cvtepi32_ps(_mm256_permutevar8x32_epi32(greys, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)));
}

// The cells [0, end) of a row, eight at a time: the fine test, else the
// coarse one, as MarkCells takes them. Returns where it stopped. The grey
// loads read up to three bytes beyond a lane's own: `end` leaves them
// inside the rows.
__attribute__((target("avx2"))) int MarkRowAvx2(const WindowTest& fine, const WindowTest& coarse, const float* t,
                                                const float* ab, const uchar* lo, const uchar* hi, const float* ct,
                                                const float* cab, const uchar* clo, const uchar* chi, int end,
                                                float* weight, float* cos2, float* sin2) {
  int x = 0;
  for (; x + 8 <= end; x += 8) {
    const WindowLanes f = WeightAvx2(fine, EightWindows(t + 3 * x, ab + 2 * x), EightGreys(lo + x), EightGreys(hi + x));
    const int cx = x / 2;
    const WindowLanes c = WeightAvx2(coarse, FourWindowsTwice(ct + 3 * cx, cab + 2 * cx), FourGreysTwice(clo + cx),
                                     FourGreysTwice(chi + cx));
    _mm256_storeu_ps(weight + x, _mm256_blendv_ps(c.weight, f.weight, f.pass));
    _mm256_storeu_ps(cos2 + x, _mm256_blendv_ps(c.cos2, f.cos2, f.pass));
    _mm256_storeu_ps(sin2 + x, _mm256_blendv_ps(c.sin2, f.sin2, f.pass));
  }
  return x;
}
#endif

// Minimum and maximum over 2 x 2 blocks of a cell map.
void Pool2x2(const cv::Mat& low, const cv::Mat& high, cv::Mat* poolLow, cv::Mat* poolHigh) {
  const int w = (low.cols + 1) / 2, h = (low.rows + 1) / 2;
  poolLow->create(h, w, CV_8UC1);
  poolHigh->create(h, w, CV_8UC1);
  for (int y = 0; y < h; ++y) {
    const uchar* l0 = low.ptr<uchar>(2 * y);
    const uchar* l1 = low.ptr<uchar>(std::min(2 * y + 1, low.rows - 1));
    const uchar* h0 = high.ptr<uchar>(2 * y);
    const uchar* h1 = high.ptr<uchar>(std::min(2 * y + 1, high.rows - 1));
    uchar* pl = poolLow->ptr<uchar>(y);
    uchar* ph = poolHigh->ptr<uchar>(y);
    for (int x = 0; x < w; ++x) {
      const int a = 2 * x, b = std::min(2 * x + 1, low.cols - 1);
      pl[x] = std::min({l0[a], l0[b], l1[a], l1[b]});
      ph[x] = std::max({h0[a], h0[b], h1[a], h1[b]});
    }
  }
}

}  // namespace

namespace {
// One frame row's share of the column sums of its row of cells: central
// differences (twice the derivative; none across the frame's edge), their
// products and absolute values, and the darkest and lightest grey. Whole
// numbers, so the processor's widest vectors give the same sums.
__attribute__((target_clones("avx2", "default"))) void AddRowToColumns(const uchar* up, const uchar* row,
                                                                       const uchar* down, int w, short* gx, short* gy,
                                                                       int* xx, int* yy, int* xy, int* ax, int* ay,
                                                                       uchar* lowCol, uchar* highCol) {
  gx[0] = 0;
  gx[w - 1] = 0;
  for (int x = 1; x + 1 < w; ++x) gx[x] = static_cast<short>(row[x + 1] - row[x - 1]);
  for (int x = 0; x < w; ++x) gy[x] = static_cast<short>(down[x] - up[x]);
  for (int x = 0; x < w; ++x) {
    const int a = gx[x], b = gy[x];
    xx[x] += a * a;
    yy[x] += b * b;
    xy[x] += a * b;
    ax[x] += std::abs(a);
    ay[x] += std::abs(b);
  }
  for (int x = 0; x < w; ++x) {
    lowCol[x] = std::min(lowCol[x], row[x]);
    highCol[x] = std::max(highCol[x], row[x]);
  }
}

// The same over the four rows of a row of cells at once: rows[k] is the
// frame row y0 - 1 + k (clamped to the frame), k = 0..5. The column sums
// are written, not added to, and stay in registers over the four rows.
// The outputs are separate arrays, which the compiler is told: it would
// not vectorise the loop past that many overlap checks.
__attribute__((target_clones("avx2", "default"))) void SumFourRowsToColumns(
    const uchar* const* rows, int w, int* __restrict xx, int* __restrict yy, int* __restrict xy, int* __restrict ax,
    int* __restrict ay, uchar* __restrict lowCol, uchar* __restrict highCol) {
  const uchar* __restrict r0 = rows[0];
  const uchar* __restrict r1 = rows[1];
  const uchar* __restrict r2 = rows[2];
  const uchar* __restrict r3 = rows[3];
  const uchar* __restrict r4 = rows[4];
  const uchar* __restrict r5 = rows[5];
  // A column on the frame's left or right edge: no difference across it.
  auto edge = [&](int x) {
    const int b0 = r2[x] - r0[x], b1 = r3[x] - r1[x], b2 = r4[x] - r2[x], b3 = r5[x] - r3[x];
    xx[x] = 0;
    yy[x] = b0 * b0 + b1 * b1 + b2 * b2 + b3 * b3;
    xy[x] = 0;
    ax[x] = 0;
    ay[x] = std::abs(b0) + std::abs(b1) + std::abs(b2) + std::abs(b3);
    lowCol[x] = std::min({r1[x], r2[x], r3[x], r4[x]});
    highCol[x] = std::max({r1[x], r2[x], r3[x], r4[x]});
  };
  edge(0);
  for (int x = 1; x + 1 < w; ++x) {
    const int a0 = r1[x + 1] - r1[x - 1], a1 = r2[x + 1] - r2[x - 1], a2 = r3[x + 1] - r3[x - 1],
              a3 = r4[x + 1] - r4[x - 1];
    const int b0 = r2[x] - r0[x], b1 = r3[x] - r1[x], b2 = r4[x] - r2[x], b3 = r5[x] - r3[x];
    xx[x] = a0 * a0 + a1 * a1 + a2 * a2 + a3 * a3;
    yy[x] = b0 * b0 + b1 * b1 + b2 * b2 + b3 * b3;
    xy[x] = a0 * b0 + a1 * b1 + a2 * b2 + a3 * b3;
    ax[x] = std::abs(a0) + std::abs(a1) + std::abs(a2) + std::abs(a3);
    ay[x] = std::abs(b0) + std::abs(b1) + std::abs(b2) + std::abs(b3);
    lowCol[x] = std::min(std::min(r1[x], r2[x]), std::min(r3[x], r4[x]));
    highCol[x] = std::max(std::max(r1[x], r2[x]), std::max(r3[x], r4[x]));
  }
  if (w > 1) edge(w - 1);
}
}  // namespace

namespace {

// Sums of three cells of one grid row (the border cell repeated), left to
// right in doubles, each lane of the vector loop by the same additions in
// the same order.
void RowSums3(const float* s, int n, int cn, double* d) {
  auto sumAt = [&](int i) {
    const int left = i >= cn ? i - cn : i, right = i + cn < n ? i + cn : i;
    d[i] = static_cast<double>(s[left]) + static_cast<double>(s[i]) + static_cast<double>(s[right]);
  };
  const int inner0 = std::min(cn, n), inner1 = std::max(inner0, n - cn);
  for (int i = 0; i < inner0; ++i) sumAt(i);
  int i = inner0;
#if CV_SIMD128_64F
  for (; i + 4 <= inner1; i += 4) {
    const cv::v_float32x4 a = cv::v_load(s + i - cn), b = cv::v_load(s + i), c = cv::v_load(s + i + cn);
    cv::v_store(d + i, cv::v_cvt_f64(a) + cv::v_cvt_f64(b) + cv::v_cvt_f64(c));
    cv::v_store(d + i + 2, cv::v_cvt_f64_high(a) + cv::v_cvt_f64_high(b) + cv::v_cvt_f64_high(c));
  }
#endif
  for (; i < inner1; ++i) {
    d[i] = static_cast<double>(s[i - cn]) + static_cast<double>(s[i]) + static_cast<double>(s[i + cn]);
  }
  for (i = inner1; i < n; ++i) sumAt(i);
}

}  // namespace

void BoxMean3x3(const cv::Mat& grid, std::vector<double>* rowSums, cv::Mat* mean) {
  CV_Assert(grid.depth() == CV_32F && !grid.empty());
  const int h = grid.rows, cn = grid.channels(), n = grid.cols * cn;
  mean->create(grid.size(), grid.type());
  // Per output row the column's running sum: the next row's sums added,
  // the mean taken, the row before's taken off. The row sums of the rows
  // before, at and after the output row stay in a ring of three, small
  // enough to stay in the cache.
  rowSums->resize(static_cast<size_t>(n) * 4);
  double* ring[3] = {rowSums->data(), rowSums->data() + n, rowSums->data() + 2 * static_cast<size_t>(n)};
  double* column = rowSums->data() + 3 * static_cast<size_t>(n);
  RowSums3(grid.ptr<float>(0), n, cn, ring[0]);
  for (int i = 0; i < n; ++i) column[i] = 0.0 + ring[0][i] + ring[0][i];
  const double scale = 1. / 9;
  for (int y = 0; y < h; ++y) {
    const int below = std::min(y + 1, h - 1);
    if (below > y) RowSums3(grid.ptr<float>(below), n, cn, ring[below % 3]);
    const double* next = ring[below % 3];
    const double* before = ring[std::max(y - 1, 0) % 3];
    float* out = mean->ptr<float>(y);
    int i = 0;
#if CV_SIMD128_64F
    const cv::v_float64x2 scales = cv::v_setall_f64(scale);
    for (; i + 4 <= n; i += 4) {
      const cv::v_float64x2 low = cv::v_load(column + i) + cv::v_load(next + i);
      const cv::v_float64x2 high = cv::v_load(column + i + 2) + cv::v_load(next + i + 2);
      cv::v_store(out + i, cv::v_cvt_f32(low * scales, high * scales));
      cv::v_store(column + i, low - cv::v_load(before + i));
      cv::v_store(column + i + 2, high - cv::v_load(before + i + 2));
    }
#endif
    for (; i < n; ++i) {
      const double s0 = column[i] + next[i];
      out[i] = static_cast<float>(s0 * scale);
      column[i] = s0 - before[i];
    }
  }
}

void HalveCells(const cv::Mat& grid, cv::Mat* half) {
  const cv::Size size((grid.cols + 1) / 2, (grid.rows + 1) / 2);
  const int cn = grid.channels();
  // Grids of odd sides and of one or four channels take other paths of
  // OpenCV's (weights at the border, vector sums in another order).
  if (grid.depth() != CV_32F || grid.empty() || grid.cols % 2 != 0 || grid.rows % 2 != 0 || cn == 1 || cn == 4) {
    cv::resize(grid, *half, size, 0, 0, cv::INTER_AREA);
    return;
  }
  half->create(size, grid.type());
  for (int y = 0; y < size.height; ++y) {
    const float* top = grid.ptr<float>(2 * y);
    const float* bottom = grid.ptr<float>(2 * y + 1);
    float* out = half->ptr<float>(y);
    for (int x = 0; x < size.width; ++x, top += 2 * cn, bottom += 2 * cn, out += cn) {
      for (int c = 0; c < cn; ++c) out[c] = (((top[c] + top[c + cn]) + bottom[c]) + bottom[c + cn]) * 0.25f;
    }
  }
}

void UseWideZoneVectors(bool wide) {
#ifdef ORVEX_ZONES_AVX2
  g_wideVectors.store(wide, std::memory_order_relaxed);
#else
  (void)wide;
#endif
}

ZoneFinder::ZoneFinder() : buffers_(std::make_unique<Buffers>()) {}
ZoneFinder::~ZoneFinder() = default;

void ZoneFinder::Buffers::SumCells(const cv::Mat& grey, int s) {
  const int w = grey.cols, h = grey.rows;
  const int gw = (w + s - 1) / s, gh = (h + s - 1) / s;
  cellTensor_.create(gh, gw, CV_32FC3);
  cellAbs_.create(gh, gw, CV_32FC2);
  cellLow_.create(gh, gw, CV_8UC1);
  cellHigh_.create(gh, gw, CV_8UC1);
  // Per column of the frame, summed over the rows of one row of cells:
  // the loops over pixels stay simple enough to run in vector registers.
  const size_t n = static_cast<size_t>(w);
  colSums_.resize(5 * n);
  cellSums_.resize(5 * static_cast<size_t>(gw));
  gradX_.resize(n);
  gradY_.resize(n);
  colLow_.resize(n);
  colHigh_.resize(n);
  int* xx = colSums_.data();
  int* yy = xx + n;
  int* xy = yy + n;
  int* ax = xy + n;
  int* ay = ax + n;
  uchar* lowCol = colLow_.data();
  uchar* highCol = colHigh_.data();
#ifdef ORVEX_ZONES_AVX2
  const bool fourAtOnce = HasAvx2();
#else
  const bool fourAtOnce = false;
#endif
  for (int cy = 0; cy < gh; ++cy) {
    const int y0 = cy * s, y1 = std::min(y0 + s, h);
    const bool four = fourAtOnce && y1 - y0 == 4;
    if (four) {
      const uchar* rows[6];
      for (int k = 0; k < 6; ++k) rows[k] = grey.ptr<uchar>(std::clamp(y0 - 1 + k, 0, h - 1));
      SumFourRowsToColumns(rows, w, xx, yy, xy, ax, ay, lowCol, highCol);
    } else {
      std::fill(colSums_.begin(), colSums_.end(), 0);
      std::fill(colLow_.begin(), colLow_.end(), uchar{255});
      std::fill(colHigh_.begin(), colHigh_.end(), uchar{0});
    }
    for (int y = y0; y < y1 && !four; ++y) {
      // Central differences (twice the derivative); none across the frame's edge.
      const uchar* up = grey.ptr<uchar>(std::max(y - 1, 0));
      const uchar* row = grey.ptr<uchar>(y);
      const uchar* down = grey.ptr<uchar>(std::min(y + 1, h - 1));
      AddRowToColumns(up, row, down, w, gradX_.data(), gradY_.data(), xx, yy, xy, ax, ay, lowCol, highCol);
    }
    // The row of cells: mean squared and absolute derivative per pixel,
    // darkest and lightest grey. Each sum over a cell's columns on its own
    // (sums of whole numbers: any order gives the same), the cells of full
    // width first, which the compiler runs in vector registers for the
    // usual side of 4.
    const int full = w / s;
    int* sums = cellSums_.data();
    uchar* low = cellLow_.ptr<uchar>(cy);
    uchar* high = cellHigh_.ptr<uchar>(cy);
    auto sumCells = [&](auto side) {
      for (int k = 0; k < 5; ++k) {
        const int* c = colSums_.data() + static_cast<size_t>(k) * n;
        int* out = sums + static_cast<size_t>(k) * gw;
        for (int cx = 0; cx < full; ++cx) {
          int sum = 0;
          for (int j = 0; j < side; ++j) sum += c[cx * side + j];
          out[cx] = sum;
        }
      }
      for (int cx = 0; cx < full; ++cx) {
        uchar lo = 255, hi = 0;
        for (int j = 0; j < side; ++j) {
          lo = std::min(lo, lowCol[cx * side + j]);
          hi = std::max(hi, highCol[cx * side + j]);
        }
        low[cx] = lo;
        high[cx] = hi;
      }
    };
    if (s == 4) {
      sumCells(std::integral_constant<int, 4>());
    } else {
      sumCells(s);
    }
    if (full < gw) {  // the last cell, narrower
      const int x0 = full * s;
      uchar lo = 255, hi = 0;
      for (int k = 0; k < 5; ++k) sums[static_cast<size_t>(k) * gw + full] = 0;
      for (int x = x0; x < w; ++x) {
        for (int k = 0; k < 5; ++k) sums[static_cast<size_t>(k) * gw + full] += colSums_[static_cast<size_t>(k) * n + x];
        lo = std::min(lo, lowCol[x]);
        hi = std::max(hi, highCol[x]);
      }
      low[full] = lo;
      high[full] = hi;
    }
    float* t = cellTensor_.ptr<float>(cy);
    float* a = cellAbs_.ptr<float>(cy);
    const float fullPixels = static_cast<float>(s * (y1 - y0));
    const float lastPixels = static_cast<float>((w - full * s) * (y1 - y0));
    for (int cx = 0; cx < gw; ++cx) {
      const float pixels = cx < full ? fullPixels : lastPixels;
      const float tScale = 0.25f / pixels, aScale = 0.5f / pixels;
      for (int k = 0; k < 3; ++k) t[3 * cx + k] = static_cast<float>(sums[static_cast<size_t>(k) * gw + cx]) * tScale;
      for (int k = 0; k < 2; ++k) a[2 * cx + k] = static_cast<float>(sums[static_cast<size_t>(3 + k) * gw + cx]) * aScale;
    }
  }
}

void ZoneFinder::Buffers::MarkCells(const ZoneOptions& o) {
  const int gw = cellTensor_.cols, gh = cellTensor_.rows;
  const int win = std::max(1, o.windowCells);
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(win, win));
  // 1. Windows of cells: mean tensor, darkest and lightest grey.
  // The usual window of three cells without the filter engine: on grids
  // this small its set-up and copies cost more than the sums.
  auto boxMean = [&](const cv::Mat& in, cv::Mat* out) {
    if (win == 3) {
      BoxMean3x3(in, &boxSums_, out);
    } else {
      cv::boxFilter(in, *out, CV_32F, cv::Size(win, win), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    }
  };
  boxMean(cellTensor_, &fineTensor_);
  boxMean(cellAbs_, &fineAbs_);
  cv::erode(cellLow_, fineLow_, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  cv::dilate(cellHigh_, fineHigh_, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  // 2. The coarse scale: the same on cells of twice the side, for wide or
  //    blurred bars whose edges are too sparse in a fine window.
  HalveCells(cellTensor_, &coarseCells_);
  HalveCells(cellAbs_, &coarseAbsCells_);
  boxMean(coarseAbsCells_, &coarseAbs_);
  Pool2x2(cellLow_, cellHigh_, &coarseLowCells_, &coarseHighCells_);
  boxMean(coarseCells_, &coarseTensor_);
  cv::erode(coarseLowCells_, coarseLow_, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  cv::dilate(coarseHighCells_, coarseHigh_, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);

  // 3. Per fine cell: the fine test, else the coarse one; a single edge is
  //    half as dense in a coarse window, so the coarse floor is lower.
  const WindowTest fine{static_cast<float>(o.minCoherence), static_cast<float>(o.minEdgeDensity),
                        static_cast<float>(o.minContrast)};
  const WindowTest coarse{fine.minCoherence, 0.6f * fine.minEdges, fine.minContrast};
  // Every cell is written below: the lists are only sized.
  cellCos2_.resize(static_cast<size_t>(gw) * gh);
  cellSin2_.resize(static_cast<size_t>(gw) * gh);
  cellWeight_.resize(static_cast<size_t>(gw) * gh);
  for (int y = 0; y < gh; ++y) {
    const float* t = fineTensor_.ptr<float>(y);
    const float* ab = fineAbs_.ptr<float>(y);
    const float* cab = coarseAbs_.ptr<float>(y / 2);
    const uchar* lo = fineLow_.ptr<uchar>(y);
    const uchar* hi = fineHigh_.ptr<uchar>(y);
    const float* ct = coarseTensor_.ptr<float>(y / 2);
    const uchar* clo = coarseLow_.ptr<uchar>(y / 2);
    const uchar* chi = coarseHigh_.ptr<uchar>(y / 2);
    int start = 0;
#ifdef ORVEX_ZONES_AVX2
    if (HasAvx2()) {
      const size_t i = static_cast<size_t>(y) * gw;
      start = MarkRowAvx2(fine, coarse, t, ab, lo, hi, ct, cab, clo, chi, std::max(0, gw - 8), cellWeight_.data() + i,
                          cellCos2_.data() + i, cellSin2_.data() + i);
    }
#endif
    for (int x = start; x < gw; ++x) {
      const size_t i = static_cast<size_t>(y) * gw + x;
      float c2 = 0.f, s2 = 0.f;
      float weight = fine.Weight(t + 3 * x, ab + 2 * x, lo[x], hi[x], &c2, &s2);
      if (weight <= 0.f) weight = coarse.Weight(ct + 3 * (x / 2), cab + 2 * (x / 2), clo[x / 2], chi[x / 2], &c2, &s2);
      cellWeight_[i] = weight;
      cellCos2_[i] = c2;
      cellSin2_[i] = s2;
    }
  }
}

void ZoneFinder::Buffers::GrowComponents(const ZoneOptions& o) {
  const int gw = cellTensor_.cols, gh = cellTensor_.rows;
  // Two directions within the spread have doubled angles within twice it.
  const double minDot = std::cos(2.0 * o.maxAngleSpread * kPi / 180.0);
  cellComponent_.assign(static_cast<size_t>(gw) * gh, -1);
  // The components of a frame before lend their lists of cells.
  componentCount_ = 0;
  for (int start = 0; start < gw * gh; ++start) {
    if (cellWeight_[static_cast<size_t>(start)] <= 0.f || cellComponent_[static_cast<size_t>(start)] >= 0) continue;
    // Cells join while their direction stays close to the component's mean
    // (doubled angles, weighted), so a component never drifts round a curve.
    if (componentCount_ == components_.size()) components_.emplace_back();
    Component& c = components_[componentCount_];
    c.weight = 0.0;
    c.cells.clear();
    const int id = static_cast<int>(componentCount_);
    double sumCos = 0.0, sumSin = 0.0;
    // The mean direction, taken again only once a cell has joined.
    bool moved = true;
    double mc = 1.0, ms = 0.0;
    auto add = [&](int cell) {
      const size_t i = static_cast<size_t>(cell);
      sumCos += cellWeight_[i] * cellCos2_[i];
      sumSin += cellWeight_[i] * cellSin2_[i];
      moved = true;
      c.weight += cellWeight_[i];
      c.cells.push_back(cell);
      cellComponent_[i] = id;
      queue_.push_back(cell);
    };
    queue_.clear();
    add(start);
    for (size_t head = 0; head < queue_.size(); ++head) {
      const int cell = queue_[head];
      const int cx = cell % gw, cy = cell / gw;
      if (moved) {
        const double norm = std::sqrt(sumCos * sumCos + sumSin * sumSin);
        mc = norm > 0.0 ? sumCos / norm : 1.0;
        ms = norm > 0.0 ? sumSin / norm : 0.0;
        moved = false;
      }
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
          const size_t n = static_cast<size_t>(ny * gw + nx);
          if (cellWeight_[n] <= 0.f || cellComponent_[n] >= 0) continue;
          if (cellCos2_[n] * mc + cellSin2_[n] * ms < minDot) continue;
          add(static_cast<int>(n));
        }
      }
    }
    c.angle = static_cast<float>(0.5 * std::atan2(sumSin, sumCos));
    ++componentCount_;
  }
}

// The strip rows a component's cells span over strip columns `range`: the
// bars' height there as the cells see it. Bars shorter than the strip's
// rows beside a dark border or text give the rows about them a share of
// their pattern; their cells end with them.

}  // namespace qcx
}  // namespace quenvale
