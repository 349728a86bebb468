#include "reader/ReaderBarcodeDecode.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "decoders/oned/OnedLineDecoder.h"
#include "reader/ReaderScanLines.h"

namespace quenvale {
namespace qcx {
namespace {

// Scan lines per zone, spread over the middle of the bars: the bar ends are
// where the zone's corners are least sure and labels print their text.
constexpr int kScanLines = 10;
constexpr float kFirstLine = 0.12f, kLastLine = 0.88f;
// Barcodes one scan line may hold side by side.
constexpr int kMaxBarcodesPerLine = 3;
// A text read by one line only is accepted when the decoder scored every
// character of it at least this high (all formats read here carry a check
// character, which catches most single-line misreads that get past it).
constexpr int kSingleLineMinScore = 70;

struct LineRead {
  uint32_t format = 0;
  std::string text, bytes;
  int score = 0;
  bool reversed = false;
  float x0 = 0.f, x1 = 0.f;  // strip x of the first and last bar edge
  float row = 0.f;
  int modules = 0;
};

bool Overlap(float a0, float a1, float b0, float b1) { return a0 < b1 && b0 < a1; }

// Reads every barcode among runs [begin, end) of one scan line, left to right.
// True when one was read.
bool ReadRuns(qvcode::OnedLineDecoder& decoder, uint32_t formats, const ScanLineRuns& line, int begin, int end,
              std::vector<LineRead>* reads) {
  int offset = begin;
  bool any = false;
  qvcode::OnedLineResult r;
  for (int found = 0; found < kMaxBarcodesPerLine && end - offset >= 20; ++found) {
    const bool firstIsBar = line.firstIsBar == (offset % 2 == 0);
    if (!decoder.Decode(line.widths.data() + offset, end - offset, firstIsBar, r)) break;
    const int first = offset + r.firstRun, last = offset + r.lastRun;
    if (first < offset || last >= end || last < first) break;
    if ((static_cast<uint32_t>(r.format) & formats) != 0 && static_cast<uint32_t>(r.format) == r.format) {
      LineRead read;
      read.format = static_cast<uint32_t>(r.format);
      read.text = r.text;
      read.bytes = r.rawText;
      read.score = r.score;
      read.reversed = r.reversed;
      read.x0 = line.starts[static_cast<size_t>(first)];
      read.x1 = line.starts[static_cast<size_t>(last)] + line.widths[static_cast<size_t>(last)];
      read.row = line.row;
      for (int32_t m : r.modules) read.modules += m;
      reads->push_back(std::move(read));
      any = true;
    }
    offset = last + 1;
  }
  return any;
}

// Reads one scan line: first each stretch between quiet zones (light runs of
// kQuietModules estimated modules) that meets the zone, so that the
// decoder's module estimate sees the symbol alone; the whole line when none
// of them decodes (a quiet zone found inside a symbol whose module was
// underestimated).
constexpr float kQuietModules = 5.f;

void ReadLine(qvcode::OnedLineDecoder& decoder, uint32_t formats, const ScanStrip& strip, const ScanLineRuns& line,
              std::vector<LineRead>* reads) {
  const int count = static_cast<int>(line.widths.size());
  const float quiet = kQuietModules * strip.moduleEstimate;
  bool any = false;
  int begin = 0;
  for (int k = 0; k <= count; ++k) {
    const bool space = k < count && line.firstIsBar == (k % 2 == 1);
    if (k < count && !(space && line.widths[static_cast<size_t>(k)] >= quiet)) continue;
    // Runs [begin, k] hold quiet zone, symbol, quiet zone.
    const int end = std::min(k + 1, count);
    const float x0 = line.starts[static_cast<size_t>(begin)];
    const float x1 = end < count ? line.starts[static_cast<size_t>(end)] : line.starts.back() + line.widths.back();
    if (end - begin >= 20 && Overlap(x0, x1, strip.zoneStart, strip.zoneEnd)) {
      any = ReadRuns(decoder, formats, line, begin, end, reads) || any;
    }
    begin = k;
  }
  if (!any) ReadRuns(decoder, formats, line, 0, count, reads);
}

// Accepted texts of one zone: the best-supported text of each stretch of the
// strip, with its support and the reads that contradict it.
struct Vote {
  std::vector<size_t> reads;  // indices of the agreeing reads
  int conflicts = 0;
  int minScore = 100;
  float x0 = 0.f, x1 = 0.f;
};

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
        g.x0 = std::min(g.x0, r.x0);
        g.x1 = std::max(g.x1, r.x1);
        joined = true;
        break;
      }
    }
    if (!joined) {
      Vote g;
      g.reads.push_back(i);
      g.minScore = r.score;
      g.x0 = r.x0;
      g.x1 = r.x1;
      groups.push_back(std::move(g));
    }
  }
  // 2. Most support first; a group over a stretch an earlier one holds is a
  //    contradiction of it, not a barcode.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Vote& a, const Vote& b) { return a.reads.size() > b.reads.size(); });
  std::vector<Vote> accepted;
  for (Vote& g : groups) {
    bool contradicts = false;
    for (Vote& a : accepted) {
      if (Overlap(a.x0, a.x1, g.x0, g.x1)) {
        a.conflicts += static_cast<int>(g.reads.size());
        contradicts = true;
      }
    }
    if (contradicts) continue;
    const bool enough = g.reads.size() >= 2 || g.minScore >= kSingleLineMinScore;
    if (enough) accepted.push_back(std::move(g));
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
  const int agree = static_cast<int>(v.reads.size());
  const double support = 0.6 + 0.1 * std::min(agree, 4);
  const double manyLines = 8.0 * std::max(0, std::min(agree, 6) - 2);
  const double share = static_cast<double>(agree) / static_cast<double>(agree + v.conflicts);
  const double c = (v.minScore * support + manyLines) * share;
  return std::clamp(static_cast<int>(std::lround(c)), 0, 100);
}

DecodedBarcode MakeBarcode(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v,
                           float /*lineSpacing*/, float zoneAngle, const cv::Size& frame) {
  const LineRead& head = reads[v.reads.front()];
  DecodedBarcode b;
  b.format = head.format;
  b.text = head.text;
  b.bytes = head.bytes;
  b.scanLines = kScanLines;
  b.agreeingLines = static_cast<int>(v.reads.size());
  b.minScore = v.minScore;
  b.confidence = VoteConfidence(v);

  // The agreeing lines' module width and reading direction.
  float moduleSum = 0.f;
  int reversedVotes = 0;
  for (size_t i : v.reads) {
    const LineRead& r = reads[i];
    if (r.modules > 0) moduleSum += (r.x1 - r.x0) / static_cast<float>(r.modules);
    reversedVotes += r.reversed ? 1 : 0;
  }
  // The zone spans the symbol's bars from end to end: so does the quad.
  const float y0 = 0.f;
  const float y1 = static_cast<float>(strip.pixels.rows);
  const std::array<cv::Point2f, 4> corners = {strip.ToFrame(v.x0, y0), strip.ToFrame(v.x1, y0),
                                              strip.ToFrame(v.x1, y1), strip.ToFrame(v.x0, y1)};
  b.corners = OrderCornersClockwise(corners, frame.width, frame.height);
  b.moduleWidth = moduleSum / static_cast<float>(v.reads.size());
  b.moduleSize = std::max(1, static_cast<int>(std::lround(b.moduleWidth)));
  b.reversed = 2 * reversedVotes > static_cast<int>(v.reads.size());
  b.angle = (static_cast<int>(std::lround(zoneAngle)) + (b.reversed ? 180 : 0)) % 360;
  return b;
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

ZoneExtent ExtentAlong(const BarcodeZone& zone, float angle) {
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
  const float d = std::fmod(std::fabs(a.angle - b.angle), 180.f);
  if (std::min(d, 180.f - d) > kMergeAngleDegrees) return false;
  const ZoneExtent ea = ExtentAlong(a, a.angle), eb = ExtentAlong(b, a.angle);
  const float gap = std::max(ea.u0, eb.u0) - std::min(ea.u1, eb.u1);
  const float module = static_cast<float>(std::max({a.moduleSize, b.moduleSize, 1}));
  const float shared = std::min(ea.v1, eb.v1) - std::max(ea.v0, eb.v0);
  return gap <= kMergeGapModules * module && shared >= kMergeOverlap * std::min(ea.v1 - ea.v0, eb.v1 - eb.v0);
}

// Groups of collinear zones (indices into `zones`), each with the zone that
// spans it.
struct ZoneGroup {
  std::vector<size_t> members;
  BarcodeZone span;
};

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

}  // namespace

ZoneDecoder::ZoneDecoder() = default;
ZoneDecoder::~ZoneDecoder() = default;

qvcode::OnedLineDecoder& ZoneDecoder::DecoderFor(uint32_t formats) {
  if (decoder_ == nullptr || decoderFormats_ != formats) {
    qvcode::OnedLineOptions options;
    options.formats = formats;
    decoder_ = std::make_unique<qvcode::OnedLineDecoder>(options);
    decoderFormats_ = formats;
  }
  return *decoder_;
}

void ZoneDecoder::DecodeZones(const cv::Mat& grey, uint32_t formats, std::vector<BarcodeZone>* zones,
                              std::vector<DecodedBarcode>* barcodes) {
  formats &= kDecodableFormats;
  if (formats == 0 || grey.empty()) return;
  qvcode::OnedLineDecoder& decoder = DecoderFor(formats);
  ScanStrip strip;
  ScanLineRuns line;
  std::vector<LineRead> reads;
  std::vector<bool> decoded(zones->size(), false);
  std::vector<DecodedBarcode> found;
  for (const ZoneGroup& group : GroupZones(*zones)) {
    // 1. The upright strip and its scan lines.
    if (!BuildScanStrip(grey, group.span, &strip)) continue;
    reads.clear();
    const float h = static_cast<float>(strip.pixels.rows);
    const float spacing = (kLastLine - kFirstLine) * h / static_cast<float>(kScanLines - 1);
    const int halfRows = std::max(1, static_cast<int>(spacing / 3.f));
    for (int k = 0; k < kScanLines; ++k) {
      const int row = static_cast<int>(std::lround(kFirstLine * h + static_cast<float>(k) * spacing));
      MeasureScanLine(strip, std::min(row, strip.pixels.rows - 1), halfRows, &line);
      ReadLine(decoder, formats, strip, line, &reads);
    }
    // 2. The vote, and each accepted text in frame pixels. A member zone
    //    on a decoded barcode is no longer a zone; a group of one always
    //    lies on what it decoded.
    found.clear();
    for (const Vote& v : CountVotes(reads)) found.push_back(MakeBarcode(strip, reads, v, spacing, group.span.angle, grey.size()));
    for (size_t m : group.members) {
      for (const DecodedBarcode& b : found) {
        decoded[m] = decoded[m] || group.members.size() == 1 || ZoneOnBarcode((*zones)[m], b);
      }
    }
    for (DecodedBarcode& b : found) {
      auto same = std::find_if(barcodes->begin(), barcodes->end(),
                               [&](const DecodedBarcode& o) { return SameBarcode(o, b); });
      if (same == barcodes->end()) barcodes->push_back(std::move(b));
      else if (b.confidence > same->confidence) *same = std::move(b);
    }
  }
  std::vector<BarcodeZone> undecoded;
  for (size_t i = 0; i < zones->size(); ++i) {
    if (!decoded[i]) undecoded.push_back((*zones)[i]);
  }
  zones->swap(undecoded);
}

}  // namespace qcx
}  // namespace quenvale
