// The memory step between stitching cycles: one stitching thread at a time
// weighs the memory of the run against MaxMemorySize, cuts settled frames out
// of the stitched segments, paints them first at the result scale when that
// is finer than the preview's (saved segments, tiles into the final folder),
// gives their images and features back, and refuses further frames with
// -10001 when memory cannot be brought down.
//
// Locks: cutting holds m_mutexMappedImgInfos, then m_mutexStitchedImgs (with
// m_mutexFrameResults, m_mutexDecodingIndexes briefly inside); rebuilding and
// releasing hold none, and take m_mutexMappedImgInfos (images) or
// m_mutexDecodedFrames (features) per frame. The saved lists are touched
// only by the memory steps and by the final pass, which runs once the
// threads have stopped taking memory steps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "foundation/FileLogger.h"
#include "qcx_orvex/canvas/MapBarcode.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

constexpr int kFramesWorthAStep = 6;      // fewer frames to release: nothing happens
constexpr double kMemoryMarginMB = 100.0;  // over the budget by more: memory is full
constexpr std::chrono::milliseconds kReleaseWait{5};
// An append over the budget waits while the stages behind it give memory
// back or file frames, and gives up after this long without either; polled
// at the second step.
constexpr std::chrono::seconds kBudgetWaitLimit{10};
constexpr std::chrono::milliseconds kBudgetWaitStep{1};
// Free memory handed back to the system at most this often.
constexpr std::chrono::milliseconds kTrimInterval{250};
// Held frames measured per memory step (spread over the held ones), and the
// weight of a new measurement against the figure so far.
constexpr size_t kHeldFrameSamples = 16;
constexpr double kHeldFrameWeight = 0.25;
// Ordered appends fill the budget up to this share: held frames grow after
// their append (matching adds lines, keypoints and match records) and the
// measured frame size moves.
constexpr double kAppendShareOfBudget = 0.9;

bool Contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void WidenBox(int box[4], const int other[4]) {
    box[0] = std::min(box[0], other[0]);
    box[1] = std::max(box[1], other[1]);
    box[2] = std::min(box[2], other[2]);
    box[3] = std::max(box[3], other[3]);
}

// The frame's partner in the twin record, -1 when it has none.
int PartnerOf(const IntermediateResultOfFrame& r) {
    return r.m_baseFrameIndex == r.m_frameIndex ? -1 : r.m_baseFrameIndex;
}

const IntermediateResultOfFrame* FindTwin(const std::vector<Ref<IntermediateResultOfFrame>>& results, int frame) {
    for (const Ref<IntermediateResultOfFrame>& r : results)
        if (r->m_frameIndex == frame) return r.Get();
    return nullptr;
}

int TruncToInt(double v) {
    if (!(std::fabs(v) < double(std::numeric_limits<int>::max()))) return v > 0 ? std::numeric_limits<int>::max()
                                                                             : std::numeric_limits<int>::min();
    return int(v);
}

// Tile pixels in memory of the segments' canvases (MB); a buffer that two
// canvases share counts in both.
double TileMemoryMB(const std::vector<Ref<StitchedImg>>& segments) {
    int64_t bytes = 0;
    for (const Ref<StitchedImg>& s : segments)
        if (s->stitchedBlockImg) bytes += s->stitchedBlockImg->CountTileBytesInMemory();
    return double(bytes) / 1024.0 / 1024.0;
}

// The saved segment of the list holding the frame, or null.
StitchedImg* SavedHolding(const std::vector<Ref<StitchedImg>>& list, int frame) {
    for (const Ref<StitchedImg>& s : list)
        if (s->FramePos(frame) >= 0) return s.Get();
    return nullptr;
}

void RemoveSegment(std::vector<Ref<StitchedImg>>& list, const StitchedImg* segment) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].Get() == segment) {
            list.erase(list.begin() + long(i));
            return;
        }
}

void ClipContentBox(BlockImage& canvas, const std::vector<int32_t>& box) {
    canvas.contentMinX = std::max(canvas.contentMinX, box[0]);
    canvas.contentMaxX = std::min(canvas.contentMaxX, box[1]);
    canvas.contentMinY = std::max(canvas.contentMinY, box[2]);
    canvas.contentMaxY = std::min(canvas.contentMaxY, box[3]);
}

// The saved segment of the list that frame `h` started, or null; the new
// segment `n` starts from its content box and outlines.
StitchedImg* StartFromHeadSaved(const std::vector<Ref<StitchedImg>>& savedList, int h, StitchedImg& n, int box[4],
                                bool& boxSet) {
    StitchedImg* headSaved = nullptr;
    for (const Ref<StitchedImg>& saved : savedList)
        if (saved->FirstFrame() == h) headSaved = saved.Get();
    if (headSaved != nullptr) {
        const BlockImage& c = *headSaved->stitchedBlockImg.Get();
        box[0] = c.contentMinX;
        box[1] = c.contentMaxX;
        box[2] = c.contentMinY;
        box[3] = c.contentMaxY;
        boxSet = true;
        n.vertices = headSaved->vertices;
    }
    return headSaved;
}

// The outlines of the cut's frames (a saved segment's own outlines for its
// frames) warped at scale s into n's vertices; `box` widens over them.
void WarpCutOutlines(const std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut, int width, int height, float s,
                     StitchedImg& n, int box[4], bool& boxSet) {
    std::vector<int> covered;
    for (size_t j = 0; j < cut.frameIndexes.size(); ++j) {
        const int u = cut.frameIndexes[j];
        if (Contains(covered, u)) continue;
        std::vector<FrameOutline> outlines;
        bool fromSaved = false;
        if (const StitchedImg* saved = SavedHolding(savedList, u)) {
            covered.insert(covered.end(), saved->frameIndexes.begin(), saved->frameIndexes.end());
            outlines = saved->vertices;
            fromSaved = true;
        } else {
            FrameOutline o;
            o.frameIndex = u;
            o.outline.SetCorners(0, 0, width, 0, width, height, 0, height);
            outlines.push_back(o);
        }
        int frameBox[4] = {0, 0, 0, 0};
        WarpFrameOutlines(outlines, frameBox, cut.warpMats[j], fromSaved, s);
        n.vertices.insert(n.vertices.end(), outlines.begin(), outlines.end());
        cut.frameBoxes[j].assign(frameBox, frameBox + 4);
        if (!boxSet) std::copy(frameBox, frameBox + 4, box);
        else WidenBox(box, frameBox);
        boxSet = true;
    }
}

// Grows the grid of `canvas` to the whole box (rows x cols content pixels
// at offset offX, offY), sharing the head's saved tiles first; `covered`
// then holds the saved segment's frames. False beyond any grid.
bool CoverWholeBox(StitchedImg* headSaved, BlockImage& canvas, int offX, int offY, int64_t rows, int64_t cols,
                   float s, std::vector<int>& covered) {
    covered.clear();
    int shiftX = 0, shiftY = 0;
    if (headSaved != nullptr) {
        covered = headSaved->frameIndexes;
        headSaved->stitchedBlockImg->ShareTo(&canvas);
        shiftX = -headSaved->stitchedBlockImg->contentMinX - offX;
        shiftY = -headSaved->stitchedBlockImg->contentMinY - offY;
    }
    const int dx = TruncToInt(double(float(shiftX) * s + float(canvas.originX)));
    const int dy = TruncToInt(double(float(shiftY) * s + float(canvas.originY)));
    const int x1 = TruncToInt(double(float(cols - 1) * s)), y1 = TruncToInt(double(float(rows - 1) * s));
    QV_Quad quad;
    quad.SetCorners(dx, dy, x1 + dx, dy, x1 + dx, y1 + dy, dx, y1 + dy);
    return canvas.CoverQuad(quad);  // beyond any grid: as an allocation that fails
}

// The head's saved segment merged into `n` (frames, barcodes, outline box)
// and taken off the saved list.
void MergeHeadSaved(std::vector<Ref<StitchedImg>>& savedList, StitchedImg& headSaved, StitchedImg& n) {
    n.frameIndexes = headSaved.frameIndexes;
    CopyBarcodesScaled(headSaved.barcodes, n.barcodes, 1.0f);
    CopyBarcodesScaled(headSaved.barcodeZones, n.barcodeZones, 1.0f);
    // The merged segment's content stays inside the new outline box.
    n.outlineBox = headSaved.outlineBox;
    RemoveSegment(savedList, &headSaved);
}

// What frame j of the cut brings: a saved segment holding it (returned,
// its frames now covered), or the frame's own image and barcodes.
Ref<StitchedImg> SourceOfCutFrame(std::vector<Ref<StitchedImg>>& savedList, const SegmentCut& cut, size_t j, float s,
                                  StitchedImg& n, std::vector<int>& covered, BarcodeSource& source, int& offsetX,
                                  int& offsetY) {
    const int u = cut.frameIndexes[j];
    Ref<StitchedImg> fromSaved(SavedHolding(savedList, u));
    if (fromSaved) {
        covered.insert(covered.end(), fromSaved->frameIndexes.begin(), fromSaved->frameIndexes.end());
        n.frameIndexes.insert(n.frameIndexes.end(), fromSaved->frameIndexes.begin(), fromSaved->frameIndexes.end());
        source.m_decodedBarcodes = fromSaved->barcodes;
        source.m_barcodeZones = fromSaved->barcodeZones;
        ScaleBarcodeQuads(source.m_decodedBarcodes, 1.0f / s);
        ScaleBarcodeQuads(source.m_barcodeZones, 1.0f / s);
        source.m_scale = 1;
        offsetX = fromSaved->gridOriginX;
        offsetY = fromSaved->gridOriginY;
    } else {
        const CutFrameData& data = cut.frameData[j];
        source.m_image = data.frameImage;
        CopyBarcodesScaled(data.barcodes, source.m_decodedBarcodes, 1.0f);
        CopyBarcodesScaled(data.barcodeZones, source.m_barcodeZones, 1.0f);
        source.m_scale = std::max(1, data.imgScale);
        n.frameIndexes.push_back(u);
    }
    return fromSaved;
}

// Frame j of the cut (or the saved segment holding it) painted onto n's
// canvas, its barcodes mapped, n's outline box widened over its box.
void PaintCutFrame(std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut, size_t j, float s,
                   bool ifExistDuplicateCode, int functionalMode, bool isGray, StitchedImg& n,
                   std::vector<int>& covered) {
    BlockImage& canvas = *n.stitchedBlockImg.Get();
    BarcodeSource source;
    int offsetX = 0, offsetY = 0;
    Ref<StitchedImg> fromSaved = SourceOfCutFrame(savedList, cut, j, s, n, covered, source, offsetX, offsetY);
    BlockImage* sourceCanvas = fromSaved ? fromSaved->stitchedBlockImg.Get() : nullptr;
    const int painted[4] = {n.outlineBox[0], n.outlineBox[1], n.outlineBox[2], n.outlineBox[3]};
    bool added = false;
    MapBarcode(source, n.barcodes, cut.warpMats[j], canvas.originX, canvas.originY, s, sourceCanvas, canvas,
               painted, added, ifExistDuplicateCode, functionalMode, isGray, !fromSaved, offsetX, offsetY);
    int widened[4] = {n.outlineBox[0], n.outlineBox[1], n.outlineBox[2], n.outlineBox[3]};
    const int frameBox[4] = {cut.frameBoxes[j][0], cut.frameBoxes[j][1], cut.frameBoxes[j][2], cut.frameBoxes[j][3]};
    WidenBox(widened, frameBox);
    n.outlineBox.assign(widened, widened + 4);
    MappingInfo mi;
    mi.warpMat.Reset(new QVMatrix(cut.warpMats[j].m_mat.clone()));
    mi.scaleOfImg = float(source.m_scale);
    mi.offsetX = offsetX;
    mi.offsetY = offsetY;
    if (fromSaved)
        canvas.PasteBlockImage(*sourceCanvas, mi, false);
    else if (const QVMatrix* image = source.m_image.As<QVMatrix>())
        canvas.PasteImage(*image, mi, false);
    n.gridOriginX = canvas.originX;
    n.gridOriginY = canvas.originY;
    ClipContentBox(canvas, n.outlineBox);
    if (fromSaved) RemoveSegment(savedList, fromSaved.Get());
}

// Frames and outlines of `n` sorted and unique; `n` filed in the saved
// list by first frame unless empty.
void FileSavedSegment(std::vector<Ref<StitchedImg>>& savedList, const Ref<StitchedImg>& n) {
    SortAndUniqueIndexes(n->frameIndexes);
    std::stable_sort(n->vertices.begin(), n->vertices.end(), CompareFrameOutlineByIndex);
    n->vertices.erase(std::unique(n->vertices.begin(), n->vertices.end(),
                                  [](const FrameOutline& a, const FrameOutline& b) { return a.frameIndex == b.frameIndex; }),
                      n->vertices.end());
    if (!n->frameIndexes.empty()) {
        savedList.push_back(n);
        std::stable_sort(savedList.begin(), savedList.end(), CompareStitchedImgByFirstFrame);
    }
}

}  // namespace

// ---- step 5 of a cycle ----

void OrvexInner::RunMemoryStep() {
    {
        std::lock_guard<std::mutex> lock(m_mutexMemoryStep);
        if (m_isSegmentStepBusy) return;  // another thread weighs memory: skip, never wait
        m_isSegmentStepBusy = true;
    }
    bool vista = false;
    if (m_vistaImgValid) {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        vista = m_vistaImgIndexes.size() >= 2;
    }
    const auto started = std::chrono::steady_clock::now();
    MeasureHeldFrames();
    if (vista)
        ManageMemoryAndSegmentsVista();
    else
        ManageMemoryAndSegments();
    m_memoryStepNs += NanosecondsSince(started);
    m_memorySteps += 1;
    std::lock_guard<std::mutex> lock(m_mutexMemoryStep);
    m_isSegmentStepBusy = false;
}

void OrvexInner::MeasureHeldFrames() {
    size_t bytes = 0, measured = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        std::vector<const IntermediateResultOfFrame*> held;
        for (const Ref<IntermediateResultOfFrame>& r : m_frameResults2)
            if (r->HoldsImage() && !r->m_isFeaturesReleased.load() && !r->m_isCalcingWarpMat) held.push_back(r.Get());
        const size_t step = std::max<size_t>(1, held.size() / kHeldFrameSamples);
        for (size_t i = 0; i < held.size(); i += step, ++measured) bytes += HeldBytesOfFrame(*held[i]);
    }
    if (measured == 0) return;
    // A frame in the ring is weighed at what it holds once decoded: every
    // copy there becomes a held frame.
    const double ringFrameMB = double(m_frameByteSize) / 1024.0 / 1024.0;
    const double heldMB = double(bytes) / double(measured) / 1024.0 / 1024.0;
    std::lock_guard<std::mutex> lock(m_mutexMemory);
    // The first measurement replaces the start's estimate; later ones move
    // the figure by a share, so that one sample of unusual frames cannot
    // throw it.
    const double figure = m_isHeldFrameMeasured ? (1.0 - kHeldFrameWeight) * m_frameSizeMB + kHeldFrameWeight * heldMB
                                                 : heldMB;
    m_isHeldFrameMeasured = true;
    m_frameSizeMB = float(std::max(ringFrameMB, figure));
}

bool OrvexInner::IsMemoryStillShort(double memoryMB, int budgetMB, double marginMB, int asked, int released) {
    if (!(memoryMB > double(budgetMB) + marginMB)) return false;
    const int missing = asked - released;
    return (missing > 10 && released < 5) || missing > 25;
}

void OrvexInner::ReportMemoryFull() {
    AtomicIncrementIfZero(m_isMemoryFull);
    ReportErrorCode(kErrMemoryExhausted);
}

// ---- the budget seen from the appends ----

double OrvexInner::CountedMemoryMB() {
    std::lock_guard<std::mutex> lock(m_mutexMemory);
    // The stitched segments at their tile pixels, or at the stitching's own
    // figure where that is larger.
    const double stitched = std::max(double(m_stitchedMemoryMB), double(m_stitchedTileMB.load()));
    return double(m_numOfBufferedFrames.load() + m_numOfHeldImgs.load()) * m_frameSizeMB + stitched +
           double(m_savedMemoryMB.load());
}

void OrvexInner::ReturnFreedMemory() {
#if defined(__GLIBC__)
    static std::atomic<int64_t> last{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t before = last.load();
    if (now - before < kTrimInterval.count() || !last.compare_exchange_strong(before, now)) return;
    malloc_trim(0);
#endif
}

void OrvexInner::WeighTiles() {
    double stitched;
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchedImgs);
        stitched = TileMemoryMB(m_stitchedImgs);
    }
    m_stitchedTileMB = float(stitched);
    m_savedMemoryMB = float(TileMemoryMB(m_savedStitchedImgs) + TileMemoryMB(m_savedStitchedImgs2));
}

void OrvexInner::WaitForRoomInBudget() {
    if (m_inputSourceMode || m_isSynchronousMode) return;
    double frame, budget;
    {
        std::lock_guard<std::mutex> lock(m_mutexMemory);
        frame = m_frameSizeMB;
        budget = m_maxMemorySize;
    }
    auto progressAt = std::chrono::steady_clock::now();
    double lowest = std::numeric_limits<double>::max();
    int filed = m_numOfFiledFrames.load();
    bool waited = false;
    while (m_stopState.load() == 0 && m_isMemoryFull.load() == 0) {
        const double counted = CountedMemoryMB();
        if (counted + frame <= kAppendShareOfBudget * budget) {
            m_isBudgetWaitFutile = false;
            break;
        }
        if (m_isBudgetWaitFutile.load()) break;
        // The memory step gives held frames back only when more than a few
        // must go: short of that, once the ring's frames and this one are
        // held, no room is coming, and the frame goes in (the figure then
        // stays within a few frames of the budget).
        if (FramesToRelease(true) <= kFramesWorthAStep) break;
        // Memory comes back only while a stage behind the append still works:
        // frames in the ring or in a decoder, held frames on their way through
        // matching and stitching, a stitching cycle; never once the stitching
        // has finished what it was given.
        const bool working = !m_isStitchingFinished.load() &&
                             (m_numOfBufferedFrames.load() > 0 || m_numOfActiveDecoders.load() > 0 ||
                              m_numOfHeldImgs.load() > 0 || m_busyStitchers.load() > 0 ||
                              m_stitchWorkCount.load() > 0);
        if (!working) break;
        const auto now = std::chrono::steady_clock::now();
        if (counted < lowest || m_numOfFiledFrames.load() != filed) {
            lowest = std::min(lowest, counted);
            filed = m_numOfFiledFrames.load();
            progressAt = now;
        } else if (now - progressAt > kBudgetWaitLimit) {
            // Nothing came back for a while: later appends go on without
            // waiting until the figure is under the budget again (logged);
            // the memory step decides whether memory is full.
            m_isBudgetWaitFutile = true;
            m_budgetGiveUps += 1;
            QV_FILE_LOG(2, "memory budget: an append waited %lld s without progress at %.0f of %.0f MB; appends go on",
                        static_cast<long long>(kBudgetWaitLimit.count()), counted, budget);
            break;
        }
        waited = true;
        std::this_thread::sleep_for(kBudgetWaitStep);
    }
    if (waited) m_budgetWaits += 1;
}

// ---- the general step ----

bool OrvexInner::ManageMemoryAndSegments() {
    {
        std::lock_guard<std::mutex> lock(m_mutexMemoryStepDepth);
        if (!(m_memoryStepDepth < 1 || m_memoryStepDepth == 3)) return false;
        m_memoryStepDepth += 1;
    }
    const int d = EstimateFramesToRelease();
    int t = 0;
    bool eligible = true;
    auto release = [&](int frame) {
        ReleaseFrameImage(frame, false);
        if (ReleaseFrameFeatures(frame)) t += 1;
    };
    if (d > kFramesWorthAStep) {
        std::vector<SegmentCut> cuts;
        {
            std::lock_guard<std::mutex> mapped(m_mutexMappedImgInfos);
            std::lock_guard<std::mutex> stitched(m_mutexStitchedImgs);
            size_t longest = 0;
            for (const Ref<StitchedImg>& s : m_stitchedImgs) longest = std::max(longest, s->frameIndexes.size());
            {
                std::lock_guard<std::mutex> lock(m_mutexMaxSegmentLength);
                eligible = int(longest) >= m_maxSegmentLength;
            }
            int released = 0;
            if (eligible) CutSegments(cuts, released, d);
        }
        const bool rebuild = m_resultImgScaleRatio > m_previewImgScaleRatio.load() && m_functionalMode != 1;
        for (SegmentCut& cut : cuts) {
            if (!rebuild) {
                // No copy at another scale: the stitched segments at the
                // preview scale are all that keeps these frames' pixels and
                // barcodes from here on.
                m_isPreviewOnlyReleased = true;
                for (size_t k = 0; k < cut.frameIndexes.size(); ++k)
                    if (k < cut.releasePositions.size() && cut.releasePositions[k] >= m_numOfHeadFrames)
                        release(cut.frameIndexes[k]);
                continue;
            }
            std::vector<int> out;
            const int r = RebuildCut(m_savedStitchedImgs, cut, out, m_resultImgScaleRatio);
            for (int frame : out) release(frame);
            if (r == -1) {
                ReportMemoryFull();
                break;
            }
        }
    }
    // Frames given back free megabytes in the middle of the allocator's
    // heaps (a frame's buffers come and go in different threads), which the
    // process keeps unless they are handed back.
    if (t > 0) ReturnFreedMemory();
    // 4. The memory now: frames at what they hold, tiles at their pixels.
    WeighTiles();
    int budget;
    double frame;
    {
        std::lock_guard<std::mutex> lock(m_mutexMemory);
        budget = m_maxMemorySize;
        frame = m_frameSizeMB;
    }
    double m = CountedMemoryMB();
    // Tiles go to the tile folder before anything is refused: the saved
    // segments' inner tiles, complete or not, when frames alone cannot
    // bring the figure under the budget.
    bool tilesStay = false;
    if (m > double(budget)) {
        for (const Ref<StitchedImg>& s : m_savedStitchedImgs)
            if (s->stitchedBlockImg && !s->stitchedBlockImg->OffloadInnerTiles()) tilesStay = true;
        WeighTiles();
        m = CountedMemoryMB();
    }
    m_lastMemoryEstimateMB = float(m);
    // 5. Memory is full when, tiles offloaded and frames released, the
    // figure stays past the budget. Frame copies still in the ring do not
    // count there: the decoders take them, and ordered appends wait for
    // room instead of filling it.
    const double ring = double(m_numOfBufferedFrames.load()) * frame;
    if ((eligible || tilesStay) && IsMemoryStillShort(m - ring, budget, kMemoryMarginMB, d, t)) ReportMemoryFull();
    std::lock_guard<std::mutex> lock(m_mutexMemoryStepDepth);
    m_memoryStepDepth -= 1;
    return false;
}

int OrvexInner::EstimateFramesToRelease() {
    WeighTiles();
    return FramesToRelease(false);
}

int OrvexInner::FramesToRelease(bool ahead) {
    const double sum = m_savedMemoryMB.load();
    double b, h, budget, frame, stitched;
    {
        std::lock_guard<std::mutex> lock(m_mutexMemory);
        stitched = std::max(double(m_stitchedMemoryMB), double(m_stitchedTileMB.load()));
        b = m_numOfBufferedFrames.load();
        h = m_numOfHeldImgs.load();
        budget = m_maxMemorySize;
        frame = m_frameSizeMB;
    }
    if (ahead) {
        h += b + 1;
        b = 0;
    }
    const int w = frame != 0.0 ? TruncToInt((budget - stitched - b * frame - sum) / frame) : 0;
    const double o = (b + h) * frame + stitched + sum;
    if (o <= 0.9 * budget && budget - o >= kMemoryMarginMB) return 0;
    const double keep = 0.8 * double(w);
    return h - keep < 5 ? 5 : TruncToInt(h - keep);
}

int OrvexInner::LookAheadWindow(float averageDecodeStep) const {
    int n = 10000;
    if (m_overlapDisplacement != 0) {
        const bool across = (m_scanAngle >= 45 && m_scanAngle <= 135) || (m_scanAngle >= 225 && m_scanAngle <= 315);
        n = (across ? m_imgHeight : m_imgWidth) / m_overlapDisplacement;
    }
    if (m_inputSourceMode)
        n = std::min(n, RoundHalfAwayFromZero(float(m_numOfHeadFrames + 1) * averageDecodeStep));
    else
        n = m_numOfHeadFrames;
    return n;
}

int OrvexInner::CheckSegmentClosed(size_t stitchedIndex) {
    const StitchedImg& s = *m_stitchedImgs[stitchedIndex].Get();
    const int k = int(s.frameIndexes.size());
    if (k == 0) return 0;
    if (k >= 10) return 0;
    const int last = s.frameIndexes.back();
    // 2. Its mapped segment still holds frames it has not taken.
    for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
        if (int(m->imgIndexAndWarpMat.size()) <= k) continue;
        for (int f : s.frameIndexes)
            if (FindFramePosInMappedImgInfo(*m.Get(), f) >= 0) return 0;
    }
    const float avg = CalcAverageDecodeStep();
    const int n = LookAheadWindow(avg);
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameResults);
        // 3. A first frame with a partner belongs to something earlier.
        const IntermediateResultOfFrame* head = FindTwin(m_frameResults, s.FirstFrame());
        if (head != nullptr && (!head->m_isWarpMatDone || PartnerOf(*head) != -1)) return 0;
        // 5. Frames around it that might still join it.
        for (int f = s.FirstFrame(); f <= last + n; ++f) {
            if (s.FramePos(f) >= 0) continue;
            const IntermediateResultOfFrame* r = FindTwin(m_frameResults, f);
            if (r == nullptr) continue;
            if (!r->m_isWarpMatDone) return 0;
            if (s.FramePos(PartnerOf(*r)) >= 0) return 0;
        }
    }
    // 6. Frames of the window still to come.
    bool done = true;
    if (m_oldestBufferedFrameIndex.load() < last + n) {
        int o = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutexDecodingIndexes);
            if (!m_decodingIndexes.empty()) o = m_decodingIndexes.front();
        }
        done = o != -1 && float(o + n - last) > 2.0f * avg;
    }
    if (!m_isDecodingFinished.load() && !done) return 0;
    return m_numOfHeadFrames;
}

void OrvexInner::CutSegments(std::vector<SegmentCut>& cuts, int& released, int target) {
    bool vista = false;
    if (m_vistaImgValid) {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        vista = m_vistaImgIndexes.size() >= 2;
    }
    for (size_t j = 0; j < m_stitchedImgs.size() && released < target; ++j) {
        const StitchedImg& s = *m_stitchedImgs[j].Get();
        const int a = m_functionalMode != 0 ? 0 : CheckSegmentClosed(j);
        // The frames to cut: an open segment keeps its last head frames.
        std::vector<int> frames;
        if (vista) {
            const MappedImgInfo* g = nullptr;
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos)
                if (FindFramePosInMappedImgInfo(*m.Get(), s.FirstFrame()) >= 0) {
                    g = m.Get();
                    break;
                }
            if (g != nullptr) {
                std::vector<int> q;
                CollectMappedImgIndexes(*g, q, m_firstVistaIndex, true);
                if (g->FirstFrame() == s.FirstFrame()) frames.push_back(s.FirstFrame());
                for (int at : q) {
                    const int f = g->imgIndexAndWarpMat[size_t(at)]->m_frameIndex;
                    if (s.FramePos(f) >= 0) frames.push_back(f);
                }
            }
        } else {
            const int l = a + int(s.frameIndexes.size()) - m_numOfHeadFrames;
            if (l >= 1) frames.assign(s.frameIndexes.begin(), s.frameIndexes.begin() + std::min<long>(l, long(s.frameIndexes.size())));
        }
        SegmentCut cut;
        for (int frame : frames) {
            MappedImgInfoInner* entry = nullptr;
            int position = -1;
            for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
                const int at = FindFramePosInMappedImgInfo(*m.Get(), frame);
                if (at < 0) continue;
                const int h = m->FirstFrame();
                cut.headFrameIndex = h;
                MappedImgInfoInner& e = *m->imgIndexAndWarpMat[size_t(at)].Get();
                // Already handed to a cut with this head: a later segment may hold it.
                if (e.isOriginalImgStitched && e.cutHeadIndex == h) continue;
                entry = &e;
                position = at;
                break;
            }
            if (entry == nullptr) continue;
            cut.frameIndexes.push_back(frame);
            cut.warpMats.emplace_back();
            entry->warpMat->CopyTo(&cut.warpMats.back());
            CutFrameData data;
            data.frameImage = entry->image.Untyped();
            if (entry->infoOfImg != nullptr) {
                CopyBarcodesScaled(entry->infoOfImg->m_successBarcodes, data.barcodes, 1.0f);
                CopyBarcodesScaled(entry->infoOfImg->m_failedBarcodes, data.barcodeZones, 1.0f);
                data.imgScale = std::max(1, entry->infoOfImg->m_scale);
            }
            cut.frameData.push_back(std::move(data));
            cut.releasePositions.push_back(entry->isVista ? -1 : position + a);
            if (!entry->isOriginalImgStitched) released += 1;
            entry->isOriginalImgStitched = true;
            entry->cutHeadIndex = cut.headFrameIndex;
            if (released >= target) break;
        }
        if (!cut.frameIndexes.empty()) cuts.push_back(std::move(cut));
    }
    // Two cuts with one head would paint into the same saved segment twice:
    // both go.
    for (bool removed = true; removed;) {
        removed = false;
        for (size_t i = cuts.size(); i-- > 1 && !removed;) {
            for (size_t k = 0; k < i; ++k) {
                if (cuts[k].headFrameIndex != cuts[i].headFrameIndex) continue;
                cuts.erase(cuts.begin() + long(i));
                cuts.erase(cuts.begin() + long(k));
                removed = true;
                break;
            }
        }
    }
}

bool OrvexInner::ReleaseFrameFeatures(int frame) {
    std::unique_lock<std::mutex> lock(m_mutexDecodedFrames);
    Ref<IntermediateResultOfFrame> record(FindWorkingRecord(frame));
    if (!record || record->m_isVistaFrame) return false;
    // A matcher that works on the frame's features holds them until it is done.
    WaitWithRecheck(m_cvMatchStep, lock, [&] { return !record->m_isCalcingWarpMat || m_stopState.load() >= 2; });
    if (record->m_isCalcingWarpMat) return false;
    const bool released = ReleaseFeaturesOfFrame(*record.Get());
    if (released) m_numOfHeldImgs -= 1;
    return released;
}

void OrvexInner::ReleaseFrameImage(int frame, bool wait) {
    std::unique_lock<std::mutex> lock(m_mutexMappedImgInfos);
    for (;;) {
        MappedImgInfoInner* found = nullptr;
        for (const Ref<MappedImgInfo>& m : m_mappedImgInfos) {
            const int at = FindFramePosInMappedImgInfo(*m.Get(), frame);
            if (at >= 0) {
                found = m->imgIndexAndWarpMat[size_t(at)].Get();
                break;
            }
        }
        if (found == nullptr) return;
        // The thread that paints the frame lets it go when its stitch ends.
        if (found->isBeingStitched && wait && m_stopState.load() < 2) {
            m_cvFrameStitched.wait_for(lock, kReleaseWait);
            continue;
        }
        found->image.Clear();
        return;
    }
}

// ---- result-scale rebuild of a cut ----

int OrvexInner::RebuildCut(std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut, std::vector<int>& releasable,
                           float scale) {
    const auto started = std::chrono::steady_clock::now();
    const int r = BuildStitchedImg(savedList, cut, releasable, scale, m_finalImgSavePath, m_imgWidth, m_imgHeight,
                                   m_isGrayscale, m_ifExistDuplicateCode, m_functionalMode, m_numOfHeadFrames);
    m_rebuildNs += NanosecondsSince(started);
    m_rebuiltCuts += 1;
    return r;
}

int OrvexInner::BuildStitchedImg(std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut,
                                 std::vector<int>& releasable, float scale, const std::string& finalPath, int width,
                                 int height, bool isGray, bool ifExistDuplicateCode, int functionalMode,
                                 int headKeep) {
    const int h = cut.headFrameIndex;
    const float s = scale;
    Ref<StitchedImg> n(new StitchedImg());
    n->outlineBox.assign(4, 0);
    // 2. The saved segment the head started, if any.
    int box[4] = {0, 0, 0, 0};
    bool boxSet = false;
    StitchedImg* headSaved = StartFromHeadSaved(savedList, h, *n.Get(), box, boxSet);
    cut.frameBoxes.assign(cut.frameIndexes.size(), std::vector<int32_t>(4, 0));
    // 3. Every cut frame's outline at the target scale.
    WarpCutOutlines(savedList, cut, width, height, s, *n.Get(), box, boxSet);
    // 4. Content shifted so that no outline is negative when first built.
    const int offX = box[0] < 0 ? -box[0] : 0;
    const int offY = box[2] < 0 ? -box[2] : 0;
    n->gridOriginX = offX;
    n->gridOriginY = offY;
    n->stitchedBlockImg.Reset(new BlockImage(BlockImage::kTileSizeOfSegments, BlockImage::kTileSizeOfSegments, s, isGray));
    BlockImage& canvas = *n->stitchedBlockImg.Get();
    const int64_t rows = int64_t(offY) + box[3], cols = int64_t(box[1]) + offX;
    if (rows <= 0 || cols <= 0) return -1;
    // 5. The grid grown to the whole box before any frame is painted, as a
    // blank box-sized image pasted extend-only would grow it, without that
    // image: the saved segment's tiles come first when it is merged.
    std::vector<int> covered;
    if (!CoverWholeBox(headSaved, canvas, offX, offY, rows, cols, s, covered)) return -1;
    if (headSaved != nullptr) {
        MergeHeadSaved(savedList, *headSaved, *n.Get());
    } else {
        canvas.blockId = h;
        if (finalPath.size() >= 3) canvas.tileFolder = finalPath;
    }
    // 6. The frames painted, their barcodes mapped.
    for (size_t j = 0; j < cut.frameIndexes.size(); ++j) {
        const int u = cut.frameIndexes[j];
        const bool release = !cut.releasePositions.empty() && cut.releasePositions[j] >= headKeep;
        if (Contains(covered, u)) {
            if (release) releasable.push_back(u);
            continue;
        }
        PaintCutFrame(savedList, cut, j, s, ifExistDuplicateCode, functionalMode, isGray, *n.Get(), covered);
        if (release) releasable.push_back(u);
    }
    // 7. Filed in frame order.
    FileSavedSegment(savedList, n);
    return 0;
}

}  // namespace quenvale
