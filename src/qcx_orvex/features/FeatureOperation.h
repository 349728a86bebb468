#pragma once
// Contour, cut and line features of a frame, computed on its InfoOfImg.
//
// The matching of a frame pair (match/FeatureOperation_match.h) first calls
// FindContoursInImg and FindLinesInImg on both frames, then
// ClacContourPriorityInImg and CutEdgeContours. Each frame is worked on by one thread at a time (the
// matcher that claimed it), so nothing here locks.
//
// Coordinates are feature coordinates: w = m_width / m_scale and
// h = m_height / m_scale of the frame.
//
// Descriptors live in a vector that the cuts append to: never hold a
// ContourInfo& across a call that may cut (CutEdgeContours,
// MatchAndCutEdgeContour, CutEdgeContoursInner); keep indexes instead.

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QV_Quad.h"
#include "qcx_orvex/features/ContourInfo.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// The reader's barcode format bits that the contour features group.
constexpr int kLinearBarcodeFormats = 0x3FF;  // Code 39 .. Industrial 2 of 5, not Code 39 Extended
constexpr int kPdf417Format = 0x2000000;
constexpr int kQrCodeFormat = 0x4000000;

// --- contour descriptors of a frame -----------------------------------------

// Builds m_contourInfos once per frame (later calls do nothing): one
// descriptor per usable contour of m_contours, then one per decoded barcode
// not yet tied to another frame.
void FindContoursInImg(InfoOfImg& info);

// Rebuilds m_priorityInfos (one entry per descriptor and per line corner,
// highest priority first); completes the descriptors' perimeter, area and
// rough centre on the way.
void ClacContourPriorityInImg(InfoOfImg& info);

// Marks isInsideOtherContour on every descriptor whose rough centre lies in
// the quad of descriptor index1 of img1 (and index2 of img2) when that one is
// a barcode entry.
void MarkContoursInsideMatchedPair(InfoOfImg& img1, int index1, InfoOfImg& img2, int index2);

// The points of a descriptor: its contour in m_contours, or an empty list
// (barcode and cut entries, or a contourID that names no contour).
const std::vector<cv::Point>& GetContourPoints(const InfoOfImg& info, const ContourInfo& contour);

// Sum of the four edge lengths, rounded half away from zero.
int GetQuadPerimeter(QV_Quad& quad);
// The point lies inside the quad or on its boundary (within 1 pixel of an
// edge's line and inside that edge's box). Corners clockwise on screen.
bool IsPointInQuad(QV_Quad& quad, const cv::Point& point);

// Orders; sort with std::stable_sort so that equal keys keep their order.
inline bool ComparePriorityDescending(const PriorityInfo& a, const PriorityInfo& b) {
  return a.priority > b.priority;
}
// Records whose first member is a double, smallest first.
template <typename Record>
bool ComparePriorityAscending(const Record& a, const Record& b) {
  return a.rate < b.rate;
}
template <>
inline bool ComparePriorityAscending<PriorityInfo>(const PriorityInfo& a, const PriorityInfo& b) {
  return a.priority < b.priority;
}
// Records with a float `score`, smallest first.
template <typename Record>
bool CompareCandidateScoreAscending(const Record& a, const Record& b) {
  return a.score < b.score;
}

// --- edge-contour cutting -----------------------------------------------------

// The pieces that the cuts of one frame pair cut, with what was measured on
// them, for the rest of that pair's matching: the verification asks for the
// same cut again for every base it grows and every scale step of its
// window, and the same two contours cut to the same strips give the same
// pieces each time. Only for the frames of one pair, while their contours
// (m_contours) stay as they are.
class CutMeasures {
 public:
  struct Pieces;
  CutMeasures();
  ~CutMeasures();
  CutMeasures(const CutMeasures&) = delete;
  CutMeasures& operator=(const CutMeasures&) = delete;
  // The entry of contour contourA of a cut to windowA (exclusive bounds xLo,
  // xHi, yLo, yHi) and contourB of b cut to windowB, new and empty if there
  // is none yet; `isNew` tells which.
  Pieces& Of(const InfoOfImg& a, int contourA, const int windowA[4], const InfoOfImg& b, int contourB,
             const int windowB[4], bool& isNew);

 private:
  std::vector<std::unique_ptr<Pieces>> m_pieces;
};

// Clears the edge-match marks (cut descriptors keep theirs), then pairs and
// cuts edge contours first -> second, then second -> first. `measures`, if
// given, keeps the pieces for the pair's later cuts.
void CutEdgeContours(InfoOfImg& first, InfoOfImg& second, CutMeasures* measures = nullptr);
// Pairs each uncut edge contour of a with the best-fitting contour of b and
// cuts the good pairs.
void MatchAndCutEdgeContour(InfoOfImg& a, InfoOfImg& b, CutMeasures* measures = nullptr);
// Cuts descriptor indexA of a and indexB of b to a common strip. -1: no cut
// attempted; 1000: a test failed (nothing appended); else the Hu distance
// (method 2) of the pieces, new descriptors appended when below threshold
// (|threshold| < 0.001 picks one from the piece's size). A distance not
// below threshold is returned before the elongation test: nothing is
// appended either way. With `measures`, pieces cut before for the pair are
// taken from there.
double CutEdgeContoursInner(InfoOfImg& a, int indexA, InfoOfImg& b, int indexB, double threshold,
                            CutMeasures* measures = nullptr);

// minX, maxX, minY, maxY of a non-empty contour (an empty one gives zeros).
void GetBoundingBoxOfContour(const std::vector<cv::Point>& contour, int box[4]);
// minX, maxX, minY, maxY of four float corners x1, y1 .. x4, y4.
void GetBoundingBoxOfCorners(const float corners[8], std::vector<float>& box);

// --- line segments and corners -------------------------------------------------

// Builds m_lineInfos and m_lineCornerInfos from m_lineSegments on the first
// call; every later call gives back the lists as built, all marks cleared,
// so that every pair starts with unmarked lines and corners. Nothing when
// the frame has no segment list.
void FindLinesInImg(InfoOfImg& info);


// ==== long lines and line-based warp refinement ==============================

// Builds m_longLines once (while m_horizontalLongLineCount is -1): the
// reader segments of at least min(w, h) / 8 that run within 3 degrees of
// horizontal or vertical, away from the 5-pixel border strip and not through
// a barcode quad, thinned to one line per 3 pixels; horizontals first
// (x1 <= x2, by y1), then verticals (y1 <= y2, by x1). Feature coordinates.
// Nothing when the frame has no segment list.
void FindLongLinesInImg(InfoOfImg& info);

// Mean grey levels on the two sides of a long line at its midpoint (image
// pixels): left and right of a vertical line over rows my-2..my+2 and up to
// 5 columns, above and below a horizontal one likewise. A one-channel image
// is read as it is; a colour image as (15 B + 75 G + 38 R) >> 7. Both 0
// when a window is empty (the midpoint at the image border or outside it).
void CalcLineSideGrey(const QVMatrix& image, const cv::Point& midpoint, bool isVertical, int grey[2]);

// Corrects rows 0 and 1 of `warp` (3x3 or 2x3 CV_64F, frame pixels of
// `placed` -> frame pixels of `reference`) towards the robust mean of affine
// estimates built from points on long lines matched between the two frames.
// `matchPoints`: the placed frame's n points, then the reference frame's n,
// frame pixels. Both frames need FindLongLinesInImg first. Returns 1 when
// the warp was blended, -1 (warp unchanged) when a frame has no image, the
// list holds fewer than 8 points or no estimate could be built.
int RefineWarpMatByLines(InfoOfImg& reference, InfoOfImg& placed, QVMatrix& warp,
                         const std::vector<cv::Point2f>& matchPoints);

// ==== end of long lines =======================================================

}  // namespace quenvale
