#include "qcx_orvex/match/BarcodeCorrespondence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <array>
#include <climits>
#include <cstring>

#include "foundation/QVRounding.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

// Side lengths |P1P2|, |P2P3|, |P3P4|, |P4P1| of a barcode quad, truncated.
void GetQuadSides(const cv::Point quad[4], int sides[4]) {
  for (int i = 0; i < 4; ++i) {
    const cv::Point d = quad[(i + 1) % 4] - quad[i];
    sides[i] = static_cast<int>(std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y));
  }
}

// min / max of two positive lengths.
float LengthRatio(int a, int b) {
  return static_cast<float>(std::min(a, b)) / static_cast<float>(std::max(a, b));
}

// Direction from the quad centre to its first edge's midpoint, whole degrees
// 0..359 (integer midpoint and centre).
int FirstEdgeDirection(const cv::Point quad[4]) {
  const int mx = (quad[0].x + quad[1].x) / 2, my = (quad[0].y + quad[1].y) / 2;
  const int cx = (quad[0].x + quad[1].x + quad[2].x + quad[3].x) / 4;
  const int cy = (quad[0].y + quad[1].y + quad[2].y + quad[3].y) / 4;
  int degrees = static_cast<int>(std::atan2(double(my - cy), double(mx - cx)) * 180.0 / 3.141592654);
  if (degrees < 0) degrees += 360;
  return degrees;
}

void QuadToInts(const cv::Point quad[4], int out[8]) {
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = quad[i].x;
    out[2 * i + 1] = quad[i].y;
  }
}

// ---- correspondence search helpers ----

// A barcode list in frame pixels: every quad coordinate times the frame's
// scale divisor.
void AppendScaled(const std::vector<BarcodeInfo>& list, int scale, std::vector<BarcodeInfo>& out) {
  for (const BarcodeInfo& b : list) {
    out.push_back(b);
    if (scale == 1) continue;
    for (cv::Point& p : out.back().quad) p = {SaturateToInt(int64_t(p.x) * scale), SaturateToInt(int64_t(p.y) * scale)};
  }
}

// Takes an entry of the working copy out of further matching.
void Consume(BarcodeInfo& entry, bool keepLength) {
  for (cv::Point& p : entry.quad) p = {0, 0};
  entry.bytes.Clear();
  if (!keepLength) entry.bytesLength = 0;
}

int QuadArea(const cv::Point quad[4]) {
  QV_Quad q(quad);
  return q.GetArea();
}

double IntersectionArea(const cv::Point a[4], const cv::Point b[4]) {
  cv::Point pa[5], pb[5];
  std::copy(a, a + 4, pa);
  std::copy(b, b + 4, pb);
  return CalcQuadIntersectionArea(pa, pb);
}

// Angle between the first edges in direction mode, folded to 0..90.
int FirstEdgeAngleDifference(const cv::Point a[4], const cv::Point b[4]) {
  QV_LineSegmentEnhanced ea(a[0], a[1]), eb(b[0], b[1]);
  const int d = ea.CalcAngleDifference(eb, 180);
  return d > 90 ? 180 - d : d;
}

cv::Point2f QuadCenter2f(const cv::Point quad[4]) {
  int ints[8];
  QuadToInts(quad, ints);
  return GetQuadCenter2f(ints);
}

// Weight of the coverage percentage c of the matched barcodes' box.
double CoverageWeight(int c) {
  return c > 50 ? 2.0 * c - 0.01 * c * c : 0.02 * c * c;
}

// A 3x3 CV_64F copy of a 2x3 or 3x3 warp.
std::unique_ptr<QVMatrix> ToWarp3x3(const cv::Mat& m) {
  cv::Mat full = cv::Mat::eye(3, 3, CV_64F);
  m.convertTo(full.rowRange(0, m.rows), CV_64F);
  return std::make_unique<QVMatrix>(full);
}

struct PointPair {
  cv::Point2f second, first;  // second-frame point, its first-frame partner (frame pixels)
};

std::vector<cv::Point2f> SecondPoints(const std::vector<PointPair>& pairs) {
  std::vector<cv::Point2f> out;
  out.reserve(pairs.size());
  for (const PointPair& p : pairs) out.push_back(p.second);
  return out;
}

}  // namespace

bool IsSameBarcode(const BarcodeInfo& a, const BarcodeInfo& b) {
  if (a.format != b.format || a.format_2 != b.format_2) return false;
  const int32_t n = a.bytesLength;
  if (n <= 0) return true;
  const unsigned char* bytesA = a.Bytes();
  const unsigned char* bytesB = b.Bytes();
  if (bytesA != nullptr && bytesB != nullptr) {
    if (b.bytesLength < n) return false;
    return std::memcmp(bytesA, bytesB, static_cast<size_t>(n)) == 0;
  }
  // Texts: the first n characters of each, a shorter text counting as its
  // whole self, so a text shorter than the other's prefix never matches it.
  const size_t count = static_cast<size_t>(n);
  return a.text.compare(0, count, b.text, 0, count) == 0;
}

bool IsSimilarBarcodeShape(const BarcodeInfo& a, const BarcodeInfo& b, bool& strong, int mode) {
  strong = true;
  int sa[4], sb[4];
  GetQuadSides(a.quad, sa);
  GetQuadSides(b.quad, sb);
  for (int i = 0; i < 4; ++i) {
    if (sa[i] <= 0 || sb[i] <= 0) return false;  // a degenerate quad has no shape
  }
  // Size ratio of the two quads' first-two-side products.
  const float productA = static_cast<float>(sa[0]) * static_cast<float>(sa[1]);
  const float productB = static_cast<float>(sb[0]) * static_cast<float>(sb[1]);
  const float q = mode == 1 ? 1.0f : std::max(productA, productB) / std::min(productA, productB);
  // Aspect of each quad, long side over short side as A has them.
  float u, v;
  if (sa[1] < sa[0]) {
    u = static_cast<float>(sa[0]) / static_cast<float>(sa[1]);
    v = static_cast<float>(sb[0]) / static_cast<float>(sb[1]);
  } else {
    u = static_cast<float>(sa[1]) / static_cast<float>(sa[0]);
    v = static_cast<float>(sb[1]) / static_cast<float>(sb[0]);
  }
  const float r = std::min(u, v) / std::max(u, v);
  if (!(r >= 0.86f && q <= 1.7f)) return false;
  strong = r >= 0.92f && LengthRatio(sa[0], sa[2]) >= 0.9f && LengthRatio(sa[1], sa[3]) >= 0.9f &&
           LengthRatio(sb[0], sb[2]) >= 0.9f && LengthRatio(sb[1], sb[3]) >= 0.9f;
  return true;
}

bool IsBarcodeCornersClose(const cv::Point corners[4], const cv::Point2f warped[4], int toleranceX, int toleranceY) {
  int below = 0, belowWide = 0;
  for (int i = 0; i < 4; ++i) {
    const float dx = std::fabs(static_cast<float>(corners[i].x) - warped[i].x);
    const float dy = std::fabs(static_cast<float>(corners[i].y) - warped[i].y);
    below += (dx < toleranceX) + (dy < toleranceY);
    belowWide += (dx < 1.5f * toleranceX) + (dy < 1.5f * toleranceY);
  }
  if (below >= 7) return true;
  return below == 6 && belowWide >= 7;
}

bool AdjustMatchedBarcodeVertexOrder(const cv::Point reference[4], cv::Point quad[4]) {
  const int d = ((FirstEdgeDirection(quad) - FirstEdgeDirection(reference)) % 360 + 360) % 360;
  int shift = 0;  // new corner i = old corner (i + shift) mod 4
  if (d > 45 && d <= 135) {
    shift = 3;
  } else if (d > 135 && d <= 225) {
    shift = 2;
  } else if (d > 225 && d <= 315) {
    shift = 1;
  } else {
    return false;
  }
  cv::Point old[4];
  std::copy(quad, quad + 4, old);
  for (int i = 0; i < 4; ++i) quad[i] = old[(i + shift) % 4];
  return true;
}

void AlignOverlappedBarcodeQuads(std::vector<BarcodeInfo>& barcodes, const std::vector<BarcodeInfo>& decoded,
                                 const std::vector<BarcodeInfo>& zones, float factor) {
  // The scaled quad of the first entry overlapping `original`, if any.
  auto findIn = [factor](const std::vector<BarcodeInfo>& list, const cv::Point original[4], cv::Point out[4]) {
    for (const BarcodeInfo& entry : list) {
      int scaled[8];
      for (int i = 0; i < 4; ++i) {
        scaled[2 * i] = SaturateToInt(static_cast<double>(static_cast<float>(entry.quad[i].x) * factor));
        scaled[2 * i + 1] = SaturateToInt(static_cast<double>(static_cast<float>(entry.quad[i].y) * factor));
      }
      if (!IsQuadsOverlappedWithSimilarArea(scaled, original)) continue;
      for (int i = 0; i < 4; ++i) out[i] = {scaled[2 * i], scaled[2 * i + 1]};
      return true;
    }
    return false;
  };
  for (BarcodeInfo& x : barcodes) {
    cv::Point original[4];
    std::copy(x.quad, x.quad + 4, original);
    findIn(zones, original, x.quad);
    findIn(decoded, original, x.quad);
  }
}

// ---- correspondence search ------------------------------------------------

namespace {

// The working state of one evaluation, in frame pixels.
struct BarcodeSearch {
  std::vector<BarcodeInfo> f1;        // first frame: decoded, then zones; consumed entries zeroed
  std::vector<BarcodeInfo> f1Intact;  // the same before any entry was consumed
  size_t decodedCount1 = 0;           // f1 entries below this are decoded barcodes
  std::vector<BarcodeInfo> f2;        // second frame's decoded barcodes
  std::vector<std::array<cv::Point2f, 4>> warped;  // f2 corners carried into the first frame
  std::vector<BarcodeCorrespondence> records;
  int w1 = 0, h1 = 0;
};

bool IsZone(const BarcodeSearch& s, int index) { return index >= static_cast<int>(s.decodedCount1); }

// Pairs the second-frame barcode i with an entry of the first frame.
void PairBarcode(BarcodeSearch& s, size_t i, int mode, int functionalMode) {
  const BarcodeInfo& b = s.f2[i];
  BarcodeCorrespondence& r = s.records[i];
  const cv::Point2f* warped = s.warped[i].data();
  // 1.-2. Corners outside the first frame.
  cv::Point quad[4];
  for (int k = 0; k < 4; ++k) {
    quad[k] = ConvertPoint2fToPoint(warped[k]);
    if (quad[k].x > s.w1 || quad[k].x < 0 || quad[k].y > s.h1 || quad[k].y < 0) r.isOutsideFrame = 1;
  }
  if (r.isOutsideFrame && functionalMode == 0) return;
  // 3. Box and tolerances of the warped quad.
  int box[4];
  GetBoundingBoxOfQuad2f(warped, box);
  const int w = box[1] - box[0], h = box[3] - box[2];
  const int tx = std::max(1, w / 20), ty = std::max(1, h / 20);
  const int warpedArea = QuadArea(quad);

  // 4. Text pass.
  bool handledByText = false;
  for (size_t e = 0; e < s.f1.size(); ++e) {
    BarcodeInfo& entry = s.f1[e];
    if (entry.bytesLength <= 0 || entry.bytesLength != b.bytesLength) continue;
    if (!IsSameBarcode(entry, b) || entry.format != b.format || entry.format_2 != b.format_2) continue;
    handledByText = true;
    if (IsBarcodeCornersClose(entry.quad, warped, tx, ty)) {
      r.overlap = 100;
      r.partnerIndex = static_cast<int>(e);
      Consume(entry, false);
      continue;
    }
    const int areaE = QuadArea(entry.quad);
    if (mode == 1) {
      const double larger = std::max(areaE, warpedArea), smaller = std::min(areaE, warpedArea);
      if (areaE == 0 || warpedArea == 0 || larger > 1.5 * smaller) continue;
    }
    const int overlapArea = SaturateToInt(IntersectionArea(quad, entry.quad));
    if (overlapArea <= 10 || areaE <= 0) {
      handledByText = false;
      continue;
    }
    r.overlap = SaturateToInt(int64_t(overlapArea) * 100 / areaE);
    r.partnerIndex = static_cast<int>(e);
    r.angleDifference = FirstEdgeAngleDifference(quad, entry.quad);
    Consume(entry, false);
  }
  if (handledByText) return;

  // 5. Geometric pass inside a window of the box's own size around it.
  float limit = 3.0f * static_cast<float>(std::max(w, h));
  const int winX0 = std::max(0, box[0] - w), winX1 = std::min(box[1] + w, s.w1);
  const int winY0 = std::max(0, box[2] - h), winY1 = std::min(box[3] + h, s.h1);
  int best = 0, bestEntry = -1, bestAngle = 0, nearest = -1;
  const cv::Point centre = QV_Quad(quad).GetCenter();
  for (size_t e = 0; e < s.f1.size(); ++e) {
    BarcodeInfo& entry = s.f1[e];
    const bool sameFormat = entry.format == b.format && entry.format_2 == b.format_2;
    if (!sameFormat && entry.bytesLength > 0) continue;
    int inside = 0;
    for (const cv::Point& p : entry.quad) inside += p.x > winX0 && p.x < winX1 && p.y > winY0 && p.y < winY1;
    if (inside < 2) continue;
    if (IsBarcodeCornersClose(entry.quad, warped, tx, ty)) {
      r.overlap = 100;
      r.partnerIndex = static_cast<int>(e);
      Consume(entry, true);
      break;
    }
    const double overlapArea = IntersectionArea(quad, entry.quad);
    const int areaE = QuadArea(entry.quad);
    if (overlapArea > 0.1 * areaE && areaE > 0) {
      const int p = SaturateToInt(overlapArea * 100.0 / areaE);
      if (p > best) {
        best = p;
        bestEntry = static_cast<int>(e);
        bestAngle = FirstEdgeAngleDifference(quad, entry.quad);
      }
    } else {
      const cv::Point c = QV_Quad(entry.quad).GetCenter();
      const float d = static_cast<float>(std::hypot(double(c.x) - centre.x, double(c.y) - centre.y));
      r.nearbyBarcodes.push_back({d, static_cast<int>(e), 0});
      if (d < limit) {
        nearest = static_cast<int>(e);
        limit = d;
      }
      r.partnerDistance = limit;
    }
  }
  if (r.partnerIndex != -1) return;
  if (bestEntry == -1) {
    r.overlap = 0;
    r.isNearestOnly = 1;
    r.partnerIndex = nearest;
    return;
  }
  r.overlap = IsZone(s, bestEntry) ? static_cast<int>(best * 0.95) : best;
  r.partnerIndex = bestEntry;
  r.angleDifference = bestAngle;
  if (best > 35) Consume(s.f1[bestEntry], false);
}

// A record chosen by distance gives way to another record that holds the same
// partner closer or by overlap: it moves on to its next nearest candidate.
void ResolveConflicts(std::vector<BarcodeCorrespondence>& records) {
  for (size_t j = 0; j < records.size(); ++j) {
    BarcodeCorrespondence& rj = records[j];
    if (rj.isNearestOnly != 1 || rj.nearbyBarcodes.empty()) continue;
    for (size_t k = 0; k < records.size(); ++k) {
      if (k == j) continue;
      const BarcodeCorrespondence& rk = records[k];
      if (rk.partnerIndex != rj.partnerIndex) continue;
      if (!(rj.partnerDistance > rk.partnerDistance || rk.isNearestOnly == 0)) continue;
      std::stable_sort(rj.nearbyBarcodes.begin(), rj.nearbyBarcodes.end(),
                       [](const NearbyBarcode& a, const NearbyBarcode& b) { return a.distance > b.distance; });
      rj.nearbyBarcodes.pop_back();
      if (rj.nearbyBarcodes.empty()) {
        rj.partnerDistance = 1023.0f;
        rj.partnerIndex = -1;
        break;
      }
      rj.partnerDistance = rj.nearbyBarcodes.back().distance;
      rj.partnerIndex = rj.nearbyBarcodes.back().index;
      k = static_cast<size_t>(-1);  // the scan starts again from the first record
    }
  }
}

// Scoring steps 1-3: fills the set; returns the mean of the per-record
// totals, or INT_MIN with fewer than 4 matched records.
int ScoreRecords(std::vector<BarcodeCorrespondence>& records, BarcodeCorrespondenceSet& set) {
  int64_t sum = 0, total = 0;
  int matched = 0;
  for (BarcodeCorrespondence& r : records) {
    if (r.overlap > 101 && r.partnerIndex != -1) r.overlap = 60;
    if (r.partnerIndex == -1 || r.overlap < 1) {
      set.unmatchedBarcodeIndexes.push_back(r.barcodeIndex);
      continue;
    }
    const int c = r.overlap;
    ++matched;
    sum += c;
    total += 5 * c - 150 - c * c / 40;
    set.highOverlapCount += c > 94;
    set.lowOverlapCount += c < 50;
    set.tiltedCount += r.angleDifference > 5;
  }
  if (matched < 4) return INT_MIN;
  set.meanOverlap = static_cast<int>(sum / matched);
  int64_t squares = 0;
  int k = 0;
  for (const BarcodeCorrespondence& r : records) {
    if (r.partnerIndex == -1 || r.overlap < 11 || r.overlap > 100) continue;
    squares += int64_t(r.overlap - set.meanOverlap) * (r.overlap - set.meanOverlap);
    ++k;
  }
  set.overlapDeviation = k == 0 ? 0.0 : std::sqrt(static_cast<double>(squares / k));
  set.correspondences = records;
  return static_cast<int>(total / matched);
}

// Coverage of the first frame's barcodes by the well-matched second-frame
// barcodes, as the weight P(c).
double MatchedCoverageWeight(const BarcodeSearch& s) {
  const cv::Point start = ConvertPoint2fToPoint(s.warped[0][0]);
  int b[4] = {start.x, start.x, start.y, start.y};  // minX, maxX, minY, maxY
  auto extend = [](int box[4], const cv::Point& p) {
    box[0] = std::min(box[0], p.x);
    box[1] = std::max(box[1], p.x);
    box[2] = std::min(box[2], p.y);
    box[3] = std::max(box[3], p.y);
  };
  for (size_t i = 0; i < s.records.size(); ++i) {
    if (s.records[i].overlap <= 40) continue;
    for (const cv::Point2f& p : s.warped[i]) extend(b, ConvertPoint2fToPoint(p));
  }
  int u[4] = {b[0], b[1], b[2], b[3]};
  for (const BarcodeInfo& entry : s.f1Intact) {
    for (const cv::Point& p : entry.quad) extend(u, p);
  }
  const int64_t areaU = int64_t(u[1] - u[0]) * (u[3] - u[2]);
  const int c = areaU == 0 ? 0 : static_cast<int>(int64_t(b[1] - b[0]) * (b[3] - b[2]) * 100 / areaU);
  return CoverageWeight(c);
}

// Candidate steps 3-7 (step 2 already applied): the warp from the anchor and
// well-spread barcode pairs, or null.
std::unique_ptr<QVMatrix> MakeCandidateWarp(BarcodeSearch& s, const BarcodeCorrespondenceSet& set, double weight,
                                            int functionalMode) {
  // 3. Anchor: a partner whose area agrees with the warped quad's but whose
  // overlap does not, near enough for the spread of the matches.
  int anchor = -1;
  for (size_t i = 0; i < s.records.size() && anchor == -1; ++i) {
    const BarcodeCorrespondence& r = s.records[i];
    if (r.partnerIndex == -1 || r.overlap > 100) continue;
    cv::Point quad[4];
    for (int k = 0; k < 4; ++k) quad[k] = ConvertPoint2fToPoint(s.warped[i][k]);
    const cv::Point* t = s.f1Intact[r.partnerIndex].quad;
    const int areaT = QuadArea(t), areaQ = QuadArea(quad);
    if (areaT <= 0) continue;
    const double v = areaQ * 100.0 / areaT;
    const double agreement = IsZone(s, r.partnerIndex) ? 0.8 * v : v;
    if (std::fabs(agreement - r.overlap) < 5) continue;
    const double reach = std::min(0.4 * std::min(s.w1, s.h1), 0.5 * std::sqrt(2.0 * areaQ));
    const cv::Point2f ct = QuadCenter2f(t), cq = QuadCenter2f(quad);
    const double ratio = std::hypot(double(ct.x) - cq.x, double(ct.y) - cq.y) / reach;
    const double penalty = ratio < 0.7 ? 0.0 : 200.0 * (ratio - 0.7) * (ratio - 0.7);
    if (weight + penalty < 80 || penalty < 0.0005) anchor = static_cast<int>(i);
  }
  if (anchor == -1) return nullptr;
  const PointPair anchorPair{QuadCenter2f(s.f2[anchor].quad),
                             QuadCenter2f(s.f1Intact[s.records[anchor].partnerIndex].quad)};

  // 4. Correspondence lists, records in reverse order.
  std::vector<PointPair> g, hList, sList;
  const int high = set.highOverlapCount >= 6 ? 94 : 90;
  for (size_t n = s.records.size(); n-- > 0;) {
    const BarcodeCorrespondence& r = s.records[n];
    if (r.isNearestOnly != 0 || r.partnerIndex == -1 || r.overlap <= 40) continue;
    const PointPair pair{QuadCenter2f(s.f2[n].quad), QuadCenter2f(s.f1Intact[r.partnerIndex].quad)};
    g.push_back(pair);
    if (r.overlap > high) hList.push_back(pair);
    if (r.overlap > 60) sList.push_back(pair);
  }

  // 5. Point choice around the anchor.
  const cv::Point2f centre = anchorPair.second;
  const std::vector<PointPair>* chosenFrom = nullptr;
  std::vector<PointPair> corners;
  std::vector<int> indexes;
  double area = 0.0;
  if (hList.size() >= 3) {
    chosenFrom = &hList;
  } else if (sList.size() >= 3) {
    chosenFrom = &sList;
  } else if (sList.size() == 2 && g.size() < 6) {
    // Two well-matched barcodes: their corners spread the warp instead.
    for (size_t n = s.records.size(); n-- > 0;) {
      const BarcodeCorrespondence& r = s.records[n];
      if (r.isNearestOnly != 0 || r.partnerIndex == -1 || r.overlap <= 60) continue;
      for (int k = 0; k < 4; ++k) {
        corners.push_back({ConvertPointToPoint2f(s.f2[n].quad[k]),
                           ConvertPointToPoint2f(s.f1Intact[r.partnerIndex].quad[k])});
      }
    }
    chosenFrom = &corners;
  }
  if (chosenFrom != nullptr) area = SelectWellSpreadQuad(SecondPoints(*chosenFrom), centre, indexes);
  // 6. Fall back on all good pairs.
  if (g.size() > 3 && (chosenFrom == nullptr || indexes[2] == -1)) {
    chosenFrom = &g;
    area = SelectWellSpreadQuad(SecondPoints(g), centre, indexes);
    if (indexes[2] == -1) area = CalcCenterTriangleAreas(SecondPoints(g), centre, indexes);
  }
  if (chosenFrom == nullptr) return nullptr;
  std::vector<cv::Point2f> from, to;
  for (int index : indexes) {
    if (index < 0) return nullptr;  // the choice found no well-spread pick
    from.push_back((*chosenFrom)[index].second);
    to.push_back((*chosenFrom)[index].first);
  }
  from.push_back(anchorPair.second);
  to.push_back(anchorPair.first);

  // 7. The warp, perspective only when the chosen points spread wide enough.
  const int k = static_cast<int>(from.size());
  if (k < functionalMode + 3) return nullptr;
  const bool wide = functionalMode != 0 || area >= 0.2 * s.w1 * s.h1;
  std::unique_ptr<QVMatrix> solved;
  if (k == 4 && wide) {
    solved.reset(CalcPerspectiveTransformMatrix(from, to));
  } else if (k == 3) {
    solved.reset(CalcAffineTransformMatrix(from, to));
  }
  if (!solved || solved->m_mat.empty() || !cv::checkRange(solved->m_mat)) return nullptr;
  return ToWarp3x3(solved->m_mat);
}

}  // namespace

int CalcWarpMatCandidatesFromBarcodes(std::vector<std::unique_ptr<QVMatrix>>& warps, std::vector<double>& scores,
                                      std::vector<BarcodeCorrespondenceSet>& sets, const InfoOfImg& first,
                                      InfoOfImg& second, int mode, int functionalMode) {
  // Start 1-2: enough barcodes, and the warp to evaluate.
  auto earlyExit = [&sets](int meanOverlap, int status) {
    BarcodeCorrespondenceSet set;
    set.meanOverlap = meanOverlap;
    sets.push_back(std::move(set));
    return status;
  };
  if (second.m_successBarcodes.size() < 4) return earlyExit(-1, kTooFewDecodedBarcodes);
  const size_t warpIndex = mode == 1 ? 1 : 0;
  if (warps.size() <= warpIndex || !warps[warpIndex]) return kNoWarpToScore;
  const QVMatrix& warp = *warps[warpIndex];
  if (warp.m_mat.type() != CV_64F || warp.m_mat.rows < 2 || warp.m_mat.cols != 3) return kNoWarpToScore;
  if (mode == 1) {
    const double last = warp.m_mat.rows == 3 ? warp.m_mat.at<double>(2, 2) : 1.0;
    if (warp.m_mat.at<double>(0, 0) == 0 && warp.m_mat.at<double>(1, 1) == 0 && last == 0) {
      return earlyExit(0, kNoWarpToScore);
    }
  }

  // Start 3: working copies in frame pixels, one record per decoded barcode.
  BarcodeSearch s;
  AppendScaled(first.m_successBarcodes, first.m_scale, s.f1);
  AppendScaled(first.m_failedBarcodes, first.m_scale, s.f1);
  s.f1Intact = s.f1;
  s.decodedCount1 = first.m_successBarcodes.size();
  AppendScaled(second.m_successBarcodes, second.m_scale, s.f2);
  s.w1 = first.m_width;
  s.h1 = first.m_height;
  s.records.resize(s.f2.size());
  s.warped.resize(s.f2.size());
  for (size_t i = 0; i < s.f2.size(); ++i) {
    s.records[i].barcodeIndex = static_cast<int>(i);
    for (int k = 0; k < 4; ++k) s.warped[i][k] = WarpPoint(warp, s.f2[i].quad[k]);
  }

  // Pairing, then conflicts between partners chosen by distance.
  for (size_t i = 0; i < s.f2.size(); ++i) PairBarcode(s, i, mode, functionalMode);
  ResolveConflicts(s.records);

  // Scoring.
  BarcodeCorrespondenceSet set;
  const int total = ScoreRecords(s.records, set);
  if (total == INT_MIN) return earlyExit(-2, kTooFewMatchedBarcodes);
  sets.push_back(set);
  const int group = std::max(set.meanOverlap, sets.front().meanOverlap);
  for (int index : set.unmatchedBarcodeIndexes) {
    BarcodeInfo& barcode = second.m_successBarcodes[static_cast<size_t>(index)];
    barcode.hasCorrespondenceGroup = true;
    barcode.correspondenceGroup = group;
  }
  scores.push_back(set.meanOverlap < 1 ? 200.0 + mode
                                       : set.overlapDeviation * set.overlapDeviation / 40.0 + (100 - total));
  if (mode == 1) return kBarcodeSearchDone;

  // Candidate step 2: partners chosen by distance lose them when far for the
  // barcode's size while the matches already cover much.
  const double weight = MatchedCoverageWeight(s);
  for (size_t i = 0; i < s.records.size(); ++i) {
    BarcodeCorrespondence& r = s.records[i];
    if (r.isNearestOnly != 1 || r.nearbyBarcodes.empty() || r.partnerIndex == -1 || r.overlap >= 5) continue;
    const double ratio = r.partnerDistance / (0.5 * std::sqrt(2.0 * QuadArea(s.f2[i].quad)));
    const double penalty = ratio < 0.7 ? 0.0 : 125.0 * (ratio - 0.7) * (ratio - 0.7);
    if (!(weight + penalty <= 95)) {
      r.partnerIndex = -1;
      r.partnerDistance = 1023.0f;
    }
  }
  std::unique_ptr<QVMatrix> candidate = MakeCandidateWarp(s, set, weight, functionalMode);
  if (!candidate) return kNoCandidateWarp;
  warps.push_back(std::move(candidate));
  return kBarcodeSearchDone;
}

}  // namespace quenvale
