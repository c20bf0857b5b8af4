// y = alpha op(A) x + beta y for a CSR matrix A and dense vectors x and y.
// The transposed products first transpose A into the caller's work buffer.
#include <cudahost/api_scope.h>

#include "csr_kernels.h"

namespace cudahost {
namespace sparse {
namespace {

// The vector counterpart of the SpMM check: x must match op(A)'s column count and y its row count.
// For example, a 4 x 6 A transposed needs x of size 4 and y of size 6.
cusparseStatus_t checkSpMV(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                           cusparseConstSpMatDescr_t a, cusparseConstDnVecDescr_t x, const void* beta,
                           cusparseConstDnVecDescr_t y, cudaDataType computeType, cusparseSpMVAlg_t alg) {
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (!validOp(opA) || alg != CUSPARSE_SPMV_ALG_DEFAULT || alpha == nullptr || beta == nullptr || a == nullptr ||
      x == nullptr || y == nullptr) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  const bool t = transposes(opA);
  if (x->size != (t ? a->rows : a->cols) || y->size != (t ? a->cols : a->rows)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // Every operand must carry computeType itself; no mixed precision is accepted.
  if (!supportedValueType(computeType) || a->valueType != computeType || x->valueType != computeType ||
      y->valueType != computeType) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  return CUSPARSE_STATUS_SUCCESS;
}

// transposeInto builds A^T in the buffer by a counting sort, so the row-oriented csrTimesVector
// serves both operations. Each row of A^T lists A's rows in ascending order, which fixes the order
// of every sum.
template <class T>
void spmv(cusparseOperation_t opA, const void* alpha, const cusparseSpMatDescr& a, const cusparseDnVecDescr& x,
          const void* beta, cusparseDnVecDescr& y, void* buffer) {
  const Csr<T> csr = csrOf<T>(a);
  const Csr<T> op = transposes(opA) ? transposeInto(csr, a.nnz, buffer) : csr;
  // With beta 0, y may hold uninitialised values, because blend then skips reading them.
  csrTimesVector(op, *static_cast<const T*>(alpha), static_cast<const T*>(x.values), *static_cast<const T*>(beta),
                 static_cast<T*>(y.values));
}

}  // namespace
}  // namespace sparse
}  // namespace cudahost

using namespace cudahost::sparse;

extern "C" {

cusparseStatus_t cusparseSpMV_bufferSize(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                                         cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX,
                                         const void* beta, cusparseDnVecDescr_t vecY, cudaDataType computeType,
                                         cusparseSpMVAlg_t alg, size_t* bufferSize) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkSpMV(handle, opA, alpha, matA, vecX, beta, vecY, computeType, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  if (bufferSize == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *bufferSize = transposes(opA) ? transposeBytes(*matA) : 0;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseSpMV(cusparseHandle_t handle, cusparseOperation_t opA, const void* alpha,
                              cusparseConstSpMatDescr_t matA, cusparseConstDnVecDescr_t vecX, const void* beta,
                              cusparseDnVecDescr_t vecY, cudaDataType computeType, cusparseSpMVAlg_t alg,
                              void* externalBuffer) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkSpMV(handle, opA, alpha, matA, vecX, beta, vecY, computeType, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  // The buffer is checked only when a transpose will be written into it.
  if (transposes(opA) && externalBuffer == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  // Both vectors and A share computeType, so the float or double choice follows from it alone.
  if (computeType == CUDA_R_32F) {
    spmv<float>(opA, alpha, *matA, *vecX, beta, *vecY, externalBuffer);
  } else {
    spmv<double>(opA, alpha, *matA, *vecX, beta, *vecY, externalBuffer);
  }
  return CUSPARSE_STATUS_SUCCESS;
}

}  // extern "C"
