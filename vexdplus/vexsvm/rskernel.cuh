// Kernel-row transforms: inner products of sample rows into kernel values.
// Included by rsdevice.cu only.
#pragma once

#include "inc/vexdevutil.cuh"

namespace vexsvm {

#if !defined(__CUDACC__)
// The lanes of a host vector pass by value between inlined helpers only
// (the compiler's note on their ABI comes at the end of the unit).
#pragma GCC diagnostic ignored "-Wpsabi"

// Four lanes of doubles; loads and stores need no more than a double's
// alignment.
typedef double SmoQuad __attribute__((vector_size(4 * sizeof(double)), aligned(sizeof(double))));

__forceinline__ SmoQuad smoQuad(const double* x) { return *reinterpret_cast<const SmoQuad*>(x); }
#endif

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

#if !defined(__CUDACC__)
// y[s] for the rows s in [first, stop) of columnsRowProductKernel, eight and
// then one at a time. Its products and sums are the scalar loop's, lane by
// lane: the AVX2 clone has no fused multiply-add to contract them into.
__attribute__((target_clones("avx2", "default"))) void columnsRowProductRun(const double* columns, unsigned long ld,
                                                                          unsigned long features, const double* x,
                                                                          double* y, unsigned long first,
                                                                          unsigned long stop) {
  unsigned long s = first;
  for (; s + 2 * SMO_PACK_WIDTH <= stop; s += 2 * SMO_PACK_WIDTH) {
    SmoQuad low = SmoQuad{}, high = SmoQuad{};
    for (unsigned long f = 0; f < features; ++f) {
      const double* c = columns + f * ld + s;
      low += smoQuad(c) * x[f];
      high += smoQuad(c + SMO_PACK_WIDTH) * x[f];
    }
    *reinterpret_cast<SmoQuad*>(y + s) = low;
    *reinterpret_cast<SmoQuad*>(y + s + SMO_PACK_WIDTH) = high;
  }
  for (; s < stop; ++s) {
    double sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += columns[f * ld + s] * x[f];
    y[s] = sum;
  }
}
#endif

// y[s] = <row s, x> for the rows of a matrix that stores all its features
// in every row, held by columns: row s's value of feature f at
// columns[f * ld + s]. The sum runs over the features in order from zero,
// as the sparse row product sums a row stored in feature order: the same
// kernel values, from reads that follow the rows.
template <typename T>
__global__ void columnsRowProductKernel(const T* columns, unsigned long ld, unsigned long features, unsigned long rows,
                                        const T* x, T* y) {
#if defined(__CUDACC__)
  vex::gridStride(rows, [&](unsigned long s) {
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(columns + f * ld + s) * __ldg(x + f);
    y[s] = sum;
  });
#else
  // The block's one thread sums each of its runs of rows in vectors.
  vex::forEachRun<SMO_THREADS_K>(
      rows, [&](unsigned long first, unsigned long stop) { columnsRowProductRun(columns, ld, features, x, y, first, stop); });
#endif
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
