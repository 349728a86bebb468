// The scan-line driver's reads of a fixed set of lines, recorded: every
// format clean, jittered and blurred as a camera line measures it, read as
// the reader does (all formats, with and without edges, with its format
// records and the symbol's ends), and noise lines. The driver's speed work
// must leave every read, its score, runs, module list and tries as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FormatRecords.h"
#include "decoders/databar/DatabarLineReader.h"
#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/BarcodeEncoders.h"
#include "fixtures/DatabarEncoders.h"
#include "fixtures/TwoWidthEncoders.h"

using namespace qvcode;

namespace {

std::vector<double> Modules(const std::string& moduleString) {
  const std::vector<int> runs = fixtures::ModuleRuns(moduleString);
  return std::vector<double>(runs.begin(), runs.end());
}

// Run widths of a camera line across elements (in modules, a space first,
// quiet zones included), blurred by `sigma` pixels.
std::vector<float> BlurredRuns(const std::vector<double>& elements, double pixelsPerModule, double sigma,
                               double phase) {
  fixtures::CameraLine line;
  line.pixelsPerModule = pixelsPerModule;
  line.blurSigma = sigma;
  line.phase = phase;
  return fixtures::CameraLineRunWidths(elements, line);
}

struct Symbol {
  const char* name;
  std::vector<double> elements;  // modules (narrow widths), quiet zones first and last
};

std::vector<Symbol> Symbols() {
  const double ratio = 2.5;
  return {
      {"EAN-13", Modules(fixtures::EncodeEan13("400638133393"))},
      {"EAN-8", Modules(fixtures::EncodeEan8("9638507"))},
      {"UPC-A", Modules(fixtures::EncodeUpcA("03600029145"))},
      {"UPC-E", Modules(fixtures::EncodeUpcE("0425261"))},
      {"Code 128", Modules(fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("FB1154")))},
      {"Code 128 long", Modules(fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("ORVEX-128 0123456789")))},
      {"Code 93", Modules(fixtures::EncodeCode93("ORVEX-93"))},
      {"Code 39", fixtures::EncodeCode39("ORVEX-39", ratio)},
      {"Codabar", fixtures::EncodeCodabar("0123456789-$", 'A', 'B', ratio)},
      {"ITF", fixtures::EncodeItf("01234567890123", ratio)},
      {"Industrial 2 of 5", fixtures::EncodeIndustrial25("0123456789", ratio)},
      {"MSI", Modules(fixtures::EncodeMsi("12345674"))},
      {"DataBar Omnidirectional", Modules(fixtures::EncodeDatabarOmni("0001234567890"))},
      {"DataBar Limited", Modules(fixtures::EncodeDatabarLimited("0001234567890"))},
      {"DataBar Expanded",
       Modules(fixtures::EncodeDatabarExpandedBits(fixtures::DatabarExpandedGtinBits("0001234567890")))},
  };
}

// How a line is measured.
struct Rendering {
  const char* name;
  double pixelsPerModule;
  double jitter, spread;  // pixels, for run rendering
  double sigma;           // pixels; > 0 renders through BlurredRuns
  double phase;
  bool reversed;
};

const Rendering kRenderings[] = {
    {"clean", 10.0, 0.0, 0.0, 0.0, 0.0, false},
    {"jittered", 2.0, 0.3, 0.25, 0.0, 0.0, false},
    {"jittered reversed", 1.7, 0.25, -0.2, 0.0, 0.0, true},
    {"blurred 2 px", 2.0, 0.0, 0.0, 0.9, 0.3, false},
    {"blurred 1.6 px", 1.6, 0.0, 0.0, 0.8, 0.55, false},
    {"blurred 1.6 px reversed", 1.6, 0.0, 0.0, 0.8, 0.1, true},
};

// One read as text, or "-" for none.
std::string Describe(bool read, const OnedLineResult& r) {
  if (!read) return "-";
  std::string modules;
  for (int32_t m : r.modules) modules += static_cast<char>('0' + std::min(m, 40));
  char head[96];
  std::snprintf(head, sizeof head, "%llx %d-%d s%d%s t%d ", static_cast<unsigned long long>(r.format), r.firstRun,
                r.lastRun, r.score, r.reversed ? " rev" : "", r.choiceTries);
  return head + r.text + (r.rawText == r.text ? "" : " raw " + r.rawText) + " " + modules;
}

uint64_t Fnv(uint64_t hash, const std::string& text) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return (hash ^ '\n') * 1099511628211ull;
}

// The reader's two decoders: its format records, with and without edges.
struct ReaderDecoders {
  FormatRecords records;
  std::unique_ptr<OnedLineDecoder> plain, edges;

  ReaderDecoders() {
    records.Add(BF_MSI_CODE, false);
    records.Add(BF_CODE_39, false);
    records.Add(BF_CODE_39_EXTENDED, true);
    OnedLineOptions options;
    options.formatSpecifications = records.List();
    plain = std::make_unique<OnedLineDecoder>(options);
    options.useEdges = true;
    edges = std::make_unique<OnedLineDecoder>(options);
  }
  // Both decoders' reads of one line, symbol ends at its first and last bar when asked.
  std::string Read(const std::vector<float>& widths, bool withEnds) {
    OnedSymbolEnds ends;
    if (withEnds) ends = {1, static_cast<int>(widths.size()) - 2};
    std::string out;
    for (OnedLineDecoder* d : {plain.get(), edges.get()}) {
      OnedLineResult r;
      const bool read = d->Decode(widths.data(), static_cast<int>(widths.size()), false, r, ends);
      out += (out.empty() ? "" : " | ") + Describe(read, r);
    }
    return out;
  }
};

std::vector<float> Render(const Symbol& symbol, const Rendering& rendering, uint32_t seed) {
  std::vector<float> widths =
      rendering.sigma > 0.0
          ? BlurredRuns(symbol.elements, rendering.pixelsPerModule, rendering.sigma, rendering.phase)
          : fixtures::RenderElementWidths(symbol.elements,
                                          {rendering.pixelsPerModule, rendering.jitter, rendering.spread, seed});
  if (rendering.reversed) std::reverse(widths.begin(), widths.end());
  return widths;
}

}  // namespace

TEST(OnedLineIdentity, SymbolLinesReadAsRecorded) {
  ReaderDecoders reader;
  uint64_t hash = 14695981039346656037ull;
  int reads = 0;
  const std::vector<Symbol> symbols = Symbols();
  for (const Symbol& symbol : symbols) {
    uint32_t seed = 7;
    for (const Rendering& rendering : kRenderings) {
      const std::vector<float> widths = Render(symbol, rendering, seed++);
      for (bool withEnds : {false, true}) {
        const std::string read = reader.Read(widths, withEnds);
        reads += read == "- | -" ? 0 : 1;
        hash = Fnv(hash, read);
        if (std::getenv("ORVEX_PRINT_IDENTITY") != nullptr) {
          std::printf("%s, %s%s: %s\n", symbol.name, rendering.name, withEnds ? ", ends" : "", read.c_str());
        }
      }
    }
  }
  // Recorded before the line decoder's speed work; a change on purpose
  // records them anew (ORVEX_PRINT_IDENTITY=1 lists every line's reads).
  // Code 128 read by edge distances added true reads only: the edge decoder
  // reads "FB1154" blurred at 1.6 px and the long Code 128 blurred at 1.6 px
  // (both ways round, with and without ends). EAN and UPC read by edge
  // distances: the edge decoder reads the EAN-8 blurred at 1.6 px (with and
  // without ends), and its weak EAN-13 and UPC-A reads blurred at 1.6 px
  // score as the edge distances read them (EAN-13 65 to 67, reversed 63 to
  // 69, UPC-A 63 to 74; texts, runs, modules and tries as they were).
  EXPECT_EQ(reads, 176);
  EXPECT_EQ(hash, 11079260526282311135ull);
}

// Noise line `line` of the recorded set: module noise of one to four
// modules, two-width noise, and blurred texture at camera scale.
std::vector<float> NoiseLine(int line, std::mt19937& rng) {
  const int kind = line % 3;
  const int runs = 31 + 2 * static_cast<int>(rng() % 50);
  std::vector<float> widths;
  if (kind == 2) {
    std::vector<double> elements = {10.0};
    for (int k = 0; k < runs; ++k) elements.push_back(1.0 + rng() % 4);
    elements.push_back(10.0);
    return BlurredRuns(elements, 1.6 + 0.1 * (rng() % 5), 0.8, 0.1 * (rng() % 10));
  }
  widths = {100.f};
  for (int k = 0; k < runs; ++k) {
    const float jitter = static_cast<float>(rng() % 5) - 2.f;
    widths.push_back((kind == 1 ? (rng() % 2 == 0 ? 10.f : 25.f) : 10.f * (1 + rng() % 4)) + jitter);
  }
  widths.push_back(100.f);
  return widths;
}

TEST(OnedLineIdentity, NoiseLinesReadAsRecorded) {
  ReaderDecoders reader;
  std::mt19937 rng(41);
  uint64_t hash = 14695981039346656037ull;
  int reads = 0;
  for (int line = 0; line < 1200; ++line) {
    const std::vector<float> widths = NoiseLine(line, rng);
    const std::string read = reader.Read(widths, line % 2 == 1);
    reads += read == "- | -" ? 0 : 1;
    hash = Fnv(hash, read);
    if (std::getenv("ORVEX_PRINT_IDENTITY") != nullptr && read != "- | -") {
      std::printf("noise %d: %s\n", line, read.c_str());
    }
  }
  // One two-width noise line between symbol ends reads as UPC-E with edges.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(hash, 1667734890935906029ull);
}

// The reader reads the lines of its plain pass again with edges, and the
// edge decoder then tries only what the edges change before the plain read:
// on every symbol and noise line of the sets above, and on stretches of
// them (a symbol's lines cut short, with the ends inside), that read must
// be the full edge decode's, read or not.
TEST(OnedLineIdentity, EdgeReadAfterThePlainReadIsTheFullEdgeRead) {
  ReaderDecoders reader;
  std::vector<std::vector<float>> lines;
  const std::vector<Symbol> symbols = Symbols();
  for (const Symbol& symbol : symbols) {
    uint32_t seed = 7;
    for (const Rendering& rendering : kRenderings) {
      std::vector<float> widths = Render(symbol, rendering, seed++);
      lines.push_back(widths);
      // Without the first and last four runs, and the first half alone.
      if (widths.size() > 24) {
        lines.emplace_back(widths.begin() + 4, widths.end() - 4);
        lines.emplace_back(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2 | 1));
      }
    }
    // Small modules jittered by a third of a module, with ink spread: the
    // edges read Code 128 and UPC-E chains here that the widths alone miss.
    for (uint32_t seed = 0; seed < 40; ++seed) {
      const double module = seed % 2 == 0 ? 1.2 : 1.4;
      lines.push_back(fixtures::RenderElementWidths(
          symbol.elements, {module, 0.35 * module, 0.1 * (static_cast<double>(seed % 5) - 2.0) * module, seed}));
    }
  }
  // A jittered EAN, UPC or Code 128 symbol beside a clean symbol of another
  // format, either way round: the edges read the first where the plain
  // decoder reads the other, forward or reversed.
  auto symbolNamed = [&](const std::string& name) {
    return *std::find_if(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.name == name; });
  };
  for (const char* edgeName : {"Code 128", "Code 128 long", "UPC-E", "EAN-8"}) {
    for (const char* otherName : {"Code 39", "Codabar", "ITF", "MSI", "DataBar Omnidirectional"}) {
      const std::vector<float> other = fixtures::RenderElementWidths(symbolNamed(otherName).elements, {1.3, 0.0, 0.0, 1});
      for (uint32_t seed = 0; seed < 40; ++seed) {
        const double module = seed % 2 == 0 ? 1.2 : 1.4;
        std::vector<float> widths = fixtures::RenderElementWidths(
            symbolNamed(edgeName).elements, {module, 0.35 * module, 0.1 * (static_cast<double>(seed % 5) - 2.0) * module, seed});
        // The quiet zones between the two are one space.
        widths.back() += other.front();
        widths.insert(widths.end(), other.begin() + 1, other.end());
        lines.push_back(widths);
        std::reverse(widths.begin(), widths.end());
        lines.push_back(widths);
      }
    }
  }
  std::mt19937 rng(41);
  for (int line = 0; line < 1200; ++line) lines.push_back(NoiseLine(line, rng));
  // Lines the plain decoder reads nothing on, a format other than EAN, UPC
  // and Code 128 on, and those the edges alone read.
  int plainMisses = 0, otherPlainReads = 0, edgeOnlyReads = 0, edgesReadFirst = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<float>& widths = lines[i];
    const int count = static_cast<int>(widths.size());
    for (bool withEnds : {false, true}) {
      OnedSymbolEnds ends;
      if (withEnds) ends = {1, count - 2};
      OnedLineResult plain, full, after;
      const bool plainRead = reader.plain->Decode(widths.data(), count, false, plain, ends);
      const bool fullRead = reader.edges->Decode(widths.data(), count, false, full, ends);
      const bool afterRead =
          reader.edges->DecodeAfterPlainDecode(widths.data(), count, false, plainRead, plain, after, ends);
      EXPECT_EQ(Describe(afterRead, after), Describe(fullRead, full)) << "line " << i << (withEnds ? ", ends" : "");
      plainMisses += plainRead ? 0 : 1;
      otherPlainReads += plainRead && (plain.format & kEdgeDecodable) == 0 ? 1 : 0;
      edgeOnlyReads += !plainRead && fullRead ? 1 : 0;
      edgesReadFirst += plainRead && fullRead && (plain.format & kEdgeDecodable) == 0 &&
                                (full.format & kEdgeDecodable) != 0
                            ? 1
                            : 0;
    }
  }
  // The edges alone read the blurred EAN-8 and Code 128 lines, jittered
  // Code 128 and UPC-E lines, and the noise line that reads as UPC-E; on
  // some of the lines of two symbols they read the jittered one first.
  EXPECT_GT(plainMisses, 2000);
  EXPECT_GT(otherPlainReads, 2000);
  EXPECT_GE(edgeOnlyReads, 30);
  EXPECT_GE(edgesReadFirst, 10);
}
