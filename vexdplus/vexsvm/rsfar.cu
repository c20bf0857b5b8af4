#include "vexsvm/rsfar.h"

#include <algorithm>

#include "vexsvm/rscore.h"
#include "inc/vexdevutil.cuh"
#include "inc/vexlaunch.h"

namespace vexmag {

namespace {
constexpr unsigned int FAR_THREADS = 128;
// Products per block at least: a block of a few (each a handful of
// differences) would cost the host backend more to hand out than its work.
constexpr unsigned long FAR_ITEMS = 64 * FAR_THREADS;
}  // namespace

#if !defined(__CUDACC__)
typedef double FarQuad __attribute__((vector_size(4 * sizeof(double)), aligned(sizeof(double))));

// out[k] -= half the sum over the m columns of (a[t * lda] - b[t * n +
// k])^2 for k < length: four products side by side, each summed column
// after column as one product at a time would be, so the bits are the
// device's. (One product at a time, a column's differences took eight
// times the instructions of the rows' own products per column.)
__attribute__((target_clones("avx2", "default"))) void lessFarRun(double* out, const double* a, unsigned long lda,
                                                                  const double* b, unsigned long n, unsigned long m,
                                                                  unsigned long length) {
  unsigned long k = 0;
  for (; k + 4 <= length; k += 4) {
    FarQuad sum = FarQuad{};
    for (unsigned long t = 0; t < m; ++t) {
      const FarQuad d = a[t * lda] - *reinterpret_cast<const FarQuad*>(b + t * n + k);
      sum += d * d;
    }
    *reinterpret_cast<FarQuad*>(out + k) -= sum / 2;
  }
  for (; k < length; ++k) {
    double sum = 0;
    for (unsigned long t = 0; t < m; ++t) {
      const double d = a[t * lda] - b[t * n + k];
      sum += d * d;
    }
    out[k] -= sum / 2;
  }
}
#endif

// Each difference is formed from the values as they stand, so that rows
// far from the origin, and from each other's centre, keep every digit of
// their distance in these columns.
template <typename T>
__global__ void lessFarDistancesKernel(T* C, unsigned long ldc, const T* a, unsigned long lda, unsigned long count,
                                       const T* b, unsigned long n, unsigned long m) {
#if defined(__CUDACC__)
  vex::gridStride(count * n, [&](unsigned long e) {
    const unsigned long r = e / n, j = e - r * n;
    T sum = 0;
    for (unsigned long t = 0; t < m; ++t) {
      const T d = a[t * lda + r] - b[t * n + j];
      sum += d * d;
    }
    C[r * ldc + j] -= sum / 2;
  });
#else
  // A stretch of one row's products at a time.
  vex::forEachRowStretch<FAR_THREADS>(count * n, n, [&](unsigned long r, unsigned long begin, unsigned long end) {
    const unsigned long first = begin - r * n;
    lessFarRun(C + r * ldc + first, a + r, lda, b + first, n, m, end - begin);
  });
#endif
}

template <typename T>
void launchLessFarDistances(T* C, unsigned long ldc, const T* a, unsigned long lda, unsigned long count, const T* b,
                            unsigned long n, unsigned long m) {
  const unsigned long total = count * n;
  if (total == 0) return;
  const unsigned int blocks = (unsigned int)std::min<unsigned long>((total + FAR_ITEMS - 1) / FAR_ITEMS, 1024);
  auto k = lessFarDistancesKernel<T>;
  VEX_LAUNCH(k, blocks, vex::laneThreads<FAR_THREADS>)(C, ldc, a, lda, count, b, n, m);
  __vexSafeCall(cudaGetLastError(), __FILE__, __LINE__);
}

template void launchLessFarDistances<double>(double*, unsigned long, const double*, unsigned long, unsigned long,
                                             const double*, unsigned long, unsigned long);

}  // namespace vexmag
