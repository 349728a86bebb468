// The matcher threads: each takes a queued pair whose frames nobody else
// holds, claims both, matches them by contours, lines and barcodes, records
// the attempt in the later frame and, once the frame has tried enough
// partners, computes its warp (contour points, keypoints, the frames' own
// pixels), checks it and records the frame in its segment. With a file's
// frames a pair only records its match, and the warp comes from an entry of
// its own on the frame's turn (see inner_pairs.cpp).
//
// Claims (m_isCalcingWarpMat, under m_mutexDecodedFrames) let a matcher use a
// frame's features without a lock. A matcher that waits for a claim holds
// only a frame of higher index than the one it waits for, so claims cannot
// deadlock. Every release of a claim notifies m_cvMatchStep.
//
// Lock order: m_mutexFramesToMap, m_mutexMappedImgInfos, m_mutexDecodedFrames,
// m_mutexFrameResults; m_mutexDecodedFrames, m_mutexFrameToDecode,
// m_mutexDecodingIndexes; the others are taken alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/QVAssert.h"
#include "foundation/QVRounding.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/features/FrameImage.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FramePlacement.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/match/WarpMatFilter.h"

namespace quenvale {

namespace {

constexpr const char* kModule = "OrvexInner";
// Speed-sample value of a frame placed without an overlap score.
constexpr float kDefaultSpeedValue = 0.8f;
// A claim waiter looks again this often even without a notification.
constexpr std::chrono::milliseconds kClaimWait{10};
constexpr int kStalledDroppedFrames = 10;
// Kept frames of a live sweep lie at most this many overlap reference
// lengths apart (0.15 of the frame's short side). Frames are decoded out of
// order, so a frame may have to be placed on the farthest partner of its
// pair window (four kept frames back) while the nearer ones are still
// decoding; four such gaps still leave well over half a frame of overlap.
constexpr float kKeptFrameReach = 1.0f;
// A claim holder that finds the segments' lock taken looks again this soon.
constexpr std::chrono::microseconds kSegmentLockRetry{200};

// Adds the time since `start` to a phase counter.
class PhaseTimer {
public:
    explicit PhaseTimer(std::atomic<int64_t>& total) : m_total(total), m_start(std::chrono::steady_clock::now()) {}
    ~PhaseTimer() {
        m_total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count();
    }

private:
    std::atomic<int64_t>& m_total;
    std::chrono::steady_clock::time_point m_start;
};

cv::Matx33d ToMatx(const QVMatrix& m) {
    cv::Mat d;
    m.m_mat.convertTo(d, CV_64F);
    return cv::Matx33d(d);
}

}  // namespace

// ---- claims -----------------------------------------------------------------

IntermediateResultOfFrame* OrvexInner::FindWorkingRecord(int frameIndex) {
    const auto it = std::lower_bound(m_frameResults2.begin(), m_frameResults2.end(), frameIndex,
                                     [](const Ref<IntermediateResultOfFrame>& r, int index) {
                                         return r->m_frameIndex < index;
                                     });
    return it != m_frameResults2.end() && (*it)->m_frameIndex == frameIndex ? it->Get() : nullptr;
}

void OrvexInner::ReleaseClaim(IntermediateResultOfFrame& frame) { frame.m_isCalcingWarpMat = false; }

void OrvexInner::ReleaseClaimedFrame(int frameIndex) {
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        if (IntermediateResultOfFrame* frame = FindWorkingRecord(frameIndex)) ReleaseClaim(*frame);
    }
    m_cvMatchStep.notify_all();
}

bool OrvexInner::TryClaimFramePair(int index1, int index2) {
    std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
    IntermediateResultOfFrame* a = FindWorkingRecord(index1);
    IntermediateResultOfFrame* b = FindWorkingRecord(index2);
    if (a == nullptr || b == nullptr || a->m_isCalcingWarpMat || b->m_isCalcingWarpMat) return false;
    a->m_isCalcingWarpMat = b->m_isCalcingWarpMat = true;
    return true;
}

IntermediateResultOfFrame* OrvexInner::SwitchClaimedBaseFrame(IntermediateResultOfFrame* first,
                                                               IntermediateResultOfFrame& second, int index) {
    std::unique_lock<std::mutex> lock(m_mutexDecodedFrames);
    if (first != &second) {
        ReleaseClaim(*first);
        m_cvMatchStep.notify_all();
    }
    // Claims go from higher frames to lower: the waiter holds only `second`.
    QV_ASSERT(index < second.m_frameIndex, kModule);
    if (index >= second.m_frameIndex) return nullptr;
    IntermediateResultOfFrame* base = FindWorkingRecord(index);
    // Records are never removed during a run: an absent one never comes.
    if (base == nullptr) return nullptr;
    while (base->m_isCalcingWarpMat && m_stopState.load() <= 0)
        m_cvMatchStep.wait_for(lock, kClaimWait, [&] { return !base->m_isCalcingWarpMat || m_stopState.load() > 0; });
    if (m_stopState.load() > 0) return nullptr;
    base->m_isCalcingWarpMat = true;
    return base;
}

bool OrvexInner::TryClaimSegmentStep() {
    std::lock_guard<std::mutex> lock(m_mutexMemoryStep);
    if (m_isSegmentStepBusy) return false;
    m_isSegmentStepBusy = true;
    return true;
}

void OrvexInner::ReleaseSegmentStep() {
    std::lock_guard<std::mutex> lock(m_mutexMemoryStep);
    m_isSegmentStepBusy = false;
}

void OrvexInner::MirrorIntoTwin(const IntermediateResultOfFrame& frame, bool withFlags) {
    std::lock_guard<std::mutex> lock(m_mutexFrameResults);
    const auto it = std::find_if(m_frameResults.begin(), m_frameResults.end(), [&](const Ref<IntermediateResultOfFrame>& r) {
        return r->m_frameIndex == frame.m_frameIndex;
    });
    if (it == m_frameResults.end()) return;
    IntermediateResultOfFrame& twin = *it->Get();
    twin.m_matchRecords = frame.m_matchRecords;
    if (withFlags) {
        twin.m_isWarpMatDone = frame.m_isWarpMatDone;
        twin.m_isWarpMatFailed = frame.m_isWarpMatFailed;
        twin.m_baseFrameIndex = frame.m_baseFrameIndex;
    }
}

// ---- the steps of a pair ------------------------------------------------------

int OrvexInner::FindMatchPoints(IntermediateResultOfFrame& first, IntermediateResultOfFrame& second,
                                FrameMatchRecord& record) {
    // 1. Frame size and the largest plausible displacement of the centre.
    InfoOfImg& info1 = *first.m_infoOfImg;
    InfoOfImg& info2 = *second.m_infoOfImg;
    const int w = info1.Image()->Cols(), h = info1.Image()->Rows();
    // 2, 3. Features of both frames (each computed once), then the contours.
    for (InfoOfImg* info : {&info1, &info2}) {
        FindContoursInImg(*info);
        FindLinesInImg(*info);
        if (m_standardLineMode) FindLongLinesInImg(*info);
    }
    std::vector<cv::Point2f> points;
    int corners = 0, centres = 0;
    std::vector<cv::Point> barcodePoints;
    std::vector<MatchedContour> matched;
    if (FindMatchContours(info1, info2, points, m_contourMatchParam, corners, centres, barcodePoints,
                          m_ifExistDuplicateCode, matched, m_matchOptionC, m_functionalMode) == -1)
        return -1;
    // 4. Into frame pixels.
    if (info2.m_scale != 1)
        for (cv::Point2f& p : points) p *= static_cast<float>(info2.m_scale);
    // 5.-7. Enough area, a warp, and the centre not moved too far.
    if (!IsPairMatchPlausible(points, matched, w, h, m_functionalMode == 0)) return -1;
    // 8. The record of the pair.
    record.isMatched = true;
    record.matchPoints = std::move(points);
    record.barcodePoints = std::move(barcodePoints);
    record.barcodeCornerCount = corners;
    record.barcodeCenterCount = centres;
    record.matchedContours = std::move(matched);
    return 1;
}

bool IsPairMatchPlausible(const std::vector<cv::Point2f>& matchPoints, const std::vector<MatchedContour>& matched,
                          int width, int height, bool checkArea) {
    // Few pairs bunched together fix the warp poorly.
    if (checkArea && !HasEnoughMatchArea(matchPoints, static_cast<int>(0.1 * width * height))) return false;
    QVMatrix warp(3, 3, CV_64F, cv::Scalar(0));
    if (CalcFilteredWarpMat(matchPoints, warp, matched) == -1) return false;
    // Frames of a sweep that share contours lie close.
    const cv::Point centre(width / 2, height / 2);
    const cv::Point2f moved = WarpPoint(warp, centre);
    const double distance = std::hypot(moved.x - centre.x, moved.y - centre.y);
    return distance <= static_cast<int>(0.8 * std::max(width, height));
}

bool OrvexInner::IsReadyToCalcWarpMat(IntermediateResultOfFrame& frame) {
    const int count = static_cast<int>(frame.m_matchRecords.size());
    if (count >= frame.m_frameIndex || m_isOverlapMode || frame.m_isSegmentStart) return true;
    // Partners whose own warp failed do not count.
    return DropRecordsOfFailedPartners(frame) || count >= m_numOfPartnerFrames;
}

bool OrvexInner::DropRecordsOfFailedPartners(IntermediateResultOfFrame& frame) {
    const int count = static_cast<int>(frame.m_matchRecords.size());
    std::vector<int> failedPartners;
    for (const FrameMatchRecord& r : frame.m_matchRecords) {
        const IntermediateResultOfFrame* partner = FindWorkingRecord(r.partnerFrameIndex);
        if (partner != nullptr && partner->m_isWarpMatFailed) failedPartners.push_back(r.partnerFrameIndex);
    }
    const int usable = count - static_cast<int>(failedPartners.size());
    if (usable < m_numOfHeadFrames + (frame.m_isVistaFrame ? 1 : 0)) return false;
    frame.m_matchRecords.erase(std::remove_if(frame.m_matchRecords.begin(), frame.m_matchRecords.end(),
                                              [&](const FrameMatchRecord& r) {
                                                  return std::find(failedPartners.begin(), failedPartners.end(),
                                                                   r.partnerFrameIndex) != failedPartners.end();
                                              }),
                               frame.m_matchRecords.end());
    return true;
}

bool OrvexInner::AwaitsNearerPartner(const IntermediateResultOfFrame& frame) {
    // Decoders that lag file frames out of order: a frame filed early meets
    // only distant partners, and a failed attempt from those alone would be
    // final and leave the frame out of its segment, or cut the segment
    // there. The frames between still come when they are in the ring and not
    // handed out yet (unless decoding is over), or are handed over or being
    // decoded: those are filed (or dropped) under m_mutexDecodedFrames, which
    // the caller holds, and the ring is looked at first, so that a frame
    // handed out meanwhile is seen in the hand-over.
    if (m_isOverlapMode || frame.m_matchRecords.empty()) return false;
    const int nearest = frame.m_matchRecords.front().partnerFrameIndex;  // greatest partner first
    return CanAnyFrameStillArrive(nearest, frame.m_frameIndex);
}

int OrvexInner::FindMatchPointsInOverlapRegion(IntermediateResultOfFrame& base, IntermediateResultOfFrame& placed,
                                               const std::vector<cv::Point2f>& points, QVMatrix& warp) {
    // 1. Both frames need their images.
    if (!base.HoldsImage() || !placed.HoldsImage()) return -1;
    AKAZEMatcher& matcher = m_featureMatcher.Value();
    AKAZEImgData baseData, placedData;
    cv::Mat matched;
    int result = 0;
    if (points.empty()) {
        // 2. Whole frames (in overlap mode their overlap rectangle).
        const cv::Mat& baseImage = base.m_infoOfImg->Image()->m_mat;
        const cv::Mat& placedImage = placed.m_infoOfImg->Image()->m_mat;
        cv::Mat baseCrop = baseImage, placedCrop = placedImage;
        int offsetX = 0, offsetY = 0;
        if (m_isOverlapMode && m_overlapRect.size() == 4) {
            const int minX = m_overlapRect[0], maxX = m_overlapRect[1], minY = m_overlapRect[2], maxY = m_overlapRect[3];
            const cv::Rect rect(minX, minY, maxX - minX, maxY - minY);
            const cv::Rect inside = rect & cv::Rect(0, 0, baseImage.cols, baseImage.rows);
            if (0.8 * baseImage.cols * baseImage.rows > double(rect.area()) && inside == rect) {
                baseCrop = baseImage(rect);
                placedCrop = placedImage(rect);
                offsetX = minX;
                offsetY = minY;
            }
        }
        FillAKAZEImgDataWithImage(*base.m_infoOfImg, 0, {}, baseData, m_standardLineMode, baseCrop);
        FillAKAZEImgDataWithImage(*placed.m_infoOfImg, 1, {}, placedData, m_standardLineMode, placedCrop);
        baseData.isVista = base.m_isVistaFrame;
        placedData.isVista = placed.m_isVistaFrame;
        if (m_isOverlapMode) {
            // Sorted copies: the settings' regions are shared by every matcher.
            cv::Point previous[4], next[4];
            std::copy(m_previousFrameOverlapRegion.begin(), m_previousFrameOverlapRegion.end(), previous);
            std::copy(m_nextFrameOverlapRegion.begin(), m_nextFrameOverlapRegion.end(), next);
            SortQuadVertices(previous);
            SortQuadVertices(next);
            result = MatchAKAZEInWholeImg(matcher, baseData, placedData, base.m_AKAZEInfo, placed.m_AKAZEInfo, matched,
                                          m_mutexDecodedFrames, std::vector<cv::Point>(previous, previous + 4),
                                          std::vector<cv::Point>(next, next + 4), offsetX, offsetY);
        } else {
            result = MatchAKAZEInOverlapPatches(matcher, baseData, placedData, base.m_AKAZEInfo, placed.m_AKAZEInfo,
                                                matched, m_mutexDecodedFrames, false);
        }
    } else {
        // 3. Patches around the given points: the placed frame's half, then the base's.
        std::vector<cv::Point2f> reduced;
        if (points.size() / 2 < 5)
            reduced = points;
        else
            FilterMatchPoints(points, reduced);
        const size_t n = reduced.size() / 2;
        std::vector<cv::Point> placedPoints, basePoints;
        for (size_t i = 0; i < n; ++i) {
            placedPoints.emplace_back(static_cast<int>(reduced[i].x), static_cast<int>(reduced[i].y));
            basePoints.emplace_back(static_cast<int>(reduced[n + i].x), static_cast<int>(reduced[n + i].y));
        }
        FillAKAZEImgData(*base.m_infoOfImg, 0, basePoints, baseData, m_standardLineMode);
        FillAKAZEImgData(*placed.m_infoOfImg, 1, placedPoints, placedData, m_standardLineMode);
        baseData.isVista = base.m_isVistaFrame;
        placedData.isVista = placed.m_isVistaFrame;
        result = MatchAKAZEInOverlapPatches(matcher, baseData, placedData, base.m_AKAZEInfo, placed.m_AKAZEInfo,
                                            matched, m_mutexDecodedFrames, true);
        if (result != 1)
            result = MatchAKAZEInOverlapPatches(matcher, baseData, placedData, base.m_AKAZEInfo, placed.m_AKAZEInfo,
                                                matched, m_mutexDecodedFrames, false);
    }
    if (result != 1 || matched.empty()) return -1;
    // 4. The matcher's warp.
    matched.convertTo(warp.m_mat, CV_64F);
    return 1;
}

int OrvexInner::CalcWarpMatOfFramePair(IntermediateResultOfFrame*& first, IntermediateResultOfFrame& second,
                                       int& baseFrameIndex, QVMatrix& warp, bool& pixelsRefined) {
    pixelsRefined = false;
    // 1. Nothing tried.
    if (second.m_matchRecords.empty()) return -1;
    // 2. The matched partners. A partner whose own warp failed lies nowhere
    // on the mosaic: a warp onto it would start a segment of its own, which
    // is wanted only when every partner tried has failed (the frames after a
    // featureless stretch). Refused there too, the frame would fail in turn,
    // and so would every frame after it, until some partner happened to be
    // placed before its failure was known: where the sweep goes on would
    // depend on the matchers' pace.
    std::vector<std::vector<cv::Point2f>> lists;
    std::vector<int> partners, corners, centres;
    int nearestUsable = -1;  // the nearest partner tried whose warp has not failed
    auto hasFailed = [this](const FrameMatchRecord& r) {
        const IntermediateResultOfFrame* partner = FindWorkingRecord(r.partnerFrameIndex);
        return partner != nullptr && partner->m_isWarpMatFailed;
    };
    auto anyPartnerUnfailed = [&] {  // under m_mutexDecodedFrames
        return !std::all_of(second.m_matchRecords.begin(), second.m_matchRecords.end(), hasFailed);
    };
    if (!m_isOverlapMode) {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        const bool skipFailed = anyPartnerUnfailed();
        for (const FrameMatchRecord& r : second.m_matchRecords) {
            if (skipFailed && hasFailed(r)) continue;
            if (nearestUsable < 0) nearestUsable = r.partnerFrameIndex;  // greatest partner first
            if (!r.isMatched) continue;
            lists.push_back(r.matchPoints);
            partners.push_back(r.partnerFrameIndex);
            corners.push_back(r.barcodeCornerCount);
            centres.push_back(r.barcodeCenterCount);
        }
    }
    // Every road below reads the base frame's features: the claim moves there.
    auto claimBase = [&]() -> bool {
        if (first != nullptr && first->m_frameIndex == baseFrameIndex) return true;
        first = SwitchClaimedBaseFrame(first, second, baseFrameIndex);
        if (first == nullptr) return false;
        // The claim settles the base's own attempt: its flags stay as they
        // are. A base that failed meanwhile is refused while another partner
        // has not failed; once all have, it is taken, as it would have been
        // had its failure been known when it was chosen.
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        return !first->m_isWarpMatFailed || !anyPartnerUnfailed();
    };
    int result = -1;
    int chosen = -1;
    // The placement sequence of both roads, on the claimed base; true when
    // it placed the frame (the pixel refinement done).
    auto place = [&](const std::vector<cv::Point2f>* points) {
        FramePlacementSteps steps;
        if (points != nullptr)
            steps.byPoints = [&] {
                if (CalcFilteredWarpMat(*points, warp, {}) == -1) return false;
                if (m_standardLineMode) RefineWarpMatByLines(*first->m_infoOfImg, *second.m_infoOfImg, warp, *points);
                return true;
            };
        steps.byShift = [&] {
            cv::Matx33d shift;
            if (!first->HoldsImage() || !second.HoldsImage() ||
                !MeasureFrameShift(*first->m_infoOfImg, *second.m_infoOfImg, shift))
                return false;
            cv::Mat(shift).copyTo(warp.m_mat);
            return true;
        };
        steps.byKeypoints = [&] {
            if (FindMatchPointsInOverlapRegion(*first, second, points != nullptr ? *points : std::vector<cv::Point2f>{},
                                               warp) == -1)
                return false;
            if (m_standardLineMode)
                RefineWarpMatByLines(*first->m_infoOfImg, *second.m_infoOfImg, warp,
                                     points != nullptr ? *points : std::vector<cv::Point2f>{});
            return true;
        };
        steps.refine = [&](bool& changed) { return RefinePairWarpByFramePixels(*first, second, warp, &changed); };
        steps.pointsAfterKeypoints = !m_standardLineMode;
        if (PlaceFrameOnPartner(steps, m_stitchingAccuracyFlag) == FramePlacement::kNone) return false;
        pixelsRefined = true;
        return true;
    };
    // 3. Without a matched partner, on the nearest usable one; first when
    // every match lies beyond the partner window (only frames missing in
    // between bring such a partner, and a lone distant contour match is
    // more often false than a near frame's pixels).
    const bool viaFirst = first->m_isVistaFrame || m_isOverlapMode;
    const bool onlyDistantMatches =
        !lists.empty() && nearestUsable >= 0 && nearestUsable > partners.front() &&
        second.m_frameIndex - partners.front() > m_numOfPartnerFrames;
    if (lists.empty() || (onlyDistantMatches && m_stitchingAccuracyFlag && !viaFirst)) {
        if (!m_stitchingAccuracyFlag) {
            baseFrameIndex = first->m_frameIndex;
            return -1;
        }
        baseFrameIndex = viaFirst ? first->m_frameIndex : nearestUsable;
        if (baseFrameIndex < 0 || !claimBase()) return -1;
        if (viaFirst) {
            // Vista and overlap frames: keypoints alone (the overlap
            // rectangle), refined by the caller.
            result = FindMatchPointsInOverlapRegion(*first, second, {}, warp);
            if (result >= 0 && m_standardLineMode) RefineWarpMatByLines(*first->m_infoOfImg, *second.m_infoOfImg, warp, {});
            return result;
        }
        if (place(nullptr)) return 1;
        if (lists.empty()) return -1;
    }
    // 4. The best matched partner.
    std::vector<MapPointsScore> scores;
    CompareMapPoints(lists, partners, corners, centres, static_cast<int>(lists.size()), chosen, baseFrameIndex,
                     scores);
    if (chosen < 0 || chosen >= static_cast<int>(lists.size())) {
        chosen = 0;
        baseFrameIndex = partners[0];
    }
    if (!claimBase()) return -1;
    return place(&lists[size_t(chosen)]) ? 1 : -1;
}

void CollectRefinementFrames(const MappedImgInfo& segment, int basePos, SegmentRefinementFrames& out) {
    const MappedImgInfoInner& base = *segment.imgIndexAndWarpMat[size_t(basePos)].Get();
    out.baseWarp = ToMatx(*base.warpMat.Get());
    for (int i = 0; i < basePos; ++i) {
        const MappedImgInfoInner& e = *segment.imgIndexAndWarpMat[size_t(i)].Get();
        if (e.m_frameIndex < base.m_frameIndex - kAnchorSearchFrames) {
            // Made again should a frame placed out of order want it after all.
            ReleaseFrameGrey(e.image.Get());
            continue;
        }
        if (!e.image || !e.warpMat || e.image->Empty()) continue;
        out.images.push_back(ObjectRef(e.image.Get()));
        out.warps.push_back(ToMatx(*e.warpMat.Get()));
    }
}

bool RefineSegmentWarpByFramePixels(const QVMatrix& placedImage, const QVMatrix& baseImage,
                                    const SegmentRefinementFrames& frames, QVMatrix& segmentWarp, bool* refined) {
    // The frames' grey images are made once and kept with their images
    // (FrameImage guards its own cache): the placed frame is the base of the
    // frames after it, and their anchor later.
    std::vector<PixelRefinementFrame> earlier;
    for (size_t i = 0; i < frames.images.size(); ++i)
        earlier.push_back({frames.warps[i], [&, i] { return FrameGrey(*frames.images[i].As<QVMatrix>()); }});
    const PixelRefinementFrame partner{frames.baseWarp, [&] { return FrameGrey(baseImage); }};
    const QVMatrix before(segmentWarp.m_mat.clone());
    const bool sound = RefineWarpByFramePixels(FrameGrey(placedImage), partner, earlier, segmentWarp);
    // Where the pixels could not tell, the warp comes back unchanged.
    if (refined != nullptr) *refined = sound && cv::norm(before.m_mat, segmentWarp.m_mat, cv::NORM_INF) > 0.0;
    return sound;
}

bool OrvexInner::RefinePairWarpByFramePixels(IntermediateResultOfFrame& base, IntermediateResultOfFrame& placed,
                                             QVMatrix& pairWarp, bool* refined) {
    if (refined != nullptr) *refined = false;
    if (!base.HoldsImage() || !placed.HoldsImage()) return true;
    // Copies of the base's segment warp and of the earlier segment frames'
    // warps; their images are held, so the refinement needs no lock.
    SegmentRefinementFrames frames;
    {
        // This thread holds claims: a recalculation waiting for one of them
        // holds the segments' lock, and waiting for that lock here would
        // close a cycle. Then the base's own pixels check the warp alone.
        std::unique_lock<std::mutex> lock(m_mutexMappedImgInfos, std::try_to_lock);
        while (!lock.owns_lock() && m_numOfClaimWaitersInSegments.load() == 0) {
            std::this_thread::sleep_for(kSegmentLockRetry);
            lock.try_lock();
        }
        if (lock.owns_lock())
            for (const Ref<MappedImgInfo>& segment : m_mappedImgInfos) {
                const int at = FindFramePosInMappedImgInfo(*segment.Get(), base.m_frameIndex);
                if (at < 0) continue;
                CollectRefinementFrames(*segment.Get(), at, frames);
                break;
            }
    }
    QVMatrix warp(cv::Mat(frames.baseWarp * ToMatx(pairWarp)));
    if (!RefineSegmentWarpByFramePixels(*placed.m_infoOfImg->Image(), *base.m_infoOfImg->Image(), frames, warp,
                                        refined))
        return false;
    cv::Mat(frames.baseWarp.inv(cv::DECOMP_LU) * ToMatx(warp)).copyTo(pairWarp.m_mat);
    return true;
}

int OrvexInner::HasUndecodedGap(int index1, int index2) {
    QV_ASSERT(index1 <= index2, kModule);
    if (std::abs(index1 - index2) <= 1) return 0;
    std::lock_guard<std::mutex> lock(m_mutexDecodedIndexes);
    const auto after = std::upper_bound(m_decodedIndexes.begin(), m_decodedIndexes.end(), index1);
    return after != m_decodedIndexes.end() && *after < index2 ? -1 : 1;
}

void OrvexInner::AdaptFrameStepToScanSpeed(int frameIndex, float displacementPerFrame, int baseFrameIndex) {
    if (!m_isFrameStepAuto || !(displacementPerFrame > 0.0f)) return;
    float b = std::min(static_cast<float>(m_overlapRefLength) / displacementPerFrame, 20.0f);
    if (frameIndex < 15) b *= 0.5f;
    int rate = 1;
    if (m_inputSourceMode) {
        std::lock_guard<std::mutex> lock(m_mutexFrameRate);
        rate = m_frameRate;
    }
    std::lock_guard<std::mutex> lock(m_mutexAppendFrame);
    if (!m_inputSourceMode) return;
    float e = static_cast<float>(rate) / static_cast<float>(m_frameStepDivisor);
    if (b < 0.2f) e = (e + b) * 0.5f;
    const int rateStep = e < 1.0f ? 1 : RoundHalfAwayFromZero(e);
    // The rate term alone lets a fast sweep run away: kept frames grow
    // apart until matching loses them. The scan speed per appended frame
    // (the displacement was measured over kept frames, taken at the steps
    // then in force) bounds the step so kept frames stay within reach.
    float appendsPerKeptFrame = static_cast<float>(m_frameStep);
    const size_t known = m_appendCountOfFrame.size();
    if (baseFrameIndex >= 0 && baseFrameIndex < frameIndex && static_cast<size_t>(frameIndex) < known) {
        const int appends = m_appendCountOfFrame[static_cast<size_t>(frameIndex)] -
                            m_appendCountOfFrame[static_cast<size_t>(baseFrameIndex)];
        if (appends > 0) appendsPerKeptFrame = static_cast<float>(appends) / static_cast<float>(frameIndex - baseFrameIndex);
    }
    const float displacementPerAppend = displacementPerFrame / std::max(1.0f, appendsPerKeptFrame);
    const float reachBound = kKeptFrameReach * static_cast<float>(m_overlapRefLength) / displacementPerAppend;
    const int speedStep = reachBound < 1.0f ? 1 : static_cast<int>(std::min(reachBound, 1000.0f));
    m_frameStep = std::min(rateStep, speedStep);
}

void OrvexInner::InsertSpeedSample(const SpeedSample& sample) {
    std::lock_guard<std::mutex> lock(m_mutexSpeedSamples);
    auto at = m_speedSamples.end();
    while (at != m_speedSamples.begin() && std::prev(at)->frameIndex >= sample.frameIndex) --at;
    m_speedSamples.insert(at, sample);
}

void OrvexInner::ReleaseFeaturesOfFailedFrames() {
    std::vector<int> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        const int n = m_numOfHeadFrames;
        const int count = static_cast<int>(m_frameResults2.size());
        for (int i = 1; i < count - n; ++i) {
            IntermediateResultOfFrame& frame = *m_frameResults2[size_t(i)].Get();
            if (frame.m_isCalcingWarpMat || !frame.m_isWarpMatFailed) continue;
            bool settled = true;
            if (m_functionalMode != 1)
                for (int k = i + 1; k <= i + n; ++k) {
                    const IntermediateResultOfFrame& next = *m_frameResults2[size_t(k)].Get();
                    if (!next.m_isWarpMatDone || next.m_baseFrameIndex == frame.m_frameIndex) settled = false;
                }
            if (!settled || !ReleaseFeaturesOfFrame(frame)) continue;
            m_numOfHeldImgs -= 1;
            dropped.push_back(frame.m_frameIndex);
        }
    }
    if (dropped.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutexDroppedFrames);
    for (int index : dropped) InsertSortedUnique(index, m_droppedFrameIndexes);
}

// ---- the thread ---------------------------------------------------------------

void OrvexInner::MapFramePair(IntermediateResultOfFrame& first, IntermediateResultOfFrame& second, bool warpOnly,
                              MatcherProgress& progress) {
    const bool selfPair = &first == &second && !warpOnly;
    // In frame order a pair only records its match: the attempt comes on the
    // frame's turn, as an entry of its own.
    const bool orderFixed = IsFrameOrderFixed();
    auto signalPairSelection = [this] {
        {
            std::lock_guard<std::mutex> lock(m_mutexPairSelection);
            m_hasPairSelectionWork = true;
        }
        m_cvPairSelectionWork.notify_one();
    };
    // 4. Match.
    FrameMatchRecord record;
    record.partnerFrameIndex = first.m_frameIndex;
    if (!warpOnly) m_matchPhaseTimes.pairs += 1;
    int match = 1;
    if (!warpOnly) {
        PhaseTimer timer(m_matchPhaseTimes.contourNs);
        match = m_isOverlapMode ? -1 : selfPair ? 1 : FindMatchPoints(first, second, record);
    }
    // 5. A failed match across undecoded frames waits for the frame between.
    if (match == -1 && !m_isOverlapMode && first.HoldsImage() && second.HoldsImage() &&
        HasUndecodedGap(first.m_frameIndex, second.m_frameIndex) == 1) {
        RequestPriorityFrame((first.m_frameIndex + second.m_frameIndex) / 2);
        {
            std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
            second.InsertMatchRecord(std::move(record));
            ReleaseClaim(first);
            ReleaseClaim(second);
            MirrorIntoTwin(second, false);
        }
        m_cvMatchStep.notify_all();
        signalPairSelection();
        return;
    }
    // 6. Record; is the frame ready for its warp?
    bool ready, vistaPair = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        if (!selfPair && !warpOnly) second.InsertMatchRecord(std::move(record));
        if (warpOnly) {
            // The partners' own attempts are settled: failed ones go now.
            DropRecordsOfFailedPartners(second);
            ready = true;
        } else if (orderFixed && !selfPair) {
            ready = false;
        } else if (first.m_isVistaFrame && second.m_isVistaFrame && second.m_matchRecords.size() <= 1 &&
                   !second.m_isVistaPairMatched) {
            second.m_isVistaPairMatched = true;
            ready = vistaPair = true;
        } else {
            ready = IsReadyToCalcWarpMat(second);
        }
        if (!ready) {
            ReleaseClaim(first);
            ReleaseClaim(second);
        }
        MirrorIntoTwin(second, false);
    }
    if (!ready) {
        m_cvMatchStep.notify_all();
        signalPairSelection();
        return;
    }
    // 7. Clock.
    int startClock;
    {
        std::lock_guard<std::mutex> lock(m_mutexSpeedSamples);
        if (m_matchStartClock == 0) m_matchStartClock = ProcessClockMs();
        startClock = m_matchStartClock;
    }
    // 8. Warp, then the frames' own pixels.
    QVMatrix warp(3, 3, CV_64F, cv::Scalar(0));
    int base = -1, result;
    IntermediateResultOfFrame* claimedBase = &first;
    bool pixelsRefined = false;
    m_matchPhaseTimes.warps += 1;
    if (second.m_frameIndex != 0) {
        PhaseTimer timer(m_matchPhaseTimes.warpNs);
        result = CalcWarpMatOfFramePair(claimedBase, second, base, warp, pixelsRefined);
    } else {
        SetIdentityWarpMat(warp);
        base = 0;
        result = 0;
    }
    if (result != -1 && !pixelsRefined && claimedBase != nullptr && claimedBase != &second &&
        claimedBase->m_frameIndex == base) {
        PhaseTimer timer(m_matchPhaseTimes.pixelNs);
        if (!RefinePairWarpByFramePixels(*claimedBase, second, warp)) result = -1;
    }
    // A failed attempt waits for nearer partners still to come: the frame
    // stays open, and the attempt neither counts as a scan speed sample nor
    // steers the frame step.
    bool deferred = false;
    if (result == -1 && !vistaPair && !selfPair) {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        deferred = AwaitsNearerPartner(second);
    }
    // 9. Speed sample and frame step.
    const int w = second.m_infoOfImg->m_width, h = second.m_infoOfImg->m_height;
    SpeedSample sample{ProcessClockMs() - startClock, second.m_frameIndex, kDefaultSpeedValue};
    if (result == -1) {
        if (!deferred) AdaptFrameStepToScanSpeed(second.m_frameIndex, 2.0f * m_overlapRefLength, first.m_frameIndex);
        sample.speed = 0.0f;
    } else if (base != second.m_frameIndex) {
        const cv::Point centre(w / 2, h / 2);
        const cv::Point2f moved = WarpPoint(warp, centre);
        const float displacement = std::hypot(moved.x - centre.x, moved.y - centre.y);
        AdaptFrameStepToScanSpeed(second.m_frameIndex, displacement / static_cast<float>(second.m_frameIndex - base), base);
        cv::Point2f corners[4];
        WarpImageCorners(w, h, warp, corners);
        int box[4];
        GetBoundingBoxOfQuad2f(corners, box);
        const double clampedArea = double(std::clamp(box[1], 0, w) - std::clamp(box[0], 0, w)) *
                                   double(std::clamp(box[3], 0, h) - std::clamp(box[2], 0, h));
        const double x = std::max(0.0, clampedArea / (double(w) * h));
        int e = 1;
        for (const FrameMatchRecord& r : second.m_matchRecords) e += r.partnerFrameIndex > base ? 1 : 0;
        sample.speed = static_cast<float>(x + (1.0 - x) * (e - 1) / e);
    }
    if (!deferred) InsertSpeedSample(sample);
    // 10. The attempt is final (outside overlap mode always, unless it
    // waits for nearer partners); claims go.
    IntermediateResultOfFrame* baseRecord = nullptr;
    SegmentEntrySource baseSource, frameSource;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        second.m_baseFrameIndex = result == -1 ? -1 : base;
        if (result == -1 && !vistaPair && !deferred) second.m_isWarpMatFailed = true;
        if (!deferred && IsWarpAttemptFinal(second, vistaPair, result)) second.m_isWarpMatDone = true;
        MirrorIntoTwin(second, true);
        if (base >= 0) baseRecord = FindWorkingRecord(base);
        // Taken while both are claimed: their features may go once released.
        for (auto [record, source] : {std::pair{baseRecord, &baseSource}, std::pair{&second, &frameSource}}) {
            if (record == nullptr || record->m_infoOfImg == nullptr) continue;
            *source = SegmentEntrySource{record->m_frameIndex, record->m_infoOfImg, record->m_infoOfImg->m_image,
                                         record->m_isVistaFrame};
        }
        if (claimedBase != nullptr) ReleaseClaim(*claimedBase);
        ReleaseClaim(second);
        m_numOfBusyMatchers += 1;
    }
    m_cvMatchStep.notify_all();
    // 11. The admission check; 12. the segments.
    {
        PhaseTimer timer(m_matchPhaseTimes.segmentNs);
        if (result != -1 && IsNewWarpMatDistorted(base, second.m_frameIndex, warp)) result = -1;
        if (result == -1 || baseRecord == nullptr)
            ReleaseFeaturesOfFailedFrames();
        else
            AddMappedPairToSegments(baseSource, frameSource, warp, base, progress);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        second.m_isSettled = second.m_isWarpMatDone;
    }
    m_numOfBusyMatchers -= 1;
    // 13. Pair selection looks again.
    signalPairSelection();
}

bool OrvexInner::TakeFramePair(IntermediateResultOfFrame*& first, IntermediateResultOfFrame*& second,
                               bool& warpOnly) {
    // Pairs that cannot be worked on now are dropped: pair selection queues
    // them again while they are still needed.
    const size_t queued = m_framesToMap.size();
    for (size_t tried = 0; tried < queued && !m_framesToMap.empty(); ++tried) {
        const FramePairToMap pair = m_framesToMap.front();
        m_framesToMap.pop_front();
        if (pair.infoOfImg1->m_isCalcingWarpMat || pair.infoOfImg2->m_isCalcingWarpMat ||
            pair.infoOfImg2->m_isWarpMatDone || !pair.infoOfImg1->HoldsImage() || !pair.infoOfImg2->HoldsImage())
            continue;
        first = pair.infoOfImg1;
        second = pair.infoOfImg2;
        warpOnly = pair.warpOnly;
        first->m_isCalcingWarpMat = second->m_isCalcingWarpMat = true;
        return true;
    }
    return false;
}

bool OrvexInner::IsWarpAttemptFinal(const IntermediateResultOfFrame& frame, bool vistaPair, int result) const {
    // In overlap mode a frame whose keypoint warp failed stays open for
    // further partners, up to three attempts; elsewhere one attempt is final.
    if (vistaPair) return result == 1;
    return !m_isOverlapMode || result == 1 || frame.m_frameIndex == 0 || frame.m_matchRecords.size() >= 3;
}

void OrvexInner::MapFramesThread() {
    MatcherProgress progress;
    for (;;) {
        // 1. Stop, a broken segment that may not be cut, or matching done.
        if (m_stopState.load() > 0) return;
        if (!m_ifAllowImgSegmentation && IsStitchingBroken()) {
            int keep = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutexSelectedSegment);
                if (!m_selectedSegmentFrames.empty()) keep = m_selectedSegmentFrames.front();
            }
            std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
            for (size_t s = m_mappedImgInfos.size(); s-- > 0;)
                if (FindFramePosInMappedImgInfo(*m_mappedImgInfos[s].Get(), keep) < 0)
                    m_mappedImgInfos.erase(m_mappedImgInfos.begin() + static_cast<long>(s));
            m_isMatchingFinished = true;
        }
        if (m_isMatchingFinished.load()) return;
        // 2. A pair neither of whose frames another matcher holds.
        IntermediateResultOfFrame* first = nullptr;
        IntermediateResultOfFrame* second = nullptr;
        bool warpOnly = false;
        {
            std::unique_lock<std::mutex> queueLock(m_mutexFramesToMap);
            WaitWithRecheck(m_cvPairQueued, queueLock, [this] {
                return !m_framesToMap.empty() || m_stopState.load() > 0 || m_isMatchingFinished.load();
            });
            if (m_stopState.load() > 0) return;
            std::lock_guard<std::mutex> framesLock(m_mutexDecodedFrames);
            TakeFramePair(first, second, warpOnly);
        }
        m_cvPairQueueSpace.notify_one();
        if (first == nullptr) continue;
        // 3. FunctionalMode 1: frames dropped past the first segment stall it.
        if (m_functionalMode == 1) {
            std::lock_guard<std::mutex> lock(m_mutexDroppedFrames);
            const auto from = std::upper_bound(m_droppedFrameIndexes.begin(), m_droppedFrameIndexes.end(),
                                               progress.firstSegmentMax);
            if (m_droppedFrameIndexes.end() - from > kStalledDroppedFrames) m_isFirstSegmentStalled = true;
        }
        MapFramePair(*first, *second, warpOnly, progress);
    }
}

}  // namespace quenvale
