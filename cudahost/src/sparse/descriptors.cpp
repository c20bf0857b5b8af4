// Creation and destruction of the matrix and vector descriptors. A
// descriptor records sizes and addresses only; it owns no data.
#include <cudahost/api_scope.h>

#include <new>

#include "sparse_impl.h"

using cudahost::sparse::supportedValueType;

namespace {

// Copies the filled-in descriptor to the heap and reports ALLOC_FAILED instead of throwing when
// memory runs out; *out is null in that case.
template <class D>
cusparseStatus_t make(D** out, const D& value) {
  *out = new (std::nothrow) D(value);
  return *out ? CUSPARSE_STATUS_SUCCESS : CUSPARSE_STATUS_ALLOC_FAILED;
}

// All four destroy calls share this. It frees only the descriptor and never the arrays it points
// to; a null descriptor does nothing and still reports success.
template <class D>
cusparseStatus_t release(const D* descr) {
  cudahost::ApiScope scope;
  delete descr;
  return CUSPARSE_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

cusparseStatus_t cusparseCreateCsr(cusparseSpMatDescr_t* spMatDescr, int64_t rows, int64_t cols, int64_t nnz,
                                   void* csrRowOffsets, void* csrColInd, void* csrValues,
                                   cusparseIndexType_t csrRowOffsetsType, cusparseIndexType_t csrColIndType,
                                   cusparseIndexBase_t idxBase, cudaDataType valueType) {
  cudahost::ApiScope scope;
  // Negative sizes are rejected before any pointer is examined.
  if (spMatDescr == nullptr || rows < 0 || cols < 0 || nnz < 0) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // A pointer may be null only when nothing would be read through it: offsets for zero rows, and
  // indices and values for zero entries.
  if ((rows > 0 && csrRowOffsets == nullptr) || (nnz > 0 && (csrColInd == nullptr || csrValues == nullptr))) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // Only zero-based 32-bit indices with float or double values are handled; anything else is
  // NOT_SUPPORTED rather than INVALID_VALUE.
  if (csrRowOffsetsType != CUSPARSE_INDEX_32I || csrColIndType != CUSPARSE_INDEX_32I ||
      idxBase != CUSPARSE_INDEX_BASE_ZERO || !supportedValueType(valueType)) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  // The arrays are recorded by address, not copied, so they must outlive the descriptor and every
  // product that uses it.
  return make(spMatDescr, cusparseSpMatDescr{rows, cols, nnz, static_cast<const int*>(csrRowOffsets),
                                             static_cast<const int*>(csrColInd), csrValues, valueType});
}

cusparseStatus_t cusparseDestroySpMat(cusparseConstSpMatDescr_t spMatDescr) { return release(spMatDescr); }

cusparseStatus_t cusparseCreateSpVec(cusparseSpVecDescr_t* spVecDescr, int64_t size, int64_t nnz, void* indices,
                                     void* values, cusparseIndexType_t idxType, cusparseIndexBase_t idxBase,
                                     cudaDataType valueType) {
  cudahost::ApiScope scope;
  // nnz may not exceed size; for example, size 4 with nnz 5 is invalid.
  if (spVecDescr == nullptr || size < 0 || nnz < 0 || nnz > size) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (nnz > 0 && (indices == nullptr || values == nullptr)) return CUSPARSE_STATUS_INVALID_VALUE;
  if (idxType != CUSPARSE_INDEX_32I || idxBase != CUSPARSE_INDEX_BASE_ZERO || !supportedValueType(valueType)) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  return make(spVecDescr, cusparseSpVecDescr{size, nnz, static_cast<const int*>(indices), values, valueType});
}

cusparseStatus_t cusparseDestroySpVec(cusparseConstSpVecDescr_t spVecDescr) { return release(spVecDescr); }

cusparseStatus_t cusparseCreateDnVec(cusparseDnVecDescr_t* dnVecDescr, int64_t size, void* values,
                                     cudaDataType valueType) {
  cudahost::ApiScope scope;
  // A zero-length vector may have no storage.
  if (dnVecDescr == nullptr || size < 0 || (size > 0 && values == nullptr)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (!supportedValueType(valueType)) return CUSPARSE_STATUS_NOT_SUPPORTED;
  return make(dnVecDescr, cusparseDnVecDescr{size, values, valueType});
}

cusparseStatus_t cusparseDestroyDnVec(cusparseConstDnVecDescr_t dnVecDescr) { return release(dnVecDescr); }

cusparseStatus_t cusparseCreateDnMat(cusparseDnMatDescr_t* dnMatDescr, int64_t rows, int64_t cols, int64_t ld,
                                     void* values, cudaDataType valueType, cusparseOrder_t order) {
  cudahost::ApiScope scope;
  if (dnMatDescr == nullptr || rows < 0 || cols < 0) return CUSPARSE_STATUS_INVALID_VALUE;
  // Row-major order is recognised but not handled; any other value is invalid.
  if (order != CUSPARSE_ORDER_COL) {
    return order == CUSPARSE_ORDER_ROW ? CUSPARSE_STATUS_NOT_SUPPORTED : CUSPARSE_STATUS_INVALID_VALUE;
  }
  // ld must be at least rows. values may be null when the matrix has no elements, for example 0 x
  // 7.
  if (ld < rows || (rows > 0 && cols > 0 && values == nullptr)) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  if (!supportedValueType(valueType)) return CUSPARSE_STATUS_NOT_SUPPORTED;
  return make(dnMatDescr, cusparseDnMatDescr{rows, cols, ld, values, valueType});
}

cusparseStatus_t cusparseDestroyDnMat(cusparseConstDnMatDescr_t dnMatDescr) { return release(dnMatDescr); }

}  // extern "C"
