#pragma once
// The line decoder's pieces that its files share (OnedLineDecoder.cpp: the
// entry points and the run orders; OnedLineRuns.cpp: the runs handed to the
// fragment decoders; OnedLineGuards.cpp: the guard search and the quiet
// zones; OnedLineChains.cpp: the chains between guards and their text).
// For those files only.

#include <cstdint>
#include <vector>

#include "decoders/oned/OnedRecords.h"

namespace qvcode {
namespace oned_line {


constexpr int kUnitsPerModule = 10;  // the decoders' fixed module
constexpr int kMaxModulesPerElement = 4;

// A barcode stands between quiet zones; without them the guards of one
// symbology are found among the characters of another. The symbologies ask
// for 7 to 10 modules, labels print as little as 3 before a dark edge or
// border, and the end of the fragment counts as quiet. 2 modules leave
// room for blur, which narrows a quiet zone beside a thin border by half a
// module, and spread. Every character of every format holds spaces of
// up to 4 modules, so a short quiet zone may also lie inside a symbol: a
// short symbol (EAN-8, UPC-E) read there is refused when the line holds the
// guard of a longer symbol beyond it (InsideLongerSymbol).
constexpr int kMinQuietUnits = 20;
// The quiet zone the symbologies' guards find among other characters only
// by chance.
constexpr int kFullQuietUnits = 5 * kUnitsPerModule;

// The bit of a bar's judged quiet zones that holds the side `direction` for
// the formats of kWidestChainFormats (`widest`) or for the others.
inline int GuardQuietIndex(bool widest, int direction) { return (widest ? 2 : 0) + (direction < 0 ? 0 : 1); }
inline uint8_t GuardQuietBit(bool widest, int direction) {
  return static_cast<uint8_t>(1u << GuardQuietIndex(widest, direction));
}

// Runs a caller's symbol end may lie off the bar that ends the symbol
// (a stray edge beside it, a faint bar).
constexpr int kSymbolEndSlackRuns = 2;

// Start of every run along the fragment (0..10000) into its level.
void SetLevels(std::vector<OnedRun>& runs);
// Module width m and ink spread s (bars measure k m + s, spaces k m - s),
// from the narrow quarter of bars and spaces (`narrowBar`, `narrowSpace`),
// refined by least squares over the runs whose module count is 1 to 4.
void EstimateModuleAndSpread(const float* widths, int first, int last, std::vector<double>& scratch,
                             double& narrowBar, double& narrowSpace, double& m, double& s);
// The caller's widths from the first bar to the last bar: false when they
// are too few or not finite and non-negative.
bool BarRange(const float* widths, int count, bool firstIsBar, int& first, int& last);

}  // namespace oned_line
}  // namespace qvcode
