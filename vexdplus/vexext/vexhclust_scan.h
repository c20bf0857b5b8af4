// Scans of the clustering along rows of values, in steps of SCAN_STEP
// independent values, which the compiler turns into vector instructions.
// They take v[t] + gone[t], where gone[t] is 0 for a value that counts and
// NaN for one that does not, so that those drop out like NaN values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vexhclust {

constexpr size_t SCAN_STEP = 8;

// Eight values side by side, written for vector instructions (one AVX
// register, or two SSE ones), for loops that the compiler would not turn
// into vector instructions by itself.
typedef float RowLanes __attribute__((vector_size(8 * sizeof(float))));
typedef int32_t RowMask __attribute__((vector_size(8 * sizeof(int32_t))));
constexpr size_t ROW_LANES = 8;

// Lanes from and to unaligned memory (taken by reference: a vector returned
// by value would change the calling convention between the two builds of a
// function cloned for AVX).
template <typename V>
inline void loadLanes(V& v, const void* p) {
  std::memcpy(&v, p, sizeof v);
}
template <typename V>
inline void storeLanes(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// Whether any lane of a mask is set, by folding the lanes in three steps
// rather than testing them one by one.
inline bool anyLane(RowMask m) {
  m |= __builtin_shuffle(m, RowMask{4, 5, 6, 7, 0, 1, 2, 3});
  m |= __builtin_shuffle(m, RowMask{2, 3, 0, 1, 6, 7, 4, 5});
  m |= __builtin_shuffle(m, RowMask{1, 0, 3, 2, 5, 4, 7, 6});
  return m[0] != 0;
}

// The smallest v[t] + gone[t] over from <= t < to, NaN passed over; +infinity
// when there is none.
template <typename T>
T smallestActive(T const* v, T const* gone, size_t from, size_t to) {
  T m[SCAN_STEP];
  for (T& x : m) x = std::numeric_limits<T>::infinity();
  size_t t = from;
  for (; t + SCAN_STEP <= to; t += SCAN_STEP)
    for (size_t l = 0; l < SCAN_STEP; ++l) {
      T const x = v[t + l] + gone[t + l];
      m[l] = x < m[l] ? x : m[l];
    }
  T r = std::numeric_limits<T>::infinity();
  for (T x : m) r = x < r ? x : r;
  for (; t < to; ++t) {
    T const x = v[t] + gone[t];
    r = x < r ? x : r;
  }
  return r;
}

// The first t in [from, to) with v[t] + gone[t] == m; to when there is none.
template <typename T>
size_t firstActiveEqual(T const* v, T const* gone, size_t from, size_t to, T m) {
  size_t t = from;
  for (; t + SCAN_STEP <= to; t += SCAN_STEP) {
    int hits = 0;
    for (size_t l = 0; l < SCAN_STEP; ++l) hits |= v[t + l] + gone[t + l] == m;
    if (hits) break;
  }
  for (; t < to; ++t)
    if (v[t] + gone[t] == m) return t;
  return to;
}

// smallestActive and firstActiveEqual over 0 <= t < n for values that change
// in few places between two calls: the smallest of each block of
// BLOCK_VALUES consecutive t is kept, and only the blocks marked stale (where
// a value or a gone flag changed) are scanned again.
template <typename T>
class BlockMinima {
public:
  static constexpr size_t BLOCK_VALUES = 256;

  explicit BlockMinima(size_t n)
      : n(n), least((n + BLOCK_VALUES - 1) / BLOCK_VALUES), dirty((n + BLOCK_VALUES - 1) / BLOCK_VALUES, 1) {}

  void stale(size_t t) { dirty[t / BLOCK_VALUES] = 1; }

  // smallestActive(v, gone, 0, n).
  T smallest(T const* v, T const* gone) {
    T m = std::numeric_limits<T>::infinity();
    for (size_t b = 0; b < least.size(); ++b) {
      if (dirty[b]) {
        least[b] = smallestActive(v, gone, b * BLOCK_VALUES, blockEnd(b));
        dirty[b] = 0;
      }
      m = least[b] < m ? least[b] : m;
    }
    return m;
  }

  // firstActiveEqual(v, gone, 0, n, m) for the m that smallest returned,
  // with no block stale since. (A block whose smallest is +infinity may hold
  // no value at all.)
  size_t firstEqual(T const* v, T const* gone, T m) const {
    for (size_t b = 0; b < least.size(); ++b)
      if (least[b] == m) {
        const size_t t = firstActiveEqual(v, gone, b * BLOCK_VALUES, blockEnd(b), m);
        if (t < blockEnd(b)) return t;
      }
    return n;
  }

private:
  size_t blockEnd(size_t b) const { return (b + 1) * BLOCK_VALUES < n ? (b + 1) * BLOCK_VALUES : n; }

  size_t n;
  std::vector<T> least;
  std::vector<unsigned char> dirty;
};

// out[t] = min(out[t], v[t]) over from <= t < to (a NaN v[t] changes nothing);
// out and v do not overlap.
template <typename T>
void lowerTo(T* __restrict__ out, T const* __restrict__ v, size_t from, size_t to) {
  size_t t = from;
  for (; t + SCAN_STEP <= to; t += SCAN_STEP)
    for (size_t l = 0; l < SCAN_STEP; ++l) out[t + l] = v[t + l] < out[t + l] ? v[t + l] : out[t + l];
  for (; t < to; ++t) out[t] = v[t] < out[t] ? v[t] : out[t];
}

}  // namespace vexhclust
