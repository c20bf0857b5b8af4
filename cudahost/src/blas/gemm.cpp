// General products: plain, strided-batched, and with typed operands.

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

template <class T>
cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                    const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C, int ldc) {
  // The scope is built before any check, so that OpenBLAS is loaded and held to one thread for the
  // whole call. A failed load reports NOT_INITIALIZED, the same as a null handle.
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const cublasStatus_t s = checkGemm(transa, transb, m, n, k, alpha, lda, ldb, beta, ldc);
  if (s != CUBLAS_STATUS_SUCCESS) return s;
  // An empty C returns before workBuffers() is called, so no buffers are needed. k = 0 with a
  // non-empty C continues, and gemmChecked scales C by beta.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // If workBuffers() reports failure, nothing is computed and ALLOC_FAILED is returned with C
  // untouched.
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  // alpha and beta are read once here and passed on by value.
  gemmChecked(transa, transb, m, n, k, *alpha, A, lda, B, ldb, *beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t gemmStridedBatched(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                                  int k, const T* alpha, const T* A, int lda, long long strideA, const T* B, int ldb,
                                  long long strideB, const T* beta, T* C, int ldc, long long strideC, int batchCount) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const cublasStatus_t s = checkGemm(transa, transb, m, n, k, alpha, lda, ldb, beta, ldc);
  if (s != CUBLAS_STATUS_SUCCESS) return s;
  // The batch count is checked only after the shared checks, so a bad size or operation is
  // reported first, and zero batches is a successful no-op.
  if (batchCount < 0) return CUBLAS_STATUS_INVALID_VALUE;
  if (m == 0 || n == 0 || batchCount == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  // Batches whose outputs overlap must run in order; so must few batches,
  // which are better split inside each product. Either way each product is
  // computed as gemmChecked computes it alone (inside the loop its panels
  // run one after another), so that the result does not depend on the path.
  const long long extentC = static_cast<long long>(ldc) * (n - 1) + m;
  // extentC counts the elements of one C from its first to its last. With ldc = 10, m = 8 and n =
  // 4 it is 10 * 3 + 8 = 38. A stride of 38 or -38 keeps the batches apart; a stride of 30
  // overlaps them and takes the ordered loop.
  const bool apart = strideC >= extentC || strideC <= -extentC;
  // Only at least panelWidth() disjoint batches are split across batches. Fewer batches take the
  // loop below, where each product is split inside itself.
  if (apart && batchCount >= panelWidth()) {
    const double work = double(m) * n * k * batchCount;
    forPanels(batchCount, work, kMatrixPanelWork, 1, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        // b is int64_t here and the strides are long long, so b * stride is computed in 64 bits.
        gemmChecked(transa, transb, m, n, k, *alpha, A + b * strideA, lda, B + b * strideB, ldb, *beta,
                    C + b * strideC, ldc);
      }
    });
    return CUBLAS_STATUS_SUCCESS;
  }
  // Batches run in index order, so where outputs overlap a later batch sees what an earlier one
  // wrote.
  for (int b = 0; b < batchCount; ++b) {
    gemmChecked(transa, transb, m, n, k, *alpha, A + b * strideA, lda, B + b * strideB, ldb, *beta, C + b * strideC,
                ldc);
  }
  return CUBLAS_STATUS_SUCCESS;
}

// The void pointers are read as T. The caller picks T from the compute type, and that type has
// already been matched against the operands' data type.
template <class T>
void gemmTyped(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, const void* alpha,
               const void* A, int lda, const void* B, int ldb, const void* beta, void* C, int ldc) {
  gemmChecked(transa, transb, m, n, k, *static_cast<const T*>(alpha), static_cast<const T*>(A), lda,
              static_cast<const T*>(B), ldb, *static_cast<const T*>(beta), static_cast<T*>(C), ldc);
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

using namespace cudahost::blas;

extern "C" {

// The float and double entry points share one template, and each differs only in its element type.
cublasStatus_t cublasSgemm_v2(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                              const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  return gemm(h, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
cublasStatus_t cublasDgemm_v2(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                              const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  return gemm(h, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m,
                                         int n, int k, const float* alpha, const float* A, int lda,
                                         long long int strideA, const float* B, int ldb, long long int strideB,
                                         const float* beta, float* C, int ldc, long long int strideC, int batchCount) {
  return gemmStridedBatched(h, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC,
                            batchCount);
}
cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m,
                                         int n, int k, const double* alpha, const double* A, int lda,
                                         long long int strideA, const double* B, int ldb, long long int strideB,
                                         const double* beta, double* C, int ldc, long long int strideC,
                                         int batchCount) {
  return gemmStridedBatched(h, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC,
                            batchCount);
}

// Every operand has the compute type's precision; the pedantic compute
// types compute exactly as the default ones here.
cublasStatus_t cublasGemmEx(cublasHandle_t h, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                            const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B,
                            cudaDataType Btype, int ldb, const void* beta, void* C, cudaDataType Ctype, int ldc,
                            cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  const cublasStatus_t s = checkGemm(transa, transb, m, n, k, alpha, lda, ldb, beta, ldc);
  if (s != CUBLAS_STATUS_SUCCESS) return s;
  // Only the default algorithm is accepted, with A, B and C all of one data type; any other mix is
  // NOT_SUPPORTED. This runs after checkGemm, so malformed sizes still report INVALID_VALUE first.
  if (algo != CUBLAS_GEMM_DEFAULT || Atype != Btype || Atype != Ctype) {
    return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  const bool single = computeType == CUBLAS_COMPUTE_32F || computeType == CUBLAS_COMPUTE_32F_PEDANTIC;
  const bool twice = computeType == CUBLAS_COMPUTE_64F || computeType == CUBLAS_COMPUTE_64F_PEDANTIC;
  // The data type must match the compute type's precision: CUBLAS_COMPUTE_32F with CUDA_R_64F
  // operands is NOT_SUPPORTED, as is any type other than these two real ones.
  if (!(single && Atype == CUDA_R_32F) && !(twice && Atype == CUDA_R_64F)) return CUBLAS_STATUS_NOT_SUPPORTED;
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  if (!workBuffers()) return CUBLAS_STATUS_ALLOC_FAILED;
  // Past the check above, single implies float data; otherwise twice holds and the data is double.
  if (single)
    gemmTyped<float>(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  else
    gemmTyped<double>(transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

}  // extern "C"
