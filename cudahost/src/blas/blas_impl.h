// Shared pieces of the dense BLAS layer: the handle, the argument checks
// that every routine makes before touching memory, the element-type
// dispatch onto the CBLAS routines and the general product.
#pragma once

#include "openblas.h"
#include <cublas_v2.h>

#include <algorithm>
#include <cstdint>

#include "blas_scope.h"
#include "panels.h"

// The object behind a cublasHandle_t. Its only state is the math mode. The products and vector
// routines only test the handle for null; they never read the mode.
struct cublasContext {
  cublasMath_t mathMode = CUBLAS_DEFAULT_MATH;
};

namespace cudahost {
namespace blas {

// Only the three named operations pass; any other integer cast into the enum is rejected. Callers
// then return INVALID_VALUE before any memory is read.
inline bool validOp(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; }
inline bool validFill(cublasFillMode_t uplo) {
  return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
}
inline bool validDiag(cublasDiagType_t diag) { return diag == CUBLAS_DIAG_NON_UNIT || diag == CUBLAS_DIAG_UNIT; }
inline bool validSide(cublasSideMode_t side) { return side == CUBLAS_SIDE_LEFT || side == CUBLAS_SIDE_RIGHT; }
// A leading dimension must cover at least one element, even for empty matrices.
inline bool ldTooSmall(int ld, int rows) { return ld < std::max(1, rows); }

// For real data the conjugate transpose is the transpose.
inline CBLAS_TRANSPOSE toCblas(cublasOperation_t op) { return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans; }
// Anything other than UPPER maps to lower, and the other overloads likewise pick a default. The
// valid* checks must therefore run first, or an unchecked value would pass silently as the
// default.
inline CBLAS_UPLO toCblas(cublasFillMode_t uplo) { return uplo == CUBLAS_FILL_MODE_UPPER ? CblasUpper : CblasLower; }
inline CBLAS_DIAG toCblas(cublasDiagType_t diag) { return diag == CUBLAS_DIAG_UNIT ? CblasUnit : CblasNonUnit; }
inline CBLAS_SIDE toCblas(cublasSideMode_t side) { return side == CUBLAS_SIDE_RIGHT ? CblasRight : CblasLeft; }

// The shared checks of a general product C = alpha op(A) op(B) + beta C.
inline cublasStatus_t checkGemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                                const void* alpha, int lda, int ldb, const void* beta, int ldc) {
  // The sizes are checked before the leading dimensions, because the rows of each stored operand
  // depend on its operation. With transa = N, m = 3, k = 5, A is stored 3 x 5 and lda must be at
  // least 3. With transa = T, A is stored 5 x 3 and lda must be at least 5. With m = 0, lda still
  // must be at least 1.
  if (!validOp(transa) || !validOp(transb) || m < 0 || n < 0 || k < 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (ldTooSmall(lda, transa == CUBLAS_OP_N ? m : k) || ldTooSmall(ldb, transb == CUBLAS_OP_N ? k : n) ||
      ldTooSmall(ldc, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // The scalars are dereferenced later by value, so both must be non-null even when the product
  // turns out to be empty.
  if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // Success means only that the arguments agree with each other. An empty C is returned early by
  // each caller, not here.
  return CUBLAS_STATUS_SUCCESS;
}

// There is no general definition, only the float and double specializations. Dispatching any other
// element type fails at compile time.
template <class T>
struct Cblas;

// Each member forwards to the single-precision routine of the OpenBLAS table returned by
// openBlas(). The matrix routines fix CblasColMajor, so a leading dimension is the column pitch,
// as in cuBLAS.
template <>
struct Cblas<float> {
  // The CBLAS index routines return a 0-based position; the level-1 wrappers add 1.
  static CBLAS_INDEX iamax(int n, const float* x, int incx) { return openBlas().isamax(n, x, incx); }
  static CBLAS_INDEX iamin(int n, const float* x, int incx) { return openBlas().isamin(n, x, incx); }
  static float asum(int n, const float* x, int incx) { return openBlas().sasum(n, x, incx); }
  static float nrm2(int n, const float* x, int incx) { return openBlas().snrm2(n, x, incx); }
  static void scal(int n, float a, float* x, int incx) { openBlas().sscal(n, a, x, incx); }
  static float dot(int n, const float* x, int incx, const float* y, int incy) {
    return openBlas().sdot(n, x, incx, y, incy);
  }
  static void axpy(int n, float a, const float* x, int incx, float* y, int incy) {
    openBlas().saxpy(n, a, x, incx, y, incy);
  }
  static void copy(int n, const float* x, int incx, float* y, int incy) { openBlas().scopy(n, x, incx, y, incy); }
  static void gemv(CBLAS_TRANSPOSE t, int m, int n, float a, const float* A, int lda, const float* x, int incx, float b,
                   float* y, int incy) {
    openBlas().sgemv(CblasColMajor, t, m, n, a, A, lda, x, incx, b, y, incy);
  }
  static void ger(int m, int n, float a, const float* x, int incx, const float* y, int incy, float* A, int lda) {
    openBlas().sger(CblasColMajor, m, n, a, x, incx, y, incy, A, lda);
  }
  static void symv(CBLAS_UPLO u, int n, float a, const float* A, int lda, const float* x, int incx, float b, float* y,
                   int incy) {
    openBlas().ssymv(CblasColMajor, u, n, a, A, lda, x, incx, b, y, incy);
  }
  static void trmv(CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int n, const float* A, int lda, float* x, int incx) {
    openBlas().strmv(CblasColMajor, u, t, d, n, A, lda, x, incx);
  }
  static void trsv(CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int n, const float* A, int lda, float* x, int incx) {
    openBlas().strsv(CblasColMajor, u, t, d, n, A, lda, x, incx);
  }
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float a, const float* A, int lda,
                   const float* B, int ldb, float b, float* C, int ldc) {
    openBlas().sgemm(CblasColMajor, ta, tb, m, n, k, a, A, lda, B, ldb, b, C, ldc);
  }
  static void symm(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, float a, const float* A, int lda, const float* B, int ldb,
                   float b, float* C, int ldc) {
    openBlas().ssymm(CblasColMajor, s, u, m, n, a, A, lda, B, ldb, b, C, ldc);
  }
  static void syrk(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, float a, const float* A, int lda, float b, float* C,
                   int ldc) {
    openBlas().ssyrk(CblasColMajor, u, t, n, k, a, A, lda, b, C, ldc);
  }
  static void trsm(CBLAS_SIDE s, CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int m, int n, float a, const float* A,
                   int lda, float* B, int ldb) {
    openBlas().strsm(CblasColMajor, s, u, t, d, m, n, a, A, lda, B, ldb);
  }
};

// This is the same forwarding as for float, through the double-precision routines.
template <>
struct Cblas<double> {
  static CBLAS_INDEX iamax(int n, const double* x, int incx) { return openBlas().idamax(n, x, incx); }
  static CBLAS_INDEX iamin(int n, const double* x, int incx) { return openBlas().idamin(n, x, incx); }
  static double asum(int n, const double* x, int incx) { return openBlas().dasum(n, x, incx); }
  static double nrm2(int n, const double* x, int incx) { return openBlas().dnrm2(n, x, incx); }
  static void scal(int n, double a, double* x, int incx) { openBlas().dscal(n, a, x, incx); }
  static double dot(int n, const double* x, int incx, const double* y, int incy) {
    return openBlas().ddot(n, x, incx, y, incy);
  }
  static void axpy(int n, double a, const double* x, int incx, double* y, int incy) {
    openBlas().daxpy(n, a, x, incx, y, incy);
  }
  static void copy(int n, const double* x, int incx, double* y, int incy) { openBlas().dcopy(n, x, incx, y, incy); }
  static void gemv(CBLAS_TRANSPOSE t, int m, int n, double a, const double* A, int lda, const double* x, int incx,
                   double b, double* y, int incy) {
    openBlas().dgemv(CblasColMajor, t, m, n, a, A, lda, x, incx, b, y, incy);
  }
  static void ger(int m, int n, double a, const double* x, int incx, const double* y, int incy, double* A, int lda) {
    openBlas().dger(CblasColMajor, m, n, a, x, incx, y, incy, A, lda);
  }
  static void symv(CBLAS_UPLO u, int n, double a, const double* A, int lda, const double* x, int incx, double b,
                   double* y, int incy) {
    openBlas().dsymv(CblasColMajor, u, n, a, A, lda, x, incx, b, y, incy);
  }
  static void trmv(CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int n, const double* A, int lda, double* x,
                   int incx) {
    openBlas().dtrmv(CblasColMajor, u, t, d, n, A, lda, x, incx);
  }
  static void trsv(CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int n, const double* A, int lda, double* x,
                   int incx) {
    openBlas().dtrsv(CblasColMajor, u, t, d, n, A, lda, x, incx);
  }
  static void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double a, const double* A, int lda,
                   const double* B, int ldb, double b, double* C, int ldc) {
    openBlas().dgemm(CblasColMajor, ta, tb, m, n, k, a, A, lda, B, ldb, b, C, ldc);
  }
  static void symm(CBLAS_SIDE s, CBLAS_UPLO u, int m, int n, double a, const double* A, int lda, const double* B,
                   int ldb, double b, double* C, int ldc) {
    openBlas().dsymm(CblasColMajor, s, u, m, n, a, A, lda, B, ldb, b, C, ldc);
  }
  static void syrk(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, double a, const double* A, int lda, double b,
                   double* C, int ldc) {
    openBlas().dsyrk(CblasColMajor, u, t, n, k, a, A, lda, b, C, ldc);
  }
  static void trsm(CBLAS_SIDE s, CBLAS_UPLO u, CBLAS_TRANSPOSE t, CBLAS_DIAG d, int m, int n, double a, const double* A,
                   int lda, double* B, int ldb) {
    openBlas().dtrsm(CblasColMajor, s, u, t, d, m, n, a, A, lda, B, ldb);
  }
};

// The general product shared by gemm, the strided batch and the typed
// extension; arguments already checked. A large product is split along the
// longer side of C: column panels take columns of op(B), row panels rows of
// op(A).
// y = alpha op(A) x + beta y for the m x n matrix A, after the argument
// checks. Each panel owns a part of y: rows of A for A x, columns for A^T x.
template <class T>
void gemvChecked(CBLAS_TRANSPOSE t, int m, int n, T alpha, const T* A, int lda, const T* x, int incx, T beta, T* y,
                 int incy) {
  // The work is counted in double because m * n can exceed int: m = n = 50000 gives 2.5e9.
  const double work = double(m) * n;
  if (t == CblasNoTrans) {
    // For A x, each panel is rows i0..i1 of A. Those rows start at A + i0 with the same lda, and
    // the panel reads all of x, which has length n.
    forPanels(m, work, kVectorPanelWork, kPanelAlign, 1, [&](int64_t i0, int64_t i1) {
      Cblas<T>::gemv(t, int(i1 - i0), n, alpha, A + i0, lda, x, incx, beta, vectorPart(y, incy, m, i0, i1), incy);
    });
  } else {
    forPanels(n, work, kVectorPanelWork, 1, 1, [&](int64_t j0, int64_t j1) {
      // For A^T x, columns j0..j1 of A start at A + j0 * lda; with lda = 100 and j0 = 64 that is A
      // + 6400. Each panel yields y entries j0..j1 and reads all of x, which has length m.
      Cblas<T>::gemv(t, m, int(j1 - j0), alpha, A + j0 * lda, lda, x, incx, beta, vectorPart(y, incy, n, j0, j1), incy);
    });
  }
}

template <class T>
void gemmChecked(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, T alpha, const T* A, int lda,
                 const T* B, int ldb, T beta, T* C, int ldc) {
  // An empty C has nothing to write. With k = 0 and a non-empty C the code goes on, so C is still
  // scaled by beta.
  if (m == 0 || n == 0) return;
  const CBLAS_TRANSPOSE ta = toCblas(transa), tb = toCblas(transb);
  // One output column is a matrix-vector product: a one-column gemm would
  // pack the whole of A on every call. (With k = 0 gemv would not scale C.)
  if (n == 1 && k > 0) {
    // op(B) is one column of length k. If A is not transposed, it is stored m x k and gemv takes
    // (m, k). Otherwise it is stored k x m and gemv takes (k, m) with t, yielding m entries. An
    // untransposed B column is contiguous, so its stride is 1. A transposed B supplies a row of B,
    // stepping by ldb: with ldb = 8 it reads B[0], B[8], B[16].
    const bool plain = ta == CblasNoTrans;
    gemvChecked(ta, plain ? m : k, plain ? k : m, alpha, A, lda, B, tb == CblasNoTrans ? 1 : ldb, beta, C, 1);
    return;
  }
  // m * n * k often overflows int: 2000^3 is 8e9.
  const double work = double(m) * n * k;
  // The split follows the longer side of C, and a square C is split by columns.
  if (n >= m) {
    forPanels(n, work, kMatrixPanelWork, kPanelAlign, 1, [&](int64_t j0, int64_t j1) {
      // Columns j0..j1 of op(B) are columns of B, starting at B + j0 * ldb, or rows of a
      // transposed B, starting at B + j0. With ldb = 10 and j0 = 32 that is B + 320 or B + 32.
      // Each panel writes only C columns j0..j1.
      const T* b = tb == CblasNoTrans ? B + j0 * ldb : B + j0;
      Cblas<T>::gemm(ta, tb, m, int(j1 - j0), k, alpha, A, lda, b, ldb, beta, C + j0 * ldc, ldc);
    });
  } else {
    forPanels(m, work, kMatrixPanelWork, kPanelAlign, 1, [&](int64_t i0, int64_t i1) {
      // Rows i0..i1 of op(A) are rows of A, starting at A + i0, or columns of a transposed A,
      // starting at A + i0 * lda. Each panel writes only rows i0..i1 of C, using the full ldc.
      const T* a = ta == CblasNoTrans ? A + i0 : A + i0 * lda;
      Cblas<T>::gemm(ta, tb, int(i1 - i0), n, k, alpha, a, lda, B, ldb, beta, C + i0, ldc);
    });
  }
}

}  // namespace blas
}  // namespace cudahost
