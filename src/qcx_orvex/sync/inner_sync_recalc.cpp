// Synchronous warp recalculation at a turn of the scan path: the newest frame
// is rematched against early frames that it overlaps again, and the warps of
// the frames in between are re-spread so that the drift accumulated along the
// way is shared out instead of showing as a seam. Warps map frame pixels into
// frame 0's pixels; outlines are canvas pixels (x preview ratio).
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "foundation/QVAssert.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/WarpMatFilter.h"

namespace quenvale {
namespace {

constexpr const char* kModule = "OrvexInner";
// Frames this close to the newest one are its ordinary partners, not a
// return of the sweep over earlier ground.
constexpr int kMinFrameGap = 16;
// Any rematch within this many frames before the newest one blocks another.
constexpr int kRecalcExclusion = 7;
constexpr double kPi = 3.1415926;

double AngleDeg(const cv::Point2f& v) { return std::atan2(v.y, v.x) * 180.0 / kPi; }

}  // namespace

bool OrvexInner::RecalcWarpMatOfOverlapImg() {
    // 1. Enough frames, and no rematch among the last few.
    QV_ASSERT(!m_infoOfImgs.empty(), kModule);
    const int n = static_cast<int>(m_infoOfImgs.size());
    if (n <= 15) return false;
    for (int i = n - 2; i >= std::max(0, n - 1 - kRecalcExclusion); --i)
        if (m_infoOfImgs[i]->m_isWarpRecalculated) return false;
    const int last = n - 1;
    if (static_cast<int>(m_AllWarpMatsBasedOnFirstImg.size()) != n || !m_AllWarpMatsBasedOnFirstImg[last] ||
        static_cast<int>(m_warpedImgOutlines.size()) < n || static_cast<int>(m_warpedImgBoundingBoxes.size()) < n)
        return false;
    InfoOfImg& lastInfo = *m_infoOfImgs[last].Get();
    if (lastInfo.Image() == nullptr) return false;

    // 2./3. Early frames that the newest one overlaps, matched by contours.
    const int scale = std::max(1, static_cast<int>(lastInfo.m_scale));
    const int areaLimit = (lastInfo.m_width / scale) * (lastInfo.m_height / scale) / 15;
    std::vector<std::vector<cv::Point2f>> lists;
    std::vector<int> frames, corners, centres;
    for (int i = 0; i <= n - 1 - kMinFrameGap; ++i) {
        if (!m_AllWarpMatsBasedOnFirstImg[i] || m_warpedImgBoundingBoxes[i].size() < 4) continue;
        if (!IsQuadsOverlappedEnough(m_warpedImgOutlines[i], m_warpedImgBoundingBoxes[i].data(),
                                     m_warpedImgOutlines[last], m_warpedImgBoundingBoxes[last].data(), 0.2))
            continue;
        InfoOfImg& earlyInfo = *m_infoOfImgs[i].Get();
        if (earlyInfo.Image() == nullptr) continue;
        for (InfoOfImg* frame : {&earlyInfo, &lastInfo}) {
            FindContoursInImg(*frame);
            FindLinesInImg(*frame);
            if (m_standardLineMode) FindLongLinesInImg(*frame);
        }
        std::vector<cv::Point2f> points;
        std::vector<cv::Point> barcodePoints;
        std::vector<MatchedContour> matched;
        int cornerCount = 0, centreCount = 0;
        if (FindMatchContours(earlyInfo, lastInfo, points, m_contourMatchParam, cornerCount, centreCount,
                              barcodePoints, m_ifExistDuplicateCode, matched, false, m_functionalMode) == -1)
            continue;
        const size_t pairs = points.size() / 2;
        const bool wideEnough =
            pairs == 5 && CalcPointSetArea(std::vector<cv::Point2f>(points.begin(), points.begin() + 5)) > areaLimit;
        if (pairs < 6 && !wideEnough) continue;
        lists.push_back(std::move(points));
        frames.push_back(i);
        corners.push_back(cornerCount);
        centres.push_back(centreCount);
    }
    // 4. The base frame and the newest frame's warp onto it.
    if (lists.empty()) return false;
    int chosen = -1, base = -1;
    std::vector<MapPointsScore> mapScores;
    CompareMapPoints(lists, frames, corners, centres, 0, chosen, base, mapScores);
    if (chosen < 0 || chosen >= static_cast<int>(lists.size()) || base < 0 || base >= last ||
        !m_AllWarpMatsBasedOnFirstImg[base])
        return false;
    const int baseScale = m_infoOfImgs[base]->m_scale;
    if (baseScale != 1)
        for (cv::Point2f& p : lists[chosen]) p *= static_cast<float>(baseScale);
    QVMatrix pairWarp(3, 3, CV_64F, cv::Scalar(0));
    int code;
    if (m_stitchingAccuracyFlag)
        code = ClacAKAZE(last, lists, chosen, base, pairWarp, true);
    else
        code = CalcFilteredWarpMat(lists[chosen], pairWarp, {});
    if (code == -1) return false;

    // 5. Plausibility: the rederived centre may not jump far, nor turn back
    //    against the direction from the base to the newest frame. Compared in
    //    canvas pixels, as the outlines are.
    const QVMatrix& baseWarp = *m_AllWarpMatsBasedOnFirstImg[base];
    std::unique_ptr<QVMatrix> rederived(MultiplyWarpMat(pairWarp, baseWarp));
    const cv::Point frameCentre(lastInfo.m_width / scale / 2, lastInfo.m_height / scale / 2);
    const cv::Point2f p = WarpPoint(*rederived, frameCentre) * m_previewImgScaleRatio;
    QV_Quad lastOutline = m_warpedImgOutlines[last];
    QV_Quad baseOutline = m_warpedImgOutlines[base];
    const cv::Point2f ct(lastOutline.GetCenter()), cb(baseOutline.GetCenter());
    const double dist = std::hypot(double(ct.x - p.x), double(ct.y - p.y));
    double turn = AngleDeg(p - cb) - AngleDeg(ct - cb);
    while (turn > 180) turn -= 360;
    while (turn < -180) turn += 360;
    const double w = lastInfo.m_width, h = lastInfo.m_height;
    if (!std::isfinite(dist) || (dist > std::min(w, h) && std::fabs(turn) > 60) || std::fabs(turn) > 120 ||
        dist > std::max(w, h) * 1.1)
        return false;

    // 6. Re-spread: frame base + 1 + k moves k / (m - 1) of the way from its
    //    old relation to the base towards the rederived one.
    const int m = n - base - 1;
    if (m <= 1) return false;
    for (int j = base + 1; j < n; ++j)
        if (!m_AllWarpMatsBasedOnFirstImg[j]) return false;
    QVMatrix inverseLast(m_AllWarpMatsBasedOnFirstImg[last]->m_mat);
    inverseLast.Invert();
    QVMatrix inverseBase(baseWarp.m_mat);
    inverseBase.Invert();
    QVMatrix towardsNew, towardsOld, blended;
    for (int k = 0; k < m; ++k) {
        QVMatrix& wj = *m_AllWarpMatsBasedOnFirstImg[base + 1 + k];
        MultiplyWarpMatInto(wj, inverseLast, towardsNew);
        MultiplyWarpMatInto(towardsNew, pairWarp, towardsNew);  // F x inverse(W_last) x W_j
        MultiplyWarpMatInto(wj, inverseBase, towardsOld);       // inverse(W_base) x W_j
        BlendWarpMats(towardsNew, double(k) / (m - 1), towardsOld, double(m - 1 - k) / (m - 1), blended);
        MultiplyWarpMatInto(blended, baseWarp, wj);
    }
    lastInfo.m_isWarpRecalculated = true;
    lastInfo.m_firstRecalculatedIndex = base;
    return true;
}

}  // namespace quenvale
