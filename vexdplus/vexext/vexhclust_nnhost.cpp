// The initial nearest-neighbour search on the host backend, whose device is
// the host's CPUs: the rows are read where they lie, without the staging
// copies a GPU needs, and each row is scanned 32 columns at a time as the
// kernel's 32 lanes scan it, every slot keeping the first of its equal
// minima, then reduced by the kernel's tree, so that ties fall as they do on
// a GPU. The rows are shared out among the CPUs in stretches of about equal
// numbers of values.
#include "vexext/vexhclust.h"
#include "vexext/vexhclust_scan.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "inc/vextasks.h"

namespace vexhclust {

namespace {

// The kernel's lanes: column c is scanned by slot c mod SLOTS. The host
// scans them in groups of ROW_LANES.
constexpr size_t SLOTS = 32;
constexpr size_t GROUP = ROW_LANES;

// Values of one stretch of rows, and stretches run between two interrupt
// polls.
constexpr size_t STRETCH_VALUES = size_t(1) << 20;
constexpr size_t STRETCHES_PER_POLL = 64;

// The slots' minima over the columns from..to - 1 of one run of SLOTS
// columns, base..base + SLOTS - 1, one by one.
inline void slotsOfRun(const float* v, size_t base, size_t from, size_t to, float* m, int32_t* at) {
  for (size_t c = from; c < to; ++c)
    if (v[c] < m[c - base]) {
      m[c - base] = v[c];
      at[c - base] = static_cast<int32_t>(c);
    }
}

// The nearest observation to the right of row r of the packed values d of n
// observations, by the kernel's rules: per slot the smallest value, the first
// on equal ones (NaN never taken), then the halving tree over the slots that
// keeps the lower slot on equal values. +infinity and index 0 when no value is
// below +infinity.
__attribute__((target_clones("avx2", "default"))) void nearestToTheRight(const float* d, size_t r, size_t n,
                                                                         float& dist, int& index) {
  const float* const v = d + rowStart(r, n);  // v[c] = d(r, c), c > r
  float m[SLOTS];
  int32_t at[SLOTS];
  for (size_t t = 0; t < SLOTS; ++t) m[t] = std::numeric_limits<float>::infinity(), at[t] = 0;
  size_t base = r & ~(SLOTS - 1);
  slotsOfRun(v, base, r + 1, std::min(base + SLOTS, n), m, at);
  base += SLOTS;
  if (base + SLOTS <= n) {
    RowLanes gm[SLOTS / GROUP];
    RowMask gat[SLOTS / GROUP], column[SLOTS / GROUP];
    for (size_t g = 0; g < SLOTS / GROUP; ++g) {
      loadLanes(gm[g], m + g * GROUP);
      loadLanes(gat[g], at + g * GROUP);
    }
    for (size_t g = 0; g < SLOTS / GROUP; ++g)
      for (size_t l = 0; l < GROUP; ++l) column[g][l] = static_cast<int32_t>(base + g * GROUP + l);
    for (; base + SLOTS <= n; base += SLOTS) {
#pragma GCC unroll 4
      for (size_t g = 0; g < SLOTS / GROUP; ++g) {
        RowLanes x;
        loadLanes(x, v + base + g * GROUP);
        const RowMask lower = x < gm[g];
        gm[g] = lower ? x : gm[g];
        gat[g] = lower ? column[g] : gat[g];
        column[g] += static_cast<int32_t>(SLOTS);
      }
    }
    for (size_t g = 0; g < SLOTS / GROUP; ++g) {
      storeLanes(m + g * GROUP, gm[g]);
      storeLanes(at + g * GROUP, gat[g]);
    }
  }
  if (base < n) slotsOfRun(v, base, base, n, m, at);
  for (size_t stride = SLOTS / 2; stride > 0; stride /= 2)
    for (size_t t = 0; t < stride; ++t)
      if (m[t] > m[t + stride]) {
        m[t] = m[t + stride];
        at[t] = at[t + stride];
      }
  dist = m[0];
  index = at[0];
}

}  // namespace

template <typename T>
void VEXHclust<T>::searchInPlace(vex::HVector<int>& nn, vex::HVector<T>& nnDist) {
  // Rows r with n - 1 - r values each, cut into stretches of about
  // STRETCH_VALUES values.
  std::vector<size_t> cuts{0};
  for (size_t r = 0, values = 0; r < n; ++r) {
    values += n - 1 - r;
    if (values >= STRETCH_VALUES || r + 1 == n) {
      cuts.push_back(r + 1);
      values = 0;
    }
  }
  const size_t stretches = cuts.size() - 1;
  T const* const d = diss.data;
  int* const index = nn.data;
  T* const dist = nnDist.data;
  InterruptPoll poll(POLL_WORK);
  for (size_t first = 0; first < stretches; first += STRETCHES_PER_POLL) {
    const size_t count = std::min(STRETCHES_PER_POLL, stretches - first);
    poll.add(count * STRETCH_VALUES);
    vex::sideBySide(count, [&](unsigned long k) {
      for (size_t r = cuts[first + k]; r < cuts[first + k + 1]; ++r) nearestToTheRight(d, r, n, dist[r], index[r]);
    });
  }
}

template void VEXHclust<float>::searchInPlace(vex::HVector<int>&, vex::HVector<float>&);

}  // namespace vexhclust
