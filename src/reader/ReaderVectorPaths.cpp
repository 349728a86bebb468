/*
 * Decides whether the wide vector paths may run, joining a processor check with a process-wide
 * switch that starts on.
 */
#include "reader/ReaderVectorPaths.h"

#include <atomic>

#if defined(__GNUC__) && defined(__x86_64__)
#define ORVEX_VECTOR_PATHS_AVX2 1
#endif

namespace quenvale {
namespace qcx {
namespace {

#ifdef ORVEX_VECTOR_PATHS_AVX2
std::atomic<bool> g_wideVectors{true};

bool HasAvx2() {
  // The processor is asked once, on the first call; the switch is read every time, so flipping it
  // takes effect later.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return has && g_wideVectors.load(std::memory_order_relaxed);
}
#endif

}  // namespace

void UseWideSegmentVectors(bool wide) {
#ifdef ORVEX_VECTOR_PATHS_AVX2
  g_wideVectors.store(wide, std::memory_order_relaxed);
#else
  (void)wide;
#endif
}

bool WideSegmentVectors() {
#ifdef ORVEX_VECTOR_PATHS_AVX2
  return HasAvx2();
#else
  return false;
#endif
}

}  // namespace qcx
}  // namespace quenvale
