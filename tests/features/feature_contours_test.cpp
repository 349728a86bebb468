// Contour descriptors of a frame: the usable-contour rules, exclusions inside
// decoded barcodes, barcode descriptors, priorities and spacing priority.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/FeatureScenes.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/MatchInfo.h"

using namespace quenvale;
using fixtures::MakeFrameWith;
using fixtures::RectVertices;
using fixtures::TracePolygon;

namespace {

std::vector<cv::Point> Rect(int x, int y, int w, int h) { return TracePolygon(RectVertices(cv::Rect(x, y, w, h))); }

BarcodeInfo Barcode(int format, cv::Rect r) {
  BarcodeInfo b;
  b.format = format;
  const std::vector<cv::Point> v = RectVertices(r);
  std::copy(v.begin(), v.end(), b.quad);
  return b;
}

const ContourInfo* FindByContourID(const InfoOfImg& info, int id) {
  for (const ContourInfo& c : info.m_contourInfos) {
    if (c.contourID == id) return &c;
  }
  return nullptr;
}

}  // namespace

// One contour per row in a 640 x 480 frame: minPoints = 15, minArea = 28.
TEST(FindContoursInImgTest, UsableContourRules) {
  struct Case {
    const char* name;
    std::vector<cv::Point> contour;
    bool kept;
    bool edge = false, left = false;
  } cases[] = {
      {"ordinary rectangle", Rect(100, 100, 40, 30), true},
      {"box 4 wide", Rect(100, 100, 4, 40), false},
      {"box exactly 5 wide", Rect(100, 100, 5, 40), true},
      {"too few points", {{100, 100}, {120, 100}, {120, 120}, {100, 120}}, false},
      {"area below minimum", TracePolygon({{100, 100}, {140, 106}, {139, 106}}), false},
      {"spans left to right", Rect(0, 100, 639, 30), false},
      {"spans top to bottom", Rect(300, 1, 20, 477), false},
      {"touches the left border", Rect(1, 100, 40, 30), true, true, true},
  };
  for (const Case& c : cases) {
    auto info = MakeFrameWith(640, 480, {c.contour}, {});
    FindContoursInImg(*info);
    ASSERT_EQ(info->m_contourInfos.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    const ContourInfo& d = info->m_contourInfos[0];
    EXPECT_EQ(d.contourID, 0) << c.name;
    EXPECT_EQ(d.isEdgeContour, c.edge) << c.name;
    EXPECT_EQ(d.touchesLeft, c.left) << c.name;
    EXPECT_FALSE(d.touchesRight) << c.name;
  }
}

// Frames narrower than 100 pixels, or with min side below 32, would get a
// minimum area or point count of 0.
TEST(FindContoursInImgTest, TinyFramesRejectEmptyAndDegenerateContours) {
  auto info = MakeFrameWith(90, 60,
                            {{}, {{10, 10}, {20, 20}}, TracePolygon({{10, 10}, {20, 20}, {30, 30}}),
                             Rect(20, 20, 10, 10)},
                            {});
  FindContoursInImg(*info);
  ASSERT_EQ(info->m_contourInfos.size(), 1u);
  EXPECT_EQ(info->m_contourInfos[0].contourID, 3);
  ClacContourPriorityInImg(*info);  // must not meet an empty contour
  EXPECT_EQ(info->m_priorityInfos.size(), 1u);
}

TEST(FindContoursInImgTest, ExclusionsInsideDecodedBarcodes) {
  // Contours 0..: a bar inside a Code 128, a contour centred on its edge,
  // a PDF417 bar (elongated), a PDF417 outline (rectangle), a PDF417 cluster
  // (kept), a QR module (square), a QR finder-like ring (kept), and an
  // outside contour; barcode edge chain last.
  std::vector<std::vector<cv::Point>> contours = {
      Rect(60, 60, 6, 60),                                                  // 0 bar of the linear code
      Rect(190, 60, 20, 40),                                                // 1 centre on the linear quad's right edge
      Rect(310, 40, 5, 105),                                                // 2 PDF417 bar, ratio 21
      Rect(302, 42, 96, 96),                                                // 3 PDF417 outline
      TracePolygon({{330, 70}, {370, 80}, {360, 120}, {340, 100}}),         // 4 PDF417 irregular
      Rect(460, 60, 14, 14),                                                // 5 QR module, square
      TracePolygon({{470, 90}, {520, 92}, {515, 100}, {480, 98}}),          // 6 QR, not square
      Rect(100, 300, 40, 40),                                               // 7 outside every barcode
      Rect(48, 48, 154, 84),                                                // 8 edge chain of the linear code
  };
  auto info = MakeFrameWith(640, 480, contours, {});
  info->m_barcodeContourIndexes = {8};
  info->m_successBarcodes = {Barcode(0x2, cv::Rect(50, 50, 150, 80)), Barcode(kPdf417Format, cv::Rect(300, 40, 100, 100)),
                             Barcode(kQrCodeFormat, cv::Rect(450, 50, 100, 100))};
  BarcodeInfo linked = Barcode(0x20, cv::Rect(100, 400, 80, 40));
  linked.correspondenceFrameIndex = 3;  // already tied to another frame
  info->m_successBarcodes.push_back(linked);
  FindContoursInImg(*info);

  for (int dropped : {0, 1, 2, 3, 5}) EXPECT_EQ(FindByContourID(*info, dropped), nullptr) << "contour " << dropped;
  ASSERT_NE(FindByContourID(*info, 4), nullptr);
  EXPECT_TRUE(FindByContourID(*info, 4)->isInPDF417);
  EXPECT_FALSE(FindByContourID(*info, 4)->isInQRCode);
  ASSERT_NE(FindByContourID(*info, 6), nullptr);
  EXPECT_TRUE(FindByContourID(*info, 6)->isInQRCode);
  EXPECT_EQ(FindByContourID(*info, 6)->qrCodeIndex, 2);
  EXPECT_NE(FindByContourID(*info, 7), nullptr);
  ASSERT_NE(FindByContourID(*info, 8), nullptr) << "an edge chain is kept although inside its barcode";

  // One descriptor per unlinked decoded barcode, in barcode order.
  std::vector<int> barcodeIndexes;
  for (const ContourInfo& c : info->m_contourInfos) {
    if (c.isFromBarcode) {
      EXPECT_EQ(c.contourID, kBarcodeContourID);
      barcodeIndexes.push_back(c.barcodeIndex);
    }
  }
  EXPECT_EQ(barcodeIndexes, (std::vector<int>{0, 1, 2}));

  // A second call changes nothing.
  const size_t count = info->m_contourInfos.size();
  info->m_successBarcodes.push_back(Barcode(0x2, cv::Rect(400, 300, 100, 50)));
  FindContoursInImg(*info);
  EXPECT_EQ(info->m_contourInfos.size(), count);
}

TEST(FindContoursInImgTest, BarcodeDescriptorsByFormatAndShape) {
  struct Case {
    const char* name;
    int format;
    std::vector<cv::Point> quad;
    bool described;
  } cases[] = {
      {"square QR", kQrCodeFormat, {{100, 100}, {200, 100}, {200, 200}, {100, 200}}, true},
      {"QR skewed by 5 degrees", kQrCodeFormat, {{100, 100}, {200, 100}, {209, 200}, {100, 200}}, false},
      {"Data Matrix", 0x8000000, {{100, 100}, {200, 100}, {200, 200}, {100, 200}}, true},
      {"Code 39 Extended", 0x100000, {{100, 100}, {200, 100}, {200, 150}, {100, 150}}, true},
      {"degenerate quad", 0x2, {{100, 100}, {200, 100}, {200, 100}, {100, 100}}, false},
  };
  for (const Case& c : cases) {
    auto info = MakeFrameWith(640, 480, {Rect(120, 120, 30, 20)}, {});
    BarcodeInfo b;
    b.format = c.format;
    std::copy(c.quad.begin(), c.quad.end(), b.quad);
    info->m_successBarcodes.push_back(b);
    FindContoursInImg(*info);
    const bool hasBarcode = std::any_of(info->m_contourInfos.begin(), info->m_contourInfos.end(),
                                        [](const ContourInfo& d) { return d.isFromBarcode; });
    EXPECT_EQ(hasBarcode, c.described) << c.name;
    // Code 39 Extended, Data Matrix and Aztec exclude no contours.
    if (c.format == 0x8000000 || c.format == 0x100000) {
      EXPECT_NE(FindByContourID(*info, 0), nullptr) << c.name;
    }
  }
}

TEST(ClacContourPriorityInImgTest, SortedAndFiniteAndCompleted) {
  fixtures::FeatureScene scene = fixtures::MakeShelfFeatureScene(5, 1200, 700, 60, 30);
  auto info = fixtures::MakeFeatureFrame(scene, cv::Rect(100, 50, 800, 600));
  FindContoursInImg(*info);
  FindLinesInImg(*info);
  // A descriptor built outside these steps with perimeter 0 and area 0: its
  // priority formula divides by zero.
  ContourInfo odd;
  odd.contourID = kCutContourID;
  odd.isCutContour = true;
  info->m_contourInfos.push_back(odd);
  ClacContourPriorityInImg(*info);

  const auto& list = info->m_priorityInfos;
  ASSERT_EQ(list.size(), info->m_contourInfos.size() + info->m_lineCornerInfos.size());
  for (size_t k = 0; k < list.size(); ++k) {
    EXPECT_TRUE(std::isfinite(list[k].priority));
    if (k) {
      EXPECT_GE(list[k - 1].priority, list[k].priority);
    }
  }
  for (const ContourInfo& c : info->m_contourInfos) {
    if (c.isCutContour) continue;
    EXPECT_GT(c.perimeter, 0);
    EXPECT_NE(c.center_rough.x, 0);
  }
  // The barcode entries' centres are their corner means.
  for (const ContourInfo& c : info->m_contourInfos) {
    if (!c.isFromBarcode) continue;
    EXPECT_EQ(c.center_accurate, c.center_rough);
    EXPECT_EQ(c.center_rough.x, (c.corners[0].x + c.corners[1].x + c.corners[2].x + c.corners[3].x) / 4);
  }
  EXPECT_TRUE(info->m_isPriorityComputed);
}

TEST(ClacContourPriorityInImgTest, SquareContourOutranksThinOneOfSameLength) {
  auto info = MakeFrameWith(640, 480, {Rect(300, 200, 40, 40), Rect(300, 300, 75, 5)}, {});
  FindContoursInImg(*info);
  ClacContourPriorityInImg(*info);
  ASSERT_EQ(info->m_priorityInfos.size(), 2u);
  EXPECT_EQ(info->m_contourInfos[info->m_priorityInfos[0].index].contourID, 0);
}

TEST(MarkContoursInsideMatchedPairTest, MarksOnlyInsideBarcodeQuads) {
  auto a = MakeFrameWith(640, 480, {Rect(110, 110, 20, 20), Rect(400, 300, 20, 20)}, {});
  a->m_successBarcodes.push_back(Barcode(0x8000000, cv::Rect(100, 100, 60, 60)));
  FindContoursInImg(*a);
  ClacContourPriorityInImg(*a);
  auto b = MakeFrameWith(640, 480, {Rect(410, 310, 20, 20)}, {});
  FindContoursInImg(*b);
  ClacContourPriorityInImg(*b);
  ASSERT_EQ(a->m_contourInfos.size(), 3u);
  MarkContoursInsideMatchedPair(*a, 2, *b, 0);  // b's entry is no barcode: marks nothing there
  EXPECT_TRUE(a->m_contourInfos[0].isInsideOtherContour);
  EXPECT_FALSE(a->m_contourInfos[1].isInsideOtherContour);
  EXPECT_FALSE(a->m_contourInfos[2].isInsideOtherContour);
  EXPECT_FALSE(b->m_contourInfos[0].isInsideOtherContour);
}

TEST(CalcSpacingPriorityTest, EmptyListKeepsPriorityAndMinDistanceBoundary) {
  // 640 x 480: minDist = max(480 >> 5, 20) = 20.
  auto info = MakeFrameWith(640, 480, {}, {});
  ContourInfo base, candidate;
  base.isFromBarcode = candidate.isFromBarcode = true;  // centres given, not computed
  base.center_accurate = {100, 100};
  info->m_contourInfos = {base, candidate};
  PriorityInfo in;
  in.priority = 7.5;
  in.index = 1;
  PriorityInfo out;
  MatchInfo empty;
  CalcSpacingPriority(empty, *info, in, out);
  EXPECT_EQ(out.priority, 7.5);

  MatchInfo one;
  MatchedContour pair;
  pair.contourInfoIndexInImg1 = 0;
  one.matchContours.push_back(pair);
  struct Case {
    const char* name;
    cv::Point centre;
    double priority;
  } cases[] = {
      {"exactly minDist", {120, 100}, (int)20 * 0.1 + 7.5},
      {"just closer", {119, 100}, 0.0},
      {"far", {100, 400}, (int)300 * 0.1 + 7.5},
  };
  for (const Case& c : cases) {
    info->m_contourInfos[1].center_accurate = c.centre;
    out = PriorityInfo();
    CalcSpacingPriority(one, *info, in, out);
    EXPECT_DOUBLE_EQ(out.priority, c.priority) << c.name;
  }
  // The base's own contour as candidate is rejected.
  in.index = 0;
  CalcSpacingPriority(one, *info, in, out);
  EXPECT_EQ(out.priority, 0.0);
}

// Several matched pairs: the distances to their points sum, less their
// spread about the mean; a pair whose point is unknown counts for neither,
// and a line pair counts by its midpoint.
TEST(CalcSpacingPriorityTest, SeveralPairsSumLessTheirSpread) {
  auto info = MakeFrameWith(640, 480, {}, {});
  ContourInfo candidate, below, right;
  candidate.isFromBarcode = below.isFromBarcode = right.isFromBarcode = true;  // centres given
  candidate.center_accurate = {100, 100};
  below.center_accurate = {100, 130};  // 30 away
  right.center_accurate = {140, 100};  // 40 away
  info->m_contourInfos = {candidate, below, right};
  LineInfo line;
  line.midpoint = {100, 150};  // 50 away
  info->m_lineInfos = {line};
  MatchInfo matched;
  auto add = [&](int type, int index) {
    MatchedContour pair;
    pair.type = type;
    pair.contourInfoIndexInImg1 = index;
    matched.matchContours.push_back(pair);
  };
  add(1, 1);
  add(1, 7);  // no such contour
  add(2, 3);  // no such corner
  add(1, 2);
  add(3, 0);
  PriorityInfo in;
  in.priority = 7.5;
  in.index = 0;
  in.type = 1;
  PriorityInfo out;
  CalcSpacingPriority(matched, *info, in, out);
  // Sum 120, mean 40, spread |30-40| + |40-40| + |50-40| = 20.
  EXPECT_DOUBLE_EQ(out.priority, 100 * 0.1 + 7.5);
  EXPECT_EQ(out.type, 1);
  // One pair too close rejects the candidate, wherever it stands in the list.
  info->m_contourInfos[2].center_accurate = {110, 100};
  CalcSpacingPriority(matched, *info, in, out);
  EXPECT_EQ(out.priority, 0.0);
}

TEST(FindContoursInImgTest, GeneratedShelfFrame) {
  fixtures::FeatureScene scene = fixtures::MakeShelfFeatureScene(3, 1200, 700, 80, 20);
  auto info = fixtures::MakeFeatureFrame(scene, cv::Rect(100, 50, 800, 600));
  ASSERT_EQ(info->m_successBarcodes.size(), 2u);
  BarcodeInfo linked = info->m_successBarcodes[0];
  linked.correspondenceFrameIndex = 0;  // a third barcode, tied to another frame
  info->m_successBarcodes.push_back(linked);
  FindContoursInImg(*info);

  QV_Quad linear(info->m_successBarcodes[0].quad), qr(info->m_successBarcodes[1].quad);
  int barcodeEntries = 0, kept = 0;
  for (const ContourInfo& c : info->m_contourInfos) {
    if (c.isFromBarcode) {
      ++barcodeEntries;
      EXPECT_NE(c.barcodeIndex, 2);
      continue;
    }
    ++kept;
    EXPECT_FALSE(IsPointInQuad(linear, c.center_rough)) << "contour " << c.contourID << " inside the Code 128";
    if (IsPointInQuad(qr, c.center_rough)) {
      EXPECT_TRUE(c.isInQRCode) << "contour " << c.contourID;
    }
  }
  EXPECT_EQ(barcodeEntries, 2) << "one per unlinked decoded barcode";
  EXPECT_GT(kept, 40);
}
