// A threaded run over a shelf sweep, started through the engine with the
// real reader (ORVEX_READER_PATH), and the warp error of its segments
// against the sweep's ground truth. Shared by the segment and recalculation
// tests; every stop and destruction runs under a watchdog.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace enginetest {

inline constexpr std::chrono::seconds kSweepLimit{240};

class SweepRun {
public:
    SweepRun(int maxThreads, const std::string& extra = "") {
        quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
        engine = std::make_unique<quenvale::OrvexInner>();
        // A fixed frame step and a ring that holds the whole sweep: the run
        // sees every frame, however fast the test appends.
        const std::string settings = "{\"MaxThreadNumber\":" + std::to_string(maxThreads) +
                                     ",\"FrameBufferSize\":200,\"InputSourceMode\":0" + extra + "}";
        char message[256] = {};
        started = engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message) == 0;
    }
    ~SweepRun() {
        WithWatchdog("stop", [this] { engine->StopOrvexStitching(); });
        WithWatchdog("destruction", [this] { engine.reset(); });
    }
    bool Start(const cv::Mat& frame) {
        return started && StartThreadedByBuffer(*engine, frame.cols, frame.rows,
                                                            static_cast<int>(frame.step[0]),
                                                            frame.channels() == 1 ? QOX_IPF_GRAYSCALED
                                                                                  : QOX_IPF_RGB_888) == 0;
    }
    bool FinishMatching() {
        // The wait lasts until the stitching threads are done with the sweep too.
        WithWatchdog("wait", [this] { engine->WaitForFinishStitching(); }, kSweepLimit);
        // A whole sweep of full frames takes a while under ThreadSanitizer.
        return PollUntil([this] { return engine->m_isMatchingFinished.load(); }, kSweepLimit);
    }
    std::unique_ptr<quenvale::OrvexInner> engine;
    bool started = false;
};

// Largest distance (frame pixels) between a segment's frame corners and
// centres and the ground truth carried into the segment by one similarity
// (fitted over all its frames), over the frames from `fromFrame` on.
inline double WorstWarpError(const quenvale::MappedImgInfo& segment, const orvex::fixtures::ShelfSweep& sweep,
                             int fromFrame = 0) {
    std::vector<cv::Point2d> scene, mosaic;
    std::vector<int> frames;
    const cv::Size size = sweep.FrameSize();
    const cv::Point2d points[] = {{0, 0}, {double(size.width), 0}, {0, double(size.height)},
                                  {double(size.width), double(size.height)}, {size.width / 2.0, size.height / 2.0}};
    for (const quenvale::Ref<quenvale::MappedImgInfoInner>& e : segment.imgIndexAndWarpMat) {
        cv::Mat w;
        e->warpMat->m_mat.convertTo(w, CV_64F);
        for (const cv::Point2d& p : points) {
            mosaic.push_back(quenvale::ApplyHomography(cv::Matx33d(w), p));
            scene.push_back(quenvale::ApplyHomography(sweep.SceneFromFrame(e->m_frameIndex), p));
            frames.push_back(e->m_frameIndex);
        }
    }
    const cv::Matx23d sceneToSegment = orvex::fixtures::FitSimilarity(scene, mosaic);
    double worst = 0;
    for (size_t i = 0; i < scene.size(); ++i)
        if (frames[i] >= fromFrame)
            worst = std::max(worst, cv::norm(orvex::fixtures::ApplySimilarity(sceneToSegment, scene[i]) - mosaic[i]));
    return worst;
}


}  // namespace enginetest
