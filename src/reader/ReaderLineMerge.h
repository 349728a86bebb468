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

// Longest first, each fragment merges into the first kept fragment it
// continues, until a pass merges nothing (four passes at most); the
// fragments come back longest first. Only fragments whose directions can
// merge are compared.
void MergeFragments(std::vector<LineFragment>* fragments, const LineOptions& options);

}  // namespace qcx
}  // namespace quenvale
