#pragma once
// EAN-13, UPC-A and EAN-8 read from a line's run widths by each digit's two
// edge-to-similar-edge distances T1 (first element and second) and T2
// (second and third) against the digit's own seven modules, the
// symbology's reference decode. Ink spread moves both edges of a distance
// alike, and blur at 1.4-2 px per module shifts a one-module element's
// edges far more than the distances across it: where single elements
// measure 0.5-1.6 modules, the distances still round to whole modules.
// The pairs that share their distances (1 and 7, 2 and 8 of each set) are
// told apart by their two bars' width, two modules apart, at the midpoint,
// less the ink spread the symbol's other digits show, and not where they
// lie near the midpoint.
//
// A read needs both guards and the middle guard at two modules per edge
// distance, every digit of about seven of the symbol's modules, quiet
// zones of 2 modules beside the guards (or the line's ends), a left-half
// parity that gives EAN-13's leading digit (EAN-8: odd parity only) and
// the check digit.
//
//   qvcode::EanUpcEdgeReader reader;  // one per thread; reuses its buffers
//   qvcode::OnedLineResult result;
//   if (reader.Read(widths.data(), widths.size(), /*firstIsBar=*/false, formats, /*tryReversed=*/true, result)) { ... }

#include <cstdint>
#include <vector>

namespace qvcode {

struct OnedLineResult;

class EanUpcEdgeReader {
 public:
  // The first EAN-13 (UPC-A with BF_UPC_A asked for and a leading 0) or
  // EAN-8 among `widths` (any unit, alternating bar and space, `firstIsBar`
  // the colour of widths[0]), of `formats`, read forward, then with
  // `tryReversed` in reverse order. Run indices in the result are the caller's.
  bool Read(const float* widths, int count, bool firstIsBar, uint64_t formats, bool tryReversed,
            OnedLineResult& result);

 private:
  // The first symbol whose start guard begins at a bar of `widths` (bars at
  // `firstBar`, `firstBar` + 2, ...), run indices into `widths`.
  bool ReadForward(const float* widths, int count, int firstBar, uint64_t formats, OnedLineResult& result);

  std::vector<float> m_reversed;
  std::vector<double> m_prefix;  // m_prefix[k]: the widths before k
};

}  // namespace qvcode
