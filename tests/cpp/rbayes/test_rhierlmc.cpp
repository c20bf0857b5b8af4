// The hierarchical linear model's chain over several batches of variates, and
// the user interrupt between iterations.
#include "testbind.h"

#include <gtest/gtest.h>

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

// The chain with at most batchBytes of variates per batch (0: the default);
// batches receives the batch size it ran with.
Chain runChain(unsigned long draws, unsigned long keep, int seed, uint64_t batchBytes = 0, uint64_t* batch = nullptr) {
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
    if (batchBytes != 0) sampler.batches.bytes = batchBytes;
    sampler.run(Matrix(p.data.data(), p.rows, p.nvar + 2), Matrix(p.z.data(), p.nreg, p.nz),
                Matrix(p.deltabar.data(), p.nz, p.nvar), Matrix(p.a.data(), p.nz, p.nz),
                Matrix(p.v.data(), p.nvar, p.nvar), Matrix(p.ssq.data(), p.nreg, 1), 3.0, 5.0, keep,
                rbayes::HierLMCDraws<double>{vbeta, delta, tau, c.betas.data(), true});
    if (batch != nullptr) *batch = sampler.batches.batch;
  });
  c.printed = vextest::printed();
  return c;
}

bool allFinite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x) || x == -1) return false;
  return true;
}

// Same seed, same draws, whatever the batches: 1241 iterations of 11 normals
// and 6 chi-squares (136 bytes) run in one batch by default and in 13
// batches of 100 and a short one with a budget of 100 iterations.
TEST(RHierLMC, TheBatchSizeDoesNotChangeTheChain) {
  uint64_t one = 0, several = 0;
  const Chain whole = runChain(125, 10, 9, 0, &one), parts = runChain(125, 10, 9, 136 * 100, &several);
  EXPECT_EQ(one, 1241u);
  EXPECT_EQ(several, 100u);
  EXPECT_EQ(parts.message, "<no exception>");
  EXPECT_EQ(parts.printed, ".............\n");  // marks at 0, 100, ..., 1200
  EXPECT_TRUE(allFinite(parts.vbeta) && allFinite(parts.delta) && allFinite(parts.tau) && allFinite(parts.betas));
  EXPECT_EQ(parts.betas, whole.betas);
  EXPECT_EQ(parts.tau, whole.tau);
  EXPECT_EQ(parts.vbeta, whole.vbeta);
  EXPECT_EQ(parts.delta, whole.delta);
  EXPECT_NE(runChain(125, 10, 10).betas, whole.betas) << "another seed, another chain";
}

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
