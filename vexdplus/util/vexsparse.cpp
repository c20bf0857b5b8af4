// Sparse context and CSR matrix operations. Descriptor wrappers live for one
// operation; the context's work buffers are shared and only grow.
#include "inc/vexsparse.h"

#include <cuda_runtime.h>

#include <cstdio>

namespace vexlas {

namespace {

// Shared by the throwing path and the printing path; the text ends in a newline.
void formatSparseStatus(char* message, size_t size, cusparseStatus_t status) {
  std::snprintf(message, size, "CUSPARSE runtime error - %s\n", cusparseGetErrorString(status));
}

// Reports failures against VEX_SRC_VEXLAS with the caller's line number and throws on any failure.
inline void check(cusparseStatus_t status, int line) { safeSparseCall(status, VEX_SRC_VEXLAS, line); }

}  // namespace

// Any status other than success becomes a RuntimeException reading "file(line): CUSPARSE runtime
// error - text".
void safeSparseCall(cusparseStatus_t status, const char* file, int line) {
  if (status == CUSPARSE_STATUS_SUCCESS) return;
  char message[vex::MESSAGE_SIZE];
  formatSparseStatus(message, sizeof message, status);
  throw vex::RuntimeException(message, file, line);
}

// Prints the same text and lets execution continue.
void reportSparseCall(cusparseStatus_t status, const char* file, int line) {
  if (status == CUSPARSE_STATUS_SUCCESS) return;
  char message[vex::MESSAGE_SIZE];
  formatSparseStatus(message, sizeof message, status);
  vex::printf("%s(%i): %s", file, line, message);
}

// T takes no part in the choice; only the double form is instantiated.
template <typename T>
LasContext* LasContext::create(bool sparse) {
  if (sparse) return createSparseContext();
  return createBlasContext();
}

template LasContext* LasContext::create<double>(bool);

// ---- SparseContext ----

template <typename T>
SparseContext<T>::SparseContext(cusparseHandle_t handle, bool owned) : LasContext(handle), owned(owned) {
  // A throw here skips the destructor, so the caller still holds the handle;
  // createOwnedSparseContext destroys it in that case.
  if (handle == nullptr) throw vex::RuntimeException("Uninitialized CuSparse runtime");
}

template <typename T>
SparseContext<T>::~SparseContext() {
  // Only an owned handle is destroyed; a borrowed one is left to its owner.
  if (owned && handle != nullptr) cusparseDestroy(cusparse());
  handle = nullptr;
}

template <typename T>
void* SparseContext<T>::workspace(size_t size) {
  // Waits for the device before a buffer already in use is outgrown, so that work queued on it
  // finishes first. A size of 0 returns the current data without allocating.
  if (bytes.length() != 0 && bytes.capacity < size) __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VEXVECTORS, 468);
  if (size != 0) bytes.alloc(size);
  return bytes.data;
}

// ---- SparseMatrix ----

template <typename T>
void SparseMatrix<T>::csrmv(const T& alpha, const DnVec<T>& x, const T& beta, const DnVec<T>& y) const {
  cusparseHandle_t h = context->cusparse();
  size_t size = 0;
  // The size query comes first so that the shared workspace is grown before the product y =
  // alpha*A*x + beta*y runs on it.
  check(cusparseSpMV_bufferSize(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &alpha, descriptor, x.descriptor, &beta,
                                y.descriptor, sparseValueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, &size),
        725);
  void* work = context->workspace(size);
  check(cusparseSpMV(h, CUSPARSE_OPERATION_NON_TRANSPOSE, &alpha, descriptor, x.descriptor, &beta, y.descriptor,
                     sparseValueType<T>(), CUSPARSE_SPMV_ALG_DEFAULT, work),
        740);
}

template <typename T>
void SparseMatrix<T>::csrmv(const T& alpha, T* x, const T& beta, T* y) const {
  // Uses non-transposed shapes: x has cols entries and y has rows entries. The wrappers last only
  // for this call.
  DnVec<T> xv(x, cols);
  DnVec<T> yv(y, rows);
  csrmv(alpha, xv, beta, yv);
}

template <typename T>
void SparseMatrix<T>::csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, const DnMatrix<T>& B,
                             const T& beta, const DnMatrix<T>& C) const {
  cusparseHandle_t h = context->cusparse();
  size_t size = 0;
  check(cusparseSpMM_bufferSize(h, opA, opB, &alpha, descriptor, B.descriptor, &beta, C.descriptor,
                                sparseValueType<T>(), CUSPARSE_SPMM_ALG_DEFAULT, &size),
        810);
  void* work = context->workspace(size);
  check(cusparseSpMM(h, opA, opB, &alpha, descriptor, B.descriptor, &beta, C.descriptor, sparseValueType<T>(),
                     CUSPARSE_SPMM_ALG_DEFAULT, work),
        824);
}

// Shapes follow the operations. With rows = 100, cols = 40 and opA transposed, m = 40 and k = 100.
// B is stored k by n, or n by k when opB transposes, and C is m by n.
template <typename T>
void SparseMatrix<T>::csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, int n, T* B, int ldb,
                             const T& beta, T* C, int ldc) const {
  const bool plainA = opA == CUSPARSE_OPERATION_NON_TRANSPOSE;
  const unsigned long m = plainA ? rows : cols;
  const unsigned long k = plainA ? cols : rows;
  const unsigned long nn = (unsigned long)n;
  const bool plainB = opB == CUSPARSE_OPERATION_NON_TRANSPOSE;
  DnMatrix<T> b(plainB ? k : nn, plainB ? nn : k, (unsigned long)ldb, B);
  DnMatrix<T> c(m, nn, (unsigned long)ldc, C);
  csrmm2(opA, opB, alpha, b, beta, c);
}

template <typename T>
void SparseMatrix<T>::csrmm2(cusparseOperation_t opA, cusparseOperation_t opB, const T& alpha, const DenseMatrix<T>& B,
                             const T& beta, const DenseMatrix<T>& C) const {
  // Stored B is k by n unless transposed, so n is its column count, or its row count when opB
  // transposes.
  const int n = (int)(opB == CUSPARSE_OPERATION_NON_TRANSPOSE ? B.cols : B.rows);
  csrmm2(opA, opB, alpha, n, B.data.data, (int)B.ld, beta, C.data.data, (int)C.ld);
}

template <typename T>
void SparseMatrix<T>::csrmm(const T& alpha, const DnMatrix<T>& B, const T& beta, const DnMatrix<T>& C) const {
  csrmm2(CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_NON_TRANSPOSE, alpha, B, beta, C);
}

template <typename T>
void SparseMatrix<T>::csrmm(const T& alpha, int n, T* B, int ldb, const T& beta, T* C, int ldc) const {
  // B must be cols by n and C must be rows by n.
  DnMatrix<T> b(cols, (unsigned long)n, (unsigned long)ldb, B);
  DnMatrix<T> c(rows, (unsigned long)n, (unsigned long)ldc, C);
  csrmm2(CUSPARSE_OPERATION_NON_TRANSPOSE, CUSPARSE_OPERATION_NON_TRANSPOSE, alpha, b, beta, c);
}

template <typename T>
void SparseMatrix<T>::csrmm(const T& alpha, const DenseMatrix<T>& B, const T& beta, const DenseMatrix<T>& C) const {
  csrmm(alpha, (int)B.cols, B.data.data, (int)B.ld, beta, C.data.data, (int)C.ld);
}

template <typename T>
void SparseMatrix<T>::sparse2dense(const DnMatrix<T>& D) const {
  cusparseHandle_t h = context->cusparse();
  size_t size = 0;
  // Follows the same size-then-run order as the products.
  check(cusparseSparseToDense_bufferSize(h, descriptor, D.descriptor, CUSPARSE_SPARSETODENSE_ALG_DEFAULT, &size), 1014);
  void* work = context->workspace(size);
  check(cusparseSparseToDense(h, descriptor, D.descriptor, CUSPARSE_SPARSETODENSE_ALG_DEFAULT, work), 1027);
}

// offset and count select the row's slice of the value array and the column-index array.
template <typename T>
void SparseMatrix<T>::sctr(T* y, int offset, int count) const {
  // The row's entries go to the context's scratch buffers so that the sparse
  // vector describes exactly that row.
  context->values.alloc((size_t)count);
  __vexSafeCall(cudaMemcpy(context->values.data, raVec->data + offset, (size_t)count * sizeof(T), cudaMemcpyDefault),
                VEX_SRC_VEXSTRUCTS, 634);
  context->indices.alloc((size_t)count);
  __vexSafeCall(cudaMemcpy(context->indices.data, jaVec->data + offset, (size_t)count * sizeof(int), cudaMemcpyDefault),
                VEX_SRC_VEXSTRUCTS, 634);
  SpVec<T> x(context, cols);
  DnVec<T> yv(y, cols);
  x.scatter(yv);
  // Returns only after the device has finished, so y holds the row on return.
  __vexSafeCall(cudaDeviceSynchronize(), VEX_SRC_VEXLAS, 1052);
}

// With cols = 5, a row of 5 entries is copied as it stands; a row of 2 entries is scattered, after
// y is cleared when zero is set.
template <typename T>
void SparseMatrix<T>::denseRow(T* y, int start, int end, bool zero) const {
  // A row that stores every column is taken to be in column order.
  if ((unsigned long)(end - start) == cols) {
    __vexSafeCall(cudaMemcpy(y, raVec->data + start, cols * sizeof(T), cudaMemcpyDeviceToDevice), VEX_SRC_VEXSTRUCTS,
                  646);
    return;
  }
  if (zero) __vexSafeCall(cudaMemset(y, 0, cols * sizeof(T)), VEX_SRC_VEXSTRUCTS, 685);
  sctr(y, start, end - start);
}

template class SparseContext<double>;

// The handle is created first, and check throws if that fails. If the constructor throws, the
// handle is destroyed before the exception continues, so nothing is left allocated.
SparseContext<double>* createOwnedSparseContext() {
  cusparseHandle_t handle = nullptr;
  check(cusparseCreate(&handle), __LINE__);
  try {
    return new SparseContext<double>(handle, true);
  } catch (...) {
    cusparseDestroy(handle);
    throw;
  }
}
template class SparseMatrix<double>;

}  // namespace vexlas
