// Prediction with a model whose feature count differs from the samples'
// (a model read from a file counts features up to its largest index):
// the missing features are zeros on either side. One-vs-one decision values
// and votes against plain sums, on a device that reads the model where it
// lies and on one that needs copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>
#ifndef VEX_BACKEND_CUDA
#include <cudahost/control.h>
#endif

#include "vexsvm/rspredictor.h"
#include "vexsvm/rsprobability.h"
#include "test_svm_support.h"
#include "testbind.h"

using namespace vexsvm;

namespace {

// Decision values of a two-class model over samples of `features` columns.
std::vector<double> decisions(vexsvm::SvmContext<double>& ctx, GenericModel<double>& model, std::vector<double> samples,
                              unsigned long features) {
  const unsigned long rows = samples.size() / features;
  svmtest::Problem problem(std::move(samples), std::vector<double>(rows, 0), features, ctx);
  GenericPredictor<double> predictor(ctx, model);
  BinaryDecisionResolver<double> resolver;
  predictor.handlers.push_back(&resolver);
  HostVector<double> out(rows, vex::MEM_HOST);
  predictor.predict(out, problem.data->x());
  return std::vector<double>(out.data, out.data + rows);
}

}  // namespace

TEST(SvmPredict, ModelAndSamplesWithDifferentFeatureCounts) {
  for (bool sparse : {false, true}) {
    auto ctx = svmtest::makeContext(0, 2, 1, 0.5, sparse);
    std::vector<double> sv = {1, 0, 0.5, -1};
    svmtest::Csr svCsr(sv, 2, 2);
    std::vector<int> nSV = {1, 1};
    std::vector<double> labels = {1, 2}, rho = {0.1}, coefs = {0.7, -0.4};
    GenericModel<double> model(*ctx, sparse ? svCsr.values.data() : sv.data(), svCsr.columns.data(),
                               svCsr.rowPtr.data(), 2, 2, 2, nSV.data(), labels.data(), rho.data(), coefs.data(), 0,
                               nullptr, nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
    auto expected = [&](const std::vector<double>& x) {
      double d = -rho[0];
      for (int s = 0; s < 2; ++s) {
        double dist = 0;
        for (size_t j = 0; j < x.size(); ++j) {
          const double v = j < 2 ? sv[s * 2 + j] : 0;
          dist += (x[j] - v) * (x[j] - v);
        }
        if (x.size() < 2) dist += sv[s * 2 + 1] * sv[s * 2 + 1];
        d += coefs[s] * std::exp(-0.5 * dist);
      }
      return d;
    };
    // Wider samples: their extra features meet zeros of the support vectors.
    std::vector<double> wide = {1, 0, 2, -1, 0.5, -1, 0, 0, 0, 0, 0, 3};
    std::vector<double> got = decisions(*ctx, model, wide, 4);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(got[r], expected(std::vector<double>(wide.begin() + r * 4, wide.begin() + r * 4 + 4)), 1e-12)
          << "wide row " << r << (sparse ? " sparse" : " dense");
    }
    // Narrower samples: the model's extra feature meets a zero.
    std::vector<double> narrow = {1, 0.5, -2};
    got = decisions(*ctx, model, narrow, 1);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(got[r], expected({narrow[r]}), 1e-12) << "narrow row " << r << (sparse ? " sparse" : " dense");
    }
  }
}

// Classes of 2, 1 and 3 vectors in turn; 9 samples (a group of rows and a
// shorter one); 4 classes, and 37 (pairs in several tiles).
TEST(SvmPredict, OneVersusOneDecisionValuesAndVotesMatchPlainSums) {
  const double gamma = 0.5;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (unsigned long k : {4ul, 37ul}) {
    auto ctx = svmtest::makeContext(0, 2, 1, gamma);
    std::vector<int> nSV;
    std::vector<unsigned long> start;
    unsigned long total = 0;
    for (unsigned long c = 0; c < k; ++c) {
      nSV.push_back(int(1 + (c * 2 + 1) % 3));
      start.push_back(total);
      total += (unsigned long)nSV.back();
    }
    std::vector<double> sv(total * 2), coefs(total * (k - 1)), labels, rho(k * (k - 1) / 2);
    for (double& v : sv) v = u(rng);
    for (double& v : coefs) v = u(rng);
    for (double& v : rho) v = 0.1 * u(rng);
    for (unsigned long c = 0; c < k; ++c) labels.push_back(double(c * 3 + 1));
    svmtest::Csr svCsr(sv, total, 2);
    GenericModel<double> model(*ctx, sv.data(), svCsr.columns.data(), svCsr.rowPtr.data(), 2, total, k, nSV.data(),
                               labels.data(), rho.data(), coefs.data(), 0, nullptr, nullptr, make_double2(0, 0),
                               make_double2(0, 0), nullptr, make_double2(0, 0));
    const unsigned long n = 9, pairs = k * (k - 1) / 2;
    std::vector<double> x(n * 2);
    for (double& v : x) v = u(rng);
    auto kernel = [&](unsigned long s, unsigned long row) {
      const double d0 = x[row * 2] - sv[s * 2], d1 = x[row * 2 + 1] - sv[s * 2 + 1];
      return std::exp(-gamma * (d0 * d0 + d1 * d1));
    };
    std::vector<double> expected(n * pairs), votedLabels(n);
    for (unsigned long row = 0; row < n; ++row) {
      std::vector<int> votes(k, 0);
      unsigned long p = 0;
      for (unsigned long a = 0; a < k; ++a) {
        for (unsigned long b = a + 1; b < k; ++b, ++p) {
          double sum = 0;
          for (int t = 0; t < nSV[a]; ++t) sum += coefs[(start[a] + t) * (k - 1) + b - 1] * kernel(start[a] + t, row);
          for (int t = 0; t < nSV[b]; ++t) sum += coefs[(start[b] + t) * (k - 1) + a] * kernel(start[b] + t, row);
          expected[row * pairs + p] = sum - rho[p];
          ++votes[sum - rho[p] > 0 ? a : b];
        }
      }
      votedLabels[row] = labels[std::max_element(votes.begin(), votes.end()) - votes.begin()];
    }
#ifndef VEX_BACKEND_CUDA
    for (bool inPlace : {true, false}) {
      cudahost::setPageableMemoryAccess(inPlace);
#else
    for (bool inPlace : {true}) {
#endif
      svmtest::Problem problem(x, std::vector<double>(n, 0), 2, *ctx);
      GenericPredictor<double> predictor(*ctx, model);
      HostVector<double> values(n * pairs, vex::MEM_HOST);
      MulticlassDecisionExtractor<double> extractor(values);
      MulticlassResolver<double> resolver;
      predictor.handlers.push_back(&extractor);
      predictor.handlers.push_back(&resolver);
      HostVector<double> out(n, vex::MEM_HOST);
      predictor.predict(out, problem.data->x());
      for (unsigned long i = 0; i < n * pairs; ++i) {
        ASSERT_NEAR(expected[i], values.get(i), 1e-12) << k << " classes, value " << i << (inPlace ? "" : ", copies");
      }
      for (unsigned long row = 0; row < n; ++row) EXPECT_EQ(votedLabels[row], out.get(row)) << k << " classes";
    }
  }
#ifndef VEX_BACKEND_CUDA
  cudahost::setPageableMemoryAccess(true);
#endif
}

// The vote over decision values with exact zeros (a vote for the second
// label) and ties (to the first label) against a plain count, on four
// workers: enough samples and pairs split the samples into ranges, of fewer
// than 8 samples or more.
TEST(SvmPredict, VotesOfSampleRangesMatchAPlainCount) {
#ifndef VEX_BACKEND_CUDA
  const unsigned previous = cudahost::workerCount();
  cudahost::setWorkerCount(4);
#endif
  std::mt19937 rng(5);
  struct Case {
    unsigned long k, n;
  } cases[] = {{3, 5}, {5, 8}, {40, 30}, {60, 40}, {100, 20}};
  for (const Case& c : cases) {
    auto ctx = svmtest::makeContext(0, 2, 1, 0.5);
    std::vector<int> nSV(c.k, 1);
    std::vector<double> sv(c.k * 2, 1.0), coefs(c.k * (c.k - 1), 0.5), labels, rho(c.k * (c.k - 1) / 2, 0);
    for (unsigned long l = 0; l < c.k; ++l) labels.push_back(double(l) * 2 - 7);
    svmtest::Csr svCsr(sv, c.k, 2);
    GenericModel<double> model(*ctx, sv.data(), svCsr.columns.data(), svCsr.rowPtr.data(), 2, c.k, c.k, nSV.data(),
                               labels.data(), rho.data(), coefs.data(), 0, nullptr, nullptr, make_double2(0, 0),
                               make_double2(0, 0), nullptr, make_double2(0, 0));
    const unsigned long pairs = c.k * (c.k - 1) / 2;
    HostVector<double> values(pairs * c.n, vex::MEM_HOST);
    for (unsigned long i = 0; i < pairs * c.n; ++i) values.set(i, double(int(rng() % 5) - 2));
    std::vector<double> expected(c.n);
    for (unsigned long s = 0; s < c.n; ++s) {
      std::vector<int> votes(c.k, 0);
      unsigned long p = 0;
      for (unsigned long a = 0; a < c.k; ++a) {
        for (unsigned long b = a + 1; b < c.k; ++b, ++p) ++votes[values.get(p * c.n + s) > 0 ? a : b];
      }
      expected[s] = labels[std::max_element(votes.begin(), votes.end()) - votes.begin()];
    }
    MulticlassResolver<double> resolver;
    HostVector<double> out(c.n, vex::MEM_HOST);
    resolver.run(out, values, model);
    for (unsigned long s = 0; s < c.n; ++s) EXPECT_EQ(out.get(s), expected[s]) << c.k << " classes, sample " << s;
  }
#ifndef VEX_BACKEND_CUDA
  cudahost::setWorkerCount(previous);
#endif
}

#ifndef VEX_BACKEND_CUDA
// Chunks of samples side by side (several workers) give what one worker
// gives, bit for bit: the decision values, the vote that runs apart, the
// coupled probabilities that take the chunks in order, and the evaluation.
// A sample whose values are not finite fails the coupling: the failure named
// is the first such sample's, as on one worker, though later chunks may run
// first. Cases: chunks of many samples, and chunks of one sample where the
// budget of values allows fewer chunks at once than there are workers. The
// rows are sparse: the inner products of dense rows come from the BLAS,
// whose last bit depends on how many rows share a call.
TEST(SvmPredict, ChunksSideBySideMatchOneWorker) {
  const unsigned previous = cudahost::workerCount();
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(-1, 1);
  struct Case {
    unsigned long k, mostVectors, n;
  } cases[] = {{12, 4, 3000}, {100, 1, 200}};
  for (const Case& cs : cases) {
    const unsigned long k = cs.k, pairs = k * (k - 1) / 2, n = cs.n;
    auto ctx = svmtest::makeContext(0, 2, 1, 0.5, true);
    std::vector<int> nSV;
    unsigned long total = 0;
    for (unsigned long c = 0; c < k; ++c) {
      nSV.push_back(int(1 + c % cs.mostVectors));
      total += (unsigned long)nSV.back();
    }
    std::vector<double> sv(total * 2), coefs(total * (k - 1)), labels, rho(pairs);
    for (double& v : sv) v = u(rng);
    for (double& v : coefs) v = u(rng);
    for (double& v : rho) v = 0.1 * u(rng);
    for (unsigned long c = 0; c < k; ++c) labels.push_back(double(c) - 3);
    svmtest::Csr svCsr(sv, total, 2);
    GenericModel<double> model(*ctx, svCsr.values.data(), svCsr.columns.data(), svCsr.rowPtr.data(), 2, total, k,
                               nSV.data(), labels.data(), rho.data(), coefs.data(), 0, nullptr, nullptr,
                               make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
    for (unsigned long a = 0; a < k; ++a) {
      for (unsigned long b = a + 1; b < k; ++b) {
        model.sigmoids.add(SvmLabelPair<double>{labels[a], labels[b]},
                           SigmoidParam<double>{-1.5 + u(rng), 0.1 * u(rng)});
      }
    }
    std::vector<double> x(n * 2), y(n);
    for (double& v : x) v = 2 * u(rng);
    for (double& v : y) v = double(rng() % k) - 3;
    struct Result {
      std::vector<double> decisions, votes, votesAlone, probabilities, coupled;
      double accuracy;
      std::string failure;
    };
    auto predictOn = [&](unsigned workers, const std::vector<double>& samples) {
      cudahost::setWorkerCount(workers);
      Result r;
      svmtest::Problem problem(samples, y, 2, *ctx);
      HostVector<double> values(n * pairs, vex::MEM_HOST), probabilities(n * k, vex::MEM_HOST);
      HostVector<double> labelsOut(n, vex::MEM_HOST);
      {
        GenericPredictor<double> predictor(*ctx, model);
        MulticlassDecisionExtractor<double> extractor(values);
        MulticlassResolver<double> resolver;
        GenericEvaluationHandler<double> evaluation(*ctx, *problem.data);
        predictor.handlers = {&extractor, &resolver, &evaluation};
        predictor.predict(labelsOut, problem.data->x());
        r.votes.assign(labelsOut.data, labelsOut.data + n);
        r.accuracy = evaluation.evaluator->a();
      }
      {
        // The vote alone: every chunk runs apart.
        GenericPredictor<double> predictor(*ctx, model);
        MulticlassResolver<double> resolver;
        predictor.handlers = {&resolver};
        predictor.predict(labelsOut, problem.data->x());
        r.votesAlone.assign(labelsOut.data, labelsOut.data + n);
      }
      try {
        GenericPredictor<double> predictor(*ctx, model);
        MulticlassProbabilityEstimator<double> estimator(100, 1e-7, 0.005, probabilities);
        predictor.handlers = {&estimator};
        predictor.predict(labelsOut, problem.data->x());
        r.coupled.assign(labelsOut.data, labelsOut.data + n);
      } catch (const vex::AppException& e) {
        r.failure = e.what();
      }
      r.decisions.assign(values.data, values.data + n * pairs);
      r.probabilities.assign(probabilities.data, probabilities.data + n * k);
      return r;
    };
    const Result one = predictOn(1, x);
    EXPECT_EQ(one.failure, "") << k << " classes";
    for (unsigned workers : {2u, 4u, 7u}) {
      const Result many = predictOn(workers, x);
      EXPECT_EQ(many.failure, "") << k << " classes, " << workers << " workers";
      EXPECT_TRUE(one.decisions == many.decisions) << k << " classes, " << workers << " workers";
      EXPECT_EQ(one.votes, many.votes) << k << " classes, " << workers << " workers";
      EXPECT_EQ(one.votes, many.votesAlone) << k << " classes, " << workers << " workers";
      EXPECT_EQ(one.probabilities, many.probabilities) << k << " classes, " << workers << " workers";
      EXPECT_EQ(one.coupled, many.coupled) << k << " classes, " << workers << " workers";
      EXPECT_EQ(one.accuracy, many.accuracy) << k << " classes, " << workers << " workers";
    }
    // Samples 3 from the end and 61 hold a NaN.
    std::vector<double> poisoned = x;
    poisoned[(n - 3) * 2] = std::nan("");
    poisoned[60 * 2 + 1] = std::nan("");
    const std::string expected = predictOn(1, poisoned).failure;
    EXPECT_NE(expected.find("sample 61 "), std::string::npos) << expected;
    for (unsigned workers : {2u, 4u, 7u}) {
      EXPECT_EQ(predictOn(workers, poisoned).failure, expected) << k << " classes, " << workers << " workers";
    }
    // An interrupt, seen by the calling thread in its chunks, ends the
    // prediction with the chunks in order waiting for their turn; the pool
    // then predicts as before.
    vextest::setInterrupted(true);
    const long polls = vextest::interruptPolls();
    {
      cudahost::setWorkerCount(4);
      svmtest::Problem problem(x, y, 2, *ctx);
      HostVector<double> probabilities(n * k, vex::MEM_HOST), labelsOut(n, vex::MEM_HOST);
      GenericPredictor<double> predictor(*ctx, model);
      MulticlassProbabilityEstimator<double> estimator(100, 1e-7, 0.005, probabilities);
      predictor.handlers = {&estimator};
      EXPECT_THROW(predictor.predict(labelsOut, problem.data->x()), vex::AppException) << k << " classes";
    }
    EXPECT_GT(vextest::interruptPolls(), polls) << k << " classes";
    vextest::setInterrupted(false);
    EXPECT_EQ(predictOn(4, x).coupled, one.coupled) << k << " classes";
  }
  cudahost::setWorkerCount(previous);
}
#endif

// The figures of regression predictions, over all rows at once or merged
// from chunks of them: with constant predictions or constant targets the
// squared correlation is 0 / 0, NaN (a mean rounded off the constant once
// left 1e-34 to 1e-19), and the error is still the mean squared error;
// otherwise the two-pass values formed in long double (to the roundings
// of means near 1e6 merged chunk by chunk).
TEST(SvmPredict, SquaredCorrelationOfConstantsIsNaN) {
  auto ctx = svmtest::makeContext(3, 2);
  const unsigned long n = 300;
  std::vector<double> varying(n), constant(n, 0.1), targets(n);
  for (unsigned long i = 0; i < n; ++i) {
    varying[i] = 1e6 + std::sin(0.1 * i);
    targets[i] = 1e6 + std::cos(0.07 * i);
  }
  struct Case {
    const char* name;
    const std::vector<double>& u;
    const std::vector<double>& v;
    bool nan;
  };
  for (const Case& c :
       {Case{"constant predictions", constant, targets, true}, Case{"constant targets", varying, constant, true},
        Case{"both varying", varying, targets, false}}) {
    long double mu = 0, mv = 0, se = 0, suu = 0, svv = 0, suv = 0;
    for (unsigned long i = 0; i < n; ++i) {
      mu += c.u[i];
      mv += c.v[i];
      se += ((long double)c.u[i] - c.v[i]) * ((long double)c.u[i] - c.v[i]);
    }
    mu /= n;
    mv /= n;
    for (unsigned long i = 0; i < n; ++i) {
      suu += (c.u[i] - mu) * (c.u[i] - mu);
      svv += (c.v[i] - mv) * (c.v[i] - mv);
      suv += (c.u[i] - mu) * (c.v[i] - mv);
    }
    for (unsigned long chunk : {n, 7ul}) {
      SCOPED_TRACE(std::string(c.name) + (chunk == n ? ", one chunk" : ", chunks of 7"));
      RegressionMoments<double> moments;
      for (unsigned long start = 0; start < n; start += chunk) {
        const unsigned long count = std::min(chunk, n - start);
        svmtest::Problem part(std::vector<double>(count, 0),
                              std::vector<double>(c.v.begin() + start, c.v.begin() + start + count), 1, *ctx);
        moments.add(HostVector<double>(const_cast<double*>(c.u.data()) + start, count), *part.data);
      }
      EXPECT_NEAR(moments.meanSquaredError(), (double)(se / n), 1e-14 * (double)(se / n));
      if (c.nan) {
        EXPECT_TRUE(std::isnan(moments.squaredCorrelation())) << moments.squaredCorrelation();
      } else {
        EXPECT_NEAR(moments.squaredCorrelation(), (double)(suv * suv / (suu * svv)), 1e-9);
      }
    }
  }
}
