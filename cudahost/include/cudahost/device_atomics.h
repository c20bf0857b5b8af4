// Atomic functions of device code. Blocks run concurrently on several
// workers, so these are real atomics on ordinary memory.
#pragma once

namespace cudahost {
namespace detail {
// Applies op to *address atomically; returns the old value.
template <class T, class Op>
inline T atomicUpdate(T* address, Op op) {
  // The relaxed load only supplies a first guess; the compare-exchange checks it and, on failure,
  // refreshes old with the current value before op is applied again.
  T old;
  __atomic_load(address, &old, __ATOMIC_RELAXED);
  T desired;
  do {
    // op can run several times under contention, so it must depend only on its argument.
    desired = op(old);
  } while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  return old;
}
template <class T>
inline T atomicCas(T* a, T compare, T val) {
  // A strong exchange (false) is used because there is only one attempt, and a spurious failure
  // would wrongly report a mismatch.
  __atomic_compare_exchange_n(a, &compare, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;  // holds the old value whether or not the exchange happened
}
}  // namespace detail
}  // namespace cudahost

// Each integer form returns the value from before the operation. Unsigned sums wrap modulo 2^32 or
// 2^64.
inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAdd(unsigned int* a, unsigned int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
// The GCC fetch-add builtins take only integer and pointer types, so floating-point adds go
// through the compare-exchange loop.
inline float atomicAdd(float* a, float v) {
  return cudahost::detail::atomicUpdate(a, [v](float o) { return o + v; });
}
inline double atomicAdd(double* a, double v) {
  return cudahost::detail::atomicUpdate(a, [v](double o) { return o + v; });
}
inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicSub(unsigned int* a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }

inline int atomicExch(int* a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicExch(unsigned int* a, unsigned int v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline unsigned long long atomicExch(unsigned long long* a, unsigned long long v) {
  return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);
}
inline float atomicExch(float* a, float v) {
  // __atomic_exchange_n takes only integral and pointer types, so the float goes through the
  // generic by-address form.
  float old;
  __atomic_exchange(a, &v, &old, __ATOMIC_SEQ_CST);
  return old;
}

inline int atomicCAS(int* a, int c, int v) { return cudahost::detail::atomicCas(a, c, v); }
inline unsigned int atomicCAS(unsigned int* a, unsigned int c, unsigned int v) {
  return cudahost::detail::atomicCas(a, c, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long c, unsigned long long v) {
  return cudahost::detail::atomicCas(a, c, v);
}

// ((old >= val) ? 0 : old + 1)
inline unsigned int atomicInc(unsigned int* a, unsigned int val) {
  // A counter cycling through 0..val: with val 3, successive calls store 1, 2, 3, 0, 1 and return
  // the values before each store.
  return cudahost::detail::atomicUpdate(a, [val](unsigned int o) { return o >= val ? 0u : o + 1u; });
}
// ((old == 0) || (old > val)) ? val : old - 1
inline unsigned int atomicDec(unsigned int* a, unsigned int val) {
  // With val 3, a value of 0 or above 3 becomes 3, and 3 becomes 2: the counter counts down
  // through 3..0 and wraps back to 3.
  return cudahost::detail::atomicUpdate(a, [val](unsigned int o) { return (o == 0 || o > val) ? val : o - 1u; });
}

inline int atomicOr(int* a, int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicOr(unsigned int* a, unsigned int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline int atomicAnd(int* a, int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicAnd(unsigned int* a, unsigned int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline int atomicXor(int* a, int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }
inline unsigned int atomicXor(unsigned int* a, unsigned int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }

// Signed and unsigned forms differ for the same bits: atomicMax on unsigned treats -1 as
// 4294967295.
inline int atomicMax(int* a, int v) {
  return cudahost::detail::atomicUpdate(a, [v](int o) { return o > v ? o : v; });
}
inline unsigned int atomicMax(unsigned int* a, unsigned int v) {
  return cudahost::detail::atomicUpdate(a, [v](unsigned int o) { return o > v ? o : v; });
}
inline int atomicMin(int* a, int v) {
  return cudahost::detail::atomicUpdate(a, [v](int o) { return o < v ? o : v; });
}
inline unsigned int atomicMin(unsigned int* a, unsigned int v) {
  return cudahost::detail::atomicUpdate(a, [v](unsigned int o) { return o < v ? o : v; });
}
