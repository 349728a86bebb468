// The stitching threads: each cycle picks two sides (frames or stitched
// segments) of one mapped segment, stitches them with no engine lock held,
// and publishes the new segment only when the warps it used did not change
// meanwhile.
//
// Locks: m_mutexMappedImgInfos before m_mutexStitchedImgs before
// m_mutexMemory. Pixels are painted with none held; the marks
// isBeingStitched (entries) and isInUse (segments), set under the locks, keep
// other threads off both sides.
#include <algorithm>
#include <chrono>

#include "foundation/QVAssert.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

// An idle cycle looks again after this long instead of spinning a core.
constexpr std::chrono::milliseconds kIdleCycleWait{5};
constexpr int kRecentStitchedFrames = 15;

// The base a side entry's frames share: its stitched base, or itself.
int MarkBaseOf(const MappedImgInfoInner& e) {
    return e.stitchedBaseImgIndex == -1 ? e.m_frameIndex : e.stitchedBaseImgIndex;
}

bool Contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// One side of a stitch as a cycle fixed it.
struct StitchSide {
    Ref<MappedImgInfoInner> entry;
    int frame = -1;
    cv::Mat warp;  // copy of the entry's warp (frame pixels into the segment's base frame)
    ObjectRef image;
    int scaleDivisor = 1;
    Ref<StitchedImg> segment;  // set when the side is a stitched segment
    std::vector<FrameOutline> vertices;
    BarcodeListPair lists;
    int originX = 0, originY = 0;
    int box[4] = {0, 0, 0, 0};  // side 0 of a segment: its outline box
    int markBase = -1;
};

struct OrvexInner::StitchCycle {
    StitchSide side[2];
    int baseFrame = -1;
    int busy = 0;                     // entries other threads are stitching
    std::vector<int> withoutImage;    // W: candidate frames whose image is gone
    Ref<MappedImgInfo> segment;       // the mapped segment the pair came from
    std::vector<int> frames;          // the new segment's frames
    int chosen[2] = {-1, -1};         // the frames chosen, before the sides were resolved
    cv::Mat relativeWarp;             // M used in forming
};

// ---- bookkeeping ----

void OrvexInner::ChangeStitchWorkCount(bool increase) {
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchWork);
        m_stitchWorkCount += increase ? 1 : -1;
    }
    m_cvStitchWorkDone.notify_all();
}

void OrvexInner::ChangeBusyStitcherCount(bool increase) {
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchCycle);
        m_busyStitchers += increase ? 1 : -1;
    }
    // Notify all: the drain waits here, and so may a barrier member (it
    // looks again on its own timeout).
    if (!increase) m_cvStitchCycleDone.notify_all();
}

void OrvexInner::UpdateMaxSegmentLength() {
    std::lock_guard<std::mutex> lock(m_mutexMaxSegmentLength);
    for (const Ref<StitchedImg>& s : m_stitchedImgs)
        m_maxSegmentLength = std::max(m_maxSegmentLength, static_cast<int>(s->frameIndexes.size()));
}

void OrvexInner::PushRecentStitchedFrame(int frame) {
    std::lock_guard<std::mutex> lock(m_mutexRecentStitchedFrames);
    m_recentStitchedFrames.push_back(frame);
    while (m_recentStitchedFrames.size() > size_t(kRecentStitchedFrames))
        m_recentStitchedFrames.erase(m_recentStitchedFrames.begin());
}

bool OrvexInner::ReleaseFeaturesOfMappedFrames(std::vector<int>& positions) {
    // The caller holds m_mutexDecodedFrames.
    std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
    if (m_stitchedImgs.empty()) return false;
    const StitchedImg& first = *m_stitchedImgs[0].Get();
    const int n = m_releaseLagFrames;
    if (int(first.frameIndexes.size()) <= n + 1) return false;
    const int b = first.frameIndexes.back() - n + 1;
    auto holds = [&](int frame) { return std::binary_search(first.frameIndexes.begin(), first.frameIndexes.end(), frame); };
    for (size_t i = m_frameResults2.size(); i-- > 1;) {
        IntermediateResultOfFrame& r = *m_frameResults2[i].Get();
        const int c = r.m_frameIndex;
        if (c <= 0 || c >= b || r.m_isCalcingWarpMat || !holds(c) || !holds(c + 1) || !holds(c + 2)) continue;
        ReleaseFeaturesOfFrame(r);
        positions.push_back(int(i));
    }
    return true;
}

void OrvexInner::ReleaseEarlyFramesOfFirstSegment() {
    std::vector<int> frames;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        std::vector<int> positions;
        if (ReleaseFeaturesOfMappedFrames(positions))
            for (int at : positions) frames.push_back(m_frameResults2[size_t(at)]->m_frameIndex);
    }
    // The images go with m_mutexDecodedFrames released: the release takes
    // m_mutexMappedImgInfos, which comes first in the lock order.
    for (int frame : frames) ReleaseFrameImage(frame, true);
}

void OrvexInner::SetStitchingFinished() {
    std::lock_guard<std::mutex> lock(m_mutexStitchingFinished);
    if (!m_isStitchingFinished.load()) {
        m_isStitchingFinished = true;
        m_cvStitchingFinished.notify_all();
    }
}

void OrvexInner::LaunchStitchingThreads() {
    for (int i = 0; i < m_numOfStitchThreads; ++i)
        m_stitchThreads.push_back(std::make_unique<std::thread>(&OrvexInner::StitchFramesThread, this));
}

// ---- the thread ----

void OrvexInner::StitchFramesThread() {
    bool finalPassMode = false;
    for (;;) {
        if (finalPassMode && m_isStitchingFinished.load()) return;
        // 1. A broken segment holds the thread until stitching resumes.
        if (!m_ifAllowImgSegmentation && IsStitchingBroken()) ServeSegmentBreak();
        // 2. Stopping: wait for the final pass (or its refusal).
        if (m_stopState.load() > 0 && !finalPassMode) {
            {
                std::unique_lock<std::mutex> lock(m_mutexFinalPass);
                WaitWithRecheck(m_cvFinalPass, lock,
                                [this] { return m_finalPassRequests.load() != 0 || m_stopState.load() >= 2; });
            }
            finalPassMode = true;
            // A thread that saw the request stitches what is left before it
            // ends, even once the stop has moved on to joining: the stop
            // sets its joining state right after the request, and leaving
            // then would drop frames already matched.
            if (m_isStitchingFinished.load() || m_finalPassRequests.load() == 0) return;
        }
        // 3. Joining without a request seen: nothing more to do.
        if (!finalPassMode && m_stopState.load() > 1 && m_previewImgScaleRatio.load() >= m_resultImgScaleRatio) return;
        // 4. Inside a cycle from here; 5. memory weighed between stitches
        // (not in the final pass).
        ChangeBusyStitcherCount(true);
        if (!finalPassMode) RunMemoryStep();
        RunStitchCycle(finalPassMode);
        ChangeBusyStitcherCount(false);
    }
}

void OrvexInner::ServeSegmentBreak() {
    int selected = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexSelectedSegment);
        if (!m_selectedSegmentFrames.empty()) selected = m_selectedSegmentFrames.front();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchedImgs);
        const auto kept = std::find_if(m_stitchedImgs.begin(), m_stitchedImgs.end(),
                                       [&](const Ref<StitchedImg>& s) { return s->FramePos(selected) >= 0; });
        if (kept != m_stitchedImgs.end()) {
            Ref<StitchedImg> keep = *kept;
            m_stitchedImgs.assign(1, keep);
            std::lock_guard<std::mutex> memory(m_mutexMemory);
            m_stitchedMemoryMB = SumStitchedMemoryMB(m_stitchedImgs, m_previewImgScaleRatio.load());
        }
    }
    SetStitchingFinished();
    std::unique_lock<std::mutex> lock(m_mutexStitchingBroken);
    WaitWithRecheck(m_cvStitchingResumed, lock, [this] { return !m_isStitchingBroken || m_stopState.load() > 0; });
}

void OrvexInner::RaiseRecalcBarrier() {
    std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
    m_onRecalcing += 1;
}

void OrvexInner::JoinRecalcBarrier(std::unique_lock<std::mutex>& lock) {
    if (m_onRecalcing.load() <= 0) return;
    // Members are the threads inside a cycle: a thread parked for the final
    // pass or a segment break never arrives, and counting it would hold the
    // others (and the stop that drains them) for ever. A stop closes the
    // round at once.
    const int generation = m_recalcGeneration;
    m_numOfRecalcWaiters += 1;
    while (m_recalcGeneration == generation && m_numOfRecalcWaiters.load() < m_busyStitchers.load() &&
           m_stopState.load() == 0)
        m_cvRecalcRound.wait_for(lock, kIdleCycleWait);
    if (m_recalcGeneration != generation) return;
    // This thread closes the round, and with it every raise pending now.
    m_onRecalcing = 0;
    m_numOfRecalcWaiters = 0;
    ++m_recalcGeneration;
    for (const Ref<MappedImgInfo>& segment : m_mappedImgInfos)
        for (const Ref<MappedImgInfoInner>& e : segment->imgIndexAndWarpMat) e->previousBaseImgIndex = -1;
    m_cvRecalcRound.notify_all();
}

void OrvexInner::RunStitchCycle(bool finalPassMode) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> mapped(m_mutexMappedImgInfos);
    // 6. The recalculation barrier.
    JoinRecalcBarrier(mapped);
    // 7. A pair, or the end of the work.
    StitchCycle cycle;
    if (!ChooseStitchPair(cycle)) {
        if ((finalPassMode || m_isMatchingFinished.load()) && cycle.busy == 0) {
            SetStitchingFinished();
            if (finalPassMode) return;
        }
        m_cvFrameStitched.wait_for(mapped, kIdleCycleWait);
        return;
    }
    // 8. The sides; a side another thread uses waits for a later cycle.
    {
        std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
        if (!ResolveStitchSides(cycle, finalPassMode)) {
            m_cvFrameStitched.wait_for(mapped, kIdleCycleWait);
            return;
        }
    }
    // 9. Mark, then paint with no lock held.
    MarkStitchSides(cycle);
    mapped.unlock();
    m_stitchPhaseTimes.chooseNs += NanosecondsSince(started);
    const auto painting = std::chrono::steady_clock::now();
    Ref<StitchedImg> formed = FormStitchedSegment(cycle, finalPassMode);
    m_stitchPhaseTimes.paintNs += NanosecondsSince(painting);
    if (m_afterFormingHook) m_afterFormingHook();
    FinishStitch(cycle, formed, finalPassMode);
}

// ---- choosing a pair ----

bool OrvexInner::IsStitchPairRefused(int frame0, int frame1) const {
    return std::find(m_refusedStitchPairs.begin(), m_refusedStitchPairs.end(), std::make_pair(frame0, frame1)) !=
           m_refusedStitchPairs.end();
}

bool OrvexInner::PeekStitchPair(int frames[2]) {
    StitchCycle cycle;
    if (!ChooseStitchPair(cycle)) return false;
    frames[0] = cycle.chosen[0];
    frames[1] = cycle.chosen[1];
    return true;
}

bool OrvexInner::ChooseStitchPair(StitchCycle& c) {
    const size_t segmentCount = m_functionalMode == 1 ? std::min<size_t>(1, m_mappedImgInfos.size())
                                                      : m_mappedImgInfos.size();
    auto takeSide = [&](StitchSide& side, const Ref<MappedImgInfoInner>& e) {
        side.entry = e;
        side.frame = e->m_frameIndex;
        side.image = e->image.Untyped();
        e->warpMat->m_mat.convertTo(side.warp, CV_64F);
        FrameOutline outline;
        outline.frameIndex = e->m_frameIndex;
        outline.outline.SetCorners(0, 0, m_imgWidth, 0, m_imgWidth, m_imgHeight, 0, m_imgHeight);
        side.vertices.assign(1, outline);
        if (e->infoOfImg != nullptr) {
            side.scaleDivisor = std::max(1, e->infoOfImg->m_scale);
            side.lists.barcodes = e->infoOfImg->m_successBarcodes;
            side.lists.barcodeZones = e->infoOfImg->m_failedBarcodes;
        }
    };
    for (size_t s = 0; s < segmentCount; ++s) {
        const Ref<MappedImgInfo>& segment = m_mappedImgInfos[s];
        const auto& entries = segment->imgIndexAndWarpMat;
        if (entries.size() < 2) continue;
        const Ref<MappedImgInfoInner>& e0 = entries[0];
        const int f0 = e0->m_frameIndex;
        int first = -1, second = -1;
        if (e0->isBeingStitched) {
            // Another thread extends the first frame: join a pair further on,
            // preferring pairs few frames depend on. Not with a file's frames
            // in order: which pieces form would depend on how far the
            // extending thread got, and the pieces' barcode lists merge
            // differently than one chain's (and may end as segments of their
            // own); there the segment grows from its first frame alone.
            c.busy += 1;
            if (IsFrameOrderFixed()) continue;
            std::vector<int> candidates, listedFrames;
            for (size_t k = 1; k < entries.size(); ++k) {
                const MappedImgInfoInner& e = *entries[k].Get();
                if (e.stitchedBaseImgIndex == f0 || e.isBeingStitched || (m_vistaImgValid && !e.isStitchable) ||
                    Contains(listedFrames, e.stitchedBaseImgIndex))
                    continue;
                candidates.push_back(int(k));
                listedFrames.push_back(e.m_frameIndex);
            }
            if (candidates.size() < 2) continue;
            std::vector<int> dependants(candidates.size(), 0);
            for (size_t i = 0; i < candidates.size(); ++i)
                for (size_t k = size_t(candidates[i]) + 1; k < entries.size(); ++k)
                    if (entries[k]->stitchedBaseImgIndex == entries[size_t(candidates[i])]->m_frameIndex) ++dependants[i];
            int best = -1, bestSum = 0;
            for (size_t i = 0; i + 1 < candidates.size(); ++i) {
                if (IsStitchPairRefused(entries[size_t(candidates[i])]->m_frameIndex,
                                        entries[size_t(candidates[i + 1])]->m_frameIndex))
                    continue;
                const int sum = dependants[i] + dependants[i + 1];
                if (best < 0 || sum < bestSum) {
                    best = int(i);
                    bestSum = sum;
                }
                if (bestSum == 0) break;
            }
            if (best < 0) continue;
            first = candidates[size_t(best)];
            second = candidates[size_t(best) + 1];
        } else {
            first = 0;
            // With vista frames the groups' heads come first.
            std::vector<int> order;
            if (m_vistaImgValid) {
                CollectMappedImgIndexes(*segment.Get(), order, m_firstVistaIndex, true);
            } else {
                for (size_t k = 1; k < entries.size(); ++k) order.push_back(int(k));
            }
            for (size_t o = 0; o < order.size() && second < 0; ++o) {
                const size_t k = size_t(order[o]);
                if (k == 0 || k >= entries.size()) continue;
                const MappedImgInfoInner& e = *entries[k].Get();
                if (e.isBeingStitched) {
                    c.busy += 1;
                    continue;
                }
                if (e.stitchedBaseImgIndex == f0 || IsStitchPairRefused(f0, e.m_frameIndex)) continue;
                if (!e.image) {
                    c.withoutImage.push_back(e.m_frameIndex);
                    continue;
                }
                second = int(k);
            }
            if (second < 0) continue;
        }
        // The first segment that yields two sides ends the search.
        if (!entries[size_t(first)]->image || !entries[size_t(second)]->image) return false;
        c.segment = segment;
        c.baseFrame = entries[size_t(first)]->m_frameIndex;
        takeSide(c.side[0], entries[size_t(first)]);
        takeSide(c.side[1], entries[size_t(second)]);
        c.chosen[0] = c.side[0].frame;
        c.chosen[1] = c.side[1].frame;
        return true;
    }
    return false;
}

bool OrvexInner::ResolveStitchSides(StitchCycle& c, bool finalPassMode) {
    // 1. A side segment another thread uses: a later cycle.
    for (const Ref<StitchedImg>& s : m_stitchedImgs)
        if (s->isInUse && (s->FirstFrame() == c.side[0].frame || s->FirstFrame() == c.side[1].frame)) return false;
    // 2. Segments that hold a side frame become that side.
    std::vector<StitchedImg*> used;
    auto release = [&] {
        for (StitchedImg* s : used) s->isInUse = false;
        return false;
    };
    for (const Ref<StitchedImg>& s : m_stitchedImgs) {
        if (s->isInUse) continue;
        for (int k = 0; k < 2; ++k) {
            StitchSide& side = c.side[k];
            const int p = s->FramePos(side.frame);
            if (side.segment || p < 0) continue;
            if (p > 0) {
                if (finalPassMode && !m_vistaImgValid) continue;
                if (!Contains(c.withoutImage, s->FirstFrame()) && !m_vistaImgValid) continue;
                Ref<MappedImgInfoInner> head;
                for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
                    const int at = FindFramePosInMappedImgInfo(*m.Get(), s->FirstFrame());
                    if (at >= 0) {
                        head = m->imgIndexAndWarpMat[size_t(at)];
                        break;
                    }
                }
                if (!head) continue;
                side.entry = head;
                head->warpMat->m_mat.convertTo(side.warp, CV_64F);
            }
            // One segment holding both sides has nothing to join.
            if (c.side[1 - k].segment.Get() == s.Get() || s->FramePos(c.side[1 - k].frame) >= 0) return release();
            // A segment side paints from its canvas: its first frame's image
            // may long be gone.
            side.segment = s;
            side.frame = s->FirstFrame();
            side.vertices = s->vertices;
            side.lists.barcodes = s->barcodes;
            side.lists.barcodeZones = s->barcodeZones;
            side.originX = s->gridOriginX;
            side.originY = s->gridOriginY;
            if (k == 0) std::copy(s->outlineBox.begin(), s->outlineBox.end(), side.box);
            s->isInUse = true;
            used.push_back(s.Get());
            break;
        }
    }
    // A frame side needs its pixels.
    for (const StitchSide& side : c.side)
        if (!side.segment && side.image.Get() == nullptr) return release();
    // 3. The new segment's frames.
    for (const StitchSide& side : c.side) {
        if (side.segment)
            c.frames.insert(c.frames.end(), side.segment->frameIndexes.begin(), side.segment->frameIndexes.end());
        else
            c.frames.push_back(side.frame);
    }
    SortAndUniqueIndexes(c.frames);
    if (c.side[0].segment) c.baseFrame = c.side[0].frame;
    return true;
}

void OrvexInner::MarkStitchSides(StitchCycle& c) {
    for (StitchSide& side : c.side) {
        MappedImgInfoInner& e = *side.entry.Get();
        e.isBeingStitched = true;
        side.markBase = MarkBaseOf(e);
        for (const Ref<MappedImgInfoInner>& other : c.segment->imgIndexAndWarpMat)
            if (other->stitchedBaseImgIndex == side.markBase || other->m_frameIndex == e.m_frameIndex)
                other->isBeingStitched = true;
    }
}

// ---- forming the segment (no lock) ----

Ref<StitchedImg> OrvexInner::FormStitchedSegment(StitchCycle& c, bool finalPassMode) {
    const float p = m_previewImgScaleRatio.load();
    StitchSide& s0 = c.side[0];
    StitchSide& s1 = c.side[1];
    // 2. Side-1 frame coordinates into side-0 frame coordinates.
    QVMatrix inverse0(s0.warp);
    inverse0.Invert();
    Ref<QVMatrix> relative(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
    MultiplyWarpMatInto(QVMatrix(s1.warp), inverse0, *relative.Get());
    c.relativeWarp = relative->m_mat.clone();
    // 3. The new segment.
    Ref<StitchedImg> n(new StitchedImg());
    n->stitchedBlockImg.Reset(new BlockImage(BlockImage::kTileSizeOfSegments, BlockImage::kTileSizeOfSegments, p,
                                             m_isGrayscale));
    n->frameIndexes = c.frames;
    // 4. The side-0 canvas and box: a frame side is painted into a canvas
    // of its own first.
    Ref<BlockImage> side0Canvas;
    int box[4];
    if (s0.segment) {
        side0Canvas = s0.segment->stitchedBlockImg;
        std::copy(s0.box, s0.box + 4, box);
    } else {
        side0Canvas.Reset(new BlockImage(BlockImage::kTileSizeOfSegments, BlockImage::kTileSizeOfSegments, p,
                                         m_isGrayscale));
        const std::string& folder = finalPassMode ? m_finalImgSavePath : m_subImgSavePath;
        if (folder.size() > 1) side0Canvas->tileFolder = folder;
        side0Canvas->blockId = c.baseFrame;
        BarcodeListPair copied;
        CopyBarcodesScaled(s0.lists.barcodes, copied.barcodes, 1.0f);
        CopyBarcodesScaled(s0.lists.barcodeZones, copied.barcodeZones, 1.0f);
        s0.lists = std::move(copied);
        QV_ASSERT(!s0.vertices.empty(), "OrvexInner");
        cv::Point corners[4];
        for (int k = 0; k < 4; ++k)
            corners[k] = {int(float(s0.vertices[0].outline.m_corners[k].x) * p),
                          int(float(s0.vertices[0].outline.m_corners[k].y) * p)};
        s0.vertices[0].outline.SetCorners(corners);
        s0.vertices[0].contentFromFrame = cv::Matx33d(p, 0, 0, 0, p, 0, 0, 0, 1) * s0.vertices[0].contentFromFrame;
        const QVMatrix& image0 = *s0.image.As<QVMatrix>();
        box[0] = 0;
        box[1] = int(float(image0.Cols()) * p);
        box[2] = 0;
        box[3] = int(float(image0.Rows()) * p);
        MappingInfo own;
        own.warpMat.Reset(new QVMatrix(3, 3, CV_64F, cv::Scalar(0)));
        SetIdentityWarpMat(*own.warpMat.As<QVMatrix>());
        own.scaleOfImg = float(s1.scaleDivisor);
        side0Canvas->PasteImage(image0, own, false);
    }
    // 5. Side 1's mapping.
    MappingInfo mi;
    mi.warpMat = relative.Untyped();
    mi.scaleOfImg = float(s1.scaleDivisor);
    mi.offsetX = -s1.originX;
    mi.offsetY = -s1.originY;
    mi.isPasteEnabled = m_vistaImgValid ? s1.entry->isStitchable : true;
    // 6. The stitch.
    PairStitchInput in;
    in.side0Canvas = side0Canvas.Get();
    if (s1.segment) {
        in.side1Canvas = s1.segment->stitchedBlockImg.Get();
        m_stitchPhaseTimes.segmentSide1 += 1;
    } else {
        in.side1Image = s1.image;
    }
    in.newCanvas = n->stitchedBlockImg.Get();
    in.lists[0] = &s0.lists;
    in.lists[1] = &s1.lists;
    in.sideIsSegment[0] = bool(s0.segment);
    in.sideIsSegment[1] = bool(s1.segment);
    in.side1Vertices = &s1.vertices;
    in.baseFrameIndex = c.baseFrame;
    std::copy(box, box + 4, in.paintedBox);
    in.previewRatio = p;
    in.side1OriginX = s1.originX;
    in.side1OriginY = s1.originY;
    in.ifExistDuplicateCode = m_ifExistDuplicateCode;
    in.functionalMode = m_functionalMode;
    in.isGray = m_isGrayscale;
    int originOut[2] = {s0.segment ? s0.originX : 0, s0.segment ? s0.originY : 0};
    int outBox[4];
    if (StitchPair(in, mi, originOut, outBox) != 0) return Ref<StitchedImg>();
    // 7. The new segment's lists, origin, box and outlines.
    n->barcodes = std::move(s0.lists.barcodes);
    n->barcodeZones = std::move(s0.lists.barcodeZones);
    n->gridOriginX = originOut[0];
    n->gridOriginY = originOut[1];
    n->outlineBox.assign(outBox, outBox + 4);
    n->vertices = s0.vertices;
    n->vertices.insert(n->vertices.end(), s1.vertices.begin(), s1.vertices.end());
    std::stable_sort(n->vertices.begin(), n->vertices.end(), CompareFrameOutlineByIndex);
    return n;
}

// ---- acceptance and publishing ----

void OrvexInner::FinishStitch(StitchCycle& c, Ref<StitchedImg> formed, bool finalPassMode) {
    // 10. The side segments are free again.
    {
        std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
        for (const Ref<StitchedImg>& s : m_stitchedImgs)
            if (s->FirstFrame() == c.side[0].frame || s->FirstFrame() == c.side[1].frame) s->isInUse = false;
        for (const StitchSide& side : c.side)
            if (side.segment) side.segment->isInUse = false;
    }
    m_cvRecalcDone.notify_one();
    const auto started = std::chrono::steady_clock::now();
    bool accepted = bool(formed);
    {
        // 11. Accept only when the warps used still hold.
        std::lock_guard<std::mutex> mapped(m_mutexMappedImgInfos);
        std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
        if (!formed) m_refusedStitchPairs.emplace_back(c.chosen[0], c.chosen[1]);  // the grid refused it
        Ref<MappedImgInfoInner> current[2];
        for (int k = 0; k < 2 && accepted; ++k) {
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
                const int at = FindFramePosInMappedImgInfo(*m.Get(), c.side[k].entry->m_frameIndex);
                if (at >= 0) {
                    current[k] = m->imgIndexAndWarpMat[size_t(at)];
                    break;
                }
            }
            accepted = bool(current[k]);
        }
        if (accepted) {
            QVMatrix inverse0(current[0]->warpMat->m_mat);
            inverse0.Invert();
            QVMatrix now(3, 3, CV_64F, cv::Scalar(0));
            MultiplyWarpMatInto(*current[1]->warpMat.Get(), inverse0, now);
            accepted = IsSameWarpMat(QVMatrix(c.relativeWarp), now);
        }
        for (const StitchSide& side : c.side)
            if (side.segment && side.segment->isInvalidated) accepted = false;
        // The marks go, and the frames of an accepted stitch join its base.
        for (const StitchSide& side : c.side) {
            const int b = side.markBase;
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
                for (const Ref<MappedImgInfoInner>& e : m->imgIndexAndWarpMat) {
                    if (e->stitchedBaseImgIndex == b || e->m_frameIndex == side.entry->m_frameIndex) {
                        e->isBeingStitched = false;
                        if (accepted) e->stitchedBaseImgIndex = c.baseFrame;
                    } else if (e->previousBaseImgIndex == b) {
                        e->isBeingStitched = false;
                        e->previousBaseImgIndex = -1;
                    }
                }
            }
        }
        if (accepted) {
            PublishStitchedSegment(c, formed, finalPassMode);
            m_stitchPhaseTimes.stitches += 1;
        } else {
            m_stitchPhaseTimes.dropped += 1;
        }
    }
    m_stitchPhaseTimes.publishNs += NanosecondsSince(started);
    m_cvFrameStitched.notify_all();
    // 8. The first segment's early frames are no longer needed in memory.
    if (m_functionalMode == 1 && accepted) ReleaseEarlyFramesOfFirstSegment();
}

void OrvexInner::PublishStitchedSegment(StitchCycle& c, const Ref<StitchedImg>& n, bool finalPassMode) {
    // Locks held: m_mutexMappedImgInfos, m_mutexStitchedImgs.
    const float p = m_previewImgScaleRatio.load();
    int stitchedFrames = 0;
    {
        std::lock_guard<std::mutex> memory(m_mutexMemory);
        // 1. The sides give way to the new segment.
        for (size_t i = m_stitchedImgs.size(); i-- > 0;) {
            const int f = m_stitchedImgs[i]->FirstFrame();
            if (f == c.side[0].frame || f == c.side[1].frame) m_stitchedImgs.erase(m_stitchedImgs.begin() + long(i));
        }
        // 2. In order of first frame.
        m_stitchedImgs.push_back(n);
        std::stable_sort(m_stitchedImgs.begin(), m_stitchedImgs.end(), CompareStitchedImgByFirstFrame);
        UpdateMaxSegmentLength();
        // 3. Frames that count as stitched.
        for (size_t i = 0; i < m_stitchedImgs.size(); ++i) {
            const StitchedImg& s = *m_stitchedImgs[i].Get();
            const int count = static_cast<int>(s.frameIndexes.size());
            if (i == 0 ? (s.FirstFrame() == 0 || count >= 5) : count > 3) stitchedFrames += count;
        }
        // 4. The memory of the live segments, recomputed: canvases change in
        // place after they are published, so a running sum would drift.
        m_stitchedMemoryMB = SumStitchedMemoryMB(m_stitchedImgs, p);
    }
    // 5. Result bookkeeping.
    const int f = n->FirstFrame();
    const int count = static_cast<int>(n->frameIndexes.size());
    if (m_hasResultCallbackThread) {
        if (f == 0 || count >= 4) PushRecentStitchedFrame(f);
        // Work only for a result-callback thread that runs and takes it;
        // otherwise the count would hold every wait for it.
        if (!finalPassMode && m_resultCallbackThread && m_stitchWorkCount.load() == 0) ChangeStitchWorkCount(true);
    } else if (!m_ifAllowImgSegmentation) {
        // Without a result-callback thread the stitching threads find the
        // segment the run is about themselves; a second one breaks the run.
        if (f == 0 || count > 3) PushRecentStitchedFrame(f);
        const int v = FindCurrentSegmentByVote();
        if (v >= 0) {
            std::lock_guard<std::mutex> selected(m_mutexSelectedSegment);
            const int first = m_stitchedImgs[size_t(v)]->FirstFrame();
            auto at = std::lower_bound(m_selectedSegmentFrames.begin(), m_selectedSegmentFrames.end(), first);
            if (at == m_selectedSegmentFrames.end() || *at != first) m_selectedSegmentFrames.insert(at, first);
            if (m_selectedSegmentFrames.size() > 1) {
                std::lock_guard<std::mutex> broken(m_mutexStitchingBroken);
                m_isStitchingBroken = true;
            }
        }
    }
    // 6. Progress for the stitching rate.
    const int now = ProcessClockMs();
    if (m_stitchStartClock == 0) m_stitchStartClock = now;
    std::lock_guard<std::mutex> rate(m_mutexStitchingRate);
    if (m_isStitchProgressStale) {
        m_stitchProgress.clear();
        m_isStitchProgressStale = false;
    }
    m_stitchProgress.push_back({stitchedFrames, now - m_stitchStartClock});
    if (m_stitchProgress.size() > 4 && !finalPassMode) UpdateStitchingRateLocked();
}

}  // namespace quenvale
