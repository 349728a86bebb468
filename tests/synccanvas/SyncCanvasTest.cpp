// The synchronous canvas driven through the engine with known warps.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "fixtures/PanoramaScenes.h"
#include "synccanvas/SyncCanvasRig.h"

namespace {

using fixtures::Translation;
using synccanvas::MakeBarcode;
using synccanvas::Rig;
using synccanvas::TurnAndShift;

cv::Mat Noise(int w, int h, bool gray = false, uint64_t seed = 7) { return fixtures::MakeNoisePanorama(w, h, gray, seed); }

TEST(SyncCanvas, FirstFrameIsDrawnAtTheOriginNearestNeighbour) {
    Rig rig(0.5f);
    const cv::Mat frame = Noise(101, 61);
    ASSERT_FALSE(rig.Add(frame, cv::Matx33d::eye()));
    auto& e = rig.E();
    EXPECT_EQ(e.m_canvasBounds, (std::vector<int>{0, 50, 0, 30}));
    EXPECT_EQ(e.m_canvasOrigin, cv::Point(1000, 1000));
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 50; ++j)
            ASSERT_EQ(rig.Pixel(j, i).at<cv::Vec3b>(0, 0), frame.at<cv::Vec3b>(2 * i, 2 * j)) << j << "," << i;
    EXPECT_EQ(rig.Pixel(50, 0).at<cv::Vec3b>(0, 0), fixtures::kUnfilledColor);
}

TEST(SyncCanvas, GrowingLeftMovesTheOriginAndKeepsContent) {
    Rig rig(1.0f);
    const cv::Mat first = Noise(200, 100, false, 1);
    rig.Add(first, cv::Matx33d::eye());
    ASSERT_FALSE(rig.Add(Noise(200, 100, false, 2), Translation(-1001, 0)));
    auto& e = rig.E();
    EXPECT_EQ(e.m_canvasOrigin, cv::Point(3000, 1000));
    EXPECT_EQ(e.m_canvas->Cols(), 5000);
    EXPECT_EQ(e.m_canvas->Rows(), 3000);
    cv::Mat kept = e.m_canvas->m_mat(cv::Rect(3000, 1000, 200, 100));
    EXPECT_EQ(cv::norm(kept, first, cv::NORM_INF), 0.0);
    EXPECT_EQ(e.m_canvasBounds, (std::vector<int>{-1001, 200, 0, 100}));
}

// One frame far away needs several steps at once; the painted frame lands
// where its warp puts it, so barcode corners and pixels agree.
TEST(SyncCanvas, FarFrameGrowsBySeveralSteps) {
    Rig rig(1.0f);
    rig.Add(Noise(200, 100, false, 1), cv::Matx33d::eye());
    const cv::Mat far = Noise(200, 100, false, 3);
    ASSERT_FALSE(rig.Add(far, Translation(9000, 4500)));
    auto& e = rig.E();
    EXPECT_EQ(e.m_canvasOrigin, cv::Point(1000, 1000));
    EXPECT_EQ(e.m_canvas->Cols(), 3000 + 4 * 2000);  // right edge 9200 needs 8200 more
    EXPECT_EQ(e.m_canvas->Rows(), 3000 + 2 * 2000);  // bottom edge 4600 needs 2600 more
    cv::Mat painted = e.m_canvas->m_mat(cv::Rect(10000, 5500, 199, 99));
    EXPECT_EQ(cv::norm(painted, far(cv::Rect(0, 0, 199, 99)), cv::NORM_INF), 0.0);
}

TEST(SyncCanvas, FramesPastTheCapOrWithWildWarpsAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        cv::Matx33d warp;
        int code;  // a canvas that cannot grow is a failure of the append; a wild warp is not
    } rows[] = {
        {"past the canvas cap", Translation(400000, 0), -10001},
        {"nan", {1, 0, nan, 0, 1, 0, 0, 0, 1}, 0},
        {"beyond the int range", Translation(1e15, 0), 0},
    };
    for (const Row& r : rows) {
        Rig rig(1.0f);
        rig.Add(Noise(200, 100), cv::Matx33d::eye());
        EXPECT_TRUE(rig.Add(Noise(200, 100, false, 5), r.warp)) << r.name;
        EXPECT_EQ(rig.lastCode, r.code) << r.name;
        auto& e = rig.E();
        EXPECT_EQ(e.m_canvas->Cols(), 3000) << r.name;
        EXPECT_EQ(e.m_canvasBounds, (std::vector<int>{0, 200, 0, 100})) << r.name;
        EXPECT_EQ(e.m_numOfDroppedSyncFrames, 1) << r.name;
        // The run goes on.
        EXPECT_FALSE(rig.Add(Noise(200, 100, false, 6), Translation(100, 0))) << r.name;
        EXPECT_EQ(e.m_numOfDroppedSyncFrames, 0) << r.name;
    }
}

// A canvas at its cap refuses the frame that would grow it with -10001, and
// what was stitched stays: pixels, bounds, barcodes and result. Frames that
// fit are stitched again afterwards.
TEST(SyncCanvas, FrameThatWouldGrowTheCanvasPastItsCapIsRefused) {
    for (bool gray : {false, true}) {
        SCOPED_TRACE(gray ? "grey" : "colour");
        Rig rig(1.0f, gray);
        auto& e = rig.E();
        e.m_maxCanvasBytes = int64_t(3000) * 3000 * (gray ? 1 : 3);  // the canvas as it starts
        rig.Add(Noise(200, 100, gray, 1), cv::Matx33d::eye(), {MakeBarcode("4006381333931", {40, 30, 60, 30})});
        ASSERT_FALSE(rig.Add(Noise(200, 100, gray, 2), Translation(150, 0), {MakeBarcode("ABC123", {40, 30, 60, 30})}));
        ASSERT_EQ(rig.lastCode, 0);
        ASSERT_TRUE(e.BuildResultImage());
        const cv::Mat canvas = e.m_canvas->m_mat.clone(), result = e.m_resultImg->m_mat.clone();
        const std::vector<int> bounds = e.m_canvasBounds;
        const size_t barcodes = e.m_barcodesInCanvas->size();
        // Past the right edge (content x 2000), with a barcode of its own.
        EXPECT_TRUE(rig.Add(Noise(200, 100, gray, 3), Translation(1900, 0), {MakeBarcode("XYZ789", {40, 30, 60, 30})}));
        EXPECT_EQ(rig.lastCode, -10001);
        EXPECT_EQ(e.m_infoOfImgs.size(), 2u);
        EXPECT_EQ(e.m_canvas->m_mat.size(), canvas.size());
        EXPECT_EQ(cv::norm(e.m_canvas->m_mat, canvas, cv::NORM_INF), 0.0);
        EXPECT_EQ(e.m_canvasBounds, bounds);
        EXPECT_EQ(e.m_barcodesInCanvas->size(), barcodes);
        ASSERT_TRUE(e.BuildResultImage());
        EXPECT_EQ(cv::norm(e.m_resultImg->m_mat, result, cv::NORM_INF), 0.0);
        EXPECT_EQ(e.m_MapResult->size(), barcodes);
        // Inside the canvas the run goes on.
        EXPECT_FALSE(rig.Add(Noise(200, 100, gray, 4), Translation(300, 0)));
        EXPECT_EQ(rig.lastCode, 0);
        EXPECT_EQ(e.m_canvasBounds, (std::vector<int>{0, 500, 0, 100}));
    }
}

TEST(SyncCanvas, RedundantFramesAreDropped) {
    struct Row {
        const char* name;
        double dx, dy, deg;
        bool newBarcode, dropped;
    } rows[] = {
        {"still", 0, 0, 0, false, true},
        {"moved 3 px of 100", 2, 2, 0, false, true},
        {"moved 5 px of 100", 5, 0, 0, false, false},
        {"turned 10 deg", 0, 0, 10, false, true},
        {"turned 20 deg", 0, 0, 20, false, false},
        {"half turn", 0, 0, 180, false, true},
        {"still with a new barcode", 0, 0, 0, true, false},
    };
    for (const Row& r : rows) {
        Rig rig(1.0f);
        rig.Add(Noise(200, 100, false, 1), cv::Matx33d::eye());
        std::vector<quenvale::BarcodeInfo> barcodes;
        if (r.newBarcode) barcodes.push_back(MakeBarcode("4006381333931", {40, 30, 60, 30}));
        EXPECT_EQ(rig.Add(Noise(200, 100, false, 2), TurnAndShift({200, 100}, r.deg, r.dx, r.dy), barcodes), r.dropped)
            << r.name;
        EXPECT_EQ(rig.E().m_infoOfImgs.size(), r.dropped ? 1u : 2u) << r.name;
    }
}

// A panorama cut into frames and pasted back through their integer
// translations is the panorama sampled at the canvas scale, exactly.
TEST(SyncCanvas, PanoramaPastedThroughTranslationsIsReproduced) {
    struct Row {
        const char* name;
        float scale;
        bool gray;
    } rows[] = {{"colour at 1", 1.0f, false}, {"colour at 0.5", 0.5f, false}, {"grey at 1", 1.0f, true},
                {"grey at 0.5", 0.5f, true}};
    for (const Row& r : rows) {
        const cv::Mat pano = Noise(1000, 120, r.gray, 11);
        Rig rig(r.scale, r.gray);
        auto& e = rig.E();
        ASSERT_EQ(e.m_canvas->Type(), r.gray ? CV_8UC1 : CV_8UC3) << r.name;
        const int step = 50, w = 200;
        for (int x = 0; x + w <= pano.cols; x += step)
            ASSERT_FALSE(rig.Add(pano(cv::Rect(x, 0, w, pano.rows)).clone(), Translation(x, 0))) << r.name << x;
        // Content pixel (x, y) shows panorama pixel (x / s, y / s); the last
        // column and row of the last frame have no bilinear neighbour.
        const int cw = int(float(pano.cols) * r.scale) - 2, ch = int(float(pano.rows) * r.scale) - 2;
        cv::Mat expected;
        cv::resize(pano, expected, {}, r.scale, r.scale, cv::INTER_NEAREST);
        cv::Mat painted = e.m_canvas->m_mat(cv::Rect(e.m_canvasOrigin.x, e.m_canvasOrigin.y, cw, ch));
        EXPECT_EQ(cv::norm(painted, expected(cv::Rect(0, 0, cw, ch)), cv::NORM_INF), 0.0) << r.name;
        // The result image is the painted part, built when asked for.
        ASSERT_TRUE(e.BuildResultImage()) << r.name;
        EXPECT_EQ(e.m_resultImg->Cols(), int(float(pano.cols) * r.scale)) << r.name;
        EXPECT_EQ(e.m_resultImg->Channels(), r.gray ? 1 : 3) << r.name;
        EXPECT_EQ(cv::norm(e.m_resultImg->m_mat(cv::Rect(0, 0, cw, ch)), expected(cv::Rect(0, 0, cw, ch)), cv::NORM_INF),
                  0.0)
            << r.name;
    }
}

TEST(SyncCanvas, BarcodesAreMappedOnceAndHandedOutRelativeToTheResult) {
    Rig rig(0.5f);
    auto& e = rig.E();
    EXPECT_FALSE(e.BuildResultImage());  // nothing stitched yet
    // One label at reference (300, 40) seen by three frames, one at (700, 50) by one.
    const char* kFirst = "4006381333931";
    const char* kSecond = "0012345678905";
    for (int x : {0, 100, 200}) {
        std::vector<quenvale::BarcodeInfo> barcodes{MakeBarcode(kFirst, {300 - x, 40, 120, 50})};
        ASSERT_FALSE(rig.Add(Noise(400, 200, false, uint64_t(x)), Translation(x, -x / 10), barcodes));
    }
    ASSERT_FALSE(rig.Add(Noise(400, 200, false, 9), Translation(300, 20), {MakeBarcode(kSecond, {400, 30, 120, 50})}));
    ASSERT_EQ(e.m_barcodesInCanvas->size(), 2u);
    ASSERT_TRUE(e.BuildResultImage());
    ASSERT_TRUE(e.BuildResultImage());  // a second call does not shift again
    ASSERT_EQ(e.m_MapResult->size(), 2u);
    const quenvale::MappedBarcode& a = e.m_MapResult.Value()[0];
    EXPECT_STREQ(a.bytes, kFirst);
    // Reference (300, 40) at scale 0.5, relative to the painted minY
    // (-20 * 0.5 = -10) and minX 0.
    EXPECT_EQ(e.m_canvasBounds[2], -10);
    EXPECT_EQ(cv::Point(a.x1, a.y1), cv::Point(150, 20 + 10));
    EXPECT_EQ(cv::Point(a.x3, a.y3), cv::Point(210, 45 + 10));
    // The records own their bytes: they outlive the canvas list.
    e.m_barcodesInCanvas->clear();
    EXPECT_STREQ(e.m_MapResult.Value()[1].bytes, kSecond);
}

TEST(SyncCanvas, ScanPathTurnRule) {
    struct Row {
        const char* name;
        std::vector<cv::Matx33d> warps;
        int turnsAtFrame;  // -1: never
    } rows[] = {
        {"straight", {Translation(0, 0), Translation(100, 0), Translation(200, 0), Translation(300, 0), Translation(400, 0)}, -1},
        {"reversed", {Translation(0, 0), Translation(100, 0), Translation(200, 0), Translation(100, 0), Translation(0, 0)}, -1},
        {"right then down", {Translation(0, 0), Translation(100, 0), Translation(200, 0), Translation(300, 0), Translation(300, 100)}, 4},
        {"54.65 deg", {Translation(0, 0), Translation(100, 0), Translation(200, 0), Translation(300, 141)}, -1},
        {"54.85 deg", {Translation(0, 0), Translation(100, 0), Translation(200, 0), Translation(300, 142)}, 3},
        {"same first centres", {Translation(0, 0), cv::Matx33d(0, -1, 150, 1, 0, -50, 0, 0, 1), Translation(100, 0), Translation(200, 0)}, 3},
    };
    for (const Row& r : rows) {
        Rig rig(1.0f);
        auto& e = rig.E();
        e.m_scanPathMode = true;
        for (size_t i = 0; i < r.warps.size(); ++i) {
            ASSERT_FALSE(rig.Add(Noise(200, 100, false, i), r.warps[i])) << r.name << i;
            EXPECT_EQ(e.m_isScanPathTurned, r.turnsAtFrame >= 0 && int(i) >= r.turnsAtFrame) << r.name << " frame " << i;
        }
    }
}

TEST(SyncCanvas, FunctionalMode1KeepsTwentyFrames) {
    Rig rig(1.0f);
    auto& e = rig.E();
    e.m_functionalMode = 1;
    for (int i = 0; i < 25; ++i) {
        EXPECT_FALSE(rig.Add(Noise(200, 100, false, i), Translation(0, 0))) << i;  // never dropped
        EXPECT_EQ(e.m_infoOfImgs.size(), size_t(std::min(i + 1, 20))) << i;
        EXPECT_EQ(e.m_AllWarpMatsBasedOnFirstImg.size(), e.m_infoOfImgs.size());
        EXPECT_EQ(e.m_warpedImgOutlines.size(), e.m_infoOfImgs.size());
    }
    EXPECT_EQ(e.m_numOfDroppedSyncFrames, 0);
    EXPECT_EQ(e.m_activeImgIndex.size(), 20u);
    EXPECT_EQ(e.m_activeImgIndex.front(), 0);
    EXPECT_EQ(e.m_activeImgIndex.back(), 19);
}

TEST(SyncCanvas, FunctionalMode1SnapsCornersToFrameZero) {
    Rig rig(1.0f);
    auto& e = rig.E();
    e.m_functionalMode = 1;
    rig.Add(Noise(400, 200), cv::Matx33d::eye(), {MakeBarcode("4006381333931", {100, 50, 120, 50})});
    // The same label a little off in frame 1: the listed corners are frame 0's.
    rig.Add(Noise(400, 200, false, 4), Translation(0, 0), {MakeBarcode("4006381333931", {104, 53, 120, 50})});
    ASSERT_TRUE(e.BuildResultImage());
    ASSERT_EQ(e.m_MapResult->size(), 1u);
    EXPECT_EQ(cv::Point(e.m_MapResult.Value()[0].x1, e.m_MapResult.Value()[0].y1), cv::Point(100, 50));
}

}  // namespace
