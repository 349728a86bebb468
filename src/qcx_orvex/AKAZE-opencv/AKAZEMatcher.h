#pragma once
// The engine's keypoint matcher: one shared detector, the patch size fixed by
// the first match, and keypoint caches per frame, so that a frame matched
// again (against another partner or as the earlier frame of the next pair)
// is not detected again. Three ways to match two frames: square patches
// around earlier match points (synchronous or threaded), or whole frames.

#include "qcx_orvex/AKAZE-opencv/AKAZEMatching.h"
#include "qcx_orvex/AKAZE-opencv/newAKAZE.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quenvale {

// One cached patch, or the whole frame (centre and size all 0).
struct AKAZEPatchInfo {
    int centerX = 0;  // frame pixels
    int centerY = 0;
    int width = 0;
    int height = 0;
    std::vector<cv::KeyPoint> keypoints;  // frame pixels
    cv::Mat descriptors;                  // CV_32F, one row of 64 per keypoint
};

// Keypoint cache of one frame.
struct AKAZEInfoOfImage {
    bool isComputed = false;  // set by the threaded computations once filled
    bool isByPatches = true;  // false: exactly one entry holding the whole frame
    int patchCount = 0;       // number of entries in `patches`
    std::vector<AKAZEPatchInfo> patches;

    // Appends an entry holding copies of the keypoints and descriptors.
    void AddPatch(int x, int y, int width, int height, const std::vector<cv::KeyPoint>& keypoints,
                  const cv::Mat& descriptors);
    // Drops every entry and keeps the whole frame as entry 0
    // (isByPatches false; isComputed untouched).
    void MakeWholeFrame(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors);
    // Empties the record's entries (the frame's features are released).
    void ClearPatches();
};

// Patch centre of one frame with its served mark (frame pixels).
struct AKAZEPatchCentre {
    cv::Point centre;
    bool served = false;
};

class AKAZEMatcher {
public:
    AKAZEMatcher();
    ~AKAZEMatcher();
    AKAZEMatcher(const AKAZEMatcher&) = delete;
    AKAZEMatcher& operator=(const AKAZEMatcher&) = delete;

    // Removes the synchronous store entry of a dropped frame; later entries
    // move down by one. An index outside the store is a caller error.
    void DeleteImgInfo(int index);

    // Fixes the patch side from frame 1's width on the first call of the
    // matcher's life (cols / 5 clamped to 50..200, raised to even); later
    // calls keep it. Safe from several threads at once.
    void FixPatchSize(int cols1);

    // Runs the shared detector; patch mode keeps at most 15 keypoints.
    void Detect(const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors,
                bool patchMode);

    // Detections run so far (patches and whole frames): shows cache hits.
    int DetectionCount() const { return m_detectionCount.load(); }

    // Synchronous store: entry i belongs to the frame whose slotIndex is i.
    // Used only by the thread that appends frames.
    std::vector<AKAZEInfoOfImage> m_AKAZEInfosOfImage;
    std::atomic<bool> m_isPatchSizeUnset{true};
    // Written once under m_patchSizeOnce; read after FixPatchSize returned.
    int m_patchWidth = 200;
    int m_patchHeight = 200;
    std::shared_ptr<newAKAZE> m_akaze;

private:
    std::once_flag m_patchSizeOnce;
    std::atomic<int> m_detectionCount{0};
};

// Synchronous mode: matches by patches around the frames' matchPoints
// (byPatches) or by whole frames, using the matcher's store at the frames'
// slotIndex. Returns 1 when MatchAKAZEDescriptors produced `warp`, else 0.
int MatchAKAZEInPatches(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                        cv::Mat& warp, bool byPatches);

// Threaded mode: the same with the frames' own cache records. The caller has
// claimed both frames and holds no engine lock; `decodedFramesMutex` (the
// engine's decoded-frames mutex) is held during each detection and record
// update.
int MatchAKAZEInOverlapPatches(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                               AKAZEInfoOfImage& info1, AKAZEInfoOfImage& info2, cv::Mat& warp,
                               std::mutex& decodedFramesMutex, bool byPatches);

// Threaded overlap mode: whole frames (or crops at offset (offsetX, offsetY)
// of them; keypoints are kept in frame pixels). With a zero offset only the
// keypoints inside the overlap regions (four corners each, clockwise) take
// part.
int MatchAKAZEInWholeImg(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                         AKAZEInfoOfImage& info1, AKAZEInfoOfImage& info2, cv::Mat& warp,
                         std::mutex& decodedFramesMutex, const std::vector<cv::Point>& overlap1,
                         const std::vector<cv::Point>& overlap2, int offsetX, int offsetY);

// Keypoints of the patches of one threaded frame: served from the record when
// it was computed before, else detected (each detection under the lock).
// Detected keypoints stay in patch pixels; served ones are in frame pixels.
void CalcAKAZEOfPatches(AKAZEMatcher& matcher, const AKAZEImgData& frame, AKAZEInfoOfImage& info,
                        std::vector<AKAZEPatchCentre>& centres, int halfW, int halfH,
                        std::mutex& decodedFramesMutex,
                        std::vector<std::vector<cv::KeyPoint>>& keypoints,
                        std::vector<cv::Mat>& descriptors);

// Patch centres of a pair from its parallel match-point lists: the points,
// four corner centres shifted by the mean offset, thinned, then clamped into
// each frame. `synchronousForm` rounds the offset per coordinate (double,
// truncated) instead of truncating it first.
void CalcPatchCentres(const AKAZEImgData& frame1, const AKAZEImgData& frame2, int halfW, int halfH,
                      bool synchronousForm, std::vector<AKAZEPatchCentre>& centres1,
                      std::vector<AKAZEPatchCentre>& centres2);

// Removes later duplicates (equal truncated positions) from a keypoint list
// by the backward walk of the patch combination.
void RemoveDuplicateKeypoints(std::vector<cv::KeyPoint>& keypoints,
                              std::vector<std::pair<int, int>>* origins = nullptr);

}  // namespace quenvale
