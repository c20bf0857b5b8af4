// Element-wise device vector operations and their launch sizing.
#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexexcept.h"
#include "inc/vexlaunch.h"

#include <cuda_runtime.h>

#include <cmath>
#include <type_traits>

namespace vex {

unsigned gMAX_GRID_vecScalarKernel = 0;
unsigned gMAX_GRID_vecBinaryKernel = 0;
unsigned gMAX_GRID_vecAxpbyKernel = 0;
unsigned gMAX_GRID_vecNumerizeKernel = 0;

void resetDeviceCaches() {
  gMPCount = 0;
  gMAX_GRID_vecScalarKernel = 0;
  gMAX_GRID_vecBinaryKernel = 0;
  gMAX_GRID_vecAxpbyKernel = 0;
  gMAX_GRID_vecNumerizeKernel = 0;
}

namespace {

constexpr unsigned THREADS = 512;

// Every kernel walks the array with a grid-stride loop: no shared memory, no
// cooperation between threads.

template <typename T, int OP>
__device__ T scalarOp(T x, T a) {
  using std::exp;
  using std::sqrt;
  using std::tanh;
  if (OP == VEC_FILL) return a;
  if (OP == VEC_SHIFT) return x + a;
  if (OP == VEC_SCALE) return x * a;
  if (OP == VEC_SQRT) return sqrt(x + a);
  if (OP == VEC_EXP) return exp(x + a);
  // The logistic function through tanh saturates to 0 and 1 without
  // overflowing an exponential.
  return (tanh((x + a) * T(0.5)) + T(1)) * T(0.5);
}

template <typename T, int OP>
__global__ void vecScalarKernel(T* x, T a, unsigned long n) {
  gridStride(n, [&](unsigned long i) { x[i] = scalarOp<T, OP>(x[i], a); });
}

template <typename T, int OP>
__global__ void vecBinaryKernel(T* x, const T* y, unsigned long n) {
  gridStride(n, [&](unsigned long i) { x[i] = OP == VEC_ADD ? x[i] + y[i] : x[i] * y[i]; });
}

template <typename T>
__global__ void vecAxpbyKernel(T* first, T a, T* second, T b, unsigned long n) {
  using std::fma;
  gridStride(n, [&](unsigned long i) { first[i] = fma(second[i], a, first[i] * b); });
}

template <typename To, typename From>
__global__ void vecNumerizeKernel(To* dst, const From* src, unsigned int n) {
  gridStride(n, [&](unsigned int i) { dst[i] = static_cast<To>(src[i]); });
}

// The family's cap: one wave of its reference kernel on the current device.
template <typename Kernel>
unsigned familyCap(unsigned& cache, Kernel reference) {
  if (cache == 0) {
    int blocks = 0;
    __vexSafeCall(
        cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, reference, THREADS, 0, cudaOccupancyDefault),
        VEX_SRC_VEXDEV, 168);
    cache = mpcount() * static_cast<unsigned>(blocks);
  }
  return cache;
}

unsigned gridFor(unsigned cap, unsigned long n) {
  unsigned long blocks = (n + THREADS - 1) / THREADS;
  return blocks < cap ? static_cast<unsigned>(blocks) : cap;
}

}  // namespace

template <typename T, int OP>
void vecScalarOp(T* x, T a, unsigned long n) {
  if (n == 0) return;
  auto reference = vecScalarKernel<float, VEC_FILL>;
  unsigned grid = gridFor(familyCap(gMAX_GRID_vecScalarKernel, reference), n);
  auto kernel = vecScalarKernel<T, OP>;
  VEX_LAUNCH(kernel, grid, THREADS)(x, a, n);
}

template <typename T, int OP>
void vecBinaryOp(T* x, const T* y, unsigned long n) {
  if (n == 0) return;
  auto reference = vecBinaryKernel<float, VEC_ADD>;
  unsigned grid = gridFor(familyCap(gMAX_GRID_vecBinaryKernel, reference), n);
  auto kernel = vecBinaryKernel<T, OP>;
  VEX_LAUNCH(kernel, grid, THREADS)(x, y, n);
}

template <typename T>
void axpby(T* first, T a, T* second, T b, unsigned long n) {
  if (n == 0) return;
  auto reference = vecAxpbyKernel<float>;
  unsigned grid = gridFor(familyCap(gMAX_GRID_vecAxpbyKernel, reference), n);
  auto kernel = vecAxpbyKernel<T>;
  VEX_LAUNCH(kernel, grid, THREADS)(first, a, second, b, n);
}

// The conversion kernel counts in 32 bits; longer arrays go in slices short
// enough that no index of a slice can wrap.
constexpr unsigned long NUMERIZE_SLICE = 1ul << 30;

template <typename To, typename From>
void numerize(To* dst, const From* src, unsigned long n) {
  if constexpr (std::is_same<To, From>::value) {
    __vexSafeCall(cudaMemcpy(dst, src, n * sizeof(To), cudaMemcpyDeviceToDevice), VEX_SRC_VEXSTRUCTS, 646);
  } else {
    if (n == 0) return;
    auto reference = vecNumerizeKernel<float, unsigned char>;
    unsigned cap = familyCap(gMAX_GRID_vecNumerizeKernel, reference);
    auto kernel = vecNumerizeKernel<To, From>;
    for (unsigned long done = 0; done < n; done += NUMERIZE_SLICE) {
      unsigned long count = n - done < NUMERIZE_SLICE ? n - done : NUMERIZE_SLICE;
      VEX_LAUNCH(kernel, gridFor(cap, count), THREADS)(dst + done, src + done, static_cast<unsigned>(count));
    }
  }
}

#define VEX_SCALAR_OPS(T)                                                            \
  template void vecScalarOp<T, VEC_FILL>(T*, T, unsigned long);                      \
  template void vecScalarOp<T, VEC_SHIFT>(T*, T, unsigned long);                     \
  template void vecScalarOp<T, VEC_SCALE>(T*, T, unsigned long);                     \
  template void vecScalarOp<T, VEC_SQRT>(T*, T, unsigned long);                      \
  template void vecScalarOp<T, VEC_EXP>(T*, T, unsigned long);                       \
  template void vecScalarOp<T, VEC_LOGISTIC>(T*, T, unsigned long);                  \
  template void vecBinaryOp<T, VEC_ADD>(T*, const T*, unsigned long);                \
  template void vecBinaryOp<T, VEC_MULTIPLY>(T*, const T*, unsigned long);           \
  template void axpby<T>(T*, T, T*, T, unsigned long);                               \
  template void numerize<T, unsigned char>(T*, const unsigned char*, unsigned long); \
  template void numerize<T, unsigned int>(T*, const unsigned int*, unsigned long);   \
  template void numerize<T, float>(T*, const float*, unsigned long);                 \
  template void numerize<T, double>(T*, const double*, unsigned long);

VEX_SCALAR_OPS(float)
VEX_SCALAR_OPS(double)
#undef VEX_SCALAR_OPS

}  // namespace vex
