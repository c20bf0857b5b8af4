// Kernels and launchers of the SVM solver.
#include "vexsvm/rsdevice.h"

#include <algorithm>

#include "vexsvm/rscore.h"
#include "inc/vexlaunch.h"

namespace vexsvm {
constexpr unsigned int SMO_THREADS_K = device::SMO_THREADS;
constexpr unsigned int WSS_THREADS_K = device::WSS_THREADS;
}  // namespace vexsvm

#include "vexsvm/rskernel.cuh"
#include "vexsvm/rssmo.cuh"
#include "vexsvm/rspack.cuh"

namespace vexsvm {
namespace device {

namespace {

template <typename K>
unsigned long occupancyCap(K kernel, unsigned int block, size_t shared) {
  int blocks = 0;
  __vexSafeCall(
      cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel, (int)block, shared, cudaOccupancyDefault),
      __FILE__, __LINE__);
  return (unsigned long)(unsigned int)(vex::mpcount() * (unsigned int)blocks);
}

}  // namespace

unsigned int gridSize(unsigned long cap, unsigned long count, unsigned int block) {
  const unsigned long perBlock = (unsigned long)block * MIN_ITEMS_PER_THREAD;
  return (unsigned int)std::min(cap, (count + perBlock - 1) / perBlock);
}

template <typename T>
unsigned long normCap(SVM_KERNEL kernel) {
  if (kernel == SVM_KERNEL_POLYNOMIAL) {
    auto k = findSmoNormKernel<T, SVM_KERNEL_POLYNOMIAL>;
    return occupancyCap(k, SMO_THREADS, 0);
  }
  auto k = findSmoNormKernel<T, SVM_KERNEL_SIGMOID>;
  return occupancyCap(k, SMO_THREADS, 0);
}

template <typename T>
unsigned long matrixCap(SVM_KERNEL kernel) {
  if (kernel == SVM_KERNEL_POLYNOMIAL) {
    auto k = findSmoMatrixKernel<T, SVM_KERNEL_POLYNOMIAL>;
    return occupancyCap(k, SMO_THREADS, 0);
  }
  if (kernel == SVM_KERNEL_RADIAL) {
    auto k = findSmoMatrixKernel<T, SVM_KERNEL_RADIAL>;
    return occupancyCap(k, SMO_THREADS, 0);
  }
  auto k = findSmoMatrixKernel<T, SVM_KERNEL_SIGMOID>;
  return occupancyCap(k, SMO_THREADS, 0);
}

template <typename T>
unsigned long gradientCap() {
  return occupancyCap(initSmoGradientKernel<T>, SMO_THREADS, 0);
}

template <typename T>
unsigned long updateCap() {
  return occupancyCap(updateSmoGradientKernel<T>, SMO_THREADS, 0);
}

template <typename T>
unsigned long selectCap(bool nu) {
  if (nu) {
    auto k = selectSmoWorkingSetKernel<T, true>;
    return occupancyCap(k, WSS_THREADS, SELECT_SHARED_NU);
  }
  auto k = selectSmoWorkingSetKernel<T, false>;
  return occupancyCap(k, WSS_THREADS, SELECT_SHARED_CORE);
}

template <typename T>
unsigned long deltaCap(bool nu, bool radial) {
  if (nu) {
    if (radial) {
      auto k = findSmoDeltaKernel<T, true, true>;
      return occupancyCap(k, WSS_THREADS, DELTA_SHARED);
    }
    auto k = findSmoDeltaKernel<T, true, false>;
    return occupancyCap(k, WSS_THREADS, DELTA_SHARED);
  }
  if (radial) {
    auto k = findSmoDeltaKernel<T, false, true>;
    return occupancyCap(k, WSS_THREADS, DELTA_SHARED);
  }
  auto k = findSmoDeltaKernel<T, false, false>;
  return occupancyCap(k, WSS_THREADS, DELTA_SHARED);
}

template <typename T>
void launchNorm(SVM_KERNEL kernel, unsigned int grid, const SmoKernelParams<T>& kp, T* x, unsigned long n) {
  if (grid == 0) return;
  if (kernel == SVM_KERNEL_POLYNOMIAL) {
    auto k = findSmoNormKernel<T, SVM_KERNEL_POLYNOMIAL>;
    VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(kp, x, n);
  } else if (kernel == SVM_KERNEL_SIGMOID) {
    auto k = findSmoNormKernel<T, SVM_KERNEL_SIGMOID>;
    VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(kp, x, n);
  }
}

template <typename T>
void launchMatrix(SVM_KERNEL kernel, unsigned int grid, const SmoKernelParams<T>& kp, T* base, unsigned long pitch,
                  unsigned long first, unsigned long count, unsigned long n) {
  if (grid == 0) return;
  if (kernel == SVM_KERNEL_POLYNOMIAL) {
    auto k = findSmoMatrixKernel<T, SVM_KERNEL_POLYNOMIAL>;
    VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(kp, base, pitch, first, count, n);
  } else if (kernel == SVM_KERNEL_RADIAL) {
    auto k = findSmoMatrixKernel<T, SVM_KERNEL_RADIAL>;
    VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(kp, base, pitch, first, count, n);
  } else if (kernel == SVM_KERNEL_SIGMOID) {
    auto k = findSmoMatrixKernel<T, SVM_KERNEL_SIGMOID>;
    VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(kp, base, pitch, first, count, n);
  }
}

template <typename T>
void launchDenseRowProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                           const T* x, T* y) {
  auto k = denseRowProductKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  // A row is features multiply-adds: blocks by the products, in items of
  // 64, not by the rows, lest a few thousand long rows go to one block.
  const unsigned int grid = gridSize(cap, rows * ((features + 63) / 64), SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(samples, features, starts, rows, x, y);
}

template <typename T>
void launchDenseSelfProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                            unsigned long first, unsigned long count, T* C, unsigned long ldc) {
  auto k = denseSelfProductKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  const unsigned int grid = gridSize(cap, rows * count * ((features + 63) / 64), SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(samples, features, starts, rows, first, count, C, ldc);
}

template <typename T>
void launchDenseCrossProduct(const T* samples, unsigned long features, const unsigned long* starts, unsigned long rows,
                             const T* others, unsigned long count, T* across, T* C, unsigned long ldc) {
  auto panels = crossPanelsKernel<T>;
  static const unsigned long panelCap = occupancyCap(panels, SMO_THREADS, 0);
  const unsigned long padded = crossRows(count);
  const unsigned int panelGrid = gridSize(panelCap, padded * ((features + 63) / 64), SMO_THREADS);
  if (panelGrid == 0) return;
  VEX_LAUNCH(panels, panelGrid, vex::laneThreads<SMO_THREADS>)(others, features, count, padded, across);
  auto k = denseCrossProductKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  const unsigned int grid = gridSize(cap, rows * count * ((features + 63) / 64), SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(samples, features, starts, rows, across, count, C, ldc);
}

template <typename T>
void launchCsrCrossProduct(const SmoCsrRows<T>& X, const SmoCsrRows<T>& Y, unsigned long first, unsigned long count,
                           T* C, unsigned long ldc) {
  auto k = csrCrossProductKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  const unsigned int grid = gridSize(cap, X.count * count, SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(X, Y, first, count, C, ldc);
}

template <typename T>
void launchCsrDenseProduct(const SmoCsrRows<T>& X, unsigned long entries, const T* D, unsigned long ldd,
                           unsigned long count, T* C, unsigned long ldc) {
  auto k = csrDenseProductKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  // Blocks by the multiply-adds (and a row's own cost), not by the rows.
  const unsigned int grid = gridSize(cap, (entries + X.count) * count, SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(X, D, ldd, count, C, ldc);
}

template <typename T>
void launchInitGradient(unsigned int grid, const SmoView<T>& view, T* G, const T* rows, unsigned int pitch,
                        const T* coefficients, unsigned int count, unsigned int l) {
  if (grid == 0) return;
  auto k = initSmoGradientKernel<T>;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(view, G, rows, pitch, coefficients, count, l);
}

template <typename T>
void launchUpdateGradient(unsigned int grid, const SmoView<T>& view, T* G, SmoDelta<T>* delta, unsigned int i, T* Qi,
                          unsigned int j, T* Qj, const unsigned int* active, unsigned int count) {
  if (grid == 0) return;
  auto k = updateSmoGradientKernel<T>;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(view, G, delta, i, Qi, j, Qj, active, count);
}

template <typename T>
void launchSumRows(T* S, unsigned long n, const T* storage, unsigned long pitch, const unsigned int* slots,
                   const T* changes, unsigned int count) {
  auto k = sumSmoRowsKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  const unsigned int grid = gridSize(cap, n, SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(S, (unsigned int)n, storage, pitch, slots, changes, count);
}

template <typename T>
void launchCatchUpGradient(const SmoView<T>& view, T* G, const unsigned int* targets, unsigned int count, const T* S) {
  auto k = catchUpSmoGradientKernel<T>;
  static const unsigned long cap = occupancyCap(k, SMO_THREADS, 0);
  const unsigned int grid = gridSize(cap, count, SMO_THREADS);
  if (grid == 0) return;
  VEX_LAUNCH(k, grid, vex::laneThreads<SMO_THREADS>)(view, G, targets, count, S);
}

template <typename T>
void launchRunSteps(bool nu, bool radial, const SmoView<T>& view, T* G, const SmoRows<T>& rows,
                    const SmoPacked<T>& pk, SmoRun<T>* run, const unsigned int* active, unsigned int J,
                    unsigned int budget, T eps, unsigned long clock, unsigned int use) {
  void (*k)(SmoView<T>, T*, SmoRows<T>, SmoPacked<T>, SmoRun<T>*, const unsigned int*, unsigned int, unsigned int, T,
            unsigned long, unsigned int);
  if (nu) {
    k = radial ? runSmoStepsKernel<T, true, true> : runSmoStepsKernel<T, true, false>;
  } else {
    k = radial ? runSmoStepsKernel<T, false, true> : runSmoStepsKernel<T, false, false>;
  }
  VEX_LAUNCH(k, 1, vex::laneThreads<WSS_THREADS>, SELECT_SHARED_NU)
  (view, G, rows, pk, run, active, J, budget, eps, clock, use);
}

template <typename T>
void launchShrink(bool nu, const SmoView<T>& view, char2* status, unsigned int* active, unsigned int l,
                  unsigned int* count) {
  auto k = nu ? shrinkSmoActiveKernel<T, true> : shrinkSmoActiveKernel<T, false>;
  VEX_LAUNCH(k, 1, vex::laneThreads<WSS_THREADS>, SELECT_SHARED_NU)(view, status, active, l, count);
}

template <typename T>
void launchSelect(bool nu, unsigned int grid, const SmoView<T>& view, SmoUpperBeta<T>* beta, unsigned int* index,
                  SmoUpperBeta<T>* betaNeg, unsigned int* indexNeg, unsigned int* active, unsigned int J) {
  if (grid == 0) return;
  if (nu) {
    auto k = selectSmoWorkingSetKernel<T, true>;
    VEX_LAUNCH(k, grid, vex::laneThreads<WSS_THREADS>, SELECT_SHARED_NU)
    (view, beta, index, betaNeg, indexNeg, active, J);
  } else {
    auto k = selectSmoWorkingSetKernel<T, false>;
    VEX_LAUNCH(k, grid, vex::laneThreads<WSS_THREADS>, SELECT_SHARED_CORE)
    (view, beta, index, betaNeg, indexNeg, active, J);
  }
}

template <typename T>
void launchDelta(bool nu, bool radial, unsigned int grid, const SmoView<T>& view, SmoDelta<T>* delta,
                 SmoLowerBeta<T>* lower, SmoUpperBeta<T>* up, unsigned int* upIndex, SmoUpperBeta<T>* upNeg,
                 unsigned int* upIndexNeg, T* Qi, T* QiNeg, unsigned int* active, unsigned int J) {
  if (grid == 0) return;
  void (*k)(SmoView<T>, SmoDelta<T>*, SmoLowerBeta<T>*, SmoUpperBeta<T>*, unsigned int*, SmoUpperBeta<T>*,
            unsigned int*, T*, T*, unsigned int*, unsigned int);
  if (nu) {
    k = radial ? findSmoDeltaKernel<T, true, true> : findSmoDeltaKernel<T, true, false>;
  } else {
    k = radial ? findSmoDeltaKernel<T, false, true> : findSmoDeltaKernel<T, false, false>;
  }
  VEX_LAUNCH(k, grid, vex::laneThreads<WSS_THREADS>, DELTA_SHARED)
  (view, delta, lower, up, upIndex, upNeg, upIndexNeg, Qi, QiNeg, active, J);
}

template unsigned long normCap<double>(SVM_KERNEL);
template unsigned long matrixCap<double>(SVM_KERNEL);
template unsigned long gradientCap<double>();
template unsigned long updateCap<double>();
template unsigned long selectCap<double>(bool);
template unsigned long deltaCap<double>(bool, bool);
template void launchNorm<double>(SVM_KERNEL, unsigned int, const SmoKernelParams<double>&, double*, unsigned long);
template void launchMatrix<double>(SVM_KERNEL, unsigned int, const SmoKernelParams<double>&, double*, unsigned long,
                                   unsigned long, unsigned long, unsigned long);
template void launchDenseRowProduct<double>(const double*, unsigned long, const unsigned long*, unsigned long,
                                            const double*, double*);
template void launchDenseSelfProduct<double>(const double*, unsigned long, const unsigned long*, unsigned long,
                                             unsigned long, unsigned long, double*, unsigned long);
template void launchDenseCrossProduct<double>(const double*, unsigned long, const unsigned long*, unsigned long,
                                              const double*, unsigned long, double*, double*, unsigned long);
template void launchCsrCrossProduct<double>(const SmoCsrRows<double>&, const SmoCsrRows<double>&, unsigned long,
                                            unsigned long, double*, unsigned long);
template void launchCsrDenseProduct<double>(const SmoCsrRows<double>&, unsigned long, const double*, unsigned long,
                                            unsigned long, double*, unsigned long);
template void launchInitGradient<double>(unsigned int, const SmoView<double>&, double*, const double*, unsigned int,
                                         const double*, unsigned int, unsigned int);
template void launchUpdateGradient<double>(unsigned int, const SmoView<double>&, double*, SmoDelta<double>*,
                                           unsigned int, double*, unsigned int, double*, const unsigned int*,
                                           unsigned int);
template void launchSumRows<double>(double*, unsigned long, const double*, unsigned long, const unsigned int*,
                                    const double*, unsigned int);
template void launchCatchUpGradient<double>(const SmoView<double>&, double*, const unsigned int*, unsigned int,
                                            const double*);
template void launchRunSteps<double>(bool, bool, const SmoView<double>&, double*, const SmoRows<double>&,
                                     const SmoPacked<double>&, SmoRun<double>*, const unsigned int*, unsigned int,
                                     unsigned int, double, unsigned long, unsigned int);
template void launchShrink<double>(bool, const SmoView<double>&, char2*, unsigned int*, unsigned int, unsigned int*);
template void launchSelect<double>(bool, unsigned int, const SmoView<double>&, SmoUpperBeta<double>*, unsigned int*,
                                   SmoUpperBeta<double>*, unsigned int*, unsigned int*, unsigned int);
template void launchDelta<double>(bool, bool, unsigned int, const SmoView<double>&, SmoDelta<double>*,
                                  SmoLowerBeta<double>*, SmoUpperBeta<double>*, unsigned int*, SmoUpperBeta<double>*,
                                  unsigned int*, double*, double*, unsigned int*, unsigned int);
}  // namespace device
}  // namespace vexsvm
