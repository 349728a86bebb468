// The reads of a zone's scan lines by the edge decoders: the runs of each
// line between the ends the frame shows, read left to right, and the lines
// of a strip in their order until the reads settle.
#include "reader/ReaderBarcodeParts.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {
namespace barcode_decode {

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

}  // namespace barcode_decode

}  // namespace qcx
}  // namespace quenvale
