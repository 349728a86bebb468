// Scan lines across a typed barcode zone. The zone, widened by margins for
// the quiet zones and for the bar ends the localizer cut short, is sampled
// into an upright strip along the zone's exact angle: bars vertical, one
// strip row per frame pixel along the bars, strip columns a fraction of a
// frame pixel apart along the module axis (bicubic), so that the edges of
// elements of 1.4 frame pixels stay apart. Each scan line averages a few
// rows and is cut into bar and space runs at sub-pixel edges, where the
// profile crosses a threshold that follows the local contrast.
//
// Strip x is measured in frame pixels along the axis; column i of the
// pixels lies at x = i * step. Frame = origin + x * axis + y * across.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

// The runs of one scan line: widths alternate bar and space, starting with
// the colour `firstIsBar` gives; starts[k] is where run k begins (strip x,
// frame pixels).
struct ScanLineRuns {
  float row = 0.f;              // strip y of the line
  int halfRows = 0;             // rows averaged on each side of it
  bool firstIsBar = false;
  std::vector<float> widths;
  std::vector<float> starts;
  // Strip x the line's rows lie inside the frame between. Beyond, the strip
  // repeats the frame's border: a light border pixel stretches into a run
  // of any width there, which is not a quiet zone the frame shows.
  float insideFrom = 0.f, insideTo = 0.f;
  // Scratch, kept so that lines of one reader reuse their buffers.
  std::vector<float> profile, threshold, work, lo, hi, padded, prefix, kernel;
  std::vector<int> sums, queue;
};

struct ScanStrip {
  // CV_8UC1; rows along the module axis, one frame pixel apart. A row holds
  // its samples once SampleRows has taken it (the lines' reads do).
  cv::Mat pixels;
  cv::Mat pixelStore;           // the buffer `pixels` lies in, kept from strip to strip
  std::vector<int> columnDeltas;  // scratch of the sampling
  int rowStart = 0;             // strip y of pixel row 0: only the zone's own rows are sampled
  float height = 0.f;           // strip y the strip spans, the margins beside the zone included
  float step = 0.5f;            // frame pixels between two columns
  cv::Point2f origin;           // frame pixels of strip point (0, 0)
  cv::Point2f axis;             // unit vector across the bars (strip x)
  cv::Point2f across;           // unit vector along the bars (strip y)
  float moduleEstimate = 0.f;   // frame pixels per module, from the centre line
  float zoneStart = 0.f, zoneEnd = 0.f;     // strip x of the zone itself, without margins
  float zoneTop = 0.f, zoneBottom = 0.f;    // strip y of the zone itself, without margins
  cv::Size frame;               // frame pixels; strip points beyond it repeat its border
  // Scratch of the strip's own module estimate, kept from strip to strip.
  ScanLineRuns centreLine;
  std::vector<float> centreWidths;

  // What sampling a row takes: the frame (a header of the caller's image,
  // which stays unchanged while the strip is read), the map from strip
  // samples to frame pixels, the warp row of pixel row 0, and the rows
  // sampled so far.
  cv::Mat source;
  cv::Matx23f toFrame;
  int sampleRowOffset = 0;
  mutable std::vector<uchar> rowSampled;

  // Lines measured on the strip as it is, by row, rows averaged, pass and
  // module estimate: the reads and fits of a zone measure many lines again,
  // and a line measured again is the copy of its first measure. Entries
  // past measuredCount keep their buffers for the strips after.
  struct MeasuredLine {
    int row = 0, halfRows = 0, pass = 0;
    float module = 0.f;
    bool firstIsBar = false;
    float insideFrom = 0.f, insideTo = 0.f;
    std::vector<float> widths, starts, profile;
  };
  mutable std::vector<MeasuredLine> measured;
  mutable size_t measuredCount = 0;

  cv::Point2f ToFrame(float x, float y) const { return origin + axis * x + across * y; }
  float Length() const { return static_cast<float>(pixels.cols) * step; }
  // Samples pixel rows [r0, r1] (clamped to the strip) not sampled yet;
  // a row sampled later holds what sampling all of them at once gives.
  void SampleRows(int r0, int r1) const;
};

// Samples the grey frame bicubically into *out (CV_8UC1, its size as
// given): out(x, y) is the frame at toFrame * (x, y, 1), beyond the frame
// its border repeated. The result is cv::warpAffine's with INTER_CUBIC |
// WARP_INVERSE_MAP and BORDER_REPLICATE to the bit, in about half its time.
// With `firstRow` > 0 the output holds rows firstRow, firstRow + 1, ... of
// that warp.
void WarpCubic(const cv::Mat& grey, const cv::Matx23f& toFrame, std::vector<int>* deltas, cv::Mat* out,
               int firstRow = 0);

// The same bilinearly: cv::warpAffine's INTER_LINEAR | WARP_INVERSE_MAP
// with BORDER_REPLICATE to the bit, into *out of CV_8UC1 or CV_32FC1 (the
// same grey levels as floats).
void WarpLinear(const cv::Mat& grey, const cv::Matx23f& toFrame, std::vector<int>* deltas, cv::Mat* out);

// Whether the samplers take the processor's widest vector paths where it
// has them (the default), or the 128-bit ones: the same strips either way,
// which the tests check on both.
void UseWideStripSampling(bool wide);

// Samples the zone of a grey frame into *strip (its pixel buffer is reused
// from call to call); false when the zone is too small or degenerate to hold
// a barcode. Lines are read only between the shares `readFirst` and
// `readLast` of the zone's height (0 at its top, 1 at its bottom), two rows
// beyond them averaged: only those rows are sampled.
bool BuildScanStrip(const cv::Mat& grey, const BarcodeZone& zone, ScanStrip* strip, float readFirst = 0.f,
                    float readLast = 1.f);

// How a scan line's edges are found: on the profile as sampled, or on the
// profile with its narrow elements sharpened (an unsharp mask of about a
// module), which restores elements that blur has flattened below the local
// threshold at the cost of some noise.
enum class EdgePass { kPlain, kSharpened };


// Measures the scan line at strip y `row` (a sampled row), the grey levels averaged over
// `halfRows` rows on each side (along the bars, which leaves edges sharp).
void MeasureScanLine(const ScanStrip& strip, int row, int halfRows, EdgePass pass, ScanLineRuns* line);

// Strip y of the top and bottom ends of the bars between strip x `x0` and
// `x1`, grown from the rows [rowFrom, rowTo] that read them: a row belongs
// to the bars while its profile there holds at least half of their pattern
// (the projection on it) and lies inside the frame. Sub-pixel at the ends.
// The rows are sampled again from the frame into a buffer kept in *patch
// (reused from call to call). False
// when the bars run on to the frame's edge: the symbol is cut there, and its
// ends along the bars are not known.
bool FindBarRows(const cv::Mat& grey, const ScanStrip& strip, float x0, float x1, int rowFrom, int rowTo,
                 cv::Mat* patch, float* top, float* bottom);

}  // namespace qcx
}  // namespace quenvale
