/*
 * Finds the warp between two frames by matching keypoints, detected either over the whole frame or
 * in square patches around the frames' paired match points. Detection results are kept in
 * per-frame records, so a frame met again can be served without a new detection; the records sit
 * in the matcher's own store, indexed by slotIndex, or are passed in by the caller together with a
 * mutex. Recorded keypoints are in frame pixels, while a fresh patch detection is in patch pixels
 * and must be shifted exactly once before it is stored or combined. The patch size has to be fixed
 * before patch centres are calculated.
 */
#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"

#include "qcx_orvex/AKAZE-opencv/AKAZEDescriptors.h"

#include "foundation/QVAssert.h"
#include "foundation/QV_Quad.h"

#include <algorithm>
#include <cmath>

namespace quenvale {
namespace {

// A stored patch serves a new centre closer than this (frame pixels): the
// centres of one frame move by a few pixels between partners.
constexpr double kServeRadius = 20.0;

// Keypoints and descriptors of one patch (or frame) as the matching uses them.
struct PatchResult {
    // Row k of the descriptors belongs to keypoints[k]. MatchAKAZEInOverlapPatches fills this
    // struct by braces, so the order of the two members matters.
    std::vector<cv::KeyPoint> keypoints;
    // Copying a PatchResult copies only the matrix header: both copies then look at the same rows.
    cv::Mat descriptors;
};

// Zero rows, but still with the descriptor width and element type, so that code reading rows or
// appending to the matrix needs no special case for a result without keypoints.
cv::Mat EmptyDescriptors() { return cv::Mat(0, kAKAZEDescriptorLength, CV_32F); }

// Serves patch `p` from a record; false when the record has no suitable entry.
bool ServePatch(const AKAZEInfoOfImage& info, const cv::Point& p, int halfW, int halfH,
                PatchResult& out) {
    // A record made of patches is searched by centre. The test is strict: an offset of (12, 16) is
    // a distance of exactly 20 and is not served, (12, 15) is.
    if (info.isByPatches) {
        bool served = false;
        for (const AKAZEPatchInfo& entry : info.patches) {
            const double dx = p.x - entry.centerX, dy = p.y - entry.centerY;
            if (std::sqrt(dx * dx + dy * dy) < kServeRadius) {
                // The search goes on after a hit, so of several close entries the one added last
                // wins. Its keypoints come as they were stored, already in frame pixels and not
                // cut to the new patch.
                out.keypoints = entry.keypoints;
                out.descriptors = entry.descriptors;  // shared with the record
                served = true;
            }
        }
        return served;
    }
    // Whole frame in entry 0: the keypoints inside the patch, rows copied.
    out.keypoints.clear();
    out.descriptors = EmptyDescriptors();
    // A whole-frame record without an entry still counts as served, with no keypoints, and the
    // caller then runs no detection for this patch.
    if (info.patches.empty()) return true;
    const AKAZEPatchInfo& whole = info.patches[0];
    // The smaller of the two counts keeps row(k) within the matrix should the lists differ in
    // length.
    const int n = std::min(static_cast<int>(whole.keypoints.size()), whole.descriptors.rows);
    for (int k = 0; k < n; ++k) {
        const cv::KeyPoint& kp = whole.keypoints[k];
        // Strict on both sides: with halfW 100 and a centre at x = 300, keypoints with 200 < x <
        // 400 are taken.
        if (std::abs(kp.pt.x - static_cast<float>(p.x)) < static_cast<float>(halfW) &&
            std::abs(kp.pt.y - static_cast<float>(p.y)) < static_cast<float>(halfH)) {
            out.keypoints.push_back(kp);
            out.descriptors.push_back(whole.descriptors.row(k));
        }
    }
    return true;
}

// Detects the patch centred on `c` (keypoints in patch pixels). The patch is
// clipped to the image; one that does not fit whole (a frame smaller than the
// side) gets no keypoints.
void DetectPatch(AKAZEMatcher& matcher, const cv::Mat& image, const cv::Point& c, int halfW,
                 int halfH, PatchResult& out) {
    // Cleared first, so the early return below leaves a valid empty result.
    out.keypoints.clear();
    out.descriptors = EmptyDescriptors();
    const cv::Rect wanted(c.x - halfW, c.y - halfH, matcher.m_patchWidth, matcher.m_patchHeight);
    const cv::Rect clipped = wanted & cv::Rect(0, 0, image.cols, image.rows);
    if (clipped != wanted || wanted.empty()) return;
    // The detector gets a view of the frame's pixels, not a copy, which is why its keypoints count
    // from the corner of the patch.
    matcher.Detect(image(clipped), out.keypoints, out.descriptors, true);
}

// Patch pixels to frame pixels.
void ToFramePixels(std::vector<cv::KeyPoint>& keypoints, const cv::Point& c, int halfW, int halfH) {
    // The shift is the patch's top-left corner: centre (300, 200) with halves of 100 gives (200,
    // 100), and a keypoint at (5, 7) moves to (205, 107). Served keypoints must not pass through
    // here, as they already carry the shift.
    const float ox = static_cast<float>(c.x - halfW), oy = static_cast<float>(c.y - halfH);
    for (cv::KeyPoint& kp : keypoints) {
        kp.pt.x += ox;
        kp.pt.y += oy;
    }
}

void DetectWholeFrame(AKAZEMatcher& matcher, const cv::Mat& image, PatchResult& out) {
    out.keypoints.clear();
    out.descriptors = EmptyDescriptors();
    matcher.Detect(image, out.keypoints, out.descriptors, false);
}

// The keypoints are copied but the descriptor rows stay shared with the record, so the taker may
// replace its matrix but must not write into it.
void TakeWholeFrameEntry(const AKAZEInfoOfImage& info, PatchResult& out) {
    if (info.patches.empty()) {
        out.keypoints.clear();
        out.descriptors = EmptyDescriptors();
        return;
    }
    out.keypoints = info.patches[0].keypoints;
    out.descriptors = info.patches[0].descriptors;
}

AKAZEInfoOfImage* StoreEntry(AKAZEMatcher& matcher, int slot) {
    // A slot outside the store gives null, and the callers then simply detect without reading or
    // keeping a record.
    if (slot < 0 || slot >= static_cast<int>(matcher.m_AKAZEInfosOfImage.size())) return nullptr;
    return &matcher.m_AKAZEInfosOfImage[slot];
}

// Combines the patch results of both frames (duplicates removed) and
// matches them: 1 when a warp came out, else 0.
int CombineAndMatch(AKAZEImgData& frame1, AKAZEImgData& frame2,
                    const std::vector<PatchResult>& patches1,
                    const std::vector<PatchResult>& patches2, cv::Mat& warp, bool relaxed) {
    // For each frame the patches are flattened into one keypoint list, with `origins` noting the
    // (patch, row) that each keypoint came from. Descriptor rows are gathered only after the
    // duplicates are gone, so dropped keypoints cost no copy.
    PatchResult combined[2];
    const std::vector<PatchResult>* sides[2] = {&patches1, &patches2};
    for (int f = 0; f < 2; ++f) {
        std::vector<cv::KeyPoint> keypoints;
        std::vector<std::pair<int, int>> origins;
        for (size_t i = 0; i < sides[f]->size(); ++i) {
            const PatchResult& patch = (*sides[f])[i];
            const int n = std::min(static_cast<int>(patch.keypoints.size()), patch.descriptors.rows);
            for (int j = 0; j < n; ++j) {
                keypoints.push_back(patch.keypoints[j]);
                origins.emplace_back(static_cast<int>(i), j);
            }
        }
        // Both lists shrink together. Patches of 3 and 2 keypoints give origins (0,0) (0,1) (0,2)
        // (1,0) (1,1); if (1,0) repeats (0,1), combined row 3 is then copied from patch 1, row 1.
        RemoveDuplicateKeypoints(keypoints, &origins);
        if (keypoints.empty()) return 0;
        combined[f].keypoints = std::move(keypoints);
        // Allocated at full size first, because each copyTo below writes through a row header into
        // this matrix.
        combined[f].descriptors.create(static_cast<int>(origins.size()), kAKAZEDescriptorLength, CV_32F);
        for (size_t k = 0; k < origins.size(); ++k)
            (*sides[f])[origins[k].first].descriptors.row(origins[k].second)
                .copyTo(combined[f].descriptors.row(static_cast<int>(k)));
    }
    // With fewer than two keypoints on either side no matching is tried, and the warp is left as
    // it came in.
    if (combined[0].keypoints.size() < 2 || combined[1].keypoints.size() < 2) return 0;
    return MatchAKAZEDescriptors(frame1, frame2, combined[0].keypoints, combined[1].keypoints,
                                 combined[0].descriptors, combined[1].descriptors, warp, relaxed)
               ? 1
               : 0;
}

int MatchWholeFrames(AKAZEImgData& frame1, AKAZEImgData& frame2, const PatchResult& r1,
                     const PatchResult& r2, cv::Mat& warp, bool relaxed) {
    if (r1.keypoints.size() < 2 || r2.keypoints.size() < 2) return 0;
    return MatchAKAZEDescriptors(frame1, frame2, r1.keypoints, r2.keypoints, r1.descriptors,
                                 r2.descriptors, warp, relaxed)
               ? 1
               : 0;
}

bool HasImage(const AKAZEImgData& frame) { return frame.image != nullptr && !frame.image->empty(); }

// Whole-frame detection into a threaded record (under the lock), or the
// record's entry when it already holds the whole frame.
void WholeFrameOfRecord(AKAZEMatcher& matcher, const AKAZEImgData& frame, AKAZEInfoOfImage& info,
                        std::mutex& decodedFramesMutex, const cv::Point2f& offset, PatchResult& out) {
    // A hit returns the keypoints as stored and ignores `offset`, so one record has to be used
    // with the same offset throughout. A record made of patches is no hit: it is detected anew and
    // turned into a whole-frame one.
    if (info.isComputed && !info.isByPatches) {
        TakeWholeFrameEntry(info, out);
        return;
    }
    // Held until the function returns, covering both detection and the update of the record. The
    // caller must not already hold this mutex, since std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard<std::mutex> lock(decodedFramesMutex);
    DetectWholeFrame(matcher, *frame.image, out);
    // Shifted before storing, so that the record holds frame pixels and a later hit needs no
    // further shift.
    for (cv::KeyPoint& kp : out.keypoints) kp.pt += offset;
    info.isComputed = true;
    info.MakeWholeFrame(out.keypoints, out.descriptors);
}

// Keeps the keypoints (and their descriptor rows) that lie inside the quad or
// on its edges.
void KeepInsideRegion(const std::vector<cv::Point>& region, PatchResult& r) {
    // The quad takes its corners as a flat x, y sequence. `region` must hold at least four points,
    // which the caller checks.
    int corners[8];
    for (int k = 0; k < 4; ++k) {
        corners[2 * k] = region[k].x;
        corners[2 * k + 1] = region[k].y;
    }
    QV_Quad quad(corners);
    std::vector<int> kept;
    // Walking from the back keeps the lower indices valid after an erase, so `kept` holds
    // positions in the original list, which are also the descriptor rows.
    for (int k = static_cast<int>(r.keypoints.size()) - 1; k >= 0; --k) {
        // The position is cut to whole pixels before the test: a keypoint at (10.9, 4.2) is judged
        // as (10, 4).
        const cv::Point at(static_cast<int>(r.keypoints[k].pt.x), static_cast<int>(r.keypoints[k].pt.y));
        if (quad.LocatePoint(at, 1.f) == QV_Quad::kOutside)
            r.keypoints.erase(r.keypoints.begin() + k);
        else
            kept.push_back(k);
    }
    // Back to ascending order, to agree with the surviving keypoints: of four with number 2
    // outside, `kept` is 3, 1, 0 and becomes 0, 1, 3.
    std::reverse(kept.begin(), kept.end());
    cv::Mat rows = EmptyDescriptors();
    for (int k : kept)
        if (k < r.descriptors.rows) rows.push_back(r.descriptors.row(k));
    // A new matrix replaces the old header, so rows shared with a record stay untouched.
    r.descriptors = rows;
}

}  // namespace

// ---- records ----

void AKAZEInfoOfImage::AddPatch(int x, int y, int width, int height,
                                const std::vector<cv::KeyPoint>& keypoints,
                                const cv::Mat& descriptors) {
    // The count sets the new size of the list, so it must equal the number of entries beforehand;
    // back() is then the entry just added.
    patchCount += 1;
    patches.resize(static_cast<size_t>(patchCount));
    AKAZEPatchInfo& entry = patches.back();
    entry.centerX = x;
    entry.centerY = y;
    entry.width = width;
    entry.height = height;
    entry.keypoints = keypoints;
    // Cloned so that the record owns its rows, whatever the caller does with its matrix later.
    entry.descriptors = descriptors.clone();
}

void AKAZEInfoOfImage::MakeWholeFrame(const std::vector<cv::KeyPoint>& keypoints,
                                      const cv::Mat& descriptors) {
    // The old entries are destroyed before the new one is added, so the arguments must not refer
    // to this record's own data. Centre and size are stored as 0 because whole-frame readers use
    // only the keypoints and descriptors of entry 0.
    isByPatches = false;
    ClearPatches();
    AddPatch(0, 0, 0, 0, keypoints, descriptors);
}

void AKAZEInfoOfImage::ClearPatches() {
    patches.clear();
    // The count must fall with the list: left at 3, the next AddPatch would resize to 4 and put
    // three blank entries before the real one, and entry 0 would no longer be the whole frame.
    patchCount = 0;
}

// ---- matcher ----

AKAZEMatcher::AKAZEMatcher()
    : m_AKAZEInfosOfImage(1),
      m_akaze(MakeMatcherDetector()) {}

AKAZEMatcher::~AKAZEMatcher() {
    m_akaze.reset();
    m_AKAZEInfosOfImage.clear();
}

void AKAZEMatcher::DeleteImgInfo(int index) {
    QV_ASSERT(index < static_cast<int>(m_AKAZEInfosOfImage.size()), "AKAZE-opencv/newAKAZE");
    if (index < 0 || index >= static_cast<int>(m_AKAZEInfosOfImage.size())) return;
    // Later entries move down by one: after deleting index 2, the former entry 5 is entry 4, and
    // slot indices kept elsewhere must follow.
    m_AKAZEInfosOfImage.erase(m_AKAZEInfosOfImage.begin() + index);
}

void AKAZEMatcher::FixPatchSize(int cols1) {
    // The first frame's width decides the side for the whole life of the matcher; later calls
    // change nothing, even with another width. Threads arriving meanwhile wait until both sizes
    // are set.
    std::call_once(m_patchSizeOnce, [&] {
        const int side = AKAZEPatchSide(cols1);
        m_patchWidth = side;
        m_patchHeight = side;
        // Cleared last, so that a thread seeing false here also finds the sizes written.
        m_isPatchSizeUnset.store(false);
    });
}

void AKAZEMatcher::Detect(const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                          cv::Mat& descriptors, bool patchMode) {
    // Counted before the detector runs, so the number is of detections started. Each detection in
    // the matching functions passes through here.
    m_detectionCount.fetch_add(1);
    m_akaze->DetectAndCompute(image, keypoints, descriptors, patchMode);
}

// ---- patch centres and duplicates ----

void CalcPatchCentres(const AKAZEImgData& frame1, const AKAZEImgData& frame2, int halfW, int halfH,
                      bool synchronousForm, std::vector<AKAZEPatchCentre>& centres1,
                      std::vector<AKAZEPatchCentre>& centres2) {
    centres1.clear();
    centres2.clear();
    // The point lists are read as pairs, so the surplus of the longer one is ignored.
    const size_t n = std::min(frame1.matchPoints.size(), frame2.matchPoints.size());
    if (n == 0 || !HasImage(frame1) || !HasImage(frame2)) return;
    std::vector<cv::Point> a(frame1.matchPoints.begin(), frame1.matchPoints.begin() + n);
    std::vector<cv::Point> b(frame2.matchPoints.begin(), frame2.matchPoints.begin() + n);
    // 1. Mean offset of the pairs.
    double dx = 0.0, dy = 0.0;
    for (size_t k = 0; k < n; ++k) {
        // The offset is frame 1 minus frame 2: pairs differing by 10 and 21 in x give dx = 15.5.
        dx += a[k].x - b[k].x;
        dy += a[k].y - b[k].y;
    }
    dx /= static_cast<double>(n);
    dy /= static_cast<double>(n);
    // 2. Corner centres of frame 1, shifted by +d in frame 1 and -d in frame 2.
    const int cols1 = frame1.image->cols, rows1 = frame1.image->rows;
    const cv::Point corners[4] = {{halfW, halfH}, {cols1 - halfW, halfH}, {halfW, rows1 - halfH},
                                  {cols1 - halfW, rows1 - halfH}};
    const int idx = static_cast<int>(dx), idy = static_cast<int>(dy);
    for (const cv::Point& c : corners) {
        // The two forms differ in where the fraction is cut. For c.x = 100 and dx = -2.5 the first
        // gives 97 in frame 1 and 102 in frame 2, the second 98 and 102.
        if (synchronousForm) {
            a.emplace_back(static_cast<int>(c.x + dx), static_cast<int>(c.y + dy));
            b.emplace_back(static_cast<int>(c.x - dx), static_cast<int>(c.y - dy));
        } else {
            a.emplace_back(c.x + idx, c.y + idy);
            b.emplace_back(c.x - idx, c.y - idy);
        }
    }
    // 3. Crowded centres thinned; only frame 1's list decides.
    for (size_t k = a.size() - 1; k >= 1; --k) {
        // Only list neighbours are compared, and both axes must be close. With halfW 100 and equal
        // y, centres at x = 0, 80, 160 shrink to the first alone: 160 falls to 80, then 80 to 0.
        // Entry k goes from both lists to keep the pairs aligned.
        if (std::abs(a[k].x - a[k - 1].x) < halfW && std::abs(a[k].y - a[k - 1].y) < halfH) {
            a.erase(a.begin() + static_cast<std::ptrdiff_t>(k));
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    // 4-5. The first m entries, clamped so that each patch lies in its frame.
    const size_t m = std::min(n, a.size());
    auto clamp = [&](cv::Point p, const cv::Mat& image) {
        p.x = std::max(p.x, halfW);
        p.y = std::max(p.y, halfH);
        // The upper limit comes last and wins in a frame narrower than the patch: with 150 columns
        // and halfW 100 the centre ends at 50. DetectPatch then finds that the patch does not fit
        // and returns no keypoints.
        p.x = std::min(p.x, image.cols - halfW);
        p.y = std::min(p.y, image.rows - halfH);
        return AKAZEPatchCentre{p, false};
    };
    for (size_t i = 0; i < m; ++i) {
        centres1.push_back(clamp(a[i], *frame1.image));
        centres2.push_back(clamp(b[i], *frame2.image));
    }
}

void RemoveDuplicateKeypoints(std::vector<cv::KeyPoint>& keypoints,
                              std::vector<std::pair<int, int>>* origins) {
    // Positions are compared as whole pixels, so x = 10.2 and 10.9 are the same place while 10.9
    // and 11.0 are not.
    auto same = [&](int i, int j) {
        return static_cast<int>(keypoints[i].pt.x) == static_cast<int>(keypoints[j].pt.x) &&
               static_cast<int>(keypoints[i].pt.y) == static_cast<int>(keypoints[j].pt.y);
    };
    // Backward walk: entry i against every earlier entry j; a duplicate
    // removes entry i and the walk goes on with the entry before it.
    int i = static_cast<int>(keypoints.size()) - 1;
    // Entry 0 has nothing before it and is never removed; an empty list starts at -1 and skips the
    // loop.
    while (i > 0) {
        for (int j = i - 1; j >= 0; --j) {
            if (same(i, j)) {
                keypoints.erase(keypoints.begin() + i);
                // Removed at the same index, so origins[k] keeps naming the descriptor row of
                // keypoints[k].
                if (origins) origins->erase(origins->begin() + i);
                --i;
            }
        }
        --i;
    }
}

// ---- matching ----

int MatchAKAZEInPatches(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                        cv::Mat& warp, bool byPatches) {
    if (!HasImage(frame1) || !HasImage(frame2)) {
        // The store stays in step with the frame list whatever the outcome.
        matcher.m_AKAZEInfosOfImage.emplace_back();
        return 0;
    }
    // Must come before the halves are read, as the first call is the one that sets the patch size.
    matcher.FixPatchSize(frame1.image->cols);
    const int halfW = matcher.m_patchWidth / 2, halfH = matcher.m_patchHeight / 2;
    // Store entries are looked up by index after every append: an append may
    // move them.
    const int slot1 = frame1.slotIndex, slot2 = frame2.slotIndex;

    if (!byPatches) {
        PatchResult r1, r2;
        AKAZEInfoOfImage* e1 = StoreEntry(matcher, slot1);
        // An entry in whole-frame form is reused as it is; one made of patches is replaced by the
        // fresh whole-frame result.
        if (e1 != nullptr && !e1->isByPatches) {
            TakeWholeFrameEntry(*e1, r1);
        } else {
            DetectWholeFrame(matcher, *frame1.image, r1);
            if (e1 != nullptr) e1->MakeWholeFrame(r1.keypoints, r1.descriptors);
        }
        DetectWholeFrame(matcher, *frame2.image, r2);
        matcher.m_AKAZEInfosOfImage.emplace_back();
        // Looked up only after the append, since slot2 may be the entry just added: in a store of
        // one entry, slot 1 exists only from then on.
        AKAZEInfoOfImage* e2 = StoreEntry(matcher, slot2);
        if (e2 != nullptr && e2->isByPatches) e2->MakeWholeFrame(r2.keypoints, r2.descriptors);
        return MatchWholeFrames(frame1, frame2, r1, r2, warp, true);
    }

    // 1. Patch centres.
    std::vector<AKAZEPatchCentre> c1, c2;
    CalcPatchCentres(frame1, frame2, halfW, halfH, true, c1, c2);
    const size_t m = c1.size();
    std::vector<PatchResult> p1(m), p2(m);
    // 2. Frame 1's patches served from its entry where possible.
    if (const AKAZEInfoOfImage* e1 = StoreEntry(matcher, slot1)) {
        // A whole-frame entry serves every centre, so frame 1 then needs no detection at all.
        for (size_t i = 0; i < m; ++i) c1[i].served = ServePatch(*e1, c1[i].centre, halfW, halfH, p1[i]);
    }
    // 3. Detection: frame 2 always, frame 1 where not served.
    for (size_t i = 0; i < m; ++i) {
        DetectPatch(matcher, *frame2.image, c2[i].centre, halfW, halfH, p2[i]);
        if (!c1[i].served) DetectPatch(matcher, *frame1.image, c1[i].centre, halfW, halfH, p1[i]);
    }
    // 4. Frame 1's new patches into frame pixels and its entry (also empty ones).
    for (size_t i = 0; i < m; ++i) {
        // Served keypoints are in frame pixels and in the record already; going on would shift
        // them twice and store them again.
        if (c1[i].served) continue;
        ToFramePixels(p1[i].keypoints, c1[i].centre, halfW, halfH);
        AKAZEInfoOfImage* e1 = StoreEntry(matcher, slot1);
        if (e1 != nullptr && e1->isByPatches)
            e1->AddPatch(c1[i].centre.x, c1[i].centre.y, matcher.m_patchWidth, matcher.m_patchHeight,
                         p1[i].keypoints, p1[i].descriptors);
    }
    // 5. An entry ready for the next frame.
    matcher.m_AKAZEInfosOfImage.emplace_back();
    // 6. Frame 2's patches into frame pixels and its entry.
    for (size_t i = 0; i < m; ++i) {
        ToFramePixels(p2[i].keypoints, c2[i].centre, halfW, halfH);
        AKAZEInfoOfImage* e2 = StoreEntry(matcher, slot2);
        // Patches are added only to an entry made of patches, because in the other form entry 0 is
        // read as the whole frame.
        if (e2 != nullptr && e2->isByPatches)
            e2->AddPatch(c2[i].centre.x, c2[i].centre.y, matcher.m_patchWidth, matcher.m_patchHeight,
                         p2[i].keypoints, p2[i].descriptors);
    }
    // 7. Combined and matched.
    return CombineAndMatch(frame1, frame2, p1, p2, warp, true);
}

void CalcAKAZEOfPatches(AKAZEMatcher& matcher, const AKAZEImgData& frame, AKAZEInfoOfImage& info,
                        std::vector<AKAZEPatchCentre>& centres, int halfW, int halfH,
                        std::mutex& decodedFramesMutex,
                        std::vector<std::vector<cv::KeyPoint>>& keypoints,
                        std::vector<cv::Mat>& descriptors) {
    const size_t m = centres.size();
    // Both outputs get one element per centre even when the image is missing, so the caller can
    // index them alike.
    keypoints.assign(m, {});
    descriptors.assign(m, EmptyDescriptors());
    if (!HasImage(frame)) return;
    // Read once, so that all patches of this call are treated alike.
    const bool wasComputed = info.isComputed;
    for (size_t i = 0; i < m; ++i) {
        PatchResult r;
        if (wasComputed && ServePatch(info, centres[i].centre, halfW, halfH, r)) {
            centres[i].served = true;
        } else {
            // Taken per patch and released in between, so other threads waiting for the mutex can
            // get a turn.
            std::lock_guard<std::mutex> lock(decodedFramesMutex);
            DetectPatch(matcher, *frame.image, centres[i].centre, halfW, halfH, r);
        }
        // Served results are in frame pixels, detected ones still in patch pixels; the `served`
        // flag tells the caller which to shift.
        keypoints[i] = std::move(r.keypoints);
        descriptors[i] = r.descriptors;
    }
    if (!wasComputed) {
        std::lock_guard<std::mutex> lock(decodedFramesMutex);
        info.isComputed = true;
        // Only the form is set here. The caller adds the patches afterwards and does so only when
        // this flag is true.
        info.isByPatches = true;
    }
}

int MatchAKAZEInOverlapPatches(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                               AKAZEInfoOfImage& info1, AKAZEInfoOfImage& info2, cv::Mat& warp,
                               std::mutex& decodedFramesMutex, bool byPatches) {
    if (!HasImage(frame1) || !HasImage(frame2)) return 0;
    matcher.FixPatchSize(frame1.image->cols);
    // The relaxed matching needs the vista flag on both frames; one alone is not enough.
    const bool relaxed = frame1.isVista && frame2.isVista;

    if (!byPatches) {
        PatchResult r1, r2;
        WholeFrameOfRecord(matcher, frame1, info1, decodedFramesMutex, cv::Point2f(), r1);
        WholeFrameOfRecord(matcher, frame2, info2, decodedFramesMutex, cv::Point2f(), r2);
        return MatchWholeFrames(frame1, frame2, r1, r2, warp, relaxed);
    }

    const int halfW = matcher.m_patchWidth / 2, halfH = matcher.m_patchHeight / 2;
    // 1-2. Patch centres, then each frame's patches served or detected.
    std::vector<AKAZEPatchCentre> c1, c2;
    CalcPatchCentres(frame1, frame2, halfW, halfH, false, c1, c2);
    std::vector<std::vector<cv::KeyPoint>> k1, k2;
    std::vector<cv::Mat> d1, d2;
    // The mutex must be free here, as CalcAKAZEOfPatches locks it itself.
    CalcAKAZEOfPatches(matcher, frame1, info1, c1, halfW, halfH, decodedFramesMutex, k1, d1);
    CalcAKAZEOfPatches(matcher, frame2, info2, c2, halfW, halfH, decodedFramesMutex, k2, d2);
    // 3. New patches with keypoints into frame pixels and the records.
    {
        std::lock_guard<std::mutex> lock(decodedFramesMutex);
        auto store = [&](std::vector<AKAZEPatchCentre>& c, std::vector<std::vector<cv::KeyPoint>>& k,
                         std::vector<cv::Mat>& d, AKAZEInfoOfImage& info) {
            for (size_t i = 0; i < c.size(); ++i) {
                // A patch without keypoints is not recorded, so a later call near the same centre
                // detects it again.
                if (c[i].served || k[i].empty()) continue;
                ToFramePixels(k[i], c[i].centre, halfW, halfH);
                if (info.isByPatches)
                    info.AddPatch(c[i].centre.x, c[i].centre.y, matcher.m_patchWidth,
                                  matcher.m_patchHeight, k[i], d[i]);
            }
        };
        store(c1, k1, d1, info1);
        store(c2, k2, d2, info2);
    }
    // 4. Combined and matched.
    std::vector<PatchResult> p1(c1.size()), p2(c2.size());
    // Moved out only after `store` has copied the keypoints into the records; in the other order
    // the records would receive empty lists.
    for (size_t i = 0; i < c1.size(); ++i) p1[i] = {std::move(k1[i]), d1[i]};
    for (size_t i = 0; i < c2.size(); ++i) p2[i] = {std::move(k2[i]), d2[i]};
    return CombineAndMatch(frame1, frame2, p1, p2, warp, relaxed);
}

int MatchAKAZEInWholeImg(AKAZEMatcher& matcher, AKAZEImgData& frame1, AKAZEImgData& frame2,
                         AKAZEInfoOfImage& info1, AKAZEInfoOfImage& info2, cv::Mat& warp,
                         std::mutex& decodedFramesMutex, const std::vector<cv::Point>& overlap1,
                         const std::vector<cv::Point>& overlap2, int offsetX, int offsetY) {
    if (!HasImage(frame1) || !HasImage(frame2)) return 0;
    // 1. Patch size (fixed here too, though no patch is used).
    matcher.FixPatchSize(frame1.image->cols);
    // 2-3. Whole frames, keypoints moved by the crop offset into frame pixels.
    const cv::Point2f offset(static_cast<float>(offsetX), static_cast<float>(offsetY));
    PatchResult r1, r2;
    WholeFrameOfRecord(matcher, frame1, info1, decodedFramesMutex, offset, r1);
    WholeFrameOfRecord(matcher, frame2, info2, decodedFramesMutex, offset, r2);
    // 4. Uncropped frames: only keypoints inside the overlap regions.
    if (offsetX == 0 && offsetY == 0) {
        // The crop offset (0, 0) means that the regions are needed, and without four corners for
        // each frame there is no match.
        if (overlap1.size() != 4 || overlap2.size() != 4) return 0;
        // Filters only this call's copy; the record keeps the whole frame and can serve another
        // overlap later.
        KeepInsideRegion(overlap1, r1);
        KeepInsideRegion(overlap2, r2);
    }
    // 5. Matched.
    return MatchWholeFrames(frame1, frame2, r1, r2, warp, false);
}

}  // namespace quenvale
