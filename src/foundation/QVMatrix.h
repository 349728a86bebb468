#pragma once
// The system's one image and matrix type: frames, canvas regions, grey copies
// for matching, warp matrices (CV_64F, 2x3 affine or 3x3 perspective).
//
// Images are 8-bit with one channel (grey) or three (blue, green, red).
// Copies and assignment are shallow (they share the cv::Mat buffer); only the
// region constructor, the cv::Mat constructor, Clone and CopyTo copy pixels.
// A QVMatrix has no lock: threads may share one for reading; code that
// changes a shared matrix copies it first.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "foundation/QVObjectBase.h"
#include "foundation/QVRounding.h"

namespace quenvale {

class QVMatrix : public QVObjectBase {
 public:
  QVMatrix() = default;
  // Shares the source's pixel buffer; resolutions and binary flag copied.
  QVMatrix(const QVMatrix& other);
  // rows x cols of the type (only its depth and channel bits are used), every
  // element set to the fill value. A size below 1 gives an empty matrix.
  QVMatrix(int rows, int cols, int type, const cv::Scalar& fill);
  // Deep copy of the part of the rectangle that lies inside the source (an
  // empty matrix when nothing does); the binary flag is copied.
  QVMatrix(const QVMatrix& source, const cv::Rect& region);
  // Deep copy of the given matrix; binary flag 0.
  explicit QVMatrix(const cv::Mat& mat);
  // Shares the buffer; copies both resolutions and the binary flag. The
  // object count stays the target's own.
  QVMatrix& operator=(const QVMatrix& other);
  ~QVMatrix() override = default;

  // A new matrix (count 0, owned by the caller) with a deep copy of the
  // pixels, both resolutions and the binary flag.
  QVMatrix* Clone() const;
  // Replaces the destination's pixels by a deep copy of this one's and copies
  // both resolutions and the binary flag. Null destination or the matrix
  // itself: nothing happens.
  void CopyTo(QVMatrix* destination) const;
  // Replaces a square float or double matrix by its inverse (LU); a singular
  // matrix becomes the zero matrix. A matrix that is not square floating
  // point is left unchanged.
  void Invert();
  // Row stride in bytes; 0 when the matrix holds no elements.
  size_t GetStep() const;

  int Rows() const noexcept { return m_mat.rows; }
  int Cols() const noexcept { return m_mat.cols; }
  int Type() const noexcept { return m_mat.type(); }
  int Channels() const noexcept { return m_mat.channels(); }
  bool Empty() const noexcept { return m_mat.empty(); }
  unsigned char* Data() noexcept { return m_mat.data; }
  const unsigned char* Data() const noexcept { return m_mat.data; }
  unsigned char* Row(int y) { return m_mat.ptr<unsigned char>(y); }
  const unsigned char* Row(int y) const { return m_mat.ptr<unsigned char>(y); }

  bool IsBinary() const noexcept { return m_isBinary != 0; }
  void SetBinary(bool binary) noexcept { m_isBinary = binary ? 1 : 0; }

  // The pixels or matrix elements.
  cv::Mat m_mat;
  // Dots per inch, carried with the image; nothing computes with them.
  int32_t m_horizontalResolution = 0;
  int32_t m_verticalResolution = 0;
  // 1 when the pixels came from a two-colour image (values only 0 and 255).
  uint8_t m_isBinary = 0;
};

// Interpolation codes of scale (OpenCV's numbering).
enum QVInterpolation : int {
  kInterNearest = 0,
  kInterLinear = 1,
  kInterArea = 3,
};

// Resizes source into destination by fx and fy: the size is cols x fx by
// rows x fy rounded to the nearest integer, halves to even (cv::resize).
// Interpolation 0 also copies the binary flag; others leave the
// destination's flag as it was. The resolutions are not touched. Null
// arguments: nothing happens. An empty source, or factors that make a size
// round to 0 (or are not finite), give an empty destination.
void scale(const QVMatrix* source, QVMatrix* destination, double fx, double fy, int interpolation);

// 3x3 CV_64F perspective transform carrying the four points of `from` onto
// those of `to` (solved by singular value decomposition). A new matrix, owned
// by the caller; empty when a list does not hold four points.
QVMatrix* CalcPerspectiveTransformMatrix(const std::vector<cv::Point2f>& from,
                                         const std::vector<cv::Point2f>& to);
// 2x3 CV_64F affine transform carrying three points onto three. A new
// matrix, owned by the caller; empty when a list does not hold three points.
QVMatrix* CalcAffineTransformMatrix(const std::vector<cv::Point2f>& from,
                                    const std::vector<cv::Point2f>& to);

// Makes destination's pixels a one-channel grey version of source's (its
// resolutions and binary flag stay). Weights are thousandths of blue, green
// and red: when all are >= 0 and add up to exactly 1000 they are used in
// 14-bit fixed point, otherwise the standard BGR-to-grey weights apply. A
// one-channel source is copied through; null arguments: nothing happens; an
// empty source or one of another channel count gives an empty destination.
void ConvertToGray(const QVMatrix* source, QVMatrix* destination, float weightBlue = -1.0f,
                   float weightGreen = -1.0f, float weightRed = -1.0f);

}  // namespace quenvale
