#include "reader/ReaderScanLines.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The zone's ends are found at half the work scale and may cut the guard
// bars or the quiet zone short, and under blur the localizer keeps only a
// part of a symbol: the strip reaches this many modules beyond them (the
// symbologies' quiet zones are 7 to 10 modules) ...
constexpr float kMarginModules = 12.f;
// ... or as far again as the zone is long, whichever is more ...
constexpr float kMarginZoneLengths = 1.f;
// ... and never less than this many frame pixels.
constexpr float kMinMarginPixels = 8.f;
// Longest strip, frame pixels: bounds the work of a zone the localizer got
// wrong (a 1280-pixel frame is crossed at most once).
constexpr float kMaxStripLength = 2048.f;

// Grey levels between the light and dark ends of a profile: the 10th and
// 90th percentiles, robust to a few noisy pixels.
void ProfileRange(std::vector<float> values, float* lo, float* hi) {
  if (values.empty()) {
    *lo = *hi = 0.f;
    return;
  }
  const size_t k10 = values.size() / 10, k90 = values.size() - 1 - values.size() / 10;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k10), values.end());
  *lo = values[k10];
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k90), values.end());
  *hi = values[k90];
}

void ReadProfile(const cv::Mat& pixels, int row, int halfRows, std::vector<float>* profile) {
  const int first = std::max(0, row - halfRows), last = std::min(pixels.rows - 1, row + halfRows);
  profile->assign(static_cast<size_t>(pixels.cols), 0.f);
  for (int y = first; y <= last; ++y) {
    const uchar* p = pixels.ptr<uchar>(y);
    for (int x = 0; x < pixels.cols; ++x) (*profile)[static_cast<size_t>(x)] += p[x];
  }
  const float scale = 1.f / static_cast<float>(last - first + 1);
  for (float& v : *profile) v *= scale;
}

// Module estimate of a profile: the narrow quarter of the elements a global
// mid-level threshold finds between the first and last edge.
float EstimateModule(const std::vector<float>& profile) {
  float lo = 0.f, hi = 0.f;
  ProfileRange(profile, &lo, &hi);
  const float mid = 0.5f * (lo + hi);
  std::vector<float> edges;
  for (size_t i = 0; i + 1 < profile.size(); ++i) {
    const float a = profile[i] - mid, b = profile[i + 1] - mid;
    if ((a < 0.f) != (b < 0.f)) edges.push_back(static_cast<float>(i) + a / (a - b));
  }
  std::vector<float> widths;
  for (size_t i = 1; i < edges.size(); ++i) widths.push_back(edges[i] - edges[i - 1]);
  if (widths.size() < 4) return 0.f;
  const size_t k = widths.size() / 4;
  std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(k), widths.end());
  return widths[k];
}

}  // namespace

bool BuildScanStrip(const cv::Mat& grey, const BarcodeZone& zone, ScanStrip* strip) {
  // 1. Axes from the zone's direction across the bars.
  const double radians = zone.angle * kPi / 180.0;
  const cv::Point2f axis(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians)));
  const cv::Point2f across(-axis.y, axis.x);

  // 2. The zone's extent along both axes, frame pixels.
  float uMin = 1e30f, uMax = -1e30f, vMin = 1e30f, vMax = -1e30f;
  for (const cv::Point& c : zone.corners) {
    const cv::Point2f p(static_cast<float>(c.x), static_cast<float>(c.y));
    uMin = std::min(uMin, p.dot(axis)); uMax = std::max(uMax, p.dot(axis));
    vMin = std::min(vMin, p.dot(across)); vMax = std::max(vMax, p.dot(across));
  }
  const float margin = std::max({kMinMarginPixels, kMarginModules * static_cast<float>(std::max(zone.moduleSize, 1)),
                                 kMarginZoneLengths * (uMax - uMin)});
  strip->zoneStart = margin;
  strip->zoneEnd = margin + (uMax - uMin);
  uMin -= margin;
  uMax += margin;
  const float length = std::min(uMax - uMin, kMaxStripLength), height = vMax - vMin;
  if (!(length >= 16.f) || !(height >= 4.f)) return false;

  // 3. The strip: strip (x, y) samples frame origin + x axis + y across.
  strip->axis = axis;
  strip->across = across;
  strip->origin = axis * uMin + across * vMin;
  const cv::Matx23f toFrame(axis.x, across.x, strip->origin.x, axis.y, across.y, strip->origin.y);
  cv::warpAffine(grey, strip->pixels, toFrame, cv::Size(static_cast<int>(length), static_cast<int>(height)),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);

  // 4. A module estimate of the strip itself, sharper than the zone's, sizes
  //    the local threshold's window.
  std::vector<float> profile;
  ReadProfile(strip->pixels, strip->pixels.rows / 2, 1, &profile);
  strip->moduleEstimate = EstimateModule(profile);
  if (strip->moduleEstimate < 1.f) strip->moduleEstimate = static_cast<float>(std::max(zone.moduleSize, 2));
  return true;
}

void MeasureScanLine(const ScanStrip& strip, int row, int halfRows, ScanLineRuns* line) {
  line->row = static_cast<float>(row);
  line->widths.clear();
  line->starts.clear();
  std::vector<float>& p = line->profile;
  ReadProfile(strip.pixels, row, halfRows, &p);
  const int n = static_cast<int>(p.size());
  if (n < 2) return;

  // 1. Local threshold: the middle of the darkest and lightest level within
  //    a window holding at least one bar and one space of the widest
  //    element (4 modules). Where the window holds no bar edge (quiet zone,
  //    background) the line's global middle decides.
  float lo = 0.f, hi = 0.f;
  ProfileRange(p, &lo, &hi);
  const float globalMid = 0.5f * (lo + hi);
  const float minContrast = 0.25f * (hi - lo);
  const int half = std::max(3, static_cast<int>(std::lround(5.f * strip.moduleEstimate)));
  std::vector<float>& t = line->threshold;
  t.assign(static_cast<size_t>(n), globalMid);
  for (int i = 0; i < n; ++i) {
    const int a = std::max(0, i - half), b = std::min(n - 1, i + half);
    float wMin = p[static_cast<size_t>(a)], wMax = wMin;
    for (int k = a + 1; k <= b; ++k) {
      wMin = std::min(wMin, p[static_cast<size_t>(k)]);
      wMax = std::max(wMax, p[static_cast<size_t>(k)]);
    }
    if (wMax - wMin >= minContrast) t[static_cast<size_t>(i)] = 0.5f * (wMin + wMax);
  }

  // 2. Edges where the profile crosses the threshold, placed between the two
  //    samples by linear interpolation; runs between them.
  bool dark = p[0] < t[0];
  line->firstIsBar = dark;
  line->starts.push_back(0.f);
  for (int i = 0; i + 1 < n; ++i) {
    const float a = p[static_cast<size_t>(i)] - t[static_cast<size_t>(i)];
    const float b = p[static_cast<size_t>(i + 1)] - t[static_cast<size_t>(i + 1)];
    const bool nextDark = b < 0.f;
    if (nextDark == dark) continue;
    const float edge = static_cast<float>(i) + a / (a - b);
    line->widths.push_back(edge - line->starts.back());
    line->starts.push_back(edge);
    dark = nextDark;
  }
  line->widths.push_back(static_cast<float>(n - 1) - line->starts.back());
}

}  // namespace qcx
}  // namespace quenvale
