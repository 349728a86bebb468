#include "reader/ReaderBarcodeDecode.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "decoders/oned/OnedLineDecoder.h"
#include "reader/ReaderBarcodeParts.h"
#include "reader/ReaderTwoWidthFit.h"

namespace quenvale {
namespace qcx {

using namespace barcode_decode;

namespace {

// GS1 DataBar's finders hold elements of up to 9 modules, wider than any
// space or bar the zone finder lets into a symbol: it finds an
// Omnidirectional symbol's middle between its finders, or a piece of an
// Expanded one. Where a zone reads nothing, the DataBar forms are read once
// more along the zone's axis this many modules beyond each of its ends (a
// character and a finder, and the quiet zone).
constexpr float kDatabarReachModules = 40.f;

BarcodeZone WidenAlongAxis(const BarcodeZone& zone, float modules) {
  const double radians = static_cast<double>(zone.angle) * 3.14159265358979323846 / 180.0;
  const cv::Point2f axis(static_cast<float>(std::cos(radians)), static_cast<float>(std::sin(radians)));
  cv::Point2f centre(0.f, 0.f);
  for (const cv::Point& c : zone.corners) centre += cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)) * 0.25f;
  const float reach = modules * static_cast<float>(std::max(1, zone.moduleSize));
  BarcodeZone wide = zone;
  for (cv::Point& c : wide.corners) {
    const cv::Point2f p(static_cast<float>(c.x), static_cast<float>(c.y));
    const cv::Point2f q = p + axis * ((p - centre).dot(axis) >= 0.f ? reach : -reach);
    c = cv::Point(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
  }
  return wide;
}

// A DataBar symbol that the zone holds only in part goes on beyond the
// zone: the zone finder stops at a finder's wide elements (spaces of up to
// 8 modules, bars of up to 9), so a bar of the symbol begins within this
// many modules of one of the zone's ends. Where no line of the strip shows
// a bar there, on either side, the symbol cannot continue and the retry
// beyond the ends is left out.
constexpr float kDatabarNextBarModules = 12.f;

// Nor where every line shows the zone ending at the frame's edge: a DataBar
// symbol it holds in part goes on past the edge there, or ends with no
// more than the few modules before the edge beyond it, and the widened
// strip adds nothing on that side (the shelf sweeps, the further formats'
// tests and their survey read the same without these retries).
bool BarsBeyondZone(const ScanStrip& strip, const std::array<ScanLineRuns, kScanLines>& lines) {
  const bool atEdge = std::all_of(lines.begin(), lines.end(), [&](const ScanLineRuns& line) {
    return line.widths.empty() || ZoneEndsAtFrameEdge(strip, line);
  });
  if (atEdge) return false;
  const float module = std::max(1.f, strip.moduleEstimate);
  const float reach = kDatabarNextBarModules * module;
  // Runs that only touch the zone's end are its own outer bars.
  const float clear = 0.5f * module;
  for (const ScanLineRuns& line : lines) {
    for (size_t k = 0; k < line.widths.size(); ++k) {
      if (line.firstIsBar != (k % 2 == 0)) continue;
      const float x0 = line.starts[k], x1 = x0 + line.widths[k];
      if (x0 > strip.zoneEnd + clear && x0 <= strip.zoneEnd + reach) return true;
      if (x1 < strip.zoneStart - clear && x1 >= strip.zoneStart - reach) return true;
    }
  }
  return false;
}

}  // namespace

struct ZoneDecoder::Scratch {
  ScanStrip strip;
  ScanLineRuns line;
  std::array<ScanLineRuns, kScanLines> lines;  // of the last pass
  std::array<LineDecodes, kScanLines> plainDecodes;  // of the first pass's lines, read again with edges
  std::vector<LineRead> reads;
  std::vector<std::pair<int, LineRead>> ordered;  // reads by line
  std::vector<DecodedBarcode> found;
  std::vector<Vote> votes;
  cv::Mat patch;
};

ZoneDecoder::ZoneDecoder(bool stopWhenSettled)
    : stopWhenSettled_(stopWhenSettled), scratch_(std::make_unique<Scratch>()) {}
ZoneDecoder::~ZoneDecoder() = default;

qvcode::OnedLineDecoder& ZoneDecoder::DecoderFor(uint32_t formats, ReaderList<FormatSpecification> specifications,
                                                 bool edges) {
  const size_t count = ReaderListSize(specifications);
  if (decoder_ == nullptr || decoderFormats_ != formats || decoderSpecifications_ != specifications.begin ||
      decoderSpecificationCount_ != count) {
    qvcode::OnedLineOptions options;
    options.formats = formats;
    options.formatSpecifications = specifications;
    decoder_ = std::make_unique<qvcode::OnedLineDecoder>(options);
    options.useEdges = true;
    edgeDecoder_ = std::make_unique<qvcode::OnedLineDecoder>(options);
    decoderFormats_ = formats;
    decoderSpecifications_ = specifications.begin;
    decoderSpecificationCount_ = count;
  }
  return edges ? *edgeDecoder_ : *decoder_;
}

qvcode::OnedLineDecoder& ZoneDecoder::DatabarDecoder(uint32_t formats) {
  if (databarDecoder_ == nullptr || databarFormats_ != formats) {
    qvcode::OnedLineOptions options;
    options.formats = formats;
    databarDecoder_ = std::make_unique<qvcode::OnedLineDecoder>(options);
    databarFormats_ = formats;
  }
  return *databarDecoder_;
}

void ZoneDecoder::DecodeZones(const cv::Mat& grey, uint32_t formats, ReaderList<FormatSpecification> specifications,
                              std::vector<BarcodeZone>* zones, std::vector<DecodedBarcode>* barcodes) {
  formats &= kDecodableFormats;
  if (formats == 0 || grey.empty()) return;
  ScanStrip& strip = scratch_->strip;
  std::vector<LineRead>& reads = scratch_->reads;
  std::vector<DecodedBarcode>& found = scratch_->found;
  std::vector<Vote>& votes = scratch_->votes;
  std::vector<bool> decoded(zones->size(), false);
  // Decodes one group of zones for `formats` (the caller's, or some of them).
  const uint32_t allFormats = formats;
  auto decodeGroup = [&](const ZoneGroup& group, uint32_t formats) {
    // 1. The upright strip and its scan lines, in passes until one gives a
    //    text that stands: the runs as measured; the decoders also given the
    //    edges (pair distances, which blur and spread shift less than
    //    widths, though they admit more alternatives); the profile sharpened
    //    (it restores blurred narrow elements, and adds noise elsewhere);
    //    last the grey-level fit of EAN and UPC.
    if (!BuildScanStrip(grey, group.span, &strip, kFirstLine, kLastLine)) return;
    // The texts that stand; a short symbol over a stretch of its zone's
    // bars, or a fitted UPC-E of print, is none (the passes after, and the
    // DataBar forms beyond the zone, are read as where nothing stands).
    auto countVotes = [&](bool fitted) {
      votes = CountVotes(reads);
      votes.erase(std::remove_if(votes.begin(), votes.end(),
                                 [&](const Vote& v) {
                                   return ShortReadInsideZoneBars(strip, *zones, group, reads, v, fitted) ||
                                          (fitted && FittedUpcEOnPrint(strip, reads, v)) ||
                                          ContestedMsiWeak(reads, v);
                                 }),
                  votes.end());
    };
    reads.clear();
    votes.clear();
    // The second pass reads the first pass's lines again.
    const EdgePass passes[3] = {EdgePass::kPlain, EdgePass::kPlain, EdgePass::kSharpened};
    bool code128Read = false;
    int votedPass = -1;  // the edge pass whose votes stand (1: the edge distances)
    for (int pass = 0; pass < 3 && votes.empty(); ++pass) {
      reads.clear();
      ReadStrip(DecoderFor(formats, specifications, pass == 1), formats, strip, passes[pass], pass != 1,
                &scratch_->lines, &reads, stopWhenSettled_, &scratch_->ordered,
                pass < 2 ? &scratch_->plainDecodes : nullptr);
      code128Read = code128Read || std::any_of(reads.begin(), reads.end(),
                                               [](const LineRead& r) { return r.format == kCode128Format; });
      if (!reads.empty()) countVotes(false);
      if (!votes.empty()) votedPass = pass;
    }
    // The fit reads nothing new on a zone a barcode read already covers.
    const bool covered = std::any_of(barcodes->begin(), barcodes->end(),
                                     [&](const DecodedBarcode& b) { return ZoneOnBarcode(group.span, b); });
    if (votes.empty() && !covered) {
      reads.clear();
      FitStrip(strip, formats, code128Read, &scratch_->line, &reads, &fitCalls_);
      if (!reads.empty()) countVotes(true);
    }
    // The two-width symbologies' fit, where nothing stands yet.
    if (votes.empty() && !covered && (formats & kTwoWidthFitFormats) != 0) {
      reads.clear();
      FitTwoWidthStrip(DecoderFor(formats, specifications, false), strip, formats, &scratch_->line, &reads);
      if (!reads.empty()) countVotes(true);
    }
    float widenedBy = 0.f;  // strip x each end of the zone moved out
    if (votes.empty() && (formats & kDecodableDatabarFormats) != 0 && BarsBeyondZone(strip, scratch_->lines) &&
        BuildScanStrip(grey, WidenAlongAxis(group.span, kDatabarReachModules), &strip, kFirstLine, kLastLine)) {
      widenedBy = kDatabarReachModules * static_cast<float>(std::max(1, group.span.moduleSize));
      for (EdgePass pass : {EdgePass::kPlain, EdgePass::kSharpened}) {
        reads.clear();
        ReadStrip(DatabarDecoder(formats & kDecodableDatabarFormats), formats, strip, pass, true,
                  &scratch_->lines, &reads, stopWhenSettled_, &scratch_->ordered, nullptr);
        if (!reads.empty()) countVotes(false);
        if (!votes.empty()) break;
      }
    } else if (!votes.empty()) {
      const bool byEdgeDistances = votedPass == 1;
      votes.erase(std::remove_if(votes.begin(), votes.end(),
                                 [&](const Vote& v) {
                                   return !FitConfirms(strip, reads, v, byEdgeDistances, &scratch_->line, &fitCalls_);
                                 }),
                  votes.end());
    }
    // DataBar Omnidirectional's grey-level fit, on the strip widened beyond
    // the zone's ends (the symbol holds the zone): a zone of a whole symbol
    // has bars beyond it only where it is a piece of one.
    if (votes.empty() && (formats & 0x800u) != 0 && widenedBy > 0.f) {
      reads.clear();
      FitDatabarStrip(strip, widenedBy, &scratch_->line, &reads, &databarFitCalls_);
      if (!reads.empty()) countVotes(true);
    }
    // 2. The vote, and each accepted text in frame pixels. A member zone
    //    on a decoded barcode is no longer a zone; a group of one always
    //    lies on what it decoded.
    found.clear();
    DecodedBarcode barcode;
    for (const Vote& v : votes) {
      if (MakeBarcode(grey, strip, reads, v, static_cast<double>(group.span.angle), &scratch_->patch, &barcode)) {
        found.push_back(std::move(barcode));
      }
    }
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
  };
  const std::vector<ZoneGroup> groups = GroupZones(*zones);
  for (const ZoneGroup& group : groups) decodeGroup(group, allFormats);
  // Zones joined along a line are read as one for EAN and UPC, whose
  // middle guard the localizer may cut a symbol at. Labels side by side on
  // a shelf edge join as well, and then often read as neither: Code 39,
  // Code 93, Codabar, ITF, Industrial 2 of 5 and MSI because their short
  // quiet zones count only at a zone's own ends, small labels of any
  // format under blur (a UPC-E of 1.4 px modules beside a Code 128) on the
  // joined strip's lines and fit. A member of a group that read nothing on
  // it is read once more on its own.
  for (const ZoneGroup& group : groups) {
    if (group.members.size() < 2) continue;
    for (size_t m : group.members) {
      if (decoded[m]) continue;
      ZoneGroup alone;
      alone.members.push_back(m);
      alone.span = (*zones)[m];
      decodeGroup(alone, allFormats);
    }
  }
  DropShortReadsInsideOthers(barcodes);
  std::vector<BarcodeZone> undecoded;
  for (size_t i = 0; i < zones->size(); ++i) {
    if (!decoded[i]) undecoded.push_back((*zones)[i]);
  }
  zones->swap(undecoded);
}

}  // namespace qcx
}  // namespace quenvale
