// The joint refinement of a sweep's warps (Ceres Solver, kept inside this
// file so that its headers compile once).
//
// Coordinates are normalised so that every unknown is of order one: frame
// pixels about the frame centre over the frame width, front-on pixels over
// the first frame's width in the plane. A frame's warp is
//   x -> M (x / (1 + t . x)),   M = [a + c, d - b; b + d, a - c | tx, ty]:
// a similarity (a, b, tx, ty), its departure (c, d) and a pure tilt t about
// the frame centre; the first usable frame's similarity is held.
#include "qcx_orvex/geometry/WarpAdjust.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <ceres/ceres.h>

namespace quenvale {

namespace {

// Points of a tie of the chain: a 3 x 3 grid over the frame (shares of its
// width and height), those of them that the relative warp carries inside the
// earlier frame. The chain's ties weigh by their points against the bounds
// of the frames' shapes: with five points (less weight) a 1000-frame sweep
// came out bent by the bounds (128 px of residual against 48 px with nine).
constexpr double kTieSpots[9][2] = {{0.1, 0.1}, {0.1, 0.5}, {0.1, 0.9}, {0.5, 0.1}, {0.5, 0.5},
                                    {0.5, 0.9}, {0.9, 0.1}, {0.9, 0.5}, {0.9, 0.9}};
constexpr int kMinLinkPoints = 4;
// A tie of more points than this weighs as this many.
constexpr int kFullTiePoints = 24;
// Links whose points disagree by this many measurement errors weigh less
// (a broken link of the chain, a frame placed on the wrong shelf spot).
constexpr double kLinkHuber = 5.0;
// The first frame's bounds count as this many frames', less one for every
// ten frames of the sweep, and at least as one frame's, as in the front-on
// plane's fit: over a short sweep frame 0's own plane stays, over a long one
// the path decides.
constexpr double kFirstFrameWeight = 30.0;

struct FrameParams {
    std::array<double, 4> similarity{};  // a, b, tx, ty
    std::array<double, 4> shape{};       // c, d, tilt x, tilt y
};

template <typename T>
void MapPoint(const T* similarity, const T* shape, double x, double y, T* out) {
    const T den = T(1.0) + shape[2] * x + shape[3] * y;
    const T u = x / den, v = y / den;
    out[0] = (similarity[0] + shape[0]) * u + (shape[1] - similarity[1]) * v + similarity[2];
    out[1] = (similarity[1] + shape[1]) * u + (similarity[0] - shape[0]) * v + similarity[3];
}

// One point of frame k (normalised, about its centre) and where the chain
// puts it in frame j: both frames' warps should carry them to one place.
struct LinkPoint {
    double kx, ky, jx, jy, weight;
    template <typename T>
    bool operator()(const T* simK, const T* shapeK, const T* simJ, const T* shapeJ, T* r) const {
        T pk[2], pj[2];
        MapPoint(simK, shapeK, kx, ky, pk);
        MapPoint(simJ, shapeJ, jx, jy, pj);
        r[0] = (pk[0] - pj[0]) * weight;
        r[1] = (pk[1] - pj[1]) * weight;
        return true;
    }
};

// The soft bounds of a frame's shape: departure from a similarity, own tilt.
struct ShapePrior {
    double affineWeight, tiltWeight;
    template <typename T>
    bool operator()(const T* shape, T* r) const {
        r[0] = shape[0] * affineWeight;
        r[1] = shape[1] * affineWeight;
        r[2] = shape[2] * tiltWeight;
        r[3] = shape[3] * tiltWeight;
        return true;
    }
};

bool Project(const cv::Matx33d& h, const cv::Point2d& p, cv::Point2d* out) {
    const double w = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    if (!(std::abs(w) > 1e-12) || !std::isfinite(w)) return false;
    *out = {(h(0, 0) * p.x + h(0, 1) * p.y + h(0, 2)) / w, (h(1, 0) * p.x + h(1, 1) * p.y + h(1, 2)) / w};
    return std::isfinite(out->x) && std::isfinite(out->y);
}

// Splits a normalised warp into the model's parameters; false when its
// last entry is not positive (the frame's centre at or behind the horizon).
bool Decompose(const cv::Matx33d& f, FrameParams* p) {
    const double s = f(2, 2);
    if (!(s > 1e-12)) return false;
    const double tx = f(0, 2) / s, ty = f(1, 2) / s, vx = f(2, 0) / s, vy = f(2, 1) / s;
    const double m00 = f(0, 0) / s - tx * vx, m01 = f(0, 1) / s - tx * vy;
    const double m10 = f(1, 0) / s - ty * vx, m11 = f(1, 1) / s - ty * vy;
    p->similarity = {0.5 * (m00 + m11), 0.5 * (m10 - m01), tx, ty};
    p->shape = {0.5 * (m00 - m11), 0.5 * (m01 + m10), vx, vy};
    for (double v : p->similarity)
        if (!std::isfinite(v)) return false;
    for (double v : p->shape)
        if (!std::isfinite(v)) return false;
    return true;
}

cv::Matx33d Compose(const FrameParams& p) {
    const auto& s = p.similarity;
    const auto& q = p.shape;
    const cv::Matx33d m(s[0] + q[0], q[1] - s[1], s[2], s[1] + q[1], s[0] - q[0], s[3], 0, 0, 1);
    const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, q[2], q[3], 1);
    return m * tilt;
}

}  // namespace

std::vector<FrameTie> TiesOfChain(const std::vector<cv::Matx33d>& contentFromFrame, const std::vector<bool>& usable,
                                  cv::Size frameSize, int neighbours) {
    std::vector<FrameTie> ties;
    if (usable.size() != contentFromFrame.size() || frameSize.width <= 0 || frameSize.height <= 0) return ties;
    const double w = frameSize.width, h = frameSize.height;
    std::vector<int> frames;
    for (size_t i = 0; i < usable.size(); ++i)
        if (usable[i]) frames.push_back(int(i));
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t g = f > size_t(std::max(neighbours, 0)) ? f - size_t(neighbours) : 0; g < f; ++g) {
            bool invertible = false;
            const cv::Matx33d jFromK = contentFromFrame[size_t(frames[g])].inv(cv::DECOMP_LU, &invertible) *
                                       contentFromFrame[size_t(frames[f])];
            if (!invertible) continue;
            FrameTie tie{frames[f], frames[g], {}, {}};
            for (const auto& spot : kTieSpots) {
                const cv::Point2d k(spot[0] * w, spot[1] * h);
                cv::Point2d j;
                if (!Project(jFromK, k, &j) || j.x < 0 || j.y < 0 || j.x > w || j.y > h) continue;
                tie.placedPoints.push_back(k);
                tie.referencePoints.push_back(j);
            }
            if (tie.placedPoints.size() >= size_t(kMinLinkPoints)) ties.push_back(std::move(tie));
        }
    }
    return ties;
}

bool AdjustSweepWarps(const std::vector<cv::Matx33d>& contentFromFrame, const std::vector<bool>& usable,
                      cv::Size frameSize, const cv::Matx33d& plane, const std::vector<FrameTie>& ties,
                      const WarpAdjustOptions& options, std::vector<cv::Matx33d>* frontOnFromFrame) {
    const size_t n = contentFromFrame.size();
    if (usable.size() != n || frameSize.width <= 0 || frameSize.height <= 0 || frontOnFromFrame == nullptr)
        return false;
    const double w = frameSize.width, h = frameSize.height;
    const cv::Point2d centre(0.5 * w, 0.5 * h);
    // Frame pixels -> normalised frame coordinates.
    const cv::Matx33d frameNorm(1 / w, 0, -centre.x / w, 0, 1 / w, -centre.y / w, 0, 0, 1);

    // 1. The usable frames, seen front-on through the first guess.
    std::vector<size_t> frames;
    for (size_t i = 0; i < n; ++i)
        if (usable[i]) frames.push_back(i);
    if (frames.size() < 3) return false;
    const cv::Matx33d first = plane * contentFromFrame[frames[0]];
    cv::Point2d origin, right;
    if (!Project(first, centre, &origin) || !Project(first, centre + cv::Point2d(w, 0), &right)) return false;
    const double unit = std::hypot(right.x - origin.x, right.y - origin.y);
    if (!(unit > 1e-9)) return false;
    // Front-on pixels -> normalised front-on coordinates.
    const cv::Matx33d frontNorm(1 / unit, 0, -origin.x / unit, 0, 1 / unit, -origin.y / unit, 0, 0, 1);
    const cv::Matx33d frameDenorm = frameNorm.inv();

    std::vector<FrameParams> params(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        cv::Matx33d start = frontNorm * plane * contentFromFrame[frames[f]] * frameDenorm;
        if (!Decompose(start, &params[f])) return false;
    }

    // 2. The bounds of every frame's shape, and the ties between frames.
    // One robust loss for every point (the problem does not own it).
    ceres::HuberLoss huber(kLinkHuber);
    ceres::Problem::Options problemOptions;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    const double linkWeight = w / options.linkSigmaPx;  // normalised -> measurement errors
    const ShapePrior prior{1.0 / options.affineSigma, 1.0 / (options.tiltSigma * w)};
    const double firstWeight = std::sqrt(std::max(1.0, kFirstFrameWeight - double(frames.size()) / 10.0));
    for (size_t f = 0; f < frames.size(); ++f) {
        problem.AddParameterBlock(params[f].similarity.data(), 4);
        problem.AddParameterBlock(params[f].shape.data(), 4);
        const double weight = f == 0 ? firstWeight : 1.0;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ShapePrior, 4, 4>(new ShapePrior{
                                     prior.affineWeight * weight, prior.tiltWeight * weight}),
                                 nullptr, params[f].shape.data());
    }
    // Positions of the frames in the problem; -1 for frames left out.
    std::vector<int> position(n, -1);
    for (size_t f = 0; f < frames.size(); ++f) position[frames[f]] = int(f);
    for (const FrameTie& tie : ties) {
        if (tie.placed < 0 || tie.reference < 0 || size_t(tie.placed) >= n || size_t(tie.reference) >= n ||
            tie.placed == tie.reference || tie.placedPoints.size() != tie.referencePoints.size())
            continue;
        const int f = position[size_t(tie.placed)], g = position[size_t(tie.reference)];
        if (f < 0 || g < 0 || tie.placedPoints.size() < size_t(kMinLinkPoints)) continue;
        // Ties of many points weigh as a few dozen: the points of one tie
        // share the errors of their frames.
        const double share = std::sqrt(std::min(1.0, double(kFullTiePoints) / double(tie.placedPoints.size())));
        for (size_t i = 0; i < tie.placedPoints.size(); ++i) {
            const cv::Point2d& k = tie.placedPoints[i];
            const cv::Point2d& j = tie.referencePoints[i];
            const LinkPoint p{(k.x - centre.x) / w, (k.y - centre.y) / w, (j.x - centre.x) / w, (j.y - centre.y) / w,
                              linkWeight * share};
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<LinkPoint, 2, 4, 4, 4, 4>(new LinkPoint(p)),
                                     &huber, params[size_t(f)].similarity.data(),
                                     params[size_t(f)].shape.data(), params[size_t(g)].similarity.data(),
                                     params[size_t(g)].shape.data());
        }
    }
    // The gauge: the first frame's similarity.
    problem.SetParameterBlockConstant(params[0].similarity.data());

    // 3. Solve. One thread: the result must not depend on the machine's load.
    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type =
        ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
                ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE)
            ? ceres::SPARSE_NORMAL_CHOLESKY
            : ceres::DENSE_QR;
    solverOptions.max_num_iterations = options.maxIterations;
    solverOptions.num_threads = 1;
    solverOptions.logging_type = ceres::SILENT;
    solverOptions.minimizer_progress_to_stdout = false;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    if (!summary.IsSolutionUsable()) return false;

    // 4. Back to pixels.
    std::vector<cv::Matx33d> out = contentFromFrame;
    const cv::Matx33d frontDenorm = frontNorm.inv();
    for (size_t f = 0; f < frames.size(); ++f) {
        cv::Matx33d warp = frontDenorm * Compose(params[f]) * frameNorm;
        if (!(std::abs(warp(2, 2)) > 1e-12)) return false;
        warp *= 1.0 / warp(2, 2);
        for (double v : warp.val)
            if (!std::isfinite(v)) return false;
        out[frames[f]] = warp;
    }
    *frontOnFromFrame = std::move(out);
    return true;
}

}  // namespace quenvale
