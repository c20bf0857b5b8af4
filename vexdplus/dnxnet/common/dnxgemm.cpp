// Products of a matrix with every frame of a sequence.
#include "dnxnet/common/dnxgemm.h"

// File name passed with __LINE__ to the error checks of this file.
#define DNX_SRC_GEMM "vexdplus/dnxnet/common/dnxgemm.cpp"

namespace dnxnet {

template <typename T>
void BatchGemmContext<T>::strideGemm(cublasOperation_t opA, cublasOperation_t opB, int m, int n, int k, const T& alpha,
                                     const T* A, int lda, unsigned long long strideA, const T* B, int ldb,
                                     unsigned long long strideB, const T& beta, T* C, int ldc,
                                     unsigned long long strideC, int count) const {
  // blas is not owned, so a missing context or cuBLAS handle is checked on every call.
  if (blas == nullptr || blas->cublas() == nullptr) throw vex::RuntimeException("Uninitialized CuBlas runtime");
  // The single-precision cuBLAS call only accepts float data, which matches the float
  // instantiation. Strides go in as signed 64-bit, as that interface takes them.
  vexlas::safeBlasCall(cublasSgemmStridedBatched(blas->cublas(), opA, opB, m, n, k, &alpha, A, lda, (long long)strideA,
                                                 B, ldb, (long long)strideB, &beta, C, ldc, (long long)strideC, count),
                       DNX_SRC_GEMM, __LINE__);
}

template <typename T>
void BatchGemmContext<T>::gemm(cublasOperation_t opA, cublasOperation_t opB, const T& alpha, const DSequence<T>& A,
                               const vexlas::DenseMatrix<T>& B, const T& beta, const DSequence<T>& C, SCType sc) const {
  // Frames are column-major with leading dimension A.features, so k is A.batch untransposed and
  // A.features transposed.
  const int k = opA == CUBLAS_OP_N ? (int)A.batch : (int)A.features;
  // A one-frame sequence takes one plain GEMM on that frame's matrix view instead of a batched
  // call.
  if (A.frames == 1) {
    DSequencePart<T>(blas, C, sc)
        .gemm(opA, opB, k, alpha, A.frameData(sc), (int)A.features, B.data.data, (int)B.ld, beta);
    return;
  }
  // strideB 0 makes every product reuse the same B; m and n come from C's frame shape. Example: A
  // with 5 frames of stride 256 gives 5 products, A_i at A + 256 i, C_i at C + i * C.stride.
  strideGemm(opA, opB, (int)C.features, (int)C.batch, k, alpha, A.frameData(sc), (int)A.features, A.stride, B.data.data,
             (int)B.ld, 0, beta, C.frameData(sc), (int)C.features, C.stride, (int)A.frames);
}

template <typename T>
void BatchGemmContext<T>::gemm(cublasOperation_t opA, cublasOperation_t opB, const T& alpha,
                               const vexlas::DenseMatrix<T>& A, const DSequence<T>& B, const T& beta,
                               const DSequence<T>& C, SCType sc) const {
  const int k = opA == CUBLAS_OP_N ? (int)A.cols : (int)A.rows;
  if (B.frames == 1) {
    DSequencePart<T>(blas, C, sc)
        .gemm(opA, opB, k, alpha, A.data.data, (int)A.ld, B.frameData(sc), (int)B.features, beta);
    return;
  }
  // Mirror of the above: strideA 0 shares A, and B's frames advance by B.stride.
  strideGemm(opA, opB, (int)C.features, (int)C.batch, k, alpha, A.data.data, (int)A.ld, 0, B.frameData(sc),
             (int)B.features, B.stride, beta, C.frameData(sc), (int)C.features, C.stride, (int)B.frames);
}

template class BatchGemmContext<float>;

}  // namespace dnxnet
