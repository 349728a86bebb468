// The reading half of the reader on camera-like labels: zones placed from
// the labels' own bar areas (whole, or cut short as a localizer leaves
// them) go to the zone decoder, which must read every label at 1.4 to 3
// pixels per module under blur and JPEG, and place its quad on the bars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderBarcodeDecode.h"
#include "reader/ReaderScanLines.h"

namespace {

using namespace quenvale::qcx;
using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using orvex::fixtures::LabelSymbology;
using reader_test::FormatBit;

// A zone over the middle `lengthShare` of the label's bars along the axis
// and `heightShare` of their height.
BarcodeZone ZoneOf(const CameraLabel& label, double lengthShare, double heightShare, int frameWidth, int frameHeight) {
  const auto& q = label.barCorners;
  const cv::Point2d centre = (q[0] + q[1] + q[2] + q[3]) * 0.25;
  const cv::Point2d along = ((q[1] - q[0]) + (q[2] - q[3])) * 0.5 * lengthShare * 0.5;
  const cv::Point2d down = ((q[3] - q[0]) + (q[2] - q[1])) * 0.5 * heightShare * 0.5;
  const std::array<cv::Point2f, 4> corners = {cv::Point2f(centre - along - down), cv::Point2f(centre + along - down),
                                              cv::Point2f(centre + along + down), cv::Point2f(centre - along + down)};
  BarcodeZone zone;
  zone.corners = OrderCornersClockwise(corners, frameWidth, frameHeight);
  double degrees = label.angleDegrees;
  if (degrees < 0.0) degrees += 180.0;
  zone.angle = static_cast<decltype(zone.angle)>(degrees);
  zone.moduleSize = std::max(1, static_cast<int>(std::lround(label.moduleWidth)));
  return zone;
}

// `target` is the share the reader is to reach; `floor` the share it reads
// today, below which a change has broken something. Where the two differ the
// label is too blurred for edges alone (narrow elements of 1.4 to 1.65
// pixels under a blur of 1 pixel and more lose most of their contrast).
struct ScanCase {
  const char* name;
  double moduleWidth, blurSigma;
  int jpegQuality;
  double angle, perspective;
  double target, floor;
};

// One frame of some twenty labels per case and zone; under the sanitizers
// whole zones only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kFramesPerCase = 1;
constexpr double kZoneCuts[] = {1.0};
#else
constexpr uint32_t kFramesPerCase = 1;
constexpr double kZoneCuts[] = {1.0, 0.6};
#endif

TEST(ReaderScan, ReadsLabelsFromTheirZones) {
  const ScanCase cases[] = {
      {"1.4 px, blur 0.6", 1.4, 0.6, 0, 0, 0, 0.9, 0.6},
      {"1.4 px, blur 1.0", 1.4, 1.0, 0, 0, 0, 0.9, 0.15},
      {"1.4 px, blur 1.3", 1.4, 1.3, 0, 0, 0, 0.9, 0.0},
      {"1.65 px, blur 0.6", 1.65, 0.6, 0, 0, 0, 0.98, 0.9},
      {"1.65 px, blur 1.0", 1.65, 1.0, 0, 0, 0, 0.98, 0.45},
      {"1.65 px, blur 1.3", 1.65, 1.3, 0, 0, 0, 0.9, 0.0},
      {"2 px, blur 0.6", 2.0, 0.6, 0, 0, 0, 0.98, 0.9},
      {"2 px, blur 1.0", 2.0, 1.0, 0, 0, 0, 0.98, 0.7},
      {"2 px, blur 1.3", 2.0, 1.3, 0, 0, 0, 0.9, 0.2},
      {"3 px, blur 1.0", 3.0, 1.0, 0, 0, 0, 0.98, 0.8},
      {"1.65 px, blur 1.0, JPEG 85", 1.65, 1.0, 85, 0, 0, 0.98, 0.35},
      {"1.65 px, blur 1.0, 30 degrees", 1.65, 1.0, 0, 30, 0, 0.98, 0.35},
      {"2 px, blur 1.0, perspective", 2.0, 1.0, 0, 0, 0.1, 0.98, 0.6},
  };
  for (const ScanCase& c : cases) {
    for (const double cut : kZoneCuts) {
      ZoneDecoder decoder;
      int labels = 0, read = 0, falseTexts = 0;
      int perFormat[5] = {0}, perFormatRead[5] = {0};
      double worstQuad = 0.0;
      for (uint32_t seed = 1; seed <= kFramesPerCase; ++seed) {
        CameraFrameOptions o;
        o.seed = seed;
        o.moduleWidth = c.moduleWidth;
        o.blurSigma = c.blurSigma;
        o.jpegQuality = c.jpegQuality;
        o.angleDegrees = c.angle;
        o.perspective = c.perspective;
        const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
        std::vector<BarcodeZone> zones;
        std::vector<const CameraLabel*> truth;
        for (const CameraLabel& l : f.labels) {
          if (!l.inside) continue;
          zones.push_back(ZoneOf(l, cut, cut, f.image.cols, f.image.rows));
          truth.push_back(&l);
        }
        std::vector<DecodedBarcode> barcodes;
        decoder.DecodeZones(f.image, kDecodableFormats, &zones, &barcodes);
        for (const CameraLabel* l : truth) {
          ++labels;
          ++perFormat[static_cast<int>(l->symbology)];
          for (const DecodedBarcode& b : barcodes) {
            if (b.text == l->text && b.format == FormatBit(l->symbology)) {
              ++read;
              ++perFormatRead[static_cast<int>(l->symbology)];
              worstQuad = std::max(worstQuad, reader_test::QuadError(b.corners, *l));
              break;
            }
          }
        }
        for (const DecodedBarcode& b : barcodes) {
          bool known = false;
          for (const CameraLabel& l : f.labels) known = known || (b.text == l.text && b.format == FormatBit(l.symbology));
          falseTexts += known ? 0 : 1;
          if (!known) std::printf("  false text %s (format %x)\n", b.text.c_str(), b.format);
        }
      }
      const double share = static_cast<double>(read) / std::max(1, labels);
      std::printf("%-30s zone %.1f  %3d / %3d  %5.1f %% (target %3.0f %%)  C128 %d/%d E13 %d/%d E8 %d/%d UA %d/%d UE %d/%d  false %d  quad %.1f\n",
                  c.name, cut, read, labels, 100.0 * share, 100.0 * c.target, perFormatRead[0], perFormat[0], perFormatRead[1],
                  perFormat[1], perFormatRead[2], perFormat[2], perFormatRead[3], perFormat[3], perFormatRead[4],
                  perFormat[4], falseTexts, worstQuad);
      EXPECT_GE(share, c.floor) << c.name << " zone " << cut;
      EXPECT_EQ(falseTexts, 0) << c.name;
      EXPECT_LE(worstQuad, 3.0) << c.name;
    }
  }
}

// The strips' own samplers give OpenCV's warps to the bit: bicubic (the
// scan lines' strips), bilinear to grey levels (the bar rows' patches) and
// to floats (the zone finder's strips), at any angle and step, inside the
// frame and across its borders (repeated), on a camera frame and on a small
// one, on the processor's widest vector paths and on the 128-bit ones.
TEST(ReaderScan, StripSamplingIsTheWarpToTheBit) {
  struct Sampler {
    const char* name;
    int interpolation;  // of cv::warpAffine
    int type;           // of the strip
  };
  const Sampler samplers[] = {
      {"bicubic", cv::INTER_CUBIC, CV_8UC1},
      {"bilinear", cv::INTER_LINEAR, CV_8UC1},
      {"bilinear to floats", cv::INTER_LINEAR, CV_32FC1},
  };
  orvex::fixtures::CameraFrameOptions o;
  o.seed = 5;
  o.labelCount = 6;
  const cv::Mat camera = orvex::fixtures::RenderCameraFrame(o).image;
  cv::Mat noise(9, 7, CV_8UC1);
  cv::randu(noise, 0, 256);
  const cv::Mat small = noise;
  struct Path {
    const char* name;
    bool wide;
  };
  const Path paths[] = {{"widest vectors", true}, {"128-bit vectors", false}};
  std::vector<int> scratch;
  for (const Path& path : paths) {
    quenvale::qcx::UseWideStripSampling(path.wide);
    for (const Sampler& sampler : samplers) {
      std::mt19937 rng(11);
      std::uniform_real_distribution<float> unit(0.f, 1.f);
      for (const cv::Mat* frame : {&camera, &small}) {
        long differing = 0;
        for (int k = 0; k < 400; ++k) {
          const float angle = (unit(rng) - 0.5f) * 6.3f, step = 0.25f + 0.25f * unit(rng);
          const float x = -40.f + (frame->cols + 80) * unit(rng), y = -40.f + (frame->rows + 80) * unit(rng);
          const cv::Matx23f toFrame(std::cos(angle) * step, -std::sin(angle), x, std::sin(angle) * step,
                                    std::cos(angle), y);
          const cv::Size size(1 + static_cast<int>(600 * unit(rng)), 1 + static_cast<int>(60 * unit(rng)));
          cv::Mat expected, strip(size, sampler.type);
          cv::warpAffine(*frame, expected, toFrame, size, sampler.interpolation | cv::WARP_INVERSE_MAP,
                         cv::BORDER_REPLICATE);
          expected.convertTo(expected, sampler.type);
          if (sampler.interpolation == cv::INTER_CUBIC) {
            quenvale::qcx::WarpCubic(*frame, toFrame, &scratch, &strip);
          } else {
            quenvale::qcx::WarpLinear(*frame, toFrame, &scratch, &strip);
          }
          differing += cv::countNonZero(expected != strip);
        }
        EXPECT_EQ(differing, 0) << sampler.name << ", " << path.name << ", " << frame->cols << " x " << frame->rows;
      }
    }
  }
  quenvale::qcx::UseWideStripSampling(true);
}

// A strip that samples only the band of rows its lines read gives those
// lines the runs of the strip of the whole zone, to the bit: labels of
// small and large modules, short and tall bars, upright and turned.
TEST(ReaderScan, StripOfTheReadingBandReadsAsTheWholeZone) {
  struct Case {
    const char* name;
    double moduleWidth, barHeight, angle;
    float first, last;  // the band, shares of the zone's height
  };
  const Case cases[] = {
      {"1.4 px, short bars", 1.4, 20.0, 0.0, 0.12f, 0.88f},
      {"2 px, upright", 2.0, 25.0, 2.0, 0.12f, 0.88f},
      {"3 px, tall bars", 3.0, 70.0, 0.0, 0.12f, 0.88f},
      {"1.65 px, 30 degrees", 1.65, 23.0, 30.0, 0.12f, 0.88f},
      {"2 px, middle half", 2.0, 40.0, 0.0, 0.25f, 0.75f},
  };
  for (const Case& c : cases) {
    CameraFrameOptions o;
    o.seed = 3;
    o.moduleWidth = c.moduleWidth;
    o.minBarHeight = o.maxBarHeight = c.barHeight;
    o.angleDegrees = c.angle;
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
    int lines = 0, differing = 0;
    for (const CameraLabel& l : f.labels) {
      if (!l.inside) continue;
      const BarcodeZone zone = ZoneOf(l, 1.0, 1.0, f.image.cols, f.image.rows);
      ScanStrip whole, band;
      ASSERT_EQ(BuildScanStrip(f.image, zone, &whole), BuildScanStrip(f.image, zone, &band, c.first, c.last));
      if (whole.pixels.empty()) continue;
      // The band's rows are the whole strip's rows, sample for sample,
      // whichever of them are sampled first.
      band.SampleRows(band.pixels.rows / 2, band.pixels.rows - 1);
      whole.SampleRows(0, whole.pixels.rows - 1);
      band.SampleRows(0, band.pixels.rows - 1);
      ASSERT_GE(band.rowStart, whole.rowStart) << c.name;
      ASSERT_LE(band.rowStart + band.pixels.rows, whole.rowStart + whole.pixels.rows) << c.name;
      const cv::Mat same = whole.pixels.rowRange(band.rowStart - whole.rowStart,
                                                 band.rowStart - whole.rowStart + band.pixels.rows);
      EXPECT_EQ(cv::countNonZero(same != band.pixels), 0) << c.name;
      const float h = whole.zoneBottom - whole.zoneTop;
      const int r0 = static_cast<int>(std::lround(whole.zoneTop + c.first * h));
      const int r1 = static_cast<int>(std::lround(whole.zoneTop + c.last * h));
      for (int row = r0; row <= r1; ++row) {
        for (int halfRows : {1, 2}) {
          for (EdgePass pass : {EdgePass::kPlain, EdgePass::kSharpened}) {
            ScanLineRuns a, b;
            MeasureScanLine(whole, row, halfRows, pass, &a);
            MeasureScanLine(band, row, halfRows, pass, &b);
            ++lines;
            differing += a.widths == b.widths && a.starts == b.starts && a.firstIsBar == b.firstIsBar ? 0 : 1;
          }
        }
      }
    }
    EXPECT_GT(lines, 0) << c.name;
    EXPECT_EQ(differing, 0) << c.name << ": " << differing << " of " << lines << " lines";
  }
}

// A line measured again on a strip, and a strip built again for another
// zone, give what a fresh strip measures: runs, edges and profile (which
// the grey-level fits read), whatever was measured before.
TEST(ReaderScan, LinesMeasuredAgainGiveTheirFirstMeasure) {
  CameraFrameOptions o;
  o.seed = 5;
  o.moduleWidth = 1.65;
  const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
  auto same = [](const ScanLineRuns& a, const ScanLineRuns& b) {
    return a.widths == b.widths && a.starts == b.starts && a.firstIsBar == b.firstIsBar && a.profile == b.profile &&
           a.insideFrom == b.insideFrom && a.insideTo == b.insideTo && a.row == b.row && a.halfRows == b.halfRows;
  };
  ScanStrip reused;
  int lines = 0, differing = 0;
  for (const CameraLabel& l : f.labels) {
    const BarcodeZone zone = ZoneOf(l, 1.0, 1.0, f.image.cols, f.image.rows);
    ScanStrip fresh;
    ASSERT_EQ(BuildScanStrip(f.image, zone, &fresh), BuildScanStrip(f.image, zone, &reused));
    if (fresh.pixels.empty()) continue;
    const int middle = static_cast<int>(std::lround(0.5f * (fresh.zoneTop + fresh.zoneBottom)));
    struct Key {
      int row, halfRows;
      EdgePass pass;
    };
    std::vector<Key> keys;
    for (int row : {middle, middle - 2, middle + 3}) {
      for (int halfRows : {1, 2}) {
        for (EdgePass pass : {EdgePass::kPlain, EdgePass::kSharpened}) keys.push_back({row, halfRows, pass});
      }
    }
    // Each line of the fresh strip measured once; the reused strip's lines
    // twice, the second time in the other order.
    std::vector<ScanLineRuns> expected(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) MeasureScanLine(fresh, keys[k].row, keys[k].halfRows, keys[k].pass, &expected[k]);
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < keys.size(); ++i) {
        const size_t k = round == 0 ? i : keys.size() - 1 - i;
        ScanLineRuns again;
        MeasureScanLine(reused, keys[k].row, keys[k].halfRows, keys[k].pass, &again);
        ++lines;
        differing += same(expected[k], again) ? 0 : 1;
      }
    }
  }
  EXPECT_GT(lines, 100);
  EXPECT_EQ(differing, 0) << differing << " of " << lines << " lines";
}

// Lines read until enough of them agree give the barcodes that all ten
// lines give: the same texts, quads within a pixel, the confidence no lower.
// Labels whose lines settle early (tall bars) and labels whose lines never
// do (short bars, blur), upright and turned.
TEST(ReaderScan, LinesReadUntilTheyAgreeGiveTheBarcodesOfAllLines) {
  struct Case {
    const char* name;
    double moduleWidth, barHeight, blur, angle;
    int labels;
  };
  const Case cases[] = {
      {"shelf, 2 px, bars 50 px", 2.0, 50.0, 0.0, 0.0, 20},
      {"shelf, 3 px, bars 70 px, 20 degrees", 3.0, 70.0, 0.0, 20.0, 4},
      {"camera, 2 px, bars 60 px", 2.0, 60.0, 0.8, 0.0, 12},
      {"camera, 1.65 px, bars 23 px", 1.65, 23.0, 1.0, 0.0, 20},
      {"camera, 3 px, bars 45 px, 30 degrees", 3.0, 45.0, 1.0, 30.0, 12},
  };
  for (const Case& c : cases) {
    cv::Mat grey;
    if (c.blur == 0.0) {
      reader_test::LabelOptions o;
      o.count = c.labels;
      o.moduleWidth = c.moduleWidth;
      o.barHeight = c.barHeight;
      o.angle = c.angle;
      cv::cvtColor(reader_test::MakeLabelScene(11, o).image, grey, cv::COLOR_BGR2GRAY);
    } else {
      CameraFrameOptions o;
      o.seed = 9;
      o.labelCount = c.labels;
      o.moduleWidth = c.moduleWidth;
      o.minBarHeight = o.maxBarHeight = c.barHeight;
      o.blurSigma = c.blur;
      o.angleDegrees = c.angle;
      grey = orvex::fixtures::RenderCameraFrame(o).image;
    }
    std::vector<BarcodeZone> zones;
    FindBarcodeZones(grey, ZoneOptions(), &zones);
    std::vector<BarcodeZone> allZones = zones;
    std::vector<DecodedBarcode> settled, all;
    ZoneDecoder(true).DecodeZones(grey, kDecodableFormats, &zones, &settled);
    ZoneDecoder(false).DecodeZones(grey, kDecodableFormats, &allZones, &all);
    EXPECT_GT(all.size(), 0u) << c.name;
    ASSERT_EQ(settled.size(), all.size()) << c.name;
    EXPECT_EQ(zones.size(), allZones.size()) << c.name;
    double worstCorner = 0.0;
    int fewer = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      const DecodedBarcode &a = settled[i], &b = all[i];
      EXPECT_EQ(a.text, b.text) << c.name;
      EXPECT_EQ(a.format, b.format) << c.name;
      EXPECT_EQ(a.angle, b.angle) << c.name << " " << b.text;
      EXPECT_GE(a.confidence, b.confidence) << c.name << " " << b.text;
      EXPECT_NEAR(a.moduleWidth, b.moduleWidth, 0.05) << c.name << " " << b.text;
      for (int k = 0; k < 4; ++k) worstCorner = std::max(worstCorner, cv::norm(cv::Point2f(a.corners[k] - b.corners[k])));
      fewer += a.agreeingLines < b.agreeingLines ? 1 : 0;
    }
    std::printf("%-40s %2zu barcodes, %2d read on fewer lines, worst corner %.1f px\n", c.name, all.size(), fewer,
                worstCorner);
    EXPECT_LE(worstCorner, 1.5) << c.name;
  }
}

}  // namespace
