// Decoding generated shelf frames: the original image, the region and the
// features the stitcher's intake takes, their independence from the stride
// and the pixel format, bad arguments, files, and concurrent instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "fixtures/SyntheticScene.h"
#include "foundation/imageio/ImageFileLoader.h"
#include "ReaderTestSupport.h"

namespace {

using namespace reader_test;
using orvex::fixtures::GenerateShelfScene;
using orvex::fixtures::SceneFrame;
using orvex::fixtures::StandardShelfOptions;

// Built on the first call and kept for the whole run, so the tests that use it share one frame.
// Callers take the image by reference and must not write to its pixels, or later tests would
// decode something else.
const SceneFrame& ColourScene() {
  static const SceneFrame frame = GenerateShelfScene(StandardShelfOptions(7, true));
  return frame;
}

// Each call decodes on an instance of its own, so nothing carries over between two results being
// compared. The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
Results DecodeWithTemplate(const cv::Mat& frame, int extraStride = 0) {
  Instance reader;
  EXPECT_EQ(reader.Init(kBaseTemplate), 0);
  EXPECT_EQ(reader.Decode(frame, extraStride), 0);
  return ReadResults(reader.get());
}

// Equality is exact and ordered: the same contours, lines and zones in another order count as
// different. The image, the records and the text count are not compared, so tests that care about
// them check them separately.
bool SameFeatures(const Results& a, const Results& b) {
  if (a.contours != b.contours || a.lines != b.lines || a.zones.size() != b.zones.size()) return false;
  for (size_t i = 0; i < a.zones.size(); ++i) {
    // Compares the raw bytes of the record, so padding or a field left unset would also show up as
    // a difference. The size check above keeps b.zones[i] in range.
    if (std::memcmp(&a.zones[i], &b.zones[i], sizeof(ReaderLocalization)) != 0) return false;
  }
  return true;
}

TEST(ReaderDecode, TemplateGivesOneRecordPerTypeWithTheIntakesElementKinds) {
  const Results r = DecodeWithTemplate(ColourScene().image);
  ASSERT_EQ(r.records.size(), 5u);
  // The two lists are read in step: the record at index 2 must have type 256 and kind 2, the one
  // at index 4 type 4096 and kind 8. The order of the records is therefore part of what is tested.
  const int32_t types[] = {1, 16, 256, 512, 4096}, kinds[] = {1, 16, 2, 4, 8};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.records[i].type, types[i]);
    EXPECT_EQ(r.records[i].kind, kinds[i]);
    EXPECT_EQ(r.records[i].regionId, -1);
    EXPECT_EQ(r.records[i].scale, 1);
  }
  EXPECT_EQ(r.records[0].count, 1);
  // One region spans the whole generated frame. Its size, 1280 by 720, is also written out as a
  // literal in the bounds checks of the contour and line tests, so a change of scene size has to
  // reach those too.
  ASSERT_EQ(r.regions.size(), 1u);
  EXPECT_EQ(r.regions[0].x, 0);
  EXPECT_EQ(r.regions[0].width, 1280);
  EXPECT_EQ(r.regions[0].height, 720);
  EXPECT_EQ(r.textResults, 0u) << "zones only, no decoding yet";
  EXPECT_GT(r.contours.size(), 20u);
  EXPECT_LE(r.contours.size(), 300u);
  EXPECT_GT(r.lines.size(), 20u);
  EXPECT_LE(r.lines.size(), 200u);
}

TEST(ReaderDecode, PaddedStrideGivesTheSameImageBytesAndFeatures) {
  const cv::Mat& frame = ColourScene().image;
  const Results tight = DecodeWithTemplate(frame);
  const Results padded = DecodeWithTemplate(frame, 13);
  // cv::norm throws when sizes differ, so an empty image has to stop the test here.
  ASSERT_FALSE(padded.image.empty());
  EXPECT_EQ(cv::norm(padded.image, frame, cv::NORM_INF), 0.0);
  EXPECT_TRUE(SameFeatures(tight, padded));
}

TEST(ReaderDecode, GreyFrameGivesOneChannelImageAndComparableFeatures) {
  cv::Mat grey;
  cv::cvtColor(ColourScene().image, grey, cv::COLOR_BGR2GRAY);
  const Results colour = DecodeWithTemplate(ColourScene().image);
  const Results r = DecodeWithTemplate(grey, 3);
  // Checked before the norm, which needs both images to have the same type and would throw on a
  // three-channel result.
  ASSERT_EQ(r.image.type(), CV_8UC1);
  EXPECT_EQ(cv::norm(r.image, grey, cv::NORM_INF), 0.0);
  // The colour frame is turned into the same grey image first.
  EXPECT_TRUE(SameFeatures(colour, r));
}

// An instance keeps its buffers and its line detector from decode to decode:
// what it hands out must not depend on the frames it decoded before (other
// sizes and pixel formats included).
TEST(ReaderDecode, AFrameDecodesAsOnAFreshInstanceWhateverCameBefore) {
  cv::Mat otherGrey;
  cv::cvtColor(GenerateShelfScene(StandardShelfOptions(8, true)).image, otherGrey, cv::COLOR_BGR2GRAY);
  // The clone gives the crop its own tightly packed rows; without it the view would keep the
  // 1280-byte row step of the larger image.
  const cv::Mat smallGrey = otherGrey(cv::Rect(100, 50, 640, 480)).clone();
  const cv::Mat& colour = ColourScene().image;
  const Results freshColour = DecodeWithTemplate(colour);
  const Results freshSmall = DecodeWithTemplate(smallGrey);
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  // The order matters: the small grey frame makes the instance go down in size and channels, and
  // the return to the colour frame makes it grow back over whatever the small one left behind.
  for (const cv::Mat* frame : {&colour, &smallGrey, &colour}) {
    ASSERT_EQ(reader.Decode(*frame), 0);
    const Results r = ReadResults(reader.get());
    // The loop walks over addresses, so comparing pointers is enough to pick the matching
    // reference result.
    const Results& fresh = frame == &colour ? freshColour : freshSmall;
    ASSERT_EQ(r.image.size(), fresh.image.size());
    EXPECT_EQ(cv::norm(r.image, fresh.image, cv::NORM_INF), 0.0);
    EXPECT_TRUE(SameFeatures(r, fresh));
    EXPECT_EQ(r.textResults, fresh.textResults);
  }
}

TEST(ReaderDecode, ContoursAreClosedEightConnectedChainsInsideTheFrame) {
  const Results r = DecodeWithTemplate(ColourScene().image);
  for (const auto& c : r.contours) {
    ASSERT_GE(c.size(), 2u);
    for (size_t i = 0; i < c.size(); ++i) {
      // The index wraps, so the step from the last point back to the first is checked like the
      // others, which is what makes the chain closed. A step from (5,5) to (6,6) has a larger part
      // of 1 and passes; one from (5,5) to (7,5) gives 2 and fails.
      const cv::Point d = c[(i + 1) % c.size()] - c[i];
      ASSERT_LE(std::max(std::abs(d.x), std::abs(d.y)), 1) << "a gap in the chain";
      ASSERT_TRUE(c[i].x >= 0 && c[i].y >= 0 && c[i].x < 1280 && c[i].y < 720);
    }
  }
}

TEST(ReaderDecode, LineSegmentsAreLongEnoughAndInsideTheFrame) {
  const Results r = DecodeWithTemplate(ColourScene().image);
  for (const cv::Vec4i& l : r.lines) {
    // Lengths come from whole-pixel end points: a segment 19 across and 5 down measures about
    // 19.65 and passes, while 19 across and 4 down gives about 19.42 and fails.
    EXPECT_GE(std::hypot(l[2] - l[0], l[3] - l[1]), 19.5);
    for (int k : {0, 2}) EXPECT_TRUE(l[k] >= 0 && l[k] < 1280 && l[k + 1] >= 0 && l[k + 1] < 720);
  }
  // The shelf edges run across the whole frame: one segment each.
  int longHorizontal = 0;
  for (const cv::Vec4i& l : r.lines) {
    // An edge broken in the middle gives two pieces of about 640 pixels, and neither counts. The
    // limit of under 4 rows keeps slanted segments out.
    if (std::abs(l[2] - l[0]) > 1000 && std::abs(l[3] - l[1]) < 4) ++longHorizontal;
  }
  EXPECT_GE(longHorizontal, 3);
}

double Distance(const cv::Point2d& a, const cv::Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

TEST(ReaderDecode, BarcodeZonesCoverTheDrawnBarcodesClockwiseAndTyped) {
  const SceneFrame& scene = ColourScene();
  const Results r = DecodeWithTemplate(scene.image);
  // With equal counts and a match required for each drawn barcode below, a spurious zone has no
  // place left, provided the barcodes' centres are at least 30 pixels apart so that one zone
  // cannot serve two of them.
  ASSERT_EQ(r.zones.size(), scene.barcodeCorners.size());
  for (const auto& truth : scene.barcodeCorners) {
    cv::Point2d centre(0, 0);
    // A quarter of each corner adds up to their mean, which relies on there being exactly four
    // corners.
    for (const auto& p : truth) centre += p * 0.25;
    const ReaderLocalization* match = nullptr;
    for (const ReaderLocalization& z : r.zones) {
      cv::Point2d zc(0, 0);
      for (const cv::Point& p : Corners(z)) zc += cv::Point2d(p) * 0.25;
      if (std::hypot(zc.x - centre.x, zc.y - centre.y) < 15.0) match = &z;
    }
    ASSERT_NE(match, nullptr) << "no zone at " << centre;
    const auto corners = Corners(*match);
    // Each true corner has a zone corner nearby.
    for (const auto& p : truth) {
      double best = 1e9;
      // Takes the nearest zone corner whatever its index, so the test does not fix which corner a
      // zone starts from.
      for (const cv::Point& q : corners) best = std::min(best, Distance(p, q));
      EXPECT_LT(best, 14.0);
    }
    // Clockwise on screen (y down): positive signed area.
    double area2 = 0;
    // Shoelace sum, twice the signed area. The corners (0,0), (10,0), (10,5), (0,5) give 0 + 50 +
    // 50 + 0 = 100; the same corners in reverse order give -100.
    for (int i = 0; i < 4; ++i) area2 += corners[i].x * corners[(i + 1) % 4].y - corners[(i + 1) % 4].x * corners[i].y;
    EXPECT_GT(area2, 0.0);
    // The mask leaves bits 0 to 10 and bit 20 free; a format with any other bit set fails. The
    // next check then requires at least one of the allowed bits.
    EXPECT_EQ(static_cast<uint32_t>(match->barcodeFormat) & ~0x1007FFu, 0u);
    EXPECT_NE(match->barcodeFormat, 0);
    EXPECT_STREQ(match->barcodeFormatString, "OneD");
  }
}

TEST(ReaderDecode, ZonesAreFoundAtEveryAngleAndModuleWidth) {
  struct Case {
    const char* name;
    double angle, moduleWidth, barHeight;
  };
  const Case cases[] = {
      {"upright, narrow modules", 0.0, 1.8, 60.0},   {"upright, wide modules", 0.0, 3.8, 50.0},
      {"30 degrees", 30.0, 2.5, 60.0},               {"45 degrees, narrow", 45.0, 2.0, 70.0},
      {"minus 60 degrees", -60.0, 3.0, 60.0},        {"vertical", 90.0, 2.5, 60.0},
      {"short bars", 10.0, 2.5, 36.0},
  };
  for (const Case& c : cases) {
    orvex::fixtures::SceneOptions options = StandardShelfOptions(5, true);
    // Keeps the first standard barcode and overwrites its geometry below; fields not set here stay
    // as StandardShelfOptions filled them.
    options.barcodes.resize(1);
    orvex::fixtures::SceneBarcode& b = options.barcodes[0];
    b.modules = orvex::fixtures::RandomModules(9, 80);
    b.angleDegrees = c.angle;
    b.moduleWidth = c.moduleWidth;
    b.barHeight = c.barHeight;
    b.centre = {640.0, 360.0};
    const Results r = DecodeWithTemplate(GenerateShelfScene(options).image);
    int near = 0;
    for (const ReaderLocalization& z : r.zones) {
      cv::Point2d zc(0, 0);
      for (const cv::Point& p : Corners(z)) zc += cv::Point2d(p) * 0.25;
      if (std::hypot(zc.x - 640.0, zc.y - 360.0) < 20.0) ++near;
    }
    // Exactly one, so a barcode split into two zones near the centre fails just as a missed one
    // does. Zones further than 20 pixels away are not counted.
    EXPECT_EQ(near, 1) << c.name;
  }
}

TEST(ReaderDecode, SceneWithoutBarcodesGivesNoZones) {
  orvex::fixtures::SceneOptions options = StandardShelfOptions(11, true);
  options.barcodes.clear();
  const Results r = DecodeWithTemplate(GenerateShelfScene(options).image);
  EXPECT_EQ(r.zones.size(), 0u);
}

TEST(ReaderDecode, OnlyRequestedResultsAndNoZonesWithoutLinearFormats) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  // The second Init narrows the formats but keeps the result types asked for by the first. That is
  // why five records are still expected, the last one present with a count of zero.
  ASSERT_EQ(reader.Init(FormatText("\"BarcodeFormatIds\":[\"BF_QR_CODE\"]")), 0);
  ASSERT_EQ(reader.Decode(ColourScene().image), 0);
  const Results r = ReadResults(reader.get());
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[4].count, 0);

  Instance plain;  // no result types asked for
  ASSERT_EQ(plain.Decode(ColourScene().image), 0);
  EXPECT_EQ(ReadResults(plain.get()).records.size(), 0u);
}

TEST(ReaderDecode, BadArgumentsAreRefusedAndClearEarlierResults) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  const cv::Mat& frame = ColourScene().image;
  ASSERT_EQ(reader.Decode(frame), 0);
  // Makes sure there is something to clear before the refused calls begin.
  ASSERT_FALSE(ReadResults(reader.get()).records.empty());
  struct Case {
    const char* name;
    const unsigned char* buffer;
    int width, height, stride, format, code;
  };
  // A row of 64 pixels at 3 bytes takes 192 bytes, so 191 is one short. The huge frame's stride
  // does fit its width (40000 * 3 = 120000), so it is the size that must be refused, and before
  // any pixel is read, as the buffer behind it is far smaller.
  const Case cases[] = {
      {"null buffer", nullptr, 64, 64, 192, 6, -10002},
      {"zero width", frame.data, 0, 64, 192, 6, -10002},
      {"negative height", frame.data, 64, -1, 192, 6, -10002},
      {"short stride", frame.data, 64, 64, 191, 6, -10002},
      {"huge frame", frame.data, 40000, 40000, 120000, 6, -10002},
      {"pixel format 0", frame.data, 64, 64, 192, 0, -10007},
      {"pixel format 7", frame.data, 64, 64, 256, 7, -10007},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QCX_DecodeBuffer(reader.get(), c.buffer, c.width, c.height, c.stride, c.format, ""), c.code) << c.name;
    EXPECT_TRUE(ReadResults(reader.get()).records.empty()) << c.name;
  }
  EXPECT_EQ(QCX_DecodeBuffer(nullptr, frame.data, 64, 64, 192, 6, ""), -10002);
}

// Gives each test a temporary folder of its own. Every file must be named through Path, because
// TearDown deletes only the names recorded there and rmdir fails on a folder that is not empty.
class ReaderDecodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/reader_decode_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // A name that was never created, such as the missing file, just makes remove fail, and the
    // result is ignored.
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(folder_.c_str());
  }
  // Records the name but creates nothing. It returns a copy, so a later call that grows the vector
  // does not invalidate it.
  std::string Path(const char* name) {
    files_.push_back(folder_ + "/" + name);
    return files_.back();
  }
  std::string folder_;
  std::vector<std::string> files_;
};

TEST_F(ReaderDecodeFile, ImageFileDecodesAsColourFrame) {
  cv::Mat grey;
  cv::cvtColor(ColourScene().image, grey, cv::COLOR_BGR2GRAY);
  const std::string png = Path("frame.png");
  ASSERT_TRUE(quenvale::SaveMatToImageFile(grey, false, png.c_str()));
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  ASSERT_EQ(QCX_DecodeFile(reader.get(), png.c_str(), ""), 0);
  const Results r = ReadResults(reader.get());
  ASSERT_EQ(r.image.type(), CV_8UC3);
  cv::Mat back;
  cv::cvtColor(r.image, back, cv::COLOR_BGR2GRAY);
  // An exact match is possible because PNG is lossless and a pixel with three equal channels
  // converts back to that same grey value.
  EXPECT_EQ(cv::norm(back, grey, cv::NORM_INF), 0.0);
  EXPECT_EQ(r.zones.size(), 3u);
}

TEST_F(ReaderDecodeFile, UnreadableFilesGiveTheImageCodes) {
  const std::string text = Path("notes.txt");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before it is decoded.
  std::ofstream(text) << "this is not an image file at all";
  Instance reader;
  EXPECT_EQ(QCX_DecodeFile(reader.get(), Path("missing.png").c_str(), ""), -10005);
  EXPECT_EQ(QCX_DecodeFile(reader.get(), text.c_str(), ""), -10006);
  EXPECT_EQ(QCX_DecodeFile(reader.get(), nullptr, ""), -10002);
  // A FIFO named as an image: unreadable at once, never a blocked open.
  const std::string fifo = Path("frame.jpg");
  // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(QCX_DecodeFile(reader.get(), fifo.c_str(), ""), -10005);
}

TEST(ReaderDecodeThreads, FourInstancesAtOnceMatchASerialRun) {
  std::vector<cv::Mat> frames;
  for (uint32_t seed = 1; seed <= 4; ++seed) frames.push_back(GenerateShelfScene(StandardShelfOptions(seed, seed % 2 == 0)).image);
  std::vector<Results> serial;
  for (const cv::Mat& f : frames) serial.push_back(DecodeWithTemplate(f));

  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  // Growing the vector while they run would break that.
  std::vector<Results> parallel(frames.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run; the vectors
    // are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      Instance reader;
      reader.Init(kBaseTemplate);
      // The second round decodes on an instance that has already been used, and only its results
      // are read and compared.
      for (int round = 0; round < 2; ++round) reader.Decode(frames[i]);
      parallel[i] = ReadResults(reader.get());
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(SameFeatures(serial[i], parallel[i])) << "frame " << i;
}

}  // namespace
