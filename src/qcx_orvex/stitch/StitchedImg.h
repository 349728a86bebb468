// Stitched segments of the threaded road: a connected piece of the mosaic
// with the frames painted into it, their outlines, its tiled canvas and its
// barcodes, and the plain operations of one pair stitch.
//
// Coordinates of a segment: its reference frame is the frame it was started
// from (side 0 of its first stitch); content coordinates are the reference
// frame's pixels times the canvas scale, truncated; grid coordinates are
// content plus the canvas origin. Outlines, the outline box and barcode quads
// are content coordinates.
//
// A segment carries no lock: the stitching threads mark it (isInUse) under
// m_mutexStitchedImgs before they paint from it without a lock; a new segment
// is private to its thread until it is published in m_stitchedImgs.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/control/Ref.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

class MappedImgInfo;

// One frame's outline in a segment (content coordinates), and the warp that
// carries the frame's pixels there. The outline is whole pixels and is
// rounded again by every stitch that carries it; the warp keeps what the
// matching measured, for the result's front-on view.
struct FrameOutline {
    int32_t frameIndex = -1;
    QV_Quad outline;
    cv::Matx33d contentFromFrame = cv::Matx33d::eye();
};

// The two barcode lists of one side of a stitch.
struct BarcodeListPair {
    std::vector<BarcodeInfo> barcodes;
    std::vector<BarcodeInfo> barcodeZones;
};

class StitchedImg : public QVObjectBase {
public:
    StitchedImg() = default;
    ~StitchedImg() override = default;

    int FirstFrame() const { return frameIndexes.empty() ? -1 : frameIndexes.front(); }
    // Position of the frame in frameIndexes, -1 when absent.
    int FramePos(int frame) const;

    bool isInUse = false;               // a stitching thread uses it as a side
    std::vector<int32_t> frameIndexes;  // ascending; the first is the segment's first frame
    std::vector<FrameOutline> vertices;  // ascending by frame index
    Ref<BlockImage> stitchedBlockImg;
    int32_t gridOriginX = 0;  // canvas origin after the paste that produced the segment
    int32_t gridOriginY = 0;
    std::vector<int32_t> outlineBox = std::vector<int32_t>(4, 0);  // minX, maxX, minY, maxY
    bool isInvalidated = false;  // withdrawn by a recalculation: a stitch using it is dropped
    std::vector<BarcodeInfo> barcodes;      // merged, each physical barcode once
    std::vector<BarcodeInfo> barcodeZones;  // carried along, never added to by stitching
};

// What the memory step keeps of a frame it cuts out of a stitched segment.
struct CutFrameData {
    ObjectRef frameImage;  // QVMatrix
    std::vector<BarcodeInfo> barcodes;
    std::vector<BarcodeInfo> barcodeZones;
    int32_t imgScale = 1;  // the frame's feature scale divisor
};

// Frames cut out of one stitched segment, with warps relative to the first
// frame of their mapped segment (the head).
struct SegmentCut {
    int32_t headFrameIndex = -1;
    std::vector<int32_t> frameIndexes;
    std::vector<QVMatrix> warpMats;  // deep copies
    std::vector<CutFrameData> frameData;
    std::vector<std::vector<int32_t>> frameBoxes;  // result-scale outline boxes, filled by the rebuild
    // Position of the frame in its mapped segment plus the closed-segment
    // allowance; -1 for a vista frame. Empty for cuts that release nothing.
    std::vector<int32_t> releasePositions;
};

// Nanoseconds since `since`, for the phase times the benchmarks read.
inline int64_t NanosecondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
}

// Every quad coordinate v becomes trunc(v * f) in single precision.
void ScaleBarcodeQuads(std::vector<BarcodeInfo>& list, float f);
// Appends scaled copies; a copy of an entry without bytes holds no array.
void CopyBarcodesScaled(const std::vector<BarcodeInfo>& source, std::vector<BarcodeInfo>& destination, float f);
// Carries the outlines by the warp (3 x 3 or 2 x 3 doubles) into content
// coordinates at scale s, dividing by s first when divideFirst (outlines
// already in content coordinates of the source); box = their bounding box.
// Corners are rounded to the nearest pixel: a segment's outlines are carried
// again by every later stitch, and truncation would move them each time.
void WarpFrameOutlines(std::vector<FrameOutline>& outlines, int box[4], const QVMatrix& warp, bool divideFirst,
                       float s);
// A's first frame before b's.
bool CompareStitchedImgByFirstFrame(const Ref<StitchedImg>& a, const Ref<StitchedImg>& b);
bool CompareFrameOutlineByIndex(const FrameOutline& a, const FrameOutline& b);
// New segments sharing each source canvas, with copies of frames, outlines,
// box, origins and barcode lists, appended to the destination.
void CopyStitchedImgs(std::vector<Ref<StitchedImg>>& destination, const std::vector<Ref<StitchedImg>>& source);
// Fills an empty segment with a copy of the source at `factor` times its
// scale: at 1.0 sharing the canvas, otherwise on a canvas of its own with
// every coordinate scaled (truncated).
void ScaleStitchedImg(StitchedImg& destination, const StitchedImg& source, float factor);
// Sum of the canvases' memory figure (BlockImage::EstimateMemoryMB at s).
float SumStitchedMemoryMB(const std::vector<Ref<StitchedImg>>& segments, float s);

// What StitchPair is given: the canvases, both sides' lists and vertices.
struct PairStitchInput {
    BlockImage* side0Canvas = nullptr;
    ObjectRef side1Image;                  // QVMatrix of a frame side 1
    BlockImage* side1Canvas = nullptr;     // a segment side 1
    BlockImage* newCanvas = nullptr;
    BarcodeListPair* lists[2] = {nullptr, nullptr};
    bool sideIsSegment[2] = {false, false};
    std::vector<FrameOutline>* side1Vertices = nullptr;
    int baseFrameIndex = 0;  // -1 paints nothing
    int paintedBox[4] = {0, 0, 0, 0};  // R: side 0's outline box
    float previewRatio = 0.5f;
    int side1OriginX = 0, side1OriginY = 0;
    bool ifExistDuplicateCode = true;
    int functionalMode = 0;
    bool isGray = false;
};

// The core of one stitch: side 1's outlines and barcodes into side 0's
// content coordinates, the side-0 tiles copied into the new canvas and side
// 1 painted into it. originOut and outBox receive the new segment's origin
// and outline box. 0; -1, with the new canvas not to be used, when the grid
// refuses side 1 (a warp that carries it beyond any canvas).
int StitchPair(PairStitchInput& in, MappingInfo& mi, int originOut[2], int outBox[4]);

}  // namespace quenvale
