// The reader's lists and per-format settings records, as they lie in the
// memory of libTarvixx64.so: the records the symbology decoders are handed
// (a format's MSI check digit mode, its full-ASCII reading) and that the
// binary interface of the reader (reader/QcxReaderAbi.h) embeds in its
// runtime settings. Packed, 64-bit, little-endian; every size and offset is
// pinned by a static_assert, so a layout change breaks the build, not a run.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8, "the reader's memory format is 64-bit");

namespace quenvale {
namespace qcx {

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

// A list is three pointers: first element, one past the last element, end of
// the allocation. The element count is (end - begin).
template <typename T>
struct ReaderList {
  T* begin;
  T* end;
  T* capacity;
};
static_assert(sizeof(ReaderList<int32_t>) == 24, "ReaderList");

template <typename T>
inline size_t ReaderListSize(const ReaderList<T>& list) {
  return (list.begin == nullptr || list.end < list.begin) ? 0 : static_cast<size_t>(list.end - list.begin);
}

// One {min, max} entry of a length range list of a format specification.
struct ReaderIntRange {
  int32_t min;
  int32_t max;
};
static_assert(sizeof(ReaderIntRange) == 8, "ReaderIntRange");

// ---------------------------------------------------------------------------
// Per-format settings
// ---------------------------------------------------------------------------

// One record per group-1 format bit.
struct FormatSpecification {
  const char* name;                     // 0    zero-terminated, owned by the settings
  int32_t barcodeFormatIds_2;           // 8    group-2 mask named with the record
  int32_t mirrorMode;                   // 12   MM_* value
  int32_t minQuietZoneWidth;            // 16   modules
  int32_t requireStartStopChars;        // 20   0 or 1
  uint8_t reserved1[1368 - 24];         // 24   zero
  ReaderList<ReaderIntRange> barcodeTextLengthRanges;   // 1368 BarcodeTextLengthRangeArray
  ReaderList<ReaderIntRange> barcodeBytesLengthRanges;  // 1392 BarcodeBytesLengthRangeArray
  int32_t formatId;                     // 1416 one bit of the group-1 mask
  uint8_t reserved2[1492 - 1420];       // 1420 zero
  int32_t minResultConfidence;          // 1492 MinResultConfidence
  int32_t msiCodeCheckDigitCalculation; // 1496 MSICCDC_* value (1, 2, 4, 8, 16)
  // 1500: set when the record's format is not enabled in the current group-1
  // mask. The Code 39 decoder reads it for the Code 39 and Code 39 Extended
  // records to decide between plain and full-ASCII decoding.
  uint8_t formatExcluded;
  uint8_t reserved3[1640 - 1501];       // 1501 zero
};
static_assert(sizeof(FormatSpecification) == 1640, "FormatSpecification size");
static_assert(offsetof(FormatSpecification, name) == 0, "offset");
static_assert(offsetof(FormatSpecification, barcodeFormatIds_2) == 8, "offset");
static_assert(offsetof(FormatSpecification, mirrorMode) == 12, "offset");
static_assert(offsetof(FormatSpecification, minQuietZoneWidth) == 16, "offset");
static_assert(offsetof(FormatSpecification, requireStartStopChars) == 20, "offset");
static_assert(offsetof(FormatSpecification, barcodeTextLengthRanges) == 1368, "offset");
static_assert(offsetof(FormatSpecification, barcodeBytesLengthRanges) == 1392, "offset");
static_assert(offsetof(FormatSpecification, formatId) == 1416, "offset");
static_assert(offsetof(FormatSpecification, minResultConfidence) == 1492, "offset");
static_assert(offsetof(FormatSpecification, msiCodeCheckDigitCalculation) == 1496, "offset");
static_assert(offsetof(FormatSpecification, formatExcluded) == 1500, "offset");

// The first record of the list whose format id equals `formatId`, or null.
inline const FormatSpecification* FindFormatSpecificationById(ReaderList<FormatSpecification> specifications,
                                                              int32_t formatId) {
  const size_t count = ReaderListSize(specifications);
  for (size_t i = 0; i < count; ++i) {
    if (specifications.begin[i].formatId == formatId) return &specifications.begin[i];
  }
  return nullptr;
}

#pragma pack(pop)

}  // namespace qcx
}  // namespace quenvale
