// The shelf sweep's ground truth must be true: warps carry frame content onto
// the scene, quads sit on the drawn modules, every label is seen whole, and
// the same options give the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/BarcodeEncoders.h"
#include "fixtures/ShelfSweep.h"

namespace {

using orvex::fixtures::CleanSweepOptions;
using orvex::fixtures::ShelfBarcodeFormat;
using orvex::fixtures::ShelfLabel;
using orvex::fixtures::ShelfSceneOptions;
using orvex::fixtures::ShelfSweep;
using orvex::fixtures::SweepOptions;

// The default scene is built once; each sweep over it is cheap.
const orvex::fixtures::ShelfScene& DefaultScene() {
  // Built on the first call and then shared by reference, so tests must treat it as read-only.
  // They work on copies of labels when they need to alter one.
  static const orvex::fixtures::ShelfScene scene = orvex::fixtures::MakeShelfScene({});
  return scene;
}

// Maps a point through a homography, dividing by the third coordinate. The tests use it both from
// frame to scene and, with the inverse matrix, from scene to frame.
cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

// Share of modules whose centre, carried by `toImage` from scene pixels, reads
// dark for '1' and light for '0' (threshold halfway between the two means).
double ModulesReadBack(const cv::Mat& image, const ShelfLabel& label, const cv::Matx33d& toImage) {
  // A single-channel image is used as it is, sharing its pixels. Only a three-channel one is
  // converted into a new buffer.
  cv::Mat grey = image;
  if (image.channels() == 3) cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  const cv::Point2d start = 0.5 * (label.quad[0] + label.quad[3]);  // middle of the first module's edge
  // The step from one module to the next in scene pixels. A quad 190 px long with 95 modules steps
  // 2 px, so the first centre lies 1 px from the edge and the second 3 px. Points are spaced in
  // the scene, where modules are even, and only then carried into the image.
  const cv::Point2d along = (label.quad[1] - label.quad[0]) / static_cast<double>(label.modules.size());
  std::vector<double> values;
  for (size_t m = 0; m < label.modules.size(); ++m) {
    const cv::Point2d p = Apply(toImage, start + along * (static_cast<double>(m) + 0.5));
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    // One centre outside the image fails the whole label. This also keeps the pixel read below
    // within bounds.
    if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) return 0.0;
    values.push_back(grey.at<uchar>(y, x));
  }
  double dark = 0, light = 0;
  int darkCount = 0;
  for (size_t m = 0; m < values.size(); ++m) {
    if (label.modules[m] == '1') dark += values[m], ++darkCount;
    else light += values[m];
  }
  // The modules' known values sort the samples into two groups. Means of 30 for dark and 210 for
  // light give a threshold of 120. The label needs at least one module of each kind, or one of the
  // divisions is by zero.
  const double threshold = 0.5 * (dark / darkCount + light / (values.size() - darkCount));
  int right = 0;
  for (size_t m = 0; m < values.size(); ++m) right += (values[m] < threshold) == (label.modules[m] == '1');
  return static_cast<double>(right) / static_cast<double>(values.size());
}

// Recomputes the check digit from all digits but the last and compares it with that last one. The
// string must not be empty, because its last character is read.
bool CheckDigitHolds(const std::string& digits) {
  return ::fixtures::EanCheckDigit(digits.substr(0, digits.size() - 1)) == digits.back();
}

TEST(ShelfScene, LabelsCarryValidDistinctTextsOfEveryFormat) {
  const auto& scene = DefaultScene();
  // Pins the default scene: 40 labels along 6000 px, or one per 150 px on average. The sweep
  // length test further down relies on the same width.
  ASSERT_EQ(scene.image.size(), cv::Size(6000, 900));
  ASSERT_EQ(scene.labels.size(), 40u);
  std::set<std::string> texts;
  std::set<ShelfBarcodeFormat> formats;
  const cv::Rect sceneRect({0, 0}, scene.image.size());
  for (size_t i = 0; i < scene.labels.size(); ++i) {
    const ShelfLabel& l = scene.labels[i];
    SCOPED_TRACE(l.text);
    texts.insert(l.text);
    formats.insert(l.format);
    // The intersection equals the label's rectangle only when the rectangle lies wholly inside the
    // scene.
    EXPECT_EQ((l.labelRect & sceneRect), l.labelRect);
    // Comparing with earlier labels only is enough to cover each pair once.
    for (size_t j = 0; j < i; ++j) EXPECT_TRUE((l.labelRect & scene.labels[j].labelRect).empty());
    // The quad spans the bars exactly: guard to guard, start to stop, no quiet zone.
    switch (l.format) {
      case ShelfBarcodeFormat::Ean13:
      case ShelfBarcodeFormat::UpcA:
        EXPECT_EQ(l.text.size(), l.format == ShelfBarcodeFormat::Ean13 ? 13u : 12u);
        EXPECT_TRUE(CheckDigitHolds(l.text));
        // An EAN-13 or UPC-A symbol has 95 modules: 3 for the start guard, 42 for the left digits,
        // 5 for the centre guard, 42 for the right digits and 3 for the end guard. The end guard
        // therefore begins at 92.
        EXPECT_EQ(l.modules.size(), 95u);
        EXPECT_EQ(l.modules.substr(0, 3), "101");
        EXPECT_EQ(l.modules.substr(92), "101");
        break;
      case ShelfBarcodeFormat::Code128:
        EXPECT_FALSE(l.text.empty());
        EXPECT_EQ(l.modules.substr(0, 11), "11010010000");  // start B: the texts begin with letters
        // The Code 128 stop pattern is 13 modules long, two more than the other characters,
        // because it includes the closing bar.
        EXPECT_EQ(l.modules.substr(l.modules.size() - 13), "1100011101011");
        break;
    }
    EXPECT_NEAR(cv::norm(l.quad[1] - l.quad[0]), l.moduleWidth * l.modules.size(), 1e-9);
  }
  // A set drops repeats, so equal sizes prove that no text occurs twice.
  EXPECT_EQ(texts.size(), scene.labels.size());
  EXPECT_EQ(formats.size(), 3u);
}

TEST(ShelfScene, DuplicateLabelRepeatsTheFirstFarAway) {
  ShelfSceneOptions o;
  o.duplicateLabel = true;
  const auto scene = orvex::fixtures::MakeShelfScene(o);
  const ShelfLabel& first = scene.labels.front();
  const ShelfLabel& last = scene.labels.back();
  EXPECT_EQ(first.text, last.text);
  EXPECT_EQ(first.format, last.format);
  EXPECT_EQ(first.modules, last.modules);
  // Both copies must be more than half the scene apart, measured between their first corners.
  EXPECT_GT(std::abs(last.quad[0].x - first.quad[0].x), 0.5 * o.width);
}

TEST(ShelfScene, QuadsLieOnTheDrawnModules) {
  const auto& scene = DefaultScene();
  for (const ShelfLabel& l : scene.labels) {
    SCOPED_TRACE(l.text);
    // Label quads are already in scene pixels, so the identity matrix is the right map here. The
    // scene image must read back without one wrong module.
    EXPECT_EQ(ModulesReadBack(scene.image, l, cv::Matx33d::eye()), 1.0);
    // A quad one module off reads badly: the check has teeth.
    ShelfLabel shifted = l;
    // Moves all four corners one module to the right, so each sample reads its neighbour. That is
    // wrong wherever two neighbouring modules differ, which pushes the score below 0.8.
    for (auto& c : shifted.quad) c.x += l.moduleWidth;
    EXPECT_LT(ModulesReadBack(scene.image, shifted, cv::Matx33d::eye()), 0.8);
  }
}

class SweepOfDefaultScene : public ::testing::Test {
 protected:
  // The clean 200-frame sweep is made once per suite and used read-only by its tests. It is
  // released after the last test of the suite rather than at program exit.
  static void SetUpTestSuite() { s_clean = std::make_unique<ShelfSweep>(DefaultScene(), CleanSweepOptions(200)); }
  static void TearDownTestSuite() { s_clean.reset(); }
  static std::unique_ptr<ShelfSweep> s_clean;
};
std::unique_ptr<ShelfSweep> SweepOfDefaultScene::s_clean;

TEST_F(SweepOfDefaultScene, WarpCarriesFrameContentOntoTheScene) {
  const ShelfSweep& sweep = *s_clean;
  const cv::Mat& sceneImage = sweep.SceneImage();
  for (int i : {0, 77, 199}) {
    SCOPED_TRACE(i);
    // Scene pixels that the frame sees, away from its border.
    cv::Mat inside(sweep.FrameSize(), CV_8U, cv::Scalar(255)), footprint;
    cv::erode(inside, inside, cv::Mat(), {-1, -1}, 3);
    // Warps frame i onto a canvas of the scene's size with the given frame-to-scene map, then
    // returns the mean absolute difference within the frame's footprint. warpPerspective takes the
    // source-to-destination matrix and inverts it itself, so the map is passed in as it is.
    // Nearest-neighbour sampling keeps the mask at 0 or 255.
    auto backProjected = [&](const cv::Matx33d& toScene) {
      cv::Mat back;
      cv::warpPerspective(sweep.Frame(i), back, cv::Mat(toScene), sceneImage.size(), cv::INTER_LINEAR);
      cv::warpPerspective(inside, footprint, cv::Mat(toScene), sceneImage.size(), cv::INTER_NEAREST);
      cv::Mat diff;
      cv::absdiff(back, sceneImage, diff);
      return cv::mean(diff, footprint)[0];
    };
    const double truth = backProjected(sweep.SceneFromFrame(i));
    // Multiplying from the left applies the shift after the warp, so the frame lands 1.5 scene
    // pixels off in x and y. The error must more than double, which shows that the measure reacts
    // to a small misplacement and that the limit of 4 isn't met by any map.
    const double off = backProjected(cv::Matx33d(1, 0, 1.5, 0, 1, 1.5, 0, 0, 1) * sweep.SceneFromFrame(i));
    EXPECT_LT(truth, 4.0);
    EXPECT_GT(off, 2.0 * truth);
  }
}

TEST_F(SweepOfDefaultScene, QuadsInFramesLieOnTheModules) {
  const ShelfSweep& sweep = *s_clean;
  for (int i : {3, 100, 196}) {
    const cv::Mat frame = sweep.Frame(i);
    const std::vector<int> seen = sweep.LabelsInFrame(i, 4.0);
    ASSERT_FALSE(seen.empty());
    for (int l : seen) {
      SCOPED_TRACE(sweep.Scene().labels[l].text);
      // The quads are in scene pixels and the sweep's map goes from frame to scene, so the inverse
      // is needed. For 95 modules, 0.97 allows two wrong ones (93/95 = 0.979) but not three (92/95
      // = 0.968).
      EXPECT_GE(ModulesReadBack(frame, sweep.Scene().labels[l], sweep.SceneFromFrame(i).inv()), 0.97);
    }
  }
}

TEST_F(SweepOfDefaultScene, CameraMovesAlongTheShelfSeeingEveryLabelWhole) {
  const ShelfSweep& sweep = *s_clean;
  std::set<int> seen;
  double lastX = -1.0;
  const cv::Size f = sweep.FrameSize(), s = sweep.SceneImage().size();
  for (int i = 0; i < sweep.FrameCount(); ++i) {
    for (int l : sweep.LabelsInFrame(i, 8.0)) seen.insert(l);
    // The middle in pixel coordinates is half of width minus one: a frame 640 px wide has columns
    // 0 to 639 and its centre at 319.5.
    const cv::Point2d centre = Apply(sweep.SceneFromFrame(i), {0.5 * (f.width - 1), 0.5 * (f.height - 1)});
    // Strictly greater: the camera may neither stop nor step back between two frames.
    EXPECT_GT(centre.x, lastX) << i;
    lastX = centre.x;
    // A homography keeps straight edges straight, so once the four corners lie in the rectangular
    // scene, the rest of the frame does too.
    for (cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(f.width - 1, 0), cv::Point2d(f.width - 1, f.height - 1),
                          cv::Point2d(0, f.height - 1)}) {
      const cv::Point2d p = Apply(sweep.SceneFromFrame(i), c);
      EXPECT_TRUE(p.x >= 0 && p.y >= 0 && p.x <= s.width - 1 && p.y <= s.height - 1) << i;
    }
  }
  // Labels are collected over all frames in a set, so each one has to be reported by at least one
  // frame, not by one particular frame.
  EXPECT_EQ(seen.size(), sweep.Scene().labels.size());
  // The short sweep of the example sees every label too.
  const ShelfSweep brief(DefaultScene(), CleanSweepOptions(40));
  std::set<int> briefSeen;
  for (int i = 0; i < brief.FrameCount(); ++i)
    for (int l : brief.LabelsInFrame(i, 8.0)) briefSeen.insert(l);
  EXPECT_EQ(briefSeen.size(), sweep.Scene().labels.size());
}

TEST_F(SweepOfDefaultScene, FramesDependOnTheOptionsOnly) {
  SweepOptions o;
  o.frameCount = 50;
  o.jpegQuality = 85;
  // Two separate objects with equal options. The first renders frame 40 before 7 and the second 7
  // before 40, so state carried from one call to the next would show up as a pixel difference.
  const ShelfSweep a(DefaultScene(), o), b(DefaultScene(), o);
  const cv::Mat later = a.Frame(40);  // rendering order does not matter
  const cv::Mat first = a.Frame(7);
  EXPECT_EQ(cv::norm(first, b.Frame(7), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(later, b.Frame(40), cv::NORM_INF), 0.0);
  EXPECT_EQ(a.SceneFromFrame(7), b.SceneFromFrame(7));
  o.seed = 2;
  const ShelfSweep other(DefaultScene(), o);
  // The seed changes the camera path itself, not just the look of the pixels.
  EXPECT_NE(other.SceneFromFrame(7), a.SceneFromFrame(7));
}

// Mean camera travel between frames (scene pixels of the frame centre).
double MeanPace(const ShelfSweep& sweep) {
  // Uses only the first and last frame, because the steps in between add up to the same distance.
  // The divisor is the number of gaps, 199 for 200 frames, so the sweep needs at least two frames.
  const cv::Size f = sweep.FrameSize();
  const cv::Point2d centre(0.5 * (f.width - 1), 0.5 * (f.height - 1));
  const double first = Apply(sweep.SceneFromFrame(0), centre).x;
  const double last = Apply(sweep.SceneFromFrame(sweep.FrameCount() - 1), centre).x;
  return (last - first) / (sweep.FrameCount() - 1);
}

// A longer sweep gets a wider scene: the camera keeps the default sweep's
// pace and the labels their spacing, so per-frame figures stay comparable.
TEST(ShelfSceneForSweep, LongerSweepsKeepThePaceAndTheLabelSpacing) {
  const double defaultPace = MeanPace(ShelfSweep(DefaultScene(), CleanSweepOptions(200)));
  const ShelfSceneOptions defaults;
  struct Case {
    const char* name;
    int frames;
    int width;
  };
  // The widths grow by 23 px per frame on top of a fixed 1400 px: 1400 + 23 * 200 = 6000, 1400 +
  // 23 * 1000 = 24400 and 1400 + 23 * 120 = 4160.
  const Case cases[] = {{"default length", 200, 6000}, {"long sweep", 1000, 24400}, {"shorter", 120, 4160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShelfSceneOptions options = orvex::fixtures::ShelfSceneForSweep(c.frames);
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, defaults.height);
    // Compares labels per pixel of width. At 40 labels on 6000 px, a scene of 24400 px should hold
    // about 163. The tolerance leaves room for the count being a whole number.
    EXPECT_NEAR(double(options.labelCount) / options.width, double(defaults.labelCount) / defaults.width, 1e-3);
  }
  // The long sweep itself: the pace within 3 % of the default one, and every
  // label seen whole.
  SweepOptions o = CleanSweepOptions(1000);
  const ShelfSweep longSweep(orvex::fixtures::ShelfSceneForSweep(o.frameCount), o);
  EXPECT_NEAR(MeanPace(longSweep), defaultPace, 0.03 * defaultPace);
  std::set<int> seen;
  for (int i = 0; i < longSweep.FrameCount(); ++i)
    for (int l : longSweep.LabelsInFrame(i, 8.0)) seen.insert(l);
  EXPECT_EQ(seen.size(), longSweep.Scene().labels.size());
}

TEST(ShelfSweepFiles, FramesWrittenAsFilesReadBackAsRendered) {
  SweepOptions o = CleanSweepOptions(3);
  o.colour = false;
  const ShelfSweep sweep(DefaultScene(), o);
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the folder
  // name can be read only after the call.
  std::string pattern = ::testing::TempDir() + "shelf_sweep_XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string folder = pattern;
  for (const char* extension : {".png", ".jpg"}) {
    SCOPED_TRACE(extension);
    const std::vector<std::string> paths = sweep.WriteFrameFiles(folder, extension);
    ASSERT_EQ(paths.size(), 3u);
    // File numbers start at 0 and are padded to four digits, so the third frame is 0002.
    EXPECT_EQ(paths[2], folder + "/frame_0002" + extension);
    for (int i = 0; i < 3; ++i) {
      // Without IMREAD_UNCHANGED, imread would turn a grey file into three channels and the type
      // check would fail.
      const cv::Mat read = cv::imread(paths[static_cast<size_t>(i)], cv::IMREAD_UNCHANGED);
      ASSERT_EQ(read.type(), CV_8UC1);
      cv::Mat diff;
      cv::absdiff(read, sweep.Frame(i), diff);
      // PNG is lossless, so its limit admits only an exact match. JPEG may differ by up to 3 grey
      // levels on average.
      EXPECT_LT(cv::mean(diff)[0], std::string(extension) == ".png" ? 1e-9 : 3.0);
      std::remove(paths[static_cast<size_t>(i)].c_str());
    }
  }
  // rmdir removes only an empty folder, which is why each file is deleted as soon as it has been
  // compared.
  rmdir(folder.c_str());
}

struct ImagingCase {
  const char* name;
  bool colour;
  int jpegQuality;
};

// The base fixture already derives from Test, so parameters come in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class SweepImaging : public SweepOfDefaultScene, public ::testing::WithParamInterface<ImagingCase> {};

// Every effect on: the frame keeps its type and stays close to the clean frame
// (the effects are mild: a stitcher must still match these frames).
TEST_P(SweepImaging, EffectsKeepTypeAndStayMild) {
  SweepOptions o;
  o.colour = GetParam().colour;
  o.jpegQuality = GetParam().jpegQuality;
  o.blurSigmaMax = 1.0;
  const ShelfSweep sweep(DefaultScene(), o);
  // The clean twin shares frame count, seed and colour with the sweep under test, so both follow
  // the same camera path and the pixel difference comes from the imaging effects alone.
  SweepOptions cleanOptions = CleanSweepOptions(o.frameCount, o.seed, o.colour);
  const ShelfSweep clean(DefaultScene(), cleanOptions);
  for (int i : {0, 120}) {
    const cv::Mat frame = sweep.Frame(i);
    ASSERT_EQ(frame.type(), o.colour ? CV_8UC3 : CV_8UC1);
    ASSERT_EQ(frame.size(), o.frameSize);
    EXPECT_TRUE(frame.isContinuous());
    // Effects may change pixels but not the ground-truth map.
    EXPECT_EQ(sweep.SceneFromFrame(i), clean.SceneFromFrame(i));
    cv::Mat diff;
    cv::absdiff(frame, clean.Frame(i), diff);
    const double meanDiff = cv::mean(diff)[0];
    // The lower bound proves that the effects are applied at all, and the upper one that they stay
    // mild. For colour frames only the first channel's mean is looked at.
    EXPECT_GT(meanDiff, 0.5);
    EXPECT_LT(meanDiff, 15.0);
  }
}

// The lambda turns each row's name into part of the test name, so names must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Rows, SweepImaging,
                         ::testing::Values(ImagingCase{"Colour", true, 0}, ImagingCase{"Grey", false, 0},
                                           ImagingCase{"ColourJpeg", true, 80}, ImagingCase{"GreyJpeg", false, 80}),
                         [](const ::testing::TestParamInfo<ImagingCase>& info) { return info.param.name; });

}  // namespace
