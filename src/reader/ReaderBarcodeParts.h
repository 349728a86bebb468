#pragma once
// The pieces the zone decoder's files share: the scan lines of a zone, the
// reads they give, the votes over them, and the steps that each file
// holds (ReaderBarcodeLines.cpp: the lines read by the edge decoders;
// ReaderBarcodeVotes.cpp: votes, barcodes and the grouping of zones;
// ReaderStripFit.cpp: the grey-level fit; ReaderBarcodeDecode.cpp: the
// zone decoder). For those files only.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "decoders/oned/OnedLineDecoder.h"
#include "reader/ReaderFeatures.h"
#include "reader/ReaderScanLines.h"

namespace quenvale {
namespace qcx {
struct DecodedBarcode;

namespace barcode_decode {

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

// A grey-level fit's read on the scan line at `row`, in the strip's x: a fit
// of the mirrored profile counts from the other end of the line's `span`.
template <class FitRead>
LineRead LineReadOfFit(const FitRead& fit, bool mirrored, float span, int row, int halfRows) {
  LineRead read;
  read.format = fit.format;
  read.text = fit.text;
  read.bytes = fit.bytes;
  read.score = fit.score;
  read.reversed = mirrored;
  read.x0 = mirrored ? span - fit.x1 : fit.x0;
  read.x1 = mirrored ? span - fit.x0 : fit.x1;
  read.row = static_cast<float>(row);
  read.halfRows = halfRows;
  read.modules = fit.modules;
  return read;
}

inline bool Overlap(float a0, float a1, float b0, float b1) { return a0 < b1 && b0 < a1; }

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

inline float ReadModule(const LineRead& read) {
  return read.modules > 0 ? (read.x1 - read.x0) / static_cast<float>(read.modules) : 0.f;
}

inline bool CutBy(const ScanStrip& strip, const ScanLineRuns& line, int direction) {
  return direction < 0 ? line.insideFrom > 0.f : line.insideTo < strip.Length();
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

// Groups of collinear zones (indices into `zones`), each with the zone that
// spans it.
struct ZoneGroup {
  std::vector<size_t> members;
  BarcodeZone span;
};

// Votes and the barcodes they make (ReaderBarcodeVotes.cpp).
void CountIndependentLines(const std::vector<LineRead>& reads, Vote* v);
bool VoteStands(const Vote& v, uint32_t format);
std::vector<Vote> CountVotes(const std::vector<LineRead>& reads);
bool MakeBarcode(const cv::Mat& grey, const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v,
                 double zoneAngle, cv::Mat* patch, DecodedBarcode* out);
bool SameBarcode(const DecodedBarcode& a, const DecodedBarcode& b);
std::vector<ZoneGroup> GroupZones(const std::vector<BarcodeZone>& zones);
bool ZoneOnBarcode(const BarcodeZone& zone, const DecodedBarcode& b);
bool ShortReadInsideZoneBars(const ScanStrip& strip, const std::vector<BarcodeZone>& zones, const ZoneGroup& group,
                             const std::vector<LineRead>& reads, const Vote& v, bool fitted);
bool FittedUpcEOnPrint(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v);
bool ContestedMsiWeak(const std::vector<LineRead>& reads, const Vote& v);
void DropShortReadsInsideOthers(std::vector<DecodedBarcode>* barcodes);

// The reads of a zone's scan lines (ReaderBarcodeLines.cpp).
void ReadStrip(qvcode::OnedLineDecoder& decoder, uint32_t formats, const ScanStrip& strip, EdgePass pass,
               bool measure, std::array<ScanLineRuns, kScanLines>* lines, std::vector<LineRead>* reads,
               bool stopWhenSettled, std::vector<std::pair<int, LineRead>>* ordered,
               std::array<LineDecodes, kScanLines>* decodes);

// The grey-level fit of a zone's strip (ReaderStripFit.cpp).
bool ZoneEndsAtFrameEdge(const ScanStrip& strip, const ScanLineRuns& line);
// Whether a fitted read keeps its quiet zones inside the frame.
bool FitInsideFrame(const ScanStrip& strip, const ScanLineRuns& line, const LineRead& read);
void FitStrip(const ScanStrip& strip, uint32_t formats, bool code128First, ScanLineRuns* line,
              std::vector<LineRead>* reads, int64_t* fitCalls);
bool FitConfirms(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v, bool byEdgeDistances,
                 ScanLineRuns* line, int64_t* fitCalls);

// The grey-level fit of GS1 DataBar Omnidirectional (ReaderStripFitDatabar.cpp)
// on a strip whose zone is the decoded zone widened by `widenedBy` (strip x)
// at each end: a symbol read holds the zone it was widened from.
void FitDatabarStrip(const ScanStrip& strip, float widenedBy, ScanLineRuns* line, std::vector<LineRead>* reads,
                     int64_t* fitCalls);

}  // namespace barcode_decode
}  // namespace qcx
}  // namespace quenvale
