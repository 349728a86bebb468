// Royal Mail 4-State Customer Code: a start bar, four bars per character and
// a stop bar. Each character has two ascenders and two descenders among its
// four bars; where the ascenders stand gives its row and where the
// descenders stand its column in the 6 x 6 alphabet. The last character is
// the check character of the row and column sums.

#include "decoders/postal/FourStateDecoders.h"

namespace quenvale {
namespace qcx {

namespace {

const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kAlphabetSize = 36;

// The first three bars of a character decide it (the fourth follows from the
// two-of-four rule). Rows by a, then b; the four entries by c.
const char kDecision[4][4][5] = {
    {"ZZZZ", "YYYX", "NTNN", "SRML"},
    {"VVWV", "UUUU", "QPKJ", "OIII"},
    {"BHBB", "GFA9", "5555", "4333"},
    {"ED87", "C666", "2122", "0000"},
};

bool ValidState(int32_t s) { return s >= 0 && s <= 3; }

// The check character of the characters before it.
char CheckRM4SCCCheckCharacter(const std::string& characters) {
  int rows = 0, columns = 0;
  for (char c : characters) {
    int x = -1;
    for (int i = 0; i < kAlphabetSize; ++i)
      if (kAlphabet[i] == c) x = i;
    if (x < 0) continue;
    rows += (x / 6 + 1) % 6;
    columns += (x % 6 + 1) % 6;
  }
  int r = rows % 6 - 1, c = columns % 6 - 1;
  if (r < 0) r = 5;
  if (c < 0) c = 5;
  return kAlphabet[6 * r + c];
}

}  // namespace

bool QCXUKRoyalMailDecoder::Decode(std::string& result, std::vector<FourStateBar>& bars,
                                   const std::string& /*encodingTable*/, bool& /*reversed*/) const {
  // Characters from bars 4j + 1 .. 4j + 3 (bar 0 is the start bar).
  const size_t count = bars.size() / 4;
  if (count == 0) return false;
  std::string text;
  for (size_t j = 0; j < count; ++j) {
    const int32_t a = bars[4 * j + 1].state, b = bars[4 * j + 2].state, c = bars[4 * j + 3].state;
    if (!ValidState(a) || !ValidState(b) || !ValidState(c)) return false;
    text += kDecision[a][b][c];
  }
  const char check = text.back();
  text.pop_back();
  if (CheckRM4SCCCheckCharacter(text) != check) return false;
  result += text;
  return true;
}

const QCXUKRoyalMailDecoder& UKRoyalMailDecoder() {
  static const QCXUKRoyalMailDecoder decoder;
  return decoder;
}

}  // namespace qcx
}  // namespace quenvale
