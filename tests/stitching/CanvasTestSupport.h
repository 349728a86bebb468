// Small helpers of the canvas tests: mapping records, sweeps pasted into a
// canvas, scratch folders.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fixtures/PanoramaScenes.h"
#include "foundation/QVMatrix.h"
#include "qcx_orvex/canvas/BlockImage.h"

namespace canvastest {

using quenvale::BlockImage;
using quenvale::MappingInfo;
using quenvale::QVMatrix;

inline MappingInfo MappingFor(const cv::Matx33d& warp) {
    MappingInfo info;
    info.warpMat.Reset(new QVMatrix(cv::Mat(warp)));
    return info;
}

inline MappingInfo MappingFor2x3(const cv::Matx33d& warp) {
    MappingInfo info;
    info.warpMat.Reset(new QVMatrix(cv::Mat(warp).rowRange(0, 2).clone()));
    return info;
}

// Pastes every frame through the translation by its offset (frame pixels to
// panorama pixels, which serve as reference coordinates).
inline void PasteSweep(BlockImage& canvas, const std::vector<fixtures::SweepFrame>& frames) {
    for (const auto& frame : frames) {
        QVMatrix image(frame.image);
        canvas.PasteImage(image, MappingFor(fixtures::Translation(frame.offset.x, frame.offset.y)), false);
    }
}

// The unfilled colour of a canvas.
inline bool IsUnfilledPixel(const cv::Mat& m, int x, int y) {
    if (m.channels() == 1) return m.at<uint8_t>(y, x) == fixtures::kUnfilledGray;
    return m.at<cv::Vec3b>(y, x) == fixtures::kUnfilledColor;
}

// A fresh folder under the test temp dir, removed with the object.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        m_path = base + "/orvex_canvas_" + name + "_" + std::to_string(::getpid());
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    // With a trailing separator, as canvases take folders.
    std::string Folder() const { return m_path + "/"; }
    const std::string& Path() const { return m_path; }
    int CountFiles(const std::string& sub = "") const {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(m_path + "/" + sub, ec))
            if (e.is_regular_file()) ++n;
        return n;
    }

private:
    std::string m_path;
};

}  // namespace canvastest
