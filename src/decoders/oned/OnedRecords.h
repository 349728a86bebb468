#pragma once
// Records shared by the one-dimensional fragment decoders: the runs and edges
// of one scan line, the per-decode settings, the scan state with its units,
// the pattern and unit records that hold matched characters and their
// alternatives, the character-table descriptors and the guard table.
//
// Widths are integers in width units; wherever a fixed module is assumed one
// module is 10 units.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QVObjectBase.h"
#include "foundation/ReaderFormatSpecification.h"

namespace qvcode {

// Format bits of the reader's format mask; every decode works on one of them.
enum : uint64_t {
  BF_CODE_39 = 1,
  BF_CODE_128 = 2,
  BF_CODE_93 = 4,
  BF_CODABAR = 8,
  BF_ITF = 16,
  BF_EAN_13 = 32,
  BF_EAN_8 = 64,
  BF_UPC_A = 128,
  BF_UPC_E = 256,
  BF_INDUSTRIAL_25 = 512,
  BF_CODE_39_EXTENDED = 1024,
  BF_MSI_CODE = 0x100000,
};

// Group masks the decoders test a format against.
constexpr uint64_t kTwoWidthGroup = 0x219;          // Code 39, Codabar, ITF, Industrial 2 of 5
constexpr uint64_t kTwoWidthGroupExtended = 0x619;  // the same with Code 39 Extended
constexpr uint64_t kCode39OrCodabar = 9;
constexpr uint64_t kEanUpcNoUpcE = 0xE0;    // EAN-13, EAN-8, UPC-A
constexpr uint64_t kEan13OrUpcA = 0xA0;     // EAN-13, UPC-A
constexpr uint64_t kEdgeDecodable = BF_CODE_128 | BF_EAN_13 | BF_EAN_8 | BF_UPC_A | BF_UPC_E;

// Colours of a run; any other value marks an entry that is not a run.
constexpr int32_t kBarColour = 0;
constexpr int32_t kSpaceColour = 255;

// "No character" in a pattern's character fields (a line feed).
constexpr uint8_t kNoCharacter = 10;
// "No code-set change" in a pattern's control field.
constexpr int32_t kNoControl = 9;

// Unit kinds in a chain.
enum : int32_t {
  kUnitCharacter = 1,
  kUnitStartGuard = 2,
  kUnitStopGuard = 4,
  kUnitMiddleGuard = 8,
  kUnitItfFirstDigit = 17,
  kUnitItfSecondDigit = 33,
  kUnitCombinedCharacter = 129,
};

// One run of the scan line. Eleven fields; the decoders use four of them.
struct OnedRun {
  int32_t field0 = 0;
  int32_t field1 = 0;
  int32_t modules = 0;  // module count of the run, 0 when not set
  int32_t width = 0;    // width units
  int32_t field4 = 0;
  int32_t level = 0;    // 0..10000: start of the run along its fragment
  int32_t field6 = 0;
  int32_t field7 = 0;
  int32_t colour = kBarColour;
  int32_t field9 = 0;
  int32_t field10 = 0;
};

// Optional sub-pixel edges, one record per run, in run order.
struct OnedEdge {
  int32_t field0 = 0;
  int32_t field1 = 0;
  float start = 0.f;  // sub-pixel start of the run along the line
  float end = 0.f;    // sub-pixel end of the run
};

struct OnedDecodeSettings {
  int32_t twoWidthMode = 0;
  uint64_t format = 0;
  uint8_t localModuleEstimate = 0;
  int32_t moduleWidth = 0;       // expected module width, <= 0 when not set
  int32_t guardModuleWidth = 0;  // ten times the module width of a Code 128 guard
  int32_t narrowWidth = -1;
  int32_t wideWidth = -1;
  int32_t spaceCorrection = 0;   // subtracted from spaces when a window is read
  int32_t barCorrection = 0;     // added to bars when a window is read
  int32_t runModuleWidth = 0;
  float forwardFactor = 0.f;     // x run module width = bar growth of a forward guard search
  float backwardFactor = 0.f;
  uint8_t subPixelMode = 0;
  uint8_t tolerant = 0;
  uint8_t eanUpcCharSet = 0;
  uint8_t reverseEdges = 0;
  uint8_t lenientOnce = 0;
};

// A result record of the caller; only its format is touched by the decoders.
struct OnedResultRecord {
  uint64_t format = 0;
};

// One matched pattern or one candidate. Copied by value.
class OnedPattern : public quenvale::QVObjectBase {
 public:
  static constexpr int kMaxElements = 14;

  int32_t modules[kMaxElements] = {};
  int32_t firstRun = 0;
  int32_t lastRun = 0;
  int32_t score = 0;     // ranking score, position-weighted for guards
  int32_t rawScore = 0;  // 0..100
  int32_t elementCount = 0;
  const int32_t* row = nullptr;  // row to match when the pattern describes a search
  int32_t value = -1;    // guard row index (search) or table row index (candidate)
  int32_t checksumPortion = -1;
  int32_t moduleEstimate = 0;
  uint8_t character = kNoCharacter;
  uint8_t secondCharacter = kNoCharacter;
  int32_t control = kNoControl;
};

using OnedCandidates = std::vector<OnedPattern>;

// Up to `capacity` integers: on the stack for the few runs of a guard,
// which the decoders search at every bar of every scan line.
class ShortIntList {
 public:
  explicit ShortIntList(int capacity) {
    if (capacity > kInline) {
      m_heap.resize(static_cast<size_t>(capacity));
      m_data = m_heap.data();
    }
  }
  ShortIntList(const ShortIntList&) = delete;
  ShortIntList& operator=(const ShortIntList&) = delete;
  void push_back(int32_t value) { m_data[m_size++] = value; }
  void clear() { m_size = 0; }
  bool empty() const { return m_size == 0; }
  size_t size() const { return m_size; }
  const int32_t* data() const { return m_data; }
  int32_t operator[](size_t k) const { return m_data[k]; }

 private:
  static constexpr int kInline = 32;
  int32_t m_inline[kInline];
  std::vector<int32_t> m_heap;
  int32_t* m_data = m_inline;
  size_t m_size = 0;
};

// Stable sort by `before` (a strict weak order). The decoders sort a few
// candidates, guards or widths at a time, thousands of times per scan line:
// short ranges are sorted by insertion, without the temporary buffer that
// std::stable_sort allocates; the order is the same.
template <typename Iterator, typename Before>
void StableSortShort(Iterator first, Iterator last, Before before) {
  constexpr std::ptrdiff_t kInsertionLimit = 24;
  if (std::distance(first, last) > kInsertionLimit) {
    std::stable_sort(first, last, before);
    return;
  }
  if (first == last) return;
  for (Iterator i = std::next(first); i != last; ++i) {
    if (!before(*i, *std::prev(i))) continue;
    auto value = std::move(*i);
    Iterator j = i;
    do {
      *j = std::move(*std::prev(j));
      --j;
    } while (j != first && before(value, *std::prev(j)));
    *j = std::move(value);
  }
}

// Stable sort, best score first: equal scores keep the order they were found in.
void SortCandidates(OnedCandidates& list);
// The same for the candidates from `first` on, those before left as they are.
void SortCandidatesFrom(OnedCandidates& list, size_t first);

// One matched element of a chain: a guard, a character or a middle guard.
class OnedUnit : public quenvale::QVObjectBase {
 public:
  int32_t firstRun = 0;
  int32_t lastRun = 0;
  int32_t score = 0;
  int32_t kind = 0;
  // [0]: the best three alternatives, best first; [1]: a second set.
  OnedPattern candidates[2][3];
  // Carried along for the caller.
  int32_t callerState0[3] = {-1, -1, -1};
  uint8_t callerFlag0 = 1;
  int32_t callerState1 = 0;
  int16_t callerState2 = 0;
  uint8_t callerFlag1 = 0;
  int32_t callerState3[2] = {-1, -1};
  int32_t callerState4 = -1;
  int32_t index = -1;  // own position in the scan state's units, -1 until appended
  uint8_t callerFlag2[2] = {0, 0};
  int32_t callerState5 = 0;
  uint8_t callerFlag3 = 0;
  // Set by the caller or the DataBar decoders; -1 while nobody has.
  int32_t segmentPosition = -1;
  // Set once the fragment flow has re-ranked the unit or built it from
  // assembled alternatives, so that later windows leave it alone.
  uint8_t rerankDone = 0;
};

// The units of one chain in reading order, as indices into the scan state.
class ContinousOnedUnit : public quenvale::QVObjectBase {
 public:
  std::vector<int32_t> units;
};

struct ModuleWidthHistoryGroup {
  float normal[2] = {0.f, 0.f};
  uint8_t unused[8] = {};
  float twoWidth[2] = {0.f, 0.f};
};

// The caller's state of one scan line and of the barcode being read on it.
struct OnedScanState {
  std::vector<OnedResultRecord*> results;
  // Results from this index on belong to the candidate being decoded; earlier
  // ones are other barcodes of the line and keep their format.
  size_t candidateResultsBegin = 0;
  float guardDistanceRatio = 0.f;
  uint8_t chainMode = 0;
  uint64_t format = 0;
  std::vector<int32_t> chain;
  ModuleWidthHistoryGroup moduleWidthHistory[4];
  // Chain mode: the reader's per-format settings records, looked up by
  // format id; otherwise the enabled-format mask.
  quenvale::qcx::ReaderList<quenvale::qcx::FormatSpecification> formatSpecifications{nullptr, nullptr, nullptr};
  uint64_t enabledFormats = 0;
  std::vector<OnedUnit> units;
  int32_t unitCount = 0;
  // Code 39: set while the symbol itself decides between plain and full ASCII.
  uint8_t fullAscii = 0;
  // The matches of one guard search (QCXIFragmentDecoder::DecodeFragment),
  // kept here so that the search at every bar reuses its storage.
  std::vector<OnedPattern> guardMatches;

  // Adds a default unit at the end of the array and hands out the unit at
  // position unitCount (the new one unless the count was reset without
  // emptying the array). References die when the array grows: keep indices.
  OnedUnit& AppendOnedUnit(int32_t& index);
  // Empties the units for a new scan line.
  void ClearUnits();
};

// A row of module widths with its element count (guard overrides).
struct OnedRowOverride {
  const int32_t* row = nullptr;
  int32_t elementCount = 0;
};

// Per row of a six-element table: widest bar, narrowest bar, widest space,
// narrowest space, each as (kind, position, second position).
struct RankSignature {
  int32_t entries[12];
};

struct OnedPatternTable {
  const int32_t* rows = nullptr;
  int32_t rowCount = 0;
  int32_t elementsPerRow = 0;
  uint64_t formatMask = 0;
  const RankSignature* rankSignatures = nullptr;
  const int32_t* keyMap = nullptr;
  int32_t keyMapSize = 0;
  const int32_t* groups = nullptr;
  const int32_t* rowLookup = nullptr;

  const int32_t* Row(int index) const { return rows + index * elementsPerRow; }
};

struct FragmentContext {
  OnedScanState* scanState = nullptr;
  const OnedRun* runs = nullptr;
  int32_t runCount = 0;
  const OnedEdge* edges = nullptr;  // may be null
  int32_t edgeCount = 0;
  OnedPatternTable table;
  OnedDecodeSettings* settings = nullptr;
  OnedRowOverride forwardOverride;
  OnedRowOverride backwardOverride;
  uint8_t overridesApply = 0;
  int32_t code128GuardValue = 0;

  bool HasEdges() const { return edges != nullptr && edgeCount > 0; }
};

// Guard table: 18 rows of 9 module widths; rows 0..7 stop guards, 8..17 start guards.
constexpr int kGuardRowStride = 9;
constexpr int kStopGuardBlock = 0;
constexpr int kStartGuardBlock = 8;
extern const int32_t GuardPatternTable[18][kGuardRowStride];
extern const int32_t kStopGuardElementCounts[8];
extern const int32_t kStartGuardElementCounts[10];

// Edge-list measures in tenths of a pixel; reads past the list are clamped to
// its ends, and `mirrored` reads the list from its end.
int32_t EdgeWidthTenths(const FragmentContext& ctx, int run, bool mirrored);
int32_t EdgePairTenths(const FragmentContext& ctx, int run, bool mirrored);
// 10 x (end of `lastRun` - start of `firstRun`).
float EdgeSpanTenths(const FragmentContext& ctx, int firstRun, int lastRun, bool mirrored);

}  // namespace qvcode
