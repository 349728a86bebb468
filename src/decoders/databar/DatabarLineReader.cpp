#include "decoders/databar/DatabarLineReader.h"

#include <algorithm>

#include "decoders/databar/DatabarExpandedDecoder.h"
#include "decoders/databar/DatabarLimitedDecoder.h"
#include "decoders/databar/DatabarOmnidirectionalDecoder.h"

namespace qvcode {
namespace {

// A light run this wide (two modules) before a bar may hold a quiet zone
// and the left guard's space; after the last bar, a quiet zone.
constexpr int kQuietUnits = 20;
// A guard element is one module; blur and spread keep it below this.
constexpr int kGuardUnits = 18;
// Runs from the left guard's bar to the right guard's bar.
constexpr int kOmniRuns = 45;
constexpr int kOmniLeftFinder = 9;    // runs after the guard bar
constexpr int kOmniRightFinder = 30;
constexpr int kLimitedRuns = 45;
constexpr int kExpandedFinder = 9;
constexpr int kExpandedMaxPairs = 11;
constexpr int kMaxChoiceTries = 27;

bool QuietAt(const OnedRun* runs, int runCount, int k) { return k >= runCount || runs[k].width >= kQuietUnits; }

bool Narrow(const OnedRun* runs, int runCount, int k) { return k < runCount && runs[k].width <= kGuardUnits; }

}  // namespace

void DatabarLineReader::Reset(uint64_t format) {
  m_scan.ClearUnits();
  m_scan.format = format;
  m_settings = OnedDecodeSettings();
  m_settings.format = format;
  m_settings.localModuleEstimate = 1;
}

bool DatabarLineReader::Read(const OnedRun* runs, int runCount, uint64_t formats, OnedLineResult& result) {
  if (runs == nullptr || runCount < kOmniRuns || (formats & kDatabarLineFormats) == 0) return false;
  m_ctx = FragmentContext();
  m_ctx.scanState = &m_scan;
  m_ctx.settings = &m_settings;
  m_ctx.runs = runs;
  m_ctx.runCount = runCount;
  if ((formats & BF_GS1_DATABAR_LIMITED) != 0) {
    // Limited measures its characters by run positions.
    m_positionRuns.assign(runs, runs + runCount);
    int64_t position = 0;
    for (OnedRun& r : m_positionRuns) {
      r.level = static_cast<int32_t>(std::min<int64_t>(position, INT32_MAX / 2));
      position += std::max(r.width, 0);
    }
  }
  for (int bar = 1; bar < runCount; ++bar) {
    if (runs[bar].colour != kBarColour || !QuietAt(runs, runCount, bar - 1) || bar - 1 < 0) continue;
    if ((formats & BF_GS1_DATABAR_OMNIDIRECTIONAL) != 0 && ReadOmnidirectional(bar, result)) return true;
    if ((formats & BF_GS1_DATABAR_EXPANDED) != 0 && ReadExpanded(bar, result)) return true;
    if ((formats & BF_GS1_DATABAR_LIMITED) != 0 && ReadLimited(bar, result)) return true;
  }
  return false;
}

bool DatabarLineReader::DecodeWindow(const QCXDatabarFragmentDecoder& decoder, int first, int count, int position,
                                     int32_t& index) {
  int32_t widths[OnedPattern::kMaxElements];
  if (first < 1 || count > OnedPattern::kMaxElements || first + count > m_ctx.runCount) return false;
  for (int i = 0; i < count; ++i) widths[i] = m_ctx.runs[first + i].width;
  OnedUnit scratch;
  OnedUnit& appended = m_scan.AppendOnedUnit(index);
  appended.segmentPosition = position;
  appended.firstRun = first;
  appended.lastRun = first + count - 1;
  // DecodeCharacterWindow fills a copy: the unit array may not grow meanwhile,
  // but the unit must stay untouched when the window is refused.
  OnedUnit unit = appended;
  bool flagA = false, flagB = false;
  int counter = 0;
  if (!decoder.DecodeCharacterWindow(m_ctx, nullptr, widths, count, flagA, flagB, counter, unit, scratch)) {
    return false;
  }
  m_scan.units[static_cast<size_t>(index)] = unit;
  return true;
}

bool DatabarLineReader::WindowReads(const QCXDatabarFragmentDecoder& decoder, int first, int count, int position,
                                    int32_t* value) {
  int32_t widths[OnedPattern::kMaxElements];
  if (first < 1 || count > OnedPattern::kMaxElements || first + count > m_ctx.runCount) return false;
  for (int i = 0; i < count; ++i) widths[i] = m_ctx.runs[first + i].width;
  // The trial unit is kept from window to window (the reader tries one at
  // nearly every bar of every line): a window that decodes writes its best
  // candidate, one refused writes nothing, and only that candidate is read.
  OnedUnit& unit = m_trialUnit;
  unit.segmentPosition = position;
  unit.firstRun = first;
  unit.lastRun = first + count - 1;
  const OnedDecodeSettings settings = m_settings;
  bool flagA = false, flagB = false;
  int counter = 0;
  const bool read =
      decoder.DecodeCharacterWindow(m_ctx, nullptr, widths, count, flagA, flagB, counter, unit, m_trialScratch);
  m_settings = settings;
  if (value != nullptr) *value = read ? unit.candidates[0][0].value : OnedPattern().value;
  return read;
}

bool DatabarLineReader::WalkChoices(const QCXDatabarFragmentDecoder& decoder, OnedChainText& text) {
  std::vector<int32_t> alternatives;
  for (int32_t index : m_scan.chain) {
    const OnedUnit& unit = m_scan.units[static_cast<size_t>(index)];
    int c = 0;
    while (c < 3 && unit.candidates[0][c].score != 0) ++c;
    if (c > 1) alternatives.push_back(c);
  }
  std::vector<int32_t> choices(alternatives.size(), 0);
  if (decoder.DecodeCharactersToText(m_scan, choices, text)) return true;
  int tries = 1;
  for (size_t slot = 0; slot < alternatives.size(); ++slot) {
    for (int32_t c = 1; c < alternatives[slot] && tries < kMaxChoiceTries; ++c, ++tries) {
      std::fill(choices.begin(), choices.end(), 0);
      choices[slot] = c;
      if (decoder.DecodeCharactersToText(m_scan, choices, text)) return true;
    }
  }
  return false;
}

void DatabarLineReader::Finish(uint64_t format, const OnedChainText& text, int first, int last,
                               OnedLineResult& result) {
  result.format = format;
  result.text = text.text;
  result.rawText = text.secondText;
  result.modules = text.modules;
  result.score = text.minScore;
  result.firstRun = first;
  result.lastRun = last;
  result.choiceTries = 1;
}

bool DatabarLineReader::ReadOmnidirectional(int bar, OnedLineResult& result) {
  const int end = bar + kOmniRuns - 1;
  if (end >= m_ctx.runCount || !QuietAt(m_ctx.runs, m_ctx.runCount, end + 1)) return false;
  if (!Narrow(m_ctx.runs, m_ctx.runCount, bar) || !Narrow(m_ctx.runs, m_ctx.runCount, end)) return false;
  const auto& decoder = DataBarOmnidirectionalFragmentDecoder();
  Reset(BF_GS1_DATABAR_OMNIDIRECTIONAL);
  // The two finders, searched from either end.
  m_found.clear();
  if (!decoder.DecodeFragment(m_ctx, bar, end, m_found, 0, true, false)) return false;
  if (!decoder.DecodeFragment(m_ctx, bar, end, m_found, 0, false, false) || m_found.size() != 2) return false;
  const int32_t left = m_found[0], right = m_found[1];
  if (m_scan.units[static_cast<size_t>(left)].firstRun != bar + kOmniLeftFinder ||
      m_scan.units[static_cast<size_t>(right)].firstRun != bar + kOmniRightFinder) {
    return false;
  }
  // The four characters at their positions.
  const int windows[4][2] = {{bar + 1, 0}, {bar + 14, 2}, {bar + 22, 3}, {bar + 35, 5}};
  int32_t characters[4];
  for (int c = 0; c < 4; ++c) {
    if (!DecodeWindow(decoder, windows[c][0], 8, windows[c][1], characters[c])) return false;
  }
  m_scan.chain = {characters[0], left, characters[1], characters[2], right, characters[3]};
  OnedChainText text;
  if (!WalkChoices(decoder, text)) return false;
  Finish(BF_GS1_DATABAR_OMNIDIRECTIONAL, text, bar, end, result);
  return true;
}

bool DatabarLineReader::ReadLimited(int bar, OnedLineResult& result) {
  const int end = bar + kLimitedRuns - 1;
  if (end >= m_ctx.runCount || !QuietAt(m_ctx.runs, m_ctx.runCount, end + 1)) return false;
  if (!Narrow(m_ctx.runs, m_ctx.runCount, bar) || !Narrow(m_ctx.runs, m_ctx.runCount, end) ||
      !Narrow(m_ctx.runs, m_ctx.runCount, end - 1)) {
    return false;
  }
  const auto& decoder = DatabarLimitedFragmentDecoder();
  Reset(BF_GS1_DATABAR_LIMITED);
  // The decoder looks for the left character two runs into the fragment it
  // is given: hand it the runs from the one before the guard bar, and only
  // that position.
  FragmentContext ctx = m_ctx;
  ctx.runs = m_positionRuns.data() + (bar - 1);
  ctx.runCount = m_ctx.runCount - (bar - 1);
  std::vector<int32_t> leftUnits, rightUnits;
  if (!decoder.DecodeLimitedFragment(ctx, 1, 3, leftUnits, rightUnits, true)) return false;
  const OnedUnit& leftUnit = m_scan.units[static_cast<size_t>(leftUnits[0])];
  const OnedUnit& rightUnit = m_scan.units[static_cast<size_t>(rightUnits[0])];
  // Both data characters must have been read: an unread one counts as 0.
  if (leftUnit.candidates[0][0].score == 0 || rightUnit.candidates[0][0].score == 0) return false;
  int32_t check = -1;
  if (!DecodeWindow(decoder, bar + 15, 12, 1, check)) return false;
  m_scan.chain = {leftUnits[0], check, rightUnits[0]};
  OnedChainText text;
  if (!WalkChoices(decoder, text)) return false;
  Finish(BF_GS1_DATABAR_LIMITED, text, bar, end, result);
  return true;
}

bool DatabarLineReader::ReadExpanded(int bar, OnedLineResult& result) {
  const OnedRun* runs = m_ctx.runs;
  const int n = m_ctx.runCount;
  if (bar + kExpandedFinder + 13 >= n || !Narrow(runs, n, bar)) return false;
  const auto& decoder = DatabarExpandedFragmentDecoder();
  Reset(BF_GS1_DATABAR_EXPANDED);
  // The check character beside the left guard is read on its own module
  // whatever the finder search leaves in the settings: where it does not
  // read, no symbol starts at this bar, and the search is not made.
  if (!WindowReads(decoder, bar + 1, 8, 2)) return false;
  // The first finder by the finder search, else the window where it belongs.
  int32_t finder = -1;
  m_found.clear();
  const int firstFinder = bar + kExpandedFinder;
  // The search starts at this bar and finds its finder at firstFinder only
  // where that window passes a ratio test; elsewhere the window alone
  // decides, and a finder of the first pair has an even row.
  int32_t firstRow = -1;
  if (!GeneralFinderRatiosMayFit(runs, firstFinder) &&
      (!WindowReads(decoder, firstFinder, 5, 0, &firstRow) || firstRow % 2 != 0)) {
    return false;
  }
  if (decoder.DecodeFragment(m_ctx, bar, n - 1, m_found, 0, true, false) &&
      m_scan.units[static_cast<size_t>(m_found[0])].firstRun == firstFinder) {
    finder = m_found[0];
  } else if (!DecodeWindow(decoder, firstFinder, 5, 0, finder)) {
    return false;
  }
  auto finderRowFits = [&](int32_t unit, int pair) {
    return m_scan.units[static_cast<size_t>(unit)].candidates[0][0].value % 2 == pair % 2;
  };
  if (!finderRowFits(finder, 0)) return false;
  // The right guard at run p: one module of each colour, then the quiet zone.
  auto endsAt = [&](int p, int& last) {
    if (runs[p].colour == kBarColour) {
      last = p;
      return Narrow(runs, n, p) && QuietAt(runs, n, p + 1);
    }
    last = p + 1;
    return Narrow(runs, n, p) && Narrow(runs, n, p + 1) && QuietAt(runs, n, p + 2);
  };
  int32_t check = -1;
  if (!DecodeWindow(decoder, bar + 1, 8, 2, check)) return false;
  m_scan.chain = {check, finder};
  // A character may begin with a one-module bar before a space of two
  // modules or more, which is the right guard's look: the symbol ends at
  // the farthest place that looks like its end and up to which every
  // window decodes.
  size_t endChain = 0;
  int last = -1;
  auto noteEnd = [&](int at) {
    int guardLast = -1;
    if (at < n && endsAt(at, guardLast)) {
      endChain = m_scan.chain.size();
      last = guardLast;
    }
  };
  int p = firstFinder + 5;
  for (int pair = 0;; ++pair) {
    noteEnd(p);
    int32_t right = -1;
    if (p >= n || !DecodeWindow(decoder, p, 8, 1, right)) break;
    m_scan.chain.push_back(right);
    p += 8;
    noteEnd(p);
    if (p >= n || pair + 1 >= kExpandedMaxPairs) break;
    int32_t nextLeft = -1, nextFinder = -1;
    if (!DecodeWindow(decoder, p, 8, 2, nextLeft) || !DecodeWindow(decoder, p + 8, 5, 0, nextFinder) ||
        !finderRowFits(nextFinder, pair + 1)) {
      break;
    }
    m_scan.chain.push_back(nextLeft);
    m_scan.chain.push_back(nextFinder);
    p += 13;
  }
  if (last < 0) return false;
  m_scan.chain.resize(endChain);
  if (!decoder.CheckGuardKinds(m_scan)) return false;
  OnedChainText text;
  if (!WalkChoices(decoder, text)) return false;
  Finish(BF_GS1_DATABAR_EXPANDED, text, bar, last, result);
  return true;
}

}  // namespace qvcode
