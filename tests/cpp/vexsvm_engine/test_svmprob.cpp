// Probability outputs, the model's accessors and the fold rules of
// cross-validation, on small fixtures with independent oracles (R's glm, a
// direct solve of the coupling problem).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "testbind.h"
#include "vexsvm/rscross.h"
#include "vexsvm/rsmodel.h"
#include "vexsvm/rsprobability.h"
#include "vexsvm/rstrainer.h"
#include "test_svm_support.h"

using namespace vexsvm;
using vextest::messageOf;

namespace {

// Minimiser of p'Qp over sum(p) = 1: the linear system [2Q 1; 1' 0].
std::vector<double> coupled(const std::vector<double>& Q, unsigned k) {
  // The unknowns are the k probabilities plus one multiplier for the constraint sum(p) = 1, so m =
  // k + 1. For k = 4 the system is 5 by 5.
  const unsigned m = k + 1;
  std::vector<double> A(m * m, 0), b(m, 0);
  for (unsigned i = 0; i < k; ++i) {
    for (unsigned j = 0; j < k; ++j) A[i * m + j] = 2 * Q[i * k + j];
    // These entries border 2Q with a row and a column of ones. The first k rows are the
    // stationarity condition 2Qp + lambda = 0, and the last row is the constraint itself.
    A[i * m + k] = A[k * m + i] = 1;
  }
  // Only the constraint row has a nonzero right side. The gradient rows equal zero.
  b[k] = 1;
  // This is Gauss-Jordan elimination with partial pivoting. For column c, the row at or below c
  // with the largest magnitude in that column is swapped up. Then column c is cleared from every
  // other row, above and below, so A ends diagonal and no back substitution is needed.
  for (unsigned c = 0; c < m; ++c) {
    unsigned p = c;
    for (unsigned r = c + 1; r < m; ++r)
      if (std::fabs(A[r * m + c]) > std::fabs(A[p * m + c])) p = r;
    for (unsigned j = 0; j < m; ++j) std::swap(A[c * m + j], A[p * m + j]);
    std::swap(b[c], b[p]);
    for (unsigned r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = A[r * m + c] / A[c * m + c];
      for (unsigned j = 0; j < m; ++j) A[r * m + j] -= f * A[c * m + j];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(k);
  // A is diagonal here, so each probability is b[i] / A[i][i]. The multiplier in the last slot is
  // dropped.
  for (unsigned i = 0; i < k; ++i) x[i] = b[i] / A[i * m + i];
  return x;
}

// A model that carries only labels and sigmoids.
struct SigmoidModel {
  // The model holds no vectors or coefficients. It has only what the coupling and the binary
  // resolver read here: labels, and one sigmoid per label pair.
  GenericModel<double> model;
  explicit SigmoidModel(const std::vector<double>& labels, double A, double B) {
    model.labels = std::make_unique<HostVector<double>>(labels.size(), vex::MEM_HOST);
    for (size_t i = 0; i < labels.size(); ++i) model.labels->set(i, labels[i]);
    // Pairs are keyed in label order (labels[i], labels[j]) with i < j, and every pair gets the
    // same A and B. Four labels give six sigmoids.
    for (size_t i = 0; i < labels.size(); ++i)
      for (size_t j = i + 1; j < labels.size(); ++j)
        model.sigmoids.add(SvmLabelPair<double>{labels[i], labels[j]}, SigmoidParam<double>{A, B});
  }
};

}  // namespace

TEST(SvmProbability, SigmoidFitMatchesLogisticRegression) {
  auto ctx = svmtest::makeContext(0, 0);
  const unsigned long n = 300;
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> f(n), y(n);
  for (unsigned long i = 0; i < n; ++i) {
    // With i % 3 == 0, 100 of the 300 samples take label 2 and 200 take label 1. Label 1's values
    // are centred at 0.8 and label 2's at -0.8.
    y[i] = i % 3 == 0 ? 2 : 1;
    f[i] = (y[i] == 1 ? 0.8 : -0.8) + noise(gen);
  }
  // The features are a constant column, because the fit reads only the decision values in dv, the
  // targets and the label pair.
  svmtest::Problem problem(std::vector<double>(n, 0.5), y, 1, *ctx);
  problem.data->setLabelPair(SvmLabelPair<double>{1, 2});
  HostVector<double> dv(f.data(), n);
  BinaryProbabilityTrainer<double> trainer(*ctx);
  const SigmoidParam<double> fit = trainer.findSigmoid(dv, *problem.data);
  // Targets are (N+ + 1)/(N+ + 2) and 1/(N- + 2); the fit is the logistic
  // regression of them on f with both coefficients negated.
  const std::vector<double> oracle = svmtest::runR(
      "f <- " + svmtest::rVector(f) + "; y <- " + svmtest::rVector(y) +
      "; np <- sum(y == 1); nn <- sum(y == 2); t <- ifelse(y == 1, (np + 1) / (np + 2), 1 / (nn + 2))\n"
      "g <- suppressWarnings(glm(t ~ f, family = quasibinomial, control = glm.control(epsilon = 1e-14)))\n"
      "cat(-coef(g)[2], -coef(g)[1], '\\n')");
  // If R fails or prints something other than two numbers, this assertion stops the test before
  // the comparisons.
  ASSERT_EQ(oracle.size(), 2u);
  // Label 1 is the first of the pair and has the larger values. Under 1/(1 + exp(A f + B)), a
  // probability that rises with f needs A < 0.
  EXPECT_LT(fit.A, 0);
  EXPECT_NEAR(fit.A, oracle[0], 1e-4);
  EXPECT_NEAR(fit.B, oracle[1], 1e-4);
}

// Decision values whose squares overflow leave Newton's method no step that
// lowers the objective: the fit keeps the parameters it has (here its
// start, A = 0 and B = log((N- + 1) / (N+ + 1))), as the peers' fits do,
// instead of failing the training.
TEST(SvmProbability, SigmoidFitWithoutDescentKeepsItsParameters) {
  auto ctx = svmtest::makeContext(0, 0);
  const unsigned long n = 10;
  // 1e200 squared is 1e400, which is beyond the largest double, so every quadratic term of
  // Newton's method overflows.
  std::vector<double> f(n, 1e200), y(n);
  // Four samples take label 1 and six take label 2, so N+ = 4 and N- = 6.
  for (unsigned long i = 0; i < n; ++i) y[i] = i < 4 ? 1 : 2;
  svmtest::Problem problem(std::vector<double>(n, 0.5), y, 1, *ctx);
  problem.data->setLabelPair(SvmLabelPair<double>{1, 2});
  HostVector<double> dv(f.data(), n);
  BinaryProbabilityTrainer<double> trainer(*ctx);
  const SigmoidParam<double> fit = trainer.findSigmoid(dv, *problem.data);
  EXPECT_EQ(fit.A, 0);
  // The start B = log((6 + 1) / (4 + 1)) = log(7 / 5).
  EXPECT_DOUBLE_EQ(fit.B, std::log(7.0 / 5.0));
}

// Pairs whose probability fits run side by side give the sigmoids, the
// model and the output of the pairs in turn (a build handler that cannot
// run beside others keeps them in turn): the folds are drawn in pair order.
// Pairs of more rows than one block of the fit run alone between runs.
TEST(SvmProbability, FitsSideBySideMatchFitsInTurn) {
  // This handler does nothing. It is added only in the in-turn pass, where its presence makes the
  // probability fits run in turn.
  struct Idle : AbstractBuildHandler<double> {
    void run(GenericModel<double>&, SvmData<double>&) override {}
  };
  // There are eight classes of uneven size. Pair sizes run from 4 rows (3 + 1) up to 190 rows (150
  // + 40), so some pairs are far larger than others.
  const std::vector<unsigned long> sizes = {150, 3, 12, 5, 40, 1, 20, 7};
  const unsigned long f = 3;
  std::vector<double> y;
  for (unsigned long c = 0; c < sizes.size(); ++c) y.insert(y.end(), sizes[c], double(c + 1));
  const std::vector<double> x = svmtest::randomSamples(y.size(), f, 17);
  const bool verbose = gVerbose;
  // Verbose output is switched on so that each pass's printed trace can be compared. The previous
  // setting is restored at the end of the test.
  gVerbose = true;
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "csr" : "dense");
    auto ctx = svmtest::makeContext(0, 2, 4, 0.5, sparse);
    std::vector<std::unique_ptr<GenericModel<double>>> models;
    std::vector<std::string> printed;
    std::vector<int> nextDraw;
    for (bool inTurn : {false, true}) {
      svmtest::Problem pr(x, y, f, *ctx);
      GenericProbabilityTrainer<double> probability(*ctx);
      Idle idle;
      GenericTrainer<double> trainer(*ctx);
      trainer.trainer->handlers.push_back(&probability);
      if (inTurn) trainer.trainer->handlers.push_back(&idle);
      models.push_back(std::make_unique<GenericModel<double>>());
      // Both passes reseed the C generator identically. The draw taken after each build then shows
      // whether both consumed the same number of values.
      std::srand(11);
      vextest::clearPrinted();
      trainer.build(*models.back(), *pr.data);
      printed.push_back(vextest::printed());
      nextDraw.push_back(std::rand());
    }
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_EQ(nextDraw[0], nextDraw[1]);
    const GenericModel<double>& a = *models[0];
    const GenericModel<double>& b = *models[1];
    // Eight classes give 8 * 7 / 2 = 28 pairs, with one sigmoid each.
    EXPECT_EQ(sizes.size() * (sizes.size() - 1) / 2, a.sigmoids.size());
    ASSERT_EQ(a.sigmoids.size(), b.sigmoids.size());
    // The two tables are walked in step. This relies on both being kept in the same sorted pair
    // order.
    for (auto i = a.sigmoids.begin(), j = b.sigmoids.begin(); i != a.sigmoids.end(); ++i, ++j) {
      EXPECT_EQ(i->first.first, j->first.first);
      EXPECT_EQ(i->first.second, j->first.second);
      EXPECT_EQ(i->second.A, j->second.A) << i->first.first << " " << i->first.second;
      EXPECT_EQ(i->second.B, j->second.B) << i->first.first << " " << i->first.second;
    }
    ASSERT_EQ(a.rho().length(), b.rho().length());
    for (unsigned long p = 0; p < a.rho().length(); ++p) EXPECT_EQ(a.rho().get(p), b.rho().get(p)) << p;
    ASSERT_EQ(a.yalp().length(), b.yalp().length());
    for (unsigned long i = 0; i < a.yalp().length(); ++i) EXPECT_EQ(a.yalp().get(i), b.yalp().get(i)) << i;
  }
  gVerbose = verbose;
}

TEST(SvmProbability, CouplingMatchesDirectSolve) {
  const std::vector<double> labels = {1, 4, 6, 9};
  // Four labels give 4 * 3 / 2 = 6 pairs.
  const unsigned k = 4, P = 6;
  SigmoidModel m(labels, -1.3, 0.2);
  const unsigned long n = 3;
  // Pair-major decision values of three samples.
  std::vector<double> D = {0.5, -1, 2, 1.5, 0.1, -2, -0.7, 3, 0, 0.2, -0.2, 1, 2.5, -1.5, 0.3, -0.4, 0.9, -3};
  // There are 18 values, for 6 pairs times 3 samples. Pair p's value for sample s is at D[p * n +
  // s].
  HostVector<double> dv(D.data(), D.size());
  HostVector<double> out(n, vex::MEM_HOST), probabilities(n * k, vex::MEM_HOST);
  MulticlassProbabilityEstimator<double> estimator(100, 1e-7, 0.005, probabilities);
  estimator.run(out, dv, m.model);
  for (unsigned long s = 0; s < n; ++s) {
    std::vector<double> Q(k * k, 0);
    unsigned p = 0;
    for (unsigned a = 0; a < k; ++a) {
      for (unsigned b = a + 1; b < k; ++b, ++p) {
        // This is the pairwise probability of class a over class b under the sigmoid with A = -1.3
        // and B = 0.2, computed as 1/(1 + exp(A f + B)).
        const double rab = 1 / (1 + std::exp(D[p * n + s] * -1.3 + 0.2));
        // Q gathers each pair's terms. The diagonal gets r_ab squared on b and (1 - r_ab) squared
        // on a. The symmetric off-diagonal gets -r_ab (1 - r_ab).
        Q[a * k + b] = Q[b * k + a] = -(1 - rab) * rab;
        Q[b * k + b] += rab * rab;
        Q[a * k + a] += (1 - rab) * (1 - rab);
      }
    }
    // This confirms the loops visited exactly the six pairs stored in D.
    ASSERT_EQ(p, P);
    const std::vector<double> direct = coupled(Q, k);
    unsigned best = 0;
    for (unsigned t = 0; t < k; ++t) {
      // The direct solve is exact. The 2e-3 tolerance bounds how far the estimator's probabilities
      // may differ from it.
      EXPECT_NEAR(probabilities.get(s * k + t), direct[t], 2e-3) << "sample " << s << " class " << t;
      if (direct[t] > direct[best]) best = t;
    }
    EXPECT_EQ(out.get(s), labels[best]);
  }
}

TEST(SvmProbability, EvenPairsAndMissingSigmoids) {
  // Pairwise probabilities of 1/2 everywhere: uniform, and the last label wins the tie.
  SigmoidModel even({1, 2, 3}, 0, 0);
  // Three labels make three pairs, so one sample needs three decision values. With A = B = 0 each
  // gives 1/(1 + exp(0)) = 1/2.
  std::vector<double> zeros(3, 0);
  HostVector<double> dv(zeros.data(), 3), out(1, vex::MEM_HOST), probabilities(3, vex::MEM_HOST);
  MulticlassProbabilityEstimator<double> estimator(100, 1e-7, 0.005, probabilities);
  estimator.run(out, dv, even.model);
  for (int t = 0; t < 3; ++t) EXPECT_NEAR(probabilities.get(t), 1.0 / 3, 1e-12);
  EXPECT_EQ(out.get(0), 3);

  SigmoidModel single({4, -4}, 0, 0);
  // The labels stay but the table is emptied, so the lookup for the pair (4, -4), in label order,
  // finds nothing.
  single.model.sigmoids.clear();
  BinaryProbabilityResolver<double> resolver(100, 1e-7, 0.005);
  // A two-label model has one pair, so one value is enough for one sample.
  HostVector<double> one(zeros.data(), 1);
  EXPECT_EQ(messageOf([&] { resolver.run(out, one, single.model); }),
            "Failed to find probability sigmoid for labels (4, -4)");
}

// Pairs added out of order are found, kept sorted, and a pair's first
// sigmoid holds (a later one for it is ignored).
TEST(SvmProbability, SigmoidTableOrderAndFirstWins) {
  SigmoidTable<double> table;
  // Seven additions are made, but (2,3) and (1,3) each repeat, leaving 5 distinct pairs. Each
  // sigmoid's A records the index of its addition.
  const double pairs[][2] = {{1, 3}, {2, 3}, {1, 2}, {-4, 4}, {2, 3}, {3, 5}, {1, 3}};
  for (int i = 0; i < 7; ++i)
    table.add(SvmLabelPair<double>{pairs[i][0], pairs[i][1]}, SigmoidParam<double>{double(i), 0});
  ASSERT_EQ(table.size(), 5u);
  // Entries are sorted by first label, then second. The expected A is that of the pair's first
  // addition: (1,3) keeps 0, not 6, and (2,3) keeps 1, not 4.
  const double order[][3] = {{-4, 4, 3}, {1, 2, 2}, {1, 3, 0}, {2, 3, 1}, {3, 5, 5}};
  auto e = table.begin();
  for (const auto& o : order) {
    EXPECT_EQ(e->first.first, o[0]);
    EXPECT_EQ(e->first.second, o[1]);
    const SigmoidParam<double>* found = table.find(SvmLabelPair<double>{o[0], o[1]});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->A, o[2]);
    ++e;
  }
  // Lookup does not reorder a pair, so (3,1) misses even though (1,3) is stored.
  EXPECT_EQ(table.find(SvmLabelPair<double>{3, 1}), nullptr);
  EXPECT_EQ(table.find(SvmLabelPair<double>{9, 10}), nullptr);
}

TEST(SvmModel, AccessorsOfAnEmptyModel) {
  GenericModel<double> m;
  HostVector<double> target(4, vex::MEM_HOST);
  // Each accessor of a default-constructed model throws its own message rather than returning
  // empty data.
  EXPECT_EQ(messageOf([&] { m.rho(); }), "The SVM rho's are not yet defined.");
  EXPECT_EQ(messageOf([&] { m.nrSV(); }), "The SVM class sizes are not yet defined.");
  EXPECT_EQ(messageOf([&] { m.labelSet(); }), "SVM labels are not yet created.");
  EXPECT_EQ(messageOf([&] { m.sv(); }), "The SVM vectors are not yet defined.");
  EXPECT_EQ(messageOf([&] { m.yalp(target); }), "The SVM coefficients are not yet defined.");
  EXPECT_EQ(messageOf([&] { m.starts(); }), "SVM vector map is not yet defined.");
}

TEST(SvmCross, FoldRules) {
  auto ctx = svmtest::makeContext(0, 2);
  {
    // Two samples, two folds: no model; each sample gets the other's label.
    svmtest::Problem problem({0, 0, 1, 1}, {1, 2}, 2, *ctx);
    HostVector<double> target(2, vex::MEM_HOST);
    GenericEvaluationHandler<double> evaluation(*ctx, *problem.data);
    SvmCrossTrainer<double> cross(*ctx, &evaluation);
    cross.run(target, *problem.data, 2);
    EXPECT_EQ(target.get(0), 2);
    EXPECT_EQ(target.get(1), 1);
    HostVector<double> a(3, vex::MEM_HOST), b(3, vex::MEM_HOST), shortA(2, vex::MEM_HOST);
    // Buffers of length 3 are accepted. The same call with a first buffer of length 2 fails with
    // the message checked below.
    cross.evaluate(a, b);
    EXPECT_EQ(a.get(0), 0);
    EXPECT_EQ(b.get(0), -1);
    EXPECT_EQ(messageOf([&] { cross.evaluate(shortA, b); }), "Insufficient buffer for evaluating the cross training.");
  }
  {
    // These are three samples of two features. Five folds over three samples leave at least two
    // folds without a sample.
    svmtest::Problem problem({0, 0, 1, 1, 2, 2}, {1, 2, 1}, 2, *ctx);
    HostVector<double> target(3, vex::MEM_HOST);
    // No evaluation handler is given, so the run below fails first on its folds. The evaluate call
    // then fails for lack of an evaluator.
    SvmCrossTrainer<double> cross(*ctx, nullptr);
    EXPECT_EQ(messageOf([&] { cross.run(target, *problem.data, 5); }), "Invalid zero data dimensions.");
    HostVector<double> a(6, vex::MEM_HOST);
    EXPECT_EQ(messageOf([&] { cross.evaluate(a, a); }), "No evaluator has been configured for cross training.");
  }
}
