// Australia Post customer barcodes: 37 bars (standard customer barcode,
// reply paid, routing), 52 bars (customer barcode 2) and 67 bars (customer
// barcode 3). Start bars, format control code and delivery point identifier
// in the N table, customer information, filler, four Reed-Solomon parity
// symbols over GF(64), stop bars. Bar triples form the six-bit symbols of the
// check.

#include "decoders/common/GaloisField.h"
#include "decoders/postal/FourStateDecoders.h"

namespace quenvale {
namespace qcx {

namespace {

// Roots alpha^1 .. alpha^4: the published generator is
// x^4 + 30x^3 + 29x^2 + 17x + 48 over x^6 + x + 1.
constexpr int32_t kParitySymbols = 4;
constexpr int32_t kFirstRoot = 1;
constexpr int kStartBars = 2;
// Bars of start, format control code and delivery point identifier.
constexpr int kIdentifierEnd = 22;

bool IsCustomerLength(size_t n) { return n == 37 || n == 52 || n == 67; }

// C table: the 36 characters A-Z, 0-9 take the triples whose last two bars
// are 0..2, in counting order; blank, "#" and a-z take the 28 triples with a
// tracker in the second or third bar, in counting order.
const char kCTable[64] = {
    'A', 'B', 'C', ' ', 'D', 'E', 'F', '#', 'G', 'H', 'I', 'a', 'b', 'c', 'd', 'e',
    'J', 'K', 'L', 'f', 'M', 'N', 'O', 'g', 'P', 'Q', 'R', 'h', 'i', 'j', 'k', 'l',
    'S', 'T', 'U', 'm', 'V', 'W', 'X', 'n', 'Y', 'Z', '0', 'o', 'p', 'q', 'r', 's',
    '1', '2', '3', 't', '4', '5', '6', 'u', '7', '8', '9', 'v', 'w', 'x', 'y', 'z'};

int SymbolOf(const FourStateBar* b) { return 16 * b[0].state + 4 * b[1].state + b[2].state; }

void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Bars to symbols (false on a state outside 0..3).
bool AusPostBarsToSymbols(const std::vector<FourStateBar>& bars, QVArray<int>& symbols) {
  for (int32_t j = 0; j < symbols.Count(); ++j) {
    const FourStateBar* triple = &bars[3 * j + kStartBars];
    for (int k = 0; k < 3; ++k)
      if (triple[k].state < 0 || triple[k].state > 3) return false;
    symbols[j] = SymbolOf(triple);
  }
  return true;
}

FourStateBar BarOf(int state) {
  return {state, state == kBarFull || state == kBarAscender ? 1 : 0,
          state == kBarFull || state == kBarDescender ? 1 : 0};
}

void AusPostSymbolsToBars(const QVArray<int>& symbols, std::vector<FourStateBar>& bars) {
  bars.clear();
  // Start and stop bars are an ascender and a tracker.
  bars.push_back(BarOf(kBarAscender));
  bars.push_back(BarOf(kBarTracker));
  for (int32_t s : symbols) {
    bars.push_back(BarOf(s / 16));
    bars.push_back(BarOf(s / 4 % 4));
    bars.push_back(BarOf(s % 4));
  }
  bars.push_back(BarOf(kBarAscender));
  bars.push_back(BarOf(kBarTracker));
}

// Digits of `pairs` N-table pairs from bar `first` on; false on a pair that
// encodes no digit.
bool AppendNDigits(const std::vector<FourStateBar>& bars, int first, int pairs, std::string& out) {
  for (int p = 0; p < pairs; ++p) {
    const int digit = AusPostNTableDigit(bars[first + 2 * p].state, bars[first + 2 * p + 1].state);
    if (digit < 0) return false;
    out += static_cast<char>('0' + digit);
  }
  return true;
}

}  // namespace

int AusPostNTableDigit(int first, int second) {
  if (second < 0 || second > 3) return -1;
  // 0..8 as two base-3 digits; a tracker first is 9 whatever follows.
  if (first == kBarTracker) return 9;
  if (first < 0 || first > 2 || second > 2) return -1;
  return 3 * first + second;
}

char AusPostCTableCharacter(int b0, int b1, int b2) {
  if (b0 < 0 || b0 > 3 || b1 < 0 || b1 > 3 || b2 < 0 || b2 > 3) return 0;
  return kCTable[16 * b0 + 4 * b1 + b2];
}

bool QCXAustralianPostDecoder::Decode(std::string& result, std::vector<FourStateBar>& bars,
                                      const std::string& encodingTable, bool& /*reversed*/) const {
  const size_t n = bars.size();
  if (!IsCustomerLength(n)) return false;

  // 1. Six-bit symbols from the bar triples after the start bars.
  const int32_t k = static_cast<int32_t>((n - 4) / 3);
  ObjectRef symbolsRef(new QVArray<int>(k));
  auto& symbols = *symbolsRef.As<QVArray<int>>();
  if (!AusPostBarsToSymbols(bars, symbols)) return false;

  // 2. Reed-Solomon check and correction.
  qvcode::ReedSolomonDecoder rs(qvcode::StaticGaloisFields(qvcode::kAustraliaPostFieldPosition));
  if (!rs.Decode(symbolsRef, kParitySymbols, kFirstRoot)) return false;

  // 3-6. Text from the corrected states, into a scratch list so that a
  // symbol whose digits do not decode leaves the caller's bars as they were.
  std::vector<FourStateBar> corrected;
  AusPostSymbolsToBars(symbols, corrected);
  std::string text;
  if (!AppendNDigits(corrected, kStartBars, 2, text)) return false;
  text += ',';
  if (!AppendNDigits(corrected, kStartBars + 4, 8, text)) return false;

  if (n != 37 && !encodingTable.empty()) {
    if (encodingTable[0] == 'C') {
      for (size_t c = 0; c < (n - 36) / 3; ++c) {
        const FourStateBar* t = &corrected[kIdentifierEnd + 3 * c];
        text += AusPostCTableCharacter(t[0].state, t[1].state, t[2].state);
      }
    } else if (encodingTable[0] == 'N') {
      if (!AppendNDigits(corrected, kIdentifierEnd, static_cast<int>(n / 2 - 18), text)) return false;
    }
  }

  // Parity symbols as two-digit values.
  text += ',';
  for (int p = 0; p < kParitySymbols; ++p) {
    if (p > 0) text += ' ';
    AppendTwoDigits(text, SymbolOf(&corrected[n - 14 + 3 * p]));
  }

  bars.swap(corrected);
  result += text;
  return true;
}

const QCXAustralianPostDecoder& AustralianPostDecoder() {
  static const QCXAustralianPostDecoder decoder;
  return decoder;
}

}  // namespace qcx
}  // namespace quenvale
