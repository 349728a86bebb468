// Start of a threaded run inside the engine for the pipeline benchmarks: the
// public threaded start still refuses until the whole pipeline is built.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "qcx_orvex/control/OrvexInner.h"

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

// Seconds from the first append of the sweep until `done()` holds, the input
// marked finished after the last append.
template <class Done>
double TimeSweep(quenvale::OrvexInner& engine, const std::vector<cv::Mat>& frames, Done done) {
    const auto begin = std::chrono::steady_clock::now();
    for (const cv::Mat& frame : frames) engine.AppendNewFrameByBuffer(frame.data, 0);
    engine.WaitForFinishStitching();
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace pipelinebench
