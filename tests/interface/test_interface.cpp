// The exported C functions and the facade, through libOrvexStitcher.so.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "OrvexStitcher.h"

namespace {

// Drives the exported C functions and the facade with null handles, null outputs, repeated
// registrations and refused pixel formats, and compares the returned codes and texts with fixed
// values. No start here is meant to succeed, so the instances stay idle throughout. The C tests
// destroy the handles they create, while the facade tests leave that to the object's destructor.
// The two empty callbacks only serve as non-null function pointers to register.
void IgnoreResults(OrvexResultArray**, void*) {}
void IgnoreCode(int, void*) {}

// Ties a call to the name printed when its expectation fails. The handle is the one argument left
// open; the others are fixed inside the lambda.
struct InstanceCall {
    const char* name;
    std::function<int(void*)> call;
};

// The locals are static because the lambdas name them without capturing them and run after this
// function has returned. Ordinary locals would need a capture, and a capture by reference would
// dangle.
std::vector<InstanceCall> InstanceFunctions() {
    static char buffer[64];
    static QOX_RuntimeSettings settings;
    static RunningState state;
    static OrvexResultArray* results;
    static char* text;
    static const unsigned char pixels[16] = {};
    return {
        {"StartByBuffer", [](void* h) { return QOX_StartOrvexStitchingByBuffer(h, 4, 4, 4, QOX_IPF_GRAYSCALED); }},
        {"StartByFile", [](void* h) { return QOX_StartOrvexStitchingByFile(h); }},
        {"AppendByBuffer", [](void* h) { return QOX_AppendNewFrameByBuffer(h, pixels, 0); }},
        {"AppendByFile", [](void* h) { return QOX_AppendNewFrameByFile(h, "frame.png", 0); }},
        {"GetFinalResults", [](void* h) { return QOX_GetFinalResults(h, &results); }},
        {"GetRunningState", [](void* h) { return QOX_GetRunningState(h, &state); }},
        {"InitSettings", [](void* h) { return QOX_InitRuntimeSettingsWithString(h, "{}", buffer, 64); }},
        {"GetSettings", [](void* h) { return QOX_GetRuntimeSettings(h, &settings); }},
        {"UpdateSettings", [](void* h) { return QOX_UpdateRuntimeSettings(h, &settings, buffer, 64); }},
        {"OutputSettings", [](void* h) { return QOX_OutputSettingsToStringPtr(h, &text); }},
        {"SetBlockPath", [](void* h) { return QOX_SetBlockImgSavePath(h, "/tmp"); }},
        {"SetResultCallback", [](void* h) { return QOX_SetResultCallback(h, &IgnoreResults, nullptr); }},
        {"SetErrorCallback", [](void* h) { return QOX_SetErrorCodeCallback(h, &IgnoreCode, nullptr); }},
    };
}

TEST(NullHandle, EveryInstanceFunctionGivesMinus10203) {
    // The buffers, records and output pointers in these calls are real, so the code can only be
    // reporting the null handle.
    for (const auto& f : InstanceFunctions()) EXPECT_EQ(f.call(nullptr), -10203) << f.name;
    // The void ones and destruction ignore it.
    QOX_StopOrvexStitching(nullptr);
    QOX_WaitForFinishStitching(nullptr);
    // Nothing is returned to compare here: the test passes if the three calls come back without a
    // crash.
    QOX_DestroyInstance(nullptr);
}

TEST(NullHandle, RunningStateWithANullRecordGivesMinus10203) {
    void* h = QOX_CreateInstance();
    // Must stop the test: with a null handle the calls below would give -10203 as well, and the
    // null outputs would never be tested.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QOX_GetRunningState(h, nullptr), -10203);
    // A null address for the output. The address of a null pointer is a different case and is
    // accepted, as ThreadedRoad shows.
    OrvexResultArray** noOut = nullptr;
    EXPECT_EQ(QOX_GetFinalResults(h, noOut), -10203);
    QOX_DestroyInstance(h);
}

TEST(ThreadedRoad, AnswersBeforeAnyRun) {
    void* h = QOX_CreateInstance();
    ASSERT_NE(h, nullptr);
    // The running state of a run that has not begun: all zero.
    RunningState state{1.0f, 5, 7};
    EXPECT_EQ(QOX_GetRunningState(h, &state), 0);
    // The record was filled with 1.0, 5 and 7 beforehand, so the zeros prove that the call wrote
    // all three fields.
    EXPECT_EQ(state.averageSpeed, 0.0f);
    EXPECT_EQ(state.stitchingRate, 0);
    EXPECT_EQ(state.decodedFrameCount, 0);
    // Final results of the threaded road before a stop: -10208 and an empty
    // array the caller releases.
    OrvexResultArray* results = nullptr;
    EXPECT_EQ(QOX_GetFinalResults(h, &results), -10208);
    // The array is handed out even though the call returned an error, so a caller has to release
    // it on that path too.
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->resultsCount, 0);
    EXPECT_TRUE(results->results == nullptr);
    QOX_FreeOrvexResults(&results);
    EXPECT_EQ(results, nullptr);
    OrvexResult result{};
    QVBitmap* image = nullptr;
    EXPECT_EQ(QOX_GetCompleteResultImage(&result, &image), -10213);  // no blocks
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(QOX_GetCompleteResultImage(nullptr, &image), -10203);
    // This result has no blocks either, yet the code is -10203 and not -10213: a null output
    // pointer is reported ahead of missing blocks.
    EXPECT_EQ(QOX_GetCompleteResultImage(&result, nullptr), -10203);
    // Stop and wait of a run that never started do nothing.
    QOX_StopOrvexStitching(h);
    // Has to return at once; a wait for a run that never comes would hang the test here.
    QOX_WaitForFinishStitching(h);
    QOX_DestroyInstance(h);
}

// Passing the very same function again is still refused. The two callbacks are registered
// independently: the error callback is accepted after the result callback was refused, and each
// refusal has its own code.
TEST(Callbacks, ASecondRegistrationIsRefused) {
    void* h = QOX_CreateInstance();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(QOX_SetResultCallback(h, &IgnoreResults, nullptr), 0);
    EXPECT_EQ(QOX_SetResultCallback(h, &IgnoreResults, nullptr), -10202);
    EXPECT_EQ(QOX_SetErrorCodeCallback(h, &IgnoreCode, nullptr), 0);
    EXPECT_EQ(QOX_SetErrorCodeCallback(h, &IgnoreCode, nullptr), -10201);
    QOX_DestroyInstance(h);
}

TEST(Version, IsTheSameWithAndWithoutAnInstance) {
    EXPECT_STREQ(QOX_GetVersion(), "2.0.0.0000");
    void* h = QOX_CreateInstance();
    EXPECT_STREQ(QOX_GetVersion(), "2.0.0.0000");
    EXPECT_STREQ(quenvale::qox::COrvexStitcher::GetVersion(), "2.0.0.0000");
    QOX_DestroyInstance(h);
}

TEST(ErrorStrings, EngineCodesThroughTheLibrary) {
    EXPECT_STREQ(QOX_GetErrorString(0), "Successful.");
    EXPECT_STREQ(QOX_GetErrorString(-10203), "NULL input pointer in orvex.");
    // Codes without a text of their own, positive ones included, get this fallback string and not
    // null.
    EXPECT_STREQ(QOX_GetErrorString(-10200), "Unknown error.");
    EXPECT_STREQ(QOX_GetErrorString(-10235), "Unknown error.");
    EXPECT_STREQ(QOX_GetErrorString(1), "Unknown error.");
    EXPECT_STREQ(quenvale::qox::COrvexStitcher::GetErrorString(-10206), "Orvex has been started.");
    // Reader codes always give some text, whether or not the reader is there.
    EXPECT_NE(QOX_GetErrorString(-1), nullptr);
}

// Covers both forms of null: no address at all, and the address of a null pointer. The real string
// comes from new[], so the release has to match that.
TEST(SettingsString, FreeIgnoresNullAndClearsTheCallersPointer) {
    QOX_FreeSettingsString(nullptr);
    char* none = nullptr;
    QOX_FreeSettingsString(&none);
    EXPECT_EQ(none, nullptr);
    char* text = new char[3]{'{', '}', '\0'};
    QOX_FreeSettingsString(&text);
    EXPECT_EQ(text, nullptr);
}

// First holds 64 instances alive at once, then creates and destroys 200 one after the other, so
// both coexistence and repeated teardown are exercised.
TEST(Instances, ManyComeAndGo) {
    std::vector<void*> handles;
    for (int i = 0; i < 64; ++i) {
        handles.push_back(QOX_CreateInstance());
        ASSERT_NE(handles.back(), nullptr);
    }
    for (void* h : handles) QOX_DestroyInstance(h);
    for (int i = 0; i < 200; ++i) QOX_DestroyInstance(QOX_CreateInstance());
}

using quenvale::qox::COrvexStitcher;

static_assert(!std::is_copy_constructible<COrvexStitcher>::value, "two facades must not share one engine");
static_assert(!std::is_copy_assignable<COrvexStitcher>::value, "two facades must not share one engine");
static_assert(std::is_nothrow_move_constructible<COrvexStitcher>::value, "the facade moves");

// The second registration gives -10201 only if both calls reach the same engine, which shows that
// the facade keeps one for its lifetime.
TEST(Facade, ForwardsLikeTheCFunctions) {
    COrvexStitcher stitcher;
    EXPECT_EQ(stitcher.SetErrorCodeCallback(&IgnoreCode, nullptr), 0);
    EXPECT_EQ(stitcher.SetErrorCodeCallback(&IgnoreCode, nullptr), -10201);
    RunningState state{};
    EXPECT_EQ(stitcher.GetRunningState(nullptr), -10203);
    EXPECT_EQ(stitcher.GetRunningState(&state), 0);
    stitcher.StopOrvexStitching();
}

// A C caller may pass any int as the pixel format: it is a plain int, and
// only the reader's two formats start a run.
static_assert(std::is_same<decltype(&QOX_StartOrvexStitchingByBuffer), int (*)(void*, int, int, int, int)>::value,
              "the pixel format crosses the C interface as an int");

TEST(PixelFormat, ValuesOutsideTheEnumerationAreRefused) {
    // Includes values at both ends: a check that bounded only one side would let through either -1
    // or 0x7FFFFFFF.
    const int formats[] = {-1, 0, 3, 7, 0x7FFFFFFF};
    for (int format : formats) {
        // A new instance for each value keeps an earlier refused start from influencing the next
        // answer.
        void* h = QOX_CreateInstance();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(QOX_StartOrvexStitchingByBuffer(h, 64, 48, 192, format), -10214) << format;
        QOX_DestroyInstance(h);
        COrvexStitcher stitcher;
        EXPECT_EQ(stitcher.StartOrvexStitchingByBuffer(64, 48, 192, format), -10214) << format;
    }
}

TEST(Facade, AMovedFromFacadeHasNoEngineAndSaysSo) {
    COrvexStitcher first;
    ASSERT_EQ(first.SetResultCallback(&IgnoreResults, nullptr), 0);
    COrvexStitcher second(std::move(first));
    EXPECT_EQ(second.SetResultCallback(&IgnoreResults, nullptr), -10202);  // the engine moved along
    // A facade without an engine answers with the same code as a C function given a null handle.
    EXPECT_EQ(first.SetResultCallback(&IgnoreResults, nullptr), -10203);
    EXPECT_EQ(first.StartOrvexStitchingByBuffer(4, 4, 4, QOX_IPF_GRAYSCALED), -10203);
    // The void calls cannot report the missing engine, so they only have to return.
    first.StopOrvexStitching();
    first.WaitForFinishStitching();

    COrvexStitcher third;
    third = std::move(second);  // third's own engine is destroyed, second's taken over
    // No callback was ever registered through third. The -10202 comes from the registration made
    // through first, carried along by two moves.
    EXPECT_EQ(third.SetResultCallback(&IgnoreResults, nullptr), -10202);
    // This engine has no error callback yet, so a facade still holding it would answer 0; -10203
    // shows that second gave it up.
    EXPECT_EQ(second.SetErrorCodeCallback(&IgnoreCode, nullptr), -10203);
}

}  // namespace
