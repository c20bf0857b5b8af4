// A thin typed layer over the dense BLAS library: a context carrying the
// library handle, and vector and column-major matrix records that view device
// memory owned elsewhere. Every operation is one library call on the
// context's handle, and a failed call raises RuntimeException naming the
// place of the call.
#pragma once

#include <cublas_v2.h>

#include "inc/vexexcept.h"
#include "inc/vexvectors.h"

// Places named by the status messages of this layer.
#define VEX_SRC_VEXLAS_INC "vexdplus/inc/vexlas.h"
#define VEX_SRC_VEXLAS "vexdplus/util/vexlas.cpp"

namespace vexlas {

// Raises RuntimeException "file(line): CUBLAS runtime error - text\n" for any
// status but success.
void safeBlasCall(cublasStatus_t status, const char* file, int line);

// Base of the BLAS and sparse contexts.
class LasContext {
public:
  explicit LasContext(void* handle) : handle(handle) {}
  virtual ~LasContext() {}

  LasContext(const LasContext&) = delete;
  LasContext& operator=(const LasContext&) = delete;

  // A new BLAS (sparse false) or sparse context on the deliverable's
  // library handles; the caller owns it. Instance double.
  template <typename T>
  static LasContext* create(bool sparse);

  void* handle;  // cuBLAS handle of a BLAS context, cuSPARSE handle of a sparse one
};

class BlasContext : public LasContext {
public:
  // owned: the context destroys the handle (the command-line program gives
  // every context a handle of its own); otherwise it borrows it.
  explicit BlasContext(cublasHandle_t handle, bool owned = false) : LasContext(handle), owned(owned) {}
  ~BlasContext() override;

  cublasHandle_t cublas() const { return static_cast<cublasHandle_t>(handle); }

  bool owned;
};

// A new BLAS context on the deliverable's cuBLAS handle. Bound by each
// deliverable: the shared library lends its process-wide handle, the
// command-line program creates one per context.
BlasContext* createBlasContext();

// A new BLAS context that owns a handle created for it.
BlasContext* createOwnedBlasContext();

// n elements at data[0], data[increment], ... of device memory owned elsewhere.
// Instances float and double.
template <typename T>
class DenseVector {
public:
  DenseVector(LasContext* context, T* data, unsigned long n, int increment = 1)
      : context(context), data(data, n), increment(increment) {}
  virtual ~DenseVector() {}

  int amin() const;  // 0-based index of the first smallest magnitude; -1 when empty
  int amax() const;  // 0-based index of the first largest magnitude; -1 when empty
  T asum() const;
  T nrm2() const;
  void scal(const T& alpha) const;                        // x = alpha x
  T dot(const T* y, int incy) const;                      // sum of x y
  void axpy(const T& alpha, const T* y, int incy) const;  // x = alpha y + x

  LasContext* context;
  vex::DeviceVector<T> data;
  int increment;

private:
  cublasHandle_t handle() const;
};

// Column-major rows x cols matrix with leading dimension ld over device
// memory owned elsewhere: element (i, j) at data[i + j * ld]. Operand pointers
// are device pointers; alpha and beta are host values. Instances float and
// double.
template <typename T>
class DenseMatrix {
public:
  // A view of ld x cols elements from data.
  DenseMatrix(LasContext* context, T* data, unsigned long rows, unsigned long cols, unsigned long ld)
      : context(context), data(data, ld * cols), rows(rows), cols(cols), ld(ld) {}
  // A view of the whole storage of a device vector.
  DenseMatrix(LasContext* context, const vex::DeviceVector<T>& storage, unsigned long rows, unsigned long cols,
              unsigned long ld)
      : context(context), data(storage.data, storage.length()), rows(rows), cols(cols), ld(ld) {}
  virtual ~DenseMatrix() {}

  // this = alpha op(a) + beta op(b)
  void geam(cublasOperation_t opA, cublasOperation_t opB, const T& alpha, const T& beta, const T* a, int lda,
            const T* b, int ldb) const;
  // this = alpha op(a) op(b) + beta this; m = rows, n = cols, k given
  void gemm(cublasOperation_t opA, cublasOperation_t opB, int k, const T& alpha, const T* a, int lda, const T* b,
            int ldb, const T& beta) const;
  // c = alpha op(this) op(b) + beta c; m and k from this matrix and opA
  void gemm_a(cublasOperation_t opA, cublasOperation_t opB, int n, const T& alpha, const T* b, int ldb, const T& beta,
              T* c, int ldc) const;
  // y = alpha op(this) x + beta y, x and y contiguous
  void gemv(cublasOperation_t op, const T& alpha, const T* x, const T& beta, T* y) const;
  // this = alpha x y^T + this
  void ger(const T& alpha, const T* x, const T* y, int incx, int incy) const;
  // c = alpha this b + beta c (side left) or alpha b this + beta c (side right)
  void symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, const T& alpha, const T* b, int ldb,
            const T& beta, T* c, int ldc) const;
  // y = alpha this x + beta y, order rows
  void symv(cublasFillMode_t uplo, const T& alpha, const T* x, const T& beta, T* y, int incx, int incy) const;
  // c = alpha op(this) op(this)^T + beta c on the uplo triangle of c
  void syrk(cublasFillMode_t uplo, cublasOperation_t trans, const T& alpha, const T& beta, T* c, int ldc) const;
  // x = op(this) x, this triangular of order rows
  void trmv(cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, T* x, int incx) const;
  // solves op(this) z = x in place
  void trsv(cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, T* x, int incx) const;
  // solves op(this) X = alpha b (left) or X op(this) = alpha b (right) in place; m = rows
  void trsm(cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, int n,
            const T& alpha, T* b, int ldb) const;

  LasContext* context;
  vex::DeviceVector<T> data;
  unsigned long rows;
  unsigned long cols;
  unsigned long ld;

private:
  cublasHandle_t handle() const;
};

}  // namespace vexlas
