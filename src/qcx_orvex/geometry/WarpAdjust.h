// Joint refinement of a sweep's warps in the front-on plane.
//
// Each frame's warp is found from its neighbours' (a partner and an anchor
// a quarter of a frame back) and chained onto frame 0. The chain carries every
// frame's error on to the frames after it; worst are its perspective terms,
// whose error acts with the lever of the whole distance travelled since.
// The frames of a hand-held sweep along a shelf are, seen front-on, plain
// similarities (shift, roll, zoom) each with a small tilt of its own about
// its centre: AdjustSweepWarps solves for all frames at once in that model,
// with ties between frames (points of one frame and where they lie in
// another) as the measurements, a soft bound on every frame's own tilt and on
// its departure from a similarity, and frame 0's place and scale as the
// gauge. A perspective drift that the chain gathered slowly has no place in
// that model and goes; what the ties measured stays, to a fraction of a
// pixel. Ties that the chain never combined (a frame matched again by the
// frames after it) take out what one pair refinement got wrong.
//
// The problem is a band: every frame is tied to the few before it, so the
// cost per frame does not grow with the sweep.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {

struct WarpAdjustOptions {
    double linkSigmaPx = 0.3;       // measurement error of a tie's point, frame pixels
    double tiltSigma = 2.5e-5;      // own tilt of a frame, last-row terms per frame pixel from the centre
    double affineSigma = 1e-3;      // departure of a frame from a similarity (aspect, shear), relative
    int maxIterations = 50;
};

// Points of frame `placed` and where they lie in frame `reference`, both in
// their frame's pixels; indexes into the warp list of AdjustSweepWarps.
struct FrameTie {
    int placed = -1;
    int reference = -1;
    std::vector<cv::Point2d> placedPoints, referencePoints;
};

// The ties that a chain of warps itself implies between every usable frame
// and the `neighbours` usable frames before it (a 3 x 3 grid over the
// frame, those that land in the other): what the chain measured of them.
std::vector<FrameTie> TiesOfChain(const std::vector<cv::Matx33d>& contentFromFrame, const std::vector<bool>& usable,
                                  cv::Size frameSize, int neighbours);

// `contentFromFrame`: every frame's warp (frame pixels -> mosaic content
// pixels), in frame order; `usable[i]` false for frames without a warp
// (their output is left as given). `plane`: a first guess of the front-on
// plane (content pixels -> front-on pixels), such as FitFrontOnPlane gives.
// `ties`: the measurements; a tie of a frame left out is left out.
// Out: every usable frame's warp into the front-on plane (frame pixels ->
// front-on pixels), the first usable frame's place and scale as `plane`
// puts it. False (output untouched) with fewer than three usable
// frames or when the solve does not converge to finite warps.
bool AdjustSweepWarps(const std::vector<cv::Matx33d>& contentFromFrame, const std::vector<bool>& usable,
                      cv::Size frameSize, const cv::Matx33d& plane, const std::vector<FrameTie>& ties,
                      const WarpAdjustOptions& options, std::vector<cv::Matx33d>* frontOnFromFrame);

}  // namespace quenvale
