// Reader intake: turns what the reader produced for one frame into the
// frame's InfoOfImg.
//
// Coordinates: the reader's intermediate results (contours, line segments,
// zones) are in the pixels of the image it analysed, moved by the offset of
// the region they belong to; decoded barcode corners come in frame pixels
// and are divided by the reader's scale-down ratio (m_scale), which puts
// everything of the record into feature coordinates.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

using qcx::ReaderImageElement;
using qcx::ReaderIntermediateResult;
using qcx::ReaderLocalization;
using qcx::ReaderTextResult;

namespace {

// Linear formats and PDF417 get a pixel chain along their zone's edges: their
// outlines are long straight bar edges that the contour matching can use.
constexpr uint32_t kEdgeChainFormats = qcx::kBarcodeFormatOneD;
constexpr uint32_t kEdgeChainFormatPdf417 = qcx::kBarcodeFormatPdf417;

// A zone whose corners lie this close (as a fraction of its side lengths) to
// another quad's describes the same barcode.
constexpr double kZoneToleranceFraction = 0.08;
// Of the eight corner coordinates, more than this many must be close.
constexpr int kCloseCoordinatesNeeded = 6;

struct ResultCopies {
    ReaderIntermediateResultArray* intermediate = nullptr;
    ReaderTextResultArray* text = nullptr;
    ~ResultCopies() {
        FreeIntermediateResultArray(&intermediate);
        FreeTextResultArray(&text);
    }
};

int SaturateToInt(int64_t value) {
    return static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(INT_MIN, value)));
}

cv::Point Moved(int32_t x, int32_t y, const cv::Point& offset) {
    return {SaturateToInt(int64_t{x} + offset.x), SaturateToInt(int64_t{y} + offset.y)};
}

// ---- regions ------------------------------------------------------------

// Offset of the region a result belongs to: (0, 0) for the whole image (-1),
// without regions, or for an identifier no region carries.
cv::Point RegionOffset(const std::vector<qcx::ReaderRegionElement>& regions, int32_t regionId) {
    if (regionId == -1) return {0, 0};
    for (const qcx::ReaderRegionElement& region : regions) {
        if (region.regionId == regionId) return {region.x, region.y};
    }
    return {0, 0};
}

// The result's elements when it has this result type and element kind; the
// engine reads no element of a result whose kind does not match its type.
const void* const* ElementsOf(const ReaderIntermediateResult& result, int32_t type, int32_t kind, int32_t* count) {
    *count = 0;
    if (result.resultType != type || result.dataType != kind) return nullptr;
    const void* const* elements = result.results;
    if (elements == nullptr || result.resultsCount <= 0) return nullptr;
    *count = result.resultsCount;
    return elements;
}

// ---- corner order -------------------------------------------------------

// Vertex i is the upper-left one of an upright quad: left of the next vertex
// and above the previous one (y grows downwards).
bool IsStartVertex(const cv::Point corners[4], int i) {
    return corners[i].x < corners[(i + 1) % 4].x && corners[i].y < corners[(i + 3) % 4].y;
}

void RotateToStart(cv::Point corners[4], int start) {
    std::rotate(corners, corners + start, corners + 4);
}

// Zones, after SortQuadVertices: P0 when it qualifies, else the last
// qualifying vertex, else P0.
void ChooseZoneStartVertex(cv::Point corners[4]) {
    if (IsStartVertex(corners, 0)) return;
    for (int i = 3; i >= 1; --i) {
        if (IsStartVertex(corners, i)) {
            RotateToStart(corners, i);
            return;
        }
    }
}

// Decoded barcodes, on the reader's order: the last qualifying vertex, else P0.
int BarcodeStartVertex(const cv::Point corners[4]) {
    for (int i = 3; i >= 1; --i)
        if (IsStartVertex(corners, i)) return i;
    return 0;
}

// ---- SetContours steps --------------------------------------------------

struct IntakeLists {
    std::unique_ptr<std::vector<std::vector<cv::Point>>> contours{new std::vector<std::vector<cv::Point>>()};
    std::unique_ptr<std::vector<QV_ContourLine>> segments{new std::vector<QV_ContourLine>()};
    std::vector<qcx::ReaderRegionElement> regions;
    const ReaderImageElement* image = nullptr;  // in the intermediate-result copy, without its pixels
    int32_t imageResult = -1;                   // its result's place in the copy
};

void TakeContours(const void* const* elements, int32_t count, const cv::Point& offset,
                  std::vector<std::vector<cv::Point>>& contours) {
    contours.resize(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        const auto* element = static_cast<const qcx::ReaderContourElement*>(elements[k]);
        std::vector<cv::Point>& contour = contours[static_cast<size_t>(k)];
        contour.clear();
        if (element == nullptr) continue;
        const int32_t pointCount = element->pointsCount;
        const qcx::ReaderPoint* points = element->points;
        if (points == nullptr || pointCount <= 0) continue;
        contour.reserve(static_cast<size_t>(pointCount));
        for (int32_t j = 0; j < pointCount; ++j) contour.push_back(Moved(points[j].x, points[j].y, offset));
    }
}

void TakeLineSegments(const void* const* elements, int32_t count, const cv::Point& offset,
                      std::vector<QV_ContourLine>& segments) {
    segments.resize(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        const auto* element = static_cast<const qcx::ReaderLineSegmentElement*>(elements[k]);
        cv::Point start(0, 0), end(0, 0);
        if (element != nullptr) {
            start = Moved(element->startPoint.x, element->startPoint.y, offset);
            end = Moved(element->endPoint.x, element->endPoint.y, offset);
        }
        segments[static_cast<size_t>(k)].SetEndPoints(start.x, start.y, end.x, end.y);
    }
}

void TakeZones(const void* const* elements, int32_t count, const cv::Point& offset,
               std::vector<BarcodeInfo>& zones) {
    for (int32_t k = 0; k < count; ++k) {
        const auto* zone = static_cast<const ReaderLocalization*>(elements[k]);
        if (zone == nullptr) continue;
        BarcodeInfo info;
        info.format = zone->barcodeFormat;
        // A zone has no group-2 format nor confidence; names stay readable.
        const char* name = zone->barcodeFormatString;
        info.formatName = name != nullptr ? name : GetBarcodeFormatName(info.format);
        info.formatName_2 = GetBarcodeFormatName_2(0);
        info.quad[0] = Moved(zone->x1, zone->y1, offset);
        info.quad[1] = Moved(zone->x2, zone->y2, offset);
        info.quad[2] = Moved(zone->x3, zone->y3, offset);
        info.quad[3] = Moved(zone->x4, zone->y4, offset);
        SortQuadVertices(info.quad);
        ChooseZoneStartVertex(info.quad);
        zones.push_back(info);
    }
}

// The reader's image into a matrix of the run's channel count. The reader
// hands out tightly packed rows of one or three channels, the byte length
// telling which; a frame whose length fits neither cannot be used.
int TakeImage(const ReaderImageElement& image, const unsigned char* bytes, bool isGrey,
              const std::shared_ptr<FrameBufferPool>& buffers, InfoOfImg& info) {
    const int64_t pixels = int64_t{info.m_width} * info.m_height;
    const int32_t length = image.bytesLength;
    int sourceChannels = 0;
    if (bytes != nullptr && length == pixels) sourceChannels = 1;
    if (bytes != nullptr && length == pixels * 3) sourceChannels = 3;
    if (sourceChannels == 0) return qcx::kQcxErrNoIntermediateResult;

    const int wantedChannels = isGrey ? 1 : 3;
    auto* matrix = new FrameImage(buffers);
    info.m_image.Reset(matrix);
    try {
        if (buffers) matrix->m_mat = buffers->Take(info.m_height, info.m_width, CV_8UC(wantedChannels));
        else matrix->m_mat.create(info.m_height, info.m_width, CV_8UC(wantedChannels));
    } catch (const cv::Exception&) {
        return kErrMemoryExhausted;
    }
    if (matrix->m_mat.data == nullptr) return kErrMemoryExhausted;
    const cv::Mat source(info.m_height, info.m_width, CV_8UC(sourceChannels), const_cast<unsigned char*>(bytes));
    if (sourceChannels == wantedChannels) source.copyTo(matrix->m_mat);
    else cv::cvtColor(source, matrix->m_mat, wantedChannels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_GRAY2BGR);
    return kOrvexOk;
}

// ---- GetInfosFromBarcodeReader steps ------------------------------------

// Corner coordinate in feature coordinates: frame pixels over the scale, in
// single precision, truncated toward zero.
int ToFeatureCoordinate(int32_t framePixels, int32_t scale) {
    const float value = static_cast<float>(framePixels) / static_cast<float>(scale);
    if (value >= 2147483520.0f) return INT_MAX;  // largest float below 2^31
    if (value <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(value);
}

void AddSuccessBarcodes(const ReaderTextResultArray& texts, InfoOfImg& info) {
    const int32_t scale = std::max(1, info.m_scale);
    for (int32_t i = 0; i < texts.resultsCount; ++i) {
        const ReaderTextResult* result = texts.results[i];
        if (result == nullptr) continue;
        const qcx::ReaderExtendedResult* first = FirstExtendedResult(*result);
        const int32_t resultType = first != nullptr ? first->resultType : 0;
        if (resultType != 0 && resultType != 1) continue;
        // Without a localization the barcode has no place in the frame.
        const ReaderLocalization* where = result->localizationResult;
        if (where == nullptr) continue;

        BarcodeInfo barcode;
        const int32_t length = result->barcodeBytes != nullptr ? std::max(0, result->barcodeBytesLength) : 0;
        if (length == INT_MAX) throw std::bad_alloc();  // one more byte does not fit
        auto* bytes = new QVArray<unsigned char>(length + 1);
        barcode.bytes.Reset(bytes);
        if (length > 0) std::memcpy(bytes->Data(), result->barcodeBytes, static_cast<size_t>(length));
        barcode.bytesLength = length;
        if (result->barcodeText != nullptr) barcode.text = result->barcodeText;
        barcode.format = result->barcodeFormat;
        barcode.formatName = result->barcodeFormatString;
        barcode.format_2 = result->barcodeFormat_2;
        barcode.formatName_2 = result->barcodeFormatString_2;
        if (barcode.formatName == nullptr) barcode.formatName = GetBarcodeFormatName(barcode.format);
        if (barcode.formatName_2 == nullptr) barcode.formatName_2 = GetBarcodeFormatName_2(barcode.format_2);
        barcode.confidence = first != nullptr ? first->confidence : 0;
        barcode.secondConfidence = barcode.confidence;
        const int32_t xs[4] = {where->x1, where->x2, where->x3, where->x4};
        const int32_t ys[4] = {where->y1, where->y2, where->y3, where->y4};
        for (int k = 0; k < 4; ++k) {
            barcode.quad[k] = cv::Point(ToFeatureCoordinate(xs[k], scale), ToFeatureCoordinate(ys[k], scale));
            barcode.sightingQuad[k] = cv::Point2f(float(xs[k]), float(ys[k]));
        }
        const int start = BarcodeStartVertex(barcode.quad);
        std::rotate(barcode.quad, barcode.quad + start, barcode.quad + 4);
        std::rotate(barcode.sightingQuad, barcode.sightingQuad + start, barcode.sightingQuad + 4);
        info.m_successBarcodes.push_back(barcode);
    }
}

struct ZoneTolerance {
    int64_t x = 0, y = 0;
};

// 8 % of the zone's first and second side, signed and truncated: a zone
// whose second corner lies left of its first has no x tolerance.
ZoneTolerance ToleranceOf(const BarcodeInfo& zone) {
    ZoneTolerance t;
    t.x = static_cast<int64_t>((int64_t{zone.quad[1].x} - zone.quad[0].x) * kZoneToleranceFraction);
    t.y = static_cast<int64_t>((int64_t{zone.quad[2].y} - zone.quad[1].y) * kZoneToleranceFraction);
    return t;
}

int64_t Distance1D(int a, int b) {
    const int64_t d = int64_t{a} - b;
    return d < 0 ? -d : d;
}

// How many of the eight corner coordinates of the two quads lie closer than
// the tolerance of their axis.
int CountCloseCoordinates(const BarcodeInfo& zone, const BarcodeInfo& other, const ZoneTolerance& t) {
    int close = 0;
    for (int k = 0; k < 4; ++k) {
        if (Distance1D(zone.quad[k].x, other.quad[k].x) < t.x) ++close;
        if (Distance1D(zone.quad[k].y, other.quad[k].y) < t.y) ++close;
    }
    return close;
}

bool LeavesFrame(const BarcodeInfo& zone, int width, int height) {
    for (const cv::Point& p : zone.quad) {
        if (p.x < 0 || p.x > width || p.y < 0 || p.y > height) return true;
    }
    return false;
}

// A zone is the same barcode as a decoded one when more than six of its
// coordinates lie within 8 %, or exactly six do and more than six lie
// within 16 %.
bool DuplicatesDecodedBarcode(const BarcodeInfo& zone, const std::vector<BarcodeInfo>& decoded) {
    const ZoneTolerance t = ToleranceOf(zone);
    const ZoneTolerance wide{2 * t.x, 2 * t.y};
    for (const BarcodeInfo& barcode : decoded) {
        const int close = CountCloseCoordinates(zone, barcode, t);
        if (close > kCloseCoordinatesNeeded) return true;
        if (close == kCloseCoordinatesNeeded && CountCloseCoordinates(zone, barcode, wide) > kCloseCoordinatesNeeded)
            return true;
    }
    return false;
}

void FilterZones(InfoOfImg& info) {
    std::vector<BarcodeInfo>& zones = info.m_failedBarcodes;
    // Pass 1: zones that leave the frame or repeat a decoded barcode.
    for (size_t i = zones.size(); i-- > 0;) {
        if (LeavesFrame(zones[i], info.m_width, info.m_height) || DuplicatesDecodedBarcode(zones[i], info.m_successBarcodes))
            zones.erase(zones.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Pass 2: of two coinciding zones the later one stays.
    for (size_t i = 0; i < zones.size();) {
        const ZoneTolerance t = ToleranceOf(zones[i]);
        bool repeated = false;
        for (size_t k = i + 1; k < zones.size() && !repeated; ++k) {
            repeated = CountCloseCoordinates(zones[i], zones[k], t) > kCloseCoordinatesNeeded;
        }
        if (repeated) zones.erase(zones.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    }
}

bool HasEdgeChain(int32_t format) {
    const uint32_t bits = static_cast<uint32_t>(format);
    return (bits & kEdgeChainFormats) != 0 || bits == kEdgeChainFormatPdf417;
}

// One closed chain of the pixels along the four sides, each corner once.
void AddBarcodeEdgeChains(InfoOfImg& info) {
    if (!info.m_contours) return;
    for (const BarcodeInfo& zone : info.m_failedBarcodes) {
        if (!HasEdgeChain(zone.format)) continue;
        std::vector<cv::Point> chain;
        for (int k = 0; k < 4; ++k) {
            const QV_LineSegmentEnhanced side(zone.quad[k], zone.quad[(k + 1) % 4]);
            std::vector<cv::Point> pixelOfLine_temp;
            side.CollectLinePixels(pixelOfLine_temp);
            if (pixelOfLine_temp.empty()) continue;
            pixelOfLine_temp.pop_back();  // the next side starts there
            chain.insert(chain.end(), pixelOfLine_temp.begin(), pixelOfLine_temp.end());
        }
        info.m_barcodeContourIndexes.push_back(static_cast<int>(info.m_contours->size()));
        info.m_contours->push_back(std::move(chain));
    }
}

}  // namespace

int SetContours(InfoOfImg* info, const void* readerInstance, bool isGrey) {
    return SetContours(info, readerInstance, isGrey, nullptr);
}

int SetContours(InfoOfImg* info, const void* readerInstance, bool isGrey,
                const std::shared_ptr<FrameBufferPool>& buffers) {
    if (info == nullptr) return kErrNullPointer;
    try {
        // 1. Copy of the intermediate results.
        ResultCopies copies;
        // The frame image is copied once, from the reader's own memory.
        const int collected = CollectIntermediateResults(readerInstance, &copies.intermediate, false);
        if (collected != kOrvexOk) return collected;
        if (copies.intermediate->resultsCount == 0) return qcx::kQcxErrNoIntermediateResult;
        ReaderIntermediateResult* const* results = copies.intermediate->results;
        const int32_t resultCount = copies.intermediate->resultsCount;

        // 2. New contour and segment lists.
        IntakeLists lists;

        // 3. Regions and the scale: the last region result decides the scale.
        for (int32_t r = 0; r < resultCount; ++r) {
            const ReaderIntermediateResult& result = *results[r];
            if (result.resultType != qcx::IRT_PREDETECTED_REGION || result.dataType != qcx::kElementRegion) continue;
            int32_t count = 0;
            const void* const* elements = ElementsOf(result, qcx::IRT_PREDETECTED_REGION, qcx::kElementRegion, &count);
            if (count > 0 && elements[0] != nullptr) {
                lists.regions.push_back(*static_cast<const qcx::ReaderRegionElement*>(elements[0]));
            }
            // A ratio below 1 would divide by zero or flip the coordinates.
            info->m_scale = std::max(1, static_cast<int32_t>(result.scaleDownRatio));
        }

        // 4. Every result in list order, by its result type and element kind.
        for (int32_t r = 0; r < resultCount; ++r) {
            const ReaderIntermediateResult& result = *results[r];
            const cv::Point offset = lists.regions.empty() ? cv::Point(0, 0) : RegionOffset(lists.regions, result.roiId);
            int32_t count = 0;
            if (const void* const* e = ElementsOf(result, qcx::IRT_CONTOUR, qcx::kElementContour, &count)) {
                TakeContours(e, count, offset, *lists.contours);
            } else if (const void* const* e = ElementsOf(result, qcx::IRT_LINE_SEGMENT, qcx::kElementLineSegment, &count)) {
                TakeLineSegments(e, count, offset, *lists.segments);
            } else if (const void* const* e = ElementsOf(result, qcx::IRT_ORIGINAL_IMAGE, qcx::kElementImage, &count)) {
                if (e[0] != nullptr) {
                    lists.image = static_cast<const ReaderImageElement*>(e[0]);
                    lists.imageResult = r;
                }
            } else if (const void* const* e = ElementsOf(result, qcx::IRT_TYPED_BARCODE_ZONE, qcx::kElementLocalization, &count)) {
                TakeZones(e, count, offset, info->m_failedBarcodes);
            }
        }

        // 5. The lists and the frame size.
        info->m_contours = std::move(lists.contours);
        info->m_lineSegments = std::move(lists.segments);
        if (lists.image == nullptr) return qcx::kQcxErrNoIntermediateResult;
        info->m_width = lists.image->width;
        info->m_height = lists.image->height;

        // 6. The frame image.
        if (info->m_width <= 0 || info->m_height <= 0) return qcx::kQcxErrNoIntermediateResult;
        return TakeImage(*lists.image, ReaderImagePixels(readerInstance, lists.imageResult, 0), isGrey, buffers,
                         *info);
        // 7. The copy is released by ResultCopies on every path.
    } catch (const std::bad_alloc&) {
        return kErrMemoryExhausted;
    }
}

int GetInfosFromBarcodeReader(InfoOfImg* info, const void* readerInstance, bool isGrey) {
    return GetInfosFromBarcodeReader(info, readerInstance, isGrey, nullptr);
}

int GetInfosFromBarcodeReader(InfoOfImg* info, const void* readerInstance, bool isGrey,
                              const std::shared_ptr<FrameBufferPool>& buffers) {
    if (info == nullptr) return kErrNullPointer;
    try {
        // 1. Text results, then the intermediate results.
        ResultCopies copies;
        const int collected = CollectTextResults(readerInstance, &copies.text);
        if (collected != kOrvexOk) return collected;
        const int code = SetContours(info, readerInstance, isGrey, buffers);
        if (code != kOrvexOk) return code;

        // 2. Decoded barcodes.
        AddSuccessBarcodes(*copies.text, *info);
        DebugPrintf("end AddSuccessBarcode function \n");

        // 3-4. Zone filter.
        FilterZones(*info);
        DebugPrintf("end AddFailedBarcode function \n");

        // 5.
        info->m_intakeRatio = 0.05f;

        // 6. Edge chains of the linear and PDF417 zones.
        AddBarcodeEdgeChains(*info);
        // 7. The text-result copy is released by ResultCopies.
        return kOrvexOk;
    } catch (const std::bad_alloc&) {
        return kErrMemoryExhausted;
    }
}

}  // namespace quenvale
