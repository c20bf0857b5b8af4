// Matrix products over every frame of a sequence: one strided-batched BLAS
// call multiplies a matrix with all frames at once (the frame stride is the
// batch stride, so the padding between frames is neither read nor written).
#pragma once

#include <cublas_v2.h>

#include "dnxnet/common/dnxstructs.h"
#include "inc/vexlas.h"

namespace dnxnet {

template <typename T>
class BatchGemmContext {
public:
  explicit BatchGemmContext(vexlas::BlasContext* blas) : blas(blas) {}
  virtual ~BatchGemmContext() {}

  // count products C_i = alpha op(A_i) op(B_i) + beta C_i, X_i = X + i * strideX.
  void strideGemm(cublasOperation_t opA, cublasOperation_t opB, int m, int n, int k, const T& alpha, const T* A,
                  int lda, unsigned long long strideA, const T* B, int ldb, unsigned long long strideB, const T& beta,
                  T* C, int ldc, unsigned long long strideC, int count) const;
  // Every frame t of A: C_t = alpha op(A_t) op(B) + beta C_t.
  void gemm(cublasOperation_t opA, cublasOperation_t opB, const T& alpha, const DSequence<T>& A,
            const vexlas::DenseMatrix<T>& B, const T& beta, const DSequence<T>& C, SCType sc) const;
  // Every frame t of B: C_t = alpha op(A) op(B_t) + beta C_t.
  void gemm(cublasOperation_t opA, cublasOperation_t opB, const T& alpha, const vexlas::DenseMatrix<T>& A,
            const DSequence<T>& B, const T& beta, const DSequence<T>& C, SCType sc) const;

  vexlas::BlasContext* blas;  // not owned
};

}  // namespace dnxnet
