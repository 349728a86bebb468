// The reader's zone decoding of Code 39, Code 93, Codabar, ITF, Industrial
// 2 of 5 and MSI: a read of one scan line alone is kept only for formats
// that carry a check character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/TwoWidthEncoders.h"
#include "reader/ReaderBarcodeDecode.h"

namespace {

using quenvale::qcx::BarcodeZone;
using quenvale::qcx::DecodedBarcode;
using quenvale::qcx::FormatSpecification;
using quenvale::qcx::ReaderList;
using quenvale::qcx::ZoneDecoder;

constexpr int kNarrowPixels = 3;
constexpr int kZoneHeight = 100;

std::vector<double> Modules(const std::string& moduleString) {
  const std::vector<int> runs = fixtures::ModuleRuns(moduleString);
  return std::vector<double>(runs.begin(), runs.end());
}

// A white frame with the symbol's bars (element widths in narrow widths,
// quiet zones first and last) over frame rows [top, bottom), and the zone
// around the whole symbol, 100 rows tall.
struct ZoneFrame {
  cv::Mat grey;
  BarcodeZone zone;
};

ZoneFrame DrawSymbol(const std::vector<double>& elements, int top, int bottom) {
  double length = 0.0;
  for (double e : elements) length += e * kNarrowPixels;
  ZoneFrame f;
  f.grey = cv::Mat(kZoneHeight + 40, static_cast<int>(length) + 40, CV_8UC1, cv::Scalar(235));
  double x = 20.0;
  for (size_t k = 0; k < elements.size(); ++k) {
    const double w = elements[k] * kNarrowPixels;
    if (k % 2 == 1) {
      cv::rectangle(f.grey, cv::Point(static_cast<int>(x), 20 + top),
                    cv::Point(static_cast<int>(x + w) - 1, 20 + bottom - 1), cv::Scalar(25), cv::FILLED);
    }
    x += w;
  }
  const int x0 = 20 + static_cast<int>(elements.front() * kNarrowPixels);
  const int x1 = 20 + static_cast<int>(length - elements.back() * kNarrowPixels);
  f.zone.corners = {cv::Point(x0, 20), cv::Point(x1, 20), cv::Point(x1, 20 + kZoneHeight),
                    cv::Point(x0, 20 + kZoneHeight)};
  f.zone.angle = 0;
  f.zone.moduleSize = kNarrowPixels;
  return f;
}

std::vector<DecodedBarcode> DecodeZone(const ZoneFrame& f, ReaderList<FormatSpecification> records) {
  ZoneDecoder decoder;
  std::vector<BarcodeZone> zones = {f.zone};
  std::vector<DecodedBarcode> barcodes;
  decoder.DecodeZones(f.grey, quenvale::qcx::kDecodableFormats, records, &zones, &barcodes);
  return barcodes;
}

}  // namespace

TEST(ReaderMoreFormats, OneLineReadsNeedACheckCharacter) {
  FormatSpecification msiNoCheck;
  std::memset(&msiNoCheck, 0, sizeof(msiNoCheck));
  msiNoCheck.formatId = 0x100000;
  msiNoCheck.msiCodeCheckDigitCalculation = 1;
  const ReaderList<FormatSpecification> noRecords{nullptr, nullptr, nullptr};
  const ReaderList<FormatSpecification> msiRecord{&msiNoCheck, &msiNoCheck + 1, &msiNoCheck + 1};
  struct Case {
    const char* name;
    std::vector<double> elements;
    ReaderList<FormatSpecification> records;
    uint32_t format;
    std::string text;
    bool oneLineKept;
  };
  const Case cases[] = {
      {"Code 93", Modules(fixtures::EncodeCode93("CODE93")), noRecords, 0x4u, "CODE93", true},
      {"MSI modulo 10", Modules(fixtures::EncodeMsi("12345674")), noRecords, 0x100000u, "12345674", true},
      {"MSI without check digit", Modules(fixtures::EncodeMsi("1234567")), msiRecord, 0x100000u, "1234567", false},
      {"Code 39", fixtures::EncodeCode39("ORVEX39", 3.0), noRecords, 0x1u, "ORVEX39", false},
      {"Codabar", fixtures::EncodeCodabar("40156", 'A', 'B', 3.0), noRecords, 0x8u, "40156", false},
      {"ITF", fixtures::EncodeItf("12345670", 3.0), noRecords, 0x10u, "12345670", false},
      {"Industrial 2 of 5", fixtures::EncodeIndustrial25("123456", 3.0), noRecords, 0x200u, "123456", false},
  };
  for (const Case& c : cases) {
    // Bars across the whole zone: every scan line reads the symbol.
    const std::vector<DecodedBarcode> all = DecodeZone(DrawSymbol(c.elements, 0, kZoneHeight), c.records);
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].format, c.format) << c.name;
    EXPECT_EQ(all[0].text, c.text) << c.name;
    EXPECT_GE(all[0].agreeingLines, 2) << c.name;
    // Bars over a band that one scan line crosses.
    const std::vector<DecodedBarcode> one = DecodeZone(DrawSymbol(c.elements, 42, 50), c.records);
    EXPECT_EQ(one.size(), c.oneLineKept ? 1u : 0u) << c.name;
    if (!one.empty()) {
      EXPECT_EQ(one[0].text, c.text) << c.name;
      EXPECT_EQ(one[0].agreeingLines, 1) << c.name;
    }
  }
}
