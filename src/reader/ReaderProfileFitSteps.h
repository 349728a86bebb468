#pragma once
// The steps of the EAN and UPC fit that its files share: placements fitted
// whole, the text under the check, the guards and the middle guard.
// For the grey-level fit's files only.

#include <array>
#include <string>
#include <vector>

#include "reader/ReaderProfileFitPlacement.h"

namespace quenvale {
namespace qcx {
namespace profile_fit {

struct FitOutcome {
  double cost = 1e300;        // squared error of the placement's best patterns
  std::vector<std::array<double, 30>> slotCosts;
};

// The patterns of a placement, swept `sweeps` times (ReaderProfileFitGuards.cpp).
FitOutcome FitPlacement(Placement& fit, const Layout& layout, int sweeps = 2);
FitOutcome ResumePlacement(Placement& fit, const Layout& layout);

// The cheapest and second-cheapest texts that pass the check (and parity),
// by dynamic programming over the slots with the check sum (and parity so
// far) as state; slot costs as the fit left them.
struct Choice {
  double cost = 1e300, second = 1e300;
  std::string text;
  bool upcA = false;
};

// The texts under the check (ReaderProfileFitCheck.cpp).
Choice ChooseUnderCheck(const Layout& layout, const std::vector<std::array<double, 30>>& costs);
Choice ChooseUpcEUnderCheck(const std::vector<std::array<double, 30>>& costs);

// One end of a symbol placed on its guard: the shift (within 0.6 modules
// either way) and the blur that fit it best.
struct GuardFit {
  float x = 0.f, sigma = 1.f;
  float share = 1e30f;  // RMS residual over the contrast
  float white = 0.f, contrast = 0.f;  // the levels that fit the guard
  bool fits = false;
};

// The best (shift, blur) of one end by coordinate search from no shift at
// the middle blur: the shifts first, then the blurs at the best shift, then
// the shifts beside it at the best blur (shift and blur trade off on a
// guard of a few bars). `share(shift, sigma, below)` fits one placement;
// it may give any value above `below` for one that leaves more, which then
// replaces no better share. An end whose shifts leave more than
// `abandonAbove` is left there, its blurs not tried. Where the caller needs
// its least share only up to `abandonAbove` (beyond, only that it lies
// beyond) the shifts are fitted against that bound too (`screenOnly`), and
// where it needs the end only up to `lastBelow`, the last shifts against
// that one: a share above those bounds decides nothing there either.
template <typename Share>
void SearchEnd(float m, int shifts, const Share& share, float* bestShare, float* bestShift, float* bestSigma,
               float abandonAbove = 1e30f, bool screenOnly = false, float lastBelow = 1e30f) {
  *bestShare = 1e30f;
  *bestShift = 0.f;
  *bestSigma = kSigmas[2];
  auto offer = [&](float shift, float sigma, float below) {
    const float s = share(shift, sigma, std::min(below, *bestShare));
    if (s < *bestShare) {
      *bestShare = s;
      *bestShift = shift;
      *bestSigma = sigma;
    }
  };
  const float unit = 0.15f * m;
  const float screenBelow = screenOnly ? abandonAbove : 1e30f;
  for (int k = -shifts; k <= shifts; ++k) offer(unit * static_cast<float>(k), kSigmas[2], screenBelow);
  if (*bestShare > abandonAbove) return;
  const float shift = *bestShift;
  for (float sigma : kSigmas) {
    if (sigma != kSigmas[2]) offer(shift, sigma, 1e30f);
  }
  const float sigma = *bestSigma;
  if (sigma != kSigmas[2]) {
    for (int k = -1; k <= 1; k += 2) offer(shift + unit * static_cast<float>(k), sigma, lastBelow);
  }
}

// One end on its guard (ReaderProfileFitGuards.cpp).
GuardFit FitGuard(const std::vector<float>& profile, float step, const Layout& layout, float around, float other,
                  bool isStart, float m, float quiet = kQuietReach);

bool ContinuesAsEan13(const std::vector<float>& profile, float step, float x0, float x1, float contrast,
                      float frameEnd);

// The middle guard of a symbol between x0 and x1 at the ends' levels:
// whether it fits at a constant module (placed within a fifth of a module),
// or, with `drifting`, the drift of the module that places it clearly
// better than none (0 where none does), coarse to fine. The squared error
// at no drift and no shift (`none`), which every fit of the same ends,
// blur and levels starts with, is taken as a fit before gave it where
// known.
struct MiddleFit {
  bool fits = false;
  float drift = 0.f;
  double none = 1e300;  // per sample, 1e300 where the guard does not fit there
};

MiddleFit FitMiddle(const std::vector<float>& profile, float step, const Layout& layout, float x0, float x1,
                    float sigma, float white, float contrast, bool drifting, const double* knownNone = nullptr);

}  // namespace profile_fit
}  // namespace qcx
}  // namespace quenvale
