// The hybrid Cholesky when a pivot fails: the message names the row in the
// whole matrix (from 1), and the rows of the panels finished by then are
// exact (the entry point cannot show the caller's array after a failure).
// Row 200 fails in the second panel of the first block of 256 rows; row 600
// in the fifth panel, after two blocks' updates of the rest of the matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "inc/vexlas.h"
#include "roracle.h"
#include "testbind.h"
#include "vexgp/gpchol2.h"

namespace {

TEST(GPChol2, FailingPivotNamesItsRowAndKeepsTheFinishedPanels) {
  struct Case {
    size_t n, bad;
  };
  for (const Case& c : {Case{300, 200}, Case{700, 600}}) {
    const size_t n = c.n, bad = c.bad, finished = bad / 128 * 128;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    std::vector<double> M(n * n), B(n * n);
    for (double& v : M) v = normal(rng);
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < n; ++i) {
        double a = i == j ? double(n) : 0.0;
        for (size_t t = 0; t < n; ++t) a += M[i + t * n] * M[j + t * n];
        B[i + j * n] = a;
      }
    roracle::Script r;
    r.add("U <- chol(" + r.mat(B.data(), n, n) + ")");
    r.print("U[1:" + std::to_string(finished) + ", ]");
    r.print(std::to_string(-1.0) + " - sum(U[1:" + std::to_string(bad) + ", " + std::to_string(bad + 1) + "]^2)");
    const std::vector<double> expected = r.run();
    ASSERT_EQ(expected.size(), finished * n + 1);

    std::vector<double> A = B;
    A[bad + bad * n] = -1.0;
    std::unique_ptr<vexlas::BlasContext> context(vexlas::createBlasContext());
    vexgp::GPChol2<double> chol(context.get());
    vex::HostMatrix<double> wrapped(A.data(), n, n);
    char message[128];
    std::snprintf(message, sizeof message, "The pivot of Cholesky decomposition is %g at row %u.", expected.back(),
                  unsigned(bad + 1));
    EXPECT_EQ(vextest::messageOf([&] { chol.find(wrapped); }), message) << n;
    double worst = 0;
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < finished && i <= j; ++i)
        worst = std::max(worst, std::fabs(A[i + j * n] - expected[i + j * finished]));
    EXPECT_LT(worst, 1e-12) << n;
    // The strict lower triangle is cleared only when the factorisation ends.
    EXPECT_EQ(A[n - 1], B[n - 1]) << n;
  }
}

// A Ctrl-C is seen between panels: 300 rows are three panels with two
// polls between them, and an interrupt ends the factorisation there.
TEST(GPChol2, PollsForInterruptsBetweenPanels) {
  const size_t n = 300;
  std::vector<double> A(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) A[i + i * n] = 4.0;
  std::unique_ptr<vexlas::BlasContext> context(vexlas::createBlasContext());
  vexgp::GPChol2<double> chol(context.get());
  vex::HostMatrix<double> wrapped(A.data(), n, n);
  const long before = vextest::interruptPolls();
  chol.find(wrapped);
  EXPECT_EQ(vextest::interruptPolls() - before, 2);
  EXPECT_EQ(A[n * n - 1], 2.0);
  vextest::setInterrupted(true);
  EXPECT_EQ(vextest::messageOf([&] { chol.find(wrapped); }), "Caught user interruption!");
  vextest::setInterrupted(false);
}

}  // namespace
