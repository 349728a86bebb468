// Edge-contour cutting: a shape cut off by the frame border is cut down, in
// both frames of a pair, to a common strip away from the border, so that its
// two views can be paired like any other contour.
//
// The cuts append descriptors (and may replace the last ones), so
// descriptors are addressed by index throughout, never by reference across
// a cut.

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "foundation/QVRounding.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

constexpr double kPi = 3.141592653;
constexpr double kNoCut = -1.0;
constexpr double kCutFailed = 1000.0;
// Pieces shorter than this carry too little shape to compare.
constexpr size_t kMinPiecePoints = 20;

bool InRange(const std::vector<ContourInfo>& v, int i) { return i >= 0 && static_cast<size_t>(i) < v.size(); }

// larger / smaller of two positive values; +inf when either is not positive,
// so that every "ratio above a bound" test rejects the pair.
float RatioOfLarger(float a, float b) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  return lo > 0.0f ? hi / lo : FLT_MAX;
}

float SideRatio(const cv::RotatedRect& r) { return RatioOfLarger(r.size.width, r.size.height); }

// perimeter / (4 sqrt(area)): 1 for a square outline.
float Squareness(int perimeter, int area) {
  if (area <= 0) return FLT_MAX;
  return static_cast<float>(perimeter) / static_cast<float>(4 * std::sqrt(static_cast<double>(area)));
}

bool SpansFrame(const ContourInfo& c) {
  return (c.touchesLeft && c.touchesRight) || (c.touchesTop && c.touchesBottom);
}

bool IsBarcodePart(const ContourInfo& c) { return c.isFromBarcode || c.isInPDF417 || c.isInQRCode; }

// Fills perimeter and area of a contour descriptor when not known.
void CompleteSize(const std::vector<cv::Point>& points, ContourInfo& c) {
  if (c.perimeter == 0) c.perimeter = static_cast<int>(points.size());
  if (c.area == 0) c.area = SaturateToInt(CalcContourArea(points));
}

// Acceptance bound of the coarse pairing by the edge contour's length.
double PairingThreshold(int perimeter) {
  if (perimeter < 100) return 0.4;
  if (perimeter < 400) return 1.5;
  if (perimeter < 800) return 2.0;
  return 2.5;
}

// Acceptance bound of the cut pieces' distance by the piece's point count.
double PieceThreshold(size_t points) {
  if (points < 50) return 0.1;
  if (points < 100) return 0.2;
  if (points < 200) return 0.3;
  if (points < 400) return 0.6;
  if (points < 800) return 0.9;
  return 1.2;
}

struct CutWindow {
  int xLo, xHi, yLo, yHi;  // exclusive bounds, feature coordinates
};

struct CutSides {
  bool left, right, top, bottom;
};

// The strip of the contour farthest from the cut-off borders, cutW x cutH.
CutWindow MakeWindow(const InfoOfImg& frame, const ContourInfo& d, const CutSides& s, int cutW, int cutH) {
  CutWindow win{0, frame.FeatureWidth(), 0, frame.FeatureHeight()};
  const int minX = d.boundingBox[0], maxX = d.boundingBox[1], minY = d.boundingBox[2], maxY = d.boundingBox[3];
  if (s.left && !s.right) win.xLo = maxX - cutW;
  if (s.right && !s.left) {
    win.xLo = -1;
    win.xHi = minX + cutW;
  }
  if (s.top && !s.bottom) win.yLo = maxY - cutH;
  if (s.bottom && !s.top) {
    win.yLo = -1;
    win.yHi = minY + cutH;
  }
  return win;
}

// Points inside the window unchanged; the others clamped onto it, a run of
// clamped points along the window edge shrunk to its first point.
std::vector<cv::Point> CutPiece(const std::vector<cv::Point>& contour, const CutWindow& win) {
  std::vector<cv::Point> piece;
  piece.reserve(contour.size());
  for (size_t i = 0; i < contour.size(); ++i) {
    const cv::Point& p = contour[i];
    if (p.x > win.xLo && p.x < win.xHi && p.y > win.yLo && p.y < win.yHi) {
      piece.push_back(p);
      continue;
    }
    const cv::Point q(std::min(win.xHi, std::max(p.x, win.xLo)), std::min(win.yHi, std::max(p.y, win.yLo)));
    if (piece.empty()) {
      piece.push_back(q);
      continue;
    }
    const cv::Point& last = piece.back();
    bool keep = q.x != last.x && q.y != last.y;
    if (keep && i + 1 == contour.size()) keep = q.x != piece.front().x && q.y != piece.front().y;
    if (keep) piece.push_back(q);
  }
  return piece;
}

// Moments, centroid and area of a piece into a fresh descriptor; false when
// the piece is too small or its centroid lies on the frame's first rows or
// columns.
bool DescribePiece(const std::vector<cv::Point>& piece, ContourInfo& c) {
  c.area = SaturateToInt(CalcContourArea(piece));
  CalcContourCenterAccurate(piece, c);
  return c.area >= 5 && c.center_accurate.x >= 2 && c.center_accurate.y >= 2;
}

// The remaining fields of an accepted cut descriptor.
void CompleteCutDescriptor(const std::vector<cv::Point>& piece, const ContourInfo& source, ContourInfo& c) {
  c.contourID = kCutContourID;
  GetBoundingBoxOfContour(piece, c.boundingBox);
  c.isInQRCode = source.isInQRCode;
  c.qrCodeIndex = source.qrCodeIndex;
  c.isInPDF417 = source.isInPDF417;
  c.isEdgeContour = true;
  c.isCutContour = true;
  c.perimeter = static_cast<int>(piece.size());
  CalcContourAngle(piece, c);
  c.center_rough = c.center_accurate;
  c.isMomentsCalculated = true;
}

// What steps 4 to 10 of CutEdgeContoursInner find on the pieces of a cut.
struct PieceMeasures {
  bool failed = false;  // a test of steps 6 to 9 failed; the rest is not filled
  std::vector<cv::Point> pieceA, pieceB;
  ContourInfo ca, cb;     // area, moments and centre of each piece
  double distance = 0.0;  // Hu distance (method 2) of the pieces
};

// Steps 4 to 10 on contour a cut to window wa and contour b cut to wb: the
// pieces inside each frame's window, similar lengths, enough area with
// centroids off the first rows and columns, similar areas and roundness,
// then the shape distance.
void MeasurePieces(const std::vector<cv::Point>& a, const CutWindow& wa, const std::vector<cv::Point>& b,
                   const CutWindow& wb, PieceMeasures& m) {
  m.failed = true;
  // 4.-6. The pieces inside each frame's window.
  m.pieceA = CutPiece(a, wa);
  if (m.pieceA.size() < kMinPiecePoints) return;
  m.pieceB = CutPiece(b, wb);
  if (m.pieceB.size() < kMinPiecePoints) return;
  const size_t nA = m.pieceA.size(), nB = m.pieceB.size();
  // 7. Similar lengths.
  if (RatioOfLarger(static_cast<float>(nA), static_cast<float>(nB)) > 1.5f) return;
  // 8. Enough area, centroids off the first rows and columns.
  if (!DescribePiece(m.pieceA, m.ca) || !DescribePiece(m.pieceB, m.cb)) return;
  // 9. Similar areas and similar roundness (perimeter over that of a circle
  // of the same area).
  if (RatioOfLarger(static_cast<float>(m.ca.area), static_cast<float>(m.cb.area)) > 1.3f) return;
  const double rA = nA / (2 * std::sqrt(m.ca.area * kPi)), rB = nB / (2 * std::sqrt(m.cb.area * kPi));
  if (RatioOfLarger(static_cast<float>(rA), static_cast<float>(rB)) > 1.5f) return;
  // 10. Shape distance of the pieces.
  m.distance = CalcShapeDistance(m.ca.huMoments, m.cb.huMoments, 2);
  m.failed = false;
}

// Position of a cut descriptor with exactly the shape of `fresh` (the same
// cut made for an earlier pass of the pair), or -1.
int FindSameCut(const std::vector<ContourInfo>& list, const ContourInfo& fresh) {
  for (size_t i = list.size(); i-- > 0;) {
    const ContourInfo& c = list[i];
    if (c.isCutContour && c.huMoments.hu[0] == fresh.huMoments.hu[0] && c.IsSameContourShape(fresh)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Best-fitting partner in b (by I3 distance) of candidate d of a, or -1.
int FindEdgePartner(InfoOfImg& a, int d, InfoOfImg& b, size_t countB, double& best) {
  const ContourInfo& da = a.m_contourInfos[d];
  const float ratioA = SideRatio(da.rotatedRect);
  const float vA = Squareness(da.perimeter, da.area);
  best = 1000.0;
  int bestIndex = -1;
  for (size_t j = 0; j < countB && j < b.m_contourInfos.size(); ++j) {
    ContourInfo& c = b.m_contourInfos[j];
    if (IsBarcodePart(c) || c.isEdgeMatched) continue;
    if (c.isEdgeContour && (c.isCutContour || SpansFrame(c))) continue;
    const std::vector<cv::Point>& points = GetContourPoints(b, c);
    if (points.empty()) continue;
    CompleteSize(points, c);
    if (RatioOfLarger(static_cast<float>(da.perimeter), static_cast<float>(c.perimeter)) > 1.7f) continue;
    if (RatioOfLarger(static_cast<float>(da.area), static_cast<float>(c.area)) > 2.0f) continue;
    if (RatioOfLarger(vA, Squareness(c.perimeter, c.area)) > 1.5f) continue;
    if (!c.isRotatedRectCalculated) {
      c.rotatedRect = MinAreaRectOf(points, c);
      c.isRotatedRectCalculated = true;
    }
    if (RatioOfLarger(ratioA, SideRatio(c.rotatedRect)) > 2.0f) continue;
    EnsureContourMoments(points, c);
    const double dist = CalcShapeDistance(da.huMoments, c.huMoments, 3);
    if (dist < best) {
      best = dist;
      bestIndex = static_cast<int>(j);
    }
  }
  return bestIndex;
}

}  // namespace

// The pieces of one cut and what steps 4 to 11 of CutEdgeContoursInner
// measured on them.
struct CutMeasures::Pieces {
  const InfoOfImg* a = nullptr;
  const InfoOfImg* b = nullptr;
  int contourA = 0, contourB = 0;
  int windowA[4] = {0, 0, 0, 0}, windowB[4] = {0, 0, 0, 0};
  PieceMeasures measures;
  bool rectanglesKnown = false;
  cv::RotatedRect rectangleA, rectangleB;  // step 11
};

CutMeasures::CutMeasures() = default;
CutMeasures::~CutMeasures() = default;

CutMeasures::Pieces& CutMeasures::Of(const InfoOfImg& a, int contourA, const int windowA[4], const InfoOfImg& b,
                                     int contourB, const int windowB[4], bool& isNew) {
  for (const std::unique_ptr<Pieces>& p : m_pieces) {
    if (p->a == &a && p->b == &b && p->contourA == contourA && p->contourB == contourB &&
        std::equal(windowA, windowA + 4, p->windowA) && std::equal(windowB, windowB + 4, p->windowB)) {
      isNew = false;
      return *p;
    }
  }
  m_pieces.push_back(std::make_unique<Pieces>());
  Pieces& p = *m_pieces.back();
  p.a = &a;
  p.b = &b;
  p.contourA = contourA;
  p.contourB = contourB;
  std::copy(windowA, windowA + 4, p.windowA);
  std::copy(windowB, windowB + 4, p.windowB);
  isNew = true;
  return p;
}

void GetBoundingBoxOfContour(const std::vector<cv::Point>& contour, int box[4]) {
  if (contour.empty()) {
    box[0] = box[1] = box[2] = box[3] = 0;
    return;
  }
  box[0] = box[1] = contour[0].x;
  box[2] = box[3] = contour[0].y;
  for (const cv::Point& p : contour) {
    box[0] = std::min(box[0], p.x);
    box[1] = std::max(box[1], p.x);
    box[2] = std::min(box[2], p.y);
    box[3] = std::max(box[3], p.y);
  }
}

void GetBoundingBoxOfCorners(const float corners[8], std::vector<float>& box) {
  box.assign(4, 0.0f);
  box[0] = box[1] = corners[0];
  box[2] = box[3] = corners[1];
  for (int k = 1; k < 4; ++k) {
    box[0] = std::min(box[0], corners[2 * k]);
    box[1] = std::max(box[1], corners[2 * k]);
    box[2] = std::min(box[2], corners[2 * k + 1]);
    box[3] = std::max(box[3], corners[2 * k + 1]);
  }
}

void CutEdgeContours(InfoOfImg& first, InfoOfImg& second, CutMeasures* measures) {
  // 1. Every pair pairs its edge contours afresh; cut descriptors keep their
  // marks.
  for (InfoOfImg* frame : {&first, &second}) {
    for (size_t i = frame->m_contourInfos.size(); i-- > 0;) {
      ContourInfo& c = frame->m_contourInfos[i];
      if (!(c.isCutContour && c.isEdgeContour)) c.isEdgeMatched = false;
    }
  }
  // 2. Both ways.
  MatchAndCutEdgeContour(first, second, measures);
  MatchAndCutEdgeContour(second, first, measures);
}

void MatchAndCutEdgeContour(InfoOfImg& a, InfoOfImg& b, CutMeasures* measures) {
  const int w = a.FeatureWidth(), h = a.FeatureHeight();
  const size_t minPoints = static_cast<size_t>(std::max(std::min(w, h) >> 1, 0));

  // 1. Long uncut edge contours of a, with their shape values ready.
  std::vector<int> candidates;
  for (size_t i = 0; i < a.m_contourInfos.size(); ++i) {
    ContourInfo& c = a.m_contourInfos[i];
    if (IsBarcodePart(c) || !c.isEdgeContour || c.isCutContour) continue;
    const std::vector<cv::Point>& points = GetContourPoints(a, c);
    if (points.empty() || points.size() < minPoints) continue;
    if (!c.isRotatedRectCalculated) c.rotatedRect = MinAreaRectOf(points, c);
    if (c.area == 0) c.area = SaturateToInt(CalcContourArea(points));
    c.perimeter = static_cast<int>(points.size());
    EnsureContourMoments(points, c);
    candidates.push_back(static_cast<int>(i));
  }

  // 2. Cuts append to b; only its descriptors from before the cuts are
  // partners.
  const size_t countB = b.m_contourInfos.size();

  // 3. Pair and cut.
  for (int d : candidates) {
    if (!InRange(a.m_contourInfos, d)) continue;
    {
      const ContourInfo& c = a.m_contourInfos[d];
      if (SpansFrame(c) || c.isEdgeMatched) continue;
    }
    double best = 1000.0;
    const int partner = FindEdgePartner(a, d, b, countB, best);
    if (partner < 0 || !(best < PairingThreshold(a.m_contourInfos[d].perimeter))) continue;
    CutEdgeContoursInner(a, d, b, partner, 0.0, measures);
    if (InRange(a.m_contourInfos, d)) a.m_contourInfos[d].isEdgeMatched = true;
    if (InRange(b.m_contourInfos, partner)) b.m_contourInfos[partner].isEdgeMatched = true;
  }
}

double CutEdgeContoursInner(InfoOfImg& a, int indexA, InfoOfImg& b, int indexB, double threshold,
                            CutMeasures* measures) {
  if (!InRange(a.m_contourInfos, indexA) || !InRange(b.m_contourInfos, indexB)) return kNoCut;
  const std::vector<cv::Point>& pointsA = GetContourPoints(a, a.m_contourInfos[indexA]);
  const std::vector<cv::Point>& pointsB = GetContourPoints(b, b.m_contourInfos[indexB]);
  // Copies: the descriptors may move when the new ones are appended.
  ContourInfo da = a.m_contourInfos[indexA];
  ContourInfo db = b.m_contourInfos[indexB];

  // 1. Nothing to cut.
  if (da.isEdgeMatched && db.isEdgeMatched) return kNoCut;
  if (da.boundingBox[0] == 0 && !pointsA.empty()) {
    GetBoundingBoxOfContour(pointsA, da.boundingBox);
    std::copy(da.boundingBox, da.boundingBox + 4, a.m_contourInfos[indexA].boundingBox);
  }
  if (db.boundingBox[0] == 0 && !pointsB.empty()) {
    GetBoundingBoxOfContour(pointsB, db.boundingBox);
    std::copy(db.boundingBox, db.boundingBox + 4, b.m_contourInfos[indexB].boundingBox);
  }
  if (SpansFrame(da) || SpansFrame(db)) return kNoCut;

  // 2. The common strip, 5 pixels narrower than the smaller contour.
  const int aw = da.boundingBox[1] - da.boundingBox[0], ah = da.boundingBox[3] - da.boundingBox[2];
  const int bw = db.boundingBox[1] - db.boundingBox[0], bh = db.boundingBox[3] - db.boundingBox[2];
  const int cutW = std::max(0, std::min(aw, bw) - 5), cutH = std::max(0, std::min(ah, bh) - 5);
  if (cutW < 5 || cutH < 5) return kCutFailed;

  // 3. The borders that cut the shape.
  const ContourInfo& sideSource = da.isEdgeContour ? da : db;
  const CutSides sides{sideSource.touchesLeft, sideSource.touchesRight, sideSource.touchesTop,
                       sideSource.touchesBottom};

  // 4.-10. The pieces and their measures, once per pair of windows where
  // the pair's measures are kept (contours with points of their own).
  const CutWindow winA = MakeWindow(a, da, sides, cutW, cutH), winB = MakeWindow(b, db, sides, cutW, cutH);
  CutMeasures::Pieces* kept = nullptr;
  bool isNew = true;
  if (measures != nullptr && da.contourID >= 0 && db.contourID >= 0) {
    const int wa[4] = {winA.xLo, winA.xHi, winA.yLo, winA.yHi}, wb[4] = {winB.xLo, winB.xHi, winB.yLo, winB.yHi};
    kept = &measures->Of(a, da.contourID, wa, b, db.contourID, wb, isNew);
  }
  PieceMeasures local;
  PieceMeasures& m = kept != nullptr ? kept->measures : local;
  if (isNew) MeasurePieces(pointsA, winA, pointsB, winB, m);
  if (m.failed) return kCutFailed;
  const std::vector<cv::Point>& pieceA = m.pieceA;
  const std::vector<cv::Point>& pieceB = m.pieceB;
  ContourInfo ca = m.ca, cb = m.cb;
  // Pieces too far apart in shape are kept in no case: their distance is
  // the answer, and the rectangles of the elongation test (a hull of every
  // piece point) are left unmade.
  const double dist = m.distance;
  if (std::fabs(threshold) < 0.001) threshold = PieceThreshold(pieceA.size());
  if (!(dist < threshold)) return dist;

  // 11. Similar elongation.
  if (kept != nullptr && kept->rectanglesKnown) {
    ca.rotatedRect = kept->rectangleA;
    cb.rotatedRect = kept->rectangleB;
  } else {
    ca.rotatedRect = CalcMinAreaRectOfContour(pieceA);
    cb.rotatedRect = CalcMinAreaRectOfContour(pieceB);
    if (kept != nullptr) {
      kept->rectangleA = ca.rotatedRect;
      kept->rectangleB = cb.rotatedRect;
      kept->rectanglesKnown = true;
    }
  }
  ca.isRotatedRectCalculated = cb.isRotatedRectCalculated = true;
  if (RatioOfLarger(SideRatio(ca.rotatedRect), SideRatio(cb.rotatedRect)) > 1.3f) return kCutFailed;

  // 12. Keep the pieces as descriptors. A cut made before for this pair is
  // replaced in place rather than added again (a pair can hold several cuts,
  // so every earlier cut is looked at, not only the last); one whose copy in
  // b is already matched stays, and nothing is added.
  CompleteCutDescriptor(pieceA, da, ca);
  CompleteCutDescriptor(pieceB, db, cb);
  const int sameB = FindSameCut(b.m_contourInfos, cb);
  if (sameB >= 0 && b.m_contourInfos[sameB].isMatched) return kCutFailed;
  const int sameA = FindSameCut(a.m_contourInfos, ca);
  if (sameA >= 0) {
    a.m_contourInfos[sameA] = ca;
  } else {
    a.m_contourInfos.push_back(ca);
  }
  if (sameB >= 0) {
    b.m_contourInfos[sameB] = cb;
  } else {
    b.m_contourInfos.push_back(cb);
  }
  // 13.
  return dist;
}

}  // namespace quenvale
