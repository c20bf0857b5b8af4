// Cholesky factorisation of many small symmetric positive-definite matrices
// of one order at once on the device (the packed-storage form of LAPACK's
// dpptrf, upper triangle): each matrix is its upper triangle packed column by
// column, element (i, j), i <= j, at i + j(j+1)/2, and the batch lies back to
// back. Every matrix is replaced in place by U with A = U^T U; read row by row
// the same memory is the lower factor L = U^T with A = L L^T.
//
// The factorisation may stop after the first R rows of U: the trailing
// columns R .. D-1 then hold, in rows 0 .. R-1, L^-1 times what they held
// (L the factor of the leading R x R block), a forward substitution done by
// the same dot products; their rows R and below are neither read nor
// written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inc/vexvectors.h"

namespace vxq_multichol {

template <typename T>
class MultiCholesky {
public:
  // Largest order: offsets within one matrix are 32-bit.
  static constexpr uint64_t MAX_ORDER = 65536;

  // Fixes the device's order constants for D; D must be 1 .. MAX_ORDER, and
  // rows (the rows of U to compute, all of them by default) at most D.
  explicit MultiCholesky(size_t D) : MultiCholesky(D, D) {}
  MultiCholesky(size_t D, size_t rows);
  virtual ~MultiCholesky() {}

  // Factorises the floor(length / D2) matrices of mats in place (trailing
  // elements are ignored). When any pivot is not positive and finite the
  // whole batch is still processed, then "The matrices are not positive
  // definite." is raised; the failed matrices hold NaN or infinities from the
  // failed step on.
  void find(vex::DeviceVector<T>& mats);

  uint64_t D;        // order of every matrix
  uint64_t D2;       // packed length D(D+1)/2
  uint64_t R;        // rows of U computed
  uint64_t B;        // lane groups of 32 threads sharing one matrix: 1, 2, 4 or 8 as D grows
  uint64_t maxGrid;  // launch cap: one wave of blocks, one matrix per block
};

}  // namespace vxq_multichol
