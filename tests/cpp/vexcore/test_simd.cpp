// Host dense kernels against plain triple loops, and the blocked Cholesky
// factorisation against R's chol().
#include "inc/vexsimd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "roracle.h"
#include "inc/vexexcept.h"

namespace {

// Fills a column-major rows x cols matrix with values in [-1, 1) from a seeded generator, so every
// test run sees the same inputs.
std::vector<double> randomMatrix(unsigned long rows, unsigned long cols, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<double> x(rows * cols);
  // mt19937 yields 32-bit values, so dividing by 2^32 maps them into [0, 1) before scaling and
  // shifting.
  for (double& v : x) v = (double)g() / 4294967296.0 * 2.0 - 1.0;
  return x;
}

// ld x cols storage with every element first set to fill.
std::vector<double> padded(const std::vector<double>& x, unsigned long rows, unsigned long cols, unsigned long ld,
                           double fill) {
  std::vector<double> y(ld * cols, fill);
  // Copies column j of the dense input to offset j * ld, leaving rows rows..ld-1 of each column at
  // fill so that a kernel touching padding shows up.
  for (unsigned long j = 0; j < cols; ++j)
    for (unsigned long i = 0; i < rows; ++i) y[i + j * ld] = x[i + j * rows];
  return y;
}

// Compares elementwise with a tolerance that grows with the expected magnitude: for expected 2 and
// tol 1e-14 the allowed gap is 3e-14.
void expectNear(const std::vector<double>& expected, const std::vector<double>& actual, double tol,
                const std::string& what) {
  // A size mismatch stops the check before indexing past the shorter vector.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], tol * (1 + std::fabs(expected[i]))) << what << " at " << i;
}

struct Shape {
  unsigned long m, n, k;
};

// Odd and even sizes hit the paired loops and their scalar tails.
const Shape kShapes[] = {{1, 1, 1}, {1, 4, 3}, {4, 1, 2}, {2, 3, 1}, {5, 7, 9}, {8, 6, 4}, {17, 9, 11}, {33, 32, 5}};

// Padding of A is 1e300, so a kernel reading beyond row m would push the result far outside the
// tolerance.
TEST(Simd, GemvAndGtmvMatchPlainLoops) {
  for (const Shape& s : kShapes) {
    const unsigned long lda = s.m + 3;
    std::vector<double> A = padded(randomMatrix(s.m, s.n, 1), s.m, s.n, lda, 1e300);
    std::vector<double> xn = randomMatrix(s.n, 1, 2), xm = randomMatrix(s.m, 1, 3);
    // One vector of max(m, n) starting values feeds both the m-long gemv output and the n-long
    // gtmv output.
    std::vector<double> y0 = randomMatrix(std::max(s.m, s.n), 1, 4);

    std::vector<double> y(y0.begin(), y0.begin() + s.m), ref = y;
    // The reference adds A times xn to the starting y, so the true template argument is checked as
    // accumulating into y.
    vexsimd::gemv<double, true>(s.m, s.n, A.data(), lda, xn.data(), y.data());
    for (unsigned long i = 0; i < s.m; ++i)
      for (unsigned long j = 0; j < s.n; ++j) ref[i] += A[i + j * lda] * xn[j];
    expectNear(ref, y, 1e-14, "gemv " + std::to_string(s.m) + "x" + std::to_string(s.n));

    // gtmv is run in both modes: the true variant adds A^T xm to z and the false variant subtracts
    // it.
    for (bool add : {true, false}) {
      std::vector<double> z(y0.begin(), y0.begin() + s.n), zref = z;
      if (add)
        vexsimd::gtmv<double, true>(s.m, s.n, A.data(), lda, xm.data(), z.data());
      else
        vexsimd::gtmv<double, false>(s.m, s.n, A.data(), lda, xm.data(), z.data());
      for (unsigned long j = 0; j < s.n; ++j) {
        double d = 0;
        for (unsigned long i = 0; i < s.m; ++i) d += A[i + j * lda] * xm[i];
        zref[j] += add ? d : -d;
      }
      expectNear(zref, z, 1e-14,
                 std::string(add ? "gtmv+ " : "gtmv- ") + std::to_string(s.m) + "x" + std::to_string(s.n));
    }
  }
}

// Checks C += A B^T, with A m x k, B n x k and all three given distinct leading dimensions.
TEST(Simd, GmtmAddsProductWithTransposedMatrix) {
  for (const Shape& s : kShapes) {
    const unsigned long lda = s.m + 1, ldb = s.n + 2, ldc = s.m + 3;
    std::vector<double> A = padded(randomMatrix(s.m, s.k, 5), s.m, s.k, lda, 1e300);
    std::vector<double> B = padded(randomMatrix(s.n, s.k, 6), s.n, s.k, ldb, 1e300);
    // C's padding starts at -5 and the reference keeps it, so the whole-array comparison also
    // fails if gmtm writes past row m.
    std::vector<double> C = padded(randomMatrix(s.m, s.n, 7), s.m, s.n, ldc, -5.0), ref = C;
    vexsimd::gmtm<double, true>(s.m, s.n, s.k, A.data(), lda, B.data(), ldb, C.data(), ldc);
    for (unsigned long j = 0; j < s.n; ++j)
      for (unsigned long i = 0; i < s.m; ++i)
        for (unsigned long l = 0; l < s.k; ++l) ref[i + j * ldc] += A[i + l * lda] * B[j + l * ldb];
    expectNear(ref, C, 1e-14, "gmtm " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
  }
}

// Checks C = A A^T for n x k A, once with both triangles filled and once with only the upper
// triangle compared.
TEST(Simd, SyrkUpperAndMirrored) {
  for (const Shape& s : kShapes) {
    const unsigned long n = s.m, k = s.k, lda = n + 2, ldc = n + 1;
    std::vector<double> A = padded(randomMatrix(n, k, 8), n, k, lda, 1e300);
    std::vector<double> full(n * n, 0.0);
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = 0; i < n; ++i)
        for (unsigned long l = 0; l < k; ++l) full[i + j * n] += A[i + l * lda] * A[j + l * lda];

    // C starts at zero, so the comparison with the plain product works whether syrk adds to C or
    // overwrites it.
    std::vector<double> C(ldc * n, 0.0);
    vexsimd::syrk<double, true, false>(n, k, A.data(), lda, C.data(), ldc);
    std::vector<double> got(n * n), upperGot, upperRef;
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = 0; i < n; ++i) {
        got[i + j * n] = C[i + j * ldc];
        if (i < j) {
          // The mirrored result must be bitwise symmetric, not merely within tolerance.
          EXPECT_EQ(C[i + j * ldc], C[j + i * ldc]) << "not exactly symmetric";
        }
      }
    expectNear(full, got, 1e-14, "syrk mirrored n=" + std::to_string(n) + " k=" + std::to_string(k));
    // With ldc = n + 1, C[n] is the padding slot under column 0, which must stay zero.
    EXPECT_EQ(C[n], 0.0) << "padding row written";

    // Only entries with i <= j are collected here, so whatever the upper-only variant leaves below
    // the diagonal is not checked.
    std::vector<double> U(ldc * n, 0.0);
    vexsimd::syrk<double, true, true>(n, k, A.data(), lda, U.data(), ldc);
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = 0; i <= j; ++i) {
        upperGot.push_back(U[i + j * ldc]);
        upperRef.push_back(full[i + j * n]);
      }
    expectNear(upperRef, upperGot, 1e-14, "syrk upper n=" + std::to_string(n));
  }
}

// A = X^T X + n I, symmetric positive definite.
std::vector<double> spd(unsigned long n, unsigned seed) {
  // X^T X is positive semidefinite, and adding n to each diagonal entry makes every pivot
  // positive.
  std::vector<double> X = randomMatrix(n, n, seed), A(n * n, 0.0);
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = 0; i < n; ++i) {
      for (unsigned long l = 0; l < n; ++l) A[i + j * n] += X[l + i * n] * X[l + j * n];
      if (i == j) A[i + j * n] += n;
    }
  return A;
}

TEST(Simd, CholeskyMatchesR) {
  // 128 is one block, 129 a block and a single row, 300 three blocks.
  const unsigned long orders[] = {1, 5, 128, 129, 300};
  // Every chol() call is queued first and run together; the results come back as one concatenated
  // array, read n * n values at a time in the order of the orders array.
  roracle::Script r;
  std::vector<std::vector<double>> inputs;
  for (unsigned long n : orders) {
    // The seed equals the order, so each size gets its own fixed matrix.
    inputs.push_back(spd(n, (unsigned)n));
    r.print("chol(" + r.mat(inputs.back().data(), n, n) + ")");
  }
  std::vector<double> expected = r.run();
  size_t at = 0;
  for (size_t c = 0; c < inputs.size(); ++c) {
    const unsigned long n = orders[c], lda = n + 3;
    // The strict lower triangle holds garbage that must not be read.
    std::vector<double> A = padded(inputs[c], n, n, lda, -7.0);
    // The factorisation reads only the upper triangle, so 1e300 below the diagonal would spoil the
    // result if read; R's chol returns zeros there, which the comparison expects.
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = j + 1; i < n; ++i) A[i + j * lda] = 1e300;
    // The false argument makes find overwrite the strict lower triangle with zeros, matching R's
    // output layout.
    vexsimd::LLTPart<double>(false).find(n, A.data(), lda);
    ASSERT_GE(expected.size(), at + n * n);
    std::vector<double> ref(expected.begin() + at, expected.begin() + at + n * n), got(n * n);
    at += n * n;
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = 0; i < n; ++i) got[i + j * n] = A[i + j * lda];
    expectNear(ref, got, 1e-12, "chol n=" + std::to_string(n));
    // Rows n..lda-1 must still hold -7, proving find never writes padding.
    for (unsigned long j = 0; j < n; ++j)
      for (unsigned long i = n; i < lda; ++i) ASSERT_EQ(A[i + j * lda], -7.0) << "padding written, n=" << n;
  }
}

TEST(Simd, CholeskyKeepLowerLeavesLowerTriangleOfTwoBlocks) {
  // Both copies start with the same marked values below the diagonal.
  const unsigned long n = 200;  // a block of 128 and a last block of 72: no middle block
  std::vector<double> A = spd(n, 11), B = A;
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = j + 1; i < n; ++i) A[i + j * n] = B[i + j * n] = 1000.0 + i + j;
  // Constructed with true, the lower triangle is left as given; with false it is zeroed, and the
  // upper factors of the two runs must match exactly.
  vexsimd::LLTPart<double>(true).find(n, A.data(), n);
  vexsimd::LLTPart<double>(false).find(n, B.data(), n);
  for (unsigned long j = 0; j < n; ++j)
    for (unsigned long i = 0; i < n; ++i) {
      if (i <= j)
        ASSERT_EQ(A[i + j * n], B[i + j * n]);
      else {
        ASSERT_EQ(A[i + j * n], 1000.0 + i + j);
        ASSERT_EQ(B[i + j * n], 0.0);
      }
    }
}

// A is taken by value so each call factorises its own copy; the exception text is returned, or "no
// failure" if find returns normally.
std::string pivotFailure(std::vector<double> A, unsigned long n) {
  try {
    vexsimd::LLTPart<double>().find(n, A.data(), n);
  } catch (const vex::AppException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Simd, CholeskyRejectsPivotsThatAreNotPositive) {
  // Third leading minor singular: row 2 is the sum of rows 0 and 1 of B in A = B B^T.
  const double b[4][3] = {{1, 2, 0}, {0, 1, 3}, {1, 3, 3}, {0, 0, 1}};
  // A = b b^T, so rows 0 and 1 give positive pivots and row 2 is the first to fail.
  std::vector<double> A(16, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 3; ++l) A[i + j * 4] += b[i][l] * b[j][l];
  const std::string singular = pivotFailure(A, 4);
  EXPECT_EQ(singular.rfind("The pivot of Cholesky decomposition is ", 0), 0u) << singular;
  EXPECT_NE(singular.find(" at row 2."), std::string::npos) << singular;

  // A 140 x 140 identity puts rows 0 and 5 in the first 128-row block and rows 129 and 130 past
  // it, so both blocks report the failing row by its global index.
  std::vector<double> I(140 * 140, 0.0);
  for (int i = 0; i < 140; ++i) I[i + i * 140] = 1.0;
  struct Case {
    unsigned long row;
    double pivot;
    const char* message;
  } cases[] = {
      {0, 0.0, "The pivot of Cholesky decomposition is 0 at row 0."},
      {130, -1.0, "The pivot of Cholesky decomposition is -1 at row 130."},
      {5, NAN, "The pivot of Cholesky decomposition is nan at row 5."},
      {129, INFINITY, "The pivot of Cholesky decomposition is inf at row 129."},
  };
  // NaN and infinity must be rejected as well as zero and negatives, and each message prints the
  // pivot as nan, inf, 0 or -1.
  for (const Case& c : cases) {
    std::vector<double> M = I;
    M[c.row + c.row * 140] = c.pivot;
    EXPECT_EQ(pivotFailure(M, 140), c.message);
  }
}

}  // namespace
