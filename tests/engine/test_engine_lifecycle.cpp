// Construction defaults, the resets across a restart, and what Clear releases.
#include <gtest/gtest.h>

#include <memory>

#include "engine/EngineTestSupport.h"

using quenvale::OrvexInner;

namespace {

// Checks the engine's state at several points of its life: newly made, after Clear, after a
// restart and after a stop. Most tests write the engine's members directly to imitate a run, call
// the step in question and read the members back, so they need no worker threads or real frames. A
// restart is Clear followed by ResetStitchingState: buffers, counters and queued codes go, while
// the settings text, folders and callbacks stay. The stops are a table of cases, because their
// effect depends on how the run was started.
TEST(EngineDefaults, ANewEngineHasTheDefaultsOfARun) {
    OrvexInner e;
    EXPECT_EQ(e.m_numOfHeadFrames, 3);
    EXPECT_EQ(e.m_numOfPartnerFrames, 4);
    EXPECT_EQ(e.m_contourMatchParam, 10);
    EXPECT_FLOAT_EQ(e.m_previewImgScaleRatio, 0.5f);
    EXPECT_FLOAT_EQ(e.m_resultImgScaleRatio, 0.0f);
    EXPECT_TRUE(e.m_ifExistDuplicateCode);
    EXPECT_TRUE(e.m_stitchingAccuracyFlag);
    EXPECT_TRUE(e.m_matchOptionC);
    EXPECT_EQ(e.m_releaseLagFrames, 20);
    EXPECT_EQ(e.m_functionalMode, 0);
    // 0xFE1FFFFF has its top bit set and doesn't fit a signed 32-bit int, so the comparison is
    // made unsigned.
    EXPECT_EQ(static_cast<unsigned>(e.m_barcodeFormatIds), 0xFE1FFFFFu);
    EXPECT_EQ(e.m_barcodeFormatIds2, 0);
    EXPECT_EQ(e.m_maxThreadNumber, 15);
    EXPECT_EQ(e.m_frameBufferSize, 100);
    EXPECT_EQ(e.m_maxMemorySize, 824);  // reported as MaxMemorySize 1024
    EXPECT_EQ(e.m_previewImgCoverage, 3);
    EXPECT_TRUE(e.m_inputSourceMode);
    EXPECT_TRUE(e.m_ifAllowImgSegmentation);
    EXPECT_FALSE(e.m_vistaImgValid);
    EXPECT_FALSE(e.m_isSynchronousMode);
    EXPECT_EQ(e.m_scanAngle, -1);
    EXPECT_EQ(e.m_lastVistaIndex, -11);
    EXPECT_EQ(e.m_frameCounter.load(), -1);
    EXPECT_EQ(e.m_frameBufferReadIndex.load(), 0);
    // In an empty ring the write index stands one behind the read index, here -1 against 0.
    EXPECT_EQ(e.m_frameBufferWriteIndex.load(), -1);
    EXPECT_EQ(e.m_frameToDecode.index, -1);
    EXPECT_EQ(e.m_imgWidth, -1);
    EXPECT_EQ(e.m_frameStepDivisor, 5);
    EXPECT_EQ(e.m_canvasOrigin, cv::Point(1000, 1000));
    EXPECT_EQ(e.m_canvasType, CV_8UC3);
    EXPECT_FALSE(e.m_isGrayscale);
    EXPECT_EQ(e.m_stopState.load(), 0);
    EXPECT_FALSE(e.m_isStopped);
    EXPECT_EQ(e.m_resultCallback.function, nullptr);
    EXPECT_EQ(e.m_errorCodeCallback.function, nullptr);
    // The canvas waits for the start, which knows the pixel type.
    EXPECT_EQ(e.m_canvas, nullptr);
    EXPECT_EQ(e.m_frameBuffer, nullptr);
}

TEST(EngineCallbacks, ASecondRegistrationIsRefusedAndKeepsTheFirst) {
    OrvexInner e;
    // Only the addresses matter: they tell the two registrations apart, since both pass the same
    // function.
    int first = 0, second = 0;
    auto result = [](OrvexResultArray**, void*) {};
    auto error = [](int, void*) {};
    EXPECT_EQ(e.SetResultCallback(result, &first), 0);
    EXPECT_EQ(e.SetResultCallback(result, &second), -10202);
    EXPECT_EQ(e.m_resultCallback.userData, &first);
    EXPECT_EQ(e.SetErrorCodeCallback(error, &first), 0);
    EXPECT_EQ(e.SetErrorCodeCallback(error, &second), -10201);
    EXPECT_EQ(e.m_errorCodeCallback.userData, &first);
}

// A counted object that tells when its last reference went.
class Probe : public quenvale::QVObjectBase {
public:
    explicit Probe(bool* destroyed) : m_destroyed(destroyed) {}
    ~Probe() override { *m_destroyed = true; }

private:
    // Borrowed from the test and written in the destructor, so the flag must outlive the probe.
    bool* m_destroyed;
};

TEST(EngineClear, ReleasesBothListsOfSavedStitchedImages) {
    OrvexInner e;
    bool savedGone = false, vistaSavedGone = false;
    e.m_savedStitchedImgs.emplace_back();
    // Untyped lets a probe take the place of a stitched image. Clear may therefore only drop the
    // reference; code that used the entry as an image would read a foreign object.
    e.m_savedStitchedImgs.back().Untyped().Reset(new Probe(&savedGone));
    e.m_savedStitchedImgs2.emplace_back();
    e.m_savedStitchedImgs2.back().Untyped().Reset(new Probe(&vistaSavedGone));
    e.Clear();
    EXPECT_TRUE(savedGone);
    // The vista memory step's list must not survive into the next run.
    EXPECT_TRUE(vistaSavedGone);
    EXPECT_TRUE(e.m_savedStitchedImgs2.empty());
}

TEST(EngineClear, FreesTheDrainedRingAndAPendingHandOver) {
    OrvexInner e;
    e.m_frameBuffer = std::make_unique<quenvale::FrameBufferItem[]>(e.m_frameBufferSize);
    // Both arrays come from new[] and belong to the engine from here on, so they have to be freed
    // with delete[]. The null checks below don't prove that slot 3 was freed; only a leak check
    // shows that.
    e.m_frameBuffer[3] = quenvale::FrameBufferItem{3, new unsigned char[64]};
    e.m_frameToDecode = quenvale::FrameBufferItem{4, new unsigned char[64]};
    // No frame counted as buffered: the ring and the hand-over are freed anyway
    // (the sanitizer build reports a leak otherwise).
    e.m_numOfBufferedFrames = 0;
    e.Clear();
    EXPECT_EQ(e.m_frameBuffer, nullptr);
    EXPECT_EQ(e.m_frameToDecode.pBuffer, nullptr);
    EXPECT_EQ(e.m_frameToDecode.index, -1);
}

TEST(EngineClear, DestroysTheSynchronousReaderInstance) {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_FAKE_READER_PATH);
    OrvexInner e;
    e.m_barcodeReader = quenvale::CreateReaderInstance();
    // Without an instance the null check after Clear would pass and prove nothing.
    ASSERT_NE(e.m_barcodeReader, nullptr);
    e.Clear();
    EXPECT_EQ(e.m_barcodeReader, nullptr);
}

TEST(EngineRestart, RunStateIsFreshWhileSettingsFoldersAndCallbacksSurvive) {
    OrvexInner e;
    auto error = [](int, void*) {};
    ASSERT_EQ(e.SetErrorCodeCallback(error, nullptr), 0);
    e.m_settingsJson = "{\"MaxThreadNumber\":6}";
    e.m_subImgSavePath = "/tmp/blocks/subimg/";
    e.m_functionalMode = 1;
    // A run that went on and stopped.
    e.ReportErrorCode(-10216);
    // Each value from here to the vista indexes differs from its default, so a member that the
    // restart misses fails a check below.
    e.m_frameCounter = 41;
    e.m_frameBufferWriteIndex = 41;
    e.m_frameBufferReadIndex = 7;
    e.m_stopState = 3;
    e.m_isStartedByBuffer = true;
    e.m_previewImgScaleRatio = 0.25f;
    e.m_vistaImgIndexes = {3, 17};

    // The checks come after both calls, so they don't tell which of the two restored a member.
    e.Clear();
    e.ResetStitchingState();

    EXPECT_TRUE(e.m_errorCodes.empty());
    EXPECT_EQ(e.m_frameCounter.load(), -1);
    EXPECT_EQ(e.m_frameBufferReadIndex.load(), 0);
    EXPECT_EQ(e.m_frameBufferWriteIndex.load(), -1);
    EXPECT_EQ(e.m_stopState.load(), 0);
    EXPECT_FALSE(e.m_isStartedByBuffer);
    // The scale falls back to its default although the settings text survives, so a changed scale
    // does not carry over by itself.
    EXPECT_FLOAT_EQ(e.m_previewImgScaleRatio, 0.5f);
    EXPECT_TRUE(e.m_vistaImgIndexes.empty());
    EXPECT_EQ(e.m_settingsJson, "{\"MaxThreadNumber\":6}");
    EXPECT_EQ(e.m_subImgSavePath, "/tmp/blocks/subimg/");
    EXPECT_EQ(e.m_functionalMode, 1);
    EXPECT_NE(e.m_errorCodeCallback.function, nullptr);
}

struct CanvasCase {
    const char* name;
    int pixelFormat;
    int canvasType;
    cv::Scalar unfilled;
};

// Each case gives a pixel format with the matrix type and the fill colour its canvas must have.
class SynchronousCanvas : public ::testing::TestWithParam<CanvasCase> {};

TEST_P(SynchronousCanvas, IsMadeForThePixelTypeOfTheStartInTheUnfilledColour) {
    OrvexInner e;
    // A grey run before: its type must not leak into this one.
    e.SetFramePixelFormat(QOX_IPF_GRAYSCALED);
    e.Clear();
    e.ResetStitchingState();

    e.SetFramePixelFormat(GetParam().pixelFormat);
    e.CreateSynchronousCanvas();
    ASSERT_NE(e.m_canvas, nullptr);
    EXPECT_EQ(e.m_canvas->Rows(), 3000);
    EXPECT_EQ(e.m_canvas->Cols(), 3000);
    EXPECT_EQ(e.m_canvas->Type(), GetParam().canvasType);
    // No row is in use before a frame is painted; every row taken in is unfilled.
    EXPECT_EQ(e.m_canvas->FirstUsedRow(), e.m_canvas->EndUsedRow());
    // Takes in the full height, 3000 rows, so that the comparison below covers the whole canvas
    // and not just the rows in use.
    e.m_canvas->UseRows(0, e.m_canvas->Rows());
    const cv::Mat& pixels = e.m_canvas->m_mat;
    const cv::Mat unfilled(pixels.size(), pixels.type(), GetParam().unfilled);
    cv::Mat differs;
    cv::compare(pixels, unfilled, differs, cv::CMP_NE);
    // The comparison gives one result per channel, but countNonZero accepts a single channel only.
    // Reshaping turns a 3000 by 3000 colour result into 3000 by 9000 single values, so a
    // difference in one channel is enough to fail.
    EXPECT_EQ(cv::countNonZero(differs.reshape(1)), 0);
    EXPECT_EQ(e.m_isGrayscale, GetParam().canvasType == CV_8UC1);
}

// Format 7 stands for the fallback: a format other than the grey one gets a colour canvas.
// Scalar(237) sets just the first channel, which is all a grey canvas has.
INSTANTIATE_TEST_SUITE_P(
    PixelFormats, SynchronousCanvas,
    ::testing::Values(CanvasCase{"grey", QOX_IPF_GRAYSCALED, CV_8UC1, cv::Scalar(237)},
                      CanvasCase{"colour", QOX_IPF_RGB_888, CV_8UC3, cv::Scalar(237, 233, 233)},
                      CanvasCase{"otherFormatsAreColour", 7, CV_8UC3, cv::Scalar(237, 233, 233)}),
    [](const ::testing::TestParamInfo<CanvasCase>& info) { return std::string(info.param.name); });

// No format is set after the reset, unlike in the canvas test, so the reset alone must bring
// colour back.
TEST(EngineRestart, AColourRunAfterAGreyOneIsColour) {
    OrvexInner e;
    e.SetFramePixelFormat(QOX_IPF_GRAYSCALED);
    ASSERT_TRUE(e.m_isGrayscale);
    e.Clear();
    e.ResetStitchingState();
    EXPECT_FALSE(e.m_isGrayscale);
    EXPECT_EQ(e.m_canvasType, CV_8UC3);
}

// These engines never start, so the destructor must cope with a run that never was. They have no
// callback either, so the reported code is dropped.
TEST(EngineLifecycle, ManyEnginesComeAndGo) {
    for (int i = 0; i < 200; ++i) {
        auto e = std::make_unique<OrvexInner>();
        e->ReportErrorCode(-10216);
    }
}

}  // namespace

namespace {

struct StopCase {
    const char* name;
    bool started;
    bool synchronous;
    int stopsBefore;      // stops already made
    int stopStateAfter;   // after one more stop
    bool stoppedAfter;
    int stitchWorkCountAfter;  // a stop takes its one unit of stitching work back once
};

class EngineStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(EngineStop, StopsOnlyAStartedThreadedRunAndOnlyOnce) {
    const StopCase& c = GetParam();
    OrvexInner e;
    // The flags are set by hand and no thread exists, so the stop must also get through with
    // nothing to join.
    e.m_isStartedByBuffer = c.started;
    e.m_isSynchronousMode = c.synchronous;
    for (int i = 0; i < c.stopsBefore; ++i) e.StopOrvexStitching();
    e.StopOrvexStitching();
    EXPECT_EQ(e.m_stopState.load(), c.stopStateAfter);
    EXPECT_EQ(e.m_isStopped, c.stoppedAfter);
    // The count begins at 0 and no start has added the unit that a stop takes back, so one
    // effective stop gives -1. A second one taking effect would give -2.
    EXPECT_EQ(e.m_stitchWorkCount.load(), c.stitchWorkCountAfter);
}

// The synchronous case has the started flag set too, so it is the synchronous flag alone that
// turns the stop away there. In the last case the loop makes one stop first, and the next must
// change nothing.
INSTANTIATE_TEST_SUITE_P(
    Runs, EngineStop,
    ::testing::Values(StopCase{"neverStarted", false, false, 0, 0, false, 0},
                      StopCase{"synchronousRunsAreNeverStopped", true, true, 0, 0, false, 0},
                      StopCase{"threadedRun", true, false, 0, 3, true, -1},
                      StopCase{"secondStopDoesNothing", true, false, 1, 3, true, -1}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
