// Distances between a few long rows. At most FEW_ROWS observations make few
// pairs, which the square of one thread of the tile kernel would compute on
// one worker, one component after another. Here the components are split
// into stretches of whole runs, one per thread, on every worker; a second
// kernel joins each pair's states in the order of the stretches and finishes
// the distances. The runs are those of the tile kernel, so the sums keep its
// accuracy. The rows are read where they lie when the device reads host
// memory, from a device copy otherwise. Canberra, whose terms cost a
// division each, has a kernel for each count of rows that computes the
// pairs alone.
#include <algorithm>
#include <memory>

#include "inc/vexdev.h"
#include "inc/vexlaunch.h"
#include "vexext/vexdist.h"
#include "vexext/vexdistmetric.cuh"

namespace vexdist {

namespace {

static_assert(FEW_ROWS <= TILE, "the pairs of a first observation are the lanes of one row");

// Threads of a block of the stretch kernel, and blocks per multiprocessor
// (per worker on the host), enough to even out the workers' shares.
constexpr unsigned STRETCH_THREADS = 32;
constexpr unsigned BLOCKS_PER_WORKER = 4;

// A pair's state over a stretch of components: the double total of its runs
// (the largest difference for "maximum"), the components it took and the
// metric's count of the others it watches (see accumulate).
struct PairState {
  double total;
  unsigned count;
  unsigned usable;
};

// Index of the pair (r, c), r < c, of `rows` observations in packed order.
__device__ __forceinline__ unsigned pairIndex(unsigned r, unsigned c, unsigned rows) {
  return r * rows - r * (r + 1) / 2 + (c - r - 1);
}

// The components of thread t of `threads`: the runs t * runs / threads ...
// (t + 1) * runs / threads - 1 of m components (FLUSH each, the last run
// what is left of m).
struct Stretch {
  unsigned long long begin, end;
};

__device__ __forceinline__ Stretch stretchOf(unsigned long long t, unsigned long long threads, unsigned long long m) {
  const unsigned long long runs = (m + FLUSH - 1) / FLUSH;
  const unsigned long long end = (t + 1) * runs / threads * FLUSH;
  return {t * runs / threads * FLUSH, end < m ? end : m};
}

// Rows as a column-major matrix holds them: component k of observation r at
// x[k * rows + r]. Reads for the recomputing passes; lanes beyond the
// observations read 0.
template <typename T>
struct LinearRows {
  const T* x;
  unsigned rows;
  unsigned i;  // the first observation
  __device__ __forceinline__ T first(unsigned long long k) const { return x[k * rows + i]; }
  __device__ __forceinline__ T second(unsigned c, unsigned long long k) const {
    return c < rows ? x[k * rows + c] : T(0);
  }
};

// Adds the components of a chunk (its values of all the rows, rows beyond
// the observations 0) to the run sums of the pairs of the first FIRSTS
// observations (those beyond rows - 1 compute and are not kept). FIRSTS is a
// constant, so that every index is one after the loops unroll.
template <typename T, VEXDIST_TYPE K, unsigned FIRSTS>
__device__ __forceinline__ void addChunk(const T (&v)[CHUNK][TILE], unsigned steps, unsigned rows, T p,
                                         T (&acc)[FIRSTS][TILE], unsigned (&count)[FIRSTS][TILE],
                                         unsigned (&usable)[FIRSTS][TILE], unsigned& bare) {
  bool finite = false;
  if constexpr (hasBareStep<K>) {
    T probe[TILE] = {};
    VEXDIST_UNROLL
    for (unsigned s = 0; s < steps; ++s)
      for (unsigned c = 0; c < TILE; ++c) probe[c] += v[s][c] - v[s][c];
    finite = true;
    for (unsigned c = 0; c < TILE; ++c) finite &= !isNaN(probe[c]);
  }
  if (finite) {
    VEXDIST_UNROLL
    for (unsigned s = 0; s < steps; ++s) {
      VEXDIST_UNROLL
      for (unsigned r = 0; r < FIRSTS; ++r) {
        T const a = v[s][r];
        for (unsigned c = 0; c < TILE; ++c) bareStep<T, K>(a, v[s][c], acc[r][c]);
      }
    }
    bare += steps;
  } else if constexpr (K == VEXDIST_MINKOWSKI) {
    // A term is a call of the power, not a lane: only the pairs take one.
    for (unsigned s = 0; s < steps; ++s)
      for (unsigned r = 0; r + 1 < rows; ++r)
        for (unsigned c = r + 1; c < rows; ++c)
          accumulate<T, K>(v[s][r], v[s][c], p, acc[r][c], count[r][c], usable[r][c]);
  } else {
    VEXDIST_UNROLL
    for (unsigned s = 0; s < steps; ++s) {
      VEXDIST_UNROLL
      for (unsigned r = 0; r < FIRSTS; ++r) {
        T const a = v[s][r];
        for (unsigned c = 0; c < TILE; ++c) accumulate<T, K>(a, v[s][c], p, acc[r][c], count[r][c], usable[r][c]);
      }
    }
  }
}

// Thread t of `threads` takes its stretch of every pair and writes the
// pairs' states at states[t * pairs + pairIndex]. The pairs of first
// observation r are lanes c of row r, as in the tile kernel's square; lanes
// that are no pair (c <= r, c >= rows) compute on values of 0 and are not
// kept. FIRSTS first observations are computed: rows - 1 rounded up to 1, 3
// or 7. A run's sums are its own, in single precision, and join the double
// totals at its end.
template <typename T, VEXDIST_TYPE K, unsigned FIRSTS>
__global__ void stretchKernel(const T* x, unsigned rows, unsigned long long m, unsigned long long threads,
                              PairState* states, T p) {
  const unsigned long long t = blockIdx.x * static_cast<unsigned long long>(blockDim.x) + threadIdx.x;
  if (t >= threads) return;
  const Stretch stretch = stretchOf(t, threads, m);
  const unsigned long long k1 = stretch.end;
  double total[FIRSTS][TILE] = {};
  unsigned count[FIRSTS][TILE] = {}, usable[FIRSTS][TILE] = {};
  for (unsigned long long k0 = stretch.begin; k0 < k1; k0 += FLUSH) {
    const unsigned long long kEnd = k0 + FLUSH < k1 ? k0 + FLUSH : k1;
    T run[FIRSTS][TILE] = {};
    unsigned taken[FIRSTS][TILE] = {}, watched[FIRSTS][TILE] = {};
    // Components of chunks whose values are all finite, taken by every pair.
    unsigned bare = 0;
    for (unsigned long long k = k0; k < kEnd; k += CHUNK) {
      // Each component's values of all the rows, 0 beyond them. Chunks are
      // whole but at the end of the matrix.
      T v[CHUNK][TILE];
      if (k + CHUNK <= kEnd) {
        VEXDIST_UNROLL
        for (unsigned s = 0; s < CHUNK; ++s)
          for (unsigned c = 0; c < TILE; ++c) v[s][c] = c < rows ? x[(k + s) * rows + c] : T(0);
        addChunk<T, K, FIRSTS>(v, CHUNK, rows, p, run, taken, watched, bare);
      } else {
        const unsigned steps = unsigned(kEnd - k);
        for (unsigned s = 0; s < steps; ++s)
          for (unsigned c = 0; c < TILE; ++c) v[s][c] = c < rows ? x[(k + s) * rows + c] : T(0);
        addChunk<T, K, FIRSTS>(v, steps, rows, p, run, taken, watched, bare);
      }
    }
    for (unsigned r = 0; r < FIRSTS; ++r)
      for (unsigned c = 0; c < TILE; ++c) {
        if constexpr (hasSum<K>)
          total[r][c] += run[r][c];
        else
          total[r][c] = run[r][c] > total[r][c] ? run[r][c] : total[r][c];
        count[r][c] += taken[r][c] + bare;
        usable[r][c] += watched[r][c];
      }
  }
  const unsigned pairs = rows * (rows - 1) / 2;
  for (unsigned r = 0; r < FIRSTS; ++r)
    for (unsigned c = 0; c < TILE; ++c)
      if (c > r && c < rows) states[t * pairs + pairIndex(r, c, rows)] = {total[r][c], count[r][c], usable[r][c]};
}

// Canberra on exactly ROWS observations. Its terms cost a division each,
// too dear for the lanes of stretchKernel's squares that are no pair (3 rows
// of lanes for the 3 pairs of 3 observations): here the lanes are a chunk's
// CHUNK components, and each pair, unrolled, takes one division of CHUNK
// lanes per chunk. Each lane adds the terms of its components of a run in
// single precision; the lanes' sums join the pair's double total at the
// run's end. Thread t writes the states of its stretch as stretchKernel
// does.
template <typename T, unsigned ROWS>
__global__ void canberraStretchKernel(const T* x, unsigned long long m, unsigned long long threads, PairState* states) {
  constexpr unsigned PAIRS = ROWS * (ROWS - 1) / 2;
  const unsigned long long t = blockIdx.x * static_cast<unsigned long long>(blockDim.x) + threadIdx.x;
  if (t >= threads) return;
  const Stretch stretch = stretchOf(t, threads, m);
  double total[PAIRS] = {};
  unsigned count[PAIRS][CHUNK] = {}, usable[PAIRS][CHUNK] = {};
  for (unsigned long long k0 = stretch.begin; k0 < stretch.end; k0 += FLUSH) {
    const unsigned long long kEnd = k0 + FLUSH < stretch.end ? k0 + FLUSH : stretch.end;
    T run[PAIRS][CHUNK] = {};
    for (unsigned long long k = k0; k < kEnd; k += CHUNK) {
      // Each observation's values of the chunk's components. A chunk cut
      // short at the end of the matrix reads 0 beyond it: 0 against 0 is a
      // term that every pair skips.
      T v[ROWS][CHUNK];
      if (k + CHUNK <= kEnd) {
        VEXDIST_UNROLL
        for (unsigned s = 0; s < CHUNK; ++s)
          for (unsigned r = 0; r < ROWS; ++r) v[r][s] = x[(k + s) * ROWS + r];
      } else {
        const unsigned steps = unsigned(kEnd - k);
        for (unsigned s = 0; s < CHUNK; ++s)
          for (unsigned r = 0; r < ROWS; ++r) v[r][s] = s < steps ? x[(k + s) * ROWS + r] : T(0);
      }
      VEXDIST_UNROLL
      for (unsigned r = 0; r + 1 < ROWS; ++r) {
        VEXDIST_UNROLL
        for (unsigned c = r + 1; c < ROWS; ++c) {
          const unsigned pair = pairIndex(r, c, ROWS);
          for (unsigned s = 0; s < CHUNK; ++s)
            accumulate<T, VEXDIST_CANBERRA>(v[r][s], v[c][s], T(0), run[pair][s], count[pair][s], usable[pair][s]);
        }
      }
    }
    for (unsigned pair = 0; pair < PAIRS; ++pair)
      for (unsigned s = 0; s < CHUNK; ++s) total[pair] += run[pair][s];
  }
  for (unsigned pair = 0; pair < PAIRS; ++pair) {
    PairState state{total[pair], 0, 0};
    for (unsigned s = 0; s < CHUNK; ++s) {
      state.count += count[pair][s];
      state.usable += usable[pair][s];
    }
    states[t * PAIRS + pair] = state;
  }
}

// Thread r (below rows - 1) joins the states of the pairs (r, c), c > r, in
// the order of the stretches and stores their distances at
// out[pairIndex(r, c)]; a pair whose sum is out of range is computed
// again, as the tile kernel does.
template <typename T, VEXDIST_TYPE K>
__global__ void joinKernel(const T* x, unsigned rows, unsigned long long m, unsigned long long threads,
                           const PairState* states, T* out, T p) {
  const unsigned r = threadIdx.x;
  if (r + 1 >= rows) return;
  const unsigned pairs = rows * (rows - 1) / 2;
  double total[TILE] = {};
  unsigned count[TILE] = {}, usable[TILE] = {};
  for (unsigned long long t = 0; t < threads; ++t)
    for (unsigned c = r + 1; c < rows; ++c) {
      const PairState& s = states[t * pairs + pairIndex(r, c, rows)];
      if constexpr (hasSum<K>)
        total[c] += s.total;
      else
        total[c] = s.total > total[c] ? s.total : total[c];
      count[c] += s.count;
      usable[c] += s.usable;
    }
  T sum[TILE], d[TILE];
  for (unsigned c = 0; c < TILE; ++c) {
    sum[c] = T(total[c]);
    d[c] = distance<T, K>(sum[c], count[c], usable[c], m, p);
  }
  if constexpr (hasPowerSum<K> || K == VEXDIST_CANBERRA) {
    bool again[TILE];
    bool any = false;
    for (unsigned c = 0; c < TILE; ++c) {
      if constexpr (K == VEXDIST_CANBERRA)
        again[c] = usable[c] != 0;
      else
        again[c] = powerSumOutOfRange(sum[c], m);
      again[c] &= c > r && c < rows;
      any |= again[c];
    }
    if (any) {
      const LinearRows<T> rowsOf{x, rows, r};
      if constexpr (K == VEXDIST_CANBERRA)
        rescaleCanberra<T>(rowsOf, m, again, d);
      else
        rescalePowerSum<T, K>(rowsOf, m, p, again, d);
    }
  }
  for (unsigned c = r + 1; c < rows; ++c) out[pairIndex(r, c, rows)] = d[c];
}

// Launches the stretches of metric K on `rows` observations (2 to
// FEW_ROWS): Canberra's kernel for that count of rows (ROWS counts up to
// it), the others' squares of 1, 3 or 7 rows of lanes. Each kernel is
// launched by a constant name, so the host backend can inline it into its
// loop over the threads of a block.
template <typename T, VEXDIST_TYPE K, unsigned ROWS = 2>
void launchStretches(dim3 grid, dim3 block, const T* x, unsigned rows, unsigned long long m, unsigned long long threads,
                     PairState* states, T p) {
  if constexpr (K == VEXDIST_CANBERRA) {
    if (rows == ROWS) {
      constexpr auto kernel = canberraStretchKernel<T, ROWS>;
      VEX_LAUNCH(kernel, grid, block)(x, m, threads, states);
    } else if constexpr (ROWS < FEW_ROWS) {
      launchStretches<T, K, ROWS + 1>(grid, block, x, rows, m, threads, states, p);
    }
  } else {
    constexpr auto one = stretchKernel<T, K, 1>;
    constexpr auto three = stretchKernel<T, K, 3>;
    constexpr auto seven = stretchKernel<T, K, 7>;
    if (rows <= 2)
      VEX_LAUNCH(one, grid, block)(x, rows, m, threads, states, p);
    else if (rows <= 4)
      VEX_LAUNCH(three, grid, block)(x, rows, m, threads, states, p);
    else
      VEX_LAUNCH(seven, grid, block)(x, rows, m, threads, states, p);
  }
}

// Device storage of the few rows' distances: the rows when the device cannot
// read them where they lie, the stretches' states and the distances.
template <typename T>
struct LongRowsWork {
  LongRowsWork(size_t values, size_t states, size_t pairs) : rows(values), states(states), out(pairs) {}
  vex::DeviceVector<T> rows;
  vex::DeviceVector<PairState> states;
  vex::DeviceVector<T> out;
};

}  // namespace

template <typename T>
void VEXDist<T>::findFewRows(vex::HVector<T>& d) {
  const unsigned rows = unsigned(n);
  const size_t pairs = n * (n - 1) / 2;
  const unsigned long long runs = (m + FLUSH - 1) / FLUSH;
  const unsigned long long threads =
      std::min<unsigned long long>(runs, BLOCKS_PER_WORKER * STRETCH_THREADS * std::max(1u, vex::mpcount()));
  const bool inPlace = vex::readsHostMemory();
  const size_t values = inPlace ? 0 : n * m;
  std::unique_ptr<LongRowsWork<T>> work;
  try {
    work = std::make_unique<LongRowsWork<T>>(values, threads * pairs, pairs);
  } catch (const vex::RuntimeException&) {
    cudaGetLastError();  // the failed allocation is reported here
    vex::fault(
        "Unable to allocate %zu bytes of device memory for the distances: %zu x %zu values, the sums of %llu "
        "stretches of %zu pairs and their %zu distances",
        size_t(values * sizeof(T) + threads * pairs * sizeof(PairState) + pairs * sizeof(T)), values == 0 ? 0 : n,
        values == 0 ? 0 : m, threads, pairs, pairs);
  }
  const T* data = x.data;
  if (!inPlace) {
    __vexSafeCall(cudaMemcpy(work->rows.data, x.data, values * sizeof(T), cudaMemcpyHostToDevice), __FILE__, __LINE__);
    data = work->rows.data;
  }
  const dim3 grid(unsigned((threads + STRETCH_THREADS - 1) / STRETCH_THREADS));
  const dim3 block(STRETCH_THREADS);
  PairState* states = work->states.data;
  T* out = work->out.data;
  switch (type) {
#define VEXDIST_LAUNCH_LONG(K)                                                     \
  case K: {                                                                        \
    launchStretches<T, K>(grid, block, data, rows, m, threads, states, p);         \
    constexpr auto join = joinKernel<T, K>;                                        \
    VEX_LAUNCH(join, dim3(1), dim3(TILE))(data, rows, m, threads, states, out, p); \
    break;                                                                         \
  }
    VEXDIST_LAUNCH_LONG(VEXDIST_EUCLIDEAN)
    VEXDIST_LAUNCH_LONG(VEXDIST_MAXIMUM)
    VEXDIST_LAUNCH_LONG(VEXDIST_MANHATTAN)
    VEXDIST_LAUNCH_LONG(VEXDIST_CANBERRA)
    VEXDIST_LAUNCH_LONG(VEXDIST_BINARY)
    VEXDIST_LAUNCH_LONG(VEXDIST_MINKOWSKI)
#undef VEXDIST_LAUNCH_LONG
    default:
      return;
  }
  __vexSafeCall(cudaDeviceSynchronize(), __FILE__, __LINE__);
  d.copy(work->out, 0, 0, pairs);
}

template void VEXDist<float>::findFewRows(vex::HVector<float>&);

}  // namespace vexdist
