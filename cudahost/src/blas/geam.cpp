// C = alpha op(A) + beta op(B), with C allowed to be A or B itself when that
// operand is not transposed and shares C's leading dimension.
#include <cudahost/api_scope.h>

#include <algorithm>

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

// Element (i, j) of op(X) is X[i * rowStep + j * colStep].
template <class T>
struct OpView {
  const T* data;
  long long rowStep;
  long long colStep;
  OpView(const T* x, int ld, cublasOperation_t op)
      : data(x), rowStep(op == CUBLAS_OP_N ? 1 : ld), colStep(op == CUBLAS_OP_N ? ld : 1) {}
  T operator()(int i, int j) const { return data[i * rowStep + j * colStep]; }
};

// A zero scalar leaves its operand unread, so that it may hold anything.
// Square tiles keep a transposed operand's reads within a few cache lines.
template <class T, bool UseA, bool UseB>
void combine(int m, int n, T alpha, OpView<T> a, T beta, OpView<T> b, T* C, int ldc) {
  constexpr int kTile = 32;
  for (int j0 = 0; j0 < n; j0 += kTile) {
    const int j1 = std::min(n, j0 + kTile);
    for (int i0 = 0; i0 < m; i0 += kTile) {
      const int i1 = std::min(m, i0 + kTile);
      for (int j = j0; j < j1; ++j) {
        T* c = C + static_cast<long long>(j) * ldc;
        for (int i = i0; i < i1; ++i) {
          T v = T(0);
          if (UseA) v = alpha * a(i, j);
          if (UseB) v += beta * b(i, j);
          c[i] = v;
        }
      }
    }
  }
}

template <class T>
cublasStatus_t geam(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, const T* alpha,
                    const T* A, int lda, const T* beta, const T* B, int ldb, T* C, int ldc) {
  ApiScope scope;
  if (h == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!validOp(transa) || !validOp(transb) || m < 0 || n < 0 || ldTooSmall(lda, transa == CUBLAS_OP_N ? m : n) ||
      ldTooSmall(ldb, transb == CUBLAS_OP_N ? m : n) || ldTooSmall(ldc, m) || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if ((A == C && (transa != CUBLAS_OP_N || lda != ldc)) || (B == C && (transb != CUBLAS_OP_N || ldb != ldc))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  const OpView<T> a(A, lda, transa);
  const OpView<T> b(B, ldb, transb);
  const bool useA = *alpha != T(0);
  const bool useB = *beta != T(0);
  if (useA && useB) {
    combine<T, true, true>(m, n, *alpha, a, *beta, b, C, ldc);
  } else if (useA) {
    combine<T, true, false>(m, n, *alpha, a, *beta, b, C, ldc);
  } else if (useB) {
    combine<T, false, true>(m, n, *alpha, a, *beta, b, C, ldc);
  } else {
    combine<T, false, false>(m, n, *alpha, a, *beta, b, C, ldc);
  }
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

extern "C" {

cublasStatus_t cublasSgeam(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           const float* alpha, const float* A, int lda, const float* beta, const float* B, int ldb,
                           float* C, int ldc) {
  return cudahost::blas::geam(h, transa, transb, m, n, alpha, A, lda, beta, B, ldb, C, ldc);
}
cublasStatus_t cublasDgeam(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           const double* alpha, const double* A, int lda, const double* beta, const double* B, int ldb,
                           double* C, int ldc) {
  return cudahost::blas::geam(h, transa, transb, m, n, alpha, A, lda, beta, B, ldb, C, ldc);
}

}  // extern "C"
