// XORWOW device functions, called directly on the host: skip-ahead against
// stepping, distribution quality against closed-form CDFs, Box-Muller pair
// caching and independence of the 1024 subsequences a context seeds.
#include <gtest/gtest.h>

// Host backend only: the tests call device functions from host code and
// use cudahost's own jump matrices.
#ifndef VEX_BACKEND_CUDA
#include <curand_kernel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../src/rand/xorshift_matrix.h"

namespace {

using cudahost::rand::XorshiftMatrix;
using Words = XorshiftMatrix::Vector;

Words words(const curandStateXORWOW& s) { return {s.v[0], s.v[1], s.v[2], s.v[3], s.v[4]}; }

curandStateXORWOW seeded(unsigned long long seed, unsigned long long subsequence, unsigned long long offset) {
  curandStateXORWOW s;
  curand_init(seed, subsequence, offset, &s);
  return s;
}

XorshiftMatrix powerOfTwo(int log2) {
  XorshiftMatrix m = XorshiftMatrix::step();
  for (int k = 0; k < log2; ++k) m = m * m;
  return m;
}

// Kolmogorov-Smirnov statistic of a sample against a continuous CDF.
double ksStatistic(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = double(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - double(i) / n, double(i + 1) / n - f});
  }
  return d;
}

// Critical value of D at significance 0.001 (asymptotic).
double ksCritical(size_t n) { return 1.949 / std::sqrt(double(n)); }

double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

TEST(XorshiftMatrix, StepMatrixMatchesTheGeneratorStep) {
  const XorshiftMatrix m = XorshiftMatrix::step();
  curandStateXORWOW s = seeded(11, 0, 0);
  for (int i = 0; i < 50; ++i) {
    Words expected = words(s);
    cudahost::rand::xorshiftStep(expected);
    Words actual = words(s);
    m.apply(actual);
    ASSERT_EQ(actual, expected);
    curand(&s);
    ASSERT_EQ(words(s), expected);
  }
}

TEST(XorshiftMatrix, SquaringEqualsStepping) {
  Words start = words(seeded(5, 0, 0));
  for (int log2 = 0; log2 <= 10; ++log2) {
    Words stepped = start;
    for (int i = 0; i < (1 << log2); ++i) cudahost::rand::xorshiftStep(stepped);
    Words jumped = start;
    powerOfTwo(log2).apply(jumped);
    EXPECT_EQ(jumped, stepped) << "2^" << log2 << " steps";
  }
}

TEST(XorshiftMatrix, FullPeriodReturnsToTheStart) {
  // The xorshift part has period 2^160 - 1, so M^(2^160) = M, while no
  // shorter power of two brings M back (M^(2^80) != M).
  const XorshiftMatrix m = XorshiftMatrix::step();
  XorshiftMatrix p = m;
  for (int k = 1; k <= 160; ++k) {
    p = p * p;
    if (k == 80) {
      EXPECT_FALSE(p == m);
    }
  }
  EXPECT_TRUE(p == m);
  EXPECT_FALSE(m == XorshiftMatrix::identity());
}

TEST(CurandInit, OffsetEqualsStepping) {
  for (unsigned long long seed : {0ull, 1ull, 0xDEADBEEFCAFEull}) {
    curandStateXORWOW stepped = seeded(seed, 0, 0);
    for (unsigned long long offset = 1; offset <= 1000; ++offset) {
      curand(&stepped);
      const curandStateXORWOW jumped = seeded(seed, 0, offset);
      ASSERT_EQ(words(jumped), words(stepped)) << "seed " << seed << " offset " << offset;
      ASSERT_EQ(jumped.d, stepped.d) << "seed " << seed << " offset " << offset;
    }
  }
}

TEST(CurandInit, OffsetAfterSubsequenceEqualsStepping) {
  curandStateXORWOW stepped = seeded(3, 700, 0);
  for (int i = 0; i < 77; ++i) curand(&stepped);
  curandStateXORWOW jumped = seeded(3, 700, 77);
  EXPECT_EQ(words(jumped), words(stepped));
  EXPECT_EQ(jumped.d, stepped.d);
  EXPECT_EQ(curand(&stepped), curand(&jumped));
}

TEST(CurandInit, SubsequenceIsAJumpOfTwoToThe67) {
  const XorshiftMatrix jump67 = powerOfTwo(67);
  const curandStateXORWOW base = seeded(42, 0, 0);
  Words expected = words(base);
  for (unsigned long long subsequence = 1; subsequence <= 5; ++subsequence) {
    jump67.apply(expected);
    const curandStateXORWOW s = seeded(42, subsequence, 0);
    EXPECT_EQ(words(s), expected) << "subsequence " << subsequence;
    // 2^67 Weyl increments vanish modulo 2^32.
    EXPECT_EQ(s.d, base.d);
  }
}

TEST(CurandInit, LargeJumpsCompose) {
  // Powers squared here: the top offset bit is M^(2^63); a subsequence is
  // 16 jumps of 2^63; subsequence 2^64 - 1 plus one more is M^(2^131).
  const Words start = words(seeded(9, 0, 0));
  const unsigned int d0 = seeded(9, 0, 0).d;
  const XorshiftMatrix jump63 = powerOfTwo(63);
  Words expected = start;
  jump63.apply(expected);
  EXPECT_EQ(words(seeded(9, 0, 1ull << 63)), expected);
  for (int i = 1; i < 16; ++i) jump63.apply(expected);
  EXPECT_EQ(words(seeded(9, 1, 0)), expected);

  Words top = words(seeded(9, ~0ull, 0));
  powerOfTwo(67).apply(top);
  Words direct = start;
  powerOfTwo(131).apply(direct);
  EXPECT_EQ(top, direct);

  // The Weyl counter advances arithmetically with the offset, modulo 2^32.
  EXPECT_EQ(seeded(9, 0, (1ull << 40) + 12345).d, d0 + 362437u * 12345u);
  EXPECT_EQ(seeded(9, 0, ~0ull).d, d0 - 362437u);
}

TEST(CurandInit, SeedsGiveDistinctStatesAndInitClearsCachedNormals) {
  EXPECT_NE(words(seeded(1, 0, 0)), words(seeded(2, 0, 0)));
  EXPECT_NE(words(seeded(0, 0, 0)), (Words{0, 0, 0, 0, 0}));
  curandStateXORWOW s = seeded(8, 0, 0);
  curand_normal(&s);
  curand_normal_double(&s);
  curand_log_normal(&s, 0.0f, 1.0f);
  curand_log_normal_double(&s, 0.0, 1.0);
  curand_init(8, 0, 0, &s);
  curandStateXORWOW fresh = seeded(8, 0, 0);
  EXPECT_EQ(curand_normal(&s), curand_normal(&fresh));
  EXPECT_EQ(curand_normal_double(&s), curand_normal_double(&fresh));
  EXPECT_EQ(curand_log_normal(&s, 0.0f, 1.0f), curand_log_normal(&fresh, 0.0f, 1.0f));
  EXPECT_EQ(curand_log_normal_double(&s, 0.0, 1.0), curand_log_normal_double(&fresh, 0.0, 1.0));
}

TEST(CurandUniform, BoundsIncludeOneAndExcludeZero) {
  // With all xorshift words zero the next raw draw is d + 362437.
  curandStateXORWOW s = seeded(1, 0, 0);
  for (unsigned int& w : s.v) w = 0;
  s.d = 0u - 362437u;  // next raw draw is 0
  EXPECT_EQ(curand_uniform(&s), std::ldexp(1.0f, -33));
  for (unsigned int& w : s.v) w = 0;
  s.d = 0xFFFFFFFFu - 362437u;  // next raw draw is 2^32 - 1
  EXPECT_EQ(curand_uniform(&s), 1.0f);

  curandStateXORWOW r = seeded(2, 0, 0);
  for (int i = 0; i < 200000; ++i) {
    const float u = curand_uniform(&r);
    ASSERT_GT(u, 0.0f);
    ASSERT_LE(u, 1.0f);
    const double ud = curand_uniform_double(&r);
    ASSERT_GT(ud, 0.0);
    ASSERT_LE(ud, 1.0);
  }
}

TEST(CurandUniform, DoubleHasMoreThan32RandomBits) {
  // Every value is a multiple of 2^-53; a 32-bit draw would leave the low
  // 21 bits of the scaled value always zero.
  curandStateXORWOW s = seeded(4, 0, 0);
  std::uint64_t lowBits = 0;
  for (int i = 0; i < 100; ++i) {
    const double scaled = std::ldexp(curand_uniform_double(&s), 53);
    ASSERT_EQ(scaled, std::floor(scaled));
    lowBits |= std::uint64_t(scaled) & ((1u << 21) - 1);
  }
  EXPECT_NE(lowBits, 0u);
}

struct KsCase {
  std::string name;
  std::function<double(curandStateXORWOW*)> draw;
  std::function<double(double)> cdf;
};

TEST(CurandDistributions, PassKolmogorovSmirnov) {
  const double mu = 0.5, sigma = 0.75;
  auto logNormalCdf = [=](double x) { return x <= 0 ? 0.0 : normalCdf((std::log(x) - mu) / sigma); };
  auto uniformCdf = [](double x) { return std::min(1.0, std::max(0.0, x)); };
  const std::vector<KsCase> cases = {
      {"uniform", [](curandStateXORWOW* s) { return double(curand_uniform(s)); }, uniformCdf},
      {"uniform_double", [](curandStateXORWOW* s) { return curand_uniform_double(s); }, uniformCdf},
      {"normal", [](curandStateXORWOW* s) { return double(curand_normal(s)); }, normalCdf},
      {"normal_double", [](curandStateXORWOW* s) { return curand_normal_double(s); }, normalCdf},
      {"log_normal", [=](curandStateXORWOW* s) { return double(curand_log_normal(s, float(mu), float(sigma))); },
       logNormalCdf},
      {"log_normal_double", [=](curandStateXORWOW* s) { return curand_log_normal_double(s, mu, sigma); }, logNormalCdf},
  };
  const size_t n = 100000;
  for (const KsCase& c : cases) {
    curandStateXORWOW s = seeded(2024, 17, 0);
    // First and second values of the Box-Muller pairs are checked apart, so
    // that a wrong cached value cannot hide among good fresh ones.
    std::vector<double> all, even, odd;
    for (size_t i = 0; i < n; ++i) {
      const double x = c.draw(&s);
      all.push_back(x);
      (i % 2 ? odd : even).push_back(x);
    }
    EXPECT_LT(ksStatistic(all, c.cdf), ksCritical(all.size())) << c.name;
    EXPECT_LT(ksStatistic(even, c.cdf), ksCritical(even.size())) << c.name << " even";
    EXPECT_LT(ksStatistic(odd, c.cdf), ksCritical(odd.size())) << c.name << " odd";
  }
}

TEST(CurandNormal, PairValuesAreUncorrelated) {
  curandStateXORWOW s = seeded(77, 0, 0);
  const int pairs = 50000;
  double sxy = 0, sxx = 0, syy = 0;
  for (int i = 0; i < pairs; ++i) {
    const double x = curand_normal_double(&s), y = curand_normal_double(&s);
    sxy += x * y;
    sxx += x * x;
    syy += y * y;
  }
  // |r| < 4.5 standard errors.
  EXPECT_LT(std::fabs(sxy / std::sqrt(sxx * syy)), 4.5 / std::sqrt(double(pairs)));
}

TEST(CurandNormal, SecondValueOfEachPairIsCachedPerKind) {
  const curandStateXORWOW start = seeded(31, 0, 0);
  curandStateXORWOW ref = start;
  const float z0 = curand_normal(&ref), z1 = curand_normal(&ref);
  curandStateXORWOW refDouble = start;
  const double w0 = curand_normal_double(&refDouble), w1 = curand_normal_double(&refDouble);
  EXPECT_NE(z0, z1);
  EXPECT_NE(w0, w1);

  // A pair costs two 32-bit draws in single precision and four in double; the
  // cached value costs none.
  curandStateXORWOW s = start, probe = start;
  for (int i = 0; i < 2; ++i) curand(&probe);
  EXPECT_EQ(curand_normal(&s), z0);
  EXPECT_EQ(words(s), words(probe));
  EXPECT_EQ(curand_normal(&s), z1);
  EXPECT_EQ(words(s), words(probe));
  s = start;
  probe = start;
  for (int i = 0; i < 4; ++i) curand(&probe);
  EXPECT_EQ(curand_normal_double(&s), w0);
  EXPECT_EQ(words(s), words(probe));
  EXPECT_EQ(curand_normal_double(&s), w1);
  EXPECT_EQ(words(s), words(probe));

  // Draws of another kind in between neither take nor discard the cached value.
  s = start;
  EXPECT_EQ(curand_normal(&s), z0);
  curand_log_normal(&s, 0.0f, 1.0f);
  curand_normal_double(&s);
  EXPECT_EQ(curand_normal(&s), z1);

  // The cached log-normal value was transformed with the mean and sd of the
  // call that drew the pair.
  const float mean = 1.5f, sd = 0.25f;
  s = start;
  EXPECT_FLOAT_EQ(curand_log_normal(&s, mean, sd), std::exp(mean + sd * z0));
  EXPECT_FLOAT_EQ(curand_log_normal(&s, 9.0f, 9.0f), std::exp(mean + sd * z1));
  s = start;
  EXPECT_DOUBLE_EQ(curand_log_normal_double(&s, -2.0, 3.0), std::exp(-2.0 + 3.0 * w0));
  EXPECT_DOUBLE_EQ(curand_log_normal_double(&s, 0.0, 1.0), std::exp(-2.0 + 3.0 * w1));
}

TEST(CurandSubsequences, TheContextStatesAreIndependent) {
  // A context seeds states 0..1023 with subsequences 0..1023 of one seed.
  const int states = 1024, draws = 1000;
  std::vector<curandStateXORWOW> s(states);
  for (int t = 0; t < states; ++t) curand_init(123456789ull, t, 0, &s[t]);

  // Raw draws, and the newest xorshift word alone: the Weyl counter is the
  // same in every state, so the xorshift sequences must not overlap either.
  std::vector<std::uint32_t> raw, xorshift;
  std::vector<double> first;  // the first uniform of every state
  std::vector<std::vector<double>> u(states, std::vector<double>(draws));
  for (int t = 0; t < states; ++t) {
    curandStateXORWOW copy = s[t];
    for (int i = 0; i < draws; ++i) {
      raw.push_back(curand(&copy));
      xorshift.push_back(copy.v[4]);
    }
    for (int i = 0; i < draws; ++i) u[t][i] = curand_uniform_double(&s[t]);
    first.push_back(u[t][0]);
  }

  // Streams that were shifted copies of each other would share most values;
  // 1024000 independent 32-bit values have about 122 coinciding pairs.
  for (std::vector<std::uint32_t>* values : {&raw, &xorshift}) {
    std::sort(values->begin(), values->end());
    size_t duplicates = 0;
    for (size_t i = 1; i < values->size(); ++i) duplicates += (*values)[i] == (*values)[i - 1];
    EXPECT_LT(duplicates, 250u) << (values == &raw ? "raw draws" : "xorshift words");
  }

  EXPECT_LT(ksStatistic(first, [](double x) { return x; }), ksCritical(first.size()));

  // Pairwise correlations: standard error 1/sqrt(1000) ~ 0.032, and the largest
  // of the 523776 pairs stays below about 5.5 standard errors.
  for (auto& stream : u) {
    double mean = 0;
    for (double x : stream) mean += x;
    mean /= draws;
    double ss = 0;
    for (double& x : stream) {
      x -= mean;
      ss += x * x;
    }
    for (double& x : stream) x /= std::sqrt(ss);
  }
  double maxCorrelation = 0;
  for (int a = 0; a < states; ++a)
    for (int b = a + 1; b < states; ++b) {
      double r = 0;
      for (int i = 0; i < draws; ++i) r += u[a][i] * u[b][i];
      maxCorrelation = std::max(maxCorrelation, std::fabs(r));
    }
  EXPECT_LT(maxCorrelation, 0.18);
}

#endif  // VEX_BACKEND_CUDA
