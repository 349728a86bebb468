// The exported C functions. Each checks the handle and forwards to one
// operation of the engine; no exception leaves this file.
#include "OrvexStitcher.h"

#include <new>

#include "qcx_orvex/control/OrvexInner.h"

using quenvale::OrvexInner;

namespace {

// Handed out by address, so it has to stay in static storage.
const char kVersion[] = "2.0.0.0000";

// The handle points to this cell, so that destruction can clear it.
struct InstanceCell {
    // Owned by the cell. It is set in every handle given to a caller, because creation discards
    // the cell when the engine cannot be made.
    OrvexInner* engine = nullptr;
};

// Only null is recognised as a bad handle. Any other value must come from QOX_CreateInstance and
// not yet be destroyed, since the cast reads the cell's memory.
OrvexInner* EngineOf(void* handle) {
    return handle != nullptr ? static_cast<InstanceCell*>(handle)->engine : nullptr;
}

// Runs an operation that returns a code; an exception becomes a code.
template <class Operation>
int Guarded(Operation&& operation) noexcept {
    // The function is noexcept, so an exception passing it would end the program. The order of the
    // handlers matters too: bad_alloc has to stand before the catch-all to keep its own code. An
    // operation that runs out of memory thus gives kErrMemoryExhausted, while one that throws
    // anything else gives kErrUnexpected.
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return quenvale::kErrMemoryExhausted;
    } catch (...) {
        return quenvale::kErrUnexpected;
    }
}

// The same for an instance operation: a null handle gives -10203.
template <class Operation>
int OnEngine(void* handle, Operation&& operation) noexcept {
    OrvexInner* engine = EngineOf(handle);
    // Tested before the operation runs, so the operations below can take the engine by reference
    // and need no check of their own.
    if (engine == nullptr) return quenvale::kErrNullPointer;
    return Guarded([&] { return operation(*engine); });
}

// For the void instance operations: a null handle is ignored.
template <class Operation>
void OnEngineVoid(void* handle, Operation&& operation) noexcept {
    // The 0 only satisfies Guarded, which wants a code. OnEngine's own result is dropped, so
    // neither a null handle nor an exception becomes known to the caller.
    OnEngine(handle, [&](OrvexInner& engine) {
        operation(engine);
        return 0;
    });
}

}  // namespace

extern "C" {

QOX_API void* QOX_CreateInstance(void) {
    // This allocation stands outside the try block, so it must be the form that returns null; a
    // throwing one would let the exception out through the C interface.
    InstanceCell* cell = new (std::nothrow) InstanceCell;
    if (cell == nullptr) return nullptr;
    try {
        // If the constructor throws, the language gives back the engine's own memory, but the cell
        // was allocated separately and has to be deleted by hand in the handler.
        cell->engine = new OrvexInner();
    } catch (...) {
        delete cell;
        return nullptr;
    }
    return cell;
}

QOX_API void QOX_DestroyInstance(void* handle) {
    if (handle == nullptr) return;
    auto* cell = static_cast<InstanceCell*>(handle);
    try {
        if (cell->engine != nullptr) {
            // From inside one of its own callbacks the engine would have to
            // join the calling thread: refuse, the instance stays valid, and
            // the error callback hears -10206.
            if (cell->engine->IsOnCallbackThread()) {
                // Neither the engine nor the cell has been released at this point. The caller
                // therefore still owns the handle and has to destroy it again later, from outside
                // the callbacks.
                cell->engine->ReportErrorCode(quenvale::kErrAlreadyStarted);
                return;
            }
            // The engine has to go before the cell, which holds the only pointer to it here.
            delete cell->engine;  // stops a running pipeline first
            cell->engine = nullptr;
        }
        delete cell;
    } catch (...) {
    }
}

QOX_API int QOX_StartOrvexStitchingByBuffer(void* handle, int width, int height, int stride, int pixelFormat) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.StartOrvexStitchingByBuffer(width, height, stride, pixelFormat); });
}

QOX_API int QOX_StartOrvexStitchingByFile(void* handle) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.StartOrvexStitchingByFile(); });
}

QOX_API int QOX_AppendNewFrameByBuffer(void* handle, const unsigned char* buffer, int isVistaImg) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.AppendNewFrameByBuffer(buffer, isVistaImg); });
}

QOX_API int QOX_AppendNewFrameByFile(void* handle, const char* filePath, int isVistaImg) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.AppendNewFrameByFile(filePath, isVistaImg); });
}

QOX_API void QOX_StopOrvexStitching(void* handle) {
    OnEngineVoid(handle, [](OrvexInner& e) { e.StopOrvexStitching(); });
}

QOX_API void QOX_WaitForFinishStitching(void* handle) {
    OnEngineVoid(handle, [](OrvexInner& e) { e.WaitForFinishStitching(); });
}

QOX_API int QOX_GetFinalResults(void* handle, OrvexResultArray** results) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.GetFinalResults(results); });
}

QOX_API int QOX_GetRunningState(void* handle, RunningState* state) {
    // This comes before the handle test, but both cases give the same code, so a caller cannot
    // tell from it which pointer was null. The other instance calls hand their pointer arguments
    // to the engine as they come.
    if (state == nullptr) return quenvale::kErrNullPointer;
    return OnEngine(handle, [&](OrvexInner& e) { return e.GetRunningState(state); });
}

QOX_API int QOX_InitRuntimeSettingsWithString(void* handle, const char* content, char* errorMsgBuffer,
                                              int errorMsgBufferLen) {
    return OnEngine(handle, [&](OrvexInner& e) {
        return e.InitRuntimeSettingsWithString(content, errorMsgBuffer, errorMsgBufferLen);
    });
}

QOX_API int QOX_GetRuntimeSettings(void* handle, QOX_RuntimeSettings* settings) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.GetRuntimeSettings(settings); });
}

QOX_API int QOX_UpdateRuntimeSettings(void* handle, QOX_RuntimeSettings* settings, char* errorMsgBuffer,
                                      int errorMsgBufferLen) {
    return OnEngine(handle, [&](OrvexInner& e) {
        return e.UpdateRuntimeSettings(settings, errorMsgBuffer, errorMsgBufferLen);
    });
}

QOX_API int QOX_OutputSettingsToStringPtr(void* handle, char** content) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.OutputSettingsToStringPtr(content); });
}

QOX_API int QOX_SetBlockImgSavePath(void* handle, const char* path) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.SetBlockImgSavePath(path); });
}

QOX_API int QOX_SetResultCallback(void* handle, QOX_ResultCallback callback, void* userData) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.SetResultCallback(callback, userData); });
}

QOX_API int QOX_SetErrorCodeCallback(void* handle, QOX_ErrorCodeCallback callback, void* userData) {
    return OnEngine(handle, [&](OrvexInner& e) { return e.SetErrorCodeCallback(callback, userData); });
}

QOX_API int QOX_GetCompleteResultImage(OrvexResult* result, QVBitmap** image) {
    // Guarded alone, without OnEngine: the result record is all the input there is, so no handle
    // can be missing.
    return Guarded([&] { return quenvale::GetCompleteResultImage(result, image); });
}

QOX_API void QOX_FreeQVBitmap(QVBitmap** bitmap) {
    // The free functions return nothing, so the 0 is there only for Guarded, and a failure while
    // releasing is swallowed instead of reaching a C caller.
    Guarded([&] {
        quenvale::FreeQVBitmapRecord(bitmap);
        return 0;
    });
}

QOX_API void QOX_FreeOrvexResults(OrvexResultArray** results) {
    Guarded([&] {
        quenvale::FreeOrvexResultArray(results);
        return 0;
    });
}

QOX_API void QOX_FreeSettingsString(char** content) {
    Guarded([&] {
        quenvale::FreeSettingsText(content);
        return 0;
    });
}

QOX_API const char* QOX_GetErrorString(int errorCode) {
    // Guarded cannot serve here because it returns an int. The fallback is a literal, which needs
    // no allocation, so the caller gets a readable text even when the lookup throws.
    try {
        return quenvale::GetErrorMessage(errorCode);
    } catch (...) {
        return "Unknown error.";
    }
}

QOX_API const char* QOX_GetVersion(void) { return kVersion; }

}  // extern "C"
