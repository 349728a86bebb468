// The synchronous canvas: with MaxThreadNumber 1 the append call paints each
// frame onto one canvas matrix (m_canvas), maps its barcodes into
// m_barcodesInCanvas, and the results cut the painted part into m_resultImg.
//
// Spaces: frame pixels; reference pixels (frame 0's; the warps of
// m_AllWarpMatsBasedOnFirstImg carry frame pixels there); content pixels
// (reference x scale, truncated); canvas pixels (content + m_canvasOrigin).
// Outlines, boxes and m_canvasBounds are in content pixels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "foundation/QVAssert.h"
#include "qcx_orvex/canvas/MapBarcode.h"
#include "qcx_orvex/canvas/MappedBarcode.h"
#include "qcx_orvex/canvas/SyncCanvas.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

// The canvas grows by this much on a side that a frame leaves: regrowth
// (the painted part moved, the rest filled) stays rare.
constexpr int kCanvasGrowthStepPx = 2000;

// Rows beyond a frame's box that its barcode checks (a 3 x 3 block around a
// mapped corner) and its samplers may read.
constexpr int kUsedRowMarginPx = 4;

// Takes the canvas rows of content rows minY .. maxY into use.
void UseContentRows(SyncCanvasMatrix& canvas, cv::Point origin, int minY, int maxY) {
    canvas.UseRows(minY + origin.y - kUsedRowMarginPx, maxY + origin.y + kUsedRowMarginPx + 1);
}

// Redundant frame: moved less than this share of its smaller scaled side ...
constexpr double kRedundantMoveRatio = 0.04;
// ... and turned less than this (degrees, modulo 180), with no new barcode.
constexpr int kRedundantTurnDeg = 15;
// Margin by which the inner boxes of kept frames shrink on the side facing
// the newest frame after a scan-path turn: share of the frame width.
constexpr double kTurnInnerBoxShrink = 0.1;

// The canvas list holds frame 0's decoded barcodes again, their corners
// carried from feature to content pixels (frame 0's warp is the identity).
void RestartCanvasBarcodes(const InfoOfImg& first, std::vector<BarcodeInfo>& list, float scale) {
    list.clear();
    AppendBarcodes(first.m_successBarcodes, list);
    const float factor = float(first.m_scale) * scale;
    for (BarcodeInfo& b : list)
        for (cv::Point& p : b.quad) p = cv::Point(int(float(p.x) * factor), int(float(p.y) * factor));
}

// Canvas steps of kCanvasGrowthStepPx needed so that [lo, hi] lies in
// [-origin, size - origin].
int StepsBelow(int lo, int origin) {
    const int64_t over = int64_t(-origin) - lo;
    return over > 0 ? int((over + kCanvasGrowthStepPx - 1) / kCanvasGrowthStepPx) : 0;
}
int StepsAbove(int hi, int size, int origin) {
    const int64_t over = int64_t(hi) - (int64_t(size) - origin);
    return over > 0 ? int((over + kCanvasGrowthStepPx - 1) / kCanvasGrowthStepPx) : 0;
}

// Copies the content box (inclusive ends when `inclusive`) from one canvas to
// the other, clipped to both.
void CopyContentBox(const cv::Mat& from, cv::Point fromOrigin, cv::Mat& to, cv::Point toOrigin, const int box[4],
                    bool inclusive) {
    const int end = inclusive ? 1 : 0;
    int x0 = std::max({box[0], -fromOrigin.x, -toOrigin.x});
    int x1 = std::min({box[1] + end, from.cols - fromOrigin.x, to.cols - toOrigin.x});
    int y0 = std::max({box[2], -fromOrigin.y, -toOrigin.y});
    int y1 = std::min({box[3] + end, from.rows - fromOrigin.y, to.rows - toOrigin.y});
    if (x0 >= x1 || y0 >= y1) return;
    from(cv::Rect(x0 + fromOrigin.x, y0 + fromOrigin.y, x1 - x0, y1 - y0))
        .copyTo(to(cv::Rect(x0 + toOrigin.x, y0 + toOrigin.y, x1 - x0, y1 - y0)));
}

// What the scan-path recalculation changes in the frame lists: kept while
// it runs, so that a frame the canvas then cannot take leaves the run as it
// found it. Outlines and boxes follow from the warps again; the inner boxes
// may carry the shrink of an earlier turn and are kept as they are.
struct RecalcSnapshot {
    bool scanPathTurned = false;
    std::vector<cv::Mat> warps;  // empty for a frame without warp
    std::vector<std::vector<int>> innerBoxes;
};

// The snapshot of the frame lists before the scan-path recalculation.
RecalcSnapshot TakeRecalcSnapshot(bool scanPathTurned, const std::vector<std::unique_ptr<QVMatrix>>& warps,
                                  const std::vector<std::vector<int>>& innerBoxes) {
    RecalcSnapshot before;
    before.scanPathTurned = scanPathTurned;
    before.innerBoxes = innerBoxes;
    before.warps.reserve(warps.size());
    for (const std::unique_ptr<QVMatrix>& warp : warps) before.warps.push_back(warp ? warp->m_mat.clone() : cv::Mat());
    return before;
}

// Canvas steps of kCanvasGrowthStepPx per side.
struct CanvasGrowth {
    int left = 0, right = 0, top = 0, bottom = 0;
};

// The steps per side that every frame box needs to lie on the canvas.
CanvasGrowth CountGrowthSteps(const std::vector<std::vector<int>>& boxes, const SyncCanvasMatrix& canvas,
                              cv::Point origin) {
    CanvasGrowth g;
    for (const std::vector<int>& box : boxes) {
        if (box.size() != 4) continue;
        g.left = std::max(g.left, StepsBelow(box[0], origin.x));
        g.right = std::max(g.right, StepsAbove(box[1], canvas.Cols(), origin.x));
        g.top = std::max(g.top, StepsBelow(box[2], origin.y));
        g.bottom = std::max(g.bottom, StepsAbove(box[3], canvas.Rows(), origin.y));
    }
    return g;
}

// Direction difference of the first edges of two outlines, folded to 0..90.
int EdgeTurnDeg(QV_Quad& older, QV_Quad& newer) {
    int diff = std::abs(older.m_edges[0].GetAngle() % 360 - newer.m_edges[0].GetAngle());
    if (diff > 180) diff = 360 - diff;
    if (diff > 90) diff = 180 - diff;
    return diff;
}

// A newest frame that moved and turned too little against the one before
// (outlines in content pixels) adds nothing to paint.
bool IsRedundantFrame(QV_Quad& older, QV_Quad& newer, const InfoOfImg& newest, float s) {
    const cv::Point co = older.GetCenter(), cn = newer.GetCenter();
    const double d = std::hypot(double(cn.x - co.x), double(cn.y - co.y));
    const QVMatrix* image = newest.Image();
    const int cols = image != nullptr ? image->Cols() : newest.m_width;
    const int rows = image != nullptr ? image->Rows() : newest.m_height;
    const int side = std::min(int(float(cols) * s), int(float(rows) * s));
    return d < kRedundantMoveRatio * side && EdgeTurnDeg(older, newer) < kRedundantTurnDeg;
}

}  // namespace

bool OrvexInner::CalcWarpedOutlineOfImg(int index, float scale) {
    QV_ASSERT(!m_infoOfImgs.empty(), "OrvexInner");
    QV_ASSERT(m_infoOfImgs.size() == m_AllWarpMatsBasedOnFirstImg.size(), "OrvexInner");
    if (index < 0 || size_t(index) >= m_infoOfImgs.size() || m_infoOfImgs.size() != m_AllWarpMatsBasedOnFirstImg.size())
        return false;
    if (m_warpedImgOutlines.size() <= size_t(index)) m_warpedImgOutlines.resize(size_t(index) + 1);
    if (m_warpedImgBoundingBoxes.size() <= size_t(index)) m_warpedImgBoundingBoxes.resize(size_t(index) + 1);
    if (m_warpedImgInnerBoxes.size() <= size_t(index)) m_warpedImgInnerBoxes.resize(size_t(index) + 1);
    QV_Quad& outline = m_warpedImgOutlines[size_t(index)];
    std::vector<int>& box = m_warpedImgBoundingBoxes[size_t(index)];
    std::vector<int>& inner = m_warpedImgInnerBoxes[size_t(index)];

    const InfoOfImg* info = m_infoOfImgs[size_t(index)].Get();
    const QVMatrix* warp = m_AllWarpMatsBasedOnFirstImg[size_t(index)].get();
    const int w = info != nullptr ? info->m_width : 0, h = info != nullptr ? info->m_height : 0;
    const cv::Point corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    if (info != nullptr && warp != nullptr && WarpOutlineWithInnerBox(corners, scale, *warp, outline, box, inner))
        return true;
    // No usable warp: an empty outline at the origin, painting nothing.
    outline.SetCorners(0, 0, 0, 0, 0, 0, 0, 0);
    box.assign(4, 0);
    inner.assign(4, 0);
    return false;
}

void OrvexInner::DrawFirstImage(float scale) {
    const InfoOfImg& first = *m_infoOfImgs[0].Get();
    UseContentRows(*m_canvas, m_canvasOrigin, 0, int(float(first.m_height) * scale));
    if (const QVMatrix* image = first.Image()) DrawScaledImage(*m_canvas, *image, m_canvasOrigin, scale, m_isGrayscale);
    RestartCanvasBarcodes(first, m_barcodesInCanvas.Value(), scale);
    m_canvasBounds = {0, int(float(first.m_width) * scale), 0, int(float(first.m_height) * scale)};
}

void OrvexInner::MapImagePixels(int index, float scale) {
    const InfoOfImg* info = m_infoOfImgs[size_t(index)].Get();
    const QVMatrix* warp = m_AllWarpMatsBasedOnFirstImg[size_t(index)].get();
    const std::vector<int>& box = m_warpedImgBoundingBoxes[size_t(index)];
    if (info == nullptr || warp == nullptr || info->Image() == nullptr || box.size() != 4 || !m_canvas) return;
    // 1. Widen the painted bounds.
    m_canvasBounds = {std::min(m_canvasBounds[0], box[0]), std::max(m_canvasBounds[1], box[1]),
                      std::min(m_canvasBounds[2], box[2]), std::max(m_canvasBounds[3], box[3])};
    // 2. Inverse of the warp as 3 x 3 doubles; a singular or wild inverse
    // paints nothing.
    cv::Matx33d forward = cv::Matx33d::eye();
    for (int r = 0; r < warp->Rows() && r < 3; ++r)
        for (int c = 0; c < 3; ++c) forward(r, c) = warp->m_mat.at<double>(r, c);
    bool invertible = false;
    const cv::Matx33d inverse = forward.inv(cv::DECOMP_LU, &invertible);
    if (!invertible || !cv::checkRange(cv::Mat(inverse))) return;
    // 3. The frame's box clipped to the canvas.
    const int region[4] = {std::max(box[0], -m_canvasOrigin.x), std::min(box[1], m_canvas->Cols() - m_canvasOrigin.x),
                           std::max(box[2], -m_canvasOrigin.y), std::min(box[3], m_canvas->Rows() - m_canvasOrigin.y)};
    UseContentRows(*m_canvas, m_canvasOrigin, region[2], region[3]);
    // 4. Paint outside the inner box of the frame painted last.
    static const int kNoBox[4] = {0, 0, 0, 0};
    const int* previous = kNoBox;
    if (m_canvasPaintIndex >= 0 && size_t(m_canvasPaintIndex) < m_warpedImgInnerBoxes.size() &&
        m_warpedImgInnerBoxes[size_t(m_canvasPaintIndex)].size() == 4)
        previous = m_warpedImgInnerBoxes[size_t(m_canvasPaintIndex)].data();
    MapPixelsInRegions(*m_canvas, *info->Image(), inverse, previous, region, m_canvasOrigin, scale, m_isGrayscale);
    m_canvasPaintIndex = index;
}

void OrvexInner::StitchContinuousImages(float scale) {
    QV_ASSERT(!m_infoOfImgs.empty(), "OrvexInner");
    if (m_infoOfImgs.empty()) return;
    const int n = int(m_infoOfImgs.size());
    // 1. Frames up to the anchor kept their warps (and outlines).
    int k = 0;
    const InfoOfImg& newest = *m_infoOfImgs.back().Get();
    if (newest.m_isWarpRecalculated) {
        const int anchor = newest.m_firstRecalculatedIndex;
        m_canvasPaintIndex = anchor >= 4 ? anchor - 3 : 0;
        k = anchor + 1;
    }
    // 2. The canvas list starts again from frame 0's barcodes.
    const InfoOfImg& first = *m_infoOfImgs[0].Get();
    std::vector<BarcodeInfo>& list = m_barcodesInCanvas.Value();
    RestartCanvasBarcodes(first, list, scale);
    // 3. Frames 1 .. n - 2 again, in order.
    for (int i = 1; i <= n - 2; ++i) {
        const QVMatrix* warp = m_AllWarpMatsBasedOnFirstImg[size_t(i)].get();
        if (warp != nullptr) {
            bool added = false;
            m_lastMapBarcodeResult = MapBarcode(*m_infoOfImgs[size_t(i)].Get(), list, *warp, m_canvasOrigin.x,
                                                m_canvasOrigin.y, scale, *m_canvas, m_canvasBounds.data(), added,
                                                m_ifExistDuplicateCode, m_functionalMode, m_isGrayscale);
        }
        if (i > k) CalcWarpedOutlineOfImg(i, scale);
        MapImagePixels(i, scale);
    }
}

int OrvexInner::StitchLastImage(bool& dropLastFrame) {
    const float s = m_previewImgScaleRatio;
    // 1. Preconditions (engine state; the release build refuses the frame).
    dropLastFrame = true;
    if (!IsLastImageStitchable(s)) {
        ++m_numOfDroppedSyncFrames;
        return kOrvexOk;
    }
    const int n = int(m_infoOfImgs.size());
    // 2. Was the newest frame matched to one just before it?
    const bool recent = m_bestMapImgIndex >= n - 1 - m_numOfHeadFrames && m_bestMapImgIndex <= n - 2;

    // 3. Scan-path turn.
    bool recalculated = false;
    int anchor = -1;
    RecalcSnapshot before;
    if (m_scanPathMode && recent && m_functionalMode == 0) {
        before = TakeRecalcSnapshot(m_isScanPathTurned, m_AllWarpMatsBasedOnFirstImg, m_warpedImgInnerBoxes);
        recalculated = FollowScanPathTurn(n, s, anchor);
    }

    // 4. Growth: as many steps per side as the outlines need.
    const CanvasGrowth growth = CountGrowthSteps(m_warpedImgBoundingBoxes, *m_canvas, m_canvasOrigin);
    // 5, 6. A larger canvas when it grows, a rebuilt one when the warps
    // changed. A canvas that cannot grow refuses the frame with -10001 and
    // leaves everything stitched as it was.
    if (growth.left + growth.right + growth.top + growth.bottom > 0 || recalculated) {
        if (!ResizeSyncCanvas(growth.left, growth.right, growth.top, growth.bottom, recalculated, anchor)) {
            if (m_scanPathMode && recent && m_functionalMode == 0) m_isScanPathTurned = before.scanPathTurned;
            if (recalculated) RestoreRecalcSnapshot(before.warps, before.innerBoxes, n, s);
            ++m_numOfDroppedSyncFrames;
            return kErrMemoryExhausted;
        }
        if (recalculated) StitchContinuousImages(s);
    }

    // 8. The first frame.
    if (n == 1) {
        DrawFirstImage(s);
        dropLastFrame = false;
    } else {
        // 9. Barcodes of the newest frame, then its pixels unless redundant.
        dropLastFrame = MapLastImage(n, s);
    }

    // 10. The result image is built when results are asked for.
    // 11. Consecutive refused frames.
    if (m_functionalMode == 1) {
        dropLastFrame = false;
        m_numOfDroppedSyncFrames = 0;
    } else {
        m_numOfDroppedSyncFrames = dropLastFrame ? m_numOfDroppedSyncFrames + 1 : 0;
    }
    // 12. FunctionalMode 1 keeps at most m_releaseLagFrames frames.
    if (m_functionalMode == 1 && int(m_infoOfImgs.size()) > m_releaseLagFrames) ReleaseLaggingImage();
    return kOrvexOk;
}

bool OrvexInner::IsLastImageStitchable(float s) {
    QV_ASSERT((!m_AllWarpMatsBasedOnFirstImg.empty()) && (!m_infoOfImgs.empty()), "OrvexInner");
    QV_ASSERT(m_bestMapImgIndex != -1, "OrvexInner");
    QV_ASSERT(s <= 1.001f, "OrvexInner");
    if (m_AllWarpMatsBasedOnFirstImg.empty() || m_infoOfImgs.empty() || m_bestMapImgIndex == -1 ||
        m_infoOfImgs.size() != m_AllWarpMatsBasedOnFirstImg.size() || !m_canvas || !(s > 0.0f && s <= 1.001f) ||
        m_infoOfImgs.back().Get() == nullptr)
        return false;
    const int n = int(m_infoOfImgs.size());
    // The newest frame's outline at the canvas scale; a warp that carries a
    // corner past the int range cannot be painted.
    return CalcWarpedOutlineOfImg(n - 1, s);
}

bool OrvexInner::FollowScanPathTurn(int n, float s, int& anchor) {
    // a. The angle between the first and the latest centre step.
    if (!m_isScanPathTurned && n > 3) {
        const cv::Point c0 = m_warpedImgOutlines[0].GetCenter(), c1 = m_warpedImgOutlines[1].GetCenter();
        const cv::Point cp = m_warpedImgOutlines[size_t(n - 2)].GetCenter();
        const cv::Point cn = m_warpedImgOutlines[size_t(n - 1)].GetCenter();
        const __int128 ax = c1.x - c0.x, ay = c1.y - c0.y, bx = cn.x - cp.x, by = cn.y - cp.y;
        const __int128 dot = ax * bx + ay * by;
        if ((ax * ax + ay * ay) * (bx * bx + by * by) >= 3 * dot * dot) m_isScanPathTurned = true;
    }
    // b. Recalculate the warps of the overlapping frames.
    if (!m_isScanPathTurned) return false;
    const bool recalculated = RecalcWarpMatOfOverlapImg();
    const InfoOfImg& newest = *m_infoOfImgs.back().Get();
    if (!recalculated || !newest.m_isWarpRecalculated) return false;
    anchor = std::min(newest.m_firstRecalculatedIndex, n - 1);
    m_warpedImgBoundingBoxes.clear();
    m_warpedImgOutlines.clear();
    for (int i = 0; i < n; ++i) CalcWarpedOutlineOfImg(i, s);
    // c. The kept frames' inner boxes give way on the side of the newest frame.
    if (m_lastMapBarcodeResult) {
        const int g = int(float(newest.m_width) * kTurnInnerBoxShrink);
        const cv::Point cN = m_warpedImgOutlines[size_t(n - 1)].GetCenter();
        for (int i = 0; i <= anchor; ++i) {
            const cv::Point ci = m_warpedImgOutlines[size_t(i)].GetCenter();
            std::vector<int>& inner = m_warpedImgInnerBoxes[size_t(i)];
            if (cN.x < ci.x) inner[0] += g; else inner[1] -= g;
            if (cN.y < ci.y) inner[2] += g; else inner[3] -= g;
        }
    }
    return true;
}

bool OrvexInner::ResizeSyncCanvas(int left, int right, int top, int bottom, bool recalculated, int anchor) {
    const int64_t width = int64_t(m_canvas->Cols()) + int64_t(left + right) * kCanvasGrowthStepPx;
    const int64_t height = int64_t(m_canvas->Rows()) + int64_t(top + bottom) * kCanvasGrowthStepPx;
    const cv::Point origin(m_canvasOrigin.x + left * kCanvasGrowthStepPx, m_canvasOrigin.y + top * kCanvasGrowthStepPx);
    bool placed = width * height * m_canvas->Channels() <= m_maxCanvasBytes;
    if (placed && !recalculated) {
        // The painted part keeps its content point; the rest is unfilled.
        const cv::Rect painted(m_canvasBounds[0] + m_canvasOrigin.x, m_canvasBounds[2] + m_canvasOrigin.y,
                               m_canvasBounds[1] - m_canvasBounds[0], m_canvasBounds[3] - m_canvasBounds[2]);
        placed = m_canvas->Grow(left * kCanvasGrowthStepPx, right * kCanvasGrowthStepPx, top * kCanvasGrowthStepPx,
                                bottom * kCanvasGrowthStepPx, painted);
    } else if (placed) {
        placed = RebuildSyncCanvas(width, height, origin, anchor);
    }
    if (placed) m_canvasOrigin = origin;
    return placed;
}

bool OrvexInner::RebuildSyncCanvas(int64_t width, int64_t height, cv::Point origin, int anchor) {
    // Only the inner boxes of the frames whose warps stayed are kept.
    std::unique_ptr<SyncCanvasMatrix> rebuilt;
    try {
        rebuilt = std::make_unique<SyncCanvasMatrix>(int(height), int(width), m_canvas->Type());
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Every row the frames painted again will reach, at once.
    int minY = m_canvasBounds[2], maxY = m_canvasBounds[3];
    for (const std::vector<int>& box : m_warpedImgBoundingBoxes)
        if (box.size() == 4) minY = std::min(minY, box[2]), maxY = std::max(maxY, box[3]);
    UseContentRows(*rebuilt, origin, minY, maxY);
    for (int i = 0; i <= anchor && size_t(i) < m_warpedImgInnerBoxes.size(); ++i) {
        const std::vector<int>& inner = m_warpedImgInnerBoxes[size_t(i)];
        if (inner.size() == 4 && inner[0] <= inner[1] && inner[2] <= inner[3])
            CopyContentBox(m_canvas->m_mat, m_canvasOrigin, rebuilt->m_mat, origin, inner.data(), true);
    }
    m_canvas = std::move(rebuilt);
    return true;
}

void OrvexInner::RestoreRecalcSnapshot(std::vector<cv::Mat>& warps, std::vector<std::vector<int>>& innerBoxes,
                                       int n, float s) {
    for (int i = 0; i < n; ++i)
        if (m_AllWarpMatsBasedOnFirstImg[size_t(i)] && !warps[size_t(i)].empty())
            warps[size_t(i)].copyTo(m_AllWarpMatsBasedOnFirstImg[size_t(i)]->m_mat);
    for (int i = 0; i < n; ++i) CalcWarpedOutlineOfImg(i, s);
    m_warpedImgInnerBoxes = std::move(innerBoxes);
}

bool OrvexInner::MapLastImage(int n, float s) {
    InfoOfImg& newest = *m_infoOfImgs.back().Get();
    const std::vector<int>& newestBox = m_warpedImgBoundingBoxes[size_t(n - 1)];
    UseContentRows(*m_canvas, m_canvasOrigin, newestBox[2], newestBox[3]);
    bool barcodeAdded = false;
    m_lastMapBarcodeResult =
        MapBarcode(newest, m_barcodesInCanvas.Value(), *m_AllWarpMatsBasedOnFirstImg.back(), m_canvasOrigin.x,
                   m_canvasOrigin.y, s, *m_canvas, m_canvasBounds.data(), barcodeAdded, m_ifExistDuplicateCode,
                   m_functionalMode, m_isGrayscale);
    if (m_functionalMode == 1) return false;
    const bool redundant = !barcodeAdded && IsRedundantFrame(m_warpedImgOutlines[size_t(n - 2)],
                                                             m_warpedImgOutlines[size_t(n - 1)], newest, s);
    if (!redundant) MapImagePixels(n - 1, s);
    return redundant;
}

void OrvexInner::ReleaseLaggingImage() {
    deleteImg();
    auto it = std::find(m_activeImgIndex.begin(), m_activeImgIndex.end(), 1);
    if (it != m_activeImgIndex.end()) m_activeImgIndex.erase(it);
    for (int& index : m_activeImgIndex)
        if (index > 0) --index;
}

bool OrvexInner::FindResultRegion(cv::Rect* region) const {
    const int minX = m_canvasBounds[0], maxX = m_canvasBounds[1], minY = m_canvasBounds[2], maxY = m_canvasBounds[3];
    if (!m_canvas || m_infoOfImgs.empty() || minX >= maxX || minY >= maxY) return false;
    *region = cv::Rect(minX + m_canvasOrigin.x, minY + m_canvasOrigin.y, maxX - minX, maxY - minY);
    return (*region & cv::Rect(0, 0, m_canvas->Cols(), m_canvas->Rows())) == *region;
}

bool OrvexInner::BuildResultImage() {
    // 1. The painted part of the canvas, a copy of its own.
    m_resultImg.reset();
    m_MapResult.Value().clear();
    cv::Rect region;
    if (!FindResultRegion(&region)) return false;
    m_canvas->UseRows(region.y, region.y + region.height);
    m_resultImg = std::make_unique<QVMatrix>(*m_canvas, region);
    // 2 to 4. The barcode records.
    BuildMapResult();
    return true;
}

void OrvexInner::BuildMapResult() {
    std::vector<MappedBarcode>& result = m_MapResult.Value();
    result.clear();
    const std::vector<BarcodeInfo>& list = m_barcodesInCanvas.Value();
    const InfoOfImg* first = m_infoOfImgs.empty() ? nullptr : m_infoOfImgs[0].Get();
    const float frame0Factor = first != nullptr ? float(first->m_scale) * m_previewImgScaleRatio : 0.0f;
    result.reserve(list.size());
    for (const BarcodeInfo& b : list) {
        cv::Point quad[4] = {b.quad[0], b.quad[1], b.quad[2], b.quad[3]};
        // 3. FunctionalMode 1: snap to a quad of frame 0 of about the same
        // area (zones first, decoded barcodes after, so those win).
        if (m_functionalMode == 1 && first != nullptr) {
            const int original[8] = {b.quad[0].x, b.quad[0].y, b.quad[1].x, b.quad[1].y,
                                     b.quad[2].x, b.quad[2].y, b.quad[3].x, b.quad[3].y};
            for (const std::vector<BarcodeInfo>* frameList : {&first->m_failedBarcodes, &first->m_successBarcodes}) {
                for (const BarcodeInfo& f : *frameList) {
                    cv::Point scaled[4];
                    for (int k = 0; k < 4; ++k)
                        scaled[k] = cv::Point(int(float(f.quad[k].x) * frame0Factor), int(float(f.quad[k].y) * frame0Factor));
                    if (IsQuadsOverlappedWithSimilarArea(original, scaled)) {
                        std::copy(scaled, scaled + 4, quad);
                        break;
                    }
                }
            }
        }
        MappedBarcode m;
        const unsigned char* bytes = b.Bytes();
        if (bytes != nullptr) {
            m.SetBytes(reinterpret_cast<const char*>(bytes), b.bytesLength);
        } else {
            // Without a byte array the text holds the value.
            m.SetBytes(b.text.data(), int32_t(std::min<size_t>(b.text.size(), size_t(std::max(b.bytesLength, 0)))));
        }
        m.format = b.format;
        m.formatString = b.formatName;
        m.format_2 = b.format_2;
        m.formatString_2 = b.formatName_2;
        m.confidence = b.confidence;
        m.maxConfidence = b.secondConfidence;
        // 4. Relative to the result image.
        const int dx = m_canvasBounds[0], dy = m_canvasBounds[2];
        m.x1 = quad[0].x - dx, m.y1 = quad[0].y - dy, m.x2 = quad[1].x - dx, m.y2 = quad[1].y - dy;
        m.x3 = quad[2].x - dx, m.y3 = quad[2].y - dy, m.x4 = quad[3].x - dx, m.y4 = quad[3].y - dy;
        result.push_back(std::move(m));
    }
}

}  // namespace quenvale
