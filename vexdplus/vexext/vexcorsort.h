// Kendall's counts of one pair of variables by sorting, in O(n log n): the
// observations ordered by the first variable (ties broken by the second),
// the discordant pairs are the inversions of the second, counted while
// merge-sorting it. With the pairs tied in the first variable (n1), in the
// second (n2) and in both (n3), all integers:
//   untied in both N = n(n-1)/2 - n1 - n2 + n3,   S = N - 2 * discordant.
// Values are compared as the all-pairs count compares them (a NaN is left
// out, equal values and equal infinities are ties), through keys.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vexext/vexcor.h"

namespace vexcor {

// The key of a value that is not NaN: an unsigned integer in the order of
// the values, the same for values that compare equal (zeros of both signs,
// subnormals where the floating-point mode flushes them to zero).
inline uint32_t valueKey(float v) {
  if (v == 0) v = 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// A stretch of equal values in a column's ascending order.
struct TieRun {
  uint32_t start, length;
};

// The observations of a column that have a value, in ascending order of
// their values (equal ones in the order of the observations), and the runs
// of equal values in that order (two or more values each).
struct OrderedColumn {
  uint32_t* order;  // n words
  uint64_t present;
  std::vector<TieRun> runs;
};

// Rank of a missing value.
constexpr uint32_t NO_RANK = UINT32_MAX;

// Sorts the n values of a column (n below 2^32): its order into `column`,
// and, with `rank`, the dense rank of each observation's value (0, 1, ...
// in ascending order, NO_RANK for NaN); `tied` tells whether two values are
// equal. Returns the number of distinct values. Either output may be null.
uint64_t orderColumn(const float* values, uint64_t n, OrderedColumn* column, uint32_t* rank, bool& tied);

// The second variable of a pair: its values, and their dense ranks where
// they were worth computing (rank null otherwise: the values' keys serve).
struct SecondColumn {
  const float* values;
  const uint32_t* rank;
  uint64_t levels;
  bool tied;  // false when two values are known to differ, whatever the pair
};

// Sorts v[0 ... n) ascending and returns the number of pairs i < j with
// v[i] > v[j]; tmp holds n words of work. With parts > 1, the work is split
// into that many tasks run side by side, with a poll for an interrupt
// between the levels of merges: only the interpreter's thread may ask so.
uint64_t sortCountingInversions(uint32_t* v, uint32_t* tmp, uint64_t n, unsigned parts);

// Counts and tie statistics of one pair of variables.
struct PairTally {
  long long S;  // concordant minus discordant observation pairs
  long long N;  // observation pairs untied in both
  CntAggregate x;
  CntAggregate y;
};

// Counts pairs of variables of n observations; holds the work buffers of
// one pair at a time.
class PairCounter {
public:
  explicit PairCounter(uint64_t n);

  // Words of the work buffers for n observations.
  static uint64_t words(uint64_t n) { return 2 * n; }

  // The counts of column x, given by its order, and column y. `parts` as
  // for sortCountingInversions.
  PairTally count(const OrderedColumn& x, const SecondColumn& y, unsigned parts);

private:
  // Sorts the t y ranks or keys v[0 ... t) of a run of equal x values.
  void sortRun(uint32_t* v, uint64_t t, const SecondColumn& y);

  uint64_t n;
  std::vector<uint32_t> ys;
  std::vector<uint32_t> work;
  std::vector<uint32_t> counts;
};

}  // namespace vexcor
