// Host dense kernels on column-major arrays: matrix-vector products, a
// product with a transposed matrix, a symmetric rank-k update and a blocked
// Cholesky factorisation. Every matrix is a pointer to its first element and a
// leading dimension; nothing here checks sizes or allocates.
#pragma once

#include <cstddef>

#include "inc/vexexcept.h"

namespace vexsimd {

// "The pivot of Cholesky decomposition is %g at row %u.", with the pivot and
// its row (from 0 within the block factored) kept for callers that say in
// their own terms which matrix failed.
class PivotFault : public vex::AppException {
public:
  PivotFault(double pivot, unsigned long row);

  double pivot;
  unsigned long row;
};

// y[0..m-1] += A x (add) or -= A x, A m x n, x of n elements.
template <typename T, bool add>
void gemv(unsigned long m, unsigned long n, const T* A, unsigned long lda, const T* x, T* y);

// y[j] += (add) or -= the dot product of column j of A with x, j < n; A m x n,
// x of m elements.
template <typename T, bool add>
void gtmv(unsigned long m, unsigned long n, const T* A, unsigned long lda, const T* x, T* y);

// Columns 0 and 1 of C (m rows) += (add) or -= A(:, 0..1) B(0..1, 0..1)^T.
template <typename T>
void gmtm_block(unsigned long m, const T* A, unsigned long lda, const T* B, unsigned long ldb, T* C, unsigned long ldc,
                bool add);

// C += A B^T, A m x k, B n x k, C m x n.
template <typename T, bool add>
void gmtm(unsigned long m, unsigned long n, unsigned long k, const T* A, unsigned long lda, const T* B,
          unsigned long ldb, T* C, unsigned long ldc);

// C += A A^T on the upper triangle of C (A n x k). upperOnly false then
// mirrors the strict upper triangle into the lower one; with upperOnly true
// the entries below the diagonal are left with partial sums.
template <typename T, bool add, bool upperOnly>
void syrk(unsigned long n, unsigned long k, const T* A, unsigned long lda, T* C, unsigned long ldc);

// Solves U x = b in place by back substitution, U n x n upper triangular
// (only its upper triangle is read).
template <typename T>
void backSubstitute(unsigned long n, const T* U, unsigned long ldu, T* b);

// Solves U^T x = b in place by forward substitution, U as above.
template <typename T>
void forwardSubstitute(unsigned long n, const T* U, unsigned long ldu, T* b);

// In-place Cholesky factorisation A = U^T U read from the upper triangle,
// blocked by rows so that a block row stays in cache.
template <typename T>
class LLTPart {
public:
  static constexpr unsigned long BLOCK = 128;

  explicit LLTPart(bool keepLower = false) : keepLower(keepLower) {}
  virtual ~LLTPart() {}

  // Leaves U in the upper triangle; with keepLower false the strict lower
  // triangle is cleared. Raises PivotFault on a pivot that is not positive
  // and finite.
  void find(unsigned long n, T* A, unsigned long lda) const;

  // Reduces the block rows j..j+count-1 by the rows of U already computed.
  void updateRightStrip(unsigned long n, T* A, unsigned long lda, unsigned long j, unsigned long count) const;

  // Factors the diagonal block of rows and columns j..j+count-1.
  void findSubCholesky(unsigned long n, T* A, unsigned long lda, unsigned long j, unsigned long count) const;

  bool keepLower;
};

}  // namespace vexsimd
