// Code 39, ITF and Codabar on camera frames: small and sharp, and under a
// blur that flattens their narrow elements below any edge threshold (the
// grey-level fit reads them there). One symbology per frame, labels at 1.0
// to 2 pixels per module, rolled 1.5 degrees, noise 2.5, 3-module quiet
// zones ending at a dark edge. Each cell reads at least its floor, and no
// text but a label's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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
constexpr uint32_t kMeasuredFrames = 4;

struct Case {
  LabelSymbology symbology;
  double moduleWidth, blurSigma;
  int floor;  // labels read at least, of the cell's frames
};

}  // namespace

TEST(ReaderCameraTwoWidth, ReadsSmallAndBlurredLabels) {
  // Floors: the labels read when measured, less one, and never under 95 %
  // of the labels at 1.0 and 1.2 px sharp, 90 % under blur.
  const Case cases[] = {
      {LabelSymbology::kCode39, 1.0, 0.0, 78},  {LabelSymbology::kCode39, 1.2, 0.0, 78},   // of 80, 79
      {LabelSymbology::kCode39, 1.4, 1.0, 73},  {LabelSymbology::kCode39, 1.65, 1.0, 73},  // of 79, 75
      {LabelSymbology::kCode39, 2.0, 1.0, 69},                                              // of 70
      {LabelSymbology::kItf, 1.0, 0.0, 75},     {LabelSymbology::kItf, 1.2, 0.0, 77},      // of 78, 78
      {LabelSymbology::kItf, 1.4, 1.0, 72},     {LabelSymbology::kItf, 1.65, 1.0, 75},     // of 78, 76
      {LabelSymbology::kItf, 2.0, 1.0, 74},                                                 // of 75
      {LabelSymbology::kCodabar, 1.0, 0.0, 75}, {LabelSymbology::kCodabar, 1.2, 0.0, 78},  // of 78, 80
      {LabelSymbology::kCodabar, 1.4, 1.0, 73}, {LabelSymbology::kCodabar, 1.65, 1.0, 72}, // of 77, 73
      {LabelSymbology::kCodabar, 2.0, 1.0, 70},                                             // of 71
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kAllFormatsTemplate), 0);
  for (const Case& c : cases) {
    const char* name = orvex::fixtures::LabelSymbologyName(c.symbology);
    int labels = 0, read = 0, falseTexts = 0;
    for (uint32_t seed = 1; seed <= kFramesPerCase; ++seed) {
      CameraFrameOptions o;
      o.seed = 600 + seed;
      o.moduleWidth = c.moduleWidth;
      o.blurSigma = c.blurSigma;
      o.noiseSigma = 2.5;
      o.angleDegrees = 1.5;
      o.angleSpread = 0.5;
      o.symbologies = {c.symbology};
      const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
      ASSERT_EQ(reader.Decode(f.image), 0);
      const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
      reader_test::CountLabelsRead(reads, f.labels, &labels, &read);
      for (const TextRead& r : reads) {
        const bool own = std::any_of(f.labels.begin(), f.labels.end(), [&](const CameraLabel& l) { return reader_test::IsLabelsText(r, l); });
        if (!own) {
          std::printf("  %s %.2f px blur %.1f seed %u: false text %s (%s) at (%d, %d)\n", name, c.moduleWidth,
                      c.blurSigma, o.seed, r.text.c_str(), r.formatName.c_str(), r.corners[0].x, r.corners[0].y);
        }
        falseTexts += own ? 0 : 1;
      }
    }
    std::printf("%-10s %.2f px blur %.1f  read %3d / %3d  false %d\n", name, c.moduleWidth, c.blurSigma, read, labels,
                falseTexts);
    // The floors hold for the frames they were measured on.
    if (kFramesPerCase == kMeasuredFrames) {
      EXPECT_GE(read, c.floor) << name << " " << c.moduleWidth << " px, blur " << c.blurSigma;
    }
    EXPECT_EQ(falseTexts, 0) << name << " " << c.moduleWidth << " px, blur " << c.blurSigma;
  }
}
