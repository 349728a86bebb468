// The plane a mosaic is handed out in: the shelf seen front-on.
//
// A sweep's warps carry every frame into the mosaic (frame 0's image plane,
// scaled). Frame 0's own tilt, and the tilt that the chain of pair warps
// gathers, then make the mosaic a perspective view of the shelf whose scale
// changes along the sweep. A hand-held camera tilts a little either way from
// frame to frame, so the plane in which the frames come closest to plain
// similarities (shift, roll, zoom) is the shelf seen front-on: FitFrontOnPlane
// finds the one homography that carries the mosaic there, with the first
// frames' scale and place kept, so that preview and result scales hold.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace quenvale {

// Homography P (mosaic pixels -> front-on pixels) that makes P * W_i as close
// to a similarity as the frames allow, over every warp W_i (frame pixels ->
// mosaic pixels) of `mosaicFromFrame`: Gauss-Newton with a Huber loss on the
// corners and centre of every frame (frames of `frameSize`), the first
// usable frame counting as 30 frames less one per ten frames of the sweep (at
// least as one): over a short sweep frame 0's plane stays, over a long one the
// path decides. P keeps the place and scale of the first
// frames. Warps that are not finite or fold a
// frame are left out. Identity, and false, with fewer than three usable
// frames or when the fit does not settle.
bool FitFrontOnPlane(const std::vector<cv::Matx33d>& mosaicFromFrame, cv::Size frameSize, cv::Matx33d* plane);

// The axis-parallel box (x0, y0, x1, y1, not rounded) of `points` carried by
// `h`; false when a point falls at or behind the horizon.
bool MapBounds(const cv::Matx33d& h, const std::vector<cv::Point2d>& points, cv::Vec4d* box);

// The front-on view a result is handed out in, planned from the outlines of
// its frames in content pixels (the corners (0, 0), (w, 0), (w, h), (0, h) of
// frames of `frameSize`, carried by their warps). Both roads plan their
// results' view with it. The frames' warps are refined jointly in the
// front-on plane (AdjustSweepWarps); the view then carries every part of the
// mosaic by the refined warp of the frame painted there: a mesh of nodes
// kViewMeshStep result pixels apart, each reading the content point that its
// frame puts there, bilinear in between. `resultFromContent` is the one plane
// that comes closest (FitFrontOnPlane), shifted so that the frames' box starts
// at (0, 0); without a refinement it is the whole view. Without a plane (too
// few frames, or one that would enlarge the result more than four times) the
// view is the outlines' box itself.
constexpr int kViewMeshStep = 32;
struct FrontOnView {
    cv::Matx33d resultFromContent = cv::Matx33d::eye();
    cv::Size size;
    bool isFrontOn = false;  // the plane differs from a plain shift
    // The mesh (empty without a refinement): nodes row by row, `meshNodes`
    // columns x rows; per node the content point it reads and the frame
    // painted there, an index into `frameResultFromContent`.
    cv::Size meshNodes;
    std::vector<cv::Point2d> contentAtNode;
    std::vector<int> frameAtNode;
    std::vector<cv::Matx33d> frameResultFromContent;
    // Per warp the view was planned from, in that order, its refined warp
    // (frame pixels -> result pixels); a zero matrix for a frame left out,
    // empty without the mesh.
    std::vector<cv::Matx33d> resultFromFrame;
};
bool PlanFrontOnView(const std::vector<std::array<cv::Point2d, 4>>& outlines, cv::Size frameSize, FrontOnView* view);
// The same from the frames' warps themselves (frame pixels -> content
// pixels), which carry what the matching measured to a fraction of a pixel
// where whole-pixel outlines lose it; frames whose warp folds them are left out.
bool PlanFrontOnViewOfWarps(const std::vector<cv::Matx33d>& contentFromFrame, cv::Size frameSize, FrontOnView* view);

// Carries a point by the view (by the refined warp of the frame painted
// where it lands): nearest pixel, held to the int range.
cv::Point MapIntoView(const FrontOnView& view, const cv::Point& p);

// Carries a point of frame `frame` (an index into the warps the view was
// planned from; frame pixels) by that frame's refined warp: nearest pixel,
// held to the int range. False when the frame has no refined warp.
bool MapFramePointIntoView(const FrontOnView& view, size_t frame, const cv::Point2d& p, cv::Point* out);

// Paints `dest` with `source` seen through the view: dest pixel (x, y) is
// result pixel (x, y) + destOrigin, `contentFromSource` carries source pixels
// into the view's content pixels. Bilinear, `fill` where the source has
// nothing; tiled like WarpImageIntoPlane.
void WarpImageIntoView(const cv::Mat& source, const cv::Matx33d& contentFromSource, const FrontOnView& view,
                       cv::Point destOrigin, cv::Mat& dest, const cv::Scalar& fill = cv::Scalar::all(0));

// Paints `dest` (already sized and typed as `source`) with `source` seen
// through `destFromSource`, bilinear, `fill` where the source has nothing.
// Works in tiles of the destination, each reading only the part of the source
// it needs, so that neither side's size is bounded by the resampler's
// coordinate range and nothing of the size of either is allocated.
void WarpImageIntoPlane(const cv::Mat& source, const cv::Matx33d& destFromSource, cv::Mat& dest,
                        const cv::Scalar& fill = cv::Scalar::all(0));

}  // namespace quenvale
