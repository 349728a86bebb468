// Typed zones of one-dimensional barcodes. Inside a symbol the grey
// gradients are dense and all point across the bars, so the structure
// tensor there is strong and nearly one-dimensional; text, pictures and
// single edges fail one of those tests. Gradients are taken at full
// resolution (bars of 1.4 px per module alias away in a halved frame) and
// summed on a grid of small cells, where the tests run on windows of cells
// at two scales. Cells whose bar directions agree form components, and
// each component is measured again in the frame itself along its own axis:
// the rows the bars span, the first and the last bar, and enough bars in
// between to be a symbol.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_ZONES_AVX2 1
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"
#include "reader/ReaderScanLines.h"

namespace quenvale {
namespace qcx {
namespace {
constexpr double kPi = 3.14159265358979323846;

// A component spans at least this many pixels per module the symbol must
// have (modules of 1.4 px, less what the window smears off a piece).
constexpr float kMinComponentModules = 1.1f;
// Cells of the smallest piece worth measuring: a symbol's piece of 10
// modules of 1.4 px by bars of 10 px, less the window's smear.
constexpr size_t kMinComponentCells = 20;

// Strip samples per frame pixel along the module axis: narrow modules keep
// their edges between samples.
constexpr float kStripStep = 0.5f;
// Frame pixels the strip reaches beyond the component: the tensor window
// smears a component by about half its size, and the quiet zone and the
// rows beyond the bar ends are needed around the symbol.
constexpr float kStripMarginAlong = 14.f, kStripMarginAcross = 7.f;
// A strip never exceeds this many samples along the axis or rows across
// (a symbol of 1500 px, bars of 180 px: far beyond any label a frame holds).
constexpr int kMaxStripSamples = 3000, kMaxStripRows = 200;
// Rows up to this many frame pixels beyond the bar ends show whether a
// dark column ends with the bars (a bar) or runs on (a label edge, a rail).
constexpr int kOutsideRows = 3;
// Least rise of the darkness per strip sample towards a run's maximum; a
// flatter stretch is a level of its own.
constexpr float kShoulderRise = 0.03f;
// Share of the bar contrast that makes a column dark.
constexpr float kDarkShare = 0.1f;
// Largest light gap inside a symbol, in modules: spaces are at most 4
// modules wide; the quiet zone and whatever lies beyond it are wider.
constexpr float kMaxInnerGapModules = 5.f;
// Widest bar, in modules, as measured under blur (4 modules, and the spread).
constexpr float kMaxBarModules = 8.f;
// A run at a symbol's end fainter than this share of its bars' median is no
// bar, unless it is a thin guard bar under blur: at least the second share,
// and no further than kGuardGapModules from the next bar.
constexpr float kFaintShare = 0.3f, kFaintGuardShare = 0.2f;
constexpr float kGuardGapModules = 1.2f;
// A dark block of merged narrow elements inside a symbol under blur: at
// most this wide (13 modules of 1.4 px, and the spread), and no further
// than kMergedBlockGapModules from the bars on either side.
constexpr float kMaxMergedBlockPixels = 20.f, kMergedBlockGapModules = 2.5f;
// The least a piece of a symbol found in a component shows before it is
// measured on its own: bars, and modules from its first bar to its last.
constexpr int kMinPieceBars = 4;
constexpr float kMinPieceModules = 10.f;
// Frame pixels a symbol's bar rows may reach beyond its piece's rows.
constexpr int kPieceRowsMargin = 2;
// Least prominence of a bar's darkest point, as a share of the bar
// contrast, for the module estimate; and the lower one taken where that
// finds too few: blur at the smallest modules leaves the bars' minima
// shallow, and a zone with no module estimate is never measured.
constexpr float kMinimaProminence = 0.08f, kBlurredMinimaProminence = 0.03f;
// Blur at the smallest modules merges a symbol's narrow elements into grey
// stretches, and the bars seen are fewer than a symbol holds: a symbol
// with fewer than the options' bars, but at least this many, stands where
// it is as long as the shortest symbol of the smallest modules (a Code 128
// of one character, 46 modules of 1.4 px).
constexpr int kMinBlurredBars = 5;
constexpr float kMinBlurredSymbolPixels = 64.f;
// A grating (a grille, a ribbed box, wavy stripes) spaces its bars evenly
// and draws them alike: where the bars' spacing and their widths stay
// within this share of their medians over at least kMinGratingBars, the
// pattern is no symbol. Every symbology varies one or the other (MSI
// spaces its bars every three modules, but draws them one or two wide).
constexpr float kGratingSpread = 0.3f;
constexpr int kMinGratingBars = 7;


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
__attribute__((target("avx2"))) inline WindowLanes WeightAvx2(const WindowTest& test, const float* t, const float* a,
                                                              __m256i lanes, __m256 low, __m256 high) {
  const __m256i lanes3 = _mm256_add_epi32(lanes, _mm256_add_epi32(lanes, lanes)), lanes2 = _mm256_add_epi32(lanes, lanes);
  const __m256 t0 = _mm256_i32gather_ps(t, lanes3, 4), t1 = _mm256_i32gather_ps(t + 1, lanes3, 4);
  const __m256 t2 = _mm256_i32gather_ps(t + 2, lanes3, 4);
  const __m256 a0 = _mm256_i32gather_ps(a, lanes2, 4), a1 = _mm256_i32gather_ps(a + 1, lanes2, 4);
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

__attribute__((target("avx2"))) inline __m256 GreyLanes(const uchar* p, __m256i lanes) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(p), lanes, 1),
                                             _mm256_set1_epi32(0xFF)));
}

// The cells [0, end) of a row, eight at a time: the fine test, else the
// coarse one, as MarkCells takes them. Returns where it stopped. The grey
// gathers read three bytes beyond a lane's own: `end` leaves them inside
// the rows.
__attribute__((target("avx2"))) int MarkRowAvx2(const WindowTest& fine, const WindowTest& coarse, const float* t,
                                                const float* ab, const uchar* lo, const uchar* hi, const float* ct,
                                                const float* cab, const uchar* clo, const uchar* chi, int end,
                                                float* weight, float* cos2, float* sin2) {
  const __m256i own = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), halves = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  int x = 0;
  for (; x + 8 <= end; x += 8) {
    const WindowLanes f = WeightAvx2(fine, t + 3 * x, ab + 2 * x, own, GreyLanes(lo + x, own), GreyLanes(hi + x, own));
    const int cx = x / 2;
    const WindowLanes c = WeightAvx2(coarse, ct + 3 * cx, cab + 2 * cx, halves, GreyLanes(clo + cx, halves),
                                     GreyLanes(chi + cx, halves));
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

// One zone candidate measured in an upright strip of the frame: strip x
// runs along the module axis in steps of kStripStep frame pixels, strip y
// along the bars in frame pixels.
struct Strip {
  cv::Point2f origin, axis, across;
  cv::Point2f ToFrame(float x, float y) const { return origin + axis * (x * kStripStep) + across * y; }
};

// Mean of strip rows [r0, r1] (clamped) over columns [c0, c1).
void MeanRows(const cv::Mat& strip, int r0, int r1, int c0, int c1, std::vector<float>* out) {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, strip.rows - 1);
  out->assign(static_cast<size_t>(std::max(0, c1 - c0)), 0.f);
  if (r1 < r0) return;
  for (int r = r0; r <= r1; ++r) {
    const float* p = strip.ptr<float>(r);
    for (int c = c0; c < c1; ++c) (*out)[static_cast<size_t>(c - c0)] += p[c];
  }
  const float n = 1.f / static_cast<float>(r1 - r0 + 1);
  for (float& v : *out) v *= n;
}

// The q-quantile of *values, whose order it changes: the k-th smallest
// value does not depend on the order, so a caller's list that is not read
// again is taken as it is, and one that is goes through QuantileOf.
float QuantileInPlace(std::vector<float>* values, double q) {
  if (values->empty()) return 0.f;
  const size_t k = std::min(values->size() - 1, static_cast<size_t>(q * static_cast<double>(values->size())));
  std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(k), values->end());
  return (*values)[k];
}

// The same of a list kept as it is, through a scratch copy kept by the caller.
float QuantileOf(const std::vector<float>& values, double q, std::vector<float>* scratch) {
  scratch->assign(values.begin(), values.end());
  return QuantileInPlace(scratch, q);
}

// The rows the bars span, as continuous strip rows: where the rows'
// share of the reference profile (the bars' pattern) falls to one half.
// Rows of text or paper above and below share little of it. With
// `againstColumns` the profiles are taken against each column's mean over
// the whole strip: a dark label border or rail beside the bars runs on
// through every row, and its wide darkness can outweigh the bars' pattern
// on the rows beyond the bars, which then seem to run on into the border.
// The rows are searched within strip rows `within` (first, last).
bool BarRowsOf(const cv::Mat& strip, int c0, int c1, int centreRow, float* top, float* bottom,
               std::vector<float>* ref, bool againstColumns, cv::Vec2i within) {
  // A symbol's rows sought about a centre row off the strip (a component at
  // the frame's edge) find none: the strip has no such row to compare.
  if (centreRow < 0 || centreRow >= strip.rows || c0 < 0 || c1 > strip.cols || c1 <= c0) return false;
  std::vector<float> columns;
  MeanRows(strip, centreRow - 2, centreRow + 2, c0, c1, ref);
  if (againstColumns) {
    MeanRows(strip, 0, strip.rows - 1, c0, c1, &columns);
    for (size_t i = 0; i < ref->size(); ++i) (*ref)[i] -= columns[i];
  }
  const float mean = std::accumulate(ref->begin(), ref->end(), 0.f) / static_cast<float>(std::max<size_t>(1, ref->size()));
  double norm = 0.0, offset = 0.0;
  for (size_t i = 0; i < ref->size(); ++i) {
    float& v = (*ref)[i];
    v -= mean;
    norm += static_cast<double>(v) * v;
    if (againstColumns) offset += static_cast<double>(v) * columns[i];
  }
  if (norm <= 0.0) return false;
  // The reference sums to zero, so a row's own mean drops out of its share.
  const cv::Mat reference(1, c1 - c0, CV_32F, ref->data());
  // A header on the row's own floats: the row and column views of the
  // strip would count references at every row.
  auto share = [&](int r) {
    const cv::Mat row(1, c1 - c0, CV_32F, const_cast<float*>(strip.ptr<float>(r)) + c0);
    return static_cast<float>((row.dot(reference) - offset) / norm);
  };
  constexpr float kHalf = 0.5f;
  const int first = std::max(within[0], 0), last = std::min(within[1], strip.rows - 1);
  float previous = share(centreRow);
  if (previous < kHalf) return false;
  *top = static_cast<float>(first);
  for (int r = centreRow - 1; r >= first; --r) {
    const float s = share(r);
    if (s < kHalf) {
      *top = static_cast<float>(r) + (kHalf - s) / (previous - s);
      break;
    }
    previous = s;
  }
  previous = share(centreRow);
  *bottom = static_cast<float>(last);
  for (int r = centreRow + 1; r <= last; ++r) {
    const float s = share(r);
    if (s < kHalf) {
      *bottom = static_cast<float>(r) - (kHalf - s) / (previous - s);
      break;
    }
    previous = s;
  }
  return *bottom > *top;
}

// The bar rows against the columns' darkness count only where they cut the
// rows the bars' pattern gives clearly short (a border taken in doubles
// them): elsewhere they would only add zones on texture.
constexpr float kBorderRowsShare = 0.6f;
// Every row of a strip.
const cv::Vec2i kAllRows(0, std::numeric_limits<int>::max());
bool BarRows(const cv::Mat& strip, int c0, int c1, int centreRow, float* top, float* bottom, std::vector<float>* ref,
             bool againstColumns, cv::Vec2i within) {
  if (!againstColumns) return BarRowsOf(strip, c0, c1, centreRow, top, bottom, ref, false, within);
  float plainTop = 0.f, plainBottom = 0.f;
  if (!BarRowsOf(strip, c0, c1, centreRow, &plainTop, &plainBottom, ref, false, within)) return false;
  if (!BarRowsOf(strip, c0, c1, centreRow, top, bottom, ref, true, within)) return false;
  return *bottom - *top <= kBorderRowsShare * (plainBottom - plainTop);
}

// The row of the strip with the most edge energy between columns c0 and c1,
// smoothed over five rows, among rows `within`: the middle of the bars.
int BusiestRow(const cv::Mat& strip, int c0, int c1, std::vector<float>* energy, cv::Vec2i within) {
  energy->assign(static_cast<size_t>(strip.rows), 0.f);
  if (c1 - c0 < 2) return strip.rows / 2;
  // The strip holds whole grey levels: the sums of their differences are
  // exact in floats, in any order.
  for (int r = 0; r < strip.rows; ++r) {
    const float* p = strip.ptr<float>(r);
    cv::v_float32x4 first = cv::v_setzero_f32(), second = cv::v_setzero_f32();
    int c = c0;
    for (; c + 8 < c1; c += 8) {
      first = first + cv::v_abs(cv::v_load(p + c + 1) - cv::v_load(p + c));
      second = second + cv::v_abs(cv::v_load(p + c + 5) - cv::v_load(p + c + 4));
    }
    float sum = cv::v_reduce_sum(first + second);
    for (; c + 1 < c1; ++c) sum += std::fabs(p[c + 1] - p[c]);
    (*energy)[static_cast<size_t>(r)] = sum;
  }
  int best = std::clamp(strip.rows / 2, within[0], std::max(within[0], std::min(within[1], strip.rows - 1)));
  float bestSum = -1.f;
  for (int r = std::max(2, within[0]); r + 2 < strip.rows && r <= within[1]; ++r) {
    float s = 0.f;
    for (int k = -2; k <= 2; ++k) s += (*energy)[static_cast<size_t>(r + k)];
    if (s > bestSum) {
      bestSum = s;
      best = r;
    }
  }
  return best;
}

// Dark runs of the barness profile: [begin, end) strip columns, the bars
// in it (blur merges neighbouring bars into one run; each keeps its own
// maximum), and the first and the last bar's maximum.
struct DarkRun {
  int begin = 0, end = 0;
  int bars = 0;
  int firstAt = 0, lastAt = 0;
  bool runsOn = false;  // dark beyond the bar ends too: no bar
  // Columns at least half as dark as the bar's maximum: its width. Blurred
  // narrow elements beside a bar are a grey shoulder of its run, no part
  // of the bar.
  int coreWidth = 0;
};

// Where the barness falls to half the bar's maximum on its outer side: the
// outer edge of the first or last bar, continuous strip columns.
float OuterEdge(const std::vector<float>& barness, int peakAt, bool left) {
  const float half = 0.5f * barness[static_cast<size_t>(peakAt)];
  if (left) {
    for (int c = peakAt; c > 0; --c) {
      const float a = barness[static_cast<size_t>(c)], b = barness[static_cast<size_t>(c - 1)];
      if (b < half) return static_cast<float>(c) - (a - half) / (a - b);
    }
    return 0.f;
  }
  for (int c = peakAt; c + 1 < static_cast<int>(barness.size()); ++c) {
    const float a = barness[static_cast<size_t>(c)], b = barness[static_cast<size_t>(c + 1)];
    if (b < half) return static_cast<float>(c) + (a - half) / (a - b);
  }
  return static_cast<float>(barness.size() - 1);
}

// The outer edge of a run at a symbol's end. Under blur the end's narrow
// bars merge with the wide bar beside them into one run whose outer part
// is a shoulder lower than its maximum: the edge is half the height of the
// first level the run holds from its outer side.
float EndEdge(const std::vector<float>& barness, const DarkRun& run, bool left) {
  const int step = left ? 1 : -1;
  int c = left ? run.begin : run.end - 1;
  const int stop = left ? run.lastAt : run.firstAt;
  auto at = [&](int k) { return barness[static_cast<size_t>(k)]; };
  while (c != stop) {
    const int n1 = c + step, n2 = n1 != stop ? n1 + step : n1;
    if (at(n1) - at(c) < kShoulderRise && at(n2) - at(c) < kShoulderRise) break;
    c = n1;
  }
  return OuterEdge(barness, c, left);
}

// Module estimate from the spacing of the bars' darkest points along the
// bar rows' mean profile: neighbouring bars are at least two modules apart
// and often exactly two. Only minima on dark columns count: text and
// texture beside the symbol have minima of their own.
float ModuleFromMinima(const std::vector<float>& inside, const std::vector<float>& barness, float contrast,
                       float prominenceShare) {
  std::vector<float> spacing;
  int last = -1;
  const float prominence = prominenceShare * contrast;
  for (int c = 1; c + 1 < static_cast<int>(inside.size()); ++c) {
    const float v = inside[static_cast<size_t>(c)];
    if (!(v < inside[static_cast<size_t>(c - 1)] && v <= inside[static_cast<size_t>(c + 1)])) continue;
    if (barness[static_cast<size_t>(c)] < kDarkShare) continue;
    // A real minimum: the profile rises by the prominence on both sides within 3 px.
    float leftMax = v, rightMax = v;
    for (int k = 1; k <= 6; ++k) {
      if (c - k >= 0) leftMax = std::max(leftMax, inside[static_cast<size_t>(c - k)]);
      if (c + k < static_cast<int>(inside.size())) rightMax = std::max(rightMax, inside[static_cast<size_t>(c + k)]);
    }
    if (leftMax - v < prominence || rightMax - v < prominence) continue;
    // Bars of the smallest modules are 2.8 px apart; closer minima are noise on one bar.
    if (last >= 0 && static_cast<float>(c - last) * kStripStep >= 2.5f) spacing.push_back(static_cast<float>(c - last) * kStripStep);
    last = c;
  }
  // Wide, sharp modules leave flat minima: there the narrowest elements
  // between half-contrast crossings are one module wide.
  std::vector<float> widths;
  float lastEdge = -1.f;
  for (size_t c = 1; c < barness.size(); ++c) {
    const float a = barness[c - 1] - 0.5f, b = barness[c] - 0.5f;
    if ((a < 0.f) == (b < 0.f)) continue;
    const float edge = static_cast<float>(c - 1) + a / (a - b);
    if (lastEdge >= 0.f && (edge - lastEdge) * kStripStep >= 1.2f) widths.push_back((edge - lastEdge) * kStripStep);
    lastEdge = edge;
  }
  const float fromWidths = widths.size() >= 8 ? QuantileInPlace(&widths, 0.25) : 0.f;
  if (spacing.size() < 4) return fromWidths;
  // Symbols with few narrow pairs space their bars wider than two modules:
  // the narrow elements tell then.
  const float fromMinima = 0.5f * QuantileInPlace(&spacing, 0.15);
  return fromWidths > 0.f ? std::min(fromMinima, fromWidths) : fromMinima;
}

struct MeasuredZone {
  float left = 0, right = 0;         // strip columns of the first bar's and the last bar's outer edges
  float topLeft = 0, bottomLeft = 0, topRight = 0, bottomRight = 0;  // strip rows at those columns
  float module = 0;                  // frame pixels
  int bars = 0;
  bool rowsRunOn = false;
};

// Scratch of the strip measurement.
struct StripScratch {
  std::vector<float>* profile;
  std::vector<float>* inside;
  std::vector<float>* outside;
  std::vector<float>* barness;
  std::vector<float>* sorted;  // quantiles of a list that stays as it is
};

// Dark columns of strip columns [c0, c1) on the bar rows [top, bottom]
// (*barness: 0 on paper, 1 on ink), and how dark each column stays on the
// rows just beyond the bar ends (*scratch.outside: the least darkness of
// the rows 1 to 3 px beyond either end). A label's edge or a rail beside
// the symbol runs on unbroken; a bar ends, and text above or below it
// starts only after a light gap. Returns the contrast (0 when too faint).
float Barness(const cv::Mat& strip, int c0, int c1, float top, float bottom, float minContrast,
              const StripScratch& s) {
  const int r0 = static_cast<int>(std::ceil(top + 0.5f)), r1 = static_cast<int>(std::floor(bottom - 0.5f));
  const int mid = static_cast<int>(std::lround(0.5f * (top + bottom)));
  MeanRows(strip, r0 <= r1 ? r0 : mid, r0 <= r1 ? r1 : mid, c0, c1, s.inside);
  std::vector<float>& in = *s.inside;
  const float paper = QuantileOf(in, 0.9, s.sorted), ink = QuantileInPlace(s.sorted, 0.05);
  const float contrast = paper - ink;
  if (contrast < minContrast) return 0.f;
  // The lightest of the rows beyond the ends, per column.
  std::vector<float>& light = *s.outside;
  light.assign(in.size(), -1e9f);
  bool all = true;
  for (int k = 1; k <= kOutsideRows; ++k) {
    for (int r : {static_cast<int>(std::lround(top)) - k, static_cast<int>(std::lround(bottom)) + k}) {
      if (r < 0 || r >= strip.rows) {
        all = false;
        continue;
      }
      const float* p = strip.ptr<float>(r);
      for (int c = c0; c < c1; ++c) light[static_cast<size_t>(c - c0)] = std::max(light[static_cast<size_t>(c - c0)], p[c]);
    }
  }
  s.barness->resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    (*s.barness)[i] = (paper - in[i]) / contrast;
    light[i] = all ? (paper - light[i]) / contrast : 0.f;
  }
  return contrast;
}

// Runs of dark columns, each with its bars: maxima that rise and fall by
// kBarDip (hysteresis against noise).
constexpr float kBarDip = 0.06f;
// Darkness beyond the bar ends, on both sides, that marks an edge running
// on: this share of the darkness on the bar rows, and at least the floor
// (shares of the bar contrast).
constexpr float kRunsOnShare = 0.6f, kRunsOnFloor = 0.15f;
void DarkRuns(const std::vector<float>& barness, const std::vector<float>& beyond, std::vector<DarkRun>* runs) {
  runs->clear();
  const int n = static_cast<int>(barness.size());
  auto value = [&](int c) { return barness[static_cast<size_t>(c)]; };
  // One entry per bar: a run of dark columns splits at the valleys between
  // its maxima.
  auto bar = [&](int begin, int end, int peakAt) {
    DarkRun r;
    r.begin = begin;
    r.end = end;
    r.bars = 1;
    r.firstAt = r.lastAt = peakAt;
    r.runsOn = beyond[static_cast<size_t>(peakAt)] >= std::max(kRunsOnFloor, kRunsOnShare * value(peakAt));
    const float half = 0.5f * value(peakAt);
    for (int k = begin; k < end; ++k) r.coreWidth += value(k) >= half ? 1 : 0;
    runs->push_back(r);
  };
  for (int c = 0; c < n;) {
    if (value(c) < kDarkShare) {
      ++c;
      continue;
    }
    int begin = c, peakAt = c, valleyAt = c;
    bool rising = true;
    float low = value(c), high = low;
    for (; c < n && value(c) >= kDarkShare; ++c) {
      const float v = value(c);
      if (rising) {
        if (v > high) {
          high = v;
          peakAt = c;
        } else if (v < high - kBarDip) {
          rising = false;
          low = v;
          valleyAt = c;
        }
      } else if (v < low) {
        low = v;
        valleyAt = c;
      } else if (v > low + kBarDip) {
        bar(begin, valleyAt, peakAt);
        begin = valleyAt;
        rising = true;
        high = v;
        peakAt = c;
      }
    }
    bar(begin, c, peakAt);
  }
}

struct SymbolSearch {
  const ZoneOptions& options;
  StripScratch scratch;
  std::vector<DarkRun>* runs;
  std::vector<cv::Vec2i>* groups;
};

// Groups of dark runs no further apart than the widest space inside a
// symbol: [first, last] run indices. A run whose darkness goes on beyond
// the bar ends (a label's edge, a rail) or that is wider than any bar is no
// bar and ends a group.
void GroupRuns(const std::vector<DarkRun>& runs, float maxGap, float maxBar, std::vector<cv::Vec2i>* groups) {
  groups->clear();
  const int n = static_cast<int>(runs.size());
  auto gapAfter = [&](int k) {
    return static_cast<float>(runs[static_cast<size_t>(k + 1)].begin - runs[static_cast<size_t>(k)].end);
  };
  auto edge = [&](int k) {
    const DarkRun& r = runs[static_cast<size_t>(k)];
    // A run wider than a bar is a label's edge or a rail, unless most of
    // it is a grey shoulder: the blurred narrow elements of a symbol's end.
    const int width = r.end - r.begin;
    return r.runsOn || static_cast<float>(r.coreWidth) > maxBar ||
           (static_cast<float>(width) > maxBar && width < 2 * r.coreWidth);
  };
  for (int first = 0; first < n;) {
    if (edge(first)) {
      ++first;
      continue;
    }
    int last = first;
    while (last + 1 < n && gapAfter(last) <= maxGap && !edge(last + 1)) ++last;
    groups->emplace_back(first, last);
    first = last + 1;
  }
}

// Whether runs [first, last] are bars of a grating: their spacing and
// their widths stay within kGratingSpread of their medians (a tenth of
// either list may stray: a bar cut by the strip's end, a speck).
bool IsGrating(const std::vector<DarkRun>& runs, cv::Vec2i group, std::vector<float>* scratch) {
  if (group[1] - group[0] + 1 < kMinGratingBars) return false;
  auto even = [&](float slack) {
    std::sort(scratch->begin(), scratch->end());
    const size_t n = scratch->size(), stray = n / 10;
    return (*scratch)[n - 1 - stray] - (*scratch)[stray] <= kGratingSpread * (*scratch)[n / 2] + slack;
  };
  scratch->clear();
  for (int r = group[0]; r < group[1]; ++r) {
    scratch->push_back(static_cast<float>(runs[static_cast<size_t>(r + 1)].firstAt - runs[static_cast<size_t>(r)].firstAt));
  }
  if (!even(0.f)) return false;
  scratch->clear();
  for (int r = group[0]; r <= group[1]; ++r) scratch->push_back(static_cast<float>(runs[static_cast<size_t>(r)].coreWidth));
  // Widths are whole strip columns: one column of slack.
  return even(1.f);
}

// Bars along strip columns [c0, c1) on the given bar rows, widened by a
// margin for the quiet zones: the runs (columns relative to the returned
// start) and their groups. 0 when too faint or too few bars.
int ScanBars(const cv::Mat& strip, int c0, int c1, float top, float bottom, const SymbolSearch& q, float* module) {
  const int margin = static_cast<int>(kStripMarginAlong / kStripStep);
  const int a = std::max(0, c0 - margin), b = std::min(strip.cols, c1 + margin);
  const float contrast = Barness(strip, a, b, top, bottom, static_cast<float>(q.options.minContrast), q.scratch);
  if (contrast <= 0.f) return -1;
  *module = ModuleFromMinima(*q.scratch.inside, *q.scratch.barness, contrast, kMinimaProminence);
  if (*module <= 0.f) *module = ModuleFromMinima(*q.scratch.inside, *q.scratch.barness, contrast, kBlurredMinimaProminence);
  if (*module <= 0.f) return -1;
  *module = std::max(*module, 1.f);
  DarkRuns(*q.scratch.barness, *q.scratch.outside, q.runs);
  GroupRuns(*q.runs, kMaxInnerGapModules * *module / kStripStep, kMaxBarModules * *module / kStripStep, q.groups);
  return a;
}

// One symbol whose bars lie about strip columns [c0, c1): its own bar rows,
// its bars along them, the first and the last bar, and the bar rows at both
// of its ends (symbols seen at a slant are taller at one end).
bool MeasureSymbolOnRows(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, bool againstColumns,
                         cv::Vec2i within, MeasuredZone* m, cv::Vec2f* rowsFound = nullptr) {
  const ZoneOptions& o = q.options;
  const int centreRow = BusiestRow(strip, c0, c1, q.scratch.profile, within);
  float top = 0, bottom = 0;
  if (!BarRows(strip, c0, c1, centreRow, &top, &bottom, q.scratch.profile, againstColumns, within)) return false;
  if (rowsFound != nullptr) *rowsFound = cv::Vec2f(top, bottom);
  // Bars along the whole strip: the symbol may reach beyond [c0, c1).
  float module = 0.f;
  const int start = ScanBars(strip, 0, strip.cols, top, bottom, q, &module);
  if (start < 0) return false;
  // The group that covers most of [c0, c1).
  int best = -1, bestOverlap = 0;
  for (size_t g = 0; g < q.groups->size(); ++g) {
    const cv::Vec2i& gr = (*q.groups)[g];
    const int lo = std::max(c0, start + (*q.runs)[static_cast<size_t>(gr[0])].begin);
    const int hi = std::min(c1, start + (*q.runs)[static_cast<size_t>(gr[1])].end);
    if (hi - lo > bestOverlap) {
      bestOverlap = hi - lo;
      best = static_cast<int>(g);
    }
  }
  if (best < 0) return false;
  // The symbol on the runs of group gr, if it passes.
  auto accept = [&](cv::Vec2i gr) {
  // A faint run at an end is the shading of the paper's edge or a
  // printing speck in the quiet zone, not a bar: the symbol's own bars,
  // even its narrowest, are darker; but for a guard bar of one module
  // under blur, which stands as close to the next bar as a module.
  {
    std::vector<float>& peaks = *q.scratch.profile;
    peaks.clear();
    for (int r = gr[0]; r <= gr[1]; ++r) peaks.push_back((*q.scratch.barness)[static_cast<size_t>((*q.runs)[static_cast<size_t>(r)].firstAt)]);
    const float median = QuantileInPlace(&peaks, 0.5);
    auto peakOf = [&](int r) { return (*q.scratch.barness)[static_cast<size_t>((*q.runs)[static_cast<size_t>(r)].firstAt)]; };
    // Whether the end run r, beside run `next`, is no bar.
    auto faint = [&](int r, int next) {
      if (peakOf(r) >= kFaintShare * median) return false;
      const DarkRun& a = (*q.runs)[static_cast<size_t>(std::min(r, next))];
      const DarkRun& b = (*q.runs)[static_cast<size_t>(std::max(r, next))];
      const bool guard = static_cast<float>(b.begin - a.end) * kStripStep <= kGuardGapModules * module;
      return !guard || peakOf(r) < kFaintGuardShare * median;
    };
    while (gr[0] < gr[1] && faint(gr[0], gr[0] + 1)) ++gr[0];
    while (gr[1] > gr[0] && faint(gr[1], gr[1] - 1)) --gr[1];
  }
  m->bars = 0;
  for (int r = gr[0]; r <= gr[1]; ++r) m->bars += (*q.runs)[static_cast<size_t>(r)].bars;
  m->left = static_cast<float>(start) + EndEdge(*q.scratch.barness, (*q.runs)[static_cast<size_t>(gr[0])], true);
  m->right = static_cast<float>(start) + EndEdge(*q.scratch.barness, (*q.runs)[static_cast<size_t>(gr[1])], false);
  m->module = module;
  const float length = (m->right - m->left) * kStripStep;
  // Where blur leaves fewer bars than a symbol holds, the module estimate
  // is an upper bound too (narrow elements are lost), and the length in
  // pixels is the test.
  const bool blurred = m->bars < o.minBars && m->bars >= kMinBlurredBars && length >= kMinBlurredSymbolPixels;
  if (m->bars < o.minBars && !blurred) return false;
  if (!blurred && length < static_cast<float>(o.minModules) * module) return false;
  return !IsGrating(*q.runs, gr, q.scratch.sorted);
  };
  const cv::Vec2i chosen = (*q.groups)[static_cast<size_t>(best)];
  if (!accept(chosen)) {
    // Blur merges the narrow elements about an EAN-8's middle guard into
    // one dark block wider than a bar, which splits the symbol into halves
    // too short to pass: a half is joined with the group beyond such a
    // block, where the block stands close to the bars on both sides.
    auto merged = [&](const cv::Vec2i& a, const cv::Vec2i& b) {
      if (b[0] != a[1] + 2) return false;
      const DarkRun& left = (*q.runs)[static_cast<size_t>(a[1])];
      const DarkRun& block = (*q.runs)[static_cast<size_t>(a[1] + 1)];
      const DarkRun& right = (*q.runs)[static_cast<size_t>(b[0])];
      const float close = kMergedBlockGapModules * module;
      return !block.runsOn && static_cast<float>(block.coreWidth) * kStripStep <= kMaxMergedBlockPixels &&
             static_cast<float>(block.begin - left.end) * kStripStep <= close &&
             static_cast<float>(right.begin - block.end) * kStripStep <= close;
    };
    const size_t g = static_cast<size_t>(best);
    bool found = false;
    if (g > 0 && merged((*q.groups)[g - 1], chosen)) found = accept(cv::Vec2i((*q.groups)[g - 1][0], chosen[1]));
    if (!found && g + 1 < q.groups->size() && merged(chosen, (*q.groups)[g + 1])) {
      found = accept(cv::Vec2i(chosen[0], (*q.groups)[g + 1][1]));
    }
    if (!found) return false;
  }

  // Bar rows at the two halves' middles, carried out to the ends.
  const int s0 = static_cast<int>(m->left), s1 = static_cast<int>(std::ceil(m->right)) + 1;
  const int quarter = std::max(4, (s1 - s0) / 4);
  m->topLeft = m->topRight = top;
  m->bottomLeft = m->bottomRight = bottom;
  float tl, bl, tr, br;
  if (BarRows(strip, s0, s0 + 2 * quarter, centreRow, &tl, &bl, q.scratch.profile, againstColumns, within) &&
      BarRows(strip, s1 - 2 * quarter, s1, centreRow, &tr, &br, q.scratch.profile, againstColumns, within)) {
    const float xl = static_cast<float>(s0 + quarter), xr = static_cast<float>(s1 - quarter);
    const float k0 = (m->left - xl) / (xr - xl), k1 = (m->right - xl) / (xr - xl);
    m->topLeft = tl + (tr - tl) * k0;
    m->topRight = tl + (tr - tl) * k1;
    m->bottomLeft = bl + (br - bl) * k0;
    m->bottomRight = bl + (br - bl) * k1;
  }
  const float height = 0.5f * ((m->bottomLeft - m->topLeft) + (m->bottomRight - m->topRight));
  const float length = (m->right - m->left) * kStripStep;
  return height >= static_cast<float>(o.minBarLength) && length <= static_cast<float>(o.maxAspect) * height;
}

// Whether bar rows found (top, bottom; negative: none) reach beyond strip
// rows `within`: only then does a search within them find other rows.
bool RowsBeyond(const cv::Vec2f& rows, const cv::Vec2i& within) {
  return rows[1] >= rows[0] && rows[0] >= 0.f &&
         (rows[0] < static_cast<float>(within[0]) || rows[1] > static_cast<float>(within[1]));
}

// The symbol's bar rows as the bars' pattern gives them, and where that
// finds no symbol (a dark border beside the bars taken into the rows),
// against the columns' own darkness; last, the rows searched only within
// the rows of the piece it was found from. A piece whose rows ran on to the
// end of the rows searched took in a border: its symbol is measured
// against the columns' darkness first.
bool MeasureSymbol(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, cv::Vec2i pieceRows, bool bordered,
                   MeasuredZone* m) {
  cv::Vec2f plain(-1.f, -1.f);
  if (MeasureSymbolOnRows(strip, c0, c1, q, bordered, kAllRows, m, bordered ? nullptr : &plain) ||
      MeasureSymbolOnRows(strip, c0, c1, q, !bordered, kAllRows, m, bordered ? &plain : nullptr)) {
    return true;
  }
  // Rows that stayed within the piece's are found alike within them.
  return RowsBeyond(plain, pieceRows) && MeasureSymbolOnRows(strip, c0, c1, q, false, pieceRows, m);
}

// Pieces of symbols in strip columns [c0, c1), left to right: bar rows
// about the busiest row, and the groups of bars along them. A piece may be
// a part of a symbol the component held only in part (wide modules leave
// gaps between components): each is measured again in a strip of its own.
// Returns the bars of the runs that ran on beyond the bar rows.
int FindSymbolsOnRows(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, bool againstColumns,
                      cv::Vec2i within, std::vector<MeasuredZone>* symbols, cv::Vec2f* rowsFound = nullptr) {
  const int centreRow = BusiestRow(strip, c0, c1, q.scratch.profile, within);
  float top = 0, bottom = 0;
  if (!BarRows(strip, c0, c1, centreRow, &top, &bottom, q.scratch.profile, againstColumns, within)) return 0;
  if (rowsFound != nullptr) *rowsFound = cv::Vec2f(top, bottom);
  float module = 0.f;
  const int start = ScanBars(strip, c0, c1, top, bottom, q, &module);
  if (start < 0) return 0;
  int runOn = 0;
  for (const DarkRun& r : *q.runs) runOn += r.runsOn ? r.bars : 0;
  auto runsOnRows = [&](float t, float b) {
    return t <= static_cast<float>(std::max(within[0], 0)) ||
           b >= static_cast<float>(std::min(within[1], strip.rows - 1));
  };
  const size_t first = symbols->size();
  for (const cv::Vec2i& g : *q.groups) {
    MeasuredZone m;
    for (int r = g[0]; r <= g[1]; ++r) m.bars += (*q.runs)[static_cast<size_t>(r)].bars;
    m.left = static_cast<float>(start) + EndEdge(*q.scratch.barness, (*q.runs)[static_cast<size_t>(g[0])], true);
    m.right = static_cast<float>(start) + EndEdge(*q.scratch.barness, (*q.runs)[static_cast<size_t>(g[1])], false);
    if (m.bars < kMinPieceBars || (m.right - m.left) * kStripStep < kMinPieceModules * module) continue;
    m.topLeft = m.topRight = top;
    m.bottomLeft = m.bottomRight = bottom;
    m.module = module;
    m.rowsRunOn = runsOnRows(top, bottom);
    symbols->push_back(m);
  }
  // The busiest row lies on the piece with the most bars; labels beside it
  // need not stand in line with it, and a piece beside it takes the rows
  // of its own bars where they are as tall as a symbol's (its strip of its
  // own is placed on them).
  size_t most = first;
  for (size_t k = first; k < symbols->size(); ++k) most = (*symbols)[k].bars > (*symbols)[most].bars ? k : most;
  for (size_t k = first; k < symbols->size(); ++k) {
    MeasuredZone& m = (*symbols)[k];
    if (k == most) continue;
    const int p0 = std::max(0, static_cast<int>(m.left));
    const int p1 = std::min(strip.cols, static_cast<int>(std::ceil(m.right)) + 1);
    const int pieceRow = BusiestRow(strip, p0, p1, q.scratch.profile, within);
    float t = 0.f, b = 0.f;
    if (!BarRows(strip, p0, p1, pieceRow, &t, &b, q.scratch.profile, againstColumns, within) ||
        b - t < static_cast<float>(q.options.minBarLength)) {
      continue;
    }
    m.topLeft = m.topRight = t;
    m.bottomLeft = m.bottomRight = b;
    m.rowsRunOn = runsOnRows(t, b);
  }
  return runOn;
}

// The pieces on the bar rows as the bars' pattern gives them, and where
// that finds none but a symbol's worth of bars that run on beyond those
// rows (into a border taken in), on the rows measured against the
// columns' own darkness.
void FindSymbols(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, cv::Vec2i cellRows,
                 std::vector<MeasuredZone>* symbols) {
  const size_t before = symbols->size();
  cv::Vec2f plain(-1.f, -1.f);
  const int runOn = FindSymbolsOnRows(strip, c0, c1, q, false, kAllRows, symbols, &plain);
  if (symbols->size() == before && runOn >= q.options.minBars) {
    FindSymbolsOnRows(strip, c0, c1, q, true, kAllRows, symbols);
  }
  if (symbols->size() == before && RowsBeyond(plain, cellRows)) {
    FindSymbolsOnRows(strip, c0, c1, q, false, cellRows, symbols);
  }
}


// Samples the frame into an upright strip: strip (x, y) is frame pixel
// origin + x kStripStep axis + y across, for the axis at `angle` (radians
// across the bars), starting at u0 along the axis and v0 across it.
// The strips are views into stores kept by the finder (*store); bilinear,
// the grey levels of cv::warpAffine's strip to the bit.
Strip WarpStrip(const cv::Mat& grey, float angle, float u0, float v0, int cols, int rows, std::vector<int>* deltas,
                cv::Mat* store, cv::Mat* strip) {
  ShapeView(rows, cols, CV_32FC1, store, strip);
  Strip st;
  st.axis = cv::Point2f(std::cos(angle), std::sin(angle));
  st.across = cv::Point2f(-st.axis.y, st.axis.x);
  st.origin = st.axis * u0 + st.across * v0;
  const cv::Matx23f toFrame(st.axis.x * kStripStep, st.across.x, st.origin.x, st.axis.y * kStripStep, st.across.y,
                            st.origin.y);
  WarpLinear(grey, toFrame, deltas, strip);
  return st;
}

// The bars' slant in a strip (frame pixels along the axis per pixel along
// the bars): the shift that best aligns the profile of the bars' upper half
// with that of their lower half.
float BarSlant(const cv::Mat& strip, const MeasuredZone& m, std::vector<float>* upper, std::vector<float>* lower) {
  const int c0 = std::max(0, static_cast<int>(m.left)), c1 = std::min(strip.cols, static_cast<int>(std::ceil(m.right)) + 1);
  const float top = 0.5f * (m.topLeft + m.topRight), bottom = 0.5f * (m.bottomLeft + m.bottomRight);
  const float mid = 0.5f * (top + bottom);
  const int u0 = static_cast<int>(std::ceil(top + 1.f)), u1 = static_cast<int>(std::floor(mid - 1.f));
  const int l0 = static_cast<int>(std::ceil(mid + 1.f)), l1 = static_cast<int>(std::floor(bottom - 1.f));
  if (u1 < u0 || l1 < l0 || c1 - c0 < 16) return 0.f;
  MeanRows(strip, u0, u1, c0, c1, upper);
  MeanRows(strip, l0, l1, c0, c1, lower);
  const float apart = 0.5f * static_cast<float>(l0 + l1 - u0 - u1);
  constexpr int kMaxShift = 8;  // samples: bars turned by up to about 15 degrees against the strip
  const int n = c1 - c0;
  double score[2 * kMaxShift + 1];
  for (int d = -kMaxShift; d <= kMaxShift; ++d) {
    double sum = 0.0;
    for (int i = kMaxShift; i + kMaxShift < n; ++i) {
      sum -= std::fabs((*lower)[static_cast<size_t>(i + d)] - (*upper)[static_cast<size_t>(i)]);
    }
    score[d + kMaxShift] = sum;
  }
  int best = 0;
  for (int d = -kMaxShift; d <= kMaxShift; ++d) {
    if (score[d + kMaxShift] > score[best + kMaxShift]) best = d;
  }
  float shift = static_cast<float>(best);
  if (best > -kMaxShift && best < kMaxShift) {
    const double a = score[best + kMaxShift - 1], b = score[best + kMaxShift], c = score[best + kMaxShift + 1];
    const double denom = a - 2.0 * b + c;
    if (denom < 0.0) shift += static_cast<float>(0.5 * (a - c) / denom);
  }
  return shift * kStripStep / apart;
}

// Degrees between two directions across bars, [0, 90].
float DegreesApart(float a, float b) {
  const float d = std::fmod(std::fabs(a - b), 180.f);
  return std::min(d, 180.f - d);
}

// The bars of one symbol run one way: a zone whose bars cross another's
// (stripes beside a label, measured along the label's bars) is no piece of
// it and holds none of its pieces. Degrees, beyond a component's spread
// and a piece's slant.
constexpr float kSameSymbolDegrees = 20.f;

// Whether p lies in a zone found before whose bars run as `degrees` says
// (the direction across them, as BarcodeZone::angle).
bool InsideZone(const cv::Point2f& p, float degrees, const std::vector<BarcodeZone>& zones) {
  for (const BarcodeZone& z : zones) {
    if (DegreesApart(z.angle, degrees) > kSameSymbolDegrees) continue;
    const std::vector<cv::Point2f> quad(z.corners.begin(), z.corners.end());
    if (cv::pointPolygonTest(quad, p, false) >= 0) return true;
  }
  return false;
}
}  // namespace

std::array<cv::Point, 4> OrderCornersClockwise(const std::array<cv::Point2f, 4>& corners, int width, int height) {
  cv::Point2f centre(0, 0);
  for (const cv::Point2f& p : corners) centre += p * 0.25f;
  std::array<cv::Point2f, 4> sorted = corners;
  // With y down, a growing angle from the x axis turns clockwise on screen.
  std::sort(sorted.begin(), sorted.end(), [&](const cv::Point2f& a, const cv::Point2f& b) {
    return std::atan2(a.y - centre.y, a.x - centre.x) < std::atan2(b.y - centre.y, b.x - centre.x);
  });
  size_t first = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (sorted[i].x + sorted[i].y < sorted[first].x + sorted[first].y) first = i;
  }
  std::array<cv::Point, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f& p = sorted[(first + i) % 4];
    out[i] = cv::Point(std::clamp(static_cast<int>(std::lround(p.x)), 0, width - 1),
                       std::clamp(static_cast<int>(std::lround(p.y)), 0, height - 1));
  }
  return out;
}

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

// The finder's grids, strips and lists, kept between frames.
struct ZoneFinder::Buffers {
  void SumCells(const cv::Mat& grey, int cellSize);
  void MarkCells(const ZoneOptions& options);
  void GrowComponents(const ZoneOptions& options);
  void RefineComponents(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones);
  // A symbol found in a component's strip, measured again in a strip of its
  // own along its bars' exact direction.
  bool MeasureAgain(const cv::Mat& grey, const Strip& strip, const MeasuredZone& symbol, const ZoneOptions& options,
                    BarcodeZone* zone);
  void AddZone(const BarcodeZone& zone, const ZoneOptions& options, std::vector<BarcodeZone>* zones);
  struct Component;
  static cv::Vec2i CellRows(const Component& comp, const Strip& st, cv::Vec2i range, float cellSide, int gridWidth);

  // Per cell: gradient products (xx, yy, xy), absolute gradients (x, y) and
  // the grey range; then the window sums at the fine and the coarse scale.
  // The grids and the per-cell lists come from the scratch store.
  cv::Mat cellTensor_ = ScratchMat(), cellAbs_ = ScratchMat(), cellLow_ = ScratchMat(), cellHigh_ = ScratchMat();
  cv::Mat fineTensor_ = ScratchMat(), fineAbs_ = ScratchMat(), fineLow_ = ScratchMat(), fineHigh_ = ScratchMat();
  cv::Mat coarseCells_ = ScratchMat(), coarseAbsCells_ = ScratchMat(), coarseTensor_ = ScratchMat(),
          coarseAbs_ = ScratchMat(), coarseLow_ = ScratchMat(), coarseHigh_ = ScratchMat(),
          coarseLowCells_ = ScratchMat(), coarseHighCells_ = ScratchMat();
  std::vector<int> colSums_, cellSums_;
  std::vector<double> boxSums_;  // the window means' row sums
  std::vector<short> gradX_, gradY_;
  std::vector<uchar> colLow_, colHigh_;
  // Candidate cells: doubled direction across the bars (cos 2a, sin 2a),
  // weight (0: no candidate), component.
  ScratchVector<float> cellCos2_, cellSin2_, cellWeight_;
  ScratchVector<int> cellComponent_;
  std::vector<int> queue_;
  struct Component {
    float angle = 0.f;  // radians across the bars
    double weight = 0.0;
    std::vector<int> cells;
  };
  std::vector<Component> components_;  // the first componentCount_ are the frame's
  size_t componentCount_ = 0;
  // Strip of one component, its profiles, and the symbols along it.
  cv::Mat stripFloat_, symbolStripFloat_, spareStripFloat_;
  cv::Mat stripStore_ = ScratchMat(), symbolStripStore_ = ScratchMat(), spareStripStore_ = ScratchMat();  // their pixels
  std::vector<int> warpDeltas_;
  std::vector<float> profile_, inside_, outside_, barness_, sorted_;
  std::vector<cv::Vec2i> ranges_, groups_;
  std::vector<DarkRun> runs_;
  std::vector<MeasuredZone> symbols_;
};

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
cv::Vec2i ZoneFinder::Buffers::CellRows(const Component& comp, const Strip& st, cv::Vec2i range, float s, int gw) {
  float lo = 1e30f, hi = -1e30f;
  for (int cell : comp.cells) {
    const cv::Point2f p((static_cast<float>(cell % gw) + 0.5f) * s, (static_cast<float>(cell / gw) + 0.5f) * s);
    const cv::Point2f d = p - st.origin;
    const float col = d.dot(st.axis) / kStripStep;
    if (col < static_cast<float>(range[0]) || col >= static_cast<float>(range[1])) continue;
    const float row = d.dot(st.across);
    lo = std::min(lo, row);
    hi = std::max(hi, row);
  }
  if (hi < lo) return kAllRows;
  return cv::Vec2i(static_cast<int>(std::floor(lo - 0.5f * s)), static_cast<int>(std::ceil(hi + 0.5f * s)));
}

void ZoneFinder::Buffers::RefineComponents(const cv::Mat& grey, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  const int gw = cellTensor_.cols;
  const float s = static_cast<float>(o.cellSize);
  // Heaviest components first; each is measured at most once.
  std::vector<size_t> order(componentCount_);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return components_[a].weight > components_[b].weight; });
  const SymbolSearch search{o, StripScratch{&profile_, &inside_, &outside_, &barness_, &sorted_}, &runs_, &groups_};
  const size_t maxTries = 4 * o.maxZones;
  for (size_t k = 0; k < order.size() && k < maxTries && zones->size() < o.maxZones; ++k) {
    const Component& comp = components_[order[k]];
    if (comp.cells.size() < kMinComponentCells) continue;
    // 1. The component's extent along its axes, frame pixels.
    const cv::Point2f axis(std::cos(comp.angle), std::sin(comp.angle)), across(-axis.y, axis.x);
    float u0 = 1e30f, u1 = -1e30f, v0 = 1e30f, v1 = -1e30f;
    for (int cell : comp.cells) {
      const cv::Point2f p((static_cast<float>(cell % gw) + 0.5f) * s, (static_cast<float>(cell / gw) + 0.5f) * s);
      u0 = std::min(u0, p.dot(axis)); u1 = std::max(u1, p.dot(axis));
      v0 = std::min(v0, p.dot(across)); v1 = std::max(v1, p.dot(across));
    }
    // Too short across the bars for a symbol of the smallest modules
    // (1.4 px), or along them for its bars: a single edge, a line of text.
    if (u1 - u0 + 2.f * s < kMinComponentModules * static_cast<float>(o.minModules)) continue;
    if (v1 - v0 + 2.f * s < static_cast<float>(o.minBarLength)) continue;

    // 2. The strip around it.
    const int cols = std::min(kMaxStripSamples, static_cast<int>((u1 - u0 + 2.f * kStripMarginAlong) / kStripStep) + 1);
    const int rows = std::min(kMaxStripRows, static_cast<int>(v1 - v0 + 2.f * kStripMarginAcross) + 1);
    const Strip st = WarpStrip(grey, comp.angle, u0 - kStripMarginAlong, v0 - kStripMarginAcross, cols, rows, &warpDeltas_,
                               &stripStore_, &stripFloat_);

    // 3. Symbols along the strip. Labels side by side may share a
    //    component: the columns no symbol took are searched again, on
    //    their own bar rows. The first columns are the component's inner
    //    ones: the label's edges and rails beside a symbol run on past its bars.
    const int inner = static_cast<int>((kStripMarginAlong + 1.5f * s) / kStripStep);
    ranges_.assign(1, cv::Vec2i(std::min(inner, cols / 3), std::max(cols - inner, cols - cols / 3)));
    const int minRange = static_cast<int>(static_cast<float>(o.minModules) * 1.2f / kStripStep);
    for (int pass = 0; pass < 6 && !ranges_.empty(); ++pass) {
      const cv::Vec2i range = ranges_.back();
      ranges_.pop_back();
      symbols_.clear();
      FindSymbols(stripFloat_, range[0], range[1], search, CellRows(comp, st, range, s, gw), &symbols_);
      int from = range[0];
      for (const MeasuredZone& m : symbols_) {
        if (static_cast<int>(m.left) - from >= minRange) ranges_.emplace_back(from, static_cast<int>(m.left));
        from = std::max(from, static_cast<int>(std::ceil(m.right)));
        // A piece of a symbol found before (from another piece) is not
        // measured again.
        const cv::Point2f centre = st.ToFrame(0.5f * (m.left + m.right), 0.25f * (m.topLeft + m.topRight + m.bottomLeft + m.bottomRight));
        if (InsideZone(centre, static_cast<float>(comp.angle * 180.0 / kPi), *zones)) continue;
        BarcodeZone zone;
        if (MeasureAgain(grey, st, m, o, &zone)) AddZone(zone, o, zones);
      }
      if (!symbols_.empty() && range[1] - from >= minRange) ranges_.emplace_back(from, range[1]);
    }
  }
}


bool ZoneFinder::Buffers::MeasureAgain(const cv::Mat& grey, const Strip& first, const MeasuredZone& symbol,
                                      const ZoneOptions& o, BarcodeZone* zone) {
  const SymbolSearch search{o, StripScratch{&profile_, &inside_, &outside_, &barness_, &sorted_}, &runs_, &groups_};
  // Each round measures the symbol in a strip of its own; a symbol that
  // reaches the strip's end (the component held only a part of it) is
  // measured once more in a longer strip.
  Strip st = first;
  MeasuredZone m = symbol;
  const cv::Mat* source = &stripFloat_;
  cv::Mat* buffers[2] = {&symbolStripFloat_, &spareStripFloat_};
  cv::Mat* stores[2] = {&symbolStripStore_, &spareStripStore_};
  float angle = 0.f;
  for (int round = 0; round < 3; ++round) {
    // 1. The bars' own direction: the strip's across direction turned by their slant.
    const float slant = BarSlant(*source, m, &profile_, &inside_);
    cv::Point2f across = st.across + st.axis * slant;
    across *= 1.f / std::sqrt(across.dot(across));
    angle = std::atan2(-across.x, across.y);

    // 2. A strip of the symbol along that direction, with room for the
    //    quiet zones, the rows beyond the bar ends, and a part the
    //    component may have missed.
    const float top = 0.5f * (m.topLeft + m.topRight), bottom = 0.5f * (m.bottomLeft + m.bottomRight);
    const cv::Point2f centre = st.ToFrame(0.5f * (m.left + m.right), 0.5f * (top + bottom));
    const float halfLength = 0.5f * (m.right - m.left) * kStripStep, halfHeight = 0.5f * (bottom - top);
    const cv::Point2f axis(std::cos(angle), std::sin(angle)), bars(-axis.y, axis.x);
    // The first round looks a little beyond the piece; a later one, for a
    // symbol that reached the strip's end, as far again as the symbol is long.
    const float along = kStripMarginAlong + (round == 0 ? 0.3f : 1.f) * halfLength;
    const int cols = std::min(kMaxStripSamples, static_cast<int>(2.f * (halfLength + along) / kStripStep) + 1);
    const int rows = std::min(kMaxStripRows, static_cast<int>(2.f * (halfHeight + kStripMarginAcross)) + 1);
    cv::Mat* target = buffers[round % 2];
    const Strip own = WarpStrip(grey, angle, centre.dot(axis) - halfLength - along,
                                centre.dot(bars) - halfHeight - kStripMarginAcross, cols, rows, &warpDeltas_,
                                stores[round % 2], target);
    const int c0 = static_cast<int>(along / kStripStep);
    MeasuredZone again;
    // The piece's own rows, a little wider, where the rows about it take in more.
    const int pieceMargin = static_cast<int>(kStripMarginAcross) - kPieceRowsMargin;
    if (!MeasureSymbol(*target, c0, cols - c0, search, cv::Vec2i(pieceMargin, rows - 1 - pieceMargin), symbol.rowsRunOn,
                       &again)) {
      // A small symbol under blur fails its tests on the part of it the
      // first strip holds (its bars seen are too few): where the bars
      // measured ran to the strip's end, it is measured once more in the
      // longer strip.
      const float end = kStripMarginAlong / kStripStep;
      const bool cut = again.right > again.left && (again.left < end || again.right > static_cast<float>(cols) - end);
      if (round == 0 && cut) continue;
      return false;
    }
    st = own;
    m = again;
    source = target;
    const float end = kStripMarginAlong / kStripStep;
    if (m.left > end && m.right < static_cast<float>(cols) - end) break;
  }

  // 3. The zone in frame pixels.
  const std::array<cv::Point2f, 4> corners = {st.ToFrame(m.left, m.topLeft), st.ToFrame(m.right, m.topRight),
                                              st.ToFrame(m.right, m.bottomRight), st.ToFrame(m.left, m.bottomLeft)};
  zone->corners = OrderCornersClockwise(corners, grey.cols, grey.rows);
  float degrees = static_cast<float>(angle * 180.0 / kPi);
  while (degrees < 0.f) degrees += 180.f;
  while (degrees >= 180.f) degrees -= 180.f;
  zone->angle = degrees;
  zone->moduleSize = std::max(1, static_cast<int>(std::lround(m.module)));
  return true;
}

// Adds a zone; where it and one found before whose bars run the same way
// hold each other's centre, the larger stays (a piece of a symbol against
// the whole of it).
void ZoneFinder::Buffers::AddZone(const BarcodeZone& zone, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  auto centreOf = [](const BarcodeZone& z) {
    cv::Point2f c(0, 0);
    for (const cv::Point& p : z.corners) c += cv::Point2f(p) * 0.25f;
    return c;
  };
  auto quadOf = [](const BarcodeZone& z) { return std::vector<cv::Point2f>(z.corners.begin(), z.corners.end()); };
  const std::vector<cv::Point2f> quad = quadOf(zone);
  const cv::Point2f centre = centreOf(zone);
  const double area = cv::contourArea(quad);
  for (BarcodeZone& z : *zones) {
    if (DegreesApart(z.angle, zone.angle) > kSameSymbolDegrees) continue;
    const std::vector<cv::Point2f> other = quadOf(z);
    if (cv::pointPolygonTest(other, centre, false) < 0 && cv::pointPolygonTest(quad, centreOf(z), false) < 0) continue;
    if (area > cv::contourArea(other)) z = zone;
    return;
  }
  if (zones->size() >= o.maxZones) return;
  zones->push_back(zone);
}

void ZoneFinder::Find(const cv::Mat& grey, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  zones->clear();
  // A frame narrower than a symbol's bars holds no zone (and gives the
  // grids nothing to work on).
  if (o.cellSize < 1 || grey.empty() || grey.type() != CV_8UC1 || grey.cols < 3 * o.cellSize ||
      grey.rows < 3 * o.cellSize) {
    return;
  }
  Buffers& b = *buffers_;
  b.SumCells(grey, o.cellSize);
  b.MarkCells(o);
  b.GrowComponents(o);
  b.RefineComponents(grey, o, zones);
}

void FindBarcodeZones(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones) {
  ZoneFinder finder;
  finder.Find(grey, options, zones);
}

}  // namespace qcx
}  // namespace quenvale
