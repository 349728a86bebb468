/*
 * Turns a decoded frame into result records that a reader instance exposes as pointer lists.
 * Publish first drops what the last frame left, fills the element stores for the requested types,
 * and then builds result records that point into them. Text results follow, with their strings,
 * localizations and details in parallel stores. The instance's lists are set last, once nothing
 * they point at will grow. The arena owns the records, so the pointers handed out hold until its
 * next Clear or Publish.
 */
#include "reader/ReaderResults.h"

#include <cstring>
#include <utility>

namespace quenvale {
namespace qcx {
namespace {

// The list borrows the vector's storage and copies nothing, so the vector must not grow while the
// list is in use. The third pointer equals the second. An empty vector gives three null pointers,
// the same state Clear sets.
template <typename T>
ReaderList<T> ListOf(std::vector<T>& v) {
  T* begin = v.empty() ? nullptr : v.data();
  return ReaderList<T>{begin, begin + v.size(), begin + v.size()};
}

// The zeroing comes first because it wipes the whole record. The fields that must read -1 are then
// written by byte offset, through memcpy so that no pointer of another type touches them.
// AddResult replaces the data type set here.
ReaderIntermediateResult NewIntermediateResult() {
  ReaderIntermediateResult r;
  std::memset(&r, 0, sizeof(r));
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&r);
  const int32_t minusOne = -1;
  for (size_t offset : kIntermediateResultMinusOneOffsets) std::memcpy(bytes + offset, &minusOne, sizeof(minusOne));
  r.dataType = kElementImage;
  return r;
}

// Shared start for zones and decoded barcodes. The strings are set after the zeroing, so
// regionName and documentName are empty strings and not null. PublishTextResults raises the phase
// from 8 to 32 for a decoded barcode.
ReaderLocalization NewLocalization() {
  ReaderLocalization l;
  std::memset(&l, 0, sizeof(l));
  l.terminatePhase = 8;  // TP_BARCODE_LOCALIZED: a zone, not decoded
  l.pageNumber = -1;
  l.resultCoordinateType = 1;
  l.barcodeFormatString = ReaderFormatDisplayName(0);
  l.barcodeFormatString_2 = ReaderFormat2DisplayName(0);
  l.regionName = "";
  l.documentName = "";
  return l;
}

// Corner order is kept as given: nothing is sorted or clipped here.
void SetCorners(const std::array<cv::Point, 4>& corners, ReaderLocalization* l) {
  l->x1 = corners[0].x; l->y1 = corners[0].y;
  l->x2 = corners[1].x; l->y2 = corners[1].y;
  l->x3 = corners[2].x; l->y3 = corners[2].y;
  l->x4 = corners[3].x; l->y4 = corners[3].y;
}

}  // namespace

// The instance's lists are nulled before the stores are emptied, so they never point at elements
// already removed. Pointers a caller kept from the last frame are dead after this.
void ResultArena::Clear(ReaderInstance* instance) {
  instance->intermediateResults = {nullptr, nullptr, nullptr};
  instance->textResults = {nullptr, nullptr, nullptr};
  // The pixel buffer keeps its bytes: no list points at them any more, and
  // the next frame of the same size is copied over them without clearing.
  images_.clear();
  regions_.clear();
  points_.clear();
  contours_.clear();
  lines_.clear();
  zones_.clear();
  results_.clear();
  elementPointers_.clear();
  elementStarts_.clear();
  resultPointers_.clear();
  textResultPointers_.clear();
  textPool_.clear();
  textLocalizations_.clear();
  textDetails_.clear();
  extendedResults_.clear();
  extendedPointers_.clear();
  textResults_.clear();
}

// The record's `results` pointer stays null here; step 3 of Publish fills it from elementStarts_.
// A caller must therefore push one start for each result it adds, in the same order. The returned
// reference holds only until results_ next reallocates.
ReaderIntermediateResult& ResultArena::AddResult(int32_t kind, int32_t resultType, size_t elementCount) {
  ReaderIntermediateResult r = NewIntermediateResult();
  r.dataType = kind;
  r.resultType = resultType;
  r.resultsCount = static_cast<int32_t>(elementCount);
  r.roiId = -1;          // every result covers the whole frame
  r.scaleDownRatio = 1;  // and is in full-frame pixels
  results_.push_back(r);
  return results_.back();
}

// The frame is changed: its pixels are swapped into the arena, not copied, and it leaves with the
// arena's previous buffer. Code that still needs the frame's pixels must run before this call.
void ResultArena::Publish(DecodedFrame* frame, uint32_t resultTypes, ReaderInstance* instance) {
  Clear(instance);
  const int channels = frame->pixelFormat == kQcxPixelFormatGrey ? 1 : 3;

  // 1. Element storage, sized up front so that no pointer into it moves.
  // The frame takes the previous pixel buffer back for its next copy.
  pixels_.swap(frame->pixels);
  // The swap above happens even when the image is not requested; this flag only decides whether an
  // element points at the pixels.
  if (resultTypes & IRT_ORIGINAL_IMAGE) {
    ReaderImageElement image;
    image.bytesLength = static_cast<int32_t>(pixels_.size());
    image.bytes = pixels_.empty() ? nullptr : pixels_.data();
    image.width = frame->width;
    image.height = frame->height;
    // Rows are taken as tightly packed: a frame 640 wide has a stride of 640 in grey and 1920 in
    // any other format.
    image.stride = frame->width * channels;
    image.format = frame->pixelFormat;
    images_.push_back(image);
  }
  if (resultTypes & IRT_PREDETECTED_REGION) {
    regions_.push_back(ReaderRegionElement{-1, 0, 0, frame->width, frame->height});
  }
  if (resultTypes & IRT_CONTOUR) {
    // Contours share one point array and keep raw pointers into it, so the total must be reserved
    // before the first push. With contours of 4 and 6 points, 10 are reserved and the second
    // contour starts at index 4.
    size_t total = 0;
    for (const auto& c : frame->contours) total += c.size();
    points_.reserve(total);
    contours_.reserve(frame->contours.size());
    for (const auto& c : frame->contours) {
      const size_t start = points_.size();
      for (const cv::Point& p : c) points_.push_back(ReaderPoint{p.x, p.y});
      contours_.push_back(ReaderContourElement{static_cast<int32_t>(c.size()), points_.data() + start});
    }
  }
  if (resultTypes & IRT_LINE_SEGMENT) {
    lines_.reserve(frame->lines.size());
    for (const cv::Vec4i& l : frame->lines) {
      lines_.push_back(ReaderLineSegmentElement{ReaderPoint{l[0], l[1]}, ReaderPoint{l[2], l[3]}, nullptr});
    }
  }
  if (resultTypes & IRT_TYPED_BARCODE_ZONE) {
    zones_.reserve(frame->zones.size());
    for (const BarcodeZone& z : frame->zones) {
      ReaderLocalization l = NewLocalization();
      l.barcodeFormat = static_cast<int32_t>(frame->zoneFormat);
      // A zone is typed by its group; the linear group's name stands for
      // any subset of it.
      l.barcodeFormatString = (frame->zoneFormat & ~kBarcodeFormatOneD) == 0 ? ReaderFormatDisplayName(kBarcodeFormatOneD)
                                                                            : ReaderFormatDisplayName(frame->zoneFormat);
      SetCorners(z.corners, &l);
      l.angle = z.angle;
      l.moduleSize = z.moduleSize;
      zones_.push_back(l);
    }
  }

  // 2. One result per requested type, in production order.
  struct Entry {
    uint32_t type;
    int32_t kind;
    size_t count;
  };
  // The counts are read here, so step 1 must be complete. Table order is result order. A new
  // element kind needs its own case in the switch below, since the default takes from zones_.
  const Entry entries[] = {
      {IRT_ORIGINAL_IMAGE, kElementImage, images_.size()},
      {IRT_PREDETECTED_REGION, kElementRegion, regions_.size()},
      {IRT_CONTOUR, kElementContour, contours_.size()},
      {IRT_LINE_SEGMENT, kElementLineSegment, lines_.size()},
      {IRT_TYPED_BARCODE_ZONE, kElementLocalization, zones_.size()},
  };
  results_.reserve(sizeof(entries) / sizeof(entries[0]));
  size_t totalElements = 0;
  for (const Entry& e : entries) totalElements += (resultTypes & e.type) ? e.count : 0;
  elementPointers_.reserve(totalElements);
  for (const Entry& e : entries) {
    if ((resultTypes & e.type) == 0) continue;
    // Start of this type's run in the shared pointer array. With an image, a region and 3 contours
    // requested, the starts are 0, 1 and 2 and the array holds 5 pointers. A requested type
    // without elements still gets a result, with count 0.
    elementStarts_.push_back(elementPointers_.size());
    AddResult(e.kind, static_cast<int32_t>(e.type), e.count);
    for (size_t i = 0; i < e.count; ++i) {
      switch (e.kind) {
        case kElementImage: elementPointers_.push_back(&images_[i]); break;
        case kElementRegion: elementPointers_.push_back(&regions_[i]); break;
        case kElementContour: elementPointers_.push_back(&contours_[i]); break;
        case kElementLineSegment: elementPointers_.push_back(&lines_[i]); break;
        default: elementPointers_.push_back(&zones_[i]); break;
      }
    }
  }

  // 3. Element arrays and the instance's lists.
  for (size_t k = 0; k < results_.size(); ++k) {
    // Addresses are taken only now that results_ has its final size.
    ReaderIntermediateResult& r = results_[k];
    r.results = r.resultsCount > 0 ? elementPointers_.data() + elementStarts_[k] : nullptr;
    resultPointers_.push_back(&r);
  }
  // Runs whatever resultTypes asks for, and must come before the lists are built, because ListOf
  // fixes the end of textResultPointers_ at the time of the call.
  PublishTextResults(frame->barcodes);
  instance->intermediateResults = ListOf(resultPointers_);
  instance->textResults = ListOf(textResultPointers_);
}

// Expects the stores to be empty, as Clear leaves them: the reservations count only this call's
// barcodes.
void ResultArena::PublishTextResults(const std::vector<DecodedBarcode>& barcodes) {
  // 1. Storage sized up front: the records point into each other and into the pool.
  const size_t n = barcodes.size();
  size_t poolBytes = 0;
  // The 2 covers both closing zeros: 13 characters of text and 13 raw bytes take 28. An undercount
  // would let the pool move and leave earlier records pointing at freed memory.
  for (const DecodedBarcode& b : barcodes) poolBytes += b.text.size() + b.bytes.size() + 2;
  textPool_.reserve(poolBytes);
  textLocalizations_.reserve(n);
  textDetails_.reserve(n);
  extendedResults_.reserve(n);
  extendedPointers_.reserve(n);
  textResults_.reserve(n);
  textResultPointers_.reserve(n);

  for (const DecodedBarcode& b : barcodes) {
    const char* formatName = ReaderFormatDisplayName(b.format);
    const char* format2Name = ReaderFormat2DisplayName(0);
    // 2. Text and raw bytes, each followed by a zero (length + 1 bytes).
    const char* text = textPool_.data() + textPool_.size();
    // `text` was taken as the pool's end, where these characters now land; the reservation keeps
    // that address good. After a first barcode of 28 bytes, a second with 8 characters has its
    // text at offset 28 and its raw bytes at 37.
    textPool_.insert(textPool_.end(), b.text.begin(), b.text.end());
    textPool_.push_back('\0');
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(textPool_.data() + textPool_.size());
    textPool_.insert(textPool_.end(), b.bytes.begin(), b.bytes.end());
    textPool_.push_back('\0');

    // 3. Localization: the decoded lines' quadrilateral.
    ReaderLocalization l = NewLocalization();
    l.terminatePhase = 32;  // TP_BARCODE_RECOGNIZED
    l.barcodeFormat = static_cast<int32_t>(b.format);
    l.barcodeFormatString = formatName;
    SetCorners(b.corners, &l);
    l.angle = b.angle;
    l.moduleSize = b.moduleSize;
    l.confidence = b.confidence;
    textLocalizations_.push_back(l);

    // 4. Detail record of the linear formats.
    ReaderOnedDetails d;
    std::memset(&d, 0, sizeof(d));
    d.moduleSize = b.moduleSize;
    d.moduleWidth = b.moduleWidth;
    d.scanLines = b.scanLines;
    d.agreeingLines = b.agreeingLines;
    d.minScore = b.minScore;
    d.reversed = b.reversed ? 1 : 0;
    textDetails_.push_back(d);

    // 5. The standard-text extended result (type 0) carries the confidence.
    ReaderExtendedResult e;
    std::memset(&e, 0, sizeof(e));
    e.resultType = 0;
    e.barcodeFormat = static_cast<int32_t>(b.format);
    e.barcodeFormatString = formatName;
    e.barcodeFormatString_2 = format2Name;
    e.confidence = b.confidence;
    e.bytes = bytes;
    e.bytesLength = static_cast<int32_t>(b.bytes.size());
    // The extended result and the text result share this one detail record.
    e.detailedResult = &textDetails_.back();
    e.samplingImagePixelFormat = -1;
    extendedResults_.push_back(e);
    extendedPointers_.push_back(&extendedResults_.back());

    // 6. The text result.
    ReaderTextResult t;
    std::memset(&t, 0, sizeof(t));
    t.barcodeFormat = static_cast<int32_t>(b.format);
    t.barcodeFormatString = formatName;
    t.barcodeFormatString_2 = format2Name;
    t.barcodeText = text;
    t.barcodeBytes = bytes;
    t.barcodeBytesLength = static_cast<int32_t>(b.bytes.size());
    t.localizationResult = &textLocalizations_.back();
    t.detailedResult = &textDetails_.back();
    t.resultsCount = 1;
    // `results` points at this barcode's own slot in extendedPointers_, which serves as an array
    // of one; hence the count of 1.
    t.results = &extendedPointers_.back();
    textResults_.push_back(t);
    textResultPointers_.push_back(&textResults_.back());
  }
}

}  // namespace qcx
}  // namespace quenvale
