// Binary interface of the barcode reader library libTarvixx64.so.
//
// Both libraries include this header: the reader builds its instance, its
// runtime settings and its result lists with these records, and the stitcher
// binds the exported functions with dlsym and reads the result lists straight
// out of the instance's memory. Every size and offset the stitcher relies on
// is pinned by a static_assert, so a layout change breaks the build, not a
// run.
//
// Memory format: 64-bit, little-endian, pointers 8 bytes, records packed
// (no gaps). Because the records are packed, never take the address of one
// of their members; copy the value out instead.
//
// Coordinates in every result record are pixels of the decoded frame: the
// reader keeps its scale-down ratio at 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The lists and the per-format settings records (FormatSpecification).
#include "foundation/ReaderFormatSpecification.h"

static_assert(sizeof(void*) == 8, "the reader's memory format is 64-bit");

#if defined(__GNUC__)
#define QCX_API __attribute__((visibility("default")))
#else
#define QCX_API
#endif

namespace quenvale {
namespace qcx {

#pragma pack(push, 1)

struct ReaderPoint {
  int32_t x;
  int32_t y;
};
static_assert(sizeof(ReaderPoint) == 8, "ReaderPoint");

// ---------------------------------------------------------------------------
// Settings record exchanged by QCX_GetRuntimeSettings / QCX_UpdateRuntimeSettings
// ---------------------------------------------------------------------------

constexpr int kReaderModeSlots = 8;  // slots of every mode list in the record

struct ReaderSettingsRecord {
  int32_t terminatePhase;                        // 0    TP_* value
  int32_t timeout;                               // 4    ms
  int32_t maxAlgorithmThreadCount;               // 8
  int32_t expectedBarcodesCount;                 // 12
  int32_t barcodeFormatIds;                      // 16   group-1 mask (BF_*)
  int32_t barcodeFormatIds_2;                    // 20   group-2 mask (BF2_*)
  int32_t pdfRasterDPI;                          // 24
  int32_t scaleDownThreshold;                    // 28   pixels
  int32_t binarizationModes[kReaderModeSlots];   // 32   BM_* values, 0 = unused slot
  int32_t localizationModes[kReaderModeSlots];   // 64   LM_* values, 0 = unused slot
  int32_t imagePreprocessingModes[kReaderModeSlots];  // 96  IPM_* values
  int32_t textResultOrderModes[kReaderModeSlots];     // 128 TROM_* values
  int32_t resultCoordinateType;                  // 160  RCT_* value
  int32_t deblurLevel;                           // 164  0 to 9
  uint8_t reserved1[520 - 168];                  // 168  zero, ignored by Update
  int32_t intermediateResultTypes;               // 520  IRT_* mask
  uint8_t reserved2[1024 - 524];                 // 524  zero, ignored by Update
};
static_assert(sizeof(ReaderSettingsRecord) == 1024, "ReaderSettingsRecord size");
static_assert(offsetof(ReaderSettingsRecord, terminatePhase) == 0, "offset");
static_assert(offsetof(ReaderSettingsRecord, timeout) == 4, "offset");
static_assert(offsetof(ReaderSettingsRecord, maxAlgorithmThreadCount) == 8, "offset");
static_assert(offsetof(ReaderSettingsRecord, expectedBarcodesCount) == 12, "offset");
static_assert(offsetof(ReaderSettingsRecord, barcodeFormatIds) == 16, "offset");
static_assert(offsetof(ReaderSettingsRecord, barcodeFormatIds_2) == 20, "offset");
static_assert(offsetof(ReaderSettingsRecord, pdfRasterDPI) == 24, "offset");
static_assert(offsetof(ReaderSettingsRecord, scaleDownThreshold) == 28, "offset");
static_assert(offsetof(ReaderSettingsRecord, binarizationModes) == 32, "offset");
static_assert(offsetof(ReaderSettingsRecord, localizationModes) == 64, "offset");
static_assert(offsetof(ReaderSettingsRecord, imagePreprocessingModes) == 96, "offset");
static_assert(offsetof(ReaderSettingsRecord, textResultOrderModes) == 128, "offset");
static_assert(offsetof(ReaderSettingsRecord, resultCoordinateType) == 160, "offset");
static_assert(offsetof(ReaderSettingsRecord, deblurLevel) == 164, "offset");
static_assert(offsetof(ReaderSettingsRecord, intermediateResultTypes) == 520, "offset");

// Byte offsets the stitcher writes before QCX_UpdateRuntimeSettings.
constexpr size_t kSettingsOffsetExpectedBarcodesCount = 12;
constexpr size_t kSettingsOffsetBarcodeFormatIds = 16;
constexpr size_t kSettingsOffsetBarcodeFormatIds2 = 20;
constexpr size_t kSettingsOffsetLocalizationModes = 64;  // 8 slots, to byte 95
constexpr size_t kSettingsOffsetIntermediateResultTypes = 520;

// ---------------------------------------------------------------------------
// Runtime settings of an instance, reached through the core object
// ---------------------------------------------------------------------------

struct ReaderRuntimeSettings {
  ReaderSettingsRecord record;                        // 0    what QCX_GetRuntimeSettings copies out
  uint8_t reserved1[1248 - 1024];                     // 1024 zero
  ReaderList<FormatSpecification> formatSpecifications;  // 1248
  uint8_t reserved2[1576 - 1272];                     // 1272 zero
  ReaderList<int32_t> textResultOrderModes;           // 1576 TROM_* values in priority order
  uint8_t reserved3[2048 - 1600];                     // 1600 zero
};
static_assert(sizeof(ReaderRuntimeSettings) == 2048, "ReaderRuntimeSettings size");
static_assert(offsetof(ReaderRuntimeSettings, record) == 0, "offset");
static_assert(offsetof(ReaderRuntimeSettings, formatSpecifications) == 1248, "offset");
static_assert(offsetof(ReaderRuntimeSettings, textResultOrderModes) == 1576, "offset");

// The instance's core object; only the settings pointer at 136 is read.
struct ReaderCore {
  void* readerPrivate;                  // 0    the reader's own state; never read by callers
  uint8_t reserved[136 - 8];            // 8
  ReaderRuntimeSettings* runtimeSettings;  // 136
};
static_assert(sizeof(ReaderCore) == 144, "ReaderCore size");
static_assert(offsetof(ReaderCore, runtimeSettings) == 136, "offset");

// ---------------------------------------------------------------------------
// Result records
// ---------------------------------------------------------------------------

struct ReaderLocalization {
  int32_t terminatePhase;               // 0    32 in a new record
  int32_t barcodeFormat;                // 4    group 1
  const char* barcodeFormatString;      // 8    constant display name
  int32_t barcodeFormat_2;              // 16   group 2
  const char* barcodeFormatString_2;    // 20   constant display name
  int32_t x1, y1, x2, y2, x3, y3, x4, y4;  // 28 corners, pixels of the decoded frame, clockwise on screen
  int32_t angle;                        // 60   degrees
  int32_t moduleSize;                   // 64   pixels
  int32_t pageNumber;                   // 68   compared first by the result ordering; -1 in a new record
  const char* regionName;               // 72   zero-terminated
  const char* documentName;             // 80   zero-terminated
  int32_t resultCoordinateType;         // 88   1 = pixels
  const unsigned char* accompanyingTextBytes;  // 92 or null
  int32_t accompanyingTextBytesLength;  // 100
  int32_t confidence;                   // 104
  uint8_t reserved[160 - 108];          // 108  zero
};
static_assert(sizeof(ReaderLocalization) == 160, "ReaderLocalization size");
static_assert(offsetof(ReaderLocalization, terminatePhase) == 0, "offset");
static_assert(offsetof(ReaderLocalization, barcodeFormat) == 4, "offset");
static_assert(offsetof(ReaderLocalization, barcodeFormatString) == 8, "offset");
static_assert(offsetof(ReaderLocalization, barcodeFormat_2) == 16, "offset");
static_assert(offsetof(ReaderLocalization, barcodeFormatString_2) == 20, "offset");
static_assert(offsetof(ReaderLocalization, x1) == 28, "offset");
static_assert(offsetof(ReaderLocalization, y4) == 56, "offset");
static_assert(offsetof(ReaderLocalization, angle) == 60, "offset");
static_assert(offsetof(ReaderLocalization, moduleSize) == 64, "offset");
static_assert(offsetof(ReaderLocalization, pageNumber) == 68, "offset");
static_assert(offsetof(ReaderLocalization, regionName) == 72, "offset");
static_assert(offsetof(ReaderLocalization, documentName) == 80, "offset");
static_assert(offsetof(ReaderLocalization, resultCoordinateType) == 88, "offset");
static_assert(offsetof(ReaderLocalization, accompanyingTextBytes) == 92, "offset");
static_assert(offsetof(ReaderLocalization, accompanyingTextBytesLength) == 100, "offset");
static_assert(offsetof(ReaderLocalization, confidence) == 104, "offset");

struct ReaderExtendedResult {
  int32_t resultType;                   // 0    0 standard text, 1 sampled image (the stitcher takes 0 and 1)
  int32_t barcodeFormat;                // 4
  const char* barcodeFormatString;      // 8
  int32_t barcodeFormat_2;              // 16
  const char* barcodeFormatString_2;    // 20
  int32_t confidence;                   // 28
  const unsigned char* bytes;           // 32   length + 1 bytes
  int32_t bytesLength;                  // 40
  const unsigned char* accompanyingTextBytes;  // 44
  int32_t accompanyingTextBytesLength;  // 52
  int32_t deformation;                  // 56
  const void* detailedResult;           // 60   format-specific, or null
  const unsigned char* samplingImageBytes;  // 68 width x height bytes, or null
  int32_t samplingImageWidth;           // 76
  int32_t samplingImageHeight;          // 80
  int32_t samplingImagePixelFormat;     // 84   -1 without a sample
  uint8_t reserved[128 - 88];           // 88   zero
};
static_assert(sizeof(ReaderExtendedResult) == 128, "ReaderExtendedResult size");
static_assert(offsetof(ReaderExtendedResult, barcodeFormat) == 4, "offset");
static_assert(offsetof(ReaderExtendedResult, barcodeFormatString) == 8, "offset");
static_assert(offsetof(ReaderExtendedResult, barcodeFormat_2) == 16, "offset");
static_assert(offsetof(ReaderExtendedResult, barcodeFormatString_2) == 20, "offset");
static_assert(offsetof(ReaderExtendedResult, confidence) == 28, "offset");
static_assert(offsetof(ReaderExtendedResult, bytes) == 32, "offset");
static_assert(offsetof(ReaderExtendedResult, bytesLength) == 40, "offset");
static_assert(offsetof(ReaderExtendedResult, accompanyingTextBytes) == 44, "offset");
static_assert(offsetof(ReaderExtendedResult, accompanyingTextBytesLength) == 52, "offset");
static_assert(offsetof(ReaderExtendedResult, deformation) == 56, "offset");
static_assert(offsetof(ReaderExtendedResult, detailedResult) == 60, "offset");
static_assert(offsetof(ReaderExtendedResult, samplingImageBytes) == 68, "offset");
static_assert(offsetof(ReaderExtendedResult, samplingImageWidth) == 76, "offset");
static_assert(offsetof(ReaderExtendedResult, samplingImageHeight) == 80, "offset");
static_assert(offsetof(ReaderExtendedResult, samplingImagePixelFormat) == 84, "offset");

struct ReaderTextResult {
  int32_t barcodeFormat;                // 0    group 1 (0 for a group-2 barcode)
  const char* barcodeFormatString;      // 4    constant display name
  int32_t barcodeFormat_2;              // 12   group 2
  const char* barcodeFormatString_2;    // 16   constant display name
  const char* barcodeText;              // 24   zero-terminated
  const unsigned char* barcodeBytes;    // 32   length + 1 bytes
  int32_t barcodeBytesLength;           // 40
  ReaderLocalization* localizationResult;  // 44
  const void* detailedResult;           // 52   format-specific, or null
  int32_t resultsCount;                 // 60
  ReaderExtendedResult** results;       // 64   resultsCount pointers
  const char* exception;                // 72   zero-terminated, or null
  int32_t isDPM;                        // 80
  uint8_t reserved[132 - 84];           // 84   zero, not copied
};
static_assert(sizeof(ReaderTextResult) == 132, "ReaderTextResult size");
static_assert(offsetof(ReaderTextResult, barcodeFormat) == 0, "offset");
static_assert(offsetof(ReaderTextResult, barcodeFormatString) == 4, "offset");
static_assert(offsetof(ReaderTextResult, barcodeFormat_2) == 12, "offset");
static_assert(offsetof(ReaderTextResult, barcodeFormatString_2) == 16, "offset");
static_assert(offsetof(ReaderTextResult, barcodeText) == 24, "offset");
static_assert(offsetof(ReaderTextResult, barcodeBytes) == 32, "offset");
static_assert(offsetof(ReaderTextResult, barcodeBytesLength) == 40, "offset");
static_assert(offsetof(ReaderTextResult, localizationResult) == 44, "offset");
static_assert(offsetof(ReaderTextResult, detailedResult) == 52, "offset");
static_assert(offsetof(ReaderTextResult, resultsCount) == 60, "offset");
static_assert(offsetof(ReaderTextResult, results) == 64, "offset");
static_assert(offsetof(ReaderTextResult, exception) == 72, "offset");
static_assert(offsetof(ReaderTextResult, isDPM) == 80, "offset");

// Sizes of the format-specific detail records, chosen by the owning result's
// group-1 format; 0 = the format has none.
inline constexpr size_t ReaderDetailRecordSize(uint32_t format) {
  switch (format) {
    case 0x1u: case 0x2u: case 0x4u: case 0x8u: case 0x10u: case 0x20u: case 0x40u:
    case 0x80u: case 0x100u: case 0x200u: case 0x400u: case 0x100000u: case 0x1007FFu:
      return 72;
    case 0x2000000u: case 0x10000000u:
      return 48;
    case 0x4000000u:
      return 53;
    case 0x8000000u:
      return 56;
    default:
      return 0;
  }
}

// Detail record of a linear-format text result. Callers copy it by size, so
// it holds values only, no pointers into the reader's memory.
struct ReaderOnedDetails {
  int32_t moduleSize;                   // 0    frame pixels, rounded
  float moduleWidth;                    // 4    frame pixels
  int32_t scanLines;                    // 8    scan lines taken across the zone
  int32_t agreeingLines;                // 12   lines that read the text
  int32_t minScore;                     // 16   weakest character score on those lines, 0..100
  int32_t reversed;                     // 20   1 when read against the zone's axis
  uint8_t reserved[72 - 24];            // 24   zero
};
static_assert(sizeof(ReaderOnedDetails) == 72, "ReaderOnedDetails size");
static_assert(sizeof(ReaderOnedDetails) == ReaderDetailRecordSize(0x1007FFu), "linear detail record");
static_assert(offsetof(ReaderOnedDetails, moduleWidth) == 4, "offset");
static_assert(offsetof(ReaderOnedDetails, reversed) == 20, "offset");

// ---------------------------------------------------------------------------
// Intermediate results
// ---------------------------------------------------------------------------

// Element kinds (offset 12 of an intermediate result).
enum ReaderElementKind : int32_t {
  kElementImage = 1,
  kElementContour = 2,
  kElementLineSegment = 4,
  kElementLocalization = 8,
  kElementRegion = 16,
  kElementQuadrilateral = 32,
  kElementObjectReference = 64,
};

// Result types (offset 16), the IntermediateResultTypes bits.
enum ReaderIntermediateResultType : int32_t {
  IRT_NO_RESULT = 0,
  IRT_ORIGINAL_IMAGE = 1,
  IRT_COLOUR_CLUSTERED_IMAGE = 2,
  IRT_COLOUR_CONVERTED_GRAYSCALE_IMAGE = 4,
  IRT_TRANSFORMED_GRAYSCALE_IMAGE = 8,
  IRT_PREDETECTED_REGION = 16,
  IRT_PREPROCESSED_IMAGE = 32,
  IRT_BINARIZED_IMAGE = 64,
  IRT_TEXT_ZONE = 128,
  IRT_CONTOUR = 256,
  IRT_LINE_SEGMENT = 512,
  IRT_FORM = 1024,
  IRT_SEGMENTATION_BLOCK = 2048,
  IRT_TYPED_BARCODE_ZONE = 4096,
  IRT_PREDETECTED_QUADRILATERAL = 8192,
};

struct ReaderIntermediateResult {
  int32_t resultsCount;                 // 0    element count
  const void** results;                 // 4    resultsCount pointers to elements
  int32_t dataType;                     // 12   ReaderElementKind
  int32_t resultType;                   // 16   one IRT_* bit
  int32_t barcodeComplementMode;        // 20
  int32_t bcmIndex;                     // 24   -1
  int32_t deformationResistingMode;     // 28
  int32_t drmIndex;                     // 32   -1
  int32_t dpmCodeReadingMode;           // 36
  int32_t dpmcrmIndex;                  // 40   -1
  double rotationMatrix[9];             // 44
  int32_t textFilterMode;               // 116
  int32_t tfmIndex;                     // 120  -1
  int32_t localizationMode;             // 124
  int32_t lmIndex;                      // 128  -1
  int32_t binarizationMode;             // 132
  int32_t bmIndex;                      // 136  -1
  int32_t imagePreprocessingMode;       // 140
  int32_t ipmIndex;                     // 144  -1
  int32_t roiId;                        // 148  region identifier, -1 = the whole frame
  int32_t regionPredetectionMode;       // 152
  int32_t rpmIndex;                     // 156  -1
  int32_t grayscaleTransformationMode;  // 160
  int32_t gtmIndex;                     // 164  -1
  int32_t colourConversionMode;         // 168
  int32_t cicmIndex;                    // 172  -1
  int32_t colourClusteringMode;         // 176
  int32_t ccmIndex;                     // 180  -1
  int32_t scaleDownRatio;               // 184  1: results are in full-frame pixels
  int32_t frameId;                      // 188  -1
  int32_t rpmColourArgumentIndex;       // 192  -1
  uint8_t reserved[256 - 196];          // 196  zero
};
static_assert(sizeof(ReaderIntermediateResult) == 256, "ReaderIntermediateResult size");
static_assert(offsetof(ReaderIntermediateResult, resultsCount) == 0, "offset");
static_assert(offsetof(ReaderIntermediateResult, results) == 4, "offset");
static_assert(offsetof(ReaderIntermediateResult, dataType) == 12, "offset");
static_assert(offsetof(ReaderIntermediateResult, resultType) == 16, "offset");
static_assert(offsetof(ReaderIntermediateResult, bcmIndex) == 24, "offset");
static_assert(offsetof(ReaderIntermediateResult, drmIndex) == 32, "offset");
static_assert(offsetof(ReaderIntermediateResult, dpmcrmIndex) == 40, "offset");
static_assert(offsetof(ReaderIntermediateResult, rotationMatrix) == 44, "offset");
static_assert(offsetof(ReaderIntermediateResult, tfmIndex) == 120, "offset");
static_assert(offsetof(ReaderIntermediateResult, lmIndex) == 128, "offset");
static_assert(offsetof(ReaderIntermediateResult, bmIndex) == 136, "offset");
static_assert(offsetof(ReaderIntermediateResult, ipmIndex) == 144, "offset");
static_assert(offsetof(ReaderIntermediateResult, roiId) == 148, "offset");
static_assert(offsetof(ReaderIntermediateResult, rpmIndex) == 156, "offset");
static_assert(offsetof(ReaderIntermediateResult, gtmIndex) == 164, "offset");
static_assert(offsetof(ReaderIntermediateResult, cicmIndex) == 172, "offset");
static_assert(offsetof(ReaderIntermediateResult, ccmIndex) == 180, "offset");
static_assert(offsetof(ReaderIntermediateResult, scaleDownRatio) == 184, "offset");
static_assert(offsetof(ReaderIntermediateResult, frameId) == 188, "offset");
static_assert(offsetof(ReaderIntermediateResult, rpmColourArgumentIndex) == 192, "offset");

// Byte offsets a new (copy) record fills with -1.
constexpr size_t kIntermediateResultMinusOneOffsets[] = {24, 32, 40, 120, 128, 136, 144,
                                                         148, 156, 164, 172, 180, 188, 192};

// Elements, by kind.
struct ReaderImageElement {             // kind 1
  int32_t bytesLength;                  // 0    width x height x channels, rows tightly packed
  const unsigned char* bytes;           // 4
  int32_t width;                        // 12
  int32_t height;                       // 16
  int32_t stride;                       // 20   bytes per row (width x channels)
  int32_t format;                       // 24   pixel format (2 grey, 6 colour)
};
static_assert(sizeof(ReaderImageElement) == 28, "ReaderImageElement size");
static_assert(offsetof(ReaderImageElement, bytes) == 4, "offset");
static_assert(offsetof(ReaderImageElement, width) == 12, "offset");
static_assert(offsetof(ReaderImageElement, height) == 16, "offset");
static_assert(offsetof(ReaderImageElement, stride) == 20, "offset");
static_assert(offsetof(ReaderImageElement, format) == 24, "offset");

struct ReaderContourElement {           // kind 2
  int32_t pointsCount;                  // 0
  const ReaderPoint* points;            // 4    closed 8-connected chain, frame pixels
};
static_assert(sizeof(ReaderContourElement) == 12, "ReaderContourElement size");
static_assert(offsetof(ReaderContourElement, points) == 4, "offset");

struct ReaderLineSegmentElement {       // kind 4
  ReaderPoint startPoint;               // 0
  ReaderPoint endPoint;                 // 8
  const int32_t* linesConfidenceCoefficients;  // 16  one int, or null
};
static_assert(sizeof(ReaderLineSegmentElement) == 24, "ReaderLineSegmentElement size");
static_assert(offsetof(ReaderLineSegmentElement, endPoint) == 8, "offset");
static_assert(offsetof(ReaderLineSegmentElement, linesConfidenceCoefficients) == 16, "offset");

struct ReaderRegionElement {            // kind 16
  int32_t regionId;                     // 0    -1 in a new record
  int32_t x;                            // 4    frame pixels
  int32_t y;                            // 8
  int32_t width;                        // 12
  int32_t height;                       // 16
};
static_assert(sizeof(ReaderRegionElement) == 20, "ReaderRegionElement size");
static_assert(offsetof(ReaderRegionElement, x) == 4, "offset");
static_assert(offsetof(ReaderRegionElement, height) == 16, "offset");

struct ReaderQuadrilateralElement {     // kind 32
  ReaderPoint points[4];
};
static_assert(sizeof(ReaderQuadrilateralElement) == 32, "ReaderQuadrilateralElement size");

struct ReaderObjectReferenceElement {   // kind 64
  void* holder;                         // holder of one reference to a reference-counted object
};
static_assert(sizeof(ReaderObjectReferenceElement) == 8, "ReaderObjectReferenceElement size");

// Element size by kind; 0 for an unknown kind.
inline constexpr size_t ReaderElementSize(int32_t kind) {
  switch (kind) {
    case kElementImage: return sizeof(ReaderImageElement);
    case kElementContour: return sizeof(ReaderContourElement);
    case kElementLineSegment: return sizeof(ReaderLineSegmentElement);
    case kElementLocalization: return sizeof(ReaderLocalization);
    case kElementRegion: return sizeof(ReaderRegionElement);
    case kElementQuadrilateral: return sizeof(ReaderQuadrilateralElement);
    case kElementObjectReference: return sizeof(ReaderObjectReferenceElement);
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// The instance: QCX_CreateInstance returns a pointer to this record
// ---------------------------------------------------------------------------

struct ReaderInstance {
  ReaderCore* core;                                      // 0
  ReaderList<ReaderIntermediateResult*> intermediateResults;  // 8   in production order
  ReaderList<ReaderTextResult*> textResults;             // 32
};
static_assert(sizeof(ReaderInstance) == 56, "ReaderInstance size");
static_assert(offsetof(ReaderInstance, core) == 0, "offset");
static_assert(offsetof(ReaderInstance, intermediateResults) == 8, "offset");
static_assert(offsetof(ReaderInstance, textResults) == 32, "offset");

#pragma pack(pop)

static_assert(std::is_standard_layout<ReaderInstance>::value, "layout");
static_assert(std::is_trivially_copyable<ReaderIntermediateResult>::value, "layout");
static_assert(std::is_trivially_copyable<ReaderTextResult>::value, "layout");
static_assert(std::is_trivially_copyable<FormatSpecification>::value, "layout");

// The runtime settings of an instance handle (null for a null handle).
inline const ReaderRuntimeSettings* ReaderInstanceSettings(const void* instance) {
  if (instance == nullptr) return nullptr;
  const ReaderCore* core = static_cast<const ReaderInstance*>(instance)->core;
  return core == nullptr ? nullptr : core->runtimeSettings;
}

// ---------------------------------------------------------------------------
// Codes, pixel formats, format bits
// ---------------------------------------------------------------------------

constexpr int kQcxOk = 0;
constexpr int kQcxErrUnknown = -10000;
constexpr int kQcxErrNoMemory = -10001;
constexpr int kQcxErrInvalidArgument = -10002;
constexpr int kQcxErrFileNotFound = -10005;
constexpr int kQcxErrFileTypeNotSupported = -10006;
constexpr int kQcxErrPixelFormatNotSupported = -10007;
constexpr int kQcxErrImageReadFailed = -10012;
constexpr int kQcxErrTiffReadFailed = -10013;
constexpr int kQcxErrImageBufferInvalid = -10018;
constexpr int kQcxErrJsonParseFailed = -10030;
constexpr int kQcxErrJsonTypeInvalid = -10031;
constexpr int kQcxErrJsonKeyInvalid = -10032;
constexpr int kQcxErrJsonValueInvalid = -10033;
constexpr int kQcxErrJsonNameKeyMissing = -10034;
constexpr int kQcxErrJsonNameValueDuplicated = -10035;
constexpr int kQcxErrTemplateNameInvalid = -10036;
constexpr int kQcxErrJsonNameReferenceInvalid = -10037;
constexpr int kQcxErrParameterValueInvalid = -10038;
constexpr int kQcxErrNoIntermediateResult = -10056;

constexpr int kQcxPixelFormatGrey = 2;   // 8-bit grey
constexpr int kQcxPixelFormatBgr = 6;    // 24-bit colour, blue-green-red

// Largest frame a decode accepts: bounds the memory a caller's sizes can make
// the reader allocate. The stitcher refuses a run of frames the reader would
// always refuse at its start, with these same limits.
constexpr int64_t kMaxFramePixels = int64_t{1} << 26;
constexpr int kMaxFrameSide = 1 << 15;
inline constexpr bool IsDecodableFrameSize(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
         width * height <= kMaxFramePixels;
}

constexpr int kQcxConflictModeIgnore = 1;
constexpr int kQcxConflictModeOverwrite = 2;

constexpr uint32_t kBarcodeFormatAll = 0xFE1FFFFFu;     // BF_ALL
constexpr uint32_t kBarcodeFormatOneD = 0x1007FFu;      // BF_ONED, the linear group
constexpr uint32_t kBarcodeFormatGs1Databar = 0x3F800u; // BF_GS1_DATABAR
constexpr uint32_t kBarcodeFormatPdf417 = 0x2000000u;
constexpr uint32_t kBarcodeFormat2PostalCode = 0x1F00000u;  // BF2_POSTALCODE

// Version text of this reader.
constexpr const char* kQcxVersion = "7.3.0.0000";

// Display names of the group-1 formats, as the reader puts them into its
// results: constant texts that live as long as the library. Any value
// without a name gives "Unknown".
inline const char* ReaderFormatDisplayName(uint32_t format) {
  switch (format) {
    case 0x0u: return "No Barcode Format in group 1";
    case 0x1u: return "CODE_39";
    case 0x2u: return "CODE_128";
    case 0x4u: return "CODE_93";
    case 0x8u: return "CODABAR";
    case 0x10u: return "ITF";
    case 0x20u: return "EAN_13";
    case 0x40u: return "EAN_8";
    case 0x80u: return "UPC_A";
    case 0x100u: return "UPC_E";
    case 0x200u: return "INDUSTRIAL_25";
    case 0x400u: return "CODE_39_EXTENDED";
    case 0x800u: return "GS1 Databar Omnidirectional";
    case 0x1000u: return "GS1 Databar Truncated";
    case 0x2000u: return "GS1 Databar Stacked";
    case 0x4000u: return "GS1 Databar Stacked Omnidirectional";
    case 0x8000u: return "GS1 Databar Expanded";
    case 0x10000u: return "GS1 Databar ExpandedStacked";
    case 0x20000u: return "GS1 Databar Limited";
    case 0x3F800u: return "GS1 Databar";
    case 0x40000u: return "PatchCode";
    case 0x80000u: return "Micro PDF417";
    case 0x100000u: return "MSICode";
    case 0x1007FFu: return "OneD";
    case 0x2000000u: return "PDF417";
    case 0x4000000u: return "QR_CODE";
    case 0x8000000u: return "DATAMATRIX";
    case 0x10000000u: return "AZTEC";
    case 0x20000000u: return "Maxicode";
    case 0x40000000u: return "Micro QR";
    case 0x80000000u: return "GS1 Composite Code";
    case 0xFE1FFFFFu: return "All Supported Code";
    default: return "Unknown";
  }
}

// Display names of the group-2 formats; "Unknown" for any other value.
inline const char* ReaderFormat2DisplayName(uint32_t format) {
  switch (format) {
    case 0x0u: return "No Barcode Format in group 2";
    case 0x1u: return "Nonstandard barcode";
    case 0x2u: return "DotCode";
    case 0x100000u: return "USPS Intelligent Mail";
    case 0x200000u: return "Postnet";
    case 0x400000u: return "Planet";
    case 0x800000u: return "Australian Post";
    case 0x1000000u: return "Royal Mail 4-State Customer Barcode";
    case 0x1F00000u: return "Postal Code";
    default: return "Unknown";
  }
}

}  // namespace qcx
}  // namespace quenvale

// ---------------------------------------------------------------------------
// Exported functions and the pointer types the stitcher binds with dlsym
// ---------------------------------------------------------------------------

extern "C" {

// Returns a new instance (a quenvale::qcx::ReaderInstance*), or null when
// memory is exhausted.
using QCX_CreateInstanceFn = void* (*)();
// Releases the instance and everything it owns; null is a no-op. Returns 0.
using QCX_DestroyInstanceFn = int (*)(void* instance);
// Applies a JSON settings text; keys present replace current values, absent
// keys are kept. conflictMode 1 or 2. On failure a message is written,
// zero-terminated, into errorMessageBuffer (null or short buffers tolerated).
using QCX_InitRuntimeSettingsWithStringFn = int (*)(void* instance, const char* content, int conflictMode,
                                                   char* errorMessageBuffer, int errorMessageBufferLength);
// Copies the settings record out.
using QCX_GetRuntimeSettingsFn = int (*)(void* instance, quenvale::qcx::ReaderSettingsRecord* settings);
// Validates and applies a settings record.
using QCX_UpdateRuntimeSettingsFn = int (*)(void* instance, quenvale::qcx::ReaderSettingsRecord* settings,
                                           char* errorMessageBuffer, int errorMessageBufferLength);
// Allocates the complete settings as one JSON text under settingsName; the
// text is accepted by QCX_InitRuntimeSettingsWithString.
using QCX_OutputSettingsToStringPtrFn = int (*)(void* instance, char** content, const char* settingsName);
// Frees a text of QCX_OutputSettingsToStringPtr and nulls the pointer. Returns 0.
using QCX_FreeSettingsStringFn = int (*)(char** content);
// Decodes one frame (pixel format 2 or 6, stride >= width x channels). The
// previous results are cleared first; the results stay valid until the next
// decode or destroy. 0 when the decode completed, found or not.
using QCX_DecodeBufferFn = int (*)(void* instance, const unsigned char* buffer, int width, int height,
                                  int stride, int pixelFormat, const char* templateName);
// The same for an image file.
using QCX_DecodeFileFn = int (*)(void* instance, const char* fileName, const char* templateName);
// Constant message text of a code; never null.
using QCX_GetErrorStringFn = const char* (*)(int errorCode);
// Constant version text, "7.3.0.0000".
using QCX_GetVersionFn = const char* (*)();

QCX_API void* QCX_CreateInstance();
QCX_API int QCX_DestroyInstance(void* instance);
QCX_API int QCX_InitRuntimeSettingsWithString(void* instance, const char* content, int conflictMode,
                                              char* errorMessageBuffer, int errorMessageBufferLength);
QCX_API int QCX_GetRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings);
QCX_API int QCX_UpdateRuntimeSettings(void* instance, quenvale::qcx::ReaderSettingsRecord* settings,
                                      char* errorMessageBuffer, int errorMessageBufferLength);
QCX_API int QCX_OutputSettingsToStringPtr(void* instance, char** content, const char* settingsName);
QCX_API int QCX_FreeSettingsString(char** content);
QCX_API int QCX_DecodeBuffer(void* instance, const unsigned char* buffer, int width, int height, int stride,
                             int pixelFormat, const char* templateName);
QCX_API int QCX_DecodeFile(void* instance, const char* fileName, const char* templateName);
QCX_API const char* QCX_GetErrorString(int errorCode);
QCX_API const char* QCX_GetVersion();

}  // extern "C"

// The declarations above and the pointer types must agree.
static_assert(std::is_same<decltype(&QCX_CreateInstance), QCX_CreateInstanceFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_DestroyInstance), QCX_DestroyInstanceFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_InitRuntimeSettingsWithString), QCX_InitRuntimeSettingsWithStringFn>::value,
              "signature");
static_assert(std::is_same<decltype(&QCX_GetRuntimeSettings), QCX_GetRuntimeSettingsFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_UpdateRuntimeSettings), QCX_UpdateRuntimeSettingsFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_OutputSettingsToStringPtr), QCX_OutputSettingsToStringPtrFn>::value,
              "signature");
static_assert(std::is_same<decltype(&QCX_FreeSettingsString), QCX_FreeSettingsStringFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_DecodeBuffer), QCX_DecodeBufferFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_DecodeFile), QCX_DecodeFileFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_GetErrorString), QCX_GetErrorStringFn>::value, "signature");
static_assert(std::is_same<decltype(&QCX_GetVersion), QCX_GetVersionFn>::value, "signature");
