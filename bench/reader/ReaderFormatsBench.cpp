// Labels read per format: a colour 1280 x 720 shelf frame with four labels
// of one symbology (Code 39, Code 93, Codabar, ITF, Industrial 2 of 5, MSI,
// and EAN-13 and Code 128 beside them), narrow modules of 2 or 3 pixels
// (wide elements 2.5 narrow), decoded with the stitcher's template: ms per
// frame, labels, labels read at their place, and reads of no label.
//
//   OPENCV_FOR_THREADS_NUM=1 taskset -c 2 ./build/bin/reader_formats_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixtures/SyntheticScene.h"
#include "fixtures/TwoWidthEncoders.h"
#include "reader/ReaderInstance.h"
#include "reader/ReaderLabelScenes.h"
#include "reader/ReaderTestSupport.h"

namespace {

// The format value picks the encoder in LabelModules and is also the format expected of a read;
// the name only labels the benchmark's report line.
struct FormatLabel {
  const char* name;
  uint32_t format;
};
// Indexed by the benchmark's first argument, so the dense range 0 to 7 at the registration has to
// change with the number of entries.
const FormatLabel kFormats[] = {{"Code 39", 0x1u},  {"Code 93", 0x4u},  {"Codabar", 0x8u},
                                {"ITF", 0x10u},     {"Industrial 2 of 5", 0x200u}, {"MSI", 0x100000u},
                                {"EAN-13", 0x20u},  {"Code 128", 0x2u}};

// Label k of a format: its text and module string (two modules per narrow
// width for the two-width symbologies, so that wide is 2.5 narrow).
std::string LabelModules(uint32_t format, int k, std::string* text, int* modulesPerNarrow) {
  // FormatScene passes k from 4 to 19, so the number keeps seven digits (k = 4 gives 4038057). The
  // EAN-13 and ITF cases build on that length.
  const std::string digits = std::to_string(4006381 + 7919 * k);
  *modulesPerNarrow = 1;
  switch (format) {
    // A wide element of 2.5 narrow becomes 5 whole modules at two modules per narrow.
    case 0x1u: *text = "QV-" + digits; *modulesPerNarrow = 2; return fixtures::ElementModuleString(fixtures::EncodeCode39(*text, 2.5), 2);
    case 0x4u: *text = "QV-" + digits; return fixtures::EncodeCode93(*text);
    case 0x8u: *text = digits; *modulesPerNarrow = 2; return fixtures::ElementModuleString(fixtures::EncodeCodabar(*text, 'A', 'B', 2.5), 2);
    // The added 0 makes eight digits, since ITF encodes digits in pairs.
    case 0x10u: *text = digits + "0"; *modulesPerNarrow = 2; return fixtures::ElementModuleString(fixtures::EncodeItf(*text, 2.5), 2);
    case 0x200u: *text = digits; *modulesPerNarrow = 2; return fixtures::ElementModuleString(fixtures::EncodeIndustrial25(*text, 2.5), 2);
    // The check digits become part of the expected text, not just of the bars.
    case 0x100000u: *text = fixtures::MsiWithCheckDigits(digits, 2); return fixtures::EncodeMsi(*text);
    // Seven digits and five more make the 12 that the check digit is computed over; the expected
    // text has all 13.
    case 0x20u: *text = digits + "12345"; *text += fixtures::EanCheckDigit(*text); return fixtures::EncodeEan13(*text);
    default: *text = "QV" + digits; return fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(*text));
  }
}

reader_test::LabelScene FormatScene(uint32_t format, double narrowPixels, uint32_t seed) {
  orvex::fixtures::SceneOptions scene;
  scene.seed = seed;
  reader_test::LabelScene out;
  for (int k = 0; k < 4; ++k) {
    reader_test::ExpectedLabel label;
    label.format = format;
    int perNarrow = 1;
    // Offsetting by four per seed keeps the texts of different scenes apart: seed 1 uses 4 to 7,
    // seed 2 uses 8 to 11.
    const std::string modules = LabelModules(format, k + 4 * static_cast<int>(seed), &label.text, &perNarrow);
    orvex::fixtures::SceneBarcode b;
    // Cut to the outermost bars, so that the corners enclose bars only; the quiet zone is set
    // separately below.
    const auto first = modules.find('1'), last = modules.rfind('1');
    b.modules = modules.substr(first, last - first + 1);
    // For 3 pixels and two modules per narrow, a module is 1.5 pixels and a wide element 5 * 1.5 =
    // 7.5 pixels.
    b.moduleWidth = narrowPixels / perNarrow;
    b.barHeight = 50.0;
    // The four labels are tilted by -2, 0, 2 and -2 degrees.
    b.angleDegrees = 2.0 * ((k % 3) - 1);
    // One label in the middle of each quarter of the frame; k / 2 is an integer division that
    // gives the row.
    b.centre = {(k % 2 + 0.5) * scene.width / 2, (k / 2 + 0.5) * scene.height / 2};
    b.quietZoneModules = 10 * perNarrow;
    // Taken once the geometry above is set, as the corners are derived from it.
    label.corners = orvex::fixtures::BarcodeCorners(b);
    scene.barcodes.push_back(b);
    out.labels.push_back(label);
  }
  out.image = orvex::fixtures::GenerateShelfScene(scene).image;
  return out;
}

void BM_FormatLabels(benchmark::State& state) {
  using namespace quenvale::qcx;
  const FormatLabel& f = kFormats[state.range(0)];
  const double narrow = static_cast<double>(state.range(1));
  std::vector<reader_test::LabelScene> scenes;
  // Rendered before the timing loop, so that scene generation is not measured.
  for (uint32_t seed = 1; seed <= 4; ++seed) scenes.push_back(FormatScene(f.format, narrow, seed));
  ReaderInstanceImpl reader;
  reader.InitRuntimeSettingsWithString(reader_test::kBaseTemplate, 2, nullptr, 0);
  int labels = 0, read = 0, falseReads = 0;
  bool counted = false;
  double ms = 0.0;
  int64_t decodes = 0;
  for (auto _ : state) {
    for (const reader_test::LabelScene& scene : scenes) {
      // The clock spans the decode alone; the benchmark's own time also includes the matching done
      // in the first iteration.
      const auto start = std::chrono::steady_clock::now();
      reader.DecodeBuffer(scene.image.data, scene.image.cols, scene.image.rows, static_cast<int>(scene.image.step), 6);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ++decodes;
      // The scenes don't change, so the reads are matched in the first iteration only and the
      // counters don't grow with the iteration count.
      if (counted) continue;
      const std::vector<reader_test::TextRead> reads = reader_test::ReadTextResults(reader.Handle());
      for (const reader_test::ExpectedLabel& label : scene.labels) {
        ++labels;
        for (const reader_test::TextRead& r : reads) {
          if (reader_test::ReadsLabel(r, label)) {
            ++read;
            // A label read twice still counts once.
            break;
          }
        }
      }
      // The opposite direction: a read that fits none of the scene's labels is false, while a
      // second read of a label is not.
      for (const reader_test::TextRead& r : reads) {
        bool matches = false;
        for (const reader_test::ExpectedLabel& label : scene.labels) matches = matches || reader_test::ReadsLabel(r, label);
        falseReads += matches ? 0 : 1;
      }
    }
    // Set after the whole pass, so that all four scenes are counted.
    counted = true;
  }
  // Divided by decodes, not iterations, because one iteration decodes four frames.
  state.counters["ms_per_frame"] = ms / static_cast<double>(decodes > 0 ? decodes : 1);
  state.counters["labels"] = labels;
  state.counters["read"] = read;
  state.counters["falseReads"] = falseReads;
  state.SetLabel(f.name);
}
BENCHMARK(BM_FormatLabels)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
