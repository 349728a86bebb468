// Stop and wait of the threaded pipeline. The launch (StartThreads) comes
// with the start of a run; the final pass at stop is inner_final_pass.cpp.
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

void JoinIfRunning(std::unique_ptr<std::thread>& thread) {
    if (thread && thread->joinable()) thread->join();
}

void JoinAll(std::vector<std::unique_ptr<std::thread>>& threads) {
    for (auto& thread : threads) JoinIfRunning(thread);
}

}  // namespace

void OrvexInner::DrainAndWakeThreads() {
    // a, b. Let the stitching threads finish their cycle and pending work.
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchCycle);
        WaitWithRecheck(m_cvStitchCycleDone, lock, [this] { return m_busyStitchers.load() <= 0; });
    }
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchWork);
        WaitWithRecheck(m_cvStitchWorkDone, lock, [this] { return m_stitchWorkCount.load() <= 0; });
    }
    // c. Wake every waiter; each one's predicate sees m_stopState above 0.
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameToDecode);
        m_cvNewFrame.notify_all();
        m_cvFrameToDecode.notify_all();
        // The scheduler may wait for a free decoder.
        m_cvDecoderIdle.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        m_cvFrameDecoded.notify_all();
        // Matchers waiting for a claimed frame.
        m_cvMatchStep.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexFramesToMap);
        m_cvPairQueued.notify_all();
        m_cvPairQueueSpace.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexPairSelection);
        m_cvPairSelectionWork.notify_all();
    }
    {
        // A caller inside WaitForFinishStitching leaves on the stop.
        std::lock_guard<std::mutex> lock(m_mutexStitchingFinished);
        m_cvStitchingFinished.notify_all();
    }
    // d. A broken segment must not hold a stitching thread back.
    {
        std::lock_guard<std::mutex> lock(m_mutexStitchingBroken);
        m_isStitchingBroken = false;
        m_cvStitchingResumed.notify_all();
    }
}

void OrvexInner::StopOrvexStitching() { StopRun(true); }

void OrvexInner::StopWithoutDrain() { StopRun(false); }

void OrvexInner::StopRun(bool drainAccepted) {
    // From a callback thread the stop would join the calling thread: the
    // caller learns it through the error callback, the run goes on.
    if (IsOnCallbackThread()) {
        ReportErrorCode(kErrAlreadyStarted);
        return;
    }
    // A second stop waits here for the first, then finds the run stopped. A
    // stop before any start and a stop in synchronous mode do nothing.
    std::lock_guard<std::mutex> oneStop(m_mutexStopCall);
    if (!(m_isStartedByBuffer || m_isStartedByFile) || m_stopState.load() != 0 || m_isSynchronousMode) return;

    // Every frame accepted before the stop is stitched: the intake closes
    // (appends from now on return -10207), and the pipeline runs dry as in a
    // wait before the threads are told to end.
    m_isIntakeClosed = true;
    if (drainAccepted) WaitForFinishStitching();

    m_stopState = 1;
    DrainAndWakeThreads();
    // Everything before the stitching ends at stop state 1. Joined before
    // the final pass: a matcher still at work would add outlines at the
    // preview scale while the pass has switched to the result scale.
    JoinIfRunning(m_scheduleThread);
    JoinIfRunning(m_selectPairsThread);
    JoinAll(m_decodeThreads);
    JoinAll(m_mapThreads);

    // At a result scale of its own the segments are stitched again;
    // otherwise one more pass of the stitching threads over what is left.
    const float preview = m_previewImgScaleRatio.load();
    if (m_resultImgScaleRatio != 0.0f && m_resultImgScaleRatio != preview && !m_stitchThreads.empty()) {
        RunFinalStitchingPass(preview);
    } else {
        {
            std::lock_guard<std::mutex> lock(m_mutexFinalPass);
            m_finalPassRequests += 1;
        }
        m_cvFinalPass.notify_all();
    }

    m_stopState = 2;
    {
        std::lock_guard<std::mutex> lock(m_mutexFramesToMap);
        m_framesToMap.clear();
        m_cvPairQueueSpace.notify_one();
        m_cvPairQueued.notify_all();
    }

    JoinAll(m_stitchThreads);

    {
        std::lock_guard<std::mutex> lock(m_mutexStitchWork);
        m_stitchWorkCount -= 1;
        m_cvStitchWorkDone.notify_all();
    }
    JoinIfRunning(m_resultCallbackThread);

    m_stopState = 3;
    JoinErrorCodeCallbackThread();
    m_isStopped = true;
}

void OrvexInner::WaitForFinishStitching() {
    if (!(m_isStartedByBuffer || m_isStartedByFile) || m_isSynchronousMode || m_stopState.load() != 0) return;
    // From a callback thread the wait could wait for the callback itself.
    if (IsOnCallbackThread()) {
        ReportErrorCode(kErrAlreadyStarted);
        return;
    }
    m_isInputFinished = true;
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameToDecode);
        m_cvNewFrame.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        m_cvFrameDecoded.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexPairSelection);
        m_cvPairSelectionWork.notify_one();
    }
    // Without stitching threads nothing would ever set the finished flag.
    if (m_stitchThreads.empty()) return;
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchingFinished);
        m_cvStitchingFinished.wait(lock, [this] { return m_isStitchingFinished.load() || m_stopState.load() > 0; });
    }
    {
        std::unique_lock<std::mutex> lock(m_mutexStitchWork);
        m_cvStitchWorkDone.wait(lock, [this] { return m_stitchWorkCount.load() <= 0 || m_stopState.load() > 0; });
    }
}

}  // namespace quenvale
