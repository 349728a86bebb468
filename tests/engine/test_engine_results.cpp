// Results of a threaded run, on segments the tests build by hand: the choice
// of the segments reported after a stop, the blocks of a segment and the
// holds on its tile files, the composed image, the window of the result
// callback, the vote for the current segment, the running state, and the
// callback thread at a segment break.
//
// Threads the tests start run under a watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "qcx_orvex/canvas/BlockImage.h"
#include "qcx_orvex/results/ResultRecords.h"
#include "qcx_orvex/stitch/StitchedImg.h"

using quenvale::BarcodeInfo;
using quenvale::BlockImage;
using quenvale::ImageTile;
using quenvale::OrvexInner;
using quenvale::Ref;
using quenvale::StitchedImg;
using quenvale::TileFileRegistry;

namespace {

// The tests mix this constant with plain pixel numbers. Content boxes such as 6000 x 3200 for 30
// columns by 16 rows are written for tiles of 200 pixels, so another tile size means working those
// numbers out again.
constexpr int kTile = BlockImage::kTileSizeOfSegments;

// A canvas of rows x columns painted tiles, tile (r, c) filled with a value
// of its own, painted over the content box given (content coordinates).
Ref<BlockImage> MakeCanvas(int rows, int columns, cv::Rect content, int tile = kTile, bool grey = false) {
    Ref<BlockImage> canvas(new BlockImage(tile, tile, 0.5f, grey));
    // The grid is extended with columns before rows, while m_blockImgs is indexed row first.
    canvas->ExtendGrid(0, columns, 0, rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            ImageTile& t = canvas->m_blockImgs[size_t(r)][size_t(c)];
            // The tile's number r x columns + c sets its value: in a 2 x 3 grid, tile (1, 1) is
            // number 4 and gets 38. OpenCV saturates to 8 bits, so numbers from 35 up all hold
            // 255.
            t.pixels.m_mat = cv::Mat(tile, tile, grey ? CV_8UC1 : CV_8UC3, cv::Scalar::all(10 + 7 * (r * columns + c)));
            // The pixels are written straight into the grid, so the state flags have to be set by
            // hand as well. The blocks test turns isUntouched back on to get a background block.
            t.isUntouched = false;
            t.isComplete = true;
        }
    }
    canvas->contentMinX = content.x;
    canvas->contentMaxX = content.x + content.width;
    canvas->contentMinY = content.y;
    canvas->contentMaxY = content.y + content.height;
    return canvas;
}

// The corners run clockwise from the top left, the order in which the tests read them back: x1 of
// a result comes from quad[0], y3 from quad[2]. The right and bottom edges are x + width and y +
// height, so {40, 30, 60, 20} ends at (100, 50).
BarcodeInfo MakeBarcode(const std::string& text, cv::Rect at, int confidence = 80) {
    BarcodeInfo b;
    b.text = text;
    b.bytesLength = static_cast<int32_t>(text.size());
    b.confidence = confidence;
    b.quad[0] = at.tl();
    b.quad[1] = {at.x + at.width, at.y};
    b.quad[2] = at.br();
    b.quad[3] = {at.x, at.y + at.height};
    return b;
}

// A segment of `count` frames from `first`, on a one-tile canvas.
Ref<StitchedImg> MakeSegment(int first, int count, Ref<BlockImage> canvas = Ref<BlockImage>()) {
    Ref<StitchedImg> s(new StitchedImg());
    // The indexes have no gaps, which lets the tests expect lastFrameIndex - firstFrameIndex + 1
    // to equal the frame count.
    for (int i = 0; i < count; ++i) s->frameIndexes.push_back(first + i);
    s->stitchedBlockImg = canvas ? canvas : MakeCanvas(1, 1, {0, 0, 150, 120});
    // The text carries the first frame index, so segments of one test differ in their barcode even
    // though it sits at the same place in each.
    s->barcodes.push_back(MakeBarcode("S" + std::to_string(first), {40, 30, 60, 20}));
    return s;
}

// An engine whose threaded run has stopped, holding the given segments.
std::unique_ptr<OrvexInner> StoppedEngine(const std::vector<Ref<StitchedImg>>& segments,
                                          const std::string& settings = "{}") {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
    auto engine = std::make_unique<OrvexInner>();
    char message[128] = {};
    // ASSERT_EQ needs a function returning void, so a refused setting is reported here with the
    // engine's message and the test goes on.
    EXPECT_EQ(engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message), 0) << message;
    engine->m_stitchedImgs = segments;
    // State 3 is what lets GetFinalResults answer; with 0 it returns -10208. The callback tests
    // set the state back to 0 before they start their thread.
    engine->m_stopState = 3;
    return engine;
}

// Releases the array when the test's scope ends, also when a failed ASSERT returns early. Calls
// that fail with -10213 or -10208 hand out an array too, with no results in it, so it has to be
// freed as well.
struct ResultsHolder {
    OrvexResultArray* array = nullptr;
    ~ResultsHolder() { quenvale::FreeOrvexResultArray(&array); }
};

// ---- the choice of the segments after a stop ----

struct ChoiceCase {
    const char* name;
    std::vector<int> frameCounts;
    std::string settings;
    std::vector<int> expectedFrameCounts;  // of the results, in order
    // Segments below 10 frames list the first segment's barcode, not one of
    // their own.
    bool shortOnesRepeatTheFirst = false;
};

class FinalSegmentChoice : public testing::TestWithParam<ChoiceCase> {};

// Results are recognised by their frame counts, so a case with dropped segments should give each
// segment a count of its own. The size is asserted before the loop because the loop indexes the
// results by the expected list.
TEST_P(FinalSegmentChoice, ReportsEverySegmentWithSomethingOfItsOwn) {
    const ChoiceCase& c = GetParam();
    std::vector<Ref<StitchedImg>> segments;
    int first = 0;
    for (int n : c.frameCounts) {
        segments.push_back(MakeSegment(first, n));
        // With {12, 9, 4, 15} the segments of 9 and 4 frames take over the barcode of the first
        // and have nothing of their own left, so only 12 and 15 are reported. With {9, 3, 4} the
        // first is short too, but it merely gets its own list again and is kept.
        if (c.shortOnesRepeatTheFirst && n < 10) segments.back()->barcodes = segments.front()->barcodes;
        first += n;
    }
    auto engine = StoppedEngine(segments, c.settings);
    ResultsHolder results;
    ASSERT_EQ(engine->GetFinalResults(&results.array), 0);
    ASSERT_EQ(results.array->resultsCount, static_cast<int>(c.expectedFrameCounts.size()));
    for (size_t i = 0; i < c.expectedFrameCounts.size(); ++i) {
        const OrvexResult* r = results.array->results[i];
        EXPECT_EQ(r->frameCount, c.expectedFrameCounts[i]) << i;
        EXPECT_EQ(r->lastFrameIndex - r->firstFrameIndex + 1, r->frameCount);
    }
}

// Each case's name becomes the suffix of a test name, so it must be unique and made of letters and
// digits. The last two cases show the settings that limit the answer to the first segment, however
// long the later ones are.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinalSegmentChoice,
    testing::Values(ChoiceCase{"ShortOnesWithBarcodesOfTheirOwn", {25, 20, 14, 9}, "{}", {25, 20, 14, 9}},
                    ChoiceCase{"ShortRepeatsOfAKeptOneAreDropped", {12, 9, 4, 15}, "{}", {12, 15}, true},
                    ChoiceCase{"ShortRepeatsOnlyTheFirstIsKept", {9, 3, 4}, "{}", {9}, true},
                    ChoiceCase{"LeadOfTen", {30, 40}, "{}", {30, 40}},
                    ChoiceCase{"ASecondShelfMuchShorterIsKept", {50, 30}, "{}", {50, 30}},
                    ChoiceCase{"NoSegmentationOneResult", {20, 18, 19}, "{\"IfAllowImgSegmentation\":0}", {20}},
                    ChoiceCase{"FunctionalModeOneSegmentZero", {8, 30}, "{\"FunctionalMode\":1}", {8}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// The three error codes also fix the order of the checks. The engine has no segments throughout,
// yet once the state is 0 the answer is -10208 and not -10213. A null argument gives -10203
// although the other two conditions hold as well.
TEST(FinalResults, BeforeAStopAndWithoutSegments) {
    auto engine = StoppedEngine({});
    ResultsHolder none;
    EXPECT_EQ(engine->GetFinalResults(&none.array), -10213);
    ASSERT_NE(none.array, nullptr);
    EXPECT_EQ(none.array->resultsCount, 0);
    engine->m_stopState = 0;
    ResultsHolder early;
    EXPECT_EQ(engine->GetFinalResults(&early.array), -10208);
    EXPECT_EQ(early.array->resultsCount, 0);
    EXPECT_EQ(engine->GetFinalResults(nullptr), -10203);
}

TEST(FinalResults, CornersAreRelativeToTheComposedImageExceptInFunctionalModeOne) {
    for (int mode : {0, 1}) {
        Ref<StitchedImg> s = MakeSegment(0, 12, MakeCanvas(2, 3, {-30, -20, 500, 300}));
        // The origin moves only the content edges: left is -30 + 200 = 170, right 470 + 200 = 670,
        // top -20 + 200 = 180 and bottom 280 + 200 = 480.
        s->stitchedBlockImg->originX = 200;
        s->stitchedBlockImg->originY = 200;
        auto engine = StoppedEngine({s}, "{\"FunctionalMode\":" + std::to_string(mode) + "}");
        ResultsHolder results;
        ASSERT_EQ(engine->GetFinalResults(&results.array), 0);
        const OrvexResult* r = results.array->results[0];
        EXPECT_EQ(r->contentLeft, 170);
        EXPECT_EQ(r->contentRight, 670);
        EXPECT_EQ(r->contentTop, 180);
        EXPECT_EQ(r->contentBottom, 480);
        ASSERT_EQ(r->barcodeCount, 1);
        // The label's corner is at (40, 30) and the content box starts at (-30, -20), so relative
        // to the composed image it is (70, 50). Mode 1 leaves the segment's own coordinates.
        EXPECT_EQ(r->barcodes[0]->x1, mode == 0 ? 70 : 40) << mode;
        EXPECT_EQ(r->barcodes[0]->y1, mode == 0 ? 50 : 30) << mode;
        EXPECT_STREQ(r->barcodes[0]->text, "S0");
    }
}

TEST(FinalResults, AtAResultScaleBelowThePreviewTheBlocksAndCornersAreScaled) {
    Ref<StitchedImg> s = MakeSegment(0, 12, MakeCanvas(2, 2, {0, 0, 400, 300}));
    auto engine = StoppedEngine({s}, "{\"PreviewImgScaleRatio\":0.5,\"ResultImgScaleRatio\":0.25}");
    // No run takes place, so these fields are written directly. The blocks then shrink by 0.25 /
    // 0.5 = 0.5: the content goes from 400 x 300 to 200 x 150, x1 from 40 to 20 and y3 from 50 to
    // 25.
    engine->m_previewImgScaleRatio = 0.5f;
    engine->m_isFinalPassDone = true;
    ResultsHolder results;
    ASSERT_EQ(engine->GetFinalResults(&results.array), 0);
    const OrvexResult* r = results.array->results[0];
    ASSERT_EQ(r->blockCount, 4);
    EXPECT_EQ(r->blocks[0]->width, kTile / 2);
    EXPECT_EQ(r->contentRight, 200);
    EXPECT_EQ(r->contentBottom, 150);
    EXPECT_EQ(r->barcodes[0]->x1, 20);
    EXPECT_EQ(r->barcodes[0]->y3, 25);
}

TEST(FinalResults, DuplicatesAreRemovedUnlessTheyMayExist) {
    for (int duplicates : {0, 1}) {
        Ref<StitchedImg> s = MakeSegment(0, 12);
        // The best confidence, 7, stands in the middle, so keeping simply the first or the last of
        // the three would fail the test.
        s->barcodes = {MakeBarcode("TWIN", {10, 10, 40, 20}, 5), MakeBarcode("TWIN", {10, 10, 40, 20}, 7),
                       MakeBarcode("TWIN", {10, 10, 40, 20}, 6)};
        auto engine = StoppedEngine({s}, "{\"IfExistDuplicateCode\":" + std::to_string(duplicates) + "}");
        ResultsHolder results;
        ASSERT_EQ(engine->GetFinalResults(&results.array), 0);
        const OrvexResult* r = results.array->results[0];
        ASSERT_EQ(r->barcodeCount, duplicates ? 3 : 1);
        if (!duplicates) {
            EXPECT_EQ(r->barcodes[0]->confidence, 7);
        }
    }
}

TEST(FinalResults, ASegmentWithoutACanvasIsSkipped) {
    Ref<StitchedImg> bare = MakeSegment(0, 20);
    // Only the canvas is taken away; frames and barcode stay. The surviving result must therefore
    // start at frame 20, which shows that the bare segment was passed over without failing the
    // call.
    bare->stitchedBlockImg.Clear();
    auto engine = StoppedEngine({bare, MakeSegment(20, 18)});
    ResultsHolder results;
    ASSERT_EQ(engine->GetFinalResults(&results.array), 0);
    ASSERT_EQ(results.array->resultsCount, 1);
    EXPECT_EQ(results.array->results[0]->firstFrameIndex, 20);
}

// ---- blocks, tile-file holds and the composed image ----

class TileFolder : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        folder = testing::TempDir() + "orvex_results_" + std::to_string(::getpid()) + "/";
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string folder;
};

TEST_F(TileFolder, BlocksFollowTheBlockRuleAndHoldTheirTileFilesUntilReleased) {
    Ref<BlockImage> canvas = MakeCanvas(2, 3, {10, 5, 580, 390});
    canvas->tileFolder = folder;
    // Tile (row 1, column 1) goes to disk; tile (row 0, column 2) was never painted.
    ImageTile& saved = canvas->m_blockImgs[1][1];
    ASSERT_TRUE(quenvale::WriteNewTileFile(saved.pixels.m_mat, folder, 0, canvas->savedTileCounter, saved.filePath));
    // The hold can only be taken after the write, which fills in filePath. This is the first
    // holder; FillResultBlocks adds the result's, making 2. Reloading the tile gives up the
    // canvas's hold and freeing the result gives up the last.
    saved.fileHold.Reset(saved.filePath);
    saved.isSaved = true;
    // Without its pixels the tile exists only on disk, so its block can carry nothing but the
    // path.
    saved.pixels = quenvale::QVMatrix();
    ImageTile& untouched = canvas->m_blockImgs[0][2];
    untouched.pixels = quenvale::QVMatrix();
    untouched.isUntouched = true;
    // A copy, so that the checks after the reload and after the release depend neither on the
    // tile's string nor on the result's.
    const std::string path = saved.filePath;

    OrvexResult* result = quenvale::NewEmptyOrvexResult();
    quenvale::FillResultBlocks(*canvas.Get(), false, result);
    ASSERT_EQ(result->blockCount, 6);
    // Column by column: block c x rows + r.
    for (int k = 0; k < 6; ++k) {
        // With two rows, k = 3 is column 1, row 1, the tile on disk, and k = 4 is column 2, row 0,
        // the unpainted one.
        EXPECT_EQ(result->blockInfos[k]->column, k / 2);
        EXPECT_EQ(result->blockInfos[k]->row, k % 2);
    }
    const QVBitmap* onDisk = result->blocks[1 * 2 + 1];
    EXPECT_EQ(onDisk->dataSize, 0);
    EXPECT_TRUE(onDisk->pixels == nullptr);  // a packed field: compared, not bound
    EXPECT_EQ(std::string(result->blockInfos[3]->savedFilePath), path);
    // The opposite of the tile on disk: an unpainted tile comes with a full tile of background
    // pixels and an empty path.
    const QVBitmap* background = result->blocks[2 * 2 + 0];
    ASSERT_EQ(background->width, kTile);
    EXPECT_EQ(background->pixels[0], 237);
    EXPECT_EQ(background->pixels[1], 233);
    EXPECT_EQ(background->bitsPerPixel, 24);
    EXPECT_EQ(std::string(result->blockInfos[4]->savedFilePath), "");
    EXPECT_EQ(TileFileRegistry::Instance().HolderCount(path), 2);

    // The stitchers read the tile back: the file stays for the result.
    ASSERT_EQ(canvas->ReloadTile(1, 1), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(TileFileRegistry::Instance().HolderCount(path), 1);

    // The composed image is the assembled grid cut to the content box.
    const cv::Mat expected = [&] {
        std::unique_ptr<quenvale::QVMatrix> grid(canvas->AssembleImage());
        return grid->m_mat(cv::Rect(10, 5, 580, 390)).clone();
    }();
    QVBitmap* image = nullptr;
    // Block 3 of the result still has no pixels, although the canvas has its own back in memory.
    // The image can match only if that tile is read from the file the result keeps alive.
    ASSERT_EQ(quenvale::ComposeResultImage(result, &image), 0);
    ASSERT_EQ(image->width, 580);
    ASSERT_EQ(image->height, 390);
    // The row stride is taken from the data size and not from width x 3, so padding at the end of
    // the rows would not upset the comparison.
    const cv::Mat composed(image->height, image->width, CV_8UC3, image->pixels,
                           static_cast<size_t>(image->dataSize / image->height));
    EXPECT_EQ(cv::norm(composed, expected, cv::NORM_INF), 0.0);
    quenvale::FreeQVBitmapRecord(&image);

    quenvale::FreeOrvexResult(&result);
    EXPECT_EQ(TileFileRegistry::Instance().HolderCount(path), 0);
}

// ---- the window of the result callback ----

TEST(CropAroundFrame, ElevenBySevenTilesAroundTheNewestFrameShiftedInwardAtTheEdges) {
    // PreviewImgCoverage 3, 1280 x 720 frames at preview 0.5: a window of
    // 1920 x 1080 pixels, half extents of 5 columns and 3 rows.
    const int w = static_cast<int>(static_cast<float>(3 * 1280) * 0.5f);
    const int h = static_cast<int>(static_cast<float>(3 * 720) * 0.5f);
    struct Case {
        const char* name;
        cv::Point centreTile;
        int left, right, top, bottom;
    };
    // Half the window is 960 x 540 pixels, or 4.8 x 2.7 tiles, counted as 5 and 3. Around tile (1,
    // 1) the columns would be -4 to 6 and become 0 to 10. Around (29, 14) columns 24 to 34 become
    // 19 to 29 and rows 11 to 17 become 9 to 15, so the window keeps its size.
    const Case cases[] = {
        {"Inside", {15, 8}, 10, 20, 5, 11},
        {"LeftTopEdge", {1, 1}, 0, 10, 0, 6},
        {"RightBottomEdge", {29, 14}, 19, 29, 9, 15},
    };
    for (const Case& c : cases) {
        Ref<StitchedImg> s = MakeSegment(0, 30, MakeCanvas(16, 30, {0, 0, 6000, 3200}, kTile));
        // The newest frame's outline: a small square in the centre tile.
        const int x = c.centreTile.x * kTile + 80, y = c.centreTile.y * kTile + 80;
        s->vertices.push_back({29, quenvale::QV_Quad(x, y, x + 40, y, x + 40, y + 40, x, y + 40)});
        // EDGE starts 5 pixels left of the window and ends 25 pixels inside it, so only its left
        // corners are out.
        s->barcodes = {MakeBarcode("IN", {x, y, 30, 10}), MakeBarcode("EDGE", {c.left * kTile - 5, y, 30, 10})};
        StitchedImg crop;
        quenvale::CropStitchedImgAroundFrame(*s.Get(), crop, w, h, -1);
        ASSERT_TRUE(crop.stitchedBlockImg) << c.name;
        const BlockImage& g = *crop.stitchedBlockImg.Get();
        EXPECT_EQ(g.GetColumnCount(), c.right - c.left + 1) << c.name;
        EXPECT_EQ(g.RowCount(), c.bottom - c.top + 1) << c.name;
        // Its first tile is the window's top-left tile.
        EXPECT_EQ(g.m_blockImgs[0][0].pixels.m_mat.at<cv::Vec3b>(0, 0)[0],
                  cv::saturate_cast<uchar>(10 + 7 * (c.top * 30 + c.left)))
            << c.name;
        // A barcode with one corner outside the window is left out; the
        // one inside is moved into the window's grid.
        bool haveIn = false, haveEdge = false;
        for (const BarcodeInfo& b : crop.barcodes) {
            // The flags catch a label that is missing altogether; the position checks alone would
            // pass on an empty list.
            haveIn = haveIn || b.text == "IN";
            haveEdge = haveEdge || b.text == "EDGE";
            if (b.text == "IN") {
                // Adding the crop's origin gives the position in window pixels. In the first case
                // x is 15 x 200 + 80 = 3080 and the window starts at 2000, so 1080 is expected.
                EXPECT_EQ(b.quad[0].x + g.originX, x - c.left * kTile) << c.name;
                EXPECT_EQ(b.quad[0].y + g.originY, y - c.top * kTile) << c.name;
            }
        }
        EXPECT_TRUE(haveIn) << c.name;
        EXPECT_FALSE(haveEdge) << c.name;
        // Only the image and the barcodes are cut; the frame list stays that of the whole segment.
        EXPECT_EQ(crop.frameIndexes, s->frameIndexes);
    }
}

TEST(CropAroundFrame, TheWindowGrowsToHoldTheWholeOutline) {
    Ref<StitchedImg> s = MakeSegment(0, 5, MakeCanvas(10, 30, {0, 0, 6000, 2000}, kTile));
    // An outline from tile column 3 to column 20 around a centre in column 11.
    s->vertices.push_back({4, quenvale::QV_Quad(3 * kTile + 10, 900, 20 * kTile + 10, 900, 20 * kTile + 10, 1100,
                                                3 * kTile + 10, 1100)});
    StitchedImg crop;
    quenvale::CropStitchedImgAroundFrame(*s.Get(), crop, 1920, 1080, -1);
    // The plain window would be columns 6 to 16. The outline needs columns 3 to 20, and 20 - 3 + 1
    // = 18.
    EXPECT_EQ(crop.stitchedBlockImg->GetColumnCount(), 18);
}

// ---- the vote for the current segment ----

struct VoteCase {
    const char* name;
    std::vector<int> votes;
    std::vector<std::vector<int>> reported;  // {first frame, frame count}
    int expected;
};

class SegmentVote : public testing::TestWithParam<VoteCase> {};

// The caller has to hold the segments' mutex. It is a plain std::mutex, so
// FindCurrentSegmentByVote must not lock it again. The expected value is a position in
// m_stitchedImgs, or -1 without votes.
TEST_P(SegmentVote, ChoosesTheSegmentOfTheRecentWork) {
    const VoteCase& c = GetParam();
    // Segments from frames 0 (20 frames), 20 (30 frames) and 50 (12 frames).
    auto engine = StoppedEngine({MakeSegment(0, 20), MakeSegment(20, 30), MakeSegment(50, 12)});
    engine->m_recentStitchedFrames = c.votes;
    engine->m_reportedFrameLists = c.reported;
    std::lock_guard<std::mutex> lock(engine->m_mutexStitchedImgs);
    EXPECT_EQ(engine->FindCurrentSegmentByVote(), c.expected);
}

// Builds n votes for one frame followed by m for another; with m = 0 the second frame plays no
// part.
std::vector<int> Votes(int value, int n, int other, int m) {
    std::vector<int> v(size_t(n), value);
    v.insert(v.end(), size_t(m), other);
    return v;
}

// The last entry of the reported list is the segment on show. Segment 2 has 12 frames: last
// reported with 2 it has grown by 10 and takes over, with 5 it has grown by 7 and segment 1 stays.
// In the last case the frame on show, 100, belongs to no segment, so the winner is taken despite
// the small growth.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentVote,
    testing::Values(VoteCase{"NoVotes", {}, {}, -1},
                    VoteCase{"NineOfFifteenWin", Votes(20, 9, 50, 6), {}, 1},
                    VoteCase{"EightOfFourteenNone", Votes(20, 8, 50, 6), {}, 0},
                    VoteCase{"FrameZeroNeverWins", Votes(0, 15, 20, 0), {{50, 12}}, 2},
                    VoteCase{"NoWinnerTheSegmentShownLast", Votes(20, 8, 50, 6), {{50, 12}}, 2},
                    VoteCase{"WinnerHoldsTheFrameShownLast", Votes(50, 15, 0, 0), {{50, 10}}, 2},
                    VoteCase{"WinnerNeverShown", Votes(50, 15, 0, 0), {{20, 30}}, 2},
                    VoteCase{"WinnerGrownByTen", Votes(50, 15, 0, 0), {{50, 2}, {20, 30}}, 2},
                    VoteCase{"WinnerGrownLittleKeepsTheOneShown", Votes(50, 15, 0, 0), {{50, 5}, {20, 30}}, 1},
                    VoteCase{"ShownSegmentGoneTheWinner", Votes(50, 15, 0, 0), {{50, 5}, {100, 3}}, 2}),
    [](const testing::TestParamInfo<VoteCase>& info) { return std::string(info.param.name); });

// ---- the running state ----

TEST(RunningState, TheMeanSpeedOfTheLastSecond) {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
    OrvexInner engine;
    RunningState state{};
    EXPECT_EQ(engine.GetRunningState(nullptr), -10203);
    ASSERT_EQ(engine.GetRunningState(&state), 0);
    EXPECT_EQ(state.averageSpeed, 0.0f);
    // The newest sample is at 1500, so only those at 900 and 1500 fall within the last 1000
    // milliseconds: (0.6 + 1.0) / 2 = 0.8. The one at 400 is already too old.
    engine.m_speedSamples = {{0, 1, 0.2f}, {400, 2, 0.4f}, {900, 3, 0.6f}, {1500, 4, 1.0f}};
    engine.m_decodedIndexes = {0, 1, 2, 3, 4};
    engine.m_stitchingRate = 7;
    ASSERT_EQ(engine.GetRunningState(&state), 0);
    EXPECT_FLOAT_EQ(state.averageSpeed, 0.8f);
    EXPECT_EQ(state.stitchingRate, 7);
    EXPECT_EQ(state.decodedFrameCount, 5);
}

// ---- the callback thread ----

struct CallbackCounter {
    // Atomic because the engine's callback thread counts while the test's thread may read.
    std::atomic<int> calls{0};
    static void Callback(OrvexResultArray** results, void* self) {
        static_cast<CallbackCounter*>(self)->calls += 1;
        // The callback owns the array it is given and has to free it.
        quenvale::FreeOrvexResultArray(results);
    }
};

// Runs the callback thread on the engine's segments for one update.
void RunOneUpdate(OrvexInner& engine) {
    // The count is set before the thread exists, so the thread finds exactly one update waiting
    // when it starts.
    engine.m_stitchWorkCount = 1;
    engine.m_resultCallbackThread = std::make_unique<std::thread>(&OrvexInner::ResultCallbackThread, &engine);
    // An EXPECT, so that the thread is joined even after a timeout. An ASSERT would return here
    // and leave it running, and destroying a std::thread that is still joinable ends the process.
    EXPECT_TRUE(enginetest::PollUntil([&] { return engine.m_stitchWorkCount.load() == 0; }));
    enginetest::WithWatchdog("callback thread", [&] {
        // The stop state is set before the work count is changed, so the thread finds the stop
        // when that change makes it look again. Joining first could wait forever.
        engine.m_stopState = 2;
        engine.ChangeStitchWorkCount(false);
        engine.m_resultCallbackThread->join();
    });
}

TEST(ResultCallbackThread, ASecondSegmentWithoutSegmentationBreaksWithoutACallback) {
    CallbackCounter counter;
    auto engine = StoppedEngine({MakeSegment(0, 20), MakeSegment(20, 30)}, "{\"IfAllowImgSegmentation\":0}");
    engine->m_stopState = 0;
    ASSERT_EQ(engine->SetResultCallback(&CallbackCounter::Callback, &counter), 0);
    engine->m_isStartedByBuffer = true;
    // The segment from frame 0 counts as the selected one, while all 15 votes go to the segment
    // from frame 20. The update therefore picks a second segment, which the settings forbid; its
    // first frame is still added to the list.
    engine->m_selectedSegmentFrames = {0};
    engine->m_recentStitchedFrames = Votes(20, 15, 0, 0);
    RunOneUpdate(*engine);
    EXPECT_EQ(counter.calls.load(), 0);
    EXPECT_TRUE(engine->IsStitchingBroken());
    EXPECT_EQ(engine->m_selectedSegmentFrames, (std::vector<int>{0, 20}));
    // RunOneUpdate leaves the state at 2. It is reset so that the append is refused because of the
    // break and not because of the stop.
    engine->m_stopState = 0;
    const unsigned char pixel[4] = {};
    EXPECT_EQ(engine->AppendNewFrameByBuffer(pixel, 0), -10215);
    // Puts the engine back to the stopped state before it is destroyed, as no real run stands
    // behind these flags.
    engine->m_stopState = 3;
    engine->m_isStartedByBuffer = false;
}

TEST(ResultCallbackThread, OneUpdateOneCallbackOfTheWindowRelativeToItsImage) {
    struct Capture {
        // Plain integers are enough here: the test reads them only after RunOneUpdate has joined
        // the thread that wrote them.
        int calls = 0;
        // Starts at -1 to tell a callback that never came from one without barcodes.
        int barcodeCount = -1;
        int x1 = 0;
        int blockCount = 0;
        static void Callback(OrvexResultArray** results, void* self) {
            auto* c = static_cast<Capture*>(self);
            c->calls += 1;
            const OrvexResult* r = (*results)->results[0];
            // The values are copied out before the array is freed, since the record is gone after
            // that.
            c->barcodeCount = r->barcodeCount;
            c->x1 = r->barcodeCount > 0 ? r->barcodes[0]->x1 : 0;
            c->blockCount = r->blockCount;
            quenvale::FreeOrvexResultArray(results);
        }
    } capture;
    Ref<StitchedImg> s = MakeSegment(0, 30, MakeCanvas(4, 20, {0, 0, 4000, 800}));
    // The outline's centre, x = 3630, lies in column 18. Columns 13 to 23 would pass the grid's
    // end at 19, so the window moves to columns 9 to 19. The label OLD at x = 100 falls outside
    // it.
    s->vertices.push_back({29, quenvale::QV_Quad(3610, 300, 3650, 300, 3650, 340, 3610, 340)});
    s->barcodes = {MakeBarcode("NEW", {3620, 310, 20, 10}), MakeBarcode("OLD", {100, 310, 20, 10})};
    auto engine = StoppedEngine({s}, "{}");
    engine->m_stopState = 0;
    engine->m_imgWidth = 1280;
    engine->m_imgHeight = 720;
    ASSERT_EQ(engine->SetResultCallback(&Capture::Callback, &capture), 0);
    engine->m_recentStitchedFrames = {0};
    RunOneUpdate(*engine);
    EXPECT_EQ(capture.calls, 1);
    // 11 columns at the grid's right edge, all 4 rows; only the new label.
    EXPECT_EQ(capture.blockCount, 11 * 4);
    EXPECT_EQ(capture.barcodeCount, 1);
    // The window starts at column 9, pixel 1800, so the label at 3620 is reported at 1820.
    EXPECT_EQ(capture.x1, 3620 - 9 * kTile);
    // The entry holds the segment's first frame and its full count of 30, although only a window
    // of the image was sent. The vote compares later growth with this count.
    EXPECT_EQ(engine->m_reportedFrameLists, (std::vector<std::vector<int>>{{0, 30}}));
}

}  // namespace
