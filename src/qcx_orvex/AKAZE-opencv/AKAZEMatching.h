#pragma once
// Keypoint matching of two frames: descriptor matching with a FLANN KD-tree,
// affine RANSAC with sample checks, a choice of three or four well-spread
// pairs checked against the frames' 2-D barcodes and each other, and the warp
// that carries frame-2 pixels onto frame-1 pixels.

#include <opencv2/core.hpp>

#include <vector>

namespace quenvale {

// Compact view of one decoded barcode of a frame.
struct AKAZEBarcodeData {
    const unsigned char* bytes = nullptr;  // raw bytes, not owned
    int length = 0;                        // number of bytes
    int format = 0;                        // reader format bit
    int format2 = 0;                       // second format word
    int quad[8] = {};                      // x1, y1 .. x4, y4 in frame pixels
};

// One frame of a pair for keypoint matching; built by the caller before every
// match from the frame's information record.
struct AKAZEImgData {
    const cv::Mat* image = nullptr;  // 8-bit grey or BGR frame (or a crop of it)
    int slotIndex = 0;               // entry of the frame in the keypoint store
    std::vector<AKAZEBarcodeData> barcodes;
    // Correspondences already found for the pair by contours and lines; the
    // two frames' lists are parallel (frame pixels).
    std::vector<cv::Point> matchPoints;
    // Output: accepted keypoint pairs, parallel across the two frames.
    std::vector<cv::Point2f> akazeMatchPoints;
    bool standardLineMode = false;
    bool isVista = false;
};

// Reader format bits of the two-dimensional codes the barcode check reads.
constexpr int kFormatPDF417 = 0x2000000;
constexpr int kFormatQRCode = 0x4000000;
constexpr int kFormatDataMatrix = 0x8000000;

// Matches the two frames' keypoints (descriptors: CV_32F, 64 values per row,
// in keypoint order). On true, `warp` holds the 3x3 double warp from frame-2
// onto frame-1 pixels and both frames' akazeMatchPoints received the chosen
// pairs (which also stay after some late rejections). `relaxed` lets a pair
// set that fails the checks fall back to three pairs.
bool MatchAKAZEDescriptors(AKAZEImgData& frame1, AKAZEImgData& frame2,
                           const std::vector<cv::KeyPoint>& keypoints1,
                           const std::vector<cv::KeyPoint>& keypoints2,
                           const cv::Mat& descriptors1, const cv::Mat& descriptors2,
                           cv::Mat& warp, bool relaxed);

// Ten affine RANSAC runs carrying points2 (frame 2) onto points1 (frame 1):
// one byte per pair, set for the inliers of every run that found a model
// whose sample passes VerifyRansacSample. sample1/sample2 end as the last
// successful run left them (frame-1 and frame-2 points).
std::vector<uchar> CombineRansacInliers(const std::vector<cv::Point2f>& points1,
                                        const std::vector<cv::Point2f>& points2,
                                        double minScaleLength, double minLength,
                                        std::vector<cv::Point2d>& sample1,
                                        std::vector<cv::Point2d>& sample2);

// False when three of the four points lie within 5 degrees of one line.
bool IsFourPointsNonCollinear(const cv::Point2f& p0, const cv::Point2f& p1,
                              const cv::Point2f& p2, const cv::Point2f& p3);

// Checks the three-pair sample of a RANSAC model: similar angles and lengths
// in both frames, long enough sides, no collinearity and no mirroring.
bool VerifyRansacSample(const std::vector<cv::Point2d>& sample1,
                        const std::vector<cv::Point2d>& sample2, double minScaleLength,
                        double minLength);

// Picks three or four well-spread inlier pairs (frame-1 pixels decide) and
// appends them to out1 (frame-1 points) and out2 (frame-2 points). The last
// `appended` entries of the pair lists come from earlier contour matching.
void SelectWellSpreadMatchPoints(int cols1, int rows1, const std::vector<uchar>& mask,
                                 const std::vector<cv::Point2d>& sample1,
                                 const std::vector<cv::Point2d>& sample2,
                                 const std::vector<cv::Point2f>& points1,
                                 const std::vector<cv::Point2f>& points2,
                                 std::vector<cv::Point2f>& out1, std::vector<cv::Point2f>& out2,
                                 int appended);

// Checks 3 or 4 chosen pairs: no pair joins two different 2-D codes, and the
// pairs' lines agree in angle and scale, are long enough and not collinear.
bool VerifySelectedMatchPoints(const std::vector<cv::Point2f>& points1,
                               const std::vector<cv::Point2f>& points2,
                               const std::vector<AKAZEBarcodeData>& barcodes1,
                               const std::vector<AKAZEBarcodeData>& barcodes2,
                               double minScaleLength, double minLength);

// Slope angle in degrees of the line from p to q with the y axis taken
// upward, in (-90, 90]; 90 for a vertical line.
double KeypointLineAngle(const cv::Point2d& p, const cv::Point2d& q);
float KeypointLineAngle(const cv::Point2f& p, const cv::Point2f& q);

// Patch side for frame-1 width `cols1`: cols1 / 5 clamped to 50..200, raised
// to even.
int AKAZEPatchSide(int cols1);

}  // namespace quenvale
