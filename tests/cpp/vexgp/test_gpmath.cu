// Device arithmetic of the kernel matrices: the binary logarithm from the
// bits brackets log2 over the whole normal range, and the column walk hands
// every element of a packed triangle or a column-major matrix to exactly
// one stretch, with its row and column, however runs and grid cut it.
#include "vexgp/gpmath.cuh"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "inc/vexlaunch.h"
#include "inc/vexvectors.h"

namespace {

using vexgp::device::LOG2_SLACK;
using vexgp::device::LOG2_UNIT;
using vexgp::device::log2Bits;

double fromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

__global__ void log2Kernel(const double* x, double* out, unsigned n) {
  vex::gridStride(n, [&](unsigned i) { out[i] = log2Bits(x[i]) / LOG2_UNIT - 1023; });
}

template <typename T>
std::vector<T> fetch(const vex::DeviceVector<T>& v, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), v.data, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

TEST(GPMath, Log2BitsBracketTheLogarithm) {
  // Powers of two, their neighbours, the fraction where log2(1 + f) - f
  // peaks (1 + f = 1 / ln 2), the ends of the normal range, and random bit
  // patterns of every exponent.
  const double peak = 1 / std::log(2.0);
  std::vector<double> x{peak, 1, 2, 0.5, std::ldexp(peak, 700), DBL_MIN, DBL_MAX, 1e-300, 1e300};
  x.push_back(std::nextafter(2.0, 0.0));
  x.push_back(std::nextafter(1.0, 2.0));
  std::mt19937_64 rng(5);
  while (x.size() < 200000) {
    const double r = fromBits(rng() >> 1);
    if (std::isnormal(r)) x.push_back(r);
  }
  const unsigned n = (unsigned)x.size();
  vex::DeviceVector<double> dx(n), dout(n);
  ASSERT_EQ(cudaMemcpy(dx.data, x.data(), n * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
  constexpr auto kernel = log2Kernel;
  VEX_LAUNCH(kernel, 64, 128)(dx.data, dout.data, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<double> below = fetch(dout, n);
  for (unsigned i = 0; i < n; ++i) {
    const long double exact = std::log2((long double)x[i]);
    ASSERT_LE((long double)below[i], exact) << x[i];
    ASSERT_LE(exact, (long double)below[i] + LOG2_SLACK) << x[i];
  }
  // The slack is not much wider than it must be.
  EXPECT_GT(std::log2(peak) - below[0], LOG2_SLACK - 1e-4);
}

constexpr unsigned LANES = 128;

template <bool packed>
__global__ void visitKernel(uint64_t L, uint64_t n, uint64_t* rows, uint64_t* columns, unsigned* visits) {
  vexgp::device::forEachColumnStretch<LANES, packed>(L, n,
                                                     [&](uint64_t j, uint64_t first, uint64_t begin, uint64_t end) {
                                                       for (uint64_t e = begin; e < end; ++e) {
                                                         rows[e] = e - first;
                                                         columns[e] = j;
                                                         atomicAdd(visits + e, 1u);
                                                       }
                                                     });
}

// Row and column of every element of the n x n packed triangle (packed) or
// of the n x m matrix, walked by a grid of the given blocks.
void expectEveryElementOnce(bool packed, uint64_t n, uint64_t m, unsigned blocks) {
  const uint64_t L = packed ? n * (n + 1) / 2 : n * m;
  vex::DeviceVector<uint64_t> rows(L), columns(L);
  vex::DeviceVector<unsigned> visits(L);
  ASSERT_EQ(cudaMemset(visits.data, 0, L * sizeof(unsigned)), cudaSuccess);
  constexpr auto packedKernel = visitKernel<true>;
  constexpr auto generalKernel = visitKernel<false>;
  if (packed)
    VEX_LAUNCH(packedKernel, blocks, vex::laneThreads<LANES>)(L, n, rows.data, columns.data, visits.data);
  else
    VEX_LAUNCH(generalKernel, blocks, vex::laneThreads<LANES>)(L, n, rows.data, columns.data, visits.data);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<uint64_t> i = fetch(rows, L), j = fetch(columns, L);
  const std::vector<unsigned> count = fetch(visits, L);
  for (uint64_t c = 0, e = 0; e < L; ++c)
    for (uint64_t r = 0; r < (packed ? c + 1 : n); ++r, ++e)
      ASSERT_TRUE(count[e] == 1 && i[e] == r && j[e] == c)
          << (packed ? "packed " : "general ") << n << " x " << m << ", " << blocks << " blocks: element " << e
          << " visited " << count[e] << " times as (" << i[e] << ", " << j[e] << "), not (" << r << ", " << c << ")";
}

TEST(GPMath, ColumnWalkVisitsEveryElementOnce) {
  // Columns shorter and longer than a run, runs ending inside and at the end
  // of a column, one block and grids that stride several times.
  for (uint64_t n : {1, 2, 15, 16, 17, 127, 128, 129, 300})
    for (unsigned blocks : {1u, 3u, 64u, 1024u}) {
      expectEveryElementOnce(true, n, n, blocks);
      expectEveryElementOnce(false, n, 7, blocks);
      expectEveryElementOnce(false, n, 1, blocks);
    }
}

}  // namespace
