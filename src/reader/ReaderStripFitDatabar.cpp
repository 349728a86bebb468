// The grey-level fit of GS1 DataBar Omnidirectional on a zone's strip where
// no edge pass reads a text that stands: the symbol's candidate ends along a
// few lines, the fit both ways round, and the reads it gives.
#include "reader/ReaderBarcodeParts.h"

#include <algorithm>
#include <cmath>

#include "reader/ReaderProfileFitDatabar.h"

namespace quenvale {
namespace qcx {
namespace barcode_decode {
namespace {

// Lines across the zone: the middle first, then the quarters and eighths
// (at one pixel a module, a line the noise spoils
// finds no pair of ends or leaves its characters too close to tell, and
// the next one often reads), each averaging seven rows (the roll moves the
// bars by a fifth of a pixel at most over them). The lines after the
// middle one are fitted only where a line read, or where the middle line's
// best searched placement screened within kDatabarNearLineShare: a label
// whose middle line the noise spoils still screens under it there, print
// and other symbols' bars mostly screen above it or never come near enough
// to be searched (each line costs a millisecond or more on a wide zone).
constexpr float kDatabarFitLines[] = {0.5f, 0.25f, 0.75f, 0.375f, 0.625f};
constexpr int kDatabarFitHalfRows = 3;
constexpr double kDatabarNearLineShare = 0.21;
// The modules the fit takes, frame pixels, and their share of the line's
// estimate: under blur the estimate reaches two and a half times the
// module, and a zone that holds a piece of the symbol estimates the module
// of its piece.
constexpr float kDatabarLowestModule = 0.8f, kDatabarHighestModule = 2.6f;
constexpr float kDatabarLowestShare = 0.35f, kDatabarHighestShare = 1.5f;
// A symbol's ends: light runs of this many of the narrowest module fitted
// (its quiet zone and guard space hold four modules of paper, of which blur
// takes at most one). The end after the last bar has no guard space: a
// quiet zone of three modules ending at a dark edge measures under two of
// them at one pixel a module. A pair with one end of a module and a half is
// fitted too, but only where the pairs of two-module ends read nothing:
// print gives many more such ends, whose pairs would crowd the symbol's own
// out of those screened (a piece of a symbol's zone holds its ends far
// from the zone's centre, a blurred symbol's ends screen no better than
// print's).
constexpr float kDatabarQuietModules = 2.f;
constexpr float kDatabarNarrowQuietModules = 1.5f;
// Runs of the line between a pair of ends: the symbol has 46 elements, of
// which blur merges the narrow ones in pairs at most; print and a piece of
// another symbol mostly hold fewer.
constexpr int kDatabarMinRuns = 24;
// Pairs screened per line: a symbol the zone holds lies about its centre
// (a piece of it, the strip widened beyond it), print and other symbols'
// bars give pairs all along the line.
constexpr size_t kDatabarMaxPairs = 40;
constexpr size_t kDatabarMaxNarrowPairs = 16;  // of the narrow ends'
constexpr float kDatabarZoneInnerShare = 0.25f;

// Pairs of candidate ends along the line (profile x): where a light run
// ends (a first bar) and where one begins (after a last bar), the module
// their distance gives within [lowest, highest], both runs holding
// kDatabarQuietModules of it (or one of them only kDatabarNarrowQuietModules:
// `narrow` gets those) and the line's runs between them enough for the
// symbol.
void CandidatePairs(const ScanStrip& strip, float widenedBy, const ScanLineRuns& line, float lowest, float highest,
                    std::vector<std::pair<float, float>>* out, std::vector<std::pair<float, float>>* narrow) {
  out->clear();
  narrow->clear();
  const size_t count = line.widths.size();
  // The middle of the zone the strip was widened from lies inside the
  // symbol (its ends may take in the quiet zone, a border or print beside).
  const float inner = std::max(0.f, strip.zoneEnd - strip.zoneStart - 2.f * widenedBy);
  const float inner0 = strip.zoneStart + widenedBy + kDatabarZoneInnerShare * inner;
  const float inner1 = strip.zoneEnd - widenedBy - kDatabarZoneInnerShare * inner;
  for (size_t i = 0; i + 1 < count; ++i) {
    const bool light = line.firstIsBar == (i % 2 == 1);
    if (!light || line.widths[i] < kDatabarNarrowQuietModules * lowest) continue;
    const float x0 = line.starts[i] + line.widths[i];
    // Light runs alternate with dark ones: j keeps i's parity.
    for (size_t j = i + kDatabarMinRuns; j < count; j += 2) {
      const float x1 = line.starts[j], m = (x1 - x0) / static_cast<float>(kDatabarOmniBarModules);
      if (m > highest) break;
      if (x0 > inner0 || x1 < inner1) continue;
      if (m < lowest) continue;
      const float shorter = std::min(line.widths[i], line.widths[j]), longer = std::max(line.widths[i], line.widths[j]);
      if (longer < kDatabarQuietModules * m || shorter < kDatabarNarrowQuietModules * m) continue;
      (shorter < kDatabarQuietModules * m ? narrow : out)->push_back({x0, x1});
    }
  }
  // The pairs centred nearest the zone's centre, kDatabarMaxPairs of them,
  // and after them kDatabarMaxNarrowPairs of the narrow ends'.
  const float centre = 0.5f * (strip.zoneStart + strip.zoneEnd);
  auto nearest = [centre](std::vector<std::pair<float, float>>* pairs, size_t keep) {
    std::stable_sort(pairs->begin(), pairs->end(),
                     [centre](const std::pair<float, float>& a, const std::pair<float, float>& b) {
                       return std::fabs(a.first + a.second - 2.f * centre) < std::fabs(b.first + b.second - 2.f * centre);
                     });
    if (pairs->size() > keep) pairs->resize(keep);
  };
  nearest(out, kDatabarMaxPairs);
  nearest(narrow, kDatabarMaxNarrowPairs);
}

// The fit reads the whole symbol, its guards and finders included, so a
// symbol the frame's edge cuts reads nothing: a read needs only the paper
// it fitted beside it inside the frame.
constexpr float kDatabarFrameQuietModules = 2.f;

bool InsideFrame(const ScanStrip& strip, const ScanLineRuns& line, const LineRead& read) {
  const float quiet = kDatabarFrameQuietModules * ReadModule(read);
  if (CutBy(strip, line, -1) && read.x0 - line.insideFrom < quiet) return false;
  return !(CutBy(strip, line, 1) && line.insideTo - read.x1 < quiet);
}

}  // namespace

void FitDatabarStrip(const ScanStrip& strip, float widenedBy, ScanLineRuns* line, std::vector<LineRead>* reads,
                     int64_t* fitCalls) {
  const float estimate = std::max(strip.moduleEstimate, kDatabarLowestModule);
  const float lowest = std::max(kDatabarLowestModule, kDatabarLowestShare * estimate);
  const float highest = std::min(kDatabarHighestModule, kDatabarHighestShare * estimate);
  if (!(lowest <= highest)) return;
  std::vector<std::pair<float, float>> pairs, narrowPairs, mirroredPairs;
  std::vector<float> reversed;
  // The first line's read: the lines after it are fitted at its ends and
  // way round first.
  bool haveFirst = false, firstMirrored = false;
  float firstX0 = 0.f, firstX1 = 0.f;
  double nearest = 1e30;  // the best screen the lines' searches reached
  for (float share : kDatabarFitLines) {
    if (!haveFirst && share != kDatabarFitLines[0] && !(nearest <= kDatabarNearLineShare)) return;
    const float top = strip.zoneTop, h = strip.zoneBottom - strip.zoneTop;
    const int row = std::clamp(static_cast<int>(std::lround(top + share * h)), strip.rowStart,
                               strip.rowStart + strip.pixels.rows - 1);
    MeasureScanLine(strip, row, kDatabarFitHalfRows, EdgePass::kPlain, line);
    const float span = static_cast<float>(line->profile.size() - 1) * strip.step;
    ProfileFitRead fit;
    bool found = false, mirrored = false;
    auto fitWay = [&](bool mirror, const std::vector<std::pair<float, float>>& ends) {
      const std::vector<float>* profile = &line->profile;
      if (mirror) {
        reversed.assign(line->profile.rbegin(), line->profile.rend());
        profile = &reversed;
      }
      ++*fitCalls;
      if (FitDatabarOmniProfile(*profile, strip.step, ends, &fit, &nearest)) {
        mirrored = mirror;
        return true;
      }
      return false;
    };
    if (haveFirst) {
      const float x0 = firstMirrored ? span - firstX1 : firstX0, x1 = firstMirrored ? span - firstX0 : firstX1;
      found = fitWay(firstMirrored, {{x0, x1}});
    }
    if (!found) {
      CandidatePairs(strip, widenedBy, *line, lowest, highest, &pairs, &narrowPairs);
      // The pairs of narrow ends only where the others read nothing.
      for (const std::vector<std::pair<float, float>>* ends : {&pairs, &narrowPairs}) {
        if (found || ends->empty()) continue;
        mirroredPairs.clear();
        for (const auto& [x0, x1] : *ends) mirroredPairs.push_back({span - x1, span - x0});
        found = fitWay(false, *ends) || fitWay(true, mirroredPairs);
      }
    }
    if (!found) continue;
    LineRead read = LineReadOfFit(fit, mirrored, span, row, kDatabarFitHalfRows);
    if (!haveFirst) {
      haveFirst = true;
      firstMirrored = mirrored;
      firstX0 = read.x0;
      firstX1 = read.x1;
    }
    if (InsideFrame(strip, *line, read)) reads->push_back(std::move(read));
  }
}

}  // namespace barcode_decode
}  // namespace qcx
}  // namespace quenvale
