#pragma once
// The grey-level fit of the two-width symbologies (Code 39, ITF, Codabar)
// where blur has flattened their narrow elements below any edge threshold:
// the narrow width, the wide:narrow ratio and the blur are found from the
// start and stop patterns between two quiet zones, then the characters one
// after the other, each the pattern whose blurred profile explains the
// grey levels best beside the ones before it. The element widths chosen
// are handed to the line decoder, which reads them as it reads measured
// runs (start and stop characters, check characters, quiet zones).
#include <cstdint>
#include <vector>

#include "decoders/oned/OnedLineDecoder.h"
#include "reader/ReaderBarcodeParts.h"

namespace quenvale {
namespace qcx {
namespace barcode_decode {

// Code 39 (and Extended), Codabar and ITF: the formats the fit reads.
constexpr uint32_t kTwoWidthFitFormats = 0x1u | 0x8u | 0x10u | 0x400u;

// One line's fit, for the tests: `profile` samples a scan line every `step`
// units of x; the symbol's first bar begins near one of `x0s` and its last
// ends near one of `x1s`; `module` is the line's module estimate. The
// decoder reads the fitted widths; true with its read (format, text, score,
// extent in the profile's x and modules).
struct TwoWidthFitRead {
  uint32_t format = 0;
  std::string text, bytes;
  int score = 0;
  int modules = 0;
  float x0 = 0.f, x1 = 0.f;
};
bool FitTwoWidthProfile(qvcode::OnedLineDecoder& decoder, const std::vector<float>& profile, float step,
                        const std::vector<float>& x0s, const std::vector<float>& x1s, float module, uint32_t formats,
                        TwoWidthFitRead* read);

// The fit of a zone's strip along three lines, read both ways round; the
// reads that stand on the frame go to `reads`.
void FitTwoWidthStrip(qvcode::OnedLineDecoder& decoder, const ScanStrip& strip, uint32_t formats,
                      ScanLineRuns* line, std::vector<LineRead>* reads);

}  // namespace barcode_decode
}  // namespace qcx
}  // namespace quenvale
