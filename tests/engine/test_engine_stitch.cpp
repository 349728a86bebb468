// The stitching threads: mapped segments injected with a shelf sweep's
// ground-truth warps are stitched through a started run and the mosaics held
// against the scene; the cases of the cycle as a table; the final pass at
// stop; stops with a recalculation barrier or a segment break pending.
//
// Every wait and stop runs under a watchdog. The stop loops run
// kStressRounds times here; under ThreadSanitizer 50 times (--gtest_repeat=25).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/InjectedSegment.h"
#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/SegmentRecords.h"
#include "qcx_orvex/StitchedImg.h"

using quenvale::InfoOfImg;
using quenvale::MappedImgInfo;
using quenvale::MappedImgInfoInner;
using quenvale::OrvexInner;
using quenvale::QVMatrix;
using quenvale::Ref;
using quenvale::StitchedImg;

namespace {

constexpr std::chrono::seconds kStitchLimit{240};

const orvex::fixtures::ShelfSweep& Sweep() {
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
        if (withResultCallback) engine->SetResultCallback([](OrvexResultArray**, void*) {}, nullptr);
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

std::vector<int> Range(int first, int end) {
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

Mosaic MosaicOf(const StitchedImg& segment) {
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

double Correlation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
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
cv::Matx33d GridFromScene(const Mosaic& m) {
    const cv::Matx33d grid(m.scale, 0, m.origin.x, 0, m.scale, m.origin.y, 0, 0, 1);
    return grid * Sweep().SceneFromFrame(0).inv();
}

double CorrelationWithScene(const Mosaic& m) {
    cv::Mat scene;
    cv::cvtColor(Sweep().SceneImage(), scene, cv::COLOR_BGR2GRAY);
    cv::Mat expected;
    cv::warpPerspective(scene, expected, cv::Mat(GridFromScene(m)), m.grey.size(), cv::INTER_AREA);
    return Correlation(m.grey, expected, m.painted);
}

// Both mosaics over the content both painted.
double CorrelationOfMosaics(const Mosaic& a, const Mosaic& b) {
    const cv::Point shift = b.origin - a.origin;  // a's grid into b's
    const cv::Rect inA = cv::Rect(0, 0, a.grey.cols, a.grey.rows) & (cv::Rect(0, 0, b.grey.cols, b.grey.rows) - shift);
    const cv::Rect inB = inA + shift;
    cv::Mat mask = a.painted(inA) & b.painted(inB);
    return Correlation(a.grey(inA), b.grey(inB), mask);
}

// ---- pair stitching through the threads ----

struct ThreadCountCase {
    const char* name;
    int maxThreads;
    int stitchers;
};

class InjectedSweep : public ::testing::TestWithParam<ThreadCountCase> {};

std::unique_ptr<StitchRun> StitchWholeSweep(int maxThreads) {
    auto run = std::make_unique<StitchRun>(maxThreads);
    if (!run->Start()) return nullptr;
    run->Inject(Range(0, Sweep().FrameCount()));
    run->Finish();
    return run;
}

TEST_P(InjectedSweep, StitchesOneSegmentThatMatchesTheScene) {
    const orvex::fixtures::ShelfSweep& sweep = Sweep();
    std::unique_ptr<StitchRun> run = StitchWholeSweep(GetParam().maxThreads);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->engine->m_numOfStitchThreads, GetParam().stitchers);
    const std::vector<Ref<StitchedImg>> stitched = run->Stitched();
    ASSERT_EQ(stitched.size(), 1u);
    const StitchedImg& segment = *stitched[0].Get();
    EXPECT_EQ(segment.frameIndexes, Range(0, sweep.FrameCount()));
    const Mosaic mosaic = MosaicOf(segment);
    const double ncc = CorrelationWithScene(mosaic);
    RecordProperty("ncc_with_scene", std::to_string(ncc));
    EXPECT_GE(ncc, 0.95);

    // Outlines and barcodes where the ground truth puts them (content pixels).
    const float p = mosaic.scale;
    const cv::Matx33d contentFromScene = cv::Matx33d(p, 0, 0, 0, p, 0, 0, 0, 1) * sweep.SceneFromFrame(0).inv();
    auto content = [&](const cv::Point2d& scene) {
        const cv::Vec3d v = contentFromScene * cv::Vec3d(scene.x, scene.y, 1);
        return cv::Point2d(v[0] / v[2], v[1] / v[2]);
    };
    const cv::Size size = sweep.FrameSize();
    ASSERT_EQ(segment.vertices.size(), size_t(sweep.FrameCount()));
    for (const quenvale::FrameOutline& o : segment.vertices) {
        const cv::Point2d corners[4] = {{0, 0}, {double(size.width), 0}, {double(size.width), double(size.height)},
                                        {0, double(size.height)}};
        for (int k = 0; k < 4; ++k) {
            const cv::Vec3d s = sweep.SceneFromFrame(o.frameIndex) * cv::Vec3d(corners[k].x, corners[k].y, 1);
            EXPECT_LE(cv::norm(content({s[0] / s[2], s[1] / s[2]}) - cv::Point2d(o.outline.m_corners[k])), 2.0)
                << "frame " << o.frameIndex << " corner " << k;
        }
    }
    std::set<std::string> seen;
    for (int i = 0; i < sweep.FrameCount(); ++i)
        for (int l : sweep.LabelsInFrame(i, 4.0)) seen.insert(sweep.Scene().labels[size_t(l)].text);
    std::multiset<std::string> listed;
    for (const quenvale::BarcodeInfo& b : segment.barcodes) {
        listed.insert(b.text);
        const auto& label = *std::find_if(sweep.Scene().labels.begin(), sweep.Scene().labels.end(),
                                          [&](const orvex::fixtures::ShelfLabel& l) { return l.text == b.text; });
        for (int k = 0; k < 4; ++k)
            EXPECT_LE(cv::norm(content(label.quad[size_t(k)]) - cv::Point2d(b.quad[k])), 2.0) << b.text << " " << k;
    }
    EXPECT_EQ(listed, std::multiset<std::string>(seen.begin(), seen.end()));
}

INSTANTIATE_TEST_SUITE_P(Stitchers, InjectedSweep,
                         ::testing::Values(ThreadCountCase{"one", 6, 1}, ThreadCountCase{"four", 15, 4}),
                         [](const ::testing::TestParamInfo<ThreadCountCase>& info) { return std::string(info.param.name); });

TEST(InjectedSweepAgreement, OneAndFourThreadsGiveTheSameMosaic) {
    std::unique_ptr<StitchRun> one = StitchWholeSweep(6);
    std::unique_ptr<StitchRun> four = StitchWholeSweep(15);
    ASSERT_TRUE(one && four);
    const auto a = one->Stitched(), b = four->Stitched();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const double ncc = CorrelationOfMosaics(MosaicOf(*a[0].Get()), MosaicOf(*b[0].Get()));
    RecordProperty("ncc_one_four", std::to_string(ncc));
    EXPECT_GE(ncc, 0.98);
    std::multiset<std::string> textsA, textsB;
    for (const auto& x : a[0]->barcodes) textsA.insert(x.text);
    for (const auto& x : b[0]->barcodes) textsB.insert(x.text);
    EXPECT_EQ(textsA, textsB);
}

// ---- cases of the cycle ----

struct CycleCase {
    const char* name;
    std::vector<std::vector<int>> segments;  // injected mapped segments
    int wildFrame;                           // its warp carries it beyond any canvas; -1 none
    std::vector<std::vector<int>> stitched;  // frames of the stitched segments
};

class StitchCycles : public ::testing::TestWithParam<CycleCase> {};

TEST_P(StitchCycles, StitchEveryPairThatCanBeAndFinish) {
    const CycleCase& c = GetParam();
    StitchRun run(15);
    ASSERT_TRUE(run.Start());
    for (const std::vector<int>& frames : c.segments) {
        std::vector<cv::Matx33d> warps;
        for (int f : frames)
            warps.push_back(f == c.wildFrame ? cv::Matx33d(1, 0, 4e8, 0, 1, 0, 0, 0, 1)
                                             : enginetest::TruthWarp(Sweep(), frames[0], f));
        run.Inject(frames, warps);
    }
    run.Finish();
    std::vector<std::vector<int>> layout;
    for (const Ref<StitchedImg>& s : run.Stitched())
        layout.emplace_back(s->frameIndexes.begin(), s->frameIndexes.end());
    EXPECT_EQ(layout, c.stitched);
    std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
    for (const Ref<MappedImgInfo>& m : run.engine->m_mappedImgInfos)
        for (const Ref<MappedImgInfoInner>& e : m->imgIndexAndWarpMat) EXPECT_FALSE(e->isBeingStitched);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StitchCycles,
    ::testing::Values(CycleCase{"noMappedSegment", {}, -1, {}},
                      CycleCase{"aSegmentOfOneEntryYieldsNoPair", {{3}}, -1, {}},
                      CycleCase{"twoSegmentsStayApart", {{0, 1, 2, 3}, {8, 9, 10}}, -1, {{0, 1, 2, 3}, {8, 9, 10}}},
                      CycleCase{"aWildWarpLeavesItsFrameUnstitched", {{0, 1, 2, 3}}, 2, {{0, 1, 3}}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST(StitchBookkeeping, TheRecentStitchedFramesKeepFifteen) {
    OrvexInner engine;
    for (int f = 0; f < 16; ++f) engine.PushRecentStitchedFrame(f);
    ASSERT_EQ(engine.m_recentStitchedFrames.size(), 15u);
    EXPECT_EQ(engine.m_recentStitchedFrames.front(), 1);
}

// ---- the final pass ----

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

TEST(FinalPass, AtAFinerResultScaleRestitchesIntoTheFinalFolder) {
    ScratchFolder folder("final");
    {
        StitchRun run(15, ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":1.0", true);
        ASSERT_EQ(run.engine->SetBlockImgSavePath(folder.Path().c_str()), 0);
        ASSERT_TRUE(run.Start());
        EXPECT_EQ(run.engine->m_previewImgScaleRatio.load(), 0.5f);
        run.Inject(Range(0, Sweep().FrameCount()));
        run.Finish();
        {
            // The result-callback thread's choice of the output segment.
            std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
            run.engine->m_selectedSegmentFrames = {0};
        }
        run.Stop();
        EXPECT_FALSE(run.engine->m_isFinalPassDone);
        EXPECT_EQ(run.engine->m_previewImgScaleRatio.load(), 0.5f);
        const std::vector<Ref<StitchedImg>> stitched = run.Stitched();
        ASSERT_EQ(stitched.size(), 1u);
        EXPECT_EQ(stitched[0]->frameIndexes, Range(0, Sweep().FrameCount()));
        const Mosaic mosaic = MosaicOf(*stitched[0].Get());
        EXPECT_EQ(mosaic.scale, 1.0f);
        EXPECT_GE(CorrelationWithScene(mosaic), 0.95);
        EXPECT_GT(folder.CountFiles("subimg/final"), 0);
    }
    // The tiles outlive the engine: results hand them out by name.
    EXPECT_GT(folder.CountFiles("subimg/final"), 0);
}

TEST(FinalPass, AtACoarserResultScaleKeepsThePreviewSegments) {
    StitchRun run(15, ",\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":0.25", true);
    ASSERT_TRUE(run.Start());
    run.Inject(Range(0, Sweep().FrameCount()));
    run.Finish();
    const std::vector<Ref<StitchedImg>> before = run.Stitched();
    ASSERT_EQ(before.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexSelectedSegment);
        run.engine->m_selectedSegmentFrames = {0};
    }
    run.Stop();
    EXPECT_TRUE(run.engine->m_isFinalPassDone);
    const std::vector<Ref<StitchedImg>> after = run.Stitched();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Get(), before[0].Get());
    EXPECT_EQ(after[0]->stitchedBlockImg->scale, 0.5f);
}

// ---- stops that must return ----

TEST(StitchStops, WithABarrierOrASegmentBreakPendingStopReturns) {
    std::mt19937 random(11);
    for (int round = 0; round < enginetest::kStressRounds; ++round) {
        for (bool segmentBreak : {false, true}) {
            StitchRun run(15, segmentBreak ? ",\"IfAllowImgSegmentation\":0" : "");
            ASSERT_TRUE(run.Start());
            if (segmentBreak) {
                std::lock_guard<std::mutex> lock(run.engine->m_mutexStitchingBroken);
                run.engine->m_isStitchingBroken = true;
            }
            run.Inject(Range(0, 8));
            const int raises = std::uniform_int_distribution<int>(1, 3)(random);
            for (int r = 0; r < raises; ++r) {
                run.engine->RaiseRecalcBarrier();
                std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
            }
            run.Stop();  // under its watchdog
        }
    }
}

TEST(StitchBarrier, EveryPendingRaiseClosesInOneRound) {
    StitchRun run(15);
    ASSERT_TRUE(run.Start());
    run.Inject(Range(0, 6));
    run.engine->RaiseRecalcBarrier();
    run.engine->RaiseRecalcBarrier();
    ASSERT_TRUE(enginetest::PollUntil([&] {
        std::lock_guard<std::mutex> lock(run.engine->m_mutexMappedImgInfos);
        return run.engine->m_onRecalcing.load() == 0 && run.engine->m_recalcGeneration >= 1;
    }));
    run.Finish();
    const auto stitched = run.Stitched();
    ASSERT_EQ(stitched.size(), 1u);
    EXPECT_EQ(stitched[0]->frameIndexes, Range(0, 6));
}

}  // namespace
