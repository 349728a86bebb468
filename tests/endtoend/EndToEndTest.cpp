// Synchronous runs over whole generated sweeps, through the public C
// interface only: one segment, every label once at its place, a mosaic that
// looks like the scene.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OrvexStitcher.h"
#include "fixtures/ShelfSweep.h"

namespace {

using orvex::fixtures::ApplySimilarity;
using orvex::fixtures::FitSimilarity;
using orvex::fixtures::ShelfSceneOptions;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;

struct RunOutcome {
  int code = 0;
  std::vector<ResultBarcode> barcodes;  // copied out; text kept apart
  std::vector<std::string> texts;
  int resultCount = 0;
  int frameCount = 0;
  cv::Mat mosaic;
};

// Runs one synchronous sweep, by buffer or through files of the extension.
RunOutcome RunSweep(const ShelfSweep& sweep, const std::string& fileExtension, const char* extraSettings = "") {
  RunOutcome out;
  void* h = QOX_CreateInstance();
  EXPECT_NE(h, nullptr);
  char message[256] = {};
  const std::string settings = std::string("{\"MaxThreadNumber\":1") + extraSettings + "}";
  EXPECT_EQ(QOX_InitRuntimeSettingsWithString(h, settings.c_str(), message, sizeof message), 0) << message;

  const cv::Size size = sweep.FrameSize();
  const bool colour = sweep.Options().colour;
  std::string folder;
  if (fileExtension.empty()) {
    EXPECT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * (colour ? 3 : 1),
                                              colour ? QOX_IPF_RGB_888 : QOX_IPF_GRAYSCALED),
              0);
    for (int i = 0; i < sweep.FrameCount(); ++i) {
      const cv::Mat frame = sweep.Frame(i);
      EXPECT_TRUE(frame.isContinuous());
      EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, frame.data, 0), 0) << "frame " << i;
    }
  } else {
    folder = testing::TempDir() + "orvex_e2e_" + std::to_string(::getpid()) + fileExtension.substr(1);
    std::filesystem::create_directories(folder);
    const std::vector<std::string> files = sweep.WriteFrameFiles(folder, fileExtension);
    EXPECT_EQ(QOX_StartOrvexStitchingByFile(h), 0);
    for (const std::string& file : files) EXPECT_EQ(QOX_AppendNewFrameByFile(h, file.c_str(), 0), 0) << file;
  }

  OrvexResultArray* results = nullptr;
  out.code = QOX_GetFinalResults(h, &results);
  if (out.code == 0 && results != nullptr) {
    out.resultCount = results->resultsCount;
    const OrvexResult* r = results->results[0];
    out.frameCount = r->frameCount;
    for (int b = 0; b < r->barcodeCount; ++b) {
      out.barcodes.push_back(*r->barcodes[b]);
      out.texts.emplace_back(r->barcodes[b]->text);
    }
    QVBitmap* image = nullptr;
    EXPECT_EQ(QOX_GetCompleteResultImage(results->results[0], &image), 0);
    if (image != nullptr) {
      const int type = image->bitsPerPixel == 24 ? CV_8UC3 : CV_8UC1;
      out.mosaic = cv::Mat(image->height, image->width, type, image->pixels,
                           static_cast<size_t>(image->dataSize / image->height))
                       .clone();
      QOX_FreeQVBitmap(&image);
    }
  }
  QOX_FreeOrvexResults(&results);
  EXPECT_EQ(results, nullptr);
  QOX_DestroyInstance(h);
  if (!folder.empty()) std::filesystem::remove_all(folder);
  return out;
}

// Checks one run against the sweep's ground truth.
void ExpectFaithful(const ShelfSweep& sweep, const RunOutcome& run) {
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.resultCount, 1);
  // Frames judged redundant are taken back, so the segment may hold fewer.
  EXPECT_GT(run.frameCount, 0);
  EXPECT_LE(run.frameCount, sweep.FrameCount());

  // Every label seen whole in some frame is reported once; nothing is
  // reported that is not on the shelf.
  std::map<std::string, int> reported;
  for (const std::string& t : run.texts) ++reported[t];
  std::map<std::string, const orvex::fixtures::ShelfLabel*> labels;
  for (const auto& label : sweep.Scene().labels) labels[label.text] = &label;
  for (const auto& [text, n] : reported) {
    EXPECT_EQ(labels.count(text), 1u) << "misread " << text;
    EXPECT_EQ(n, 1) << text;
  }
  int seen = 0;
  for (const auto& label : sweep.Scene().labels) {
    bool inSomeFrame = false;
    for (int i = 0; i < sweep.FrameCount() && !inSomeFrame; ++i)
      for (int k : sweep.LabelsInFrame(i, 20.0))
        inSomeFrame = inSomeFrame || sweep.Scene().labels[static_cast<size_t>(k)].text == label.text;
    if (!inSomeFrame) continue;
    ++seen;
    EXPECT_EQ(reported[label.text], 1) << "missing " << label.text;
  }
  EXPECT_GT(seen, 10);

}

// Low-pass of the mosaic correlation, mosaic pixels.
constexpr double kCompareSigma = 1.0;

// The quads lie at their labels and the mosaic looks like the scene, up to
// one similarity from scene to mosaic.
void ExpectInPlace(const ShelfSweep& sweep, const RunOutcome& run) {
  ASSERT_EQ(run.code, 0);
  std::map<std::string, const orvex::fixtures::ShelfLabel*> labels;
  for (const auto& label : sweep.Scene().labels) labels[label.text] = &label;
  // One similarity from scene to mosaic, fitted on the quad centres; then
  // every reported corner lies within 4 px of a corner of its label.
  std::vector<cv::Point2d> sceneCentres, mosaicCentres;
  std::vector<std::array<cv::Point2d, 4>> mosaicQuads;
  std::vector<const orvex::fixtures::ShelfLabel*> truth;
  for (size_t b = 0; b < run.texts.size(); ++b) {
    const auto it = labels.find(run.texts[b]);
    if (it == labels.end()) continue;
    const ResultBarcode& r = run.barcodes[b];
    const std::array<cv::Point2d, 4> q = {cv::Point2d(r.x1, r.y1), cv::Point2d(r.x2, r.y2), cv::Point2d(r.x3, r.y3),
                                          cv::Point2d(r.x4, r.y4)};
    mosaicQuads.push_back(q);
    truth.push_back(it->second);
    mosaicCentres.push_back((q[0] + q[1] + q[2] + q[3]) * 0.25);
    const auto& t = it->second->quad;
    sceneCentres.push_back((t[0] + t[1] + t[2] + t[3]) * 0.25);
  }
  ASSERT_GE(sceneCentres.size(), 3u);
  const cv::Matx23d sceneToMosaic = FitSimilarity(sceneCentres, mosaicCentres);
  double worstCorner = 0.0;
  for (size_t i = 0; i < mosaicQuads.size(); ++i) {
    for (const cv::Point2d& corner : mosaicQuads[i]) {
      double nearest = 1e9;
      for (const cv::Point2d& t : truth[i]->quad) nearest = std::min(nearest, cv::norm(ApplySimilarity(sceneToMosaic, t) - corner));
      EXPECT_LE(nearest, 4.0) << truth[i]->text;
      worstCorner = std::max(worstCorner, nearest);
    }
  }
  // The margins left under the limits, for comparing runs (--gtest_output=xml).
  testing::Test::RecordProperty("worst_corner_px", std::to_string(worstCorner));

  // The mosaic correlates with the scene over the painted area.
  ASSERT_FALSE(run.mosaic.empty());
  cv::Mat sceneGrey, mosaicGrey, expected;
  const cv::Mat& scene = sweep.SceneImage();
  if (scene.channels() == 3) cv::cvtColor(scene, sceneGrey, cv::COLOR_BGR2GRAY); else sceneGrey = scene;
  if (run.mosaic.channels() == 3) cv::cvtColor(run.mosaic, mosaicGrey, cv::COLOR_BGR2GRAY); else mosaicGrey = run.mosaic;
  // The scene is first brought near the mosaic's scale by area averaging (a
  // warp alone would alias its bars and text), then warped the rest of the way.
  const double scale = std::sqrt(std::abs(sceneToMosaic(0, 0) * sceneToMosaic(1, 1) -
                                          sceneToMosaic(0, 1) * sceneToMosaic(1, 0)));
  cv::Mat sceneSmall;
  cv::resize(sceneGrey, sceneSmall, cv::Size(), scale, scale, cv::INTER_AREA);
  const double sx = static_cast<double>(sceneSmall.cols) / sceneGrey.cols;
  const double sy = static_cast<double>(sceneSmall.rows) / sceneGrey.rows;
  // Small-scene pixel centres back to scene pixels, then on to the mosaic.
  const cv::Matx33d smallToScene(1.0 / sx, 0, 0.5 / sx - 0.5, 0, 1.0 / sy, 0.5 / sy - 0.5, 0, 0, 1);
  const cv::Matx33d sceneToMosaic33(sceneToMosaic(0, 0), sceneToMosaic(0, 1), sceneToMosaic(0, 2),
                                    sceneToMosaic(1, 0), sceneToMosaic(1, 1), sceneToMosaic(1, 2), 0, 0, 1);
  const cv::Matx33d smallToMosaic = sceneToMosaic33 * smallToScene;
  cv::warpAffine(sceneSmall, expected, cv::Mat(cv::Matx23d(smallToMosaic.val)), mosaicGrey.size(), cv::INTER_LINEAR);
  // Unpainted canvas pixels are grey 237 (or 237, 233, 233 in colour).
  cv::Mat painted = mosaicGrey != 237;
  if (run.mosaic.channels() == 3) {
    cv::Mat unfilled;
    cv::inRange(run.mosaic, cv::Scalar(237, 233, 233), cv::Scalar(237, 233, 233), unfilled);
    painted = ~unfilled;
  }
  // Both are compared through the same mild low-pass: bars of a module or
  // so of the mosaic's pixels are below what a reduced mosaic can show, and
  // how each image rendered them is not what is judged here.
  cv::Mat a, b;
  mosaicGrey.convertTo(a, CV_64F);
  expected.convertTo(b, CV_64F);
  cv::GaussianBlur(a, a, cv::Size(0, 0), kCompareSigma);
  cv::GaussianBlur(b, b, cv::Size(0, 0), kCompareSigma);
  cv::erode(painted, painted, cv::Mat(), cv::Point(-1, -1), 2);  // away from the unpainted edge
  const cv::Scalar ma = cv::mean(a, painted), mb = cv::mean(b, painted);
  cv::Mat da = a - ma[0], db = b - mb[0];
  cv::Mat mask64;
  painted.convertTo(mask64, CV_64F, 1.0 / 255);
  const double ncc = cv::sum(da.mul(db).mul(mask64))[0] /
                     std::sqrt(cv::sum(da.mul(da).mul(mask64))[0] * cv::sum(db.mul(db).mul(mask64))[0]);
  EXPECT_GE(ncc, 0.9);
  testing::Test::RecordProperty("mosaic_ncc", std::to_string(ncc));
  testing::Test::RecordProperty("mosaic_size", std::to_string(run.mosaic.cols) + "x" + std::to_string(run.mosaic.rows));
}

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

TEST_P(EndToEndLong, EveryLabelOnceInPlace) {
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
  ShelfSceneOptions scene;
  scene.duplicateLabel = true;
  SweepOptions options;
  options.frameCount = 40;
  const ShelfSweep sweep(scene, options);
  const std::string twin = sweep.Scene().labels.front().text;
  auto count = [&](const RunOutcome& run) {
    int n = 0;
    for (const std::string& t : run.texts) n += t == twin;
    return n;
  };
  const RunOutcome both = RunSweep(sweep, "", ",\"IfExistDuplicateCode\":1");
  ASSERT_EQ(both.code, 0);
  EXPECT_EQ(count(both), 2);
  const RunOutcome one = RunSweep(sweep, "", ",\"IfExistDuplicateCode\":0");
  ASSERT_EQ(one.code, 0);
  EXPECT_EQ(count(one), 1);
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
