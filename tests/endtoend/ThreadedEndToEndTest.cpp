// Threaded runs over whole generated sweeps, through the public C interface
// only: the same sweeps as the synchronous road's, held to the same ground
// truth and to the synchronous road's own outcome; the result callback; bad
// input; and stop, wait and destruction in any order. Live input has a test
// program of its own (ThreadedLiveTest.cpp) that runs alone.
//
// Every stop, wait and destruction of a run that may hang runs under a
// watchdog. The stop rounds end their appends once in each span of the
// sweep, at a point drawn afresh every round; under ThreadSanitizer run them
// 50 times (--gtest_repeat=50 --gtest_filter=*ThreadedStops*).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvexStitcher.h"
#include "endtoend/ThreadedRun.h"
#include "fixtures/ShelfSweep.h"

namespace {

using namespace endtoend;

struct ThreadedCase {
  const char* name;
  bool colour;
  const char* fileExtension;  // "" for the buffer road
  int jpegQuality;
  int maxThreads;
  bool underSanitizers;  // also run in the sanitizer builds
};

RunOutcome RunGuarded(const ShelfSweep& sweep, const std::string& extension, const RunMode& mode) {
  RunOutcome run;
  WithWatchdog("sweep run", [&] { run = RunSweep(sweep, extension, mode); }, kRunLimit);
  return run;
}

// ---- whole sweeps ----

class ThreadedSweep : public testing::TestWithParam<ThreadedCase> {};

TEST_P(ThreadedSweep, OneSegmentEveryLabelOnceInPlace) {
  const ThreadedCase& c = GetParam();
  if (kSanitized && !c.underSanitizers) GTEST_SKIP() << "one thread count per road under the sanitizers";
  const ShelfSweep sweep = MakeSweep(c.colour, 200, c.jpegQuality);
  const RunOutcome run = RunGuarded(sweep, c.fileExtension, ThreadedMode(c.maxThreads, sweep.FrameCount()));
  ExpectFaithful(sweep, run);
  ExpectInPlace(sweep, run);
  // Files in sweep order with a ring that holds them: no frame is lost.
  EXPECT_EQ(run.frameCount, sweep.FrameCount());
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, ThreadedSweep,
    testing::Values(ThreadedCase{"ColourBuffer8", true, "", 0, 8, true},
                    ThreadedCase{"ColourBuffer15", true, "", 0, 15, false},
                    ThreadedCase{"GreyBuffer8", false, "", 0, 8, false},
                    ThreadedCase{"GreyBuffer15", false, "", 0, 15, true},
                    ThreadedCase{"ColourPngFiles8", true, ".png", 0, 8, true},
                    ThreadedCase{"ColourPngFiles15", true, ".png", 0, 15, false},
                    ThreadedCase{"ColourJpegFiles8", true, ".jpg", 85, 8, false},
                    ThreadedCase{"ColourJpegFiles15", true, ".jpg", 85, 15, true}),
    [](const testing::TestParamInfo<ThreadedCase>& info) { return std::string(info.param.name); });

// ---- agreement with the synchronous road ----

std::map<std::string, cv::Point2d> CentresByText(const RunOutcome& run) {
  std::map<std::string, cv::Point2d> centres;
  for (size_t b = 0; b < run.barcodes.size(); ++b) {
    const ResultBarcode& r = run.barcodes[b];
    centres[run.texts[b]] = cv::Point2d(r.x1 + r.x2 + r.x3 + r.x4, r.y1 + r.y2 + r.y3 + r.y4) * 0.25;
  }
  return centres;
}

cv::Mat GreyOf(const cv::Mat& image) {
  cv::Mat grey;
  if (image.channels() == 3)
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  else
    grey = image;
  return grey;
}

TEST(ThreadedAgreement, SameLabelsAtTheSamePlacesAndTheSameMosaicAsTheSynchronousRoad) {
  const ShelfSweep sweep = MakeSweep(true, kSanitized ? 60 : 200);
  const RunOutcome synchronous = RunGuarded(sweep, "", RunMode{});
  const RunOutcome threaded = RunGuarded(sweep, "", ThreadedMode(8, sweep.FrameCount()));
  ASSERT_EQ(synchronous.code, 0);
  ASSERT_EQ(threaded.code, 0);
  const auto a = CentresByText(synchronous);
  const auto b = CentresByText(threaded);
  std::vector<std::string> textsA, textsB;
  for (const auto& [t, p] : a) textsA.push_back(t);
  for (const auto& [t, p] : b) textsB.push_back(t);
  EXPECT_EQ(textsA, textsB);
  // One similarity from the synchronous mosaic to the threaded one.
  std::vector<cv::Point2d> from, to;
  for (const auto& [t, p] : a) {
    const auto it = b.find(t);
    if (it == b.end()) continue;
    from.push_back(p);
    to.push_back(it->second);
  }
  ASSERT_GE(from.size(), 3u);
  const cv::Matx23d syncToThreaded = FitSimilarity(from, to);
  for (size_t i = 0; i < from.size(); ++i) EXPECT_LE(cv::norm(ApplySimilarity(syncToThreaded, from[i]) - to[i]), 4.0);
  // The two images, aligned by it, over their common painted area.
  const cv::Mat syncGrey = GreyOf(synchronous.mosaic), threadedGrey = GreyOf(threaded.mosaic);
  cv::Mat warped, mask;
  cv::warpAffine(syncGrey, warped, cv::Mat(syncToThreaded), threadedGrey.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(237));
  mask = (warped != 237) & (threadedGrey != 237);
  cv::erode(mask, mask, cv::Mat(), cv::Point(-1, -1), 2);
  ASSERT_GT(cv::countNonZero(mask), threadedGrey.total() / 2);
  cv::Mat x, y;
  cv::GaussianBlur(warped, x, cv::Size(0, 0), 1.0);
  cv::GaussianBlur(threadedGrey, y, cv::Size(0, 0), 1.0);
  x.convertTo(x, CV_64F);
  y.convertTo(y, CV_64F);
  const cv::Scalar mx = cv::mean(x, mask), my = cv::mean(y, mask);
  cv::Mat weight;
  mask.convertTo(weight, CV_64F, 1.0 / 255);
  const cv::Mat dx = x - mx[0], dy = y - my[0];
  const double ncc = cv::sum(dx.mul(dy).mul(weight))[0] /
                     std::sqrt(cv::sum(dx.mul(dx).mul(weight))[0] * cv::sum(dy.mul(dy).mul(weight))[0]);
  EXPECT_GE(ncc, 0.9);
  testing::Test::RecordProperty("agreement_ncc", std::to_string(ncc));
}

// ---- the same result on every run ----

// FNV-1a over every result's texts and corners, in the order handed out.
uint32_t HashOfTextsAndQuads(const RunOutcome& run) {
  uint32_t h = 2166136261u;
  auto add = [&h](const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(data)[i]) * 16777619u;
  };
  for (size_t b = 0; b < run.barcodes.size(); ++b) {
    const ResultBarcode& r = run.barcodes[b];
    add(run.texts[b].data(), run.texts[b].size());
    const int32_t corners[8] = {r.x1, r.y1, r.x2, r.y2, r.x3, r.y3, r.x4, r.y4};
    add(corners, sizeof corners);
  }
  return h;
}

// Where two runs' results part: the first barcode whose text or corners
// differ, with both versions, and the counts.
std::string FirstDifference(const RunOutcome& a, const RunOutcome& b) {
  auto describe = [](const RunOutcome& run, size_t i) {
    if (i >= run.barcodes.size()) return std::string("none");
    const ResultBarcode& r = run.barcodes[i];
    return run.texts[i] + " @ " + std::to_string(r.x1) + "," + std::to_string(r.y1) + " " + std::to_string(r.x2) +
           "," + std::to_string(r.y2) + " " + std::to_string(r.x3) + "," + std::to_string(r.y3) + " " +
           std::to_string(r.x4) + "," + std::to_string(r.y4);
  };
  std::string counts = std::to_string(a.resultCount) + " / " + std::to_string(b.resultCount) + " results, " +
                       std::to_string(a.frameCount) + " / " + std::to_string(b.frameCount) + " frames, " +
                       std::to_string(a.barcodes.size()) + " / " + std::to_string(b.barcodes.size()) + " barcodes";
  for (size_t i = 0; i < std::max(a.barcodes.size(), b.barcodes.size()); ++i) {
    const std::string x = describe(a, i), y = describe(b, i);
    if (x != y) return counts + "; barcode " + std::to_string(i) + ": " + x + " | " + y;
  }
  return counts;
}

// A hand-held sweep: every frame's tilt drawn on its own, so that each
// frame's place rests on the pixel refinement against the frames before
// it, which the threaded road runs while other pairs are being matched.
TEST(ThreadedRepeatability, FileFramesGiveTheSameResultEveryRunAndTheSynchronousRoadsPlaces) {
  SweepOptions options;
  options.frameCount = kSanitized ? 40 : 80;
  options.randomTilt = true;
  options.perspective = 2e-5;
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  const RunOutcome synchronous = RunGuarded(sweep, "", RunMode{});
  ASSERT_EQ(synchronous.code, 0);
  std::vector<RunOutcome> runs;
  for (int r = 0; r < 3; ++r) {
    runs.push_back(RunGuarded(sweep, "", ThreadedMode(6, sweep.FrameCount())));
    ASSERT_EQ(runs.back().code, 0) << "run " << r;
  }
  const uint32_t first = HashOfTextsAndQuads(runs[0]);
  for (size_t r = 1; r < runs.size(); ++r)
    EXPECT_EQ(HashOfTextsAndQuads(runs[r]), first) << "run " << r << ": " << FirstDifference(runs[0], runs[r]);
  // The threaded places against the synchronous ones: label centres within
  // 2 mosaic pixels under the one similarity between the two mosaics (the
  // roads may settle on planes a little apart in scale).
  const auto synchronousCentres = CentresByText(synchronous);
  std::vector<cv::Point2d> from, to;
  for (const auto& [text, centre] : CentresByText(runs[0])) {
    const auto it = synchronousCentres.find(text);
    if (it == synchronousCentres.end()) continue;
    from.push_back(centre);
    to.push_back(it->second);
  }
  ASSERT_GE(from.size(), 10u);
  EXPECT_GE(from.size() + 1, runs[0].barcodes.size()) << "labels only the threaded road placed";
  const cv::Matx23d threadedToSync = FitSimilarity(from, to);
  double worst = 0;
  for (size_t i = 0; i < from.size(); ++i)
    worst = std::max(worst, cv::norm(ApplySimilarity(threadedToSync, from[i]) - to[i]));
  EXPECT_LE(worst, 2.0);
  testing::Test::RecordProperty("threaded_vs_sync_max_px", std::to_string(worst));
}

// ---- the result callback ----

// What a callee keeps of the callbacks: the arrays it took over (released
// at the end), and the texts it read during the calls.
struct CallbackLog {
  std::mutex mutex;
  std::vector<OrvexResultArray*> kept;
  std::vector<std::string> textsSeen;
  int calls = 0;
  bool stopped = false;
  int callsAfterStop = 0;

  static void Callback(OrvexResultArray** results, void* self) {
    auto* log = static_cast<CallbackLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->calls += 1;
    if (log->stopped) log->callsAfterStop += 1;
    EXPECT_NE(results, nullptr);
    if (results == nullptr || *results == nullptr) return;
    EXPECT_EQ((*results)->resultsCount, 1);
    // Every third array is released at once, the others later.
    if (log->calls % 3 == 0) {
      QOX_FreeOrvexResults(results);
      EXPECT_EQ(*results, nullptr);
      return;
    }
    log->kept.push_back(*results);
  }
  ~CallbackLog() {
    for (OrvexResultArray*& a : kept) QOX_FreeOrvexResults(&a);
  }
};

TEST(ThreadedCallback, ArraysBelongToTheCalleeAndTheFinalPassMeetsTheBarsAtFullScale) {
  const ShelfSweep sweep = MakeSweep(true, 60);
  CallbackLog log;
  RunMode mode = ThreadedMode(8, sweep.FrameCount(), ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":1.0");
  mode.callback = &CallbackLog::Callback;
  mode.userData = &log;
  const RunOutcome run = RunGuarded(sweep, "", mode);
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    log.stopped = true;
  }
  ExpectFaithful(sweep, run);
  ExpectInPlace(sweep, run);
  EXPECT_GT(log.calls, 0);
  // The stitching ran at 0.5 and the final pass at full scale: the mosaic is
  // about as large as the scene part the sweep covers, in scene pixels / 1.1.
  const double sceneWidth = sweep.Scene().image.cols;
  EXPECT_GT(run.mosaic.cols, 0.5 * sceneWidth / sweep.Options().sceneScale);
  // The arrays kept outlive the callbacks, the run and the instance: their
  // texts are still there and their blocks compose (the tiles they name
  // stay on disk while they are held).
  ASSERT_FALSE(log.kept.empty());
  for (OrvexResultArray* a : log.kept) {
    const OrvexResult* r = a->results[0];
    for (int b = 0; b < r->barcodeCount; ++b) EXPECT_GT(std::strlen(r->barcodes[b]->text), 0u);
    QVBitmap* image = nullptr;
    EXPECT_EQ(QOX_GetCompleteResultImage(a->results[0], &image), 0);
    if (image != nullptr) {
      EXPECT_EQ(image->width, r->contentRight - r->contentLeft);
    }
    QOX_FreeQVBitmap(&image);
  }
  EXPECT_EQ(log.callsAfterStop, 0);
}

TEST(ThreadedDuplicates, TwinLabelsFarApartOnceOrTwice) {
  const ShelfSweep sweep = TwinLabelSweep();
  const std::string twin = sweep.Scene().labels.front().text;
  for (int duplicates : {1, 0}) {
    const RunOutcome run = RunGuarded(sweep, "", ThreadedMode(8, sweep.FrameCount(),
                                                              ",\"IfExistDuplicateCode\":" + std::to_string(duplicates)));
    ASSERT_EQ(run.code, 0);
    EXPECT_EQ(CountText(run, twin), duplicates ? 2 : 1) << "IfExistDuplicateCode " << duplicates;
  }
}

// ---- bad input ----

TEST(ThreadedErrors, BadInputGivesTheSynchronousCodesAndLosesNothingStitched) {
  const ShelfSweep sweep = MakeSweep(true, 24);
  const RunOutcome clean = RunGuarded(sweep, "", ThreadedMode(8, 24));
  ASSERT_EQ(clean.code, 0);

  void* h = QOX_CreateInstance();
  char message[128];
  const std::string settings = SettingsText(ThreadedMode(8, 24));
  ASSERT_EQ(QOX_InitRuntimeSettingsWithString(h, settings.c_str(), message, sizeof message), 0);
  const cv::Size size = sweep.FrameSize();
  ASSERT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * 3, QOX_IPF_RGB_888), 0);
  for (int i = 0; i < sweep.FrameCount(); ++i) {
    ASSERT_EQ(QOX_AppendNewFrameByBuffer(h, sweep.Frame(i).data, 0), 0);
    if (i != 12) continue;
    EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, nullptr, 0), -10203);
    EXPECT_EQ(QOX_AppendNewFrameByFile(h, "/nonexistent.png", 0), -10210);
    EXPECT_EQ(QOX_InitRuntimeSettingsWithString(h, "{\"MaxThreadNumber\":4}", message, sizeof message), -10206);
    EXPECT_EQ(QOX_StartOrvexStitchingByBuffer(h, size.width, size.height, size.width * 3, QOX_IPF_RGB_888), -10206);
    EXPECT_EQ(QOX_GetRunningState(h, nullptr), -10203);
    EXPECT_EQ(QOX_GetFinalResults(h, nullptr), -10203);
    // Before the stop there are no final results.
    OrvexResultArray* early = nullptr;
    EXPECT_EQ(QOX_GetFinalResults(h, &early), -10208);
    QOX_FreeOrvexResults(&early);
  }
  WithWatchdog("wait and stop", [&] {
    QOX_WaitForFinishStitching(h);
    QOX_StopOrvexStitching(h);
  }, kRunLimit);
  EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, sweep.Frame(0).data, 0), -10207);
  OrvexResultArray* after = nullptr;
  ASSERT_EQ(QOX_GetFinalResults(h, &after), 0);
  RunOutcome run;
  TakeFirstResult(after, run);
  QOX_FreeOrvexResults(&after);
  QOX_DestroyInstance(h);
  EXPECT_EQ(run.frameCount, clean.frameCount);
  std::vector<std::string> a = run.texts, b = clean.texts;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
}

// ---- stop, wait and destruction in any order ----

enum class Step { kStop, kWait, kDestroy, kResults };

struct OrderCase {
  const char* name;
  std::vector<Step> steps;  // after the appends; destruction always ends
  // A second thread stops the run while the appends go on.
  bool stopDuringAppends = false;
};

// Where the appends end before the steps: each round takes one span in
// turn, and a point inside it from its own seed.
struct StopSpan {
  const char* name;
  int firstAppends, lastAppends;  // of the 60 frames, inclusive
};
constexpr StopSpan kStopSpans[] = {{"before the first append", 0, 0},
                                   {"early", 1, 6},
                                   {"mid", 24, 36},
                                   {"late", 50, 59},
                                   {"after the last append", 60, 60}};
constexpr int kStopRounds = sizeof kStopSpans / sizeof kStopSpans[0];

// Every round of every test run draws afresh (--gtest_repeat runs the same
// test in one process); the seed is in the failure message to replay it.
uint32_t NextStopSeed() {
  static std::atomic<uint32_t> rounds{0};
  return 0x9E3779B9u * (rounds.fetch_add(1) + 1);
}

class ThreadedStops : public testing::TestWithParam<OrderCase> {};

void RunStepsGuarded(void* h, const std::vector<Step>& steps, bool& destroyed) {
  for (Step step : steps) {
    WithWatchdog("step", [&] {
      switch (step) {
        case Step::kStop:
          QOX_StopOrvexStitching(h);
          break;
        case Step::kWait:
          QOX_WaitForFinishStitching(h);
          break;
        case Step::kResults: {
          OrvexResultArray* results = nullptr;
          const int code = QOX_GetFinalResults(h, &results);
          EXPECT_TRUE(code == 0 || code == -10208 || code == -10213) << code;
          QOX_FreeOrvexResults(&results);
          break;
        }
        case Step::kDestroy:
          QOX_DestroyInstance(h);
          destroyed = true;
          break;
      }
    }, kRunLimit);
    if (destroyed) return;
  }
}

TEST_P(ThreadedStops, EveryOrderAtAnyPointReturns) {
  const OrderCase& c = GetParam();
  SweepOptions options;
  options.frameCount = 60;
  options.frameSize = {640, 360};
  const ShelfSweep sweep(ShelfSceneOptions{}, options);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < sweep.FrameCount(); ++i) frames.push_back(sweep.Frame(i));
  for (int round = 0; round < kStopRounds; ++round) {
    const uint32_t seed = NextStopSeed();
    std::mt19937 random(seed);
    const StopSpan& span = kStopSpans[round];
    const int appends = std::uniform_int_distribution<int>(span.firstAppends, span.lastAppends)(random);
    const int maxThreads = std::uniform_int_distribution<int>(0, 1)(random) ? 15 : 8;
    SCOPED_TRACE(std::string("stop ") + span.name + ": " + std::to_string(appends) + " appends, MaxThreadNumber " +
                 std::to_string(maxThreads) + ", seed " + std::to_string(seed));
    void* h = QOX_CreateInstance();
    char message[128];
    const std::string settings = SettingsText(ThreadedMode(maxThreads, 60));
    ASSERT_EQ(QOX_InitRuntimeSettingsWithString(h, settings.c_str(), message, sizeof message), 0);
    ASSERT_EQ(QOX_StartOrvexStitchingByBuffer(h, 640, 360, 640 * 3, QOX_IPF_RGB_888), 0);
    WithWatchdog("appends", [&] {
      if (!c.stopDuringAppends) {
        for (int i = 0; i < appends; ++i) EXPECT_EQ(QOX_AppendNewFrameByBuffer(h, frames[i].data, 0), 0);
        return;
      }
      // The stop comes after about `appends` frames, at a moment the appends
      // do not know; an append once refused stays refused.
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3)(random) + 2 * appends);
      std::thread stopper([&] {
        std::this_thread::sleep_for(delay);
        QOX_StopOrvexStitching(h);
      });
      bool refused = false;
      for (const cv::Mat& frame : frames) {
        const int code = QOX_AppendNewFrameByBuffer(h, frame.data, 0);
        EXPECT_TRUE(code == 0 || code == -10207) << code;
        EXPECT_FALSE(refused && code == 0) << "an append after a refused one was taken";
        refused = refused || code == -10207;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stopper.join();
    }, kRunLimit);
    bool destroyed = false;
    RunStepsGuarded(h, c.steps, destroyed);
    if (!destroyed) WithWatchdog("destruction", [&] { QOX_DestroyInstance(h); }, kRunLimit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ThreadedStops,
    testing::Values(OrderCase{"DestroyWithoutStop", {Step::kDestroy}},
                    OrderCase{"StopThenDestroy", {Step::kStop, Step::kResults}},
                    OrderCase{"WaitStopWait", {Step::kWait, Step::kStop, Step::kWait, Step::kResults}},
                    OrderCase{"ResultsBeforeStopThenStopTwice",
                              {Step::kResults, Step::kStop, Step::kStop, Step::kResults}},
                    OrderCase{"WaitTwiceThenDestroy", {Step::kWait, Step::kWait, Step::kDestroy}},
                    OrderCase{"StopDuringAppendsThenWait", {Step::kWait, Step::kResults}, true},
                    OrderCase{"StopDuringAppendsThenDestroy", {Step::kDestroy}, true}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
