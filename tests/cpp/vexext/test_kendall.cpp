// The GPU concordance counts against a direct count over all observation
// pairs (gamma is S / N, so it shows both counts), across observation blocks
// and variable groups, with ties, missing values and infinities; the count by
// sorting against the count of all pairs (identical values and statistics)
// and against R's cor(); heavily tied and nearly constant columns against
// the exact values of their contingency tables; and a user interruption in
// the middle of each pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "roracle.h"
#include "scriptoracle.h"
#include "testbind.h"
#include "vexext/vexcor.h"

#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

int sign(float a, float b) { return b > a ? 1 : (b < a ? -1 : 0); }

// Gamma of columns a and b (n observations) by counting every pair.
float directGamma(const float* a, const float* b, size_t n) {
  long long s = 0, untied = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const int p = sign(a[i], a[j]) * sign(b[i], b[j]);
      s += p;
      untied += p != 0;
    }
  return float(s) / float(untied);
}

std::vector<float> sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(0, 40);
  std::vector<float> v(n);
  for (float& x : v) x = float(level(rng));
  for (size_t k = 0; k < n; k += 97) v[k] = NaN;
  for (size_t k = 5; k < n; k += 131) v[k] = (k / 131) % 2 ? INF : -INF;
  return v;
}

std::vector<float> gammaOnGpu(std::vector<float>& x, std::vector<float>& y, size_t nx, size_t ny, size_t nobs,
                              vexcor::CountPath path = vexcor::CountPath::quickest) {
  vex::HVector<float> xv(x.data(), x.size(), vex::MEM_HOST);
  vex::HVector<float> yv(y.data(), y.size(), vex::MEM_HOST);
  vex::HVector<float> r(nx * ny, vex::MEM_HOST);
  vex::HVector<float> test;
  vexcor::VEXKendallCorrelation<float> k(xv, yv, nx, ny, nobs, "gamma", "pairwise.complete.obs", true);
  k.countPath = path;
  k.find(r, test);
  return std::vector<float>(r.data, r.data + nx * ny);
}

TEST(KendallCounts, GammaMatchesDirectCountAcrossBlocksAndGroups) {
  const size_t nobs = 4097, nx = 5, ny = 2;
  std::vector<float> x = sample(nobs * nx, 1);
  std::vector<float> y = sample(nobs * ny, 2);
  const std::vector<float> got = gammaOnGpu(x, y, nx, ny, nobs);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      EXPECT_FLOAT_EQ(got[i + j * nx], directGamma(&x[i * nobs], &y[j * nobs], nobs)) << i << ", " << j;
}

TEST(KendallCounts, InterruptionEndsThePassAndTheNextCallCounts) {
  // Few observations and one pair of variables, then many pairs: the pairs
  // counted side by side, and one pair's merges split among the threads.
  struct Shape {
    size_t nobs, nx;
  };
  for (const vexcor::CountPath path : {vexcor::CountPath::allPairs, vexcor::CountPath::sorted})
    for (const Shape shape : {Shape{50, 2}, Shape{300, 12}, Shape{17000, 1}}) {
      const size_t nobs = shape.nobs, nx = shape.nx;
      if (path == vexcor::CountPath::allPairs && nobs > 1000) continue;
      std::vector<float> x = sample(nobs * nx, 3);
      std::vector<float> y = sample(nobs, 4);
      vextest::setInterrupted(true);
      const std::string message = vextest::messageOf([&] { gammaOnGpu(x, y, nx, 1, nobs, path); });
      vextest::setInterrupted(false);
      EXPECT_EQ(message, "Caught user interruption!") << nobs;
      const std::vector<float> got = gammaOnGpu(x, y, nx, 1, nobs, path);
      EXPECT_FLOAT_EQ(got[nx - 1], directGamma(&x[(nx - 1) * nobs], y.data(), nobs)) << nobs;
    }
}

// Columns of the cases of the two counts.
enum class Column {
  smooth,     // normal values, no ties
  coarse,     // whole numbers from -6 to 6: many ties
  fine,       // whole numbers from -150 to 150: short runs of ties
  binary,     // 0 and 1
  constant,   // 3 throughout
  lonely,     // NaN but for one value
  extremes,   // zeros of both signs, subnormals and infinities among ties
  timestamps  // 1.7e9 plus seconds: neighbours a float cannot tell apart
};

std::vector<float> makeColumn(Column kind, size_t n, double missing, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> level(-6, 6), fineLevel(-150, 150);
  std::uniform_real_distribution<double> unit;
  const float pick[] = {0.0f, -0.0f, 1e-40f, -1e-40f, INF, -INF, 2.5f, -2.5f};
  std::vector<float> v(n);
  for (size_t o = 0; o < n; ++o) {
    switch (kind) {
      case Column::smooth: v[o] = normal(rng); break;
      case Column::coarse: v[o] = float(level(rng)); break;
      case Column::fine: v[o] = float(fineLevel(rng)); break;
      case Column::binary: v[o] = float(level(rng) > 0); break;
      case Column::constant: v[o] = 3; break;
      case Column::lonely: v[o] = o == n / 2 ? 1.0f : NaN; break;
      case Column::extremes: v[o] = pick[rng() % 8]; break;
      case Column::timestamps: v[o] = float(1.7e9 + 7.0 * double(o) + normal(rng)); break;
    }
    if (kind != Column::lonely && unit(rng) < missing) v[o] = NaN;
  }
  return v;
}

// One call's results, or the message it failed with.
struct Outcome {
  std::vector<float> r, test;
  std::string error;
};

Outcome kendall(const std::vector<float>& x, const std::vector<float>& y, size_t nx, size_t ny, size_t nobs,
                bool twoSets, const char* method, const char* use, bool withTest, vexcor::CountPath path) {
  Outcome out;
  out.r.assign(nx * ny, -7.0f);
  out.test.assign(withTest ? nx * ny : 0, -7.0f);
  vex::HVector<float> xv(const_cast<float*>(x.data()), nx * nobs, vex::MEM_HOST);
  vex::HVector<float> yv(const_cast<float*>(y.data()), ny * nobs, vex::MEM_HOST);
  vex::HVector<float> r(out.r.data(), out.r.size(), vex::MEM_HOST);
  vex::HVector<float> test(withTest ? out.test.data() : nullptr, out.test.size(), vex::MEM_HOST);
  vexcor::VEXKendallCorrelation<float> k(xv, yv, nx, ny, nobs, method, use, twoSets);
  k.countPath = path;
  out.error = vextest::messageOf([&] { k.find(r, test); });
  return out;
}

// The same floats, NaN payloads included; names the first element that
// differs.
::testing::AssertionResult sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths " << a.size() << ", " << b.size();
  for (size_t k = 0; k < a.size(); ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "element " << k << ": " << a[k] << " and " << b[k];
  return ::testing::AssertionSuccess();
}

struct Case {
  const char* name;
  size_t nobs;
  std::vector<Column> columns;
  double missing;
  bool everyMode;  // every method, missing-value mode and form, or a few
};

// The counts are integers, so the two counts must give the same floats in
// every value and statistic: ties, missing values, infinities, constant
// columns, fewer than two usable observations, the diagonal and both halves.
TEST(KendallCounts, SortingGivesTheValuesOfTheCountOfAllPairs) {
  using C = Column;
  const std::vector<Case> cases = {
      {"one observation", 1, {C::smooth, C::coarse}, 0, true},
      {"two observations", 2, {C::smooth, C::coarse, C::binary}, 0, true},
      {"three observations", 3, {C::coarse, C::smooth, C::binary, C::constant, C::coarse}, 0, true},
      {"30 observations", 30, {C::fine, C::coarse, C::smooth, C::binary, C::fine}, 0.05, true},
      {"9 variables with ties, NaN, infinities", 300,
       {C::smooth, C::coarse, C::binary, C::constant, C::lonely, C::extremes, C::coarse, C::timestamps, C::smooth},
       0.04, true},
      {"no missing value", 700, {C::coarse, C::smooth, C::extremes, C::binary, C::timestamps, C::fine}, 0, true},
      {"short runs, then values as they are", 700, {C::fine, C::coarse}, 0.02, true},
      {"across an observation block", 4097, {C::coarse, C::smooth, C::fine, C::binary, C::coarse, C::extremes}, 0.01,
       false},
      {"one long pair, its merges split", 17000, {C::coarse, C::smooth}, 0.01, false},
      {"one long pair, runs of ties", 17000, {C::fine, C::coarse}, 0.01, false},
  };
  struct Mode {
    const char* method;
    const char* use;
    bool twoSets, withTest;
  };
  std::vector<Mode> every;
  for (const char* method : {"kendall", "gamma"})
    for (const char* use : {"everything", "all.obs", "complete.obs", "na.or.complete", "pairwise.complete.obs"})
      for (const bool twoSets : {false, true})
        for (const bool withTest : {false, true}) every.push_back({method, use, twoSets, withTest});
  const std::vector<Mode> few = {{"kendall", "pairwise.complete.obs", false, true},
                                 {"kendall", "everything", true, true},
                                 {"gamma", "complete.obs", false, false}};
#ifndef VEX_BACKEND_CUDA
  // Four threads whatever the machine: the pairs side by side, and the
  // long pair's merges split.
  cudahost::setWorkerCount(4);
#endif
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    const size_t n = c.nobs, nx = c.columns.size();
    std::vector<float> x;
    for (Column kind : c.columns) {
      const std::vector<float> v = makeColumn(kind, n, c.missing, rng);
      x.insert(x.end(), v.begin(), v.end());
    }
    // The second set: the first set's columns in reverse, shifted by one
    // observation, so that it shares no column order with the first.
    const size_t ny = std::min<size_t>(nx, 4);
    std::vector<float> y(ny * n);
    for (size_t j = 0; j < ny; ++j)
      for (size_t o = 0; o < n; ++o) y[j * n + o] = x[(nx - 1 - j) * n + (o + 1) % n];
    for (const Mode& m : c.everyMode ? every : few) {
      const size_t cols = m.twoSets ? ny : nx;
      const std::vector<float>& second = m.twoSets ? y : x;
      const Outcome all =
          kendall(x, second, nx, cols, n, m.twoSets, m.method, m.use, m.withTest, vexcor::CountPath::allPairs);
      const Outcome sorted =
          kendall(x, second, nx, cols, n, m.twoSets, m.method, m.use, m.withTest, vexcor::CountPath::sorted);
      const std::string where = std::string(c.name) + ", " + m.method + ", " + m.use +
                                (m.twoSets ? ", two sets" : ", one set") + (m.withTest ? ", with test" : "");
      EXPECT_EQ(all.error, sorted.error) << where;
      EXPECT_TRUE(sameFloats(all.r, sorted.r)) << where << ": values";
      EXPECT_TRUE(sameFloats(all.test, sorted.test)) << where << ": statistics";
    }
  }
#ifndef VEX_BACKEND_CUDA
  cudahost::setWorkerCount(0);
#endif
}

// Tau-b by sorting against R's cor() on the values as floats (R reads each
// float exactly as a double): a constant column and one with fewer than two
// observations have no value (NA there); the diagonal is 1 without test
// values.
TEST(KendallCounts, SortingAgreesWithR) {
  using C = Column;
  std::mt19937 rng(23);
  const size_t n = 5000;
  const std::vector<Column> kinds = {C::smooth, C::coarse, C::binary, C::constant, C::lonely, C::extremes, C::smooth};
  const size_t p = kinds.size();
  std::vector<float> x;
  for (Column kind : kinds) {
    const std::vector<float> v = makeColumn(kind, n, 0.03, rng);
    x.insert(x.end(), v.begin(), v.end());
  }
  x[n + 7] = x[n + 8];  // a tie that both columns share
  const Outcome got =
      kendall(x, x, p, p, n, false, "kendall", "pairwise.complete.obs", false, vexcor::CountPath::sorted);
  ASSERT_EQ(got.error, "<no exception>");
  const std::vector<double> xd(x.begin(), x.end());
  roracle::Script r;
  r.add("x <- " + r.mat(xd.data(), n, p));
  r.add("x[is.nan(x)] <- NA");
  r.print("suppressWarnings(cor(x, method = 'kendall', use = 'pairwise.complete.obs'))");
  const std::vector<double> want = r.run();
  ASSERT_EQ(want.size(), p * p);
  for (size_t i = 0; i < p; ++i)
    for (size_t j = 0; j < p; ++j) {
      const float value = got.r[i + j * p];
      if (i == j) {
        EXPECT_EQ(value, 1.0f) << i;
      } else if (std::isnan(want[i + j * p])) {
        EXPECT_TRUE(std::isnan(value)) << i << ", " << j << ": " << value;
      } else {
        EXPECT_NEAR(value, want[i + j * p], 1e-5) << i << ", " << j;
      }
    }
}


// Exact tau-b, z, the z of each column with itself and gamma of columns x
// and y (float32 files named by x_file and y_file), from their contingency
// table in whole numbers and fractions (the variance of S as its usual sum
// of tie terms), rounded to double at the end.
const char* const EXACT_KENDALL = R"(
import struct
import numpy as np
from fractions import Fraction
from decimal import Decimal, getcontext
getcontext().prec = 60
def tie_sums(counts):
    t = [int(c) for c in counts if c > 1]
    return sum(c * (c - 1) for c in t), sum(c * (c - 1) * (c - 2) for c in t)
def z(S, n, tx, ux, ty, uy):
    g = n * (n - 1)
    var = (Fraction(g * (2 * n + 5) - (2 * ux + 9 * tx) - (2 * uy + 9 * ty), 18) + Fraction(tx * ty, 2 * g)
           + Fraction(ux * uy, 9 * g * (n - 2)))
    return float(Decimal(S) / (Decimal(var.numerator) / Decimal(var.denominator)).sqrt())
x = np.fromfile(x_file, dtype=np.float32)
y = np.fromfile(y_file, dtype=np.float32)
n = len(x)
xl, xi, xc = np.unique(x, return_inverse=True, return_counts=True)
yl, yi, yc = np.unique(y, return_inverse=True, return_counts=True)
table = np.bincount(xi * len(yl) + yi, minlength=len(xl) * len(yl)).reshape(len(xl), len(yl))
# Per cell, the observations above it in x and above (concordant) or below
# (discordant) it in y.
above = np.vstack([np.cumsum(table[::-1], axis=0)[::-1][1:], np.zeros((1, len(yl)), dtype=np.int64)])
upto = np.cumsum(above, axis=1)
conc = upto[:, -1:] - upto
disc = upto - above
# Within 64 bits: at most n^2 / 2.
S = int((table * (conc - disc)).sum())
N = int((table * (conc + disc)).sum())
(tx, ux), (ty, uy) = tie_sums(xc), tie_sums(yc)
g = n * (n - 1)
tau = float(Decimal(2 * S) / Decimal((g - tx) * (g - ty)).sqrt())
out = [tau, z(S, n, tx, ux, ty, uy), z((g - tx) // 2, n, tx, ux, tx, ux), z((g - ty) // 2, n, ty, uy, ty, uy),
       float(Fraction(S, N))]
open(out_file, 'wb').write(struct.pack('5d', *out))
)";

// Columns whose tie sums pass what single precision holds (products past
// 3.4e38, triples past 2^64) or nearly cancel (a column with one odd value
// among a million): tau-b, its statistic, each column's statistic with
// itself and gamma are the exact values rounded to float, by both counts
// where the count of all pairs is quick.
TEST(KendallCounts, HeavyTiesAndNearlyConstantColumnsGiveTheExactValues) {
  struct TableCase {
    const char* name;
    std::vector<std::vector<unsigned>> table;  // observations per x level (rows) and y level (columns)
    bool normalY;                              // y: normal values instead (the table has one column)
    bool allPairs;                             // the count of all pairs too
  };
  const std::vector<TableCase> cases = {
      {"two binary columns of 3,000,000, 10% ones", {{2670000, 30000}, {30000, 270000}}, false, false},
      {"three levels, 1,000,000, one of 99.6%", {{995000, 1200, 500}, {1100, 900, 200}, {400, 100, 600}}, false,
       false},
      {"one 1 among 1,000,000 zeros against normal values", {{1000000}, {1}}, true, false},
      {"one 1 among 100,000 zeros against normal values", {{100000}, {1}}, true, false},
      {"one 1 among 599 zeros against normal values", {{599}, {1}}, true, true},
      {"one 1 in each of two columns of 2000", {{1998, 1}, {1, 0}}, false, true},
      {"two 1s in each of two columns of 2000, one shared", {{1997, 1}, {1, 1}}, false, true},
  };
  std::mt19937 rng(29);
  std::normal_distribution<float> normal;
  for (const TableCase& c : cases) {
    std::vector<std::pair<float, float>> cells;
    for (size_t a = 0; a < c.table.size(); ++a)
      for (size_t b = 0; b < c.table[a].size(); ++b) cells.insert(cells.end(), c.table[a][b], {float(a), float(b)});
    std::shuffle(cells.begin(), cells.end(), rng);
    const size_t n = cells.size();
    std::vector<float> xy(2 * n);
    for (size_t o = 0; o < n; ++o) {
      xy[o] = cells[o].first;
      xy[n + o] = c.normalY ? normal(rng) : cells[o].second;
    }
    scriptoracle::Workspace space("vexkendallexact");
    const std::string xFile = space.input(xy.data(), n);
    const std::string yFile = space.input(xy.data() + n, n);
    const std::string files =
        "x_file = '" + xFile + "'\ny_file = '" + yFile + "'\nout_file = '" + space.output() + "'\n";
    const std::vector<double> want = space.run("/usr/bin/python3", ".py", files + EXACT_KENDALL);
    ASSERT_EQ(want.size(), 5u) << c.name;
    std::vector<vexcor::CountPath> paths = {vexcor::CountPath::sorted};
    if (c.allPairs) paths.push_back(vexcor::CountPath::allPairs);
    for (const vexcor::CountPath path : paths) {
      const std::string where = std::string(c.name) + (path == vexcor::CountPath::sorted ? ", sorted" : ", all pairs");
      const Outcome tau = kendall(xy, xy, 2, 2, n, false, "kendall", "everything", true, path);
      const Outcome gamma = kendall(xy, xy, 2, 2, n, false, "gamma", "everything", false, path);
      ASSERT_EQ(tau.error, "<no exception>") << where;
      const float got[] = {tau.r[2], tau.test[2], tau.test[0], tau.test[3], gamma.r[2]};
      const char* what[] = {"tau-b", "z", "z of x with itself", "z of y with itself", "gamma"};
      for (size_t k = 0; k < 5; ++k)
        EXPECT_NEAR(got[k], want[k], std::abs(want[k]) * 0x1p-23) << where << ": " << what[k];
      EXPECT_EQ(tau.test[1], tau.test[2]) << where << ": the statistic is symmetric";
    }
  }
}

}  // namespace
