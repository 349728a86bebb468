// A stand-in for libTarvixx64.so that only the binding tests load: it exports
// the reader's functions with the reader's own signatures and gives texts the
// tests can recognise. Built twice; ORVEX_FAKE_READER_INCOMPLETE leaves out
// QCX_GetVersion to stand for a library with a missing function.
#include <cstring>

#include "reader/QcxReaderAbi.h"

namespace {

struct FakeInstance {
    quenvale::qcx::ReaderSettingsRecord settings{};
};

}  // namespace

extern "C" {

QCX_API void* QCX_CreateInstance() { return new FakeInstance(); }

QCX_API int QCX_DestroyInstance(void* instance) {
    delete static_cast<FakeInstance*>(instance);
    return 0;
}

QCX_API int QCX_InitRuntimeSettingsWithString(void*, const char*, int, char*, int) { return 0; }

QCX_API int QCX_GetRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings) {
    std::memcpy(settings, &static_cast<FakeInstance*>(instance)->settings, sizeof(*settings));
    return 0;
}

QCX_API int QCX_UpdateRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings, char*, int) {
    std::memcpy(&static_cast<FakeInstance*>(instance)->settings, settings, sizeof(*settings));
    return 0;
}

QCX_API int QCX_OutputSettingsToStringPtr(void*, char** content, const char*) {
    *content = new char[3]{'{', '}', '\0'};
    return 0;
}

QCX_API int QCX_FreeSettingsString(char** content) {
    delete[] *content;
    *content = nullptr;
    return 0;
}

QCX_API int QCX_DecodeBuffer(void*, const unsigned char*, int, int, int, int, const char*) { return 0; }

QCX_API int QCX_DecodeFile(void*, const char*, const char*) { return 0; }

QCX_API const char* QCX_GetErrorString(int errorCode) {
    switch (errorCode) {
        case -1: return "fake reader: -1";
        case -10199: return "fake reader: -10199";
        default: return "fake reader: other";
    }
}

#ifndef ORVEX_FAKE_READER_INCOMPLETE
QCX_API const char* QCX_GetVersion() { return "7.3.0.0000"; }
#endif

}  // extern "C"
