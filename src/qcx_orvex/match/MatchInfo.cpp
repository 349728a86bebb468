// Operations that keep one match attempt of a frame pair consistent: base
// points, pair angles, pair weights, used-feature marks, polylines and
// sibling attempts.

#include "qcx_orvex/match/MatchInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "foundation/QVAssert.h"
#include "qcx_orvex/features/FeatureOperation.h"

namespace quenvale {

namespace {

constexpr double kPi = 3.141592653;

// The sign is tested before the cast, since a negative index turned into size_t would become a
// huge value. An index of -1 is therefore simply out of range, as is any index into an empty list.
bool InRange(size_t size, int index) { return index >= 0 && static_cast<size_t>(index) < size; }

// Direction from a to b in degrees, [0, 360).
double DirectionDegrees(const cv::Point& a, const cv::Point& b) {
  // atan2 yields -180 to 180, so negative results are lifted by a full turn: from (0, 0) to (0,
  // -5) it gives -90, returned as 270. Two equal points give 0.
  double angle = std::atan2(static_cast<double>(b.y - a.y), static_cast<double>(b.x - a.x)) * 180.0 / kPi;
  if (angle < 0) angle += 360.0;
  return angle;
}

float Distance(const cv::Point& a, const cv::Point& b) {
  // Held as doubles so that the squares below cannot overflow an int.
  const double dx = a.x - b.x, dy = a.y - b.y;
  return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Weight of a corner or line pair from the two features' sizes.
double SizeWeight(float sizeA, float sizeB, int minSide) {
  // With a shorter side of 1000 the denominator is 800; sizes 300 and 500 sum to 800, half of that
  // is 400, and the weight is -0.5. Larger features thus give a more negative weight. A side of
  // zero has no usable denominator and yields 0.
  const float denominator = static_cast<float>(minSide * 0.8);
  if (!(denominator > 0.0f)) return 0.0;
  const double sum = std::trunc(static_cast<double>(sizeA + sizeB));
  return -static_cast<double>(static_cast<float>(sum * 0.5 / denominator));
}

}  // namespace

// Yields a point for contours (type 1) and corners (type 2) only. Lines and indices out of range
// return false and leave `point` as the caller passed it. The frame is not const because a
// contour's centre may be computed here and kept on it.
bool GetFeaturePoint(InfoOfImg& info, int type, int index, cv::Point& point) {
  if (type == 1) {
    if (!InRange(info.m_contourInfos.size(), index)) return false;
    ContourInfo& contour = info.m_contourInfos[index];
    // An x of 0 stands for a centre not computed yet. Barcode contours are left out of this: their
    // stored centre is returned as it is, so it has to be filled in beforehand, as
    // GetBasePointsOfMatch does for the second frame.
    if (contour.center_accurate.x == 0 && !contour.isFromBarcode) {
      CalcContourCenterAccurate(GetContourPoints(info, contour), contour);
    }
    point = contour.center_accurate;
    return true;
  }
  if (type == 2) {
    if (!InRange(info.m_lineCornerInfos.size(), index)) return false;
    point = info.m_lineCornerInfos[index].crossing;
    return true;
  }
  return false;
}

// Points are appended to `points1` without clearing it, so a list that already holds points keeps
// its first one as `base1`. An output for which no point is found keeps the caller's value.
void GetBasePointsOfMatch(const MatchInfo& matchInfo, InfoOfImg& img1, InfoOfImg& img2,
                          std::vector<cv::Point>& points1, cv::Point& base1, cv::Point& base2) {
  // 1. First-frame points of the contour and corner pairs.
  for (const MatchedContour& pair : matchInfo.matchContours) {
    cv::Point p;
    // Line pairs have no point here, so positions in `points1` need not match positions in
    // matchContours.
    if (GetFeaturePoint(img1, pair.type, pair.contourInfoIndexInImg1, p)) points1.push_back(p);
  }
  // 2. The first of them is the first frame's base point.
  if (!points1.empty()) base1 = points1.front();
  if (matchInfo.matchContours.empty()) return;
  // 3. The second frame's base point; a barcode entry's centre is its corner
  // mean.
  const MatchedContour& base = matchInfo.matchContours.front();
  if (base.type == 1 && InRange(img2.m_contourInfos.size(), base.contourInfoIndexInImg2)) {
    ContourInfo& contour = img2.m_contourInfos[base.contourInfoIndexInImg2];
    // This has to come before GetFeaturePoint below, which hands out a barcode's stored centre
    // without computing it. The factor 0.25 relies on four corners; x values 10, 50, 52 and 11 sum
    // to 123 and give 30.75, cut to 30.
    if (contour.isFromBarcode) {
      double sx = 0, sy = 0;
      for (const cv::Point& c : contour.corners) {
        sx += c.x;
        sy += c.y;
      }
      contour.center_accurate = cv::Point(static_cast<int>(sx * 0.25), static_cast<int>(sy * 0.25));
      contour.center_rough = contour.center_accurate;
    }
    GetFeaturePoint(img2, 1, base.contourInfoIndexInImg2, base2);
  } else if (base.type == 2) {
    GetFeaturePoint(img2, 2, base.contourInfoIndexInImg2, base2);
  }
}

// Fills the directions and distance ratios that PredictDirection and MeanDistanceRatio average
// later. Slot 0 is not written, as the base has no direction to itself. Slots already filled are
// skipped, so a repeated call only measures new pairs; the values hold only while the first pair
// stays the same.
void CalcPairAnglesFromBase(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo) {
  const std::vector<MatchedContour>& pairs = matchInfo.matchContours;
  if (pairs.empty()) return;
  cv::Point b1, b2;
  if (!GetFeaturePoint(img1, pairs[0].type, pairs[0].contourInfoIndexInImg1, b1) ||
      !GetFeaturePoint(img2, pairs[0].type, pairs[0].contourInfoIndexInImg2, b2)) {
    return;
  }
  // Pairs beyond kMaxMatchPairs get no angles or ratio; PredictDirection stops at the same bound.
  const size_t count = std::min(pairs.size(), static_cast<size_t>(kMaxMatchPairs));
  for (size_t j = 1; j < count; ++j) {
    if (pairs[j].type == 3 || matchInfo.anglesInImg1[j] != kUnknownPairAngle) continue;
    cv::Point p1, p2;
    if (!GetFeaturePoint(img1, pairs[j].type, pairs[j].contourInfoIndexInImg1, p1) ||
        !GetFeaturePoint(img2, pairs[j].type, pairs[j].contourInfoIndexInImg2, p2)) {
      continue;
    }
    // Both angles are written together, after both points are known, so a known first-frame angle
    // implies a usable second-frame one. PredictDirection tests only the first.
    matchInfo.anglesInImg1[j] = DirectionDegrees(b1, p1);
    matchInfo.anglesInImg2[j] = DirectionDegrees(b2, p2);
    // A pair on the base point has no distance to compare: its ratio stays
    // "not computed" rather than infinite.
    const float d1 = Distance(p1, b1), d2 = Distance(p2, b2);
    // MeanDistanceRatio leaves out ratios below 0.01, so the zero does not pull the mean down.
    // Distances of 200 and 220 give 1.1.
    matchInfo.distanceRatios[j] = d1 > 0.0f ? static_cast<double>(d2) / d1 : 0.0;
  }
}

// The weight is added to mismatchScore, which missing features raise, so matching a large feature
// lowers the score. It depends on this one pair and the frames, not on the other pairs, which lets
// AddAlternativeCandidate take a single pair's share out again.
double CalcPairWeight(const InfoOfImg& img1, const InfoOfImg& img2, const std::vector<MatchedContour>& matchContours,
                      int matchIndex) {
  QV_ASSERT(!matchContours.empty(), "FeatureOperation");
  QV_ASSERT(matchIndex >= 0, "FeatureOperation");
  if (!InRange(matchContours.size(), matchIndex)) return 0.0;
  // A scale below 1 counts as 1, which also keeps the divisions below from dividing by zero.
  const int scale = img1.m_scale < 1 ? 1 : img1.m_scale;
  const int w = img1.m_width / scale, h = img1.m_height / scale;
  const MatchedContour& pair = matchContours[matchIndex];
  const int i1 = pair.contourInfoIndexInImg1, i2 = pair.contourInfoIndexInImg2;
  if (pair.type == 1) {
    if (!InRange(img1.m_contourInfos.size(), i1)) return 0.0;
    const ContourInfo& contour = img1.m_contourInfos[i1];
    if (contour.isFromBarcode) return static_cast<double>(-0.8f);
    // Perimeter relative to a 32nd of the frame area.
    const int64_t divisor = std::max<int64_t>((int64_t(w) * h) / 32, 1);
    return -static_cast<double>(static_cast<float>(contour.perimeter) / static_cast<float>(divisor));
  }
  if (pair.type == 2) {
    if (!InRange(img1.m_lineCornerInfos.size(), i1) || !InRange(img2.m_lineCornerInfos.size(), i2)) return 0.0;
    return SizeWeight(img1.m_lineCornerInfos[i1].size, img2.m_lineCornerInfos[i2].size, std::min(w, h));
  }
  if (!InRange(img1.m_lineInfos.size(), i1) || !InRange(img2.m_lineInfos.size(), i2)) return 0.0;
  return SizeWeight(img1.m_lineInfos[i1].length, img2.m_lineInfos[i2].length, std::min(w, h));
}

// The marks live on the frames, which all attempts share, so they describe only the attempt passed
// last. Call this again before reading them for another attempt.
void MarkUsedFeatures(InfoOfImg& img1, InfoOfImg& img2, const MatchInfo& matchInfo) {
  // 1. Clear the marks of both frames (the first frame's corners keep
  // theirs).
  for (InfoOfImg* info : {&img1, &img2}) {
    for (LineInfo& line : info->m_lineInfos) line.isMatched = false;
    for (ContourInfo& contour : info->m_contourInfos) {
      contour.isMatched = false;
      // CollectCandidateFeatures passes over first-frame contours with this mark, and
      // CandidateFeatureList collects anew when it changes.
      contour.isInsideOtherContour = false;
    }
  }
  for (LineCornerInfo& corner : img2.m_lineCornerInfos) corner.isMatched = false;

  // 2. Set them for the attempt's pairs.
  auto markLine = [](InfoOfImg& info, int index) {
    if (InRange(info.m_lineInfos.size(), index)) info.m_lineInfos[index].isMatched = true;
  };
  for (const MatchedContour& pair : matchInfo.matchContours) {
    const int i1 = pair.contourInfoIndexInImg1, i2 = pair.contourInfoIndexInImg2;
    if (pair.type == 1) {
      // Both indices are checked before either mark is set, so a contour or corner pair is marked
      // in both frames or in neither.
      if (!InRange(img1.m_contourInfos.size(), i1) || !InRange(img2.m_contourInfos.size(), i2)) continue;
      img1.m_contourInfos[i1].isMatched = true;
      img2.m_contourInfos[i2].isMatched = true;
      if (img2.m_contourInfos[i2].isFromBarcode) MarkContoursInsideMatchedPair(img1, i1, img2, i2);
    } else if (pair.type == 2) {
      if (!InRange(img1.m_lineCornerInfos.size(), i1) || !InRange(img2.m_lineCornerInfos.size(), i2)) continue;
      for (auto [info, index] : {std::pair<InfoOfImg*, int>{&img1, i1}, std::pair<InfoOfImg*, int>{&img2, i2}}) {
        LineCornerInfo& corner = info->m_lineCornerInfos[index];
        corner.isMatched = true;
        // A matched corner uses up its two side lines as well; a side without a valid line index
        // is ignored by markLine.
        markLine(*info, corner.sideA.lineInfoIndex);
        markLine(*info, corner.sideB.lineInfoIndex);
      }
    } else {
      markLine(img1, i1);
      markLine(img2, i2);
    }
  }
}

// Works incrementally: the number of stored points tells how many contour and corner pairs were
// handled before. Stored points are not measured again, so a pair replaced in place would keep its
// old points.
void UpdateMatchPolylines(InfoOfImg& img1, InfoOfImg& img2, MatchInfo& matchInfo) {
  // 1. Points of pairs added since the last call.
  size_t pointPairs = 0;
  for (const MatchedContour& pair : matchInfo.matchContours) {
    if (pair.type != 1 && pair.type != 2) continue;
    ++pointPairs;
    if (pointPairs <= matchInfo.matchPointOfImg1.size()) continue;
    cv::Point p1, p2;
    const bool has1 = GetFeaturePoint(img1, pair.type, pair.contourInfoIndexInImg1, p1);
    const bool has2 = GetFeaturePoint(img2, pair.type, pair.contourInfoIndexInImg2, p2);
    if (!has1 || !has2) {
      --pointPairs;  // a pair naming no feature adds no point to either list
      continue;
    }
    matchInfo.matchPointOfImg1.push_back(p1);
    matchInfo.matchPointOfImg2.push_back(p2);
  }
  // 2. Segments joining consecutive points.
  const size_t n = matchInfo.matchPointOfImg1.size();
  // With four points and two stored segments, only the one from point 2 to point 3 is added.
  // Writing the bound as s + 1 < n avoids the unsigned wrap of n - 1 when there are no points.
  for (size_t s = matchInfo.linesOfImg1.size(); s + 1 < n; ++s) {
    matchInfo.linesOfImg1.emplace_back(matchInfo.matchPointOfImg1[s], matchInfo.matchPointOfImg1[s + 1]);
    matchInfo.linesOfImg2.emplace_back(matchInfo.matchPointOfImg2[s], matchInfo.matchPointOfImg2[s + 1]);
  }
  QV_ASSERT(matchInfo.linesOfImg1.size() == matchInfo.linesOfImg2.size(), "FeatureOperation");
}

// Branches off a sibling of the source attempt whose last pair is exchanged for another entry of
// the candidate list. For contours the rate taken out is that of the list's first entry, so the
// source's last pair must have come from there.
void AddAlternativeCandidate(const InfoOfImg& img1, const InfoOfImg& img2,
                             const std::vector<CandidatePair>& contourCandidates,
                             const std::vector<CandidatePair>& cornerCandidates, std::vector<cv::Point> points1,
                             std::vector<MatchInfo>& candidateMatchs, MatchedContour& pair, int sourceIndex,
                             int position, int alternative, int type) {
  const std::vector<CandidatePair>& list = type == 1 ? contourCandidates : cornerCandidates;
  // A valid `alternative` also means the list is not empty, which list.front() below relies on.
  if (!InRange(candidateMatchs.size(), sourceIndex) || !InRange(list.size(), alternative)) return;
  // 1. A new attempt continuing after `position`.
  MatchInfo attempt;
  {
    const MatchInfo& source = candidateMatchs[sourceIndex];
    // Pair angles, distance ratios and polylines are not copied, since they would still describe
    // the replaced pair.
    attempt.nextFeatureIndex = position + 1;
    attempt.pointsOfImg1 = std::move(points1);
    attempt.matchTimes = source.matchTimes;
    attempt.verifyNumber = source.verifyNumber;
    // 2. The contour rates carry over with the replaced pair's rate swapped.
    if (type == 1) attempt.sumMatchRate = source.sumMatchRate - list.front().rate + list[alternative].rate;
    // 3. The source's pairs without the last one.
    attempt.matchContours = source.matchContours;
    attempt.mismatchScore = source.mismatchScore;
  }
  if (!attempt.matchContours.empty()) {
    // The weight must be taken out before pop_back, while the pair can still be looked up. A score
    // of -0.9 whose last pair weighs -0.4 becomes -0.5; an alternative weighing -0.3 then makes it
    // -0.8. Penalties for missing features stay in the score.
    attempt.mismatchScore -= CalcPairWeight(img1, img2, attempt.matchContours,
                                            static_cast<int>(attempt.matchContours.size()) - 1);
    attempt.matchContours.pop_back();
  }
  // 4. The alternative as the new last pair.
  pair.contourInfoIndexInImg1 = list[alternative].indexInImg1;
  pair.contourInfoIndexInImg2 = list[alternative].indexInImg2;
  // Any type other than 1 becomes 2, in line with the choice of list above. `pair` is the caller's
  // own object, which therefore names the alternative after the call.
  pair.type = type == 1 ? 1 : 2;
  attempt.matchContours.push_back(pair);
  attempt.mismatchScore +=
      CalcPairWeight(img1, img2, attempt.matchContours, static_cast<int>(attempt.matchContours.size()) - 1);
  // 5. Appending may reallocate candidateMatchs: the source reference above
  // is not used past this point.
  candidateMatchs.push_back(std::move(attempt));
}

}  // namespace quenvale
