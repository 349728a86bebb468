// Reader instances built by the tests in the reader's memory format: text
// results, intermediate results and runtime settings laid out through the
// shared ABI header, as a real reader would leave them after a decode. The
// builder owns every record; a real instance's intermediate results can be
// listed alongside records of the test's own.
#pragma once

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/QcxReaderAbi.h"

namespace intaketest {

using namespace quenvale::qcx;

// Corners x1, y1 ... x4, y4 in frame pixels.
using Corners = std::array<int32_t, 8>;

// Clockwise on screen from the upper left. The far corners are x + w and y + h, so 100, 100, 200,
// 60 reaches 300 and 160.
inline Corners RectangleCorners(int x, int y, int w, int h) { return {x, y, x + w, y, x + w, y + h, x, y + h}; }

// One text result as a test describes it.
struct TextSpec {
  // The const char* members go into the records as they are, so what they point at must outlive
  // the ReaderMemory; string literals do. The std::string members are copied and may contain zero
  // bytes.
  int32_t format = 0x2;  // CODE_128
  const char* name = "CODE_128";
  int32_t format_2 = 0;
  const char* name_2 = "No Barcode Format in group 2";
  const char* text = "0123456789";  // may be null
  std::string bytes = "0123456789";
  bool nullBytes = false;     // bytes pointer null, whatever the length says
  int32_t bytesLength = -1;   // -1: the length of `bytes`
  int32_t confidence = 80;
  int32_t resultType = 0;
  bool withExtended = true;
  Corners corners = RectangleCorners(100, 100, 200, 60);
  int32_t page = -1;
  const char* regionName = "region";  // may be null
  const char* documentName = nullptr;
  std::string accompanying;           // empty: length 0
  bool accompanyingPointerWithoutLength = false;
  bool withDetail = false;
  bool withSample = false;            // a 4 x 3 sample image in the extended result
  const char* exception = nullptr;
};

// The records point at one another, so each kind lives in a deque, where adding at the end leaves
// earlier elements in place. The vectors of pointers and settings may move as they grow, so the
// lists over them are made anew by Instance() or by the setter that changed them.
class ReaderMemory {
 public:
  // Zeroed as raw memory, so that padding and fields no test sets read as null or 0.
  ReaderMemory() {
    std::memset(static_cast<void*>(&core_), 0, sizeof(core_));
    std::memset(static_cast<void*>(&settings_), 0, sizeof(settings_));
    std::memset(static_cast<void*>(&instance_), 0, sizeof(instance_));
    core_.runtimeSettings = &settings_;
    instance_.core = &core_;
  }
  // A copy would keep pointers into the original's members.
  ReaderMemory(const ReaderMemory&) = delete;
  ReaderMemory& operator=(const ReaderMemory&) = delete;

  // The instance handle, its lists pointing at the records added so far.
  void* Instance() {
    // Call this again after adding results: growth of the two vectors leaves earlier lists
    // pointing at old storage.
    instance_.intermediateResults = ListOf(intermediate_);
    instance_.textResults = ListOf(texts_);
    return &instance_;
  }
  // Shows the lists as the last call of Instance() left them, without records added since.
  const ReaderInstance& Raw() const { return instance_; }
  void WithoutSettings() { instance_.core = nullptr; }

  // ---- settings ----
  void AddSpecification(int32_t formatId, int32_t minConfidence, std::vector<ReaderIntRange> bytesRanges,
                        std::vector<ReaderIntRange> textRanges) {
    FormatSpecification s;
    std::memset(static_cast<void*>(&s), 0, sizeof(s));
    s.formatId = formatId;
    s.minResultConfidence = minConfidence;
    // Stored before the list is taken, because the list points into the stored vector's buffer.
    // Each specification has two entries of its own here.
    rangeStore_.push_back(std::move(bytesRanges));
    s.barcodeBytesLengthRanges = ListOf(rangeStore_.back());
    rangeStore_.push_back(std::move(textRanges));
    s.barcodeTextLengthRanges = ListOf(rangeStore_.back());
    specifications_.push_back(s);
    // Renewed on each call, since push_back may have moved the records.
    settings_.formatSpecifications = ListOf(specifications_);
  }
  // Replaces the earlier modes instead of adding to them.
  void SetOrderModes(std::vector<int32_t> modes) {
    orderModes_ = std::move(modes);
    settings_.textResultOrderModes = ListOf(orderModes_);
  }

  // ---- text results ----
  ReaderTextResult* AddText(const TextSpec& layout) {
    ReaderLocalization& where = NewLocalization(layout.format, layout.corners);
    where.barcodeFormatString = layout.name;
    where.pageNumber = layout.page;
    where.regionName = layout.regionName;
    where.documentName = layout.documentName;
    // Bytes() gives a pointer even for an empty string, to a single zero. The flag puts another
    // buffer behind a length that still comes from the empty text.
    const unsigned char* accompanying = Bytes(layout.accompanying);
    where.accompanyingTextBytes = layout.accompanyingPointerWithoutLength ? Bytes("zz") : accompanying;
    where.accompanyingTextBytesLength = static_cast<int32_t>(layout.accompanying.size());

    ReaderTextResult& r = Zeroed(textStore_);
    r.barcodeFormat = layout.format;
    r.barcodeFormatString = layout.name;
    r.barcodeFormat_2 = layout.format_2;
    r.barcodeFormatString_2 = layout.name_2;
    r.barcodeText = layout.text;
    // Pointer and length are set independently, so a test can pair a null pointer with a length of
    // 9.
    r.barcodeBytes = layout.nullBytes ? nullptr : Bytes(layout.bytes);
    r.barcodeBytesLength = layout.bytesLength >= 0 ? layout.bytesLength : static_cast<int32_t>(layout.bytes.size());
    r.localizationResult = &where;
    // Filler of 80 bytes, d here and e in the extended result, which tells the two apart.
    r.detailedResult = layout.withDetail ? Bytes(std::string(80, 'd')) : nullptr;
    r.exception = layout.exception;
    r.isDPM = 7;
    // Without the extended result, the array pointer stays null and its count 0 from the zeroing.
    if (layout.withExtended) {
      ReaderExtendedResult& e = Zeroed(extendedStore_);
      e.resultType = layout.resultType;
      e.barcodeFormat = layout.format;
      e.barcodeFormatString = layout.name;
      e.confidence = layout.confidence;
      e.bytes = r.barcodeBytes;
      e.bytesLength = r.barcodeBytesLength;
      e.detailedResult = layout.withDetail ? Bytes(std::string(80, 'e')) : nullptr;
      e.samplingImagePixelFormat = -1;
      if (layout.withSample) {
        // Twelve bytes for 4 x 3 pixels, one byte each.
        e.samplingImageBytes = Bytes("abcdefghijkl");
        e.samplingImageWidth = 4;
        e.samplingImageHeight = 3;
        e.samplingImagePixelFormat = 2;
      }
      // The record wants an array of pointers, so a vector of one pointer is kept alive for it.
      extendedArrays_.push_back({&e});
      r.results = extendedArrays_.back().data();
      r.resultsCount = 1;
    }
    texts_.push_back(&r);
    // The record may be changed through this pointer afterwards, for instance to remove its
    // localization.
    return &r;
  }
  void AddNullTextEntry() { texts_.push_back(nullptr); }

  // ---- intermediate results ----
  ReaderIntermediateResult* AddResult(int32_t type, int32_t kind, std::vector<const void*> elements, int32_t roiId = -1,
                                      int32_t scale = 1) {
    ReaderIntermediateResult& r = Zeroed(resultStore_);
    unsigned char* raw = reinterpret_cast<unsigned char*>(&r);
    const int32_t minusOne = -1;
    // Written by offset, as raw bytes, and before the named fields, so that the values assigned
    // below have the last word.
    for (size_t offset : kIntermediateResultMinusOneOffsets) std::memcpy(raw + offset, &minusOne, 4);
    r.resultType = type;
    r.dataType = kind;
    r.roiId = roiId;
    r.scaleDownRatio = scale;
    // The count has to be read before the elements are moved away on the next line.
    r.resultsCount = static_cast<int32_t>(elements.size());
    pointerArrays_.push_back(std::move(elements));
    // An empty result has a null array. Null elements within a filled one are kept and counted.
    r.results = pointerArrays_.back().empty() ? nullptr : reinterpret_cast<const void**>(pointerArrays_.back().data());
    intermediate_.push_back(&r);
    return &r;
  }
  void AddNullIntermediateEntry() { intermediate_.push_back(nullptr); }
  // Lists the intermediate results of a real instance (the reader keeps them).
  void ListResultsOf(const void* realInstance) {
    // Only the pointers are copied: the real instance must stay alive, and keep its results, as
    // long as this one is read.
    const auto* real = static_cast<const ReaderInstance*>(realInstance);
    for (size_t i = 0; i < ReaderListSize(real->intermediateResults); ++i)
      intermediate_.push_back(real->intermediateResults.begin[i]);
  }

  // Lists the text results and takes the settings of a real instance.
  void UseTextResultsOf(const void* realInstance) {
    const auto* real = static_cast<const ReaderInstance*>(realInstance);
    for (size_t i = 0; i < ReaderListSize(real->textResults); ++i) texts_.push_back(real->textResults.begin[i]);
    // From here on the settings are those of the real instance; specifications added to this
    // object are no longer reached.
    instance_.core = real->core;
  }

  // ---- elements ----
  const void* Image(int width, int height, int channels, const cv::Mat& pixels) {
    // The width comes from the caller, not from the pixels, so a test can describe an image whose
    // header contradicts its data.
    ReaderImageElement& e = Zeroed(imageStore_);
    e.width = width;
    e.height = height;
    e.stride = width * channels;
    e.format = channels == 1 ? 2 : 6;
    if (!pixels.empty()) {
      // Copies one unbroken block, so the matrix must be continuous, without gaps between rows.
      e.bytes = Bytes(std::string(reinterpret_cast<const char*>(pixels.data), pixels.total() * pixels.elemSize()));
      e.bytesLength = static_cast<int32_t>(pixels.total() * pixels.elemSize());
    }
    return &e;
  }
  const void* Region(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h) {
    regionStore_.push_back(ReaderRegionElement{id, x, y, w, h});
    return &regionStore_.back();
  }
  const void* Contour(const std::vector<cv::Point>& points) {
    pointStore_.emplace_back();
    // The points are complete before their address is taken below; a later push_back could move
    // them.
    for (const cv::Point& p : points) pointStore_.back().push_back(ReaderPoint{p.x, p.y});
    contourStore_.push_back(ReaderContourElement{static_cast<int32_t>(points.size()),
                                                 pointStore_.back().empty() ? nullptr : pointStore_.back().data()});
    return &contourStore_.back();
  }
  const void* Line(int x1, int y1, int x2, int y2) {
    // The lines share one coefficient, a member, so the pointer lasts as long as the object.
    lineStore_.push_back(ReaderLineSegmentElement{ReaderPoint{x1, y1}, ReaderPoint{x2, y2}, &confidenceCoefficient_});
    return &lineStore_.back();
  }
  const void* Zone(int32_t format, const Corners& corners) { return &NewLocalization(format, corners); }

  // A buffer of the reader, with the extra zero byte its lengths promise.
  const unsigned char* Bytes(const std::string& s) {
    // Built from iterators, so zero bytes inside the string survive.
    byteStore_.emplace_back(s.begin(), s.end());
    byteStore_.back().push_back(0);
    return byteStore_.back().data();
  }

 private:
  // Lays a vector out as begin, end and end of capacity, the last two equal. It borrows the
  // vector's buffer and is stale once that buffer moves. An empty vector gives three null
  // pointers.
  template <class T>
  static ReaderList<T> ListOf(std::vector<T>& v) {
    T* begin = v.empty() ? nullptr : v.data();
    return ReaderList<T>{begin, begin + v.size(), begin + v.size()};
  }
  // The returned reference stays valid while the deque grows at its end.
  template <class T>
  static T& Zeroed(std::deque<T>& store) {
    store.emplace_back();
    std::memset(static_cast<void*>(&store.back()), 0, sizeof(T));
    return store.back();
  }
  // Serves zones and text results alike. The format names come from the ABI header's tables;
  // AddText then overwrites the first with the one in its spec, which may be null.
  ReaderLocalization& NewLocalization(int32_t format, const Corners& c) {
    ReaderLocalization& l = Zeroed(localizationStore_);
    l.terminatePhase = 32;
    l.barcodeFormat = format;
    l.barcodeFormatString = ReaderFormatDisplayName(static_cast<uint32_t>(format));
    l.barcodeFormatString_2 = ReaderFormat2DisplayName(0);
    l.x1 = c[0]; l.y1 = c[1]; l.x2 = c[2]; l.y2 = c[3];
    l.x3 = c[4]; l.y3 = c[5]; l.x4 = c[6]; l.y4 = c[7];
    l.pageNumber = -1;
    l.resultCoordinateType = 1;
    return l;
  }

  ReaderInstance instance_;
  ReaderCore core_;
  ReaderRuntimeSettings settings_;
  std::vector<FormatSpecification> specifications_;
  std::deque<std::vector<ReaderIntRange>> rangeStore_;
  std::vector<int32_t> orderModes_;
  std::vector<ReaderTextResult*> texts_;
  std::vector<ReaderIntermediateResult*> intermediate_;
  std::deque<ReaderTextResult> textStore_;
  std::deque<ReaderExtendedResult> extendedStore_;
  std::deque<ReaderLocalization> localizationStore_;
  std::deque<ReaderIntermediateResult> resultStore_;
  std::deque<ReaderImageElement> imageStore_;
  std::deque<ReaderRegionElement> regionStore_;
  std::deque<ReaderContourElement> contourStore_;
  std::deque<std::vector<ReaderPoint>> pointStore_;
  std::deque<ReaderLineSegmentElement> lineStore_;
  std::deque<std::vector<const void*>> pointerArrays_;
  std::deque<std::vector<ReaderExtendedResult*>> extendedArrays_;
  std::deque<std::vector<unsigned char>> byteStore_;
  int32_t confidenceCoefficient_ = 42;
};

}  // namespace intaketest
