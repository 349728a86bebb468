// Survey of the further formats on camera frames, not a test: reads per
// format and module over a run of seeds, the false texts, and each label
// missed (seed, text, how far its bar area lies from the frame's edge in
// modules), for tracing what the reader loses.
//
//   reader_more_formats_survey [first seed] [frames] [format name filter] [module filter]
//   reader_more_formats_survey edges [first seed] [frames] [format] [module] [step, modules]
//     (labels 40 modules or more from the edges cut by a frame edge moved across them)
//   reader_more_formats_survey one SEED FORMAT MODULE TEXT left|right BEYOND
//     (one label of one frame with the edge BEYOND modules from its bars)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/CameraLabels.h"
#include "reader/CameraLabelChecks.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

using orvex::fixtures::CameraFrame;
using orvex::fixtures::CameraFrameOptions;
using orvex::fixtures::CameraLabel;
using orvex::fixtures::LabelSymbology;

// Modules between the label's bar area and the frame's edge along its
// axis (the labels stand within a few degrees of level), and across it.
double EdgeModules(const CameraLabel& label, const cv::Size& size, bool along) {
  // Each corner's distance to the two facing edges is taken and the smallest wins, so one near
  // corner decides. In a frame 1280 wide, a corner at x = 1250 lies 1279 - 1250 = 29 pixels from
  // the right edge, 14.5 modules of 2 pixels. A corner past the edge gives a negative result.
  double nearest = 1e9;
  for (const cv::Point2d& p : label.barCorners) {
    nearest = along ? std::min({nearest, p.x, size.width - 1 - p.x}) : std::min({nearest, p.y, size.height - 1 - p.y});
  }
  // The floor on the module width keeps a label with a zero width from dividing by zero.
  return nearest / std::max(1e-6, label.moduleWidth);
}

}  // namespace

// The frame's edge moved to `beyond` modules past the label's last bar
// (`right`) or before its first: the frame cropped there and to the
// label's rows with a margin. Reads on the label: its own text, and the
// others' texts.
void ReadWithEdgeAt(const reader_test::Instance& reader, const CameraFrame& frame, const CameraLabel& label,
                    uint32_t format, bool right, double beyond, int* trueReads, std::string* wrong) {
  // Upright box around the four bar corners. On a tilted label it reaches a little past the bars
  // in some rows, and `beyond` counts from the box's outermost corner.
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (const cv::Point2d& p : label.barCorners) {
    x0 = std::min(x0, p.x); x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y); y1 = std::max(y1, p.y);
  }
  const double m = label.moduleWidth, margin = 30.0 * m;
  const int top = static_cast<int>(std::floor(y0 - 30.0)), bottom = static_cast<int>(std::ceil(y1 + 30.0));
  // Only the side under test moves; the other keeps its margin of 30 modules. With x1 = 400 and
  // 2-pixel modules, `beyond` = 4 ends the crop at 408 and leaves all bars, while -10 ends it at
  // 380 and cuts the last ten modules off.
  const int left = static_cast<int>(std::lround(right ? x0 - margin : x0 - beyond * m));
  const int end = static_cast<int>(std::lround(right ? x1 + beyond * m : x1 + margin));
  const CameraFrame crop = orvex::fixtures::CropCameraFrame(frame, cv::Rect(left, top, end - left, bottom - top));
  *trueReads = 0;
  // Both outputs are reset before the decode, so callers can reuse their variables from one edge
  // to the next, and a decode that fails counts as no reads at all.
  wrong->clear();
  if (reader.Decode(crop.image) != 0) return;
  std::vector<cv::Point2f> bars;
  // The label is found again by its text among the crop's labels, because the reads come in the
  // crop's pixels and the corners in `label` are in the full frame's.
  for (const CameraLabel& l : crop.labels) {
    if (l.text != label.text) continue;
    for (const cv::Point2d& p : l.barCorners) bars.emplace_back(p);
  }
  for (const reader_test::TextRead& r : reader_test::ReadTextResults(reader.get())) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point& p : r.corners) centre += cv::Point2f(p) * 0.25f;
    // A read counts only if the mean of its corners lies on or inside the bars. Exactly four
    // points are required: a label absent from the crop leaves none and two labels of the same
    // text leave eight, and either way every read is passed over.
    if (bars.size() != 4 || cv::pointPolygonTest(bars, centre, false) < 0) continue;
    // Format and text must both agree; anything else read on the bars goes into `wrong`, each
    // entry led by a space, so an empty string means no wrong text.
    if (r.format == format && r.text == label.text) ++*trueReads;
    else *wrong += " " + r.formatName + " '" + r.text + "'";
  }
}

// Every label inside each frame, the edge moved across it in steps of
// `step` modules on both sides: cuts that read anything on it, and whole
// labels (edge 4 to 8 modules beyond) that do not read.
int SweepEdges(const reader_test::Instance& reader, uint32_t first, int frames, const std::string& only,
               double onlyModule, double step) {
  const LabelSymbology kinds[] = {LabelSymbology::kCode39, LabelSymbology::kCode93, LabelSymbology::kCodabar,
                                  LabelSymbology::kItf,    LabelSymbology::kIndustrial25, LabelSymbology::kMsi};
  for (LabelSymbology kind : kinds) {
    const std::string name = orvex::fixtures::LabelSymbologyName(kind);
    // The filter matches any part of the name, so one filter can select several symbologies; an
    // empty one selects all.
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    for (double module : {1.65, 2.0, 3.0}) {
      // Zero or less runs all three widths. A width that is not in the list matches none of them,
      // and nothing is measured.
      if (onlyModule > 0.0 && std::fabs(module - onlyModule) > 1e-6) continue;
      int cuts = 0, cutReads = 0, wholes = 0, wholeReads = 0;
      for (int f = 0; f < frames; ++f) {
        CameraFrameOptions o;
        o.seed = first + static_cast<uint32_t>(f);
        o.moduleWidth = module;
        o.blurSigma = 1.0;
        o.jpegQuality = 85;
        o.labelCount = 8;
        o.symbologies = {kind};
        const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
        for (const CameraLabel& label : frame.labels) {
          // The 40 modules keep the crop inside the frame from side to side: it reaches at most 30
          // modules past the bars on the fixed side and 8 on the moving one.
          if (!label.inside || EdgeModules(label, frame.image.size(), true) < 40.0) continue;
          for (bool right : {false, true}) {
            int reads = 0;
            std::string wrong;
            // Starts with about 8 modules of bars left and lets the edge out towards the last bar.
            // A label of 95 modules begins at -87, which at a step of 0.5 makes 174 cuts, the last
            // at -0.5. The step must be positive for the loop to end.
            for (double beyond = -(label.modules - 8); beyond < 0.0; beyond += step) {
              ReadWithEdgeAt(reader, frame, label, reader_test::FormatBit(kind), right, beyond, &reads, &wrong);
              ++cuts;
              // With bars missing, a read of the label's own text is counted and printed just like
              // a wrong one.
              if (reads > 0 || !wrong.empty()) {
                ++cutReads;
                std::printf("    cut read seed %u %s %s at %.1f:%s%s\n", o.seed, label.text.c_str(),
                            right ? "right" : "left", beyond, reads > 0 ? " its own text" : "", wrong.c_str());
              }
            }
            // All bars are in the crop here; only the blank space between them and the edge
            // varies.
            for (double beyond : {3.5, 4.0, 4.5, 5.0, 6.0, 8.0}) {
              ReadWithEdgeAt(reader, frame, label, reader_test::FormatBit(kind), right, beyond, &reads, &wrong);
              ++wholes;
              wholeReads += reads > 0 ? 1 : 0;
              // A whole label that reads is still printed when a wrong text was read on it too;
              // `wholeReads` counts it as read.
              if (reads == 0 || !wrong.empty()) {
                std::printf("    whole %s seed %u %s %s at %.1f:%s\n", reads > 0 ? "read" : "missed", o.seed,
                            label.text.c_str(), right ? "right" : "left", beyond, wrong.c_str());
              }
            }
          }
        }
      }
      std::printf("%-14s %.2f px  cuts read %d of %d, whole labels read %d of %d\n", name.c_str(), module, cutReads,
                  cuts, wholeReads, wholes);
      std::fflush(stdout);
    }
  }
  return 0;
}

// The first argument picks the mode, and anything but the two mode words is taken as the survey's
// first seed. The exit code is 1 only when the reader does not initialise; misses and false texts
// do not change it.
int main(int argc, char** argv) {
  // This mode needs all seven arguments, the mode word included.
  if (argc > 7 && std::string(argv[1]) == "one") {
    reader_test::Instance reader;
    if (reader.Init(reader_test::kBaseTemplate) != 0) return 1;
    const LabelSymbology kinds[] = {LabelSymbology::kCode39, LabelSymbology::kCode93, LabelSymbology::kCodabar,
                                    LabelSymbology::kItf,    LabelSymbology::kIndustrial25, LabelSymbology::kMsi};
    for (LabelSymbology kind : kinds) {
      if (std::string(orvex::fixtures::LabelSymbologyName(kind)).find(argv[3]) == std::string::npos) continue;
      // The same options as the edge sweep sets, so the seed, format, module and text of a line
      // printed there bring back the same label here.
      CameraFrameOptions o;
      o.seed = static_cast<uint32_t>(std::atoi(argv[2]));
      o.moduleWidth = std::atof(argv[4]);
      o.blurSigma = 1.0;
      o.jpegQuality = 85;
      o.labelCount = 8;
      o.symbologies = {kind};
      const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
      for (const CameraLabel& label : frame.labels) {
        // A text that is not in the frame prints nothing, and the exit code is still 0.
        if (label.text != argv[5]) continue;
        int reads = 0;
        std::string wrong;
        ReadWithEdgeAt(reader, frame, label, reader_test::FormatBit(kind), std::string(argv[6]) == "right",
                       std::atof(argv[7]), &reads, &wrong);
        std::printf("reads %d, wrong:%s\n", reads, wrong.c_str());
      }
      // Only the first symbology whose name matches is rendered.
      break;
    }
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "edges") {
    reader_test::Instance reader;
    if (reader.Init(reader_test::kBaseTemplate) != 0) return 1;
    // Few frames by default, since each label costs a decode per edge position: at 95 modules and
    // a step of 0.5, 174 cuts and 6 whole positions on two sides make 360.
    return SweepEdges(reader, argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 700u,
                      argc > 3 ? std::atoi(argv[3]) : 2, argc > 4 ? argv[4] : "", argc > 5 ? std::atof(argv[5]) : 0.0,
                      argc > 6 ? std::atof(argv[6]) : 0.5);
  }
  // The arguments go by position, so a module filter needs a format filter before it; an empty
  // string there keeps all formats.
  const uint32_t first = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 700u;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string only = argc > 3 ? argv[3] : "";
  const double onlyModule = argc > 4 ? std::atof(argv[4]) : 0.0;
  const LabelSymbology kinds[] = {LabelSymbology::kCode39, LabelSymbology::kCode93, LabelSymbology::kCodabar,
                                  LabelSymbology::kItf,    LabelSymbology::kIndustrial25, LabelSymbology::kMsi};
  const double modules[] = {1.65, 2.0, 3.0};
  reader_test::Instance reader;
  if (reader.Init(reader_test::kBaseTemplate) != 0) return 1;
  int allFalse = 0;
  for (LabelSymbology kind : kinds) {
    const std::string name = orvex::fixtures::LabelSymbologyName(kind);
    if (!only.empty() && name.find(only) == std::string::npos) continue;
    const uint32_t format = reader_test::FormatBit(kind);
    for (double module : modules) {
      if (onlyModule > 0.0 && std::fabs(module - onlyModule) > 1e-6) continue;
      int labels = 0, read = 0, falseOwn = 0, falseOther = 0;
      std::string misses, falses;
      for (int f = 0; f < frames; ++f) {
        CameraFrameOptions o;
        o.seed = first + static_cast<uint32_t>(f);
        o.moduleWidth = module;
        o.minBarHeight = 20.0;
        o.maxBarHeight = 25.0;
        o.blurSigma = 1.0;
        o.jpegQuality = 85;
        o.labelCount = 8;
        o.symbologies = {kind};
        const CameraFrame frame = orvex::fixtures::RenderCameraFrame(o);
        // A decode that fails is reported, and the frame's labels still count in the totals.
        const int decoded = reader.Decode(frame.image);
        if (decoded != 0) std::printf("    decode of seed %u gave %d\n", o.seed, decoded);
        const std::vector<reader_test::TextRead> reads = reader_test::ReadTextResults(reader.get());
        // Marks the reads that belong to some label; what stays unmarked after all labels are
        // checked is a false text.
        std::vector<bool> used(reads.size(), false);
        for (const CameraLabel& label : frame.labels) {
          std::vector<cv::Point2f> bars;
          for (const cv::Point2d& p : label.barCorners) bars.emplace_back(p);
          bool ok = false;
          // No early exit: a label read twice marks both reads, so the second is not taken for a
          // false text.
          for (size_t i = 0; i < reads.size(); ++i) {
            cv::Point2f centre(0.f, 0.f);
            for (const cv::Point& p : reads[i].corners) centre += cv::Point2f(p) * 0.25f;
            if (reads[i].format == format && reads[i].text == label.text &&
                cv::pointPolygonTest(bars, centre, false) >= 0) {
              used[i] = true;
              ok = true;
            }
          }
          // Labels not wholly inside are left out of the rate only after the matching, so that a
          // correct read of one is not counted as false.
          if (!label.inside) continue;
          ++labels;
          read += ok ? 1 : 0;
          if (!ok) {
            char line[160];
            std::snprintf(line, sizeof line, "    miss seed %u %-16s at (%.0f, %.0f) edge %.1f modules along, %.1f across\n",
                          o.seed, label.text.c_str(), label.barCorners[0].x, label.barCorners[0].y,
                          EdgeModules(label, frame.image.size(), true), EdgeModules(label, frame.image.size(), false));
            misses += line;
          }
        }
        for (size_t i = 0; i < reads.size(); ++i) {
          if (used[i]) continue;
          // A wrong text in the format under test is kept apart from reads in formats that the
          // frame does not hold.
          ++(reads[i].format == format ? falseOwn : falseOther);
          char line[200];
          std::snprintf(line, sizeof line, "    false seed %u %s '%s' at (%d, %d)\n", o.seed, reads[i].formatName.c_str(),
                        reads[i].text.c_str(), reads[i].corners[0].x, reads[i].corners[0].y);
          falses += line;
        }
      }
      allFalse += falseOwn + falseOther;
      // Misses and false texts were gathered during the run so that they follow their summary
      // line. 45 of 48 labels print as 93.8 %, and a run without labels prints 0.0.
      std::printf("%-14s %.2f px  %3d / %3d  %5.1f %%  false %d, other formats %d\n%s%s", name.c_str(), module, read,
                  labels, labels > 0 ? 100.0 * read / labels : 0.0, falseOwn, falseOther, misses.c_str(),
                  falses.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("false texts in all: %d\n", allFalse);
  return 0;
}
