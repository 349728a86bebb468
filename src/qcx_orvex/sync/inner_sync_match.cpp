// Synchronous frame addition and matching (MaxThreadNumber 1): every append
// decodes its frame on the caller's thread, files it in m_infoOfImgs and
// finds the warp that carries it into frame 0's pixels. The lists
// m_infoOfImgs, m_AllWarpMatsBasedOnFirstImg, m_warpedImgBoundingBoxes and
// m_warpedImgOutlines stay parallel: entry i of each belongs to frame i.
// Outlines and boxes are canvas pixels (frame-0 pixels x preview ratio).
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "foundation/QVAssert.h"
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/AKAZE-opencv/PairWarpRefinement.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/FeatureOperation.h"
#include "qcx_orvex/features/FrameImage.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/Tools.h"
#include "qcx_orvex/match/BarcodeCorrespondence.h"
#include "qcx_orvex/match/FeatureOperation_match.h"
#include "qcx_orvex/match/FramePlacement.h"
#include "qcx_orvex/match/WarpMatFilter.h"

namespace quenvale {
namespace {

constexpr const char* kModule = "OrvexInner";

std::unique_ptr<QVMatrix> NewWarpMat() { return std::make_unique<QVMatrix>(3, 3, CV_64F, cv::Scalar(0)); }

// Warp of the new frame into frame 0: partner's warp x pair warp, or null
// when the partner has none.
std::unique_ptr<QVMatrix> ComposeWithPartner(const std::vector<std::unique_ptr<QVMatrix>>& warps, int partner,
                                             const QVMatrix& pairWarp) {
    if (partner < 0 || partner >= static_cast<int>(warps.size()) || !warps[partner]) return nullptr;
    return std::unique_ptr<QVMatrix>(MultiplyWarpMat(pairWarp, *warps[partner]));
}

cv::Matx33d ToMatx(const QVMatrix& m) {
    cv::Mat d;
    m.m_mat.convertTo(d, CV_64F);
    return cv::Matx33d(d);
}

// An anchor's centre lies within this share of the frame's width and height
// of the new frame's centre (the new frame's pixels): they overlap by three
// quarters or more. A chain's errors walk from anchor to anchor; an anchor
// half a frame back shares too few patches with the frame to place it as
// well as this one does, and one nearer still leaves too many steps.
constexpr double kAnchorReach = 0.25;
// Distance of a patch to the joint warp, frame-0 pixels.
constexpr double kJointInlierPx = 1.0;

// The frame's grey image, made once and kept with the frame's image for the
// pixel refinement and the keypoints (which see a colour frame in grey
// alone); empty without an image.
cv::Mat ReferenceGrey(const InfoOfImg& frame) {
    const QVMatrix* image = frame.Image();
    return image != nullptr ? FrameGrey(*image) : cv::Mat();
}

// Frames before `first` are taken for references no more: their grey
// images go (one that is wanted again after all is made again).
void ReleaseReferenceGreysBefore(const std::vector<LateBox<InfoOfImg>>& infos, int first) {
    for (int i = 0; i < first && i < static_cast<int>(infos.size()); ++i)
        if (const InfoOfImg* frame = infos[size_t(i)].Get()) ReleaseFrameGrey(frame->Image());
}

// The earliest of the frames `earlier` whose centre lies within reach of the
// placed frame's centre, measured in the placed frame's own pixels
// (`placedWarp` carries them into the common coordinates); -1 without one.
// The common coordinates are frame 0's plane, whose scale drifts along a
// sweep: a reach measured there would pick frames that barely overlap.
int FindAnchor(const std::vector<PixelRefinementFrame>& earlier, const cv::Matx33d& placedWarp,
               const cv::Size& frame) {
    bool invertible = false;
    const cv::Matx33d toPlaced = placedWarp.inv(cv::DECOMP_LU, &invertible);
    if (!invertible) return -1;
    const cv::Point2d centre(0.5 * frame.width, 0.5 * frame.height);
    for (size_t i = 0; i < earlier.size(); ++i) {
        const cv::Point2d other = ApplyHomography(toPlaced * earlier[i].warp, centre);
        if (std::abs(other.x - centre.x) <= kAnchorReach * frame.width &&
            std::abs(other.y - centre.y) <= kAnchorReach * frame.height)
            return static_cast<int>(i);
    }
    return -1;
}

// Patches of the placed frame found again in a reference frame near where
// `warp` (placed frame into the common coordinates) puts them; the positions
// are carried into the common coordinates by the reference's warp. Empty
// when the refinement fails.
PatchRefinement MatchAgainst(const PixelRefinementFrame& reference, const PatchFrame& placed, const cv::Matx33d& warp,
                             bool closeStart, PatchMatches& matches) {
    matches = {};
    bool invertible = false;
    const cv::Matx33d toReference = reference.warp.inv(cv::DECOMP_LU, &invertible);
    if (!invertible) return PatchRefinement::kUnseen;
    cv::Mat pair(toReference * warp);
    const PatchRefinement outcome = RefinePairWarpByPatches(reference.grey(), placed, pair, closeStart, &matches);
    if (outcome != PatchRefinement::kRefined) {
        matches = {};
        return outcome;
    }
    for (cv::Point2f& p : matches.to) p = cv::Point2f(ApplyHomography(reference.warp, cv::Point2d(p)));
    return outcome;
}

// The synchronous road's frames before the partner that may tie the new
// frame a quarter of a frame back, for RefineWarpByFramePixels; grey images are
// kept on the frames.
bool RefineByFramePixels(const std::vector<LateBox<InfoOfImg>>& infos,
                         const std::vector<std::unique_ptr<QVMatrix>>& warps, int newIndex, int partner,
                         QVMatrix& warp) {
    if (partner < 0 || partner >= newIndex || !warps[size_t(partner)]) return true;
    InfoOfImg& placed = *infos[size_t(newIndex)].Get();
    InfoOfImg* partnerInfo = infos[size_t(partner)].Get();
    if (placed.Image() == nullptr || partnerInfo == nullptr || partnerInfo->Image() == nullptr) return true;
    std::vector<PixelRefinementFrame> earlier;
    std::vector<int> earlierIndexes;
    for (int i = std::max(0, partner - kAnchorSearchFrames); i < partner; ++i) {
        InfoOfImg* frame = infos[size_t(i)].Get();
        if (!warps[size_t(i)] || frame == nullptr || frame->Image() == nullptr) continue;
        earlier.push_back({ToMatx(*warps[size_t(i)]), [frame] { return ReferenceGrey(*frame); }});
        earlierIndexes.push_back(i);
    }
    const PixelRefinementFrame partnerFrame{ToMatx(*warps[size_t(partner)]),
                                            [partnerInfo] { return ReferenceGrey(*partnerInfo); }};
    int anchor = kAnchorNotSearched;
    // Kept on the frame: the next frames refine against this one.
    const bool sound = RefineWarpByFramePixels(ReferenceGrey(placed), partnerFrame, earlier, warp, &anchor);
    // Along a sweep the next frames' anchors lie no farther back than this one.
    if (anchor != kAnchorNotSearched)
        ReleaseReferenceGreysBefore(infos, anchor >= 0 ? earlierIndexes[size_t(anchor)] : partner - kAnchorSearchFrames);
    return sound;
}

// First half of a match-point list (the points in the frame being placed).
std::vector<cv::Point2f> FirstHalf(const std::vector<cv::Point2f>& points) {
    return std::vector<cv::Point2f>(points.begin(), points.begin() + points.size() / 2);
}

// The two halves of a list as whole-pixel points, truncated toward zero.
void SplitToIntPoints(const std::vector<cv::Point2f>& points, std::vector<cv::Point>& placed,
                      std::vector<cv::Point>& reference) {
    const size_t n = points.size() / 2;
    placed.clear();
    reference.clear();
    for (size_t i = 0; i < n; ++i) {
        placed.emplace_back(static_cast<int>(points[i].x), static_cast<int>(points[i].y));
        reference.emplace_back(static_cast<int>(points[n + i].x), static_cast<int>(points[n + i].y));
    }
}

cv::Point QuadCenterOf(const BarcodeInfo& barcode) {
    int quad[8];
    for (int k = 0; k < 4; ++k) {
        quad[2 * k] = barcode.quad[k].x;
        quad[2 * k + 1] = barcode.quad[k].y;
    }
    return GetQuadCenter(quad);
}

double Distance(const cv::Point& a, const cv::Point& b) { return std::hypot(double(a.x - b.x), double(a.y - b.y)); }

// Area of the box around every corner of the frame's decoded barcodes and
// zones (feature coordinates); 0 without any.
double BarcodeCornerBoxArea(const InfoOfImg& info) {
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool any = false;
    for (const auto* list : {&info.m_successBarcodes, &info.m_failedBarcodes})
        for (const BarcodeInfo& barcode : *list)
            for (const cv::Point& c : barcode.quad) {
                if (!any) {
                    minX = maxX = c.x;
                    minY = maxY = c.y;
                    any = true;
                }
                minX = std::min(minX, c.x);
                maxX = std::max(maxX, c.x);
                minY = std::min(minY, c.y);
                maxY = std::max(maxY, c.y);
            }
    return any ? double(maxX - minX) * double(maxY - minY) : 0.0;
}

// Derived scores of the placed frame's barcodes that the correspondence set
// left without partner, from their nearest matched neighbours (step 7 of the
// barcode check).
void ScoreUnpartneredBarcodes(InfoOfImg& placed, const BarcodeCorrespondenceSet& set, const std::vector<int>& matched,
                              double width, double height, int mode, int referenceIndex) {
    const double diagonal = std::sqrt(width * width + height * height);
    // The score falls to 0 at a third of the diagonal from a matched neighbour.
    const double k = 100.0 / ((diagonal / 3.0) * (diagonal / 3.0));
    const int count = static_cast<int>(placed.m_successBarcodes.size());
    for (const BarcodeCorrespondence& c : set.correspondences) {
        if (c.partnerIndex != -1 || c.isOutsideFrame != 0 || c.barcodeIndex < 0 || c.barcodeIndex >= count) continue;
        BarcodeInfo& barcode = placed.m_successBarcodes[c.barcodeIndex];
        const cv::Point centre = QuadCenterOf(barcode);
        double u = 2000.0, v = 2000.0, a = 0.0, b = 0.0;
        for (int index : matched) {
            const BarcodeInfo& neighbour = placed.m_successBarcodes[index];
            if (neighbour.correspondenceScore > 101) continue;
            const double d = Distance(centre, QuadCenterOf(neighbour));
            if (d < u) {
                v = u;
                b = a;
                u = d;
                a = neighbour.correspondenceScore;
            } else if (d < v) {
                v = d;
                b = neighbour.correspondenceScore;
            }
        }
        const double nearest = (100.0 - k * u * u) * a / 100.0;
        barcode.correspondenceScore =
            mode != 0 ? nearest : (100.0 - k * v * v) * b / 100.0 * 0.4 + nearest * 0.6;
        barcode.correspondenceFrameIndex = referenceIndex;
    }
}

}  // namespace

// ---- refinement by the frames' own pixels ------------------------------------

// Refines the placed frame's warp into the common coordinates by the frames'
// own pixels: textured patches of the placed frame are found again, to a
// tenth of a pixel, in its partner and in the earliest of the earlier frames
// it still overlaps by about three quarters, and one homography is fitted to
// both sets. Neighbouring frames of a sweep lie a few dozen pixels apart;
// chained from neighbour to neighbour alone, a mosaic adds up hundreds of
// small pair errors, while a frame tied a quarter of a frame back inherits
// the errors of a few links only. `warp` stays as it is where the frames cannot refine it. False
// when the partner's pixels contradict the warp: the frame is not where the
// warp puts it (a shelf matched onto the next one of a repetitive scene, say).
bool RefineWarpByFramePixels(const cv::Mat& placedGrey, const PixelRefinementFrame& partner,
                             const std::vector<PixelRefinementFrame>& earlier, QVMatrix& warp, int* anchorOut) {
    if (anchorOut != nullptr) *anchorOut = kAnchorNotSearched;
    if (placedGrey.empty()) return true;
    const PatchFrame patches(placedGrey);
    PatchMatches joint;
    const PatchRefinement outcome = MatchAgainst(partner, patches, ToMatx(warp), false, joint);
    if (outcome == PatchRefinement::kContradicted) return false;
    if (outcome != PatchRefinement::kRefined) return true;
    cv::Mat refined = FitHomographyToPatches(joint, kJointInlierPx);
    if (refined.empty()) return true;

    // Frame pixels are those of the frame's image, as the warps' are.
    const cv::Size frame = placedGrey.size();
    const int anchor = FindAnchor(earlier, cv::Matx33d(refined), frame);
    if (anchorOut != nullptr) *anchorOut = anchor;
    PatchMatches far;
    // The partner placed the frame within a pixel or so of the anchor too.
    if (anchor >= 0 && MatchAgainst(earlier[size_t(anchor)], patches, cv::Matx33d(refined), true, far) ==
                           PatchRefinement::kRefined) {
        joint.from.insert(joint.from.end(), far.from.begin(), far.from.end());
        joint.to.insert(joint.to.end(), far.to.begin(), far.to.end());
        const cv::Mat both = FitHomographyToPatches(joint, kJointInlierPx);
        if (!both.empty()) refined = both;
    }
    refined.convertTo(warp.m_mat, warp.m_mat.type());
    return true;
}

// ---- keypoint input of a frame --------------------------------------------

void FillAKAZEImgDataWithImage(const InfoOfImg& info, int frameIndex, const std::vector<cv::Point>& points,
                               AKAZEImgData& out, bool standardLineMode, const cv::Mat& image) {
    out.image = &image;
    out.slotIndex = frameIndex;
    out.barcodes.clear();
    for (const BarcodeInfo& barcode : info.m_successBarcodes) {
        AKAZEBarcodeData data;
        data.bytes = barcode.Bytes();
        data.length = barcode.bytesLength;
        data.format = barcode.format;
        data.format2 = barcode.format_2;
        for (int k = 0; k < 4; ++k) {
            data.quad[2 * k] = barcode.quad[k].x;
            data.quad[2 * k + 1] = barcode.quad[k].y;
        }
        out.barcodes.push_back(data);
    }
    out.matchPoints = points;
    out.akazeMatchPoints.clear();
    out.standardLineMode = standardLineMode;
}

void FillAKAZEImgData(const InfoOfImg& info, int frameIndex, const std::vector<cv::Point>& points,
                      AKAZEImgData& out, bool standardLineMode) {
    static const cv::Mat kNoImage;
    const QVMatrix* image = info.Image();
    FillAKAZEImgDataWithImage(info, frameIndex, points, out, standardLineMode,
                              image != nullptr ? image->m_mat : kNoImage);
}

// ---- frame addition ----------------------------------------------------------

// Idle buffers kept for the next frames' images and grey copies: a frame
// lets go of one image (and about one grey copy) as the next one comes in,
// a few more when the pixel refinement's anchor moves on by several frames.
constexpr size_t kIdleBuffersPerShape = 2;
constexpr size_t kIdleBuffers = 4;

bool OrvexInner::AddNewImage(void* readerInstance) {
    // 1. The first synchronous frame fixes the mode; a result scale above the
    //    preview scale becomes the preview scale (there is no final pass).
    if (!m_isSynchronousMode) {
        m_isSynchronousMode = true;
        m_maxThreadNumber = 1;
        if (m_resultImgScaleRatio > m_previewImgScaleRatio) {
            m_previewImgScaleRatio = m_resultImgScaleRatio;
            m_resultImgScaleRatio = 0.0f;
        }
    }
    // 2. Intake. A frame the intake could not fill has no image to match or
    //    paint: it is filed without warp so that the caller's deleteLastImg
    //    takes it back, and the add fails.
    if (!m_frameBuffers)
        m_frameBuffers = std::make_shared<FrameBufferPool>(kIdleBuffersPerShape, kIdleBuffers, FrameMemory::kLargePages);
    auto* info = new InfoOfImg();
    const int code = GetInfosFromBarcodeReader(info, readerInstance, m_isGrayscale, m_frameBuffers);
    m_infoOfImgs.emplace_back();
    m_infoOfImgs.back().Reset(info);
    const int newIndex = static_cast<int>(m_infoOfImgs.size()) - 1;
    FileFrameBarcodes(info->m_successBarcodes, newIndex);
    const QVMatrix* image = info->Image();
    if (code != 0 || image == nullptr || image->Empty()) {
        DebugPrintf("the intake of img %d failed (%d)", newIndex, code);
        m_AllWarpMatsBasedOnFirstImg.emplace_back();
        m_warpedImgBoundingBoxes.emplace_back(4, 0);
        m_warpedImgOutlines.emplace_back();
        return false;
    }
    // 3. Overlap mode: the box of both overlap regions; a box that does not
    //    fit the frame, or covers less than 40 % of it, ends overlap mode.
    if (m_isOverlapMode) {
        UpdateOverlapRect();
        const int minX = m_overlapRect[0], maxX = m_overlapRect[1], minY = m_overlapRect[2], maxY = m_overlapRect[3];
        if (maxX < 10 || maxY < 10 || minX < 0 || minY < 0 || maxX >= info->m_width || maxY >= info->m_height ||
            0.4 * info->m_width * info->m_height > double(maxX - minX) * double(maxY - minY))
            SwitchOverlapModeOff();
    }
    // 4. Matching.
    return OrvexBasedOnContourAndBarcodeInner();
}

bool HasEnoughMatchArea(const std::vector<cv::Point2f>& matchPoints, int areaLimit) {
    const size_t pairs = matchPoints.size() / 2;
    if (pairs == 4 && CalcPointSetArea(FirstHalf(matchPoints)) < areaLimit) return false;
    if (pairs >= 5 && pairs <= 7) {
        std::vector<cv::Point2f> reduced;
        FilterMatchPoints(matchPoints, reduced);
        if (CalcPointSetArea(FirstHalf(reduced)) < 0.75 * areaLimit) {
            DebugTrace("area is not qualified.");
            return false;
        }
    }
    return true;
}

bool OrvexInner::IsSyncCandidatePlausible(const std::vector<cv::Point2f>& matchPoints,
                                          const std::vector<MatchedContour>& matched) {
    // After four refused frames in a row, any contour match is better than none.
    if (m_numOfDroppedSyncFrames > 3) return true;
    const QVMatrix* image = m_infoOfImgs.back()->Image();
    if (image == nullptr || image->Empty()) return false;
    // The test of the threaded road's pairs.
    return IsPairMatchPlausible(matchPoints, matched, image->Cols(), image->Rows(), m_functionalMode == 0);
}

// One earlier frame whose contour match the plausibility checks accepted.
struct OrvexInner::AcceptedCandidate {
    int frameIndex = -1;
    std::vector<cv::Point2f> matchPoints;  // frame pixels: new frame's half, then the candidate's
    int barcodeCornerCount = 0;
    int barcodeCenterCount = 0;
    std::vector<cv::Point> barcodePoints;
    std::vector<MatchedContour> matchedContours;
};

bool OrvexInner::OrvexBasedOnContourAndBarcodeInner() {
    QV_ASSERT(!m_infoOfImgs.empty(), kModule);
    if (m_infoOfImgs.empty()) return false;
    const int count = static_cast<int>(m_infoOfImgs.size());
    const int newIndex = count - 1;
    // 1. The first frame defines the mosaic's coordinates.
    if (count == 1) {
        PlaceFirstImage();
        return true;
    }
    // 2. Candidates: the newest earlier frames, newest first.
    m_bestMapImgIndex = -1;
    m_candidateImgIndexes.clear();
    for (int c = newIndex - 1; c >= std::max(count - 1 - m_numOfHeadFrames, 0); --c) m_candidateImgIndexes.push_back(c);
    QV_ASSERT(!m_activeImgIndex.empty(), kModule);

    // 3./4. Contour matching against each candidate, outside overlap mode.
    std::vector<AcceptedCandidate> accepted;
    int headCount = 0;
    if (!m_isOverlapMode) accepted = MatchSyncCandidates(newIndex, headCount);

    auto pairWarp = NewWarpMat();
    std::unique_ptr<QVMatrix> warp;
    bool result = false;
    if (accepted.empty()) {
        // 5. No contour match: the previous frame is the partner.
        DebugTrace("match point is empty.");
        result = PlaceOnPartner(newIndex, {}, -1, newIndex - 1, *pairWarp, warp);
    } else {
        // 6. Choose the partner among the accepted candidates, then its warp.
        result = PlaceByAcceptedCandidates(newIndex, accepted, headCount, *pairWarp, warp);
    }
    if (!result) DebugPrintf("the warp mat of img %d is NULL", newIndex);

    // 7. The warp and, with one, the outline on the canvas.
    const bool hasWarp = warp != nullptr;
    m_AllWarpMatsBasedOnFirstImg.push_back(std::move(warp));
    if (hasWarp) {
        CalcWarpedOutlineOfImg(newIndex, m_previewImgScaleRatio);
    } else {
        m_warpedImgBoundingBoxes.emplace_back(4, 0);
        m_warpedImgOutlines.emplace_back();
    }

    // 8. Barcode check of the new warp.
    if (result && m_checkPairWarps && !m_vistaImgValid) CheckNewWarpByBarcodes(newIndex, *pairWarp, hasWarp);
    return result;
}

void OrvexInner::PlaceFirstImage() {
    auto identity = NewWarpMat();
    SetIdentityWarpMat(*identity);
    m_AllWarpMatsBasedOnFirstImg.push_back(std::move(identity));
    QV_ASSERT(m_activeImgIndex.empty(), kModule);
    m_activeImgIndex.assign(1, 0);
    CalcWarpedOutlineOfImg(0, m_previewImgScaleRatio);
}

std::vector<OrvexInner::AcceptedCandidate> OrvexInner::MatchSyncCandidates(int newIndex, int& headCount) {
    InfoOfImg& newInfo = *m_infoOfImgs[newIndex].Get();
    std::vector<AcceptedCandidate> accepted;
    for (size_t position = 0; position < m_candidateImgIndexes.size(); ++position) {
        const int c = m_candidateImgIndexes[position];
        InfoOfImg& candidateInfo = *m_infoOfImgs[c].Get();
        DebugPrintf("start to calc warp mat of img %d to img %d", newIndex, c);
        for (InfoOfImg* frame : {&candidateInfo, &newInfo}) {
            FindContoursInImg(*frame);
            FindLinesInImg(*frame);
            if (m_standardLineMode) FindLongLinesInImg(*frame);
        }
        AcceptedCandidate match;
        match.frameIndex = c;
        if (FindMatchContours(candidateInfo, newInfo, match.matchPoints, m_contourMatchParam,
                              match.barcodeCornerCount, match.barcodeCenterCount, match.barcodePoints,
                              m_ifExistDuplicateCode, match.matchedContours, m_matchOptionC,
                              m_functionalMode) == -1)
            continue;
        if (newInfo.m_scale != 1)
            for (cv::Point2f& p : match.matchPoints) p *= static_cast<float>(newInfo.m_scale);
        if (!IsSyncCandidatePlausible(match.matchPoints, match.matchedContours)) continue;
        if (accepted.empty()) m_activeImgIndex.clear();
        m_activeImgIndex.push_back(c);
        if (static_cast<int>(position) < m_numOfHeadFrames) ++headCount;
        accepted.push_back(std::move(match));
    }
    return accepted;
}

void OrvexInner::KeepKeypointStoreInStep(int newIndex) {
    AKAZEMatcher& matcher = m_featureMatcher.Value();
    while (static_cast<int>(matcher.m_AKAZEInfosOfImage.size()) <= newIndex)
        matcher.m_AKAZEInfosOfImage.emplace_back();
}

bool OrvexInner::PlaceOnPartner(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen,
                                int partner, QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp) {
    const bool matched = chosen >= 0 && chosen < static_cast<int>(lists.size());
    FramePlacementSteps steps;
    if (matched)
        steps.byPoints = [&] { return PlaceByPoints(newIndex, lists, chosen, partner, pairWarp, warp); };
    steps.byShift = [&] {
        warp.reset();
        cv::Matx33d shift;
        if (partner < 0 || !m_AllWarpMatsBasedOnFirstImg[size_t(partner)] ||
            !MeasureFrameShift(*m_infoOfImgs[partner].Get(), *m_infoOfImgs[newIndex].Get(), shift))
            return false;
        m_bestMapImgIndex = partner;
        cv::Mat(shift).copyTo(pairWarp.m_mat);
        warp = ComposeWithPartner(m_AllWarpMatsBasedOnFirstImg, partner, pairWarp);
        return warp != nullptr;
    };
    steps.byKeypoints = [&] {
        // Around the matched points, which may move the partner to the
        // previous frame; without them, whole frames against the previous one.
        warp.reset();
        m_bestMapImgIndex = partner;
        if (ClacAKAZE(newIndex, lists, matched ? chosen : -1, m_bestMapImgIndex, pairWarp, false) == -1) return false;
        if (matched && m_standardLineMode)
            RefineWarpMatByLines(*m_infoOfImgs[m_bestMapImgIndex].Get(), *m_infoOfImgs[newIndex].Get(), pairWarp,
                                 lists[chosen]);
        warp = ComposeWithPartner(m_AllWarpMatsBasedOnFirstImg, m_bestMapImgIndex, pairWarp);
        return warp != nullptr;
    };
    steps.refine = [&](bool& changed) {
        changed = false;
        if (!warp) return false;
        const cv::Mat before = warp->m_mat.clone();
        if (!RefineByFramePixels(m_infoOfImgs, m_AllWarpMatsBasedOnFirstImg, newIndex, m_bestMapImgIndex, *warp)) {
            DebugPrintf("the warp of img %d contradicts the pixels of img %d", newIndex, m_bestMapImgIndex);
            return false;
        }
        changed = cv::norm(before, warp->m_mat, cv::NORM_INF) > 0.0;
        if (changed) {
            // The pair warp the frame got, for the barcode check.
            cv::Mat(ToMatx(*m_AllWarpMatsBasedOnFirstImg[size_t(m_bestMapImgIndex)]).inv(cv::DECOMP_LU) *
                    ToMatx(*warp))
                .copyTo(pairWarp.m_mat);
            KeepKeypointStoreInStep(newIndex);
        }
        return true;
    };
    if (PlaceFrameOnPartner(steps, m_stitchingAccuracyFlag) != FramePlacement::kNone) return true;
    warp.reset();
    return false;
}

bool OrvexInner::PlaceByAcceptedCandidates(int newIndex, const std::vector<AcceptedCandidate>& accepted,
                                           int headCount, QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp) {
    std::vector<std::vector<cv::Point2f>> lists;
    std::vector<int> frames, corners, centres;
    for (const AcceptedCandidate& match : accepted) {
        lists.push_back(match.matchPoints);
        frames.push_back(match.frameIndex);
        corners.push_back(match.barcodeCornerCount);
        centres.push_back(match.barcodeCenterCount);
    }
    int chosen = -1;
    std::vector<MapPointsScore> mapScores;
    CompareMapPoints(lists, frames, corners, centres, headCount, chosen, m_bestMapImgIndex, mapScores);
    DebugPrintf("the best match img of last img(img %d) is img %d", newIndex, m_bestMapImgIndex);
    if (chosen < 0 || chosen >= static_cast<int>(lists.size())) {
        chosen = 0;
        m_bestMapImgIndex = frames[0];
    }
    return PlaceOnPartner(newIndex, lists, chosen, m_bestMapImgIndex, pairWarp, warp);
}

bool OrvexInner::PlaceByPoints(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen,
                               int chosenFrame, QVMatrix& pairWarp, std::unique_ptr<QVMatrix>& warp) {
    InfoOfImg& newInfo = *m_infoOfImgs[newIndex].Get();
    m_bestMapImgIndex = chosenFrame;
    warp.reset();
    if (CalcFilteredWarpMat(lists[chosen], pairWarp, {}) == -1) return false;
    if (m_standardLineMode)
        RefineWarpMatByLines(*m_infoOfImgs[m_bestMapImgIndex].Get(), newInfo, pairWarp, lists[chosen]);
    warp = ComposeWithPartner(m_AllWarpMatsBasedOnFirstImg, m_bestMapImgIndex, pairWarp);
    DebugPrintf("the warp of img %d to img %d is: ", newIndex, m_bestMapImgIndex);
    return warp != nullptr;  // none where the partner has lost its own
}

void OrvexInner::CheckNewWarpByBarcodes(int newIndex, QVMatrix& pairWarp, bool hasWarp) {
    InfoOfImg& newInfo = *m_infoOfImgs[newIndex].Get();
    if (m_functionalMode == 1) {
        if (hasWarp)
            CheckWarpOfImgPair(*m_infoOfImgs[0].Get(), newInfo, *m_AllWarpMatsBasedOnFirstImg[newIndex],
                               m_canvasPaintIndex, false);
    } else {
        CheckWarpOfImgPair(*m_infoOfImgs[m_bestMapImgIndex].Get(), newInfo, pairWarp, m_bestMapImgIndex, false);
    }
}

// ---- keypoint warp ------------------------------------------------------------

int OrvexInner::ClacAKAZE(int newIndex, const std::vector<std::vector<cv::Point2f>>& lists, int chosen,
                          int& partnerIndex, QVMatrix& warp, bool keepPartner) {
    warp = QVMatrix(3, 3, CV_64F, cv::Scalar(0));
    if (newIndex < 0 || newIndex >= static_cast<int>(m_infoOfImgs.size())) return -1;
    AKAZEMatcher& matcher = m_featureMatcher.Value();
    InfoOfImg& newInfo = *m_infoOfImgs[newIndex].Get();
    AKAZEImgData partnerData, newData;
    cv::Mat partnerGrey, newGrey;  // the images partnerData and newData point at
    cv::Mat pairWarp;
    auto matchWith = [&](int partner, const std::vector<cv::Point>& partnerPoints,
                         const std::vector<cv::Point>& newPoints, bool byPatches) {
        if (partner < 0 || partner >= static_cast<int>(m_infoOfImgs.size()) || partner == newIndex) return false;
        // The keypoints are found in grey: both frames' grey images, kept.
        InfoOfImg& partnerInfo = *m_infoOfImgs[partner].Get();
        partnerGrey = ReferenceGrey(partnerInfo);
        newGrey = ReferenceGrey(newInfo);
        FillAKAZEImgDataWithImage(partnerInfo, partner, partnerPoints, partnerData, m_standardLineMode, partnerGrey);
        FillAKAZEImgDataWithImage(newInfo, newIndex, newPoints, newData, m_standardLineMode, newGrey);
        if (partnerData.image->empty() || newData.image->empty()) return false;
        return MatchAKAZEInPatches(matcher, partnerData, newData, pairWarp, byPatches) == 1;
    };
    auto takeWarp = [&] { pairWarp.convertTo(warp.m_mat, CV_64F); };

    // 1. Without contour matches: whole frames against the previous frame.
    if (lists.empty() || chosen < 0 || chosen >= static_cast<int>(lists.size())) {
        QV_ASSERT((newIndex - 1) >= 0, kModule);
        if (!matchWith(newIndex - 1, {}, {}, false)) {
            DebugTrace("end ClacAKAZE func 2.");
            return -1;
        }
        takeWarp();
        partnerIndex = newIndex - 1;
        m_infoOfImgs[newIndex]->m_isKeypointWarp = true;
        DebugTrace("end ClacAKAZE func 1.");
        return 1;
    }
    // 2. Patches around the chosen contour matches.
    const std::vector<cv::Point2f>& chosenList = lists[chosen];
    std::vector<cv::Point2f> reduced;
    if (chosenList.size() / 2 < 5)
        reduced = chosenList;
    else
        FilterMatchPoints(chosenList, reduced);
    std::vector<cv::Point> newPoints, partnerPoints;
    SplitToIntPoints(reduced, newPoints, partnerPoints);
    if (matchWith(partnerIndex, partnerPoints, newPoints, true)) {
        takeWarp();
    } else {
        // 3. Whole frames, against the previous frame unless the partner is kept.
        const int partner = keepPartner ? partnerIndex : newIndex - 1;
        if (!matchWith(partner, partnerPoints, newPoints, false)) {
            DebugTrace("end ClacAKAZE func 4.");
            return -1;
        }
        takeWarp();
        if (!keepPartner) {
            partnerIndex = newIndex - 1;
            m_infoOfImgs[newIndex]->m_isKeypointWarp = true;
        }
    }
    DebugTrace("end ClacAKAZE func 3.");
    return 1;
}

// ---- barcode check of a warp --------------------------------------------------

bool OrvexInner::CheckWarpOfImgPair(InfoOfImg& reference, InfoOfImg& placed, QVMatrix& warp, int referenceIndex,
                                    bool strict) {
    // 1./2. Mode 0 checks only frames rich in barcodes spread over the frame.
    const int mode = strict ? 1 : m_functionalMode;
    if (mode == 0 &&
        (reference.m_successBarcodes.size() + reference.m_failedBarcodes.size() < 6 ||
         placed.m_successBarcodes.size() < 4 ||
         0.4 * reference.m_width * reference.m_height > BarcodeCornerBoxArea(reference)))
        return false;
    // 3. Score the warp and derive a barcode-based candidate.
    std::vector<std::unique_ptr<QVMatrix>> candidates;
    candidates.push_back(std::make_unique<QVMatrix>(warp.m_mat));
    std::vector<double> scores;
    std::vector<BarcodeCorrespondenceSet> sets;
    if (CalcWarpMatCandidatesFromBarcodes(candidates, scores, sets, reference, placed, 0, mode) == kBarcodeSearchDone &&
        !scores.empty() && scores[0] > 1)
        CalcWarpMatCandidatesFromBarcodes(candidates, scores, sets, reference, placed, 1, mode);
    else
        scores.push_back(210);
    // 4. Tolerance: the longer frames went unchecked, the more a candidate
    //    must improve on the warp.
    double tolerance = 1;
    if (mode == 1 && m_isSynchronousMode) {
        int unchecked = 0;
        for (int i = static_cast<int>(m_infoOfImgs.size()) - 2; i >= 0 && !m_infoOfImgs[i]->m_isBarcodeChecked; --i)
            ++unchecked;
        tolerance = 1 + 2 * unchecked;
        if (!sets.empty() && sets[0].overlapDeviation != 0 && !m_infoOfImgs.empty())
            m_infoOfImgs.back()->m_isBarcodeChecked = true;
    }
    // 5. Best candidate.
    size_t best = 0;
    double bestScore = tolerance + scores[0];
    for (size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > 0 && scores[i] < bestScore) {
            best = i;
            bestScore = scores[i];
        }
    bool replaced = false;
    if (best != 0 && best < candidates.size() && candidates[best] && bestScore > 0 && bestScore < 150 && mode == 1) {
        if (!strict || (bestScore < 20 && !IsWarpedImgRectDistorted(*candidates[best], m_imgWidth, m_imgHeight, true))) {
            candidates[best]->m_mat.copyTo(warp.m_mat);
            replaced = true;
        }
    }
    if (sets.empty()) return replaced;
    // 6. Annotations from the best candidate's set; a score without a set of
    //    its own (the appended 210) reads set 0.
    const BarcodeCorrespondenceSet& set = sets[best < sets.size() ? best : 0];
    const int placedCount = static_cast<int>(placed.m_successBarcodes.size());
    for (int index : set.unmatchedBarcodeIndexes) {
        if (index < 0 || index >= placedCount) continue;
        placed.m_successBarcodes[index].correspondenceGroup = set.meanOverlap;
        placed.m_successBarcodes[index].hasCorrespondenceGroup = true;
    }
    int tilted = 0;
    if (mode == 0)
        for (const BarcodeCorrespondence& c : set.correspondences) {
            if (c.angleDifference >= 21) tilted = 100;
            else if (c.angleDifference > 8) tilted += 1;
        }
    std::vector<int> matched;
    for (const BarcodeCorrespondence& c : set.correspondences) {
        if (c.partnerIndex == -1 || c.barcodeIndex < 0 || c.barcodeIndex >= placedCount) continue;
        placed.m_successBarcodes[c.barcodeIndex].correspondenceScore = c.overlap;
        matched.push_back(c.barcodeIndex);
    }
    // 7. Scores of the barcodes left without partner, unless too many
    //    matched barcodes turned against the warp.
    if (mode == 1 || tilted < 0.5 * matched.size() + 1)
        ScoreUnpartneredBarcodes(placed, set, matched, reference.m_width, reference.m_height, mode, referenceIndex);
    return replaced;
}

// ---- release of frame data -------------------------------------------------------

OrvexInner::SyncFrameReach OrvexInner::SyncReadReach() const {
    // The scan-path recalculation rematches the newest frame against any
    // earlier frame it overlaps, and the canvas rebuild repaints them all.
    if (m_scanPathMode && m_functionalMode == 0) return {kAllSyncFrames, kAllSyncFrames, kAllSyncFrames};
    // The partner search matches the newest m_numOfHeadFrames frames (1 in
    // overlap mode, which may end during the run and give 3 again); the
    // keypoint warp and the line refinement read only the partner.
    constexpr int kMostHeadFramesAfterOverlap = 3;
    const int partners = std::max(m_numOfHeadFrames, kMostHeadFramesAfterOverlap);
    // The pixel refinement looks for an anchor up to kAnchorSearchFrames
    // frames before the partner (FindAnchor), in grey; only the partners are
    // read in colour (painted is the newest frame alone). With FunctionalMode
    // 1 the kept frames stay as they came.
    const int grey = partners + kAnchorSearchFrames;
    return {partners, m_functionalMode == 0 ? partners : grey, grey};
}

void OrvexInner::ReleaseUnreachableFrameData() {
    if (m_keepSyncFrameData) return;
    const SyncFrameReach reach = SyncReadReach();
    const int next = static_cast<int>(m_infoOfImgs.size());
    AKAZEMatcher* matcher = m_featureMatcher ? m_featureMatcher.Get() : nullptr;
    // Idempotent: a frame already released costs a look.
    const int nearest = next - 1 - std::min(std::min(reach.features, reach.image), next);
    for (int i = nearest; i >= 0; --i) {
        InfoOfImg* info = m_infoOfImgs[size_t(i)].Get();
        if (info == nullptr) continue;
        if (i < next - reach.features) {
            info->ReleaseFeatures();
            if (matcher != nullptr && size_t(i) < matcher->m_AKAZEInfosOfImage.size())
                matcher->m_AKAZEInfosOfImage[size_t(i)].ClearPatches();
        }
        if (i < next - reach.grey) info->ReleaseImage();
        else if (i < next - reach.image) info->KeepGreyImageOnly();
    }
}

// ---- removal of frames ----------------------------------------------------------

namespace {

template <class List>
void EraseAt(List& list, size_t index) {
    if (index < list.size()) list.erase(list.begin() + index);
}

}  // namespace

void OrvexInner::deleteImg() {
    constexpr int imageIndex = 1;
    QV_ASSERT((int)m_infoOfImgs.size() > imageIndex, kModule);
    if ((int)m_infoOfImgs.size() <= imageIndex) return;
    if (m_stitchingAccuracyFlag && m_isSynchronousMode && m_featureMatcher &&
        imageIndex < static_cast<int>(m_featureMatcher->m_AKAZEInfosOfImage.size()))
        m_featureMatcher->DeleteImgInfo(imageIndex);
    EraseAt(m_AllWarpMatsBasedOnFirstImg, imageIndex);
    EraseAt(m_warpedImgBoundingBoxes, imageIndex);
    EraseAt(m_warpedImgOutlines, imageIndex);
    // The inner boxes are kept by the canvas; they follow the other lists
    // only while they are as long.
    if (m_warpedImgInnerBoxes.size() == m_infoOfImgs.size()) EraseAt(m_warpedImgInnerBoxes, imageIndex);
    EraseAt(m_infoOfImgs, imageIndex);
}

void OrvexInner::deleteLastImg() {
    const size_t count = m_infoOfImgs.size();
    QV_ASSERT(count > 0, kModule);
    if (count == 0) return;
    // Frame 0 is taken back too when its add failed (no image) or the canvas
    // refused it: the next frame then starts the mosaic afresh.
    if (count == 1) m_activeImgIndex.clear();
    const int last = static_cast<int>(count) - 1;
    if (m_stitchingAccuracyFlag && m_isSynchronousMode && m_featureMatcher &&
        last < static_cast<int>(m_featureMatcher->m_AKAZEInfosOfImage.size()))
        m_featureMatcher->DeleteImgInfo(last);
    if (m_AllWarpMatsBasedOnFirstImg.size() == count) m_AllWarpMatsBasedOnFirstImg.pop_back();
    if (m_warpedImgBoundingBoxes.size() == count) m_warpedImgBoundingBoxes.pop_back();
    if (m_warpedImgOutlines.size() == count) m_warpedImgOutlines.pop_back();
    if (m_warpedImgInnerBoxes.size() == count) m_warpedImgInnerBoxes.pop_back();
    m_infoOfImgs.pop_back();
}

}  // namespace quenvale
