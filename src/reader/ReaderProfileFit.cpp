#include "reader/ReaderProfileFit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <immintrin.h>

#include "reader/ReaderProfileFitSteps.h"

namespace quenvale {
namespace qcx {

using namespace profile_fit;

void UseWideProfileFits(bool wide) { g_wideFits.store(wide, std::memory_order_relaxed); }
void UseProfileFitBounds(bool bounds) { g_fitBounds.store(bounds, std::memory_order_relaxed); }

bool ProfileFitPlausible(float span0, float span1, float module, uint32_t formats) {
  const float lowest = std::max(kProfileFitMinModule, kProfileFitLowestShare * module);
  const float highest = std::min(kProfileFitMaxModule, 1.5f * module);
  if (!(lowest <= highest)) return false;
  for (const Layout* layout : {&kEan13Layout, &kEan8Layout, &kUpcELayout}) {
    const uint32_t bits = layout->format == kEan13 ? (kEan13 | kUpcA) : layout->format;
    if ((formats & bits) == 0) continue;
    const float n = static_cast<float>(layout->modules);
    if (span0 <= highest * n && span1 >= lowest * n) return true;
  }
  return false;
}

int ProfileFitModules(uint32_t format) {
  switch (format) {
    case kEan8: return kEan8Layout.modules;
    case kUpcE: return kUpcELayout.modules;
    default: return kEan13Layout.modules;
  }
}

namespace {

// The steps of the EAN and UPC fit: the pairs of ends whose guards fit, the
// placement that fits a pair best, and the text under the check.

// Guard fits by everything a guard's fit depends on: the layout, which
// end, its position, the other end's and the pair's module (the guard's
// modules and its shifts are the pair's). Pairs that share an end share
// its guard only where they share the module as well: a guard fitted at
// another pair's module passes and fails other ends than its own.
class GuardFits {
 public:
  GuardFits(const std::vector<float>& profile, float step, float quiet)
      : profile_(profile), step_(step), quiet_(quiet) {}
  GuardFit At(const Layout* layout, float x, float other, bool isStart, float m) {
    const std::array<float, 5> key = {static_cast<float>(layout->modules), x, isStart ? 1.f : 0.f, other, m};
    for (const auto& g : guards_) {
      if (g.first == key) return g.second;
    }
    guards_.emplace_back(key, FitGuard(profile_, step_, *layout, x, other, isStart, m, quiet_));
    return guards_.back().second;
  }

 private:
  const std::vector<float>& profile_;
  const float step_, quiet_;
  std::vector<std::pair<std::array<float, 5>, GuardFit>> guards_;
};

struct EndPair {
  float share, m, x0, x1, sigma;
  float drift;      // of the module along the symbol, as the middle guard places it
  bool driftKnown;  // else found where a constant module does not fit
  float white, contrast;  // the guards' levels
  double middleNone;      // the middle guard's squared error at no drift (MiddleFit::none)
};

// Pairs of ends whose guards fit, best first: most are of other bars or
// print, and only the best few are fitted whole.
std::vector<EndPair> FitEndPairs(const std::vector<float>& profile, float step, const Layout* layout,
                                 const std::vector<float>& quietEnds, const std::vector<float>& quietStarts,
                                 float module, GuardFits* guards) {
  std::vector<EndPair> pairs;
  for (float x0 : quietEnds) {
    for (float x1 : quietStarts) {
      // 1. A stretch of the symbol's length, modules of 0.6 to 1.5 the estimate.
      const float m = (x1 - x0) / static_cast<float>(layout->modules);
      if (!(m >= kProfileFitLowestShare * module && m <= 1.5f * module) || m < kProfileFitMinModule || m > kProfileFitMaxModule) continue;
      // The ends first, each on its own guard (quiet zone, guard, and the
      // module every character shares with it), found once per end.
      const GuardFit start = guards->At(layout, x0, x1, true, m);
      if (!start.fits) continue;
      const GuardFit stop = guards->At(layout, x1, start.x, false, m);
      const bool guardsFit = stop.fits;
      const float ends[2] = {start.x, stop.x}, sigmas[2] = {start.sigma, stop.sigma};
      if (!guardsFit) continue;
      const float sigma = 0.5f * (sigmas[0] + sigmas[1]);
      const float white = 0.5f * (start.white + stop.white), contrast = 0.5f * (start.contrast + stop.contrast);
      float drift = 0.f;
      bool driftKnown = true;
      double middleNone = 1e300;
      if (layout->HasMiddle()) {
        // The middle guard, between the ends as placed (give or take a
        // fifth of a module), before any character is fitted: random bars
        // and other symbologies fail it. Under perspective it lies off
        // the middle: where it fits nowhere, at the drift that places it.
        const MiddleFit middle = FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, white, contrast, false);
        middleNone = middle.none;
        if (!middle.fits) {
          const MiddleFit drifting =
              FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, white, contrast, true, &middleNone);
          if (!drifting.fits) continue;
          drift = drifting.drift;
        } else {
          driftKnown = false;
        }
      }
      pairs.push_back(
          {std::max(start.share, stop.share), m, ends[0], ends[1], sigma, drift, driftKnown, white, contrast, middleNone});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const EndPair& a, const EndPair& b) { return a.share < b.share; });
  if (pairs.size() > kMaxFittedPairs) pairs.resize(kMaxFittedPairs);
  return pairs;
}

// The best placement at a pair's ends: its outcome, residual and contrast.
struct PairFit {
  FitOutcome best;
  double bestCost = 1e300;
  int bestSamples = 1;
  float bestContrast = 0.f;
  float bestX0 = 0.f, bestX1 = 0.f;
};

// 2. The blur and ends that fit a pair best; false where none fits well
//    enough to be read.
bool FitPairPlacement(const std::vector<float>& profile, float step, const Layout* layout, const EndPair& pair,
                      float quiet, ProfileFitNearness* near, PairFit* out) {
  const float m = pair.m, ends[2] = {pair.x0, pair.x1};
  float sigma = pair.sigma;
  // 2. The blur that fits best at these ends, then the ends shifted.
  double bestCost = 1e300;
  float bestX0 = ends[0], bestX1 = ends[1], bestSigma = kSigmas[0];
  FitOutcome best;
  int bestSamples = 1;
  float bestContrast = 0.f;
  float drift = 0.f, bestDrift = 0.f;
  auto offer = [&](FitOutcome&& o, const Placement& fit, float a, float b, float sigma) {
    if (o.cost < bestCost && fit.Contrast() > 0.f) {
      bestCost = o.cost;
      best = std::move(o);
      bestX0 = a;
      bestSigma = sigma;
      bestX1 = b;
      bestDrift = drift;
      bestSamples = fit.Samples();
      bestContrast = fit.Contrast();
    }
  };
  auto place = [&](std::optional<Placement>* fit, float a, float b, float sigma) {
    const float mm = (b - a) / static_cast<float>(layout->modules);
    fit->emplace(profile, step, *layout, a, mm, sigma, -quiet, static_cast<float>(layout->modules) + quiet, drift);
  };
  auto tryPlacement = [&](float a, float b, float sigma, int sweeps = 2) {
    std::optional<Placement> fit;
    place(&fit, a, b, sigma);
    offer(FitPlacement(*fit, *layout, sweeps), *fit, a, b, sigma);
  };
  auto promising = [&]() {
    return bestCost < 1e299 &&
           std::sqrt(bestCost / bestSamples) <= kPromisingResidualShare * kMaxResidualShare * bestContrast;
  };
  // The placement as the guards give it first: one the patterns explain
  // nowhere near well enough is left before the refinements, which
  // cost six more fits (most pairs of ends are of other bars or print).
  // A single sweep over the slots tells it; one that does not fit at
  // once at a constant module also at the drift the middle guard
  // places (a UPC-E near fitting: at each of its drifts).
  // It is kept: at the blur the guards give and no drift, the first
  // of the refinements below sweeps it once more.
  drift = 0.f;
  std::optional<Placement> atOnce;
  place(&atOnce, ends[0], ends[1], sigma);
  offer(FitPlacement(*atOnce, *layout, 1), *atOnce, ends[0], ends[1], sigma);
  const double rmsAtOnce = bestCost < 1e299 ? std::sqrt(bestCost / bestSamples) : 1e300;
  const float contrastAtOnce = bestContrast;
  if (near != nullptr && bestContrast > 0.f) {
    near->placement = std::min(near->placement, static_cast<float>(rmsAtOnce / (kMaxResidualShare * bestContrast)));
  }
  if (rmsAtOnce > kMaxResidualShare * bestContrast &&
      rmsAtOnce <= kDriftScreenShare * kMaxResidualShare * bestContrast && layout->HasMiddle()) {
    drift = pair.drift;
    if (!pair.driftKnown) {
      drift = FitMiddle(profile, step, *layout, ends[0], ends[1], sigma, pair.white, pair.contrast, true,
                        &pair.middleNone)
                  .drift;
    }
    if (drift != 0.f) tryPlacement(ends[0], ends[1], sigma, 1);
  }
  if (!layout->HasMiddle() && rmsAtOnce > kMaxResidualShare * bestContrast &&
      rmsAtOnce <= kUpcEDriftScreenShare * kMaxResidualShare * bestContrast) {
    for (float d : kUpcEDrifts) {
      drift = d;
      tryPlacement(ends[0], ends[1], sigma, 1);
    }
  }
  // A drift that explains the profile hardly better than none is
  // print's, not a tilted symbol's (whose residual falls by a third or
  // more).
  if (layout->HasMiddle() && bestDrift != 0.f && std::sqrt(bestCost / bestSamples) > kDriftScreenGain * rmsAtOnce) {
    bestDrift = 0.f;
    if (!(rmsAtOnce <= kPromisingResidualShare * kMaxResidualShare * contrastAtOnce)) return false;
  } else if (!promising()) {
    return false;
  }
  drift = bestDrift;
  bestCost = 1e300;
  for (float ds : {-0.15f, 0.f, 0.15f}) {
    if (ds == 0.f && drift == 0.f) {
      offer(ResumePlacement(*atOnce, *layout), *atOnce, ends[0], ends[1], sigma);
    } else {
      tryPlacement(ends[0], ends[1], sigma + ds);
    }
  }
  // A drifting module, once found, is walked a step at a time while
  // the fit improves (the middle guard places it only roughly).
  if (drift != 0.f) {
    for (float dir : {-1.f, 1.f}) {
      for (int k = 0; k < kDriftWalk; ++k) {
        const double before = bestCost;
        drift = bestDrift + dir * kDriftStep;
        if (std::fabs(drift) > kMaxDrift) break;
        tryPlacement(ends[0], ends[1], bestSigma);
        if (!(bestCost < before)) break;
      }
    }
    drift = bestDrift;
  }
  // Then both ends on the whole symbol's fit, which a guard alone
  // leaves uncertain by a fifth of a module or so.
  sigma = bestSigma;
  for (int round = 0; round < 1; ++round) {
    for (int e = 0; e < 2; ++e) {
      const float a0 = bestX0, b0 = bestX1;
      for (float shift : {-0.15f, 0.15f}) {
        tryPlacement(e == 0 ? a0 + shift * m : a0, e == 0 ? b0 : b0 + shift * m, sigma);
      }
    }
  }
  if (!(bestCost < 1e299) || !(bestContrast > 0.f)) return false;
  out->best = std::move(best);
  out->bestCost = bestCost;
  out->bestSamples = bestSamples;
  out->bestContrast = bestContrast;
  out->bestX0 = bestX0;
  out->bestX1 = bestX1;
  return true;
}

// 3. The text of a pair's best placement into *read; false where it does
//    not stand.
bool ReadPairFit(const std::vector<float>& profile, float step, const Layout* layout, const PairFit& fit, uint32_t formats,
                 float frameEnd, ProfileFitRead* read) {
  const FitOutcome& best = fit.best;
  const double bestCost = fit.bestCost;
  const int bestSamples = fit.bestSamples;
  const float bestContrast = fit.bestContrast, bestX0 = fit.bestX0, bestX1 = fit.bestX1;
  // 3. Whether the patterns explain the profile, then the text under
  //    the check and whether it stands.
  const double rms = std::sqrt(bestCost / bestSamples);
  if (rms > kMaxResidualShare * bestContrast) return false;
  const Choice choice = layout->format == kUpcE ? ChooseUpcEUnderCheck(best.slotCosts)
                                                : ChooseUnderCheck(*layout, best.slotCosts);
  if (choice.text.empty()) return false;
  const double margin = (choice.second - choice.cost) / std::max(choice.cost, 1.0);
  if (margin < kMinMargin) return false;
  // A residual near the limit with a margin near its own: texture
  // that happens to fit (a true symbol fits far within one or the other).
  const double quality = 1.0 - rms / (kMaxResidualShare * bestContrast);
  if (quality * std::min(1.0, margin) < kMinQualityMargin) return false;
  if (layout->format == kUpcE && ContinuesAsEan13(profile, step, bestX0, bestX1, bestContrast, frameEnd)) return false;
  if (layout->format == kEan13) {
    read->format = choice.upcA && (formats & kUpcA) != 0 ? kUpcA : kEan13;
  } else {
    read->format = layout->format;
  }
  if (layout->format == kEan13 && read->format == kEan13 && (formats & kEan13) == 0) return false;
  read->text = (layout->format == kEan13 && choice.upcA && read->format == kEan13) ? "0" + choice.text : choice.text;
  read->bytes = read->text;
  read->modules = layout->modules;
  read->x0 = bestX0;
  read->x1 = bestX1;
  read->score = std::clamp(static_cast<int>(std::lround(50.0 + 50.0 * std::min(1.0, quality * std::min(1.0, margin)))), 0, 100);
  return true;
}

}  // namespace

bool FitEanUpcProfile(const std::vector<float>& profile, float step, const std::vector<float>& quietEnds,
                      const std::vector<float>& quietStarts, float module, uint32_t formats, ProfileFitRead* read,
                      float frameEnd, float quiet, ProfileFitNearness* near) {
  std::vector<const Layout*> layouts;
  if ((formats & (kEan13 | kUpcA)) != 0) layouts.push_back(&kEan13Layout);
  if ((formats & kEan8) != 0) layouts.push_back(&kEan8Layout);
  if ((formats & kUpcE) != 0) layouts.push_back(&kUpcELayout);
  if (layouts.empty() || profile.size() < 16 || !(module > 0.f) || !(step > 0.f)) return false;
  GuardFits guards(profile, step, quiet);
  for (const Layout* layout : layouts) {
    for (const EndPair& pair : FitEndPairs(profile, step, layout, quietEnds, quietStarts, module, &guards)) {
      PairFit fit;
      if (!FitPairPlacement(profile, step, layout, pair, quiet, near, &fit)) continue;
      if (ReadPairFit(profile, step, layout, fit, formats, frameEnd, read)) return true;
    }
  }
  return false;
}

}  // namespace qcx
}  // namespace quenvale
