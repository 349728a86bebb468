// The result lists of one decode, in the memory format of QcxReaderAbi.h.
//
// A ResultArena owns every record, element and byte its lists point to; the
// lists stay valid until the arena is cleared (the next decode) or destroyed.
// Its buffers keep their capacity between decodes.
#pragma once

#include <cstdint>
#include <vector>

#include "reader/QcxReaderAbi.h"
#include "reader/ReaderBarcodeDecode.h"
#include "reader/ReaderFeatures.h"
#include "reader/ReaderLargePages.h"
#include "reader/ReaderScratchStore.h"

namespace quenvale {
namespace qcx {

// A frame copy: rows of pixels in huge pages (see ReaderLargePages.h).
using FrameBytes = std::vector<unsigned char, LargePageAllocator<unsigned char>>;

// Everything one decode produced, as plain values.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  int pixelFormat = 0;                   // 2 grey, 6 colour
  FrameBytes pixels;                     // rows tightly packed
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> lines;
  std::vector<BarcodeZone> zones;
  uint32_t zoneFormat = 0;               // group-1 format of the zones
  std::vector<DecodedBarcode> barcodes;  // text results
};

class ResultArena {
 public:
  // Drops the previous results and points the instance's lists at nothing.
  void Clear(ReaderInstance* instance);

  // Builds one intermediate result per requested type (IRT_* mask), in
  // production order: original image, predetected region, contours, line
  // segments, typed barcode zones; and points the instance's lists at them.
  // The frame's pixel bytes are moved into the arena, which hands its
  // previous pixel buffer to the frame. Text results are
  // built for every decoded barcode, whatever the mask.
  void Publish(DecodedFrame* frame, uint32_t resultTypes, ReaderInstance* instance);

 private:
  ReaderIntermediateResult& AddResult(int32_t kind, int32_t resultType, size_t elementCount);
  void PublishTextResults(const std::vector<DecodedBarcode>& barcodes);

  FrameBytes pixels_;
  std::vector<ReaderImageElement> images_;
  std::vector<ReaderRegionElement> regions_;
  ScratchVector<ReaderPoint> points_;  // of the contours: the largest list
  std::vector<ReaderContourElement> contours_;
  std::vector<ReaderLineSegmentElement> lines_;
  std::vector<ReaderLocalization> zones_;
  std::vector<ReaderIntermediateResult> results_;
  std::vector<const void*> elementPointers_;
  std::vector<size_t> elementStarts_;  // first entry of each result in elementPointers_
  std::vector<ReaderIntermediateResult*> resultPointers_;
  std::vector<ReaderTextResult*> textResultPointers_;
  // Text results: texts and bytes (each zero-terminated) in one pool, and
  // the records pointing into it.
  std::vector<char> textPool_;
  std::vector<ReaderLocalization> textLocalizations_;
  std::vector<ReaderOnedDetails> textDetails_;
  std::vector<ReaderExtendedResult> extendedResults_;
  std::vector<ReaderExtendedResult*> extendedPointers_;
  std::vector<ReaderTextResult> textResults_;
};

}  // namespace qcx
}  // namespace quenvale
