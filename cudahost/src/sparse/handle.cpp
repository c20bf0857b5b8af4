// Handle lifetime and status texts.
#include <cudahost/api_scope.h>

#include <new>

#include "sparse_impl.h"

extern "C" {

// The context holds no state; the products only require the handle to be non-null.
cusparseStatus_t cusparseCreate(cusparseHandle_t* handle) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *handle = new (std::nothrow) cusparseContext();
  return *handle ? CUSPARSE_STATUS_SUCCESS : CUSPARSE_STATUS_ALLOC_FAILED;
}

cusparseStatus_t cusparseDestroy(cusparseHandle_t handle) {
  cudahost::ApiScope scope;
  // A null handle yields NOT_INITIALIZED, matching how the products treat it.
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUSPARSE_STATUS_SUCCESS;
}

// Returns static strings, which the caller must not free; any code outside the listed cases,
// including integers cast to the enum, maps to "unknown error".
const char* cusparseGetErrorString(cusparseStatus_t status) {
  cudahost::ApiScope scope;
  switch (status) {
    case CUSPARSE_STATUS_SUCCESS:
      return "success";
    case CUSPARSE_STATUS_NOT_INITIALIZED:
      return "initialization error";
    case CUSPARSE_STATUS_ALLOC_FAILED:
      return "out of memory";
    case CUSPARSE_STATUS_INVALID_VALUE:
      return "invalid value";
    case CUSPARSE_STATUS_ARCH_MISMATCH:
      return "architecture mismatch";
    case CUSPARSE_STATUS_MAPPING_ERROR:
      return "memory mapping error";
    case CUSPARSE_STATUS_EXECUTION_FAILED:
      return "execution failed";
    case CUSPARSE_STATUS_INTERNAL_ERROR:
      return "internal error";
    case CUSPARSE_STATUS_MATRIX_TYPE_NOT_SUPPORTED:
      return "matrix type not supported";
    case CUSPARSE_STATUS_ZERO_PIVOT:
      return "zero pivot";
    case CUSPARSE_STATUS_NOT_SUPPORTED:
      return "operation not supported";
    case CUSPARSE_STATUS_INSUFFICIENT_RESOURCES:
      return "insufficient resources";
  }
  return "unknown error";
}

}  // extern "C"
