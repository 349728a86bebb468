/*
 * Ties one reader's settings, decode and results to the records that callers read through its
 * handle. A settings change goes to the settings object first and is published to the runtime
 * record only if it was accepted. A decode clears the old results, checks its input, derives a
 * request from the current settings, analyses the frame into a buffer kept between calls and
 * publishes the outcome. Decoding a file ends in the same path as decoding a buffer.
 */
#include "reader/ReaderInstance.h"

#include <cstring>

#include "reader/ReaderDecode.h"
#include "reader/ReaderErrors.h"

namespace quenvale {
namespace qcx {

ReaderInstanceImpl::ReaderInstanceImpl() {
  std::memset(&abi_, 0, sizeof(abi_));
  std::memset(&core_, 0, sizeof(core_));
  std::memset(&runtime_, 0, sizeof(runtime_));
  abi_.core = &core_;
  // The records point at each other and back to this object, so its address must not change while
  // a handle is in use.
  core_.readerPrivate = this;
  core_.runtimeSettings = &runtime_;
  PublishSettings();
}

ReaderInstanceImpl* ReaderInstanceImpl::FromHandle(void* handle) {
  if (handle == nullptr) return nullptr;
  ReaderCore* core = static_cast<ReaderInstance*>(handle)->core;
  return core == nullptr ? nullptr : static_cast<ReaderInstanceImpl*>(core->readerPrivate);
}

void ReaderInstanceImpl::PublishSettings() { settings_.Publish(&runtime_); }

int ReaderInstanceImpl::InitRuntimeSettingsWithString(const char* text, int conflictMode, char* errorBuffer,
                                                      int errorBufferLength) {
  std::string message;
  int result = kQcxOk;
  if (conflictMode != kQcxConflictModeIgnore && conflictMode != kQcxConflictModeOverwrite) {
    result = kQcxErrInvalidArgument;
    message = "The conflict mode must be 1 or 2.";
  } else {
    result = settings_.ApplyJson(text, &message);
  }
  // A rejected text leaves the published record as it was, while the message is copied out
  // whatever the result.
  if (result == kQcxOk) PublishSettings();
  CopyMessage(message, errorBuffer, errorBufferLength);
  return result;
}

int ReaderInstanceImpl::GetRuntimeSettings(ReaderSettingsRecord* record) const {
  if (record == nullptr) return kQcxErrInvalidArgument;
  *record = settings_.Record();
  return kQcxOk;
}

int ReaderInstanceImpl::UpdateRuntimeSettings(const ReaderSettingsRecord& record, char* errorBuffer,
                                              int errorBufferLength) {
  std::string message;
  const int result = settings_.ApplyRecord(record, &message);
  if (result == kQcxOk) PublishSettings();
  CopyMessage(message, errorBuffer, errorBufferLength);
  return result;
}

int ReaderInstanceImpl::OutputSettingsToString(char** text, const char* name) const {
  if (text == nullptr || name == nullptr) return kQcxErrInvalidArgument;
  const std::string json = settings_.ToJson(name);
  // The caller owns this array, which needs delete[]; the extra byte takes the terminator.
  char* out = new char[json.size() + 1];
  std::memcpy(out, json.c_str(), json.size() + 1);
  *text = out;
  return kQcxOk;
}

int ReaderInstanceImpl::DecodeBuffer(const unsigned char* buffer, int width, int height, int stride,
                                     int pixelFormat) {
  // Clearing comes before the checks so that a refused call does not leave the previous frame's
  // results on show.
  arena_.Clear(&abi_);
  if (buffer == nullptr || !IsDecodableFrameSize(width, height)) return kQcxErrInvalidArgument;
  if (pixelFormat != kQcxPixelFormatGrey && pixelFormat != kQcxPixelFormatBgr) return kQcxErrPixelFormatNotSupported;
  const int channels = pixelFormat == kQcxPixelFormatGrey ? 1 : 3;
  // The product is taken in 64 bits so that a large width cannot overflow it. A BGR row of 100
  // pixels needs 300 bytes: a stride of 299 is refused, 300 passes.
  if (int64_t{stride} < int64_t{width} * channels) return kQcxErrInvalidArgument;

  const FrameRequest request = MakeFrameRequest(settings_.Record());
  AnalyseFrame(buffer, width, height, stride, pixelFormat, request, &frame_, &zoneDecoder_, &stepTimes_, &workspace_);
  arena_.Publish(&frame_, request.resultTypes, &abi_);
  return kQcxOk;
}

int ReaderInstanceImpl::DecodeFile(const char* path) {
  arena_.Clear(&abi_);
  if (path == nullptr) return kQcxErrInvalidArgument;
  cv::Mat bgr;
  const int loaded = LoadFrameFile(path, &bgr);
  if (loaded != kQcxOk) return loaded;
  if (bgr.empty() || bgr.type() != CV_8UC3) return kQcxErrImageReadFailed;
  // The step is passed as the stride because rows may be padded. The local image outlives the
  // call, and the analysis copies its pixels.
  return DecodeBuffer(bgr.data, bgr.cols, bgr.rows, static_cast<int>(bgr.step), kQcxPixelFormatBgr);
}

}  // namespace qcx
}  // namespace quenvale
