// The batched packed Cholesky against R's chol(), one matrix at a time: every
// lane count, partial blocks, a failing matrix among good ones, NaN pivots.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "inc/vxqchol.h"
#include "roracle.h"
#include "testbind.h"

namespace {

// count random SPD matrices of order D, packed upper by columns, back to back.
std::vector<double> packedBatch(size_t D, size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  const size_t D2 = D * (D + 1) / 2;
  std::vector<double> out(count * D2);
  std::vector<double> M(D * D);
  for (size_t q = 0; q < count; ++q) {
    for (double& v : M) v = normal(rng);
    for (size_t j = 0; j < D; ++j)
      for (size_t i = 0; i <= j; ++i) {
        double a = i == j ? double(D) : 0.0;
        for (size_t t = 0; t < D; ++t) a += M[i + t * D] * M[j + t * D];
        out[q * D2 + i + j * (j + 1) / 2] = a;
      }
  }
  return out;
}

// Factorises the batch on the device; returns the fault message ("" if none).
std::string factorise(size_t D, std::vector<double>& batch, size_t extra = 0, size_t rows = 0) {
  vex::DeviceVector<double> mats(batch.size() + extra);
  vex::HVector<double> host(batch.data(), batch.size(), vex::MEM_HOST);
  mats.copy(host, 0, 0, batch.size());
  std::string message;
  try {
    vxq_multichol::MultiCholesky<double> chol(D, rows == 0 ? D : rows);
    chol.find(mats);
  } catch (const std::exception& e) {
    message = e.what();
  }
  host.copy(mats, 0, 0, batch.size());
  return message;
}

// chol() of every matrix of every batch (orders[b] is the order of
// batches[b]), packed like the input, batch after batch: one R run.
std::vector<double> oracle(const std::vector<size_t>& orders, const std::vector<std::vector<double>>& batches) {
  roracle::Script r;
  std::vector<double> all, counts;
  for (size_t b = 0; b < batches.size(); ++b) {
    all.insert(all.end(), batches[b].begin(), batches[b].end());
    counts.push_back(double(batches[b].size() * 2 / (orders[b] * (orders[b] + 1))));
  }
  std::vector<double> dims(orders.begin(), orders.end());
  r.add("p <- " + r.vec(all.data(), all.size()));
  r.add("dims <- " + r.vec(dims.data(), dims.size()));
  r.add("counts <- " + r.vec(counts.data(), counts.size()));
  r.add("at <- 0");
  r.add(
      "for (b in seq_along(dims)) { D <- dims[b]; idx <- which(upper.tri(diag(D), diag = TRUE))\n"
      "  for (q in seq_len(counts[b])) { A <- matrix(0, D, D); A[idx] <- p[at + seq_along(idx)]\n"
      "    at <- at + length(idx); A <- A + t(A) - diag(diag(A), D); writeBin(chol(A)[idx], out) } }");
  return r.run();
}

std::vector<double> oracle(size_t D, const std::vector<double>& batch) {
  return oracle(std::vector<size_t>{D}, std::vector<std::vector<double>>{batch});
}

void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  double worst = 0;
  for (size_t i = 0; i < actual.size(); ++i)
    worst = std::max(worst, std::fabs(actual[i] - expected[i]) / (1 + std::fabs(expected[i])));
  EXPECT_LT(worst, 1e-12) << label;
}

TEST(MultiCholesky, OrdersOneToFortyAgainstChol) {
  // Batches of 1 to 11 matrices: partial blocks of the 8 slots, and orders
  // across the 32-lane dot products.
  std::vector<size_t> orders;
  std::vector<std::vector<double>> batches;
  for (size_t D = 1; D <= 40; ++D) {
    orders.push_back(D);
    batches.push_back(packedBatch(D, 1 + D % 11, unsigned(D)));
  }
  const std::vector<double> expected = oracle(orders, batches);
  size_t at = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    const size_t D = orders[b];
    // Trailing elements short of one more matrix are ignored.
    EXPECT_EQ(factorise(D, batches[b], D * (D + 1) / 2 - 1), "") << "order " << D;
    ASSERT_LE(at + batches[b].size(), expected.size());
    expectClose(batches[b], std::vector<double>(expected.begin() + at, expected.begin() + at + batches[b].size()),
                "order " + std::to_string(D));
    at += batches[b].size();
  }
}

TEST(MultiCholesky, SeveralLanesPerMatrix) {
  for (size_t D : {257, 513}) {  // two and four lanes share a matrix
    std::vector<double> batch = packedBatch(D, 3, unsigned(D));
    const std::vector<double> expected = oracle(D, batch);
    EXPECT_EQ(factorise(D, batch), "") << "order " << D;
    expectClose(batch, expected, "order " + std::to_string(D));
  }
}

TEST(MultiCholesky, OneFailingMatrixLeavesTheOthersCorrect) {
  const size_t D = 12, D2 = D * (D + 1) / 2, count = 9;
  std::vector<double> batch = packedBatch(D, count, 99);
  const std::vector<double> expected = oracle(D, batch);
  batch[4 * D2] = -1;  // first diagonal element of matrix 4
  EXPECT_EQ(factorise(D, batch), "The matrices are not positive definite.");
  for (size_t q = 0; q < count; ++q) {
    if (q == 4) continue;
    std::vector<double> got(batch.begin() + q * D2, batch.begin() + (q + 1) * D2);
    std::vector<double> want(expected.begin() + q * D2, expected.begin() + (q + 1) * D2);
    expectClose(got, want, "matrix " + std::to_string(q));
  }
  EXPECT_TRUE(std::isnan(batch[4 * D2]));
}

TEST(MultiCholesky, OrderOneAndNaNPivots) {
  std::vector<double> batch = {4, 9, 0.25};
  EXPECT_EQ(factorise(1, batch), "");
  EXPECT_EQ(batch, (std::vector<double>{2, 3, 0.5}));
  // A NaN pivot is reported like a negative one.
  std::vector<double> bad = {4, NAN, 1};
  EXPECT_EQ(factorise(1, bad), "The matrices are not positive definite.");
  EXPECT_EQ(bad[2], 1.0);
  // An infinite one too.
  std::vector<double> huge = {4, INFINITY, 1};
  EXPECT_EQ(factorise(1, huge), "The matrices are not positive definite.");
  // A NaN below the first pivot of a larger matrix as well.
  std::vector<double> nan3 = packedBatch(3, 2, 5);
  nan3[6 + 2] = NAN;  // (1, 1) of the second matrix
  EXPECT_EQ(factorise(3, nan3), "The matrices are not positive definite.");
}

// Factorising only the leading n rows of a matrix of order n + k leaves, in
// rows 0 .. n-1 of the trailing k columns, L^-1 times what they held (a
// forward substitution), and the rows below untouched and unread.
TEST(MultiCholesky, LeadingRowsSolveTheTrailingColumns) {
  for (size_t n : {1, 2, 9, 40, 300}) {  // 300 + 3: two lane groups (B = 2) share a matrix
    const size_t k = 3, D = n + k, D2 = D * (D + 1) / 2, count = 5;
    std::vector<double> lead = packedBatch(n, count, unsigned(n) + 7), batch(count * D2);
    std::mt19937 rng{unsigned(n)};
    std::normal_distribution<double> normal;
    const size_t n2 = n * (n + 1) / 2;
    for (size_t q = 0; q < count; ++q) {
      std::copy(lead.begin() + q * n2, lead.begin() + (q + 1) * n2, batch.begin() + q * D2);
      for (size_t c = n; c < D; ++c)
        for (size_t i = 0; i <= c; ++i) batch[q * D2 + i + c * (c + 1) / 2] = i < n ? normal(rng) : NAN;
    }
    roracle::Script r;
    r.add("p <- " + r.vec(batch.data(), batch.size()));
    r.add("n <- " + std::to_string(n) + "; D <- " + std::to_string(D) + "; idx <- which(upper.tri(diag(D), diag = TRUE))");
    r.add(
        "for (q in 0:" + std::to_string(count - 1) + ") { A <- matrix(0, D, D); A[idx] <- p[q * length(idx) + seq_along(idx)]\n"
        "  C <- A[1:n, 1:n, drop = FALSE]; C <- C + t(C) - diag(diag(C), n); U <- chol(C)\n"
        "  A[1:n, 1:n] <- U; A[1:n, (n + 1):D] <- forwardsolve(t(U), A[1:n, (n + 1):D, drop = FALSE])\n"
        "  writeBin(A[idx], out) }");
    const std::vector<double> expected = r.run();
    EXPECT_EQ(factorise(D, batch, 0, n), "") << "n = " << n;
    ASSERT_EQ(expected.size(), batch.size());
    double worst = 0;
    for (size_t e = 0; e < batch.size(); ++e) {
      if (std::isnan(expected[e])) {
        EXPECT_TRUE(std::isnan(batch[e])) << "n = " << n << ", element " << e;
        continue;
      }
      worst = std::max(worst, std::fabs(batch[e] - expected[e]) / (1 + std::fabs(expected[e])));
    }
    EXPECT_LT(worst, 1e-12) << "n = " << n;
  }
}

TEST(MultiCholesky, RejectsOrderZero) {
  EXPECT_EQ(vextest::messageOf([] { vxq_multichol::MultiCholesky<double> chol(0); }),
            "Invalid matrix order 0 for the batched Cholesky");
}

}  // namespace
