// The memory step of runs with vista frames: rebuilds the mapped segments at
// the finer of the result and preview scales into m_savedStitchedImgs2 before
// memory runs short, swaps the saved segment holding the most vista frames
// into m_stitchedImgs (a copy at the preview scale with a canvas of its own),
// releases only frames that are settled and stitched, and hands over to the
// general step when memory stays far over the budget.
//
// Locks: m_mutexMappedImgInfos and m_mutexStitchedImgs each alone, except
// m_mutexMemory inside m_mutexStitchedImgs for the swap-in; the wait for a
// segment in use releases m_mutexStitchedImgs (m_cvRecalcDone).
#include <algorithm>
#include <chrono>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

constexpr int kFramesWorthAStep = 6;
constexpr double kDeeperCutMarginMB = 100.0;
constexpr double kHandOverMarginMB = 200.0;
constexpr std::chrono::milliseconds kInUseWait{5};

bool Contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

int CountIn(const StitchedImg& segment, const std::vector<int>& frames) {
    int n = 0;
    for (int f : frames)
        if (segment.FramePos(f) >= 0) ++n;
    return n;
}

// The segment of the list holding the most of the frames (the first of
// equals) and that count; null and 0 for an empty list.
StitchedImg* MostHolding(const std::vector<Ref<StitchedImg>>& list, const std::vector<int>& frames, int& count) {
    StitchedImg* best = nullptr;
    count = 0;
    for (const Ref<StitchedImg>& s : list) {
        const int n = CountIn(*s.Get(), frames);
        if (best == nullptr || n > count) {
            best = s.Get();
            count = n;
        }
    }
    return best;
}

}  // namespace

Ref<StitchedImg> OrvexInner::MakeSwapInCopy(StitchedImg& saved, float factor) {
    Ref<StitchedImg> copy(new StitchedImg());
    if (factor != 1.0f) {
        ScaleStitchedImg(*copy.Get(), saved, factor);
        return copy;
    }
    const BlockImage& from = *saved.stitchedBlockImg.Get();
    copy->stitchedBlockImg.Reset(new BlockImage(from.tileWidth, from.tileHeight, from.scale, from.isGray));
    from.ShareTo(copy->stitchedBlockImg.Get());
    copy->frameIndexes = saved.frameIndexes;
    copy->vertices = saved.vertices;
    copy->outlineBox = saved.outlineBox;
    copy->gridOriginX = saved.gridOriginX;
    copy->gridOriginY = saved.gridOriginY;
    CopyBarcodesScaled(saved.barcodes, copy->barcodes, 1.0f);
    CopyBarcodesScaled(saved.barcodeZones, copy->barcodeZones, 1.0f);
    return copy;
}

namespace {

// Marks an entry handed to a cut with this head and adds it to the cut.
void AddToCut(SegmentCut& cut, MappedImgInfoInner& e, int head, int releasePosition) {
    cut.frameIndexes.push_back(e.m_frameIndex);
    cut.warpMats.emplace_back();
    e.warpMat->CopyTo(&cut.warpMats.back());
    CutFrameData data;
    data.frameImage = e.image.Untyped();
    if (e.infoOfImg != nullptr) {
        CopyBarcodesScaled(e.infoOfImg->m_successBarcodes, data.barcodes, 1.0f);
        CopyBarcodesScaled(e.infoOfImg->m_failedBarcodes, data.barcodeZones, 1.0f);
        data.imgScale = std::max(1, e.infoOfImg->m_scale);
    }
    cut.frameData.push_back(std::move(data));
    if (releasePosition >= 0) cut.releasePositions.push_back(releasePosition);
    e.isOriginalImgStitched = true;
    e.cutHeadIndex = head;
}

bool IsCutWith(const MappedImgInfoInner& e, int head) { return e.isOriginalImgStitched && e.cutHeadIndex == head; }

}  // namespace

std::vector<int> OrvexInner::CollectStitchedFrames() {
    std::lock_guard<std::mutex> lock(m_mutexStitchedImgs);
    std::vector<int> frames;
    for (const Ref<StitchedImg>& s : m_stitchedImgs) frames.insert(frames.end(), s->frameIndexes.begin(), s->frameIndexes.end());
    return frames;
}

void OrvexInner::CollectSettledFrames(std::vector<int>& settled, const std::vector<int>& exclude) {
    const float avg = CalcAverageDecodeStep();
    const int n = LookAheadWindow(avg);
    int o = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodingIndexes);
        if (!m_decodingIndexes.empty()) o = m_decodingIndexes.front();
    }
    std::lock_guard<std::mutex> lock(m_mutexFrameResults);
    const std::vector<Ref<IntermediateResultOfFrame>>& results = m_frameResults;
    auto doneAt = [&](int frame) {
        for (const Ref<IntermediateResultOfFrame>& r : results)
            if (r->m_frameIndex == frame) return r->m_isWarpMatDone;
        return false;
    };
    for (long i = 0; i < long(results.size()) - n; ++i) {
        const IntermediateResultOfFrame& r = *results[size_t(i)].Get();
        if (!r.m_isWarpMatDone || r.m_isVistaFrame) continue;
        const int l = r.m_frameIndex;
        bool done = true;
        if (m_oldestBufferedFrameIndex.load() >= n + l || (o != -1 && float(o + n - l) > 2.0f * avg)) {
            // Frames of the window were lost or skipped: the next results count.
            for (long k = i; k <= i + n && done; ++k) done = results[size_t(k)]->m_isWarpMatDone;
        } else {
            for (int f = l + 1; f <= l + n && done; ++f) done = doneAt(f);
        }
        if (done && !Contains(exclude, l)) settled.push_back(l);
    }
}

void OrvexInner::ManageMemoryAndSegmentsVista() {
    {
        std::lock_guard<std::mutex> lock(m_mutexMemoryStepDepth);
        if (m_memoryStepDepth >= 1) return;
        m_memoryStepDepth = 2;
    }
    const float p = m_previewImgScaleRatio.load();
    const float smax = std::max(m_resultImgScaleRatio, p);
    auto finish = [this] {
        std::lock_guard<std::mutex> lock(m_mutexMemoryStepDepth);
        m_memoryStepDepth = 0;
    };
    // 2. Vista frames decoded so far.
    bool noResults;
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameResults);
        noResults = m_frameResults.empty();
    }
    std::vector<int> vista;
    {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        vista = m_vistaImgIndexes;
    }
    if (noResults || vista.empty()) return finish();
    // 3-5. The best saved segment so far; the saved segments of general
    // steps join the vista list.
    int previousBest = 0;
    MostHolding(m_savedStitchedImgs2, vista, previousBest);
    m_savedStitchedImgs2.insert(m_savedStitchedImgs2.end(), m_savedStitchedImgs.begin(), m_savedStitchedImgs.end());
    m_savedStitchedImgs.clear();
    std::stable_sort(m_savedStitchedImgs2.begin(), m_savedStitchedImgs2.end(), CompareStitchedImgByFirstFrame);
    // 6, 7. Mapped segments not yet held whole by a saved one are rebuilt.
    std::vector<SegmentCut> cuts;
    std::vector<int> exclude;
    {
        std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
        for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
            const auto& entries = m->imgIndexAndWarpMat;
            if (entries.empty()) continue;
            exclude.push_back(entries[0]->m_frameIndex);
            if (entries.size() >= 2) exclude.push_back(entries[1]->m_frameIndex);
            std::vector<int> heads;
            for (const std::vector<int>& g : m->vistaGroups)
                if (!g.empty()) heads.push_back(g[0]);
            if (heads.empty()) continue;
            bool held = false;
            for (const Ref<StitchedImg>& s : m_savedStitchedImgs2) {
                // A lone first vista frame after the start does not stand for its segment.
                if (s->frameIndexes.size() == 1 && s->frameIndexes[0] == heads[0] && heads[0] == vista[0] &&
                    heads[0] > 10)
                    continue;
                held = held || CountIn(*s.Get(), heads) == int(heads.size());
            }
            if (held) continue;
            const int head = m->FirstFrame();
            SegmentCut cut;
            cut.headFrameIndex = head;
            std::vector<int> positions;
            CollectMappedImgIndexes(*m.Get(), positions, m_firstVistaIndex, false);
            for (int at : positions) {
                MappedImgInfoInner& e = *entries[size_t(at)].Get();
                if (IsCutWith(e, head) || e.m_frameIndex > heads.back()) continue;
                AddToCut(cut, e, head, -1);
            }
            if (!cut.frameIndexes.empty()) cuts.push_back(std::move(cut));
        }
    }
    // 8. Painted at the finer scale; nothing is released here.
    for (SegmentCut& cut : cuts) {
        std::vector<int> out;
        if (RebuildCut(m_savedStitchedImgs2, cut, out, smax) == -1) {
            ReportMemoryFull();
            break;
        }
    }
    // 9. The saved segment with the most vista frames takes over the
    // stitched segments it overlaps.
    int best = 0;
    StitchedImg* e = MostHolding(m_savedStitchedImgs2, vista, best);
    if (e != nullptr && best > previousBest && best > 1) SwapInSavedSegment(*e, MakeSwapInCopy(*e, smax > p ? p / smax : 1.0f));
    // 10. Memory.
    const int d = EstimateFramesToRelease();
    int t = 0;
    auto release = [&](int frame) {
        ReleaseFrameImage(frame, false);
        if (ReleaseFrameFeatures(frame)) t += 1;
    };
    // Memory less the budget, both read under the lock.
    auto weigh = [&] {
        const double sum = SumStitchedMemoryMB(m_savedStitchedImgs2, 1.0f);
        std::lock_guard<std::mutex> lock(m_mutexMemory);
        return double(m_numOfBufferedFrames.load() + m_numOfHeldImgs.load()) * m_frameSizeMB + m_stitchedMemoryMB + sum -
               double(m_maxMemorySize);
    };
    if (d > kFramesWorthAStep) {
        std::vector<int> settled;
        CollectSettledFrames(settled, exclude);
        const std::vector<int> stitched = CollectStitchedFrames();
        std::vector<int> released;
        for (const Ref<StitchedImg>& s : m_savedStitchedImgs2) {
            for (size_t k = size_t(std::max(0, m_numOfHeadFrames)); k < s->frameIndexes.size(); ++k) {
                const int f = s->frameIndexes[k];
                if (Contains(stitched, f) && Contains(settled, f)) released.push_back(f);
            }
        }
        for (int f : released) release(f);
        if (IsMemoryStillShort(weigh(), 0, kDeeperCutMarginMB, d, t)) {
            DeeperVistaCut(vista, released, d, t, release);
            if (IsMemoryStillShort(weigh(), 0, kHandOverMarginMB, d, t)) {
                {
                    std::lock_guard<std::mutex> lock(m_mutexMemoryStepDepth);
                    m_memoryStepDepth = 3;
                }
                ManageMemoryAndSegments();
            }
        }
    }
    finish();
}

void OrvexInner::SwapInSavedSegment(StitchedImg& e, const Ref<StitchedImg>& copy) {
    RaiseRecalcBarrier();
    std::vector<int> withdrawn;
    {
        std::unique_lock<std::mutex> stitched(m_mutexStitchedImgs);
        for (size_t i = m_stitchedImgs.size(); i-- > 0;) {
            // A stitcher that uses the segment lets it go when its stitch ends.
            while (i < m_stitchedImgs.size() && m_stitchedImgs[i]->isInUse) m_cvRecalcDone.wait_for(stitched, kInUseWait);
            if (i >= m_stitchedImgs.size()) continue;
            StitchedImg& s = *m_stitchedImgs[i].Get();
            bool overlaps = false;
            for (int f : s.frameIndexes) overlaps = overlaps || e.FramePos(f) >= 0;
            if (!overlaps) continue;
            s.isInvalidated = true;
            withdrawn.insert(withdrawn.end(), s.frameIndexes.begin(), s.frameIndexes.end());
            m_stitchedImgs.erase(m_stitchedImgs.begin() + long(i));
        }
        {
            std::lock_guard<std::mutex> memory(m_mutexMemory);
            m_stitchedImgs.push_back(copy);
            std::stable_sort(m_stitchedImgs.begin(), m_stitchedImgs.end(), CompareStitchedImgByFirstFrame);
            m_stitchedMemoryMB = SumStitchedMemoryMB(m_stitchedImgs, m_previewImgScaleRatio.load());
        }
        UpdateMaxSegmentLength();
    }
    const int first = e.FirstFrame();
    if (m_hasResultCallbackThread && (first == 0 || e.frameIndexes.size() >= 4)) {
        PushRecentStitchedFrame(first);
        if (m_resultCallbackThread && m_stitchWorkCount.load() == 0) ChangeStitchWorkCount(true);
    }
    // The frames now count as stitched into the swapped-in segment, under
    // the base of its first frame. A first frame no stitch took part in yet
    // is its own base: left without one, the frames would be offered to the
    // stitching threads in pairs that lie inside this one segment, which
    // every cycle refuses, and the stitching would never finish.
    SortAndUniqueIndexes(withdrawn);
    std::lock_guard<std::mutex> mapped(m_mutexMappedImgInfos);
    int base = first;
    for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
        for (const Ref<MappedImgInfoInner>& entry : m->imgIndexAndWarpMat) {
            MappedImgInfoInner& x = *entry.Get();
            if (x.m_frameIndex == first && x.stitchedBaseImgIndex != -1) base = x.stitchedBaseImgIndex;
            if (std::binary_search(withdrawn.begin(), withdrawn.end(), x.m_frameIndex) && x.stitchedBaseImgIndex != -1) {
                x.previousBaseImgIndex = x.stitchedBaseImgIndex;
                x.stitchedBaseImgIndex = -1;
            }
            if (e.FramePos(x.m_frameIndex) >= 0) {
                x.stitchedBaseImgIndex = base;
                x.previousBaseImgIndex = -1;
            }
        }
    }
}

void OrvexInner::DeeperVistaCut(const std::vector<int>& vista, const std::vector<int>& released, int d, int& t,
                                const std::function<void(int)>& release) {
    int count = 0;
    const StitchedImg* held = MostHolding(m_savedStitchedImgs2, vista, count);
    std::vector<int> heldVista;
    if (held != nullptr)
        for (int f : vista)
            if (held->FramePos(f) >= 0) heldVista.push_back(f);
    if (heldVista.empty()) return;
    std::vector<int> segmentFrames;
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchedImgs);
        for (const Ref<StitchedImg>& s : m_stitchedImgs)
            if (s->FramePos(heldVista.front()) >= 0) segmentFrames = s->frameIndexes;
    }
    std::vector<int> later, older;
    for (long i = 0; i < long(segmentFrames.size()) - m_numOfHeadFrames; ++i) {
        const int f = segmentFrames[size_t(i)];
        if (f > heldVista.back())
            later.push_back(f);
        else if (!Contains(released, f))
            older.push_back(f);
    }
    const int o = int(older.size());
    const bool deep = (d - o - t > 5 && t + o < 5) || d - o - t > 20;
    if (older.empty() && later.empty()) return;
    std::vector<SegmentCut> cuts;
    {
        std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
        const int key = older.empty() ? later.front() : older.front();
        for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
            if (FindFramePosInMappedImgInfo(*m.Get(), key) < 0) continue;
            auto cutOf = [&](const std::vector<int>& frames, int head, int markHead) {
                SegmentCut cut;
                cut.headFrameIndex = head;
                for (int f : frames) {
                    const int at = FindFramePosInMappedImgInfo(*m.Get(), f);
                    if (at < 0) continue;
                    MappedImgInfoInner& e = *m->imgIndexAndWarpMat[size_t(at)].Get();
                    if (IsCutWith(e, markHead)) continue;
                    AddToCut(cut, e, markHead, at);
                }
                if (!cut.frameIndexes.empty()) cuts.push_back(std::move(cut));
            };
            cutOf(older, m->FirstFrame(), m->FirstFrame());
            if (deep && !later.empty()) cutOf(later, later.front(), later.front());
        }
    }
    for (SegmentCut& cut : cuts) {
        std::vector<int> out;
        const int r = RebuildCut(m_savedStitchedImgs2, cut, out, std::max(m_resultImgScaleRatio, m_previewImgScaleRatio.load()));
        for (int f : out) release(f);
        if (r == -1) {
            ReportMemoryFull();
            break;
        }
    }
}

}  // namespace quenvale
