// Contours of a frame: closed 8-connected pixel chains of the locally
// binarised image. The matching reads the point count as the perimeter, so
// the chains are kept dense (no polygon approximation).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {
namespace {

struct Candidate {
  size_t index;     // into the list of chains kept for the filters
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

// One row of dark pixels: a sum's rounded mean against the pixel and the offset.
__attribute__((target_clones("avx2", "default"))) void ThresholdRow(const uchar* grey, const int* sums, float inverse,
                                                                    int offset, int w, uchar* out) {
  for (int x = 0; x < w; ++x) {
    const int mean = static_cast<int>(static_cast<float>(sums[x]) * inverse + 0.5f);
    out[x] = grey[x] + offset <= mean ? 255 : 0;
  }
}

__attribute__((target_clones("avx2", "default"))) void AddRows(const uchar* in, const uchar* out, int w, int* columns) {
  for (int x = 0; x < w; ++x) columns[x] += in[x] - out[x];
}

// out[x] = a[x] + a[x + shift]: sums of twice the run a holds.
__attribute__((target_clones("avx2", "default"))) void DoubleRuns(const int* a, int shift, int n, int* out) {
  for (int x = 0; x < n; ++x) out[x] = a[x] + a[x + shift];
}

// Rows of the binomial 1 4 6 4 1: sums of sixteenths of the grey levels,
// whole numbers (at most 16 x 255).
__attribute__((target_clones("avx2", "default"))) void BinomialRow(const uchar* __restrict in, int w,
                                                                   uint16_t* __restrict out) {
  auto at = [&](int x) { return static_cast<int>(in[std::clamp(x, 0, w - 1)]); };
  auto edge = [&](int x) {
    out[x] = static_cast<uint16_t>(at(x - 2) + 4 * at(x - 1) + 6 * at(x) + 4 * at(x + 1) + at(x + 2));
  };
  const int inner0 = std::min(2, w), inner1 = std::max(inner0, w - 2);
  for (int x = 0; x < inner0; ++x) edge(x);
  for (int x = inner0; x < inner1; ++x) {
    out[x] = static_cast<uint16_t>(in[x - 2] + 4 * (in[x - 1] + in[x + 1]) + 6 * in[x] + in[x + 2]);
  }
  for (int x = inner1; x < w; ++x) edge(x);
}

// The same down five rows of row sums, rounded back to grey levels: at
// most 256 x 255 before the rounding, which a short holds.
__attribute__((target_clones("avx2", "default"))) void BinomialColumn(
    const uint16_t* __restrict r0, const uint16_t* __restrict r1, const uint16_t* __restrict r2,
    const uint16_t* __restrict r3, const uint16_t* __restrict r4, int w, uchar* __restrict out) {
  for (int x = 0; x < w; ++x) {
    const uint16_t t = static_cast<uint16_t>(r0[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x] + r4[x]);
    out[x] = static_cast<uchar>((t + 128) >> 8);
  }
}

}  // namespace

void SmoothGrey5x5(const cv::Mat& grey, std::vector<uint16_t>* rowSums, cv::Mat* smoothed) {
  // A view into a larger image takes its neighbours' pixels beyond its
  // edges in OpenCV's blur: left to it.
  if (grey.type() != CV_8UC1 || grey.empty() || grey.isSubmatrix() || grey.data == smoothed->data) {
    cv::GaussianBlur(grey, *smoothed, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
    return;
  }
  // The kernel of side 5 without a sigma is 1 4 6 4 1 over 16 each way,
  // which OpenCV's blur of 8-bit images applies in exact fixed point and
  // rounds half up: (sum + 128) / 256 of the whole-number sums. Row sums
  // of the five rows about the output row stay in a ring.
  const int w = grey.cols, h = grey.rows;
  smoothed->create(h, w, CV_8UC1);
  rowSums->resize(static_cast<size_t>(w) * 5);
  uint16_t* ring[5];
  for (int k = 0; k < 5; ++k) ring[k] = rowSums->data() + static_cast<size_t>(w) * k;
  auto rowOf = [&](int y) { return ring[(std::clamp(y, 0, h - 1) % 5)]; };
  for (int y = 0; y < std::min(2, h); ++y) BinomialRow(grey.ptr<uchar>(y), w, rowOf(y));
  for (int y = 0; y < h; ++y) {
    if (y + 2 < h) BinomialRow(grey.ptr<uchar>(y + 2), w, rowOf(y + 2));
    BinomialColumn(rowOf(y - 2), rowOf(y - 1), rowOf(y), rowOf(y + 1), rowOf(y + 2), w, smoothed->ptr<uchar>(y));
  }
}

void LocalThreshold(const cv::Mat& grey, int block, double offset, std::vector<int>* scratch, cv::Mat* binary) {
  CV_Assert(grey.type() == CV_8UC1 && !grey.empty() && block % 2 == 1 && block > 1 && block <= kMostFloatBlock);
  const int w = grey.cols, h = grey.rows, r = block / 2, n = w + 2 * r;
  int levels = 0;
  while ((2 << levels) <= block) ++levels;
  binary->create(h, w, CV_8UC1);
  scratch->assign(static_cast<size_t>(w) * 2 + static_cast<size_t>(n) * (levels + 1), 0);
  int* columns = scratch->data();
  int* sums = columns + w;
  int* runs = sums + w;  // runs of 2^k columns from each padded column, level k at runs + k n
  for (int j = -r; j <= r; ++j) {
    const uchar* row = grey.ptr<uchar>(std::clamp(j, 0, h - 1));
    for (int x = 0; x < w; ++x) columns[x] += row[x];
  }
  const float inverse = 1.f / static_cast<float>(block * block);
  const int idelta = cvFloor(offset);
  for (int y = 0; y < h; ++y) {
    if (y > 0) AddRows(grey.ptr<uchar>(std::min(y + r, h - 1)), grey.ptr<uchar>(std::max(y - r - 1, 0)), w, columns);
    std::fill(runs, runs + r, columns[0]);
    std::copy(columns, columns + w, runs + r);
    std::fill(runs + r + w, runs + n, columns[w - 1]);
    for (int k = 1; k <= levels; ++k) DoubleRuns(runs + (k - 1) * n, 1 << (k - 1), n - (1 << k) + 1, runs + k * n);
    // The block's side in runs, longest first.
    bool first = true;
    int along = 0;
    for (int k = levels; k >= 0; --k) {
      if ((block >> k & 1) == 0) continue;
      const int* run = runs + k * n + along;
      if (first) {
        std::copy(run, run + w, sums);
      } else {
        for (int x = 0; x < w; ++x) sums[x] += run[x];
      }
      first = false;
      along += 1 << k;
    }
    ThresholdRow(grey.ptr<uchar>(y), sums, inverse, idelta, w, binary->ptr<uchar>(y));
  }
}

void FindFrameContours(const cv::Mat& smoothedGrey, const ContourOptions& o,
                       std::vector<std::vector<cv::Point>>* contours, cv::Mat* binaryBuffer) {
  contours->clear();
  if (smoothedGrey.empty()) return;

  // 1. Dark structure against its neighbourhood, inside a frame of one
  //    light pixel on every side: the border the tracing needs, so that it
  //    runs on the buffer itself (cv::findContours would copy the image
  //    into a fresh bordered one per frame). The threshold takes its local
  //    means in its output's own pixels: a kept buffer saves the frame two
  //    fresh images' worth of page faults.
  const int w = smoothedGrey.cols, h = smoothedGrey.rows;
  cv::Mat ownBinary;
  cv::Mat& padded = binaryBuffer != nullptr ? *binaryBuffer : ownBinary;
  padded.create(h + 2, w + 2, CV_8UC1);
  std::fill(padded.ptr(0), padded.ptr(0) + w + 2, uchar{0});
  std::fill(padded.ptr(h + 1), padded.ptr(h + 1) + w + 2, uchar{0});
  for (int y = 1; y <= h; ++y) {
    uchar* row = padded.ptr(y);
    row[0] = 0;
    row[w + 1] = 0;
  }
  cv::Mat binary = padded(cv::Rect(1, 1, w, h));
  if (o.adaptiveBlockSize % 2 == 1 && o.adaptiveBlockSize > 1 && o.adaptiveBlockSize <= kMostFloatBlock &&
      smoothedGrey.type() == CV_8UC1) {
    std::vector<int> sums;
    LocalThreshold(smoothedGrey, o.adaptiveBlockSize, o.adaptiveOffset, &sums, &binary);
  } else {
    cv::adaptiveThreshold(smoothedGrey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV,
                          o.adaptiveBlockSize, o.adaptiveOffset);
  }
  CV_Assert(binary.data == padded.ptr(1) + 1);

  // 2. Every border of every component, as dense chains, in the order
  //    cv::findContours(RETR_LIST, CHAIN_APPROX_NONE) lists them: the
  //    tracing of the bordered buffer, points moved back by the border.
  //    Only chains long enough to be kept are copied out of its storage.
  cv::MemStorage storage(cvCreateMemStorage());
  CvMat image = cvMat(padded);
  CvSeq* first = nullptr;
  cvFindContours(&image, storage, &first, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_NONE, cvPoint(-1, -1));
  std::vector<std::vector<cv::Point>> all;
  std::vector<CvSeq*> chains;
  if (first != nullptr) {
    const cv::Seq<CvSeq*> tree(cvTreeToNodeSeq(first, sizeof(CvSeq), storage));
    for (cv::SeqIterator<CvSeq*> it = tree.begin(); it != tree.end(); ++it) chains.push_back(*it);
  }

  // 3. Size, area and span filters.
  const int maxW = static_cast<int>(o.maxSpanFraction * smoothedGrey.cols);
  const int maxH = static_cast<int>(o.maxSpanFraction * smoothedGrey.rows);
  std::vector<Candidate> candidates;
  for (CvSeq* chain : chains) {
    if (chain->total < o.minPoints) continue;
    std::vector<cv::Point> c(static_cast<size_t>(chain->total));
    cvCvtSeqToArray(chain, c.data());
    const cv::Rect box = cv::boundingRect(c);
    if (box.width >= maxW || box.height >= maxH) continue;
    if (cv::contourArea(c) < o.minArea) continue;
    candidates.push_back(Candidate{all.size(), box, c.size()});
    all.push_back(std::move(c));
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
