// Operations behind the C interface whose stages are not part of this build
// yet. Each answers kErrNotAvailable (never a success); a stage that brings
// the operation removes its body here.
#include "qcx_orvex/OrvexInner.h"

namespace quenvale {

int OrvexInner::GetRunningState(RunningState* state) { return state == nullptr ? kErrNullPointer : kErrNotAvailable; }

}  // namespace quenvale

// ---- stand-ins for the synchronous matching (declared in inner_pending.h) ----
// Each answers "nothing found", so the synchronous matching falls back to
// its keypoint road. Remove each when its stage lands.
#include <algorithm>

#include "qcx_orvex/inner_pending.h"

namespace quenvale {

int FindMatchContours(InfoOfImg&, InfoOfImg&, std::vector<cv::Point2f>& matchPoints, int, int& barcodeCornerCount,
                      int& barcodeCenterCount, std::vector<cv::Point>& barcodePoints, bool,
                      std::vector<MatchedContour>& matchedContours, bool, int) {
    matchPoints.clear();
    barcodePoints.clear();
    matchedContours.clear();
    barcodeCornerCount = 0;
    barcodeCenterCount = 0;
    return -1;
}

void CompareMapPoints(const std::vector<std::vector<cv::Point2f>>& lists, const std::vector<int>& frameIndexes,
                      const std::vector<int>&, const std::vector<int>&, int, int& chosenPosition,
                      int& chosenFrameIndex) {
    chosenPosition = lists.empty() ? -1 : 0;
    chosenFrameIndex = frameIndexes.empty() ? -1 : frameIndexes[0];
}

}  // namespace quenvale
