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

// The ranks of the observations of one column.
struct RankedColumn {
  const uint32_t* rank;  // per observation; NO_RANK for a NaN
  uint64_t levels;       // distinct values: the ranks are 0 ... levels - 1
  bool tied;             // whether two values share a rank
};

// Dense ranks (0, 1, ...) of the n values of a column in ascending order,
// values that compare equal sharing one, into rank. n is below 2^32.
template <typename T>
RankedColumn rankColumn(const T* values, uint64_t n, uint32_t* rank);

// The observations of a column of n ranks that have one, in ascending rank
// order; returns their number. counts: n + 1 words of work.
uint64_t orderByRank(const uint32_t* rank, uint64_t n, uint32_t* order, uint32_t* counts);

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
  static uint64_t words(uint64_t n) { return 4 * n + 2; }

  // The counts of columns x and y. xOrder: the mx observations of x that
  // have a rank, in rank order (see orderByRank); only read when x has no
  // ties. `parts` as for sortCountingInversions.
  PairTally count(const RankedColumn& x, const uint32_t* xOrder, uint64_t mx, const RankedColumn& y, unsigned parts);

private:
  // The y ranks of the observations where both are present, into ys, in
  // the order of x, ties in x in the order of y (two counting sorts);
  // returns their number. Then xCounts[r] is where the observations of x
  // rank r end.
  uint64_t orderByBoth(const RankedColumn& x, const RankedColumn& y);

  uint64_t n;
  std::vector<uint32_t> ys;
  std::vector<uint32_t> work;
  std::vector<uint32_t> xCounts;
  std::vector<uint32_t> yCounts;
};

}  // namespace vexcor
