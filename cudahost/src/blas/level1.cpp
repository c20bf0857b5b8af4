// Vector routines. Reductions write their result to host memory; an empty
// vector or a non-positive stride gives 0, as the index routines' "no
// element" answer and as the sum or norm of nothing.

#include "blas_impl.h"

namespace cudahost {
namespace blas {
namespace {

template <class T>
cublasStatus_t iamax(cublasHandle_t h, int n, const T* x, int incx, int* result) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // result is tested before n and incx, so a null result fails even for an empty vector. The CBLAS
  // index is 0-based: for x = {1, -7, 3} OpenBLAS gives 1 and the result is 2.
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *result = (n <= 0 || incx <= 0) ? 0 : static_cast<int>(Cblas<T>::iamax(n, x, incx)) + 1;
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t iamin(cublasHandle_t h, int n, const T* x, int incx, int* result) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The same 1-based conversion applies here, for the element of smallest absolute value.
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *result = (n <= 0 || incx <= 0) ? 0 : static_cast<int>(Cblas<T>::iamin(n, x, incx)) + 1;
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t asum(cublasHandle_t h, int n, const T* x, int incx, T* result) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // For an empty vector or a non-positive stride, 0 is written without calling OpenBLAS.
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *result = (n <= 0 || incx <= 0) ? T(0) : Cblas<T>::asum(n, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t nrm2(cublasHandle_t h, int n, const T* x, int incx, T* result) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // The norm of nothing is likewise 0, and OpenBLAS is not called then.
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *result = (n <= 0 || incx <= 0) ? T(0) : Cblas<T>::nrm2(n, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t scal(cublasHandle_t h, int n, const T* alpha, T* x, int incx) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // With n <= 0 or incx <= 0, x is left untouched and success is still returned.
  if (n > 0 && incx > 0) Cblas<T>::scal(n, *alpha, x, incx);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t dot(cublasHandle_t h, int n, const T* x, int incx, const T* y, int incy, T* result) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Only n is tested here. Strides of any sign reach OpenBLAS unchanged, unlike in asum, nrm2 and
  // the index routines.
  if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *result = n <= 0 ? T(0) : Cblas<T>::dot(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t axpy(cublasHandle_t h, int n, const T* alpha, const T* x, int incx, T* y, int incy) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // For n <= 0, y is unchanged. Strides pass through to OpenBLAS unchanged, as in dot.
  if (n > 0) Cblas<T>::axpy(n, *alpha, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

template <class T>
cublasStatus_t copy(cublasHandle_t h, int n, const T* x, int incx, T* y, int incy) {
  BlasScope scope;
  if (h == nullptr || !scope.ready()) return CUBLAS_STATUS_NOT_INITIALIZED;
  // There is no scalar and no result here, so after the handle no argument can fail, and n <= 0
  // copies nothing.
  if (n > 0) Cblas<T>::copy(n, x, incx, y, incy);
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace blas
}  // namespace cudahost

using namespace cudahost::blas;

extern "C" {

// Each pair of entry points instantiates one template for float and one for double. r points to
// host memory, and the result is written there before the call returns.
cublasStatus_t cublasIsamax_v2(cublasHandle_t h, int n, const float* x, int incx, int* r) {
  return iamax(h, n, x, incx, r);
}
cublasStatus_t cublasIdamax_v2(cublasHandle_t h, int n, const double* x, int incx, int* r) {
  return iamax(h, n, x, incx, r);
}
cublasStatus_t cublasIsamin_v2(cublasHandle_t h, int n, const float* x, int incx, int* r) {
  return iamin(h, n, x, incx, r);
}
cublasStatus_t cublasIdamin_v2(cublasHandle_t h, int n, const double* x, int incx, int* r) {
  return iamin(h, n, x, incx, r);
}
cublasStatus_t cublasSasum_v2(cublasHandle_t h, int n, const float* x, int incx, float* r) {
  return asum(h, n, x, incx, r);
}
cublasStatus_t cublasDasum_v2(cublasHandle_t h, int n, const double* x, int incx, double* r) {
  return asum(h, n, x, incx, r);
}
cublasStatus_t cublasSnrm2_v2(cublasHandle_t h, int n, const float* x, int incx, float* r) {
  return nrm2(h, n, x, incx, r);
}
cublasStatus_t cublasDnrm2_v2(cublasHandle_t h, int n, const double* x, int incx, double* r) {
  return nrm2(h, n, x, incx, r);
}
cublasStatus_t cublasSscal_v2(cublasHandle_t h, int n, const float* a, float* x, int incx) {
  return scal(h, n, a, x, incx);
}
cublasStatus_t cublasDscal_v2(cublasHandle_t h, int n, const double* a, double* x, int incx) {
  return scal(h, n, a, x, incx);
}
cublasStatus_t cublasSdot_v2(cublasHandle_t h, int n, const float* x, int incx, const float* y, int incy, float* r) {
  return dot(h, n, x, incx, y, incy, r);
}
cublasStatus_t cublasDdot_v2(cublasHandle_t h, int n, const double* x, int incx, const double* y, int incy, double* r) {
  return dot(h, n, x, incx, y, incy, r);
}
cublasStatus_t cublasSaxpy_v2(cublasHandle_t h, int n, const float* a, const float* x, int incx, float* y, int incy) {
  return axpy(h, n, a, x, incx, y, incy);
}
cublasStatus_t cublasDaxpy_v2(cublasHandle_t h, int n, const double* a, const double* x, int incx, double* y,
                              int incy) {
  return axpy(h, n, a, x, incx, y, incy);
}
cublasStatus_t cublasScopy_v2(cublasHandle_t h, int n, const float* x, int incx, float* y, int incy) {
  return copy(h, n, x, incx, y, incy);
}
cublasStatus_t cublasDcopy_v2(cublasHandle_t h, int n, const double* x, int incx, double* y, int incy) {
  return copy(h, n, x, incx, y, incy);
}

}  // extern "C"
