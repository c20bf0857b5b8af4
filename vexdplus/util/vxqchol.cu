// Batched packed Cholesky, two rows of U at a time: a block of 32 B threads
// factorises one matrix at a time, its threads sharing the columns right of
// the two rows in runs of adjacent columns; one pass over a column's
// finished part forms both of its dot products. The thread with the first
// run finishes the two diagonal elements and the element between them of
// the next two rows, so that two rows cost one block barrier and one read
// of the finished part of the matrix. A block works on one matrix so that
// on a processor, where the block's threads take turns on one core, the
// matrix it sweeps stays in that core's cache.
#include "inc/vxqchol.h"

#include <algorithm>
#include <cmath>

#include "inc/vexdev.h"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#define VEX_SRC_VXQCHOL "vexdplus/util/vxqchol.cu"

__constant__ uint64_t vxq_multichol_N;
__constant__ uint64_t vxq_multichol_D;
__constant__ uint64_t vxq_multichol_D2;
__constant__ uint64_t vxq_multichol_R;
__device__ unsigned int vxq_multichol_fault;

namespace vxq_multichol {

namespace {

constexpr unsigned LANES = 32;  // threads per lane group (y); a block has B groups (x)

// sum of a[t] b[t] over t < n in sixteen interleaved chains of fused
// multiply-adds: one chain waits for every sum before the next, sixteen keep
// the multiply-add units busy, and on a processor each group of eight forms
// a vector.
template <typename T>
__device__ __forceinline__ T dot(const T* a, const T* b, size_t n) {
  T s[8] = {0, 0, 0, 0, 0, 0, 0, 0}, h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    for (int i = 0; i < 8; ++i) s[i] = fma(a[t + i], b[t + i], s[i]);
    for (int i = 0; i < 8; ++i) h[i] = fma(a[t + 8 + i], b[t + 8 + i], h[i]);
  }
  for (; t + 8 <= n; t += 8)
    for (int i = 0; i < 8; ++i) s[i] = fma(a[t + i], b[t + i], s[i]);
  for (; t < n; ++t) s[0] = fma(a[t], b[t], s[0]);
  for (int i = 0; i < 8; ++i) s[i] += h[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The two sums of a[t] b[t] and c[t] b[t] over t < n, in one pass over b
// (eight chains each).
template <typename T>
__device__ __forceinline__ void dot2(const T* a, const T* c, const T* b, size_t n, T& ab, T& cb) {
  T s[8] = {0, 0, 0, 0, 0, 0, 0, 0}, h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    for (int i = 0; i < 8; ++i) s[i] = fma(a[t + i], b[t + i], s[i]);
    for (int i = 0; i < 8; ++i) h[i] = fma(c[t + i], b[t + i], h[i]);
  }
  for (; t < n; ++t) {
    s[0] = fma(a[t], b[t], s[0]);
    h[0] = fma(c[t], b[t], h[0]);
  }
  ab = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  cb = ((h[0] + h[1]) + (h[2] + h[3])) + ((h[4] + h[5]) + (h[6] + h[7]));
}

__device__ __forceinline__ unsigned packedColumn(unsigned c) { return c * (c + 1) / 2; }

// U[r, r] = sqrt(a), a = A[r, r] less the squares of the column above it;
// a pivot that is not positive and finite raises the fault flag (the factor
// would hold NaN or infinities from here on).
template <typename T>
__device__ __forceinline__ T diagonal(T* column, unsigned r) {
  const T a = column[r] - dot(column, column, r);
  if (!(a > 0 && a < T(INFINITY))) atomicOr(&vxq_multichol_fault, 1u);
  column[r] = sqrt(a);
  return column[r];
}

// What the rows j = n and n + 1 (below R) need before their pass, once the
// columns n and n + 1 are finished down to row n - 1: U[n, n], U[n, n + 1]
// and U[n + 1, n + 1], the pivots into pivot[row % 4].
template <typename T>
__device__ __forceinline__ void nextPivots(T* U, unsigned n, unsigned R, T* pivot) {
  if (n >= R) return;
  T* first = U + packedColumn(n);
  const T p = diagonal(first, n);
  pivot[n % 4] = p;
  if (n + 1 >= R) return;
  T* second = U + packedColumn(n + 1);
  second[n] = (second[n] - dot(first, second, n)) / p;
  pivot[(n + 1) % 4] = diagonal(second, n + 1);
}

// Every thread of a block runs the same steps and barriers: threads without
// a column in a step take part with nothing to do. Rows R .. D-1 are left
// alone: their columns R .. D-1 only receive U[j, r] = (A[j, r] - sum over
// t < j of U[t, j] U[t, r]) / U[j, j] of the rows above.
template <typename T, unsigned B>
__global__ void MultiCholeskyFactorKernel(T* mats) {
  constexpr unsigned SHARERS = B * LANES;  // threads of one matrix
  // The pivot of row j in pivot[j % 4]: a step's threads read the two of its
  // rows while the next two are written.
  __shared__ T pivot[4];
  const unsigned lane = threadIdx.y * B + threadIdx.x;
  const unsigned D = (unsigned)vxq_multichol_D, R = (unsigned)vxq_multichol_R;
  const uint64_t N = vxq_multichol_N, D2 = vxq_multichol_D2;
  for (uint64_t q = blockIdx.x; q < N; q += gridDim.x) {
    T* U = mats + q * D2;
    if (lane == 0) nextPivots(U, 0, R, pivot);
    __syncthreads();
    for (unsigned j = 0; j < R; j += 2) {
      const bool two = j + 1 < R;  // rows j and j + 1, or row j alone
      const unsigned next = two ? j + 2 : j + 1;
      const T* rowJ = U + packedColumn(j);
      const T* rowJ1 = U + packedColumn(j + 1);  // read only when two
      const T pj = pivot[j % 4], pj1 = two ? pivot[(j + 1) % 4] : T(1);
      // Runs of at least two columns: the first thread's run holds the
      // columns that its nextPivots finishes.
      unsigned run = (D - next + SHARERS - 1) / SHARERS;
      run = run < 2 ? 2 : run;
      const unsigned first = next + lane * run < D ? next + lane * run : D;
      const unsigned end = first + run < D ? first + run : D;
      for (unsigned r = first; r < end; ++r) {
        T* column = U + packedColumn(r);
        if (two) {
          T a, b;
          dot2(rowJ, rowJ1, column, j, a, b);
          const T u = (column[j] - a) / pj;
          column[j] = u;
          column[j + 1] = (column[j + 1] - fma(rowJ1[j], u, b)) / pj1;
        } else {
          column[j] = (column[j] - dot(rowJ, column, j)) / pj;
        }
      }
      if (lane == 0) nextPivots(U, next, R, pivot);
      __syncthreads();
    }
  }
}

template <typename T, unsigned B>
void launch(T* mats, unsigned grid) {
  constexpr auto kernel = MultiCholeskyFactorKernel<T, B>;
  VEX_LAUNCH(kernel, dim3(grid, 1, 1), dim3(B, LANES, 1), 0)(mats);
}

// Blocks of the instance for B that fit on one multiprocessor at once.
template <typename T, unsigned B>
int residentBlocks() {
  int blocks = 0;
  constexpr auto kernel = MultiCholeskyFactorKernel<T, B>;
  __vexSafeCall(
      cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, B * LANES, 0, cudaOccupancyDefault),
      VEX_SRC_VXQCHOL, __LINE__);
  return blocks;
}

}  // namespace

template <typename T>
MultiCholesky<T>::MultiCholesky(size_t order, size_t rows) : D(order), D2(order * (order + 1) / 2), R(rows) {
  if (order == 0 || order > MAX_ORDER) vex::fault("Invalid matrix order %zu for the batched Cholesky", order);
  if (rows > order) vex::fault("Invalid row count %zu for the batched Cholesky of order %zu", rows, order);
  B = D <= 256 ? 1 : D <= 512 ? 2 : D <= 1024 ? 4 : 8;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_D, &D, sizeof D), VEX_SRC_VXQCHOL, __LINE__);
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_D2, &D2, sizeof D2), VEX_SRC_VXQCHOL, __LINE__);
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_R, &R, sizeof R), VEX_SRC_VXQCHOL, __LINE__);
  const int blocks = B == 1   ? residentBlocks<T, 1>()
                     : B == 2 ? residentBlocks<T, 2>()
                     : B == 4 ? residentBlocks<T, 4>()
                              : residentBlocks<T, 8>();
  maxGrid = (uint64_t)vex::mpcount() * (uint64_t)blocks;
}

template <typename T>
void MultiCholesky<T>::find(vex::DeviceVector<T>& mats) {
  const unsigned zero = 0;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_fault, &zero, sizeof zero), VEX_SRC_VXQCHOL, __LINE__);
  const uint64_t N = mats.length() / D2;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_N, &N, sizeof N), VEX_SRC_VXQCHOL, __LINE__);
  if (N == 0) return;
  const unsigned grid = (unsigned)std::min<uint64_t>(maxGrid, N);
  switch (B) {
    case 1:
      launch<T, 1>(mats.data, grid);
      break;
    case 2:
      launch<T, 2>(mats.data, grid);
      break;
    case 4:
      launch<T, 4>(mats.data, grid);
      break;
    default:
      launch<T, 8>(mats.data, grid);
      break;
  }
  __vexSafeCall(cudaGetLastError(), VEX_SRC_VXQCHOL, __LINE__);
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VXQCHOL, __LINE__);
  unsigned fault = 0;
  __vexSafeCall(cudaMemcpyFromSymbol(&fault, vxq_multichol_fault, sizeof fault), VEX_SRC_VXQCHOL, __LINE__);
  if (fault != 0) vex::fault("The matrices are not positive definite.");
}

template class MultiCholesky<double>;

}  // namespace vxq_multichol
