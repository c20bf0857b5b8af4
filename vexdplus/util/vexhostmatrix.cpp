// Products, cross-products and back substitution of host matrices, on the
// host dense kernels.
#include "inc/vexhostmatrix.h"

#include "inc/vexsimd.h"

namespace vex {

template <>
void HostMatrix<double>::multiply(const HostMatrix& A, const HostMatrix& B) const {
  zero();
  for (unsigned long j = 0; j < cols; ++j)
    vexsimd::gemv<double, true>(rows, A.cols, A.data.data, A.rows, B.data.data + j * B.rows, data.data + j * rows);
}

template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, bool upperOnly) const {
  zero();
  // Column j of the result gets rows 0..j: the upper triangle and the diagonal.
  for (unsigned long j = 0; j < A.cols; ++j)
    vexsimd::gtmv<double, true>(A.rows, j + 1, A.data.data, A.rows, A.data.data + j * A.rows, data.data + j * rows);
  if (upperOnly) return;
  for (unsigned long j = 1; j < A.cols; ++j)
    for (unsigned long i = 0; i < j; ++i) data.data[j + i * rows] = data.data[i + j * rows];
}

template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, const HostMatrix& B) const {
  zero();
  for (unsigned long j = 0; j < cols; ++j)
    vexsimd::gtmv<double, true>(A.rows, rows, A.data.data, A.rows, B.data.data + j * B.rows, data.data + j * rows);
}

template <>
void HostMatrix<double>::backsolve(const HostMatrix& B) const {
  for (unsigned long c = 0; c < B.cols; ++c) vexsimd::backSubstitute(rows, data.data, rows, B.data.data + c * B.rows);
}

template <>
void HostMatrix<double>::forwardsolve(const HostMatrix& B) const {
  for (unsigned long c = 0; c < B.cols; ++c)
    vexsimd::forwardSubstitute(rows, data.data, rows, B.data.data + c * B.rows);
}

}  // namespace vex
