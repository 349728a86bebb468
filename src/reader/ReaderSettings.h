// The reader's settings: the record of QCX_GetRuntimeSettings, the current
// image parameter's name, and one per-format record per group-1 format bit;
// read from and written as JSON settings texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/QcxReaderAbi.h"

namespace quenvale {
namespace qcx {

// One per-format record in its editable form.
struct FormatSpecState {
  std::string name;
  uint32_t formatId = 0;            // one group-1 bit
  int32_t barcodeFormatIds_2 = 0;
  int32_t mirrorMode = 1;           // MM_NORMAL
  int32_t minQuietZoneWidth = 4;    // modules
  int32_t requireStartStopChars = 1;
  int32_t minResultConfidence = 30;
  int32_t msiCodeCheckDigitCalculation = 2;  // MSICCDC_MOD_10
  std::vector<ReaderIntRange> textLengthRanges;   // empty: any length
  std::vector<ReaderIntRange> bytesLengthRanges;
};

// Limits on settings texts: a text longer than this, or nested deeper, is
// refused before it is parsed.
constexpr size_t kMaxSettingsTextBytes = 1u << 20;
constexpr int kMaxSettingsDepth = 24;
// Longest name the settings keep.
constexpr size_t kMaxSettingsNameBytes = 255;

class ReaderSettings {
 public:
  ReaderSettings();

  // Applies a settings text: keys present replace current values, absent
  // keys are kept. On failure nothing changes, *message says why and the
  // result is one of -10030..-10038 (or -10002 for a null text).
  int ApplyJson(const char* text, std::string* message);

  // Validates and applies a settings record; -10038 and nothing changes
  // when a field is out of range.
  int ApplyRecord(const ReaderSettingsRecord& record, std::string* message);

  const ReaderSettingsRecord& Record() const { return record_; }
  const std::vector<FormatSpecState>& FormatSpecs() const { return formatSpecs_; }
  const std::string& ImageParameterName() const { return imageParameterName_; }

  // The complete settings as one JSON text under the given image-parameter
  // name, in a form ApplyJson accepts.
  std::string ToJson(const std::string& name) const;

  // Fills the memory format that callers read through the instance: the
  // record, the per-format records and the result order modes. The lists
  // point into this object and stay valid until its next change.
  void Publish(ReaderRuntimeSettings* out);

 private:
  friend class SettingsTextReader;

  ReaderSettingsRecord record_;
  std::string imageParameterName_;
  std::vector<std::string> formatSpecificationNames_;
  std::vector<FormatSpecState> formatSpecs_;  // in bit order
  std::vector<FormatSpecification> publishedSpecs_;
  std::vector<int32_t> publishedOrderModes_;
};

// A record with every default value.
ReaderSettingsRecord DefaultSettingsRecord();

}  // namespace qcx
}  // namespace quenvale
