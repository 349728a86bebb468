// The reader's segment detector must give the segments of OpenCV's line
// segment detector without refinement, to the bit: the stitcher's contour
// matching and every end-to-end figure were measured on them. One detector
// runs through the whole table, so frames of changing sizes also check that
// nothing of a frame before is kept.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "FeatureSweeps.h"
#include "ReaderLabelScenes.h"
#include "reader/ReaderFeatures.h"
#include "reader/ReaderSegmentDetector.h"

namespace {

struct DetectorFrame {
  std::string name;
  cv::Mat grey;
};

cv::Mat Grey(const cv::Mat& image) {
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

std::vector<DetectorFrame> MakeFrames() {
  std::vector<DetectorFrame> frames;
  const reader_test::FeatureSweeps sweeps = reader_test::MakeFeatureSweeps(120);
  for (int index : {0, 61, 119}) {
    frames.push_back({"ColourSweepFrame" + std::to_string(index), Grey(sweeps.colour->Frame(index))});
    frames.push_back({"GreyJpegSweepFrame" + std::to_string(index), Grey(sweeps.greyJpeg->Frame(index))});
  }
  reader_test::LabelOptions labels;
  labels.count = 20;
  labels.moduleWidth = 2.0;
  labels.barHeight = 50.0;
  frames.push_back({"TwentyLabels", Grey(reader_test::MakeLabelScene(11, labels).image)});
  orvex::fixtures::CameraFrameOptions camera;
  camera.seed = 21;
  camera.blurSigma = 1.3;
  camera.angleDegrees = 30.0;
  frames.push_back({"CameraLabelsTurned", Grey(orvex::fixtures::RenderCameraFrame(camera).image)});
  frames.push_back({"BarcodeFree", Grey(orvex::fixtures::RenderCameraFrame(orvex::fixtures::BarcodeFreeOptions(4, true)).image)});
  // A crop of odd size after the full frames, tiny frames, one flat and one of noise.
  frames.push_back({"OddCrop", frames.front().grey(cv::Rect(101, 37, 333, 211)).clone()});
  frames.push_back({"SevenByFive", frames.front().grey(cv::Rect(400, 300, 7, 5)).clone()});
  frames.push_back({"ThreeColumns", frames.front().grey(cv::Rect(600, 0, 3, 720)).clone()});
  frames.push_back({"Flat", cv::Mat(120, 160, CV_8UC1, cv::Scalar(128))});
  cv::Mat noise(240, 320, CV_8UC1);
  cv::randu(noise, 0, 256);
  frames.push_back({"Noise", noise});
  return frames;
}

const std::vector<DetectorFrame>& Frames() {
  static const std::vector<DetectorFrame> frames = MakeFrames();
  return frames;
}

void ExpectSameSegments(double scale, const char* what) {
  quenvale::qcx::SegmentDetector detector(scale);
  size_t total = 0;
  for (const DetectorFrame& f : Frames()) {
    std::vector<cv::Vec4f> expected, actual;
    const bool fits = cv::saturate_cast<int>(f.grey.cols * scale) >= 1 && cv::saturate_cast<int>(f.grey.rows * scale) >= 1;
    if (fits) cv::createLineSegmentDetector(cv::LSD_REFINE_NONE, scale)->detect(f.grey, expected);
    detector.Detect(f.grey, &actual);
    ASSERT_EQ(actual.size(), expected.size()) << what << " " << f.name;
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(std::memcmp(&actual[k], &expected[k], sizeof(cv::Vec4f)), 0)
          << what << " " << f.name << " segment " << k << ": " << actual[k] << " against " << expected[k];
    }
    total += actual.size();
  }
  EXPECT_GT(total, 1000u) << what << ": the frames must hold segments";
}

TEST(SegmentDetector, ReaderScaleGivesOpenCvSegments) {
  ExpectSameSegments(quenvale::qcx::LineOptions().detectScale, "reader scale");
}
TEST(SegmentDetector, PlainVectorsGiveOpenCvSegments) {
  quenvale::qcx::UseWideSegmentVectors(false);
  ExpectSameSegments(quenvale::qcx::LineOptions().detectScale, "plain vectors");
  quenvale::qcx::UseWideSegmentVectors(true);
}
TEST(SegmentDetector, FullScaleGivesOpenCvSegments) { ExpectSameSegments(1.0, "full scale"); }
TEST(SegmentDetector, FinerScaleGivesOpenCvSegments) { ExpectSameSegments(0.7, "scale 0.7"); }

// A frame whose scaled pixels outnumber what the detector's compact pixel
// order indexes (2^22) takes the wide order, and gives the same segments:
// sweep frames tiled to 2100 x 2000 pixels, detected at full scale.
TEST(SegmentDetector, FrameBeyondTheCompactOrderGivesOpenCvSegments) {
  const cv::Mat& a = Frames()[0].grey;
  const cv::Mat& b = Frames()[1].grey;
  cv::Mat row1, row2, row3, tiled;
  cv::hconcat(a, b, row1);
  cv::hconcat(b, a, row2);
  cv::hconcat(a, a, row3);
  cv::vconcat(std::vector<cv::Mat>{row1, row2, row3}, tiled);
  const cv::Mat frame = tiled(cv::Rect(0, 0, 2100, 2000)).clone();
  ASSERT_GT(frame.total(), size_t{1} << 22);
  std::vector<cv::Vec4f> expected, actual;
  cv::createLineSegmentDetector(cv::LSD_REFINE_NONE, 1.0)->detect(frame, expected);
  quenvale::qcx::SegmentDetector detector(1.0);
  detector.Detect(frame, &actual);
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_GT(actual.size(), 1000u);
  for (size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(std::memcmp(&actual[k], &expected[k], sizeof(cv::Vec4f)), 0)
        << "segment " << k << ": " << actual[k] << " against " << expected[k];
  }
}

// The detector's own smoothing and scaling to two fifths gives OpenCV's
// images to the bit, on every frame of the table it takes; it leaves
// frames smaller than two kernels and views into larger images to OpenCV.
TEST(SegmentDetector, TwoFifthsScalerGivesOpenCvBlurAndScale) {
  const double sigma = 0.6 / 0.4;
  const int side = 13;
  quenvale::qcx::TwoFifthsScaler scaler;
  for (const bool wide : {true, false}) {
    quenvale::qcx::UseWideSegmentVectors(wide);
    int taken = 0;
    for (const DetectorFrame& f : Frames()) {
      cv::Mat blurred, expected, actual;
      const bool small = std::min(f.grey.cols, f.grey.rows) < 2 * side;
      ASSERT_EQ(scaler.Scale(f.grey, side, sigma, &actual), !small) << f.name;
      if (small) continue;
      cv::GaussianBlur(f.grey, blurred, cv::Size(side, side), sigma);
      cv::resize(blurred, expected, cv::Size(), 0.4, 0.4, cv::INTER_LINEAR_EXACT);
      ASSERT_EQ(actual.size(), expected.size()) << f.name;
      EXPECT_EQ(cv::countNonZero(actual != expected), 0) << f.name << (wide ? " wide" : " plain");
      ++taken;
    }
    EXPECT_GE(taken, 10);
  }
  quenvale::qcx::UseWideSegmentVectors(true);
  cv::Mat view = Frames().front().grey(cv::Rect(10, 10, 300, 200)), scaled;
  EXPECT_FALSE(scaler.Scale(view, side, sigma, &scaled));
  EXPECT_TRUE(scaled.empty());
}

// A side that scales to no pixel holds no segment (the scaling would fail).
TEST(SegmentDetector, FrameScalingToNothingHasNoSegments) {
  quenvale::qcx::SegmentDetector detector(0.4);
  std::vector<cv::Vec4f> segments{cv::Vec4f(1, 2, 3, 4)};
  detector.Detect(cv::Mat(1, 640, CV_8UC1, cv::Scalar(90)), &segments);
  EXPECT_TRUE(segments.empty());
}

}  // namespace
