// The generated shelf scenes other tests build on: repeatable from the seed.
#include <gtest/gtest.h>

#include "fixtures/SyntheticScene.h"

namespace {

using namespace orvex::fixtures;

TEST(SyntheticScene, SameSeedSameFrameOtherSeedOtherFrame) {
  const SceneFrame a = GenerateShelfScene(StandardShelfOptions(3, true));
  const SceneFrame b = GenerateShelfScene(StandardShelfOptions(3, true));
  const SceneFrame c = GenerateShelfScene(StandardShelfOptions(4, true));
  ASSERT_EQ(a.image.type(), CV_8UC3);
  // The largest difference over all pixels and channels must be zero, so a single changed value
  // fails; the next check needs just one value to differ.
  EXPECT_EQ(cv::norm(a.image, b.image, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(a.image, c.image, cv::NORM_L1), 0.0);
  EXPECT_EQ(GenerateShelfScene(StandardShelfOptions(3, false)).image.type(), CV_8UC1);
}

TEST(SyntheticScene, BarcodeIsDrawnFromItsModules) {
  cv::Mat image(100, 200, CV_8UC1, cv::Scalar(128));
  SceneBarcode b;
  b.modules = "1100101";
  b.moduleWidth = 10;
  b.barHeight = 40;
  b.centre = {100, 50};
  b.quietZoneModules = 2;
  const auto corners = DrawBarcode(image, b);
  // Seven modules of 10 pixels span 70, so centred on x = 100 the bars run from 65 to 135; 40
  // pixels of height around y = 50 end at 70.
  EXPECT_NEAR(corners[0].x, 65.0, 1e-9);
  EXPECT_NEAR(corners[2].y, 70.0, 1e-9);
  // Module centres at x = 70, 80, ... on the middle row.
  for (size_t i = 0; i < b.modules.size(); ++i) {
    const int v = image.at<uchar>(50, 70 + 10 * static_cast<int>(i));
    EXPECT_EQ(v < 128, b.modules[i] == '1') << "module " << i;
  }
  // The quiet zone of 2 modules covers 20 pixels left of the bars, x = 45 to 65, and must be
  // painted lighter than the grey 128 background.
  EXPECT_GT(image.at<uchar>(50, 50), 240) << "quiet zone";
  EXPECT_EQ(image.at<uchar>(50, 5), 128) << "outside untouched";
}

}  // namespace
