// Edge-contour cutting of a frame pair: a large shape cut by one frame's
// border and seen whole in the other.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <utility>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"

using namespace quenvale;

namespace {

// A scene with one large ellipse; frame A cuts it at its right border, frame
// B (200 pixels further right) shows it whole.
struct CutPair {
  fixtures::FeatureScene scene;
  std::unique_ptr<InfoOfImg> a, b;
  static constexpr int kShift = 200;  // scene x of frame B's origin

  explicit CutPair(cv::Size halfAxes = {200, 120}) {
    scene.width = 1000;
    scene.height = 480;
    scene.shapes.push_back(fixtures::EllipseVertices({500, 300}, halfAxes, 0));
    scene.shapes.push_back(fixtures::RectVertices(cv::Rect(420, 60, 60, 40)));
    a = fixtures::MakeFeatureFrame(scene, cv::Rect(0, 0, 640, 480));
    b = fixtures::MakeFeatureFrame(scene, cv::Rect(kShift, 0, 640, 480));
    FindContoursInImg(*a);
    FindContoursInImg(*b);
  }
};

int CountCut(const InfoOfImg& info) {
  int n = 0;
  for (const ContourInfo& c : info.m_contourInfos) n += c.isCutContour;
  return n;
}

}  // namespace

TEST(CutEdgeContoursTest, CutEntriesInBothFramesPairConsistently) {
  CutPair pair;
  ASSERT_TRUE(pair.a->m_contourInfos[0].isEdgeContour);
  ASSERT_TRUE(pair.a->m_contourInfos[0].touchesRight);
  ASSERT_FALSE(pair.b->m_contourInfos[0].isEdgeContour);
  const size_t sizeA = pair.a->m_contourInfos.size(), sizeB = pair.b->m_contourInfos.size();

  CutEdgeContours(*pair.a, *pair.b);
  ASSERT_EQ(pair.a->m_contourInfos.size(), sizeA + 1);
  ASSERT_EQ(pair.b->m_contourInfos.size(), sizeB + 1);
  const ContourInfo& ca = pair.a->m_contourInfos.back();
  const ContourInfo& cb = pair.b->m_contourInfos.back();
  for (const ContourInfo* c : {&ca, &cb}) {
    EXPECT_EQ(c->contourID, kCutContourID);
    EXPECT_TRUE(c->isCutContour && c->isEdgeContour && c->isMomentsCalculated);
    EXPECT_GT(c->perimeter, 0);
    EXPECT_GT(c->area, 0);
    EXPECT_NE(c->angle, kUnknownContourAngle);
    EXPECT_EQ(c->center_rough, c->center_accurate);
  }
  // The same strip of the shape: centres differ by the frames' offset.
  EXPECT_LE(std::abs(ca.center_accurate.x - (cb.center_accurate.x + CutPair::kShift)), 1);
  EXPECT_LE(std::abs(ca.center_accurate.y - cb.center_accurate.y), 1);
  EXPECT_LT(CalcShapeDistance(ca.huMoments, cb.huMoments, 2), 0.1);
  EXPECT_TRUE(pair.a->m_contourInfos[0].isEdgeMatched);
  EXPECT_TRUE(pair.b->m_contourInfos[0].isEdgeMatched);

  // The pair again: the cut replaces itself, no duplicates; priorities take
  // the cut entries like any contour.
  CutEdgeContours(*pair.a, *pair.b);
  EXPECT_EQ(pair.a->m_contourInfos.size(), sizeA + 1);
  EXPECT_EQ(pair.b->m_contourInfos.size(), sizeB + 1);
  ClacContourPriorityInImg(*pair.a);
  EXPECT_EQ(pair.a->m_priorityInfos.size(), sizeA + 1);
}

// Two shapes cut by frame A's border: every pass of the pair keeps exactly
// two cut entries per frame, not only the last one replaced.
TEST(CutEdgeContoursTest, SeveralCutsOfAPairAreNotDuplicated) {
  CutPair pair;
  pair.scene.shapes.push_back(fixtures::RectVertices(cv::Rect(380, 20, 340, 120)));
  pair.a = fixtures::MakeFeatureFrame(pair.scene, cv::Rect(0, 0, 640, 480));
  pair.b = fixtures::MakeFeatureFrame(pair.scene, cv::Rect(CutPair::kShift, 0, 640, 480));
  FindContoursInImg(*pair.a);
  FindContoursInImg(*pair.b);
  CutEdgeContours(*pair.a, *pair.b);
  ASSERT_EQ(CountCut(*pair.a), 2);
  ASSERT_EQ(CountCut(*pair.b), 2);
  const size_t sizeA = pair.a->m_contourInfos.size(), sizeB = pair.b->m_contourInfos.size();
  for (int pass = 0; pass < 3; ++pass) {
    CutEdgeContours(*pair.a, *pair.b);
    EXPECT_EQ(pair.a->m_contourInfos.size(), sizeA) << "pass " << pass;
    EXPECT_EQ(pair.b->m_contourInfos.size(), sizeB) << "pass " << pass;
  }
}

TEST(CutEdgeContoursTest, MatchedCutIsNotReplaced) {
  CutPair pair;
  CutEdgeContours(*pair.a, *pair.b);
  const size_t sizeA = pair.a->m_contourInfos.size(), sizeB = pair.b->m_contourInfos.size();
  pair.b->m_contourInfos.back().isMatched = true;
  pair.a->m_contourInfos[0].isEdgeMatched = false;
  EXPECT_EQ(CutEdgeContoursInner(*pair.a, 0, *pair.b, 0, 0.0), 1000.0);
  EXPECT_EQ(pair.a->m_contourInfos.size(), sizeA);
  EXPECT_EQ(pair.b->m_contourInfos.size(), sizeB);
}

TEST(CutEdgeContoursInnerTest, RejectedCuts) {
  // Both already edge matched: no cut attempted.
  {
    CutPair pair;
    pair.a->m_contourInfos[0].isEdgeMatched = pair.b->m_contourInfos[0].isEdgeMatched = true;
    EXPECT_EQ(CutEdgeContoursInner(*pair.a, 0, *pair.b, 0, 0.0), -1.0);
  }
  // A descriptor spanning the frame width: no cut attempted.
  {
    CutPair pair;
    pair.a->m_contourInfos[0].touchesLeft = pair.a->m_contourInfos[0].touchesRight = true;
    EXPECT_EQ(CutEdgeContoursInner(*pair.a, 0, *pair.b, 0, 0.0), -1.0);
  }
  // A common strip of 4 pixels fails, nothing is appended.
  {
    auto a = fixtures::MakeFrameWith(640, 480, {fixtures::TracePolygon(fixtures::RectVertices({620, 100, 19, 200}))}, {});
    auto b = fixtures::MakeFrameWith(640, 480, {fixtures::TracePolygon(fixtures::RectVertices({300, 100, 9, 200}))}, {});
    FindContoursInImg(*a);
    FindContoursInImg(*b);
    ASSERT_EQ(a->m_contourInfos.size(), 1u);
    ASSERT_EQ(b->m_contourInfos.size(), 1u);
    EXPECT_EQ(CutEdgeContoursInner(*a, 0, *b, 0, 0.0), 1000.0);
    EXPECT_EQ(a->m_contourInfos.size(), 1u);
    EXPECT_EQ(b->m_contourInfos.size(), 1u);
  }
  // Out-of-range indexes are no cut.
  {
    CutPair pair;
    EXPECT_EQ(CutEdgeContoursInner(*pair.a, 99, *pair.b, 0, 0.0), -1.0);
  }
}

// The pieces a pair's cuts keep serve the later cuts of the same contours:
// the same calls, in the same order, give the same answers and the same
// descriptors as cuts that measure every piece afresh, whatever threshold
// and in whichever direction a cut is asked for again.
TEST(CutMeasuresTest, KeptPiecesGiveTheCutsOfFreshOnes) {
  struct Call {
    bool reversed;  // b's contour cut against a's
    int indexA, indexB;
    double threshold;
  };
  const Call calls[] = {{false, 0, 0, 0.0},  {false, 0, 0, 1e-9}, {true, 0, 0, 0.0},  {false, 1, 0, 0.0},
                        {false, 0, 0, 0.25}, {true, 0, 0, 1e-9},  {false, 0, 0, 0.0}, {true, 0, 0, 5.0}};
  CutPair fresh, kept;
  fresh.scene.shapes.push_back(fixtures::RectVertices(cv::Rect(380, 20, 340, 120)));
  kept.scene = fresh.scene;
  for (CutPair* pair : {&fresh, &kept}) {
    pair->a = fixtures::MakeFeatureFrame(pair->scene, cv::Rect(0, 0, 640, 480));
    pair->b = fixtures::MakeFeatureFrame(pair->scene, cv::Rect(CutPair::kShift, 0, 640, 480));
    FindContoursInImg(*pair->a);
    FindContoursInImg(*pair->b);
  }
  CutMeasures measures;
  CutEdgeContours(*fresh.a, *fresh.b);
  CutEdgeContours(*kept.a, *kept.b, &measures);
  for (size_t k = 0; k < std::size(calls); ++k) {
    SCOPED_TRACE(k);
    const Call& c = calls[k];
    for (CutPair* pair : {&fresh, &kept}) {
      // Every call a pass of its own: the marks of the earlier ones go.
      pair->a->m_contourInfos[c.indexA].isEdgeMatched = false;
      pair->b->m_contourInfos[c.indexB].isEdgeMatched = false;
    }
    InfoOfImg& fa = c.reversed ? *fresh.b : *fresh.a;
    InfoOfImg& fb = c.reversed ? *fresh.a : *fresh.b;
    InfoOfImg& ka = c.reversed ? *kept.b : *kept.a;
    InfoOfImg& kb = c.reversed ? *kept.a : *kept.b;
    const int ia = c.reversed ? c.indexB : c.indexA, ib = c.reversed ? c.indexA : c.indexB;
    EXPECT_EQ(CutEdgeContoursInner(fa, ia, fb, ib, c.threshold),
              CutEdgeContoursInner(ka, ia, kb, ib, c.threshold, &measures));
  }
  ASSERT_GT(CountCut(*kept.a), 0);
  for (auto [f, k] : {std::pair<InfoOfImg*, InfoOfImg*>{fresh.a.get(), kept.a.get()}, {fresh.b.get(), kept.b.get()}}) {
    ASSERT_EQ(f->m_contourInfos.size(), k->m_contourInfos.size());
    for (size_t i = 0; i < f->m_contourInfos.size(); ++i) {
      const ContourInfo &x = f->m_contourInfos[i], &y = k->m_contourInfos[i];
      EXPECT_EQ(x.contourID, y.contourID) << i;
      EXPECT_EQ(x.area, y.area) << i;
      EXPECT_EQ(x.perimeter, y.perimeter) << i;
      EXPECT_EQ(x.center_accurate, y.center_accurate) << i;
      EXPECT_EQ(x.angle, y.angle) << i;
      EXPECT_EQ(x.rotatedRect.size, y.rotatedRect.size) << i;
      EXPECT_EQ(x.rotatedRect.center, y.rotatedRect.center) << i;
      for (int h = 0; h < 7; ++h) EXPECT_EQ(x.huMoments.hu[h], y.huMoments.hu[h]) << i;
      for (int b = 0; b < 4; ++b) EXPECT_EQ(x.boundingBox[b], y.boundingBox[b]) << i;
    }
  }
}

TEST(MatchAndCutEdgeContourTest, ShortEdgeContoursTakeNoPart) {
  // Small enough that the cut outline has fewer than min(w, h) / 2 = 240
  // points.
  CutPair pair;
  pair.scene.shapes[0] = fixtures::EllipseVertices({625, 300}, {45, 30}, 0);
  pair.a = fixtures::MakeFeatureFrame(pair.scene, cv::Rect(0, 0, 640, 480));
  pair.b = fixtures::MakeFeatureFrame(pair.scene, cv::Rect(CutPair::kShift, 0, 640, 480));
  FindContoursInImg(*pair.a);
  FindContoursInImg(*pair.b);
  ASSERT_TRUE(pair.a->m_contourInfos[0].isEdgeContour);
  const size_t sizeA = pair.a->m_contourInfos.size();
  CutEdgeContours(*pair.a, *pair.b);
  EXPECT_EQ(pair.a->m_contourInfos.size(), sizeA);
  EXPECT_EQ(CountCut(*pair.b), 0);
}
