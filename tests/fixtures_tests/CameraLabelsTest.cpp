// The camera-label frames' ground truth must be true: the bar quads sit on
// the drawn modules (first bar first, at any angle and tilt), the frames
// hold the labels asked for, crops keep the truth, and the same options give
// the same frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "fixtures/BarcodeEncoders.h"
#include "fixtures/CameraLabels.h"
#include "fixtures/TwoWidthEncoders.h"

namespace {

using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using orvex::fixtures::LabelSymbology;

// Rebuilds the label's expected '1'/'0' module string from its text alone, independently of the
// drawn pixels, for ModulesMatched to compare against. A symbology without a case gives an empty
// string.
std::string ModulesOf(const CameraLabel& label) {
  std::string m;
  switch (label.symbology) {
    case LabelSymbology::kEan13: m = fixtures::EncodeEan13(label.text); break;
    case LabelSymbology::kEan8: m = fixtures::EncodeEan8(label.text); break;
    case LabelSymbology::kUpcA: m = fixtures::EncodeUpcA(label.text); break;
    case LabelSymbology::kUpcE: m = fixtures::EncodeUpcE(label.text); break;
    case LabelSymbology::kCode128: m = fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(label.text)); break;
    case LabelSymbology::kCode39: m = fixtures::ElementModuleString(fixtures::EncodeCode39(label.text, 3.0), 1); break;
    case LabelSymbology::kCode93: m = fixtures::EncodeCode93(label.text); break;
    case LabelSymbology::kCodabar: m = fixtures::ElementModuleString(fixtures::EncodeCodabar(label.text, 'A', 'B', 3.0), 1); break;
    case LabelSymbology::kItf: m = fixtures::ElementModuleString(fixtures::EncodeItf(label.text, 3.0), 1); break;
    case LabelSymbology::kIndustrial25: m = fixtures::ElementModuleString(fixtures::EncodeIndustrial25(label.text, 3.0), 1); break;
    case LabelSymbology::kMsi: m = fixtures::EncodeMsi(label.text); break;
    default: break;  // DataBar labels are checked by their own tests
  }
  // Trims to the span from first to last bar, since the bar quad covers the bars without any light
  // margin. For example "0010110" has its first '1' at 2 and its last at 5, which leaves "1011". A
  // string without a '1' becomes empty.
  const size_t first = m.find('1'), last = m.rfind('1');
  return first == std::string::npos ? std::string() : m.substr(first, last - first + 1);
}

// Share of modules whose grey level, sampled at the module's centre on the
// bar area's middle line, is on the side of the mid level its module says.
double ModulesMatched(const cv::Mat& grey, const CameraLabel& label) {
  const std::string modules = ModulesOf(label);
  // The label's own module count must agree with the re-encoded string. Otherwise the samples
  // would drift off their modules, so a mismatch scores 0 and fails the caller's check.
  if (modules.size() != static_cast<size_t>(label.modules)) return 0.0;
  // Modules and bar height to frame pixels: the quad is the bar area's exact projective image.
  const float n = static_cast<float>(modules.size());
  // One unit in x is one module and one unit in y is the whole bar height, so module i has its
  // centre at (i + 0.5, 0.5). The corners run in the same order as barCorners, with corner 0 at
  // the first bar.
  const cv::Point2f unit[4] = {{0, 0}, {n, 0}, {n, 1}, {0, 1}};
  cv::Point2f quad[4];
  for (int k = 0; k < 4; ++k) quad[k] = cv::Point2f(label.barCorners[static_cast<size_t>(k)]);
  const cv::Matx33d h(cv::getPerspectiveTransform(unit, quad));
  std::vector<double> values;
  for (size_t i = 0; i < modules.size(); ++i) {
    const cv::Vec3d q = h * cv::Vec3d(i + 0.5, 0.5, 1.0);
    // Dividing by the third coordinate is what makes a tilted quad work. Under tilt, modules
    // farther away take fewer pixels, so even steps along the quad's edge would miss their
    // centres.
    const cv::Point2d p(q[0] / q[2], q[1] / q[2]);
    cv::Mat px;
    // Reads the grey level at a fractional position by interpolation, so a centre between two
    // pixels isn't rounded towards a neighbouring module.
    cv::getRectSubPix(grey, cv::Size(1, 1), cv::Point2f(p), px, CV_32F);
    values.push_back(px.at<float>(0, 0));
  }
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // The mid level comes from this label's own darkest and lightest samples, so it follows the
  // label's contrast. Samples of 40 and 200 put it at 120.
  const double mid = 0.5 * (*lo + *hi);
  int matched = 0;
  // Counts a module when both comparisons agree: dark and '1', or light and '0'.
  for (size_t i = 0; i < modules.size(); ++i) matched += (values[i] < mid) == (modules[i] == '1');
  return static_cast<double>(matched) / modules.size();
}

TEST(CameraLabels, QuadsSitOnTheDrawnModules) {
  struct Case {
    const char* name;
    double angle, perspective;
    bool colour;
  } cases[] = {{"upright grey", 0.0, 0.0, false}, {"turned colour", 30.0, 0.0, true}, {"tilted", 3.0, 0.12, false}};
  for (const Case& c : cases) {
    CameraFrameOptions o;
    o.seed = 11;
    o.moduleWidth = 3.0;
    o.blurSigma = 0.0;
    o.noiseSigma = 0.0;
    o.angleDegrees = c.angle;
    o.perspective = c.perspective;
    o.colour = c.colour;
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
    cv::Mat grey = f.image;
    if (grey.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
    int checked = 0;
    for (const CameraLabel& label : f.labels) {
      if (!label.inside) continue;
      ++checked;
      // With 95 modules, 0.98 lets one module be wrong (94/95 = 0.989) but not two (93/95 =
      // 0.979).
      EXPECT_GE(ModulesMatched(grey, label), 0.98) << c.name << " " << label.text;
      // The remainder folds the difference into -180 to 180, so 359.5 against 0 counts as half a
      // degree off.
      EXPECT_NEAR(std::remainder(label.angleDegrees - c.angle, 360.0), 0.0, o.angleSpread + 0.5) << c.name;
    }
    // Without a minimum count, a frame with no label inside would pass the loop unchecked.
    EXPECT_GE(checked, 8) << c.name;
  }
}

TEST(CameraLabels, FramesHoldTheLabelsAskedFor) {
  for (double moduleWidth : {1.4, 1.65, 2.0}) {
    CameraFrameOptions o;
    o.seed = 3;
    o.moduleWidth = moduleWidth;
    const CameraFrame f = orvex::fixtures::RenderCameraFrame(o);
    EXPECT_EQ(f.labels.size(), 20u) << moduleWidth;
    int inside = 0;
    for (const CameraLabel& label : f.labels) inside += label.inside;
    EXPECT_GE(inside, 15) << moduleWidth;
  }
  const CameraFrame empty = orvex::fixtures::RenderCameraFrame(orvex::fixtures::BarcodeFreeOptions(5, true));
  EXPECT_TRUE(empty.labels.empty());
  EXPECT_EQ(empty.image.type(), CV_8UC3);
}

TEST(CameraLabels, SameOptionsSameFrameAndCropsKeepTheTruth) {
  CameraFrameOptions o;
  o.seed = 9;
  o.jpegQuality = 85;
  const CameraFrame a = orvex::fixtures::RenderCameraFrame(o), b = orvex::fixtures::RenderCameraFrame(o);
  // A largest pixel difference of 0 means the two frames are identical, JPEG step included.
  EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0.0);
  o.seed = 10;
  EXPECT_GT(cv::norm(a.image, orvex::fixtures::RenderCameraFrame(o).image, cv::NORM_L1), 0.0);

  const CameraFrame crop = orvex::fixtures::CropCameraFrame(a, cv::Rect(200, 100, 640, 360));
  ASSERT_EQ(crop.image.size(), cv::Size(640, 360));
  ASSERT_EQ(crop.labels.size(), a.labels.size());
  int inside = 0;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    // A crop only moves the origin, so a corner at (250, 130) becomes (50, 30). Labels outside the
    // crop stay in the list, which keeps the indices of both frames aligned.
    EXPECT_EQ(crop.labels[i].barCorners[2], a.labels[i].barCorners[2] - cv::Point2d(200, 100));
    // On bools this says that a crop may turn inside from true to false, but not the other way.
    EXPECT_LE(crop.labels[i].inside, a.labels[i].inside);
    inside += crop.labels[i].inside;
  }
  EXPECT_GT(inside, 0);
  // Some label has to be lost to the crop, or the test wouldn't show that the inside flag is
  // worked out again.
  EXPECT_LT(inside, static_cast<int>(a.labels.size()));
}

}  // namespace
