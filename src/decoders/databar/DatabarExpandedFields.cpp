#include "decoders/databar/DatabarExpandedFields.h"

#include <cstring>

#include "decoders/databar/DatabarFragmentDecoder.h"

namespace qvcode {
namespace {

struct MethodLayout {
  int code;
  int fieldStart;   // first bit of the compressed field, -1 for none
  int fieldLength;
  int generalStart;  // first bit of the general-purpose field, -1 for none
};

// Bits [p, p + count) as a number; the caller has checked that they exist.
uint32_t ReadBits(const std::string& bits, size_t p, size_t count) {
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 1) | (bits[p + i] == '1' ? 1u : 0u);
  return v;
}

bool BitsAre(const std::string& bits, size_t p, const char* pattern) {
  const size_t count = std::strlen(pattern);
  return p + count <= bits.size() && bits.compare(p, count, pattern) == 0;
}

// Bits 1.. name the method; false when the string ends before they do.
bool FindMethod(const std::string& bits, MethodLayout& layout) {
  if (BitsAre(bits, 1, "1")) {
    layout = {1, 4, 44, 48};
  } else if (BitsAre(bits, 1, "00")) {
    layout = {0, -1, 0, 5};
  } else if (BitsAre(bits, 1, "0100")) {
    layout = {100, 5, 55, -1};
  } else if (BitsAre(bits, 1, "0101")) {
    layout = {101, 5, 55, -1};
  } else if (BitsAre(bits, 1, "01100")) {
    layout = {1100, 8, 42, 50};
  } else if (BitsAre(bits, 1, "01101")) {
    layout = {1101, 8, 52, 60};
  } else if (BitsAre(bits, 1, "0111") && bits.size() >= 8) {
    layout = {std::stoi(bits.substr(2, 6)), 8, 76, -1};
  } else {
    return false;
  }
  return true;
}

std::string Padded(uint32_t value, size_t digits) {
  std::string s = std::to_string(value);
  if (s.size() < digits) s.insert(0, digits - s.size(), '0');
  return s;
}

// The characters of the ISO 646 subset from 232 on.
constexpr char kIso646Specials[] = "!\"%&'()*+,-./:;<=>?_ ";
constexpr char kAlphanumericSpecials[] = "*,-./";

enum class FieldState { kNumeric, kAlphanumeric, kIso646 };

// The latches both character sets share; true when one was read at p.
bool ReadLatch(const std::string& bits, int32_t& p, FieldState& state) {
  if (BitsAre(bits, static_cast<size_t>(p), "000")) {
    p += 3;
    state = FieldState::kNumeric;
  } else if (BitsAre(bits, static_cast<size_t>(p), "00100")) {
    p += 5;
    state = state == FieldState::kAlphanumeric ? FieldState::kIso646 : FieldState::kAlphanumeric;
  } else if (BitsAre(bits, static_cast<size_t>(p), "01111")) {
    p += 5;  // FNC1: nothing in the text
    state = FieldState::kNumeric;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string BitStringToDecimal(const std::string& bits) {
  uint64_t value = 0;
  for (char c : bits) value = (value << 1) | (c == '1' ? 1u : 0u);
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

bool DecodeWeightAIs(std::string& text, const std::string& field, int method) {
  // 1. Item number: a first digit, then four groups of three digits.
  const size_t itemBits = method == 1 ? 44 : 40;
  if (field.size() < itemBits) return false;
  size_t p = 0;
  std::string item;
  if (method == 1) {
    const uint32_t first = ReadBits(field, 0, 4);
    if (first > 9) return false;
    item = std::to_string(first);
    p = 4;
  } else {
    item = "9";
  }
  for (int g = 0; g < 4; ++g, p += 10) {
    const uint32_t group = ReadBits(field, p, 10);
    if (group > 999) return false;  // three digits at most
    item += Padded(group, 3);
  }
  // 2. Identifier 01 with the check digit.
  text += "01" + item + Gs1CheckDigit(item);
  // 3. What the method adds.
  const std::string rest = field.substr(p);
  switch (method) {
    case 1: return true;
    case 100:
      if (rest.size() < 15) return false;
      text += "3103" + Padded(ReadBits(rest, 0, 15), 6);
      return true;
    case 101: {
      if (rest.size() < 15) return false;
      const uint32_t w = ReadBits(rest, 0, 15);
      text += w < 10000 ? "3202" + Padded(w, 6) : "3203" + Padded(w - 10000, 6);
      return true;
    }
    case 1100:
      if (rest.size() < 2) return false;
      text += "392" + std::to_string(ReadBits(rest, 0, 2));
      return true;
    case 1101:
      if (rest.size() < 12) return false;
      text += "393" + std::to_string(ReadBits(rest, 0, 2)) + Padded(ReadBits(rest, 2, 10), 3);
      return true;
    default: break;
  }
  if (method < 111000 || method > 111111 || rest.size() < 36) return false;
  // Weight 310n or 320n and an optional date 11, 13, 15 or 17.
  const uint32_t weight = ReadBits(rest, 0, 20);
  if (weight > 999999) return false;
  const std::string w = Padded(weight, 6);
  text += (method % 10 == 0 ? "310" : "320") + w.substr(0, 1) + "0" + w.substr(1);
  const uint32_t d = ReadBits(rest, 20, 16);
  const uint32_t year = d / 384;
  if (year == 100) return true;
  if (year > 99) return false;
  static const char* const kDateIds[4] = {"11", "13", "15", "17"};
  // The method's digits x and y (111xyz) choose the date identifier.
  const int xy = method % 1000 / 10;
  const int index = (xy / 10) * 2 + xy % 10;
  text += std::string(kDateIds[index]) + Padded(year, 2) + Padded((d % 384) / 32 + 1, 2) + Padded(d % 32, 2);
  return true;
}

int32_t DecodeGeneralField(std::string& text, const std::string& bits, int32_t start) {
  const int32_t n = static_cast<int32_t>(bits.size());
  int32_t p = start < 0 ? 0 : start;
  FieldState state = FieldState::kNumeric;
  while (p < n) {
    const size_t at = static_cast<size_t>(p);
    if (state == FieldState::kNumeric) {
      // 1. Digit pairs of seven bits, a last digit of four.
      const int32_t left = n - p;
      if (left < 4) break;
      if (BitsAre(bits, at, "0000")) {
        p += 4;
        state = FieldState::kAlphanumeric;
        continue;
      }
      if (left <= 6) {
        const uint32_t v = ReadBits(bits, at, 4);
        if (v >= 1 && v <= 10) text.push_back(static_cast<char>('0' + v - 1));
        break;
      }
      const int32_t v = static_cast<int32_t>(ReadBits(bits, at, 7)) - 8;
      p += 7;
      const int32_t d1 = v / 11;
      const int32_t d2 = v % 11;
      // 10 stands for FNC1, which writes nothing.
      if (d1 != 10) text.push_back(static_cast<char>('0' + d1));
      if (d2 != 10) text.push_back(static_cast<char>('0' + d2));
      continue;
    }
    if (state == FieldState::kAlphanumeric) {
      // 2. Letters of six bits, digits of five.
      if (bits[at] == '1') {
        if (p + 6 > n) break;
        const uint32_t v = ReadBits(bits, at, 6);
        if (v >= 32 && v <= 57) text.push_back(static_cast<char>('A' + v - 32));
        else if (v >= 58 && v <= 62) text.push_back(kAlphanumericSpecials[v - 58]);
        p += 6;
      } else {
        if (ReadLatch(bits, p, state)) continue;
        if (p + 5 > n) break;
        const uint32_t v = ReadBits(bits, at, 5);
        if (v >= 5 && v <= 14) text.push_back(static_cast<char>('0' + v - 5));
        p += 5;
      }
      if (p >= n - 1) break;
      continue;
    }
    // 3. ISO 646: the first five bits give the character's width.
    if (ReadLatch(bits, p, state)) continue;
    if (p + 5 > n - 1) break;
    const uint32_t v = ReadBits(bits, at, 5);
    if (v <= 15) {
      if (v >= 5 && v <= 14) text.push_back(static_cast<char>('0' + v - 5));
      p += 5;
    } else if (v <= 28) {
      if (p + 7 > n) break;
      const uint32_t u = ReadBits(bits, at, 7);
      text.push_back(static_cast<char>(u < 90 ? u + 1 : u + 7));
      p += 7;
    } else {
      if (p + 8 > n) break;
      const uint32_t u = ReadBits(bits, at, 8);
      if (u >= 232 && u <= 252) text.push_back(kIso646Specials[u - 232]);
      p += 8;
    }
  }
  return p;
}

bool DecodeExpandedMethod(std::string& text, const std::string& bits) {
  // 1. Method and compressed field.
  MethodLayout layout;
  if (!FindMethod(bits, layout)) return false;
  // 2. The compressed field must be whole.
  if (layout.fieldStart >= 0) {
    if (bits.size() < static_cast<size_t>(layout.fieldStart + layout.fieldLength)) return false;
    // 3. Its element strings.
    if (!DecodeWeightAIs(text, bits.substr(static_cast<size_t>(layout.fieldStart),
                                           static_cast<size_t>(layout.fieldLength)),
                         layout.code)) {
      return false;
    }
  }
  // 4. The general-purpose field.
  if (layout.generalStart >= 0 && static_cast<size_t>(layout.generalStart) <= bits.size()) {
    DecodeGeneralField(text, bits.substr(static_cast<size_t>(layout.generalStart)), 0);
  }
  return true;
}

}  // namespace qvcode
