// Start of a run and frame intake: the two starts, the two appends, the frame
// ring buffer and the frame and stitching rates.
//
// In synchronous mode an append decodes, matches and stitches the frame on
// the caller's thread; in threaded mode it only copies the frame into the
// ring, from which the scheduler hands frames to the decoders.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/QVRounding.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

constexpr int kOwnBufferLength = 512;
// A vista frame must lie more than this many appended frames from the last.
constexpr int kMinVistaDistance = 9;
// Overlap regions smaller than this (frame pixels) describe no usable overlap.
constexpr int kMinOverlapExtent = 10;
// Overlap mode needs the overlap rectangle to cover at least this share of a frame.
constexpr double kMinOverlapShare = 0.4;
constexpr int kFrameRateWindowMs = 1000;
constexpr int kStitchingRateWindowMs = 3000;
constexpr int kMinStitchingSamples = 5;
constexpr int kMaxStitchingRate = 12;

int BytesPerPixel(int pixelFormat) { return pixelFormat == QOX_IPF_GRAYSCALED ? 1 : 3; }

// Frames the reader decodes: its two pixel formats, within its own size
// limits. A run of other frames would take every append and never stitch.
bool IsDecodableFrame(int width, int height, int pixelFormat) {
    return (pixelFormat == QOX_IPF_GRAYSCALED || pixelFormat == QOX_IPF_RGB_888) &&
           qcx::IsDecodableFrameSize(width, height);
}

}  // namespace

int ProcessClockMs() {
    // Milliseconds since the engine first asked, plus one, so that 0 can stand
    // for "not taken yet".
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count() + 1;
    return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

int AtomicIncrementIfZero(std::atomic<int>& value) {
    int expected = 0;
    // On failure `expected` holds the current (nonzero) value.
    value.compare_exchange_strong(expected, 1);
    return expected;
}

int OrvexInner::CheckStartPreconditions() {
    if (IsRunActive()) return kErrAlreadyStarted;
    if (m_settingsErrorCode != 0) return m_settingsErrorCode;
    if (!CheckBarcodeReaderVersion()) return kErrReaderVersion;
    return kOrvexOk;
}

void OrvexInner::FixFrameGeometry(int width, int height, int stride, int pixelFormat) {
    m_imgWidth = width;
    m_imgHeight = height;
    m_imgStride = stride;
    SetFramePixelFormat(pixelFormat);

    // Overlap mode: the frame step follows the displacement between the
    // overlap regions, and the regions must lie inside the frame.
    if (m_overlapDisplacement != 0) {
        m_isFrameStepAuto = false;
        const float step = static_cast<float>(std::min(width, height)) * 0.1f / static_cast<float>(m_overlapDisplacement);
        m_frameStep = std::max(1, RoundHalfAwayFromZero(step));
    }
    if (m_isOverlapMode && m_overlapRect.size() == 4) {
        const int minX = m_overlapRect[0], maxX = m_overlapRect[1], minY = m_overlapRect[2], maxY = m_overlapRect[3];
        const bool outside = minX < 0 || minY < 0 || maxX > width || maxY > height;
        if (outside) ReportErrorCode(kErrOverlapRegion);
        const double area = (static_cast<double>(maxX) - minX) * (static_cast<double>(maxY) - minY);
        if (outside || maxX < kMinOverlapExtent || maxY < kMinOverlapExtent ||
            static_cast<double>(width) * kMinOverlapShare * height > area)
            SwitchOverlapModeOff();
    }

    const int64_t frameBytes = static_cast<int64_t>(height) * stride;
    m_frameByteSize = static_cast<int>(frameBytes);
    {
        // A run started for files learns its frame size from the first file
        // while its stitching threads already weigh memory.
        std::lock_guard<std::mutex> lock(m_mutexMemory);
        m_frameSizeMB = static_cast<float>(static_cast<double>(frameBytes) / 1024.0 / 1024.0 * 1.4);
    }
    m_overlapRefLength = static_cast<int>(std::min(width, height) * 0.15);
}

void OrvexInner::AllocateFrameRing() {
    if (m_isSynchronousMode) return;
    m_frameBuffer = std::make_unique<FrameBufferItem[]>(static_cast<size_t>(m_frameBufferSize));
    for (int i = 0; i < m_frameBufferSize; ++i) m_frameBuffer[i] = FrameBufferItem{0, nullptr};
}

int OrvexInner::StartOrvexStitchingByBuffer(int width, int height, int stride, int pixelFormat) {
    if (const int code = CheckStartPreconditions(); code != kOrvexOk) return code;
    // A frame the reader decodes, rows of at least its width, and a size that fits an int.
    const int64_t frameBytes = static_cast<int64_t>(height) * stride;
    if (!IsDecodableFrame(width, height, pixelFormat) ||
        static_cast<int64_t>(stride) < static_cast<int64_t>(width) * BytesPerPixel(pixelFormat) ||
        frameBytes > std::numeric_limits<int>::max())
        return kErrFrameSizeChanged;

    if (m_isStopped) {
        Clear();
        ResetStitchingState();
        char buffer[kOwnBufferLength] = {};
        ApplyRuntimeSettings(buffer, kOwnBufferLength);  // stores its own failure
        m_isStopped = false;
    }
    FixFrameGeometry(width, height, stride, pixelFormat);
    AllocateFrameRing();
    m_isStartedByBuffer = true;
    StartThreads();
    return kOrvexOk;
}

int OrvexInner::StartOrvexStitchingByFile() {
    if (const int code = CheckStartPreconditions(); code != kOrvexOk) return code;

    if (m_isStopped) {
        Clear();
        ResetStitchingState();
        // The stored texts again: the reader template (which already holds
        // the caller's reader parameters and formats) and the engine's values.
        char buffer[kOwnBufferLength] = {};
        int result = BuildReaderTemplateJson(buffer, kOwnBufferLength);
        if (result == kOrvexOk) result = ApplyRuntimeSettings(buffer, kOwnBufferLength);
        m_settingsErrorCode = result;
        m_isStopped = false;
    }
    m_imgWidth = -1;  // fixed by the first kept frame
    m_isStartedByFile = true;
    AllocateFrameRing();
    StartThreads();
    return kOrvexOk;
}

int OrvexInner::CheckAppendState(bool byFile) {
    if (m_isMemoryFull.load() > 0) return kErrMemoryExhausted;
    if (byFile ? m_isStartedByBuffer : m_isStartedByFile) return byFile ? kErrStartedByBuffer : kErrStartedByFile;
    if (!(byFile ? m_isStartedByFile : m_isStartedByBuffer)) return kErrNotStarted;
    if (m_stopState.load() > 0 || m_isIntakeClosed.load()) return kErrNotStarted;
    if (m_isFirstSegmentStalled.load() && m_functionalMode == 1) return kErrOverlapCannotContinue;
    if (!m_ifAllowImgSegmentation) {
        std::lock_guard<std::mutex> lock(m_mutexStitchingBroken);
        if (m_isStitchingBroken) return kErrSegmentationNotAllowed;
    }
    return kOrvexOk;
}

int OrvexInner::AddFrameSynchronously() {
    bool drop = true;
    int code = kOrvexOk;
    if (AddNewImage(m_barcodeReader)) {
        code = StitchLastImage(drop);
        if (drop) deleteLastImg();
    } else {
        deleteLastImg();
    }
    // Bounded memory: what no later frame can read is let go at once.
    ReleaseUnreachableFrameData();
    return code;
}

void OrvexInner::PrepareSynchronousScales() {
    // Synchronous mode has no final pass: a result scale above the preview
    // scale becomes the stitching scale.
    if (m_resultImgScaleRatio > m_previewImgScaleRatio) {
        m_previewImgScaleRatio = m_resultImgScaleRatio;
        m_resultImgScaleRatio = 0.0f;
    }
}

bool OrvexInner::AdmitFrame(int isVista, bool* keptAsVista) {
    if (m_firstFrameClock == 0) m_firstFrameClock = ProcessClockMs();
    m_frameTimestamps.push_back(ProcessClockMs() - m_firstFrameClock);
    UpdateFrameRate();

    std::lock_guard<std::mutex> lock(m_mutexAppendFrame);
    m_frameStepCounter += 1;
    bool vista = false;
    if (isVista != 0) {
        int lastVista;
        {
            std::lock_guard<std::mutex> vistaLock(m_mutexVistaIndexes);
            lastVista = m_lastVistaIndex;
        }
        // Distance from the last accepted vista frame to the index this frame would get.
        const int64_t d = static_cast<int64_t>(lastVista) - m_frameCounter.load() - 1;
        if (std::llabs(d) * m_frameStep > kMinVistaDistance && m_vistaImgValid)
            vista = true;
        else
            ReportErrorCode(kErrVistaTooClose);
    }
    if (m_frameStepCounter < m_frameStep && !vista) return false;
    m_frameStepCounter = 0;
    *keptAsVista = vista;
    return true;
}

int OrvexInner::AppendNewFrameByBuffer(const unsigned char* buffer, int isVista) {
    if (const int code = CheckAppendState(false); code != kOrvexOk) return code;
    if (buffer == nullptr) return kErrNullPointer;

    if (m_isSynchronousMode) {
        PrepareSynchronousScales();
        const ReaderApi* api = GetReaderApi();
        if (api != nullptr && m_barcodeReader != nullptr)
            api->decodeBuffer(m_barcodeReader, buffer, m_imgWidth, m_imgHeight, m_imgStride, m_imgPixelFormat, "");
        return AddFrameSynchronously();
    }

    bool vista = false;
    if (!AdmitFrame(isVista, &vista)) return kOrvexOk;
    auto copy = std::make_unique<unsigned char[]>(static_cast<size_t>(m_frameByteSize));
    std::memcpy(copy.get(), buffer, static_cast<size_t>(m_frameByteSize));
    PushFrameToBuffer(copy.release(), vista);
    return kOrvexOk;
}

int OrvexInner::LoadFrameFile(const char* path, std::unique_ptr<QVMatrix>& image) {
    int error = 0;
    image.reset(LoadImageFileToMatrix(path, &error));
    if (!image || image->Empty()) {
        image.reset();
        return error != 0 ? error : kErrFileUnreadable;
    }
    if (error != 0) return error;
    const cv::Mat& mat = image->m_mat;
    const int channels = mat.channels();
    if (mat.depth() != CV_8U || (channels != 1 && channels != 3)) return kErrFrameSizeChanged;

    const int pixelFormat = channels == 1 ? QOX_IPF_GRAYSCALED : QOX_IPF_RGB_888;
    if (m_imgWidth == -1) {
        // The first kept frame fixes the geometry of the run: one the reader
        // would refuse starts none.
        if (!IsDecodableFrame(mat.cols, mat.rows, pixelFormat)) return kErrFrameSizeChanged;
        FixFrameGeometry(mat.cols, mat.rows, static_cast<int>(mat.step[0]), pixelFormat);
        if (m_isSynchronousMode) CreateSynchronousCanvas();
        return kOrvexOk;
    }
    // Later frames must match it, channels included.
    if (mat.cols != m_imgWidth || mat.rows != m_imgHeight || pixelFormat != m_imgPixelFormat) return kErrFrameSizeChanged;
    return kOrvexOk;
}

int OrvexInner::AppendNewFrameByFile(const char* path, int isVista) {
    if (const int code = CheckAppendState(true); code != kOrvexOk) return code;
    if (path == nullptr) return kErrNullPointer;

    if (m_isSynchronousMode) {
        PrepareSynchronousScales();
        std::unique_ptr<QVMatrix> image;
        if (const int code = LoadFrameFile(path, image); code != kOrvexOk) return code;
        // The reader decodes the pixels just read: one read of the file, and
        // the frame the engine checked is the frame that is decoded.
        const cv::Mat& mat = image->m_mat;
        const ReaderApi* api = GetReaderApi();
        if (api != nullptr && m_barcodeReader != nullptr)
            api->decodeBuffer(m_barcodeReader, mat.data, mat.cols, mat.rows, static_cast<int>(mat.step[0]),
                              m_imgPixelFormat, "");
        return AddFrameSynchronously();
    }

    bool vista = false;
    if (!AdmitFrame(isVista, &vista)) return kOrvexOk;
    std::unique_ptr<QVMatrix> image;
    if (const int code = LoadFrameFile(path, image); code != kOrvexOk) return code;
    // Rows are copied one by one: the file's row step may differ from the
    // run's stride.
    const cv::Mat& mat = image->m_mat;
    auto copy = std::make_unique<unsigned char[]>(static_cast<size_t>(m_frameByteSize));
    const size_t rowBytes = std::min<size_t>(mat.step[0], static_cast<size_t>(m_imgStride));
    for (int y = 0; y < m_imgHeight; ++y)
        std::memcpy(copy.get() + static_cast<size_t>(y) * m_imgStride, mat.ptr(y), rowBytes);
    image.reset();
    PushFrameToBuffer(copy.release(), vista);
    return kOrvexOk;
}

void OrvexInner::PushFrameToBuffer(unsigned char* copy, bool isVista) {
    WaitForRoomInBudget();
    int frameIndex;
    {
        std::lock_guard<std::mutex> lock(m_mutexFrameBuffer);
        frameIndex = ++m_frameCounter;
        int write = m_frameBufferWriteIndex.load() + 1;
        if (write >= m_frameBufferSize) {
            write -= m_frameBufferSize;
            m_isFrameBufferWrapped = true;
        }
        m_frameBufferWriteIndex = write;
        if (m_isFrameBufferWrapped) {
            int read = m_frameBufferReadIndex.load() + 1;
            if (read >= m_frameBufferSize) read -= m_frameBufferSize;
            m_frameBufferReadIndex = read;
            m_oldestBufferedFrameIndex += 1;
        }
        m_numOfBufferedFrames += 1;
        FrameBufferItem& slot = m_frameBuffer[write];
        if (slot.pBuffer != nullptr) {
            // No decoder took this frame in time: it is lost.
            delete[] slot.pBuffer;
            m_numOfBufferedFrames -= 1;
            m_overwrittenFrameCount += 1;
        }
        slot = FrameBufferItem{frameIndex, copy};
    }

    {
        // Appends run on the caller's thread only, so the count is this push's.
        std::lock_guard<std::mutex> lock(m_mutexAppendFrame);
        if (m_appendCountOfFrame.size() <= static_cast<size_t>(frameIndex))
            m_appendCountOfFrame.resize(static_cast<size_t>(frameIndex) + 1, 0);
        m_appendCountOfFrame[static_cast<size_t>(frameIndex)] = static_cast<int>(m_frameTimestamps.size());
    }

    bool priority = false;
    if (m_vistaImgValid && isVista) {
        std::lock_guard<std::mutex> lock(m_mutexVistaIndexes);
        if (m_vistaImgIndexes.empty()) m_firstVistaIndex = frameIndex;
        m_lastVistaIndex = frameIndex;
        m_vistaImgIndexes.push_back(frameIndex);
        priority = true;
    }
    if (frameIndex < m_numOfHeadFrames || priority) {
        std::lock_guard<std::mutex> lock(m_mutexPriorityFrames);
        m_priorityFrames.push_back(frameIndex);
    }
    std::lock_guard<std::mutex> lock(m_mutexFrameToDecode);
    m_cvNewFrame.notify_all();
}

void OrvexInner::UpdateFrameRate() {
    const std::vector<int>& t = m_frameTimestamps;
    const size_t n = t.size();
    if (n < 2 || t[n - 1] == 0) return;
    const int last = t[n - 1];
    int rate;
    if (last >= kFrameRateWindowMs) {
        size_t i = 0;
        for (size_t k = n; k-- > 0;) {
            if (last - t[k] >= kFrameRateWindowMs) {
                i = k;
                break;
            }
        }
        const int span = last - t[i];
        rate = static_cast<int>((n - i - 1) * kFrameRateWindowMs / static_cast<size_t>(span));
    } else {
        rate = static_cast<int>((n - 1) * kFrameRateWindowMs / static_cast<size_t>(last));
    }
    std::lock_guard<std::mutex> lock(m_mutexFrameRate);
    m_frameRate = rate;
}

void OrvexInner::UpdateStitchingRate() {
    std::lock_guard<std::mutex> lock(m_mutexStitchingRate);
    UpdateStitchingRateLocked();
}

void OrvexInner::UpdateStitchingRateLocked() {
    const std::vector<StitchProgressSample>& p = m_stitchProgress;
    const size_t n = p.size();
    if (n < static_cast<size_t>(kMinStitchingSamples) || p[0].frames >= p[n - 1].frames) return;
    size_t d = 0;
    if (p[n - 1].ms - p[0].ms >= kStitchingRateWindowMs) {
        for (size_t k = n; k-- > 0;) {
            if (p[n - 1].ms - p[k].ms >= kStitchingRateWindowMs) {
                d = k;
                break;
            }
        }
    }
    const int span = p[n - 1].ms - p[d].ms;
    if (span <= 0) return;  // samples of one instant say nothing about a rate
    const float perSecond = static_cast<float>(p[n - 1].frames - p[d].frames) * 1000.0f / static_cast<float>(span);
    int rate = RoundHalfAwayFromZero(perSecond);
    if (rate == 0 && p[d].frames < p[n - 1].frames) rate = 1;
    m_stitchingRate = std::min(rate, kMaxStitchingRate);
}

}  // namespace quenvale
