// Intrinsics of device code: bit reinterpretations, fast math forms and the
// device min/max, computed in a kernel and checked against the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "launch_compat.h"

namespace {

template <class To, class From>
To bits(From v) {
  To r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}

__global__ void bitsKernel(const double* in, double* out, int* words, long long* wide, int n) {
  int i = threadIdx.x;
  if (i >= n) return;
  double d = __ldg(in + i);
  words[2 * i] = __double2loint(d);
  words[2 * i + 1] = __double2hiint(d);
  out[i] = __hiloint2double(words[2 * i + 1], words[2 * i]);
  wide[i] = __double_as_longlong(d);
  out[n + i] = __longlong_as_double(wide[i]);
}

TEST(Intrinsics, DoubleWordsRoundTripBitExact) {
  std::vector<double> v = {-0.0,
                           1.0,
                           -2.5,
                           std::numeric_limits<double>::denorm_min(),
                           bits<double>(0x7ff80000deadbeefull),
                           bits<double>(0xfff0000000000001ull),
                           std::numeric_limits<double>::infinity()};
  const int n = int(v.size());
  double *in, *out;
  int* words;
  long long* wide;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&in, n * sizeof(double)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, 2 * n * sizeof(double)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&words, 2 * n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&wide, n * sizeof(long long)));
  cudaMemcpy(in, v.data(), n * sizeof(double), cudaMemcpyHostToDevice);
  TEST_LAUNCH(bitsKernel, 1, 32)(in, out, words, wide, n);
  std::vector<double> o(2 * n);
  std::vector<int> w(2 * n);
  std::vector<long long> l(n);
  cudaMemcpy(o.data(), out, o.size() * sizeof(double), cudaMemcpyDeviceToHost);
  cudaMemcpy(w.data(), words, w.size() * sizeof(int), cudaMemcpyDeviceToHost);
  cudaMemcpy(l.data(), wide, l.size() * sizeof(long long), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t b = bits<std::uint64_t>(v[i]);
    EXPECT_EQ(std::uint32_t(b), std::uint32_t(w[2 * i])) << i;
    EXPECT_EQ(std::uint32_t(b >> 32), std::uint32_t(w[2 * i + 1])) << i;
    EXPECT_EQ(b, bits<std::uint64_t>(o[i])) << i;
    EXPECT_EQ(b, std::uint64_t(l[i])) << i;
    EXPECT_EQ(b, bits<std::uint64_t>(o[n + i])) << i;
  }
  cudaFree(in);
  cudaFree(out);
  cudaFree(words);
  cudaFree(wide);
}

__global__ void floatKernel(const float* in, float* out, int n) {
  int i = threadIdx.x;
  if (i >= n) return;
  float x = in[i];
  float* o = out + 9 * i;
  o[0] = __int_as_float(__float_as_int(x));
  o[1] = __saturatef(x);
  o[2] = __expf(x);
  o[3] = __log2f(fabsf(x));
  o[4] = exp2f(x);
  o[5] = __powf(fabsf(x), 1.5f);
  o[6] = __fdividef(x, 3.0f);
  o[7] = rsqrtf(fabsf(x));
  o[8] = __double2float_rn(double(x) / 3.0);
}

TEST(Intrinsics, FloatFunctions) {
  const std::vector<float> v = {0.5f, -0.25f, 2.0f, 1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 7.75f};
  const int n = int(v.size());
  float *in, *out;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&in, n * sizeof(float)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, 9 * n * sizeof(float)));
  cudaMemcpy(in, v.data(), n * sizeof(float), cudaMemcpyHostToDevice);
  TEST_LAUNCH(floatKernel, 1, 32)(in, out, n);
  std::vector<float> o(9 * n);
  cudaMemcpy(o.data(), out, o.size() * sizeof(float), cudaMemcpyDeviceToHost);
  for (int i = 0; i < n; ++i) {
    const float x = v[i];
    const float* r = &o[9 * i];
    EXPECT_EQ(bits<std::uint32_t>(x), bits<std::uint32_t>(r[0]));
    // Saturation clamps to [0, 1] and maps NaN to 0.
    EXPECT_EQ(std::isnan(x) ? 0.0f : std::min(std::max(x, 0.0f), 1.0f), r[1]) << x;
    if (std::isnan(x)) continue;
    // The fast forms may be approximations on a GPU; here they are close to
    // the exact functions.
    EXPECT_NEAR(std::exp(double(x)), r[2], 1e-6 * std::exp(double(x)));
    if (x != 0.0f) {
      EXPECT_NEAR(std::log2(std::fabs(double(x))), r[3], 1e-6);
    }
    EXPECT_NEAR(std::exp2(double(x)), r[4], 1e-6 * std::exp2(double(x)));
    EXPECT_NEAR(std::pow(std::fabs(double(x)), 1.5), r[5], 1e-5 * (1 + std::fabs(x) * 3));
    EXPECT_NEAR(x / 3.0, r[6], 1e-6);
    if (x != 0.0f) {
      EXPECT_NEAR(1 / std::sqrt(std::fabs(double(x))), r[7], 1e-6);
    }
    EXPECT_EQ(float(double(x) / 3.0), r[8]);
  }
  cudaFree(in);
  cudaFree(out);
}

__global__ void minMaxKernel(int* ints, unsigned* uns, double* reals) {
  int a = -3;
  unsigned b = 2u;
  ints[0] = min(a, 5);
  ints[1] = max(a, -7);
  uns[0] = min(b, 7u);
  uns[1] = max(a, b);  // mixed signedness compares as unsigned
  uns[2] = max(blockDim.x, 1u);
  reals[0] = min(1.5, -2.0);
  reals[1] = max(1.5f, 2.5f);
  reals[2] = fma(2.0, 3.0, 1.0);
  reals[3] = fmaf(2.0f, 3.0f, 1.0f);
  reals[4] = rsqrt(4.0);
}

TEST(Intrinsics, MinMaxAndFma) {
  int* ints;
  unsigned* uns;
  double* reals;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&ints, 2 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&uns, 3 * sizeof(unsigned)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&reals, 5 * sizeof(double)));
  TEST_LAUNCH(minMaxKernel, 1, 1)(ints, uns, reals);
  int hi[2];
  unsigned hu[3];
  double hr[5];
  cudaMemcpy(hi, ints, sizeof hi, cudaMemcpyDeviceToHost);
  cudaMemcpy(hu, uns, sizeof hu, cudaMemcpyDeviceToHost);
  cudaMemcpy(hr, reals, sizeof hr, cudaMemcpyDeviceToHost);
  EXPECT_EQ(-3, hi[0]);
  EXPECT_EQ(-3, hi[1]);
  EXPECT_EQ(2u, hu[0]);
  EXPECT_EQ(unsigned(-3), hu[1]);
  EXPECT_EQ(1u, hu[2]);
  EXPECT_EQ(-2.0, hr[0]);
  EXPECT_EQ(2.5, hr[1]);
  EXPECT_EQ(7.0, hr[2]);
  EXPECT_EQ(7.0, hr[3]);
  EXPECT_EQ(0.5, hr[4]);
  cudaFree(ints);
  cudaFree(uns);
  cudaFree(reals);
  // Host code that uses the standard algorithms still compiles and resolves.
  using std::max;
  using std::min;
  EXPECT_EQ(2, min(2, 3));
  EXPECT_EQ(3.5, max(3.5, 1.0));
  EXPECT_EQ(std::size_t(4), std::max<std::size_t>(4, 2));
}

}  // namespace
