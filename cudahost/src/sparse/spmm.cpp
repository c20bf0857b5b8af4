// C = alpha op(A) op(B) + beta C for a CSR matrix A and column-major dense
// B and C. The products with A transposed first transpose A into the
// caller's work buffer.
#include <cudahost/api_scope.h>

#include "csr_kernels.h"

namespace cudahost {
namespace sparse {
namespace {

// The size query and the product share this check, so both accept and reject the same calls. Null
// pointers, unknown operations or algorithm, or shapes that do not fit give INVALID_VALUE.
// Unsupported or mismatched types give NOT_SUPPORTED.
cusparseStatus_t checkSpMM(cusparseHandle_t handle, cusparseOperation_t opA, cusparseOperation_t opB, const void* alpha,
                           cusparseConstSpMatDescr_t a, cusparseConstDnMatDescr_t b, const void* beta,
                           cusparseConstDnMatDescr_t c, cudaDataType computeType, cusparseSpMMAlg_t alg) {
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (!validOp(opA) || !validOp(opB) || alg != CUSPARSE_SPMM_ALG_DEFAULT || alpha == nullptr || beta == nullptr ||
      a == nullptr || b == nullptr || c == nullptr) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // op(A) is m x k, op(B) k x n, C m x n.
  const int64_t m = transposes(opA) ? a->cols : a->rows;
  const int64_t k = transposes(opA) ? a->rows : a->cols;
  // n comes from C, and B's shape is checked against it. For example, a 3 x 5 A with opA
  // transposed gives m 5 and k 3; with opB plain, B must then be 3 x n.
  const int64_t n = c->cols;
  const int64_t bRows = transposes(opB) ? n : k;
  const int64_t bCols = transposes(opB) ? k : n;
  if (c->rows != m || b->rows != bRows || b->cols != bCols) return CUSPARSE_STATUS_INVALID_VALUE;
  if (!supportedValueType(computeType) || a->valueType != computeType || b->valueType != computeType ||
      c->valueType != computeType) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  return CUSPARSE_STATUS_SUCCESS;
}

// The transposed A lives in buffer at the offsets transposeLayout gives, so buffer must hold at
// least transposeBytes(a) bytes.
template <class T>
void spmm(cusparseOperation_t opA, cusparseOperation_t opB, const void* alpha, const cusparseSpMatDescr& a,
          const cusparseDnMatDescr& b, const void* beta, cusparseDnMatDescr& c, void* buffer) {
  const Csr<T> csr = csrOf<T>(a);
  // Transposing once makes A^T a plain CSR matrix, so one kernel serves both cases. opB travels as
  // a flag because the kernel reads transposed B directly.
  const Csr<T> op = transposes(opA) ? transposeInto(csr, a.nnz, buffer) : csr;
  // alpha and beta are read from host memory as T; with beta 0, C's old contents are never read.
  csrTimesDense(op, c.cols, *static_cast<const T*>(alpha), static_cast<const T*>(b.values), b.ld, transposes(opB),
                *static_cast<const T*>(beta), static_cast<T*>(c.values), c.ld);
}

}  // namespace
}  // namespace sparse
}  // namespace cudahost

using namespace cudahost::sparse;

extern "C" {

cusparseStatus_t cusparseSpMM_bufferSize(cusparseHandle_t handle, cusparseOperation_t opA, cusparseOperation_t opB,
                                         const void* alpha, cusparseConstSpMatDescr_t matA,
                                         cusparseConstDnMatDescr_t matB, const void* beta, cusparseDnMatDescr_t matC,
                                         cudaDataType computeType, cusparseSpMMAlg_t alg, size_t* bufferSize) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkSpMM(handle, opA, opB, alpha, matA, matB, beta, matC, computeType, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  if (bufferSize == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *bufferSize = transposes(opA) ? transposeBytes(*matA) : 0;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseSpMM(cusparseHandle_t handle, cusparseOperation_t opA, cusparseOperation_t opB,
                              const void* alpha, cusparseConstSpMatDescr_t matA, cusparseConstDnMatDescr_t matB,
                              const void* beta, cusparseDnMatDescr_t matC, cudaDataType computeType,
                              cusparseSpMMAlg_t alg, void* externalBuffer) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkSpMM(handle, opA, opB, alpha, matA, matB, beta, matC, computeType, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  // A null buffer is accepted when opA is plain, since nothing is then written to it.
  if (transposes(opA) && externalBuffer == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  // checkSpMM has already confirmed that all three types equal computeType and that it is float or
  // double.
  if (computeType == CUDA_R_32F) {
    spmm<float>(opA, opB, alpha, *matA, *matB, beta, *matC, externalBuffer);
  } else {
    spmm<double>(opA, opB, alpha, *matA, *matB, beta, *matC, externalBuffer);
  }
  return CUSPARSE_STATUS_SUCCESS;
}

}  // extern "C"
