// Filling and composing the public result records: barcodes, block bitmaps
// and the complete result image. Plain helpers over the public records; the
// engine's result operations (inner_results.cpp) and the result callback use
// them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "qcx_orvex/control/Ref.h"

namespace quenvale {

struct BarcodeInfo;
class BlockImage;
class StitchedImg;

// One new ResultBarcode per barcode, in list order, into an array the caller
// sized to the list. Texts and bytes are the records' own copies.
void FillResultBarcodes(const std::vector<BarcodeInfo>& barcodes, ResultBarcode** out);

// Removes same barcodes (same byte length and IsSameBarcode) in place,
// keeping the last of those with the highest confidence in every group.
void RemoveDuplicateBarcodes(std::vector<BarcodeInfo>& barcodes);

// Index of the segment to report first: the first one, unless a later one is
// more than 10 frames longer. -1 for no segment.
int FindLongestSegment(const std::vector<int>& frameCounts);

// Which segments a threaded run reports (no result callback): the longest
// (index `longest`), every segment of 10 frames or more, and a shorter one
// when it lists a barcode value that none of those lists.
std::vector<bool> SegmentsWithSomethingOfTheirOwn(const std::vector<Ref<StitchedImg>>& segments, int longest);

// A result record with every field 0.
OrvexResult* NewEmptyOrvexResult();

// Fills every field of the bitmap from an 8-bit one- or three-channel
// matrix: rows top-down, each padded to a multiple of 4 bytes. bitsPerPixel
// is 8 when grey is set, else 24 (a one-channel matrix is then widened).
// Returns 0, or -10001 with every field 0 and nothing allocated when the
// padded buffer would not fit the record's 32-bit size.
int MatrixToQVBitmap(const cv::Mat& image, QVBitmap* bitmap, bool grey);

// Sizes the bitmap for an image of `size` (8 bits when grey, else 24) and
// gives `pixels`, a matrix on its buffer (padded rows), for the caller to
// paint. -10001 with every field 0 when the buffer would not fit the
// record's 32-bit size.
int NewQVBitmapPixels(cv::Size size, bool grey, QVBitmap* bitmap, cv::Mat* pixels);

// The blocks of a segment's canvas, one per tile, column by column (block
// c x rows + r is tile column c, row r): an untouched tile without pixels
// gives a tile of the unfilled colour, a tile on disk an empty bitmap, any
// other its pixels. Sets blockCount, blocks, blockInfos and the content
// rectangle (grid pixels). Every block that names a tile file holds the file
// until the result is released, so that the stitching threads do not delete
// it under the caller.
void FillResultBlocks(const BlockImage& canvas, bool grey, OrvexResult* result);

// Fills `crop` with the part of `source` around one of its frames: the
// tiles of a window of width x height pixels centred on the frame's outline
// (keyFrame -1: the newest frame), shifted inward at the grid's edges and
// widened to hold the whole outline, and the barcodes lying wholly inside
// it, in the crop's content coordinates.
void CropStitchedImgAroundFrame(const StitchedImg& source, StitchedImg& crop, int width, int height, int keyFrame);

// Composes the blocks of one result into a single image of its painted
// area; see QOX_GetCompleteResultImage.
int ComposeResultImage(const OrvexResult* result, QVBitmap** image);

}  // namespace quenvale
