// Barcodes decoded by the reader on generated shelf frames, read back
// through the shared header: decode rate per condition, no false reads on
// barcode-free frames, disabled formats never reported, and the layout of
// the text results.
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include "fixtures/CameraLabels.h"
#include "fixtures/ShelfSweep.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderBarcodeDecode.h"
#include "reader/ReaderLabelScenes.h"
#include "fixtures/SyntheticScene.h"
#include "reader/ReaderTestSupport.h"

namespace {

using namespace reader_test;

// A frame after a round trip through a JPEG file of the given quality,
// decoded by the reader from the file (the project's image IO reads it).
std::string WriteJpeg(const cv::Mat& bgr, int quality) {
  char path[] = "/tmp/reader_barcode_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string();
  FILE* file = fdopen(fd, "wb");
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(bgr.cols);
  cinfo.image_height = static_cast<JDIMENSION>(bgr.rows);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<uchar>(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
  return path;
}

struct Condition {
  const char* name;
  double moduleWidth;
  double angle;
  double blurSigma;   // pixels; 0 for none
  double noiseSigma;  // grey levels
  int jpegQuality;    // 0 for none
  double floor;       // least share of labels decoded
};

// Decodes the frames of one condition; the share of labels read and the
// number of reads that match no label.
struct Rate {
  int labels = 0, decoded = 0, falseReads = 0;
};

Rate DecodeCondition(const Condition& c, int frames) {
  Instance reader;
  EXPECT_EQ(reader.Init(kBaseTemplate), 0);
  Rate rate;
  for (int f = 0; f < frames; ++f) {
    LabelOptions o;
    o.count = 4;
    o.moduleWidth = c.moduleWidth;
    o.angle = c.angle;
    o.noiseSigma = c.noiseSigma;
    LabelScene scene = MakeLabelScene(100 + static_cast<uint32_t>(f), o);
    if (c.blurSigma > 0) cv::GaussianBlur(scene.image, scene.image, cv::Size(), c.blurSigma);
    if (c.jpegQuality > 0) {
      const std::string path = WriteJpeg(scene.image, c.jpegQuality);
      EXPECT_EQ(QCX_DecodeFile(reader.get(), path.c_str(), ""), 0);
      std::remove(path.c_str());
    } else {
      EXPECT_EQ(reader.Decode(scene.image), 0);
    }
    const std::vector<TextRead> reads = ReadTextResults(reader.get());
    for (const ExpectedLabel& label : scene.labels) {
      ++rate.labels;
      for (const TextRead& r : reads) {
        if (ReadsLabel(r, label)) {
          ++rate.decoded;
          break;
        }
      }
    }
    for (const TextRead& r : reads) {
      bool matches = false;
      for (const ExpectedLabel& label : scene.labels) matches = matches || ReadsLabel(r, label);
      rate.falseReads += matches ? 0 : 1;
    }
  }
  return rate;
}

TEST(ReaderBarcodes, DecodeRatePerCondition) {
  const Condition rows[] = {
      {"module 3, upright", 3.0, 0, 0, 2, 0, 0.95},
      {"module 4, upright", 4.0, 0, 0, 2, 0, 0.95},
      {"module 2, upright", 2.0, 0, 0, 2, 0, 0.80},
      {"module 3, 15 degrees", 3.0, 15, 0, 2, 0, 0.90},
      {"module 3, 30 degrees", 3.0, 30, 0, 2, 0, 0.90},
      {"module 3, -30 degrees", 3.0, -30, 0, 2, 0, 0.90},
      {"module 3, vertical", 3.0, 90, 0, 2, 0, 0.90},
      {"module 3, upside down", 3.0, 180, 0, 2, 0, 0.95},
      {"module 3, blur 1 px", 3.0, 0, 1.0, 2, 0, 0.90},
      {"module 3, noise 8", 3.0, 0, 0, 8, 0, 0.90},
      {"module 3, JPEG 75", 3.0, 0, 0, 2, 75, 0.90},
      {"module 2.5, 20 degrees, blur, JPEG 85", 2.5, 20, 0.7, 3, 85, 0.75},
      {"module 2, 30 degrees", 2.0, 30, 0, 2, 0, 0.90},
      {"module 3, 45 degrees", 3.0, 45, 0, 2, 0, 0.90},
      {"module 3, noise 16", 3.0, 0, 0, 16, 0, 0.80},
      {"module 3, JPEG 50", 3.0, 0, 0, 2, 50, 0.85},
      {"module 4, blur 1.5 px", 4.0, 0, 1.5, 2, 0, 0.90},
  };
  for (const Condition& c : rows) {
    const Rate r = DecodeCondition(c, 6);
    const double share = static_cast<double>(r.decoded) / static_cast<double>(r.labels);
    std::printf("%-40s %3d / %3d  %5.1f %%  false reads %d\n", c.name, r.decoded, r.labels, 100.0 * share,
                r.falseReads);
    EXPECT_GE(share, c.floor) << c.name;
    EXPECT_EQ(r.falseReads, 0) << c.name;
  }
}

// Barcode-free frames: textured shelves alone, and the standard frame whose
// bar patterns are random modules (bars that no symbology accepts).
TEST(ReaderBarcodes, NoFalseReadsWithoutBarcodes) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  int zones = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    LabelOptions o;
    o.backgroundOnly = true;
    o.colour = seed % 2 == 0;
    ASSERT_EQ(reader.Decode(MakeLabelScene(seed, o).image), 0);
    EXPECT_TRUE(ReadTextResults(reader.get()).empty()) << "background " << seed;
    ASSERT_EQ(reader.Decode(orvex::fixtures::GenerateShelfScene(orvex::fixtures::StandardShelfOptions(seed, true)).image), 0);
    EXPECT_TRUE(ReadTextResults(reader.get()).empty()) << "random bars " << seed;
    zones += static_cast<int>(ReadResults(reader.get()).zones.size());
  }
  EXPECT_GT(zones, 12) << "the random bars stay typed zones";
}

TEST(ReaderBarcodes, DisabledFormatsAreNeverReported) {
  struct Case {
    const char* name;
    const char* formats;
    uint32_t enabled;  // group-1 bits that may be reported
    int typedZonesAtLeast;
  };
  const Case cases[] = {
      {"EAN-13 and UPC-A only", "[\"BF_EAN_13\",\"BF_UPC_A\"]", 0x20u | 0x80u, 2},
      {"Code 128 only", "[\"BF_CODE_128\"]", 0x2u, 4},
      {"EAN-13 only", "[\"BF_EAN_13\"]", 0x20u, 2},
  };
  for (const Case& c : cases) {
    Instance reader;
    ASSERT_EQ(reader.Init(kBaseTemplate), 0);
    ASSERT_EQ(reader.Init(FormatText(std::string("\"BarcodeFormatIds\":") + c.formats)), 0) << c.name;
    int reported = 0, zones = 0;
    for (uint32_t seed = 0; seed < 3; ++seed) {
      LabelOptions o;
      o.count = 6;
      const LabelScene scene = MakeLabelScene(40 + seed, o);
      ASSERT_EQ(reader.Decode(scene.image), 0);
      for (const TextRead& r : ReadTextResults(reader.get())) {
        EXPECT_NE(r.format & c.enabled, 0u) << c.name << ": " << r.formatName << " " << r.text;
        ++reported;
      }
      zones += static_cast<int>(ReadResults(reader.get()).zones.size());
    }
    EXPECT_GT(reported, 0) << c.name;
    // The labels of the disabled formats are found, not decoded.
    EXPECT_GE(zones, 3 * c.typedZonesAtLeast) << c.name;
  }
}

// One upright frame read back field by field.
TEST(ReaderBarcodes, TextResultsReadBackThroughTheHeader) {
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  LabelOptions o;
  o.count = 3;
  const LabelScene scene = MakeLabelScene(5, o);
  ASSERT_EQ(reader.Decode(scene.image), 0);
  const std::vector<TextRead> reads = ReadTextResults(reader.get());
  ASSERT_EQ(reads.size(), scene.labels.size());
  for (const ExpectedLabel& label : scene.labels) {
    const TextRead* r = nullptr;
    for (const TextRead& t : reads) r = ReadsLabel(t, label) ? &t : r;
    ASSERT_NE(r, nullptr) << label.text;
    const std::string name = ReaderFormatDisplayName(label.format);
    EXPECT_EQ(r->formatName, name);
    // Raw bytes: the text's bytes, length + 1 of them, the last 0.
    EXPECT_EQ(r->bytesLength, static_cast<int32_t>(label.text.size()));
    ASSERT_EQ(r->bytes.size(), label.text.size() + 1);
    EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end() - 1), label.text);
    EXPECT_EQ(r->bytes.back(), 0);
    // The first extended result: standard text, the confidence, the same bytes.
    EXPECT_EQ(r->resultsCount, 1);
    EXPECT_EQ(r->extendedType, 0);
    EXPECT_EQ(r->extendedFormatName, name);
    EXPECT_TRUE(r->extendedBytesMatch);
    EXPECT_GE(r->confidence, 30) << "a clean read passes the default MinResultConfidence";
    EXPECT_LE(r->confidence, 100);
    // Linear detail record and localization.
    ASSERT_TRUE(r->detailSet);
    // The record is packed: copy its fields out before comparing.
    const int32_t scanLines = r->details.scanLines, agreeingLines = r->details.agreeingLines;
    const float moduleWidth = r->details.moduleWidth;
    EXPECT_EQ(scanLines, 10);
    EXPECT_GE(agreeingLines, 2);
    EXPECT_NEAR(moduleWidth, o.moduleWidth, 0.3);
    EXPECT_EQ(r->moduleSize, 3);
    EXPECT_EQ(r->terminatePhase, 32);
    // The quad spans the bars (within two modules along the bars' axis) and
    // turns clockwise on screen.
    for (int k = 0; k < 4; ++k) {
      const cv::Point a = r->corners[k], b = r->corners[(k + 1) % 4], c = r->corners[(k + 2) % 4];
      EXPECT_GT((b - a).cross(c - b), 0) << label.text << " corner " << k;
    }
    const double expectedLength = cv::norm(label.corners[1] - label.corners[0]);
    const double length = cv::norm(cv::Point2d(r->corners[1] - r->corners[0]));
    EXPECT_NEAR(length, expectedLength, 2.0 * o.moduleWidth) << label.text;
  }
  // Decoded labels are no longer typed zones.
  EXPECT_EQ(ReadResults(reader.get()).zones.size(), 0u);
}

// Text results do not depend on the intermediate results asked for.
TEST(ReaderBarcodes, DecodesWithoutHandingOutZones) {
  Instance reader;
  ASSERT_EQ(reader.Init("{\"Version\":\"3.0\", \"ImageParameter\":{\"Name\":\"IP1\", "
                        "\"LocalizationModes\":[\"LM_LINES\"],\"IntermediateResultTypes\":[\"IRT_ORIGINAL_IMAGE\"], "
                        "\"BarcodeFormatIds\":[\"BF_ONED\"]}}"),
            0);
  LabelOptions o;
  o.count = 3;
  const LabelScene scene = MakeLabelScene(6, o);
  ASSERT_EQ(reader.Decode(scene.image), 0);
  EXPECT_EQ(ReadTextResults(reader.get()).size(), 3u);
  const Results r = ReadResults(reader.get());
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].type, IRT_ORIGINAL_IMAGE);
}

// The frame's edge inside a label's quiet zone, a little over the two
// modules a read keeps inside the frame: the label still reads (by the edge
// decoders, or where blur leaves them nothing, by the grey-level fit), and
// nothing else does. The edge decoders' full quiet zone does not fit there,
// so a gate on the frame's edge that is too wide drops these reads. Not a
// UPC-E beside its end guard (the first half of an EAN-13 is one).
TEST(ReaderBarcodes, QuietZoneCutByTheFrameJustBeyondTwoModules) {
  struct Case {
    const char* name;
    double moduleWidth, blurSigma;
    double quietModules;  // of the quiet zone inside the frame
    bool rightSide;
    int floor;  // labels read of those cropped
  };
  const Case cases[] = {
      {"1.65 px, blur 1.0, 2.5 modules, right", 1.65, 1.0, 2.5, true, 7},
      {"1.65 px, blur 1.0, 2.2 modules, left", 1.65, 1.0, 2.2, false, 8},
      {"2 px, blur 0.6, 2.3 modules, left", 2.0, 0.6, 2.3, false, 8},
      // Under heavier blur a line's module estimate runs up to twice the
      // module and more: the edge lies one to three of those estimates
      // beyond the bars, where the zones of labels the edge cuts end as well.
      {"1.4 px, blur 0.9, 2.6 modules, right", 1.4, 0.9, 2.6, true, 7},
      {"1.8 px, blur 1.1, 2.6 modules, right", 1.8, 1.1, 2.6, true, 7},
      {"1.92 px, blur 1.2, 2.2 modules, left", 1.92, 1.2, 2.2, false, 8},
      {"2 px, blur 1.2, 2.4 modules, right", 2.0, 1.2, 2.4, true, 7},
      {"1.65 px, blur 1.1, 3 modules, left", 1.65, 1.1, 3.0, false, 8},
  };
  Instance reader;
  ASSERT_EQ(reader.Init(kBaseTemplate), 0);
  for (const Case& c : cases) {
    int labels = 0, read = 0, falseTexts = 0;
    for (uint32_t seed = 41; seed < 42; ++seed) {
      orvex::fixtures::CameraFrameOptions o;
      o.seed = seed;
      o.moduleWidth = c.moduleWidth;
      o.blurSigma = c.blurSigma;
      o.labelCount = 8;
      const orvex::fixtures::CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
      for (size_t i = 0; i < frame.labels.size(); ++i) {
        const orvex::fixtures::CameraLabel& l = frame.labels[i];
        if (!l.inside || (c.rightSide && l.symbology == orvex::fixtures::LabelSymbology::kUpcE)) continue;
        const std::array<cv::Point2d, 4>& b = l.barCorners;
        const cv::Point2d along = (b[1] - b[0]) * (c.quietModules / std::max(1, l.modules));
        const int x = c.rightSide ? static_cast<int>(std::ceil(std::max((b[1] + along).x, (b[2] + along).x))) + 1
                                  : static_cast<int>(std::floor(std::min((b[0] - along).x, (b[3] - along).x)));
        const cv::Rect keep = c.rightSide ? cv::Rect(0, 0, x, frame.image.rows)
                                          : cv::Rect(x, 0, frame.image.cols - x, frame.image.rows);
        const orvex::fixtures::CameraFrame crop = orvex::fixtures::CropCameraFrame(frame, keep);
        ++labels;
        ASSERT_EQ(reader.Decode(crop.image), 0);
        bool labelRead = false;
        for (const TextRead& r : ReadTextResults(reader.get())) {
          bool known = false;
          for (const orvex::fixtures::CameraLabel& k : crop.labels) known = known || r.text == k.text;
          labelRead = labelRead || r.text == crop.labels[i].text;
          falseTexts += known ? 0 : 1;
        }
        read += labelRead ? 1 : 0;
      }
    }
    std::printf("%-40s labels %2d  read %2d  false %d\n", c.name, labels, read, falseTexts);
    EXPECT_GE(read, c.floor) << c.name;
    EXPECT_EQ(falseTexts, 0) << c.name;
  }
}

// EAN and UPC labels beside the frame's edge, one at a time in a band of
// the frame and read for their own format: with their quiet zone 2 to 3
// modules inside the edge they read; cut a few modules into their bars they
// read nothing, and cheaply: the grey-level fit takes at most the middle
// line of such a label, once each way round (the ends the frame leaves no
// quiet zone beside, and the symbols longer than the frame shows, are not
// fitted). A gate too tight drops the first; a loose one pays for the
// second in fits.
TEST(ReaderBarcodes, LabelsBesideTheFrameEdgeReadWholeAndCutCheaply) {
  struct Case {
    const char* name;
    double moduleWidth, blurSigma;
    double quietModules;  // inside the frame, for the whole labels
    double cutModules;    // of the bars beyond the edge, for the cut ones
  };
  const Case cases[] = {
      {"1.4 px, blur 0.8, quiet 2.5, cut 6", 1.4, 0.8, 2.5, 6.0},
      {"1.65 px, blur 1.0, quiet 2.2, cut 5", 1.65, 1.0, 2.2, 5.0},
      {"1.8 px, blur 1.1, quiet 3, cut 4", 1.8, 1.1, 3.0, 4.0},
      {"2 px, blur 1.2, quiet 2.4, cut 6", 2.0, 1.2, 2.4, 6.0},
  };
  using orvex::fixtures::CameraLabel;
  using orvex::fixtures::LabelSymbology;
  for (const Case& c : cases) {
    orvex::fixtures::CameraFrameOptions o;
    o.seed = 43;
    o.moduleWidth = c.moduleWidth;
    o.blurSigma = c.blurSigma;
    o.labelCount = 8;
    o.symbologies = {LabelSymbology::kEan13, LabelSymbology::kEan8, LabelSymbology::kUpcA, LabelSymbology::kUpcE};
    const orvex::fixtures::CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
    quenvale::qcx::ZoneDecoder decoder;
    int whole = 0, wholeRead = 0, cut = 0, cutRead = 0, falseTexts = 0;
    int64_t cutFitCalls = 0;
    for (size_t i = 0; i < frame.labels.size(); ++i) {
      const CameraLabel& l = frame.labels[i];
      if (!l.inside) continue;
      const bool rightSide = i % 2 == 1;
      const std::array<cv::Point2d, 4>& b = l.barCorners;
      const cv::Point2d module = (b[1] - b[0]) * (1.0 / std::max(1, l.modules));
      double top = 1e9, bottom = -1e9;
      for (const cv::Point2d& p : b) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
      // The edge `beyond` modules outside the bars (negative: inside them);
      // the band keeps the label's rows and its other end's surroundings.
      auto decodeAt = [&](double beyond) {
        const cv::Point2d along = module * beyond;
        const double far = 15.0 * cv::norm(module);
        const int x0 = rightSide ? static_cast<int>(std::floor(std::min(b[0].x, b[3].x) - far))
                                 : static_cast<int>(std::floor(std::min((b[0] - along).x, (b[3] - along).x)));
        const int x1 = rightSide ? static_cast<int>(std::ceil(std::max((b[1] + along).x, (b[2] + along).x))) + 1
                                 : static_cast<int>(std::ceil(std::max(b[1].x, b[2].x) + far));
        const int y0 = static_cast<int>(top) - 15, y1 = static_cast<int>(bottom) + 16;
        const cv::Rect band = cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, frame.image.cols, frame.image.rows);
        const cv::Mat crop = frame.image(band).clone();
        std::vector<quenvale::qcx::BarcodeZone> zones;
        quenvale::qcx::FindBarcodeZones(crop, quenvale::qcx::ZoneOptions(), &zones);
        std::vector<quenvale::qcx::DecodedBarcode> barcodes;
        decoder.DecodeZones(crop, FormatBit(l.symbology), &zones, &barcodes);
        bool labelRead = false;
        for (const quenvale::qcx::DecodedBarcode& r : barcodes) {
          bool known = false;
          for (const CameraLabel& k : frame.labels) known = known || r.text == k.text;
          labelRead = labelRead || r.text == l.text;
          falseTexts += known ? 0 : 1;
        }
        return labelRead;
      };
      // Not a UPC-E beside its end guard: the first half of an EAN-13 is one.
      if (!(rightSide && l.symbology == LabelSymbology::kUpcE)) {
        ++whole;
        wholeRead += decodeAt(c.quietModules) ? 1 : 0;
      }
      const int64_t before = decoder.FitCalls();
      ++cut;
      cutRead += decodeAt(-c.cutModules) ? 1 : 0;
      cutFitCalls += decoder.FitCalls() - before;
    }
    std::printf("%-36s whole %d / %d  cut read %d / %d  fit calls on cut %lld  false %d\n", c.name, wholeRead, whole,
                cutRead, cut, static_cast<long long>(cutFitCalls), falseTexts);
    EXPECT_EQ(wholeRead, whole) << c.name;
    EXPECT_EQ(cutRead, 0) << c.name;
    EXPECT_EQ(falseTexts, 0) << c.name;
    EXPECT_LE(cutFitCalls, 2 * cut) << c.name;
  }
}

// Frames of the shelf sweep where labels leave the frame at its sides, each
// zone near a side decoded on its own: on a zone that reads nothing, a line
// the frame's edge cuts is fitted at the full reach alone (EAN and UPC at
// two modules at most, and Code 128, each both ways round), not once more
// at the short one, which doubles the fits of a zone the full reach came
// near on (one such zone on each of these frames).
TEST(ReaderBarcodes, ZonesTheFrameEdgeCutsAreFittedAtTheFullReachAlone) {
  const orvex::fixtures::ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, orvex::fixtures::SweepOptions{});
  constexpr int kFullReachFits = 6;
  for (int frameIndex : {44, 61}) {
    cv::Mat grey;
    cv::cvtColor(sweep.Frame(frameIndex), grey, cv::COLOR_BGR2GRAY);
    std::vector<quenvale::qcx::BarcodeZone> zones;
    quenvale::qcx::FindBarcodeZones(grey, quenvale::qcx::ZoneOptions(), &zones);
    quenvale::qcx::ZoneDecoder decoder;
    const int margin = grey.cols / 20;
    int cutZones = 0, cutReads = 0;
    int64_t mostFits = 0;
    for (const quenvale::qcx::BarcodeZone& zone : zones) {
      int x0 = grey.cols, x1 = 0;
      for (const cv::Point& p : zone.corners) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
      if (x0 > margin && x1 < grey.cols - margin) continue;
      std::vector<quenvale::qcx::BarcodeZone> one = {zone};
      std::vector<quenvale::qcx::DecodedBarcode> barcodes;
      const int64_t before = decoder.FitCalls();
      decoder.DecodeZones(grey, quenvale::qcx::kDecodableFormats, &one, &barcodes);
      const int64_t fits = decoder.FitCalls() - before;
      ++cutZones;
      cutReads += barcodes.empty() ? 0 : 1;
      if (barcodes.empty()) mostFits = std::max(mostFits, fits);
    }
    std::printf("frame %d  zones at the sides %d  read %d  most fits on one that reads nothing %lld\n", frameIndex,
                cutZones, cutReads, static_cast<long long>(mostFits));
    EXPECT_GT(cutZones, 0) << frameIndex;
    EXPECT_LE(mostFits, kFullReachFits) << frameIndex;
  }
}

}  // namespace
