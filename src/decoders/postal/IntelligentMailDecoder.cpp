// USPS Intelligent Mail barcode (USPS-B-3200): 65 bars carry ten 13-bit
// characters A..J, two bits per bar (descender and ascender). Characters are
// 5-of-13 or 2-of-13 values, inverted where the frame check sequence has a
// one bit; their table indexes are the codewords of the binary value that
// holds the tracking and routing codes.

#include <algorithm>
#include <array>
#include <cstdint>

#include "decoders/postal/FourStateDecoders.h"

namespace quenvale {
namespace qcx {

namespace {

constexpr int kBars = 65;
constexpr int kCharacters = 10;
constexpr int kTable5Size = 1287;
constexpr int kTable2Size = 78;
constexpr int32_t kCharacterMask = 0x1FFF;
// Codeword ranges: A 0..658 (plus 659 when the check's bit 10 is set), B..I
// 0..1364, J 0..635 carried as 2 J.
constexpr int32_t kMaxA = 658;
constexpr int32_t kMaxJ = 635;
// Tracking code digits after the barcode identifier.
constexpr int kTrackingTail = 18;

// For each bar, the character and bit its descender carries, then those of
// its ascender (characters A = 0 .. J = 9, bit 0 the least significant).
struct BarBits {
  char descenderCharacter;
  int8_t descenderBit;
  char ascenderCharacter;
  int8_t ascenderBit;
};
const BarBits kBarToCharacter[kBars] = {
    {'H',  2, 'E',  3}, {'B', 10, 'A',  0}, {'J', 12, 'C',  8}, {'F',  5, 'G', 11},  // bars 1-4
    {'I',  9, 'D',  1}, {'A',  1, 'F', 12}, {'C',  5, 'B',  8}, {'E',  4, 'J', 11},  // bars 5-8
    {'G',  3, 'I', 10}, {'D',  9, 'H',  6}, {'F', 11, 'B',  4}, {'I',  5, 'C', 12},  // bars 9-12
    {'J', 10, 'A',  2}, {'H',  1, 'G',  7}, {'D',  6, 'E',  9}, {'A',  3, 'I',  6},  // bars 13-16
    {'G',  4, 'C',  7}, {'B',  1, 'J',  9}, {'H', 10, 'F',  2}, {'E',  0, 'D',  8},  // bars 17-20
    {'G',  2, 'A',  4}, {'I', 11, 'B',  0}, {'J',  8, 'D', 12}, {'C',  6, 'H',  7},  // bars 21-24
    {'F',  1, 'E', 10}, {'B', 12, 'G',  9}, {'H',  3, 'I',  0}, {'F',  8, 'J',  7},  // bars 25-28
    {'E',  6, 'C', 10}, {'D',  4, 'A',  5}, {'I',  4, 'F',  7}, {'H', 11, 'B',  9},  // bars 29-32
    {'G',  0, 'J',  6}, {'A',  6, 'E',  8}, {'C',  1, 'D',  2}, {'F',  9, 'I', 12},  // bars 33-36
    {'E', 11, 'G',  1}, {'J',  5, 'H',  4}, {'D',  3, 'B',  2}, {'A',  7, 'C',  0},  // bars 37-40
    {'B',  3, 'E',  1}, {'G', 10, 'D',  5}, {'I',  7, 'J',  4}, {'C', 11, 'F',  6},  // bars 41-44
    {'A',  8, 'H', 12}, {'E',  2, 'I',  1}, {'F', 10, 'D',  0}, {'J',  3, 'A',  9},  // bars 45-48
    {'G',  5, 'C',  4}, {'H',  8, 'B',  7}, {'F',  0, 'E',  5}, {'C',  3, 'A', 10},  // bars 49-52
    {'G', 12, 'J',  2}, {'D', 11, 'B',  6}, {'I',  8, 'H',  9}, {'F',  4, 'A', 11},  // bars 53-56
    {'B',  5, 'C',  2}, {'J',  1, 'E', 12}, {'I',  3, 'G',  6}, {'H',  0, 'D',  7},  // bars 57-60
    {'E',  7, 'H',  5}, {'A', 12, 'B', 11}, {'C',  9, 'J',  0}, {'G',  8, 'F',  3},  // bars 61-64
    {'D', 10, 'I',  2},                                                              // bar 65
};

// USPS-B-3200's table generation: walk the 13-bit values with n bits set in
// ascending order; a value whose bit reversal is larger goes with its
// reversal to the front, a value equal to its reversal to the back.
std::vector<uint16_t> BuildNOf13Table(int bitsSet, int length) {
  std::vector<uint16_t> table(static_cast<size_t>(length), 0);
  int lo = 0, hi = length - 1;
  for (int value = 0; value < 8192; ++value) {
    if (__builtin_popcount(static_cast<unsigned>(value)) != bitsSet) continue;
    int reverse = 0;
    for (int b = 0; b < 13; ++b)
      if (value & (1 << b)) reverse |= 1 << (12 - b);
    if (reverse < value) continue;
    if (reverse == value) {
      table[hi--] = static_cast<uint16_t>(value);
    } else {
      table[lo++] = static_cast<uint16_t>(value);
      table[lo++] = static_cast<uint16_t>(reverse);
    }
  }
  return table;
}

// Index of every 13-bit value in its table, -1 for values in neither.
struct CharacterIndex {
  std::array<int16_t, 8192> index;
  CharacterIndex() {
    index.fill(-1);
    const auto& t5 = IntelligentMailTable5Of13();
    const auto& t2 = IntelligentMailTable2Of13();
    for (size_t i = 0; i < t5.size(); ++i) index[t5[i]] = static_cast<int16_t>(i);
    for (size_t i = 0; i < t2.size(); ++i) index[t2[i]] = static_cast<int16_t>(i);
  }
};
const CharacterIndex& Index() {
  static const CharacterIndex index;
  return index;
}

// Exact decimal arithmetic on digit strings, most significant first.
using Decimal = std::string;
void MultiplyDecimalStrings(Decimal& v, int factor) {
  int carry = 0;
  for (size_t i = v.size(); i-- > 0;) {
    const int p = (v[i] - '0') * factor + carry;
    v[i] = static_cast<char>('0' + p % 10);
    carry = p / 10;
  }
  while (carry > 0) {
    v.insert(v.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}
void AddDecimalStrings(Decimal& v, int addend) {
  int carry = addend;
  for (size_t i = v.size(); i-- > 0 && carry > 0;) {
    const int s = (v[i] - '0') + carry;
    v[i] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  while (carry > 0) {
    v.insert(v.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// The value as 13 bytes, most significant first (104 bits hold the 102 of
// the largest value).
bool DecimalStringToBytes(Decimal v, std::array<uint8_t, 13>& bytes) {
  bytes.fill(0);
  for (int k = 12; k >= 0; --k) {
    // Divide by 256, keeping the remainder as byte k.
    int remainder = 0;
    for (char& c : v) {
      const int cur = remainder * 10 + (c - '0');
      c = static_cast<char>('0' + cur / 256);
      remainder = cur % 256;
    }
    bytes[k] = static_cast<uint8_t>(remainder);
  }
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '0'; });
}

// One character's codeword, or -1 when the character is no symbol character.
int32_t CharacterToCodeword(int32_t character, int i, uint32_t& fcs) {
  const int bits = __builtin_popcount(static_cast<unsigned>(character));
  if (bits == 8 || bits == 11) {
    character ^= kCharacterMask;
    fcs |= 1u << i;
  }
  const int16_t index = Index().index[character];
  if (index < 0) return -1;
  if (bits == 5 || bits == 8) return index;
  // Codeword J is even and below 1287, so never a 2-of-13 character.
  if (i == kCharacters - 1) return -1;
  return index + kTable5Size;
}

bool ReadTrackingAndRouting(const Decimal& value, std::string& out) {
  // Barcode identifier 00 without routing code gives fewer than 19 digits.
  Decimal v = value;
  if (v.size() < kTrackingTail + 2) v.insert(0, kTrackingTail + 2 - v.size(), '0');
  uint64_t n = 0;
  for (size_t i = 0; i + kTrackingTail < v.size(); ++i) n = n * 10 + static_cast<uint64_t>(v[i] - '0');
  std::string text;
  text += static_cast<char>('0' + (n / 5) % 10);
  text += static_cast<char>('0' + n % 5);
  text += v.substr(v.size() - kTrackingTail);

  const uint64_t g = n / 50;
  auto appendPadded = [&text](uint64_t number, size_t width) {
    std::string digits = std::to_string(number);
    if (digits.size() > width) return false;
    text.append(width - digits.size(), '0');
    text += digits;
    return true;
  };
  bool ok = true;
  if (g == 0) {
  } else if (g < 100001) {
    ok = appendPadded(g - 1, 5);
  } else if (g < 1000100001) {
    ok = appendPadded(g - 100001, 9);
  } else {
    ok = appendPadded(g - 1000100001, 11);
  }
  if (!ok) return false;
  out += text;
  return true;
}

bool DecodeIntelligentMailOrientation(std::string& result, std::vector<FourStateBar>& bars,
                                      bool reversed) {
  if (bars.size() != kBars) return false;
  for (const FourStateBar& b : bars)
    if ((b.hasAscender != 0 && b.hasAscender != 1) || (b.hasDescender != 0 && b.hasDescender != 1))
      return false;

  // 1. Upside down: reverse the bars and exchange ascenders and descenders.
  if (reversed) {
    std::reverse(bars.begin(), bars.end());
    for (FourStateBar& b : bars) {
      if (b.state == kBarAscender) b.state = kBarDescender;
      else if (b.state == kBarDescender) b.state = kBarAscender;
    }
  }

  // 2-3. Characters from the flags.
  std::array<int32_t, kCharacters> characters{};
  for (int i = 0; i < kBars; ++i) {
    const int asc = reversed ? bars[i].hasDescender : bars[i].hasAscender;
    const int desc = reversed ? bars[i].hasAscender : bars[i].hasDescender;
    const BarBits& m = kBarToCharacter[i];
    if (desc) characters[m.descenderCharacter - 'A'] |= 1 << m.descenderBit;
    if (asc) characters[m.ascenderCharacter - 'A'] |= 1 << m.ascenderBit;
  }

  // 4-5. Codewords and the received frame check sequence.
  uint32_t fcs = 0;
  std::array<int32_t, kCharacters> codewords{};
  for (int i = 0; i < kCharacters; ++i) {
    codewords[i] = CharacterToCodeword(characters[i], i, fcs);
    if (codewords[i] < 0) return false;
  }
  if (codewords[0] > kMaxA) {
    fcs |= 1u << 10;
    codewords[0] -= kMaxA + 1;
    if (codewords[0] > kMaxA) return false;
  }
  if (codewords[9] % 2 != 0 || codewords[9] / 2 > kMaxJ) return false;
  codewords[9] /= 2;

  // 6. V = ((A * 1365 + B) * 1365 ... + I) * 636 + J.
  Decimal v = std::to_string(codewords[0]);
  for (int i = 1; i <= 8; ++i) {
    MultiplyDecimalStrings(v, 1365);
    AddDecimalStrings(v, codewords[i]);
  }
  MultiplyDecimalStrings(v, 636);
  AddDecimalStrings(v, codewords[9]);
  const size_t nonZero = v.find_first_not_of('0');
  v = nonZero == std::string::npos ? "0" : v.substr(nonZero);

  // 7-8. Frame check over the value's 13 bytes.
  std::array<uint8_t, 13> bytes{};
  if (!DecimalStringToBytes(v, bytes)) return false;
  if (CalcIntelligentMailCrc11(bytes.data()) != fcs) return false;

  // 9-12. Tracking and routing codes.
  return ReadTrackingAndRouting(v, result);
}

}  // namespace

const std::vector<uint16_t>& IntelligentMailTable5Of13() {
  static const std::vector<uint16_t> table = BuildNOf13Table(5, kTable5Size);
  return table;
}

const std::vector<uint16_t>& IntelligentMailTable2Of13() {
  static const std::vector<uint16_t> table = BuildNOf13Table(2, kTable2Size);
  return table;
}

bool IntelligentMailBarBits(int bar, int& descenderCharacter, int& descenderBit,
                            int& ascenderCharacter, int& ascenderBit) {
  if (bar < 0 || bar >= kBars) return false;
  const BarBits& m = kBarToCharacter[bar];
  descenderCharacter = m.descenderCharacter - 'A';
  descenderBit = m.descenderBit;
  ascenderCharacter = m.ascenderCharacter - 'A';
  ascenderBit = m.ascenderBit;
  return true;
}

uint32_t CalcIntelligentMailCrc11(const uint8_t* bytes) {
  constexpr uint32_t kGenerator = 0x0F35;
  uint32_t fcs = 0x07FF;
  auto feed = [&fcs](uint32_t data, int bits) {
    for (int b = 0; b < bits; ++b) {
      if ((fcs ^ data) & 0x400) fcs = (fcs << 1) ^ kGenerator;
      else fcs <<= 1;
      fcs &= 0x7FF;
      data <<= 1;
    }
  };
  // Six low bits of the first byte, then all of the others, most significant first.
  feed(static_cast<uint32_t>(bytes[0]) << 5, 6);
  for (int i = 1; i < 13; ++i) feed(static_cast<uint32_t>(bytes[i]) << 3, 8);
  return fcs;
}

bool QCXUSPSIntelligentMailDecoder::Decode(std::string& result, std::vector<FourStateBar>& bars,
                                           const std::string& /*encodingTable*/,
                                           bool& reversed) const {
  if (DecodeIntelligentMailOrientation(result, bars, reversed)) return true;
  reversed = true;
  return DecodeIntelligentMailOrientation(result, bars, reversed);
}

const QCXUSPSIntelligentMailDecoder& USPSIntelligentMailDecoder() {
  static const QCXUSPSIntelligentMailDecoder decoder;
  return decoder;
}

}  // namespace qcx
}  // namespace quenvale
