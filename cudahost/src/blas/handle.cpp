// Handle lifetime, math mode and the host/device matrix copies.
#include <cudahost/api_scope.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "blas_impl.h"
#include "runtime/parallel_for.h"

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

// Copies of at least this many bytes are split over the worker pool: one
// thread does not draw as much from memory as several.
constexpr size_t kParallelCopyBytes = size_t(1) << 20;
constexpr size_t kCopyPieceBytes = size_t(256) << 10;

bool overlaps(const unsigned char* a, size_t aBytes, const unsigned char* b, size_t bBytes) {
  return a < b + bBytes && b < a + aBytes;
}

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
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  const size_t sp = static_cast<size_t>(lds) * elemSize;
  const size_t dp = static_cast<size_t>(ldd) * elemSize;
  const size_t total = column * cols;
  const size_t sExtent = sp * (cols - 1) + column, dExtent = dp * (cols - 1) + column;
  // Overlapping blocks keep the order of one memmove per column.
  if (total >= kParallelCopyBytes && cudahost::detail::parallelWidth() > 1 && !overlaps(s, sExtent, d, dExtent)) {
    if (lds == rows && ldd == rows) {
      cudahost::detail::parallelFor(int64_t(total), int64_t(kCopyPieceBytes), [&](int64_t first, int64_t last) {
        std::memcpy(d + first, s + first, size_t(last - first));
      });
    } else {
      const int64_t grain = int64_t(std::max<size_t>(1, kCopyPieceBytes / column));
      cudahost::detail::parallelFor(cols, grain, [&](int64_t first, int64_t last) {
        for (int64_t j = first; j < last; ++j) std::memcpy(d + j * dp, s + j * sp, column);
      });
    }
    return CUBLAS_STATUS_SUCCESS;
  }
  if (lds == rows && ldd == rows) {
    std::memmove(d, s, total);
    return CUBLAS_STATUS_SUCCESS;
  }
  for (int j = 0; j < cols; ++j) std::memmove(d + j * dp, s + j * sp, column);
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
