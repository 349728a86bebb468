// Launch of a run: the reader template once more, then either the single
// reader instance of the synchronous mode or the threads of the pipeline.
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

constexpr int kOwnBufferLength = 512;

}  // namespace

bool SplitThreadNumber(int maxThreads, int* decoders, int* matchers, int* stitchers) {
    // The scheduler, the pair selector and the caller's thread take three;
    // the rest is shared out, decoders first.
    if (maxThreads < 6) return false;
    const int b = maxThreads - 3;
    int r;
    if (b <= 12) {
        const int q = b / 3;
        r = b % 3;
        *decoders = *matchers = *stitchers = q;
    } else if (b <= 14) {
        *decoders = maxThreads - 11;
        *matchers = *stitchers = 4;
        return true;
    } else {
        const int q = (maxThreads - 17) / 3;
        r = (maxThreads - 17) % 3;
        *decoders = q + 6;
        *matchers = *stitchers = q + 4;
    }
    if (r >= 1) *decoders += 1;
    if (r == 2) *stitchers += 1;
    return true;
}

int OrvexInner::StartThreads() {
    BuildReaderTemplateJson();
    // The keypoint matcher exists before anything matches.
    m_featureMatcher.Value();

    if (m_isSynchronousMode) {
        // A start by file fixes the pixel type with its first frame and makes
        // the canvas then.
        if (m_isStartedByBuffer) CreateSynchronousCanvas();
        DestroyReaderInstance(m_barcodeReader);
        m_barcodeReader = CreateReaderInstance();
        const ReaderApi* api = GetReaderApi();
        if (api == nullptr || m_barcodeReader == nullptr) return kErrReaderVersion;
        char buffer[kOwnBufferLength] = {};
        return api->initRuntimeSettingsWithString(m_barcodeReader, m_readerTemplateJson.c_str(), 2, buffer,
                                                  kOwnBufferLength);
    }
    PrepareThreadedRun();
    LaunchPipelineThreads();
    return kOrvexOk;
}

void OrvexInner::PrepareThreadedRun() {
    // Everything the threads read as fixed is settled before the first one
    // starts: the scheduler compares against the decoder count from its first
    // round, and the stitchers paint at the preview scale from their first.
    SplitThreadNumber(m_maxThreadNumber, &m_numOfDecodeThreads, &m_numOfMatchThreads, &m_numOfStitchThreads);
    m_frameStepDivisor = m_numOfDecodeThreads + 2;
    if (m_functionalMode == 1) m_numOfMatchThreads = m_numOfStitchThreads = 1;
    m_hasResultCallbackThread = m_resultCallback.function != nullptr;
    // Without a result callback nobody sees the preview: the run stitches at
    // the result scale from the start.
    if (!m_hasResultCallbackThread && m_resultImgScaleRatio != 0.0f) m_previewImgScaleRatio = m_resultImgScaleRatio;
}

void OrvexInner::LaunchPipelineThreads() {
    m_scheduleThread = std::make_unique<std::thread>(&OrvexInner::ScheduleDecodingThread, this);
    char buffer[kOwnBufferLength] = {};
    const ReaderApi* api = GetReaderApi();
    for (int i = 0; i < m_numOfDecodeThreads; ++i) {
        // Each decoder owns a reader instance; one whose settings text is
        // refused still decodes with the reader's defaults.
        void* reader = CreateReaderInstance();
        if (api != nullptr && reader != nullptr)
            api->initRuntimeSettingsWithString(reader, m_readerTemplateJson.c_str(), 2, buffer, kOwnBufferLength);
        m_decodeThreads.push_back(std::make_unique<std::thread>(&OrvexInner::DecodeFrameThread, this, reader));
    }
    m_selectPairsThread = std::make_unique<std::thread>(&OrvexInner::SelectFramesToMapThread, this);
    for (int i = 0; i < m_numOfMatchThreads; ++i)
        m_mapThreads.push_back(std::make_unique<std::thread>(&OrvexInner::MapFramesThread, this));
    // The result-callback thread before the stitching threads: they look at
    // its thread object before they hand it work, and it waits for that work.
    if (m_hasResultCallbackThread)
        m_resultCallbackThread = std::make_unique<std::thread>(&OrvexInner::ResultCallbackThread, this);
    LaunchStitchingThreads();
    StartErrorCodeCallbackThread();
}

}  // namespace quenvale
