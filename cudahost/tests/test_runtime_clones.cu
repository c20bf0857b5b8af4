// Kernels compiled per instruction set (this file is built with
// CUDAHOST_KERNEL_CLONES on the host backend): the clone that the processor
// runs computes what the baseline x86-64 code computes, to the bit, so that
// results do not depend on the machine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "launch_compat.h"

namespace {

// Products, quotients and sums that a contraction into fused multiply-adds
// or a reassociation would change, and library functions.
__host__ __device__ __forceinline__ float mix(float a, float b, float c) {
  const float t = a * b + c;
  return t / (a + 1.5f) - sqrtf(fabsf(c)) * expf(-a * a) + (b * c - a);
}

__global__ void mixKernel(float* out, const float* a, const float* b, const float* c, unsigned n) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x)
    out[i] = mix(a[i], b[i], c[i]);
}

// A running sum, which vectorised code must keep in order.
__global__ void prefixKernel(float* out, const float* a, unsigned n) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  float sum = 0;
  for (unsigned i = 0; i < n; ++i) out[i] = sum += a[i] * a[i];
}

std::vector<float> values(size_t n, std::mt19937& gen) {
  std::uniform_real_distribution<float> u(-30, 30);
  std::vector<float> v(n);
  for (auto& x : v) x = u(gen);
  v[0] = 1e-40f;  // subnormal
  v[1] = -0.0f;
  v[2] = 3e38f;
  return v;
}

float* device(const std::vector<float>& h) {
  float* p = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&p, h.size() * sizeof(float)));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(p, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice));
  return p;
}

std::vector<float> host(const float* p, size_t n) {
  std::vector<float> h(n);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(h.data(), p, n * sizeof(float), cudaMemcpyDeviceToHost));
  return h;
}

TEST(KernelClones, ComputeWhatTheBaselineComputes) {
  constexpr unsigned n = 10007;
  std::mt19937 gen(11);
  const auto a = values(n, gen), b = values(n, gen), c = values(n, gen);
  float *da = device(a), *db = device(b), *dc = device(c), *out = device(std::vector<float>(n));
  // Through the kernel's name and through a pointer to it.
  TEST_LAUNCH(mixKernel, 7, 64)(out, da, db, dc, n);
  const auto byName = host(out, n);
  auto kernel = prefixKernel;
  TEST_LAUNCH(kernel, 1, 1)(out, da, n);
  const auto prefix = host(out, n);
  std::vector<float> mixed(n), sums(n);
  float sum = 0;
  for (unsigned i = 0; i < n; ++i) {
    mixed[i] = mix(a[i], b[i], c[i]);
    sums[i] = sum += a[i] * a[i];
  }
  EXPECT_EQ(0, std::memcmp(byName.data(), mixed.data(), n * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(prefix.data(), sums.data(), n * sizeof(float)));
  for (float* p : {da, db, dc, out}) cudaFree(p);
}

}  // namespace
