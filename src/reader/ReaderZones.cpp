#include "reader/ReaderFeatures.h"

namespace quenvale {
namespace qcx {

void FindBarcodeZones(const cv::Mat&, const ZoneOptions&, std::vector<BarcodeZone>* zones) { zones->clear(); }

}  // namespace qcx
}  // namespace quenvale
