// Barcodes mapped onto canvases: each physical barcode listed once, misreads
// removed, patches painted where the canvas is still empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "foundation/FileLogger.h"
#include "foundation/QVArray.h"
#include "foundation/imageio/TileFile.h"
#include "qcx_orvex/canvas/MapBarcode.h"
#include "qcx_orvex/canvas/SampleRange.h"
#include "stitching/CanvasTestSupport.h"

namespace {

using namespace canvastest;
using quenvale::BarcodeInfo;
using quenvale::BarcodeSource;
using quenvale::ImageTile;
using quenvale::InfoOfImg;
using quenvale::QVArray;

BarcodeInfo MakeBarcode(const std::string& text, cv::Rect box, int confidence, int frame) {
    BarcodeInfo b;
    b.text = text;
    b.bytesLength = int(text.size());
    b.format = 1;
    if (!text.empty()) {
        auto* bytes = new QVArray<unsigned char>(int(text.size()) + 1);
        std::copy(text.begin(), text.end(), bytes->Data());
        b.bytes.Reset(bytes);
    }
    b.confidence = b.secondConfidence = confidence;
    b.frameIndex = frame;
    b.quad[0] = box.tl();
    b.quad[1] = {box.x + box.width, box.y};
    b.quad[2] = box.br();
    b.quad[3] = {box.x, box.y + box.height};
    return b;
}

// One barcode seen in one frame (feature coordinates = frame pixels).
struct Sighting {
    std::string text;  // empty: a zone without a value
    int x, y, confidence, frame;
};

// `count` sightings of one value with quads jittered by up to 2 pixels and
// confidences between 50 and 70.
std::vector<Sighting> Seen(const std::string& text, int x, int y, int firstFrame, int count) {
    std::vector<Sighting> out;
    for (int k = 0; k < count; ++k)
        out.push_back({text, x + (k * 7) % 5 - 2, y + (k * 3) % 5 - 2, 50 + (k * 13) % 21, firstFrame + k});
    return out;
}

std::vector<Sighting> Join(std::vector<Sighting> a, const std::vector<Sighting>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct DedupCase {
    const char* name;
    bool dupAllowed;
    std::vector<Sighting> sightings;  // in frame order, one frame each
    std::vector<std::string> listed;  // sorted
};

class Dedup : public ::testing::TestWithParam<DedupCase> {};

TEST_P(Dedup, ListsEachBarcodeOnce) {
    const DedupCase& c = GetParam();
    // A fully painted synchronous canvas; the painted box is all of it.
    const QVMatrix canvas(1200, 1200, CV_8UC1, cv::Scalar(90));
    const int painted[4] = {0, 1200, 0, 1200};
    const QVMatrix identity(cv::Mat::eye(3, 3, CV_64F));
    std::vector<BarcodeInfo> list;
    for (const Sighting& s : c.sightings) {
        InfoOfImg frame;
        BarcodeInfo b = MakeBarcode(s.text, {s.x, s.y, 120, 50}, s.confidence, s.frame);
        (s.text.empty() ? frame.m_failedBarcodes : frame.m_successBarcodes).push_back(b);
        bool added = false;
        quenvale::MapBarcode(frame, list, identity, 0, 0, 1.0f, canvas, painted, added, c.dupAllowed, 0, true);
    }
    std::vector<std::string> texts;
    for (const auto& b : list) texts.push_back(b.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, c.listed);
}

const std::vector<Sighting> kSeen5 = Seen("4006381333931", 300, 300, 0, 5);
const std::vector<Sighting> kSeen30 = Seen("4006381333931", 300, 300, 0, 30);

INSTANTIATE_TEST_SUITE_P(
    Table, Dedup,
    ::testing::Values(
        DedupCase{"fiveFramesDupAllowed", true, kSeen5, {"4006381333931"}},
        DedupCase{"fiveFramesNoDup", false, kSeen5, {"4006381333931"}},
        DedupCase{"thirtyFramesDupAllowed", true, kSeen30, {"4006381333931"}},
        DedupCase{"thirtyFramesNoDup", false, kSeen30, {"4006381333931"}},
        DedupCase{"overlappingMisreadOfLowerConfidence", true,
                  Join(kSeen5, {{"4006381333948", 301, 299, 20, 5}}), {"4006381333931"}},
        DedupCase{"misreadFirstClearlyBeaten", true,
                  Join({{"4006381333948", 301, 299, 20, 0}}, Seen("4006381333931", 300, 300, 1, 4)),
                  {"4006381333931"}},
        DedupCase{"longerValueWins", true, {{"12345", 300, 300, 90, 0}, {"1234567", 302, 301, 10, 1}}, {"1234567"}},
        DedupCase{"shorterValueLoses", true, {{"1234567", 300, 300, 10, 0}, {"12345", 302, 301, 90, 1}}, {"1234567"}},
        DedupCase{"sameValueFarApartDupAllowed", true,
                  Join(Seen("4006381333931", 100, 100, 0, 5), Seen("4006381333931", 800, 700, 20, 5)),
                  {"4006381333931", "4006381333931"}},
        DedupCase{"sameValueFarApartNoDup", false,
                  Join(Seen("4006381333931", 100, 100, 0, 5), Seen("4006381333931", 800, 700, 20, 5)),
                  {"4006381333931"}},
        // 125 pixels to the right: no overlap, but centres closer than
        // sqrt(3 x area) count as a repeat once more than 10 frames apart.
        DedupCase{"nearbyRepeatFarLaterDropped", true, Join(kSeen5, {{"4006381333931", 425, 300, 60, 20}}),
                  {"4006381333931"}},
        DedupCase{"nearbyWithinTenFramesListedTwice", true, Join(kSeen5, {{"4006381333931", 425, 300, 60, 8}}),
                  {"4006381333931", "4006381333931"}},
        DedupCase{"zoneNeverListed", true, Join({{"", 300, 300, 0, 0}}, kSeen5), {"4006381333931"}},
        DedupCase{"noDupButOutsidePaintedBoxIsListed", false,
                  {{"4006381333931", 300, 300, 60, 0}, {"4006381333931", 1300, 300, 60, 1}},
                  {"4006381333931", "4006381333931"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MapBarcode, RepeatKeepsTheBestConfidence) {
    const QVMatrix canvas(800, 800, CV_8UC1, cv::Scalar(90));
    const int painted[4] = {0, 800, 0, 800};
    const QVMatrix identity(cv::Mat::eye(3, 3, CV_64F));
    std::vector<BarcodeInfo> list;
    const int confidences[] = {40, 55, 48};
    for (int k = 0; k < 3; ++k) {
        InfoOfImg frame;
        frame.m_successBarcodes.push_back(MakeBarcode("ABC", {100, 100, 80, 40}, confidences[k], k));
        bool added = false;
        quenvale::MapBarcode(frame, list, identity, 0, 0, 1.0f, canvas, painted, added, true, 0, true);
        EXPECT_EQ(added, k == 0);
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].confidence, 40);
    EXPECT_EQ(list[0].secondConfidence, 55);
    EXPECT_EQ(list[0].correspondenceScore, -1.0);  // copies start with the defaults
}

TEST(MapBarcode, MapsThroughWarpScaleAndFrameScale) {
    const QVMatrix canvas(800, 800, CV_8UC1, cv::Scalar(90));
    const int painted[4] = {0, 800, 0, 800};
    const QVMatrix warp(cv::Mat(fixtures::Translation(100, 40)));
    InfoOfImg frame;
    frame.m_scale = 2;  // feature coordinates are half the frame pixels
    frame.m_successBarcodes.push_back(MakeBarcode("X1", {10, 20, 30, 10}, 50, 0));
    std::vector<BarcodeInfo> list;
    bool added = false;
    quenvale::MapBarcode(frame, list, warp, 0, 0, 0.5f, canvas, painted, added, true, 0, true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].quad[0], cv::Point((20 + 100) / 2, (40 + 40) / 2));
    EXPECT_EQ(list[0].quad[2], cv::Point((80 + 100) / 2, (60 + 40) / 2));
}

// A barcode's place in the final result comes from its sighting: carried
// from canvas to canvas the quad changes and the sighting does not; taking a
// better-placed barcode's quad takes that one's sighting with it.
TEST(MapBarcode, TheSightingGoesWithTheQuad) {
    const QVMatrix canvas(800, 800, CV_8UC1, cv::Scalar(90));
    const int painted[4] = {0, 800, 0, 800};
    const QVMatrix warp(cv::Mat(fixtures::Translation(100, 40)));
    InfoOfImg frame;
    BarcodeInfo read = MakeBarcode("X1", {10, 20, 30, 10}, 50, 3);
    read.sightingFrameIndex = 3;
    for (int k = 0; k < 4; ++k) read.sightingQuad[k] = cv::Point2f(read.quad[k]) + cv::Point2f(0.25f, -0.5f);
    frame.m_successBarcodes.push_back(read);
    std::vector<BarcodeInfo> list;
    bool added = false;
    quenvale::MapBarcode(frame, list, warp, 0, 0, 0.5f, canvas, painted, added, true, 0, true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].quad[0], cv::Point(55, 30));
    EXPECT_EQ(list[0].sightingFrameIndex, 3);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(list[0].sightingQuad[k], read.sightingQuad[k]) << k;

    // A longer value over a listed one that was seen in a better position:
    // it takes that one's place, and so that one's sighting.
    BarcodeInfo listed = list[0];
    listed.hasCorrespondenceGroup = true;
    listed.correspondenceScore = 80;
    listed.correspondenceFrameIndex = 5;
    BarcodeInfo longer = MakeBarcode("X1234", {52, 28, 20, 8}, 50, 9);
    longer.sightingFrameIndex = 9;
    longer.correspondenceScore = 10;
    longer.correspondenceFrameIndex = 5;
    std::vector<BarcodeInfo> destination{listed}, fresh{longer};
    quenvale::ResolveBarcodeConflicts(fresh, destination, true, 0);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(destination.empty());
    EXPECT_EQ(fresh[0].quad[0], listed.quad[0]);
    EXPECT_EQ(fresh[0].sightingFrameIndex, 3);
    EXPECT_EQ(fresh[0].sightingQuad[2], read.sightingQuad[2]);
}

TEST(MapBarcode, UnpaintedCanvasIsTouched) {
    QVMatrix canvas(800, 800, CV_8UC1, cv::Scalar(90));
    canvas.m_mat(cv::Rect(400, 0, 400, 800)).setTo(fixtures::kUnfilledGray);
    const int painted[4] = {0, 800, 0, 800};
    const QVMatrix identity(cv::Mat::eye(3, 3, CV_64F));
    InfoOfImg frame;
    frame.m_successBarcodes.push_back(MakeBarcode("X1", {350, 100, 100, 40}, 50, 0));
    std::vector<BarcodeInfo> list;
    bool added = false;
    EXPECT_TRUE(quenvale::MapBarcode(frame, list, identity, 0, 0, 1.0f, canvas, painted, added, true, 0, true));
    // In functional mode 1 only the painted box counts.
    EXPECT_FALSE(quenvale::MapBarcode(frame, list, identity, 0, 0, 1.0f, canvas, painted, added, true, 1, true));
}

// A destination canvas painted over x 0..599, y 0..399 (complete tiles) with
// two untouched columns of tiles to the right.
struct PatchScene {
    cv::Mat first = fixtures::MakeNoisePanorama(600, 400, false, 31);
    cv::Mat second = fixtures::MakeNoisePanorama(1000, 401, false, 32);
    BlockImage canvas{200, 200, 1.0f, false};
    int painted[4] = {0, 600, 0, 400};
    PatchScene() {
        canvas.PasteImage(QVMatrix(first), MappingFor(cv::Matx33d::eye()), false);
        canvas.ExtendGrid(0, 2, 0, 0);
    }
    bool Map(const std::string& text, cv::Rect box, std::vector<BarcodeInfo>& list) {
        return MapFrom(second, cv::Matx33d::eye(), text, box, list);
    }
    // The barcode of `image` (frame pixels) mapped by `warp` (frame to canvas).
    bool MapFrom(const cv::Mat& image, const cv::Matx33d& warp, const std::string& text, cv::Rect box,
                 std::vector<BarcodeInfo>& list) {
        BarcodeSource source;
        source.m_decodedBarcodes.push_back(MakeBarcode(text, box, 60, 1));
        source.m_image.Reset(new QVMatrix(image.clone()));
        const QVMatrix warpMat{cv::Mat(warp)};
        bool added = false;
        return quenvale::MapBarcode(source, list, warpMat, 0, 0, 1.0f, nullptr, canvas, painted, added, true, 0, false,
                                    true, 0, 0);
    }
    cv::Vec3b At(int x, int y) {
        return canvas.m_blockImgs[y / 200][x / 200].pixels.m_mat.at<cv::Vec3b>(y % 200, x % 200);
    }
};

TEST(MapBarcode, PatchPaintsBarcodeOnUntouchedTiles) {
    PatchScene scene;
    std::vector<BarcodeInfo> list;
    EXPECT_TRUE(scene.Map("P1", {550, 100, 100, 50}, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(scene.canvas.m_blockImgs[0][3].isUntouched);
    EXPECT_EQ(scene.At(620, 120), scene.second.at<cv::Vec3b>(120, 620));
    EXPECT_EQ(scene.At(560, 120), scene.second.at<cv::Vec3b>(120, 560));  // painted or not
    EXPECT_EQ(scene.At(660, 120), fixtures::kUnfilledColor);              // outside the quad
    // Wholly on the painted part: nothing is painted.
    EXPECT_FALSE(scene.Map("P2", {100, 100, 100, 50}, list));
    EXPECT_EQ(scene.At(120, 120), scene.first.at<cv::Vec3b>(120, 120));
}

TEST(MapBarcode, SavedTilesAreReadBackAndWrittenAgain) {
    ScratchFolder dir("mapbarcode");
    PatchScene scene;
    // Offload tile (0, 2) by hand: it is where the patch lands.
    ImageTile& tile = scene.canvas.m_blockImgs[0][2];
    const std::string path = dir.Folder() + "0-0.bmp";
    ASSERT_TRUE(tile.SaveAsBmp(path));
    tile.filePath = path;
    tile.fileHold.Reset(path);
    tile.isSaved = true;
    tile.isComplete = false;
    tile.pixels.m_mat.release();
    std::vector<BarcodeInfo> list;
    EXPECT_TRUE(scene.Map("P1", {550, 100, 100, 50}, list));
    // Written back before the resolution, with the patch in it.
    ASSERT_TRUE(tile.isSaved);
    cv::Mat back;
    ASSERT_EQ(quenvale::ReadTileBmp(tile.filePath.c_str(), back), 0);
    EXPECT_EQ(back.at<cv::Vec3b>(120, 560 - 400), scene.second.at<cv::Vec3b>(120, 560));
    // A saved tile whose file is gone: its patch pixels are skipped.
    const std::string written = tile.filePath;
    std::filesystem::remove(written);
    EXPECT_TRUE(scene.Map("P3", {560, 160, 80, 30}, list));
    EXPECT_TRUE(tile.isSaved);
    EXPECT_FALSE(std::filesystem::exists(written));
}

// A barcode cut by the frame's left edge, placed so that canvas column 600
// (the first untouched one) maps 0.4 pixels left of the frame. A dark first
// frame column beside bright ones: a sample that reached past the edge would
// extrapolate below 0 and paint the pixel black. It stays the background, and
// the patch holds no black pixel.
TEST(MapBarcode, PatchNeverSamplesPastTheFrameEdge) {
    PatchScene scene;
    cv::Mat frame(400, 300, CV_8UC3, cv::Scalar::all(200));
    frame.col(0).setTo(cv::Scalar::all(20));
    cv::Matx33d warp = cv::Matx33d::eye();
    warp(0, 2) = 600.4;
    std::vector<BarcodeInfo> list;
    EXPECT_TRUE(scene.MapFrom(frame, warp, "E1", {-50, 100, 100, 50}, list));
    for (int y = 105; y < 145; ++y) {
        EXPECT_EQ(scene.At(600, y), fixtures::kUnfilledColor) << "row " << y;
        for (int x = 601; x < 645; ++x) ASSERT_NE(scene.At(x, y), cv::Vec3b(0, 0, 0)) << x << ", " << y;
    }
    EXPECT_EQ(scene.At(602, 120), cv::Vec3b(200, 200, 200));
}

// A patch whose source is black where the barcode's bars are: the note goes
// to the file logger when it is on, never to standard output or error.
TEST(MapBarcode, BlackPatchSampleIsNotedInTheLogOnly) {
    ScratchFolder dir("blacknote");
    const std::string log = dir.Folder() + "log.txt";
    quenvale::FileLogger::Instance().Configure(log, 9, quenvale::FileLogger::kFileOutput);
    PatchScene scene;
    const cv::Mat black(401, 1000, CV_8UC3, cv::Scalar::all(0));
    std::vector<BarcodeInfo> list;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(scene.MapFrom(black, cv::Matx33d::eye(), "B1", {550, 100, 100, 50}, list));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    quenvale::FileLogger::Instance().Configure("", 0, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("error 12579"), std::string::npos);
}

// The range test both canvases sample by.
struct RangeCase {
    const char* name;
    double x, y;
    bool inside;
};

class SampleRange : public testing::TestWithParam<RangeCase> {};

TEST_P(SampleRange, FourNeighboursInsideA10By8Source) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(quenvale::HasBilinearNeighbours(c.x, c.y, 10, 8), c.inside);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRange,
    testing::Values(RangeCase{"origin", 0.0, 0.0, true}, RangeCase{"lastCell", 8.99, 6.99, true},
                    RangeCase{"leftOfFirstColumn", -0.4, 3.0, false}, RangeCase{"aboveFirstRow", 3.0, -0.01, false},
                    RangeCase{"onLastColumn", 9.0, 3.0, false}, RangeCase{"onLastRow", 3.0, 7.0, false},
                    RangeCase{"roundsUpOntoLastColumn", 9.0 - 1e-9, 3.0, false},
                    RangeCase{"notANumber", std::nan(""), 3.0, false}, RangeCase{"far", 1e30, -1e30, false}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

}  // namespace
