// The merge of line segment fragments compares only fragments whose
// directions can merge; on the fragments of real sweep frames it must give
// exactly what comparing every fragment with every kept one gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fixtures/ShelfSweep.h"
#include "ReaderLabelScenes.h"
#include "reader/ReaderLineMerge.h"

namespace {

using quenvale::qcx::LineFragment;
using quenvale::qcx::LineOptions;

bool LongerFirst(const LineFragment& a, const LineFragment& b) { return a.length > b.length; }

// Every fragment against every kept one, in the order they were kept.
void MergePairwise(std::vector<LineFragment>* fragments, const LineOptions& o) {
  for (int pass = 0; pass < 4; ++pass) {
    std::stable_sort(fragments->begin(), fragments->end(), LongerFirst);
    std::vector<LineFragment> merged;
    bool changed = false;
    for (const LineFragment& s : *fragments) {
      bool absorbed = false;
      for (LineFragment& m : merged) {
        if (quenvale::qcx::TryMergeFragments(&m, s, o)) {
          absorbed = true;
          break;
        }
      }
      if (!absorbed) merged.push_back(s);
      changed = changed || absorbed;
    }
    fragments->swap(merged);
    if (!changed) break;
  }
  std::stable_sort(fragments->begin(), fragments->end(), LongerFirst);
}

// Raw detector fragments of one frame.
std::vector<LineFragment> FragmentsOfFrame(cv::Mat grey) {
  if (grey.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Vec4f> raw;
  cv::createLineSegmentDetector(cv::LSD_REFINE_NONE, LineOptions().detectScale)->detect(grey, raw);
  std::vector<LineFragment> fragments;
  for (const cv::Vec4f& r : raw) fragments.emplace_back(cv::Point2d(r[0], r[1]), cv::Point2d(r[2], r[3]));
  return fragments;
}

struct MergeCase {
  const char* name;
  double mergeAngleDegrees;
  double mergeGap;
};

class LineMerge : public testing::TestWithParam<MergeCase> {};

// Frames 0, 57, 131 and 199 of a colour and of a grey sweep, a frame
// crowded with the parallel bars of 20 labels, detected once, and a ruled
// form.
const std::vector<std::vector<LineFragment>>& SweepFragments() {
  static const std::vector<std::vector<LineFragment>> frames = [] {
    std::vector<std::vector<LineFragment>> out;
    orvex::fixtures::SweepOptions options;
    const orvex::fixtures::ShelfSweep colour(orvex::fixtures::ShelfSceneOptions{}, options);
    options.colour = false;
    options.seed = 3;
    const orvex::fixtures::ShelfSweep grey(orvex::fixtures::ShelfSceneOptions{}, options);
    for (const auto* sweep : {&colour, &grey})
      for (int index : {0, 57, 131, 199}) out.push_back(FragmentsOfFrame(sweep->Frame(index)));
    reader_test::LabelOptions labels;
    labels.count = 20;
    labels.moduleWidth = 2.0;
    labels.barHeight = 50.0;
    out.push_back(FragmentsOfFrame(reader_test::MakeLabelScene(11, labels).image));
    // Rows of exactly collinear pieces with short gaps, as a ruled form
    // gives them: the detector's own fragments are seldom exactly parallel.
    std::vector<LineFragment> ruled;
    for (int row = 0; row < 40; ++row)
      for (int piece = 0; piece < 10; ++piece) {
        const double x = 10.0 + 25.0 * piece, y = 10.0 + 15.0 * row;
        ruled.emplace_back(cv::Point2d(x, y), cv::Point2d(x + 20.0, y));
      }
    out.push_back(std::move(ruled));
    return out;
  }();
  return frames;
}

TEST_P(LineMerge, ByDirectionEqualsEveryPair) {
  LineOptions options;
  options.mergeAngleDegrees = GetParam().mergeAngleDegrees;
  options.mergeGap = GetParam().mergeGap;
  size_t mergedAway = 0;
  // Each frame merged on its own, and with one scratch kept through all of
  // them, as a line finder keeps it: nothing of a frame before may count.
  quenvale::qcx::MergeScratch kept;
  for (size_t f = 0; f < SweepFragments().size(); ++f) {
    std::vector<LineFragment> expected = SweepFragments()[f];
    std::vector<LineFragment> actual = expected, withKept = expected;
    const size_t raw = expected.size();
    ASSERT_GT(raw, 300u) << "frame " << f;
    MergePairwise(&expected, options);
    quenvale::qcx::MergeFragments(&actual, options);
    quenvale::qcx::MergeFragments(&withKept, options, &kept);
    mergedAway += raw - expected.size();
    ASSERT_EQ(actual.size(), expected.size()) << "frame " << f;
    ASSERT_EQ(withKept.size(), expected.size()) << "frame " << f << ", scratch kept";
    for (size_t k = 0; k < expected.size(); ++k) {
      ASSERT_EQ(actual[k].a, expected[k].a) << "frame " << f << " fragment " << k;
      ASSERT_EQ(actual[k].b, expected[k].b) << "frame " << f << " fragment " << k;
      ASSERT_EQ(withKept[k].a, expected[k].a) << "frame " << f << " fragment " << k << ", scratch kept";
      ASSERT_EQ(withKept[k].b, expected[k].b) << "frame " << f << " fragment " << k << ", scratch kept";
    }
  }
  EXPECT_GT(mergedAway, 0u) << "the frames must exercise the merge";
}

INSTANTIATE_TEST_SUITE_P(
    Directions, LineMerge,
    testing::Values(MergeCase{"StandardTwoDegrees", 2.0, 12.0},
                    // 180 is no multiple of 7: the last bucket is no narrower.
                    MergeCase{"SevenDegreesLongGaps", 7.0, 40.0},
                    // Fewer than three buckets: every kept fragment is a candidate.
                    MergeCase{"SeventyDegrees", 70.0, 12.0},
                    MergeCase{"ParallelOnly", 0.0, 12.0}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

}  // namespace
