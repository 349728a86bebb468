/*
 * Converts runtime settings between text and values with small hand-written character scanners
 * instead of a JSON library. SplitRuntimeSettingsText cuts a caller's text into three strings;
 * ScanRuntimeSettingsText walks a text of engine keys and gives each entry to a callback, with
 * values still as text that the ParseSetting functions can convert. SettingsRecordToJson goes the
 * other way, turning format masks into names through the bit tables. The functions share constant
 * tables but no mutable state, so no call depends on an earlier one. Key indexes link the parts:
 * they come from FindRuntimeSettingKey and select the code in InvalidValueCode.
 */
#include "qcx_orvex/control/RuntimeSettingsText.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "OrvexStitcher.h"
#include "qcx_orvex/control/BaseReaderTemplate.h"

namespace quenvale {

const char* const kBaseReaderTemplate = kBaseReaderTemplateText;

const char* const kDefaultReaderText =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\","
    "\"LocalizationModes\":[\"LM_LINES\",\"LM_CONNECTED_BLOCKS\"],"
    "\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"],"
    "\"IntermediateResultTypes\":[\"IRT_CONTOUR\",\"IRT_LINE_SEGMENT\",\"IRT_ORIGINAL_IMAGE\","
    "\"IRT_TYPED_BARCODE_ZONE\",\"IRT_PREDETECTED_REGION\"], \"BarcodeFormatIds\":[\"BF_ALL\"]}}";

const char* const kMinimumReaderVersion = "7.3.0.0000";

namespace {

constexpr int kNotAnObject = -10217;
constexpr int kBadOverlapRegion = -10231;
// Sizes both the local copies and the output loop in SettingsRecordToJson, so each overlap region
// is exactly eight int32 values.
constexpr size_t kRegionCoordinates = 8;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  s = TrimTrailingBlanks(s);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool IsFormatKey(int index) { return index == kKeyBarcodeFormatIds || index == kKeyBarcodeFormatIds2; }

// The names are string literals, so the vectors of pointers built from these tables stay valid
// without copying. Table order is the order of the names in the output.
struct NamedBit {
  uint32_t bit;
  const char* name;
};

constexpr NamedBit kOnedNames[] = {
    {0x1, "QOX_BF_CODE_39"},   {0x2, "QOX_BF_CODE_128"},       {0x4, "QOX_BF_CODE_93"},
    {0x8, "QOX_BF_CODABAR"},   {0x10, "QOX_BF_ITF"},           {0x20, "QOX_BF_EAN_13"},
    {0x40, "QOX_BF_EAN_8"},    {0x80, "QOX_BF_UPC_A"},         {0x100, "QOX_BF_UPC_E"},
    {0x200, "QOX_BF_INDUSTRIAL_25"}, {0x400, "QOX_BF_CODE_39_EXTENDED"}};
constexpr NamedBit kDatabarNames[] = {
    {0x800, "QOX_BF_GS1_DATABAR_OMNIDIRECTIONAL"},
    {0x1000, "QOX_BF_GS1_DATABAR_TRUNCATED"},
    {0x2000, "QOX_BF_GS1_DATABAR_STACKED"},
    {0x4000, "QOX_BF_GS1_DATABAR_STACKED_OMNIDIRECTIONAL"},
    {0x8000, "QOX_BF_GS1_DATABAR_EXPANDED"},
    {0x10000, "QOX_BF_GS1_DATABAR_EXPANDED_STACKED"},
    {0x20000, "QOX_BF_GS1_DATABAR_LIMITED"}};
constexpr NamedBit kOtherNames[] = {
    {0x40000, "QOX_BF_PATCHCODE"},   {0x2000000, "QOX_BF_PDF417"},
    {0x4000000, "QOX_BF_QR_CODE"},   {0x8000000, "QOX_BF_DATAMATRIX"},
    {0x10000000, "QOX_BF_AZTEC"},    {0x20000000, "QOX_BF_MAXICODE"},
    {0x40000000, "QOX_BF_MICRO_QR"}, {0x80000, "QOX_BF_MICRO_PDF417"},
    {0x80000000u, "QOX_BF_GS1_COMPOSITE"}};
constexpr NamedBit kPostalNames[] = {
    {0x100000, "QOX_BF2_USPSINTELLIGENTMAIL"}, {0x200000, "QOX_BF2_POSTNET"},
    {0x400000, "QOX_BF2_PLANET"},              {0x800000, "QOX_BF2_AUSTRALIANPOST"},
    {0x1000000, "QOX_BF2_RM4SCC"}};

// Union of the three tables kOnedNames, kDatabarNames and kOtherNames plus bit 0x100000, which
// only kOnedGroup brings in.
constexpr uint32_t kAllFormats = 0xFE1FFFFF;
// Covers the eleven bits of kOnedNames (0x7FF) and 0x100000. A mask of 0x7FF therefore lists
// eleven single names, while 0x1007FF gives the group name.
constexpr uint32_t kOnedGroup = 0x1007FF;
constexpr uint32_t kDatabarGroup = 0x3F800;
constexpr uint32_t kPostalGroup = 0x1F00000;

// Names a group by its group name when every bit is set, else bit by bit.
template <size_t N>
void AppendGroupNames(uint32_t mask, uint32_t group, const char* groupName,
                      const NamedBit (&bits)[N], std::vector<const char*>& names) {
  // The test for group 0 matters: (mask & 0) == 0 holds for every mask, so without it a table that
  // has no group would push its null group name.
  if (group != 0 && (mask & group) == group) {
    names.push_back(groupName);
    return;
  }
  for (const NamedBit& b : bits)
    if (mask & b.bit) names.push_back(b.name);
}

}  // namespace

// Compares whole words and case, so "BarcodeFormatIds" does not match "BarcodeFormatIds_2". The
// position found is used as a RuntimeSettingKey, so the array and the enum must keep the same
// order.
int FindRuntimeSettingKey(std::string_view word) {
  for (size_t i = 0; i < RuntimeSettingKeys.size(); ++i)
    if (word == RuntimeSettingKeys[i]) return static_cast<int>(i);
  return -1;
}

int InvalidValueCode(int keyIndex) {
  // Keys 0 to 9 take consecutive codes downwards from -10218; kKeyStitchingAccuracyLevel (3) gives
  // -10221. Renumbering the enum would change these codes.
  if (keyIndex >= kKeyFunctionalMode && keyIndex <= kKeyScanPathMode) return -10218 - keyIndex;
  switch (keyIndex) {
    case kKeyVistaImgValid: return -10228;
    case kKeyIfAllowImgSegmentation: return -10229;
    case kKeyPreviewImgCoverage: return -10230;
    case kKeyStandardLineMode: return -10235;
    case kKeyPreviousFrameOverlapRegion:
    case kKeyNextFrameOverlapRegion: return kBadOverlapRegion;
    // Reached by the two format keys and by -1, the result of a failed key lookup.
    default: return 0;
  }
}

SplitSettingsText SplitRuntimeSettingsText(const char* text) {
  SplitSettingsText out;
  // Only the reader text is filled for null; settings and formats stay empty. An empty string is
  // different: it leaves all three empty.
  if (text == nullptr) {
    out.readerTemplate = kDefaultReaderText;
    return out;
  }
  const std::string_view t(text);

  // 1. Scan in key mode and value mode, recording every entry of the 18 keys.
  struct Entry {
    size_t start, end;  // key's opening quote .. end character, both included
  };
  std::vector<Entry> entries;
  std::string settings = "{";
  std::string formats;
  // Needed because settings starts as "{" and is never empty, so its size alone would not show
  // whether an engine key was found.
  bool settingsGotEntry = false;
  int braceDepth = 0, bracketDepth = 0;
  bool inValue = false, wordOpen = false;
  int keyIndex = -1;
  size_t wordStart = 0, entryStart = 0;

  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // In value mode quotes and opening braces have no effect; only brackets, commas and closing
    // braces count. Commas inside brackets belong to the value, so a format list stays in one
    // entry.
    if (inValue) {
      if (c == '[') {
        ++bracketDepth;
      } else if (c == ']') {
        --bracketDepth;
      } else if ((c == ',' || c == '}') && bracketDepth <= 0) {
        // Recorded only once its end character is found. A value that runs to the end of the text
        // gives no entry and stays in the reader text.
        entries.push_back({entryStart, i});
        const std::string_view entry = t.substr(entryStart, i - entryStart + 1);
        if (IsFormatKey(keyIndex)) {
          formats.append(entry);
        } else {
          settings.append(entry);
          settingsGotEntry = true;
        }
        inValue = false;
        bracketDepth = 0;
        if (c == '}') {
          // A closing brace can end the value and its object at once, so the depth is adjusted
          // here as well as in key mode.
          if (braceDepth == 0) break;
          --braceDepth;
        }
      }
      continue;
    }
    if (c == '{') {
      ++braceDepth;
      // An opening brace drops a quote left open, so the next quote starts a new word.
      wordOpen = false;
    } else if (c == '"') {
      if (!wordOpen) {
        wordOpen = true;
        wordStart = i;
      } else {
        wordOpen = false;
        // The word lies between the two quotes. Any other word merely closes, which is how the
        // reader's own parameters pass through untouched.
        keyIndex = FindRuntimeSettingKey(t.substr(wordStart + 1, i - wordStart - 1));
        if (keyIndex >= 0) {
          inValue = true;
          entryStart = wordStart;
        }
      }
    } else if (c == '}' && !wordOpen) {
      // A brace with no open object ends the search for keys, but the text after it is still
      // copied to the reader text in step 2.
      if (braceDepth == 0) break;
      --braceDepth;
    }
  }

  // 2. The reader text is the caller's text without the entries; a comma that
  //    ends an entry goes with it, a closing brace stays. Built in one pass:
  //    erasing entry by entry would move the rest of the text each time.
  std::string reader;
  reader.reserve(t.size());
  size_t kept = 0;
  for (const Entry& e : entries) {
    reader.append(t.substr(kept, e.start - kept));
    // For {"X":1,"MaxThreadNumber":4} the entry ends at the brace, which is kept, giving {"X":1,};
    // step 5 then removes the comma, leaving {"X":1}. With the two keys swapped, the entry's own
    // comma goes with it and the result is the same.
    kept = e.end + (t[e.end] == ',' ? 1 : 0);
  }
  reader.append(t.substr(kept));
  if (!entries.empty()) {
    // 3. The engine's own entries as one object.
    if (settingsGotEntry) {
      // Each entry was appended with its end character, so the last one may be a comma.
      // Overwriting it turns {"MaxThreadNumber":4, into a closed object.
      if (settings.back() != '}') settings.back() = '}';
      out.settings = std::move(settings);
    }
    // 4. The format entries as the reader's parameters.
    if (formats.size() > 2) {
      // Only the last end character goes, since the wrapper adds its own braces. The comma between
      // two format entries must stay as their separator.
      if (formats.back() == '}' || formats.back() == ',') formats.pop_back();
      out.formats =
          "{\"ImageParameter\":{\"Name\":\"currentRuntimeSettings\","
          "\"ImagePreprocessingModes\":[\"IPM_GRAY_SMOOTH\"]," +
          formats + "}}";
    }
  }
  // 5. A trailing comma or blank before the last character goes.
  while (reader.size() >= 2 && (reader[reader.size() - 2] == ',' || reader[reader.size() - 2] == ' '))
    reader.erase(reader.size() - 2, 1);
  out.readerTemplate = std::move(reader);
  return out;
}

bool ParseSettingInt(std::string_view value, int32_t* out) {
  value = TrimBlanks(value);
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The end check demands that the whole value was used, so "12abc" and "5.0" are refused. On
  // every failure *out keeps its old value.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
  // Parsing in 64 bits lets 3000000000 be read and then refused here, instead of being cut to 32
  // bits.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ParseSettingFloat(std::string_view value, float* out) {
  // Blanks are trimmed at both ends, as for integers.
  value = TrimBlanks(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  float v = 0.0f;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), v, std::chars_format::general);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
  // std::from_chars reads "inf" and "nan" as valid numbers, so they must be refused separately. A
  // number too large for float, such as 1e50, already failed through ec.
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool ParseSettingFlagOrInt(std::string_view value, int32_t* out) {
  // Leading blanks are kept here, so " true" matches no word and then fails as an integer, while "
  // 3" still gives 3.
  const std::string_view word = TrimTrailingBlanks(value);
  if (word == "true") {
    *out = 1;
    return true;
  }
  if (word == "false") {
    *out = 0;
    return true;
  }
  return ParseSettingInt(value, out);
}

int ScanRuntimeSettingsText(std::string_view text,
                            const std::function<int(const SettingsEntry&)>& apply,
                            std::string* normalised) {
  if (normalised) normalised->clear();
  // The brace must be the very first character: blank text counts as no settings and gives 0, but
  // an object after a leading blank is refused.
  if (text.empty() || text.front() != '{') return TrimBlanks(text).empty() ? 0 : kNotAnObject;
  if (normalised) normalised->push_back('{');

  // Per entry: the key between the first two quotes before the colon, then
  // the value; inside an array at level 1 the elements instead. Quotes are
  // never part of a value or an element.
  int depth = 0;
  // Bracket nesting within the current value; commas end an entry only while this is 0.
  int arrayLevel = 0;
  int quotes = 0;
  bool afterColon = false;
  std::string key;
  SettingsEntry entry;

  auto resetEntry = [&] {
    quotes = 0;
    afterColon = false;
    arrayLevel = 0;
    key.clear();
    entry = SettingsEntry{};
  };
  // An entry with neither key nor value (the inside of "{}") applies nothing.
  auto finishEntry = [&]() -> int {
    // Also lets a trailing comma pass, as in {"MaxThreadNumber":4,}, because nothing was read
    // between the comma and the brace.
    if (quotes == 0 && !afterColon) return 0;
    entry.keyIndex = quotes >= 2 ? FindRuntimeSettingKey(key) : -1;
    if (entry.keyIndex < 0) return kNotAnObject;
    return apply(entry);
  };

  resetEntry();
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (normalised) normalised->push_back(c);
    if (c == '{') {
      ++depth;
      // Drops the outer key without looking it up, so {"X":{"MaxThreadNumber":4}} applies
      // MaxThreadNumber just as a top-level entry would be.
      resetEntry();
    } else if (c == '}' || (c == ',' && arrayLevel == 0)) {
      // Entries are applied as they are met, so those before a failing one have already taken
      // effect when the code is returned.
      if (const int code = finishEntry(); code != 0) return code;
      resetEntry();
      if (c == '}') {
        // The first brace was consumed before the loop, so depth 0 is the outermost object. Its
        // closing brace ends the scan; later text is neither checked nor copied to normalised.
        if (depth == 0) return 0;
        --depth;
      }
    } else if (!afterColon) {
      if (c == '"') {
        ++quotes;
      } else if (c == ':' && quotes >= 2) {
        afterColon = true;
      } else if (quotes == 1) {
        key.push_back(c);
      }
    } else if (c == '[') {
      if (++arrayLevel == 1) {
        entry.isArray = true;
        // The first element is opened with the bracket and each comma opens another. [1,2] gives
        // "1" and "2", and [] gives one empty element, not none.
        entry.elements.emplace_back();
      }
    } else if (c == ']') {
      if (arrayLevel > 0) --arrayLevel;
    } else if (arrayLevel == 1 && c == ',') {
      entry.elements.emplace_back();
    } else if (c != '"') {
      // Quotes are dropped, so "4" and 4 reach apply as the same value. Characters nested deeper
      // than one array level are dropped too: [1,[2],3] gives "1", "" and "3".
      if (arrayLevel == 0) {
        entry.value.push_back(c);
      } else if (arrayLevel == 1) {
        entry.elements.back().push_back(c);
      }
    }
  }
  // The text ended before its closing brace (an unterminated string or
  // unbalanced brackets): what was read stays applied, the text is refused.
  return kNotAnObject;
}

std::string SettingsRecordToJson(const QOX_RuntimeSettings& r) {
  std::string s = "{\n";
  auto nameList = [&](const char* key, const std::vector<const char*>& names) {
    s += '"';
    s += key;
    s += "\":[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) s += ',';
      s += '"';
      s += names[i];
      s += '"';
    }
    s += "],\n";
  };
  // Every line ends with a comma, so a caller can append another key directly.
  auto line = [&](const char* key, const std::string& value) {
    s += '"';
    s += key;
    s += "\":";
    s += value;
    s += ",\n";
  };
  // Fixed notation with six decimals, written without the host locale.
  auto ratio = [](float v) {
    // Large enough for any finite float: the greatest has 39 digits before the point, plus sign,
    // point and six decimals.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v),
                                         std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.000000");
  };
  auto region = [&](const char* key, const int32_t* xy) {
    s += '"';
    s += key;
    s += "\":[";
    for (size_t i = 0; i < kRegionCoordinates; ++i) {
      if (i) s += ',';
      s += std::to_string(xy[i]);
    }
    s += "],\n";
  };

  // Copy packed fields into locals: no reference to a packed member is taken.
  const int32_t formats = r.BarcodeFormatIds, formats2 = r.BarcodeFormatIds_2;
  // The cast to unsigned keeps the bit pattern when bit 31, QOX_BF_GS1_COMPOSITE, makes the signed
  // field negative.
  nameList("BarcodeFormatIds", FormatIdsToNames(static_cast<uint32_t>(formats)));
  nameList("BarcodeFormatIds_2", FormatIds2ToNames(static_cast<uint32_t>(formats2)));
  // The brace form refuses to compile if an integer field is ever widened beyond 32 bits, where a
  // cast would silently cut the value.
  line("FunctionalMode", std::to_string(int32_t{r.FunctionalMode}));
  line("PreviewImgScaleRatio", ratio(r.PreviewImgScaleRatio));
  line("ResultImgScaleRatio", ratio(r.ResultImgScaleRatio));
  line("StitchingAccuracyLevel", std::to_string(int32_t{r.StitchingAccuracyLevel}));
  line("IfExistDuplicateCode", std::to_string(int32_t{r.IfExistDuplicateCode}));
  line("MaxThreadNumber", std::to_string(int32_t{r.MaxThreadNumber}));
  line("FrameBufferSize", std::to_string(int32_t{r.FrameBufferSize}));
  line("MaxMemorySize", std::to_string(int32_t{r.MaxMemorySize}));
  line("InputSourceMode", std::to_string(int32_t{r.InputSourceMode}));
  line("ScanPathMode", std::to_string(int32_t{r.ScanPathMode}));
  line("VistaImgValid", std::to_string(int32_t{r.VistaImgValid}));
  line("IfAllowImgSegmentation", std::to_string(int32_t{r.IfAllowImgSegmentation}));
  line("PreviewImgCoverage", std::to_string(int32_t{r.PreviewImgCoverage}));
  int32_t previous[kRegionCoordinates], next[kRegionCoordinates];
  // Copies bytes from the field's offset, so no int32_t pointer to a possibly misaligned array is
  // formed. The field must hold at least the 32 bytes copied.
  std::memcpy(previous, reinterpret_cast<const char*>(&r) + offsetof(QOX_RuntimeSettings, PreviousFrameOverlapRegion),
              sizeof previous);
  std::memcpy(next, reinterpret_cast<const char*>(&r) + offsetof(QOX_RuntimeSettings, NextFrameOverlapRegion),
              sizeof next);
  region("PreviousFrameOverlapRegion", previous);
  region("NextFrameOverlapRegion", next);
  return s;
}

std::vector<const char*> FormatIdsToNames(uint32_t mask) {
  std::vector<const char*> names;
  // When every bit is set the tables are skipped, and the empty list then becomes the single name
  // QOX_BF_ALL below.
  if ((mask & kAllFormats) != kAllFormats) {
    AppendGroupNames(mask, kOnedGroup, "QOX_BF_ONED", kOnedNames, names);
    AppendGroupNames(mask, kDatabarGroup, "QOX_BF_GS1_DATABAR", kDatabarNames, names);
    AppendGroupNames(mask, 0, nullptr, kOtherNames, names);
  }
  if (names.empty()) names.push_back("QOX_BF_ALL");
  return names;
}

std::vector<const char*> FormatIds2ToNames(uint32_t mask) {
  std::vector<const char*> names;
  if (mask & 0x1) names.push_back("QOX_BF2_NONSTANDARD_BARCODE");
  // 0x1F00000 gives only the group name, while 0x300000 gives QOX_BF2_USPSINTELLIGENTMAIL and
  // QOX_BF2_POSTNET.
  AppendGroupNames(mask, kPostalGroup, "QOX_BF2_POSTALCODE", kPostalNames, names);
  if (names.empty()) names.push_back("QOX_BF2_NULL");
  return names;
}

std::string CleanReaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "QOX_") == 0) {
      // Together with the loop's own increment this skips four characters, so QOX_BF_ALL becomes
      // BF_ALL. The prefix is dropped wherever it occurs, not just at the start of a word.
      i += 3;
      continue;
    }
    // Trims what was already written, so {"A":1, followed by a line feed and a brace becomes
    // {"A":1}. Tabs and carriage returns stop the trimming.
    if (text[i] == '}') {
      while (!out.empty() && (out.back() == ',' || out.back() == ' ' || out.back() == '\n')) out.pop_back();
    }
    out.push_back(text[i]);
  }
  return out;
}

bool IsReaderVersionSupported(const char* version) {
  if (version == nullptr) return false;
  const size_t minLength = std::strlen(kMinimumReaderVersion);
  const size_t length = std::strlen(version);
  const int cmp = std::memcmp(version, kMinimumReaderVersion, std::min(length, minLength));
  if (cmp != 0) return cmp > 0;
  // Reached when the compared bytes are equal, so a shorter text is a mere prefix of the minimum:
  // "7.3" is refused, "7.3.0.0000" accepted. "7.3.1" was already accepted above by its last digit.
  return length >= minLength;
}

void CopyMessageToBuffer(const char* message, char* buffer, int bufferLength) {
  // Must come before the subtraction below: a length of 0 would wrap to a huge capacity.
  if (buffer == nullptr || bufferLength <= 0) return;
  if (message == nullptr) message = "";
  const size_t capacity = static_cast<size_t>(bufferLength) - 1;
  // One byte is kept for the terminating zero, so a buffer of 5 receives at most 4 characters and
  // a buffer of 1 only the zero.
  const size_t n = std::min(std::strlen(message), capacity);
  std::memcpy(buffer, message, n);
  buffer[n] = '\0';
}

}  // namespace quenvale
