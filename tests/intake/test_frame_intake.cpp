// The frame record built from a decode: what the reader stand-in reports for
// a generated shelf frame, and the intake rules (zone filter, corner order,
// scale, regions, edge chains, image channels, failures) on reader-layout
// instances built by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ReaderLayout.h"
#include "fixtures/BarcodeEncoders.h"
#include "fixtures/SyntheticScene.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/control/RuntimeSettingsText.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace {

using namespace intaketest;
using quenvale::BarcodeInfo;
using quenvale::GetInfosFromBarcodeReader;
using quenvale::InfoOfImg;

// The border cases of the zone filter are tuned to this size: 440 + 200 is 640 and 420 + 60 is
// 480.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Runs the intake on construction and keeps its code beside the record, so a test can examine what
// was filled in even when the frame was refused.
struct Intake {
  InfoOfImg info;
  int code = 0;
  Intake(void* instance, bool grey) { code = GetInfosFromBarcodeReader(&info, instance, grey); }
};

// The image and whole-frame region results every decode starts with.
void AddFrame(ReaderMemory& memory, int scale = 1, int channels = 3) {
  const cv::Mat pixels(kHeight, kWidth, CV_8UC(channels), cv::Scalar::all(120));
  // An image result is needed for the intake to succeed; without one it ends with -10056.
  memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {memory.Image(kWidth, kHeight, channels, pixels)});
  // The whole-frame region has the id -1, and its result carries the scale that the intake takes
  // over as m_scale.
  memory.AddResult(IRT_PREDETECTED_REGION, kElementRegion, {memory.Region(-1, 0, 0, kWidth, kHeight)}, -1, scale);
}

// The zones go into a single result, in the given order, which decides which of two coinciding
// zones is the later one.
void AddZones(ReaderMemory& memory, int32_t format, const std::vector<Corners>& zones) {
  std::vector<const void*> elements;
  for (const Corners& c : zones) elements.push_back(memory.Zone(format, c));
  memory.AddResult(IRT_TYPED_BARCODE_ZONE, kElementLocalization, elements);
}

TextSpec DecodedAt(const Corners& corners) {
  TextSpec layout;
  layout.corners = corners;
  return layout;
}

std::vector<cv::Point> Quad(const BarcodeInfo& b) { return {b.quad[0], b.quad[1], b.quad[2], b.quad[3]}; }

// Moves only the y of the first corners, one shift per corner. For the base rectangle, 0, 0, 5, 5
// lowers the bottom side from 160 to 165.
Corners Shifted(Corners c, const std::vector<int>& dy) {
  for (size_t k = 0; k < dy.size(); ++k) c[2 * k + 1] += dy[k];
  return c;
}

struct ZoneFilterCase {
  const char* name;
  std::vector<Corners> decoded;
  std::vector<Corners> zones;
  std::vector<cv::Point> survivors;  // first corner of each zone left, in order
};

TEST(ZoneFilter, ZonesThatRepeatABarcodeOrAnotherZoneOrLeaveTheFrameAreDropped) {
  const Corners base = RectangleCorners(100, 100, 200, 60);  // tolerances 16 and 4 pixels
  // In the two cases with shifted corners the two lower y values are off by 5 or by 9, both over
  // the 4 pixel tolerance, so six of the eight coordinates are close either way. The first zone is
  // dropped and the second stays: the pair lies on the two sides of the wider, 16 % limit.
  const ZoneFilterCase cases[] = {
      {"zone on a decoded barcode", {RectangleCorners(102, 101, 200, 60)}, {base}, {}},
      {"six close, seven within 16 %", {Shifted(base, {0, 0, 5, 5})}, {base}, {}},
      {"six close, fewer within 16 %", {Shifted(base, {0, 0, 9, 9})}, {base}, {{100, 100}}},
      {"far from every barcode", {RectangleCorners(400, 300, 100, 50)}, {base}, {{100, 100}}},
      {"two coinciding zones keep the later",
       {},
       {RectangleCorners(100, 100, 200, 60), RectangleCorners(101, 100, 200, 60)},
       {{101, 100}}},
      {"zones apart are both kept",
       {},
       {RectangleCorners(100, 100, 200, 60), RectangleCorners(100, 300, 200, 60)},
       {{100, 100}, {100, 300}}},
      {"touching the border from inside", {}, {RectangleCorners(440, 420, 200, 60)}, {{440, 420}}},
      {"one pixel beyond the right border", {}, {RectangleCorners(441, 100, 200, 60)}, {}},
      {"one pixel beyond the bottom border", {}, {RectangleCorners(100, 421, 200, 60)}, {}},
      {"left of the frame", {}, {RectangleCorners(-1, 100, 200, 60)}, {}},
  };
  for (const ZoneFilterCase& c : cases) {
    // A fresh reader for each case, so no records carry over.
    ReaderMemory memory;
    AddFrame(memory);
    AddZones(memory, 0x2, c.zones);
    for (const Corners& d : c.decoded) memory.AddText(DecodedAt(d));
    Intake intake(memory.Instance(), false);
    ASSERT_EQ(intake.code, 0) << c.name;
    // Decoded barcodes are not subject to the filter; their number must stay as reported.
    EXPECT_EQ(intake.info.m_successBarcodes.size(), c.decoded.size()) << c.name;
    std::vector<cv::Point> survivors;
    // The rectangles are level and start at their upper left, so the first corner is enough to
    // tell them apart.
    for (const BarcodeInfo& z : intake.info.m_failedBarcodes) survivors.push_back(z.quad[0]);
    EXPECT_EQ(survivors, c.survivors) << c.name;
  }
}

struct EdgeChainCase {
  const char* name;
  int32_t format;
  bool chained;
};

TEST(BarcodeEdgeChains, LinearAndPdf417ZonesGetAClosedChainOfTheirOutline) {
  // 0x1007FF is a mask of several linear formats, as a reader reports when it knows only the
  // family. Micro PDF417 has a bit of its own and gets no chain, unlike PDF417.
  const EdgeChainCase cases[] = {
      {"Code 128", 0x2, true},       {"linear group", 0x1007FF, true}, {"PDF417", 0x2000000, true},
      {"QR Code", 0x4000000, false}, {"Data Matrix", 0x8000000, false}, {"Micro PDF417", 0x80000, false},
  };
  for (const EdgeChainCase& c : cases) {
    ReaderMemory memory;
    AddFrame(memory);
    // A contour from the reader comes first, so the chain, if there is one, must be appended at
    // index 1.
    memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{1, 1}, {2, 2}})});
    AddZones(memory, c.format, {RectangleCorners(100, 100, 30, 20)});
    Intake intake(memory.Instance(), false);
    ASSERT_EQ(intake.code, 0) << c.name;
    ASSERT_EQ(intake.info.m_failedBarcodes.size(), 1u) << c.name;
    const auto& contours = *intake.info.m_contours;
    if (!c.chained) {
      // The reader's contour alone remains, with no index pointing at it.
      EXPECT_EQ(contours.size(), 1u) << c.name;
      EXPECT_TRUE(intake.info.m_barcodeContourIndexes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(contours.size(), 2u) << c.name;
    EXPECT_EQ(intake.info.m_barcodeContourIndexes, std::vector<int>{1}) << c.name;
    const std::vector<cv::Point>& chain = contours[1];
    // The chain walks the outline pixel by pixel: 30 + 20 + 30 + 20 steps make 100 points, with
    // the starting point not repeated at the end.
    ASSERT_EQ(chain.size(), 2u * (30 + 20)) << c.name;
    EXPECT_EQ(chain.front(), cv::Point(100, 100));
    // The remainder wraps the last point round to the first. A larger coordinate difference of
    // exactly 1 means neighbouring but distinct pixels, so both gaps and doubled points fail.
    for (size_t i = 0; i < chain.size(); ++i) {
      const cv::Point d = chain[(i + 1) % chain.size()] - chain[i];
      ASSERT_EQ(std::max(std::abs(d.x), std::abs(d.y)), 1) << c.name << ": chain not closed at " << i;
    }
  }
}

TEST(ReaderIntake, DecodedBarcodesAreCopiedDividedByTheScaleAndStartUpperLeft) {
  ReaderMemory memory;
  AddFrame(memory, 2);
  TextSpec layout;
  layout.text = "HELLO";
  layout.bytes = "HEL\0LO";
  // Assigning the literal alone stops at its first zero and keeps only HEL; the explicit length
  // keeps all six bytes.
  layout.bytes.assign("HEL\0LO", 6);
  layout.confidence = 77;
  // Reported from the lower-right corner on: stored from the upper-left one.
  layout.corners = {301, 161, 101, 161, 101, 101, 301, 101};
  memory.AddText(layout);
  Intake intake(memory.Instance(), false);
  ASSERT_EQ(intake.code, 0);
  EXPECT_EQ(intake.info.m_scale, 2);
  ASSERT_EQ(intake.info.m_successBarcodes.size(), 1u);
  const BarcodeInfo& b = intake.info.m_successBarcodes[0];
  EXPECT_EQ(b.text, "HELLO");
  // The length counts the zero in the middle, so the bytes must not be handled as a C string.
  ASSERT_EQ(b.bytesLength, 6);
  ASSERT_NE(b.Bytes(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Bytes()), 6), std::string("HEL\0LO", 6));
  EXPECT_EQ(b.Bytes()[6], 0) << "one byte more than the length";
  EXPECT_EQ(b.format, 0x2);
  EXPECT_STREQ(b.formatName, "CODE_128");
  EXPECT_EQ(b.confidence, 77);
  EXPECT_EQ(b.secondConfidence, 77);
  EXPECT_EQ(b.frameIndex, -1);
  EXPECT_EQ(b.correspondenceGroup, 100);
  // The reported third corner, 101, 101, is the upper left and comes first. Integer division by 2
  // gives 50 for 101, 150 for 301 and 80 for 161.
  const std::vector<cv::Point> expected = {{50, 50}, {150, 50}, {150, 80}, {50, 80}};
  EXPECT_EQ(Quad(b), expected) << "x 101 over scale 2 is 50";
  EXPECT_FLOAT_EQ(intake.info.m_intakeRatio, 0.05f);
}

// Three text results go in, and only the one with a usable type and a position comes out, with its
// missing parts replaced by defaults.
TEST(ReaderIntake, ResultsWithoutUsableParts) {
  ReaderMemory memory;
  AddFrame(memory, 0);  // a ratio of 0 counts as 1
  TextSpec sampled = DecodedAt(RectangleCorners(10, 10, 50, 20));
  sampled.resultType = 2;  // neither a text nor a sampled image: skipped
  memory.AddText(sampled);
  TextSpec bare = DecodedAt(RectangleCorners(10, 100, 50, 20));
  bare.withExtended = false;  // type 0, confidence 0
  bare.nullBytes = true;
  // A length without a buffer: the intake must not trust the 9 and has to store length 0.
  bare.bytesLength = 9;
  bare.text = nullptr;
  bare.name = nullptr;
  memory.AddText(bare);
  TextSpec nowhere = DecodedAt(RectangleCorners(10, 200, 50, 20));
  // Without a localization there are no corners, so this result is left out.
  memory.AddText(nowhere)->localizationResult = nullptr;
  Intake intake(memory.Instance(), false);
  ASSERT_EQ(intake.code, 0);
  EXPECT_EQ(intake.info.m_scale, 1);
  // The result of type 2 and the one without a position are gone; the corner at 10, 100 below
  // identifies the one that is left.
  ASSERT_EQ(intake.info.m_successBarcodes.size(), 1u);
  const BarcodeInfo& b = intake.info.m_successBarcodes[0];
  EXPECT_EQ(b.quad[0], cv::Point(10, 100));
  EXPECT_EQ(b.confidence, 0);
  EXPECT_EQ(b.bytesLength, 0);
  // Even with no bytes there is a buffer holding the closing zero, so callers may read it without
  // testing for null.
  ASSERT_NE(b.Bytes(), nullptr);
  EXPECT_EQ(b.Bytes()[0], 0);
  EXPECT_TRUE(b.text.empty());
  EXPECT_STREQ(b.formatName, "CODE_128") << "a missing name is the engine's own";
}

TEST(ReaderIntake, RegionsMoveTheirResultsAndTheLaterContourResultWins) {
  ReaderMemory memory;
  AddFrame(memory);
  // Results tagged with region 5 are given relative to 10, 20 and have to be moved by that much.
  memory.AddResult(IRT_PREDETECTED_REGION, kElementRegion, {memory.Region(5, 10, 20, 100, 100)}, -1, 1);
  memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{0, 0}}), memory.Contour({{1, 1}})});
  // Holds a null element beside a real one: it must become an empty contour, so that the positions
  // of the others in the list do not change.
  memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{3, 4}}), nullptr}, 5);
  memory.AddResult(IRT_LINE_SEGMENT, kElementLineSegment, {memory.Line(1, 2, 30, 2)}, 5);
  // No region has the id 9, so these points must come through unmoved. As the later result, it
  // also replaces the line from region 5.
  memory.AddResult(IRT_LINE_SEGMENT, kElementLineSegment, {memory.Line(1, 2, 30, 2), memory.Line(0, 0, 0, 9)}, 9);
  // A QR Code zone gets no edge chain, which keeps the contour count below free of additions.
  AddZones(memory, 0x4000000, {RectangleCorners(0, 0, 40, 40)});
  // Fills the lists, without which Raw() would show no results and the access to the last one
  // would fail.
  memory.Instance();
  // The last zone result belongs to region 5.
  ReaderIntermediateResult* zoneResult = memory.Raw().intermediateResults.end[-1];
  zoneResult->roiId = 5;
  // A contour type whose elements are of another kind is not read.
  memory.AddResult(IRT_CONTOUR, kElementLocalization, {memory.Zone(0x2, RectangleCorners(1, 1, 5, 5))});
  // Instance() is called again because the result added above is not in the earlier list and may
  // have moved its storage.
  Intake intake(memory.Instance(), false);
  ASSERT_EQ(intake.code, 0);
  const auto& contours = *intake.info.m_contours;
  ASSERT_EQ(contours.size(), 2u) << "the later contour result replaces the earlier one";
  // 3, 4 in region 5 becomes 13, 24.
  EXPECT_EQ(contours[0], std::vector<cv::Point>{cv::Point(13, 24)});
  EXPECT_TRUE(contours[1].empty());
  const auto& segments = *intake.info.m_lineSegments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].Start(), cv::Point(1, 2)) << "an unknown region moves nothing";
  EXPECT_EQ(segments[1].End(), cv::Point(0, 9));
  ASSERT_EQ(intake.info.m_failedBarcodes.size(), 1u);
  // The zone at 0, 0 moves to the origin of region 5.
  EXPECT_EQ(intake.info.m_failedBarcodes[0].quad[0], cv::Point(10, 20));
}

struct ImageCase {
  const char* name;
  int sourceChannels;
  bool greyRun;
  // Added to the length field alone; the pixel buffer keeps its size.
  int byteLengthChange;
  int width;
  int expectedCode;
  int expectedChannels;  // 0: no image
};

TEST(ReaderIntake, SourceImageIsKeptWithTheRunsChannelCountOrTheFrameIsRefused) {
  // A 640 x 480 frame is 307200 bytes in grey and 921600 in colour. Taking 640 off the colour
  // length gives 920960, which fits neither, and one byte too many on the grey one is refused just
  // the same.
  const ImageCase cases[] = {
      {"grey frame, grey run", 1, true, 0, kWidth, 0, 1},
      {"colour frame, colour run", 3, false, 0, kWidth, 0, 3},
      {"colour frame, grey run", 3, true, 0, kWidth, 0, 1},
      {"grey frame, colour run", 1, false, 0, kWidth, 0, 3},
      {"length of neither layout", 3, false, -kWidth, kWidth, -10056, 0},
      {"length too long", 1, true, 1, kWidth, -10056, 0},
      {"zero width", 3, false, 0, 0, -10056, 0},
  };
  cv::Mat colour(kHeight, kWidth, CV_8UC3);
  // Random pixels, so that swapped channels, shifted rows or a wrong conversion cannot pass
  // unnoticed, as they could on a flat picture.
  cv::randu(colour, 0, 256);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  for (const ImageCase& c : cases) {
    ReaderMemory memory;
    const cv::Mat& source = c.sourceChannels == 1 ? grey : colour;
    auto* image = const_cast<ReaderImageElement*>(
        static_cast<const ReaderImageElement*>(memory.Image(c.width, kHeight, c.sourceChannels, source)));
    image->bytesLength += c.byteLengthChange;
    memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {image});
    memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{1, 1}})});
    Intake intake(memory.Instance(), c.greyRun);
    EXPECT_EQ(intake.code, c.expectedCode) << c.name;
    ASSERT_TRUE(intake.info.m_contours) << c.name << ": the lists are set on every path past the copy";
    EXPECT_EQ(intake.info.m_contours->size(), 1u) << c.name;
    // The width is taken over from the image record even when the image is then refused.
    EXPECT_EQ(intake.info.m_width, c.width) << c.name;
    const quenvale::QVMatrix* kept = intake.info.Image();
    if (c.expectedChannels == 0) {
      EXPECT_EQ(kept, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(kept, nullptr) << c.name;
    ASSERT_EQ(kept->Channels(), c.expectedChannels) << c.name;
    ASSERT_EQ(kept->Rows(), kHeight);
    ASSERT_EQ(kept->Cols(), kWidth);
    // Shares its pixels with the source at first. The grey to colour conversion below asks for
    // another type, so OpenCV allocates a new buffer and the grey picture used by later cases is
    // not overwritten.
    cv::Mat expected = source;
    if (c.sourceChannels == 3 && c.expectedChannels == 1) expected = grey;
    if (c.sourceChannels == 1 && c.expectedChannels == 3) cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
    EXPECT_EQ(cv::norm(kept->m_mat, expected, cv::NORM_INF), 0.0) << c.name;
  }
}

// The image is read from the reader's own list, counted past null entries:
// the later of two image results is the frame's, pixel for pixel.
TEST(ReaderIntake, TheLaterImageResultIsTakenPastNullEntries) {
  // Two different random pictures, so that taking the wrong one is certain to show.
  cv::Mat first(kHeight, kWidth, CV_8UC3), second(kHeight, kWidth, CV_8UC3);
  cv::randu(first, 0, 256);
  cv::randu(second, 0, 256);
  ReaderMemory memory;
  // The null entries stand before and between the results. An index counted without them would
  // point at the wrong place in the reader's list.
  memory.AddNullIntermediateEntry();
  memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {memory.Image(kWidth, kHeight, 3, first)});
  memory.AddNullIntermediateEntry();
  memory.AddResult(IRT_CONTOUR, kElementContour, {memory.Contour({{1, 1}})});
  memory.AddNullIntermediateEntry();
  memory.AddResult(IRT_ORIGINAL_IMAGE, kElementImage, {memory.Image(kWidth, kHeight, 3, second)});
  Intake intake(memory.Instance(), false);
  ASSERT_EQ(intake.code, 0);
  ASSERT_NE(intake.info.Image(), nullptr);
  EXPECT_EQ(cv::norm(intake.info.Image()->m_mat, second, cv::NORM_INF), 0.0);
}

TEST(ReaderIntake, WithoutIntermediateResultsOrImageTheFrameIsRefused) {
  ReaderMemory empty;
  // With no intermediate results at all, even this decoded text is not taken over.
  empty.AddText(DecodedAt(RectangleCorners(10, 10, 50, 20)));
  Intake none(empty.Instance(), false);
  EXPECT_EQ(none.code, -10056);
  EXPECT_FALSE(none.info.m_contours) << "nothing set";
  EXPECT_TRUE(none.info.m_successBarcodes.empty());
  EXPECT_EQ(none.info.m_scale, 1);

  ReaderMemory noImage;
  // Region and zone are present but no image, so the scale and the zone are recorded before the
  // frame is refused.
  noImage.AddResult(IRT_PREDETECTED_REGION, kElementRegion, {noImage.Region(-1, 0, 0, 10, 10)}, -1, 3);
  AddZones(noImage, 0x2, {RectangleCorners(1, 1, 5, 5)});
  Intake imageless(noImage.Instance(), false);
  EXPECT_EQ(imageless.code, -10056);
  EXPECT_EQ(imageless.info.m_scale, 3);
  // The frame size is still 0 here, and the zone is nevertheless kept.
  EXPECT_EQ(imageless.info.m_failedBarcodes.size(), 1u);
  EXPECT_EQ(imageless.info.m_width, 0);
  EXPECT_EQ(imageless.info.Image(), nullptr);

  // A null reader counts as a frame without results, whereas a null record, below, has an error
  // code of its own.
  Intake nullReader(nullptr, false);
  EXPECT_EQ(nullReader.code, -10056);
  EXPECT_EQ(GetInfosFromBarcodeReader(nullptr, noImage.Instance(), false), quenvale::kErrNullPointer);
}

// ---- the reader stand-in ---------------------------------------------------

// A shelf frame with five labels at places apart from each other. No label
// is turned counter-clockwise: the zone of such a label starts at its upper
// right corner, its first side is the short one along the bars, and its x
// tolerance (8 % of that side's x extent) vanishes, so that no decoded
// barcode can ever match it.
orvex::fixtures::SceneOptions FiveLabelScene(bool colour) {
  // The two labels appended below follow the three of the standard shelf, so the label centred at
  // 620, 620 is index 4.
  orvex::fixtures::SceneOptions o = orvex::fixtures::StandardShelfOptions(5, colour);
  // One tilted label, so that the corner rules are tried on a zone that is not level.
  o.barcodes[2].angleDegrees = 8.0;
  orvex::fixtures::SceneBarcode d;
  d.modules = orvex::fixtures::RandomModules(41, 95);
  d.moduleWidth = 3.0;
  d.barHeight = 80.0;
  d.centre = {320.0, 460.0};
  orvex::fixtures::SceneBarcode e;
  e.modules = orvex::fixtures::RandomModules(43, 80);
  e.moduleWidth = 2.5;
  e.barHeight = 70.0;
  e.centre = {620.0, 620.0};
  o.barcodes.push_back(d);
  o.barcodes.push_back(e);
  return o;
}

// Drives a reader library through its function table, with a new reader instance for each test.
class StandInIntake : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the path is in place when SetUp asks for the
  // library's functions.
  static void SetUpTestSuite() { quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH); }
  void SetUp() override {
    api_ = quenvale::GetReaderApi();
    ASSERT_NE(api_, nullptr);
    reader_ = api_->createInstance();
    ASSERT_NE(reader_, nullptr);
    char message[512] = {};
    // The base template gives the reader its settings; on failure the reader's own message is
    // shown.
    ASSERT_EQ(api_->initRuntimeSettingsWithString(reader_, quenvale::kBaseReaderTemplate, 2, message, sizeof(message)), 0)
        << message;
  }
  void TearDown() override { api_->destroyInstance(reader_); }

  int Decode(const cv::Mat& frame) {
    // The row step is passed along, so frames with padded rows are read correctly. The pixel
    // formats 2 for grey and 6 for colour match those ReaderMemory::Image writes.
    return api_->decodeBuffer(reader_, frame.data, frame.cols, frame.rows, static_cast<int>(frame.step),
                              frame.channels() == 1 ? 2 : 6, "");
  }
  // The zones of the last decode, as the reader lists them.
  std::vector<Corners> ReaderZones() const {
    std::vector<Corners> zones;
    const auto* instance = static_cast<const ReaderInstance*>(reader_);
    for (size_t i = 0; i < ReaderListSize(instance->intermediateResults); ++i) {
      const ReaderIntermediateResult* r = instance->intermediateResults.begin[i];
      if (r->resultType != IRT_TYPED_BARCODE_ZONE) continue;
      for (int k = 0; k < r->resultsCount; ++k) {
        // Results of this type hold localization records, which makes the cast valid; the type
        // test above must come first. The corners are copied, so the returned zones do not depend
        // on the reader's memory.
        const auto* z = static_cast<const ReaderLocalization*>(r->results[k]);
        zones.push_back({z->x1, z->y1, z->x2, z->y2, z->x3, z->y3, z->x4, z->y4});
      }
    }
    return zones;
  }
  // Gives the number of elements in the first result of that type, not the number of such results,
  // and 0 when there is none.
  size_t ReaderListCount(int32_t type) const {
    const auto* instance = static_cast<const ReaderInstance*>(reader_);
    for (size_t i = 0; i < ReaderListSize(instance->intermediateResults); ++i) {
      const ReaderIntermediateResult* r = instance->intermediateResults.begin[i];
      if (r->resultType == type) return static_cast<size_t>(r->resultsCount);
    }
    return 0;
  }

  const quenvale::ReaderApi* api_ = nullptr;
  void* reader_ = nullptr;
};

cv::Point2d Centre(const Corners& c) { return {(c[0] + c[2] + c[4] + c[6]) / 4.0, (c[1] + c[3] + c[5] + c[7]) / 4.0}; }
cv::Point2d Centre(const std::array<cv::Point2d, 4>& c) { return (c[0] + c[1] + c[2] + c[3]) * 0.25; }

// The reader's zone over a drawn barcode.
const Corners* ZoneOver(const std::vector<Corners>& zones, const std::array<cv::Point2d, 4>& truth) {
  // Matches by centre, within 15 pixels, so the corner at which a zone starts does not matter. The
  // pointer leads into the caller's vector, which must stay unchanged while it is used; null means
  // no zone was near.
  for (const Corners& z : zones) {
    const cv::Point2d d = Centre(z) - Centre(truth);
    if (std::hypot(d.x, d.y) < 15.0) return &z;
  }
  return nullptr;
}

// Four labels decoded at the reader's zones of them, one found only as a
// zone (as a damaged label would be), and that zone reported twice.
TEST_F(StandInIntake, FourDecodedLabelsOneZoneAndItsEdgeChain) {
  const orvex::fixtures::SceneFrame scene = orvex::fixtures::GenerateShelfScene(FiveLabelScene(true));
  ASSERT_EQ(Decode(scene.image), 0);
  const std::vector<Corners> zones = ReaderZones();
  ASSERT_EQ(zones.size(), 5u);
  // Taken from the reader before the intake runs, to tell its own contours from the chains added
  // later.
  const size_t readerContours = ReaderListCount(IRT_CONTOUR);
  const size_t readerLines = ReaderListCount(IRT_LINE_SEGMENT);

  // The bars are no symbol, so the decodes are the test's: the corners of
  // the four decoded labels lie a pixel off their zones.
  ReaderMemory memory;
  memory.ListResultsOf(reader_);
  const Corners* damaged = ZoneOver(zones, scene.barcodeCorners[4]);
  ASSERT_NE(damaged, nullptr);
  Corners repeated = *damaged;
  // Moves the zone by one pixel in both directions, near enough to coincide with the original yet
  // distinguishable from it.
  for (int32_t& v : repeated) v += 1;
  // Added after the reader's results, which makes this copy the later of the two and so the one
  // expected to stay.
  AddZones(memory, static_cast<int32_t>(kBarcodeFormatOneD), {repeated});
  for (int i = 0; i < 4; ++i) {
    const Corners* zone = ZoneOver(zones, scene.barcodeCorners[static_cast<size_t>(i)]);
    ASSERT_NE(zone, nullptr) << "label " << i;
    // Listed from the zone's fourth corner on: the decoded-barcode rule then
    // starts them at the vertex the zone rule picks, whichever way the label
    // is turned.
    const Corners& z = *zone;
    // The pixel off is along x: a level zone's top corners share their y,
    // and one raised by a pixel would be the upper-left vertex itself.
    Corners decoded = {z[6], z[7], z[0], z[1], z[2], z[3], z[4], z[5]};
    // Entries 2 and 4 are the x values of the zone's first and second corners.
    decoded[2] += 1;
    decoded[4] -= 1;
    TextSpec layout = DecodedAt(decoded);
    layout.text = "label";
    memory.AddText(layout);
  }

  Intake intake(memory.Instance(), false);
  ASSERT_EQ(intake.code, 0);
  EXPECT_EQ(intake.info.m_scale, 1);
  EXPECT_EQ(intake.info.m_width, scene.image.cols);
  EXPECT_EQ(intake.info.m_height, scene.image.rows);
  EXPECT_EQ(intake.info.m_successBarcodes.size(), 4u);
  // Four zones fall to their decoded labels and the original of the doubled one falls to its copy.
  ASSERT_EQ(intake.info.m_failedBarcodes.size(), 1u);
  const BarcodeInfo& zone = intake.info.m_failedBarcodes[0];
  const Corners left = {zone.quad[0].x, zone.quad[0].y, zone.quad[1].x, zone.quad[1].y,
                  zone.quad[2].x, zone.quad[2].y, zone.quad[3].x, zone.quad[3].y};
  // Compares centres, because the stored quad may start at another corner than the reader's zone.
  // The original's centre lies a pixel away in x and y, far more than 0.01.
  EXPECT_LT(cv::norm(Centre(left) - Centre(repeated)), 0.01) << "the later of the two coinciding zones stays";
  EXPECT_STREQ(zone.formatName, "OneD");

  ASSERT_TRUE(intake.info.m_contours);
  ASSERT_EQ(intake.info.m_contours->size(), readerContours + 1);
  // Indexes count from 0, so the reader's contour count is the position of the single chain behind
  // them.
  EXPECT_EQ(intake.info.m_barcodeContourIndexes, std::vector<int>{static_cast<int>(readerContours)});
  const std::vector<cv::Point>& chain = intake.info.m_contours->back();
  ASSERT_FALSE(chain.empty());
  // The chain has to begin at the same corner as the stored quad.
  EXPECT_EQ(chain.front(), zone.quad[0]);
  EXPECT_EQ(intake.info.m_lineSegments->size(), readerLines);
  ASSERT_NE(intake.info.Image(), nullptr);
  EXPECT_EQ(cv::norm(intake.info.Image()->m_mat, scene.image, cv::NORM_INF), 0.0);
}

struct RunCase {
  const char* name;
  bool colourFrame;
  bool greyRun;
  int channels;
};

TEST_F(StandInIntake, GreyAndColourRunsKeepZonesContoursAndTheImage) {
  const RunCase cases[] = {
      {"colour frames, colour run", true, false, 3},
      {"grey frames, grey run", false, true, 1},
  };
  for (const RunCase& c : cases) {
    const orvex::fixtures::SceneFrame scene = orvex::fixtures::GenerateShelfScene(FiveLabelScene(c.colourFrame));
    ASSERT_EQ(Decode(scene.image), 0) << c.name;
    InfoOfImg info;
    ASSERT_EQ(GetInfosFromBarcodeReader(&info, reader_, c.greyRun), 0) << c.name;
    EXPECT_TRUE(info.m_successBarcodes.empty()) << c.name << ": the stand-in reports zones only";
    EXPECT_EQ(info.m_failedBarcodes.size(), 5u) << c.name;
    // With no decoded labels, the five zones all stay, and each adds one chain behind the reader's
    // contours.
    EXPECT_EQ(info.m_barcodeContourIndexes.size(), 5u) << c.name;
    EXPECT_EQ(info.m_contours->size(), ReaderListCount(IRT_CONTOUR) + 5) << c.name;
    EXPECT_GT(info.m_lineSegments->size(), 20u) << c.name;
    ASSERT_NE(info.Image(), nullptr) << c.name;
    EXPECT_EQ(info.Image()->Channels(), c.channels) << c.name;
    EXPECT_EQ(cv::norm(info.Image()->m_mat, scene.image, cv::NORM_INF), 0.0) << c.name;
    for (const BarcodeInfo& z : info.m_failedBarcodes) {
      EXPECT_TRUE(z.quad[0].x < z.quad[1].x && z.quad[0].y < z.quad[3].y) << c.name << ": upper-left corner first";
    }
  }
}

// Real decodes: four labels the reader decodes, one with a wrong Code 128
// check character that it only finds as a zone, and that zone reported twice.
orvex::fixtures::SceneOptions DecodableLabelScene(bool colour) {
  orvex::fixtures::SceneOptions o;
  o.seed = 23;
  o.colour = colour;
  // The EAN and UPC numbers are given without their check digit, which the encoder adds:
  // 400638133393 is read back as 4006381333931. The last symbol is the one with the wrong check
  // character.
  const std::string symbols[] = {
      fixtures::EncodeEan13("400638133393"),
      fixtures::EncodeUpcA("03600029145"),
      fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("QV123456")),
      fixtures::EncodeEan13("590123412345"),
      fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("QV654321"), 1),  // damaged
  };
  // Two rows of two labels, with the damaged one alone below them as index 4.
  const cv::Point2d centres[] = {{320, 150}, {960, 150}, {320, 400}, {960, 400}, {640, 600}};
  for (int k = 0; k < 5; ++k) {
    orvex::fixtures::SceneBarcode b;
    const std::string& m = symbols[k];
    // Cuts the light modules off both ends, so the label runs from its first bar to its last:
    // 0010110 would become 1011.
    b.modules = m.substr(m.find('1'), m.rfind('1') - m.find('1') + 1);
    b.moduleWidth = 3.0;
    b.barHeight = 70.0;
    b.centre = centres[k];
    o.barcodes.push_back(b);
  }
  return o;
}

TEST_F(StandInIntake, ZonesOfDecodedLabelsAreDroppedAndTheDamagedLabelStaysAZone) {
  // A grey frame is read by a grey run and a colour frame by a colour run, so the image needs no
  // conversion.
  for (const bool colour : {true, false}) {
    const orvex::fixtures::SceneFrame scene = orvex::fixtures::GenerateShelfScene(DecodableLabelScene(colour));
    ASSERT_EQ(Decode(scene.image), 0);
    const std::vector<Corners> zones = ReaderZones();
    ASSERT_EQ(zones.size(), 1u) << "the reader reports zones of the labels it could not decode";
    const Corners* damaged = ZoneOver(zones, scene.barcodeCorners[4]);
    ASSERT_NE(damaged, nullptr);
    // The reader's own lists, then that zone once more and a zone over every
    // decoded label, a pixel off its corners, as a reader that does not sort
    // them out would report them.
    ReaderMemory memory;
    memory.ListResultsOf(reader_);
    // Also takes the real settings, so the intake sees what the reader decoded with.
    memory.UseTextResultsOf(reader_);
    Corners repeated = *damaged;
    for (int32_t& v : repeated) v += 1;
    std::vector<Corners> extra = {repeated};
    const auto* real = static_cast<const ReaderInstance*>(reader_);
    ASSERT_EQ(ReaderListSize(real->textResults), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const ReaderLocalization* l = real->textResults.begin[i]->localizationResult;
      // Each corner is a pixel off in at most one coordinate, so these zones must match the
      // decoded labels within tolerance without being equal to them.
      extra.push_back({l->x1 + 1, l->y1, l->x2, l->y2 - 1, l->x3, l->y3, l->x4 - 1, l->y4});
    }
    AddZones(memory, static_cast<int32_t>(kBarcodeFormatOneD), extra);

    Intake intake(memory.Instance(), !colour);
    ASSERT_EQ(intake.code, 0);
    EXPECT_EQ(intake.info.m_scale, 1);
    std::vector<std::string> texts;
    for (const BarcodeInfo& b : intake.info.m_successBarcodes) texts.push_back(b.text);
    // Sorted, because the order in which the reader lists its texts is not what is tested.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"036000291452", "4006381333931", "5901234123457", "QV123456"}));
    // Six zones went in: one from the reader, its copy and four over decoded labels.
    ASSERT_EQ(intake.info.m_failedBarcodes.size(), 1u) << (colour ? "colour" : "grey");
    // The corner is that of the shifted copy, which shows that the later of the two zones was
    // kept.
    EXPECT_EQ(intake.info.m_failedBarcodes[0].quad[0], cv::Point(repeated[0], repeated[1]));
    EXPECT_EQ(intake.info.m_barcodeContourIndexes,
              std::vector<int>{static_cast<int>(ReaderListCount(IRT_CONTOUR))});
    EXPECT_EQ(intake.info.Image()->Channels(), colour ? 3 : 1);
  }
}

TEST_F(StandInIntake, EveryGroupOneFormatHasItsSpecificationRecord) {
  // Comes from the template loaded in SetUp; no decode is needed.
  const ReaderRuntimeSettings* settings = ReaderInstanceSettings(reader_);
  ASSERT_NE(settings, nullptr);
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t format = 1u << bit;
    const FormatSpecification* record = quenvale::FindFormatSpecificationById(settings, static_cast<int>(format));
    // A bit outside the mask is no format of this group, and the lookup must return null for it
    // instead of some neighbouring record.
    if ((format & kBarcodeFormatAll) == 0) {
      EXPECT_EQ(record, nullptr) << std::hex << format;
      continue;
    }
    ASSERT_NE(record, nullptr) << std::hex << format;
    // The record found must be for this single bit, not for a group that happens to contain it.
    EXPECT_EQ(static_cast<uint32_t>(+record->formatId), format);
  }
}

}  // namespace
