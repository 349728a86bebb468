// Reading EAN-13, UPC-A, EAN-8 and UPC-E from the grey levels of a scan line where
// blur has flattened the narrow elements below any edge threshold. Between
// two quiet zones at the length of a symbol, every character's patterns are
// blurred like the line (a Gaussian of the blur that fits the guards best)
// and compared with the profile; the characters are then chosen together,
// cheapest in squared grey-level error, under the check digit (and, for
// EAN-13, the parity of the leading digit; for UPC-E, the parity that
// carries number system and check digit). A fit that the patterns do not
// explain well, or whose best valid text is hardly better than the next,
// reads nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenvale {
namespace qcx {

struct ProfileFitRead {
  uint32_t format = 0;     // group-1 bit: EAN-13, UPC-A, EAN-8 or UPC-E
  std::string text;
  std::string bytes;       // Code 128: the raw bytes (FNC1 as byte 29); else the text
  int modules = 0;         // from the first bar to the last
  float x0 = 0.f, x1 = 0.f;  // first and last bar edge, the profile's x units
  int score = 0;           // 0..100 from the fit's residual and margin
};

// Modules the fit takes, frame pixels. Wider modules keep their narrow
// elements well above any edge threshold under the widest blur fitted (the
// edge decoders read them); narrower ones hold under a pixel.
constexpr float kProfileFitMinModule = 0.8f;
constexpr float kProfileFitMaxModule = 2.6f;
// The EAN and UPC fit takes modules from this share of the line's module
// estimate to 1.5 times it.
constexpr float kProfileFitLowestShare = 0.6f;

// Modules of quiet zone the fits take as paper beside a symbol: a label's
// quiet zone may be 3 modules wide before a dark edge, whose blur reaches a
// module or more into it. Where blur reaches farther (or the module is
// narrower than the line's estimate) the shorter reach still sees only
// paper.
constexpr float kProfileFitQuietModules = 2.f;
constexpr float kProfileFitShortQuietModules = 1.5f;

// Whether the fits take the blur's coverages eight at a time, and a
// placement's darkness and Gram sums four at a time, where the processor
// has AVX2 (the default) or one at a time: the same values either way,
// which the tests check.
void UseWideProfileFits(bool wide);

// Whether the fits leave out the placements, ways under the check and
// sums whose outcome a bound or an earlier sweep already gives (guard
// placements that surely fit worse than the best, ways that surely cost
// more than two valid texts, a slot's quadratic terms found on its first
// sweep), the default, or work them all out: the same reads and nearness
// either way, which the tests check.
void UseProfileFitBounds(bool bounds);

// Whether a symbol of the fitted formats among `formats` spanning `span0`
// to `span1` (first bar to last) can hold a module the fit takes near the
// estimate `module`.
bool ProfileFitPlausible(float span0, float span1, float module, uint32_t formats);

// `profile` samples a scan line every `step` units of x; `quietEnds` and
// `quietStarts` are the x where light runs of at least two modules end and
// begin (candidate ends of a symbol), `module` the line's module estimate.
// Formats: group-1 bits; only EAN-13, UPC-A, EAN-8 and UPC-E are fitted.
// Modules from the first bar to the last of a fitted format's symbol.
int ProfileFitModules(uint32_t format);

// How near the fits came to reading, where they read nothing: the least
// residual of a whole EAN or UPC symbol's first placement, and the least of
// a Code 128 symbol's worse end, each over the residual that stands (1 at
// the limit; 1e30 where no pair of ends got so far).
struct ProfileFitNearness {
  float placement = 1e30f;
  float ends = 1e30f;
};
// The short reach is worth a try where the full reach came this near: a
// symbol's first placement within 1.8 times the residual that stands (a
// label beside a dark edge under heavy blur leaves at most 1.5 times it
// there), Code 128 ends within twice their limit.
// Print and the bars of other symbologies mostly come nowhere near.
constexpr ProfileFitNearness kProfileFitShortReachNear{1.8f, 2.f};

// `frameEnd` is the x beyond which the profile only repeats the frame's
// border (the frame's edge cuts the line there): what lies beyond it is not
// known to be light.
constexpr float kProfileNoFrameEdge = 1e30f;
bool FitEanUpcProfile(const std::vector<float>& profile, float step, const std::vector<float>& quietEnds,
                      const std::vector<float>& quietStarts, float module, uint32_t formats, ProfileFitRead* read,
                      float frameEnd = kProfileNoFrameEdge, float quiet = kProfileFitQuietModules,
                      ProfileFitNearness* near = nullptr);

// Code 128 between the same ends: the start pattern (A, B or C) fitted
// after a quiet zone, then the data characters and the check character
// chosen together under the modulo-103 check, the stop before the trailing
// quiet zone; the number of characters from the ends' distance and the
// module the ends fit best. Read right or not at all, as above.
bool FitCode128Profile(const std::vector<float>& profile, float step, const std::vector<float>& quietEnds,
                       const std::vector<float>& quietStarts, float module, ProfileFitRead* read,
                       float quiet = kProfileFitQuietModules, ProfileFitNearness* near = nullptr);

// Modules from the first bar to the last of the shortest symbol the fits
// read among `formats` (Code 128: of the fewest data characters it reads);
// 0 where none of them is fitted.
int ProfileFitShortestModules(uint32_t formats);

}  // namespace qcx
}  // namespace quenvale
