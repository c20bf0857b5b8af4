// Device kernels of prediction: kernel values times coefficients summed per
// block, the per-sample reduction, and the feature re-layout of a batch.
#include "vexsvm/rspredictor.h"

#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexsvm {

namespace {

constexpr unsigned int PREDICT_THREADS = 128;

}  // namespace

template <typename T, int K>
__global__ void decisionValueKernel(T* partials, const T* sampleNorms, const T* coefficients,
                                    const T* svNorms, unsigned long svCount, const T* products,
                                    unsigned long pitch, T gamma, T coef0, unsigned int degree) {
  __shared__ T sums[PREDICT_THREADS];
  const unsigned int y = blockIdx.y;
  const T* row = products + y * pitch;
  T sum = 0;
  for (unsigned long s = blockIdx.x * PREDICT_THREADS + threadIdx.x; s < svCount;
       s += (unsigned long)gridDim.x * PREDICT_THREADS) {
    const T k = vex::kernelValue<K, T>(row[s], K == vex::KERNEL_RADIAL ? sampleNorms[y] : T(0),
                                       K == vex::KERNEL_RADIAL ? svNorms[s] : T(0), gamma, coef0, degree);
    sum += coefficients[s] * k;
  }
  sums[threadIdx.x] = sum;
  vex::blockSum<PREDICT_THREADS>(sums);
  if (threadIdx.x == 0) partials[y * gridDim.x + blockIdx.x] = sums[0];
}

template <typename T>
__global__ void decisionReductionKernel(T* values, const T* partials, T rho, unsigned int blocksX) {
  __shared__ T sums[PREDICT_THREADS];
  const unsigned int y = blockIdx.x;
  T sum = 0;
  for (unsigned int t = threadIdx.x; t < blocksX; t += PREDICT_THREADS) sum += partials[y * blocksX + t];
  sums[threadIdx.x] = sum;
  vex::blockSum<PREDICT_THREADS>(sums);
  if (threadIdx.x == 0) values[y] = sums[0] - rho;
}

template <typename T>
__global__ void alignFeaturesKernel(T* dst, const T* src, unsigned long rows, unsigned long from,
                                    unsigned long to) {
  vex::gridStride(rows * to, [&](unsigned long e) {
    const unsigned long r = e / to;
    const unsigned long j = e % to;
    dst[e] = j < from ? src[r * from + j] : T(0);
  });
}

namespace predict {

namespace {
void synchronize(int line) { __vexSafeCall(cudaDeviceSynchronize(), "vexdplus/vexsvm/rspredictor.cu", line); }
}  // namespace

template <typename T>
void decisionValues(int kernel, unsigned int blocksX, unsigned int rows, T* partials,
                    const T* sampleNorms, const T* coefficients, const T* svNorms,
                    unsigned long svCount, const T* products, unsigned long pitch, T gamma,
                    T coef0, T degree) {
  if (blocksX == 0 || rows == 0) return;
  const dim3 grid(blocksX, rows);
  const unsigned int e = (unsigned int)degree;
  switch (kernel) {
  case 0: {
    auto k = decisionValueKernel<T, 0>;
    VEX_LAUNCH(k, grid, PREDICT_THREADS)(partials, sampleNorms, coefficients, svNorms, svCount, products, pitch, gamma, coef0, e);
    break;
  }
  case 1: {
    auto k = decisionValueKernel<T, 1>;
    VEX_LAUNCH(k, grid, PREDICT_THREADS)(partials, sampleNorms, coefficients, svNorms, svCount, products, pitch, gamma, coef0, e);
    break;
  }
  case 2: {
    auto k = decisionValueKernel<T, 2>;
    VEX_LAUNCH(k, grid, PREDICT_THREADS)(partials, sampleNorms, coefficients, svNorms, svCount, products, pitch, gamma, coef0, e);
    break;
  }
  default: {
    auto k = decisionValueKernel<T, 3>;
    VEX_LAUNCH(k, grid, PREDICT_THREADS)(partials, sampleNorms, coefficients, svNorms, svCount, products, pitch, gamma, coef0, e);
    break;
  }
  }
  __vexSafeCall(cudaGetLastError(), "vexdplus/vexsvm/rspredictor.cu", __LINE__);
  synchronize(385);
}

template <typename T>
void reduceDecisions(unsigned int rows, T* values, const T* partials, T rho, unsigned int blocksX) {
  if (rows == 0) return;
  auto k = decisionReductionKernel<T>;
  VEX_LAUNCH(k, rows, PREDICT_THREADS)(values, partials, rho, blocksX);
  __vexSafeCall(cudaGetLastError(), "vexdplus/vexsvm/rspredictor.cu", __LINE__);
  synchronize(389);
}

template <typename T>
void alignFeatures(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to) {
  const unsigned long total = rows * to;
  if (total == 0) return;
  unsigned long blocks = (total + PREDICT_THREADS - 1) / PREDICT_THREADS;
  if (blocks > 1024) blocks = 1024;
  auto k = alignFeaturesKernel<T>;
  VEX_LAUNCH(k, (unsigned int)blocks, PREDICT_THREADS)(dst, src, rows, from, to);
  __vexSafeCall(cudaGetLastError(), "vexdplus/vexsvm/rspredictor.cu", __LINE__);
  synchronize(__LINE__);
}

template void decisionValues<double>(int, unsigned int, unsigned int, double*, const double*,
                                     const double*, const double*, unsigned long, const double*,
                                     unsigned long, double, double, double);
template void reduceDecisions<double>(unsigned int, double*, const double*, double, unsigned int);
template void alignFeatures<double>(double*, const double*, unsigned long, unsigned long, unsigned long);

}  // namespace predict
}  // namespace vexsvm
