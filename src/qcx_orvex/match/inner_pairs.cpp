// Pair selection: after every change (a frame filed, a pair recorded) the
// decoded frames are walked and each frame that still needs a warp is paired
// with earlier frames inside a window; frames that can have no earlier
// partner start a segment, and a missing frame between two frames that lie
// too far apart is asked of the scheduler. Matching is declared finished
// once every decoded frame is through.
//
// With a file's frames (IsFrameOrderFixed) the result must not depend on
// which matcher finished first: pairs are still queued for every frame as
// soon as both frames are filed, but a frame's warp attempt is queued (an
// entry of its own, or its segment start) only on its turn: every partner of
// its window recorded, every frame before it settled, and none before it
// still to come. The frame on turn can always go ahead, so frames never wait
// on each other in a cycle.
//
// Lock order: m_mutexFramesToMap, m_mutexDecodedFrames, then briefly one of
// m_mutexVistaIndexes, m_mutexDecodingIndexes, m_mutexPriorityFrames.
// m_mutexPairSelection is taken alone.
#include <algorithm>
#include <chrono>

#include "foundation/QVRounding.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"

namespace quenvale {

namespace {

// A pass stops adding pairs once this many wait: matchers get small batches
// and a pass never holds the frame list long.
constexpr size_t kPairBatch = 5;
// A pass without pairs waits this long for new work before it looks again.
constexpr std::chrono::milliseconds kIdlePassWait{10};
constexpr int kUnlimitedDistance = 10000;

bool IsAcrossScan(int angle) { return (angle >= 45 && angle <= 135) || (angle >= 225 && angle <= 315); }

}  // namespace

float OrvexInner::CalcAverageDecodeStep() {
    std::lock_guard<std::mutex> lock(m_mutexDecodedIndexes);
    const std::vector<int>& d = m_decodedIndexes;
    const int count = static_cast<int>(d.size());
    const int low = count <= 10 ? m_numOfHeadFrames : std::max(m_numOfHeadFrames, count / 2);
    int sum = 0, pairs = 0;
    for (int i = 1; i < count; ++i) {
        if (d[size_t(i)] < low) continue;
        sum += d[size_t(i)] - d[size_t(i - 1)];
        ++pairs;
    }
    const float mean = pairs > 0 ? static_cast<float>(sum) / static_cast<float>(pairs) : 0.0f;
    return mean == 0.0f ? 1.0f : mean;
}

bool OrvexInner::CanFrameStillArrive(int after, int before, int oldestBuffered) {
    std::lock_guard<std::mutex> lock(m_mutexDecodedIndexes);
    for (int k = std::max(after + 1, oldestBuffered); k < before; ++k)
        if (!std::binary_search(m_decodedIndexes.begin(), m_decodedIndexes.end(), k)) return true;
    return false;
}

bool OrvexInner::IsFrameOrderFixed() const { return !m_inputSourceMode && !m_isOverlapMode && !m_vistaImgValid; }

bool OrvexInner::CanAnyFrameStillArrive(int after, int before) {
    // The ring is looked at first: a frame handed out meanwhile is then seen
    // in the hand-over, and one taken from there among those being decoded.
    if (!m_isDecodingFinished.load() && CanFrameStillArrive(after, before, m_oldestBufferedFrameIndex.load()))
        return true;
    auto between = [&](int index) { return index > after && index < before; };
    std::lock_guard<std::mutex> slotLock(m_mutexFrameToDecode);
    if (between(m_frameToDecode.index)) return true;
    std::lock_guard<std::mutex> decodingLock(m_mutexDecodingIndexes);
    return std::any_of(m_decodingIndexes.begin(), m_decodingIndexes.end(), between);
}

int OrvexInner::FindFrameOnTurn() {
    for (const Ref<IntermediateResultOfFrame>& record : m_frameResults2) {
        const IntermediateResultOfFrame& frame = *record.Get();
        // A frame without its image gets no attempt: it is passed over.
        if (frame.m_isSettled || (!frame.HoldsImage() && !frame.m_isCalcingWarpMat)) continue;
        return CanAnyFrameStillArrive(-1, frame.m_frameIndex) ? -1 : frame.m_frameIndex;
    }
    return -1;
}

void OrvexInner::SelectPartnerFrames(const std::vector<int>& vista, size_t i, int& busyCount, PartnerWindow& window) {
    std::vector<Ref<IntermediateResultOfFrame>>& frames = m_frameResults2;
    IntermediateResultOfFrame& cur = *frames[i].Get();
    // 1. Claimed, finished, or without features.
    if (cur.m_isCalcingWarpMat) {
        ++busyCount;
        return;
    }
    if (cur.m_isWarpMatDone || !cur.HoldsImage()) return;
    auto queue = [&](IntermediateResultOfFrame* earlier) { m_framesToMap.push_back(FramePairToMap{earlier, &cur}); };

    // 2. A vista frame is paired with the vista frame before it first.
    if (cur.m_isVistaFrame) {
        const auto at = std::find(vista.begin(), vista.end(), cur.m_frameIndex);
        size_t n = static_cast<size_t>(at - vista.begin());
        const bool listed = at != vista.end();
        if (listed || (!vista.empty() && cur.m_frameIndex > vista.back())) {
            if (!listed) n = vista.size();
            if (n > 0 && !cur.HasMatchRecordWith(vista[n - 1])) {
                for (size_t j = 0; j < i; ++j) {
                    if (frames[j]->m_frameIndex != vista[n - 1]) continue;
                    if (frames[j]->HoldsImage()) {
                        queue(frames[j].Get());
                        return;
                    }
                    break;
                }
            }
        }
    }
    // 3. Earlier partners inside the window.
    bool pushed = false;
    int busy = 0;
    for (size_t j = i; j-- > 0;) {
        IntermediateResultOfFrame& candidate = *frames[j].Get();
        if (j + 1 == i && candidate.m_frameIndex < window.minIndex) {
            // The predecessor lies beyond the window: ask for the frame between.
            const int mid = (candidate.m_frameIndex + cur.m_frameIndex) / 2;
            if (mid > window.oldestBuffered) window.priorityRequest = mid;
            break;
        }
        if (static_cast<int>(j) < window.minPos) continue;
        if (candidate.m_frameIndex < window.minIndex || !candidate.HoldsImage()) continue;
        if (candidate.m_isCalcingWarpMat) {
            ++busy;
            continue;
        }
        if (cur.HasMatchRecordWith(candidate.m_frameIndex)) continue;
        queue(&candidate);
        pushed = true;
    }
    // 4. The first frame, and frames no earlier partner can reach any more,
    // start a segment.
    if (cur.m_frameIndex == 0) {
        queue(&cur);
        return;
    }
    if (pushed || busy > 0) return;
    if (window.isOrderFixed) {
        // Every partner is recorded and nothing before the frame may still
        // come: on its turn, its attempt, or a segment of its own when no
        // partner was left to pair it with.
        if (cur.m_frameIndex != window.frameOnTurn) return;
        if (cur.m_matchRecords.empty()) {
            cur.m_isSegmentStart = true;
            queue(&cur);
        } else {
            m_framesToMap.push_back(FramePairToMap{&cur, &cur, true});
        }
        return;
    }
    // Once decoding is over nothing else arrives: the frame counts as passed
    // even when the decoders never moved past it.
    if (window.oldestBuffered < cur.m_frameIndex && !window.decodingOver) {
        if (window.firstDecoding == -1) return;
        if (static_cast<float>(window.firstDecoding - cur.m_frameIndex) <= std::max(5.0f, 5.0f * window.meanStep))
            return;
        // Decoders working far ahead have not moved past a frame whose
        // predecessors the scheduler has yet to hand out: they still come.
        if (CanFrameStillArrive(i > 0 ? frames[i - 1]->m_frameIndex : -1, cur.m_frameIndex, window.oldestBuffered))
            return;
    }
    cur.m_isSegmentStart = true;
    queue(&cur);
}

void OrvexInner::SelectFramesToMapThread() {
    // Start: the first filed frame, or the end of the input.
    {
        std::unique_lock<std::mutex> lock(m_mutexDecodedFrames);
        WaitWithRecheck(m_cvFrameDecoded, lock, [this] {
            return !m_frameResults2.empty() || m_stopState.load() > 0 || m_isInputFinished.load();
        });
    }
    int maxDistance = kUnlimitedDistance;
    if (m_overlapDisplacement != 0)
        maxDistance = (IsAcrossScan(m_scanAngle) ? m_imgHeight : m_imgWidth) / m_overlapDisplacement;

    for (;;) {
        // 1, 2. A pass starts once the matchers took every pair of the last.
        if (m_stopState.load() > 0) return;
        // The end of the input wakes the idle wait once, not for good: once
        // it is set, every later pass would start at once and the thread
        // would spin a core (and hold m_mutexDecodedFrames against the
        // decoders and matchers) until matching is over.
        const bool seenInputFinished = m_isInputFinished.load();
        std::unique_lock<std::mutex> queueLock(m_mutexFramesToMap);
        WaitWithRecheck(m_cvPairQueueSpace, queueLock, [this] { return m_framesToMap.empty() || m_stopState.load() > 0; });
        if (m_stopState.load() > 0) return;
        // 3. The window, in frames.
        const float meanStep = CalcAverageDecodeStep();
        int distance = m_numOfHeadFrames;
        if (m_inputSourceMode)
            distance = std::min(RoundHalfAwayFromZero(static_cast<float>(m_numOfHeadFrames + 1) * meanStep), maxDistance);
        // 4, 5. Walk the frames.
        int busyCount = 0;
        size_t startCount;
        bool matchersIdle;
        {
            std::lock_guard<std::mutex> framesLock(m_mutexDecodedFrames);
            startCount = m_frameResults2.size();
            // Read with the frames, not after the walk: a matcher counts
            // itself busy when its attempt is done and leaves the count
            // once the frame is settled, both under this lock. Read later,
            // a frame settled meanwhile would end the matching while the
            // walk still saw the next frame waiting for its turn, and every
            // frame after it would be left out.
            matchersIdle = m_numOfBusyMatchers.load() == 0;
            std::vector<int> vista;
            {
                std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
                vista = m_vistaImgIndexes;
            }
            const bool decodingOver = m_isDecodingFinished.load() && m_numOfActiveDecoders.load() == 0;
            const bool orderFixed = IsFrameOrderFixed();
            const int frameOnTurn = orderFixed ? FindFrameOnTurn() : -1;
            for (size_t i = 0; i < m_frameResults2.size(); ++i) {
                IntermediateResultOfFrame& cur = *m_frameResults2[i].Get();
                int d = distance;
                const size_t records = cur.m_matchRecords.size();
                if (m_isOverlapMode && (records == 1 || records == 2)) d = static_cast<int>(records + 1) * distance;
                PartnerWindow window;
                window.minPos = std::max(0, static_cast<int>(i) - m_numOfPartnerFrames);
                window.minIndex = cur.m_frameIndex - d;
                {
                    std::lock_guard<std::mutex> lock(m_mutexDecodingIndexes);
                    window.firstDecoding = m_decodingIndexes.empty() ? -1 : m_decodingIndexes.front();
                }
                window.oldestBuffered = m_oldestBufferedFrameIndex.load();
                window.decodingOver = decodingOver;
                window.meanStep = meanStep;
                window.isOrderFixed = orderFixed;
                window.frameOnTurn = frameOnTurn;
                SelectPartnerFrames(vista, i, busyCount, window);
                if (window.priorityRequest >= 0) RequestPriorityFrame(window.priorityRequest);
                if (m_framesToMap.size() >= kPairBatch) break;
            }
        }
        // 6. Wake the matchers (only for pairs: an idle pass wakes nobody).
        const bool hasPairs = !m_framesToMap.empty();
        queueLock.unlock();
        if (hasPairs) m_cvPairQueued.notify_all();
        if (m_afterPairPassHook) m_afterPairPassHook();
        // 7. Done when nothing is left anywhere.
        if (!hasPairs && m_isDecodingFinished.load() && m_numOfActiveDecoders.load() == 0 && matchersIdle &&
            static_cast<size_t>(m_numOfFiledFrames.load()) == startCount && busyCount == 0) {
            m_isMatchingFinished = true;
            std::lock_guard<std::mutex> lock(m_mutexFramesToMap);
            m_cvPairQueued.notify_all();  // matchers waiting for pairs leave
            return;
        }
        // 8. Without pairs, wait for work (a filed frame, a recorded pair).
        std::unique_lock<std::mutex> workLock(m_mutexPairSelection);
        if (!hasPairs)
            m_cvPairSelectionWork.wait_for(workLock, kIdlePassWait, [this, seenInputFinished] {
                return m_hasPairSelectionWork || m_stopState.load() > 0 ||
                       m_isInputFinished.load() != seenInputFinished;
            });
        if (m_stopState.load() > 0) return;
        m_hasPairSelectionWork = false;
    }
}

}  // namespace quenvale
