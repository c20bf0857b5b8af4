// Host matrices: copies and transposition by element positions, products,
// cross-products and back substitution against R.
#include "inc/vexhostmatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "roracle.h"

namespace {

using Matrix = vex::HostMatrix<double>;

// Fills every element with a value in [-2, 2). g() gives 0 to 2^32-1, dividing by 2^32 maps that
// into [0, 1), and the result is scaled by 4 and shifted by -2. The buffer is written through the
// data pointer even though the matrix is const. The seed fixes the contents, so R receives the
// same numbers.
void fillRandom(const Matrix& M, unsigned seed) {
  std::mt19937 g(seed);
  for (size_t i = 0; i < M.data.length(); ++i) M.data.data[i] = (double)g() / 4294967296.0 * 4.0 - 2.0;
}

// Reads element (i, j) in column-major order, with the row count as column stride. For example, in
// a 3-row matrix (1, 2) is index 7.
double at(const Matrix& M, unsigned long i, unsigned long j) { return M.data.data[i + j * M.rows]; }

// The shapes cover a single row, a single column and an empty 0x3 matrix. The transposing
// constructor must swap the dimensions, own its storage and move (i, j) to (j, i). The
// non-transposing constructor must copy every element unchanged.
TEST(HostMatrix, TransposingCopyMovesElementsAcross) {
  const unsigned long shapes[][2] = {{1, 5}, {5, 1}, {2, 3}, {4, 7}, {0, 3}};
  for (const auto& s : shapes) {
    Matrix src(s[0], s[1], vex::MEM_HOST);
    fillRandom(src, 1);
    Matrix t(src, true, vex::MEM_HOST);
    ASSERT_EQ(t.rows, s[1]);
    ASSERT_EQ(t.cols, s[0]);
    ASSERT_FALSE(t.data.wrapped);
    for (unsigned long i = 0; i < s[0]; ++i)
      for (unsigned long j = 0; j < s[1]; ++j) ASSERT_EQ(at(t, j, i), at(src, i, j));
    Matrix same(src, false, vex::MEM_HOST);
    ASSERT_EQ(same.rows, s[0]);
    for (size_t i = 0; i < src.data.length(); ++i) ASSERT_EQ(same.data.data[i], src.data.data[i]);
  }
}

// tcopy reads an m-by-n column-major array and writes its transpose into the n-by-m matrix. Each
// source element holds its own index, so any misplacement shows: in the 3x5 case, element (2, 1)
// holds 5 and must land at (1, 2).
TEST(HostMatrix, TcopyTransposesARawArray) {
  const unsigned long shapes[][2] = {{1, 4}, {4, 1}, {3, 5}};
  for (const auto& s : shapes) {
    const unsigned long m = s[0], n = s[1];
    std::vector<double> src(m * n);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (double)i;
    Matrix t(n, m, vex::MEM_HOST);
    t.tcopy(src.data(), m, n);
    for (unsigned long i = 0; i < m; ++i)
      for (unsigned long j = 0; j < n; ++j) ASSERT_EQ(at(t, j, i), src[i + j * m]);
  }
}

// copy places the 3x2 source with its top-left corner at (r0, c0), and every other element must
// keep the -1 sentinel. When r0 is 1 the destination has 5 rows, so the block, rows 1 to 3, fits.
TEST(HostMatrix, CopyWritesABlockAndNothingElse) {
  Matrix src(3, 2, vex::MEM_HOST);
  fillRandom(src, 2);
  struct Case {
    unsigned long r0, c0;
  } cases[] = {{0, 1}, {1, 2}, {0, 0}};
  for (const Case& c : cases) {
    Matrix dst(c.r0 == 0 ? 3 : 5, 4, vex::MEM_HOST);
    dst.data.setAll(-1.0);
    dst.copy(src, c.r0, c.c0);
    for (unsigned long i = 0; i < dst.rows; ++i)
      for (unsigned long j = 0; j < dst.cols; ++j) {
        // For example, with r0 = 1 and c0 = 2, element (3, 3) is inside and comes from source (2,
        // 1).
        const bool inside = i >= c.r0 && i < c.r0 + 3 && j >= c.c0 && j < c.c0 + 2;
        ASSERT_EQ(at(dst, i, j), inside ? at(src, i - c.r0, j - c.c0) : -1.0) << i << "," << j;
      }
  }
}

// A view made from a raw pointer wraps the caller's buffer with zero capacity, so multiply writes
// straight into it. The view goes out of scope before the check. Each product element is two terms
// of 1*2, which gives 4.
TEST(HostMatrix, ViewWritesIntoCallerMemory) {
  std::vector<double> caller(6, 0.0);
  {
    Matrix view(caller.data(), 2, 3);
    EXPECT_TRUE(view.data.wrapped);
    EXPECT_EQ(view.data.capacity, 0u);
    Matrix A(2, 2, vex::MEM_HOST), B(2, 3, vex::MEM_HOST);
    A.data.setAll(1.0);
    B.data.setAll(2.0);
    view.multiply(A, B);
  }
  for (double v : caller) EXPECT_EQ(v, 4.0);
}

struct Dims {
  unsigned long m, k, n;
};

TEST(HostMatrix, ProductsMatchR) {
  // Odd, even, single and empty dimensions.
  const Dims dims[] = {{5, 3, 4}, {1, 6, 1}, {8, 1, 3}, {7, 9, 2}, {4, 0, 3}};
  // All R expressions go into one script that runs once. The results come back as one flat vector
  // in print order, and pos walks through it.
  roracle::Script r;
  struct Run {
    std::unique_ptr<Matrix> A, B, C;
  };
  // The matrices are held through unique_ptr, so the vector can grow without moving or copying
  // them.
  std::vector<Run> runs;
  for (const Dims& d : dims) {
    runs.push_back({std::make_unique<Matrix>(d.m, d.k, vex::MEM_HOST),
                    std::make_unique<Matrix>(d.k, d.n, vex::MEM_HOST),
                    std::make_unique<Matrix>(d.m, d.n, vex::MEM_HOST)});
    const Matrix *A = runs.back().A.get(), *B = runs.back().B.get(), *C = runs.back().C.get();
    fillRandom(*A, 3 + d.m);
    fillRandom(*B, 4 + d.n);
    fillRandom(*C, 5 + d.k);
    const std::string a = r.mat(A->data.data, d.m, d.k), b = r.mat(B->data.data, d.k, d.n),
                      c = r.mat(C->data.data, d.m, d.n);
    r.print(a + " %*% " + b);
    r.print("crossprod(" + a + ")");
    r.print("crossprod(" + a + ", " + c + ")");
  }
  const std::vector<double> expected = r.run();
  size_t pos = 0;
  // compare checks the next M.data.length() values of R's output against M with a relative
  // tolerance of 1e-13, which becomes absolute near zero, and then advances pos. The ASSERT_GE
  // stops the check before it reads past the end.
  auto compare = [&](const Matrix& M, const char* what) {
    ASSERT_GE(expected.size(), pos + M.data.length()) << what;
    for (size_t i = 0; i < M.data.length(); ++i)
      ASSERT_NEAR(M.data.data[i], expected[pos + i], 1e-13 * (1 + std::fabs(expected[pos + i]))) << what << " " << i;
    pos += M.data.length();
  };
  for (const Run& run : runs) {
    const unsigned long m = run.A->rows, k = run.A->cols, n = run.B->cols;
    Matrix P(m, n, vex::MEM_HOST);
    // The 99 sentinel shows whether the product overwrites each element instead of adding to it.
    // For dims {4, 0, 3} the result must be a 4x3 zero matrix.
    P.data.setAll(99.0);
    P.multiply(*run.A, *run.B);
    compare(P, "multiply");

    Matrix S(k, k, vex::MEM_HOST), U(k, k, vex::MEM_HOST);
    S.data.setAll(99.0);
    U.data.setAll(99.0);
    // With false the result must match R's t(A) %*% A and be exactly symmetric. With true, the
    // part below the diagonal must be written as zeros and the upper triangle must equal S.
    S.crossprod(*run.A, false);
    U.crossprod(*run.A, true);
    compare(S, "crossprod");
    for (unsigned long i = 0; i < k; ++i)
      for (unsigned long j = 0; j < k; ++j) {
        EXPECT_EQ(at(S, i, j), at(S, j, i)) << "not exactly symmetric";
        EXPECT_EQ(at(U, i, j), i <= j ? at(S, i, j) : 0.0);
      }

    Matrix X(k, n, vex::MEM_HOST);
    X.data.setAll(99.0);
    // The two-matrix crossprod gives the k-by-n t(A) %*% C, the third expression printed for each
    // run.
    X.crossprod(*run.A, *run.C);
    compare(X, "crossprod(A, B)");
  }
  // R's output must be used up exactly, three results per run.
  EXPECT_EQ(pos, expected.size());
}

TEST(HostMatrix, TriangularSolvesMatchR) {
  const unsigned long n = 6, cols = 3;
  Matrix U(n, n, vex::MEM_HOST), B(n, cols, vex::MEM_HOST);
  fillRandom(U, 7);
  fillRandom(B, 8);
  // F is an unchanged copy of B taken before the solves, because backsolve overwrites B in place.
  Matrix F(B, false);
  for (unsigned long i = 0; i < n; ++i) {
    U.data.data[i + i * n] += 3.0;                                         // well away from singular
    for (unsigned long j = 0; j < i; ++j) U.data.data[i + j * n] = 1e300;  // never read
  }
  roracle::Script r;
  r.add("U <- " + r.mat(U.data.data, n, n));
  // R zeros the lower triangle, so results can match only if the library's solves never read the
  // 1e300 entries below the diagonal.
  r.add("U[lower.tri(U)] <- 0");
  r.print("backsolve(U, " + r.mat(B.data.data, n, cols) + ")");
  // U.forwardsolve is compared with R's forwardsolve on t(U), that is, a solve with the transpose
  // of the upper triangle.
  r.print("forwardsolve(t(U), " + r.mat(F.data.data, n, cols) + ")");
  const std::vector<double> expected = r.run();
  U.backsolve(B);
  U.forwardsolve(F);
  // R returns the backsolve result first and the forwardsolve result second, each with n*cols = 18
  // values.
  ASSERT_EQ(expected.size(), 2 * n * cols);
  for (size_t i = 0; i < n * cols; ++i) {
    EXPECT_NEAR(B.data.data[i], expected[i], 1e-13 * (1 + std::fabs(expected[i])));
    EXPECT_NEAR(F.data.data[i], expected[n * cols + i], 1e-13 * (1 + std::fabs(expected[n * cols + i])));
  }

  // A zero diagonal gives IEEE infinities, not an error; no columns, nothing.
  Matrix Z(1, 1, vex::MEM_HOST), b(1, 1, vex::MEM_HOST), none(1, 0, vex::MEM_HOST);
  Z.data.data[0] = 0.0;
  b.data.data[0] = 1.0;
  Z.backsolve(b);
  EXPECT_TRUE(std::isinf(b.data.data[0]));
  // With no columns the solve has nothing to write and must simply return.
  Z.backsolve(none);
}

// A default identity is empty. After each resize, including non-square shapes, reset must replace
// the 7.0 fill with ones on the diagonal and zeros elsewhere. For 4x2, the ones sit at (0, 0) and
// (1, 1).
TEST(HostMatrix, IdentityResetAndResize) {
  vex::IdentityMatrix<double> I;
  EXPECT_EQ(I.data.length(), 0u);
  I.reset();  // empty: nothing to write
  const unsigned long shapes[][2] = {{3, 3}, {1, 1}, {4, 2}, {2, 4}};
  for (const auto& s : shapes) {
    I.resize(s[0], s[1]);
    ASSERT_EQ(I.rows, s[0]);
    ASSERT_EQ(I.cols, s[1]);
    ASSERT_EQ(I.data.length(), s[0] * s[1]);
    I.data.setAll(7.0);
    I.reset();
    for (unsigned long i = 0; i < s[0]; ++i)
      for (unsigned long j = 0; j < s[1]; ++j) ASSERT_EQ(at(I, i, j), i == j ? 1.0 : 0.0);
  }
  // A matrix that only shrinks keeps its storage.
  double* const storage = I.data.data;
  // 1x2 is smaller than the last shape, 2x4, so the buffer pointer must not change.
  I.resize(1, 2);
  EXPECT_EQ(I.data.data, storage);
}

}  // namespace
