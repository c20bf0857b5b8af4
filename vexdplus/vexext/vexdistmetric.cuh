// What the distance kernels share: each metric's step on one component, the
// distance from a pair's state, the runs that join a double total, and the
// passes that compute a pair again when its sum leaves single precision.
// Device code, included by the kernels' sources only.
#pragma once

#include <cfloat>
#include <cmath>

#include <cuda_runtime.h>

#include "vexext/vexdist.h"

namespace vexdist {

// Half the single-precision range (2^127): a sum or difference of two finite
// values below it cannot overflow.
constexpr float HUGE_HALF = 1.70141183e38f;

// A thread computes pairs TILE at a time, as the lanes of the same steps
// (vector lanes on the host backend): the pairs of one first observation
// with TILE second ones.
constexpr unsigned TILE = 8;
// Components fetched into the thread's arrays before they are added.
constexpr unsigned CHUNK = 8;
// Components whose terms a pair sums in single precision before the sum joins
// the pair's double-precision total: a float sum of m terms loses up to m
// units of its last place (3e-3 at 5 million components), a run of FLUSH
// terms at most FLUSH, and the double total nothing that shows in a float.
// A row of at most FLUSH components is one run: its sums are the
// single-precision ones, to the bit. A run's end costs a pair one addition
// in double per FLUSH terms.
constexpr unsigned FLUSH = 256;
static_assert(FLUSH % CHUNK == 0, "a run of components ends with a chunk");

// Loops over the TILE rows of a square or the CHUNK components of a chunk
// are unrolled, so that what they index stays in registers.
#if defined(__CUDACC__)
#define VEXDIST_UNROLL _Pragma("unroll")
#else
#define VEXDIST_UNROLL _Pragma("GCC unroll 8")
#endif
static_assert(TILE == 8 && CHUNK == 8, "VEXDIST_UNROLL unrolls the rows of a square and the steps of a chunk");

template <typename T>
__device__ __forceinline__ bool isNaN(T v) {
  return v != v;
}

template <typename T>
__device__ __forceinline__ bool isInf(T v) {
  return fabsf(v) == INFINITY;
}

// Whether no lane of a probe is NaN. The lanes fold into one by halves, as
// vector lanes do (a NaN stays NaN through each sum), where a test of each
// lane would take them one by one.
template <typename T, unsigned N>
__device__ __forceinline__ bool noLaneIsNaN(T (&probe)[N]) {
  static_assert((N & (N - 1)) == 0, "lanes fold by halves");
  VEXDIST_UNROLL
  for (unsigned w = N / 2; w > 0; w /= 2)
    for (unsigned s = 0; s < w; ++s) probe[s] += probe[s + w];
  return !isNaN(probe[0]);
}

// Metrics whose distance is a root of a sum of powers of the differences.
template <VEXDIST_TYPE K>
constexpr bool hasPowerSum = K == VEXDIST_EUCLIDEAN || K == VEXDIST_MINKOWSKI;

// A difference to the metric's power (the square for "euclidean").
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T power(T dev, T p) {
  if constexpr (K == VEXDIST_EUCLIDEAN) return dev * dev;
  return exp2f(p * __log2f(dev));
}

// The metric's root of a power sum (the square root for "euclidean").
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T root(T sum, T p) {
  if constexpr (K == VEXDIST_EUCLIDEAN) return sqrtf(sum);
  return exp2f(__log2f(sum) * (T(1) / p));
}

// One component (x of the first observation, y of the second) added to the
// state of a pair: the metric's accumulator, the count of components it took
// and, for "binary", the count of finite components ("canberra": of those
// with an infinite sum). A missing value makes the difference NaN, so the
// metrics built on the difference alone need no separate test. The steps are
// selects rather than branches, and conditions are joined with & and | (not
// && and ||, which branch), so that the lanes of a row of pairs stay in step;
// a skipped component adds +0, which leaves every sum as it was (sums start
// at +0 and never become -0).
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ void accumulate(T x, T y, T p, T& acc, unsigned& count, unsigned& usable) {
  if constexpr (K == VEXDIST_EUCLIDEAN) {
    T const diff = x - y;
    const bool take = !isNaN(diff);
    // A skipped component adds 0 * 0 (the sum is never -0). The GPU
    // contracts the step to a fused multiply-add.
    T const d = take ? diff : T(0);
    acc = acc + d * d;
    count += take;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    T const dev = fabsf(x - y);
    acc = dev > acc ? dev : acc;
    count += !isNaN(dev);
  } else if constexpr (K == VEXDIST_MANHATTAN) {
    T const dev = fabsf(x - y);
    const bool take = !isNaN(dev);
    acc += take ? dev : T(0);
    count += take;
  } else if constexpr (K == VEXDIST_CANBERRA) {
    T const sum = fabsf(x) + fabsf(y);
    T const diff = fabsf(x - y);
    T const q = diff / sum;
    // q is NaN when a value is missing (skipped), for 0/0 (skipped: only two
    // zeros, as the smallest subnormals still give their quotient) and for
    // an infinite difference over an equal sum (one infinity, or two of
    // opposite signs), which counts 1.
    const bool whole = !isNaN(q);
    const bool take = whole | (isInf(diff) & (diff == sum));
    acc += take ? (whole ? q : T(1)) : T(0);
    count += take;
    // Infinite sums, of infinite values or of finite ones that overflow:
    // the pair is computed again by rescaleCanberra.
    usable += sum == T(INFINITY);
  } else if constexpr (K == VEXDIST_BINARY) {
    const bool finite = (fabsf(x) < INFINITY) & (fabsf(y) < INFINITY);
    const bool zeroX = x == 0, zeroY = y == 0;
    const bool take = finite & !(zeroX & zeroY);
    usable += finite;
    count += take;
    acc += take & (zeroX | zeroY) ? T(1) : T(0);
  } else {
    T const dev = fabsf(x - y);
    if (!isNaN(dev)) {
      acc += power<T, K>(dev, p);
      ++count;
    }
  }
}

// Metrics whose step on two finite values needs no test: with every value of
// a run of components finite, a difference is never NaN, every pair takes
// every component, and the step is the bare arithmetic of accumulate.
template <VEXDIST_TYPE K>
constexpr bool hasBareStep = K == VEXDIST_EUCLIDEAN || K == VEXDIST_MAXIMUM || K == VEXDIST_MANHATTAN;

template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ void bareStep(T x, T y, T& acc) {
  if constexpr (K == VEXDIST_EUCLIDEAN) {
    T const diff = x - y;
    acc = acc + diff * diff;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    T const dev = fabsf(x - y);
    acc = dev > acc ? dev : acc;
  } else {
    acc += fabsf(x - y);
  }
}

// The distance of a pair from its state. Sums are rescaled to all m
// components (by exactly 1 when every component was taken). The maximum has
// no such scale, and "binary" is the proportion of mismatches among the
// components where either value is non-zero (0 when there is none), NaN only
// when no component is usable. Selects, not branches: the pairs of a row are
// finished as lanes too.
template <typename T, VEXDIST_TYPE K>
__device__ __forceinline__ T distance(T acc, unsigned count, unsigned usable, unsigned long long m, T p) {
  if constexpr (K == VEXDIST_BINARY) {
    T const share = acc / T(count);
    return usable == 0 ? T(NAN) : count == 0 ? T(0) : share;
  } else if constexpr (K == VEXDIST_MAXIMUM) {
    return count == 0 ? T(NAN) : acc;
  } else {
    acc *= T(m) / T(count);
    if constexpr (hasPowerSum<K>) return root<T, K>(acc, p);
    return acc;
  }
}

// Metrics that add their components' terms (all but the maximum): their
// runs of FLUSH terms join a double-precision total.
template <VEXDIST_TYPE K>
constexpr bool hasSum = K != VEXDIST_MAXIMUM;

// Ends a run of a row of pairs after component k (every FLUSH-th, and the
// last of m): its single-precision sums join the totals. Chunks end where
// runs do (FLUSH is a multiple of CHUNK).
template <typename T>
__device__ __forceinline__ void endRun(unsigned long long k, unsigned long long m, T (&run)[TILE],
                                       double (&total)[TILE]) {
  if ((k + 1) % FLUSH != 0 && k + 1 != m) return;
  for (unsigned c = 0; c < TILE; ++c) {
    total[c] += run[c];
    run[c] = 0;
  }
}

// The rows that the passes below read again: the components k of a first
// observation and of TILE second ones. These read two textures.
template <typename T>
struct TextureRows {
  cudaTextureObject_t a, b;
  float xa;
  const float* xb;  // TILE coordinates in b
  __device__ __forceinline__ T first(unsigned long long k) const { return tex2D<T>(a, xa, float(int(k))); }
  __device__ __forceinline__ T second(unsigned c, unsigned long long k) const {
    return tex2D<T>(b, xb[c], float(int(k)));
  }
};

// The power sum of a pair overflows when a difference is large for the
// power (1e20 squared, 500^100 in single precision), and its terms fall
// below the normal range when the differences are small for it (1e-22
// squared), although the distance itself is in range. A term there keeps
// fewer digits: it is rounded to a multiple of 2^-149, by up to 2^-150. The
// errors of m such terms stay within a half unit of the sum's last place
// (2^-24 of it) while the sum is at least m * 2^-126 (m * FLT_MIN), so a
// smaller sum, whether its terms are all tiny or its sum is, is computed
// again, as is an infinite one. (m bounds the count of terms: one bound for
// every pair is a constant of the kernel.)
template <typename T>
__device__ __forceinline__ bool powerSumOutOfRange(T sum, unsigned long long m) {
  return (sum < T(m) * T(FLT_MIN)) | isInf(sum);
}

// A pair whose power sum is out of range is computed again scaled by its
// largest difference, as top * root(sum power(dev / top)), whose sum lies
// between 1 and m and whose terms below the normal range cost it nothing
// that shows. Every other distance stays exactly as the plain sum gave it.
// The row's pairs share its fetches: one pass for the largest differences
// and, when a pair needs it, one for the sums. `rescale` marks the pairs
// whose sums are out of range.
template <typename T, VEXDIST_TYPE K, class Rows>
__device__ void rescalePowerSum(const Rows& rows, unsigned long long m, T p, bool (&rescale)[TILE], T (&d)[TILE]) {
  T top[TILE] = {};
  unsigned count[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    T const x = rows.first(k);
    for (unsigned c = 0; c < TILE; ++c) {
      T const dev = fabsf(x - rows.second(c, k));
      top[c] = dev > top[c] ? dev : top[c];
      count[c] += !isNaN(dev);
    }
  }
  // Pairs whose differences are all 0 or whose largest is infinite keep the
  // plain result, which is then exact (identical rows need no second pass).
  bool any = false;
  for (unsigned c = 0; c < TILE; ++c) {
    rescale[c] &= (top[c] > 0) & !isInf(top[c]);
    any |= rescale[c];
  }
  if (!any) return;
  T run[TILE] = {};
  double sum[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    T const x = rows.first(k);
    for (unsigned c = 0; c < TILE; ++c) {
      T const ratio = fabsf(x - rows.second(c, k)) / top[c];
      run[c] += isNaN(ratio) ? T(0) : power<T, K>(ratio, p);
    }
    endRun(k, m, run, sum);
  }
  for (unsigned c = 0; c < TILE; ++c)
    if (rescale[c]) d[c] = top[c] * root<T, K>(T(sum[c]) * (T(m) / T(count[c])), p);
}

// A Canberra pair with an infinite sum |x| + |y| is computed again with the
// components whose values reach 2^127 halved, exactly, so that two finite
// values do not overflow: their quotient stays the same. Every other
// component, and every other pair, stays as it was computed. `again` marks
// the pairs with such a component.
template <typename T, class Rows>
__device__ void rescaleCanberra(const Rows& rows, unsigned long long m, const bool (&again)[TILE], T (&d)[TILE]) {
  T run[TILE] = {};
  double acc[TILE] = {};
  unsigned count[TILE] = {}, unused[TILE] = {};
  for (unsigned long long k = 0; k < m; ++k) {
    T const x = rows.first(k);
    for (unsigned c = 0; c < TILE; ++c) {
      T const y = rows.second(c, k);
      T const half = (fabsf(x) >= HUGE_HALF) | (fabsf(y) >= HUGE_HALF) ? T(0.5) : T(1);
      accumulate<T, VEXDIST_CANBERRA>(x * half, y * half, T(0), run[c], count[c], unused[c]);
    }
    endRun(k, m, run, acc);
  }
  for (unsigned c = 0; c < TILE; ++c)
    if (again[c]) d[c] = distance<T, VEXDIST_CANBERRA>(T(acc[c]), count[c], 0, m, T(0));
}

}  // namespace vexdist
