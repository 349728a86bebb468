#include "qcx_orvex/geometry/Tools.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "foundation/QVAssert.h"
#include "foundation/QVRounding.h"

namespace quenvale {
namespace {

constexpr const char* kModule = "Tools";

// Whole-degree direction of (dx, dy), folded into 0..180 (see Tools.h).
int DirectionAngle(double dx, double dy) {
    const int angle = SaturateToInt(std::atan2(dy, dx) * 180.0 / 3.1415926);
    return angle < 0 ? angle + 180 : angle;
}

// Difference of two direction angles, in 0..90.
int DirectionAngleDifference(int a, int b) {
    const int d = std::abs(a - b);
    return d > 90 ? 180 - d : d;
}

// The index of the lowest point: smallest y, then smallest x, then earliest.
template <typename P>
size_t LowestPointIndex(const P* points, size_t count) {
    size_t best = 0;
    for (size_t i = 1; i < count; ++i) {
        if (points[i].y < points[best].y || (points[i].y == points[best].y && points[i].x < points[best].x)) best = i;
    }
    return best;
}

// Writes the points reordered into `out` (room for count): the lowest
// first, the others by (direction angle seen from it, input position).
void PolarOrder(const cv::Point* points, size_t count, cv::Point* out) {
    if (count == 0) return;
    const size_t start = LowestPointIndex(points, count);
    struct Entry {
        int angle;
        cv::Point p;
    };
    auto byAngle = [](const Entry& a, const Entry& b) { return a.angle < b.angle; };
    auto order = [&](Entry* others) {
        size_t n = 0;
        for (size_t i = 0; i < count; ++i) {
            if (i == start) continue;
            others[n++] = {DirectionAngle(double(points[i].x) - points[start].x, double(points[i].y) - points[start].y),
                           points[i]};
        }
        // Stable: equal angles keep their input order.
        std::stable_sort(others, others + n, byAngle);
        out[0] = points[start];
        for (size_t i = 0; i < n; ++i) out[i + 1] = others[i].p;
    };
    if (count <= 4) {
        Entry others[3];
        order(others);
    } else {
        std::vector<Entry> others(count - 1);
        order(others.data());
    }
}

std::vector<cv::Point> TruncatePoints(const std::vector<cv::Point2f>& points) {
    std::vector<cv::Point> out;
    out.reserve(points.size());
    for (const cv::Point2f& p : points) out.push_back(ConvertPoint2fToPoint(p));
    return out;
}

// cross(e - s, p - s) in double: no overflow, and exact while coordinates
// stay below 2^25 in magnitude.
double Cross(const cv::Point& s, const cv::Point& e, const cv::Point& p) {
    return (double(e.x) - s.x) * (double(p.y) - s.y) - (double(e.y) - s.y) * (double(p.x) - s.x);
}

constexpr double kSideEpsilon = 1e-8;
int SideSign(const cv::Point& s, const cv::Point& e, const cv::Point& p) {
    const double c = Cross(s, e, p);
    return c > kSideEpsilon ? 1 : (c < -kSideEpsilon ? -1 : 0);
}

bool Between(int v, int a, int b) {
    return std::min(a, b) <= v && v <= std::max(a, b);
}

// Where the edge p -> q crosses the line s -> e, when the vertices lie
// strictly on opposite sides of it. The rounded line crossing is used when it
// lies on the polygon edge; when the line test falls under its parallel
// threshold or rounds off the edge, the crossing is interpolated from the
// two side values, which always lies on the edge.
cv::Point ClipCrossing(const cv::Point& s, const cv::Point& e, const cv::Point& p, const cv::Point& q) {
    QV_LineSegmentEnhanced clipEdge(s, e), polygonEdge(p, q);
    cv::Point crossing;
    const int code = CalcSegmentIntersection(clipEdge, polygonEdge, crossing);
    if (code == kCrossingOnFirstOnly || code == kCrossingOnSecondOnly || code == kCrossingOnBoth) return crossing;
    const double cp = Cross(s, e, p), cq = Cross(s, e, q);
    const double t = cp / (cp - cq);
    return {RoundHalfAwayFromZero(static_cast<float>(p.x + t * (double(q.x) - p.x))),
            RoundHalfAwayFromZero(static_cast<float>(p.y + t * (double(q.y) - p.y)))};
}

// A clip polygon: a triangle cut by three lines has at most six vertices;
// the bound leaves room for vertices emitted twice on a clip line.
struct ClipPolygon {
    static constexpr int kCapacity = 20;
    cv::Point v[kCapacity + 1];  // one more slot to close it for CalcPolygonArea
    int n = 0;
    void Emit(const cv::Point& p) {
        if (n < kCapacity) v[n++] = p;
    }
};

// Clips `polygon` against the line of the edge s -> e, keeping the positive side.
ClipPolygon ClipByEdge(const ClipPolygon& polygon, const cv::Point& s, const cv::Point& e) {
    ClipPolygon out;
    const int n = polygon.n;
    int sign[ClipPolygon::kCapacity];
    for (int i = 0; i < n; ++i) sign[i] = SideSign(s, e, polygon.v[i]);
    for (int i = 0; i < n; ++i) {
        const int next = (i + 1) % n;
        const cv::Point& p = polygon.v[i];
        if (sign[i] > 0) {
            out.Emit(p);
        } else if (sign[i] == 0) {
            // On the edge's line: clamped to the edge by x.
            if (Between(p.x, s.x, e.x)) {
                out.Emit(p);
            } else if (s.x != e.x) {
                const bool beyondE = (e.x > s.x) ? p.x > e.x : p.x < e.x;
                out.Emit(beyondE ? e : s);
            }
        }
        if (sign[i] * sign[next] < 0) out.Emit(ClipCrossing(s, e, p, polygon.v[next]));
    }
    return out;
}

// Point in or on the quad: LocatePoint at distance 1 does not put it outside.
bool IsInOrOn(QV_Quad& quad, const cv::Point& p) {
    return quad.LocatePoint(p, 1.0f) != QV_Quad::kOutside;
}

bool AnyCornerInOrOn(const cv::Point corners[4], QV_Quad& quad) {
    for (int i = 0; i < 4; ++i)
        if (IsInOrOn(quad, corners[i])) return true;
    return false;
}

QV_Quad QuadFromPoints(const cv::Point corners[4]) {
    QV_Quad quad;
    quad.SetCorners(corners);
    return quad;
}

bool IsWarp(const QVMatrix& m) {
    return m.Type() == CV_64F && m.Cols() == 3 && (m.Rows() == 2 || m.Rows() == 3);
}
bool Is3x3(const QVMatrix& m) {
    return m.Type() == CV_64F && m.Cols() == 3 && m.Rows() == 3;
}

template <int Channels>
void SampleImage(float x, float y, const cv::Mat& image, uint8_t* out) {
    const int x0 = SaturateToInt(double(x)), y0 = SaturateToInt(double(y));
    // The caller keeps the four neighbours inside the image.
    QV_ASSERT(x >= 0 && y >= 0 && x0 + 1 < image.cols && y0 + 1 < image.rows && image.channels() == Channels,
              kModule);
    bilinear::SampleAt<Channels>(x, y, x0, y0, image.data, image.step[0], out);
}

}  // namespace

// ---- Corner order and polygon areas ----------------------------------------

void SortQuadVertices(cv::Point corners[4]) {
    cv::Point sorted[4];
    PolarOrder(corners, 4, sorted);
    std::copy(sorted, sorted + 4, corners);
}

void SortPointsByAngle(const std::vector<cv::Point2f>& points, std::vector<cv::Point>& sorted) {
    const std::vector<cv::Point> truncated = TruncatePoints(points);
    sorted.resize(truncated.size());
    PolarOrder(truncated.data(), truncated.size(), sorted.data());
}

double CalcPointSetArea(const std::vector<cv::Point2f>& points) {
    std::vector<cv::Point> polygon;
    SortPointsByAngle(points, polygon);
    if (polygon.size() < 3) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const cv::Point& a = polygon[i];
        const cv::Point& b = polygon[(i + 1) % polygon.size()];
        sum += double(a.x) * b.y - double(b.x) * a.y;
    }
    return std::fabs(sum) * 0.5;
}

double CalcPolygonArea(cv::Point* points, int n) {
    if (points == nullptr || n <= 0) return 0.0;
    points[n] = points[0];
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const cv::Point& prev = points[(i + n - 1) % n];
        const cv::Point& next = points[(i + 1) % n];
        sum += double(points[i].y) * (double(prev.x) - next.x);
    }
    return std::fabs(sum) * 0.5;
}

double CalcTriangleIntersectionArea(cv::Point t[4], cv::Point u[4]) {
    t[3] = t[0];
    u[3] = u[0];
    ClipPolygon polygon;
    for (int i = 0; i < 3; ++i) polygon.Emit(u[i]);
    for (int k = 0; k < 3 && polygon.n >= 3; ++k) polygon = ClipByEdge(polygon, t[k], t[k + 1]);
    if (polygon.n < 3) return 0.0;
    // An intersection touching or crossing either axis counts as empty.
    for (int i = 0; i < polygon.n; ++i)
        if (polygon.v[i].x <= 0 || polygon.v[i].y <= 0) return 0.0;
    return CalcPolygonArea(polygon.v, polygon.n);
}

double CalcQuadIntersectionArea(cv::Point a[5], cv::Point b[5]) {
    a[4] = a[0];
    b[4] = b[0];
    // Split each quad along the diagonal 0-2 into positively oriented triangles.
    auto split = [](const cv::Point q[5], cv::Point tri[2][4]) {
        const cv::Point corners[2][3] = {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
        for (int i = 0; i < 2; ++i) {
            tri[i][0] = corners[i][0];
            tri[i][1] = corners[i][1];
            tri[i][2] = corners[i][2];
            if (Cross(tri[i][0], tri[i][1], tri[i][2]) < -kSideEpsilon) std::swap(tri[i][1], tri[i][2]);
        }
    };
    cv::Point ta[2][4], tb[2][4];
    split(a, ta);
    split(b, tb);
    double area = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k) area += CalcTriangleIntersectionArea(ta[i], tb[k]);
    return area;
}

// ---- Lines ------------------------------------------------------------------

int CalcSegmentIntersection(QV_LineSegmentEnhanced& first, QV_LineSegmentEnhanced& second, cv::Point& crossing) {
    first.CalcLineCoefficients();
    second.CalcLineCoefficients();
    const float a1 = first.m_a, b1 = first.m_b, c1 = first.m_c;
    const float a2 = second.m_a, b2 = second.m_b, c2 = second.m_c;
    const float det = a1 * b2 - b1 * a2;
    if (std::fabs(det) < 0.01f) {
        const float g = std::fabs(b1) < std::fabs(a1) ? c2 * a1 - c1 * a2 : c2 * b1 - c1 * b2;
        return std::fabs(g) < 0.1f ? kSegmentsCoincide : kSegmentsParallel;
    }
    const float x = (b1 * c2 - b2 * c1) / det;
    const float y = (a2 * c1 - a1 * c2) / det;
    crossing = {RoundHalfAwayFromZero(x), RoundHalfAwayFromZero(y)};
    // On a segment: between its ends along its dominant axis, ends included.
    auto onSegment = [&crossing](const QV_LineSegmentEnhanced& s) {
        const bool yMajor = std::abs(int64_t(s.x2) - s.x1) < std::abs(int64_t(s.y2) - s.y1);
        return yMajor ? Between(crossing.y, s.y1, s.y2) : Between(crossing.x, s.x1, s.x2);
    };
    const bool onFirst = onSegment(first), onSecond = onSegment(second);
    if (onFirst && onSecond) return kCrossingOnBoth;
    if (onFirst) return kCrossingOnFirstOnly;
    if (onSecond) return kCrossingOnSecondOnly;
    return kCrossingOnNeither;
}

cv::Point GetFootOfPerpendicular(const cv::Point& point, QV_LineSegmentEnhanced& segment) {
    segment.CalcLineCoefficients();
    const double a = segment.m_a, b = segment.m_b, c = segment.m_c;
    const double n = a * a + b * b;
    if (n == 0.0) return segment.End();  // the ends coincide: no line to drop onto
    const double x = (b * b * point.x - a * b * point.y - a * c) / n;
    const double y = (a * a * point.y - a * b * point.x - b * c) / n;
    return {SaturateToInt(x), SaturateToInt(y)};
}

bool IsNearlyCollinear(const std::vector<cv::Point2f>& points, int thresholdDegrees) {
    if (points.size() < 3) return false;
    auto edgeAngle = [](const cv::Point& from, const cv::Point& to) {
        return DirectionAngle(double(to.x) - from.x, double(to.y) - from.y);
    };
    if (points.size() == 3) return IsTripleNearlyCollinear(points[0], points[1], points[2], thresholdDegrees);
    std::vector<cv::Point> polygon;
    SortPointsByAngle(points, polygon);
    const size_t n = polygon.size();
    std::vector<int> angles(n);
    for (size_t i = 0; i < n; ++i) angles[i] = edgeAngle(polygon[i], polygon[(i + 1) % n]);
    size_t straight = 0;
    for (size_t i = 0; i < n; ++i)
        if (DirectionAngleDifference(angles[i], angles[(i + 1) % n]) < thresholdDegrees) ++straight;
    return straight > n * 0.25;
}

bool IsTripleNearlyCollinear(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, int thresholdDegrees) {
    const cv::Point p0 = ConvertPoint2fToPoint(a), p1 = ConvertPoint2fToPoint(b), p2 = ConvertPoint2fToPoint(c);
    const int first = DirectionAngle(double(p1.x) - p0.x, double(p1.y) - p0.y);
    const int second = DirectionAngle(double(p2.x) - p1.x, double(p2.y) - p1.y);
    return DirectionAngleDifference(first, second) < thresholdDegrees;
}

// ---- Well-spread point choice -----------------------------------------------

double SelectWellSpreadQuad(const std::vector<cv::Point2f>& candidates, const cv::Point2f& centre,
                            std::vector<int>& indexes) {
    indexes.assign(3, -1);
    const int count = static_cast<int>(candidates.size());
    QV_ASSERT(count > 2, kModule);
    if (count <= 2) return 0.0;

    // 1. The candidate farthest from the centre.
    float farthest = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float d = static_cast<float>(cv::norm(candidates[i] - centre));
        if (d > farthest) {
            farthest = d;
            indexes[0] = i;
        }
    }
    if (indexes[0] < 0) return 0.0;

    // 2. The candidate farthest from the line through the centre and the first pick.
    const cv::Point c = ConvertPoint2fToPoint(centre);
    const cv::Point f = ConvertPoint2fToPoint(candidates[indexes[0]]);
    const double la = double(f.y) - c.y, lb = double(c.x) - f.x, lc = double(f.x) * c.y - double(c.x) * f.y;
    const double norm = std::sqrt(la * la + lb * lb);
    double farthestFromLine = 0.0;
    for (int i = 0; i < count && norm > 0.0; ++i) {
        if (i == indexes[0]) continue;
        const cv::Point p = ConvertPoint2fToPoint(candidates[i]);
        const double d = std::fabs(la * p.x + lb * p.y + lc) / norm;
        if (d > farthestFromLine) {
            farthestFromLine = d;
            indexes[1] = i;
        }
    }
    if (indexes[1] < 0) return 0.0;

    // 3. The remaining candidate spanning the largest quad without a nearly
    // collinear triple.
    const cv::Point2f& first = candidates[indexes[0]];
    const cv::Point2f& second = candidates[indexes[1]];
    constexpr int kCollinearDegrees = 15;
    int bestArea = 0;
    for (int i = 0; i < count; ++i) {
        if (i == indexes[0] || i == indexes[1]) continue;
        const cv::Point2f& p = candidates[i];
        if (IsNearlyCollinear({p, centre, first}, kCollinearDegrees) ||
            IsNearlyCollinear({p, first, second}, kCollinearDegrees) ||
            IsNearlyCollinear({p, second, centre}, kCollinearDegrees)) {
            continue;
        }
        cv::Point corners[4] = {c, f, ConvertPoint2fToPoint(second), ConvertPoint2fToPoint(p)};
        SortQuadVertices(corners);
        QV_Quad quad = QuadFromPoints(corners);
        const int area = quad.GetArea();
        if (area > bestArea) {
            bestArea = area;
            indexes[2] = i;
        }
    }
    return indexes[2] < 0 ? 0.0 : bestArea;
}

double CalcCenterTriangleAreas(const std::vector<cv::Point2f>& candidates, const cv::Point2f& centre,
                               std::vector<int>& indexes) {
    indexes.assign(2, -1);
    float best = 0.0f;
    for (size_t i = 0; i < candidates.size(); ++i) {
        for (size_t k = i + 1; k < candidates.size(); ++k) {
            const cv::Point2f u = candidates[i] - centre, v = candidates[k] - centre;
            const float area = std::fabs(u.x * v.y - u.y * v.x) * 0.5f;
            if (area > best) {
                best = area;
                indexes[0] = static_cast<int>(i);
                indexes[1] = static_cast<int>(k);
            }
        }
    }
    return best;
}

// ---- Inclusion and overlap --------------------------------------------------

int CountQuadCornersInside(const cv::Point points[4], QV_Quad& quad) {
    int inside = 0;
    for (int i = 0; i < 4; ++i) inside += IsInOrOn(quad, points[i]) ? 1 : 0;
    return inside == 0 ? 0 : (inside == 4 ? 2 : 1);
}

bool IsQuadsOverlapped(const int quadA[8], const cv::Point quadB[4]) {
    QV_Quad a(quadA);
    QV_Quad b = QuadFromPoints(quadB);
    return AnyCornerInOrOn(a.m_corners, b) || IsInOrOn(b, a.GetCenter()) || AnyCornerInOrOn(b.m_corners, a) ||
           IsInOrOn(a, b.GetCenter());
}

bool IsQuadsOverlappedEnough(QV_Quad& quadA, const int boxA[4], QV_Quad& quadB, const int boxB[4], double ratio) {
    if (!AnyCornerInOrOn(quadB.m_corners, quadA) && !AnyCornerInOrOn(quadA.m_corners, quadB)) return false;
    const double width = double(std::min(boxA[1], boxB[1])) - std::max(boxA[0], boxB[0]);
    const double height = double(std::min(boxA[3], boxB[3])) - std::max(boxA[2], boxB[2]);
    if (width <= 0 || height <= 0) return false;
    const double areaB = std::fabs(double(boxB[1]) - boxB[0]) * std::fabs(double(boxB[3]) - boxB[2]);
    return static_cast<float>(width * height / areaB) > ratio;
}

bool IsQuadsOverlappedWithSimilarArea(const int quadA[8], const cv::Point quadB[4]) {
    if (!IsQuadsOverlapped(quadA, quadB)) return false;
    QV_Quad a(quadA);
    QV_Quad b = QuadFromPoints(quadB);
    const int areaA = a.GetArea(), areaB = b.GetArea();
    if (areaA == 0 || areaB == 0) return false;
    const double r = double(areaA) / areaB;
    return 0.8 < r && r < 1.25;
}

// ---- Rotated rectangles, boxes and small helpers ----------------------------

namespace {

// Below this many points the hull is found as fast as the points are sifted.
constexpr size_t kSiftedContourPoints = 64;

// The points that can lie on the hull of `points`: every point but those
// strictly inside the octagon of the extreme points in the eight directions
// of the axes and diagonals (points of the set, so the octagon lies within
// the hull, and a point strictly inside it lies strictly inside the hull).
// A digitised edge zigzags: most of its points fall inside.
void PointsThatCanBeOnTheHull(const std::vector<cv::Point>& points, std::vector<cv::Point>& kept) {
    // Directions by angle from the x axis toward the y axis: the extreme
    // points follow the hull in the same order.
    static constexpr int kDirections[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    cv::Point extreme[8];
    int64_t reach[8];
    for (int d = 0; d < 8; ++d) {
        extreme[d] = points[0];
        reach[d] = int64_t(kDirections[d][0]) * points[0].x + int64_t(kDirections[d][1]) * points[0].y;
    }
    for (const cv::Point& p : points)
        for (int d = 0; d < 8; ++d) {
            const int64_t r = int64_t(kDirections[d][0]) * p.x + int64_t(kDirections[d][1]) * p.y;
            if (r > reach[d]) {
                reach[d] = r;
                extreme[d] = p;
            }
        }
    cv::Point octagon[8];
    int corners = 0;
    for (const cv::Point& e : extreme)
        if (corners == 0 || e != octagon[corners - 1]) octagon[corners++] = e;
    while (corners > 1 && octagon[corners - 1] == octagon[0]) --corners;
    // Point p lies strictly left of edge a -> b where
    // (b - a) x (p - a) = dx * p.y - dy * p.x - (dx * a.y - dy * a.x) > 0:
    // the edges' terms once, the same whole numbers for every point.
    int64_t dx[8], dy[8], offset[8];
    for (int i = 0; i < corners; ++i) {
        const cv::Point& a = octagon[i];
        const cv::Point& b = octagon[i + 1 < corners ? i + 1 : 0];
        dx[i] = b.x - a.x;
        dy[i] = b.y - a.y;
        offset[i] = dx[i] * a.y - dy[i] * a.x;
    }
    kept.clear();
    for (const cv::Point& p : points) {
        // Strictly left of every edge: strictly inside (never with fewer
        // than three corners).
        bool inside = corners >= 3;
        for (int i = 0; i < corners && inside; ++i) inside = dx[i] * p.y - dy[i] * p.x > offset[i];
        if (!inside) kept.push_back(p);
    }
}

}  // namespace

cv::RotatedRect CalcMinAreaRectOfContour(const std::vector<cv::Point>& contour) {
    if (contour.empty()) return cv::RotatedRect();
    // The integer points as they stand: their hull is found in integer
    // arithmetic (exact either way, so the same hull and rectangle as from
    // float copies) at well under half the cost.
    if (contour.size() < kSiftedContourPoints) return cv::minAreaRect(contour);
    // The library's hull keeps the strictly convex corners alone, whatever
    // lies inside: without the points that cannot be on the hull it finds
    // the same corners in the same order, and the same rectangle, sorting a
    // fifth of the points or less.
    thread_local std::vector<cv::Point> kept;
    PointsThatCanBeOnTheHull(contour, kept);
    return cv::minAreaRect(kept);
}

void GetRotatedRectVertices(const cv::RotatedRect& rect, cv::Point corners[4]) {
    const float theta = static_cast<float>(rect.angle * 3.141592653 / 180.0);
    const float s = std::sin(theta) * 0.5f, c = std::cos(theta) * 0.5f;
    const float cx = rect.center.x, cy = rect.center.y, w = rect.size.width, h = rect.size.height;
    auto trunc = [](float v) { return SaturateToInt(double(v)); };
    corners[0] = {trunc(cx - s * h - c * w), trunc(cy + c * h - s * w)};
    corners[1] = {trunc(cx + s * h - c * w), trunc(cy - c * h - s * w)};
    // Mirrored through the centre from the already truncated corners.
    corners[2] = {trunc(2 * cx - corners[0].x), trunc(2 * cy - corners[0].y)};
    corners[3] = {trunc(2 * cx - corners[1].x), trunc(2 * cy - corners[1].y)};
}

void GetBoundingBoxOfQuad2f(const cv::Point2f corners[4], int box[4]) {
    float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
    for (int i = 1; i < 4; ++i) {
        minX = std::min(minX, corners[i].x);
        maxX = std::max(maxX, corners[i].x);
        minY = std::min(minY, corners[i].y);
        maxY = std::max(maxY, corners[i].y);
    }
    box[0] = SaturateToInt(double(minX));
    box[1] = SaturateToInt(double(maxX));
    box[2] = SaturateToInt(double(minY));
    box[3] = SaturateToInt(double(maxY));
}

cv::Point GetQuadCenter(const int quad[8]) {
    const int64_t sx = int64_t(quad[0]) + quad[2] + quad[4] + quad[6];
    const int64_t sy = int64_t(quad[1]) + quad[3] + quad[5] + quad[7];
    return {static_cast<int>(sx / 4), static_cast<int>(sy / 4)};
}

cv::Point2f GetQuadCenter2f(const int quad[8]) {
    return {(float(quad[0]) + float(quad[2]) + float(quad[4]) + float(quad[6])) * 0.25f,
            (float(quad[1]) + float(quad[3]) + float(quad[5]) + float(quad[7])) * 0.25f};
}

void InsertUniqueAndSort(std::vector<int>& list, int value) {
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    list.push_back(value);
    std::sort(list.begin(), list.end());
}

cv::Point ConvertPoint2fToPoint(const cv::Point2f& point) {
    return {SaturateToInt(double(point.x)), SaturateToInt(double(point.y))};
}

cv::Point2f ConvertPointToPoint2f(const cv::Point& point) {
    return {static_cast<float>(point.x), static_cast<float>(point.y)};
}

// ---- Warp arithmetic --------------------------------------------------------

cv::Point2f WarpPoint(const QVMatrix& warp, const cv::Point& point) {
    QV_ASSERT(IsWarp(warp), kModule);
    if (!IsWarp(warp)) return ConvertPointToPoint2f(point);
    const cv::Mat& m = warp.m_mat;
    const double x = point.x, y = point.y;
    const double w = m.rows == 3 ? m.at<double>(2, 0) * x + m.at<double>(2, 1) * y + m.at<double>(2, 2) : 1.0;
    return {static_cast<float>((m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2)) / w),
            static_cast<float>((m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2)) / w)};
}

cv::Point2f WarpPoint(const cv::Matx23d& warp, const cv::Point& point) {
    const double x = point.x, y = point.y;
    return {static_cast<float>(warp(0, 0) * x + warp(0, 1) * y + warp(0, 2)),
            static_cast<float>(warp(1, 0) * x + warp(1, 1) * y + warp(1, 2))};
}

void WarpImageCorners(int width, int height, const QVMatrix& warp, cv::Point2f corners[4]) {
    const cv::Point frame[4] = {{0, 0}, {width, 0}, {width, height}, {0, height}};
    for (int i = 0; i < 4; ++i) corners[i] = WarpPoint(warp, frame[i]);
}

QVMatrix* MultiplyWarpMat(const QVMatrix& a, const QVMatrix& b) {
    QVMatrix* product = new QVMatrix(3, 3, CV_64F, cv::Scalar(0));
    MultiplyWarpMatInto(a, b, *product);
    return product;
}

void MultiplyWarpMatInto(const QVMatrix& a, const QVMatrix& b, QVMatrix& out) {
    QV_ASSERT(Is3x3(a) && Is3x3(b), kModule);
    if (!Is3x3(a) || !Is3x3(b)) return;
    // Computed apart and then stored, so `out` may be one of the factors.
    cv::Matx33d product;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += b.m_mat.at<double>(i, k) * a.m_mat.at<double>(k, j);
            product(i, j) = sum;
        }
    if (!Is3x3(out)) out.m_mat.create(3, 3, CV_64F);
    cv::Mat(product).copyTo(out.m_mat);
}

void SetIdentityWarpMat(QVMatrix& m) {
    if (!Is3x3(m)) m.m_mat.create(3, 3, CV_64F);
    cv::setIdentity(m.m_mat);
}

void BlendWarpMats(const QVMatrix& ma, double wa, const QVMatrix& mb, double wb, QVMatrix& out) {
    QV_ASSERT(Is3x3(ma) && Is3x3(mb), kModule);
    if (!Is3x3(ma) || !Is3x3(mb)) return;
    cv::Matx33d blend;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) blend(i, j) = wa * ma.m_mat.at<double>(i, j) + wb * mb.m_mat.at<double>(i, j);
    if (!Is3x3(out)) out.m_mat.create(3, 3, CV_64F);
    cv::Mat(blend).copyTo(out.m_mat);
}

bool IsWarpedImgRectDistorted(const QVMatrix& warp, int width, int height, bool strict) {
    cv::Point2f warped[4];
    WarpImageCorners(width, height, warp, warped);
    cv::Point corners[4];
    for (int i = 0; i < 4; ++i) {
        // Far-off or non-finite corners are no frame placement (and would
        // overflow the integer corner arithmetic).
        if (!(std::fabs(warped[i].x) <= kMaxWarpedCoordinate && std::fabs(warped[i].y) <= kMaxWarpedCoordinate))
            return true;
        corners[i] = ConvertPoint2fToPoint(warped[i]);
    }
    QV_Quad quad = QuadFromPoints(corners);
    quad.CalcCornerAngles();
    constexpr int kMinCornerAngle = 25, kMinStrictCornerAngle = 75;
    const int* angles = quad.m_cornerAngles;
    if (std::any_of(angles, angles + 4, [](int a) { return a < kMinCornerAngle; })) return true;
    if (!strict) return false;
    if (std::any_of(angles, angles + 4, [](int a) { return a < kMinStrictCornerAngle; })) return true;
    // Strict: every edge within 5 degrees of the horizontal or the vertical.
    for (QV_LineSegmentEnhanced& edge : quad.m_edges) {
        const int offAxis = edge.GetAngle() % 90;
        if (offAxis >= 6 && offAxis <= 84) return true;
    }
    return false;
}

bool IsSameWarpMat(const QVMatrix& a, const QVMatrix& b) {
    if (!Is3x3(a) || !Is3x3(b)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double u = a.m_mat.at<double>(i, j), v = b.m_mat.at<double>(i, j);
            if (u == 0.0 && v == 0.0) continue;
            // Elements of opposite signs (or a zero and a non-zero) never agree.
            if (!((u > 0 && v > 0) || (u < 0 && v < 0))) return false;
            const double lo = std::min(std::fabs(u), std::fabs(v)), hi = std::max(std::fabs(u), std::fabs(v));
            if (!(lo / hi >= 0.999)) return false;
        }
    return true;
}

QVMatrix* CalcAffineMatFromPoint2f(const std::vector<cv::Point2f>& source, const std::vector<cv::Point2f>& target) {
    if (source.size() < 3 || target.size() < 3) return new QVMatrix();
    return CalcAffineTransformMatrix({source.begin(), source.begin() + 3}, {target.begin(), target.begin() + 3});
}

cv::Matx23d CalcAffineMatx(const cv::Point2d source[3], const cv::Point2d target[3]) {
    // Rows as getAffineTransform lays them out, so the LU pivots alike.
    cv::Matx66d a = cv::Matx66d::zeros();
    cv::Matx61d b;
    for (int i = 0; i < 3; ++i) {
        a(2 * i, 0) = a(2 * i + 1, 3) = source[i].x;
        a(2 * i, 1) = a(2 * i + 1, 4) = source[i].y;
        a(2 * i, 2) = a(2 * i + 1, 5) = 1.0;
        b(2 * i) = target[i].x;
        b(2 * i + 1) = target[i].y;
    }
    const cv::Matx61d x = a.solve(b, cv::DECOMP_LU);
    return cv::Matx23d(x.val);
}

cv::Matx23d CalcAffineMatx(const cv::Point2f source[3], const cv::Point2f target[3]) {
    const cv::Point2d s[3] = {source[0], source[1], source[2]}, t[3] = {target[0], target[1], target[2]};
    return CalcAffineMatx(s, t);
}

// ---- Bilinear samplers ------------------------------------------------------

void SampleGrayPixelBilinear(float x, float y, const cv::Mat& image, uint8_t& out) {
    SampleImage<1>(x, y, image, &out);
}

void SampleColorPixelBilinear(float x, float y, const cv::Mat& image, uint8_t out[3]) {
    SampleImage<3>(x, y, image, out);
}

}  // namespace quenvale
