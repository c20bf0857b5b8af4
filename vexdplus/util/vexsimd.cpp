// Host dense kernels. The loops take two columns per pass and keep
// independent accumulators per lane so that the compiler can map them onto
// two-wide SIMD without reassociating any sum.
#include "inc/vexsimd.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "inc/vexexcept.h"

namespace vexsimd {

namespace {

// The row is narrowed to unsigned for %u; a pivot of -0.5 at row 3 reads "...is -0.5 at row 3."
std::string pivotText(double pivot, unsigned long row) {
  char text[96];
  std::snprintf(text, sizeof text, "The pivot of Cholesky decomposition is %g at row %u.", pivot, (unsigned)row);
  return text;
}

// Negation is exact in IEEE arithmetic, so (-x)*a rounds like -(x*a), and the subtracting kernels
// round as the adding ones do.
template <typename T, bool add>
inline T signed_(T v) {
  return add ? v : -v;
}

}  // namespace

// Computes y plus or minus A*x for an m by n A stored in columns of stride lda. Columns go in
// pairs, with an odd last column on its own: n = 5 runs (0,1), then (2,3), then 4.
template <typename T, bool add>
void gemv(unsigned long m, unsigned long n, const T* A, unsigned long lda, const T* x, T* __restrict y) {
  unsigned long j = 0;
  for (; j + 1 < n; j += 2) {
    const T* a0 = A + j * lda;
    const T* a1 = a0 + lda;
    const T x0 = signed_<T, add>(x[j]);
    const T x1 = signed_<T, add>(x[j + 1]);
    // Both products are summed before y[i] is added, in this fixed order, so every row rounds
    // alike whatever lanes the loop is mapped to.
    for (unsigned long i = 0; i < m; ++i) y[i] = (a1[i] * x1 + a0[i] * x0) + y[i];
  }
  if (j < n) {
    const T* a0 = A + j * lda;
    const T x0 = signed_<T, add>(x[j]);
    for (unsigned long i = 0; i < m; ++i) y[i] += a0[i] * x0;
  }
}

// Adds or subtracts the dot product of column j with x into y[j]. Paired columns keep separate
// even-row and odd-row sums that are joined at the end; an odd last column sums sequentially
// instead, so its rounding differs.
template <typename T, bool add>
void gtmv(unsigned long m, unsigned long n, const T* A, unsigned long lda, const T* x, T* __restrict y) {
  const unsigned long even = m & ~1UL;
  unsigned long j = 0;
  for (; j + 1 < n; j += 2) {
    const T* a0 = A + j * lda;
    const T* a1 = a0 + lda;
    // Two lanes per column: rows 0, 2, 4, ... and rows 1, 3, 5, ...
    T s00 = 0, s01 = 0, s10 = 0, s11 = 0;
    for (unsigned long i = 0; i < even; i += 2) {
      s00 += a0[i] * x[i];
      s01 += a0[i + 1] * x[i + 1];
      s10 += a1[i] * x[i];
      s11 += a1[i + 1] * x[i + 1];
    }
    T d0 = s00 + s01;
    T d1 = s10 + s11;
    if (even < m) {
      d0 += a0[even] * x[even];
      d1 += a1[even] * x[even];
    }
    y[j] += signed_<T, add>(d0);
    y[j + 1] += signed_<T, add>(d1);
  }
  if (j < n) {
    const T* a0 = A + j * lda;
    T d = 0;
    for (unsigned long i = 0; i < m; ++i) d += a0[i] * x[i];
    y[j] += signed_<T, add>(d);
  }
}

// Two columns of C take A(:,0..1) times the transpose of the 2 by 2 block at B, so C(:,0) gets
// A(:,0)*B(0,0) + A(:,1)*B(0,1). The run-time sign is applied once to the four B entries, which
// keeps the loop free of branches.
template <typename T>
void gmtm_block(unsigned long m, const T* A, unsigned long lda, const T* B, unsigned long ldb, T* __restrict C,
                unsigned long ldc, bool add) {
  const T* a0 = A;
  const T* a1 = A + lda;
  T b00 = B[0], b10 = B[1], b01 = B[ldb], b11 = B[ldb + 1];
  if (!add) {
    b00 = -b00;
    b10 = -b10;
    b01 = -b01;
    b11 = -b11;
  }
  T* c0 = C;
  T* c1 = C + ldc;
  for (unsigned long i = 0; i < m; ++i) {
    const T x0 = a0[i];
    const T x1 = a1[i];
    c0[i] += x0 * b00 + x1 * b01;
    c1[i] += x0 * b10 + x1 * b11;
  }
}

namespace {

// C(0..rows-1, c) += (or -=) a(0..rows-1) * s
template <typename T, bool add>
inline void axpyColumn(unsigned long rows, const T* a, T s, T* __restrict c) {
  const T t = signed_<T, add>(s);
  for (unsigned long i = 0; i < rows; ++i) c[i] += a[i] * t;
}

}  // namespace

// Computes C (m by n) plus or minus A (m by k) times B^T, with B being n by k, in 2 by 2 steps
// through gmtm_block. An odd last C column takes the pair in two passes, and an odd last A column
// is applied to each C column alone.
template <typename T, bool add>
void gmtm(unsigned long m, unsigned long n, unsigned long k, const T* A, unsigned long lda, const T* B,
          unsigned long ldb, T* C, unsigned long ldc) {
  unsigned long p = 0;
  for (; p + 1 < k; p += 2) {
    const T* ap = A + p * lda;
    unsigned long c = 0;
    for (; c + 1 < n; c += 2) gmtm_block<T>(m, ap, lda, B + c + p * ldb, ldb, C + c * ldc, ldc, add);
    if (c < n) {
      axpyColumn<T, add>(m, ap, B[c + p * ldb], C + c * ldc);
      axpyColumn<T, add>(m, ap + lda, B[c + (p + 1) * ldb], C + c * ldc);
    }
  }
  if (p < k) {
    const T* ap = A + p * lda;
    for (unsigned long c = 0; c < n; ++c) axpyColumn<T, add>(m, ap, B[c + p * ldb], C + c * ldc);
  }
}

// Computes C plus or minus A*A^T for an n by n C and k columns of A, using gmtm's pair scheme with
// B taken from A itself.
template <typename T, bool add, bool upperOnly>
void syrk(unsigned long n, unsigned long k, const T* A, unsigned long lda, T* C, unsigned long ldc) {
  unsigned long p = 0;
  for (; p + 1 < k; p += 2) {
    const T* ap = A + p * lda;
    unsigned long c = 0;
    // Rows 0..c+1 of the column pair: the upper triangle plus one entry below.
    for (; c + 1 < n; c += 2) gmtm_block<T>(c + 2, ap, lda, A + c + p * lda, lda, C + c * ldc, ldc, add);
    if (c < n) {
      axpyColumn<T, add>(n, ap, A[c + p * lda], C + c * ldc);
      axpyColumn<T, add>(n, ap + lda, A[c + (p + 1) * lda], C + c * ldc);
    }
  }
  if (p < k) {
    const T* ap = A + p * lda;
    for (unsigned long c = 0; c < n; ++c) axpyColumn<T, add>(upperOnly ? c + 1 : n, ap, A[c + p * lda], C + c * ldc);
  }
  // The pairs leave only C(c+1,c) below the diagonal, so the lower triangle is copied from the
  // upper one: for n = 3, C(1,0), C(2,0) and C(2,1) take C(0,1), C(0,2) and C(1,2).
  if (!upperOnly) {
    for (unsigned long c = 1; c < n; ++c)
      for (unsigned long i = 0; i < c; ++i) C[c + i * ldc] = C[i + c * ldc];
  }
}

// Solves U*x = b in place from the bottom up; once x[j] is known, column j of U above the diagonal
// times x[j] is removed from the unsolved rows. The countdown j-- > 0 does nothing for n = 0.
template <typename T>
void backSubstitute(unsigned long n, const T* U, unsigned long ldu, T* b) {
  for (unsigned long j = n; j-- > 0;) {
    const T x = b[j] / U[j + j * ldu];
    b[j] = x;
    const T* u = U + j * ldu;
    for (unsigned long i = 0; i < j; ++i) b[i] -= u[i] * x;
  }
}

// Solves U^T*x = b in place from the first row down, reading only the upper triangle of U.
template <typename T>
void forwardSubstitute(unsigned long n, const T* U, unsigned long ldu, T* b) {
  // Row j of U^T is column j of U: one dot product with the solved part.
  for (unsigned long j = 0; j < n; ++j) {
    const T* u = U + j * ldu;
    T s = b[j];
    for (unsigned long i = 0; i < j; ++i) s -= u[i] * b[i];
    b[j] = s / u[j];
  }
}

PivotFault::PivotFault(double pivot, unsigned long row)
    : vex::AppException(pivotText(pivot, row).c_str()), pivot(pivot), row(row) {}

// Block rows j..j+count-1 lose the contribution of the finished rows 0..j-1: entry (j+l, c) is
// reduced by U(0..j-1, j+l) dot U(0..j-1, c). This must run before findSubCholesky on the same
// block.
template <typename T>
void LLTPart<T>::updateRightStrip(unsigned long n, T* A, unsigned long lda, unsigned long j,
                                  unsigned long count) const {
  if (j == 0) return;
  const T* strip = A + j * lda;  // rows 0..j-1 of columns j.. hold finished rows of U
  if (j + count >= n) {
    // Last block: only the upper triangle of the diagonal block is left.
    for (unsigned long c = 0; c < count; ++c)
      gtmv<T, false>(j, c + 1, strip, lda, A + (j + c) * lda, A + j + (j + c) * lda);
    return;
  }
  for (unsigned long c = j; c < n; ++c) gtmv<T, false>(j, count, strip, lda, A + c * lda, A + j + c * lda);
}

// Factors the diagonal block row by row: each row is gathered, reduced by the rows above it, and
// then its diagonal is rooted and the rest of the row is divided by that root.
template <typename T>
void LLTPart<T>::findSubCholesky(unsigned long, T* A, unsigned long lda, unsigned long j, unsigned long count) const {
  // buffer[i] holds the current row's entry of column j + i, gathered so that
  // the row is read contiguously rather than with stride lda.
  T buffer[BLOCK];
  T* D = A + j + j * lda;
  for (unsigned long i = 0; i < count; ++i) buffer[i] = D[i * lda];
  for (unsigned long e = 0; e < count; ++e) {
    // The negated test also catches NaN, zero and negative pivots. The reported row is global, for
    // example 2*BLOCK + 3 when j = 2*BLOCK and e = 3.
    const T p = buffer[e];
    // An infinite pivot fails too: its row of U would hold infinities and
    // zeros that multiply back to no part of A.
    if (!(p > 0 && p < std::numeric_limits<T>::infinity())) throw PivotFault((double)p, j + e);
    const T s = std::sqrt(p);
    D[e + e * lda] = s;
    for (unsigned long i = e + 1; i < count; ++i) D[e + i * lda] = buffer[i] / s;
    if (e + 1 < count) {
      const unsigned long r = e + 1;
      // Row r is reloaded from D; the gtmv below subtracts U(0..r-1, i) dot U(0..r-1, r), leaving
      // row r reduced by every row already factored.
      for (unsigned long i = r; i < count; ++i) buffer[i] = D[r + i * lda];
      gtmv<T, false>(r, count - r, D + r * lda, lda, D + r * lda, buffer + r);
    }
  }
}

// Computes A = U^T*U with U written over the upper triangle, which is the only part read. Each
// block of BLOCK columns is updated, then factored, then used to solve the rows to its right.
template <typename T>
void LLTPart<T>::find(unsigned long n, T* A, unsigned long lda) const {
  if (n == 0) return;
  unsigned long j = 0;
  // The test is strict so that the final block, full or short, goes to the calls after the loop
  // and takes the last-block path; n = 2*BLOCK loops only for j = 0.
  for (; j + BLOCK < n; j += BLOCK) {
    updateRightStrip(n, A, lda, j, BLOCK);
    findSubCholesky(n, A, lda, j, BLOCK);
    // Block rows to the right: solve U_JJ^T X = A_J,c column by column.
    for (unsigned long c = j + BLOCK; c < n; ++c) {
      T* col = A + c * lda;
      for (unsigned long l = 0; l < BLOCK; ++l) {
        const unsigned long row = j + l;
        // A[row + r*lda] is U(row, r), so this is forward substitution down the block.
        const T t = col[row] / A[row + row * lda];
        col[row] = t;
        for (unsigned long r = row + 1; r < j + BLOCK; ++r) col[r] -= A[row + r * lda] * t;
      }
    }
  }
  updateRightStrip(n, A, lda, j, n - j);
  findSubCholesky(n, A, lda, j, n - j);
  // Rows c+1..n-1 of column c are contiguous, so one memset clears the strict lower part of each
  // column.
  if (!keepLower) {
    for (unsigned long c = 0; c + 1 < n; ++c) std::memset(A + c + 1 + c * lda, 0, (n - c - 1) * sizeof(T));
  }
}

template void gemv<double, true>(unsigned long, unsigned long, const double*, unsigned long, const double*, double*);
template void gtmv<double, true>(unsigned long, unsigned long, const double*, unsigned long, const double*, double*);
template void gtmv<double, false>(unsigned long, unsigned long, const double*, unsigned long, const double*, double*);
template void gmtm_block<double>(unsigned long, const double*, unsigned long, const double*, unsigned long, double*,
                                 unsigned long, bool);
template void gmtm<double, true>(unsigned long, unsigned long, unsigned long, const double*, unsigned long,
                                 const double*, unsigned long, double*, unsigned long);
template void syrk<double, true, false>(unsigned long, unsigned long, const double*, unsigned long, double*,
                                        unsigned long);
template void syrk<double, true, true>(unsigned long, unsigned long, const double*, unsigned long, double*,
                                       unsigned long);
template void backSubstitute<double>(unsigned long, const double*, unsigned long, double*);
template void forwardSubstitute<double>(unsigned long, const double*, unsigned long, double*);
template class LLTPart<double>;

}  // namespace vexsimd
