// One reader instance: its settings, its result arena and the decode of a
// frame. The handle handed to callers is the address of the ReaderInstance
// record at the start of the memory format; the core object leads back here.
//
// An instance is used by one thread at a time; different instances decode
// concurrently and share only the scratch store their buffers come from
// (ReaderScratchStore.h), which takes a lock.
#pragma once

#include <string>

#include "reader/QcxReaderAbi.h"
#include "reader/ReaderDecode.h"
#include "reader/ReaderResults.h"
#include "reader/ReaderSettings.h"

namespace quenvale {
namespace qcx {

class ReaderInstanceImpl {
 public:
  ReaderInstanceImpl();
  ReaderInstanceImpl(const ReaderInstanceImpl&) = delete;
  ReaderInstanceImpl& operator=(const ReaderInstanceImpl&) = delete;

  // The handle callers hold, and the way back from it (null for null).
  void* Handle() { return &abi_; }
  static ReaderInstanceImpl* FromHandle(void* handle);

  int InitRuntimeSettingsWithString(const char* text, int conflictMode, char* errorBuffer, int errorBufferLength);
  int GetRuntimeSettings(ReaderSettingsRecord* record) const;
  int UpdateRuntimeSettings(const ReaderSettingsRecord& record, char* errorBuffer, int errorBufferLength);
  int OutputSettingsToString(char** text, const char* name) const;

  // Decodes one frame given as rows of pixels; see QCX_DecodeBuffer.
  int DecodeBuffer(const unsigned char* buffer, int width, int height, int stride, int pixelFormat);
  int DecodeFile(const char* path);

  const ReaderSettings& Settings() const { return settings_; }
  // Step times of the last decode, milliseconds of the thread's processor time.
  const FrameStepTimes& LastStepTimes() const { return stepTimes_; }

 private:
  void PublishSettings();

  // Memory format, read by callers.
  ReaderInstance abi_;
  ReaderCore core_;
  ReaderRuntimeSettings runtime_;

  ReaderSettings settings_;
  ResultArena arena_;
  ZoneDecoder zoneDecoder_;
  FrameStepTimes stepTimes_;
  // Kept between decodes for their buffers: a frame of the same size
  // allocates nothing.
  DecodedFrame frame_;
  FrameWorkspace workspace_;
};

}  // namespace qcx
}  // namespace quenvale
