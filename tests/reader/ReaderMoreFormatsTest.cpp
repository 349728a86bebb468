// The reader's zone decoding of Code 39, Code 93, Codabar, ITF, Industrial
// 2 of 5 and MSI: labels read on camera-like frames, and a read of one scan
// line alone never kept (most of these carry no check character at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "fixtures/TwoWidthEncoders.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderBarcodeDecode.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

using quenvale::qcx::BarcodeZone;
using quenvale::qcx::DecodedBarcode;
using quenvale::qcx::FormatSpecification;
using quenvale::qcx::ReaderList;
using quenvale::qcx::ZoneDecoder;

constexpr int kNarrowPixels = 3;
constexpr int kZoneHeight = 100;

std::vector<double> Modules(const std::string& moduleString) {
  const std::vector<int> runs = fixtures::ModuleRuns(moduleString);
  return std::vector<double>(runs.begin(), runs.end());
}

// A grey frame with a white label holding the symbol's bars (element widths
// in narrow widths, quiet zones first and last) over frame rows [top,
// bottom) of the label, blurred by 0.8 px with noise of 3 grey levels, and
// the zone around the whole symbol, 100 rows tall.
struct ZoneFrame {
  cv::Mat grey;
  BarcodeZone zone;
};

ZoneFrame DrawSymbol(const std::vector<double>& elements, int top, int bottom) {
  constexpr int kMargin = 120, kLabelTop = 20;
  double length = 0.0;
  for (double e : elements) length += e * kNarrowPixels;
  ZoneFrame f;
  f.grey = cv::Mat(kZoneHeight + 2 * kLabelTop, static_cast<int>(length) + 2 * kMargin, CV_8UC1, cv::Scalar(110));
  cv::rectangle(f.grey, cv::Point(kMargin - 10, 5), cv::Point(kMargin + static_cast<int>(length) + 10, f.grey.rows - 6),
                cv::Scalar(235), cv::FILLED);
  double x = kMargin;
  for (size_t k = 0; k < elements.size(); ++k) {
    const double w = elements[k] * kNarrowPixels;
    if (k % 2 == 1) {
      cv::rectangle(f.grey, cv::Point(static_cast<int>(x), kLabelTop + top),
                    cv::Point(static_cast<int>(x + w) - 1, kLabelTop + bottom - 1), cv::Scalar(25), cv::FILLED);
    }
    x += w;
  }
  cv::GaussianBlur(f.grey, f.grey, cv::Size(), 0.8);
  cv::Mat noise(f.grey.size(), CV_16SC1), wide;
  cv::theRNG().state = 29;
  cv::randn(noise, 0, 3);
  f.grey.convertTo(wide, CV_16SC1);
  wide += noise;
  wide.convertTo(f.grey, CV_8UC1);
  const int x0 = kMargin + static_cast<int>(elements.front() * kNarrowPixels);
  const int x1 = kMargin + static_cast<int>(length - elements.back() * kNarrowPixels);
  f.zone.corners = {cv::Point(x0, kLabelTop), cv::Point(x1, kLabelTop), cv::Point(x1, kLabelTop + kZoneHeight),
                    cv::Point(x0, kLabelTop + kZoneHeight)};
  f.zone.angle = 0;
  f.zone.moduleSize = kNarrowPixels;
  return f;
}

std::vector<DecodedBarcode> DecodeZone(const ZoneFrame& f, ReaderList<FormatSpecification> records) {
  ZoneDecoder decoder;
  std::vector<BarcodeZone> zones = {f.zone};
  std::vector<DecodedBarcode> barcodes;
  decoder.DecodeZones(f.grey, quenvale::qcx::kDecodableFormats, records, &zones, &barcodes);
  return barcodes;
}

}  // namespace

TEST(ReaderMoreFormats, OneLineReadsAreNotKept) {
  FormatSpecification msiNoCheck;
  std::memset(&msiNoCheck, 0, sizeof(msiNoCheck));
  msiNoCheck.formatId = 0x100000;
  msiNoCheck.msiCodeCheckDigitCalculation = 1;
  const ReaderList<FormatSpecification> noRecords{nullptr, nullptr, nullptr};
  const ReaderList<FormatSpecification> msiRecord{&msiNoCheck, &msiNoCheck + 1, &msiNoCheck + 1};
  struct Case {
    const char* name;
    std::vector<double> elements;
    ReaderList<FormatSpecification> records;
    uint32_t format;
    std::string text;
    bool oneLineKept;
  };
  const Case cases[] = {
      {"Code 93", Modules(fixtures::EncodeCode93("CODE93")), noRecords, 0x4u, "CODE93", false},
      {"MSI modulo 10", Modules(fixtures::EncodeMsi("12345674")), noRecords, 0x100000u, "12345674", false},
      {"MSI without check digit", Modules(fixtures::EncodeMsi("1234567")), msiRecord, 0x100000u, "1234567", false},
      {"MSI all zeros", Modules(fixtures::EncodeMsi("00000000")), noRecords, 0x100000u, "00000000", false},
      {"Code 39", fixtures::EncodeCode39("ORVEX39", 3.0), noRecords, 0x1u, "ORVEX39", false},
      {"Codabar", fixtures::EncodeCodabar("40156", 'A', 'B', 3.0), noRecords, 0x8u, "40156", false},
      {"ITF", fixtures::EncodeItf("12345670", 3.0), noRecords, 0x10u, "12345670", false},
      {"Industrial 2 of 5", fixtures::EncodeIndustrial25("123456", 3.0), noRecords, 0x200u, "123456", false},
  };
  for (const Case& c : cases) {
    // Bars across the whole zone: every scan line reads the symbol.
    const std::vector<DecodedBarcode> all = DecodeZone(DrawSymbol(c.elements, 0, kZoneHeight), c.records);
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].format, c.format) << c.name;
    EXPECT_EQ(all[0].text, c.text) << c.name;
    EXPECT_GE(all[0].agreeingLines, 2) << c.name;
    // Bars over a band that one scan line crosses.
    const std::vector<DecodedBarcode> one = DecodeZone(DrawSymbol(c.elements, 42, 50), c.records);
    EXPECT_EQ(one.size(), c.oneLineKept ? 1u : 0u) << c.name;
    if (!one.empty()) {
      EXPECT_EQ(one[0].text, c.text) << c.name;
      EXPECT_EQ(one[0].agreeingLines, 1) << c.name;
    }
  }
}

namespace {

using orvex::fixtures::LabelSymbology;

// Reads of a label: its format and text with the quad's centre on its bars.
// Other reads are false texts, counted apart when they are of the label's
// own format.
struct LabelRate {
  int labels = 0, read = 0, falseOwnFormat = 0, falseOther = 0;
};

// Frames per case; under the sanitizers one (the floors then do not hold).
constexpr int kFrames = 3;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFramesPerCase = 1;
#else
constexpr int kFramesPerCase = kFrames;
#endif

// A frame of eight labels of one symbology as cameras see them: narrow
// module `module`, bars `barHeight` to 5 px taller, blur 1 px, JPEG 85.
orvex::fixtures::CameraFrameOptions CameraLabelOptions(LabelSymbology symbology, double module, double barHeight,
                                                       uint32_t seed) {
  orvex::fixtures::CameraFrameOptions o;
  o.seed = seed;
  o.moduleWidth = module;
  o.minBarHeight = barHeight;
  o.maxBarHeight = barHeight + 5.0;
  o.blurSigma = 1.0;
  o.jpegQuality = 85;
  o.labelCount = 8;
  o.symbologies = {symbology};
  return o;
}

// Camera-like frames of one symbology's labels (narrow module `module`,
// three-module quiet zones before a dark edge, blur 1 px, JPEG 85); every
// label fully inside a frame counts.
LabelRate ReadCameraLabels(LabelSymbology symbology, uint32_t format, double module, double barHeight, int frames,
                           uint32_t firstSeed = 700) {
  reader_test::Instance reader;
  EXPECT_EQ(reader.Init(reader_test::kBaseTemplate), 0);
  LabelRate rate;
  for (int f = 0; f < frames; ++f) {
    const orvex::fixtures::CameraFrame frame = orvex::fixtures::RenderCameraFrame(
        CameraLabelOptions(symbology, module, barHeight, firstSeed + static_cast<uint32_t>(f)));
    EXPECT_EQ(reader.Decode(frame.image), 0);
    const std::vector<reader_test::TextRead> reads = reader_test::ReadTextResults(reader.get());
    std::vector<bool> used(reads.size(), false);
    for (const orvex::fixtures::CameraLabel& label : frame.labels) {
      std::vector<cv::Point2f> bars;
      for (const cv::Point2d& p : label.barCorners) bars.emplace_back(p);
      bool read = false;
      for (size_t i = 0; i < reads.size(); ++i) {
        cv::Point2f centre(0.f, 0.f);
        for (const cv::Point& p : reads[i].corners) centre += cv::Point2f(p) * 0.25f;
        if (reads[i].format == format && reads[i].text == label.text && cv::pointPolygonTest(bars, centre, false) >= 0) {
          used[i] = true;
          read = true;
        }
      }
      if (!label.inside) continue;
      ++rate.labels;
      rate.read += read ? 1 : 0;
    }
    for (size_t i = 0; i < reads.size(); ++i) {
      if (used[i]) continue;
      ++(reads[i].format == format ? rate.falseOwnFormat : rate.falseOther);
    }
  }
  return rate;
}

// Whether the reader reads the label of `text` on the camera frame of
// `seed` (labels of `symbology` at `module` px) at its place.
bool ReadsLabelAtItsPlace(const reader_test::Instance& reader, LabelSymbology symbology, double module, uint32_t seed,
                          const std::string& text) {
  const orvex::fixtures::CameraFrame frame =
      orvex::fixtures::RenderCameraFrame(CameraLabelOptions(symbology, module, 20.0, seed));
  if (reader.Decode(frame.image) != 0) return false;
  const auto label = std::find_if(frame.labels.begin(), frame.labels.end(),
                                  [&](const orvex::fixtures::CameraLabel& l) { return l.text == text; });
  if (label == frame.labels.end()) return false;
  std::vector<cv::Point2f> bars;
  for (const cv::Point2d& p : label->barCorners) bars.emplace_back(p);
  for (const reader_test::TextRead& r : reader_test::ReadTextResults(reader.get())) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point& p : r.corners) centre += cv::Point2f(p) * 0.25f;
    if (r.text == text && cv::pointPolygonTest(bars, centre, false) >= 0) return true;
  }
  return false;
}

}  // namespace

// Labels as cameras see them: bars 20-25 px, three-module quiet zones
// before a printed border or the shelf rail, blur 1 px, JPEG 85. The floors
// stand a little below the shares read today; below them a change has
// broken something. No text may be false, of the label's format or another
// (an MSI label read as UPC-E, a stretch of a symbol read as a shorter one).
// The shares left short of full: DataBar's finder elements of up to 9
// modules split its zones and its one-module elements blur at 1.65 px.
TEST(ReaderMoreFormats, ReadsCameraLabelsAtTheirPlace) {
  struct Case {
    const char* name;
    LabelSymbology symbology;
    uint32_t format;
    double module;
    double floor;  // least share of the labels inside the frames
  };
  const Case cases[] = {
      {"Code 39 at 3 px", LabelSymbology::kCode39, 0x1u, 3.0, 0.9},
      {"Code 39 at 2 px", LabelSymbology::kCode39, 0x1u, 2.0, 0.9},
      {"Code 39 at 1.65 px", LabelSymbology::kCode39, 0x1u, 1.65, 0.9},
      {"Code 93 at 3 px", LabelSymbology::kCode93, 0x4u, 3.0, 0.9},
      {"Code 93 at 2 px", LabelSymbology::kCode93, 0x4u, 2.0, 0.9},
      {"Code 93 at 1.65 px", LabelSymbology::kCode93, 0x4u, 1.65, 0.8},
      {"Codabar at 3 px", LabelSymbology::kCodabar, 0x8u, 3.0, 0.9},
      {"Codabar at 2 px", LabelSymbology::kCodabar, 0x8u, 2.0, 0.9},
      {"Codabar at 1.65 px", LabelSymbology::kCodabar, 0x8u, 1.65, 0.9},
      {"ITF at 3 px", LabelSymbology::kItf, 0x10u, 3.0, 0.9},
      {"ITF at 2 px", LabelSymbology::kItf, 0x10u, 2.0, 0.85},
      {"ITF at 1.65 px", LabelSymbology::kItf, 0x10u, 1.65, 0.8},
      {"Industrial 2 of 5 at 3 px", LabelSymbology::kIndustrial25, 0x200u, 3.0, 0.9},
      {"Industrial 2 of 5 at 2 px", LabelSymbology::kIndustrial25, 0x200u, 2.0, 0.85},
      {"Industrial 2 of 5 at 1.65 px", LabelSymbology::kIndustrial25, 0x200u, 1.65, 0.8},
      {"MSI at 3 px", LabelSymbology::kMsi, 0x100000u, 3.0, 0.9},
      {"MSI at 2 px", LabelSymbology::kMsi, 0x100000u, 2.0, 0.9},
      {"MSI at 1.65 px", LabelSymbology::kMsi, 0x100000u, 1.65, 0.9},
      {"DataBar Omni at 3 px", LabelSymbology::kDatabarOmni, 0x800u, 3.0, 0.85},
      {"DataBar Omni at 2 px", LabelSymbology::kDatabarOmni, 0x800u, 2.0, 0.75},
      {"DataBar Omni at 1.65 px", LabelSymbology::kDatabarOmni, 0x800u, 1.65, 0.25},
      {"DataBar Limited at 3 px", LabelSymbology::kDatabarLimited, 0x20000u, 3.0, 0.9},
      {"DataBar Limited at 2 px", LabelSymbology::kDatabarLimited, 0x20000u, 2.0, 0.9},
      {"DataBar Limited at 1.65 px", LabelSymbology::kDatabarLimited, 0x20000u, 1.65, 0.8},
      {"DataBar Expanded at 3 px", LabelSymbology::kDatabarExpanded, 0x8000u, 3.0, 0.85},
      {"DataBar Expanded at 2 px", LabelSymbology::kDatabarExpanded, 0x8000u, 2.0, 0.85},
      {"DataBar Expanded at 1.65 px", LabelSymbology::kDatabarExpanded, 0x8000u, 1.65, 0.55},
  };
  for (const Case& c : cases) {
    const LabelRate r = ReadCameraLabels(c.symbology, c.format, c.module, 20.0, kFramesPerCase);
    const double share = r.labels > 0 ? static_cast<double>(r.read) / r.labels : 0.0;
    std::printf("%-30s %3d / %3d  %5.1f %%  false texts %d, of other formats %d\n", c.name, r.read, r.labels,
                100.0 * share, r.falseOwnFormat, r.falseOther);
    EXPECT_GT(r.labels, 0) << c.name;
    EXPECT_GE(share, kFramesPerCase == kFrames ? c.floor : 0.0) << c.name;
    EXPECT_EQ(r.falseOwnFormat, 0) << c.name;
    EXPECT_EQ(r.falseOther, 0) << c.name;
  }
}

// Labels side by side along a shelf edge: the localizer's zones of the two
// lie on one line close end to end and are read as one symbol first (as an
// EAN-13 cut at its middle guard is); a label of these formats, whose short
// quiet zones count only at its own zone's ends, is then read on its own.
TEST(ReaderMoreFormats, LabelsBesideOthersAlongALineRead) {
  struct Case {
    const char* name;
    LabelSymbology symbology;
    uint32_t seed;
    std::string text;
  };
  const Case cases[] = {
      {"Code 39 beside a Code 39, frame 702", LabelSymbology::kCode39, 702, "GHCTJ152"},
      {"MSI beside an MSI, frame 708", LabelSymbology::kMsi, 708, "5212983513"},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(reader_test::kBaseTemplate), 0);
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadsLabelAtItsPlace(reader, c.symbology, 1.65, c.seed, c.text)) << c.name;
  }
}

// Labels that once read on too few lines, one row per case: at 1.65 px
// Code 93 guards distorted by blur (a narrow bar between narrow spaces at
// 0.4 of a module) with every line below the gate of the check-digit
// formats, their check characters C and K carrying the read, or measured
// on a line's module estimate that blur widened; quiet zones
// before a thin inner border line that measure 1.7 of the line's module
// estimate; a quiet zone before a texture of fine stripes taken for a wide
// space inside a longer symbol; a frame whose decode failed as a whole
// (the zone finder sought a component's bar rows about a row off its strip).
TEST(ReaderMoreFormats, LabelsThatOnceFailedRead) {
  struct Case {
    const char* name;
    LabelSymbology symbology;
    double module;
    uint32_t seed;
    std::string text;
  };
  const Case cases[] = {
      {"Code 93, line's module a fifth too wide, frame 700", LabelSymbology::kCode93, 1.65, 700, "B812H6"},
      {"Code 93, start's narrow elements blurred, frame 706", LabelSymbology::kCode93, 1.65, 706, "RKH50N72"},
      {"Code 93, stop's narrow bar at 0.4, frame 707", LabelSymbology::kCode93, 1.65, 707, "CBH8VP7"},
      {"Code 93, every line below 50, frame 723", LabelSymbology::kCode93, 1.65, 723, "756YBC"},
      {"Code 93, every line below 50, frame 725", LabelSymbology::kCode93, 1.65, 725, "5YN5IG9Q5"},
      {"Code 39, quiet zone before a thin line, frame 707", LabelSymbology::kCode39, 1.65, 707, "SPCBH8VP"},
      {"Code 39, quiet zone before a thin line, frame 708", LabelSymbology::kCode39, 1.65, 708, "7A9I1DO7"},
      {"Industrial 2 of 5, quiet zone before fine stripes, frame 718", LabelSymbology::kIndustrial25, 3.0, 718,
       "62421"},
      {"Industrial 2 of 5, bar rows sought off a strip failed the frame, frame 749", LabelSymbology::kIndustrial25,
       3.0, 749, "66357"},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(reader_test::kBaseTemplate), 0);
  for (const Case& c : cases) {
    EXPECT_TRUE(ReadsLabelAtItsPlace(reader, c.symbology, c.module, c.seed, c.text)) << c.name;
  }
}

// Frames that once gave a false text, one row per case. Labels the
// frame's edge cuts: the frame ends where a quiet zone would lie, and what
// lies beyond it is not known to be light (cut MSI labels whose stretches
// pass for a UPC-E when the edge counts as quiet). Surroundings: evenly
// spaced bars after a wider bar read as MSI zeros, whose modulo-10 digit a
// text of zeros always passes; curved stripes across a tall zone fitted as
// a Code 128 of one data character. Labels: ITF's narrow start elements
// and wide spaces as an EAN-13's guard and quiet zone.
TEST(ReaderMoreFormats, FramesThatGaveFalseTextsReadNone) {
  struct Case {
    const char* name;
    LabelSymbology symbology;
    uint32_t format;
    double module;
    uint32_t seed;
  };
  const Case cases[] = {
      {"cut MSI labels, MSI at 3 px, frame 708", LabelSymbology::kMsi, 0x100000u, 3.0, 708},
      {"grille as MSI zeros, Code 39 at 2 px, frame 712", LabelSymbology::kCode39, 0x1u, 2.0, 712},
      {"stripes as Code 128, Code 39 at 1.65 px, frame 709", LabelSymbology::kCode39, 0x1u, 1.65, 709},
      {"stripes as Code 128, MSI at 2 px, frame 709", LabelSymbology::kMsi, 0x100000u, 2.0, 709},
      {"a stretch of an ITF label as EAN-13, ITF at 2 px, frame 756", LabelSymbology::kItf, 0x10u, 2.0, 756},
  };
  for (const Case& c : cases) {
    const LabelRate r = ReadCameraLabels(c.symbology, c.format, c.module, 20.0, 1, c.seed);
    EXPECT_EQ(r.falseOwnFormat, 0) << c.name;
    EXPECT_EQ(r.falseOther, 0) << c.name;
  }
}

namespace {

// The reads on a label of a camera frame once the frame's edge is moved to
// `beyond` modules past its last bar (`right`) or before its first bar
// (negative: across its bars): the frame cropped there and to the label's
// rows with a margin, the label's other side 30 modules inside.
struct EdgeReads {
  int own = 0;         // its format and text at its place
  std::string others;  // every other text at its place
};

EdgeReads ReadWithEdgeAt(const reader_test::Instance& reader, const orvex::fixtures::CameraFrame& frame,
                         const orvex::fixtures::CameraLabel& label, uint32_t format, bool right, double beyond) {
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const cv::Point2d& p : label.barCorners) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const double m = label.moduleWidth, margin = 30.0 * m;
  const int top = static_cast<int>(std::floor(y0 - 30.0)), bottom = static_cast<int>(std::ceil(y1 + 30.0));
  const int left = static_cast<int>(std::lround(right ? x0 - margin : x0 - beyond * m));
  const int end = static_cast<int>(std::lround(right ? x1 + beyond * m : x1 + margin));
  const orvex::fixtures::CameraFrame crop =
      orvex::fixtures::CropCameraFrame(frame, cv::Rect(left, top, end - left, bottom - top));
  EdgeReads out;
  if (reader.Decode(crop.image) != 0) {
    out.others = " (decode failed)";
    return out;
  }
  std::vector<cv::Point2f> bars;
  for (const orvex::fixtures::CameraLabel& l : crop.labels) {
    if (l.text != label.text) continue;
    for (const cv::Point2d& p : l.barCorners) bars.emplace_back(p);
  }
  for (const reader_test::TextRead& r : reader_test::ReadTextResults(reader.get())) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point& p : r.corners) centre += cv::Point2f(p) * 0.25f;
    if (bars.size() != 4 || cv::pointPolygonTest(bars, centre, false) < 0) continue;
    if (r.format == format && r.text == label.text) ++out.own;
    else out.others += " " + r.formatName + " '" + r.text + "'";
  }
  return out;
}

// The label of `text` on the camera frame of `seed`; with no text, the
// label inside the frame nearest its centre.
const orvex::fixtures::CameraLabel* FindLabel(const orvex::fixtures::CameraFrame& frame, const std::string& text) {
  const orvex::fixtures::CameraLabel* found = nullptr;
  double nearest = 1e30;
  const cv::Point2d middle(0.5 * frame.image.cols, 0.5 * frame.image.rows);
  for (const orvex::fixtures::CameraLabel& l : frame.labels) {
    const double d = cv::norm(0.5 * (l.barCorners[0] + l.barCorners[2]) - middle);
    if (text.empty() ? l.inside && d < nearest : l.text == text) {
      found = &l;
      nearest = d;
    }
  }
  return found;
}

struct EdgeCase {
  const char* name;
  LabelSymbology symbology;
  double module;
  uint32_t seed;
  std::string text;  // empty: the label nearest the frame's centre
  bool right;        // the edge beyond the last bar, else before the first
  double beyond;     // modules from the bars to the edge; negative: across them
};

std::string Where(const EdgeCase& c, double beyond) {
  return std::string(c.name) + (c.right ? ", right" : ", left") + " edge at " + std::to_string(beyond);
}

}  // namespace

// Labels at the frame's edge. Where the edge cuts the bars the frame cannot
// tell what lies beyond it, and a read that ends short of the edge is a
// stretch of the symbol: a shorter, wrong text (a cut ITF read from a wide
// space on as a shorter ITF, its wide bar beyond that space taken for the
// rail; the fit's UPC-E and Code 128 at under half the module across a cut
// Code 39 or ITF). Where the frame shows a whole label with its quiet zone
// and the border or rail beyond it, the formats whose start and stop are
// patterns of their own read (ITF's four narrow elements are not: its
// labels there read only beside a full quiet zone or a wide rail).
TEST(ReaderMoreFormats, LabelsAtTheFramesEdge) {
  const EdgeCase cuts[] = {
      {"ITF at 1.65 px, frame 700, read as '6951'", LabelSymbology::kItf, 1.65, 700, "15654056666951", false, -86.5},
      {"ITF at 1.65 px, frame 700, read as '666951'", LabelSymbology::kItf, 1.65, 700, "15654056666951", false, -66.0},
      {"ITF at 1.65 px, frame 700, read as '4056666951'", LabelSymbology::kItf, 1.65, 700, "15654056666951", false,
       -30.0},
      {"ITF at 1.65 px, frame 700, read as '156540'", LabelSymbology::kItf, 1.65, 700, "15654056666951", true, -68.5},
      {"ITF at 1.65 px, frame 700, fitted as UPC-E", LabelSymbology::kItf, 1.65, 700, "0991892662", false, -66.5},
      {"ITF at 1.65 px, frame 700, fitted as Code 128", LabelSymbology::kItf, 1.65, 700, "8850020949", false, -59.5},
      {"Code 39 at 3 px, frame 700, fitted as UPC-E", LabelSymbology::kCode39, 3.0, 700, "", false, -81.5},
  };
  // Labels whose bars the edge is moved across, a few modules at a time.
  const EdgeCase sweeps[] = {
      {"Code 39 at 1.65 px, frame 702", LabelSymbology::kCode39, 1.65, 702, "", false, 0.0},
      {"Codabar at 2 px, frame 704", LabelSymbology::kCodabar, 2.0, 704, "", false, 0.0},
      {"ITF at 1.65 px, frame 707", LabelSymbology::kItf, 1.65, 707, "", false, 0.0},
      {"Industrial 2 of 5 at 3 px, frame 709", LabelSymbology::kIndustrial25, 3.0, 709, "", false, 0.0},
  };
  // Labels a few modules inside the edge (quiet zone, border or rail).
  const EdgeCase wholes[] = {
      {"Codabar at 3 px, frame 706", LabelSymbology::kCodabar, 3.0, 706, "0012492013", true, 0.0},
      {"Codabar at 3 px, frame 722", LabelSymbology::kCodabar, 3.0, 722, "582446", false, 0.0},
      {"Industrial 2 of 5 at 3 px, frame 709", LabelSymbology::kIndustrial25, 3.0, 709, "85499", true, 0.0},
      {"Industrial 2 of 5 at 3 px, frame 728", LabelSymbology::kIndustrial25, 3.0, 728, "75867542", false, 0.0},
      {"Code 39 at 3 px, frame 728", LabelSymbology::kCode39, 3.0, 728, "G1VGW7S", true, 0.0},
      {"Code 39 at 1.65 px, frame 702", LabelSymbology::kCode39, 1.65, 702, "", true, 0.0},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(reader_test::kBaseTemplate), 0);
  auto run = [&](const EdgeCase& c, const std::function<void(const orvex::fixtures::CameraFrame&,
                                                               const orvex::fixtures::CameraLabel&, uint32_t)>& body) {
    const orvex::fixtures::CameraFrame frame =
        orvex::fixtures::RenderCameraFrame(CameraLabelOptions(c.symbology, c.module, 20.0, c.seed));
    const orvex::fixtures::CameraLabel* label = FindLabel(frame, c.text);
    ASSERT_NE(label, nullptr) << c.name;
    body(frame, *label, reader_test::FormatBit(c.symbology));
  };
  for (const EdgeCase& c : cuts) {
    run(c, [&](const orvex::fixtures::CameraFrame& frame, const orvex::fixtures::CameraLabel& label, uint32_t format) {
      const EdgeReads r = ReadWithEdgeAt(reader, frame, label, format, c.right, c.beyond);
      EXPECT_EQ(r.own, 0) << Where(c, c.beyond);
      EXPECT_EQ(r.others, "") << Where(c, c.beyond);
    });
  }
  // Under the sanitizers the named rows alone.
  for (const EdgeCase& c : sweeps) {
    if (kFramesPerCase != kFrames) break;
    run(c, [&](const orvex::fixtures::CameraFrame& frame, const orvex::fixtures::CameraLabel& label, uint32_t format) {
      for (bool right : {false, true}) {
        EdgeCase side = c;
        side.right = right;
        for (double beyond = -(label.modules - 8); beyond < 0.0; beyond += 5.3) {
          const EdgeReads r = ReadWithEdgeAt(reader, frame, label, format, right, beyond);
          EXPECT_EQ(r.own, 0) << Where(side, beyond);
          EXPECT_EQ(r.others, "") << Where(side, beyond);
        }
      }
    });
  }
  for (const EdgeCase& c : wholes) {
    run(c, [&](const orvex::fixtures::CameraFrame& frame, const orvex::fixtures::CameraLabel& label, uint32_t format) {
      for (double beyond : {4.0, 6.0}) {
        const EdgeReads r = ReadWithEdgeAt(reader, frame, label, format, c.right, beyond);
        EXPECT_EQ(r.own, 1) << Where(c, beyond);
        EXPECT_EQ(r.others, "") << Where(c, beyond);
      }
    });
  }
}
