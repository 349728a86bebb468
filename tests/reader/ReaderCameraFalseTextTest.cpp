// No text but a label's own, on camera frames of one symbology each: the
// bars of a Code 128, GS1 DataBar, EAN-13, UPC-A, Code 39, ITF or EAN-8
// label hold stretches that a short symbol (a UPC-E above all, or an
// EAN-8) reads with a valid check digit. Labels at 1.0 to 2 pixels per
// module, rolled 1.5 degrees, with and without blur, noise 2.5, their
// 3-module quiet zones ending at a dark edge. Then single frames that
// showed a wrong text of a label's own symbology or of another: digits that
// blur changes alike on every line, or on a few, with the check still met.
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
using reader_test::kAllFormatsTemplate;
using reader_test::TextRead;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kFramesPerCase = 1;
#else
constexpr uint32_t kFramesPerCase = 4;
#endif

struct Camera {
  double moduleWidth, blurSigma;
};

CameraFrameOptions FalseTextFrame(LabelSymbology kind, double moduleWidth, double blurSigma, int jpegQuality,
                                  uint32_t seed) {
  CameraFrameOptions o;
  o.seed = seed;
  o.moduleWidth = moduleWidth;
  o.blurSigma = blurSigma;
  o.jpegQuality = jpegQuality;
  o.noiseSigma = 2.5;
  o.angleDegrees = 1.5;
  o.angleSpread = 0.5;
  o.symbologies = {kind};
  return o;
}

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
        const CameraFrameOptions o = FalseTextFrame(kind, c.moduleWidth, c.blurSigma, 0, 500 + seed);
        const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
        ASSERT_EQ(reader.Decode(f.image), 0);
        const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
        reader_test::CountLabelsRead(reads, f.labels, &labels, &read);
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

namespace {

// Frames each of which read one wrong text: what the reader reads of them
// now is every label's own text or nothing.
struct FalseTextCase {
  const char* name;
  LabelSymbology kind;
  double moduleWidth, blurSigma;
  int jpegQuality;
  uint32_t seed;
  bool allFive = false;  // labels of the five retail symbologies in turn, not `kind`
};

}  // namespace

TEST(ReaderCameraFalseText, NoWrongTextOnFramesThatReadOne) {
  const FalseTextCase cases[] = {
      // Two characters of a Code 128 that every line walks to alike.
      {"Code 128 walked to other characters", LabelSymbology::kCode128, 1.65, 1.0, 0, 601},
      {"Code 128 walked, JPEG", LabelSymbology::kCode128, 2.0, 1.3, 85, 601},
      {"Code 128 walked, five symbologies", LabelSymbology::kCode128, 1.65, 1.0, 0, 603, true},
      // 7 read as 1 and 8 as 2 by the edge distances, the bars widened by the blur.
      {"EAN-13 112 for 778", LabelSymbology::kEan13, 1.65, 1.0, 0, 514},
      {"EAN-13 112 for 778 again", LabelSymbology::kEan13, 1.65, 1.0, 0, 527},
      {"EAN-8 112 for 778", LabelSymbology::kEan8, 1.65, 1.0, 0, 542},
      {"UPC-A 2261 for 8867", LabelSymbology::kUpcA, 1.65, 1.0, 0, 528},
      // A Code 128 of one or two characters out of another symbol's bars.
      {"Code 128 inside a UPC-A", LabelSymbology::kUpcA, 2.0, 1.3, 85, 602},
      {"Code 128 inside an ITF", LabelSymbology::kItf, 1.65, 1.0, 0, 514},
      // An EAN-8 fitted at three quarters of its module over most of it.
      {"EAN-8 fitted short", LabelSymbology::kEan8, 1.4, 1.5, 0, 601},
      // A UPC-E fitted out of the background's print.
      {"UPC-E fitted on print", LabelSymbology::kEan8, 1.2, 0.0, 0, 536},
      // MSI digits that blur and JPEG change alike on a few lines, its modulo-10 check still
      // met, while other lines over the same bars read otherwise.
      {"MSI 5 for 7 and 2 for 3", LabelSymbology::kMsi, 1.65, 1.3, 85, 600},
      {"MSI 5 for 7 and 2 for 3, 2 px", LabelSymbology::kMsi, 2.0, 1.3, 85, 600},
      {"MSI read on walked lines only", LabelSymbology::kMsi, 1.65, 1.3, 85, 603},
      // An Industrial 2 of 5 a digit short, uncontested: it carries no check digit.
      {"Industrial 2 of 5 a digit short", LabelSymbology::kIndustrial25, 2.0, 1.5, 0, 604},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kAllFormatsTemplate), 0);
  for (const FalseTextCase& c : cases) {
    CameraFrameOptions o = FalseTextFrame(c.kind, c.moduleWidth, c.blurSigma, c.jpegQuality, c.seed);
    if (c.allFive) o.symbologies.clear();
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
    ASSERT_EQ(reader.Decode(f.image), 0);
    int labels = 0, read = 0;
    std::string falseTexts;
    const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
    reader_test::CountLabelsRead(reads, f.labels, &labels, &read);
    for (const TextRead& r : reads) {
      const bool own = std::any_of(f.labels.begin(), f.labels.end(), [&](const CameraLabel& l) { return reader_test::IsLabelsText(r, l); });
      if (!own) falseTexts += " " + r.formatName + " '" + r.text + "'";
    }
    std::printf("%-40s read %2d / %2d%s\n", c.name, read, labels, falseTexts.c_str());
    EXPECT_TRUE(falseTexts.empty()) << c.name << ":" << falseTexts;
  }
}
