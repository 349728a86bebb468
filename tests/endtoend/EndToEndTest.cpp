// Synchronous runs over whole generated sweeps, through the public C
// interface only: one segment, every label once at its place, a mosaic that
// looks like the scene.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvexStitcher.h"
#include "endtoend/SweepRun.h"
#include "fixtures/ShelfSweep.h"

namespace {

using namespace endtoend;

struct SweepCase {
  const char* name;
  bool colour;
  const char* fileExtension;  // "" for the buffer road
  int frames;
  int jpegQuality;
};

class EndToEnd : public testing::TestWithParam<SweepCase> {};

ShelfSweep MakeSweep(const SweepCase& c) {
  SweepOptions options;
  options.frameCount = c.frames;
  options.colour = c.colour;
  options.jpegQuality = c.jpegQuality;
  return ShelfSweep(ShelfSceneOptions{}, options);
}

TEST_P(EndToEnd, OneSegmentEveryLabelOnce) {
  const ShelfSweep sweep = MakeSweep(GetParam());
  ExpectFaithful(sweep, RunSweep(sweep, GetParam().fileExtension));
}

TEST_P(EndToEnd, QuadsAndMosaicMatchTheScene) {
  const ShelfSweep sweep = MakeSweep(GetParam());
  ExpectInPlace(sweep, RunSweep(sweep, GetParam().fileExtension));
}

// The whole sweep of 200 frames on every road: one run each, checked for
// both the labels and the mosaic.
class EndToEndLong : public testing::TestWithParam<SweepCase> {};

// 200 frames of camera-like labels are a Release check: the sanitizer builds
// run the same roads on the shorter sweeps of EndToEnd.
TEST_P(EndToEndLong, EveryLabelOnceInPlace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Release only: too slow under the sanitizers";
#endif
  const ShelfSweep sweep = MakeSweep(GetParam());
  const RunOutcome run = RunSweep(sweep, GetParam().fileExtension);
  ExpectFaithful(sweep, run);
  ExpectInPlace(sweep, run);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, EndToEndLong,
    testing::Values(SweepCase{"ColourBuffer200", true, "", 200, 0}, SweepCase{"GreyBuffer200", false, "", 200, 0},
                    SweepCase{"ColourPngFiles200", true, ".png", 200, 0},
                    SweepCase{"ColourJpegFiles200", true, ".jpg", 200, 85}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Sweeps, EndToEnd,
    testing::Values(SweepCase{"ColourBuffer60", true, "", 60, 0}, SweepCase{"GreyBuffer60", false, "", 60, 0},
                    SweepCase{"ColourPngFiles50", true, ".png", 50, 0},
                    SweepCase{"ColourJpegFiles50", true, ".jpg", 50, 85}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

// A sweep several times longer than the window of frames the synchronous
// road keeps whole (the newest 43): the images and features let go along the
// way are needed for no label and no pixel. 250 frames of 1280 x 720 are a
// Release check; the sanitizer builds run the same release on smaller sweeps
// (SyncRoad.FramesLetGoChangeNoResult).
TEST(EndToEndLongSweep, FramesLetGoAlongTheWayLoseNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "Release only: too slow under the sanitizers";
#endif
  SweepOptions options;
  options.frameCount = 250;
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  const RunOutcome run = RunSweep(sweep, "");
  ExpectFaithful(sweep, run);
  ExpectInPlace(sweep, run);
  EXPECT_GT(run.frameCount, 2 * 43);
}

TEST(EndToEndDuplicates, IdenticalLabelsFarApart) {
  const ShelfSweep sweep = TwinLabelSweep();
  const std::string twin = sweep.Scene().labels.front().text;
  const RunOutcome both = RunSweep(sweep, "", ",\"IfExistDuplicateCode\":1");
  ASSERT_EQ(both.code, 0);
  EXPECT_EQ(CountText(both, twin), 2);
  const RunOutcome one = RunSweep(sweep, "", ",\"IfExistDuplicateCode\":0");
  ASSERT_EQ(one.code, 0);
  EXPECT_EQ(CountText(one, twin), 1);
}

// A run's result depends only on its frames and settings: not on the runs
// the process made before it.
TEST(EndToEndRepeatability, RunsInOneProcessDoNotInfluenceEachOther) {
  SweepOptions options;
  options.frameCount = 24;
  options.colour = false;
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  SweepOptions otherOptions = options;
  otherOptions.seed = 7;
  const ShelfSweep other(ShelfSceneOptions{}, otherOptions);
  const RunOutcome first = RunSweep(sweep, "");
  RunSweep(other, "");
  const RunOutcome again = RunSweep(sweep, "");
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(first.frameCount, again.frameCount);
  ASSERT_EQ(first.texts, again.texts);
  for (size_t b = 0; b < first.barcodes.size(); ++b) {
    EXPECT_EQ(first.barcodes[b].x1, again.barcodes[b].x1) << first.texts[b];
    EXPECT_EQ(first.barcodes[b].y3, again.barcodes[b].y3) << first.texts[b];
  }
  ASSERT_EQ(first.mosaic.size(), again.mosaic.size());
  EXPECT_EQ(cv::norm(first.mosaic, again.mosaic, cv::NORM_INF), 0.0);
}

TEST(EndToEndErrors, BadInputLosesNothingStitched) {
  SweepOptions options;
  options.frameCount = 12;
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  void* h = QOX_CreateInstance();
  char message[128];
  EXPECT_EQ(QOX_InitRuntimeSettingsWithString(h, "{\"MaxThreadNumber\":1}", message, sizeof message), 0);
  const cv::Size size = sweep.FrameSize();
  ASSERT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * 3, QOX_IPF_RGB_888), 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(QOX_AppendNewFrameByBuffer(h, sweep.Frame(i).data, 0), 0);
  OrvexResultArray* before = nullptr;
  ASSERT_EQ(QOX_GetFinalResults(h, &before), 0);
  const int barcodesBefore = before->results[0]->barcodeCount;
  QOX_FreeOrvexResults(&before);

  EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, nullptr, 0), -10203);
  EXPECT_EQ(QOX_AppendNewFrameByFile(h, "/nonexistent.png", 0), -10210);
  EXPECT_EQ(QOX_InitRuntimeSettingsWithString(h, "{\"MaxThreadNumber\":4}", message, sizeof message), -10206);
  EXPECT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * 3, QOX_IPF_RGB_888), -10206);

  OrvexResultArray* after = nullptr;
  ASSERT_EQ(QOX_GetFinalResults(h, &after), 0);
  EXPECT_EQ(after->results[0]->barcodeCount, barcodesBefore);
  EXPECT_EQ(after->results[0]->frameCount, 6);
  // Asking twice gives the same corners: the engine's list is not shifted.
  OrvexResultArray* again = nullptr;
  ASSERT_EQ(QOX_GetFinalResults(h, &again), 0);
  for (int b = 0; b < after->results[0]->barcodeCount; ++b)
    EXPECT_EQ(after->results[0]->barcodes[b]->x1, again->results[0]->barcodes[b]->x1);
  QOX_FreeOrvexResults(&again);
  QOX_DestroyInstance(h);
  // The results handed out outlive the instance.
  if (after->results[0]->barcodeCount > 0) {
    EXPECT_GT(std::strlen(after->results[0]->barcodes[0]->text), 0u);
  }
  QOX_FreeOrvexResults(&after);
}

}  // namespace
