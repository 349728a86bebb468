/*
 * Builds the bar lists that the decoder tests read, both valid symbols and ones with a chosen
 * defect. Australia Post text becomes bar states, then 6-bit symbols with Reed-Solomon parity;
 * Intelligent Mail digits become one large number, then codewords, characters and bars; RM4SCC
 * characters become rows and columns with a check character. All three end in BarOfState, which
 * keeps a bar's state and flags in agreement. Input that cannot be encoded gives an empty list.
 * The Intelligent Mail part takes its tables, bar map and frame check from the library under test.
 */
#include "postal/PostalEncoders.h"

#include <algorithm>
#include <array>

namespace postaltest {

using namespace quenvale::qcx;

// Multiplies by shift and add, where adding is XOR. Once a reaches size, XOR with the primitive
// polynomial, which must include that top bit, brings it back into the field: with 0x43 and 64, 32
// * 2 becomes 64 ^ 67 = 3. Expects a below size and b not negative.
int32_t FieldMultiply(int32_t a, int32_t b, int32_t primitive, int32_t size) {
  int32_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    b >>= 1;
    a <<= 1;
    if (a & size) a ^= primitive;
  }
  return product;
}

int32_t FieldPower(int32_t a, int32_t e, int32_t primitive, int32_t size) {
  int32_t r = 1;
  for (int32_t i = 0; i < e; ++i) r = FieldMultiply(r, a, primitive, size);
  return r;
}

// Multiplies one factor per root, with roots 2^firstRoot, 2^(firstRoot + 1) and so on. With 0x43,
// 64, first root 1 and degree 2 the roots are 2 and 4, and the result goes from {1} to {1, 2} to
// {1, 6, 8}. The leading coefficient stays 1, which RsEncode relies on.
std::vector<int32_t> RsGenerator(int32_t primitive, int32_t size, int32_t firstRoot, int degree) {
  std::vector<int32_t> g{1};
  for (int i = 0; i < degree; ++i) {
    const int32_t root = FieldPower(2, firstRoot + i, primitive, size);
    // g * (x - root), highest degree first; minus is plus.
    std::vector<int32_t> next(g.size() + 1, 0);
    for (size_t j = 0; j < g.size(); ++j) {
      next[j] ^= g[j];
      next[j + 1] ^= FieldMultiply(g[j], root, primitive, size);
    }
    g = next;
  }
  return g;
}

std::vector<int32_t> RsEncode(const std::vector<int32_t>& data, int32_t primitive, int32_t size,
                              int32_t firstRoot, int parityCount) {
  const std::vector<int32_t> g = RsGenerator(primitive, size, firstRoot, parityCount);
  std::vector<int32_t> remainder(data);
  remainder.resize(data.size() + parityCount, 0);
  // Long division by the generator. As g[0] is 1, each step clears remainder[i], so lead has to be
  // copied first. What is left in the last parityCount places is the parity, which follows the
  // unchanged data.
  for (size_t i = 0; i < data.size(); ++i) {
    const int32_t lead = remainder[i];
    if (lead == 0) continue;
    for (size_t j = 0; j < g.size(); ++j) remainder[i + j] ^= FieldMultiply(g[j], lead, primitive, size);
  }
  std::vector<int32_t> word(data);
  word.insert(word.end(), remainder.end() - parityCount, remainder.end());
  return word;
}

FourStateBar BarOfState(int state) {
  return {state, state == kBarFull || state == kBarAscender ? 1 : 0,
          state == kBarFull || state == kBarDescender ? 1 : 0};
}

std::vector<FourStateBar> BarsFromLetters(const std::string& letters) {
  std::vector<FourStateBar> bars;
  for (char c : letters) {
    const int state = c == 'F' ? kBarFull : c == 'A' ? kBarAscender : c == 'D' ? kBarDescender : kBarTracker;
    bars.push_back(BarOfState(state));
  }
  return bars;
}

std::string LettersFromBars(const std::vector<FourStateBar>& bars) {
  std::string s;
  // The mask keeps the index inside the four letters when a test has put in a bad state: 4 prints
  // as F and -1 as T.
  for (const FourStateBar& b : bars) s += "FADT"[b.state & 3];
  return s;
}

// Turning the label reverses the order and exchanges up and down. State and flags are both
// changed, since either may be what a decoder reads.
std::vector<FourStateBar> HalfTurn(const std::vector<FourStateBar>& bars) {
  std::vector<FourStateBar> turned(bars.rbegin(), bars.rend());
  for (FourStateBar& b : turned) {
    if (b.state == kBarAscender) b.state = kBarDescender;
    else if (b.state == kBarDescender) b.state = kBarAscender;
    std::swap(b.hasAscender, b.hasDescender);
  }
  return turned;
}

// ---------------------------------------------------------------------------
// Australia Post

namespace {

void PushNDigit(std::vector<int>& states, char digit) {
  const int d = digit - '0';
  // 0..8 as two base-3 digits, 9 as tracker then full bar.
  states.push_back(d == 9 ? 3 : d / 3);
  states.push_back(d == 9 ? 0 : d % 3);
}

// The C table: A-Z then 0-9 on the triples whose last two bars are 0..2,
// blank, "#" then a-z on the others, each in counting order.
bool PushCCharacter(std::vector<int>& states, char ch) {
  static const std::string first = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static const std::string second = " #abcdefghijklmnopqrstuvwxyz";
  int plain = 0, other = 0;
  // Walks all 64 triples with a separate counter for each alphabet. Values 0 to 2 are A to C,
  // value 3 (0, 0, 3) is the blank, and value 4 (0, 1, 0) goes on with D. There are 36 plain
  // triples and 28 others, just the lengths of the two strings.
  for (int v = 0; v < 64; ++v) {
    const int b0 = v / 16, b1 = v / 4 % 4, b2 = v % 4;
    const bool isPlain = b1 < 3 && b2 < 3;
    const char c = isPlain ? first[plain++] : second[other++];
    if (c == ch) {
      states.insert(states.end(), {b0, b1, b2});
      return true;
    }
  }
  return false;
}

bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<FourStateBar> EncodeAusPost(const std::string& fcc, const std::string& dpid,
                                        const std::string& customer, char table, int bars) {
  if (fcc.size() != 2 || dpid.size() != 8 || !AllDigits(fcc) || !AllDigits(dpid)) return {};
  if (bars != 37 && bars != 52 && bars != 67) return {};
  std::vector<int> info;  // bars from the first after the start bars
  for (char c : fcc) PushNDigit(info, c);
  for (char c : dpid) PushNDigit(info, c);
  // The two codes take 20 bars. With 0, 16 or 31 customer bars and filler that makes 21, 36 or 51,
  // or 7, 12 or 17 data symbols. Four parity symbols and four start and stop bars then give 37, 52
  // or 67.
  const size_t customerBars = bars == 37 ? 0 : bars == 52 ? 16 : 31;
  const size_t customerEnd = info.size() + customerBars;
  for (char c : customer) {
    if (table == 'N' && c >= '0' && c <= '9') PushNDigit(info, c);
    else if (table != 'C' || !PushCCharacter(info, c)) return {};
  }
  if (info.size() > customerEnd) return {};
  // Filler trackers up to a whole number of symbols.
  info.resize(customerEnd, kBarTracker);
  while (info.size() % 3 != 0) info.push_back(kBarTracker);
  std::vector<FourStateBar> out = EncodeAusPostStates(info);
  return static_cast<int>(out.size()) == bars ? out : std::vector<FourStateBar>{};
}

// Adds parity and framing without checking that the states form digits, so a test can build a
// symbol that is correct in every way but its content.
std::vector<FourStateBar> EncodeAusPostStates(const std::vector<int>& info) {
  if (info.size() % 3 != 0) return {};
  std::vector<int32_t> symbols;
  for (size_t i = 0; i < info.size(); i += 3) symbols.push_back(16 * info[i] + 4 * info[i + 1] + info[i + 2]);
  const std::vector<int32_t> word = RsEncode(symbols, 0x43, 64, 1, 4);

  std::vector<FourStateBar> out{BarOfState(kBarAscender), BarOfState(kBarTracker)};
  for (int32_t s : word)
    for (int state : {s / 16, s / 4 % 4, s % 4}) out.push_back(BarOfState(state));
  out.push_back(BarOfState(kBarAscender));
  out.push_back(BarOfState(kBarTracker));
  return out;
}

// ---------------------------------------------------------------------------
// Intelligent Mail

bool EncodeIntelligentMailSymbol(const std::string& tracking, const std::string& routing,
                                 IntelligentMailSymbol& out, uint32_t fcsXor) {
  if (tracking.size() != 20 || !AllDigits(tracking) || !AllDigits(routing) || tracking[1] > '4')
    return false;
  using u128 = unsigned __int128;
  // The finished number needs up to 102 bits, too many for 64-bit arithmetic. The offsets keep the
  // routing lengths apart: five digits end at 100000, nine run from 100001 to 1000100000, and
  // eleven start just above.
  u128 v = 0;
  const u128 route = routing.empty() ? 0 : std::stoull(routing);
  switch (routing.size()) {
    case 0: v = 0; break;
    case 5: v = route + 1; break;
    case 9: v = route + 100001; break;
    case 11: v = route + 1000100001; break;
    default: return false;
  }
  v = v * 10 + static_cast<unsigned>(tracking[0] - '0');
  v = v * 5 + static_cast<unsigned>(tracking[1] - '0');
  for (size_t i = 2; i < 20; ++i) v = v * 10 + static_cast<unsigned>(tracking[i] - '0');

  std::array<uint8_t, 13> bytes{};
  u128 t = v;
  // Writes the number with its highest byte first, from a copy, because v is still needed for the
  // codewords.
  for (int k = 12; k >= 0; --k, t >>= 8) bytes[k] = static_cast<uint8_t>(t & 0xFF);
  const uint32_t fcs = CalcIntelligentMailCrc11(bytes.data()) ^ fcsXor;

  int32_t* codewords = out.codewords;
  codewords[9] = static_cast<int32_t>(v % 636);
  v /= 636;
  for (int i = 8; i >= 1; --i) {
    codewords[i] = static_cast<int32_t>(v % 1365);
    v /= 1365;
  }
  codewords[0] = static_cast<int32_t>(v);
  // Doubling keeps the last codeword even. The first is at most 658 before bit 10 of the frame
  // check adds 659, so a reader can tell that bit from its size.
  codewords[9] *= 2;
  if (fcs & 0x400) codewords[0] += 659;

  out.fcs = fcs;
  for (int i = 0; i < 10; ++i) {
    const int32_t c = codewords[i];
    out.characters[i] = c < 1287 ? IntelligentMailTable5Of13()[c] : IntelligentMailTable2Of13()[c - 1287];
    // Bits 0 to 9 each invert one 13-bit character. Five set bits become eight and two become
    // eleven, so an inverted character cannot be taken for a plain one. For 0x751 these are
    // characters 0, 4, 6, 8 and 9.
    if (fcs & (1u << i)) out.characters[i] ^= 0x1FFF;
  }
  return true;
}

std::vector<FourStateBar> EncodeIntelligentMail(const std::string& tracking,
                                                const std::string& routing, uint32_t fcsXor) {
  IntelligentMailSymbol symbol;
  if (!EncodeIntelligentMailSymbol(tracking, routing, symbol, fcsXor)) return {};
  return IntelligentMailBars(symbol.characters);
}

std::vector<FourStateBar> IntelligentMailBars(const int32_t characters[10]) {
  std::vector<FourStateBar> bars;
  for (int bar = 0; bar < 65; ++bar) {
    int dc, db, ac, ab;
    IntelligentMailBarBits(bar, dc, db, ac, ab);
    const bool desc = (characters[dc] >> db) & 1, asc = (characters[ac] >> ab) & 1;
    bars.push_back(BarOfState(desc && asc ? kBarFull : asc ? kBarAscender : desc ? kBarDescender : kBarTracker));
  }
  return bars;
}

// ---------------------------------------------------------------------------
// RM4SCC

std::vector<FourStateBar> EncodeRM4SCC(const std::string& text, int checkShift) {
  static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Where the two ascenders (row value 1..6) or descenders (column value) stand.
  static const int kHalves[6][4] = {{0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 0},
                                    {1, 0, 0, 1}, {1, 0, 1, 0}, {1, 1, 0, 0}};
  std::vector<int> indexes;
  int rowSum = 0, columnSum = 0;
  for (char c : text) {
    const size_t x = alphabet.find(c);
    if (x == std::string::npos) return {};
    indexes.push_back(static_cast<int>(x));
    rowSum += static_cast<int>(x) / 6 + 1;
    columnSum += static_cast<int>(x) % 6 + 1;
  }
  // A remainder of 0 counts as 6. SN34RD1A has row sum 22 and column sum 33, so r = 4 and c = 3,
  // and the check index is 6 * 3 + 2 = 20, the letter K. A checkShift of 1 makes it L, a wrong
  // check character in a symbol that is otherwise well formed.
  const int r = rowSum % 6 == 0 ? 6 : rowSum % 6, c = columnSum % 6 == 0 ? 6 : columnSum % 6;
  indexes.push_back(((6 * (r - 1) + (c - 1)) + checkShift) % 36);

  std::vector<FourStateBar> bars{BarOfState(kBarAscender)};
  for (int x : indexes)
    for (int k = 0; k < 4; ++k) {
      // The row sets the ascenders and the column the descenders. A has index 10, so patterns 0101
      // and 1010 give descender, ascender, descender, ascender.
      const bool asc = kHalves[x / 6][k], desc = kHalves[x % 6][k];
      bars.push_back(BarOfState(asc && desc ? kBarFull : asc ? kBarAscender : desc ? kBarDescender : kBarTracker));
    }
  bars.push_back(BarOfState(kBarFull));
  return bars;
}

}  // namespace postaltest
