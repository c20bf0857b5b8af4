// Device helpers shared by the kernels of every module: the grid-stride loop,
// the halving block reduction, integer powers, double reads through int2
// textures and the kernel functions of the kernel methods.
#pragma once

#include <cuda_runtime.h>

namespace vex {

// Calls body(i) for every i < n that this thread owns in a grid-stride
// schedule: blockIdx.x * blockDim.x + threadIdx.x, then a whole grid apart.
template <typename I, typename F>
__device__ __forceinline__ void gridStride(I n, F body) {
  const I stride = (I)blockDim.x * (I)gridDim.x;
  for (I i = (I)blockIdx.x * (I)blockDim.x + (I)threadIdx.x; i < n; i += stride) body(i);
}

// Lanes: the LANES threads of a block whose code between barriers is the
// same for every thread. On a GPU a lane is a thread and laneThreads is
// LANES; on the host backend, where the threads of a block run one after
// another anyway, the block is launched with one thread that runs the lanes
// as a loop between barriers, so no thread is ever suspended at one. A lane
// keeps nothing across a barrier except in shared memory; the lead lane
// (thread 0) runs the one-thread parts. The loop of forEachLane is also
// written out as for (lane = laneFirst(); lane < laneEnd<LANES>(); ++lane),
// for a body too large for the compiler to inline as a lambda, which would
// cost the host backend a call per lane.
#if defined(__CUDACC__)
template <unsigned int LANES>
constexpr unsigned int laneThreads = LANES;

template <unsigned int LANES, typename F>
__device__ __forceinline__ void forEachLane(F body) {
  body(threadIdx.x);
}

__device__ __forceinline__ void laneBarrier() { __syncthreads(); }

template <unsigned int LANES>
__device__ __forceinline__ unsigned int laneEnd() {
  return threadIdx.x + 1;
}

__device__ __forceinline__ unsigned int laneFirst() { return threadIdx.x; }
#else
template <unsigned int LANES>
constexpr unsigned int laneThreads = 1;

template <unsigned int LANES, typename F>
__device__ __forceinline__ void forEachLane(F body) {
  for (unsigned int lane = 0; lane < LANES; ++lane) body(lane);
}

__device__ __forceinline__ void laneBarrier() {}

template <unsigned int LANES>
__device__ __forceinline__ unsigned int laneEnd() {
  return LANES;
}

__device__ __forceinline__ unsigned int laneFirst() { return 0; }
#endif

__device__ __forceinline__ bool leadLane() { return threadIdx.x == 0; }

#if !defined(__CUDACC__)
// The block's runs of up to LANES consecutive indexes below n, as
// run(base, stop) for base <= i < stop.
template <unsigned int LANES, typename I, typename F>
__device__ __forceinline__ void forEachRun(I n, F run) {
  const I step = (I)LANES * (I)gridDim.x;
  for (I base = (I)blockIdx.x * LANES; base < n; base += step) run(base, n - base < (I)LANES ? n : base + (I)LANES);
}

// The runs of forEachRun over elements that form rows
// of rowLength (rowLength > 0 when n > 0), cut where a row ends:
// stretch(row, begin, end) for the elements [begin, end) of one row.
template <unsigned int LANES, typename I, typename F>
__device__ __forceinline__ void forEachRowStretch(I n, I rowLength, F stretch) {
  forEachRun<LANES>(n, [&](I base, I stop) {
    for (I i = base; i < stop;) {
      const I row = i / rowLength, rowEnd = (row + 1) * rowLength;
      const I end = rowEnd < stop ? rowEnd : stop;
      stretch(row, i, end);
      i = end;
    }
  });
}
#endif

// gridStride for an element-wise kernel launched with laneThreads<LANES>
// threads per block: body(i) for every i < n in the schedule of LANES lanes
// per block. On the host backend the block's one thread walks each run of
// LANES consecutive elements before the grid-wide jump, so memory is read in
// order and the inner loop vectorises.
template <unsigned int LANES, typename I, typename F>
__device__ __forceinline__ void gridStrideLanes(I n, F body) {
#if defined(__CUDACC__)
  gridStride(n, body);
#else
  // The index itself counts up to a bound, so it provably never wraps.
  forEachRun<LANES>(n, [&](I base, I stop) {
    for (I i = base; i < stop; ++i) body(i);
  });
#endif
}

// Unrolls the loop that follows, whose trip count is a constant. Without
// it the host compiler keeps a small array of running sums in memory, and
// each add waits for the store of the one before (the decision values of a
// 50-class model took half as long again).
#if defined(__CUDACC__)
#define VEX_UNROLL _Pragma("unroll")
#else
#define VEX_UNROLL _Pragma("GCC unroll 16")
#endif

// gridStrideLanes over elements that form rows of rowLength (rowLength > 0
// when n > 0): body(i, i / rowLength). On the host backend the row is found
// once per stretch of a run within one row, so the inner loop varies i alone
// and vectorises. Its iterations are threads of one launch, which a correct
// kernel never orders, so they carry no dependence (ivdep): the compiler
// need not prove that the rows a body reads and writes at run-time offsets
// are apart.
template <unsigned int LANES, typename I, typename F>
__device__ __forceinline__ void gridStrideLanesByRow(I n, I rowLength, F body) {
#if defined(__CUDACC__)
  gridStride(n, [&](I i) { body(i, i / rowLength); });
#else
  forEachRowStretch<LANES>(n, rowLength, [&](I row, I begin, I end) {
#pragma GCC ivdep
    for (I j = begin; j < end; ++j) body(j, row);
  });
#endif
}

// Halving-tree reduction of the block's THREADS records in shared memory
// into records[0]: at each level thread t < half folds record t + half into
// record t. Every thread of the block calls it; barriers come before each
// level and after the last, so records[0] is visible to all on return.
template <unsigned int THREADS, typename R, typename Fold>
__device__ __forceinline__ void blockReduce(R* records, Fold fold) {
  for (unsigned int half = THREADS / 2; half > 0; half >>= 1) {
    __syncthreads();
    if (threadIdx.x < half) fold(records[threadIdx.x], records[threadIdx.x + half]);
  }
  __syncthreads();
}

template <unsigned int THREADS, typename T>
__device__ __forceinline__ void blockSum(T* sums) {
  blockReduce<THREADS>(sums, [](T& a, const T& b) { a += b; });
}

// blockReduce for a kernel that runs as lanes: the same tree, level by
// level, each level one pass over the lanes; called by every thread.
template <unsigned int LANES, typename R, typename Fold>
__device__ __forceinline__ void laneReduce(R* records, Fold fold) {
  for (unsigned int half = LANES / 2; half > 0; half >>= 1) {
    laneBarrier();
    forEachLane<LANES>([&](unsigned int lane) {
      if (lane < half) fold(records[lane], records[lane + half]);
    });
  }
  laneBarrier();
}

template <unsigned int LANES, typename T>
__device__ __forceinline__ void laneSum(T* sums) {
  laneReduce<LANES>(sums, [](T& a, const T& b) { a += b; });
}

// Lanes of a block to run for a reduction in which lane l meets an item only
// when l < items, and a lane without one holds the fold's identity (a sum
// started at +0): on the host backend the lanes from items on are left out,
// up to the next power of two, so that the tree keeps its shape and skips
// only folds with an identity, which change nothing; a small pass then costs
// its items, not LANES. A GPU runs every lane.
template <unsigned int LANES>
__device__ __forceinline__ unsigned int lanesFor(unsigned long items) {
#if defined(__CUDACC__)
  return LANES;
#else
  unsigned int width = 1;
  while (width < LANES && width < items) width <<= 1;
  return width;
#endif
}

// forEachLane and laneReduce over the first width lanes (from lanesFor).
template <unsigned int LANES, typename F>
__device__ __forceinline__ void forEachLaneOf(unsigned int width, F body) {
#if defined(__CUDACC__)
  body(threadIdx.x);
#else
  for (unsigned int lane = 0; lane < width; ++lane) body(lane);
#endif
}

template <unsigned int LANES, typename R, typename Fold>
__device__ __forceinline__ void laneReduceOf(R* records, unsigned int width, Fold fold) {
#if defined(__CUDACC__)
  laneReduce<LANES>(records, fold);
#else
  for (unsigned int half = width / 2; half > 0; half >>= 1) {
    for (unsigned int lane = 0; lane < half; ++lane) fold(records[lane], records[lane + half]);
  }
#endif
}

// x^d by squaring over the bits of d, lowest bit first; 1 when d is 0. Unlike
// pow, a negative base keeps its sign for odd d.
template <typename T>
__device__ __forceinline__ T intPower(T x, unsigned int d) {
  T result = 1;
  while (d != 0) {
    if (d & 1u) result *= x;
    x *= x;
    d >>= 1;
  }
  return result;
}

// Element i of a texture of doubles stored as int2 words, low word first:
// the double comes back bit for bit.
__device__ __forceinline__ double fetchDouble(cudaTextureObject_t texture, int i) {
  const int2 w = tex1Dfetch<int2>(texture, i);
  return __hiloint2double(w.y, w.x);
}

// Squared distance of two points from their squared norms and inner product
// d. For nearly equal points it may round below 0: its magnitude is within
// the same rounding of the true distance and never below 0 (one
// instruction, where a test for below 0 took four per kernel value; a NaN
// stays NaN).
template <typename T>
__device__ __forceinline__ T squaredDistance(T d, T normA, T normB) {
  return fabs(normA + normB - 2 * d);
}

// Kernel functions by code (the SVM engine's kernel codes have these values).
enum KERNEL_FUNCTION : int { KERNEL_LINEAR = 0, KERNEL_POLYNOMIAL = 1, KERNEL_RADIAL = 2, KERNEL_SIGMOID = 3 };

// Kernel function K of two samples from their inner product d and, for the
// radial kernel, their squared norms. gamma is taken as stored: negated for
// the radial kernel, so that exp needs no extra sign change.
template <int K, typename T>
__device__ __forceinline__ T kernelValue(T d, T normA, T normB, T gamma, T coef0, unsigned int degree) {
  if (K == KERNEL_POLYNOMIAL) return intPower<T>(gamma * d + coef0, degree);
  if (K == KERNEL_RADIAL) {
    // exp is 0 below about -745.13. The host library reports such an
    // underflow at many times the cost of a plain call, and unscaled data
    // put most pairs of rows there.
    const T z = gamma * squaredDistance(d, normA, normB);
    return z < T(-746) ? T(0) : exp(z);
  }
  if (K == KERNEL_SIGMOID) return tanh(gamma * d + coef0);
  return d;
}

}  // namespace vex
