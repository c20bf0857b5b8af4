// Sparse-to-dense expansion of a CSR matrix and scattering of a sparse
// vector into a dense one.
#include <cudahost/api_scope.h>

#include <algorithm>

#include "sparse_impl.h"

namespace cudahost {
namespace sparse {
namespace {

// Both entry points call this check. A null handle reports NOT_INITIALIZED. Missing descriptors,
// another algorithm or unequal shapes report INVALID_VALUE. Differing value types report
// NOT_SUPPORTED.
cusparseStatus_t checkToDense(cusparseHandle_t handle, cusparseConstSpMatDescr_t a, cusparseConstDnMatDescr_t d,
                              cusparseSparseToDenseAlg_t alg) {
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (a == nullptr || d == nullptr || alg != CUSPARSE_SPARSETODENSE_ALG_DEFAULT || d->rows != a->rows ||
      d->cols != a->cols) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (a->valueType != d->valueType) return CUSPARSE_STATUS_NOT_SUPPORTED;
  return CUSPARSE_STATUS_SUCCESS;
}

template <class T>
void toDense(const cusparseSpMatDescr& a, cusparseDnMatDescr& d) {
  const Csr<T> csr = csrOf<T>(a);
  T* out = static_cast<T*>(d.values);
  // Zeroes only the first rows entries of each column, so the padding between rows and ld keeps
  // its old contents.
  for (int64_t j = 0; j < d.cols; ++j) std::fill(out + j * d.ld, out + j * d.ld + d.rows, T(0));
  for (int64_t r = 0; r < csr.rows; ++r) {
    for (int p = csr.offsets[r]; p < csr.offsets[r + 1]; ++p) {
      // Puts each stored entry in its column-major place; for example, row 2, column 3 with ld 5
      // lands at out[17]. A column repeated within a row keeps the later value.
      out[r + csr.colInd[p] * d.ld] = csr.values[p];
    }
  }
}

template <class T>
void scatter(const cusparseSpVecDescr& x, cusparseDnVecDescr& y) {
  const T* values = static_cast<const T*>(x.values);
  T* out = static_cast<T*>(y.values);
  // Only the listed positions of y change; a repeated index keeps the last value written.
  for (int64_t i = 0; i < x.nnz; ++i) out[x.indices[i]] = values[i];
}

}  // namespace
}  // namespace sparse
}  // namespace cudahost

using namespace cudahost::sparse;

extern "C" {

cusparseStatus_t cusparseSparseToDense_bufferSize(cusparseHandle_t handle, cusparseConstSpMatDescr_t matA,
                                                  cusparseDnMatDescr_t matB, cusparseSparseToDenseAlg_t alg,
                                                  size_t* bufferSize) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkToDense(handle, matA, matB, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  if (bufferSize == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *bufferSize = 0;
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseSparseToDense(cusparseHandle_t handle, cusparseConstSpMatDescr_t matA,
                                       cusparseDnMatDescr_t matB, cusparseSparseToDenseAlg_t alg,
                                       void* /*externalBuffer*/) {
  cudahost::ApiScope scope;
  const cusparseStatus_t s = checkToDense(handle, matA, matB, alg);
  if (s != CUSPARSE_STATUS_SUCCESS) return s;
  // Descriptors accept only float or double, and the check made the types equal, so anything other
  // than CUDA_R_32F is double.
  if (matA->valueType == CUDA_R_32F) {
    toDense<float>(*matA, *matB);
  } else {
    toDense<double>(*matA, *matB);
  }
  return CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseScatter(cusparseHandle_t handle, cusparseConstSpVecDescr_t vecX, cusparseDnVecDescr_t vecY) {
  cudahost::ApiScope scope;
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  if (vecX == nullptr || vecY == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  // Values are copied as stored, with no conversion, so x and y must share one type.
  if (vecX->valueType != vecY->valueType) return CUSPARSE_STATUS_NOT_SUPPORTED;
  if (vecX->valueType == CUDA_R_32F) {
    scatter<float>(*vecX, *vecY);
  } else {
    scatter<double>(*vecX, *vecY);
  }
  return CUSPARSE_STATUS_SUCCESS;
}

}  // extern "C"
