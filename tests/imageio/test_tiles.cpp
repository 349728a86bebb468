// Tile files of the block store: exact bytes on disk, pixel-identical reload,
// damaged or planted files refused.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "foundation/QVMatrix.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "foundation/imageio/TileFile.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;

namespace {

// Assembles the value byte by byte, independent of the host's byte order. Each byte is widened
// before its shift, since a byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t Le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The size and type tests must stay in front: cv::norm throws on matrices that do not match.
bool SameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class TileFiles : public testing::TestWithParam<int> {};

TEST_P(TileFiles, WrittenExactlyAndReadBackIdentical) {
    const int cols = GetParam(), rows = 200;
    const cv::Mat tile = TestPictureBgr(cols, rows);
    TempDir dir;
    const std::string path = dir.Path("7-2.bmp");
    ASSERT_TRUE(quenvale::WriteTileBmp(tile, path.c_str()));

    const Bytes b = ReadFileBytes(path);
    // Rows are padded to a multiple of four bytes. 200 columns take 600 bytes and need none; 201
    // take 603, and (603 + 3) & ~3 gives 604, one byte of padding.
    const uint32_t stride = (uint32_t(cols) * 3 + 3) & ~3u;
    // 54 is the 14-byte file header plus the 40-byte info header.
    ASSERT_EQ(b.size(), 54u + stride * rows);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    // Pairs of offset and 32-bit value. The entry at 26 covers two 16-bit fields at once: 1 plane
    // in the low half, 24 bits per pixel in the high half. The positive height at 22 means that
    // the rows run from bottom to top.
    const std::pair<size_t, uint32_t> fields[] = {
        {2, uint32_t(b.size())}, {6, 0}, {10, 54}, {14, 40}, {18, uint32_t(cols)}, {22, uint32_t(rows)},
        {26, 1 | 24u << 16},     {30, 0}, {34, stride * rows}, {38, 0}, {42, 0}, {46, 0}, {50, 0}};
    for (const auto& f : fields) EXPECT_EQ(Le32(b, f.first), f.second) << "offset " << f.first;
    for (int r = 0; r < rows; ++r)  // padding bytes are zero
        for (uint32_t p = uint32_t(cols) * 3; p < stride; ++p) ASSERT_EQ(b[54 + r * stride + p], 0);
    // Bottom row first.
    EXPECT_EQ(std::memcmp(&b[54], tile.ptr<uint8_t>(rows - 1), size_t(cols) * 3), 0);

    cv::Mat back;
    ASSERT_EQ(quenvale::ReadTileBmp(path.c_str(), back), 0);
    EXPECT_TRUE(SameMat(back, tile));

    // Starts at a value other than success, so the 0 below must have been written by the loader.
    int error = -1;
    std::unique_ptr<quenvale::QVMatrix> m(quenvale::LoadImageFileToMatrix(path.c_str(), &error));
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(SameMat(m->m_mat, tile));
    // The header holds 0 in both resolution fields, at offsets 38 and 42, and no default takes
    // their place.
    EXPECT_EQ(m->m_horizontalResolution, 0);
    EXPECT_EQ(m->m_verticalResolution, 0);
    std::unique_ptr<quenvale::QVMatrix> t(quenvale::LoadTileFileToMatrix(path.c_str(), &error));
    ASSERT_EQ(error, 0);
    EXPECT_TRUE(SameMat(t->m_mat, tile));
}

// One width without row padding and one with it.
INSTANTIATE_TEST_SUITE_P(Widths, TileFiles, testing::Values(200, 201),
                         [](const testing::TestParamInfo<int>& i) { return "Cols" + std::to_string(i.param); });

TEST(TileFileWriting, RefusesOtherPixelTypesAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.Path("grey.bmp");
    EXPECT_FALSE(quenvale::WriteTileBmp(cv::Mat(4, 4, CV_8UC1, cv::Scalar(7)), path.c_str()));
    EXPECT_FALSE(quenvale::WriteTileBmp(cv::Mat(4, 4, CV_8UC4, cv::Scalar(7)), path.c_str()));
    EXPECT_FALSE(quenvale::WriteTileBmp(cv::Mat(), path.c_str()));
    // The three refusals share one path, so a file left by any of them would show here.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(TileFileWriting, NeverOverwritesNorFollowsALink) {
    TempDir dir;
    const std::string existing = dir.WriteFile("old.bmp", Bytes{1, 2, 3});
    EXPECT_FALSE(quenvale::WriteTileBmp(TestPictureBgr(4, 4), existing.c_str()));
    EXPECT_EQ(ReadFileBytes(existing), (Bytes{1, 2, 3}));

    const std::string target = dir.Path("target");
    const std::string link = dir.Path("link.bmp");
    // The target does not exist, so a write that followed the link would create it, and the check
    // on the target below would find it.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(quenvale::WriteTileBmp(TestPictureBgr(4, 4), link.c_str()));
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    EXPECT_FALSE(quenvale::WriteTileBmp(TestPictureBgr(4, 4), dir.Path("no/such/dir.bmp").c_str()));
}

TEST(TileFileWriting, CreatedForTheOwnerOnly) {
    TempDir dir;
    const std::string path = dir.Path("0-0.bmp");
    ASSERT_TRUE(quenvale::WriteTileBmp(TestPictureBgr(3, 3), path.c_str()));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Exits 0 when the write failed and left no file.
void WriteUnderFileSizeLimit(const std::string& path) {
    // The default action of this signal ends the process. Ignored, it lets the write call return
    // an error that WriteTileBmp can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // The tile needs 54 + 600 * 200 = 120054 bytes, far beyond this limit.
    limit.rlim_cur = limit.rlim_max = 1000;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = quenvale::WriteTileBmp(TestPictureBgr(200, 200), path.c_str());
    // 1 means the write claimed success, 2 that it failed but left a file. _Exit ends the child
    // without running the destructors or exit handlers it shares with the parent's state.
    std::_Exit(ok ? 1 : (access(path.c_str(), F_OK) == 0 ? 2 : 0));
}

// The limit cannot be raised again by an ordinary process, so it is set in the child that
// EXPECT_EXIT starts and ends with it.
TEST(TileFileWritingDeathTest, FailedWriteReportsFailureAndLeavesNoFile) {
    TempDir dir;
    const std::string path = dir.Path("big.bmp");
    // In a child limited to 1000-byte files every write past that fails.
    EXPECT_EXIT(WriteUnderFileSizeLimit(path), testing::ExitedWithCode(0), "");
}

TEST(TileFileReading, DamagedTilesAreReported) {
    TempDir dir;
    const std::string good = dir.Path("good.bmp");
    ASSERT_TRUE(quenvale::WriteTileBmp(TestPictureBgr(20, 10), good.c_str()));
    Bytes bytes = ReadFileBytes(good);
    // A row of 20 pixels takes 60 bytes, so exactly one of the ten rows is missing while the
    // headers stay intact.
    bytes.resize(bytes.size() - 60);
    const std::string shortTile = dir.WriteFile("short.bmp", bytes);
    cv::Mat out;
    EXPECT_EQ(quenvale::ReadTileBmp(shortTile.c_str(), out), quenvale::kImageIoDecodeFailed);
    EXPECT_TRUE(out.empty());
    int error = 0;
    std::unique_ptr<quenvale::QVMatrix> m(quenvale::LoadTileFileToMatrix(shortTile.c_str(), &error));
    EXPECT_EQ(error, quenvale::kImageIoDecodeFailed);
    // On failure the loader still returns a matrix object, an empty one, and the reason goes to
    // the error argument.
    EXPECT_TRUE(m->Empty());

    const std::string text = dir.WriteFile("text.bmp", Bytes(40, 'x'));
    EXPECT_EQ(quenvale::ReadTileBmp(text.c_str(), out), quenvale::kImageIoUnknownFormat);
    EXPECT_EQ(quenvale::ReadTileBmp(dir.Path("missing.bmp").c_str(), out), quenvale::kImageIoCannotOpen);

    // A well-formed BMP with 8 bits per pixel: the format is recognised, but it is not a tile, so
    // the code is the decode failure and not the unknown format.
    BmpSpec grey;
    grey.width = grey.height = 4;
    grey.bits = 8;
    // Multiplying by 0x010101 puts the same value in three bytes: 9 becomes 0x090909, a grey.
    for (int i = 0; i < 256; ++i) grey.palette.push_back(uint32_t(i) * 0x010101u);
    grey.rows.assign(4, Bytes(4, 9));
    const std::string notTile = dir.WriteFile("grey.bmp", MakeBmp(grey));
    EXPECT_EQ(quenvale::ReadTileBmp(notTile.c_str(), out), quenvale::kImageIoDecodeFailed);
}

}  // namespace
