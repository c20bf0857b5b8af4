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

#if !defined(__CUDACC__)
// The four rows a .. d at four features as four vectors of the four rows,
// one per feature: a 4 x 4 transpose in registers.
__forceinline__ void smoTranspose(SmoQuad a, SmoQuad b, SmoQuad c, SmoQuad d, SmoQuad& f0, SmoQuad& f1, SmoQuad& f2,
                                  SmoQuad& f3) {
  typedef long SmoQuadIndex __attribute__((vector_size(4 * sizeof(long))));
  const SmoQuad ab0 = __builtin_shuffle(a, b, SmoQuadIndex{0, 4, 2, 6});
  const SmoQuad ab1 = __builtin_shuffle(a, b, SmoQuadIndex{1, 5, 3, 7});
  const SmoQuad cd0 = __builtin_shuffle(c, d, SmoQuadIndex{0, 4, 2, 6});
  const SmoQuad cd1 = __builtin_shuffle(c, d, SmoQuadIndex{1, 5, 3, 7});
  f0 = __builtin_shuffle(ab0, cd0, SmoQuadIndex{0, 1, 4, 5});
  f1 = __builtin_shuffle(ab1, cd1, SmoQuadIndex{0, 1, 4, 5});
  f2 = __builtin_shuffle(ab0, cd0, SmoQuadIndex{2, 3, 6, 7});
  f3 = __builtin_shuffle(ab1, cd1, SmoQuadIndex{2, 3, 6, 7});
}

// y[s] for the rows s in [first, stop) of denseRowProductKernel, eight and
// then one at a time. Eight rows are read side by side, four features at a
// time, and turned in registers so that each lane holds one row: the lanes'
// sums are the scalar loop's, feature after feature (the AVX2 clone has no
// fused multiply-add to contract them into), while the rows stream in
// order from memory.
__attribute__((target_clones("avx2", "default"))) void denseRowProductRun(const double* samples,
                                                                          unsigned long features, const double* x,
                                                                          double* y, unsigned long first,
                                                                          unsigned long stop) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  const unsigned long whole = features - features % W;
  unsigned long s = first;
  for (; s + 2 * W <= stop; s += 2 * W) {
    const double* r = samples + s * features;
    SmoQuad low = SmoQuad{}, high = SmoQuad{};
    unsigned long f = 0;
    for (; f < whole; f += W) {
      SmoQuad a0, a1, a2, a3, b0, b1, b2, b3;
      smoTranspose(smoQuad(r + f), smoQuad(r + features + f), smoQuad(r + 2 * features + f),
                   smoQuad(r + 3 * features + f), a0, a1, a2, a3);
      smoTranspose(smoQuad(r + 4 * features + f), smoQuad(r + 5 * features + f), smoQuad(r + 6 * features + f),
                   smoQuad(r + 7 * features + f), b0, b1, b2, b3);
      low += a0 * x[f];
      high += b0 * x[f];
      low += a1 * x[f + 1];
      high += b1 * x[f + 1];
      low += a2 * x[f + 2];
      high += b2 * x[f + 2];
      low += a3 * x[f + 3];
      high += b3 * x[f + 3];
    }
    for (; f < features; ++f) {
      const double* c = r + f;
      low += SmoQuad{c[0], c[features], c[2 * features], c[3 * features]} * x[f];
      high += SmoQuad{c[4 * features], c[5 * features], c[6 * features], c[7 * features]} * x[f];
    }
    *reinterpret_cast<SmoQuad*>(y + s) = low;
    *reinterpret_cast<SmoQuad*>(y + s + W) = high;
  }
  for (; s < stop; ++s) {
    const double* row = samples + s * features;
    double sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += row[f] * x[f];
    y[s] = sum;
  }
}

// C[s + r * ldc] = <sample s, sample first + r> for the samples s in
// [begin, stop) and r < count of denseSelfProductKernel: eight samples side
// by side against four others at a time, each turned group of features
// serving all four, every sum the one denseRowProductRun forms; the samples
// left over one at a time.
__attribute__((target_clones("avx2", "default"))) void denseSelfProductRun(const double* samples,
                                                                           unsigned long features,
                                                                           unsigned long first, unsigned long count,
                                                                           double* C, unsigned long ldc,
                                                                           unsigned long begin, unsigned long stop) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  const unsigned long whole = features - features % W;
  unsigned long r = 0;
  for (; r + W <= count; r += W) {
    const double* x0 = samples + (first + r) * features;
    const double* x1 = x0 + features;
    const double* x2 = x1 + features;
    const double* x3 = x2 + features;
    unsigned long s = begin;
    for (; s + 2 * W <= stop; s += 2 * W) {
      const double* p = samples + s * features;
      SmoQuad l0 = SmoQuad{}, h0 = SmoQuad{}, l1 = SmoQuad{}, h1 = SmoQuad{};
      SmoQuad l2 = SmoQuad{}, h2 = SmoQuad{}, l3 = SmoQuad{}, h3 = SmoQuad{};
      auto add = [&](SmoQuad a, SmoQuad b, unsigned long f) {
        l0 += a * x0[f];
        h0 += b * x0[f];
        l1 += a * x1[f];
        h1 += b * x1[f];
        l2 += a * x2[f];
        h2 += b * x2[f];
        l3 += a * x3[f];
        h3 += b * x3[f];
      };
      unsigned long f = 0;
      for (; f < whole; f += W) {
        SmoQuad a0, a1, a2, a3, b0, b1, b2, b3;
        smoTranspose(smoQuad(p + f), smoQuad(p + features + f), smoQuad(p + 2 * features + f),
                     smoQuad(p + 3 * features + f), a0, a1, a2, a3);
        smoTranspose(smoQuad(p + 4 * features + f), smoQuad(p + 5 * features + f), smoQuad(p + 6 * features + f),
                     smoQuad(p + 7 * features + f), b0, b1, b2, b3);
        add(a0, b0, f);
        add(a1, b1, f + 1);
        add(a2, b2, f + 2);
        add(a3, b3, f + 3);
      }
      for (; f < features; ++f) {
        const double* c = p + f;
        add(SmoQuad{c[0], c[features], c[2 * features], c[3 * features]},
            SmoQuad{c[4 * features], c[5 * features], c[6 * features], c[7 * features]}, f);
      }
      double* out = C + r * ldc + s;
      *reinterpret_cast<SmoQuad*>(out) = l0;
      *reinterpret_cast<SmoQuad*>(out + W) = h0;
      *reinterpret_cast<SmoQuad*>(out + ldc) = l1;
      *reinterpret_cast<SmoQuad*>(out + ldc + W) = h1;
      *reinterpret_cast<SmoQuad*>(out + 2 * ldc) = l2;
      *reinterpret_cast<SmoQuad*>(out + 2 * ldc + W) = h2;
      *reinterpret_cast<SmoQuad*>(out + 3 * ldc) = l3;
      *reinterpret_cast<SmoQuad*>(out + 3 * ldc + W) = h3;
    }
    for (unsigned long k = 0; k < W; ++k) denseRowProductRun(samples, features, x0 + k * features, C + (r + k) * ldc, s, stop);
  }
  for (; r < count; ++r) {
    denseRowProductRun(samples, features, samples + (first + r) * features, C + r * ldc, begin, stop);
  }
}
#endif

// y[s] = <sample s, x> over a row-major rows x features sample matrix. The
// sum runs over the features in order from zero, as the sparse row product
// sums a row stored in feature order, so dense and sparse storage of the
// same data give the same kernel values.
template <typename T>
__global__ void denseRowProductKernel(const T* samples, unsigned long features, unsigned long rows, const T* x, T* y) {
#if defined(__CUDACC__)
  vex::gridStride(rows, [&](unsigned long s) {
    const T* row = samples + s * features;
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(row + f) * __ldg(x + f);
    y[s] = sum;
  });
#else
  // The block's one thread sums each of its runs of rows in vectors.
  vex::forEachRun<SMO_THREADS_K>(
      rows, [&](unsigned long first, unsigned long stop) { denseRowProductRun(samples, features, x, y, first, stop); });
#endif
}

// C[j + r * ldc] = <sample j, sample first + r> for every sample j and r <
// count of a row-major rows x features sample matrix: each sum over the
// features in order, as denseRowProductKernel forms it, so that a block of
// kernel rows is bit for bit the rows computed one at a time.
template <typename T>
__global__ void denseSelfProductKernel(const T* samples, unsigned long features, unsigned long rows,
                                       unsigned long first, unsigned long count, T* C, unsigned long ldc) {
#if defined(__CUDACC__)
  vex::gridStride(rows * count, [&](unsigned long e) {
    const unsigned long r = e / rows, j = e - r * rows;
    const T* a = samples + j * features;
    const T* b = samples + (first + r) * features;
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(a + f) * __ldg(b + f);
    C[j + r * ldc] = sum;
  });
#else
  vex::forEachRun<SMO_THREADS_K>(rows, [&](unsigned long begin, unsigned long stop) {
    denseSelfProductRun(samples, features, first, count, C, ldc, begin, stop);
  });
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
