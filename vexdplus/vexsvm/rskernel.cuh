// Kernel-row transforms: inner products of sample rows into kernel values.
// Included by rsdevice.cu only.
#pragma once

#include "inc/vexdevutil.cuh"

namespace vexsvm {

static_assert(int(SVM_KERNEL_POLYNOMIAL) == vex::KERNEL_POLYNOMIAL && int(SVM_KERNEL_RADIAL) == vex::KERNEL_RADIAL &&
                  int(SVM_KERNEL_SIGMOID) == vex::KERNEL_SIGMOID,
              "SVM kernel codes are the core's kernel function codes");

// The element-wise kernels here run as lanes (launched with
// vex::laneThreads<SMO_THREADS_K>): on the host backend a block is one loop
// over its elements instead of a call per thread, most of which find no
// element in the rows of a small problem.

// Polynomial (1) and sigmoid (3) diagonal: K(x, x) from the squared norm.
template <typename T, int KERNEL>
__global__ void findSmoNormKernel(SmoKernelParams<T> kp, T* x, unsigned long n) {
  const unsigned int degree = (unsigned int)kp.degree;
  vex::gridStrideLanes<SMO_THREADS_K>(
      n, [&](unsigned long j) { x[j] = vex::kernelValue<KERNEL, T>(x[j], 0, 0, kp.gamma, kp.coef0, degree); });
}

// count rows of inner products, pitch elements apart, become kernel values.
template <typename T, int KERNEL>
__global__ void findSmoMatrixKernel(SmoKernelParams<T> kp, T* base, unsigned long pitch, unsigned long first,
                                    unsigned long count, unsigned long n) {
  const unsigned int degree = (unsigned int)kp.degree;
  vex::gridStrideLanes<SMO_THREADS_K>(n, [&](unsigned long j) {
    const T normJ = KERNEL == SVM_KERNEL_RADIAL ? __ldg(kp.norms + j) : T(0);
    for (unsigned long r = 0; r < count; ++r) {
      T* e = base + r * pitch + j;
      const T normR = KERNEL == SVM_KERNEL_RADIAL ? __ldg(kp.norms + first + r) : T(0);
      *e = vex::kernelValue<KERNEL, T>(*e, normR, normJ, kp.gamma, kp.coef0, degree);
    }
  });
}

// y[s] = <sample s, x> over a row-major rows x features sample matrix. The
// sum runs over the features in order, as the sparse row product does, so
// dense and sparse storage of the same data give the same kernel values.
template <typename T>
__global__ void denseRowProductKernel(const T* samples, unsigned long features, unsigned long rows, const T* x, T* y) {
  vex::gridStrideLanes<SMO_THREADS_K>(rows, [&](unsigned long s) {
    const T* row = samples + s * features;
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(row + f) * __ldg(x + f);
    y[s] = sum;
  });
}

// C[j + r * ldc] = <row j, row first + r of the other CSR matrix> for every
// row j of a CSR matrix and count rows of the other: the sum runs over row
// j's entries in stored order from zero, each times the other row's value
// in its column (that row's last entry there, 0 without one), as the
// sparse library's product of the matrix with the other row's dense image
// sums it.
template <typename T>
__global__ void csrCrossProductKernel(const T* values, const int* columns, const int* rowPointers, unsigned long rows,
                                      const T* otherValues, const int* otherColumns, const int* otherPointers,
                                      unsigned long first, unsigned long count, T* C, unsigned long ldc) {
  vex::gridStrideLanesByRow<SMO_THREADS_K>(rows * count, rows, [&](unsigned long e, unsigned long r) {
    const unsigned long j = e - r * rows;
    const int begin = otherPointers[first + r], end = otherPointers[first + r + 1];
    T sum = 0;
    for (int p = rowPointers[j]; p < rowPointers[j + 1]; ++p) {
      T x = 0;
      for (int q = end; q-- > begin;) {
        if (otherColumns[q] == columns[p]) {
          x = otherValues[q];
          break;
        }
      }
      sum += values[p] * x;
    }
    C[j + r * ldc] = sum;
  });
}

}  // namespace vexsvm
