// The line decoder's chains: the character windows between a start and a
// stop guard, MSI by its bars' places, and the walk through the
// alternatives to a text that passes its check.
#include "decoders/oned/OnedLineDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "decoders/oned/CodabarFragmentDecoder.h"
#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/Code39FragmentDecoder.h"
#include "decoders/oned/Code93FragmentDecoder.h"
#include "decoders/oned/EanUpcFragmentDecoder.h"
#include "decoders/oned/ItfIndustrialFragmentDecoder.h"
#include "decoders/oned/MsiFragmentDecoder.h"
#include "decoders/oned/OnedScoring.h"
#include "decoders/oned/OnedLineParts.h"

namespace qvcode {

using namespace oned_line;

namespace {

// Runs of a chain of `format` for guards of `guardRuns` runs (gaps after
// characters included) and characters of `characterRuns`: at least
// `minimumCharacters` characters.
bool RunsFit(int runs, int guardRuns, int characterRuns, int minimumCharacters) {
  return runs >= guardRuns + minimumCharacters * characterRuns && (runs - guardRuns) % characterRuns == 0;
}

// MSI: start 2 runs and stop 3, digits of 8; a symbol read by its bars'
// places alone holds two digits at least (a digit and its check digit).
constexpr int kMsiGuardRuns = 5;
constexpr int kMsiDigitRuns = 8;
constexpr int kMsiPlacesMinDigits = 2;
constexpr int kMsiDigitModules = 12;
constexpr int kMsiGuardModules = 7;
// The short quiet zone at a caller's end of such a symbol: 3 modules
// printed, less the blur of the dark edge beyond it.
constexpr double kMsiPlacesQuietModules = 2.0;

// Widths are scaled by one module estimate for the whole line; a character
// may differ from its nominal width by this much (1.5 modules: jitter of a
// quarter module on each of its edges, tilt along the line).
constexpr int kCharacterSlackUnits = 15;

// Width of a character window (runs of the character, a gap after it not
// counted) in units of the line's module estimate: for the two-width
// formats from the narrow and wide widths, the shortest and longest
// character. False for a format read on module counts alone.
bool CharacterWidthRange(uint64_t format, int narrow, int wide, int& shortest, int& longest) {
  switch (format) {
    case BF_EAN_13: case BF_UPC_A: case BF_EAN_8: case BF_UPC_E: shortest = longest = 7 * kUnitsPerModule; return true;
    case BF_CODE_128: shortest = longest = 11 * kUnitsPerModule; return true;
    case BF_CODE_93: shortest = longest = 9 * kUnitsPerModule; return true;
    case BF_MSI_CODE: shortest = longest = 12 * kUnitsPerModule; return true;
    case BF_CODE_39: shortest = longest = 6 * narrow + 3 * wide; return true;
    // Digits, '-' and '$' have two wide elements, ':', '/', '.' and '+' three.
    case BF_CODABAR: shortest = 5 * narrow + 2 * wide; longest = 4 * narrow + 3 * wide; return true;
    case BF_ITF: shortest = longest = 6 * narrow + 4 * wide; return true;
    case BF_INDUSTRIAL_25: shortest = longest = 8 * narrow + 2 * wide; return true;
    default: return false;
  }
}

// Whether a two-width candidate's elements lie on the sides of the
// narrow-wide midpoint its pattern gives them. The two-width scores forgive
// an element off by more than the narrow-wide difference, which lets a
// symbol read backwards (Code 39's '*' mirrored, ITF's stop as a start)
// pass for other characters; a printed element never crosses the midpoint.
bool TwoWidthCandidateFits(const FragmentContext& ctx, const OnedUnit& unit, const OnedPattern& c,
                           uint64_t format, int narrow, int wide) {
  const double midpoint = 0.5 * (narrow + wide);
  const bool barsOnly = format == BF_INDUSTRIAL_25;
  const bool character = unit.kind != kUnitStartGuard && unit.kind != kUnitStopGuard;
  const int stride = barsOnly || (format == BF_ITF && character) ? 2 : 1;
  const int offset = unit.kind == kUnitItfSecondDigit ? 1 : 0;
  for (int k = 0; k < c.elementCount; ++k) {
    const int run = unit.firstRun + offset + stride * k;
    if (run < 0 || run >= ctx.runCount) return false;
    if ((ctx.runs[run].width > midpoint) != (c.modules[k] > 1)) return false;
    // Industrial 2 of 5 spaces after every bar but the stop guard's last are narrow.
    const bool spaceAfter = k + 1 < c.elementCount || unit.kind != kUnitStopGuard;
    if (barsOnly && spaceAfter && (run + 1 >= ctx.runCount || ctx.runs[run + 1].width > midpoint)) return false;
  }
  return true;
}

// Whether every digit of an MSI chain reads 0 with its best alternative.
bool MsiDigitsAllZero(const OnedScanState& scan) {
  for (size_t k = 1; k + 1 < scan.chain.size(); ++k) {
    if (scan.units[static_cast<size_t>(scan.chain[k])].candidates[0][0].value != 0) return false;
  }
  return true;
}

}  // namespace

bool OnedLineDecoder::DecodeMsiByBarPlaces(const FragmentContext& ctx, OnedLineResult& result) {
  // Without guards that match their patterns only a check digit confirms
  // that the bars are an MSI symbol at all.
  if (m_chainPlaces == nullptr || MsiCheckDigitMode(m_scan) == MSICCDC_NO_CHECK_DIGIT) return false;
  const QCXIFragmentDecoder& decoder = MsiFragmentDecoder();
  // Bars a symbol may begin and end at: beside the quiet zones a guard
  // would need, or the caller's symbol ends. Blur draws MSI's elements
  // towards one and a half modules, which the line's module estimate
  // takes for one: a short quiet zone at the caller's end is judged on the
  // stretch's own module (its length over the modules of its digits).
  m_starts.clear();
  m_stops.clear();
  const int endStart = ctx.runs == m_reversedRuns.data() && m_endLast >= 1 ? ctx.runCount - m_endLast : m_endFirst;
  const int endStop = ctx.runs == m_reversedRuns.data() && m_endFirst >= 1 ? ctx.runCount - m_endFirst : m_endLast;
  auto nearEnd = [](int bar, int end) { return end >= 1 && std::abs(bar - end) <= kSymbolEndSlackRuns; };
  // GuardQuietZone of MSI, judged for this run order by DecodeOneDirection.
  auto quietBeside = [&](int bar, int direction) {
    return (Guards().quiet[static_cast<size_t>(bar)] & GuardQuietBit(true, direction)) != 0;
  };
  for (int bar = 1; bar < ctx.runCount; ++bar) {
    if (ctx.runs[bar].colour != kBarColour) continue;
    if (nearEnd(bar, endStart) || quietBeside(bar, -1)) m_starts.push_back(bar);
    if (nearEnd(bar, endStop) || quietBeside(bar, 1)) m_stops.push_back(bar);
  }
  if (m_starts.empty() || m_stops.empty()) {
    m_scan.format = BF_MSI_CODE;
    result = OnedLineResult();
    return false;
  }
  auto quietFits = [&](int bar, int direction, double module) {
    if (quietBeside(bar, direction)) return true;
    const int k = bar + direction;
    return k >= 1 && k < ctx.runCount && ctx.runs[k].width >= kMsiPlacesQuietModules * module;
  };
  // Widest first, as for the guards' pairs.
  m_pairs.clear();
  for (int32_t first : m_starts) {
    for (int32_t last : m_stops) {
      const int runs = last - first + 1;
      if (!RunsFit(runs, kMsiGuardRuns, kMsiDigitRuns, kMsiPlacesMinDigits)) continue;
      double length = 0.0;
      for (int r = first; r <= last; ++r) length += ctx.runs[r].width;
      const int digits = (runs - kMsiGuardRuns) / kMsiDigitRuns;
      const double module = length / (kMsiDigitModules * digits + kMsiGuardModules);
      if (quietFits(first, -1, module) && quietFits(last, 1, module)) m_pairs.push_back({first, last, 0, runs});
    }
  }
  StableSortShort(m_pairs.begin(), m_pairs.end(), [](const GuardPair& x, const GuardPair& y) { return x.span > y.span; });
  const size_t tries = std::min(m_pairs.size(), static_cast<size_t>(m_options.maxGuardPairs));
  m_scan.format = BF_MSI_CODE;
  for (size_t k = 0; k < tries; ++k) {
    const int first = m_pairs[k].start, last = m_pairs[k].stop;
    m_scan.ClearUnits();
    if (!AppendMsiGuardUnits(m_scan, first, last)) continue;
    const int32_t startUnit = m_scan.chain.front(), stopUnit = m_scan.chain.back();
    m_scan.chain.pop_back();
    AppendMsiDigitUnits(m_scan, first + 2, (last - first + 1 - kMsiGuardRuns) / kMsiDigitRuns);
    m_scan.chain.push_back(stopUnit);
    if (!RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount)) continue;
    if (ReadChainText(decoder, startUnit, stopUnit, result) && ReadFitsItsPlace(ctx, result)) return true;
  }
  result = OnedLineResult();
  return false;
}

bool OnedLineDecoder::BuildChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                                 int startUnit, int stopUnit) {
  const int startRun = m_scan.units[static_cast<size_t>(startUnit)].firstRun;
  const int stopFirst = m_scan.units[static_cast<size_t>(stopUnit)].firstRun;
  const int stopLast = m_scan.units[static_cast<size_t>(stopUnit)].lastRun;
  const uint64_t format = m_scan.format;
  std::vector<int32_t>& chain = m_scan.chain;
  chain.assign(1, startUnit);
  // A character spans 7 (EAN/UPC), 11 (Code 128), 9 (Code 93) or 12 (MSI)
  // modules of the line's module estimate, a two-width character its narrow
  // and wide elements; the windows match patterns on their own module, so
  // without this check any few runs would read as some character.
  int shortest = 0;
  int longest = 0;
  if (!CharacterWidthRange(format, m_settings.narrowWidth, m_settings.wideWidth, shortest, longest)) return false;
  // Blur widens a line's module estimate by up to a fifth at 1.65 px per
  // module, and a Code 93 character then measures 7 of its 9 modules:
  // its characters are measured on the chain's own module (start 9
  // modules, characters 9, stop with its bar 10).
  if (format == BF_CODE_93) {
    int64_t span = 0;
    for (int r = startRun; r <= stopLast; ++r) span += ctx.runs[r].width;
    const int characters = (stopFirst - startRun - 6) / 6;
    if (characters < 1) return false;
    shortest = longest = static_cast<int>(9 * span / (9 * characters + 19));
  }
  const int slack = std::max(kCharacterSlackUnits, 3 * m_settings.narrowWidth / 2);
  // Code 39 and Codabar windows end in a gap, which varies with the printer.
  const int gapRuns = (format == BF_CODE_39 || format == BF_CODABAR) ? 1 : 0;
  // A gap narrower than a quarter of a narrow element joins two characters
  // (blur at 1.4 to 2 px per narrow width squeezes a gap between two bars
  // to 0.3 of the narrow width); one as wide as a quiet zone separates two
  // symbols.
  auto gapFits = [&](int gap) {
    return 4 * gap >= m_settings.narrowWidth && gap < kFullQuietUnits;
  };
  auto windowFits = [&](int first, int step) {
    int units = 0;
    for (int r = first; r < first + step - gapRuns; ++r) units += ctx.runs[r].width;
    return units >= shortest - slack && units <= longest + slack &&
           (gapRuns == 0 || gapFits(ctx.runs[first + step - 1].width));
  };
  // Every window is measured before any is read: a chain with one window
  // of no character's width fails, and the windows read before it, dropped
  // with the chain, leave nothing that a later chain reads.
  auto windowsFit = [&](int firstRun, int count, int step) {
    for (int i = 0; i < count; ++i) {
      if (!windowFits(firstRun + step * i, step)) return false;
    }
    return true;
  };
  auto readWindows = [&](int firstRun, int count, int step) {
    for (int i = 0; i < count; ++i) {
      const int first = firstRun + step * i;
      if (!windowFits(first, step) || !AssembleFragment(decoder, ctx, false, first, stopLast, chain, 1)) {
        return false;
      }
    }
    return true;
  };
  static const int32_t kMiddle[5] = {1, 1, 1, 1, 1};
  // Without its middle guard a chain is a run of digit-like windows that
  // the modulo-10 check alone would pass one time in ten.
  // Scored like a guard, on a module estimated from its own widths.
  auto middleGuardScore = [&](int firstRun) {
    int32_t widths[5];
    for (int k = 0; k < 5; ++k) widths[k] = ctx.runs[firstRun + k].width;
    return ScorePatternWidths(nullptr, widths, 5, kMiddle);
  };
  auto addMiddleGuard = [&](int firstRun) {
    const int score = middleGuardScore(firstRun);
    if (score <= 0) return false;
    int32_t index = 0;
    OnedUnit& unit = m_scan.AppendOnedUnit(index);
    unit.kind = kUnitMiddleGuard;
    unit.firstRun = firstRun;
    unit.lastRun = firstRun + 4;
    unit.score = score;
    OnedPattern& c = unit.candidates[0][0];
    std::copy(kMiddle, kMiddle + 5, c.modules);
    c.elementCount = 5;
    c.firstRun = unit.firstRun;
    c.lastRun = unit.lastRun;
    c.score = c.rawScore = score;
    chain.push_back(index);
    return true;
  };
  bool ok = true;
  if (format == BF_EAN_13 || format == BF_UPC_A || format == BF_EAN_8) {
    const int half = format == BF_EAN_8 ? 4 : 6;
    if (!windowsFit(startRun + 3, half, 4) || middleGuardScore(startRun + 3 + 4 * half) <= 0 ||
        !windowsFit(startRun + 8 + 4 * half, half, 4)) {
      return false;
    }
    ok = readWindows(startRun + 3, half, 4) && addMiddleGuard(startRun + 3 + 4 * half);
    ok = ok && readWindows(startRun + 8 + 4 * half, half, 4);
  } else if (format == BF_UPC_E) {
    if (!windowsFit(startRun + 3, 6, 4)) return false;
    ok = readWindows(startRun + 3, 6, 4);
  } else {
    // Runs of the start guard (with its gap) and of one character.
    int startRuns = 6;
    int step = 6;
    switch (format) {
      case BF_CODE_39: startRuns = 10; step = 10; break;
      case BF_CODABAR: startRuns = 8; step = 8; break;
      case BF_ITF: startRuns = 4; step = 10; break;
      case BF_INDUSTRIAL_25: startRuns = 6; step = 10; break;
      case BF_MSI_CODE: startRuns = 2; step = 8; break;
      default: break;  // Code 128, Code 93
    }
    // The start guard's gap as the characters' gaps.
    const int characters = (stopFirst - startRun - startRuns) / step;
    const bool startGapFits = gapRuns == 0 || gapFits(ctx.runs[startRun + startRuns - 1].width);
    // MSI reads a chain whose windows fail by its bars' places instead.
    if (format != BF_MSI_CODE && !(startGapFits && windowsFit(startRun + startRuns, characters, step))) return false;
    ok = startGapFits && readWindows(startRun + startRuns, characters, step);
    // Blur at small modules draws every MSI element towards one and a half
    // modules: the line's module estimate, and with it every window's
    // width, is off by half, while the bars' centres stay on their grid.
    // The digits are then read by their bars' places alone, where a check
    // digit confirms them.
    if (!ok && format == BF_MSI_CODE && m_chainPlaces != nullptr &&
        MsiCheckDigitMode(m_scan) != MSICCDC_NO_CHECK_DIGIT) {
      chain.assign(1, startUnit);
      AppendMsiDigitUnits(m_scan, startRun + startRuns, characters);
      chain.push_back(stopUnit);
      return RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount) &&
             decoder.CheckGuardKinds(m_scan);
    }
  }
  if (!ok) return false;
  chain.push_back(stopUnit);
  if (IsTwoWidthFormat(format) && !KeepFittingCandidates(ctx)) return false;
  if (format == BF_MSI_CODE && m_chainPlaces != nullptr) {
    RankMsiDigitsByBarPlaces(m_scan, m_chainPlaces, ctx.runCount);
    // Evenly spaced bars of one width (stripes, a grille) read as MSI
    // zeros wherever a wider bar beside them passes for a start, and a text
    // of zeros passes every check digit: such a chain stands only where its
    // start's bar and space span one bit as a printed start's do.
    if (MsiDigitsAllZero(m_scan) && !MsiStartGuardFits(m_scan, m_chainPlaces, ctx.runCount)) return false;
  }
  return decoder.CheckGuardKinds(m_scan);
}

bool OnedLineDecoder::KeepFittingCandidates(const FragmentContext& ctx) {
  for (int32_t index : m_scan.chain) {
    OnedUnit& unit = m_scan.units[static_cast<size_t>(index)];
    int kept = 0;
    for (int j = 0; j < 3; ++j) {
      const OnedPattern c = unit.candidates[0][j];
      if (c.score <= 0) break;
      if (TwoWidthCandidateFits(ctx, unit, c, m_scan.format, m_settings.narrowWidth, m_settings.wideWidth)) {
        unit.candidates[0][kept++] = c;
      }
    }
    if (kept == 0) return false;
    for (int j = kept; j < 3; ++j) unit.candidates[0][j] = OnedPattern();
  }
  return true;
}

bool OnedLineDecoder::DecodeChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx,
                                  int startUnit, int stopUnit, OnedLineResult& result) {
  // Windows of an earlier chain stay appended; indices keep them apart.
  return BuildChain(decoder, ctx, startUnit, stopUnit) && ReadChainText(decoder, startUnit, stopUnit, result);
}

bool OnedLineDecoder::ReadChainText(const QCXIFragmentDecoder& decoder, int startUnit, int stopUnit,
                                    OnedLineResult& result) {
  OnedChainText text;
  int tries = 0;
  if (!WalkChoices(decoder, text, tries)) return false;
  result.choiceTries = tries;
  result.format = m_scan.format;
  if (result.format == BF_CODE_39 && text.fullAscii) result.format = BF_CODE_39_EXTENDED;
  result.text = text.text;
  result.rawText = text.secondText;
  result.modules = text.modules;
  result.score = text.minScore;
  result.firstRun = m_scan.units[static_cast<size_t>(startUnit)].firstRun;
  result.lastRun = m_scan.units[static_cast<size_t>(stopUnit)].lastRun;
  return true;
}

bool OnedLineDecoder::WalkChoices(const QCXIFragmentDecoder& decoder, OnedChainText& text,
                                  int& triesTaken) {
  // Every alternative other than the best of a unit, with the score it gives
  // up; the choice list holds one entry per unit with several alternatives.
  struct Swap {
    size_t slot;
    int32_t choice;
    int loss;
  };
  std::vector<Swap> swaps;
  size_t slots = 0;
  for (size_t k = 1; k + 1 < m_scan.chain.size(); ++k) {
    const OnedUnit& unit = m_scan.units[static_cast<size_t>(m_scan.chain[k])];
    const int alternatives = CountAlternatives(unit);
    if (alternatives < 2) continue;
    const int best = SelectAlternative(unit, 0)->score;
    for (int c = 1; c < alternatives; ++c) {
      swaps.push_back({slots, c, best - SelectAlternative(unit, c)->score});
    }
    ++slots;
  }
  StableSortShort(swaps.begin(), swaps.end(), [](const Swap& a, const Swap& b) { return a.loss < b.loss; });
  // Tries, cheapest first: every best alternative, then one swap, then two
  // swaps in different units.
  std::vector<std::vector<Swap>> tries(1);
  for (const Swap& a : swaps) tries.push_back({a});
  std::vector<std::vector<Swap>> pairs;
  for (size_t i = 0; i < swaps.size(); ++i) {
    for (size_t j = i + 1; j < swaps.size(); ++j) {
      if (swaps[i].slot != swaps[j].slot) pairs.push_back({swaps[i], swaps[j]});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const std::vector<Swap>& a, const std::vector<Swap>& b) {
    return a[0].loss + a[1].loss < b[0].loss + b[1].loss;
  });
  // MSI's modulo-10 digit catches every changed digit but passes one pair
  // of changed digits in ten: its chains swap one digit at most.
  if (m_scan.format != BF_MSI_CODE) tries.insert(tries.end(), pairs.begin(), pairs.end());

  const uint64_t format = m_scan.format;
  const size_t limit = std::min(tries.size(), static_cast<size_t>(m_options.maxChoiceTries));
  std::vector<int32_t> choices;
  for (size_t t = 0; t < limit; ++t) {
    choices.assign(slots, 0);
    for (const Swap& swap : tries[t]) choices[swap.slot] = swap.choice;
    m_scan.format = format;  // an EAN-13 decode may have turned it into EAN-8
    triesTaken = static_cast<int>(t) + 1;
    // With the reader's per-format records the text is read in chain mode,
    // which makes the Code 39 and MSI decoders read their options there.
    m_scan.chainMode = quenvale::qcx::ReaderListSize(m_scan.formatSpecifications) > 0 ? 1 : 0;
    const bool read = decoder.DecodeCharactersToText(m_scan, choices, text);
    m_scan.chainMode = 0;
    if (read) return true;
  }
  m_scan.format = format;
  return false;
}

}  // namespace qvcode
