// Symmetric and triangular matrix-matrix routines onto CBLAS after the
// argument checks, split into independent panels when large.

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

template <class T>
cublasStatus_t symm(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, const T* alpha,
                    const T* A, int lda, const T* B, int ldb, const T* beta, T* C, int ldc) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validSide(side) || !validFill(uplo) || m < 0 || n < 0 || ldTooSmall(lda, side == CUBLAS_SIDE_LEFT ? m : n) ||
      ldTooSmall(ldb, m) || ldTooSmall(ldc, m) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  const CBLAS_SIDE s = toCblas(side);
  const CBLAS_UPLO u = toCblas(uplo);
  // With A on the left the product splits into column panels of B and C,
  // with A on the right into row panels; every panel reads all of A.
  if (s == CblasLeft) {
    forPanels(n, double(m) * m * n, kMatrixPanelWork, kPanelAlign, 1, [&](int64_t j0, int64_t j1) {
      Cblas<T>::symm(s, u, m, int(j1 - j0), *alpha, A, lda, B + j0 * ldb, ldb, *beta, C + j0 * ldc, ldc);
    });
  } else {
    forPanels(m, double(m) * n * n, kMatrixPanelWork, kPanelAlign, 1, [&](int64_t i0, int64_t i1) {
      Cblas<T>::symm(s, u, int(i1 - i0), n, *alpha, A, lda, B + i0, ldb, *beta, C + i0, ldc);
    });
  }
  return CUBLAS_STATUS_SUCCESS;
}

// C = alpha op(A) op(A)^T + beta C on one triangle of C, in column panels:
// each panel is a small rank-k update of its diagonal block plus a general
// product for its part off the diagonal (above it for the upper triangle,
// below for the lower). The panels' work differs, so there are several per
// thread.
template <class T>
void syrkPanels(CBLAS_UPLO u, CBLAS_TRANSPOSE t, int n, int k, T alpha, const T* A, int lda, T beta, T* C, int ldc) {
  const bool plain = t == CblasNoTrans;
  // Row r of op(A).
  const auto row = [&](int64_t r) { return plain ? A + r : A + r * lda; };
  const CBLAS_TRANSPOSE first = plain ? CblasNoTrans : CblasTrans;
  const CBLAS_TRANSPOSE second = plain ? CblasTrans : CblasNoTrans;
  const double work = double(n) * n * k / 2;
  forPanels(n, work, kMatrixPanelWork, kPanelAlign, 4, [&](int64_t j0, int64_t j1) {
    const int cols = int(j1 - j0);
    Cblas<T>::syrk(u, t, cols, k, alpha, row(j0), lda, beta, C + j0 + j0 * ldc, ldc);
    const int64_t r0 = u == CblasUpper ? 0 : j1;
    const int rows = int(u == CblasUpper ? j0 : n - j1);
    if (rows > 0) {
      Cblas<T>::gemm(first, second, rows, cols, k, alpha, row(r0), lda, row(j0), lda, beta, C + r0 + j0 * ldc, ldc);
    }
  });
}

template <class T>
cublasStatus_t syrk(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k, const T* alpha,
                    const T* A, int lda, const T* beta, T* C, int ldc) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validFill(uplo) || !validOp(trans) || n < 0 || k < 0 || ldTooSmall(lda, trans == CUBLAS_OP_N ? n : k) ||
      ldTooSmall(ldc, n) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  syrkPanels(toCblas(uplo), toCblas(trans), n, k, *alpha, A, lda, *beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t trsm(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
                    cublasDiagType_t diag, int m, int n, const T* alpha, const T* A, int lda, T* B, int ldb) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validSide(side) || !validFill(uplo) || !validOp(trans) || !validDiag(diag) || m < 0 || n < 0 ||
      ldTooSmall(lda, side == CUBLAS_SIDE_LEFT ? m : n) || ldTooSmall(ldb, m) || alpha == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  const CBLAS_SIDE s = toCblas(side);
  const CBLAS_UPLO u = toCblas(uplo);
  const CBLAS_TRANSPOSE t = toCblas(trans);
  const CBLAS_DIAG d = toCblas(diag);
  // Each column of B is solved on its own when A is on the left, each row
  // when it is on the right. Several panels per thread: a solve is slow work
  // for its size, and with one panel each a thread that starts late or runs
  // on a busy core held up the whole call (solves on many panels took a
  // third longer).
  if (s == CblasLeft) {
    forPanels(n, double(m) * m * n / 2, kMatrixPanelWork, kPanelAlign, 4, [&](int64_t j0, int64_t j1) {
      Cblas<T>::trsm(s, u, t, d, m, int(j1 - j0), *alpha, A, lda, B + j0 * ldb, ldb);
    });
  } else {
    forPanels(m, double(m) * n * n / 2, kMatrixPanelWork, kPanelAlign, 4, [&](int64_t i0, int64_t i1) {
      Cblas<T>::trsm(s, u, t, d, int(i1 - i0), n, *alpha, A, lda, B + i0, ldb);
    });
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

using namespace cudahost::blas;

extern "C" {

cublasStatus_t cublasSsymm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  return symm(h, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasDsymm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, int m, int n,
                              const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  return symm(h, side, uplo, m, n, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasSsyrk_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const float* alpha, const float* A, int lda, const float* beta, float* C, int ldc) {
  return syrk(h, uplo, trans, n, k, alpha, A, lda, beta, C, ldc);
}
cublasStatus_t cublasDsyrk_v2(cublasHandle_t h, cublasFillMode_t uplo, cublasOperation_t trans, int n, int k,
                              const double* alpha, const double* A, int lda, const double* beta, double* C, int ldc) {
  return syrk(h, uplo, trans, n, k, alpha, A, lda, beta, C, ldc);
}
cublasStatus_t cublasStrsm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
                              cublasDiagType_t diag, int m, int n, const float* alpha, const float* A, int lda,
                              float* B, int ldb) {
  return trsm(h, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
}
cublasStatus_t cublasDtrsm_v2(cublasHandle_t h, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
                              cublasDiagType_t diag, int m, int n, const double* alpha, const double* A, int lda,
                              double* B, int ldb) {
  return trsm(h, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
}

}  // extern "C"
