// Segments of the threaded road: frames linked by warps into the coordinates
// of the segment's first frame (its base frame), one MappedImgInfoInner per
// frame, and the plain operations on them.
//
// Invariants: a frame occurs at most once per segment and in no two segments
// of m_mappedImgInfos after a merge pass; entries are sorted by frame index;
// the first entry's warp is the identity; outlines and their boxes are in
// preview pixels (m_previewImgScaleRatio) of the base frame. Segments and
// their entries are read and changed under m_mutexMappedImgInfos.
#pragma once

#include <vector>

#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/control/Ref.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

class MappedImgInfoInner : public QVObjectBase {
public:
    explicit MappedImgInfoInner(int frameIndex) : m_frameIndex(frameIndex) {}

    int m_frameIndex;
    Ref<QVMatrix> warpMat;        // 3x3 doubles: frame pixels into the base frame's pixels
    Ref<QVMatrix> image;          // the frame's image, shared with its InfoOfImg
    InfoOfImg* infoOfImg = nullptr;  // not owned
    int stitchedBaseImgIndex = -1;   // stitching state, copied with the next int
    int previousBaseImgIndex = -1;
    bool isBeingStitched = false;
    bool isRecalcPoint = false;
    bool isWarpRederived = false;
    int overlapCount = 0;
    bool isVista = false;
    bool isGrouped = false;
    bool isInGroupToStitch = true;
    int mappedBaseImgIndex = -1;  // the frame the matcher computed this frame's warp against
    bool isVistaChecked = false;
    bool isRederivedFromVista = false;
    bool isStitchable = false;
    bool isPairChecked = false;
    bool isOriginalImgStitched = false;
    int cutHeadIndex = -1;
    std::vector<int> outlineBoundingBox;  // {minX, maxX, minY, maxY} of outline, preview pixels
    QV_Quad outline;                      // frame corners warped, times the preview ratio
};

class MappedImgInfo : public QVObjectBase {
public:
    std::vector<Ref<MappedImgInfoInner>> imgIndexAndWarpMat;  // sorted by frame index, each once
    std::vector<std::vector<int>> vistaGroups;
    std::vector<std::vector<int>> coveredGroupFrames;
    std::vector<std::vector<int>> vistaGroupHeads;

    int FirstFrame() const { return imgIndexAndWarpMat.empty() ? -1 : imgIndexAndWarpMat.front()->m_frameIndex; }
    int LastFrame() const { return imgIndexAndWarpMat.empty() ? -1 : imgIndexAndWarpMat.back()->m_frameIndex; }
};

// What a segment entry takes from a frame record, copied while the frame is
// claimed: the record's features may be released once the claim is gone.
struct SegmentEntrySource {
    int frameIndex = -1;
    InfoOfImg* infoOfImg = nullptr;
    ObjectRef image;
    bool isVista = false;
};

// Sorts ascending and removes repeated values.
void SortAndUniqueIndexes(std::vector<int>& v);
// Position of the entry of that frame in the segment, -1 when absent.
int FindFramePosInMappedImgInfo(const MappedImgInfo& segment, int frameIndex);
// Outline and its box from the frame size of the entry's InfoOfImg, its warp
// and the scale. False (both left as they were) when the warp carries a
// corner out of the int range.
bool UpdateWarpedOutline(MappedImgInfoInner& entry, float scale);
// Merges src into dst through their first shared frame: src is rebased onto
// that frame, carried into dst's coordinates, and its other frames inserted
// in frame order; the shared frames' stitching state is merged. False when
// they share no frame. src keeps its rebased entries; the caller drops it.
bool MergeMappedImgInfos(MappedImgInfo& dst, MappedImgInfo& src, float scale, int functionalMode);

// ---- the pixel refinement in segment coordinates (inner_match.cpp) ----
// A base frame's segment warp and the earlier segment frames (up to the
// anchor reach before it) whose pixels may tie a frame placed on it; the
// images are held, so the refinement itself needs no lock.
struct SegmentRefinementFrames {
    cv::Matx33d baseWarp = cv::Matx33d::eye();
    std::vector<ObjectRef> images;
    std::vector<cv::Matx33d> warps;
};
// Under m_mutexMappedImgInfos: the frames of the base at position basePos.
// The segment's frames farther back than that reach are taken for
// references no more: their cached grey images go.
void CollectRefinementFrames(const MappedImgInfo& segment, int basePos, SegmentRefinementFrames& out);
// Refines `segmentWarp` (placed frame into the segment's base frame) by the
// grey pixels (FrameGrey) of the base and of the earlier frames; false when
// the base's pixels contradict it. `refined` (when given): the pixels did
// refine it.
bool RefineSegmentWarpByFramePixels(const QVMatrix& placedImage, const QVMatrix& baseImage,
                                    const SegmentRefinementFrames& frames, QVMatrix& segmentWarp,
                                    bool* refined = nullptr);

// ---- warp recalculation (inner_recalc.cpp) ----
// Entry p may become a turning point: not one already, no rederived warp
// within 5 positions, and at least minDistance (preview pixels) from the
// nearest such point that overlapped more than 4 earlier frames.
bool IsFrameRecalcCandidate(MappedImgInfo& segment, size_t p, int minDistance);
// Thins a partner list to 5, removing evenly spread positions.
void ThinRecalcPartners(std::vector<int>& partners);
// The rederived warp (target into the segment's base frame) may not move
// the target's centre far from its outline's, nor turn it about the new
// base; width and height are the engine's frame size.
bool IsRederivedWarpPlausible(const QVMatrix& rederived, MappedImgInfoInner& target, MappedImgInfoInner& base,
                              int width, int height, float preview);
// Range rederivation: the target (position p) gets B x F (B the warp of the
// new base at q, F the target into it); frames between move towards it by
// their distance from the base, frames after it follow it. Outlines are
// recomputed; the changed frames are appended to `changed`.
void RespreadWarpsToTarget(MappedImgInfo& segment, size_t q, size_t p, const QVMatrix& pairWarp, float scale,
                           std::vector<int>& changed);
// Mode 0: the target's warp becomes 0.7 x rederived + 0.3 x old; its outline follows.
void BlendRederivedWarp(MappedImgInfoInner& target, const QVMatrix& rederived, float scale);

// ---- vista groups (inner_vista.cpp) ----
// Positions in the segment's entries of the frames the next stitches take,
// in this order and with repeats: each vista group's head, the entries
// below `limit` (when above 0), the groups' further frames, the grouped
// entries not to be stitched with their group, the ungrouped entries; with
// dropFirstZero the first 0 of those goes.
void CollectMappedImgIndexes(const MappedImgInfo& segment, std::vector<int>& positions, int limit,
                             bool dropFirstZero);

}  // namespace quenvale
