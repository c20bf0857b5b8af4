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

// Each difference is formed from the values as they stand, so that rows
// far from the origin, and from each other's centre, keep every digit of
// their distance in these columns. M: the column count where it is known
// when compiled (0: m): one column, the usual case, took 1.7 times the
// instructions with its count read at run time.
template <typename T, unsigned long M>
__global__ void lessFarDistancesKernel(T* C, unsigned long ldc, const T* a, unsigned long count, const T* b,
                                       unsigned long n, unsigned long m) {
  const unsigned long width = M != 0 ? M : m;
  vex::gridStrideLanesByRow<FAR_THREADS>(count * n, n, [&](unsigned long e, unsigned long r) {
    const unsigned long j = e - r * n;
    const T* x = a + r * width;
    const T* y = b + j * width;
    T sum = 0;
    for (unsigned long t = 0; t < width; ++t) {
      const T d = x[t] - y[t];
      sum += d * d;
    }
    C[r * ldc + j] -= sum / 2;
  });
}

template <typename T>
void launchLessFarDistances(T* C, unsigned long ldc, const T* a, unsigned long count, const T* b, unsigned long n,
                            unsigned long m) {
  const unsigned long total = count * n;
  if (total == 0) return;
  const unsigned int blocks = (unsigned int)std::min<unsigned long>((total + FAR_ITEMS - 1) / FAR_ITEMS, 1024);
  auto k = m == 1 ? lessFarDistancesKernel<T, 1> : lessFarDistancesKernel<T, 0>;
  VEX_LAUNCH(k, blocks, vex::laneThreads<FAR_THREADS>)(C, ldc, a, count, b, n, m);
  __vexSafeCall(cudaGetLastError(), __FILE__, __LINE__);
}

template void launchLessFarDistances<double>(double*, unsigned long, const double*, unsigned long, const double*,
                                             unsigned long, unsigned long);

}  // namespace vexmag
