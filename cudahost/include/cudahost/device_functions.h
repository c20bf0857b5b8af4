// Device intrinsics and math on the host. The fast single-precision forms are
// the exact library functions here; bit reinterpretations go through memcpy.
#pragma once

#include <math.h>

#include <cmath>
#include <cstring>

namespace cudahost {
namespace detail {
// memcpy copies the bytes without breaking aliasing rules; the static_assert stops casts between
// types of different sizes.
template <class To, class From>
inline To bitCast(From v) {
  static_assert(sizeof(To) == sizeof(From), "bit cast between types of different sizes");
  To r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}
}  // namespace detail
}  // namespace cudahost

template <class T>
inline T __ldg(const T* p) {
  // A plain load, with no separate read-only path.
  return *p;
}

// lo goes through unsigned first so it is not sign-extended: for lo = -1 it fills only the low 32
// bits instead of all 64.
inline double __hiloint2double(int hi, int lo) {
  unsigned long long bits =
      (static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) | static_cast<unsigned>(lo);
  return cudahost::detail::bitCast<double>(bits);
}
// The high 32 bits of the double's representation, so __hiloint2double(__double2hiint(d),
// __double2loint(d)) gives back d.
inline int __double2hiint(double d) { return static_cast<int>(cudahost::detail::bitCast<unsigned long long>(d) >> 32); }
inline int __double2loint(double d) {
  return static_cast<int>(cudahost::detail::bitCast<unsigned long long>(d) & 0xffffffffu);
}
inline float __int_as_float(int i) { return cudahost::detail::bitCast<float>(i); }
inline int __float_as_int(float f) { return cudahost::detail::bitCast<int>(f); }
inline double __longlong_as_double(long long i) { return cudahost::detail::bitCast<double>(i); }
inline long long __double_as_longlong(double d) { return cudahost::detail::bitCast<long long>(d); }
// Conversion uses the current rounding mode, which is round-to-nearest unless the program changes
// it.
inline float __double2float_rn(double d) { return static_cast<float>(d); }

inline float __log2f(float x) { return log2f(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __expf(float x) { return expf(x); }
inline float __fdividef(float x, float y) { return x / y; }
// rsqrtf(0) gives +infinity and a negative input gives NaN, following 1/sqrtf.
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float __saturatef(float x) {
  // NaN saturates to 0, as the device instruction does.
  return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f);
}

// min/max of the device library: same-type and mixed integer forms. Mixed
// signed/unsigned pairs compare as unsigned, as the device library does.
#define CUDAHOST_MINMAX(R, A, B)                               \
  inline R min(A a, B b) { return (R)a < (R)b ? (R)a : (R)b; } \
  inline R max(A a, B b) { return (R)a > (R)b ? (R)a : (R)b; }
// Mixed pairs convert both sides to unsigned: min(-1, 1u) compares 4294967295 with 1 and returns
// 1u.
CUDAHOST_MINMAX(int, int, int)
CUDAHOST_MINMAX(unsigned int, unsigned int, unsigned int)
CUDAHOST_MINMAX(unsigned int, int, unsigned int)
CUDAHOST_MINMAX(unsigned int, unsigned int, int)
CUDAHOST_MINMAX(long, long, long)
CUDAHOST_MINMAX(unsigned long, unsigned long, unsigned long)
CUDAHOST_MINMAX(unsigned long, long, unsigned long)
CUDAHOST_MINMAX(unsigned long, unsigned long, long)
CUDAHOST_MINMAX(long long, long long, long long)
CUDAHOST_MINMAX(unsigned long long, unsigned long long, unsigned long long)
CUDAHOST_MINMAX(unsigned long long, long long, unsigned long long)
CUDAHOST_MINMAX(unsigned long long, unsigned long long, long long)
#undef CUDAHOST_MINMAX
inline float min(float a, float b) { return fminf(a, b); }
// fminf and fmaxf return the other argument when one is NaN, so min(NaN, 2.0f) is 2.0f.
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
// A float mixed with a double is widened, so the comparison and the result are both double.
inline double min(float a, double b) { return fmin(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline double max(double a, float b) { return fmax(a, b); }
