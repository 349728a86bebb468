#include "reader/ReaderScanLines.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The localizer may cut the guard bars or the quiet zone short, and under
// blur it keeps only a part of a symbol: the strip reaches this many modules
// beyond the zone's ends (the symbologies' quiet zones are 7 to 10 modules),
// or as far again as the zone is long, whichever is more, so that a line
// runs on to the symbol's real quiet zone or to the frame's edge ...
constexpr float kMarginModules = 12.f;
constexpr float kMarginZoneLengths = 1.f;
// ... and never less than this many frame pixels.
constexpr float kMinMarginPixels = 8.f;
// Bars run on beyond the zone's sides by up to this share of its height
// (at least kMinSideMarginPixels): the quad spans the bars, not the zone.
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

// Windows of the threshold, in modules: the long one holds a bar and a space
// of the widest element (4 modules) and sets the contrast of the
// neighbourhood; the short one holds one narrow pair and follows the level
// of narrow elements that blur has pulled towards grey.
constexpr float kLongWindowModules = 5.f;
constexpr float kShortWindowModules = 1.5f;
// The short window decides where it holds this share of the long window's
// contrast (narrow elements, blurred); elsewhere (inside a wide element, in a
// quiet zone) its range is noise and the long window's middle decides.
constexpr float kShortContrastShare = 0.2f;
// A neighbourhood with less than this share of the line's contrast has no
// bars (quiet zone, background): the line's middle decides there.
constexpr float kMinContrastShare = 0.25f;
// Weight of the short window's middle against the long one's. The short
// middle alone centres a run of narrow elements but overstates an isolated
// one (a thin border beside a quiet zone widens as its blurred trough is cut
// near the paper's level); half of each keeps both within a tenth of a module
// or so up to a blur of half a module.
constexpr float kShortWeight = 0.5f;
// Hysteresis, share of the long window's contrast: the profile must pass
// the threshold by this much for an edge, so that noise on a plateau near
// the threshold adds no element.
constexpr float kHysteresisShare = 0.04f;
// Sharpened pass: unsharp mask with a Gaussian of this many modules, added
// with this gain.
constexpr float kSharpenSigmaModules = 0.6f;
constexpr float kSharpenGain = 1.2f;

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

// Smallest and largest value within `radius` samples of every sample, by
// monotonic queues of indices (linear in the profile's length).
void RunningExtremes(const std::vector<float>& p, int radius, std::vector<float>* lo, std::vector<float>* hi,
                     std::vector<int>* queue) {
  const int n = static_cast<int>(p.size());
  lo->resize(p.size());
  hi->resize(p.size());
  queue->resize(p.size() + 1);
  int* q = queue->data();
  for (int pass = 0; pass < 2; ++pass) {
    const bool wantMin = pass == 0;
    std::vector<float>& out = wantMin ? *lo : *hi;
    int head = 0, tail = 0;
    for (int j = 0; j < n + radius; ++j) {
      if (j < n) {
        while (tail > head && (wantMin ? p[q[tail - 1]] >= p[j] : p[q[tail - 1]] <= p[j])) --tail;
        q[tail++] = j;
      }
      const int i = j - radius;  // the window of sample i ends at j
      if (i < 0) continue;
      while (q[head] < i - radius) ++head;
      out[static_cast<size_t>(i)] = p[static_cast<size_t>(q[head])];
    }
  }
}

// Averages rows [row - halfRows, row + halfRows] of the strip.
void ReadProfile(const cv::Mat& pixels, int row, int halfRows, std::vector<float>* profile) {
  const int first = std::max(0, row - halfRows), last = std::min(pixels.rows - 1, row + halfRows);
  profile->assign(static_cast<size_t>(pixels.cols), 0.f);
  float* out = profile->data();
  for (int y = first; y <= last; ++y) {
    const uchar* p = pixels.ptr<uchar>(y);
    for (int x = 0; x < pixels.cols; ++x) out[x] += p[x];
  }
  const float scale = 1.f / static_cast<float>(last - first + 1);
  for (float& v : *profile) v *= scale;
}

// p + gain (p - G p): narrow elements regain the contrast blur took.
void Sharpen(std::vector<float>* p, float sigmaSamples, std::vector<float>* scratch) {
  const int radius = std::max(1, static_cast<int>(std::ceil(3.f * sigmaSamples)));
  std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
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
  for (int i = 0; i < n; ++i) {
    float blurred = 0.f;
    for (int k = -radius; k <= radius; ++k) blurred += kernel[static_cast<size_t>(k + radius)] * src[static_cast<size_t>(std::clamp(i + k, 0, n - 1))];
    (*p)[static_cast<size_t>(i)] = src[static_cast<size_t>(i)] + kSharpenGain * (src[static_cast<size_t>(i)] - blurred);
  }
}

// Sub-pixel edges of profile p against threshold t with hysteresis, as runs
// in strip columns; the first run starts at column 0, the last ends at the
// last column.
void CutRuns(const std::vector<float>& p, const std::vector<float>& t, const std::vector<float>& band,
             ScanLineRuns* line) {
  const int n = static_cast<int>(p.size());
  bool dark = p[0] < t[0];
  line->firstIsBar = dark;
  line->starts.push_back(0.f);
  // The last sample still on the current colour's side of the threshold.
  int lastSide = 0;
  for (int i = 1; i < n; ++i) {
    const float d = p[static_cast<size_t>(i)] - t[static_cast<size_t>(i)];
    const bool onSide = dark ? d < 0.f : d >= 0.f;
    if (onSide) {
      lastSide = i;
      continue;
    }
    const bool passed = dark ? d > band[static_cast<size_t>(i)] : d < -band[static_cast<size_t>(i)];
    if (!passed) continue;
    // The edge lies where the profile last crossed the threshold.
    const int j = lastSide;
    const float a = p[static_cast<size_t>(j)] - t[static_cast<size_t>(j)];
    const float b = p[static_cast<size_t>(j + 1)] - t[static_cast<size_t>(j + 1)];
    const float edge = static_cast<float>(j) + (a != b ? std::clamp(a / (a - b), 0.f, 1.f) : 0.5f);
    if (edge > line->starts.back()) {
      line->starts.push_back(edge);
    } else if (line->starts.size() > 1) {
      // Two edges within one sample: the element between them is lost.
      line->starts.pop_back();
    } else {
      line->firstIsBar = !line->firstIsBar;
    }
    dark = !dark;
    lastSide = i;
  }
  line->widths.resize(line->starts.size());
  for (size_t k = 0; k + 1 < line->starts.size(); ++k) line->widths[k] = line->starts[k + 1] - line->starts[k];
  line->widths.back() = static_cast<float>(n - 1) - line->starts.back();
}

// Edges of one averaged profile (strip columns), module `moduleSamples`.
void MeasureProfile(float moduleSamples, ScanLineRuns* line) {
  std::vector<float>& p = line->profile;
  const int n = static_cast<int>(p.size());
  line->widths.clear();
  line->starts.clear();
  if (n < 2) return;
  float lineLo = 0.f, lineHi = 0.f;
  ProfileRange(p, &line->work, &lineLo, &lineHi);
  const float lineMid = 0.5f * (lineLo + lineHi);
  const float minContrast = kMinContrastShare * (lineHi - lineLo);

  // 1. Long window: the neighbourhood's contrast and middle.
  std::vector<int> queue;
  RunningExtremes(p, std::max(3, static_cast<int>(std::lround(kLongWindowModules * moduleSamples))), &line->lo,
                  &line->hi, &queue);
  std::vector<float>& t = line->threshold;
  std::vector<float>& band = line->work;
  t.resize(p.size());
  band.resize(p.size());
  std::vector<float> longRange(p.size());
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    longRange[k] = line->hi[k] - line->lo[k];
    if (longRange[k] >= minContrast) {
      t[k] = 0.5f * (line->lo[k] + line->hi[k]);
    } else {
      t[k] = lineMid;
      longRange[k] = lineHi - lineLo;
    }
    band[k] = kHysteresisShare * longRange[k];
  }
  // 2. Short window where it holds contrast of its own.
  RunningExtremes(p, std::max(2, static_cast<int>(std::lround(kShortWindowModules * moduleSamples))), &line->lo,
                  &line->hi, &queue);
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const float shortRange = line->hi[k] - line->lo[k];
    if (shortRange >= kShortContrastShare * longRange[k] && longRange[k] >= minContrast) {
      t[k] = (1.f - kShortWeight) * t[k] + kShortWeight * 0.5f * (line->lo[k] + line->hi[k]);
    }
  }
  // 3. Runs between the edges.
  CutRuns(p, t, band, line);
}

}  // namespace

bool BuildScanStrip(const cv::Mat& grey, const BarcodeZone& zone, ScanStrip* strip) {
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

  // 3. The strip: column i, row y samples frame origin + i step axis + y across.
  strip->step = std::clamp(module / kSamplesPerModule, kMinStep, kMaxStep);
  strip->axis = axis;
  strip->across = across;
  strip->origin = axis * uMin + across * vMin;
  strip->frame = grey.size();
  const float s = strip->step;
  const cv::Matx23f toFrame(axis.x * s, across.x, strip->origin.x, axis.y * s, across.y, strip->origin.y);
  const cv::Size size(static_cast<int>(length / s), static_cast<int>(height));
  cv::warpAffine(grey, strip->pixels, toFrame, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);

  // 4. A module estimate of the strip itself, sharper than the zone's,
  //    sizes the thresholds' windows: the narrow quarter of the elements the
  //    centre line holds within the zone.
  ScanLineRuns centre;
  strip->moduleEstimate = module;
  MeasureScanLine(*strip, strip->pixels.rows / 2, 1, EdgePass::kPlain, &centre);
  std::vector<float> inside;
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
  ReadProfile(strip.pixels, row, halfRows, &line->profile);
  const float moduleSamples = strip.moduleEstimate / strip.step;
  if (pass == EdgePass::kSharpened) Sharpen(&line->profile, kSharpenSigmaModules * moduleSamples, &line->work);
  MeasureProfile(moduleSamples, line);
  // Strip columns to frame pixels along the axis.
  for (float& w : line->widths) w *= strip.step;
  for (float& x : line->starts) x *= strip.step;
}

void FindBarRows(const ScanStrip& strip, float x0, float x1, int rowFrom, int rowTo, float* top, float* bottom) {
  const cv::Mat& px = strip.pixels;
  const int c0 = std::clamp(static_cast<int>(std::floor(x0 / strip.step)), 0, px.cols - 1);
  const int c1 = std::clamp(static_cast<int>(std::ceil(x1 / strip.step)), c0, px.cols - 1);
  rowFrom = std::clamp(rowFrom, 0, px.rows - 1);
  rowTo = std::clamp(rowTo, rowFrom, px.rows - 1);
  *top = static_cast<float>(rowFrom);
  *bottom = static_cast<float>(rowTo + 1);
  const int n = c1 - c0 + 1;
  if (n < 4) return;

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
  if (!(norm > 0.0)) return;

  // 2. A row's share of the pattern: its projection on the pattern over the
  //    pattern's energy. Bars give about 1, a white label margin or other
  //    print about 0, a blurred bar end in between.
  auto share = [&](int y) {
    const uchar* p = px.ptr<uchar>(y) + c0;
    double dot = 0.0;
    for (int i = 0; i < n; ++i) dot += static_cast<double>(pattern[static_cast<size_t>(i)]) * p[i];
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
  float previous = 1.f;
  int y = rowFrom - 1;
  for (; y >= 0; --y) {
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
    const float s = inFrame(y) ? share(y) : 0.f;
    if (s < 0.5f) {
      *bottom = static_cast<float>(y - 1) + (previous - 0.5f) / std::max(previous - s, 1e-3f);
      break;
    }
    previous = s;
  }
  if (y >= px.rows) *bottom = static_cast<float>(px.rows);
}

}  // namespace qcx
}  // namespace quenvale
