// The placement of a frame on its partner: the order in which the warp is
// sought (matched points, the frames' measured shift, keypoints) and when
// the frames' own pixels confirm it. Both roads place every frame by this
// one sequence; each supplies the steps on its own records.
#pragma once

#include <functional>

#include <opencv2/core.hpp>

#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// The steps of one placement. Each making step leaves the pair warp of the
// road (placed frame onto the partner) and returns false where it finds
// none; an empty step is skipped. `refine` refines the warp last made by
// the frames' pixels: false where they contradict it, `changed` where it
// moved the warp (a warp left as it was found too few patches to tell).
struct FramePlacementSteps {
    std::function<bool()> byPoints;     // the matched points alone; empty without a match
    std::function<bool()> byShift;      // the frames' shift, measured
    std::function<bool()> byKeypoints;  // keypoints (around the matched points, where there are any)
    std::function<bool(bool& changed)> refine;
    // Where the keypoints find no warp, the matched points' warp is taken.
    bool pointsAfterKeypoints = true;
};

enum class FramePlacement {
    kNone,       // no warp, or one the pixels contradict
    kConfirmed,  // the matched points' or the shift's warp, moved by the pixels
    kRefined,    // the last road's warp, refined where the pixels could tell
};

// With `accurate` (StitchingAccuracy): the matched points alone, then the
// shift, each kept only where the pixels move it; then keypoints (or the
// matched points where they find none), refined. Without: the matched
// points, refined.
FramePlacement PlaceFrameOnPartner(const FramePlacementSteps& steps, bool accurate);

// The pair warp (frame pixels of `placed` onto those of `partner`) of a pure
// shift measured by phase correlation of the reduced grey images; false
// without a clear peak. Camera roll and zoom are left to the pixel
// refinement, which starts from this warp. The reduced images are kept on
// the frames (the next frame's shift is measured against them); the caller
// holds both frames.
bool MeasureFrameShift(InfoOfImg& partner, InfoOfImg& placed, cv::Matx33d& pairWarp);

}  // namespace quenvale
