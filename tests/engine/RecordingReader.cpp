// The recording shim of RecordingReader.h. The real reader is opened by the
// absolute path the build gives (ORVEX_REAL_READER_PATH), once.
#include "engine/RecordingReader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "reader/QcxReaderAbi.h"

namespace {

// A closed gate opens by itself after this long, so that a test that forgets
// it fails instead of hanging.
constexpr std::chrono::seconds kGateWatchdog{30};

// Entry points of the real library, each looked up in its own handle, because the shim exports
// functions of the same names. Real() fills the fields by position, so the order here and the
// order of its lookups must change together.
struct RealReader {
    QCX_CreateInstanceFn createInstance;
    QCX_DestroyInstanceFn destroyInstance;
    QCX_InitRuntimeSettingsWithStringFn initRuntimeSettingsWithString;
    QCX_GetRuntimeSettingsFn getRuntimeSettings;
    QCX_UpdateRuntimeSettingsFn updateRuntimeSettings;
    QCX_OutputSettingsToStringPtrFn outputSettingsToStringPtr;
    QCX_FreeSettingsStringFn freeSettingsString;
    QCX_DecodeBufferFn decodeBuffer;
    QCX_DecodeFileFn decodeFile;
    QCX_GetErrorStringFn getErrorString;
    QCX_GetVersionFn getVersion;
};

template <class Fn>
Fn Symbol(void* library, const char* name) {
    // The cast is unchecked: nothing ties Fn to the name, so each lookup must pair the right type
    // with its symbol.
    auto fn = reinterpret_cast<Fn>(dlsym(library, name));
    if (fn == nullptr) {
        std::fprintf(stderr, "recording reader: %s missing in the real reader\n", name);
        std::abort();
    }
    return fn;
}

const RealReader& Real() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const RealReader real = [] {
        // RTLD_LOCAL keeps the real library's identically named exports out of the global scope,
        // and RTLD_NOW makes an unresolved function fail here rather than in the middle of a test.
        void* library = dlopen(ORVEX_REAL_READER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (library == nullptr) {
            std::fprintf(stderr, "recording reader: cannot open %s\n", ORVEX_REAL_READER_PATH);
            std::abort();
        }
        return RealReader{Symbol<QCX_CreateInstanceFn>(library, "QCX_CreateInstance"),
                          Symbol<QCX_DestroyInstanceFn>(library, "QCX_DestroyInstance"),
                          Symbol<QCX_InitRuntimeSettingsWithStringFn>(library, "QCX_InitRuntimeSettingsWithString"),
                          Symbol<QCX_GetRuntimeSettingsFn>(library, "QCX_GetRuntimeSettings"),
                          Symbol<QCX_UpdateRuntimeSettingsFn>(library, "QCX_UpdateRuntimeSettings"),
                          Symbol<QCX_OutputSettingsToStringPtrFn>(library, "QCX_OutputSettingsToStringPtr"),
                          Symbol<QCX_FreeSettingsStringFn>(library, "QCX_FreeSettingsString"),
                          Symbol<QCX_DecodeBufferFn>(library, "QCX_DecodeBuffer"),
                          Symbol<QCX_DecodeFileFn>(library, "QCX_DecodeFile"),
                          Symbol<QCX_GetErrorStringFn>(library, "QCX_GetErrorString"),
                          Symbol<QCX_GetVersionFn>(library, "QCX_GetVersion")};
    }();
    return real;
}

enginetest::RecordingReaderState& State() {
    // Never deleted, so the mutex and condition variable stay valid for threads still calling in
    // while the process's statics are destroyed.
    static auto* state = new enginetest::RecordingReaderState();
    return *state;
}

}  // namespace

extern "C" {

QCX_API enginetest::RecordingReaderState* RecordingReader_State() { return &State(); }

QCX_API void* QCX_CreateInstance() {
    void* instance = Real().createInstance();
    std::lock_guard<std::mutex> lock(State().mutex);
    State().created.push_back(instance);
    State().live.insert(instance);
    // The reader may reuse the address of an instance destroyed before.
    State().settingsTexts[instance].clear();
    State().changed.notify_all();
    return instance;
}

QCX_API int QCX_DestroyInstance(void* instance) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Erased before the real destroy: once that frees the address, another thread's create may
        // get it again, and a later erase would drop the new instance from the live set.
        State().live.erase(instance);
        State().changed.notify_all();
    }
    return Real().destroyInstance(instance);
}

QCX_API int QCX_InitRuntimeSettingsWithString(void* instance, const char* content, int conflictMode, char* buffer,
                                              int length) {
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        // Recorded before forwarding, so a text the reader rejects is listed too. A null text is
        // stored as an empty one, since std::string cannot be built from null.
        State().settingsTexts[instance].push_back(content != nullptr ? content : "");
    }
    return Real().initRuntimeSettingsWithString(instance, content, conflictMode, buffer, length);
}

QCX_API int QCX_GetRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings) {
    return Real().getRuntimeSettings(instance, settings);
}

QCX_API int QCX_UpdateRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings, char* buffer,
                                      int length) {
    return Real().updateRuntimeSettings(instance, settings, buffer, length);
}

QCX_API int QCX_OutputSettingsToStringPtr(void* instance, char** content, const char* name) {
    return Real().outputSettingsToStringPtr(instance, content, name);
}

// Goes to the same library that filled in the string, so allocation and release stay on one side.
QCX_API int QCX_FreeSettingsString(char** content) { return Real().freeSettingsString(content); }

QCX_API int QCX_DecodeBuffer(void* instance, const unsigned char* buffer, int width, int height, int stride,
                             int pixelFormat, const char* templateName) {
    enginetest::RecordedDecode record{instance, 0, width, height, stride, pixelFormat, 0};
    // Bytes per pixel for the hash: a row 640 wide covers 640 bytes in format 2 and 1920 in the
    // others. Padding up to the stride is left out, so equal pixels hash alike whatever their
    // stride. A null buffer keeps hash 0.
    const int channels = pixelFormat == 2 ? 1 : 3;
    if (buffer != nullptr) record.frameHash = enginetest::FrameHash(buffer, width * channels, height, stride);
    int delayMs;
    {
        std::unique_lock<std::mutex> lock(State().mutex);
        // Counted before the gate, so a test can wait until a given number of decodes are held
        // there.
        State().decodesInProgress += 1;
        State().maxDecodesInProgress = std::max(State().maxDecodesInProgress, State().decodesInProgress);
        State().changed.notify_all();
        // The wait releases the mutex, letting other decodes arrive and the test open the gate. On
        // a timeout the decode simply goes on.
        State().changed.wait_for(lock, kGateWatchdog, [] { return !State().gateClosed; });
        delayMs = State().delayMs;
    }
    // Slept without the mutex, so delayed decodes can overlap.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Runs even for a frame with an injected code, which replaces only the return value and not
    // the call's effect on the instance.
    record.code = Real().decodeBuffer(instance, buffer, width, height, stride, pixelFormat, templateName);
    std::lock_guard<std::mutex> lock(State().mutex);
    // Looked up after the decode, so a code injected while the frame was held at the gate still
    // applies.
    const auto injected = State().codeOfFrame.find(record.frameHash);
    if (injected != State().codeOfFrame.end()) record.code = injected->second;
    State().decodes.push_back(record);
    // Under the same lock as the push, so a waiter never sees a decode both finished and in
    // progress, or neither.
    State().decodesInProgress -= 1;
    State().changed.notify_all();
    return record.code;
}

// Forwarded only: file decodes are not recorded and ignore the gate, the delay and injected codes.
QCX_API int QCX_DecodeFile(void* instance, const char* fileName, const char* templateName) {
    return Real().decodeFile(instance, fileName, templateName);
}

QCX_API const char* QCX_GetErrorString(int code) { return Real().getErrorString(code); }

QCX_API const char* QCX_GetVersion() { return Real().getVersion(); }

}  // extern "C"
