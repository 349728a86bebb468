#include "qcx_orvex/match/WarpMatFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "foundation/QVRounding.h"
#include "foundation/QV_LineSegment.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

using warp_filter_steps::AffineCandidate;

namespace {

// The pairs of a match-point list: pair i is (first(i), second(i)).
class PairView {
public:
    explicit PairView(const std::vector<cv::Point2f>& list) : list_(list), n_(static_cast<int>(list.size() / 2)) {}
    int Count() const { return n_; }
    const cv::Point2f& First(int i) const { return list_[i]; }
    const cv::Point2f& Second(int i) const { return list_[n_ + i]; }

private:
    const std::vector<cv::Point2f>& list_;
    int n_;
};

bool IsFinite(const cv::Matx23d& m) {
    for (double v : m.val)
        if (!std::isfinite(v)) return false;
    return true;
}

// Two points of the triple that fall on one pixel: the direction test cannot
// see the triple is degenerate (a zero-length edge has direction 0), and its
// warp would be singular or wild.
bool HasCoincidentPixels(const cv::Point2f p[3]) {
    const cv::Point a = ConvertPoint2fToPoint(p[0]), b = ConvertPoint2fToPoint(p[1]), c = ConvertPoint2fToPoint(p[2]);
    return a == b || b == c || a == c;
}

// Appends the candidate of triple (i, j, k) when its first-half points are
// not nearly collinear at `degrees`. A triple of coincident points or whose
// warp is not finite is no candidate (it would poison the sorts and means).
void AddTriple(const PairView& pairs, int i, int j, int k, int degrees, std::vector<AffineCandidate>& out) {
    const cv::Point2f src[3] = {pairs.First(i), pairs.First(j), pairs.First(k)};
    if (HasCoincidentPixels(src) || IsTripleNearlyCollinear(src[0], src[1], src[2], degrees)) return;
    const cv::Point2f dst[3] = {pairs.Second(i), pairs.Second(j), pairs.Second(k)};
    const cv::Matx23d warp = CalcAffineMatx(src, dst);
    if (!IsFinite(warp)) return;
    out.push_back(AffineCandidate{warp, {i, j, k}, 0.0});
}

// Every triple i < j < k below `limit` that `accept` allows.
void AddTriples(const PairView& pairs, int limit, int degrees, const std::function<bool(int, int, int)>& accept,
                std::vector<AffineCandidate>& out) {
    for (int i = 0; i < limit; ++i)
        for (int j = i + 1; j < limit; ++j)
            for (int k = j + 1; k < limit; ++k)
                if (accept(i, j, k)) AddTriple(pairs, i, j, k, degrees, out);
}
const auto kAnyTriple = [](int, int, int) { return true; };

void StoreWarp(const cv::Matx33d& warp, QVMatrix& out) {
    out.m_mat = cv::Mat(warp, true);
}

cv::Matx33d MeanOfCandidates(const std::vector<AffineCandidate>& candidates) {
    std::vector<cv::Matx23d> warps;
    warps.reserve(candidates.size());
    for (const AffineCandidate& c : candidates) warps.push_back(c.warp);
    return warp_filter_steps::TrimmedMeanWarp(warps);
}

// ---- Scoring terms ----------------------------------------------------------
//
// What a term needs of its record does not depend on the candidate, so it is
// taken once per scoring call.

// |(x mod 360) - y|, folded into 0..180.
int AngleDistance(int x, int y) {
    int d = std::abs(x % 360 - y);
    return d > 180 ? 360 - d : d;
}

int SegmentAngle(const cv::Point& from, const cv::Point& to) {
    QV_LineSegmentEnhanced s(from, to);
    return s.GetAngle();
}

int QuadArea(const cv::Point q[4]) {
    QV_Quad quad;
    quad.SetCorners(q);
    return quad.GetArea();
}

// CalcQuadOverlapScore with the Img1 quad's area and first-edge direction given.
double QuadOverlap(const cv::Point q1[4], int baseArea, int q1EdgeAngle, const cv::Point2f w[4], int toleranceX,
                   int toleranceY, int& angle) {
    // 1. Corners within the tolerances: a full overlap.
    auto countClose = [&](float tolX, float tolY) {
        int count = 0;
        for (int i = 0; i < 4; ++i) {
            count += std::fabs(q1[i].x - w[i].x) < tolX ? 1 : 0;
            count += std::fabs(q1[i].y - w[i].y) < tolY ? 1 : 0;
        }
        return count;
    };
    int close = countClose(float(toleranceX), float(toleranceY));
    if (close == 6) close = countClose(toleranceX * 1.5f, toleranceY * 1.5f);
    if (close >= 7) {
        angle = 0;
        return 100.0;
    }
    // 2. Intersection area over the Img1 quad's area; a degenerate Img1 quad
    // (from data) overlaps nothing.
    cv::Point wi[5], base[5];
    for (int i = 0; i < 4; ++i) {
        wi[i] = ConvertPoint2fToPoint(w[i]);
        base[i] = q1[i];
    }
    const double overlap = baseArea > 0 ? CalcQuadIntersectionArea(wi, base) * 100.0 / baseArea : 0.0;
    // 3. Angle between the first edges, folded into 0..90.
    int d = AngleDistance(q1EdgeAngle, SegmentAngle(wi[0], wi[1]));
    if (d > 90) d = 180 - d;
    angle = d;
    return overlap;
}

struct PreparedContour {
    cv::Point q1[4], q2[4];  // Img1 and Img2 quads in corner order
    int tolX, tolY;          // pixels
    int baseArea;
    int q1EdgeAngle;
};

PreparedContour PrepareContour(const MatchedContour& r) {
    PreparedContour c;
    std::copy(r.outlineInImg1, r.outlineInImg1 + 4, c.q1);
    std::copy(r.outlineInImg2, r.outlineInImg2 + 4, c.q2);
    SortQuadVertices(c.q1);
    SortQuadVertices(c.q2);
    // Corners count as matching within a twentieth of the quad's extent
    // (differences in 64 bits: corners come from data).
    auto extent = [](int a, int b, int c) { return std::max(std::llabs(int64_t(a) - b), std::llabs(int64_t(a) - c)); };
    c.tolX = static_cast<int>(std::max<int64_t>(1, extent(c.q1[1].x, c.q1[2].x, c.q1[0].x) / 20));
    c.tolY = static_cast<int>(std::max<int64_t>(1, extent(c.q1[1].y, c.q1[2].y, c.q1[0].y) / 20));
    c.baseArea = QuadArea(c.q1);
    c.q1EdgeAngle = SegmentAngle(c.q1[0], c.q1[1]);
    return c;
}

double ContourTerm(const PreparedContour& c, const cv::Matx23d& warp) {
    cv::Point2f w[4];
    for (int i = 0; i < 4; ++i) w[i] = WarpPoint(warp, c.q2[i]);
    int angle = 0;
    const double overlap = QuadOverlap(c.q1, c.baseArea, c.q1EdgeAngle, w, c.tolX, c.tolY, angle);
    return angle >= 8 ? overlap * (1.0 - 0.01 * angle) : overlap;
}

struct PreparedCorner {
    cv::Point p[4], centre;  // Img1 line ends and crossing
    cv::Point s[4];          // Img2 line ends, in the order matching the Img1 lines
    int alphaL1;             // direction of the first Img1 line
    int cornerAngle;         // angle between the two Img1 lines
    double scale;            // distance unit: a fifth of the frame's size, at least 100 px
};

PreparedCorner PrepareCorner(const MatchedContour& r) {
    PreparedCorner c;
    std::copy(r.cornerPointsInImg1, r.cornerPointsInImg1 + 4, c.p);
    c.centre = r.cornerPointsInImg1[4];
    // The Img2 lines are taken in the order whose first direction matches the
    // Img1 first line better.
    const cv::Point* s = r.cornerPointsInImg2;
    const std::vector<float>& l = r.lineValues;
    const bool storedOrder = l.size() < 4 || !(std::fabs(l[0] - l[2]) < std::fabs(l[0] - l[3]));
    const int order[4] = {storedOrder ? 0 : 2, storedOrder ? 1 : 3, storedOrder ? 2 : 0, storedOrder ? 3 : 1};
    for (int i = 0; i < 4; ++i) c.s[i] = s[order[i]];
    c.alphaL1 = SegmentAngle(c.p[0], c.p[1]);
    c.cornerAngle = AngleDistance(SegmentAngle(c.p[2], c.p[3]), c.alphaL1);
    c.scale = 0.2 * std::sqrt(double(r.imgWidth) * double(r.imgHeight));
    if (!(c.scale > 100.0)) c.scale = 100.0;
    return c;
}

double LineCornerTerm(const PreparedCorner& c, const cv::Matx23d& warp) {
    cv::Point2f w[4];
    for (int i = 0; i < 4; ++i) w[i] = WarpPoint(warp, c.s[i]);
    auto dist2 = [](const cv::Point2f& a, const cv::Point& b) {
        const float dx = a.x - b.x, dy = a.y - b.y;
        return dx * dx + dy * dy;
    };
    if (dist2(w[0], c.p[0]) > dist2(w[0], c.p[1])) std::swap(w[0], w[1]);
    if (dist2(w[2], c.p[2]) > dist2(w[2], c.p[3])) std::swap(w[2], w[3]);
    cv::Point wi[4];
    for (int i = 0; i < 4; ++i) wi[i] = ConvertPoint2fToPoint(w[i]);

    const int alphaN1 = SegmentAngle(wi[0], wi[1]), alphaN2 = SegmentAngle(wi[2], wi[3]);
    // How much the carried corner angle differs from the Img1 one (percent).
    const int k = c.cornerAngle, kCarried = AngleDistance(alphaN2, alphaN1);
    const int ar = k == 0 ? 0 : std::abs(k - kCarried) * 100 / k;
    int g = AngleDistance(alphaN1, c.alphaL1);
    if (g > 90) g = 180 - g;

    // Distance of the carried crossing from the Img1 crossing, relative to the
    // frame size. Parallel carried lines have no crossing: that part is left out.
    double distancePart = 0.0;
    QV_LineSegmentEnhanced n1(wi[0], wi[1]), n2(wi[2], wi[3]);
    cv::Point x;
    if (n1.CalcIntersection(n2, x)) {
        const double dx = double(c.centre.x) - x.x, dy = double(c.centre.y) - x.y;
        distancePart = 100.0 * std::sqrt(dx * dx + dy * dy) / c.scale;
    }
    return 100.0 - ar - 0.2 * g - distancePart;
}

// The records as the terms need them; line pairs do not score.
struct PreparedRecords {
    std::vector<PreparedContour> contours;
    std::vector<PreparedCorner> corners;
    explicit PreparedRecords(const std::vector<MatchedContour>& records) {
        for (const MatchedContour& r : records) {
            if (r.type == 1) contours.push_back(PrepareContour(r));
            if (r.type == 2) corners.push_back(PrepareCorner(r));
        }
    }
    double Score(const cv::Matx23d& warp) const {
        double score = 0;
        for (const PreparedContour& c : contours) score += ContourTerm(c, warp);
        for (const PreparedCorner& c : corners) score += LineCornerTerm(c, warp);
        return score;
    }
};

// ---- Candidate list statistics ----------------------------------------------

struct Spread {
    double mean = 0, deviation = 0;
};

Spread ScoreSpread(const std::vector<AffineCandidate>& c, size_t count) {
    Spread s;
    if (count == 0) return s;
    for (size_t i = 0; i < count; ++i) s.mean += c[i].score;
    s.mean /= count;
    double sq = 0;
    for (size_t i = 0; i < count; ++i) sq += (c[i].score - s.mean) * (c[i].score - s.mean);
    s.deviation = std::sqrt(sq / count);
    return s;
}

// Drops the best candidate when it stands far above the second (or above an
// absolute limit, when one is given).
void DropOutstandingFirst(std::vector<AffineCandidate>& c, double absoluteLimit) {
    if (c.empty()) return;
    const bool aboveSecond = c.size() >= 2 && c[0].score > 3.0 * c[1].score;
    if (aboveSecond || c[0].score > absoluteLimit) c.erase(c.begin());
}

bool UsesPair(const AffineCandidate& c, int pair) {
    return c.indices[0] == pair || c.indices[1] == pair || c.indices[2] == pair;
}

// ---- The best fit, step by step ------------------------------------------------

constexpr double kNoLimit = HUGE_VAL;

// Small sets (n <= 8): every triple; scored and trimmed from 7 pairs on.
std::vector<AffineCandidate> SmallSetCandidates(const PairView& pairs, const std::vector<MatchedContour>& records) {
    const int n = pairs.Count();
    std::vector<AffineCandidate> c;
    AddTriples(pairs, n, 20, kAnyTriple, c);
    if (n <= 6 || c.empty()) return c;
    warp_filter_steps::ScoreAffineCandidates(records, c);
    DropOutstandingFirst(c, 100000.0);
    c.resize(c.size() - c.size() / 3);
    return c;
}

// The pair voted worst and second worst by the ranks of the candidates they
// take part in (indices below e).
void VoteOutPairs(const std::vector<AffineCandidate>& c, int e, int& u, int& v) {
    const int count = static_cast<int>(c.size());
    std::vector<int> votes(e, 0);
    for (int r = 0; r < count; ++r) {
        const int weight = r < count / 3 ? 3 : (r < 2 * count / 3 ? 2 : -2);
        for (int idx : c[r].indices)
            if (idx < e) votes[idx] += weight;
    }
    int lowest = 2 * count, second = 2 * count;
    u = v = -1;
    for (int i = 0; i < e; ++i) {
        if (votes[i] < lowest) {
            second = lowest;
            v = u;
            lowest = votes[i];
            u = i;
        } else if (votes[i] < second) {
            second = votes[i];
            v = i;
        }
    }
}

// The records without the last one (type 1 or 2) whose Img2 match point lies
// near pair u, and the last one near pair v among those not near u.
std::vector<MatchedContour> RecordsWithoutPairs(const std::vector<MatchedContour>& records, const PairView& pairs,
                                                int u, int v) {
    auto matchPoint = [](const MatchedContour& r) {
        return r.type == 1 ? r.outlineInImg2[4] : r.cornerPointsInImg2[4];
    };
    constexpr float kNear = 10.0f;  // pixels, in x and in y
    auto isNear = [&](const MatchedContour& r, int pair) {
        if (pair < 0 || (r.type != 1 && r.type != 2)) return false;
        const cv::Point m = matchPoint(r);
        const cv::Point2f& p = pairs.First(pair);
        return std::fabs(m.x - p.x) < kNear && std::fabs(m.y - p.y) < kNear;
    };
    int ru = -1, rv = -1;
    for (int i = 0; i < static_cast<int>(records.size()); ++i) {
        if (isNear(records[i], u)) {
            ru = i;
        } else if (isNear(records[i], v)) {
            rv = i;
        }
    }
    std::vector<MatchedContour> reduced;
    for (int i = 0; i < static_cast<int>(records.size()); ++i)
        if (i != ru && i != rv) reduced.push_back(records[i]);
    return reduced;
}

// Steps 12 to 14: widen with every triple that uses a pair at or past
// `threshold`, rescore, then purge high scores and cut the tail.
void WidenAndPrune(const PairView& pairs, int threshold, const std::vector<MatchedContour>& records,
                   std::vector<AffineCandidate>& c) {
    AddTriples(
        pairs, pairs.Count(), 8, [threshold](int, int, int k) { return k >= threshold; }, c);
    if (c.empty()) return;
    warp_filter_steps::ScoreAffineCandidates(records, c);
    DropOutstandingFirst(c, kNoLimit);

    // High-score purge over the leading third; after a removal the walk goes
    // on with the following position.
    for (size_t pos = 0; pos < c.size() / 3; ++pos) {
        if (c[pos].score > 100000.0) c.erase(c.begin() + pos);
    }

    // Tail cut at the first large drop of the lower third.
    const size_t count = c.size();
    if (count == 0) return;
    const double mean = ScoreSpread(c, count).mean;
    const double delta = 2.0 * (c[0].score - mean) / count;
    size_t cut = count / 3;
    for (size_t i = std::max<size_t>(1, 2 * count / 3); i < count; ++i) {
        if (c[i - 1].score - c[i].score > delta) {
            cut = count - i;
            break;
        }
    }
    c.resize(count - cut);
}

// Large sets (n >= 9), steps 5 to 14.
std::vector<AffineCandidate> LargeSetCandidates(const PairView& pairs, int e,
                                                const std::vector<MatchedContour>& records) {
    const int n = pairs.Count();
    // 5. Stage 1: triples of the leading e pairs.
    std::vector<AffineCandidate> c;
    AddTriples(pairs, e, 20, kAnyTriple, c);
    // 6. None: every triple using a later pair, unscored.
    if (c.empty()) {
        AddTriples(
            pairs, n, 8, [e](int, int, int k) { return k >= e; }, c);
        return c;
    }
    // 7. Score and drop an outstanding first.
    warp_filter_steps::ScoreAffineCandidates(records, c);
    DropOutstandingFirst(c, 10000.0);
    // 8. Keep the list when its scores do not spread.
    const Spread spread = ScoreSpread(c, c.size());
    if (c.empty()) return c;
    const double rho = spread.deviation / (c[0].score - spread.mean);
    if (!(rho > 0.3 && spread.deviation > 20.0)) return c;
    // 9. Vote out two pairs.
    int u = -1, v = -1;
    VoteOutPairs(c, e, u, v);
    // 10. The candidates that avoid both.
    std::vector<AffineCandidate> f;
    for (const AffineCandidate& cand : c)
        if (!UsesPair(cand, u) && !UsesPair(cand, v)) f.push_back(cand);
    const size_t fCount = f.size();
    int threshold = e;
    if (fCount > 0) {
        // 11.1 Triples reaching pairs e and e + 1, avoiding u and v.
        const auto refining = [e, u, v](int i, int j, int k) {
            const bool avoids = i != u && j != u && k != u && i != v && j != v && k != v;
            return avoids && i <= e - 1 && j <= e && k <= e + 1 && (j >= e || k >= e);
        };
        std::vector<AffineCandidate> added;
        AddTriples(pairs, std::min(n, e + 2), 20, refining, added);
        c.insert(c.end(), added.begin(), added.end());
        f.insert(f.end(), added.begin(), added.end());
        // 11.2-11.3 Rescore without the records of the two voted-out pairs.
        warp_filter_steps::ScoreAffineCandidates(RecordsWithoutPairs(records, pairs, u, v), f);
        // 11.4 Take F when its leading scores became tight.
        const Spread fSpread = ScoreSpread(f, fCount);
        if (fSpread.deviation <= (f[0].score - fSpread.mean) * std::min(1.5 * rho, 0.5)) {
            f.resize(fCount);
            return f;
        }
        threshold = e + 2;
    }
    // 12-14.
    WidenAndPrune(pairs, threshold, records, c);
    return c;
}

int FitOnce(const std::vector<cv::Point2f>& points, QVMatrix& out, const std::vector<MatchedContour>& records,
            bool centreFit) {
    return centreFit ? CalcAffineMatForCenterDist(points, out) : CalcBestAffineMat(points, out, records);
}

}  // namespace

// ---- Module interface ---------------------------------------------------------

int CalcFilteredWarpMat(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out,
                        std::vector<MatchedContour> records) {
    // 1. Few contour or corner records: the centre fit.
    const auto scored =
        std::count_if(records.begin(), records.end(), [](const MatchedContour& r) { return r.type != 3; });
    const bool centreFit = scored <= 4;
    // 2. Up to 9 pairs: one fit.
    if (matchPoints.size() <= 18) return FitOnce(matchPoints, out, records, centreFit);
    // 3. Fit all pairs and the outer pairs; average the two.
    QVMatrix a(3, 3, CV_64F, cv::Scalar(0));
    if (FitOnce(matchPoints, a, records, centreFit) != 1) return -1;
    std::vector<cv::Point2f> outer;
    FilterMatchPoints(matchPoints, outer);
    QVMatrix b(3, 3, CV_64F, cv::Scalar(0));
    if (FitOnce(outer, b, records, centreFit) != 1) {
        out.m_mat = a.m_mat;
    } else {
        out.m_mat = (a.m_mat + b.m_mat) * 0.5;
    }
    return 1;
}

int CalcAffineMatForCenterDist(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out) {
    const PairView pairs(matchPoints);
    if (pairs.Count() < 4) return -1;
    std::vector<AffineCandidate> c;
    AddTriples(pairs, pairs.Count(), 8, kAnyTriple, c);
    if (c.empty()) return -1;
    StoreWarp(MeanOfCandidates(c), out);
    return 1;
}

int CalcBestAffineMat(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out, std::vector<MatchedContour> records) {
    const int n = static_cast<int>(matchPoints.size() / 2);
    // 1.
    if (n < 4) return -1;
    // 2. Spread order from 10 pairs on.
    std::vector<cv::Point2f> points(matchPoints.begin(), matchPoints.begin() + 2 * n);
    if (n >= 10) warp_filter_steps::OrderMatchPointsBySpread(points);
    const PairView pairs(points);
    // 3. Size of the leading group.
    const int e = n * 0.5 > 5 ? n / 2 : 5;
    // 4-14.
    const std::vector<AffineCandidate> c =
        n <= 8 ? SmallSetCandidates(pairs, records) : LargeSetCandidates(pairs, e, records);
    // 15.
    if (c.empty()) return -1;
    StoreWarp(MeanOfCandidates(c), out);
    return 1;
}

void FilterMatchPoints(const std::vector<cv::Point2f>& matchPoints, std::vector<cv::Point2f>& out) {
    const PairView pairs(matchPoints);
    const int n = pairs.Count();
    // The walk needs a pivot and at least four more pairs.
    if (n < 5) {
        out.insert(out.end(), matchPoints.begin(), matchPoints.end());
        return;
    }
    // 1. Pivot: the lowest first-half point (smallest y, then x, then earliest).
    int pivot = 0;
    for (int i = 1; i < n; ++i) {
        const cv::Point2f &p = pairs.First(i), &b = pairs.First(pivot);
        if (p.y < b.y || (p.y == b.y && p.x < b.x)) pivot = i;
    }
    const cv::Point2f& pv = pairs.First(pivot);
    // 2-3. The others by (whole-degree angle around the pivot, index).
    struct Entry {
        int angle;
        int index;
    };
    std::vector<Entry> sorted;
    for (int j = 0; j < n; ++j) {
        if (j == pivot) continue;
        const cv::Point2f& p = pairs.First(j);
        int angle = SaturateToInt(double(static_cast<float>(std::atan2(p.y - pv.y, p.x - pv.x) * 180 / 3.141592653)));
        if (angle < 0) angle += 180;
        sorted.push_back({angle, j});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.angle < b.angle; });
    std::vector<int> order{pivot};
    for (const Entry& e : sorted) order.push_back(e.index);
    // 4. The walk: a right turn replaces the last entry, a left turn extends
    // the chain; on a straight continuation the farther point stays.
    std::vector<int> chain(order.begin(), order.begin() + 3);
    // Truncated differences; the cross product in double cannot overflow.
    auto diff = [](float a, float b) { return double(SaturateToInt(double(a - b))); };
    for (size_t q = 3; q < order.size(); ++q) {
        const cv::Point2f& t = pairs.First(chain[chain.size() - 1]);
        const cv::Point2f& p = pairs.First(chain[chain.size() - 2]);
        const cv::Point2f& qp = pairs.First(order[q]);
        const double cross = diff(t.x, p.x) * diff(qp.y, t.y) - diff(t.y, p.y) * diff(qp.x, t.x);
        if (cross < 0) {
            chain.back() = order[q];
        } else if (cross > 0) {
            chain.push_back(order[q]);
        } else if (cv::norm(qp - pv) > cv::norm(t - pv)) {
            chain.back() = order[q];
        }
    }
    // 5.
    for (int i : chain) out.push_back(pairs.First(i));
    for (int i : chain) out.push_back(pairs.Second(i));
}

// ---- Steps --------------------------------------------------------------------

namespace warp_filter_steps {

void OrderMatchPointsBySpread(std::vector<cv::Point2f>& matchPoints) {
    const PairView pairs(matchPoints);
    const int n = pairs.Count();
    if (n < 2) return;
    // 1. Centroid of the second-half points.
    cv::Point2f centroid(0, 0);
    for (int i = 0; i < n; ++i) centroid += pairs.Second(i);
    centroid *= 1.0f / n;
    auto sq = [](double dx, double dy) { return dx * dx + dy * dy; };
    // 2. First pick: farthest from the centroid.
    int firstPick = 0;
    double farthest = -1;
    for (int i = 0; i < n; ++i) {
        const double d = sq(pairs.Second(i).x - centroid.x, pairs.Second(i).y - centroid.y);
        if (d > farthest) {
            farthest = d;
            firstPick = i;
        }
    }
    struct Record {
        int x, y, index;
        std::vector<double> distances;
    };
    std::vector<Record> records;
    for (int i = 0; i < n; ++i) {
        if (i == firstPick) continue;
        const cv::Point p = ConvertPoint2fToPoint(pairs.Second(i));
        records.push_back({p.x, p.y, i, {}});
    }
    std::vector<int> picks{firstPick};
    // 3. Second pick: farthest from the first. 4. Then the largest spread
    // value sum(d) - sum(|d - mean d|) over the distances to every pick.
    cv::Point2d latest(pairs.Second(firstPick));
    while (!records.empty()) {
        size_t best = 0;
        double bestValue = 0;
        for (size_t r = 0; r < records.size(); ++r) {
            Record& rec = records[r];
            rec.distances.push_back(sq(rec.x - latest.x, rec.y - latest.y));
            // With one distance this is the distance itself (the second pick).
            double sum = 0;
            for (double d : rec.distances) sum += d;
            const double mean = sum / rec.distances.size();
            double deviation = 0;
            for (double d : rec.distances) deviation += std::fabs(d - mean);
            const double value = sum - deviation;
            if (r == 0 || value > bestValue) {
                bestValue = value;
                best = r;
            }
        }
        picks.push_back(records[best].index);
        latest = cv::Point2d(records[best].x, records[best].y);
        records.erase(records.begin() + best);
    }
    // 5.
    std::vector<cv::Point2f> reordered;
    reordered.reserve(2 * n);
    for (int i : picks) reordered.push_back(pairs.First(i));
    for (int i : picks) reordered.push_back(pairs.Second(i));
    std::copy(reordered.begin(), reordered.end(), matchPoints.begin());
}

void ScoreAffineCandidates(const std::vector<MatchedContour>& records, std::vector<AffineCandidate>& candidates) {
    if (candidates.empty()) return;
    const PreparedRecords prepared(records);
    for (AffineCandidate& c : candidates) {
        if (c.score > 0) continue;
        const double score = prepared.Score(c.warp);
        // A score that is no number must not reach the sort.
        c.score = std::isfinite(score) ? score : 0.0;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const AffineCandidate& a, const AffineCandidate& b) { return a.score > b.score; });
    const double lowest = candidates.back().score;
    for (AffineCandidate& c : candidates) c.score -= lowest;
}

double CalcQuadOverlapScore(const cv::Point q1[4], const cv::Point2f w[4], int toleranceX, int toleranceY, int& angle) {
    return QuadOverlap(q1, QuadArea(q1), SegmentAngle(q1[0], q1[1]), w, toleranceX, toleranceY, angle);
}

cv::Matx33d TrimmedMeanWarp(const std::vector<cv::Matx23d>& warps) {
    const size_t m = warps.size();
    const size_t q = m / 4;
    cv::Matx33d mean = cv::Matx33d::eye();
    std::vector<double> values(m);
    for (int k = 0; k < 6; ++k) {
        for (size_t i = 0; i < m; ++i) values[i] = warps[i].val[k];
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (size_t i = q; i < m - q; ++i) sum += values[i];
        mean(k / 3, k % 3) = m > 2 * q ? sum / double(m - 2 * q) : 0.0;
    }
    return mean;
}

}  // namespace warp_filter_steps

}  // namespace quenvale
