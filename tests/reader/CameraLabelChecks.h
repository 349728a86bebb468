// Checks of reader output against the camera-label fixture's truth, shared
// by the reader's tests: the result format bit of a symbology, and how far a
// result quad lies from the label's bars.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/CameraLabels.h"

namespace reader_test {

// Settings of every format the reader decodes, for the camera tables that
// check for false texts: a false text may come from any decoder.
inline constexpr const char* kAllFormatsTemplate =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", \"LocalizationModes\":[\"LM_LINES\"],"
    "\"IntermediateResultTypes\":[\"IRT_TYPED_BARCODE_ZONE\"], \"BarcodeFormatIds\":[\"BF_ALL\"]}}";

inline uint32_t FormatBit(orvex::fixtures::LabelSymbology s) {
  using orvex::fixtures::LabelSymbology;
  switch (s) {
    case LabelSymbology::kCode128: return 0x2u;
    case LabelSymbology::kEan13: return 0x20u;
    case LabelSymbology::kEan8: return 0x40u;
    case LabelSymbology::kUpcA: return 0x80u;
    case LabelSymbology::kUpcE: return 0x100u;
    case LabelSymbology::kCode39: return 0x1u;
    case LabelSymbology::kCode93: return 0x4u;
    case LabelSymbology::kCodabar: return 0x8u;
    case LabelSymbology::kItf: return 0x10u;
    case LabelSymbology::kIndustrial25: return 0x200u;
    case LabelSymbology::kMsi: return 0x100000u;
    case LabelSymbology::kDatabarOmni: return 0x800u;
    case LabelSymbology::kDatabarLimited: return 0x20000u;
    case LabelSymbology::kDatabarExpanded: return 0x8000u;
  }
  return 0;
}

// A read is a label's own when it gives the label's text in its format.
template <class Read>
bool IsLabelsText(const Read& read, const orvex::fixtures::CameraLabel& label) {
  return read.text == label.text && read.format == FormatBit(label.symbology);
}

// Counts the labels the frame shows whole into `labels`, and those some read
// gives into `read`.
template <class Read>
void CountLabelsRead(const std::vector<Read>& reads, const std::vector<orvex::fixtures::CameraLabel>& frameLabels,
                     int* labels, int* read) {
  for (const orvex::fixtures::CameraLabel& l : frameLabels) {
    if (!l.inside) continue;
    ++*labels;
    if (std::any_of(reads.begin(), reads.end(), [&](const Read& r) { return IsLabelsText(r, l); })) ++*read;
  }
}

// Largest distance from a result corner to the nearest corner of the
// label's bar area, frame pixels.
inline double QuadError(const std::array<cv::Point, 4>& corners, const orvex::fixtures::CameraLabel& label) {
  double worst = 0.0;
  for (const cv::Point& c : corners) {
    double nearest = 1e9;
    for (const cv::Point2d& t : label.barCorners) nearest = std::min(nearest, cv::norm(cv::Point2d(c) - t));
    worst = std::max(worst, nearest);
  }
  return worst;
}

}  // namespace reader_test
