// Reed-Solomon correction of a 67-bar Australia Post word (21 six-bit
// symbols, 4 parity symbols) with two symbol errors, the whole 67-bar decode
// with those errors, and one Intelligent Mail decode (USPS-B-3200's example).
#include <benchmark/benchmark.h>

#include <vector>

#include "decoders/common/GaloisField.h"
#include "decoders/postal/FourStateDecoders.h"
#include "postal/PostalEncoders.h"

namespace {

using quenvale::qcx::FourStateBar;

// Times error correction alone, a full Australia Post decode and an Intelligent Mail decode.
// Inputs are encoded, and for the first two damaged, once before the loop; each pass then decodes
// a fresh copy and reports an error if decoding fails. The copying is part of the measured time.
std::vector<int32_t> WordWithTwoErrors() {
  std::vector<int32_t> data(17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int32_t>((i * 37 + 5) % 64);
  std::vector<int32_t> word = postaltest::RsEncode(data, 0x43, 64, 1, 4);
  // XOR with a nonzero value below 64 is certain to change the symbol and keeps it within six
  // bits. Two wrong symbols are the most that 4 parity symbols can correct.
  word[3] ^= 0x2A;
  word[18] ^= 0x11;
  return word;
}

void BM_ReedSolomon67BarTwoErrors(benchmark::State& state) {
  const std::vector<int32_t> bad = WordWithTwoErrors();
  const qvcode::ReedSolomonDecoder rs(qvcode::StaticGaloisFields(qvcode::kAustraliaPostFieldPosition));
  for (auto _ : state) {
    // A new array per pass, so that each decode starts with both errors in place, whatever the
    // previous call did to its array.
    quenvale::ObjectRef received(new quenvale::QVArray<int>(static_cast<int32_t>(bad.size())));
    std::copy(bad.begin(), bad.end(), received.As<quenvale::QVArray<int>>()->begin());
    if (!rs.Decode(received, 4, 1)) state.SkipWithError("not corrected");
    benchmark::DoNotOptimize(received.Get());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AusPost67BarTwoErrors(benchmark::State& state) {
  std::vector<FourStateBar> bad = postaltest::EncodeAusPost("62", "39987520", "Zz09 #aQrs", 'C', 67);
  // Two start bars come first, then three bars per symbol, so symbols 1 and 12 begin at bars 5 and
  // 38. Flipping one bit of a bar's state there damages exactly one symbol each.
  for (int s : {1, 12}) bad[2 + 3 * s].state ^= 1;
  for (auto _ : state) {
    std::vector<FourStateBar> bars = bad;
    std::string text;
    bool reversed = false;
    if (!quenvale::qcx::AustralianPostDecoder().Decode(text, bars, "C", reversed))
      state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IntelligentMail(benchmark::State& state) {
  const std::vector<FourStateBar> symbol = postaltest::BarsFromLetters(
      "AADTFFDFTDADTAADAATFDTDDAAADDTDTTDAFADADDDTFFFDDTTTADFAAADFTDAADA");
  for (auto _ : state) {
    std::vector<FourStateBar> bars = symbol;
    std::string text;
    bool reversed = false;
    if (!quenvale::qcx::USPSIntelligentMailDecoder().Decode(text, bars, "", reversed))
      state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ReedSolomon67BarTwoErrors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AusPost67BarTwoErrors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntelligentMail)->Unit(benchmark::kMicrosecond);
