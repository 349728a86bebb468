// Time of the scan-line driver per line: one EAN-13 and one Code 128 line
// (module 10, jitter 2, ink spread 3), one line of each of Code 39, Code 93,
// Codabar, ITF, Industrial 2 of 5 and MSI (narrow 3 pixels, wide 2.5 narrow,
// jitter 0.3, ink spread 0.3, read with every format asked for), one line of
// each of GS1 DataBar Omnidirectional, Limited and Expanded (module 3,
// jitter 0.3, ink spread 0.3), and a line of runs that holds no barcode
// (every format tried in both directions; also without the DataBar forms).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoders/oned/OnedLineDecoder.h"
#include "decoders/databar/DatabarLineReader.h"
#include "fixtures/BarcodeEncoders.h"
#include "fixtures/DatabarEncoders.h"
#include "fixtures/TwoWidthEncoders.h"

namespace {

// Times the scan-line decoder on synthetic lines of run widths. Each benchmark encodes a text or
// draws random runs, has them turned into pixel widths with jitter and ink spread, and passes them
// here with the outcome it expects. Rendering happens before the loop, so the time covers decoding
// alone. The expected outcome guards the figures: a decoder that gives up early on a real symbol
// would otherwise look fast.
void DecodeLine(benchmark::State& state, const std::vector<float>& widths, bool expectRead,
                const qvcode::OnedLineOptions& options = qvcode::OnedLineOptions()) {
  // One decoder and one result serve all passes, so their construction is not timed and whatever
  // storage the result holds carries over.
  qvcode::OnedLineDecoder decoder(options);
  qvcode::OnedLineResult result;
  for (auto _ : state) {
    const bool read = decoder.Decode(widths.data(), static_cast<int>(widths.size()), false, result);
    // Works both ways: a missed symbol and a read on a line without a barcode both turn the
    // benchmark into an error.
    if (read != expectRead) state.SkipWithError("unexpected decode result");
    benchmark::DoNotOptimize(result.text.data());
  }
  // One item is one line, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations());
}

const fixtures::RunDistortion kDistortion{10.0, 2.0, 3.0, 5};

void BM_Ean13Line(benchmark::State& state) {
  DecodeLine(state, fixtures::RenderRunWidths(fixtures::EncodeEan13("400638133393"), kDistortion), true);
}

void BM_Code128Line(benchmark::State& state) {
  const auto values = fixtures::Code128ValuesForText("ORVEX-128 0123456789");
  DecodeLine(state, fixtures::RenderRunWidths(fixtures::EncodeCode128Values(values), kDistortion), true);
}

void BM_Ean13LineReversed(benchmark::State& state) {
  auto widths = fixtures::RenderRunWidths(fixtures::EncodeEan13("400638133393"), kDistortion);
  // Reversing the runs gives the line as seen when scanned from the other side, with the same
  // widths and distortion as the forward benchmark.
  std::reverse(widths.begin(), widths.end());
  DecodeLine(state, widths, true);
}

void BM_LineWithoutBarcode(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<float> widths = {100.f};
  // Inner runs are 10, 20, 30 or 40 pixels wide, that is 1 to 4 modules of 10, and there are 59 of
  // them, as many as an EAN-13 symbol has. The line thus looks plausible to the decoder, and the
  // fixed seed repeats it in every run.
  for (int k = 0; k < 59; ++k) widths.push_back(10.f * (1 + rng() % 4));
  widths.push_back(100.f);
  DecodeLine(state, widths, false);
}

void BM_LineWithoutBarcodeNoDatabar(benchmark::State& state) {
  // Same seed and same draws as in BM_LineWithoutBarcode, so the widths are identical and the
  // difference in time is the cost of trying the DataBar forms. Change both together.
  std::mt19937 rng(11);
  std::vector<float> widths = {100.f};
  for (int k = 0; k < 59; ++k) widths.push_back(10.f * (1 + rng() % 4));
  widths.push_back(100.f);
  qvcode::OnedLineOptions options;
  // Clears only the DataBar bits; the other formats stay as the default options set them.
  options.formats &= ~qvcode::kDatabarLineFormats;
  DecodeLine(state, widths, false, options);
}

void BM_DatabarLine(benchmark::State& state) {
  std::string modules;
  const char* label = "";
  switch (state.range(0)) {
    case 0: modules = fixtures::EncodeDatabarOmni("0001234567890"); label = "DataBar Omnidirectional"; break;
    case 1: modules = fixtures::EncodeDatabarLimited("0001234567890"); label = "DataBar Limited"; break;
    default:
      modules = fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("0001234567890"));
      label = "DataBar Expanded";
      break;
  }
  DecodeLine(state, fixtures::RenderRunWidths(modules, {3.0, 0.3, 0.3, 5}), true);
  state.SetLabel(label);
}

// Turns a module string into run lengths as doubles, so that Code 93 and MSI can go through the
// same element renderer as the formats built from a wide-to-narrow ratio.
std::vector<double> Modules(const std::string& moduleString) {
  const std::vector<int> runs = fixtures::ModuleRuns(moduleString);
  return std::vector<double>(runs.begin(), runs.end());
}

// Symbols of about the same length (13 to 16 characters' worth of bars).
void BM_FormatLine(benchmark::State& state) {
  const double ratio = 2.5;
  std::vector<double> elements;
  const char* label = "";
  switch (state.range(0)) {
    case 0: elements = fixtures::EncodeCode39("ORVEX-39-0123", ratio); label = "Code 39"; break;
    case 1: elements = Modules(fixtures::EncodeCode93("ORVEX-93-0123")); label = "Code 93"; break;
    case 2: elements = fixtures::EncodeCodabar("0123456789-$", 'A', 'B', ratio); label = "Codabar"; break;
    case 3: elements = fixtures::EncodeItf("01234567890123", ratio); label = "ITF"; break;
    case 4: elements = fixtures::EncodeIndustrial25("0123456789", ratio); label = "Industrial 2 of 5"; break;
    default: elements = Modules(fixtures::EncodeMsi("12345674")); label = "MSI"; break;
  }
  // Element widths count in narrow elements: at 3 pixels each, a wide one of ratio 2.5 is 7.5
  // pixels before distortion.
  DecodeLine(state, fixtures::RenderElementWidths(elements, {3.0, 0.3, 0.3, 5}), true);
  state.SetLabel(label);
}

// Lines as the reader's edge pass reads them: every format, with edges.
void BM_EdgeLine(benchmark::State& state) {
  qvcode::OnedLineOptions options;
  options.useEdges = true;
  std::vector<float> widths;
  const char* label = "";
  switch (state.range(0)) {
    case 0: {
      // Repeats the line of BM_LineWithoutBarcode, so comparing the two shows what the edge option
      // adds when nothing is found.
      std::mt19937 rng(11);
      widths = {100.f};
      for (int k = 0; k < 59; ++k) widths.push_back(10.f * (1 + rng() % 4));
      widths.push_back(100.f);
      label = "no barcode";
      break;
    }
    case 1:
      widths = fixtures::RenderRunWidths(
          fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("ORVEX-128 0123456789")), kDistortion);
      label = "Code 128";
      break;
    case 2:
      widths = fixtures::RenderRunWidths(fixtures::EncodeEan13("400638133393"), kDistortion);
      label = "EAN-13";
      break;
    default:
      widths = fixtures::RenderElementWidths(fixtures::EncodeCode39("ORVEX-39-0123", 2.5), {3.0, 0.3, 0.3, 5});
      label = "Code 39";
      break;
  }
  // Case 0 is the line without a barcode and must not be read; all other cases must.
  DecodeLine(state, widths, state.range(0) != 0, options);
  state.SetLabel(label);
}

}  // namespace

// The range includes both ends, and its last value lands in the default branch of the switch. A
// new case needs a higher bound here as well.
BENCHMARK(BM_FormatLine)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EdgeLine)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ean13Line)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ean13LineReversed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Code128Line)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineWithoutBarcode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineWithoutBarcodeNoDatabar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabarLine)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
