#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace quenvale {
namespace {

constexpr int kHalfPatch = 16;  // patches of 33 x 33 frame pixels
// Candidate patch centres: a grid over frame 2.
constexpr int kGridColumns = 16, kGridRows = 9;
// Search radius around the predicted position, pixels: the first pass
// allows for the error of a keypoint warp (a wider search when that finds
// too few patches), the second only for what is left.
constexpr int kFirstSearchRadius[] = {6, 16};
constexpr int kFinalSearchRadius = 2;
constexpr double kMinScore = 0.85;    // correlation of an accepted patch
// Mean Sobel magnitude a patch needs in both directions (sensor noise alone
// gives about 4): a patch of parallel bars would slide along them.
constexpr double kMinTexture = 10.0;
constexpr size_t kMinPatches = 12;
// Textured patches that must fall inside frame 1 before their failing to
// match there counts against the warp.
constexpr size_t kMinContradictingPatches = 24;
constexpr double kInlierPx = 0.75;  // distance to the fitted warp of a kept patch

// Vertex of the parabola through (-1, a), (0, b), (1, c).
double ParabolaPeak(double a, double b, double c) {
    const double d = a - 2.0 * b + c;
    if (!(d < 0.0)) return 0.0;
    return std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
}

// Whether the mean Sobel magnitudes of the patch centred at c, across and
// along the rows, both reach kMinTexture. The 3 x 3 neighbourhoods reach a
// pixel beyond the patch, into the image (c lies far enough inside it).
bool IsTextured(const cv::Mat& grey, const cv::Point& c) {
    const double area = (2.0 * kHalfPatch + 1) * (2.0 * kHalfPatch + 1);
    auto reaches = [area](int64_t sum) { return static_cast<double>(sum) / area >= kMinTexture; };
    int64_t sumX = 0, sumY = 0;
    for (int y = c.y - kHalfPatch; y <= c.y + kHalfPatch; ++y) {
        const uint8_t* above = grey.ptr<uint8_t>(y - 1);
        const uint8_t* row = grey.ptr<uint8_t>(y);
        const uint8_t* below = grey.ptr<uint8_t>(y + 1);
        for (int x = c.x - kHalfPatch; x <= c.x + kHalfPatch; ++x) {
            const int gx = (above[x + 1] - above[x - 1]) + 2 * (row[x + 1] - row[x - 1]) + (below[x + 1] - below[x - 1]);
            const int gy = (below[x - 1] - above[x - 1]) + 2 * (below[x] - above[x]) + (below[x + 1] - above[x + 1]);
            sumX += std::abs(gx);
            sumY += std::abs(gy);
        }
        // The sums only grow: once both reach the mark, the patch's rows
        // below cannot take it back.
        if (reaches(sumX) && reaches(sumY)) return true;
    }
    return false;
}

using Correspondences = PatchMatches;

// Where `patch` lies in `window` by normalised cross-correlation, to a
// fraction of a pixel: the offset of its top-left corner from the window's.
// False for a weak peak, or one on the window's edge (the true one may lie
// beyond it). `score` receives the search's scores; `known` holds those of
// an earlier search of a window inside this one, at placement `knownAt`.
bool LocatePatch(const cv::Mat& window, const CorrelationPatch& patch, cv::Mat& score, cv::Point2d& offset,
                 const cv::Mat& known = cv::Mat(), cv::Point knownAt = cv::Point()) {
    // Only the peak and its neighbours are read, and only a peak of kMinScore
    // or more: the placements that cannot reach it are cut short.
    patch.CorrelateAbove(window, static_cast<float>(kMinScore), score, known, knownAt);
    if (score.empty()) return false;
    double best = 0.0;
    cv::Point at;
    cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
    if (best < kMinScore || at.x == 0 || at.y == 0 || at.x == score.cols - 1 || at.y == score.rows - 1) return false;
    const double dx = ParabolaPeak(score.at<float>(at.y, at.x - 1), score.at<float>(at.y, at.x),
                                   score.at<float>(at.y, at.x + 1));
    const double dy = ParabolaPeak(score.at<float>(at.y - 1, at.x), score.at<float>(at.y, at.x),
                                   score.at<float>(at.y + 1, at.x));
    offset = cv::Point2d(at.x + dx, at.y + dy);
    return true;
}

// Finds the textured patches of frame 2 again in frame 1 within `radius`
// pixels of where `h` puts them. `searched` receives each patch's scores;
// `narrower`, where given, holds those of a search by the same `h` within
// `narrowerRadius` pixels, whose placements this search need not score again.
Correspondences FindPatches(const cv::Mat& grey1, const PatchFrame& frame2, const cv::Matx33d& h, int radius,
                            size_t& looked, std::vector<cv::Mat>& searched,
                            const std::vector<cv::Mat>* narrower = nullptr, int narrowerRadius = 0) {
    Correspondences found;
    looked = 0;
    const int side = 2 * kHalfPatch + 1, reach = kHalfPatch + radius + 1;
    searched.assign(frame2.Centres().size(), cv::Mat());
    for (size_t k = 0; k < frame2.Centres().size(); ++k) {
        const cv::Point& c2 = frame2.Centres()[k];
        const cv::Point2d predicted = ApplyHomography(h, cv::Point2d(c2));
        if (!(std::abs(predicted.x) < 1e6 && std::abs(predicted.y) < 1e6)) continue;
        const cv::Point c1(cvRound(predicted.x), cvRound(predicted.y));
        if (c1.x < reach || c1.y < reach || c1.x >= grey1.cols - reach || c1.y >= grey1.rows - reach) continue;
        ++looked;
        const cv::Rect window(c1.x - kHalfPatch - radius, c1.y - kHalfPatch - radius, side + 2 * radius,
                              side + 2 * radius);
        cv::Point2d at;
        const cv::Mat known = narrower != nullptr && k < narrower->size() ? (*narrower)[k] : cv::Mat();
        const cv::Point knownAt(radius - narrowerRadius, radius - narrowerRadius);
        if (!LocatePatch(grey1(window), frame2.Patches()[k], searched[k], at, known, knownAt)) continue;
        found.from.emplace_back(static_cast<float>(c2.x), static_cast<float>(c2.y));
        found.to.emplace_back(static_cast<float>(window.x + kHalfPatch + at.x),
                              static_cast<float>(window.y + kHalfPatch + at.y));
    }
    return found;
}

// Gradient steps from the correlation peak to the patch's place. The parabola
// through the peak's scores leans toward the side whose border pixels happen
// to look more alike: a patch matched against its own frame came out up to a
// few tenths of a pixel off. A sweep's frames see the same rows of a shelf,
// so the lean was the same in every pair and added up along the chain (the
// vertical scale shrank by about 1e-5 a pair). Least squares on the
// normalised pixels has no lean: it rests where the patch and the window
// agree. Gauss-Newton steps (Lucas-Kanade, the gradients of both sides
// averaged) from the peak's placement `at` in `window`, the patch's top-left
// corner in window pixels; false, `at` untouched, where the steps leave the
// window or the peak's pixel, or do not settle (a texture that cannot hold
// the patch): such a patch is not placed.
constexpr int kOffsetSteps = 6;
constexpr double kSettledStep = 1e-3;  // pixels
constexpr int kLanes = 8;
bool FollowPatchGradient(const cv::Mat& window, const cv::Mat& grey2, const cv::Point& c2, cv::Point2d& at) {
    constexpr int side = 2 * kHalfPatch + 1, rim = side + 2, n = side * side;
    // Mean and the factor to unit variance of the `side` x `side` pixels
    // inside a rim of one; false for pixels without contrast.
    const auto normalise = [](const float (&v)[rim][rim], float& mean, float& scale) {
        double sum = 0, squares = 0;
        for (int y = 1; y <= side; ++y)
            for (int x = 1; x <= side; ++x) sum += v[y][x], squares += double(v[y][x]) * v[y][x];
        const double m = sum / n, variance = squares / n - m * m;
        if (!(variance > 1.0)) return false;
        mean = float(m), scale = float(1.0 / std::sqrt(variance));
        return true;
    };
    // The patch and a pixel around it: its normalised pixels and half its
    // gradients, once.
    float p[rim][rim];
    const cv::Mat patch = grey2(cv::Rect(c2.x - kHalfPatch - 1, c2.y - kHalfPatch - 1, rim, rim));
    for (int y = 0; y < rim; ++y)
        for (int x = 0; x < rim; ++x) p[y][x] = patch.at<uint8_t>(y, x);
    float patchMean = 0, patchScale = 0;
    if (!normalise(p, patchMean, patchScale)) return false;
    float pn[side][side], pgx[side][side], pgy[side][side];
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            pn[y][x] = (p[y + 1][x + 1] - patchMean) * patchScale;
            pgx[y][x] = 0.25f * (p[y + 1][x + 2] - p[y + 1][x]) * patchScale;
            pgy[y][x] = 0.25f * (p[y + 2][x + 1] - p[y][x + 1]) * patchScale;
        }
    cv::Point2d t = at;
    float w[rim][rim];
    for (int step = 0; step < kOffsetSteps; ++step) {
        // The window at the placement t (and a pixel around), bilinear: one
        // fraction for every pixel.
        const int x0 = int(std::floor(t.x)) - 1, y0 = int(std::floor(t.y)) - 1;
        if (x0 < 0 || y0 < 0 || x0 + rim >= window.cols || y0 + rim >= window.rows) return false;
        const float fx = float(t.x - std::floor(t.x)), fy = float(t.y - std::floor(t.y));
        const float w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
        for (int y = 0; y < rim; ++y) {
            const uint8_t* r0 = window.ptr<uint8_t>(y0 + y) + x0;
            const uint8_t* r1 = window.ptr<uint8_t>(y0 + y + 1) + x0;
            for (int x = 0; x < rim; ++x) w[y][x] = w00 * r0[x] + w01 * r0[x + 1] + w10 * r1[x] + w11 * r1[x + 1];
        }
        float windowMean = 0, windowScale = 0;
        if (!normalise(w, windowMean, windowScale)) return false;
        const float halfScale = 0.25f * windowScale;
        // Normal equations, eight columns abreast (each lane sums its own
        // columns, so the compiler may keep them in one register), the
        // last column alone.
        float s00[kLanes] = {}, s01[kLanes] = {}, s11[kLanes] = {}, sb0[kLanes] = {}, sb1[kLanes] = {};
        const auto add = [&](int y, int x, int lane) {
            const float gx = (w[y + 1][x + 2] - w[y + 1][x]) * halfScale + pgx[y][x];
            const float gy = (w[y + 2][x + 1] - w[y][x + 1]) * halfScale + pgy[y][x];
            const float r = (w[y + 1][x + 1] - windowMean) * windowScale - pn[y][x];
            s00[lane] += gx * gx, s01[lane] += gx * gy, s11[lane] += gy * gy, sb0[lane] += gx * r, sb1[lane] += gy * r;
        };
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x + kLanes <= side; x += kLanes)
                for (int lane = 0; lane < kLanes; ++lane) add(y, x + lane, lane);
            for (int x = side / kLanes * kLanes; x < side; ++x) add(y, x, 0);
        }
        double a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
        for (int lane = 0; lane < kLanes; ++lane)
            a00 += s00[lane], a01 += s01[lane], a11 += s11[lane], b0 += sb0[lane], b1 += sb1[lane];
        const double det = a00 * a11 - a01 * a01;
        if (!(det > 1e-9 * (a00 + a11) * (a00 + a11))) return false;
        const cv::Point2d d(-(a11 * b0 - a01 * b1) / det, -(a00 * b1 - a01 * b0) / det);
        t += d;
        // A step that carries the patch away from the peak finds another place.
        if (std::abs(t.x - at.x) > 1.0 || std::abs(t.y - at.y) > 1.0) return false;
        if (std::abs(d.x) < kSettledStep && std::abs(d.y) < kSettledStep) {
            at = t;
            return true;
        }
    }
    // Steps that do not settle slide along a texture that cannot hold them.
    return false;
}

// The final pass: frame 1 is resampled through `h` around each patch, so the
// window shows the patch as frame 2 does (same rotation, scale and tilt) and
// the expected peak lies at its centre. The correlation then measures only
// what is left of the error, where the parabola's pull toward whole pixels
// vanishes; a peak at offset d means frame-2 point c lies at h(c + d).
Correspondences FindPatchesResampled(const cv::Mat& grey1, const PatchFrame& frame2, const cv::Matx33d& h,
                                     int radius) {
    Correspondences found;
    const int side = 2 * kHalfPatch + 1, windowSide = side + 2 * radius, reach = kHalfPatch + radius;
    const cv::Rect frame1(0, 0, grey1.cols - 1, grey1.rows - 1);
    cv::Mat window, score;
    for (size_t k = 0; k < frame2.Centres().size(); ++k) {
        const cv::Point& c2 = frame2.Centres()[k];
        // Window pixel (u, v) shows frame-2 point c2 + (u - reach, v - reach).
        const cv::Matx33d windowToFrame1 = h * cv::Matx33d(1, 0, c2.x - reach, 0, 1, c2.y - reach, 0, 0, 1);
        bool inside = true;
        for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(windowSide - 1, 0),
                                         cv::Point2d(0, windowSide - 1), cv::Point2d(windowSide - 1, windowSide - 1)}) {
            const cv::Point2d q = ApplyHomography(windowToFrame1, corner);
            inside = inside && q.x >= 0.0 && q.y >= 0.0 && q.x < frame1.width && q.y < frame1.height;
        }
        if (!inside) continue;
        cv::warpPerspective(grey1, window, cv::Mat(windowToFrame1), cv::Size(windowSide, windowSide),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        cv::Point2d at;
        if (!LocatePatch(window, frame2.Patches()[k], score, at)) continue;
        if (!FollowPatchGradient(window, frame2.Grey(), c2, at)) continue;
        const cv::Point2d offset(at.x - radius, at.y - radius);
        found.from.emplace_back(static_cast<float>(c2.x), static_cast<float>(c2.y));
        found.to.emplace_back(ApplyHomography(h, cv::Point2d(c2) + offset));
    }
    return found;
}

// Least squares, or robust (RANSAC) for the first fit of a pass, which may
// still hold patches matched on the wrong texture.
cv::Mat Fit(const Correspondences& c, bool robust, double inlierPx) {
    return cv::findHomography(c.from, c.to, robust ? cv::RANSAC : 0, inlierPx);
}

// A robust fit, then least-squares refits on the patches that agree with
// it; `c` keeps those. Empty when too few patches remain.
cv::Mat FitWithoutOutliers(Correspondences& c, double inlierPx) {
    for (int round = 0; round < 3; ++round) {
        if (c.from.size() < kMinPatches) return {};
        cv::Mat h = Fit(c, round == 0, inlierPx);
        if (h.empty() || round == 2) return h;
        const cv::Matx33d m(h);
        Correspondences kept;
        for (size_t i = 0; i < c.from.size(); ++i) {
            const cv::Point2d q = ApplyHomography(m, cv::Point2d(c.from[i]));
            if (std::hypot(q.x - c.to[i].x, q.y - c.to[i].y) > inlierPx) continue;
            kept.from.push_back(c.from[i]);
            kept.to.push_back(c.to[i]);
        }
        // A least-squares fit that keeps every patch would only be made
        // again from the same patches, to the same warp.
        if (round == 1 && kept.from.size() == c.from.size()) return h;
        c = std::move(kept);
    }
    return {};
}

}  // namespace

cv::Mat RefinementGrey(const cv::Mat& image) {
    if (image.empty()) return image;
    if (image.channels() == 1) return image;
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Point2d ApplyHomography(const cv::Matx33d& h, const cv::Point2d& p) {
    const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

PatchFrame::PatchFrame(const cv::Mat& image) {
    if (image.empty() || image.depth() != CV_8U) return;
    m_grey = RefinementGrey(image);
    const int margin = kHalfPatch + 1, side = 2 * kHalfPatch + 1;
    if (m_grey.cols <= 2 * margin || m_grey.rows <= 2 * margin) return;
    for (int gy = 0; gy < kGridRows; ++gy) {
        for (int gx = 0; gx < kGridColumns; ++gx) {
            const cv::Point c(margin + (m_grey.cols - 1 - 2 * margin) * gx / (kGridColumns - 1),
                              margin + (m_grey.rows - 1 - 2 * margin) * gy / (kGridRows - 1));
            if (!IsTextured(m_grey, c)) continue;
            m_centres.push_back(c);
            m_patches.emplace_back(m_grey(cv::Rect(c.x - kHalfPatch, c.y - kHalfPatch, side, side)));
        }
    }
}

PatchRefinement RefinePairWarpByPatches(const cv::Mat& image1, const PatchFrame& frame2, cv::Mat& warp,
                                        bool closeStart, PatchMatches* matches) {
    if (image1.empty() || image1.depth() != CV_8U || warp.rows != 3 || warp.cols != 3 ||
        frame2.Centres().size() < kMinPatches)
        return PatchRefinement::kUnseen;
    const cv::Mat grey1 = RefinementGrey(image1);

    cv::Mat h;
    warp.convertTo(h, CV_64F);
    if (!closeStart) {
        const cv::Mat start = h.clone();
        h.release();
        size_t looked = 0;
        // The wider search takes the narrower one's scores for the placements
        // both share.
        std::vector<cv::Mat> searched, narrower;
        int narrowerRadius = 0;
        for (const int radius : kFirstSearchRadius) {
            Correspondences found = FindPatches(grey1, frame2, cv::Matx33d(start), radius, looked, searched,
                                                narrower.empty() ? nullptr : &narrower, narrowerRadius);
            narrower.swap(searched);
            narrowerRadius = radius;
            h = FitWithoutOutliers(found, kInlierPx);
            if (!h.empty()) break;
        }
        // Enough of frame 2's texture lay where the warp puts it in frame 1,
        // yet too little of it was there: the warp places the frame wrongly.
        if (h.empty())
            return looked >= kMinContradictingPatches ? PatchRefinement::kContradicted : PatchRefinement::kUnseen;
    }
    Correspondences found = FindPatchesResampled(grey1, frame2, cv::Matx33d(h), kFinalSearchRadius);
    h = FitWithoutOutliers(found, kInlierPx);
    if (h.empty()) return PatchRefinement::kUnseen;
    h.convertTo(warp, warp.type());
    if (matches != nullptr) *matches = std::move(found);
    return PatchRefinement::kRefined;
}

PatchRefinement RefinePairWarpByPatches(const cv::Mat& image1, const cv::Mat& image2, cv::Mat& warp,
                                        PatchMatches* matches) {
    return RefinePairWarpByPatches(image1, PatchFrame(image2), warp, false, matches);
}

cv::Mat FitHomographyToPatches(PatchMatches matches, double inlierPx) {
    return FitWithoutOutliers(matches, inlierPx);
}

}  // namespace quenvale
