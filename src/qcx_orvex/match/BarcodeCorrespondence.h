#pragma once
// Barcode-level correspondence between frames: the tests the matchers and the
// mosaic mapping share (same barcode, similar quad shape, corners close,
// corner order of a matched pair), the correspondence search that scores a
// warp between two frames by pairing their barcodes and derives at most one
// candidate warp from the pairs, and the alignment of a segment's barcode
// quads to the barcodes of a frame.
//
// Everything runs on the caller's thread and touches only its arguments;
// the search also writes the unmatched marks into the second frame's
// m_successBarcodes (the caller holds both frames for the call).

#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QVMatrix.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// ---- barcode-level tests ---------------------------------------------------

// Same format bits and the same first a.bytesLength bytes (both records with
// bytes) or characters (otherwise). The lengths themselves are not compared
// (callers compare bytesLength first), but a b holding fewer bytes or
// characters than that is not the same: nothing is read past b's data.
bool IsSameBarcode(const BarcodeInfo& a, const BarcodeInfo& b);

// Whether the two quads have a similar size and aspect. Side lengths
// s0 = |P1P2|, s1 = |P2P3|, s2 = |P3P4|, s3 = |P4P1| (truncated); the size
// ratio of s0*s1 must stay within 1.7 (mode 1 ignores the size) and the
// aspect ratios within 0.86 of each other. `strong` is set to true on entry;
// on a similar result it tells whether the aspects agree within 0.92 and
// each quad's opposite sides within 0.9. A quad with a zero side is not
// similar.
bool IsSimilarBarcodeShape(const BarcodeInfo& a, const BarcodeInfo& b, bool& strong, int mode);

// Whether the corners of two quads (integer corners against warped float
// corners, in the same order) lie close: 7 or 8 of the eight coordinate
// differences strictly below their tolerance, or exactly 6 when at least 7
// lie strictly below 1.5 times it.
bool IsBarcodeCornersClose(const cv::Point corners[4], const cv::Point2f warped[4], int toleranceX, int toleranceY);

// Rotates the corner order of `quad` so that its first edge faces the way the
// reference's first edge does (directions from the quad centre to the first
// edge's midpoint, whole degrees): by one place when it is turned by more than
// 45 and up to 135 degrees, by two up to 225, by three up to 315. Returns
// whether the corners were rewritten; the caller writes the debug-trace line
// kAdjustedVertexOrderTrace then (the trace switch lives with the engine).
bool AdjustMatchedBarcodeVertexOrder(const cv::Point reference[4], cv::Point quad[4]);
constexpr const char* kAdjustedVertexOrderTrace = "one matched barcode has different points array (has been adjusted) \n";

// For each barcode X of `barcodes`: the first entry of `zones`, then the first
// entry of `decoded`, whose quad times `factor` (truncated) overlaps X's
// original quad with a similar area replaces X's quad, so a decoded match
// wins over a zone match. Typically a segment's barcodes against a frame's
// m_successBarcodes (decoded) and m_failedBarcodes (zones).
void AlignOverlappedBarcodeQuads(std::vector<BarcodeInfo>& barcodes, const std::vector<BarcodeInfo>& decoded,
                                 const std::vector<BarcodeInfo>& zones, float factor);

// ---- correspondence search -------------------------------------------------

// A first-frame barcode near a warped second-frame barcode without
// overlapping it.
struct NearbyBarcode {
  float distance = 0.0f;  // between quad centres, frame pixels
  int index = -1;         // into the first frame's list (decoded, then zones)
  int reserved = 0;
};

// The partner found for one decoded barcode of the second frame.
struct BarcodeCorrespondence {
  // 100 for a corner match, else the intersection in percent of the
  // partner's area; 0 for a partner chosen by distance only.
  int overlap = 0;
  int partnerIndex = -1;  // into the first frame's list; -1 none
  int isNearestOnly = 0;  // 1: partner chosen by distance
  std::vector<NearbyBarcode> nearbyBarcodes;
  float partnerDistance = 1023.0f;  // frame pixels; 1023 when none is left
  int barcodeIndex = 0;             // into the second frame's m_successBarcodes
  int angleDifference = 0;          // first edges, degrees 0..90
  uint8_t isOutsideFrame = 0;       // a warped corner lies outside the first frame
};

// The evaluation of one warp.
struct BarcodeCorrespondenceSet {
  int meanOverlap = 0;  // -1, -2 or 0 in the early exits
  int highOverlapCount = 0;  // overlap > 94
  int lowOverlapCount = 0;   // overlap < 50
  int tiltedCount = 0;       // angleDifference > 5
  std::vector<int> unmatchedBarcodeIndexes;
  double overlapDeviation = 0.0;
  std::vector<BarcodeCorrespondence> correspondences;
};

// Statuses of CalcWarpMatCandidatesFromBarcodes.
constexpr int kBarcodeSearchDone = 1;
constexpr int kTooFewDecodedBarcodes = -1;  // second frame below 4 decoded barcodes
constexpr int kTooFewMatchedBarcodes = -2;  // below 4 barcodes matched
constexpr int kNoCandidateWarp = -3;        // mode 0: scored, but no candidate warp made
constexpr int kNoWarpToScore = -5;          // mode 1 without a usable second warp

// Scores a warp between two frames by pairing the decoded barcodes of the
// second frame (warped into the first) with the decoded barcodes and zones of
// the first, in frame pixels (quads times each frame's m_scale).
//  - mode 0 evaluates warps[0] and may append one candidate warp (3x3 CV_64F,
//    second frame -> first) derived from the barcode pairs;
//  - mode 1 evaluates warps[1] (the candidate mode 0 appended).
// Appends one set (and on a score, one score: lower is better) per call; marks
// the unmatched barcodes of the second frame (hasCorrespondenceGroup,
// correspondenceGroup), which is the only change to either frame.
// `functionalMode` is the engine's m_functionalMode (or 1): with 0, barcodes
// warped outside the first frame stay unmatched and three pairs suffice for a
// candidate. Returns one of the statuses above.
int CalcWarpMatCandidatesFromBarcodes(std::vector<std::unique_ptr<QVMatrix>>& warps, std::vector<double>& scores,
                                      std::vector<BarcodeCorrespondenceSet>& sets, const InfoOfImg& first,
                                      InfoOfImg& second, int mode, int functionalMode);

}  // namespace quenvale
