// Error messages, the error-code queue and the error-callback thread.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "engine/EngineTestSupport.h"

using quenvale::OrvexInner;
using quenvale::GetErrorMessage;
using enginetest::CodeCollector;

namespace {

// Checks how error codes become texts and how they travel from a reporting call to the user's
// callback. The message tests set the reader library path first, then compare the text returned
// for a code. The queue and thread tests register a callback, report codes and look at what the
// collector received or what the queue still holds. Codes leave the queue only on the
// error-callback thread, which runs after MarkThreadedRunStarted, so a test that starts it waits
// on the collector before it stops or destroys the engine.
struct MessageCase {
    const char* name;
    int code;
    const char* message;
};

class MessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTable, GivesTheMessageOfTheCode) {
    // Codes outside the reader's range never reach the reader.
    quenvale::SetReaderLibraryPathForTesting("/nonexistent/libTarvixx64.so");
    EXPECT_STREQ(GetErrorMessage(GetParam().code), GetParam().message);
}

// The cases include holes in the engine's own table: -10205 lies between two known codes and still
// gets the unknown text. The name becomes part of the test's name, so it has to be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Codes, MessageTable,
    ::testing::Values(
        MessageCase{"success", 0, "Successful."},
        MessageCase{"errorCallbackExists", -10201, "Errorcode call-back function already exists."},
        MessageCase{"resultCallbackExists", -10202, "Result call-back function already exists."},
        MessageCase{"nullPointer", -10203, "NULL input pointer in orvex."},
        MessageCase{"readerVersion", -10204, "The QCX version is invalid."},
        MessageCase{"started", -10206, "Orvex has been started."},
        MessageCase{"frameSize", -10214, "The size of the incoming img is different from before."},
        MessageCase{"vista", -10216, "The vista img appended is not far enough from the previous frame."},
        MessageCase{"bufferSize", -10224, "Frame buffer size setted is out of range."},
        MessageCase{"overlapMode", -10232, "The frames can not continue to be stitched in overlap mode."},
        MessageCase{"readerJson", -10234, "QCX JSON settings exist error."},
        MessageCase{"belowReaderRange", -10200, "Unknown error."},
        MessageCase{"gap10205", -10205, "Unknown error."},
        MessageCase{"gap10211", -10211, "Unknown error."},
        MessageCase{"gap10212", -10212, "Unknown error."},
        MessageCase{"gap10233", -10233, "Unknown error."},
        MessageCase{"standardLineMode", -10235, "Unknown error."},
        MessageCase{"positive", 1, "Unknown error."},
        MessageCase{"intMin", INT_MIN, "Unknown error."},
        MessageCase{"intMax", INT_MAX, "Unknown error."}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// The reader's range runs from -10199 to -1. Both ends are asked here, and so are -10200 and 0,
// the first codes beyond them.
TEST(ReaderMessages, CodesOfTheReaderRangeGoToTheReader) {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_FAKE_READER_PATH);
    EXPECT_STREQ(GetErrorMessage(-1), "fake reader: -1");
    EXPECT_STREQ(GetErrorMessage(-10199), "fake reader: -10199");
    EXPECT_STREQ(GetErrorMessage(-10001), "fake reader: other");
    // Just outside the range: the engine's own table.
    EXPECT_STREQ(GetErrorMessage(-10200), "Unknown error.");
    EXPECT_STREQ(GetErrorMessage(0), "Successful.");
}

TEST(ReaderMessages, WithoutAReaderTheyAreUnknown) {
    quenvale::SetReaderLibraryPathForTesting("/nonexistent/libTarvixx64.so");
    EXPECT_STREQ(GetErrorMessage(-1), "Unknown error.");
    // The path changes after a lookup has already been made, so the setter must also take effect
    // then. A null return would fail the comparison as well.
    quenvale::SetReaderLibraryPathForTesting(ORVEX_FAKE_READER_INCOMPLETE_PATH);
    EXPECT_STREQ(GetErrorMessage(-10199), "Unknown error.");
}

class ErrorCallbackThread : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<OrvexInner>();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its callback.
        ASSERT_EQ(engine->SetErrorCodeCallback(&CodeCollector::Callback, &collector), 0);
    }
    void Stop() { engine->StopOrvexStitching(); }

    // Declared before the engine and therefore destroyed after it: the callback thread may write
    // here until the engine's destructor has joined it.
    CodeCollector collector;
    std::unique_ptr<OrvexInner> engine;
};

TEST_F(ErrorCallbackThread, DeliversQueuedCodesInOrderAndMapped) {
    enginetest::MarkThreadedRunStarted(*engine);
    // Fourteen codes go in and thirteen come out. -10031, -10011, -10008, -10038 and -10030 each
    // turn into -10234, and -10013 into -10012. With -10215 behind the marker, the list also shows
    // that delivery goes on after it.
    const std::vector<int> reported = {-10216, -10031, -10013, -10012, -10011, -10008, -10038,
                                       -10030, -10029, -10007, -10039, -10001, -1, -10215};
    // Reader settings-text failures become -10234, the two decode failures
    // -10012; the stop marker -1 is never delivered.
    const std::vector<int> expected = {-10216, -10234, -10012, -10012, -10234, -10234, -10234,
                                       -10234, -10029, -10007, -10039, -10001, -10215};
    for (int code : reported) engine->ReportErrorCode(code);
    ASSERT_TRUE(collector.WaitFor(expected.size()));
    // The stop joins the callback thread, so the collector can't change during the comparison.
    Stop();
    EXPECT_EQ(collector.Received(), expected);
}

TEST_F(ErrorCallbackThread, AfterStopNothingIsDelivered) {
    enginetest::MarkThreadedRunStarted(*engine);
    engine->ReportErrorCode(-10216);
    ASSERT_TRUE(collector.WaitFor(1));
    Stop();
    EXPECT_EQ(engine->m_stopState.load(), 3);
    EXPECT_TRUE(engine->m_isStopped);
    engine->ReportErrorCode(-10217);
    // With the engine gone no thread is left to deliver the late -10217, so the check needs no
    // waiting time.
    engine.reset();
    EXPECT_EQ(collector.Received(), std::vector<int>({-10216}));
}

TEST(ErrorCallbackChain, ACallbackCanReportFurtherCodes) {
    struct Chain {
        OrvexInner* engine;
        CodeCollector* collector;
    };
    OrvexInner second;
    CodeCollector chained;
    Chain chain{&second, &chained};
    ASSERT_EQ(second.SetErrorCodeCallback(
                  [](int code, void* data) {
                      auto* c = static_cast<Chain*>(data);
                      // Only -10216 reports onward; without this condition -10217 would report
                      // itself again and again. The new code is queued, not delivered on the spot,
                      // so it arrives second although it is reported before the first one is
                      // collected.
                      if (code == -10216) c->engine->ReportErrorCode(-10217);
                      CodeCollector::Callback(code, c->collector);
                  },
                  &chain),
              0);
    enginetest::MarkThreadedRunStarted(second);
    second.ReportErrorCode(-10216);
    ASSERT_TRUE(chained.WaitFor(2));
    // Needed before the scope ends: chained and chain are destroyed before second, and a running
    // callback would still use them.
    second.StopOrvexStitching();
    EXPECT_EQ(chained.Received(), std::vector<int>({-10216, -10217}));
}

TEST(ErrorCallbackStop, StopFromInsideTheCallbackIsRefused) {
    struct Probe {
        OrvexInner engine;
        CodeCollector collector;
        // Starts at -1, which is not a stop state seen here, so a 0 later proves that the callback
        // wrote it.
        int stopStateAfterInnerStop = -1;
    };
    Probe probe;
    ASSERT_EQ(probe.engine.SetErrorCodeCallback(
                  [](int code, void* data) {
                      auto* p = static_cast<Probe*>(data);
                      p->engine.StopOrvexStitching();  // would join this very thread
                      // Stored before the collector is told, so the value is there once WaitFor(1)
                      // returns.
                      p->stopStateAfterInnerStop = p->engine.m_stopState.load();
                      CodeCollector::Callback(code, &p->collector);
                  },
                  &probe),
              0);
    enginetest::MarkThreadedRunStarted(probe.engine);
    probe.engine.ReportErrorCode(-10216);
    ASSERT_TRUE(probe.collector.WaitFor(1));
    EXPECT_EQ(probe.stopStateAfterInnerStop, 0);
    // The refused stop left the state at 0, so a stop from outside still goes through and ends at
    // 3.
    probe.engine.StopOrvexStitching();
    EXPECT_EQ(probe.engine.m_stopState.load(), 3);
}

TEST_F(ErrorCallbackThread, DestroyingAStartedEngineStopsItFirst) {
    enginetest::MarkThreadedRunStarted(*engine);
    engine->ReportErrorCode(-10216);
    ASSERT_TRUE(collector.WaitFor(1));
    // The error-callback thread still runs: the destructor must join it.
    engine.reset();
    EXPECT_EQ(collector.Received(), std::vector<int>({-10216}));
}

// A code that nobody can receive is dropped at once, so an engine without a callback piles up
// nothing.
TEST(ErrorQueue, WithoutACallbackNothingIsQueued) {
    OrvexInner engine;
    for (int i = 0; i < 100; ++i) engine.ReportErrorCode(-10216);
    EXPECT_TRUE(engine.m_errorCodes.empty());
}

TEST(ErrorQueue, ABlockedCallbackCannotGrowTheQueueWithoutBound) {
    OrvexInner engine;
    CodeCollector collector;
    ASSERT_EQ(engine.SetErrorCodeCallback(&CodeCollector::Callback, &collector), 0);
    // No thread takes codes out: the queue stops at its bound.
    for (int i = 0; i < 10000; ++i) engine.ReportErrorCode(-10216);
    // Of 10000 reports 4096 stay and 5904 are dropped. They all carry the same code, so the check
    // of the front doesn't tell which end gives way.
    EXPECT_EQ(engine.m_errorCodes.size(), 4096u);
    EXPECT_EQ(engine.m_errorCodes.front(), -10216);
}

TEST(ErrorQueue, ARestartEmptiesTheQueue) {
    OrvexInner engine;
    CodeCollector collector;
    ASSERT_EQ(engine.SetErrorCodeCallback(&CodeCollector::Callback, &collector), 0);
    engine.ReportErrorCode(-10216);
    ASSERT_EQ(engine.m_errorCodes.size(), 1u);
    engine.Clear();
    engine.ResetStitchingState();
    EXPECT_TRUE(engine.m_errorCodes.empty());
}

}  // namespace
