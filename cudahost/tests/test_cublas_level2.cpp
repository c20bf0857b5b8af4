// Matrix-vector routines against plain loops, over every operation, fill
// mode and diagonal type. The parts of a matrix that a routine must not read
// (padding rows, the other triangle, a unit diagonal) hold NaN, and so does
// an output that beta = 0 says not to read.
#include <cmath>
#include <vector>

#include "test_cublas_support.h"

namespace {

using namespace blastest;

// Same mapping as in the vector tests: a negative stride starts at the far end, element i at (n -
// 1 - i) * |inc|.
size_t at(int i, int n, int inc) {
  return inc > 0 ? static_cast<size_t>(i) * inc : static_cast<size_t>(n - 1 - i) * -inc;
}

template <class T>
std::vector<T> stridedVector(int n, int inc, unsigned seed) {
  // Allocating n * |inc| values keeps every element in range whichever end the walk starts from.
  return randomValues<T>(static_cast<size_t>(n) * std::abs(inc), seed);
}

// A well-conditioned n x n triangle: NaN outside it, and on the diagonal
// when the diagonal is taken as unit.
template <class T>
HostMatrix<T> triangle(int n, int ld, cublasFillMode_t uplo, cublasDiagType_t diag) {
  HostMatrix<T> a(n, n, ld, 77);
  poisonPadding(a);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      // Lower keeps i >= j and upper keeps i <= j; everything outside is overwritten with NaN.
      const bool inside = uplo == CUBLAS_FILL_MODE_LOWER ? i >= j : i <= j;
      if (!inside) a(i, j) = nan<T>();
      // Applied after the line above, so the diagonal is NaN when it is unit (the routine must not
      // read it) and at least 2.5 otherwise.
      if (i == j) a(i, j) = diag == CUBLAS_DIAG_UNIT ? nan<T>() : T(2.5 + 0.25 * i);
      // Off-diagonal entries are scaled by 0.3, so the diagonal dominates and the solves stay well
      // conditioned.
      if (inside && i != j) a(i, j) *= T(0.3);
    }
  }
  return a;
}

// Element (i, j) of op(A) for a triangle stored as above.
template <class T>
double triAt(const HostMatrix<T>& a, cublasOperation_t op, cublasFillMode_t uplo, cublasDiagType_t diag, int i, int j) {
  // A transposed operation swaps row and column before the stored triangle is read. For lower
  // storage, op T, i = 1, j = 3 this reads a(3, 1).
  const int r = op == CUBLAS_OP_N ? i : j;
  const int c = op == CUBLAS_OP_N ? j : i;
  // A unit diagonal counts as 1 without reading the NaN stored there.
  if (r == c) return diag == CUBLAS_DIAG_UNIT ? 1.0 : a(r, c);
  const bool inside = uplo == CUBLAS_FILL_MODE_LOWER ? r > c : r < c;
  // Entries outside the stored triangle count as zero; the strict comparison works because the
  // diagonal was handled above.
  return inside ? a(r, c) : 0.0;
}

// Three pool threads: the largest shapes below split into three panels.
template <class T>
class CublasLevel2 : public GuardedTest {
protected:
  // Declared before the handle, so the pool width is in place when the handle is created and is
  // undone only after the handle is gone.
  PoolWidth pool{3};
  BlasHandle h;
};
TYPED_TEST_SUITE(CublasLevel2, Precisions);

TYPED_TEST(CublasLevel2, GemvEveryOperationShapeAndStride) {
  using T = TypeParam;
  const T alpha = T(1.5);
  // 421 x 467 is the shape large enough to be split across the pool; the others are small.
  for (auto [m, n] : {std::pair{3, 5}, std::pair{7, 2}, std::pair{421, 467}}) {
    for (cublasOperation_t op : kOps) {
      for (int incx : {1, -2}) {
        for (int incy : {1, 3, -1}) {
          for (T beta : {T(-0.5), T(0)}) {
            // Leading dimension m + 2 leaves two padding rows, which poisonPadding fills with NaN.
            HostMatrix<T> a(m, n, m + 2, 1);
            poisonPadding(a);
            const bool t = op != CUBLAS_OP_N;
            // A transposed op reads x of length m and writes y of length n. For 3 x 5 with op T, x
            // has 3 elements and y has 5.
            const int lx = t ? m : n, ly = t ? n : m;
            const auto xs = stridedVector<T>(lx, incx, 2);
            auto ys = stridedVector<T>(ly, incy, 3);
            if (beta == T(0)) {
              // With beta = 0 every y element is NaN, so a routine that reads y returns NaN.
              for (int i = 0; i < ly; ++i) ys[at(i, ly, incy)] = nan<T>();
            }
            // Gap elements of y keep their values in `want` with scale 0; only the strided
            // positions are replaced.
            std::vector<double> want(ys.begin(), ys.end()), scale(ys.size(), 0.0);
            for (int i = 0; i < ly; ++i) {
              double s = 0, mag = 0;
              for (int j = 0; j < lx; ++j) {
                const double term = opAt(a, t, i, j) * xs[at(j, lx, incx)];
                s += term;
                mag += std::fabs(term);
              }
              const size_t k = at(i, ly, incy);
              // Adds 0 instead of beta * y, because 0 * NaN would make the reference NaN too.
              want[k] = alpha * s + (beta == T(0) ? 0.0 : beta * ys[k]);
              // The scale is twice the sum of |terms|, which covers rounding even when the terms
              // cancel.
              scale[k] = mag * 2;
            }
            DeviceArray<T> da(a.data), dx(xs), dy(ys);
            const cublasStatus_t s =
                Routines<T>::gemv(this->h, op, m, n, &alpha, da.get(), a.ld, dx.get(), incx, &beta, dy.get(), incy);
            ASSERT_EQ(s, CUBLAS_STATUS_SUCCESS);
            SCOPED_TRACE(testing::Message()
                         << m << "x" << n << " op " << op << " incx " << incx << " incy " << incy << " beta " << beta);
            expectClose(dy.download(), want, scale);
          }
        }
      }
    }
  }
}

TYPED_TEST(CublasLevel2, GerAddsOuterProductInsideTheBlock) {
  using T = TypeParam;
  const T alpha = T(-0.75);
  for (auto [m, n] : {std::pair{3, 5}, std::pair{7, 2}, std::pair{421, 467}}) {
    for (auto [incx, incy] : {std::pair{1, 3}, std::pair{-2, 3}, std::pair{1, -2}}) {
      HostMatrix<T> a(m, n, m + 1, 4);
      poisonPadding(a);
      const auto xs = stridedVector<T>(m, incx, 5);
      const auto ys = stridedVector<T>(n, incy, 6);
      // want starts from the whole stored array, padding included, so only the m x n block changes
      // and the NaN padding must stay.
      std::vector<double> want(a.data.begin(), a.data.end()), scale(a.data.size(), 2.0);
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < m; ++i) {
          // Element (i, j) of the stored matrix is at i + j * ld, and x and y are read through
          // their strides.
          want[i + j * a.ld] += alpha * xs[at(i, m, incx)] * ys[at(j, n, incy)];
        }
      }
      DeviceArray<T> da(a.data), dx(xs), dy(ys);
      ASSERT_EQ(Routines<T>::ger(this->h, m, n, &alpha, dx.get(), incx, dy.get(), incy, da.get(), a.ld),
                CUBLAS_STATUS_SUCCESS);
      SCOPED_TRACE(testing::Message() << m << "x" << n << " incx " << incx << " incy " << incy);
      expectClose(da.download(), want, scale);
    }
  }
}

TYPED_TEST(CublasLevel2, SymvReadsOnlyItsTriangle) {
  using T = TypeParam;
  const int n = 5;
  const T alpha = T(0.5), beta = T(2);
  for (cublasFillMode_t uplo : kFills) {
    for (int incx : {1, -2}) {
      HostMatrix<T> full(n, n, n + 1, 8);
      for (int j = 0; j < n; ++j) {
        // Copies the lower triangle over the upper, so `full` is symmetric.
        for (int i = 0; i < j; ++i) full(i, j) = full(j, i);  // symmetric
      }
      HostMatrix<T> stored = full;
      poisonPadding(stored);
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          // Lower storage poisons the strict upper part and upper storage the strict lower part,
          // so symv must build the symmetric product from one triangle.
          if (uplo == CUBLAS_FILL_MODE_LOWER ? i < j : i > j) stored(i, j) = nan<T>();
        }
      }
      const auto xs = stridedVector<T>(n, incx, 9);
      // y is walked with a fixed stride of 2.
      const auto ys = stridedVector<T>(n, 2, 10);
      std::vector<double> want(ys.begin(), ys.end()), scale(ys.size(), 0.0);
      for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j < n; ++j) s += full(i, j) * xs[at(j, n, incx)];
        want[at(i, n, 2)] = alpha * s + beta * ys[at(i, n, 2)];
        scale[at(i, n, 2)] = 2.0 * n;
      }
      DeviceArray<T> da(stored.data), dx(xs), dy(ys);
      ASSERT_EQ(Routines<T>::symv(this->h, uplo, n, &alpha, da.get(), stored.ld, dx.get(), incx, &beta, dy.get(), 2),
                CUBLAS_STATUS_SUCCESS);
      expectClose(dy.download(), want, scale);
    }
  }
}

// trmv against a plain product, trsv by the residual of its solution: both
// over all twelve fill/operation/diagonal combinations.
TYPED_TEST(CublasLevel2, TriangularProductAndSolveEveryCombination) {
  using T = TypeParam;
  // Two fills, three operations, two diagonals: twelve combinations, each with a forward and a
  // backwards stride.
  const int n = 6;
  for (cublasFillMode_t uplo : kFills) {
    for (cublasOperation_t op : kOps) {
      for (cublasDiagType_t diag : kDiags) {
        for (int incx : {1, -2}) {
          SCOPED_TRACE(testing::Message() << "uplo " << uplo << " op " << op << " diag " << diag << " incx " << incx);
          const HostMatrix<T> a = triangle<T>(n, n + 2, uplo, diag);
          const auto xs = stridedVector<T>(n, incx, 12);
          // trmv works on dx and trsv on dz, so each starts from the same xs.
          DeviceArray<T> da(a.data), dx(xs), dz(xs);

          ASSERT_EQ(Routines<T>::trmv(this->h, uplo, op, diag, n, da.get(), a.ld, dx.get(), incx),
                    CUBLAS_STATUS_SUCCESS);
          std::vector<double> want(xs.begin(), xs.end()), scale(xs.size(), 0.0);
          for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += triAt(a, op, uplo, diag, i, j) * xs[at(j, n, incx)];
            want[at(i, n, incx)] = s;
            // Scale 4n for every strided position.
            scale[at(i, n, incx)] = 4.0 * n;
          }
          expectClose(dx.download(), want, scale);

          ASSERT_EQ(Routines<T>::trsv(this->h, uplo, op, diag, n, da.get(), a.ld, dz.get(), incx),
                    CUBLAS_STATUS_SUCCESS);
          // trsv is checked by its residual: op(A) times the solution must give back the
          // right-hand side, so no reference solve is needed.
          const auto z = dz.download();
          std::vector<T> product(n);
          std::vector<double> original(n), bound(n, 4.0 * n);
          for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int j = 0; j < n; ++j) s += triAt(a, op, uplo, diag, i, j) * z[at(j, n, incx)];
            // The product is rounded to T, so it is compared at the precision under test.
            product[i] = static_cast<T>(s);
            original[i] = xs[at(i, n, incx)];
          }
          expectClose(product, original, bound);
        }
      }
    }
  }
}

TYPED_TEST(CublasLevel2, InvalidArguments) {
  using T = TypeParam;
  DeviceArray<T> a(std::vector<T>(64, T(1))), x(std::vector<T>(8, T(1))), y(std::vector<T>(8));
  const T one = 1;
  const auto N = CUBLAS_OP_N;
  const auto L = CUBLAS_FILL_MODE_LOWER;
  const auto U = CUBLAS_DIAG_NON_UNIT;
  // Passing the values through a function call before the casts to the enum types.
  const auto bad = [](int v) { return v; };
  struct Case {
    const char* what;
    cublasStatus_t status;
  };
  // All calls run while the array is being built, and each must be refused with INVALID_VALUE.
  const Case cases[] = {
      {"gemv m<0", Routines<T>::gemv(this->h, N, -1, 2, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"gemv n<0", Routines<T>::gemv(this->h, N, 2, -1, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"gemv lda<m", Routines<T>::gemv(this->h, N, 3, 2, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"gemv lda 0", Routines<T>::gemv(this->h, N, 0, 2, &one, a.get(), 0, x.get(), 1, &one, y.get(), 1)},
      {"gemv incx 0", Routines<T>::gemv(this->h, N, 2, 2, &one, a.get(), 2, x.get(), 0, &one, y.get(), 1)},
      {"gemv incy 0", Routines<T>::gemv(this->h, N, 2, 2, &one, a.get(), 2, x.get(), 1, &one, y.get(), 0)},
      {"gemv op", Routines<T>::gemv(this->h, static_cast<cublasOperation_t>(bad(7)), 2, 2, &one, a.get(), 2, x.get(), 1,
                                    &one, y.get(), 1)},
      {"gemv alpha", Routines<T>::gemv(this->h, N, 2, 2, nullptr, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"ger m<0", Routines<T>::ger(this->h, -1, 2, &one, x.get(), 1, y.get(), 1, a.get(), 2)},
      {"ger lda<m", Routines<T>::ger(this->h, 3, 2, &one, x.get(), 1, y.get(), 1, a.get(), 2)},
      {"ger incy 0", Routines<T>::ger(this->h, 2, 2, &one, x.get(), 1, y.get(), 0, a.get(), 2)},
      {"symv n<0", Routines<T>::symv(this->h, L, -1, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"symv lda<n", Routines<T>::symv(this->h, L, 3, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1)},
      {"symv uplo", Routines<T>::symv(this->h, static_cast<cublasFillMode_t>(bad(2)), 2, &one, a.get(), 2, x.get(), 1,
                                      &one, y.get(), 1)},
      {"trmv lda<n", Routines<T>::trmv(this->h, L, N, U, 3, a.get(), 2, x.get(), 1)},
      {"trmv diag", Routines<T>::trmv(this->h, L, N, static_cast<cublasDiagType_t>(bad(2)), 2, a.get(), 2, x.get(), 1)},
      {"trsv n<0", Routines<T>::trsv(this->h, L, N, U, -1, a.get(), 2, x.get(), 1)},
      {"trsv incx 0", Routines<T>::trsv(this->h, L, N, U, 2, a.get(), 2, x.get(), 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, CUBLAS_STATUS_INVALID_VALUE) << c.what;
  // None of the refused calls wrote to y.
  EXPECT_EQ(y.download(), std::vector<T>(8, T(0)));

  EXPECT_EQ(Routines<T>::gemv(nullptr, N, 2, 2, &one, a.get(), 2, x.get(), 1, &one, y.get(), 1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(Routines<T>::trsv(nullptr, L, N, U, 2, a.get(), 2, x.get(), 1), CUBLAS_STATUS_NOT_INITIALIZED);
  // Empty products succeed and touch nothing.
  EXPECT_EQ(Routines<T>::gemv(this->h, N, 0, 3, &one, a.get(), 1, x.get(), 1, &one, y.get(), 1), CUBLAS_STATUS_SUCCESS);
  // n = 0 succeeds without writing x.
  EXPECT_EQ(Routines<T>::trsv(this->h, L, N, U, 0, a.get(), 1, x.get(), 1), CUBLAS_STATUS_SUCCESS);
  // x is still all ones: the refused trmv and trsv calls and the empty solve left it alone.
  EXPECT_EQ(x.download(), std::vector<T>(8, T(1)));
}

}  // namespace
