// Host API generators: statuses, stream continuity across calls and seeds,
// and the distributions written into device memory (guard mode on, so a
// write outside the API's own scope would fault).
#include <gtest/gtest.h>

// Host backend only: the tests switch cudahost's guard mode and expect its
// generator types and statuses.
#ifndef VEX_BACKEND_CUDA
#include <cuda_runtime.h>
#include <curand.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cudahost/control.h"

namespace {

// Fixture for generator tests: each test gets guard mode, one default generator, and device
// buffers from deviceBuffer that TearDown frees, so test bodies never release anything themselves.
class CurandHost : public ::testing::Test {
protected:
  void SetUp() override {
    // Guard mode is switched on before the generator and any buffer exist, so every allocation the
    // test makes happens under it.
    cudahost::setGuardMode(true);
    ASSERT_EQ(curandCreateGenerator(&gen_, CURAND_RNG_PSEUDO_DEFAULT), CURAND_STATUS_SUCCESS);
  }
  void TearDown() override {
    // The generator is destroyed before the buffers are freed, and guard mode is switched off last
    // so it does not carry into later tests.
    EXPECT_EQ(curandDestroyGenerator(gen_), CURAND_STATUS_SUCCESS);
    for (void* p : buffers_) cudaFree(p);
    cudahost::setGuardMode(false);
  }

  // Allocates n elements of T, but never fewer than one: deviceBuffer<float>(0) asks for 4 bytes.
  // Each pointer is recorded in buffers_ for TearDown.
  template <typename T>
  T* deviceBuffer(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess);
    buffers_.push_back(p);
    return static_cast<T*>(p);
  }

  template <typename T>
  std::vector<double> download(const T* device, size_t n) {
    std::vector<T> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return std::vector<double>(host.begin(), host.end());
  }

  // Created in SetUp and destroyed in TearDown; tests use it only in between.
  curandGenerator_t gen_ = nullptr;
  std::vector<void*> buffers_;
};

// x is taken by value, so sorting leaves the caller's sample untouched. D is the largest gap
// between the CDF and the empirical step on either side of each sorted point. With n = 4 and f =
// 0.1 at x[0], the gaps are 0.1 - 0 and 0.25 - 0.1, so d becomes 0.15.
double ksStatistic(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = double(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - double(i) / n, double(i + 1) / n - f});
  }
  return d;
}

// Standard normal CDF through erfc, which keeps precision in the lower tail. For example,
// normalCdf(0) = 0.5.
double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

TEST(CurandHostStatus, GeneratorTypesAndMissingGenerators) {
  // Both accepted pseudo-random types must give a non-null generator that can be destroyed.
  for (curandRngType_t type : {CURAND_RNG_PSEUDO_DEFAULT, CURAND_RNG_PSEUDO_XORWOW}) {
    curandGenerator_t g = nullptr;
    ASSERT_EQ(curandCreateGenerator(&g, type), CURAND_STATUS_SUCCESS);
    EXPECT_NE(g, nullptr);
    EXPECT_EQ(curandDestroyGenerator(g), CURAND_STATUS_SUCCESS);
  }
  curandGenerator_t g = nullptr;
  // Quasi-random and other pseudo-random generators are not provided.
  EXPECT_EQ(curandCreateGenerator(&g, curandRngType_t(121)), CURAND_STATUS_TYPE_ERROR);
  EXPECT_EQ(curandCreateGenerator(&g, curandRngType_t(200)), CURAND_STATUS_TYPE_ERROR);
  // Failed creations leave the output generator null.
  EXPECT_EQ(g, nullptr);

  // These are host arrays that only serve as non-null arguments; each status below depends only on
  // the missing generator.
  float f[2];
  double d[2];
  EXPECT_EQ(curandDestroyGenerator(nullptr), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandSetPseudoRandomGeneratorSeed(nullptr, 1), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateUniform(nullptr, f, 2), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateUniformDouble(nullptr, d, 2), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateNormal(nullptr, f, 2, 0, 1), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateNormalDouble(nullptr, d, 2, 0, 1), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateLogNormal(nullptr, f, 2, 0, 1), CURAND_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(curandGenerateLogNormalDouble(nullptr, d, 2, 0, 1), CURAND_STATUS_NOT_INITIALIZED);
}

// Normal and log-normal values come in pairs, so the odd counts 1 and 3 fail with
// LENGTH_NOT_MULTIPLE, while uniform accepts any count.
TEST_F(CurandHost, PairedDistributionsNeedEvenCounts) {
  // Four elements cover the largest count used, the log-normal call with 4.
  float* f = deviceBuffer<float>(4);
  double* d = deviceBuffer<double>(4);
  for (size_t n : {1, 3}) {
    EXPECT_EQ(curandGenerateNormal(gen_, f, n, 0, 1), CURAND_STATUS_LENGTH_NOT_MULTIPLE);
    EXPECT_EQ(curandGenerateNormalDouble(gen_, d, n, 0, 1), CURAND_STATUS_LENGTH_NOT_MULTIPLE);
    EXPECT_EQ(curandGenerateLogNormal(gen_, f, n, 0, 1), CURAND_STATUS_LENGTH_NOT_MULTIPLE);
    EXPECT_EQ(curandGenerateLogNormalDouble(gen_, d, n, 0, 1), CURAND_STATUS_LENGTH_NOT_MULTIPLE);
    EXPECT_EQ(curandGenerateUniform(gen_, f, n), CURAND_STATUS_SUCCESS);
    EXPECT_EQ(curandGenerateUniformDouble(gen_, d, n), CURAND_STATUS_SUCCESS);
  }
  // Zero counts as even and succeeds.
  EXPECT_EQ(curandGenerateNormal(gen_, f, 0, 0, 1), CURAND_STATUS_SUCCESS);
  EXPECT_EQ(curandGenerateLogNormalDouble(gen_, d, 4, 0, 1), CURAND_STATUS_SUCCESS);
}

TEST_F(CurandHost, CallsContinueTheStreamAndSeedingRestartsIt) {
  const size_t n = 1000;
  float* f = deviceBuffer<float>(n);
  double* d = deviceBuffer<double>(n);

  // Reference run: with seed 5, 1000 uniforms and then 1000 normals are drawn from one stream in
  // two whole calls.
  ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(gen_, 5), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateUniform(gen_, f, n), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateNormalDouble(gen_, d, n, 1.0, 2.0), CURAND_STATUS_SUCCESS);
  const std::vector<double> uniformWhole = download(f, n), normalWhole = download(d, n);

  // Reseeding with the same seed restarts the stream. The uniforms are then split at the odd
  // position 401 and the normals at the even position 400, since paired calls need even counts.
  // Matching the whole run shows each call resumes exactly where the previous one stopped.
  ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(gen_, 5), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateUniform(gen_, f, 401), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateUniform(gen_, f + 401, n - 401), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateNormalDouble(gen_, d, 400, 1.0, 2.0), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateNormalDouble(gen_, d + 400, n - 400, 1.0, 2.0), CURAND_STATUS_SUCCESS);
  EXPECT_EQ(download(f, n), uniformWhole);
  EXPECT_EQ(download(d, n), normalWhole);

  // Without reseeding the stream goes on; another seed gives another stream.
  ASSERT_EQ(curandGenerateUniform(gen_, f, n), CURAND_STATUS_SUCCESS);
  // The stream carries on past the reference run, so these values differ from it.
  EXPECT_NE(download(f, n), uniformWhole);
  ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(gen_, 6), CURAND_STATUS_SUCCESS);
  ASSERT_EQ(curandGenerateUniform(gen_, f, n), CURAND_STATUS_SUCCESS);
  EXPECT_NE(download(f, n), uniformWhole);
}

// One distribution under test: a label for failure messages, a generator of n values, and the CDF
// the sample is checked against.
struct HostCase {
  std::string name;
  // Fills n values into a fresh device buffer and returns them.
  std::function<std::vector<double>(size_t)> generate;
  std::function<double(double)> cdf;
};

TEST_F(CurandHost, DistributionsPassKolmogorovSmirnov) {
  const double mean = 2.0, sd = 3.0, logMean = 0.5, logSd = 0.75;
  // Clamped to [0, 1] so that values at the ends still give valid probabilities.
  auto uniformCdf = [](double x) { return std::min(1.0, std::max(0.0, x)); };
  auto scaledNormalCdf = [=](double x) { return normalCdf((x - mean) / sd); };
  // Zero for x <= 0; otherwise the normal CDF of (log x - logMean) / logSd. For example, x = e^0.5
  // gives 0.5.
  auto logNormalCdf = [=](double x) { return x <= 0 ? 0.0 : normalCdf((std::log(x) - logMean) / logSd); };
  // Holds the same generator handle; the cases draw from it one after another, continuing one
  // seeded stream.
  auto gen = gen_;
  const std::vector<HostCase> cases = {
      {"uniform",
       [&](size_t n) {
         float* p = deviceBuffer<float>(n);
         EXPECT_EQ(curandGenerateUniform(gen, p, n), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       uniformCdf},
      {"uniform double",
       [&](size_t n) {
         double* p = deviceBuffer<double>(n);
         EXPECT_EQ(curandGenerateUniformDouble(gen, p, n), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       uniformCdf},
      {"normal",
       [&](size_t n) {
         float* p = deviceBuffer<float>(n);
         EXPECT_EQ(curandGenerateNormal(gen, p, n, float(mean), float(sd)), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       scaledNormalCdf},
      {"normal double",
       [&](size_t n) {
         double* p = deviceBuffer<double>(n);
         EXPECT_EQ(curandGenerateNormalDouble(gen, p, n, mean, sd), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       scaledNormalCdf},
      {"log-normal",
       [&](size_t n) {
         float* p = deviceBuffer<float>(n);
         EXPECT_EQ(curandGenerateLogNormal(gen, p, n, float(logMean), float(logSd)), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       logNormalCdf},
      {"log-normal double",
       [&](size_t n) {
         double* p = deviceBuffer<double>(n);
         EXPECT_EQ(curandGenerateLogNormalDouble(gen, p, n, logMean, logSd), CURAND_STATUS_SUCCESS);
         return download(p, n);
       },
       logNormalCdf},
  };
  const size_t n = 20000;
  // The stream is seeded once before the loop, so each case continues from the values the previous
  // case drew.
  ASSERT_EQ(curandSetPseudoRandomGeneratorSeed(gen_, 2026), CURAND_STATUS_SUCCESS);
  for (const HostCase& c : cases) {
    const std::vector<double> x = c.generate(n);
    // The bound 1.949 / sqrt(n) is about 0.0138 for n = 20000.
    EXPECT_LT(ksStatistic(x, c.cdf), 1.949 / std::sqrt(double(n))) << c.name;
    // rfind at position 0 tests for the prefix, which matches both "uniform" and "uniform double".
    // Their values must lie in (0, 1]: zero is excluded and one is allowed.
    if (c.name.rfind("uniform", 0) == 0) {
      for (double u : x) ASSERT_TRUE(u > 0 && u <= 1) << c.name << " " << u;
    }
  }
}

#endif  // VEX_BACKEND_CUDA
