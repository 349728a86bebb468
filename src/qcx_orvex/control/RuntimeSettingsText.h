// Text forms of the runtime settings: splitting a caller's settings text into
// the engine's own keys, the format keys and the reader's parameters; scanning
// the engine's keys back out of a stored text; writing settings as text; the
// format-name tables; the reader version check.
//
// These are plain-value helpers: they know nothing of the engine, which owns
// the stored texts and applies the values (inner_settings.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct QOX_RuntimeSettings;

namespace quenvale {

// The 18 keys in key-index order; the index decides the code of an invalid value.
inline constexpr std::array<const char*, 18> RuntimeSettingKeys = {
    "FunctionalMode",          "PreviewImgScaleRatio",   "ResultImgScaleRatio",
    "StitchingAccuracyLevel",  "IfExistDuplicateCode",   "MaxThreadNumber",
    "FrameBufferSize",         "MaxMemorySize",          "InputSourceMode",
    "ScanPathMode",            "PreviousFrameOverlapRegion", "NextFrameOverlapRegion",
    "BarcodeFormatIds",        "BarcodeFormatIds_2",     "VistaImgValid",
    "IfAllowImgSegmentation",  "PreviewImgCoverage",     "StandardLineMode"};

enum RuntimeSettingKey : int {
  kKeyFunctionalMode = 0,
  kKeyPreviewImgScaleRatio = 1,
  kKeyResultImgScaleRatio = 2,
  kKeyStitchingAccuracyLevel = 3,
  kKeyIfExistDuplicateCode = 4,
  kKeyMaxThreadNumber = 5,
  kKeyFrameBufferSize = 6,
  kKeyMaxMemorySize = 7,
  kKeyInputSourceMode = 8,
  kKeyScanPathMode = 9,
  kKeyPreviousFrameOverlapRegion = 10,
  kKeyNextFrameOverlapRegion = 11,
  kKeyBarcodeFormatIds = 12,
  kKeyBarcodeFormatIds2 = 13,
  kKeyVistaImgValid = 14,
  kKeyIfAllowImgSegmentation = 15,
  kKeyPreviewImgCoverage = 16,
  kKeyStandardLineMode = 17,
};

// Index of a key that equals one of the 18 exactly, else -1.
int FindRuntimeSettingKey(std::string_view word);

// Code of an invalid value of the key; 0 for the keys that have none.
int InvalidValueCode(int keyIndex);

// Reader parameters used when the caller gave neither parameters nor formats.
extern const char* const kBaseReaderTemplate;
// Reader text stored when the caller's settings text is null.
extern const char* const kDefaultReaderText;
// Oldest reader the engine works with.
extern const char* const kMinimumReaderVersion;

// A caller's settings text taken apart. The engine keeps `settings` and
// `formats` only when they got an entry, so a text of format keys alone
// leaves the stored engine settings as they were.
struct SplitSettingsText {
  std::string settings;        // "{...}" of the 16 engine keys; empty when none was given
  std::string formats;         // the reader's ImageParameter of keys 12 and 13; empty when none
  std::string readerTemplate;  // the caller's text without any of the 18 keys
};
SplitSettingsText SplitRuntimeSettingsText(const char* text);

// One entry of a stored settings text, handed to the engine to apply.
struct SettingsEntry {
  int keyIndex = -1;
  std::string value;                 // value text without quotes, blanks included
  std::vector<std::string> elements; // array elements, when the value is an array
  bool isArray = false;
};

// Scans a stored settings text entry by entry and hands every entry to
// `apply`, which returns 0 to go on or a code that stops the scan. Returns 0,
// -10217 for a text that is neither an object nor blank or that names an
// unknown key, or the first code `apply` returned. `normalised` receives the
// scanned text (up to the point where the scan ended).
int ScanRuntimeSettingsText(std::string_view text,
                            const std::function<int(const SettingsEntry&)>& apply,
                            std::string* normalised);

// Value conversions of the scanner: locale-free, range-checked, never NaN.
// Leading blanks are skipped for integers; trailing blanks and line feeds
// (which the settings output writes) are skipped for both.
bool ParseSettingInt(std::string_view value, int32_t* out);
bool ParseSettingFloat(std::string_view value, float* out);
// "true" gives 1, "false" 0 (the words exactly, no leading blank), else an integer.
bool ParseSettingFlagOrInt(std::string_view value, int32_t* out);

// The settings record as text (without the closing brace; the callers append
// what they need).
std::string SettingsRecordToJson(const QOX_RuntimeSettings& record);

std::vector<const char*> FormatIdsToNames(uint32_t mask);
std::vector<const char*> FormatIds2ToNames(uint32_t mask);

// The reader's copy of a settings text: every "QOX_" dropped, and the run of
// commas, blanks and line feeds before every closing brace dropped.
std::string CleanReaderText(std::string_view text);

// True when `version` is not older than the minimum reader version, compared
// as byte strings over the first min(length, 10) bytes.
bool IsReaderVersionSupported(const char* version);

// Copies a message into a caller's buffer: whole with its terminating zero
// when it fits, else cut to the buffer and still terminated inside it. A null
// buffer or a length <= 0 is left alone.
void CopyMessageToBuffer(const char* message, char* buffer, int bufferLength);

}  // namespace quenvale
