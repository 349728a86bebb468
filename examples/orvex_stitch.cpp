// orvex_stitch: stitches a sweep of frames into a mosaic through the public C
// interface, and writes the mosaic of every segment as PNG and the barcodes
// found on it as JSON.
//
//   orvex_stitch [--threads N] [--out PREFIX] [FRAME ...]
//   orvex_stitch --save-sample DIR
//
// FRAME: image files (BMP, PNG, GIF, TIFF, JPEG) in sweep order. Without
// frames a built-in sample sweep of a shelf is generated and stitched by
// buffer (and its ground truth goes to PREFIX_truth.json). Writes
// PREFIX_<segment>.png and PREFIX.json (PREFIX: "mosaic").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "OrvexStitcher.h"
#ifdef ORVEX_STITCH_HAVE_SAMPLE
#include "fixtures/ShelfSweep.h"
#endif

namespace {

// Frames of the built-in sample: short enough to stitch in seconds.
constexpr int kSampleFrames = 40;
constexpr int kExitFailure = 1, kExitUsage = 2;
#ifndef ORVEX_STITCH_HAVE_SAMPLE
constexpr const char* kNoSample = "built without the sample sweep (configure with the tests on); give frames";
#endif

struct Options {
  int threads = 1;  // 1: synchronous mode
  std::string outPrefix = "mosaic";
  std::vector<std::string> frames;
  std::string saveSampleFolder;  // --save-sample: write the sample's frames instead of stitching
};

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: orvex_stitch [--threads N] [--out PREFIX] [FRAME ...]\n"
               "       orvex_stitch --save-sample DIR\n"
               "  FRAME         image files in sweep order; none: stitch the built-in sample sweep\n"
               "  --threads N   MaxThreadNumber of the run (1: synchronous, the default; 6 to 30:\n"
               "                threaded, every frame kept)\n"
               "  --out PREFIX  output prefix: PREFIX_<segment>.png and PREFIX.json (default \"mosaic\");\n"
               "                the sample's ground truth goes to PREFIX_truth.json\n"
               "  --save-sample DIR  write the sample's frames as DIR/frame_NNNN.png and its ground truth\n"
               "                as DIR/truth.json, without stitching\n");
}

// Returns -1 to go on, otherwise the exit code.
int ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--threads" || arg == "--out" || arg == "--save-sample") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvex_stitch: %s needs a value\n", arg.c_str());
        return kExitUsage;
      }
      const std::string value = argv[++i];
      if (arg == "--out" || arg == "--save-sample") {
        (arg == "--out" ? options.outPrefix : options.saveSampleFolder) = value;
        continue;
      }
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 1000) {
        std::fprintf(stderr, "orvex_stitch: --threads takes a whole number, not \"%s\"\n", value.c_str());
        return kExitUsage;
      }
      options.threads = static_cast<int>(n);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "orvex_stitch: unknown option %s\n", arg.c_str());
      PrintUsage(stderr);
      return kExitUsage;
    }
    options.frames.push_back(arg);
  }
  if (options.outPrefix.empty()) {
    std::fprintf(stderr, "orvex_stitch: --out needs a non-empty prefix\n");
    return kExitUsage;
  }
  if (!options.saveSampleFolder.empty() && !options.frames.empty()) {
    std::fprintf(stderr, "orvex_stitch: --save-sample takes no frames\n");
    return kExitUsage;
  }
  return -1;
}

// Prints a library code with its message; true when the call succeeded.
bool Check(const char* what, int code) {
  if (code == 0) return true;
  std::fprintf(stderr, "orvex_stitch: %s failed: %d %s\n", what, code, QOX_GetErrorString(code));
  return false;
}

class Instance {
 public:
  Instance() : m_handle(QOX_CreateInstance()) {}
  ~Instance() { QOX_DestroyInstance(m_handle); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  void* Handle() const { return m_handle; }

 private:
  void* m_handle;
};

// A threaded run of files in sweep order keeps every frame: a fixed frame
// step (InputSourceMode 0), a ring of frames that holds the whole input and
// a memory budget for the copies waiting in it, so that no frame is
// overwritten or refused.
bool Configure(void* handle, int threads, int frameCount) {
  nlohmann::json values = {{"MaxThreadNumber", threads}};
  if (threads > 1) {
    values["InputSourceMode"] = 0;
    values["FrameBufferSize"] = std::max(frameCount, 20);
    values["MaxMemorySize"] = std::max(2048, 1024 + 4 * frameCount);
  }
  const std::string settings = values.dump();
  char message[512] = {};
  const int code = QOX_InitRuntimeSettingsWithString(handle, settings.c_str(), message, sizeof message);
  if (code != 0 && message[0] != '\0') std::fprintf(stderr, "orvex_stitch: settings: %s\n", message);
  return Check("settings", code);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A run: whether it started, and how many frames of how many went in.
struct RunOutcome {
  bool started = false;
  int appended = 0;
  int total = 0;
};

// Appends the frames one by one; stops at the first frame the library refuses
// (what is stitched so far stays and is still written out).
template <typename Append>
int AppendFrames(int count, const Append& append, const std::vector<std::string>& names) {
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int code = append(i);
    const std::string name = names.empty() ? "" : " " + names[static_cast<size_t>(i)];
    if (code != 0) {
      std::fprintf(stderr, "frame %d/%d%s: %d %s\n", i + 1, count, name.c_str(), code, QOX_GetErrorString(code));
      return i;
    }
    std::printf("frame %d/%d%s: appended in %.1f ms\n", i + 1, count, name.c_str(), MillisecondsSince(start));
    std::fflush(stdout);
  }
  return count;
}

RunOutcome StitchFiles(void* handle, const std::vector<std::string>& files) {
  RunOutcome run;
  run.total = static_cast<int>(files.size());
  run.started = Check("start", QOX_StartOrvexStitchingByFile(handle));
  if (!run.started) return run;
  run.appended = AppendFrames(
      run.total, [&](int i) { return QOX_AppendNewFrameByFile(handle, files[static_cast<size_t>(i)].c_str(), 0); },
      files);
  return run;
}

bool WriteJson(const nlohmann::json& doc, const std::string& path) {
  std::ofstream out(path);
  // Barcode texts are the reader's bytes: replace what is not UTF-8 rather than fail.
  out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.close();
  if (!out) std::fprintf(stderr, "orvex_stitch: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

#ifdef ORVEX_STITCH_HAVE_SAMPLE
using orvex::fixtures::ShelfSweep;

ShelfSweep MakeSample() {
  orvex::fixtures::SweepOptions sweepOptions;
  sweepOptions.frameCount = kSampleFrames;
  ShelfSweep sweep(orvex::fixtures::ShelfSceneOptions{}, sweepOptions);
  const cv::Size scene = sweep.Scene().image.size();
  std::printf("built-in sample: %d frames of %dx%d over a %dx%d shelf with %zu labels\n", sweep.FrameCount(),
              sweep.FrameSize().width, sweep.FrameSize().height, scene.width, scene.height,
              sweep.Scene().labels.size());
  return sweep;
}

// The sample's ground truth: every label in scene pixels and every frame's
// warp (frame pixels -> scene pixels, row-major 3x3).
bool WriteSampleTruth(const ShelfSweep& sweep, const std::string& path) {
  nlohmann::json labels = nlohmann::json::array(), warps = nlohmann::json::array();
  for (const orvex::fixtures::ShelfLabel& l : sweep.Scene().labels) {
    nlohmann::json quad = nlohmann::json::array();
    for (const cv::Point2d& c : l.quad) quad.push_back({c.x, c.y});
    labels.push_back({{"format", orvex::fixtures::ShelfFormatName(l.format)}, {"text", l.text}, {"quad", quad}});
  }
  for (int i = 0; i < sweep.FrameCount(); ++i) {
    const cv::Matx33d& h = sweep.SceneFromFrame(i);
    warps.push_back(std::vector<double>(h.val, h.val + 9));
  }
  const cv::Size scene = sweep.Scene().image.size();
  const nlohmann::json doc = {{"sceneWidth", scene.width}, {"sceneHeight", scene.height},
                              {"labels", labels}, {"sceneFromFrame", warps}};
  if (!WriteJson(doc, path)) return false;
  std::printf("ground truth of the sample -> %s\n", path.c_str());
  return true;
}
#endif

RunOutcome StitchSample(void* handle, const std::string& prefix) {
  RunOutcome run;
#ifdef ORVEX_STITCH_HAVE_SAMPLE
  const ShelfSweep sweep = MakeSample();
  if (!WriteSampleTruth(sweep, prefix + "_truth.json")) return run;
  const int stride = sweep.FrameSize().width * 3;  // frames are continuous
  run.total = sweep.FrameCount();
  run.started = Check("start", QOX_StartOrvexStitchingByBuffer(handle, sweep.FrameSize().width,
                                                               sweep.FrameSize().height, stride, QOX_IPF_RGB_888));
  if (!run.started) return run;
  run.appended = AppendFrames(
      sweep.FrameCount(),
      [&](int i) {
        const cv::Mat frame = sweep.Frame(i);
        return QOX_AppendNewFrameByBuffer(handle, frame.data, 0);
      },
      {});
#else
  (void)handle;
  (void)prefix;
  std::fprintf(stderr, "orvex_stitch: %s\n", kNoSample);
#endif
  return run;
}

// --save-sample: the sample's frames as PNG files and its ground truth, to try
// the stitching of files.
int SaveSample(const std::string& folder) {
#ifdef ORVEX_STITCH_HAVE_SAMPLE
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "orvex_stitch: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return kExitFailure;
  }
  const ShelfSweep sweep = MakeSample();
  const std::vector<std::string> paths = sweep.WriteFrameFiles(folder, ".png");
  std::printf("%zu frames -> %s/frame_0000.png ...\n", paths.size(), folder.c_str());
  return WriteSampleTruth(sweep, folder + "/truth.json") ? 0 : kExitFailure;
#else
  (void)folder;
  std::fprintf(stderr, "orvex_stitch: %s\n", kNoSample);
  return kExitFailure;
#endif
}

// Writes one bitmap as PNG after checking its layout: rows top to bottom,
// each padded to dataSize / height bytes.
bool WriteBitmap(const QVBitmap& bitmap, const std::string& path) {
  const int64_t channels = bitmap.bitsPerPixel == 24 ? 3 : bitmap.bitsPerPixel == 8 ? 1 : 0;
  const int64_t width = bitmap.width, height = bitmap.height, size = bitmap.dataSize;
  const int64_t rowLength = height > 0 ? size / height : 0;
  if (channels == 0 || width <= 0 || height <= 0 || bitmap.pixels == nullptr || rowLength < width * channels) {
    std::fprintf(stderr, "orvex_stitch: %s: the result image is empty or malformed\n", path.c_str());
    return false;
  }
  const cv::Mat image(static_cast<int>(height), static_cast<int>(width), channels == 3 ? CV_8UC3 : CV_8UC1,
                      bitmap.pixels, static_cast<size_t>(rowLength));
  if (!cv::imwrite(path, image)) {
    std::fprintf(stderr, "orvex_stitch: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

nlohmann::json BarcodeJson(const ResultBarcode& b, int segment) {
  const bool groupOne = b.format != 0;
  const char* name = groupOne ? b.formatString : b.formatString_2;
  std::string text;
  if (b.text != nullptr) text = b.text;
  else if (b.bytes != nullptr && b.bytesLength > 0) text.assign(reinterpret_cast<const char*>(b.bytes), static_cast<size_t>(b.bytesLength));
  return {{"segment", segment},
          {"format", name != nullptr ? name : "Unknown"},
          {"formatBits", groupOne ? b.format : b.format_2},
          {"formatGroup", groupOne ? 1 : 2},
          {"text", text},
          {"confidence", b.confidence},
          {"quad", {{b.x1, b.y1}, {b.x2, b.y2}, {b.x3, b.y3}, {b.x4, b.y4}}}};
}

// Fetches the final results and writes PREFIX_<segment>.png and PREFIX.json.
bool WriteResults(void* handle, const std::string& prefix) {
  OrvexResultArray* results = nullptr;
  const int code = QOX_GetFinalResults(handle, &results);
  if (!Check("results", code)) {
    QOX_FreeOrvexResults(&results);
    return false;
  }
  if (results == nullptr || results->results == nullptr) {
    std::fprintf(stderr, "orvex_stitch: the library returned no result list\n");
    QOX_FreeOrvexResults(&results);
    return false;
  }
  bool ok = true;
  int framesInMosaic = 0;
  nlohmann::json segments = nlohmann::json::array(), barcodes = nlohmann::json::array();
  const int count = results->resultsCount;
  for (int s = 0; s < count; ++s) {
    OrvexResult* result = results->results[s];
    if (result == nullptr) continue;
    const std::string imagePath = prefix + "_" + std::to_string(s) + ".png";
    QVBitmap* image = nullptr;
    nlohmann::json segment = {{"segment", s},
                              {"frameCount", result->frameCount},
                              {"firstFrameIndex", result->firstFrameIndex},
                              {"lastFrameIndex", result->lastFrameIndex}};
    if (Check("result image", QOX_GetCompleteResultImage(result, &image)) && image != nullptr &&
        WriteBitmap(*image, imagePath)) {
      segment["image"] = imagePath;
      segment["width"] = image->width;
      segment["height"] = image->height;
      std::printf("segment %d: %dx%d mosaic of %d frames, %d barcodes -> %s\n", s, image->width, image->height,
                  result->frameCount, result->barcodeCount, imagePath.c_str());
    } else {
      ok = false;
    }
    QOX_FreeQVBitmap(&image);
    for (int b = 0; result->barcodes != nullptr && b < result->barcodeCount; ++b)
      if (result->barcodes[b] != nullptr) barcodes.push_back(BarcodeJson(*result->barcodes[b], s));
    segments.push_back(segment);
    framesInMosaic += result->frameCount;
  }
  QOX_FreeOrvexResults(&results);
  std::printf("frames in the mosaic: %d\n", framesInMosaic);

  const std::string jsonPath = prefix + ".json";
  const nlohmann::json doc = {{"version", QOX_GetVersion()}, {"segments", segments}, {"barcodes", barcodes}};
  if (!WriteJson(doc, jsonPath)) return false;
  std::printf("%zu barcodes -> %s\n", barcodes.size(), jsonPath.c_str());
  return ok;
}

int Run(const Options& options) {
  Instance instance;
  if (instance.Handle() == nullptr) {
    std::fprintf(stderr, "orvex_stitch: cannot create a stitcher instance\n");
    return kExitFailure;
  }
  void* handle = instance.Handle();
  std::printf("OrvexStitcher %s, MaxThreadNumber %d\n", QOX_GetVersion(), options.threads);
  const int frameCount = options.frames.empty() ? kSampleFrames : static_cast<int>(options.frames.size());
  if (!Configure(handle, options.threads, frameCount)) return kExitFailure;
  const RunOutcome run =
      options.frames.empty() ? StitchSample(handle, options.outPrefix) : StitchFiles(handle, options.frames);
  if (!run.started) return kExitFailure;
  // Let a threaded run finish and stop it; both return at once in synchronous mode.
  QOX_WaitForFinishStitching(handle);
  QOX_StopOrvexStitching(handle);
  std::printf("frames appended: %d of %d\n", run.appended, run.total);
  const bool written = run.appended > 0 && WriteResults(handle, options.outPrefix);
  return written && run.appended == run.total ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, options);
  if (parsed >= 0) return parsed;
  try {
    if (!options.saveSampleFolder.empty()) return SaveSample(options.saveSampleFolder);
    return Run(options);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "orvex_stitch: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex_stitch: %s\n", e.what());
  }
  return kExitFailure;
}
