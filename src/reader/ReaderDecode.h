// The decode of one frame: which results the settings ask for, the grey
// image, and the features computed from it.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "reader/QcxReaderAbi.h"
#include "reader/ReaderBarcodeDecode.h"
#include "reader/ReaderFeatures.h"
#include "reader/ReaderScratchStore.h"
#include "reader/ReaderResults.h"

namespace quenvale {
namespace qcx {

struct FrameRequest {
  uint32_t resultTypes = 0;   // IRT_* mask of the results to hand out
  bool smooth = false;        // IPM_GRAY_SMOOTH asked for
  bool localize = false;      // a localization mode is set
  uint32_t zoneFormat = 0;    // linear formats enabled; 0 = no one-dimensional zones
  // The per-format settings records the decoders read; valid while the
  // settings stay unchanged.
  ReaderList<FormatSpecification> formatSpecifications{nullptr, nullptr, nullptr};
};

FrameRequest MakeFrameRequest(const ReaderSettingsRecord& record);

// Processor time of the decoding thread in each step of one AnalyseFrame,
// milliseconds.
// The copy takes in the grey image of a colour frame; the grey step is its
// smoothing.
struct FrameStepTimes {
  double copy = 0, grey = 0, contours = 0, lines = 0, zones = 0, barcodes = 0;
};

// What a reader instance keeps from one decode to the next, so that a frame
// reuses the buffers and the detector of the frame before.
struct FrameWorkspace {
  // The frame-sized images come from the scratch store (ReaderScratchStore.h).
  cv::Mat grey = ScratchMat();      // of a colour frame
  cv::Mat smoothed = ScratchMat();  // input of the binarisation
  std::vector<uint16_t> smoothRows;  // the smoothing's row sums
  cv::Mat binary = ScratchMat();    // the binarised frame of the contours
  LineSegmentFinder lines;
  ZoneFinder zones;  // its grids and strips
};

// Copies the frame (stride removed) into frame->pixels, whose buffer it
// reuses, computes the requested features and, with a zone decoder, decodes
// the barcodes of the zones; the time of each step goes to *times when it is
// not null. Without a workspace the decode makes its own.
void AnalyseFrame(const unsigned char* buffer, int width, int height, int stride, int pixelFormat,
                  const FrameRequest& request, DecodedFrame* frame, ZoneDecoder* decoder = nullptr,
                  FrameStepTimes* times = nullptr, FrameWorkspace* workspace = nullptr);

// One row of `width` blue, green and red pixels to grey, as cv::cvtColor
// with COLOR_BGR2GRAY gives it to the bit.
void GreyRow(const unsigned char* bgr, int width, unsigned char* grey);

// Reads an image file as a three-channel frame; 0 or an image reader's code
// (-10005 unreadable file, -10006 unknown format, -10012 damaged data).
int LoadFrameFile(const char* path, cv::Mat* bgr);

}  // namespace qcx
}  // namespace quenvale
