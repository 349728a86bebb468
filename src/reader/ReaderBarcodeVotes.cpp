// The votes over a zone's reads, the barcodes they make, and the grouping
// of zones along one line that are decoded as one.
#include "reader/ReaderBarcodeParts.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderBarcodeDecode.h"

namespace quenvale {
namespace qcx {
namespace barcode_decode {

// Adjacent scan lines average overlapping rows: their noise is shared, so
// they are one witness, not two. Counts the agreeing lines of a vote whose
// rows are disjoint, and whether two of them lie a line's width apart.
void CountIndependentLines(const std::vector<LineRead>& reads, Vote* v) {
  std::vector<std::pair<float, int>> rows;
  for (size_t i : v->reads) rows.emplace_back(reads[i].row, reads[i].halfRows);
  std::sort(rows.begin(), rows.end());
  v->independent = 0;
  float lastEnd = -1e30f;
  for (const auto& [row, half] : rows) {
    if (row - static_cast<float>(half) > lastEnd) {
      ++v->independent;
      lastEnd = row + static_cast<float>(half);
    }
  }
  const float width = 2.f * static_cast<float>(rows.front().second) + 1.f;
  v->separated = rows.back().first - rows.front().first >= 2.f * width;
}

// A text enough lines stand behind. A walked read passes its check by
// swapping characters: lines over the same pixels walk the same way, so it
// needs a line that read it plainly or lines of separated rows.
bool VoteStands(const Vote& v, uint32_t format) {
  if (!v.firstChoice && !v.separated) return false;
  if (format != kCode128Format && format != kCode93Format && v.bestScore < kEanUpcMinBestScore) return false;
  return v.independent >= kMinIndependentLines;
}

std::vector<Vote> CountVotes(const std::vector<LineRead>& reads) {
  // 1. Group equal texts of equal formats whose extents overlap.
  std::vector<Vote> groups;
  for (size_t i = 0; i < reads.size(); ++i) {
    const LineRead& r = reads[i];
    bool joined = false;
    for (Vote& g : groups) {
      const LineRead& head = reads[g.reads.front()];
      if (head.format == r.format && head.text == r.text && Overlap(g.x0, g.x1, r.x0, r.x1)) {
        g.reads.push_back(i);
        g.minScore = std::min(g.minScore, r.score);
        g.bestScore = std::max(g.bestScore, r.score);
        g.x0 = std::min(g.x0, r.x0);
        g.x1 = std::max(g.x1, r.x1);
        g.firstChoice = g.firstChoice || !r.walked;
        joined = true;
        break;
      }
    }
    if (!joined) {
      Vote g;
      g.reads.push_back(i);
      g.minScore = r.score;
      g.bestScore = r.score;
      g.x0 = r.x0;
      g.x1 = r.x1;
      g.firstChoice = !r.walked;
      groups.push_back(std::move(g));
    }
  }
  for (Vote& g : groups) CountIndependentLines(reads, &g);
  // 2. Most independent support first; a group over a stretch an earlier
  //    one holds is a contradiction of it, not a barcode.
  std::stable_sort(groups.begin(), groups.end(), [](const Vote& a, const Vote& b) {
    if (a.independent != b.independent) return a.independent > b.independent;
    return a.firstChoice && !b.firstChoice;
  });
  std::vector<Vote> accepted;
  for (Vote& g : groups) {
    bool contradicts = false;
    for (Vote& a : accepted) {
      if (Overlap(a.x0, a.x1, g.x0, g.x1)) {
        a.conflicts += g.independent;
        contradicts = true;
      }
    }
    if (contradicts) continue;
    if (VoteStands(g, reads[g.reads.front()].format)) accepted.push_back(std::move(g));
  }
  return accepted;
}

// Confidence 0..100: the weakest character's score, discounted for a text
// few lines agree on, raised for one that many lines read alike (a blurred
// or small symbol scores low on every line, but independent lines do not
// misread it the same way), and discounted for lines that read something
// else there. A clean symbol reads 70 to 100; the reader's default
// MinResultConfidence of 30 drops single weak reads.
int VoteConfidence(const Vote& v) {
  const int agree = v.independent;
  const double support = 0.6 + 0.1 * std::min(agree, 4);
  const double manyLines = 8.0 * std::max(0, std::min(agree, 6) - 2);
  const double share = static_cast<double>(agree) / static_cast<double>(agree + v.conflicts);
  const double c = (v.minScore * support + manyLines) * share;
  return std::clamp(static_cast<int>(std::lround(c)), 0, 100);
}

// Share of the symbol's length over which each end's bar rows are found.
constexpr float kQuadEndShare = 0.2f;

float Median(std::vector<float>* values) {
  const size_t k = values->size() / 2;
  std::nth_element(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(k), values->end());
  return (*values)[k];
}

// The barcode a vote stands for, in frame pixels; false when its bars run
// on to the frame's edge (the symbol is cut there: its quad would be short,
// and the frames before or after see it whole).
bool MakeBarcode(const cv::Mat& grey, const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v,
                 double zoneAngle, cv::Mat* patch, DecodedBarcode* out) {
  const LineRead& head = reads[v.reads.front()];
  DecodedBarcode& b = *out;
  b = DecodedBarcode();
  b.format = head.format;
  b.text = head.text;
  b.bytes = head.bytes;
  b.scanLines = kScanLines;
  b.agreeingLines = static_cast<int>(v.reads.size());
  b.minScore = v.minScore;
  b.confidence = VoteConfidence(v);

  // The bars' full extent: across the axis from the first to the last bar
  // (the median of the agreeing lines: one line's guard may reach a stray
  // edge), along the bars as far as their pattern runs.
  std::vector<float> starts, ends;
  float rowMin = 1e30f, rowMax = -1e30f, moduleSum = 0.f;
  int reversedVotes = 0;
  for (size_t i : v.reads) {
    const LineRead& r = reads[i];
    starts.push_back(r.x0);
    ends.push_back(r.x1);
    rowMin = std::min(rowMin, r.row);
    rowMax = std::max(rowMax, r.row);
    if (r.modules > 0) moduleSum += (r.x1 - r.x0) / static_cast<float>(r.modules);
    reversedVotes += r.reversed ? 1 : 0;
  }
  const float x0 = Median(&starts), x1 = Median(&ends);
  // Each end of the symbol on its own: under perspective or a zone angle a
  // degree off, the bars' ends do not run parallel to the strip.
  const float endLength = kQuadEndShare * (x1 - x0);
  const int r0 = static_cast<int>(std::lround(rowMin)), r1 = static_cast<int>(std::lround(rowMax));
  float top0 = 0.f, bottom0 = 0.f, top1 = 0.f, bottom1 = 0.f;
  const bool whole = FindBarRows(grey, strip, x0, x0 + endLength, r0, r1, patch, &top0, &bottom0) &&
                     FindBarRows(grey, strip, x1 - endLength, x1, r0, r1, patch, &top1, &bottom1);
  if (!whole) return false;
  // The ends' rows stand for the middles of their stretches: extend them
  // to the symbol's first and last bar.
  const float span = x1 - x0 - endLength;
  const float topSlope = span > 0.f ? (top1 - top0) / span : 0.f;
  const float bottomSlope = span > 0.f ? (bottom1 - bottom0) / span : 0.f;
  const float h = 0.5f * endLength;
  const std::array<cv::Point2f, 4> corners = {
      strip.ToFrame(x0, top0 - h * topSlope), strip.ToFrame(x1, top1 + h * topSlope),
      strip.ToFrame(x1, bottom1 + h * bottomSlope), strip.ToFrame(x0, bottom0 - h * bottomSlope)};
  b.corners = OrderCornersClockwise(corners, grey.cols, grey.rows);
  b.moduleWidth = moduleSum / static_cast<float>(v.reads.size());
  b.moduleSize = std::max(1, static_cast<int>(std::lround(b.moduleWidth)));
  b.reversed = 2 * reversedVotes > static_cast<int>(v.reads.size());
  const int degrees = static_cast<int>(std::lround(zoneAngle));
  b.angle = ((degrees % 360 + 360) + (b.reversed ? 180 : 0)) % 360;
  return true;
}

// A UPC-E is a stretch of a longer symbol wherever the bars of the zone it
// lies on run on beyond one of its ends: the zone finder keeps a symbol's
// quiet zone out of its zone, so the bars of a label it finds end within a
// module of the read's guards (within 0.9 module on every read of the
// camera tables), while the pieces of a GS1 DataBar or an ITF that read as
// one (at about half their module, between their wide spaces) leave whole
// characters of their zone beyond it (8 modules and more). The bound leaves
// room for a label's 3-module quiet zone and a border the zone takes in.
// Not for EAN-8 read by the edges: at 1 px per module the zone finder was
// seen to join a label's zone with 50 modules of print before it.
constexpr float kShortReadZoneLeftModules = 6.f;
constexpr uint32_t kUpcEFormat = 0x100u;
constexpr uint32_t kEan8Format = 0x40u;
constexpr uint32_t kShortFormats = kEan8Format | kUpcEFormat;  // EAN-8, UPC-E
// The fit takes its ends within a share of the zone's length of the zone's
// own: an EAN-8 it reads on a zone that goes on well beyond one of its ends
// is either a label beside other print the zone took in, or a stretch of a
// longer symbol (or of an EAN-8 at a narrower module than its own). The
// stretch was seen to fit weakly (best line 59, 22 of its modules of the
// zone left) where such a label fitted well (83, 19 left): beyond this many
// modules a fitted EAN-8 needs this best score.
constexpr float kFittedEan8ZoneLeftModules = 12.f;
constexpr int kFittedEan8PartMinBestScore = 70;
// A Code 128 of one or two symbol characters spans no more modules than
// a UPC-E, and its check character is as easily met: on a zone that goes
// on beyond it, it is a stretch of another symbol's bars (under blur, one
// read out of a UPC-A left 62 of its modules of the zone before it, one
// out of an ITF 11 after it).
constexpr int kShortCode128Modules = 11 * 4 + 13;

// Modules of the zone a read may leave beyond either end; 0: no bound.
float ZoneLeftModules(const LineRead& head, const Vote& v, bool fitted) {
  if (head.format == kUpcEFormat) return kShortReadZoneLeftModules;
  if (head.format == kEan8Format && fitted && v.bestScore < kFittedEan8PartMinBestScore) {
    return kFittedEan8ZoneLeftModules;
  }
  if (head.format == kCode128Format && head.modules <= kShortCode128Modules) return kShortReadZoneLeftModules;
  return 0.f;
}

bool ShortReadInsideZoneBars(const ScanStrip& strip, const std::vector<BarcodeZone>& zones, const ZoneGroup& group,
                             const std::vector<LineRead>& reads, const Vote& v, bool fitted) {
  const LineRead& head = reads[v.reads.front()];
  const float leftModules = ZoneLeftModules(head, v, fitted);
  if (!(leftModules > 0.f) || head.modules <= 0) return false;
  const float module = (v.x1 - v.x0) / static_cast<float>(head.modules);
  // The zone the read lies on: the group's span for a zone alone, else the
  // members it overlaps (labels side by side are members of their own).
  float z0 = strip.zoneStart, z1 = strip.zoneEnd;
  if (group.members.size() > 1) {
    z0 = 1e30f;
    z1 = -1e30f;
    for (size_t m : group.members) {
      float a = 1e30f, b = -1e30f;
      for (const cv::Point& c : zones[m].corners) {
        const float x = (cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)) - strip.origin).dot(strip.axis);
        a = std::min(a, x);
        b = std::max(b, x);
      }
      if (!Overlap(a, b, v.x0, v.x1)) continue;
      z0 = std::min(z0, a);
      z1 = std::max(z1, b);
    }
    if (z0 > z1) return false;
  }
  const float left = leftModules * module;
  return v.x0 - z0 > left || z1 - v.x1 > left;
}

// MSI checks its digits modulo 10 only: under blur and JPEG digits of a
// label were seen to change on a few lines so that the check still held,
// while other lines over the same bars read another text. A contested MSI
// vote needs firmer support than an uncontested one: no agreeing line with
// a digit below its bits' cut (the misreads had one at 34 and 35, no true
// contested read under 50), and, unless a line reads it well, two agreeing
// lines more than contradict it (one misread had 3 against 2, best 53; one
// true read of 3 against 2 and best 54 is lost to it).
constexpr uint32_t kMsiFormat = 0x100000u;
constexpr int kMsiCutScore = 50;
constexpr int kMsiContestedWellRead = 60;
constexpr int kMsiContestedLineMargin = 2;

bool ContestedMsiWeak(const std::vector<LineRead>& reads, const Vote& v) {
  if (reads[v.reads.front()].format != kMsiFormat || v.conflicts == 0) return false;
  if (v.minScore < kMsiCutScore) return true;
  return v.bestScore < kMsiContestedWellRead && v.independent < v.conflicts + kMsiContestedLineMargin;
}

// The fit reads a UPC-E's 51 modules out of printed text or a texture at
// a module far under what the line's edges show (a third and less), where
// a label's fitted reads agree on all three lines: a fitted UPC-E that only
// lines less than a line's width apart read, at under this share of the
// line's module estimate, is print (one on a textured background at 0.22;
// the fitted UPC-E labels read so on two lines at 0.36 and more).
constexpr float kFittedUpcELowestShare = 0.3f;

bool FittedUpcEOnPrint(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v) {
  const LineRead& head = reads[v.reads.front()];
  return head.format == kUpcEFormat && !v.separated && ReadModule(head) < kFittedUpcELowestShare * strip.moduleEstimate;
}

// A short symbol read inside another barcode's quad is a stretch of it.
void DropShortReadsInsideOthers(std::vector<DecodedBarcode>* barcodes) {
  auto centre = [](const DecodedBarcode& b) {
    cv::Point2f c(0, 0);
    for (const cv::Point& p : b.corners) c += cv::Point2f(p) * 0.25f;
    return c;
  };
  auto length = [](const DecodedBarcode& b) { return cv::norm(cv::Point2f(b.corners[1] - b.corners[0])); };
  std::vector<bool> inside(barcodes->size(), false);
  for (size_t i = 0; i < barcodes->size(); ++i) {
    const DecodedBarcode& s = (*barcodes)[i];
    if ((s.format & kShortFormats) == 0) continue;
    const cv::Point2f c = centre(s);
    for (size_t k = 0; k < barcodes->size() && !inside[i]; ++k) {
      const DecodedBarcode& o = (*barcodes)[k];
      if (k == i || length(o) <= length(s)) continue;
      std::vector<cv::Point2f> quad;
      for (const cv::Point& p : o.corners) quad.emplace_back(p);
      inside[i] = cv::pointPolygonTest(quad, c, false) >= 0;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < barcodes->size(); ++i) {
    if (inside[i]) continue;
    if (kept != i) (*barcodes)[kept] = std::move((*barcodes)[i]);
    ++kept;
  }
  barcodes->resize(kept);
}

// Two zones over one barcode read it twice: keep the more confident read.
bool SameBarcode(const DecodedBarcode& a, const DecodedBarcode& b) {
  if (a.format != b.format || a.text != b.text) return false;
  cv::Point2f ca(0, 0), cb(0, 0);
  for (int i = 0; i < 4; ++i) {
    ca += cv::Point2f(a.corners[i]) * 0.25f;
    cb += cv::Point2f(b.corners[i]) * 0.25f;
  }
  const double side = cv::norm(cv::Point2f(a.corners[1] - a.corners[0]));
  return cv::norm(ca - cb) < 0.5 * side;
}

// The localizer may cut one symbol into pieces (at small modules the middle
// guard of an EAN-13 splits it in two): zones along one line, close end to
// end, are decoded as one. A group of one is the zone itself.
constexpr int kMergeAngleDegrees = 4;
// Largest gap between two pieces, in modules of the larger estimate (at
// modules of 2 pixels the localizer loses up to a fifth of an EAN-13) ...
constexpr float kMergeGapModules = 24.f;
// ... and the share of the lower piece's height the two must share across the axis.
constexpr float kMergeOverlap = 0.5f;

struct ZoneExtent {
  cv::Point2f axis, across;
  float u0, u1, v0, v1;
};

ZoneExtent ExtentAlong(const BarcodeZone& zone, double angle) {
  const double radians = angle * 3.14159265358979323846 / 180.0;
  ZoneExtent e;
  e.axis = cv::Point2f(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians)));
  e.across = cv::Point2f(-e.axis.y, e.axis.x);
  e.u0 = e.v0 = 1e30f;
  e.u1 = e.v1 = -1e30f;
  for (const cv::Point& c : zone.corners) {
    const cv::Point2f p(static_cast<float>(c.x), static_cast<float>(c.y));
    e.u0 = std::min(e.u0, p.dot(e.axis)); e.u1 = std::max(e.u1, p.dot(e.axis));
    e.v0 = std::min(e.v0, p.dot(e.across)); e.v1 = std::max(e.v1, p.dot(e.across));
  }
  return e;
}

bool Collinear(const BarcodeZone& a, const BarcodeZone& b) {
  const double d = std::fmod(std::fabs(static_cast<double>(a.angle) - static_cast<double>(b.angle)), 180.0);
  if (std::min(d, 180.0 - d) > kMergeAngleDegrees) return false;
  const ZoneExtent ea = ExtentAlong(a, a.angle), eb = ExtentAlong(b, a.angle);
  const float gap = std::max(ea.u0, eb.u0) - std::min(ea.u1, eb.u1);
  const float module = static_cast<float>(std::max({a.moduleSize, b.moduleSize, 1}));
  const float shared = std::min(ea.v1, eb.v1) - std::max(ea.v0, eb.v0);
  return gap <= kMergeGapModules * module && shared >= kMergeOverlap * std::min(ea.v1 - ea.v0, eb.v1 - eb.v0);
}

std::vector<ZoneGroup> GroupZones(const std::vector<BarcodeZone>& zones) {
  std::vector<ZoneGroup> groups;
  std::vector<bool> taken(zones.size(), false);
  for (size_t i = 0; i < zones.size(); ++i) {
    if (taken[i]) continue;
    ZoneGroup g;
    g.members.push_back(i);
    g.span = zones[i];
    taken[i] = true;
    // Grow the group until no zone joins it.
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t k = i + 1; k < zones.size(); ++k) {
        if (taken[k] || !Collinear(g.span, zones[k])) continue;
        const ZoneExtent a = ExtentAlong(g.span, g.span.angle), b = ExtentAlong(zones[k], g.span.angle);
        const float u0 = std::min(a.u0, b.u0), u1 = std::max(a.u1, b.u1);
        const float v0 = std::min(a.v0, b.v0), v1 = std::max(a.v1, b.v1);
        const std::array<cv::Point2f, 4> corners = {a.axis * u0 + a.across * v0, a.axis * u1 + a.across * v0,
                                                    a.axis * u1 + a.across * v1, a.axis * u0 + a.across * v1};
        for (int c = 0; c < 4; ++c) {
          g.span.corners[c] = cv::Point(static_cast<int>(std::lround(corners[c].x)),
                                        static_cast<int>(std::lround(corners[c].y)));
        }
        g.span.moduleSize = std::max(g.span.moduleSize, zones[k].moduleSize);
        g.members.push_back(k);
        taken[k] = true;
        grew = true;
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// Whether a zone's centre lies on a decoded barcode.
bool ZoneOnBarcode(const BarcodeZone& zone, const DecodedBarcode& b) {
  cv::Point2f c(0, 0);
  for (const cv::Point& p : zone.corners) c += cv::Point2f(p) * 0.25f;
  std::vector<cv::Point2f> quad;
  for (const cv::Point& p : b.corners) quad.emplace_back(p);
  return cv::pointPolygonTest(quad, c, false) >= 0;
}

}  // namespace barcode_decode

}  // namespace qcx
}  // namespace quenvale
