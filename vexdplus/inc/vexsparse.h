// Compressed-sparse-row matrices of doubles in device memory (32-bit indices
// from 0) over the sparse library's generic API: the sparse context with the
// work buffers that all its matrices share, owners of the library's
// descriptors, and the CSR matrix with its products, conversion and row
// expansion.
#pragma once

#include <cusparse.h>
#include <library_types.h>

#include "inc/vexexcept.h"
#include "inc/vexlas.h"
#include "inc/vexvectors.h"

namespace vexlas {

// Raises RuntimeException "file(line): CUSPARSE runtime error - text\n" with
// the library's text for any status but success.
void safeSparseCall(cusparseStatus_t status, const char* file, int line);

// Destructors cannot raise: a failed release is reported on the console
// with the same text instead.
void reportSparseCall(cusparseStatus_t status, const char* file, int line);

template <typename T>
constexpr cudaDataType sparseValueType();
template <>
constexpr cudaDataType sparseValueType<double>() {
  return CUDA_R_64F;
}

// The cuSPARSE handle and three device work buffers that every matrix on the
// context shares. Instance double.
template <typename T>
class SparseContext : public LasContext {
public:
  // owned: the context destroys the handle when it is destroyed; otherwise it
  // borrows it. A null handle raises "Uninitialized CuSparse runtime".
  explicit SparseContext(cusparseHandle_t handle, bool owned = false);
  ~SparseContext() override;

  cusparseHandle_t cusparse() const { return static_cast<cusparseHandle_t>(handle); }

  // The byte work buffer holding at least size bytes; it only grows, and it
  // waits for the device before freeing storage a running call may still use.
  void* workspace(size_t size);

  vex::DeviceVector<unsigned char> bytes;  // work buffer of products and conversion
  vex::DeviceVector<T> values;             // one row's stored values, for the scatter
  vex::DeviceVector<int> indices;          // one row's column indexes, for the scatter
  bool owned;
};

// A new sparse context on the deliverable's cuSPARSE handle, bound by each
// deliverable like createBlasContext().
SparseContext<double>* createSparseContext();

// A new sparse context that owns a handle created for it.
SparseContext<double>* createOwnedSparseContext();

// Owner of a dense-vector descriptor over n device elements.
template <typename T>
class DnVec {
public:
  DnVec(T* values, unsigned long n) : descriptor(nullptr), data(values, n) {
    safeSparseCall(cusparseCreateDnVec(&descriptor, (int64_t)n, values, sparseValueType<T>()), VEX_SRC_VEXLAS_INC, 679);
  }
  virtual ~DnVec() {
    if (descriptor != nullptr) reportSparseCall(cusparseDestroyDnVec(descriptor), VEX_SRC_VEXLAS_INC, 684);
    descriptor = nullptr;
  }
  DnVec(const DnVec&) = delete;
  DnVec& operator=(const DnVec&) = delete;

  cusparseDnVecDescr_t descriptor;
  vex::DeviceVector<T> data;
};

// Owner of a column-major dense-matrix descriptor; ld 0 means ld = rows.
template <typename T>
class DnMatrix {
public:
  DnMatrix(unsigned long rows, unsigned long cols, unsigned long ld, T* values)
      : descriptor(nullptr), rows(rows), cols(cols), ld(ld) {
    safeSparseCall(cusparseCreateDnMat(&descriptor, (int)rows, (int)cols, (int)(ld == 0 ? rows : ld), values,
                                       sparseValueType<T>(), CUSPARSE_ORDER_COL),
                   VEX_SRC_VEXLAS_INC, 854);
  }
  virtual ~DnMatrix() {
    if (descriptor != nullptr) reportSparseCall(cusparseDestroyDnMat(descriptor), VEX_SRC_VEXLAS_INC, 859);
  }
  DnMatrix(const DnMatrix&) = delete;
  DnMatrix& operator=(const DnMatrix&) = delete;

  cusparseDnMatDescr_t descriptor;
  unsigned long rows;
  unsigned long cols;
  unsigned long ld;
};

// Owner of a sparse-vector descriptor of the given size over the context's
// scatter buffers (their current lengths are the stored entries).
template <typename T>
class SpVec {
public:
  SpVec(SparseContext<T>* context, unsigned long size)
      : context(context),
        descriptor(nullptr),
        values(context->values.data, context->values.length()),
        indices(context->indices.data, context->indices.length()) {
    safeSparseCall(cusparseCreateSpVec(&descriptor, (int64_t)size, (int64_t)values.length(), indices.data, values.data,
                                       CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, sparseValueType<T>()),
                   VEX_SRC_VEXLAS_INC, 731);
  }
  virtual ~SpVec() {
    if (descriptor != nullptr) reportSparseCall(cusparseDestroySpVec(descriptor), VEX_SRC_VEXLAS_INC, 756);
    descriptor = nullptr;
  }
  SpVec(const SpVec&) = delete;
  SpVec& operator=(const SpVec&) = delete;

  // y[indices[i]] = values[i] for every stored entry.
  void scatter(const DnVec<T>& y) const {
    safeSparseCall(cusparseScatter(context->cusparse(), descriptor, y.descriptor), VEX_SRC_VEXLAS_INC, 765);
  }

  SparseContext<T>* context;
  cusparseSpVecDescr_t descriptor;
  vex::DeviceVector<T> values;
  vex::DeviceVector<int> indices;
};

// A rows x cols CSR matrix over three device vectors owned elsewhere (values,
// column indexes, rows + 1 row offsets); they must outlive the matrix and stay
// where they are, since the descriptor holds their addresses. Instance double.
template <typename T>
class SparseMatrix {
public:
  SparseMatrix(SparseContext<T>& context, const vex::DeviceVector<T>& ra, const vex::DeviceVector<int>& ja,
               const vex::DeviceVector<int>& csr, unsigned long rows, unsigned long cols)
      : context(&context), descriptor(nullptr), raVec(&ra), jaVec(&ja), csrVec(&csr), rows(rows), cols(cols) {
    safeSparseCall(
        cusparseCreateCsr(&descriptor, (int64_t)rows, (int64_t)cols, (int64_t)ra.length(), csr.data, ja.data, ra.data,
                          CUSPARSE_INDEX_32I, CUSPARSE_INDEX_32I, CUSPARSE_INDEX_BASE_ZERO, sparseValueType<T>()),
        VEX_SRC_VEXLAS_INC, 1097);
  }
  virtual ~SparseMatrix() {
    if (descriptor != nullptr) reportSparseCall(cusparseDestroySpMat(descriptor), VEX_SRC_VEXLAS_INC, 1104);
  }
  SparseMatrix(const SparseMatrix&) = delete;
  SparseMatrix& operator=(const SparseMatrix&) = delete;

  const vex::DeviceVector<T>& ra() const { return *raVec; }
  const vex::DeviceVector<int>& ja() const { return *jaVec; }
  const vex::DeviceVector<int>& csr() const { return *csrVec; }
  unsigned long row() const { return rows; }
  unsigned long col() const { return cols; }
  unsigned long nnz() const { return raVec->length(); }
  cusparseSpMatDescr_t handle() const { return descriptor; }

  // y = alpha A x + beta y
  void csrmv(const T& alpha, const DnVec<T>& x, const T& beta, const DnVec<T>& y) const;
  void csrmv(const T& alpha, T* x, const T& beta, T* y) const;
  // C = alpha op(A) op(B) + beta C
  void csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, const DnMatrix<T>& B, const T& beta,
              const DnMatrix<T>& C) const;
  void csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, const DenseMatrix<T>& B, const T& beta,
              const DenseMatrix<T>& C) const;
  void csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, int n, T* B, int ldb, const T& beta,
              T* C, int ldc) const;
  // C = alpha A B + beta C
  void csrmm(const T& alpha, const DnMatrix<T>& B, const T& beta, const DnMatrix<T>& C) const;
  void csrmm(const T& alpha, int n, T* B, int ldb, const T& beta, T* C, int ldc) const;
  void csrmm(const T& alpha, const DenseMatrix<T>& B, const T& beta, const DenseMatrix<T>& C) const;
  // Writes the dense form of A into D (rows x cols).
  void sparse2dense(const DnMatrix<T>& D) const;
  // y[ja[offset + j]] = ra[offset + j] for j < count; y has cols elements.
  void sctr(T* y, int offset, int count) const;
  // Expands the stored entries start..end-1 (one row) into y, clearing y first
  // when zero is set and the row does not store every column.
  void denseRow(T* y, int start, int end, bool zero) const;

  SparseContext<T>* context;
  cusparseSpMatDescr_t descriptor;
  const vex::DeviceVector<T>* raVec;
  const vex::DeviceVector<int>* jaVec;
  const vex::DeviceVector<int>* csrVec;
  unsigned long rows;
  unsigned long cols;
};

}  // namespace vexlas
