// Literal names of the reader's settings values and their numbers.
//
// Mode lists, format masks and result-type masks of the settings text are
// written as names ("LM_LINES", "BF_EAN_13", "IRT_CONTOUR"); the settings
// record holds their numbers. These tables are the one place that pairs the
// two, for reading and for writing settings texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenvale {
namespace qcx {

// The literal names of one settings key (the foundation's vocabulary table,
// in its order) and the number of each.
struct NamedValueTable {
  const std::string_view* names;
  const uint32_t* values;
  size_t count;
};

// Tables by the settings key whose values they name.
extern const NamedValueTable kBarcodeFormatTable;        // BarcodeFormatIds
extern const NamedValueTable kBarcodeFormat2Table;       // BarcodeFormatIds_2
extern const NamedValueTable kLocalizationModeTable;     // LocalizationModes
extern const NamedValueTable kImagePreprocessingModeTable;  // ImagePreprocessingModes
extern const NamedValueTable kBinarizationModeTable;     // BinarizationModes
extern const NamedValueTable kTextResultOrderModeTable;  // TextResultOrderModes
extern const NamedValueTable kIntermediateResultTypeTable;  // IntermediateResultTypes
extern const NamedValueTable kTerminatePhaseTable;       // TerminatePhase
extern const NamedValueTable kMsiCheckDigitTable;        // MSICodeCheckDigitCalculation
extern const NamedValueTable kMirrorModeTable;           // MirrorMode
extern const NamedValueTable kResultCoordinateTypeTable; // ResultCoordinateType

// The value of a name; false when the table has no such name.
bool LookUpValue(const NamedValueTable& table, const std::string& name, uint32_t* value);
// The name of a value; null when the table has no such value.
const char* LookUpName(const NamedValueTable& table, uint32_t value);
// Whether a value is one of the table's values.
bool IsKnownValue(const NamedValueTable& table, uint32_t value);
// Union of the values of a table, the reserved "*_REV" bit left out.
uint32_t AllValuesMask(const NamedValueTable& table);

// Names of a group-1 mask, fewest names first: "BF_ALL" for the whole set,
// the group names "BF_ONED" and "BF_GS1_DATABAR" for complete groups, else
// one name per bit; "BF_NULL" for 0. Bits without a name are not written.
std::vector<std::string> FormatMaskToNames(uint32_t mask);
// The same for the group-2 mask ("BF2_POSTALCODE" for the complete postal group).
std::vector<std::string> Format2MaskToNames(uint32_t mask);
// Names of an IntermediateResultTypes mask, one per bit.
std::vector<std::string> ResultTypeMaskToNames(uint32_t mask);

// Key vocabulary of the settings text, by section (the foundation's key
// tables). A key outside its section's list is an invalid key.
bool IsTemplateRootKey(const std::string& key);
bool IsImageParameterKey(const std::string& key);
bool IsFormatSpecificationKey(const std::string& key);
bool IsRegionDefinitionKey(const std::string& key);
bool IsGlobalParameterKey(const std::string& key);
bool IsModeArgumentKey(const std::string& key);
bool IsRangeKey(const std::string& key);  // "MinValue", "MaxValue"

}  // namespace qcx
}  // namespace quenvale
