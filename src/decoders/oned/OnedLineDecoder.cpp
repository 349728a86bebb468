#include "decoders/oned/OnedLineDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "decoders/databar/DatabarLineReader.h"
#include "decoders/oned/Code128EdgeReader.h"
#include "decoders/oned/EanUpcEdgeReader.h"
#include "decoders/oned/OnedLineParts.h"

namespace qvcode {

using namespace oned_line;

namespace {

// The edge list of a fragment in reverse order; edges[0] stays the quiet zone's.
void MirrorEdges(const OnedEdge* edges, int edgeCount, std::vector<OnedEdge>& outEdges) {
  outEdges.clear();
  if (edges == nullptr || edgeCount < 1) return;
  outEdges.resize(static_cast<size_t>(edgeCount));
  const float end = edges[edgeCount - 1].end;
  outEdges[0] = edges[0];
  for (int j = 1; j < edgeCount; ++j) {
    const OnedEdge& e = edges[edgeCount - j];
    outEdges[static_cast<size_t>(j)].start = end - e.end;
    outEdges[static_cast<size_t>(j)].end = end - e.start;
  }
}

// The fragment in reverse order; runs[0] stays the quiet zone.
void ReverseRuns(const OnedRun* runs, int runCount, const OnedEdge* edges, int edgeCount,
                 std::vector<OnedRun>& outRuns, std::vector<OnedEdge>& outEdges) {
  outRuns.assign(runs, runs + runCount);
  std::reverse(outRuns.begin() + 1, outRuns.end());
  SetLevels(outRuns);
  MirrorEdges(edges, edgeCount == runCount ? edgeCount : 0, outEdges);
}

// MSI's zeros are bars of one module and spaces of two, its ones the other
// way round: a symbol of zeros alone measures as elements of one module and
// an ink spread of half a module (less the spread printed). Where the spread
// found is a sixth of a module or more a line is read for MSI once more with
// its narrow bars and narrow spaces one and two modules wide (or two and
// one, as the spread's sign says).
constexpr double kMsiRetrySpread = 0.15;

}  // namespace

// Below this score the edge distances may vouch for an EAN or UPC read.
constexpr int kEdgeConfirmBelowScore = 70;

OnedLineDecoder::OnedLineDecoder(const OnedLineOptions& options)
    : m_options(options),
      m_databar(std::make_unique<DatabarLineReader>()),
      m_code128Edges(std::make_unique<Code128EdgeReader>()),
      m_eanUpcEdges(std::make_unique<EanUpcEdgeReader>()) {
  m_options.maxChoiceTries = std::max(1, m_options.maxChoiceTries);
  m_options.maxGuardPairs = std::max(1, m_options.maxGuardPairs);
}

OnedLineDecoder::~OnedLineDecoder() = default;

bool OnedLineDecoder::Decode(const float* widths, int count, bool firstIsBar,
                             OnedLineResult& result, const OnedSymbolEnds& ends) {
  result = OnedLineResult();
  int firstInput = 0;
  // The runs' places along the line are kept whether or not the decoders
  // get them as edges: MSI reads its bits by them.
  m_runs.clear();
  m_edges.clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last)) return false;
  LineModule module;
  EstimateModuleAndSpread(widths, first, last, m_percentileScratch, module.narrowBar, module.narrowSpace, module.m,
                          module.s);
  if (!PrepareScaledRuns(widths, count, firstIsBar, module.m, module.s, m_runs, &m_edges, firstInput)) return false;
  const OnedEdge* edges = m_options.useEdges ? m_edges.data() : nullptr;
  const int edgeCount = m_options.useEdges ? static_cast<int>(m_edges.size()) : 0;
  m_places = m_edges.data();
  m_placeCount = static_cast<int>(m_edges.size());
  // Caller's width k is fragment run k - firstInput + 1.
  auto toRun = [&](int k) { return k >= firstInput && k < count ? k - firstInput + 1 : -1; };
  m_endFirst = toRun(ends.firstBar);
  m_endLast = toRun(ends.lastBar);
  bool read = DecodeFragmentRuns(m_runs.data(), static_cast<int>(m_runs.size()), edges, edgeCount, result);
  if (!read && !m_edgeFormatsOnly) {
    read = DecodeMsiWithoutSpread(widths, count, firstIsBar, module, firstInput, result);
    if (read) result.trial = OnedLineResult::kMsiWithoutSpreadTrial;
  }
  m_endFirst = m_endLast = -1;
  m_places = nullptr;
  m_placeCount = 0;
  // With edges, Code 128, EAN and UPC are read once more by their
  // characters' edge distances, on lines whose module estimate blur has
  // thrown off.
  if (!read) {
    if (!m_options.useEdges || m_plainReadStands) return false;
    if (m_options.code128ByEdgeDistances && (m_options.formats & BF_CODE_128) != 0 &&
        m_code128Edges->Read(widths, count, firstIsBar, m_options.tryReversed, result)) {
      result.trial = OnedLineResult::kEdgeDistanceTrial;
      return true;
    }
    read = m_options.eanUpcByEdgeDistances &&
           m_eanUpcEdges->Read(widths, count, firstIsBar, m_options.formats, m_options.tryReversed, result);
    if (read) result.trial = OnedLineResult::kEdgeDistanceTrial;
    return read;
  }
  // Fragment run r >= 1 is the caller's width firstInput + r - 1.
  result.firstRun += firstInput - 1;
  result.lastRun += firstInput - 1;
  // A weak EAN or UPC read, whose digits blur has moved towards their
  // neighbours' widths, scores as well as the edge distances read the same
  // text on the line.
  if (m_options.useEdges && m_options.eanUpcByEdgeDistances && result.score < kEdgeConfirmBelowScore &&
      (result.format & (BF_EAN_13 | BF_UPC_A | BF_EAN_8)) != 0) {
    OnedLineResult edges;
    if (m_eanUpcEdges->Read(widths, count, firstIsBar, m_options.formats, m_options.tryReversed, edges) &&
        edges.format == result.format && edges.text == result.text && edges.firstRun == result.firstRun &&
        edges.lastRun == result.lastRun) {
      result.score = std::max(result.score, edges.score);
    }
  }
  return true;
}

bool OnedLineDecoder::Decode(const int32_t* widths, int count, bool firstIsBar,
                             OnedLineResult& result, const OnedSymbolEnds& ends) {
  result = OnedLineResult();
  if (widths == nullptr || count < 3) return false;
  m_widths.assign(widths, widths + count);
  return Decode(m_widths.data(), count, firstIsBar, result, ends);
}

bool OnedLineDecoder::DecodeAfterPlainDecode(const float* widths, int count, bool firstIsBar, bool plainRead,
                                             const OnedLineResult& plain, OnedLineResult& result,
                                             const OnedSymbolEnds& ends) {
  if (!m_options.useEdges || (plainRead && (plain.format & kEdgeDecodable) != 0)) {
    return Decode(widths, count, firstIsBar, result, ends);
  }
  // MSI is tried before every other format.
  if (plainRead && plain.trial == OnedLineResult::kMsiTrial) {
    result = plain;
    return true;
  }
  m_edgeFormatsOnly = true;
  m_edgeReversedToo = !plainRead || plain.trial != OnedLineResult::kForwardTrial;
  m_plainReadStands = plainRead;
  bool read = Decode(widths, count, firstIsBar, result, ends);
  m_edgeFormatsOnly = false;
  m_edgeReversedToo = true;
  m_plainReadStands = false;
  if (!read && plainRead) {
    result = plain;
    read = true;
  }
  return read;
}

bool OnedLineDecoder::DecodeMsiWithoutSpread(const float* widths, int count, bool firstIsBar,
                                             const LineModule& line, int& firstInput, OnedLineResult& result) {
  if ((m_options.formats & BF_MSI_CODE) == 0) return false;
  const double m = line.m, s = line.s;
  if (!(std::fabs(s) >= kMsiRetrySpread * m)) return false;
  // The narrow quarter of bars and of spaces: nb = m + s and ns = 2 m - s
  // for zeros, nb = 2 m + s and ns = m - s for ones.
  const double nb = line.narrowBar, ns = line.narrowSpace;
  const double module = (nb + ns) / 3.0;
  const double spread = s < 0.0 ? nb - module : nb - 2.0 * module;
  if (!PrepareScaledRuns(widths, count, firstIsBar, module, spread, m_runs, &m_edges, firstInput)) return false;
  m_places = m_edges.data();
  m_placeCount = static_cast<int>(m_edges.size());
  const uint64_t formats = m_options.formats;
  m_options.formats = BF_MSI_CODE;
  const bool read = DecodeFragmentRuns(m_runs.data(), static_cast<int>(m_runs.size()), nullptr, 0, result);
  m_options.formats = formats;
  return read;
}

bool OnedLineDecoder::DecodeFragmentRuns(const OnedRun* runs, int runCount, const OnedEdge* edges,
                                         int edgeCount, OnedLineResult& result) {
  result = OnedLineResult();
  if (runs == nullptr || runCount < 4) return false;
  if (edges == nullptr || edgeCount != runCount) {
    edges = nullptr;
    edgeCount = 0;
  }
  // Places of the runs: the edges, or those Decode keeps of these runs.
  const OnedEdge* places = edges != nullptr ? edges : (m_placeCount == runCount ? m_places : nullptr);
  // MSI first, in both directions: an MSI symbol's one- and two-module
  // elements read as EAN and UPC digits between guards found inside it (its
  // two-module spaces pass for their quiet zones), whose check passes one
  // time in ten, while MSI's start needs a full quiet zone and its windows
  // refuse the EAN and UPC elements of three and four modules.
  const uint64_t tried = m_edgeFormatsOnly ? m_options.formats & kEdgeDecodable : m_options.formats;
  const uint64_t msi = tried & BF_MSI_CODE;
  bool reversedReady = false;
  for (RunOrderGuards& guards : m_runOrderGuards) guards.judged = false;
  for (uint64_t formats : {msi, tried & ~uint64_t{BF_MSI_CODE}}) {
    if (formats == 0) continue;
    m_chainPlaces = places;
    if (DecodeOneDirection(runs, runCount, edges, edgeCount, formats, 0, result)) {
      result.trial = formats == msi ? OnedLineResult::kMsiTrial : OnedLineResult::kForwardTrial;
      return true;
    }
    if (!m_options.tryReversed || (m_edgeFormatsOnly && !m_edgeReversedToo)) continue;
    if (!reversedReady) {
      ReverseRuns(runs, runCount, edges, edgeCount, m_reversedRuns, m_reversedEdges);
      // Places that are the edges were mirrored with them.
      if (places != edges) MirrorEdges(places, places != nullptr ? runCount : 0, m_reversedPlaces);
      reversedReady = true;
    }
    const OnedEdge* reversedEdges = m_reversedEdges.empty() ? nullptr : m_reversedEdges.data();
    if (places == edges) m_chainPlaces = reversedEdges;
    else m_chainPlaces = m_reversedPlaces.empty() ? nullptr : m_reversedPlaces.data();
    if (!DecodeOneDirection(m_reversedRuns.data(), runCount, reversedEdges, static_cast<int>(m_reversedEdges.size()),
                            formats, 1, result)) {
      continue;
    }
    // Reversed run j >= 1 is run runCount - j of the fragment.
    const int first = runCount - result.lastRun;
    const int last = runCount - result.firstRun;
    result.firstRun = first;
    result.lastRun = last;
    result.reversed = true;
    result.trial = formats == msi ? OnedLineResult::kMsiTrial : OnedLineResult::kReversedTrial;
    m_chainPlaces = nullptr;
    return true;
  }
  m_chainPlaces = nullptr;
  return false;
}

bool OnedLineDecoder::DecodeOneDirection(const OnedRun* runs, int runCount, const OnedEdge* edges,
                                         int edgeCount, uint64_t f, int order, OnedLineResult& result) {
  FragmentContext ctx;
  ctx.scanState = &m_scan;
  ctx.runs = runs;
  ctx.runCount = runCount;
  ctx.edges = edges;
  ctx.edgeCount = edgeCount;
  ctx.settings = &m_settings;
  m_guardsOrder = static_cast<size_t>(order);
  RunOrderGuards& guards = Guards();
  // Every format's guard search asks for the quiet zones beside every bar:
  // they are judged once per run order.
  if (!guards.judged) {
    for (auto& cache : guards.narrowWide) cache.clear();
    guards.quiet.assign(static_cast<size_t>(runCount), 0);
    for (std::vector<int32_t>& bars : guards.quietBars) bars.clear();
    for (int bar = 1; bar < runCount; ++bar) {
      if (runs[bar].colour != kBarColour) continue;
      uint8_t flags = 0;
      for (int side = 0; side < 2; ++side) {
        const int direction = side == 0 ? -1 : 1;
        if (GuardQuietZone(ctx, BF_EAN_13, bar, direction)) flags |= GuardQuietBit(false, direction);
        if (GuardQuietZone(ctx, BF_CODE_39, bar, direction)) flags |= GuardQuietBit(true, direction);
      }
      guards.quiet[static_cast<size_t>(bar)] = flags;
      for (size_t k = 0; k < guards.quietBars.size(); ++k) {
        if ((flags >> k & 1u) != 0) guards.quietBars[k].push_back(bar);
      }
    }
    guards.judged = true;
  }
  if ((f & BF_MSI_CODE) != 0 && DecodeFormats(BF_MSI_CODE, {BF_MSI_CODE, 0}, ctx, result)) return true;
  // EAN-13, UPC-A and EAN-8 share their guards: one guard search for all
  // three. The EAN-13 decode also reads UPC-A.
  const uint64_t ean13 = (f & BF_EAN_13) ? BF_EAN_13 : (f & BF_UPC_A);
  const uint64_t ean8 = f & BF_EAN_8;
  if ((ean13 | ean8) != 0 && DecodeFormats(ean13 ? ean13 : ean8, {ean13, ean8}, ctx, result)) {
    if (result.format == BF_EAN_13 && (f & BF_UPC_A) != 0 && result.text.size() == 13 && result.text[0] == '0') {
      result.format = BF_UPC_A;
      result.text.erase(0, 1);
      result.rawText = result.text;
    }
    return true;
  }
  // Formats with check characters before those without, whose guards and
  // characters a misread of another symbology could pass for.
  const uint64_t code39 = (f & (BF_CODE_39 | BF_CODE_39_EXTENDED)) != 0 ? uint64_t{BF_CODE_39} : 0;
  for (uint64_t format : {uint64_t{BF_UPC_E}, uint64_t{BF_CODE_128}, uint64_t{BF_CODE_93},
                          code39, uint64_t{BF_CODABAR}, uint64_t{BF_ITF}, uint64_t{BF_INDUSTRIAL_25}}) {
    if (format != 0 && ((f | code39) & format) != 0 && DecodeFormats(format, {format, 0}, ctx, result)) {
      return true;
    }
  }
  // GS1 DataBar finds its symbols by their finders, not by guards.
  return (f & kDatabarLineFormats) != 0 && m_databar->Read(runs, runCount, f, result);
}

}  // namespace qvcode
