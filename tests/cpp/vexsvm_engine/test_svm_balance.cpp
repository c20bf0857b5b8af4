// Coefficients of linear models trained about a centre far from the origin,
// made to sum to zero exactly: the sums and the weights sum_i c_i (x_i - m)
// checked in quadruple precision, where every sum here is exact (113 bits
// hold every quantum and magnitude of these coefficients and products).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vexsvm/rsbalance.h"
#include "test_svm_support.h"

using namespace vexsvm;

namespace {

using Quad = __float128;

// A classification model over dense rows (features columns), its arrays
// the caller's.
struct Model {
  std::vector<double> sv, labels, rho, coefs;
  std::vector<int> sizes;
  std::unique_ptr<SvmContext<double>> ctx = svmtest::makeContext(0, 0);
  std::unique_ptr<GenericModel<double>> model;
  Model(std::vector<double> sv, unsigned long features, std::vector<int> sizes, std::vector<double> coefs)
      : sv(std::move(sv)), coefs(std::move(coefs)), sizes(std::move(sizes)) {
    const unsigned long k = this->sizes.size();
    for (unsigned long c = 0; c < k; ++c) labels.push_back(double(c + 1));
    rho.assign(k * (k - 1) / 2, 0.5);
    const unsigned long rows = this->sv.size() / features;
    model = std::make_unique<GenericModel<double>>(
        *ctx, this->sv.data(), nullptr, nullptr, features, rows, k, this->sizes.data(), labels.data(), rho.data(),
        this->coefs.data(), 0, nullptr, nullptr, make_double2(0, 0), make_double2(0, 0), nullptr, make_double2(0, 0));
  }
};

Quad exactSum(const std::vector<double>& v) {
  Quad s = 0;
  for (double e : v) s += e;
  return s;
}

// sum_i c_i (x_i - m) of a two-class model, column j.
Quad weight(const std::vector<double>& coefs, const std::vector<double>& sv, const std::vector<double>& centre,
            unsigned long j) {
  const unsigned long d = centre.size();
  Quad w = 0;
  for (unsigned long i = 0; i < coefs.size(); ++i) w += Quad(coefs[i]) * (Quad(sv[i * d + j]) - Quad(centre[j]));
  return w;
}

// Each coefficient kept its sign and stays within the largest magnitude of
// its sign (the bounded ones' box).
void expectWithinBoxes(const std::vector<double>& before, const std::vector<double>& after) {
  double largest[2] = {0, 0};
  for (double c : before) largest[c > 0] = std::max(largest[c > 0], std::fabs(c));
  for (unsigned long i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i] > 0, before[i] > 0) << "coefficient " << i;
    EXPECT_NE(after[i], 0) << "coefficient " << i;
    EXPECT_LE(std::fabs(after[i]), largest[before[i] > 0]) << "coefficient " << i;
  }
}

}  // namespace

// Large coefficients (a large C), two of them bounded: where the residue of
// the sum lies below half the step of every free coefficient of its sign
// (those in [512, 1000), steps of 1.1e-13), the free coefficient of the
// other sign in [64, 128) (steps of 1.4e-14) takes it, away from 0.
TEST(SvmBalance, ResiduesBelowTheStepsOfTheirSignAreTakenWithinTheBoxes) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-2, 2), coarse(512, 1000), fine(64, 128);
  const std::vector<double> centre = {1e12, 1e12};
  int otherSign = 0;
  for (int trial = 0; trial < 100; ++trial) {
    std::vector<double> sv;
    for (int i = 0; i < 14; ++i) sv.push_back(1e12 + std::round(u(gen) * 4096) / 4096);
    std::vector<double> coefs = {1000, coarse(gen), coarse(gen), -1000, -fine(gen), -coarse(gen), 0};
    coefs[6] = -(coefs[0] + coefs[1] + coefs[2] + coefs[3] + coefs[4] + coefs[5]);
    if (!(coefs[6] < -512 && coefs[6] > -1000)) continue;
    const double residue = double(exactSum(coefs));
    otherSign += residue > 0 && residue < 5e-14;
    Model m(sv, 2, {3, 4}, coefs);
    balanceCoefficients(*m.model, centre);
    EXPECT_TRUE(exactSum(m.coefs) == 0) << "trial " << trial << ": residue " << residue;
    expectWithinBoxes(coefs, m.coefs);
    EXPECT_EQ(m.coefs[0], 1000);
    EXPECT_EQ(m.coefs[3], -1000);
    // A residue of the coefficients' rounding: the weights move by as much.
    for (unsigned long j = 0; j < 2; ++j) {
      EXPECT_LE(std::fabs(double(weight(m.coefs, sv, centre, j) - weight(coefs, sv, centre, j))),
                4 * std::fabs(residue));
    }
  }
  EXPECT_GT(otherSign, 0);
}

// Coefficients of 1e-5 whose sum a long solve left 1e-12 from 0 (they are
// differences of multipliers near 1), over a timestamp column and one of
// millions: taken off one coefficient, the residue would move the weights
// by 1e-12 times millions. Taken as an affine combination of the vectors
// that is the centre, the weights stay as they are.
TEST(SvmBalance, DriftIsTakenKeepingTheWeights) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0, 1);
  const unsigned long n = 30;
  std::vector<double> sv;
  for (unsigned long i = 0; i < n; ++i) {
    sv.push_back(1.6e9 + std::round(u(gen) * 1e7));
    sv.push_back(std::round((u(gen) - 0.5) * 2e6));
  }
  std::vector<double> centre(2, 0);
  for (unsigned long i = 0; i < n; ++i) {
    centre[0] += sv[2 * i] / n;
    centre[1] += sv[2 * i + 1] / n;
  }
  std::vector<double> coefs(n);
  for (unsigned long i = 0; i < n; ++i) coefs[i] = (i < n / 2 ? 1 : -1) * (1e-6 + 1e-5 * u(gen));
  coefs[0] = 2e-5;  // the bounded ones
  coefs[n / 2] = -2e-5;
  coefs[n - 1] -= double(exactSum(coefs)) - 1e-12;
  Model m(sv, 2, {int(n / 2), int(n / 2)}, coefs);
  balanceCoefficients(*m.model, centre);
  EXPECT_TRUE(exactSum(m.coefs) == 0) << "sum " << double(exactSum(m.coefs));
  expectWithinBoxes(coefs, m.coefs);
  for (unsigned long j = 0; j < 2; ++j) {
    const double moved = double(weight(m.coefs, sv, centre, j) - weight(coefs, sv, centre, j));
    EXPECT_LE(std::fabs(moved), 1e-9 * 1e-12 * 1e7) << "column " << j;
  }
}

// Three classes: each pair's function is balanced in its own coefficient
// columns; functions whose sums are 0 keep their coefficients.
TEST(SvmBalance, EachPairOfManyClassesOnItsOwn) {
  const std::vector<double> sv = {1e12 + 1, 1e12 + 0.5, 1e12 - 1, 1e12 + 2, 1e12 - 0.25, 1e12 + 1.5};
  // Two vectors per class. Class 1's columns belong to the pairs (1, 2)
  // and (1, 3), class 2's to (1, 2) and (2, 3), class 3's to (1, 3) and
  // (2, 3). The pair (1, 3) sums 0.1 + 0.2 - 0.15 - 0.15: 2.8e-17.
  const std::vector<double> coefs = {0.25, 0.1, 0.75, 0.2, -0.5, 0.5, -0.5, 0.25, -0.15, -0.5, -0.15, -0.25};
  Model m(sv, 1, {2, 2, 2}, coefs);
  balanceCoefficients(*m.model, std::vector<double>{1e12});
  const int pairs[3][4] = {{0, 2, 4, 6}, {1, 3, 8, 10}, {5, 7, 9, 11}};
  for (int p = 0; p < 3; ++p) {
    Quad sum = 0;
    for (int i : pairs[p]) sum += m.coefs[i];
    EXPECT_TRUE(sum == 0) << "pair " << p << ": " << double(sum);
  }
  for (int p : {0, 2}) {
    for (int i : pairs[p]) EXPECT_EQ(m.coefs[i], coefs[i]) << "coefficient " << i;
  }
  EXPECT_NE(m.coefs, coefs);
}
