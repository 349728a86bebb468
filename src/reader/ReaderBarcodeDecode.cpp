#include "reader/ReaderBarcodeDecode.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "decoders/oned/OnedLineDecoder.h"
#include "reader/ReaderProfileFit.h"
#include "reader/ReaderScanLines.h"

namespace quenvale {
namespace qcx {
namespace {

// Scan lines per zone, spread over the middle of the bars: the bar ends are
// where the zone's corners are least sure and labels print their text. The
// strips sample only this band (every line of the reader lies in it).
constexpr int kScanLines = 10;
constexpr float kFirstLine = 0.12f, kLastLine = 0.88f;
// Barcodes one scan line may hold side by side.
constexpr int kMaxBarcodesPerLine = 3;
// A text needs lines of two disjoint sets of rows: one line alone, however
// well scored, was seen to read a texture as Code 128; and Code 39, Codabar,
// ITF, Industrial 2 of 5 and MSI without check digit carry no check character
// to catch a single line's misread at all.
constexpr int kMinIndependentLines = 2;
// EAN and UPC check one digit modulo 10: under blur a character that loses
// a narrow element reads as another on every line alike, and one time in
// ten the check passes. Such reads score below this on their best line,
// where a true read of the same blur scores above it on most labels.
constexpr int kEanUpcMinBestScore = 50;

constexpr uint32_t kCode128Format = 0x2u;
// Code 93's two check characters modulo 47 catch a changed character as
// Code 128's one modulo 103 does; at 1.65 px per module its blurred
// guards keep every line of a true read below the gate above.
constexpr uint32_t kCode93Format = 0x4u;

struct LineRead {
  uint32_t format = 0;
  std::string text, bytes;
  int score = 0;
  bool reversed = false;
  float x0 = 0.f, x1 = 0.f;  // strip x of the first and last bar edge
  float row = 0.f;
  int halfRows = 0;
  int modules = 0;
  bool walked = false;  // passed its check only with other alternatives than the best
};

bool Overlap(float a0, float a1, float b0, float b1) { return a0 < b1 && b0 < a1; }

// The bars of a line nearest the zone's ends, no farther off than this many
// estimated modules: where the zone finder saw the symbol begin and end.
constexpr float kZoneEndModules = 1.5f;

// Indices of the bars of line runs [begin, end) that begin at the zone's
// start and end at its end (-1 where none does).
void FindZoneEndBars(const ScanStrip& strip, const ScanLineRuns& line, int begin, int end, int* first, int* last) {
  *first = *last = -1;
  const float reach = kZoneEndModules * strip.moduleEstimate;
  float bestFirst = reach, bestLast = reach;
  for (int k = begin; k < end; ++k) {
    if (line.firstIsBar != (k % 2 == 0)) continue;
    const float x0 = line.starts[static_cast<size_t>(k)], x1 = x0 + line.widths[static_cast<size_t>(k)];
    if (std::fabs(x0 - strip.zoneStart) <= bestFirst) {
      bestFirst = std::fabs(x0 - strip.zoneStart);
      *first = k;
    }
    if (std::fabs(x1 - strip.zoneEnd) <= bestLast) {
      bestLast = std::fabs(x1 - strip.zoneEnd);
      *last = k;
    }
  }
}

// Where the frame's edge cuts a scan line the strip repeats the border
// pixels beyond it, and the decoders count a line's ends as quiet: a
// stretch of a symbol the edge cuts reads as a shorter symbol ending there
// (a cut MSI label's bits as a UPC-E). On such a side a read's end stands
// only on what the frame shows: a full quiet zone of the read's modules
// inside it, or a shorter one the edge does not cut followed by a run wider
// than the symbologies' elements before the edge (a border, the shelf
// rail): runs of element widths up to the edge may be more of the symbol.
// The bound is the one that tells MSI's bits from a rail.
constexpr float kFullQuietModules = 5.f;
constexpr float kWidestElementModules = 2.6f;
// The fit reads a profile, not runs: its quiet zones need this many
// modules inside the frame.
constexpr float kFitFrameQuietModules = 2.f;

float ReadModule(const LineRead& read) {
  return read.modules > 0 ? (read.x1 - read.x0) / static_cast<float>(read.modules) : 0.f;
}

bool CutBy(const ScanStrip& strip, const ScanLineRuns& line, int direction) {
  return direction < 0 ? line.insideFrom > 0.f : line.insideTo < strip.Length();
}

// Code 39, Codabar and Industrial 2 of 5 carry no check character, but
// their start and stop are patterns of their own that no stretch of their
// data characters passes for beside a quiet zone (Industrial 2 of 5 holds
// no wide space at all): where the frame shows such a read's quiet zone
// whole, ending in the label's border or the rail behind it before the
// edge, the symbol ends there. Under blur the 3 printed modules before a
// dark edge measure down to 2.2 narrow widths at 3 px per module.
constexpr uint32_t kOwnGuardFormats = 0x1u | 0x400u | 0x8u | 0x200u;
constexpr float kOwnGuardQuietNarrows = 2.f;
// ITF's start is four narrow elements, which its digit pairs hold beside
// their wide spaces all along: a stretch of a cut symbol from a wide space
// on reads as a shorter one, and a wide bar beyond that space passes for the
// rail. On its cut sides a rail must be wider than any of its elements by
// this many narrow widths.
constexpr uint32_t kItfFormat = 0x10u;
constexpr float kItfRailBeyondNarrows = 0.5f;

// Narrow and wide widths of the runs [first, last] of a read: their lower
// quartile and their widest.
void ElementWidths(const ScanLineRuns& line, int first, int last, std::vector<float>* scratch, float* narrow,
                   float* widest) {
  scratch->assign(line.widths.begin() + first, line.widths.begin() + last + 1);
  const auto quartile = scratch->begin() + static_cast<std::ptrdiff_t>(scratch->size() / 4);
  std::nth_element(scratch->begin(), quartile, scratch->end());
  *narrow = *quartile;
  *widest = *std::max_element(scratch->begin(), scratch->end());
}

// How a read's end beside the frame's edge is judged: the read's module,
// and for the formats above its narrow width and the width a run needs to
// be no element of it.
struct EndJudge {
  float module = 0.f;
  float ownGuardQuiet = 0.f;  // 0: not such a format
  float noElement = 0.f;
};

EndJudge JudgeFor(const LineRead& read, const ScanLineRuns& line, int first, int last, std::vector<float>* scratch) {
  EndJudge j;
  j.module = ReadModule(read);
  j.noElement = kWidestElementModules * j.module;
  if ((read.format & (kOwnGuardFormats | kItfFormat)) == 0 || last <= first) return j;
  float narrow = 0.f, widest = 0.f;
  ElementWidths(line, first, last, scratch, &narrow, &widest);
  if ((read.format & kOwnGuardFormats) != 0) j.ownGuardQuiet = kOwnGuardQuietNarrows * narrow;
  else j.noElement = std::max(j.noElement, widest + kItfRailBeyondNarrows * narrow);
  return j;
}

// Whether the quiet zone beyond run `endBar` (on the side `direction`) of
// a read lies inside the frame.
bool EndInsideFrame(const ScanStrip& strip, const ScanLineRuns& line, int endBar, int direction, const EndJudge& judge) {
  if (!CutBy(strip, line, direction)) return true;
  const int count = static_cast<int>(line.widths.size());
  auto insideWidth = [&](int k) {
    const float a = std::max(line.starts[static_cast<size_t>(k)], line.insideFrom);
    const float b = std::min(line.starts[static_cast<size_t>(k)] + line.widths[static_cast<size_t>(k)], line.insideTo);
    return std::max(0.f, b - a);
  };
  auto reachesEdge = [&](int k) {
    return direction < 0 ? line.starts[static_cast<size_t>(k)] <= line.insideFrom
                         : line.starts[static_cast<size_t>(k)] + line.widths[static_cast<size_t>(k)] >= line.insideTo;
  };
  const int quiet = endBar + direction;
  if (quiet < 0 || quiet >= count || !(judge.module > 0.f)) return false;
  const float quietWidth = insideWidth(quiet);
  if (quietWidth >= kFullQuietModules * judge.module) return true;
  if (reachesEdge(quiet)) return false;
  if (judge.ownGuardQuiet > 0.f && quietWidth >= judge.ownGuardQuiet) return true;
  for (int k = quiet; !reachesEdge(k);) {
    k += direction;
    if (k < 0 || k >= count) break;
    if (insideWidth(k) > judge.noElement) return true;
  }
  return false;
}

// A zone whose bars run on to the frame's edge holds a symbol the edge cuts
// (or print): a fit that leaves more than this many of its modules of the
// zone's bars between its end and the edge read a stretch of that symbol
// (at half its module, a cut EAN-8 passed for a Code 128). The zone ends
// within this many of the strip's module estimates of the edge.
constexpr float kFitLeftZoneModules = 1.5f;
constexpr float kZoneAtEdgeModules = 2.f;

// A fit at a module well under the line's estimate (blur widens the
// estimate; so does a symbol of wider modules read at half its module)
// needs the edge decoders' full quiet zone inside the frame, in modules of
// the line's estimate (a stretch of a cut ITF of 1.65 px modules fitted as a
// UPC-E of 0.96 px modules 5.5 px from the edge), and on a side the edge
// cuts it may leave no more of the zone's bars beyond its end than a fit
// beside a zone at the edge (a stretch of a cut Code 39 of 3 px modules, its
// zone ending 2.5 modules short of the edge, fitted as a UPC-E of 1.26 px
// modules 17 px inside the zone).
constexpr float kFitNarrowModuleShare = 0.75f;

bool FitInsideFrame(const ScanStrip& strip, const ScanLineRuns& line, const LineRead& read) {
  const float module = ReadModule(read);
  const bool narrow = module < kFitNarrowModuleShare * strip.moduleEstimate;
  const float quiet = narrow ? kFullQuietModules * strip.moduleEstimate : kFitFrameQuietModules * module;
  const float atEdge = kZoneAtEdgeModules * strip.moduleEstimate, left = kFitLeftZoneModules * module;
  const bool cutBefore = CutBy(strip, line, -1), cutAfter = CutBy(strip, line, 1);
  if (cutBefore && (read.x0 - line.insideFrom < quiet ||
                    ((narrow || strip.zoneStart - line.insideFrom < atEdge) && read.x0 - strip.zoneStart > left))) {
    return false;
  }
  return !(cutAfter && (line.insideTo - read.x1 < quiet ||
                        ((narrow || line.insideTo - strip.zoneEnd < atEdge) && strip.zoneEnd - read.x1 > left)));
}

// One decode of a scan line's runs: the widths from `offset` on, `count`
// of them, and the symbol ends given; what it read.
struct LineDecode {
  int offset = 0, count = 0;
  int firstBar = -1, lastBar = -1;
  bool read = false;
  qvcode::OnedLineResult result;
  bool SameRuns(const LineDecode& o) const {
    return offset == o.offset && count == o.count && firstBar == o.firstBar && lastBar == o.lastBar;
  }
};

// The decodes of one scan line: the pass with edges reads the lines of the
// pass before it again, and where that pass's decoder decoded the same runs
// only what the edges change is tried.
using LineDecodes = std::vector<LineDecode>;

// Reads every barcode among runs [begin, end) of one scan line, left to right.
// True when one was read. The decodes go to *decodes (when given); those in
// `plainDecodes` were made without edges.
bool ReadRuns(qvcode::OnedLineDecoder& decoder, uint32_t formats, const ScanStrip& strip, const ScanLineRuns& line,
              int begin, int end, std::vector<LineRead>* reads, LineDecodes* decodes,
              const LineDecodes* plainDecodes) {
  int offset = begin;
  bool any = false;
  qvcode::OnedLineResult r;
  int zoneFirst = -1, zoneLast = -1;
  FindZoneEndBars(strip, line, begin, end, &zoneFirst, &zoneLast);
  std::vector<float> scratch;
  for (int found = 0; found < kMaxBarcodesPerLine && end - offset >= 20; ++found) {
    const bool firstIsBar = line.firstIsBar == (offset % 2 == 0);
    qvcode::OnedSymbolEnds ends;
    ends.firstBar = zoneFirst >= offset ? zoneFirst - offset : -1;
    ends.lastBar = zoneLast >= offset ? zoneLast - offset : -1;
    LineDecode call;
    call.offset = offset;
    call.count = end - offset;
    call.firstBar = ends.firstBar;
    call.lastBar = ends.lastBar;
    const LineDecode* plain = nullptr;
    if (plainDecodes != nullptr) {
      const auto same = std::find_if(plainDecodes->begin(), plainDecodes->end(),
                                     [&](const LineDecode& d) { return d.SameRuns(call); });
      if (same != plainDecodes->end()) plain = &*same;
    }
    const float* widths = line.widths.data() + offset;
    const bool read =
        plain != nullptr
            ? decoder.DecodeAfterPlainDecode(widths, call.count, firstIsBar, plain->read, plain->result, r, ends)
            : decoder.Decode(widths, call.count, firstIsBar, r, ends);
    if (decodes != nullptr) {
      decodes->push_back(call);
      decodes->back().read = read;
      if (read) decodes->back().result = r;
    }
    if (!read) break;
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
      read.halfRows = line.halfRows;
      read.walked = r.choiceTries > 1;
      for (int32_t m : r.modules) read.modules += m;
      const EndJudge judge = JudgeFor(read, line, first, last, &scratch);
      if (EndInsideFrame(strip, line, first, -1, judge) && EndInsideFrame(strip, line, last, 1, judge)) {
        reads->push_back(std::move(read));
        any = true;
      }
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
              std::vector<LineRead>* reads, LineDecodes* decodes, const LineDecodes* plainDecodes) {
  const int count = static_cast<int>(line.widths.size());
  const float quiet = kQuietModules * strip.moduleEstimate;
  bool any = false, wholeTried = false;
  int begin = 0;
  for (int k = 0; k <= count; ++k) {
    const bool space = k < count && line.firstIsBar == (k % 2 == 1);
    if (k < count && !(space && line.widths[static_cast<size_t>(k)] >= quiet)) continue;
    // Runs [begin, k] hold quiet zone, symbol, quiet zone.
    const int end = std::min(k + 1, count);
    const float x0 = line.starts[static_cast<size_t>(begin)];
    const float x1 = end < count ? line.starts[static_cast<size_t>(end)] : line.starts.back() + line.widths.back();
    if (end - begin >= 20 && Overlap(x0, x1, strip.zoneStart, strip.zoneEnd)) {
      any = ReadRuns(decoder, formats, strip, line, begin, end, reads, decodes, plainDecodes) || any;
      wholeTried = wholeTried || (begin == 0 && end == count);
    }
    begin = k;
  }
  // A line without a quiet zone inside was read whole already: the decoder
  // would only repeat itself.
  if (!any && !wholeTried) ReadRuns(decoder, formats, strip, line, 0, count, reads, decodes, plainDecodes);
}

// Accepted texts of one zone: the best-supported text of each stretch of the
// strip, with its support and the reads that contradict it.
struct Vote {
  std::vector<size_t> reads;  // indices of the agreeing reads
  int independent = 0;        // agreeing lines that share no strip row
  bool separated = false;     // two agreeing lines a line's width apart or more
  bool firstChoice = false;   // a line read it with every best alternative
  int conflicts = 0;
  int minScore = 100;
  int bestScore = 0;
  float x0 = 0.f, x1 = 0.f;
};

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

// The lines in the order they are read: the outer two first (they set the
// rows the bar ends are sought from), then spread over the zone, so that
// the first lines read stand for all of them.
constexpr int kLineOrder[kScanLines] = {0, 9, 4, 5, 2, 7, 1, 8, 3, 6};
// The lines read are enough when this many disjoint ones agree, with no
// other read at all: the confidence no longer grows with more of them.
constexpr int kSettledLines = 6;

// Whether the reads so far settle the strip: one text, read by enough
// disjoint lines to stand, and nothing else.
bool ReadsSettle(const std::vector<LineRead>& reads) {
  if (reads.empty()) return false;
  Vote v;
  for (size_t i = 0; i < reads.size(); ++i) {
    const LineRead& r = reads[i];
    if (r.format != reads.front().format || r.text != reads.front().text) return false;
    v.reads.push_back(i);
    v.bestScore = std::max(v.bestScore, r.score);
    v.firstChoice = v.firstChoice || !r.walked;
  }
  CountIndependentLines(reads, &v);
  return v.independent >= kSettledLines && VoteStands(v, reads.front().format);
}

// Reads the scan lines of one strip into *reads: kScanLines lines over the
// middle of the zone, each averaging 3 to 5 rows, until the lines read
// settle it (with `stopWhenSettled`); the reads come in the lines' order
// across the zone. With `measure` false the lines are those measured by the
// call before (the same strip and pass, which read them all), read again
// by another decoder. With `decodes`, a measuring call records there the
// decodes of each line, and a call with `measure` false takes them for
// those of the call before, whose decoder had the options of this one but
// no edges.
void ReadStrip(qvcode::OnedLineDecoder& decoder, uint32_t formats, const ScanStrip& strip, EdgePass pass,
               bool measure, std::array<ScanLineRuns, kScanLines>* lines, std::vector<LineRead>* reads,
               bool stopWhenSettled, std::vector<std::pair<int, LineRead>>* ordered,
               std::array<LineDecodes, kScanLines>* decodes) {
  const float top = strip.zoneTop, h = strip.zoneBottom - strip.zoneTop;
  const float spacing = (kLastLine - kFirstLine) * h / static_cast<float>(kScanLines - 1);
  const int halfRows = std::clamp(static_cast<int>(spacing), 1, 2);
  const size_t first = reads->size();
  ordered->clear();
  int taken = 0;
  for (int k : kLineOrder) {
    ScanLineRuns& line = (*lines)[static_cast<size_t>(k)];
    LineDecodes* recorded = measure && decodes != nullptr ? &(*decodes)[static_cast<size_t>(k)] : nullptr;
    const LineDecodes* plainDecodes = !measure && decodes != nullptr ? &(*decodes)[static_cast<size_t>(k)] : nullptr;
    if (recorded != nullptr) recorded->clear();
    if (measure) {
      const int row = static_cast<int>(std::lround(top + kFirstLine * h + static_cast<float>(k) * spacing));
      MeasureScanLine(strip, std::clamp(row, strip.rowStart, strip.rowStart + strip.pixels.rows - 1), halfRows, pass,
                      &line);
    }
    const size_t before = reads->size();
    // A text stands on two lines of disjoint rows: where every line before
    // the last read nothing, the last one cannot make a text stand alone
    // (its runs are still measured: the next pass reads them again).
    const bool lastAlone = stopWhenSettled && taken == kScanLines - 1 && reads->size() == first;
    if (!lastAlone) ReadLine(decoder, formats, strip, line, reads, recorded, plainDecodes);
    for (size_t i = before; i < reads->size(); ++i) ordered->emplace_back(k, (*reads)[i]);
    ++taken;
    if (stopWhenSettled && taken < kScanLines && ReadsSettle(*reads)) break;
  }
  // Lines not read this time hold no runs of this strip.
  for (int i = taken; i < kScanLines; ++i) {
    ScanLineRuns& line = (*lines)[static_cast<size_t>(kLineOrder[i])];
    line.widths.clear();
    line.starts.clear();
    if (measure && decodes != nullptr) (*decodes)[static_cast<size_t>(kLineOrder[i])].clear();
  }
  // The reads in the lines' order across the zone, each line's own in the
  // order it read them.
  std::stable_sort(ordered->begin(), ordered->end(),
                   [](const std::pair<int, LineRead>& a, const std::pair<int, LineRead>& b) { return a.first < b.first; });
  reads->resize(first);
  for (std::pair<int, LineRead>& r : *ordered) reads->push_back(std::move(r.second));
}

// The grey-level fit, where no pass reads a text that stands: three lines
// across the zone (two of them disjoint, as a vote needs), each averaging
// five rows against noise, read both ways round. The middle line goes
// first: a zone it reads nothing on is left (the fit costs some
// milliseconds a line, and a zone of other bars or print reads nothing).
constexpr float kFitLines[] = {0.5f, 0.25f, 0.75f};
// The strip holds only the rows of the scan lines' band.
static_assert(kFitLines[1] >= kFirstLine && kFitLines[2] <= kLastLine, "fit lines outside the sampled rows");
constexpr int kFitHalfRows = 2;
constexpr uint32_t kFitFormats = 0x20u | 0x40u | 0x80u | 0x100u;  // EAN-13, EAN-8, UPC-A, UPC-E
// Ends of a symbol: where light runs of this many estimated modules end or
// begin, no farther from the zone's ends than this share of its length, at
// most kFitEnds on each side: the nearest, and the widest (under blur merged
// elements inside a symbol also pass for short light runs).
constexpr float kFitQuietModules = 1.5f;
constexpr float kFitEndReach = 0.4f;
constexpr size_t kFitEnds = 2;
// The zone's length bounds the module where it is below this share of the
// line's estimate.
constexpr float kFitModuleBoundShare = 0.9f;
// Code 128 takes the nearest and the widest of each end's light runs only:
// its fit tries several lengths per pair of ends.
constexpr size_t kFitCode128Ends = 1;
// Under blur a line's module estimate reaches two and a half times the
// module: Code 128 is fitted at modules down to this share of it.
constexpr float kFitCode128LowestShare = 0.35f;
// Quiet zone the fits take beside a symbol, modules: the full reach
// first, the short one only where it reads nothing.
constexpr float kFitQuietReaches[] = {kProfileFitQuietModules, kProfileFitShortQuietModules};

// The short reach is for a label whose quiet zone meets a dark edge, and
// is tried only where the full reach came near (kProfileFitShortReachNear);
// never on a line the frame's edge cuts. There the frame shows either a
// symbol its edge cuts, which no reach reads (a read needs its quiet zone
// inside the frame), or a label whose quiet zone the edge cuts, which the
// full reach reads: every fitted read of the shelf sweeps, the camera labels
// and the reader's tests on such a line was read at the full reach, and the
// short one tried there read nothing. Such zones are most of the fits a
// sweep's frames pay for.
//
// A zone ends at the frame's edge where it ends within this many estimated
// modules of it on a side the edge cuts the line: its length there is where
// the frame stops the bars, not the symbol's.
constexpr float kNoQuietZoneModules = 2.5f;

bool ZoneEndsAtFrameEdge(const ScanStrip& strip, const ScanLineRuns& line) {
  const float reach = kNoQuietZoneModules * strip.moduleEstimate;
  return (CutBy(strip, line, -1) && strip.zoneStart - line.insideFrom <= reach) ||
         (CutBy(strip, line, 1) && line.insideTo - strip.zoneEnd <= reach);
}

// Candidates as (distance from the zone's end, width, x): the nearest and
// the widest `count` of them.
void ChooseEnds(std::vector<std::array<float, 3>>* candidates, size_t count, std::vector<float>* out) {
  out->clear();
  std::sort(candidates->begin(), candidates->end());
  for (size_t k = 0; k < candidates->size() && k < count; ++k) out->push_back((*candidates)[k][2]);
  std::sort(candidates->begin(), candidates->end(),
            [](const std::array<float, 3>& a, const std::array<float, 3>& b) { return a[1] > b[1]; });
  for (size_t k = 0; k < candidates->size() && k < count; ++k) {
    if (std::find(out->begin(), out->end(), (*candidates)[k][2]) == out->end()) out->push_back((*candidates)[k][2]);
  }
}

// A fit moves each end it starts from by at most this many of its modules
// (its guard's shifts, then the whole symbol's), so that its module stays
// within this share of the module its ends give (both ends moved over the
// shortest symbol fitted, a UPC-E's 51 modules).
constexpr float kFitEndMoveModules = 0.75f;
constexpr float kFitModuleKept = 0.97f;

// The fits take modules up to this share of the module they are given.
constexpr float kFitHighestShare = 1.5f;

// Whether a fit from an end on a side the frame's edge cuts can give a read
// FitInsideFrame keeps there, at some module r the fits take in
// [lowest, highest] (widened by what moving the ends changes it): the read's
// end lies within kFitEndMoveModules of the end, its quiet zone inside the frame
// (2 of its modules, or the edge decoders' full one at a module well under
// the line's estimate), and where the zone ends near the edge (or at such a
// module) no more than kFitLeftZoneModules inside the zone. `inside` is the
// end's distance from the frame's edge, `depth` its distance into the zone
// from the zone's end, `zoneGap` the zone's end's distance from the edge.
bool CutEndCanRead(float inside, float depth, float zoneGap, float estimate, float lowest, float highest) {
  const float rLow = kFitModuleKept * lowest, rHigh = highest / kFitModuleKept;
  const float narrowBelow = kFitNarrowModuleShare * estimate;
  const bool atEdge = zoneGap < kZoneAtEdgeModules * estimate;
  const float reach = kFitLeftZoneModules + kFitEndMoveModules;
  // Modules of at least narrowBelow: a quiet zone of 2 r inside the frame.
  {
    float lo = std::max(rLow, narrowBelow), hi = std::min(rHigh, inside / (kFitFrameQuietModules - kFitEndMoveModules));
    if (atEdge) {
      lo = std::max(lo, depth / reach);
      // The read's end within kFitLeftZoneModules of the zone's, its quiet
      // zone before it inside the frame.
      hi = std::min(hi, zoneGap / (kFitFrameQuietModules - kFitLeftZoneModules));
    }
    if (lo <= hi) return true;
  }
  // Narrower modules: the full quiet zone, and never far into the zone.
  const float full = kFullQuietModules * estimate;
  const float lo = std::max({rLow, (full - inside) / kFitEndMoveModules, depth / reach,
                             (full - zoneGap) / kFitLeftZoneModules});
  return lo <= std::min(rHigh, narrowBelow);
}

// Ends at which no read can keep its quiet zone inside the frame
// (FitInsideFrame refuses it whatever the fit finds, at any module from
// `lowest` to `highest`): on a side the frame's edge cuts, an end nearer
// the edge than a quiet zone, less what the fit may move it, or one deeper
// in a zone that ends near the edge than a read there may begin. A label
// the frame's edge cuts leaves such ends on that side; they are not fitted.
void DropEndsCutByFrame(const ScanStrip& strip, const ScanLineRuns& line, float lowest, float highest,
                        std::vector<float>* x0s, std::vector<float>* x1s) {
  const float estimate = strip.moduleEstimate;
  if (CutBy(strip, line, -1)) {
    const float gap = strip.zoneStart - line.insideFrom;
    x0s->erase(std::remove_if(x0s->begin(), x0s->end(),
                              [&](float x) {
                                return !CutEndCanRead(x - line.insideFrom, x - strip.zoneStart, gap, estimate, lowest,
                                                      highest);
                              }),
               x0s->end());
  }
  if (CutBy(strip, line, 1)) {
    const float gap = line.insideTo - strip.zoneEnd;
    x1s->erase(std::remove_if(x1s->begin(), x1s->end(),
                              [&](float x) {
                                return !CutEndCanRead(line.insideTo - x, strip.zoneEnd - x, gap, estimate, lowest,
                                                      highest);
                              }),
               x1s->end());
  }
}

// The label's own module, frame pixels, from the distances between like
// edges of the line's runs inside the zone and the frame (a bar's leading
// edge to the next bar's, a space's to the next space's): each spans a bar
// and a space, a whole number of modules and at least two, and blur moves
// both its edges alike where it moves an element's width by much of a
// module (the line's module estimate grows with blur; these distances do
// not). The module whose multiples they fit best, the error counted in
// modules (half of it fits them as well in pixels, four times worse in
// modules), searched from under the narrowest module the fits take to a
// little over the estimate; 0 where the line shows too few of them or they
// fit no module well.
constexpr int kLabelModuleMinPairs = 12;
constexpr float kLabelModuleLowest = 0.7f;          // frame pixels
constexpr float kLabelModuleHighestShare = 1.25f;   // of the line's estimate
constexpr float kLabelModuleSearchStep = 1.005f;
// Mean squared distance from the nearest whole number of modules (a
// uniform scatter leaves 1/12): the shelf sweeps' labels leave at most 0.06,
// most under 0.02.
constexpr float kLabelModuleMaxError = 0.04f;
// Blur widens the estimate, never the label: a module found well above it
// stands for a multiple of the label's.
constexpr float kLabelModuleMaxShare = 1.1f;
// A module more than this share away from the best that leaves less than
// this many times its error makes the line's module uncertain (a few
// camera labels under heavy blur fit one 1.2 to 1.4 times theirs as well).
constexpr float kLabelModuleApart = 0.1f;
constexpr float kLabelModuleClearBy = 2.f;

float LabelModule(const ScanStrip& strip, const ScanLineRuns& line, std::vector<float>* pairs) {
  pairs->clear();
  const float from = std::max(strip.zoneStart - strip.moduleEstimate, line.insideFrom);
  const float to = std::min(strip.zoneEnd + strip.moduleEstimate, line.insideTo);
  // Run k begins at starts[k]; the line's first run begins at no edge.
  for (size_t k = 1; k + 2 < line.starts.size(); ++k) {
    const float a = line.starts[k], b = line.starts[k + 2];
    if (a >= from && b <= to) pairs->push_back(b - a);
  }
  if (pairs->size() < static_cast<size_t>(kLabelModuleMinPairs)) return 0.f;
  auto error = [pairs](float m) {
    float sum = 0.f;
    for (float d : *pairs) {
      const float n = d / m, whole = std::max(2.f, std::round(n));
      sum += (n - whole) * (n - whole);
    }
    return sum / static_cast<float>(pairs->size());
  };
  float best = 0.f, bestError = 1e30f;
  const float highest = kLabelModuleHighestShare * strip.moduleEstimate;
  for (float m = kLabelModuleLowest; m <= highest; m *= kLabelModuleSearchStep) {
    const float e = error(m);
    if (e < bestError) {
      bestError = e;
      best = m;
    }
  }
  if (!(bestError <= kLabelModuleMaxError)) return 0.f;
  // Nor where a module well apart fits them nearly as well.
  for (float m = kLabelModuleLowest; m <= highest; m *= kLabelModuleSearchStep) {
    if (std::fabs(m - best) > kLabelModuleApart * best && error(m) < kLabelModuleClearBy * bestError) return 0.f;
  }
  // The least-squares module of the whole numbers found.
  double dn = 0.0, nn = 0.0;
  for (float d : *pairs) {
    const double whole = std::max(2.0, std::round(static_cast<double>(d / best)));
    dn += static_cast<double>(d) * whole;
    nn += whole * whole;
  }
  const float module = static_cast<float>(dn / nn);
  return module <= kLabelModuleMaxShare * strip.moduleEstimate ? module : 0.f;
}

// A read of a label the line shows keeps within this share of its module
// (the shelf sweeps' reads within 5 %, cut or not).
constexpr float kLabelModuleKept = 0.85f;

// The most modules a read from ends among x0s and x1s can span that
// FitInsideFrame keeps, at a module of at least `lowest`: each end moved at
// most kFitEndMoveModules beyond the farthest candidate, and on a side the
// frame's edge cuts, its quiet zone of 2 modules inside the frame. No bound
// where the edge cuts neither side.
float MostModulesInFrame(const ScanStrip& strip, const ScanLineRuns& line, const std::vector<float>& x0s,
                         const std::vector<float>& x1s, float lowest) {
  const bool cutBefore = CutBy(strip, line, -1), cutAfter = CutBy(strip, line, 1);
  if ((!cutBefore && !cutAfter) || x0s.empty() || x1s.empty() || !(lowest > 0.f)) return 1e30f;
  // (to - from) / m falls as m grows: the bound at the lowest module holds
  // at every wider one.
  const float m = lowest, move = kFitEndMoveModules * m, quiet = kFitFrameQuietModules * m;
  float from = *std::min_element(x0s.begin(), x0s.end()) - move;
  float to = *std::max_element(x1s.begin(), x1s.end()) + move;
  if (cutBefore) from = std::max(from, line.insideFrom + quiet);
  if (cutAfter) to = std::min(to, line.insideTo - quiet);
  return (to - from) / m;
}

// The fitted formats among `formats` whose shortest symbol spans no more
// than `most` modules (EAN-13 and UPC-A share one).
uint32_t FormatsWithin(uint32_t formats, float most) {
  for (uint32_t bits : {0x20u | 0x80u, 0x40u, 0x100u, kCode128Format}) {
    if ((formats & bits) != 0 && static_cast<float>(ProfileFitShortestModules(bits)) > most) formats &= ~bits;
  }
  return formats;
}

// Ends from which no EAN or UPC symbol of `formats` reaches another end
// at a module the label's would read at (within kLabelModuleKept of it,
// and the ends' module within kFitModuleKept of the read's) are not fitted
// from.
void KeepEndsPairingAt(float labelModule, uint32_t formats, std::vector<float>* x0s, std::vector<float>* x1s) {
  const float lowest = kFitModuleKept * kLabelModuleKept * labelModule;
  const float highest = labelModule / (kFitModuleKept * kLabelModuleKept);
  auto pairs = [&](float x0, float x1) {
    for (uint32_t bits : {0x20u | 0x80u, 0x40u, 0x100u}) {
      if ((formats & bits) == 0) continue;
      const float m = (x1 - x0) / static_cast<float>(ProfileFitShortestModules(bits));
      if (m >= lowest && m <= highest) return true;
    }
    return false;
  };
  const std::vector<float> starts = *x0s, ends = *x1s;
  x0s->erase(std::remove_if(x0s->begin(), x0s->end(),
                            [&](float x0) { return std::none_of(ends.begin(), ends.end(), [&](float x1) { return pairs(x0, x1); }); }),
             x0s->end());
  x1s->erase(std::remove_if(x1s->begin(), x1s->end(),
                            [&](float x1) { return std::none_of(starts.begin(), starts.end(), [&](float x0) { return pairs(x0, x1); }); }),
             x1s->end());
}

// With `code128First` the Code 128 fit goes before the EAN and UPC fit on
// the first line too: the edge passes read the zone's lines as Code 128,
// though on too few of them to stand.
void FitStrip(const ScanStrip& strip, uint32_t formats, bool code128First, ScanLineRuns* line,
              std::vector<LineRead>* reads, int64_t* fitCalls) {
  const bool eanUpc = (formats & kFitFormats) != 0, code128 = (formats & kCode128Format) != 0;
  if (!eanUpc && !code128) return;
  const float top = strip.zoneTop, h = strip.zoneBottom - strip.zoneTop;
  const float length = strip.zoneEnd - strip.zoneStart, reach = kFitEndReach * length;
  // Blur merges narrow elements into wide ones, so the line's module
  // estimate grows with it (to twice the module at 1.65 px under a blur of
  // 1.3): where the zone's length over the modules of an EAN-8 bounds it
  // well below, that module is tried as well (after the estimate: a zone the
  // localizer cut short holds fewer modules than a symbol). Not on a line
  // the zone ends on near the frame's edge: there the zone's length is where
  // the frame stops the bars, not the symbol's.
  const float bound = length / static_cast<float>(ProfileFitModules(0x40u));
  std::array<float, 2> modules = {strip.moduleEstimate, bound};
  std::array<bool, 2> fromLength = {false, true};
  size_t moduleCount = bound < kFitModuleBoundShare * strip.moduleEstimate ? 2 : 1;
  // Ends lie within `reach` of the zone's: a module at which no fitted
  // symbol fits the zone is not tried.
  if (!eanUpc || !ProfileFitPlausible(length - 2.f * reach, length + 2.f * reach, modules[0], formats)) {
    modules[0] = modules[1];
    fromLength[0] = true;
    moduleCount = moduleCount == 2 ? 1 : 0;
  }
  if (moduleCount == 2 && !ProfileFitPlausible(length - 2.f * reach, length + 2.f * reach, modules[1], formats)) {
    moduleCount = 1;
  }
  if (!eanUpc) moduleCount = 0;
  // Code 128 has no length of its own to bound the module: its fit finds
  // the module from the ends' fit, near the line's estimate.
  const bool fitCode128 = code128 && strip.moduleEstimate * kFitCode128LowestShare <= kProfileFitMaxModule;
  const float code128Lowest = std::max(kProfileFitMinModule, kFitCode128LowestShare * strip.moduleEstimate);
  const float code128Highest = std::min(kProfileFitMaxModule, kFitHighestShare * strip.moduleEstimate);
  if (moduleCount == 0 && !fitCode128) return;
  std::vector<std::array<float, 3>> before, after;
  std::vector<float> reversed, x0s, x1s, m0, m1, pairs;
  bool mirroredFirst = false;
  // The first line's read, in the x of the profile it was fitted on (the
  // mirrored one where it read right to left), and the quiet reach it read
  // at: the lines after it are fitted at its ends, module and format first.
  ProfileFitRead firstFit;
  float firstQuiet = 0.f;
  for (float share : kFitLines) {
    const int row = static_cast<int>(std::lround(top + share * h));
    MeasureScanLine(strip, std::clamp(row, strip.rowStart, strip.rowStart + strip.pixels.rows - 1), kFitHalfRows,
                    EdgePass::kPlain, line);
    ProfileFitRead fit;
    bool found = false, mirrored = false;
    const float span = static_cast<float>(line->profile.size() - 1) * strip.step;
    // Where the frame's edge cuts the line, a read keeps to the module of
    // the label it shows: a symbol too long for the frame at that module
    // (or the fits' own narrowest) is not fitted.
    const bool cut = CutBy(strip, *line, -1) || CutBy(strip, *line, 1);
    const float labelModule = cut ? LabelModule(strip, *line, &pairs) : 0.f;
    const float labelLowest = kLabelModuleKept * labelModule;
    // 1. Candidate ends among the line's light runs (and the mirrored
    //    profile's).
    auto mirrorEnds = [&]() {
      m0.clear();
      m1.clear();
      for (float x : x1s) m0.push_back(span - x);
      for (float x : x0s) m1.push_back(span - x);
    };
    auto chooseEnds = [&](float module, float lowest, float highest, size_t count) {
      before.clear();
      after.clear();
      const float quiet = kFitQuietModules * module;
      for (size_t k = 0; k < line->widths.size(); ++k) {
        const bool light = line->firstIsBar == (k % 2 == 1);
        if (!light || line->widths[k] < quiet) continue;
        const float end = line->starts[k] + line->widths[k], start = line->starts[k];
        const float w = line->widths[k];
        if (std::fabs(end - strip.zoneStart) <= reach) before.push_back({std::fabs(end - strip.zoneStart), w, end});
        if (std::fabs(start - strip.zoneEnd) <= reach) after.push_back({std::fabs(start - strip.zoneEnd), w, start});
      }
      ChooseEnds(&before, count, &x0s);
      ChooseEnds(&after, count, &x1s);
      // Under blur a guard's thin outer bar melts into the quiet zone, whose
      // light run then ends modules inside the symbol: the zone's own ends,
      // where the bars' gradients begin and end, are candidates as well
      // where no light run ends within a module of them.
      auto addZoneEnd = [module](std::vector<float>* ends, float zoneEnd) {
        const bool near = std::any_of(ends->begin(), ends->end(), [&](float x) { return std::fabs(x - zoneEnd) <= module; });
        if (!ends->empty() && !near) ends->push_back(zoneEnd);
      };
      addZoneEnd(&x0s, strip.zoneStart);
      addZoneEnd(&x1s, strip.zoneEnd);
      DropEndsCutByFrame(strip, *line, lowest, highest, &x0s, &x1s);
      mirrorEnds();
      return !x0s.empty() && !x1s.empty();
    };
    // Where the frame's edge cuts the line beyond a symbol's end, in the
    // fitted profile's x (the mirrored one counts from the strip's end).
    auto frameEnd = [&](bool forward) {
      if (forward) return CutBy(strip, *line, 1) ? line->insideTo : kProfileNoFrameEdge;
      return CutBy(strip, *line, -1) ? span - line->insideFrom : kProfileNoFrameEdge;
    };
    // 2. The fit left to right, then right to left on the mirrored profile;
    //    the way a line read goes first on the other lines (the zone's
    //    angle may point either way along a symbol, and the fit of the
    //    other way reads nothing there).
    auto fitBothWays = [&](const auto& fitOneWay) {
      if (!mirroredFirst && fitOneWay(line->profile, x0s, x1s)) return true;
      reversed.assign(line->profile.rbegin(), line->profile.rend());
      mirrored = fitOneWay(reversed, m0, m1);
      if (mirrored || !mirroredFirst) return mirrored;
      return fitOneWay(line->profile, x0s, x1s);
    };
    // A 3-module quiet zone before a dark edge keeps two modules of paper
    // under a blur of up to a module; under more, the edge's blur reaches
    // into the second, and a fit that reads nothing is tried once more on
    // the module and a half next to the symbol (not where the frame's edge
    // cuts the line).
    const bool fullReachOnly = cut;
    const bool zoneAtFrameEdge = ZoneEndsAtFrameEdge(strip, *line);
    // The symbol a line read lies at the same x on the others (the strip
    // is upright along the zone): fitted there alone, it reads the same
    // text for a fraction of the search over every pair of ends, module and
    // format. Another text, or none, leaves the line to the full search.
    // (The full search chooses its ends anew: x0s and x1s serve here.)
    if (firstFit.format != 0) {
      if (mirroredFirst) reversed.assign(line->profile.rbegin(), line->profile.rend());
      const std::vector<float>& p = mirroredFirst ? reversed : line->profile;
      x0s.assign(1, firstFit.x0);
      x1s.assign(1, firstFit.x1);
      ProfileFitRead again;
      ++*fitCalls;
      const bool read =
          firstFit.format == kCode128Format
              ? FitCode128Profile(p, strip.step, x0s, x1s, strip.moduleEstimate, &again, firstQuiet)
              : FitEanUpcProfile(p, strip.step, x0s, x1s,
                                 (firstFit.x1 - firstFit.x0) / static_cast<float>(ProfileFitModules(firstFit.format)),
                                 firstFit.format, &again, frameEnd(!mirroredFirst), firstQuiet);
      if (read && again.format == firstFit.format && again.text == firstFit.text) {
        fit = std::move(again);
        found = true;
        mirrored = mirroredFirst;
      }
    }
    float readQuiet = 0.f;  // the reach the search read at
    ProfileFitNearness near;  // of the full reach
    for (float quiet : kFitQuietReaches) {
      const bool full = quiet == kFitQuietReaches[0];
      if (!full && fullReachOnly) break;
      ProfileFitNearness* nearOut = full ? &near : nullptr;
      auto fitEanUpc = [&]() {
        const bool eanUpcNear = full || near.placement <= kProfileFitShortReachNear.placement;
        for (size_t mi = 0; mi < moduleCount && !found && eanUpcNear; ++mi) {
          if (fromLength[mi] && zoneAtFrameEdge) continue;
          const float module = modules[mi];
          const float lowest = std::max(kProfileFitMinModule, kProfileFitLowestShare * module);
          if (!chooseEnds(module, lowest, std::min(kProfileFitMaxModule, kFitHighestShare * module), kFitEnds)) {
            continue;
          }
          const uint32_t inFrame = FormatsWithin(
              formats, MostModulesInFrame(strip, *line, x0s, x1s, std::max(kFitModuleKept * lowest, labelLowest)));
          if ((inFrame & kFitFormats) == 0) continue;
          if (labelModule > 0.f) {
            KeepEndsPairingAt(labelModule, inFrame, &x0s, &x1s);
            if (x0s.empty() || x1s.empty()) continue;
            mirrorEnds();
          }
          found = fitBothWays([&](const std::vector<float>& p, const std::vector<float>& a, const std::vector<float>& b) {
            ++*fitCalls;
            return FitEanUpcProfile(p, strip.step, a, b, module, inFrame, &fit, frameEnd(&p == &line->profile), quiet,
                                    nearOut);
          });
          // The module that read goes first on the other lines.
          if (found && mi == 1) {
            std::swap(modules[0], modules[1]);
            std::swap(fromLength[0], fromLength[1]);
          }
        }
      };
      // Its quiet zones are judged at the narrowest module it is fitted at:
      // 3 modules before a dark edge are under two of the blurred estimate.
      auto fitCode128Symbol = [&]() {
        if (!found && fitCode128 && (full || near.ends <= kProfileFitShortReachNear.ends) &&
            chooseEnds(code128Lowest, code128Lowest, code128Highest, kFitCode128Ends) &&
            FormatsWithin(kCode128Format, MostModulesInFrame(strip, *line, x0s, x1s,
                                                           std::max(kFitModuleKept * code128Lowest, labelLowest))) != 0) {
          found = fitBothWays([&](const std::vector<float>& p, const std::vector<float>& a, const std::vector<float>& b) {
            ++*fitCalls;
            return FitCode128Profile(p, strip.step, a, b, strip.moduleEstimate, &fit, quiet, nearOut);
          });
        }
      };
      // The format that read goes first on the other lines: a Code 128
      // symbol's lines would pay for the EAN and UPC fit first each time,
      // which reads nothing there (a line that both fits read holds no
      // symbol of either).
      if (code128First) {
        fitCode128Symbol();
        fitEanUpc();
      } else {
        fitEanUpc();
        fitCode128Symbol();
      }
      if (found) {
        readQuiet = quiet;
        break;
      }
    }
    if (found) {
      code128First = fit.format == kCode128Format;
      mirroredFirst = mirrored;
      if (firstFit.format == 0) {
        firstFit = fit;
        firstQuiet = readQuiet;
      }
    }
    if (!found && share == kFitLines[0]) return;
    if (!found) continue;
    LineRead read;
    read.format = fit.format;
    read.text = fit.text;
    read.bytes = fit.bytes;
    read.score = fit.score;
    read.reversed = mirrored;
    read.x0 = mirrored ? span - fit.x1 : fit.x0;
    read.x1 = mirrored ? span - fit.x0 : fit.x1;
    read.row = static_cast<float>(row);
    read.halfRows = kFitHalfRows;
    read.modules = fit.modules;
    if (FitInsideFrame(strip, *line, read)) reads->push_back(std::move(read));
  }
}

// An EAN or UPC text the edges read with a weak best line: under blur a
// character that lost an element reads as another on every line alike, and
// one time in ten the check digit passes. The grey-level fit over the same
// stretch of the middle line must not read another text there.
constexpr int kFitConfirmBelowScore = 70;

bool FitConfirms(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v, ScanLineRuns* line,
                 int64_t* fitCalls) {
  const LineRead& head = reads[v.reads.front()];
  if ((head.format & kFitFormats) == 0 || v.bestScore >= kFitConfirmBelowScore) return true;
  const int row = static_cast<int>(std::lround(0.5f * (strip.zoneTop + strip.zoneBottom)));
  MeasureScanLine(strip, std::clamp(row, strip.rowStart, strip.rowStart + strip.pixels.rows - 1), kFitHalfRows,
                  EdgePass::kPlain, line);
  const float module = (v.x1 - v.x0) / static_cast<float>(ProfileFitModules(head.format));
  ProfileFitRead fit;
  bool found = false;
  ++*fitCalls;
  if (!head.reversed) {
    found = FitEanUpcProfile(line->profile, strip.step, {v.x0}, {v.x1}, module, head.format, &fit);
  } else {
    std::vector<float> mirrored(line->profile.rbegin(), line->profile.rend());
    const float span = static_cast<float>(line->profile.size() - 1) * strip.step;
    found = FitEanUpcProfile(mirrored, strip.step, {span - v.x1}, {span - v.x0}, module, head.format, &fit);
  }
  return !found || fit.text == head.text;
}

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
    reads.clear();
    votes.clear();
    // The second pass reads the first pass's lines again.
    const EdgePass passes[3] = {EdgePass::kPlain, EdgePass::kPlain, EdgePass::kSharpened};
    bool code128Read = false;
    for (int pass = 0; pass < 3 && votes.empty(); ++pass) {
      reads.clear();
      ReadStrip(DecoderFor(formats, specifications, pass == 1), formats, strip, passes[pass], pass != 1,
                &scratch_->lines, &reads, stopWhenSettled_, &scratch_->ordered,
                pass < 2 ? &scratch_->plainDecodes : nullptr);
      code128Read = code128Read || std::any_of(reads.begin(), reads.end(),
                                               [](const LineRead& r) { return r.format == kCode128Format; });
      if (!reads.empty()) votes = CountVotes(reads);
    }
    // The fit reads nothing new on a zone a barcode read already covers.
    const bool covered = std::any_of(barcodes->begin(), barcodes->end(),
                                     [&](const DecodedBarcode& b) { return ZoneOnBarcode(group.span, b); });
    if (votes.empty() && !covered) {
      reads.clear();
      FitStrip(strip, formats, code128Read, &scratch_->line, &reads, &fitCalls_);
      if (!reads.empty()) votes = CountVotes(reads);
    }
    if (votes.empty() && (formats & kDecodableDatabarFormats) != 0 && BarsBeyondZone(strip, scratch_->lines) &&
        BuildScanStrip(grey, WidenAlongAxis(group.span, kDatabarReachModules), &strip, kFirstLine, kLastLine)) {
      for (EdgePass pass : {EdgePass::kPlain, EdgePass::kSharpened}) {
        reads.clear();
        ReadStrip(DatabarDecoder(formats & kDecodableDatabarFormats), formats, strip, pass, true,
                  &scratch_->lines, &reads, stopWhenSettled_, &scratch_->ordered, nullptr);
        if (!reads.empty()) votes = CountVotes(reads);
        if (!votes.empty()) break;
      }
    } else if (!votes.empty()) {
      votes.erase(std::remove_if(votes.begin(), votes.end(),
                                 [&](const Vote& v) { return !FitConfirms(strip, reads, v, &scratch_->line, &fitCalls_); }),
                  votes.end());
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
  std::vector<BarcodeZone> undecoded;
  for (size_t i = 0; i < zones->size(); ++i) {
    if (!decoded[i]) undecoded.push_back((*zones)[i]);
  }
  zones->swap(undecoded);
}

}  // namespace qcx
}  // namespace quenvale
