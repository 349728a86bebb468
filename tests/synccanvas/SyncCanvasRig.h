// A synchronous engine driven frame by frame without the matcher: frames
// are added with known warps and stitched; a refused frame is taken back as
// the append call does.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "OrvexStitcher.h"
#include "foundation/QVArray.h"
#include "qcx_orvex/canvas/MappedBarcode.h"
#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace synccanvas {

using quenvale::BarcodeInfo;
using quenvale::InfoOfImg;
using quenvale::OrvexInner;
using quenvale::QVMatrix;

inline BarcodeInfo MakeBarcode(const std::string& text, cv::Rect box) {
    BarcodeInfo b;
    b.text = text;
    b.bytesLength = int(text.size());
    b.format = 1;
    auto* bytes = new quenvale::QVArray<unsigned char>(int(text.size()) + 1);
    std::copy(text.begin(), text.end(), bytes->Data());
    b.bytes.Reset(bytes);
    b.confidence = b.secondConfidence = 80;
    b.quad[0] = box.tl();
    b.quad[1] = {box.x + box.width, box.y};
    b.quad[2] = box.br();
    b.quad[3] = {box.x, box.y + box.height};
    return b;
}

// Rotation by `deg` about the frame centre, then the translation.
inline cv::Matx33d TurnAndShift(cv::Size frame, double deg, double dx, double dy) {
    const double a = deg * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
    const double cx = frame.width / 2.0, cy = frame.height / 2.0;
    return {c, -s, cx - c * cx + s * cy + dx, s, c, cy - s * cx - c * cy + dy, 0, 0, 1};
}

struct Rig {
    std::unique_ptr<OrvexInner> engine = std::make_unique<OrvexInner>();
    int lastCode = 0;  // what StitchLastImage returned for the last frame

    explicit Rig(float scale, bool gray = false) {
        engine->SetFramePixelFormat(gray ? QOX_IPF_GRAYSCALED : QOX_IPF_RGB_888);
        engine->CreateSynchronousCanvas();
        engine->m_isSynchronousMode = true;
        engine->m_previewImgScaleRatio = scale;
    }
    OrvexInner& E() { return *engine; }

    // Adds the frame with its warp and stitches it; returns dropLastFrame
    // (the frame is then taken back).
    bool Add(const cv::Mat& image, const cv::Matx33d& warp, std::vector<BarcodeInfo> barcodes = {}) {
        return AddWarp(image, cv::Mat(warp), std::move(barcodes));
    }
    bool AddWarp(const cv::Mat& image, const cv::Mat& warp, std::vector<BarcodeInfo> barcodes = {}) {
        OrvexInner& e = *engine;
        auto* info = new InfoOfImg();
        info->m_width = image.cols;
        info->m_height = image.rows;
        info->m_image.Reset(new QVMatrix(image));
        info->m_successBarcodes = std::move(barcodes);
        e.m_infoOfImgs.emplace_back();
        e.m_infoOfImgs.back().Reset(info);
        e.m_AllWarpMatsBasedOnFirstImg.push_back(std::make_unique<QVMatrix>(warp));
        const int n = int(e.m_infoOfImgs.size());
        e.m_bestMapImgIndex = n >= 2 ? n - 2 : 0;
        e.m_activeImgIndex.push_back(n - 1);
        bool drop = true;
        lastCode = e.StitchLastImage(drop);
        if (drop) TakeBack();
        return drop;
    }
    void TakeBack() {
        OrvexInner& e = *engine;
        const size_t n = e.m_infoOfImgs.size();
        e.m_infoOfImgs.pop_back();
        e.m_AllWarpMatsBasedOnFirstImg.pop_back();
        if (e.m_warpedImgOutlines.size() == n) e.m_warpedImgOutlines.pop_back();
        if (e.m_warpedImgBoundingBoxes.size() == n) e.m_warpedImgBoundingBoxes.pop_back();
        if (e.m_warpedImgInnerBoxes.size() == n) e.m_warpedImgInnerBoxes.pop_back();
        if (!e.m_activeImgIndex.empty()) e.m_activeImgIndex.pop_back();
    }
    // Canvas pixel at a content point.
    cv::Mat Pixel(int x, int y) {
        OrvexInner& e = *engine;
        // A row no frame reached is not in use yet: it is unfilled once taken in.
        e.m_canvas->UseRows(y + e.m_canvasOrigin.y, y + e.m_canvasOrigin.y + 1);
        return e.m_canvas->m_mat(cv::Rect(x + e.m_canvasOrigin.x, y + e.m_canvasOrigin.y, 1, 1));
    }
};

}  // namespace synccanvas
