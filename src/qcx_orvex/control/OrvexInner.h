// OrvexInner: the one engine object behind an instance handle. It owns all
// state of a run from creation to destruction; the decoding, matching and
// stitching operations are members of it and work on these members directly.
//
// The class is declared once, here. Its operations live in one source file per
// concern, in the folder of their stage:
//   control/  inner_lifecycle.cpp  construction, resets, Clear, destruction, callbacks
//             inner_errors.cpp     error messages, the error-code queue and its thread
//             inner_threads.cpp    stop and wait of the pipeline
//             inner_launch.cpp     thread counts and the launch of a run
//             inner_settings.cpp   settings
//   intake/   frame intake, frame buffers, the frame scheduler thread
//   decode/   inner_reader.cpp     binding of the barcode reader library
//             inner_decode.cpp     the decoder threads, reader results, frame records
//   match/    inner_pairs.cpp      the pair-selection thread
//             inner_match.cpp      the matcher threads
//             inner_segments.cpp   segment building and merging
//   stitch/   inner_stitch.cpp     the stitching threads (StitchedImg.h: segments, pair stitch),
//             the memory step, vista, recalculation, inner_final_pass.cpp the final pass at stop
//   sync/     the synchronous road
//   results/  inner_results.cpp    final results; inner_result_callback.cpp the running
//             state and the result-callback thread; inner_records.cpp release of records
//
// Types that those stages define (InfoOfImg, IntermediateResultOfFrame,
// MappedImgInfo, StitchedImg, BarcodeInfo, AKAZEMatcher, ...) are only
// declared here. Members of these types are held through Ref<T> (counted
// objects, released through their counted base) or LateBox<T> (owned plain
// objects, destroyed by a deleter bound where T is complete), so that the
// lifecycle code of this engine never needs their definitions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "foundation/QVMatrix.h"
#include "foundation/QVObjectBase.h"
#include "foundation/QV_Quad.h"
#include "qcx_orvex/canvas/SyncCanvas.h"
#include "qcx_orvex/control/Ref.h"
#include "reader/QcxReaderAbi.h"

namespace quenvale {

// Defined by the decoding, matching and stitching stages.
class InfoOfImg;
class FrameBufferPool;
class IntermediateResultOfFrame;
class MappedImgInfo;
class StitchedImg;
struct SegmentCut;
class AKAZEMatcher;
struct BarcodeInfo;
struct FrameMatchRecord;
struct SegmentEntrySource;
struct MappedBarcode;
struct MatchedContour;

// Error codes of the engine (messages in inner_errors.cpp).
enum OrvexErrorCode : int {
    kOrvexOk = 0,
    kErrUnexpected = -10000,           // reader range: a failure without a code of its own
    kErrMemoryExhausted = -10001,      // reader range, also used by the engine
    kErrFileUnreadable = -10005,       // reader range: first image file of a run unreadable
    kErrErrorCallbackExists = -10201,
    kErrResultCallbackExists = -10202,
    kErrNullPointer = -10203,
    kErrReaderVersion = -10204,
    kErrAlreadyStarted = -10206,
    kErrNotStarted = -10207,
    kErrNotStopped = -10208,
    kErrStartedByFile = -10209,
    kErrStartedByBuffer = -10210,
    kErrNoStitchedImage = -10213,
    kErrFrameSizeChanged = -10214,
    kErrSegmentationNotAllowed = -10215,
    kErrVistaTooClose = -10216,
    kErrSettingsJson = -10217,
    kErrOverlapRegion = -10231,
    kErrOverlapCannotContinue = -10232,
    kErrReaderSettingsJson = -10234,
    kErrStandardLineMode = -10235,
};

// The code -1 in the error-code queue only wakes the error-callback thread.
constexpr int kErrorQueueStopMarker = -1;

// Message of a code: the engine's table, or the reader's messages for codes in
// -10199..-1; "Unknown error." otherwise. Valid for the life of the library.
const char* GetErrorMessage(int code);

// Owning holder of a plain object of a type that may be incomplete where the
// holder is declared and destroyed. The deleter is bound by Reset() (or by the
// first Value()), which is compiled in the file that knows T.
template <class T>
class LateBox {
public:
    LateBox() = default;
    LateBox(const LateBox&) = delete;
    LateBox& operator=(const LateBox&) = delete;
    LateBox(LateBox&& other) noexcept : m_object(other.m_object), m_destroy(other.m_destroy) {
        other.m_object = nullptr;
        other.m_destroy = nullptr;
    }
    LateBox& operator=(LateBox&& other) noexcept {
        if (this != &other) {
            Clear();
            m_object = other.m_object;
            m_destroy = other.m_destroy;
            other.m_object = nullptr;
            other.m_destroy = nullptr;
        }
        return *this;
    }
    ~LateBox() { Clear(); }

    // Takes ownership of p, destroying the object held before.
    void Reset(T* p) {
        Clear();
        m_object = p;
        m_destroy = p != nullptr ? &Destroy : nullptr;
    }
    // Destroys the held object; the holder is empty afterwards.
    void Clear() {
        if (m_object != nullptr) {
            m_destroy(m_object);
            m_object = nullptr;
            m_destroy = nullptr;
        }
    }
    // The held object, default-constructed on first use. The first use must
    // not race with another thread (make it before the threads start).
    T& Value() {
        if (m_object == nullptr) Reset(new T());
        return *m_object;
    }
    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    static void Destroy(T* p) { delete p; }
    T* m_object = nullptr;
    void (*m_destroy)(T*) = nullptr;
};

// One slot of the frame ring buffer, and the scheduler-to-decoder hand-over.
struct FrameBufferItem {
    int index = -1;                  // frame index (the frame counter when pushed)
    unsigned char* pBuffer = nullptr;  // owned copy of the frame pixels (new[]), null once taken
};

// A frame pair for a matcher: plain pointers, kept alive by the frame-result
// lists for the whole run. A pair of a frame with itself starts a segment.
struct FramePairToMap {
    IntermediateResultOfFrame* infoOfImg1 = nullptr;  // the earlier frame (base candidate)
    IntermediateResultOfFrame* infoOfImg2 = nullptr;  // the frame whose warp is sought
    // The warp attempt of infoOfImg2 alone (infoOfImg1 is the same frame):
    // its pairs are recorded already, and in frame order it is its turn.
    bool warpOnly = false;
};

// A sample of the stitching progress, for the stitching rate.
struct StitchProgressSample {
    int frames = 0;  // frames stitched so far
    int ms = 0;      // process clock, milliseconds
};

// A matching-speed sample of one frame, for the running state.
struct SpeedSample {
    int timeMs = 0;      // milliseconds since m_matchStartClock
    int frameIndex = 0;  // sort key of m_speedSamples
    float speed = 0.0f;
};

// Offset record of a surviving segment (always {0, 0}; kept for its length).
struct SegmentOffset {
    int x = 0;
    int y = 0;
};

struct ResultCallbackSlot {
    QOX_ResultCallback function = nullptr;
    void* userData = nullptr;
};

struct ErrorCodeCallbackSlot {
    QOX_ErrorCodeCallback function = nullptr;
    void* userData = nullptr;
};

class OrvexInner {
public:
    OrvexInner();
    ~OrvexInner();
    OrvexInner(const OrvexInner&) = delete;
    OrvexInner& operator=(const OrvexInner&) = delete;

    // ---- lifecycle (inner_lifecycle.cpp) ----
    void ResetStitchingState();
    void ResetRuntimeState();
    void Clear();
    void ReleaseImgInfos();
    // Makes the synchronous canvas (3000 x 3000 of m_canvasType in the unfilled
    // canvas colour). Called by a synchronous start once the pixel type is
    // fixed; the threaded mode paints into the segments' tiled canvases.
    void CreateSynchronousCanvas();
    // Fixes the frames' pixel format for this run: 2 is 8-bit grey (grey canvas),
    // anything else 24-bit colour. Every start calls it, so a colour run after a
    // grey one is colour again.
    void SetFramePixelFormat(int pixelFormat);
    // True on the engine's own callback threads, where Stop and Destroy must not
    // join (they would join the calling thread).
    bool IsOnCallbackThread() const;
    bool IsRunActive() const;

    int SetResultCallback(QOX_ResultCallback callback, void* userData);
    int SetErrorCodeCallback(QOX_ErrorCodeCallback callback, void* userData);

    // ---- errors (inner_errors.cpp) ----
    void ReportErrorCode(int code);
    void ErrorCodeCallbackThread();
    // Launch and join of the error-callback thread; the start launches it last,
    // Stop ends it after m_stopState reached 3.
    void StartErrorCodeCallbackThread();
    void JoinErrorCodeCallbackThread();

    // ---- pipeline stop and wait (inner_threads.cpp) ----
    // Closes the intake, lets every frame accepted before it through the
    // pipeline, then ends the run (final pass, joins). One stop at a time: a
    // second caller waits for the first and then finds nothing to stop.
    // Refused from a callback thread (it would join itself): -10206 goes to
    // the error callback and the run goes on.
    void StopOrvexStitching();
    // The stop of a destruction: the run is cut short, frames not yet
    // stitched are dropped.
    void StopWithoutDrain();
    void StopRun(bool drainAccepted);
    void DrainAndWakeThreads();
    void WaitForFinishStitching();
    // m_isStitchingBroken read under its lock, for the threads that test it.
    bool IsStitchingBroken();

    // ---- threaded launch (inner_launch.cpp) ----
    // Thread counts, the result-callback decision and the preview scale of
    // the run, all fixed before the first thread starts.
    void PrepareThreadedRun();
    void LaunchPipelineThreads();

    // ---- frame scheduler (inner_scheduler.cpp) ----
    // What one scheduling round found: whether a frame was handed over, whether
    // the priority list was empty, and the spread E of the choice (the larger
    // of the unexplored tail and the largest gap between handed-out frames).
    struct DecodeChoice {
        bool handed = false;
        bool priorityListEmpty = true;
        int spread = 0;
    };
    void ScheduleDecodingThread();
    // One choice of the next frame to decode, handed over into m_frameToDecode.
    // The caller holds m_mutexFrameToDecode, the hand-over slot is empty and
    // at least one frame was pushed.
    DecodeChoice ChooseFrameToDecode();
    // Asks the scheduler to decode a frame first (once, however often asked).
    void RequestPriorityFrame(int frameIndex);

    // ---- decoder threads (inner_decode.cpp) ----
    // Thread body of one decoder; it owns its reader instance and destroys it
    // on leaving.
    void DecodeFrameThread(void* barcodeReader);
    // Decodes one taken frame with the decoder's reader and files its records;
    // frees the pixel copy.
    void DecodeAndFileFrame(void* barcodeReader, FrameBufferItem frame);
    // Takes the reader's results into a frame record (GetInfosFromBarcodeReader);
    // tests replace it to inject intake failures.
    static int (*s_takeReaderResults)(InfoOfImg* info, const void* readerInstance, bool isGrey);

    // ---- pair selection (inner_pairs.cpp) ----
    void SelectFramesToMapThread();
    // Per-frame inputs and outputs of one SelectPartnerFrames call.
    struct PartnerWindow {
        int minPos = 0;            // earliest position of m_frameResults2 tried
        int minIndex = 0;          // earliest frame index tried
        int oldestBuffered = 0;    // oldest frame still in the ring
        int firstDecoding = -1;    // first frame being decoded, -1 none
        bool decodingOver = false;  // decoding finished and no decoder busy
        float meanStep = 1.0f;
        int priorityRequest = -1;  // out: a frame to decode first
        // Frames are placed in frame order (IsFrameOrderFixed); then the
        // frame whose turn it is, -1 for none yet (FindFrameOnTurn).
        bool isOrderFixed = false;
        int frameOnTurn = -1;
    };
    // Queues the pairs of the frame at position i of m_frameResults2. The
    // caller holds m_mutexFramesToMap and m_mutexDecodedFrames.
    void SelectPartnerFrames(const std::vector<int>& vista, size_t i, int& busyCount, PartnerWindow& window);
    // True while a frame between `after` and `before` (exclusive) is still in
    // the ring and not handed out to a decoder.
    bool CanFrameStillArrive(int after, int before, int oldestBuffered);
    // Mean step between decoded frames past the head frames; 1 when unknown.
    float CalcAverageDecodeStep();
    // Whether warp attempts run one frame after another in frame order: with
    // a file's frames (InputSourceMode 0), where nothing of the result may
    // depend on which matcher finished first. A frame's attempt reads its
    // partners' records, its base's place and the anchors before it, all
    // settled by then; its pairs are matched in parallel ahead of it. Live
    // sweeps keep frames moving by time, and the overlap and vista modes
    // keep their own order.
    bool IsFrameOrderFixed() const;
    // Whether a frame between `after` and `before` (exclusive) may still be
    // filed: in the ring not handed out (unless decoding is over), handed
    // over, or being decoded. Under m_mutexDecodedFrames, which the filing
    // takes, so that the answer holds until it is released.
    bool CanAnyFrameStillArrive(int after, int before);
    // The filed frame whose warp attempt comes next in frame order: the first
    // whose attempt is not settled, once no frame before it may still be
    // filed; -1 while there is none. Under m_mutexDecodedFrames.
    int FindFrameOnTurn();

    // ---- matchers (inner_match.cpp) ----
    // The largest first segment a matcher has seen and the frame total then
    // (FunctionalMode 1 stall check), kept per matcher thread.
    struct MatcherProgress {
        int firstSegmentMax = 0;
        int totalAtMax = 0;
    };
    // Time the matchers spent per phase, summed over all matchers, and the
    // pairs and warps counted: read by the benchmarks.
    struct MatchPhaseTimes {
        std::atomic<int64_t> contourNs{0};  // contour, line and barcode matching of a pair
        std::atomic<int64_t> warpNs{0};     // the warp from the records (keypoints included)
        std::atomic<int64_t> pixelNs{0};    // the refinement by the frames' own pixels
        std::atomic<int64_t> segmentNs{0};  // the admission check and the segment update
        std::atomic<int> pairs{0};
        std::atomic<int> warps{0};
    };
    MatchPhaseTimes m_matchPhaseTimes;
    void MapFramesThread();
    // Pops queued pairs until one whose frames are free, whose second frame
    // still needs its warp and both hold images; claims both. False when
    // none of the pairs queued now qualifies. Under m_mutexFramesToMap and
    // m_mutexDecodedFrames.
    bool TakeFramePair(IntermediateResultOfFrame*& first, IntermediateResultOfFrame*& second, bool& warpOnly);
    // Whether the frame's warp attempt is final (m_isWarpMatDone).
    bool IsWarpAttemptFinal(const IntermediateResultOfFrame& frame, bool vistaPair, int result) const;
    // One pair taken from the queue, both frames claimed (a warp-only entry
    // claims its frame alone).
    void MapFramePair(IntermediateResultOfFrame& first, IntermediateResultOfFrame& second, bool warpOnly,
                      MatcherProgress& progress);
    int FindMatchPoints(IntermediateResultOfFrame& first, IntermediateResultOfFrame& second, FrameMatchRecord& record);
    bool IsReadyToCalcWarpMat(IntermediateResultOfFrame& frame);  // under m_mutexDecodedFrames
    // Drops the records of partners whose own warp failed, once enough
    // others are usable; true when it did. Under m_mutexDecodedFrames.
    bool DropRecordsOfFailedPartners(IntermediateResultOfFrame& frame);
    // Whether a frame whose warp attempt failed waits for a nearer partner: a
    // frame between its nearest partner tried and itself can still be handed
    // out, is handed over or is being decoded. Under m_mutexDecodedFrames.
    bool AwaitsNearerPartner(const IntermediateResultOfFrame& frame);
    // The pair warp of `second` onto its chosen base (claimed in `first`);
    // `pixelsRefined`: the frames' own pixels have refined it already.
    int CalcWarpMatOfFramePair(IntermediateResultOfFrame*& first, IntermediateResultOfFrame& second,
                               int& baseFrameIndex, QVMatrix& warp, bool& pixelsRefined);
    // Moves the claim from `first` to the working record of frame `index`;
    // null (no claim held but second's) when that record is absent or the
    // run stops.
    IntermediateResultOfFrame* SwitchClaimedBaseFrame(IntermediateResultOfFrame* first,
                                                      IntermediateResultOfFrame& second, int index);
    int HasUndecodedGap(int index1, int index2);
    // `displacementPerFrame`: frame pixels per kept frame between the frame
    // and `baseFrameIndex` (-1 when unknown: the step in force stands in
    // for the appends per kept frame).
    void AdaptFrameStepToScanSpeed(int frameIndex, float displacementPerFrame, int baseFrameIndex = -1);
    void InsertSpeedSample(const SpeedSample& sample);
    void ReleaseFeaturesOfFailedFrames();
    // Keypoint warp of frame `placed` into `base` (around `points` when not
    // empty). 1 with the 3x3 warp, -1 without.
    int FindMatchPointsInOverlapRegion(IntermediateResultOfFrame& base, IntermediateResultOfFrame& placed,
                                       const std::vector<cv::Point2f>& points, QVMatrix& warp);
    // The pixel refinement of a pair warp (frame into base), in the base's
    // segment coordinates. False when the base's pixels contradict it;
    // `refined` (when given): the pixels did refine it.
    bool RefinePairWarpByFramePixels(IntermediateResultOfFrame& base, IntermediateResultOfFrame& placed,
                                     QVMatrix& pairWarp, bool* refined = nullptr);
    // Claims without waiting: false (nothing claimed) when either is claimed.
    bool TryClaimFramePair(int index1, int index2);
    void ReleaseClaimedFrame(int frameIndex);
    void ReleaseClaim(IntermediateResultOfFrame& frame);  // under m_mutexDecodedFrames
    // The memory and segment step, shared with the stitching threads: the
    // scan-path recalculation never runs while they change the segments' memory.
    bool TryClaimSegmentStep();
    void ReleaseSegmentStep();
    // Mirrors the working record's matching state into its twin.
    void MirrorIntoTwin(const IntermediateResultOfFrame& frame, bool withFlags);
    // The working record of a frame, null when absent; under m_mutexDecodedFrames.
    IntermediateResultOfFrame* FindWorkingRecord(int frameIndex);

    // ---- segments (inner_segments.cpp) ----
    bool IsNewWarpMatDistorted(int baseIndex, int frameIndex, const QVMatrix& warp);
    void AddMappedPairToSegments(const SegmentEntrySource& base, const SegmentEntrySource& frame,
                                 const QVMatrix& warp, int baseIndex, MatcherProgress& progress);
    void CheckSegmentPairWarps(float scale);  // under m_mutexMappedImgInfos

    // ---- warp recalculation at scan turns (inner_recalc.cpp) ----
    // Scan-path recalculation after a segment update; with m_mutexMappedImgInfos
    // held and the segment step claimed.
    void RecalcWarpMatsAtScanTurns();
    // Rematches entry p of segment s against the partner frames and either
    // rederives its warp (mode 0) or re-spreads the warps from the new base to
    // it (range mode); the frames whose warps changed are appended to
    // `changed`. False when nothing was accepted or the result was implausible
    // (the warps stay). Under m_mutexMappedImgInfos.
    bool RecalcWarpMatsOfFrameRange(const std::vector<int>& partners, std::vector<int>& changed, size_t s, size_t p,
                                    bool rangeMode);
    // Waits (m_cvMatchStep) until the frame's working record is free and claims
    // it. Null, with nothing claimed, when the record is absent, the caller
    // would wait for a frame above one it holds (`heldAbove`, -1 none), or the
    // run stops.
    IntermediateResultOfFrame* WaitAndClaimFrame(int frameIndex, int heldAbove = -1);
    // Withdraws the stitched segments that hold a changed frame and frees
    // the entries they covered for repainting; under m_mutexMappedImgInfos.
    void HandBackStitchedSegments(MappedImgInfo& segment, const std::vector<int>& changed);
    // Counters of the recalculation, read by the tests and benchmarks.
    std::atomic<int> m_numOfRangeRecalcs{0};       // range rederivations that changed warps
    std::atomic<int64_t> m_scanTurnRecalcNs{0};    // time spent in RecalcWarpMatsAtScanTurns
    std::atomic<int> m_scanTurnRecalcRounds{0};    // calls that examined the segments
    // Matchers blocked on claims while holding m_mutexMappedImgInfos: a
    // claim holder that wants the segments then does without them.
    std::atomic<int> m_numOfClaimWaitersInSegments{0};

    // ---- vista groups (inner_vista.cpp) ----
    // Sorts new segment frames into the groups of their vista frames; under
    // m_mutexMappedImgInfos.
    void AssignFramesToVistaGroups();
    // 1: the entry's warp should be rederived from vista frame a; 0: not yet
    // decidable; -1: never.
    int CheckFrameAgainstVistaFrame(MappedImgInfo& segment, size_t p, int a, int limit);

    // ---- stitching threads (inner_stitch.cpp) ----
    // Time the stitching threads spent per phase, summed over all threads,
    // and the stitches counted: read by the benchmarks.
    struct StitchPhaseTimes {
        std::atomic<int64_t> chooseNs{0};   // choosing and resolving the sides, under the locks
        std::atomic<int64_t> paintNs{0};    // forming the new segment: pixels and barcodes, no lock
        std::atomic<int64_t> publishNs{0};  // acceptance and publishing, under the locks
        std::atomic<int> stitches{0};       // accepted
        std::atomic<int> dropped{0};        // not accepted (warps changed, invalidated, refused by the grid)
        std::atomic<int> segmentSide1{0};   // stitches whose side 1 was a segment (its canvas repainted)
    };
    StitchPhaseTimes m_stitchPhaseTimes;
    struct StitchCycle;  // one cycle's sides (inner_stitch.cpp)
    void StitchFramesThread();
    // One cycle after the busy count went up; finalPassMode is the thread's F.
    void RunStitchCycle(bool finalPassMode);
    void ServeSegmentBreak();
    // The recalculation barrier, with m_mutexMappedImgInfos held by `lock`.
    void JoinRecalcBarrier(std::unique_lock<std::mutex>& lock);
    // Raises the barrier once more (the warp recalculation's request).
    void RaiseRecalcBarrier();
    bool ChooseStitchPair(StitchCycle& cycle);                           // under m_mutexMappedImgInfos
    bool IsStitchPairRefused(int frame0, int frame1) const;              // the same
    bool ResolveStitchSides(StitchCycle& cycle, bool finalPassMode);     // and m_mutexStitchedImgs
    void MarkStitchSides(StitchCycle& cycle);                            // under m_mutexMappedImgInfos
    Ref<StitchedImg> FormStitchedSegment(StitchCycle& cycle, bool finalPassMode);  // no lock
    void FinishStitch(StitchCycle& cycle, Ref<StitchedImg> formed, bool finalPassMode);
    void PublishStitchedSegment(StitchCycle& cycle, const Ref<StitchedImg>& formed, bool finalPassMode);
    void SetStitchingFinished();
    void ChangeStitchWorkCount(bool increase);
    void ChangeBusyStitcherCount(bool increase);
    void UpdateMaxSegmentLength();  // under m_mutexStitchedImgs
    void PushRecentStitchedFrame(int frame);
    void LaunchStitchingThreads();
    // The frames of the pair a cycle would choose now (nothing marked);
    // false when there is none. Under m_mutexMappedImgInfos.
    bool PeekStitchPair(int frames[2]);
    // Tests: runs after a stitch is formed, before its acceptance, with no
    // lock held.
    std::function<void()> m_afterFormingHook;
    // Tests: runs after a pass of pair selection walked the frames, before
    // its end test, with no lock held.
    std::function<void()> m_afterPairPassHook;
    // FunctionalMode 1: features of the first segment's early frames, with
    // m_mutexDecodedFrames held; their positions in m_frameResults2.
    bool ReleaseFeaturesOfMappedFrames(std::vector<int>& positions);
    void ReleaseEarlyFramesOfFirstSegment();

    // ---- memory step between stitching cycles (inner_memory.cpp,
    // inner_vista_memory.cpp) ----
    // Step 5 of a cycle: one thread at a time weighs memory and cuts.
    void RunMemoryStep();
    bool ManageMemoryAndSegments();
    int EstimateFramesToRelease();
    // The estimate from the tiles as last weighed; with `ahead`, as it will
    // be once the frames in the ring and one more are decoded and held.
    int FramesToRelease(bool ahead);
    // Under m_mutexMappedImgInfos and m_mutexStitchedImgs.
    void CutSegments(std::vector<SegmentCut>& cuts, int& released, int target);
    int CheckSegmentClosed(size_t stitchedIndex);
    // Frames past which a frame's matching is settled.
    int LookAheadWindow(float averageDecodeStep) const;
    bool ReleaseFrameFeatures(int frame);
    void ReleaseFrameImage(int frame, bool wait);
    // Paints a cut into a saved segment at `scale`: 0, or -1 when the box
    // cannot be covered (nothing added, nothing merged away).
    int BuildStitchedImg(std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut, std::vector<int>& releasable,
                         float scale, const std::string& finalPath, int width, int height, bool isGray,
                         bool ifExistDuplicateCode, int functionalMode, int headKeep);
    // BuildStitchedImg with the run's settings, timed.
    int RebuildCut(std::vector<Ref<StitchedImg>>& savedList, SegmentCut& cut, std::vector<int>& releasable,
                   float scale);
    // Memory over the budget by more than the margin after `released` of
    // the `asked` frames came back, too few to catch up.
    static bool IsMemoryStillShort(double memoryMB, int budgetMB, double marginMB, int asked, int released);
    // A copy of a saved segment for m_stitchedImgs at `factor` times its
    // scale, on a canvas of its own (its tiles shared until painted).
    static Ref<StitchedImg> MakeSwapInCopy(StitchedImg& saved, float factor);
    // Reports -10001 and refuses further frames.
    void ReportMemoryFull();
    void ManageMemoryAndSegmentsVista();
    // Puts `copy` of the saved segment e in place of the stitched segments
    // sharing a frame with e, behind a recalculation barrier.
    void SwapInSavedSegment(StitchedImg& e, const Ref<StitchedImg>& copy);
    // The second release pass of the vista step: cuts of the segment that
    // holds the best saved segment's vista frames.
    void DeeperVistaCut(const std::vector<int>& vista, const std::vector<int>& released, int d, int& t,
                        const std::function<void(int)>& release);
    void CollectSettledFrames(std::vector<int>& settled, const std::vector<int>& exclude);
    // The frames the stitching threads stitched; with m_mutexStitchedImgs.
    std::vector<int> CollectStitchedFrames();
    // The memory the last general step weighed (MB, the stitching's figure):
    // read by the benchmarks.
    std::atomic<float> m_lastMemoryEstimateMB{0.0f};
    // The budget's figure now (MB): frame copies in the ring and held frames
    // (each at what a held frame holds), the stitched and the saved
    // segments' tile pixels as the last memory step found them. Any thread.
    double CountedMemoryMB();
    // m_frameSizeMB from the bytes that held frames truly hold (a sample of
    // them), at least a ring copy's bytes; unchanged while none is held.
    void MeasureHeldFrames();
    // Ordered input (InputSourceMode 0) on the threaded road: an append waits
    // while its frame would take the figure past the budget and the stages
    // behind it are still at work (they give memory back); never in live
    // mode, never past a stop. The caller's thread, before the push.
    void WaitForRoomInBudget();
    // Tile pixels in memory of the stitched and the saved segments, as the
    // memory step last weighed them (WeighTiles; the memory steps only).
    void WeighTiles();
    // Hands the allocator's free pages back to the system (process-wide, at
    // most every quarter second).
    static void ReturnFreedMemory();
    std::atomic<float> m_stitchedTileMB{0.0f};
    std::atomic<float> m_savedMemoryMB{0.0f};
    bool m_isHeldFrameMeasured = false;              // m_frameSizeMB measured this run; m_mutexMemory
    std::atomic<bool> m_isBudgetWaitFutile{false};  // a wait ran out; no waits until under budget
    std::atomic<int> m_budgetWaits{0};               // appends that waited: read by the benchmarks
    std::atomic<int> m_budgetGiveUps{0};             // waits that ran out without progress
    std::atomic<bool> m_isPreviewOnlyReleased{false};  // frames let go that only the preview-scale segments hold
    // Milliseconds spent in memory steps and in rebuilt cuts, and their
    // counts: read by the benchmarks.
    std::atomic<int64_t> m_memoryStepNs{0}, m_rebuildNs{0};
    std::atomic<int> m_memorySteps{0}, m_rebuiltCuts{0};

    // ---- final pass at stop (inner_final_pass.cpp) ----
    void RunFinalStitchingPass(float previewRatio);
    bool DropUnselectedSegments();  // under m_mutexMappedImgInfos
    bool NeedsRestitch();           // under m_mutexMappedImgInfos and m_mutexStitchedImgs
    bool KeepPreviewSegments();     // under m_mutexMappedImgInfos and m_mutexStitchedImgs; false
    void RebaseMappedFrames();      // the same

    // ---- results of a threaded run, while it runs and after the stop
    // (inner_results.cpp, inner_result_callback.cpp) ----
    // Index in m_stitchedImgs of the segment the recent stitching work was
    // about, or -1. The caller holds m_mutexStitchedImgs.
    int FindCurrentSegmentByVote();
    void ResultCallbackThread();
    // Steps of ResultCallbackThread. Waits until the stitching threads
    // report work or the stop comes.
    void WaitForStitchWorkUpdate();
    // Copies frame 0's decoded barcodes and zones (under
    // m_mutexDecodedFrames); false while it has none.
    bool CopyFirstFrameBarcodes(std::vector<BarcodeInfo>& decoded, std::vector<BarcodeInfo>& zones, int& scale);
    // The caller holds m_mutexStitchedImgs in the steps below. Stops the
    // appends once the stitched segments pass their memory figure.
    void WatchStitchedMemory(float preview);
    // Notes `first` as a selected segment; true (the stitching broken) when
    // it is a second one and segmentation is not allowed.
    bool IsSecondSegmentBreak(int first);
    // The newest vista frame near the segment's end, or -1.
    int FindPreviewKeyFrame(const StitchedImg& s);
    // Replaces the reported frame count of the segment from frame `first`.
    void NoteReportedSegment(int first, int frameCount);
    // Calls the result callback with no engine lock held.
    void HandOutResultArray(OrvexResultArray* array);
    int GetThreadedResults(OrvexResultArray* array);
    // How long the result-callback thread waits for a stitching thread to
    // finish painting from the segment it wants to report, before it votes
    // again.
    static constexpr std::chrono::milliseconds kSegmentInUseWait{8};

    // ---- operations behind the C interface ----
    // Start and intake.
    int StartOrvexStitchingByBuffer(int width, int height, int stride, int pixelFormat);
    int StartOrvexStitchingByFile();
    int AppendNewFrameByBuffer(const unsigned char* buffer, int isVista);
    int AppendNewFrameByFile(const char* path, int isVista);
    // Settings. Texts handed out by OutputSettingsToStringPtr are new char[]
    // (FreeSettingsText releases them).
    int InitRuntimeSettingsWithString(const char* json, char* errorBuffer, int errorBufferLength);
    int GetRuntimeSettings(QOX_RuntimeSettings* settings);
    int UpdateRuntimeSettings(QOX_RuntimeSettings* settings, char* errorBuffer, int errorBufferLength);
    int OutputSettingsToStringPtr(char** json);
    int SetBlockImgSavePath(const char* path);
    // Reader settings template: the caller's reader parameters and formats,
    // checked and merged by a scratch reader instance (inner_settings.cpp).
    int BuildReaderTemplateJson(char* errorBuffer, int errorBufferLength);
    int BuildReaderTemplateJson();  // with a buffer of its own, for the starts
    bool CheckBarcodeReaderVersion();
    // Applies m_settingsJson to the current values (also at every start).
    int ApplyRuntimeSettings(char* errorBuffer, int errorBufferLength);
    // m_overlapRect := {minX, maxX, minY, maxY} of the eight overlap-region points.
    void UpdateOverlapRect();
    // Intake helpers (inner_intake.cpp) and the launch (inner_launch.cpp).
    // PushFrameToBuffer takes ownership of the copy (new[]).
    void PushFrameToBuffer(unsigned char* copy, bool isVista);
    // Fixes width, height, stride and pixel format of the run and the sizes
    // that follow from them; the ring of a threaded run.
    void FixFrameGeometry(int width, int height, int stride, int pixelFormat);
    void AllocateFrameRing();
    void UpdateFrameRate();
    void UpdateStitchingRate();
    void UpdateStitchingRateLocked();  // for callers that hold m_mutexStitchingRate
    int StartThreads();
    // The synchronous road of one frame, matching side: AddNewImage takes the
    // reader's results for the newest frame and gives it its warp;
    // deleteLastImg takes the newest frame back (the canvas side is below).
    bool AddNewImage(void* barcodeReader);
    void deleteLastImg();
    // Results and running state.
    int GetFinalResults(OrvexResultArray** results);
    int GetRunningState(RunningState* state);
    // Further operations (PushFrameToBuffer, UpdateFrameRate, UpdateStitchingRate
    // with a variant for callers that hold m_mutexStitchingRate, StartThreads,
    // BuildReaderTemplateJson, ApplyRuntimeSettings, the thread bodies
    // ScheduleDecodingThread, DecodeFrameThread, SelectFramesToMapThread,
    // MapFramesThread, StitchFramesThread, ResultCallbackThread, and the
    // decoding, matching and stitching operations) are declared here by the
    // stages that define them.

    // ---- synchronous matching (inner_sync_match.cpp, inner_sync_recalc.cpp) ----
    // Besides AddNewImage, deleteLastImg, deleteImg and
    // RecalcWarpMatOfOverlapImg (declared with the road and the canvas).
    // All run on the thread of the append call and take no lock;
    // CheckWarpOfImgPair is also called by the threaded segment building.
    // The matching core of AddNewImage on the newest frame of m_infoOfImgs.
    bool OrvexBasedOnContourAndBarcodeInner();
    // Steps of OrvexBasedOnContourAndBarcodeInner on the newest frame
    // `newIndex`; `pairWarp` carries it onto its partner, `warp` into frame 0.
    struct AcceptedCandidate;
    // Frame 0: the identity warp and its outline.
    void PlaceFirstImage();
    // The candidates whose contour match is plausible (m_activeImgIndex
    // follows them); headCount counts those among the head frames.
    std::vector<AcceptedCandidate> MatchSyncCandidates(int newIndex, int& headCount);
    // The frame's keypoint record stays in step with the frames, as the
    // keypoint matching keeps it, for the partners to come.
    void KeepKeypointStoreInStep(int newIndex);
    // Places the new frame on `partner` (the chosen candidate, or the
    // previous frame without a contour match; lists[chosen] its matched
    // points, none without) by the placement sequence both roads share.
    bool PlaceOnPartner(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen, int partner,
                        QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp);
    // Chooses the partner among the accepted candidates and places the frame on it.
    bool PlaceByAcceptedCandidates(int newIndex, const std::vector<AcceptedCandidate>& accepted, int headCount,
                                   QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp);
    // The warp from the matched points lists[chosen] alone.
    bool PlaceByPoints(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen, int chosenFrame,
                       QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp);
    // Checks the new warp by the barcodes of the frame and its partner.
    void CheckNewWarpByBarcodes(int newIndex, QVMatrix& pairWarp, bool hasWarp);
    // Contour-match plausibility of a candidate for the newest frame (points
    // already in frame pixels): the pairs' test of both roads; true accepts it.
    bool IsSyncCandidatePlausible(const std::vector<cv::Point2f>& matchPoints,
                                  const std::vector<MatchedContour>& matched);
    // Keypoint warp of the newest frame `newIndex` onto `partnerIndex`
    // (in/out), around the points of lists[chosen] or by whole frames
    // (chosen -1). 1 with `warp` the 3x3 pair warp, -1 without one.
    int ClacAKAZE(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen,
                  int& partnerIndex, QVMatrix& warp, bool keepPartner);
    // Checks `warp` (placed frame into reference frame) by the two frames'
    // barcodes, annotates the placed frame's barcodes and may replace the
    // warp by a barcode-based one (true then).
    bool CheckWarpOfImgPair(InfoOfImg& reference, InfoOfImg& placed, QVMatrix& warp, int referenceIndex,
                            bool strict);

    // ---- synchronous canvas (inner_sync_canvas.cpp) ----
    // The caller's thread paints every frame onto m_canvas (content pixels =
    // reference pixels x m_previewImgScaleRatio; canvas pixel = content +
    // m_canvasOrigin). StitchLastImage sets dropLastFrame when the newest
    // frame is redundant, its warp is wild, or the canvas would have to grow
    // past its cap; the caller then takes the frame back (deleteLastImg).
    // 0, or -10001 when the canvas cannot grow to take the frame (past
    // m_maxCanvasBytes, or the memory refused): everything stitched before
    // stays as it was.
    int StitchLastImage(bool& dropLastFrame);
    // Steps of StitchLastImage. The engine state is sound and the newest
    // frame's outline lies in the int range (it is computed here).
    bool IsLastImageStitchable(float scale);
    // Detects the scan-path turn and recalculates the overlapping frames'
    // warps and outlines; true when they changed (`anchor` the last frame
    // that kept its warp).
    bool FollowScanPathTurn(int n, float scale, int& anchor);
    // Grows m_canvas by the steps per side, or rebuilds it after a
    // recalculation; false, leaving it as it was, past m_maxCanvasBytes or
    // when the memory is refused.
    bool ResizeSyncCanvas(int left, int right, int top, int bottom, bool recalculated, int anchor);
    bool RebuildSyncCanvas(int64_t width, int64_t height, cv::Point origin, int anchor);
    // Puts back the warps and inner boxes kept before a recalculation.
    void RestoreRecalcSnapshot(std::vector<cv::Mat>& warps, std::vector<std::vector<int>>& innerBoxes, int n,
                               float scale);
    // Maps the newest frame's barcodes and pixels; true when it is redundant.
    bool MapLastImage(int n, float scale);
    // FunctionalMode 1: removes frame 1 from the frame lists.
    void ReleaseLaggingImage();
    // Repaints frames 1 .. n - 2 and rebuilds m_barcodesInCanvas (after the
    // scan-path recalculation).
    void StitchContinuousImages(float scale);
    // Outline, box and inner box of frame `index` (entry index of the three
    // lists, appended when past the end). False, with zero entries, when the
    // frame has no warp or its warp carries a corner beyond the int range.
    bool CalcWarpedOutlineOfImg(int index, float scale);
    void DrawFirstImage(float scale);
    void MapImagePixels(int index, float scale);
    // Cuts the painted part of the canvas into m_resultImg and rebuilds
    // m_MapResult; called by the results, not per frame. False (m_resultImg
    // null, m_MapResult empty) while nothing is painted.
    bool BuildResultImage();
    // The painted part of the canvas in canvas pixels. False while nothing is
    // painted or the bounds leave the canvas.
    bool FindResultRegion(cv::Rect* region) const;
    // m_MapResult from m_barcodesInCanvas, corners relative to the result image.
    void BuildMapResult();
    // Of the synchronous matcher (used here): the scan-path warp
    // recalculation, and the removal of frame 1 from the frame lists.
    bool RecalcWarpMatOfOverlapImg();
    void deleteImg();
    // How many frames back from the next frame a later synchronous step can
    // still read a frame's features (contour and segment lists and what is
    // derived from them, its keypoints), its image as it came, and its grey
    // pixels; kAllSyncFrames: any.
    struct SyncFrameReach {
        int features;
        int image;
        int grey;
    };
    static constexpr int kAllSyncFrames = INT_MAX;
    SyncFrameReach SyncReadReach() const;
    bool m_keepSyncFrameData = false;  // tests: every frame stays whole, to compare with
    // Releases the features, images and grey versions of the frames beyond
    // that reach (a colour frame between the two reaches keeps its grey
    // version alone); each record keeps its barcodes, zones, size and flags
    // (and the lists their warp, outline and boxes) for the whole run.
    void ReleaseUnreachableFrameData();

    // =====================================================================
    // Members, in declaration order. Initial values are those after
    // construction (constructor, ResetStitchingState, ResetRuntimeState).
    // =====================================================================

    // ---- synchronous pipeline and canvas ----
    // Used only when MaxThreadNumber is 1; the caller's thread does all work.
    std::vector<LateBox<InfoOfImg>> m_infoOfImgs;   // one record per added frame; position = frame number
    // Buffers of released frame images and grey copies, for the next frames;
    // made by the first synchronous frame.
    std::shared_ptr<FrameBufferPool> m_frameBuffers;
    LateBox<std::vector<MappedBarcode>> m_MapResult;  // barcodes mapped onto the canvas
    int m_numOfHeadFrames = 3;        // frames below this index are decoded first; 1 in overlap mode
    int m_contourMatchParam = 10;     // passed to the contour matching
    std::unique_ptr<QVMatrix> m_resultImg;  // canvas cut to m_canvasBounds by BuildResultImage; the results read the canvas itself
    std::vector<std::unique_ptr<QVMatrix>> m_AllWarpMatsBasedOnFirstImg;  // warp of each frame into frame 0
    std::vector<int> m_vistaImgIndexes;  // accepted vista frames in order; m_mutexVistaIndexes
    void* m_barcodeReader = nullptr;     // the reader instance of the synchronous mode
    LateBox<AKAZEMatcher> m_featureMatcher;  // keypoint matcher and its per-frame keypoint store;
                                             // made by the start (Value()) before any thread uses it
    std::unique_ptr<SyncCanvasMatrix> m_canvas;  // 3000 x 3000 canvas (canvas pixels), made by the start
    // Largest synchronous canvas (bytes): a frame whose outline would need
    // more is refused. 256 MiB keeps a wild warp from exhausting memory
    // while a straight sweep of thousands of frames at preview scale fits.
    int64_t m_maxCanvasBytes = int64_t(1) << 28;
    std::vector<std::vector<int>> m_warpedImgBoundingBoxes;  // per frame {minX, maxX, minY, maxY}, canvas pixels
    std::vector<QV_Quad> m_warpedImgOutlines;                 // per frame warped outline, canvas pixels
    std::vector<std::vector<int>> m_warpedImgInnerBoxes;     // per frame axis-parallel box inside the outline
    std::vector<int> m_canvasBounds = std::vector<int>(4, 0);  // {minX, maxX, minY, maxY} painted, canvas pixels
    LateBox<std::vector<BarcodeInfo>> m_barcodesInCanvas;     // barcodes in canvas pixels
    cv::Point m_canvasOrigin{1000, 1000};  // where frame 0's origin lies, canvas pixels
    int m_canvasPaintIndex = 0;            // frame index the canvas painter keeps between calls
    bool m_lastMapBarcodeResult = false;   // result of the last barcode mapping onto the canvas
    bool m_stitchingAccuracyFlag = true;   // cleared by StitchingAccuracyLevel 0
    bool m_ifExistDuplicateCode = true;    // IfExistDuplicateCode
    std::vector<int> m_activeImgIndex;       // frames still active as match partners
    std::vector<int> m_candidateImgIndexes;  // partner candidates of the newest frame
    int m_bestMapImgIndex = 0;               // frame the newest frame was mapped to; -1 none

    // ---- settings texts, folders and run flags ----
    std::string m_settingsJson;        // runtime settings the instance applies (16 of the 18 keys)
    std::string m_formatSettingsJson;  // the caller's barcode-format keys as reader settings
    std::string m_readerTemplateJson;  // reader settings text given to every reader instance
    std::string m_subImgSavePath;      // tile folder of the stitching threads, ends in a separator
    std::string m_finalImgSavePath;    // tile folder of the final pass, ends in a separator
    bool m_isStopped = false;          // a stop completed; a new start or new settings are allowed
    std::vector<int> m_segmentFirstFrames;  // first frames of the segments that survive pruning
    bool m_isStitchingBroken = false;  // the current segment broke; m_mutexStitchingBroken
    // Stitching scale while running. Fixed by the start before any thread
    // runs; atomic because matchers and stitchers read it on their own threads.
    std::atomic<float> m_previewImgScaleRatio{0.5f};
    float m_resultImgScaleRatio = 0.0f;   // 0: same as the preview ratio
    int m_numOfDroppedSyncFrames = 0;     // consecutive frames the synchronous canvas refused
    int m_canvasType = CV_8UC3;           // CV_8UC3 colour; CV_8UC1 after a grey start
    bool m_isGrayscale = false;           // frames are 8-bit grey
    bool m_isOverlapMode = false;         // both overlap regions set and valid
    bool m_ifAllowImgSegmentation = true;
    bool m_vistaImgValid = false;
    int m_previewImgCoverage = 3;
    int m_numOfPartnerFrames = 4;    // window of earlier frames tried as match partners
    int m_releaseLagFrames = 20;     // frames whose features are kept at the end of the first segment
    int m_functionalMode = 0;        // FunctionalMode 0 or 1
    bool m_isSynchronousMode = false;  // MaxThreadNumber 1
    bool m_matchOptionC = true;      // extra candidate verification of the frame matching
    bool m_checkPairWarps = false;   // StitchingAccuracyLevel 8 in FunctionalMode 1
    bool m_scanPathMode = false;
    int m_scanAngle = -1;            // degrees 0..359 from next-region centre to previous-region centre; -1 unknown
    bool m_isScanPathTurned = false;  // synchronous mode: the scan path has turned
    bool m_standardLineMode = false;
    std::array<cv::Point, 4> m_previousFrameOverlapRegion{};  // frame pixels
    std::array<cv::Point, 4> m_nextFrameOverlapRegion{};      // frame pixels
    std::vector<int> m_overlapRect;  // {minX, maxX, minY, maxY} of all eight points; empty until computed

    // ---- condition variables ----
    // Every wait has a predicate that includes the stop state, so that Stop can
    // wake and join every thread. Where waiters of different kinds share one
    // variable, notify all.
    std::condition_variable m_cvNewFrame;         // scheduler waits for the first frame (m_mutexFrameToDecode)
    std::condition_variable m_cvDecoderIdle;      // scheduler waits for a free decoder (m_mutexFrameToDecode)
    std::condition_variable m_cvFrameToDecode;    // decoders wait for a handed-over frame (m_mutexFrameToDecode)
    std::condition_variable m_cvFrameDecoded;     // pair selection waits for decoded frames (m_mutexDecodedFrames)
    std::condition_variable m_cvPairQueueSpace;   // pair selection waits for an empty pair queue (m_mutexFramesToMap)
    std::condition_variable m_cvPairQueued;       // matchers wait for a pair (m_mutexFramesToMap)
    std::condition_variable m_cvMatchStep;        // matching steps wait for a frame to be released (m_mutexDecodedFrames)
    std::condition_variable m_cvScanPathRecalc;   // recalculation hand-over, matchers and stitchers
    std::condition_variable m_cvPairSelectionWork;  // pair selection waits for work (m_mutexPairSelection)
    std::condition_variable m_cvFinalPass;        // stitchers wait for a pass request (m_mutexFinalPass)
    std::condition_variable m_cvRecalcDone;       // end of a recalculation (m_mutexStitchedImgs)
    std::condition_variable m_cvStitchingFinished;  // Wait and the final pass (m_mutexStitchingFinished)
    std::condition_variable m_cvStitchCycleDone;  // drain waits for m_busyStitchers 0 (m_mutexStitchCycle)
    std::condition_variable m_cvStitchWorkDone;   // waits for m_stitchWorkCount 0 (m_mutexStitchWork)
    std::condition_variable m_cvErrorCode;        // error-callback thread waits for a code (m_mutexErrorCodes)
    std::condition_variable m_cvRecalcRound;      // stitchers wait for a recalculation round (m_mutexMappedImgInfos)
    std::condition_variable m_cvStitchingResumed;  // stitcher waits while m_isStitchingBroken (m_mutexStitchingBroken)
    std::condition_variable m_cvFrameStitched;    // a frame was stitched (m_mutexMappedImgInfos)

    // ---- mutexes, with what each guards ----
    // Nesting: the scheduler takes m_mutexFrameToDecode, m_mutexFrameBuffer,
    // m_mutexDecodedIndexes, m_mutexPriorityFrames in this order; a matcher
    // m_mutexFramesToMap before m_mutexDecodedFrames, and m_mutexMappedImgInfos
    // before the keypoint matcher's m_mutexDecodedFrames, and
    // m_mutexDecodedFrames before m_mutexFrameToDecode before
    // m_mutexDecodingIndexes (the frames still to be filed); the stitching side
    // m_mutexMappedImgInfos before m_mutexStitchedImgs before m_mutexMemory.
    std::mutex m_mutexFrameBuffer;        // ring buffer, its indexes, m_frameCounter updates, m_isFrameBufferWrapped
    std::mutex m_mutexDecodedFrames;      // m_frameResults2 and the decoders' filing
    std::mutex m_mutexStitchingRate;      // m_stitchProgress, m_stitchingRate, m_isStitchProgressStale
    std::mutex m_mutexFrameResults;       // m_frameResults
    std::mutex m_mutexFrameToDecode;      // m_frameToDecode, the scheduler's round, the decoders' take-over
    std::mutex m_mutexDecodedIndexes;     // m_decodedIndexes
    std::mutex m_mutexFramesToMap;        // m_framesToMap
    std::mutex m_mutexPairSelection;      // m_hasPairSelectionWork
    std::mutex m_mutexMappedImgInfos;     // m_mappedImgInfos, m_onRecalcing
    std::mutex m_mutexPriorityFrames;     // m_priorityFrames
    std::mutex m_mutexStitchedImgs;       // m_stitchedImgs and the stitched-image memory
    std::mutex m_mutexMemory;             // m_frameSizeMB .. m_stitchedMemoryMB accounting
    std::mutex m_mutexFinalPass;          // m_finalPassRequests
    std::mutex m_mutexStitchingFinished;  // m_isStitchingFinished
    std::mutex m_mutexSpeedSamples;       // m_speedSamples
    std::mutex m_mutexAppendFrame;        // m_frameStepCounter, the vista test, m_frameStep changes
    std::mutex m_mutexDecodingIndexes;    // m_decodingIndexes
    std::mutex m_mutexMemoryStepDepth;    // m_memoryStepDepth
    std::mutex m_mutexFrameRate;          // m_frameRate
    std::mutex m_mutexDroppedFrames;      // m_droppedFrameIndexes
    std::mutex m_mutexStitchCycle;        // m_busyStitchers
    std::mutex m_mutexStitchWork;         // m_stitchWorkCount
    std::mutex m_mutexErrorCodes;         // m_errorCodes and m_errorCodeCallback
    std::mutex m_mutexMaxSegmentLength;   // m_maxSegmentLength
    std::mutex m_mutexMemoryStep;         // m_isSegmentStepBusy
    std::mutex m_mutexScanPathRecalc;     // m_hasScanPathRecalcRequest
    std::mutex m_mutexRecentStitchedFrames;  // m_recentStitchedFrames
    std::mutex m_mutexVistaIndexes;       // m_vistaImgIndexes, m_firstVistaIndex, m_lastVistaIndex
    std::mutex m_mutexSelectedSegment;    // m_selectedSegmentFrames and segment pruning
    std::mutex m_mutexStitchingBroken;    // m_isStitchingBroken

    // ---- threads ----
    // Joined by Stop, never detached; the objects are deleted by Clear.
    std::unique_ptr<std::thread> m_scheduleThread;
    std::unique_ptr<std::thread> m_selectPairsThread;
    std::vector<std::unique_ptr<std::thread>> m_decodeThreads;
    std::vector<std::unique_ptr<std::thread>> m_mapThreads;
    std::vector<std::unique_ptr<std::thread>> m_stitchThreads;
    std::unique_ptr<std::thread> m_resultCallbackThread;
    std::unique_ptr<std::thread> m_errorCodeCallbackThread;
    std::deque<int> m_errorCodes;  // codes waiting for the error callback; m_mutexErrorCodes

    // ---- frame geometry, settings values and run state ----
    int m_frameByteSize = 0;               // height x stride: bytes of one frame copy
    std::atomic<int> m_frameCounter{-1};   // index of the last frame pushed into the ring
    bool m_hasPairSelectionWork = false;   // m_mutexPairSelection
    int m_firstVistaIndex = 0;             // m_mutexVistaIndexes
    int m_lastVistaIndex = -11;            // m_mutexVistaIndexes; -11 lets the first vista frame pass
    int m_maxThreadNumber = 15;
    int m_numOfDecodeThreads = 1;
    int m_numOfMatchThreads = 1;
    int m_numOfStitchThreads = 1;
    // The four finished flags go false to true once per run.
    std::atomic<bool> m_isInputFinished{false};     // the caller announced the end of the input
    std::atomic<bool> m_isDecodingFinished{false};  // the scheduler hands out no more frames
    std::atomic<bool> m_isMatchingFinished{false};  // pair selection and matchers are done
    std::atomic<bool> m_isStitchingFinished{false};  // written under m_mutexStitchingFinished
    bool m_isStartedByFile = false;
    bool m_isStartedByBuffer = false;
    int m_settingsErrorCode = 0;              // code of the last settings call; a start refuses while nonzero
    int m_barcodeFormatIds = static_cast<int>(0xFE1FFFFFu);  // as the reader reports it
    int m_barcodeFormatIds2 = 0;
    bool m_isFrameStepAuto = true;            // the matchers adapt m_frameStep
    bool m_isFinalPassDone = false;           // the final pass kept the preview-scale stitching
    bool m_isSegmentStepBusy = false;         // one memory and segment step at a time; m_mutexMemoryStep
    std::atomic<bool> m_isFirstSegmentStalled{false};  // FunctionalMode 1: appends then return -10232
    int m_imgWidth = -1;                      // frame pixels; -1 until known (start by file)
    int m_imgHeight = 0;
    int m_imgStride = 0;                      // bytes per frame row
    int m_frameRate = 0;                      // appended frames per second; m_mutexFrameRate
    int m_imgPixelFormat = 0;                 // QOX_ImagePixelFormat of the frames
    int m_frameStep = 1;                      // only every n-th appended frame is kept; m_mutexAppendFrame
    int m_stitchingRate = 0;                  // stitched frames per second, 0..12; m_mutexStitchingRate
    bool m_hasScanPathRecalcRequest = false;  // m_mutexScanPathRecalc
    bool m_isStitchProgressStale = false;     // a recalculation took long; m_mutexStitchingRate
    std::vector<int> m_frameTimestamps;       // ms since the first appended frame, one per append
    std::vector<int> m_appendCountOfFrame;    // per kept frame index: appends up to it; m_mutexAppendFrame
    std::vector<StitchProgressSample> m_stitchProgress;  // m_mutexStitchingRate
    std::vector<SpeedSample> m_speedSamples;  // sorted by frame index; m_mutexSpeedSamples
    float m_frameSizeMB = 0.0f;               // MB per frame: height x stride / 2^20 x 1.4, then as measured
    int m_frameStepCounter = 0;               // appends since the last kept one; m_mutexAppendFrame
    bool m_isFrameBufferWrapped = false;      // the ring filled once; m_mutexFrameBuffer
    int m_firstFrameClock = 0;                // process clock (ms) at the first append; 0 = not yet
    int m_stitchStartClock = 0;               // process clock at the first stitching round
    int m_matchStartClock = 0;                // process clock at the first warp calculation
    int m_frameBufferSize = 100;              // ring slots
    int m_maxMemorySize = 824;                // MB: MaxMemorySize - 200, at least 256
    std::atomic<int> m_numOfHeldImgs{0};        // decoded frames whose pixels are held
    std::atomic<int> m_numOfBufferedFrames{0};  // frames whose copy is in the ring
    float m_stitchedMemoryMB = 0.0f;          // memory estimate of the stitched segments; m_mutexMemory
    float m_peakStitchedMemoryMB = 0.0f;      // largest sum seen by the result-callback thread
    std::atomic<int> m_stopState{0};          // 0 running, 1 draining, 2 joining, 3 done
    std::atomic<bool> m_isIntakeClosed{false};  // a stop began: appends return -10207
    std::mutex m_mutexStopCall;               // one stop at a time
    std::atomic<int> m_busyStitchers{0};      // stitching threads inside a cycle
    std::atomic<int> m_numOfBusyMatchers{0};  // matchers between recording a result and the segment update
    std::atomic<int> m_numOfFiledFrames{0};   // frames filed into m_frameResults2
    std::atomic<int> m_stitchWorkCount{0};    // pending stitching work; changed under m_mutexStitchWork
    std::atomic<int> m_isMemoryFull{0};       // above 0: appends return -10001
    int m_memoryStepDepth = 0;                // memory step state 0..4; m_mutexMemoryStepDepth
    std::atomic<int> m_finalPassRequests{0};  // requests for one more stitching pass
    std::atomic<int> m_overwrittenFrameCount{0};  // ring slots overwritten before a decoder took them
    int m_overlapDisplacement = 0;            // frame pixels between the two overlap-region centres
    int m_frameStepDivisor = 5;               // decoder threads plus two
    bool m_inputSourceMode = true;
    bool m_savedInputSourceMode = true;       // InputSourceMode as set, kept while overlap mode forces 0
    int m_overlapRefLength = 0;               // (int)(0.15 x min(width, height)), frame pixels
    std::unique_ptr<FrameBufferItem[]> m_frameBuffer;  // m_frameBufferSize slots; threaded mode only
    std::atomic<int> m_frameBufferReadIndex{0};     // slot of the oldest frame
    std::atomic<int> m_frameBufferWriteIndex{-1};   // slot of the newest frame
    std::atomic<int> m_numOfActiveDecoders{0};
    std::atomic<int> m_oldestBufferedFrameIndex{0};
    std::atomic<int> m_onRecalcing{0};        // above 0 while a recalculation round runs
    std::atomic<int> m_numOfRecalcWaiters{0};
    // Rounds of the recalculation barrier closed so far: a waiter leaves when
    // it moves on. m_mutexMappedImgInfos.
    int m_recalcGeneration = 0;
    // Pairs of frames {side 0, side 1} whose stitch the canvas grid refused
    // (a wild warp between them): never chosen again, so that the rest of
    // the run can finish. m_mutexMappedImgInfos.
    std::vector<std::pair<int, int>> m_refusedStitchPairs;
    std::vector<int> m_decodingIndexes;       // sorted; m_mutexDecodingIndexes
    std::vector<int> m_decodedIndexes;        // sorted, each once; m_mutexDecodedIndexes
    std::deque<int> m_priorityFrames;         // decoded first; m_mutexPriorityFrames
    std::vector<int> m_droppedFrameIndexes;   // sorted; m_mutexDroppedFrames
    std::vector<int> m_recentStitchedFrames;  // at most 15, oldest first; m_mutexRecentStitchedFrames
    std::vector<int> m_selectedSegmentFrames;  // sorted; m_mutexSelectedSegment
    int m_maxSegmentLength = 0;               // m_mutexMaxSegmentLength
    FrameBufferItem m_frameToDecode;          // index -1: none pending; m_mutexFrameToDecode
    std::deque<FramePairToMap> m_framesToMap;  // m_mutexFramesToMap
    ResultCallbackSlot m_resultCallback;
    // Decided once by a threaded start: a result callback was registered then,
    // so the run has a result-callback thread. A callback registered later
    // waits for the next run; every later decision reads this flag.
    bool m_hasResultCallbackThread = false;
    // Left from the time the public threaded start was closed; tests still
    // set it. It has no effect.
    bool m_isThreadedStartEnabled = false;
    ErrorCodeCallbackSlot m_errorCodeCallback;  // m_mutexErrorCodes
    std::vector<Ref<IntermediateResultOfFrame>> m_frameResults;   // stitching-side twins; m_mutexFrameResults
    std::vector<Ref<IntermediateResultOfFrame>> m_frameResults2;  // working records; m_mutexDecodedFrames
    std::vector<Ref<MappedImgInfo>> m_mappedImgInfos;  // m_mutexMappedImgInfos
    std::vector<Ref<StitchedImg>> m_stitchedImgs;      // m_mutexStitchedImgs
    std::vector<Ref<StitchedImg>> m_savedStitchedImgs;   // kept apart by the memory step
    std::vector<Ref<StitchedImg>> m_savedStitchedImgs2;  // kept apart by the vista memory step
    std::vector<SegmentOffset> m_segmentOffsets;
    std::vector<std::vector<int>> m_reportedFrameLists;  // {first frame, frame count} per reported segment

    // Frees the features and destroys the InfoOfImg of one frame record (an
    // IntermediateResultOfFrame, passed as its counted base): the record does
    // not own its InfoOfImg, Clear destroys it. Bound by the file that defines
    // IntermediateResultOfFrame; no record exists before that.
    static void (*s_releaseFrameRecord)(QVObjectBase* record);

private:
    // Settings steps (inner_settings.cpp).
    void ParseRuntimeSettingsJson(const char* json);
    int SetSettingsFromJsonValues(const std::string& text);
    int SetSettingValue(int keyIndex, int32_t value);
    int ApplySettingsText(char* errorBuffer, int errorBufferLength);
    void SwitchOverlapModeOff();
    // Result of a synchronous run (inner_results.cpp).
    int GetSynchronousResults(OrvexResultArray* array);
    // Start and intake steps (inner_intake.cpp).
    int CheckStartPreconditions();
    int CheckAppendState(bool byFile);
    void PrepareSynchronousScales();
    int AddFrameSynchronously();
    bool AdmitFrame(int isVista, bool* keptAsVista);
    int LoadFrameFile(const char* path, std::unique_ptr<QVMatrix>& image);

    bool IsOwnThread(const std::unique_ptr<std::thread>& thread) const;
    void DeleteThreadObjects();
    void ReleaseFrameBuffer();
};

// ---- waits of the pipeline threads ----
// Waits on `cv` until `pred` holds, looking again every 50 ms even without a
// notification. The C library of the target (glibc before 2.41) can lose a
// condition-variable wake-up and then block a later notify_all until the
// sleeper leaves its wait; a wait that times out on its own keeps both sides
// moving.
constexpr std::chrono::milliseconds kPipelineRecheck{50};
template <class Pred>
void WaitWithRecheck(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) cv.wait_for(lock, kPipelineRecheck);
}

// ---- intake and launch helpers ----
// Milliseconds of the process clock; never 0, which stands for "not taken".
int ProcessClockMs();
// When the value is not 0 returns it; otherwise adds 1 and returns 0.
int AtomicIncrementIfZero(std::atomic<int>& value);
// Shares MaxThreadNumber (6 or more) out into decoders, matchers and
// stitching threads; false, outputs untouched, below 6.
bool SplitThreadNumber(int maxThreads, int* decoders, int* matchers, int* stitchers);
// Inserts value into the ascending list unless it is there already; false then.
bool InsertSortedUnique(int value, std::vector<int>& list);

// ---- the barcode reader library (inner_reader.cpp) ----
// The reader's eleven exported functions.
struct ReaderApi {
    QCX_CreateInstanceFn createInstance = nullptr;
    QCX_DestroyInstanceFn destroyInstance = nullptr;
    QCX_InitRuntimeSettingsWithStringFn initRuntimeSettingsWithString = nullptr;
    QCX_GetRuntimeSettingsFn getRuntimeSettings = nullptr;
    QCX_UpdateRuntimeSettingsFn updateRuntimeSettings = nullptr;
    QCX_OutputSettingsToStringPtrFn outputSettingsToStringPtr = nullptr;
    QCX_FreeSettingsStringFn freeSettingsString = nullptr;
    QCX_DecodeBufferFn decodeBuffer = nullptr;
    QCX_DecodeFileFn decodeFile = nullptr;
    QCX_GetErrorStringFn getErrorString = nullptr;
    QCX_GetVersionFn getVersion = nullptr;
};
// Bound once, on first use, from libTarvixx64.so in the folder of the library
// the engine is linked into. Null when the library or one of the functions
// cannot be found: the starts then report -10204 and reader codes give
// "Unknown error.".
const ReaderApi* GetReaderApi();
// Shorthands that do nothing (or give null) while the reader is not bound.
void* CreateReaderInstance();
void DestroyReaderInstance(void* instance);
const char* ReaderErrorString(int code);
const char* ReaderVersion();
// The engine's own values in a reader settings record, written before
// QCX_UpdateRuntimeSettings: expected barcode count, localization modes and
// intermediate result types.
void WriteEngineReaderSettings(qcx::ReaderSettingsRecord* record);
// The two format masks (group 1 and 2) of a reader settings record.
void ReadReaderFormatMasks(const qcx::ReaderSettingsRecord* record, int* formatIds, int* formatIds2);
// Test hook (not exported from the shared library): binds the reader from this
// absolute path instead of the folder of libOrvexStitcher.so, and forgets an
// earlier binding. Only for tests, before any engine thread runs.
void SetReaderLibraryPathForTesting(const std::string& path);

// ---- public result records (inner_records.cpp) ----
void FreeOrvexResult(OrvexResult** result);
void FreeOrvexResultArray(OrvexResultArray** results);
void FreeQVBitmapRecord(QVBitmap** bitmap);
void FreeSettingsText(char** text);
// Composes one image of a result's blocks (comes with the result image stage).
int GetCompleteResultImage(OrvexResult* result, QVBitmap** image);

// =====================================================================
// Reader intake: copies of a reader instance's result lists
// (inner_reader_results.cpp) and the frame record built from them
// (inner_frame_intake.cpp). Called on the thread that owns the reader
// instance, after its decode returned and before it decodes again. The
// instance's memory is only read, never written.
// =====================================================================
#pragma pack(push, 1)
// Engine-owned copies of the text results, filtered and ordered. Every
// pointer in a copied record is either null, a buffer the copy owns, or one
// of the reader's constant format names.
struct ReaderTextResultArray {
    int32_t resultsCount;                // 0
    qcx::ReaderTextResult** results;     // 4   resultsCount copies; null when 0
};
// Engine-owned copies of the intermediate results, in the reader's order. A
// record whose elements are not copied (kinds and result types the engine
// does not read) has resultsCount 0 and a null element array. Element and
// extended-result arrays keep the reader's positions: a null entry of the
// reader is a null entry of the copy.
struct ReaderIntermediateResultArray {
    int32_t resultsCount;                      // 0
    qcx::ReaderIntermediateResult** results;   // 4   null when 0
};
#pragma pack(pop)
static_assert(sizeof(ReaderTextResultArray) == 12, "ReaderTextResultArray size");
static_assert(offsetof(ReaderTextResultArray, results) == 4, "offset");
static_assert(sizeof(ReaderIntermediateResultArray) == 12, "ReaderIntermediateResultArray size");
static_assert(offsetof(ReaderIntermediateResultArray, results) == 4, "offset");

// Copies the instance's text results that pass the per-format acceptance
// filter, in the instance's result order. 0 (a null instance gives an empty
// array), -10203 for a null out pointer, -10001 when memory runs out (*results
// then null).
int CollectTextResults(const void* readerInstance, ReaderTextResultArray** results);
// Releases a copy with everything it owns and nulls the pointer; null is a no-op.
void FreeTextResultArray(ReaderTextResultArray** results);
// Copies every intermediate result of the instance. Codes as above. Without
// imagePixels the image elements come without their pixels (bytes null, the
// length kept): a caller that copies the frame image anyway reads them once,
// through ReaderImagePixels.
int CollectIntermediateResults(const void* readerInstance, ReaderIntermediateResultArray** results,
                               bool imagePixels = true);
// The pixels of image element `elementIndex` of the instance's intermediate
// result `resultIndex` (counted as in a copy: null entries skipped), read in
// place; null when there are none. Valid until the instance decodes again.
const unsigned char* ReaderImagePixels(const void* readerInstance, int32_t resultIndex, int32_t elementIndex);
void FreeIntermediateResultArray(ReaderIntermediateResultArray** results);
// The first extended result of a text result (its confidence and result
// type); null when it has none.
const qcx::ReaderExtendedResult* FirstExtendedResult(const qcx::ReaderTextResult& result);
// Display names of the group-1 and group-2 formats; "Unknown" for other values.
const char* GetBarcodeFormatName(int format);
const char* GetBarcodeFormatName_2(int format);
// The first per-format settings record with this format id, or null.
const qcx::FormatSpecification* FindFormatSpecificationById(const qcx::ReaderRuntimeSettings* settings,
                                                            int formatId);

// Fills a freshly initialised frame record from the reader's intermediate
// results: image, frame size, scale, contours, line segments and typed
// barcode zones. 0; -10056 without intermediate results or without a usable
// source image; -10001 when memory runs out. isGrey is the engine's
// m_isGrayscale: the frame image is kept with one channel, else three.
int SetContours(InfoOfImg* info, const void* readerInstance, bool isGrey);
// The same, the frame image (and later its grey copy) in buffers of the pool.
int SetContours(InfoOfImg* info, const void* readerInstance, bool isGrey,
                const std::shared_ptr<FrameBufferPool>& buffers);
// SetContours, then the decoded barcodes, the zone filter and the edge chains
// of linear and PDF417 zones. 0, or the code of SetContours; -10203 for a
// null record.
int GetInfosFromBarcodeReader(InfoOfImg* info, const void* readerInstance, bool isGrey);
int GetInfosFromBarcodeReader(InfoOfImg* info, const void* readerInstance, bool isGrey,
                              const std::shared_ptr<FrameBufferPool>& buffers);

// ---- keypoint input of a frame (inner_sync_match.cpp) ----
struct AKAZEImgData;
// Fills the keypoint input of frame `frameIndex` (its store slot) from its
// record: image, barcodes, the given match points (frame pixels), the
// standard-line flag; isVista is left as it was.
void FillAKAZEImgData(const InfoOfImg& info, int frameIndex, const std::vector<cv::Point>& points,
                      AKAZEImgData& out, bool standardLineMode);
// The same with another image (a crop or copy) in place of the frame's own;
// `image` must outlive `out`.
void FillAKAZEImgDataWithImage(const InfoOfImg& info, int frameIndex, const std::vector<cv::Point>& points,
                               AKAZEImgData& out, bool standardLineMode, const cv::Mat& image);

// ---- match-point checks shared by both roads (inner_sync_match.cpp) ----
// Few pairs bunched together fix a warp poorly: false when 4 pairs span less
// than areaLimit (placed frame's points, frame pixels), or 5 to 7 pairs less
// than 0.75 areaLimit after FilterMatchPoints.
bool HasEnoughMatchArea(const std::vector<cv::Point2f>& matchPoints, int areaLimit);
// A pair's contour match is plausible (match points in frame pixels, the
// placed frame's half first): with `checkArea` enough area (0.1 of the
// frame), a warp from the points and the matched records, and the frame's
// centre carried by it no farther than 0.8 of the frame's long side.
// Pair-local, so that it does not depend on where either frame lies yet
// (inner_match.cpp).
bool IsPairMatchPlausible(const std::vector<cv::Point2f>& matchPoints, const std::vector<MatchedContour>& matched,
                          int width, int height, bool checkArea);

// ---- refinement by the frames' own pixels (inner_sync_match.cpp) ----
// One frame the placed frame is refined against: its warp into the common
// coordinates (a copy) and its grey image for the refinement (FrameGrey),
// asked for only when the frame is matched. The image must outlive the call.
struct PixelRefinementFrame {
    cv::Matx33d warp;
    std::function<cv::Mat()> grey;
};
// Frames before the partner that may tie the placed frame a quarter of a
// frame back.
constexpr int kAnchorSearchFrames = 40;
// The anchor of RefineWarpByFramePixels when it ended before looking for one.
constexpr int kAnchorNotSearched = -2;
// Refines `warp` (the placed frame's pixels into the common coordinates,
// 3x3) by patches of the placed frame (its grey image) found again in the
// partner and in the earliest frame of `earlier` (frames before the partner,
// earliest first) that the placed frame overlaps by about three quarters.
// Both roads call it with copied warps and no engine lock. False when the
// partner's pixels contradict the warp; true otherwise, `warp` refined where
// the pixels allow. `anchor` (when given) receives the position in `earlier` of the
// anchor, -1 for none, or kAnchorNotSearched.
bool RefineWarpByFramePixels(const cv::Mat& placedGrey, const PixelRefinementFrame& partner,
                             const std::vector<PixelRefinementFrame>& earlier, QVMatrix& warp,
                             int* anchor = nullptr);

// ---- dormant trace (inner_errors.cpp) ----
// Prints only while the process-wide trace switch is on; nothing turns it on.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugTrace(const char* text);

}  // namespace quenvale
