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

namespace quenvale {

// One matched pair of features of a frame pair, as the contour matching
// builds it. The scoring here carries the Img2 side with a candidate warp
// and compares it with the Img1 side.
struct MatchedContour {
    // Index of the feature in the first frame: into its contour infos
    // (type 1), line corners (type 2) or lines (type 3).
    int contourInfoIndexInImg1 = -1;
    // Index of the partner feature in the second frame, same meaning.
    int contourInfoIndexInImg2 = -1;
    // Size of the first frame (pixels), set when the match list is finalised.
    int imgWidth = 0;
    int imgHeight = 0;
    // Type 1: four quad corners of the contour, then its accurate centre (the
    // pair's match point).
    cv::Point outlineInImg1[5];
    cv::Point outlineInImg2[5];
    // Type 2: the two end points of the corner's first line, those of its
    // second line, then the crossing point (the pair's match point).
    cv::Point cornerPointsInImg1[5];
    cv::Point cornerPointsInImg2[5];
    // Type 2: directions (degrees) of the corner's two lines in the first
    // frame, then in the second frame.
    std::vector<float> lineValues;
    // 1 contour pair, 2 line-corner pair, 3 line pair.
    int type = 1;
    // Verification score of the pair; lower is better.
    float score = 0.0f;
};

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
// records, sorts all by score, highest (best) first, and subtracts the
// lowest score from every score.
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
