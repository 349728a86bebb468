// The barcode correspondence search between two frames: pairing, scoring
// and the candidate warp derived from the pairs.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "barcodematch/BarcodeRecords.h"
#include "fixtures/WarpFixtures.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"

using namespace quenvale;
using barcodematch::DecodedAt;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

std::unique_ptr<QVMatrix> Warp(const cv::Matx33d& m) { return std::make_unique<QVMatrix>(cv::Mat(m)); }

cv::Matx33d Translation(double dx, double dy) { return {1, 0, dx, 0, 1, dy, 0, 0, 1}; }

cv::Matx33d Rotation(double degrees, double dx, double dy) {
  const double a = degrees * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
  return {c, -s, dx, s, c, dy, 0, 0, 1};
}

// Two frames of a shelf: labels on a spread grid of the second frame, and the
// same labels where `truth` (second -> first) puts them in the first frame
// when they land inside it. Texts are "L<n>".
struct FramePair {
  InfoOfImg first, second;
};

void MakeFrames(const cv::Matx33d& truth, FramePair& pair) {
  for (InfoOfImg* info : {&pair.first, &pair.second}) {
    info->m_width = kWidth;
    info->m_height = kHeight;
  }
  const cv::Point origins[] = {{80, 90},  {420, 60},  {760, 120}, {1000, 80}, {150, 330},
                               {520, 300}, {880, 360}, {200, 560}, {600, 590}, {980, 540}};
  int n = 0;
  for (const cv::Point& o : origins) {
    const std::string text = "L" + std::to_string(n++);
    BarcodeInfo b = DecodedAt(text, cv::Rect(o.x, o.y, 130, 44));
    pair.second.m_successBarcodes.push_back(b);
    bool inside = true;
    for (cv::Point& p : b.quad) {
      const cv::Point2d q = fixtures::ApplyWarp(truth, cv::Point2d(p));
      p = {static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y))};
      inside = inside && p.x > 0 && p.y > 0 && p.x < kWidth && p.y < kHeight;
    }
    if (inside) pair.first.m_successBarcodes.push_back(b);
  }
}

// The lists one evaluation reads and fills, starting with the warp under test.
struct Search {
  explicit Search(const cv::Matx33d& warp) { warps.push_back(Warp(warp)); }
  int Run(const InfoOfImg& first, InfoOfImg& second, int mode, int functionalMode) {
    return CalcWarpMatCandidatesFromBarcodes(warps, scores, sets, first, second, mode, functionalMode);
  }
  cv::Matx33d Candidate() const {
    cv::Matx33d m;
    warps.at(1)->m_mat.copyTo(m);
    return m;
  }
  std::vector<std::unique_ptr<QVMatrix>> warps;
  std::vector<double> scores;
  std::vector<BarcodeCorrespondenceSet> sets;
};

const BarcodeInfo& PartnerOf(const FramePair& pair, const BarcodeCorrespondence& r) {
  return pair.first.m_successBarcodes[static_cast<size_t>(r.partnerIndex)];
}

}  // namespace

TEST(CalcWarpMatCandidatesFromBarcodes, FewerThanFourDecodedBarcodesScoreNothing) {
  FramePair pair;
  MakeFrames(Translation(0, 0), pair);
  pair.second.m_successBarcodes.resize(3);
  Search search(Translation(0, 0));
  EXPECT_EQ(search.Run(pair.first, pair.second, 0, 1),
            kTooFewDecodedBarcodes);
  ASSERT_EQ(search.sets.size(), 1u);
  EXPECT_EQ(search.sets[0].meanOverlap, -1);
  EXPECT_TRUE(search.scores.empty());
}

TEST(CalcWarpMatCandidatesFromBarcodes, IdenticalQuadsUnderIdentityScoreZero) {
  FramePair pair;
  MakeFrames(Translation(0, 0), pair);
  Search search(Translation(0, 0));
  // The warp already agrees with every barcode: no anchor, so no candidate.
  EXPECT_EQ(search.Run(pair.first, pair.second, 0, 1), kNoCandidateWarp);
  ASSERT_EQ(search.sets.size(), 1u);
  EXPECT_EQ(search.sets[0].meanOverlap, 100);
  EXPECT_EQ(search.sets[0].overlapDeviation, 0.0);
  ASSERT_EQ(search.scores.size(), 1u);
  EXPECT_EQ(search.scores[0], 0.0);
  for (const BarcodeCorrespondence& r : search.sets[0].correspondences) {
    EXPECT_EQ(r.overlap, 100);
    EXPECT_EQ(r.partnerIndex, r.barcodeIndex);
  }
  EXPECT_EQ(search.warps.size(), 1u);
}

// A warp a few pixels off: the labels pair by text, and the candidate warp
// derived from the pairs lands on the true warp and search.scores better.
TEST(CalcWarpMatCandidatesFromBarcodes, PairsLabelsAndDerivesTheTrueWarp) {
  struct Case {
    const char* name;
    cv::Matx33d truth;
    cv::Point2d error;  // injected into the warp under test, first-frame pixels
    int functionalMode;
  };
  const Case cases[] = {
      {"shift right", Translation(-260, 10), {12, 5}, 1},
      {"shift down", Translation(15, -180), {-9, 8}, 1},
      {"rotated 2 degrees", Rotation(2, -200, -30), {10, -6}, 1},
      {"rotated -2 degrees", Rotation(-2, -150, 20), {-8, -7}, 1},
      {"shift, three points", Translation(-260, 10), {12, 5}, 0},
  };
  for (const Case& c : cases) {
    FramePair pair;
    MakeFrames(c.truth, pair);
    ASSERT_GE(pair.first.m_successBarcodes.size(), 5u) << c.name;
    Search search(Translation(c.error.x, c.error.y) * c.truth);
    ASSERT_EQ(search.Run(pair.first, pair.second, 0, c.functionalMode),
              kBarcodeSearchDone)
        << c.name;
    for (const BarcodeCorrespondence& r : search.sets[0].correspondences) {
      if (r.partnerIndex < 0 || r.overlap < 1) continue;
      EXPECT_EQ(PartnerOf(pair, r).text, pair.second.m_successBarcodes[r.barcodeIndex].text) << c.name;
    }
    EXPECT_EQ(search.sets[0].correspondences.size() - search.sets[0].unmatchedBarcodeIndexes.size(),
              pair.first.m_successBarcodes.size())
        << c.name;
    ASSERT_EQ(search.warps.size(), 2u) << c.name;
    EXPECT_LT(fixtures::MaxCornerDistance(search.Candidate(), c.truth, cv::Size(kWidth, kHeight)), 2.0) << c.name;

    // The candidate search.scores better than the warp it corrects.
    ASSERT_EQ(search.Run(pair.first, pair.second, 1, c.functionalMode),
              kBarcodeSearchDone)
        << c.name;
    ASSERT_EQ(search.scores.size(), 2u);
    EXPECT_LT(search.scores[1], search.scores[0]) << c.name;
  }
}

TEST(CalcWarpMatCandidatesFromBarcodes, EqualTextFarAwayIsNoPartner) {
  FramePair pair;
  MakeFrames(Translation(0, 0), pair);
  // A repeated label: the second frame sees it in an empty corner, the first
  // frame holds the same text on the far side.
  pair.second.m_successBarcodes.push_back(DecodedAt("REPEAT", cv::Rect(1100, 640, 120, 40)));
  pair.first.m_successBarcodes.push_back(DecodedAt("REPEAT", cv::Rect(20, 650, 120, 40)));
  Search search(Translation(0, 0));
  search.Run(pair.first, pair.second, 0, 1);
  ASSERT_EQ(search.sets.size(), 1u);
  const int repeated = static_cast<int>(pair.second.m_successBarcodes.size()) - 1;
  const BarcodeCorrespondence& r = search.sets[0].correspondences[repeated];
  EXPECT_TRUE(r.partnerIndex == -1 || r.overlap < 1);
  ASSERT_EQ(search.sets[0].unmatchedBarcodeIndexes, std::vector<int>{repeated});
  EXPECT_TRUE(pair.second.m_successBarcodes[repeated].hasCorrespondenceGroup);
  EXPECT_EQ(pair.second.m_successBarcodes[repeated].correspondenceGroup, 100);
  EXPECT_FALSE(pair.second.m_successBarcodes[0].hasCorrespondenceGroup);
}

// Labels along one shelf: every pair of centres lies on one line with the
// anchor, so no well-spread choice exists and no candidate is made.
TEST(CalcWarpMatCandidatesFromBarcodes, CollinearLabelsGiveNoCandidate) {
  InfoOfImg first, second;
  for (InfoOfImg* info : {&first, &second}) {
    info->m_width = kWidth;
    info->m_height = kHeight;
  }
  for (int n = 0; n < 6; ++n) {
    const cv::Rect r(60 + n * 190, 300, 130, 44);
    second.m_successBarcodes.push_back(DecodedAt("S" + std::to_string(n), r));
    first.m_successBarcodes.push_back(DecodedAt("S" + std::to_string(n), r + cv::Point(0, 0)));
  }
  Search search(Translation(10, 0));
  EXPECT_EQ(search.Run(first, second, 0, 1), kNoCandidateWarp);
  EXPECT_EQ(search.warps.size(), 1u);
  EXPECT_EQ(search.scores.size(), 1u);
}

TEST(CalcWarpMatCandidatesFromBarcodes, ModeOneNeedsASecondWarp) {
  FramePair pair;
  MakeFrames(Translation(0, 0), pair);
  Search search(Translation(0, 0));
  EXPECT_EQ(search.Run(pair.first, pair.second, 1, 1), kNoWarpToScore);
  EXPECT_TRUE(search.sets.empty());
  search.warps.push_back(Warp(cv::Matx33d::zeros()));
  EXPECT_EQ(search.Run(pair.first, pair.second, 1, 1), kNoWarpToScore);
  ASSERT_EQ(search.sets.size(), 1u);
  EXPECT_EQ(search.sets[0].meanOverlap, 0);
  EXPECT_TRUE(search.scores.empty());
}

TEST(CalcWarpMatCandidatesFromBarcodes, ScaledFramesWorkInFramePixels) {
  FramePair pair;
  MakeFrames(Translation(-260, 10), pair);
  // The same frames seen at half resolution: feature coordinates halve.
  for (InfoOfImg* info : {&pair.first, &pair.second}) {
    info->m_scale = 2;
    for (BarcodeInfo& b : info->m_successBarcodes) {
      for (cv::Point& p : b.quad) p /= 2;
    }
  }
  Search search(Translation(-248, 16));
  ASSERT_EQ(search.Run(pair.first, pair.second, 0, 1), kBarcodeSearchDone);
  ASSERT_EQ(search.warps.size(), 2u);
  EXPECT_LT(fixtures::MaxCornerDistance(search.Candidate(), Translation(-260, 10), cv::Size(kWidth, kHeight)), 3.0);
}

// Scoring a candidate, a same-text partner of clearly different size is
// passed over, and the barcode gets no partner by geometry either.
TEST(CalcWarpMatCandidatesFromBarcodes, ModeOnePassesOverSameTextOfOtherSize) {
  FramePair pair;
  MakeFrames(Translation(0, 0), pair);
  // Areas 100 x 40 and 160 x 40, overlapping by 100 x 40.
  pair.first.m_successBarcodes.push_back(DecodedAt("WIDE", cv::Rect(300, 470, 100, 40)));
  pair.second.m_successBarcodes.push_back(DecodedAt("WIDE", cv::Rect(300, 470, 160, 40)));
  const int wide = static_cast<int>(pair.second.m_successBarcodes.size()) - 1;
  struct Case {
    const char* name;
    int mode;
    int partner;  // of the WIDE record
  };
  const Case cases[] = {
      {"mode 0 pairs them by overlap", 0, static_cast<int>(pair.first.m_successBarcodes.size()) - 1},
      {"mode 1 passes over", 1, -1},
  };
  for (const Case& c : cases) {
    Search search(Translation(0, 0));
    search.warps.push_back(Warp(Translation(0, 0)));
    search.Run(pair.first, pair.second, c.mode, 1);
    ASSERT_EQ(search.sets.size(), 1u) << c.name;
    EXPECT_EQ(search.sets[0].correspondences[wide].partnerIndex, c.partner) << c.name;
  }
}
