// Barcode zones on camera-like frames: every label wholly inside a frame
// gets a zone on its bar area (each corner within 3 px of the label's, the
// direction across the bars within 2 degrees), at small modules, short
// bars, quiet zones of 3 modules before a dark edge, blur, JPEG, rotation
// and tilt; textured frames without barcodes give few zones; and frames of
// any size, down to one pixel, are searched without fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/ReaderFeatures.h"
#include "ReaderTestSupport.h"

namespace {

using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using quenvale::qcx::BarcodeZone;
using quenvale::qcx::ZoneFinder;
using quenvale::qcx::ZoneOptions;

constexpr double kCornerTolerance = 3.0;  // frame pixels
constexpr double kAngleTolerance = 2.0;   // degrees

cv::Mat Grey(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

// Largest distance from a label corner to the nearest zone corner.
double CornerError(const BarcodeZone& zone, const CameraLabel& label) {
  double worst = 0.0;
  for (const cv::Point2d& p : label.barCorners) {
    double best = 1e9;
    for (const cv::Point& q : zone.corners) best = std::min(best, std::hypot(p.x - q.x, p.y - q.y));
    worst = std::max(worst, best);
  }
  return worst;
}

double AngleError(const BarcodeZone& zone, const CameraLabel& label) {
  const double d = std::fmod(std::fabs(zone.angle - label.angleDegrees) + 360.0, 180.0);
  return std::min(d, 180.0 - d);
}

bool ZoneOnLabel(const std::vector<BarcodeZone>& zones, const CameraLabel& label) {
  for (const BarcodeZone& z : zones) {
    if (CornerError(z, label) <= kCornerTolerance && AngleError(z, label) <= kAngleTolerance) return true;
  }
  return false;
}

struct Tally {
  int labels = 0, found = 0;
  double Rate() const { return labels > 0 ? static_cast<double>(found) / labels : 0.0; }
};

struct ZoneCase {
  const char* name;
  double moduleWidth, blur, angle;
  bool colour;
  int group;  // floor group, below
};

// Every label of the fixture's five symbologies in a few 1280 x 720 frames.
Tally RunCase(const ZoneCase& c, ZoneFinder* finder, int frames) {
  Tally t;
  std::vector<BarcodeZone> zones;
  for (int f = 0; f < frames; ++f) {
    CameraFrameOptions o;
    o.seed = static_cast<uint32_t>(100 + f * 7 + static_cast<int>(c.moduleWidth * 10) + static_cast<int>(c.blur * 100));
    o.moduleWidth = c.moduleWidth;
    o.blurSigma = c.blur;
    o.angleDegrees = c.angle;
    o.colour = c.colour;
    o.perspective = 0.08;
    o.jpegQuality = 85;
    const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
    finder->Find(Grey(frame.image), ZoneOptions(), &zones);
    for (const CameraLabel& label : frame.labels) {
      if (!label.inside) continue;
      ++t.labels;
      if (ZoneOnLabel(zones, label)) ++t.found;
    }
  }
  return t;
}

TEST(ReaderZones, EveryLabelInsideTheFrameGetsAZoneOnItsBars) {
  // Floors over each group of rows: 98 % from 1.65 px per module with blur
  // up to 1.0 px (group 0), 90 % at 1.4 px or blur 1.3 px (group 1). A
  // single row of about 40 labels may fall short of its group by a few.
  const double floors[] = {0.98, 0.90};
  const double rowSlack[] = {0.05, 0.10};
  const ZoneCase cases[] = {
      {"1.4 px, blur 0.6", 1.4, 0.6, 0.0, false, 1},      {"1.4 px, blur 1.0", 1.4, 1.0, 0.0, true, 1},
      {"1.4 px, blur 1.3", 1.4, 1.3, 0.0, false, 1},      {"1.65 px, blur 0.6", 1.65, 0.6, 0.0, true, 0},
      {"1.65 px, blur 1.0", 1.65, 1.0, 0.0, false, 0},    {"1.65 px, blur 1.3", 1.65, 1.3, 0.0, true, 1},
      {"2 px, blur 0.6", 2.0, 0.6, 0.0, false, 0},        {"2 px, blur 1.0", 2.0, 1.0, 0.0, true, 0},
      {"2 px, blur 1.3", 2.0, 1.3, 0.0, false, 1},        {"3 px, blur 0.6", 3.0, 0.6, 0.0, true, 0},
      {"3 px, blur 1.0", 3.0, 1.0, 0.0, false, 0},        {"3 px, blur 1.3", 3.0, 1.3, 0.0, true, 1},
      {"1.65 px, 30 degrees", 1.65, 1.0, 30.0, false, 0}, {"2 px, 30 degrees", 2.0, 1.0, 30.0, true, 0},
      {"1.4 px, 30 degrees", 1.4, 1.0, 30.0, false, 1},
  };
  ZoneFinder finder;
  Tally groups[2];
  for (const ZoneCase& c : cases) {
    const Tally t = RunCase(c, &finder, 2);
    std::printf("%-22s %3d of %3d labels (%.1f %%)\n", c.name, t.found, t.labels, 100.0 * t.Rate());
    EXPECT_GE(t.labels, 24) << c.name;
    EXPECT_GE(t.Rate(), floors[c.group] - rowSlack[c.group]) << c.name;
    groups[c.group].labels += t.labels;
    groups[c.group].found += t.found;
  }
  for (int g = 0; g < 2; ++g) {
    std::printf("group %d: %d of %d labels (%.1f %%)\n", g, groups[g].found, groups[g].labels, 100.0 * groups[g].Rate());
    EXPECT_GE(groups[g].Rate(), floors[g]) << "group " << g;
  }
}

// Labels of the further one-dimensional formats as cameras see them (1.65
// px per module, bars 20-25 px, blur 1 px, JPEG 85). Many sit in a thick
// dark border three modules beyond their bars: the border's sides run on
// through the rows above and below the bars and must not be taken for bar
// rows (the bars' ends then run on into the border, and the label got no
// zone at all).
TEST(ReaderZones, FurtherFormatsInDarkBordersGetTheirZones) {
  using orvex::fixtures::LabelSymbology;
  struct Case {
    const char* name;
    LabelSymbology symbology;
  };
  const Case cases[] = {
      {"Code 39", LabelSymbology::kCode39}, {"Code 93", LabelSymbology::kCode93},
      {"Codabar", LabelSymbology::kCodabar}, {"ITF", LabelSymbology::kItf},
      {"Industrial 2 of 5", LabelSymbology::kIndustrial25}, {"MSI", LabelSymbology::kMsi},
  };
  ZoneFinder finder;
  std::vector<BarcodeZone> zones;
  Tally all;
  for (const Case& c : cases) {
    Tally t;
    // Frames whose bordered labels got no zone before.
    for (uint32_t seed : {700u, 703u, 711u, 712u, 715u, 720u}) {
      CameraFrameOptions o;
      o.seed = seed;
      o.moduleWidth = 1.65;
      o.minBarHeight = 20.0;
      o.maxBarHeight = 25.0;
      o.blurSigma = 1.0;
      o.jpegQuality = 85;
      o.labelCount = 8;
      o.symbologies = {c.symbology};
      const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
      finder.Find(Grey(frame.image), ZoneOptions(), &zones);
      for (const CameraLabel& label : frame.labels) {
        if (!label.inside) continue;
        ++t.labels;
        if (ZoneOnLabel(zones, label)) ++t.found;
      }
    }
    std::printf("%-18s %3d of %3d labels (%.1f %%)\n", c.name, t.found, t.labels, 100.0 * t.Rate());
    EXPECT_GE(t.Rate(), 0.95) << c.name;
    all.labels += t.labels;
    all.found += t.found;
  }
  EXPECT_GE(all.Rate(), 0.98);
}

// One label of a camera-like frame, by its text.
struct FrameLabel {
  const char* name;
  std::vector<orvex::fixtures::LabelSymbology> symbologies;  // empty: all five of the camera table in turn
  double moduleWidth, blurSigma;
  int jpegQuality, labelCount;
  uint32_t seed;
  const char* text;
};

// Each label gets its zone in its frame.
void ExpectZonesOnLabels(const std::vector<FrameLabel>& cases) {
  ZoneFinder finder;
  std::vector<BarcodeZone> zones;
  for (const FrameLabel& c : cases) {
    CameraFrameOptions o;
    o.seed = c.seed;
    o.moduleWidth = c.moduleWidth;
    o.blurSigma = c.blurSigma;
    o.jpegQuality = c.jpegQuality;
    o.labelCount = c.labelCount;
    o.symbologies = c.symbologies;
    const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
    const auto label = std::find_if(frame.labels.begin(), frame.labels.end(),
                                    [&](const CameraLabel& l) { return l.text == c.text; });
    ASSERT_NE(label, frame.labels.end()) << c.name;
    ASSERT_TRUE(label->inside) << c.name;
    finder.Find(Grey(frame.image), ZoneOptions(), &zones);
    EXPECT_TRUE(ZoneOnLabel(zones, *label)) << c.name;
  }
}

using orvex::fixtures::LabelSymbology;

// Horizontal stripes beside labels (a grille, a ribbed box) make a zone of
// their own across the frame, its bars crossing the labels' bars. Such a
// zone holds the labels' centres, yet is no piece of them: each label keeps
// its own zone. Each row names a frame and a label its stripes swallowed.
TEST(ReaderZones, StripesAcrossALabelLeaveItsZone) {
  ExpectZonesOnLabels({
      {"EAN-13 above stripes, 2 px, blur 0.6", {}, 2.0, 0.6, 0, 20, 102, "9023977366178"},
      {"ITF above stripes", {LabelSymbology::kItf}, 1.65, 1.0, 85, 8, 701, "2394389498"},
      {"ITF below stripes", {LabelSymbology::kItf}, 1.65, 1.0, 85, 8, 701, "656571381926"},
      {"Code 93 beside stripes", {LabelSymbology::kCode93}, 1.65, 1.0, 85, 8, 718, "WHRIE"},
      {"Industrial 2 of 5 beside stripes", {LabelSymbology::kIndustrial25}, 1.65, 1.0, 85, 8, 700, "51366309"},
      {"MSI beside stripes", {LabelSymbology::kMsi}, 1.65, 1.0, 85, 8, 729, "907895569"},
  });
}

// A thick dark border a few modules beyond the bars: its sides run on
// through every row of the component's strip, so the rows found about the
// bars run on to the strip's end, and the symbol measured on such rows
// splits into pieces. Its rows are then taken against the columns' own
// darkness first, and the whole symbol gets its zone.
TEST(ReaderZones, ABorderTakenIntoTheRowsCutsNoZoneShort) {
  ExpectZonesOnLabels({
      {"MSI in a thick border", {LabelSymbology::kMsi}, 1.65, 1.0, 85, 8, 701, "18012435"},
  });
}

// Labels side by side in one component, not in line: the rows found about
// the busiest row are those of the label with the most bars, and a piece
// beside it measured on them sat beside its own bars. Each row names a
// label that got no zone so.
TEST(ReaderZones, ALabelBesideAnotherOutOfLineGetsItsZone) {
  ExpectZonesOnLabels({
      {"Industrial 2 of 5 beside another", {LabelSymbology::kIndustrial25}, 1.65, 1.0, 85, 8, 721, "114665"},
      {"ITF beside another", {LabelSymbology::kItf}, 1.65, 1.0, 85, 8, 704, "58640752"},
      {"Codabar beside another", {LabelSymbology::kCodabar}, 1.65, 1.0, 85, 8, 704, "18574374"},
      {"Code 39 beside another", {LabelSymbology::kCode39}, 1.65, 1.0, 85, 8, 706, "PUAJ"},
  });
}

// Small symbols at the smallest modules under blur: the narrow elements
// merge into grey stretches, so the bars seen are fewer than the symbol
// holds, the module estimate is an upper bound (or none at all, where the
// bars' darkest points are shallow), the symbol's blurred end is a grey
// shoulder wider than any bar, and its blurred middle a dark block. Each row names a label that got no
// zone, or one on a part of its bars only.
TEST(ReaderZones, SmallSymbolsUnderBlurGetTheirZones) {
  ExpectZonesOnLabels({
      {"UPC-E, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 102, "05345300"},
      {"UPC-E beside a dark rail, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 102, "09466678"},
      {"UPC-E at the frame's top, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 102, "09936362"},
      {"UPC-E, 1.4 px, blur 1.0", {}, 1.4, 1.0, 0, 20, 102, "09466678"},
      {"UPC-E whose thin first guard bar is faint, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 101, "09833837"},
      {"UPC-E whose strip takes in its neighbour's bars, 1.4 px, blur 1.0", {}, 1.4, 1.0, 0, 20, 102, "09936362"},
      {"EAN-8 whose middle blurs into one dark block, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 102, "50106202"},
      {"UPC-A whose left half was lost, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 101, "667153372363"},
      {"EAN-13 whose left half was lost, 1.4 px, blur 1.3", {}, 1.4, 1.3, 0, 20, 101, "7810336484510"},
  });
}

// A grating (a grille, a ribbed box) spaces even bars evenly: however many
// bars it has and however long it is, it is no symbol. Each row draws one
// on a light, noisy surround, with the period and the bar width in frame
// pixels.
TEST(ReaderZones, EvenGratingsGetNoZone) {
  struct Case {
    const char* name;
    int period, bar, count;
    double blur;
  };
  const Case cases[] = {
      {"fine grille", 4, 2, 40, 0.6},   {"fine grille, blurred", 4, 2, 40, 1.0}, {"ribs", 6, 3, 30, 1.0},
      {"thin ribs", 6, 2, 30, 0.6},     {"wide ribs", 9, 4, 20, 1.0},            {"short grille", 5, 2, 14, 0.6},
  };
  ZoneFinder finder;
  std::vector<BarcodeZone> zones;
  for (const Case& c : cases) {
    cv::Mat frame(160, 400, CV_8UC1, cv::Scalar(190));
    for (int k = 0; k < c.count; ++k) {
      cv::rectangle(frame, cv::Rect(60 + k * c.period, 60, c.bar, 24), cv::Scalar(40), cv::FILLED);
    }
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), c.blur);
    cv::Mat noise(frame.size(), CV_16SC1);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
    cv::Mat noisy;
    cv::add(frame, noise, noisy, cv::noArray(), CV_8UC1);
    finder.Find(noisy, ZoneOptions(), &zones);
    EXPECT_TRUE(zones.empty()) << c.name << ": " << zones.size() << " zones";
  }
}

}  // namespace

namespace {

// Frames down to one pixel wide or high decode without fault: no zone (or
// the reader's size code), never the code of an escaped exception.
TEST(ReaderZones, TinyFramesDecodeWithoutZones) {
  struct Case {
    const char* name;
    int width, height, pixelFormat;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 2},          {"one column", 1, 720, 2},       {"one row", 1280, 1, 2},
      {"one row, colour", 1280, 1, 6}, {"one column, colour", 1, 720, 6}, {"two by two", 2, 2, 2},
      {"three rows", 640, 3, 2},       {"three columns", 3, 480, 6},     {"seven by five", 7, 5, 6},
      {"one cell", 4, 4, 2},           {"eleven square", 11, 11, 2},     {"twelve square", 12, 12, 6},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(reader_test::kBaseTemplate), 0);
  for (const Case& c : cases) {
    const int channels = c.pixelFormat == 2 ? 1 : 3;
    // Bars across the frame, so that any zone search has something to find.
    cv::Mat frame(c.height, c.width, channels == 1 ? CV_8UC1 : CV_8UC3);
    for (int x = 0; x < c.width; ++x) frame.col(x).setTo(cv::Scalar::all((x / 2) % 2 == 0 ? 30 : 230));
    const int code = QCX_DecodeBuffer(reader.get(), frame.data, c.width, c.height, static_cast<int>(frame.step),
                                      c.pixelFormat, "");
    EXPECT_TRUE(code == 0 || code == -10002) << c.name << ": " << code;
    if (code == 0) {
      EXPECT_EQ(reader_test::ReadResults(reader.get()).zones.size(), 0u) << c.name;
    }

    std::vector<BarcodeZone> zones;
    cv::Mat grey = Grey(frame);
    ZoneFinder().Find(grey, ZoneOptions(), &zones);
    EXPECT_TRUE(zones.empty()) << c.name;
  }
}

}  // namespace

namespace {

// Zones are cheap to reject later, but a textured frame without barcodes
// (boxes, printed text, wood grain, grilles, rails) should give few.
TEST(ReaderZones, BarcodeFreeFramesGiveFewZones) {
  ZoneFinder finder;
  std::vector<BarcodeZone> zones;
  int total = 0, worst = 0;
  constexpr int kFrames = 24;
  for (int k = 0; k < kFrames; ++k) {
    CameraFrameOptions o = orvex::fixtures::BarcodeFreeOptions(static_cast<uint32_t>(500 + k), k % 2 == 0);
    o.blurSigma = 0.6 + 0.35 * (k % 3);
    o.jpegQuality = k % 4 == 0 ? 0 : 85;
    finder.Find(Grey(orvex::fixtures::RenderCameraFrame(o).image), ZoneOptions(), &zones);
    total += static_cast<int>(zones.size());
    worst = std::max(worst, static_cast<int>(zones.size()));
  }
  std::printf("%d zones over %d barcode-free frames (at most %d in one)\n", total, kFrames, worst);
  EXPECT_LE(total, 2 * kFrames) << "two zones per frame at most";
  EXPECT_LE(worst, 8);
}

}  // namespace

namespace {

// The cells' window tests give the same zones on the processor's wide
// vector path as on the plain one, to the pixel and the degree: camera
// frames with labels and without, of a width whose cell rows end in a
// partial group of eight cells and of a height of odd coarse rows.
TEST(ReaderZones, WideAndPlainVectorsGiveTheSameZones) {
  struct Case {
    const char* name;
    double moduleWidth, blur, angle;
    bool colour;
    cv::Size crop;  // of the 1280 x 720 frame; empty for none
  };
  const Case cases[] = {
      {"small modules, blurred", 1.5, 1.0, 4.0, false, cv::Size()},
      {"wide modules, colour", 2.0, 0.6, -8.0, true, cv::Size()},
      {"steep, partial cell groups", 1.8, 0.8, 30.0, false, cv::Size(1262, 706)},
      {"barcode-free", 0.0, 0.8, 0.0, true, cv::Size(1279, 719)},
  };
  ZoneFinder wide, plain;
  int zonesSeen = 0;
  for (const Case& c : cases) {
    CameraFrameOptions o = c.moduleWidth > 0.0 ? CameraFrameOptions() : orvex::fixtures::BarcodeFreeOptions(77, c.colour);
    o.seed = 900 + static_cast<uint32_t>(zonesSeen);
    if (c.moduleWidth > 0.0) {
      o.moduleWidth = c.moduleWidth;
      o.angleDegrees = c.angle;
      o.colour = c.colour;
      o.perspective = 0.08;
    }
    o.blurSigma = c.blur;
    o.jpegQuality = 85;
    cv::Mat grey = Grey(orvex::fixtures::RenderCameraFrame(o).image);
    if (!c.crop.empty()) grey = grey(cv::Rect(cv::Point(0, 0), c.crop)).clone();
    std::vector<BarcodeZone> expected, actual;
    quenvale::qcx::UseWideZoneVectors(false);
    plain.Find(grey, ZoneOptions(), &expected);
    quenvale::qcx::UseWideZoneVectors(true);
    wide.Find(grey, ZoneOptions(), &actual);
    ASSERT_EQ(actual.size(), expected.size()) << c.name;
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(actual[k].corners, expected[k].corners) << c.name << ", zone " << k;
      EXPECT_EQ(actual[k].angle, expected[k].angle) << c.name << ", zone " << k;
      EXPECT_EQ(actual[k].moduleSize, expected[k].moduleSize) << c.name << ", zone " << k;
    }
    if (c.moduleWidth > 0.0) {
      EXPECT_GE(expected.size(), 3u) << c.name << ": the frame holds labels";
    }
    zonesSeen += static_cast<int>(expected.size());
  }
}

}  // namespace

namespace {

// The zones' window means are cv::boxFilter's to the bit: grids of one to
// three channels, values over sixteen orders of magnitude (so that the sums
// round, and their order shows), down to one cell.
TEST(ReaderZones, BoxMeansAreOpenCvBoxFilter) {
  cv::RNG rng(41);
  std::vector<double> scratch;
  int compared = 0;
  for (const cv::Size size : {cv::Size(320, 180), cv::Size(161, 91), cv::Size(1, 1), cv::Size(1, 7), cv::Size(9, 1),
                              cv::Size(2, 2)}) {
    for (const int channels : {1, 2, 3}) {
      cv::Mat grid(size, CV_32FC(channels)), exponent(size, CV_32FC(channels));
      rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
      rng.fill(exponent, cv::RNG::UNIFORM, -8.0, 8.0);
      cv::Mat scale;
      cv::exp(exponent * std::log(10.0), scale);
      grid = grid.mul(scale);
      cv::Mat expected, actual;
      cv::boxFilter(grid, expected, CV_32F, cv::Size(3, 3), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
      quenvale::qcx::BoxMean3x3(grid, &scratch, &actual);
      ASSERT_EQ(actual.size(), expected.size());
      ASSERT_EQ(actual.type(), expected.type());
      EXPECT_EQ(std::memcmp(actual.data, expected.data, expected.total() * expected.elemSize()), 0)
          << size << ", " << channels << " channels";
      ++compared;
    }
  }
  EXPECT_EQ(compared, 18);
}

}  // namespace

namespace {

// The coarse cells are cv::resize's INTER_AREA halves to the bit: grids of
// the finder's two and three channels at even sides, and the grids OpenCV
// takes another way (odd sides, one or four channels), values over
// sixteen orders of magnitude.
TEST(ReaderZones, HalvedCellsAreOpenCvAreaResize) {
  cv::RNG rng(43);
  int compared = 0;
  for (const cv::Size size : {cv::Size(320, 180), cv::Size(2, 2), cv::Size(321, 180), cv::Size(320, 181), cv::Size(1, 1)}) {
    for (const int channels : {1, 2, 3, 4}) {
      cv::Mat grid(size, CV_32FC(channels)), exponent(size, CV_32FC(channels)), scale;
      rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
      rng.fill(exponent, cv::RNG::UNIFORM, -8.0, 8.0);
      cv::exp(exponent * std::log(10.0), scale);
      grid = grid.mul(scale);
      cv::Mat expected, actual;
      cv::resize(grid, expected, cv::Size((size.width + 1) / 2, (size.height + 1) / 2), 0, 0, cv::INTER_AREA);
      quenvale::qcx::HalveCells(grid, &actual);
      ASSERT_EQ(actual.size(), expected.size()) << size;
      ASSERT_EQ(actual.type(), expected.type());
      EXPECT_EQ(std::memcmp(actual.data, expected.data, expected.total() * expected.elemSize()), 0)
          << size << ", " << channels << " channels";
      ++compared;
    }
  }
  EXPECT_EQ(compared, 20);
}

}  // namespace
