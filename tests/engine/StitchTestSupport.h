// What the stitching tests share: a started run with injected mapped
// segments, the sweep they come from, the mosaic of a segment held against
// the scene, and a scratch folder for tile files.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/InjectedSegment.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/match/SegmentRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

namespace stitchtest {

using quenvale::InfoOfImg;
using quenvale::MappedImgInfo;
using quenvale::MappedImgInfoInner;
using quenvale::OrvexInner;
using quenvale::QVMatrix;
using quenvale::Ref;
using quenvale::StitchedImg;

constexpr std::chrono::seconds kStitchLimit{240};

inline const orvex::fixtures::ShelfSweep& Sweep() {
    static const orvex::fixtures::ShelfSweep sweep = [] {
        orvex::fixtures::ShelfSceneOptions scene;
        scene.width = 4000;
        scene.labelCount = 14;
        return orvex::fixtures::ShelfSweep(scene, orvex::fixtures::CleanSweepOptions(16));
    }();
    return sweep;
}

// A started run with mapped segments the test hands in (InjectedSegment.h).
class StitchRun {
public:
    StitchRun(int maxThreads, const std::string& extra = "", bool withResultCallback = false) {
        quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
        engine = std::make_unique<OrvexInner>();
        // The arrays a result callback is handed belong to the callee.
        if (withResultCallback)
            engine->SetResultCallback([](OrvexResultArray** results, void*) { quenvale::FreeOrvexResultArray(results); },
                                      nullptr);
        const std::string settings = "{\"MaxThreadNumber\":" + std::to_string(maxThreads) + extra + "}";
        char message[256] = {};
        started = engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message) == 0;
    }
    ~StitchRun() {
        Stop();
        enginetest::WithWatchdog("destruction", [this] { engine.reset(); });
    }
    bool Start() {
        const cv::Mat frame = Sweep().Frame(0);
        return started && enginetest::StartThreadedByBuffer(*engine, frame.cols, frame.rows,
                                                            static_cast<int>(frame.step[0]), QOX_IPF_RGB_888) == 0;
    }
    // One mapped segment of these frames; `warps` per frame (ground truth
    // when empty).
    void Inject(const std::vector<int>& frames, const std::vector<cv::Matx33d>& warps = {}) {
        Ref<MappedImgInfo> segment = enginetest::MakeInjectedSegment(Sweep(), frames, warps, infos);
        std::lock_guard<std::mutex> lock(engine->m_mutexMappedImgInfos);
        engine->m_mappedImgInfos.push_back(segment);
    }
    // Announces the end of the input and waits until stitching is done.
    void Finish() {
        enginetest::WithWatchdog("wait", [this] { engine->WaitForFinishStitching(); }, kStitchLimit);
        ASSERT_TRUE(engine->m_isStitchingFinished.load());
    }
    void Stop() {
        enginetest::WithWatchdog("stop", [this] { engine->StopOrvexStitching(); }, kStitchLimit);
    }
    std::vector<Ref<StitchedImg>> Stitched() {
        std::lock_guard<std::mutex> lock(engine->m_mutexStitchedImgs);
        return engine->m_stitchedImgs;
    }

    std::unique_ptr<OrvexInner> engine;
    // The records outlive the engine, as the engine's frame records would.
    std::vector<std::unique_ptr<InfoOfImg>> infos;
    bool started = false;
};

inline std::vector<int> Range(int first, int end) {
    std::vector<int> v;
    for (int i = first; i < end; ++i) v.push_back(i);
    return v;
}

// A segment's mosaic: the assembled grid, grey, and where it is painted.
struct Mosaic {
    cv::Mat grey;
    cv::Mat painted;
    cv::Point origin;  // grid position of content point (0, 0)
    float scale = 0;
};

inline Mosaic MosaicOf(const StitchedImg& segment) {
    const quenvale::BlockImage& canvas = *segment.stitchedBlockImg.Get();
    std::unique_ptr<QVMatrix> grid(canvas.AssembleImage());
    Mosaic m;
    cv::inRange(grid->m_mat, cv::Scalar(237, 233, 233), cv::Scalar(237, 233, 233), m.painted);
    cv::bitwise_not(m.painted, m.painted);
    cv::cvtColor(grid->m_mat, m.grey, cv::COLOR_BGR2GRAY);
    m.origin = {canvas.originX, canvas.originY};
    m.scale = canvas.scale;
    return m;
}

inline double Correlation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Scalar meanA, devA, meanB, devB;
    cv::meanStdDev(a, meanA, devA, mask);
    cv::meanStdDev(b, meanB, devB, mask);
    cv::Mat da, db;
    a.convertTo(da, CV_64F, 1.0, -meanA[0]);
    b.convertTo(db, CV_64F, 1.0, -meanB[0]);
    cv::Mat weight;
    mask.convertTo(weight, CV_64F, 1.0 / 255);
    const double n = cv::countNonZero(mask);
    return cv::sum(da.mul(db).mul(weight))[0] / n / (devA[0] * devB[0]);
}

// Scene pixels into a mosaic's grid (frame 0 is its reference frame).
inline cv::Matx33d GridFromScene(const Mosaic& m) {
    const cv::Matx33d grid(m.scale, 0, m.origin.x, 0, m.scale, m.origin.y, 0, 0, 1);
    return grid * Sweep().SceneFromFrame(0).inv();
}

inline double CorrelationWithScene(const Mosaic& m) {
    cv::Mat scene;
    cv::cvtColor(Sweep().SceneImage(), scene, cv::COLOR_BGR2GRAY);
    cv::Mat expected;
    cv::warpPerspective(scene, expected, cv::Mat(GridFromScene(m)), m.grey.size(), cv::INTER_AREA);
    return Correlation(m.grey, expected, m.painted);
}

// Both mosaics over the content both painted.
inline double CorrelationOfMosaics(const Mosaic& a, const Mosaic& b) {
    const cv::Point shift = b.origin - a.origin;  // a's grid into b's
    const cv::Rect inA = cv::Rect(0, 0, a.grey.cols, a.grey.rows) & (cv::Rect(0, 0, b.grey.cols, b.grey.rows) - shift);
    const cv::Rect inB = inA + shift;
    cv::Mat mask = a.painted(inA) & b.painted(inB);
    return Correlation(a.grey(inA), b.grey(inB), mask);
}

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() / ("orvex_stitch_" + name + "_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~ScratchFolder() { std::filesystem::remove_all(m_path); }
    std::string Path() const { return m_path.string(); }
    int CountFiles(const std::string& sub) const {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(m_path / sub, ec))
            if (e.is_regular_file()) ++n;
        return n;
    }

private:
    std::filesystem::path m_path;
};

// Texts of the labels the sweep's frames show whole.
inline std::set<std::string> LabelTextsSeen() {
    std::set<std::string> seen;
    for (int i = 0; i < Sweep().FrameCount(); ++i)
        for (int l : Sweep().LabelsInFrame(i, 4.0)) seen.insert(Sweep().Scene().labels[size_t(l)].text);
    return seen;
}

// One segment of every frame of the sweep at scale 1.0, matching the scene.
inline void ExpectTheWholeSweepAtTheResultScale(const std::vector<Ref<StitchedImg>>& stitched, double minNcc) {
    ASSERT_EQ(stitched.size(), 1u);
    EXPECT_EQ(stitched[0]->frameIndexes, Range(0, Sweep().FrameCount()));
    const Mosaic mosaic = MosaicOf(*stitched[0].Get());
    EXPECT_EQ(mosaic.scale, 1.0f);
    EXPECT_GE(CorrelationWithScene(mosaic), minNcc);
}

}  // namespace stitchtest
