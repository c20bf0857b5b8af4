// Relevance determination polls for interrupts once per batch, and a batch
// holds a bounded amount of work: 300 points make a candidate's Cholesky
// alone about 4.5 million multiply-adds, so 300 candidates come in several
// batches (one batch of up to 1024 took about 8 s on the host platform, with
// one poll); still enough of them for a block of the factorisation (one
// matrix) on each of the 4 multiprocessors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include "inc/vexdev.h"
#include "inc/vexhostmatrix.h"
#include "testbind.h"
#include "vexgp/kaqard2.h"

namespace {

TEST(KaqARD2, BatchesAreBoundedByWorkAndPolled) {
#ifndef VEX_BACKEND_CUDA
  cudahost::setWorkerCount(4);
#endif
  const uint64_t N = 300, Kd = 2, K = 3, S = 300;
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(0.5, 2.0);
  std::vector<double> x(N * Kd), t(N * K), theta(Kd * S), params{1.0, 0.0}, result(Kd);
  for (double& v : x) v = normal(rng);
  for (double& v : t) v = normal(rng);
  for (double& v : theta) v = uniform(rng);
  vex::HVector<double> kappa(params.data(), params.size(), vex::MEM_HOST), out(result.data(), Kd, vex::MEM_HOST);
  vex::HostMatrix<double> X(x.data(), N, Kd), T(t.data(), N, K), Theta(theta.data(), Kd, S);
  vexgp::KaqARD2<double> ard(kappa, "gaussian");
  const uint64_t B = ard.initialize(X, T, Theta);
  EXPECT_GE(B, uint64_t(vex::mpcount()));
  EXPECT_LE(B * (N * N * N / 6), vexgp::KaqARD2<double>::WORK_PER_BATCH);
  const long before = vextest::interruptPolls();
  ard.update(X, T, Theta, out);
  EXPECT_EQ(uint64_t(vextest::interruptPolls() - before), (S + B - 1) / B);
  EXPECT_GT(uint64_t(vextest::interruptPolls() - before), 1u);
  for (double r : result) EXPECT_TRUE(r >= 0.5 && r <= 2.0) << r;
}

// Candidates split over batches (the device memory made small enough for a
// few candidates at a time, the last batch short) give what one batch gives,
// to rounding: every candidate's matrix and class columns sit at their own
// offset in the batch.
TEST(KaqARD2, BatchesOfAnySizeGiveOneResult) {
#ifdef VEX_BACKEND_CUDA
  GTEST_SKIP() << "the device memory total is a setting of the host platform";
#else
  const uint64_t N = 60, Kd = 5, K = 3, S = 37;
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  std::vector<double> x(N * Kd), t(N * K), theta(Kd * S), params{1.0, 0.0};
  for (double& v : x) v = normal(rng);
  for (double& v : t) v = normal(rng);
  for (double& v : theta) v = std::exp(0.5 * normal(rng)) * 4;
  vex::HVector<double> kappa(params.data(), params.size(), vex::MEM_HOST);
  vex::HostMatrix<double> X(x.data(), N, Kd), T(t.data(), N, K), Theta(theta.data(), Kd, S);
  auto update = [&](uint64_t& batch) {
    std::vector<double> result(Kd);
    vex::HVector<double> out(result.data(), Kd, vex::MEM_HOST);
    vexgp::KaqARD2<double> ard(kappa, "laplacian");
    batch = ard.initialize(X, T, Theta);
    ard.update(X, T, Theta, out);
    return result;
  };
  uint64_t whole = 0, small = 0;
  const std::vector<double> one = update(whole);
  cudahost::setDeviceMemoryTotal(200 << 10);
  const std::vector<double> split = update(small);
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);  // the default
  EXPECT_EQ(whole, S);
  EXPECT_GT(small, 0u);
  EXPECT_LT(small, S / 3);
  EXPECT_NE(S % small, 0u);
  for (uint64_t i = 0; i < Kd; ++i) EXPECT_NEAR(split[i], one[i], 1e-13 * one[i]) << i;
#endif
}

}  // namespace
