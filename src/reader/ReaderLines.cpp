// Line segments of a frame: the line segment detector, then collinear
// fragments merged, short segments dropped and the longest kept.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"
#include "reader/ReaderLineMerge.h"

namespace quenvale {
namespace qcx {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Distance of p from the infinite line through s; s.length is the norm of
// s.b - s.a.
double LineDistance(const LineFragment& s, const cv::Point2d& p) {
  const cv::Point2d d = s.b - s.a;
  const double len = s.length;
  return len <= 0.0 ? std::hypot(p.x - s.a.x, p.y - s.a.y) : std::abs(d.x * (p.y - s.a.y) - d.y * (p.x - s.a.x)) / len;
}

// Undirected angle between two fragments, degrees 0..90.
double AngleBetween(const LineFragment& s, const LineFragment& t) {
  double d = std::abs(s.angle - t.angle);
  if (d > kPi / 2) d = kPi - d;
  return d * 180.0 / kPi;
}

bool LongerFirst(const LineFragment& a, const LineFragment& b) { return a.length > b.length; }

// The tests of TryMergeFragments that need no new geometry: direction, and
// both of t's ends near s's line.
bool MayMerge(const LineFragment& s, const LineFragment& t, const LineOptions& o) {
  if (AngleBetween(s, t) > o.mergeAngleDegrees) return false;
  return !(LineDistance(s, t.a) > o.mergeOffset || LineDistance(s, t.b) > o.mergeOffset);
}

struct Box {
  double minX, minY, maxX, maxY;
};

Box BoxOf(const LineFragment& f, double grow) {
  return {std::min(f.a.x, f.b.x) - grow, std::min(f.a.y, f.b.y) - grow, std::max(f.a.x, f.b.x) + grow,
          std::max(f.a.y, f.b.y) + grow};
}

// The kept fragments of a merge pass, filed by direction and place, so that
// a fragment is compared only with those it can merge into:
// - direction buckets a little wider than the merge angle: fragments whose
//   directions can merge lie in the same or in neighbouring buckets (0 and
//   pi are neighbours), whatever the rounding;
// - grid cells: a fragment that merges into s has a point within mergeOffset
//   of s's line and within mergeGap of s along it, so inside s's box grown
//   by both (and a pixel for rounding); s is filed, with its direction
//   bucket, in every cell that grown box touches.
class MergeIndex {
 public:
  MergeIndex(const LineOptions& o, const std::vector<LineFragment>& fragments, MergeScratch* scratch)
      : cells_(scratch->cells), used_(scratch->used) {
    constexpr int kMostBuckets = 3600;
    const double widest = 180.0 / (o.mergeAngleDegrees * 1.001);
    buckets_ = !(widest < kMostBuckets) ? kMostBuckets : std::max(1, static_cast<int>(widest));
    grow_ = std::max(0.0, o.mergeOffset) + std::max(0.0, o.mergeGap) + 1.0;
    // The grid covers the fragments as detected; merged ones that reach
    // beyond it fall into its border cells.
    Box all{0, 0, 0, 0};
    for (size_t k = 0; k < fragments.size(); ++k) {
      const Box b = BoxOf(fragments[k], 0.0);
      all = k == 0 ? b : Box{std::min(all.minX, b.minX), std::min(all.minY, b.minY), std::max(all.maxX, b.maxX),
                             std::max(all.maxY, b.maxY)};
    }
    constexpr int kMostCellsPerSide = 64;
    constexpr double kCellPixels = 32.0;
    const double extent = std::max(all.maxX - all.minX, all.maxY - all.minY);
    if (std::isfinite(extent)) {
      originX_ = all.minX;
      originY_ = all.minY;
      cell_ = std::max(kCellPixels, extent / kMostCellsPerSide);
      columns_ = std::clamp(static_cast<int>((all.maxX - all.minX) / cell_) + 1, 1, kMostCellsPerSide + 1);
      rows_ = std::clamp(static_cast<int>((all.maxY - all.minY) / cell_) + 1, 1, kMostCellsPerSide + 1);
    }
    // Cells of a merge before are emptied; their lists keep their capacity.
    Clear();
    cells_.resize(static_cast<size_t>(columns_) * rows_);
  }

  void Clear() {
    for (size_t cell : used_) cells_[cell].clear();
    used_.clear();
  }
  void Add(size_t index, const LineFragment& f) {
    Entry entry{index, BucketOf(f.angle), 0.0, 0.0, 0.0};
    if (f.length > 0.0) {
      entry.normalX = -(f.b.y - f.a.y) / f.length;
      entry.normalY = (f.b.x - f.a.x) / f.length;
      entry.offset = entry.normalX * f.a.x + entry.normalY * f.a.y;
    }
    ForCells(BoxOf(f, grow_), [&](size_t cell) {
      if (cells_[cell].empty()) used_.push_back(cell);
      cells_[cell].push_back(entry);
    });
  }
  void Remove(size_t index, const LineFragment& f) {
    ForCells(BoxOf(f, grow_), [&](size_t cell) {
      std::vector<Entry>& c = cells_[cell];
      c.erase(std::find_if(c.begin(), c.end(), [&](const Entry& e) { return e.index == index; }));
    });
  }
  // Kept fragments that t may merge into, in the order they were kept:
  // those of near direction whose line passes close enough to both of t's
  // ends (the merge's own first tests, so that the list stays short where
  // many parallel edges share the cells).
  void Candidates(const LineFragment& t, const std::vector<LineFragment>& kept, const LineOptions& o,
                  std::vector<size_t>* out) const {
    out->clear();
    const int bucket = BucketOf(t.angle);
    const int next = (bucket + 1) % buckets_, previous = (bucket + buckets_ - 1) % buckets_;
    // The entry's own line, first: a fragment far from it by more than the
    // offset and the rounding is no candidate, without reading it.
    const double reach = o.mergeOffset + kLineSlack;
    ForCells(BoxOf(t, 0.0), [&](size_t cell) {
      for (const Entry& e : cells_[cell]) {
        if (e.bucket != bucket && e.bucket != next && e.bucket != previous) continue;
        if (std::abs(e.normalX * t.a.x + e.normalY * t.a.y - e.offset) > reach ||
            std::abs(e.normalX * t.b.x + e.normalY * t.b.y - e.offset) > reach) {
          continue;
        }
        if (!MayMerge(kept[e.index], t, o)) continue;
        out->push_back(e.index);
      }
    });
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
  }

 private:
  // A kept fragment filed in a cell: its direction bucket, and its line as
  // a unit normal and offset (zero for a fragment of no length, which every
  // point passes).
  using Entry = MergeScratch::Entry;
  // Pixels by which the normal form of a line's distance may differ from
  // the merge's own cross product.
  static constexpr double kLineSlack = 1e-6;

  int BucketOf(double angle) const { return std::clamp(static_cast<int>(angle / kPi * buckets_), 0, buckets_ - 1); }
  int Column(double x) const {
    const double c = (x - originX_) / cell_;
    return !(c > 0.0) ? 0 : c >= columns_ - 1 ? columns_ - 1 : static_cast<int>(c);
  }
  int Row(double y) const {
    const double r = (y - originY_) / cell_;
    return !(r > 0.0) ? 0 : r >= rows_ - 1 ? rows_ - 1 : static_cast<int>(r);
  }
  template <typename Visit>
  void ForCells(const Box& b, Visit visit) const {
    const int firstRow = Row(b.minY), lastRow = Row(b.maxY);
    const int firstColumn = Column(b.minX), lastColumn = Column(b.maxX);
    for (int row = firstRow; row <= lastRow; ++row)
      for (int column = firstColumn; column <= lastColumn; ++column)
        visit(static_cast<size_t>(row) * columns_ + column);
  }

  int buckets_ = 1, columns_ = 1, rows_ = 1;
  double grow_ = 0.0, originX_ = 0.0, originY_ = 0.0, cell_ = 1.0;
  std::vector<std::vector<Entry>>& cells_;  // by row and column
  std::vector<size_t>& used_;               // cells that are not empty
};

int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

void LineFragment::Measure() {
  length = std::hypot(b.x - a.x, b.y - a.y);
  angle = std::atan2(b.y - a.y, b.x - a.x);
  if (angle < 0.0) angle += kPi;
  if (angle >= kPi) angle -= kPi;
}

bool TryMergeFragments(LineFragment* s, const LineFragment& t, const LineOptions& o) {
  if (!MayMerge(*s, t, o)) return false;
  const cv::Point2d d = s->b - s->a;
  const double len = s->length;
  if (len <= 0.0) return false;
  const cv::Point2d u = d * (1.0 / len);
  const double ta = (t.a - s->a).dot(u), tb = (t.b - s->a).dot(u);
  const double lo = std::min(ta, tb), hi = std::max(ta, tb);
  if (lo > len + o.mergeGap || hi < -o.mergeGap) return false;
  const double newLo = std::min(0.0, lo), newHi = std::max(len, hi);
  const cv::Point2d origin = s->a;
  s->a = origin + u * newLo;
  s->b = origin + u * newHi;
  s->Measure();
  return true;
}

void MergeFragments(std::vector<LineFragment>* fragments, const LineOptions& o, MergeScratch* scratch) {
  MergeScratch own;
  MergeScratch& lists = scratch != nullptr ? *scratch : own;
  MergeIndex index(o, *fragments, &lists);
  std::vector<LineFragment>& merged = lists.merged;
  std::vector<size_t>& candidates = lists.candidates;
  for (int pass = 0; pass < 4; ++pass) {
    std::stable_sort(fragments->begin(), fragments->end(), LongerFirst);
    merged.clear();
    merged.reserve(fragments->size());
    index.Clear();
    bool changed = false;
    for (const LineFragment& s : *fragments) {
      bool absorbed = false;
      index.Candidates(s, merged, o, &candidates);
      for (size_t k : candidates) {
        const LineFragment before = merged[k];
        if (!TryMergeFragments(&merged[k], s, o)) continue;
        // The merged fragment is longer, and may have turned a little.
        index.Remove(k, before);
        index.Add(k, merged[k]);
        absorbed = true;
        break;
      }
      if (!absorbed) {
        index.Add(merged.size(), s);
        merged.push_back(s);
      }
      changed = changed || absorbed;
    }
    fragments->swap(merged);
    if (!changed) break;
  }
  std::stable_sort(fragments->begin(), fragments->end(), LongerFirst);
}

struct LineSegmentFinder::Merge {
  std::vector<LineFragment> fragments;
  MergeScratch lists;
};

LineSegmentFinder::LineSegmentFinder(const LineOptions& options)
    : options_(options), detector_(options.detectScale), merge_(std::make_unique<Merge>()) {}
LineSegmentFinder::~LineSegmentFinder() = default;

void LineSegmentFinder::Find(const cv::Mat& grey, std::vector<cv::Vec4i>* lines) {
  const LineOptions& o = options_;
  lines->clear();
  if (grey.empty()) return;

  // 1. Detection; the detector's own Gaussian scaling trades detail for speed.
  detector_.Detect(grey, &raw_);

  // 2. A busy frame keeps its longest fragments, then the merge.
  std::vector<LineFragment>& segments = merge_->fragments;
  segments.clear();
  segments.reserve(raw_.size());
  for (const cv::Vec4f& r : raw_) segments.emplace_back(cv::Point2d(r[0], r[1]), cv::Point2d(r[2], r[3]));
  if (segments.size() > o.maxRawSegments) {
    std::stable_sort(segments.begin(), segments.end(), LongerFirst);
    segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(o.maxRawSegments), segments.end());
  }
  MergeFragments(&segments, o, &merge_->lists);

  // 3. Short ones dropped, the longest kept, end points rounded into the frame.
  const double maxX = grey.cols - 1, maxY = grey.rows - 1;
  for (const LineFragment& s : segments) {
    if (lines->size() >= o.maxLines || s.length < o.minLength) break;
    lines->push_back(cv::Vec4i(RoundToInt(std::clamp(s.a.x, 0.0, maxX)), RoundToInt(std::clamp(s.a.y, 0.0, maxY)),
                               RoundToInt(std::clamp(s.b.x, 0.0, maxX)), RoundToInt(std::clamp(s.b.y, 0.0, maxY))));
  }
}

}  // namespace qcx
}  // namespace quenvale
