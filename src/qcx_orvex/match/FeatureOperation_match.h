#pragma once
// The contour and line matching of a frame pair, on the features that
// FeatureOperation.h builds for each frame.
//
// img1 is the reference frame, img2 the frame being placed. Windows are
// {yMin, yMax, xMin, xMax} in img2 feature coordinates.

#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QV_LineSegment.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

struct MatchInfo;

// Spacing-weighted priority of a candidate feature of the first frame against
// the first-frame points already matched; writes out.priority and out.type
// (0 priority: the candidate lies too close to a matched point).
void CalcSpacingPriority(const MatchInfo& matchInfo, InfoOfImg& img1, const PriorityInfo& candidate,
                         PriorityInfo& out);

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
// return. `cuts`, if given, holds the pair's cut pieces (CutMeasures).
int VerifyContour(MatchInfo& matchInfo, std::vector<PriorityInfo>& candidateFeatures, InfoOfImg& img1, InfoOfImg& img2,
                  int matchedPairNeedToFind, int& verifyNumberOut, int& matchTimesOut, double& meanRateOut,
                  bool duplicateCodes, bool templateCheck, int mode, CutMeasures* cuts = nullptr);

// Matches the frame being placed (secondImg) against the reference frame
// (firstImg). matchPoints gets n points of secondImg, then their n
// counterparts in firstImg (feature coordinates). 1 when the final list
// holds at least 4 pairs, else -1. Both frames' contour, line and priority
// lists are left as they were: a frame is matched against several partners,
// and each pair's outcome depends on the two frames' features alone, not on
// the pairs they met before nor on their order (the threaded road matches a
// frame's pairs in whatever order its matchers take them). The cut strips of
// a match are copied into matchedContours, so nothing read later points at
// the descriptors the matching appended.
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

}  // namespace quenvale
