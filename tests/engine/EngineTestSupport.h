// Helpers shared by the engine tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qcx_orvex/OrvexInner.h"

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

}  // namespace enginetest
