#include "decoders/oned/Code128EdgeReader.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "decoders/oned/Code128FragmentDecoder.h"
#include "decoders/oned/FragmentDecoder.h"
#include "decoders/oned/OnedLineResult.h"
#include "decoders/oned/OnedRecords.h"

namespace qvcode {
namespace {

constexpr int kCharacterModules = 11;
constexpr int kStopModules = 13;
constexpr int kElements = 6;      // of a character
constexpr int kStopElements = 7;  // the stop character and its final bar
constexpr int kStartA = 103, kStartC = 105, kStop = 106;
// Start A, B and C and the stop character's first six elements; values
// 0..102 come from the symbol table.
constexpr int32_t kGuards[4][kElements] = {
    {2, 1, 1, 4, 1, 2}, {2, 1, 1, 2, 1, 4}, {2, 1, 1, 2, 3, 2}, {2, 3, 3, 1, 1, 1}};
constexpr int32_t kStopFinalBar = 2;

// Edge distances run from 2 to 7 modules; a key holds four of them.
constexpr int kSmallestDistance = 2, kDistanceValues = 6;
constexpr int kKeys = kDistanceValues * kDistanceValues * kDistanceValues * kDistanceValues;

// How far a measured distance may lie from its whole module count. The
// reference decode rounds at half a module; a distance off by more than
// this is as near the neighbouring count as its own, and reading it
// anyway hands the check character the whole burden.
constexpr double kMaxDistanceError = 0.4;
// Neighbouring characters differ in width by tilt and jitter only.
constexpr double kMaxCharacterWidthChange = 0.2;
// The quiet zones beside the start and after the stop, in modules: labels
// print 3 before a dark edge, blur narrows that by half a module and more.
constexpr double kQuietModules = 2.0;

const int32_t* Elements(int value) {
  return value < kStartA ? Code128SymbolElements(value) : kGuards[value - kStartA];
}

// Key of four distances in modules, each 2..7; -1 outside.
int DistanceKey(const std::array<int, 4>& e) {
  int key = 0;
  for (int d : e) {
    if (d < kSmallestDistance || d >= kSmallestDistance + kDistanceValues) return -1;
    key = key * kDistanceValues + d - kSmallestDistance;
  }
  return key;
}

// Symbol value of every key (-1 for none), built from the symbol rows when
// the library loads; no two values share their four distances.
struct DistanceTable {
  std::array<int16_t, kKeys> values;
  DistanceTable() {
    values.fill(-1);
    for (int v = 0; v <= kStop; ++v) {
      const int32_t* r = Elements(v);
      values[static_cast<size_t>(DistanceKey({r[0] + r[1], r[1] + r[2], r[2] + r[3], r[3] + r[4]}))] =
          static_cast<int16_t>(v);
    }
  }
};

const DistanceTable kTable;

struct Character {
  int value = -1;
  double width = 0.0;  // of the six elements
  double error = 0.0;  // largest distance's distance from its module count
};

// The character of widths[at..at+5]: its value by the four distances
// against 11 modules of `measure` (its own width when 0), or -1 where one
// lies too far from a module count or no value has them.
Character Classify(const float* w, int at, double measure = 0.0) {
  Character c;
  for (int k = 0; k < kElements; ++k) c.width += w[at + k];
  if (!(c.width > 0.0)) return c;
  const double unitsPerWidth = kCharacterModules / (measure > 0.0 ? measure : c.width);
  std::array<int, 4> e{};
  for (int k = 0; k < 4; ++k) {
    const double d = (w[at + k] + w[at + k + 1]) * unitsPerWidth;
    e[static_cast<size_t>(k)] = static_cast<int>(std::lround(d));
    c.error = std::max(c.error, std::fabs(d - e[static_cast<size_t>(k)]));
    if (c.error > kMaxDistanceError) return c;
  }
  const int key = DistanceKey(e);
  if (key >= 0) c.value = kTable.values[static_cast<size_t>(key)];
  return c;
}

bool IsDataOrStop(int value) { return (value >= 0 && value < kStartA) || value == kStop; }

bool QuietAt(const float* w, int count, int at, double module) {
  return at < 0 || at >= count || w[at] >= kQuietModules * module;
}

// Score 0..100 of the worst distance: 100 on whole modules, 50 at the limit.
int ScoreOf(double error) { return std::clamp(static_cast<int>(std::lround(100.0 - 125.0 * error)), 0, 100); }

}  // namespace

bool Code128EdgeReader::Read(const float* widths, int count, bool firstIsBar, bool tryReversed,
                             OnedLineResult& result) {
  result = OnedLineResult();
  if (widths == nullptr || count < 2 * kElements + kStopElements) return false;
  for (int k = 0; k < count; ++k) {
    if (!(widths[k] >= 0.f) || !std::isfinite(widths[k])) return false;
  }
  if (ReadForward(widths, count, firstIsBar ? 0 : 1, result)) return true;
  if (!tryReversed) return false;
  m_reversed.assign(widths, widths + count);
  std::reverse(m_reversed.begin(), m_reversed.end());
  const bool lastIsBar = firstIsBar == (count % 2 == 1);
  if (!ReadForward(m_reversed.data(), count, lastIsBar ? 0 : 1, result)) return false;
  const int first = count - 1 - result.lastRun;
  result.lastRun = count - 1 - result.firstRun;
  result.firstRun = first;
  result.reversed = true;
  return true;
}

bool Code128EdgeReader::ReadForward(const float* w, int count, int firstBar, OnedLineResult& result) {
  // Start, one data character, check and stop: the fewest elements.
  const int fewest = 3 * kElements + kStopElements;
  for (int start = firstBar; start + fewest <= count; start += 2) {
    // Every start begins bar 2, space 1, bar 1: 3 and 2 modules of 11.
    const double width = w[start] + w[start + 1] + w[start + 2] + w[start + 3] + w[start + 4] + w[start + 5];
    const double e1 = (w[start] + w[start + 1]) * kCharacterModules, e2 = (w[start + 1] + w[start + 2]) * kCharacterModules;
    if (!(width > 0.0) || std::fabs(e1 - 3.0 * width) > kMaxDistanceError * width ||
        std::fabs(e2 - 2.0 * width) > kMaxDistanceError * width) {
      continue;
    }
    if (ReadFrom(w, count, start, result)) return true;
  }
  return false;
}

bool Code128EdgeReader::ReadFrom(const float* w, int count, int start, OnedLineResult& result) {
  // 1. The start character beside its quiet zone.
  const Character first = Classify(w, start);
  if (first.value < kStartA || first.value > kStartC) return false;
  if (!QuietAt(w, count, start - 1, first.width / kCharacterModules)) return false;
  // 2. Characters of about the start's width up to the stop. A character
  //    whose edge at either end blur has moved measures its own width
  //    wrong, and every distance with it: it is read once more against the
  //    mean width of the characters before it.
  m_values.clear();
  double width = first.width, error = first.error, widthSum = first.width;
  int at = start + kElements;
  for (;; at += kElements) {
    if (at + kStopElements > count) return false;
    Character c = Classify(w, at);
    if (std::fabs(c.width - width) > kMaxCharacterWidthChange * width) return false;
    if (!IsDataOrStop(c.value)) c = Classify(w, at, widthSum / static_cast<double>(m_values.size() + 1));
    if (!IsDataOrStop(c.value)) return false;
    error = std::max(error, c.error);
    if (c.value == kStop) break;
    m_values.push_back(c.value);
    width = c.width;
    widthSum += c.width;
  }
  // 3. The stop's final bar by the distance across its last space, and the quiet zone after it.
  double stopWidth = 0.0;
  for (int k = 0; k < kStopElements; ++k) stopWidth += w[at + k];
  const double last = (w[at + 5] + w[at + 6]) * kStopModules / stopWidth;
  if (std::fabs(last - (1 + kStopFinalBar)) > kMaxDistanceError) return false;
  error = std::max(error, std::fabs(last - (1 + kStopFinalBar)));
  if (!QuietAt(w, count, at + kStopElements, stopWidth / kStopModules)) return false;
  // 4. The check character and the text.
  if (m_values.size() < 2) return false;
  const int check = m_values.back();
  m_values.pop_back();
  int64_t sum = first.value;
  for (size_t k = 0; k < m_values.size(); ++k) sum += static_cast<int64_t>(k + 1) * m_values[k];
  if (sum % 103 != check) return false;
  // An encoder never ends its data on a code-set change.
  OnedChainText text;
  if (!Code128ValuesToText(first.value, m_values, &text) || text.setChangeBeforeCheck) return false;
  // 5. The result.
  result.format = BF_CODE_128;
  result.text = text.text;
  result.rawText = text.secondText;
  result.firstRun = start;
  result.lastRun = at + kStopElements - 1;
  result.score = ScoreOf(error);
  result.choiceTries = 1;
  result.modules.clear();
  m_values.insert(m_values.begin(), first.value);
  m_values.push_back(check);
  m_values.push_back(kStop);
  for (int v : m_values) result.modules.insert(result.modules.end(), Elements(v), Elements(v) + kElements);
  result.modules.push_back(kStopFinalBar);
  return true;
}

}  // namespace qvcode
