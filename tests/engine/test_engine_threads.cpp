// The threaded road up to the decoded frames: launch, the scheduler's choice,
// the decoder threads with their own reader instances, and stop and wait. The
// engine is bound to the recording shim over the real reader, which records
// every instance, settings text and decoded frame and injects codes, delays
// and a gate that holds the decoders.
//
// Every stop, wait and destruction runs under a watchdog. The lifecycle loops
// run kStressRounds times here; under ThreadSanitizer they are run 50 times
// (--gtest_repeat=25).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/RecordingReader.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/decode/FrameRecords.h"

using quenvale::OrvexInner;

namespace {

using namespace std::chrono_literals;

enginetest::RecordingReaderState& Shim() {
    static enginetest::RecordingReaderState* state = [] {
        // The engine loads the same path, and the loader gives both the same copy of the library,
        // so the test sees the state the engine's readers write to. RTLD_NODELETE keeps the
        // library mapped after the engine closes it; otherwise the cached pointer would dangle
        // between tests.
        void* library = dlopen(ORVEX_RECORDING_READER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        auto* get = library != nullptr
                        ? reinterpret_cast<enginetest::RecordingReaderState* (*)()>(dlsym(library, "RecordingReader_State"))
                        : nullptr;
        return get != nullptr ? get() : nullptr;
    }();
    // Without the shim's state no test here can observe anything, so the whole program ends
    // instead of letting each test fail in its own way.
    if (state == nullptr) std::abort();
    return *state;
}

// Frames of a small shelf sweep, in the sweep's pixel type, with the hash the
// shim records for each.
struct SweepFrames {
    std::vector<cv::Mat> frames;
    std::vector<uint64_t> hashes;

    static SweepFrames Make(int count, bool colour) {
        orvex::fixtures::SweepOptions options;
        options.frameSize = cv::Size(320, 180);
        options.frameCount = count;
        options.colour = colour;
        orvex::fixtures::ShelfSceneOptions scene;
        scene.width = 2400;
        scene.height = 500;
        scene.labelCount = 12;
        const orvex::fixtures::ShelfSweep sweep(scene, options);
        SweepFrames out;
        for (int i = 0; i < count; ++i) {
            cv::Mat frame = sweep.Frame(i);
            // The row length is given in bytes, 960 for a colour frame 320 pixels wide, and the
            // stride separately, so the hash depends on the pixels and not on padding between
            // rows. The decoded frame is recognised by this value alone.
            out.hashes.push_back(enginetest::FrameHash(frame.data, frame.cols * frame.channels(), frame.rows,
                                                       static_cast<int>(frame.step[0])));
            out.frames.push_back(std::move(frame));
        }
        return out;
    }
    int Width() const { return frames[0].cols; }
    int Height() const { return frames[0].rows; }
    int Stride() const { return static_cast<int>(frames[0].step[0]); }
    int PixelFormat() const { return frames[0].channels() == 1 ? QOX_IPF_GRAYSCALED : QOX_IPF_RGB_888; }
    // Position of a recorded frame, -1 for none of these frames.
    int IndexOf(uint64_t hash) const {
        // Returns the first match, so the mapping is unique as long as no two frames of the sweep
        // have identical pixels.
        const auto it = std::find(hashes.begin(), hashes.end(), hash);
        return it == hashes.end() ? -1 : static_cast<int>(it - hashes.begin());
    }
};

const SweepFrames& ColourFrames() {
    // Built on first use and shared by all tests, because rendering the sweep is repeated work.
    // The tests must not change the frames. Fifty is the largest number that any of them appends.
    static const SweepFrames frames = SweepFrames::Make(50, true);
    return frames;
}

const SweepFrames& GreyFrames() {
    static const SweepFrames frames = SweepFrames::Make(6, false);
    return frames;
}

// A fixed frame step (InputSourceMode 0): the matchers would otherwise adapt
// it to the test's append rate and drop frames.
std::string SettingsText(int maxThreads, int frameBufferSize = 100) {
    // The default ring of 100 slots holds the whole 50-frame sweep, so frames are overwritten only
    // in tests that ask for a smaller ring.
    return "{\"MaxThreadNumber\":" + std::to_string(maxThreads) + ",\"FrameBufferSize\":" +
           std::to_string(frameBufferSize) + ",\"InputSourceMode\":0}";
}

class ThreadedRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { quenvale::SetReaderLibraryPathForTesting(ORVEX_RECORDING_READER_PATH); }
    // The stress loops also call this directly to begin a round: it clears the shim's records and
    // gate and replaces the engine, which destroys the one from the round before.
    void SetUp() override {
        Shim().Reset();
        m_engine = std::make_unique<OrvexInner>();
    }
    void TearDown() override {
        // The gate is opened first because a test that failed early may have left decoders held in
        // the shim, and destroying the engine waits for them. The static intake hook is restored
        // last, when no decoder thread can still call it.
        Shim().SetGate(false);
        enginetest::WithWatchdog("destruction", [this] { m_engine.reset(); });
        quenvale::OrvexInner::s_takeReaderResults = &quenvale::GetInfosFromBarcodeReader;
    }

    void Start(const std::string& settings, const SweepFrames& frames) {
        char message[256] = {};
        ASSERT_EQ(m_engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message), 0) << message;
        ASSERT_EQ(enginetest::StartThreadedByBuffer(*m_engine, frames.Width(), frames.Height(), frames.Stride(),
                                                    frames.PixelFormat()),
                  0);
    }
    // With a fresh engine, position i in `frames` is also the frame index the engine assigns, and
    // the expectations on filed indexes rely on this. Tests that append in several calls therefore
    // continue where the previous call ended.
    void Append(const SweepFrames& frames, int first, int end, int isVista = 0) {
        for (int i = first; i < end; ++i)
            ASSERT_EQ(m_engine->AppendNewFrameByBuffer(frames.frames[i].data, isVista), 0) << i;
    }
    // Marks the input finished and waits until the scheduler has declared
    // decoding finished and no decoder is busy; then stops.
    void FinishAndStop() {
        // The wait lasts until matching and stitching are done as well.
        enginetest::WithWatchdog("wait", [this] { m_engine->WaitForFinishStitching(); }, std::chrono::seconds(240));
        const bool drained = enginetest::PollUntil(
            [this] { return m_engine->m_isDecodingFinished.load() && m_engine->m_numOfActiveDecoders.load() == 0; });
        if (!drained) {
            // All four locks are held together so that the lists and the hand-over slot in the
            // message describe one moment, not four.
            std::lock_guard<std::mutex> a(m_engine->m_mutexFrameToDecode);
            std::lock_guard<std::mutex> b(m_engine->m_mutexFrameBuffer);
            std::lock_guard<std::mutex> c(m_engine->m_mutexDecodedIndexes);
            std::lock_guard<std::mutex> d(m_engine->m_mutexPriorityFrames);
            std::string state = "handed out:";
            for (int i : m_engine->m_decodedIndexes) state += " " + std::to_string(i);
            state += "; priority:";
            for (int i : m_engine->m_priorityFrames) state += " " + std::to_string(i);
            state += "; hand-over " + std::to_string(m_engine->m_frameToDecode.index) + ", active " +
                     std::to_string(m_engine->m_numOfActiveDecoders.load()) + ", newest " +
                     std::to_string(m_engine->m_frameCounter.load());
            // A non-fatal failure, so that the stop below still runs and the threads are ended.
            ADD_FAILURE() << "decoding did not finish: " << state;
        }
        Stop();
    }
    void Stop() {
        enginetest::WithWatchdog("stop", [this] { m_engine->StopOrvexStitching(); });
    }
    // Frame positions in the order the shim decoded them.
    std::vector<int> DecodedFrames(const SweepFrames& frames) {
        std::lock_guard<std::mutex> lock(Shim().mutex);
        std::vector<int> order;
        // This is the order in which the shim recorded the decodes. With one decoder it is the
        // scheduler's order; with several it depends on timing, so such tests sort it or count in
        // it.
        for (const auto& d : Shim().decodes) order.push_back(frames.IndexOf(d.frameHash));
        return order;
    }
    std::vector<int> FiledIndexes() {
        std::lock_guard<std::mutex> lock(m_engine->m_mutexDecodedFrames);
        std::vector<int> indexes;
        // Read in list order without sorting. The tests compare it with an ascending range even
        // when several decoders finish out of order, so the list has to be kept sorted by frame
        // index.
        for (const auto& r : m_engine->m_frameResults2) indexes.push_back(r->m_frameIndex);
        return indexes;
    }
    std::vector<int> TwinIndexes() {
        std::lock_guard<std::mutex> lock(m_engine->m_mutexFrameResults);
        std::vector<int> indexes;
        for (const auto& r : m_engine->m_frameResults) indexes.push_back(r->m_frameIndex);
        return indexes;
    }
    // With the gate closed, a decode in progress means that its frame has left the ring and its
    // decoder is held, which gives a known point from which to append more.
    bool WaitForDecodesInProgress(int count) {
        return Shim().WaitUntil([&] { return Shim().decodesInProgress >= count; }, 10s);
    }

    std::unique_ptr<OrvexInner> m_engine;
};

// `end` is not included: Range(30, 50) gives 30 to 49.
std::vector<int> Range(int first, int end) {
    std::vector<int> v;
    for (int i = first; i < end; ++i) v.push_back(i);
    return v;
}

// ---- launch ----

struct LaunchCase {
    const char* name;
    int maxThreads;
    int decoders;
    // In the three cases below this is the number of decoders plus two: 1 gives 3, 4 gives 6 and
    // 11 gives 13.
    int frameStepDivisor;
};

// ThreadedRun is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ThreadedLaunch : public ThreadedRun, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(ThreadedLaunch, EachDecoderOwnsAReaderWithTheTemplateAndEveryFrameIsDecodedOnce) {
    const LaunchCase& c = GetParam();
    const SweepFrames& frames = ColourFrames();
    size_t instancesBefore;
    {
        std::lock_guard<std::mutex> lock(Shim().mutex);
        instancesBefore = Shim().created.size();
    }
    Start(SettingsText(c.maxThreads), frames);
    EXPECT_EQ(m_engine->m_numOfDecodeThreads, c.decoders);
    EXPECT_EQ(m_engine->m_decodeThreads.size(), static_cast<size_t>(c.decoders));
    EXPECT_EQ(m_engine->m_frameStepDivisor, c.frameStepDivisor);
    std::vector<void*> decoderReaders;
    {
        std::lock_guard<std::mutex> lock(Shim().mutex);
        // The start's version check makes scratch instances first; the launch
        // makes one per decoder, each set up with the reader template.
        ASSERT_GE(Shim().created.size(), instancesBefore + c.decoders);
        // Instances are recorded in the order of their creation, so the decoders' readers are the
        // last ones in the list.
        decoderReaders.assign(Shim().created.end() - c.decoders, Shim().created.end());
        for (void* reader : decoderReaders) {
            ASSERT_EQ(Shim().settingsTexts[reader].size(), 1u);
            EXPECT_EQ(Shim().settingsTexts[reader][0], m_engine->m_readerTemplateJson);
        }
    }
    // Slower decodes overlap, which gives two decoders the chance to take the same frame. Without
    // a delay, one decoder might work through all the frames alone and the checks below would
    // prove little.
    Shim().SetDelay(2);
    Append(frames, 0, 24);
    FinishAndStop();

    const std::vector<int> decoded = DecodedFrames(frames);
    std::vector<int> sorted = decoded;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, Range(0, 24)) << "every frame once, none twice";
    EXPECT_EQ(FiledIndexes(), Range(0, 24));
    EXPECT_EQ(TwinIndexes(), Range(0, 24));
    std::lock_guard<std::mutex> lock(Shim().mutex);
    // An upper bound and not an equality, since how many decodes really overlap depends on the
    // timing of the threads.
    EXPECT_LE(Shim().maxDecodesInProgress, c.decoders);
    for (const auto& d : Shim().decodes)
        EXPECT_NE(std::find(decoderReaders.begin(), decoderReaders.end(), d.instance), decoderReaders.end());
    // Each decoder destroyed its reader on leaving.
    for (void* reader : decoderReaders) EXPECT_EQ(Shim().live.count(reader), 0u);
}

INSTANTIATE_TEST_SUITE_P(MaxThreadNumbers, ThreadedLaunch,
                         ::testing::Values(LaunchCase{"six", 6, 1, 3}, LaunchCase{"fifteen", 15, 4, 6},
                                           LaunchCase{"thirty", 30, 11, 13}),
                         [](const ::testing::TestParamInfo<LaunchCase>& info) { return std::string(info.param.name); });

struct ScaleCase {
    const char* name;
    bool resultCallback;
    float preview;
    float result;
    // Expected scale: the result ratio when there is no result callback, the preview ratio when
    // there is one, and the preview ratio again when the result ratio is 0.
    float stitchingScale;
};

class ThreadedScales : public ThreadedRun, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ThreadedScales, TheStitchingScaleIsFixedBeforeAnyThreadRuns) {
    const ScaleCase& c = GetParam();
    if (c.resultCallback) {
        // Registered before Start, because a running engine refuses a result callback.
        ASSERT_EQ(m_engine->SetResultCallback([](OrvexResultArray**, void*) {}, nullptr), 0);
    }
    const std::string settings = "{\"MaxThreadNumber\":6,\"InputSourceMode\":0,\"PreviewImgScaleRatio\":" +
                                 std::to_string(c.preview) +
                                 ",\"ResultImgScaleRatio\":" + std::to_string(c.result) + "}";
    Start(settings, ColourFrames());
    EXPECT_FLOAT_EQ(m_engine->m_previewImgScaleRatio.load(), c.stitchingScale);
    EXPECT_EQ(m_engine->m_hasResultCallbackThread, c.resultCallback);
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ThreadedScales,
    ::testing::Values(ScaleCase{"withoutResultCallbackAtResultScale", false, 0.5f, 0.25f, 0.25f},
                      ScaleCase{"withResultCallbackAtPreviewScale", true, 0.5f, 0.25f, 0.5f},
                      ScaleCase{"resultScaleZeroKeepsPreview", false, 0.5f, 0.0f, 0.5f}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

// ---- the scheduler's order ----

TEST_F(ThreadedRun, HeadFramesAreDecodedFirstThenTheNewestThenGapMiddles) {
    const SweepFrames& frames = ColourFrames();
    Start(SettingsText(6), frames);
    // The gate is closed before the first frame so that the single decoder stays in frame 0 while
    // 1 to 9 arrive. Otherwise the newest frame at each choice, and so the order, would depend on
    // how fast the test appends.
    Shim().SetGate(true);
    Append(frames, 0, 1);
    ASSERT_TRUE(WaitForDecodesInProgress(1));
    Append(frames, 1, 10);
    Shim().SetGate(false);
    FinishAndStop();
    const std::vector<int> decoded = DecodedFrames(frames);
    ASSERT_EQ(decoded.size(), 10u);
    // 0, 1, 2 (head frames), 9 (the newest: the tail is the larger gap),
    // then the middle of 2..9.
    EXPECT_EQ(std::vector<int>(decoded.begin(), decoded.begin() + 5), (std::vector<int>{0, 1, 2, 9, 5}));
}

TEST_F(ThreadedRun, AFullRingLosesTheOldestFramesToABlockedDecoder) {
    const SweepFrames& frames = ColourFrames();
    // With frame 0 in the decoder, the 49 frames from 1 to 49 go through 20 slots. The last 20,
    // from 30 to 49, remain and 49 - 20 = 29 are lost.
    Start(SettingsText(6, 20), frames);
    Shim().SetGate(true);
    Append(frames, 0, 1);
    // Frame 0 must have left the ring before the rest is appended, or it would be overwritten as
    // the oldest and the counts below would be different.
    ASSERT_TRUE(WaitForDecodesInProgress(1));
    Append(frames, 1, 50);
    // Frame 0 left the ring for the decoder; frames 1..29 were overwritten.
    EXPECT_EQ(m_engine->m_overwrittenFrameCount.load(), 29);
    // The frame in the decoder counts until its copy is freed.
    EXPECT_EQ(m_engine->m_numOfBufferedFrames.load(), 21);
    Shim().SetGate(false);
    FinishAndStop();
    std::vector<int> decoded = DecodedFrames(frames);
    std::sort(decoded.begin(), decoded.end());
    std::vector<int> expected = Range(30, 50);
    expected.insert(expected.begin(), 0);
    // The head frames 1 and 2 left the ring undecoded and were dropped from
    // the priority list.
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(FiledIndexes(), expected);
    // Overwritten, decoded and dropped frames must all have been taken off the count; a remainder
    // would mean a frame copy that was never accounted for.
    EXPECT_EQ(m_engine->m_numOfBufferedFrames.load(), 0);
}

TEST_F(ThreadedRun, ARingAsLongAsTheSweepLosesNothing) {
    const SweepFrames& frames = ColourFrames();
    Start(SettingsText(6, 50), frames);
    Shim().SetGate(true);
    Append(frames, 0, 1);
    ASSERT_TRUE(WaitForDecodesInProgress(1));
    Append(frames, 1, 50);
    EXPECT_EQ(m_engine->m_overwrittenFrameCount.load(), 0);
    Shim().SetGate(false);
    FinishAndStop();
    EXPECT_EQ(FiledIndexes(), Range(0, 50));
}

// ---- reader codes ----

struct CodeCase {
    const char* name;
    int injected;   // decode result of frame 4
    bool filed;     // frame 4 keeps its records
    int delivered;  // what the error callback receives
};

class ThreadedReaderCodes : public ThreadedRun, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ThreadedReaderCodes, ReachTheErrorCallbackMappedAndDropOnlyUnusableFrames) {
    const CodeCase& c = GetParam();
    const SweepFrames& frames = ColourFrames();
    enginetest::CodeCollector collector;
    ASSERT_EQ(m_engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &collector), 0);
    Start(SettingsText(15), frames);
    // Tied to the frame's hash and not to a decode number, because with four decoders the order of
    // the decodes is not fixed. It is injected before the first append so that frame 4 cannot slip
    // through without it.
    Shim().InjectCode(frames.hashes[4], c.injected);
    Append(frames, 0, 8);
    ASSERT_TRUE(collector.WaitFor(1));
    FinishAndStop();
    // Equality also shows that the code was delivered once and that the seven other frames
    // reported nothing.
    EXPECT_EQ(collector.Received(), std::vector<int>{c.delivered});
    std::vector<int> expected = Range(0, 8);
    if (!c.filed) expected.erase(expected.begin() + 4);
    EXPECT_EQ(FiledIndexes(), expected);
    EXPECT_EQ(TwinIndexes(), expected);
    // A frame dropped for its code has to leave the list of frames being decoded as well, although
    // it is never filed.
    EXPECT_TRUE(m_engine->m_decodingIndexes.empty());
    // Dropped or not, the frame was decoded once.
    std::vector<int> decoded = DecodedFrames(frames);
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), 4), 1);
}

// Being mapped and being dropped are independent: -10013 is delivered as -10012 and loses the
// frame, -10031 is delivered as -10234 and keeps it, and -10005 is delivered unchanged but still
// loses it.
INSTANTIATE_TEST_SUITE_P(
    Codes, ThreadedReaderCodes,
    ::testing::Values(CodeCase{"otherCodeKeepsTheFrame", -10003, true, -10003},
                      CodeCase{"droppingCode", -10012, false, -10012},
                      CodeCase{"droppingCodeMapped", -10013, false, -10012},
                      CodeCase{"settingsCodeMapped", -10031, true, -10234},
                      CodeCase{"fileCodeDrops", -10005, false, -10005}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// A reader that fails every 7th decode with a code that keeps the frame:
// the codes reach the error callback while the result callback reports the
// sweep, and neither is called once the stop has returned.
TEST_F(ThreadedRun, ResultAndErrorCallbacksOnASweepWithAFailingReader) {
    const SweepFrames& frames = ColourFrames();
    // The engine gets the addresses of these two locals, and it is destroyed only in TearDown,
    // after they are gone. The test therefore relies on the stop to end every callback before it
    // returns.
    enginetest::CodeCollector codes;
    std::atomic<int> results{0};
    ASSERT_EQ(m_engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &codes), 0);
    ASSERT_EQ(m_engine->SetResultCallback(
                  [](OrvexResultArray** array, void* count) {
                      static_cast<std::atomic<int>*>(count)->fetch_add(1);
                      // The callback owns the array it receives and has to free it; the second
                      // argument is the pointer that was registered with the callback.
                      quenvale::FreeOrvexResultArray(array);
                  },
                  &results),
              0);
    Start(SettingsText(8), frames);
    int injected = 0;
    // Frames 6, 13, 20, 27, 34, 41 and 48 get the code, which makes seven. `injected` counts them
    // for the comparison with what the callback received.
    for (int i = 6; i < 50; i += 7, ++injected) Shim().InjectCode(frames.hashes[size_t(i)], -10003);
    Append(frames, 0, 50);
    FinishAndStop();
    EXPECT_EQ(codes.Received(), std::vector<int>(size_t(injected), -10003));
    EXPECT_GT(results.load(), 0);
    const int resultsAtStop = results.load();
    // A short pause gives a thread that outlived the stop time to make a late call, which the two
    // checks after it would notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(results.load(), resultsAtStop);
    EXPECT_EQ(codes.Received().size(), size_t(injected));
}

// The hook is a plain function pointer and cannot capture anything, so its counter is global. It
// is atomic because the decoder thread raises it, and each test that uses the hook resets it.
std::atomic<int> g_intakeCalls{0};

int FailIntakeOfFrameTwo(quenvale::InfoOfImg* info, const void* reader, bool isGrey) {
    // The real intake runs for every frame and only the third answer is replaced, so the first two
    // frames are filed as usual.
    const int result = quenvale::GetInfosFromBarcodeReader(info, reader, isGrey);
    // Only one decoder runs: the third intake is frame 2's.
    return ++g_intakeCalls == 3 ? -10001 : result;
}

TEST_F(ThreadedRun, MemoryExhaustedInTheIntakeStopsTheAppends) {
    const SweepFrames& frames = ColourFrames();
    enginetest::CodeCollector collector;
    ASSERT_EQ(m_engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &collector), 0);
    g_intakeCalls = 0;
    // Set before Start, so that the decoder cannot take in a frame through the real function
    // first. TearDown puts the real one back.
    quenvale::OrvexInner::s_takeReaderResults = &FailIntakeOfFrameTwo;
    Start(SettingsText(6), frames);
    Append(frames, 0, 3);
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(collector.Received(), std::vector<int>{-10001});
    EXPECT_EQ(m_engine->m_isMemoryFull.load(), 1);
    // The code that stopped the intake is returned to the caller as well, and the frame is
    // refused.
    EXPECT_EQ(m_engine->AppendNewFrameByBuffer(frames.frames[3].data, 0), -10001);
    FinishAndStop();
    // The head frames are decoded in order, so frames 0 and 1 were filed before the failure; frame
    // 2, whose intake failed, was not.
    EXPECT_EQ(FiledIndexes(), (std::vector<int>{0, 1}));
}

TEST_F(ThreadedRun, AVistaFrameTooNearIsReportedAndDecodedAsAnOrdinaryFrame) {
    const SweepFrames& frames = ColourFrames();
    enginetest::CodeCollector collector;
    ASSERT_EQ(m_engine->SetErrorCodeCallback(&enginetest::CodeCollector::Callback, &collector), 0);
    Start("{\"MaxThreadNumber\":6,\"VistaImgValid\":1,\"InputSourceMode\":0}", frames);
    Append(frames, 0, 1, 1);  // the first vista frame is always far enough
    Append(frames, 1, 4);
    Append(frames, 4, 5, 1);  // 4 frames later: too near
    // The append itself returned 0, as Append asserts, so the error callback is how the caller
    // learns that the vista request was turned down.
    ASSERT_TRUE(collector.WaitFor(1));
    FinishAndStop();
    EXPECT_EQ(collector.Received(), std::vector<int>{-10216});
    EXPECT_EQ(m_engine->m_vistaImgIndexes, std::vector<int>{0});
    std::lock_guard<std::mutex> lock(m_engine->m_mutexDecodedFrames);
    ASSERT_EQ(m_engine->m_frameResults2.size(), 5u);
    EXPECT_TRUE(m_engine->m_frameResults2[0]->m_isVistaFrame);
    EXPECT_FALSE(m_engine->m_frameResults2[4]->m_isVistaFrame);
}

// ---- stop, wait and restart ----

TEST_F(ThreadedRun, StopWithoutAFrameAndAgainEndsEveryThread) {
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        // Called by hand so that each round has a new engine and an empty shim; in the first round
        // it merely repeats what gtest has just done.
        SetUp();
        Start(SettingsText(15), ColourFrames());
        Stop();
        EXPECT_EQ(m_engine->m_stopState.load(), 3);
        EXPECT_TRUE(m_engine->m_isStopped);
        Stop();  // a second stop does nothing
        EXPECT_EQ(m_engine->m_stopState.load(), 3);
        std::lock_guard<std::mutex> lock(Shim().mutex);
        // This covers every instance created in the round, the scratch readers of the version
        // check as well as those of the decoders, so a stop with no work done must not leak any of
        // them.
        for (void* reader : Shim().created) EXPECT_EQ(Shim().live.count(reader), 0u);
    }
}

TEST_F(ThreadedRun, WaitWithoutAFrameFinishesTheDecoding) {
    Start(SettingsText(6), ColourFrames());
    // With no frame there is nothing whose completion could wake the waiting threads, so the wait
    // has to return on the end of input alone.
    FinishAndStop();
    EXPECT_TRUE(FiledIndexes().empty());
}

TEST_F(ThreadedRun, DestroyingARunningRunStopsItFirst) {
    const SweepFrames& frames = ColourFrames();
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        SetUp();
        Start(SettingsText(15), frames);
        // The delay keeps the decoders busy, so the destruction meets frames in decoding as well
        // as frames still waiting in the ring.
        Shim().SetDelay(5);
        Append(frames, 0, 12);
        enginetest::WithWatchdog("destruction while decoding", [this] { m_engine.reset(); });
        std::lock_guard<std::mutex> lock(Shim().mutex);
        EXPECT_TRUE(Shim().live.empty());
    }
}

TEST_F(ThreadedRun, AResultCallbackDuringARunIsRefusedAndTakenAfterTheStop) {
    const SweepFrames& frames = ColourFrames();
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        SetUp();
        Start(SettingsText(6), frames);
        // The refusal must also leave the run untouched: no callback thread appears, and the
        // frames appended next are processed to the end. Once the stop state is 3, the same call
        // succeeds.
        ASSERT_EQ(m_engine->SetResultCallback([](OrvexResultArray**, void*) {}, nullptr), -10206);
        EXPECT_FALSE(m_engine->m_hasResultCallbackThread);
        Append(frames, 0, 3);
        FinishAndStop();
        EXPECT_EQ(m_engine->m_stopState.load(), 3);
        EXPECT_EQ(m_engine->SetResultCallback([](OrvexResultArray**, void*) {}, nullptr), 0);
    }
}

TEST_F(ThreadedRun, AColourRunAfterAGreyRunDecodesColour) {
    const SweepFrames& grey = GreyFrames();
    const SweepFrames& colour = ColourFrames();
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        SetUp();
        Start(SettingsText(15), grey);
        Append(grey, 0, 4);
        FinishAndStop();
        ASSERT_EQ(FiledIndexes(), Range(0, 4));
        // Clears the grey decodes, so that the count of four and the pixel format below speak for
        // the colour run alone.
        Shim().Reset();

        // Started directly and not through Start, so the same engine runs again with the settings
        // it already has; the frame size, stride and pixel format must be taken from the new call.
        ASSERT_EQ(enginetest::StartThreadedByBuffer(*m_engine, colour.Width(), colour.Height(), colour.Stride(),
                                                    colour.PixelFormat()),
                  0);
        EXPECT_FALSE(m_engine->m_isGrayscale);
        Append(colour, 0, 4);
        FinishAndStop();
        // The restart began with empty lists and a fresh frame counter.
        EXPECT_EQ(FiledIndexes(), Range(0, 4));
        std::lock_guard<std::mutex> lock(Shim().mutex);
        ASSERT_EQ(Shim().decodes.size(), 4u);
        for (const auto& d : Shim().decodes) EXPECT_EQ(d.pixelFormat, QOX_IPF_RGB_888);
        std::lock_guard<std::mutex> records(m_engine->m_mutexDecodedFrames);
        for (const auto& r : m_engine->m_frameResults2) {
            ASSERT_NE(r->m_infoOfImg, nullptr);
            ASSERT_NE(r->m_infoOfImg->Image(), nullptr);
            // The stored image has three channels. A grey flag left over from the first run would
            // show here even if the reader had been given colour.
            EXPECT_EQ(r->m_infoOfImg->Image()->m_mat.channels(), 3);
        }
    }
}

// ---- the scheduler's choice, one round at a time ----

class SchedulerChoice : public ::testing::Test {
protected:
    // A ring of `ringSize` slots into which `pushed` frames went, without threads.
    void Fill(int ringSize, int pushed) {
        // The ring size and the frame geometry have to be in place before the ring is allocated.
        // The geometry of width 4, height 2 and stride 4 makes 8 bytes a frame, the size of each
        // buffer pushed below.
        m_engine.m_frameBufferSize = ringSize;
        m_engine.FixFrameGeometry(4, 2, 4, QOX_IPF_GRAYSCALED);
        m_engine.AllocateFrameRing();
        m_engine.m_isStartedByBuffer = true;
        for (int i = 0; i < pushed; ++i) m_engine.PushFrameToBuffer(new unsigned char[8](), false);
    }
    // One round; the index handed over (its copy freed), -1 for none.
    int Round(OrvexInner::DecodeChoice* choice = nullptr) {
        // ChooseFrameToDecode fills the hand-over slot and expects its caller to hold the slot's
        // mutex.
        std::lock_guard<std::mutex> lock(m_engine.m_mutexFrameToDecode);
        const OrvexInner::DecodeChoice c = m_engine.ChooseFrameToDecode();
        if (choice != nullptr) *choice = c;
        if (!c.handed) return -1;
        const int index = m_engine.m_frameToDecode.index;
        EXPECT_NE(m_engine.m_frameToDecode.pBuffer, nullptr);
        // From here on the test plays the decoder: it frees the copy, empties the slot for the
        // next round and takes the frame off the count of buffered frames.
        delete[] m_engine.m_frameToDecode.pBuffer;
        m_engine.m_frameToDecode = quenvale::FrameBufferItem{};
        m_engine.m_numOfBufferedFrames -= 1;
        return index;
    }
    OrvexInner m_engine;
};

TEST_F(SchedulerChoice, HeadFramesGoFirstInTheirOrder) {
    Fill(100, 10);
    EXPECT_EQ(Round(), 0);
    EXPECT_EQ(Round(), 1);
    EXPECT_EQ(Round(), 2);
    // With the head list used up, the tail from 2 to 9 is the largest gap and the newest frame is
    // taken.
    EXPECT_EQ(Round(), 9);
}

TEST_F(SchedulerChoice, TheNewestFrameThenTheMiddlesOfTheLargestGaps) {
    Fill(100, 21);
    m_engine.m_priorityFrames.clear();
    // The lists are set by hand to the state after the head frames, so that the gap rule is tested
    // from the first round. Each index handed out joins the list: after 20, the gap 2 to 20 is
    // halved at 11, and (2 + 11) / 2 gives 6.
    m_engine.m_decodedIndexes = {0, 1, 2};
    EXPECT_EQ(Round(), 20);  // the tail of 18 beats the largest gap of 1
    EXPECT_EQ(Round(), 11);  // middle of 2..20
    EXPECT_EQ(Round(), 6);   // middle of 2..11, the first of two gaps of 9
}

TEST_F(SchedulerChoice, AfterTheRingOverwroteFramesTheChoiceStartsAtTheOldestInTheRing) {
    Fill(91, 151);  // oldest frame in the ring: 60
    ASSERT_EQ(m_engine.m_oldestBufferedFrameIndex.load(), 60);
    m_engine.m_priorityFrames.clear();
    // Both indexes are older than frame 60, so neither can bound a gap any longer. Counting from
    // 50 would put the second choice at 100 instead of 105.
    m_engine.m_decodedIndexes = {0, 50};
    EXPECT_EQ(Round(), 150);
    EXPECT_EQ(Round(), 105);  // middle of 60..150
}

TEST_F(SchedulerChoice, APriorityFrameThatLeftTheRingIsDroppedUndecoded) {
    Fill(20, 30);  // frames 0..9 left the ring
    // Frame 1 is older than the oldest buffered frame, 10, while 25 is still in the ring. The
    // first choice goes to 10 all the same and removes the stale entry in passing; 25 is served in
    // the next round.
    m_engine.m_priorityFrames = {1, 25};
    EXPECT_EQ(Round(), 10);  // nothing handed out yet: the oldest in the ring; 1 dropped
    EXPECT_EQ(std::vector<int>(m_engine.m_priorityFrames.begin(), m_engine.m_priorityFrames.end()),
              std::vector<int>{25});
    EXPECT_EQ(Round(), 25);
}

TEST_F(SchedulerChoice, RepeatedRequestsForAHandedOutFrameDoNotStarveTheOthers) {
    Fill(100, 10);
    m_engine.m_decodedIndexes = {0, 1, 2, 9};
    // Six requests for a frame already handed out are discarded within a single round. Using up
    // one round for each would hold back the gap frames for six rounds.
    m_engine.m_priorityFrames = {2, 2, 2, 2, 2, 2};
    EXPECT_EQ(Round(), 5);  // the middle of 2..9, in the first round
    EXPECT_TRUE(m_engine.m_priorityFrames.empty());
}

TEST_F(SchedulerChoice, EveryFrameHandedOutGivesNothingWithSpreadOne) {
    Fill(100, 4);
    for (int expected : {0, 1, 2, 3}) EXPECT_EQ(Round(), expected);
    OrvexInner::DecodeChoice choice;
    // With 0 to 3 handed out, neighbouring indexes differ by 1, so no gap has a middle left. The
    // spread of 1 and the empty priority list together tell the caller that nothing remains to be
    // decoded.
    EXPECT_EQ(Round(&choice), -1);
    EXPECT_TRUE(choice.priorityListEmpty);
    EXPECT_EQ(choice.spread, 1);
}

TEST(SchedulerThread, ABrokenSegmentEndsTheDecodingWhenSegmentationIsNotAllowed) {
    // This test does not use the ThreadedRun fixture, so it has to select the recording reader
    // itself before the first engine is made.
    quenvale::SetReaderLibraryPathForTesting(ORVEX_RECORDING_READER_PATH);
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        auto engine = std::make_unique<OrvexInner>();
        char message[256] = {};
        ASSERT_EQ(engine->InitRuntimeSettingsWithString("{\"MaxThreadNumber\":6,\"IfAllowImgSegmentation\":0}",
                                                        message, sizeof message),
                  0);
        ASSERT_EQ(enginetest::StartThreadedByBuffer(*engine, 64, 48, 64, QOX_IPF_GRAYSCALED), 0);
        {
            std::lock_guard<std::mutex> lock(engine->m_mutexStitchingBroken);
            engine->m_isStitchingBroken = true;
        }
        // Before the input is finished, without a frame.
        const bool finished = enginetest::PollUntil([&] { return engine->m_isDecodingFinished.load(); });
        EXPECT_TRUE(finished);
        enginetest::WithWatchdog("stop", [&] { engine->StopOrvexStitching(); });
        enginetest::WithWatchdog("destruction", [&] { engine.reset(); });
    }
}

}  // namespace
