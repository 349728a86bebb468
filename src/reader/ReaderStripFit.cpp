// The grey-level fit of a zone's strip where the edge decoders read nothing
// that stands: the ends and the module the fit is tried at, the fits of
// EAN, UPC and Code 128 along a few lines, and the reads that confirm them.
#include "reader/ReaderBarcodeParts.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderProfileFit.h"

namespace quenvale {
namespace qcx {
namespace barcode_decode {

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

namespace {

// One strip's fit, step by step: the modules and formats tried, the ends
// of the line being fitted, and the first line's read, which the lines
// after it are fitted at.
struct StripFit {
  StripFit(const ScanStrip& s, uint32_t f, ScanLineRuns* l, int64_t* calls)
      : strip(s), formats(f), line(l), fitCalls(calls) {}

  const ScanStrip& strip;
  const uint32_t formats;
  ScanLineRuns* const line;
  int64_t* const fitCalls;
  // Of the strip: the modules the EAN and UPC fit is tried at (from the
  // zone's length or not), and the range of the Code 128 fit.
  float reach = 0.f;
  std::array<float, 2> modules = {0.f, 0.f};
  std::array<bool, 2> fromLength = {false, true};
  size_t moduleCount = 0;
  bool fitCode128 = false;
  float code128Lowest = 0.f, code128Highest = 0.f;
  std::vector<std::array<float, 3>> before, after;
  std::vector<float> reversed, x0s, x1s, m0, m1, pairs;
  bool mirroredFirst = false;
  // The first line's read, in the x of the profile it was fitted on (the
  // mirrored one where it read right to left), and the quiet reach it read
  // at: the lines after it are fitted at its ends, module and format first.
  ProfileFitRead firstFit;
  float firstQuiet = 0.f;
  // Of the line being fitted.
  ProfileFitRead fit;
  bool found = false, mirrored = false;
  float span = 0.f;
  float labelModule = 0.f, labelLowest = 0.f;
  bool fullReachOnly = false, zoneAtFrameEdge = false;

  // The modules and formats to try; false when there are none.
  bool ChooseModules() {
    const bool eanUpc = (formats & kFitFormats) != 0, code128 = (formats & kCode128Format) != 0;
    if (!eanUpc && !code128) return false;
    const float length = strip.zoneEnd - strip.zoneStart;
    reach = kFitEndReach * length;
    // Blur merges narrow elements into wide ones, so the line's module
    // estimate grows with it (to twice the module at 1.65 px under a blur of
    // 1.3): where the zone's length over the modules of an EAN-8 bounds it
    // well below, that module is tried as well (after the estimate: a zone the
    // localizer cut short holds fewer modules than a symbol). Not on a line
    // the zone ends on near the frame's edge: there the zone's length is where
    // the frame stops the bars, not the symbol's.
    const float bound = length / static_cast<float>(ProfileFitModules(0x40u));
    modules = {strip.moduleEstimate, bound};
    fromLength = {false, true};
    moduleCount = bound < kFitModuleBoundShare * strip.moduleEstimate ? 2 : 1;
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
    fitCode128 = code128 && strip.moduleEstimate * kFitCode128LowestShare <= kProfileFitMaxModule;
    code128Lowest = std::max(kProfileFitMinModule, kFitCode128LowestShare * strip.moduleEstimate);
    code128Highest = std::min(kProfileFitMaxModule, kFitHighestShare * strip.moduleEstimate);
    return !(moduleCount == 0 && !fitCode128);
  }

  // Measures the line at `share` of the zone's height; its row.
  int StartLine(float share) {
    const float top = strip.zoneTop, h = strip.zoneBottom - strip.zoneTop;
    const int row = static_cast<int>(std::lround(top + share * h));
    MeasureScanLine(strip, std::clamp(row, strip.rowStart, strip.rowStart + strip.pixels.rows - 1), kFitHalfRows,
                    EdgePass::kPlain, line);
    fit = ProfileFitRead();
    found = false;
    mirrored = false;
    span = static_cast<float>(line->profile.size() - 1) * strip.step;
    // Where the frame's edge cuts the line, a read keeps to the module of
    // the label it shows: a symbol too long for the frame at that module
    // (or the fits' own narrowest) is not fitted.
    const bool cut = CutBy(strip, *line, -1) || CutBy(strip, *line, 1);
    labelModule = cut ? LabelModule(strip, *line, &pairs) : 0.f;
    labelLowest = kLabelModuleKept * labelModule;
    // A 3-module quiet zone before a dark edge keeps two modules of paper
    // under a blur of up to a module; under more, the edge's blur reaches
    // into the second, and a fit that reads nothing is tried once more on
    // the module and a half next to the symbol (not where the frame's edge
    // cuts the line).
    fullReachOnly = cut;
    zoneAtFrameEdge = ZoneEndsAtFrameEdge(strip, *line);
    return row;
  }

  // 1. Candidate ends among the line's light runs (and the mirrored
  //    profile's).
  void MirrorEnds() {
    m0.clear();
    m1.clear();
    for (float x : x1s) m0.push_back(span - x);
    for (float x : x0s) m1.push_back(span - x);
  }
  bool ChooseLineEnds(float module, float lowest, float highest, size_t count) {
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
    MirrorEnds();
    return !x0s.empty() && !x1s.empty();
  }

  // Where the frame's edge cuts the line beyond a symbol's end, in the
  // fitted profile's x (the mirrored one counts from the strip's end).
  float FrameEnd(bool forward) const {
    if (forward) return CutBy(strip, *line, 1) ? line->insideTo : kProfileNoFrameEdge;
    return CutBy(strip, *line, -1) ? span - line->insideFrom : kProfileNoFrameEdge;
  }

  // 2. The fit left to right, then right to left on the mirrored profile;
  //    the way a line read goes first on the other lines (the zone's
  //    angle may point either way along a symbol, and the fit of the
  //    other way reads nothing there).
  template <typename FitOneWay>
  bool FitBothWays(const FitOneWay& fitOneWay) {
    if (!mirroredFirst && fitOneWay(line->profile, x0s, x1s)) return true;
    reversed.assign(line->profile.rbegin(), line->profile.rend());
    mirrored = fitOneWay(reversed, m0, m1);
    if (mirrored || !mirroredFirst) return mirrored;
    return fitOneWay(line->profile, x0s, x1s);
  }

  // The symbol a line read lies at the same x on the others (the strip
  // is upright along the zone): fitted there alone, it reads the same
  // text for a fraction of the search over every pair of ends, module and
  // format. Another text, or none, leaves the line to the full search.
  // (The full search chooses its ends anew: x0s and x1s serve here.)
  void FitAtFirstRead() {
    if (firstFit.format == 0) return;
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
                               firstFit.format, &again, FrameEnd(!mirroredFirst), firstQuiet);
    if (read && again.format == firstFit.format && again.text == firstFit.text) {
      fit = std::move(again);
      found = true;
      mirrored = mirroredFirst;
    }
  }

  // The EAN and UPC fit at each module, at the quiet reach `quiet`.
  void FitEanUpc(float quiet, bool full, const ProfileFitNearness& near, ProfileFitNearness* nearOut) {
    const bool eanUpcNear = full || near.placement <= kProfileFitShortReachNear.placement;
    for (size_t mi = 0; mi < moduleCount && !found && eanUpcNear; ++mi) {
      if (fromLength[mi] && zoneAtFrameEdge) continue;
      const float module = modules[mi];
      const float lowest = std::max(kProfileFitMinModule, kProfileFitLowestShare * module);
      if (!ChooseLineEnds(module, lowest, std::min(kProfileFitMaxModule, kFitHighestShare * module), kFitEnds)) {
        continue;
      }
      const uint32_t inFrame = FormatsWithin(
          formats, MostModulesInFrame(strip, *line, x0s, x1s, std::max(kFitModuleKept * lowest, labelLowest)));
      if ((inFrame & kFitFormats) == 0) continue;
      if (labelModule > 0.f) {
        KeepEndsPairingAt(labelModule, inFrame, &x0s, &x1s);
        if (x0s.empty() || x1s.empty()) continue;
        MirrorEnds();
      }
      found = FitBothWays([&](const std::vector<float>& p, const std::vector<float>& a, const std::vector<float>& b) {
        ++*fitCalls;
        return FitEanUpcProfile(p, strip.step, a, b, module, inFrame, &fit, FrameEnd(&p == &line->profile), quiet,
                                nearOut);
      });
      // The module that read goes first on the other lines.
      if (found && mi == 1) {
        std::swap(modules[0], modules[1]);
        std::swap(fromLength[0], fromLength[1]);
      }
    }
  }

  // Its quiet zones are judged at the narrowest module it is fitted at:
  // 3 modules before a dark edge are under two of the blurred estimate.
  void FitCode128Symbol(float quiet, bool full, const ProfileFitNearness& near, ProfileFitNearness* nearOut) {
    if (!found && fitCode128 && (full || near.ends <= kProfileFitShortReachNear.ends) &&
        ChooseLineEnds(code128Lowest, code128Lowest, code128Highest, kFitCode128Ends) &&
        FormatsWithin(kCode128Format, MostModulesInFrame(strip, *line, x0s, x1s,
                                                       std::max(kFitModuleKept * code128Lowest, labelLowest))) != 0) {
      found = FitBothWays([&](const std::vector<float>& p, const std::vector<float>& a, const std::vector<float>& b) {
        ++*fitCalls;
        return FitCode128Profile(p, strip.step, a, b, strip.moduleEstimate, &fit, quiet, nearOut);
      });
    }
  }

  // The full search at each quiet reach; the reach it read at (0 for none).
  float SearchLine(bool code128First) {
    float readQuiet = 0.f;  // the reach the search read at
    ProfileFitNearness near;  // of the full reach
    for (float quiet : kFitQuietReaches) {
      const bool full = quiet == kFitQuietReaches[0];
      if (!full && fullReachOnly) break;
      ProfileFitNearness* nearOut = full ? &near : nullptr;
      // The format that read goes first on the other lines: a Code 128
      // symbol's lines would pay for the EAN and UPC fit first each time,
      // which reads nothing there (a line that both fits read holds no
      // symbol of either).
      if (code128First) {
        FitCode128Symbol(quiet, full, near, nearOut);
        FitEanUpc(quiet, full, near, nearOut);
      } else {
        FitEanUpc(quiet, full, near, nearOut);
        FitCode128Symbol(quiet, full, near, nearOut);
      }
      if (found) {
        readQuiet = quiet;
        break;
      }
    }
    return readQuiet;
  }

  // The line's read, in the strip's x, where the frame shows it whole.
  void AddRead(int row, std::vector<LineRead>* reads) const {
    LineRead read = LineReadOfFit(fit, mirrored, span, row, kFitHalfRows);
    if (FitInsideFrame(strip, *line, read)) reads->push_back(std::move(read));
  }
};

}  // namespace

// With `code128First` the Code 128 fit goes before the EAN and UPC fit on
// the first line too: the edge passes read the zone's lines as Code 128,
// though on too few of them to stand.
void FitStrip(const ScanStrip& strip, uint32_t formats, bool code128First, ScanLineRuns* line,
              std::vector<LineRead>* reads, int64_t* fitCalls) {
  StripFit f(strip, formats, line, fitCalls);
  if (!f.ChooseModules()) return;
  for (float share : kFitLines) {
    const int row = f.StartLine(share);
    f.FitAtFirstRead();
    const float readQuiet = f.SearchLine(code128First);
    if (f.found) {
      code128First = f.fit.format == kCode128Format;
      f.mirroredFirst = f.mirrored;
      if (f.firstFit.format == 0) {
        f.firstFit = f.fit;
        f.firstQuiet = readQuiet;
      }
    }
    if (!f.found && share == kFitLines[0]) return;
    if (!f.found) continue;
    f.AddRead(row, reads);
  }
}

// An EAN or UPC text the edges read with a weak best line: under blur a
// character that lost an element reads as another on every line alike, and
// one time in ten the check digit passes. The grey-level fit over the same
// stretch of the middle line must not read another text there.
constexpr int kFitConfirmBelowScore = 70;
// Read by the edge distances, 1 and 7 (and 2 and 8) share theirs and are
// told apart by their bars alone, which the blur beside a dark edge widens
// on every line alike: a symbol's last digits read 112 for 778 on all its
// lines, best scores up to 74, and the check passes. Such reads are
// confirmed up to this score.
constexpr int kFitConfirmEdgeDistancesBelowScore = 80;

// A Code 128 text no line read with every character's best alternative:
// lines across one blurred symbol walk to the same other characters, and
// two changed characters pass the check one time in 103 (two characters of
// an 8-character label on all of its lines, scores up to 68). The Code 128
// fit over the same stretch of the middle line must not read another text.
bool FitConfirmsWalkedCode128(const ScanStrip& strip, const LineRead& head, const Vote& v, const ScanLineRuns& line,
                              int64_t* fitCalls) {
  std::vector<float> mirrored;
  float x0 = v.x0, x1 = v.x1;
  if (head.reversed) {
    mirrored.assign(line.profile.rbegin(), line.profile.rend());
    const float span = static_cast<float>(line.profile.size() - 1) * strip.step;
    x0 = span - v.x1;
    x1 = span - v.x0;
  }
  ProfileFitRead fit;
  ++*fitCalls;
  const bool found = FitCode128Profile(head.reversed ? mirrored : line.profile, strip.step, {x0}, {x1},
                                       strip.moduleEstimate, &fit);
  return !found || fit.text == head.text;
}

bool FitConfirms(const ScanStrip& strip, const std::vector<LineRead>& reads, const Vote& v, bool byEdgeDistances,
                 ScanLineRuns* line, int64_t* fitCalls) {
  const LineRead& head = reads[v.reads.front()];
  const bool walkedCode128 = head.format == kCode128Format && !v.firstChoice;
  const int below = byEdgeDistances ? kFitConfirmEdgeDistancesBelowScore : kFitConfirmBelowScore;
  if (!walkedCode128 && ((head.format & kFitFormats) == 0 || v.bestScore >= below)) return true;
  const int row = static_cast<int>(std::lround(0.5f * (strip.zoneTop + strip.zoneBottom)));
  MeasureScanLine(strip, std::clamp(row, strip.rowStart, strip.rowStart + strip.pixels.rows - 1), kFitHalfRows,
                  EdgePass::kPlain, line);
  if (walkedCode128) return FitConfirmsWalkedCode128(strip, head, v, *line, fitCalls);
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

}  // namespace barcode_decode

}  // namespace qcx
}  // namespace quenvale
