// Whole sweeps through the public C interface: one run of a generated sweep
// on either road, and the checks of its outcome against the sweep's ground
// truth (labels once, corners in place, a mosaic that looks like the scene).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "OrvexStitcher.h"
#include "fixtures/ShelfSweep.h"

namespace endtoend {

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

// How a sweep is run: the road (MaxThreadNumber 1 is the synchronous one),
// more settings, and a result callback for the threaded road.
struct RunMode {
  int maxThreads = 1;
  std::string extraSettings;  // ",\"Key\":value" pairs
  QOX_ResultCallback callback = nullptr;
  void* userData = nullptr;
};

// The threaded road with files in sweep order: a fixed frame step
// (InputSourceMode 0), a ring and a memory budget that hold the whole sweep,
// so that no frame is overwritten or refused.
inline RunMode ThreadedMode(int maxThreads, int frames, const std::string& extra = "") {
  RunMode mode;
  mode.maxThreads = maxThreads;
  mode.extraSettings = ",\"InputSourceMode\":0,\"FrameBufferSize\":" + std::to_string(std::max(frames, 20)) +
                       ",\"MaxMemorySize\":8192" + extra;
  return mode;
}

inline std::string SettingsText(const RunMode& mode) {
  return "{\"MaxThreadNumber\":" + std::to_string(mode.maxThreads) + mode.extraSettings + "}";
}

// Copies the first result of an array into the outcome.
inline void TakeFirstResult(const OrvexResultArray* results, RunOutcome& out) {
  out.resultCount = results->resultsCount;
  const OrvexResult* r = results->results[0];
  out.frameCount = r->frameCount;
  for (int b = 0; b < r->barcodeCount; ++b) {
    out.barcodes.push_back(*r->barcodes[b]);
    out.texts.emplace_back(r->barcodes[b]->text);
  }
  QVBitmap* image = nullptr;
  EXPECT_EQ(QOX_GetCompleteResultImage(results->results[0], &image), 0);
  if (image != nullptr && image->height > 0) {
    const int type = image->bitsPerPixel == 24 ? CV_8UC3 : CV_8UC1;
    out.mosaic = cv::Mat(image->height, image->width, type, image->pixels,
                         static_cast<size_t>(image->dataSize / image->height))
                     .clone();
  }
  QOX_FreeQVBitmap(&image);
}

// Runs one sweep, by buffer or through files of the extension. A threaded
// run is waited for and stopped before its results are fetched.
inline RunOutcome RunSweep(const ShelfSweep& sweep, const std::string& fileExtension, const RunMode& mode) {
  RunOutcome out;
  void* h = QOX_CreateInstance();
  EXPECT_NE(h, nullptr);
  if (mode.callback != nullptr) {
    EXPECT_EQ(QOX_SetResultCallback(h, mode.callback, mode.userData), 0);
  }
  char message[256] = {};
  const std::string settings = SettingsText(mode);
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
    static std::atomic<int> runs{0};
    folder = testing::TempDir() + "orvex_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(runs++) +
             fileExtension.substr(1);
    std::filesystem::create_directories(folder);
    const std::vector<std::string> files = sweep.WriteFrameFiles(folder, fileExtension);
    EXPECT_EQ(QOX_StartOrvexStitchingByFile(h), 0);
    for (const std::string& file : files) EXPECT_EQ(QOX_AppendNewFrameByFile(h, file.c_str(), 0), 0) << file;
  }
  if (mode.maxThreads > 1) {
    QOX_WaitForFinishStitching(h);
    QOX_StopOrvexStitching(h);
  }

  OrvexResultArray* results = nullptr;
  out.code = QOX_GetFinalResults(h, &results);
  if (out.code == 0 && results != nullptr && results->resultsCount > 0) TakeFirstResult(results, out);
  QOX_FreeOrvexResults(&results);
  EXPECT_EQ(results, nullptr);
  QOX_DestroyInstance(h);
  if (!folder.empty()) std::filesystem::remove_all(folder);
  return out;
}

// The synchronous road with more settings.
inline RunOutcome RunSweep(const ShelfSweep& sweep, const std::string& fileExtension, const char* extraSettings = "") {
  RunMode mode;
  mode.extraSettings = extraSettings;
  return RunSweep(sweep, fileExtension, mode);
}

// Checks one run against the sweep's ground truth.
inline void ExpectFaithful(const ShelfSweep& sweep, const RunOutcome& run) {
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
inline void ExpectInPlace(const ShelfSweep& sweep, const RunOutcome& run) {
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

// A 40-frame sweep whose last label repeats the first one at the other end
// of the shelf.
inline ShelfSweep TwinLabelSweep() {
  ShelfSceneOptions scene;
  scene.duplicateLabel = true;
  SweepOptions options;
  options.frameCount = 40;
  return ShelfSweep(scene, options);
}

// How often a run reported the text.
inline int CountText(const RunOutcome& run, const std::string& text) {
  return static_cast<int>(std::count(run.texts.begin(), run.texts.end(), text));
}

}  // namespace endtoend
