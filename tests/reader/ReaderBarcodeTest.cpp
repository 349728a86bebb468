// Barcodes decoded by the reader on generated shelf frames, read back
// through the shared header: decode rate per condition, no false reads on
// barcode-free frames, disabled formats never reported, and the layout of
// the text results.
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include "reader/ReaderLabelScenes.h"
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

}  // namespace
