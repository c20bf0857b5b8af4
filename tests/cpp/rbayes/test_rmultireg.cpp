// The multivariate regression draw against R's algebra on the same variates,
// and the Bartlett Wishart draw against the Wishart moments.
#include "testbind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "rbayes/rbbatches.h"
#include "rbayes/rmultireg.h"
#include "roracle.h"

namespace {

using Matrix = vex::HostMatrix<double>;
using vextest::messageOf;

// Overwrites every element of M with independent uniform draws from [lo, hi); M is const, but its
// data buffer is written through it.
void fill(const Matrix& M, std::mt19937& g, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  for (size_t i = 0; i < M.data.length(); ++i) M.data.data[i] = u(g);
}

// A well-conditioned symmetric positive definite p x p matrix.
void fillSpd(const Matrix& M, std::mt19937& g) {
  const unsigned long p = M.rows;
  Matrix R(p, p, vex::MEM_HOST);
  fill(R, g, -1, 1);
  // M gets the cross product of R, which is positive semidefinite; adding 0.5 to the diagonal
  // below lifts every eigenvalue by 0.5 and keeps M away from singular.
  M.crossprod(R, false);
  // Index i*(p+1) walks the diagonal of a square p x p array: for p = 3 it touches elements 0, 4
  // and 8.
  for (unsigned long i = 0; i < p; ++i) M.data.data[i * (p + 1)] += 0.5;
}

// n rows of data, k regressors and m responses, as the matrix sizes below use them.
struct Shape {
  unsigned long n, k, m;
};

TEST(RMultiReg, DrawIsTheConjugatePosteriorAlgebraOfItsVariates) {
  // One engine for all shapes: prepare resizes it for each data set.
  vexrand::RngContext<double> rng(1, 0);
  rbayes::RMultiReg<double> engine(rng);
  // The shapes include m = 1, which has no off-diagonal normals, and k = 1. In 2 x 4 x 2, X'X
  // alone is singular (rank at most 2 for k = 4), and only A makes XX invertible.
  const Shape shapes[] = {{12, 3, 3}, {5, 2, 1}, {30, 1, 4}, {2, 4, 2}};
  std::mt19937 g(11);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.n) + " x " + std::to_string(s.k) + " x " + std::to_string(s.m));
    Matrix X(s.n, s.k, vex::MEM_HOST), Y(s.n, s.m, vex::MEM_HOST), Bbar(s.k, s.m, vex::MEM_HOST);
    Matrix A(s.k, s.k, vex::MEM_HOST), V(s.m, s.m, vex::MEM_HOST);
    fill(X, g, -2, 2);
    fill(Y, g, -3, 3);
    fill(Bbar, g, -1, 1);
    fillSpd(A, g);
    fillSpd(V, g);
    // The count of normals that draw takes: the strict lower triangle of the m x m Bartlett factor
    // plus the k x m matrix Z. For 12 x 3 x 3 that is 3 + 9 = 12; for m = 1 it is 0 + k.
    const unsigned long nz = s.m * (s.m - 1) / 2 + s.k * s.m;
    // One extra variate in each stream lets the checks below show that draw stopped at exactly its
    // count and did not read past it.
    std::vector<double> chis(s.m + 1), normals(nz + 1);
    // R recomputes the draw from these same numbers, so their distribution does not matter; the
    // chi-square values stay positive because R takes their square roots.
    std::uniform_real_distribution<double> chi(0.5, 20), normal(-2, 2);
    for (double& c : chis) c = chi(g);
    for (double& z : normals) z = normal(g);

    // prepare takes X, Bbar and A, and setup takes Y and V; both run before draw here.
    engine.prepare(X, Bbar, A);
    engine.setup(Y, V);
    Matrix B(s.k, s.m, vex::MEM_HOST), Sigma(s.m, s.m, vex::MEM_HOST);
    vex::DataStream<double> zs(normals.data(), normals.size()), cs(chis.data(), chis.size());
    engine.draw(B, Sigma, zs, cs);
    EXPECT_EQ(zs.remaining, 1u);  // exactly m(m-1)/2 + k m normals
    EXPECT_EQ(cs.remaining, 1u);  // and m chi-squares

    roracle::Script r;
    // The matrices travel as their raw column-major buffers, read back in R as doubles from binary
    // files, so R sees exactly the test's values.
    r.add("X <- " + r.mat(X.data.data, s.n, s.k) + "; Y <- " + r.mat(Y.data.data, s.n, s.m));
    r.add("Bbar <- " + r.mat(Bbar.data.data, s.k, s.m) + "; A <- " + r.mat(A.data.data, s.k, s.k));
    r.add("V <- " + r.mat(V.data.data, s.m, s.m) + "; m <- " + std::to_string(s.m) + "; k <- " + std::to_string(s.k));
    r.add("chis <- " + r.vec(chis.data(), s.m) + "; z <- " + r.vec(normals.data(), nz));
    r.add("XX <- crossprod(X) + A");
    r.add("Btilde <- solve(XX, crossprod(X, Y) + A %*% Bbar)");
    r.add("E <- Y - X %*% Btilde; D <- Bbar - Btilde");
    r.add("S <- crossprod(E) + t(D) %*% A %*% D");
    // R fills the lower triangle column by column, so the first m(m-1)/2 normals go there in that
    // order, and the rest form Z below.
    r.add("Tm <- diag(sqrt(chis), m); Tm[lower.tri(Tm)] <- z[seq_len(m * (m - 1) / 2)]");
    // C'C then has the Bartlett form with scale (S + V)^-1; Sigma is printed below as its inverse.
    r.add("C <- t(Tm) %*% chol(solve(S + V))");
    r.add("Z <- matrix(z[m * (m - 1) / 2 + seq_len(k * m)], k, m)");
    // Each print appends its values column-major, so the output holds B's k m values followed by
    // Sigma's m m values.
    r.print("Btilde + backsolve(chol(XX), Z %*% t(solve(C)))");
    r.print("solve(crossprod(C))");
    const std::vector<double> expected = r.run();
    // For 12 x 3 x 3 that is 9 + 9 = 18 doubles.
    ASSERT_EQ(expected.size(), s.k * s.m + s.m * s.m);
    // The tolerance is part absolute and part relative: an expected value of 100 allows 1.01e-8,
    // and one near 0 allows 1e-10.
    for (unsigned long i = 0; i < s.k * s.m; ++i)
      EXPECT_NEAR(B.data.data[i], expected[i], 1e-10 * (1 + std::fabs(expected[i]))) << "B " << i;
    for (unsigned long i = 0; i < s.m * s.m; ++i)
      EXPECT_NEAR(Sigma.data.data[i], expected[s.k * s.m + i], 1e-10 * (1 + std::fabs(expected[s.k * s.m + i])))
          << "Sigma " << i;
  }
}

TEST(RMultiReg, NonPositiveDefinitePriorIsNamedWithItsPivot) {
  vexrand::RngContext<double> rng(1, 0);
  rbayes::RMultiReg<double> engine(rng);
  // A = [1 2; 2 1] fails Cholesky at its second pivot: 1 - 2*2/1 = -3, which the message reports
  // at row 2.
  double x[4] = {1, 2, 3, 4}, bbar[2] = {0, 0}, a[4] = {1, 2, 2, 1};  // eigenvalues 3 and -1
  EXPECT_EQ(messageOf([&] { engine.prepare(Matrix(x, 2, 2), Matrix(bbar, 2, 1), Matrix(a, 2, 2)); }),
            "Invalid A: it is not positive definite (The pivot of Cholesky decomposition is -3 at row 2.)");
}

// W = C^T C from the Bartlett factor is Wishart(f, S): E W_ij = f S_ij and
// Var W_ij = f (S_ij^2 + S_ii S_jj); Sigma is its inverse, with mean
// S^-1 / (f - m - 1).
TEST(RWishart, MomentsOfFiftyThousandDraws) {
  // With f = 7 above m + 1 = 4, the inverse-Wishart mean S^-1/(f - m - 1) = S^-1/3 exists.
  const unsigned long m = 3, draws = 50000;
  const double f = 7;
  double s[m * m] = {2.0, 0.6, -0.4, 0.6, 1.0, 0.3, -0.4, 0.3, 1.5};
  // S^-1 for the inverse-Wishart mean (computed by hand from s, checked below).
  Matrix S(s, m, m), U(m, m, vex::MEM_HOST), Sinv(m, m, vex::MEM_HOST);
  U.copy(S, 0, 0);
  vex::CholFactor<double> chol;
  // Factors the copy U in place; the forward and backward solves below against the identity then
  // leave S^-1 in Sinv, and U is passed to rwishart as the factor of S.
  chol.llt.find(m, U.data.data, m);
  vex::IdentityMatrix<double> I(m, m, vex::MEM_HOST);
  I.reset();
  Sinv.copy(I, 0, 0);
  U.forwardsolve(Sinv);
  U.backsolve(Sinv);

  vex::IdentityMatrix<double> Tw(m, m, vex::MEM_HOST), C(m, m, vex::MEM_HOST), CI(m, m, vex::MEM_HOST);
  Matrix Sigma(m, m, vex::MEM_HOST), W(m, m, vex::MEM_HOST);
  std::vector<double> sum(m * m, 0), sumSq(m * m, 0), sumInv(m * m, 0), sumInvSq(m * m, 0);
  double worstInverse = 0;
  // The Bartlett diagonal takes chi-squares with f, f - 1 and f - 2 degrees of freedom: 7, 6 and 5
  // here.
  const double df[m] = {f, f - 1, f - 2};
  vexrand::RngContext<double> rng(2024, 0);
  rbayes::VariateBatches<double> batches;
  // Each draw takes m(m-1)/2 = 3 normals and m = 3 chi-squares.
  batches.allocate(m * (m - 1) / 2, m, draws, df);
  batches.run(rng, [&](uint64_t, vex::DataStream<double>& normals, vex::DataStream<double>& chis) {
    rbayes::rwishart<double>(U, Tw, C, CI, Sigma, normals, chis);
    W.crossprod(C, false);
    for (unsigned long i = 0; i < m * m; ++i) {
      sum[i] += W.data.data[i];
      sumSq[i] += W.data.data[i] * W.data.data[i];
      sumInv[i] += Sigma.data.data[i];
      sumInvSq[i] += Sigma.data.data[i] * Sigma.data.data[i];
    }
    // W times Sigma, indexed column-major as i + l m, should be the identity; the worst entry
    // error over all draws is kept.
    for (unsigned long i = 0; i < m; ++i)
      for (unsigned long j = 0; j < m; ++j) {
        double p = 0;
        for (unsigned long l = 0; l < m; ++l) p += W.data.data[i + l * m] * Sigma.data.data[l + j * m];
        worstInverse = std::max(worstInverse, std::fabs(p - (i == j ? 1.0 : 0.0)));
      }
  });
  EXPECT_LT(worstInverse, 1e-9);
  for (unsigned long i = 0; i < m; ++i)
    for (unsigned long j = 0; j < m; ++j) {
      const unsigned long p = i + j * m;
      const double mean = sum[p] / draws, var = sumSq[p] / draws - mean * mean;
      // s[i*(m+1)] is S_ii. For (0,0) the target mean is 7*2 = 14 and the variance 7*(4 + 4) = 56,
      // so the mean's standard error is about sqrt(56/50000) = 0.033.
      const double wantMean = f * s[p], wantVar = f * (s[p] * s[p] + s[i * (m + 1)] * s[j * (m + 1)]);
      EXPECT_LT(std::fabs(mean - wantMean) / std::sqrt(wantVar / draws), 4) << "mean of W " << i << "," << j;
      EXPECT_NEAR(var / wantVar, 1, 0.06) << "variance of W " << i << "," << j;
      // Sigma's spread is taken from the sample itself; its mean's standard error is invSd over
      // sqrt(draws).
      const double invMean = sumInv[p] / draws, invSd = std::sqrt(sumInvSq[p] / draws - invMean * invMean);
      const double wantInv = Sinv.data.data[p] / (f - m - 1);
      EXPECT_LT(std::fabs(invMean - wantInv) / (invSd / std::sqrt((double)draws)), 4)
          << "mean of Sigma " << i << "," << j;
    }
}

TEST(RWishart, OneDimensionTakesOneChiSquareAndNoNormal) {
  double u = 2.0, c = 5.0;  // scale u^2 = 4: Sigma = 1 / (c u^2)
  vex::IdentityMatrix<double> Tw(1, 1, vex::MEM_HOST), C(1, 1, vex::MEM_HOST), CI(1, 1, vex::MEM_HOST);
  Matrix Sigma(1, 1, vex::MEM_HOST);
  // With m = 1 there are no off-diagonal normals, so an empty stream with a null pointer is
  // enough; the check below shows that the single chi-square was consumed.
  vex::DataStream<double> normals(nullptr, 0), chis(&c, 1);
  rbayes::rwishart<double>(Matrix(&u, 1, 1), Tw, C, CI, Sigma, normals, chis);
  // 1 / (5 * 2^2) = 1/20.
  EXPECT_DOUBLE_EQ(Sigma.data.data[0], 1.0 / 20.0);
  EXPECT_EQ(chis.remaining, 0u);
}

}  // namespace
