// Column-major matrices in host memory with the few host linear-algebra
// operations the double-precision statistics need. The leading dimension of
// a matrix is always its row count. The products, cross-products and the
// back substitution exist for double only; other element types are plain
// containers. Also the identity-resettable matrix and the Cholesky holder of
// the samplers.
#pragma once

#include <cstring>

#include "inc/vexsimd.h"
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

  // Gives an owned matrix the shape rows x cols; the contents are kept only
  // when the storage did not have to grow.
  void resize(unsigned long r, unsigned long c) {
    data.alloc(r * c);
    rows = r;
    cols = c;
  }

  // Writes src as the block whose top-left element is (r0, c0).
  void copy(const HostMatrix& src, unsigned long r0, unsigned long c0) const {
    if (r0 == 0 && src.rows == rows) {
      if (src.data.length() != 0) std::memcpy(data.data + c0 * rows, src.data.data, src.data.length() * sizeof(T));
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
  // Solves U^T X = B in place of B by forward substitution, this being the
  // upper triangular U.
  void forwardsolve(const HostMatrix& B) const;

  // Sets every element to 0.
  void zero() const {
    if (data.length() != 0) std::memset(data.data, 0, data.length() * sizeof(T));
  }

  unsigned long rows;
  unsigned long cols;
  MathVector<T> data;
};

// A host matrix whose reset() writes the identity (shape it first).
template <typename T>
class IdentityMatrix : public HostMatrix<T> {
public:
  using HostMatrix<T>::HostMatrix;

  // Zeroes every element, then puts 1 on the diagonal.
  void reset() const {
    const size_t n = this->data.length();
    if (n == 0) return;
    std::memset(this->data.data, 0, n * sizeof(T));
    const unsigned long diagonal = this->rows < this->cols ? this->rows : this->cols;
    for (unsigned long i = 0; i < diagonal; ++i) this->data.data[i * (this->rows + 1)] = T(1);
  }
};

// The Cholesky factoriser every sampler object owns: llt.find(n, A, lda)
// leaves the upper triangular U with U^T U = A (read from the upper triangle)
// in place and zeroes the strict lower triangle.
template <typename T>
class CholFactor {
public:
  CholFactor() : llt(false) {}
  virtual ~CholFactor() {}

  vexsimd::LLTPart<T> llt;
};

template <>
void HostMatrix<double>::multiply(const HostMatrix& A, const HostMatrix& B) const;
template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, bool upperOnly) const;
template <>
void HostMatrix<double>::crossprod(const HostMatrix& A, const HostMatrix& B) const;
template <>
void HostMatrix<double>::backsolve(const HostMatrix& B) const;
template <>
void HostMatrix<double>::forwardsolve(const HostMatrix& B) const;

}  // namespace vex
