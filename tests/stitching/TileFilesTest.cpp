// Tile files: format, the offload rule, reading back, shared files and
// folders that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>

#include "foundation/imageio/TileFile.h"
#include "stitching/CanvasTestSupport.h"

namespace {

using namespace canvastest;
using quenvale::ImageTile;
namespace fs = std::filesystem;

// A colour canvas of columns x rows complete tiles holding noise.
std::unique_ptr<BlockImage> CompleteCanvas(int columns, int rows, float scale, const std::string& folder,
                                           uint64_t seed = 1) {
    // The tiles are written directly rather than pasted, so the flags SaveCompletedTiles depends
    // on have to be set by hand below. The canvas gets no blockId or content bounds here; tests
    // that need them set them afterwards.
    auto canvas = std::make_unique<BlockImage>(200, 200, scale, false);
    canvas->tileFolder = folder;
    canvas->ExtendGrid(0, columns, 0, rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            ImageTile& t = canvas->m_blockImgs[r][c];
            // Each tile gets its own seed, so a tile read back into the wrong place shows up as a
            // difference. For 8 columns, tile (1, 1) uses seed + 9.
            t.pixels.m_mat = fixtures::MakeNoisePanorama(200, 200, false, seed + uint64_t(r * columns + c));
            t.isUntouched = false;
            t.isComplete = true;
        }
    return canvas;
}

// Counts the flags held by the canvas and not the files on disk, so tests can check one against
// the other with CountFiles.
int CountSaved(const BlockImage& canvas) {
    int n = 0;
    for (const auto& row : canvas.m_blockImgs)
        for (const ImageTile& t : row) n += t.isSaved ? 1 : 0;
    return n;
}

// AssembleImage hands over a raw pointer, which the unique_ptr deletes here. The returned cv::Mat
// shares the reference-counted pixels, so they outlive the QVMatrix.
cv::Mat Assemble(const BlockImage& canvas) {
    std::unique_ptr<QVMatrix> m(canvas.AssembleImage());
    return m->m_mat;
}

// Largest difference in any channel of any pixel, so 0.0 means identical images. Different sizes
// give -1.0, which fails a comparison with 0.0 instead of making cv::norm throw.
double Diff(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() ? cv::norm(a, b, cv::NORM_INF) : -1.0;
}

// Return codes are dropped on purpose of a full sweep: a tile that is already in memory answers -1
// and is simply passed over. Callers check the outcome through CountSaved, CountFiles or Diff.
void ReloadAll(BlockImage& canvas) {
    for (int r = 0; r < canvas.RowCount(); ++r)
        for (int c = 0; c < canvas.GetColumnCount(); ++c) canvas.ReloadTile(r, c);
}

TEST(TileFiles, BmpLayoutAndRoundTrip) {
    ScratchFolder dir("bmp");
    struct Case {
        int cols;
        // A BMP has 54 bytes of headers, and its rows are padded to a multiple of 4 bytes. 200
        // pixels take 600 bytes and need no padding; 201 take 603 and are padded to 604, so the
        // files hold 120054 and 120854 bytes.
        long size;
    } cases[] = {{200, 54 + 200 * 600}, {201, 54 + 200 * 604}};
    for (const auto& c : cases) {
        ImageTile tile;
        tile.pixels.m_mat = fixtures::MakeNoisePanorama(c.cols, 200, false, 4);
        const std::string path = dir.Folder() + std::to_string(c.cols) + ".bmp";
        ASSERT_TRUE(tile.SaveAsBmp(path));
        EXPECT_EQ(long(fs::file_size(path)), c.size);
        // The file is readable and writable by its owner alone, with no group or other bits.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        cv::Mat back;
        ASSERT_EQ(quenvale::ReadTileBmp(path.c_str(), back), 0);
        EXPECT_EQ(Diff(back, tile.pixels.m_mat), 0.0);
        // An existing file is never written over.
        EXPECT_FALSE(tile.SaveAsBmp(path));
    }
    // A one-channel tile is refused, and the refusal must not leave an empty or partial file
    // behind.
    ImageTile grey;
    grey.pixels.m_mat = fixtures::MakeNoisePanorama(20, 20, true, 1);
    EXPECT_FALSE(grey.SaveAsBmp(dir.Folder() + "grey.bmp"));
    EXPECT_FALSE(fs::exists(dir.Folder() + "grey.bmp"));
}

// The name serves both as the scratch folder's name and as the test's name suffix, so it must be
// unique and made of letters, digits or underscores, as GoogleTest requires.
struct OffloadCase {
    const char* name;
    int columns, rows;
    float scale;
    int saved;
};

class OffloadRule : public ::testing::TestWithParam<OffloadCase> {};

// Tiles within a margin of the grid's edge stay in memory. At scale 0.5 the margin is 1, so 8 x 3
// saves 6 x 1 tiles; above 0.5 it is 2, so 9 x 9 saves 5 x 5 and 20 x 5 saves 16 x 1. A 4-column
// grid has no inner column left. The 7 x 7 grid saves nothing although it has more tiles than the
// 8 x 3 one, so the number of tiles alone does not decide.
TEST_P(OffloadRule, SavesInnerCompleteTilesOfLargeCanvases) {
    const OffloadCase& c = GetParam();
    ScratchFolder dir(c.name);
    auto canvas = CompleteCanvas(c.columns, c.rows, c.scale, dir.Folder() + "subimg/");
    canvas->blockId = 7;
    canvas->SaveCompletedTiles();
    EXPECT_EQ(CountSaved(*canvas), c.saved);
    // The files lie in subimg, one level below the scratch folder, and are still counted.
    EXPECT_EQ(dir.CountFiles(), c.saved);
    if (c.saved > 0) {
        // File names are the block id, a dash and a running number that starts at 0. The missing
        // subimg folder is created on the way, open to its owner only.
        EXPECT_TRUE(fs::exists(dir.Folder() + "subimg/7-0.bmp"));
        EXPECT_EQ(fs::status(dir.Folder() + "subimg").permissions() & fs::perms::all, fs::perms::owner_all);
        // No name was taken in this fresh folder, so the counter advanced exactly once per saved
        // tile.
        EXPECT_EQ(canvas->savedTileCounter, c.saved);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OffloadRule,
                         ::testing::Values(OffloadCase{"small7x7atHalf", 7, 7, 0.5f, 0},
                                           OffloadCase{"wide8atHalfMargin1", 8, 3, 0.5f, 6},
                                           OffloadCase{"margin2above", 9, 9, 0.51f, 25},
                                           OffloadCase{"fourColumnsTooNarrow", 4, 20, 1.0f, 0},
                                           OffloadCase{"longSweep", 20, 5, 1.0f, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// A tile may leave memory only when its neighbours are complete as well. Tile (0, 3) lies directly
// above (1, 3) and holds it back, but it touches (1, 4) only at a corner, and that tile is still
// saved.
TEST(TileFiles, IncompleteNeighbourKeepsTileAndGreyNeverOffloads) {
    ScratchFolder dir("neighbour");
    auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder());
    canvas->m_blockImgs[0][3].isComplete = false;  // above tile (1, 3)
    canvas->SaveCompletedTiles();
    EXPECT_FALSE(canvas->m_blockImgs[1][3].isSaved);
    EXPECT_TRUE(canvas->m_blockImgs[1][4].isSaved);
    BlockImage grey(200, 200, 0.5f, true);
    grey.tileFolder = dir.Folder();
    // At the same scale this grid is larger in both directions than the 8 x 3 colour grid that
    // does offload, so its size cannot be what keeps the grey tiles in memory.
    grey.ExtendGrid(0, 9, 0, 9);
    for (auto& row : grey.m_blockImgs)
        for (ImageTile& t : row) {
            t.pixels = grey.backgroundTile;
            t.isUntouched = false;
            t.isComplete = true;
        }
    grey.SaveCompletedTiles();
    EXPECT_EQ(CountSaved(grey), 0);
}

// Follows one tile through the whole cycle: in memory, saved, reloaded, saved again. The file path
// survives the reload, and ResaveTile relies on it: a tile without a path from an earlier save is
// refused with -1.
TEST(TileFiles, ReloadBringsTileBackAndDeletesItsFile) {
    ScratchFolder dir("reload");
    auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder());
    // Taken before anything is saved, this is the reference for every later comparison.
    const cv::Mat before = Assemble(*canvas);
    EXPECT_EQ(canvas->ReloadTile(1, 1), -1);  // in memory: nothing to do
    canvas->SaveCompletedTiles();
    ASSERT_TRUE(canvas->m_blockImgs[1][1].isSaved);
    EXPECT_FALSE(canvas->m_blockImgs[1][1].HasPixels());
    // Assembling reads the files and changes nothing.
    EXPECT_EQ(Diff(Assemble(*canvas), before), 0.0);
    EXPECT_EQ(dir.CountFiles(), 6);
    EXPECT_TRUE(canvas->m_blockImgs[1][1].isSaved);
    const std::string path = canvas->m_blockImgs[1][1].filePath;
    EXPECT_EQ(canvas->ReloadTile(1, 1), 0);
    EXPECT_FALSE(canvas->m_blockImgs[1][1].isSaved);
    EXPECT_EQ(canvas->m_blockImgs[1][1].filePath, path);
    EXPECT_FALSE(fs::exists(path));
    // Written back under its old name.
    EXPECT_EQ(canvas->ResaveTile(1, 1), 0);
    EXPECT_TRUE(canvas->m_blockImgs[1][1].isSaved);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(canvas->ResaveTile(1, 1), -1);  // already saved
    EXPECT_EQ(canvas->ResaveTile(0, 0), -1);  // never written
    EXPECT_EQ(Diff(Assemble(*canvas), before), 0.0);
}

// A failed read must leave the tile marked as saved. If the flag were cleared, the tile would
// count as being in memory with no pixels, and the loss would go unnoticed.
TEST(TileFiles, UnreadableFileLeavesTileSavedAndIsNeverReadAsEmpty) {
    ScratchFolder dir("missing");
    auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder());
    canvas->SaveCompletedTiles();
    const std::string path = canvas->m_blockImgs[1][2].filePath;
    fs::remove(path);
    EXPECT_EQ(canvas->ReloadTile(1, 2), -10005);
    EXPECT_TRUE(canvas->m_blockImgs[1][2].isSaved);
    // A damaged file of the wrong size is refused the same way.
    const std::string other = canvas->m_blockImgs[1][3].filePath;
    fs::remove(other);
    ImageTile small;
    small.pixels.m_mat = fixtures::MakeNoisePanorama(10, 10, false, 1);
    // The old file had to be removed first, because SaveAsBmp refuses an existing path. The new
    // one is a valid BMP, but 10 x 10 instead of 200 x 200, so only the size check can reject it.
    ASSERT_TRUE(small.SaveAsBmp(other));
    EXPECT_NE(canvas->ReloadTile(1, 3), 0);
    EXPECT_TRUE(canvas->m_blockImgs[1][3].isSaved);
    EXPECT_TRUE(fs::exists(other));
    // The composed image leaves the region black.
    const cv::Mat whole = Assemble(*canvas);
    // Tile (1, 2) covers x 400 to 599 and y 200 to 399. The reshape to one channel is needed
    // because countNonZero accepts single-channel input only.
    EXPECT_EQ(cv::countNonZero(whole(cv::Rect(400, 200, 200, 200)).reshape(1)), 0);
    // As a source the tile is skipped: its pixels stay unfilled in a copy.
    canvas->contentMaxX = 1599;
    // The tiles were filled directly, so the content bounds must be set before the canvas can
    // serve as a source. They are the last pixels of the grid: 8 * 200 - 1 and 3 * 200 - 1.
    canvas->contentMaxY = 599;
    BlockImage target2(200, 200, 0.5f, false);
    target2.PasteBlockImage(*canvas, MappingFor(cv::Matx33d::eye()), false);
    const cv::Mat pasted = Assemble(target2);
    // (450, 250) falls in the lost tile (1, 2), since 450 / 200 is 2 and 250 / 200 is 1. (250,
    // 250) falls in tile (1, 1), whose file is intact, so the paste must have filled it.
    EXPECT_TRUE(IsUnfilledPixel(pasted, 450, 250));
    EXPECT_FALSE(IsUnfilledPixel(pasted, 250, 250));
}

// A sweep long and tall enough to offload at scale 1.
struct OffloadSweep {
    // The frames are cut from pano in their own initializer, so pano must stay declared first.
    // Fixed seeds make every OffloadSweep identical, which lets tests compare canvases built from
    // separate pastes.
    cv::Mat pano = fixtures::MakeNoisePanorama(4600, 1100, false, 77);
    std::vector<fixtures::SweepFrame> frames = fixtures::CutSweep(pano, {600, 1000}, 150, 20, 3);
};

TEST(TileFiles, OffloadRoundTripAtFullScale) {
    ScratchFolder dir("roundtrip");
    OffloadSweep sweep;
    // With no tile folder set, the reference shows what the same frames give without offloading.
    BlockImage reference(200, 200, 1.0f, false);
    PasteSweep(reference, sweep.frames);
    BlockImage canvas(200, 200, 1.0f, false);
    canvas.tileFolder = dir.Folder() + "subimg/";
    canvas.blockId = 3;
    int mostInMemory = 0;
    // Frames go in one at a time so that the peak number of tiles in memory can be sampled between
    // pastes; a single call would show only the final state.
    for (const auto& f : sweep.frames) {
        PasteSweep(canvas, {f});
        mostInMemory = std::max(mostInMemory, canvas.CountTilesInMemory());
    }
    const int tiles = canvas.RowCount() * canvas.GetColumnCount();
    const int saved = CountSaved(canvas);
    EXPECT_GT(saved, canvas.GetColumnCount() / 2);
    EXPECT_EQ(dir.CountFiles(), saved);
    // Saved tiles must really have given up their pixels. The bound allows one tile more in memory
    // than the unsaved ones.
    EXPECT_LT(canvas.CountTilesInMemory(), tiles - saved + 2);
    EXPECT_LT(mostInMemory, tiles);
    EXPECT_LT(canvas.CountTileBytesInMemory(), int64_t(tiles) * 200 * 200 * 3);
    // Pasting went on after the first tiles had left memory, so equality shows that offloading
    // lost no later contribution.
    EXPECT_EQ(Diff(Assemble(canvas), Assemble(reference)), 0.0);
    ReloadAll(canvas);
    EXPECT_EQ(CountSaved(canvas), 0);
    EXPECT_EQ(dir.CountFiles(), 0);
    EXPECT_EQ(Diff(Assemble(canvas), Assemble(reference)), 0.0);
}

// Failing to write is not an error for the mosaic: tiles stay in memory and the image equals the
// one made without a folder. The cases are a regular file used as a folder, a symbolic link to a
// real folder, a subfolder of a read-only folder and a subfolder of a regular file.
TEST(TileFiles, UnwritableFolderStillGivesTheMosaic) {
    OffloadSweep sweep;
    BlockImage reference(200, 200, 1.0f, false);
    PasteSweep(reference, sweep.frames);
    const cv::Mat expected = Assemble(reference);
    ScratchFolder dir("readonly");
    fs::create_directories(dir.Folder() + "target");
    std::ofstream(dir.Folder() + "notafolder") << "x";
    fs::create_directory_symlink(dir.Folder() + "target", dir.Folder() + "link");
    fs::create_directories(dir.Folder() + "ro");
    ::chmod((dir.Folder() + "ro").c_str(), 0500);
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* folder;
        bool skipAsRoot;
    } cases[] = {{"notafolder/", false}, {"link/", false}, {"ro/subimg/", true}, {"notafolder/subimg/", false}};
    for (const auto& c : cases) {
        if (c.skipAsRoot && root) continue;  // permissions do not bind root
        SCOPED_TRACE(c.folder);
        BlockImage canvas(200, 200, 1.0f, false);
        canvas.tileFolder = dir.Folder() + c.folder;
        PasteSweep(canvas, sweep.frames);
        EXPECT_EQ(CountSaved(canvas), 0);
        EXPECT_EQ(Diff(Assemble(canvas), expected), 0.0);
    }
    EXPECT_EQ(dir.CountFiles("target"), 0);  // nothing written through the link
}

// Saving steps over a name that exists in any form, a link included, and tries the next number.
// 7-0 and 7-1 are taken, so the six tiles become 7-2 to 7-7 and the counter ends at 8, counting
// skipped numbers too.
TEST(TileFiles, TakenNamesAndPlantedLinksAreSkipped) {
    ScratchFolder dir("taken");
    std::ofstream(dir.Folder() + "7-0.bmp") << "someone else's";
    std::ofstream(dir.Folder() + "victim") << "keep";
    fs::create_symlink(dir.Folder() + "victim", dir.Folder() + "7-1.bmp");
    auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder());
    canvas->blockId = 7;
    canvas->SaveCompletedTiles();
    EXPECT_EQ(CountSaved(*canvas), 6);
    EXPECT_EQ(canvas->m_blockImgs[1][1].filePath, dir.Folder() + "7-2.bmp");
    EXPECT_EQ(canvas->savedTileCounter, 8);
    std::ifstream victim(dir.Folder() + "victim");
    std::string text;
    std::getline(victim, text);
    EXPECT_EQ(text, "keep");
    // The 14 bytes are the text written above, so the foreign file was neither replaced nor
    // extended.
    EXPECT_EQ(fs::file_size(dir.Folder() + "7-0.bmp"), 14u);
}

TEST(TileFiles, TwoInstancesSharingAFolderKeepTheirTiles) {
    ScratchFolder dir("shared");
    // Same folder and block id, as two instances with one block save path.
    auto a = CompleteCanvas(8, 3, 0.5f, dir.Folder(), 100);
    auto b = CompleteCanvas(8, 3, 0.5f, dir.Folder(), 200);
    // The seeds 100 and 200 are further apart than the 24 tiles of a canvas, so no tile of one
    // equals a tile of the other and a mix-up would be seen.
    const cv::Mat expectA = Assemble(*a), expectB = Assemble(*b);
    a->SaveCompletedTiles();
    b->SaveCompletedTiles();
    EXPECT_EQ(dir.CountFiles(), 12);
    EXPECT_EQ(Diff(Assemble(*a), expectA), 0.0);
    EXPECT_EQ(Diff(Assemble(*b), expectB), 0.0);
    // Reloading the first canvas deletes its six files only. The second must still assemble from
    // its own six, which shows that deletion follows the tile's path and not the shared block id.
    ReloadAll(*a);
    EXPECT_EQ(Diff(Assemble(*b), expectB), 0.0);
    ReloadAll(*b);
    EXPECT_EQ(Diff(Assemble(*a), expectA), 0.0);
    EXPECT_EQ(Diff(Assemble(*b), expectB), 0.0);
    EXPECT_EQ(dir.CountFiles(), 0);
}

TEST(TileFiles, DiscardedCopyLeavesTheSurvivorIntact) {
    ScratchFolder dir("discard");
    auto survivor = CompleteCanvas(8, 3, 0.5f, dir.Folder());
    survivor->SaveCompletedTiles();
    const cv::Mat expected = Assemble(*survivor);
    {
        // A stitch that starts from a copy and is thrown away: it reads
        // the shared tiles back, changes them and writes them again.
        BlockImage discarded(200, 200, 0.5f, false);
        // Both canvases now refer to the same six files. Reloading through the copy must not
        // delete them while the survivor still needs them.
        survivor->CopyTo(&discarded);
        ReloadAll(discarded);
        for (auto& row : discarded.m_blockImgs)
            for (ImageTile& t : row) t.pixels.m_mat.setTo(cv::Scalar(1, 2, 3));
        // Columns 0 and 7 were never written and are refused. The other six take new names,
        // because their old files still hold the survivor's pixels.
        for (int c = 0; c < 8; ++c) discarded.ResaveTile(1, c);
        EXPECT_EQ(dir.CountFiles(), 12);  // new names, the shared files untouched
        std::unique_ptr<BlockImage> scaled(discarded.CreateScaledCopy(0.5f));
    }
    // Covers both kinds of tile: those in memory, which the setTo on the copy must not reach, and
    // those on disk, which the copy's end must not delete.
    EXPECT_EQ(Diff(Assemble(*survivor), expected), 0.0);
    ReloadAll(*survivor);
    EXPECT_EQ(Diff(Assemble(*survivor), expected), 0.0);
}

TEST(TileFiles, ResultFilesOutliveTheCanvas) {
    ScratchFolder dir("results");
    std::vector<std::string> held;
    cv::Mat tile11;
    {
        auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder());
        // The clone is taken before saving, since a saved tile no longer holds its pixels.
        tile11 = canvas->m_blockImgs[1][1].pixels.m_mat.clone();
        canvas->SaveCompletedTiles();
        // A result handed out names the files of the tiles on disk.
        for (const auto& row : canvas->m_blockImgs)
            for (const ImageTile& t : row)
                if (t.isSaved) held.push_back(t.filePath);
        // The hold must be in place before the scaled copy is made, because reloading a tile
        // otherwise deletes its file.
        for (const auto& p : held) quenvale::RetainTileFile(p);
        // A later scaled copy reads every tile back: the result's files stay.
        std::unique_ptr<BlockImage> scaled(canvas->CreateScaledCopy(0.5f));
        EXPECT_EQ(CountSaved(*canvas), 0);
    }
    ASSERT_EQ(held.size(), 6u);
    for (const auto& p : held) EXPECT_TRUE(fs::exists(p)) << p;
    cv::Mat back;
    // The list was filled row by row and only inner tiles are saved, so its first entry is tile
    // (1, 1).
    ASSERT_EQ(quenvale::ReadTileBmp(held[0].c_str(), back), 0);
    EXPECT_EQ(Diff(back, tile11), 0.0);
    for (const auto& p : held) quenvale::ReleaseTileFile(p);
    for (const auto& p : held) EXPECT_TRUE(fs::exists(p));  // a release deletes nothing
}

}  // namespace

namespace {

// Canvases on different threads share the file registry and the folder:
// each keeps its own tiles. A watchdog bounds the join.
TEST(TileFiles, CanvasesOnTwoThreadsShareOneFolder) {
    ScratchFolder dir("threads");
    std::vector<cv::Mat> expected(2), got(2);
    std::atomic<int> done{0};
    // Each thread writes only its own element of expected and got, so these need no lock; the main
    // thread reads them after the joins.
    auto work = [&](int k) {
        auto canvas = CompleteCanvas(8, 3, 0.5f, dir.Folder(), uint64_t(1000 * (k + 1)));
        expected[k] = Assemble(*canvas);
        for (int round = 0; round < 20; ++round) {
            canvas->SaveCompletedTiles();
            BlockImage copy(200, 200, 0.5f, false);
            canvas->CopyTo(&copy);
            // The copy is reloaded first, while the canvas still refers to the same files, so they
            // must stay. The canvas then reads them as the last user and they are deleted, which
            // is why the folder ends up empty after 20 rounds.
            ReloadAll(copy);
            ReloadAll(*canvas);
        }
        got[k] = Assemble(*canvas);
        done.fetch_add(1);
    };
    std::thread a(work, 0), b(work, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (done.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The joins come after both threads have reported their end, so they cannot wait for a stuck
    // worker.
    ASSERT_EQ(done.load(), 2) << "watchdog: the threads did not finish";
    a.join();
    b.join();
    for (int k = 0; k < 2; ++k) EXPECT_EQ(Diff(got[k], expected[k]), 0.0);
    EXPECT_EQ(dir.CountFiles(), 0);
}

}  // namespace
