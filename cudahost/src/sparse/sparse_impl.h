// Shared pieces of the sparse layer: what the descriptors hold and the
// checks common to the products.
#pragma once

#include <cusparse.h>

#include <cstdint>

struct cusparseContext {};

struct cusparseSpMatDescr {
  int64_t rows;
  int64_t cols;
  int64_t nnz;
  const int* rowOffsets;
  const int* colInd;
  void* values;
  cudaDataType valueType;
};

struct cusparseSpVecDescr {
  int64_t size;
  int64_t nnz;
  const int* indices;
  void* values;
  cudaDataType valueType;
};

struct cusparseDnVecDescr {
  int64_t size;
  void* values;
  cudaDataType valueType;
};

// Column-major: element (i, j) at values[i + j * ld].
struct cusparseDnMatDescr {
  int64_t rows;
  int64_t cols;
  int64_t ld;
  void* values;
  cudaDataType valueType;
};

namespace cudahost {
namespace sparse {

inline bool supportedValueType(cudaDataType t) { return t == CUDA_R_32F || t == CUDA_R_64F; }

inline bool validOp(cusparseOperation_t op) {
  return op == CUSPARSE_OPERATION_NON_TRANSPOSE || op == CUSPARSE_OPERATION_TRANSPOSE ||
         op == CUSPARSE_OPERATION_CONJUGATE_TRANSPOSE;
}

// For real values the conjugate transpose is the transpose.
inline bool transposes(cusparseOperation_t op) { return op != CUSPARSE_OPERATION_NON_TRANSPOSE; }

// A CSR matrix with typed values, as the kernels read it.
template <class T>
struct Csr {
  int64_t rows;
  int64_t cols;
  const int* offsets;
  const int* colInd;
  const T* values;
};

template <class T>
Csr<T> csrOf(const cusparseSpMatDescr& a) {
  return Csr<T>{a.rows, a.cols, a.rowOffsets, a.colInd, static_cast<const T*>(a.values)};
}

}  // namespace sparse
}  // namespace cudahost
