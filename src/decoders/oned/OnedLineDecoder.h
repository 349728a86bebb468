#pragma once
// Drives the fragment decoders over the runs of one scan line: guard search
// forward after every quiet zone and backward before every quiet zone (2
// modules; the ends of the line count as quiet; an EAN-8 or UPC-E whose short
// quiet zone lies inside a longer symbol, an MSI symbol included, is refused;
// Code 39, Code 93, Codabar, ITF, Industrial 2 of 5 and MSI need a full
// quiet zone of 5 modules, or 2.5 before a dark rail, except at the symbol
// ends the caller gives, where a read beside a short one must hold a few
// characters, score 50, and have no more of its elements beyond it), the
// character
// windows between a start and a stop guard whose distance fits the format,
// the chain checks, the text, a bounded walk through the alternatives
// (cheapest score loss first), and the reversed run order.
//
// MSI is tried first, both ways round; then, forward and then reversed, the
// formats in the order EAN-13 (and UPC-A), EAN-8, UPC-E, Code 128, Code 93,
// Code 39 (and Extended), Codabar, ITF, Industrial 2 of 5; the first read
// wins. The two-width formats (Code 39, Codabar, ITF, Industrial
// 2 of 5) are scored against narrow and wide widths estimated from the runs
// of the stretch, and of each candidate chain. One decoder object per thread; the decoder objects and
// tables behind it are read-only and shared.
//
//   qvcode::OnedLineDecoder decoder;            // one per thread; reuses its buffers
//   qvcode::OnedLineResult result;
//   if (decoder.Decode(widths.data(), widths.size(), /*firstIsBar=*/true, result)) {
//     // result.format, result.text, result.firstRun..result.lastRun
//   }

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoders/oned/FragmentDecoder.h"
#include "decoders/oned/OnedLineResult.h"
#include "decoders/oned/OnedRecords.h"

namespace qvcode {

class Code128EdgeReader;
class DatabarLineReader;
class EanUpcEdgeReader;

// Every format the line decoder reads.
constexpr uint64_t kOnedLineFormats = BF_EAN_13 | BF_EAN_8 | BF_UPC_A | BF_UPC_E | BF_CODE_128 | BF_CODE_39 |
                                      BF_CODE_39_EXTENDED | BF_CODE_93 | BF_CODABAR | BF_ITF |
                                      BF_INDUSTRIAL_25 | BF_MSI_CODE | 0x800 | 0x8000 | 0x20000;

struct OnedLineOptions {
  // Formats to look for (kOnedLineFormats). An EAN-13 whose leading digit is
  // 0 is reported as UPC-A when UPC-A is asked for. With Code 39 and Code 39
  // Extended both asked for, the symbol decides: Extended when it holds a
  // full-ASCII pair.
  uint64_t formats = kOnedLineFormats;
  // The reader's per-format settings records (null for none): the MSI
  // check-digit mode, and with the Code 39 and Code 39 Extended records the
  // full-ASCII reading. Without them MSI checks a modulo-10 digit and Code
  // 39 follows `formats`. The records must outlive the decoder's use of them.
  quenvale::qcx::ReaderList<quenvale::qcx::FormatSpecification> formatSpecifications{nullptr, nullptr, nullptr};
  // Also read the runs in reverse order (a barcode scanned right to left).
  bool tryReversed = true;
  // Chain decodes per candidate chain, the first with every best alternative.
  int maxChoiceTries = 27;
  // Guard pairs tried per format and direction, best ranked first.
  int maxGuardPairs = 8;
  // Hand the decoders an edge list built from the widths, which lets a window
  // that matches no pattern fall back on assembled alternatives.
  bool useEdges = false;
  // With edges, where nothing reads, read Code 128 once more by its
  // characters' edge-to-similar-edge distances (Code128EdgeReader).
  bool code128ByEdgeDistances = true;
  // With edges, where nothing reads, read EAN-13, UPC-A and EAN-8 once more
  // by their digits' edge-to-similar-edge distances (EanUpcEdgeReader).
  bool eanUpcByEdgeDistances = true;
};

class OnedLineDecoder {
 public:
  explicit OnedLineDecoder(const OnedLineOptions& options = OnedLineOptions());
  ~OnedLineDecoder();
  OnedLineDecoder(const OnedLineDecoder&) = delete;
  OnedLineDecoder& operator=(const OnedLineDecoder&) = delete;

  // Run widths of one scan line in any unit (pixels), alternating bar and
  // space; `firstIsBar` gives the colour of widths[0]. Leading and trailing
  // spaces are quiet zone. Module width and ink spread are estimated from the
  // widths. True with the first barcode found.
  bool Decode(const float* widths, int count, bool firstIsBar, OnedLineResult& result,
              const OnedSymbolEnds& ends = OnedSymbolEnds());
  // The same for whole-pixel run lengths.
  bool Decode(const int32_t* widths, int count, bool firstIsBar, OnedLineResult& result,
              const OnedSymbolEnds& ends = OnedSymbolEnds());
  // Decode's read of runs that a decoder of the same options but without
  // edges decoded before (the same widths, colour and ends), given what it
  // read (`plainRead`, `plain`). The edges change only the EAN, UPC and
  // Code 128 chains and add the readers by edge distances: the guard
  // searches and the other formats (MSI, its retry without spread, Code 93,
  // Code 39, Codabar, ITF, Industrial 2 of 5, DataBar) read the runs alike
  // with and without them. So only the EAN, UPC and Code 128 trials that
  // come before the plain read in Decode's order are made again, and the
  // plain read stands where none of them reads; where the plain decoder read
  // nothing, the readers by edge distances follow as in Decode. A plain read
  // of EAN, UPC or Code 128, or a decoder without edges, decodes as Decode.
  bool DecodeAfterPlainDecode(const float* widths, int count, bool firstIsBar, bool plainRead,
                              const OnedLineResult& plain, OnedLineResult& result,
                              const OnedSymbolEnds& ends = OnedSymbolEnds());

  // A fragment prepared for the decoders: runs[0] a quiet-zone space, then
  // runs from a bar on with widths of about 10 units per module, module
  // counts and levels set. Run indices in the result are indices into `runs`.
  // `edges` may be null (then edgeCount 0), else one per run.
  bool DecodeFragmentRuns(const OnedRun* runs, int runCount, const OnedEdge* edges,
                          int edgeCount, OnedLineResult& result);

  const OnedLineOptions& options() const { return m_options; }

 private:
  // The line's module and ink spread, and the narrow quarter of its bars
  // and of its spaces they were estimated from.
  struct LineModule {
    double m = 0.0, s = 0.0, narrowBar = 0.0, narrowSpace = 0.0;
  };
  // MSI alone once more on runs scaled by the narrowest elements without
  // spread, where the line's spread estimate is large (see the .cpp).
  bool DecodeMsiWithoutSpread(const float* widths, int count, bool firstIsBar, const LineModule& line,
                              int& firstInput, OnedLineResult& result);
  // The formats of `formats` on the runs as they stand, in run order
  // `order` (0 as given, 1 reversed).
  bool DecodeOneDirection(const OnedRun* runs, int runCount, const OnedEdge* edges,
                          int edgeCount, uint64_t formats, int order, OnedLineResult& result);
  // One guard search for `guardFormat`, then chains of each chain format
  // (0 for none) between the guards.
  bool DecodeFormats(uint64_t guardFormat, const std::array<uint64_t, 2>& chainFormats,
                     FragmentContext& ctx, OnedLineResult& result);
  // Whether a read fits where it lies on the line: its quiet zones, and no
  // longer symbol or MSI symbol around it.
  bool ReadFitsItsPlace(const FragmentContext& ctx, const OnedLineResult& result) const;
  // MSI between bars beside quiet zones whose guards match no pattern
  // (blur at small modules), read by its bars' places alone.
  bool DecodeMsiByBarPlaces(const FragmentContext& ctx, OnedLineResult& result);
  bool DecodeChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx, int startUnit,
                   int stopUnit, OnedLineResult& result);
  // The text of the scan state's chain (walking its alternatives) into
  // `result`, with the runs from the start unit's first to the stop unit's last.
  bool ReadChainText(const QCXIFragmentDecoder& decoder, int startUnit, int stopUnit, OnedLineResult& result);
  bool BuildChain(const QCXIFragmentDecoder& decoder, FragmentContext& ctx, int startUnit,
                  int stopUnit);
  bool WalkChoices(const QCXIFragmentDecoder& decoder, OnedChainText& text, int& triesTaken);
  // Narrow and wide widths of runs [first, last] into the settings; false
  // (and both unset) when the runs hold no two widths.
  bool SetNarrowWide(const FragmentContext& ctx, int first, int last);
  // The same for the runs a guard at `bar` estimates them from, in
  // `direction` (1: a start guard's, -1: a stop guard's); cached per run order.
  bool SetGuardNarrowWide(const FragmentContext& ctx, int bar, int direction);
  // Whether a guard of `format` at run `bar` has its quiet zone on the side
  // `direction`: a short one beside the caller's symbol ends only, for the
  // formats that need it.
  bool GuardQuietZone(const FragmentContext& ctx, uint64_t format, int bar, int direction) const;
  // Two-width chains: drops the candidates whose elements cross the
  // narrow-wide midpoint; false when a unit keeps none.
  bool KeepFittingCandidates(const FragmentContext& ctx);

  OnedLineOptions m_options;
  OnedScanState m_scan;
  OnedDecodeSettings m_settings;
  std::vector<float> m_widths;
  std::vector<double> m_percentileScratch;
  std::vector<OnedRun> m_runs;
  std::vector<OnedEdge> m_edges;
  std::vector<OnedRun> m_reversedRuns;
  std::vector<OnedEdge> m_reversedEdges;
  // Places of the runs along the line (the edge list Decode makes, in
  // modules), whether or not the decoders get it: of the runs Decode
  // prepared, reversed, and of the run order being read (null for none).
  const OnedEdge* m_places = nullptr;
  int m_placeCount = 0;
  std::vector<OnedEdge> m_reversedPlaces;
  const OnedEdge* m_chainPlaces = nullptr;
  std::vector<int32_t> m_starts;
  std::vector<int32_t> m_stops;
  // Of each guard in m_starts (m_stops): its first (last) run and its best score.
  struct GuardEnd {
    int32_t run;
    int32_t score;
  };
  std::vector<GuardEnd> m_startEnds;
  std::vector<GuardEnd> m_stopEnds;
  // Per run: a start guard may begin there, a stop guard found ends there
  // (the storage of the .cpp's GuardReach).
  std::array<std::vector<uint8_t>, 2> m_guardEnds;
  struct GuardPair {
    int32_t start;
    int32_t stop;
    int score;
    int span;  // runs from the start guard's first to the stop guard's last, less one
  };
  std::vector<GuardPair> m_pairs;
  int m_endFirst = -1, m_endLast = -1;  // the caller's symbol ends as fragment runs, during a Decode
  // During DecodeAfterPlainDecode: only the formats the edges change are
  // tried, in the run orders before the plain read's (reversed too unless
  // the plain read was made forward); with a plain read to fall back on,
  // the readers by edge distances are not reached.
  bool m_edgeFormatsOnly = false;
  bool m_edgeReversedToo = true;
  bool m_plainReadStands = false;
  // What the guard searches judge of one run order's runs alone: the same
  // for MSI's pass and the other formats' over those runs, so judged once
  // per DecodeFragmentRuns.
  struct RunOrderGuards {
    bool judged = false;
    // Per run: GuardQuietZone of a bar on either side, for the widest-chain
    // formats and for the others (GuardQuietBit).
    std::vector<uint8_t> quiet;
    // Per bit of GuardQuietBit: the bars that have it, in order.
    std::array<std::vector<int32_t>, 4> quietBars;
    std::array<std::vector<std::array<int32_t, 2>>, 2> narrowWide;  // per bar: narrow, wide (0 unset, -1 none)
  };
  std::array<RunOrderGuards, 2> m_runOrderGuards;  // as given, reversed
  size_t m_guardsOrder = 0;                         // the run order being read
  RunOrderGuards& Guards() { return m_runOrderGuards[m_guardsOrder]; }
  const RunOrderGuards& Guards() const { return m_runOrderGuards[m_guardsOrder]; }
  // GS1 DataBar Omnidirectional (0x800), Expanded (0x8000), Limited (0x20000).
  std::unique_ptr<DatabarLineReader> m_databar;
  // Code 128 by its characters' edge distances, where the edge decode reads nothing.
  std::unique_ptr<Code128EdgeReader> m_code128Edges;
  // EAN-13, UPC-A and EAN-8 by their digits' edge distances, the same way.
  std::unique_ptr<EanUpcEdgeReader> m_eanUpcEdges;
};

// Runs of a scan line for the decoders: runs[0] a quiet-zone space, then the
// widths from the first bar to the last bar, corrected for ink spread and
// scaled to 10 units per module, with module counts and levels (start of the
// run along the fragment, 0..10000). `firstInput` receives the index of the
// caller's width that became runs[1]. Edges, when asked for, are in modules.
bool PrepareOnedRuns(const float* widths, int count, bool firstIsBar, std::vector<OnedRun>& runs,
                     std::vector<OnedEdge>* edges, int& firstInput);
// The same on a given module `m` and ink spread `s` (bars measure k m + s,
// spaces k m - s).
bool PrepareScaledRuns(const float* widths, int count, bool firstIsBar, double m, double s,
                       std::vector<OnedRun>& runs, std::vector<OnedEdge>* edges, int& firstInput);

}  // namespace qvcode
