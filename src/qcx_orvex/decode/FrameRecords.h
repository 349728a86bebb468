// Records of one decoded frame on the threaded road: the working record that
// pair selection and the matchers read and change, its stitching-side twin,
// and one match record per partner frame tried.
//
// Two IntermediateResultOfFrame are filed per decoded frame: the working
// record (m_frameResults2, guarded by m_mutexDecodedFrames) holds the frame's
// InfoOfImg; the twin (m_frameResults, guarded by m_mutexFrameResults) holds
// the same index and vista flag and the mirrored matching state, no InfoOfImg.
#pragma once

#include <atomic>
#include <vector>

#include <opencv2/core/types.hpp>

#include "foundation/QVObjectBase.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/control/Ref.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace quenvale {

// One attempt to match a frame with an earlier partner frame. A failed attempt
// is kept too (isMatched false): it tells pair selection the pair was tried.
struct FrameMatchRecord {
    int partnerFrameIndex = -1;  // the earlier frame; the frame itself for a self pair
    bool isMatched = false;
    // n points in this frame, then their n counterparts in the partner (frame pixels).
    std::vector<cv::Point2f> matchPoints;
    std::vector<cv::Point> barcodePoints;  // barcode centres used as match points
    int barcodeCornerCount = 0;
    int barcodeCenterCount = 0;
    std::vector<MatchedContour> matchedContours;
};

class IntermediateResultOfFrame : public QVObjectBase {
public:
    IntermediateResultOfFrame() = default;
    ~IntermediateResultOfFrame() override = default;

    int m_frameIndex = 0;
    // The frame's features; null in the twin. Not owned by the record: the
    // engine's Clear destroys it (s_releaseFrameRecord), and so does the
    // decoder for a frame it drops.
    InfoOfImg* m_infoOfImg = nullptr;
    // The claim: set while a matcher works on a pair holding the frame, which
    // then uses the features without a lock. Changed under m_mutexDecodedFrames.
    bool m_isCalcingWarpMat = false;
    bool m_isWarpMatDone = false;   // the warp attempt is final; no more pairs
    // The final attempt is over, its frame added to the segments or left
    // out: the next frame in frame order may take its turn.
    bool m_isSettled = false;
    int m_baseFrameIndex = -1;      // frame the warp was computed against; -1 failed
    bool m_isSegmentStart = false;  // no earlier partner can exist: paired with itself
    bool m_isWarpMatFailed = false;
    bool m_isVistaFrame = false;
    bool m_isVistaPairMatched = false;  // matched once against its preceding vista frame
    AKAZEInfoOfImage m_AKAZEInfo;       // keypoint cache, filled by the keypoint matcher
    // Sorted by partner frame, nearest (greatest index) first.
    std::vector<FrameMatchRecord> m_matchRecords;
    // Set (under m_mutexDecodedFrames) before the heavy features go; readers
    // on other locks test it instead of the image reference being cleared.
    std::atomic<bool> m_isFeaturesReleased{false};

    // Inserts a record and keeps the list sorted, nearest partner first.
    void InsertMatchRecord(FrameMatchRecord record);
    bool HasMatchRecordWith(int partnerFrameIndex) const;
    // True while the record holds a frame image a matcher can use.
    bool HoldsImage() const;
};

// Files a record into a frame-result list before the first record with a
// greater frame index (at the end when there is none). The caller holds the
// list's mutex.
void InsertFrameRecordInOrder(std::vector<Ref<IntermediateResultOfFrame>>& records,
                              IntermediateResultOfFrame* record);

// Releases the heavy data of a working record's frame (contour and segment
// lists, image, feature lists, keypoint patches, match records); the
// InfoOfImg with its barcodes and size stays. True when the frame still held
// its line segments. A twin (no InfoOfImg) is left as it is (false). The
// caller holds m_mutexDecodedFrames and the frame is not claimed.
bool ReleaseFeaturesOfFrame(IntermediateResultOfFrame& record);

// The bytes a working record holds in memory for its frame: the frame's
// image and its grey copy, contours, line segments and the lists derived
// from them, keypoints and descriptors, match records. Vector capacities,
// not allocator overhead. The caller holds m_mutexDecodedFrames and the
// frame is not claimed (a matcher changes a claimed frame's lists).
inline size_t HeldBytesOfFrame(const IntermediateResultOfFrame& record) {
    size_t bytes = 0;
    const auto vectorBytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    if (const InfoOfImg* info = record.m_infoOfImg) {
        if (const QVMatrix* image = info->Image()) {
            const cv::Mat& m = image->m_mat;
            bytes += m.total() * m.elemSize();
            const auto* frame = dynamic_cast<const FrameImage*>(image);
            if (frame != nullptr && m.channels() > 1 && frame->HoldsGrey()) bytes += m.total();
        }
        if (info->m_contours)
            for (const std::vector<cv::Point>& c : *info->m_contours) bytes += sizeof(c) + vectorBytes(c);
        if (info->m_lineSegments)
            for (const QV_ContourLine& l : *info->m_lineSegments) bytes += sizeof(l) + vectorBytes(l.m_points);
        bytes += vectorBytes(info->m_contourInfos) + vectorBytes(info->m_priorityInfos) +
                 vectorBytes(info->m_lineInfos) + vectorBytes(info->m_lineCornerInfos) +
                 vectorBytes(info->m_longLines) + info->m_shiftImage.total() * info->m_shiftImage.elemSize();
    }
    for (const AKAZEPatchInfo& p : record.m_AKAZEInfo.patches)
        bytes += sizeof(p) + vectorBytes(p.keypoints) + p.descriptors.total() * p.descriptors.elemSize();
    for (const FrameMatchRecord& r : record.m_matchRecords)
        bytes += sizeof(r) + vectorBytes(r.matchPoints) + vectorBytes(r.barcodePoints) + vectorBytes(r.matchedContours);
    return bytes;
}

// Destroys the InfoOfImg a record points to and nulls the pointer; a twin
// (null pointer) is left as it is. The caller holds the record's list mutex
// or owns the record alone.
void DestroyFrameInfo(IntermediateResultOfFrame& record);

}  // namespace quenvale
