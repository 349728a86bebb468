// Image features the reader hands out as intermediate results: contours,
// line segments and typed one-dimensional barcode zones of a grey frame.
// Plain functions over OpenCV values; all coordinates are frame pixels.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "reader/ReaderSegmentDetector.h"

namespace quenvale {
namespace qcx {

// Makes *view a rows x cols matrix of `type` inside *store, a byte buffer
// that grows (by half again at least) and never shrinks: images whose shape
// changes from zone to zone then reuse one allocation, and their pages stay
// mapped, once the largest shape has been seen. *view does not own its
// pixels; *store must outlive it and is not shared with another view in use.
inline void ShapeView(int rows, int cols, int type, cv::Mat* store, cv::Mat* view) {
  const size_t bytes = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  if (bytes == 0) {
    view->create(rows, cols, type);
    return;
  }
  if (store->empty() || store->total() < bytes) {
    store->create(1, static_cast<int>(std::max(bytes, store->total() + store->total() / 2)), CV_8UC1);
  }
  if (view->data == store->data && view->rows == rows && view->cols == cols && view->type() == type) return;
  *view = cv::Mat(rows, cols, type, store->data);
}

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
// The contours' binarisation: cv::adaptiveThreshold(ADAPTIVE_THRESH_MEAN_C,
// THRESH_BINARY_INV, maximum 255) of a grey 8-bit frame and an odd block
// side up to kMostFloatBlock, to the bit, in one pass. A pixel is dark
// (255) where it lies `offset` grey levels or more below the mean of the
// block about it (the frame's border repeated): the block's sum over its
// pixel count, rounded, which never ties. Column sums follow the rows;
// along a row, sums of runs of 1, 2, 4, ... columns add up to the block.
// *scratch is a buffer kept by the caller.
//
// Up to this side the means are taken in floats: a block of n pixels (n
// odd) has a sum over n never nearer a half than 1 / (2 n), far beyond a
// float's error for sums of 8-bit pixels.
constexpr int kMostFloatBlock = 63;
void LocalThreshold(const cv::Mat& grey, int block, double offset, std::vector<int>* scratch, cv::Mat* binary);

// The contours' smoothing: cv::GaussianBlur of side 5 without a sigma and
// BORDER_REPLICATE of a grey 8-bit frame, to the bit (the binomial 1 4 6 4
// 1 each way in whole numbers, rounded as OpenCV rounds its fixed point),
// in one pass. *rowSums is a buffer kept by the caller.
void SmoothGrey5x5(const cv::Mat& grey, std::vector<uint16_t>* rowSums, cv::Mat* smoothed);

// The binarised frame goes into *binaryBuffer when it is given (a buffer
// kept between frames), else into an image of its own.
void FindFrameContours(const cv::Mat& smoothedGrey, const ContourOptions& options,
                       std::vector<std::vector<cv::Point>>* contours, cv::Mat* binaryBuffer = nullptr);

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
  ~LineSegmentFinder();
  LineSegmentFinder(const LineSegmentFinder&) = delete;
  LineSegmentFinder& operator=(const LineSegmentFinder&) = delete;
  void Find(const cv::Mat& grey, std::vector<cv::Vec4i>* lines);

 private:
  struct Merge;  // the fragments and the merge's lists
  LineOptions options_;
  SegmentDetector detector_;
  std::vector<cv::Vec4f> raw_;
  std::unique_ptr<Merge> merge_;
};

// A zone where a one-dimensional barcode probably is: the bar area of the
// symbol, from the first bar to the last and from the bars' top ends to
// their bottom ends.
struct BarcodeZone {
  std::array<cv::Point, 4> corners;  // clockwise on screen, inside the frame
  float angle = 0.f;                 // degrees [0, 180), direction across the bars
  int moduleSize = 0;                // pixels, estimated
};
struct ZoneOptions {
  int cellSize = 4;              // frame pixels: gradients are summed over cells of this side
  int windowCells = 3;           // cells: side of the structure tensor's window
  double minCoherence = 0.55;    // gradient orientation agreement in a window, 0..1
  // Grey variation across the bars per pixel over the window's grey range:
  // edges per pixel, whatever the contrast and the blur. Symbols have about
  // 0.6 edges per module (0.15 at 4 px modules, 0.4 at 1.4 px); one edge in
  // a window of 12 px gives 0.08.
  double minEdgeDensity = 0.12;
  double minContrast = 24.0;     // grey levels between bars and spaces
  double maxAngleSpread = 12.0;  // degrees: cells of one zone agree on the bar direction this well
  double minBarLength = 10.0;    // frame pixels along the bars
  double minModules = 20.0;      // modules from the first bar to the last
  double maxAspect = 30.0;       // symbol length over bar length
  int minBars = 8;               // bars on the scan across the zone
  size_t maxZones = 64;
};

// Finds the zones of a grey frame. One per reader instance: it keeps its
// grids and strips between frames, so a decode allocates nothing new once
// the frame size is steady.
class ZoneFinder {
 public:
  ZoneFinder();
  ~ZoneFinder();
  ZoneFinder(const ZoneFinder&) = delete;
  ZoneFinder& operator=(const ZoneFinder&) = delete;

  void Find(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones);

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

// The mean over 3 x 3 cells of a grid of floats (any number of channels),
// the grid's border repeated: cv::boxFilter's result to the bit (its sums
// in doubles, rows of three first, then a running sum down the columns),
// without its filter engine's set-up and copies for a small grid. *rowSums
// is a buffer kept by the caller.
void BoxMean3x3(const cv::Mat& grid, std::vector<double>* rowSums, cv::Mat* mean);

// A grid of floats at half its sides, the mean of each 2 x 2 block:
// cv::resize's INTER_AREA to the bit (its sum in the blocks' row order,
// then the quarter), without its set-up for a small grid.
void HalveCells(const cv::Mat& grid, cv::Mat* half);

// Whether the cells' sums (four rows at once) and window tests take the
// processor's widest vector paths where it has them (the default), or the
// plain ones: the same zones either way, which the tests check on both.
void UseWideZoneVectors(bool wide);

// A zone search with a fresh finder (tests and one-off callers).
void FindBarcodeZones(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones);

// Orders four corners clockwise on screen, starting at the corner nearest
// the top-left of the frame.
std::array<cv::Point, 4> OrderCornersClockwise(const std::array<cv::Point2f, 4>& corners, int width, int height);

}  // namespace qcx
}  // namespace quenvale
