// Dense BLAS records: each operation is one S (float) or D (double) routine
// on the context's handle. The line numbers are those the status messages
// name for each routine and precision.
#include "inc/vexlas.h"

#include <library_types.h>

#include <cstdio>

namespace vexlas {

namespace {

// Maps a status to the short text that follows "CUBLAS runtime error - " in a failure's message.
// The status is switched on as a plain int, so any value outside the seven listed, including one
// the enumeration does not name, reads "unknown" instead of falling through.
const char* blasStatusText(cublasStatus_t status) {
  switch (static_cast<int>(status)) {
    case 1:
      return "not initialized";
    case 3:
      return "alloc failed";
    case 7:
      return "invalid value";
    case 8:
      return "arch mismatch";
    case 11:
      return "mapping error";
    case 13:
      return "execution failed";
    case 14:
      return "internal error";
    default:
      return "unknown";
  }
}

// Every DenseVector and DenseMatrix operation goes through here before its first library call, so
// a context whose handle was never set fails with a RuntimeException before anything reaches the
// library.
cublasHandle_t checkedHandle(const LasContext* context) {
  cublasHandle_t handle = static_cast<cublasHandle_t>(context->handle);
  if (handle == nullptr) throw vex::RuntimeException("Uninitialized CuBlas runtime");
  return handle;
}

// Declared and never defined: only the float and double specialisations below exist, so
// instantiating an operation for any other element type fails at compile time rather than at run
// time.
template <typename T>
struct Blas;

// The single-precision routines, each behind a static function whose signature matches its double
// twin, so a template can call Blas<T>::gemm without knowing which routine T selects.
template <>
struct Blas<float> {
  // The line each routine's failure reports, passed to check() after the call. Both precisions
  // give GEMV the same value, so a GEMV failure's line does not say which precision failed.
  enum Line {
    AMIN = 86,
    AMAX = 118,
    ASUM = 150,
    NRM2 = 178,
    SCAL = 205,
    DOT = 229,
    AXPY = 257,
    GEAM = 287,
    GEMV = 377,
    GEMM_A = 401,
    GEMM = 438,
    GER = 467,
    SYMM = 501,
    SYMV = 541,
    SYRK = 578,
    TRMV = 612,
    TRSV = 644,
    TRSM = 677
  };
  // Used only by gemv, which goes through the typed GemmEx call and must name the element type and
  // the compute type explicitly.
  static const cudaDataType dataType = CUDA_R_32F;
  static const cublasComputeType_t computeType = CUBLAS_COMPUTE_32F;
  static const cublasComputeType_t pedanticType = CUBLAS_COMPUTE_32F_PEDANTIC;

  // Calls cublasIsamin, an I-routine, because it returns an index, not a float.
  static cublasStatus_t amin(cublasHandle_t h, int n, const float* x, int incx, int* r) {
    return cublasIsamin(h, n, x, incx, r);
  }
  static cublasStatus_t amax(cublasHandle_t h, int n, const float* x, int incx, int* r) {
    return cublasIsamax(h, n, x, incx, r);
  }
  static cublasStatus_t asum(cublasHandle_t h, int n, const float* x, int incx, float* r) {
    return cublasSasum(h, n, x, incx, r);
  }
  static cublasStatus_t nrm2(cublasHandle_t h, int n, const float* x, int incx, float* r) {
    return cublasSnrm2(h, n, x, incx, r);
  }
  static cublasStatus_t scal(cublasHandle_t h, int n, const float* a, float* x, int incx) {
    return cublasSscal(h, n, a, x, incx);
  }
  static cublasStatus_t dot(cublasHandle_t h, int n, const float* x, int incx, const float* y, int incy, float* r) {
    return cublasSdot(h, n, x, incx, y, incy, r);
  }
  static cublasStatus_t axpy(cublasHandle_t h, int n, const float* a, const float* x, int incx, float* y, int incy) {
    return cublasSaxpy(h, n, a, x, incx, y, incy);
  }
  static cublasStatus_t geam(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, const float* a,
                             const float* A, int lda, const float* b, const float* B, int ldb, float* C, int ldc) {
    return cublasSgeam(h, ta, tb, m, n, a, A, lda, b, B, ldb, C, ldc);
  }
  static cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                             const float* a, const float* A, int lda, const float* B, int ldb, const float* b, float* C,
                             int ldc) {
    return cublasSgemm(h, ta, tb, m, n, k, a, A, lda, B, ldb, b, C, ldc);
  }
  static cublasStatus_t ger(cublasHandle_t h, int m, int n, const float* a, const float* x, int incx, const float* y,
                            int incy, float* A, int lda) {
    return cublasSger(h, m, n, a, x, incx, y, incy, A, lda);
  }
  static cublasStatus_t symm(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const float* a,
                             const float* A, int lda, const float* B, int ldb, const float* b, float* C, int ldc) {
    return cublasSsymm(h, s, u, m, n, a, A, lda, B, ldb, b, C, ldc);
  }
  static cublasStatus_t symv(cublasHandle_t h, cublasFillMode_t u, int n, const float* a, const float* A, int lda,
                             const float* x, int incx, const float* b, float* y, int incy) {
    return cublasSsymv(h, u, n, a, A, lda, x, incx, b, y, incy);
  }
  static cublasStatus_t syrk(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const float* a,
                             const float* A, int lda, const float* b, float* C, int ldc) {
    return cublasSsyrk(h, u, t, n, k, a, A, lda, b, C, ldc);
  }
  static cublasStatus_t trmv(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, cublasDiagType_t d, int n,
                             const float* A, int lda, float* x, int incx) {
    return cublasStrmv(h, u, t, d, n, A, lda, x, incx);
  }
  static cublasStatus_t trsv(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, cublasDiagType_t d, int n,
                             const float* A, int lda, float* x, int incx) {
    return cublasStrsv(h, u, t, d, n, A, lda, x, incx);
  }
  static cublasStatus_t trsm(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, cublasOperation_t t,
                             cublasDiagType_t d, int m, int n, const float* a, const float* A, int lda, float* B,
                             int ldb) {
    return cublasStrsm(h, s, u, t, d, m, n, a, A, lda, B, ldb);
  }
};

// The double-precision twin of Blas<float>: the same member names and the same argument order,
// with D routines (Idamin and Idamax for the indices).
template <>
struct Blas<double> {
  enum Line {
    AMIN = 102,
    AMAX = 134,
    ASUM = 164,
    NRM2 = 192,
    SCAL = 216,
    DOT = 244,
    AXPY = 268,
    GEAM = 303,
    GEMV = 377,
    GEMM_A = 421,
    GEMM = 453,
    GER = 479,
    SYMM = 521,
    SYMV = 559,
    SYRK = 595,
    TRMV = 627,
    TRSV = 659,
    TRSM = 693
  };
  static const cudaDataType dataType = CUDA_R_64F;
  static const cublasComputeType_t computeType = CUBLAS_COMPUTE_64F;
  static const cublasComputeType_t pedanticType = CUBLAS_COMPUTE_64F_PEDANTIC;

  static cublasStatus_t amin(cublasHandle_t h, int n, const double* x, int incx, int* r) {
    return cublasIdamin(h, n, x, incx, r);
  }
  static cublasStatus_t amax(cublasHandle_t h, int n, const double* x, int incx, int* r) {
    return cublasIdamax(h, n, x, incx, r);
  }
  static cublasStatus_t asum(cublasHandle_t h, int n, const double* x, int incx, double* r) {
    return cublasDasum(h, n, x, incx, r);
  }
  static cublasStatus_t nrm2(cublasHandle_t h, int n, const double* x, int incx, double* r) {
    return cublasDnrm2(h, n, x, incx, r);
  }
  static cublasStatus_t scal(cublasHandle_t h, int n, const double* a, double* x, int incx) {
    return cublasDscal(h, n, a, x, incx);
  }
  static cublasStatus_t dot(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy, double* r) {
    return cublasDdot(h, n, x, incx, y, incy, r);
  }
  static cublasStatus_t axpy(cublasHandle_t h, int n, const double* a, const double* x, int incx, double* y, int incy) {
    return cublasDaxpy(h, n, a, x, incx, y, incy);
  }
  static cublasStatus_t geam(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                             const double* a, const double* A, int lda, const double* b, const double* B, int ldb,
                             double* C, int ldc) {
    return cublasDgeam(h, ta, tb, m, n, a, A, lda, b, B, ldb, C, ldc);
  }
  static cublasStatus_t gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                             const double* a, const double* A, int lda, const double* B, int ldb, const double* b,
                             double* C, int ldc) {
    return cublasDgemm(h, ta, tb, m, n, k, a, A, lda, B, ldb, b, C, ldc);
  }
  static cublasStatus_t ger(cublasHandle_t h, int m, int n, const double* a, const double* x, int incx, const double* y,
                            int incy, double* A, int lda) {
    return cublasDger(h, m, n, a, x, incx, y, incy, A, lda);
  }
  static cublasStatus_t symm(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, int m, int n, const double* a,
                             const double* A, int lda, const double* B, int ldb, const double* b, double* C, int ldc) {
    return cublasDsymm(h, s, u, m, n, a, A, lda, B, ldb, b, C, ldc);
  }
  static cublasStatus_t symv(cublasHandle_t h, cublasFillMode_t u, int n, const double* a, const double* A, int lda,
                             const double* x, int incx, const double* b, double* y, int incy) {
    return cublasDsymv(h, u, n, a, A, lda, x, incx, b, y, incy);
  }
  static cublasStatus_t syrk(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, int n, int k, const double* a,
                             const double* A, int lda, const double* b, double* C, int ldc) {
    return cublasDsyrk(h, u, t, n, k, a, A, lda, b, C, ldc);
  }
  static cublasStatus_t trmv(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, cublasDiagType_t d, int n,
                             const double* A, int lda, double* x, int incx) {
    return cublasDtrmv(h, u, t, d, n, A, lda, x, incx);
  }
  static cublasStatus_t trsv(cublasHandle_t h, cublasFillMode_t u, cublasOperation_t t, cublasDiagType_t d, int n,
                             const double* A, int lda, double* x, int incx) {
    return cublasDtrsv(h, u, t, d, n, A, lda, x, incx);
  }
  static cublasStatus_t trsm(cublasHandle_t h, cublasSideMode_t s, cublasFillMode_t u, cublasOperation_t t,
                             cublasDiagType_t d, int m, int n, const double* a, const double* A, int lda, double* B,
                             int ldb) {
    return cublasDtrsm(h, s, u, t, d, m, n, a, A, lda, B, ldb);
  }
};

// Every call in this file reports its failures under this file's source name and the line chosen
// by the caller, one of the Line values or __LINE__.
inline void check(cublasStatus_t status, int line) { safeBlasCall(status, VEX_SRC_VEXLAS, line); }

}  // namespace

// A library without memory for its work space is out of memory like any
// allocation, and says so in the same words.
void safeBlasCall(cublasStatus_t status, const char* file, int line) {
  // A successful call returns at once. Only a failure builds a message, so the buffer and the
  // formatting cost nothing on the common path.
  if (status == CUBLAS_STATUS_SUCCESS) return;
  // Thrown without file and line, so a lack of work space reads like any other allocation failure.
  if (status == CUBLAS_STATUS_ALLOC_FAILED)
    throw vex::RuntimeException("Unable to allocate memory: no room for the work space of the linear algebra library");
  char message[vex::MESSAGE_SIZE];
  // The message ends in a newline, and its text comes from blasStatusText; file and line go to the
  // exception separately.
  std::snprintf(message, sizeof message, "CUBLAS runtime error - %s\n", blasStatusText(status));
  throw vex::RuntimeException(message, file, line);
}

// Only a handle this context created is destroyed. A context built around a handle lent by someone
// else (owned false) leaves it to its lender.
BlasContext::~BlasContext() {
  if (owned && handle != nullptr) cublasDestroy(cublas());
}

BlasContext* createOwnedBlasContext() {
  cublasHandle_t handle = nullptr;
  // A failed create throws here, before the context is built, so nothing is left to destroy. On
  // success the caller owns the returned context and, through it, the handle.
  check(cublasCreate(&handle), __LINE__);
  return new BlasContext(handle, true);
}

// ---- DenseVector ----

template <typename T>
cublasHandle_t DenseVector<T>::handle() const {
  return checkedHandle(context);
}

template <typename T>
int DenseVector<T>::amin() const {
  cublasHandle_t h = handle();
  int r = 0;
  // Stride and length come from this vector. The library answers with a 1-based position, turned
  // into a 0-based index here: if the third element is the smallest in magnitude, r is 3 and 2 is
  // returned. A result of 0 comes back as -1.
  check(Blas<T>::amin(h, (int)data.length(), data.data, increment, &r), Blas<T>::AMIN);
  return r - 1;
}

template <typename T>
int DenseVector<T>::amax() const {
  cublasHandle_t h = handle();
  int r = 0;
  // The same 1-based to 0-based conversion as amin, for the element of largest magnitude.
  check(Blas<T>::amax(h, (int)data.length(), data.data, increment, &r), Blas<T>::AMAX);
  return r - 1;
}

template <typename T>
T DenseVector<T>::asum() const {
  cublasHandle_t h = handle();
  T r = 0;
  check(Blas<T>::asum(h, (int)data.length(), data.data, increment, &r), Blas<T>::ASUM);
  return r;
}

template <typename T>
T DenseVector<T>::nrm2() const {
  cublasHandle_t h = handle();
  T r = 0;
  check(Blas<T>::nrm2(h, (int)data.length(), data.data, increment, &r), Blas<T>::NRM2);
  return r;
}

template <typename T>
void DenseVector<T>::scal(const T& alpha) const {
  cublasHandle_t h = handle();
  // Scales this vector in place. The length comes from this vector, and alpha is passed by address
  // for the call's duration.
  check(Blas<T>::scal(h, (int)data.length(), &alpha, data.data, increment), Blas<T>::SCAL);
}

template <typename T>
T DenseVector<T>::dot(const T* y, int incy) const {
  cublasHandle_t h = handle();
  T r = 0;
  // y is read with its own stride incy, for as many elements as this vector holds, so the caller
  // must give y at least that many.
  check(Blas<T>::dot(h, (int)data.length(), data.data, increment, y, incy, &r), Blas<T>::DOT);
  return r;
}

template <typename T>
void DenseVector<T>::axpy(const T& alpha, const T* y, int incy) const {
  cublasHandle_t h = handle();
  // In BLAS terms this vector is the updated one: it becomes alpha*y + this. The argument named y
  // fills the library's x slot, and this vector fills its y slot.
  check(Blas<T>::axpy(h, (int)data.length(), &alpha, y, incy, data.data, increment), Blas<T>::AXPY);
}

// ---- DenseMatrix ----

template <typename T>
cublasHandle_t DenseMatrix<T>::handle() const {
  return checkedHandle(context);
}

template <typename T>
void DenseMatrix<T>::geam(cublasOperation_t opA, cublasOperation_t opB, const T& alpha, const T& beta, const T* a,
                          int lda, const T* b, int ldb) const {
  cublasHandle_t h = handle();
  // This matrix is the output C = alpha*op(a) + beta*op(b), shaped by its own rows, cols and ld. a
  // and b must fit that shape after their operations.
  check(Blas<T>::geam(h, opA, opB, (int)rows, (int)cols, &alpha, a, lda, &beta, b, ldb, data.data, (int)ld),
        Blas<T>::GEAM);
}

template <typename T>
void DenseMatrix<T>::gemm(cublasOperation_t opA, cublasOperation_t opB, int k, const T& alpha, const T* a, int lda,
                          const T* b, int ldb, const T& beta) const {
  cublasHandle_t h = handle();
  // This matrix is C and gets alpha*op(a)*op(b) + beta*C. m and n are its rows and cols, and k,
  // the shared inner size, is given by the caller.
  check(Blas<T>::gemm(h, opA, opB, (int)rows, (int)cols, k, &alpha, a, lda, b, ldb, &beta, data.data, (int)ld),
        Blas<T>::GEMM);
}

template <typename T>
void DenseMatrix<T>::gemm_a(cublasOperation_t opA, cublasOperation_t opB, int n, const T& alpha, const T* b, int ldb,
                            const T& beta, T* c, int ldc) const {
  cublasHandle_t h = handle();
  // Here this matrix is the A operand, and the result goes to c. Any operation other than
  // CUBLAS_OP_N counts as transposed: a 3x5 matrix with a transposed opA gives m = 5 and k = 3.
  const bool plain = opA == CUBLAS_OP_N;
  const int m = (int)(plain ? rows : cols);
  const int k = (int)(plain ? cols : rows);
  check(Blas<T>::gemm(h, opA, opB, m, n, k, &alpha, data.data, (int)ld, b, ldb, &beta, c, ldc), Blas<T>::GEMM_A);
}

template <typename T>
void DenseMatrix<T>::gemv(cublasOperation_t op, const T& alpha, const T* x, const T& beta, T* y) const {
  cublasHandle_t h = handle();
  // A one-column product whose compute type follows the handle's math mode,
  // so that a handle set to pedantic arithmetic stays pedantic here.
  cublasMath_t mode;
  check(cublasGetMathMode(h, &mode), Blas<T>::GEMV);
  // The mask keeps the low four bits of the math mode, so flag bits set above them do not hide a
  // pedantic mode.
  const cublasComputeType_t compute =
      (static_cast<int>(mode) & 0xF) == CUBLAS_PEDANTIC_MATH ? Blas<T>::pedanticType : Blas<T>::computeType;
  const bool plain = op == CUBLAS_OP_N;
  // Same shape rule as gemm_a: a 4x3 matrix under a transposed op gives m = 3 and k = 4. x must
  // then hold 4 values and y 3.
  const int m = (int)(plain ? rows : cols);
  const int k = (int)(plain ? cols : rows);
  // n = 1 makes this a matrix-vector product. The leading dimensions k for x and m for y mean both
  // vectors are read and written contiguously; no stride is taken.
  check(cublasGemmEx(h, op, CUBLAS_OP_N, m, 1, k, &alpha, data.data, Blas<T>::dataType, (int)ld, x, Blas<T>::dataType,
                     k, &beta, y, Blas<T>::dataType, m, compute, CUBLAS_GEMM_DEFAULT),
        Blas<T>::GEMV);
}

template <typename T>
void DenseMatrix<T>::ger(const T& alpha, const T* x, const T* y, int incx, int incy) const {
  cublasHandle_t h = handle();
  // A rank-one update in place: this matrix gets alpha * x * y-transposed added to it, over all
  // its rows and cols.
  check(Blas<T>::ger(h, (int)rows, (int)cols, &alpha, x, incx, y, incy, data.data, (int)ld), Blas<T>::GER);
}

template <typename T>
void DenseMatrix<T>::symm(cublasSideMode_t side, cublasFillMode_t uplo, int m, int n, const T& alpha, const T* b,
                          int ldb, const T& beta, T* c, int ldc) const {
  cublasHandle_t h = handle();
  // This matrix is the symmetric operand A, of which only the uplo triangle is read. The caller
  // gives the m by n shape of b and c, and c receives the result.
  check(Blas<T>::symm(h, side, uplo, m, n, &alpha, data.data, (int)ld, b, ldb, &beta, c, ldc), Blas<T>::SYMM);
}

template <typename T>
void DenseMatrix<T>::symv(cublasFillMode_t uplo, const T& alpha, const T* x, const T& beta, T* y, int incx,
                          int incy) const {
  cublasHandle_t h = handle();
  // The order is taken from rows alone, so this matrix is read as square. Only its uplo triangle
  // is used.
  check(Blas<T>::symv(h, uplo, (int)rows, &alpha, data.data, (int)ld, x, incx, &beta, y, incy), Blas<T>::SYMV);
}

template <typename T>
void DenseMatrix<T>::syrk(cublasFillMode_t uplo, cublasOperation_t trans, const T& alpha, const T& beta, T* c,
                          int ldc) const {
  cublasHandle_t h = handle();
  const bool plain = trans == CUBLAS_OP_N;
  // Shape follows trans, as in gemm_a: a 6x2 matrix with CUBLAS_OP_N gives n = 6 and k = 2, so c
  // is 6x6; transposed, c is 2x2. Only the uplo triangle of c is written.
  const int n = (int)(plain ? rows : cols);
  const int k = (int)(plain ? cols : rows);
  check(Blas<T>::syrk(h, uplo, trans, n, k, &alpha, data.data, (int)ld, &beta, c, ldc), Blas<T>::SYRK);
}

template <typename T>
void DenseMatrix<T>::trmv(cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, T* x, int incx) const {
  cublasHandle_t h = handle();
  // x is overwritten with op(this)*x. The order is this matrix's rows, and diag says whether its
  // stored diagonal is used or taken as ones.
  check(Blas<T>::trmv(h, uplo, trans, diag, (int)rows, data.data, (int)ld, x, incx), Blas<T>::TRMV);
}

template <typename T>
void DenseMatrix<T>::trsv(cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag, T* x, int incx) const {
  cublasHandle_t h = handle();
  // Solves op(this)*x = b in place, where x comes in holding b and leaves holding the solution.
  // The order comes from rows, as in trmv.
  check(Blas<T>::trsv(h, uplo, trans, diag, (int)rows, data.data, (int)ld, x, incx), Blas<T>::TRSV);
}

template <typename T>
void DenseMatrix<T>::trsm(cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans, cublasDiagType_t diag,
                          int n, const T& alpha, T* b, int ldb) const {
  cublasHandle_t h = handle();
  // m is always this matrix's rows, and n, the other dimension of b, comes from the caller. b is
  // overwritten with the solution of the triangular system.
  check(Blas<T>::trsm(h, side, uplo, trans, diag, (int)rows, n, &alpha, data.data, (int)ld, b, ldb), Blas<T>::TRSM);
}

// Only these four are built into this file, matching the two Blas specialisations. A caller using
// any other element type finds no definitions to link against.
template class DenseVector<float>;
template class DenseVector<double>;
template class DenseMatrix<float>;
template class DenseMatrix<double>;

}  // namespace vexlas
