// Mapping the barcodes of a frame (or of one side of a stitch) onto a
// canvas, so that every physical barcode is listed once.
//
// A repeat of a listed barcode is dropped (the listed entry keeps the higher
// confidence in `secondConfidence`); of two different values that overlap on
// the canvas one is a misread and is removed. The block-canvas form also
// paints a barcode's own pixels into the destination where the canvas is not
// painted yet, so that every listed barcode is visible in the mosaic.
//
// Coordinates: warps map source reference coordinates to destination
// reference coordinates; `scale` turns reference into content coordinates;
// originX, originY turn content into canvas (or grid) pixels. The painted box
// {minX, maxX, minY, maxY} is in content coordinates.
//
// Record fields of the de-duplication rules: `secondConfidence` is the best
// confidence seen of a listed barcode, `correspondenceGroup` and
// `hasCorrespondenceGroup` its match score, `correspondenceScore` its
// position score and `correspondenceFrameIndex` the frame it was linked to.
//
// No locks: the caller owns the lists and canvases for the call.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// The barcodes of one source: a frame's own, or one side of a stitch.
struct BarcodeSource {
    std::vector<BarcodeInfo> m_decodedBarcodes;
    std::vector<BarcodeInfo> m_barcodeZones;  // zones without a value
    int32_t m_scale = 1;                      // feature coordinates x m_scale = frame pixels
    ObjectRef m_image;                        // QVMatrix of the frame (patch source), or null

    static BarcodeSource OfFrame(const InfoOfImg& frame);
};

// Same value: equal bytesLength, format and format_2, and equal bytes (or,
// without byte arrays on both, equal first bytesLength characters of text).
bool IsSameBarcodeValue(const BarcodeInfo& a, const BarcodeInfo& b);

// Copies share `bytes`; the match and position fields of a copy start at
// their defaults (100, false, -1.0, -1).
void AppendBarcode(const BarcodeInfo& record, std::vector<BarcodeInfo>& destination);
void AppendBarcodes(const std::vector<BarcodeInfo>& source, std::vector<BarcodeInfo>& destination);
void RemoveLastBarcode(std::vector<BarcodeInfo>& list);

// Resolves the last entry of `newList` against the destination, walking it
// from its end. True when the entry overlapped nothing and met no same value.
bool ResolveBarcodeConflicts(std::vector<BarcodeInfo>& newList, std::vector<BarcodeInfo>& destination,
                             bool dupAllowed, int functionalMode);

// Single-canvas form (the synchronous canvas). Returns true when a barcode
// touched the unpainted part of the canvas; barcodeAdded tells whether a
// barcode with a value was appended.
bool MapBarcode(const InfoOfImg& frame, std::vector<BarcodeInfo>& destination, const QVMatrix& warp, int originX,
                int originY, float scale, const QVMatrix& canvas, const int paintedBox[4], bool& barcodeAdded,
                bool dupAllowed, int functionalMode, bool isGray);

// Block-canvas form (stitched segments); mapped corners are rounded to the
// nearest content pixel, since a segment's barcodes are carried again by
// every later stitch. Patch pixels come from the source
// canvas when sourceIsImage is false, else from the source's image shifted
// by sourceOffsetX, sourceOffsetY (reference pixels).
bool MapBarcode(const BarcodeSource& source, std::vector<BarcodeInfo>& destination, const QVMatrix& warp,
                int originX, int originY, float scale, BlockImage* sourceCanvas, BlockImage& destinationCanvas,
                const int paintedBox[4], bool& barcodeAdded, bool dupAllowed, int functionalMode, bool isGray,
                bool sourceIsImage, int sourceOffsetX, int sourceOffsetY);

}  // namespace quenvale
