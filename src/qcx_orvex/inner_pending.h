#pragma once
// Declarations of operations that the synchronous matching calls but whose
// stages are not on this branch yet. Each is answered by a stand-in in
// inner_pending.cpp ("nothing found"). When the stage lands, its header
// replaces the matching entry here and its stand-in goes.

#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/InfoOfImg.h"

namespace quenvale {

// ---- contour and line matching of two frames (FeatureOperation.h) ----
// Stand-in: -1 (no match), lists left empty.
int FindMatchContours(InfoOfImg& firstImg, InfoOfImg& secondImg, std::vector<cv::Point2f>& matchPoints,
                      int verifyLimit, int& barcodeCornerCount, int& barcodeCenterCount,
                      std::vector<cv::Point>& barcodePoints, bool duplicatesPossible,
                      std::vector<MatchedContour>& matchedContours, bool extraVerification, int mode);
// Stand-in: chooses the first list.
void CompareMapPoints(const std::vector<std::vector<cv::Point2f>>& lists, const std::vector<int>& frameIndexes,
                      const std::vector<int>& barcodeCornerCounts, const std::vector<int>& barcodeCenterCounts,
                      int headCount, int& chosenPosition, int& chosenFrameIndex);
// Stand-in: -1, warp unchanged.
int RefineWarpMatByLines(InfoOfImg& reference, InfoOfImg& placed, QVMatrix& warp,
                         const std::vector<cv::Point2f>& matchPoints);
// Stand-in: nothing.
void FindLongLinesInImg(InfoOfImg& info);

// ---- barcode correspondence between frames (BarcodeCorrespondence.h) ----
struct NearbyBarcode {
    float distance = 0.0f;
    int index = 0;
    int reserved = 0;
};
struct BarcodeCorrespondence {
    int overlap = 0;
    int partnerIndex = -1;
    int isNearestOnly = 0;
    std::vector<NearbyBarcode> nearbyBarcodes;
    float partnerDistance = 1023.0f;
    int barcodeIndex = 0;
    int angleDifference = 0;
    unsigned char isOutsideFrame = 0;
};
struct BarcodeCorrespondenceSet {
    int meanOverlap = 0;
    int highOverlapCount = 0;
    int lowOverlapCount = 0;
    int tiltedCount = 0;
    std::vector<int> unmatchedBarcodeIndexes;
    double overlapDeviation = 0.0;
    std::vector<BarcodeCorrespondence> correspondences;
};
// Stand-in: -1, nothing appended.
int CalcWarpMatCandidatesFromBarcodes(std::vector<QVMatrix>& warps, std::vector<double>& scores,
                                      std::vector<BarcodeCorrespondenceSet>& sets, InfoOfImg& first,
                                      InfoOfImg& second, int mode, int functionalMode);

}  // namespace quenvale
