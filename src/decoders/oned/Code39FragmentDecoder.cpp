/*
 * Reads Code 39 characters from nine bar and space widths by finding which three elements are
 * wide, then turns a chain of them between two guard units into text. The wide elements form a bit
 * mask that looks up a row in tables built once at load, and the row number doubles as the index
 * into the alphabet. The chain step first settles whether shift characters are literal or open a
 * full-ASCII pair, then walks the characters again to write the text. Settling it may change the
 * scan state's full-ASCII byte, which later decisions can read.
 */
#include "decoders/oned/Code39FragmentDecoder.h"

#include <algorithm>

#include "decoders/oned/OnedScoring.h"

namespace qvcode {

// Position equals the row number in kWideElements, so the two must be reordered together. "*" has
// no row here, as it serves only as a guard. The 44th element is the string terminator.
const char kCode39Alphabet[44] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

namespace {

constexpr int kElements = 9;
constexpr int kRows = 43;
// The largest mask is 111000000, the row of 'W': 256 + 128 + 64 = 448, so indexes 0 to 448 are
// needed.
constexpr int kLookupSize = 449;  // masks of nine elements with the three widest

// Wide elements of each character (ISO/IEC 16388), bar, space, bar, ...: '1' wide.
const char* const kWideElements[kRows] = {
    "000110100", "100100001", "001100001", "101100000", "000110001", "100110000", "001110000",
    "000100101", "100100100", "001100100", "100001001", "001001001", "101001000", "000011001",
    "100011000", "001011000", "000001101", "100001100", "001001100", "000011100", "100000011",
    "001000011", "101000010", "000010011", "100010010", "001010010", "000000111", "100000110",
    "001000110", "000010110", "110000001", "011000001", "111000000", "010010001", "110010000",
    "011010000", "010000101", "110000100", "011000100", "010101000", "010100010", "010001010",
    "000101010"};

// Rows (wide = 3, narrow = 1) and the row lookup by wide-element mask (bit
// 8 - i for element i), built when the library loads and read-only afterwards.
struct Code39Tables {
  int32_t rows[kRows][kElements];
  int32_t lookup[kLookupSize];
  Code39TableFacts facts{0, 0, true};

  Code39Tables() {
    std::fill(std::begin(lookup), std::end(lookup), -1);
    int32_t masks[kRows];
    // All or nothing: one failure in building the rows makes this fact 0, not the number of good
    // rows.
    facts.rowsWithThreeWide = BuildTwoWidthRows(kWideElements, kRows, kElements, 3, &rows[0][0], masks) ? kRows : 0;
    for (int r = 0; r < kRows; ++r) {
      facts.largestMask = std::max(facts.largestMask, masks[r]);
      // The range test comes first because it guards the array read. A mask already taken keeps
      // its first row.
      if (masks[r] >= kLookupSize || lookup[masks[r]] >= 0) {
        facts.masksDistinct = false;
        continue;
      }
      lookup[masks[r]] = r;
    }
  }
};

const Code39Tables kTables;

// The character whose row a guard unit's widths equal exactly, else '*'.
char GuardCharacter(const OnedUnit& unit) {
  // A guard is normally no row of the table and gives '*', which is no shift. A guard whose
  // modules do equal a row gives that character, so a shift there can act on the first inner
  // character.
  const OnedPattern& c = unit.candidates[0][0];
  if (c.elementCount != kElements) return '*';
  for (int r = 0; r < kRows; ++r) {
    if (std::equal(c.modules, c.modules + kElements, kTables.rows[r])) return kCode39Alphabet[r];
  }
  return '*';
}

}  // namespace

bool IsCode39Shift(char c) { return c == '$' || c == '%' || c == '+' || c == '/'; }

// Examples: '$' with 'A' gives code 1, '%' with 'F' gives ';', '+' with 'A' gives 'a' and '/' with
// 'A' gives '!'. No mapped pair yields its own second character, so callers can take a result
// equal to `c` as "not a pair"; a new mapping must keep that true.
char Code39FullAsciiCharacter(char shift, char c) {
  const bool letter = c >= 'A' && c <= 'Z';
  switch (shift) {
    case '$':
      if (letter) return static_cast<char>(c - 'A' + 1);
      break;
    case '%':
      if (c >= 'A' && c <= 'E') return static_cast<char>(27 + c - 'A');
      if (c >= 'F' && c <= 'J') return static_cast<char>(';' + c - 'F');
      if (c >= 'K' && c <= 'O') return static_cast<char>('[' + c - 'K');
      if (c >= 'P' && c <= 'T') return static_cast<char>('{' + c - 'P');
      // This puts a zero byte into the text, so the result must be handled by length and not as a
      // C string.
      if (c == 'U') return '\0';
      if (c == 'V') return '@';
      if (c == 'W') return '`';
      if (c >= 'X' && c <= 'Z') return static_cast<char>(127);
      break;
    case '+':
      if (letter) return static_cast<char>(c - 'A' + 'a');
      break;
    case '/':
      if (c >= 'A' && c <= 'O') return static_cast<char>('!' + c - 'A');
      if (c == 'Z') return ':';
      break;
    default:
      break;
  }
  return c;
}

Code39Reading DecideCode39Reading(OnedScanState& scan) {
  using quenvale::qcx::FindFormatSpecificationById;
  // In chain mode the exclusion flags matter only when both records exist: an excluded extended
  // record forces plain even if plain is excluded too. A lone extended record is accepted without
  // looking at its flag.
  if (scan.chainMode) {
    const auto* plain = FindFormatSpecificationById(scan.formatSpecifications, BF_CODE_39);
    const auto* extended = FindFormatSpecificationById(scan.formatSpecifications, BF_CODE_39_EXTENDED);
    if (plain != nullptr && extended != nullptr) {
      const uint8_t extendedExcluded = extended->formatExcluded;
      const uint8_t plainExcluded = plain->formatExcluded;
      if (extendedExcluded != 0) {
        scan.fullAscii = 0;
        return Code39Reading::kPlain;
      }
      return plainExcluded != 0 ? Code39Reading::kExtended : Code39Reading::kDeciding;
    }
    if (extended != nullptr) return Code39Reading::kExtended;
    scan.fullAscii = 0;
    return Code39Reading::kPlain;
  }
  const uint64_t mask = scan.enabledFormats;
  const bool plain = (mask & BF_CODE_39) != 0;
  const bool extended = (mask & BF_CODE_39_EXTENDED) != 0;
  if (plain && extended) {
    scan.fullAscii = 1;
    return Code39Reading::kDeciding;
  }
  if (extended) return Code39Reading::kExtended;
  // An equality, not a bit test: when Code 39 is enabled along with other formats, or not at all,
  // the byte already in the scan state decides.
  if (mask == BF_CODE_39) return Code39Reading::kPlain;
  return scan.fullAscii ? Code39Reading::kExtended : Code39Reading::kPlain;
}

Code39TableFacts GetCode39TableFacts() { return kTables.facts; }

const QCXCode39FragmentDecoder& Code39FragmentDecoder() {
  static const QCXCode39FragmentDecoder decoder;
  return decoder;
}

bool QCXCode39FragmentDecoder::DecodeCharacterWindow(const FragmentContext& ctx,
                                                     const int32_t* subWidths,
                                                     const int32_t* widths, int widthCount, bool&,
                                                     bool&, int&, OnedUnit& unit,
                                                     OnedUnit&) const {
  return SearchRankedCharacterRows(*this, ctx, widths, subWidths, widthCount, 5, unit);
}

// Returns false only for unusable input. A window that fits no character returns true with no
// candidate added. The widths are compared by rank, with no fixed threshold between narrow and
// wide.
bool QCXCode39FragmentDecoder::MatchCharacterCandidates(const FragmentContext& ctx,
                                                        const int32_t* widths,
                                                        const int32_t* subWidths,
                                                        int widthCount,
                                                        const int32_t* rankOrder, int,
                                                        OnedCandidates& out, bool&) const {
  const OnedDecodeSettings* s = ctx.settings;
  if (s == nullptr || rankOrder == nullptr || widthCount < kElements) return false;
  // Bars B0..B4 and spaces S0..S3, widest first.
  const int32_t* bars = rankOrder;
  // `rankOrder` holds five bar indexes followed by four space indexes, each an element position
  // from 0 to 8.
  const int32_t* spaces = rankOrder + 5;
  auto B = [&](int k) { return widths[bars[k]]; };
  auto S = [&](int k) { return widths[spaces[k]]; };
  const bool narrowModule = s->narrowWidth < 2;
  // Integer division: a width of 7 allows 3 at a small module but 1 otherwise, where a pixel of
  // error weighs less.
  auto tolerance = [narrowModule](int v) { return narrowModule ? v / 2 : v / 4; };
  int wide[3] = {-1, -1, -1};
  // A character has either three wide spaces or two wide bars and one wide space. With widths 2
  // and 6, the second and third spaces sum to 12 against 4 for the two widest bars in the first
  // shape, and to 4 against 12 in the second, so comparing these sums tells them apart.
  bool twoBars = true;
  // 1. Three wide spaces are possible.
  if (S(1) + S(2) >= B(0) + B(1)) {
    twoBars = false;
    // With larger space sums, a widest bar well above the second space fits neither shape. On
    // equal sums the wider leader wins: bars 5, 3 against spaces 4, 4 choose two bars. Four equal
    // widths are undecidable and add nothing.
    if (S(1) + S(2) > B(0) + B(1)) {
      if (B(0) - S(1) > tolerance(B(0))) return true;
    } else if (B(0) > S(1) || (S(1) == B(0) && B(1) > S(2))) {
      twoBars = true;
    } else if (S(1) == B(0) && S(2) == B(1) && S(1) == S(2)) {
      return true;
    }
    if (!twoBars) {
      // The third space must stand clear of the fourth, and no bar may be clearly wider than that
      // third space.
      if (S(2) - S(3) < tolerance(S(3)) || B(0) - S(2) > tolerance(B(0))) return true;
      wide[0] = spaces[0];
      wide[1] = spaces[1];
      wide[2] = spaces[2];
    }
  }
  // 2. Two wide bars and one wide space.
  if (twoBars) {
    // Both gaps between wide and narrow must be large enough, within the bars and within the
    // spaces. The other tests reject a narrow element clearly wider than a wide one of the other
    // colour. Bars 6, 6, 2, 2, 2 with spaces 6, 2, 2, 2 pass.
    if (S(1) - B(0) > tolerance(S(1)) || B(1) - B(2) < tolerance(B(2)) ||
        S(0) - S(1) < tolerance(S(1)) || B(2) - S(0) > tolerance(B(2)) ||
        S(1) - B(1) > tolerance(S(1))) {
      return true;
    }
    wide[0] = bars[0];
    wide[1] = bars[1];
    wide[2] = spaces[0];
  }
  // 3. The row of the three wide elements.
  int mask = 0;
  // Wide elements 3, 4 and 6 give 32 + 16 + 4 = 52, the mask of row 0, character '0'. The order
  // within `wide` does not matter.
  for (int e : wide) mask |= 1 << (8 - e);
  // Many sets of three elements are no character. The start-stop pattern, 010010100 or 148, ends
  // here too.
  if (mask >= kLookupSize || kTables.lookup[mask] < 0) return true;
  const int row = kTables.lookup[mask];
  AddRowCandidate(ctx, widths, subWidths, widthCount, kTables.rows[row], kElements, row, 2, out);
  return true;
}

void QCXCode39FragmentDecoder::GetPatternTables(OnedPatternTable& out, bool) const {
  out = OnedPatternTable();
  // The table pointers refer to kTables itself, which outlives the decoder's callers and must not
  // be changed or freed through them.
  out.rows = &kTables.rows[0][0];
  out.rowCount = kRows;
  out.elementsPerRow = kElements;
  out.formatMask = BF_CODE_39;
  out.rowLookup = kTables.lookup;
}

void QCXCode39FragmentDecoder::CodewordToCharacters(OnedPattern& pattern, int codeSet,
                                                    bool extended) const {
  // Both characters are marked, since the text step tests the second one to skip the unit. In
  // range, value 10 with shift '+' gives 'A' as second character and, when extended, 'a' as first.
  if (pattern.value < 0 || pattern.value >= kRows) {
    pattern.character = pattern.secondCharacter = kNoCharacter;
    return;
  }
  const char plain = kCode39Alphabet[pattern.value];
  pattern.secondCharacter = static_cast<uint8_t>(plain);
  pattern.character = static_cast<uint8_t>(
      extended ? Code39FullAsciiCharacter(static_cast<char>(codeSet), plain) : plain);
}

bool QCXCode39FragmentDecoder::DecodeCharactersToText(OnedScanState& scan,
                                                      const std::vector<int32_t>& choices,
                                                      OnedChainText& out) const {
  // 1.
  out = OnedChainText();
  const size_t n = scan.chain.size();
  // Front and back must be two separate units, the start and stop guards.
  if (n < 2) return false;
  const OnedUnit& startUnit = scan.units[static_cast<size_t>(scan.chain.front())];
  const OnedUnit& stopUnit = scan.units[static_cast<size_t>(scan.chain.back())];
  ChainScores scores;
  scores.minScore = std::min(startUnit.candidates[0][0].score, stopUnit.candidates[0][0].score);
  out.modules.insert(out.modules.end(), startUnit.candidates[0][0].modules,
                     startUnit.candidates[0][0].modules + kElements);
  // One module for the narrow gap that separates characters; it is repeated after each inner
  // character, so the stop guard follows a gap as well.
  out.modules.push_back(1);
  const char startCharacter = GuardCharacter(startUnit);
  const char startShift = IsCode39Shift(startCharacter) ? startCharacter : 0;

  // The full-ASCII decision; the symbol decides by its first shift pair.
  Code39Reading reading = DecideCode39Reading(scan);
  const bool forcedExtended = reading == Code39Reading::kExtended;
  if (reading == Code39Reading::kDeciding) {
    reading = Code39Reading::kExtended;
    // This pass only looks ahead. The writing pass creates its own reader, so both begin at the
    // first choice.
    ChoiceReader reader(choices);
    char pending = startShift;
    for (size_t k = 1; k + 1 < n; ++k) {
      OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
      const int alternatives = CountAlternatives(unit);
      if (alternatives == 0) continue;
      const OnedPattern* c = SelectAlternative(unit, alternatives > 1 ? reader.Next(alternatives) : 0);
      const char plain = c->value >= 0 && c->value < kRows ? kCode39Alphabet[c->value] : 0;
      // One failing pair is enough to make the whole symbol plain: "+A" keeps full ASCII, but a
      // later "$1" ends it. Without any shift the reading stays extended, which writes the same
      // text as plain.
      if (pending != 0 && Code39FullAsciiCharacter(pending, plain) == plain) {
        reading = Code39Reading::kPlain;
        scan.fullAscii = 0;
        break;
      }
      pending = IsCode39Shift(plain) ? plain : 0;
    }
    // A shift with nothing after it is no full-ASCII pair either.
    if (pending != 0 && reading == Code39Reading::kExtended) {
      reading = Code39Reading::kPlain;
      scan.fullAscii = 0;
    }
  }
  const bool extended = reading == Code39Reading::kExtended;

  // 2.-4. The characters.
  ChoiceReader reader(choices);
  char pending = startShift;
  bool combined = false;
  bool firstInner = true;
  for (size_t k = 1; k + 1 < n; ++k) {
    OnedUnit& unit = scan.units[static_cast<size_t>(scan.chain[k])];
    OnedPattern* chosen = ChooseChainAlternative(unit, reader, scores);
    if (chosen == nullptr) continue;
    OnedPattern& c = *chosen;
    out.modules.insert(out.modules.end(), c.modules, c.modules + c.elementCount);
    out.modules.push_back(1);
    CodewordToCharacters(c, pending, extended);
    if (c.secondCharacter == kNoCharacter) continue;
    const char plain = static_cast<char>(c.secondCharacter);
    if (!extended) {
      out.text.push_back(plain);
      out.secondText.push_back(plain);
    } else {
      const char full = static_cast<char>(c.character);
      // An unmapped pair keeps its shift: "$1" is written as both characters, and "$$A" as '$'
      // followed by code 1. The first inner character is exempt because its shift came from the
      // start guard and is not data.
      if (pending != 0 && full == plain && !firstInner) out.text.push_back(pending);
      combined = combined || (pending != 0 && full != plain);
      // The second text keeps the characters as printed in the bars, shifts included.
      out.secondText.push_back(plain);
      if (IsCode39Shift(plain)) {
        pending = plain;
      } else {
        pending = 0;
        out.text.push_back(full);
      }
    }
    firstInner = false;
  }
  // A shift at the end shifts nothing; dropped, it would lose a character
  // the symbol holds.
  if (extended && pending != 0) out.text.push_back(pending);
  // 5.
  if (!VerifyResult(scan, out.text, -1)) {
    // Drops the partial text and modules, though a change already made to the scan's full-ASCII
    // byte remains.
    out = OnedChainText();
    return false;
  }
  out.minScore = scores.minScore;
  out.averageScore = scores.Average();
  // When the symbol decided for itself, full ASCII is reported only if a pair really changed a
  // character: "ABC" reports false, "+A" true.
  out.fullAscii = extended && (forcedExtended || combined);
  out.modules.insert(out.modules.end(), stopUnit.candidates[0][0].modules,
                     stopUnit.candidates[0][0].modules + kElements);
  return !out.text.empty();
}

void QCXCode39FragmentDecoder::InitDecodeState(const FragmentContext&, OnedPattern& guard,
                                               bool forward) const {
  guard.value = forward ? 7 : 5;  // rows 15 and 5 of the guard table
}

std::pair<int, int> QCXCode39FragmentDecoder::FindQuietZoneBound(const OnedRun* runs, int first,
                                                                 int last, bool forward,
                                                                 uint64_t format, int) const {
  // The base search runs with divisor 4 whatever the caller passes. A negative first bound is
  // handed back untouched; otherwise the range is only ever widened: forward from run 20, an end
  // of 25 becomes 30, and backward from run 50, a beginning of 45 becomes 42.
  std::pair<int, int> bound = QCXIFragmentDecoder::FindQuietZoneBound(runs, first, last, forward, format, 4);
  if (bound.first < 0) return bound;
  if (forward) bound.second = std::max(bound.second, first + 10);
  else bound.first = std::min(bound.first, last - 8);
  return bound;
}

}  // namespace qvcode
