// Warp recalculation on the threaded road. Contour matching links each frame
// to a near partner, so errors add up along a sweep; where the sweep turns
// back over frames it saw long ago, the turning frame is rematched against
// those frames and the warps between the new base and it are re-spread, so
// that the drift is shared out instead of showing as a seam. The same
// rematching rederives a frame's warp from its vista frame (mode 0).
//
// Runs inside the matcher's m_mutexMappedImgInfos section. Frames are used
// only while claimed; claims are taken from the higher frame index to the
// lower (the target before its earlier partners), so claim waits cannot form
// a cycle. Then m_mutexStitchedImgs (after m_mutexMappedImgInfos) to hand the
// stitched segments that used changed warps back to the stitching threads.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/QVAssert.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/match/WarpMatFilter.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

constexpr const char* kModule = "OrvexInner";
constexpr double kPi = 3.1415926;
// Frames this close to a turning frame are its ordinary partners, not ground
// the sweep returns to; and a segment needs this many frames to turn at all.
constexpr int kMinFrameGap = 16;
// A turning point keeps other candidates this many positions away.
constexpr int kCandidateReach = 5;
// Rematching more partners than this costs more than it adds.
constexpr size_t kMaxRecalcPartners = 5;
// A recalculation this slow (ms) upsets the stitching rate measurement.
constexpr int64_t kSlowRecalcMs = 100;
// A claim waiter looks again this often even without a notification.
constexpr std::chrono::milliseconds kClaimWait{10};

cv::Point2f OutlineCentre(MappedImgInfoInner& e) { return cv::Point2f(e.outline.GetCenter()); }

double AngleDeg(const cv::Point2f& v) { return std::atan2(v.y, v.x) * 180.0 / kPi; }

bool Contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- plain operations on segments ----

bool IsFrameRecalcCandidate(MappedImgInfo& segment, size_t p, int minDistance) {
    auto& entries = segment.imgIndexAndWarpMat;
    if (entries[p]->isRecalcPoint) return false;
    const int count = static_cast<int>(entries.size());
    const int lo = std::max(static_cast<int>(p) - kCandidateReach, 0);
    const int hi = std::min(static_cast<int>(p) + kCandidateReach, count - 1);
    if (hi < lo) return true;
    int remembered = -1;
    for (int i = hi; i >= lo; --i) {
        if (i == static_cast<int>(p)) continue;
        if (entries[size_t(i)]->isWarpRederived) return false;
        if (remembered < 0 && entries[size_t(i)]->overlapCount > 4) remembered = i;
    }
    if (remembered < 0) return true;
    const cv::Point2f d = OutlineCentre(*entries[p].Get()) - OutlineCentre(*entries[size_t(remembered)].Get());
    return static_cast<int>(std::hypot(d.x, d.y)) >= minDistance;
}

void ThinRecalcPartners(std::vector<int>& partners) {
    // Evenly spread removals: k = count / (count - 5), positions k - 1,
    // 2k - 1, ... of the original list, taken out from the highest down so
    // that the earlier positions still hold. Five or fewer stay as they are.
    const size_t count = partners.size();
    if (count <= kMaxRecalcPartners) return;
    const size_t surplus = count - kMaxRecalcPartners;
    const size_t k = count / surplus;
    for (size_t j = surplus; j >= 1; --j) partners.erase(partners.begin() + static_cast<long>(j * k - 1));
}

bool IsRederivedWarpPlausible(const QVMatrix& rederived, MappedImgInfoInner& target, MappedImgInfoInner& base,
                              int width, int height, float preview) {
    // P, the target's centre carried by the new warp, is in base-frame
    // pixels; the outlines are preview pixels: P is scaled to them.
    const int scale = target.infoOfImg != nullptr ? std::max(1, target.infoOfImg->m_scale) : 1;
    const int w = target.infoOfImg != nullptr ? target.infoOfImg->m_width : width;
    const int h = target.infoOfImg != nullptr ? target.infoOfImg->m_height : height;
    const cv::Point2f p = WarpPoint(rederived, cv::Point(w / scale / 2, h / scale / 2)) * preview;
    const cv::Point2f ct = OutlineCentre(target), cb = OutlineCentre(base);
    const double dist = std::hypot(double(ct.x - p.x), double(ct.y - p.y));
    double turn = AngleDeg(p - cb) - AngleDeg(ct - cb);
    while (turn > 180) turn -= 360;
    while (turn < -180) turn += 360;
    const double small = std::min(width, height) * double(preview), large = std::max(width, height) * double(preview);
    return std::isfinite(dist) && !(dist > small && std::fabs(turn) > 60) && !(std::fabs(turn) > 120) &&
           !(dist > large * 1.1);
}

void RespreadWarpsToTarget(MappedImgInfo& segment, size_t q, size_t p, const QVMatrix& pairWarp, float scale,
                           std::vector<int>& changed) {
    auto& entries = segment.imgIndexAndWarpMat;
    QV_ASSERT(q < p && p < entries.size(), kModule);
    const int n = static_cast<int>(p - q);
    const int baseFrame = entries[q]->m_frameIndex, targetFrame = entries[p]->m_frameIndex;
    const QVMatrix baseWarp(entries[q]->warpMat->m_mat.clone());
    const QVMatrix oldTarget(entries[p]->warpMat->m_mat.clone());
    QVMatrix inverseOldTarget(oldTarget.m_mat), inverseBase(baseWarp.m_mat);
    inverseOldTarget.Invert();
    inverseBase.Invert();
    QVMatrix newTarget;
    MultiplyWarpMatInto(pairWarp, baseWarp, newTarget);  // N = B x F
    entries[p]->isWarpRederived = true;
    for (size_t i = 0; i < entries.size(); ++i) {
        MappedImgInfoInner& e = *entries[i].Get();
        if (e.m_frameIndex <= baseFrame) continue;
        Ref<QVMatrix> moved(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
        if (e.m_frameIndex <= targetFrame) {
            // Frame i moves (i - q - 1) / (n - 1) of the way from its old
            // relation to the base towards the rederived one.
            QVMatrix towardsNew, towardsOld, blended;
            MultiplyWarpMatInto(*e.warpMat.Get(), inverseOldTarget, towardsNew);
            MultiplyWarpMatInto(towardsNew, pairWarp, towardsNew);  // F x inverse(T old) x E
            MultiplyWarpMatInto(*e.warpMat.Get(), inverseBase, towardsOld);  // inverse(B) x E
            const double wNew = double(int(i) - int(q) - 1) / (n - 1), wOld = double(int(p) - int(i)) / (n - 1);
            BlendWarpMats(towardsNew, wNew, towardsOld, wOld, blended);
            MultiplyWarpMatInto(blended, baseWarp, *moved.Get());
        } else {
            // Beyond the target: carried along with it.
            QVMatrix relative;
            MultiplyWarpMatInto(*e.warpMat.Get(), inverseOldTarget, relative);
            MultiplyWarpMatInto(relative, newTarget, *moved.Get());
        }
        e.warpMat = moved;
        UpdateWarpedOutline(e, scale);
        if (e.stitchedBaseImgIndex != -1) {
            e.previousBaseImgIndex = e.stitchedBaseImgIndex;
            e.stitchedBaseImgIndex = -1;
        }
        changed.push_back(e.m_frameIndex);
    }
}

void BlendRederivedWarp(MappedImgInfoInner& target, const QVMatrix& rederived, float scale) {
    Ref<QVMatrix> blended(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
    BlendWarpMats(rederived, 0.7, *target.warpMat.Get(), 0.3, *blended.Get());
    target.warpMat = blended;
    // The outline follows the warp, as everywhere else in a segment.
    UpdateWarpedOutline(target, scale);
}

// ---- claims ----

IntermediateResultOfFrame* OrvexInner::WaitAndClaimFrame(int frameIndex, int heldAbove) {
    std::unique_lock<std::mutex> lock(m_mutexDecodedFrames);
    // Claims go from higher frames to lower: waiting for a higher one than a
    // frame held could close a cycle.
    QV_ASSERT(heldAbove < 0 || frameIndex < heldAbove, kModule);
    if (heldAbove >= 0 && frameIndex >= heldAbove) return nullptr;
    // Records are never removed during a run: an absent one never comes.
    IntermediateResultOfFrame* frame = FindWorkingRecord(frameIndex);
    if (frame == nullptr) return nullptr;
    m_numOfClaimWaitersInSegments += 1;
    while (frame->m_isCalcingWarpMat && m_stopState.load() <= 0)
        m_cvMatchStep.wait_for(lock, kClaimWait, [&] { return !frame->m_isCalcingWarpMat || m_stopState.load() > 0; });
    m_numOfClaimWaitersInSegments -= 1;
    if (m_stopState.load() > 0) return nullptr;
    frame->m_isCalcingWarpMat = true;
    return frame;
}

// ---- rematching one frame ----

bool OrvexInner::RecalcWarpMatsOfFrameRange(const std::vector<int>& partners, std::vector<int>& changed, size_t s,
                                            size_t p, bool rangeMode) {
    MappedImgInfo& segment = *m_mappedImgInfos[s].Get();
    MappedImgInfoInner& target = *segment.imgIndexAndWarpMat[p].Get();
    const float preview = m_previewImgScaleRatio.load();
    // 1. The target, claimed.
    IntermediateResultOfFrame* t = WaitAndClaimFrame(target.m_frameIndex);
    if (t == nullptr) return false;
    auto finish = [&](bool result) {
        ReleaseClaimedFrame(target.m_frameIndex);
        return result;
    };
    if (!t->HoldsImage() || partners.empty()) return finish(false);
    InfoOfImg& targetInfo = *t->m_infoOfImg;
    // 2. Contours against each partner, each partner claimed only meanwhile.
    const int areaLimit = m_imgWidth * m_imgHeight / 15;
    std::vector<std::vector<cv::Point2f>> lists;
    std::vector<int> accepted, corners, centres;
    for (int partner : partners) {
        IntermediateResultOfFrame* f = WaitAndClaimFrame(partner, target.m_frameIndex);
        if (f == nullptr) continue;
        if (f->HoldsImage()) {
            for (InfoOfImg* info : {f->m_infoOfImg, &targetInfo}) {
                FindContoursInImg(*info);
                FindLinesInImg(*info);
                if (m_standardLineMode) FindLongLinesInImg(*info);
            }
            std::vector<cv::Point2f> points;
            std::vector<cv::Point> barcodePoints;
            std::vector<MatchedContour> matched;
            int cornerCount = 0, centreCount = 0;
            const int found = FindMatchContours(*f->m_infoOfImg, targetInfo, points, m_contourMatchParam, cornerCount,
                                                centreCount, barcodePoints, m_ifExistDuplicateCode, matched, false,
                                                m_functionalMode);
            const size_t pairs = points.size() / 2;
            const bool wideEnough = pairs == 5 && CalcPointSetArea(std::vector<cv::Point2f>(
                                                      points.begin(), points.begin() + 5)) > areaLimit;
            if (found != -1 && (pairs >= 6 || wideEnough)) {
                lists.push_back(std::move(points));
                accepted.push_back(partner);
                corners.push_back(cornerCount);
                centres.push_back(centreCount);
            }
        }
        ReleaseClaimedFrame(partner);
    }
    // 3. Nothing to rederive from.
    if (lists.empty()) return finish(false);
    // 4. The list and the new base.
    int chosen = -1, b = -1;
    std::vector<MapPointsScore> scores;
    CompareMapPoints(lists, accepted, corners, centres, 0, chosen, b, scores);
    if (chosen < 0 || chosen >= static_cast<int>(lists.size()) || !Contains(accepted, b)) return finish(false);
    std::vector<cv::Point2f>& chosenList = lists[size_t(chosen)];
    if (targetInfo.m_scale != 1)
        for (cv::Point2f& point : chosenList) point *= static_cast<float>(targetInfo.m_scale);
    // 5. F, the target into b.
    QVMatrix pairWarp(3, 3, CV_64F, cv::Scalar(0));
    int c;
    if (m_stitchingAccuracyFlag && rangeMode) {
        IntermediateResultOfFrame* base = WaitAndClaimFrame(b, target.m_frameIndex);
        c = base != nullptr ? FindMatchPointsInOverlapRegion(*base, *t, chosenList, pairWarp) : -1;
        if (base != nullptr) ReleaseClaimedFrame(b);
        // As for a pair: keypoints that fail leave the contour warp, which
        // the pixel refinement below then checks.
        if (c == -1 && !m_standardLineMode) c = CalcFilteredWarpMat(chosenList, pairWarp, {});
    } else {
        c = CalcFilteredWarpMat(chosenList, pairWarp, {});
    }
    const int q = FindFramePosInMappedImgInfo(segment, b);
    if (c != -1 && q >= 0 && q < static_cast<int>(p)) {
        MappedImgInfoInner& baseEntry = *segment.imgIndexAndWarpMat[size_t(q)].Get();
        QVMatrix rederived;
        MultiplyWarpMatInto(pairWarp, *baseEntry.warpMat.Get(), rederived);  // N = B x F
        // Keypoints or contours across a return of the sweep fix the warp
        // to a few pixels only, worse than the chain it would replace: the
        // frames' own pixels refine it, as they do every pair warp, and a
        // warp they cannot confirm changes nothing.
        if (baseEntry.image && !baseEntry.image->Empty()) {
            SegmentRefinementFrames frames;
            CollectRefinementFrames(segment, q, frames);
            bool refined = false;
            if (!RefineSegmentWarpByFramePixels(*targetInfo.Image(), *baseEntry.image.Get(), frames, rederived,
                                                &refined) ||
                !refined)
                return finish(false);
            QVMatrix inverseBase(baseEntry.warpMat->m_mat);
            inverseBase.Invert();
            MultiplyWarpMatInto(rederived, inverseBase, pairWarp);  // F = inverse(B) x N
        }
        if (rangeMode) {
            // 6. Frames whose features went cannot be repainted: leave the range.
            bool released = false;
            {
                std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
                for (size_t i = size_t(q) + 1; i <= p && !released; ++i) {
                    const IntermediateResultOfFrame* r = FindWorkingRecord(segment.imgIndexAndWarpMat[i]->m_frameIndex);
                    released = r == nullptr || r->m_isFeaturesReleased.load() || !segment.imgIndexAndWarpMat[i]->image;
                }
            }
            if (!released) {
                if (!IsRederivedWarpPlausible(rederived, target, baseEntry, m_imgWidth, m_imgHeight, preview))
                    return finish(false);
                if (p - size_t(q) > 1) {
                    RespreadWarpsToTarget(segment, size_t(q), p, pairWarp, preview, changed);
                    m_numOfRangeRecalcs += 1;
                }
            }
        } else {
            // 7. Mode 0: blended with the old warp.
            size_t vistaCount;
            {
                std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
                vistaCount = m_vistaImgIndexes.size();
            }
            const bool strict = m_vistaImgValid && vistaCount >= 2 && !target.isVista;
            if (!IsRederivedWarpPlausible(rederived, target, baseEntry, m_imgWidth, m_imgHeight, preview) ||
                IsWarpedImgRectDistorted(rederived, m_imgWidth, m_imgHeight, strict))
                return finish(false);
            BlendRederivedWarp(target, rederived, preview);
            changed.push_back(target.m_frameIndex);
        }
    }
    // 8. A failed estimate changes no warp, yet the frame was examined.
    target.mappedBaseImgIndex = b;
    return finish(true);
}

// ---- turns of the scan path ----

void OrvexInner::RecalcWarpMatsAtScanTurns() {
    // 1. The stitchers still repaint the last round.
    if (m_onRecalcing.load() > 0) return;
    const auto started = std::chrono::steady_clock::now();
    m_scanTurnRecalcRounds += 1;
    const float preview = m_previewImgScaleRatio.load();
    // 2. Moves smaller than this (preview pixels) are no direction.
    const int lim = static_cast<int>(float(std::min(m_imgWidth, m_imgHeight) / 20) * preview);
    const int minDistance =
        static_cast<int>(std::sqrt(double(m_imgWidth) * m_imgWidth + double(m_imgHeight) * m_imgHeight) * 0.07 *
                         preview);
    auto apart = [lim](const cv::Point2f& a, const cv::Point2f& b) {
        return std::fabs(a.x - b.x) > float(lim) || std::fabs(a.y - b.y) > float(lim);
    };
    // 3. Each segment long enough to turn.
    bool raised = false;
    for (size_t s = 0; s < m_mappedImgInfos.size(); ++s) {
        MappedImgInfo& segment = *m_mappedImgInfos[s].Get();
        auto& entries = segment.imgIndexAndWarpMat;
        if (entries.size() < 3) continue;
        if (std::any_of(entries.begin(), entries.end(), [](const Ref<MappedImgInfoInner>& e) { return !e->image; }))
            continue;
        // The sweep's initial direction.
        const cv::Point2f c0 = OutlineCentre(*entries[0].Get());
        cv::Point2f d(0, 0);
        bool moved = false;
        for (size_t i = 1; i < entries.size() && !moved; ++i) {
            const cv::Point2f ci = OutlineCentre(*entries[i].Get());
            if (apart(ci, c0)) {
                d = ci - c0;
                moved = true;
            }
        }
        if (!moved) continue;
        std::vector<int> changed;
        bool turned = false;
        for (size_t p = kMinFrameGap - 1; p < entries.size(); ++p) {
            const cv::Point2f cp = OutlineCentre(*entries[p].Get());
            if (!turned) {
                size_t h = p;
                while (h-- > 0 && !apart(OutlineCentre(*entries[h].Get()), cp)) {
                }
                if (h >= p) continue;  // no earlier entry far enough
                const cv::Point2f v = cp - OutlineCentre(*entries[h].Get());
                const double vd = double(v.x) * d.x + double(v.y) * d.y;
                turned = (double(v.x) * v.x + double(v.y) * v.y) * (double(d.x) * d.x + double(d.y) * d.y) >=
                         3.0 * vd * vd;
                if (!turned) continue;
            }
            if (!IsFrameRecalcCandidate(segment, p, minDistance)) continue;
            MappedImgInfoInner& candidate = *entries[p].Get();
            candidate.isRecalcPoint = true;
            std::vector<int> overlapping;
            for (size_t i = 0; i + kMinFrameGap <= p; ++i) {
                MappedImgInfoInner& early = *entries[i].Get();
                if (early.outlineBoundingBox.size() < 4 || candidate.outlineBoundingBox.size() < 4) continue;
                if (IsQuadsOverlappedEnough(early.outline, early.outlineBoundingBox.data(), candidate.outline,
                                            candidate.outlineBoundingBox.data(), 0.2))
                    overlapping.push_back(early.m_frameIndex);
            }
            if (overlapping.size() <= 2) continue;
            candidate.overlapCount = static_cast<int>(overlapping.size());
            ThinRecalcPartners(overlapping);
            RecalcWarpMatsOfFrameRange(overlapping, changed, s, p, true);
        }
        SortAndUniqueIndexes(changed);
        if (changed.empty()) continue;
        // Once per call: the stitchers' barrier closes every pending round.
        if (!raised) {
            m_onRecalcing += 1;
            raised = true;
        }
        HandBackStitchedSegments(segment, changed);
    }
    // 4. A slow round upsets the stitching rate measurement.
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    m_scanTurnRecalcNs += ns;
    if (ns / 1000000 > kSlowRecalcMs) {
        std::lock_guard<std::mutex> lock(m_mutexScanPathRecalc);
        m_hasScanPathRecalcRequest = true;
    }
}

void OrvexInner::HandBackStitchedSegments(MappedImgInfo& segment, const std::vector<int>& changed) {
    // Stitched segments painted with a changed warp are withdrawn; their
    // frames are stitched again from their entries. A segment that holds a
    // frame the memory step let go stays as it is painted: that frame could
    // not be painted again, and its pixels and barcodes would be lost.
    std::vector<int> withdrawn;
    std::vector<int> imageless;
    for (const Ref<MappedImgInfoInner>& e : segment.imgIndexAndWarpMat)
        if (!e->image) imageless.push_back(e->m_frameIndex);
    SortAndUniqueIndexes(imageless);
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchedImgs);
        for (size_t k = m_stitchedImgs.size(); k-- > 0;) {
            if (k >= m_stitchedImgs.size()) continue;  // shrunk while waiting
            Ref<StitchedImg> stitched = m_stitchedImgs[k];
            // A segment a stitcher paints from is waited for.
            while (stitched->isInUse && m_stopState.load() <= 0)
                m_cvRecalcDone.wait_for(lock, kClaimWait, [&] { return !stitched->isInUse || m_stopState.load() > 0; });
            const bool uses = std::any_of(stitched->frameIndexes.begin(), stitched->frameIndexes.end(),
                                          [&](int f) { return std::binary_search(changed.begin(), changed.end(), f); });
            if (!uses) continue;
            if (std::any_of(stitched->frameIndexes.begin(), stitched->frameIndexes.end(),
                            [&](int f) { return std::binary_search(imageless.begin(), imageless.end(), f); }))
                continue;
            stitched->isInvalidated = true;
            withdrawn.insert(withdrawn.end(), stitched->frameIndexes.begin(), stitched->frameIndexes.end());
            const auto at = std::find_if(m_stitchedImgs.begin(), m_stitchedImgs.end(),
                                         [&](const Ref<StitchedImg>& r) { return r.Get() == stitched.Get(); });
            if (at != m_stitchedImgs.end()) m_stitchedImgs.erase(at);
        }
        // The memory figure is left to the stitchers, who take it from the
        // live segments when they publish the repainted ones.
    }
    SortAndUniqueIndexes(withdrawn);
    for (const Ref<MappedImgInfoInner>& e : segment.imgIndexAndWarpMat) {
        if (e->stitchedBaseImgIndex == -1 || !std::binary_search(withdrawn.begin(), withdrawn.end(), e->m_frameIndex))
            continue;
        e->previousBaseImgIndex = e->stitchedBaseImgIndex;
        e->stitchedBaseImgIndex = -1;
    }
}

}  // namespace quenvale
