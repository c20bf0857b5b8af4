// The multinomial-logit likelihood, gradient and negative Hessians against
// plain R (closed forms and central differences), the pooled and fractional
// fits against optim(method = "BFGS") in any unit of an attribute, and the
// data and weight checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "rbayes/rhiermnlk.h"
#include "roracle.h"
#include "testbind.h"

namespace {

// Stacked choice data: unit, choice, attributes; situations per unit as given.
struct ChoiceData {
  unsigned long p, nvar, rows = 0;
  std::vector<double> values;  // column-major rows x (nvar + 2)

  vex::HostMatrix<double> matrix() { return vex::HostMatrix<double>(values.data(), rows, nvar + 2); }
  double& at(unsigned long r, unsigned long c) { return values[r + c * rows]; }
};

// Attributes offset + scale * N(0, 1); choices drawn from the model at beta.
ChoiceData simulate(const std::vector<unsigned long>& situations, unsigned long p, const std::vector<double>& beta,
                    double offset, double scale, unsigned seed) {
  ChoiceData d{p, beta.size(), 0, {}};
  for (unsigned long s : situations) d.rows += s * p;
  d.values.assign(d.rows * (d.nvar + 2), 0);
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  unsigned long r = 0;
  for (unsigned long u = 0; u < situations.size(); ++u) {
    for (unsigned long o = 0; o < situations[u]; ++o, r += p) {
      std::vector<double> w(p);
      double total = 0;
      for (unsigned long a = 0; a < p; ++a) {
        double utility = 0;
        for (unsigned long k = 0; k < d.nvar; ++k) {
          d.at(r + a, k + 2) = offset + scale * normal(gen);
          utility += d.at(r + a, k + 2) * beta[k];
        }
        w[a] = utility;
      }
      const double m = *std::max_element(w.begin(), w.end());
      for (double& v : w) total += v = std::exp(v - m);
      double v = uniform(gen) * total;
      unsigned long choice = 1;
      while (choice < p && v > w[choice - 1]) v -= w[choice++ - 1];
      for (unsigned long a = 0; a < p; ++a) {
        d.at(r + a, 0) = double(u + 1);
        d.at(r + a, 1) = double(choice);
      }
    }
  }
  return d;
}

// R definitions over the data: X the attribute rows, y the choice of each
// situation, unit the unit of each situation, and the log-likelihood, its
// gradient (closed forms) and the negative Hessian by central differences.
void defineModel(roracle::Script& r, ChoiceData& d) {
  r.add("D <- " + r.mat(d.values.data(), d.rows, d.nvar + 2));
  r.add("p <- " + std::to_string(d.p));
  r.add("X <- D[, -(1:2), drop = FALSE]; first <- seq(1, nrow(D), by = p)");
  r.add("y <- D[first, 2]; unit <- D[first, 1]");
  r.add("sel <- function(u) if (u < 0) seq_along(y) else which(unit == u + 1)");
  r.add("rows <- function(s) as.vector(outer(1:p, (s - 1) * p, '+'))");
  r.add(
      "ll <- function(b, u = -1) { s <- sel(u); U <- matrix(X[rows(s), , drop = FALSE] %*% b, p);"
      " sum(log(exp(U[cbind(y[s], seq_along(s))]) / colSums(exp(U)))) }");
  r.add(
      "gr <- function(b, u = -1) { s <- sel(u); Xs <- X[rows(s), , drop = FALSE]; U <- matrix(Xs %*% b, p);"
      " P <- exp(U) / rep(colSums(exp(U)), each = p);"
      " colSums(Xs[(seq_along(s) - 1) * p + y[s], , drop = FALSE]) - colSums(Xs * as.vector(P)) }");
  r.add(
      "nh <- function(b, u = -1, g = gr, h = 1e-5) sapply(seq_along(b), function(j) { e <- replace(0 * b, j, h);"
      " -(g(b + e, u) - g(b - e, u)) / (2 * h) })");
}

struct Evaluated {
  double ll;
  std::vector<double> gradient, hessian;
};

// Log-likelihood, gradient and negative Hessian of unit u (all rows when u < 0).
Evaluated evaluate(rbayes::RHierMnlk<double>& mnl, std::vector<double> beta, int u) {
  const unsigned long n = beta.size();
  Evaluated e{mnl.llmnl(vex::HostMatrix<double>(beta.data(), n, 1), u), std::vector<double>(n),
              std::vector<double>(n * n)};
  mnl.unit = u;
  mnl.findHessian(vex::HostMatrix<double>(e.hessian.data(), n, n));
  // With the pooled objective the minimiser's gradient is the negative one.
  mnl.unit = -1;
  mnl.llmnl(vex::HostMatrix<double>(beta.data(), n, 1), u);
  if (u >= 0) return e;
  mnl.gradient(vex::MathVector<double>(beta.data(), n, vex::MEM_HOST),
               vex::MathVector<double>(e.gradient.data(), n, vex::MEM_HOST));
  for (double& g : e.gradient) g = -g;
  return e;
}

void expectClose(const std::vector<double>& got, const double* want, double tol, const std::string& what) {
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " [" << i << "]";
}

TEST(MnlLikelihood, MatchesPlainR) {
  ChoiceData d = simulate({4, 7, 1, 5}, 3, {0.8, -0.5, 0.3}, 0, 1, 11);
  const vex::HostMatrix<double> mnlData = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> mnl(mnlData, 4, 3, 0.1);
  const std::vector<double> beta = {0.6, -0.2, 0.9};

  roracle::Script r;
  defineModel(r, d);
  r.add("b <- " + r.vec(beta.data(), 3));
  r.print("c(ll(b), gr(b), nh(b))");
  for (int u = 0; u < 4; ++u) r.print("c(ll(b, " + std::to_string(u) + "), nh(b, " + std::to_string(u) + "))");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 13u + 4 * 10u);

  const Evaluated all = evaluate(mnl, beta, -1);
  EXPECT_NEAR(all.ll, want[0], 1e-12 * std::fabs(want[0]));
  expectClose(all.gradient, &want[1], 1e-12, "gradient");
  expectClose(all.hessian, &want[4], 1e-7, "negative Hessian");
  double sum = 0;
  for (int u = 0; u < 4; ++u) {
    const Evaluated one = evaluate(mnl, beta, u);
    EXPECT_NEAR(one.ll, want[13 + 10 * u], 1e-12 * std::fabs(want[13 + 10 * u])) << "unit " << u;
    expectClose(one.hessian, &want[14 + 10 * u], 1e-7, "unit Hessian " + std::to_string(u));
    sum += one.ll;
  }
  EXPECT_NEAR(sum, all.ll, 1e-12 * std::fabs(all.ll));
}

// Utilities near 1000 overflow a plain exponential; two alternatives give an
// independent closed form, log P(chosen) = plogis(u_chosen - u_other, log = TRUE).
TEST(MnlLikelihood, LargeUtilitiesStayFinite) {
  ChoiceData d = simulate({6, 6}, 2, {2, -1}, 500, 1, 5);
  // Beyond exp's range, with differences of order 1 between alternatives.
  for (unsigned long r = 0; r < d.rows; ++r) d.at(r, 3) = d.at(r, 2) + 0.5 * (d.at(r, 3) - 500);
  const vex::HostMatrix<double> mnlData = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> mnl(mnlData, 2, 2, 0);
  const std::vector<double> beta = {2.1, -0.4};

  roracle::Script r;
  defineModel(r, d);
  r.add("b <- " + r.vec(beta.data(), 2));
  r.add(
      "lg <- function(b, u = -1) { s <- sel(u); U <- matrix(X[rows(s), , drop = FALSE] %*% b, 2);"
      " c <- y[s]; sum(plogis(U[cbind(c, seq_along(s))] - U[cbind(3 - c, seq_along(s))], log.p = TRUE)) }");
  r.add(
      "gl <- function(b, u = -1) { s <- sel(u); Xs <- X[rows(s), , drop = FALSE]; U <- matrix(Xs %*% b, 2);"
      " P1 <- plogis(U[1, ] - U[2, ]); P <- rbind(P1, 1 - P1);"
      " colSums(Xs[(seq_along(s) - 1) * 2 + y[s], , drop = FALSE]) - colSums(Xs * as.vector(P)) }");
  r.print("c(is.finite(ll(b)), lg(b), gl(b), nh(b, g = gl), lg(b, 1))");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 9u);
  EXPECT_EQ(want[0], 0) << "the plain formula overflows in R";

  const Evaluated all = evaluate(mnl, beta, -1);
  EXPECT_NEAR(all.ll, want[1], 1e-9 * std::fabs(want[1]));
  expectClose(all.gradient, &want[2], 1e-9, "gradient");
  expectClose(all.hessian, &want[4], 1e-6, "negative Hessian");
  EXPECT_NEAR(mnl.llmnl(vex::HostMatrix<double>(const_cast<double*>(beta.data()), 2, 1), 1), want[8],
              1e-9 * std::fabs(want[8]));
}

// The fits in any unit of an attribute: the first attribute measured in
// units from 1e-8 to 1e8, each fit against optim on the data as drawn (sizes
// near 1), its coefficients and Hessians mapped to the unit (a coefficient
// scales by 1 / unit, a Hessian entry by unit per index on the attribute).
// The log-likelihoods do not change.
TEST(MnlLikelihood, PooledAndFractionalFitsMatchOptimInAnyUnit) {
  const double w = 0.25;
  ChoiceData d = simulate({12, 9, 15, 10, 8}, 3, {1, -0.7}, 0, 1, 21);

  roracle::Script r;
  defineModel(r, d);
  r.add("ctl <- list(reltol = 1e-8, maxit = 1000)");
  r.add("o <- optim(c(0, 0), function(b) -ll(b), function(b) -gr(b), method = 'BFGS', control = ctl)");
  r.add(
      "bbar <- o$par; hs <- function(b, u = -1) { s <- sel(u); Xs <- X[rows(s), , drop = FALSE];"
      " U <- matrix(Xs %*% b, p); P <- exp(U) / rep(colSums(exp(U)), each = p);"
      " Reduce(`+`, lapply(seq_along(s), function(i) { x <- Xs[(i - 1) * p + 1:p, , drop = FALSE];"
      " pr <- P[, i]; t(x) %*% (diag(pr) - pr %o% pr) %*% x })) }");
  r.add("H <- hs(bbar); w <- " + std::to_string(w));
  r.print("c(bbar, H)");
  r.add(
      "for (u in 0:4) { wgt <- length(sel(u)) * p / nrow(D);"
      " f <- function(b) -((1 - w) * ll(b, u) - wgt * w / 2 * sum((b - bbar) * (H %*% (b - bbar))));"
      " g <- function(b) -((1 - w) * gr(b, u) - wgt * w * as.vector(H %*% (b - bbar)));"
      " ou <- optim(bbar, f, g, method = 'BFGS', control = ctl);"
      " writeBin(c(ou$par, ll(ou$par, u), hs(ou$par, u)), out) }");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 6u + 5 * 7u);

  // Off the powers of two the search takes another path to the optimum:
  // the results agree within what the searches' tolerance (relative 1e-8 on
  // the objective) leaves, not to rounding. Hessian entries are compared on
  // the scale of their diagonal.
  const double betaTol = 1e-3, hessianTol = 1e-3, llTol = 1e-4;
  auto hessianScale = [](const double* H, int i) { return std::sqrt(H[(i % 2) * 3] * H[(i / 2) * 3]); };
  for (double unit : {1.0, 1e-8, 1e-3, 1e5, 1e8}) {
    ChoiceData scaled = d;
    for (unsigned long row = 0; row < d.rows; ++row) scaled.at(row, 2) *= unit;
    const vex::HostMatrix<double> mnlData = scaled.matrix();  // the fit keeps a pointer to it
    rbayes::RHierMnlk<double> mnl(mnlData, 5, 3, w);
    ASSERT_NO_THROW(mnl.run()) << "unit " << unit;
    const double coefficient[2] = {unit, 1}, entry[4] = {1 / (unit * unit), 1 / unit, 1 / unit, 1};
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(mnl.pooledBeta.data.data[i] * coefficient[i], want[i], betaTol) << unit;
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(mnl.pooledHessian.data.data[i] * entry[i], want[2 + i], hessianTol * hessianScale(&want[2], i))
          << unit;
    for (int u = 0; u < 5; ++u) {
      const double* fit = &want[6 + 7 * u];
      for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(mnl.unitBetas.data.data[2 * u + i] * coefficient[i], fit[i], betaTol) << unit << ", unit " << u;
      EXPECT_NEAR(mnl.unitLogLik.data[u], fit[2], llTol) << unit << ", unit " << u;
      for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(mnl.unitHessians.data.data[4 * u + i] * entry[i], fit[3 + i], hessianTol * hessianScale(fit + 3, i))
            << unit << ", unit " << u;
    }
  }
}

// w = 1 leaves only the shrinkage term: every unit stays at the pooled
// estimate; w = 0 fits every unit by its own likelihood alone.
TEST(MnlLikelihood, WeightBounds) {
  ChoiceData d = simulate({10, 12}, 2, {0.5}, 0, 1, 3);
  const vex::HostMatrix<double> shrunkData = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> shrunk(shrunkData, 2, 2, 1.0);
  shrunk.run();
  for (int u = 0; u < 2; ++u) EXPECT_EQ(shrunk.unitBetas.data.data[u], shrunk.pooledBeta.data.data[0]);

  const vex::HostMatrix<double> freeData = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> free(freeData, 2, 2, 0.0);
  free.run();
  roracle::Script r;
  defineModel(r, d);
  r.add("ctl <- list(reltol = 1e-8, maxit = 1000)");
  r.add(
      "fit <- function(b, u) optim(b, function(b) -ll(b, u), function(b) -gr(b, u), method = 'BFGS', control = "
      "ctl)$par");
  r.print("sapply(0:1, function(u) fit(fit(0, -1), u))");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 2u);
  for (int u = 0; u < 2; ++u) EXPECT_NEAR(free.unitBetas.data.data[u], want[u], 1e-6);
}

// A unit whose choices its attributes separate (unit 20 of a small simulated
// panel: coefficients along about (1.2, -1) give every chosen alternative the
// largest utility) has no maximum of its own likelihood: with w = 0 its fit
// runs out of iterations, and it starts at 0 with an identity Hessian and the
// log-likelihood there; the other unit fits as usual.
TEST(MnlLikelihood, UnitWithoutMaximumStartsAtZero) {
  ChoiceData d = simulate({10, 10}, 3, {1, -1}, 0, 1, 5);
  const double x[2][30] = {{0.493, -0.056, -0.182, 0.644,  0.533,  -0.822, -1.926, 0.266,  -0.239, -0.777,
                            1.578, -0.522, 0.064,  0.319,  -0.475, 0.408,  -0.842, -0.678, -0.632, 1.563,
                            1.059, -0.155, -0.339, -0.805, 0.261,  -1.022, 0.549,  1.045,  -0.372, -0.597},
                           {1.559,  0.335,  -0.109, -1.605, -0.388, 0.707, 0.108,  1.010,  -0.790, -0.061,
                            -0.125, 0.870,  -0.217, 0.732,  -0.334, 0.440, -2.295, 0.484,  1.460,  0.875,
                            0.330,  -0.732, 1.013,  -0.063, -0.862, 0.573, -0.457, -1.150, 0.086,  0.968}};
  const double choice[10] = {3, 1, 3, 2, 1, 2, 2, 1, 1, 1};
  for (unsigned long r = 0; r < 30; ++r) {
    d.at(30 + r, 1) = choice[r / 3];
    for (unsigned long k = 0; k < 2; ++k) d.at(30 + r, k + 2) = x[k][r];
  }
  const vex::HostMatrix<double> data = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> mnl(data, 2, 3, 0.0);
  ASSERT_NO_THROW(mnl.run());
  const double* beta = mnl.unitBetas.data.data + 2;
  const double* hessian = mnl.unitHessians.data.data + 4;
  EXPECT_TRUE(beta[0] == 0 && beta[1] == 0);
  EXPECT_TRUE(hessian[0] == 1 && hessian[1] == 0 && hessian[2] == 0 && hessian[3] == 1);
  EXPECT_NEAR(mnl.unitLogLik.data[1], -10 * std::log(3.0), 1e-12);
  EXPECT_TRUE(mnl.unitBetas.data.data[0] != 0 && mnl.unitHessians.data.data[0] > 0);
}

// The negative Hessian depends on the attributes' differences within each
// situation alone. Shifted by 2^20 (exactly: the attributes are multiples of
// 2^-30), the data have the same Hessian up to the rounding of the shifted
// utilities; formed from the attributes themselves, it was off by about 1e-4
// there. An attribute constant within every situation gets exactly 0.
TEST(MnlLikelihood, HessianSeesDifferencesWithinSituationsOnly) {
  ChoiceData d = simulate({6, 8}, 3, {0.7, -0.4, 0.2}, 0, 1, 17);
  for (unsigned long r = 0; r < d.rows; ++r)
    for (unsigned long k = 2; k < 5; ++k) d.at(r, k) = std::ldexp(std::round(std::ldexp(d.at(r, k), 30)), -30);
  auto hessian = [](ChoiceData& data) {
    const vex::HostMatrix<double> m = data.matrix();
    rbayes::RHierMnlk<double> mnl(m, 2, 3, 0.1);
    return evaluate(mnl, {0.6, -0.2, 0.9}, -1).hessian;
  };
  const std::vector<double> plain = hessian(d);
  ChoiceData shifted = d;
  for (unsigned long r = 0; r < d.rows; ++r)
    for (unsigned long k = 2; k < 5; ++k) shifted.at(r, k) += std::ldexp(1.0, 20);
  expectClose(hessian(shifted), plain.data(), 1e-9, "Hessian of the shifted attributes");

  ChoiceData constant = d;
  for (unsigned long r = 0; r < d.rows; ++r) constant.at(r, 3) = 0.1 * double(r / 3) + 0.7;
  const std::vector<double> h = hessian(constant);
  for (unsigned long i = 0; i < 3; ++i) EXPECT_TRUE(h[1 + 3 * i] == 0 && h[i + 3] == 0) << i;
}

TEST(MnlLikelihood, SingleAlternativeIsCertain) {
  ChoiceData d = simulate({3, 2}, 1, {0.4, 2}, 0, 3, 9);
  const vex::HostMatrix<double> mnlData = d.matrix();  // the fit keeps a pointer to it
  rbayes::RHierMnlk<double> mnl(mnlData, 2, 1, 0.5);
  const Evaluated all = evaluate(mnl, {1.5, -2}, -1);
  EXPECT_EQ(all.ll, 0.0);
  for (double g : all.gradient) EXPECT_NEAR(g, 0, 1e-12);
  for (double h : all.hessian) EXPECT_EQ(h, 0.0);
}

TEST(MnlLikelihood, RejectsBadWeightsAndData) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto build = [](ChoiceData d, unsigned long nlgt, double w) {
    return vextest::messageOf([&] { rbayes::RHierMnlk<double> mnl(d.matrix(), nlgt, d.p, w); });
  };
  const ChoiceData good = simulate({2, 2}, 3, {1, 1}, 0, 1, 1);
  for (double w : {-0.1, 1.5, nan}) EXPECT_EQ(build(good, 2, w), "Invalid MNL likelihood weight factor") << w;

  auto setChoice = [](ChoiceData& d, unsigned long situation, double value) {
    for (unsigned long a = 0; a < d.p; ++a) d.at(situation * d.p + a, 1) = value;
  };
  struct Case {
    std::function<void(ChoiceData&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](ChoiceData& d) { setChoice(d, 1, 0); },
       "Invalid MNL choice value 0 at row 4: choices are whole numbers from 1 to 3"},
      {[&](ChoiceData& d) { setChoice(d, 1, 4); },
       "Invalid MNL choice value 4 at row 4: choices are whole numbers from 1 to 3"},
      {[&](ChoiceData& d) { setChoice(d, 0, 1.5); },
       "Invalid MNL choice value 1.5 at row 1: choices are whole numbers from 1 to 3"},
      {[&](ChoiceData& d) { setChoice(d, 3, nan); },
       "Invalid MNL choice value nan at row 10: choices are whole numbers from 1 to 3"},
      {[&](ChoiceData& d) { d.at(4, 1) = d.at(3, 1) == 3 ? 1 : 3; },
       "Invalid MNL choice value " + std::string(good.values[4 + good.rows] == 3 ? "1" : "3") +
           " at row 5: a choice situation has one choice on all its rows"},
      {[](ChoiceData& d) { d.at(5, 0) = 2; },
       "Invalid MNL data: unit 1 has 5 rows, not whole choice situations of 3 alternatives"},
      {[](ChoiceData& d) {
         for (unsigned long r = 0; r < d.rows; ++r) d.at(r, 0) += 1;
       },
       "Invalid MNL data: unit 1 has no choice situations"},
      {[](ChoiceData& d) { d.at(6, 0) = 3; }, "Invalid regression index data value"},
  };
  for (const Case& c : cases) {
    ChoiceData bad = good;
    c.spoil(bad);
    EXPECT_EQ(build(bad, 2, 0.1), c.message);
  }
}

}  // namespace
