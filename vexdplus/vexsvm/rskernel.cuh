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

// Where feature f of row r lies among rows held in panels of
// SMO_CROSS_PANEL rows, each panel feature by feature: the values of a
// feature in a panel are adjacent, and a panel's features follow in order.
__host__ __device__ __forceinline__ unsigned long crossPanel(unsigned long features, unsigned long f, unsigned long r) {
  return (r / SMO_CROSS_PANEL) * features * SMO_CROSS_PANEL + f * SMO_CROSS_PANEL + r % SMO_CROSS_PANEL;
}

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
// order from memory. Row s starts at element starts[s] of samples, or at s
// x features without starts.
__attribute__((target_clones("avx2", "default"))) void denseRowProductRun(const double* samples, unsigned long features,
                                                                          const unsigned long* starts, const double* x,
                                                                          double* y, unsigned long first,
                                                                          unsigned long stop) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  const unsigned long whole = features - features % W;
  auto rowAt = [&](unsigned long s) { return samples + (starts != nullptr ? starts[s] : s * features); };
  unsigned long s = first;
  for (; s + 2 * W <= stop; s += 2 * W) {
    const double *r0 = rowAt(s), *r1 = rowAt(s + 1), *r2 = rowAt(s + 2), *r3 = rowAt(s + 3);
    const double *r4 = rowAt(s + 4), *r5 = rowAt(s + 5), *r6 = rowAt(s + 6), *r7 = rowAt(s + 7);
    SmoQuad low = SmoQuad{}, high = SmoQuad{};
    unsigned long f = 0;
    for (; f < whole; f += W) {
      SmoQuad a0, a1, a2, a3, b0, b1, b2, b3;
      smoTranspose(smoQuad(r0 + f), smoQuad(r1 + f), smoQuad(r2 + f), smoQuad(r3 + f), a0, a1, a2, a3);
      smoTranspose(smoQuad(r4 + f), smoQuad(r5 + f), smoQuad(r6 + f), smoQuad(r7 + f), b0, b1, b2, b3);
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
      low += SmoQuad{r0[f], r1[f], r2[f], r3[f]} * x[f];
      high += SmoQuad{r4[f], r5[f], r6[f], r7[f]} * x[f];
    }
    *reinterpret_cast<SmoQuad*>(y + s) = low;
    *reinterpret_cast<SmoQuad*>(y + s + W) = high;
  }
  for (; s < stop; ++s) {
    const double* row = rowAt(s);
    double sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += row[f] * x[f];
    y[s] = sum;
  }
}

// C[s + r * ldc] = <sample s, sample first + r> for the samples s in
// [begin, stop) and r < count of denseSelfProductKernel: eight samples side
// by side against four others at a time, each turned group of features
// serving all four, every sum the one denseRowProductRun forms; the samples
// left over one at a time. Samples start where denseRowProductRun finds
// them.
__attribute__((target_clones("avx2", "default"))) void denseSelfProductRun(
    const double* samples, unsigned long features, const unsigned long* starts, unsigned long first,
    unsigned long count, double* C, unsigned long ldc, unsigned long begin, unsigned long stop) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  const unsigned long whole = features - features % W;
  auto rowAt = [&](unsigned long s) { return samples + (starts != nullptr ? starts[s] : s * features); };
  unsigned long r = 0;
  for (; r + W <= count; r += W) {
    const double* x[W] = {rowAt(first + r), rowAt(first + r + 1), rowAt(first + r + 2), rowAt(first + r + 3)};
    const double* x0 = x[0];
    const double* x1 = x[1];
    const double* x2 = x[2];
    const double* x3 = x[3];
    unsigned long s = begin;
    for (; s + 2 * W <= stop; s += 2 * W) {
      const double *p0 = rowAt(s), *p1 = rowAt(s + 1), *p2 = rowAt(s + 2), *p3 = rowAt(s + 3);
      const double *p4 = rowAt(s + 4), *p5 = rowAt(s + 5), *p6 = rowAt(s + 6), *p7 = rowAt(s + 7);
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
        smoTranspose(smoQuad(p0 + f), smoQuad(p1 + f), smoQuad(p2 + f), smoQuad(p3 + f), a0, a1, a2, a3);
        smoTranspose(smoQuad(p4 + f), smoQuad(p5 + f), smoQuad(p6 + f), smoQuad(p7 + f), b0, b1, b2, b3);
        add(a0, b0, f);
        add(a1, b1, f + 1);
        add(a2, b2, f + 2);
        add(a3, b3, f + 3);
      }
      for (; f < features; ++f) {
        add(SmoQuad{p0[f], p1[f], p2[f], p3[f]}, SmoQuad{p4[f], p5[f], p6[f], p7[f]}, f);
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
    for (unsigned long k = 0; k < W; ++k)
      denseRowProductRun(samples, features, starts, x[k], C + (r + k) * ldc, s, stop);
  }
  for (; r < count; ++r) {
    denseRowProductRun(samples, features, starts, rowAt(first + r), C + r * ldc, begin, stop);
  }
}

// C[s + r * ldc] = <sample s, row r> for the NS samples s of p (from s0)
// and the rows of the panel at x (from r0; valid of them are stored): each
// lane one pair's sum, feature after feature (the AVX2 clone has no fused
// multiply-add to contract them into), as denseRowProductRun forms it. A
// feature's values of the panel are read in order, each sample's value
// broadcast; four samples' sums are turned so that each row's are one
// store.
template <int NS>
__forceinline__ void denseCrossBlock(const double* const* p, unsigned long features, const double* x, double* C,
                                     unsigned long ldc, unsigned long s0, unsigned long r0, unsigned long valid) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  constexpr unsigned long V = SMO_CROSS_PANEL / W;
  SmoQuad sums[NS][V] = {};
  for (unsigned long f = 0; f < features; ++f, x += SMO_CROSS_PANEL) {
    SmoQuad rows[V];
    VEX_UNROLL
    for (unsigned long v = 0; v < V; ++v) rows[v] = smoQuad(x + v * W);
    VEX_UNROLL
    for (int i = 0; i < NS; ++i) {
      const double value = p[i][f];
      VEX_UNROLL
      for (unsigned long v = 0; v < V; ++v) sums[i][v] += value * rows[v];
    }
  }
  if constexpr (NS == W) {
    VEX_UNROLL
    for (unsigned long v = 0; v < V; ++v) {
      SmoQuad t[W];
      smoTranspose(sums[0][v], sums[1][v], sums[2][v], sums[3][v], t[0], t[1], t[2], t[3]);
      for (unsigned long k = 0; k < W && v * W + k < valid; ++k) {
        *reinterpret_cast<SmoQuad*>(C + (r0 + v * W + k) * ldc + s0) = t[k];
      }
    }
  } else {
    for (int i = 0; i < NS; ++i) {
      for (unsigned long k = 0; k < valid; ++k) C[(r0 + k) * ldc + s0 + i] = sums[i][k / W][k % W];
    }
  }
}

// C[s + r * ldc] = <sample s, row r> for the samples s in [begin, stop)
// and the count rows of denseCrossProductKernel, held in panels
// (crossPanel): four samples against a panel at a time, the samples left
// over one at a time. (Against eight rows at a time, the broadcasts and
// the turns of the sums weighed more: rows of 1,000 features took 1.6
// times the library's product, against 1.1 times now.)
__attribute__((target_clones("avx2", "default"))) void denseCrossProductRun(
    const double* samples, unsigned long features, const unsigned long* starts, const double* across,
    unsigned long count, double* C, unsigned long ldc, unsigned long begin, unsigned long stop) {
  constexpr unsigned long W = SMO_PACK_WIDTH;
  auto rowAt = [&](unsigned long s) { return samples + (starts != nullptr ? starts[s] : s * features); };
  for (unsigned long r = 0; r < count; r += SMO_CROSS_PANEL) {
    const double* x = across + crossPanel(features, 0, r);
    const unsigned long valid = std::min<unsigned long>(SMO_CROSS_PANEL, count - r);
    unsigned long s = begin;
    for (; s + W <= stop; s += W) {
      const double* p[W] = {rowAt(s), rowAt(s + 1), rowAt(s + 2), rowAt(s + 3)};
      denseCrossBlock<W>(p, features, x, C, ldc, s, r, valid);
    }
    for (; s < stop; ++s) {
      const double* p[1] = {rowAt(s)};
      denseCrossBlock<1>(p, features, x, C, ldc, s, r, valid);
    }
  }
}
#endif

// y[s] = <sample s, x> over a row-major rows x features sample matrix, or
// over samples at the element offsets starts (the rows of a subset, where
// its parent holds them). The sum runs over the features in order from
// zero, as the sparse row product sums a row stored in feature order, so
// dense and sparse storage of the same data give the same kernel values.
template <typename T>
__global__ void denseRowProductKernel(const T* samples, unsigned long features, const unsigned long* starts,
                                      unsigned long rows, const T* x, T* y) {
#if defined(__CUDACC__)
  vex::gridStride(rows, [&](unsigned long s) {
    const T* row = samples + (starts != nullptr ? starts[s] : s * features);
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(row + f) * __ldg(x + f);
    y[s] = sum;
  });
#else
  // The block's one thread sums each of its runs of rows in vectors.
  vex::forEachRun<SMO_THREADS_K>(rows, [&](unsigned long first, unsigned long stop) {
    denseRowProductRun(samples, features, starts, x, y, first, stop);
  });
#endif
}

// C[j + r * ldc] = <sample j, sample first + r> for every sample j and r <
// count of a row-major rows x features sample matrix (samples found as
// denseRowProductKernel finds them): each sum over the features in order,
// as denseRowProductKernel forms it, so that a block of kernel rows is bit
// for bit the rows computed one at a time.
template <typename T>
__global__ void denseSelfProductKernel(const T* samples, unsigned long features, const unsigned long* starts,
                                       unsigned long rows, unsigned long first, unsigned long count, T* C,
                                       unsigned long ldc) {
#if defined(__CUDACC__)
  vex::gridStride(rows * count, [&](unsigned long e) {
    const unsigned long r = e / rows, j = e - r * rows;
    const T* a = samples + (starts != nullptr ? starts[j] : j * features);
    const T* b = samples + (starts != nullptr ? starts[first + r] : (first + r) * features);
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(a + f) * __ldg(b + f);
    C[j + r * ldc] = sum;
  });
#else
  vex::forEachRun<SMO_THREADS_K>(rows, [&](unsigned long begin, unsigned long stop) {
    denseSelfProductRun(samples, features, starts, first, count, C, ldc, begin, stop);
  });
#endif
}

// C[j + r * ldc] = <sample j, row r> for every sample j and r < count, the
// rows held in panels (crossPanel; samples found as denseRowProductKernel
// finds them): each sum over the features in order, as
// denseRowProductKernel forms it, so that the products of other rows, as
// prediction takes them, are those of the same rows held as compressed
// rows.
template <typename T>
__global__ void denseCrossProductKernel(const T* samples, unsigned long features, const unsigned long* starts,
                                        unsigned long rows, const T* across, unsigned long count, T* C,
                                        unsigned long ldc) {
#if defined(__CUDACC__)
  vex::gridStride(rows * count, [&](unsigned long e) {
    const unsigned long r = e / rows, j = e - r * rows;
    const T* a = samples + (starts != nullptr ? starts[j] : j * features);
    T sum = 0;
    for (unsigned long f = 0; f < features; ++f) sum += __ldg(a + f) * __ldg(across + crossPanel(features, f, r));
    C[j + r * ldc] = sum;
  });
#else
  vex::forEachRun<SMO_THREADS_K>(rows, [&](unsigned long begin, unsigned long stop) {
    denseCrossProductRun(samples, features, starts, across, count, C, ldc, begin, stop);
  });
#endif
}

// count rows of features values, one after another, into panels
// (crossPanel), a row at a time; the rows that fill the last panel are
// zeros.
template <typename T>
__global__ void crossPanelsKernel(const T* rows, unsigned long features, unsigned long count, unsigned long padded,
                                  T* across) {
  vex::gridStrideLanes<SMO_THREADS_K>(padded, [&](unsigned long r) {
    T* out = across + crossPanel(features, 0, r);
    if (r >= count) {
      for (unsigned long f = 0; f < features; ++f) out[f * SMO_CROSS_PANEL] = T(0);
      return;
    }
    const T* row = rows + r * features;
    for (unsigned long f = 0; f < features; ++f) out[f * SMO_CROSS_PANEL] = row[f];
  });
}

// C[j + r * ldc] = <row j of a, row first + r of b> for every row j of a
// and r < count: the sum runs over row j's entries in stored order from
// zero, each times the other row's value in its column (that row's last
// entry there, 0 without one), as the sparse library's product of the
// matrix with the other row's dense image sums it.
template <typename T>
__global__ void csrCrossProductKernel(SmoCsrRows<T> a, SmoCsrRows<T> b, unsigned long first, unsigned long count, T* C,
                                      unsigned long ldc) {
  const unsigned long rows = a.count;
  vex::gridStrideLanesByRow<SMO_THREADS_K>(rows * count, rows, [&](unsigned long e, unsigned long r) {
    const unsigned long j = e - r * rows;
    const unsigned long other = b.rows != nullptr ? b.rows[first + r] : first + r;
    const unsigned long own = a.rows != nullptr ? a.rows[j] : j;
    const int begin = b.rowPointers[other], end = b.rowPointers[other + 1];
    T sum = 0;
    for (int p = a.rowPointers[own]; p < a.rowPointers[own + 1]; ++p) {
      T x = 0;
      for (int q = end; q-- > begin;) {
        if (b.columns[q] == a.columns[p]) {
          x = b.values[q];
          break;
        }
      }
      sum += a.values[p] * x;
    }
    C[j + r * ldc] = sum;
  });
}

#if !defined(__CUDACC__)
// csrDenseProductKernel's rows [first, stop): each sum in stored order, as
// the sparse library sums it; with one dense row, four rows' sums side by
// side over the entries they have in common (their chains of additions
// overlap), else four dense rows per pass over a row's entries.
template <typename T>
void csrDenseProductRun(const SmoCsrRows<T>& a, const T* D, unsigned long ldd, unsigned long count, T* C,
                        unsigned long ldc, unsigned long first, unsigned long stop) {
  const T* v = a.values;
  const int* c = a.columns;
  auto entries = [&](unsigned long j, int& begin, int& end) {
    const unsigned long at = a.rows != nullptr ? a.rows[j] : j;
    begin = a.rowPointers[at];
    end = a.rowPointers[at + 1];
  };
  if (count == 1) {
    unsigned long j = first;
    for (; j + 4 <= stop; j += 4) {
      int b0, e0, b1, e1, b2, e2, b3, e3;
      entries(j, b0, e0);
      entries(j + 1, b1, e1);
      entries(j + 2, b2, e2);
      entries(j + 3, b3, e3);
      const int common = std::min(std::min(e0 - b0, e1 - b1), std::min(e2 - b2, e3 - b3));
      T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int q = 0; q < common; ++q) {
        s0 += v[b0 + q] * D[c[b0 + q]];
        s1 += v[b1 + q] * D[c[b1 + q]];
        s2 += v[b2 + q] * D[c[b2 + q]];
        s3 += v[b3 + q] * D[c[b3 + q]];
      }
      for (int p = b0 + common; p < e0; ++p) s0 += v[p] * D[c[p]];
      for (int p = b1 + common; p < e1; ++p) s1 += v[p] * D[c[p]];
      for (int p = b2 + common; p < e2; ++p) s2 += v[p] * D[c[p]];
      for (int p = b3 + common; p < e3; ++p) s3 += v[p] * D[c[p]];
      C[j] = s0;
      C[j + 1] = s1;
      C[j + 2] = s2;
      C[j + 3] = s3;
    }
    for (; j < stop; ++j) {
      int b, e;
      entries(j, b, e);
      T sum = 0;
      for (int p = b; p < e; ++p) sum += v[p] * D[c[p]];
      C[j] = sum;
    }
    return;
  }
  for (unsigned long j = first; j < stop; ++j) {
    int b, e;
    entries(j, b, e);
    unsigned long r = 0;
    for (; r + 4 <= count; r += 4) {
      const T* d0 = D + r * ldd;
      const T* d1 = d0 + ldd;
      const T* d2 = d1 + ldd;
      const T* d3 = d2 + ldd;
      T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int p = b; p < e; ++p) {
        const T x = v[p];
        const int k = c[p];
        s0 += x * d0[k];
        s1 += x * d1[k];
        s2 += x * d2[k];
        s3 += x * d3[k];
      }
      C[j + r * ldc] = s0;
      C[j + (r + 1) * ldc] = s1;
      C[j + (r + 2) * ldc] = s2;
      C[j + (r + 3) * ldc] = s3;
    }
    for (; r < count; ++r) {
      const T* d = D + r * ldd;
      T sum = 0;
      for (int p = b; p < e; ++p) sum += v[p] * d[c[p]];
      C[j + r * ldc] = sum;
    }
  }
}
#endif

// C[j + r * ldc] = the sum over row j's entries of its value times element
// column of dense row r (D + r * ldd), for every row j of a and r < count:
// the product of compressed rows with dense ones, each sum in stored order
// from zero as the sparse library's forms it.
template <typename T>
__global__ void csrDenseProductKernel(SmoCsrRows<T> a, const T* D, unsigned long ldd, unsigned long count, T* C,
                                      unsigned long ldc) {
#if defined(__CUDACC__)
  const unsigned long rows = a.count;
  vex::gridStride(rows * count, [&](unsigned long e) {
    const unsigned long r = e / rows, j = e - r * rows;
    const unsigned long at = a.rows != nullptr ? a.rows[j] : j;
    const T* d = D + r * ldd;
    T sum = 0;
    for (int p = a.rowPointers[at]; p < a.rowPointers[at + 1]; ++p) sum += a.values[p] * d[a.columns[p]];
    C[j + r * ldc] = sum;
  });
#else
  // A block takes one stretch of rows, as the library splits them.
  const unsigned long per = (a.count + gridDim.x - 1) / gridDim.x;
  const unsigned long first = blockIdx.x * per;
  if (first < a.count) csrDenseProductRun(a, D, ldd, count, C, ldc, first, std::min(a.count, first + per));
#endif
}

}  // namespace vexsvm
