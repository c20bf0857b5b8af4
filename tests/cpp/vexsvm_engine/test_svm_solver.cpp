// SMO solvers: small duals against quadprog::solve.QP (R), larger problems
// against the svm-train program of libsvm-tools, shrinking, limits and the
// degenerate starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include "vexsvm/rssolver.h"
#include "vexsvm/rstrainer.h"
#include "test_svm_support.h"
#include "testbind.h"

using namespace vexsvm;
using svmtest::Problem;

namespace {

enum Kind { C_SVC, NU_SVC, ONE_CLASS, EPSILON_SVR, NU_SVR };

// The dual a trainer would hand to the solver for a problem of this kind.
struct Dual {
  unsigned long n, l;
  HostVector<double> alpha{vex::MEM_PINNED};
  HostVector<char2> status{vex::MEM_PINNED};
  HostVector<double> p{vex::MEM_PINNED};
  double Cp, Cn;
  bool zeroStart;

  Dual(Kind kind, const std::vector<double>& y, const SvmContext<double>& ctx)
      : n(y.size()), l(kind == EPSILON_SVR || kind == NU_SVR ? 2 * y.size() : y.size()) {
    alpha.initialize(l);
    status.initialize(l);
    p.initialize(l);
    Cp = Cn = ctx.C;
    zeroStart = kind == C_SVC || kind == EPSILON_SVR;
    const double nu = ctx.nu, C = ctx.C;
    double sumP = n * nu * 0.5, sumN = n * nu * 0.5;
    for (unsigned long i = 0; i < n; ++i) {
      const bool positive = y[i] > 0;
      switch (kind) {
        case C_SVC:
          status.set(i, positive ? YS_POSITIVE : YS_NEGATIVE);
          p.set(i, -1);
          alpha.set(i, 0);
          break;
        case NU_SVC: {
          status.set(i, positive ? YS_POSITIVE : YS_NEGATIVE);
          p.set(i, 0);
          double& s = positive ? sumP : sumN;
          alpha.set(i, s < 1.0 ? s : 1.0);
          s -= alpha.get(i);
          break;
        }
        case ONE_CLASS: {
          status.set(i, YS_POSITIVE);
          p.set(i, 0);
          const unsigned long m = (unsigned long)(n * nu);
          alpha.set(i, i < m ? 1.0 : i == m ? n * nu - m : 0.0);
          Cp = Cn = 1.0;
          break;
        }
        case EPSILON_SVR:
        case NU_SVR:
          status.set(i, YS_POSITIVE);
          status.set(i + n, YS_NEGATIVE);
          if (kind == EPSILON_SVR) {
            p.set(i, ctx.epsilon - y[i]);
            p.set(i + n, ctx.epsilon + y[i]);
            alpha.set(i, 0);
            alpha.set(i + n, 0);
          } else {
            if (i == 0) sumP = n * (nu * C) * 0.5;
            const double a = std::min(C, sumP);
            p.set(i, -y[i]);
            p.set(i + n, y[i]);
            alpha.set(i, a);
            alpha.set(i + n, a);
            sumP -= a;
          }
          break;
      }
    }
  }

  void apply(AbstractSvmSolver<double>& solver) const {
    solver.positiveBound = Cp;
    solver.negativeBound = Cn;
    solver.zeroStart = zeroStart;
  }
  double sign(unsigned long t) const { return status.get(t).y > 0 ? 1 : -1; }
  double bound(unsigned long t) const { return sign(t) > 0 ? Cp : Cn; }
};

std::unique_ptr<SmoBaseSolver<double>> makeSolver(Kind kind, const SvmContext<double>& ctx) {
  if (kind == NU_SVC || kind == NU_SVR) return std::make_unique<SmoNuSolver<double>>(ctx);
  return std::make_unique<SmoCoreSolver<double>>(ctx);
}

// Largest violation m - M over the final gradient (per sign class for the
// nu solver).
double kktGap(const Dual& d, const HostVector<double>& G, bool perClass) {
  const double inf = std::numeric_limits<double>::infinity();
  double m[2] = {-inf, -inf}, M[2] = {inf, inf};
  for (unsigned long t = 0; t < d.l; ++t) {
    const double y = d.sign(t), a = d.alpha.get(t), v = -y * G.get(t);
    const int c = perClass && y < 0 ? 1 : 0;
    const bool up = y > 0 ? a < d.bound(t) : a > 0;
    const bool low = y > 0 ? a > 0 : a < d.bound(t);
    if (up) m[c] = std::max(m[c], v);
    if (low) M[c] = std::min(M[c], v);
  }
  return perClass ? std::max(m[0] - M[0], m[1] - M[1]) : m[0] - M[0];
}

// Optimal dual objective by solve.QP on the same problem, with the kernel
// matrix computed by plain R.
double quadprogObjective(const Problem& pr, const Dual& d, const std::string& kernel, bool nu) {
  std::vector<double> y(d.l), p(d.l), C(d.l), rows(d.l), a0(d.l);
  for (unsigned long t = 0; t < d.l; ++t) {
    y[t] = d.sign(t);
    p[t] = d.p.get(t);
    C[t] = d.bound(t);
    rows[t] = (double)(t % d.n + 1);
    a0[t] = d.alpha.get(t);
  }
  std::ostringstream s;
  s << "library(quadprog)\n"
    << "X <- " << svmtest::rMatrix(pr.x, pr.rows, pr.features) << "\n"
    << "K <- " << kernel << "\n"
    << "y <- " << svmtest::rVector(y) << "; p <- " << svmtest::rVector(p) << "\n"
    << "C <- " << svmtest::rVector(C) << "; r <- " << svmtest::rVector(rows) << "\n"
    << "a0 <- " << svmtest::rVector(a0) << "; l <- length(y)\n"
    << "Q <- (y %o% y) * K[r, r]\n";
  if (nu) {
    s << "E <- cbind(as.numeric(y > 0), as.numeric(y < 0))\n";
  } else {
    s << "E <- cbind(y)\n";
  }
  s << "A <- cbind(E, diag(l), -diag(l))\n"
    << "b <- c(colSums(E * a0), rep(0, l), -C)\n"
    << "sol <- solve.QP(Q + 1e-9 * diag(l), -p, A, b, meq = ncol(E))\n"
    << "a <- sol$solution\n"
    << "cat(0.5 * sum(a * (Q %*% a)) + sum(p * a), '\\n')\n";
  const std::vector<double> out = svmtest::runR(s.str());
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? NAN : out[0];
}

struct SmallCase {
  const char* name;
  Kind kind;
  int kernel;
  bool sparse;
  double gamma;   // of the context (0: 1 / features)
  double rGamma;  // as R computes it
  unsigned long cacheSize;
};

TEST(SvmSolver, SmallProblemsMatchQuadprog) {
  const SmallCase cases[] = {
      {"C-SVC linear", C_SVC, 0, false, 0.5, 0.5, 100},
      {"C-SVC polynomial csr", C_SVC, 1, true, 0.5, 0.5, 100},
      {"C-SVC radial gamma 0", C_SVC, 2, false, 0, 1.0 / 3, 100},
      {"nu-SVC radial csr", NU_SVC, 2, true, 0.5, 0.5, 0},
      {"one-class radial", ONE_CLASS, 2, false, 0.5, 0.5, 100},
      {"epsilon-SVR radial", EPSILON_SVR, 2, false, 0.5, 0.5, 100},
      {"nu-SVR polynomial", NU_SVR, 1, false, 0.5, 0.5, 0},
  };
  const unsigned long n = 30, f = 3;
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int type[] = {0, 1, 2, 3, 4};
    auto ctx = svmtest::makeContext(type[c.kind], c.kernel, 2, c.gamma, c.sparse);
    ctx->eps = 1e-9;
    ctx->cacheSize = c.cacheSize;
    std::vector<double> x = svmtest::randomSamples(n, f, 11);
    std::vector<double> y(n);
    for (unsigned long i = 0; i < n; ++i) {
      const double score = x[i * f] + 0.5 * x[i * f + 1] * x[i * f + 2];
      y[i] = (c.kind == EPSILON_SVR || c.kind == NU_SVR) ? score : (score > 0 ? 1 : -1);
    }
    Problem pr(x, y, f, *ctx);
    Dual d(c.kind, y, *ctx);
    auto solver = makeSolver(c.kind, *ctx);
    d.apply(*solver);
    vextest::clearPrinted();
    gVerbose = true;  // the solver's marks are verbose output
    const SvmSummary<double> s = solver->solve(*pr.data, d.alpha, d.status, d.p);
    gVerbose = false;
    EXPECT_TRUE(solver->converged);
    // The gradient is computed in batches of the cache's slots when the
    // start is not all zero: 16 slots for a cache size of 0. Each pass of at
    // most min(l, 1000) steps adds one mark (no shrinking below 4097
    // variables).
    const unsigned long batches = d.zeroStart ? 0 : c.cacheSize == 0 ? (d.l + 15) / 16 : d.l / n;
    const unsigned long chunk = std::min(d.l, 1000ul);
    const unsigned long passes = (solver->iterations + chunk - 1) / chunk;
    EXPECT_EQ(std::count(vextest::printed().begin(), vextest::printed().end(), '.'), (long)(batches + passes));

    const bool nu = c.kind == NU_SVC || c.kind == NU_SVR;
    EXPECT_LE(kktGap(d, solver->finalGradient, nu), ctx->eps);
    const double expected = quadprogObjective(pr, d, svmtest::rKernel(c.kernel, c.rGamma, ctx->coef0, ctx->degree), nu);
    EXPECT_NEAR(s.obj, expected, 1e-6 * std::max(1.0, std::fabs(expected)));

    // Summary counts from the final multipliers.
    unsigned long nSV = 0, nBSV = 0;
    for (unsigned long t = 0; t < d.l; ++t) {
      const double a = d.alpha.get(t);
      EXPECT_GE(a, 0);
      EXPECT_LE(a, d.bound(t));
      nSV += a > 0;
      nBSV += a >= d.bound(t);
    }
    EXPECT_EQ(s.nSV, nSV);
    EXPECT_EQ(s.nBSV, nBSV);
    if (!nu) {
      EXPECT_EQ(s.r, 0);
    }
  }
}

// The gradient a solve starts from is p + Q a (against R's kernel matrix),
// for the starts of the trainers and a regression start whose two
// multipliers of a row differ, in one batch and in batches of a 16-row
// cache; a regression whose rows' two multipliers are equal (nu regression)
// starts from p itself.
TEST(SvmSolver, StartingGradientIsPPlusQa) {
  struct Case {
    const char* name;
    Kind kind;
    bool unequalRows;  // a regression start with some rows' two multipliers apart
  } cases[] = {
      {"nu-SVC", NU_SVC, false},
      {"one-class", ONE_CLASS, false},
      {"nu-SVR", NU_SVR, false},
      {"regression, rows apart", NU_SVR, true},
  };
  const unsigned long n = 40, f = 3;
  std::vector<double> x = svmtest::randomSamples(n, f, 17);
  std::vector<double> y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = x[i * f] - x[i * f + 2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int type[] = {0, 1, 2, 3, 4};
    std::vector<double> labels(n);
    for (unsigned long i = 0; i < n; ++i) labels[i] = c.kind == NU_SVR ? y[i] : (y[i] > 0 ? 1 : -1);
    auto ctx = svmtest::makeContext(type[c.kind], 2, 1, 0.5, false);
    Dual d(c.kind, labels, *ctx);
    if (c.unequalRows) {
      for (unsigned long i = 5; i < n; i += 7) d.alpha.set(i + n, 0.25 * (i % 3));
    }
    std::vector<double> signs(d.l), p(d.l), a(d.l), rows(d.l);
    for (unsigned long t = 0; t < d.l; ++t) {
      signs[t] = d.sign(t);
      p[t] = d.p.get(t);
      a[t] = d.alpha.get(t);
      rows[t] = (double)(t % n + 1);
    }
    std::ostringstream s;
    s << "X <- " << svmtest::rMatrix(x, n, f) << "\n"
      << "K <- " << svmtest::rKernel(2, 0.5, 0, 0) << "\n"
      << "y <- " << svmtest::rVector(signs) << "; r <- " << svmtest::rVector(rows) << "\n"
      << "G <- " << svmtest::rVector(p) << " + ((y %o% y) * K[r, r]) %*% " << svmtest::rVector(a) << "\n"
      << "cat(G, '\\n')\n";
    const std::vector<double> expected = svmtest::runR(s.str());
    ASSERT_EQ(expected.size(), d.l);

    for (const unsigned long cacheSize : {0ul, 100ul}) {
      SCOPED_TRACE(cacheSize == 0 ? "16-row cache" : "whole cache");
      ctx->cacheSize = cacheSize;
      Problem pr(x, labels, f, *ctx);
      auto solver = makeSolver(c.kind, *ctx);
      d.apply(*solver);
      solver->initSolver(*pr.data, d.alpha, d.status, d.p);
      solver->initWorkingSet();
      solver->initGradient(n, d.alpha);
      HostVector<double> G(d.l, vex::MEM_PINNED);
      G.copy(solver->gradient, 0, 0, d.l);
      for (unsigned long t = 0; t < d.l; ++t) {
        EXPECT_NEAR(G.get(t), expected[t], 1e-12 * (1 + std::fabs(expected[t]))) << "variable " << t;
        if (c.kind == NU_SVR && !c.unequalRows) {
          EXPECT_EQ(G.get(t), p[t]) << "variable " << t;
        }
      }
    }
  }
}

// Runs svm-train on the problem and returns {obj, rho, nSV, nBSV}.
std::vector<double> referenceTrain(const Problem& pr, const std::string& options) {
  char path[] = "/tmp/vexsvm_data_XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  {
    std::ofstream out(path);
    out.precision(17);
    for (unsigned long i = 0; i < pr.rows; ++i) {
      out << pr.y[i];
      for (unsigned long j = 0; j < pr.features; ++j) out << " " << j + 1 << ":" << pr.x[i * pr.features + j];
      out << "\n";
    }
  }
  const std::string command = "svm-train " + options + " " + path + " /dev/null";
  std::vector<double> result;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    double a, b;
    while (fgets(line, sizeof line, pipe)) {
      if (sscanf(line, "obj = %lf, rho = %lf", &a, &b) == 2 || sscanf(line, "nSV = %lf, nBSV = %lf", &a, &b) == 2) {
        result.push_back(a);
        result.push_back(b);
      }
    }
    pclose(pipe);
  }
  unlink(path);
  return result;
}

TEST(SvmSolver, LargerProblemsMatchTheReferenceTrainer) {
  const unsigned long n = 600, f = 4;
  std::vector<double> x = svmtest::randomSamples(n, f, 5);
  std::vector<double> labels(n), targets(n);
  for (unsigned long i = 0; i < n; ++i) {
    const double* r = &x[i * f];
    targets[i] = std::sin(2 * r[0]) + r[1] * r[2] - 0.5 * r[3];
    labels[i] = (i == 0 || targets[i] > 0.1) ? 1 : -1;  // +1 first: the reference's +1 class
  }
  auto ctx = svmtest::makeContext(0, 2, 1, 0.5, false);
  // One solver serves a classification and then a regression (2n variables).
  SmoCoreSolver<double> solver(*ctx);
  struct Run {
    Kind kind;
    const std::vector<double>& y;
    const char* options;
  } runs[] = {
      {C_SVC, labels, "-s 0 -t 2 -g 0.5 -c 1 -e 0.001"},
      {EPSILON_SVR, targets, "-s 3 -t 2 -g 0.5 -c 1 -p 0.1 -e 0.001"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.options);
    Problem pr(x, run.y, f, *ctx);
    Dual d(run.kind, run.y, *ctx);
    d.apply(solver);
    const SvmSummary<double> s = solver.solve(*pr.data, d.alpha, d.status, d.p);
    const std::vector<double> ref = referenceTrain(pr, run.options);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_NEAR(s.obj, ref[0], 1e-3 * std::fabs(ref[0]));
    EXPECT_NEAR(s.rho, ref[1], 1e-3 * std::max(1.0, std::fabs(ref[1])));
    EXPECT_NEAR((double)s.nSV, ref[2], 3);
    EXPECT_NEAR((double)s.nBSV, ref[3], 3);
  }
}

TEST(SvmSolver, NuClassificationMatchesTheReferenceTrainerAfterRescaling) {
  const unsigned long n = 400, f = 3;
  std::vector<double> x = svmtest::randomSamples(n, f, 9);
  std::vector<double> y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = (i == 0 || x[i * f] * x[i * f + 1] > -0.1) ? 1 : -1;
  auto ctx = svmtest::makeContext(1, 1, 1, 0.5, true);
  ctx->nu = 0.3;
  Problem pr(x, y, f, *ctx);
  Dual d(NU_SVC, y, *ctx);
  SmoNuSolver<double> solver(*ctx);
  d.apply(solver);
  const SvmSummary<double> s = solver.solve(*pr.data, d.alpha, d.status, d.p);
  const std::vector<double> ref = referenceTrain(pr, "-s 1 -n 0.3 -t 1 -g 0.5 -r 0.5 -d 3 -e 0.001");
  ASSERT_EQ(ref.size(), 4u);
  EXPECT_NEAR(s.obj / (s.r * s.r), ref[0], 1e-3 * std::fabs(ref[0]));
  EXPECT_NEAR(s.rho / s.r, ref[1], 1e-3 * std::max(1.0, std::fabs(ref[1])));
  EXPECT_NEAR((double)s.nSV, ref[2], 3);
}

// Shrinking (on problems of every size) reaches the model of the same solve
// without it: the set above 4,096 variables, and long solves on unscaled
// data (hundreds of thousands of steps over a small active set), whose
// shrunk variables catch up with the steps at each pass. Only the large set
// prints restore marks. Where the cache holds fewer rows than the problem
// has (the large sets; a regression's two variables per row in a cache of
// 16 rows), the rows that leave it bring the shrunk gradients up to date.
TEST(SvmSolver, ShrinkingGivesTheSameSolution) {
  struct Case {
    const char* name;
    Kind kind;
    int kernel;
    unsigned long n;
    unsigned long cacheSize;  // megabytes; 0: the least cache, 16 rows
  };
  const Case cases[] = {{"C-SVC radial 4,200 rows", C_SVC, 2, 4200, 8},
                        {"nu-SVC radial 4,200 rows", NU_SVC, 2, 4200, 8},
                        {"C-SVC linear unscaled", C_SVC, 0, 100, 8},
                        {"epsilon-SVR linear unscaled", EPSILON_SVR, 0, 30, 8},
                        {"epsilon-SVR linear unscaled, 16 cached rows", EPSILON_SVR, 0, 30, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool unscaled = c.n < 4096;
    const unsigned long f = unscaled ? 3 : 2;
    std::vector<double> x = svmtest::randomSamples(c.n, f, 3);
    std::vector<double> y(c.n);
    for (unsigned long i = 0; i < c.n; ++i) {
      double* r = &x[i * f];
      if (unscaled) {
        // Features of different magnitudes, as recorded (a depth in metres,
        // a count, a coordinate), and a noisy linear rule.
        const double score = r[0] + r[1] - 0.5 * r[2] + 0.6 * std::sin(7 * i);
        r[0] = 300 + 280 * r[0];
        r[1] = 70 + 60 * r[1];
        r[2] = 15 * r[2] - 25;
        y[i] = c.kind == EPSILON_SVR ? 4.6 + score : (score > 0 ? 1 : -1);
      } else {
        y[i] = r[0] * r[0] + r[1] > 0.3 ? 1 : -1;
      }
    }
    SvmSummary<double> summaries[2];
    unsigned long steps[2];
    std::vector<double> alphas[2];
    for (int shrinking = 0; shrinking < 2; ++shrinking) {
      auto ctx = svmtest::makeContext(c.kind == NU_SVC        ? 1
                                      : c.kind == EPSILON_SVR ? 3
                                                              : 0,
                                      c.kernel, 1, unscaled && c.kernel == 1 ? 1e-4 : 1, false);
      ctx->shrinking = shrinking == 1;
      ctx->nu = 0.2;
      ctx->cacheSize = c.cacheSize;
      Problem pr(x, y, f, *ctx);
      Dual d(c.kind, y, *ctx);
      auto solver = makeSolver(c.kind, *ctx);
      d.apply(*solver);
      vextest::clearPrinted();
      gVerbose = !unscaled;  // the one-time restore mark is verbose output
      summaries[shrinking] = solver->solve(*pr.data, d.alpha, d.status, d.p);
      gVerbose = false;
      steps[shrinking] = solver->iterations;
      for (unsigned long t = 0; t < d.l; ++t) alphas[shrinking].push_back(d.alpha.get(t));
      EXPECT_TRUE(solver->converged);
      // A shrinking solve restores the full set before it may converge.
      EXPECT_EQ(vextest::printed().find('*') != std::string::npos, shrinking == 1 && d.l > 4096);
      EXPECT_LE(kktGap(d, solver->finalGradient, c.kind == NU_SVC), ctx->eps);
    }
    if (unscaled) {
      EXPECT_GT(steps[0], 100000u);  // a long solve
      // About as many steps, and the same multipliers to a small part of
      // C: the same solve, its gradient caught up instead of kept.
      EXPECT_LE(steps[1], steps[0] + steps[0] / 10);
      double largest = 0;
      for (unsigned long t = 0; t < alphas[0].size(); ++t) {
        largest = std::max(largest, std::fabs(alphas[1][t] - alphas[0][t]));
      }
      EXPECT_LE(largest, 1e-3);
    }
    EXPECT_NEAR(summaries[1].obj, summaries[0].obj, 1e-6 * std::fabs(summaries[0].obj));
    EXPECT_NEAR(summaries[1].rho, summaries[0].rho, 1e-3 * std::max(1.0, std::fabs(summaries[0].rho)));
    EXPECT_NEAR((double)summaries[1].nSV, (double)summaries[0].nSV, 3);
  }
}

// However large the iteration limit, an eps below what rounding can reach
// still ends: at a step that moves nothing, or after a run of steps without a
// smaller gap (shortened here), with a warning and the multipliers as they
// are (feasible).
TEST(SvmSolver, SolvesWithoutProgressEnd) {
  struct Case {
    std::vector<double> x, y;
    unsigned long stallSteps;
    bool endsByRun;  // at the end of the run of steps, not at a step that moves nothing
  };
  const std::vector<Case> cases = {
      // the step of the last pair moves neither multiplier
      {{0.266, 0.945, 0.372, 0.661, 0.573, 0.629, 0.908, 0.062, 0.202, 0.206, 0.898, 0.177},
       {1, -1, 1, -1, 1, -1},
       10000000,
       false},
      // steps keep moving without a smaller gap
      {{0.168, 0.125, 0.808, 0.295, 0.385, 0.578, 0.328, 0.631, 0.602, 0.512, 0.604, 0.505},
       {1, -1, 1, -1, 1, -1},
       2000,
       true}};
  for (const Case& c : cases) {
    auto ctx = svmtest::makeContext(0, 2, 100, 0.5);
    ctx->eps = 1e-30;
    Problem pr(c.x, c.y, 2, *ctx);
    Dual d(C_SVC, c.y, *ctx);
    SmoCoreSolver<double> solver(*ctx);
    d.apply(solver);
    solver.stallSteps = c.stallSteps;
    vextest::clearPrinted();
    solver.solve(*pr.data, d.alpha, d.status, d.p);
    EXPECT_FALSE(solver.converged);
    if (c.endsByRun) {
      EXPECT_GE(solver.iterations, c.stallSteps);
      EXPECT_LT(solver.iterations, 2 * c.stallSteps);
    } else {
      EXPECT_LT(solver.iterations, 1000u);
    }
    EXPECT_NE(vextest::printed().find("Warning: the solver stopped making progress"), std::string::npos);
    double balance = 0;
    for (unsigned long t = 0; t < c.y.size(); ++t) {
      balance += d.sign(t) * d.alpha.get(t);
      EXPECT_GE(d.alpha.get(t), 0);
      EXPECT_LE(d.alpha.get(t), 100);
    }
    EXPECT_NEAR(balance, 0, 1e-9);
  }
}

// On unscaled data the gap stays above its first value for many steps that
// each lower the objective: such a solve is not taken to have stalled (a
// run of steps without a smaller gap ended it far from the optimum) and
// goes on to converge.
TEST(SvmSolver, StepsThatLowerTheObjectiveAreNoStall) {
  const unsigned long n = 100, f = 3;
  std::vector<double> x = svmtest::randomSamples(n, f, 3), y(n);
  for (unsigned long i = 0; i < n; ++i) {
    double* r = &x[i * f];
    y[i] = r[0] + r[1] - 0.5 * r[2] + 0.6 * std::sin(7 * i) > 0 ? 1 : -1;
    r[0] = 300 + 280 * r[0];
    r[1] = 70 + 60 * r[1];
    r[2] = 15 * r[2] - 25;
  }
  auto ctx = svmtest::makeContext(0, 0, 1, 1, false);
  Problem pr(x, y, f, *ctx);
  Dual d(C_SVC, y, *ctx);
  SmoCoreSolver<double> solver(*ctx);
  d.apply(solver);
  solver.stallSteps = 2000;  // a window of 100 l = 10,000 steps
  vextest::clearPrinted();
  solver.solve(*pr.data, d.alpha, d.status, d.p);
  EXPECT_TRUE(solver.converged);
  EXPECT_GT(solver.iterations, 100000u);
  EXPECT_EQ(vextest::printed().find("Warning"), std::string::npos);
  EXPECT_LE(kktGap(d, solver.finalGradient, false), ctx->eps);
}

TEST(SvmSolver, IterationLimitWarnsAndReturnsTheLastMultipliers) {
  // Random labels with a large C: far more steps than one chunk.
  auto ctx = svmtest::makeContext(0, 2, 1000, 5, false);
  ctx->maxIterations = 10;
  const unsigned long n = 200;
  std::vector<double> x = svmtest::randomSamples(n, 2, 4), y(n);
  std::vector<double> coin = svmtest::randomSamples(n, 1, 12);
  for (unsigned long i = 0; i < n; ++i) y[i] = coin[i] > 0 ? 1 : -1;
  Problem pr(x, y, 2, *ctx);
  Dual d(C_SVC, y, *ctx);
  SmoCoreSolver<double> solver(*ctx);
  d.apply(solver);
  vextest::clearPrinted();
  static bool reportedConverged = true;
  static unsigned long reportedIterations = 0;
  gSolveListener = [](bool converged, unsigned long iterations) {
    reportedConverged = converged;
    reportedIterations = iterations;
  };
  const SvmSummary<double> s = solver.solve(*pr.data, d.alpha, d.status, d.p);
  gSolveListener = nullptr;
  EXPECT_FALSE(solver.converged);
  // The limit is tested between chunks of min(l, 1000) steps.
  EXPECT_EQ(solver.iterations, n);
  EXPECT_FALSE(reportedConverged);
  EXPECT_EQ(reportedIterations, n);
  EXPECT_NE(vextest::printed().find("WARNING: reaching max number of iterations (10) before the solver converged"),
            std::string::npos);
  EXPECT_GT(s.nSV, 0u);
  double balance = 0;
  for (unsigned long t = 0; t < n; ++t) balance += d.sign(t) * d.alpha.get(t);
  EXPECT_NEAR(balance, 0, 1e-9);
}

// The offset averages the gradients of the free variables, else takes the
// middle of the interval the bound ones allow; a multiplier that rounding
// leaves a few units in the last place from a bound is at that bound, not
// free (its gradient would pick an end of the interval).
TEST(SvmSolver, MultipliersWithinRoundingOfABoundAreBoundForTheOffset) {
  auto ctx = svmtest::makeContext(0, 2, 1, 0.5, false);
  SmoCoreSolver<double> solver(*ctx);
  const double eps = std::numeric_limits<double>::epsilon();
  struct Case {
    double a;  // the third variable's multiplier (C = 1), its gradient -0.2
    double rho;
  } cases[] = {
      {eps, -0.4},       // at 0: the interval [-0.6, -0.2]
      {1 - 2 * eps, 0},  // at C: the interval [-0.2, 0.2]
      {1e-9, -0.2},      // free
      {1 - 1e-9, -0.2},  // free
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    HostVector<double> alpha(3, vex::MEM_HOST), p(3, 0.0, vex::MEM_HOST), G(3, vex::MEM_HOST);
    HostVector<char2> status(3, vex::MEM_HOST);
    const double a[] = {0, 1, c.a}, g[] = {0.2, -0.6, -0.2};
    for (unsigned long t = 0; t < 3; ++t) {
      alpha.set(t, a[t]);
      G.set(t, g[t]);
      status.set(t, YS_POSITIVE);
    }
    EXPECT_DOUBLE_EQ(solver.aggregate(alpha, status, p, G).rho, c.rho);
  }
}

TEST(SvmSolver, NoCandidateOnOneSideIsAlreadyOptimal) {
  const unsigned long n = 20;
  std::vector<double> x = svmtest::randomSamples(n, 2, 8);
  {
    // One-class with nu = 1: every multiplier at its bound, no I_up.
    auto ctx = svmtest::makeContext(2, 2, 1, 0.5, false);
    ctx->nu = 1;
    Problem pr(x, std::vector<double>(n, 1), 2, *ctx);
    Dual d(ONE_CLASS, pr.y, *ctx);
    SmoCoreSolver<double> solver(*ctx);
    d.apply(solver);
    const SvmSummary<double> s = solver.solve(*pr.data, d.alpha, d.status, d.p);
    EXPECT_TRUE(solver.converged);
    EXPECT_EQ(solver.iterations, 1u);
    EXPECT_EQ(s.nBSV, n);
    // rho from the bounded variables: the largest gradient.
    double largest = -std::numeric_limits<double>::infinity();
    for (unsigned long t = 0; t < n; ++t) largest = std::max(largest, solver.finalGradient.get(t));
    EXPECT_DOUBLE_EQ(s.rho, largest);
  }
  {
    // C-SVC on one class only: nothing can leave 0, no I_low.
    auto ctx = svmtest::makeContext(0, 0, 1, 0.5, false);
    Problem pr(x, std::vector<double>(n, 1), 2, *ctx);
    Dual d(C_SVC, pr.y, *ctx);
    SmoCoreSolver<double> solver(*ctx);
    d.apply(solver);
    const SvmSummary<double> s = solver.solve(*pr.data, d.alpha, d.status, d.p);
    EXPECT_TRUE(solver.converged);
    EXPECT_EQ(s.nSV, 0u);
    EXPECT_EQ(s.rho, -1);
    EXPECT_EQ(s.obj, 0);
  }
}

// gamma 1e200 makes every polynomial kernel value infinite. Each kind of
// solve ends with the solver's error naming the first row whose kernel
// value with itself overflows, on dense and sparse data, and never reads
// past its arrays (a selection without candidate once did).
TEST(SvmSolver, OverflowingKernelValuesEndTheSolveWithAnError) {
  const unsigned long n = 24;
  std::vector<double> x = svmtest::randomSamples(n, 3, 21), y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = i % 2 ? 1 : -1;
  const struct {
    Kind kind;
    int type;
  } cases[] = {{C_SVC, 0}, {NU_SVC, 1}, {ONE_CLASS, 2}, {EPSILON_SVR, 3}, {NU_SVR, 4}};
  for (bool sparse : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.type) + (sparse ? " sparse" : " dense"));
      auto ctx = svmtest::makeContext(c.type, 1, 1, 1e200, sparse);
      Problem pr(x, c.kind == ONE_CLASS ? std::vector<double>(n, 1) : y, 3, *ctx);
      Dual d(c.kind, pr.y, *ctx);
      auto solver = makeSolver(c.kind, *ctx);
      d.apply(*solver);
      EXPECT_EQ(vextest::messageOf([&] { solver->solve(*pr.data, d.alpha, d.status, d.p); }),
                "Failed to optimize the svm: the kernel value of row 1 of the training data with itself overflows "
                "double precision; gamma, coef0 or degree is too large for these data.");
    }
  }
}

TEST(SvmSolver, Failures) {
  auto ctx = svmtest::makeContext(1, 2, 1, 0.5, false);
  ctx->C = 0;
  for (Kind kind : {C_SVC, NU_SVC}) {
    try {
      makeSolver(kind, *ctx);
      ADD_FAILURE();
    } catch (const vex::AppException& e) {
      EXPECT_STREQ(e.what(), "Invalid regularization/weight constants.");
    }
  }
  ctx->C = 1;
  // A nu problem whose positive class has every multiplier at 0 (as a fold
  // too small for the nu value starts): that class cannot move, the other
  // is still solved, and the solve ends as converged with finite offsets.
  const unsigned long n = 10;
  std::vector<double> y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = i % 2 ? 1 : -1;
  Problem pr(svmtest::randomSamples(n, 2, 6), y, 2, *ctx);
  for (const bool radial : {true, false}) {
    ctx->kernelType = radial ? SVM_KERNEL_RADIAL : SVM_KERNEL_POLYNOMIAL;
    Dual d(NU_SVC, y, *ctx);
    for (unsigned long i = 0; i < n; ++i) {
      if (y[i] > 0) d.alpha.set(i, 0);
      if (y[i] < 0) d.alpha.set(i, i == 0 ? 1 : 0);
    }
    SmoNuSolver<double> stuck(*ctx);
    d.apply(stuck);
    const SvmSummary<double> s = stuck.solve(*pr.data, d.alpha, d.status, d.p);
    EXPECT_TRUE(stuck.converged);
    EXPECT_TRUE(std::isfinite(s.rho) && std::isfinite(s.r));
    double negative = 0;
    for (unsigned long i = 0; i < n; ++i) {
      if (y[i] > 0) {
        EXPECT_EQ(d.alpha.get(i), 0);
      } else {
        negative += d.alpha.get(i);
      }
    }
    EXPECT_NEAR(negative, 1, 1e-12);
  }
  ctx->kernelType = SVM_KERNEL_RADIAL;
  SmoNuSolver<double> solver(*ctx);
  // An interrupt ends the solve between chunks; the caller's multipliers
  // are left as they were.
  Dual good(NU_SVC, y, *ctx);
  good.apply(solver);
  const std::vector<double> before(good.alpha.data, good.alpha.data + n);
  vextest::setInterrupted(true);
  EXPECT_THROW(solver.solve(*pr.data, good.alpha, good.status, good.p), vex::AppException);
  vextest::setInterrupted(false);
  EXPECT_EQ(std::vector<double>(good.alpha.data, good.alpha.data + n), before);
  // The solver is still usable after a failure.
  solver.solve(*pr.data, good.alpha, good.status, good.p);
  EXPECT_TRUE(solver.converged);
}

#ifndef VEX_BACKEND_CUDA
// A regression's 2n variables run over the n kernel rows of its cache: a
// device of 20 MiB holds the 8 MiB cache of 1,000 rows and the few MB the
// runs of steps keep beside it, not copies of the cache's rows at the
// variables' positions (twice the cache). The solution is the one solved
// with memory to spare.
TEST(SvmSolver, RegressionHoldsItsCacheAndAFewMegabytes) {
  const unsigned long n = 1000, f = 2;
  std::vector<double> x = svmtest::randomSamples(n, f, 8);
  std::vector<double> y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = std::sin(3 * x[i * f]) + x[i * f + 1] * x[i * f + 1];
  for (Kind kind : {EPSILON_SVR, NU_SVR}) {
    SCOPED_TRACE(kind == NU_SVR ? "nu-SVR" : "epsilon-SVR");
    auto ctx = svmtest::makeContext(kind == NU_SVR ? 4 : 3, 2, 1, 2);
    Problem pr(x, y, f, *ctx);
    std::vector<double> alphas[2];
    for (const size_t total : {size_t(16) << 30, size_t(20) << 20}) {
      cudahost::setDeviceMemoryTotal(total);
      Dual d(kind, y, *ctx);
      auto solver = makeSolver(kind, *ctx);
      d.apply(*solver);
      try {
        solver->solve(*pr.data, d.alpha, d.status, d.p);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(solver->kernel.cache.slots(), n);
      alphas[total < (size_t(1) << 30)].assign(d.alpha.data, d.alpha.data + d.l);
    }
    cudahost::setDeviceMemoryTotal(size_t(16) << 30);
    cudaGetLastError();
    EXPECT_EQ(alphas[1], alphas[0]);
  }
}
#endif

// Pair problems solved side by side give the model, the solver reports and
// their order of solving the pairs in turn (a build handler keeps the pairs
// in turn); a pair too large to run beside others splits the runs.
TEST(SvmSolver, PairsSideBySideMatchPairsInTurn) {
  struct Idle : AbstractBuildHandler<double> {
    void run(GenericModel<double>&, SvmData<double>&) override {}
  };
  struct Case {
    int type;
    bool sparse;
    unsigned long n;
    std::vector<unsigned long> sizes;  // rows per label 1, 2, ...: pairs over 2048 rows run alone
  };
  const std::vector<Case> cases = {{0, false, 150, {}},
                                   {0, true, 150, {}},
                                   {1, false, 150, {}},
                                   {1, true, 150, {}},
                                   {0, true, 2300, {60, 1200, 1000, 40}}};
  static std::vector<unsigned long> reports;
  gSolveListener = [](bool, unsigned long iterations) { reports.push_back(iterations); };
  const unsigned long f = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << (c.sparse ? " csr " : " dense ") << c.n);
    auto ctx = svmtest::makeContext(c.type, 2, 4, 0.5, c.sparse);
    ctx->nu = 0.2;  // feasible for every pair
    std::vector<double> x = svmtest::randomSamples(c.n, f, 21), y(c.n);
    unsigned long label = 1, left = c.sizes.empty() ? 0 : c.sizes[0];
    for (unsigned long i = 0; i < c.n; ++i) {
      if (c.sizes.empty()) {
        y[i] = double(1 + (i * 7) % 6) + (x[i * f] > 0.5 ? 1 : 0);  // 7 labels
        continue;
      }
      while (left == 0) left = c.sizes[label++];
      y[i] = double(label);
      --left;
    }
    std::vector<std::unique_ptr<GenericModel<double>>> models;
    std::vector<std::vector<unsigned long>> order;
    Idle idle;
    for (bool inTurn : {false, true}) {
      Problem pr(x, y, f, *ctx);
      GenericTrainer<double> trainer(*ctx);
      if (inTurn) trainer.trainer->handlers.push_back(&idle);
      reports.clear();
      models.push_back(std::make_unique<GenericModel<double>>());
      trainer.build(*models.back(), *pr.data);
      order.push_back(reports);
    }
    EXPECT_EQ(order[0], order[1]);
    const unsigned long k = c.sizes.empty() ? 7 : c.sizes.size();
    EXPECT_EQ(order[0].size(), k * (k - 1) / 2);
    const GenericModel<double>& a = *models[0];
    const GenericModel<double>& b = *models[1];
    ASSERT_EQ(a.rho().length(), b.rho().length());
    for (unsigned long p = 0; p < a.rho().length(); ++p) EXPECT_EQ(a.rho().get(p), b.rho().get(p)) << p;
    ASSERT_EQ(a.yalp().length(), b.yalp().length());
    for (unsigned long i = 0; i < a.yalp().length(); ++i) EXPECT_EQ(a.yalp().get(i), b.yalp().get(i)) << i;
  }
  gSolveListener = nullptr;
}

// Many tiny pairs share an interrupt poll (a poll each cost as much as a
// pair's solve), and an interrupt still ends the training.
TEST(SvmSolver, PairsSideBySideSharePollsAndStopOnInterrupt) {
  const unsigned long n = 200, f = 2, pairs = n * (n - 1) / 2;
  auto ctx = svmtest::makeContext(0, 2, 1, 0.5, false);
  std::vector<double> x = svmtest::randomSamples(n, f, 3), y(n);
  for (unsigned long i = 0; i < n; ++i) y[i] = double(i + 1);  // one row per label
  Problem pr(x, y, f, *ctx);
  GenericTrainer<double> trainer(*ctx);
  const long before = vextest::interruptPolls();
  GenericModel<double> model;
  trainer.build(model, *pr.data);
  EXPECT_EQ(model.rho().length(), pairs);
  EXPECT_LT(vextest::interruptPolls() - before, long(pairs / 100));
  vextest::setInterrupted(true);
  GenericModel<double> stopped;
  EXPECT_THROW(trainer.build(stopped, *pr.data), vex::AppException);
  vextest::setInterrupted(false);
}

}  // namespace
