// A threaded run while it goes on: the running state, the choice of the
// segment the recent stitching work was about, and the result-callback
// thread, which reports that segment (or a window of it around the newest
// frame) each time the stitching threads changed a segment.
//
// Locks: the thread holds m_mutexStitchedImgs while it chooses and copies a
// segment, taking m_mutexStitchWork, m_mutexRecentStitchedFrames,
// m_mutexSelectedSegment (m_mutexStitchingBroken inside it) and
// m_mutexVistaIndexes briefly inside it; m_mutexDecodedFrames only before it.
// The callback runs with no engine lock held.
#include <algorithm>
#include <cmath>
#include <exception>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"
#include "qcx_orvex/results/ResultRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace quenvale {

namespace {

// A segment holding more than this share of the recent stitching work is
// the one being worked on.
constexpr double kVoteShare = 0.6;
// A segment other than the one reported last takes over once it has grown by
// this many frames since it was reported.
constexpr int kTakeOverGrowth = 10;
// Key frames further back than this from a segment's newest frame no longer
// centre its preview.
constexpr int kKeyFrameReach = 50;
// The memory figure of the stitched segments above which the appends stop.
constexpr float kStitchedMemoryLimitMB = 500.0f;

bool HoldsFrame(const StitchedImg& s, int frame) {
    return std::find(s.frameIndexes.begin(), s.frameIndexes.end(), frame) != s.frameIndexes.end();
}

// Frame 0's barcode lists, for aligning the segment's quads in FunctionalMode 1.
struct FirstFrameBarcodes {
    bool valid = false;
    std::vector<BarcodeInfo> decoded;
    std::vector<BarcodeInfo> zones;
    int scale = 1;
};

// A one-result array holding the blocks of `canvas`.
OrvexResultArray* NewResultArrayOfBlocks(const BlockImage& canvas, bool grayscale) {
    OrvexResultArray* array = new OrvexResultArray;
    array->resultsCount = 1;
    array->results = new OrvexResult*[1];
    OrvexResult* result = NewEmptyOrvexResult();
    array->results[0] = result;
    FillResultBlocks(canvas, grayscale, result);
    return array;
}

// The barcodes and frame range of segment `p` into `result`; the quads
// relative to the composed image when `relative` (FunctionalMode 0).
void FillResultOfSegment(const StitchedImg& p, bool relative, OrvexResult* result) {
    const BlockImage& canvas = *p.stitchedBlockImg.Get();
    std::vector<BarcodeInfo> barcodes = p.barcodes;
    if (relative) {
        for (BarcodeInfo& bc : barcodes)
            for (cv::Point& q : bc.quad) q -= cv::Point(canvas.contentMinX, canvas.contentMinY);
    }
    result->barcodeCount = static_cast<int32_t>(barcodes.size());
    result->barcodes = new ResultBarcode*[barcodes.size()]();
    FillResultBarcodes(barcodes, result->barcodes);
    result->frameCount = static_cast<int32_t>(p.frameIndexes.size());
    result->firstFrameIndex = p.frameIndexes.front();
    result->lastFrameIndex = p.frameIndexes.back();
}

}  // namespace

int OrvexInner::GetRunningState(RunningState* state) {
    if (state == nullptr) return kErrNullPointer;
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedIndexes);
        state->decodedFrameCount = static_cast<int32_t>(m_decodedIndexes.size());
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchingRate);
        state->stitchingRate = m_stitchingRate;
    }
    std::lock_guard<std::mutex> lock(m_mutexSpeedSamples);
    if (m_speedSamples.empty()) {
        state->averageSpeed = 0.0f;
        return kOrvexOk;
    }
    // The samples of the last second before the newest frame's, walking back
    // in frame order.
    const SpeedSample& last = m_speedSamples.back();
    float sum = last.speed;
    int n = 1;
    for (size_t i = m_speedSamples.size() - 1; i-- > 0;) {
        if (last.timeMs - m_speedSamples[i].timeMs >= 1000) break;
        sum += m_speedSamples[i].speed;
        ++n;
    }
    state->averageSpeed = sum / static_cast<float>(n);
    return kOrvexOk;
}

int OrvexInner::FindCurrentSegmentByVote() {
    std::vector<int> votes;
    {
        std::lock_guard<std::mutex> lock(m_mutexRecentStitchedFrames);
        votes = m_recentStitchedFrames;
    }
    if (votes.empty() || m_stitchedImgs.empty()) return -1;
    // The most frequent value; the first met among equals.
    int candidate = votes[0];
    int candidateCount = 1;
    for (size_t i = 0; i + 1 < votes.size(); ++i) {
        const int k = 1 + static_cast<int>(std::count(votes.begin() + static_cast<long>(i) + 1, votes.end(), votes[i]));
        if (k > candidateCount) {
            candidate = votes[i];
            candidateCount = k;
        }
    }
    // In single precision three fifths lies just above 0.6: 9 of 15 wins.
    const float share = static_cast<float>(candidateCount) / static_cast<float>(votes.size());
    int w = -1;
    if (candidate != 0 && static_cast<double>(share) > kVoteShare) {
        for (size_t i = 0; i < m_stitchedImgs.size() && w < 0; ++i)
            if (HoldsFrame(*m_stitchedImgs[i].Get(), candidate)) w = static_cast<int>(i);
    }
    if (m_reportedFrameLists.empty()) return w < 0 ? 0 : w;

    // F: the first frame of the segment reported last.
    if (m_reportedFrameLists.back().empty()) return w;
    const int f = m_reportedFrameLists.back()[0];
    auto holdingF = [&]() {
        for (size_t i = 0; i < m_stitchedImgs.size(); ++i) {
            const StitchedImg& s = *m_stitchedImgs[i].Get();
            if (s.FirstFrame() <= f && HoldsFrame(s, f)) return static_cast<int>(i);
        }
        return -1;
    };
    if (w < 0) return holdingF();
    const StitchedImg& winner = *m_stitchedImgs[static_cast<size_t>(w)].Get();
    if (HoldsFrame(winner, f)) return w;
    const auto reported = std::find_if(m_reportedFrameLists.begin(), m_reportedFrameLists.end(),
                                       [&](const std::vector<int>& r) { return r.size() >= 2 && r[0] == winner.FirstFrame(); });
    if (reported == m_reportedFrameLists.end()) return w;
    if (static_cast<int>(winner.frameIndexes.size()) >= (*reported)[1] + kTakeOverGrowth) return w;
    // The winner has grown only a little since it was shown: the caller
    // keeps seeing the segment shown last while it still exists.
    const int shownLast = holdingF();
    return shownLast >= 0 ? shownLast : w;
}

void CropStitchedImgAroundFrame(const StitchedImg& source, StitchedImg& crop, int width, int height, int keyFrame) {
    const BlockImage& g = *source.stitchedBlockImg.Get();
    // 1, 2. The key frame's outline and its centre.
    QV_Quad outline;
    if (keyFrame < 0) {
        if (!source.vertices.empty()) outline = source.vertices.back().outline;
    } else {
        for (const FrameOutline& v : source.vertices)
            if (v.frameIndex == keyFrame) outline = v.outline;
    }
    const cv::Point centre = outline.GetCenter();
    // 3, 4. The window in tiles around the centre tile.
    const int tw = g.tileWidth;
    const int th = g.tileHeight;
    const int rows = g.RowCount();
    const int columns = g.GetColumnCount();
    const int a = static_cast<int>(std::nearbyint(static_cast<float>(width) / static_cast<float>(tw) * 0.5f));
    const int b = static_cast<int>(std::nearbyint(static_cast<float>(height) / static_cast<float>(th) * 0.5f));
    const int c0 = (centre.x + g.originX) / tw;
    const int r0 = (centre.y + g.originY) / th;
    // 5, 6. Inside the grid, shifted inward at its edges.
    int left = std::max(c0 - a, 0), right = std::min(c0 + a, columns - 1);
    int top = std::max(r0 - b, 0), bottom = std::min(r0 + b, rows - 1);
    if (left == 0)
        right = std::min(2 * a, columns - 1);
    else if (right == columns - 1)
        left = std::max(columns - 1 - 2 * a, 0);
    if (top == 0)
        bottom = std::min(2 * b, rows - 1);
    else if (bottom == rows - 1)
        top = std::max(rows - 1 - 2 * b, 0);
    // 7. Widened to hold the whole outline.
    for (const cv::Point& p : outline.m_corners) {
        const int c = std::clamp((p.x + g.originX) / tw, 0, std::max(columns - 1, 0));
        const int r = std::clamp((p.y + g.originY) / th, 0, std::max(rows - 1, 0));
        left = std::min(left, c);
        right = std::max(right, c);
        top = std::min(top, r);
        bottom = std::max(bottom, r);
    }
    // 8. The window's tiles; a tile on disk stays there and keeps its path.
    Ref<BlockImage> canvas(new BlockImage(tw, th, g.scale, g.isGray));
    for (int r = top; r <= bottom; ++r) {
        if (r < 0 || r >= rows) continue;
        std::vector<ImageTile> row;
        for (int c = left; c <= right; ++c)
            if (c >= 0 && c < static_cast<int>(g.m_blockImgs[static_cast<size_t>(r)].size()))
                row.push_back(g.m_blockImgs[static_cast<size_t>(r)][static_cast<size_t>(c)]);
        canvas->m_blockImgs.push_back(std::move(row));
    }
    // 9-11. Placement of the window and the shift of its barcodes.
    const int x0 = left * tw, x1 = (right + 1) * tw;
    const int y0 = top * th, y1 = (bottom + 1) * th;
    const int gx0 = g.originX + g.contentMinX, gx1 = g.originX + g.contentMaxX;
    const int gy0 = g.originY + g.contentMinY, gy1 = g.originY + g.contentMaxY;
    if (x0 > gx0) {
        canvas->originX = canvas->contentMinX = 0;
    } else {
        canvas->originX = g.originX;
        canvas->contentMinX = g.contentMinX;
    }
    canvas->contentMaxX = std::min(x1, gx1) - canvas->originX - x0;
    if (y0 > gy0) {
        canvas->originY = canvas->contentMinY = 0;
    } else {
        canvas->originY = g.originY;
        canvas->contentMinY = g.contentMinY;
    }
    canvas->contentMaxY = std::min(y1, gy1) - canvas->originY - y0;
    const int dx = x0 > gx0 ? g.originX - x0 : -x0;
    const int dy = y0 > gy0 ? g.originY - y0 : -y0;
    // 12. The barcodes wholly inside the window.
    crop.barcodes.clear();
    for (const BarcodeInfo& bc : source.barcodes) {
        bool inside = true;
        for (const cv::Point& p : bc.quad)
            inside = inside && x0 <= p.x + g.originX && p.x + g.originX <= x1 && y0 <= p.y + g.originY &&
                     p.y + g.originY <= y1;
        if (!inside) continue;
        BarcodeInfo moved = bc;
        for (cv::Point& p : moved.quad) p += cv::Point(dx, dy);
        crop.barcodes.push_back(std::move(moved));
    }
    // 13.
    crop.frameIndexes = source.frameIndexes;
    crop.vertices.clear();
    crop.stitchedBlockImg = canvas;
}

void OrvexInner::ResultCallbackThread() {
    // The segment considered last: its first frame and its frame count.
    int lastFirstFrame = -1;
    int lastFrameCount = 0;
    auto updateDone = [this] { ChangeStitchWorkCount(false); };
    for (;;) {
        // 1-3. Wait for an update of the stitching threads.
        if (m_stopState.load() >= 2 && m_stitchWorkCount.load() != 1) return;
        WaitForStitchWorkUpdate();
        if (m_stitchWorkCount.load() != 1) continue;

        // Frame 0's barcode lists are copied before the segments are locked:
        // a decoder files frames under m_mutexDecodedFrames, which is never
        // taken inside m_mutexStitchedImgs.
        FirstFrameBarcodes firstFrame;
        if (m_functionalMode == 1)
            firstFrame.valid = CopyFirstFrameBarcodes(firstFrame.decoded, firstFrame.zones, firstFrame.scale);

        // 4-21, under the segments' lock.
        std::unique_lock<std::mutex> lock(m_mutexStitchedImgs);
        if (m_stitchedImgs.empty()) {
            updateDone();
            continue;
        }
        const float preview = m_previewImgScaleRatio.load();
        // 5. The memory watch.
        WatchStitchedMemory(preview);
        // 6, 7. The segment, when something is new in it.
        const int i = FindCurrentSegmentByVote();
        if (i < 0) {
            updateDone();
            continue;
        }
        Ref<StitchedImg> s = m_stitchedImgs[static_cast<size_t>(i)];
        const int first = s->FirstFrame();
        const int frameCount = static_cast<int>(s->frameIndexes.size());
        if (frameCount <= lastFrameCount && first == lastFirstFrame) {
            updateDone();
            continue;
        }
        // A stitching thread paints from the segment without a lock: wait
        // for it to finish, then vote again on what the segments are then.
        if (s->isInUse) {
            m_cvRecalcDone.wait_for(lock, kSegmentInUseWait);
            continue;
        }
        // 8, 9.
        if (first != lastFirstFrame && !m_ifExistDuplicateCode) RemoveDuplicateBarcodes(s->barcodes);
        lastFirstFrame = first;
        lastFrameCount = frameCount;
        // 10. FunctionalMode 1 shows only the segment from frame 0.
        if (m_functionalMode == 1 && (i != 0 || first != 0)) {
            updateDone();
            continue;
        }
        // 11. A second segment when segmentation is not allowed: the break.
        if (IsSecondSegmentBreak(first)) {
            updateDone();
            continue;
        }
        // 12. Nothing to show without a canvas.
        if (!s->stitchedBlockImg) {
            updateDone();
            continue;
        }
        // 13. The newest vista frame near the segment's end centres the preview.
        const int keyFrame = FindPreviewKeyFrame(*s.Get());
        // 14. A window around that frame, or the whole segment.
        Ref<StitchedImg> p = s;
        if (m_functionalMode == 0 && m_previewImgCoverage > 1) {
            p.Reset(new StitchedImg());
            const int w = static_cast<int>(static_cast<float>(m_previewImgCoverage * m_imgWidth) * preview);
            const int h = static_cast<int>(static_cast<float>(m_previewImgCoverage * m_imgHeight) * preview);
            CropStitchedImgAroundFrame(*s.Get(), *p.Get(), w, h, keyFrame);
        }
        // 15. The result's blocks.
        OrvexResultArray* array = NewResultArrayOfBlocks(*p->stitchedBlockImg.Get(), m_isGrayscale);
        // 16. FunctionalMode 1: the quads as frame 0 decoded them.
        if (m_functionalMode == 1 && firstFrame.valid)
            AlignOverlappedBarcodeQuads(s->barcodes, firstFrame.decoded, firstFrame.zones,
                                        static_cast<float>(firstFrame.scale) * preview);
        // 17.
        updateDone();
        // 18, 20. Barcodes relative to the composed image in mode 0.
        FillResultOfSegment(*p.Get(), m_functionalMode == 0, array->results[0]);
        // 21. Kept under the lock: the vote reads the list under it.
        NoteReportedSegment(first, static_cast<int>(p->frameIndexes.size()));
        // 19.
        lock.unlock();
        // 22. The array is the callee's.
        HandOutResultArray(array);
        // 23. The references to the segment and its crop go here.
    }
}

void OrvexInner::WaitForStitchWorkUpdate() {
    std::unique_lock<std::mutex> lock(m_mutexStitchWork);
    WaitWithRecheck(m_cvStitchWorkDone, lock, [this] {
        return m_stitchWorkCount.load() != 0 || m_stopState.load() >= 2;
    });
}

bool OrvexInner::CopyFirstFrameBarcodes(std::vector<BarcodeInfo>& decoded, std::vector<BarcodeInfo>& zones,
                                        int& scale) {
    std::unique_lock<std::mutex> lock(m_mutexDecodedFrames);
    IntermediateResultOfFrame* frame0 = FindWorkingRecord(0);
    // A matcher that holds the claim works on the lists without a lock.
    while (frame0 != nullptr && frame0->m_isCalcingWarpMat && m_stopState.load() < 2)
        m_cvMatchStep.wait_for(lock, kSegmentInUseWait);
    if (frame0 != nullptr && !frame0->m_isCalcingWarpMat && frame0->m_infoOfImg != nullptr) {
        decoded = frame0->m_infoOfImg->m_successBarcodes;
        zones = frame0->m_infoOfImg->m_failedBarcodes;
        scale = frame0->m_infoOfImg->m_scale;
        return true;
    }
    return false;
}

void OrvexInner::WatchStitchedMemory(float preview) {
    // A segment a stitching thread paints from is not read; it is counted
    // again at the next update.
    if (m_isMemoryFull.load() != 0) return;
    float sum = 0.0f;
    for (const Ref<StitchedImg>& s : m_stitchedImgs)
        if (!s->isInUse && s->stitchedBlockImg && s->frameIndexes.size() > 3)
            sum += s->stitchedBlockImg->EstimateMemoryMB(preview);
    m_peakStitchedMemoryMB = std::max(m_peakStitchedMemoryMB, sum);
    int expected = 0;
    if (sum > kStitchedMemoryLimitMB && m_isMemoryFull.compare_exchange_strong(expected, 1))
        ReportErrorCode(kErrMemoryExhausted);
}

bool OrvexInner::IsSecondSegmentBreak(int first) {
    std::lock_guard<std::mutex> selected(m_mutexSelectedSegment);
    InsertSortedUnique(first, m_selectedSegmentFrames);
    if (!m_ifAllowImgSegmentation && m_selectedSegmentFrames.size() > 1) {
        {
            std::lock_guard<std::mutex> broken(m_mutexStitchingBroken);
            m_isStitchingBroken = true;
        }
        return true;
    }
    return false;
}

int OrvexInner::FindPreviewKeyFrame(const StitchedImg& s) {
    int keyFrame = -1;
    if (m_vistaImgValid) {
        std::vector<int> vista;
        {
            std::lock_guard<std::mutex> vistaLock(m_mutexVistaIndexes);
            vista = m_vistaImgIndexes;
        }
        const int newest = s.frameIndexes.back();
        for (size_t k = vista.size(); k-- > 0 && keyFrame < 0;)
            if (HoldsFrame(s, vista[k]) && newest - vista[k] < kKeyFrameReach) keyFrame = vista[k];
    }
    return keyFrame;
}

void OrvexInner::NoteReportedSegment(int first, int frameCount) {
    m_reportedFrameLists.erase(std::remove_if(m_reportedFrameLists.begin(), m_reportedFrameLists.end(),
                                              [&](const std::vector<int>& r) { return r[0] == first; }),
                               m_reportedFrameLists.end());
    m_reportedFrameLists.push_back({first, frameCount});
}

void OrvexInner::HandOutResultArray(OrvexResultArray* array) {
    // A callback that throws must not end the thread (the stop joins it).
    OrvexResultArray* handedOut = array;
    try {
        m_resultCallback.function(&handedOut, m_resultCallback.userData);
    } catch (...) {
    }
}

}  // namespace quenvale
