// The front-on plane of a sweep and the resampling of a mosaic into it.
//
// The fit works in normalised mosaic coordinates (centred on the frames,
// one frame width as unit) so that the perspective terms are of order one.
// A homography is a similarity times an upper unit-triangular affine part
// times a pure perspective part; the similarity is the gauge (it changes no
// frame's likeness to a similarity), so the unknowns are the four others:
//   P = [1 + a, b, 0; 0, 1, 0; 0, 0, 1] * [1, 0, 0; 0, 1, 0; g, h, 1].
// The residual of a frame is what is left of its corners and centre, carried
// by P * W_i, after the best similarity from the frame's own pixels, in
// frame pixels (divided by that similarity's scale).
#include "qcx_orvex/geometry/FrontOnPlane.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/geometry/WarpAdjust.h"

namespace quenvale {

namespace {

constexpr int kPointsPerFrame = 5;
constexpr int kParams = 4;
constexpr int kMaxIterations = 30;
constexpr double kHuberPx = 2.0;
// The first frames whose place and scale the plane keeps.
constexpr int kGaugeFrames = 10;
// The first frame counts as this many frames, less one for every ten frames
// of the sweep, and at least as one: over a short sweep its own plane stays
// (the tilts of a few dozen frames need not average out), over a long one
// the path alone decides.
constexpr double kFirstFrameWeight = 30.0;
// The frames before it that a frame is tied to by the chain's own warps when
// the warps are refined at result time.
constexpr int kChainTieNeighbours = 3;
// The most a front-on view may enlarge the result, in area.
constexpr double kMaxGrowth = 4.0;

struct FramePoints {
    std::array<cv::Point2d, kPointsPerFrame> local;   // frame pixels about the centre, normalised
    std::array<cv::Point2d, kPointsPerFrame> mosaic;  // normalised mosaic coordinates
    double weight = 1.0;
};

bool Project(const cv::Matx33d& h, const cv::Point2d& p, cv::Point2d* out) {
    const double w = h(2, 0) * p.x + h(2, 1) * p.y + h(2, 2);
    if (!(w > 1e-9) || !std::isfinite(w)) return false;
    *out = {(h(0, 0) * p.x + h(0, 1) * p.y + h(0, 2)) / w, (h(1, 0) * p.x + h(1, 1) * p.y + h(1, 2)) / w};
    return std::isfinite(out->x) && std::isfinite(out->y);
}

// The nearest pixel of a result point, held to the int range.
cv::Point NearestPixel(const cv::Point2d& q) {
    constexpr double kLimit = 1e9;
    return {int(std::lround(std::clamp(q.x, -kLimit, kLimit))), int(std::lround(std::clamp(q.y, -kLimit, kLimit)))};
}

cv::Matx33d PlaneOf(const double* t) {
    const cv::Matx33d affine(1 + t[0], t[1], 0, 0, 1, 0, 0, 0, 1);
    const cv::Matx33d perspective(1, 0, 0, 0, 1, 0, t[2], t[3], 1);
    return affine * perspective;
}

// Least-squares similarity from `from` to `to` (no reflection): x' = c x - s y + tx, y' = s x + c y + ty.
cv::Matx23d Similarity(const cv::Point2d* from, const cv::Point2d* to, size_t n) {
    cv::Point2d mf(0, 0), mt(0, 0);
    for (size_t i = 0; i < n; ++i) mf += from[i], mt += to[i];
    mf *= 1.0 / double(n);
    mt *= 1.0 / double(n);
    double a = 0, b = 0, q = 0;
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2d p = from[i] - mf, r = to[i] - mt;
        a += p.x * r.x + p.y * r.y;
        b += p.x * r.y - p.y * r.x;
        q += p.x * p.x + p.y * p.y;
    }
    const double c = q > 0 ? a / q : 1.0, s = q > 0 ? b / q : 0.0;
    return cv::Matx23d(c, -s, mt.x - (c * mf.x - s * mf.y), s, c, mt.y - (s * mf.x + c * mf.y));
}

// The residuals of one frame under the plane `t` (2 per point, frame pixels
// over `unit`); false when a point leaves the plane's front side.
bool FrameResiduals(const FramePoints& f, const double* t, double* out) {
    const cv::Matx33d plane = PlaneOf(t);
    std::array<cv::Point2d, kPointsPerFrame> mapped;
    for (int k = 0; k < kPointsPerFrame; ++k)
        if (!Project(plane, f.mosaic[size_t(k)], &mapped[size_t(k)])) return false;
    const cv::Matx23d s = Similarity(f.local.data(), mapped.data(), kPointsPerFrame);
    const double scale = std::hypot(s(0, 0), s(1, 0));
    if (!(scale > 1e-9)) return false;
    for (int k = 0; k < kPointsPerFrame; ++k) {
        const cv::Point2d& p = f.local[size_t(k)];
        const cv::Point2d fitted(s(0, 0) * p.x + s(0, 1) * p.y + s(0, 2), s(1, 0) * p.x + s(1, 1) * p.y + s(1, 2));
        out[2 * k] = (mapped[size_t(k)].x - fitted.x) / scale;
        out[2 * k + 1] = (mapped[size_t(k)].y - fitted.y) / scale;
    }
    return true;
}

// Robust cost and, where wanted, the normal equations at `t`.
bool Evaluate(const std::vector<FramePoints>& frames, const double* t, double unit, double* cost, cv::Matx44d* jtj,
              cv::Vec4d* jtr) {
    constexpr int kResiduals = 2 * kPointsPerFrame;
    *cost = 0;
    if (jtj != nullptr) *jtj = cv::Matx44d::zeros(), *jtr = cv::Vec4d::all(0);
    for (const FramePoints& f : frames) {
        double r[kResiduals];
        if (!FrameResiduals(f, t, r)) return false;
        double weights[kPointsPerFrame];
        for (int k = 0; k < kPointsPerFrame; ++k) {
            const double e = std::hypot(r[2 * k], r[2 * k + 1]) * unit;
            weights[k] = f.weight * (e <= kHuberPx ? 1.0 : kHuberPx / e);
            *cost += f.weight * (e <= kHuberPx ? 0.5 * e * e : kHuberPx * (e - 0.5 * kHuberPx));
        }
        if (jtj == nullptr) continue;
        double j[kParams][kResiduals];
        for (int p = 0; p < kParams; ++p) {
            double moved[kParams] = {t[0], t[1], t[2], t[3]};
            const double step = 1e-6;
            moved[p] += step;
            double rp[kResiduals];
            if (!FrameResiduals(f, moved, rp)) return false;
            for (int q = 0; q < kResiduals; ++q) j[p][q] = (rp[q] - r[q]) / step * unit;
        }
        for (int q = 0; q < kResiduals; ++q) {
            const double w = weights[q / 2];
            for (int a = 0; a < kParams; ++a) {
                (*jtr)[a] += w * j[a][q] * r[q] * unit;
                for (int b = 0; b < kParams; ++b) (*jtj)(a, b) += w * j[a][q] * j[b][q];
            }
        }
    }
    return true;
}


// Whether `p` lies inside the convex quadrilateral `q` (either orientation).
bool InsideQuad(const std::array<cv::Point2d, 4>& q, const cv::Point2d& p) {
    int positive = 0, negative = 0;
    for (size_t k = 0; k < 4; ++k) {
        const cv::Point2d a = q[k], b = q[(k + 1) % 4];
        const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        positive += cross > 0;
        negative += cross < 0;
    }
    return positive == 0 || negative == 0;
}

// Gives every node without a frame of its own the frame of the nearest node
// with one, along its column first, then along its row.
void FillUnownedNodes(cv::Size nodes, std::vector<int>& owner) {
    const auto at = [&](int x, int y) -> int& { return owner[size_t(y) * size_t(nodes.width) + size_t(x)]; };
    std::vector<int> nearest(size_t(std::max(nodes.width, nodes.height)));
    const auto fillLine = [&](int length, const auto& cell) {
        int last = -1;
        for (int i = 0; i < length; ++i) {
            if (cell(i) >= 0) last = i;
            nearest[size_t(i)] = last;
        }
        last = -1;
        for (int i = length - 1; i >= 0; --i) {
            if (cell(i) >= 0) last = i;
            const int before = nearest[size_t(i)];
            const int pick = before < 0 ? last : last < 0 ? before : (i - before <= last - i ? before : last);
            nearest[size_t(i)] = pick;
        }
        std::vector<int> values(static_cast<size_t>(length), -1);
        for (int i = 0; i < length; ++i) values[size_t(i)] = nearest[size_t(i)] < 0 ? -1 : cell(nearest[size_t(i)]);
        for (int i = 0; i < length; ++i) cell(i) = values[size_t(i)];
    };
    for (int x = 0; x < nodes.width; ++x) fillLine(nodes.height, [&](int y) -> int& { return at(x, y); });
    for (int y = 0; y < nodes.height; ++y) fillLine(nodes.width, [&](int x) -> int& { return at(x, y); });
}

// The mesh of a view whose frames' warps were refined: `resultFromFrame`
// carries frame pixels into the result, `contentFromFrame` into the content.
bool PlanViewMesh(const std::vector<cv::Matx33d>& contentFromFrame, const std::vector<cv::Matx33d>& resultFromFrame,
                  cv::Size frameSize, FrontOnView* view) {
    const double w = frameSize.width, h = frameSize.height;
    const cv::Point2d corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Size nodes(view->size.width / kViewMeshStep + 2, view->size.height / kViewMeshStep + 2);
    std::vector<int> owner(size_t(nodes.width) * size_t(nodes.height), -1);
    std::vector<cv::Matx33d> resultFromContent(resultFromFrame.size());
    for (size_t k = 0; k < resultFromFrame.size(); ++k) {
        bool invertible = false;
        resultFromContent[k] = resultFromFrame[k] * contentFromFrame[k].inv(cv::DECOMP_LU, &invertible);
        if (!invertible) return false;
        // The frames are painted in order, each over those before it.
        std::array<cv::Point2d, 4> quad;
        for (size_t c = 0; c < 4; ++c)
            if (!Project(resultFromFrame[k], corners[c], &quad[c])) return false;
        cv::Vec4d box;
        MapBounds(cv::Matx33d::eye(), std::vector<cv::Point2d>(quad.begin(), quad.end()), &box);
        const int x0 = std::clamp(int(std::ceil(box[0] / kViewMeshStep)), 0, nodes.width);
        const int x1 = std::clamp(int(std::floor(box[2] / kViewMeshStep)), -1, nodes.width - 1);
        const int y0 = std::clamp(int(std::ceil(box[1] / kViewMeshStep)), 0, nodes.height);
        const int y1 = std::clamp(int(std::floor(box[3] / kViewMeshStep)), -1, nodes.height - 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (InsideQuad(quad, cv::Point2d(x * kViewMeshStep, y * kViewMeshStep)))
                    owner[size_t(y) * size_t(nodes.width) + size_t(x)] = int(k);
    }
    FillUnownedNodes(nodes, owner);
    std::vector<cv::Point2d> content(owner.size());
    for (int y = 0; y < nodes.height; ++y) {
        for (int x = 0; x < nodes.width; ++x) {
            const size_t n = size_t(y) * size_t(nodes.width) + size_t(x);
            if (owner[n] < 0) return false;
            bool invertible = false;
            const cv::Matx33d back = resultFromContent[size_t(owner[n])].inv(cv::DECOMP_LU, &invertible);
            if (!invertible || !Project(back, cv::Point2d(x * kViewMeshStep, y * kViewMeshStep), &content[n]))
                return false;
        }
    }
    view->meshNodes = nodes;
    view->contentAtNode = std::move(content);
    view->frameAtNode = std::move(owner);
    view->frameResultFromContent = std::move(resultFromContent);
    return true;
}

}  // namespace

bool MapBounds(const cv::Matx33d& h, const std::vector<cv::Point2d>& points, cv::Vec4d* box) {
    *box = {1e300, 1e300, -1e300, -1e300};
    for (const cv::Point2d& p : points) {
        cv::Point2d q;
        if (!Project(h, p, &q)) return false;
        (*box)[0] = std::min((*box)[0], q.x), (*box)[1] = std::min((*box)[1], q.y);
        (*box)[2] = std::max((*box)[2], q.x), (*box)[3] = std::max((*box)[3], q.y);
    }
    return !points.empty();
}

bool FitFrontOnPlane(const std::vector<cv::Matx33d>& mosaicFromFrame, cv::Size frameSize, cv::Matx33d* plane) {
    *plane = cv::Matx33d::eye();
    if (frameSize.width <= 0 || frameSize.height <= 0) return false;
    const double w = frameSize.width, h = frameSize.height, unit = w;
    const cv::Point2d centre(0.5 * w, 0.5 * h);
    const cv::Point2d corners[kPointsPerFrame] = {{0, 0}, {w, 0}, {w, h}, {0, h}, centre};

    // The usable frames, in mosaic pixels first.
    std::vector<FramePoints> frames;
    cv::Point2d mean(0, 0);
    for (const cv::Matx33d& warp : mosaicFromFrame) {
        FramePoints f;
        bool usable = true;
        for (int k = 0; k < kPointsPerFrame && usable; ++k) {
            usable = Project(warp, corners[k], &f.mosaic[size_t(k)]);
            f.local[size_t(k)] = (corners[k] - centre) * (1.0 / unit);
        }
        // A folded or mirrored frame says nothing of the plane.
        const cv::Point2d e1 = f.mosaic[1] - f.mosaic[0], e2 = f.mosaic[3] - f.mosaic[0];
        if (!usable || e1.x * e2.y - e1.y * e2.x <= 0) continue;
        frames.push_back(f);
        mean += f.mosaic[4];
    }
    if (frames.size() < 3) return false;
    frames.front().weight = std::max(1.0, kFirstFrameWeight - double(frames.size()) / 10.0);
    mean *= 1.0 / double(frames.size());
    for (FramePoints& f : frames)
        for (cv::Point2d& p : f.mosaic) p = (p - mean) * (1.0 / unit);

    // Levenberg-Marquardt on the four unknowns.
    double t[kParams] = {0, 0, 0, 0};
    double cost = 0, lambda = 1e-3;
    cv::Matx44d jtj;
    cv::Vec4d jtr;
    if (!Evaluate(frames, t, unit, &cost, &jtj, &jtr)) return false;
    for (int it = 0; it < kMaxIterations; ++it) {
        cv::Matx44d a = jtj;
        for (int d = 0; d < kParams; ++d) a(d, d) += lambda * (jtj(d, d) + 1e-9);
        const cv::Vec4d step = a.solve(-jtr, cv::DECOMP_CHOLESKY);
        const double trial[kParams] = {t[0] + step[0], t[1] + step[1], t[2] + step[2], t[3] + step[3]};
        double trialCost = 0;
        cv::Matx44d trialJtj;
        cv::Vec4d trialJtr;
        if (Evaluate(frames, trial, unit, &trialCost, &trialJtj, &trialJtr) && trialCost < cost) {
            const bool settled = cost - trialCost < 1e-9 * (1.0 + cost);
            std::copy(trial, trial + kParams, t);
            cost = trialCost, jtj = trialJtj, jtr = trialJtr;
            lambda = std::max(lambda * 0.3, 1e-9);
            if (settled) break;
        } else {
            lambda *= 10;
            if (lambda > 1e8) break;
        }
    }
    for (double v : t)
        if (!std::isfinite(v)) return false;

    // Back to mosaic pixels, then the gauge: the similarity that puts the
    // first frames where they were, at their scale.
    const cv::Matx33d normalise(1 / unit, 0, -mean.x / unit, 0, 1 / unit, -mean.y / unit, 0, 0, 1);
    const cv::Matx33d fitted = normalise.inv() * PlaneOf(t) * normalise;
    std::vector<cv::Point2d> before, after;
    const size_t gauge = std::min<size_t>(frames.size(), kGaugeFrames);
    for (size_t i = 0; i < gauge; ++i) {
        for (const cv::Point2d& p : frames[i].mosaic) {
            const cv::Point2d original = p * unit + mean;
            cv::Point2d mapped;
            if (!Project(fitted, original, &mapped)) return false;
            before.push_back(original);
            after.push_back(mapped);
        }
    }
    const cv::Matx23d keep = Similarity(after.data(), before.data(), after.size());
    const cv::Matx33d gaugeFix(keep(0, 0), keep(0, 1), keep(0, 2), keep(1, 0), keep(1, 1), keep(1, 2), 0, 0, 1);
    cv::Matx33d result = gaugeFix * fitted;
    result *= 1.0 / result(2, 2);
    for (int k = 0; k < 9; ++k)
        if (!std::isfinite(result.val[k])) return false;
    *plane = result;
    return true;
}

bool PlanFrontOnView(const std::vector<std::array<cv::Point2d, 4>>& outlines, cv::Size frameSize, FrontOnView* view) {
    *view = FrontOnView();
    if (frameSize.width <= 0 || frameSize.height <= 0) return false;
    const double w = frameSize.width, h = frameSize.height;
    const cv::Point2f corners[4] = {{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
    std::vector<cv::Matx33d> warps;
    for (const std::array<cv::Point2d, 4>& o : outlines) {
        // An empty outline marks a frame without a warp.
        const cv::Point2d e1 = o[1] - o[0], e2 = o[3] - o[0];
        if (!(e1.x * e2.y - e1.y * e2.x > 0)) continue;
        const cv::Point2f to[4] = {cv::Point2f(o[0]), cv::Point2f(o[1]), cv::Point2f(o[2]), cv::Point2f(o[3])};
        warps.push_back(cv::Matx33d(cv::getPerspectiveTransform(corners, to)));
    }
    return PlanFrontOnViewOfWarps(warps, frameSize, view);
}

bool PlanFrontOnViewOfWarps(const std::vector<cv::Matx33d>& contentFromFrame, cv::Size frameSize, FrontOnView* view) {
    *view = FrontOnView();
    if (frameSize.width <= 0 || frameSize.height <= 0) return false;
    const double w = frameSize.width, h = frameSize.height;
    const cv::Point2d frameCorners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    std::vector<cv::Matx33d> warps;
    std::vector<size_t> planned;  // the index in contentFromFrame of each of warps
    std::vector<cv::Point2d> points;
    for (size_t i = 0; i < contentFromFrame.size(); ++i) {
        const cv::Matx33d& warp = contentFromFrame[i];
        std::array<cv::Point2d, 4> o;
        bool mapped = true;
        for (size_t k = 0; k < 4 && mapped; ++k) mapped = Project(warp, frameCorners[k], &o[k]);
        // A frame folded or carried behind the horizon paints nothing.
        const cv::Point2d e1 = o[1] - o[0], e2 = o[3] - o[0];
        if (!mapped || !(e1.x * e2.y - e1.y * e2.x > 0)) continue;
        warps.push_back(warp);
        planned.push_back(i);
        points.insert(points.end(), o.begin(), o.end());
    }
    cv::Vec4d plain;
    if (!MapBounds(cv::Matx33d::eye(), points, &plain)) return false;
    cv::Matx33d plane;
    cv::Vec4d box = plain;
    const bool fitted = FitFrontOnPlane(warps, frameSize, &plane) && MapBounds(plane, points, &box);
    const double plainArea = (plain[2] - plain[0]) * (plain[3] - plain[1]);
    // Undoing the foreshortening of a long sweep may double the result; a
    // plane that would grow it beyond four times is not the shelf's.
    const auto grows = [&](const cv::Vec4d& b) {
        return (b[2] - b[0]) * (b[3] - b[1]) > kMaxGrowth * plainArea || b[2] - b[0] >= 1e8 || b[3] - b[1] >= 1e8;
    };
    const bool sound = fitted && !grows(box);
    if (!sound) plane = cv::Matx33d::eye(), box = plain;

    // The frames' warps refined jointly, seen from the same plane.
    std::vector<cv::Matx33d> refined;
    cv::Vec4d refinedBox;
    const std::vector<bool> usable(warps.size(), true);
    bool meshed = sound && AdjustSweepWarps(warps, usable, frameSize, plane,
                                            TiesOfChain(warps, usable, frameSize, kChainTieNeighbours),
                                            WarpAdjustOptions(), &refined);
    if (meshed) {
        std::vector<cv::Point2d> refinedPoints;
        for (const cv::Matx33d& r : refined)
            for (const cv::Point2d& c : frameCorners) {
                cv::Point2d q;
                meshed = meshed && Project(r, c, &q);
                refinedPoints.push_back(q);
            }
        meshed = meshed && MapBounds(cv::Matx33d::eye(), refinedPoints, &refinedBox) && !grows(refinedBox);
    }
    if (meshed) box = refinedBox;
    const double x0 = std::floor(box[0]), y0 = std::floor(box[1]);
    const cv::Matx33d shift(1, 0, -x0, 0, 1, -y0, 0, 0, 1);
    view->resultFromContent = shift * plane;
    view->size = cv::Size(int(std::ceil(box[2]) - x0), int(std::ceil(box[3]) - y0));
    view->isFrontOn = sound;
    if (meshed) {
        for (cv::Matx33d& r : refined) r = shift * r;
        if (PlanViewMesh(warps, refined, frameSize, view)) {
            view->resultFromFrame.assign(contentFromFrame.size(), cv::Matx33d::zeros());
            for (size_t k = 0; k < refined.size(); ++k) view->resultFromFrame[planned[k]] = refined[k];
        } else {
            view->meshNodes = cv::Size();
            view->contentAtNode.clear();
            view->frameAtNode.clear();
            view->frameResultFromContent.clear();
        }
    }
    return true;
}

cv::Point MapIntoView(const FrontOnView& view, const cv::Point& p) {
    cv::Point2d q;
    if (!Project(view.resultFromContent, cv::Point2d(p), &q)) return {0, 0};
    // Twice: the frame painted where the plane puts the point, then where
    // that frame's own warp puts it.
    for (int pass = 0; pass < 2 && !view.frameAtNode.empty(); ++pass) {
        const int x = std::clamp(int(std::lround(std::clamp(q.x / kViewMeshStep, -1e6, 1e6))), 0,
                                 view.meshNodes.width - 1);
        const int y = std::clamp(int(std::lround(std::clamp(q.y / kViewMeshStep, -1e6, 1e6))), 0,
                                 view.meshNodes.height - 1);
        const int k = view.frameAtNode[size_t(y) * size_t(view.meshNodes.width) + size_t(x)];
        cv::Point2d moved;
        if (!Project(view.frameResultFromContent[size_t(k)], cv::Point2d(p), &moved)) break;
        q = moved;
    }
    return NearestPixel(q);
}

bool MapFramePointIntoView(const FrontOnView& view, size_t frame, const cv::Point2d& p, cv::Point* out) {
    if (frame >= view.resultFromFrame.size()) return false;
    const cv::Matx33d& warp = view.resultFromFrame[frame];
    cv::Point2d q;
    if (!Project(warp, p, &q)) return false;  // also a frame left out
    *out = NearestPixel(q);
    return true;
}

void WarpImageIntoView(const cv::Mat& source, const cv::Matx33d& contentFromSource, const FrontOnView& view,
                       cv::Point destOrigin, cv::Mat& dest, const cv::Scalar& fill) {
    if (view.contentAtNode.empty()) {
        const cv::Matx33d toDest(1, 0, -double(destOrigin.x), 0, 1, -double(destOrigin.y), 0, 0, 1);
        WarpImageIntoPlane(source, toDest * view.resultFromContent * contentFromSource, dest, fill);
        return;
    }
    constexpr int kTileWidth = 1024, kTileHeight = 256, kMargin = 3;
    dest.setTo(fill);
    if (source.empty() || dest.empty()) return;
    // Source pixels of the nodes.
    const cv::Matx33d sourceFromContent = contentFromSource.inv();
    const cv::Size nodes = view.meshNodes;
    std::vector<cv::Point2d> at(view.contentAtNode.size());
    for (size_t n = 0; n < at.size(); ++n)
        if (!Project(sourceFromContent, view.contentAtNode[n], &at[n])) return;
    const auto node = [&](int x, int y) -> const cv::Point2d& {
        return at[size_t(std::clamp(y, 0, nodes.height - 1)) * size_t(nodes.width) +
                  size_t(std::clamp(x, 0, nodes.width - 1))];
    };
    cv::Mat map(std::min(kTileHeight, dest.rows), std::min(kTileWidth, dest.cols), CV_32FC2);
    for (int y = 0; y < dest.rows; y += kTileHeight) {
        for (int x = 0; x < dest.cols; x += kTileWidth) {
            const cv::Rect tile(x, y, std::min(kTileWidth, dest.cols - x), std::min(kTileHeight, dest.rows - y));
            // What the tile reads: the box of the nodes about it (bilinear
            // values lie between them).
            const int gx0 = (tile.x + destOrigin.x) / kViewMeshStep, gy0 = (tile.y + destOrigin.y) / kViewMeshStep;
            const int gx1 = (tile.x + tile.width + destOrigin.x) / kViewMeshStep + 1;
            const int gy1 = (tile.y + tile.height + destOrigin.y) / kViewMeshStep + 1;
            double bx0 = 1e300, by0 = 1e300, bx1 = -1e300, by1 = -1e300;
            for (int gy = gy0; gy <= gy1; ++gy)
                for (int gx = gx0; gx <= gx1; ++gx) {
                    const cv::Point2d& p = node(gx, gy);
                    bx0 = std::min(bx0, p.x), by0 = std::min(by0, p.y), bx1 = std::max(bx1, p.x), by1 = std::max(by1, p.y);
                }
            const double x0 = std::max(bx0 - kMargin, 0.0), y0 = std::max(by0 - kMargin, 0.0);
            const double x1 = std::min(bx1 + kMargin, double(source.cols)), y1 = std::min(by1 + kMargin, double(source.rows));
            if (x1 <= x0 || y1 <= y0 || x1 - x0 > 30000 || y1 - y0 > 30000) continue;
            const cv::Rect read(int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(x1)) - int(std::floor(x0)),
                                int(std::ceil(y1)) - int(std::floor(y0)));
            cv::Mat tileMap = map(cv::Rect(0, 0, tile.width, tile.height));
            for (int ty = 0; ty < tile.height; ++ty) {
                const int gy = tile.y + ty + destOrigin.y;
                const int cy = gy / kViewMeshStep;
                const double fy = double(gy - cy * kViewMeshStep) / kViewMeshStep;
                auto* row = tileMap.ptr<cv::Vec2f>(ty);
                for (int tx = 0; tx < tile.width; ++tx) {
                    const int gx = tile.x + tx + destOrigin.x;
                    const int cx = gx / kViewMeshStep;
                    const double fx = double(gx - cx * kViewMeshStep) / kViewMeshStep;
                    const cv::Point2d p = (node(cx, cy) * (1 - fx) + node(cx + 1, cy) * fx) * (1 - fy) +
                                          (node(cx, cy + 1) * (1 - fx) + node(cx + 1, cy + 1) * fx) * fy;
                    row[tx] = cv::Vec2f(float(p.x - read.x), float(p.y - read.y));
                }
            }
            cv::Mat out = dest(tile);
            cv::remap(source(read), out, tileMap, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, fill);
        }
    }
}

void WarpImageIntoPlane(const cv::Mat& source, const cv::Matx33d& destFromSource, cv::Mat& dest,
                        const cv::Scalar& fill) {
    constexpr int kTileWidth = 1024, kTileHeight = 256, kMargin = 3;
    dest.setTo(fill);
    if (source.empty() || dest.empty()) return;
    const cv::Matx33d sourceFromDest = destFromSource.inv();
    for (int y = 0; y < dest.rows; y += kTileHeight) {
        for (int x = 0; x < dest.cols; x += kTileWidth) {
            const cv::Rect tile(x, y, std::min(kTileWidth, dest.cols - x), std::min(kTileHeight, dest.rows - y));
            // A homography carries a rectangle on its front side to a convex
            // quadrilateral: the corners bound what the tile reads.
            cv::Vec4d box;
            const std::vector<cv::Point2d> corners = {
                {double(tile.x), double(tile.y)}, {double(tile.x + tile.width), double(tile.y)},
                {double(tile.x + tile.width), double(tile.y + tile.height)}, {double(tile.x), double(tile.y + tile.height)}};
            if (!MapBounds(sourceFromDest, corners, &box)) continue;
            const double x0 = std::max(box[0] - kMargin, 0.0), y0 = std::max(box[1] - kMargin, 0.0);
            const double x1 = std::min(box[2] + kMargin, double(source.cols)), y1 = std::min(box[3] + kMargin, double(source.rows));
            if (x1 <= x0 || y1 <= y0) continue;
            const cv::Rect read(int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(x1)) - int(std::floor(x0)),
                                int(std::ceil(y1)) - int(std::floor(y0)));
            // Tile pixels -> read-region pixels.
            const cv::Matx33d toTile(1, 0, double(tile.x), 0, 1, double(tile.y), 0, 0, 1);
            const cv::Matx33d fromRead(1, 0, -double(read.x), 0, 1, -double(read.y), 0, 0, 1);
            cv::Mat out = dest(tile);
            cv::warpPerspective(source(read), out, cv::Mat(fromRead * sourceFromDest * toTile), tile.size(),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, fill);
        }
    }
}

}  // namespace quenvale
