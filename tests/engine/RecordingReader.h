// A recording shim over the real reader library for the threaded engine
// tests. It exports the reader's functions, forwards every call to the real
// libTarvixx64.so (so the engine reads the real instance's results), and
// records what the engine asked for: instances, settings texts and decoded
// frames. Tests inject decode codes per frame, a delay per decode, and a gate
// that holds every decode until it opens.
//
// The test reaches the shim's state through RecordingReader_State(), looked
// up with dlsym in the same library the engine bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace enginetest {

// FNV-1a over the rows of a frame: identifies a decoded frame by its pixels.
inline uint64_t FrameHash(const unsigned char* pixels, int rowBytes, int height, int stride) {
    uint64_t hash = 1469598103934665603ull;
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = pixels + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < rowBytes; ++x) {
            hash ^= row[x];
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

struct RecordedDecode {
    void* instance = nullptr;
    uint64_t frameHash = 0;
    int width = 0, height = 0, stride = 0, pixelFormat = 0;
    int code = 0;  // what the shim returned
};

struct RecordingReaderState {
    std::mutex mutex;
    std::condition_variable changed;  // any record or the gate changed

    // Records.
    std::vector<void*> created;
    std::set<void*> live;
    std::map<void*, std::vector<std::string>> settingsTexts;  // per instance since its creation, in call order
    std::vector<RecordedDecode> decodes;  // completed decodes, in completion order
    int decodesInProgress = 0;
    int maxDecodesInProgress = 0;

    // Injections.
    std::map<uint64_t, int> codeOfFrame;  // returned in place of the reader's code
    int delayMs = 0;                      // added to every decode
    bool gateClosed = false;              // decodes wait while closed

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        created.clear();
        settingsTexts.clear();
        decodes.clear();
        decodesInProgress = maxDecodesInProgress = 0;
        codeOfFrame.clear();
        delayMs = 0;
        gateClosed = false;
    }
    void SetGate(bool closed) {
        std::lock_guard<std::mutex> lock(mutex);
        gateClosed = closed;
        changed.notify_all();
    }
    void SetDelay(int ms) {
        std::lock_guard<std::mutex> lock(mutex);
        delayMs = ms;
    }
    void InjectCode(uint64_t frameHash, int code) {
        std::lock_guard<std::mutex> lock(mutex);
        codeOfFrame[frameHash] = code;
    }
    // Waits until pred() holds (under the mutex); false after `limit`.
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
};

}  // namespace enginetest

extern "C" enginetest::RecordingReaderState* RecordingReader_State();
