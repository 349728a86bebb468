#pragma once
// Rounding and float-to-int conversions shared by the geometry types.
//
// A float-to-int conversion of a value outside the int range (or of NaN) is
// undefined behaviour, so every conversion here checks the range in floating
// point first.

#include <climits>
#include <cstdint>

namespace quenvale {

// Truncates toward zero after clamping to the int range; NaN gives 0.
inline int SaturateToInt(double x) noexcept {
  if (!(x == x)) return 0;
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(x);
}

// Clamps a 64-bit integer to the int range.
inline int SaturateToInt(int64_t x) noexcept {
  if (x > INT_MAX) return INT_MAX;
  if (x < INT_MIN) return INT_MIN;
  return static_cast<int>(x);
}

// x + 0.5 truncated toward zero when x > 0, else x - 0.5 truncated toward
// zero: 2.5 gives 3, -2.5 gives -3, -0.4 gives 0. The half is added in double
// so that a float just below .5 is not carried over by float rounding.
// Values past the int range clamp to it; NaN gives 0.
inline int RoundHalfAwayFromZero(float x) noexcept {
  const double v = static_cast<double>(x);
  return SaturateToInt(v > 0.0 ? v + 0.5 : v - 0.5);
}

}  // namespace quenvale
