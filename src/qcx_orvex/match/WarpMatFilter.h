// Affine warp of a frame pair from its match-point list, sound when some of
// the matches are wrong. No random sampling: candidate warps come from
// triples of pairs, are scored by how well they carry the matched contour
// quads and line corners of the pair from one frame onto the other, and the
// survivors are averaged coefficient by coefficient with trimmed means.
//
// Match-point list: 2n cv::Point2f, pair i being (point i, point n + i); every
// warp fitted here maps the first-half point of a pair onto its second-half
// point (frame pixels). Results are 3x3 CV_64F [a b c; d e f; 0 0 1].
//
// Every operation runs on the caller's thread, keeps no state between calls
// and works on copies of its inputs; matcher threads call them concurrently.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "foundation/QVMatrix.h"
// MatchedContour, the matched feature pairs the scoring reads (type, imgWidth,
// imgHeight, outlineInImg1/2, cornerPointsInImg1/2, lineValues).
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// The warp of the pair. Fits with CalcAffineMatForCenterDist when at most
// four records are not line pairs, else with CalcBestAffineMat. Lists of up
// to 9 pairs are fitted once into `out`; longer lists are fitted on all
// pairs and on the outer pairs of FilterMatchPoints, and `out` becomes the
// mean of the two (the first alone when the second fit fails).
// Returns 1, or -1 with `out` untouched.
int CalcFilteredWarpMat(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out,
                        std::vector<MatchedContour> records);

// Trimmed mean of the warps of every pair triple whose first-half points are
// not nearly collinear (8 degrees). Returns 1, or -1 with `out` untouched
// (fewer than 4 pairs, or no such triple).
int CalcAffineMatForCenterDist(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out);

// Candidate warps from triples of well-spread pairs, scored against the
// records, pruned by voting and score gaps, then averaged with trimmed
// means. Returns 1, or -1 with `out` untouched.
int CalcBestAffineMat(const std::vector<cv::Point2f>& matchPoints, QVMatrix& out, std::vector<MatchedContour> records);

// Appends to `out` the pairs met by a boundary walk around the first-half
// points (first-half points in walk order, then their second-half points).
// With fewer than five pairs it appends the whole list unchanged.
void FilterMatchPoints(const std::vector<cv::Point2f>& matchPoints, std::vector<cv::Point2f>& out);

// The steps of CalcBestAffineMat, exposed for their tests.
namespace warp_filter_steps {

struct AffineCandidate {
    cv::Matx23d warp;  // maps first-half points onto second-half points
    int indices[3];    // pair indices, ascending
    double score = 0;  // 0 or below: still to be scored
};

// Reorders the pairs so that the leading ones lie far apart (judged on the
// second-half points).
void OrderMatchPointsBySpread(std::vector<cv::Point2f>& matchPoints);

// Scores every candidate whose stored score is 0 or below against the
// records (a sum that is not finite counts as 0), sorts all by score, highest
// (best) first, equal scores in their given order, and subtracts the lowest
// score from every score.
void ScoreAffineCandidates(const std::vector<MatchedContour>& records, std::vector<AffineCandidate>& candidates);

// Overlap in percent of the Img1-side quad `q1` by the carried Img2-side quad
// `w`, and the angle (0..90 degrees) between their first edges. Corners
// within the tolerances (pixels) count as a full overlap; a quad `q1` of no
// area gives 0.
double CalcQuadOverlapScore(const cv::Point q1[4], const cv::Point2f w[4], int toleranceX, int toleranceY, int& angle);

// The trimmed-mean warp: per coefficient, floor(m / 4) values dropped at
// each end of the sorted values, the rest averaged. Needs m >= 1.
cv::Matx33d TrimmedMeanWarp(const std::vector<cv::Matx23d>& warps);

}  // namespace warp_filter_steps

}  // namespace quenvale
