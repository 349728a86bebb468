#include "qcx_orvex/geometry/ransac.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {
namespace {

// The generator is OpenCV's multiply-with-carry step, started where cv::RNG
// starts for the seed -1. One state per thread: matcher threads estimate at
// the same time and must not share (or lock) a generator.
constexpr uint64_t kGeneratorStart = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kGeneratorMultiplier = 4164903690ull;
thread_local uint64_t t_generatorState = kGeneratorStart;

uint32_t NextDraw() {
    // (s mod 2^32) * a + (s div 2^32) stays below 2^64 because a < 2^32.
    t_generatorState = (t_generatorState & 0xFFFFFFFFull) * kGeneratorMultiplier + (t_generatorState >> 32);
    return static_cast<uint32_t>(t_generatorState);
}

// What one estimation is run with; passed down the call, never shared.
struct EstimationParams {
    int modelPoints = 3;       // an affine warp is fixed by three pairs
    cv::Size modelSize{3, 2};  // columns x rows of one model
    int maxModelsPerSample = 1;
    bool checkPartialSubsets = false;  // a sample is tested only when complete
    double confidence = 0.995;
    int maxIterations = 5000;
};

// Draws give up after this many degenerate samples.
constexpr int kMaxSampleAttempts = 300;

// True when three of the points are collinear (up to float precision).
bool IsDegenerate(const cv::Point2d* pts, int count) {
    for (int i = 2; i < count; ++i) {
        for (int j = 1; j < i; ++j) {
            const double dx1 = pts[j].x - pts[i].x;
            const double dy1 = pts[j].y - pts[i].y;
            for (int k = 0; k < j; ++k) {
                const double dx2 = pts[k].x - pts[i].x;
                const double dy2 = pts[k].y - pts[i].y;
                if (std::fabs(dx2 * dy1 - dy2 * dx1) <=
                    FLT_EPSILON * (std::fabs(dx1) + std::fabs(dy1) + std::fabs(dx2) + std::fabs(dy2))) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Fills `idx` with modelPoints distinct pair indices whose points are not
// degenerate on either side. A repeated index is drawn again without counting
// an attempt.
bool DrawSample(const std::vector<cv::Point2d>& p1, const std::vector<cv::Point2d>& p2, const EstimationParams& params,
                std::vector<int>& idx, std::vector<cv::Point2d>& s1, std::vector<cv::Point2d>& s2) {
    const int n = static_cast<int>(p1.size());
    const int m = params.modelPoints;
    for (int attempt = 0; attempt < kMaxSampleAttempts; ++attempt) {
        int filled = 0;
        while (filled < m) {
            const int candidate = static_cast<int>(NextDraw() % static_cast<uint32_t>(n));
            bool repeated = false;
            for (int j = 0; j < filled; ++j) repeated = repeated || idx[j] == candidate;
            if (repeated) continue;
            idx[filled] = candidate;
            s1[filled] = p1[candidate];
            s2[filled] = p2[candidate];
            ++filled;
        }
        if (!params.checkPartialSubsets && (IsDegenerate(s1.data(), m) || IsDegenerate(s2.data(), m))) continue;
        return true;
    }
    return false;
}

// The affine kernel: the warp of the three sample pairs, solved by LU with
// partial pivoting. A singular system gives the zero model, which then
// simply collects no inliers.
cv::Matx23d AffineKernel(const std::vector<cv::Point2d>& s1, const std::vector<cv::Point2d>& s2) {
    return CalcAffineMatx(s1.data(), s2.data());
}

// Plain Euclidean distance of each pair from its model position (pixels).
void AffineErrors(const std::vector<cv::Point2d>& p1, const std::vector<cv::Point2d>& p2, const cv::Matx23d& m,
                  std::vector<float>& err) {
    for (size_t i = 0; i < p1.size(); ++i) {
        const double x = p1[i].x, y = p1[i].y;
        const double du = m(0, 0) * x + m(0, 1) * y + m(0, 2) - p2[i].x;
        const double dv = m(1, 0) * x + m(1, 1) * y + m(1, 2) - p2[i].y;
        err[i] = static_cast<float>(std::sqrt(du * du + dv * dv));
    }
}

// How many iterations still give `confidence` of having drawn an outlier-free
// sample at outlier ratio `outlierRatio`. Never more than `maxIters`.
int UpdateIterationLimit(double confidence, double outlierRatio, int modelPoints, int maxIters) {
    confidence = std::min(std::max(confidence, 0.0), 1.0);
    outlierRatio = std::min(std::max(outlierRatio, 0.0), 1.0);
    double den = 1.0 - std::pow(1.0 - outlierRatio, modelPoints);
    if (den < DBL_MIN) return 0;
    const double num = std::log(std::max(1.0 - confidence, DBL_MIN));
    den = std::log(den);
    if (den >= 0 || -num >= maxIters * (-den)) return maxIters;
    return cvRound(num / den);
}

struct SearchOutput {
    cv::Mat& mask;  // 1 x n CV_8U, preset to 1
    std::vector<cv::Point2d>& sample1;
    std::vector<cv::Point2d>& sample2;
    cv::Mat& errors;
};

bool RunSearch(const std::vector<cv::Point2d>& p1, const std::vector<cv::Point2d>& p2, double threshold,
               const EstimationParams& params, SearchOutput out) {
    const int n = static_cast<int>(p1.size());
    const int m = params.modelPoints;
    if (n < m) return false;

    // Errors are plain distances but are compared with the squared threshold.
    const float limit = static_cast<float>(threshold * threshold);
    std::vector<float> err(n);
    std::vector<uchar> candidateMask(n);
    cv::Mat bestMask = out.mask.clone();
    cv::Matx23d bestModel;
    std::vector<int> idx(m);
    std::vector<cv::Point2d> s1(m), s2(m);
    if (n == m) {
        for (int i = 0; i < m; ++i) idx[i] = i;
        s1 = p1;
        s2 = p2;
    }

    int bestCount = 0;
    bool haveModel = false;
    double bestScore = std::numeric_limits<double>::infinity();
    int iterationLimit = params.maxIterations;
    for (int iter = 0; iter < iterationLimit; ++iter) {
        // 1. Draw a sample (the whole input when it holds just m pairs).
        if (n > m && !DrawSample(p1, p2, params, idx, s1, s2)) {
            if (iter == 0) return false;
            break;
        }
        // 2. One model from the sample.
        const cv::Matx23d model = AffineKernel(s1, s2);
        // 3. Inliers of the model.
        AffineErrors(p1, p2, model, err);
        int goodCount = 0;
        for (int i = 0; i < n; ++i) {
            candidateMask[i] = err[i] <= limit ? 1 : 0;
            goodCount += candidateMask[i];
        }
        auto inlierErrorSum = [&] {
            double sum = 0;
            for (int i = 0; i < n; ++i)
                if (err[i] < limit) sum += err[i];
            return sum;
        };
        // 4./5. A model with more inliers wins; with as many, the lower sum of
        // inlier errors wins (earlier model on a tie), once a model exists.
        bool better = goodCount > std::max(bestCount, m - 1);
        double score = 0;
        if (!better && haveModel && goodCount == bestCount) {
            score = inlierErrorSum();
            better = score < bestScore;
        }
        if (better) {
            std::copy(candidateMask.begin(), candidateMask.end(), bestMask.ptr<uchar>());
            out.sample1.clear();
            out.sample2.clear();
            bestModel = model;
            iterationLimit =
                UpdateIterationLimit(params.confidence, static_cast<double>(n - goodCount) / n, m, iterationLimit);
            cv::Mat(1, n, CV_32F, err.data()).copyTo(out.errors);
            bestScore = inlierErrorSum();
            out.sample1.insert(out.sample1.end(), s1.begin(), s1.end());
            out.sample2.insert(out.sample2.end(), s2.begin(), s2.end());
            bestCount = goodCount;
            haveModel = true;
        }
        if (n == m) break;  // the only possible sample has been tried
    }
    if (bestCount <= 0) return false;
    bestMask.copyTo(out.mask);
    return true;
}

bool ToDoublePoints(cv::InputArray in, std::vector<cv::Point2d>& out) {
    cv::Mat mat = in.getMat();
    const int n = mat.checkVector(2, CV_32F);
    if (n < 0) return false;
    out.resize(n);
    if (n == 0) return true;
    if (!mat.isContinuous()) mat = mat.clone();
    mat.reshape(2, n).convertTo(cv::Mat(n, 1, CV_64FC2, out.data()), CV_64F);
    return true;
}

}  // namespace

bool FindAffineMatRansac(cv::InputArray points1, cv::InputArray points2, double reprojThreshold, cv::OutputArray mask,
                         std::vector<cv::Point2d>& sample1, std::vector<cv::Point2d>& sample2, cv::Mat& errors) {
    const EstimationParams params;
    std::vector<cv::Point2d> p1, p2;
    const bool typesOk = ToDoublePoints(points1, p1) && ToDoublePoints(points2, p2);
    const int n = static_cast<int>(p1.size());

    cv::Mat localMask(1, n, CV_8U, cv::Scalar(1));
    if (mask.needed()) {
        mask.create(1, n, CV_8U);
        localMask = mask.getMat();
        localMask.setTo(1);
    }
    if (!typesOk || p2.size() != p1.size()) return false;
    return RunSearch(p1, p2, reprojThreshold, params, SearchOutput{localMask, sample1, sample2, errors});
}

void RestartThreadSampleGenerator() {
    t_generatorState = kGeneratorStart;
}

namespace ransac_testing {
void ResetThreadGenerator() {
    RestartThreadSampleGenerator();
}
uint64_t ThreadGeneratorState() {
    return t_generatorState;
}
}  // namespace ransac_testing

}  // namespace quenvale
