#include "decoders/oned/OnedScoring.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace qvcode {

namespace {

// 100 x (r - factor x min(dev, r) / 8)^2 / r^2 in 64 bits: r^2 of a wide run
// overflows 32 bits once multiplied by 100.
int SquaredElementScore(int64_t r, int64_t deviation, int64_t factor) {
  const int64_t q = r - factor * std::min(deviation, r) / 8;
  return static_cast<int>(100 * q * q / (r * r));
}

int64_t Sum(const int32_t* values, int count) {
  return std::accumulate(values, values + count, int64_t{0});
}

// Tolerance and scoring factor of a normal-mode element by its module count;
// elements of four modules and more keep the factor of the element before.
void ElementTolerance(int modules, int moduleWidth, int& tolerance, int& factor) {
  switch (modules) {
    case 1: tolerance = static_cast<int>(0.7 * moduleWidth); factor = 5; break;
    case 2: tolerance = static_cast<int>(0.8 * moduleWidth); factor = 6; break;
    case 3: tolerance = static_cast<int>(0.9 * moduleWidth); factor = 7; break;
    default: tolerance = moduleWidth; break;
  }
}

// Tolerance of an adjacent-pair sum by its module sum, in units of o.
double PairToleranceFactor(int moduleSum) {
  switch (moduleSum) {
    case 2: case 3: return 0.8;
    case 4: return 0.9;
    case 5: return 1.0;
    case 6: return 1.1;
    case 7: return 1.2;
    case 8: return 1.3;
    default: return 1.4;
  }
}

bool ModuleOutOfRange(const OnedDecodeSettings* s, int estimate) {
  return s != nullptr && s->moduleWidth > 0 &&
         (estimate > 2.5 * s->moduleWidth || estimate < 0.3 * s->moduleWidth);
}

constexpr int32_t kUnitWeights[OnedPattern::kMaxElements] = {1, 1, 1, 1, 1, 1, 1,
                                                             1, 1, 1, 1, 1, 1, 1};

}  // namespace

// Blur draws a narrow element beside wide ones of the other colour wider
// (at 1.65 px per module under a blur of 1 px a narrow bar between two wide
// spaces measures 1.4 to 1.6 narrow widths) and those wide ones narrower by
// as much, while the distance from an edge to the next edge of its kind
// stays: a Code 39 or Codabar window whose elements passed is also scored on
// its adjacent pairs, against the sums of their narrow and wide widths.
namespace {
int ScoreTwoWidthPairs(const OnedDecodeSettings& s, const int32_t* widths, int count, const int32_t* pattern) {
  if (count < 2) return 0;
  int minimum = 100;
  int64_t sum = 0;
  for (int i = 0; i + 1 < count; ++i) {
    const int64_t r = (pattern[i] == 1 ? s.narrowWidth : s.wideWidth) + (pattern[i + 1] == 1 ? s.narrowWidth : s.wideWidth);
    if (r < 1) return 0;
    const int64_t deviation = std::llabs(int64_t{widths[i]} + widths[i + 1] - r);
    const int score = SquaredElementScore(r, deviation, 8);
    sum += score;
    minimum = std::min(minimum, score);
  }
  const int average = static_cast<int>(sum / (count - 1));
  return (average >> 1) + (minimum >> 1);
}
}  // namespace

int ScoreElementWidths(int a, const int32_t* widths, int count, const int32_t* pattern,
                       bool tolerant, const int32_t* weights, const FragmentContext* ctx,
                       int threshold) {
  OnedDecodeSettings* s = ctx != nullptr ? ctx->settings : nullptr;
  const bool twoWidth = s != nullptr && s->twoWidthMode == 1;
  int minimum = 100;
  int64_t sum = 0;
  int strikes = 0;
  int factor = 8;
  bool failed = count <= 0;
  // MSI sub-pixel widths of two modules and more are read as two: no MSI
  // element is wider, and a blurred edge pair must not fail the window.
  const bool cutMsi = s != nullptr && !twoWidth && s->subPixelMode && s->format == BF_MSI_CODE;
  // Most windows tried fail on some element: the element scores (a 64-bit
  // division each) wait until every element has passed. Sums and minimum
  // of integers come out the same in any order.
  const bool defer = count <= OnedPattern::kMaxElements;
  int pendingR[OnedPattern::kMaxElements], pendingDeviation[OnedPattern::kMaxElements],
      pendingFactor[OnedPattern::kMaxElements];
  int pending = 0;
  for (int i = 0; i < count && !failed; ++i) {
    const int w = cutMsi ? std::min(widths[i], 2 * a) : widths[i];
    const int modules = pattern[i];
    int r = 0;
    int deviation = 0;
    int elementScore = -1;
    if (twoWidth) {
      // 1. Narrow and wide reference widths.
      const bool narrow = modules == 1;
      r = narrow ? s->narrowWidth : s->wideWidth;
      if (s->localModuleEstimate && narrow) factor = 6;
      int weight = weights != nullptr ? weights[i] : 1;
      if (narrow && w < r && r - w < a / 2.0) weight = 0;
      if (!narrow && w > r && w - r < a) weight = 0;
      deviation = std::abs(w - r);
      if (weight == 0) {
        elementScore = 100;
      } else if (deviation > threshold) {
        failed = true;
        break;
      }
    } else {
      // 2. Normal mode: expected width from the module count.
      r = a * modules;
      deviation = std::abs(w - r);
      int tolerance = 0;
      ElementTolerance(modules, a, tolerance, factor);
      if (ctx != nullptr && (s == nullptr || !s->localModuleEstimate)) factor = 8;
      const bool lenient = s != nullptr && s->lenientOnce;
      if (lenient) {
        tolerance = r;
        factor = 8;
      }
      // 3. Forgiven elements are strikes; the second one fails the match.
      if (deviation > tolerance && !lenient) {
        const bool forgiven =
            tolerant || (s != nullptr && s->tolerant && deviation <= tolerance + 10);
        if (!forgiven || ++strikes >= 2) {
          failed = true;
          break;
        }
      }
    }
    // 4. Element score.
    if (elementScore < 0) {
      if (r < 1) {
        failed = true;
        break;
      }
      if (defer) {
        pendingR[pending] = r;
        pendingDeviation[pending] = deviation;
        pendingFactor[pending] = factor;
        ++pending;
        continue;
      }
      elementScore = SquaredElementScore(r, deviation, factor);
    }
    sum += elementScore;
    minimum = std::min(minimum, elementScore);
  }
  if (s != nullptr) s->lenientOnce = 0;
  if (failed) return 0;
  for (int k = 0; k < pending; ++k) {
    const int elementScore = SquaredElementScore(pendingR[k], pendingDeviation[k], pendingFactor[k]);
    sum += elementScore;
    minimum = std::min(minimum, elementScore);
  }
  const int average = static_cast<int>(sum / count);
  return (average >> 1) + (minimum >> 1);
}

int ScorePatternWidths(const FragmentContext* ctx, const int32_t* widths, int count,
                       const int32_t* pattern) {
  if (count <= 0 || count > OnedPattern::kMaxElements) return 0;
  OnedDecodeSettings* s = ctx != nullptr ? ctx->settings : nullptr;
  int a = 0;
  int threshold = 0;
  if (s != nullptr && s->twoWidthMode == 1) {
    a = s->wideWidth - s->narrowWidth;
    const int runBound = static_cast<int>(1.5 * s->runModuleWidth);
    const bool code39 = (s->format & (BF_CODE_39 | BF_CODE_39_EXTENDED)) != 0;
    threshold = std::max(code39 ? static_cast<int>(0.7 * a) : a / 2, runBound);
  } else {
    const int64_t sumWidths = Sum(widths, count);
    const int64_t sumModules = Sum(pattern, count);
    const int quotient = sumModules > 0 ? static_cast<int>(sumWidths / sumModules) : 0;
    if (s == nullptr || s->localModuleEstimate) {
      a = quotient;
      if (ModuleOutOfRange(s, a)) return 0;
    }
    if (s != nullptr && !s->localModuleEstimate) a = s->moduleWidth;
    if (s != nullptr && s->subPixelMode) a = s->lenientOnce ? quotient : 10;
  }
  const int score = ScoreElementWidths(a, widths, count, pattern, false, kUnitWeights, ctx, threshold);
  if (score <= 0 || s == nullptr || s->twoWidthMode != 1 ||
      (s->format & (BF_CODE_39 | BF_CODE_39_EXTENDED | BF_CODABAR)) == 0) {
    return score;
  }
  return std::max(score, ScoreTwoWidthPairs(*s, widths, count, pattern));
}

int ScoreEdgeDistances(const FragmentContext* ctx, const int32_t* widths, int count,
                       const int32_t* pattern) {
  OnedDecodeSettings* s = ctx != nullptr ? ctx->settings : nullptr;
  if (s == nullptr || count < 3) return 0;
  const bool local = s->localModuleEstimate != 0;
  // 1. Module width.
  int o = 0;
  if (s->subPixelMode) {
    o = s->guardModuleWidth;
  } else if (local) {
    const int64_t sumModules = Sum(pattern, count);
    if (sumModules <= 0) return 0;
    o = static_cast<int>(Sum(widths, count) / sumModules);
    if (ModuleOutOfRange(s, o)) return 0;
  } else {
    o = s->moduleWidth;
  }
  // 2. Element check: at its tolerance an element is already a strike.
  if (!local) {
    int strikes = 0;
    for (int i = 0; i < count; ++i) {
      const int m = pattern[i];
      const double f = (m == 1 || m == 2 || m == 4) ? 0.7 : (m == 3 ? 0.9 : 1.0);
      if (std::abs(widths[i] - o * m) >= static_cast<int>(f * o) && ++strikes >= 2) return 0;
    }
  }
  // 3. Adjacent pairs; with sub-pixel widths each width is already a pair distance.
  const int pairs = count - 2;
  int64_t sum = 0;
  int minimum = 100;
  bool forgiven = false;
  for (int k = 0; k < pairs; ++k) {
    const int moduleSum = pattern[k] + pattern[k + 1];
    const int64_t c = static_cast<int64_t>(o) * moduleSum;
    const int64_t b = s->subPixelMode ? widths[k] : int64_t{widths[k]} + widths[k + 1];
    if (c < 1) return 0;
    const int64_t d = std::llabs(b - c);
    double tolerance = PairToleranceFactor(moduleSum) * o;
    if (s->subPixelMode && !local) tolerance = static_cast<double>(c);
    if (d > static_cast<int64_t>(tolerance)) {
      if (s->tolerant && !local && d < 1.4 * o && !forgiven) {
        forgiven = true;
      } else {
        return 0;
      }
    }
    const int64_t q = c - std::min(d, c);
    const int pairScore = static_cast<int>(100 * q * q / (c * c));
    sum += pairScore;
    minimum = std::min(minimum, pairScore);
  }
  // 4. Mean and minimum.
  const double w = local ? 0.5 : 0.8;
  return static_cast<int>(static_cast<double>(sum / pairs) * (1.0 - w) + minimum * w);
}

bool MatchPatternAt(const FragmentContext& ctx, const int32_t* widths, const int32_t* subWidths,
                    int widthCount, int start, const OnedPattern& pattern, OnedCandidates& out,
                    int step, int direction, bool guard) {
  const int h = pattern.elementCount;
  const int n = widthCount;
  if (h <= 0 || h > OnedPattern::kMaxElements || pattern.row == nullptr || n < h || step < 1) {
    return false;
  }
  OnedDecodeSettings* s = ctx.settings;
  const bool code128 = s != nullptr && s->format == BF_CODE_128;
  const bool subPixel = s != nullptr && s->subPixelMode && subWidths != nullptr;
  // Candidates go straight to the caller's list and are sorted there: a
  // character window has a single position, and this runs per table row.
  const size_t firstNew = out.size();
  OnedCandidates& found = out;
  int position = direction < 0 ? start - (h - 1) : start;
  for (int steps = 0; steps < n - h + 1; steps += step, position += step * direction) {
    if (position < 0 || position + h > n) break;
    const int32_t* w = widths + position;
    // 1. Score.
    int score = 0;
    if (code128 && subPixel) {
      score = static_cast<int>(0.5 * ScoreEdgeDistances(&ctx, subWidths + position, h, pattern.row) +
                               0.5 * ScorePatternWidths(&ctx, w, h, pattern.row));
    } else if (code128) {
      score = ScoreEdgeDistances(&ctx, w, h, pattern.row);
    } else {
      score = ScorePatternWidths(&ctx, w, h, pattern.row);
    }
    // 2. Sub-pixel rescoring of the other formats.
    if (score > 0 && subPixel && !s->localModuleEstimate && s->twoWidthMode != 1 && !code128) {
      s->lenientOnce = 1;
      score = ScorePatternWidths(&ctx, subWidths + position, h, pattern.row);
    }
    if (score <= 0) continue;
    // 3. The candidate; earlier guard positions weigh more.
    OnedPattern c;
    c.rawScore = std::min(score, 100);
    std::copy(pattern.row, pattern.row + h, c.modules);
    c.row = pattern.row;
    c.firstRun = position;
    c.lastRun = position + h - 1;
    c.elementCount = h;
    if (guard) {
      c.value = pattern.value;
      const double weight = subPixel ? 0.9 : 0.6;
      const double positionShare = static_cast<double>(c.rawScore) * steps / n;
      c.score = static_cast<int>(c.rawScore - weight * positionShare);
      if (s != nullptr && s->format == BF_UPC_E && steps > 3 && ctx.scanState != nullptr) {
        ctx.scanState->guardDistanceRatio = 1.3f;
      }
    } else {
      c.score = c.rawScore;
    }
    found.push_back(c);
  }
  // 4. Best first, appended to the caller's list.
  StableSortShort(out.begin() + static_cast<std::ptrdiff_t>(firstNew), out.end(),
                  [](const OnedPattern& a, const OnedPattern& b) { return a.score > b.score; });
  return out.size() > firstNew;
}

bool AddRowCandidate(const FragmentContext& ctx, const int32_t* widths, const int32_t* subWidths, int widthCount,
                     const int32_t* row, int elements, int value, int step, OnedCandidates& out) {
  OnedPattern search;
  search.row = row;
  search.elementCount = elements;
  OnedCandidates matches;
  if (!MatchPatternAt(ctx, widths, subWidths, widthCount, 0, search, matches, step, 1, false)) return false;
  matches.front().value = value;
  out.push_back(matches.front());
  return true;
}

bool BuildTwoWidthRows(const char* const* wideElements, int rowCount, int elements, int wide, int32_t* rows,
                       int32_t* masks) {
  bool ok = true;
  for (int r = 0; r < rowCount; ++r) {
    int mask = 0;
    int count = 0;
    for (int i = 0; i < elements; ++i) {
      const bool w = wideElements[r][i] == '1';
      rows[r * elements + i] = w ? 3 : 1;
      if (w) {
        mask |= 1 << (elements - 1 - i);
        ++count;
      }
    }
    masks[r] = mask;
    ok = ok && count == wide;
  }
  return ok;
}

namespace {

// Positions first, first + 2, ... sorted by width, widest first (stable).
void RankGroup(const int32_t* widths, int first, int count, int32_t* order) {
  for (int i = 0; i < count; ++i) order[i] = first + 2 * i;
  StableSortShort(order, order + count, [widths](int32_t x, int32_t y) { return widths[x] > widths[y]; });
}

}  // namespace

void RankBarsAndSpaces(const int32_t* widths, int barCount, int spaceCount, int32_t* order) {
  RankGroup(widths, 0, barCount, order);
  RankGroup(widths, 1, spaceCount, order + barCount);
}

void RankWidths(const int32_t* widths, int count, int32_t* order) {
  for (int i = 0; i < count; ++i) order[i] = i;
  StableSortShort(order, order + count, [widths](int32_t x, int32_t y) { return widths[x] > widths[y]; });
}

RankSignature MakeRankSignature(const int32_t* row) {
  RankSignature signature;
  for (int group = 0; group < 2; ++group) {
    int32_t order[3];
    RankGroup(row, group, 3, order);
    int32_t* widest = signature.entries + group * 6;
    int32_t* narrowest = widest + 3;
    if (row[order[0]] == row[order[2]]) {
      std::fill(widest, widest + 6, -1);
      continue;
    }
    widest[0] = row[order[0]] == row[order[1]] ? 0 : 1;
    widest[1] = order[0];
    widest[2] = order[1];
    narrowest[0] = row[order[2]] == row[order[1]] ? 0 : 1;
    narrowest[1] = order[2];
    narrowest[2] = order[1];
  }
  return signature;
}

bool ViolatesRankSignature(const RankSignature& signature, const int32_t* order,
                           const int32_t* row, bool lenient) {
  for (int entry = 0; entry < 4; ++entry) {
    const int32_t* e = signature.entries + 3 * entry;
    if (e[0] == -1) continue;
    const int32_t* group = order + (entry < 2 ? 0 : 3);  // measured bars, then spaces
    const bool widest = entry % 2 == 0;
    const int32_t measured = widest ? group[0] : group[2];
    const bool eitherPosition = measured == e[1] || measured == e[2];
    bool ok = true;
    if (!lenient) {
      ok = e[0] == 1 ? measured == e[1] : eitherPosition;
    } else {
      const int step = widest ? row[group[0]] - row[group[1]] : row[group[1]] - row[group[2]];
      if (row[group[0]] == 4 || step > 1) ok = eitherPosition;
    }
    if (!ok) return true;
  }
  return false;
}

void AddEdgeScoredRows(const FragmentContext& ctx, const int32_t* widths, const int32_t* rows, int rowCount,
                       int elements, OnedCandidates& out) {
  if (ctx.settings == nullptr || out.empty()) return;
  const int m = ctx.settings->moduleWidth;
  SortCandidates(out);
  if (out.size() >= 3) return;
  const OnedPattern best = out.front();
  for (int k = 0; k + 1 < elements; ++k) {
    const int expected = m * (best.modules[k] + best.modules[k + 1]);
    if (std::abs(widths[k] + widths[k + 1] - expected) <= m / 2) continue;
    for (int row = 0; row < rowCount; ++row) {
      const bool listed = std::any_of(out.begin(), out.end(), [row](const OnedPattern& c) { return c.value == row; });
      if (listed) continue;
      const int32_t* pattern = rows + static_cast<ptrdiff_t>(row) * elements;
      const int score = ScoreEdgeDistances(&ctx, widths, elements, pattern);
      if (score <= 0.8 * best.score) continue;
      OnedPattern c;
      std::copy(pattern, pattern + elements, c.modules);
      c.row = pattern;
      c.elementCount = elements;
      c.value = row;
      c.score = c.rawScore = std::min(score, 100);
      c.firstRun = best.firstRun;
      c.lastRun = best.lastRun;
      out.push_back(c);
    }
    break;  // only the first such pair
  }
}

}  // namespace qvcode
