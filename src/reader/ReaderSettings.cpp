/*
 * Holds a reader's settings and takes changes to them from a JSON text or from a packed record. A
 * text is measured, parsed and then read into a copy of the settings by a one-use reader object; a
 * refusal is thrown from deep inside that reading and becomes a code and a message at the top, so
 * the live settings change as a whole or not at all. A record is checked field by field against
 * the limits the JSON route uses and replaces only the stored record. The settings can be written
 * back as JSON, or published as a plain structure of pointers into this object, which must be
 * published again after a change.
 */
#include "reader/ReaderSettings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "reader/ReaderErrors.h"
#include "reader/ReaderVocabulary.h"

namespace quenvale {
namespace qcx {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Caps on list lengths of a settings text: mode lists hold the record's
// slots; the others only bound the work a hostile text can cause.
constexpr size_t kMaxListEntries = 256;
// Bounds one array of length ranges; a format specification can carry two such arrays, each
// counted on its own.
constexpr size_t kMaxRangeEntries = 64;

// A refusal of a settings text, caught by ApplyJson.
struct SettingsError {
  // Becomes the return value of ApplyJson, while the text below goes to the caller's message.
  int code;
  std::string message;
};

// The mode lists of the record, read and written by offset: the record is
// packed, so its arrays are never bound to references.
using ModeSlots = std::array<int32_t, kReaderModeSlots>;
constexpr size_t kBinarizationSlots = offsetof(ReaderSettingsRecord, binarizationModes);
constexpr size_t kLocalizationSlots = offsetof(ReaderSettingsRecord, localizationModes);
constexpr size_t kPreprocessingSlots = offsetof(ReaderSettingsRecord, imagePreprocessingModes);
constexpr size_t kOrderSlots = offsetof(ReaderSettingsRecord, textResultOrderModes);

// The copy has the size of the whole slot array, so the offset must be one of the four constants
// above; any other would read across neighbouring fields.
ModeSlots GetSlots(const ReaderSettingsRecord& r, size_t offset) {
  ModeSlots slots;
  std::memcpy(slots.data(), reinterpret_cast<const unsigned char*>(&r) + offset, sizeof(slots));
  return slots;
}

void SetSlots(ReaderSettingsRecord* r, size_t offset, const ModeSlots& slots) {
  std::memcpy(reinterpret_cast<unsigned char*>(r) + offset, slots.data(), sizeof(slots));
}

// Because this does not return, code after a failed check can rely on what was checked, such as
// RequireArray handing back a real array.
[[noreturn]] void Fail(int code, const std::string& message) { throw SettingsError{code, message}; }

// Depth of nesting of objects and arrays, outside strings.
int NestingDepth(const char* text, size_t length) {
  // The deepest level seen is kept apart from the current one: {"a":[1]} gives 2 although the
  // count is back at 0 at its end. Unmatched closers can take the count below zero, but the parser
  // refuses such a text anyway.
  int depth = 0, maxDepth = 0;
  bool inString = false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      // An escape takes the next character with it, so \" does not end the string and a bracket
      // inside a string is not counted as nesting.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) maxDepth = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return maxDepth;
}

std::string Quoted(const std::string& key) { return "\"" + key + "\""; }

// Hands back its own argument, so a check can stand inside a call or a loop header; the result
// lives only as long as the value passed in.
const Json& RequireObject(const Json& value, const std::string& key) {
  if (!value.is_object()) Fail(kQcxErrJsonTypeInvalid, "The value of " + Quoted(key) + " must be an object.");
  return value;
}

const Json& RequireArray(const Json& value, const std::string& key, size_t maxEntries) {
  if (!value.is_array()) Fail(kQcxErrJsonTypeInvalid, "The value of " + Quoted(key) + " must be an array.");
  // The count is tested before any entry is looked at, so an overlong array costs no further work.
  if (value.size() > maxEntries)
    Fail(kQcxErrJsonValueInvalid, "The array " + Quoted(key) + " has more than " + std::to_string(maxEntries) +
                                      " entries.");
  return value;
}

std::string RequireString(const Json& value, const std::string& key) {
  if (!value.is_string()) Fail(kQcxErrJsonTypeInvalid, "The value of " + Quoted(key) + " must be a string.");
  return value.get<std::string>();
}

// Both limits must fit in 32 bits, since the range check is what makes the narrowing at the end
// lossless. A number written with a fraction or an exponent, such as 4.0, parses as floating point
// and is refused by type.
int32_t RequireInt(const Json& value, const std::string& key, int64_t minValue, int64_t maxValue) {
  int64_t v = 0;
  // The library reports an unsigned number as an integer too, so the unsigned case has to be
  // excluded here and handled on its own; the parser stores numbers without a minus sign as
  // unsigned.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    v = value.get<int64_t>();
  } else if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    // Values above the signed maximum are clamped before the cast, which would otherwise turn
    // 18446744073709551615 into -1. The clamped value is still above a 32-bit maximum, so the
    // message reports it as out of range.
    v = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(u);
  } else {
    Fail(kQcxErrJsonTypeInvalid, "The value of " + Quoted(key) + " must be an integer.");
  }
  if (v < minValue || v > maxValue)
    Fail(kQcxErrJsonValueInvalid, "The value of " + Quoted(key) + " is out of range [" + std::to_string(minValue) +
                                      ", " + std::to_string(maxValue) + "].");
  return static_cast<int32_t>(v);
}

std::string RequireName(const Json& object, const std::string& section) {
  const auto it = object.find("Name");
  if (it == object.end()) Fail(kQcxErrJsonNameKeyMissing, "The " + section + " has no \"Name\".");
  const std::string name = RequireString(*it, "Name");
  // The length is counted in bytes of UTF-8, so one accented letter can take two of them.
  if (name.empty() || name.size() > kMaxSettingsNameBytes)
    Fail(kQcxErrJsonValueInvalid, "The \"Name\" of the " + section + " must have 1 to " +
                                      std::to_string(kMaxSettingsNameBytes) + " characters.");
  return name;
}

// Names are the only accepted form: a number, even one equal to a table value, is refused by
// RequireString as a wrong type, while an unknown name is a wrong value.
uint32_t RequireNamedValue(const Json& value, const std::string& key, const NamedValueTable& table) {
  const std::string name = RequireString(value, key);
  uint32_t v = 0;
  if (!LookUpValue(table, name, &v)) Fail(kQcxErrJsonValueInvalid, Quoted(name) + " is not a value of " + Quoted(key) + ".");
  return v;
}

// Union of the named values of an array of names.
uint32_t RequireMask(const Json& value, const std::string& key, const NamedValueTable& table) {
  // An empty array gives 0, meaning no bits, and naming a value twice has no further effect.
  uint32_t mask = 0;
  for (const Json& entry : RequireArray(value, key, kMaxListEntries)) mask |= RequireNamedValue(entry, key, table);
  return mask;
}

// Looks at key names only and stops at the first unknown one. Values are left to the caller, so a
// section whose values are not used can still be refused for a misspelt key.
void RequireKnownKeys(const Json& object, const std::string& section, bool (*isKnown)(const std::string&)) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!isKnown(it.key()))
      Fail(kQcxErrJsonKeyInvalid, "The key " + Quoted(it.key()) + " is not valid in " + section + ".");
  }
}

// A mode list: up to eight entries, each a mode name or an object whose
// "Mode" names the mode; the other arguments of an entry are accepted and
// not used. Arguments that would name files or libraries ("FolderPath",
// "LibraryFileName", "LibraryParameters") are ignored like the others.
ModeSlots ReadModeList(const Json& value, const std::string& key, const NamedValueTable& table) {
  // The cap equals the number of slots, which is what keeps modes[n++] below within the array.
  const Json& list = RequireArray(value, key, kReaderModeSlots);
  // Slots beyond the entries given stay 0, so a list replaces the earlier one completely: after
  // ["X"] the other seven slots are unused, whatever they held before.
  ModeSlots modes{};
  size_t n = 0;
  for (const Json& entry : list) {
    if (entry.is_object()) {
      // The argument names are checked even though their values are not used, so a misspelt
      // argument refuses the text.
      RequireKnownKeys(entry, Quoted(key), IsModeArgumentKey);
      const auto mode = entry.find("Mode");
      if (mode == entry.end()) Fail(kQcxErrJsonValueInvalid, "An entry of " + Quoted(key) + " has no \"Mode\".");
      modes[n++] = static_cast<int32_t>(RequireNamedValue(*mode, key, table));
    } else {
      modes[n++] = static_cast<int32_t>(RequireNamedValue(entry, key, table));
    }
  }
  return modes;
}

std::vector<ReaderIntRange> ReadRanges(const Json& value, const std::string& key) {
  std::vector<ReaderIntRange> ranges;
  for (const Json& entry : RequireArray(value, key, kMaxRangeEntries)) {
    RequireObject(entry, key);
    RequireKnownKeys(entry, Quoted(key), IsRangeKey);
    // Either end may be left out: {"MinValue": 5} means 5 to 2147483647, and an empty object
    // covers every length from 0.
    ReaderIntRange range{0, std::numeric_limits<int32_t>::max()};
    if (entry.contains("MinValue")) range.min = RequireInt(entry["MinValue"], "MinValue", 0, std::numeric_limits<int32_t>::max());
    if (entry.contains("MaxValue")) range.max = RequireInt(entry["MaxValue"], "MaxValue", 0, std::numeric_limits<int32_t>::max());
    // Tested after both ends are read, so a lone MaxValue is compared with the default 0. Equal
    // ends are allowed and mean one exact length.
    if (range.max < range.min) Fail(kQcxErrJsonValueInvalid, "A range of " + Quoted(key) + " has MaxValue below MinValue.");
    ranges.push_back(range);
  }
  return ranges;
}

// The group-1 bits that carry a per-format record: every named single bit.
std::vector<uint32_t> FormatBits() {
  std::vector<uint32_t> bits;
  // The shift drops the bit out of the top after bit 31, leaving 0, which ends the loop. The
  // result is in ascending order, and that becomes the order of the format records.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((kBarcodeFormatAll & bit) != 0) bits.push_back(bit);
  }
  return bits;
}

std::string DefaultSpecName(uint32_t bit) {
  const char* name = LookUpName(kBarcodeFormatTable, bit);
  // A table name such as BF_X becomes FS_X; skipping three characters relies on the table's names
  // starting with that prefix.
  return std::string("FS_") + (name != nullptr ? name + 3 : "FORMAT");  // drop the "BF_"
}

bool IsModeListValid(const ModeSlots& slots, const NamedValueTable& table) {
  // Unused slots are looked up like the others, so 0 has to be a known value of the table. A
  // negative slot turns into a large unsigned number for the lookup.
  for (int32_t v : slots) {
    if (!IsKnownValue(table, static_cast<uint32_t>(v))) return false;
  }
  return true;
}

}  // namespace

ReaderSettingsRecord DefaultSettingsRecord() {
  ReaderSettingsRecord r;
  // Clears the reserved fields as well as those set below, so two default records hold the same
  // bytes.
  std::memset(&r, 0, sizeof(r));
  r.terminatePhase = 32;  // TP_BARCODE_RECOGNIZED
  r.timeout = 10000;
  r.maxAlgorithmThreadCount = 4;
  r.expectedBarcodesCount = 0;
  r.barcodeFormatIds = static_cast<int32_t>(kBarcodeFormatAll);
  r.barcodeFormatIds_2 = 0;
  r.pdfRasterDPI = 300;
  r.scaleDownThreshold = 2300;
  // The mode lists go through SetSlots because the fields of a packed record may not be aligned
  // for direct use as arrays.
  SetSlots(&r, kBinarizationSlots, {2, 0, 0, 0, 0, 0, 0, 0});    // BM_LOCAL_BLOCK
  SetSlots(&r, kLocalizationSlots, {2, 16, 4, 8, 0, 0, 0, 0});   // connected blocks, scan, statistics, lines
  SetSlots(&r, kPreprocessingSlots, {2, 0, 0, 0, 0, 0, 0, 0});   // IPM_GENERAL
  SetSlots(&r, kOrderSlots, {1, 2, 4, 0, 0, 0, 0, 0});           // confidence, position, format
  r.resultCoordinateType = 1;  // RCT_PIXEL
  r.deblurLevel = 9;
  r.intermediateResultTypes = 0;
  return r;
}

// Builds one format record for each format bit. Later texts rename and change these records but do
// not add or remove any, so each format keeps exactly one.
ReaderSettings::ReaderSettings() : record_(DefaultSettingsRecord()), imageParameterName_("default") {
  for (uint32_t bit : FormatBits()) {
    FormatSpecState formatState;
    formatState.name = DefaultSpecName(bit);
    formatState.formatId = bit;
    // The name is copied into the list before the record is moved away on the next line; the other
    // order would read a moved-from string. Listing each name here also makes the references valid
    // from the start.
    formatSpecificationNames_.push_back(formatState.name);
    formatSpecs_.push_back(std::move(formatState));
  }
}

// Reads one settings text into a copy of the settings.
class SettingsTextReader {
 public:
  // Writes straight into the target while reading, so a refusal halfway leaves it partly changed.
  // ApplyJson therefore passes a copy and drops it on failure.
  explicit SettingsTextReader(ReaderSettings* target) : s_(*target) {}

  // The parsed object keeps its keys sorted, not in the order of the text. Format specifications
  // are thus read before image parameters, and ImageParameterContentArray after ImageParameter,
  // whose values it overrides where both give them.
  void ReadRoot(const Json& root) {
    if (!root.is_object()) Fail(kQcxErrJsonTypeInvalid, "The settings text must be a JSON object.");
    for (auto it = root.begin(); it != root.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      if (key == "Version" || key == "version") {
        // The version has to be a string, but its content is not compared with anything.
        RequireString(value, key);
      } else if (key == "ImageParameter") {
        ReadImageParameter(RequireObject(value, key));
      } else if (key == "ImageParameterContentArray") {
        // Entries are applied in order to the same single image parameter: a later entry overrides
        // the keys it gives, and its name is the one that stays.
        for (const Json& entry : RequireArray(value, key, kMaxListEntries)) ReadImageParameter(RequireObject(entry, key));
      } else if (key == "FormatSpecification") {
        ReadFormatSpecification(RequireObject(value, key));
      } else if (key == "FormatSpecificationArray") {
        for (const Json& entry : RequireArray(value, key, kMaxListEntries)) ReadFormatSpecification(RequireObject(entry, key));
      } else if (key == "RegionDefinition") {
        // Region definitions are checked for their keys and then dropped; nothing of them reaches
        // the settings.
        RequireKnownKeys(RequireObject(value, key), Quoted(key), IsRegionDefinitionKey);
      } else if (key == "RegionDefinitionArray") {
        for (const Json& entry : RequireArray(value, key, kMaxListEntries))
          RequireKnownKeys(RequireObject(entry, key), Quoted(key), IsRegionDefinitionKey);
      } else if (key == "GlobalParameter") {
        RequireKnownKeys(RequireObject(value, key), Quoted(key), IsGlobalParameterKey);
      } else if (IsTemplateRootKey(key)) {
        // "ImageParameterFileArray" names files and the older template forms
        // are not read: a settings text never makes the reader open anything.
      } else {
        Fail(kQcxErrJsonKeyInvalid, "The key " + Quoted(key) + " is not valid at the top of the settings text.");
      }
    }
  }

  // The image parameter names the records in use. When this text renamed
  // records without naming them itself, the names follow the records.
  void FinishNames() {
    // Without this step, renaming a record would leave the old name in the list and
    // CheckReferences would refuse a text that did nothing else.
    if (specsChanged_ && !namesGiven_) {
      std::vector<std::string> names;
      for (const FormatSpecState& formatState : s_.formatSpecs_) {
        // One specification can cover many formats, so its name sits on several records and is
        // listed once, at its first place in record order.
        if (std::find(names.begin(), names.end(), formatState.name) == names.end()) names.push_back(formatState.name);
      }
      s_.formatSpecificationNames_ = std::move(names);
    }
    // Runs last because a name is only final when every specification has been applied.
    CheckReferences();
  }

 private:
  // Every referenced format specification name must exist.
  void CheckReferences() const {
    // An empty list passes. A name can also vanish within one text: if "A" covers some formats and
    // a later "B" covers the same ones, no record is called "A" any more and a list naming it is
    // refused.
    for (const std::string& name : s_.formatSpecificationNames_) {
      bool found = false;
      for (const FormatSpecState& formatState : s_.formatSpecs_) found = found || formatState.name == name;
      if (!found) Fail(kQcxErrJsonNameReferenceInvalid, "The format specification " + Quoted(name) + " is not defined.");
    }
  }

  void ReadImageParameter(const Json& ip) {
    // Comes before the loop so that the loop may skip a key it does not handle, knowing that the
    // key is at least a valid one.
    RequireKnownKeys(ip, "\"ImageParameter\"", IsImageParameterKey);
    s_.imageParameterName_ = RequireName(ip, "ImageParameter");
    ReaderSettingsRecord& r = s_.record_;
    // Keys that the text leaves out keep the value the settings already had, so a text can change
    // a single field. The limits used here are repeated in ApplyRecord and have to be changed in
    // both.
    for (auto it = ip.begin(); it != ip.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      if (key == "Timeout") r.timeout = RequireInt(v, key, 0, std::numeric_limits<int32_t>::max());
      else if (key == "MaxAlgorithmThreadCount") r.maxAlgorithmThreadCount = RequireInt(v, key, 1, 64);
      else if (key == "ExpectedBarcodesCount") r.expectedBarcodesCount = RequireInt(v, key, 0, std::numeric_limits<int32_t>::max());
      else if (key == "BarcodeFormatIds") r.barcodeFormatIds = static_cast<int32_t>(RequireMask(v, key, kBarcodeFormatTable));
      else if (key == "BarcodeFormatIds_2") r.barcodeFormatIds_2 = static_cast<int32_t>(RequireMask(v, key, kBarcodeFormat2Table));
      else if (key == "PDFRasterDPI") r.pdfRasterDPI = RequireInt(v, key, 100, 600);
      else if (key == "ScaleDownThreshold") r.scaleDownThreshold = RequireInt(v, key, 512, std::numeric_limits<int32_t>::max());
      else if (key == "BinarizationModes") SetSlots(&r, kBinarizationSlots, ReadModeList(v, key, kBinarizationModeTable));
      else if (key == "LocalizationModes") SetSlots(&r, kLocalizationSlots, ReadModeList(v, key, kLocalizationModeTable));
      else if (key == "ImagePreprocessingModes") SetSlots(&r, kPreprocessingSlots, ReadModeList(v, key, kImagePreprocessingModeTable));
      else if (key == "TextResultOrderModes") SetSlots(&r, kOrderSlots, ReadModeList(v, key, kTextResultOrderModeTable));
      else if (key == "IntermediateResultTypes") r.intermediateResultTypes = static_cast<int32_t>(RequireMask(v, key, kIntermediateResultTypeTable));
      else if (key == "TerminatePhase") r.terminatePhase = static_cast<int32_t>(RequireNamedValue(v, key, kTerminatePhaseTable));
      else if (key == "ResultCoordinateType") r.resultCoordinateType = static_cast<int32_t>(RequireNamedValue(v, key, kResultCoordinateTypeTable));
      else if (key == "DeblurLevel") r.deblurLevel = RequireInt(v, key, 0, 9);
      else if (key == "FormatSpecificationNameArray") {
        // The names are gathered first and replace the old list together. Whether they exist is
        // left to FinishNames.
        std::vector<std::string> names;
        for (const Json& entry : RequireArray(v, key, kMaxListEntries)) names.push_back(RequireString(entry, key));
        s_.formatSpecificationNames_ = std::move(names);
        // Set for an empty array too, so an explicitly empty list stays empty and is not refilled
        // from the records.
        namesGiven_ = true;
      }
      // Every other image-parameter key, "IntermediateResultSavingMode"
      // (which would name a folder) among them, is accepted and not used.
    }
  }

  void ReadFormatSpecification(const Json& fs) {
    RequireKnownKeys(fs, "\"FormatSpecification\"", IsFormatSpecificationKey);
    const std::string name = RequireName(fs, "FormatSpecification");
    // A specification without BarcodeFormatIds applies to every format record, renaming them all.
    // One with an empty array has mask 0 and changes none.
    uint32_t mask = kBarcodeFormatAll;
    if (fs.contains("BarcodeFormatIds")) mask = RequireMask(fs["BarcodeFormatIds"], "BarcodeFormatIds", kBarcodeFormatTable);
    // Read every value once, then apply it to each record the mask names.
    FormatSpecState given;
    // The flags tell a value that was given from a default in the temporary record; without them,
    // a specification giving only a confidence would reset the ranges and modes of the records it
    // touches.
    const bool hasFormat2 = fs.contains("BarcodeFormatIds_2");
    if (hasFormat2) given.barcodeFormatIds_2 = static_cast<int32_t>(RequireMask(fs["BarcodeFormatIds_2"], "BarcodeFormatIds_2", kBarcodeFormat2Table));
    const bool hasConfidence = fs.contains("MinResultConfidence");
    if (hasConfidence) given.minResultConfidence = RequireInt(fs["MinResultConfidence"], "MinResultConfidence", 0, 100);
    const bool hasText = fs.contains("BarcodeTextLengthRangeArray");
    if (hasText) given.textLengthRanges = ReadRanges(fs["BarcodeTextLengthRangeArray"], "BarcodeTextLengthRangeArray");
    const bool hasBytes = fs.contains("BarcodeBytesLengthRangeArray");
    if (hasBytes) given.bytesLengthRanges = ReadRanges(fs["BarcodeBytesLengthRangeArray"], "BarcodeBytesLengthRangeArray");
    const bool hasMsi = fs.contains("MSICodeCheckDigitCalculation");
    if (hasMsi) given.msiCodeCheckDigitCalculation = static_cast<int32_t>(RequireNamedValue(fs["MSICodeCheckDigitCalculation"], "MSICodeCheckDigitCalculation", kMsiCheckDigitTable));
    const bool hasMirror = fs.contains("MirrorMode");
    if (hasMirror) given.mirrorMode = static_cast<int32_t>(RequireNamedValue(fs["MirrorMode"], "MirrorMode", kMirrorModeTable));
    const bool hasQuiet = fs.contains("MinQuietZoneWidth");
    if (hasQuiet) given.minQuietZoneWidth = RequireInt(fs["MinQuietZoneWidth"], "MinQuietZoneWidth", 0, std::numeric_limits<int32_t>::max());
    const bool hasStartStop = fs.contains("RequireStartStopChars");
    if (hasStartStop) given.requireStartStopChars = RequireInt(fs["RequireStartStopChars"], "RequireStartStopChars", 0, 1);

    specsChanged_ = true;
    for (FormatSpecState& formatState : s_.formatSpecs_) {
      // A record carries a single format bit, so one common bit decides. With mask 6, the records
      // for bits 2 and 4 are changed and the one for bit 1 is left alone.
      if ((formatState.formatId & mask) == 0) continue;
      // The name is replaced whenever the mask matches, unlike the values below, because it is
      // required in each specification.
      formatState.name = name;
      if (hasFormat2) formatState.barcodeFormatIds_2 = given.barcodeFormatIds_2;
      if (hasConfidence) formatState.minResultConfidence = given.minResultConfidence;
      if (hasText) formatState.textLengthRanges = given.textLengthRanges;
      if (hasBytes) formatState.bytesLengthRanges = given.bytesLengthRanges;
      if (hasMsi) formatState.msiCodeCheckDigitCalculation = given.msiCodeCheckDigitCalculation;
      if (hasMirror) formatState.mirrorMode = given.mirrorMode;
      if (hasQuiet) formatState.minQuietZoneWidth = given.minQuietZoneWidth;
      if (hasStartStop) formatState.requireStartStopChars = given.requireStartStopChars;
    }
  }

  ReaderSettings& s_;
  bool specsChanged_ = false;
  bool namesGiven_ = false;
};

// The message pointer is written on every path, success included, so it must not be null. A
// refused text leaves the settings as they were.
int ReaderSettings::ApplyJson(const char* text, std::string* message) {
  if (text == nullptr) {
    *message = ReaderErrorMessage(kQcxErrInvalidArgument);
    return kQcxErrInvalidArgument;
  }
  // The text must end in a zero byte. Its length is limited before the nesting scan, which bounds
  // that scan as well as the parse.
  const size_t length = std::strlen(text);
  if (length > kMaxSettingsTextBytes) {
    *message = "The settings text is longer than " + std::to_string(kMaxSettingsTextBytes) + " bytes.";
    return kQcxErrJsonParseFailed;
  }
  // Counted on the raw text, so an overly nested one is refused before a tree is built from it.
  if (NestingDepth(text, length) > kMaxSettingsDepth) {
    *message = "The settings text is nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels.";
    return kQcxErrJsonParseFailed;
  }
  // The last argument turns parser exceptions off; a syntax error comes back as a discarded value,
  // tested next.
  const Json root = Json::parse(text, text + length, nullptr, false);
  if (root.is_discarded()) {
    *message = ReaderErrorMessage(kQcxErrJsonParseFailed);
    return kQcxErrJsonParseFailed;
  }
  // All reading goes into this copy, which starts from the present settings, so successive texts
  // build on each other.
  ReaderSettings next = *this;
  try {
    SettingsTextReader reader(&next);
    reader.ReadRoot(root);
    reader.FinishNames();
  } catch (const SettingsError& e) {
    *message = e.message;
    return e.code;
  }
  // Reached only when the whole text was accepted. Replacing the format records frees the strings
  // and ranges that an earlier Publish pointed to, so Publish has to be called again before that
  // structure is used.
  record_ = next.record_;
  imageParameterName_ = std::move(next.imageParameterName_);
  formatSpecificationNames_ = std::move(next.formatSpecificationNames_);
  formatSpecs_ = std::move(next.formatSpecs_);
  *message = ReaderErrorMessage(kQcxOk);
  return kQcxOk;
}

// Changes the record alone: the format records and their names stay, and a published structure
// keeps showing the old record until the next Publish.
int ReaderSettings::ApplyRecord(const ReaderSettingsRecord& in, std::string* message) {
  struct Check {
    bool ok;
    const char* field;
  };
  // The masks are compared as unsigned so that the top bit is an ordinary bit and not a sign.
  const uint32_t format1 = static_cast<uint32_t>(in.barcodeFormatIds);
  const uint32_t format2 = static_cast<uint32_t>(in.barcodeFormatIds_2);
  // All conditions are worked out first, and the loop then reports the first failing one in this
  // order. A mask passes when it has no bit outside the known ones: with known bits 7, a mask of 5
  // passes and 9 fails because of bit 8.
  const Check checks[] = {
      {IsKnownValue(kTerminatePhaseTable, static_cast<uint32_t>(in.terminatePhase)), "terminatePhase"},
      {in.timeout >= 0, "timeout"},
      {in.maxAlgorithmThreadCount >= 1 && in.maxAlgorithmThreadCount <= 64, "maxAlgorithmThreadCount"},
      {in.expectedBarcodesCount >= 0, "expectedBarcodesCount"},
      {(format1 & ~kBarcodeFormatAll) == 0, "barcodeFormatIds"},
      {(format2 & ~AllValuesMask(kBarcodeFormat2Table)) == 0, "barcodeFormatIds_2"},
      {in.pdfRasterDPI >= 100 && in.pdfRasterDPI <= 600, "pdfRasterDPI"},
      {in.scaleDownThreshold >= 512, "scaleDownThreshold"},
      {IsModeListValid(GetSlots(in, kBinarizationSlots), kBinarizationModeTable), "binarizationModes"},
      {IsModeListValid(GetSlots(in, kLocalizationSlots), kLocalizationModeTable), "localizationModes"},
      {IsModeListValid(GetSlots(in, kPreprocessingSlots), kImagePreprocessingModeTable), "imagePreprocessingModes"},
      {IsModeListValid(GetSlots(in, kOrderSlots), kTextResultOrderModeTable), "textResultOrderModes"},
      {IsKnownValue(kResultCoordinateTypeTable, static_cast<uint32_t>(in.resultCoordinateType)), "resultCoordinateType"},
      {in.deblurLevel >= 0 && in.deblurLevel <= 9, "deblurLevel"},
      {(static_cast<uint32_t>(in.intermediateResultTypes) & ~AllValuesMask(kIntermediateResultTypeTable)) == 0,
       "intermediateResultTypes"},
  };
  for (const Check& c : checks) {
    if (!c.ok) {
      *message = std::string("The settings field ") + c.field + " is invalid or out of range.";
      return kQcxErrParameterValueInvalid;
    }
  }
  // The reserved bytes are cleared in a copy because the input is const; whatever the caller left
  // in them is not kept.
  ReaderSettingsRecord r = in;
  std::memset(r.reserved1, 0, sizeof(r.reserved1));
  std::memset(r.reserved2, 0, sizeof(r.reserved2));
  record_ = r;
  *message = ReaderErrorMessage(kQcxOk);
  return kQcxOk;
}

namespace {

OrderedJson NamesJson(const std::vector<std::string>& names) {
  // Starting from an explicit array makes an empty list print as [], where a default value would
  // print as null and fail RequireArray when read back.
  OrderedJson list = OrderedJson::array();
  for (const std::string& n : names) list.push_back(n);
  return list;
}

// Slots up to the last used one; an unused slot in between as "*_SKIP".
OrderedJson ModeListJson(const ModeSlots& slots, const NamedValueTable& table) {
  // Stays -1 when every slot is 0, giving an empty array. For slots 2, 0, 4, 0 and on, the last
  // used index is 2 and three entries are written, so the gap keeps its position when the list is
  // read back.
  int last = -1;
  for (int i = 0; i < kReaderModeSlots; ++i) {
    if (slots[i] != 0) last = i;
  }
  OrderedJson list = OrderedJson::array();
  for (int i = 0; i <= last; ++i) {
    const char* name = LookUpName(table, static_cast<uint32_t>(slots[i]));
    list.push_back(OrderedJson{{"Mode", name != nullptr ? name : ""}});
  }
  return list;
}

OrderedJson RangesJson(const std::vector<ReaderIntRange>& ranges) {
  OrderedJson list = OrderedJson::array();
  for (const ReaderIntRange& r : ranges) list.push_back(OrderedJson{{"MinValue", r.min}, {"MaxValue", r.max}});
  return list;
}

// The fallback keeps a value without a name in the table from printing as null; the number itself
// is then not shown.
const char* NameOr(const NamedValueTable& table, int32_t value, const char* fallback) {
  const char* name = LookUpName(table, static_cast<uint32_t>(value));
  return name != nullptr ? name : fallback;
}

}  // namespace

// The name written is the argument, not the stored image parameter name, so settings can be saved
// under another name without changing them. The ordered JSON type keeps the keys in the order of
// assignment.
std::string ReaderSettings::ToJson(const std::string& name) const {
  const ReaderSettingsRecord& r = record_;
  OrderedJson ip;
  ip["Name"] = name;
  ip["TerminatePhase"] = NameOr(kTerminatePhaseTable, r.terminatePhase, "TP_BARCODE_RECOGNIZED");
  ip["Timeout"] = r.timeout;
  ip["MaxAlgorithmThreadCount"] = r.maxAlgorithmThreadCount;
  ip["ExpectedBarcodesCount"] = r.expectedBarcodesCount;
  ip["BarcodeFormatIds"] = NamesJson(FormatMaskToNames(static_cast<uint32_t>(r.barcodeFormatIds)));
  ip["BarcodeFormatIds_2"] = NamesJson(Format2MaskToNames(static_cast<uint32_t>(r.barcodeFormatIds_2)));
  ip["PDFRasterDPI"] = r.pdfRasterDPI;
  ip["ScaleDownThreshold"] = r.scaleDownThreshold;
  ip["BinarizationModes"] = ModeListJson(GetSlots(r, kBinarizationSlots), kBinarizationModeTable);
  ip["LocalizationModes"] = ModeListJson(GetSlots(r, kLocalizationSlots), kLocalizationModeTable);
  ip["ImagePreprocessingModes"] = ModeListJson(GetSlots(r, kPreprocessingSlots), kImagePreprocessingModeTable);
  ip["TextResultOrderModes"] = ModeListJson(GetSlots(r, kOrderSlots), kTextResultOrderModeTable);
  ip["ResultCoordinateType"] = NameOr(kResultCoordinateTypeTable, r.resultCoordinateType, "RCT_PIXEL");
  ip["DeblurLevel"] = r.deblurLevel;
  ip["IntermediateResultTypes"] = NamesJson(ResultTypeMaskToNames(static_cast<uint32_t>(r.intermediateResultTypes)));
  ip["FormatSpecificationNameArray"] = NamesJson(formatSpecificationNames_);

  OrderedJson specs = OrderedJson::array();
  for (const FormatSpecState& s : formatSpecs_) {
    OrderedJson fs;
    fs["Name"] = s.name;
    // A record's format is a single bit, so a single name is written, and reading the text back
    // changes just this record.
    fs["BarcodeFormatIds"] = NamesJson({LookUpName(kBarcodeFormatTable, s.formatId)});
    fs["BarcodeFormatIds_2"] = NamesJson(Format2MaskToNames(static_cast<uint32_t>(s.barcodeFormatIds_2)));
    fs["MinResultConfidence"] = s.minResultConfidence;
    fs["BarcodeTextLengthRangeArray"] = RangesJson(s.textLengthRanges);
    fs["BarcodeBytesLengthRangeArray"] = RangesJson(s.bytesLengthRanges);
    fs["MSICodeCheckDigitCalculation"] = NameOr(kMsiCheckDigitTable, s.msiCodeCheckDigitCalculation, "MSICCDC_MOD_10");
    fs["MirrorMode"] = NameOr(kMirrorModeTable, s.mirrorMode, "MM_NORMAL");
    fs["MinQuietZoneWidth"] = s.minQuietZoneWidth;
    fs["RequireStartStopChars"] = s.requireStartStopChars;
    specs.push_back(std::move(fs));
  }

  OrderedJson root;
  // These three are all keys that ReadRoot accepts at the top of a text.
  root["Version"] = "3.0";
  root["ImageParameter"] = std::move(ip);
  root["FormatSpecificationArray"] = std::move(specs);
  return root.dump();
}

// Fills the output with pointers into this object and not with copies. They hold while the object
// lives and until the next Publish or successful ApplyJson.
void ReaderSettings::Publish(ReaderRuntimeSettings* out) {
  publishedSpecs_.assign(formatSpecs_.size(), FormatSpecification{});
  for (size_t i = 0; i < formatSpecs_.size(); ++i) {
    // A reference is needed here: the name and range pointers taken below must point into the
    // stored record, and those of a loop copy would dangle after each turn.
    FormatSpecState& s = formatSpecs_[i];
    FormatSpecification f;
    std::memset(&f, 0, sizeof(f));
    f.name = s.name.c_str();
    f.barcodeFormatIds_2 = s.barcodeFormatIds_2;
    f.mirrorMode = s.mirrorMode;
    f.minQuietZoneWidth = s.minQuietZoneWidth;
    f.requireStartStopChars = s.requireStartStopChars;
    // An empty list is published as null pointers, since data() of an empty vector may be some
    // other address.
    ReaderIntRange* text = s.textLengthRanges.empty() ? nullptr : s.textLengthRanges.data();
    ReaderIntRange* bytes = s.bytesLengthRanges.empty() ? nullptr : s.bytesLengthRanges.data();
    // Start, end and end again: two ranges give start, start + 2 and start + 2. The second and
    // third pointers are equal, so no spare room is shown behind the entries.
    f.barcodeTextLengthRanges = {text, text + s.textLengthRanges.size(), text + s.textLengthRanges.size()};
    f.barcodeBytesLengthRanges = {bytes, bytes + s.bytesLengthRanges.size(), bytes + s.bytesLengthRanges.size()};
    f.formatId = static_cast<int32_t>(s.formatId);
    f.minResultConfidence = s.minResultConfidence;
    f.msiCodeCheckDigitCalculation = s.msiCodeCheckDigitCalculation;
    // A format missing from the record's mask keeps its entry and is only marked, so the published
    // array has one entry per format record whichever formats are on.
    f.formatExcluded = (static_cast<uint32_t>(record_.barcodeFormatIds) & s.formatId) == 0 ? 1 : 0;
    publishedSpecs_[i] = f;
  }
  publishedOrderModes_.clear();
  for (int32_t mode : GetSlots(record_, kOrderSlots)) {
    // Unused slots are left out and the order of the rest is kept: the default 1, 2, 4 and five
    // zeros gives three entries, while the record copied below still holds all eight slots.
    if (mode != 0) publishedOrderModes_.push_back(mode);
  }

  std::memset(out, 0, sizeof(*out));
  out->record = record_;
  // Taken only after both arrays are filled, because resizing or appending could move their
  // storage and leave earlier pointers behind.
  FormatSpecification* specs = publishedSpecs_.empty() ? nullptr : publishedSpecs_.data();
  out->formatSpecifications = {specs, specs + publishedSpecs_.size(), specs + publishedSpecs_.size()};
  int32_t* modes = publishedOrderModes_.empty() ? nullptr : publishedOrderModes_.data();
  out->textResultOrderModes = {modes, modes + publishedOrderModes_.size(), modes + publishedOrderModes_.size()};
}

}  // namespace qcx
}  // namespace quenvale
