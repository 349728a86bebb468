#pragma once
// Finds GS1 DataBar Omnidirectional, Limited and Expanded symbols among the
// runs of one scan line, the way the line decoder hands them over (runs[0]
// a quiet-zone space, then runs from a bar on, about 10 units per module).
// A symbol starts at a bar after a light run of two modules or more (its
// left guard's space joins the quiet zone): the finders are searched
// there, every character window is passed with its segment position, and
// the chain's text is read, walking the alternatives of corrected
// characters. The stacked forms are not read.

#include <cstdint>
#include <vector>

#include "decoders/databar/DatabarFragmentDecoder.h"
#include "decoders/oned/OnedLineResult.h"

namespace qvcode {

constexpr uint64_t kDatabarLineFormats =
    BF_GS1_DATABAR_OMNIDIRECTIONAL | BF_GS1_DATABAR_LIMITED | BF_GS1_DATABAR_EXPANDED;

class DatabarLineReader {
 public:
  // The first symbol of `formats` (kDatabarLineFormats bits) along the runs.
  bool Read(const OnedRun* runs, int runCount, uint64_t formats, OnedLineResult& result);

 private:
  bool ReadOmnidirectional(int bar, OnedLineResult& result);
  bool ReadLimited(int bar, OnedLineResult& result);
  bool ReadExpanded(int bar, OnedLineResult& result);
  // A character or finder unit decoded from runs [first, first + count - 1].
  // Whether the window DecodeWindow would read decodes, and the value of its
  // best candidate, leaving the units and the settings as they are.
  bool WindowReads(const QCXDatabarFragmentDecoder& decoder, int first, int count, int position,
                   int32_t* value = nullptr);
  bool DecodeWindow(const QCXDatabarFragmentDecoder& decoder, int first, int count, int position,
                    int32_t& index);
  // DecodeCharactersToText over the choice list: every best alternative
  // first, then one other alternative at a time.
  bool WalkChoices(const QCXDatabarFragmentDecoder& decoder, OnedChainText& text);
  void Finish(uint64_t format, const OnedChainText& text, int first, int last, OnedLineResult& result);
  void Reset(uint64_t format);

  FragmentContext m_ctx;
  OnedScanState m_scan;
  OnedDecodeSettings m_settings;
  std::vector<OnedRun> m_positionRuns;  // levels as positions on the width scale (Limited)
  std::vector<int32_t> m_found;
  OnedUnit m_trialUnit, m_trialScratch;  // of WindowReads
};

}  // namespace qvcode
