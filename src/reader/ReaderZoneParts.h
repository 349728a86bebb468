#pragma once
// The pieces the zone finder's files share (ReaderZoneCells.cpp: the cell
// grid, its window tests and its components; ReaderZoneStrips.cpp: a
// component measured along an upright strip of the frame; ReaderZones.cpp:
// the components refined into zones). For those files only.

#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/ReaderFeatures.h"
#include "reader/ReaderScanLines.h"

namespace quenvale {
namespace qcx {
namespace zone_parts {

constexpr double kPi = 3.14159265358979323846;

// A component spans at least this many pixels per module the symbol must
// have (modules of 1.4 px, less what the window smears off a piece).
constexpr float kMinComponentModules = 1.1f;
// Cells of the smallest piece worth measuring: a symbol's piece of 10
// modules of 1.4 px by bars of 10 px, less the window's smear.
constexpr size_t kMinComponentCells = 20;

// Strip samples per frame pixel along the module axis: narrow modules keep
// their edges between samples.
constexpr float kStripStep = 0.5f;
// Frame pixels the strip reaches beyond the component: the tensor window
// smears a component by about half its size, and the quiet zone and the
// rows beyond the bar ends are needed around the symbol.
constexpr float kStripMarginAlong = 14.f, kStripMarginAcross = 7.f;
// A strip never exceeds this many samples along the axis or rows across
// (a symbol of 1500 px, bars of 180 px: far beyond any label a frame holds).
constexpr int kMaxStripSamples = 3000, kMaxStripRows = 200;
// Rows up to this many frame pixels beyond the bar ends show whether a
// dark column ends with the bars (a bar) or runs on (a label edge, a rail).
constexpr int kOutsideRows = 3;
// Least rise of the darkness per strip sample towards a run's maximum; a
// flatter stretch is a level of its own.
constexpr float kShoulderRise = 0.03f;
// Share of the bar contrast that makes a column dark.
constexpr float kDarkShare = 0.1f;
// Largest light gap inside a symbol, in modules: spaces are at most 4
// modules wide; the quiet zone and whatever lies beyond it are wider.
constexpr float kMaxInnerGapModules = 5.f;
// Widest bar, in modules, as measured under blur (4 modules, and the spread).
constexpr float kMaxBarModules = 8.f;
// A run at a symbol's end fainter than this share of its bars' median is no
// bar, unless it is a thin guard bar under blur: at least the second share,
// and no further than kGuardGapModules from the next bar.
constexpr float kFaintShare = 0.3f, kFaintGuardShare = 0.2f;
constexpr float kGuardGapModules = 1.2f;
// A dark block of merged narrow elements inside a symbol under blur: at
// most this wide (13 modules of 1.4 px, and the spread), and no further
// than kMergedBlockGapModules from the bars on either side.
constexpr float kMaxMergedBlockPixels = 20.f, kMergedBlockGapModules = 2.5f;
// The least a piece of a symbol found in a component shows before it is
// measured on its own: bars, and modules from its first bar to its last.
constexpr int kMinPieceBars = 4;
constexpr float kMinPieceModules = 10.f;
// Frame pixels a symbol's bar rows may reach beyond its piece's rows.
constexpr int kPieceRowsMargin = 2;
// Least prominence of a bar's darkest point, as a share of the bar
// contrast, for the module estimate; and the lower one taken where that
// finds too few: blur at the smallest modules leaves the bars' minima
// shallow, and a zone with no module estimate is never measured.
constexpr float kMinimaProminence = 0.08f, kBlurredMinimaProminence = 0.03f;
// Blur at the smallest modules merges a symbol's narrow elements into grey
// stretches, and the bars seen are fewer than a symbol holds: a symbol
// with fewer than the options' bars, but at least this many, stands where
// it is as long as the shortest symbol of the smallest modules (a Code 128
// of one character, 46 modules of 1.4 px).
constexpr int kMinBlurredBars = 5;
constexpr float kMinBlurredSymbolPixels = 64.f;
// A grating (a grille, a ribbed box, wavy stripes) spaces its bars evenly
// and draws them alike: where the bars' spacing and their widths stay
// within this share of their medians over at least kMinGratingBars, the
// pattern is no symbol. Every symbology varies one or the other (MSI
// spaces its bars every three modules, but draws them one or two wide).
constexpr float kGratingSpread = 0.3f;
constexpr int kMinGratingBars = 7;

// One zone candidate measured in an upright strip of the frame: strip x
// runs along the module axis in steps of kStripStep frame pixels, strip y
// along the bars in frame pixels.
struct Strip {
  cv::Point2f origin, axis, across;
  cv::Point2f ToFrame(float x, float y) const { return origin + axis * (x * kStripStep) + across * y; }
};

// Every row of a strip.
const cv::Vec2i kAllRows(0, std::numeric_limits<int>::max());

// Dark runs of the barness profile: [begin, end) strip columns, the bars
// in it (blur merges neighbouring bars into one run; each keeps its own
// maximum), and the first and the last bar's maximum.
struct DarkRun {
  int begin = 0, end = 0;
  int bars = 0;
  int firstAt = 0, lastAt = 0;
  bool runsOn = false;  // dark beyond the bar ends too: no bar
  // Columns at least half as dark as the bar's maximum: its width. Blurred
  // narrow elements beside a bar are a grey shoulder of its run, no part
  // of the bar.
  int coreWidth = 0;
};

struct MeasuredZone {
  float left = 0, right = 0;         // strip columns of the first bar's and the last bar's outer edges
  float topLeft = 0, bottomLeft = 0, topRight = 0, bottomRight = 0;  // strip rows at those columns
  float module = 0;                  // frame pixels
  int bars = 0;
  bool rowsRunOn = false;
};

// Scratch of the strip measurement.
struct StripScratch {
  std::vector<float>* profile;
  std::vector<float>* inside;
  std::vector<float>* outside;
  std::vector<float>* barness;
  std::vector<float>* sorted;  // quantiles of a list that stays as it is
};

struct SymbolSearch {
  const ZoneOptions& options;
  StripScratch scratch;
  std::vector<DarkRun>* runs;
  std::vector<cv::Vec2i>* groups;
};

// The bars of one symbol run one way: a zone whose bars cross another's
// (stripes beside a label, measured along the label's bars) is no piece of
// it and holds none of its pieces. Degrees, beyond a component's spread
// and a piece's slant.
constexpr float kSameSymbolDegrees = 20.f;

// A component measured along a strip (ReaderZoneStrips.cpp).
bool MeasureSymbol(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, cv::Vec2i pieceRows, bool bordered,
                   MeasuredZone* m);
void FindSymbols(const cv::Mat& strip, int c0, int c1, const SymbolSearch& q, cv::Vec2i cellRows,
                 std::vector<MeasuredZone>* symbols);
Strip WarpStrip(const cv::Mat& grey, float angle, float u0, float v0, int cols, int rows, std::vector<int>* deltas,
                cv::Mat* store, cv::Mat* strip);
float BarSlant(const cv::Mat& strip, const MeasuredZone& m, std::vector<float>* upper, std::vector<float>* lower);
float DegreesApart(float a, float b);
bool InsideZone(const cv::Point2f& p, float degrees, const std::vector<BarcodeZone>& zones);

}  // namespace zone_parts

using zone_parts::DarkRun;
using zone_parts::MeasuredZone;
using zone_parts::Strip;

struct ZoneFinder::Buffers {
  void SumCells(const cv::Mat& grey, int cellSize);
  void MarkCells(const ZoneOptions& options);
  void GrowComponents(const ZoneOptions& options);
  void RefineComponents(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones);
  // A symbol found in a component's strip, measured again in a strip of its
  // own along its bars' exact direction.
  bool MeasureAgain(const cv::Mat& grey, const Strip& strip, const MeasuredZone& symbol, const ZoneOptions& options,
                    BarcodeZone* zone);
  void AddZone(const BarcodeZone& zone, const ZoneOptions& options, std::vector<BarcodeZone>* zones);
  struct Component;
  static cv::Vec2i CellRows(const Component& comp, const Strip& st, cv::Vec2i range, float cellSide, int gridWidth);

  // Per cell: gradient products (xx, yy, xy), absolute gradients (x, y) and
  // the grey range; then the window sums at the fine and the coarse scale.
  // The grids and the per-cell lists come from the scratch store.
  cv::Mat cellTensor_ = ScratchMat(), cellAbs_ = ScratchMat(), cellLow_ = ScratchMat(), cellHigh_ = ScratchMat();
  cv::Mat fineTensor_ = ScratchMat(), fineAbs_ = ScratchMat(), fineLow_ = ScratchMat(), fineHigh_ = ScratchMat();
  cv::Mat coarseCells_ = ScratchMat(), coarseAbsCells_ = ScratchMat(), coarseTensor_ = ScratchMat(),
          coarseAbs_ = ScratchMat(), coarseLow_ = ScratchMat(), coarseHigh_ = ScratchMat(),
          coarseLowCells_ = ScratchMat(), coarseHighCells_ = ScratchMat();
  std::vector<int> colSums_, cellSums_;
  std::vector<double> boxSums_;  // the window means' row sums
  std::vector<short> gradX_, gradY_;
  std::vector<uchar> colLow_, colHigh_;
  // Candidate cells: doubled direction across the bars (cos 2a, sin 2a),
  // weight (0: no candidate), component.
  ScratchVector<float> cellCos2_, cellSin2_, cellWeight_;
  ScratchVector<int> cellComponent_;
  std::vector<int> queue_;
  struct Component {
    float angle = 0.f;  // radians across the bars
    double weight = 0.0;
    std::vector<int> cells;
  };
  std::vector<Component> components_;  // the first componentCount_ are the frame's
  size_t componentCount_ = 0;
  // Strip of one component, its profiles, and the symbols along it.
  cv::Mat stripFloat_, symbolStripFloat_, spareStripFloat_;
  cv::Mat stripStore_ = ScratchMat(), symbolStripStore_ = ScratchMat(), spareStripStore_ = ScratchMat();  // their pixels
  std::vector<int> warpDeltas_;
  std::vector<float> profile_, inside_, outside_, barness_, sorted_;
  std::vector<cv::Vec2i> ranges_, groups_;
  std::vector<DarkRun> runs_;
  std::vector<MeasuredZone> symbols_;
};

}  // namespace qcx
}  // namespace quenvale
