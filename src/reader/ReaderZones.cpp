// Typed zones of one-dimensional barcodes. Inside a symbol the grey
// gradients are dense and all point across the bars, so the structure
// tensor there is strong and nearly one-dimensional; text, pictures and
// single edges fail one of those tests. Gradients are taken at full
// resolution (bars of 1.4 px per module alias away in a halved frame) and
// summed on a grid of small cells, where the tests run on windows of cells
// at two scales. Cells whose bar directions agree form components, and
// each component is measured again in the frame itself along its own axis:
// the rows the bars span, the first and the last bar, and enough bars in
// between to be a symbol.
#include "reader/ReaderZoneParts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORVEX_ZONES_AVX2 1
#endif

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace qcx {

using namespace zone_parts;

std::array<cv::Point, 4> OrderCornersClockwise(const std::array<cv::Point2f, 4>& corners, int width, int height) {
  cv::Point2f centre(0, 0);
  for (const cv::Point2f& p : corners) centre += p * 0.25f;
  std::array<cv::Point2f, 4> sorted = corners;
  // With y down, a growing angle from the x axis turns clockwise on screen.
  std::sort(sorted.begin(), sorted.end(), [&](const cv::Point2f& a, const cv::Point2f& b) {
    return std::atan2(a.y - centre.y, a.x - centre.x) < std::atan2(b.y - centre.y, b.x - centre.x);
  });
  size_t first = 0;
  for (size_t i = 1; i < 4; ++i) {
    if (sorted[i].x + sorted[i].y < sorted[first].x + sorted[first].y) first = i;
  }
  std::array<cv::Point, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    const cv::Point2f& p = sorted[(first + i) % 4];
    out[i] = cv::Point(std::clamp(static_cast<int>(std::lround(p.x)), 0, width - 1),
                       std::clamp(static_cast<int>(std::lround(p.y)), 0, height - 1));
  }
  return out;
}

cv::Vec2i ZoneFinder::Buffers::CellRows(const Component& comp, const Strip& st, cv::Vec2i range, float s, int gw) {
  float lo = 1e30f, hi = -1e30f;
  for (int cell : comp.cells) {
    const cv::Point2f p((static_cast<float>(cell % gw) + 0.5f) * s, (static_cast<float>(cell / gw) + 0.5f) * s);
    const cv::Point2f d = p - st.origin;
    const float col = d.dot(st.axis) / kStripStep;
    if (col < static_cast<float>(range[0]) || col >= static_cast<float>(range[1])) continue;
    const float row = d.dot(st.across);
    lo = std::min(lo, row);
    hi = std::max(hi, row);
  }
  if (hi < lo) return kAllRows;
  return cv::Vec2i(static_cast<int>(std::floor(lo - 0.5f * s)), static_cast<int>(std::ceil(hi + 0.5f * s)));
}

void ZoneFinder::Buffers::RefineComponents(const cv::Mat& grey, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  const int gw = cellTensor_.cols;
  const float s = static_cast<float>(o.cellSize);
  // Heaviest components first; each is measured at most once.
  std::vector<size_t> order(componentCount_);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return components_[a].weight > components_[b].weight; });
  const SymbolSearch search{o, StripScratch{&profile_, &inside_, &outside_, &barness_, &sorted_}, &runs_, &groups_};
  const size_t maxTries = 4 * o.maxZones;
  for (size_t k = 0; k < order.size() && k < maxTries && zones->size() < o.maxZones; ++k) {
    const Component& comp = components_[order[k]];
    if (comp.cells.size() < kMinComponentCells) continue;
    // 1. The component's extent along its axes, frame pixels.
    const cv::Point2f axis(std::cos(comp.angle), std::sin(comp.angle)), across(-axis.y, axis.x);
    float u0 = 1e30f, u1 = -1e30f, v0 = 1e30f, v1 = -1e30f;
    for (int cell : comp.cells) {
      const cv::Point2f p((static_cast<float>(cell % gw) + 0.5f) * s, (static_cast<float>(cell / gw) + 0.5f) * s);
      u0 = std::min(u0, p.dot(axis)); u1 = std::max(u1, p.dot(axis));
      v0 = std::min(v0, p.dot(across)); v1 = std::max(v1, p.dot(across));
    }
    // Too short across the bars for a symbol of the smallest modules
    // (1.4 px), or along them for its bars: a single edge, a line of text.
    if (u1 - u0 + 2.f * s < kMinComponentModules * static_cast<float>(o.minModules)) continue;
    if (v1 - v0 + 2.f * s < static_cast<float>(o.minBarLength)) continue;

    // 2. The strip around it.
    const int cols = std::min(kMaxStripSamples, static_cast<int>((u1 - u0 + 2.f * kStripMarginAlong) / kStripStep) + 1);
    const int rows = std::min(kMaxStripRows, static_cast<int>(v1 - v0 + 2.f * kStripMarginAcross) + 1);
    const Strip st = WarpStrip(grey, comp.angle, u0 - kStripMarginAlong, v0 - kStripMarginAcross, cols, rows, &warpDeltas_,
                               &stripStore_, &stripFloat_);

    // 3. Symbols along the strip. Labels side by side may share a
    //    component: the columns no symbol took are searched again, on
    //    their own bar rows. The first columns are the component's inner
    //    ones: the label's edges and rails beside a symbol run on past its bars.
    const int inner = static_cast<int>((kStripMarginAlong + 1.5f * s) / kStripStep);
    ranges_.assign(1, cv::Vec2i(std::min(inner, cols / 3), std::max(cols - inner, cols - cols / 3)));
    const int minRange = static_cast<int>(static_cast<float>(o.minModules) * 1.2f / kStripStep);
    for (int pass = 0; pass < 6 && !ranges_.empty(); ++pass) {
      const cv::Vec2i range = ranges_.back();
      ranges_.pop_back();
      symbols_.clear();
      FindSymbols(stripFloat_, range[0], range[1], search, CellRows(comp, st, range, s, gw), &symbols_);
      int from = range[0];
      for (const MeasuredZone& m : symbols_) {
        if (static_cast<int>(m.left) - from >= minRange) ranges_.emplace_back(from, static_cast<int>(m.left));
        from = std::max(from, static_cast<int>(std::ceil(m.right)));
        // A piece of a symbol found before (from another piece) is not
        // measured again.
        const cv::Point2f centre = st.ToFrame(0.5f * (m.left + m.right), 0.25f * (m.topLeft + m.topRight + m.bottomLeft + m.bottomRight));
        if (InsideZone(centre, static_cast<float>(comp.angle * 180.0 / kPi), *zones)) continue;
        BarcodeZone zone;
        if (MeasureAgain(grey, st, m, o, &zone)) AddZone(zone, o, zones);
      }
      if (!symbols_.empty() && range[1] - from >= minRange) ranges_.emplace_back(from, range[1]);
    }
  }
}

bool ZoneFinder::Buffers::MeasureAgain(const cv::Mat& grey, const Strip& first, const MeasuredZone& symbol,
                                      const ZoneOptions& o, BarcodeZone* zone) {
  const SymbolSearch search{o, StripScratch{&profile_, &inside_, &outside_, &barness_, &sorted_}, &runs_, &groups_};
  // Each round measures the symbol in a strip of its own; a symbol that
  // reaches the strip's end (the component held only a part of it) is
  // measured once more in a longer strip.
  Strip st = first;
  MeasuredZone m = symbol;
  const cv::Mat* source = &stripFloat_;
  cv::Mat* buffers[2] = {&symbolStripFloat_, &spareStripFloat_};
  cv::Mat* stores[2] = {&symbolStripStore_, &spareStripStore_};
  float angle = 0.f;
  for (int round = 0; round < 3; ++round) {
    // 1. The bars' own direction: the strip's across direction turned by their slant.
    const float slant = BarSlant(*source, m, &profile_, &inside_);
    cv::Point2f across = st.across + st.axis * slant;
    across *= 1.f / std::sqrt(across.dot(across));
    angle = std::atan2(-across.x, across.y);

    // 2. A strip of the symbol along that direction, with room for the
    //    quiet zones, the rows beyond the bar ends, and a part the
    //    component may have missed.
    const float top = 0.5f * (m.topLeft + m.topRight), bottom = 0.5f * (m.bottomLeft + m.bottomRight);
    const cv::Point2f centre = st.ToFrame(0.5f * (m.left + m.right), 0.5f * (top + bottom));
    const float halfLength = 0.5f * (m.right - m.left) * kStripStep, halfHeight = 0.5f * (bottom - top);
    const cv::Point2f axis(std::cos(angle), std::sin(angle)), bars(-axis.y, axis.x);
    // The first round looks a little beyond the piece; a later one, for a
    // symbol that reached the strip's end, as far again as the symbol is long.
    const float along = kStripMarginAlong + (round == 0 ? 0.3f : 1.f) * halfLength;
    const int cols = std::min(kMaxStripSamples, static_cast<int>(2.f * (halfLength + along) / kStripStep) + 1);
    const int rows = std::min(kMaxStripRows, static_cast<int>(2.f * (halfHeight + kStripMarginAcross)) + 1);
    cv::Mat* target = buffers[round % 2];
    const Strip own = WarpStrip(grey, angle, centre.dot(axis) - halfLength - along,
                                centre.dot(bars) - halfHeight - kStripMarginAcross, cols, rows, &warpDeltas_,
                                stores[round % 2], target);
    const int c0 = static_cast<int>(along / kStripStep);
    MeasuredZone again;
    // The piece's own rows, a little wider, where the rows about it take in more.
    const int pieceMargin = static_cast<int>(kStripMarginAcross) - kPieceRowsMargin;
    if (!MeasureSymbol(*target, c0, cols - c0, search, cv::Vec2i(pieceMargin, rows - 1 - pieceMargin), symbol.rowsRunOn,
                       &again)) {
      // A small symbol under blur fails its tests on the part of it the
      // first strip holds (its bars seen are too few): where the bars
      // measured ran to the strip's end, it is measured once more in the
      // longer strip.
      const float end = kStripMarginAlong / kStripStep;
      const bool cut = again.right > again.left && (again.left < end || again.right > static_cast<float>(cols) - end);
      if (round == 0 && cut) continue;
      return false;
    }
    st = own;
    m = again;
    source = target;
    const float end = kStripMarginAlong / kStripStep;
    if (m.left > end && m.right < static_cast<float>(cols) - end) break;
  }

  // 3. The zone in frame pixels.
  const std::array<cv::Point2f, 4> corners = {st.ToFrame(m.left, m.topLeft), st.ToFrame(m.right, m.topRight),
                                              st.ToFrame(m.right, m.bottomRight), st.ToFrame(m.left, m.bottomLeft)};
  zone->corners = OrderCornersClockwise(corners, grey.cols, grey.rows);
  float degrees = static_cast<float>(angle * 180.0 / kPi);
  while (degrees < 0.f) degrees += 180.f;
  while (degrees >= 180.f) degrees -= 180.f;
  zone->angle = degrees;
  zone->moduleSize = std::max(1, static_cast<int>(std::lround(m.module)));
  return true;
}

// Adds a zone; where it and one found before whose bars run the same way
// hold each other's centre, the larger stays (a piece of a symbol against
// the whole of it).
void ZoneFinder::Buffers::AddZone(const BarcodeZone& zone, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  auto centreOf = [](const BarcodeZone& z) {
    cv::Point2f c(0, 0);
    for (const cv::Point& p : z.corners) c += cv::Point2f(p) * 0.25f;
    return c;
  };
  auto quadOf = [](const BarcodeZone& z) { return std::vector<cv::Point2f>(z.corners.begin(), z.corners.end()); };
  const std::vector<cv::Point2f> quad = quadOf(zone);
  const cv::Point2f centre = centreOf(zone);
  const double area = cv::contourArea(quad);
  for (BarcodeZone& z : *zones) {
    if (DegreesApart(z.angle, zone.angle) > kSameSymbolDegrees) continue;
    const std::vector<cv::Point2f> other = quadOf(z);
    if (cv::pointPolygonTest(other, centre, false) < 0 && cv::pointPolygonTest(quad, centreOf(z), false) < 0) continue;
    if (area > cv::contourArea(other)) z = zone;
    return;
  }
  if (zones->size() >= o.maxZones) return;
  zones->push_back(zone);
}

void ZoneFinder::Find(const cv::Mat& grey, const ZoneOptions& o, std::vector<BarcodeZone>* zones) {
  zones->clear();
  // A frame narrower than a symbol's bars holds no zone (and gives the
  // grids nothing to work on).
  if (o.cellSize < 1 || grey.empty() || grey.type() != CV_8UC1 || grey.cols < 3 * o.cellSize ||
      grey.rows < 3 * o.cellSize) {
    return;
  }
  Buffers& b = *buffers_;
  b.SumCells(grey, o.cellSize);
  b.MarkCells(o);
  b.GrowComponents(o);
  b.RefineComponents(grey, o, zones);
}

void FindBarcodeZones(const cv::Mat& grey, const ZoneOptions& options, std::vector<BarcodeZone>* zones) {
  ZoneFinder finder;
  finder.Find(grey, options, zones);
}

}  // namespace qcx
}  // namespace quenvale
