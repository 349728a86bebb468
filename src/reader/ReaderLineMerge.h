// Merging of line segment fragments: collinear pieces of one edge, as the
// line segment detector reports them, become one segment. Plain values in
// frame pixels.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

struct LineFragment {
  cv::Point2d a, b;
  double length = 0.0;
  double angle = 0.0;  // undirected direction, radians in [0, pi)

  LineFragment(const cv::Point2d& p, const cv::Point2d& q) : a(p), b(q) { Measure(); }
  void Measure();
};

// Merges t into s when both lie on one line with at most a small gap; the
// merged fragment spans both along s's direction. False leaves s as it was.
bool TryMergeFragments(LineFragment* s, const LineFragment& t, const LineOptions& options);

// What a merge keeps for the next one (a line finder's own): its index's
// lists keep their capacity, so a frame's merge allocates little once the
// frames before have been merged. Nothing of one merge's fragments is read
// by the next.
struct MergeScratch {
  struct Entry {
    size_t index;
    int bucket;
    double normalX, normalY, offset;
  };
  std::vector<std::vector<Entry>> cells;
  std::vector<size_t> used;
  std::vector<LineFragment> merged;
  std::vector<size_t> candidates;
};

// Longest first, each fragment merges into the first kept fragment it
// continues, until a pass merges nothing (four passes at most); the
// fragments come back longest first. Only fragments whose directions can
// merge are compared. With a scratch the merge's lists are taken from it.
void MergeFragments(std::vector<LineFragment>* fragments, const LineOptions& options, MergeScratch* scratch = nullptr);

}  // namespace qcx
}  // namespace quenvale
