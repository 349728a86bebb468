// Scan lines across a typed barcode zone: the zone, widened by quiet-zone
// margins, is warped into an upright strip (bars vertical, the module axis
// along the strip's x), and each scan line is measured as bar and space runs
// with sub-pixel edges against a local threshold.
//
// Strip pixels map to frame pixels by frame = origin + x * axis + y * across.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

struct ScanStrip {
  cv::Mat pixels;               // CV_8UC1, rows along the module axis
  cv::Point2f origin;           // frame pixels of strip pixel (0, 0)
  cv::Point2f axis;             // unit vector across the bars (strip x)
  cv::Point2f across;           // unit vector along the bars (strip y)
  float moduleEstimate = 0.f;   // strip pixels per module, from the centre line
  float zoneStart = 0.f, zoneEnd = 0.f;  // strip x of the zone itself, without margins

  cv::Point2f ToFrame(float x, float y) const { return origin + axis * x + across * y; }
};

// Warps the zone of a grey frame into *strip; false when the zone is too
// small or degenerate to hold a barcode.
bool BuildScanStrip(const cv::Mat& grey, const BarcodeZone& zone, ScanStrip* strip);

// The runs of one scan line: widths alternate bar and space, starting with
// the colour `firstIsBar` gives; starts[k] is where run k begins (strip x).
struct ScanLineRuns {
  float row = 0.f;              // strip y of the line
  bool firstIsBar = false;
  std::vector<float> widths;
  std::vector<float> starts;
  std::vector<float> profile;   // scratch: grey levels along the line
  std::vector<float> threshold; // scratch: local threshold along the line
};

// Measures the scan line at strip row `row`, the grey levels averaged over
// `halfRows` rows on each side (along the bars, which leaves edges sharp).
void MeasureScanLine(const ScanStrip& strip, int row, int halfRows, ScanLineRuns* line);

}  // namespace qcx
}  // namespace quenvale
