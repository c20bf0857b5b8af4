// Kendall's tau-b (or the Goodman-Kruskal gamma) between the columns of one
// matrix or of two matrices with the same observations, with the normal test
// statistic of tau-b, in single precision. Concordant minus discordant
// observation pairs are counted on the GPU for 4 x 4 variable pairs at once
// (all pairs of observations), or on the host backend by sorting, each pair
// of variables in O(n log n) (vexcorsort.h); tie statistics and values are
// computed on the host.
// Missing values (NaN) follow the five usage modes of R's cor().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <cuda_runtime.h>

#include "inc/vexvectors.h"
#include "vexext/vexcdn.h"

namespace vexcor {

// Usage modes for missing values, by the names of R's cor(use = ...).
enum KENDALL_USAGE : uint32_t {
  USE_EVERYTHING = 1,
  USE_ALL_OBS = 2,
  USE_COMPLETE_OBS = 3,
  USE_NA_OR_COMPLETE = 4,
  USE_PAIRWISE = 5
};

// Code of a usage name in any case, whole or abbreviated to the beginning of
// only one name; "everything" for none. Any other text is refused.
uint32_t usageCode(const char* use);

// Whether the method name is "gamma" in any case.
bool isGammaMethod(const char* method);

// Tie statistics of one column over the observations used for one pair, as
// exact counts: the value and the variance of S are formed from them in
// double, so that nearly constant columns and long heavily tied ones keep
// their digits (float sums of a few million observations overflow, and the
// differences of nearly equal sums cancel).
struct CntAggregate {
  uint64_t usedCount;            // observations where neither column of the pair is NaN
  uint64_t tiePairs;             // sum of t(t-1) over groups of t equal values
  unsigned __int128 tieTriples;  // sum of t(t-1)(t-2): past 64 bits from 2.6 million observations
};

// Adds a group of t equal values to the tie sums.
inline void addTieGroup(uint64_t t, CntAggregate& stats) {
  if (t < 2) return;
  const uint64_t p = t * (t - 1);
  stats.tiePairs += p;
  stats.tieTriples += static_cast<unsigned __int128>(p) * (t - 2);
}

// Tie statistics of column pairs; keeps its work vectors between pairs.
template <typename T>
class CntAggregator {
public:
  explicit CntAggregator(size_t usedObs);
  virtual ~CntAggregator() = default;

  // x and y hold usedObs values each. Leaves both records untouched when no
  // observation is usable.
  void find(CntAggregate& xStats, CntAggregate& yStats, const T* x, const T* y);

private:
  vex::HVector<T> xWork;
  vex::HVector<T> yWork;
};

// Observations up to which the pass takes the sign records of many variable
// groups at once: few observations make small record arrays, and one launch
// per group pair would cost far more than its counting.
constexpr uint64_t BATCH_OBS = 1024;

// How the pairs of observations are counted: the quicker way on this
// backend, or (for tests that compare the two) all pairs of observations, or
// by sorting.
enum class CountPath { quickest, allPairs, sorted };

// One correlation call: constructed, find() run once, destroyed.
template <typename T, typename C>
class AbstractKendallCorrelation {
public:
  // In the self form x and y are the same matrix and nx = ny.
  AbstractKendallCorrelation(const vex::HVector<T>& x, const vex::HVector<T>& y, unsigned long nx, unsigned long ny,
                             unsigned long nobs, const char* method, const char* use, bool twoSets);
  virtual ~AbstractKendallCorrelation() = default;
  AbstractKendallCorrelation(const AbstractKendallCorrelation&) = delete;
  AbstractKendallCorrelation& operator=(const AbstractKendallCorrelation&) = delete;

  // r (and test, when its data pointer is not null) receive xVars x yVars
  // values, column-major.
  void find(vex::HVector<T>& r, vex::HVector<T>& test);

  // Applies the usage mode to the data: flags variables with NaN (everything,
  // all.obs), or drops incomplete observations (complete.obs, na.or.complete).
  void normalizeUsage();
  // "everything": NaN for every result involving a variable with a NaN,
  // but a 1 for its own value in the self form.
  void applyUsage(T* r, T* test) const;

  // Value and test statistic of x variable i and y variable j from S
  // (concordant minus discordant pairs) and N (pairs untied in both). The
  // tie statistics of the two columns are computed here (in the aggregator)
  // unless the caller passes them; with them, calls may run side by side.
  std::pair<T, T> findCorrelationValue(long long& S, long long& N, uint64_t i, uint64_t j, bool withTest,
                                       const CntAggregate* xStats = nullptr, const CntAggregate* yStats = nullptr);

  // Sign records of one block pair for the x group (xSet) or the y group;
  // width is the size of the pair's second block (of its only block on the
  // diagonal), stride the size of its first block rounded up to a multiple
  // of 32: the record of observations (i, j) is at j * stride + i.
  void findDataBlock(vex::DeviceVector<C>& codes, unsigned int width, unsigned int vars, bool xSet, bool crossBlocks,
                     unsigned int stride);
  // Adds S (or N, countPairs) of the 4 x 4 variable pairs of the first
  // `records` records (a multiple of 16) to acc.
  void correlateDataBlocks(long long (&acc)[16], vex::DeviceVector<C>& xCodes, vex::DeviceVector<C>& yCodes,
                           size_t records, bool countPairs);

  const T* xValues;
  const T* yValues;
  uint64_t usedObs;
  bool useGamma;
  uint32_t usage;
  uint64_t xVars;
  uint64_t yVars;
  uint64_t obsCount;
  bool twoSets;
  dim3 reduceGrid;
  vex::DeviceVector<int[16]> blockCounts;
  std::unique_ptr<CntAggregator<T>> aggregator;
  vex::HVector<bool> xMissing;
  vex::HVector<bool> yMissing;
  std::unique_ptr<T[]> xCompact;
  std::unique_ptr<T[]> yCompact;
  vex::HVector<unsigned long> completeObs;
  CountPath countPath = CountPath::quickest;

private:
  // Counts every pair of variables and writes the values, by the count that
  // countPath selects.
  void correlate(vex::HVector<T>& r, vex::HVector<T>& test);
  // The count by sorting, on the host (vexcorsort.h).
  void correlateSorted(vex::HVector<T>& r, vex::HVector<T>& test);
  // The count of all pairs of observations (the GPU pass).
  void correlateAllPairs(vex::HVector<T>& r, vex::HVector<T>& test);
  // The same for at most BATCH_OBS observations: the sign records of many
  // variable groups at once, and all pairs of those groups in one counting
  // launch.
  void correlateBatched(vex::HVector<T>& r, vex::HVector<T>& test);
  // Values of x group vi (xc variables) with y group vj (yc variables) from
  // their counts, written to r and test (and mirrored in the self form).
  void storeGroupPair(long long (&S)[16], long long (&N)[16], uint64_t vi, unsigned int xc, uint64_t vj,
                      unsigned int yc, vex::HVector<T>& r, vex::HVector<T>& test);
  // Copies observations start ... start + width - 1 of variables var ...
  // var + vars - 1 into a 4096 x 4 array.
  void loadBlock(cudaArray_t array, const T* values, uint64_t var, unsigned int vars, uint64_t start,
                 unsigned int width);
};

template <typename T>
class VEXKendallCorrelation : public AbstractKendallCorrelation<T, vexcdn::CdnBitField> {
public:
  using AbstractKendallCorrelation<T, vexcdn::CdnBitField>::AbstractKendallCorrelation;
  ~VEXKendallCorrelation() override = default;
};

// Lets the counting kernels prefer the L1 cache (on the devices where that
// helps).
template <typename C>
void preferL1Cache();

}  // namespace vexcor
