#include "reader/ReaderScanLines.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The localizer may cut the guard bars or the quiet zone short, and under
// blur it keeps only a part of a symbol: the strip reaches this many modules
// beyond the zone's ends (the symbologies' quiet zones are 7 to 10 modules),
// or as far again as the zone is long, whichever is more, so that a line
// runs on to the symbol's real quiet zone or to the frame's edge (a zone that
// holds a piece of a symbol is decoded with the pieces beside it) ...
constexpr float kMarginModules = 12.f;
// A row beyond the reading rows belongs to the bars only where it correlates
// this well with their pattern.
constexpr double kMinBarCorrelation = 0.6;
constexpr float kMarginZoneLengths = 0.5f;
// ... and never less than this many frame pixels.
constexpr float kMinMarginPixels = 8.f;
// Bars run on beyond the zone's sides by up to this share of its height
// (at least kMinSideMarginPixels): the quad spans the bars, not the zone.
// The scan lines only read the zone's own rows (and this many beside them,
// for the rows a line averages).
constexpr int kLineRowMargin = 2;
constexpr float kSideMarginShare = 0.35f;
constexpr float kMinSideMarginPixels = 4.f;
// Longest strip, frame pixels: bounds the work of a zone the localizer got
// wrong (a 1280-pixel frame is crossed at most once).
constexpr float kMaxStripLength = 2048.f;
// Columns per module: four keep an element of one module four samples wide,
// enough for its edges to be placed to a tenth of a module; the step stays
// within 0.25 to 0.5 frame pixels.
constexpr float kSamplesPerModule = 4.f;
constexpr float kMinStep = 0.25f, kMaxStep = 0.5f;

// The long window holds a bar and a space of the widest element (4
// modules): it sets the contrast and middle of the neighbourhood.
constexpr float kLongWindowModules = 5.f;
// A neighbourhood with less than this share of the line's contrast has no
// bars (quiet zone, background): the line's middle stands for its middle.
constexpr float kMinContrastShare = 0.25f;
// An extremum stands out from its neighbours by this share of the
// neighbourhood's contrast, this share of the line's, and this many grey
// levels: blurred narrow elements keep a fifth of the contrast or more,
// noise averaged over the rows of a line stays below.
constexpr float kBandShare = 0.08f;
constexpr float kLineBandShare = 0.03f;
constexpr float kMinBandLevels = 3.f;
// Pull of an edge's level from the middle of its own two extrema towards
// the neighbourhood's middle. The own middle alone centres a run of narrow
// elements but widens an isolated one (a thin border beside a quiet zone is
// cut near the paper's level); the pull halves that.
constexpr float kMidPull = 0.5f;
// The neighbourhood of an edge: this many extrema on either side of its
// own two. Wider, a dark rail or border beyond the quiet zone pulls the
// last characters' edges (its black is far darker than a blurred narrow bar).
constexpr size_t kNeighbourExtrema = 2;
// Sharpened pass: unsharp mask with a Gaussian of this many modules, added
// with this gain.
constexpr float kSharpenSigmaModules = 0.6f;
constexpr float kSharpenGain = 1.2f;

// Bicubic sampling in fixed point: positions in 1/32 pixel, a table of 16
// weights of 15 bits per position, weights that sum to exactly one. These
// are OpenCV's own (the cubic of a = -0.75, rounded, the rounding error put
// on the largest or smallest middle weight), so the strips are those of
// cv::warpAffine to the bit; the tests compare the two.
constexpr int kCubicSteps = 32;
constexpr int kCubicBits = 15;
constexpr int kPositionBits = 10;  // of the positions before they are cut to 1/32

struct alignas(32) CubicTable {
  short weights[kCubicSteps * kCubicSteps][16];  // [fy * 32 + fx][row * 4 + column]
};

void CubicTaps(float x, float* c) {
  const float a = -0.75f;
  c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
  c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
  c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
  c[3] = 1.f - c[0] - c[1] - c[2];
}

CubicTable MakeCubicTable() {
  CubicTable t{};
  float taps[kCubicSteps * 4];
  for (int i = 0; i < kCubicSteps; ++i) CubicTaps(static_cast<float>(i) * (1.f / kCubicSteps), taps + 4 * i);
  constexpr int one = 1 << kCubicBits;
  for (int i = 0; i < kCubicSteps; ++i) {
    for (int j = 0; j < kCubicSteps; ++j) {
      short* w = t.weights[i * kCubicSteps + j];
      int sum = 0;
      for (int k1 = 0; k1 < 4; ++k1) {
        for (int k2 = 0; k2 < 4; ++k2) {
          w[k1 * 4 + k2] = cv::saturate_cast<short>(taps[i * 4 + k1] * taps[j * 4 + k2] * one);
          sum += w[k1 * 4 + k2];
        }
      }
      if (sum == one) continue;
      int most = 10, least = 10;  // among the four middle weights
      for (int k1 = 2; k1 < 4; ++k1) {
        for (int k2 = 2; k2 < 4; ++k2) {
          if (w[k1 * 4 + k2] < w[least]) least = k1 * 4 + k2;
          else if (w[k1 * 4 + k2] > w[most]) most = k1 * 4 + k2;
        }
      }
      const int diff = sum - one;
      short& fix = diff < 0 ? w[most] : w[least];
      fix = static_cast<short>(fix - diff);
    }
  }
  return t;
}

const CubicTable& Cubic() {
  static const CubicTable table = MakeCubicTable();
  return table;
}

// Grey levels between the light and dark ends of a profile: the 10th and
// 90th percentiles, robust to a few noisy pixels.
void ProfileRange(const std::vector<float>& profile, std::vector<float>* scratch, float* lo, float* hi) {
  if (profile.empty()) {
    *lo = *hi = 0.f;
    return;
  }
  scratch->assign(profile.begin(), profile.end());
  std::vector<float>& values = *scratch;
  const size_t k10 = values.size() / 10, k90 = values.size() - 1 - values.size() / 10;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k10), values.end());
  *lo = values[k10];
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k90), values.end());
  *hi = values[k90];
}

// The same percentiles of a profile of row sums times `scale` (sums of
// 8-bit rows): counted in a histogram of the sums, which orders them as
// their values, in one pass.
void SumProfileRange(const std::vector<int>& sums, int maxSum, float scale, std::vector<int>* counts, float* lo,
                     float* hi) {
  counts->assign(static_cast<size_t>(maxSum) + 1, 0);
  int* c = counts->data();
  for (int v : sums) ++c[v];
  const size_t n = sums.size(), k10 = n / 10, k90 = n - 1 - n / 10;
  size_t seen = 0;
  int v = 0;
  for (; seen + static_cast<size_t>(c[v]) <= k10; ++v) seen += static_cast<size_t>(c[v]);
  *lo = static_cast<float>(v) * scale;
  for (; seen + static_cast<size_t>(c[v]) <= k90; ++v) seen += static_cast<size_t>(c[v]);
  *hi = static_cast<float>(v) * scale;
}

// Smallest and largest value within `radius` samples of every sample (the
// window clipped to the profile). Blocks of the window's length over the
// profile padded by `radius` on both sides: a window spans the end of one
// block and the start of the next, so its extreme is that of a running
// extreme from the block's end and one from the next block's start (linear
// in the length, and without the branches of a queue).
void RunningExtremes(const std::vector<float>& p, int radius, std::vector<float>* lo, std::vector<float>* hi,
                     std::vector<float>* padded, std::vector<float>* prefix) {
  const int n = static_cast<int>(p.size());
  const int w = 2 * radius + 1, total = n + 2 * radius;
  lo->resize(p.size());
  hi->resize(p.size());
  // Both extremes in the same loops: two chains of comparisons that do not
  // wait for each other.
  padded->resize(2 * static_cast<size_t>(total));
  prefix->resize(2 * static_cast<size_t>(total));
  float* extLo = padded->data();
  float* extHi = extLo + total;
  float* gLo = prefix->data();
  float* gHi = gLo + total;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  std::fill(extLo, extLo + radius, kInfinity);
  std::copy(p.begin(), p.end(), extLo + radius);
  std::fill(extLo + radius + n, extLo + total, kInfinity);
  std::fill(extHi, extHi + radius, -kInfinity);
  std::copy(p.begin(), p.end(), extHi + radius);
  std::fill(extHi + radius + n, extHi + total, -kInfinity);
  float* outLo = lo->data();
  float* outHi = hi->data();
  // The running extremes stay in registers: read back from the stores,
  // each step would wait for the one before to reach memory.
  for (int b0 = 0; b0 < total; b0 += w) {
    const int b1 = std::min(b0 + w, total);
    float runLo = extLo[b0], runHi = extHi[b0];
    gLo[b0] = runLo;
    gHi[b0] = runHi;
    for (int j = b0 + 1; j < b1; ++j) {
      runLo = std::min(runLo, extLo[j]);
      runHi = std::max(runHi, extHi[j]);
      gLo[j] = runLo;
      gHi[j] = runHi;
    }
  }
  for (int b0 = (total - 1) / w * w; b0 >= 0; b0 -= w) {
    const int b1 = std::min(b0 + w, total);
    float hLo = extLo[b1 - 1], hHi = extHi[b1 - 1];
    for (int j = b1 - 1; j >= b0; --j) {
      hLo = std::min(hLo, extLo[j]);
      hHi = std::max(hHi, extHi[j]);
      if (j < n) {
        outLo[j] = std::min(hLo, gLo[j + 2 * radius]);
        outHi[j] = std::max(hHi, gHi[j + 2 * radius]);
      }
    }
  }
}

// Averages rows [row - halfRows, row + halfRows] of the strip; *sums gets
// the rows' sums, *scale the factor from a sum to the mean, and the
// returned value is the largest sum the rows can have.
int ReadProfile(const cv::Mat& pixels, int row, int halfRows, std::vector<float>* profile, std::vector<int>* sums,
                float* scale) {
  const int first = std::max(0, row - halfRows), last = std::min(pixels.rows - 1, row + halfRows);
  const size_t n = static_cast<size_t>(pixels.cols);
  sums->assign(n, 0);
  int* sum = sums->data();
  for (int y = first; y <= last; ++y) {
    const uchar* p = pixels.ptr<uchar>(y);
    for (size_t x = 0; x < n; ++x) sum[x] += p[x];
  }
  // Sums of whole grey levels are exact in floats: the means are those of
  // summing the rows as floats.
  // The factor in a local: through the pointer, every store to the
  // profile could change it.
  const float factor = 1.f / static_cast<float>(last - first + 1);
  *scale = factor;
  profile->resize(n);
  float* out = profile->data();
  for (size_t x = 0; x < n; ++x) out[x] = static_cast<float>(sum[x]) * factor;
  return 255 * std::max(0, last - first + 1);
}

// p + gain (p - G p): narrow elements regain the contrast blur took.
void Sharpen(std::vector<float>* p, float sigmaSamples, std::vector<float>* scratch, std::vector<float>* taps) {
  const int radius = std::max(1, static_cast<int>(std::ceil(3.f * sigmaSamples)));
  std::vector<float>& kernel = *taps;
  kernel.resize(static_cast<size_t>(2 * radius + 1));
  float sum = 0.f;
  for (int k = -radius; k <= radius; ++k) {
    const float w = std::exp(-0.5f * static_cast<float>(k * k) / (sigmaSamples * sigmaSamples));
    kernel[static_cast<size_t>(k + radius)] = w;
    sum += w;
  }
  for (float& w : kernel) w /= sum;
  const int n = static_cast<int>(p->size());
  scratch->assign(p->begin(), p->end());
  const std::vector<float>& src = *scratch;
  const float* w = kernel.data();
  const float* in = src.data();
  float* out = p->data();
  // The ends repeat the border sample; inside, the taps need no clamping.
  auto sharpenAt = [&](int i, bool clamp) {
    float blurred = 0.f;
    for (int k = -radius; k <= radius; ++k) {
      blurred += w[k + radius] * in[clamp ? std::clamp(i + k, 0, n - 1) : i + k];
    }
    out[i] = in[i] + kSharpenGain * (in[i] - blurred);
  };
  const int inner0 = std::min(radius, n), inner1 = std::max(inner0, n - radius);
  for (int i = 0; i < inner0; ++i) sharpenAt(i, true);
  // Inside, four samples at a time: each lane takes the products and sums
  // of one sample in the same order, to the same floats.
  int i = inner0;
  const cv::v_float32x4 gain = cv::v_setall_f32(kSharpenGain);
  for (; i + 4 <= inner1; i += 4) {
    cv::v_float32x4 blurred = cv::v_setzero_f32();
    for (int k = -radius; k <= radius; ++k) blurred = blurred + cv::v_setall_f32(w[k + radius]) * cv::v_load(in + i + k);
    const cv::v_float32x4 here = cv::v_load(in + i);
    cv::v_store(out + i, here + gain * (here - blurred));
  }
  for (; i < inner1; ++i) sharpenAt(i, false);
  for (int i = inner1; i < n; ++i) sharpenAt(i, true);
}

// Sub-pixel edges of profile p (strip columns) between its alternating
// extrema: a maximum or minimum counts once the profile has moved away from
// it by `band` (noise on a plateau adds none). Between a maximum and the
// next minimum the edge lies where the profile crosses their middle, pulled
// towards the neighbourhood's middle `mid` by kMidPull and kept within the
// inner half of their range: blur pulls a narrow element's extreme towards
// grey, and the middle of its own extremes is where its edges stay.
void CutRuns(const std::vector<float>& p, const std::vector<float>& mid, const std::vector<float>& band,
             std::vector<int>* extrema, ScanLineRuns* line) {
  const int n = static_cast<int>(p.size());
  // 1. Alternating extrema with hysteresis (minima stored as -(index + 1)).
  extrema->clear();
  int direction = 0;  // +1 following a maximum, -1 a minimum, 0 neither yet
  int candidate = 0, highest = 0, lowest = 0;
  auto value = [&](int i) { return p[static_cast<size_t>(i)]; };
  auto bandAt = [&](int i) { return band[static_cast<size_t>(i)]; };
  for (int i = 1; i < n; ++i) {
    if (direction == 0) {
      if (value(i) > value(highest)) highest = i;
      if (value(i) < value(lowest)) lowest = i;
      if (value(highest) - value(i) > bandAt(highest)) {
        extrema->push_back(highest);
        direction = -1;
        candidate = i;
      } else if (value(i) - value(lowest) > bandAt(lowest)) {
        extrema->push_back(-lowest - 1);
        direction = 1;
        candidate = i;
      }
    } else if (direction == 1) {
      if (value(i) > value(candidate)) {
        candidate = i;
      } else if (value(candidate) - value(i) > bandAt(candidate)) {
        extrema->push_back(candidate);
        direction = -1;
        candidate = i;
      }
    } else {
      if (value(i) < value(candidate)) {
        candidate = i;
      } else if (value(i) - value(candidate) > bandAt(candidate)) {
        extrema->push_back(-candidate - 1);
        direction = 1;
        candidate = i;
      }
    }
  }
  // The extremum the line ends on is never left again: it counts when it
  //    stands out from the last one (a quiet zone running to the frame's edge).
  if (direction != 0 && !extrema->empty()) {
    const int last = extrema->back() >= 0 ? extrema->back() : -extrema->back() - 1;
    if (std::fabs(value(candidate) - value(last)) > bandAt(candidate)) {
      extrema->push_back(direction == 1 ? candidate : -candidate - 1);
    }
  }
  // 2. One edge between every two extrema.
  line->starts.clear();
  line->starts.push_back(0.f);
  // A line that begins at a maximum begins light.
  line->firstIsBar = extrema->empty() ? p[0] < mid[0] : (*extrema)[0] < 0;
  for (size_t k = 0; k + 1 < extrema->size(); ++k) {
    const int e0 = (*extrema)[k] >= 0 ? (*extrema)[k] : -(*extrema)[k] - 1;
    const int e1 = (*extrema)[k + 1] >= 0 ? (*extrema)[k + 1] : -(*extrema)[k + 1] - 1;
    const float a = p[static_cast<size_t>(e0)], b = p[static_cast<size_t>(e1)];
    const float hi = std::max(a, b), lo = std::min(a, b), range = hi - lo;
    // The neighbourhood: the extrema of the elements next to these two.
    float nHi = hi, nLo = lo;
    for (size_t j = k >= kNeighbourExtrema ? k - kNeighbourExtrema : 0;
         j < std::min(extrema->size(), k + 2 + kNeighbourExtrema); ++j) {
      const int e = (*extrema)[j];
      if (e >= 0) nHi = std::max(nHi, p[static_cast<size_t>(e)]);
      else nLo = std::min(nLo, p[static_cast<size_t>(-e - 1)]);
    }
    float level = (1.f - kMidPull) * 0.5f * (a + b) + kMidPull * 0.5f * (nHi + nLo);
    level = std::clamp(level, lo + 0.25f * range, hi - 0.25f * range);
    // The crossing nearest the middle of the two extrema.
    float edge = 0.5f * static_cast<float>(e0 + e1), best = 1e30f;
    for (int i = e0; i < e1; ++i) {
      const float d0 = p[static_cast<size_t>(i)] - level, d1 = p[static_cast<size_t>(i + 1)] - level;
      if ((d0 < 0.f) == (d1 < 0.f) && d1 != 0.f) continue;
      const float x = static_cast<float>(i) + (d0 != d1 ? d0 / (d0 - d1) : 0.5f);
      const float distance = std::fabs(x - 0.5f * static_cast<float>(e0 + e1));
      if (distance < best) {
        best = distance;
        edge = x;
      }
    }
    line->starts.push_back(std::max(edge, line->starts.back() + 1e-3f));
  }
  line->widths.resize(line->starts.size());
  for (size_t k = 0; k + 1 < line->starts.size(); ++k) line->widths[k] = line->starts[k + 1] - line->starts[k];
  line->widths.back() = static_cast<float>(n - 1) - line->starts.back();
}

// Edges of one averaged profile (strip columns), module `moduleSamples`.
// `maxSum` > 0: the profile is line->sums times `scale`, unchanged.
void MeasureProfile(float moduleSamples, int maxSum, float scale, ScanLineRuns* line) {
  std::vector<float>& p = line->profile;
  const int n = static_cast<int>(p.size());
  line->widths.clear();
  line->starts.clear();
  if (n < 2) return;
  float lineLo = 0.f, lineHi = 0.f;
  if (maxSum > 0) {
    SumProfileRange(line->sums, maxSum, scale, &line->queue, &lineLo, &lineHi);
  } else {
    ProfileRange(p, &line->work, &lineLo, &lineHi);
  }
  const float lineMid = 0.5f * (lineLo + lineHi);
  const float minContrast = kMinContrastShare * (lineHi - lineLo);

  // 1. Long window: the neighbourhood's contrast and middle; the band an
  //    extremum must stand out by.
  RunningExtremes(p, std::max(3, static_cast<int>(std::lround(kLongWindowModules * moduleSamples))), &line->lo,
                  &line->hi, &line->padded, &line->prefix);
  std::vector<float>& mid = line->threshold;
  std::vector<float>& band = line->work;
  mid.resize(p.size());
  band.resize(p.size());
  const float lineBand = kLineBandShare * (lineHi - lineLo);
  const float* lo = line->lo.data();
  const float* hi = line->hi.data();
  // Four samples at a time, by the same float operations (the band is at
  // least kMinBandLevels, so the maxima's choice between equal values
  // never shows).
  int i = 0;
  const cv::v_float32x4 half = cv::v_setall_f32(0.5f), share = cv::v_setall_f32(kBandShare);
  const cv::v_float32x4 least = cv::v_max(cv::v_setall_f32(lineBand), cv::v_setall_f32(kMinBandLevels));
  const cv::v_float32x4 contrast = cv::v_setall_f32(minContrast), whole = cv::v_setall_f32(lineMid);
  for (; i + 4 <= n; i += 4) {
    const cv::v_float32x4 l = cv::v_load(lo + i), h = cv::v_load(hi + i), range = h - l;
    cv::v_store(mid.data() + i, cv::v_select(range >= contrast, half * (l + h), whole));
    cv::v_store(band.data() + i, cv::v_max(share * range, least));
  }
  for (; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const float range = hi[k] - lo[k];
    mid[k] = range >= minContrast ? 0.5f * (lo[k] + hi[k]) : lineMid;
    band[k] = std::max({kBandShare * range, lineBand, kMinBandLevels});
  }
  // 2. Runs between the edges.
  CutRuns(p, mid, band, &line->queue, line);
}

// Narrows [*from, *to] (strip x) to where strip row `y` lies inside the
// frame, pixel centres from the first to the last; an empty range when the
// row misses the frame.
void ClipToFrame(const ScanStrip& strip, float y, float* from, float* to) {
  const cv::Point2f start = strip.ToFrame(0.f, y);
  const float limits[2][3] = {{start.x, strip.axis.x, static_cast<float>(strip.frame.width - 1)},
                              {start.y, strip.axis.y, static_cast<float>(strip.frame.height - 1)}};
  for (const auto& [p0, d, last] : limits) {
    // p0 + d x within [0, last].
    if (std::fabs(d) < 1e-6f) {
      if (p0 < 0.f || p0 > last) *to = *from;
      continue;
    }
    const float a = (0.f - p0) / d, b = (last - p0) / d;
    *from = std::max(*from, std::min(a, b));
    *to = std::min(*to, std::max(a, b));
  }
  *to = std::max(*to, *from);
}

}  // namespace

namespace {

// The columns' share of each sample's position, the same for every row:
// `cols` of u, then `cols` of v.
void WarpColumnDeltas(const cv::Matx23f& toFrame, int cols, std::vector<int>* deltas) {
  const int scale = 1 << kPositionBits;
  deltas->resize(2 * static_cast<size_t>(cols));
  int* du = deltas->data();
  int* dv = du + cols;
  for (int x = 0; x < cols; ++x) {
    du[x] = cv::saturate_cast<int>(static_cast<double>(toFrame.val[0]) * x * scale);
    dv[x] = cv::saturate_cast<int>(static_cast<double>(toFrame.val[3]) * x * scale);
  }
}

// What both warps read of their map, as OpenCV's warp reads it: the map's
// entries as doubles, the columns' shares of the positions, the frame.
struct WarpMap {
  WarpMap(const cv::Mat& grey, const cv::Matx23f& toFrame, const std::vector<int>& deltas, int cols)
      : du(deltas.data()), dv(deltas.data() + cols), src(grey.data), step(grey.step), w(grey.cols), h(grey.rows) {
    for (int i = 0; i < 6; ++i) m[i] = static_cast<double>(toFrame.val[i]);
  }
  // The position of a row's first sample, 1/1024 pixel, the rounding to
  // 1/32 added.
  int RowU(int y) const { return cv::saturate_cast<int>((m[1] * y + m[2]) * kScale) + kRoundHalf; }
  int RowV(int y) const { return cv::saturate_cast<int>((m[4] * y + m[5]) * kScale) + kRoundHalf; }
  // Positions beyond a short's range saturate: the rows of such a frame
  // take the clamping paths.
  bool ShortSides() const { return w <= std::numeric_limits<short>::max() && h <= std::numeric_limits<short>::max(); }

  static constexpr int kScale = 1 << kPositionBits, kRoundHalf = kScale / kCubicSteps / 2;
  double m[6];
  const int* du;
  const int* dv;
  const uchar* src;
  size_t step;
  int w, h;
};

// The positions move monotonically along a row of a strip: the samples
// whose taps all lie inside the frame are one run of it, [*inside,
// *outside). `one` samples those beyond, one by one (all of them where the
// frame is too large for a short's positions, and the run is empty).
template <typename Inside, typename One>
void InsideRun(int cols, bool shortSides, Inside tapsInside, One one, int* inside, int* outside) {
  *inside = 0;
  *outside = cols;
  if (!shortSides) {
    for (int x = 0; x < cols; ++x) one(x);
    *outside = 0;
    return;
  }
  while (*inside < *outside && !tapsInside(*inside)) one((*inside)++);
  while (*outside > *inside && !tapsInside(*outside - 1)) one(--*outside);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define ORVEX_STRIPS_AVX2 1
std::atomic<bool> g_wideSampling{true};

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_wideSampling.load(std::memory_order_relaxed);
}

// Eight samples' positions along one axis, 1/32 pixel: the row's start
// and the columns' deltas.
__attribute__((target("avx2"))) inline __m256i Positions8(__m256i start, const int* deltas) {
  return _mm256_srai_epi32(_mm256_add_epi32(start, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(deltas))),
                           kPositionBits - 5);
}

// The four bytes at each of eight offsets from `base`, as a gather of them
// with scale 1 reads them: one by one they load sooner than gathered on
// some processors.
__attribute__((target("avx2"))) inline __m256i FourBytes8(const uchar* base, const int* at) {
  auto four = [base](int offset) {
    int32_t v;
    std::memcpy(&v, base + offset, 4);
    return v;
  };
  return _mm256_setr_epi32(four(at[0]), four(at[1]), four(at[2]), four(at[3]), four(at[4]), four(at[5]), four(at[6]),
                           four(at[7]));
}

// Eight bicubic samples at a time on processors with AVX2: the four rows
// of taps loaded as four bytes each, put in order per sample, weighed in
// shorts and summed (whole numbers: the same sums as the other paths).
// Samples [x, end) of a row whose taps all lie inside the frame; returns
// where it stopped.
__attribute__((target("avx2"))) int CubicRunAvx2(const uchar* src, size_t step, const CubicTable& table,
                                                 const int* du, const int* dv, int u0, int v0, int x, int end,
                                                 uchar* row) {
  const __m256i startU = _mm256_set1_epi32(u0), startV = _mm256_set1_epi32(v0);
  const __m256i fraction = _mm256_set1_epi32(kCubicSteps - 1), one = _mm256_set1_epi32(1);
  const __m256i rowStep = _mm256_set1_epi32(static_cast<int>(step)), zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi32(1 << (kCubicBits - 1));
  for (; x + 8 <= end; x += 8) {
    const __m256i u = Positions8(startU, du + x), v = Positions8(startV, dv + x);
    alignas(32) int place[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(place),
                       _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(v, fraction), 5), _mm256_and_si256(u, fraction)));
    const __m256i sx = _mm256_sub_epi32(_mm256_srai_epi32(u, 5), one), sy = _mm256_sub_epi32(_mm256_srai_epi32(v, 5), one);
    alignas(32) int offset[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offset), _mm256_add_epi32(_mm256_mullo_epi32(sy, rowStep), sx));
    const __m256i r0 = FourBytes8(src, offset);
    const __m256i r1 = FourBytes8(src + step, offset);
    const __m256i r2 = FourBytes8(src + 2 * step, offset);
    const __m256i r3 = FourBytes8(src + 3 * step, offset);
    // Per 128-bit half, samples k and k + 4: their 16 taps in row order.
    const __m256i a01 = _mm256_unpacklo_epi32(r0, r1), b01 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i a23 = _mm256_unpacklo_epi32(r2, r3), b23 = _mm256_unpackhi_epi32(r2, r3);
    const __m256i taps[4] = {_mm256_unpacklo_epi64(a01, a23), _mm256_unpackhi_epi64(a01, a23),
                             _mm256_unpacklo_epi64(b01, b23), _mm256_unpackhi_epi64(b01, b23)};
    __m256i partial[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i wk = _mm256_load_si256(reinterpret_cast<const __m256i*>(table.weights[place[k]]));
      const __m256i wk4 = _mm256_load_si256(reinterpret_cast<const __m256i*>(table.weights[place[k + 4]]));
      const __m256i first = _mm256_permute2x128_si256(wk, wk4, 0x20), last = _mm256_permute2x128_si256(wk, wk4, 0x31);
      partial[k] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(taps[k], zero), first),
                                    _mm256_madd_epi16(_mm256_unpackhi_epi8(taps[k], zero), last));
    }
    const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(partial[0], partial[1]), _mm256_hadd_epi32(partial[2], partial[3]));
    const __m256i grey = _mm256_srai_epi32(_mm256_add_epi32(sums, half), kCubicBits);
    const __m128i narrow = _mm_packs_epi32(_mm256_castsi256_si128(grey), _mm256_extracti128_si256(grey, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(narrow, narrow));
  }
  return x;
}
#endif

// Rows [rowFrom, rowTo] of WarpCubic's output, which starts at `out` with
// rows `outStep` bytes apart; each row depends only on its own index, so a
// row sampled alone is the row of the whole warp.
void WarpCubicRows(const cv::Mat& grey, const cv::Matx23f& toFrame, const std::vector<int>& deltas, uchar* out,
                   size_t outStep, int cols, int firstRow, int rowFrom, int rowTo) {
  const CubicTable& table = Cubic();
  const WarpMap map(grey, toFrame, deltas, cols);
  const int w = map.w, h = map.h;
  const int* du = map.du;
  const int* dv = map.dv;
  const size_t step = map.step;
  const uchar* src = map.src;
  // Taps fully inside the frame: the 4 x 4 grey levels against the weights,
  // 16-bit products summed in pairs.
  const unsigned innerX = static_cast<unsigned>(std::max(w - 3, 0)), innerY = static_cast<unsigned>(std::max(h - 3, 0));
  auto inner = [&](int sx, int sy, const short* weights) {
    const uchar* p = src + static_cast<size_t>(sy) * step + sx;
    uint32_t rows[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&rows[k], p + static_cast<size_t>(k) * step, 4);
    const cv::v_uint8x16 grey16 = cv::v_reinterpret_as_u8(cv::v_uint32x4(rows[0], rows[1], rows[2], rows[3]));
    cv::v_uint16x8 firstRows, lastRows;
    cv::v_expand(grey16, firstRows, lastRows);
    return cv::v_dotprod(cv::v_reinterpret_as_s16(firstRows), cv::v_load(weights)) +
           cv::v_dotprod(cv::v_reinterpret_as_s16(lastRows), cv::v_load(weights + 8));
  };
  // Taps beyond the frame repeat its border.
  auto border = [&](int sx, int sy, const short* weights) {
    int xs[4];
    for (int k = 0; k < 4; ++k) xs[k] = std::clamp(sx + k, 0, w - 1);
    int sum = 0;
    for (int k1 = 0; k1 < 4; ++k1) {
      const uchar* p = src + static_cast<size_t>(std::clamp(sy + k1, 0, h - 1)) * step;
      for (int k2 = 0; k2 < 4; ++k2) sum += p[xs[k2]] * weights[k1 * 4 + k2];
    }
    return sum;
  };
  auto toGrey = [](int sum) { return cv::saturate_cast<uchar>((sum + (1 << (kCubicBits - 1))) >> kCubicBits); };
  constexpr int cut = kPositionBits - 5;  // to 1/32 pixel
  const bool shortSides = map.ShortSides();
  for (int y = rowFrom; y <= rowTo; ++y) {
    const int u0 = map.RowU(y + firstRow), v0 = map.RowV(y + firstRow);
    uchar* row = out + static_cast<size_t>(y) * outStep;
    auto tap = [&](int x, int* sx, int* sy) {
      const int u = (u0 + du[x]) >> cut, v = (v0 + dv[x]) >> cut;
      *sx = cv::saturate_cast<short>(u >> 5) - 1;
      *sy = cv::saturate_cast<short>(v >> 5) - 1;
      return table.weights[(v & (kCubicSteps - 1)) * kCubicSteps + (u & (kCubicSteps - 1))];
    };
    auto single = [&](int x) {
      int sx = 0, sy = 0;
      const short* weights = tap(x, &sx, &sy);
      const bool inside = static_cast<unsigned>(sx) < innerX && static_cast<unsigned>(sy) < innerY;
      row[x] = toGrey(inside ? cv::v_reduce_sum(inner(sx, sy, weights)) : border(sx, sy, weights));
    };
    auto tapsInside = [&](int x) {
      int sx = 0, sy = 0;
      tap(x, &sx, &sy);
      return static_cast<unsigned>(sx) < innerX && static_cast<unsigned>(sy) < innerY;
    };
    int inside = 0, outside = 0;
    InsideRun(cols, shortSides, tapsInside, single, &inside, &outside);
    int x = inside;
#ifdef ORVEX_STRIPS_AVX2
    if (HasAvx2()) x = CubicRunAvx2(src, step, table, du, dv, u0, v0, x, outside, row);
#endif
    // Four samples at a time: inside the frame no position saturates, and
    // the positions, the weights' places and the grey levels are taken in
    // vector registers.
    const cv::v_int32x4 start = cv::v_setall_s32(u0), startV = cv::v_setall_s32(v0),
                        fraction = cv::v_setall_s32(kCubicSteps - 1), one = cv::v_setall_s32(1),
                        half = cv::v_setall_s32(1 << (kCubicBits - 1));
    for (; x + 4 <= outside; x += 4) {
      const cv::v_int32x4 u = (start + cv::v_load(du + x)) >> cut, v = (startV + cv::v_load(dv + x)) >> cut;
      int sx[4], sy[4], place[4];
      cv::v_store(sx, (u >> 5) - one);
      cv::v_store(sy, (v >> 5) - one);
      cv::v_store(place, ((v & fraction) << 5) + (u & fraction));
      cv::v_int32x4 t0, t1, t2, t3;
      cv::v_transpose4x4(inner(sx[0], sy[0], table.weights[place[0]]), inner(sx[1], sy[1], table.weights[place[1]]),
                         inner(sx[2], sy[2], table.weights[place[2]]), inner(sx[3], sy[3], table.weights[place[3]]),
                         t0, t1, t2, t3);
      const cv::v_int32x4 sums = (((t0 + t1) + (t2 + t3)) + half) >> kCubicBits;
      const cv::v_int16x8 narrow = cv::v_pack(sums, sums);
      const uint32_t four = cv::v_reinterpret_as_u32(cv::v_pack_u(narrow, narrow)).get0();
      std::memcpy(row + x, &four, 4);
    }
    for (; x < outside; ++x) single(x);
  }
}

#ifdef ORVEX_STRIPS_AVX2
// Eight bilinear samples at a time on processors with AVX2: each tap pair
// is loaded as four bytes (the two taps and the two bytes beside them,
// which must lie inside the frame's buffer), the pairs across weighed in
// bytes, the two rows in shorts: the same sums as the other paths.
// Samples [x, end) of a row whose taps all lie inside the frame; returns
// where it stopped.
template <typename T>
__attribute__((target("avx2"))) int LinearRunAvx2(const uchar* src, size_t step, const int* du, const int* dv, int u0,
                                                  int v0, int x, int end, T* row) {
  const __m256i startU = _mm256_set1_epi32(u0), startV = _mm256_set1_epi32(v0);
  const __m256i fraction = _mm256_set1_epi32(kCubicSteps - 1), steps = _mm256_set1_epi32(kCubicSteps);
  const __m256i rowStep = _mm256_set1_epi32(static_cast<int>(step)), pairMask = _mm256_set1_epi32(0xFFFF);
  const __m256i half = _mm256_set1_epi32(1 << 9);
  for (; x + 8 <= end; x += 8) {
    const __m256i u = Positions8(startU, du + x), v = Positions8(startV, dv + x);
    const __m256i fx = _mm256_and_si256(u, fraction), fy = _mm256_and_si256(v, fraction);
    alignas(32) int offset[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(offset),
                       _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(v, 5), rowStep), _mm256_srai_epi32(u, 5)));
    const __m256i top = _mm256_and_si256(FourBytes8(src, offset), pairMask);
    const __m256i bottom = _mm256_slli_epi32(FourBytes8(src + step, offset), 16);
    const __m256i taps = _mm256_or_si256(top, bottom);  // bytes p00 p01 p10 p11
    const __m256i acrossPair = _mm256_or_si256(_mm256_slli_epi32(fx, 8), _mm256_sub_epi32(steps, fx));
    const __m256i across = _mm256_or_si256(acrossPair, _mm256_slli_epi32(acrossPair, 16));
    const __m256i rows = _mm256_maddubs_epi16(taps, across);  // shorts: top, bottom
    const __m256i between = _mm256_or_si256(_mm256_slli_epi32(fy, 16), _mm256_sub_epi32(steps, fy));
    const __m256i sums = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(rows, between), half), 10);
    if constexpr (std::is_same_v<T, float>) {
      _mm256_storeu_ps(row + x, _mm256_cvtepi32_ps(sums));
    } else {
      const __m128i narrow = _mm_packs_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(narrow, narrow));
    }
  }
  return x;
}

#endif

// Rows [0, rows) of the bilinear warp into `out` (rows `outStep` elements
// apart), as grey levels of type T. OpenCV weighs the four taps with
// products of (32 - f) and f for positions f in 1/32 pixel, 15 bits in
// all, and rounds: the same is the row pair's interpolation across, then
// the interpolation between the two rows, rounded once at 10 bits (the
// product for f = 0 and its missing bit change no grey level).
template <typename T>
void WarpLinearRows(const cv::Mat& grey, const cv::Matx23f& toFrame, const std::vector<int>& deltas, T* out,
                    size_t outStep, int cols, int rows) {
  const WarpMap map(grey, toFrame, deltas, cols);
  const int w = map.w, h = map.h;
  const int* du = map.du;
  const int* dv = map.dv;
  const size_t step = map.step;
  const uchar* src = map.src;
  const unsigned innerX = static_cast<unsigned>(std::max(w - 1, 0)), innerY = static_cast<unsigned>(std::max(h - 1, 0));
  const bool shortSides = map.ShortSides();
  constexpr int cut = kPositionBits - 5;  // to 1/32 pixel
  constexpr int kSteps = kCubicSteps;
  auto interpolate = [](int p00, int p01, int p10, int p11, int fx, int fy) {
    const int top = (kSteps - fx) * p00 + fx * p01, bottom = (kSteps - fx) * p10 + fx * p11;
    return ((kSteps - fy) * top + fy * bottom + (1 << 9)) >> 10;
  };
  for (int y = 0; y < rows; ++y) {
    const int u0 = map.RowU(y), v0 = map.RowV(y);
    T* row = out + static_cast<size_t>(y) * outStep;
    // Taps beyond the frame repeat its border.
    auto clamped = [&](int x) {
      const int u = (u0 + du[x]) >> cut, v = (v0 + dv[x]) >> cut;
      const int sx = cv::saturate_cast<short>(u >> 5), sy = cv::saturate_cast<short>(v >> 5);
      const int fx = u & (kSteps - 1), fy = v & (kSteps - 1);
      const int x0 = std::clamp(sx, 0, w - 1), x1 = std::clamp(sx + 1, 0, w - 1);
      const uchar* r0 = src + static_cast<size_t>(std::clamp(sy, 0, h - 1)) * step;
      const uchar* r1 = src + static_cast<size_t>(std::clamp(sy + 1, 0, h - 1)) * step;
      row[x] = static_cast<T>(interpolate(r0[x0], r0[x1], r1[x0], r1[x1], fx, fy));
    };
    auto tapsInside = [&](int k) {
      const int u = (u0 + du[k]) >> cut, v = (v0 + dv[k]) >> cut;
      return static_cast<unsigned>(u >> 5) < innerX && static_cast<unsigned>(v >> 5) < innerY;
    };
    int inside = 0, outside = 0;
    InsideRun(cols, shortSides, tapsInside, clamped, &inside, &outside);
    int x = inside;
#ifdef ORVEX_STRIPS_AVX2
    // The loads read two bytes beyond the lower taps: never on the
    // frame's last row.
    if (HasAvx2() && inside < outside && std::max((v0 + dv[inside]) >> cut, (v0 + dv[outside - 1]) >> cut) >> 5 < h - 2) {
      x = LinearRunAvx2(src, step, du, dv, u0, v0, x, outside, row);
    }
#endif
    {
      const cv::v_int32x4 start(u0, u0, u0, u0), startV(v0, v0, v0, v0), fraction = cv::v_setall_s32(kSteps - 1),
                          steps = cv::v_setall_s32(kSteps);
      for (; x + 4 <= outside; x += 4) {
        const cv::v_int32x4 u = (start + cv::v_load(du + x)) >> cut, v = (startV + cv::v_load(dv + x)) >> cut;
        const cv::v_int32x4 fx = u & fraction, fy = v & fraction;
        int sx[4], sy[4];
        cv::v_store(sx, u >> 5);
        cv::v_store(sy, v >> 5);
        uint32_t pairs[4];
        for (int k = 0; k < 4; ++k) {
          const uchar* p = src + static_cast<size_t>(sy[k]) * step + static_cast<size_t>(sx[k]);
          uint16_t top, bottom;
          std::memcpy(&top, p, 2);
          std::memcpy(&bottom, p + step, 2);
          pairs[k] = static_cast<uint32_t>(top) | static_cast<uint32_t>(bottom) << 16;
        }
        cv::v_uint16x8 first, last;  // samples 0 and 1, 2 and 3: p00 p01 p10 p11 each
        // Built in registers: a load of the four just stored would wait
        // for the stores.
        cv::v_expand(cv::v_reinterpret_as_u8(cv::v_uint32x4(pairs[0], pairs[1], pairs[2], pairs[3])), first, last);
        // Weights (32 - f, f) as pairs of shorts.
        const cv::v_int32x4 across = (fx << 16) | (steps - fx), between = (fy << 16) | (steps - fy);
        cv::v_int32x4 acrossFirst, acrossLast;
        cv::v_zip(across, across, acrossFirst, acrossLast);
        const cv::v_int32x4 rowsFirst = cv::v_dotprod(cv::v_reinterpret_as_s16(first), cv::v_reinterpret_as_s16(acrossFirst));
        const cv::v_int32x4 rowsLast = cv::v_dotprod(cv::v_reinterpret_as_s16(last), cv::v_reinterpret_as_s16(acrossLast));
        const cv::v_int32x4 sums =
            (cv::v_dotprod(cv::v_pack(rowsFirst, rowsLast), cv::v_reinterpret_as_s16(between)) + cv::v_setall_s32(1 << 9)) >> 10;
        if constexpr (std::is_same_v<T, float>) {
          cv::v_store(row + x, cv::v_cvt_f32(sums));
        } else {
          int grey4[4];
          cv::v_store(grey4, sums);
          for (int k = 0; k < 4; ++k) row[x + k] = static_cast<T>(grey4[k]);
        }
      }
    }
    for (; x < outside; ++x) clamped(x);
  }
}

}  // namespace

void UseWideStripSampling(bool wide) {
#ifdef ORVEX_STRIPS_AVX2
  g_wideSampling.store(wide, std::memory_order_relaxed);
#else
  (void)wide;
#endif
}

void WarpLinear(const cv::Mat& grey, const cv::Matx23f& toFrame, std::vector<int>* deltas, cv::Mat* out) {
  CV_Assert(grey.type() == CV_8UC1 && !grey.empty() && (out->type() == CV_8UC1 || out->type() == CV_32FC1));
  WarpColumnDeltas(toFrame, out->cols, deltas);
  if (out->type() == CV_8UC1) {
    WarpLinearRows(grey, toFrame, *deltas, out->ptr<uchar>(), out->step1(), out->cols, out->rows);
  } else {
    WarpLinearRows(grey, toFrame, *deltas, out->ptr<float>(), out->step1(), out->cols, out->rows);
  }
}

void WarpCubic(const cv::Mat& grey, const cv::Matx23f& toFrame, std::vector<int>* deltas, cv::Mat* out, int firstRow) {
  CV_Assert(grey.type() == CV_8UC1 && out->type() == CV_8UC1 && !grey.empty());
  WarpColumnDeltas(toFrame, out->cols, deltas);
  WarpCubicRows(grey, toFrame, *deltas, out->data, out->step, out->cols, firstRow, 0, out->rows - 1);
}

void ScanStrip::SampleRows(int r0, int r1) const {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, pixels.rows - 1);
  for (int r = r0; r <= r1; ++r) {
    if (rowSampled[static_cast<size_t>(r)] != 0) continue;
    // Rows a line reads come together: sample the run of them still missing.
    int last = r;
    while (last < r1 && rowSampled[static_cast<size_t>(last + 1)] == 0) ++last;
    WarpCubicRows(source, toFrame, columnDeltas, pixels.data, pixels.step, pixels.cols, sampleRowOffset, r, last);
    std::fill(rowSampled.begin() + r, rowSampled.begin() + last + 1, uchar{1});
    r = last;
  }
}

bool BuildScanStrip(const cv::Mat& grey, const BarcodeZone& zone, ScanStrip* strip, float readFirst, float readLast) {
  strip->measuredCount = 0;
  // 1. Axes from the zone's direction across the bars.
  const double radians = static_cast<double>(zone.angle) * kPi / 180.0;
  const cv::Point2f axis(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians)));
  const cv::Point2f across(-axis.y, axis.x);

  // 2. The zone's extent along both axes, frame pixels, and the margins.
  float uMin = 1e30f, uMax = -1e30f, vMin = 1e30f, vMax = -1e30f;
  for (const cv::Point& c : zone.corners) {
    const cv::Point2f p(static_cast<float>(c.x), static_cast<float>(c.y));
    uMin = std::min(uMin, p.dot(axis)); uMax = std::max(uMax, p.dot(axis));
    vMin = std::min(vMin, p.dot(across)); vMax = std::max(vMax, p.dot(across));
  }
  const float module = std::max(1.f, static_cast<float>(zone.moduleSize));
  const float margin = std::max({kMinMarginPixels, kMarginModules * module, kMarginZoneLengths * (uMax - uMin)});
  const float side = std::max(kMinSideMarginPixels, kSideMarginShare * (vMax - vMin));
  strip->zoneStart = margin;
  strip->zoneEnd = margin + (uMax - uMin);
  strip->zoneTop = side;
  strip->zoneBottom = side + (vMax - vMin);
  uMin -= margin;
  uMax += margin;
  vMin -= side;
  vMax += side;
  const float length = std::min(uMax - uMin, kMaxStripLength), height = vMax - vMin;
  if (!(length >= 16.f) || !(height >= 4.f)) return false;

  // 3. The strip: column i, pixel row r samples frame origin + i step axis
  //    + (rowStart + r) across; only the rows the lines read are sampled:
  //    the zone's own, or the band of them the caller reads.
  strip->step = std::clamp(module / kSamplesPerModule, kMinStep, kMaxStep);
  strip->axis = axis;
  strip->across = across;
  strip->origin = axis * uMin + across * vMin;
  strip->frame = grey.size();
  strip->height = height;
  const float zoneHeight = strip->zoneBottom - strip->zoneTop;
  const float readTop = strip->zoneTop + std::clamp(readFirst, 0.f, 1.f) * zoneHeight;
  const float readBottom = strip->zoneTop + std::clamp(readLast, readFirst, 1.f) * zoneHeight;
  // A row more than the lines average, against the rounding of their rows.
  constexpr int kBandMargin = kLineRowMargin + 1;
  // The rows are placed from the zone's first row whatever the band, so
  // that a row samples the same points, to the bit, in any band.
  const int zoneStart = std::max(0, static_cast<int>(std::floor(strip->zoneTop)) - kLineRowMargin);
  strip->rowStart = std::max(zoneStart, static_cast<int>(std::floor(readTop)) - kBandMargin);
  const int rowEnd = std::min({static_cast<int>(height), static_cast<int>(std::ceil(strip->zoneBottom)) + kLineRowMargin,
                               static_cast<int>(std::ceil(readBottom)) + kBandMargin});
  const float s = strip->step;
  const cv::Point2f first = strip->origin + across * static_cast<float>(zoneStart);
  const cv::Matx23f toFrame(axis.x * s, across.x, first.x, axis.y * s, across.y, first.y);
  const cv::Size size(static_cast<int>(length / s), std::max(1, rowEnd - strip->rowStart));
  // Rows are sampled as the lines first read them: a zone whose reads
  // settle early leaves the rows of its other lines unsampled.
  CV_Assert(grey.type() == CV_8UC1 && !grey.empty());
  ShapeView(size.height, size.width, CV_8UC1, &strip->pixelStore, &strip->pixels);
  strip->source = grey;
  strip->toFrame = toFrame;
  strip->sampleRowOffset = strip->rowStart - zoneStart;
  WarpColumnDeltas(toFrame, size.width, &strip->columnDeltas);
  strip->rowSampled.assign(static_cast<size_t>(size.height), uchar{0});

  // 4. A module estimate of the strip itself, sharper than the zone's,
  //    sizes the thresholds' windows: the narrow quarter of the elements the
  //    centre line holds within the zone.
  ScanLineRuns& centre = strip->centreLine;
  strip->moduleEstimate = module;
  MeasureScanLine(*strip, static_cast<int>(0.5f * (strip->zoneTop + strip->zoneBottom)), 1, EdgePass::kPlain, &centre);
  std::vector<float>& inside = strip->centreWidths;
  inside.clear();
  for (size_t k = 1; k + 1 < centre.widths.size(); ++k) {
    if (centre.starts[k] >= strip->zoneStart && centre.starts[k] + centre.widths[k] <= strip->zoneEnd) {
      inside.push_back(centre.widths[k]);
    }
  }
  if (inside.size() >= 8) {
    const size_t k = inside.size() / 4;
    std::nth_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(k), inside.end());
    strip->moduleEstimate = std::max(1.f, inside[k]);
  }
  return true;
}

void MeasureScanLine(const ScanStrip& strip, int row, int halfRows, EdgePass pass, ScanLineRuns* line) {
  line->row = static_cast<float>(row);
  line->halfRows = halfRows;
  const int passIndex = static_cast<int>(pass);
  for (size_t k = 0; k < strip.measuredCount; ++k) {
    const ScanStrip::MeasuredLine& m = strip.measured[k];
    if (m.row != row || m.halfRows != halfRows || m.pass != passIndex || m.module != strip.moduleEstimate) continue;
    line->firstIsBar = m.firstIsBar;
    line->insideFrom = m.insideFrom;
    line->insideTo = m.insideTo;
    line->widths.assign(m.widths.begin(), m.widths.end());
    line->starts.assign(m.starts.begin(), m.starts.end());
    line->profile.assign(m.profile.begin(), m.profile.end());
    return;
  }
  line->insideFrom = 0.f;
  line->insideTo = strip.Length();
  for (int y : {row - halfRows, row + halfRows}) {
    ClipToFrame(strip, static_cast<float>(y), &line->insideFrom, &line->insideTo);
  }
  float scale = 1.f;
  strip.SampleRows(row - strip.rowStart - halfRows, row - strip.rowStart + halfRows);
  int maxSum = ReadProfile(strip.pixels, row - strip.rowStart, halfRows, &line->profile, &line->sums, &scale);
  const float moduleSamples = strip.moduleEstimate / strip.step;
  if (pass == EdgePass::kSharpened) {
    Sharpen(&line->profile, kSharpenSigmaModules * moduleSamples, &line->work, &line->kernel);
    maxSum = 0;
  }
  MeasureProfile(moduleSamples, maxSum, scale, line);
  // Strip columns to frame pixels along the axis.
  for (float& w : line->widths) w *= strip.step;
  for (float& x : line->starts) x *= strip.step;
  if (strip.measuredCount == strip.measured.size()) strip.measured.emplace_back();
  ScanStrip::MeasuredLine& m = strip.measured[strip.measuredCount++];
  m.row = row;
  m.halfRows = halfRows;
  m.pass = passIndex;
  m.module = strip.moduleEstimate;
  m.firstIsBar = line->firstIsBar;
  m.insideFrom = line->insideFrom;
  m.insideTo = line->insideTo;
  m.widths.assign(line->widths.begin(), line->widths.end());
  m.starts.assign(line->starts.begin(), line->starts.end());
  m.profile.assign(line->profile.begin(), line->profile.end());
}

bool FindBarRows(const cv::Mat& grey, const ScanStrip& strip, float x0, float x1, int rowFrom, int rowTo,
                 cv::Mat* patch, float* top, float* bottom) {
  // The bars between x0 and x1 over the strip's whole height, a column per
  // frame pixel: their ends need no finer steps along the axis.
  const int columns = static_cast<int>(std::ceil(x1 - x0)) + 1;
  const int rows = static_cast<int>(strip.height);
  rowFrom = std::clamp(rowFrom, 0, rows - 1);
  rowTo = std::clamp(rowTo, rowFrom, rows - 1);
  *top = static_cast<float>(rowFrom);
  *bottom = static_cast<float>(rowTo + 1);
  if (columns < 4 || rows < 1) return true;
  const cv::Point2f first = strip.ToFrame(x0, 0.f);
  const cv::Matx23f toFrame(strip.axis.x, strip.across.x, first.x, strip.axis.y, strip.across.y, first.y);
  cv::Mat px;
  ShapeView(rows, columns, CV_8UC1, patch, &px);
  std::vector<int> deltas;
  WarpLinear(grey, toFrame, &deltas, &px);
  const int c0 = 0, n = columns;

  // 1. The bars' pattern: the mean of the rows that read them, centred.
  std::vector<float> pattern(static_cast<size_t>(n), 0.f);
  for (int y = rowFrom; y <= rowTo; ++y) {
    const uchar* p = px.ptr<uchar>(y) + c0;
    for (int i = 0; i < n; ++i) pattern[static_cast<size_t>(i)] += p[i];
  }
  float mean = 0.f;
  for (float& v : pattern) {
    v /= static_cast<float>(rowTo - rowFrom + 1);
    mean += v;
  }
  mean /= static_cast<float>(n);
  double norm = 0.0;
  for (float& v : pattern) {
    v -= mean;
    norm += static_cast<double>(v) * v;
  }
  if (!(norm > 0.0)) return true;

  // 2. A row's share of the pattern: its projection on the pattern over the
  //    pattern's energy. Bars give about 1, a white label margin or other
  //    print about 0, a blurred bar end in between.
  //    A row whose own pattern differs (print, an edge) counts nothing
  //    however strong: it must also correlate with the bars.
  auto share = [&](int y) {
    const uchar* p = px.ptr<uchar>(y) + c0;
    double dot = 0.0, sum = 0.0, squares = 0.0;
    for (int i = 0; i < n; ++i) {
      dot += static_cast<double>(pattern[static_cast<size_t>(i)]) * p[i];
      sum += p[i];
      squares += static_cast<double>(p[i]) * p[i];
    }
    const double variance = squares - sum * sum / n;
    if (!(variance > 0.0) || dot < kMinBarCorrelation * std::sqrt(variance * norm)) return 0.f;
    return static_cast<float>(dot / norm);
  };
  // 3. Grow both ways while the share stays above one half; the end lies
  //    where it crosses one half. Rows beyond the frame repeat its border:
  //    the bars end there.
  const cv::Rect2f inside(-0.5f, -0.5f, static_cast<float>(strip.frame.width), static_cast<float>(strip.frame.height));
  auto inFrame = [&](int y) {
    const float fy = static_cast<float>(y);
    return inside.contains(strip.ToFrame(x0, fy)) && inside.contains(strip.ToFrame(x1, fy));
  };
  // The outer reading rows may already lie beyond a bar end (the zone's
  // angle a degree off, perspective): start from the rows that hold the
  // pattern.
  while (rowFrom < rowTo && !(inFrame(rowFrom) && share(rowFrom) >= 0.5f)) ++rowFrom;
  while (rowTo > rowFrom && !(inFrame(rowTo) && share(rowTo) >= 0.5f)) --rowTo;
  *top = static_cast<float>(rowFrom);
  *bottom = static_cast<float>(rowTo);
  bool atEdge = !inFrame(rowFrom) || !inFrame(rowTo);
  float previous = 1.f;
  int y = rowFrom - 1;
  for (; y >= 0; --y) {
    atEdge = atEdge || !inFrame(y);
    const float s = inFrame(y) ? share(y) : 0.f;
    if (s < 0.5f) {
      *top = static_cast<float>(y + 1) - (previous - 0.5f) / std::max(previous - s, 1e-3f);
      break;
    }
    previous = s;
  }
  if (y < 0) *top = 0.f;
  previous = 1.f;
  y = rowTo + 1;
  for (; y < px.rows; ++y) {
    atEdge = atEdge || !inFrame(y);
    const float s = inFrame(y) ? share(y) : 0.f;
    if (s < 0.5f) {
      *bottom = static_cast<float>(y - 1) + (previous - 0.5f) / std::max(previous - s, 1e-3f);
      break;
    }
    previous = s;
  }
  if (y >= px.rows) *bottom = static_cast<float>(px.rows);
  return !atEdge;
}

}  // namespace qcx
}  // namespace quenvale
