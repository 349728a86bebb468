/*
 * Loads an image file as an 8-bit BGR frame, expanding grey images and refusing types other than
 * 8-bit with one or three channels.
 */
#include <opencv2/imgproc.hpp>

#include "foundation/imageio/ImageFileLoader.h"
#include "reader/ReaderDecode.h"

namespace quenvale {
namespace qcx {

int LoadFrameFile(const char* path, cv::Mat* bgr) {
  cv::Mat image;
  const int error = LoadImageFileToMat(path, image);
  if (error != 0) return error;
  // A load that reports no error but holds no pixels still counts as a failed read.
  if (image.empty()) return kQcxErrImageReadFailed;
  // The reader decodes files as three-channel frames.
  if (image.type() == CV_8UC1) cv::cvtColor(image, *bgr, cv::COLOR_GRAY2BGR);
  else if (image.type() == CV_8UC3) *bgr = image;
  else return kQcxErrImageReadFailed;
  return kQcxOk;
}

}  // namespace qcx
}  // namespace quenvale
