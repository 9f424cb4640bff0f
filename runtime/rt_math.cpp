// Rounding, remainder, arc tangent and power with fixed special cases, so that
// every target gives the same result for infinities, not-a-number and zeros.
// Needs the non-finite constants (rt_InitInfAndNaN) to be set.
#include <cmath>

#include "runtime/rt_numeric.h"

double rt_roundd_snf(double u) {
  if (!(std::fabs(u) < 4503599627370496.0)) return u;  // >= 2^52, infinite or NaN: unchanged
  if (u >= 0.5) return std::floor(u + 0.5);
  if (u > -0.5) return u * 0.0;                          // zero with the sign of u
  return std::ceil(u - 0.5);
}

double rt_remd_snf(double u0, double u1) {
  // The angle wraps' usual case first, without the division: a finite
  // dividend well inside (-|u1|, |u1|), not so small that u0 / u1 could
  // vanish, by a divisor of moderate size. Its quotient is then neither zero
  // nor within rounding of a whole number, and the dividend is its own
  // remainder, as below: |q| < (1 - 2^-49)(1 + 2^-53) leaves |q - round(q)|
  // above 2^-52 |q| whether round(q) is 0 or +-1.
  const double a0 = std::fabs(u0);
  const double a1 = std::fabs(u1);
  if (a0 >= 0x1p-900 && a1 <= 0x1p100 && a0 < a1 * (1.0 - 0x1p-49)) return u0;

  if (rtIsNaN(u0) || rtIsNaN(u1) || rtIsInf(u0) || rtIsInf(u1)) return rtNaN;
  const double i = u1 < 0.0 ? std::ceil(u1) : std::floor(u1);
  if (u1 != 0.0 && u1 != i) {
    // Non-integer divisor: a dividend that is within rounding an integer
    // multiple of it leaves no remainder.
    const double q = u0 / u1;
    if (std::fabs(q - rt_roundd_snf(q)) <= 2.220446049250313e-16 * std::fabs(q)) return 0.0;
  }
  // A dividend smaller than the divisor is its own remainder, exactly: what
  // fmod returns for it, without the call.
  if (a0 < a1) return u0;
  return std::fmod(u0, u1);
}

double rt_atan2d_snf(double u0, double u1) {
  if (rtIsNaN(u0) || rtIsNaN(u1)) return rtNaN;
  if (rtIsInf(u0) && rtIsInf(u1)) {
    const double sy = u0 > 0.0 ? 1.0 : -1.0;
    const double sx = u1 > 0.0 ? 1.0 : -1.0;
    return std::atan2(sy, sx);
  }
  if (u1 == 0.0) {
    if (u0 > 0.0) return 1.5707963267948966;
    if (u0 < 0.0) return -1.5707963267948966;
    return 0.0;
  }
  return std::atan2(u0, u1);
}

double rt_powd_snf(double u0, double u1) {
  if (rtIsNaN(u0) || rtIsNaN(u1)) return rtNaN;
  if (rtIsInf(u1)) {
    const double a = std::fabs(u0);
    if (a == 1.0) return rtNaN;
    if (a > 1.0) return u1 > 0.0 ? rtInf : 0.0;
    return u1 > 0.0 ? 0.0 : rtInf;
  }
  const double b = std::fabs(u1);
  if (b == 0.0) return 1.0;
  if (b == 1.0) return u1 > 0.0 ? u0 : 1.0 / u0;
  if (u1 == 2.0) return u0 * u0;
  if (u1 == 0.5 && u0 >= 0.0) return std::sqrt(u0);
  if (u0 < 0.0 && std::floor(u1) < u1) return rtNaN;
  return std::pow(u0, u1);
}
