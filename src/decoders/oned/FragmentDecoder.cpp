/*
 * Turns a range of measured bar and space runs into scored units, either guards or characters, for
 * linear barcode symbologies that override the virtual steps. DecodeFragment trims and corrects
 * the runs, then either searches them for a guard or, in chain mode, lets AssembleFragment read
 * one character window. AssembleFragment asks the decoder to match the window, stores the result
 * in the scan state and re-ranks characters against the runs' module counts. Units live in the
 * scan state's unit list; chains and output vectors hold indices into it. DecodeCharactersToText
 * later walks a chain whose ends are guards. The settings object is shared and rewritten along the
 * way, so the order of steps matters.
 */
#include "decoders/oned/FragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

namespace {

constexpr int32_t kOnes[OnedPattern::kMaxElements] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

bool IsCode39OrCodabar(uint64_t format) { return (format & (kCode39OrCodabar | BF_CODE_39_EXTENDED)) != 0; }
bool IsItfOrIndustrial(uint64_t format) { return (format & (BF_ITF | BF_INDUSTRIAL_25)) != 0; }

// An index beyond either end reads the nearest end run instead. There must be at least one run,
// since std::clamp needs its bounds in order.
int ClampRun(const FragmentContext& ctx, int run) { return std::clamp(run, 0, ctx.runCount - 1); }

// Pattern of one unit's candidates written back from a sorted list: three per array.
void WriteCandidates(OnedUnit& unit, const OnedCandidates& list, size_t limit) {
  // Every slot is reset first, so a list shorter than the previous contents leaves no old
  // candidates behind it.
  for (auto& array : unit.candidates) {
    for (auto& slot : array) slot = OnedPattern();
  }
  for (size_t j = 0; j < std::min(limit, list.size()); ++j) {
    // List entry 4 lands in array 1, slot 1. With the limit of 6 that the callers pass, arrays 0
    // and 1 are the ones filled.
    unit.candidates[j / 3][j % 3] = list[j];
  }
}

// Five pair distances from `first`, in modules of an eleven-module character:
// divided by |span of the window| / 11. Zeros without edges.
void RatioVector(const FragmentContext& ctx, int first, int last, bool mirrored, float* ratio) {
  std::fill(ratio, ratio + 5, 0.f);
  if (!ctx.HasEdges()) return;
  // A span of 220 tenths gives 20 per module, so a pair distance of 60 becomes a ratio of 3.0. The
  // absolute value makes the divisor positive even if the edges are measured in the opposite
  // direction.
  const float span = std::fabs(EdgeSpanTenths(ctx, first, last, mirrored)) / 11.f;
  // The negated comparison also catches NaN; the zeros written above then stand.
  if (!(span > 0.f)) return;
  for (int k = 0; k < 5; ++k) {
    ratio[k] = static_cast<float>(EdgePairTenths(ctx, first + k, mirrored)) / span;
  }
}

// Step 9 of the fragment flow for one unit: candidates whose widths disagree
// with the runs' module counts are dropped and alternatives assembled.
void RerankUnit(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx, OnedUnit& unit,
                bool mirrored) {
  // Works from the first candidate array only. Run indices past the end of the scan line are
  // clamped, so a character at the border compares against the last run.
  const int first = unit.firstRun;
  float ratio[5];
  RatioVector(ctx, first, unit.lastRun, mirrored, ratio);
  auto runModules = [&](int e) { return ctx.runs[ClampRun(ctx, first + e)].modules; };

  // The running total is carried from one candidate to the next.
  int total = 0;
  bool withinOne[3] = {false, false, false};
  for (int j = 0; j < 3; ++j) {
    OnedPattern& c = unit.candidates[0][j];
    if (c.score <= 0 || c.elementCount <= 0) continue;
    // Example: a first candidate one module off leaves the total at 1 and stays; a second one,
    // also one module off, brings it to 2 and gets score 0.
    for (int e = 0; e < c.elementCount; ++e) total += std::abs(runModules(e) - c.modules[e]);
    if (total > 1) c.score = 0;
    withinOne[j] = total <= 1;
  }
  // If the first candidate matches every run exactly, nothing is assembled and the unit keeps its
  // score, although later candidates may already have been set to 0 above.
  const OnedPattern& best = unit.candidates[0][0];
  bool bestAgrees = best.elementCount > 0;
  for (int e = 0; e < best.elementCount; ++e) bestAgrees = bestAgrees && best.modules[e] == runModules(e);
  if (bestAgrees) return;

  OnedCandidates list;
  int32_t excluded[3] = {-1, -1, -1};
  int excludedCount = 0;
  for (int j = 0; j < 3; ++j) {
    OnedPattern& c = unit.candidates[0][j];
    if (c.score <= 0) continue;
    // Survivors start again from a flat 50, so their earlier scores no longer decide the order
    // against the assembled candidates.
    c.score = c.rawScore = 50;
    if (withinOne[j]) {
      list.push_back(c);
      // These are the values already in the list, with -1 in the unused places. The base
      // AssembleCharacters does not read them and looks only at the list's first entry.
      excluded[excludedCount++] = c.value;
    }
  }
  int32_t widths[6];
  for (int e = 0; e < 6; ++e) widths[e] = ctx.runs[ClampRun(ctx, first + e)].width;
  // Capped at 6 because the width array above holds six entries.
  const int count = std::min(ctx.table.elementsPerRow, 6);
  decoder.AssembleCharacters(list, ctx, widths, count, unit.score, excluded, ratio, mirrored);
  SortCandidates(list);
  for (const OnedPattern& c : list) {
    bool exact = c.elementCount > 0;
    // Widths count ten units per module here, so a three-module element is exact only at width 30.
    for (int e = 0; e < count && exact; ++e) exact = c.modules[e] * 10 == widths[e];
    if (exact) {
      // The candidate is copied into the new list before the old one is replaced. The break has to
      // follow at once, because the assignment discards the elements the loop is walking over.
      list = OnedCandidates{c};
      break;
    }
  }
  WriteCandidates(unit, list, 6);
  // An empty list has just cleared all the slots, so the score drops to 0 with them.
  unit.score = list.empty() ? 0 : list.front().score;
}

// The unit and its candidates cover runs [first, last].
void PlaceUnit(OnedUnit& unit, int first, int last) {
  unit.firstRun = first;
  unit.lastRun = last;
  for (auto& array : unit.candidates) {
    for (OnedPattern& c : array) {
      // Slots without a positive score keep their old positions; they do not count as
      // alternatives.
      if (c.score > 0) {
        c.firstRun = first;
        c.lastRun = last;
      }
    }
  }
}

// A guard candidate as a new unit of the scan state; returns its index.
int32_t AppendGuardUnit(OnedScanState& scan, const OnedPattern& candidate, bool forward) {
  int32_t index = 0;
  OnedUnit& unit = scan.AppendOnedUnit(index);
  unit.kind = forward ? kUnitStartGuard : kUnitStopGuard;
  // The unit takes the raw score, while the candidate keeps its own score as well. For guards from
  // FindThreeModuleGuards the two differ, because that score is lowered with distance from the
  // search end.
  unit.score = candidate.rawScore;
  unit.firstRun = candidate.firstRun;
  unit.lastRun = candidate.lastRun;
  unit.candidates[0][0] = candidate;
  return index;
}

}  // namespace

// For these formats DecodeFragment and AssembleFragment refuse to work until both the narrow and
// the wide width are positive.
bool IsTwoWidthFormat(uint64_t format) { return (format & kTwoWidthGroupExtended) != 0; }

// Each array is read as its own list ended by a zero score: the break leaves the inner loop only.
// Two candidates in array 0 and one in array 1 give 3.
int CountAlternatives(const OnedUnit& unit) {
  int count = 0;
  for (const auto& array : unit.candidates) {
    for (const OnedPattern& c : array) {
      if (c.score == 0) break;
      ++count;
    }
  }
  return count;
}

// Must walk the slots in the same order as CountAlternatives, since choices are numbered by that
// count. With two candidates in array 0, choice 2 is the first slot of array 1. A choice past the
// last candidate gives nullptr.
OnedPattern* SelectAlternative(OnedUnit& unit, int choice) {
  for (auto& array : unit.candidates) {
    for (OnedPattern& c : array) {
      if (c.score == 0) break;
      if (choice-- == 0) return &c;
    }
  }
  return nullptr;
}

const OnedPattern* SelectAlternative(const OnedUnit& unit, int choice) {
  // The cast only shares the walk: the other overload writes nothing to the unit, and the result
  // is const again.
  return SelectAlternative(const_cast<OnedUnit&>(unit), choice);
}

// A list of choices that is too short means alternative 0 for the remaining units. A value out of
// range also becomes 0 but is still used up, so the following units keep their own entries.
int ChoiceReader::Next(int alternatives) {
  if (m_next >= m_choices.size()) return 0;
  const int32_t value = m_choices[m_next++];
  return value >= 0 && value < alternatives ? value : 0;
}

// The reader is asked only when a unit has more than one alternative, so the choice list holds
// entries for ambiguous units alone. A unit without candidates returns nullptr and changes neither
// the reader nor the scores.
OnedPattern* ChooseChainAlternative(OnedUnit& unit, ChoiceReader& reader, ChainScores& scores) {
  const int alternatives = CountAlternatives(unit);
  if (alternatives == 0) return nullptr;
  OnedPattern* c = SelectAlternative(unit, alternatives > 1 ? reader.Next(alternatives) : 0);
  scores.minScore = std::min(scores.minScore, c->score);
  // Perfect scores stay out of the sum and the count. Scores of 100, 80 and 90 leave a sum of 170,
  // a count of 2 and, from a higher starting value, a minimum of 80.
  if (c->score != 100) {
    scores.sum += c->score;
    ++scores.count;
  }
  return c;
}

OnedPattern MakeAssembledCandidate(const int32_t* row, int elements, int value, int newScore,
                                   const OnedCandidates& list, size_t firstNew) {
  OnedPattern c;
  std::copy(row, row + elements, c.modules);
  // The row is kept as a pointer next to the copied modules, so the pattern table has to outlive
  // the candidate.
  c.row = row;
  c.elementCount = elements;
  c.value = value;
  c.score = c.rawScore = newScore;
  // When firstNew is above 0 the list must not be empty: the new candidate then takes over the
  // scores and run positions of its first entry, and newScore is not used.
  if (firstNew > 0) {
    const OnedPattern& model = list.front();
    c.score = model.score;
    c.rawScore = model.rawScore;
    c.firstRun = model.firstRun;
    c.lastRun = model.lastRun;
  }
  return c;
}

// Looks for two neighbours of which one has its exact width and the other has the width given for
// a one taken as a two, or the reverse. With modules 1 and 2, twoAsOne 13 and widths 10 and 13,
// the pair matches. The return after the first hit limits the penalty to 2 per candidate.
void PenaliseSwappedElement(OnedPattern& c, const int32_t* widths, int oneAsTwo, int twoAsOne) {
  auto exact = [&](int e) { return widths[e] == 10 * c.modules[e]; };
  auto swapped = [&](int e) {
    return (c.modules[e] == 1 && widths[e] == oneAsTwo) || (c.modules[e] == 2 && widths[e] == twoAsOne);
  };
  for (int k = 0; k + 1 < c.elementCount; ++k) {
    if ((exact(k) && swapped(k + 1)) || (exact(k + 1) && swapped(k))) {
      c.score -= 2;
      c.rawScore -= 2;
      return;
    }
  }
}

// Appends unit indices to out and returns true only when at least one was added. The forward flag
// selects the start or stop guard, the bar-growth factor and the end from which the search begins.
bool QCXIFragmentDecoder::DecodeFragment(FragmentContext& ctx, int first, int last,
                                         std::vector<int32_t>& out, int /*ignored*/,
                                         bool forward, bool reverseEdges) const {
  OnedDecodeSettings* s = ctx.settings;
  OnedScanState* scan = ctx.scanState;
  // 1. Inputs.
  if (ctx.runs == nullptr || s == nullptr || scan == nullptr || first < 0 ||
      last >= ctx.runCount || last <= 0) {
    return false;
  }
  // 2. The fragment runs from its first bar to its last bar.
  int f = first;
  while (f <= last && ctx.runs[f].colour != kBarColour) ++f;
  int l = last;
  while (l >= 1 && ctx.runs[l].colour != kBarColour) --l;
  // For runs space, bar, space, bar, space at 0 to 4 the fragment becomes 1 to 3. A range without
  // a bar ends here.
  if (f > last || l < 1 || f > l) return false;
  // 3. Settings.
  s->format = scan->format;
  s->localModuleEstimate = 1;
  // The module width comes from the first run with a positive module count, which also keeps the
  // division below from dividing by zero.
  int withModules = f;
  while (withModules <= l && ctx.runs[withModules].modules <= 0) ++withModules;
  if (withModules > l) return false;
  s->runModuleWidth = ctx.runs[withModules].width / ctx.runs[withModules].modules;
  if (IsTwoWidthFormat(s->format)) {
    if (s->narrowWidth <= 0 || s->wideWidth <= 0) return false;
    s->twoWidthMode = 1;
  }
  // 4. Kept widths with bar-growth correction, sub-pixel widths, positions.
  const int t = static_cast<int>(s->runModuleWidth * (forward ? s->forwardFactor : s->backwardFactor));
  // A guard search covers a guard's few runs, tried at every bar of every
  // scan line: its widths stay on the stack unless the fragment is long.
  // Guards are matched on sub-pixel widths in sub-pixel mode alone, and a
  // chain window measures its own: elsewhere they are not made.
  const bool subPixel = ctx.HasEdges() && s->subPixelMode != 0 && scan->chainMode == 0;
  ShortIntList widths(l - f + 1);
  ShortIntList subWidths(subPixel ? l - f + 1 : 0);
  ShortIntList positions(l - f + 1);
  for (int r = f; r <= l; ++r) {
    const OnedRun& run = ctx.runs[r];
    int w = 0;
    if (run.colour == kSpaceColour) {
      // With a correction of 2, a space of 20 becomes 18 and a bar of 18 becomes 20, which evens
      // out bars printed or imaged too thin.
      w = run.width - t;
    } else if (run.colour == kBarColour) {
      w = run.width + t;
    } else {
      continue;
    }
    if (w < 1) continue;
    widths.push_back(w);
    // Runs can be dropped above, so each kept width remembers its offset from the first bar. The
    // lists are filled together and must stay aligned index by index.
    positions.push_back(r - f);
    if (subPixel) subWidths.push_back(EdgePairTenths(ctx, r, reverseEdges));
  }
  if (widths.empty()) return false;
  const int32_t* sub = subWidths.empty() ? nullptr : subWidths.data();
  const int n = static_cast<int>(widths.size());

  // 5. Chain mode: one character window at the fragment's end.
  if (scan->chainMode) {
    OnedPatternTable table;
    // The table is put into the context because AssembleFragment and the decoder's matching read
    // it from there; it stays set after this call.
    GetPatternTables(table, false);
    ctx.table = table;
    // The old chain length is the position of the unit about to be added, and an unchanged length
    // counts as failure.
    const size_t before = scan->chain.size();
    if (!AssembleFragment(*this, ctx, reverseEdges, f, l, scan->chain, forward ? 1 : -1) ||
        scan->chain.size() == before) {
      return false;
    }
    const int32_t index = scan->chain[before];
    // AssembleFragment stores the unit with another kind and re-ranks by that kind, so the guard
    // kind is set only after it returns.
    scan->units[static_cast<size_t>(index)].kind = forward ? kUnitStartGuard : kUnitStopGuard;
    out.push_back(index);
    return true;
  }

  // 6. Guard search in the start or stop block.
  OnedPattern guard;
  guard.row = GuardPatternTable[forward ? kStartGuardBlock : kStopGuardBlock];
  // Value 0 picks the first row of the guard block. The base InitDecodeState leaves it so; an
  // override can select another row before the search.
  guard.value = 0;
  InitDecodeState(ctx, guard, forward);
  OnedCandidates& candidates = scan->guardMatches;
  // The match list belongs to the scan state and is reused between searches, so old matches have
  // to go first.
  candidates.clear();
  if (!MatchGuardPattern(ctx, widths.data(), sub, n, forward ? 0 : n - 1, guard, candidates,
                         forward ? 1 : -1, forward,
                         forward ? kStartGuardElementCounts : kStopGuardElementCounts)) {
    return false;
  }
  size_t appended = 0;
  for (OnedPattern c : candidates) {
    // A nine-element guard at kept widths 0 to 8 becomes 0 to 9. If there is no tenth width, the
    // check below drops the candidate.
    if (forward && IsCode39OrCodabar(s->format)) ++c.lastRun;  // inter-character gap
    if (c.lastRun >= n) continue;
    // Turns kept-width indices into run indices. With the first bar at run 5 and run 7 dropped,
    // the offsets are 0, 1, 3, so index 2 is run 8.
    c.firstRun = positions[static_cast<size_t>(c.firstRun)] + f;
    c.lastRun = positions[static_cast<size_t>(c.lastRun)] + f;
    out.push_back(AppendGuardUnit(*scan, c, forward));
    ++appended;
  }
  // 7.
  return appended > 0;
}

// Tries a three-run window at every second run, so that with alternating colours each window
// begins on the same colour. Each window that scores at least 1 becomes a unit, not just the best
// one.
bool QCXIFragmentDecoder::FindThreeModuleGuards(const OnedRun* runs, OnedScanState& scan,
                                                int first, int last, std::vector<int32_t>& out,
                                                bool forward) const {
  if (runs == nullptr || first < 0 || last - first + 1 < 3) return false;
  static const int32_t kGuard[3] = {1, 1, 1};
  const int count = last - first;
  bool found = false;
  for (int steps = 0; steps < count - 1; steps += 2) {
    // For runs 0 to 10 the forward windows start at 0, 2, 4, 6, 8 and the backward ones at 8, 6,
    // 4, 2, 0, so the first backward window ends on the last run.
    const int position = forward ? steps : count - 2 - steps;
    const int32_t widths[3] = {runs[first + position].width, runs[first + position + 1].width,
                               runs[first + position + 2].width};
    // Module 10, tolerance 7, factor 5, one strike: the context-free element score.
    const int score = ScoreElementWidths(10, widths, 3, kGuard, true, kOnes, nullptr, 0);
    if (score < 1) continue;
    OnedPattern c;
    std::copy(kGuard, kGuard + 3, c.modules);
    c.elementCount = 3;
    c.value = 0;
    c.firstRun = first + position;
    c.lastRun = c.firstRun + 2;
    c.rawScore = std::min(score, 100);
    // Lowers the score with distance from the starting end. A raw score of 80 at step 4 with count
    // 10 loses 320 / 11 = 29; 51 * 0.9 + 8 is 53.9, stored as 53.
    c.score = static_cast<int>((c.rawScore - steps * c.rawScore / (count + 1)) * 0.9 +
                               0.1 * c.rawScore);
    out.push_back(AppendGuardUnit(scan, c, forward));
    found = true;
  }
  return found;
}

bool QCXIFragmentDecoder::MatchGuardPattern(const FragmentContext& ctx, const int32_t* widths,
                                            const int32_t* subWidths, int widthCount, int start,
                                            const OnedPattern& guard, OnedCandidates& out,
                                            int direction, bool forward,
                                            const int32_t* elementCounts) const {
  OnedPattern search = guard;
  const OnedRowOverride& override = forward ? ctx.forwardOverride : ctx.backwardOverride;
  // An override replaces the table row only for its own direction, and only when it has both a row
  // and an element count. The other direction still uses the guard table.
  const bool overridden = ctx.overridesApply &&
                          (ctx.forwardOverride.elementCount > 0 || ctx.backwardOverride.elementCount > 0) &&
                          override.row != nullptr && override.elementCount > 0;
  if (overridden) {
    search.row = override.row;
    search.elementCount = override.elementCount;
  } else {
    // The start block has ten rows and the stop block eight. The value indexes both the rows and
    // the element counts, so it is checked before either is read.
    const int rows = forward ? 10 : 8;
    if (guard.row == nullptr || elementCounts == nullptr || guard.value < 0 || guard.value >= rows) {
      return false;
    }
    search.row = guard.row + kGuardRowStride * guard.value;
    search.elementCount = elementCounts[guard.value];
  }
  return MatchPatternAt(ctx, widths, subWidths, widthCount, start, search, out, 2, direction, true);
}

// The chain holds indices into the unit list. Only its two ends are compared here; the kinds of
// the units between them are not looked at.
bool QCXIFragmentDecoder::CheckGuardKinds(const OnedScanState& scan) const {
  if (scan.chain.empty()) return false;
  const auto kindAt = [&](size_t k) { return scan.units[static_cast<size_t>(scan.chain[k])].kind; };
  return kindAt(0) == kUnitStartGuard && kindAt(scan.chain.size() - 1) == kUnitStopGuard;
}

// Builds candidates only for a table of 103 rows of six elements; with another table it adds
// nothing and returns 0. The result is the number added, not the length of the list.
int QCXIFragmentDecoder::AssembleCharacters(OnedCandidates& out, const FragmentContext& ctx,
                                            const int32_t* widths, int widthCount,
                                            int /*newScore*/, const int32_t* /*excluded*/,
                                            const float* /*ratio*/, bool /*reverseEdges*/) const {
  const OnedPatternTable& table = ctx.table;
  if (table.rows == nullptr || table.rowCount != 103 || table.elementsPerRow != 6 ||
      widthCount < 6 || ctx.settings == nullptr) {
    return 0;
  }
  const int m = ctx.settings->moduleWidth;
  // The character already at the head of the list is not added twice; -1 matches no row.
  const int skip = out.empty() ? -1 : out.front().value;
  int added = 0;
  for (int i = 0; i < table.rowCount; ++i) {
    if (i == skip) continue;
    const int32_t* row = table.Row(i);
    int sum = 0;
    bool ok = true;
    for (int k = 0; k < 6 && ok; ++k) {
      const int d = std::abs(widths[k] - m * row[k]);
      // Each element must be less than two modules off and all six together at most two. With
      // module width 10, three elements off by 7 pass one by one, but their sum of 21 fails.
      ok = d < 2 * m;
      sum += d;
    }
    if (!ok || sum > 2 * m) continue;
    OnedPattern c;
    std::copy(row, row + 6, c.modules);
    c.elementCount = 6;
    c.row = row;
    c.value = i;
    out.push_back(c);
    ++added;
  }
  return added;
}

void QCXIFragmentDecoder::CodewordToCharacters(OnedPattern& pattern, int, bool) const {
  // Rows beyond the tenth repeat the digits, so value 17 gives '7'. Characters marked kNoCharacter
  // are left out of the text by DecodeCharactersToText.
  pattern.character = pattern.value < 0 ? kNoCharacter
                                        : static_cast<uint8_t>('0' + pattern.value % 10);
}

// The first and last chain units are taken as guards and add module widths but no text. The chosen
// inner candidates are changed too, as their character is filled in.
bool QCXIFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                 const std::vector<int32_t>& choices,
                                                 OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  if (scan.chain.size() < 2) return false;
  const bool codabar = (scan.format & BF_CODABAR) != 0;
  const bool itf = (scan.format & BF_ITF) != 0;
  OnedUnit& firstUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  OnedUnit& lastUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  out.minScore = std::min(firstUnit.candidates[0][0].score, lastUnit.candidates[0][0].score);
  // 2. Start guard widths.
  const int startCount = codabar ? 7 : (itf ? 4 : 3);
  const OnedPattern& start = firstUnit.candidates[0][0];
  out.modules.insert(out.modules.end(), start.modules, start.modules + startCount);
  // Codabar characters are separated by a narrow space that belongs to no pattern, so one module
  // is added after the start guard and after each character, but not after the stop guard.
  if (codabar) out.modules.push_back(1);
  // 3. Inner units.
  ChoiceReader reader(choices);
  for (size_t k = 1; k + 1 < scan.chain.size(); ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
    int alternatives = 0;
    // Only the first candidate array counts here, unlike in CountAlternatives, so a choice list
    // must be numbered to match.
    for (const OnedPattern& c : unit.candidates[0]) {
      if (c.score == 0) break;
      ++alternatives;
    }
    // A unit without candidates adds neither text nor modules and uses up no choice.
    if (alternatives == 0) continue;
    const int choice = alternatives > 1 ? reader.Next(alternatives) : 0;
    OnedPattern& c = unit.candidates[0][choice];
    out.minScore = std::min(out.minScore, c.score);
    out.modules.insert(out.modules.end(), c.modules, c.modules + c.elementCount);
    if (codabar) out.modules.push_back(1);
    CodewordToCharacters(c, 0, false);
    if (c.character != kNoCharacter) out.text.push_back(static_cast<char>(c.character));
  }
  // 4. Verify, then the stop guard widths.
  if (!VerifyResult(scan, out.text, -1)) {
    // A rejected text leaves nothing behind: modules and score are reset as well.
    out = OnedChainText();
    return false;
  }
  const OnedPattern& stop = lastUnit.candidates[0][0];
  out.modules.insert(out.modules.end(), stop.modules, stop.modules + (codabar ? 7 : 3));
  return !out.text.empty();
}

// Accepts everything, so a symbology with a check digit or a fixed length has to override it.
bool QCXIFragmentDecoder::VerifyResult(const OnedScanState&, const std::string&, int) const {
  return true;
}

void QCXIFragmentDecoder::InitDecodeState(const FragmentContext&, OnedPattern&, bool) const {}

// Returns an inclusive run range at one end of the scan, or {-1, -1} for input it cannot use. The
// range covers at least the rounded share of runs given by the divisor and grows if the level
// threshold is reached later.
std::pair<int, int> QCXIFragmentDecoder::FindQuietZoneBound(const OnedRun* runs, int first,
                                                            int last, bool forward, uint64_t,
                                                            int divisor) const {
  if (runs == nullptr || divisor <= 0 || last - first + 1 < 3) return {-1, -1};
  const int t = static_cast<int>(std::lround(10000.0 / divisor));
  const int g = static_cast<int>(std::lround((last - first + 1) / static_cast<double>(divisor)));
  if (forward) {
    for (int k = first; k <= last; ++k) {
      // With divisor 4 and 40 runs from 0, the threshold is 2500 and the share 10. A first run
      // above it at 14 gives {0, 14}; at 6 the share wins and gives {0, 10}.
      if (runs[k].level > t) return {first, std::max(k, first + g)};
    }
    return {first, first + g};
  }
  const int tBack = 10000 - t;
  for (int k = last; k >= first; --k) {
    // The mirrored case: with the same numbers the threshold is 7500, and a run at 30 below it
    // gives min(29, 30), so {29, 39}.
    if (runs[k].level < tBack) return {std::min(last - g, k), last};
  }
  return {last - g, last};
}

// Writes only entry 2 of the record, which therefore needs at least three entries. A null record
// is left alone.
void QCXIFragmentDecoder::ScoreStartStopGuards(const OnedRun* runs, int runCount,
                                               int32_t* record, uint64_t format,
                                               bool flag) const {
  if (record == nullptr) return;
  struct GuardRows {
    uint64_t formats;
    int startRows[3];
    int startRowCount;
    int stopRow;
    int startElements;
    int stopElements;
  };
  // Row numbers index the guard pattern table. Code 128 lists three start rows because it has
  // three start characters. Element counts must not exceed the nine widths held by sideScore.
  static const GuardRows kRows[] = {
      {BF_CODE_39 | BF_CODE_39_EXTENDED, {15}, 1, 5, 9, 9},
      {BF_CODE_128, {11, 12, 13}, 3, 3, 6, 7},
      {BF_CODE_93, {10}, 1, 2, 6, 7},
      {BF_ITF, {14}, 1, 4, 4, 3},
      {kEanUpcNoUpcE, {8}, 1, 0, 3, 3},
      {BF_UPC_E, {9}, 1, 1, 3, 6},
      {BF_INDUSTRIAL_25, {16}, 1, 6, 3, 3},
      {BF_MSI_CODE, {17}, 1, 7, 2, 3},
  };
  // With the flag set, or for a format without guard rows, there is nothing to score.
  record[2] = 0;
  if (flag || runs == nullptr) return;
  const GuardRows* rows = nullptr;
  for (const GuardRows& r : kRows) {
    // There is no break, so when several format bits are set the last matching entry is used.
    if ((r.formats & format) != 0) rows = &r;
  }
  if (rows == nullptr || runCount < rows->startElements || runCount < rows->stopElements) return;
  auto sideScore = [&](int firstRun, int count, const int32_t* row) {
    int32_t widths[9];
    for (int k = 0; k < count; ++k) widths[k] = runs[firstRun + k].width;
    // Fixed 10-unit module, tolerances 7..10, one strike: the context-free score.
    return ScoreElementWidths(10, widths, count, row, true, kOnes, nullptr, 0);
  };
  int start = 0;
  for (int k = 0; k < rows->startRowCount; ++k) {
    // The best of the possible start patterns counts.
    start = std::max(start, sideScore(0, rows->startElements, GuardPatternTable[rows->startRows[k]]));
  }
  const int stop = sideScore(runCount - rows->stopElements, rows->stopElements,
                             GuardPatternTable[rows->stopRow]);
  // The mean is rounded down: 90 and 71 give 80.
  record[2] = (start + stop) >> 1;
}

void QCXIFragmentDecoder::ClearVector(std::vector<int32_t>& vector) const {
  // Swapping with an empty vector releases the memory as well, which clear() would not do.
  std::vector<int32_t>().swap(vector);
}

// Reads one window of runs, at the front of the range or at its back for a negative direction. On
// success it adds one unit to the chain, or two for ITF. The context needs its pattern table set,
// and the first run needs a positive module count.
bool AssembleFragment(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                      bool reverseEdges, int first, int last, std::vector<int32_t>& chain,
                      int direction) {
  OnedDecodeSettings* s = ctx.settings;
  OnedScanState* scan = ctx.scanState;
  // 1. Inputs.
  if (ctx.table.rows == nullptr || s == nullptr || scan == nullptr || ctx.runs == nullptr ||
      first <= 0 || first >= ctx.runCount || last <= 0 || last >= ctx.runCount ||
      ctx.runs[first].modules <= 0) {
    return false;
  }
  // 2. Settings and window size.
  s->format = scan->format;
  int windowSize = ctx.table.elementsPerRow;
  if (IsTwoWidthFormat(s->format)) {
    if (s->narrowWidth <= 0 || s->wideWidth <= 0) return false;
    s->twoWidthMode = 1;
    s->runModuleWidth = ctx.runs[first].width / ctx.runs[first].modules;
    // These rows describe only the bars or only the spaces, so five elements per row need a window
    // of ten runs.
    if (IsItfOrIndustrial(s->format)) windowSize *= 2;
  }
  // The width arrays below have this fixed size.
  if (windowSize <= 0 || windowSize > OnedPattern::kMaxElements) return false;
  // 3. The window.
  const bool gapAfter = IsCode39OrCodabar(s->format);
  int wFirst = first;
  int wLast = first + windowSize - 1;
  if (direction < 0) {
    // The gap after the character stays outside the window. With last 30 and nine elements the
    // window is runs 21 to 29, and run 30 is added to the unit afterwards.
    wLast = gapAfter ? last - 1 : last;
    wFirst = wLast - windowSize + 1;
    if (wFirst < first) return false;
  } else if (wLast > last) {
    return false;
  }
  // 4. Widths with the bar and space corrections.
  int32_t widths[OnedPattern::kMaxElements];
  int kept = 0;
  for (int r = wFirst; r <= wLast; ++r) {
    const OnedRun& run = ctx.runs[r];
    int w = 0;
    if (run.colour == kSpaceColour) {
      w = run.width - s->spaceCorrection;
    } else if (run.colour == kBarColour) {
      w = run.width + s->barCorrection;
    } else {
      continue;
    }
    if (w > 0) widths[kept++] = w;
  }
  // A run of another colour or without width left after correction was skipped, so the window has
  // a hole and cannot be matched.
  if (kept < windowSize) return false;
  // 5. Sub-pixel widths.
  const bool code128 = s->format == BF_CODE_128;
  int32_t subWidths[OnedPattern::kMaxElements];
  int subCount = 0;
  if (ctx.HasEdges()) {
    for (int r = wFirst; r <= wLast; ++r) {
      // Code 128 is measured by edge pair distances, the other formats by single element widths.
      const int32_t v = code128 ? EdgePairTenths(ctx, r, reverseEdges)
                                : EdgeWidthTenths(ctx, r, reverseEdges);
      if (v > 0) subWidths[subCount++] = v;
    }
    if (code128) {
      // A Code 128 character is eleven modules wide, so a span of 220 tenths gives 20.
      s->guardModuleWidth = static_cast<int32_t>(EdgeSpanTenths(ctx, wFirst, wLast, reverseEdges) / 11.f);
    }
  }
  // One missing sub-pixel width would shift all the later ones, so an incomplete set is not passed
  // on at all.
  const int32_t* sub = subCount >= windowSize ? subWidths : nullptr;
  // 6. Match the window; edge-decodable formats fall back on assembled alternatives.
  const int32_t savedModuleWidth = s->moduleWidth;
  bool firstFlag = false;
  bool secondFlag = false;
  int windowCounter = 0;
  OnedUnit unit;
  OnedUnit secondUnit;
  bool assembled = false;
  bool matched = decoder.DecodeCharacterWindow(ctx, sub, widths, windowSize, firstFlag, secondFlag,
                                               windowCounter, unit, secondUnit);
  if (!matched && (s->format & kEdgeDecodable) != 0 && ctx.HasEdges()) {
    float ratio[5] = {0.f, 0.f, 0.f, 0.f, 0.f};
    // Only Code 128 gets measured ratios; other formats pass zeros.
    if (code128) RatioVector(ctx, wFirst, wLast, reverseEdges, ratio);
    OnedCandidates list;
    if (decoder.AssembleCharacters(list, ctx, widths, windowSize, 30, nullptr, ratio, reverseEdges) > 0) {
      SortCandidates(list);
      for (OnedPattern& c : list) {
        c.firstRun = wFirst;
        c.lastRun = wLast;
      }
      WriteCandidates(unit, list, 6);
      unit.kind = kUnitCharacter;
      unit.score = list.front().score;
      matched = assembled = true;
    }
  }
  // 10. (on every way out) the module width this window set is taken back.
  struct RestoreModuleWidth {
    // The flag is held by reference and read when the function ends. The window's module width
    // therefore still applies during the re-ranking below, and a return added above this object
    // would skip the restore.
    OnedDecodeSettings* settings;
    const bool& set;
    int32_t saved;
    ~RestoreModuleWidth() {
      if (set) settings->moduleWidth = saved;
    }
  } restore{s, secondFlag, savedModuleWidth};
  if (!matched) return false;
  // 7. Run positions.
  const int unitLast = gapAfter ? wLast + 1 : wLast;
  if (unitLast >= ctx.runCount) return false;
  PlaceUnit(unit, wFirst, unitLast);
  // 8. Score, kind, append. An ITF window holds two digits, one in the bars
  //    and one in the spaces, that stand or fall together.
  if ((s->format & BF_ITF) != 0) {
    PlaceUnit(secondUnit, wFirst, unitLast);
    // Both digits get the same mean score: 90 and 71 give 80 for each.
    const int score = (unit.candidates[0][0].score + secondUnit.candidates[0][0].score) / 2;
    unit.score = secondUnit.score = score;
    unit.kind = kUnitItfFirstDigit;
    secondUnit.kind = kUnitItfSecondDigit;
    for (OnedUnit* digit : {&unit, &secondUnit}) {
      int32_t index = 0;
      OnedUnit& stored = scan->AppendOnedUnit(index);
      stored = *digit;
      // The copy overwrites the whole stored unit, so the index has to be written again after it.
      stored.index = index;
      chain.push_back(index);
    }
    return true;
  }
  unit.score = unit.candidates[0][0].score;
  unit.kind = firstFlag ? kUnitCombinedCharacter : kUnitCharacter;
  // In the forward direction the added gap run can lie just beyond the fragment even though the
  // window itself fitted.
  if (unit.lastRun > last) return false;
  // Assembled candidates count as already re-ranked and are not dropped or rebuilt below.
  unit.rerankDone = assembled ? 1 : 0;
  int32_t index = 0;
  OnedUnit& stored = scan->AppendOnedUnit(index);
  stored = unit;
  stored.index = index;
  chain.push_back(index);
  // 9. Re-ranking of the chain's characters against the runs' module counts.
  if ((s->format & kEdgeDecodable) != 0 && ctx.HasEdges()) {
    for (size_t position = 0; position < chain.size(); ++position) {
      OnedUnit& u = scan->units[static_cast<size_t>(chain[position])];
      if ((u.kind != kUnitCharacter && u.kind != kUnitCombinedCharacter) || u.rerankDone) continue;
      // For these formats chain entries 0 to 6 wait until the chain holds 14 entries, while
      // entries from 7 on are handled when they arrive. The done mark keeps each unit to one pass.
      if ((s->format & kEan13OrUpcA) != 0 && position < 7 && chain.size() < 14) continue;
      RerankUnit(decoder, ctx, u, reverseEdges);
      u.rerankDone = 1;
    }
  }
  return true;
}

// The symbology may supply candidates itself, ask for the full search, or both; the two sets are
// then sorted together. If it refuses, the unit is left untouched.
bool SearchCharacterRows(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx,
                         const int32_t* widths, const int32_t* subWidths, int widthCount,
                         OnedUnit& unit, const int32_t* rankOrder, int key) {
  OnedCandidates candidates;
  bool fullSearch = false;
  // 1. Pre-selection by the symbology.
  if (!decoder.MatchCharacterCandidates(ctx, widths, subWidths, widthCount, rankOrder, key,
                                        candidates, fullSearch)) {
    return false;
  }
  // 2. Full search over every row.
  bool fullSearchRan = false;
  if (fullSearch && ctx.table.rowCount > 0) {
    if (ctx.table.rows == nullptr) return false;
    OnedPattern search;
    search.elementCount = ctx.table.elementsPerRow;
    OnedCandidates rowMatches;
    rowMatches.reserve(static_cast<size_t>(std::max(1, widthCount)));
    for (int i = 0; i < ctx.table.rowCount; ++i) {
      search.row = ctx.table.Row(i);
      rowMatches.clear();
      if (MatchPatternAt(ctx, widths, subWidths, widthCount, 0, search, rowMatches, 2, 1, false)) {
        // The value of a full-search candidate is its row index, which CodewordToCharacters later
        // turns into a character. Only the first match of each row is used.
        rowMatches.front().value = i;
        candidates.push_back(rowMatches.front());
      }
    }
    fullSearchRan = true;
  }
  // 3. Best three into the unit (only the best after a Code 128 full search).
  SortCandidates(candidates);
  const bool code128 = ctx.settings != nullptr && ctx.settings->format == BF_CODE_128;
  const size_t keep = std::min<size_t>(fullSearchRan && code128 ? 1 : 3, candidates.size());
  // Unused slots are not cleared here, so the unit should arrive without old candidates.
  for (size_t j = 0; j < keep; ++j) unit.candidates[0][j] = candidates[j];
  unit.kind = kUnitCharacter;
  unit.score = candidates.empty() ? 0 : candidates.front().score;
  return !candidates.empty();
}

// A character with n bars has n - 1 spaces between them: five bars make nine elements. Widths
// beyond that are ignored, and the rank order of bars and spaces is handed to the symbology's
// pre-selection.
bool SearchRankedCharacterRows(const QCXIFragmentDecoder& decoder, const FragmentContext& ctx,
                               const int32_t* widths, const int32_t* subWidths, int widthCount, int bars,
                               OnedUnit& unit) {
  const int elements = 2 * bars - 1;
  if (ctx.settings == nullptr || widths == nullptr || widthCount < elements || elements > OnedPattern::kMaxElements ||
      ctx.table.rows == nullptr) {
    return false;
  }
  int32_t rank[OnedPattern::kMaxElements];
  RankBarsAndSpaces(widths, bars, bars - 1, rank);
  return SearchCharacterRows(decoder, ctx, widths, subWidths, elements, unit, rank, 0);
}

}  // namespace qvcode
