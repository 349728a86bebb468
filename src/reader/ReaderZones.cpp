// Typed zones of one-dimensional barcodes by gradient coherence: inside a
// barcode the grey gradients are strong and all point across the bars, so
// the structure tensor there is strong and nearly one-dimensional. Text,
// pictures and single edges fail one of the two tests or the bar count.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Structure tensor sums of one zone, work-image pixels.
struct ZoneTensor {
  double xx = 0, yy = 0, xy = 0;
  // Direction of the dominant gradient (across the bars), radians.
  double GradientAngle() const { return 0.5 * std::atan2(2.0 * xy, xx - yy); }
};

// Bar edges along the line through the centre in the given direction: sign
// changes of the grey profile around its mid level, with hysteresis; and the
// widths (pixels) of the elements between them.
struct BarScan {
  int transitions = 0;
  std::vector<int> elementWidths;
};

BarScan ScanBars(const cv::Mat& grey, const cv::Point2f& centre, double angle, double halfLength) {
  BarScan scan;
  const double dx = std::cos(angle), dy = std::sin(angle);
  const int steps = static_cast<int>(2.0 * halfLength);
  if (steps < 4) return scan;
  std::vector<float> profile;
  profile.reserve(static_cast<size_t>(steps) + 1);
  for (int i = 0; i <= steps; ++i) {
    const double t = -halfLength + i;
    const int x = static_cast<int>(std::lround(centre.x + t * dx));
    const int y = static_cast<int>(std::lround(centre.y + t * dy));
    if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) continue;
    profile.push_back(grey.at<uchar>(y, x));
  }
  if (profile.size() < 4) return scan;
  const auto [lo, hi] = std::minmax_element(profile.begin(), profile.end());
  if (*hi - *lo < 40.0f) return scan;  // grey levels: too faint for bars
  const float mid = 0.5f * (*lo + *hi);
  const float band = 0.15f * (*hi - *lo);  // hysteresis against noise
  int state = 0, lastEdge = -1;
  for (size_t i = 0; i < profile.size(); ++i) {
    const float v = profile[i];
    const int s = v > mid + band ? 1 : (v < mid - band ? -1 : 0);
    if (s != 0 && s != state) {
      if (state != 0) {
        ++scan.transitions;
        if (lastEdge >= 0) scan.elementWidths.push_back(static_cast<int>(i) - lastEdge);
        lastEdge = static_cast<int>(i);
      }
      state = s;
    }
  }
  return scan;
}

// Narrow elements are one module wide: a low quantile of the widths.
int EstimateModuleSize(std::vector<int> widths) {
  if (widths.empty()) return 1;
  std::sort(widths.begin(), widths.end());
  return std::max(1, widths[widths.size() / 4]);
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

void FindBarcodeZones(const cv::Mat& grey, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  zones->clear();
  if (grey.empty()) return;

  // 1. Work image: bars of two frame pixels and more survive the halving.
  cv::Mat work;
  cv::resize(grey, work, cv::Size(), o.workScale, o.workScale, cv::INTER_AREA);
  if (work.cols < o.minSide || work.rows < o.minSide) return;

  // 2. Scharr gradients, per-pixel grey-level derivatives (the kernel weighs
  //    a difference over two pixels by 16).
  cv::Mat gx, gy;
  cv::Scharr(work, gx, CV_32F, 1, 0, 1.0 / 32.0, 0.0, cv::BORDER_REPLICATE);
  cv::Scharr(work, gy, CV_32F, 0, 1, 1.0 / 32.0, 0.0, cv::BORDER_REPLICATE);

  // 3. Box-filtered structure tensor and its coherence.
  cv::Mat jxx = gx.mul(gx), jyy = gy.mul(gy), jxy = gx.mul(gy);
  const cv::Size window(o.tensorWindow, o.tensorWindow);
  cv::boxFilter(jxx, jxx, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
  cv::boxFilter(jyy, jyy, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
  cv::boxFilter(jxy, jxy, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
  cv::Mat mask(work.size(), CV_8UC1);
  const float minCoherence = static_cast<float>(o.minCoherence), minEnergy = static_cast<float>(o.minEnergy);
  for (int y = 0; y < work.rows; ++y) {
    const float* a = jxx.ptr<float>(y);
    const float* b = jyy.ptr<float>(y);
    const float* c = jxy.ptr<float>(y);
    uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < work.cols; ++x) {
      const float energy = a[x] + b[x];
      const float diff = a[x] - b[x];
      const float spread = std::sqrt(diff * diff + 4.0f * c[x] * c[x]);
      m[x] = (energy > minEnergy && spread > minCoherence * energy) ? 255 : 0;
    }
  }

  // 4. A single edge or line leaves a band about one window wide; opening
  //    with a larger square removes such bands (and cuts a symbol free of
  //    the label border around it). Closing then fills gaps between bars.
  const int openSide = o.tensorWindow + o.openMargin;
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(openSide, openSide)));
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));

  // 5. One zone per blob: its minimum-area rectangle, shrunk by the half
  //    window the tensor smeared it by, checked for bars, scaled to the frame.
  std::vector<std::vector<cv::Point>> blobs;
  cv::findContours(mask, blobs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double toFrame = 1.0 / o.workScale;
  for (const std::vector<cv::Point>& blob : blobs) {
    if (zones->size() >= o.maxZones) break;
    cv::RotatedRect rect = cv::minAreaRect(blob);
    rect.size.width -= static_cast<float>(o.tensorWindow / 2);
    rect.size.height -= static_cast<float>(o.tensorWindow / 2);
    if (rect.size.width < o.minSide || rect.size.height < o.minSide) continue;
    // A symbol fills its rectangle; a net of edges does not.
    if (cv::contourArea(blob) < o.minFill * static_cast<double>(rect.size.area())) continue;

    // Mean tensor over the blob gives the direction across the bars.
    const cv::Rect box = cv::boundingRect(blob) & cv::Rect(0, 0, work.cols, work.rows);
    cv::Mat blobMask = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::drawContours(blobMask, std::vector<std::vector<cv::Point>>{blob}, 0, cv::Scalar(255), cv::FILLED,
                     cv::LINE_8, cv::noArray(), 0, -box.tl());
    ZoneTensor t;
    t.xx = cv::mean(jxx(box), blobMask)[0];
    t.yy = cv::mean(jyy(box), blobMask)[0];
    t.xy = cv::mean(jxy(box), blobMask)[0];
    const double angle = t.GradientAngle();
    const cv::Point2f u(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    const cv::Point2f v(-u.y, u.x);

    // The zone's own rectangle: the blob's extent across and along the
    //    bars. The window smeared the blob by half its size across the
    //    outermost bars and cut it short at the bar ends by about as much.
    double uMin = 1e30, uMax = -1e30, vMin = 1e30, vMax = -1e30;
    for (const cv::Point& p : blob) {
      const double pu = p.x * u.x + p.y * u.y, pv = p.x * v.x + p.y * v.y;
      uMin = std::min(uMin, pu); uMax = std::max(uMax, pu);
      vMin = std::min(vMin, pv); vMax = std::max(vMax, pv);
    }
    const double smear = 0.5 * o.tensorWindow;
    uMin += smear; uMax -= smear;
    vMin -= 0.5 * smear; vMax += 0.5 * smear;
    if (uMax - uMin < o.minSide) continue;
    const double halfLength = 0.5 * (uMax - uMin), halfHeight = 0.5 * (vMax - vMin);
    const double cu = 0.5 * (uMin + uMax), cv0 = 0.5 * (vMin + vMax);
    const cv::Point2f workCentre = u * static_cast<float>(cu) + v * static_cast<float>(cv0);

    // Bars along three parallel lines in the frame itself, where narrow
    // modules are still sharp; the best line counts.
    const cv::Point2f frameCentre = workCentre * static_cast<float>(toFrame);
    BarScan best;
    for (double offset : {-0.4, 0.0, 0.4}) {
      const cv::Point2f c = frameCentre + v * static_cast<float>(offset * halfHeight * toFrame);
      BarScan scan = ScanBars(grey, c, angle, (halfLength + smear) * toFrame);
      if (scan.transitions > best.transitions) best = std::move(scan);
    }
    if (best.transitions < o.minTransitions) continue;

    std::array<cv::Point2f, 4> frameCorners;
    const float k = static_cast<float>(toFrame);
    const cv::Point2f du = u * static_cast<float>(halfLength), dv = v * static_cast<float>(halfHeight);
    frameCorners[0] = (workCentre - du - dv) * k;
    frameCorners[1] = (workCentre + du - dv) * k;
    frameCorners[2] = (workCentre + du + dv) * k;
    frameCorners[3] = (workCentre - du + dv) * k;
    BarcodeZone zone;
    zone.corners = OrderCornersClockwise(frameCorners, grey.cols, grey.rows);
    double degrees = angle * 180.0 / kPi;
    if (degrees < 0.0) degrees += 180.0;
    zone.angle = static_cast<int>(std::lround(degrees)) % 180;
    zone.moduleSize = EstimateModuleSize(best.elementWidths);
    zones->push_back(zone);
  }
}

}  // namespace qcx
}  // namespace quenvale
