// Gibbs draw of the nvar x nz matrix Delta of the hierarchical multinomial
// logit: beta_u - mu_k = Delta z_u + e_u, e_u ~ N(0, Sigma_k) for the units of
// component k, and vec(Delta) ~ N(vec(Deltabar), A^-1). Precision
// Q = A + sum_k (Z_k^T Z_k (x) Sigma_k^-1), mean Q^-1 (A vec(Deltabar) +
// sum_k vec(Sigma_k^-1 B_k^T Z_k)) with B_k the units' centred coefficients.
#pragma once

#include <cstdint>

#include "inc/vexhostmatrix.h"
#include "inc/vexstream.h"
#include "rbayes/rhiermnlindex.h"

namespace rbayes {

template <typename T>
class RHierMnlDeltaVar {
public:
  // Z (nlgt x nz), Deltabar (nvar x nz) and A ((nz nvar) x (nz nvar), kept by
  // address: it must outlive the object).
  RHierMnlDeltaVar(RHierMnlIndex<T>& index, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& deltaBar,
                   const vex::HostMatrix<T>& A);
  virtual ~RHierMnlDeltaVar() {}

  // Overwrites delta (nvar x nz) with a draw from its full conditional;
  // reads nvar nz normals. compRooti is not read.
  void sample(const vex::HostMatrix<T>& betas, const vex::HostMatrix<T>& delta, const vex::HostMatrix<T>& compMeans,
              const vex::HostMatrix<T>& compRooti, const vex::HostMatrix<T>& compPrec, vex::DataStream<T>& normals);

  RHierMnlIndex<T>* index;
  const vex::HostMatrix<T>* priorPrec;
  uint64_t unitCount, covCount, coefCount, deltaLen;
  vex::HostMatrix<T> zTrans;     // Z^T
  vex::HostMatrix<T> priorTerm;  // A vec(Deltabar)
  vex::HostMatrix<T> postPrec;   // Q, then its upper factor
  vex::HostMatrix<T> rhs;
  vex::HostMatrix<T> postMean;
  vex::HostMatrix<T> zz;
  vex::HostMatrix<T> kron;
  vex::HostMatrix<T> bz;
  vex::HostMatrix<T> pbz;
  vex::MathVector<T> betaSorted;
  vex::MathVector<T> zSorted;
  vex::IdentityMatrix<T> postCov;  // Q^-1, then its upper factor
  vex::CholFactor<T> chol;
};

}  // namespace rbayes
