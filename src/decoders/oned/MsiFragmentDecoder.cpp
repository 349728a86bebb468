#include "decoders/oned/MsiFragmentDecoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

namespace {

constexpr int kElements = 8;
constexpr int kRows = 10;

// Digit d as its four bits from the most significant: 0 = bar 1 space 2, 1 = bar 2 space 1.
struct MsiTables {
  int32_t rows[kRows][kElements];
  MsiTables() {
    for (int d = 0; d < kRows; ++d) {
      for (int bit = 0; bit < 4; ++bit) {
        const bool one = ((d >> (3 - bit)) & 1) != 0;
        rows[d][2 * bit] = one ? 2 : 1;
        rows[d][2 * bit + 1] = one ? 1 : 2;
      }
    }
  }
};

const MsiTables kTables;

bool DigitsOnly(const std::string& text, size_t count) {
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Modulo 10: from the rightmost digit, every second digit doubled (2d - 9
// from 5 on), the others once; valid when check + sum is a multiple of 10.
bool Mod10Holds(const std::string& text, size_t checkAt) {
  int sum = 0;
  for (size_t k = 0; k < checkAt; ++k) {
    const int d = text[checkAt - 1 - k] - '0';
    sum += k % 2 == 0 ? (d >= 5 ? 2 * d - 9 : 2 * d) : d;
  }
  return (text[checkAt] - '0' + sum) % 10 == 0;
}

// Modulo 11: weights 2 to 7 from the rightmost digit, repeating.
bool Mod11Holds(const std::string& text, size_t checkAt) {
  int sum = 0;
  for (size_t k = 0; k < checkAt; ++k) sum += (text[checkAt - 1 - k] - '0') * static_cast<int>(2 + k % 6);
  return (text[checkAt] - '0' + sum) % 11 == 0;
}

// A bit is a bar and a space of three modules together, the bar two of
// them for a 1 and one for a 0. Blur at 1.4 to 2 px per module moves the
// edge between them towards the middle of the pair, most within a run of
// equal bits (three zeros measure bars of 1.4 modules, the bar's share of
// its pair 0.47 in place of 0.33), which fails the element widths of a
// digit or scores it below the line's gates. The bar's share still lies on
// the right side of one half, and the pair sums keep their three modules.
constexpr double kBitCut = 0.5;
// The share's distance from the cut that scores 100: a sixth for a printed
// pair, a twenty-fourth inside a run of equal bits.
constexpr double kBitAmplitude = 1.0 / 6.0, kRunBitAmplitude = 1.0 / 24.0;
// A pair whose sum lies farther than this share from a quarter of the
// window is no bit of the digit.
constexpr double kMaxPairShareDeviation = 0.35;
// Element scores from here on are left as they are.
constexpr int kCutBelowScore = 50;

// The digit of the window's four bits (0..15) and its score: 50 at the cut,
// 100 at the amplitude of the bit's context, the lowest of the four bits;
// `doubtful` the digit with the lowest bit read the other way.
bool CutBits(const int32_t* widths, int& digit, int& score, int& doubtful, double& lowest) {
  int64_t total = 0;
  for (int k = 0; k < kElements; ++k) total += widths[k];
  if (total < kElements) return false;
  const double quarter = static_cast<double>(total) / 4.0;
  double share[4];
  int bits[4];
  for (int bit = 0; bit < 4; ++bit) {
    const double pair = static_cast<double>(widths[2 * bit]) + widths[2 * bit + 1];
    if (std::fabs(pair - quarter) > kMaxPairShareDeviation * quarter) return false;
    share[bit] = static_cast<double>(widths[2 * bit]) / pair;
    bits[bit] = share[bit] > kBitCut ? 1 : 0;
  }
  digit = 0;
  lowest = 1.0;
  int weakest = 0;
  for (int bit = 0; bit < 4; ++bit) {
    digit = 2 * digit + bits[bit];
    const bool run = (bit == 0 || bits[bit - 1] == bits[bit]) && (bit == 3 || bits[bit + 1] == bits[bit]);
    const double amplitude = run ? kRunBitAmplitude : kBitAmplitude;
    const double margin = std::fabs(share[bit] - kBitCut) / amplitude;
    if (margin < lowest) {
      lowest = margin;
      weakest = bit;
    }
  }
  doubtful = digit ^ (8 >> weakest);
  score = static_cast<int>(50.0 + 50.0 * lowest);
  return true;
}

// A window the element widths score below the gates: the digit its bits
// give goes first where its widths fit it at all, scored by its bits. Where
// its weakest bit lies this near the cut, the digit with that bit read the
// other way follows at the gates' 50, for the check digit to choose.
constexpr double kDoubtfulMargin = 0.3;

void RankByBits(const int32_t* widths, OnedCandidates& found) {
  if (found.empty() || found.front().score >= kCutBelowScore) return;
  int digit = 0, score = 0, doubtful = 0;
  double lowest = 0.0;
  if (!CutBits(widths, digit, score, doubtful, lowest)) return;
  const auto it = std::find_if(found.begin(), found.end(), [digit](const OnedPattern& c) { return c.value == digit; });
  if (it == found.end()) return;
  OnedPattern c = *it;
  c.score = c.rawScore = std::max(c.score, std::min(score, 100));
  found.erase(it);
  found.insert(found.begin(), c);
  if (lowest >= kDoubtfulMargin || doubtful >= kRows) return;
  const auto other = std::find_if(found.begin() + 1, found.end(), [doubtful](const OnedPattern& p) { return p.value == doubtful; });
  OnedPattern d = other != found.end() ? *other : OnedPattern();
  if (other != found.end()) found.erase(other);
  std::copy(kTables.rows[doubtful], kTables.rows[doubtful] + kElements, d.modules);
  d.row = kTables.rows[doubtful];
  d.elementCount = kElements;
  d.value = doubtful;
  d.score = d.rawScore = std::max(d.score, kCutBelowScore);
  found.insert(found.begin() + 1, d);
}

// Bar centres on the symbol's grid, in modules from the start bar's
// leading edge: the start bar (two modules) at 1, a bit's bar at its cell
// plus 0.5 for a 0 and plus 1 for a 1 (cells of three modules from module
// 3 on), the stop's two one-module bars at 3.5 and 6.5 past the last cell.
constexpr double kStartBarCentre = 1.0;
constexpr int kFirstCell = 3, kCellModules = 3, kDigitModules = 12, kGuardModules = 7;
constexpr double kZeroCentre = 0.5, kOneCentre = 1.0, kCentreCut = 0.75;
// Bars of a printed symbol stray from their grid by a twentieth of a
// module (root mean square) at 1.65 px per module; a line whose every width
// is off a little drifts along it.
constexpr double kMaxGridRms = 0.15;
// Modules a bit's bar and space together may differ from its cell.
constexpr double kMaxCellDeviation = 0.6;
// Modules a guard bar may lie off its place on the grid.
constexpr double kMaxGuardStray = 0.25;
// Bits read anew until none changes; a chain of unread digits starts from zeros.
constexpr int kGridPasses = 6;

struct GridBar {
  double centre;  // along the line
  double cell;    // module of its cell's start (or of the bar itself for a guard)
  double offset;  // centre within the cell, modules
  bool bit;       // a digit's bit: offset follows the bit read
};

// Least squares of centre = a + p (cell + offset).
bool FitGrid(const std::vector<GridBar>& bars, double& a, double& p, double& rms) {
  double su = 0, sc = 0, suu = 0, suc = 0;
  const double n = static_cast<double>(bars.size());
  for (const GridBar& b : bars) {
    const double u = b.cell + b.offset;
    su += u;
    sc += b.centre;
    suu += u * u;
    suc += u * b.centre;
  }
  const double det = n * suu - su * su;
  if (!(det > 1e-9)) return false;
  p = (n * suc - su * sc) / det;
  a = (sc - p * su) / n;
  if (!(p > 0.0) || !std::isfinite(a)) return false;
  double e = 0;
  for (const GridBar& b : bars) {
    const double d = (b.centre - a) / p - b.cell - b.offset;
    e += d * d;
  }
  rms = std::sqrt(e / n);
  return true;
}

}  // namespace

namespace {

// A default unit at the end of the scan state's units. AppendOnedUnit hands
// out the unit it appended, already default, unless the count was reset
// without emptying the array.
OnedUnit& AppendDefaultUnit(OnedScanState& scan, int32_t& index) {
  OnedUnit& unit = scan.AppendOnedUnit(index);
  if (static_cast<size_t>(index) + 1 != scan.units.size()) {
    unit = OnedUnit();
    unit.index = index;
  }
  return unit;
}

}  // namespace

bool AppendMsiGuardUnits(OnedScanState& scan, int first, int last) {
  static const int32_t kStart[2] = {2, 1};
  static const int32_t kStop[3] = {1, 2, 1};
  if (first < 1 || last - first < 4) return false;
  scan.chain.clear();
  for (const bool start : {true, false}) {
    int32_t index = 0;
    OnedUnit& unit = AppendDefaultUnit(scan, index);
    unit.kind = start ? kUnitStartGuard : kUnitStopGuard;
    unit.firstRun = start ? first : last - 2;
    unit.lastRun = start ? first + 1 : last;
    OnedPattern& c = unit.candidates[0][0];
    const int32_t* row = start ? kStart : kStop;
    c.elementCount = start ? 2 : 3;
    std::copy(row, row + c.elementCount, c.modules);
    c.firstRun = unit.firstRun;
    c.lastRun = unit.lastRun;
    scan.chain.push_back(index);
  }
  return true;
}

void AppendMsiDigitUnits(OnedScanState& scan, int firstRun, int count) {
  for (int k = 0; k < count; ++k) {
    int32_t index = 0;
    OnedUnit& unit = AppendDefaultUnit(scan, index);
    unit.kind = kUnitCharacter;
    unit.firstRun = firstRun + kElements * k;
    unit.lastRun = unit.firstRun + kElements - 1;
    scan.chain.push_back(index);
  }
}

bool MsiStartGuardFits(const OnedScanState& scan, const OnedEdge* places, int placeCount) {
  const size_t n = scan.chain.size();
  if (places == nullptr || n < 3) return false;
  const OnedUnit& start = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stop = scan.units[static_cast<size_t>(scan.chain.back())];
  if (start.firstRun < 0 || start.firstRun + 1 >= placeCount || stop.firstRun + 2 >= placeCount) return false;
  const double length = static_cast<double>(places[stop.firstRun + 2].end) - places[start.firstRun].start;
  const double module = length / (kDigitModules * static_cast<double>(n - 2) + kGuardModules);
  if (!(module > 0.0)) return false;
  const double pair = (static_cast<double>(places[start.firstRun + 1].end) - places[start.firstRun].start) / module;
  return std::fabs(pair - kCellModules) <= kMaxCellDeviation;
}

bool RankMsiDigitsByBarPlaces(OnedScanState& scan, const OnedEdge* places, int placeCount) {
  const size_t n = scan.chain.size();
  if (places == nullptr || n < 3) return false;
  auto centre = [&](int run) { return 0.5 * (static_cast<double>(places[run].start) + places[run].end); };
  auto fits = [&](int run) { return run >= 0 && run < placeCount; };
  // 1. The bars, each digit's bits as its best candidate reads them.
  std::vector<GridBar> bars;
  const OnedUnit& start = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stop = scan.units[static_cast<size_t>(scan.chain.back())];
  if (!fits(start.firstRun) || !fits(stop.firstRun + 2)) return false;
  const int digits = static_cast<int>(n) - 2;
  // Every bit is a bar and a space of three modules together, which blur
  // and ink spread move only between the two: runs of other widths are no
  // bits of this symbol (checked first, on the symbol's mean module).
  const double length = static_cast<double>(places[stop.firstRun + 2].end) - places[start.firstRun].start;
  const double module = length / (kDigitModules * digits + kGuardModules);
  if (!(module > 0.0)) return false;
  for (int k = 0; k < digits; ++k) {
    const OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[static_cast<size_t>(k) + 1])];
    if (!fits(unit.firstRun + kElements - 1)) return false;
    for (int j = 0; j < 4; ++j) {
      const OnedEdge& bar = places[unit.firstRun + 2 * j];
      const double pair = (static_cast<double>(places[unit.firstRun + 2 * j + 1].end) - bar.start) / module;
      if (std::fabs(pair - kCellModules) > kMaxCellDeviation) return false;
    }
  }
  bars.reserve(4 * static_cast<size_t>(digits) + 3);
  bars.push_back({centre(start.firstRun), 0.0, kStartBarCentre, false});
  for (int k = 0; k < digits; ++k) {
    const OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[static_cast<size_t>(k) + 1])];
    for (int j = 0; j < 4; ++j) {
      const bool one = unit.candidates[0][0].modules[2 * j] > 1;
      const double cell = kFirstCell + kDigitModules * k + kCellModules * j;
      bars.push_back({centre(unit.firstRun + 2 * j), cell, one ? kOneCentre : kZeroCentre, true});
    }
  }
  const double stopCell = kFirstCell + kDigitModules * digits;
  bars.push_back({centre(stop.firstRun), stopCell, kZeroCentre, false});
  bars.push_back({centre(stop.firstRun + 2), stopCell + kCellModules, kZeroCentre, false});
  // 2. Fit, read every bit by its centre, fit again until no bit changes.
  double a = 0, p = 0, rms = 0;
  for (int pass = 0; pass < kGridPasses; ++pass) {
    if (!FitGrid(bars, a, p, rms)) return false;
    bool changed = false;
    for (GridBar& b : bars) {
      if (!b.bit) continue;
      const double offset = (b.centre - a) / p - b.cell > kCentreCut ? kOneCentre : kZeroCentre;
      changed = changed || offset != b.offset;
      b.offset = offset;
    }
    if (!changed) break;
  }
  if (!FitGrid(bars, a, p, rms) || rms > kMaxGridRms) return false;
  // The guards' bars lie where their widths put them: evenly spaced bars
  // of one width (stripes, a texture) fit the grid too, as zeros only,
  // all but the start bar, which lies half a module off. A chain read by
  // the grid alone (guards or digits) also holds both bits.
  bool zeros = false, ones = false;
  for (const GridBar& b : bars) {
    const double stray = std::fabs((b.centre - a) / p - b.cell - b.offset);
    if (!b.bit && stray > kMaxGuardStray) return false;
    zeros = zeros || (b.bit && b.offset == kZeroCentre);
    ones = ones || (b.bit && b.offset == kOneCentre);
  }
  bool placesOnly = start.candidates[0][0].score == 0 || stop.candidates[0][0].score == 0;
  for (size_t k = 1; k + 1 < n; ++k) {
    placesOnly = placesOnly || scan.units[static_cast<size_t>(scan.chain[k])].candidates[0][0].score == 0;
  }
  if (placesOnly && !(zeros && ones)) return false;
  // 3. Each digit by its bits, scored 50 at the cut and 100 a quarter
  //    module off it; a digit of no row leaves the chain as it was.
  struct GridDigit {
    int digit = 0, doubtful = 0;
    double lowest = 1.0;
  };
  std::vector<GridDigit> read(static_cast<size_t>(digits));
  for (int k = 0; k < digits; ++k) {
    GridDigit& g = read[static_cast<size_t>(k)];
    int weakest = 0;
    for (int j = 0; j < 4; ++j) {
      const GridBar& b = bars[1 + 4 * static_cast<size_t>(k) + static_cast<size_t>(j)];
      const double place = (b.centre - a) / p - b.cell;
      g.digit = 2 * g.digit + (place > kCentreCut ? 1 : 0);
      const double margin = std::min(1.0, std::fabs(place - kCentreCut) / (kOneCentre - kCentreCut));
      if (margin < g.lowest) {
        g.lowest = margin;
        weakest = j;
      }
    }
    if (g.digit >= kRows) return false;
    g.doubtful = g.digit ^ (8 >> weakest);
  }
  // Guards the grid found score by its fit: 100 on the grid, 50 at the
  // largest stray allowed.
  const int fitScore = static_cast<int>(100.0 - 50.0 * std::min(1.0, rms / kMaxGridRms));
  for (OnedUnit* guard : {&scan.units[static_cast<size_t>(scan.chain.front())],
                          &scan.units[static_cast<size_t>(scan.chain.back())]}) {
    OnedPattern& c = guard->candidates[0][0];
    if (c.score == 0) c.score = c.rawScore = guard->score = fitScore;
  }
  for (int k = 0; k < digits; ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[static_cast<size_t>(k) + 1])];
    const GridDigit& g = read[static_cast<size_t>(k)];
    auto candidate = [&](int value, int score) {
      OnedPattern c;
      for (const OnedPattern& old : unit.candidates[0]) {
        if (old.score > 0 && old.value == value) c = old;
      }
      std::copy(kTables.rows[value], kTables.rows[value] + kElements, c.modules);
      c.row = kTables.rows[value];
      c.elementCount = kElements;
      c.value = value;
      c.firstRun = unit.firstRun;
      c.lastRun = unit.firstRun + kElements - 1;
      c.score = c.rawScore = score;
      return c;
    };
    // A window whose widths matched a digit clearly keeps it first: the
    // places of a line whose every width is off a little drift along it.
    const OnedPattern best = unit.candidates[0][0];
    if (best.score >= kCutBelowScore) {
      if (best.value == g.digit) continue;
      OnedCandidates kept;
      for (const OnedPattern& old : unit.candidates[0]) {
        if (old.score > 0 && old.value != g.digit && kept.size() < 2) kept.push_back(old);
      }
      kept.insert(kept.begin() + 1, candidate(g.digit, std::min(best.score, kCutBelowScore)));
      for (size_t j = 0; j < 3; ++j) unit.candidates[0][j] = j < kept.size() ? kept[j] : OnedPattern();
      continue;
    }
    const int score = static_cast<int>(50.0 + 50.0 * g.lowest);
    OnedCandidates ranked;
    ranked.push_back(candidate(g.digit, score));
    if (g.lowest < kDoubtfulMargin && g.doubtful < kRows) ranked.push_back(candidate(g.doubtful, kCutBelowScore));
    for (const OnedPattern& old : unit.candidates[0]) {
      if (old.score <= 0 || ranked.size() == 3) break;
      const bool taken =
          std::any_of(ranked.begin(), ranked.end(), [&](const OnedPattern& c) { return c.value == old.value; });
      if (!taken) ranked.push_back(candidate(old.value, std::min(old.score, ranked.back().score)));
    }
    for (size_t j = 0; j < 3; ++j) unit.candidates[0][j] = j < ranked.size() ? ranked[j] : OnedPattern();
    unit.score = score;
  }
  return true;
}

int32_t MsiCheckDigitMode(const OnedScanState& scan) {
  const quenvale::qcx::FormatSpecification* msi =
      quenvale::qcx::FindFormatSpecificationById(scan.formatSpecifications, static_cast<int32_t>(BF_MSI_CODE));
  return msi != nullptr ? msi->msiCodeCheckDigitCalculation : MSICCDC_MOD_10;
}

bool CheckMsiCheckDigits(const std::string& text, int32_t mode) {
  if (mode == MSICCDC_NO_CHECK_DIGIT) return true;
  const size_t n = text.size();
  if (n <= 1 || !DigitsOnly(text, n)) return false;
  switch (mode) {
    case MSICCDC_MOD_10: return Mod10Holds(text, n - 1);
    case MSICCDC_MOD_11: return Mod11Holds(text, n - 1);
    case MSICCDC_MOD_1010: return n >= 3 && Mod10Holds(text, n - 2) && Mod10Holds(text, n - 1);
    case MSICCDC_MOD_1110: return n >= 3 && Mod11Holds(text, n - 2) && Mod10Holds(text, n - 1);
    default: return false;
  }
}

const QCXMSICodeFragmentDecoder& MsiFragmentDecoder() {
  static const QCXMSICodeFragmentDecoder decoder;
  return decoder;
}

bool QCXMSICodeFragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                      const int32_t*, const int32_t* widths,
                                                      int widthCount, bool&, bool& secondFlag, int&,
                                                      OnedUnit& unit, OnedUnit&) const {
  OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || widthCount < kElements) return false;
  // 1. The window's own module.
  if (!s->subPixelMode) {
    int sum = 0;
    for (int k = 0; k < kElements; ++k) sum += widths[k];
    s->moduleWidth = sum / 12;
    secondFlag = true;
  }
  if (s->moduleWidth < 1) return false;
  // 2. Every digit.
  OnedCandidates found;
  for (int d = 0; d < kRows; ++d) {
    const int score = ScorePatternWidths(&ctx, widths, kElements, kTables.rows[d]);
    if (score <= 0) continue;
    OnedPattern c;
    std::copy(kTables.rows[d], kTables.rows[d] + kElements, c.modules);
    c.row = kTables.rows[d];
    c.elementCount = kElements;
    c.value = d;
    c.score = c.rawScore = std::min(score, 100);
    found.push_back(c);
  }
  SortCandidates(found);
  RankByBits(widths, found);
  if (found.empty()) return false;
  // 3. Those scoring more than half the best, at most three.
  const int best = found.front().score;
  int kept = 0;
  for (const OnedPattern& c : found) {
    if (kept == 3 || !(2 * c.score > best)) break;
    unit.candidates[0][kept++] = c;
  }
  unit.kind = kUnitCharacter;
  unit.score = best;
  return true;
}

bool QCXMSICodeFragmentDecoder::MatchCharacterCandidates(const FragmentContext&, const int32_t*,
                                                         const int32_t*, int, const int32_t*, int,
                                                         OnedCandidates&, bool&) const {
  return false;
}

void QCXMSICodeFragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out = OnedPatternTable();
  out.rows = &kTables.rows[0][0];
  out.rowCount = kRows;
  out.elementsPerRow = kElements;
  out.formatMask = BF_CODE_93;  // the table's format field holds 4, as the reader's table does
}

bool QCXMSICodeFragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                       const std::vector<int32_t>& choices,
                                                       OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  const size_t n = scan.chain.size();
  if (n < 3) return false;
  const OnedUnit& startUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stopUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  ChainScores scores;
  scores.minScore = std::min(startUnit.candidates[0][0].score, stopUnit.candidates[0][0].score);
  scan.guardDistanceRatio = 1.5f;
  out.modules.insert(out.modules.end(), startUnit.candidates[0][0].modules,
                     startUnit.candidates[0][0].modules + 2);
  // 2. Digits.
  ChoiceReader reader(choices);
  for (size_t k = 1; k + 1 < n; ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
    OnedPattern* chosen = ChooseChainAlternative(unit, reader, scores);
    if (chosen == nullptr) continue;
    out.modules.insert(out.modules.end(), chosen->modules, chosen->modules + kElements);
    out.text.push_back(static_cast<char>('0' + chosen->value % 10));
  }
  // 3. Check digits; they stay in the text.
  if (!VerifyResult(scan, out.text, -1)) {
    out = OnedChainText();
    return false;
  }
  out.secondText = out.text;
  out.minScore = scores.minScore;
  out.averageScore = scores.Average();
  out.modules.insert(out.modules.end(), stopUnit.candidates[0][0].modules,
                     stopUnit.candidates[0][0].modules + 3);
  return !out.text.empty();
}

bool QCXMSICodeFragmentDecoder::VerifyResult(const OnedScanState& scan, const std::string& text,
                                             int) const {
  return CheckMsiCheckDigits(text, MsiCheckDigitMode(scan));
}

void QCXMSICodeFragmentDecoder::InitDecodeState(const FragmentContext&, OnedPattern& guard,
                                                bool forward) const {
  guard.value = forward ? 9 : 7;  // rows 17 and 7 of the guard table
}

}  // namespace qvcode
