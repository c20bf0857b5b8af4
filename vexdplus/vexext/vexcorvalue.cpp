// Kendall's tau-b with the tie-corrected variance of S, and the
// Goodman-Kruskal gamma, from the pair counts of one pair of variables.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vexext/vexcor.h"

namespace vexcor {

namespace {

// Sums t(t-1) and t(t-1)(t-2) over the runs of t equal values of a sorted
// array (equal infinities are a run like any other).
template <typename T>
void tieSums(const T* sorted, uint64_t n, T& pairs, T& triples) {
  pairs = 0;
  triples = 0;
  for (uint64_t a = 0; a < n;) {
    uint64_t b = a + 1;
    while (b < n && sorted[b] == sorted[a]) ++b;
    addTieGroup(b - a, pairs, triples);
    a = b;
  }
}

}  // namespace

template <typename T>
CntAggregator<T>::CntAggregator(size_t usedObs) : xWork(usedObs, vex::MEM_HOST), yWork(usedObs, vex::MEM_HOST) {}

template <typename T>
void CntAggregator<T>::find(CntAggregate<T>& xStats, CntAggregate<T>& yStats, const T* x, const T* y) {
  const uint64_t n = xWork.length();
  if (n == 0) return;
  T* xs = xWork.data;
  T* ys = yWork.data;
  // Keep the observations where both values are present; S counts no pair
  // that involves one of the others either.
  uint64_t m = 0;
  for (uint64_t o = 0; o < n; ++o) {
    if (std::isnan(x[o]) || std::isnan(y[o])) continue;
    xs[m] = x[o];
    ys[m] = y[o];
    ++m;
  }
  if (m == 0) return;
  // The pairing of x and y values is no longer needed: sort each in place.
  std::sort(xs, xs + m);
  std::sort(ys, ys + m);
  xStats.usedCount = m;
  yStats.usedCount = m;
  tieSums(xs, m, xStats.tiePairs, xStats.tieTriples);
  tieSums(ys, m, yStats.tiePairs, yStats.tieTriples);
}

template <typename T, typename C>
std::pair<T, T> AbstractKendallCorrelation<T, C>::findCorrelationValue(long long& S, long long& N, uint64_t i,
                                                                       uint64_t j, bool withTest,
                                                                       const CntAggregate<T>* xStats,
                                                                       const CntAggregate<T>* yStats) {
  if (!twoSets && i == j && !withTest) return {T(1), T(0)};
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Where the value is undefined (a constant variable) so is its test: the
  // variance of S is 0 then, and its rounding would leave a finite statistic.
  if (useGamma) {
    const T value = T(S) / T(N);
    return {value, std::isnan(value) ? nan : T(0)};
  }
  CntAggregate<T> xs{0, 0, 0};
  CntAggregate<T> ys{0, 0, 0};
  if (xStats != nullptr) {
    xs = *xStats;
    ys = *yStats;
  } else {
    if (!aggregator) aggregator.reset(new CntAggregator<T>(usedObs));
    const T* yColumn = (twoSets ? yValues : xValues) + j * usedObs;
    aggregator->find(xs, ys, xValues + i * usedObs, yColumn);
  }
  const uint64_t n = xs.usedCount;
  if (n == 0 || n * (n - 1) == 0) return {nan, nan};
  const T g = T(n * (n - 1));
  const T s = T(S);
  const T tx = xs.tiePairs, ty = ys.tiePairs, ux = xs.tieTriples, uy = ys.tieTriples;
  const T value = (s + s) / std::sqrt((g - ty) * (g - tx));
  const T var = (T(2 * n + 5) * g - (2 * ux + 9 * tx) - (2 * uy + 9 * ty)) / 18 + (ty * tx) / (g + g) +
                (ux * uy) / (T(n - 2) * (9 * g));
  return {value, std::isnan(value) ? nan : s / std::sqrt(var)};
}

template class CntAggregator<float>;
template std::pair<float, float> AbstractKendallCorrelation<float, vexcdn::CdnBitField>::findCorrelationValue(
    long long&, long long&, uint64_t, uint64_t, bool, const CntAggregate<float>*, const CntAggregate<float>*);

}  // namespace vexcor
