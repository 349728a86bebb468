// Plain-value helpers of the synchronous canvas: the single canvas matrix on
// which a synchronous run paints every frame.
//
// Coordinates: warps carry frame pixels to reference pixels (frame 0's
// pixels); `scale` turns reference pixels into content pixels (truncated
// toward zero); content pixel (x, y) lies at canvas pixel (x + origin.x,
// y + origin.y). Boxes are four ints {minX, maxX, minY, maxY}; loops over a
// box run minX <= x < maxX, minY <= y < maxY.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "foundation/QVMatrix.h"
#include "foundation/QV_Quad.h"

namespace quenvale {

using CanvasBox = std::array<int, 4>;  // {minX, maxX, minY, maxY}

// Paints every pixel in the unfilled canvas colour: (B, G, R) 237, 233, 233
// for CV_8UC3, every byte 237 for any other type.
void FillCanvasBackground(QVMatrix& canvas, int type);

// The synchronous canvas: a matrix (8-bit, one or three channels) whose
// pixels lie in one mapping of its own, so that it can grow in place. A grown
// canvas is the same mapping made larger (remapped, not copied), its rows
// laid out again from the last one up: the run never holds the old and the
// new canvas at once.
//
// Only a band of rows is in use: the rows that frames were painted on or read
// from, one contiguous range that widens as frames reach new rows. Rows
// outside it take no memory (their pages were never touched, or were given
// back after a growth) and their pixels are undefined until UseRows takes
// them in; a sweep along a shelf thus keeps the few hundred rows it paints,
// not the whole height the canvas grows to.
class SyncCanvasMatrix : public QVMatrix {
 public:
  // rows x cols of `type` (CV_8UC1 or CV_8UC3), no row in use yet. Throws
  // std::bad_alloc when the memory is refused.
  SyncCanvasMatrix(int rows, int cols, int type);
  ~SyncCanvasMatrix() override;
  SyncCanvasMatrix(const SyncCanvasMatrix&) = delete;
  SyncCanvasMatrix& operator=(const SyncCanvasMatrix&) = delete;

  // Takes canvas rows first .. end - 1 (clipped to the canvas) into use: the
  // rows in use become the smallest range holding the old one and these, and
  // the rows new to it hold the unfilled colour. Rows already in use keep
  // their pixels.
  void UseRows(int first, int end);
  int FirstUsedRow() const { return m_usedBegin; }
  int EndUsedRow() const { return m_usedEnd; }  // one past the last; equal to FirstUsedRow when none

  // Adds `left`, `right`, `top` and `bottom` pixels (none negative) on the
  // four sides; the rows in use move down by `top`. The pixels of `keep`
  // (canvas pixels before the growth, clipped to the canvas and to the rows
  // in use) keep their content, moved by (left, top); every other pixel of
  // the rows in use holds the unfilled colour. False, with the canvas
  // unchanged, when the memory is refused.
  bool Grow(int left, int right, int top, int bottom, const cv::Rect& keep);

 private:
  // Gives the pages wholly outside the rows in use back to the system.
  void ReleaseUnusedRows();

  unsigned char* m_block = nullptr;  // mmap'd; m_mat is a header on it
  size_t m_blockBytes = 0;
  int m_usedBegin = 0, m_usedEnd = 0;
};

// Carries the four corners by the warp (2x3 or 3x3 doubles, perspective
// division for three rows) and the scale into the outline and its box. False,
// with outline and box left as they were, when a warp element or a warped
// corner is not finite or lies beyond kMaxWarpedCoordinate: such a corner
// cannot be converted to int.
bool WarpOutlineToQuad(const cv::Point corners[4], float scale, const QVMatrix& warp, QV_Quad& outline,
                       std::vector<int>& box);

// The same, and an axis-parallel box inside the outline: the box itself for
// an axis-parallel outline, else a box derived from the corners, shrunk by
// 10 pixels on each side. It may be empty (min above max) for a thin outline.
bool WarpOutlineWithInnerBox(const cv::Point corners[4], float scale, const QVMatrix& warp, QV_Quad& outline,
                             std::vector<int>& box, std::vector<int>& innerBox);

// The parts of box1 outside box2: top strip, bottom strip, left strip, right
// strip (each only when not empty). Empty when the boxes do not overlap in x
// or in y, or when box2 is empty.
std::vector<CanvasBox> SubtractBox(const int box1[4], const int box2[4]);

// Nearest-neighbour drawing of the image scaled by s with its top-left at
// canvas pixel `offset`; one byte per pixel when isGray, else three.
// Destination pixels outside the canvas are skipped.
void DrawScaledImage(QVMatrix& canvas, const QVMatrix& image, cv::Point offset, float scale, bool isGray);

// Paints the unfilled canvas pixels of the region (content pixels) that lie
// outside the previous frame's inner box with bilinear samples of the frame
// image at inverseWarp * (trunc(x / s), trunc(y / s)). Samples that need a
// neighbour outside the image are left unpainted, and so are painted pixels.
void MapPixelsInRegions(QVMatrix& canvas, const QVMatrix& image, const cv::Matx33d& inverseWarp,
                        const int previousInnerBox[4], const int region[4], cv::Point origin, float scale,
                        bool isGray);

// Drops the quad's attachment. Every quad of this system holds a counted
// reference of its own, so it is released, never leaked.
void ClearQuadAttachment(QV_Quad& quad);

}  // namespace quenvale
