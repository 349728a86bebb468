// Reading GS1 DataBar Omnidirectional from the grey levels of a scan line
// where blur has flattened its narrow elements below any edge threshold.
// Every element of the symbol lies between fixed module edges: the guards,
// two finders of 15 modules and four data characters of 16 and 15 modules.
// From a pair of candidate ends the module is known to within a few
// per cent; the finders and guards alone (the characters' inner modules
// grey) place the symbol and choose the blur, then each character's every
// width pattern is blurred like the line and compared with the profile, its
// neighbours at their best. The characters are chosen together, cheapest in
// squared grey-level error, under the modulo-79 checksum the finders carry.
// A fit that the patterns do not explain well, or whose best valid text is
// hardly better than the next, reads nothing.
#pragma once

#include <utility>
#include <vector>

#include "reader/ReaderProfileFit.h"

namespace quenvale {
namespace qcx {

constexpr uint32_t kDatabarOmniFormat = 0x800u;
// Modules from the first bar (the left guard's) to the last (the right
// guard's).
constexpr int kDatabarOmniBarModules = 95;

// `profile` samples a scan line every `step` units of x; `ends` are
// candidate x of the symbol's first and last bar edge (where light runs end
// and begin), their distance giving the module. `read` gets the 14-digit
// item number, the ends fitted and a score. `nearest`, where given, is
// lowered to the best screen a searched placement reached (left as it is
// where no pair came near enough to be searched).
bool FitDatabarOmniProfile(const std::vector<float>& profile, float step,
                           const std::vector<std::pair<float, float>>& ends, ProfileFitRead* read,
                           double* nearest = nullptr);

// Valid width patterns of a data character at segment position 0, 2, 3 or
// 5 (outside characters 2841, inside ones 1597): the tests check the counts.
size_t DatabarOmniPatternCount(int position);

}  // namespace qcx
}  // namespace quenvale
