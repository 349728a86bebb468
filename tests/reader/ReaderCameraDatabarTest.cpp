// GS1 DataBar Omnidirectional on camera frames: labels of the fixture's
// renderer (area-averaged, rolled 1.5 degrees, noise 2.5, 3-module quiet
// zones ending at a dark edge), small and sharp or blurred. Each case
// reads at least its floor of the labels wholly inside the frame, and no
// text but a label's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/CameraLabels.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"
#include "reader/ReaderInstance.h"
#include "reader/ReaderProfileFit.h"
#include "reader/ReaderProfileFitDatabar.h"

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

struct Case {
  const char* name;
  double moduleWidth, blurSigma;
  double floor;  // share of the labels read
};

// One DataBar Omnidirectional label a frame among the camera scene's
// photographs: noise 2.5, rolled 1.5 degrees (give or take 0.5).
CameraFrameOptions DatabarFrame(uint32_t seed, double moduleWidth, double blurSigma) {
  CameraFrameOptions o;
  o.seed = seed;
  o.moduleWidth = moduleWidth;
  o.blurSigma = blurSigma;
  o.noiseSigma = 2.5;
  o.angleDegrees = 1.5;
  o.angleSpread = 0.5;
  o.symbologies = {LabelSymbology::kDatabarOmni};
  return o;
}

}  // namespace

TEST(ReaderCameraDatabar, PatternTablesHoldEveryCharacterValue) {
  EXPECT_EQ(quenvale::qcx::DatabarOmniPatternCount(0), 2841u);
  EXPECT_EQ(quenvale::qcx::DatabarOmniPatternCount(5), 2841u);
  EXPECT_EQ(quenvale::qcx::DatabarOmniPatternCount(2), 1597u);
  EXPECT_EQ(quenvale::qcx::DatabarOmniPatternCount(3), 1597u);
}

TEST(ReaderCameraDatabar, ReadsOmnidirectionalLabelsSmallAndBlurred) {
  // Labels read over the four frames: 77 / 78, 79 / 79, 76 / 79, 74 / 78,
  // 73 / 78, 73 / 74. The floors a label or two under the reads.
  const Case cases[] = {
      {"1.0 px sharp", 1.0, 0.0, 0.95},      {"1.2 px sharp", 1.2, 0.0, 0.95},
      {"1.2 px blur 1.0", 1.2, 1.0, 0.94},   {"1.4 px blur 1.0", 1.4, 1.0, 0.92},
      {"1.65 px blur 1.0", 1.65, 1.0, 0.92}, {"2.0 px blur 1.0", 2.0, 1.0, 0.95},
  };


  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kAllFormatsTemplate), 0);
  for (const Case& c : cases) {
    if (const char* only = std::getenv("ORVEX_DATABAR_CASE"); only != nullptr && c.name != std::string(only)) continue;
    int labels = 0, read = 0, falseTexts = 0;
    for (uint32_t seed = 1; seed <= kFramesPerCase; ++seed) {
      const CameraFrame f = orvex::fixtures::RenderCameraFrame(DatabarFrame(500 + seed, c.moduleWidth, c.blurSigma));
      ASSERT_EQ(reader.Decode(f.image), 0);
      const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
      reader_test::CountLabelsRead(reads, f.labels, &labels, &read);
      for (const TextRead& r : reads) {
        const bool own = std::any_of(f.labels.begin(), f.labels.end(), [&](const CameraLabel& l) { return reader_test::IsLabelsText(r, l); });
        if (!own) {
          std::printf("  %s seed %u: false text %s (%s) at (%d, %d)\n", c.name, 500 + seed, r.text.c_str(),
                      r.formatName.c_str(), r.corners[0].x, r.corners[0].y);
        }
        falseTexts += own ? 0 : 1;
      }
    }
    std::printf("%-18s read %3d / %3d  false %d\n", c.name, read, labels, falseTexts);
    EXPECT_GE(read, c.floor * labels) << c.name;
    EXPECT_EQ(falseTexts, 0) << c.name;
  }
}

// The fit's coverages and darkness are found eight samples at a time
// where the processor has AVX2, and a character's patterns are left once
// their error so far reaches the dearest kept one's: on sharp and blurred
// labels of one and two pixels a module the reader reads, places and
// scores every text the same to the bit one sample at a time and with
// every pattern's error worked out in full.
TEST(ReaderCameraDatabar, ReadsTheSameOneSampleAtATimeAndWithEveryErrorWorkedOut) {
  const Case cases[] = {{"1.0 px sharp", 1.0, 0.0, 0.0}, {"1.2 px blur 1.0", 1.2, 1.0, 0.0}, {"2.0 px blur 1.0", 2.0, 1.0, 0.0}};
  quenvale::qcx::ReaderInstanceImpl reader;
  ASSERT_EQ(reader.InitRuntimeSettingsWithString(kAllFormatsTemplate, 2, nullptr, 0), 0);
  auto reads = [&](const cv::Mat& image) {
    EXPECT_EQ(reader.DecodeBuffer(image.data, image.cols, image.rows, static_cast<int>(image.step),
                                  image.channels() == 1 ? 2 : 6),
              0);
    std::string out;
    for (const TextRead& r : reader_test::ReadTextResults(reader.Handle())) {
      out += r.formatName + ":" + r.text + " " + std::to_string(r.confidence) + " @";
      for (const cv::Point& q : r.corners) out += " " + std::to_string(q.x) + "/" + std::to_string(q.y);
      out += ";";
    }
    return out;
  };
  int texts = 0;
  for (const Case& c : cases) {
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(DatabarFrame(501, c.moduleWidth, c.blurSigma));
    const std::string wide = reads(f.image);
    texts += static_cast<int>(std::count(wide.begin(), wide.end(), ';'));
    quenvale::qcx::UseWideProfileFits(false);
    const std::string narrow = reads(f.image);
    quenvale::qcx::UseWideProfileFits(true);
    quenvale::qcx::UseProfileFitBounds(false);
    const std::string worked = reads(f.image);
    quenvale::qcx::UseProfileFitBounds(true);
    EXPECT_EQ(narrow, wide) << c.name;
    EXPECT_EQ(worked, wide) << c.name;
  }
  EXPECT_GT(texts, 20);
}
