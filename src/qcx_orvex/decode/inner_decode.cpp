// The decoder threads: each takes the frame the scheduler handed over,
// decodes it with its own reader instance, builds the frame's InfoOfImg from
// the reader's results and files the frame's two records in frame order,
// then wakes pair selection.
//
// Lock order: m_mutexFrameToDecode then m_mutexDecodingIndexes;
// m_mutexDecodedFrames then m_mutexDecodingIndexes. The reader runs with no
// engine lock held.
#include <algorithm>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"

namespace quenvale {

namespace {

// Reader codes after which the frame's results cannot be used: the frame is
// dropped (and, like every nonzero code, reported).
bool IsFrameDroppingCode(int code) {
    switch (code) {
        case -10056: case -10013: case -10012: case -10007: case -10006:
        case -10005: case -10002: case -10001: case -10000:
            return true;
        default:
            return false;
    }
}

constexpr int kErrNoIntermediateResults = -10056;

}  // namespace

int (*OrvexInner::s_takeReaderResults)(InfoOfImg* info, const void* readerInstance,
                                       bool isGrey) = &GetInfosFromBarcodeReader;

void OrvexInner::DecodeFrameThread(void* barcodeReader) {
    for (;;) {
        // 1. Stop checks.
        if (m_stopState.load() > 0) break;
        if (!m_ifAllowImgSegmentation && IsStitchingBroken()) m_isDecodingFinished = true;
        if (m_isDecodingFinished.load()) break;

        // 2. Take the handed-over frame.
        FrameBufferItem frame;
        {
            std::unique_lock<std::mutex> lock(m_mutexFrameToDecode);
            WaitWithRecheck(m_cvFrameToDecode, lock, [this] {
                return m_frameToDecode.index != -1 || m_stopState.load() > 0 || m_isDecodingFinished.load();
            });
            if (m_stopState.load() > 0 || m_frameToDecode.index == -1) break;
            frame = m_frameToDecode;
            m_frameToDecode = FrameBufferItem{};
            m_numOfActiveDecoders += 1;
            std::lock_guard<std::mutex> indexLock(m_mutexDecodingIndexes);
            m_decodingIndexes.push_back(frame.index);
        }
        // The slot is free again: the scheduler may hand the next frame to
        // another idle decoder.
        m_cvDecoderIdle.notify_all();

        DecodeAndFileFrame(barcodeReader, frame);
    }
    {
        // A hand-over nobody will take any more.
        std::lock_guard<std::mutex> lock(m_mutexFrameToDecode);
        if (m_frameToDecode.pBuffer != nullptr) {
            delete[] m_frameToDecode.pBuffer;
            m_frameToDecode = FrameBufferItem{};
            m_numOfBufferedFrames -= 1;
        }
    }
    DestroyReaderInstance(barcodeReader);
}

void OrvexInner::DecodeAndFileFrame(void* barcodeReader, FrameBufferItem frame) {
    // 3. Decode; every nonzero code is reported, some drop the frame.
    const ReaderApi* api = GetReaderApi();
    int code = kErrUnexpected;
    if (api != nullptr && barcodeReader != nullptr)
        code = api->decodeBuffer(barcodeReader, frame.pBuffer, m_imgWidth, m_imgHeight, m_imgStride,
                                 m_imgPixelFormat, "");
    bool failed = IsFrameDroppingCode(code);
    if (code != 0) ReportErrorCode(code);

    // 4. The pixels are the reader's business only; the record keeps the
    // image the reader reports.
    delete[] frame.pBuffer;
    m_numOfBufferedFrames -= 1;

    // 5, 6. The working record (with the InfoOfImg) and its twin.
    Ref<IntermediateResultOfFrame> working(new IntermediateResultOfFrame());
    Ref<IntermediateResultOfFrame> twin(new IntermediateResultOfFrame());
    if (!failed) {
        working->m_frameIndex = twin->m_frameIndex = frame.index;
        working->m_infoOfImg = new InfoOfImg();
        const int intake = s_takeReaderResults(working->m_infoOfImg, barcodeReader, m_isGrayscale);
        FileFrameBarcodes(working->m_infoOfImg->m_successBarcodes, frame.index);
        if (intake == kErrMemoryExhausted) {
            // Appends refuse frames from now on.
            AtomicIncrementIfZero(m_isMemoryFull);
            ReportErrorCode(kErrMemoryExhausted);
            failed = true;
        } else if (intake == kErrNoIntermediateResults) {
            ReportErrorCode(kErrNoIntermediateResults);
            failed = true;
        }
        bool isVista;
        {
            std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
            isVista = std::find(m_vistaImgIndexes.begin(), m_vistaImgIndexes.end(), frame.index) !=
                      m_vistaImgIndexes.end();
        }
        working->m_isVistaFrame = twin->m_isVistaFrame = isVista;
        if (!failed) {
            std::lock_guard<std::mutex> lock(m_mutexFrameResults);
            InsertFrameRecordInOrder(m_frameResults, twin.Get());
        }
    }
    // A dropped frame's features go with it; nothing else points to them.
    if (failed) DestroyFrameInfo(*working.Get());

    // 7. File the working record; the frame is no longer being decoded.
    {
        std::lock_guard<std::mutex> lock(m_mutexDecodedFrames);
        if (!failed) {
            InsertFrameRecordInOrder(m_frameResults2, working.Get());
            m_numOfHeldImgs += 1;
            m_numOfFiledFrames += 1;
        }
        std::lock_guard<std::mutex> indexLock(m_mutexDecodingIndexes);
        const auto it = std::find(m_decodingIndexes.rbegin(), m_decodingIndexes.rend(), frame.index);
        if (it != m_decodingIndexes.rend()) m_decodingIndexes.erase(std::next(it).base());
        std::sort(m_decodingIndexes.begin(), m_decodingIndexes.end());
    }
    // 8. Wake pair selection and the scheduler. The count changes under the
    // scheduler's mutex, so that its wait cannot miss the wake-up.
    if (!failed) m_cvFrameDecoded.notify_one();
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameToDecode);
        m_numOfActiveDecoders -= 1;
    }
    m_cvDecoderIdle.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_mutexPairSelection);
        m_hasPairSelectionWork = true;
    }
    m_cvPairSelectionWork.notify_one();
    // 9. The local references go; a dropped frame's records are destroyed.
}

}  // namespace quenvale
