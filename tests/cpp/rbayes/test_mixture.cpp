// The normal-mixture Gibbs steps and the draw of Delta against closed-form
// conjugate posteriors computed in plain R, and the assignment step on
// well-separated simulated units.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "inc/vexrand.h"
#include "rbayes/rhiermnldelta.h"
#include "rbayes/rmixgibbs.h"
#include "roracle.h"

namespace {

using Matrix = vex::HostMatrix<double>;

// Running means and standard errors of the mean of iid draws.
struct Moments {
  // Running per-coordinate totals; add indexes them by x.size(), so x must not be longer than the
  // k given at construction.
  std::vector<double> sum, sumSq;
  size_t n = 0;
  explicit Moments(size_t k) : sum(k, 0), sumSq(k, 0) {}
  void add(const std::vector<double>& x) {
    for (size_t i = 0; i < x.size(); ++i) sum[i] += x[i], sumSq[i] += x[i] * x[i];
    ++n;
  }
  double mean(size_t i) const { return sum[i] / n; }
  // Population variance E[x^2] - mean^2, divided by n and square-rooted; for draws 1 and 3: mean
  // 2, sumSq / n = 5, variance 1, se = sqrt(1/2), about 0.707.
  double se(size_t i) const { return std::sqrt((sumSq[i] / n - mean(i) * mean(i)) / n); }
};

// Passes when each coordinate's mean lies within four standard errors of R's value; the size
// assertion stops before want is indexed past its end.
void expectZ(const Moments& m, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(m.sum.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_LT(std::fabs(m.mean(i) - want[i]) / m.se(i), 4.0) << what << " [" << i << "]";
}

// Inverse of a symmetric 2 x 2 matrix, column-major.
std::vector<double> inverse2(const double* P) {
  // Column-major and symmetric, so P[1] and P[2] are equal; for P = {2, 0.5, 0.5, 1}: det = 1.75,
  // inverse = {1/1.75, -0.5/1.75, -0.5/1.75, 2/1.75}.
  const double det = P[0] * P[3] - P[1] * P[2];
  return {P[3] / det, -P[1] / det, -P[2] / det, P[0] / det};
}

std::vector<double> normals(vexrand::RngContext<double>& rng, size_t n) {
  std::vector<double> v(n);
  // The standard normals come from the sampler's own RngContext, drawn in one block and later fed
  // in through a DataStream.
  rng.generateNormal(vex::HVector<double>(v.data(), n, vex::MEM_HOST), 0.0, 1.0);
  return v;
}

// Component 1 holds every unit and is drawn from its posterior; component 2
// is empty and drawn from the prior.
TEST(MixGibbs, ComponentDrawsMatchTheConjugatePosterior) {
  const unsigned long nlgt = 30, nvar = 2, draws = 20000;
  std::mt19937_64 gen(3);
  std::normal_distribution<double> normal;
  // Unit u's two values sit at y[2u] and y[2u + 1], an nvar x nlgt column-major matrix; V is a
  // column-major symmetric 2 x 2.
  std::vector<double> y(nvar * nlgt), z(nlgt, 0.0), mubar = {0.5, 0}, V = {3, 0.5, 0.5, 2}, a = {5, 5};
  for (unsigned long u = 0; u < nlgt; ++u) {
    y[u * 2] = 1 + normal(gen);
    // The second coordinate depends on the first, so the posterior covariance has a nonzero
    // off-diagonal to check.
    y[u * 2 + 1] = -2 + 0.5 * y[u * 2] + 0.7 * normal(gen);
  }
  const double Amu = 0.2, nu = 6;
  vexrand::RngContext<double> rng(17, 0);
  rbayes::RHierMnlIndex<double> index(nlgt, 2);
  // Component numbers are 1 and 2; after assign is written directly, the index is recounted.
  for (unsigned long u = 0; u < nlgt; ++u) index.assign.data[u] = 1;
  index.recount();
  const Matrix Z(z.data(), nlgt, 1), prior(mubar.data(), nvar, 1), scale(V.data(), nvar, nvar), dir(a.data(), 2, 1);
  rbayes::RMixGibbs<double> mix(Z, prior, scale, dir, Amu, nu, index, rng);
  EXPECT_FALSE(mix.drawDelta);
  // The units' data goes into the sampler's compData at row 0, column 0, in the same nvar x nlgt
  // layout as y.
  mix.compData.copy(Matrix(y.data(), nvar, nlgt), 0, 0);

  Matrix means(nvar, 2, vex::MEM_HOST), rooti(nvar * nvar, 2, vex::MEM_HOST), prec(nvar * nvar, 2, vex::MEM_HOST);
  // Six normals per drawComp call; the check after the loop that the stream is used up shows each
  // call takes exactly six.
  std::vector<double> variates = normals(rng, draws * 6);
  vex::DataStream<double> stream(variates.data(), variates.size());
  Moments m(12);
  for (unsigned long d = 0; d < draws; ++d) {
    mix.drawComp(means, rooti, prec, stream);
    std::vector<double> x;
    for (int k = 0; k < 2; ++k) {
      // Component k's 2 x 2 blocks start at 4k in rooti and prec, and its mean starts at 2k in
      // means.
      const double* R = rooti.data.data + 4 * k;
      const double* P = prec.data.data + 4 * k;
      // Checked on the first draw only: column-major R[1] is the lower-left entry, and P = R R^T
      // gives P[0] = R00^2 + R01^2, P[2] = R01 R11, P[3] = R11^2.
      if (d == 0) {
        EXPECT_EQ(R[1], 0.0) << "R_k is upper triangular";
        EXPECT_NEAR(P[0], R[0] * R[0] + R[2] * R[2], 1e-12);
        EXPECT_NEAR(P[2], R[2] * R[3], 1e-12);
        EXPECT_NEAR(P[3], R[3] * R[3], 1e-12);
      }
      // The covariance P^-1 is recorded, because its inverse-Wishart mean has a closed form to
      // compare with.
      const std::vector<double> sigma = inverse2(P);
      x.insert(x.end(), means.data.data + 2 * k, means.data.data + 2 * k + 2);
      x.insert(x.end(), sigma.begin(), sigma.end());
    }
    m.add(x);
  }
  EXPECT_EQ(stream.remaining, 0u);

  roracle::Script r;
  r.add("Y <- t(" + r.mat(y.data(), nvar, nlgt) + "); n <- nrow(Y); mubar <- " + r.vec(mubar.data(), 2));
  r.add("V <- " + r.mat(V.data(), 2, 2) + "; Amu <- 0.2; nu <- 6; ybar <- colMeans(Y)");
  r.add("S <- crossprod(sweep(Y, 2, ybar)); d <- ybar - mubar");
  r.add("Psi <- V + S + n * Amu / (n + Amu) * d %o% d");
  // The inverse-Wishart mean is scale / (df - p - 1) with p = 2, so df = nu + n gives nu + n - 3
  // and the prior gives nu - 3. The 12 values follow x's order: each component's mean, then its
  // covariance.
  r.print("c((n * ybar + Amu * mubar) / (n + Amu), Psi / (nu + n - 3), mubar, V / (nu - 3))");
  expectZ(m, r.run(), "posterior of component 1, prior of component 2");
}

// Units around (-4, -4) and (4, 4), alternating, start in the index's blocks;
// a few sweeps of both steps separate them.
TEST(MixGibbs, AssignmentFindsTheGeneratingComponents) {
  const unsigned long nlgt = 40, nvar = 2;
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  std::vector<double> y(nvar * nlgt), z(nlgt, 0.0), mubar = {0, 0}, V = {3, 0, 0, 3}, a = {5, 5};
  for (unsigned long u = 0; u < nlgt; ++u)
    for (unsigned long v = 0; v < nvar; ++v) y[u * 2 + v] = (u % 2 ? 4 : -4) + 0.5 * normal(gen);
  vexrand::RngContext<double> rng(23, 0);
  rbayes::RHierMnlIndex<double> index(nlgt, 2);
  const Matrix Z(z.data(), nlgt, 1), prior(mubar.data(), nvar, 1), scale(V.data(), nvar, nvar), dir(a.data(), 2, 1);
  rbayes::RMixGibbs<double> mix(Z, prior, scale, dir, 0.01, 5.0, index, rng);
  mix.compData.copy(Matrix(y.data(), nvar, nlgt), 0, 0);
  Matrix means(nvar, 2, vex::MEM_HOST), rooti(4, 2, vex::MEM_HOST), prec(4, 2, vex::MEM_HOST);
  std::vector<double> probs = {0.5, 0.5};
  const Matrix compProbs(probs.data(), 2, 1);
  const int sweeps = 20;
  // Six normals per drawComp and one uniform per unit per drawMNP, over each of the 20 sweeps.
  std::vector<double> nv = normals(rng, sweeps * 6), uv(sweeps * nlgt);
  rng.generateUniform(vex::HVector<double>(uv.data(), uv.size(), vex::MEM_HOST), 0.0, 1.0);
  vex::DataStream<double> ns(nv.data(), nv.size()), us(uv.data(), uv.size());
  for (int s = 0; s < sweeps; ++s) {
    mix.drawComp(means, rooti, prec, ns);
    mix.drawMNP(mix.compData, compProbs, means, rooti, us);
  }
  // Labels may swap: all odd units must share unit 1's component and all even units take the
  // other, 3 - odd (3 - 1 = 2, 3 - 2 = 1).
  const unsigned long odd = index.assign.data[1];
  for (unsigned long u = 0; u < nlgt; ++u) EXPECT_EQ(index.assign.data[u], u % 2 ? odd : 3 - odd) << "unit " << u;
  // counts.data[0] is component 1's count, half of the 40 units; offsets.data[2] is the end of the
  // last block, nlgt.
  EXPECT_EQ(index.counts.data[0], 20u);
  EXPECT_EQ(index.offsets.data[2], nlgt);
  EXPECT_NEAR(probs[0] + probs[1], 1, 1e-12);

  // Components 80 apart: every density but the nearest underflows, and the
  // unit still goes to the nearest.
  means.data.data[0] = means.data.data[1] = -40;
  means.data.data[2] = means.data.data[3] = 40;
  for (unsigned long u = 0; u < nlgt; ++u)
    for (unsigned long v = 0; v < nvar; ++v) mix.compData.data.data[u * 2 + v] = u < 10 ? 40 : -40;
  // With every uniform fixed at 0.5, only the computed probabilities decide: units 0 to 9, at (40,
  // 40), must go to component 2 and the rest to component 1.
  std::vector<double> half(nlgt, 0.5);
  vex::DataStream<double> hs(half.data(), nlgt);
  mix.drawMNP(mix.compData, compProbs, means, rooti, hs);
  for (unsigned long u = 0; u < nlgt; ++u) EXPECT_EQ(index.assign.data[u], u < 10 ? 2u : 1u) << "unit " << u;
}

// Delta's draws against Q = A + sum_k Z_k^T Z_k (x) P_k and its mean, with
// two components (one unit in the second) and two covariates.
TEST(DeltaDraw, MatchesTheConjugatePosterior) {
  // nq = nvar * nz = 4, the length of vec(Delta).
  const unsigned long nlgt = 25, nvar = 2, nz = 2, nq = 4, draws = 20000;
  std::mt19937_64 gen(8);
  std::normal_distribution<double> normal;
  std::vector<double> Z(nlgt * nz), betas(nvar * nlgt), dbar = {0.2, -0.1, 0.4, 0.3};
  for (double& v : Z) v = normal(gen);
  for (double& v : betas) v = normal(gen);
  // A is the 4 x 4 prior precision, column-major and symmetric.
  std::vector<double> A = {2, 0.3, 0, 0, 0.3, 1, 0, 0.1, 0, 0, 0.5, 0, 0, 0.1, 0, 1.5};
  std::vector<double> compMeans = {0.5, -0.5, 1, 2}, compPrec = {2, 0.4, 0.4, 1, 0.5, 0, 0, 3};
  std::vector<double> rooti(8, 0), delta(nvar * nz);
  rbayes::RHierMnlIndex<double> index(nlgt, 2);
  // Zero-based unit 7 is alone in component 2; R's seq_len(...) == 8 picks the same unit, counted
  // from one.
  for (unsigned long u = 0; u < nlgt; ++u) index.assign.data[u] = u == 7 ? 2 : 1;
  index.recount();
  const Matrix z(Z.data(), nlgt, nz);
  const Matrix prec(A.data(), nq, nq);  // kept by address
  rbayes::RHierMnlDeltaVar<double> dv(index, z, Matrix(dbar.data(), nvar, nz), prec);
  vexrand::RngContext<double> rng(31, 0);
  std::vector<double> variates = normals(rng, draws * nq);
  vex::DataStream<double> stream(variates.data(), variates.size());
  // Four entries of Delta plus its 16 products, since E[d d^T] = Q^-1 + m m^T.
  Moments m(nq + nq * nq);
  for (unsigned long d = 0; d < draws; ++d) {
    dv.sample(Matrix(betas.data(), nvar, nlgt), Matrix(delta.data(), nvar, nz), Matrix(compMeans.data(), nvar, 2),
              Matrix(rooti.data(), 4, 2), Matrix(compPrec.data(), 4, 2), stream);
    std::vector<double> x(delta);
    for (unsigned long j = 0; j < nq; ++j)
      for (unsigned long i = 0; i < nq; ++i) x.push_back(delta[i] * delta[j]);
    m.add(x);
  }

  roracle::Script r;
  r.add("Z <- " + r.mat(Z.data(), nlgt, nz) + "; B <- t(" + r.mat(betas.data(), nvar, nlgt) + ")");
  r.add("A <- " + r.mat(A.data(), nq, nq) + "; dbar <- " + r.vec(dbar.data(), nq));
  r.add("mu <- " + r.mat(compMeans.data(), nvar, 2) + "; P <- list(" + r.mat(compPrec.data(), 2, 2) + ", " +
        r.mat(compPrec.data() + 4, 2, 2) + ")");
  // rhs starts at A dbar; the loop adds vec(P_k (B_k - mu_k)^T Z_k) for each component, so the
  // posterior mean is m = Q^-1 rhs.
  r.add("k <- ifelse(seq_len(nrow(Z)) == 8, 2, 1); Q <- A; rhs <- A %*% dbar");
  r.add(
      "for (j in 1:2) { s <- k == j; Zk <- Z[s, , drop = FALSE]; Bk <- sweep(B[s, , drop = FALSE], 2, mu[, j]);"
      " Q <- Q + kronecker(crossprod(Zk), P[[j]]); rhs <- rhs + as.vector(P[[j]] %*% crossprod(Bk, Zk)) }");
  r.add("m <- as.vector(solve(Q, rhs))");
  // Prints the 4 means, then the 16 second moments in column-major order, the same order as x.
  r.print("c(m, solve(Q) + m %o% m)");
  expectZ(m, r.run(), "mean and second moments of vec(Delta)");
}

}  // namespace
