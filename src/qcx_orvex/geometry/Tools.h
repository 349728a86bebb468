// Plain-value geometry shared by the matchers, the warp filter, the barcode
// correspondence and the stitching: quad and polygon geometry, warp
// arithmetic and the bilinear pixel samplers.
//
// Every function works on the values it is given, keeps no state and runs on
// the caller's thread. Coordinates are image coordinates (x to the right,
// y down) of whatever space the caller works in; a function that converts
// float to int truncates toward zero unless it says otherwise (values
// outside the int range clamp to it, NaN becomes 0).
//
// Conventions of the quad functions:
//  - Integer quad: eight ints x1, y1, x2, y2, x3, y3, x4, y4 (as QV_Quad takes
//    them). Bounding box: four ints minX, maxX, minY, maxY.
//  - Inclusion tests expect corners in the order SortQuadVertices produces
//    (clockwise on screen): the interior lies on the positive side of every
//    edge. "In or on" means QV_Quad::LocatePoint at distance 1 is not outside.
//  - Direction angle: trunc(atan2(dy, dx) * 180 / 3.1415926), plus 180 when
//    negative, so directions fold into 0..180 and opposite ones coincide.
//
// Warp matrices are QVMatrix of CV_64F, 2x3 (affine) or 3x3 (perspective);
// a three-row matrix is applied with perspective division. Composition,
// blending, identity and sameness work on 3x3 matrices. B * A applies A first.
#pragma once

#include <cstdint>
#include <cstring>
#include <emmintrin.h>  // SSE2, part of the x86-64 baseline
#include <opencv2/core.hpp>
#include <vector>

#include "foundation/QVMatrix.h"
#include "foundation/QV_LineSegment.h"
#include "foundation/QV_Quad.h"

namespace quenvale {


// ---- Corner order and polygon areas ----------------------------------------

// Reorders four corners: the one with the smallest y (then x, then the
// earliest) first, the others by (direction angle seen from it, input
// position).
void SortQuadVertices(cv::Point corners[4]);

// The points truncated to ints in the same polar order around the lowest
// one, none dropped (a star-shaped polygon, not a convex hull).
void SortPointsByAngle(const std::vector<cv::Point2f>& points, std::vector<cv::Point>& sorted);

// Area of the polygon SortPointsByAngle makes of the points; 0 below three.
double CalcPointSetArea(const std::vector<cv::Point2f>& points);

// Shoelace area of the closed polygon points[0..n-1]. `points` must have room
// for n + 1 entries: point 0 is copied into slot n.
double CalcPolygonArea(cv::Point* points, int n);

// Area of the intersection of two triangles (clipping u against t), each an
// array of four points whose slot 3 receives corner 0. Any clipped vertex
// with x <= 0 or y <= 0 makes the contribution 0.
double CalcTriangleIntersectionArea(cv::Point t[4], cv::Point u[4]);

// Area of the intersection of two convex quads, each an array of five points
// whose slot 4 receives corner 0; crossing points are rounded to ints. Parts
// of the intersection touching x <= 0 or y <= 0 count as empty.
double CalcQuadIntersectionArea(cv::Point a[5], cv::Point b[5]);

// ---- Lines ------------------------------------------------------------------

// Codes of CalcSegmentIntersection.
enum SegmentCrossing : int {
    kCrossingOnFirstOnly = 0,
    kCrossingOnSecondOnly = 1,
    kCrossingOnBoth = 2,
    kCrossingOnNeither = 3,
    kSegmentsParallel = 4,  // crossing not written
    kSegmentsCoincide = 5,  // crossing not written
};

// Crossing of the two supporting lines, rounded half away from zero into
// `crossing`, with the code telling on which segments it lies (ends count).
int CalcSegmentIntersection(QV_LineSegmentEnhanced& first, QV_LineSegmentEnhanced& second, cv::Point& crossing);

// Foot of the perpendicular from `point` to the segment's supporting line.
// A segment whose ends coincide gives its end point.
cv::Point GetFootOfPerpendicular(const cv::Point& point, QV_LineSegmentEnhanced& segment);

// Whether the points (truncated) nearly lie on one line: for three, the
// direction change at the middle one is below `thresholdDegrees`; for four or
// more, more than a quarter of the consecutive edge pairs of their polar
// polygon turn by less. Fewer than three: false.
bool IsNearlyCollinear(const std::vector<cv::Point2f>& points, int thresholdDegrees);
// The three-point case of IsNearlyCollinear, without a list.
bool IsTripleNearlyCollinear(const cv::Point2f& a, const cv::Point2f& b, const cv::Point2f& c, int thresholdDegrees);

// ---- Well-spread point choice -----------------------------------------------

// Picks three candidates that span with `centre` a large quad free of nearly
// collinear triples: the farthest from the centre, then the farthest from the
// line centre-first pick, then the one giving the largest quad area.
// `indexes` becomes three entries; a pick that does not exist is -1 (all
// candidates on the centre, all on one line, or no third without a nearly
// collinear triple), and callers must test them. Returns the quad area of
// the third pick, 0 without one. Needs more than two candidates (fewer give
// three -1 and 0).
double SelectWellSpreadQuad(const std::vector<cv::Point2f>& candidates, const cv::Point2f& centre,
                            std::vector<int>& indexes);

// The pair of candidates spanning the largest triangle with `centre`:
// `indexes` becomes two entries (-1, -1 when every triangle is empty);
// returns the area.
double CalcCenterTriangleAreas(const std::vector<cv::Point2f>& candidates, const cv::Point2f& centre,
                               std::vector<int>& indexes);

// ---- Inclusion and overlap --------------------------------------------------

// 0 when none of the four points is in or on the quad, 2 when all are, else 1.
int CountQuadCornersInside(const cv::Point points[4], QV_Quad& quad);

// True when a corner or the centre of one quad is in or on the other (A's
// corners, A's centre, B's corners, B's centre). Quads whose edges cross with
// no corner or centre inside the other count as not overlapping.
bool IsQuadsOverlapped(const int quadA[8], const cv::Point quadB[4]);

// A corner of either quad in or on the other, and the intersection of the
// two boxes covering more than `ratio` of box B's area.
bool IsQuadsOverlappedEnough(QV_Quad& quadA, const int boxA[4], QV_Quad& quadB, const int boxB[4], double ratio);

// IsQuadsOverlapped, both areas non-zero and 0.8 < area A / area B < 1.25.
bool IsQuadsOverlappedWithSimilarArea(const int quadA[8], const cv::Point quadB[4]);

// ---- Rotated rectangles, boxes and small helpers ----------------------------

// OpenCV's minimum-area rectangle of the contour's points.
cv::RotatedRect CalcMinAreaRectOfContour(const std::vector<cv::Point>& contour);

// Corners of the rectangle: corners 0 and 1 truncated from the rotated
// half-extents, corners 2 and 3 mirrored through the centre from them.
void GetRotatedRectVertices(const cv::RotatedRect& rect, cv::Point corners[4]);

// minX, maxX, minY, maxY of four float corners, each truncated.
void GetBoundingBoxOfQuad2f(const cv::Point2f corners[4], int box[4]);

// Mean of the four corners of an integer quad: by integer division, and in float.
cv::Point GetQuadCenter(const int quad[8]);
cv::Point2f GetQuadCenter2f(const int quad[8]);

// Appends `value` and sorts ascending when it is not in the list; otherwise
// leaves the list as it is (not sorted).
void InsertUniqueAndSort(std::vector<int>& list, int value);

cv::Point ConvertPoint2fToPoint(const cv::Point2f& point);
cv::Point2f ConvertPointToPoint2f(const cv::Point& point);

// ---- Warp arithmetic --------------------------------------------------------

// The point carried by the warp (double precision, stored as float).
cv::Point2f WarpPoint(const QVMatrix& warp, const cv::Point& point);
cv::Point2f WarpPoint(const cv::Matx23d& warp, const cv::Point& point);

// The frame corners (0, 0), (width, 0), (width, height), (0, height) carried
// by the warp, in that order.
void WarpImageCorners(int width, int height, const QVMatrix& warp, cv::Point2f corners[4]);

// New 3x3 matrix b * a (a applied first), owned by the caller.
QVMatrix* MultiplyWarpMat(const QVMatrix& a, const QVMatrix& b);
// Writes b * a into `out`, which becomes a 3x3 CV_64F matrix (it may be a or b).
void MultiplyWarpMatInto(const QVMatrix& a, const QVMatrix& b, QVMatrix& out);
// Makes `m` the 3x3 CV_64F identity.
void SetIdentityWarpMat(QVMatrix& m);
// out = wa * ma + wb * mb element by element (3x3; out may be ma or mb).
void BlendWarpMats(const QVMatrix& ma, double wa, const QVMatrix& mb, double wb, QVMatrix& out);

// Whether the warp distorts a width x height frame: a corner angle of the
// warped frame below 25 degrees, or (strict) below 75 degrees or an edge more
// than 5 degrees off the horizontal and vertical. Warped corners that are not
// finite or lie beyond kMaxWarpedCoordinate also count as distorted.
bool IsWarpedImgRectDistorted(const QVMatrix& warp, int width, int height, bool strict);
// No frame of a sweep lands this far out on the mosaic (pixels); beyond it
// integer corner arithmetic would overflow.
constexpr double kMaxWarpedCoordinate = 1e7;

// Two 3x3 matrices are the same when every element pair is both zero, or of
// one sign with min(|a|, |b|) / max(|a|, |b|) >= 0.999.
bool IsSameWarpMat(const QVMatrix& a, const QVMatrix& b);

// New 2x3 CV_64F affine matrix carrying the first three source points onto
// the first three target points (OpenCV getAffineTransform), owned by the
// caller; empty when a list holds fewer than three points.
QVMatrix* CalcAffineMatFromPoint2f(const std::vector<cv::Point2f>& source, const std::vector<cv::Point2f>& target);
// The same system solved the same way into a value: (x, y) -> (u, v) by LU
// with partial pivoting; a singular system gives the zero matrix, as
// getAffineTransform does.
cv::Matx23d CalcAffineMatx(const cv::Point2d source[3], const cv::Point2d target[3]);
cv::Matx23d CalcAffineMatx(const cv::Point2f source[3], const cv::Point2f target[3]);

// ---- Bilinear samplers ------------------------------------------------------

// Unfilled canvas colour: grey 237, colour bytes (B, G, R) 237, 233, 233.
constexpr uint8_t kUnfilledGray = 237;
constexpr uint8_t kUnfilledBgr[3] = {237, 233, 233};

// Bilinear sample at (x, y): x0 = trunc(x), y0 = trunc(y), neighbours (x0, y0),
// (x0 + 1, y0), (x0 + 1, y0 + 1), (x0, y0 + 1). When any neighbour holds the
// unfilled colour the sample is unfilled, whatever the weights. The caller
// keeps 0 <= x, 0 <= y, x0 + 1 < width and y0 + 1 < height.
//
// The rule itself lives here, inline, so that per-pixel loops (tile
// rendering) expand it in place; the entry points below call the same code.
namespace bilinear {

// A pixel of C bytes (1 grey, 3 B, G, R) holds the unfilled colour.
template <int C>
inline bool IsUnfilled(const uint8_t* p) {
    static_assert(C == 1 || C == 3, "grey or BGR pixels");
    if (C == 1) return p[0] == kUnfilledGray;
    return p[0] == kUnfilledBgr[0] && p[1] == kUnfilledBgr[1] && p[2] == kUnfilledBgr[2];
}

template <int C>
inline void SetUnfilled(uint8_t* out) {
    if (C == 1) {
        out[0] = kUnfilledGray;
    } else {
        out[0] = kUnfilledBgr[0];
        out[1] = kUnfilledBgr[1];
        out[2] = kUnfilledBgr[2];
    }
}

// A pixel's C bytes packed little-endian into one word (byte k at bits 8k).
template <int C>
inline uint32_t PackPixel(const uint8_t* p) {
    if (C == 1) return p[0];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// Four samples at once, one per lane: the lanes of n00, n10, n11, n01 hold
// each sample's neighbours P00, P10, P11, P01 packed by PackPixel, those of
// dx and dy its fractions x - x0, y - y0. Each channel is
//   P00 (1 - dx - dy) + P10 dx + P01 dy + (P11 + P00 - P01 - P10) dx dy
// in float, summed left to right, truncated toward zero and clamped into a
// byte; a sample with an unfilled neighbour is unfilled. Every lane performs
// the same IEEE single-precision operations in the same order as a scalar
// evaluation, so a sample's bytes do not depend on the lane it rides in or
// on its companions. Returns each sample packed as PackPixel does.
template <int C>
inline __m128i Blend4(__m128i n00, __m128i n10, __m128i n11, __m128i n01, __m128 dx, __m128 dy) {
    const __m128i zero = _mm_setzero_si128(), byteMask = _mm_set1_epi32(0xFF);
    const __m128 w00 = _mm_sub_ps(_mm_sub_ps(_mm_set1_ps(1.0f), dx), dy);
    __m128i t[C];
    for (int c = 0; c < C; ++c) {
        // Channel c of each word; the top channel needs no mask (byte 3 is 0).
        const int shift = 8 * c;
        const auto channel = [&](__m128i n) {
            const __m128i shifted = _mm_srli_epi32(n, shift);
            return c == C - 1 ? shifted : _mm_and_si128(shifted, byteMask);
        };
        const __m128i p00 = channel(n00), p10 = channel(n10), p11 = channel(n11), p01 = channel(n01);
        const __m128i q = _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(p11, p00), p01), p10);
        __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(p00), w00);
        v = _mm_add_ps(v, _mm_mul_ps(_mm_cvtepi32_ps(p10), dx));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_cvtepi32_ps(p01), dy));
        v = _mm_add_ps(v, _mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(q), dx), dy));
        // An out-of-range lane becomes INT_MIN, as a scalar conversion does
        // on this target.
        t[c] = _mm_cvttps_epi32(v);
    }
    // The saturating packs clamp to 0..255; then back to one word per lane.
    __m128i packed;
    if constexpr (C == 1) {
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(t[0], zero), zero);
        packed = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
    } else {
        // bytes: B0..B3 G0..G3 R0..R3, then interleaved into B G R 0 words.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(t[0], t[1]), _mm_packs_epi32(t[2], zero));
        const __m128i bg = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4));
        const __m128i r0 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 8), zero);
        packed = _mm_unpacklo_epi16(bg, r0);
    }
    const __m128i key = _mm_set1_epi32(int(C == 1 ? uint32_t(kUnfilledGray) : PackPixel<3>(kUnfilledBgr)));
    const __m128i unfilled = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(n00, key), _mm_cmpeq_epi32(n10, key)),
                                          _mm_or_si128(_mm_cmpeq_epi32(n11, key), _mm_cmpeq_epi32(n01, key)));
    return _mm_or_si128(_mm_andnot_si128(unfilled, packed), _mm_and_si128(unfilled, key));
}

// Stores a sample packed by PackPixel.
template <int C>
inline void StorePixel(uint32_t packed, uint8_t* out) {
    if (C == 1) {
        out[0] = uint8_t(packed);
    } else {
        // B and G as one little-endian 16-bit store, then R.
        const uint16_t bg = uint16_t(packed);
        std::memcpy(out, &bg, 2);
        out[2] = uint8_t(packed >> 16);
    }
}

// One sample from pointers to its four neighbours P00, P10, P11, P01, at the
// fractions dx = x - x0, dy = y - y0.
template <int C>
inline void Blend(const uint8_t* p00, const uint8_t* p10, const uint8_t* p11, const uint8_t* p01, float dx, float dy,
                  uint8_t* out) {
    const __m128i r =
        Blend4<C>(_mm_set1_epi32(int(PackPixel<C>(p00))), _mm_set1_epi32(int(PackPixel<C>(p10))),
                  _mm_set1_epi32(int(PackPixel<C>(p11))), _mm_set1_epi32(int(PackPixel<C>(p01))), _mm_set1_ps(dx),
                  _mm_set1_ps(dy));
    StorePixel<C>(uint32_t(_mm_cvtsi128_si32(r)), out);
}

// The sample at (x, y) of an 8-bit image of C channels whose rows start at
// `data` and lie `step` bytes apart, where x0 = trunc(x) and y0 = trunc(y)
// are already known to the caller.
template <int C>
inline void SampleAt(float x, float y, int x0, int y0, const uint8_t* data, size_t step, uint8_t* out) {
    const uint8_t* r0 = data + size_t(y0) * step + size_t(x0) * C;
    const uint8_t* r1 = r0 + step;
    Blend<C>(r0, r0 + C, r1 + C, r1, x - x0, y - y0, out);
}

}  // namespace bilinear

void SampleGrayPixelBilinear(float x, float y, const cv::Mat& image, uint8_t& out);
void SampleColorPixelBilinear(float x, float y, const cv::Mat& image, uint8_t out[3]);
inline void SampleGrayPixelBilinear(float x, float y, const QVMatrix& image, uint8_t& out) {
    SampleGrayPixelBilinear(x, y, image.m_mat, out);
}
inline void SampleColorPixelBilinear(float x, float y, const QVMatrix& image, uint8_t out[3]) {
    SampleColorPixelBilinear(x, y, image.m_mat, out);
}

}  // namespace quenvale
