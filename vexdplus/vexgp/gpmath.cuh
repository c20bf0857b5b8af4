// Device arithmetic shared by the Gaussian-process kernels: the packed
// triangle position, the single-precision integer power, and the normal
// distribution and density approximations (also in logarithms). Included by
// gpdevice.cu only.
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

// b^k in single precision for a whole k != 0, by squaring: an odd power of a
// negative base keeps its sign (it is not NaN), a zero base gives 0 for k > 0.
__device__ __forceinline__ float powi(float b, int k) {
  return k > 0 ? vex::intPower<float>(b, (unsigned)k) : 1 / vex::intPower<float>(b, (unsigned)-k);
}

// The polynomial part of the normal tail approximation (Abramowitz and
// Stegun 26.2.17) at |x|: p(x) = exp(-x^2/2) c tailFactor(x).
__device__ __forceinline__ double tailFactor(double x) {
  const double t = 1 / (1 + 0.2316419 * fabs(x));
  return t * (0.319381530 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))));
}

// Below this argument the polynomial approximation gives way to the exact
// tail: its relative error grows further out (2% at -10, 8% at -20), and a
// value held fixed there would make every larger gap between latent means
// look the same.
constexpr double FAR_TAIL = -10;

// log Phi(x) for x < FAR_TAIL: -x^2/2 + log c - log f with f = 1 / Mills
// ratio as Laplace's continued fraction z + 1/(z + 2/(z + 3/(z + ...))),
// z = -x. At z >= 10 twelve terms are exact to double precision.
__device__ __forceinline__ double logFarTail(double x) {
  const double z = -x;
  double f = z;
  for (int k = 12; k > 0; --k) f = z + k / f;
  return -z * z / 2 + log(INV_SQRT_2PI) - log(f);
}

// The normal distribution function.
__device__ __forceinline__ double normalCdf(double x) {
  if (x < FAR_TAIL) return exp(logFarTail(x));
  const double p = (exp(-x * x / 2) * INV_SQRT_2PI) * tailFactor(x);
  return x <= 0 ? p : 1 - p;
}

// log of normalCdf, formed without the exponential of the tail, so that sums
// of many of them do not underflow where their product would.
__device__ __forceinline__ double logNormalCdf(double x) {
  if (x < FAR_TAIL) return logFarTail(x);
  const double logTail = -x * x / 2 + log(INV_SQRT_2PI * tailFactor(x));
  return x <= 0 ? logTail : log1p(-exp(logTail));
}

// log of the normal density (finite wherever d^2 is, however far out).
__device__ __forceinline__ double logNormalDensity(double d) { return -d * d / 2 + log(INV_SQRT_2PI); }

}  // namespace device
}  // namespace vexgp
