/*
 * Holds the spellings of the reader's template as compile-time arrays of string views and answers
 * two questions about them: where a name stands in a table, and which table holds the literals for
 * a key. Code that knows its table passes the array itself to FindName or FindNameIgnoreCase,
 * while code that has only a table or key name goes through kVocabularyTables, whose entries point
 * back at the same arrays. A result is a zero-based position, so the order of the names is part of
 * the contract: moving a name changes what callers get. There is no mutable state and no order of
 * calls to keep, and a miss gives -1 or null.
 */
#pragma once
// The vocabulary of the barcode reader's JSON parameter template: the key
// names of each template section, the top-level keys and version labels of
// the older and the current template forms, and the literal names of the
// enumerations that the mode lists and format lists take.
//
// Constant tables, in the template's own spelling and order; one set serves
// the whole library (C++17 inline variables) and nothing is built at load.
// The reader library uses them as its settings vocabulary: FindName gives the
// position of a name in a table, FindValueTableForKey the literals a key
// takes.

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quenvale {

// ---- Key tables ----

inline constexpr std::string_view ModeArgumentKeys[] = {
    "Mode", "Sensitivity", "MinImageDimension", "SmoothBlockSizeX", "SmoothBlockSizeY",
    "SharpenBlockSizeX", "SharpenBlockSizeY", "BlockSizeX", "BlockSizeY", "EnableFillBinaryVacancy",
    "ScanStride", "BottomTextPercentageSize", "LeftTextPercentageSize", "RightTextPercentageSize",
    "TopTextPercentageSize", "Level", "LightReflection", "ThreshValueCoefficient",
    "ImagePreprocessingModesIndex", "FolderPath", "BlueChannelWeight", "GreenChannelWeight",
    "RedChannelWeight", "RecordsetSizeOfLatestImages", "AcuteAngleWithXThreshold",
    "ModuleSizeThreshold", "TargetModuleSize", "RegionTop", "RegionLeft", "RegionBottom",
    "RegionRight", "ScanDirection", "RelativeBarcodeRegions", "ForeAndBackgroundColours",
    "AspectRatioRange", "HeightRange", "WidthRange", "MorphOperation", "MorphShape",
    "MorphOperationKernelSizeX", "MorphOperationKernelSizeY", "ModuleSize", "BinarizationThreshold",
    "LibraryFileName", "LibraryParameters", "SpatialIndexBlockSize", "FindAccurateBoundary",
};
// The array takes its length from its initializer, so the count is pinned separately here, as it
// is after each table below. A dropped comma would join two neighbouring literals into one name
// without an error, and this check stops the build because the count falls by one. It does not
// notice a reordered or misspelt name.
static_assert(std::size(ModeArgumentKeys) == 47);

// Positions hold within one table only: "BarcodeFormatIds" is 1 here, 8 in ImageParameterKeys and
// 6 in RegionDefinitionKeys. A position must therefore be kept together with the table it came
// from.
inline constexpr std::string_view FormatSpecificationKeys[] = {
    "Name", "BarcodeFormatIds", "BarcodeWidthRangeArray", "BarcodeHeightRangeArray",
    "BarcodeAngleRangeArray", "ModuleSizeRangeArray", "BarcodeBackgroundColour",
    "BarcodeForegroundColour", "RequireStartStopChars", "ReturnPartialBarcodeValue",
    "BarcodeBytesLengthRangeArray", "BarcodeTextRegExPattern", "MinQuietZoneWidth",
    "FindUnevenModuleBarcode", "VerifyByRegeneration", "BarcodeComplementModes",
    "BarcodeBytesRegExPattern", "BarcodeTextLengthRangeArray", "DeblurLevel", "MirrorMode",
    "MinResultConfidence", "DeformationResistingModes", "AllModuleDeviation", "HeadModuleRatio",
    "TailModuleRatio", "StandardFormat", "Code128Subset", "ExtendedBarcodeFormatIds",
    "BarcodeFormatIds_2", "AccompanyingTextRecognitionModes", "AustralianPostEncodingTable",
    "EnableDataMatrixECC000-140", "EnableQRCodeModel1", "BarcodeZoneMinDistanceToImageBorders",
    "MinRatioOfBarcodeZoneWidthToHeight", "BarcodeZoneBarCountRangeArray",
    "MSICodeCheckDigitCalculation",
};
static_assert(std::size(FormatSpecificationKeys) == 37);

inline constexpr std::string_view GlobalParameterKeys[] = {
    "Name", "MaxThreadCount", "DebugMode", "DebugLevel", "DebugPath",
};
static_assert(std::size(GlobalParameterKeys) == 5);

// Singular and plural spellings stand side by side as different keys: "TextFilterMode" is 4 and
// "TextFilterModes" is 47, and "RegionPredetectionMode" is 6 while its plural is 48. Only the
// plural ones have a value table, so FindValueTableForKey returns null for the singular ones.
inline constexpr std::string_view ImageParameterKeys[] = {
    "Name", "Timeout", "MaxImageDimension", "PDFRasterDPI", "TextFilterMode",
    "MinImageDimensionToFilterText", "RegionPredetectionMode", "MinImageDimensionToPredetectRegion",
    "BarcodeFormatIds", "MaxBarcodesCount", "DPMCodeReadingModes", "BackwardImageRefCount",
    "ForwardImageRefCount", "RegionDefinitionNameArray", "Pages", "MatrixScanMode",
    "MatrixScanRows", "MatrixScanCols", "AntiDamageLevel", "DeblurLevel", "BarcodeInvertMode",
    "Description", "ScaleDownThreshold", "GrayEqualizationSensitivity", "EnableFillBinaryVacancy",
    "ColourImageConvertMode", "TextureDetectionSensitivity", "MaxDimOfFullImageAsBarcodeZone",
    "LocalizationAlgorithmPriority", "FormatSpecificationNameArray", "MaxAlgorithmThreadCount",
    "ExpectedBarcodesCount", "BinarizationBlockSize", "TerminatePhase", "BarcodeComplementModes",
    "BarcodeColourModes", "BinarizationModes", "ColourClusteringModes", "ColourConversionModes",
    "ImagePreprocessingModes", "IntermediateResultTypes", "LocalizationModes",
    "DeformationResistingModes", "ResultCoordinateType", "TextAssistedCorrectionMode",
    "TextResultOrderModes", "TextureDetectionModes", "TextFilterModes", "RegionPredetectionModes",
    "GrayscaleTransformationModes", "IntermediateResultSavingMode", "ExtendedBarcodeFormatIds",
    "ReturnBarcodeZoneClarity", "BarcodeFormatIds_2", "ScaleUpModes",
    "AccompanyingTextRecognitionModes", "PDFReadingMode", "DeblurModes",
};
static_assert(std::size(ImageParameterKeys) == 58);

// The four sides are listed as Top, Left, Right, Bottom (positions 1 to 4). ModeArgumentKeys lists
// its region sides as Top, Left, Bottom, Right, so offsets worked out for one table do not carry
// over to the other.
inline constexpr std::string_view RegionDefinitionKeys[] = {
    "Name", "Top", "Left", "Right", "Bottom", "MeasuredByPercentage", "BarcodeFormatIds",
    "MaxBarcodesCount", "FormatSpecificationNameArray", "ExpectedBarcodesCount",
    "ExtendedBarcodeFormatIds", "BarcodeFormatIds_2",
};
static_assert(std::size(RegionDefinitionKeys) == 12);

// "UnKnown", with its capital K, closes this table at position 3 and the next two at position 9.
// It is an ordinary entry: an unlisted name gives -1 from FindName, not the position of "UnKnown".
inline constexpr std::string_view TemplateArrayRootKeys[] = {
    "GlobalParameter", "ParameterTemplateArray", "Version", "UnKnown",
};
static_assert(std::size(TemplateArrayRootKeys) == 4);

inline constexpr std::string_view TemplateRootKeys[] = {
    "GlobalParameter", "ImageParameterFileArray", "ImageParameterContentArray",
    "FormatSpecificationArray", "RegionDefinitionArray", "Version", "ImageParameter",
    "FormatSpecification", "RegionDefinition", "UnKnown",
};
static_assert(std::size(TemplateRootKeys) == 10);

// Same ten names in the same order as TemplateRootKeys, but a separate array with its own entry in
// kVocabularyTables. An edit to one does not reach the other, so a change meant for both has to be
// made twice.
inline constexpr std::string_view TemplateRootKeys2[] = {
    "GlobalParameter", "ImageParameterFileArray", "ImageParameterContentArray",
    "FormatSpecificationArray", "RegionDefinitionArray", "Version", "ImageParameter",
    "FormatSpecification", "RegionDefinition", "UnKnown",
};
static_assert(std::size(TemplateRootKeys2) == 10);

// A table of one, kept as an array so that the same search functions accept it. FindName is exact,
// so "Version" is not found here and "version" is not found in the root key tables;
// FindNameIgnoreCase matches either spelling in both.
inline constexpr std::string_view LowerCaseVersionKey[] = {
    "version",
};
static_assert(std::size(LowerCaseVersionKey) == 1);

// Versions are compared as text, not as numbers: "2.0" is found at position 1, while "2" or "2.00"
// gives -1.
inline constexpr std::string_view TemplateVersions[] = {
    "1.0", "2.0", "3.0",
};
static_assert(std::size(TemplateVersions) == 3);

// "ImageParameters" here has a final s that "ImageParameter" in TemplateRootKeys lacks, so an
// exact search tells the two forms apart. "Version" is at position 4 here and 5 there.
inline constexpr std::string_view LegacyTemplateRootKeys[] = {
    "FormatsParametersArray", "FormatSpecificationArray", "RegionDefinitionArray",
    "ImageParameters", "Version",
};
static_assert(std::size(LegacyTemplateRootKeys) == 5);

// The labels overlap with TemplateVersions but the positions do not: "2.0" is 3 here and 1 there,
// so a version position says nothing without its table.
inline constexpr std::string_view LegacyTemplateVersions[] = {
    "1.0", "1.1", "1.2", "2.0", "3.0",
};
static_assert(std::size(LegacyTemplateVersions) == 5);

// The lower bound comes first, the same order as the min and max fields of ReaderIntRange.
inline constexpr std::string_view RangeKeys[] = {
    "MinValue", "MaxValue",
};
static_assert(std::size(RangeKeys) == 2);

inline constexpr std::string_view ColourComponentKeys[] = {
    "R", "G", "B", "A",
};
static_assert(std::size(ColourComponentKeys) == 4);

inline constexpr std::string_view SettingsSectionKeys[] = {
    "Settings", "Template",
};
static_assert(std::size(SettingsSectionKeys) == 2);

// ---- Enumeration tables: literal names, each the values of one key ----

// Values of "MSICodeCheckDigitCalculation".
inline constexpr std::string_view MSICodeCheckDigitCalculationNames[] = {
    "MSICCDC_NO_CHECK_DIGIT", "MSICCDC_MOD_10", "MSICCDC_MOD_11", "MSICCDC_MOD_1110",
    "MSICCDC_MOD_1010",
};
// The position is not the stored setting. The five names take positions 0 to 4, while the
// msiCodeCheckDigitCalculation field of FormatSpecification holds 1, 2, 4, 8 or 16, so a caller
// needs a mapping step between the two.
static_assert(std::size(MSICodeCheckDigitCalculationNames) == 5);

// Values of "MirrorMode".
inline constexpr std::string_view MirrorModeNames[] = {
    "MM_NORMAL", "MM_MIRROR", "MM_BOTH",
};
static_assert(std::size(MirrorModeNames) == 3);

// Values of "MorphOperation".
inline constexpr std::string_view MorphOperationNames[] = {
    "Erode", "Dilate", "Open", "Close",
};
// The key "MorphOperation" belongs to ModeArgumentKeys, as "MorphShape" does, so value tables
// serve the arguments of a mode as well as the keys of a whole section. These literals are in
// mixed case with no prefix, and an exact search for "erode" misses.
static_assert(std::size(MorphOperationNames) == 4);

// Values of "MorphShape".
inline constexpr std::string_view MorphShapeNames[] = {
    "Rectangle", "Cross", "Ellipse",
};
static_assert(std::size(MorphShapeNames) == 3);

// Values of "BarcodeFormatIds".
inline constexpr std::string_view BarcodeFormatNames[] = {
    "BF_ALL", "BF_ONED", "BF_GS1_DATABAR", "BF_CODE_39", "BF_CODE_128", "BF_CODE_93", "BF_CODABAR",
    "BF_ITF", "BF_EAN_13", "BF_EAN_8", "BF_UPC_A", "BF_UPC_E", "BF_INDUSTRIAL_25",
    "BF_CODE_39_EXTENDED", "BF_GS1_DATABAR_OMNIDIRECTIONAL", "BF_GS1_DATABAR_TRUNCATED",
    "BF_GS1_DATABAR_STACKED", "BF_GS1_DATABAR_STACKED_OMNIDIRECTIONAL", "BF_GS1_DATABAR_EXPANDED",
    "BF_GS1_DATABAR_EXPANDED_STACKED", "BF_GS1_DATABAR_LIMITED", "BF_PATCHCODE", "BF_PDF417",
    "BF_QR_CODE", "BF_DATAMATRIX", "BF_AZTEC", "BF_MAXICODE", "BF_MICRO_QR", "BF_MICRO_PDF417",
    "BF_GS1_COMPOSITE", "BF_MSI_CODE", "BF_NULL",
};
// Some names begin with another complete name: "BF_CODE_39" is 3 and "BF_CODE_39_EXTENDED" is 13.
// The searches compare whole strings, so the shorter one never matches the longer. "BF_NULL" is
// last, at 31, which shows that a position is not a format bit or mask.
static_assert(std::size(BarcodeFormatNames) == 32);

// Values of "BarcodeFormatIds_2".
inline constexpr std::string_view BarcodeFormat2Names[] = {
    "BF2_NULL", "BF2_POSTALCODE", "BF2_NONSTANDARD_BARCODE", "BF2_USPSINTELLIGENTMAIL",
    "BF2_POSTNET", "BF2_PLANET", "BF2_AUSTRALIANPOST", "BF2_RM4SCC", "BF2_DOTCODE",
};
// The null name comes first here, at position 0, whereas "BF_NULL" ends the group-1 table. Code
// that handles both groups cannot use one fixed position for "no format".
static_assert(std::size(BarcodeFormat2Names) == 9);

// Values of "AccompanyingTextRecognitionModes".
inline constexpr std::string_view AccompanyingTextRecognitionModeNames[] = {
    "ATRM_GENERAL", "ATRM_REV", "ATRM_SKIP",
};
static_assert(std::size(AccompanyingTextRecognitionModeNames) == 3);

// Values of "BarcodeColourModes".
inline constexpr std::string_view BarcodeColourModeNames[] = {
    "BICM_DARK_ON_LIGHT", "BICM_LIGHT_ON_DARK", "BICM_DARK_ON_DARK", "BICM_LIGHT_ON_LIGHT",
    "BICM_DARK_LIGHT_MIXED", "BICM_DARK_ON_LIGHT_DARK_SURROUNDING", "BICM_REV", "BICM_SKIP",
};
static_assert(std::size(BarcodeColourModeNames) == 8);

// Values of "BarcodeComplementModes".
inline constexpr std::string_view BarcodeComplementModeNames[] = {
    "BCM_AUTO", "BCM_GENERAL", "BCM_REV", "BCM_SKIP",
};
// "BarcodeComplementModes" is a key of both the image parameters and the format specifications.
// The lookup by key takes no section, so both share this table and a literal added for one is
// accepted for the other.
static_assert(std::size(BarcodeComplementModeNames) == 4);

// Values of "BinarizationModes".
inline constexpr std::string_view BinarizationModeNames[] = {
    "BM_AUTO", "BM_LOCAL_BLOCK", "BM_THRESHOLD", "BM_REV", "BM_SKIP",
};
static_assert(std::size(BinarizationModeNames) == 5);

// Values of "ColourClusteringModes".
inline constexpr std::string_view ColourClusteringModeNames[] = {
    "CCM_AUTO", "CCM_GENERAL_HSV", "CCM_REV", "CCM_SKIP",
};
static_assert(std::size(ColourClusteringModeNames) == 4);

// Values of "ColourConversionModes".
inline constexpr std::string_view ColourConversionModeNames[] = {
    "CICM_GENERAL", "CICM_REV", "CICM_SKIP",
};
static_assert(std::size(ColourConversionModeNames) == 3);

// Values of "DeblurModes".
inline constexpr std::string_view DeblurModeNames[] = {
    "DM_DIRECT_BINARIZATION", "DM_THRESHOLD_BINARIZATION", "DM_GRAY_EQUALIZATION", "DM_SMOOTHING",
    "DM_MORPHING", "DM_DEEP_ANALYSIS", "DM_SHARPENING", "DM_REV", "DM_SKIP",
};
// Tied to "DeblurModes" only. The separate key "DeblurLevel", found in the image parameter and
// format specification tables, has no table of literals and gives null.
static_assert(std::size(DeblurModeNames) == 9);

// Values of "DeformationResistingModes".
inline constexpr std::string_view DeformationResistingModeNames[] = {
    "DRM_AUTO", "DRM_GENERAL", "DRM_REV", "DRM_SKIP",
};
static_assert(std::size(DeformationResistingModeNames) == 4);

// Values of "DPMCodeReadingModes".
inline constexpr std::string_view DPMCodeReadingModeNames[] = {
    "DPMCRM_AUTO", "DPMCRM_GENERAL", "DPMCRM_REV", "DPMCRM_SKIP",
};
static_assert(std::size(DPMCodeReadingModeNames) == 4);

// Values of "GrayscaleTransformationModes".
inline constexpr std::string_view GrayscaleTransformationModeNames[] = {
    "GTM_INVERTED", "GTM_ORIGINAL", "GTM_REV", "GTM_SKIP",
};
// "GTM_INVERTED" comes before "GTM_ORIGINAL", so position 0 is the inverted mode; a zero used as a
// default position would not mean the unchanged image.
static_assert(std::size(GrayscaleTransformationModeNames) == 4);

// Values of "ImagePreprocessingModes".
inline constexpr std::string_view ImagePreprocessingModeNames[] = {
    "IPM_AUTO", "IPM_GENERAL", "IPM_GRAY_EQUALIZE", "IPM_GRAY_SMOOTH", "IPM_SHARPEN_SMOOTH",
    "IPM_MORPHOLOGY", "IPM_REV", "IPM_SKIP",
};
static_assert(std::size(ImagePreprocessingModeNames) == 8);

// Values of "IntermediateResultSavingMode".
inline constexpr std::string_view IntermediateResultSavingModeNames[] = {
    "IRSM_MEMORY", "IRSM_FILESYSTEM", "IRSM_BOTH", "IRSM_REFERENCE_MEMORY",
};
static_assert(std::size(IntermediateResultSavingModeNames) == 4);

// Values of "IntermediateResultTypes".
inline constexpr std::string_view IntermediateResultTypeNames[] = {
    "IRT_NO_RESULT", "IRT_ORIGINAL_IMAGE", "IRT_COLOUR_CLUSTERED_IMAGE",
    "IRT_COLOUR_CONVERTED_GRAYSCALE_IMAGE", "IRT_TRANSFORMED_GRAYSCALE_IMAGE",
    "IRT_PREDETECTED_REGION", "IRT_PREPROCESSED_IMAGE", "IRT_BINARIZED_IMAGE", "IRT_TEXT_ZONE",
    "IRT_CONTOUR", "IRT_LINE_SEGMENT", "IRT_FORM", "IRT_SEGMENTATION_BLOCK",
    "IRT_TYPED_BARCODE_ZONE", "IRT_PREDETECTED_QUADRILATERAL",
};
static_assert(std::size(IntermediateResultTypeNames) == 15);

// Values of "LocalizationModes".
inline constexpr std::string_view LocalizationModeNames[] = {
    "LM_AUTO", "LM_CONNECTED_BLOCKS", "LM_STATISTICS", "LM_LINES", "LM_SCAN_DIRECTLY",
    "LM_STATISTICS_MARKS", "LM_STATISTICS_POSTAL_CODE", "LM_CENTRE", "LM_REV", "LM_SKIP",
};
static_assert(std::size(LocalizationModeNames) == 10);

// Values of "PDFReadingMode".
inline constexpr std::string_view PDFReadingModeNames[] = {
    "PDFRM_AUTO", "PDFRM_VECTOR", "PDFRM_RASTER", "PDFRM_REV",
};
// Unlike most of the mode tables, this one has no literal ending in _SKIP, so code cannot count on
// finding one in each table. The _REV and _SKIP names have no common position either: "LM_SKIP" is
// 9 and "TFM_SKIP" is 3.
static_assert(std::size(PDFReadingModeNames) == 4);

// Values of "RegionPredetectionModes".
inline constexpr std::string_view RegionPredetectionModeNames[] = {
    "RPM_AUTO", "RPM_GENERAL", "RPM_GENERAL_RGB_CONTRAST", "RPM_GENERAL_GRAY_CONTRAST",
    "RPM_GENERAL_HSV_CONTRAST", "RPM_REV", "RPM_SKIP",
};
static_assert(std::size(RegionPredetectionModeNames) == 7);

// Values of "ResultCoordinateType".
inline constexpr std::string_view ResultCoordinateTypeNames[] = {
    "RCT_PIXEL", "RCT_PERCENTAGE",
};
static_assert(std::size(ResultCoordinateTypeNames) == 2);

// Values of "ScaleUpModes".
inline constexpr std::string_view ScaleUpModeNames[] = {
    "SUM_AUTO", "SUM_LINEAR_INTERPOLATION", "SUM_NEAREST_NEIGHBOUR_INTERPOLATION", "SUM_REV",
    "SUM_SKIP",
};
static_assert(std::size(ScaleUpModeNames) == 5);

// Values of "TerminatePhase".
inline constexpr std::string_view TerminatePhaseNames[] = {
    "TP_REGION_PREDETECTED", "TP_IMAGE_PREPROCESSED", "TP_IMAGE_BINARIZED", "TP_BARCODE_LOCALIZED",
    "TP_BARCODE_TYPE_DETERMINED", "TP_BARCODE_RECOGNIZED",
};
static_assert(std::size(TerminatePhaseNames) == 6);

// Values of "TextAssistedCorrectionMode".
inline constexpr std::string_view TextAssistedCorrectionModeNames[] = {
    "TACM_AUTO", "TACM_VERIFYING", "TACM_VERIFYING_PATCHING", "TACM_REV", "TACM_SKIP",
};
// "TACM_VERIFYING" is a complete name and also the start of "TACM_VERIFYING_PATCHING".
// Whole-string comparison keeps them apart at positions 1 and 2; a prefix search would confuse
// them.
static_assert(std::size(TextAssistedCorrectionModeNames) == 5);

// Values of "TextFilterModes".
inline constexpr std::string_view TextFilterModeNames[] = {
    "TFM_AUTO", "TFM_GENERAL_CONTOUR", "TFM_REV", "TFM_SKIP",
};
static_assert(std::size(TextFilterModeNames) == 4);

// Values of "TextResultOrderModes".
inline constexpr std::string_view TextResultOrderModeNames[] = {
    "TROM_CONFIDENCE", "TROM_POSITION", "TROM_FORMAT", "TROM_REV", "TROM_SKIP",
};
static_assert(std::size(TextResultOrderModeNames) == 5);

// Values of "TextureDetectionModes".
inline constexpr std::string_view TextureDetectionModeNames[] = {
    "TDM_AUTO", "TDM_GENERAL_WIDTH_CONCENTRATION", "TDM_REV", "TDM_SKIP",
};
static_assert(std::size(TextureDetectionModeNames) == 4);

// One entry of the list of all tables.
struct VocabularyTable {
  std::string_view name;         // the table's own name, e.g. "MirrorModeNames"
  std::string_view valuesOfKey;  // the key whose values the literals are; empty for key tables
  // Borrowed, not owned: it points at one of the arrays above, which live as long as the program.
  // Copying a VocabularyTable copies this pointer and not the names.
  const std::string_view* entries;
  // Number of names behind entries. The pointer has lost the array's length, so this must match it
  // exactly: a larger value would make Find and end() read past the array. kVocabularyTables fills
  // it with std::size of the same array.
  size_t count;

  // With end(), lets a range-based for loop walk the names of a table that was found at run time.
  constexpr const std::string_view* begin() const { return entries; }
  constexpr const std::string_view* end() const { return entries + count; }
  // Position of name in the table, or -1.
  constexpr int Find(std::string_view text) const {
    // A linear scan with exact, case-sensitive comparison, the same rule as FindName, so both give
    // the same position for the same array. The first match wins, and a table with a count of 0
    // falls through to -1.
    for (size_t i = 0; i < count; ++i) {
      if (entries[i] == text) return static_cast<int>(i);
    }
    return -1;
  }
  // The test is >= 0 because position 0 is a hit: in MirrorModeNames "MM_NORMAL" gives 0, and
  // treating the result as a boolean would report it as absent while reporting a miss, -1, as
  // present.
  constexpr bool Contains(std::string_view text) const { return Find(text) >= 0; }
};

namespace vocabulary_detail {
// Moves only A to Z, for example 'M' to 'm', and returns every other character as it is. It does
// not depend on the locale and, unlike std::tolower, can run at compile time and needs no care
// with negative char values.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  // Besides being a quick rejection, this keeps the loop in bounds, since it indexes b with a's
  // length. Two empty views have equal sizes, skip the loop and compare equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}
}  // namespace vocabulary_detail

// Position of name in a table, or -1 (exact spelling).
template <size_t N>
constexpr int FindName(const std::string_view (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Position of name in a table ignoring ASCII letter case, or -1.
template <size_t N>
constexpr int FindNameIgnoreCase(const std::string_view (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    // Both sides are folded during the comparison, so the table keeps its own spelling and the
    // caller can read it back through the returned position. "mm_both" gives 2 in MirrorModeNames,
    // where FindName gives -1.
    if (vocabulary_detail::EqualIgnoreCase(table[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// All tables: the key tables, then the enumeration tables.
inline constexpr VocabularyTable kVocabularyTables[] = {
    {"ModeArgumentKeys", "", ModeArgumentKeys, std::size(ModeArgumentKeys)},
    {"FormatSpecificationKeys", "", FormatSpecificationKeys, std::size(FormatSpecificationKeys)},
    {"GlobalParameterKeys", "", GlobalParameterKeys, std::size(GlobalParameterKeys)},
    {"ImageParameterKeys", "", ImageParameterKeys, std::size(ImageParameterKeys)},
    {"RegionDefinitionKeys", "", RegionDefinitionKeys, std::size(RegionDefinitionKeys)},
    {"TemplateArrayRootKeys", "", TemplateArrayRootKeys, std::size(TemplateArrayRootKeys)},
    {"TemplateRootKeys", "", TemplateRootKeys, std::size(TemplateRootKeys)},
    {"TemplateRootKeys2", "", TemplateRootKeys2, std::size(TemplateRootKeys2)},
    {"LowerCaseVersionKey", "", LowerCaseVersionKey, std::size(LowerCaseVersionKey)},
    {"TemplateVersions", "", TemplateVersions, std::size(TemplateVersions)},
    {"LegacyTemplateRootKeys", "", LegacyTemplateRootKeys, std::size(LegacyTemplateRootKeys)},
    {"LegacyTemplateVersions", "", LegacyTemplateVersions, std::size(LegacyTemplateVersions)},
    {"RangeKeys", "", RangeKeys, std::size(RangeKeys)},
    {"ColourComponentKeys", "", ColourComponentKeys, std::size(ColourComponentKeys)},
    {"SettingsSectionKeys", "", SettingsSectionKeys, std::size(SettingsSectionKeys)},
    {"MSICodeCheckDigitCalculationNames", "MSICodeCheckDigitCalculation", MSICodeCheckDigitCalculationNames, std::size(MSICodeCheckDigitCalculationNames)},
    {"MirrorModeNames", "MirrorMode", MirrorModeNames, std::size(MirrorModeNames)},
    {"MorphOperationNames", "MorphOperation", MorphOperationNames, std::size(MorphOperationNames)},
    {"MorphShapeNames", "MorphShape", MorphShapeNames, std::size(MorphShapeNames)},
    {"BarcodeFormatNames", "BarcodeFormatIds", BarcodeFormatNames, std::size(BarcodeFormatNames)},
    {"BarcodeFormat2Names", "BarcodeFormatIds_2", BarcodeFormat2Names, std::size(BarcodeFormat2Names)},
    {"AccompanyingTextRecognitionModeNames", "AccompanyingTextRecognitionModes", AccompanyingTextRecognitionModeNames, std::size(AccompanyingTextRecognitionModeNames)},
    {"BarcodeColourModeNames", "BarcodeColourModes", BarcodeColourModeNames, std::size(BarcodeColourModeNames)},
    {"BarcodeComplementModeNames", "BarcodeComplementModes", BarcodeComplementModeNames, std::size(BarcodeComplementModeNames)},
    {"BinarizationModeNames", "BinarizationModes", BinarizationModeNames, std::size(BinarizationModeNames)},
    {"ColourClusteringModeNames", "ColourClusteringModes", ColourClusteringModeNames, std::size(ColourClusteringModeNames)},
    {"ColourConversionModeNames", "ColourConversionModes", ColourConversionModeNames, std::size(ColourConversionModeNames)},
    {"DeblurModeNames", "DeblurModes", DeblurModeNames, std::size(DeblurModeNames)},
    {"DeformationResistingModeNames", "DeformationResistingModes", DeformationResistingModeNames, std::size(DeformationResistingModeNames)},
    {"DPMCodeReadingModeNames", "DPMCodeReadingModes", DPMCodeReadingModeNames, std::size(DPMCodeReadingModeNames)},
    {"GrayscaleTransformationModeNames", "GrayscaleTransformationModes", GrayscaleTransformationModeNames, std::size(GrayscaleTransformationModeNames)},
    {"ImagePreprocessingModeNames", "ImagePreprocessingModes", ImagePreprocessingModeNames, std::size(ImagePreprocessingModeNames)},
    {"IntermediateResultSavingModeNames", "IntermediateResultSavingMode", IntermediateResultSavingModeNames, std::size(IntermediateResultSavingModeNames)},
    {"IntermediateResultTypeNames", "IntermediateResultTypes", IntermediateResultTypeNames, std::size(IntermediateResultTypeNames)},
    {"LocalizationModeNames", "LocalizationModes", LocalizationModeNames, std::size(LocalizationModeNames)},
    {"PDFReadingModeNames", "PDFReadingMode", PDFReadingModeNames, std::size(PDFReadingModeNames)},
    {"RegionPredetectionModeNames", "RegionPredetectionModes", RegionPredetectionModeNames, std::size(RegionPredetectionModeNames)},
    {"ResultCoordinateTypeNames", "ResultCoordinateType", ResultCoordinateTypeNames, std::size(ResultCoordinateTypeNames)},
    {"ScaleUpModeNames", "ScaleUpModes", ScaleUpModeNames, std::size(ScaleUpModeNames)},
    {"TerminatePhaseNames", "TerminatePhase", TerminatePhaseNames, std::size(TerminatePhaseNames)},
    {"TextAssistedCorrectionModeNames", "TextAssistedCorrectionMode", TextAssistedCorrectionModeNames, std::size(TextAssistedCorrectionModeNames)},
    {"TextFilterModeNames", "TextFilterModes", TextFilterModeNames, std::size(TextFilterModeNames)},
    {"TextResultOrderModeNames", "TextResultOrderModes", TextResultOrderModeNames, std::size(TextResultOrderModeNames)},
    {"TextureDetectionModeNames", "TextureDetectionModes", TextureDetectionModeNames, std::size(TextureDetectionModeNames)},
};
// 15 key tables and 29 enumeration tables. A new table must be added to the list and counted here;
// if it is declared but not listed, FindName still works on it directly, but neither of the
// lookups below can find it.
static_assert(std::size(kVocabularyTables) == 44);

// The table of that name, or null.
constexpr const VocabularyTable* FindVocabularyTable(std::string_view tableName) {
  // The loop variable has to stay a reference: the address returned is that of the element in the
  // static array and remains valid for the whole run. With a copy it would point at a local that
  // is gone after the return.
  for (const VocabularyTable& table : kVocabularyTables) {
    if (table.name == tableName) return &table;
  }
  return nullptr;
}

// The enumeration table whose literals are the values of that key (for
// example "MirrorMode" gives MirrorModeNames), or null.
constexpr const VocabularyTable* FindValueTableForKey(std::string_view keyName) {
  for (const VocabularyTable& table : kVocabularyTables) {
    // Key tables carry no key of their own and are passed over, so an empty keyName gives null
    // rather than one of them. The comparison is exact. Null also comes back for a real key that
    // takes no listed literals, such as "Timeout", so it does not prove that the key is unknown.
    if (!table.valuesOfKey.empty() && table.valuesOfKey == keyName) return &table;
  }
  return nullptr;
}

}  // namespace quenvale
