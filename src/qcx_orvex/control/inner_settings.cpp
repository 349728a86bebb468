// Runtime settings of an instance: the JSON text and the packed record, the
// reader settings template built on a scratch reader, the reader version
// check and the block save path.
//
// The text forms (splitting, scanning, writing) are plain helpers in
// RuntimeSettingsText; this file applies their values to the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/QV_LineSegment.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/control/RuntimeSettingsText.h"

namespace quenvale {

namespace {

constexpr int kMaxThreadsLimit = 30;
constexpr int kMinThreadsThreaded = 6;
constexpr int kMinFrameBuffer = 20;
constexpr int kMaxFrameBuffer = 10000;
// MaxMemorySize is the caller's whole budget; the engine keeps 200 MB of it
// for frames and reader work and never plans with less than 256 MB.
constexpr int kReservedMemoryMB = 200;
constexpr int kMinStitchMemoryMB = 256;
// Overlap regions smaller than this (frame pixels) describe no usable overlap.
constexpr int kMinOverlapExtent = 10;
// Reader texts this short hold no parameters ("{}" and the like).
constexpr size_t kMaxEmptyReaderText = 1;
constexpr size_t kMaxEmptyFormatText = 10;
constexpr int kTemplateBufferLength = 512;

bool IsFlag(int32_t v) { return v == 0 || v == 1; }

enum class FolderState { Ours, Missing, Refused };

// Creates a tile folder when it is missing (mode 0700) and opens it without
// following a link: only a real directory owned by this user is ours. A
// planted link, a file or someone else's folder is refused, so that nothing
// is created or written through it. On Ours, *fd is the open folder.
FolderState OpenOwnFolder(int parentFd, std::string name, int* fd) {
    // A trailing separator would make the open follow a link after all.
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    ::mkdirat(parentFd, name.c_str(), 0700);  // an existing entry is checked below
    *fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0) return errno == ENOENT ? FolderState::Missing : FolderState::Refused;
    struct stat st {};
    if (::fstat(*fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return FolderState::Ours;
    ::close(*fd);
    *fd = -1;
    return FolderState::Refused;
}

}  // namespace

void OrvexInner::ParseRuntimeSettingsJson(const char* json) {
    SplitSettingsText split = SplitRuntimeSettingsText(json);
    // A text without entries of one kind keeps the stored text of that kind.
    if (!split.settings.empty()) m_settingsJson = std::move(split.settings);
    if (!split.formats.empty()) m_formatSettingsJson = std::move(split.formats);
    m_readerTemplateJson = std::move(split.readerTemplate);
}

int OrvexInner::SetSettingValue(int index, int32_t value) {
    switch (index) {
        case kKeyFunctionalMode:
            if (!IsFlag(value)) break;
            m_functionalMode = value;
            if (value == 1) {
                m_previewImgScaleRatio = 1.0f;
                m_resultImgScaleRatio = 0.0f;
                m_scanPathMode = false;
                m_inputSourceMode = false;
            }
            return 0;
        case kKeyStitchingAccuracyLevel:
            if (value < 0 || value > 9) break;
            if (value == 0) m_stitchingAccuracyFlag = false;
            if (value == 8 && m_functionalMode == 1) m_checkPairWarps = true;
            return 0;
        case kKeyIfExistDuplicateCode:
            if (!IsFlag(value)) break;
            m_ifExistDuplicateCode = value == 1;
            return 0;
        case kKeyMaxThreadNumber:
            if (value <= 0) break;
            if (value == 1) {
                m_maxThreadNumber = 1;
                m_isSynchronousMode = true;
                return 0;
            }
            m_maxThreadNumber = std::clamp(value, kMinThreadsThreaded, kMaxThreadsLimit);
            if (value > kMaxThreadsLimit) break;
            return 0;
        case kKeyFrameBufferSize:
            if (value <= 0) break;
            m_frameBufferSize = std::clamp(value, kMinFrameBuffer, kMaxFrameBuffer);
            if (value < kMinFrameBuffer || value > kMaxFrameBuffer) break;
            return 0;
        case kKeyMaxMemorySize:
            if (value <= 0) break;
            m_maxMemorySize = std::max(value - kReservedMemoryMB, kMinStitchMemoryMB);
            return 0;
        case kKeyInputSourceMode:
            if (!IsFlag(value)) break;
            m_inputSourceMode = value == 1;
            return 0;
        case kKeyScanPathMode:
            if (!IsFlag(value)) break;
            m_scanPathMode = value == 1;
            return 0;
        case kKeyVistaImgValid:
            if (!IsFlag(value)) break;
            m_vistaImgValid = value == 1;
            return 0;
        case kKeyIfAllowImgSegmentation:
            if (!IsFlag(value)) break;
            m_ifAllowImgSegmentation = value == 1;
            return 0;
        case kKeyPreviewImgCoverage:
            if (value <= 0) break;
            m_previewImgCoverage = value;
            return 0;
        case kKeyStandardLineMode:
            if (!IsFlag(value)) break;
            m_standardLineMode = value == 1;
            return 0;
        default:
            break;
    }
    return InvalidValueCode(index) != 0 ? InvalidValueCode(index) : kErrSettingsJson;
}

void OrvexInner::SwitchOverlapModeOff() {
    m_isOverlapMode = false;
    m_numOfHeadFrames = 3;
    m_inputSourceMode = m_savedInputSourceMode;
    m_isFrameStepAuto = m_savedInputSourceMode;
}

int OrvexInner::SetSettingsFromJsonValues(const std::string& text) {
    int completeRegions = 0;
    auto apply = [&](const SettingsEntry& e) -> int {
        const int index = e.keyIndex;
        if (index == kKeyPreviewImgScaleRatio || index == kKeyResultImgScaleRatio) {
            float v = 0.0f;
            const bool inRange = index == kKeyPreviewImgScaleRatio ? (v = 0, ParseSettingFloat(e.value, &v) && v > 0.0f && v <= 1.0f)
                                                                  : (ParseSettingFloat(e.value, &v) && v >= 0.0f && v <= 1.0f);
            if (e.isArray || !inRange) return InvalidValueCode(index);
            if (index == kKeyPreviewImgScaleRatio)
                m_previewImgScaleRatio = v;
            else
                m_resultImgScaleRatio = v;
            return 0;
        }
        if (index == kKeyPreviousFrameOverlapRegion || index == kKeyNextFrameOverlapRegion) {
            // A region is exactly eight integers: x0, y0, x1, y1, x2, y2, x3, y3.
            if (!e.isArray || e.elements.size() != 8) return kErrOverlapRegion;
            int32_t xy[8];
            for (size_t i = 0; i < 8; ++i)
                if (!ParseSettingInt(e.elements[i], &xy[i])) return kErrOverlapRegion;
            auto& region = index == kKeyPreviousFrameOverlapRegion ? m_previousFrameOverlapRegion
                                                                   : m_nextFrameOverlapRegion;
            for (size_t i = 0; i < 4; ++i) region[i] = cv::Point(xy[2 * i], xy[2 * i + 1]);
            ++completeRegions;
            return 0;
        }
        int32_t v = 0;
        if (e.isArray || !ParseSettingFlagOrInt(e.value, &v))
            return InvalidValueCode(index) != 0 ? InvalidValueCode(index) : kErrSettingsJson;
        return SetSettingValue(index, v);
    };

    std::string normalised;
    const int result = ScanRuntimeSettingsText(text, apply, &normalised);
    if (result != 0) return result;

    if (completeRegions >= 2) {
        m_isOverlapMode = true;
        m_numOfHeadFrames = 1;
        m_savedInputSourceMode = m_inputSourceMode;
        m_inputSourceMode = false;
        m_isFrameStepAuto = false;
    }
    if (m_functionalMode == 1) {
        m_previewImgScaleRatio = 1.0f;
        m_resultImgScaleRatio = 0.0f;
        m_inputSourceMode = false;
        m_scanPathMode = false;
        if (completeRegions >= 2) {
            SwitchOverlapModeOff();
            m_previousFrameOverlapRegion.fill(cv::Point());
            m_nextFrameOverlapRegion.fill(cv::Point());
            m_overlapRect.clear();
        }
    }
    if (!m_inputSourceMode) m_isFrameStepAuto = false;
    m_settingsJson = std::move(normalised);
    return 0;
}

void OrvexInner::UpdateOverlapRect() {
    int minX = std::numeric_limits<int>::max(), minY = minX;
    int maxX = std::numeric_limits<int>::min(), maxY = maxX;
    for (const auto* region : {&m_previousFrameOverlapRegion, &m_nextFrameOverlapRegion}) {
        for (const cv::Point& p : *region) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    m_overlapRect = {minX, maxX, minY, maxY};
}

int OrvexInner::ApplyRuntimeSettings(char* errorBuffer, int errorBufferLength) {
    // 1. The stored values.
    if (const int result = SetSettingsFromJsonValues(m_settingsJson); result != 0) {
        CopyMessageToBuffer(GetErrorMessage(result), errorBuffer, errorBufferLength);
        m_settingsErrorCode = result;
        return result;
    }

    // 2. The overlap rectangle over both regions (frame pixels).
    if (m_isOverlapMode) {
        UpdateOverlapRect();
        const int minX = m_overlapRect[0], maxX = m_overlapRect[1], minY = m_overlapRect[2], maxY = m_overlapRect[3];
        if (minX < 0 || minY < 0) {
            CopyMessageToBuffer(GetErrorMessage(kErrOverlapRegion), errorBuffer, errorBufferLength);
            m_settingsErrorCode = kErrOverlapRegion;
            return kErrOverlapRegion;
        }
        if (maxX < kMinOverlapExtent || maxY < kMinOverlapExtent) SwitchOverlapModeOff();
    }

    // 3. Displacement and scan direction between the region centres; the sums
    //    are 64-bit, coordinates may be anywhere in the int range.
    auto centre = [](const std::array<cv::Point, 4>& region) {
        int64_t sx = 0, sy = 0;
        for (const cv::Point& p : region) {
            sx += p.x;
            sy += p.y;
        }
        return cv::Point(static_cast<int>(sx / 4), static_cast<int>(sy / 4));
    };
    const cv::Point previous = centre(m_previousFrameOverlapRegion);
    const cv::Point next = centre(m_nextFrameOverlapRegion);
    if (previous.x != 0 && previous.y != 0 && next.x != 0 && next.y != 0) {
        const double dx = static_cast<double>(next.x) - previous.x;
        const double dy = static_cast<double>(next.y) - previous.y;
        const double distance = std::sqrt(dx * dx + dy * dy);
        m_overlapDisplacement = distance < static_cast<double>(std::numeric_limits<int>::max())
                                    ? static_cast<int>(distance)
                                    : std::numeric_limits<int>::max();
        QV_LineSegmentEnhanced direction(next, previous);
        m_scanAngle = direction.GetAngle();
    }

    // 4. Done.
    CopyMessageToBuffer(GetErrorMessage(kOrvexOk), errorBuffer, errorBufferLength);
    return kOrvexOk;
}

int OrvexInner::BuildReaderTemplateJson(char* errorBuffer, int errorBufferLength) {
    // 1. Nothing of the caller's: the base template.
    if (m_readerTemplateJson.size() <= kMaxEmptyReaderText && m_formatSettingsJson.size() <= kMaxEmptyFormatText) {
        m_readerTemplateJson = kBaseReaderTemplate;
        return kOrvexOk;
    }
    // 2. The reader's copies of both texts.
    const std::string readerText = CleanReaderText(m_readerTemplateJson);
    const std::string formatText = CleanReaderText(m_formatSettingsJson);

    // 3.-7. A scratch reader checks and merges them.
    const ReaderApi* api = GetReaderApi();
    if (api == nullptr) {
        CopyMessageToBuffer(GetErrorMessage(kErrReaderVersion), errorBuffer, errorBufferLength);
        return kErrReaderVersion;
    }
    void* scratch = api->createInstance();
    if (scratch == nullptr) return kErrMemoryExhausted;
    const std::unique_ptr<void, void (*)(void*)> guard(scratch, DestroyReaderInstance);

    int result = api->initRuntimeSettingsWithString(scratch, readerText.c_str(), 2, errorBuffer, errorBufferLength);
    if (result != 0) return result;
    if (formatText.size() > kMaxEmptyFormatText) {
        result = api->initRuntimeSettingsWithString(scratch, formatText.c_str(), 2, errorBuffer, errorBufferLength);
        if (result != 0) return result;
    }

    qcx::ReaderSettingsRecord record{};
    result = api->getRuntimeSettings(scratch, &record);
    if (result != 0) return result;
    ReadReaderFormatMasks(&record, &m_barcodeFormatIds, &m_barcodeFormatIds2);
    WriteEngineReaderSettings(&record);
    result = api->updateRuntimeSettings(scratch, &record, errorBuffer, errorBufferLength);

    // The reader's own serialisation of the merged settings is the template,
    // whatever the update returned.
    char* text = nullptr;
    if (api->outputSettingsToStringPtr(scratch, &text, "currentRuntimeSettings") == 0 && text != nullptr)
        m_readerTemplateJson = text;
    api->freeSettingsString(&text);
    return result;
}

int OrvexInner::BuildReaderTemplateJson() {
    char buffer[kTemplateBufferLength] = {};
    return BuildReaderTemplateJson(buffer, kTemplateBufferLength);
}

bool OrvexInner::CheckBarcodeReaderVersion() { return IsReaderVersionSupported(ReaderVersion()); }

int OrvexInner::ApplySettingsText(char* errorBuffer, int errorBufferLength) {
    int result = BuildReaderTemplateJson(errorBuffer, errorBufferLength);
    if (result == kOrvexOk) result = ApplyRuntimeSettings(errorBuffer, errorBufferLength);
    m_settingsErrorCode = result;
    return result;
}

int OrvexInner::InitRuntimeSettingsWithString(const char* json, char* errorBuffer, int errorBufferLength) {
    if (IsRunActive()) return kErrAlreadyStarted;
    ParseRuntimeSettingsJson(json);
    return ApplySettingsText(errorBuffer, errorBufferLength);
}

int OrvexInner::UpdateRuntimeSettings(QOX_RuntimeSettings* settings, char* errorBuffer, int errorBufferLength) {
    if (settings == nullptr) return kErrNullPointer;
    const std::string text = SettingsRecordToJson(*settings) + "}";
    if (IsRunActive()) return kErrAlreadyStarted;
    ParseRuntimeSettingsJson(text.c_str());
    return ApplySettingsText(errorBuffer, errorBufferLength);
}

int OrvexInner::GetRuntimeSettings(QOX_RuntimeSettings* settings) {
    if (settings == nullptr) return kErrNullPointer;
    QOX_RuntimeSettings r{};
    r.BarcodeFormatIds = m_barcodeFormatIds;
    r.BarcodeFormatIds_2 = m_barcodeFormatIds2;
    r.FunctionalMode = m_functionalMode;
    r.PreviewImgScaleRatio = m_previewImgScaleRatio;
    r.ResultImgScaleRatio = m_resultImgScaleRatio;
    r.StitchingAccuracyLevel = m_stitchingAccuracyFlag ? 9 : 0;
    r.IfExistDuplicateCode = m_ifExistDuplicateCode ? 1 : 0;
    r.MaxThreadNumber = m_maxThreadNumber;
    r.FrameBufferSize = m_frameBufferSize;
    r.MaxMemorySize = m_maxMemorySize + kReservedMemoryMB;
    r.InputSourceMode = m_inputSourceMode ? 1 : 0;
    r.ScanPathMode = m_scanPathMode ? 1 : 0;
    int32_t previous[8], next[8];
    for (size_t i = 0; i < 4; ++i) {
        previous[2 * i] = m_previousFrameOverlapRegion[i].x;
        previous[2 * i + 1] = m_previousFrameOverlapRegion[i].y;
        next[2 * i] = m_nextFrameOverlapRegion[i].x;
        next[2 * i + 1] = m_nextFrameOverlapRegion[i].y;
    }
    // Packed record: copy the arrays in by bytes, never through a member address.
    std::memcpy(reinterpret_cast<char*>(&r) + offsetof(QOX_RuntimeSettings, PreviousFrameOverlapRegion), previous,
                sizeof previous);
    std::memcpy(reinterpret_cast<char*>(&r) + offsetof(QOX_RuntimeSettings, NextFrameOverlapRegion), next,
                sizeof next);
    r.VistaImgValid = m_vistaImgValid ? 1 : 0;
    r.IfAllowImgSegmentation = m_ifAllowImgSegmentation ? 1 : 0;
    r.PreviewImgCoverage = m_previewImgCoverage;
    std::memcpy(static_cast<void*>(settings), &r, sizeof r);
    return kOrvexOk;
}

int OrvexInner::OutputSettingsToStringPtr(char** json) {
    if (json == nullptr) return kErrNullPointer;
    QOX_RuntimeSettings record{};
    GetRuntimeSettings(&record);
    std::string text = SettingsRecordToJson(record);
    text += "\"StandardLineMode\":";
    text += m_standardLineMode ? '1' : '0';
    text += "\n}";
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    *json = out;
    return kOrvexOk;
}

int OrvexInner::SetBlockImgSavePath(const char* path) {
    if (path == nullptr) return kErrNullPointer;
    // The stitching threads read the folder texts while a run is active.
    if (IsRunActive()) return kErrAlreadyStarted;
    std::string folder(path);
    if (folder.empty()) {
        // No block path: tiles stay in memory. Never the root folder.
        m_subImgSavePath.clear();
        m_finalImgSavePath.clear();
        return kOrvexOk;
    }
    // The separator follows the caller's own: the first separator-like
    // character of the path, "/" when it has none.
    const size_t first = folder.find_first_of("\\/");
    const std::string separator = first != std::string::npos && folder[first] == '\\' ? "\\" : "/";
    const std::string doubled = first != std::string::npos && folder[first] == '/' ? "//" : separator;
    if (folder.back() != separator[0]) folder += separator;
    m_subImgSavePath = folder + "subimg" + doubled;
    m_finalImgSavePath = m_subImgSavePath + "final" + doubled;
    // One level each, subimg first, owner only: the tiles are pieces of the
    // caller's images. An existing folder is fine when it is a real folder
    // of ours; one that is not (a planted link, a file) is not used for tiles
    // at all. A folder that cannot be made yet (its parent is missing) keeps
    // its name: the tile store makes and checks it when it first writes.
    int subFd = -1;
    const FolderState sub = OpenOwnFolder(AT_FDCWD, m_subImgSavePath, &subFd);
    if (sub == FolderState::Refused) {
        m_subImgSavePath.clear();
        m_finalImgSavePath.clear();
        return kOrvexOk;
    }
    if (sub == FolderState::Ours) {
        // Inside the folder just checked, never through its name again.
        int finalFd = -1;
        if (OpenOwnFolder(subFd, "final", &finalFd) == FolderState::Ours) ::close(finalFd);
        else m_finalImgSavePath.clear();
        ::close(subFd);
    }
    return kOrvexOk;
}

}  // namespace quenvale
