// Camera frames of one symbology's labels for the reader's tests and its
// survey of the further formats, and the reads on one label once the
// frame's edge is moved beside it or across its bars.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace reader_test {

// A frame of eight labels of one symbology as cameras see them: narrow
// module `module`, bars `barHeight` to 5 px taller, blur 1 px, JPEG 85.
inline orvex::fixtures::CameraFrameOptions CameraLabelOptions(orvex::fixtures::LabelSymbology symbology,
                                                              double module, double barHeight, uint32_t seed) {
  orvex::fixtures::CameraFrameOptions o;
  o.seed = seed;
  o.moduleWidth = module;
  o.minBarHeight = barHeight;
  o.maxBarHeight = barHeight + 5.0;
  o.blurSigma = 1.0;
  o.jpegQuality = 85;
  o.labelCount = 8;
  o.symbologies.assign(1, symbology);
  return o;
}

// The reads on a label of a camera frame once the frame's edge is moved to
// `beyond` modules past its last bar (`right`) or before its first bar
// (negative: across its bars): the frame cropped there and to the label's
// rows with a margin, the label's other side 30 modules inside.
struct EdgeReads {
  int own = 0;         // its format and text at its place
  std::string others;  // every other text at its place
};

inline EdgeReads ReadWithEdgeAt(const Instance& reader, const orvex::fixtures::CameraFrame& frame,
                                const orvex::fixtures::CameraLabel& label, uint32_t format, bool right,
                                double beyond) {
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const cv::Point2d& p : label.barCorners) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const double m = label.moduleWidth, margin = 30.0 * m;
  const int top = static_cast<int>(std::floor(y0 - 30.0)), bottom = static_cast<int>(std::ceil(y1 + 30.0));
  const int left = static_cast<int>(std::lround(right ? x0 - margin : x0 - beyond * m));
  const int end = static_cast<int>(std::lround(right ? x1 + beyond * m : x1 + margin));
  const orvex::fixtures::CameraFrame crop =
      orvex::fixtures::CropCameraFrame(frame, cv::Rect(left, top, end - left, bottom - top));
  EdgeReads out;
  if (reader.Decode(crop.image) != 0) {
    out.others = " (decode failed)";
    return out;
  }
  std::vector<cv::Point2f> bars;
  for (const orvex::fixtures::CameraLabel& l : crop.labels) {
    if (l.text != label.text) continue;
    for (const cv::Point2d& p : l.barCorners) bars.emplace_back(p);
  }
  for (const TextRead& r : ReadTextResults(reader.get())) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point& p : r.corners) centre += cv::Point2f(p) * 0.25f;
    if (bars.size() != 4 || cv::pointPolygonTest(bars, centre, false) < 0) continue;
    if (r.format == format && r.text == label.text) ++out.own;
    else out.others += " " + r.formatName + " '" + r.text + "'";
  }
  return out;
}

}  // namespace reader_test
