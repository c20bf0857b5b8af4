// The hierarchical linear model's chain over several batches of variates, and
// the user interrupt between iterations.
#include "testbind.h"

#include <gtest/gtest.h>

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "rbayes/rhierlmc.h"

namespace {

using Matrix = vex::HostMatrix<double>;

// Four units of 3 to 6 rows, two regressors, one unit covariate.
struct Problem {
  static constexpr unsigned long nreg = 4, nvar = 2, nz = 1;
  std::vector<double> data, z = std::vector<double>(nreg, 1.0), deltabar = {0, 0}, a = {0.01}, v = {4, 0, 0, 4},
                            ssq = std::vector<double>(nreg, 0.0);
  unsigned long rows = 0;

  Problem() {
    std::mt19937 g(3);
    std::normal_distribution<double> e(0, 1);
    std::vector<double> id, y, x1, x2;
    for (unsigned long i = 0; i < nreg; ++i)
      for (unsigned long t = 0; t < 3 + i; ++t) {
        id.push_back(i + 1);
        x1.push_back(1);
        x2.push_back(e(g));
        y.push_back(1 + 2 * x2.back() + e(g));
      }
    rows = id.size();
    for (const auto* column : {&id, &y, &x1, &x2}) data.insert(data.end(), column->begin(), column->end());
  }
};

struct Chain {
  std::vector<double> vbeta, delta, tau, betas;
  std::string printed, message;
};

Chain runChain(unsigned long draws, unsigned long keep, int seed) {
  Problem p;
  Chain c{std::vector<double>(draws * p.nvar * p.nvar, -1),
          std::vector<double>(draws * p.nz * p.nvar, -1),
          std::vector<double>(draws * p.nreg, -1),
          std::vector<double>(draws * p.nreg * p.nvar, -1),
          "",
          ""};
  const Matrix vbeta(c.vbeta.data(), draws, p.nvar * p.nvar), delta(c.delta.data(), draws, p.nz * p.nvar);
  const Matrix tau(c.tau.data(), draws, p.nreg);
  vextest::clearPrinted();
  c.message = vextest::messageOf([&] {
    vexrand::RngContext<double> rng(seed, 0);
    rbayes::RHierLMC<double> sampler(rng);
    sampler.run(Matrix(p.data.data(), p.rows, p.nvar + 2), Matrix(p.z.data(), p.nreg, p.nz),
                Matrix(p.deltabar.data(), p.nz, p.nvar), Matrix(p.a.data(), p.nz, p.nz),
                Matrix(p.v.data(), p.nvar, p.nvar), Matrix(p.ssq.data(), p.nreg, 1), 3.0, 5.0, keep,
                rbayes::HierLMCDraws<double>{vbeta, delta, tau, c.betas.data(), true});
  });
  c.printed = vextest::printed();
  return c;
}

bool allFinite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x) || x == -1) return false;
  return true;
}

#ifndef VEX_BACKEND_CUDA
TEST(RHierLMC, ChainRunsAcrossBatchesWithAShortLastOne) {
  // 20 KiB free once the generator states are in place: 5120 / (8 q) with
  // q = 11 normals per iteration gives 64 iterations per batch, so the 249
  // iterations run in three full batches and a short one.
  size_t free = 0, total = 0;
  cuMemGetInfo(&free, &total);
  cudahost::setDeviceMemoryTotal(total - free + 1024 * sizeof(curandStateXORWOW) + 20 * 1024);
  const Chain small = runChain(125, 2, 9), again = runChain(125, 2, 9);
  cudahost::setDeviceMemoryTotal(size_t(16) << 30);
  EXPECT_EQ(small.message, "<no exception>");
  EXPECT_EQ(small.printed, "...\n");  // 249 iterations: marks at 0, 100 and 200
  EXPECT_TRUE(allFinite(small.vbeta) && allFinite(small.delta) && allFinite(small.tau) && allFinite(small.betas));
  EXPECT_EQ(small.betas, again.betas);
  EXPECT_NE(small.betas, runChain(125, 2, 9).betas) << "the batch size shapes the sequence of variates";
}
#endif

TEST(RHierLMC, InterruptStopsTheChainKeepingEarlierDraws) {
  vextest::setInterrupted(true);
  const Chain c = runChain(3, 1, 4);
  vextest::setInterrupted(false);
  EXPECT_EQ(c.message, "Caught user interruption!");
  EXPECT_EQ(c.printed, ".");  // no final newline
  // The first iteration stored its draw before the poll.
  EXPECT_NE(c.tau[0], -1);
  EXPECT_EQ(c.tau[1], -1);
}

}  // namespace
