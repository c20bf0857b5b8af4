// Distances between a few long rows. At most FEW_ROWS observations make few
// pairs, which the square of one thread of the tile kernel would compute on
// one worker, one component after another. Here the components are split
// into stretches of whole runs, one per thread, on every worker; a second
// kernel joins each pair's states in the order of the stretches and finishes
// the distances. Runs of FLUSH components join double totals, as in the tile
// kernel, so the sums keep its accuracy. The rows are read where they lie
// when the device reads host memory, from a device copy otherwise: no array
// holds them, so rows of any length are read alike.
#include <algorithm>
#include <memory>

#include "inc/vexdev.h"
#include "inc/vexlaunch.h"
#include "vexext/vexdist.h"
#include "vexext/vexdistmetric.cuh"

namespace vexdist {

namespace {

static_assert(FEW_ROWS <= TILE, "the join holds the pairs of a first observation in TILE lanes");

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

// Lanes of a pair's run sums: on the host backend, a chunk's components
// side by side in vector lanes; a GPU thread is one lane, and its registers
// hold the sums of every pair.
#if defined(__CUDACC__)
constexpr unsigned LANES = 1;
#else
constexpr unsigned LANES = CHUNK;
#endif

// Adds a chunk's components of ROWS observations (v[r][s]: component s of
// observation r) to the run sums of their pairs, component s in lane
// s % LANES. A chunk whose values are all finite takes the bare steps, and
// `bare` counts its components for every pair at once.
template <typename T, VEXDIST_TYPE K, unsigned ROWS, unsigned PAIRS = ROWS*(ROWS - 1) / 2>
__device__ __forceinline__ void addChunk(const T (&v)[ROWS][CHUNK], T p, T (&run)[PAIRS][LANES],
                                         unsigned (&count)[PAIRS][LANES], unsigned (&usable)[PAIRS][LANES],
                                         unsigned& bare) {
  bool finite = false;
  if constexpr (hasBareStep<K>) {
    // v - v is +0 for a finite v and NaN otherwise.
    T probe[CHUNK] = {};
    VEXDIST_UNROLL
    for (unsigned r = 0; r < ROWS; ++r)
      for (unsigned s = 0; s < CHUNK; ++s) probe[s] += v[r][s] - v[r][s];
    finite = noLaneIsNaN(probe);
  }
  if (finite) {
    VEXDIST_UNROLL
    for (unsigned r = 0; r + 1 < ROWS; ++r) {
      VEXDIST_UNROLL
      for (unsigned c = r + 1; c < ROWS; ++c) {
        const unsigned pair = pairIndex(r, c, ROWS);
        for (unsigned s = 0; s < CHUNK; ++s) bareStep<T, K>(v[r][s], v[c][s], run[pair][s % LANES]);
      }
    }
    bare += CHUNK;
  } else {
    VEXDIST_UNROLL
    for (unsigned r = 0; r + 1 < ROWS; ++r) {
      VEXDIST_UNROLL
      for (unsigned c = r + 1; c < ROWS; ++c) {
        const unsigned pair = pairIndex(r, c, ROWS);
        for (unsigned s = 0; s < CHUNK; ++s)
          accumulate<T, K>(v[r][s], v[c][s], p, run[pair][s % LANES], count[pair][s % LANES], usable[pair][s % LANES]);
      }
    }
  }
}

// Thread t of `threads` takes its stretch of the pairs of ROWS observations
// and writes their states at states[t * pairs + pairIndex]. Each pair,
// unrolled, takes a chunk's components as its lanes, so that no lane
// computes what is no pair. A lane adds its components of a run in single
// precision; the lanes' sums join the pair's double total at the run's end.
template <typename T, VEXDIST_TYPE K, unsigned ROWS>
__global__ void stretchKernel(const T* x, unsigned long long m, unsigned long long threads, PairState* states, T p) {
  constexpr unsigned PAIRS = ROWS * (ROWS - 1) / 2;
  const unsigned long long t = blockIdx.x * static_cast<unsigned long long>(blockDim.x) + threadIdx.x;
  if (t >= threads) return;
  const Stretch stretch = stretchOf(t, threads, m);
  double total[PAIRS] = {};
  unsigned count[PAIRS][LANES] = {}, usable[PAIRS][LANES] = {};
  unsigned bare = 0;
  for (unsigned long long k0 = stretch.begin; k0 < stretch.end; k0 += FLUSH) {
    const unsigned long long kEnd = k0 + FLUSH < stretch.end ? k0 + FLUSH : stretch.end;
    T run[PAIRS][LANES] = {};
    for (unsigned long long k = k0; k < kEnd; k += CHUNK) {
      T v[ROWS][CHUNK];
      if (k + CHUNK <= kEnd) {
        VEXDIST_UNROLL
        for (unsigned s = 0; s < CHUNK; ++s)
          for (unsigned r = 0; r < ROWS; ++r) v[r][s] = x[(k + s) * ROWS + r];
      } else {
        // A chunk cut short at the end of the matrix: NaN beyond it, a
        // component that every metric skips.
        const unsigned steps = unsigned(kEnd - k);
        for (unsigned s = 0; s < CHUNK; ++s)
          for (unsigned r = 0; r < ROWS; ++r) v[r][s] = s < steps ? x[(k + s) * ROWS + r] : T(NAN);
      }
      addChunk<T, K, ROWS>(v, p, run, count, usable, bare);
    }
    for (unsigned pair = 0; pair < PAIRS; ++pair)
      for (unsigned s = 0; s < LANES; ++s) {
        if constexpr (hasSum<K>)
          total[pair] += run[pair][s];
        else
          total[pair] = run[pair][s] > total[pair] ? run[pair][s] : total[pair];
      }
  }
  for (unsigned pair = 0; pair < PAIRS; ++pair) {
    PairState state{total[pair], bare, 0};
    for (unsigned s = 0; s < LANES; ++s) {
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
// FEW_ROWS): the kernel for that count of rows (ROWS counts up to it). Each
// kernel is launched by a constant name, so the host backend can inline it
// into its loop over the threads of a block.
template <typename T, VEXDIST_TYPE K, unsigned ROWS = 2>
void launchStretches(dim3 grid, dim3 block, const T* x, unsigned rows, unsigned long long m, unsigned long long threads,
                     PairState* states, T p) {
  if (rows == ROWS) {
    constexpr auto kernel = stretchKernel<T, K, ROWS>;
    VEX_LAUNCH(kernel, grid, block)(x, m, threads, states, p);
  } else if constexpr (ROWS < FEW_ROWS) {
    launchStretches<T, K, ROWS + 1>(grid, block, x, rows, m, threads, states, p);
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
