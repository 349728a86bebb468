#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

void FindFrameContours(const cv::Mat&, const ContourOptions&, std::vector<std::vector<cv::Point>>* contours) {
  contours->clear();
}

}  // namespace qcx
}  // namespace quenvale
