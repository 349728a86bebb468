// Segment building: a frame whose warp against a base frame is known becomes
// a two-entry segment, merged into the segments the engine holds, so that
// m_mappedImgInfos stays a list of disjoint segments ordered by first frame,
// each in the coordinates of its first frame.
//
// Lock order: m_mutexMappedImgInfos, then (briefly) m_mutexVistaIndexes,
// m_mutexMemoryStep or m_mutexDecodedFrames for the claims of the barcode
// checks and the recalculation, then m_mutexStitchedImgs.
#include <algorithm>

#include "qcx_orvex/canvas/SyncCanvas.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace quenvale {

namespace {

Ref<QVMatrix> CopyWarp(const QVMatrix& warp) {
    auto* copy = new QVMatrix(3, 3, CV_64F, cv::Scalar(0));
    warp.m_mat.convertTo(copy->m_mat, CV_64F);
    return Ref<QVMatrix>(copy);
}

Ref<MappedImgInfoInner> NewEntry(const SegmentEntrySource& source, Ref<QVMatrix> warp, int baseIndex, float scale) {
    Ref<MappedImgInfoInner> entry(new MappedImgInfoInner(source.frameIndex));
    entry->infoOfImg = source.infoOfImg;
    entry->image.Untyped() = source.image;
    entry->warpMat = warp;
    entry->isVista = source.isVista;
    entry->mappedBaseImgIndex = baseIndex;
    UpdateWarpedOutline(*entry.Get(), scale);
    return entry;
}

void SortSegments(std::vector<Ref<MappedImgInfo>>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const Ref<MappedImgInfo>& a, const Ref<MappedImgInfo>& b) {
        return a->FirstFrame() < b->FirstFrame();
    });
}

}  // namespace

void SortAndUniqueIndexes(std::vector<int>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

int FindFramePosInMappedImgInfo(const MappedImgInfo& segment, int frameIndex) {
    for (size_t i = 0; i < segment.imgIndexAndWarpMat.size(); ++i)
        if (segment.imgIndexAndWarpMat[i]->m_frameIndex == frameIndex) return static_cast<int>(i);
    return -1;
}

bool UpdateWarpedOutline(MappedImgInfoInner& entry, float scale) {
    if (entry.infoOfImg == nullptr || !entry.warpMat) return false;
    const int w = entry.infoOfImg->m_width, h = entry.infoOfImg->m_height;
    const cv::Point corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    return WarpOutlineToQuad(corners, scale, *entry.warpMat.Get(), entry.outline, entry.outlineBoundingBox);
}

bool MergeMappedImgInfos(MappedImgInfo& dst, MappedImgInfo& src, float scale, int functionalMode) {
    // The first src frame that dst holds too.
    int srcShared = -1, dstShared = -1;
    for (size_t i = 0; i < src.imgIndexAndWarpMat.size() && srcShared < 0; ++i) {
        const int at = FindFramePosInMappedImgInfo(dst, src.imgIndexAndWarpMat[i]->m_frameIndex);
        if (at >= 0) {
            srcShared = static_cast<int>(i);
            dstShared = at;
        }
    }
    if (srcShared < 0) return false;
    const QVMatrix& toDst = *dst.imgIndexAndWarpMat[size_t(dstShared)]->warpMat.Get();
    QVMatrix inverseShared(src.imgIndexAndWarpMat[size_t(srcShared)]->warpMat->m_mat);
    inverseShared.Invert();

    // 1. Rebase src onto the shared frame.
    for (size_t i = 0; i < src.imgIndexAndWarpMat.size(); ++i) {
        MappedImgInfoInner& e = *src.imgIndexAndWarpMat[i].Get();
        Ref<QVMatrix> rebased(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
        if (static_cast<int>(i) == srcShared)
            SetIdentityWarpMat(*rebased.Get());
        else
            MultiplyWarpMatInto(*e.warpMat.Get(), inverseShared, *rebased.Get());
        e.warpMat = rebased;
        if (dst.imgIndexAndWarpMat.size() >= 10) {
            e.isRecalcPoint = false;
            e.isWarpRederived = false;
            e.overlapCount = 0;
        }
        if (functionalMode == 1) e.isPairChecked = false;
    }
    // 2. Each src frame merges into its dst entry or is inserted in order.
    for (Ref<MappedImgInfoInner>& srcRef : src.imgIndexAndWarpMat) {
        MappedImgInfoInner& s = *srcRef.Get();
        const int same = FindFramePosInMappedImgInfo(dst, s.m_frameIndex);
        if (same >= 0) {
            MappedImgInfoInner& d = *dst.imgIndexAndWarpMat[size_t(same)].Get();
            if (s.isOriginalImgStitched && !d.isOriginalImgStitched) {
                d.isOriginalImgStitched = true;
                d.cutHeadIndex = s.cutHeadIndex;
            }
            if (s.stitchedBaseImgIndex != -1 && d.stitchedBaseImgIndex == -1) {
                d.stitchedBaseImgIndex = s.stitchedBaseImgIndex;
                d.previousBaseImgIndex = s.previousBaseImgIndex;
            }
            d.isBeingStitched = d.isBeingStitched || s.isBeingStitched;
            d.isVistaChecked = d.isVistaChecked || s.isVistaChecked;
            d.isRederivedFromVista = d.isRederivedFromVista || s.isRederivedFromVista;
            d.isStitchable = d.isStitchable || s.isStitchable;
            d.isVista = s.isVista;
            continue;
        }
        s.isGrouped = false;
        s.isInGroupToStitch = true;
        Ref<QVMatrix> carried(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
        MultiplyWarpMatInto(*s.warpMat.Get(), toDst, *carried.Get());
        s.warpMat = carried;
        UpdateWarpedOutline(s, scale);
        const auto at = std::find_if(dst.imgIndexAndWarpMat.begin(), dst.imgIndexAndWarpMat.end(),
                                     [&](const Ref<MappedImgInfoInner>& d) { return d->m_frameIndex > s.m_frameIndex; });
        dst.imgIndexAndWarpMat.insert(at, srcRef);
    }
    return true;
}

bool OrvexInner::IsNewWarpMatDistorted(int baseIndex, int frameIndex, const QVMatrix& warp) {
    size_t vistaCount;
    std::vector<int> vista;
    {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        vista = m_vistaImgIndexes;
    }
    vistaCount = vista.size();
    std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
    for (const Ref<MappedImgInfo>& segment : m_mappedImgInfos) {
        for (const Ref<MappedImgInfoInner>& entry : segment->imgIndexAndWarpMat) {
            if (entry->m_frameIndex != baseIndex && entry->m_frameIndex != frameIndex) continue;
            // The new frame (or the base) in that segment's coordinates.
            QVMatrix m(warp.m_mat);
            if (entry->m_frameIndex == frameIndex) m.Invert();
            QVMatrix composed(3, 3, CV_64F, cv::Scalar(0));
            MultiplyWarpMatInto(m, *entry->warpMat.Get(), composed);
            const bool strict = m_vistaImgValid && vistaCount >= 2 && !entry->isVista;
            return IsWarpedImgRectDistorted(composed, m_imgWidth, m_imgHeight, strict);
        }
    }
    return false;
}

void OrvexInner::AddMappedPairToSegments(const SegmentEntrySource& base, const SegmentEntrySource& frame,
                                         const QVMatrix& warp, int baseIndex, MatcherProgress& progress) {
    // 1.-3. The pair as a segment of its own.
    const float scale = m_previewImgScaleRatio.load();
    Ref<MappedImgInfo> pair(new MappedImgInfo());
    Ref<QVMatrix> identity(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
    SetIdentityWarpMat(*identity.Get());
    pair->imgIndexAndWarpMat.push_back(NewEntry(base, identity, baseIndex, scale));
    if (frame.frameIndex != baseIndex) pair->imgIndexAndWarpMat.push_back(NewEntry(frame, CopyWarp(warp), baseIndex, scale));

    std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
    // 4a. Into the first segment it shares a frame with; the earlier-starting
    // one stays the destination, so the first entry's warp stays the identity.
    bool merged = false;
    for (size_t i = 0; i < m_mappedImgInfos.size() && !merged; ++i) {
        Ref<MappedImgInfo> segment = m_mappedImgInfos[i];
        if (segment->FirstFrame() > pair->FirstFrame()) {
            if (MergeMappedImgInfos(*pair.Get(), *segment.Get(), scale, m_functionalMode)) {
                m_mappedImgInfos.erase(m_mappedImgInfos.begin() + static_cast<long>(i));
                m_mappedImgInfos.push_back(pair);
                SortSegments(m_mappedImgInfos);
                merged = true;
            }
        } else {
            merged = MergeMappedImgInfos(*segment.Get(), *pair.Get(), scale, m_functionalMode);
        }
    }
    if (!merged) {
        m_mappedImgInfos.push_back(pair);
        SortSegments(m_mappedImgInfos);
    }
    // 4b. Segments that came to share a frame become one.
    for (size_t n = m_mappedImgInfos.size(); n-- > 1;) {
        for (size_t m = n; m-- > 0;) {
            if (m_mappedImgInfos[n]->FirstFrame() <= m_mappedImgInfos[m]->LastFrame() &&
                MergeMappedImgInfos(*m_mappedImgInfos[m].Get(), *m_mappedImgInfos[n].Get(), scale,
                                    m_functionalMode)) {
                m_mappedImgInfos.erase(m_mappedImgInfos.begin() + static_cast<long>(n));
                break;
            }
        }
    }
    // 4c. New frames into the groups of their vista frames.
    if (m_vistaImgValid) {
        bool anyVista;
        {
            std::lock_guard<std::mutex> vistaLock(m_mutexVistaIndexes);
            anyVista = !m_vistaImgIndexes.empty();
        }
        if (anyVista) AssignFramesToVistaGroups();
    }
    // 4d. FunctionalMode 1: the first segment must keep growing.
    if (m_functionalMode == 1 && !m_isFirstSegmentStalled.load() && !m_mappedImgInfos.empty() &&
        m_mappedImgInfos[0]->FirstFrame() == 0) {
        int total = 0;
        for (const Ref<MappedImgInfo>& s : m_mappedImgInfos) total += static_cast<int>(s->imgIndexAndWarpMat.size());
        const int first = static_cast<int>(m_mappedImgInfos[0]->imgIndexAndWarpMat.size());
        if (first > progress.firstSegmentMax) {
            progress.firstSegmentMax = first;
            progress.totalAtMax = total;
        } else if (total - progress.totalAtMax > 15) {
            m_isFirstSegmentStalled = true;
        }
    }
    // 4e. Barcode checks of new entries.
    if (m_checkPairWarps && !m_vistaImgValid) CheckSegmentPairWarps(scale);
    // 4f. Where the sweep turned back, rematch against the earlier frames;
    // never at the same time as the stitchers' memory and segment step.
    if (m_scanPathMode && TryClaimSegmentStep()) {
        RecalcWarpMatsAtScanTurns();
        ReleaseSegmentStep();
    }
}

void OrvexInner::CheckSegmentPairWarps(float scale) {
    // Called with m_mutexMappedImgInfos held. The check reads the segment's
    // first frame and writes the checked frame's barcode annotations, which
    // another matcher may be using: both frames are claimed first.
    const size_t segmentCount = m_functionalMode == 1 ? std::min<size_t>(1, m_mappedImgInfos.size())
                                                      : m_mappedImgInfos.size();
    for (size_t s = 0; s < segmentCount; ++s) {
        MappedImgInfo& segment = *m_mappedImgInfos[s].Get();
        MappedImgInfoInner& first = *segment.imgIndexAndWarpMat.front().Get();
        for (Ref<MappedImgInfoInner>& entryRef : segment.imgIndexAndWarpMat) {
            MappedImgInfoInner& entry = *entryRef.Get();
            if (entry.m_frameIndex == 0) entry.isPairChecked = true;
            if (entry.isPairChecked || entry.infoOfImg == nullptr || &entry == &first || first.infoOfImg == nullptr)
                continue;
            // Waiting for a claim here, under the segments' lock, could
            // deadlock with a matcher that holds one and wants the segments:
            // a claimed pair is checked by a later update instead.
            if (!TryClaimFramePair(first.m_frameIndex, entry.m_frameIndex)) continue;
            entry.isPairChecked = true;
            if (CheckWarpOfImgPair(*first.infoOfImg, *entry.infoOfImg, *entry.warpMat.Get(), first.m_frameIndex, false))
                UpdateWarpedOutline(entry, scale);  // the warp was replaced in place
            ReleaseClaimedFrame(entry.m_frameIndex);
            ReleaseClaimedFrame(first.m_frameIndex);
        }
    }
}

}  // namespace quenvale
