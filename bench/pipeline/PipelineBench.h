// Start of a threaded run inside the engine for the pipeline benchmarks: the
// public threaded start still refuses until the whole pipeline is built.
#pragma once

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "qcx_orvex/OrvexInner.h"

namespace pipelinebench {

// A started run with these settings and the frame geometry of `frame`
// (colour); null when the settings or the start fail.
inline std::unique_ptr<quenvale::OrvexInner> StartThreadedRun(const std::string& settings, const cv::Mat& frame) {
    quenvale::SetReaderLibraryPathForTesting(ORVEX_READER_PATH);
    auto engine = std::make_unique<quenvale::OrvexInner>();
    char message[256] = {};
    if (engine->InitRuntimeSettingsWithString(settings.c_str(), message, sizeof message) != 0) return nullptr;
    engine->m_isThreadedStartEnabled = true;
    if (engine->StartOrvexStitchingByBuffer(frame.cols, frame.rows, static_cast<int>(frame.step[0]),
                                            QOX_IPF_RGB_888) != 0)
        return nullptr;
    return engine;
}

}  // namespace pipelinebench
