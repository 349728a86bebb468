// A mapped segment built from a shelf sweep's ground truth, as the matchers
// would have built it: each frame with its image, its ground-truth barcodes
// (frame pixels) and a warp into the segment's first frame. Shared by the
// stitching tests and benchmarks, which hand it to a started run.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/ShelfSweep.h"
#include "qcx_orvex/match/SegmentRecords.h"

namespace enginetest {

// Frame i into frame `first`'s pixels, from the ground truth.
inline cv::Matx33d TruthWarp(const orvex::fixtures::ShelfSweep& sweep, int first, int i) {
    return sweep.SceneFromFrame(first).inv() * sweep.SceneFromFrame(i);
}

// `warps` per frame, the ground truth when empty. The frame records go into
// `infos`, which must outlive the engine (the engine does not own them).
inline quenvale::Ref<quenvale::MappedImgInfo> MakeInjectedSegment(
    const orvex::fixtures::ShelfSweep& sweep, const std::vector<int>& frames, const std::vector<cv::Matx33d>& warps,
    std::vector<std::unique_ptr<quenvale::InfoOfImg>>& infos) {
    quenvale::Ref<quenvale::MappedImgInfo> segment(new quenvale::MappedImgInfo());
    for (size_t k = 0; k < frames.size(); ++k) {
        const int i = frames[k];
        auto info = std::make_unique<quenvale::InfoOfImg>();
        info->m_image.Reset(new quenvale::QVMatrix(sweep.Frame(i)));
        info->m_width = sweep.FrameSize().width;
        info->m_height = sweep.FrameSize().height;
        for (int l : sweep.LabelsInFrame(i, 4.0)) {
            const orvex::fixtures::ShelfLabel& label = sweep.Scene().labels[size_t(l)];
            quenvale::BarcodeInfo b;
            b.text = label.text;
            b.bytesLength = static_cast<int32_t>(label.text.size());
            b.format = static_cast<int32_t>(orvex::fixtures::ShelfFormatBit(label.format));
            b.confidence = b.secondConfidence = 80;
            b.frameIndex = i;
            const auto quad = sweep.QuadInFrame(i, label.quad);
            for (int c = 0; c < 4; ++c) b.quad[c] = cv::Point(cvRound(quad[size_t(c)].x), cvRound(quad[size_t(c)].y));
            info->m_successBarcodes.push_back(b);
        }
        quenvale::Ref<quenvale::MappedImgInfoInner> entry(new quenvale::MappedImgInfoInner(i));
        entry->infoOfImg = info.get();
        entry->image.Untyped() = info->m_image;
        const cv::Matx33d warp = warps.empty() ? TruthWarp(sweep, frames[0], i) : warps[k];
        entry->warpMat.Reset(new quenvale::QVMatrix(cv::Mat(warp)));
        segment->imgIndexAndWarpMat.push_back(entry);
        infos.push_back(std::move(info));
    }
    return segment;
}

}  // namespace enginetest
