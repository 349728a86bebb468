#pragma once
// Contour, cut and line features of a frame, computed on its InfoOfImg.
//
// The matching of a frame pair first calls FindContoursInImg and
// FindLinesInImg on both frames, then ClacContourPriorityInImg and
// CutEdgeContours. Each frame is worked on by one thread at a time (the
// matcher that claimed it), so nothing here locks.
//
// Coordinates are feature coordinates: w = m_width / m_scale and
// h = m_height / m_scale of the frame.
//
// Descriptors live in a vector that the cuts append to: never hold a
// ContourInfo& across a call that may cut (CutEdgeContours,
// MatchAndCutEdgeContour, CutEdgeContoursInner); keep indexes instead.

#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QV_Quad.h"
#include "qcx_orvex/ContourInfo.h"
#include "qcx_orvex/InfoOfImg.h"

namespace quenvale {

struct MatchInfo;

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

// Spacing-weighted priority of a candidate feature of the first frame against
// the first-frame points already matched; writes out.priority and out.type
// (0 priority: the candidate lies too close to a matched point).
void CalcSpacingPriority(const MatchInfo& matchInfo, InfoOfImg& img1, const PriorityInfo& candidate,
                         PriorityInfo& out);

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

// Clears the edge-match marks (cut descriptors keep theirs), then pairs and
// cuts edge contours first -> second, then second -> first.
void CutEdgeContours(InfoOfImg& first, InfoOfImg& second);
// Pairs each uncut edge contour of a with the best-fitting contour of b and
// cuts the good pairs.
void MatchAndCutEdgeContour(InfoOfImg& a, InfoOfImg& b);
// Cuts descriptor indexA of a and indexB of b to a common strip. -1: no cut
// attempted; 1000: a test failed (nothing appended); else the Hu distance
// (method 2) of the pieces, new descriptors appended when below threshold
// (|threshold| < 0.001 picks one from the piece's size). A distance not
// below threshold is returned before the elongation test: nothing is
// appended either way.
double CutEdgeContoursInner(InfoOfImg& a, int indexA, InfoOfImg& b, int indexB, double threshold);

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


// --- contour and line matching of a frame pair ---------------------------------
//
// img1 is the reference frame, img2 the frame being placed. Windows are
// {yMin, yMax, xMin, xMax} in img2 feature coordinates.

// Candidate base pairs in img2 for one priority entry of img1 (type 1 or 2);
// 1 when at least one was found, -1 otherwise.
int FindFisrtBaseContour(InfoOfImg& img1, const PriorityInfo& priorityInfo, InfoOfImg& img2,
                         std::vector<MatchedContour>& candidates, std::vector<double>& distances, int mode);

// The first frame's features to try against the attempt's base, best first.
void CollectCandidateFeatures(InfoOfImg& img1, const MatchInfo& matchInfo, std::vector<PriorityInfo>& candidateFeatures,
                              int baseIndex);
bool ArePointsWellSpaced(const std::vector<cv::Point>& points, int width, int height);
bool ArePointsNearlyCollinear(const std::vector<cv::Point>& points);
// Mean of the directions (degrees), each brought within 180 of the first so
// that 359 and 1 average to 0, not 180; the result in [0, 360).
double MeanDirectionDegrees(const std::vector<double>& directions);
// Where the img1 feature at point1 (offset dx, dy from the base point)
// should lie in img2; 1 when a window was written, 0 without pairs.
int PredictSearchWindow(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const cv::Point& point1,
                        const cv::Point& base2, int dx, int dy, int halfWidth, int halfHeight, int window[4]);
void CalcScaledSearchWindow(const cv::Point& point, const cv::Point& centre, int step, float& scale, int halfWidth,
                            int halfHeight, int& yMin, int& yMax, int& xMin, int& xMax);
// Raises the attempt's mismatchScore when a large img1 feature predicted at
// centerInImg2 (img2 feature coordinates) has nothing similar there.
void AddMissingFeaturePenalty(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const PriorityInfo& feature,
                              const cv::Point& base2, const std::vector<cv::Point>& pointsOfImg1,
                              const cv::Point& centerInImg2, int mode);

// Pair consistency tests; the score outputs are lower-is-better.
bool CheckPolylineStep(const MatchInfo& candidateMatch, const cv::Point& point2, float len1, int dir1, int turn1,
                       double expectedLen2, int mode);
bool IsSimilarContour(InfoOfImg& img1, InfoOfImg& img2, ContourInfo& c1, ContourInfo& c2);
bool CheckLineCornerPair(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const LineCornerInfo& k1,
                         const LineCornerInfo& k2, double& score);
bool CheckLinePair(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo, const LineInfo& l1, const LineInfo& l2,
                   double& score);

// Grows the base pair in matchInfo into a full match; 1 when it holds at
// least matchedPairNeedToFind pairs. The three outputs are set on every
// return.
int VerifyContour(MatchInfo& matchInfo, std::vector<PriorityInfo>& candidateFeatures, InfoOfImg& img1, InfoOfImg& img2,
                  int matchedPairNeedToFind, int& verifyNumberOut, int& matchTimesOut, double& meanRateOut,
                  bool duplicateCodes, bool templateCheck, int mode);

// Matches the frame being placed (secondImg) against the reference frame
// (firstImg). matchPoints gets n points of secondImg, then their n
// counterparts in firstImg (feature coordinates). 1 when the final list
// holds at least 4 pairs, else -1.
int FindMatchContours(InfoOfImg& firstImg, InfoOfImg& secondImg, std::vector<cv::Point2f>& matchPoints,
                      int verifyLimit, int& barcodeCornerCount, int& barcodeCenterCount,
                      std::vector<cv::Point>& barcodePoints, bool duplicatesPossible,
                      std::vector<MatchedContour>& matchedContours, bool extraVerification, int mode);
// Geometric filter of a grown list (may remove entries); true when it passes.
bool GetMatchPointsFromMatchInfo(InfoOfImg& img1, InfoOfImg& img2, std::vector<MatchedContour>& matchedContours);
// Removes repeated segment pairs (same end points in the same order, keyed
// by the first list, then by the second).
void RemoveDuplicateContourLines(std::vector<QV_ContourLine>& lines1, std::vector<QV_ContourLine>& lines2);

struct MapPointsScore {
  int value = 0;       // larger is better
  int position = 0;    // in the lists given
  int frameIndex = 0;  // candidate frame
  int barcodePairs = 0;
};
// Picks the earlier frame to map a new frame to from one match-point list
// per candidate frame. Lists of fewer than 2 pairs are not candidates;
// chosenPosition and chosenFrameIndex stay -1 when none is.
void CompareMapPoints(const std::vector<std::vector<cv::Point2f>>& pointLists, const std::vector<int>& frameIndexes,
                      const std::vector<int>& barcodeCornerCounts, const std::vector<int>& barcodeCenterCounts,
                      int headCount, int& chosenPosition, int& chosenFrameIndex, std::vector<MapPointsScore>& scores);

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
