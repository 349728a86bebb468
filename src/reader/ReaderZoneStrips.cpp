// A zone candidate measured in an upright strip of the frame: the rows its
// bars span, its dark runs, the symbols among them and their ends.
#include "reader/ReaderZoneParts.h"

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

namespace quenvale {
namespace qcx {
namespace zone_parts {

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

}  // namespace zone_parts
}  // namespace qcx
}  // namespace quenvale
