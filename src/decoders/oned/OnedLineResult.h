#pragma once
// What the line decoder and the readers it drives (DatabarLineReader,
// Code128EdgeReader, EanUpcEdgeReader) hand back for one scan line, and the
// symbol ends a caller gives them.

#include <cstdint>
#include <string>
#include <vector>

namespace qvcode {

// Where the caller found a symbol's bars to begin and end along the line
// (indices into its widths of the first and the last bar; -1 for none).
// Code 39, Code 93, Codabar, ITF, Industrial 2 of 5 and MSI print their
// wide spaces as wide as a label's short quiet zone: their guards are
// searched beside a short quiet zone only at these ends, beside full ones
// anywhere.
struct OnedSymbolEnds {
  int firstBar = -1;
  int lastBar = -1;
};

struct OnedLineResult {
  uint64_t format = 0;
  std::string text;     // display text: "{GS}" for a Code 128 FNC1 in GS1 mode
  std::string rawText;  // bytes: FNC1 as 29; Code 128 extended characters as 128..255
  // Runs of the barcode (first bar of the start guard to last bar of the stop
  // guard) as indices into the caller's widths, in the caller's order.
  int firstRun = -1;
  int lastRun = -1;
  int score = 0;  // minimum score over the chain, 0..100
  bool reversed = false;
  // Chain decodes it took: 1 when every character's best alternative gave
  // the text. A walked read passed its check with other alternatives; on
  // very noisy lines these are wrong far more often than first reads
  // (two changed characters pass a check one time in 103 for Code 128, in
  // 10 for EAN/UPC), so a caller may ask another line to agree first.
  int choiceTries = 0;
  std::vector<int32_t> modules;  // module widths of every element, in reading order
  // Which of Decode's trials read it, in their order: MSI (either way
  // round), the other formats forward, reversed, MSI without spread, the
  // readers by edge distances.
  enum Trial : uint8_t { kMsiTrial, kForwardTrial, kReversedTrial, kMsiWithoutSpreadTrial, kEdgeDistanceTrial };
  Trial trial = kMsiTrial;
};

}  // namespace qvcode
