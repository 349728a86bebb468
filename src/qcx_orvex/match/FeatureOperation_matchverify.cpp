// Growing a base pair into a full match: a best-first walk over the first
// frame's candidate features that predicts each one's place in the second
// frame, looks for counterparts there, tests them and accepts the best;
// siblings branch off at the second pair, attempts with too high a mismatch
// score are dropped, and the attempt with most pairs wins.
//
// Feature coordinates throughout, except the template search, which works in
// image pixels (feature coordinates x m_scale).

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "foundation/QVAssert.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FeatureOperation_matchshared.h"
#include "qcx_orvex/match/MatchInfo.h"

namespace quenvale {

namespace {

// An attempt stops after this many features in a row whose window lay in
// the second frame without yielding a pair: its geometry is most likely
// wrong, and the rest of the list would only add cost.
constexpr int kFailedVerificationLimit = 20;

struct VerifySetup {
  InfoOfImg& img1;
  InfoOfImg& img2;
  std::vector<PriorityInfo>& features;
  int w1, h1, w2, h2;
  int base, edgeLimit;
  double scoreLimit, perimeterLimit;
  int matchTimesLimit;
  cv::Point base1, base2;
  int count2;
  int need;
  bool duplicateCodes, templateCheck;
  int mode;
  CutMeasures* cuts;  // the pair's cut pieces, or null
};

// What examining one feature did.
enum class Outcome { kSkipped, kNoPair, kAccepted };

struct Window {
  int yMin = 0, yMax = 0, xMin = 0, xMax = 0;
  bool Contains(const cv::Point& p) const { return p.x > xMin && p.x < xMax && p.y > yMin && p.y < yMax; }
};

bool InsideFrame(const cv::Point& p, int w, int h) { return p.x > 0 && p.x < w && p.y > 0 && p.y < h; }

bool HoldsBarcodePair(const InfoOfImg& img1, const MatchInfo& attempt) {
  for (const MatchedContour& pair : attempt.matchContours) {
    if (pair.type == 1 && img1.m_contourInfos[pair.contourInfoIndexInImg1].isFromBarcode) return true;
  }
  return false;
}

// sumMatchRate over the contour pairs after the base that are not barcodes.
double MeanRateOf(const InfoOfImg& img1, const MatchInfo& attempt) {
  int l = 0;
  for (size_t j = 1; j < attempt.matchContours.size(); ++j) {
    const MatchedContour& pair = attempt.matchContours[j];
    if (pair.type == 1 && !img1.m_contourInfos[pair.contourInfoIndexInImg1].isFromBarcode) ++l;
  }
  return l > 0 ? attempt.sumMatchRate / l : 0.0;
}

double RateThreshold(int perimeter) {
  if (perimeter < 50) return 0.08;
  if (perimeter < 100) return 0.15;
  if (perimeter < 200) return 0.25;
  if (perimeter < 400) return 0.4;
  if (perimeter < 800) return 0.6;
  return 0.9;
}

// The first-frame step from the attempt's last match point to c.
struct Step {
  float len1 = 0;
  int dir1 = 0, turn1 = 0;
  double expected = 0;
};

Step FirstFrameStep(MatchInfo& attempt, const cv::Point& c) {
  Step step;
  QV_LineSegmentEnhanced segment(attempt.matchPointOfImg1.back(), c);
  step.len1 = segment.GetLength();
  step.dir1 = segment.GetAngle() % 180;
  if (!attempt.linesOfImg1.empty()) {
    int d = std::abs(attempt.linesOfImg1.back().GetAngle() % 180 - step.dir1);
    step.turn1 = d > 90 ? 180 - d : d;
  }
  step.expected = step.len1 * attempt.meanScale;
  return step;
}

// Grey pixels of a region: one-channel images are used as they are.
cv::Mat GreyRegion(const QVMatrix& image, const cv::Rect& region) {
  cv::Mat part = image.m_mat(region);
  if (part.channels() == 1) return part;
  cv::Mat grey;
  cv::cvtColor(part, grey, part.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

// Where contour c1 of the first frame is found in the second frame's image
// near the two candidate centres q1, q2; false when the images cannot give
// an answer. Located positions are cached on the contour.
bool LocateTemplate(const VerifySetup& s, ContourInfo& c1, const Window& window, const cv::Point& q1,
                    const cv::Point& q2, cv::Point& located) {
  if (c1.isTemplateLocated) {
    located = c1.locatedCenterInImg2;
    return true;
  }
  const QVMatrix* image1 = s.img1.Image();
  const QVMatrix* image2 = s.img2.Image();
  if (!image1 || !image2 || image1->Empty() || image2->Empty()) return false;
  // Everything below in pixels of the images.
  const int k1 = std::max(1, s.img1.m_scale), k2 = std::max(1, s.img2.m_scale);
  const int cols = std::min(image1->Cols(), image2->Cols()), rows = std::min(image1->Rows(), image2->Rows());
  const int x0w = window.xMin * k2, y0w = window.yMin * k2, x1w = window.xMax * k2, y1w = window.yMax * k2;
  // 2. Margin from the contour's size, bounded by the window.
  const int margin = std::min({static_cast<int>(std::max(15.0, std::sqrt(double(c1.area)) * k1)), 40,
                               static_cast<int>(0.5 * std::min(x1w - x0w, y1w - y0w)) - 1});
  if (margin < 1) return false;
  // 3. Search region in the second frame.
  int x0 = std::max(0, x0w - margin), y0 = std::max(0, y0w - margin);
  const int x1 = std::min(cols - 1, x1w + margin), y1 = std::min(rows - 1, y1w + margin);
  int width = std::abs(x1 - x0) + 1, height = std::abs(y1 - y0) + 1;
  // 4. Template around the contour's centre in the first frame.
  const int cx = c1.center_accurate.x * k1, cy = c1.center_accurate.y * k1;
  const int tx0 = cx - margin > 0 ? cx - margin : 0, ty0 = cy - margin > 0 ? cy - margin : 0;
  const int tx1 = std::min(cx + margin, cols), ty1 = std::min(cy + margin, rows);
  // 5. A large region is narrowed to the two candidates.
  if (width > 200 || height > 200) {
    const cv::Point p1 = q1 * k2, p2 = q2 * k2;
    const int xlo = std::max(0, std::min(p1.x, p2.x) - 50), xhi = std::min(cols - 1, std::max(p1.x, p2.x) + 50);
    const int ylo = std::max(0, std::min(p1.y, p2.y) - 50), yhi = std::min(rows - 1, std::max(p1.y, p2.y) + 50);
    if (yhi - ylo < height) {
      y0 = ylo;
      height = yhi - ylo;
    }
    if (xhi - xlo < width) {
      x0 = xlo;
      width = xhi - xlo;
    }
  }
  // 6. The region holds the template at least once.
  width = std::max(width, tx1 - tx0 + 2);
  height = std::max(height, ty1 - ty0 + 2);
  // 7. Squared-difference search.
  if (!(x0 + width < cols && y0 + height < rows) || tx1 - tx0 + 1 < 1 || ty1 - ty0 + 1 < 1 ||
      tx0 + (tx1 - tx0 + 1) > image1->Cols() || ty0 + (ty1 - ty0 + 1) > image1->Rows()) {
    return false;
  }
  const cv::Mat region = GreyRegion(*image2, cv::Rect(x0, y0, width, height));
  const cv::Mat templ = GreyRegion(*image1, cv::Rect(tx0, ty0, tx1 - tx0 + 1, ty1 - ty0 + 1));
  cv::Mat result;
  cv::matchTemplate(region, templ, result, cv::TM_SQDIFF);
  double minValue = 0;
  cv::Point minLoc;
  cv::minMaxLoc(result, &minValue, nullptr, &minLoc, nullptr);
  const cv::Point pixel(minLoc.x + (tx0 != 0 ? margin : tx1 - margin) + x0,
                        minLoc.y + (ty0 != 0 ? margin : ty1 - margin) + y0);
  located = cv::Point(pixel.x / k2, pixel.y / k2);
  c1.isTemplateLocated = true;
  c1.templateMinValue = minValue;
  c1.locatedCenterInImg2 = located;
  return true;
}

double SquaredDistance(const cv::Point& a, const cv::Point& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

class Verifier {
 public:
  Verifier(VerifySetup& setup, std::vector<MatchInfo>& attempts) : s_(setup), attempts_(attempts) {
    ForgetContourCentres();
    crossings2_.reserve(s_.img2.m_lineCornerInfos.size());
    for (const LineCornerInfo& k2 : s_.img2.m_lineCornerInfos) crossings2_.push_back(k2.crossing);
  }

  // Walks attempt n; true when the search ends with it as the result.
  bool Walk(size_t n);

 private:
  Outcome ExamineContour(size_t n, size_t f, std::vector<cv::Point>& p);
  // Steps of ExamineContour on contour i1 of the first frame.
  // Perimeter, area, moments and centre: the contour's point.
  void PrepareContourPoint(int i1);
  // Rotated rectangle and angle of a contour that is no barcode.
  void PrepareContourShape(int i1);
  // Half sizes of the search window from the contour's bounding box.
  void ContourHalfSizes(int i1, bool barcode1, int pairs, int& hx, int& hy);
  // The contours of the second frame in the window of each scale step
  // (`scaled` the last); true when a barcode was paired, else the contour
  // candidates are in `list`.
  bool ScanScaleSteps(size_t n, int i1, bool barcode1, int area1, int k, const cv::Point& z, int halfX, int halfY,
                      const Step& step, double threshold, std::vector<cv::Point>& p, std::vector<CandidatePair>& list,
                      Window& scaled);
  // Contour i of the second frame is free, lies in the window, fits in size
  // and continues the attempt's polyline.
  bool IsCounterpartCandidate(size_t n, int i1, int i, bool barcode1, int area1, const Window& scaled,
                              const Step& step);
  // Pairs barcode contour i1 with contour i when both hold the same barcode.
  bool PairBarcodes(size_t n, int i1, int i);
  // Two edge contours: the cut of the parts both frames see, a candidate
  // when its distance is below the threshold.
  void CutEdgePair(int i1, int i, int area1, double threshold, std::vector<cv::Point>& p,
                   std::vector<CandidatePair>& list);
  // Accepts the best candidate (a template check between two close ones)
  // and adds siblings for the runners-up.
  Outcome ChooseCounterpart(size_t n, size_t f, std::vector<cv::Point>& p, double threshold, const Window& scaled,
                            std::vector<CandidatePair>& list);
  Outcome ExamineCorner(size_t n, size_t f, std::vector<cv::Point>& p);
  Outcome ExamineLine(size_t n, size_t f, std::vector<cv::Point>& p, bool& again);
  bool PassesPointTests(std::vector<cv::Point>& p, const cv::Point& c) {
    p.push_back(c);
    // Both tests only read the points: the cheap spacing test goes first,
    // and a point too close to another is refused without the straightness
    // test and its directions.
    if (!ArePointsWellSpaced(p, s_.w1, s_.h1) || ArePointsNearlyCollinear(p)) {
      p.pop_back();
      return false;
    }
    return true;
  }
  // The window centre inside the second frame: counts a verification and
  // charges a missing counterpart.
  void CountVerification(size_t n, size_t f, const std::vector<cv::Point>& p, const cv::Point& z) {
    if (!InsideFrame(z, s_.w2, s_.h2)) return;
    ++attempts_[n].verifyNumber;
    verifiedHere_ = true;
    if (int(attempts_[n].matchContours.size()) >= s_.need) ++counter_;
    AddMissingFeaturePenalty(s_.img1, s_.img2, attempts_[n], s_.features[f], s_.base2, p, z, s_.mode);
  }
  // Appends the pair {i1, i2, type}; only contour pairs add their rate to
  // the attempt's rate sum, the others keep their score on the pair.
  void Accept(size_t n, int i1, int i2, int type, double rate) {
    MatchInfo& attempt = attempts_[n];
    MatchedContour pair;
    pair.contourInfoIndexInImg1 = i1;
    pair.contourInfoIndexInImg2 = i2;
    pair.type = type;
    if (type == 1) {
      attempt.sumMatchRate += rate;
    } else {
      pair.score = float(rate);
    }
    attempt.matchContours.push_back(pair);
    attempt.mismatchScore +=
        CalcPairWeight(s_.img1, s_.img2, attempt.matchContours, int(attempt.matchContours.size()) - 1);
  }

  // The centres of the second frame's first count2 contours, side by side
  // for the window scans. A centre counts as known once the descriptor has
  // its centre, perimeter and area (the matching fills them as it goes, and
  // never empties them): a contour whose known centre lies outside a window
  // then fails the window test without a cache filled on the way, and the
  // scan passes it over. All are forgotten after a kept cut, which may
  // put a descriptor elsewhere.
  void ForgetContourCentres() {
    centres2_.assign(size_t(std::max(0, s_.count2)), cv::Point());
    centreKnown2_.assign(centres2_.size(), false);
  }
  bool SurelyOutside(int i, const Window& window) {
    if (!centreKnown2_[size_t(i)]) {
      const ContourInfo& c2 = s_.img2.m_contourInfos[size_t(i)];
      if (c2.center_accurate.x == 0 || c2.perimeter == 0 || c2.area == 0) return false;
      centres2_[size_t(i)] = c2.center_accurate;
      centreKnown2_[size_t(i)] = true;
    }
    return !window.Contains(centres2_[size_t(i)]);
  }

  VerifySetup& s_;
  std::vector<MatchInfo>& attempts_;
  int counter_ = 0;
  bool verifiedHere_ = false;
  std::vector<cv::Point> centres2_;
  std::vector<bool> centreKnown2_;
  // The crossings of the second frame's line corners, which the matching
  // never moves.
  std::vector<cv::Point> crossings2_;
};

bool Verifier::Walk(size_t n) {
  // 1. Marks and working points of this attempt.
  MarkUsedFeatures(s_.img1, s_.img2, attempts_[n]);
  std::vector<cv::Point> p = attempts_[n].pointsOfImg1;
  counter_ = 0;
  int failedVerifications = 0;
  size_t pairsBefore = attempts_[n].matchContours.size();
  for (size_t f = size_t(std::max(0, attempts_[n].nextFeatureIndex)); f < s_.features.size(); ++f) {
    // 2. Stops before each position.
    if (failedVerifications > kFailedVerificationLimit) break;
    if (attempts_[n].matchTimes > s_.matchTimesLimit) break;
    const int k = int(attempts_[n].matchContours.size());
    if (k >= s_.need && counter_ > 10) return true;
    if (size_t(k) > pairsBefore && k > s_.need) counter_ = 0;
    pairsBefore = size_t(k);
    UpdateMatchPolylines(s_.img1, s_.img2, attempts_[n]);
    // 3. The feature by its type.
    verifiedHere_ = false;
    Outcome outcome = Outcome::kSkipped;
    const int type = s_.features[f].type;
    if (type == 1) {
      outcome = ExamineContour(n, f, p);
    } else if (type == 2) {
      outcome = ExamineCorner(n, f, p);
    } else if (type == 3) {
      bool again = false;
      outcome = ExamineLine(n, f, p, again);
      if (again) {
        --f;  // a later non-line feature now stands here
        continue;
      }
    }
    if (outcome == Outcome::kSkipped) continue;
    if (outcome == Outcome::kAccepted) {
      failedVerifications = 0;
    } else if (verifiedHere_) {
      ++failedVerifications;
    }
    // 4. Check.
    MatchInfo& attempt = attempts_[n];
    if (attempt.mismatchScore > s_.scoreLimit && !(!s_.duplicateCodes && HoldsBarcodePair(s_.img1, attempt))) {
      attempt.matchContours.clear();
      return false;
    }
    const int pairs = int(attempt.matchContours.size());
    if ((pairs >= s_.need && counter_ > 10) || pairs > 14) return true;
    if (outcome == Outcome::kNoPair && type != 3) p.pop_back();
  }
  return false;
}

Outcome Verifier::ExamineContour(size_t n, size_t f, std::vector<cv::Point>& p) {
  const int i1 = s_.features[f].index;
  if (i1 < 0 || size_t(i1) >= s_.img1.m_contourInfos.size()) return Outcome::kSkipped;
  // 1, 2. The feature and its point.
  if (s_.img1.m_contourInfos[i1].isInsideOtherContour) return Outcome::kSkipped;
  PrepareContourPoint(i1);
  const cv::Point c = s_.img1.m_contourInfos[i1].center_accurate;
  // 3. Straightness and spacing of the point set.
  if (!PassesPointTests(p, c)) return Outcome::kSkipped;
  // 4, 5. A counterpart is looked for.
  ++attempts_[n].matchTimes;
  const bool barcode1 = s_.img1.m_contourInfos[i1].isFromBarcode;
  const int area1 = s_.img1.m_contourInfos[i1].area;
  if (!barcode1) PrepareContourShape(i1);
  // 6. Rate threshold by size.
  const double threshold = RateThreshold(s_.img1.m_contourInfos[i1].perimeter);
  // 7. Half sizes from the contour's extent.
  const int k = int(attempts_[n].matchContours.size());
  int hx = 0, hy = 0;
  ContourHalfSizes(i1, barcode1, k, hx, hy);
  // 8. Predicted window.
  int window[4];
  PredictSearchWindow(s_.img1, s_.img2, attempts_[n], c, s_.base2, c.x - s_.base1.x, c.y - s_.base1.y, hx, hy, window);
  int halfX = int(0.5 * (window[3] - window[2])), halfY = int(0.5 * (window[1] - window[0]));
  if (s_.mode == 1 && k == 1) {
    halfX = int(halfX * 1.4);
    halfY = int(halfY * 1.4);
  }
  // 9. Outside the second frame.
  if (window[3] < 0 || window[2] > s_.w2 || window[1] < 0 || window[0] > s_.h2) {
    p.pop_back();
    return Outcome::kSkipped;
  }
  // 10. Window centre.
  const cv::Point z(int(0.5 * (window[2] + window[3])), int(0.5 * (window[0] + window[1])));
  CountVerification(n, f, p, z);
  // 11. The first-frame step.
  QV_ASSERT(!attempts_[n].matchPointOfImg1.empty(), "FeatureOperation");
  if (attempts_[n].matchPointOfImg1.empty()) return Outcome::kNoPair;
  const Step step = FirstFrameStep(attempts_[n], c);
  // 12. Scale steps.
  std::vector<CandidatePair> list;
  Window scaled;
  if (ScanScaleSteps(n, i1, barcode1, area1, k, z, halfX, halfY, step, threshold, p, list, scaled))
    return Outcome::kAccepted;
  if (barcode1 || list.empty()) return Outcome::kNoPair;
  // 13, 14. Choice among the counterparts, siblings for the runners-up.
  return ChooseCounterpart(n, f, p, threshold, scaled, list);
}

void Verifier::PrepareContourPoint(int i1) {
  ContourInfo& c1 = s_.img1.m_contourInfos[i1];
  EnsurePerimeterAndArea(s_.img1, c1);
  if (!c1.isFromBarcode) {
    EnsureContourMoments(GetContourPoints(s_.img1, c1), c1);
    CalcContourCenterAccurate(GetContourPoints(s_.img1, c1), c1);
  }
}

void Verifier::PrepareContourShape(int i1) {
  ContourInfo& c1 = s_.img1.m_contourInfos[i1];
  EnsureOrderedRotatedRect(s_.img1, c1);
  QV_ASSERT(c1.contourID != kBarcodeContourID, "FeatureOperation");
  if (c1.contourID != kCutContourID) CalcContourAngle(GetContourPoints(s_.img1, c1), c1);
}

void Verifier::ContourHalfSizes(int i1, bool barcode1, int pairs, int& hx, int& hy) {
  int box[4];
  {
    ContourInfo& c1 = s_.img1.m_contourInfos[i1];
    if (barcode1) {
      float corners[8];
      for (int k = 0; k < 4; ++k) {
        corners[2 * k] = float(c1.corners[k].x);
        corners[2 * k + 1] = float(c1.corners[k].y);
      }
      std::vector<float> b;
      GetBoundingBoxOfCorners(corners, b);
      for (int k = 0; k < 4; ++k) c1.boundingBox[k] = int(b[k]);
    } else if (c1.boundingBox[0] == 0) {
      GetBoundingBoxOfContour(GetContourPoints(s_.img1, c1), c1.boundingBox);
    }
    std::copy(c1.boundingBox, c1.boundingBox + 4, box);
  }
  hx = std::clamp(box[1] - box[0], s_.base, 2 * s_.base), hy = std::clamp(box[3] - box[2], s_.base, 2 * s_.base);
  if (pairs > 2) {
    hx = int(0.9 * hx);
    hy = int(0.9 * hy);
  }
}

bool Verifier::ScanScaleSteps(size_t n, int i1, bool barcode1, int area1, int k, const cv::Point& z, int halfX,
                              int halfY, const Step& step, double threshold, std::vector<cv::Point>& p,
                              std::vector<CandidatePair>& list, Window& scaled) {
  for (int scaleStep = 0; scaleStep < 3; ++scaleStep) {
    float scale = 1.0f;
    CalcScaledSearchWindow(z, s_.base2, scaleStep, scale, halfX, halfY, scaled.yMin, scaled.yMax, scaled.xMin,
                           scaled.xMax);
    // Every contour of the second frame is looked at, for each scale step:
    // the caches of its perimeter, area and centre are filled only where
    // they are not yet, and codes are compared only where both are in one.
    for (int i = 0; i < s_.count2; ++i) {
      if (!IsCounterpartCandidate(n, i1, i, barcode1, area1, scaled, step)) continue;
      ContourInfo& c2 = s_.img2.m_contourInfos[i];
      const ContourInfo& c1 = s_.img1.m_contourInfos[i1];
      if (barcode1) {
        if (PairBarcodes(n, i1, i)) return true;
        continue;
      }
      if (c2.isFromBarcode) continue;
      const bool edge = (c1.isEdgeContour && !c1.isCutContour) || (c2.isEdgeContour && !c2.isCutContour);
      if (edge && c1.perimeter > s_.edgeLimit && c2.perimeter > s_.edgeLimit) {
        CutEdgePair(i1, i, area1, threshold, p, list);
        continue;
      }
      if (IsSimilarContour(s_.img1, s_.img2, s_.img1.m_contourInfos[i1], s_.img2.m_contourInfos[i])) {
        ContourInfo& similar = s_.img2.m_contourInfos[i];
        EnsureContourMoments(GetContourPoints(s_.img2, similar), similar);
        list.push_back({CalcShapeDistance(s_.img1.m_contourInfos[i1].huMoments, similar.huMoments, 1), i, i1});
      }
    }
    if (k > 1 || !list.empty()) break;
  }
  return false;
}

bool Verifier::IsCounterpartCandidate(size_t n, int i1, int i, bool barcode1, int area1, const Window& scaled,
                                      const Step& step) {
  if (SurelyOutside(i, scaled)) return false;
  ContourInfo& c2 = s_.img2.m_contourInfos[i];
  if (c2.isInsideOtherContour || c2.isMatched) return false;
  const ContourInfo& c1 = s_.img1.m_contourInfos[i1];
  if (c1.isInQRCode && c2.isInQRCode && AreDifferentQrCodes(s_.img1, c1, s_.img2, c2)) return false;
  if (!barcode1 && !c2.isFromBarcode) {
    if (c2.perimeter == 0 || c2.area == 0) EnsurePerimeterAndArea(s_.img2, c2);
    const double pr = LargerOverSmaller(c1.perimeter, c2.perimeter);
    const double limit = LargerOverSmaller(area1, c2.area) < 1.2 ? s_.perimeterLimit + 0.4 : s_.perimeterLimit;
    if (pr > limit) return false;
    if (c2.center_accurate.x == 0) CalcContourCenterAccurate(GetContourPoints(s_.img2, c2), c2);
  }
  if (!scaled.Contains(c2.center_accurate)) return false;
  return CheckPolylineStep(attempts_[n], c2.center_accurate, step.len1, step.dir1, step.turn1, step.expected,
                           s_.mode);
}

bool Verifier::PairBarcodes(size_t n, int i1, int i) {
  // Barcodes pair by identity: the first fitting one is taken.
  ContourInfo& c2 = s_.img2.m_contourInfos[i];
  const ContourInfo& c1 = s_.img1.m_contourInfos[i1];
  bool strong = false;
  if (!c2.isFromBarcode || !IsSameBarcodeOfContours(s_.img1, c1, s_.img2, c2) ||
      !IsSimilarBarcodeShapeOfContours(s_.img1, c1, s_.img2, c2, strong, s_.mode)) {
    return false;
  }
  s_.img1.m_contourInfos[i1].isStrongShape = strong;
  c2.isStrongShape = strong;
  c2.isMatched = true;
  Accept(n, i1, i, 1, 0.0);
  MarkContoursInsideMatchedPair(s_.img1, i1, s_.img2, i);
  return true;
}

void Verifier::CutEdgePair(int i1, int i, int area1, double threshold, std::vector<cv::Point>& p,
                           std::vector<CandidatePair>& list) {
  // Both edges of the same object: compare the parts both frames see.
  if (LargerOverSmaller(area1, s_.img2.m_contourInfos[i].area) > 2) return;
  const double r = CutEdgeContoursInner(s_.img1, i1, s_.img2, i, threshold, s_.cuts);
  // Only a cut kept (a distance below the threshold) changes descriptors.
  if (!(r < 0 || r >= threshold)) ForgetContourCentres();
  if (r > 0 && r < threshold) {
    const int last1 = int(s_.img1.m_contourInfos.size()) - 1, last2 = int(s_.img2.m_contourInfos.size()) - 1;
    cv::Point cut;
    GetFeaturePoint(s_.img1, 1, last1, cut);
    p.back() = cut;
    s_.img2.m_contourInfos[i].isMatched = true;
    s_.img2.m_contourInfos[last2].isMatched = true;
    list.push_back({r, last2, last1});
  }
}

Outcome Verifier::ChooseCounterpart(size_t n, size_t f, std::vector<cv::Point>& p, double threshold,
                                    const Window& scaled, std::vector<CandidatePair>& list) {
  // 13. Choice among the counterparts.
  std::stable_sort(list.begin(), list.end(), ComparePriorityAscending<CandidatePair>);
  if (!(list[0].rate < threshold)) return Outcome::kNoPair;
  size_t chosen = 0;
  if (s_.templateCheck && list.size() >= 2 && list[1].rate < 1.5 * threshold) {
    const cv::Point q1 = s_.img2.m_contourInfos[list[0].indexInImg2].center_accurate;
    const cv::Point q2 = s_.img2.m_contourInfos[list[1].indexInImg2].center_accurate;
    cv::Point located;
    if (SquaredDistance(q1, q2) > 50 &&
        LocateTemplate(s_, s_.img1.m_contourInfos[list[0].indexInImg1], scaled, q1, q2, located) &&
        SquaredDistance(q1, located) > SquaredDistance(q2, located)) {
      chosen = 1;
    }
  }
  // The chosen entry first: the alternatives below are all the others.
  std::swap(list[0], list[chosen]);
  s_.img2.m_contourInfos[list[0].indexInImg2].isMatched = true;
  Accept(n, list[0].indexInImg1, list[0].indexInImg2, 1, list[0].rate);
  // 14. Siblings for the runners-up of the first attempt's second pair.
  if (n == 0 && attempts_[0].matchContours.size() == 2 && list.size() > 1) {
    for (size_t j = 1; j < list.size(); ++j) {
      if (!(list[j].rate < threshold)) continue;
      MatchedContour scratch;
      AddAlternativeCandidate(s_.img1, s_.img2, list, {}, p, attempts_, scratch, 0, int(f), int(j), 1);
    }
  }
  return Outcome::kAccepted;
}

Outcome Verifier::ExamineCorner(size_t n, size_t f, std::vector<cv::Point>& p) {
  const int i1 = s_.features[f].index;
  if (i1 < 0 || size_t(i1) >= s_.img1.m_lineCornerInfos.size()) return Outcome::kSkipped;
  const LineCornerInfo& k1 = s_.img1.m_lineCornerInfos[i1];
  // 1. Straightness and spacing.
  const cv::Point c = k1.crossing;
  if (!PassesPointTests(p, c)) return Outcome::kSkipped;
  // 2. Window of the corner.
  ++attempts_[n].matchTimes;
  const int k = int(attempts_[n].matchContours.size());
  const int h = k > 2 ? int(0.9 * s_.base) : s_.base;
  int window[4];
  PredictSearchWindow(s_.img1, s_.img2, attempts_[n], c, s_.base2, c.x - s_.base1.x, c.y - s_.base1.y, h, h, window);
  const int halfX = (window[3] - window[2]) / 2, halfY = (window[1] - window[0]) / 2;
  // 3. Outside the second frame.
  if (window[3] < 0 || window[2] > s_.w2 || window[1] < 0 || window[0] > s_.h2) {
    p.pop_back();
    return Outcome::kSkipped;
  }
  // 4, 5. Step and verification.
  QV_ASSERT(!attempts_[n].matchPointOfImg1.empty(), "FeatureOperation");
  if (attempts_[n].matchPointOfImg1.empty()) return Outcome::kNoPair;
  const Step step = FirstFrameStep(attempts_[n], c);
  const cv::Point z((window[2] + window[3]) / 2, (window[0] + window[1]) / 2);
  CountVerification(n, f, p, z);
  // 6. Counterparts over the scale steps.
  std::vector<CandidatePair> list;
  for (int scaleStep = 0; scaleStep < 3; ++scaleStep) {
    float scale = 1.0f;
    Window scaled;
    CalcScaledSearchWindow(z, s_.base2, scaleStep, scale, halfX, halfY, scaled.yMin, scaled.yMax, scaled.xMin,
                           scaled.xMax);
    for (size_t i = 0; i < s_.img2.m_lineCornerInfos.size(); ++i) {
      if (!scaled.Contains(crossings2_[i])) continue;
      const LineCornerInfo& k2 = s_.img2.m_lineCornerInfos[i];
      if (k2.isMatched) continue;
      if (!CheckPolylineStep(attempts_[n], k2.crossing, step.len1, step.dir1, step.turn1, step.expected, s_.mode)) {
        continue;
      }
      double score = 0;
      if (CheckLineCornerPair(s_.img1, s_.img2, attempts_[n], s_.img1.m_lineCornerInfos[i1], k2, score)) {
        list.push_back({score, int(i), i1});
      }
    }
    if (k > 1 || !list.empty()) break;
  }
  if (list.empty()) return Outcome::kNoPair;
  // 7. The best counterpart, with the lines of both corners.
  std::stable_sort(list.begin(), list.end(), ComparePriorityAscending<CandidatePair>);
  LineCornerInfo& k2 = s_.img2.m_lineCornerInfos[list[0].indexInImg2];
  k2.isMatched = true;
  auto markLine = [](InfoOfImg& info, int index) {
    if (index >= 0 && size_t(index) < info.m_lineInfos.size()) info.m_lineInfos[index].isMatched = true;
  };
  markLine(s_.img2, k2.sideA.lineInfoIndex);
  markLine(s_.img2, k2.sideB.lineInfoIndex);
  markLine(s_.img1, s_.img1.m_lineCornerInfos[i1].sideA.lineInfoIndex);
  markLine(s_.img1, s_.img1.m_lineCornerInfos[i1].sideB.lineInfoIndex);
  Accept(n, i1, list[0].indexInImg2, 2, list[0].rate);
  // 8. Siblings for the other corners.
  if (n == 0 && attempts_[0].matchContours.size() == 2 && list.size() >= 2) {
    for (size_t j = 1; j < list.size(); ++j) {
      MatchedContour scratch;
      AddAlternativeCandidate(s_.img1, s_.img2, {}, list, p, attempts_, scratch, 0, int(f), int(j), 2);
    }
  }
  return Outcome::kAccepted;
}

Outcome Verifier::ExamineLine(size_t n, size_t f, std::vector<cv::Point>& p, bool& again) {
  // 1. On a base pair alone a line has nothing to be measured against:
  // bring the next feature that is not a line forward.
  if (attempts_[n].matchContours.size() == 1) {
    for (size_t g = f + 1; g < s_.features.size(); ++g) {
      if (s_.features[g].type != 3) {
        std::swap(s_.features[f], s_.features[g]);
        again = true;
        break;
      }
    }
    return Outcome::kSkipped;
  }
  const int i1 = s_.features[f].index;
  if (i1 < 0 || size_t(i1) >= s_.img1.m_lineInfos.size() || s_.img1.m_lineInfos[i1].isMatched) {
    return Outcome::kSkipped;
  }
  // 2. Counting and the missing-line penalty.
  if (int(attempts_[n].matchContours.size()) >= s_.need) ++counter_;
  AddMissingFeaturePenalty(s_.img1, s_.img2, attempts_[n], s_.features[f], s_.base2, p, cv::Point(0, 0), s_.mode);
  // 3. The foot of the base point on the line joins the point tests.
  if (p.empty() || !s_.img1.m_lineSegments) return Outcome::kSkipped;
  const LineInfo l1 = s_.img1.m_lineInfos[i1];
  if (l1.lineIndex < 0 || size_t(l1.lineIndex) >= s_.img1.m_lineSegments->size()) return Outcome::kSkipped;
  QV_LineSegmentEnhanced segment = (*s_.img1.m_lineSegments)[l1.lineIndex];
  const cv::Point foot = GetFootOfPerpendicular(p.front(), segment);
  if (!PassesPointTests(p, foot)) return Outcome::kSkipped;
  p.pop_back();
  // 4. Every unused second-frame line.
  std::vector<CandidatePair> list;
  for (size_t i = 0; i < s_.img2.m_lineInfos.size(); ++i) {
    const LineInfo l2 = s_.img2.m_lineInfos[i];
    double score = 0;
    if (!l2.isMatched && CheckLinePair(s_.img1, s_.img2, attempts_[n], l1, l2, score)) list.push_back({score, int(i), i1});
  }
  if (list.empty()) return Outcome::kNoPair;
  // 5. The best one.
  std::stable_sort(list.begin(), list.end(), ComparePriorityAscending<CandidatePair>);
  s_.img2.m_lineInfos[list[0].indexInImg2].isMatched = true;
  Accept(n, i1, list[0].indexInImg2, 3, list[0].rate);
  p.push_back(foot);
  return Outcome::kAccepted;
}

}  // namespace

int VerifyContour(MatchInfo& matchInfo, std::vector<PriorityInfo>& candidateFeatures, InfoOfImg& img1, InfoOfImg& img2,
                  int matchedPairNeedToFind, int& verifyNumberOut, int& matchTimesOut, double& meanRateOut,
                  bool duplicateCodes, bool templateCheck, int mode, CutMeasures* cuts) {
  verifyNumberOut = 0;
  matchTimesOut = 0;
  meanRateOut = 0.0;
  // 1. Nothing to grow.
  if (matchInfo.matchContours.empty()) return -1;
  // 2. Working values.
  const int w1 = img1.FeatureWidth(), h1 = img1.FeatureHeight();
  int base = std::max(25, std::min(w1, h1) >> 5);
  const int edgeLimit = 2 * base;
  if (mode == 1) base += 10;
  VerifySetup setup{img1,
                    img2,
                    candidateFeatures,
                    w1,
                    h1,
                    img2.FeatureWidth(),
                    img2.FeatureHeight(),
                    base,
                    edgeLimit,
                    mode == 1 ? 4.0 : 2.4,
                    mode == 1 ? 1.9 : 1.5,
                    static_cast<int>(std::max(100.0, 0.2 * double(img1.m_lineCornerInfos.size() +
                                                                  img1.m_contourInfos.size()))),
                    {},
                    {},
                    int(img2.m_contourInfos.size()),
                    matchedPairNeedToFind,
                    duplicateCodes,
                    templateCheck,
                    mode,
                    cuts};
  std::vector<cv::Point> points;
  GetBasePointsOfMatch(matchInfo, img1, img2, points, setup.base1, setup.base2);
  // 3. The first attempt holds the input pairs.
  std::vector<MatchInfo> attempts(1);
  attempts[0].matchContours = matchInfo.matchContours;
  attempts[0].nextFeatureIndex = 0;
  attempts[0].pointsOfImg1 = points;
  attempts[0].mismatchScore = CalcPairWeight(img1, img2, attempts[0].matchContours, 0);
  Verifier verifier(setup, attempts);
  auto finish = [&](const MatchInfo& result) {
    matchInfo.matchContours = result.matchContours;
    matchTimesOut = result.matchTimes;
    verifyNumberOut = result.verifyNumber;
    meanRateOut = MeanRateOf(img1, result);
    return int(result.matchContours.size()) >= matchedPairNeedToFind ? 1 : -1;
  };
  for (size_t n = 0; n < attempts.size(); ++n) {
    if (verifier.Walk(n)) return finish(attempts[n]) == 1 ? 1 : -1;
  }
  // End: most pairs, ties to the lower non-zero mean rate.
  for (MatchInfo& attempt : attempts) {
    if (attempt.matchContours.size() > 1) attempt.meanMatchRate = MeanRateOf(img1, attempt);
  }
  size_t best = 0;
  for (size_t n = 1; n < attempts.size(); ++n) {
    const size_t pairs = attempts[n].matchContours.size(), bestPairs = attempts[best].matchContours.size();
    if (pairs > bestPairs || (pairs == bestPairs && attempts[n].meanMatchRate != 0 &&
                              attempts[n].meanMatchRate < attempts[best].meanMatchRate)) {
      best = n;
    }
  }
  return finish(attempts[best]);
}

}  // namespace quenvale
