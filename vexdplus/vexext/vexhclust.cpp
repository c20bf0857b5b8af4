// The host side of the hierarchical clustering: method codes, the merge loop
// with its Lance-Williams updates and neighbour repair, and the leaf order.
#include "vexext/vexhclust.h"
#include "vexext/vexhclust_scan.h"

#include "inc/vexargs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vexhclust {

namespace {

const char* const METHOD_NAMES[] = {"ward", "single", "complete", "average", "mcquitty", "median", "centroid"};
const char* const METHOD_LIST = "\"ward\", \"single\", \"complete\", \"average\", \"mcquitty\", \"median\" and \"centroid\"";

// Order of nearest distances: the usual one, with NaN after everything, so
// that a NaN dissimilarity is never preferred to a number.
template <typename T>
inline bool closer(T a, T b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

// The nearest of a row's values offered in ascending column order, as a scan
// of the row takes them: the first value, then any closer one (so the lowest
// column among equal values, and a NaN only when nothing else is there).
// None (-1, +infinity) until a value is offered.
template <typename T>
struct Nearest {
  int at = -1;
  T dist = std::numeric_limits<T>::infinity();
  void offer(T v, size_t t) {
    if (at < 0 || closer(v, dist)) {
      at = static_cast<int>(t);
      dist = v;
    }
  }
};

}  // namespace

uint32_t methodCode(const char* name) {
  if (name == nullptr) return 0;
  for (uint32_t c = 0; c < sizeof METHOD_NAMES / sizeof METHOD_NAMES[0]; ++c)
    if (std::strcmp(name, METHOD_NAMES[c]) == 0) return c + 1;
  return 0;
}

template <typename T>
VEXHclust<T>::VEXHclust(const vex::HVector<T>& diss, size_t n, const char* method)
    : diss(diss), n(n), method(methodCode(method)) {
  // An unknown name must not pass for "single": the caller asked for
  // something else. R's two Ward names differ from ours.
  if (this->method == 0) {
    const char* const name = method == nullptr ? "" : method;
    if (std::strcmp(name, "ward.D") == 0 || std::strcmp(name, "ward.D2") == 0)
      vex::fault("Undefined clustering method \"%s\": R's \"ward.D\" is \"ward\" here; for R's \"ward.D2\", pass "
                 "the squared dissimilarities to \"ward\" and take the square root of the heights (the methods are "
                 "%s)",
                 name, METHOD_LIST);
    vex::fault("Undefined clustering method \"%s\": the methods are %s", name, METHOD_LIST);
  }
  // Without a merge there is no tree to start the leaf order from.
  if (n < 2) vex::fault("At least two observations are required for clustering");
  if (n > MAX_OBSERVATIONS) vex::fault("Too many observations for clustering: %zu (at most %zu)", n, MAX_OBSERVATIONS);
  int device;
  __vexSafeCall(cudaGetDevice(&device), __FILE__, __LINE__);
}

namespace {

// New dissimilarity between the merged cluster (i with j) and cluster k; the
// values of k (dik, djk, wk) may be lanes of several clusters k at once.
template <uint32_t M, typename V, typename T>
inline V lanceWilliamsFormula(V dik, V djk, T dij, T wi, T wj, V wk) {
  if constexpr (M == HCLUST_WARD) return (djk * (wk + wj) + dik * (wi + wk) - dij * wk) / (wk + (wj + wi));
  if constexpr (M == HCLUST_SINGLE) return djk < dik ? djk : dik;
  if constexpr (M == HCLUST_COMPLETE) return djk > dik ? djk : dik;
  if constexpr (M == HCLUST_AVERAGE) return (djk * wj + dik * wi) / (wj + wi);
  if constexpr (M == HCLUST_MCQUITTY) return (djk + dik) * T(0.5);
  if constexpr (M == HCLUST_MEDIAN) return (djk + dik) * T(0.5) - T(0.25) * dij;
  if constexpr (M == HCLUST_CENTROID) return (djk * wj + dik * wi - (wj * wi * dij) / (wi + wj)) / (wi + wj);
}

// A minimum or a maximum is one of its values; the other updates add values.
template <uint32_t M>
constexpr bool mayOverflow = !(M == HCLUST_SINGLE || M == HCLUST_COMPLETE);

// The weighted sums of the formulas overflow single precision for
// dissimilarities or weights near its largest values (1e38 + 1e38), where
// the new dissimilarity itself is in range: such an update is computed again
// in double precision. Every update that was finite keeps its bits. Ward's
// update can exceed the largest input; a result out of the single-precision
// range is refused rather than stored as infinity.
template <uint32_t M, typename T>
inline T lanceWilliams(T dik, T djk, T dij, T wi, T wj, T wk) {
  T const v = lanceWilliamsFormula<M>(dik, djk, dij, wi, wj, wk);
  if (!mayOverflow<M> || std::fabs(v) <= std::numeric_limits<T>::max()) return v;
  const double wide = lanceWilliamsFormula<M, double, double>(dik, djk, dij, wi, wj, wk);
  if (std::fabs(wide) > double(std::numeric_limits<T>::max()) && std::isfinite(wide))
    vex::fault("The %s linkage update gives the dissimilarity %g, beyond the single-precision range: scale the "
               "dissimilarities down",
               METHOD_NAMES[M - 1], wide);
  return T(wide);
}

constexpr size_t PREFETCH_AHEAD = 32;

// d(i, t) for the active t (gone[t] 0) of from <= t < to, rows i and j side by
// side (di[t] = d(i, t), dj[t] = d(j, t)), ROW_LANES at a time: each lane is
// stored only where its observation is active. Where an update leaves the
// single-precision range, the lanes go one by one, and such an update is
// computed again in double precision. The new values are offered to `near`
// as they are stored: each lane keeps its nearest, the lanes are joined once.
template <uint32_t M>
__attribute__((always_inline)) inline void updateRowRun(float* di, const float* dj, const float* gone, const float* w,
                                                        size_t from, size_t to, float dij, float wi, float wj,
                                                        Nearest<float>& near) {
  const float top = std::numeric_limits<float>::max();
  RowLanes m = RowLanes{} + std::numeric_limits<float>::infinity();
  RowMask at = RowMask{} - 1;
  RowMask index = RowMask{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<int32_t>(from);
  size_t t = from;
  for (; t + ROW_LANES <= to; t += ROW_LANES, index += static_cast<int32_t>(ROW_LANES)) {
    RowLanes dik, djk, g, wk;
    loadLanes(dik, di + t);
    loadLanes(djk, dj + t);
    loadLanes(g, gone + t);
    loadLanes(wk, w + t);
    RowLanes v = lanceWilliamsFormula<M>(dik, djk, dij, wi, wj, wk);
    const RowMask active = g == 0;
    if (mayOverflow<M> && anyLane(active & ~((v <= top) & (v >= -top))))
      for (size_t l = 0; l < ROW_LANES; ++l)
        if (active[l]) v[l] = lanceWilliams<M>(dik[l], djk[l], dij, wi, wj, wk[l]);
    storeLanes(di + t, active ? v : dik);
    // Nearest.offer lane by lane: x != x is NaN.
    const RowMask take = active & ((at < 0) | (v < m) | ((m != m) & (v == v)));
    m = take ? v : m;
    at = take ? index : at;
  }
  Nearest<float> lanes;
  for (size_t l = 0; l < ROW_LANES; ++l)
    if (at[l] >= 0 && (lanes.at < 0 || closer(m[l], lanes.dist) || (!closer(lanes.dist, m[l]) && at[l] < lanes.at)))
      lanes.at = at[l], lanes.dist = m[l];
  if (lanes.at >= 0) near.offer(lanes.dist, static_cast<size_t>(lanes.at));
  for (; t < to; ++t)
    if (gone[t] == 0) {
      di[t] = lanceWilliams<M>(di[t], dj[t], dij, wi, wj, w[t]);
      near.offer(di[t], t);
    }
}

__attribute__((target_clones("avx2", "default"))) void updateRow(uint32_t method, float* di, const float* dj,
                                                                 const float* gone, const float* w, size_t from,
                                                                 size_t to, float dij, float wi, float wj,
                                                                 Nearest<float>& near) {
  switch (method) {
    case HCLUST_WARD:
      return updateRowRun<HCLUST_WARD>(di, dj, gone, w, from, to, dij, wi, wj, near);
    case HCLUST_SINGLE:
      return updateRowRun<HCLUST_SINGLE>(di, dj, gone, w, from, to, dij, wi, wj, near);
    case HCLUST_COMPLETE:
      return updateRowRun<HCLUST_COMPLETE>(di, dj, gone, w, from, to, dij, wi, wj, near);
    case HCLUST_AVERAGE:
      return updateRowRun<HCLUST_AVERAGE>(di, dj, gone, w, from, to, dij, wi, wj, near);
    case HCLUST_MCQUITTY:
      return updateRowRun<HCLUST_MCQUITTY>(di, dj, gone, w, from, to, dij, wi, wj, near);
    case HCLUST_MEDIAN:
      return updateRowRun<HCLUST_MEDIAN>(di, dj, gone, w, from, to, dij, wi, wj, near);
    default:
      return updateRowRun<HCLUST_CENTROID>(di, dj, gone, w, from, to, dij, wi, wj, near);
  }
}

// One merge's pass over the active observations k other than i, in ascending
// k (j has already left the list): stores the new d(i, k) by the method's
// formula and repairs k's neighbour as the value is stored. A neighbour that
// was i or j is found again by a scan of k's row, which may read values the
// pass has not stored yet: those rows are collected, by their position in the
// list, and scanned after the pass. Row i itself holds the values the pass
// stores from i on: its neighbour is found as they are stored. The pass goes
// in three stretches: k < i reads columns i and j, i < k < j row i and column
// j, and k > j rows i and j; only k < i can hold i as its neighbour, and no
// k > j can hold either. Where most observations above j are active, rows i
// and j are taken side by side there rather than through the list.
template <uint32_t M, typename T>
void mergeWith(T* d, size_t n, size_t i, size_t j, T const* w, const std::vector<uint32_t>& alive, T const* gone,
               int* nn, T* nnDist, std::vector<size_t>& rescans, BlockMinima<T>& minima) {
  T const dij = d[packedIndex(i, j, n)];
  T const wi = w[i], wj = w[j];
  const int ii = static_cast<int>(i), jj = static_cast<int>(j);
  const size_t rowI = rowStart(i, n), rowJ = rowStart(j, n);
  const uint32_t* const k = alive.data();
  const size_t count = alive.size();
  const size_t atI = std::lower_bound(k, k + count, static_cast<uint32_t>(i)) - k;
  const size_t afterJ = std::lower_bound(k + atI, k + count, static_cast<uint32_t>(j)) - k;
  // Values in columns i and j take a cache line per row: ask for them well
  // before they are needed.
  for (size_t p = 0; p < atI; ++p) {
    if (p + PREFETCH_AHEAD < afterJ) {
      const size_t row = rowStart(k[p + PREFETCH_AHEAD], n);
      if (p + PREFETCH_AHEAD < atI) __builtin_prefetch(d + row + i, 1);
      __builtin_prefetch(d + row + j, 0);
    }
    const size_t rowK = rowStart(k[p], n);
    T const dik = lanceWilliams<M>(d[rowK + i], d[rowK + j], dij, wi, wj, w[k[p]]);
    d[rowK + i] = dik;
    if (nn[k[p]] == ii || nn[k[p]] == jj) {
      rescans.push_back(p);
    } else if constexpr (M != HCLUST_SINGLE) {
      // After a minimum update no value can come closer than it was.
      if (closer(dik, nnDist[k[p]])) {
        nnDist[k[p]] = dik;
        nn[k[p]] = ii;
        minima.stale(k[p]);
      }
    }
  }
  Nearest<T> near;
  for (size_t p = atI + 1; p < afterJ; ++p) {
    if (p + PREFETCH_AHEAD < afterJ) __builtin_prefetch(d + rowStart(k[p + PREFETCH_AHEAD], n) + j, 0);
    T const dik = lanceWilliams<M>(d[rowI + k[p]], d[rowStart(k[p], n) + j], dij, wi, wj, w[k[p]]);
    d[rowI + k[p]] = dik;
    near.offer(dik, k[p]);
    if (nn[k[p]] == jj) rescans.push_back(p);
  }
  if (4 * (count - afterJ) >= n - j - 1) {
    updateRow(M, d + rowI, d + rowJ, gone, w, j + 1, n, dij, wi, wj, near);
  } else {
    for (size_t p = afterJ; p < count; ++p) {
      T const dik = lanceWilliams<M>(d[rowI + k[p]], d[rowJ + k[p]], dij, wi, wj, w[k[p]]);
      d[rowI + k[p]] = dik;
      near.offer(dik, k[p]);
    }
  }
  nn[i] = near.at;
  nnDist[i] = near.dist;
  minima.stale(i);
}

}  // namespace

template <typename T>
void VEXHclust<T>::mergePass(T* d, size_t i, size_t j, T const* w, const std::vector<uint32_t>& alive, T const* gone,
                             int* nn, T* nnDist, std::vector<size_t>& rescans, BlockMinima<T>& minima) const {
  switch (method) {
    case HCLUST_WARD:
      mergeWith<HCLUST_WARD>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    case HCLUST_SINGLE:
      mergeWith<HCLUST_SINGLE>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    case HCLUST_COMPLETE:
      mergeWith<HCLUST_COMPLETE>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    case HCLUST_AVERAGE:
      mergeWith<HCLUST_AVERAGE>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    case HCLUST_MCQUITTY:
      mergeWith<HCLUST_MCQUITTY>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    case HCLUST_MEDIAN:
      mergeWith<HCLUST_MEDIAN>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
    default:
      mergeWith<HCLUST_CENTROID>(d, n, i, j, w, alive, gone, nn, nnDist, rescans, minima);
      break;
  }
}

// Nearest active neighbour of k among the active observations from position
// `from` of the list on (those to the right of k): the smallest value, the
// lowest index among equal ones. When no value compares (all NaN) the first
// of them stays the neighbour, so that a pair can still be chosen; -1 only
// when no active observation follows k.
template <typename T>
void VEXHclust<T>::rescanRow(T const* d, size_t k, size_t from, int* nn, T* nnDist, const std::vector<uint32_t>& alive,
                             T const* gone) const {
  T const* row = d + rowStart(k, n);  // row[t] = d(k, t)
  const size_t count = alive.size();
  // Most of the row is active: passes along it beat a walk through the list.
  const bool along = from < count && 4 * (count - from) >= n - k - 1;
  // A single-linkage update never takes a value below the smallest of the
  // values it joins, so no value of the row is below k's nearest distance:
  // the first value equal to it, if one is left, is the nearest again.
  T const floor = nnDist[k];
  if (method == HCLUST_SINGLE && floor == floor) {
    size_t t = n;
    if (along) {
      t = firstActiveEqual(row, gone, k + 1, n, floor);
    } else {
      for (size_t p = from; p < count && t == n; ++p)
        if (row[alive[p]] == floor) t = alive[p];
    }
    if (t < n) {
      nn[k] = static_cast<int>(t);
      nnDist[k] = row[t];
      return;
    }
  }
  Nearest<T> near;
  if (along) {
    T const m = smallestActive(row, gone, k + 1, n);
    const size_t t = firstActiveEqual(row, gone, k + 1, n, m);
    near.offer(row[t < n ? t : alive[from]], t < n ? t : alive[from]);
  } else {
    for (size_t p = from; p < count; ++p) near.offer(row[alive[p]], alive[p]);
  }
  nn[k] = near.at;
  nnDist[k] = near.dist;
}

// The first observation in the order of `closer` among the active ones that
// have a neighbour (every active one but the last).
template <typename T>
uint64_t VEXHclust<T>::findNearestCluster(size_t step, T* nnDist, int* nn, int* first, int* second, int* label,
                                          T* height, T* gone, BlockMinima<T>& minima) {
  T const m = minima.smallest(nnDist, gone);
  size_t x = minima.firstEqual(nnDist, gone, m);
  while (x < n && nn[x] < 0) x = firstActiveEqual(nnDist, gone, x + 1, n, m);
  // Nothing but NaN: the first that has a neighbour.
  if (x == n)
    for (x = 0; x < n; ++x)
      if (gone[x] == 0 && nn[x] >= 0) break;
  // Unreachable while two clusters are left (every active observation but
  // the last keeps a neighbour); guards the indexing below all the same.
  if (x == n) vex::fault("No pair of clusters left to merge");
  const size_t partner = static_cast<size_t>(nn[x]);
  const size_t i = x < partner ? x : partner, j = x < partner ? partner : x;
  recordMerge(step, i, j, nnDist[x], label, first, second, height);
  gone[j] = std::numeric_limits<T>::quiet_NaN();
  minima.stale(j);
  return static_cast<uint64_t>(i) | (static_cast<uint64_t>(j) << 32);
}

// Depth-first, first member before second, with an explicit stack: a chained
// tree is as deep as it has leaves.
template <typename T>
int VEXHclust<T>::traverseTree(int step, int* first, int* second, int* out) {
  int pos = 0;
  std::vector<int> pending;
  pending.push_back(step + 1);
  while (!pending.empty()) {
    const int v = pending.back();
    pending.pop_back();
    if (v < 0) {
      out[pos++] = -v;
    } else {
      pending.push_back(second[v - 1]);
      pending.push_back(first[v - 1]);
    }
  }
  return pos;
}

template <typename T>
void VEXHclust<T>::checkWeights(size_t step, T wi, T wj, bool others, size_t zeros) const {
  // Average and centroid linkage divide by the merged weight; Ward's update
  // divides by the weights of three clusters, so it fails only when a third
  // cluster of weight 0 is left (zeros counts the two merging ones).
  const bool undefined = wi + wj == 0 && others &&
                         (method == HCLUST_AVERAGE || method == HCLUST_CENTROID || (method == HCLUST_WARD && zeros > 2));
  if (undefined)
    vex::fault("Invalid weight: merge %zu forms a cluster of weight 0, to which %s linkage is undefined", step + 1,
               METHOD_NAMES[method - 1]);
}

template <typename T>
void VEXHclust<T>::find(vex::HVector<int>& first, vex::HVector<int>& second, vex::HVector<int>& order,
                        vex::HVector<T>& height, vex::HVector<T>& weight) {
  // Weights are sizes: 0 is allowed (a cluster of weight 0 only counts once
  // it merges with weight), a negative or non-finite one leaves the merged
  // sizes and the weighted updates meaningless.
  size_t zeros = 0;
  double total = 0;
  for (size_t x = 0; x < n; ++x) {
    T const wx = weight.data[x];
    if (!(wx >= 0 && wx < std::numeric_limits<T>::infinity()))
      vex::fault("Invalid weight %s of observation %zu: it must be a finite number not below 0",
                 vex::valueText(wx).c_str(), x + 1);
    zeros += wx == 0;
    total += wx;
  }
  // Merged weights are single-precision sums: an infinite one would leave
  // the weighted updates NaN.
  const bool weighted = method == HCLUST_WARD || method == HCLUST_AVERAGE || method == HCLUST_CENTROID;
  if (weighted && total > double(std::numeric_limits<T>::max()))
    vex::fault("Invalid weights: their sum %g exceeds the single-precision range, to which %s linkage adds them", total,
               METHOD_NAMES[method - 1]);
  InterruptPoll poll(POLL_WORK);
  if (method == HCLUST_SINGLE && spanningTreeMerges(first.data, second.data, height.data, weight.data, poll)) {
    traverseTree(static_cast<int>(n) - 2, first.data, second.data, order.data);
    return;
  }
  vex::HVector<int> nn(n, vex::MEM_PINNED);
  vex::HVector<T> nnDist(n, vex::MEM_PINNED);
  findNearestNeighbor(nn, nnDist);
  vex::HVector<T> gone(n, T(0), vex::MEM_PINNED);
  vex::HVector<int> label(n, 0, vex::MEM_PINNED);
  // The active observations in ascending order, so that the passes over them
  // skip the retired ones.
  std::vector<uint32_t> alive(n);
  for (size_t x = 0; x < n; ++x) alive[x] = static_cast<uint32_t>(x);
  T* const d = diss.data;
  // The search leaves +infinity and index 0 on rows without a usable value
  // (index 0 is no right neighbour): scan those rows again on the host.
  for (size_t r = 0; r < n; ++r)
    if (!(nnDist.data[r] < std::numeric_limits<T>::infinity()))
      rescanRow(d, r, r + 1, nn.data, nnDist.data, alive, gone.data);
  T* const w = weight.data;
  std::vector<size_t> rescans;
  BlockMinima<T> minima(n);
  for (size_t s = 0; s + 1 < n; ++s) {
    // The passes of a merge visit every active observation (and a few rows).
    poll.add(2 * alive.size());
    const uint64_t pair = findNearestCluster(s, nnDist.data, nn.data, first.data, second.data, label.data, height.data,
                                             gone.data, minima);
    const size_t i = pair & 0xffffffffu, j = pair >> 32;
    alive.erase(std::lower_bound(alive.begin(), alive.end(), static_cast<uint32_t>(j)));
    checkWeights(s, w[i], w[j], alive.size() > 1, zeros);
    rescans.clear();
    mergePass(d, i, j, w, alive, gone.data, nn.data, nnDist.data, rescans, minima);
    zeros -= (w[i] == 0) + (w[j] == 0);
    w[i] = w[i] + w[j];
    zeros += w[i] == 0;
    for (size_t p : rescans) {
      rescanRow(d, alive[p], p + 1, nn.data, nnDist.data, alive, gone.data);
      minima.stale(alive[p]);
    }
  }
  traverseTree(static_cast<int>(n) - 2, first.data, second.data, order.data);
}

template class VEXHclust<float>;

}  // namespace vexhclust
