// The exported functions of libTarvixx64.so. Each one catches everything:
// no exception leaves the library (memory exhaustion gives -10001).
#include <new>

#include "reader/QcxReaderAbi.h"
#include "reader/ReaderErrors.h"
#include "reader/ReaderInstance.h"

using quenvale::qcx::ReaderInstanceImpl;
using quenvale::qcx::ReaderSettingsRecord;
namespace qcx = quenvale::qcx;

namespace {

// Runs body at once and passes its return code through unchanged; only a throw is turned into a
// code here. Because body runs before Guarded returns, the callers' lambdas can capture their
// parameters by reference. Every return in such a lambda must have the same type, or its return
// type can't be deduced.
template <typename F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return qcx::kQcxErrNoMemory;
  } catch (...) {
    return qcx::kQcxErrUnknown;
  }
}

}  // namespace

extern "C" {

QCX_API void* QCX_CreateInstance() {
  try {
    return (new ReaderInstanceImpl())->Handle();
  } catch (...) {
    // There is no code to return here, so every failure, memory included, reaches the caller as
    // null.
    return nullptr;
  }
}

QCX_API int QCX_DestroyInstance(void* instance) {
  return Guarded([&] {
    // Deleting null does nothing, so a handle that resolves to null still yields kQcxOk.
    delete ReaderInstanceImpl::FromHandle(instance);
    return qcx::kQcxOk;
  });
}

QCX_API int QCX_InitRuntimeSettingsWithString(void* instance, const char* content, int conflictMode,
                                              char* errorMessageBuffer, int errorMessageBufferLength) {
  // The result is held back instead of returned directly, because Guarded knows nothing of the
  // message buffer and a throw would leave only a code.
  const int result = Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    if (self == nullptr) {
      qcx::CopyMessage(qcx::ReaderErrorMessage(qcx::kQcxErrInvalidArgument), errorMessageBuffer, errorMessageBufferLength);
      return qcx::kQcxErrInvalidArgument;
    }
    return self->InitRuntimeSettingsWithString(content, conflictMode, errorMessageBuffer, errorMessageBufferLength);
  });
  // These are the two codes Guarded makes from a throw. For any other code the buffer stays as the
  // lambda left it.
  if (result == qcx::kQcxErrNoMemory || result == qcx::kQcxErrUnknown) {
    qcx::CopyMessage(qcx::ReaderErrorMessage(result), errorMessageBuffer, errorMessageBufferLength);
  }
  return result;
}

QCX_API int QCX_GetRuntimeSettings(void* instance, ReaderSettingsRecord* settings) {
  return Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    return self == nullptr ? qcx::kQcxErrInvalidArgument : self->GetRuntimeSettings(settings);
  });
}

QCX_API int QCX_UpdateRuntimeSettings(void* instance, ReaderSettingsRecord* settings, char* errorMessageBuffer,
                                      int errorMessageBufferLength) {
  return Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    // settings is checked here because it is dereferenced into a reference below.
    if (self == nullptr || settings == nullptr) {
      qcx::CopyMessage(qcx::ReaderErrorMessage(qcx::kQcxErrInvalidArgument), errorMessageBuffer, errorMessageBufferLength);
      return qcx::kQcxErrInvalidArgument;
    }
    return self->UpdateRuntimeSettings(*settings, errorMessageBuffer, errorMessageBufferLength);
  });
}

QCX_API int QCX_OutputSettingsToStringPtr(void* instance, char** content, const char* settingsName) {
  return Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    return self == nullptr ? qcx::kQcxErrInvalidArgument : self->OutputSettingsToString(content, settingsName);
  });
}

// Frees with delete[], so the string must come from this library's new[], not from malloc or the
// caller's own storage. Taking the pointer's address lets it be nulled: a second call with the
// same variable deletes null and still returns kQcxOk.
QCX_API int QCX_FreeSettingsString(char** content) {
  if (content != nullptr) {
    delete[] * content;
    *content = nullptr;
  }
  return qcx::kQcxOk;
}

// The last argument is unnamed and ignored, so no value passed there changes the decoding.
QCX_API int QCX_DecodeBuffer(void* instance, const unsigned char* buffer, int width, int height, int stride,
                             int pixelFormat, const char* /*templateName*/) {
  return Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    return self == nullptr ? qcx::kQcxErrInvalidArgument : self->DecodeBuffer(buffer, width, height, stride, pixelFormat);
  });
}

QCX_API int QCX_DecodeFile(void* instance, const char* fileName, const char* /*templateName*/) {
  return Guarded([&] {
    ReaderInstanceImpl* self = ReaderInstanceImpl::FromHandle(instance);
    return self == nullptr ? qcx::kQcxErrInvalidArgument : self->DecodeFile(fileName);
  });
}

// Needs no instance, and uses the same lookup that fills the message buffers above, so a code
// gives the same text either way.
QCX_API const char* QCX_GetErrorString(int errorCode) { return qcx::ReaderErrorMessage(errorCode); }

QCX_API const char* QCX_GetVersion() { return qcx::kQcxVersion; }

}  // extern "C"
