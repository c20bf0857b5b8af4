// Matrix-matrix routines against plain loops over every operation, side,
// fill mode and diagonal type; geam in place; strided batches; the typed
// product. Storage a routine must not read holds NaN, and storage it must not
// write is checked unchanged.
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "test_cublas_support.h"

#ifndef VEX_BACKEND_CUDA
#include <cblas.h>
#endif

namespace {

using namespace blastest;

// Three pool threads: the largest shapes below split into panels of
// uneven widths.
template <class T>
class CublasLevel3 : public GuardedTest {
protected:
  // Declared before h, so the worker count is set before the handle is created, and the handle is
  // destroyed before the count goes back to the default, since members are destroyed in reverse
  // order.
  PoolWidth pool{3};
  BlasHandle h;
};
// Each typed test body runs twice, once with T = float and once with T = double. Routines<T> picks
// the matching routine for each precision.
TYPED_TEST_SUITE(CublasLevel3, Precisions);

// alpha op(A) op(B) + beta C for the m x n block of C, padding kept.
template <class T>
void referenceGemm(bool ta, bool tb, int m, int n, int k, double alpha, const HostMatrix<T>& a, const HostMatrix<T>& b,
                   double beta, const HostMatrix<T>& c, std::vector<double>& want, std::vector<double>& scale) {
  // want starts as a copy of all of C's storage, so the padding rows between m and ld must come
  // back unchanged. Padding here keeps its random values rather than NaN.
  want.assign(c.data.begin(), c.data.end());
  // Entries outside the m x n block get scale 0, so they must match to within tolerance<T>()
  // alone.
  scale.assign(c.data.size(), 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0, mag = 0;
      for (int p = 0; p < k; ++p) {
        // opAt reads x(p, i) when the flag is set. CUBLAS_OP_C counts as a transpose because the
        // data is real.
        const double term = opAt(a, ta, i, p) * opAt(b, tb, p, j);
        s += term;
        // The sum of absolute terms bounds the rounding error even when the signed sum cancels to
        // nearly zero.
        mag += std::fabs(term);
      }
      const size_t at = i + static_cast<size_t>(j) * c.ld;
      // When beta is 0, C is never read, so NaN placed in C does not reach want. For example, beta
      // 0 with C(i, j) NaN gives want = alpha * s.
      want[at] = alpha * s + (beta == 0 ? 0.0 : beta * c.data[at]);
      // The scale grows with the summed magnitude. For k = 0, mag is 0, so scale is 2 and the
      // allowed error is three times the tolerance.
      scale[at] = 2 * mag + 2;
    }
  }
}

TYPED_TEST(CublasLevel3, GemmEveryOperationPairAndShape) {
  using T = TypeParam;
  const T alpha = T(1.25);
  struct Shape {
    int m, n, k;
  };
  // One-column products run as matrix-vector products (n = 1; with k = 0
  // still scaling C); the last two split C into column and row panels.
  for (const Shape& s : {Shape{3, 5, 2}, Shape{7, 2, 4}, Shape{2, 3, 0}, Shape{5, 1, 3}, Shape{4, 1, 0},
                         Shape{421, 1, 467}, Shape{45, 141, 131}, Shape{147, 41, 137}}) {
    // kOps holds N, T and C, so each shape runs nine operation pairs, each with two betas.
    for (cublasOperation_t opa : kOps) {
      for (cublasOperation_t opb : kOps) {
        // With beta 0 the block of C is filled with NaN below, which checks that the routine does
        // not read C in that case.
        for (T beta : {T(-0.5), T(0)}) {
          const bool ta = opa != CUBLAS_OP_N, tb = opb != CUBLAS_OP_N;
          // A is stored k x m when op(A) transposes it. The leading dimension is rows + 1, which
          // leaves one padding row per column to poison. For example, m = 3 and k = 2 with a
          // transpose gives a 2 x 3 matrix with ld 3.
          HostMatrix<T> a(ta ? s.k : s.m, ta ? s.m : s.k, (ta ? s.k : s.m) + 1, 1);
          // B gets two padding rows per column, so its leading dimension differs from A's.
          HostMatrix<T> b(tb ? s.n : s.k, tb ? s.k : s.n, (tb ? s.n : s.k) + 2, 2);
          // C keeps one padding row holding random values. The routine must leave them as they
          // are.
          HostMatrix<T> c(s.m, s.n, s.m + 1, 3);
          poisonPadding(a);
          poisonPadding(b);
          // Only the m x n block becomes NaN. The padding row stays finite, so a write there still
          // shows as a changed value.
          if (beta == T(0)) {
            for (int j = 0; j < s.n; ++j) {
              for (int i = 0; i < s.m; ++i) c(i, j) = nan<T>();
            }
          }
          std::vector<double> want, scale;
          // The reference reads the host C before upload. Any NaN it holds is skipped inside
          // referenceGemm when beta is 0.
          referenceGemm(ta, tb, s.m, s.n, s.k, alpha, a, b, beta, c, want, scale);
          DeviceArray<T> da(a.data), db(b.data), dc(c.data);
          ASSERT_EQ(Routines<T>::gemm(this->h, opa, opb, s.m, s.n, s.k, &alpha, da.get(), std::max(1, a.ld), db.get(),
                                      std::max(1, b.ld), &beta, dc.get(), c.ld),
                    CUBLAS_STATUS_SUCCESS);
          // The trace is scoped to this loop pass, so a mismatch reported by expectClose names its
          // shape, operations and beta.
          SCOPED_TRACE(testing::Message()
                       << s.m << "x" << s.n << "x" << s.k << " ops " << opa << opb << " beta " << beta);
          // The whole downloaded buffer is compared, padding included.
          expectClose(dc.download(), want, scale);
        }
      }
    }
  }
}

TYPED_TEST(CublasLevel3, SymmEverySideAndFill) {
  using T = TypeParam;
  // A negative beta makes any mishandling of C's old value change the sign of the error, so it
  // shows up.
  const T alpha = T(0.75), beta = T(-1.5);
  for (auto [m, n] : {std::pair{3, 5}, std::pair{83, 121}}) {
    for (cublasSideMode_t side : kSides) {
      for (cublasFillMode_t uplo : kFills) {
        // A is na x na: m when it multiplies from the left, n from the right.
        const int na = side == CUBLAS_SIDE_LEFT ? m : n;
        HostMatrix<T> full(na, na, na + 1, 5);
        // Copies the lower triangle over the upper one, so full is symmetric. For example, full(0,
        // 2) takes the value of full(2, 0).
        for (int j = 0; j < na; ++j) {
          for (int i = 0; i < j; ++i) full(i, j) = full(j, i);
        }
        // The device gets stored, while the reference multiplies by full. Only the triangle named
        // by uplo may be read.
        HostMatrix<T> stored = full;
        poisonPadding(stored);
        for (int j = 0; j < na; ++j) {
          for (int i = 0; i < na; ++i) {
            // For LOWER, entries above the diagonal (i < j) become NaN; for UPPER, those below it.
            // The diagonal stays in both cases.
            if (uplo == CUBLAS_FILL_MODE_LOWER ? i < j : i > j) stored(i, j) = nan<T>();
          }
        }
        // C has ld equal to m, so it has no padding. B has two padding rows, which are poisoned.
        HostMatrix<T> b(m, n, m + 2, 6), c(m, n, m, 7);
        poisonPadding(b);
        std::vector<double> want, scale;
        if (side == CUBLAS_SIDE_LEFT) {
          // Left side: C = alpha A B + beta C, with inner dimension m. Right side: C = alpha B A +
          // beta C, with inner dimension n.
          referenceGemm(false, false, m, n, m, alpha, full, b, beta, c, want, scale);
        } else {
          referenceGemm(false, false, m, n, n, alpha, b, full, beta, c, want, scale);
        }
        DeviceArray<T> da(stored.data), db(b.data), dc(c.data);
        ASSERT_EQ(Routines<T>::symm(this->h, side, uplo, m, n, &alpha, da.get(), stored.ld, db.get(), b.ld, &beta,
                                    dc.get(), c.ld),
                  CUBLAS_STATUS_SUCCESS);
        SCOPED_TRACE(testing::Message() << m << "x" << n << " side " << side << " uplo " << uplo);
        expectClose(dc.download(), want, scale);
      }
    }
  }
}

TYPED_TEST(CublasLevel3, SyrkWritesOnlyItsTriangle) {
  using T = TypeParam;
  const T alpha = T(1.5), beta = T(0.5);
  // The last splits C into column panels, each its diagonal block plus the
  // rectangle above or below it.
  for (auto [n, k] : {std::pair{4, 3}, std::pair{4, 0}, std::pair{157, 211}}) {
    for (cublasFillMode_t uplo : kFills) {
      for (cublasOperation_t op : kOps) {
        // With t set, C = alpha A^T A + beta C, and A is stored k x n. Otherwise C = alpha A A^T +
        // beta C, and A is n x k.
        const bool t = op != CUBLAS_OP_N;
        HostMatrix<T> a(t ? k : n, t ? n : k, (t ? k : n) + 1, 8);
        poisonPadding(a);
        HostMatrix<T> c(n, n, n + 1, 9);
        // want starts as C, so the triangle opposite uplo and C's padding row must stay unchanged,
        // with zero scale.
        std::vector<double> want(c.data.begin(), c.data.end()), scale(c.data.size(), 0.0);
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < n; ++i) {
            // LOWER leaves the strict upper triangle (i < j) alone; UPPER leaves the strict lower
            // one.
            if (uplo == CUBLAS_FILL_MODE_LOWER ? i < j : i > j) continue;  // left as it was
            double s = 0;
            // Row i of op(A) dotted with row j of op(A) gives entry (i, j) of op(A) op(A)^T.
            for (int p = 0; p < k; ++p) s += opAt(a, t, i, p) * opAt(a, t, j, p);
            want[i + j * c.ld] = alpha * s + beta * c(i, j);
            // Random entries lie in [-1, 1], so the k terms sum to at most k in magnitude. For n =
            // 4 and k = 0, only beta * C remains and scale is 2.
            scale[i + j * c.ld] = 2.0 * k + 2;
          }
        }
        DeviceArray<T> da(a.data), dc(c.data);
        ASSERT_EQ(Routines<T>::syrk(this->h, uplo, op, n, k, &alpha, da.get(), a.ld, &beta, dc.get(), c.ld),
                  CUBLAS_STATUS_SUCCESS);
        SCOPED_TRACE(testing::Message() << "n " << n << " k " << k << " uplo " << uplo << " op " << op);
        expectClose(dc.download(), want, scale);
      }
    }
  }
}

// Every one of the 24 combinations, checked by the residual of the solution:
// op(A) X = alpha B on the left, X op(A) = alpha B on the right.
TYPED_TEST(CublasLevel3, TrsmEveryCombinationSolves) {
  using T = TypeParam;
  // alpha 2 scales the right-hand side. The check below compares op(A) X against alpha B.
  const T alpha = T(2);
  // The small shape checks every combination cheaply. The large one makes the triangle big enough
  // to be split into panels.
  for (auto [m, n] : {std::pair{4, 3}, std::pair{113, 127}}) {
    for (cublasSideMode_t side : kSides) {
      for (cublasFillMode_t uplo : kFills) {
        for (cublasOperation_t op : kOps) {
          for (cublasDiagType_t diag : kDiags) {
            const int na = side == CUBLAS_SIDE_LEFT ? m : n;
            // Random values fill the triangle named by uplo. The loop below overwrites the
            // diagonal and the opposite triangle.
            HostMatrix<T> a(na, na, na + 1, 10);
            poisonPadding(a);
            // Small entries off the diagonal keep a large triangle well conditioned.
            const T off = na > 8 ? T(1.0 / na) : T(1);
            for (int j = 0; j < na; ++j) {
              for (int i = 0; i < na; ++i) {
                // inside means strictly within the triangle uplo names.
                const bool inside = uplo == CUBLAS_FILL_MODE_LOWER ? i > j : i < j;
                if (i == j) {
                  // With a unit diagonal the stored diagonal is NaN, so the routine must use 1
                  // without reading it. Otherwise the diagonal is 2 + 0.5 i, never below 2.
                  a(i, j) = diag == CUBLAS_DIAG_UNIT ? nan<T>() : T(2 + 0.5 * i);
                } else if (!inside) {
                  // The triangle that uplo excludes is NaN, so any read of it spoils the solution.
                  a(i, j) = nan<T>();
                } else {
                  // off is 1/na for large triangles. With na = 127, entries off the diagonal lie
                  // within 1/127 of zero.
                  a(i, j) *= off;
                }
              }
            }
            // Element (i, j) of op(A) as the routine must see it.
            const auto opA = [&](int i, int j) -> double {
              // For CUBLAS_OP_N, element (i, j) of op(A) is a(i, j); for T and C it is a(j, i).
              const int r = op == CUBLAS_OP_N ? i : j, c = op == CUBLAS_OP_N ? j : i;
              // A unit diagonal counts as 1 here too, so the NaN stored there never enters the
              // product.
              if (r == c) return diag == CUBLAS_DIAG_UNIT ? 1.0 : a(r, c);
              const bool inside = uplo == CUBLAS_FILL_MODE_LOWER ? r > c : r < c;
              // Outside the triangle the lambda returns 0, keeping the stored NaN out of the
              // residual.
              return inside ? a(r, c) : 0.0;
            };
            HostMatrix<T> b(m, n, m + 1, 11);
            poisonPadding(b);
            DeviceArray<T> da(a.data), db(b.data);
            // trsm overwrites B with the solution X in place, so the download below holds X.
            ASSERT_EQ(Routines<T>::trsm(this->h, side, uplo, op, diag, m, n, &alpha, da.get(), a.ld, db.get(), b.ld),
                      CUBLAS_STATUS_SUCCESS);
            const auto x = db.download();
            // The product is packed with leading dimension m, while x keeps b's leading dimension.
            std::vector<T> product(static_cast<size_t>(m) * n);
            // scale is fixed at 8 because the residual depends on the conditioning of the triangle
            // rather than on a sum of terms.
            std::vector<double> want(product.size()), scale(product.size(), 8.0);
            for (int j = 0; j < n; ++j) {
              for (int i = 0; i < m; ++i) {
                double s = 0;
                for (int p = 0; p < na; ++p) {
                  // Left side: op(A) X, summing over p < m. Right side: X op(A), summing over p <
                  // n.
                  s += side == CUBLAS_SIDE_LEFT ? opA(i, p) * x[p + j * b.ld] : x[i + p * b.ld] * opA(p, j);
                }
                // The residual is rounded to T so that expectClose compares it as it would a
                // routine's result.
                product[i + j * m] = static_cast<T>(s);
                // The host matrix b still holds the original right-hand side; only the device copy
                // was overwritten.
                want[i + j * m] = alpha * b(i, j);
              }
            }
            SCOPED_TRACE(testing::Message()
                         << m << "x" << n << " side " << side << " uplo " << uplo << " op " << op << " diag " << diag);
            expectClose(product, want, scale);
          }
        }
      }
    }
  }
}

TYPED_TEST(CublasLevel3, GeamEveryOperationPairSkipsZeroScaledOperands) {
  using T = TypeParam;
  // C = alpha op(A) + beta op(B) for a 3 x 5 block. No inner dimension is involved.
  const int m = 3, n = 5;
  for (cublasOperation_t opa : kOps) {
    for (cublasOperation_t opb : kOps) {
      // The three pairs are both terms present, alpha zero and beta zero.
      for (auto [alpha, beta] : {std::pair{T(1.5), T(-2)}, std::pair{T(0), T(3)}, std::pair{T(0.5), T(0)}}) {
        const bool ta = opa != CUBLAS_OP_N, tb = opb != CUBLAS_OP_N;
        // A is stored 5 x 3 when transposed. Padding of one row for A and two rows for B is
        // poisoned.
        HostMatrix<T> a(ta ? n : m, ta ? m : n, (ta ? n : m) + 1, 12);
        HostMatrix<T> b(tb ? n : m, tb ? m : n, (tb ? n : m) + 2, 13);
        HostMatrix<T> c(m, n, m + 1, 14);
        poisonPadding(a);
        poisonPadding(b);
        // A zero scale turns the whole operand into NaN, not just its padding, so the routine must
        // not read that operand at all.
        if (alpha == T(0)) a.data.assign(a.data.size(), nan<T>());
        if (beta == T(0)) b.data.assign(b.data.size(), nan<T>());
        // Only C's padding row survives into want; the block is overwritten without C being read,
        // since geam takes no beta for C.
        std::vector<double> want(c.data.begin(), c.data.end()), scale(c.data.size(), 4.0);
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < m; ++i) {
            double v = 0;
            // The reference skips a zero-scaled term instead of multiplying by 0, which keeps NaN
            // out.
            if (alpha != T(0)) v += alpha * opAt(a, ta, i, j);
            if (beta != T(0)) v += beta * opAt(b, tb, i, j);
            want[i + j * c.ld] = v;
          }
        }
        DeviceArray<T> da(a.data), db(b.data), dc(c.data);
        ASSERT_EQ(
            Routines<T>::geam(this->h, opa, opb, m, n, &alpha, da.get(), a.ld, &beta, db.get(), b.ld, dc.get(), c.ld),
            CUBLAS_STATUS_SUCCESS);
        SCOPED_TRACE(testing::Message() << "ops " << opa << opb << " alpha " << alpha << " beta " << beta);
        expectClose(dc.download(), want, scale);
      }
    }
  }
}

TYPED_TEST(CublasLevel3, GeamInPlace) {
  using T = TypeParam;
  // ld 5 exceeds m 4, so each column has one padding row, which must stay unchanged.
  const int m = 4, n = 3, ld = 5;
  const T alpha = T(2), beta = T(-1);
  // bt is 3 x 4 with ld 3, so CUBLAS_OP_T turns it into a 4 x 3 operand.
  HostMatrix<T> c(m, n, ld, 15), other(m, n, ld, 16), bt(n, m, n, 17);
  // C = alpha C + beta B and C = alpha A + beta C.
  for (bool intoA : {true, false}) {
    // Fresh device copies are made from the host c on each pass, so the first pass's result does
    // not feed the second.
    DeviceArray<T> dc(c.data), dother(other.data);
    // When intoA is true, A aliases C. Otherwise B aliases C.
    const T* a = intoA ? dc.get() : dother.get();
    const T* b = intoA ? dother.get() : dc.get();
    // The output pointer equals one of the inputs, with the same leading dimension and no
    // transpose, so the in-place form is accepted.
    ASSERT_EQ(Routines<T>::geam(this->h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, &alpha, a, ld, &beta, b, ld, dc.get(), ld),
              CUBLAS_STATUS_SUCCESS);
    std::vector<double> want(c.data.begin(), c.data.end()), scale(c.data.size(), 4.0);
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        want[i + j * ld] = intoA ? alpha * c(i, j) + beta * other(i, j) : alpha * other(i, j) + beta * c(i, j);
      }
    }
    expectClose(dc.download(), want, scale);
  }
  // C = alpha C + beta op(B) with B transposed is still in place on A's side.
  DeviceArray<T> dc(c.data), dbt(bt.data);
  // A aliases C untransposed, and B is a separate transposed matrix with ldb 3, so this in-place
  // form is accepted.
  ASSERT_EQ(Routines<T>::geam(this->h, CUBLAS_OP_N, CUBLAS_OP_T, m, n, &alpha, dc.get(), ld, &beta, dbt.get(), n,
                              dc.get(), ld),
            CUBLAS_STATUS_SUCCESS);
  std::vector<double> want(c.data.begin(), c.data.end()), scale(c.data.size(), 4.0);
  for (int j = 0; j < n; ++j) {
    // bt(j, i) is element (i, j) of op(B).
    for (int i = 0; i < m; ++i) want[i + j * ld] = alpha * c(i, j) + beta * bt(j, i);
  }
  expectClose(dc.download(), want, scale);

  // In place is refused for a transposed operand or a different leading dimension.
  DeviceArray<T> sq(std::vector<T>(16, T(1)));
  // C aliases A while A is transposed, which is refused.
  EXPECT_EQ(
      Routines<T>::geam(this->h, CUBLAS_OP_T, CUBLAS_OP_N, 4, 4, &alpha, sq.get(), 4, &beta, dbt.get(), 4, sq.get(), 4),
      CUBLAS_STATUS_INVALID_VALUE);
  // C aliases B while op(B) is CUBLAS_OP_C, which is refused the same way.
  EXPECT_EQ(
      Routines<T>::geam(this->h, CUBLAS_OP_N, CUBLAS_OP_C, 4, 4, &alpha, dbt.get(), 4, &beta, sq.get(), 4, sq.get(), 4),
      CUBLAS_STATUS_INVALID_VALUE);
  // C aliases A untransposed, but lda 3 differs from ldc 4, which is refused.
  EXPECT_EQ(
      Routines<T>::geam(this->h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, &alpha, sq.get(), 3, &beta, dbt.get(), 4, sq.get(), 4),
      CUBLAS_STATUS_INVALID_VALUE);
  // None of the three refused calls wrote to sq.
  EXPECT_EQ(sq.download(), std::vector<T>(16, T(1)));
}

// Three products with gaps between the matrices of each batch, and A shared
// by every product (stride 0).
TYPED_TEST(CublasLevel3, GemmStridedBatchedHonoursStrides) {
  using T = TypeParam;
  const int m = 3, n = 2, k = 4, batch = 3;
  const T alpha = T(0.5), beta = T(2);
  // strideA 0 makes every product read the same A. With 15, there is a gap of 3 after each 3 x 4
  // matrix.
  for (long long strideA : {0LL, 15LL}) {
    for (cublasOperation_t opb : {CUBLAS_OP_N, CUBLAS_OP_T}) {
      const bool tb = opb != CUBLAS_OP_N;
      // ldb is the row count of the stored B: n = 2 when transposed, k = 4 otherwise. In both
      // cases B takes 8 elements, within strideB 11.
      const int ldb = tb ? n : k;
      // strideC 8 exceeds m * n = 6, so each C has two gap elements. want copies them, and they
      // must stay unchanged.
      const long long strideB = 11, strideC = 8;
      // The length covers the last matrix: with strideA 0 that is 12 elements; with 15 it is 30 +
      // 12 = 42.
      const auto as = randomValues<T>(strideA * (batch - 1) + m * k, 20);
      const auto bs = randomValues<T>(strideB * (batch - 1) + ldb * (tb ? k : n), 21);
      // 24 elements, including the gap after the third C.
      const auto cs = randomValues<T>(strideC * batch, 22);
      std::vector<double> want(cs.begin(), cs.end()), scale(cs.size(), 0.0);
      for (int q = 0; q < batch; ++q) {
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < m; ++i) {
            double s = 0;
            for (int p = 0; p < k; ++p) {
              // Element (p, j) of op(B) for batch entry q, read from the stored layout.
              const double bv = tb ? bs[q * strideB + j + p * ldb] : bs[q * strideB + p + j * ldb];
              s += as[q * strideA + i + p * m] * bv;
            }
            // Each C is packed with ldc = m from offset q * strideC.
            const size_t at = q * strideC + i + j * m;
            want[at] = alpha * s + beta * cs[at];
            scale[at] = 2.0 * k + 4;
          }
        }
      }
      DeviceArray<T> da(as), db(bs), dc(cs);
      ASSERT_EQ(Routines<T>::gemmStridedBatched(this->h, CUBLAS_OP_N, opb, m, n, k, &alpha, da.get(), m, strideA,
                                                db.get(), ldb, strideB, &beta, dc.get(), m, strideC, batch),
                CUBLAS_STATUS_SUCCESS);
      SCOPED_TRACE(testing::Message() << "strideA " << strideA << " opb " << opb);
      expectClose(dc.download(), want, scale);

      // A batch count of 0 is accepted and must change nothing, so C still matches the result of
      // the first call.
      ASSERT_EQ(Routines<T>::gemmStridedBatched(this->h, CUBLAS_OP_N, opb, m, n, k, &alpha, da.get(), m, strideA,
                                                db.get(), ldb, strideB, &beta, dc.get(), m, strideC, 0),
                CUBLAS_STATUS_SUCCESS);
      expectClose(dc.download(), want, scale);
    }
  }
}

// Batches large enough to run side by side, unless their outputs overlap:
// with C shared by every product (stride 0) each one adds onto the last.
TYPED_TEST(CublasLevel3, GemmStridedBatchedLargeBatchesInOrder) {
  using T = TypeParam;
  const int m = 61, n = 67, k = 70, batch = 5;
  const T alpha = T(0.5), beta = T(-1);
  // strideA leaves 3 unused elements between matrices; B's matrices lie back to back.
  const long long strideA = m * k + 3, strideB = k * n;
  const auto as = randomValues<T>(strideA * batch, 23);
  const auto bs = randomValues<T>(strideB * batch, 24);
  // The first stride keeps outputs apart with gaps of 5. With 0, every product writes the same C.
  for (long long strideC : {static_cast<long long>(m) * n + 5, 0LL}) {
    // For strideC 0, the length reduces to one m x n matrix.
    const auto cs = randomValues<T>(strideC * (batch - 1) + m * n, 25);
    std::vector<double> want(cs.begin(), cs.end()), scale(cs.size(), 0.0);
    for (int q = 0; q < batch; ++q) {
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
          double s = 0;
          for (int p = 0; p < k; ++p) {
            s += as[q * strideA + i + p * m] * bs[q * strideB + p + j * k];
          }
          const size_t at = q * strideC + i + j * m;
          // Reading want rather than cs chains products that share C. With beta -1, product q
          // gives alpha * P_q minus the previous result, so the outcome depends on running the
          // batch in order.
          want[at] = alpha * s + beta * want[at];
          // Accumulated scale covers the error carried through every product that wrote this
          // entry.
          scale[at] += 2.0 * k + 4;
        }
      }
    }
    DeviceArray<T> da(as), db(bs), dc(cs);
    ASSERT_EQ(Routines<T>::gemmStridedBatched(this->h, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, da.get(), m, strideA,
                                              db.get(), k, strideB, &beta, dc.get(), m, strideC, batch),
              CUBLAS_STATUS_SUCCESS);
    SCOPED_TRACE(testing::Message() << "strideC " << strideC);
    expectClose(dc.download(), want, scale);
  }
}

// The typed product as a one-column matrix-vector product: op(A) of a 3 x 2
// matrix transposed reads three elements of x and writes two of y.
TYPED_TEST(CublasLevel3, GemmExComputesInTheOperandPrecision) {
  using T = TypeParam;
  const int rows = 3, cols = 2;
  // A is 3 x 2 with ld 3. Transposed, it gives the 2 x 3 op(A).
  const HostMatrix<T> a(rows, cols, rows, 30);
  const auto xs = randomValues<T>(rows, 31);
  // beta 0 with NaN in y's first two entries checks that y is not read.
  const T alpha = T(1), beta = T(0);
  // The same call runs with the precision's default compute type and with its pedantic variant.
  for (cublasComputeType_t ct : {Routines<T>::computeType, Routines<T>::pedanticType}) {
    // y's third entry, 42, lies beyond the two rows written, so it must survive.
    DeviceArray<T> da(a.data), dx(xs), dy(std::vector<T>{nan<T>(), nan<T>(), T(42)});
    const cudaDataType dt = Routines<T>::dataType;
    // m = cols, n = 1, k = rows: y = A^T x, with ldb = rows for the 3 x 1 x.
    ASSERT_EQ(cublasGemmEx(this->h, CUBLAS_OP_T, CUBLAS_OP_N, cols, 1, rows, &alpha, da.get(), dt, rows, dx.get(), dt,
                           rows, &beta, dy.get(), dt, cols, ct, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    // Entries 0 and 1 are reset below; entry 2 keeps 42.
    std::vector<double> want(3, 42.0), scale(3, 6.0);
    for (int j = 0; j < cols; ++j) {
      want[j] = 0;
      // y(j) is column j of A dotted with x.
      for (int i = 0; i < rows; ++i) want[j] += a(i, j) * xs[i];
    }
    expectClose(dy.download(), want, scale);
  }
}

TEST(CublasGemmEx, RefusesMixedOrUnknownTypes) {
  BlasHandle h;
  DeviceArray<float> f(std::vector<float>(4, 1.0f));
  DeviceArray<double> d(std::vector<double>(4, 1.0));
  const float fa = 1, fb = 0;
  const double da = 1, db = 0;
  const auto N = CUBLAS_OP_N;
  const auto G = CUBLAS_GEMM_DEFAULT;
  // Float data with a 64-bit compute type is refused as unsupported.
  EXPECT_EQ(cublasGemmEx(h, N, N, 2, 2, 2, &fa, f.get(), CUDA_R_32F, 2, f.get(), CUDA_R_32F, 2, &fb, f.get(),
                         CUDA_R_32F, 2, CUBLAS_COMPUTE_64F, G),
            CUBLAS_STATUS_NOT_SUPPORTED);
  // Double data with a 32-bit compute type is refused too.
  EXPECT_EQ(cublasGemmEx(h, N, N, 2, 2, 2, &da, d.get(), CUDA_R_64F, 2, d.get(), CUDA_R_64F, 2, &db, d.get(),
                         CUDA_R_64F, 2, CUBLAS_COMPUTE_32F, G),
            CUBLAS_STATUS_NOT_SUPPORTED);
  // A B of type 64F among 32F operands is refused.
  EXPECT_EQ(cublasGemmEx(h, N, N, 2, 2, 2, &fa, f.get(), CUDA_R_32F, 2, d.get(), CUDA_R_64F, 2, &fb, f.get(),
                         CUDA_R_32F, 2, CUBLAS_COMPUTE_32F, G),
            CUBLAS_STATUS_NOT_SUPPORTED);
  // The 16F data type is refused even with a 32F compute type.
  EXPECT_EQ(cublasGemmEx(h, N, N, 2, 2, 2, &fa, f.get(), CUDA_R_16F, 2, f.get(), CUDA_R_16F, 2, &fb, f.get(),
                         CUDA_R_16F, 2, CUBLAS_COMPUTE_32F, G),
            CUBLAS_STATUS_NOT_SUPPORTED);
  // Supported types, but lda 1 is less than m = 2, which gives INVALID_VALUE instead.
  EXPECT_EQ(cublasGemmEx(h, N, N, 2, 2, 2, &fa, f.get(), CUDA_R_32F, 1, f.get(), CUDA_R_32F, 2, &fb, f.get(),
                         CUDA_R_32F, 2, CUBLAS_COMPUTE_32F, G),
            CUBLAS_STATUS_INVALID_VALUE);
  // A null handle gives NOT_INITIALIZED.
  EXPECT_EQ(cublasGemmEx(nullptr, N, N, 2, 2, 2, &fa, f.get(), CUDA_R_32F, 2, f.get(), CUDA_R_32F, 2, &fb, f.get(),
                         CUDA_R_32F, 2, CUBLAS_COMPUTE_32F, G),
            CUBLAS_STATUS_NOT_INITIALIZED);
  // None of the refused calls wrote the buffers.
  EXPECT_EQ(f.download(), std::vector<float>(4, 1.0f));
  EXPECT_EQ(d.download(), std::vector<double>(4, 1.0));
}

TYPED_TEST(CublasLevel3, InvalidArguments) {
  using T = TypeParam;
  // C holds 7 so any write to it shows in the final check.
  DeviceArray<T> a(std::vector<T>(64, T(1))), b(std::vector<T>(64, T(1))), c(std::vector<T>(64, T(7)));
  const T one = 1;
  const auto N = CUBLAS_OP_N, Tr = CUBLAS_OP_T;
  const auto L = CUBLAS_SIDE_LEFT, R = CUBLAS_SIDE_RIGHT;
  const auto Lo = CUBLAS_FILL_MODE_LOWER;
  const auto D = CUBLAS_DIAG_NON_UNIT;
  // This value is expected to be refused wherever an operation is taken.
  const auto badOp = static_cast<cublasOperation_t>(5);
  T* A = a.get();
  T* B = b.get();
  T* C = c.get();
  cublasHandle_t h = this->h;
  struct Case {
    const char* what;
    cublasStatus_t status;
  };
  // Every call runs while the array is built, in listed order. Only its status is kept, with a
  // label for the failure message.
  const Case cases[] = {
      {"gemm m<0", Routines<T>::gemm(h, N, N, -1, 2, 2, &one, A, 2, B, 2, &one, C, 2)},
      {"gemm k<0", Routines<T>::gemm(h, N, N, 2, 2, -1, &one, A, 2, B, 2, &one, C, 2)},
      {"gemm op", Routines<T>::gemm(h, badOp, N, 2, 2, 2, &one, A, 2, B, 2, &one, C, 2)},
      {"gemm lda<m", Routines<T>::gemm(h, N, N, 3, 2, 2, &one, A, 2, B, 2, &one, C, 3)},
      {"gemm lda<k (T)", Routines<T>::gemm(h, Tr, N, 2, 2, 3, &one, A, 2, B, 3, &one, C, 2)},
      {"gemm ldb<k", Routines<T>::gemm(h, N, N, 2, 2, 3, &one, A, 2, B, 2, &one, C, 2)},
      {"gemm ldb<n (T)", Routines<T>::gemm(h, N, Tr, 2, 3, 2, &one, A, 2, B, 2, &one, C, 2)},
      {"gemm ldc<m", Routines<T>::gemm(h, N, N, 3, 2, 2, &one, A, 3, B, 2, &one, C, 2)},
      {"gemm ldc 0", Routines<T>::gemm(h, N, N, 0, 2, 2, &one, A, 1, B, 2, &one, C, 0)},
      {"gemm beta", Routines<T>::gemm(h, N, N, 2, 2, 2, &one, A, 2, B, 2, nullptr, C, 2)},
      {"batched count<0", Routines<T>::gemmStridedBatched(h, N, N, 2, 2, 2, &one, A, 2, 4, B, 2, 4, &one, C, 2, 4, -1)},
      {"batched lda<m", Routines<T>::gemmStridedBatched(h, N, N, 3, 2, 2, &one, A, 2, 4, B, 2, 4, &one, C, 3, 4, 1)},
      {"symm lda<n (right)", Routines<T>::symm(h, R, Lo, 2, 3, &one, A, 2, B, 2, &one, C, 2)},
      {"symm ldb<m", Routines<T>::symm(h, L, Lo, 3, 2, &one, A, 3, B, 2, &one, C, 3)},
      {"symm side", Routines<T>::symm(h, static_cast<cublasSideMode_t>(2), Lo, 2, 2, &one, A, 2, B, 2, &one, C, 2)},
      {"syrk lda<k (T)", Routines<T>::syrk(h, Lo, Tr, 2, 3, &one, A, 2, &one, C, 2)},
      {"syrk ldc<n", Routines<T>::syrk(h, Lo, N, 3, 2, &one, A, 3, &one, C, 2)},
      {"syrk n<0", Routines<T>::syrk(h, Lo, N, -1, 2, &one, A, 1, &one, C, 1)},
      {"trsm lda<n (right)", Routines<T>::trsm(h, R, Lo, N, D, 2, 3, &one, A, 2, B, 2)},
      {"trsm ldb<m", Routines<T>::trsm(h, L, Lo, N, D, 3, 2, &one, A, 3, B, 2)},
      {"trsm alpha", Routines<T>::trsm(h, L, Lo, N, D, 2, 2, nullptr, A, 2, B, 2)},
      {"geam n<0", Routines<T>::geam(h, N, N, 2, -1, &one, A, 2, &one, B, 2, C, 2)},
      {"geam lda<n (T)", Routines<T>::geam(h, Tr, N, 2, 3, &one, A, 2, &one, B, 2, C, 2)},
      {"geam ldc<m", Routines<T>::geam(h, N, N, 3, 2, &one, A, 3, &one, B, 3, C, 2)},
  };
  // Each status must be INVALID_VALUE, reported with its label.
  for (const Case& k : cases) EXPECT_EQ(k.status, CUBLAS_STATUS_INVALID_VALUE) << k.what;
  // A null handle gives NOT_INITIALIZED, even with valid arguments.
  EXPECT_EQ(Routines<T>::gemm(nullptr, N, N, 2, 2, 2, &one, A, 2, B, 2, &one, C, 2), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::geam(nullptr, N, N, 2, 2, &one, A, 2, &one, B, 2, C, 2), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::trsm(nullptr, L, Lo, N, D, 2, 2, &one, A, 2, B, 2), CUBLAS_STATUS_NOT_INITIALIZED);
  // Neither C nor B, which trsm would overwrite, was written by any refused call.
  EXPECT_EQ(c.download(), std::vector<T>(64, T(7)));
  EXPECT_EQ(b.download(), std::vector<T>(64, T(1)));
}

#ifndef VEX_BACKEND_CUDA
// OpenBLAS runs on one thread only while calls are in flight: afterwards the
// process's own count is back, also when calls from several host threads
// overlap.
TEST(CublasOpenBlasThreads, CountComesBackAfterOverlappingCalls) {
  // The count before the test is restored at the end.
  const int saved = openblas_get_num_threads();
  // 3 differs from 1, so a count left at one thread after the calls would fail the check below.
  openblas_set_num_threads(3);
  {
    // The handle lives only in this block, so it is destroyed before the thread count is checked.
    BlasHandle h;
    const int n = 96;
    DeviceArray<double> a(randomValues<double>(static_cast<size_t>(n) * n, 30));
    // Each thread writes its own output, while all of them read the shared a.
    std::vector<std::unique_ptr<DeviceArray<double>>> outputs;
    for (int t = 0; t < 4; ++t) {
      outputs.emplace_back(new DeviceArray<double>(static_cast<size_t>(n) * n));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value so each thread keeps its own index; everything else is shared by
      // reference.
      threads.emplace_back([&, t] {
        const double one = 1, zero = 0;
        double dot = 0;
        for (int r = 0; r < 20; ++r) {
          // Computes A A^T with beta 0, twenty times per thread, alternating with a dot product so
          // calls overlap.
          cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_T, n, n, n, &one, a.get(), n, a.get(), n, &zero, outputs[t]->get(), n);
          cublasDdot(h, n * n, a.get(), 1, a.get(), 1, &dot);
        }
      });
    }
    // Every thread is joined before the handle goes out of scope.
    for (auto& t : threads) t.join();
  }
  // After all overlapping calls, the process's count must be back to 3.
  EXPECT_EQ(openblas_get_num_threads(), 3);
  openblas_set_num_threads(saved);
}
#endif

}  // namespace
