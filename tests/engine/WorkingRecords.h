// Working frame records (m_frameResults2) filed by hand, for the tests of
// pair selection, matching, segments and recalculation without threads.
#pragma once

#include <opencv2/core.hpp>

#include "qcx_orvex/control/OrvexInner.h"
#include "qcx_orvex/decode/FrameRecords.h"
#include "qcx_orvex/features/InfoOfImg.h"

namespace enginetest {

// Files a working record of frame `index`; with an image unless `image` is
// empty (a frame whose features are gone). The engine owns the record and
// its InfoOfImg.
inline quenvale::IntermediateResultOfFrame* AddWorkingRecord(quenvale::OrvexInner& engine, int index,
                                                             const cv::Mat& image = cv::Mat(8, 8, CV_8UC1,
                                                                                            cv::Scalar(9))) {
    auto* record = new quenvale::IntermediateResultOfFrame();
    record->m_frameIndex = index;
    if (!image.empty()) {
        record->m_infoOfImg = new quenvale::InfoOfImg();
        record->m_infoOfImg->m_image.Reset(new quenvale::QVMatrix(image));
        record->m_infoOfImg->m_width = image.cols;
        record->m_infoOfImg->m_height = image.rows;
    }
    quenvale::InsertFrameRecordInOrder(engine.m_frameResults2, record);
    return record;
}

}  // namespace enginetest
