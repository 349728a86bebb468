// Copies of a reader instance's result lists.
//
// The reader exports no function that hands its lists out; the engine reads
// them through the memory format of reader/QcxReaderAbi.h, right after a
// decode and on the thread that owns the instance. Everything the frame
// record needs is duplicated into engine-owned buffers, so that nothing the
// engine keeps points into the reader's memory once the instance decodes
// again. The filter and the ordering of the text results work on a local
// list of pointers: the instance's own lists stay exactly as the reader left
// them.
//
// Ownership of a copy: every buffer is new[] (texts char[], bytes and detail
// records unsigned char[]), every record a plain new. Format names are the
// reader's constant texts (the library is never unloaded) and are not owned.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

using qcx::FormatSpecification;
using qcx::ReaderExtendedResult;
using qcx::ReaderImageElement;
using qcx::ReaderInstance;
using qcx::ReaderIntermediateResult;
using qcx::ReaderIntRange;
using qcx::ReaderList;
using qcx::ReaderLocalization;
using qcx::ReaderRuntimeSettings;
using qcx::ReaderTextResult;

namespace {

// ---- buffers ----------------------------------------------------------

// A reader buffer counts as present only with a pointer and a positive
// length; anything else is copied as (null, 0).
bool HasBuffer(const void* pointer, int32_t length) { return pointer != nullptr && length > 0; }

// length bytes plus a terminating 0. Only the length the reader states is
// read, whether or not its buffer holds the extra byte.
unsigned char* DuplicateBytes(const unsigned char* source, int32_t length) {
    if (!HasBuffer(source, length)) return nullptr;
    auto* copy = new unsigned char[static_cast<size_t>(length) + 1];
    std::memcpy(copy, source, static_cast<size_t>(length));
    copy[length] = 0;
    return copy;
}

char* DuplicateText(const char* text, size_t skip = 0) {
    if (text == nullptr) return nullptr;
    const size_t length = std::strlen(text);
    skip = std::min(skip, length);
    auto* copy = new char[length - skip + 1];
    std::memcpy(copy, text + skip, length - skip + 1);
    return copy;
}

size_t TextLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

// The UTF-8 byte-order mark is dropped from a decoded text that holds more
// than the mark itself; a text of exactly the three mark bytes is kept whole.
size_t ByteOrderMarkLength(const char* text) {
    static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
    if (TextLength(text) <= 3) return 0;
    return std::memcmp(text, kMark, 3) == 0 ? 3 : 0;
}

// Format-specific detail records are copied by the size their format gives.
const void* DuplicateDetail(const void* detail, int32_t format) {
    const size_t size = qcx::ReaderDetailRecordSize(static_cast<uint32_t>(format));
    if (detail == nullptr || size == 0) return nullptr;
    auto* copy = new unsigned char[size];
    std::memcpy(copy, detail, size);
    return copy;
}

void DeleteBytes(const void* buffer) { delete[] static_cast<const unsigned char*>(buffer); }
void DeleteText(const char* text) { delete[] text; }

// ---- localization -----------------------------------------------------

void ReleaseLocalization(const ReaderLocalization* localization) {
    if (localization == nullptr) return;
    DeleteText(localization->regionName);
    DeleteText(localization->documentName);
    DeleteBytes(localization->accompanyingTextBytes);
    delete localization;
}

// A new record with every field of the source, its texts and accompanying
// bytes duplicated, in pixel coordinates.
ReaderLocalization* CopyLocalization(const ReaderLocalization& source) {
    std::unique_ptr<ReaderLocalization, void (*)(const ReaderLocalization*)> copy(new ReaderLocalization,
                                                                                   &ReleaseLocalization);
    std::memcpy(copy.get(), &source, sizeof(ReaderLocalization));
    copy->regionName = nullptr;
    copy->documentName = nullptr;
    copy->accompanyingTextBytes = nullptr;
    copy->resultCoordinateType = 1;
    const int32_t accompanyingLength = source.accompanyingTextBytesLength;
    copy->accompanyingTextBytesLength = HasBuffer(source.accompanyingTextBytes, accompanyingLength) ? accompanyingLength : 0;
    copy->accompanyingTextBytes = DuplicateBytes(source.accompanyingTextBytes, accompanyingLength);
    copy->regionName = DuplicateText(source.regionName);
    copy->documentName = DuplicateText(source.documentName);
    return copy.release();
}

// ---- text results ------------------------------------------------------

void ReleaseExtendedResult(const ReaderExtendedResult* result) {
    if (result == nullptr) return;
    DeleteBytes(result->bytes);
    DeleteBytes(result->accompanyingTextBytes);
    DeleteBytes(result->detailedResult);
    DeleteBytes(result->samplingImageBytes);
    delete result;
}

void ReleaseTextResult(const ReaderTextResult* result) {
    if (result == nullptr) return;
    DeleteText(result->barcodeText);
    DeleteBytes(result->barcodeBytes);
    DeleteText(result->exception);
    ReleaseLocalization(result->localizationResult);
    DeleteBytes(result->detailedResult);
    ReaderExtendedResult** extended = result->results;
    if (extended != nullptr) {
        for (int32_t i = 0; i < result->resultsCount; ++i) ReleaseExtendedResult(extended[i]);
        delete[] extended;
    }
    delete result;
}

// Fills a zeroed record; each buffer is linked as soon as it exists, so that
// ReleaseTextResult frees a record left half-filled by std::bad_alloc.
ReaderExtendedResult* CopyExtendedResult(const ReaderExtendedResult& source) {
    std::unique_ptr<ReaderExtendedResult, void (*)(const ReaderExtendedResult*)> copy(new ReaderExtendedResult,
                                                                                       &ReleaseExtendedResult);
    std::memcpy(copy.get(), &source, sizeof(ReaderExtendedResult));
    copy->bytes = nullptr;
    copy->accompanyingTextBytes = nullptr;
    copy->detailedResult = nullptr;
    copy->samplingImageBytes = nullptr;

    const int32_t length = source.bytesLength;
    copy->bytesLength = HasBuffer(source.bytes, length) ? length : 0;
    copy->bytes = DuplicateBytes(source.bytes, length);
    const int32_t accompanyingLength = source.accompanyingTextBytesLength;
    copy->accompanyingTextBytesLength = HasBuffer(source.accompanyingTextBytes, accompanyingLength) ? accompanyingLength : 0;
    copy->accompanyingTextBytes = DuplicateBytes(source.accompanyingTextBytes, accompanyingLength);
    copy->detailedResult = DuplicateDetail(source.detailedResult, source.barcodeFormat);

    const int32_t width = source.samplingImageWidth;
    const int32_t height = source.samplingImageHeight;
    if (source.samplingImageBytes != nullptr && width > 0 && height > 0) {
        const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
        auto* sample = new unsigned char[size];
        std::memcpy(sample, source.samplingImageBytes, size);
        copy->samplingImageBytes = sample;
    } else {
        copy->samplingImagePixelFormat = -1;
    }
    return copy.release();
}

void CopyTextResultInto(const ReaderTextResult& source, ReaderTextResult* copy) {
    // Scalars and the reader's constant names; offsets 84..131 stay zero.
    copy->barcodeFormat = source.barcodeFormat;
    copy->barcodeFormatString = source.barcodeFormatString;
    copy->barcodeFormat_2 = source.barcodeFormat_2;
    copy->barcodeFormatString_2 = source.barcodeFormatString_2;
    copy->isDPM = source.isDPM;

    const int32_t length = source.barcodeBytesLength;
    copy->barcodeBytesLength = HasBuffer(source.barcodeBytes, length) ? length : 0;
    copy->barcodeBytes = DuplicateBytes(source.barcodeBytes, length);
    // A missing text becomes an empty one: readers of the copy never see null.
    copy->barcodeText = source.barcodeText != nullptr
                            ? DuplicateText(source.barcodeText, ByteOrderMarkLength(source.barcodeText))
                            : DuplicateText("");
    copy->exception = DuplicateText(source.exception);
    if (source.localizationResult != nullptr) copy->localizationResult = CopyLocalization(*source.localizationResult);
    copy->detailedResult = DuplicateDetail(source.detailedResult, source.barcodeFormat);

    const int32_t count = source.resultsCount;
    ReaderExtendedResult* const* extended = source.results;
    if (count <= 0 || extended == nullptr) return;
    // A null entry of the reader stays a null entry: positions keep their meaning.
    copy->results = new ReaderExtendedResult*[static_cast<size_t>(count)]();
    copy->resultsCount = count;
    for (int32_t i = 0; i < count; ++i) {
        if (extended[i] != nullptr) copy->results[i] = CopyExtendedResult(*extended[i]);
    }
}

int32_t TextResultConfidence(const ReaderTextResult& result) {
    const ReaderExtendedResult* first = FirstExtendedResult(result);
    return first != nullptr ? first->confidence : 0;
}

int32_t TextResultByteLength(const ReaderTextResult& result) {
    const int32_t length = result.barcodeBytesLength;
    return HasBuffer(result.barcodeBytes, length) ? length : 0;
}

// Smallest min of a length range list; 0 when it is empty.
int32_t SmallestRangeMin(const ReaderList<ReaderIntRange>& ranges) {
    const size_t count = qcx::ReaderListSize(ranges);
    if (count == 0) return 0;
    int32_t smallest = ranges.begin[0].min;
    for (size_t i = 1; i < count; ++i) smallest = std::min(smallest, static_cast<int32_t>(ranges.begin[i].min));
    return smallest;
}

// Rejected by some per-format record of its group-1 format: confidence
// below MinResultConfidence, or bytes or text shorter than every range
// allows. The ranges' max values are not applied.
bool IsRejectedByFormatSpecifications(const ReaderTextResult& result, const ReaderRuntimeSettings* settings) {
    if (settings == nullptr) return false;
    const ReaderList<FormatSpecification> specifications = settings->formatSpecifications;
    const size_t count = qcx::ReaderListSize(specifications);
    const int32_t format = result.barcodeFormat;
    for (size_t i = 0; i < count; ++i) {
        const FormatSpecification& formatRecord = specifications.begin[i];
        if (formatRecord.formatId != format) continue;
        if (TextResultConfidence(result) < formatRecord.minResultConfidence) return true;
        if (TextResultByteLength(result) < SmallestRangeMin(formatRecord.barcodeBytesLengthRanges)) return true;
        const int64_t textLength = static_cast<int64_t>(TextLength(result.barcodeText));
        if (textLength < SmallestRangeMin(formatRecord.barcodeTextLengthRanges)) return true;
    }
    return false;
}

// ---- ordering ---------------------------------------------------------

// The display name the ordering compares: the group-1 name when the group-1
// format is set, else the group-2 name; a missing name is the engine's own.
const char* OrderingName(const ReaderTextResult& result) {
    const int32_t format = result.barcodeFormat;
    if (format != 0) {
        const char* name = result.barcodeFormatString;
        return name != nullptr ? name : GetBarcodeFormatName(format);
    }
    const char* name = result.barcodeFormatString_2;
    return name != nullptr ? name : GetBarcodeFormatName_2(result.barcodeFormat_2);
}

// Byte-wise as signed chars over the shorter length, then the shorter first:
// -1, 0 or 1.
int CompareNames(const char* a, const char* b) {
    const size_t lengthA = std::strlen(a), lengthB = std::strlen(b);
    const size_t common = std::min(lengthA, lengthB);
    for (size_t i = 0; i < common; ++i) {
        const signed char ca = static_cast<signed char>(a[i]), cb = static_cast<signed char>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

// A result without localization orders like a new localization record:
// page -1 at (0, 0).
struct OrderingKeys {
    int32_t page = -1;
    int32_t x1 = 0, y1 = 0;
};
OrderingKeys KeysOf(const ReaderTextResult& result) {
    OrderingKeys keys;
    const ReaderLocalization* localization = result.localizationResult;
    if (localization != nullptr) {
        keys.page = localization->pageNumber;
        keys.x1 = localization->x1;
        keys.y1 = localization->y1;
    }
    return keys;
}

constexpr int32_t kOrderByConfidence = 1;  // TROM_CONFIDENCE
constexpr int32_t kOrderByPosition = 2;    // TROM_POSITION
constexpr int32_t kOrderByFormat = 4;      // TROM_FORMAT

// CompareTextResults: true when a goes before b.
class CompareTextResults {
public:
    explicit CompareTextResults(const std::vector<int32_t>& modes) : m_modes(modes) {}

    bool operator()(const ReaderTextResult* a, const ReaderTextResult* b) const {
        if (m_modes.empty()) return TextResultConfidence(*a) > TextResultConfidence(*b);
        const OrderingKeys ka = KeysOf(*a), kb = KeysOf(*b);
        if (ka.page != kb.page) return ka.page < kb.page;
        for (const int32_t mode : m_modes) {
            const int order = CompareByMode(mode, *a, *b, ka, kb);
            if (order != 0) return order < 0;
        }
        return false;
    }

private:
    static int CompareByMode(int32_t mode, const ReaderTextResult& a, const ReaderTextResult& b,
                             const OrderingKeys& ka, const OrderingKeys& kb) {
        switch (mode) {
            case kOrderByConfidence: {
                const int32_t ca = TextResultConfidence(a), cb = TextResultConfidence(b);
                return ca == cb ? 0 : (ca > cb ? -1 : 1);
            }
            case kOrderByPosition:
                if (ka.y1 != kb.y1) return ka.y1 < kb.y1 ? -1 : 1;
                return ka.x1 == kb.x1 ? 0 : (ka.x1 < kb.x1 ? -1 : 1);
            case kOrderByFormat:
                return CompareNames(OrderingName(a), OrderingName(b));
            default:
                return 0;  // other modes do not order
        }
    }

    const std::vector<int32_t>& m_modes;
};

// ---- intermediate results ----------------------------------------------

// Result types whose object-reference elements are copied: the image results
// (1, 4, 8, 32, 64), contours and line segments.
constexpr int32_t kObjectReferenceTypes = 0x6D | qcx::IRT_CONTOUR | qcx::IRT_LINE_SEGMENT;

void ReleaseElement(int32_t kind, const void* element) {
    if (element == nullptr) return;
    switch (kind) {
        case qcx::kElementImage: {
            auto* image = static_cast<const ReaderImageElement*>(element);
            DeleteBytes(image->bytes);
            delete image;
            break;
        }
        case qcx::kElementContour: {
            auto* contour = static_cast<const qcx::ReaderContourElement*>(element);
            delete[] contour->points;
            delete contour;
            break;
        }
        case qcx::kElementLineSegment: {
            auto* line = static_cast<const qcx::ReaderLineSegmentElement*>(element);
            delete line->linesConfidenceCoefficients;
            delete line;
            break;
        }
        case qcx::kElementLocalization:
            ReleaseLocalization(static_cast<const ReaderLocalization*>(element));
            break;
        case qcx::kElementRegion:
            delete static_cast<const qcx::ReaderRegionElement*>(element);
            break;
        case qcx::kElementQuadrilateral:
            delete static_cast<const qcx::ReaderQuadrilateralElement*>(element);
            break;
        case qcx::kElementObjectReference: {
            auto* reference = static_cast<const qcx::ReaderObjectReferenceElement*>(element);
            delete static_cast<ObjectRef*>(reference->holder);
            delete reference;
            break;
        }
        default:
            break;
    }
}

void ReleaseIntermediateResult(const ReaderIntermediateResult* result) {
    if (result == nullptr) return;
    const void** elements = result->results;
    if (elements != nullptr) {
        for (int32_t i = 0; i < result->resultsCount; ++i) ReleaseElement(result->dataType, elements[i]);
        delete[] elements;
    }
    delete result;
}

template <class Element>
Element* CopyPlain(const void* source) {
    auto* copy = new Element;
    std::memcpy(static_cast<void*>(copy), source, sizeof(Element));
    return copy;
}

// One element of the given kind; its pointers are duplicated or null. An
// image without its pixels keeps the length they would have.
const void* CopyElement(int32_t kind, const void* source, bool imagePixels) {
    switch (kind) {
        case qcx::kElementImage: {
            auto* image = CopyPlain<ReaderImageElement>(source);
            const int32_t length = image->bytesLength;
            const unsigned char* bytes = image->bytes;
            image->bytes = nullptr;
            if (!HasBuffer(bytes, length)) {
                image->bytesLength = 0;
                return image;
            }
            if (!imagePixels) return image;
            std::unique_ptr<ReaderImageElement> guard(image);
            auto* pixels = new unsigned char[static_cast<size_t>(length)];
            std::memcpy(pixels, bytes, static_cast<size_t>(length));
            image->bytes = pixels;
            return guard.release();
        }
        case qcx::kElementContour: {
            auto* contour = CopyPlain<qcx::ReaderContourElement>(source);
            const int32_t count = contour->pointsCount;
            const qcx::ReaderPoint* points = contour->points;
            contour->points = nullptr;
            if (!HasBuffer(points, count)) {
                contour->pointsCount = 0;
                return contour;
            }
            std::unique_ptr<qcx::ReaderContourElement> guard(contour);
            auto* copy = new qcx::ReaderPoint[static_cast<size_t>(count)];
            std::memcpy(static_cast<void*>(copy), points, sizeof(qcx::ReaderPoint) * static_cast<size_t>(count));
            contour->points = copy;
            return guard.release();
        }
        case qcx::kElementLineSegment: {
            auto* line = CopyPlain<qcx::ReaderLineSegmentElement>(source);
            const int32_t* coefficient = line->linesConfidenceCoefficients;
            line->linesConfidenceCoefficients = nullptr;
            if (coefficient == nullptr) return line;
            std::unique_ptr<qcx::ReaderLineSegmentElement> guard(line);
            line->linesConfidenceCoefficients = new int32_t(*coefficient);
            return guard.release();
        }
        case qcx::kElementLocalization:
            return CopyLocalization(*static_cast<const ReaderLocalization*>(source));
        case qcx::kElementRegion:
            return CopyPlain<qcx::ReaderRegionElement>(source);
        case qcx::kElementQuadrilateral:
            return CopyPlain<qcx::ReaderQuadrilateralElement>(source);
        case qcx::kElementObjectReference: {
            auto* reference = CopyPlain<qcx::ReaderObjectReferenceElement>(source);
            const auto* holder = static_cast<const ObjectRef*>(reference->holder);
            reference->holder = nullptr;
            if (holder == nullptr) return reference;
            std::unique_ptr<qcx::ReaderObjectReferenceElement> guard(reference);
            reference->holder = new ObjectRef(*holder);  // retains the same object
            return guard.release();
        }
        default:
            return nullptr;
    }
}

bool CopiesElements(int32_t kind, int32_t resultType) {
    if (kind == qcx::kElementObjectReference) return (resultType & kObjectReferenceTypes) != 0;
    return qcx::ReaderElementSize(kind) != 0;
}

// The 256 bytes of the source, then its elements where the engine reads them.
void CopyIntermediateResultInto(const ReaderIntermediateResult& source, ReaderIntermediateResult* copy,
                                bool imagePixels) {
    std::memcpy(static_cast<void*>(copy), &source, sizeof(ReaderIntermediateResult));
    // Never keep the reader's element array, copied or not.
    copy->results = nullptr;
    copy->resultsCount = 0;
    const int32_t kind = source.dataType;
    const int32_t count = source.resultsCount;
    const void* const* elements = source.results;
    if (count <= 0 || elements == nullptr || !CopiesElements(kind, source.resultType)) return;
    copy->results = new const void*[static_cast<size_t>(count)]();
    copy->resultsCount = count;
    for (int32_t i = 0; i < count; ++i) {
        if (elements[i] != nullptr) copy->results[i] = CopyElement(kind, elements[i], imagePixels);
    }
}

const ReaderInstance* AsReaderInstance(const void* instance) { return static_cast<const ReaderInstance*>(instance); }

// Non-null entries of a reader pointer list.
template <class T>
std::vector<const T*> NonNullEntries(const ReaderList<T*>& list) {
    std::vector<const T*> entries;
    const size_t count = qcx::ReaderListSize(list);
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (list.begin[i] != nullptr) entries.push_back(list.begin[i]);
    }
    return entries;
}

// Releases every record of an array, the pointer array and the header, and
// nulls the caller's pointer.
template <class Array, class Record>
void FreeResultArray(Array** results, void (*release)(const Record*)) {
    if (results == nullptr || *results == nullptr) return;
    Array* array = *results;
    Record** records = array->results;
    if (records != nullptr) {
        for (int32_t i = 0; i < array->resultsCount; ++i) release(records[i]);
        delete[] records;
    }
    delete array;
    *results = nullptr;
}

// Frees a half-built array when a copy runs out of memory.
struct TextArrayGuard {
    ReaderTextResultArray* array;
    ~TextArrayGuard() { FreeTextResultArray(&array); }
};
struct IntermediateArrayGuard {
    ReaderIntermediateResultArray* array;
    ~IntermediateArrayGuard() { FreeIntermediateResultArray(&array); }
};

}  // namespace

const ReaderExtendedResult* FirstExtendedResult(const ReaderTextResult& result) {
    ReaderExtendedResult* const* extended = result.results;
    if (result.resultsCount <= 0 || extended == nullptr) return nullptr;
    return extended[0];
}

const char* GetBarcodeFormatName(int format) { return qcx::ReaderFormatDisplayName(static_cast<uint32_t>(format)); }

const char* GetBarcodeFormatName_2(int format) {
    return qcx::ReaderFormat2DisplayName(static_cast<uint32_t>(format));
}

const FormatSpecification* FindFormatSpecificationById(const ReaderRuntimeSettings* settings, int formatId) {
    if (settings == nullptr) return nullptr;
    return qcx::FindFormatSpecificationById(settings->formatSpecifications, formatId);
}

int CollectTextResults(const void* readerInstance, ReaderTextResultArray** results) {
    if (results == nullptr) return kErrNullPointer;
    *results = nullptr;
    try {
        TextArrayGuard guard{new ReaderTextResultArray{0, nullptr}};
        if (readerInstance == nullptr) {
            std::swap(*results, guard.array);
            return kOrvexOk;
        }
        const ReaderInstance* instance = AsReaderInstance(readerInstance);
        const ReaderRuntimeSettings* settings = qcx::ReaderInstanceSettings(readerInstance);

        // 1. Acceptance filter, on a local list.
        std::vector<const ReaderTextResult*> accepted = NonNullEntries(instance->textResults);
        accepted.erase(std::remove_if(accepted.begin(), accepted.end(),
                                      [settings](const ReaderTextResult* r) {
                                          return IsRejectedByFormatSpecifications(*r, settings);
                                      }),
                       accepted.end());
        if (accepted.empty()) {
            std::swap(*results, guard.array);
            return kOrvexOk;
        }

        // 2. The instance's result order; equal keys keep the reader's order.
        std::vector<int32_t> modes;
        if (settings != nullptr) {
            const ReaderList<int32_t> list = settings->textResultOrderModes;
            const size_t count = qcx::ReaderListSize(list);
            modes.assign(list.begin, list.begin + count);
        }
        std::stable_sort(accepted.begin(), accepted.end(), CompareTextResults(modes));

        // 3. Deep copies.
        const size_t count = accepted.size();
        guard.array->results = new ReaderTextResult*[count]();
        guard.array->resultsCount = static_cast<int32_t>(count);
        for (size_t i = 0; i < count; ++i) {
            auto* copy = new ReaderTextResult;
            std::memset(static_cast<void*>(copy), 0, sizeof(ReaderTextResult));
            guard.array->results[i] = copy;
            CopyTextResultInto(*accepted[i], copy);
        }
        std::swap(*results, guard.array);
        return kOrvexOk;
    } catch (const std::bad_alloc&) {
        return kErrMemoryExhausted;
    }
}

void FreeTextResultArray(ReaderTextResultArray** results) { FreeResultArray(results, &ReleaseTextResult); }

int CollectIntermediateResults(const void* readerInstance, ReaderIntermediateResultArray** results,
                               bool imagePixels) {
    if (results == nullptr) return kErrNullPointer;
    *results = nullptr;
    try {
        IntermediateArrayGuard guard{new ReaderIntermediateResultArray{0, nullptr}};
        if (readerInstance != nullptr) {
            const std::vector<const ReaderIntermediateResult*> sources =
                NonNullEntries(AsReaderInstance(readerInstance)->intermediateResults);
            if (!sources.empty()) {
                guard.array->results = new ReaderIntermediateResult*[sources.size()]();
                guard.array->resultsCount = static_cast<int32_t>(sources.size());
                for (size_t i = 0; i < sources.size(); ++i) {
                    auto* copy = new ReaderIntermediateResult;
                    std::memset(static_cast<void*>(copy), 0, sizeof(ReaderIntermediateResult));
                    guard.array->results[i] = copy;
                    CopyIntermediateResultInto(*sources[i], copy, imagePixels);
                }
            }
        }
        std::swap(*results, guard.array);
        return kOrvexOk;
    } catch (const std::bad_alloc&) {
        return kErrMemoryExhausted;
    }
}

const unsigned char* ReaderImagePixels(const void* readerInstance, int32_t resultIndex, int32_t elementIndex) {
    if (readerInstance == nullptr) return nullptr;
    const std::vector<const ReaderIntermediateResult*> sources =
        NonNullEntries(AsReaderInstance(readerInstance)->intermediateResults);
    if (resultIndex < 0 || size_t(resultIndex) >= sources.size()) return nullptr;
    const ReaderIntermediateResult& result = *sources[size_t(resultIndex)];
    if (result.dataType != qcx::kElementImage || result.results == nullptr || elementIndex < 0 ||
        elementIndex >= result.resultsCount || result.results[elementIndex] == nullptr)
        return nullptr;
    const auto* image = static_cast<const ReaderImageElement*>(result.results[elementIndex]);
    return HasBuffer(image->bytes, image->bytesLength) ? image->bytes : nullptr;
}

void FreeIntermediateResultArray(ReaderIntermediateResultArray** results) {
    FreeResultArray(results, &ReleaseIntermediateResult);
}

}  // namespace quenvale
