// The reader as the stitcher drives it, through its C functions, on
// camera-like labels: Code 128, EAN-13, EAN-8, UPC-A and UPC-E at 1.4 to 3
// pixels per module, bars 20-25 pixels tall, 3-module quiet zones before a
// dark edge, textured surroundings, blur, JPEG, rotation and tilt. Per case
// the share of labels read is printed by format; no text may be false, no
// EAN-8 may be read inside an EAN-13 or a UPC-A, every quad lies within 3
// pixels of its label's bars, and barcode-free frames read nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/CameraLabels.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderTestSupport.h"
#include "reader/ReaderLabelScenes.h"

namespace {

using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using orvex::fixtures::LabelSymbology;
using reader_test::FormatBit;
using reader_test::TextRead;

// The formats, and no intermediate results beyond the zones: the contours
// and lines the stitcher also asks for cost time and change no text.
const char* kTableTemplate =
    "{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", \"LocalizationModes\":[\"LM_LINES\"],"
    "\"IntermediateResultTypes\":[\"IRT_TYPED_BARCODE_ZONE\"], \"BarcodeFormatIds\":[\"BF_ONED\"]}}";

bool Inside(const cv::Point2f& p, const std::array<cv::Point2d, 4>& quad) {
  std::vector<cv::Point2f> poly;
  for (const cv::Point2d& c : quad) poly.emplace_back(c);
  return cv::pointPolygonTest(poly, p, false) >= 0;
}

cv::Point2f Centre(const TextRead& r) {
  cv::Point2f c(0, 0);
  for (const cv::Point& p : r.corners) c += cv::Point2f(p) * 0.25f;
  return c;
}

// `target` is the share the reader is to reach; `floor` the share checked:
// what it reads today less a label where that is below the target or well
// above it, else the target; below the floor a change has broken something.
// Where the floor is below the target the elements of one module are too
// blurred for the edge decoders and for the grey-level fit (of EAN-13,
// UPC-A, EAN-8, UPC-E and Code 128).
struct TableCase {
  const char* name;
  double moduleWidth, blurSigma;
  int jpegQuality;
  double angle, perspective;
  double target;  // the share the reader is to reach
  double floor;   // the share it reads today
  // Code 128 labels only, packed as a shelf holds them: two or three stand
  // side by side on one line, and the zone finder joins their zones along
  // it. Under blur that leaves no edges, each must still read by the fit.
  bool code128Only = false;
};

// Under the sanitizers one frame per case and a few barcode-free frames; a
// share read today below the target then stands on half the labels, and is
// checked with a margin of two labels in twenty.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kFramesPerCase = 1;
constexpr int kBarcodeFreeFrames = 10;
constexpr double kFewerLabelsMargin = 0.10;
#else
constexpr uint32_t kFramesPerCase = 2;
constexpr int kBarcodeFreeFrames = 200;
constexpr double kFewerLabelsMargin = 0.0;
#endif

TEST(ReaderCameraTable, ReadsCameraLabelsThroughTheCFunctions) {
  const TableCase cases[] = {
      {"1.4 px, blur 0.6", 1.4, 0.6, 0, 0, 0, 0.90, 0.90},
      {"1.4 px, blur 1.0", 1.4, 1.0, 0, 0, 0, 0.90, 0.94},
      {"1.4 px, blur 1.3", 1.4, 1.3, 0, 0, 0, 0.90, 0.87},
      {"1.65 px, blur 0.6", 1.65, 0.6, 0, 0, 0, 0.98, 0.98},
      {"1.65 px, blur 1.0", 1.65, 1.0, 0, 0, 0, 0.98, 0.98},
      {"1.65 px, blur 1.3", 1.65, 1.3, 0, 0, 0, 0.90, 0.94},
      {"2 px, blur 0.6", 2.0, 0.6, 0, 0, 0, 0.98, 0.98},
      {"2 px, blur 1.0", 2.0, 1.0, 0, 0, 0, 0.98, 0.98},
      {"2 px, blur 1.3", 2.0, 1.3, 0, 0, 0, 0.90, 0.90},
      {"3 px, blur 0.6", 3.0, 0.6, 0, 0, 0, 0.98, 0.98},
      {"3 px, blur 1.0", 3.0, 1.0, 0, 0, 0, 0.98, 0.98},
      {"3 px, blur 1.3", 3.0, 1.3, 0, 0, 0, 0.90, 0.90},
      {"1.65 px, blur 1.0, JPEG 85", 1.65, 1.0, 85, 0, 0, 0.98, 0.98},
      {"2 px, blur 0.6, 30 degrees", 2.0, 0.6, 0, 30, 0, 0.98, 0.98},
      {"1.65 px, blur 1.0, 30 degrees", 1.65, 1.0, 0, 30, 0, 0.98, 0.98},
      {"2 px, blur 1.0, perspective", 2.0, 1.0, 0, 0, 0.1, 0.98, 0.98},
      {"C128 only, 1.4 px, blur 1.3", 1.4, 1.3, 0, 0, 0, 0.97, 0.97, true},
      {"C128 only, 1.4 px, blur 1.0", 1.4, 1.0, 0, 0, 0, 0.97, 0.97, true},
      {"C128 only, 1.65 px, blur 1.3", 1.65, 1.3, 0, 0, 0, 0.97, 0.97, true},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kTableTemplate), 0);
  std::printf("%-30s %9s  %6s  C128   E13    E8     UA     UE   quad\n", "case", "read", "target");
  for (const TableCase& c : cases) {
    int labels = 0, read = 0, falseTexts = 0, ean8Inside = 0;
    int perFormat[5] = {0}, perFormatRead[5] = {0};
    double worstQuad = 0.0;
    for (uint32_t seed = 1; seed <= kFramesPerCase; ++seed) {
      CameraFrameOptions o;
      o.seed = 100 + seed;
      o.moduleWidth = c.moduleWidth;
      o.blurSigma = c.blurSigma;
      o.jpegQuality = c.jpegQuality;
      o.angleDegrees = c.angle;
      o.perspective = c.perspective;
      if (c.code128Only) o.symbologies = {LabelSymbology::kCode128};
      const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
      ASSERT_EQ(reader.Decode(f.image), 0);
      const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
      for (const CameraLabel& l : f.labels) {
        if (!l.inside) continue;
        ++labels;
        ++perFormat[static_cast<int>(l.symbology)];
        for (const TextRead& r : reads) {
          if (r.text != l.text || r.format != FormatBit(l.symbology)) continue;
          ++read;
          ++perFormatRead[static_cast<int>(l.symbology)];
          worstQuad = std::max(worstQuad, reader_test::QuadError(r.corners, l));
          break;
        }
      }
      for (const TextRead& r : reads) {
        bool known = false;
        for (const CameraLabel& l : f.labels) known = known || (r.text == l.text && r.format == FormatBit(l.symbology));
        if (!known) std::printf("  false text %s (%s)\n", r.text.c_str(), r.formatName.c_str());
        falseTexts += known ? 0 : 1;
        if (r.format != 0x40u) continue;
        for (const CameraLabel& l : f.labels) {
          const bool longer = l.symbology == LabelSymbology::kEan13 || l.symbology == LabelSymbology::kUpcA;
          ean8Inside += longer && Inside(Centre(r), l.barCorners) ? 1 : 0;
        }
      }
    }
    const double share = static_cast<double>(read) / std::max(1, labels);
    std::printf("%-30s %3d / %3d  %5.1f%%  ", c.name, read, labels, 100.0 * share);
    for (int k = 0; k < 5; ++k) std::printf("%2d/%-2d  ", perFormatRead[k], perFormat[k]);
    std::printf("%.1f  (target %.0f%%)\n", worstQuad, 100.0 * c.target);
    EXPECT_GE(share, c.floor < c.target ? c.floor - kFewerLabelsMargin : c.floor) << c.name;
    EXPECT_EQ(falseTexts, 0) << c.name;
    EXPECT_EQ(ean8Inside, 0) << c.name;
    EXPECT_LE(worstQuad, 3.0) << c.name;
  }
  // Barcode-free textured frames, grey and colour.
  int falseTexts = 0;
  for (int k = 0; k < kBarcodeFreeFrames; ++k) {
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(
        orvex::fixtures::BarcodeFreeOptions(static_cast<uint32_t>(1000 + k), k % 2 == 0));
    ASSERT_EQ(reader.Decode(f.image), 0);
    for (const TextRead& r : reader_test::ReadTextResults(reader.get())) {
      std::printf("  barcode-free frame %d: %s (%s)\n", k, r.text.c_str(), r.formatName.c_str());
      ++falseTexts;
    }
  }
  EXPECT_EQ(falseTexts, 0);
}

}  // namespace

// The frame's edge beside a label: where it cuts the bars, what the frame
// shows of the symbol reads nothing (a stretch of it may pass for a
// shorter symbol when the edge counts as quiet); where it lies just beyond
// a whole label's 3-module quiet zone, in place of the dark edge, the label
// still reads. Each row crops the frame at one side of every label. Not a
// UPC-E beside its end guard: the first half of an EAN-13 is, module for
// module, a UPC-E whose end guard is the middle guard, and the frame does
// not show whether the right half follows.
enum class EdgeAt { kQuietEnd, kThroughBars };

struct EdgeCase {
  const char* name;
  double moduleWidth, blurSigma;
  bool rightSide;   // the edge beside the label's last bar, else its first
  EdgeAt at;
  double barShare;  // kThroughBars: where the edge cuts, share of the bars from the kept side's far end
};

// Frame x of the crop's edge for one label (angles within a few degrees).
int EdgeX(const CameraLabel& l, const EdgeCase& c) {
  const std::array<cv::Point2d, 4>& b = l.barCorners;
  const cv::Point2d along = (b[1] - b[0]) * (1.0 / std::max(1, l.modules));
  const double q = l.quietModules;
  if (c.at == EdgeAt::kQuietEnd) {
    // The last column holding the whole quiet zone.
    if (c.rightSide) return static_cast<int>(std::ceil(std::max((b[1] + along * q).x, (b[2] + along * q).x))) + 1;
    return static_cast<int>(std::floor(std::min((b[0] - along * q).x, (b[3] - along * q).x)));
  }
  const double x0 = 0.5 * (b[0].x + b[3].x), x1 = 0.5 * (b[1].x + b[2].x);
  return static_cast<int>(std::lround(c.rightSide ? x0 + c.barShare * (x1 - x0) : x1 - c.barShare * (x1 - x0)));
}

TEST(ReaderCameraTable, FrameEdgeBesideALabel) {
  const EdgeCase cases[] = {
      {"1.65 px, blur 1.0, quiet zone ends at the right edge", 1.65, 1.0, true, EdgeAt::kQuietEnd, 0},
      {"1.65 px, blur 1.0, quiet zone ends at the left edge", 1.65, 1.0, false, EdgeAt::kQuietEnd, 0},
      {"2 px, blur 0.6, quiet zone ends at the right edge", 2.0, 0.6, true, EdgeAt::kQuietEnd, 0},
      {"1.4 px, blur 0.6, quiet zone ends at the left edge", 1.4, 0.6, false, EdgeAt::kQuietEnd, 0},
      {"1.65 px, blur 1.0, right edge through the middle", 1.65, 1.0, true, EdgeAt::kThroughBars, 0.5},
      {"1.65 px, blur 1.0, left edge through the middle", 1.65, 1.0, false, EdgeAt::kThroughBars, 0.5},
      {"2 px, blur 0.6, right edge a fifth from the end", 2.0, 0.6, true, EdgeAt::kThroughBars, 0.8},
      {"2 px, blur 0.6, left edge a third from the end", 2.0, 0.6, false, EdgeAt::kThroughBars, 0.67},
      {"1.4 px, blur 1.3, right edge a third from the end", 1.4, 1.3, true, EdgeAt::kThroughBars, 0.67},
  };
  reader_test::Instance reader;
  ASSERT_EQ(reader.Init(kTableTemplate), 0);
  for (const EdgeCase& c : cases) {
    int labels = 0, read = 0, cutReads = 0, falseTexts = 0;
    for (uint32_t seed = 301; seed < 301 + kFramesPerCase; ++seed) {
      CameraFrameOptions o;
      o.seed = seed;
      o.moduleWidth = c.moduleWidth;
      o.blurSigma = c.blurSigma;
      o.labelCount = 12;
      const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
      for (size_t i = 0; i < frame.labels.size(); ++i) {
        if (!frame.labels[i].inside) continue;
        const int x = EdgeX(frame.labels[i], c);
        const cv::Rect keep = c.rightSide ? cv::Rect(0, 0, x, frame.image.rows)
                                          : cv::Rect(x, 0, frame.image.cols - x, frame.image.rows);
        const CameraFrame crop = orvex::fixtures::CropCameraFrame(frame, keep);
        const CameraLabel& l = crop.labels[i];
        // The labels read left to right: a UPC-E's end guard is on the right.
        const bool untold = c.at == EdgeAt::kQuietEnd && c.rightSide && l.symbology == LabelSymbology::kUpcE;
        if (untold) continue;
        ++labels;
        ASSERT_EQ(reader.Decode(crop.image), 0);
        const std::vector<TextRead> reads = reader_test::ReadTextResults(reader.get());
        bool labelRead = false;
        for (const TextRead& r : reads) {
          const bool own = r.text == l.text && r.format == FormatBit(l.symbology);
          labelRead = labelRead || own;
          if (c.at == EdgeAt::kThroughBars && (own || Inside(Centre(r), l.barCorners))) {
            std::printf("  %s: frame %u, edge x %d: cut %s read %s (%s) at (%d, %d)\n", c.name, seed, x, l.text.c_str(),
                        r.text.c_str(), r.formatName.c_str(), r.corners[0].x, r.corners[0].y);
            ++cutReads;
          }
          bool known = false;
          // A label the edge leaves whole but for its quiet zone may read.
          for (const CameraLabel& k : crop.labels) known = known || (r.text == k.text && r.format == FormatBit(k.symbology));
          if (!known && !own) {
            std::printf("  %s: frame %u, edge x %d: false text %s (%s) at (%d, %d)\n", c.name, seed, x, r.text.c_str(),
                        r.formatName.c_str(), r.corners[0].x, r.corners[0].y);
            ++falseTexts;
          }
        }
        if (c.at == EdgeAt::kQuietEnd) {
          EXPECT_TRUE(l.inside) << c.name << ": " << l.text;
          if (!labelRead) {
            std::printf("  %s: whole %s (%s) not read\n", c.name, l.text.c_str(),
                        orvex::fixtures::LabelSymbologyName(l.symbology));
          }
          read += labelRead ? 1 : 0;
        }
      }
    }
    std::printf("%-52s labels %2d  read %2d  cut reads %d  false %d\n", c.name, labels, read, cutReads, falseTexts);
    if (c.at == EdgeAt::kQuietEnd) {
      EXPECT_GE(read, labels - labels / 10) << c.name;
    }
    EXPECT_EQ(cutReads, 0) << c.name;
    EXPECT_EQ(falseTexts, 0) << c.name;
  }
}
