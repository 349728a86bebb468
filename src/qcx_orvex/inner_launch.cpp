// Launch of a run: the reader template once more, then either the single
// reader instance of the synchronous mode or the threads of the pipeline.
#include "AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/OrvexInner.h"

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
    // The threaded pipeline is not part of this build; the starts refuse
    // threaded runs before they get here.
    return kErrNotAvailable;
}

}  // namespace quenvale
