// Sub-pixel refinement of a pair warp by the frames' own pixels.
//
// Keypoint positions carry a pixel or so of noise, and a warp fitted on a
// few dozen of them wanders by as much; chained frame after frame along a
// sweep, those errors add up. Here textured patches of frame 2 are found again
// in frame 1 by normalised cross-correlation near where the warp puts them,
// to a tenth of a pixel, and the warp is refitted on those positions.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "qcx_orvex/AKAZE-opencv/PatchCorrelation.h"

namespace quenvale {

// Patch correspondences: frame-2 patch centres and where they lie in frame 1.
struct PatchMatches {
    std::vector<cv::Point2f> from, to;
};

// The grey image the refinement works on: the image itself when it has one
// channel, else its grey copy (three channels, blue first).
cv::Mat RefinementGrey(const cv::Mat& image);

// Point carried by a 3x3 homography, in double precision.
cv::Point2d ApplyHomography(const cv::Matx33d& h, const cv::Point2d& p);

enum class PatchRefinement {
    kRefined,       // the warp was refined
    kUnseen,        // too little texture, or overlap, to tell: the warp is kept
    kContradicted,  // frame 2's texture is not where the warp puts it in frame 1
};

// Refines `warp` (3x3, frame-2 pixels onto frame-1 pixels; CV_64F or CV_32F,
// kept in its type) from the images of both frames (8-bit, one or three
// channels; a grey image is used as it is, so a caller that refines against
// one frame often keeps its grey image). The warp is replaced only when enough patches agree on the
// refined one (kRefined), and `matches` (when given) then receives those
// patches. The refined warp is a homography.
PatchRefinement RefinePairWarpByPatches(const cv::Mat& image1, const cv::Mat& image2, cv::Mat& warp,
                                        PatchMatches* matches = nullptr);

// Frame 2 of refinements against several frames: its grey image, the
// centres of its textured patches and the patches prepared for correlation,
// found once.
class PatchFrame {
public:
    // 8-bit, one or three channels; any other image has no patches.
    explicit PatchFrame(const cv::Mat& image);
    // The image itself for a grey image, else its grey copy.
    const cv::Mat& Grey() const { return m_grey; }
    const std::vector<cv::Point>& Centres() const { return m_centres; }
    // One per centre.
    const std::vector<CorrelationPatch>& Patches() const { return m_patches; }

private:
    cv::Mat m_grey;
    std::vector<cv::Point> m_centres;
    std::vector<CorrelationPatch> m_patches;
};

// As above with frame 2 prepared. `closeStart`: the warp is known to lie
// within a pixel or two, and only the fine pass runs (it never reports
// kContradicted then).
PatchRefinement RefinePairWarpByPatches(const cv::Mat& image1, const PatchFrame& frame2, cv::Mat& warp,
                                        bool closeStart, PatchMatches* matches = nullptr);

// Homography carrying `matches.from` onto `matches.to`: a robust fit, then
// least squares on the pairs within `inlierPx` of it. Empty when fewer than
// a dozen pairs agree.
cv::Mat FitHomographyToPatches(PatchMatches matches, double inlierPx);

}  // namespace quenvale
