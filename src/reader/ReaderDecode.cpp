#include "reader/ReaderDecode.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {
namespace {

// The decoding thread's own processor time: on a busy machine the wall
// clock also counts the time other threads held the core, and the share of
// each step would drift with the load.
class StepClock {
 public:
  StepClock() : start_(Now()) {}
  double Lap() {
    const double now = Now();
    const double ms = now - start_;
    start_ = now;
    return ms;
  }

 private:
  static double Now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  }
  double start_;
};

bool HasMode(const int32_t* slots, int32_t mode) {
  for (int i = 0; i < kReaderModeSlots; ++i) {
    if (slots[i] == mode) return true;
  }
  return false;
}

}  // namespace

// cv::cvtColor(COLOR_BGR2GRAY) weighs 8-bit pixels in fixed point of 15
// bits, rounded half up (the same grey as OpenCV's for each of the 2^24
// colours).
__attribute__((target_clones("avx2", "default"))) void GreyRow(const unsigned char* __restrict bgr, int width,
                                                               unsigned char* __restrict grey) {
  for (int x = 0; x < width; ++x) {
    const int b = bgr[3 * x], g = bgr[3 * x + 1], r = bgr[3 * x + 2];
    grey[x] = static_cast<unsigned char>((b * 3735 + g * 19235 + r * 9798 + (1 << 14)) >> 15);
  }
}

FrameRequest MakeFrameRequest(const ReaderSettingsRecord& record) {
  // The record is packed: copy the slot arrays out before reading them.
  int32_t localization[kReaderModeSlots];
  int32_t preprocessing[kReaderModeSlots];
  std::memcpy(localization, reinterpret_cast<const unsigned char*>(&record) + offsetof(ReaderSettingsRecord, localizationModes),
              sizeof(localization));
  std::memcpy(preprocessing,
              reinterpret_cast<const unsigned char*>(&record) + offsetof(ReaderSettingsRecord, imagePreprocessingModes),
              sizeof(preprocessing));
  FrameRequest r;
  r.resultTypes = static_cast<uint32_t>(record.intermediateResultTypes);
  r.smooth = HasMode(preprocessing, 8);  // IPM_GRAY_SMOOTH
  bool anyMode = false;
  for (int32_t m : localization) anyMode = anyMode || m != 0;
  r.localize = anyMode;
  // DataBar symbols are linear too: their zones are found the same way.
  r.zoneFormat = static_cast<uint32_t>(record.barcodeFormatIds) & (kBarcodeFormatOneD | kDecodableDatabarFormats);
  return r;
}

void AnalyseFrame(const unsigned char* buffer, int width, int height, int stride, int pixelFormat,
                  const FrameRequest& request, DecodedFrame* frame, ZoneDecoder* decoder,
                  FrameStepTimes* stepTimes, FrameWorkspace* workspace) {
  StepClock clock;
  // A workspace of its own only without the caller's: its finders allocate.
  std::unique_ptr<FrameWorkspace> ownWorkspace;
  if (workspace == nullptr) ownWorkspace = std::make_unique<FrameWorkspace>();
  FrameWorkspace& work = workspace != nullptr ? *workspace : *ownWorkspace;
  FrameStepTimes times;
  const int channels = pixelFormat == kQcxPixelFormatGrey ? 1 : 3;
  const size_t rowBytes = static_cast<size_t>(width) * channels;

  // 1. The frame with its stride removed (the original image result and
  //    the input of every feature), and the grey image of a colour frame,
  //    each row taken while its copy is still in the cache. The
  //    workspace's own buffer is written, never a view of the frame.
  frame->width = width;
  frame->height = height;
  frame->pixelFormat = pixelFormat;
  frame->contours.clear();
  frame->lines.clear();
  frame->zones.clear();
  frame->zoneFormat = 0;
  frame->barcodes.clear();
  frame->pixels.resize(rowBytes * static_cast<size_t>(height));
  cv::Mat grey;
  if (channels != 1) work.grey.create(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uchar* row = frame->pixels.data() + rowBytes * y;
    std::memcpy(row, buffer + static_cast<size_t>(stride) * y, rowBytes);
    if (channels != 1) GreyRow(row, width, work.grey.ptr<uchar>(y));
  }
  const cv::Mat packed(height, width, channels == 1 ? CV_8UC1 : CV_8UC3, frame->pixels.data());
  grey = channels != 1 ? work.grey : packed;
  times.copy = clock.Lap();

  // 2. The grey image's smoothed form for the binarisation.
  const bool wantContours = (request.resultTypes & IRT_CONTOUR) != 0;
  const bool wantLines = (request.resultTypes & IRT_LINE_SEGMENT) != 0;
  // Zones are found for the decoders too, whether or not they are handed out.
  const bool decodeZones = decoder != nullptr && (request.zoneFormat & kDecodableFormats) != 0;
  const bool wantZones = ((request.resultTypes & IRT_TYPED_BARCODE_ZONE) != 0 || decodeZones) && request.localize &&
                         request.zoneFormat != 0;
  cv::Mat smoothed = grey;
  if (wantContours && request.smooth) {
    SmoothGrey5x5(grey, &work.smoothRows, &work.smoothed);
    smoothed = work.smoothed;
  }
  times.grey = clock.Lap();

  // 3. Features.
  if (wantContours) FindFrameContours(smoothed, ContourOptions(), &frame->contours, &work.binary);
  times.contours = clock.Lap();
  // The line detector scales the frame first: a side that scales to
  // nothing (a frame one pixel wide or high) holds no line.
  const bool linesFit = std::min(width, height) * LineOptions().detectScale >= 1.0;
  if (wantLines && linesFit) work.lines.Find(grey, &frame->lines);
  times.lines = clock.Lap();
  if (wantZones) {
    work.zones.Find(grey, ZoneOptions(), &frame->zones);
    // Zones are typed by the linear group; DataBar names them only when no
    // linear format is asked for.
    const uint32_t linear = request.zoneFormat & kBarcodeFormatOneD;
    frame->zoneFormat = linear != 0 ? linear : request.zoneFormat;
  }
  times.zones = clock.Lap();
  // 4. Barcodes of the zones; the zones that decode are no longer zones.
  if (wantZones && decodeZones) decoder->DecodeZones(grey, request.zoneFormat, request.formatSpecifications, &frame->zones,
                                                    &frame->barcodes);
  times.barcodes = clock.Lap();
  if (stepTimes != nullptr) *stepTimes = times;
}

}  // namespace qcx
}  // namespace quenvale
