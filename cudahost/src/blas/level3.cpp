// Symmetric and triangular matrix-matrix routines, straight onto CBLAS after
// the argument checks.
#include <cudahost/api_scope.h>

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

template <class T>
cublasStatus_t symm(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                    const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C,
                    int ldc) {
  ApiScope scope;
  if (h == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validSide(side) || !validFill(uplo) || m < 0 || n < 0 ||
      ldTooSmall(lda, side == CUBLAS_SIDE_LEFT ? m : n) || ldTooSmall(ldb, m) ||
      ldTooSmall(ldc, m) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m > 0 && n > 0) {
    Cblas<T>::symm(toCblas(side), toCblas(uplo), m, n, *alpha, A, lda, B, ldb, *beta, C, ldc);
  }
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t syrk(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, int n,
                    int k, const T* alpha, const T* A, int lda, const T* beta, T* C, int ldc) {
  ApiScope scope;
  if (h == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validFill(uplo) || !validOp(trans) || n < 0 || k < 0 ||
      ldTooSmall(lda, trans == CUBLAS_OP_N ? n : k) || ldTooSmall(ldc, n) || alpha == nullptr ||
      beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n > 0) Cblas<T>::syrk(toCblas(uplo), toCblas(trans), n, k, *alpha, A, lda, *beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t trsm(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo,
                    cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const T* alpha,
                    const T* A, int lda, T* B, int ldb) {
  ApiScope scope;
  if (h == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validSide(side) || !validFill(uplo) || !validOp(trans) || !validDiag(diag) || m < 0 ||
      n < 0 || ldTooSmall(lda, side == CUBLAS_SIDE_LEFT ? m : n) || ldTooSmall(ldb, m) ||
      alpha == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m > 0 && n > 0) {
    Cblas<T>::trsm(toCblas(side), toCblas(uplo), toCblas(trans), toCblas(diag), m, n, *alpha, A,
                   lda, B, ldb);
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

using namespace cudahost::blas;

extern "C" {

cublasStatus_t cublasSsymm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo,
                              int m, int n, const float* alpha, const float* A, int lda,
                              const float* B, int ldb, const float* beta, float* C, int ldc) {
  return symm(h, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasDsymm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo,
                              int m, int n, const double* alpha, const double* A, int lda,
                              const double* B, int ldb, const double* beta, double* C, int ldc) {
  return symm(h, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasSsyrk_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans,
                              int n, int k, const float* alpha, const float* A, int lda,
                              const float* beta, float* C, int ldc) {
  return syrk(h, uplo, trans, n, k, alpha, A, lda, beta, C, ldc);
}
cublasStatus_t cublasDsyrk_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans,
                              int n, int k, const double* alpha, const double* A, int lda,
                              const double* beta, double* C, int ldc) {
  return syrk(h, uplo, trans, n, k, alpha, A, lda, beta, C, ldc);
}
cublasStatus_t cublasStrsm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo,
                              cublasOperation_t trans, cublasDiagType_t diag, int m, int n,
                              const float* alpha, const float* A, int lda, float* B, int ldb) {
  return trsm(h, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
}
cublasStatus_t cublasDtrsm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo,
                              cublasOperation_t trans, cublasDiagType_t diag, int m, int n,
                              const double* alpha, const double* A, int lda, double* B,
                              int ldb) {
  return trsm(h, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
}

}  // extern "C"
