// Device kernels of prediction: the kernel values of a batch, the decision
// values of every function from them, and the feature re-layout of a batch.
// They are element-wise and run as lanes (vex::laneThreads), so that a small
// batch costs the host backend a loop over its elements, not a call per
// thread of the block.
#include "vexsvm/rspredictor.h"

#include <algorithm>

#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexsvm {

namespace {

constexpr unsigned int PREDICT_THREADS = 128;
constexpr unsigned long KERNEL_ITEMS = 4 * PREDICT_THREADS;  // kernel values per block, at least
constexpr unsigned int DECISION_THREADS = 32;
const char* const SOURCE = "vexdplus/vexsvm/rspredictor.cu";

}  // namespace

// Row y of the products: inner products with every support vector, become
// kernel values in place.
template <typename T, int K>
__global__ void kernelValueKernel(T* products, unsigned long pitch, unsigned long svCount, const T* sampleNorms,
                                  const T* svNorms, T gamma, T coef0, unsigned int degree) {
  const unsigned int y = blockIdx.y;
  T* row = products + y * pitch;
  const T normY = K == vex::KERNEL_RADIAL ? sampleNorms[y] : T(0);
  vex::gridStrideLanes<PREDICT_THREADS>(svCount, [&](unsigned long s) {
    row[s] = vex::kernelValue<K, T>(row[s], normY, K == vex::KERNEL_RADIAL ? svNorms[s] : T(0), gamma, coef0, degree);
  });
}

// One thread per (row, function), functions of a row on neighbouring
// threads, so that the row's kernel values stay in cache across them. Each
// sum runs over the function's vectors in order.
template <typename T>
__global__ void decisionValueKernel(T* values, const T* kernelValues, unsigned long pitch, unsigned int rows,
                                    unsigned long functions, const DecisionSpan* spans, const T* coefficients,
                                    const T* rhos) {
  vex::gridStrideLanes<DECISION_THREADS>((unsigned long)rows * functions, [&](unsigned long e) {
    const unsigned long y = e / functions;
    const unsigned long f = e % functions;
    const DecisionSpan span = spans[f];
    const T* k = kernelValues + y * pitch;
    const T* c = coefficients + span.coef;
    T sum = 0;
    for (unsigned long t = 0; t < span.countA; ++t) sum += c[t] * k[span.firstA + t];
    c += span.countA;
    for (unsigned long t = 0; t < span.countB; ++t) sum += c[t] * k[span.firstB + t];
    values[f * rows + y] = sum - rhos[f];
  });
}

template <typename T>
__global__ void alignFeaturesKernel(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to) {
  vex::gridStrideLanes<PREDICT_THREADS>(rows * to, [&](unsigned long e) {
    const unsigned long r = e / to;
    const unsigned long j = e % to;
    dst[e] = j < from ? src[r * from + j] : T(0);
  });
}

namespace predict {

namespace {
void synchronize(int line) { __vexSafeCall(cudaDeviceSynchronize(), SOURCE, line); }
}  // namespace

template <typename T>
void kernelValues(int kernel, unsigned int rows, T* products, unsigned long pitch, unsigned long svCount,
                  const T* sampleNorms, const T* svNorms, T gamma, T coef0, T degree) {
  if (rows == 0 || svCount == 0 || kernel == SVM_KERNEL_LINEAR) return;
  const dim3 grid((unsigned int)std::min<unsigned long>((svCount + KERNEL_ITEMS - 1) / KERNEL_ITEMS, 64), rows);
  const unsigned int e = (unsigned int)degree;
  switch (kernel) {
#define VEX_PREDICT_KERNEL_LAUNCH(K)                                   \
  case K: {                                                            \
    constexpr auto k = kernelValueKernel<T, K>;                        \
    VEX_LAUNCH(k, grid, vex::laneThreads<PREDICT_THREADS>)             \
    (products, pitch, svCount, sampleNorms, svNorms, gamma, coef0, e); \
    break;                                                             \
  }
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_POLYNOMIAL)
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_RADIAL)
    VEX_PREDICT_KERNEL_LAUNCH(SVM_KERNEL_SIGMOID)
#undef VEX_PREDICT_KERNEL_LAUNCH
    default:
      return;
  }
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  synchronize(__LINE__);
}

template <typename T>
void decisionValues(unsigned int rows, unsigned long functions, T* values, const T* kernelValues, unsigned long pitch,
                    const DecisionSpan* spans, const T* coefficients, const T* rhos) {
  const unsigned long total = rows * functions;
  if (total == 0) return;
  // Small blocks: a binary model has only one function per row.
  const unsigned long blocks = std::min<unsigned long>((total + DECISION_THREADS - 1) / DECISION_THREADS, 4096);
  constexpr auto k = decisionValueKernel<T>;
  VEX_LAUNCH(k, (unsigned int)blocks, vex::laneThreads<DECISION_THREADS>)
  (values, kernelValues, pitch, rows, functions, spans, coefficients, rhos);
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  synchronize(__LINE__);
}

template <typename T>
void alignFeatures(T* dst, const T* src, unsigned long rows, unsigned long from, unsigned long to) {
  const unsigned long total = rows * to;
  if (total == 0) return;
  unsigned long blocks = (total + PREDICT_THREADS - 1) / PREDICT_THREADS;
  if (blocks > 1024) blocks = 1024;
  auto k = alignFeaturesKernel<T>;
  VEX_LAUNCH(k, (unsigned int)blocks, vex::laneThreads<PREDICT_THREADS>)(dst, src, rows, from, to);
  __vexSafeCall(cudaGetLastError(), "vexdplus/vexsvm/rspredictor.cu", __LINE__);
  synchronize(__LINE__);
}

template void kernelValues<double>(int, unsigned int, double*, unsigned long, unsigned long, const double*,
                                   const double*, double, double, double);
template void decisionValues<double>(unsigned int, unsigned long, double*, const double*, unsigned long,
                                     const DecisionSpan*, const double*, const double*);
template void alignFeatures<double>(double*, const double*, unsigned long, unsigned long, unsigned long);

}  // namespace predict
}  // namespace vexsvm
