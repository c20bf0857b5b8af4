// Device sums of the sigmoid fit: each block sums its samples, and the last
// block to finish (found by a ticket counter) sums the block results into
// element 0.
#include "vexsvm/rsprobability.h"

#include "inc/vexdev.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexsvm {

__device__ unsigned int vexsvm_reduction_sem;
__device__ unsigned int vexsvm_sigmoid_sem;

namespace {

constexpr unsigned int SIGMOID_THREADS = sigmoid::BLOCK;
const char* const SOURCE = "vexdplus/vexsvm/rsprobability.cu";

// Field-wise sum of the Newton step's records.
template <typename T>
__device__ __forceinline__ void addHessian(SigmoidHessian<T>& a, const SigmoidHessian<T>& b) {
  a.g1 += b.g1;
  a.g2 += b.g2;
  a.h11 += b.h11;
  a.h21 += b.h21;
  a.h22 += b.h22;
}

}  // namespace

// Both kernels run as lanes (vex::forEachLane): a lane's partial sum reaches
// the tree through its shared record.
template <typename T>
__global__ void findSigmoidFunctionalKernel(T* partials, const T* dec, const T* target, T A, T B, unsigned int n) {
  __shared__ T sums[SIGMOID_THREADS];
  __shared__ bool isLast;
  const unsigned long first = (unsigned long)blockIdx.x * SIGMOID_THREADS;
  const unsigned int width = vex::lanesFor<SIGMOID_THREADS>(n > first ? n - first : 0);
  vex::forEachLaneOf<SIGMOID_THREADS>(width, [&](unsigned int lane) {
    T s = 0;
    for (unsigned int i = blockIdx.x * SIGMOID_THREADS + lane; i < n; i += gridDim.x * SIGMOID_THREADS) {
      const T f = dec[i] * A + B;
      const T y = target[i];
      s += f >= 0 ? y * f + log(1 + exp(-f)) : (y - 1) * f + log(1 + exp(f));
    }
    sums[lane] = s;
  });
  vex::laneReduceOf<SIGMOID_THREADS>(sums, width, [](T& a, const T& b) { a += b; });
  // A single block holds the total: it leaves the counter to grids of more.
  if (gridDim.x == 1) {
    if (vex::leadLane()) partials[0] = sums[0];
    return;
  }
  if (vex::leadLane()) {
    partials[blockIdx.x] = sums[0];
    __threadfence();
    const unsigned int ticket = atomicInc(&vexsvm_reduction_sem, gridDim.x);
    isLast = ticket == gridDim.x - 1;
  }
  vex::laneBarrier();
  if (!isLast) return;
  const unsigned int blocks = vex::lanesFor<SIGMOID_THREADS>(gridDim.x);
  vex::forEachLaneOf<SIGMOID_THREADS>(blocks, [&](unsigned int lane) {
    T t = 0;
    for (unsigned int b = lane; b < gridDim.x; b += SIGMOID_THREADS) t += ((volatile T*)partials)[b];
    sums[lane] = t;
  });
  vex::laneReduceOf<SIGMOID_THREADS>(sums, blocks, [](T& a, const T& b) { a += b; });
  if (vex::leadLane()) {
    partials[0] = sums[0];
    vexsvm_reduction_sem = 0;
  }
}

template <typename T>
__global__ void findSigmoidHessianKernel(SigmoidHessian<T>* records, const T* dec, const T* target, T A, T B,
                                         unsigned int n) {
  __shared__ SigmoidHessian<T> sums[SIGMOID_THREADS];
  __shared__ bool isLast;
  const unsigned long first = (unsigned long)blockIdx.x * SIGMOID_THREADS;
  const unsigned int width = vex::lanesFor<SIGMOID_THREADS>(n > first ? n - first : 0);
  vex::forEachLaneOf<SIGMOID_THREADS>(width, [&](unsigned int lane) {
    SigmoidHessian<T> s{0, 0, 0, 0, 0};
    for (unsigned int i = blockIdx.x * SIGMOID_THREADS + lane; i < n; i += gridDim.x * SIGMOID_THREADS) {
      const T d = dec[i];
      const T f = d * A + B;
      const T e = exp(-fabs(f));
      const T p = f >= 0 ? e / (1 + e) : 1 / (1 + e);
      const T d2 = (1 / (1 + e)) * (e / (1 + e));
      const T d1 = target[i] - p;
      s.g1 += d * d1;
      s.g2 += d1;
      s.h11 += d * d * d2;
      s.h21 += d * d2;
      s.h22 += d2;
    }
    sums[lane] = s;
  });
  vex::laneReduceOf<SIGMOID_THREADS>(sums, width, addHessian<T>);
  if (gridDim.x == 1) {
    if (vex::leadLane()) records[0] = sums[0];
    return;
  }
  if (vex::leadLane()) {
    records[blockIdx.x] = sums[0];
    __threadfence();
    const unsigned int ticket = atomicInc(&vexsvm_sigmoid_sem, gridDim.x);
    isLast = ticket == gridDim.x - 1;
  }
  vex::laneBarrier();
  if (!isLast) return;
  const unsigned int blocks = vex::lanesFor<SIGMOID_THREADS>(gridDim.x);
  vex::forEachLaneOf<SIGMOID_THREADS>(blocks, [&](unsigned int lane) {
    SigmoidHessian<T> t{0, 0, 0, 0, 0};
    for (unsigned int b = lane; b < gridDim.x; b += SIGMOID_THREADS) {
      volatile SigmoidHessian<T>* r = records + b;
      t.g1 += r->g1;
      t.g2 += r->g2;
      t.h11 += r->h11;
      t.h21 += r->h21;
      t.h22 += r->h22;
    }
    sums[lane] = t;
  });
  vex::laneReduceOf<SIGMOID_THREADS>(sums, blocks, addHessian<T>);
  if (vex::leadLane()) {
    records[0] = sums[0];
    vexsvm_sigmoid_sem = 0;
  }
}

namespace sigmoid {

namespace {
template <typename K>
unsigned long capOf(K kernel) {
  int blocks = 0;
  __vexSafeCall(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, (int)SIGMOID_THREADS, 0,
                                                                       cudaOccupancyDefault),
                SOURCE, __LINE__);
  return (unsigned long)vex::mpcount() * (unsigned long)blocks;
}
}  // namespace

template <typename T>
unsigned long functionalCap() {
  return capOf(findSigmoidFunctionalKernel<T>);
}

template <typename T>
unsigned long hessianCap() {
  return capOf(findSigmoidHessianKernel<T>);
}

void resetCounters() {
  const unsigned int zero = 0;
  __vexSafeCall(cudaMemcpyToSymbol(vexsvm_reduction_sem, &zero, sizeof zero), SOURCE, __LINE__);
  __vexSafeCall(cudaMemcpyToSymbol(vexsvm_sigmoid_sem, &zero, sizeof zero), SOURCE, __LINE__);
}

template <typename T>
void functional(unsigned int grid, T* partials, const T* dec, const T* target, T A, T B, unsigned int n) {
  if (grid == 0) return;
  auto k = findSigmoidFunctionalKernel<T>;
  VEX_LAUNCH(k, grid, vex::laneThreads<SIGMOID_THREADS>)(partials, dec, target, A, B, n);
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  __vexSafeCall(cudaDeviceSynchronize(), SOURCE, __LINE__);
}

template <typename T>
void hessian(unsigned int grid, SigmoidHessian<T>* records, const T* dec, const T* target, T A, T B, unsigned int n) {
  if (grid == 0) return;
  auto k = findSigmoidHessianKernel<T>;
  VEX_LAUNCH(k, grid, vex::laneThreads<SIGMOID_THREADS>)(records, dec, target, A, B, n);
  __vexSafeCall(cudaGetLastError(), SOURCE, __LINE__);
  __vexSafeCall(cudaDeviceSynchronize(), SOURCE, __LINE__);
}

template unsigned long functionalCap<double>();
template unsigned long hessianCap<double>();
template void functional<double>(unsigned int, double*, const double*, const double*, double, double, unsigned int);
template void hessian<double>(unsigned int, SigmoidHessian<double>*, const double*, const double*, double, double,
                              unsigned int);

}  // namespace sigmoid
}  // namespace vexsvm
