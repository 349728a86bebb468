// The C++ facade: each member forwards to the C function of the same name
// with the object's own instance handle.
#include "OrvexStitcher.h"

namespace quenvale {
namespace qox {

// A failed creation does not throw: the handle is then null and the object still counts as built.
// The caller learns of it from the first member that returns a code, which gives -10203.
COrvexStitcher::COrvexStitcher() : m_instance(QOX_CreateInstance()) {}

// Needs no null check, since the C function ignores a null handle; that covers an object that was
// moved from or whose creation failed.
COrvexStitcher::~COrvexStitcher() { QOX_DestroyInstance(m_instance); }

COrvexStitcher::COrvexStitcher(COrvexStitcher&& other) noexcept : m_instance(other.m_instance) {
    // Without this both destructors would hand over the same handle, and the second would work on
    // a cell already deleted.
    other.m_instance = nullptr;
}

COrvexStitcher& COrvexStitcher::operator=(COrvexStitcher&& other) noexcept {
    // Moving an object onto itself must change nothing: without the test the lines below would
    // destroy its own engine and leave it with a null handle.
    if (this != &other) {
        // The old instance goes first because this handle is the only one the object keeps;
        // overwriting it would leak the engine. If a run is still active on it, the assignment
        // lasts until that run has been stopped.
        QOX_DestroyInstance(m_instance);
        m_instance = other.m_instance;
        other.m_instance = nullptr;
    }
    return *this;
}

int COrvexStitcher::StartOrvexStitchingByBuffer(int width, int height, int stride, int pixelFormat) {
    return QOX_StartOrvexStitchingByBuffer(m_instance, width, height, stride, pixelFormat);
}

int COrvexStitcher::StartOrvexStitchingByFile() { return QOX_StartOrvexStitchingByFile(m_instance); }

int COrvexStitcher::AppendNewFrameByBuffer(const unsigned char* buffer, int isVistaImg) {
    return QOX_AppendNewFrameByBuffer(m_instance, buffer, isVistaImg);
}

int COrvexStitcher::AppendNewFrameByFile(const char* filePath, int isVistaImg) {
    return QOX_AppendNewFrameByFile(m_instance, filePath, isVistaImg);
}

// With no code to return, an object without an instance does nothing here and says nothing; the
// same holds for the wait below.
void COrvexStitcher::StopOrvexStitching() { QOX_StopOrvexStitching(m_instance); }

void COrvexStitcher::WaitForFinishStitching() { QOX_WaitForFinishStitching(m_instance); }

int COrvexStitcher::GetFinalResults(OrvexResultArray** results) { return QOX_GetFinalResults(m_instance, results); }

int COrvexStitcher::GetRunningState(RunningState* state) { return QOX_GetRunningState(m_instance, state); }

int COrvexStitcher::InitRuntimeSettingsWithString(const char* content, char* const errorMsgBuffer,
                                                  int errorMsgBufferLen) {
    return QOX_InitRuntimeSettingsWithString(m_instance, content, errorMsgBuffer, errorMsgBufferLen);
}

int COrvexStitcher::GetRuntimeSettings(QOX_RuntimeSettings* settings) {
    return QOX_GetRuntimeSettings(m_instance, settings);
}

int COrvexStitcher::UpdateRuntimeSettings(QOX_RuntimeSettings* settings, char* const errorMsgBuffer,
                                          int errorMsgBufferLen) {
    return QOX_UpdateRuntimeSettings(m_instance, settings, errorMsgBuffer, errorMsgBufferLen);
}

int COrvexStitcher::OutputSettingsToStringPtr(char** content) {
    return QOX_OutputSettingsToStringPtr(m_instance, content);
}

int COrvexStitcher::SetBlockImgSavePath(const char* path) { return QOX_SetBlockImgSavePath(m_instance, path); }

int COrvexStitcher::SetResultCallback(QOX_ResultCallback callback, void* userData) {
    return QOX_SetResultCallback(m_instance, callback, userData);
}

int COrvexStitcher::SetErrorCodeCallback(QOX_ErrorCodeCallback callback, void* userData) {
    return QOX_SetErrorCodeCallback(m_instance, callback, userData);
}

// Uses no instance although it is not static, so it also works on an object that was moved from.
void COrvexStitcher::FreeSettingsString(char** content) { QOX_FreeSettingsString(content); }

int COrvexStitcher::GetCompleteResultImage(OrvexResult* result, QVBitmap** image) {
    return QOX_GetCompleteResultImage(result, image);
}

void COrvexStitcher::FreeQVBitmap(QVBitmap** bitmap) { QOX_FreeQVBitmap(bitmap); }

// Static so that a result callback, which is given the array and its user data but no stitcher
// object, can release what it received.
void COrvexStitcher::FreeOrvexResults(OrvexResultArray** results) { QOX_FreeOrvexResults(results); }

const char* COrvexStitcher::GetErrorString(int errorCode) { return QOX_GetErrorString(errorCode); }

// The text is a constant inside the library: the caller reads it and must not free it.
const char* COrvexStitcher::GetVersion() { return QOX_GetVersion(); }

}  // namespace qox
}  // namespace quenvale
