// Contour descriptors of a frame, their priorities, the exclusion of
// contours inside paired barcodes and the spacing priority of candidates.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "foundation/QVRounding.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

// The barcodes of a frame that exclude contours, as quads in feature
// coordinates.
struct BarcodeQuads {
  std::vector<QV_Quad> linear, pdf417, qr;
  std::vector<int> qrPositions;  // positions in m_successBarcodes
  std::vector<int> qrSizes;      // sum over the edges of max(|dx|, |dy|)
};

BarcodeQuads CollectBarcodeQuads(const InfoOfImg& info) {
  BarcodeQuads quads;
  for (size_t j = 0; j < info.m_successBarcodes.size(); ++j) {
    const BarcodeInfo& barcode = info.m_successBarcodes[j];
    if (barcode.correspondenceFrameIndex != -1) continue;
    if (barcode.format & kLinearBarcodeFormats) {
      quads.linear.emplace_back(barcode.quad);
    } else if (barcode.format == kPdf417Format) {
      quads.pdf417.emplace_back(barcode.quad);
    } else if (barcode.format == kQrCodeFormat) {
      quads.qr.emplace_back(barcode.quad);
      quads.qrPositions.push_back(static_cast<int>(j));
      int size = 0;
      for (int k = 0; k < 4; ++k) {
        const cv::Point d = barcode.quad[(k + 1) % 4] - barcode.quad[k];
        size += std::max(std::abs(d.x), std::abs(d.y));
      }
      quads.qrSizes.push_back(size);
    }
  }
  return quads;
}

// Rough centre: the mean of four points spread over the outline (quarter
// indexes), by arithmetic shift.
cv::Point QuarterPointCentre(const std::vector<cv::Point>& p) {
  const size_t n = p.size();
  const size_t q = n / 4;
  const int64_t sx = int64_t(p[0].x) + p[q].x + p[n / 2].x + p[3 * q].x;
  const int64_t sy = int64_t(p[0].y) + p[q].y + p[n / 2].y + p[3 * q].y;
  return {SaturateToInt(sx >> 2), SaturateToInt(sy >> 2)};
}

// The PDF417 tests: keeps contours that are neither bars (very elongated)
// nor the symbol's rectangular outline. Returns false to drop the contour.
bool PassesPdf417Tests(const std::vector<cv::Point>& points, ContourInfo& info, std::vector<QV_Quad>& quads) {
  for (QV_Quad& quad : quads) {
    if (!IsPointInQuad(quad, info.center_rough)) continue;
    info.rotatedRect = MinAreaRectOf(points, info);
    info.isRotatedRectCalculated = true;
    const float w = info.rotatedRect.size.width, h = info.rotatedRect.size.height;
    const float shorter = std::min(w, h);
    if (!(shorter > 0.0f)) return false;
    if (std::max(w, h) / shorter > 20.0f) return false;
    if (std::fabs(w * h / static_cast<float>(info.area) - 1.0f) < 0.15f) return false;
    info.isInPDF417 = true;
  }
  return true;
}

// The QR tests: drops modules (small against the code) and square module
// outlines.
bool PassesQrTests(const std::vector<cv::Point>& points, ContourInfo& info, BarcodeQuads& quads) {
  const float n = static_cast<float>(points.size());
  for (size_t j = 0; j < quads.qr.size(); ++j) {
    if (!IsPointInQuad(quads.qr[j], info.center_rough)) continue;
    if (static_cast<float>(quads.qrSizes[j]) / n > 12.0f) return false;
    if (std::fabs(n / static_cast<float>(4.0 * std::sqrt(static_cast<double>(info.area))) - 1.0f) < 0.1f) {
      return false;
    }
    info.isInQRCode = true;
    info.qrCodeIndex = quads.qrPositions[j];
    info.perimeter = static_cast<int>(points.size());
  }
  return true;
}

// A QR code whose opposite corner angles differ by more than 4 degrees is
// seen too skewed to serve as a shape.
bool IsQrQuadSquareEnough(QV_Quad& quad) {
  quad.CalcCornerAngles();
  const int* a = quad.m_cornerAngles;
  return std::abs(a[0] - a[2]) <= 4 && std::abs(a[1] - a[3]) <= 4;
}

// Descriptor of contour i, or false when the contour is not usable.
bool DescribeContour(const InfoOfImg& info, int i, int w, int h, int minPoints, int minArea, BarcodeQuads& quads,
                     ContourInfo& out) {
  const std::vector<cv::Point>& points = (*info.m_contours)[i];
  const size_t n = points.size();
  // 1. Too short (three points at least: fewer have no area or outline).
  if (n < static_cast<size_t>(std::max(minPoints, 3))) return false;
  // 2. Too thin.
  int box[4];
  GetBoundingBoxOfContour(points, box);
  const int minX = box[0], maxX = box[1], minY = box[2], maxY = box[3];
  if (maxX - minX <= 4 || maxY - minY <= 4) return false;
  // 3. Too small.
  ContourInfo c;
  c.area = SaturateToInt(CalcContourArea(points));
  if (c.area < minArea) return false;
  // 4. Spans the frame's width or height.
  std::copy(box, box + 4, c.boundingBox);
  const bool left = minX <= 1, right = maxX >= w - 2, top = minY <= 1, bottom = maxY >= h - 2;
  if ((left && right) || (top && bottom)) return false;
  // 5. Border contact.
  if (left || right || top || bottom) {
    c.isEdgeContour = true;
    c.touchesLeft = left;
    c.touchesRight = right;
    c.touchesTop = top;
    c.touchesBottom = bottom;
  }
  // 6. Rough centre.
  c.center_rough = QuarterPointCentre(points);
  c.contourID = i;
  // 7. Barcode edge chains are kept as they are.
  const std::vector<int>& chains = info.m_barcodeContourIndexes;
  if (std::find(chains.begin(), chains.end(), i) != chains.end()) {
    out = c;
    return true;
  }
  // 8. Bars of a decoded linear barcode.
  for (QV_Quad& quad : quads.linear) {
    if (IsPointInQuad(quad, c.center_rough)) return false;
  }
  // 9., 10. Parts of decoded PDF417 and QR codes.
  if (!PassesPdf417Tests(points, c, quads.pdf417)) return false;
  if (!c.isInPDF417 && !PassesQrTests(points, c, quads)) return false;
  // 11.
  out = c;
  return true;
}

// Distance of a point from the frame centre (integer halves), truncated.
int DistanceFromCentre(const cv::Point& p, int w, int h) {
  const double dx = static_cast<double>(p.x) - w / 2, dy = static_cast<double>(p.y) - h / 2;
  return SaturateToInt(std::sqrt(dx * dx + dy * dy));
}

// Perimeter, area and rough centre of a descriptor when not yet known.
void CompleteDescriptor(const InfoOfImg& info, ContourInfo& c) {
  if (c.isFromBarcode) {
    if (c.perimeter != 0) return;
    QV_Quad quad(c.corners);
    c.perimeter = GetQuadPerimeter(quad);
    c.area = quad.GetArea();
    int64_t sx = 0, sy = 0;
    for (const cv::Point& p : c.corners) {
      sx += p.x;
      sy += p.y;
    }
    c.center_rough = c.center_accurate = cv::Point(SaturateToInt(sx / 4), SaturateToInt(sy / 4));
    return;
  }
  if (c.contourID == kCutContourID) return;  // filled when it was cut
  const std::vector<cv::Point>& points = GetContourPoints(info, c);
  if (points.empty()) return;
  if (c.perimeter == 0) c.perimeter = static_cast<int>(points.size());
  if (c.area == 0) c.area = SaturateToInt(CalcContourArea(points));
  if (c.center_rough.x == 0) {
    const float p = static_cast<float>(c.perimeter);
    const size_t n = points.size();
    const size_t a = std::min(static_cast<size_t>(p * 0.25f), n - 1);
    const size_t b = std::min(static_cast<size_t>(p * 0.5f), n - 1);
    const size_t d = std::min(static_cast<size_t>(p * 0.25f * 3), n - 1);
    const int64_t sx = int64_t(points[a].x) + points[b].x + points[d].x + points[0].x;
    const int64_t sy = int64_t(points[a].y) + points[b].y + points[d].y + points[0].y;
    c.center_rough = cv::Point(SaturateToInt(sx / 4), SaturateToInt(sy / 4));
  }
}

// A priority that is not finite (a perimeter of 0) must not reach the sort.
double FinitePriority(double priority) { return std::isfinite(priority) ? priority : 0.0; }

}  // namespace

const std::vector<cv::Point>& GetContourPoints(const InfoOfImg& info, const ContourInfo& contour) {
  static const std::vector<cv::Point> kNoPoints;
  if (contour.isFromBarcode || contour.contourID < 0 || !info.m_contours) return kNoPoints;
  if (static_cast<size_t>(contour.contourID) >= info.m_contours->size()) return kNoPoints;
  return (*info.m_contours)[contour.contourID];
}

int GetQuadPerimeter(QV_Quad& quad) {
  float sum = 0.0f;
  for (QV_LineSegmentEnhanced& edge : quad.m_edges) sum += edge.GetLength();
  return RoundHalfAwayFromZero(sum);
}

bool IsPointInQuad(QV_Quad& quad, const cv::Point& point) {
  return quad.LocatePoint(point, 1.0f) != QV_Quad::kOutside;
}

void FindContoursInImg(InfoOfImg& info) {
  if (info.m_isContourInfosFound) return;
  // 1. Barcode quads that exclude contours.
  info.m_contourInfos.clear();
  BarcodeQuads quads = CollectBarcodeQuads(info);
  const int w = info.FeatureWidth(), h = info.FeatureHeight();
  // 2. Size limits. A frame narrower than 100 pixels would get a minimum
  // area of 0 and let empty outlines through.
  const int minPoints = std::min(std::min(w, h) >> 5, 30);
  const int minArea = std::max(((w / 100) * h) / 100, 1);
  // 3. One descriptor per usable contour.
  if (info.m_contours) {
    const int count = static_cast<int>(info.m_contours->size());
    for (int i = 0; i < count; ++i) {
      ContourInfo c;
      if (DescribeContour(info, i, w, h, minPoints, minArea, quads, c)) info.m_contourInfos.push_back(c);
    }
  }
  // 4. One descriptor per decoded barcode not yet tied to another frame.
  for (size_t j = 0; j < info.m_successBarcodes.size(); ++j) {
    const BarcodeInfo& barcode = info.m_successBarcodes[j];
    if (barcode.correspondenceFrameIndex != -1) continue;
    QV_Quad quad(barcode.quad);
    if (barcode.format == kQrCodeFormat && !IsQrQuadSquareEnough(quad)) continue;
    if (GetQuadPerimeter(quad) <= 0 || quad.GetArea() <= 0) continue;
    ContourInfo c;
    c.contourID = kBarcodeContourID;
    c.isFromBarcode = true;
    c.barcodeIndex = static_cast<int>(j);
    std::copy(barcode.quad, barcode.quad + 4, c.corners);
    info.m_contourInfos.push_back(c);
  }
  // 5.
  info.m_isContourInfosFound = true;
}

void ClacContourPriorityInImg(InfoOfImg& info) {
  // 1. One entry per descriptor; the ideal distance from the centre is a
  // quarter of the frame diagonal.
  const int w = info.FeatureWidth(), h = info.FeatureHeight();
  const int diagonal = SaturateToInt(std::sqrt(double(w) * w + double(h) * h));
  const int A = diagonal / 4;
  info.m_priorityInfos.assign(info.m_contourInfos.size(), PriorityInfo());
  // 2. Contours: compact shapes, large ones, and those a quarter diagonal
  // from the centre first; barcodes count three times.
  for (size_t k = 0; k < info.m_contourInfos.size(); ++k) {
    ContourInfo& c = info.m_contourInfos[k];
    CompleteDescriptor(info, c);
    const double v = std::sqrt(static_cast<double>(c.area));
    const float p = static_cast<float>(c.perimeter);
    const int dist = DistanceFromCentre(c.center_rough, w, h);
    float priority = (1.0f - std::fabs(static_cast<float>(4 * v) / p - 1.0f)) * p * 2 * 2 +
                     (static_cast<float>(v) + p) + static_cast<float>(A - std::abs(dist - A)) * 0.2f;
    double value = priority;
    if (c.isFromBarcode) value *= 3.0;
    info.m_priorityInfos[k].priority = FinitePriority(value);
    info.m_priorityInfos[k].index = static_cast<int>(k);
  }
  // 3. Line corners: right angles and long sides first.
  for (size_t k = 0; k < info.m_lineCornerInfos.size(); ++k) {
    const LineCornerInfo& corner = info.m_lineCornerInfos[k];
    const float lenA = corner.sideA.length, lenB = corner.sideB.length;
    const float m = (lenA + lenB) * 0.5f;
    const int dist = DistanceFromCentre(corner.crossing, w, h);
    const float priority = (1.0f - std::fabs(corner.angleBetween - 90.0f) / 90.0f) * m * 2 +
                           std::sqrt(lenA * lenB) + m + static_cast<float>(dist) * 0.2f;
    PriorityInfo entry;
    entry.priority = FinitePriority(priority);
    entry.index = static_cast<int>(k);
    entry.type = 2;
    info.m_priorityInfos.push_back(entry);
  }
  // 4.
  std::stable_sort(info.m_priorityInfos.begin(), info.m_priorityInfos.end(), ComparePriorityDescending);
  info.m_isPriorityComputed = true;
}

void MarkContoursInsideMatchedPair(InfoOfImg& img1, int index1, InfoOfImg& img2, int index2) {
  for (auto [info, index] : {std::pair<InfoOfImg*, int>{&img1, index1}, std::pair<InfoOfImg*, int>{&img2, index2}}) {
    std::vector<ContourInfo>& contours = info->m_contourInfos;
    if (index < 0 || static_cast<size_t>(index) >= contours.size()) continue;
    // Only barcode entries have corners; the others mark nothing.
    if (!contours[index].isFromBarcode) continue;
    QV_Quad quad(contours[index].corners);
    int minX = quad.m_corners[0].x, maxX = minX, minY = quad.m_corners[0].y, maxY = minY;
    for (const cv::Point& p : quad.m_corners) {
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
    for (size_t k = 0; k < contours.size(); ++k) {
      if (static_cast<int>(k) == index) continue;
      const cv::Point& c = contours[k].center_rough;
      if (c.x < minX || c.x > maxX || c.y < minY || c.y > maxY) continue;
      if (IsPointInQuad(quad, c)) contours[k].isInsideOtherContour = true;
    }
  }
}

}  // namespace quenvale
