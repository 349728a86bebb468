// The switch between the processor's widest vector paths and the plain ones
// that the line detector's gradients, its pixel order and its two-fifths
// scaling share.
#pragma once

namespace quenvale {
namespace qcx {

// Whether the gradients and the pixel order take the processor's widest
// vector paths where it has them (the default), or the plain ones: the same segments either
// way, which the tests check on both.
void UseWideSegmentVectors(bool wide);
// Whether they are taken now: the processor has them, and they are not turned off.
bool WideSegmentVectors();

}  // namespace qcx
}  // namespace quenvale
