#pragma once
// Declarations of operations that the synchronous matching calls but whose
// stage (the contour matching of two frames) is not on this branch yet. Each is answered by a stand-in in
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

}  // namespace quenvale
