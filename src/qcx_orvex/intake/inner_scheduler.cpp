// The frame scheduler: picks the next frame of the ring for the next free
// decoder, so that decoded frames spread evenly over the sweep (priority
// frames first, else the middle of the largest gap between handed-out frames,
// or the newest frame when the unexplored tail is larger), and decides when
// decoding is finished.
//
// Lock order inside a round: m_mutexFrameToDecode, m_mutexFrameBuffer,
// m_mutexDecodedIndexes, m_mutexPriorityFrames.
#include <algorithm>
#include <chrono>

#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

// A round that could hand nothing over waits this long for a new frame
// before it looks again (priority requests of pair selection do not wake it).
constexpr std::chrono::milliseconds kIdleRoundWait{10};

}  // namespace

bool InsertSortedUnique(int value, std::vector<int>& list) {
    const auto at = std::lower_bound(list.begin(), list.end(), value);
    if (at != list.end() && *at == value) return false;
    list.insert(at, value);
    return true;
}

void OrvexInner::RequestPriorityFrame(int frameIndex) {
    std::lock_guard<std::mutex> lock(m_mutexPriorityFrames);
    // Pair selection asks again on every pass until the frame is decoded.
    if (std::find(m_priorityFrames.begin(), m_priorityFrames.end(), frameIndex) == m_priorityFrames.end())
        m_priorityFrames.push_back(frameIndex);
}

bool OrvexInner::IsStitchingBroken() {
    std::lock_guard<std::mutex> lock(m_mutexStitchingBroken);
    return m_isStitchingBroken;
}

OrvexInner::DecodeChoice OrvexInner::ChooseFrameToDecode() {
    DecodeChoice choice;
    std::lock_guard<std::mutex> ringLock(m_mutexFrameBuffer);
    // a. w: the oldest frame still in the ring.
    const int readSlot = m_frameBufferReadIndex.load();
    const int w = m_frameBuffer[readSlot].index;
    const int newest = m_frameCounter.load();

    std::lock_guard<std::mutex> decodedLock(m_mutexDecodedIndexes);
    const std::vector<int>& handedOut = m_decodedIndexes;
    // b. The largest gap (start D, length C) between handed-out frames from w on.
    bool hasGap = false;
    int gapStart = 0, gapLength = 0;
    if (handedOut.size() == 1) {
        hasGap = true;
        gapStart = handedOut[0];
    } else if (handedOut.size() > 1) {
        hasGap = true;
        size_t e = static_cast<size_t>(std::lower_bound(handedOut.begin(), handedOut.end(), w) - handedOut.begin());
        if (e == handedOut.size()) e = handedOut.size() - 1;
        gapStart = w;
        gapLength = handedOut[e] - w;
        for (size_t i = e; i + 1 < handedOut.size(); ++i) {
            if (handedOut[i + 1] - handedOut[i] > gapLength) {
                gapLength = handedOut[i + 1] - handedOut[i];
                gapStart = handedOut[i];
            }
        }
    }
    // c. Target: the middle of the gap, or the newest frame when the tail
    // beyond the last handed-out frame is the larger unexplored stretch.
    int target = w;
    if (hasGap) {
        const int tail = newest - handedOut.back();
        choice.spread = std::max(tail, gapLength);
        target = 2 * tail < gapLength ? gapStart + gapLength / 2 : newest;
        if (target < w) target = newest;
    }
    // d. A priority frame inside the ring and before the target goes first.
    {
        std::lock_guard<std::mutex> priorityLock(m_mutexPriorityFrames);
        // A request for a frame handed out already is answered: dropped, so
        // that repeated requests cannot take every round and starve the rest.
        while (!m_priorityFrames.empty() &&
               std::binary_search(handedOut.begin(), handedOut.end(), m_priorityFrames.front()))
            m_priorityFrames.pop_front();
        choice.priorityListEmpty = m_priorityFrames.empty();
        if (!m_priorityFrames.empty()) {
            const int front = m_priorityFrames.front();
            if (front < w) {
                m_priorityFrames.pop_front();  // it left the ring undecoded
            } else if (front <= target) {
                target = front;
                m_priorityFrames.pop_front();
            } else if (m_isInputFinished.load() && gapLength == 1 &&
                       std::binary_search(handedOut.begin(), handedOut.end(), front)) {
                m_priorityFrames.pop_front();
            }
        }
    }
    // e, f. Hand the frame's copy over; the decoder owns it from now on.
    if (!InsertSortedUnique(target, m_decodedIndexes)) return choice;
    int slot = readSlot + (target - w);
    if (slot >= m_frameBufferSize) slot -= m_frameBufferSize;
    FrameBufferItem& item = m_frameBuffer[slot];
    // A target in [w, newest] not handed out before still holds its copy.
    if (item.pBuffer == nullptr || item.index != target) return choice;
    m_frameToDecode = item;
    item.pBuffer = nullptr;
    choice.handed = true;
    return choice;
}

void OrvexInner::ScheduleDecodingThread() {
    // Before the first frame a round finds nothing and waits for a new frame
    // like any idle round: a broken segment must end the decoding even then.
    for (;;) {
        // 2. Stop, or every frame handed out.
        if (m_stopState.load() > 0 || m_isDecodingFinished.load()) return;

        // 3, 4. A free decoder and an empty hand-over slot.
        DecodeChoice choice;
        int seenCounter;
        bool seenInputFinished;
        {
            std::unique_lock<std::mutex> lock(m_mutexFrameToDecode);
            WaitWithRecheck(m_cvDecoderIdle, lock, [this] {
                return m_stopState.load() > 0 ||
                       (m_numOfActiveDecoders.load() < m_numOfDecodeThreads && m_frameToDecode.index == -1);
            });
            if (m_stopState.load() > 0) return;
            seenCounter = m_frameCounter.load();
            seenInputFinished = m_isInputFinished.load();
            // 5, 6. Choose and hand over.
            if (seenCounter >= 0) choice = ChooseFrameToDecode();
        }
        // 7. Wake one decoder.
        if (choice.handed) {
            m_cvFrameToDecode.notify_one();
            continue;
        }
        // 8. Nothing to hand over: decoding may be finished.
        bool finished = false;
        if (seenInputFinished)
            finished = (choice.priorityListEmpty && choice.spread == 1) || seenCounter <= 0;
        else
            finished = !m_ifAllowImgSegmentation && IsStitchingBroken();
        std::unique_lock<std::mutex> lock(m_mutexFrameToDecode);
        if (finished) {
            // Decoders waiting for a frame see the flag and leave.
            m_isDecodingFinished = true;
            m_cvFrameToDecode.notify_all();
            lock.unlock();
            // Pair selection's end test looks at the flag: it need not wait
            // for its idle timeout.
            {
                std::lock_guard<std::mutex> work(m_mutexPairSelection);
                m_hasPairSelectionWork = true;
            }
            m_cvPairSelectionWork.notify_one();
            return;
        }
        m_cvNewFrame.wait_for(lock, kIdleRoundWait, [&] {
            return m_stopState.load() > 0 || m_frameCounter.load() != seenCounter ||
                   m_isInputFinished.load() != seenInputFinished;
        });
    }
}

}  // namespace quenvale
