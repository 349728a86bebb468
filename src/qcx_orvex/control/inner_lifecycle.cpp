// Construction, the two resets, Clear and destruction of the engine, and the
// registration of the caller's callbacks.
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

// Side of the synchronous canvas (canvas pixels); frame 0's origin lies at
// m_canvasOrigin inside it, leaving room for a sweep in every direction.
constexpr int kSynchronousCanvasSide = 3000;

static_assert(QOX_IPF_GRAYSCALED == qcx::kQcxPixelFormatGrey && QOX_IPF_RGB_888 == qcx::kQcxPixelFormatBgr,
              "the public pixel formats are the reader's numbers");

}  // namespace

OrvexInner::OrvexInner() {
    // Members start at their declared values (callbacks null, not stopped,
    // colour canvas type, 20 lag frames, functional mode 0, all formats).
    ResetStitchingState();
}

OrvexInner::~OrvexInner() {
    // Destroying a std::thread that still runs ends the process: stop a run
    // that was started and not stopped before anything is released.
    StopWithoutDrain();
    Clear();
}

void OrvexInner::ResetStitchingState() {
    // The previous canvas and result image were released by Clear.
    m_resultImg.reset();

    m_numOfHeadFrames = 3;
    m_numOfPartnerFrames = 4;
    m_contourMatchParam = 10;
    m_ifExistDuplicateCode = true;
    m_resultImgScaleRatio = 0.0f;
    m_numOfDroppedSyncFrames = 0;
    m_previewImgScaleRatio = 0.5f;
    m_matchOptionC = true;
    m_checkPairWarps = false;
    m_vistaImgValid = false;
    m_isScanPathTurned = false;

    // Every start fixes the pixel type again (SetFramePixelFormat); until then
    // the run is colour. The canvas itself is made by the start, once the
    // type is known, so that a grey run gets a grey canvas.
    m_canvasType = CV_8UC3;
    m_isGrayscale = false;
    m_canvas.reset();

    m_bestMapImgIndex = 0;
    m_canvasBounds.assign(4, 0);
    m_canvasOrigin = cv::Point(1000, 1000);
    m_canvasPaintIndex = 0;
    m_stitchingAccuracyFlag = true;

    m_isOverlapMode = false;
    m_isSynchronousMode = false;
    m_scanPathMode = false;
    m_scanAngle = -1;
    m_standardLineMode = false;
    m_previousFrameOverlapRegion.fill(cv::Point(0, 0));
    m_nextFrameOverlapRegion.fill(cv::Point(0, 0));
    m_firstFrameClock = 0;
    m_stitchStartClock = 0;
    m_hasScanPathRecalcRequest = false;
    m_overlapRect.clear();

    ResetRuntimeState();
}

void OrvexInner::ResetRuntimeState() {
    m_settingsErrorCode = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutexErrorCodes);
        m_errorCodes.clear();
    }

    m_firstVistaIndex = 0;
    m_lastVistaIndex = -11;
    m_previewImgCoverage = 3;
    m_isStartedByFile = false;
    m_isStartedByBuffer = false;
    m_imgWidth = -1;
    m_isFrameStepAuto = true;
    m_frameStep = 1;
    m_stopState = 0;
    m_isIntakeClosed = false;
    m_frameBufferSize = 100;
    m_maxMemorySize = 824;
    m_frameRate = 0;
    m_stitchingRate = 0;
    m_isFinalPassDone = false;
    m_isFirstSegmentStalled = false;
    m_ifAllowImgSegmentation = true;
    m_isStitchingBroken = false;
    m_inputSourceMode = true;
    m_savedInputSourceMode = true;

    // The ring array itself is released by Clear.
    m_frameCounter = -1;
    m_frameToDecode = FrameBufferItem{};
    m_frameBufferReadIndex = 0;
    m_frameBufferWriteIndex = -1;
    m_oldestBufferedFrameIndex = 0;
    m_hasPairSelectionWork = false;
    m_numOfActiveDecoders = 0;

    m_maxThreadNumber = 15;
    m_numOfDecodeThreads = 1;
    m_numOfMatchThreads = 1;
    m_numOfStitchThreads = 1;

    m_numOfHeldImgs = 0;
    m_numOfBufferedFrames = 0;
    m_stitchedMemoryMB = 0.0f;
    m_savedMemoryMB = 0.0f;
    m_stitchedTileMB = 0.0f;
    m_isHeldFrameMeasured = false;
    m_isBudgetWaitFutile = false;
    m_isPreviewOnlyReleased = false;
    m_budgetGiveUps = 0;
    m_peakStitchedMemoryMB = 0.0f;
    m_busyStitchers = 0;
    m_stitchWorkCount = 0;
    m_isInputFinished = false;
    m_isDecodingFinished = false;
    m_isMatchingFinished = false;
    m_isStitchingFinished = false;
    m_memoryStepDepth = 0;
    m_isMemoryFull = 0;
    m_finalPassRequests = 0;
    m_overwrittenFrameCount = 0;
    m_overlapDisplacement = 0;
    m_matchStartClock = 0;
    m_overlapRefLength = 0;
    m_isStitchProgressStale = false;

    m_framesToMap.clear();
    m_frameSizeMB = 0.0f;
    m_frameStepCounter = 0;
    m_isFrameBufferWrapped = false;
    m_frameStepDivisor = 5;
    m_maxSegmentLength = 0;
    m_isSegmentStepBusy = false;
    m_recentStitchedFrames.clear();
    m_selectedSegmentFrames.clear();
    m_onRecalcing = 0;
    m_numOfRecalcWaiters = 0;
    m_recalcGeneration = 0;
    m_refusedStitchPairs.clear();
    m_numOfBusyMatchers = 0;
    m_numOfFiledFrames = 0;
}

void OrvexInner::ReleaseImgInfos() {
    for (auto& warp : m_AllWarpMatsBasedOnFirstImg) warp.reset();
    // Each record's destructor frees its contour and line lists.
    for (auto& info : m_infoOfImgs) info.Clear();
    m_canvas.reset();
}

void OrvexInner::ReleaseFrameBuffer() {
    // Freed whatever the count says: the count is 0 in the normal drained
    // state, and the array and a pending hand-over must not leak then.
    if (m_frameBuffer) {
        for (int i = 0; i < m_frameBufferSize; ++i) {
            delete[] m_frameBuffer[i].pBuffer;
            m_frameBuffer[i].pBuffer = nullptr;
        }
        m_frameBuffer.reset();
    }
    delete[] m_frameToDecode.pBuffer;
    m_frameToDecode = FrameBufferItem{};
    m_numOfBufferedFrames = 0;
}

void OrvexInner::DeleteThreadObjects() {
    // Every thread has been joined by Stop before.
    m_scheduleThread.reset();
    m_selectPairsThread.reset();
    m_decodeThreads.clear();
    m_mapThreads.clear();
    m_stitchThreads.clear();
    m_resultCallbackThread.reset();
    m_errorCodeCallbackThread.reset();
}

void OrvexInner::Clear() {
    // 1, 2. Synchronous records, warps, canvas and result image. The frame
    //    buffer pool goes with the frames: its store gives back the pages the
    //    run's frames filled once the last buffer has gone.
    ReleaseImgInfos();
    m_frameBuffers.reset();
    m_resultImg.reset();

    // 3. Frame features and the InfoOfImg of every frame record.
    if (s_releaseFrameRecord != nullptr) {
        for (auto& record : m_frameResults2) {
            if (record) s_releaseFrameRecord(record.Untyped().Get());
        }
        for (auto& record : m_frameResults) {
            if (record) s_releaseFrameRecord(record.Untyped().Get());
        }
    }

    // 4. Ring buffer slots, the ring array and a pending hand-over.
    ReleaseFrameBuffer();

    // 5. Thread objects.
    DeleteThreadObjects();

    // 6 to 8. One reference of every segment, frame record and stitched image;
    // the vista memory step's list too, since the next run's final pass would
    // otherwise seed from a stale list, and destruction would leak it.
    m_stitchedImgs.clear();
    m_mappedImgInfos.clear();
    m_frameResults2.clear();
    m_frameResults.clear();
    m_decodedIndexes.clear();
    m_decodingIndexes.clear();
    m_savedStitchedImgs.clear();
    m_savedStitchedImgs2.clear();

    // 9. Bookkeeping lists.
    m_stitchProgress.clear();
    m_frameTimestamps.clear();
    m_appendCountOfFrame.clear();
    m_speedSamples.clear();
    m_priorityFrames.clear();
    m_droppedFrameIndexes.clear();
    m_segmentFirstFrames.clear();
    m_segmentOffsets.clear();
    m_reportedFrameLists.clear();
    m_vistaImgIndexes.clear();

    // The synchronous reader instance belongs to the run that created it.
    if (m_barcodeReader != nullptr) {
        DestroyReaderInstance(m_barcodeReader);
        m_barcodeReader = nullptr;
    }
}

void OrvexInner::CreateSynchronousCanvas() {
    m_canvas = std::make_unique<SyncCanvasMatrix>(kSynchronousCanvasSide, kSynchronousCanvasSide, m_canvasType);
}

void OrvexInner::SetFramePixelFormat(int pixelFormat) {
    m_imgPixelFormat = pixelFormat;
    m_isGrayscale = pixelFormat == QOX_IPF_GRAYSCALED;
    m_canvasType = m_isGrayscale ? CV_8UC1 : CV_8UC3;
}

bool OrvexInner::IsRunActive() const {
    return (m_isStartedByBuffer || m_isStartedByFile) && !m_isStopped;
}

bool OrvexInner::IsOwnThread(const std::unique_ptr<std::thread>& thread) const {
    return thread && thread->get_id() == std::this_thread::get_id();
}

bool OrvexInner::IsOnCallbackThread() const {
    return IsOwnThread(m_resultCallbackThread) || IsOwnThread(m_errorCodeCallbackThread);
}

int OrvexInner::SetResultCallback(QOX_ResultCallback callback, void* userData) {
    // The start decides whether the callback thread runs: a callback set
    // during a run would never be called.
    if (IsRunActive()) return kErrAlreadyStarted;
    if (m_resultCallback.function != nullptr) return kErrResultCallbackExists;
    m_resultCallback = ResultCallbackSlot{callback, userData};
    return kOrvexOk;
}

int OrvexInner::SetErrorCodeCallback(QOX_ErrorCodeCallback callback, void* userData) {
    if (IsRunActive()) return kErrAlreadyStarted;
    // Worker threads read the slot in ReportErrorCode under the same lock.
    std::lock_guard<std::mutex> lock(m_mutexErrorCodes);
    if (m_errorCodeCallback.function != nullptr) return kErrErrorCallbackExists;
    m_errorCodeCallback = ErrorCodeCallbackSlot{callback, userData};
    return kOrvexOk;
}

}  // namespace quenvale
