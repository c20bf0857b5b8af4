// Batched packed Cholesky, by rows of U: every block holds 8/B matrices and
// the 32 B threads of a matrix share the columns of each row, one dot product
// each. The pivot of the next row is found by the thread that finishes the
// element just right of the diagonal, so that a row costs one block barrier.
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

constexpr unsigned COLUMNS = 8;  // thread columns per block (x)
constexpr unsigned LANES = 32;   // threads per matrix and lane group (y)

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

// Every thread of a block runs the same rows and barriers: threads without a
// column in a row, and slots past the last matrix, take part with nothing to
// do. Rows R .. D-1 are left alone: their columns R .. D-1 only receive
// U[j, r] = (A[j, r] - sum over t < j of U[t, j] U[t, r]) / U[j, j] of the
// rows above.
template <typename T, unsigned B>
__global__ void MultiCholeskyFactorKernel(T* mats) {
  constexpr unsigned SLOTS = COLUMNS / B;
  constexpr unsigned SHARERS = B * LANES;  // threads of one matrix
  // The pivot of row j in pivot[s][j % 2]: the row's threads read it while
  // the next one is written.
  __shared__ T pivot[SLOTS][2];
  const unsigned x = threadIdx.x, y = threadIdx.y;
  const unsigned s = x / B, lane = (x % B) * LANES + y;
  const unsigned D = (unsigned)vxq_multichol_D, R = (unsigned)vxq_multichol_R;
  const uint64_t N = vxq_multichol_N, D2 = vxq_multichol_D2;
  for (uint64_t first = (uint64_t)blockIdx.x * SLOTS; first < N; first += (uint64_t)gridDim.x * SLOTS) {
    const bool live = first + s < N;
    T* U = mats + (live ? first + s : first) * D2;
    if (live && lane == 0 && R > 0) pivot[s][0] = diagonal(U, 0);
    __syncthreads();
    for (unsigned j = 0; j < R; ++j) {
      if (live) {
        const T p = pivot[s][j % 2];
        const T* pivotColumn = U + j * (j + 1) / 2;
        for (unsigned r = j + 1 + lane; r < D; r += SHARERS) {
          T* column = U + r * (r + 1) / 2;
          column[j] = (column[j] - dot(pivotColumn, column, j)) / p;
          // Column j + 1 is now finished down to row j: its pivot.
          if (r == j + 1 && r < R) pivot[s][r % 2] = diagonal(column, r);
        }
      }
      __syncthreads();
    }
  }
}

template <typename T, unsigned B>
void launch(T* mats, unsigned grid) {
  constexpr auto kernel = MultiCholeskyFactorKernel<T, B>;
  VEX_LAUNCH(kernel, dim3(grid, 1, 1), dim3(COLUMNS, LANES, 1), 0)(mats);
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
  int blocks = 0;
  constexpr auto reference = MultiCholeskyFactorKernel<T, 1>;
  __vexSafeCall(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, reference, COLUMNS * LANES, 0,
                                                                       cudaOccupancyDefault),
                VEX_SRC_VXQCHOL, __LINE__);
  maxGrid = (uint64_t)vex::mpcount() * (uint64_t)blocks;
}

template <typename T>
void MultiCholesky<T>::find(vex::DeviceVector<T>& mats) {
  const unsigned zero = 0;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_fault, &zero, sizeof zero), VEX_SRC_VXQCHOL, __LINE__);
  const uint64_t N = mats.length() / D2;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_N, &N, sizeof N), VEX_SRC_VXQCHOL, __LINE__);
  if (N == 0) return;
  const uint64_t slots = 8 / B;
  const unsigned grid = (unsigned)std::min<uint64_t>(maxGrid, (N + slots - 1) / slots);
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
