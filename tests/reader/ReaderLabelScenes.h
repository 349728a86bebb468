// Shelf frames with real barcode labels (EAN-13, UPC-A, Code 128 from the
// test encoders) in a grid, and the text results of a decode read back
// through the shared header. Used by the reader's barcode tests and its
// benchmark.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/BarcodeEncoders.h"
#include "fixtures/SyntheticScene.h"
#include "reader/QcxReaderAbi.h"

namespace reader_test {

struct ExpectedLabel {
  uint32_t format = 0;
  std::string text;
  std::array<cv::Point2d, 4> corners;  // bar area, frame pixels
};

struct LabelScene {
  cv::Mat image;
  std::vector<ExpectedLabel> labels;
};

struct LabelOptions {
  int count = 4;
  double moduleWidth = 3.0;  // pixels
  double angle = 0.0;        // degrees; each label turns by up to 2 more
  double barHeight = 70.0;   // pixels
  bool colour = true;
  double noiseSigma = 2.0;   // grey levels
  bool backgroundOnly = false;  // no labels: the textured shelf alone
};

inline std::string Digits(uint32_t& state, int n, bool nonZeroFirst) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    int d = static_cast<int>((state >> 16) % 10);
    if (i == 0 && nonZeroFirst && d == 0) d = 7;
    s.push_back(static_cast<char>('0' + d));
  }
  return s;
}

// Labels k = 0, 1, 2, ... are EAN-13, UPC-A, Code 128, EAN-13, ... placed in
// the cells of a grid over the frame.
inline LabelScene MakeLabelScene(uint32_t seed, const LabelOptions& o) {
  orvex::fixtures::SceneOptions scene;
  scene.seed = seed;
  scene.colour = o.colour;
  scene.noiseSigma = o.noiseSigma;
  LabelScene out;
  const int cols = o.count <= 4 ? 2 : (o.count <= 6 ? 3 : 5);
  const int rows = std::max(1, (o.count + cols - 1) / cols);
  uint32_t state = seed * 2654435761u + 17u;
  for (int k = 0; k < (o.backgroundOnly ? 0 : o.count); ++k) {
    ExpectedLabel label;
    std::string modules;
    switch (k % 3) {
      case 0: {
        const std::string d = Digits(state, 12, true);
        modules = fixtures::EncodeEan13(d);
        label.format = 0x20u;
        label.text = d + fixtures::EanCheckDigit(d);
        break;
      }
      case 1: {
        const std::string d = Digits(state, 11, false);
        modules = fixtures::EncodeUpcA(d);
        label.format = 0x80u;
        label.text = d + fixtures::EanCheckDigit(d);
        break;
      }
      default: {
        label.text = "QV" + Digits(state, 6, false);
        modules = fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(label.text));
        label.format = 0x2u;
        break;
      }
    }
    orvex::fixtures::SceneBarcode b;
    // The encoders add their own quiet zones; the scene draws the margin.
    const auto first = modules.find('1'), last = modules.rfind('1');
    b.modules = modules.substr(first, last - first + 1);
    b.moduleWidth = o.moduleWidth;
    b.barHeight = o.barHeight;
    b.angleDegrees = o.angle + 2.0 * static_cast<double>(static_cast<int>((seed + k) % 3) - 1);
    b.centre = {(k % cols + 0.5) * scene.width / cols, (k / cols + 0.5) * scene.height / rows};
    b.quietZoneModules = 10;
    label.corners = orvex::fixtures::BarcodeCorners(b);
    scene.barcodes.push_back(b);
    out.labels.push_back(label);
  }
  out.image = orvex::fixtures::GenerateShelfScene(scene).image;
  return out;
}

// One text result read back through the shared header.
struct TextRead {
  uint32_t format = 0;
  std::string formatName;
  std::string text;
  std::vector<unsigned char> bytes;  // bytesLength + 1 bytes
  int32_t bytesLength = 0;
  int32_t resultsCount = 0;
  int32_t extendedType = -1;
  int32_t confidence = -1;
  std::string extendedFormatName;
  bool extendedBytesMatch = false;
  bool detailSet = false;
  quenvale::qcx::ReaderOnedDetails details{};
  int32_t terminatePhase = 0;
  int32_t moduleSize = 0;
  std::array<cv::Point, 4> corners;
};

inline std::vector<TextRead> ReadTextResults(void* handle) {
  using namespace quenvale::qcx;
  std::vector<TextRead> out;
  const ReaderInstance* inst = static_cast<const ReaderInstance*>(handle);
  const ReaderList<ReaderTextResult*> texts = inst->textResults;
  for (size_t i = 0; i < ReaderListSize(texts); ++i) {
    ReaderTextResult t;
    std::memcpy(&t, texts.begin[i], sizeof(t));
    TextRead r;
    r.format = static_cast<uint32_t>(t.barcodeFormat);
    r.formatName = t.barcodeFormatString != nullptr ? t.barcodeFormatString : "";
    r.text = t.barcodeText != nullptr ? t.barcodeText : "";
    r.bytesLength = t.barcodeBytesLength;
    if (t.barcodeBytes != nullptr && t.barcodeBytesLength >= 0)
      r.bytes.assign(t.barcodeBytes, t.barcodeBytes + t.barcodeBytesLength + 1);
    r.resultsCount = t.resultsCount;
    if (t.resultsCount > 0 && t.results != nullptr) {
      ReaderExtendedResult e;
      std::memcpy(&e, t.results[0], sizeof(e));
      r.extendedType = e.resultType;
      r.confidence = e.confidence;
      r.extendedFormatName = e.barcodeFormatString != nullptr ? e.barcodeFormatString : "";
      r.extendedBytesMatch = e.bytesLength == t.barcodeBytesLength &&
                             (e.bytesLength == 0 || std::memcmp(e.bytes, t.barcodeBytes, e.bytesLength + 1) == 0);
    }
    if (t.detailedResult != nullptr) {
      r.detailSet = true;
      std::memcpy(&r.details, t.detailedResult, ReaderDetailRecordSize(r.format));
    }
    if (t.localizationResult != nullptr) {
      ReaderLocalization l;
      std::memcpy(&l, t.localizationResult, sizeof(l));
      r.terminatePhase = l.terminatePhase;
      r.moduleSize = l.moduleSize;
      r.corners = {cv::Point(l.x1, l.y1), cv::Point(l.x2, l.y2), cv::Point(l.x3, l.y3), cv::Point(l.x4, l.y4)};
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Whether a read is of the label: same format and text, its quadrilateral's
// centre on the label's bars.
inline bool ReadsLabel(const TextRead& r, const ExpectedLabel& label) {
  if (r.format != label.format || r.text != label.text) return false;
  cv::Point2f c(0, 0);
  for (const cv::Point& p : r.corners) c += cv::Point2f(p) * 0.25f;
  std::vector<cv::Point2f> poly;
  for (const cv::Point2d& p : label.corners) poly.emplace_back(p);
  return cv::pointPolygonTest(poly, c, false) >= 0;
}

}  // namespace reader_test
