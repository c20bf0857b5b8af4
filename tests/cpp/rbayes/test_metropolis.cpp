// The Metropolis step's prior log density against plain R, and its treatment
// of a proposal whose likelihood is not a number.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inc/vexrand.h"
#include "rbayes/rhiermnl.h"
#include "roracle.h"

namespace {

using Matrix = vex::HostMatrix<double>;

TEST(Metropolis, PriorLogDensityMatchesR) {
  vexrand::RngContext<double> rng(1, 0);
  rbayes::RHierMNL<double> sampler(rng);
  sampler.initialize(3, 2, 1, 1);
  // Component 1: an upper triangular R with Sigma^-1 = R R^T.
  const std::vector<double> R = {1.5, 0, 0, 0.4, 0.8, 0, -0.3, 0.2, 2.0};
  std::copy(R.begin(), R.end(), sampler.compRooti.data.data + 9);
  sampler.compLogDet.data[1] = std::log(1.5) + std::log(0.8) + std::log(2.0);
  std::vector<double> x = {0.3, -1.2, 2.0}, mean = {0.1, 0.5, 1.0};
  const double got = sampler.ldmvn(Matrix(x.data(), 3, 1), Matrix(mean.data(), 3, 1), 1);

  roracle::Script r;
  r.add("R <- " + r.mat(R.data(), 3, 3) + "; S <- solve(tcrossprod(R)); d <- " + r.vec(x.data(), 3) + " - " +
        r.vec(mean.data(), 3));
  r.print("-0.5 * log(det(2 * pi * S)) - 0.5 * sum(d * solve(S, d))");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 1u);
  // The normalising constant takes pi in single precision.
  EXPECT_NEAR(got, want[0], 1e-7);
}

// Unit 0's attributes are near the largest double, so its proposal's
// utilities are infinite and its likelihood NaN: the proposal is rejected.
// Unit 1's proposal is more probable and accepted.
TEST(Metropolis, RejectsAProposalWithoutALikelihood) {
  std::vector<double> data = {1, 1, 2, 2, 1, 1, 1, 1, 1e308, -1e308, 1, -1};
  const Matrix d(data.data(), 4, 3);
  rbayes::RHierMnlk<double> mnl(d, 2, 2, 0.1);
  std::fill(mnl.unitHessians.data.data, mnl.unitHessians.data.data + 2, 0.0);
  vexrand::RngContext<double> rng(1, 0);
  rbayes::RHierMNL<double> sampler(rng);
  sampler.initialize(1, 1, 2, 1);
  sampler.compPrec.data.data[0] = sampler.compRooti.data.data[0] = 1;
  sampler.betas.data.data[0] = 0.5;
  for (int u = 0; u < 2; ++u) sampler.unitLogLik.data[u] = mnl.llmnl(Matrix(sampler.betas.data.data + u, 1, 1), u);
  ASSERT_TRUE(std::isfinite(sampler.unitLogLik.data[0]));

  rbayes::RHierMnlIndex<double> index(2, 1);
  std::vector<double> z = {0, 0}, uniforms = {0.5, 0.5}, normals = {2, 1};
  vex::DataStream<double> us(uniforms.data(), 2), ns(normals.data(), 2);
  sampler.drawMH(Matrix(z.data(), 2, 1), index, mnl, 1.0, us, ns);
  EXPECT_EQ(sampler.betas.data.data[0], 0.5);
  EXPECT_EQ(sampler.betas.data.data[1], 1.0);
  EXPECT_NEAR(sampler.unitLogLik.data[1], -std::log1p(std::exp(-2.0)), 1e-15);
}

}  // namespace
