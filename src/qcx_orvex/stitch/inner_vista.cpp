// Vista groups: with vista frames, a mosaic is built around them. Each vista
// frame heads a group of the frames that follow it up to the next vista
// frame; within a segment every new frame is sorted into its group, frames
// another member covers completely are kept apart (they need no painting),
// frames lying inside their vista frame get the barcode check of their pair,
// and a frame that drifted away from its vista frame while showing a barcode
// new to its group has its warp rederived from the vista frame directly.
//
// Runs inside the matcher's m_mutexMappedImgInfos section; the vista list is
// copied under m_mutexVistaIndexes first. Frames whose features are read are
// claimed without waiting: a claimed frame is grouped by a later update.
#include <algorithm>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace quenvale {

namespace {

// The group of the last vista frame reaches this far.
constexpr int kLastGroupEnd = 10000;
// A frame overlapping its vista frame less than this is rederived from others.
constexpr double kVistaOverlapRatio = 0.6;

int FindGroup(const std::vector<std::vector<int>>& groups, int head) {
    for (size_t j = 0; j < groups.size(); ++j)
        if (!groups[j].empty() && groups[j].front() == head) return static_cast<int>(j);
    return -1;
}

void SortGroupsByHead(std::vector<std::vector<int>>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const std::vector<int>& a, const std::vector<int>& b) { return a.front() < b.front(); });
}

// Whether all four corners of `inner`'s outline lie in `outer`'s.
bool LiesInside(MappedImgInfoInner& inner, MappedImgInfoInner& outer) {
    return CountQuadCornersInside(inner.outline.m_corners, outer.outline) == 2;
}

}  // namespace

void CollectMappedImgIndexes(const MappedImgInfo& segment, std::vector<int>& positions, int limit, bool dropFirstZero) {
    const auto& entries = segment.imgIndexAndWarpMat;
    const size_t from = positions.size();
    for (const std::vector<int>& group : segment.vistaGroups) {
        const int at = group.empty() ? -1 : FindFramePosInMappedImgInfo(segment, group.front());
        if (at >= 0) positions.push_back(at);
    }
    if (limit > 0)
        for (size_t i = 0; i < entries.size() && entries[i]->m_frameIndex < limit; ++i)
            positions.push_back(static_cast<int>(i));
    for (const std::vector<int>& group : segment.vistaGroups)
        for (size_t u = 1; u < group.size(); ++u) {
            const int at = FindFramePosInMappedImgInfo(segment, group[u]);
            if (at >= 0) positions.push_back(at);
        }
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->isGrouped && !entries[i]->isInGroupToStitch) positions.push_back(static_cast<int>(i));
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i]->isGrouped) positions.push_back(static_cast<int>(i));
    // Only the positions added here: the caller's earlier ones stay.
    if (dropFirstZero) {
        const auto zero = std::find(positions.begin() + static_cast<long>(from), positions.end(), 0);
        if (zero != positions.end()) positions.erase(zero);
    }
}

int OrvexInner::CheckFrameAgainstVistaFrame(MappedImgInfo& segment, size_t p, int a, int limit) {
    MappedImgInfoInner& e = *segment.imgIndexAndWarpMat[p].Get();
    // 1. No vista frame before it, or its warp already comes from it.
    if (a == -1 || a == e.mappedBaseImgIndex) return -1;
    // 2. The vista frame's group is not there yet.
    if (FindGroup(segment.vistaGroups, a) < 0) return 0;
    // 3. A vista or rederived frame among the `limit` frames before it: that
    // frame already anchors it (and so does a itself when it is that close).
    const int d = std::max(a, e.m_frameIndex - limit);
    for (int k = e.m_frameIndex - 1; k >= d; --k) {
        const int at = FindFramePosInMappedImgInfo(segment, k);
        if (at >= 0 && (segment.imgIndexAndWarpMat[size_t(at)]->isRederivedFromVista ||
                        segment.imgIndexAndWarpMat[size_t(at)]->isVista))
            return -1;
    }
    // 4. It must still overlap its vista frame well.
    const int vistaAt = FindFramePosInMappedImgInfo(segment, a);
    if (vistaAt < 0) return 0;
    MappedImgInfoInner& vista = *segment.imgIndexAndWarpMat[size_t(vistaAt)].Get();
    if (vista.outlineBoundingBox.size() < 4 || e.outlineBoundingBox.size() < 4 ||
        !IsQuadsOverlappedEnough(vista.outline, vista.outlineBoundingBox.data(), e.outline,
                                 e.outlineBoundingBox.data(), kVistaOverlapRatio))
        return -1;
    // 5. A barcode no earlier frame of its group showed: its drift matters
    // there. E itself is left out, or every barcode would count as seen.
    if (e.infoOfImg == nullptr || e.infoOfImg->m_successBarcodes.empty()) return -1;
    std::vector<int> positions;
    CollectMappedImgIndexes(segment, positions, 0, true);
    positions.push_back(0);
    SortAndUniqueIndexes(positions);
    for (const BarcodeInfo& barcode : e.infoOfImg->m_successBarcodes) {
        bool seen = false;
        for (int at : positions) {
            const MappedImgInfoInner& other = *segment.imgIndexAndWarpMat[size_t(at)].Get();
            if (size_t(at) == p || other.infoOfImg == nullptr || other.m_frameIndex < a ||
                other.m_frameIndex > e.m_frameIndex)
                continue;
            for (const BarcodeInfo& candidate : other.infoOfImg->m_successBarcodes)
                if (candidate.bytesLength == barcode.bytesLength && IsSameBarcode(barcode, candidate)) {
                    seen = true;
                    break;
                }
            if (seen) break;
        }
        if (!seen) return 1;
    }
    return -1;
}

void OrvexInner::AssignFramesToVistaGroups() {
    std::vector<int> vista;
    int firstVista;
    {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        vista = m_vistaImgIndexes;
        firstVista = m_firstVistaIndex;
    }
    std::sort(vista.begin(), vista.end());
    if (vista.empty()) return;
    for (size_t s = 0; s < m_mappedImgInfos.size(); ++s) {
        MappedImgInfo& segment = *m_mappedImgInfos[s].Get();
        auto& entries = segment.imgIndexAndWarpMat;
        // 1. A group for each new vista frame.
        bool added = false;
        for (Ref<MappedImgInfoInner>& e : entries) {
            if (!e->isVista || e->isGrouped) continue;
            e->isGrouped = e->isInGroupToStitch = true;
            for (auto* lists : {&segment.vistaGroups, &segment.coveredGroupFrames, &segment.vistaGroupHeads})
                lists->push_back({e->m_frameIndex});
            added = true;
        }
        if (added)
            for (auto* lists : {&segment.vistaGroups, &segment.coveredGroupFrames, &segment.vistaGroupHeads})
                SortGroupsByHead(*lists);
        if (segment.vistaGroups.empty()) continue;
        for (size_t p = 0; p < entries.size(); ++p) {
            MappedImgInfoInner& e = *entries[p].Get();
            // 2a. Drift check against the vista frame before it.
            if (!e.isVistaChecked) {
                const auto next = std::lower_bound(vista.begin(), vista.end(), e.m_frameIndex);
                int h = -1, g = -1;
                if (next == vista.begin()) {
                    e.isVistaChecked = true;
                } else if (next != vista.end()) {
                    h = *std::prev(next);
                    g = (*next - h) / 3;
                } else {
                    h = vista.back();
                    g = vista.size() >= 2 ? (vista.back() - vista[vista.size() - 2]) / 3 : 5;
                }
                const int limit = std::max(3, std::min(g, 5));
                const int rc = CheckFrameAgainstVistaFrame(segment, p, h, limit);
                if (rc == 1) {
                    std::vector<int> changed;
                    if (RecalcWarpMatsOfFrameRange({h}, changed, s, p, false)) e.isRederivedFromVista = true;
                    e.isVistaChecked = true;
                } else if (rc == -1) {
                    e.isVistaChecked = true;
                }
            }
            // 2b. Grouping.
            if (e.isGrouped) continue;
            if (e.m_frameIndex < firstVista) {
                e.isGrouped = true;
                continue;
            }
            int j = -1;
            for (size_t v = 0; v < vista.size() && j < 0; ++v) {
                const int end = v + 1 < vista.size() ? vista[v + 1] : kLastGroupEnd;
                if (vista[v] < e.m_frameIndex && e.m_frameIndex < end) j = FindGroup(segment.vistaGroups, vista[v]);
            }
            if (j < 0) continue;  // its vista frame is not in this segment yet
            std::vector<int>& group = segment.vistaGroups[size_t(j)];
            std::vector<int>& covered = segment.coveredGroupFrames[size_t(j)];
            int cover = 1;
            bool deferred = false;
            std::vector<size_t> collected;
            for (size_t u = 0; u < group.size(); ++u) {
                const int at = FindFramePosInMappedImgInfo(segment, group[u]);
                if (at < 0) continue;
                MappedImgInfoInner& k = *entries[size_t(at)].Get();
                if (!LiesInside(e, k)) {
                    if (!k.isVista && LiesInside(k, e)) collected.push_back(u);
                    continue;
                }
                // E lies inside K. Inside its vista frame it gets the pair's
                // barcode check, on both frames claimed.
                if (u == 0 && !e.isPairChecked && e.infoOfImg != nullptr && k.infoOfImg != nullptr) {
                    if (!TryClaimFramePair(e.m_frameIndex, k.m_frameIndex)) {
                        deferred = true;
                        break;
                    }
                    QVMatrix inverseVista(k.warpMat->m_mat);
                    inverseVista.Invert();
                    QVMatrix relative;  // a replacement of it is discarded
                    MultiplyWarpMatInto(*e.warpMat.Get(), inverseVista, relative);
                    CheckWarpOfImgPair(*k.infoOfImg, *e.infoOfImg, relative, k.m_frameIndex, true);
                    ReleaseClaimedFrame(k.m_frameIndex);
                    ReleaseClaimedFrame(e.m_frameIndex);
                    e.isPairChecked = true;
                }
                cover = -1;
                break;
            }
            if (deferred) continue;
            e.isGrouped = true;
            // E covers the collected members: they leave the group for the
            // covered list, E takes the place of the first of them.
            for (size_t c = collected.size(); c-- > 0;) {
                const size_t u = collected[c];
                const int at = FindFramePosInMappedImgInfo(segment, group[u]);
                if (at >= 0) entries[size_t(at)]->isInGroupToStitch = false;
                covered.push_back(group[u]);
                group.erase(group.begin() + static_cast<long>(u));
            }
            if (cover == 1) {
                const size_t at = collected.empty() ? group.size() : collected.front();
                group.insert(group.begin() + static_cast<long>(at), e.m_frameIndex);
                e.isInGroupToStitch = true;
            } else {
                // Covered itself (and so are the members it covers).
                e.isInGroupToStitch = false;
                covered.push_back(e.m_frameIndex);
            }
        }
    }
}

}  // namespace quenvale
