// Batched packed Cholesky, by rows of U: every block holds 8/B matrices and
// the 32 B threads of a matrix share the columns of each row, one dot product
// each, so that a row costs two block barriers whatever the order.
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
__device__ unsigned int vxq_multichol_fault;

namespace vxq_multichol {

namespace {

constexpr unsigned COLUMNS = 8;  // thread columns per block (x)
constexpr unsigned LANES = 32;   // threads per dot product (y)

// Every thread of a block runs the same rows and barriers: threads without a
// column in a row, and slots past the last matrix, take part with nothing to
// do.
template <typename T, unsigned B>
__global__ void MultiCholeskyFactorKernel(T* mats) {
  constexpr unsigned SLOTS = COLUMNS / B;
  constexpr unsigned SHARERS = B * LANES;  // threads of one matrix
  __shared__ T pivot[SLOTS];
  const unsigned x = threadIdx.x, y = threadIdx.y;
  const unsigned s = x / B, lane = (x % B) * LANES + y;
  const unsigned D = (unsigned)vxq_multichol_D;
  const uint64_t N = vxq_multichol_N, D2 = vxq_multichol_D2;
  for (uint64_t first = (uint64_t)blockIdx.x * SLOTS; first < N; first += (uint64_t)gridDim.x * SLOTS) {
    const bool live = first + s < N;
    T* U = mats + (live ? first + s : first) * D2;
    for (unsigned j = 0; j < D; ++j) {
      const T* pivotColumn = U + j * (j + 1) / 2;
      // U[j, r] = A[j, r] - sum over the finished rows t < j of U[t, j] U[t, r].
      if (live) {
        for (unsigned r = j + lane; r < D; r += SHARERS) {
          T* column = U + r * (r + 1) / 2;
          T a = column[j];
          for (unsigned t = 0; t < j; ++t) a = fma(-pivotColumn[t], column[t], a);
          if (r == j) {
            // A NaN or infinite pivot fails as well: the factor would hold
            // NaN or infinities from here on.
            if (!(a > 0 && a < T(INFINITY))) atomicOr(&vxq_multichol_fault, 1u);
            a = sqrt(a);
            pivot[s] = a;
          }
          column[j] = a;
        }
      }
      __syncthreads();
      if (live)
        for (unsigned r = j + 1 + lane; r < D; r += SHARERS) U[j + r * (r + 1) / 2] /= pivot[s];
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
MultiCholesky<T>::MultiCholesky(size_t order) : D(order), D2(order * (order + 1) / 2) {
  if (order == 0 || order > MAX_ORDER) vex::fault("Invalid matrix order %zu for the batched Cholesky", order);
  B = D <= 256 ? 1 : D <= 512 ? 2 : D <= 1024 ? 4 : 8;
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_D, &D, sizeof D), VEX_SRC_VXQCHOL, __LINE__);
  __vexSafeCall(cudaMemcpyToSymbol(vxq_multichol_D2, &D2, sizeof D2), VEX_SRC_VXQCHOL, __LINE__);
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
