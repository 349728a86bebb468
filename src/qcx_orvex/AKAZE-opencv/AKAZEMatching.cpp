#include "qcx_orvex/AKAZE-opencv/AKAZEMatching.h"

#include "foundation/QV_Quad.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/geometry/ransac.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenvale {
namespace {

// Lowe's ratio: a match must be clearly better than the second best.
constexpr float kRatio = 0.8f;
constexpr double kRansacThreshold = 1.5;  // pixels (inliers within 1.5^2)
constexpr int kRansacRuns = 10;
constexpr int kFlannTrees = 4;
constexpr int kFlannChecks = 32;
// Angles within this many degrees of each other (or of 180) count as parallel.
constexpr double kParallelDeg = 5.0;
// Lines steeper than this may flip sign between frames by a tiny tilt.
constexpr double kWrapDeg = 83.0;
constexpr double kScaleTolerance = 0.08;
constexpr double kUprightToleranceDeg = 2.5;
// The least-squares refit of a pair warp: pairs within this many pixels of
// the chosen pairs' warp take part first, then those within the RANSAC
// threshold of the refit; fewer pairs than this keep the chosen warp.
constexpr double kRefitGatherPx = 3.0;
constexpr size_t kMinRefitPairs = 8;
constexpr double kMinSpreadShare = 0.15;

template <typename P>
auto LineAngleOf(const P& p, const P& q) -> decltype(p.x) {
    using T = decltype(p.x);
    if (p.x == q.x) return T(90);
    return std::atan((q.y - p.y) / (p.x - q.x)) * static_cast<T>(180.0 / CV_PI);
}

template <typename P>
auto Length(const P& p, const P& q) -> decltype(p.x) {
    const auto dx = p.x - q.x, dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Angles and lengths of lines between the points of two parallel lists.
template <typename T>
struct LineSet {
    std::vector<T> a1, l1, a2, l2;
};

template <typename P>
LineSet<decltype(P().x)> LinesOf(const std::vector<P>& s1, const std::vector<P>& s2, int n) {
    LineSet<decltype(P().x)> lines;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            lines.a1.push_back(LineAngleOf(s1[i], s1[j]));
            lines.l1.push_back(Length(s1[i], s1[j]));
            lines.a2.push_back(LineAngleOf(s2[i], s2[j]));
            lines.l2.push_back(Length(s2[i], s2[j]));
        }
    }
    return lines;
}

inline bool IsParallel(double angleDifference) {
    const double d = std::abs(angleDifference);
    return d < kParallelDeg || d > 180.0 - kParallelDeg;
}

// The first `count` lines: wrap of steep lines, then the change of the angle
// between every two lines, then the scale of the lines between the frames.
template <typename T>
bool AnglesAndScaleAgree(LineSet<T>& s, int count, double minScaleLength) {
    for (int i = 0; i < count; ++i) {
        if (s.a1[i] != 0 && s.a2[i] != 0 && (s.a1[i] > 0) != (s.a2[i] > 0) &&
            std::abs(s.a1[i]) > kWrapDeg)
            s.a1[i] = -s.a1[i];
    }
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            const double d = std::abs(std::abs(s.a1[i] - s.a1[j]) - std::abs(s.a2[i] - s.a2[j]));
            if (d > kParallelDeg && d < 180.0 - kParallelDeg) return false;
        }
    }
    int first = -1;
    double ratio = 0.0;
    for (int i = 0; i < count; ++i) {
        if (first < 0) {
            if (s.l1[i] > minScaleLength) {
                first = i;
                ratio = static_cast<double>(s.l2[i]) / s.l1[i];
            }
            continue;
        }
        // A zero length fails outright: the relative error is undefined.
        const double l2 = s.l2[i];
        if (!(l2 > 0.0)) return false;
        if (!(std::abs(ratio * s.l1[i] - l2) / l2 <= kScaleTolerance)) return false;
    }
    return true;
}

template <typename T>
bool LongEnough(const LineSet<T>& s, int count, double minLength) {
    for (int i = 0; i < count; ++i)
        if (!(s.l1[i] >= minLength)) return false;
    return true;
}

// False when a frame-2 to frame-1 affine map of the three pairs mirrors or
// turns an axis over (a negative diagonal element).
bool KeepsOrientation(const std::vector<cv::Point2f>& from2, const std::vector<cv::Point2f>& to1) {
    const cv::Mat a = cv::getAffineTransform(from2.data(), to1.data());
    return !(a.at<double>(0, 0) < 0.0) && !(a.at<double>(1, 1) < 0.0);
}

// Index of the first 2-D code of the list whose quad holds `p` inside (by at
// least one pixel), or -1.
int CodeHolding(const std::vector<AKAZEBarcodeData>& codes, const cv::Point2f& p) {
    const cv::Point at(static_cast<int>(p.x), static_cast<int>(p.y));
    for (size_t k = 0; k < codes.size(); ++k) {
        const int f = codes[k].format;
        if (f != kFormatPDF417 && f != kFormatQRCode && f != kFormatDataMatrix) continue;
        QV_Quad quad(codes[k].quad);
        if (quad.LocatePoint(at, 1.f) == QV_Quad::kInside) return static_cast<int>(k);
    }
    return -1;
}

bool SameCode(const AKAZEBarcodeData& a, const AKAZEBarcodeData& b) {
    if (a.format != b.format || a.length != b.length) return false;
    if (a.length <= 0 || a.bytes == b.bytes) return true;
    if (a.bytes == nullptr || b.bytes == nullptr) return false;
    return std::memcmp(a.bytes, b.bytes, static_cast<size_t>(a.length)) == 0;
}

float Distance(const cv::Point2f& a, const cv::Point2f& b) { return Length(a, b); }

double AreaOf(std::initializer_list<cv::Point2f> points) {
    return CalcPointSetArea(std::vector<cv::Point2f>(points));
}

// Descriptor matching, frame 2 as query against frame 1: pairs that pass the
// ratio test, appended as (frame-1 point, frame-2 point).
void MatchByRatio(const std::vector<cv::KeyPoint>& keypoints1,
                  const std::vector<cv::KeyPoint>& keypoints2, const cv::Mat& descriptors1,
                  const cv::Mat& descriptors2, std::vector<cv::Point2f>& p1,
                  std::vector<cv::Point2f>& p2) {
    // Only rows that have a keypoint take part.
    const int n1 = std::min(static_cast<int>(keypoints1.size()), descriptors1.rows);
    const int n2 = std::min(static_cast<int>(keypoints2.size()), descriptors2.rows);
    if (n1 < 2 || n2 < 1 || descriptors1.type() != CV_32F || descriptors2.type() != CV_32F ||
        descriptors1.cols != descriptors2.cols || descriptors1.cols == 0)
        return;
    cv::FlannBasedMatcher matcher(cv::makePtr<cv::flann::KDTreeIndexParams>(kFlannTrees),
                                  cv::makePtr<cv::flann::SearchParams>(kFlannChecks, 0.f, true));
    matcher.add(std::vector<cv::Mat>{descriptors1.rowRange(0, n1)});
    // The KD-trees are built from this thread's generator: start it afresh
    // so that a pair's matches depend only on its inputs.
    cv::theRNG() = cv::RNG();
    matcher.train();
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(descriptors2.rowRange(0, n2), knn, 2);
    for (const std::vector<cv::DMatch>& m : knn) {
        if (m.size() < 2) continue;
        if (!(kRatio * m[1].distance > m[0].distance)) continue;
        if (m[0].trainIdx < 0 || m[0].trainIdx >= n1 || m[0].queryIdx < 0 || m[0].queryIdx >= n2)
            continue;
        p1.push_back(keypoints1[m[0].trainIdx].pt);
        p2.push_back(keypoints2[m[0].queryIdx].pt);
    }
}

// Adds the contour and line match points of frame 2 that lie away from every
// inlier (2 * halfPatch^2 apart), with their frame-1 partners, as inliers.
int AddContourMatchPoints(const AKAZEImgData& frame1, const AKAZEImgData& frame2, int halfPatch,
                          std::vector<cv::Point2f>& p1, std::vector<cv::Point2f>& p2,
                          std::vector<uchar>& mask) {
    const double bound = 2.0 * halfPatch * halfPatch;
    const size_t n = std::min(frame1.matchPoints.size(), frame2.matchPoints.size());
    int appended = 0;
    for (size_t k = 0; k < n; ++k) {
        const cv::Point2f q(frame2.matchPoints[k]);
        bool apart = true;
        for (size_t i = 0; i < p2.size() && apart; ++i) {
            if (!mask[i]) continue;
            const double dx = static_cast<double>(q.x) - p2[i].x, dy = static_cast<double>(q.y) - p2[i].y;
            if (dx * dx + dy * dy < bound) apart = false;
        }
        if (!apart) continue;
        p1.emplace_back(frame1.matchPoints[k]);
        p2.push_back(q);
        mask.push_back(1);
        ++appended;
    }
    return appended;
}

// The frame-1 outline carried by `w` keeps its edges within the upright
// tolerance of the axes.
bool StaysUpright(const cv::Mat& w, int cols1, int rows1) {
    const std::vector<cv::Point2f> corners = {
        {0.f, 0.f}, {float(cols1), 0.f}, {float(cols1), float(rows1)}, {0.f, float(rows1)}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, w);
    const double top = std::abs(LineAngleOf(mapped[0], mapped[1]));
    const double right = std::abs(LineAngleOf(mapped[1], mapped[2]));
    const double bottom = std::abs(LineAngleOf(mapped[2], mapped[3]));
    const double left = std::abs(LineAngleOf(mapped[3], mapped[0]));
    // Written so that a NaN corner fails.
    return top < kUprightToleranceDeg && std::abs(right - 90.0) < kUprightToleranceDeg &&
           bottom < kUprightToleranceDeg && std::abs(left - 90.0) < kUprightToleranceDeg;
}

void DropLastPair(std::vector<cv::Point2f>& o1, std::vector<cv::Point2f>& o2) {
    o1.pop_back();
    o2.pop_back();
}

}  // namespace

double KeypointLineAngle(const cv::Point2d& p, const cv::Point2d& q) { return LineAngleOf(p, q); }
float KeypointLineAngle(const cv::Point2f& p, const cv::Point2f& q) { return LineAngleOf(p, q); }

std::vector<uchar> CombineRansacInliers(const std::vector<cv::Point2f>& p1,
                                        const std::vector<cv::Point2f>& p2,
                                        double minScaleLength, double minLength,
                                        std::vector<cv::Point2d>& sample1,
                                        std::vector<cv::Point2d>& sample2) {
    std::vector<uchar> combined(p1.size(), 0);
    cv::Mat errors;
    // A pair's inliers depend only on its matches: the runs draw one sequence
    // from its start, whatever this thread estimated before (an earlier run,
    // another instance, another pair of a threaded run).
    RestartThreadSampleGenerator();
    for (int run = 0; run < kRansacRuns; ++run) {
        std::vector<uchar> mask;
        // First list frame 2, second list frame 1: the sample lists receive
        // frame-2 points, then frame-1 points.
        const bool found = FindAffineMatRansac(p2, p1, kRansacThreshold, mask, sample2, sample1, errors);
        // A run without a model has an all-ones mask and a stale sample: it
        // contributes nothing.
        if (!found || mask.size() != combined.size()) continue;
        if (!VerifyRansacSample(sample1, sample2, minScaleLength, minLength)) continue;
        for (size_t i = 0; i < combined.size(); ++i) combined[i] |= mask[i];
    }
    return combined;
}

int AKAZEPatchSide(int cols1) {
    int side = std::min(std::max(cols1 / 5, 50), 200);
    if (side % 2 != 0) ++side;
    return side;
}

bool IsFourPointsNonCollinear(const cv::Point2f& p0, const cv::Point2f& p1,
                              const cv::Point2f& p2, const cv::Point2f& p3) {
    const cv::Point2f p[4] = {p0, p1, p2, p3};
    // For every point, the three lines through it must differ in angle.
    for (int c = 0; c < 4; ++c) {
        float angles[3];
        int n = 0;
        for (int o = 0; o < 4; ++o)
            if (o != c) angles[n++] = LineAngleOf(p[std::min(c, o)], p[std::max(c, o)]);
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j)
                if (IsParallel(angles[i] - angles[j])) return false;
    }
    return true;
}

bool VerifyRansacSample(const std::vector<cv::Point2d>& sample1,
                        const std::vector<cv::Point2d>& sample2, double minScaleLength,
                        double minLength) {
    if (sample1.size() < 3 || sample2.size() < 3) return false;
    LineSet<double> lines = LinesOf(sample1, sample2, 3);  // 0-1, 0-2, 1-2
    if (!AnglesAndScaleAgree(lines, 3, minScaleLength)) return false;
    if (!LongEnough(lines, 3, minLength)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (IsParallel(lines.a1[i] - lines.a1[j])) return false;
    const std::vector<cv::Point2f> from2(sample2.begin(), sample2.begin() + 3);
    const std::vector<cv::Point2f> to1(sample1.begin(), sample1.begin() + 3);
    return KeepsOrientation(from2, to1);
}

void SelectWellSpreadMatchPoints(int cols1, int rows1, const std::vector<uchar>& mask,
                                 const std::vector<cv::Point2d>& sample1,
                                 const std::vector<cv::Point2d>& sample2,
                                 const std::vector<cv::Point2f>& points1,
                                 const std::vector<cv::Point2f>& points2,
                                 std::vector<cv::Point2f>& out1, std::vector<cv::Point2f>& out2,
                                 int appended) {
    const int count = static_cast<int>(std::min({mask.size(), points1.size(), points2.size()}));
    std::vector<int> cand;
    for (int i = 0; i < count; ++i)
        if (mask[i]) cand.push_back(i);
    const cv::Point2f centre(static_cast<float>(cols1 / 2), static_cast<float>(rows1 / 2));
    const int minDist = static_cast<int>(std::max(cols1, rows1) * 0.1);
    const int firstAppended = count - appended;
    auto weight = [&](int i) { return i >= firstAppended ? 1.2f : 1.f; };

    // 1-2. The point farthest from the centre, then the one farthest from it
    // (contour match points favoured); maxima kept truncated to whole pixels.
    int h = -1, g = -1;
    int best = 0;
    for (int i : cand) {
        const float d = Distance(points1[i], centre) * weight(i);
        if (d > static_cast<float>(best)) {
            h = i;
            best = static_cast<int>(d);
        }
    }
    if (h < 0) return;
    best = 0;
    for (int i : cand) {
        if (i == h) continue;
        const float d = Distance(points1[i], points1[h]) * weight(i);
        if (d > static_cast<float>(best)) {
            g = i;
            best = static_cast<int>(d);
        }
    }
    if (g < 0) return;
    // 3. The widest triangle with h and g whose sides at k3 are not parallel.
    int k3 = -1;
    float bestTriangle = 0.f;
    for (int i : cand) {
        if (i == h || i == g) continue;
        const float angle = std::abs(LineAngleOf(points1[i], points1[h]) - LineAngleOf(points1[i], points1[g]));
        if (!(angle > 30.f && angle < 150.f)) continue;
        const cv::Point2f u = points1[h] - points1[i], v = points1[g] - points1[i];
        const float area = 0.5f * std::abs(u.x * v.y - u.y * v.x);
        if (area > bestTriangle) {
            bestTriangle = area;
            k3 = i;
        }
    }
    if (k3 < 0) return;
    auto farFromPicks = [&](int i) {
        return Distance(points1[i], points1[h]) > minDist && Distance(points1[i], points1[g]) > minDist &&
               Distance(points1[i], points1[k3]) > minDist;
    };
    // 4. The fourth point that widens the quadrilateral most.
    int k4 = -1;
    double bestArea = 0.0;
    for (int i : cand) {
        if (i == h || i == g || i == k3 || !farFromPicks(i)) continue;
        if (!IsFourPointsNonCollinear(points1[h], points1[g], points1[k3], points1[i])) continue;
        const double area = AreaOf({points1[h], points1[g], points1[k3], points1[i]});
        if (area > bestArea) {
            bestArea = area;
            k4 = i;
        }
    }
    const double frameArea = static_cast<double>(cols1) * rows1;
    if (k4 >= 0) {
        // 6. Four pairs, when they spread over enough of both frames.
        const double area2 = AreaOf({points2[h], points2[g], points2[k3], points2[k4]});
        if (bestArea / frameArea >= kMinSpreadShare && area2 / frameArea >= kMinSpreadShare) {
            for (int i : {h, g, k3, k4}) {
                out1.push_back(points1[i]);
                out2.push_back(points2[i]);
            }
        }
        return;
    }
    // 7. No fourth point: the RANSAC sample and one further pair. Without a
    // sample there is nothing to fall back on.
    if (sample1.size() < 3 || sample2.size() < 3) return;
    for (int s = 0; s < 3; ++s) {
        out1.emplace_back(sample1[s]);
        out2.emplace_back(sample2[s]);
    }
    auto apartFromSample = [&](int i) {
        for (int s = 0; s < 3; ++s)
            if (!(points1[i].x != sample1[s].x && points1[i].y != sample1[s].y)) return false;
        return true;
    };
    int extra = -1;
    bestArea = 0.0;
    for (int i : cand) {
        if (!apartFromSample(i) || !farFromPicks(i)) continue;
        const double area = AreaOf({points1[h], points1[g], points1[k3], points1[i]});
        if (area > bestArea) {
            bestArea = area;
            extra = i;
        }
    }
    if (extra < 0) {
        for (int i : cand) {
            if (apartFromSample(i)) {
                extra = i;
                break;
            }
        }
    }
    if (extra >= 0) {
        out1.push_back(points1[extra]);
        out2.push_back(points2[extra]);
    }
}

bool VerifySelectedMatchPoints(const std::vector<cv::Point2f>& points1,
                               const std::vector<cv::Point2f>& points2,
                               const std::vector<AKAZEBarcodeData>& barcodes1,
                               const std::vector<AKAZEBarcodeData>& barcodes2,
                               double minScaleLength, double minLength) {
    const int n = static_cast<int>(points1.size());
    if ((n != 3 && n != 4) || points2.size() != points1.size()) return false;
    // A pair must not join two different 2-D codes.
    for (int t = 0; t < n; ++t) {
        const int c1 = CodeHolding(barcodes1, points1[t]);
        const int c2 = CodeHolding(barcodes2, points2[t]);
        if (c1 >= 0 && c2 >= 0 && !SameCode(barcodes1[c1], barcodes2[c2])) return false;
    }
    LineSet<float> lines = LinesOf(points1, points2, n);
    if (!AnglesAndScaleAgree(lines, n, minScaleLength)) return false;
    if (!LongEnough(lines, n, minLength)) return false;
    const int all = static_cast<int>(lines.a1.size());
    for (int a = 0; a < all; ++a) {
        for (int b = a + 1; b < all; ++b) {
            // Opposite sides and diagonals share no point: not compared.
            if (n == 4 && a + b == 5) continue;
            if (IsParallel(lines.a1[a] - lines.a1[b])) return false;
        }
    }
    return true;
}

// Least-squares affine map of `from` onto `to` (3x3, CV_64F); empty when
// the points do not fix one.
cv::Mat FitAffine(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to) {
    // Centred coordinates keep the normal equations well conditioned.
    cv::Point2d mf(0, 0), mt(0, 0);
    for (size_t i = 0; i < from.size(); ++i) {
        mf += from[i];
        mt += to[i];
    }
    const double n = static_cast<double>(from.size());
    mf *= 1.0 / n;
    mt *= 1.0 / n;
    cv::Matx22d xx = cv::Matx22d::zeros(), xy = cv::Matx22d::zeros();
    for (size_t i = 0; i < from.size(); ++i) {
        const cv::Vec2d f(from[i].x - mf.x, from[i].y - mf.y), t(to[i].x - mt.x, to[i].y - mt.y);
        xx += f * f.t();
        xy += f * t.t();
    }
    bool invertible = false;
    const cv::Matx22d inverse = xx.inv(cv::DECOMP_LU, &invertible);
    if (!invertible) return {};
    const cv::Matx22d linear = (inverse * xy).t();  // to = linear * from
    const cv::Vec2d offset = cv::Vec2d(mt.x, mt.y) - linear * cv::Vec2d(mf.x, mf.y);
    return (cv::Mat_<double>(3, 3) << linear(0, 0), linear(0, 1), offset[0], linear(1, 0), linear(1, 1), offset[1],
            0.0, 0.0, 1.0);
}

// Refits the pair warp (frame 2 onto frame 1) by least squares on every
// matched pair it carries closely, as an affine map. The three or four chosen
// pairs meet their warp exactly, so it follows their keypoints' noise, and a
// homography's perspective terms bend everything placed after it the more the
// farther it lies: chained along a sweep, that bends the mosaic. An affine
// fit over all the pairs averages the noise and keeps the chain straight.
void RefitPairWarp(const std::vector<cv::Point2f>& p1, const std::vector<cv::Point2f>& p2, cv::Mat& warp) {
    const size_t n = std::min(p1.size(), p2.size());
    double limit = kRefitGatherPx;
    for (int round = 0; round < 2; ++round) {
        cv::Mat w;
        warp.convertTo(w, CV_64F);
        const cv::Matx33d h(w);
        std::vector<cv::Point2d> from, to;
        for (size_t i = 0; i < n; ++i) {
            const cv::Vec3d q = h * cv::Vec3d(p2[i].x, p2[i].y, 1.0);
            if (!(std::abs(q[2]) > 1e-12)) continue;
            const double dx = q[0] / q[2] - p1[i].x, dy = q[1] / q[2] - p1[i].y;
            if (dx * dx + dy * dy > limit * limit) continue;
            from.emplace_back(p2[i].x, p2[i].y);
            to.emplace_back(p1[i].x, p1[i].y);
        }
        if (from.size() < kMinRefitPairs) return;
        cv::Mat refit = FitAffine(from, to);
        if (refit.empty()) return;
        refit.convertTo(warp, warp.type());
        limit = kRansacThreshold;
    }
}

bool MatchAKAZEDescriptors(AKAZEImgData& frame1, AKAZEImgData& frame2,
                           const std::vector<cv::KeyPoint>& keypoints1,
                           const std::vector<cv::KeyPoint>& keypoints2,
                           const cv::Mat& descriptors1, const cv::Mat& descriptors2,
                           cv::Mat& warp, bool relaxed) {
    if (frame1.image == nullptr || frame2.image == nullptr) return false;
    const int rows1 = frame1.image->rows, cols1 = frame1.image->cols;
    const int rows2 = frame2.image->rows, cols2 = frame2.image->cols;
    if (rows1 <= 0 || cols1 <= 0 || rows2 <= 0 || cols2 <= 0) return false;
    const double minLength = static_cast<int>(std::max(rows1, cols1) * 0.1);
    const double minScaleLength = std::min(rows1, cols1) * 0.05;
    const int halfPatch = AKAZEPatchSide(cols1) / 2;

    // 1. Descriptor matching with the ratio test.
    std::vector<cv::Point2f> p1, p2;
    MatchByRatio(keypoints1, keypoints2, descriptors1, descriptors2, p1, p2);
    // 2-3. Robust affine estimate.
    if (p1.size() < 5) return false;
    std::vector<cv::Point2d> sample1, sample2;
    std::vector<uchar> mask = CombineRansacInliers(p1, p2, minScaleLength, minLength, sample1, sample2);
    const int inliers = static_cast<int>(std::count_if(mask.begin(), mask.end(), [](uchar m) { return m != 0; }));
    // 4. Few inliers between near frames: add the contour match points.
    int appended = 0;
    if (inliers >= 4 && inliers <= 6 && std::abs(frame1.slotIndex - frame2.slotIndex) < 6)
        appended = AddContourMatchPoints(frame1, frame2, halfPatch, p1, p2, mask);
    // 5. Selection of three or four well-spread pairs.
    std::vector<cv::Point2f> o1, o2;
    SelectWellSpreadMatchPoints(cols1, rows1, mask, sample1, sample2, p1, p2, o1, o2, appended);
    if (o1.size() < 3 || o2.size() < 3) return false;
    // 6. Verification; a relaxed match may retry without its fourth pair.
    const bool lenient = relaxed || frame1.standardLineMode;
    if (!VerifySelectedMatchPoints(o1, o2, frame1.barcodes, frame2.barcodes, minScaleLength, minLength)) {
        if (!lenient || o1.size() != 4) return false;
        DropLastPair(o1, o2);
        if (!VerifySelectedMatchPoints(o1, o2, frame1.barcodes, frame2.barcodes, minScaleLength, minLength))
            return false;
    }
    // 7. The chosen pairs are handed out.
    frame1.akazeMatchPoints.insert(frame1.akazeMatchPoints.end(), o1.begin(), o1.end());
    frame2.akazeMatchPoints.insert(frame2.akazeMatchPoints.end(), o2.begin(), o2.end());
    // 8. Upright test of four pairs.
    if (o1.size() == 4) {
        warp = cv::getPerspectiveTransform(o2, o1);
        if (!StaysUpright(warp, cols1, rows1)) {
            if (!lenient) return false;
            DropLastPair(o1, o2);
        }
    }
    // 9. Spread test.
    const double n = static_cast<double>(o1.size());
    const double t = 0.05 / (5.0 - n);
    const double s1 = CalcPointSetArea(o1) / (static_cast<double>(rows1) * cols1);
    const double s2 = CalcPointSetArea(o2) / (static_cast<double>(rows2) * cols2);
    if ((s1 < t && s2 < 4.0 * t) || (s2 < t && s1 < 4.0 * t)) return false;
    // 10. Standard-line mode keeps three pairs.
    if (o1.size() == 4 && frame1.standardLineMode) DropLastPair(o1, o2);
    // 11. The warp from frame 2 onto frame 1.
    if (o1.size() == 3) {
        const cv::Mat affine = cv::getAffineTransform(o2.data(), o1.data());
        cv::vconcat(affine, cv::Mat((cv::Mat_<double>(1, 3) << 0.0, 0.0, 1.0)), warp);
    } else {
        warp = cv::getPerspectiveTransform(o2, o1);
    }
    if (warp.empty()) return false;
    // 12. Refit on all the pairs the warp carries.
    RefitPairWarp(p1, p2, warp);
    return true;
}

}  // namespace quenvale
