// Mean quadrature over several chunks of points (the device memory made small
// enough that 4000 points take three) gives what one chunk gives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vexgp/kaqquad.h"

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

namespace {

struct Result {
  std::vector<double> expectations;
  double logSum;
};

Result quadrature(std::vector<double>& means, std::vector<int>& classes, size_t N, size_t K, std::vector<double>& nodes,
                  std::vector<double>& weights) {
  Result r{std::vector<double>(N * K), 0};
  vex::HostMatrix<double> M(means.data(), N, K), Y(r.expectations.data(), N, K);
  vex::HVector<int> y(classes.data(), N, vex::MEM_HOST);
  vex::HVector<double> u(nodes.data(), nodes.size(), vex::MEM_HOST), w(weights.data(), weights.size(), vex::MEM_HOST);
  vexgp::KaqMQuad<double> quad(u, w);
  r.logSum = quad.find(Y, M, y);
  return r;
}

TEST(KaqMQuad, ChunksGiveTheSameResult) {
#ifdef VEX_BACKEND_CUDA
  GTEST_SKIP() << "the device memory total is a setting of the host platform";
#else
  const size_t N = 4000, K = 4, L = 20;
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  std::vector<double> means(N * K), nodes(L), weights(L);
  std::vector<int> classes(N);
  for (double& m : means) m = 1.5 * normal(rng);
  for (size_t n = 0; n < N; ++n) classes[n] = int(rng() % K);
  // A crude rule is enough: both runs use the same one.
  for (size_t q = 0; q < L; ++q) {
    nodes[q] = -4 + 8.0 * q / (L - 1);
    weights[q] = std::exp(-nodes[q] * nodes[q] / 2) * 8.0 / (L - 1) / std::sqrt(2 * M_PI);
  }
  const Result whole = quadrature(means, classes, N, K, nodes, weights);
  // 3/4 of about 390 KB free at 8 (L + 2 K + 3) bytes a point: chunks of 1536
  // points.
  cudahost::setDeviceMemoryTotal(400 << 10);
  const Result chunked = quadrature(means, classes, N, K, nodes, weights);
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);  // the default
  EXPECT_EQ(chunked.expectations, whole.expectations);
  EXPECT_NEAR(chunked.logSum, whole.logSum, 1e-9 * std::fabs(whole.logSum));
#endif
}

}  // namespace
