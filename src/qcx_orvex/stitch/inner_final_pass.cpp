// The final pass at stop: when the results are drawn at a scale other than
// the preview's, the stitching threads stitch every frame of the selected
// segments again at the result scale (tiles into the final folder), unless
// the preview-scale segments can serve the result as they are.
//
// Locks: m_mutexMappedImgInfos before m_mutexStitchedImgs, m_mutexSelectedSegment
// inside both; m_mutexMemory, m_mutexFinalPass and m_mutexStitchingFinished
// alone.
#include <algorithm>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

bool OrvexInner::DropUnselectedSegments() {
    std::lock_guard<std::mutex> lock(m_mutexSelectedSegment);
    for (size_t i = m_mappedImgInfos.size(); i-- > 0;) {
        bool selected = false;
        for (const Ref<MappedImgInfoInner>& e : m_mappedImgInfos[i]->imgIndexAndWarpMat)
            selected = selected || std::binary_search(m_selectedSegmentFrames.begin(), m_selectedSegmentFrames.end(),
                                                      e->m_frameIndex);
        if (!selected) m_mappedImgInfos.erase(m_mappedImgInfos.begin() + long(i));
    }
    for (const Ref<MappedImgInfo>& s : m_mappedImgInfos) m_segmentFirstFrames.push_back(s->FirstFrame());
    return !m_mappedImgInfos.empty();
}

bool OrvexInner::NeedsRestitch() {
    std::vector<const StitchedImg*> matches;
    for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
        const StitchedImg* match = nullptr;
        for (const Ref<StitchedImg>& s : m_stitchedImgs) {
            if (s->FirstFrame() != m->FirstFrame()) continue;
            if (s->frameIndexes.size() != m->imgIndexAndWarpMat.size()) return true;
            match = s.Get();
        }
        if (match == nullptr) return true;
        matches.push_back(match);
    }
    // Every mapped segment is stitched whole at the preview scale.
    m_isFinalPassDone = true;
    for (size_t i = m_stitchedImgs.size(); i-- > 0;)
        if (std::find(matches.begin(), matches.end(), m_stitchedImgs[i].Get()) == matches.end())
            m_stitchedImgs.erase(m_stitchedImgs.begin() + long(i));
    return false;
}

bool OrvexInner::KeepPreviewSegments() {
    // The segments that hold a frame of a selected mapped segment stay, as
    // they are; the others go.
    for (size_t i = m_stitchedImgs.size(); i-- > 0;) {
        bool kept = false;
        for (int frame : m_stitchedImgs[i]->frameIndexes) {
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos)
                if (FindFramePosInMappedImgInfo(*m.Get(), frame) >= 0) kept = true;
            if (kept) break;
        }
        if (!kept) m_stitchedImgs.erase(m_stitchedImgs.begin() + long(i));
    }
    m_isFinalPassDone = true;
    return false;
}

void OrvexInner::RebaseMappedFrames() {
    for (const Ref<StitchedImg>& s : m_stitchedImgs) {
        for (int frame : s->frameIndexes) {
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
                const int at = FindFramePosInMappedImgInfo(*m.Get(), frame);
                if (at >= 0) {
                    m->imgIndexAndWarpMat[size_t(at)]->stitchedBaseImgIndex = s->FirstFrame();
                    break;
                }
            }
        }
    }
}

void OrvexInner::RunFinalStitchingPass(float previewRatio) {
    bool restitch;
    {
        // 1-3. Keep the selected segments; decide whether they need the pass.
        std::lock_guard<std::mutex> mapped(m_mutexMappedImgInfos);
        restitch = DropUnselectedSegments();
        std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
        if (m_previewImgScaleRatio.load() > m_resultImgScaleRatio && restitch) restitch = NeedsRestitch();
        // Frames the memory step let go live on only in the preview-scale
        // segments: stitching again from the frames would drop them.
        if (restitch && m_isPreviewOnlyReleased.load()) restitch = KeepPreviewSegments();
        if (restitch) m_stitchedImgs.clear();
    }
    if (!restitch) {
        // 4. The threads finish with what they have.
        {
            std::lock_guard<std::mutex> lock(m_mutexFinalPass);
            m_finalPassRequests += 1;
        }
        m_cvFinalPass.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> memory(m_mutexMemory);
        m_stitchedMemoryMB = 0.0f;
    }
    {
        // 6, 7. Every frame free to be stitched again at the result scale,
        // seeded with the segments already rebuilt at that scale.
        std::lock_guard<std::mutex> mapped(m_mutexMappedImgInfos);
        for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
            for (const Ref<MappedImgInfoInner>& e : m->imgIndexAndWarpMat) {
                e->isBeingStitched = false;
                e->stitchedBaseImgIndex = -1;
            }
        }
        m_refusedStitchPairs.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutexStitchingFinished);
            m_isStitchingFinished = false;
        }
        m_isMatchingFinished = false;
        m_previewImgScaleRatio = m_resultImgScaleRatio;
        std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
        std::vector<Ref<StitchedImg>>* seed = nullptr;
        if (!m_savedStitchedImgs.empty() && m_savedStitchedImgs2.empty())
            seed = &m_savedStitchedImgs;
        else if (!m_savedStitchedImgs2.empty())
            seed = &m_savedStitchedImgs2;
        if (seed != nullptr) {
            CopyStitchedImgs(m_stitchedImgs, *seed);
            seed->clear();
            RebaseMappedFrames();
        }
    }
    // 8. The request starts the threads' pass.
    {
        std::lock_guard<std::mutex> lock(m_mutexFinalPass);
        m_finalPassRequests += 1;
    }
    m_cvFinalPass.notify_all();
    // 9, 10. Until they are done; the preview ratio as it was.
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchingFinished);
        WaitWithRecheck(m_cvStitchingFinished, lock, [this] { return m_isStitchingFinished.load(); });
    }
    m_previewImgScaleRatio = previewRatio;
}

}  // namespace quenvale
