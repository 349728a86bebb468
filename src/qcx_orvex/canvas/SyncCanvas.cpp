#include "qcx_orvex/canvas/SyncCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "qcx_orvex/canvas/SampleRange.h"
#include "qcx_orvex/geometry/Tools.h"

namespace quenvale {

namespace {

// Pixels of a sampled frame that the bilinear samplers cannot fill (the last
// column and row need a right and lower neighbour) lie within this many
// content pixels of the frame's box. The previous frame's inner box is
// shrunk by it before it excludes pixels, so that those never become holes.
constexpr int kSamplerMarginPx = 2;

// Inset of a computed (not axis-parallel) inner box, content pixels: keeps
// it clear of the slanted edges' truncation.
constexpr int kInnerBoxInsetPx = 10;

bool IsUnfilled(const uint8_t* p, int channels) {
    if (channels == 1) return p[0] == kUnfilledGray;
    return p[0] == kUnfilledBgr[0] && p[1] == kUnfilledBgr[1] && p[2] == kUnfilledBgr[2];
}

// y of the straight line through p and q at x (double precision). A vertical
// line has no value at x: the end nearer the box inside is taken (the lower
// one for a top edge, the upper one for a bottom edge) so that the box stays
// inside the outline.
double LineYAt(const cv::Point& p, const cv::Point& q, double x, bool forTop) {
    if (p.x == q.x) return forTop ? std::max(p.y, q.y) : std::min(p.y, q.y);
    return p.y + (q.y - p.y) * (x - p.x) / double(q.x - p.x);
}

void ComputeInnerBox(const cv::Point c[4], const std::vector<int>& box, std::vector<int>& inner) {
    const int minX = box[0], maxX = box[1], minY = box[2], maxY = box[3];
    // 1. An axis-parallel rectangle: the box itself.
    int nMinX = 0, nMaxX = 0, nMinY = 0, nMaxY = 0;
    for (int i = 0; i < 4; ++i) {
        nMinX += c[i].x == minX;
        nMaxX += c[i].x == maxX;
        nMinY += c[i].y == minY;
        nMaxY += c[i].y == maxY;
    }
    if (nMinX == 2 && nMaxX == 2 && nMinY == 2 && nMaxY == 2) {
        inner = box;
        return;
    }
    // 2. Corners by decreasing x, equal x in corner order.
    int order[4] = {0, 1, 2, 3};
    std::stable_sort(order, order + 4, [&](int a, int b) { return c[a].x > c[b].x; });
    const int ia = order[0], ib = order[1], ic = order[2], id = order[3];
    const cv::Point &A = c[ia], &B = c[ib], &C = c[ic], &D = c[id];
    auto pred = [&](int i) { return c[(i + 3) % 4]; };
    auto succ = [&](int i) { return c[(i + 1) % 4]; };
    int left, right, top, bottom;
    if (A.x == maxX && B.x == maxX) {
        // 3. A right edge.
        left = std::max(C.x, D.x);
        right = maxX;
        top = std::min(A.y, B.y);
        bottom = std::max(A.y, B.y);
    } else if (C.x == minX && D.x == minX) {
        // 4. A left edge.
        left = minX;
        right = std::min(A.x, B.x);
        top = std::min(C.y, D.y);
        bottom = std::max(C.y, D.y);
    } else if (std::abs(ib - ic) == 2) {
        // 5. B and C opposite corners.
        left = C.x;
        right = B.x;
        if (B.y < C.y) {
            top = std::max(int(LineYAt(B, pred(ib), C.x, true)), B.y);
            bottom = std::min(int(LineYAt(C, pred(ic), B.x, false)), C.y);
        } else {
            top = std::max(int(LineYAt(C, succ(ic), B.x, true)), C.y);
            bottom = std::min(int(LineYAt(B, succ(ib), C.x, false)), B.y);
        }
    } else {
        // 6. B and C adjacent: the edge A-D bounds the other side.
        left = C.x;
        right = B.x;
        const int yC = int(LineYAt(A, D, C.x, B.y >= A.y));
        const int yB = int(LineYAt(A, D, B.x, B.y >= A.y));
        if (B.y < A.y) {
            top = std::max(C.y, B.y);
            bottom = std::min(yC, yB);
        } else {
            bottom = std::min(C.y, B.y);
            top = std::max(yC, yB);
        }
    }
    // 7. Inset.
    inner = {left + kInnerBoxInsetPx, right - kInnerBoxInsetPx, top + kInnerBoxInsetPx, bottom - kInnerBoxInsetPx};
}

template <int C>
void PaintPiece(cv::Mat& canvas, const cv::Mat& image, const cv::Matx33d& inv, const CanvasBox& piece,
                cv::Point origin, float scale, bool perspective) {
    const int width = image.cols, height = image.rows;
    for (int y = piece[2]; y < piece[3]; ++y) {
        uint8_t* row = canvas.ptr<uint8_t>(y + origin.y);
        const double ry = double(int(float(y) / scale));
        for (int x = piece[0]; x < piece[1]; ++x) {
            uint8_t* out = row + size_t(x + origin.x) * C;
            if (!IsUnfilled(out, C)) continue;
            const double rx = double(int(float(x) / scale));
            double fx = inv(0, 0) * rx + inv(0, 1) * ry + inv(0, 2);
            double fy = inv(1, 0) * rx + inv(1, 1) * ry + inv(1, 2);
            if (perspective) {
                const double w = inv(2, 0) * rx + inv(2, 1) * ry + inv(2, 2);
                fx /= w;
                fy /= w;
            }
            if (!HasBilinearNeighbours(fx, fy, width, height)) continue;
            const float sx = float(fx), sy = float(fy);
            if (C == 1) {
                SampleGrayPixelBilinear(sx, sy, image, *out);
            } else {
                SampleColorPixelBilinear(sx, sy, image, out);
            }
        }
    }
}

// One canvas row of `cols` pixels in the unfilled colour: the source of
// every background fill of a row or part of one.
std::vector<uint8_t> UnfilledRow(int cols, int channels) {
    std::vector<uint8_t> row(size_t(cols) * size_t(channels));
    if (channels == 1) {
        std::fill(row.begin(), row.end(), kUnfilledGray);
    } else {
        for (size_t i = 0; i < row.size(); ++i) row[i] = kUnfilledBgr[i % 3];
    }
    return row;
}

}  // namespace

SyncCanvasMatrix::SyncCanvasMatrix(int rows, int cols, int type) {
    if (rows <= 0 || cols <= 0 || CV_MAT_DEPTH(type) != CV_8U || (CV_MAT_CN(type) != 1 && CV_MAT_CN(type) != 3))
        return;
    const size_t step = size_t(cols) * size_t(CV_MAT_CN(type));
    // A mapping of its own: its pages take memory only once written, and a
    // growth remaps it without a copy.
    void* block = mmap(nullptr, step * size_t(rows), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    m_block = static_cast<unsigned char*>(block);
    m_blockBytes = step * size_t(rows);
    // Rows are taken into use a band at a time: the huge pages the band
    // covers fault in once each, not once per 4 KB page (a growth keeps the
    // advice). Only a hint; the band's two ends may take up to a huge page
    // more each.
    madvise(m_block, m_blockBytes, MADV_HUGEPAGE);
    m_mat = cv::Mat(rows, cols, CV_MAKETYPE(CV_8U, CV_MAT_CN(type)), m_block, step);
}

SyncCanvasMatrix::~SyncCanvasMatrix() {
    m_mat = cv::Mat();
    if (m_block != nullptr) munmap(m_block, m_blockBytes);
}

void SyncCanvasMatrix::UseRows(int first, int end) {
    if (m_block == nullptr) return;
    first = std::max(first, 0);
    end = std::min(end, m_mat.rows);
    if (first >= end) return;
    const size_t step = m_mat.step[0];
    const std::vector<uint8_t> unfilled = UnfilledRow(m_mat.cols, m_mat.channels());
    auto fill = [&](int from, int to) {
        for (int y = from; y < to; ++y) std::memcpy(m_block + size_t(y) * step, unfilled.data(), step);
    };
    if (m_usedBegin >= m_usedEnd) {
        fill(first, end);
        m_usedBegin = first;
        m_usedEnd = end;
        return;
    }
    if (first < m_usedBegin) fill(first, m_usedBegin);
    if (end > m_usedEnd) fill(m_usedEnd, end);
    m_usedBegin = std::min(m_usedBegin, first);
    m_usedEnd = std::max(m_usedEnd, end);
}

void SyncCanvasMatrix::ReleaseUnusedRows() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t step = m_mat.step[0];
    const bool none = m_usedBegin >= m_usedEnd;
    // Whole pages only: a page shared with a row in use keeps its bytes.
    const size_t below = none ? m_blockBytes : size_t(m_usedBegin) * step / page * page;
    if (below > 0) madvise(m_block, below, MADV_DONTNEED);
    if (none) return;
    const size_t above = (size_t(m_usedEnd) * step + page - 1) / page * page;
    if (above < m_blockBytes) madvise(m_block + above, m_blockBytes - above, MADV_DONTNEED);
}

bool SyncCanvasMatrix::Grow(int left, int right, int top, int bottom, const cv::Rect& keep) {
    if (m_block == nullptr || left < 0 || right < 0 || top < 0 || bottom < 0) return false;
    const int channels = m_mat.channels(), type = m_mat.type();
    const int oldRows = m_mat.rows, oldCols = m_mat.cols;
    const cv::Rect kept = keep & cv::Rect(0, m_usedBegin, oldCols, m_usedEnd - m_usedBegin);
    const int rows = oldRows + top + bottom, cols = oldCols + left + right;
    const size_t oldStep = size_t(oldCols) * size_t(channels), step = size_t(cols) * size_t(channels);
    const size_t bytes = step * size_t(rows);
    void* grown = mremap(m_block, m_blockBytes, bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    auto* block = static_cast<unsigned char*>(grown);
    m_block = block;
    m_blockBytes = bytes;
    // Rows in use from the last one up: a pixel's new offset is never below
    // its old one, so a row written here only covers old rows already moved.
    const std::vector<uint8_t> unfilled = UnfilledRow(cols, channels);
    const size_t keptBytes = size_t(kept.width) * size_t(channels);
    const size_t leftBytes = size_t(kept.x + left) * size_t(channels);
    const bool anyUsed = m_usedBegin < m_usedEnd;
    for (int y = anyUsed ? m_usedEnd - 1 + top : -1; y >= m_usedBegin + top; --y) {
        unsigned char* row = block + size_t(y) * step;
        const int oldY = y - top;
        if (kept.empty() || oldY < kept.y || oldY >= kept.y + kept.height) {
            std::memcpy(row, unfilled.data(), step);
            continue;
        }
        std::memmove(row + leftBytes, block + size_t(oldY) * oldStep + size_t(kept.x) * size_t(channels), keptBytes);
        std::memcpy(row, unfilled.data(), leftBytes);
        std::memcpy(row + leftBytes + keptBytes, unfilled.data(), step - leftBytes - keptBytes);
    }
    if (anyUsed) {
        m_usedBegin += top;
        m_usedEnd += top;
    }
    m_mat = cv::Mat(rows, cols, type, block, step);
    // The old layout's pages below and above the moved rows hold stale bytes.
    ReleaseUnusedRows();
    return true;
}

void FillCanvasBackground(QVMatrix& canvas, int type) {
    cv::Mat& m = canvas.m_mat;
    if (m.empty()) return;
    if (type == CV_8UC3 && m.type() == CV_8UC3) {
        m.setTo(cv::Scalar(kUnfilledBgr[0], kUnfilledBgr[1], kUnfilledBgr[2]));
        return;
    }
    // Any other type: the first `cols` bytes of every row (every pixel of a
    // grey canvas).
    for (int y = 0; y < m.rows; ++y) std::memset(m.ptr<uint8_t>(y), kUnfilledGray, size_t(m.cols));
}

bool WarpOutlineToQuad(const cv::Point corners[4], float scale, const QVMatrix& warp, QV_Quad& outline,
                       std::vector<int>& box) {
    const cv::Mat& m = warp.m_mat;
    if (m.type() != CV_64FC1 || m.cols != 3 || (m.rows != 2 && m.rows != 3)) return false;
    const double* r0 = m.ptr<double>(0);
    const double* r1 = m.ptr<double>(1);
    const double* r2 = m.rows == 3 ? m.ptr<double>(2) : nullptr;
    int out[8];
    for (int i = 0; i < 4; ++i) {
        const double x = corners[i].x, y = corners[i].y;
        const double w = r2 != nullptr ? r2[0] * x + r2[1] * y + r2[2] : 1.0;
        const float wx = float((r0[0] * x + r0[1] * y + r0[2]) / w);
        const float wy = float((r1[0] * x + r1[1] * y + r1[2]) / w);
        const float cx = wx * scale, cy = wy * scale;
        if (!(std::fabs(cx) < kMaxWarpedCoordinate && std::fabs(cy) < kMaxWarpedCoordinate)) return false;
        out[2 * i] = int(cx);
        out[2 * i + 1] = int(cy);
    }
    outline.SetCorners(out);
    box = {std::min({out[0], out[2], out[4], out[6]}), std::max({out[0], out[2], out[4], out[6]}),
           std::min({out[1], out[3], out[5], out[7]}), std::max({out[1], out[3], out[5], out[7]})};
    return true;
}

bool WarpOutlineWithInnerBox(const cv::Point corners[4], float scale, const QVMatrix& warp, QV_Quad& outline,
                             std::vector<int>& box, std::vector<int>& innerBox) {
    if (!WarpOutlineToQuad(corners, scale, warp, outline, box)) return false;
    ComputeInnerBox(outline.m_corners, box, innerBox);
    return true;
}

std::vector<CanvasBox> SubtractBox(const int box1[4], const int box2[4]) {
    std::vector<CanvasBox> pieces;
    if (box2[0] >= box2[1] || box2[2] >= box2[3]) return pieces;
    // Overlap = sum of the two widths minus the width of their union.
    const int overlapW = (box1[1] - box1[0]) + (box2[1] - box2[0]) - (std::max(box1[1], box2[1]) - std::min(box1[0], box2[0]));
    const int overlapH = (box1[3] - box1[2]) + (box2[3] - box2[2]) - (std::max(box1[3], box2[3]) - std::min(box1[2], box2[2]));
    if (overlapW <= 0 || overlapH <= 0) return pieces;
    const int x0 = std::max(box1[0], box2[0]), x1 = std::min(box1[1], box2[1]);
    const int y0 = std::max(box1[2], box2[2]), y1 = std::min(box1[3], box2[3]);
    if (box1[2] < y0) pieces.push_back({box1[0], box1[1], box1[2], y0});
    if (y1 < box1[3]) pieces.push_back({box1[0], box1[1], y1, box1[3]});
    if (box1[0] < x0) pieces.push_back({box1[0], x0, y0, y1});
    if (x1 < box1[1]) pieces.push_back({x1, box1[1], y0, y1});
    return pieces;
}

void DrawScaledImage(QVMatrix& canvas, const QVMatrix& image, cv::Point offset, float scale, bool isGray) {
    cv::Mat& dst = canvas.m_mat;
    const cv::Mat& src = image.m_mat;
    const int channels = isGray ? 1 : 3;
    if (dst.empty() || src.empty() || dst.channels() != channels || src.channels() != channels || !(scale > 0.0f))
        return;
    const int rows = int(float(src.rows) * scale), cols = int(float(src.cols) * scale);
    for (int i = 0; i < rows; ++i) {
        const int y = offset.y + i;
        if (y < 0 || y >= dst.rows) continue;
        const int si = std::min(int(float(i) / scale), src.rows - 1);
        const uint8_t* srow = src.ptr<uint8_t>(si);
        uint8_t* drow = dst.ptr<uint8_t>(y);
        for (int j = 0; j < cols; ++j) {
            const int x = offset.x + j;
            if (x < 0 || x >= dst.cols) continue;
            const int sj = std::min(int(float(j) / scale), src.cols - 1);
            std::memcpy(drow + size_t(x) * channels, srow + size_t(sj) * channels, size_t(channels));
        }
    }
}

void MapPixelsInRegions(QVMatrix& canvas, const QVMatrix& image, const cv::Matx33d& inverseWarp,
                        const int previousInnerBox[4], const int region[4], cv::Point origin, float scale,
                        bool isGray) {
    cv::Mat& dst = canvas.m_mat;
    const cv::Mat& src = image.m_mat;
    const int channels = isGray ? 1 : 3;
    if (dst.empty() || src.empty() || dst.channels() != channels || src.channels() != channels ||
        src.depth() != CV_8U || !(scale > 0.0f))
        return;
    // The region must lie inside the canvas.
    const int clipped[4] = {std::max(region[0], -origin.x), std::min(region[1], dst.cols - origin.x),
                            std::max(region[2], -origin.y), std::min(region[3], dst.rows - origin.y)};
    if (clipped[0] >= clipped[1] || clipped[2] >= clipped[3]) return;
    const int inner[4] = {previousInnerBox[0] + kSamplerMarginPx, previousInnerBox[1] - kSamplerMarginPx,
                          previousInnerBox[2] + kSamplerMarginPx, previousInnerBox[3] - kSamplerMarginPx};
    // 1. The region outside the previous inner box (all of it when they do
    // not overlap or the region lies wholly inside).
    std::vector<CanvasBox> pieces = SubtractBox(clipped, inner);
    if (pieces.empty()) pieces.push_back({clipped[0], clipped[1], clipped[2], clipped[3]});
    const bool perspective = !(inverseWarp(2, 0) == 0.0 && inverseWarp(2, 1) == 0.0 && inverseWarp(2, 2) == 1.0);
    // 2, 3. Unfilled pixels take the bilinear sample of the frame.
    for (const CanvasBox& piece : pieces) {
        if (isGray) {
            PaintPiece<1>(dst, src, inverseWarp, piece, origin, scale, perspective);
        } else {
            PaintPiece<3>(dst, src, inverseWarp, piece, origin, scale, perspective);
        }
    }
}

void ClearQuadAttachment(QV_Quad& quad) { quad.m_attachment.Clear(); }

}  // namespace quenvale
