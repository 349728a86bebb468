#pragma once
// Module positions of the orientation groups of a MaxiCode symbol (33 rows
// of hexagonal modules, odd rows shifted half a module to the right, the
// finder rings about column 14, row 16): six anchor modules six module
// widths from the centre, one every 60 degrees, and for each anchor three of
// its neighbours.

#include <cstdint>

namespace qvcode {
namespace maxicode {

struct MaxiCodePoint {
  int32_t x;  // module column, 0 at the left
  int32_t y;  // module row, 0 at the top
};

constexpr int kMaxiCodeOrientationGroups = 6;
// Upper left, upper right, right, lower right, lower left, left.
extern const MaxiCodePoint MaxiCodeOrientationAnchors[kMaxiCodeOrientationGroups];
// Six groups of four: the group's anchor, then three neighbouring modules.
extern const MaxiCodePoint MaxiCodeOrientationPoints[4 * kMaxiCodeOrientationGroups];

}  // namespace maxicode
}  // namespace qvcode
