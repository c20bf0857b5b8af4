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

// C[j + i * ldc] = <row j, row i> for every two of the rows of a CSR
// matrix: the sum runs over row j's entries in stored order from zero, each
// times row i's value in its column (row i's last entry there, 0 without
// one), as the sparse library's product of the matrix with row i's dense
// image sums it.
template <typename T>
__global__ void csrSelfProductKernel(const T* values, const int* columns, const int* rowPointers, unsigned long rows,
                                     T* C, unsigned long ldc) {
  vex::gridStrideLanes<SMO_THREADS_K>(rows * rows, [&](unsigned long e) {
    const unsigned long i = e / rows, j = e % rows;
    const int first = rowPointers[i], end = rowPointers[i + 1];
    T sum = 0;
    for (int p = rowPointers[j]; p < rowPointers[j + 1]; ++p) {
      T x = 0;
      for (int q = end; q-- > first;) {
        if (columns[q] == columns[p]) {
          x = values[q];
          break;
        }
      }
      sum += values[p] * x;
    }
    C[j + i * ldc] = sum;
  });
}

}  // namespace vexsvm
