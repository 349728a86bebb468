// First base pair search: for one strong feature of the first frame, the
// features of the second frame that may be the same object. Barcode
// descriptors pair by barcode identity, other contours by size, shape ratios,
// orientation and Hu distance, line corners by corner geometry.

#include <algorithm>
#include <cmath>

#include "foundation/QVAssert.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"

namespace quenvale {

namespace {

// Returns null when the contour carries no usable index; callers treat null as "no barcode", not
// as an error. The negative test comes first because a negative int cast to size_t would turn into
// a huge value. The pointer reaches into the frame's own vector, so it must not outlive a change
// to that list.
const BarcodeInfo* BarcodeOf(const InfoOfImg& info, int index) {
  if (index < 0 || size_t(index) >= info.m_successBarcodes.size()) return nullptr;
  return &info.m_successBarcodes[index];
}

// Two absent barcodes do not count as the same one: both pointers must be set before anything is
// compared.
bool SameBarcode(const BarcodeInfo* a, const BarcodeInfo* b) {
  return a && b && a->bytesLength == b->bytesLength && IsSameBarcode(*a, *b);
}

void EnsureRotatedRect(InfoOfImg& info, ContourInfo& contour) {
  if (contour.isRotatedRectCalculated) return;
  const std::vector<cv::Point>& points = GetContourPoints(info, contour);
  // The calculated flag stays unset on this path, so a later call looks at the points again.
  if (points.empty()) return;  // a cut strip keeps the rectangle it was built with
  contour.rotatedRect = MinAreaRectOf(points, contour);
  contour.isRotatedRectCalculated = true;
}

double Aspect(const cv::RotatedRect& r) { return LargerOverSmaller(r.size.width, r.size.height); }

bool IsUncutEdge(const ContourInfo& c) { return c.isEdgeContour && !c.isCutContour; }

// Hu-distance limit of a base pair, by the first-frame perimeter: small
// outlines have noisy moments and would match anything with a loose limit.
double ShapeDistanceLimit(int perimeter) {
  // The bounds are exclusive, so a perimeter of 199 gets 0.3 and one of 200 already gets 0.7.
  if (perimeter < 50) return 0.1;
  if (perimeter < 100) return 0.2;
  if (perimeter < 200) return 0.3;
  if (perimeter < 400) return 0.7;
  if (perimeter < 800) return 1.0;
  return 1.5;
}

// The index remembers the contour's place in the second frame's list, since sorting moves the
// records.
struct ShapeRecord {
  float score = 0.0f;
  int index = 0;
};

// Far above any real score: with ratios of 1 or more, the limits in FindShapeBase allow at most 30
// + 30 + 50 + 50 = 160. As a power of two it is stored exactly in a float.
constexpr float kIneligibleScore = 4294967296.0f;

// Every descriptor passing both the identity and the shape test is proposed, without ranking. The
// distances list stays empty for barcode bases, so it cannot be read in parallel with the
// candidates here.
int FindBarcodeBase(InfoOfImg& img1, int i1, InfoOfImg& img2, std::vector<MatchedContour>& candidates, int mode) {
  // Proposed from the second frame's last descriptor to its first.
  for (int i2 = int(img2.m_contourInfos.size()) - 1; i2 >= 0; --i2) {
    ContourInfo& c2 = img2.m_contourInfos[i2];
    ContourInfo& c1 = img1.m_contourInfos[i1];
    if (!c2.isFromBarcode || !IsSameBarcodeOfContours(img1, c1, img2, c2)) continue;
    bool strong = false;
    if (!IsSimilarBarcodeShapeOfContours(img1, c1, img2, c2, strong, mode)) continue;
    // With several accepted counterparts, c1 ends up with the flag of the last one tried, the one
    // with the lowest index.
    c1.isStrongShape = strong;
    c2.isStrongShape = strong;
    MarkContoursInsideMatchedPair(img1, i1, img2, i2);
    MatchedContour pair;
    pair.contourInfoIndexInImg1 = i1;
    pair.contourInfoIndexInImg2 = i2;
    pair.type = 1;
    candidates.push_back(pair);
  }
  return candidates.empty() ? -1 : 1;
}

// Cheap ratio tests narrow the second frame down, then Hu distance decides among the ten best.
// Candidates and distances grow together, entry for entry, ordered by ratio score and not by
// distance.
int FindShapeBase(InfoOfImg& img1, int i1, InfoOfImg& img2, std::vector<MatchedContour>& candidates,
                  std::vector<double>& distances) {
  // 1. Reference values of the first-frame contour.
  ContourInfo& c1 = img1.m_contourInfos[i1];
  EnsurePerimeterAndArea(img1, c1);
  // Both values are used as divisors or ratio terms below, so an empty outline cannot serve as a
  // base.
  if (c1.area <= 0 || c1.perimeter <= 0) return -1;
  const float p1 = float(c1.perimeter);
  // Compactness relative to a square: side 10 gives 40 / (4 * 10) = 1, while a 10 by 40 rectangle
  // gives 100 / (4 * 20) = 1.25.
  const float k1 = p1 / (4.0f * std::sqrt(float(c1.area)));
  EnsureRotatedRect(img1, c1);
  const double a1 = Aspect(c1.rotatedRect);
  const double r1 = double(c1.rotatedRect.size.width) * c1.rotatedRect.size.height;
  EnsureContourMoments(GetContourPoints(img1, c1), c1);
  // Barcode and cut descriptors keep the angle they already hold.
  if (c1.contourID != kBarcodeContourID && c1.contourID != kCutContourID) {
    CalcContourAngle(GetContourPoints(img1, c1), c1);
  }
  const double limit = ShapeDistanceLimit(c1.perimeter);
  // 2. Score every second-frame contour by its ratios.
  std::vector<ShapeRecord> records(img2.m_contourInfos.size());
  for (size_t i = 0; i < img2.m_contourInfos.size(); ++i) {
    ContourInfo& c2 = img2.m_contourInfos[i];
    // Preset as ineligible, so each continue below leaves a record that sorts to the end.
    records[i] = {kIneligibleScore, int(i)};
    if (c2.isInsideOtherContour || IsUncutEdge(c2) || c2.isFromBarcode) continue;
    EnsurePerimeterAndArea(img2, c2);
    const double pr = LargerOverSmaller(p1, c2.perimeter);
    // The negated form also rejects a NaN ratio, which a plain "greater than" test would let
    // through.
    if (!(pr <= 1.3)) continue;
    const double ar = LargerOverSmaller(c1.area, c2.area);
    if (!(ar <= 1.3)) continue;
    const float k2 = float(c2.perimeter) / (4.0f * std::sqrt(float(c2.area)));
    const double kr = LargerOverSmaller(k1, k2);
    if (!(kr <= 1.5)) continue;
    EnsureRotatedRect(img2, c2);
    const double aspect = LargerOverSmaller(a1, Aspect(c2.rotatedRect));
    if (!(aspect <= 1.5)) continue;
    if (!(LargerOverSmaller(r1, double(c2.rotatedRect.size.width) * c2.rotatedRect.size.height) <= 1.5)) continue;
    QV_ASSERT(c2.contourID != kBarcodeContourID, "FeatureOperation");
    if (c2.contourID != kCutContourID) CalcContourAngle(GetContourPoints(img2, c2), c2);
    // Nearly square outlines have no stable orientation.
    if (!(std::abs(k1 - 1) < 0.08f && std::abs(k2 - 1) < 0.08f)) {
      // Orientations repeat every 180 degrees: 5 and 175 differ by 170, which folds to 10 and
      // passes.
      double d = std::abs(double(c1.angle) - c2.angle);
      if (d > 90) d = 180 - d;
      if (d > 50) continue;
    }
    // Sum of the deviations in percent: ratios of 1.1, 1.2, 1.0 and 1.3 give 10 + 20 + 0 + 30 =
    // 60. Rectangle area and orientation only filter; they do not rank.
    records[i].score = float((std::abs(pr - 1) + std::abs(ar - 1) + std::abs(kr - 1) + std::abs(aspect - 1)) * 100);
  }
  // Stability keeps equal scores in list order, so the choice of the ten is repeatable.
  std::stable_sort(records.begin(), records.end(),
                   [](const ShapeRecord& a, const ShapeRecord& b) { return a.score < b.score; });
  // 3. The ten best by Hu distance.
  const size_t tested = std::min<size_t>(records.size(), 10);
  for (size_t r = 0; r < tested; ++r) {
    // The list is sorted, so nothing after the first ineligible record can qualify.
    if (std::abs(records[r].score - kIneligibleScore) < 0.1f) break;
    ContourInfo& c2 = img2.m_contourInfos[records[r].index];
    // A contour rejected here or by distance still uses up one of the ten places; no eleventh
    // record moves up.
    if (AreDifferentQrCodes(img1, c1, img2, c2)) continue;
    EnsureContourMoments(GetContourPoints(img2, c2), c2);
    const double d = CalcShapeDistance(c1.huMoments, c2.huMoments, 3);
    if (!(d < limit)) continue;
    MatchedContour pair;
    pair.contourInfoIndexInImg1 = i1;
    pair.contourInfoIndexInImg2 = records[r].index;
    pair.type = 1;
    pair.score = float(d);
    candidates.push_back(pair);
    distances.push_back(d);
  }
  return candidates.empty() ? -1 : 1;
}

// Corners are proposed in list order, unsorted, with the closeness only in the pair's score (lower
// is closer). The distances list stays empty.
int FindCornerBase(InfoOfImg& img1, int i1, InfoOfImg& img2, std::vector<MatchedContour>& candidates) {
  const LineCornerInfo& k1 = img1.m_lineCornerInfos[i1];
  for (size_t i = 0; i < img2.m_lineCornerInfos.size(); ++i) {
    const LineCornerInfo& k2 = img2.m_lineCornerInfos[i];
    const double da = std::abs(double(k1.angleBetween) - k2.angleBetween);
    if (!(da <= 5.5)) continue;
    double db = std::abs(double(k1.bisectorAngle) - k2.bisectorAngle);
    // Bisectors are full directions, so they wrap at 360: 350 and 10 differ by 20.
    if (db > 180) db = 360 - db;
    if (!(db <= 60)) continue;
    const double t = std::min(k1.size, k2.size) / double(std::max(k1.size, k2.size));
    if (!(t >= 0.5)) continue;
    // Sides are compared A with A and B with B; a corner whose sides are stored the other way
    // round is not tried swapped.
    const double dA = std::abs(double(k1.sideA.distanceToCrossing) - k2.sideA.distanceToCrossing);
    const double dB = std::abs(double(k1.sideB.distanceToCrossing) - k2.sideB.distanceToCrossing);
    if (!(dA <= 15) || !(dB <= 15)) continue;
    MatchedContour pair;
    pair.contourInfoIndexInImg1 = i1;
    pair.contourInfoIndexInImg2 = int(i);
    pair.type = 2;
    // With t = 0.75, da = 2, dA + dB = 10 and db = 40 the score is 2 + 2 + 1 + 1 = 6.
    pair.score = float((1 - t) * 8 + da + (dA + dB) * 0.1 + (db > 30 ? 1 : 0));
    candidates.push_back(pair);
  }
  return candidates.empty() ? -1 : 1;
}

}  // namespace

bool IsSameBarcodeOfContours(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2,
                             const ContourInfo& c2) {
  return SameBarcode(BarcodeOf(img1, c1.barcodeIndex), BarcodeOf(img2, c2.barcodeIndex));
}

// True also when both contours are flagged as inside a QR code but one index resolves to no
// barcode, because SameBarcode fails on null.
bool AreDifferentQrCodes(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2, const ContourInfo& c2) {
  if (!c1.isInQRCode || !c2.isInQRCode) return false;
  return !SameBarcode(BarcodeOf(img1, c1.qrCodeIndex), BarcodeOf(img2, c2.qrCodeIndex));
}

bool IsSimilarBarcodeShapeOfContours(const InfoOfImg& img1, const ContourInfo& c1, const InfoOfImg& img2,
                                     const ContourInfo& c2, bool& isStrong, int mode) {
  const BarcodeInfo* a = BarcodeOf(img1, c1.barcodeIndex);
  const BarcodeInfo* b = BarcodeOf(img2, c2.barcodeIndex);
  // Reset before the lookup result is used, so the caller never reads a stale value when a barcode
  // is absent.
  isStrong = false;
  return a && b && IsSimilarBarcodeShape(*a, *b, isStrong, mode);
}

void AlignBarcodeCorners(ContourInfo& contour, const ContourInfo& reference) {
  AdjustMatchedBarcodeVertexOrder(reference.corners, contour.corners);
}

// Zero stands for "not yet computed". The area is truncated to int, so an outline enclosing less
// than one unit stays at 0, and callers reject it before dividing.
void EnsurePerimeterAndArea(InfoOfImg& info, ContourInfo& contour) {
  const std::vector<cv::Point>& points = GetContourPoints(info, contour);
  if (contour.perimeter == 0) contour.perimeter = int(points.size());
  if (contour.area == 0) contour.area = int(CalcContourArea(points));
}

// Makes width the longer side so that sides can be compared directly between frames. Only the size
// is swapped; the rectangle's angle stays as it was. A repeated call changes nothing.
void EnsureOrderedRotatedRect(InfoOfImg& info, ContourInfo& contour) {
  EnsureRotatedRect(info, contour);
  cv::Size2f& size = contour.rotatedRect.size;
  if (size.width < size.height) {
    // The shorter side loses its fraction when swapped: 12.7 by 30.2 becomes 30.2 by 12.
    const float shorter = std::trunc(size.width);
    size.width = size.height;
    size.height = shorter;
  }
}

int FindFisrtBaseContour(InfoOfImg& img1, const PriorityInfo& priorityInfo, InfoOfImg& img2,
                         std::vector<MatchedContour>& candidates, std::vector<double>& distances, int mode) {
  const int i1 = priorityInfo.index;
  if (priorityInfo.type == 1) {
    // Rejected before the lists are cleared: on this return, and for an uncut edge contour, the
    // caller's earlier candidates are still in place, so the return value must be checked first.
    if (i1 < 0 || size_t(i1) >= img1.m_contourInfos.size()) return -1;
    // 1. An edge contour that was not cut shows only part of its object.
    if (IsUncutEdge(img1.m_contourInfos[i1])) return -1;
    // 2. Start empty.
    candidates.clear();
    distances.clear();
    // 3, 4. Barcodes by identity, other contours by shape.
    if (img1.m_contourInfos[i1].isFromBarcode) return FindBarcodeBase(img1, i1, img2, candidates, mode);
    return FindShapeBase(img1, i1, img2, candidates, distances);
  }
  if (priorityInfo.type == 2) {
    if (i1 < 0 || size_t(i1) >= img1.m_lineCornerInfos.size()) return -1;
    candidates.clear();
    distances.clear();
    return FindCornerBase(img1, i1, img2, candidates);
  }
  // Any other type, line pairs (3) included, cannot start a match and leaves the outputs
  // untouched.
  return -1;
}

}  // namespace quenvale
