// The GPU concordance counts against a direct count over all observation
// pairs (gamma is S / N, so it shows both counts), across observation blocks
// and variable groups, with ties, missing values and infinities; and a user
// interruption in the middle of the pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "testbind.h"
#include "vexext/vexcor.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

int sign(float a, float b) { return b > a ? 1 : (b < a ? -1 : 0); }

// Gamma of columns a and b (n observations) by counting every pair.
float directGamma(const float* a, const float* b, size_t n) {
  long long s = 0, untied = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const int p = sign(a[i], a[j]) * sign(b[i], b[j]);
      s += p;
      untied += p != 0;
    }
  return float(s) / float(untied);
}

std::vector<float> sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, 40);
  std::vector<float> v(n);
  for (float& x : v) x = float(level(rng));
  for (size_t k = 0; k < n; k += 97) v[k] = NaN;
  for (size_t k = 5; k < n; k += 131) v[k] = (k / 131) % 2 ? INF : -INF;
  return v;
}

std::vector<float> gammaOnGpu(std::vector<float>& x, std::vector<float>& y, size_t nx, size_t ny, size_t nobs) {
  vex::HVector<float> xv(x.data(), x.size(), vex::MEM_HOST);
  vex::HVector<float> yv(y.data(), y.size(), vex::MEM_HOST);
  vex::HVector<float> r(nx * ny, vex::MEM_HOST);
  vex::HVector<float> test;
  vexcor::VEXKendallCorrelation<float> k(xv, yv, nx, ny, nobs, "gamma", "pairwise.complete.obs", true);
  k.find(r, test);
  return std::vector<float>(r.data, r.data + nx * ny);
}

TEST(KendallCounts, GammaMatchesDirectCountAcrossBlocksAndGroups) {
  const size_t nobs = 4097, nx = 5, ny = 2;
  std::vector<float> x = sample(nobs * nx, 1);
  std::vector<float> y = sample(nobs * ny, 2);
  const std::vector<float> got = gammaOnGpu(x, y, nx, ny, nobs);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      EXPECT_FLOAT_EQ(got[i + j * nx], directGamma(&x[i * nobs], &y[j * nobs], nobs)) << i << ", " << j;
}

TEST(KendallCounts, InterruptionEndsThePassAndTheNextCallCounts) {
  const size_t nobs = 50;
  std::vector<float> x = sample(nobs * 2, 3);
  std::vector<float> y = sample(nobs, 4);
  vextest::setInterrupted(true);
  const std::string message = vextest::messageOf([&] { gammaOnGpu(x, y, 2, 1, nobs); });
  vextest::setInterrupted(false);
  EXPECT_EQ(message, "Caught user interruption!");
  const std::vector<float> got = gammaOnGpu(x, y, 2, 1, nobs);
  EXPECT_FLOAT_EQ(got[1], directGamma(&x[nobs], y.data(), nobs));
}

}  // namespace
