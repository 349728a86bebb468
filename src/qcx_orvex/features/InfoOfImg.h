#pragma once
// Per-frame records: what the system knows about one decoded frame
// (InfoOfImg), the internal barcode record (BarcodeInfo) and one matched pair
// of features of two frames (MatchedContour), with the orders that sort
// lists of matching records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "foundation/QVArray.h"
#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"
#include "foundation/QV_LineSegment.h"
#include "qcx_orvex/features/ContourInfo.h"
#include "qcx_orvex/features/FrameImage.h"

namespace quenvale {

// A decoded barcode or a typed barcode zone without text. A value: copies
// share the bytes array.
struct BarcodeInfo {
  std::string text;  // empty for a zone
  // QVArray<unsigned char> of bytesLength + 1 bytes, the last one 0; null
  // for a zone.
  ObjectRef bytes;
  int32_t bytesLength = 0;
  int32_t format = 0;                  // group-1 format bit
  const char* formatName = nullptr;    // the reader's display name, not owned
  int32_t format_2 = 0;                // group-2 format bits
  const char* formatName_2 = nullptr;  // not owned
  int32_t confidence = 0;
  int32_t secondConfidence = 0;  // set equal to confidence by the intake
  // Mean overlap of a correspondence set, for a barcode a check left without
  // partner.
  int32_t correspondenceGroup = 100;
  bool hasCorrespondenceGroup = false;  // set with correspondenceGroup
  bool mappingFlag = false;             // the barcode mapping's own mark
  int32_t frameIndex = -1;              // set when the frame is filed
  int32_t reserved = 0;
  double correspondenceScore = -1.0;  // overlap (percent) with its partner
  // Frame the derived score was computed against; a decoded barcode with a
  // value other than -1 gets no contour descriptor.
  int32_t correspondenceFrameIndex = -1;
  // Corners in frame (feature) coordinates, in cyclic order from the start
  // vertex the intake chose.
  cv::Point quad[4];
  // The sighting that places the barcode: the frame it was read in (-1 for
  // none) and its corners there in frame pixels, as the reader gave them, in
  // the order of `quad`. It stays as it is wherever the quad is carried from
  // canvas to canvas and moves with the quad when the barcode takes another
  // one's place, so that a result can carry the corners by that frame's own
  // warp in one step instead of rounding them on every canvas between.
  int32_t sightingFrameIndex = -1;
  cv::Point2f sightingQuad[4];

  const unsigned char* Bytes() const noexcept {
    auto* array = bytes.As<QVArray<unsigned char>>();
    return array ? array->Data() : nullptr;
  }
};

// One matched pair of features of two frames.
struct MatchedContour {
  // Indexes into m_contourInfos (type 1), m_lineCornerInfos (type 2) or
  // m_lineInfos (type 3) of the first and the second frame.
  int contourInfoIndexInImg1 = 0;
  int contourInfoIndexInImg2 = 0;
  int imgWidth = 0, imgHeight = 0;  // first frame, set when the list is finalised
  // Type 1: four corners of the contour, then its accurate centre (the match
  // point).
  cv::Point outlineInImg1[5];
  cv::Point outlineInImg2[5];
  // Type 2: the first line's two ends, the second line's two ends, then the
  // crossing (the match point).
  cv::Point cornerPointsInImg1[5];
  cv::Point cornerPointsInImg2[5];
  // Type 2: directions of the corner's two lines in the first frame, then in
  // the second.
  std::vector<float> lineValues;
  int type = 1;  // 1 contour pair, 2 line-corner pair, 3 line pair
  float score = 0.0f;  // lower is better
};

// Everything the system keeps of one decoded frame. Created empty, filled by
// the reader intake, extended by the feature steps; one thread works on a
// frame's lists at a time.
class InfoOfImg {
 public:
  InfoOfImg() = default;
  InfoOfImg(const InfoOfImg&) = delete;
  InfoOfImg& operator=(const InfoOfImg&) = delete;
  ~InfoOfImg() { ReleaseOwnedVectors(); }

  // Frees the contour and segment lists and nulls both.
  void ReleaseOwnedVectors() {
    m_contours.reset();
    m_lineSegments.reset();
    m_isLinesFound = false;
  }
  // Drops what only the matching of nearby frames reads: the reader's
  // contour and segment lists and the features derived from them (all
  // emptied, their memory returned). The barcodes, zones, size, scale and
  // flags stay. True when the segment list existed.
  bool ReleaseFeatures() {
    const bool hadSegments = m_lineSegments != nullptr;
    ReleaseOwnedVectors();
    FreeVector(m_contourInfos);
    FreeVector(m_priorityInfos);
    FreeVector(m_lineInfos);
    FreeVector(m_lineCornerInfos);
    FreeVector(m_longLines);
    m_horizontalLongLineCount = -1;
    m_shiftImage.release();
    return hadSegments;
  }
  // Drops the record's reference to the frame image, and the image's grey
  // copy (FrameImage), which another holder of the image would make again.
  void ReleaseImage() noexcept {
    ReleaseFrameGrey(Image());
    m_image.Clear();
  }
  // Keeps the image's grey version alone (KeepFrameGreyOnly).
  void KeepGreyImageOnly() { KeepFrameGreyOnly(Image()); }
  QVMatrix* Image() const noexcept { return m_image.As<QVMatrix>(); }
  // Frame size in feature coordinates (m_scale below 1 counts as 1).
  int FeatureWidth() const noexcept { return m_width / (m_scale < 1 ? 1 : m_scale); }
  int FeatureHeight() const noexcept { return m_height / (m_scale < 1 ? 1 : m_scale); }

  std::vector<BarcodeInfo> m_successBarcodes;  // decoded barcodes
  std::vector<BarcodeInfo> m_failedBarcodes;   // zones without text
  int32_t m_width = 0, m_height = 0;           // frame pixels
  // Reader's scale-down ratio: feature coordinates x m_scale = frame pixels.
  int32_t m_scale = 1;
  bool m_isKeypointWarp = false;  // the frame's warp came from keypoints
  double m_reservedRatio = 2.0;
  float m_intakeRatio = 0.0f;  // 0.05 after intake
  // Frame image as the reader saw it: 8-bit grey in grey runs, else 3
  // channels; a FrameImage from the intake, whose grey copy serves the pixel
  // refinement and the keypoints of later frames.
  ObjectRef m_image;
  // The reader's contours, then one closed pixel chain per linear or PDF417
  // zone. Null until the intake saw intermediate results.
  std::unique_ptr<std::vector<std::vector<cv::Point>>> m_contours;
  std::vector<ContourInfo> m_contourInfos;
  std::vector<PriorityInfo> m_priorityInfos;  // highest priority first
  std::vector<int> m_barcodeContourIndexes;   // positions in m_contours of the chains
  // The reader's line segments; null when the reader gave none.
  std::unique_ptr<std::vector<QV_ContourLine>> m_lineSegments;
  std::vector<LineInfo> m_lineInfos;
  std::vector<LineCornerInfo> m_lineCornerInfos;
  // m_lineInfos and m_lineCornerInfos were built from m_lineSegments: a
  // frame is matched against several others, and only the marks change.
  bool m_isLinesFound = false;
  std::vector<LineInfo> m_longLines;  // horizontals first
  int m_horizontalLongLineCount = -1;  // -1 = not computed
  bool m_ownsContours = false, m_ownsLineSegments = false;  // never set
  bool m_isContourInfosFound = false;
  bool m_spare = false;
  bool m_isPriorityComputed = false;
  bool m_isWarpRecalculated = false;
  int32_t m_firstRecalculatedIndex = -1;
  bool m_isBarcodeChecked = false;
  // The reduced, windowed grey image the frame's shift against its partner
  // was measured on, kept for the next frame's shift against this one.
  cv::Mat m_shiftImage;

 private:
  template <typename T>
  static void FreeVector(std::vector<T>& v) {
    std::vector<T>().swap(v);
  }
};

// Files a frame's decoded barcodes under its index: read there, and placed
// by their sighting there.
inline void FileFrameBarcodes(std::vector<BarcodeInfo>& barcodes, int32_t frameIndex) {
  for (BarcodeInfo& barcode : barcodes) barcode.frameIndex = barcode.sightingFrameIndex = frameIndex;
}

// --- orders (strict weak orders; use std::stable_sort where equal keys
// must keep a defined order) -------------------------------------------------

// MatchedContour by score, best (lowest) first.
inline bool CompareMatchScoreAscending(const MatchedContour& a, const MatchedContour& b) {
  return a.score < b.score;
}
// Frame match records by partner frame, highest first.
template <typename Record>
bool ComparePartnerFrameDescending(const Record& a, const Record& b) {
  return a.partnerFrameIndex > b.partnerFrameIndex;
}
// Segments (held through pointer-like references) by the frame index of
// their first entry, lowest first; `firstFrame` reads it from a segment.
template <typename FirstFrame>
struct CompareSegmentStartAscending {
  FirstFrame firstFrame;
  template <typename SegmentRef>
  bool operator()(const SegmentRef& a, const SegmentRef& b) const {
    return firstFrame(a) < firstFrame(b);
  }
};

}  // namespace quenvale
