// Error codes and their messages, the error-code queue fed by any thread, and
// the thread that hands queued codes to the caller's error callback.
#include <cstdarg>
#include <cstdio>
#include <map>

#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

const char kUnknownError[] = "Unknown error.";

// Filled once while the library loads, never changed afterwards.
const std::map<int, const char*> kErrorMessageTable = {
    {0, "Successful."},
    {-10201, "Errorcode call-back function already exists."},
    {-10202, "Result call-back function already exists."},
    {-10203, "NULL input pointer in orvex."},
    {-10204, "The QCX version is invalid."},
    {-10206, "Orvex has been started."},
    {-10207, "Orvex is not started before appending frames."},
    {-10208, "Orvex is not stopped before getting final result."},
    {-10209, "Orvex is already started by file."},
    {-10210, "Orvex is already started by buffer."},
    {-10213, "No stitched images exist."},
    {-10214, "The size of the incoming img is different from before."},
    {-10215, "The stitching is up to stop as image segmentation is not allowed by settings."},
    {-10216, "The vista img appended is not far enough from the previous frame."},
    {-10217, "Failed to init json settings."},
    {-10218, "The functional mode is invalid."},
    {-10219, "Failed to set preview image scale."},
    {-10220, "Failed to set result image scale."},
    {-10221, "Failed to set stitching accuracy level."},
    {-10222, "Failed to set whether duplicate codes exist."},
    {-10223, "Failed to set max number of threads."},
    {-10224, "Frame buffer size setted is out of range."},
    {-10225, "Failed to set max memory size."},
    {-10226, "The input-source mode is invalid."},
    {-10227, "The scan-path mode is invalid."},
    {-10228, "Failed to set whether vista image is valid."},
    {-10229, "Failed to set whether image segmentation is allowed."},
    {-10230, "Failed to set preview image coverage."},
    {-10231, "The overlap regions is invalid."},
    {-10232, "The frames can not continue to be stitched in overlap mode."},
    {-10234, "QCX JSON settings exist error."},
};

// The reader owns the codes -10199..-1.
bool IsReaderCode(int code) { return code >= -10199 && code <= -1; }

// Codes the reader gives for one failure in several forms are queued as one.
int MapQueuedCode(int code) {
    if (code == -10013 || code == -10012) return -10012;
    // The reader's settings-text failures.
    if ((code >= -10011 && code <= -10008) || (code >= -10038 && code <= -10030)) {
        return kErrReaderSettingsJson;
    }
    return code;
}

// Bound on the codes waiting for the error callback: a callback that blocks
// must not let the queue grow without limit. Later codes are dropped.
constexpr std::size_t kMaxQueuedErrorCodes = 4096;

// Process-wide trace switch; nothing in the system turns it on.
bool g_isDebugTraceOn = false;

}  // namespace

const char* GetErrorMessage(int code) {
    if (IsReaderCode(code)) {
        const char* text = ReaderErrorString(code);
        return text != nullptr ? text : kUnknownError;
    }
    const auto it = kErrorMessageTable.find(code);
    return it != kErrorMessageTable.end() ? it->second : kUnknownError;
}

void DebugPrintf(const char* format, ...) {
    if (!g_isDebugTraceOn) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void DebugTrace(const char* /*text*/) {}

void OrvexInner::ReportErrorCode(int code) {
    {
        std::lock_guard<std::mutex> lock(m_mutexErrorCodes);
        if (code == kErrorQueueStopMarker) {
            m_errorCodes.push_back(code);
        } else {
            // Without a callback nobody can ever receive the code: a
            // synchronous instance never restarts to empty the queue.
            if (m_errorCodeCallback.function == nullptr) return;
            if (m_errorCodes.size() >= kMaxQueuedErrorCodes) return;
            m_errorCodes.push_back(MapQueuedCode(code));
        }
    }
    m_cvErrorCode.notify_one();
}

void OrvexInner::ErrorCodeCallbackThread() {
    for (;;) {
        int code = 0;
        ErrorCodeCallbackSlot callback;
        {
            std::unique_lock<std::mutex> lock(m_mutexErrorCodes);
            if (m_errorCodeCallback.function == nullptr) return;
            m_cvErrorCode.wait(lock, [this] { return m_stopState.load() > 2 || !m_errorCodes.empty(); });
            // Codes still queued once the stop is through are not delivered.
            if (m_stopState.load() > 2) return;
            code = m_errorCodes.front();
            m_errorCodes.pop_front();
            callback = m_errorCodeCallback;
        }
        if (code == kErrorQueueStopMarker) continue;
        // Outside the lock, so that the callback may cause further reports.
        try {
            callback.function(code, callback.userData);
        } catch (...) {
            // A callback's exception must not end the process.
        }
    }
}

void OrvexInner::StartErrorCodeCallbackThread() {
    {
        std::lock_guard<std::mutex> lock(m_mutexErrorCodes);
        if (m_errorCodeCallback.function == nullptr) return;
    }
    if (m_errorCodeCallbackThread) return;
    m_errorCodeCallbackThread = std::make_unique<std::thread>(&OrvexInner::ErrorCodeCallbackThread, this);
}

void OrvexInner::JoinErrorCodeCallbackThread() {
    if (!m_errorCodeCallbackThread || !m_errorCodeCallbackThread->joinable()) return;
    if (IsOwnThread(m_errorCodeCallbackThread)) return;
    // The thread sees m_stopState 3 once woken; the marker wakes it.
    ReportErrorCode(kErrorQueueStopMarker);
    m_errorCodeCallbackThread->join();
}

}  // namespace quenvale
