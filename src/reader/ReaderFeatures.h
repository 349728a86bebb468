// Image features the reader hands out as intermediate results: contours,
// line segments and typed one-dimensional barcode zones of a grey frame.
// Plain functions over OpenCV values; all coordinates are frame pixels.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {

// Contours: dense 8-connected closed point chains of the binarised frame,
// filtered and capped, in a fixed order.
struct ContourOptions {
  int adaptiveBlockSize = 21;   // pixels; neighbourhood of the local threshold
  double adaptiveOffset = 7.0;  // grey levels below the local mean that count as dark
  int minPoints = 24;           // shorter chains are noise or text dots
  double minArea = 60.0;        // square pixels enclosed
  double maxSpanFraction = 0.9; // a chain spanning this much of the frame is its border
  size_t maxContours = 300;     // the matching compares contours pairwise
};
void FindFrameContours(const cv::Mat& smoothedGrey, const ContourOptions& options,
                       std::vector<std::vector<cv::Point>>* contours);

// Line segments of the line segment detector, fragments merged.
struct LineOptions {
  // The detector runs on the frame scaled by this. The stitcher matches by
  // segments of a twelfth of the frame and more, which this scale still
  // places well; a finer one costs half as much again per frame.
  double detectScale = 0.4;
  double minLength = 20.0;        // pixels of the frame
  double mergeAngleDegrees = 2.0; // fragments this close in direction ...
  double mergeOffset = 2.0;       // ... this close to each other's line (pixels) ...
  double mergeGap = 12.0;         // ... and at most this far apart along it are one segment
  size_t maxLines = 200;          // the corner search pairs every two segments
  size_t maxRawSegments = 2000;   // a busy frame keeps its longest fragments
};
// One finder per reader instance: the detector is made once and keeps its
// working images from frame to frame.
class LineSegmentFinder {
 public:
  explicit LineSegmentFinder(const LineOptions& options = LineOptions());
  void Find(const cv::Mat& grey, std::vector<cv::Vec4i>* lines);

 private:
  LineOptions options_;
  cv::Ptr<cv::LineSegmentDetector> detector_;
  std::vector<cv::Vec4f> raw_;
};

// A zone where a one-dimensional barcode probably is.
struct BarcodeZone {
  std::array<cv::Point, 4> corners;  // clockwise on screen, inside the frame
  int angle = 0;                     // degrees 0..179, direction across the bars
  int moduleSize = 0;                // pixels, estimated
};
struct ZoneOptions {
  double workScale = 0.5;        // the analysis runs on the frame scaled by this
  int tensorWindow = 7;          // pixels of the work image: box size of the structure tensor
  double minCoherence = 0.5;     // gradient orientation agreement, 0..1; low enough for the bar ends of short symbols
  double minEnergy = 1000.0;     // mean squared gradient (grey levels per pixel) in the window
  int minSide = 12;              // pixels of the work image
  double minFill = 0.6;          // blob area over its rectangle's area
  int openMargin = 2;            // pixels of the work image: the opening is this much wider than the window
  int minTransitions = 12;       // bar edges along the centre line of a zone
  size_t maxZones = 64;
};
void FindBarcodeZones(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones);

// Orders four corners clockwise on screen, starting at the corner nearest
// the top-left of the frame.
std::array<cv::Point, 4> OrderCornersClockwise(const std::array<cv::Point2f, 4>& corners, int width, int height);

}  // namespace qcx
}  // namespace quenvale
