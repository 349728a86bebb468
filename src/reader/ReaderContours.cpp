// Contours of a frame: closed 8-connected pixel chains of the locally
// binarised image. The matching reads the point count as the perimeter, so
// the chains are kept dense (no polygon approximation).
#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {
namespace {

struct Candidate {
  size_t index;     // into the contour list of findContours
  cv::Rect box;     // bounding box, frame pixels
  size_t points;
};

// Both borders of a thin stroke trace almost the same ring; the matching
// needs it once. Two chains are one ring when their boxes differ by at most
// a stroke's width on every side and their lengths by a sixth.
bool IsSameRing(const Candidate& a, const Candidate& b) {
  constexpr int kStroke = 4;  // pixels
  const bool boxesClose = std::abs(a.box.x - b.box.x) <= kStroke && std::abs(a.box.y - b.box.y) <= kStroke &&
                          std::abs(a.box.br().x - b.box.br().x) <= kStroke &&
                          std::abs(a.box.br().y - b.box.br().y) <= kStroke;
  const size_t longer = std::max(a.points, b.points), shorter = std::min(a.points, b.points);
  return boxesClose && (longer - shorter) * 6 <= longer;
}

}  // namespace

void FindFrameContours(const cv::Mat& smoothedGrey, const ContourOptions& o,
                       std::vector<std::vector<cv::Point>>* contours, cv::Mat* binaryBuffer) {
  contours->clear();
  if (smoothedGrey.empty()) return;

  // 1. Dark structure against its neighbourhood. The threshold takes its
  //    local means in its output's own pixels: a kept buffer saves the
  //    frame two fresh images' worth of page faults.
  cv::Mat ownBinary;
  cv::Mat& binary = binaryBuffer != nullptr ? *binaryBuffer : ownBinary;
  cv::adaptiveThreshold(smoothedGrey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV,
                        o.adaptiveBlockSize, o.adaptiveOffset);

  // 2. Every border of every component, as dense chains.
  std::vector<std::vector<cv::Point>> all;
  cv::findContours(binary, all, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);

  // 3. Size, area and span filters.
  const int maxW = static_cast<int>(o.maxSpanFraction * smoothedGrey.cols);
  const int maxH = static_cast<int>(o.maxSpanFraction * smoothedGrey.rows);
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<cv::Point>& c = all[i];
    if (static_cast<int>(c.size()) < o.minPoints) continue;
    const cv::Rect box = cv::boundingRect(c);
    if (box.width >= maxW || box.height >= maxH) continue;
    if (cv::contourArea(c) < o.minArea) continue;
    candidates.push_back(Candidate{i, box, c.size()});
  }

  // 4. Longest first, ties by position, so that the cap keeps the most
  //    distinctive shapes and the order does not depend on the scan.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.points != b.points) return a.points > b.points;
    if (a.box.y != b.box.y) return a.box.y < b.box.y;
    return a.box.x < b.box.x;
  });

  // 5. Near-duplicate rings dropped, then the cap.
  std::vector<const Candidate*> kept;
  for (const Candidate& c : candidates) {
    if (kept.size() >= o.maxContours) break;
    bool duplicate = false;
    for (const Candidate* k : kept) {
      if (IsSameRing(*k, c)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(&c);
  }
  contours->reserve(kept.size());
  for (const Candidate* k : kept) contours->push_back(std::move(all[k->index]));
}

}  // namespace qcx
}  // namespace quenvale
