// Decoding of typed one-dimensional barcode zones with the project's own
// scan-line decoders: several scan lines across each zone, a vote over their
// texts, and the decoded barcode's quadrilateral in frame pixels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/QcxReaderAbi.h"
#include "reader/ReaderFeatures.h"

namespace qvcode {
class OnedLineDecoder;
}

namespace quenvale {
namespace qcx {

// GS1 DataBar forms the decoders read: Omnidirectional, Expanded, Limited
// (not Truncated, nor the stacked forms).
constexpr uint32_t kDecodableDatabarFormats = 0x800u | 0x8000u | 0x20000u;
// Group-1 formats the decoders read: Code 39, Code 128, Code 93, Codabar,
// ITF, EAN-13, EAN-8, UPC-A, UPC-E, Industrial 2 of 5, Code 39 Extended, MSI,
// and the DataBar forms above.
constexpr uint32_t kDecodableFormats = 0x1u | 0x2u | 0x4u | 0x8u | 0x10u | 0x20u | 0x40u | 0x80u | 0x100u | 0x200u |
                                       0x400u | 0x100000u | kDecodableDatabarFormats;


struct DecodedBarcode {
  uint32_t format = 0;               // one group-1 bit
  std::string text;                  // display text
  std::string bytes;                 // raw bytes
  std::array<cv::Point, 4> corners;  // frame pixels, clockwise on screen
  int angle = 0;                     // degrees 0..359 of the reading direction
  float moduleWidth = 0.f;           // frame pixels per module
  int moduleSize = 0;                // the same, rounded
  int confidence = 0;                // 0..100
  int scanLines = 0;                 // lines taken across the zone
  int agreeingLines = 0;             // lines that read this text
  int minScore = 0;                  // lowest decoder score among them, 0..100
  bool reversed = false;             // read right to left along the zone's axis
};

// Decodes zones; one per reader instance (it keeps the decoder's and its own
// scan buffers).
class ZoneDecoder {
 public:
  // With `stopWhenSettled` (the reader's way) a zone's scan lines are read
  // until enough of them agree with nothing against them, and a pass's last
  // line is left where no line before it read; false reads all of them (the
  // tests compare the two).
  explicit ZoneDecoder(bool stopWhenSettled = true);
  ~ZoneDecoder();
  ZoneDecoder(const ZoneDecoder&) = delete;
  ZoneDecoder& operator=(const ZoneDecoder&) = delete;

  // Decodes every zone of the grey frame for the group-1 formats in
  // `formats` (other bits ignored), with the per-format settings records
  // (MSI check digits, Code 39 full ASCII; may be empty). A zone that
  // decodes leaves *zones and adds its barcodes to *barcodes; the others stay.
  void DecodeZones(const cv::Mat& grey, uint32_t formats, ReaderList<FormatSpecification> specifications,
                   std::vector<BarcodeZone>* zones, std::vector<DecodedBarcode>* barcodes);
  // The same without per-format records (MSI checks modulo 10).
  void DecodeZones(const cv::Mat& grey, uint32_t formats, std::vector<BarcodeZone>* zones,
                   std::vector<DecodedBarcode>* barcodes) {
    DecodeZones(grey, formats, ReaderList<FormatSpecification>{nullptr, nullptr, nullptr}, zones, barcodes);
  }

  // Scan lines fitted by the grey-level fits so far (one way round, one
  // format family each): the cost of zones the edge decoders read nothing
  // on, which the tests count where timing them would not tell.
  int64_t FitCalls() const { return fitCalls_; }
  // The same of the DataBar fit, apart: it runs on zones of any format that
  // read nothing, beyond their ends.
  int64_t DatabarFitCalls() const { return databarFitCalls_; }

 private:
  // The line decoder for the formats and per-format records, fed with edges
  // or with runs alone.
  qvcode::OnedLineDecoder& DecoderFor(uint32_t formats, ReaderList<FormatSpecification> specifications, bool edges);

  // The line decoder for the DataBar forms alone, read beyond a zone's ends.
  qvcode::OnedLineDecoder& DatabarDecoder(uint32_t formats);

  bool stopWhenSettled_ = true;
  std::unique_ptr<qvcode::OnedLineDecoder> decoder_, edgeDecoder_, databarDecoder_;
  uint32_t databarFormats_ = 0;
  int64_t fitCalls_ = 0, databarFitCalls_ = 0;
  uint32_t decoderFormats_ = 0;
  FormatSpecification* decoderSpecifications_ = nullptr;
  size_t decoderSpecificationCount_ = 0;
  // Strip, scan-line and vote buffers, reused from zone to zone and frame
  // to frame.
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace qcx
}  // namespace quenvale
