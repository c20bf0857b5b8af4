// Kendall's counts of one pair of variables by sorting, in O(n log n): the
// observations ordered by the first variable (ties broken by the second),
// the discordant pairs are the inversions of the second, counted while
// merge-sorting it. With the pairs tied in the first variable (n1), in the
// second (n2) and in both (n3), all integers:
//   untied in both N = n(n-1)/2 - n1 - n2 + n3,   S = N - 2 * discordant.
// Values are compared as the all-pairs count compares them (a NaN is left
// out, equal values and equal infinities are ties), through dense ranks.
#pragma once

#include <cstdint>
#include <vector>

#include "vexext/vexcor.h"

namespace vexcor {

// Rank of a missing value.
constexpr uint32_t NO_RANK = UINT32_MAX;

// Dense ranks (0, 1, ...) of the n values of a column in ascending order,
// values that compare equal sharing one, NO_RANK for a NaN; returns whether
// two values share a rank. n is below 2^32.
template <typename T>
bool rankColumn(const T* values, uint64_t n, uint32_t* rank);

// The observations of a column of n ranks that have one, in ascending rank
// order; returns their number. counts: n + 1 words of work.
uint64_t orderByRank(const uint32_t* rank, uint64_t n, uint32_t* order, uint32_t* counts);

// Sorts v[0 ... n) ascending and returns the number of pairs i < j with
// v[i] > v[j]; tmp holds n words of work. With parts > 1, the work is split
// into that many tasks run side by side, with a poll for an interrupt
// between the levels of merges: only the interpreter's thread may ask so.
uint64_t sortCountingInversions(uint32_t* v, uint32_t* tmp, uint64_t n, unsigned parts);

// Counts and tie statistics of one pair of variables.
template <typename T>
struct PairTally {
  long long S;  // concordant minus discordant observation pairs
  long long N;  // observation pairs untied in both
  CntAggregate<T> x;
  CntAggregate<T> y;
};

// Counts pairs of variables; holds the work buffers of one pair at a time.
class PairCounter {
public:
  explicit PairCounter(uint64_t n);

  // xOrder: the mx observations of x that have a rank, in rank order (see
  // orderByRank); xRank and yRank: the ranks of the two columns; yTied:
  // whether two values of y share a rank. `parts` as for
  // sortCountingInversions.
  template <typename T>
  PairTally<T> count(const uint32_t* xOrder, uint64_t mx, const uint32_t* xRank, const uint32_t* yRank, bool yTied,
                     unsigned parts);

private:
  std::vector<uint32_t> xs;
  std::vector<uint32_t> ys;
  std::vector<uint32_t> work;
};

}  // namespace vexcor
