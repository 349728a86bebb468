/*
 * Pairs the names in settings texts with their numbers, both ways, through tables of parallel name
 * and value arrays. The names come from the foundation's vocabulary, whose list order matters:
 * mode numbers are computed from it at compile time, while the two format tables are written out
 * by hand. Lookups are linear scans that take the first match, and the mask functions walk the
 * same tables. The tables are constant, so the functions share no changing state. The key tests at
 * the end only ask whether a key stands in its section's lists.
 */
#include "reader/ReaderVocabulary.h"

#include <array>
#include <iterator>

#include "foundation/ReaderVocabulary.h"

namespace quenvale {
namespace qcx {
namespace {

constexpr bool EndsWith(std::string_view text, std::string_view tail) {
  // The size test comes first: for a shorter text the subtraction would wrap round and substr
  // would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The mode enumerations number their modes as bits in list order; "*_REV"
// is reserved (the top bit), "*_SKIP" marks an unused slot (0), and a
// leading "*_NO_RESULT" is 0 and takes no bit.
template <size_t N>
constexpr std::array<uint32_t, N> BitValues(const std::string_view (&names)[N]) {
  std::array<uint32_t, N> values{};
  const size_t first = EndsWith(names[0], "_NO_RESULT") ? 1 : 0;
  for (size_t i = 0; i < N; ++i) {
    // Reserved and unused slots still use up their place: with no leading "*_NO_RESULT", a
    // "*_SKIP" at index 2 leaves index 3 at 1u << 3 = 8. A list too long for 32 bits does not
    // compile, as the shift is then no constant expression.
    if (EndsWith(names[i], "_REV")) values[i] = 0x80000000u;
    else if (EndsWith(names[i], "_SKIP") || i < first) values[i] = 0;
    else values[i] = 1u << (i - first);
  }
  return values;
}

// Format masks, in the order of BarcodeFormatNames and BarcodeFormat2Names.
constexpr uint32_t kBarcodeFormatValues[] = {
    0xFE1FFFFFu,  // BF_ALL
    0x1007FFu,    // BF_ONED
    0x3F800u,     // BF_GS1_DATABAR
    0x1u, 0x2u, 0x4u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u, 0x100u, 0x200u, 0x400u,  // CODE_39 .. CODE_39_EXTENDED
    0x800u, 0x1000u, 0x2000u, 0x4000u, 0x8000u, 0x10000u, 0x20000u,                // the GS1 DataBar kinds
    0x40000u,     // BF_PATCHCODE
    0x2000000u,   // BF_PDF417
    0x4000000u,   // BF_QR_CODE
    0x8000000u,   // BF_DATAMATRIX
    0x10000000u,  // BF_AZTEC
    0x20000000u,  // BF_MAXICODE
    0x40000000u,  // BF_MICRO_QR
    0x80000u,     // BF_MICRO_PDF417
    0x80000000u,  // BF_GS1_COMPOSITE
    0x100000u,    // BF_MSI_CODE
    0x0u,         // BF_NULL
};
// Only the count is checked: two rows in the wrong order still compile and give their names each
// other's numbers.
static_assert(std::size(kBarcodeFormatValues) == std::size(BarcodeFormatNames), "one value per name");

constexpr uint32_t kBarcodeFormat2Values[] = {
    0x0u,        // BF2_NULL
    0x1F00000u,  // BF2_POSTALCODE
    0x1u,        // BF2_NONSTANDARD_BARCODE
    0x100000u,   // BF2_USPSINTELLIGENTMAIL
    0x200000u,   // BF2_POSTNET
    0x400000u,   // BF2_PLANET
    0x800000u,   // BF2_AUSTRALIANPOST
    0x1000000u,  // BF2_RM4SCC
    0x2u,        // BF2_DOTCODE
};
static_assert(std::size(kBarcodeFormat2Values) == std::size(BarcodeFormat2Names), "one value per name");

// A name put into the middle of one of these lists moves the bits of the names after it.
constexpr auto kLocalizationValues = BitValues(LocalizationModeNames);
constexpr auto kPreprocessingValues = BitValues(ImagePreprocessingModeNames);
constexpr auto kBinarizationValues = BitValues(BinarizationModeNames);
constexpr auto kOrderValues = BitValues(TextResultOrderModeNames);
constexpr auto kResultTypeValues = BitValues(IntermediateResultTypeNames);
constexpr auto kTerminatePhaseValues = BitValues(TerminatePhaseNames);
constexpr auto kMsiValues = BitValues(MSICodeCheckDigitCalculationNames);
constexpr auto kMirrorValues = BitValues(MirrorModeNames);
constexpr auto kCoordinateValues = BitValues(ResultCoordinateTypeNames);

// The numbers the rest of the reader and the stitcher rely on.
static_assert(kLocalizationValues[3] == 8 && kLocalizationValues[1] == 2, "LM_LINES 8, LM_CONNECTED_BLOCKS 2");
// Index 0 is the empty result and takes no bit, so index 5 gives 1u << 4 = 16, where the terminate
// phases below have 32 at the same index.
static_assert(kResultTypeValues[1] == 1 && kResultTypeValues[5] == 16 && kResultTypeValues[9] == 256 &&
                  kResultTypeValues[10] == 512 && kResultTypeValues[13] == 4096,
              "IntermediateResultTypes bits");
static_assert(kPreprocessingValues[3] == 8, "IPM_GRAY_SMOOTH 8");
static_assert(kOrderValues[0] == 1 && kOrderValues[1] == 2 && kOrderValues[2] == 4, "TROM_* 1, 2, 4");
static_assert(kTerminatePhaseValues[5] == 32, "TP_BARCODE_RECOGNIZED 32");
static_assert(kMsiValues[1] == 2, "MSICCDC_MOD_10 2");

template <size_t N>
constexpr NamedValueTable Table(const std::string_view (&names)[N], const uint32_t (&values)[N]) {
  return NamedValueTable{names, values, N};
}

template <size_t N>
constexpr NamedValueTable Table(const std::string_view (&names)[N], const std::array<uint32_t, N>& values) {
  // The table keeps only pointers, so the value array must have static storage, as the constants
  // above do.
  return NamedValueTable{names, values.data(), N};
}

template <size_t N>
bool InTable(const std::string_view (&table)[N], const std::string& key) {
  return FindName(table, key) >= 0;
}

}  // namespace

const NamedValueTable kBarcodeFormatTable = Table(BarcodeFormatNames, kBarcodeFormatValues);
const NamedValueTable kBarcodeFormat2Table = Table(BarcodeFormat2Names, kBarcodeFormat2Values);
const NamedValueTable kLocalizationModeTable = Table(LocalizationModeNames, kLocalizationValues);
const NamedValueTable kImagePreprocessingModeTable = Table(ImagePreprocessingModeNames, kPreprocessingValues);
const NamedValueTable kBinarizationModeTable = Table(BinarizationModeNames, kBinarizationValues);
const NamedValueTable kTextResultOrderModeTable = Table(TextResultOrderModeNames, kOrderValues);
const NamedValueTable kIntermediateResultTypeTable = Table(IntermediateResultTypeNames, kResultTypeValues);
const NamedValueTable kTerminatePhaseTable = Table(TerminatePhaseNames, kTerminatePhaseValues);
const NamedValueTable kMsiCheckDigitTable = Table(MSICodeCheckDigitCalculationNames, kMsiValues);
const NamedValueTable kMirrorModeTable = Table(MirrorModeNames, kMirrorValues);
const NamedValueTable kResultCoordinateTypeTable = Table(ResultCoordinateTypeNames, kCoordinateValues);

// The comparison is of whole names and case-sensitive. On a miss *value is left as it was, so a
// caller must test the result before using it.
bool LookUpValue(const NamedValueTable& table, const std::string& name, uint32_t* value) {
  for (size_t i = 0; i < table.count; ++i) {
    if (table.names[i] == name) {
      *value = table.values[i];
      return true;
    }
  }
  return false;
}

const char* LookUpName(const NamedValueTable& table, uint32_t value) {
  // The tables' names are string literals, so each view ends in a zero.
  for (size_t i = 0; i < table.count; ++i) {
    // The first match wins where entries share a value, as several "*_SKIP" slots share 0. The
    // pointer is into the table's own text and is not to be freed.
    if (table.values[i] == value) return table.names[i].data();
  }
  return nullptr;
}

// Tests for one entry's exact value, not for a union: in the format table 0x1007FF is known as a
// group, but 0x3 is not.
bool IsKnownValue(const NamedValueTable& table, uint32_t value) { return LookUpName(table, value) != nullptr; }

uint32_t AllValuesMask(const NamedValueTable& table) {
  uint32_t mask = 0;
  for (size_t i = 0; i < table.count; ++i) {
    // The reserved entry is told by its name, not its value, because the top bit is a real format
    // in the barcode table (BF_GS1_COMPOSITE).
    if (!EndsWith(table.names[i], "_REV")) mask |= table.values[i];
  }
  return mask;
}

namespace {

// Names of the single bits of a mask, in table order, skipping the group
// entries (values with more than one bit) and the bits a group already named.
void AppendBitNames(const NamedValueTable& table, uint32_t mask, uint32_t skipBits,
                    std::vector<std::string>* names) {
  for (size_t i = 0; i < table.count; ++i) {
    const uint32_t v = table.values[i];
    // v & (v - 1) clears the lowest set bit, so it is 0 for a single bit such as 0x8, but 0x3F000
    // for the group 0x3F800, which is passed over.
    const bool singleBit = v != 0 && (v & (v - 1)) == 0 && !EndsWith(table.names[i], "_REV");
    if (singleBit && (mask & v) != 0 && (skipBits & v) == 0) names->emplace_back(table.names[i]);
  }
}

}  // namespace

std::vector<std::string> FormatMaskToNames(uint32_t mask) {
  std::vector<std::string> names;
  // Bits beyond the full set do not matter here: 0xFFFFFFFF is written as "BF_ALL" alone.
  if ((mask & 0xFE1FFFFFu) == 0xFE1FFFFFu) {
    names.push_back("BF_ALL");
    return names;
  }
  uint32_t grouped = 0;
  // A group is named only when all its bits are set. For 0x41007FF this names the group, and the
  // bit walk below adds only the QR code bit 0x4000000.
  if ((mask & 0x1007FFu) == 0x1007FFu) {
    names.push_back("BF_ONED");
    grouped |= 0x1007FFu;
  }
  if ((mask & 0x3F800u) == 0x3F800u) {
    names.push_back("BF_GS1_DATABAR");
    grouped |= 0x3F800u;
  }
  AppendBitNames(kBarcodeFormatTable, mask, grouped, &names);
  // A mask holding only bits without a name, such as 0x200000, ends here too, not just 0.
  if (names.empty()) names.push_back("BF_NULL");
  return names;
}

std::vector<std::string> Format2MaskToNames(uint32_t mask) {
  std::vector<std::string> names;
  uint32_t grouped = 0;
  // 0x1F00002 gives the postal group, then the name of 0x2; with one postal bit missing, each
  // remaining bit is named singly.
  if ((mask & 0x1F00000u) == 0x1F00000u) {
    names.push_back("BF2_POSTALCODE");
    grouped |= 0x1F00000u;
  }
  AppendBitNames(kBarcodeFormat2Table, mask, grouped, &names);
  if (names.empty()) names.push_back("BF2_NULL");
  return names;
}

std::vector<std::string> ResultTypeMaskToNames(uint32_t mask) {
  std::vector<std::string> names;
  // This table has no group entries to fold, so no bits are skipped.
  AppendBitNames(kIntermediateResultTypeTable, mask, 0, &names);
  if (names.empty()) names.push_back("IRT_NO_RESULT");
  return names;
}

bool IsTemplateRootKey(const std::string& key) {
  // "UnKnown" ends the root-key tables; it is no key of a settings text.
  if (key == "UnKnown") return false;
  return InTable(TemplateRootKeys, key) || InTable(TemplateArrayRootKeys, key) ||
         InTable(LegacyTemplateRootKeys, key) || InTable(LowerCaseVersionKey, key) || InTable(SettingsSectionKeys, key);
}
bool IsImageParameterKey(const std::string& key) { return InTable(ImageParameterKeys, key); }
bool IsFormatSpecificationKey(const std::string& key) { return InTable(FormatSpecificationKeys, key); }
bool IsRegionDefinitionKey(const std::string& key) { return InTable(RegionDefinitionKeys, key); }
bool IsGlobalParameterKey(const std::string& key) { return InTable(GlobalParameterKeys, key); }
bool IsModeArgumentKey(const std::string& key) { return InTable(ModeArgumentKeys, key); }
bool IsRangeKey(const std::string& key) { return InTable(RangeKeys, key); }

}  // namespace qcx
}  // namespace quenvale
