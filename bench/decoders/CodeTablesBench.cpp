// Building the tables of the two-dimensional codes, as the library does at
// load: QR versions and masks, Data Matrix versions, the powers of 900 and
// the prime fields of PDF417, the ECI registry. Reported: time per complete
// build and the heap bytes the built tables hold ("heap_bytes", counted by
// this program's operator new), plus the constant tables ("static_bytes").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "decoders/common/CharacterSetECI.h"
#include "decoders/datamatrix/DMVersion.h"
#include "decoders/maxicode/MaxiCodeOrientation.h"
#include "decoders/pdf417/Pdf417Tables.h"
#include "decoders/qrcode/QRFormat.h"
#include "decoders/qrcode/QRVersion.h"

namespace {
std::atomic<int64_t> gLiveBytes{0};
}  // namespace

// Live heap bytes: every block carries its size in front.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  gLiveBytes += static_cast<int64_t>(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* block = static_cast<char*>(p) - 16;
  gLiveBytes -= static_cast<int64_t>(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using quenvale::ObjectRef;

struct Tables {
  std::vector<ObjectRef> qrVersions, masks, dmVersions;
  qvcode::pdf417::DecimalBigInt exp900[qvcode::pdf417::kExp900Count];
  std::vector<qvcode::pdf417::ModulusGF*> fields;
  qvcode::common::ECINumberMap eciByNumber;
  qvcode::common::ECINameMap eciByName;

  void Build() {
    qvcode::qrcode::AppendQRVersions(qrVersions);
    qvcode::qrcode::AppendDataMasks(masks);
    qvcode::datamatrix::AppendDMVersions(dmVersions);
    exp900[0].Assign(1);
    exp900[1].Assign(900);
    for (int k = 2; k < qvcode::pdf417::kExp900Count; ++k) {
      exp900[k] = exp900[k - 1];
      exp900[k].MultiplyBy(900);
    }
    fields.push_back(new qvcode::pdf417::ModulusGF(929));
    fields.push_back(new qvcode::pdf417::ModulusGF(113));
    qvcode::common::RegisterCharacterSets(eciByNumber, eciByName);
  }
  ~Tables() {
    for (auto* f : fields) delete f;
  }
};

constexpr size_t kStaticBytes =
    sizeof(qvcode::qrcode::QRVersionInfoCodes) + sizeof(qvcode::qrcode::FormatInfoLookupQR) +
    sizeof(qvcode::qrcode::FormatInfoLookupModel1) + sizeof(qvcode::qrcode::FormatInfoLookupMicroQR) +
    sizeof(qvcode::qrcode::BitsSetInHalfByte) + sizeof(qvcode::qrcode::MicroQRMaskReferences) +
    sizeof(qvcode::maxicode::MaxiCodeOrientationAnchors) + sizeof(qvcode::maxicode::MaxiCodeOrientationPoints);

void BM_BuildCodeTables(benchmark::State& state) {
  int64_t heap = 0;
  for (auto _ : state) {
    const int64_t before = gLiveBytes.load();
    auto* tables = new Tables;
    tables->Build();
    heap = gLiveBytes.load() - before;
    benchmark::DoNotOptimize(tables);
    state.PauseTiming();
    delete tables;
    state.ResumeTiming();
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["static_bytes"] = static_cast<double>(kStaticBytes);
}

}  // namespace

BENCHMARK(BM_BuildCodeTables)->Unit(benchmark::kMicrosecond);
