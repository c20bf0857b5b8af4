// Device arithmetic shared by the Gaussian-process kernels: the packed
// triangle position and the walk over a matrix's columns, a binary
// logarithm from the bits, the single-precision integer power, and the
// normal distribution (also in logarithms), its density and their ratio.
// Included by gpdevice.cu (and its unit test).
#pragma once

#include <cmath>
#include <cstdint>

#include "inc/vexdevutil.cuh"
#include "vexgp/gpdevice.h"

namespace vexgp {
namespace device {

// 1/sqrt(2 pi) rounded to double.
constexpr double INV_SQRT_2PI = 0.398942280401432677939946059934;

// The largest r with r(r+1)/2 <= e: the row of element e of a triangle packed
// row by row (or the column of one packed column by column).
__device__ __forceinline__ uint64_t packedRow(uint64_t e) {
  uint64_t r = (uint64_t)((sqrt(8.0 * (double)e + 1.0) - 1.0) * 0.5);
  while (r * (r + 1) / 2 > e) --r;
  while ((r + 1) * (r + 2) / 2 <= e) ++r;
  return r;
}

// 2^41 (1023 + log2(x)) from below for a normal x > 0, within 2^41
// LOG2_SLACK: x's exponent and the first 41 bits of its fraction f read as
// one whole number (exact in a double), as f <= log2(1 + f) <= f + 0.08607
// for f in [0, 1). No bound for a subnormal x, nor for 0 (0 there).
__device__ __forceinline__ double log2Bits(double x) { return (double)(__double_as_longlong(x) >> 11); }
constexpr double LOG2_UNIT = 0x1p41;
constexpr double LOG2_SLACK = 0.0861;

// gridStride over L elements that form columns, in the schedule of LANES
// lanes per block: stretch(j, first, begin, end) for the elements begin <=
// e < end of column j, whose row 0 is element first (e's row is e - first).
// Packed: the upper triangle of a matrix packed column by column, column j
// of j + 1 elements; otherwise columns of n elements. On the host backend
// the block's one thread walks each run of LANES consecutive elements and
// finds the column once per stretch, not once per element; on a GPU each
// stretch is one element.
template <unsigned int LANES, bool packed, typename F>
__device__ __forceinline__ void forEachColumnStretch(uint64_t L, uint64_t n, F stretch) {
#if defined(__CUDACC__)
  vex::gridStride(L, [&](uint64_t e) {
    const uint64_t j = packed ? packedRow(e) : e / n;
    stretch(j, packed ? j * (j + 1) / 2 : j * n, e, e + 1);
  });
#else
  if (!packed) {
    vex::forEachRowStretch<LANES>(L, n,
                                  [&](uint64_t j, uint64_t begin, uint64_t end) { stretch(j, j * n, begin, end); });
    return;
  }
  vex::forEachRun<LANES>(L, [&](uint64_t base, uint64_t stop) {
    uint64_t j = packedRow(base), first = j * (j + 1) / 2;
    for (uint64_t e = base; e < stop; first += ++j) {
      const uint64_t end = first + j + 1 < stop ? first + j + 1 : stop;
      stretch(j, first, e, end);
      e = end;
    }
  });
#endif
}

// b^k in single precision for a whole k != 0, by squaring: an odd power of a
// negative base keeps its sign (it is not NaN), a zero base gives 0 for k > 0.
__device__ __forceinline__ float powi(float b, int k) {
  return k > 0 ? vex::intPower<float>(b, (unsigned)k) : 1 / vex::intPower<float>(b, (unsigned)-k);
}

// The normal distribution function, accurate in relative terms over the
// whole range, from the same evaluation in every kernel: Phi(x) for x <= 0
// is the lower tail itself, and for x > 0 it is 1 - Phi(-x). Measured
// against R's pnorm() (and log.p = TRUE) on a grid of 0.001 from -40 to 10
// and out to -10^4: relative error below 1e-15 on the host's libm; the
// device's erfc adds a few units in the last place.
//
// Near the centre (|x| <= FAR_TAIL): Phi(x) = erfc(z)/2 with z = -x/sqrt(2).
// Rounding z alone would cost 2 z^2 units of relative error (1e-14 at
// x = -10), so the exact product -x/sqrt(2) is carried as z + dz (1/sqrt(2)
// in two parts) and erfc is moved along its slope -2/sqrt(pi) exp(-z^2) by
// dz. Further out the tail is exp(-x^2/2) c / f with f the reciprocal of
// Mills' ratio as Laplace's continued fraction z + 1/(z + 2/(z + 3/(z +
// ...))), z = -x, whose twelve terms are exact to double precision from
// z = 10 on; x^2 is carried in two parts (fma) so that exp(-x^2/2) loses
// nothing to its rounding. Both pieces are accurate to the last digits at
// the switch, so Phi has no visible step there. Below -ZERO_TAIL Phi is
// under the smallest subnormal double (Phi(-38.5) is about 1.4e-324) and is
// 0: there exp(-x^2/2) is 0, and the exponential of the rounding of x^2
// that would multiply it, up to x^2 2^-54, can be infinite from |x| of
// about 4e9 on.
constexpr double FAR_TAIL = 10;
constexpr double ZERO_TAIL = 40;
// log Phi(x) takes its argument no lower than -LOG_FLOOR: below, x^2
// approaches the double range (1.3e154 overflows it), and the sum of the
// logarithms of up to 256 classes must stay finite. Nothing is lost there:
// at such gaps a quadrature node no longer changes x, as it is far below
// x's last place.
constexpr double LOG_FLOOR = 1e150;
constexpr double RSQRT2_HI = 0.70710678118654757;      // 1/sqrt(2) = HI + LO
constexpr double RSQRT2_LO = -4.8336466567264567e-17;
constexpr double TWO_RSQRT_PI = 1.1283791670955126;    // 2/sqrt(pi)
constexpr double LOG_INV_SQRT_2PI = -0.91893853320467274;  // log(1/sqrt(2 pi))

// -x^2/2 as head + tail: head = -fl(x^2)/2, tail = -(x^2 - fl(x^2))/2.
struct HalfSquare {
  double head, tail;
  __device__ __forceinline__ explicit HalfSquare(double x) {
    const double sq = x * x;
    head = -sq / 2;
    tail = -fma(x, x, -sq) / 2;
  }
};

// 1 / Mills' ratio at z >= FAR_TAIL.
__device__ __forceinline__ double millsReciprocal(double z) {
  double f = z;
  for (int k = 12; k > 0; --k) f = z + k / f;
  return f;
}

// Phi(x) for x <= 0.
__device__ __forceinline__ double lowerTail(double x) {
  if (x < -ZERO_TAIL) return 0;
  if (x < -FAR_TAIL) {
    const HalfSquare h(x);
    return exp(h.head) * exp(h.tail) * INV_SQRT_2PI / millsReciprocal(-x);
  }
  const double z = -x * RSQRT2_HI;
  const double dz = fma(-x, RSQRT2_HI, -z) - x * RSQRT2_LO;
  return (erfc(z) - TWO_RSQRT_PI * exp(-z * z) * dz) / 2;
}

// log Phi(x) for x <= 0, formed without the exponential in the far tail.
__device__ __forceinline__ double logLowerTail(double x) {
  if (x < -FAR_TAIL) {
    x = fmax(x, -LOG_FLOOR);
    const HalfSquare h(x);
    return (h.head + (LOG_INV_SQRT_2PI - log(millsReciprocal(-x)))) + h.tail;
  }
  return log(lowerTail(x));
}

__device__ __forceinline__ double normalCdf(double x) { return x <= 0 ? lowerTail(x) : 1 - lowerTail(-x); }

// log of normalCdf, so that sums of many of them do not underflow where
// their product would.
__device__ __forceinline__ double logNormalCdf(double x) {
  return x <= 0 ? logLowerTail(x) : log1p(-lowerTail(-x));
}

// The normal density; 0 beyond ZERO_TAIL, where it is under the smallest
// subnormal double. Within, the tail of -x^2/2 is below 1e-13, and
// 1 + tail is its exponential to the last digit.
__device__ __forceinline__ double normalDensity(double x) {
  if (fabs(x) > ZERO_TAIL) return 0;
  const HalfSquare h(x);
  return exp(h.head) * (1 + h.tail) * INV_SQRT_2PI;
}

// phi(x) / Phi(x), formed directly rather than from two logarithms of size
// x^2/2 (whose rounding would cost x^2/2 units of relative error): below
// -FAR_TAIL it is the continued fraction itself, for -x as large as a double
// can be; above 0 it falls to 0 with the density.
__device__ __forceinline__ double millsRatio(double x) {
  if (x < -FAR_TAIL) return millsReciprocal(-x);
  return normalDensity(x) / normalCdf(x);
}

}  // namespace device
}  // namespace vexgp
