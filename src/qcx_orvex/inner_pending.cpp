// Operations behind the C interface whose stages are not part of this build
// yet. Each answers kErrNotAvailable (never a success); a stage that brings
// the operation removes its body here.
#include "qcx_orvex/OrvexInner.h"

namespace quenvale {

int OrvexInner::StartOrvexStitchingByBuffer(int, int, int, int) { return kErrNotAvailable; }
int OrvexInner::StartOrvexStitchingByFile() { return kErrNotAvailable; }
int OrvexInner::AppendNewFrameByBuffer(const unsigned char*, int) { return kErrNotAvailable; }
int OrvexInner::AppendNewFrameByFile(const char*, int) { return kErrNotAvailable; }

int OrvexInner::GetFinalResults(OrvexResultArray** results) {
    return results == nullptr ? kErrNullPointer : kErrNotAvailable;
}
int OrvexInner::GetRunningState(RunningState* state) { return state == nullptr ? kErrNullPointer : kErrNotAvailable; }

int GetCompleteResultImage(OrvexResult* result, QVBitmap** image) {
    return result == nullptr || image == nullptr ? kErrNullPointer : kErrNotAvailable;
}

}  // namespace quenvale

// ---- stand-ins for the synchronous matching (declared in inner_pending.h) ----
// Each answers "nothing found", so the synchronous matching falls back to
// its keypoint road. Remove each when its stage lands.
#include <algorithm>

#include "foundation/QV_Quad.h"
#include "qcx_orvex/Tools.h"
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

int RefineWarpMatByLines(InfoOfImg&, InfoOfImg&, QVMatrix&, const std::vector<cv::Point2f>&) { return -1; }

void FindLongLinesInImg(InfoOfImg&) {}

int CalcWarpMatCandidatesFromBarcodes(std::vector<QVMatrix>&, std::vector<double>&,
                                      std::vector<BarcodeCorrespondenceSet>&, InfoOfImg&, InfoOfImg&, int, int) {
    return -1;
}

// Stand-in of the synchronous canvas's outline step: the frame's corners
// carried by its warp and the scale (canvas pixels), their box, and the box
// itself as the inner box.
void OrvexInner::CalcWarpedOutlineOfImg(int index, float scale) {
    if (index < 0 || index >= static_cast<int>(m_AllWarpMatsBasedOnFirstImg.size()) ||
        !m_AllWarpMatsBasedOnFirstImg[index] || index >= static_cast<int>(m_infoOfImgs.size()))
        return;
    const InfoOfImg& info = *m_infoOfImgs[index].Get();
    cv::Point2f corners[4];
    WarpImageCorners(info.m_width, info.m_height, *m_AllWarpMatsBasedOnFirstImg[index], corners);
    cv::Point quadCorners[4];
    for (int k = 0; k < 4; ++k)
        quadCorners[k] = cv::Point(static_cast<int>(corners[k].x * scale), static_cast<int>(corners[k].y * scale));
    std::vector<int> box{quadCorners[0].x, quadCorners[0].x, quadCorners[0].y, quadCorners[0].y};
    for (const cv::Point& c : quadCorners) {
        box[0] = std::min(box[0], c.x);
        box[1] = std::max(box[1], c.x);
        box[2] = std::min(box[2], c.y);
        box[3] = std::max(box[3], c.y);
    }
    auto place = [index](auto& list, const auto& value) {
        if (static_cast<int>(list.size()) <= index) list.resize(index + 1);
        list[index] = value;
    };
    place(m_warpedImgOutlines, QV_Quad(quadCorners));
    place(m_warpedImgBoundingBoxes, box);
    place(m_warpedImgInnerBoxes, box);
}

}  // namespace quenvale
