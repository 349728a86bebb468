// No text but a label's own, on camera frames of one symbology each: the
// bars of a Code 128, GS1 DataBar, EAN-13, UPC-A, Code 39, ITF or EAN-8
// label hold stretches that a short symbol (a UPC-E above all, or an
// EAN-8) reads with a valid check digit. Labels at 1.0 to 2 pixels per
// module, rolled 1.5 degrees, with and without blur, noise 2.5, their
// 3-module quiet zones ending at a dark edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using orvex::fixtures::LabelSymbology;
using reader_test::FormatBit;
using reader_test::TextRead;

// Every format the reader decodes, and only the zones as intermediate
// results: a false text may come from any decoder.
const char* kAllFormatsTemplate =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", \"LocalizationModes\":[\"LM_LINES\"],"
    "\"IntermediateResultTypes\":[\"IRT_TYPED_BARCODE_ZONE\"], \"BarcodeFormatIds\":[\"BF_ALL\"]}}";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kFramesPerCase = 1;
#else
constexpr uint32_t kFramesPerCase = 4;
#endif

struct Camera {
  double moduleWidth, blurSigma;
};

bool InsideBars(const cv::Point2f& p, const CameraLabel& l) {
  std::vector<cv::Point2f> poly;
  for (const cv::Point2d& c : l.barCorners) poly.emplace_back(c);
  return cv::pointPolygonTest(poly, p, false) >= 0;
}

cv::Point2f Centre(const TextRead& r) {
  cv::Point2f c(0, 0);
  for (const cv::Point& p : r.corners) c += cv::Point2f(p) * 0.25f;
  return c;
}

}  // namespace

TEST(ReaderCameraFalseText, NoShortSymbolReadOutOfAnotherSymbolsBars) {
  const LabelSymbology kinds[] = {LabelSymbology::kCode128, LabelSymbology::kDatabarOmni, LabelSymbology::kEan13,
                                  LabelSymbology::kUpcA,    LabelSymbology::kCode39,      LabelSymbology::kItf,
                                  LabelSymbology::kEan8};
  const Camera cameras[] = {{1.0, 0.0}, {1.2, 0.0}, {1.2, 1.0}, {1.4, 1.0}, {1.65, 1.0}, {2.0, 1.0}};
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kAllFormatsTemplate), 0);
  for (LabelSymbology kind : kinds) {
    const char* name = orvex::fixtures::LabelSymbologyName(kind);
    for (const Camera& c : cameras) {
      int labels = 0, read = 0, falseTexts = 0, shortInside = 0;
      for (uint32_t seed = 1; seed <= kFramesPerCase; ++seed) {
        CameraFrameOptions o;
        o.seed = 500 + seed;
        o.moduleWidth = c.moduleWidth;
        o.blurSigma = c.blurSigma;
        o.noiseSigma = 2.5;
        o.angleDegrees = 1.5;
        o.angleSpread = 0.5;
        o.symbologies = {kind};
        const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
        ASSERT_EQ(reader.Decode(f.image), 0);
        const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
        for (const CameraLabel& l : f.labels) {
          if (!l.inside) continue;
          ++labels;
          read += std::any_of(reads.begin(), reads.end(), [&](const TextRead& r) {
                    return r.text == l.text && r.format == FormatBit(l.symbology);
                  })
                      ? 1
                      : 0;
        }
        for (const TextRead& r : reads) {
          bool own = false, inOther = false;
          for (const CameraLabel& l : f.labels) {
            const bool same = r.text == l.text && r.format == FormatBit(l.symbology);
            own = own || same;
            inOther = inOther || (!same && InsideBars(Centre(r), l));
          }
          if (!own) {
            std::printf("  %s %.2f px blur %.1f seed %u: false text %s (%s) at (%d, %d)\n", name, c.moduleWidth,
                        c.blurSigma, o.seed, r.text.c_str(), r.formatName.c_str(), r.corners[0].x, r.corners[0].y);
          }
          falseTexts += own ? 0 : 1;
          const bool shortSymbol = r.format == 0x40u || r.format == 0x100u;
          shortInside += shortSymbol && inOther ? 1 : 0;
        }
      }
      std::printf("%-28s %.2f px blur %.1f  read %3d / %3d  false %d  short inside %d\n", name, c.moduleWidth,
                  c.blurSigma, read, labels, falseTexts, shortInside);
      EXPECT_EQ(falseTexts, 0) << name << " " << c.moduleWidth << " px, blur " << c.blurSigma;
      EXPECT_EQ(shortInside, 0) << name << " " << c.moduleWidth << " px, blur " << c.blurSigma;
    }
  }
}
