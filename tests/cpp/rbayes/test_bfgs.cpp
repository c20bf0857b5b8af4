// The BFGS minimiser against R's optim(method = "BFGS") on Rosenbrock's
// function and on a function undefined beyond a boundary, its search in
// scaled variables, and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rbayes/optimbfgs.h"
#include "roracle.h"
#include "testbind.h"

namespace {

using Vec = vex::MathVector<double>;

struct Rosenbrock : vex::OptimFunctor<double> {
  double fvalue(const Vec& x) override {
    const double a = x.data[1] - x.data[0] * x.data[0], b = 1 - x.data[0];
    return 100 * a * a + b * b;
  }
  void gradient(const Vec& x, const Vec& g) override {
    const double a = x.data[1] - x.data[0] * x.data[0];
    g.data[0] = -400 * x.data[0] * a - 2 * (1 - x.data[0]);
    g.data[1] = 200 * a;
  }
};

// -log(1 - x) + x^2: NaN beyond x = 1, so a long first step must be cut back.
struct Barrier : vex::OptimFunctor<double> {
  double fvalue(const Vec& x) override { return -std::log(1 - x.data[0]) + x.data[0] * x.data[0]; }
  void gradient(const Vec& x, const Vec& g) override { g.data[0] = 1 / (1 - x.data[0]) + 2 * x.data[0]; }
};

// Unbounded below: every pass makes progress and none ever stops.
struct Linear : vex::OptimFunctor<double> {
  double fvalue(const Vec& x) override { return -x.data[0]; }
  void gradient(const Vec&, const Vec& g) override { g.data[0] = -1; }
};

// Rosenbrock's function of (x0 * unit0, x1 * unit1): its minimum is at
// (1 / unit0, 1 / unit1). Counts its evaluations.
struct StretchedRosenbrock : vex::OptimFunctor<double> {
  double unit[2];
  int values = 0, gradients = 0;
  Rosenbrock plain;
  std::vector<double> y = std::vector<double>(2), g = std::vector<double>(2);

  StretchedRosenbrock(double u0, double u1) : unit{u0, u1} {}
  double fvalue(const Vec& x) override {
    ++values;
    y = {x.data[0] * unit[0], x.data[1] * unit[1]};
    return plain.fvalue(Vec(y.data(), 2, vex::MEM_HOST));
  }
  void gradient(const Vec&, const Vec& out) override {
    ++gradients;
    plain.gradient(Vec(y.data(), 2, vex::MEM_HOST), Vec(g.data(), 2, vex::MEM_HOST));
    for (int i = 0; i < 2; ++i) out.data[i] = g[i] * unit[i];
  }
};

struct InfiniteStart : vex::OptimFunctor<double> {
  int gradients = 0;
  double fvalue(const Vec&) override { return std::numeric_limits<double>::infinity(); }
  void gradient(const Vec&, const Vec&) override { ++gradients; }
};

TEST(Bfgs, ReachesOptimsMinimum) {
  roracle::Script r;
  r.add("ctl <- list(reltol = 1e-8, maxit = 1000)");
  r.add("fr <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2");
  r.add("gr <- function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]), 200 * (x[2] - x[1]^2))");
  r.add("o <- optim(c(-1.2, 1), fr, gr, method = 'BFGS', control = ctl)");
  r.print("c(o$par, o$value)");
  r.add("fb <- function(x) -log(1 - x) + x^2");
  r.add("gb <- function(x) 1 / (1 - x) + 2 * x");
  r.add("o <- suppressWarnings(optim(-5, fb, gb, method = 'BFGS', control = ctl))");
  r.print("c(o$par, o$value)");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), 5u);

  vex::OptimBFGS<double> bfgs;
  std::vector<double> x = {-1.2, 1};
  Rosenbrock rosenbrock;
  const double value = bfgs.find(rosenbrock, Vec(x.data(), 2, vex::MEM_HOST), 1000);
  EXPECT_NEAR(x[0], want[0], 1e-6);
  EXPECT_NEAR(x[1], want[1], 1e-6);
  EXPECT_NEAR(value, want[2], 1e-10);

  // The same object serves a second minimisation of a smaller dimension.
  std::vector<double> y = {-5};
  Barrier barrier;
  const double barrierValue = bfgs.find(barrier, Vec(y.data(), 1, vex::MEM_HOST), 1000);
  EXPECT_NEAR(y[0], want[3], 1e-6);
  EXPECT_NEAR(y[0], (1 - std::sqrt(3.0)) / 2, 1e-6);
  EXPECT_NEAR(barrierValue, want[4], 1e-10);
}

// Measured in units of 2^-20 and 2^30, Rosenbrock's function stops the plain
// search near its start; told those units, the search runs on the ordinary
// variables and retraces the plain search of the ordinary function step by
// step (the units are powers of two, so every mapped point is exact).
TEST(Bfgs, ScaledVariablesRetraceTheOrdinarySearch) {
  const double u0 = std::ldexp(1.0, -20), u1 = std::ldexp(1.0, 30);
  vex::OptimBFGS<double> bfgs;
  StretchedRosenbrock ordinary(1, 1);
  std::vector<double> x = {-1.2, 1};
  const double value = bfgs.find(ordinary, Vec(x.data(), 2, vex::MEM_HOST), 1000);

  StretchedRosenbrock stretched(u0, u1);
  std::vector<double> start = {-1.2 / u0, 1 / u1};
  // The plain search barely moves the first variable (the minimum is at 1)
  // before its steps fall below the no-change test, and reports a minimum.
  EXPECT_GT(bfgs.find(stretched, Vec(start.data(), 2, vex::MEM_HOST), 1000), 1.0);
  EXPECT_NEAR(start[0] * u0, -1.2, 1e-6);

  StretchedRosenbrock scaled(u0, u1);
  std::vector<double> y = {-1.2 / u0, 1 / u1};
  const double units[2] = {1 / u0, 1 / u1};
  EXPECT_EQ(bfgs.find(scaled, Vec(y.data(), 2, vex::MEM_HOST), 1000, units), value);
  EXPECT_EQ(y[0] * u0, x[0]);
  EXPECT_EQ(y[1] * u1, x[1]);
  EXPECT_EQ(scaled.values, ordinary.values);
  EXPECT_EQ(scaled.gradients, ordinary.gradients);
}

TEST(Bfgs, Failures) {
  vex::OptimBFGS<double> bfgs;
  std::vector<double> x = {0};
  const Vec start(x.data(), 1, vex::MEM_HOST);

  InfiniteStart infinite;
  EXPECT_EQ(vextest::messageOf([&] { bfgs.find(infinite, start, 1000); }), "Unexpected infinite functional value.");
  EXPECT_EQ(infinite.gradients, 0);

  Linear linear;
  EXPECT_EQ(vextest::messageOf([&] { bfgs.find(linear, start, 1000); }), "The optimization fails to converge.");
  // The limit is checked before the stopping test, so no pass is allowed at 0.
  Rosenbrock rosenbrock;
  std::vector<double> optimum = {1, 1};
  EXPECT_EQ(vextest::messageOf([&] { bfgs.find(rosenbrock, Vec(optimum.data(), 2, vex::MEM_HOST), 0); }),
            "The optimization fails to converge.");
  // At the optimum one pass finds no downhill direction and stops.
  EXPECT_EQ(bfgs.find(rosenbrock, Vec(optimum.data(), 2, vex::MEM_HOST), 1), 0.0);
  EXPECT_EQ(optimum, (std::vector<double>{1, 1}));
}

TEST(Bfgs, NoVariablesReturnsTheStartValue) {
  struct Constant : vex::OptimFunctor<double> {
    double fvalue(const Vec&) override { return 3.5; }
    void gradient(const Vec&, const Vec&) override {}
  } constant;
  vex::OptimBFGS<double> bfgs;
  EXPECT_EQ(bfgs.find(constant, Vec(vex::MEM_HOST), 1), 3.5);
}

}  // namespace
