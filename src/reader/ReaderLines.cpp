// Line segments of a frame: OpenCV's line segment detector, then collinear
// fragments merged, short segments dropped and the longest kept.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Segment {
  cv::Point2d a, b;
  double length;
  double angle;  // undirected direction, radians in [0, pi)

  Segment(const cv::Point2d& p, const cv::Point2d& q) : a(p), b(q) { Measure(); }
  void Measure() {
    length = std::hypot(b.x - a.x, b.y - a.y);
    angle = std::atan2(b.y - a.y, b.x - a.x);
    if (angle < 0.0) angle += kPi;
    if (angle >= kPi) angle -= kPi;
  }
};

// Distance of p from the infinite line through s.
double LineDistance(const Segment& s, const cv::Point2d& p) {
  const cv::Point2d d = s.b - s.a;
  const double len = std::hypot(d.x, d.y);
  return len <= 0.0 ? std::hypot(p.x - s.a.x, p.y - s.a.y) : std::abs(d.x * (p.y - s.a.y) - d.y * (p.x - s.a.x)) / len;
}

// Undirected angle between two segments, degrees 0..90.
double AngleBetween(const Segment& s, const Segment& t) {
  double d = std::abs(s.angle - t.angle);
  if (d > kPi / 2) d = kPi - d;
  return d * 180.0 / kPi;
}

// Merges t into s when both lie on one line with at most a small gap; the
// merged segment spans both along s's direction.
bool TryMerge(Segment* s, const Segment& t, const LineOptions& o) {
  if (AngleBetween(*s, t) > o.mergeAngleDegrees) return false;
  if (LineDistance(*s, t.a) > o.mergeOffset || LineDistance(*s, t.b) > o.mergeOffset) return false;
  const cv::Point2d d = s->b - s->a;
  const double len = s->length;
  if (len <= 0.0) return false;
  const cv::Point2d u = d * (1.0 / len);
  const double ta = (t.a - s->a).dot(u), tb = (t.b - s->a).dot(u);
  const double lo = std::min(ta, tb), hi = std::max(ta, tb);
  if (lo > len + o.mergeGap || hi < -o.mergeGap) return false;
  const double newLo = std::min(0.0, lo), newHi = std::max(len, hi);
  const cv::Point2d origin = s->a;
  s->a = origin + u * newLo;
  s->b = origin + u * newHi;
  s->Measure();
  return true;
}

int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

void FindFrameLineSegments(const cv::Mat& grey, const LineOptions& o, std::vector<cv::Vec4i>* lines) {
  lines->clear();
  if (grey.empty()) return;

  // 1. Detection; the detector's own Gaussian scaling trades detail for speed.
  cv::Ptr<cv::LineSegmentDetector> detector = cv::createLineSegmentDetector(cv::LSD_REFINE_NONE, o.detectScale);
  std::vector<cv::Vec4f> raw;
  detector->detect(grey, raw);

  // 2. Longest first; each fragment merges into the first kept segment it
  //    continues, until a pass merges nothing.
  std::vector<Segment> segments;
  segments.reserve(raw.size());
  for (const cv::Vec4f& r : raw) segments.emplace_back(cv::Point2d(r[0], r[1]), cv::Point2d(r[2], r[3]));
  if (segments.size() > o.maxRawSegments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.length > b.length; });
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(o.maxRawSegments), segments.end());
  }
  for (int pass = 0; pass < 4; ++pass) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) { return a.length > b.length; });
    std::vector<Segment> merged;
    bool changed = false;
    for (const Segment& s : segments) {
      bool absorbed = false;
      for (Segment& m : merged) {
        if (TryMerge(&m, s, o)) {
          absorbed = true;
          break;
        }
      }
      if (!absorbed) merged.push_back(s);
      changed = changed || absorbed;
    }
    segments.swap(merged);
    if (!changed) break;
  }

  // 3. Short ones dropped, the longest kept, end points rounded into the frame.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.length > b.length; });
  const double maxX = grey.cols - 1, maxY = grey.rows - 1;
  for (const Segment& s : segments) {
    if (lines->size() >= o.maxLines || s.length < o.minLength) break;
    lines->push_back(cv::Vec4i(RoundToInt(std::clamp(s.a.x, 0.0, maxX)), RoundToInt(std::clamp(s.a.y, 0.0, maxY)),
                               RoundToInt(std::clamp(s.b.x, 0.0, maxX)), RoundToInt(std::clamp(s.b.y, 0.0, maxY))));
  }
}

}  // namespace qcx
}  // namespace quenvale
