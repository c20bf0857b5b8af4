// Factoring a prior matrix on its own: one that is not positive definite is
// named as the caller's argument instead of by a Cholesky pivot and row.
#pragma once

#include "inc/vexexcept.h"
#include "inc/vexhostmatrix.h"

namespace rbayes {

// chol(M) in place, M an n x n prior matrix the caller passed as name.
template <typename T>
void factorPrior(const vex::CholFactor<T>& chol, T* M, unsigned long n, const char* name) {
  try {
    chol.llt.find(n, M, n);
  } catch (const vex::AppException& e) {
    vex::fault("Invalid %s: it is not positive definite (%s)", name, e.what());
  }
}

}  // namespace rbayes
