// Column-major matrices in host memory with the few host linear-algebra
// operations the double-precision statistics need. The leading dimension of
// a matrix is always its row count. The products, cross-products and the
// back substitution exist for double only; other element types are plain
// containers.
#pragma once

#include <cstring>

#include "inc/vexvectors.h"

namespace vex {

template <typename T>
class HostMatrix {
public:
  // An empty matrix of the given storage type; give it a shape by setting
  // rows and cols and calling data.alloc(rows * cols).
  explicit HostMatrix(MemAllocType type = MEM_HOST) : rows(0), cols(0), data(type) {}

  // rows x cols uninitialised elements of the given storage type.
  HostMatrix(unsigned long rows, unsigned long cols, MemAllocType type)
      : rows(rows), cols(cols), data(rows * cols, type) {}

  // A view of rows x cols caller elements: never freed, grown or copied.
  HostMatrix(T* foreign, unsigned long rows, unsigned long cols)
      : rows(rows), cols(cols), data(foreign, rows * cols, MEM_HOST) {}

  // A copy of src, transposed when asked, in fresh storage of the given type.
  HostMatrix(const HostMatrix& src, bool transpose, MemAllocType type = MEM_HOST)
      : rows(transpose ? src.cols : src.rows), cols(transpose ? src.rows : src.cols), data(src.data.length(), type) {
    if (!transpose || src.rows == 1 || src.cols == 1) {
      if (src.data.length() != 0) std::memcpy(data.data, src.data.data, src.data.length() * sizeof(T));
      return;
    }
    for (unsigned long i = 0; i < src.rows; ++i) {
      T* column = data.data + i * rows;
      for (unsigned long j = 0; j < src.cols; ++j) column[j] = src.data.data[i + j * src.rows];
    }
  }

  virtual ~HostMatrix() {}

  // Writes src as the block whose top-left element is (r0, c0).
  void copy(const HostMatrix& src, unsigned long r0, unsigned long c0) const {
    if (r0 == 0 && src.rows == rows) {
      if (src.data.length() != 0)
        std::memcpy(data.data + c0 * rows, src.data.data, src.data.length() * sizeof(T));
      return;
    }
    for (unsigned long j = 0; j < src.cols; ++j)
      std::memcpy(data.data + r0 + (c0 + j) * rows, src.data.data + j * src.rows, src.rows * sizeof(T));
  }

  // this (shaped n x m) = the transpose of the column-major m x n array src.
  void tcopy(const T* src, unsigned long m, unsigned long n) const {
    if (m == 1 || n == 1) {
      if (data.length() != 0) std::memcpy(data.data, src, data.length() * sizeof(T));
      return;
    }
    for (unsigned long i = 0; i < m; ++i) {
      T* column = data.data + i * n;
      for (unsigned long j = 0; j < n; ++j) column[j] = src[i + j * m];
    }
  }

  // this = A B
  void multiply(const HostMatrix& A, const HostMatrix& B) const;
  // this = A^T A; with upperOnly the strict lower triangle stays zero,
  // otherwise it mirrors the upper one.
  void crossprod(const HostMatrix& A, bool upperOnly) const;
  // this = A^T B
  void crossprod(const HostMatrix& A, const HostMatrix& B) const;
  // Solves U X = B in place of B, this being the upper triangular U (only the
  // upper triangle and the diagonal are read).
  void backsolve(const HostMatrix& B) const;

  unsigned long rows;
  unsigned long cols;
  MathVector<T> data;

private:
  void zero() const {
    if (data.length() != 0) std::memset(data.data, 0, data.length() * sizeof(T));
  }
};

template <>
void HostMatrix<double>::multiply(const HostMatrix& A, const HostMatrix& B) const;
template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, bool upperOnly) const;
template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, const HostMatrix& B) const;
template <>
void HostMatrix<double>::backsolve(const HostMatrix& B) const;

}  // namespace vex
