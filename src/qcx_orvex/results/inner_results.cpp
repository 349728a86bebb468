// Final results: the result records of a run, one per stitched segment, and
// the rules that fill them (barcodes, blocks, duplicate removal, the choice
// of the longest segment).
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "foundation/FileLogger.h"
#include "qcx_orvex/canvas/MapBarcode.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/FrontOnPlane.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/results/ResultRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

// Copies a text into a new NUL-terminated array.
char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

ResultBarcode* NewResultBarcode(const BarcodeInfo& b) {
    auto r = std::make_unique<ResultBarcode>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof(ResultBarcode));
    r->format = b.format;
    r->formatString = b.formatName;
    r->format_2 = b.format_2;
    r->formatString_2 = b.formatName_2;
    r->confidence = b.confidence;
    const int32_t length = std::max(b.bytesLength, 0);
    r->bytesLength = length;
    auto bytes = std::make_unique<unsigned char[]>(static_cast<size_t>(length) + 1);
    const unsigned char* source = b.Bytes();
    if (source != nullptr && length > 0) std::memcpy(bytes.get(), source, static_cast<size_t>(length));
    bytes[static_cast<size_t>(length)] = 0;
    // The text is the result's own copy: it stays valid after later appends
    // and after the instance is gone, and FreeOrvexResult releases it.
    r->text = CopyText(b.text);
    r->bytes = bytes.release();
    r->x1 = b.quad[0].x;
    r->y1 = b.quad[0].y;
    r->x2 = b.quad[1].x;
    r->y2 = b.quad[1].y;
    r->x3 = b.quad[2].x;
    r->y3 = b.quad[2].y;
    r->x4 = b.quad[3].x;
    r->y4 = b.quad[3].y;
    return r.release();
}

// The synchronous road's frame warps (frame pixels -> frame-0 pixels)
// carried into the canvas's content pixels at scale `s`, as its outlines are;
// `listed[i]` is frame i's place in the list, -1 for a frame without a warp.
std::vector<cv::Matx33d> ContentWarps(const std::vector<std::unique_ptr<QVMatrix>>& warps, float s,
                                      std::vector<int>* listed) {
    const cv::Matx33d scale(s, 0, 0, 0, s, 0, 0, 0, 1);
    std::vector<cv::Matx33d> out;
    out.reserve(warps.size());
    listed->assign(warps.size(), -1);
    for (size_t i = 0; i < warps.size(); ++i) {
        const std::unique_ptr<QVMatrix>& w = warps[i];
        if (!w || w->m_mat.rows != 3 || w->m_mat.cols != 3) continue;
        cv::Mat d;
        w->m_mat.convertTo(d, CV_64F);
        (*listed)[i] = int(out.size());
        out.push_back(scale * cv::Matx33d(d));
    }
    return out;
}

// Carries a barcode's corners into a front-on view. Where the view has the
// refined warp of the frame the barcode's sighting was read in
// (`plannedOf(frame)`: that frame's index among the warps the view was
// planned from, -1 for none), the sighting's corners go straight through it,
// rounded once; otherwise each corner goes as the content point
// `contentOf(corner)` by the warp of the frame painted there.
template <typename PlannedOf, typename ContentOf>
void PlaceBarcodeInView(BarcodeInfo& b, const FrontOnView& view, PlannedOf plannedOf, ContentOf contentOf) {
    const int planned = b.sightingFrameIndex >= 0 ? plannedOf(b.sightingFrameIndex) : -1;
    cv::Point placed[4];
    bool bySighting = planned >= 0;
    for (int k = 0; k < 4 && bySighting; ++k)
        bySighting = MapFramePointIntoView(view, size_t(planned), cv::Point2d(b.sightingQuad[k]), &placed[k]);
    if (bySighting) {
        std::copy(placed, placed + 4, b.quad);
        return;
    }
    for (cv::Point& p : b.quad) p = MapIntoView(view, contentOf(p));
}

// The front-on view of a threaded segment, in the content pixels of its
// canvas at `factor` times its scale; false when the segment keeps its plane.
bool PlanSegmentFrontOnView(const StitchedImg& s, float factor, cv::Size frameSize, FrontOnView* view) {
    const cv::Matx33d scale(factor, 0, 0, 0, factor, 0, 0, 0, 1);
    std::vector<cv::Matx33d> warps;
    warps.reserve(s.vertices.size());
    for (const FrameOutline& v : s.vertices) warps.push_back(scale * v.contentFromFrame);
    return PlanFrontOnViewOfWarps(warps, frameSize, view) && view->isFrontOn;
}

// A canvas of the same tiles holding `canvas` seen through the view, its
// content box the view's; null when the grid would be refused.
std::unique_ptr<BlockImage> MakeFrontOnCanvas(const BlockImage& canvas, const FrontOnView& view) {
    const int64_t columns = (int64_t(view.size.width) + canvas.tileWidth - 1) / canvas.tileWidth;
    const int64_t rows = (int64_t(view.size.height) + canvas.tileHeight - 1) / canvas.tileHeight;
    if (columns <= 0 || rows <= 0 || columns * rows > BlockImage::kMaxGridTiles) return nullptr;
    std::unique_ptr<QVMatrix> whole(canvas.AssembleImage());
    if (!whole || whole->Empty()) return nullptr;
    auto out = std::make_unique<BlockImage>(canvas.tileWidth, canvas.tileHeight, canvas.scale, canvas.isGray);
    const cv::Matx33d contentFromGrid(1, 0, -double(canvas.originX), 0, 1, -double(canvas.originY), 0, 0, 1);
    const cv::Scalar fill = canvas.isGray ? cv::Scalar(kUnfilledGray)
                                          : cv::Scalar(kUnfilledBgr[0], kUnfilledBgr[1], kUnfilledBgr[2]);
    out->m_blockImgs.assign(size_t(rows), std::vector<ImageTile>(size_t(columns)));
    for (int r = 0; r < int(rows); ++r) {
        for (int c = 0; c < int(columns); ++c) {
            ImageTile& tile = out->m_blockImgs[size_t(r)][size_t(c)];
            tile.pixels = QVMatrix(canvas.tileHeight, canvas.tileWidth, whole->Type(), fill);
            WarpImageIntoView(whole->m_mat, contentFromGrid, view, {c * canvas.tileWidth, r * canvas.tileHeight},
                              tile.pixels.m_mat, fill);
            tile.isUntouched = false;
        }
    }
    out->contentMaxX = view.size.width;
    out->contentMaxY = view.size.height;
    return out;
}

}  // namespace

void FillResultBarcodes(const std::vector<BarcodeInfo>& barcodes, ResultBarcode** out) {
    for (size_t i = 0; i < barcodes.size(); ++i) out[i] = NewResultBarcode(barcodes[i]);
}

void RemoveDuplicateBarcodes(std::vector<BarcodeInfo>& barcodes) {
    const size_t n = barcodes.size();
    if (n < 2) return;
    // All pairs are judged on the unchanged list; in every group of same
    // barcodes the last of those with the highest confidence survives.
    std::set<size_t> losers;
    for (size_t i = 0; i + 1 < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (barcodes[i].bytesLength != barcodes[j].bytesLength || !IsSameBarcode(barcodes[i], barcodes[j]))
                continue;
            losers.insert(barcodes[i].confidence > barcodes[j].confidence ? j : i);
        }
    }
    for (auto it = losers.rbegin(); it != losers.rend(); ++it) barcodes.erase(barcodes.begin() + static_cast<long>(*it));
}

int FindLongestSegment(const std::vector<int>& frameCounts) {
    if (frameCounts.empty()) return -1;
    // A later segment wins only with a clear lead: more than 10 frames.
    int best = 0;
    for (size_t i = 1; i < frameCounts.size(); ++i)
        if (frameCounts[i] > frameCounts[static_cast<size_t>(best)] + 10) best = static_cast<int>(i);
    return best;
}

OrvexResult* NewEmptyOrvexResult() {
    auto* r = new OrvexResult;
    std::memset(static_cast<void*>(r), 0, sizeof(OrvexResult));
    return r;
}

int OrvexInner::GetFinalResults(OrvexResultArray** results) {
    if (results == nullptr) return kErrNullPointer;
    auto* array = new OrvexResultArray;
    array->resultsCount = 0;
    array->results = nullptr;
    *results = array;
    if (m_isSynchronousMode) return GetSynchronousResults(array);
    return GetThreadedResults(array);
}

void FillResultBlocks(const BlockImage& canvas, bool grey, OrvexResult* result) {
    const int rows = canvas.RowCount();
    const int columns = canvas.GetColumnCount();
    const int count = rows * columns;
    result->blockCount = count;
    result->blocks = new QVBitmap*[static_cast<size_t>(count)]();
    result->blockInfos = new ResultBlockInfo*[static_cast<size_t>(count)]();
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            const ImageTile& tile = canvas.m_blockImgs[static_cast<size_t>(r)][static_cast<size_t>(c)];
            const size_t k = static_cast<size_t>(c) * static_cast<size_t>(rows) + static_cast<size_t>(r);
            QVBitmap* block = new QVBitmap{};
            result->blocks[k] = block;
            // A tile on disk stays an empty bitmap; the caller's composition
            // reads it from its file.
            if (tile.isUntouched && tile.pixels.Empty())
                MatrixToQVBitmap(canvas.backgroundTile.m_mat, block, grey);
            else if (!tile.isSaved)
                MatrixToQVBitmap(tile.pixels.m_mat, block, grey);
            RetainTileFile(tile.filePath);
            result->blockInfos[k] = new ResultBlockInfo{c, r, CopyText(tile.filePath)};
        }
    }
    result->contentLeft = canvas.originX + canvas.contentMinX;
    result->contentRight = canvas.originX + canvas.contentMaxX;
    result->contentTop = canvas.originY + canvas.contentMinY;
    result->contentBottom = canvas.originY + canvas.contentMaxY;
}

std::vector<bool> SegmentsWithSomethingOfTheirOwn(const std::vector<Ref<StitchedImg>>& segments, int longest) {
    // A segment of another shelf, or of a stretch the sweep came back to, may
    // be much shorter than the longest and is still all the caller has of it:
    // every segment of kMinReportedSegmentFrames or more is kept. A shorter
    // one (a few frames that failed to join their neighbours) is kept when it
    // lists a barcode value that no kept segment lists.
    constexpr size_t kMinReportedSegmentFrames = 10;
    std::vector<bool> kept(segments.size(), false);
    for (size_t i = 0; i < segments.size(); ++i)
        kept[i] = static_cast<int>(i) == longest || segments[i]->frameIndexes.size() >= kMinReportedSegmentFrames;
    const auto listedByKept = [&](const BarcodeInfo& b) {
        for (size_t j = 0; j < segments.size(); ++j) {
            if (!kept[j]) continue;
            for (const BarcodeInfo& other : segments[j]->barcodes)
                if (IsSameBarcodeValue(b, other)) return true;
        }
        return false;
    };
    std::vector<bool> adds(segments.size(), false);
    for (size_t i = 0; i < segments.size(); ++i) {
        if (kept[i]) continue;
        for (const BarcodeInfo& b : segments[i]->barcodes)
            if (b.bytesLength > 0 && !listedByKept(b)) adds[i] = true;
    }
    for (size_t i = 0; i < segments.size(); ++i) kept[i] = kept[i] || adds[i];
    return kept;
}

int OrvexInner::GetThreadedResults(OrvexResultArray* array) {
    if (m_stopState.load() < 3) return kErrNotStopped;
    const float preview = m_previewImgScaleRatio.load();
    const bool rescaled = m_resultImgScaleRatio != 0.0f && m_resultImgScaleRatio != preview;
    // At a result scale of its own the final pass at stop already kept only
    // the segments the callbacks reported.
    if (m_hasResultCallbackThread && !rescaled) {
        std::lock_guard<std::mutex> lock(m_mutexMappedImgInfos);
        DropUnselectedSegments();
    }
    std::lock_guard<std::mutex> lock(m_mutexStitchedImgs);
    if (m_functionalMode == 0) {
        if (m_hasResultCallbackThread && !m_selectedSegmentFrames.empty()) {
            // The segments the caller was shown.
            for (size_t i = m_stitchedImgs.size(); i-- > 0;) {
                const int first = m_stitchedImgs[i]->FirstFrame();
                if (std::find(m_segmentFirstFrames.begin(), m_segmentFirstFrames.end(), first) ==
                    m_segmentFirstFrames.end())
                    m_stitchedImgs.erase(m_stitchedImgs.begin() + static_cast<long>(i));
            }
            if (m_stitchedImgs.empty()) return kErrNoStitchedImage;
        } else {
            std::vector<int> counts;
            for (const Ref<StitchedImg>& s : m_stitchedImgs) counts.push_back(static_cast<int>(s->frameIndexes.size()));
            const int k = FindLongestSegment(counts);
            if (k < 0) return kErrNoStitchedImage;
            const std::vector<bool> kept = SegmentsWithSomethingOfTheirOwn(m_stitchedImgs, k);
            for (size_t i = m_stitchedImgs.size(); i-- > 0;) {
                if (kept[i]) continue;
                const StitchedImg& s = *m_stitchedImgs[i].Get();
                QV_FILE_LOG(2, "results: a segment of %zu frames (%d-%d) left out, short and without a barcode of its own",
                            s.frameIndexes.size(), s.FirstFrame(), s.frameIndexes.empty() ? -1 : s.frameIndexes.back());
                m_stitchedImgs.erase(m_stitchedImgs.begin() + static_cast<long>(i));
            }
        }
    }
    if (m_stitchedImgs.empty()) return kErrNoStitchedImage;
    size_t wanted = m_functionalMode == 1 ? 1 : m_stitchedImgs.size();
    if (!m_ifAllowImgSegmentation) wanted = std::min<size_t>(wanted, 1);

    const bool scaled = m_resultImgScaleRatio > 0.0f && m_resultImgScaleRatio < preview && m_isFinalPassDone;
    std::vector<OrvexResult*> built;
    for (size_t i = 0; i < wanted; ++i) {
        StitchedImg& s = *m_stitchedImgs[i].Get();
        BlockImage* b = s.stitchedBlockImg.Get();
        // A segment without a canvas has nothing to show.
        if (b == nullptr || s.frameIndexes.empty()) continue;
        float f = 1.0f;
        std::unique_ptr<BlockImage> scaledCopy;
        if (scaled) {
            scaledCopy.reset(b->CreateScaledCopy(m_resultImgScaleRatio / preview));
            if (scaledCopy) f = m_resultImgScaleRatio / preview;
        }
        // A mosaic of the whole sweep is handed out front-on, as the
        // synchronous road hands out its own.
        FrontOnView view;
        std::unique_ptr<BlockImage> frontOn;
        if (m_functionalMode == 0 && PlanSegmentFrontOnView(s, f, cv::Size(m_imgWidth, m_imgHeight), &view))
            frontOn = MakeFrontOnCanvas(scaledCopy ? *scaledCopy : *b, view);
        const BlockImage& g = frontOn ? *frontOn : scaledCopy ? *scaledCopy : *b;
        OrvexResult* result = NewEmptyOrvexResult();
        built.push_back(result);
        FillResultBlocks(g, m_isGrayscale, result);
        if (!m_ifExistDuplicateCode) RemoveDuplicateBarcodes(s.barcodes);
        std::vector<BarcodeInfo> barcodes = s.barcodes;
        if (frontOn) {
            // The view was planned from the segment's outlines, in frame order.
            const auto plannedOf = [&s](int frame) {
                const auto at = std::lower_bound(s.vertices.begin(), s.vertices.end(), frame,
                                                 [](const FrameOutline& v, int f) { return v.frameIndex < f; });
                return at != s.vertices.end() && at->frameIndex == frame ? int(at - s.vertices.begin()) : -1;
            };
            const auto contentOf = [f](const cv::Point& p) {
                return cv::Point(static_cast<int>(static_cast<float>(p.x) * f),
                                 static_cast<int>(static_cast<float>(p.y) * f));
            };
            for (BarcodeInfo& bc : barcodes) PlaceBarcodeInView(bc, view, plannedOf, contentOf);
        } else if (m_functionalMode == 0) {
            // Corners relative to the composed image of the result.
            for (BarcodeInfo& bc : barcodes)
                for (cv::Point& p : bc.quad)
                    p = {static_cast<int>(static_cast<float>(p.x - b->contentMinX) * f),
                         static_cast<int>(static_cast<float>(p.y - b->contentMinY) * f)};
        }
        result->barcodeCount = static_cast<int32_t>(barcodes.size());
        result->barcodes = new ResultBarcode*[barcodes.size()]();
        FillResultBarcodes(barcodes, result->barcodes);
        result->frameCount = static_cast<int32_t>(s.frameIndexes.size());
        result->firstFrameIndex = s.frameIndexes.front();
        result->lastFrameIndex = s.frameIndexes.back();
    }
    if (built.empty()) return kErrNoStitchedImage;
    array->results = new OrvexResult*[built.size()];
    for (size_t i = 0; i < built.size(); ++i) array->results[i] = built[i];
    array->resultsCount = static_cast<int32_t>(built.size());
    return kOrvexOk;
}

int OrvexInner::GetSynchronousResults(OrvexResultArray* array) {
    if (m_infoOfImgs.empty() || !m_canvas) return kErrNoStitchedImage;
    // The block is filled straight from the painted part of the canvas: a
    // copy of that part besides the canvas and the block would raise the
    // peak memory of a long sweep by one more mosaic.
    m_resultImg.reset();
    cv::Rect region;
    if (!FindResultRegion(&region)) return kErrNoStitchedImage;
    m_canvas->UseRows(region.y, region.y + region.height);
    BuildMapResult();

    // The result is the painted part of the canvas seen front-on; the
    // engine's own list keeps canvas coordinates.
    const InfoOfImg* first = m_infoOfImgs[0].Get();
    FrontOnView view;
    const cv::Size frameSize = first != nullptr ? cv::Size(first->m_width, first->m_height) : cv::Size();
    std::vector<int> listed;  // a frame's place among the warps of the view
    const bool frontOn =
        m_canvas->m_mat.channels() == (m_isGrayscale ? 1 : 3) &&
        PlanFrontOnViewOfWarps(ContentWarps(m_AllWarpMatsBasedOnFirstImg, m_previewImgScaleRatio, &listed),
                               frameSize, &view) &&
        view.isFrontOn;
    std::vector<BarcodeInfo> barcodes = m_barcodesInCanvas ? *m_barcodesInCanvas.Get() : std::vector<BarcodeInfo>();
    const auto plannedOf = [&](int frame) {
        return m_functionalMode == 0 && size_t(frame) < listed.size() ? listed[size_t(frame)] : -1;
    };
    for (BarcodeInfo& b : barcodes) {
        if (frontOn) {
            PlaceBarcodeInView(b, view, plannedOf, [](const cv::Point& p) { return p; });
            continue;
        }
        for (cv::Point& p : b.quad) {
            p.x -= m_canvasBounds[0];
            p.y -= m_canvasBounds[2];
        }
    }

    std::unique_ptr<OrvexResult, void (*)(OrvexResult*)> result(NewEmptyOrvexResult(), [](OrvexResult* r) {
        FreeOrvexResult(&r);
    });
    result->barcodeCount = static_cast<int32_t>(barcodes.size());
    result->barcodes = new ResultBarcode*[barcodes.size()]();
    FillResultBarcodes(barcodes, result->barcodes);

    result->blockCount = 1;
    result->blocks = new QVBitmap*[1]();
    result->blockInfos = new ResultBlockInfo*[1]();
    result->blocks[0] = new QVBitmap{};
    // A grey run hands out 8-bit blocks: the buffer holds one byte per pixel.
    const cv::Mat painted = m_canvas->m_mat(region);
    if (frontOn) {
        // Resampled straight into the block: no second mosaic besides it.
        cv::Mat pixels;
        if (const int code = NewQVBitmapPixels(view.size, m_isGrayscale, result->blocks[0], &pixels); code != kOrvexOk)
            return code;
        const cv::Matx33d fromRegion(1, 0, m_canvasBounds[0], 0, 1, m_canvasBounds[2], 0, 0, 1);
        const cv::Scalar fill = m_isGrayscale ? cv::Scalar(kUnfilledGray)
                                              : cv::Scalar(kUnfilledBgr[0], kUnfilledBgr[1], kUnfilledBgr[2]);
        if (!pixels.empty()) WarpImageIntoView(painted, fromRegion, view, {0, 0}, pixels, fill);
    } else if (const int code = MatrixToQVBitmap(painted, result->blocks[0], m_isGrayscale); code != kOrvexOk) {
        return code;
    }
    result->blockInfos[0] = new ResultBlockInfo{0, 0, CopyText("")};

    result->frameCount = static_cast<int32_t>(m_infoOfImgs.size());
    result->firstFrameIndex = 0;
    result->lastFrameIndex = result->frameCount - 1;

    array->results = new OrvexResult*[1];
    array->results[0] = result.release();
    array->resultsCount = 1;
    return kOrvexOk;
}

}  // namespace quenvale
