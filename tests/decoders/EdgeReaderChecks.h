#pragma once
// Checks shared by the edge-distance readers' tests.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "FormatRecords.h"
#include "decoders/oned/OnedLineDecoder.h"

// The reader's line decoders on its default format records: the plain one,
// and the edge decoder without and with the edge-distance reading that
// `reading` switches (&OnedLineOptions::code128ByEdgeDistances, ...).
struct ReaderLineDecoders {
  FormatRecords records = ReaderFormatRecords();
  std::unique_ptr<qvcode::OnedLineDecoder> plain, byModules, byDistances;

  explicit ReaderLineDecoders(bool qvcode::OnedLineOptions::*reading) {
    qvcode::OnedLineOptions options;
    options.formatSpecifications = records.List();
    plain = std::make_unique<qvcode::OnedLineDecoder>(options);
    options.useEdges = true;
    options.*reading = false;
    byModules = std::make_unique<qvcode::OnedLineDecoder>(options);
    options.*reading = true;
    byDistances = std::make_unique<qvcode::OnedLineDecoder>(options);
  }
};

// The reader's edge decoder `now` reads `widths` as `before` (the same
// decoder without an edge-distance reading) does: a noise line gains no
// read, and a read keeps its text. With `withEnds` the symbol ends lie at
// the first and last bar.
inline void ExpectEdgeDecoderReadsAsBefore(qvcode::OnedLineDecoder& now, qvcode::OnedLineDecoder& before,
                                           const std::vector<float>& widths, bool withEnds, int line) {
  qvcode::OnedSymbolEnds ends;
  if (withEnds) ends = {1, static_cast<int>(widths.size()) - 2};
  qvcode::OnedLineResult r, b;
  const bool readBefore = before.Decode(widths.data(), static_cast<int>(widths.size()), false, b, ends);
  const bool readNow = now.Decode(widths.data(), static_cast<int>(widths.size()), false, r, ends);
  EXPECT_EQ(readNow, readBefore) << "line " << line << ": " << r.text;
  if (readNow && readBefore) {
    EXPECT_EQ(r.text, b.text) << "line " << line;
  }
}

// Widths of a module-noise line: `runs` runs of one to four modules (10
// units each, jittered by up to 2) between quiet zones of 100.
inline std::vector<float> ModuleNoiseWidths(std::mt19937& rng, int runs) {
  std::vector<float> w = {100.f};
  for (int k = 0; k < runs; ++k) w.push_back(10.f * (1 + rng() % 4) + static_cast<float>(rng() % 5) - 2.f);
  w.push_back(100.f);
  return w;
}
