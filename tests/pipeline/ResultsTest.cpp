// Result records: barcodes, duplicate removal, the longest segment, block
// bitmaps and the composed result image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/QVArray.h"
#include "foundation/imageio/TileFile.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/results/ResultRecords.h"

namespace quenvale {
namespace {

// Builds a barcode whose byte array is one longer than bytesLength, which counts the text alone.
BarcodeInfo MakeBarcode(const std::string& text, int confidence) {
  BarcodeInfo b;
  b.text = text;
  b.bytesLength = static_cast<int32_t>(text.size());
  auto* bytes = new QVArray<unsigned char>(b.bytesLength + 1);
  std::memcpy(bytes->Data(), text.data(), text.size());
  // The barcode's holder takes the raw array over, so nothing is deleted here.
  b.bytes.Reset(bytes);
  b.format = 0x20;
  b.confidence = confidence;
  return b;
}

TEST(RemoveDuplicateBarcodes, KeepsTheLastOfTheMostConfident) {
  std::vector<BarcodeInfo> list = {MakeBarcode("123", 5), MakeBarcode("999", 1), MakeBarcode("123", 7),
                                   MakeBarcode("123", 6)};
  // Of the three "123" entries the one with confidence 7 stays. The survivors keep their order:
  // "999" stood before it and comes first.
  RemoveDuplicateBarcodes(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "999");
  EXPECT_EQ(list[1].confidence, 7);

  std::vector<BarcodeInfo> equal = {MakeBarcode("42", 3), MakeBarcode("42", 3), MakeBarcode("42", 3)};
  // Marks the last of three equal entries, the only way to see which one survives a tie.
  equal[2].quad[0] = cv::Point(77, 0);
  RemoveDuplicateBarcodes(equal);
  ASSERT_EQ(equal.size(), 1u);
  EXPECT_EQ(equal[0].quad[0].x, 77);
}

TEST(FindLongestSegment, ALaterSegmentNeedsAClearLead) {
  EXPECT_EQ(FindLongestSegment({}), -1);
  // A lead of exactly 10 is not enough for the later segment to win; 11 is.
  EXPECT_EQ(FindLongestSegment({30, 40}), 0);
  EXPECT_EQ(FindLongestSegment({30, 41}), 1);
  EXPECT_EQ(FindLongestSegment({25, 20, 14, 9}), 0);
  // The choice can move on more than once: 16 leads 5 by 11, and 27 leads 16 by 11.
  EXPECT_EQ(FindLongestSegment({5, 16, 27}), 2);
}

TEST(FillResultBarcodes, OwnCopiesOfTextAndBytes) {
  std::vector<BarcodeInfo> list = {MakeBarcode("4006381333931", 80)};
  // The record numbers its corners from 1, so quad[2] comes out as x3 and y3.
  list[0].quad[2] = cv::Point(30, 40);
  ResultBarcode* out[1] = {};
  FillResultBarcodes(list, out);
  list.clear();  // the records do not depend on the list any more
  ASSERT_NE(out[0], nullptr);
  EXPECT_STREQ(out[0]->text, "4006381333931");
  EXPECT_EQ(out[0]->bytesLength, 13);
  // One byte past bytesLength there is a zero, so the copied bytes can also be read as a C string.
  EXPECT_EQ(out[0]->bytes[13], 0);
  EXPECT_EQ(out[0]->x3, 30);
  EXPECT_EQ(out[0]->y3, 40);
  EXPECT_EQ(out[0]->confidence, 80);
  OrvexResult* r = NewEmptyOrvexResult();
  r->barcodeCount = 1;
  // The result takes over the record from out; the test must not release it a second time.
  r->barcodes = new ResultBarcode*[1]{out[0]};
  FreeOrvexResult(&r);  // releases text and bytes (checked by LeakSanitizer)
  EXPECT_EQ(r, nullptr);
}

TEST(MatrixToQVBitmap, RowsArePaddedAndTopDown) {
  cv::Mat colour(3, 150, CV_8UC3);
  // Each row has its own colour, so row 2 must start with 2 and 12. Stored bottom-up, that place
  // would hold row 0 with 0 and 10.
  for (int y = 0; y < 3; ++y) colour.row(y).setTo(cv::Scalar(y, 10 + y, 20 + y));
  // Has to start zeroed: the conversion releases whatever buffer the record already points to.
  QVBitmap b{};
  MatrixToQVBitmap(colour, &b, false);
  EXPECT_EQ(b.bitsPerPixel, 24);
  EXPECT_EQ(b.dataSize, 452 * 3);  // 450 bytes padded to 452
  EXPECT_EQ(b.pixels[452 * 2], 2);
  EXPECT_EQ(b.pixels[452 * 2 + 1], 12);
  EXPECT_EQ(b.pixels[450], 0);  // padding
  delete[] b.pixels;

  QVBitmap g{};
  // Five bytes a row are padded to 8, and two rows make 16.
  MatrixToQVBitmap(cv::Mat(2, 5, CV_8UC1, cv::Scalar(9)), &g, true);
  EXPECT_EQ(g.bitsPerPixel, 8);
  EXPECT_EQ(g.dataSize, 16);
  delete[] g.pixels;
}

// Sizes whose padded rows overflow the 32-bit buffer size: refused before
// anything is converted or allocated (the matrices have no real pixels).
TEST(MatrixToQVBitmap, SizesPastTheBufferFieldAreRefused) {
  struct Case {
    const char* name;
    int rows;
    int type;
    bool grey;
  };
  // Only the padding takes these past the limit: 715,827,882 rows of 3 bytes are 2,147,483,646,
  // just within a signed 32-bit size, but at 4 bytes a row they are 2,863,311,528. The grey column
  // needs 2^32 + 4 bytes, which cut to 32 bits would look like a harmless 4.
  const Case cases[] = {
      {"grey column of 2^30 + 1 rows (4 padded bytes a row)", (1 << 30) + 1, CV_8UC1, true},
      {"colour column of 715,827,882 rows", 715827882, CV_8UC3, false},
  };
  // Four bytes stand behind a matrix header that claims about a billion rows, so the refusal must
  // come before any pixel is touched.
  static unsigned char never_read[4];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat header(c.rows, 1, c.type, never_read);
    QVBitmap b{};
    // Allocated with new[], as the conversion releases it; the checks below want the record back
    // at zero, not pointing at freed memory.
    b.pixels = new unsigned char[8];  // an old buffer is released first
    EXPECT_EQ(MatrixToQVBitmap(header, &b, c.grey), -10001);
    const unsigned char* pixels = b.pixels;  // packed record: read by value
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(b.dataSize, 0);
    EXPECT_EQ(b.width, 0);
  }
}

// A result whose blocks are the tiles of a grid; tiles listed in onDisk are
// written to files and handed out as empty blocks with their paths.
class Composition : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = testing::TempDir() + "orvex_compose_" + std::to_string(::getpid());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    FreeOrvexResult(&m_result);
    std::filesystem::remove_all(m_dir);
  }

  // Grid pixel (x, y) holds (x % 251, y % 241, (x + y) % 239).
  static cv::Mat GridPixels(int width, int height) {
    // The three periods differ from each other and from the tile size of 200, so a tile pasted
    // into the wrong cell shows up: (0, 0) holds (0, 0, 0) but (200, 0) holds (200, 0, 200).
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 251, y % 241, (x + y) % 239);
    return m;
  }

  // Builds m_result anew without releasing an earlier one; a test that calls it twice has to free
  // the first result in between.
  void MakeGrid(int rows, int columns, int tile, const std::vector<int>& onDisk) {
    const cv::Mat grid = GridPixels(columns * tile, rows * tile);
    m_result = NewEmptyOrvexResult();
    m_result->blockCount = rows * columns;
    m_result->blocks = new QVBitmap*[rows * columns]();
    m_result->blockInfos = new ResultBlockInfo*[rows * columns]();
    for (int c = 0; c < columns; ++c) {
      for (int r = 0; r < rows; ++r) {
        // Blocks are numbered down the columns: with 2 rows, block 3 is column 1, row 1.
        const int k = c * rows + r;
        // The copy gives the tile compact rows of its own; the bare rectangle would share the
        // grid's memory and its longer stride.
        const cv::Mat pixels = grid(cv::Rect(c * tile, r * tile, tile, tile)).clone();
        // Stays all zero for a tile on disk; the path in its block info then leads to the pixels.
        m_result->blocks[k] = new QVBitmap{};
        std::string path;
        if (std::find(onDisk.begin(), onDisk.end(), k) != onDisk.end()) {
          path = m_dir + "/tile-" + std::to_string(k) + ".bmp";
          EXPECT_TRUE(WriteTileBmp(pixels, path.c_str()));
        } else {
          MatrixToQVBitmap(pixels, m_result->blocks[k], false);
        }
        // Each block info gets its own heap string, a single zero byte for blocks in memory,
        // because FreeOrvexResult later releases the result as a whole.
        char* copy = new char[path.size() + 1];
        std::memcpy(copy, path.c_str(), path.size() + 1);
        m_result->blockInfos[k] = new ResultBlockInfo{c, r, copy};
      }
    }
  }

  std::string m_dir;
  OrvexResult* m_result = nullptr;
};

TEST_F(Composition, TheContentRectangleOfTheGrid) {
  MakeGrid(2, 3, 200, {3});  // one inner block on disk
  // Right and bottom are exclusive: 590 - 10 = 580 columns and 395 - 5 = 390 rows out of the 600 x
  // 400 grid.
  m_result->contentLeft = 10;
  m_result->contentRight = 590;
  m_result->contentTop = 5;
  m_result->contentBottom = 395;
  QVBitmap* image = nullptr;
  ASSERT_EQ(GetCompleteResultImage(m_result, &image), 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 580);
  EXPECT_EQ(image->height, 390);
  EXPECT_EQ(image->bitsPerPixel, 24);
  // A view on the image's own pixels, valid only until the record is freed. The step comes from
  // dataSize, so that any row padding would be skipped.
  const cv::Mat composed(image->height, image->width, CV_8UC3, image->pixels, image->dataSize / image->height);
  const cv::Mat expected = GridPixels(600, 400)(cv::Rect(10, 5, 580, 390));
  EXPECT_EQ(cv::norm(composed, expected, cv::NORM_INF), 0.0);
  FreeQVBitmapRecord(&image);
  EXPECT_EQ(image, nullptr);
}

TEST_F(Composition, ContentPastTheGridEndsAtItsEdge) {
  MakeGrid(1, 2, 200, {});
  // The grid is only 400 x 200, so both edges are cut back to it and the call still succeeds.
  m_result->contentRight = 900;
  m_result->contentBottom = 900;
  QVBitmap* image = nullptr;
  ASSERT_EQ(GetCompleteResultImage(m_result, &image), 0);
  EXPECT_EQ(image->width, 400);
  EXPECT_EQ(image->height, 200);
  FreeQVBitmapRecord(&image);
}

TEST_F(Composition, ATileFileThatIsGoneGivesTheLoaderCode) {
  MakeGrid(2, 2, 200, {1});
  m_result->contentRight = 400;
  m_result->contentBottom = 400;
  // Block 1 is column 0, row 1. Its file goes only after the result was built, so the path is set
  // but leads nowhere.
  std::filesystem::remove(m_result->blockInfos[1]->savedFilePath);
  QVBitmap* image = nullptr;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10005);
  // A failed load differs from a refused grid, which leaves the pointer null: here the caller gets
  // a record and has to release it.
  ASSERT_NE(image, nullptr);  // an all-zero record to release
  const unsigned char* pixels = image->pixels;  // packed record: read the field by value
  EXPECT_EQ(pixels, nullptr);
  FreeQVBitmapRecord(&image);
}

TEST_F(Composition, ATileFileThatIsAFifoIsUnreadable) {
  MakeGrid(2, 2, 200, {1});
  m_result->contentRight = 400;
  m_result->contentBottom = 400;
  const char* path = m_result->blockInfos[1]->savedFilePath;
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path, 0600), 0);  // no writer: a blocking open would never return
  QVBitmap* image = nullptr;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10005);
  FreeQVBitmapRecord(&image);
}

TEST_F(Composition, ACellSizeFromATileFileWhenNoBlockIsInMemory) {
  // With both tiles on disk no block record carries a size, so the 200 has to come from one of the
  // files.
  MakeGrid(1, 2, 200, {0, 1});
  m_result->contentRight = 400;
  m_result->contentBottom = 200;
  QVBitmap* image = nullptr;
  ASSERT_EQ(GetCompleteResultImage(m_result, &image), 0);
  EXPECT_EQ(image->width, 400);
  FreeQVBitmapRecord(&image);
}

TEST_F(Composition, ResultsThatCannotBeComposed) {
  QVBitmap* image = nullptr;
  EXPECT_EQ(GetCompleteResultImage(nullptr, &image), -10203);
  MakeGrid(1, 1, 200, {});
  EXPECT_EQ(GetCompleteResultImage(m_result, nullptr), -10203);
  // A single block without a content rectangle is simply copied; setting one edge sends it down
  // the path for grids, where it is refused.
  m_result->contentRight = 200;  // one block but not the synchronous form
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  EXPECT_EQ(image, nullptr);
  // MakeGrid overwrites the pointer, so the first result is released here.
  FreeOrvexResult(&m_result);

  MakeGrid(1, 2, 200, {});
  m_result->contentRight = 400;
  m_result->contentBottom = 0;  // no height
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  m_result->contentBottom = 200;
  m_result->blockInfos[1]->column = -3;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  m_result->blockInfos[1]->column = 1;
  // The block now claims 207 rows of 600 bytes, 124,200 in all, but a dataSize of 120,004.
  m_result->blocks[1]->dataSize += 4;  // a block that lies about its size
  m_result->blocks[1]->height += 7;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), 0);  // taken as empty: a black cell
  FreeQVBitmapRecord(&image);
  // Undone so that the next refusals can only come from the grid positions.
  m_result->blocks[1]->height -= 7;
  m_result->blocks[1]->dataSize -= 4;
  m_result->blockInfos[1]->column = 60000;  // a grid far past any mosaic
  m_result->blockInfos[1]->row = 60000;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  EXPECT_EQ(image, nullptr);
  // Here row + 1 alone no longer fits an int, before any multiplication by the cell size.
  m_result->blockInfos[1]->column = 0;  // 2^31 rows of 200: far past any mosaic too
  m_result->blockInfos[1]->row = INT_MAX;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  EXPECT_EQ(image, nullptr);
}

TEST_F(Composition, AGridWhoseImageOverflowsTheBufferSizeIsRefused) {
  // Two grey 1 x 1 blocks, the second 2^30 rows down: the canvas would hold
  // 2^30 + 1 bytes, but the image's rows are padded to 4 bytes each.
  m_result = NewEmptyOrvexResult();
  m_result->blockCount = 2;
  m_result->blocks = new QVBitmap*[2]();
  m_result->blockInfos = new ResultBlockInfo*[2]();
  for (int k = 0; k < 2; ++k) {
    m_result->blocks[k] = new QVBitmap{};
    MatrixToQVBitmap(cv::Mat(1, 1, CV_8UC1, cv::Scalar(5)), m_result->blocks[k], true);
    // The path must be a heap array even when empty, since the result releases it.
    m_result->blockInfos[k] = new ResultBlockInfo{0, k == 0 ? 0 : 1 << 30, new char[1]{0}};
  }
  m_result->contentRight = 1;
  m_result->contentBottom = (1 << 30) + 1;
  QVBitmap* image = nullptr;
  // The same code MatrixToQVBitmap gives for a size past its buffer field, not the -10213 for a
  // grid that makes no sense.
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10001);
  EXPECT_EQ(image, nullptr);
}

TEST_F(Composition, ARefusedCompositionLeavesNoRecord) {
  MakeGrid(1, 2, 200, {});
  m_result->contentRight = 400;
  m_result->contentBottom = 200;
  // Block 1 is in memory but of another size than its grid's cells.
  MatrixToQVBitmap(cv::Mat(100, 100, CV_8UC3, cv::Scalar::all(1)), m_result->blocks[1], false);
  QVBitmap* image = nullptr;
  EXPECT_EQ(GetCompleteResultImage(m_result, &image), -10213);
  EXPECT_EQ(image, nullptr);
}

TEST(Composition1, ASynchronousResultIsCopied) {
  OrvexResult* r = NewEmptyOrvexResult();
  r->blockCount = 1;
  // The synchronous form: one block, no block infos and no content rectangle.
  r->blocks = new QVBitmap*[1]{new QVBitmap{}};
  MatrixToQVBitmap(cv::Mat(7, 9, CV_8UC1, cv::Scalar(33)), r->blocks[0], true);
  QVBitmap* image = nullptr;
  ASSERT_EQ(GetCompleteResultImage(r, &image), 0);
  EXPECT_EQ(image->bitsPerPixel, 8);
  // Nine grey bytes padded to 12, times 7 rows, make 84 in both records.
  EXPECT_EQ(image->dataSize, r->blocks[0]->dataSize);
  EXPECT_EQ(std::memcmp(image->pixels, r->blocks[0]->pixels, image->dataSize), 0);
  // Image and result are released one after the other, so the image must have pixels of its own.
  FreeQVBitmapRecord(&image);
  FreeOrvexResult(&r);
}

TEST(GetFinalResults, CodesBeforeAnythingWasStitched) {
  OrvexInner engine;
  EXPECT_EQ(engine.GetFinalResults(nullptr), -10203);
  OrvexResultArray* results = nullptr;
  // Even with an error code the caller receives an empty array and has to free it.
  EXPECT_EQ(engine.GetFinalResults(&results), -10208);  // threaded, not stopped
  ASSERT_NE(results, nullptr);
  EXPECT_EQ(results->resultsCount, 0);
  FreeOrvexResultArray(&results);
  // Set by hand in place of a synchronous start: no stop is needed now, and the code changes to
  // the one for having no result.
  engine.m_isSynchronousMode = true;
  EXPECT_EQ(engine.GetFinalResults(&results), -10213);
  FreeOrvexResultArray(&results);
  EXPECT_EQ(results, nullptr);
}

}  // namespace
}  // namespace quenvale
