#include "qcx_orvex/match/FramePlacement.h"

#include <opencv2/imgproc.hpp>

#include "qcx_orvex/features/FrameImage.h"

namespace quenvale {
namespace {

// The frames' shift is measured on grey images reduced by this factor: a
// sweep's neighbours lie a few dozen pixels apart, well inside a quarter of
// the frame, and the pixel refinement's search reaches the rest.
constexpr int kShiftReduction = 4;
// Peak share of the phase correlation below which the shift is no start:
// a frame of little texture, or one that shares little with its partner.
constexpr double kMinShiftResponse = 0.05;

// The Hanning window of the shift measurement for reduced images of `size`,
// made once per size (per thread: other threads keep theirs).
const cv::Mat& ShiftWindow(const cv::Size& size) {
    thread_local cv::Mat window;
    if (window.size() != size) cv::createHanningWindow(window, size, CV_32F);
    return window;
}

// The frame's grey image reduced for the shift measurement and windowed,
// made once and kept on the frame. The phase correlation would window both
// images itself, each time, and in place; windowed here, they go in as
// they are.
const cv::Mat& ReducedForShift(InfoOfImg& frame) {
    if (frame.m_shiftImage.empty()) {
        const QVMatrix* image = frame.Image();
        if (image == nullptr) return frame.m_shiftImage;
        const cv::Mat grey = FrameGrey(*image);
        if (grey.cols < 16 * kShiftReduction || grey.rows < 16 * kShiftReduction) return frame.m_shiftImage;
        cv::Mat reduced;
        cv::resize(grey, reduced, cv::Size(grey.cols / kShiftReduction, grey.rows / kShiftReduction), 0, 0,
                   cv::INTER_AREA);
        reduced.convertTo(reduced, CV_32F);
        cv::multiply(ShiftWindow(reduced.size()), reduced, frame.m_shiftImage);
    }
    return frame.m_shiftImage;
}

bool Run(const std::function<bool()>& step) { return step && step(); }

// The warp just made, kept only where the pixels move it.
bool Confirm(const FramePlacementSteps& steps) {
    bool changed = false;
    return steps.refine(changed) && changed;
}

}  // namespace

FramePlacement PlaceFrameOnPartner(const FramePlacementSteps& steps, bool accurate) {
    if (accurate) {
        if (Run(steps.byPoints) && Confirm(steps)) return FramePlacement::kConfirmed;
        if (Run(steps.byShift) && Confirm(steps)) return FramePlacement::kConfirmed;
    }
    bool made = accurate && Run(steps.byKeypoints);
    if (!made && (!accurate || !steps.byKeypoints || steps.pointsAfterKeypoints)) made = Run(steps.byPoints);
    bool changed = false;
    return made && steps.refine(changed) ? FramePlacement::kRefined : FramePlacement::kNone;
}

bool MeasureFrameShift(InfoOfImg& partner, InfoOfImg& placed, cv::Matx33d& pairWarp) {
    const cv::Mat& a = ReducedForShift(partner);
    const cv::Mat& b = ReducedForShift(placed);
    if (a.empty() || a.size() != b.size()) return false;
    double response = 0.0;
    // Without a window of its own the correlation leaves its inputs as they are.
    const cv::Point2d shift = cv::phaseCorrelate(a, b, cv::noArray(), &response);
    if (!(response >= kMinShiftResponse)) return false;
    // The placed frame shows the partner's content moved by `shift`.
    pairWarp = cv::Matx33d(1, 0, -kShiftReduction * shift.x, 0, 1, -kShiftReduction * shift.y, 0, 0, 1);
    return true;
}

}  // namespace quenvale
