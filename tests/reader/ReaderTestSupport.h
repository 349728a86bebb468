// Helpers of the reader tests: an owned instance, the stitcher's settings
// texts, and the results of a decode read back through the shared header.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/QcxReaderAbi.h"

namespace reader_test {

using namespace quenvale::qcx;

// The stitcher's base template and default reader text, and the wrapper it
// puts around the caller's format keys.
inline const char* kBaseTemplate =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", "
    "\"LocalizationModes\":[\"LM_LINES\",\"LM_CONNECTED_BLOCKS\"],\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],"
    "\"IntermediateResultTypes\":[\"IRT_CONTOUR\",\"IRT_LINE_SEGMENT\",\"IRT_ORIGINAL_IMAGE\",\"IRT_TYPED_BARCODE_"
    "ZONE\",\"IRT_PREDETECTED_REGION\"], \"BarcodeFormatIds\":[\"BF_ALL\"], \"ScaleDownThreshold\":8000, "
    "\"ExpectedBarcodesCount\":20000}}";
// The base template without ScaleDownThreshold and ExpectedBarcodesCount, so those two keep
// whatever the instance held before.
inline const char* kDefaultReaderText =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\",\"LocalizationModes\":[\"LM_LINES\",\"LM_CONNECTED_"
    "BLOCKS\"],\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],\"IntermediateResultTypes\":[\"IRT_CONTOUR\",\"IRT_"
    "LINE_SEGMENT\",\"IRT_ORIGINAL_IMAGE\",\"IRT_TYPED_BARCODE_ZONE\",\"IRT_PREDETECTED_REGION\"], "
    "\"BarcodeFormatIds\":[\"BF_ALL\"]}}";
// The entries are pasted in unescaped after a comma, so they must be one or more complete members
// without a comma at either end, such as "BarcodeFormatIds":["BF_QR_CODE"]. An empty string would
// leave a dangling comma and invalid JSON.
inline std::string FormatText(const std::string& formatEntries) {
  return "{\"ImageParameter\":{\"Name\":\"currentRuntimeSettings\",\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"]," +
         formatEntries + "}}";
}

// Owns one reader handle from construction to destruction. Copying is deleted because two owners
// would destroy the same handle twice.
class Instance {
 public:
  Instance() : handle_(QCX_CreateInstance()) {}
  ~Instance() { QCX_DestroyInstance(handle_); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  void* get() const { return handle_; }

  int Init(const std::string& text, std::string* message = nullptr) {
    // Zeroed, so the message reads as empty when the call writes none; the caller's string is
    // overwritten on success too.
    char buffer[512] = {};
    const int r = QCX_InitRuntimeSettingsWithString(handle_, text.c_str(), 2, buffer, sizeof(buffer));
    if (message != nullptr) *message = buffer;
    return r;
  }
  ReaderSettingsRecord Get() const {
    ReaderSettingsRecord r;
    // Cleared first because the tests compare records with memcmp, which also sees bytes the call
    // might leave unwritten.
    std::memset(&r, 0, sizeof(r));
    QCX_GetRuntimeSettings(handle_, &r);
    return r;
  }
  std::string Output(const char* name = "currentRuntimeSettings") const {
    char* text = nullptr;
    if (QCX_OutputSettingsToStringPtr(handle_, &text, name) != 0 || text == nullptr) return std::string();
    // The text belongs to the reader's allocator, so it is copied before being handed back to
    // QCX_FreeSettingsString. A failed call gives an empty string.
    std::string s(text);
    QCX_FreeSettingsString(&text);
    return s;
  }
  // Decodes a grey (pixel format 2) or three-channel (6) frame. With extraStride above 0 the rows
  // are first copied into a wider buffer, to check that the reader steps by the stride given: a
  // 640-pixel colour frame of 1920 bytes a row and 16 extra gets a stride of 1936.
  int Decode(const cv::Mat& frame, int extraStride = 0) const {
    const int format = frame.channels() == 1 ? 2 : 6;
    if (extraStride == 0)
      return QCX_DecodeBuffer(handle_, frame.data, frame.cols, frame.rows, static_cast<int>(frame.step), format, "");
    const int stride = static_cast<int>(frame.step) + extraStride;
    // The gaps hold 0xAB and not 0, so that reading them as pixels is more likely to show. The
    // buffer is gone once Decode returns.
    std::vector<unsigned char> padded(static_cast<size_t>(stride) * frame.rows, 0xAB);
    for (int y = 0; y < frame.rows; ++y) std::memcpy(padded.data() + static_cast<size_t>(stride) * y, frame.ptr(y), frame.step);
    return QCX_DecodeBuffer(handle_, padded.data(), frame.cols, frame.rows, stride, format, "");
  }

 private:
  void* handle_;
};

// One decode's results, copied out of the instance.
struct Results {
  struct Record {
    int32_t type = 0, kind = 0, count = 0, regionId = 0, scale = 0;
  };
  std::vector<Record> records;
  cv::Mat image;                 // the original-image element
  std::vector<ReaderRegionElement> regions;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> lines;
  std::vector<ReaderLocalization> zones;
  size_t textResults = 0;
};

// The handle must come from QCX_CreateInstance, as it is read directly as a ReaderInstance. Each
// result has a type for its elements, which picks the struct to copy them into.
inline Results ReadResults(void* handle) {
  Results out;
  const ReaderInstance* inst = static_cast<const ReaderInstance*>(handle);
  const ReaderList<ReaderIntermediateResult*> list = inst->intermediateResults;
  const ReaderList<ReaderTextResult*> texts = inst->textResults;
  out.textResults = ReaderListSize(texts);
  for (size_t i = 0; i < ReaderListSize(list); ++i) {
    const ReaderIntermediateResult* r = list.begin[i];
    Results::Record rec;
    rec.type = r->resultType;
    rec.kind = r->dataType;
    rec.count = r->resultsCount;
    rec.regionId = r->roiId;
    rec.scale = r->scaleDownRatio;
    out.records.push_back(rec);
    for (int k = 0; k < r->resultsCount; ++k) {
      const void* e = r->results[k];
      switch (r->dataType) {
        case kElementImage: {
          // The struct is copied, but its bytes pointer still leads into the instance, so the
          // pixels need their own copy below. With several image elements the last one stays.
          ReaderImageElement img;
          std::memcpy(&img, e, sizeof(img));
          const int channels = img.format == 2 ? 1 : 3;
          out.image = cv::Mat(img.height, img.width, channels == 1 ? CV_8UC1 : CV_8UC3);
          // Copies only when the byte count is that of tightly packed rows, 640 x 480 x 3 =
          // 921,600 for a colour frame of that size; otherwise the copy could run past either
          // buffer.
          if (static_cast<size_t>(img.bytesLength) == out.image.total() * out.image.elemSize())
            std::memcpy(out.image.data, img.bytes, static_cast<size_t>(img.bytesLength));
          break;
        }
        case kElementRegion: {
          ReaderRegionElement reg;
          std::memcpy(&reg, e, sizeof(reg));
          out.regions.push_back(reg);
          break;
        }
        case kElementContour: {
          ReaderContourElement c;
          std::memcpy(&c, e, sizeof(c));
          std::vector<cv::Point> pts;
          // The points are copied one by one for the same reason; a contour without points still
          // adds an empty entry, so indexes keep matching.
          for (int j = 0; j < c.pointsCount; ++j) pts.emplace_back(c.points[j].x, c.points[j].y);
          out.contours.push_back(pts);
          break;
        }
        case kElementLineSegment: {
          ReaderLineSegmentElement l;
          std::memcpy(&l, e, sizeof(l));
          out.lines.emplace_back(l.startPoint.x, l.startPoint.y, l.endPoint.x, l.endPoint.y);
          break;
        }
        case kElementLocalization: {
          ReaderLocalization z;
          std::memcpy(&z, e, sizeof(z));
          out.zones.push_back(z);
          break;
        }
        // Elements of other kinds are skipped, though their result still shows in records with its
        // kind and count.
        default:
          break;
      }
    }
  }
  return out;
}

// Keeps the zone's own corner order, without sorting.
inline std::array<cv::Point, 4> Corners(const ReaderLocalization& z) {
  return {cv::Point(z.x1, z.y1), cv::Point(z.x2, z.y2), cv::Point(z.x3, z.y3), cv::Point(z.x4, z.y4)};
}

}  // namespace reader_test
