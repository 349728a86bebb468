#include "reader/ReaderVocabulary.h"

#include <cstring>

namespace quenvale {
namespace qcx {
namespace {

// Every mode enumeration numbers its modes as bits in list order; "*_REV" is
// reserved (the top bit) and "*_SKIP" marks an unused slot (0).
constexpr uint32_t kReserved = 0x80000000u;

constexpr NamedValue kBarcodeFormats[] = {
    {"BF_ALL", 0xFE1FFFFFu},
    {"BF_ONED", 0x1007FFu},
    {"BF_GS1_DATABAR", 0x3F800u},
    {"BF_CODE_39", 0x1u},
    {"BF_CODE_128", 0x2u},
    {"BF_CODE_93", 0x4u},
    {"BF_CODABAR", 0x8u},
    {"BF_ITF", 0x10u},
    {"BF_EAN_13", 0x20u},
    {"BF_EAN_8", 0x40u},
    {"BF_UPC_A", 0x80u},
    {"BF_UPC_E", 0x100u},
    {"BF_INDUSTRIAL_25", 0x200u},
    {"BF_CODE_39_EXTENDED", 0x400u},
    {"BF_GS1_DATABAR_OMNIDIRECTIONAL", 0x800u},
    {"BF_GS1_DATABAR_TRUNCATED", 0x1000u},
    {"BF_GS1_DATABAR_STACKED", 0x2000u},
    {"BF_GS1_DATABAR_STACKED_OMNIDIRECTIONAL", 0x4000u},
    {"BF_GS1_DATABAR_EXPANDED", 0x8000u},
    {"BF_GS1_DATABAR_EXPANDED_STACKED", 0x10000u},
    {"BF_GS1_DATABAR_LIMITED", 0x20000u},
    {"BF_PATCHCODE", 0x40000u},
    {"BF_PDF417", 0x2000000u},
    {"BF_QR_CODE", 0x4000000u},
    {"BF_DATAMATRIX", 0x8000000u},
    {"BF_AZTEC", 0x10000000u},
    {"BF_MAXICODE", 0x20000000u},
    {"BF_MICRO_QR", 0x40000000u},
    {"BF_MICRO_PDF417", 0x80000u},
    {"BF_GS1_COMPOSITE", 0x80000000u},
    {"BF_MSI_CODE", 0x100000u},
    {"BF_NULL", 0x0u},
};

constexpr NamedValue kBarcodeFormats2[] = {
    {"BF2_NULL", 0x0u},
    {"BF2_POSTALCODE", 0x1F00000u},
    {"BF2_NONSTANDARD_BARCODE", 0x1u},
    {"BF2_USPSINTELLIGENTMAIL", 0x100000u},
    {"BF2_POSTNET", 0x200000u},
    {"BF2_PLANET", 0x400000u},
    {"BF2_AUSTRALIANPOST", 0x800000u},
    {"BF2_RM4SCC", 0x1000000u},
    {"BF2_DOTCODE", 0x2u},
};

constexpr NamedValue kLocalizationModes[] = {
    {"LM_AUTO", 1}, {"LM_CONNECTED_BLOCKS", 2}, {"LM_STATISTICS", 4}, {"LM_LINES", 8},
    {"LM_SCAN_DIRECTLY", 16}, {"LM_STATISTICS_MARKS", 32}, {"LM_STATISTICS_POSTAL_CODE", 64},
    {"LM_CENTRE", 128}, {"LM_REV", kReserved}, {"LM_SKIP", 0},
};

constexpr NamedValue kImagePreprocessingModes[] = {
    {"IPM_AUTO", 1}, {"IPM_GENERAL", 2}, {"IPM_GRAY_EQUALIZE", 4}, {"IPM_GRAY_SMOOTH", 8},
    {"IPM_SHARPEN_SMOOTH", 16}, {"IPM_MORPHOLOGY", 32}, {"IPM_REV", kReserved}, {"IPM_SKIP", 0},
};

constexpr NamedValue kBinarizationModes[] = {
    {"BM_AUTO", 1}, {"BM_LOCAL_BLOCK", 2}, {"BM_THRESHOLD", 4}, {"BM_REV", kReserved}, {"BM_SKIP", 0},
};

constexpr NamedValue kTextResultOrderModes[] = {
    {"TROM_CONFIDENCE", 1}, {"TROM_POSITION", 2}, {"TROM_FORMAT", 4}, {"TROM_REV", kReserved}, {"TROM_SKIP", 0},
};

constexpr NamedValue kIntermediateResultTypes[] = {
    {"IRT_NO_RESULT", 0},
    {"IRT_ORIGINAL_IMAGE", 1},
    {"IRT_COLOUR_CLUSTERED_IMAGE", 2},
    {"IRT_COLOUR_CONVERTED_GRAYSCALE_IMAGE", 4},
    {"IRT_TRANSFORMED_GRAYSCALE_IMAGE", 8},
    {"IRT_PREDETECTED_REGION", 16},
    {"IRT_PREPROCESSED_IMAGE", 32},
    {"IRT_BINARIZED_IMAGE", 64},
    {"IRT_TEXT_ZONE", 128},
    {"IRT_CONTOUR", 256},
    {"IRT_LINE_SEGMENT", 512},
    {"IRT_FORM", 1024},
    {"IRT_SEGMENTATION_BLOCK", 2048},
    {"IRT_TYPED_BARCODE_ZONE", 4096},
    {"IRT_PREDETECTED_QUADRILATERAL", 8192},
};

constexpr NamedValue kTerminatePhases[] = {
    {"TP_REGION_PREDETECTED", 1}, {"TP_IMAGE_PREPROCESSED", 2}, {"TP_IMAGE_BINARIZED", 4},
    {"TP_BARCODE_LOCALIZED", 8}, {"TP_BARCODE_TYPE_DETERMINED", 16}, {"TP_BARCODE_RECOGNIZED", 32},
};

constexpr NamedValue kMsiCheckDigits[] = {
    {"MSICCDC_NO_CHECK_DIGIT", 1}, {"MSICCDC_MOD_10", 2}, {"MSICCDC_MOD_11", 4},
    {"MSICCDC_MOD_1110", 8}, {"MSICCDC_MOD_1010", 16},
};

constexpr NamedValue kMirrorModes[] = {{"MM_NORMAL", 1}, {"MM_MIRROR", 2}, {"MM_BOTH", 4}};

constexpr NamedValue kResultCoordinateTypes[] = {{"RCT_PIXEL", 1}, {"RCT_PERCENTAGE", 2}};

template <size_t N>
constexpr NamedValueTable Table(const NamedValue (&entries)[N]) {
  return NamedValueTable{entries, N};
}

bool InList(const char* const* list, size_t count, const std::string& key) {
  for (size_t i = 0; i < count; ++i) {
    if (key == list[i]) return true;
  }
  return false;
}

template <size_t N>
bool InList(const char* const (&list)[N], const std::string& key) {
  return InList(list, N, key);
}

constexpr const char* kTemplateRootKeys[] = {
    "GlobalParameter", "ImageParameterFileArray", "ImageParameterContentArray", "FormatSpecificationArray",
    "RegionDefinitionArray", "Version", "ImageParameter", "FormatSpecification", "RegionDefinition",
    // older template forms and the lower-case version key
    "FormatsParametersArray", "ImageParameters", "ParameterTemplateArray", "version", "Settings", "Template"};

constexpr const char* kImageParameterKeys[] = {
    "Name", "Timeout", "MaxImageDimension", "PDFRasterDPI", "TextFilterMode", "MinImageDimensionToFilterText",
    "RegionPredetectionMode", "MinImageDimensionToPredetectRegion", "BarcodeFormatIds", "MaxBarcodesCount",
    "DPMCodeReadingModes", "BackwardImageRefCount", "ForwardImageRefCount", "RegionDefinitionNameArray", "Pages",
    "MatrixScanMode", "MatrixScanRows", "MatrixScanCols", "AntiDamageLevel", "DeblurLevel", "BarcodeInvertMode",
    "Description", "ScaleDownThreshold", "GrayEqualizationSensitivity", "EnableFillBinaryVacancy",
    "ColourImageConvertMode", "TextureDetectionSensitivity", "MaxDimOfFullImageAsBarcodeZone",
    "LocalizationAlgorithmPriority", "FormatSpecificationNameArray", "MaxAlgorithmThreadCount",
    "ExpectedBarcodesCount", "BinarizationBlockSize", "TerminatePhase", "BarcodeComplementModes",
    "BarcodeColourModes", "BinarizationModes", "ColourClusteringModes", "ColourConversionModes",
    "ImagePreprocessingModes", "IntermediateResultTypes", "LocalizationModes", "DeformationResistingModes",
    "ResultCoordinateType", "TextAssistedCorrectionMode", "TextResultOrderModes", "TextureDetectionModes",
    "TextFilterModes", "RegionPredetectionModes", "GrayscaleTransformationModes", "IntermediateResultSavingMode",
    "ExtendedBarcodeFormatIds", "ReturnBarcodeZoneClarity", "BarcodeFormatIds_2", "ScaleUpModes",
    "AccompanyingTextRecognitionModes", "PDFReadingMode", "DeblurModes"};

constexpr const char* kFormatSpecificationKeys[] = {
    "Name", "BarcodeFormatIds", "BarcodeWidthRangeArray", "BarcodeHeightRangeArray", "BarcodeAngleRangeArray",
    "ModuleSizeRangeArray", "BarcodeBackgroundColour", "BarcodeForegroundColour", "RequireStartStopChars",
    "ReturnPartialBarcodeValue", "BarcodeBytesLengthRangeArray", "BarcodeTextRegExPattern", "MinQuietZoneWidth",
    "FindUnevenModuleBarcode", "VerifyByRegeneration", "BarcodeComplementModes", "BarcodeBytesRegExPattern",
    "BarcodeTextLengthRangeArray", "DeblurLevel", "MirrorMode", "MinResultConfidence",
    "DeformationResistingModes", "AllModuleDeviation", "HeadModuleRatio", "TailModuleRatio", "StandardFormat",
    "Code128Subset", "ExtendedBarcodeFormatIds", "BarcodeFormatIds_2", "AccompanyingTextRecognitionModes",
    "AustralianPostEncodingTable", "EnableDataMatrixECC000-140", "EnableQRCodeModel1",
    "BarcodeZoneMinDistanceToImageBorders", "MinRatioOfBarcodeZoneWidthToHeight",
    "BarcodeZoneBarCountRangeArray", "MSICodeCheckDigitCalculation"};

constexpr const char* kGlobalParameterKeys[] = {"Name", "MaxThreadCount", "DebugMode", "DebugLevel", "DebugPath"};

constexpr const char* kRegionDefinitionKeys[] = {
    "Name", "Top", "Left", "Right", "Bottom", "MeasuredByPercentage", "BarcodeFormatIds", "MaxBarcodesCount",
    "FormatSpecificationNameArray", "ExpectedBarcodesCount", "ExtendedBarcodeFormatIds", "BarcodeFormatIds_2"};

constexpr const char* kModeArgumentKeys[] = {
    "Mode", "Sensitivity", "MinImageDimension", "SmoothBlockSizeX", "SmoothBlockSizeY", "SharpenBlockSizeX",
    "SharpenBlockSizeY", "BlockSizeX", "BlockSizeY", "EnableFillBinaryVacancy", "ScanStride",
    "BottomTextPercentageSize", "LeftTextPercentageSize", "RightTextPercentageSize", "TopTextPercentageSize",
    "Level", "LightReflection", "ThreshValueCoefficient", "ImagePreprocessingModesIndex", "FolderPath",
    "BlueChannelWeight", "GreenChannelWeight", "RedChannelWeight", "RecordsetSizeOfLatestImages",
    "AcuteAngleWithXThreshold", "ModuleSizeThreshold", "TargetModuleSize", "RegionTop", "RegionLeft",
    "RegionBottom", "RegionRight", "ScanDirection", "RelativeBarcodeRegions", "ForeAndBackgroundColours",
    "AspectRatioRange", "HeightRange", "WidthRange", "MorphOperation", "MorphShape", "MorphOperationKernelSizeX",
    "MorphOperationKernelSizeY", "ModuleSize", "BinarizationThreshold", "LibraryFileName", "LibraryParameters",
    "SpatialIndexBlockSize", "FindAccurateBoundary"};

}  // namespace

const NamedValueTable kBarcodeFormatTable = Table(kBarcodeFormats);
const NamedValueTable kBarcodeFormat2Table = Table(kBarcodeFormats2);
const NamedValueTable kLocalizationModeTable = Table(kLocalizationModes);
const NamedValueTable kImagePreprocessingModeTable = Table(kImagePreprocessingModes);
const NamedValueTable kBinarizationModeTable = Table(kBinarizationModes);
const NamedValueTable kTextResultOrderModeTable = Table(kTextResultOrderModes);
const NamedValueTable kIntermediateResultTypeTable = Table(kIntermediateResultTypes);
const NamedValueTable kTerminatePhaseTable = Table(kTerminatePhases);
const NamedValueTable kMsiCheckDigitTable = Table(kMsiCheckDigits);
const NamedValueTable kMirrorModeTable = Table(kMirrorModes);
const NamedValueTable kResultCoordinateTypeTable = Table(kResultCoordinateTypes);

bool LookUpValue(const NamedValueTable& table, const std::string& name, uint32_t* value) {
  for (size_t i = 0; i < table.count; ++i) {
    if (name == table.entries[i].name) {
      *value = table.entries[i].value;
      return true;
    }
  }
  return false;
}

const char* LookUpName(const NamedValueTable& table, uint32_t value) {
  for (size_t i = 0; i < table.count; ++i) {
    if (table.entries[i].value == value) return table.entries[i].name;
  }
  return nullptr;
}

bool IsKnownValue(const NamedValueTable& table, uint32_t value) { return LookUpName(table, value) != nullptr; }

uint32_t AllValuesMask(const NamedValueTable& table) {
  uint32_t mask = 0;
  for (size_t i = 0; i < table.count; ++i) mask |= table.entries[i].value;
  return mask;
}

namespace {

// Names of the single bits of a mask, in table order, skipping the group
// entries (values with more than one bit) and the bits a group already named.
void AppendBitNames(const NamedValueTable& table, uint32_t mask, uint32_t skipBits,
                    std::vector<std::string>* names) {
  for (size_t i = 0; i < table.count; ++i) {
    const uint32_t v = table.entries[i].value;
    const bool singleBit = v != 0 && (v & (v - 1)) == 0;
    if (singleBit && (mask & v) != 0 && (skipBits & v) == 0) names->push_back(table.entries[i].name);
  }
}

}  // namespace

std::vector<std::string> FormatMaskToNames(uint32_t mask) {
  std::vector<std::string> names;
  if ((mask & 0xFE1FFFFFu) == 0xFE1FFFFFu) {
    names.push_back("BF_ALL");
    return names;
  }
  uint32_t grouped = 0;
  if ((mask & 0x1007FFu) == 0x1007FFu) {
    names.push_back("BF_ONED");
    grouped |= 0x1007FFu;
  }
  if ((mask & 0x3F800u) == 0x3F800u) {
    names.push_back("BF_GS1_DATABAR");
    grouped |= 0x3F800u;
  }
  AppendBitNames(kBarcodeFormatTable, mask, grouped, &names);
  if (names.empty()) names.push_back("BF_NULL");
  return names;
}

std::vector<std::string> Format2MaskToNames(uint32_t mask) {
  std::vector<std::string> names;
  uint32_t grouped = 0;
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
  AppendBitNames(kIntermediateResultTypeTable, mask, 0, &names);
  if (names.empty()) names.push_back("IRT_NO_RESULT");
  return names;
}

bool IsTemplateRootKey(const std::string& key) { return InList(kTemplateRootKeys, key); }
bool IsImageParameterKey(const std::string& key) { return InList(kImageParameterKeys, key); }
bool IsFormatSpecificationKey(const std::string& key) { return InList(kFormatSpecificationKeys, key); }
bool IsRegionDefinitionKey(const std::string& key) { return InList(kRegionDefinitionKeys, key); }
bool IsGlobalParameterKey(const std::string& key) { return InList(kGlobalParameterKeys, key); }
bool IsModeArgumentKey(const std::string& key) { return InList(kModeArgumentKeys, key); }

}  // namespace qcx
}  // namespace quenvale
