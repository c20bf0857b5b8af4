// Matrix-vector routines onto CBLAS after the argument checks. The general
// product and the rank-1 update split into panels when large; the others
// run on one thread.

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

// Hands the product y = alpha op(A) x + beta y to gemvChecked after the checks, on the calling
// thread. The order of the checks decides the status: a null handle or a scope that is not ready
// gives CUBLAS_STATUS_NOT_INITIALIZED before any argument is looked at.
template <class T>
cublasStatus_t gemv(cublasHandle_t h, cublasOperation_t trans, int m, int n, const T* alpha, const T* A, int lda,
                    const T* x, int incx, const T* beta, T* y, int incy) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // lda is compared with m, the rows of A as stored, whatever trans says: op(A) only changes how
  // the stored m by n matrix is read.
  if (!validOp(trans) || m < 0 || n < 0 || ldTooSmall(lda, m) || incx == 0 || incy == 0 || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // An empty product succeeds here, before workBuffers, so it takes no lane and can never fail
  // with CUBLAS_STATUS_ALLOC_FAILED.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // False only when there is no lane at all; no OpenBLAS call is made then.
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  gemvChecked(toCblas(trans), m, n, *alpha, A, lda, x, incx, *beta, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

// Rank-1 update A += alpha x y^T, split into column panels of A, each panel updating its own
// columns and reading all of x. beta is not part of this routine, so only alpha is checked for
// null.
template <class T>
cublasStatus_t ger(cublasHandle_t h, int m, int n, const T* alpha, const T* x, int incx, const T* y, int incy, T* A,
                   int lda) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (m < 0 || n < 0 || incx == 0 || incy == 0 || ldTooSmall(lda, m) || alpha == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  // Work is m*n multiply-adds with align 1 and one panel per thread. For m = n = 1024, 1048576 /
  // 65536 gives 16 panels, capped at kMostPanels, so 8 panels of 128 columns each. Each panel
  // starts at column j0 of A and at element j0 of y. With incy = -1 and n = 10, panel [2, 5)
  // starts at y + 5, and CBLAS reads y[7], y[6], y[5], the elements 2 to 4 of the backward vector.
  forPanels(n, double(m) * n, kVectorPanelWork, 1, 1, [&](int64_t j0, int64_t j1) {
    Cblas<T>::ger(m, int(j1 - j0), *alpha, x, incx, vectorPart(y, incy, n, j0, j1), incy, A + j0 * lda, lda);
  });
  return CUBLAS_STATUS_SUCCESS;
}

// Symmetric product on one thread: the whole call is a single OpenBLAS call.
template <class T>
cublasStatus_t symv(cublasHandle_t h, cublasFillMode_t uplo, int n, const T* alpha, const T* A, int lda, const T* x,
                    int incx, const T* beta, T* y, int incy) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validFill(uplo) || n < 0 || ldTooSmall(lda, n) || incx == 0 || incy == 0 || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  // Held for the duration of the one OpenBLAS call below, so the call runs within the lanes that
  // workBuffers made sure exist.
  WorkLane lane;
  Cblas<T>::symv(toCblas(uplo), n, *alpha, A, lda, x, incx, *beta, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

// Shared checks of the triangular matrix-vector routines.
inline cublasStatus_t checkTriangular(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans,
                                      cublasDiagType_t diag, int n, int lda, int incx) {
  // Takes no BlasScope. trmv and trsv check scope.ready() first and only then call this, so a
  // scope that is not ready is reported ahead of any bad argument. SUCCESS here means only that
  // every argument passed.
  if (h == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validFill(uplo) || !validOp(trans) || !validDiag(diag) || n < 0 || ldTooSmall(lda, n) || incx == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// x := op(A) x in place on one thread. There is no alpha, so no pointer besides A and x is
// checked.
template <class T>
cublasStatus_t trmv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                    const T* A, int lda, T* x, int incx) {
  BlasScope scope;
  if (!scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const cublasStatus_t s = checkTriangular(h, uplo, trans, diag, n, lda, incx);
  if (s != CUBLAS_STATUS_SUCCESS) return s;
  // n = 0 succeeds without a lane, after the argument checks have passed.
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  WorkLane lane;
  Cblas<T>::trmv(toCblas(uplo), toCblas(trans), toCblas(diag), n, A, lda, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

// Solves op(A) x = b in place, overwriting x, on one thread. A singular triangle is not detected
// here.
template <class T>
cublasStatus_t trsv(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
                    const T* A, int lda, T* x, int incx) {
  BlasScope scope;
  if (!scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const cublasStatus_t s = checkTriangular(h, uplo, trans, diag, n, lda, incx);
  if (s != CUBLAS_STATUS_SUCCESS) return s;
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  WorkLane lane;
  Cblas<T>::trsv(toCblas(uplo), toCblas(trans), toCblas(diag), n, A, lda, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

using namespace cudahost::blas;

extern "C" {

// The C entry points carry the cuBLAS names; each forwards to the template for float or double,
// and the status comes only from that template.
cublasStatus_t cublasSgemv_v2(cublasHandle_t h, cublasOperation_t trans, int m, int n, const float* alpha,
                              const float* A, int lda, const float* x, int incx, const float* beta, float* y,
                              int incy) {
  return gemv(h, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t cublasDgemv_v2(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha,
                              const double* A, int lda, const double* x, int incx, const double* beta, double* y,
                              int incy) {
  return gemv(h, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t cublasSger_v2(cublasHandle_t h, int m, int n, const float* alpha, const float* x, int incx,
                             const float* y, int incy, float* A, int lda) {
  return ger(h, m, n, alpha, x, incx, y, incy, A, lda);
}
cublasStatus_t cublasDger_v2(cublasHandle_t h, int m, int n, const double* alpha, const double* x, int incx,
                             const double* y, int incy, double* A, int lda) {
  return ger(h, m, n, alpha, x, incx, y, incy, A, lda);
}
cublasStatus_t cublasSsymv_v2(cublasHandle_t h, cublasFillMode_t uplo, int n, const float* alpha, const float* A,
                              int lda, const float* x, int incx, const float* beta, float* y, int incy) {
  return symv(h, uplo, n, alpha, A, lda, x, incx, beta, y, incy);
}
cublasStatus_t cublasDsymv_v2(cublasHandle_t h, cublasFillMode_t uplo, int n, const double* alpha, const double* A,
                              int lda, const double* x, int incx, const double* beta, double* y, int incy) {
  return symv(h, uplo, n, alpha, A, lda, x, incx, beta, y, incy);
}
// The triangular entry points pass uplo, trans and diag through unchanged; checkTriangular
// validates them.
cublasStatus_t cublasStrmv_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag,
                              int n, const float* A, int lda, float* x, int incx) {
  return trmv(h, uplo, trans, diag, n, A, lda, x, incx);
}
cublasStatus_t cublasDtrmv_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag,
                              int n, const double* A, int lda, double* x, int incx) {
  return trmv(h, uplo, trans, diag, n, A, lda, x, incx);
}
cublasStatus_t cublasStrsv_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag,
                              int n, const float* A, int lda, float* x, int incx) {
  return trsv(h, uplo, trans, diag, n, A, lda, x, incx);
}
cublasStatus_t cublasDtrsv_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag,
                              int n, const double* A, int lda, double* x, int incx) {
  return trsv(h, uplo, trans, diag, n, A, lda, x, incx);
}

}  // extern "C"
