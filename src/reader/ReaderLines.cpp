#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

void FindFrameLineSegments(const cv::Mat&, const LineOptions&, std::vector<cv::Vec4i>* lines) { lines->clear(); }

}  // namespace qcx
}  // namespace quenvale
