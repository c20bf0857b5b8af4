// Random-number contexts: every distribution in both precisions passes a
// Kolmogorov-Smirnov test against R's distribution functions (fixed seeds,
// so the outcome never changes), the state-per-element frame, seeding,
// parameter handling and failures.
#include "inc/vexrand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "roracle.h"
#include "inc/vexlaunch.h"

namespace {

template <typename T>
std::vector<T> download(const vex::DeviceVector<T>& v) {
  std::vector<T> h(v.length());
  if (!h.empty()) {
    EXPECT_EQ(cudaMemcpy(h.data(), v.data, h.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

template <typename T>
std::vector<T> drawHost(const std::function<void(const vex::HVector<T>&)>& draw, size_t n) {
  std::vector<T> h(n);
  vex::HVector<T> view(h.data(), n, vex::MEM_HOST);
  draw(view);
  return h;
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

// Samples with the R distribution call they must follow, e.g. "pgamma, 0.5, 2".
struct Sample {
  std::string name;
  std::vector<double> values;
  std::string cdf;
};

// Runs one KS test per sample in R and checks the statistic against the
// 0.01% critical value 2.23 / sqrt(n).
void expectDistributions(const std::vector<Sample>& samples) {
  roracle::Script r;
  for (const Sample& s : samples)
    r.print("suppressWarnings(ks.test(" + r.vec(s.values.data(), s.values.size()) + ", " + s.cdf +
            ", exact = FALSE)$statistic)");
  const std::vector<double> d = r.run();
  ASSERT_EQ(d.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_LT(d[i], 2.23 / std::sqrt((double)samples[i].values.size())) << samples[i].name << " vs " << samples[i].cdf;
}

template <typename T>
std::vector<double> widen(const std::vector<T>& x) {
  return std::vector<double>(x.begin(), x.end());
}

template <typename T>
class Rand : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Rand, Precisions);

TYPED_TEST(Rand, DistributionsMatchR) {
  using T = TypeParam;
  const size_t n = 20000;
  vexrand::RngContext<T> rng(1234, 0);
  std::vector<Sample> samples;
  auto add = [&](const std::string& name, const std::vector<T>& x, const std::string& cdf) {
    samples.push_back({name, widen(x), cdf});
  };
  using H = const vex::HVector<T>&;

  const std::vector<T> u01 = drawHost<T>([&](H h) { rng.generateUniform(h, 0, 1); }, n);
  const std::vector<T> u25 = drawHost<T>([&](H h) { rng.generateUniform(h, 2, 5); }, n);
  for (T v : u01) ASSERT_TRUE(v > 0 && v <= 1);
  for (T v : u25) ASSERT_TRUE(v > 2 && v <= 5);
  add("uniform(0, 1)", u01, "'punif'");
  add("uniform(2, 5)", u25, "'punif', 2, 5");
  add("normal(0, 1)", drawHost<T>([&](H h) { rng.generateNormal(h, 0, 1); }, n), "'pnorm'");
  add("normal(1, 2)", drawHost<T>([&](H h) { rng.generateNormal(h, 1, 2); }, n), "'pnorm', 1, 2");
  add("log-normal", drawHost<T>([&](H h) { rng.generateLogNormal(h, (T)0.5, (T)0.75); }, n), "'plnorm', 0.5, 0.75");
  // Shapes below 1 take the boosted kernel; b is a rate.
  for (double a : {0.3, 1.0, 2.5}) {
    const std::vector<T> g = drawHost<T>([&](H h) { rng.generateGamma(h, (T)a, (T)2); }, n);
    for (T v : g) ASSERT_TRUE(v > 0 && std::isfinite((double)v)) << "gamma " << a;
    add("gamma " + std::to_string(a), g, "'pgamma', " + std::to_string(a) + ", 2");
  }
  // Degrees of freedom cycle through df; every third element is one sample.
  const std::vector<T> dfs{(T)0.5, (T)3, (T)10};
  std::vector<T> chi(3 * n);
  vex::HVector<T> chiView(chi.data(), chi.size(), vex::MEM_HOST);
  vex::HVector<T> dfView(const_cast<T*>(dfs.data()), dfs.size(), vex::MEM_HOST);
  rng.generateChiSq(chiView, dfView, true);
  for (size_t c = 0; c < dfs.size(); ++c) {
    std::vector<T> x;
    for (size_t i = c; i < chi.size(); i += 3) x.push_back(chi[i]);
    add("chi-squared " + std::to_string((double)dfs[c]), x, "'pchisq', " + std::to_string((double)dfs[c]));
  }
  // Each Dirichlet component is Beta(alpha_i, sum(alpha) - alpha_i).
  const std::vector<T> alpha{(T)0.5, (T)1, (T)3.5};
  vex::HostMatrix<T> P(3, n, vex::MEM_HOST);
  vex::HVector<T> alphaView(const_cast<T*>(alpha.data()), alpha.size(), vex::MEM_HOST);
  rng.generateDirichlet(P, alphaView);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<T> x;
    for (size_t j = 0; j < n; ++j) x.push_back(P.data.data[i + j * 3]);
    add("dirichlet " + std::to_string(i), x,
        "'pbeta', " + std::to_string((double)alpha[i]) + ", " + std::to_string(5.0 - (double)alpha[i]));
  }
  for (size_t j = 0; j < n; ++j) {
    const double sum = (double)P.data.data[3 * j] + P.data.data[3 * j + 1] + P.data.data[3 * j + 2];
    ASSERT_NEAR(sum, 1.0, sizeof(T) == 4 ? 1e-6 : 1e-14) << "column " << j;
  }
  expectDistributions(samples);
}

TEST(Rand, SmallShapesStayPositiveInDoublePrecision) {
  // Single-precision scaling u^(1/a) would flush many of these to zero.
  vexrand::RngContext<double> rng(99, 0);
  const size_t n = 30000;
  std::vector<double> g = drawHost<double>([&](const vex::HVector<double>& h) { rng.generateGamma(h, 0.05, 1); }, n);
  std::vector<double> df(n, 0.1), chi(n);
  vex::HVector<double> dfView(df.data(), n, vex::MEM_HOST), chiView(chi.data(), n, vex::MEM_HOST);
  rng.generateChiSq(chiView, dfView, true);
  const double alpha[] = {0.1, 0.1, 5};
  vex::HostMatrix<double> P(3, n / 3, vex::MEM_HOST);
  vex::HVector<double> alphaView(const_cast<double*>(alpha), 3, vex::MEM_HOST);
  rng.generateDirichlet(P, alphaView);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(std::isfinite(std::log(g[i]))) << "gamma " << i << " = " << g[i];
    ASSERT_TRUE(std::isfinite(std::log(chi[i]))) << "chi-squared " << i << " = " << chi[i];
    ASSERT_TRUE(std::isfinite(std::log(P.data.data[i]))) << "dirichlet " << i << " = " << P.data.data[i];
  }
  expectDistributions({{"gamma 0.05", g, "'pgamma', 0.05"}, {"chi-squared 0.1", chi, "'pchisq', 0.1"}});
}

template <typename T>
__global__ void drawFromStatesKernel(curandStateXORWOW* states, T* out, unsigned n) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  curandStateXORWOW state = states[t];
  for (unsigned i = t; i < n; i += gridDim.x * blockDim.x) out[i] = vexrand::rngNormal<T>(&state, (T)3, (T)0.5);
  states[t] = state;
}

TEST(Rand, ElementIComesFromStateIMod1024) {
  vexrand::RngContext<double> a(77, 5), b(77, 5), c(77, 5);
  vex::DeviceVector<double> all(2050), first(1024), rest(1026);
  a.generateUniform(all, 0, 1);
  b.generateUniform(first, 0, 1);
  b.generateUniform(rest, 0, 1);
  const std::vector<double> x = download(all), y = download(first), z = download(rest);
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(x[i], y[i]) << i;
  for (size_t i = 0; i < 1026; ++i) ASSERT_EQ(x[1024 + i], z[i]) << i;

  // Kernels of other subsystems draw from the same states in the same frame.
  vexrand::RngContext<double> d(77, 5);
  vex::DeviceVector<double> mine(3000), theirs(3000);
  d.generateNormal(mine, 3, 0.5);
  auto k = drawFromStatesKernel<double>;
  VEX_LAUNCH(k, 32, 32)(c.states().data, theirs.data, 3000u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<double> m = download(mine), t = download(theirs);
  for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(m[i], t[i]) << i;
}

TEST(Rand, SeedingAndScaledForms) {
  vexrand::RngContext<float> a(5, 0), b(5, 0), other(6, 0);
  vex::DeviceVector<float> u(100), v(100), w(100);
  a.generateNormal(u, 0, 1);
  b.generateNormal(v, 0, 2);
  other.generateNormal(w, 0, 1);
  const std::vector<float> x = download(u), y = download(v), z = download(w);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], 2 * x[i]) << i;
  EXPECT_NE(x, z);

  // Seed 0 takes the next value of rand().
  std::srand(321);
  const unsigned long long seed = (unsigned long long)std::rand();
  vexrand::RngContext<float> explicitSeed(seed, 0);
  std::srand(321);
  vexrand::RngContext<float> fromRand(0, 0);
  explicitSeed.generateUniform(u, 0, 1);
  fromRand.generateUniform(v, 0, 1);
  EXPECT_EQ(download(u), download(v));

  // Re-seeding restarts the streams; a degenerate range gives its bound.
  a.setSeed(5);
  a.generateNormal(u, 0, 1);
  EXPECT_EQ(download(u), x);
  a.generateUniform(u, 2, 2);
  for (float f : download(u)) ASSERT_EQ(f, 2.0f);

  // Nothing to draw is not an error.
  vex::DeviceVector<float> none;
  a.generateUniform(none, 0, 1);
}

TEST(Rand, ParametersAndFailures) {
  vexrand::RngContext<double> rng(11, 0);
  vex::DeviceVector<double> v(10), empty;
  for (auto ab : {std::make_pair(0.0, 1.0), std::make_pair(2.0, -1.0), std::make_pair(-3.0, 0.0)})
    EXPECT_EQ(thrown([&] { rng.generateGamma(v, ab.first, ab.second); }), "Invalid Gamma distribution parameters");
  rng.generateGamma(v, NAN, 1.0);
  for (double g : download(v)) EXPECT_TRUE(std::isnan(g));

  EXPECT_EQ(thrown([&] { rng.asyncGenerateChiSq(v, empty); }), "Invalid Chi-squared distribution parameters");
  // Fewer degrees of freedom than outputs cycle; as many give one each.
  std::vector<double> cycle{-1, 4, NAN};
  vex::DeviceVector<double> df3(vex::HVector<double>(cycle.data(), 3, vex::MEM_HOST));
  rng.generateChiSq(v, df3);
  std::vector<double> x = download(v);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(std::isnan(x[i]), i % 3 != 1) << i;
  std::vector<double> each(12);
  for (size_t i = 0; i < each.size(); ++i) each[i] = i % 2 ? 2.0 : -1.0;
  vex::DeviceVector<double> df12(vex::HVector<double>(each.data(), each.size(), vex::MEM_HOST));
  rng.generateChiSq(v, df12);
  x = download(v);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(std::isnan(x[i]), i % 2 == 0) << i;

  // Host form: uploadDf false draws with the last uploaded degrees of freedom.
  std::vector<double> out(6), none;
  vex::HVector<double> outView(out.data(), 6, vex::MEM_HOST), noneView(none.data(), 0, vex::MEM_HOST),
      cycleView(cycle.data(), 3, vex::MEM_HOST);
  vexrand::RngContext<double> fresh(3, 0);
  EXPECT_EQ(thrown([&] { fresh.generateChiSq(outView, noneView, false); }),
            "Invalid Chi-squared distribution parameters");
  fresh.generateChiSq(outView, cycleView, true);
  fresh.generateChiSq(outView, noneView, false);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::isnan(out[i]), i % 3 != 1) << i;

  // A single-row Dirichlet matrix is all ones without a draw.
  std::vector<double> ones(4, -1.0), alpha{2.0};
  vex::HostMatrix<double> row(ones.data(), 1, 4);
  rng.generateDirichlet(row, vex::HVector<double>(alpha.data(), 1, vex::MEM_HOST));
  EXPECT_EQ(ones, std::vector<double>(4, 1.0));
  EXPECT_EQ(thrown([&] { rng.generateDirichletUnnormalized(v, empty); }), "Invalid Dirichlet distribution parameters");
}

TEST(Rand, HostGeneratorAndStatusTexts) {
  vexrand::CuRngContext<double> generator(42);
  vex::DeviceVector<double> v(1000), odd(3);
  generator.generateUniform(v);
  for (double u : download(v)) ASSERT_TRUE(u > 0 && u <= 1);
  generator.generateNormal(v, 1, 2);
  EXPECT_EQ(thrown([&] { generator.generateNormal(odd, 0, 1); }),
            "vexdplus/util/vexrand.cu(124): CURAND runtime error - requested length not multiple of dimension\n\n");

  const struct {
    int status;
    const char* text;
  } cases[] = {{101, "generator not initialized"},
               {204, "GPU architecture does not support requested feature"},
               {999, "internal error"},
               {300, "unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(thrown([&] { vexrand::safeRandCall((curandStatus_t)c.status, "g.cu", 7); }),
              std::string("g.cu(7): CURAND runtime error - ") + c.text + "\n\n");
  EXPECT_EQ(thrown([] { vexrand::safeRandCall(CURAND_STATUS_SUCCESS, "g.cu", 7); }), "nothing thrown");
}

}  // namespace
