// Handle lifetime, math mode and the host/device matrix copies.
#include <cudahost/api_scope.h>

#include <new>

#include "blas_impl.h"
#include "runtime/runtime_internal.h"

extern "C" {

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *handle = new (std::nothrow) cublasContext();
  return *handle ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_ALLOC_FAILED;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->mathMode;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Any base mode, with or without the reduction flag; nothing else.
  const int flag = CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  const int base = static_cast<int>(mode) & ~flag;
  if (base < CUBLAS_DEFAULT_MATH || base > CUBLAS_TF32_TENSOR_OP_MATH) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  handle->mathMode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// A strided copy of a rows x cols block, column by column. A pitch shorter
// than a column cannot be copied, as with any 2-D memory copy.
cublasStatus_t copyMatrix(int rows, int cols, int elemSize, const void* src, int lds, void* dst, int ldd) {
  cudahost::ApiScope scope;
  if (rows < 0 || cols < 0 || elemSize <= 0 || lds <= 0 || ldd <= 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (rows == 0 || cols == 0) return CUBLAS_STATUS_SUCCESS;
  if (lds < rows || ldd < rows || src == nullptr || dst == nullptr) {
    return CUBLAS_STATUS_MAPPING_ERROR;
  }
  const size_t column = static_cast<size_t>(rows) * elemSize;
  cudahost::detail::copyRows(dst, static_cast<size_t>(ldd) * elemSize, src, static_cast<size_t>(lds) * elemSize, column,
                             static_cast<size_t>(cols));
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

cublasStatus_t cublasSetMatrix(int rows, int cols, int elemSize, const void* A, int lda, void* B, int ldb) {
  return copyMatrix(rows, cols, elemSize, A, lda, B, ldb);
}

cublasStatus_t cublasGetMatrix(int rows, int cols, int elemSize, const void* A, int lda, void* B, int ldb) {
  return copyMatrix(rows, cols, elemSize, A, lda, B, ldb);
}

}  // extern "C"
