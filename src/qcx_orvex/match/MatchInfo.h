#pragma once
// The state of one attempt to match two frames: the feature pairs found so
// far, the geometry derived from them, and the scores by which competing
// attempts are compared.
//
// The point of a pair in a frame is the contour's center_accurate (type 1)
// or the corner's crossing (type 2); line pairs (type 3) have no point. The
// first pair is the base pair.

#include <array>
#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QV_LineSegment.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// An attempt holds at most this many pairs.
constexpr int kMaxMatchPairs = 15;
constexpr double kUnknownPairAngle = 1000.0;

struct MatchInfo {
  std::vector<MatchedContour> matchContours;  // in acceptance order; [0] is the base
  // First-frame points of the spacing and straightness tests.
  std::vector<cv::Point> pointsOfImg1;
  int nextFeatureIndex = 0;  // set by whoever creates the attempt
  // Per pair j >= 1: direction (degrees, [0, 360)) from the base point to
  // the pair's point in each frame, and the ratio of the two distances.
  std::array<double, kMaxMatchPairs> anglesInImg1;
  std::array<double, kMaxMatchPairs> anglesInImg2;
  std::array<double, kMaxMatchPairs> distanceRatios;
  double meanScale = 1.0;
  // Points of the contour and corner pairs, in pair order; equal lengths.
  std::vector<cv::Point> matchPointOfImg1;
  std::vector<cv::Point> matchPointOfImg2;
  // Polylines through consecutive match points; equal lengths.
  std::vector<QV_LineSegmentEnhanced> linesOfImg1;
  std::vector<QV_LineSegmentEnhanced> linesOfImg2;
  double sumMatchRate = 0.0;
  double meanMatchRate = 0.0;
  double mismatchScore = 0.0;  // lower is better
  int matchTimes = 0;
  int verifyNumber = 0;

  MatchInfo() {
    anglesInImg1.fill(kUnknownPairAngle);
    anglesInImg2.fill(kUnknownPairAngle);
    distanceRatios.fill(0.0);
  }
};

// A counterpart of one feature: {rate or score, second-frame index,
// first-frame index}.
struct CandidatePair {
  double rate = 0.0;
  int indexInImg2 = 0;
  int indexInImg1 = 0;
};

// The point of feature `index` of the given type in a frame (contour centres
// computed on demand unless built from a barcode). False for line features
// and indexes out of range.
bool GetFeaturePoint(InfoOfImg& info, int type, int index, cv::Point& point);

// First-frame points of the pairs, and the base points of both frames.
void GetBasePointsOfMatch(const MatchInfo& matchInfo, InfoOfImg& img1, InfoOfImg& img2,
                          std::vector<cv::Point>& points1, cv::Point& base1, cv::Point& base2);
// Fills the not yet computed angle and ratio entries of the attempt.
void CalcPairAnglesFromBase(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo);
// Weight (negative) of pair matchIndex; larger features weigh more.
double CalcPairWeight(const InfoOfImg& img1, const InfoOfImg& img2, const std::vector<MatchedContour>& matchContours,
                      int matchIndex);
// Makes the isMatched flags of both frames reflect exactly this attempt.
void MarkUsedFeatures(InfoOfImg& img1, InfoOfImg& img2, const MatchInfo& matchInfo);
// Appends the match points and polyline segments of pairs added since the
// last call.
void UpdateMatchPolylines(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo);
// Appends to candidateMatchs a sibling of attempt sourceIndex whose last pair
// is replaced by entry `alternative` of contourCandidates (type 1) or
// cornerCandidates (type 2).
void AddAlternativeCandidate(const InfoOfImg& img1, const InfoOfImg& img2,
                             const std::vector<CandidatePair>& contourCandidates,
                             const std::vector<CandidatePair>& cornerCandidates, std::vector<cv::Point> points1,
                             std::vector<MatchInfo>& candidateMatchs, MatchedContour& pair, int sourceIndex,
                             int position, int alternative, int type);

}  // namespace quenvale
