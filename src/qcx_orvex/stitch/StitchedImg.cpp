/*
 * Moves frame outlines, barcode quads and canvases between scales and joins two sides into one
 * segment. Coordinates become integers through the two held conversions at the top, so a wild warp
 * ends at a limit instead of overflowing. StitchPair chains the steps: it brings both barcode
 * lists to the scale MapBarcode reads, warps side 1's outlines, grows the new canvas, merges
 * barcodes and only then paints side 1's pixels. It edits the lists and outlines it is given in
 * place, whereas copying and rescaling a whole segment leave the source untouched.
 */
#include "qcx_orvex/stitch/StitchedImg.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/canvas/MapBarcode.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace quenvale {

namespace {

// Truncated toward zero; a value beyond any canvas (or NaN) is held at the
// limit, so the conversion never overflows.
int TruncateHeld(float x) {
    // NaN fails this comparison and also the x > 0 below, so it ends at the negative limit.
    if (std::fabs(double(x)) <= kMaxWarpedCoordinate) return int(x);
    return x > 0 ? int(kMaxWarpedCoordinate) : -int(kMaxWarpedCoordinate);
}

// Rounded to the nearest integer, held like TruncateHeld.
int RoundHeld(float x) { return TruncateHeld(std::floor(x + 0.5f)); }

// trunc(v * f) in single precision.
int ScaleCoordinate(int v, float f) { return TruncateHeld(float(v) * f); }

// Boxes are ordered minX, maxX, minY, maxY, so even entries take the minimum and odd ones the
// maximum.
void WidenBox(int box[4], const int other[4]) {
    box[0] = std::min(box[0], other[0]);
    box[1] = std::max(box[1], other[1]);
    box[2] = std::min(box[2], other[2]);
    box[3] = std::max(box[3], other[3]);
}

}  // namespace

int StitchedImg::FramePos(int frame) const {
    for (size_t i = 0; i < frameIndexes.size(); ++i)
        if (frameIndexes[i] == frame) return static_cast<int>(i);
    return -1;
}

// Works in place, and truncation goes toward zero: at f = 0.5 a coordinate of 7 becomes 3 and -7
// becomes -3. Scaling down and back up therefore doesn't restore the old value.
void ScaleBarcodeQuads(std::vector<BarcodeInfo>& list, float f) {
    for (BarcodeInfo& b : list)
        for (cv::Point& c : b.quad) c = {ScaleCoordinate(c.x, f), ScaleCoordinate(c.y, f)};
}

// The two lists must be different objects, since push_back may reallocate the destination while
// the source is being iterated.
void CopyBarcodesScaled(const std::vector<BarcodeInfo>& source, std::vector<BarcodeInfo>& destination, float f) {
    for (const BarcodeInfo& b : source) {
        BarcodeInfo copy = b;
        for (cv::Point& c : copy.quad) c = {ScaleCoordinate(c.x, f), ScaleCoordinate(c.y, f)};
        if (copy.bytesLength == 0) copy.bytes.Clear();
        destination.push_back(std::move(copy));
    }
}

void WarpFrameOutlines(std::vector<FrameOutline>& outlines, int box[4], const QVMatrix& warp, bool divideFirst,
                       float s) {
    cv::Mat m;
    warp.m_mat.convertTo(m, CV_64F);
    const bool perspective = m.rows == 3;
    cv::Matx33d carry = cv::Matx33d::eye();
    // A 2 x 3 warp fills only the upper rows; the last row stays 0, 0, 1 from the identity, which
    // makes it a valid affine 3 x 3.
    for (int r = 0; r < m.rows && r < 3; ++r)
        for (int c = 0; c < 3 && c < m.cols; ++c) carry(r, c) = m.at<double>(r, c);
    const cv::Matx33d scale(s, 0, 0, 0, s, 0, 0, 0, 1);
    // With divideFirst the input is already at scale s, so it is unscaled, warped and scaled
    // again. With s = 0.5 and a shift of 10, a corner at 21 goes to 42, then 52, then 26. Without
    // it the input is plain frame pixels and only the result is scaled.
    carry = divideFirst ? scale * carry * scale.inv() : scale * carry;
    for (FrameOutline& o : outlines) {
        // Multiplied from the left, so the new warp applies after those accumulated so far. No
        // rounding happens here, unlike for the corners below.
        o.contentFromFrame = carry * o.contentFromFrame;
        cv::Point corners[4];
        for (int k = 0; k < 4; ++k) {
            double x = o.outline.m_corners[k].x, y = o.outline.m_corners[k].y;
            if (divideFirst) {
                x = std::trunc(float(x) / s);
                y = std::trunc(float(y) / s);
            }
            // A zero w yields infinity or NaN, which RoundHeld turns into a limit value.
            const double w = perspective ? m.at<double>(2, 0) * x + m.at<double>(2, 1) * y + m.at<double>(2, 2) : 1.0;
            const float X = s * float((m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2)) / w);
            const float Y = s * float((m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2)) / w);
            corners[k] = {RoundHeld(X), RoundHeld(Y)};
        }
        o.outline.SetCorners(corners);
    }
    // With no outlines the box keeps what the caller put there.
    if (outlines.empty()) return;
    // Seeded from a real corner rather than zero, so a box far from the origin isn't stretched to
    // include it.
    box[0] = box[1] = outlines[0].outline.m_corners[0].x;
    box[2] = box[3] = outlines[0].outline.m_corners[0].y;
    for (const FrameOutline& o : outlines) {
        for (const cv::Point& c : o.outline.m_corners) {
            const int b[4] = {c.x, c.x, c.y, c.y};
            WidenBox(box, b);
        }
    }
}

// An empty segment reports -1 as its first frame and so sorts ahead of those with frame indexes
// from 0.
bool CompareStitchedImgByFirstFrame(const Ref<StitchedImg>& a, const Ref<StitchedImg>& b) {
    return a->FirstFrame() < b->FirstFrame();
}

bool CompareFrameOutlineByIndex(const FrameOutline& a, const FrameOutline& b) { return a.frameIndex < b.frameIndex; }

void CopyStitchedImgs(std::vector<Ref<StitchedImg>>& destination, const std::vector<Ref<StitchedImg>>& source) {
    for (const Ref<StitchedImg>& s : source) {
        // isInUse and isInvalidated aren't copied: the new segment starts with both false.
        Ref<StitchedImg> copy(new StitchedImg());
        copy->stitchedBlockImg = s->stitchedBlockImg;
        copy->frameIndexes = s->frameIndexes;
        copy->vertices = s->vertices;
        copy->outlineBox = s->outlineBox;
        copy->gridOriginX = s->gridOriginX;
        copy->gridOriginY = s->gridOriginY;
        CopyBarcodesScaled(s->barcodes, copy->barcodes, 1.0f);
        CopyBarcodesScaled(s->barcodeZones, copy->barcodeZones, 1.0f);
        destination.push_back(copy);
    }
}

// The destination must start without barcodes, because they are appended while the other fields
// are overwritten. The source must have a canvas, as it is dereferenced unchecked.
void ScaleStitchedImg(StitchedImg& destination, const StitchedImg& source, float factor) {
    const float f = factor;
    const BlockImage& from = *source.stitchedBlockImg.Get();
    if (f == 1.0f) {
        destination.stitchedBlockImg = source.stitchedBlockImg;
    } else {
        Ref<BlockImage> to(new BlockImage(from.tileWidth, from.tileHeight, f * from.scale, from.isGray));
        // The source grid resized straight to the new scale and pasted pixel
        // for pixel (a warp of 1 / scale): no full-size intermediate at the
        // reference scale.
        std::unique_ptr<QVMatrix> grid(from.AssembleImage());
        // Without a grid image the new canvas receives no pixels, but its origin and content box
        // are still set below.
        if (grid && !grid->Empty()) {
            QVMatrix resized;
            cv::resize(grid->m_mat, resized.m_mat, cv::Size(), double(f), double(f), cv::INTER_LINEAR);
            if (!resized.Empty()) {
                MappingInfo mi;
                // For a canvas at scale 0.25 the warp is 4, and 4 x 0.25 = 1 keeps the resized
                // pixels at their size.
                const double inverse = 1.0 / double(to->scale);
                mi.warpMat.Reset(new QVMatrix(cv::Mat(cv::Matx33d(inverse, 0, 0, 0, inverse, 0, 0, 0, 1))));
                to->PasteImage(resized, mi, false);
            }
        }
        // Set after the paste, so the source's scaled values stand whatever the paste left in
        // these fields.
        to->originX = ScaleCoordinate(from.originX, f);
        to->originY = ScaleCoordinate(from.originY, f);
        to->contentMinX = ScaleCoordinate(from.contentMinX, f);
        to->contentMaxX = ScaleCoordinate(from.contentMaxX, f);
        to->contentMinY = ScaleCoordinate(from.contentMinY, f);
        to->contentMaxY = ScaleCoordinate(from.contentMaxY, f);
        destination.stitchedBlockImg = to;
    }
    destination.frameIndexes = source.frameIndexes;
    destination.vertices = source.vertices;
    if (f != 1.0f) {
        for (FrameOutline& o : destination.vertices) {
            cv::Point corners[4];
            for (int k = 0; k < 4; ++k)
                corners[k] = {ScaleCoordinate(o.outline.m_corners[k].x, f), ScaleCoordinate(o.outline.m_corners[k].y, f)};
            o.outline.SetCorners(corners);
            // The warp is scaled exactly while the corners truncate: at 0.5 a corner at 101
            // becomes 50, the warp still maps to 50.5.
            o.contentFromFrame = cv::Matx33d(f, 0, 0, 0, f, 0, 0, 0, 1) * o.contentFromFrame;
        }
    }
    destination.outlineBox.resize(4);
    for (size_t k = 0; k < 4 && k < source.outlineBox.size(); ++k)
        destination.outlineBox[k] = ScaleCoordinate(source.outlineBox[k], f);
    destination.gridOriginX = ScaleCoordinate(source.gridOriginX, f);
    destination.gridOriginY = ScaleCoordinate(source.gridOriginY, f);
    CopyBarcodesScaled(source.barcodes, destination.barcodes, f);
    CopyBarcodesScaled(source.barcodeZones, destination.barcodeZones, f);
}

// Segments without a canvas add nothing; a canvas shared by two segments is counted twice.
float SumStitchedMemoryMB(const std::vector<Ref<StitchedImg>>& segments, float s) {
    double sum = 0.0;
    for (const Ref<StitchedImg>& segment : segments)
        if (segment->stitchedBlockImg) sum += segment->stitchedBlockImg->EstimateMemoryMB(s);
    return float(sum);
}

int StitchPair(PairStitchInput& in, MappingInfo& mi, int originOut[2], int outBox[4]) {
    const float p = in.previewRatio;
    BarcodeListPair& side0 = *in.lists[0];
    BarcodeListPair& side1 = *in.lists[1];
    // 1-3. Both sides' barcodes where MapBarcode expects them: side 0 in
    // content coordinates, side 1 in its reference frame's feature
    // coordinates.
    const float s = p * mi.scaleOfImg;
    // A segment's quads are already content coordinates. For a frame with p = 0.5 and scaleOfImg =
    // 4, s is 2 and a quad at 100 moves to 200; a segment as side 1 takes the opposite way, 200 to
    // 100.
    if (!in.sideIsSegment[0]) {
        ScaleBarcodeQuads(side0.barcodes, s);
        ScaleBarcodeQuads(side0.barcodeZones, s);
    }
    if (in.sideIsSegment[1]) {
        ScaleBarcodeQuads(side1.barcodes, 1.0f / s);
        ScaleBarcodeQuads(side1.barcodeZones, 1.0f / s);
        in.side1OriginX = in.side1Canvas->originX;
        in.side1OriginY = in.side1Canvas->originY;
    }
    // 4. Side 1's outlines in side-0 content coordinates.
    int box1[4] = {0, 0, 0, 0};
    WarpFrameOutlines(*in.side1Vertices, box1, *mi.Warp(), in.sideIsSegment[1], p);
    // 5. The side-0 tiles into the new canvas, whose grid then grows to take
    // side 1. The tiles are shared until painted, and the side-0 canvas
    // itself never changes: a stitch that is dropped leaves its sides as
    // they were, and other holders of that canvas (saved lists, results)
    // never see it move. A grid that refuses side 1 leaves the pair
    // unstitched.
    if (in.baseFrameIndex != -1) {
        // Mode 1 takes side 0's tiles only for base frame 0, mode 0 for any base but -1. Otherwise
        // the new canvas stays as the caller supplied it.
        if (in.functionalMode == 1 && in.baseFrameIndex == 0) {
            in.side0Canvas->ShareTo(in.newCanvas);
        } else if (in.functionalMode == 0) {
            in.side0Canvas->ShareTo(in.newCanvas);
            if (mi.isPasteEnabled) {
                // The true here grows the grid; step 9 repeats the call with false for the pixels.
                // Growing first settles the origin that MapBarcode needs.
                const bool grown = in.sideIsSegment[1] ? in.newCanvas->PasteBlockImage(*in.side1Canvas, mi, true)
                                                       : in.newCanvas->PasteImage(*in.side1Image.As<QVMatrix>(), mi, true);
                // Side 1's outlines, and any quads rescaled above, have already changed by now,
                // while outBox hasn't been written.
                if (!grown) return -1;
                if (!in.sideIsSegment[1]) mi.offsetX = mi.offsetY = 0;
                // Written only on this path, yet MapBarcode reads originOut in every case, so the
                // caller must initialise it.
                originOut[0] = in.newCanvas->originX;
                originOut[1] = in.newCanvas->originY;
            }
        }
    }
    // 6. The new outline box.
    std::copy(in.paintedBox, in.paintedBox + 4, outBox);
    // Only outBox widens; paintedBox still describes side 0 alone when MapBarcode receives it. A
    // painted box of 0, 640, 0, 480 with side 1 at 300, 900, -20, 470 gives 0, 900, -20, 480.
    WidenBox(outBox, box1);
    // 7, 8. Side 1's barcodes merged into side 0's list (painting their
    // patches where the canvas is still blank).
    BarcodeSource source;
    // A scaleOfImg below 1 would truncate to 0, so it is raised to 1.
    source.m_scale = std::max(1, int(mi.scaleOfImg));
    if (!in.sideIsSegment[1]) source.m_image = in.side1Image;
    source.m_decodedBarcodes = side1.barcodes;
    source.m_barcodeZones = side1.barcodeZones;
    bool barcodeAdded = false;
    MapBarcode(source, side0.barcodes, *mi.Warp(), originOut[0], originOut[1], p,
               in.sideIsSegment[1] ? in.side1Canvas : nullptr, *in.newCanvas, in.paintedBox, barcodeAdded,
               in.ifExistDuplicateCode, in.functionalMode, in.isGray, !in.sideIsSegment[1], in.side1OriginX,
               in.side1OriginY);
    // 9. Side 1's pixels.
    if (in.functionalMode == 0 && mi.isPasteEnabled) {
        if (in.sideIsSegment[1])
            in.newCanvas->PasteBlockImage(*in.side1Canvas, mi, false);
        else
            in.newCanvas->PasteImage(*in.side1Image.As<QVMatrix>(), mi, false);
    }
    // 10. The content box no larger than the outlines.
    BlockImage& n = *in.newCanvas;
    // Intersects the two boxes: a content maxX of 1024 from the canvas shrinks to 900 when the
    // outlines end there.
    n.contentMinX = std::max(n.contentMinX, outBox[0]);
    n.contentMaxX = std::min(n.contentMaxX, outBox[1]);
    n.contentMinY = std::max(n.contentMinY, outBox[2]);
    n.contentMaxY = std::min(n.contentMaxY, outBox[3]);
    return 0;
}

}  // namespace quenvale
