// Kendall's tau-b with the tie-corrected variance of S, and the
// Goodman-Kruskal gamma, from the pair counts of one pair of variables.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vexext/vexcor.h"

namespace vexcor {

namespace {

// Tie sums of the runs of equal values of a sorted array (equal infinities
// are a run like any other).
template <typename T>
void tieSums(const T* sorted, uint64_t n, CntAggregate& stats) {
  for (uint64_t a = 0; a < n;) {
    uint64_t b = a + 1;
    while (b < n && sorted[b] == sorted[a]) ++b;
    addTieGroup(b - a, stats);
    a = b;
  }
}

}  // namespace

template <typename T>
CntAggregator<T>::CntAggregator(size_t usedObs) : xWork(usedObs, vex::MEM_HOST), yWork(usedObs, vex::MEM_HOST) {}

template <typename T>
void CntAggregator<T>::find(CntAggregate& xStats, CntAggregate& yStats, const T* x, const T* y) {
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
  xStats = {m, 0, 0};
  yStats = {m, 0, 0};
  tieSums(xs, m, xStats);
  tieSums(ys, m, yStats);
}

template <typename T, typename C>
std::pair<T, T> AbstractKendallCorrelation<T, C>::findCorrelationValue(long long& S, long long& N, uint64_t i,
                                                                       uint64_t j, bool withTest,
                                                                       const CntAggregate* xStats,
                                                                       const CntAggregate* yStats) {
  if (!twoSets && i == j && !withTest) return {T(1), T(0)};
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Where the value is undefined (a constant variable) so is its test: the
  // variance of S is 0 then.
  if (useGamma) {
    const T value = T(double(S) / double(N));
    return {value, std::isnan(value) ? nan : T(0)};
  }
  CntAggregate xs{0, 0, 0};
  CntAggregate ys{0, 0, 0};
  if (xStats != nullptr) {
    xs = *xStats;
    ys = *yStats;
  } else {
    if (!aggregator) aggregator.reset(new CntAggregator<T>(usedObs));
    const T* yColumn = (twoSets ? yValues : xValues) + j * usedObs;
    aggregator->find(xs, ys, xValues + i * usedObs, yColumn);
  }
  const uint64_t n = xs.usedCount;
  if (n < 2) return {nan, nan};
  // With g = n(n-1) ordered pairs and h = n(n-1)(n-2) ordered triples of
  // observations, the usual variance of S
  //   [g(2n+5) - (2Ux+9Tx) - (2Uy+9Ty)]/18 + Tx Ty/(2g) + Ux Uy/(9h)
  // is the sum of two products of exact whole numbers,
  //   (g-Tx)(g-Ty)/(2g) + (h-Ux)(h-Uy)/(9h),
  // pairs and triples not tied throughout in x and in y: no term cancels
  // another, so double keeps the digits. Both are symmetric in x and y.
  const uint64_t g = n * (n - 1);
  const unsigned __int128 h = static_cast<unsigned __int128>(g) * (n - 2);
  const double ax = double(g - xs.tiePairs), ay = double(g - ys.tiePairs);
  const double cx = double(h - xs.tieTriples), cy = double(h - ys.tieTriples);
  const double s = double(S);
  const double value = (s + s) / std::sqrt(ax * ay);
  // Two observations: no triple, and the second term is 0/0.
  const double var = ax * ay / (2 * double(g)) + cx * cy / (9 * double(h));
  return {T(value), std::isnan(value) ? nan : T(s / std::sqrt(var))};
}

template class CntAggregator<float>;
template std::pair<float, float> AbstractKendallCorrelation<float, vexcdn::CdnBitField>::findCorrelationValue(
    long long&, long long&, uint64_t, uint64_t, bool, const CntAggregate*, const CntAggregate*);

}  // namespace vexcor
