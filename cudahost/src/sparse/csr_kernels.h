// The arithmetic of the sparse products on CSR data. Every output element
// sums its products in stored order, so a result does not depend on how
// the rows are split over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/parallel_for.h"
#include "sparse_impl.h"

namespace cudahost {
namespace sparse {

// Runs body(first, last) over [0, rows) in pieces on the worker pool when
// the work (a rough count of multiply-adds) pays for the hand-over; a few
// pieces per thread even out rows of unequal length.
template <class Body>
void forRowRanges(int64_t rows, double work, Body&& body) {
  constexpr double kParallelWork = 1 << 16;
  if (rows <= 0) return;
  if (work < kParallelWork || rows < 2) {
    body(int64_t(0), rows);
    return;
  }
  const int64_t pieces = std::min<int64_t>(rows, 4 * int64_t(detail::parallelWidth()));
  detail::parallelFor(rows, (rows + pieces - 1) / pieces, body);
}

// beta = 0 leaves the old output unread, so that it may hold anything.
template <class T>
inline T blend(T alpha, T sum, T beta, T old) {
  return beta == T(0) ? alpha * sum : alpha * sum + beta * old;
}

// sum plus the products of the entries [p, end) of a row with x, in order.
template <class T>
inline T rowSum(const Csr<T>& a, const T* x, int p, int end, T sum) {
  for (; p < end; ++p) sum += a.values[p] * x[a.colInd[p]];
  return sum;
}

// y = alpha A x + beta y, four rows at a time: their sums side by side over
// the entries the four have in common, then each on to its end. Every sum
// keeps its row's order, while the four chains of additions overlap.
template <class T>
void csrTimesVector(const Csr<T>& a, T alpha, const T* x, T beta, T* y) {
  if (a.rows == 0) return;  // the offsets may be absent
  const double work = static_cast<double>(a.offsets[a.rows] - a.offsets[0]) + a.rows;
  forRowRanges(a.rows, work, [&](int64_t first, int64_t last) {
    int64_t r = first;
    for (; r + 4 <= last; r += 4) {
      const int* o = a.offsets + r;
      const int p0 = o[0], p1 = o[1], p2 = o[2], p3 = o[3];
      const int common = std::min(std::min(p1 - p0, p2 - p1), std::min(p3 - p2, o[4] - p3));
      T s0 = T(0), s1 = T(0), s2 = T(0), s3 = T(0);
      for (int q = 0; q < common; ++q) {
        s0 += a.values[p0 + q] * x[a.colInd[p0 + q]];
        s1 += a.values[p1 + q] * x[a.colInd[p1 + q]];
        s2 += a.values[p2 + q] * x[a.colInd[p2 + q]];
        s3 += a.values[p3 + q] * x[a.colInd[p3 + q]];
      }
      y[r] = blend(alpha, rowSum(a, x, p0 + common, p1, s0), beta, y[r]);
      y[r + 1] = blend(alpha, rowSum(a, x, p1 + common, p2, s1), beta, y[r + 1]);
      y[r + 2] = blend(alpha, rowSum(a, x, p2 + common, p3, s2), beta, y[r + 2]);
      y[r + 3] = blend(alpha, rowSum(a, x, p3 + common, o[4], s3), beta, y[r + 3]);
    }
    for (; r < last; ++r) y[r] = blend(alpha, rowSum(a, x, a.offsets[r], a.offsets[r + 1], T(0)), beta, y[r]);
  });
}

// C = alpha A op(B) + beta C, with C of A.rows x n. op(B) is B (ldb-strided
// columns of A.cols elements) or, when transB, the transpose of an n x A.cols
// matrix.
template <class T>
void csrTimesDense(const Csr<T>& a, int64_t n, T alpha, const T* B, int64_t ldb, bool transB, T beta, T* C,
                   int64_t ldc) {
  if (a.rows == 0) return;  // the offsets may be absent
  const double work = (static_cast<double>(a.offsets[a.rows] - a.offsets[0]) + a.rows) * n;
  forRowRanges(a.rows, work, [&](int64_t first, int64_t last) {
    if (!transB) {
      // Four columns of B per pass over the row's entries.
      for (int64_t r = first; r < last; ++r) {
        const int p0 = a.offsets[r], p1 = a.offsets[r + 1];
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
          const T* b0 = B + j * ldb;
          const T* b1 = b0 + ldb;
          const T* b2 = b1 + ldb;
          const T* b3 = b2 + ldb;
          T s0 = T(0), s1 = T(0), s2 = T(0), s3 = T(0);
          for (int p = p0; p < p1; ++p) {
            const T v = a.values[p];
            const int c = a.colInd[p];
            s0 += v * b0[c];
            s1 += v * b1[c];
            s2 += v * b2[c];
            s3 += v * b3[c];
          }
          C[r + j * ldc] = blend(alpha, s0, beta, C[r + j * ldc]);
          C[r + (j + 1) * ldc] = blend(alpha, s1, beta, C[r + (j + 1) * ldc]);
          C[r + (j + 2) * ldc] = blend(alpha, s2, beta, C[r + (j + 2) * ldc]);
          C[r + (j + 3) * ldc] = blend(alpha, s3, beta, C[r + (j + 3) * ldc]);
        }
        for (; j < n; ++j) {
          const T* b = B + j * ldb;
          T sum = T(0);
          for (int p = p0; p < p1; ++p) sum += a.values[p] * b[a.colInd[p]];
          C[r + j * ldc] = blend(alpha, sum, beta, C[r + j * ldc]);
        }
      }
      return;
    }
    // Row c of op(B) is column c of B: walk it contiguously.
    std::vector<T> sums(static_cast<size_t>(n));
    for (int64_t r = first; r < last; ++r) {
      std::fill(sums.begin(), sums.end(), T(0));
      for (int p = a.offsets[r]; p < a.offsets[r + 1]; ++p) {
        const T v = a.values[p];
        const T* b = B + static_cast<int64_t>(a.colInd[p]) * ldb;
        for (int64_t j = 0; j < n; ++j) sums[j] += v * b[j];
      }
      for (int64_t j = 0; j < n; ++j) C[r + j * ldc] = blend(alpha, sums[j], beta, C[r + j * ldc]);
    }
  });
}

// Byte offsets of the transpose's arrays inside the work buffer.
struct TransposeLayout {
  size_t values;
  size_t offsets;
  size_t colInd;
  size_t total;
};

template <class T>
TransposeLayout transposeLayout(int64_t cols, int64_t nnz) {
  const auto align = [](size_t bytes) { return (bytes + 15) & ~size_t(15); };
  TransposeLayout l;
  l.values = 0;
  l.offsets = align(static_cast<size_t>(nnz) * sizeof(T));
  l.colInd = l.offsets + align(static_cast<size_t>(cols + 1) * sizeof(int));
  l.total = l.colInd + align(static_cast<size_t>(nnz) * sizeof(int));
  return l;
}

// Work space that a product with A transposed asks for.
inline size_t transposeBytes(const cusparseSpMatDescr& a) {
  return a.valueType == CUDA_R_32F ? transposeLayout<float>(a.cols, a.nnz).total
                                   : transposeLayout<double>(a.cols, a.nnz).total;
}

// The transpose of A in CSR form, built in the work buffer by a counting
// sort over columns; rows stay in ascending order within each column.
template <class T>
Csr<T> transposeInto(const Csr<T>& a, int64_t nnz, void* buffer) {
  const TransposeLayout l = transposeLayout<T>(a.cols, nnz);
  auto* base = static_cast<unsigned char*>(buffer);
  T* values = reinterpret_cast<T*>(base + l.values);
  int* offsets = reinterpret_cast<int*>(base + l.offsets);
  int* colInd = reinterpret_cast<int*>(base + l.colInd);
  std::fill(offsets, offsets + a.cols + 1, 0);
  if (a.rows == 0) return Csr<T>{a.cols, a.rows, offsets, colInd, values};
  for (int p = a.offsets[0]; p < a.offsets[a.rows]; ++p) ++offsets[a.colInd[p] + 1];
  for (int64_t c = 0; c < a.cols; ++c) offsets[c + 1] += offsets[c];
  // offsets[c] serves as column c's cursor, then is shifted back.
  for (int64_t r = 0; r < a.rows; ++r) {
    for (int p = a.offsets[r]; p < a.offsets[r + 1]; ++p) {
      const int dst = offsets[a.colInd[p]]++;
      colInd[dst] = static_cast<int>(r);
      values[dst] = a.values[p];
    }
  }
  for (int64_t c = a.cols; c > 0; --c) offsets[c] = offsets[c - 1];
  offsets[0] = 0;
  return Csr<T>{a.cols, a.rows, offsets, colInd, values};
}

}  // namespace sparse
}  // namespace cudahost
