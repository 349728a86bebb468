#pragma once
// Feature records of one frame and the shape operations on contour
// descriptors.
//
// A frame's features live in its InfoOfImg: one ContourInfo per usable
// contour (a reader contour, a barcode-edge pixel chain, a decoded barcode's
// quad or a contour cut down to a strip shared with another frame), one
// LineInfo per kept line segment, one LineCornerInfo per crossing line pair,
// and a PriorityInfo list that orders contours and corners for matching.
//
// All coordinates are feature coordinates: frame pixels divided by the
// frame's m_scale. Derived descriptor values are computed on first use and
// cached; 0 (or 1000 for the angle, false for the flags) means "not yet".
//
// The moments, Hu invariants and shape distances are our own code and give
// the same numbers as OpenCV's cv::moments, cv::HuMoments and
// cv::matchShapes (methods 1 to 3) on the same points.

#include <vector>

#include <opencv2/core/types.hpp>

namespace quenvale {

// Moments of a closed polygon: spatial, central, and sqrt(|1 / m00|).
struct ContourMoments {
  double m00 = 0, m10 = 0, m01 = 0, m20 = 0, m11 = 0, m02 = 0, m30 = 0, m21 = 0, m12 = 0, m03 = 0;
  double mu20 = 0, mu11 = 0, mu02 = 0, mu30 = 0, mu21 = 0, mu12 = 0, mu03 = 0;
  double inv_sqrt_m00 = 0;
};

// The seven Hu invariants hu[0] .. hu[6].
struct HuMoments {
  double hu[7] = {0, 0, 0, 0, 0, 0, 0};
};

// contourID values that are not positions in m_contours.
constexpr int kBarcodeContourID = -1;
constexpr int kCutContourID = -2;
// The angle cache's "not computed" value (degrees).
constexpr float kUnknownContourAngle = 1000.0f;

// Descriptor of one closed shape of a frame; a plain value, copied memberwise.
struct ContourInfo {
  // Index into the frame's m_contours; kBarcodeContourID for a decoded
  // barcode's quad, kCutContourID for a cut strip.
  int contourID = 0;
  bool isInQRCode = false;
  int qrCodeIndex = -1;  // position in m_successBarcodes
  bool isInPDF417 = false;
  // Lies in the quad of a paired barcode entry of the same frame; takes no
  // further part in matching.
  bool isInsideOtherContour = false;
  bool isEdgeContour = false;  // the bounding box touches the frame border
  bool isCutContour = false;
  bool touchesLeft = false, touchesRight = false, touchesTop = false, touchesBottom = false;
  // minX, maxX, minY, maxY of the points; minX 0 counts as not computed
  // where the cutting tests it.
  int boundingBox[4] = {0, 0, 0, 0};
  bool isEdgeMatched = false;
  bool isFromBarcode = false;
  int barcodeIndex = 0;  // position in m_successBarcodes
  bool isStrongShape = false;
  // The barcode quad for barcode entries; all zero for other entries.
  cv::Point corners[4];
  float angle = kUnknownContourAngle;  // orientation, degrees in [0, 180)
  int perimeter = 0;  // point count, or the rounded quad perimeter
  int area = 0;       // absolute polygon area, truncated
  // Minimum-area rectangle; the matching may swap width and height so that
  // the first is the longer.
  cv::RotatedRect rotatedRect{cv::Point2f(0, 0), cv::Size2f(0, 0), 0};
  bool isRotatedRectCalculated = false;
  // The points' own minimum-area rectangle, kept from its first computation
  // for every later one (see MinAreaRectOf). Apart from rotatedRect, whose
  // flag tells whether this descriptor's matching has completed it.
  cv::RotatedRect minAreaRect{cv::Point2f(0, 0), cv::Size2f(0, 0), 0};
  bool isMinAreaRectKnown = false;
  cv::Point center_rough{0, 0};
  cv::Point center_accurate{0, 0};  // centroid, truncated; x 0 = not computed
  ContourMoments moments;
  bool isMomentsCalculated = false;  // moments and huMoments are valid
  HuMoments huMoments;
  bool isMatched = false;
  bool isTemplateLocated = false;
  double templateMinValue = 1000.0;
  cv::Point locatedCenterInImg2{0, 0};

  // hu[1] .. hu[6] and angle exactly equal (hu[0] is compared by callers).
  bool IsSameContourShape(const ContourInfo& other) const;
};

// The minimum-area rectangle of a descriptor's points (as
// CalcMinAreaRectOfContour gives it), computed once per descriptor: the
// contours of a frame are compared with those of several frames.
const cv::RotatedRect& MinAreaRectOf(const std::vector<cv::Point>& points, ContourInfo& contour);

// Entry of a frame's priority list, and of the matching's candidate lists.
struct PriorityInfo {
  double priority = 0.0;  // larger is tried earlier
  int index = 0;          // into m_contourInfos (type 1), m_lineCornerInfos (2), m_lineInfos (3)
  int type = 1;
};

// One kept reader line segment.
struct LineInfo {
  int lineIndex = 0;  // position in m_lineSegments
  int extent = 0;     // max(|dx|, |dy|) + 1
  float length = 0.0f;
  float angle = -1.0f;  // direction p1 -> p2, degrees in [0, 360)
  cv::Point p1{0, 0}, p2{0, 0};
  cv::Point midpoint{0, 0};
  int isMoreVertical = 0;  // 1 when |dx| < |dy|; the index of the major coordinate
  bool isUsed = false;     // a side of a line corner
  bool isMatched = false;
};

// One line of a corner, seen from the crossing.
struct LineCornerSide {
  int lineIndex = 0;      // position in m_lineSegments
  int lineInfoIndex = 0;  // position in m_lineInfos
  float angle = 0.0f;     // near end -> far end, degrees in [0, 360)
  int extent = 0;
  float length = 0.0f;
  cv::Point nearEnd{0, 0}, farEnd{0, 0};
  // Distance from the crossing to nearEnd; negative when the crossing lies
  // within the line's span along its major coordinate.
  float distanceToCrossing = 0.0f;
};

// The crossing of two lines at a clear angle.
struct LineCornerInfo {
  LineCornerSide sideA, sideB;  // turn from A to B not negative
  cv::Point crossing{0, 0};
  float angleBetween = 0.0f;   // [0, 180]
  float size = 0.0f;           // (later line's extent + earlier line's length) / 2
  float bisectorAngle = 0.0f;  // degrees
  bool isMatched = false;

  // Exchanges the sides when (A.far - A.near) x (B.far - B.near) < 0.
  void NormalizeOrder();
};

// --- shape operations -------------------------------------------------------

// Moments of the closed polygon. Leaves `moments` untouched when the contour
// is empty or its doubled signed area is within FLT_EPSILON of 0.
void CalcContourMoments(const std::vector<cv::Point>& contour, ContourMoments& moments);
// Central moments and inv_sqrt_m00 from the spatial moments.
void CompleteContourMoments(ContourMoments* moments);
// Hu invariants of the moments; nothing when either pointer is null.
void CalcHuMoments(const ContourMoments* moments, HuMoments* hu);
// Moments and Hu invariants into the descriptor, once.
void EnsureContourMoments(const std::vector<cv::Point>& contour, ContourInfo& info);
// I1 (method 1), I2 (2) or I3 (3) distance of two Hu vectors; other methods 0.
double CalcShapeDistance(const HuMoments& a, const HuMoments& b, int method);
// Centroid into center_accurate while its x is 0.
void CalcContourCenterAccurate(const std::vector<cv::Point>& contour, ContourInfo& info);
// Orientation into angle while it is kUnknownContourAngle.
void CalcContourAngle(const std::vector<cv::Point>& contour, ContourInfo& info);
// Absolute shoelace area of the closed polygon.
double CalcContourArea(const std::vector<cv::Point>& contour);

}  // namespace quenvale
