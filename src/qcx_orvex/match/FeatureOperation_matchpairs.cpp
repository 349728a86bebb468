// Contour and line matching of two frames: strong features of the reference
// frame in priority order, their base pairs in the frame being placed, each
// base grown into a verified list, the best list turned into the
// match-point list (placed frame's points first, then the reference
// frame's), and the choice among several reference frames.
//
// Points are feature coordinates of their frame; the caller scales the
// match points by m_scale when the reader reduced the frames.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "foundation/QVAssert.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace quenvale {

namespace {

// At most this many base candidates of one priority entry are grown.
constexpr size_t kMaxBaseCandidates = 6;

// How a verified list compares with the best one so far.
struct ListRating {
  int quality = 0;  // 4 per strong barcode pair, 1 per other pair
  int strong = 0, weak = 0;
  double score = 0.0;
  bool hasScore = false;
  int BarcodePairs() const { return strong + weak; }
};

ListRating RateList(const InfoOfImg& first, const std::vector<MatchedContour>& list, double score) {
  ListRating rating;
  rating.score = score;
  rating.hasScore = true;
  for (const MatchedContour& pair : list) {
    const bool barcode = pair.type == 1 && first.m_contourInfos[pair.contourInfoIndexInImg1].isFromBarcode;
    const bool strong = barcode && first.m_contourInfos[pair.contourInfoIndexInImg1].isStrongShape;
    rating.quality += strong ? 4 : 1;
    rating.strong += strong;
    rating.weak += barcode && !strong;
  }
  return rating;
}

bool IsBetterList(const ListRating& candidate, const ListRating& best) {
  if (best.BarcodePairs() == 0 && candidate.BarcodePairs() > 0) {
    return candidate.quality >= 4 || candidate.quality > best.quality;
  }
  if (best.BarcodePairs() > 0 && candidate.BarcodePairs() > best.BarcodePairs()) {
    return candidate.quality > best.quality || candidate.quality >= 4;
  }
  if (candidate.BarcodePairs() == best.BarcodePairs()) {
    return candidate.quality > best.quality ||
           (candidate.quality == best.quality && (!best.hasScore || candidate.score < best.score));
  }
  return false;
}

bool InsideFrame(const cv::Point& p, const InfoOfImg& info) {
  return p.x >= 0 && p.x <= info.FeatureWidth() && p.y >= 0 && p.y <= info.FeatureHeight();
}

QV_ContourLine SegmentOfLine(const InfoOfImg& info, int lineInfoIndex) {
  const LineInfo& line = info.m_lineInfos[lineInfoIndex];
  if (info.m_lineSegments && line.lineIndex >= 0 && size_t(line.lineIndex) < info.m_lineSegments->size()) {
    return (*info.m_lineSegments)[line.lineIndex];
  }
  return QV_ContourLine(line.p1.x, line.p1.y, line.p2.x, line.p2.y);
}

// Adds the points of the list's pairs in one frame (isSecond: the frame
// being placed) and collects its line-pair segments.
void AddPairPoints(InfoOfImg& first, InfoOfImg& second, const std::vector<MatchedContour>& list, bool isSecond,
                   int mode, std::vector<cv::Point2f>& matchPoints, std::vector<cv::Point>& barcodePoints,
                   int* cornerCount, int* centreCount, std::vector<QV_ContourLine>& segments) {
  InfoOfImg& own = isSecond ? second : first;
  for (const MatchedContour& pair : list) {
    const int ownIndex = isSecond ? pair.contourInfoIndexInImg2 : pair.contourInfoIndexInImg1;
    if (pair.type == 1) {
      if (isSecond && second.m_contourInfos[pair.contourInfoIndexInImg2].isFromBarcode) {
        ContourInfo& c2 = second.m_contourInfos[pair.contourInfoIndexInImg2];
        ContourInfo& c1 = first.m_contourInfos[pair.contourInfoIndexInImg1];
        AlignBarcodeCorners(c2, c1);
        bool strong = false;
        IsSimilarBarcodeShapeOfContours(first, c1, second, c2, strong, mode);
        c1.isStrongShape = strong;
        c2.isStrongShape = strong;
      }
      ContourInfo& c = own.m_contourInfos[ownIndex];
      if (list.size() < 5 && c.isFromBarcode && c.isStrongShape) {
        // A strong barcode of a short list fixes the warp with its corners.
        for (const cv::Point& corner : c.corners) {
          matchPoints.emplace_back(float(corner.x), float(corner.y));
          barcodePoints.push_back(corner);
        }
        if (cornerCount) ++*cornerCount;
      } else {
        cv::Point centre;
        GetFeaturePoint(own, 1, ownIndex, centre);
        matchPoints.emplace_back(float(centre.x), float(centre.y));
        if (c.isFromBarcode) {
          barcodePoints.push_back(centre);
          if (centreCount) ++*centreCount;
        }
      }
    } else if (pair.type == 2) {
      const cv::Point& crossing = own.m_lineCornerInfos[ownIndex].crossing;
      matchPoints.emplace_back(float(crossing.x), float(crossing.y));
    } else {
      segments.push_back(SegmentOfLine(own, ownIndex));
    }
  }
}

void CompletePairs(InfoOfImg& first, InfoOfImg& second, std::vector<MatchedContour>& list) {
  for (MatchedContour& pair : list) {
    pair.imgWidth = first.m_width;
    pair.imgHeight = first.m_height;
    if (pair.type == 1) {
      ContourInfo& c1 = first.m_contourInfos[pair.contourInfoIndexInImg1];
      ContourInfo& c2 = second.m_contourInfos[pair.contourInfoIndexInImg2];
      if (c1.isFromBarcode) {
        std::copy(c1.corners, c1.corners + 4, pair.outlineInImg1);
        std::copy(c2.corners, c2.corners + 4, pair.outlineInImg2);
      } else if (c1.isRotatedRectCalculated) {
        GetRotatedRectVertices(c1.rotatedRect, pair.outlineInImg1);
        if (c2.isRotatedRectCalculated) GetRotatedRectVertices(c2.rotatedRect, pair.outlineInImg2);
      } else {
        std::fill(pair.outlineInImg1, pair.outlineInImg1 + 4, cv::Point(0, 0));
        std::fill(pair.outlineInImg2, pair.outlineInImg2 + 4, cv::Point(0, 0));
      }
      pair.outlineInImg1[4] = c1.center_accurate;
      pair.outlineInImg2[4] = c2.center_accurate;
    } else if (pair.type == 2) {
      const LineCornerInfo& k1 = first.m_lineCornerInfos[pair.contourInfoIndexInImg1];
      const LineCornerInfo& k2 = second.m_lineCornerInfos[pair.contourInfoIndexInImg2];
      auto fill = [](const LineCornerInfo& k, cv::Point out[5]) {
        out[0] = k.sideA.nearEnd;
        out[1] = k.sideA.farEnd;
        out[2] = k.sideB.nearEnd;
        out[3] = k.sideB.farEnd;
        out[4] = k.crossing;
      };
      fill(k1, pair.cornerPointsInImg1);
      fill(k2, pair.cornerPointsInImg2);
      pair.lineValues = {k1.sideA.angle, k1.sideB.angle, k2.sideA.angle, k2.sideB.angle};
    }
  }
}

// The best list as the match-point list; the result code.
int FinaliseBestList(InfoOfImg& first, InfoOfImg& second, const std::vector<MatchedContour>& best, int mode,
                     std::vector<cv::Point2f>& matchPoints, int& cornerCount, int& centreCount,
                     std::vector<cv::Point>& barcodePoints, std::vector<MatchedContour>& matched) {
  // 1, 2. Start clean.
  matched = best;
  matchPoints.clear();
  barcodePoints.clear();
  cornerCount = 0;
  centreCount = 0;
  if (matched.empty()) return -1;
  // 3, 4. Points of the frame being placed, then the segments of both frames.
  std::vector<QV_ContourLine> segments1, segments2;
  AddPairPoints(first, second, matched, true, mode, matchPoints, barcodePoints, &cornerCount, &centreCount, segments2);
  std::vector<cv::Point2f> firstPoints;
  std::vector<cv::Point> firstBarcodePoints;
  AddPairPoints(first, second, matched, false, mode, firstPoints, firstBarcodePoints, nullptr, nullptr, segments1);
  RemoveDuplicateContourLines(segments1, segments2);
  // 5. Feet of the base points on the matched lines, inside both frames.
  const MatchedContour& base = matched.front();
  cv::Point base1, base2;
  GetFeaturePoint(first, base.type, base.contourInfoIndexInImg1, base1);
  GetFeaturePoint(second, base.type, base.contourInfoIndexInImg2, base2);
  std::vector<cv::Point> intersections_1, intersections_2;
  for (size_t s = 0; s < segments1.size() && s < segments2.size(); ++s) {
    intersections_1.push_back(GetFootOfPerpendicular(base1, segments1[s]));
    intersections_2.push_back(GetFootOfPerpendicular(base2, segments2[s]));
  }
  QV_ASSERT(intersections_1.size() == intersections_2.size(), "FeatureOperation");
  for (int s = int(intersections_1.size()) - 1; s >= 0; --s) {
    if (!InsideFrame(intersections_1[s], first)) {
      intersections_1.erase(intersections_1.begin() + s);
      intersections_2.erase(intersections_2.begin() + s);
    }
  }
  for (int s = int(intersections_2.size()) - 1; s >= 0; --s) {
    if (!InsideFrame(intersections_2[s], second)) {
      intersections_1.erase(intersections_1.begin() + s);
      intersections_2.erase(intersections_2.begin() + s);
    }
  }
  // 6, 7. Placed frame's feet, then the reference frame's points and feet.
  for (const cv::Point& foot : intersections_2) matchPoints.emplace_back(float(foot.x), float(foot.y));
  matchPoints.insert(matchPoints.end(), firstPoints.begin(), firstPoints.end());
  barcodePoints.insert(barcodePoints.end(), firstBarcodePoints.begin(), firstBarcodePoints.end());
  for (const cv::Point& foot : intersections_1) matchPoints.emplace_back(float(foot.x), float(foot.y));
  // 8. The pairs' outlines.
  CompletePairs(first, second, matched);
  return matchPoints.size() >= 8 ? 1 : -1;
}

void ResetPassFlags(InfoOfImg& first, InfoOfImg& second, const MatchedContour& base) {
  for (ContourInfo& c : second.m_contourInfos) c.isMatched = false;
  for (LineCornerInfo& k : second.m_lineCornerInfos) k.isMatched = false;
  for (LineInfo& l : first.m_lineInfos) l.isMatched = false;
  for (LineInfo& l : second.m_lineInfos) l.isMatched = false;
  if (base.type != 2) return;
  auto mark = [](InfoOfImg& info, const LineCornerInfo& k) {
    for (int index : {k.sideA.lineInfoIndex, k.sideB.lineInfoIndex}) {
      if (index >= 0 && size_t(index) < info.m_lineInfos.size()) info.m_lineInfos[index].isMatched = true;
    }
  };
  mark(first, first.m_lineCornerInfos[base.contourInfoIndexInImg1]);
  LineCornerInfo& k2 = second.m_lineCornerInfos[base.contourInfoIndexInImg2];
  mark(second, k2);
  k2.isMatched = true;
}

bool IsLoneBarcodePair(const InfoOfImg& first, const std::vector<MatchedContour>& list) {
  return list.size() == 1 && list[0].type == 1 && first.m_contourInfos[list[0].contourInfoIndexInImg1].isFromBarcode;
}

// Hands the values that a descriptor's points alone decide (moments and Hu
// invariants, the minimum-area rectangle) from the lists a pair's matching
// worked on to the kept ones they are put back from. A frame is matched
// against several others, and each pair would compute them again to the
// same bits. The cuts append or replace cut descriptors only, so an entry
// of the kept list sits at the same position in the worked one.
void KeepPointShapeValues(const std::vector<ContourInfo>& worked, std::vector<ContourInfo>& kept) {
  const size_t count = std::min(worked.size(), kept.size());
  for (size_t i = 0; i < count; ++i) {
    const ContourInfo& from = worked[i];
    ContourInfo& to = kept[i];
    // Barcode and cut entries have no point list of their own.
    if (to.contourID < 0 || from.contourID != to.contourID || from.isCutContour || to.isCutContour) continue;
    if (from.isMomentsCalculated && !to.isMomentsCalculated) {
      to.moments = from.moments;
      to.huMoments = from.huMoments;
      to.isMomentsCalculated = true;
    }
    if (from.isMinAreaRectKnown && !to.isMinAreaRectKnown) {
      to.minAreaRect = from.minAreaRect;
      to.isMinAreaRectKnown = true;
    }
  }
}

// The lists of a frame that matching changes (marks set, cut strips
// appended, priorities recomputed with them), kept to be put back.
struct MatchableFeatures {
  std::vector<ContourInfo> contours;
  std::vector<PriorityInfo> priorities;
  std::vector<LineInfo> lines;
  std::vector<LineCornerInfo> corners;
  bool isPriorityComputed = false;

  explicit MatchableFeatures(const InfoOfImg& info)
      : contours(info.m_contourInfos),
        priorities(info.m_priorityInfos),
        lines(info.m_lineInfos),
        corners(info.m_lineCornerInfos),
        isPriorityComputed(info.m_isPriorityComputed) {}
  void RestoreInto(InfoOfImg& info) {
    KeepPointShapeValues(info.m_contourInfos, contours);
    info.m_contourInfos = std::move(contours);
    info.m_priorityInfos = std::move(priorities);
    info.m_lineInfos = std::move(lines);
    info.m_lineCornerInfos = std::move(corners);
    info.m_isPriorityComputed = isPriorityComputed;
  }
};

// FindMatchContours on the frames' own lists, which it changes.
int MatchContoursInPlace(InfoOfImg& firstImg, InfoOfImg& secondImg, std::vector<cv::Point2f>& matchPoints,
                         int verifyLimit, int& barcodeCornerCount, int& barcodeCenterCount,
                         std::vector<cv::Point>& barcodePoints, bool duplicatesPossible,
                         std::vector<MatchedContour>& matchedContours, bool extraVerification, int mode) {
  // Preparation 1, 2: cut edge contours, then priorities (cut entries need
  // them); no exclusion marks of an earlier pair survive. The cuts'
  // pieces serve the verification's cuts of the same contours.
  CutMeasures cuts;
  CutEdgeContours(firstImg, secondImg, &cuts);
  ClacContourPriorityInImg(firstImg);
  ClacContourPriorityInImg(secondImg);
  for (InfoOfImg* info : {&firstImg, &secondImg}) {
    for (ContourInfo& c : info->m_contourInfos) c.isInsideOtherContour = false;
  }
  // 3. Pairs that make a match good enough grow with the feature count.
  const int n = int(firstImg.m_contourInfos.size() + firstImg.m_lineCornerInfos.size()) / 25;
  const int matchedPairNeedToFind = std::clamp(n, 6, 9);
  // 4. Nothing found yet.
  std::vector<MatchedContour> best, lastVerified;
  ListRating bestRating;
  float baseCount = 0.0f;
  bool finished = false, finalised = false;
  int result = -1;
  matchedContours.clear();
  matchPoints.clear();
  auto finalise = [&]() {
    result = FinaliseBestList(firstImg, secondImg, best, mode, matchPoints, barcodeCornerCount, barcodeCenterCount,
                              barcodePoints, matchedContours);
    finalised = true;
  };
  MatchInfo matchInfo;
  std::vector<MatchedContour> bases;
  std::vector<double> distances;
  std::vector<PriorityInfo> features;
  // Search: the reference frame's entries, highest priority first. The list
  // is copied: verification may cut contours, which rebuilds nothing here
  // but appends descriptors.
  const std::vector<PriorityInfo> priorities = firstImg.m_priorityInfos;
  for (const PriorityInfo& entry : priorities) {
    // 1. Contours inside a matched barcode are not bases.
    if (entry.type == 1 && entry.index >= 0 && size_t(entry.index) < firstImg.m_contourInfos.size() &&
        firstImg.m_contourInfos[entry.index].isInsideOtherContour) {
      continue;
    }
    // 2, 3, 4. Limits and the end of the search.
    if (baseCount > verifyLimit) {
      lastVerified = best;
      finished = true;
    }
    if (std::abs(entry.priority) < 0.1 || finished) {
      finalise();
      break;
    }
    // 5. Base candidates of the entry.
    if (FindFisrtBaseContour(firstImg, entry, secondImg, bases, distances, mode) == -1) continue;
    QV_ASSERT(!bases.empty(), "FeatureOperation");
    if (bases.empty()) continue;
    const bool barcodeBase = entry.type == 1 && firstImg.m_contourInfos[entry.index].isFromBarcode;
    baseCount += entry.type == 1 ? 1.0f : 0.5f;
    if (!barcodeBase) std::stable_sort(bases.begin(), bases.end(), CompareMatchScoreAscending);
    const size_t tried = std::min(bases.size(), kMaxBaseCandidates);
    // 6. Grow each candidate.
    std::vector<MatchedContour> list;
    CandidateFeatureList candidateFeatures;
    for (size_t b = 0; b < tried; ++b) {
      matchInfo = MatchInfo();
      matchInfo.matchContours = {bases[b]};
      candidateFeatures.CollectFor(firstImg, bases[b], features);
      ResetPassFlags(firstImg, secondImg, bases[b]);
      int verifyNumber = 0, matchTimes = 0;
      double meanRate = 0.0;
      VerifyContour(matchInfo, features, firstImg, secondImg, matchedPairNeedToFind, verifyNumber, matchTimes,
                    meanRate, duplicatesPossible, extraVerification, mode, &cuts);
      list = matchInfo.matchContours;
      if (!GetMatchPointsFromMatchInfo(firstImg, secondImg, list)) continue;
      if (duplicatesPossible && IsLoneBarcodePair(firstImg, list)) {
        // A lone barcode met in many places is more likely a repeated label.
        const float a = float(verifyNumber), bCount = float(matchTimes);
        if ((bCount > 0 && a / bCount > 0.65f && verifyNumber > 20) || verifyNumber > 30) list.clear();
      }
      if (int(list.size()) >= matchedPairNeedToFind) {
        best = list;
        bestRating = RateList(firstImg, best, meanRate);
        break;
      }
      const ListRating rating = RateList(firstImg, list, meanRate);
      if (!list.empty() && IsBetterList(rating, bestRating)) {
        best = list;
        bestRating = rating;
      }
    }
    // 7. A full list ends the search at the next entry.
    if (int(list.size()) >= matchedPairNeedToFind) finished = true;
  }
  // A full list found on the last entry is finalised here rather than
  // thrown away.
  if (!finalised && finished) finalise();
  for (const MatchedContour& pair : lastVerified) {
    if (pair.type == 1 && size_t(pair.contourInfoIndexInImg1) < firstImg.m_contourInfos.size()) {
      firstImg.m_contourInfos[pair.contourInfoIndexInImg1].isMatched = false;
    }
  }
  return result;
}

}  // namespace

int FindMatchContours(InfoOfImg& firstImg, InfoOfImg& secondImg, std::vector<cv::Point2f>& matchPoints,
                      int verifyLimit, int& barcodeCornerCount, int& barcodeCenterCount,
                      std::vector<cv::Point>& barcodePoints, bool duplicatesPossible,
                      std::vector<MatchedContour>& matchedContours, bool extraVerification, int mode) {
  MatchableFeatures first(firstImg), second(secondImg);
  const int result = MatchContoursInPlace(firstImg, secondImg, matchPoints, verifyLimit, barcodeCornerCount,
                                          barcodeCenterCount, barcodePoints, duplicatesPossible, matchedContours,
                                          extraVerification, mode);
  first.RestoreInto(firstImg);
  second.RestoreInto(secondImg);
  return result;
}

namespace {

// Direction of a -> b in whole degrees, rounded half away from zero, as a
// line orientation 0..179.
int OrientationDegrees(const cv::Point2f& a, const cv::Point2f& b) {
  double d = std::atan2(double(b.y - a.y), double(b.x - a.x)) * 180.0 / kMatchPi;
  int degrees = static_cast<int>(d > 0 ? d + 0.5 : d - 0.5);
  if (degrees < 0) degrees += 360;
  return degrees % 180;
}

int CornerAngle(const std::vector<cv::Point2f>& p, size_t i) {
  int a = std::abs(OrientationDegrees(p[i], p[i - 1]) - OrientationDegrees(p[i - 1], p[i - 2]));
  return a > 90 ? 180 - a : a;
}

double ClosedPerimeter(const std::vector<cv::Point2f>& p) {
  double sum = 0;
  for (size_t j = 1; j <= p.size(); ++j) sum += cv::norm(p[j % p.size()] - p[j - 1]);
  return sum;
}

}  // namespace

bool GetMatchPointsFromMatchInfo(InfoOfImg& img1, InfoOfImg& img2, std::vector<MatchedContour>& matchedContours) {
  // 1. Points of the contour and corner pairs, with their list positions.
  std::vector<cv::Point2f> p1, p2;
  std::vector<size_t> positions;
  for (size_t i = 0; i < matchedContours.size(); ++i) {
    const MatchedContour& pair = matchedContours[i];
    cv::Point a, b;
    if (pair.type == 3) continue;
    if (!GetFeaturePoint(img1, pair.type, pair.contourInfoIndexInImg1, a) ||
        !GetFeaturePoint(img2, pair.type, pair.contourInfoIndexInImg2, b)) {
      continue;
    }
    p1.emplace_back(float(a.x), float(a.y));
    p2.emplace_back(float(b.x), float(b.y));
    positions.push_back(i);
  }
  QV_ASSERT(p1.size() == p2.size(), "FeatureOperation");
  if (p1.size() <= 3) return true;
  std::vector<size_t> removed;
  auto removePoint = [&](size_t k) {
    removed.push_back(positions[k]);
    p1.erase(p1.begin() + k);
    p2.erase(p2.begin() + k);
    positions.erase(positions.begin() + k);
  };
  // 2. The turn at every point agrees between the frames.
  std::vector<double> includeAngleDiff;
  for (size_t i = 2; i < p1.size();) {
    const int delta = std::abs(CornerAngle(p1, i) - CornerAngle(p2, i));
    includeAngleDiff.push_back(delta);
    if (delta > 5) {
      removePoint(i);
    } else {
      ++i;
    }
  }
  QV_ASSERT(!includeAngleDiff.empty(), "FeatureOperation");
  double meanDiff = 0;
  for (double d : includeAngleDiff) meanDiff += d;
  if (!includeAngleDiff.empty() && float(meanDiff / includeAngleDiff.size()) >= 4.0f) return false;
  // 3. Scale between the frames.
  QV_ASSERT(p1.size() >= 2, "FeatureOperation");
  const double perimeter1 = ClosedPerimeter(p1);
  if (!(perimeter1 > 0)) return false;
  const double s = ClosedPerimeter(p2) / perimeter1;
  // 4. Consecutive steps agree in length.
  for (size_t j = 1; j < p1.size();) {
    const double l1 = cv::norm(p1[j] - p1[j - 1]) * s, l2 = cv::norm(p2[j] - p2[j - 1]);
    if (std::abs(l1 - l2) >= 30 && LargerOverSmaller(l1, l2) > 1.085) {
      removePoint(j);
    } else {
      ++j;
    }
  }
  // 5. Drop the removed pairs, last first.
  std::sort(removed.begin(), removed.end());
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) matchedContours.erase(matchedContours.begin() + *it);
  // 6. Too few points left to judge the spread.
  if (p1.size() < 3) return true;
  // 7. Spread over both frames.
  const int short1 = std::min(img1.FeatureWidth(), img1.FeatureHeight());
  const int t1 = short1 / 10, t2 = std::min(img2.FeatureWidth(), img2.FeatureHeight()) / 10;
  std::vector<cv::Point> q1, q2;
  for (size_t k = 0; k < p1.size(); ++k) {
    q1.push_back(ConvertPoint2fToPoint(p1[k]));
    q2.push_back(ConvertPoint2fToPoint(p2[k]));
  }
  const cv::RotatedRect r1 = CalcMinAreaRectOfContour(q1), r2 = CalcMinAreaRectOfContour(q2);
  if (std::min(r1.size.width, r1.size.height) < t1 || std::min(r2.size.width, r2.size.height) < t2) return false;
  // The matched areas of the two frames lie at most a frame's length apart:
  // the longer side, so that horizontal sweeps of wide frames with little
  // overlap still pass.
  const int reach = std::max(img1.FeatureWidth(), img1.FeatureHeight());
  const cv::Point c1 = ConvertPoint2fToPoint(r1.center), c2 = ConvertPoint2fToPoint(r2.center);
  const double dx = c1.x - c2.x, dy = c1.y - c2.y;
  return !(std::sqrt(dx * dx + dy * dy) > reach);
}

void RemoveDuplicateContourLines(std::vector<QV_ContourLine>& lines1, std::vector<QV_ContourLine>& lines2) {
  auto pass = [&](std::vector<QV_ContourLine>& key) {
    for (size_t i = 0; i < key.size() && i < lines1.size() && i < lines2.size(); ++i) {
      for (size_t j = std::min(lines1.size(), lines2.size()); j-- > i + 1;) {
        if (key[j].Start() == key[i].Start() && key[j].End() == key[i].End()) {
          lines1.erase(lines1.begin() + j);
          lines2.erase(lines2.begin() + j);
        }
      }
    }
  };
  pass(lines1);
  pass(lines2);
}

void CompareMapPoints(const std::vector<std::vector<cv::Point2f>>& pointLists, const std::vector<int>& frameIndexes,
                      const std::vector<int>& barcodeCornerCounts, const std::vector<int>& barcodeCenterCounts,
                      int headCount, int& chosenPosition, int& chosenFrameIndex, std::vector<MapPointsScore>& scores) {
  chosenPosition = -1;
  chosenFrameIndex = -1;
  scores.clear();
  const size_t lists = std::min({pointLists.size(), frameIndexes.size(), barcodeCornerCounts.size(),
                                 barcodeCenterCounts.size()});
  // Lists of fewer than two pairs have no spread to score.
  std::vector<size_t> valid;
  for (size_t i = 0; i < lists; ++i) {
    if (pointLists[i].size() >= 4) valid.push_back(i);
  }
  if (valid.empty()) return;
  // 1. A single list is the choice.
  if (lists == 1) {
    chosenPosition = 0;
    chosenFrameIndex = frameIndexes[0];
    return;
  }
  // 2. Score: pairs and barcode centres count for a list, barcode corners
  // and nearby head frames against it, and spread pairs raise it.
  for (size_t i : valid) {
    const std::vector<cv::Point2f>& list = pointLists[i];
    const int n = int(list.size() / 2);
    std::vector<int64_t> distances;
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) distances.push_back(int64_t(float(cv::norm(list[a] - list[b]))));
    }
    int64_t mean = 0, sigma = 0;
    if (!distances.empty()) {
      int64_t sum = 0;
      for (int64_t d : distances) sum += d;
      mean = sum / int64_t(distances.size());
      int64_t squares = 0;
      for (int64_t d : distances) squares += (d - mean) * (d - mean);
      sigma = int64_t(std::sqrt(double(squares / int64_t(distances.size()))));
    }
    const int q = barcodeCornerCounts[i], r = barcodeCenterCounts[i];
    const int e = int(i) < headCount ? 2 * int(i) : 0;
    const int64_t value = 80 * int64_t(n + r - 2 * q - e) + mean - sigma;
    scores.push_back({int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)), int(i), frameIndexes[i], q + r});
  }
  // 3. Best first.
  std::stable_sort(scores.begin(), scores.end(), [](const MapPointsScore& a, const MapPointsScore& b) {
    if (a.value != b.value) return a.value > b.value;
    if (a.position != b.position) return a.position > b.position;
    if (a.frameIndex != b.frameIndex) return a.frameIndex > b.frameIndex;
    return a.barcodePairs > b.barcodePairs;
  });
  // 4. Seven pairs, else barcodes, else the best score.
  const MapPointsScore* chosen = nullptr;
  for (const MapPointsScore& s : scores) {
    if (pointLists[s.position].size() >= 14) {
      chosen = &s;
      break;
    }
  }
  for (size_t k = 0; !chosen && k < scores.size(); ++k) {
    if (scores[k].barcodePairs != 0) chosen = &scores[k];
  }
  if (!chosen) chosen = &scores.front();
  chosenPosition = chosen->position;
  chosenFrameIndex = chosen->frameIndex;
}

}  // namespace quenvale
