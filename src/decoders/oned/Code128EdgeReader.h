#pragma once
// Code 128 read from a line's run widths by each character's four
// edge-to-similar-edge distances (bar start to bar start, space start to
// space start) against the character's own width, the symbology's
// reference decode. Ink spread moves both edges of a distance alike, and
// blur at two pixels per module shifts a narrow element's edges far more
// than the distances across it: where one- and two-module elements measure
// 1.3-1.8 modules, the distances still round to the right module counts.
// Every character is measured on its own 11 modules, so a line's module
// estimate, which blur at 1.9 px per module throws off by a fifth (its 3-
// and 4-module elements then measure 2.4 and 3.1), plays no part; a
// character that reads so on none is measured against the mean width of
// the characters before it (blur moved an edge at its end).
//
// A read needs the start character beside a quiet zone of 2 of its modules
// (or the line's end), characters of one width, the stop character and its
// final bar, a quiet zone after it, the modulo-103 check, and a text that
// ends on data (an encoder never ends it on a code-set change).
//
//   qvcode::Code128EdgeReader reader;  // one per thread; reuses its buffers
//   qvcode::OnedLineResult result;
//   if (reader.Read(widths.data(), widths.size(), /*firstIsBar=*/false, /*tryReversed=*/true, result)) { ... }

#include <cstdint>
#include <vector>

namespace qvcode {

struct OnedLineResult;

class Code128EdgeReader {
 public:
  // The first Code 128 symbol among `widths` (any unit, alternating bar and
  // space, `firstIsBar` the colour of widths[0]), read forward, then with
  // `tryReversed` in reverse order. Run indices in the result are the caller's.
  bool Read(const float* widths, int count, bool firstIsBar, bool tryReversed, OnedLineResult& result);

 private:
  // The symbol whose start character begins at a bar of `widths` (bars at
  // `firstBar`, `firstBar` + 2, ...), run indices into `widths`.
  bool ReadForward(const float* widths, int count, int firstBar, OnedLineResult& result);
  // The symbol whose start character's first bar is widths[start].
  bool ReadFrom(const float* widths, int count, int start, OnedLineResult& result);

  std::vector<float> m_reversed;
  std::vector<int> m_values;
};

}  // namespace qvcode
