#pragma once
// Helpers shared by the source files of the contour matching of a frame pair
// (base search, windows, consistency tests, verification, the pair match).
// Not part of the features' interface.

#include <algorithm>
#include <cmath>
#include <vector>

#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace quenvale {

// The matching's own value of pi (its directions are compared with stored
// whole degrees, so the digits matter).
constexpr double kMatchPi = 3.141592653;

// Larger over smaller of two magnitudes (>= 1); infinite when one is 0.
inline double LargerOverSmaller(double a, double b) {
  a = std::abs(a);
  b = std::abs(b);
  const double lo = std::min(a, b), hi = std::max(a, b);
  return lo > 0 ? hi / lo : HUGE_VAL;
}

// Degrees folded to [0, 90]: 360 - d above 180, then 180 - d above 90.
inline double FoldTo90Degrees(double d) {
  d = std::abs(d);
  if (d > 180) d = 360 - d;
  if (d > 90) d = 180 - d;
  return d;
}

// Mean of the distance ratios of the attempt that are known (|r| >= 0.01);
// 1 when none is.
double MeanDistanceRatio(const MatchInfo& matchInfo);
// The orientation angles of the base pair's two contours, computed when
// unknown (a barcode entry from its centre towards its first corner, after
// bringing the first frame's corner order in line with the second's).
void EnsureBaseContourAngles(InfoOfImg& img1, InfoOfImg& img2, const MatchedContour& base);

// Barcode identity of two barcode descriptors: same byte length and the
// same barcode.
bool IsSameBarcodeOfContours(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2,
                             const ContourInfo& c2);
// Both descriptors on QR codes, and the two codes are different barcodes.
bool AreDifferentQrCodes(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2, const ContourInfo& c2);
// The quads of the two barcodes look alike; isStrong as the shape test says.
bool IsSimilarBarcodeShapeOfContours(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2,
                                     const ContourInfo& c2, bool& isStrong, int mode);
// Rotates the corner order of `contour` to follow `reference`.
void AlignBarcodeCorners(ContourInfo& contour, const ContourInfo& reference);

// The first frame's candidate features (CollectCandidateFeatures) for the
// base candidates of one priority entry, collected once: the bases of an
// entry share its first-frame feature, and the list stays as it was while
// no first-frame descriptor changes its exclusion mark or its centre (the
// growth of a base may mark the contours inside a matched barcode, or
// replace a cut by one elsewhere). Any such change collects the list again.
class CandidateFeatureList {
 public:
  // The list CollectCandidateFeatures gives for `base` into `out`.
  void CollectFor(InfoOfImg& img1, const MatchedContour& base, std::vector<PriorityInfo>& out);

 private:
  bool StillHolds(const InfoOfImg& img1, const MatchedContour& base) const;

  bool known_ = false;
  int baseType_ = 0, baseIndex_ = -1;
  std::vector<PriorityInfo> features_;
  // Per first-frame descriptor when collected: the exclusion mark and the centre.
  std::vector<bool> inside_;
  std::vector<cv::Point> centres_;
};

// Perimeter (point count when 0) and area (absolute polygon area when 0) of
// a descriptor.
void EnsurePerimeterAndArea(InfoOfImg& info, ContourInfo& contour);
// The minimum-area rectangle, with the longer side first (a shorter side
// moved into the second place is stored truncated).
void EnsureOrderedRotatedRect(InfoOfImg& info, ContourInfo& contour);

}  // namespace quenvale
