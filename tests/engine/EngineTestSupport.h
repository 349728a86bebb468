// Helpers shared by the engine tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "qcx_orvex/control/OrvexInner.h"

namespace enginetest {

// Every wait of a test gives up after this long instead of hanging.
constexpr std::chrono::seconds kWatchdog{10};

// Collects the codes an error callback receives.
struct CodeCollector {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> codes;

    static void Callback(int code, void* self) {
        auto* collector = static_cast<CodeCollector*>(self);
        std::lock_guard<std::mutex> lock(collector->mutex);
        collector->codes.push_back(code);
        collector->cv.notify_all();
    }
    // Waits until count codes arrived; false when the watchdog ran out.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWatchdog, [&] { return codes.size() >= count; });
    }
    std::vector<int> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
};

// Puts an engine into the state of a threaded run that has started, without
// the stages that a real start launches: only the error-callback thread runs.
inline void MarkThreadedRunStarted(quenvale::OrvexInner& engine) {
    engine.m_isStartedByBuffer = true;
    engine.StartErrorCodeCallbackThread();
}

// Starts a threaded run by buffer through the engine's own start. The public
// threaded start still refuses until the whole pipeline is built; the engine
// lets its tests start the stages that are.
inline int StartThreadedByBuffer(quenvale::OrvexInner& engine, int width, int height, int stride,
                                 int pixelFormat) {
    engine.m_isThreadedStartEnabled = true;
    return engine.StartOrvexStitchingByBuffer(width, height, stride, pixelFormat);
}

// Runs `step` (a stop, a wait, a destruction) on a thread of its own and ends
// the test process when it does not return within the watchdog: a hung join
// must fail the test, not the whole test run's time limit.
// A longer limit serves steps that wait for a whole sweep's work.
inline void WithWatchdog(const char* what, const std::function<void()>& step,
                         std::chrono::seconds limit = kWatchdog) {
    std::packaged_task<void()> task(step);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: %s did not return within %lld s\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
    done.get();
}

// Polls `pred` every 2 ms until it holds; false when the watchdog ran out.
// For engine state that no condition variable of the test can observe.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::seconds limit = kWatchdog) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Rounds of the stop-and-restart stress loops in the normal test run. The
// ThreadSanitizer build runs them 50 times over (--gtest_repeat=25).
constexpr int kStressRounds = 2;

}  // namespace enginetest
