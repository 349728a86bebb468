// Operations behind the C interface whose stages are not part of this build
// yet. Each answers kErrNotAvailable (never a success); a stage that brings
// the operation removes its body here.
#include "qcx_orvex/OrvexInner.h"

namespace quenvale {

// The synchronous road of a frame, matching side: until the matcher lands no
// frame gets a warp and nothing is stitched.
bool OrvexInner::AddNewImage(void*) { return false; }
void OrvexInner::deleteLastImg() {}

int OrvexInner::GetRunningState(RunningState* state) { return state == nullptr ? kErrNullPointer : kErrNotAvailable; }

}  // namespace quenvale

// ---- stand-ins until the synchronous matcher lands ----
// The synchronous canvas calls these two operations of the synchronous
// matcher (inner_sync_match.cpp brings the real ones and removes these).
#include "qcx_orvex/InfoOfImg.h"

namespace quenvale {

// Stand-in: no warp recalculation, so a turned scan path keeps its warps.
bool OrvexInner::RecalcWarpMatOfOverlapImg() { return false; }

// Stand-in: removes frame 1 from the frame, warp and outline lists (the
// matcher's version also drops its keypoint entry).
void OrvexInner::deleteImg() {
    if (m_infoOfImgs.size() < 2) return;
    m_infoOfImgs.erase(m_infoOfImgs.begin() + 1);
    if (m_AllWarpMatsBasedOnFirstImg.size() > 1) m_AllWarpMatsBasedOnFirstImg.erase(m_AllWarpMatsBasedOnFirstImg.begin() + 1);
    if (m_warpedImgOutlines.size() > 1) m_warpedImgOutlines.erase(m_warpedImgOutlines.begin() + 1);
    if (m_warpedImgBoundingBoxes.size() > 1) m_warpedImgBoundingBoxes.erase(m_warpedImgBoundingBoxes.begin() + 1);
    if (m_warpedImgInnerBoxes.size() > 1) m_warpedImgInnerBoxes.erase(m_warpedImgInnerBoxes.begin() + 1);
}

}  // namespace quenvale
