/*
 * Draws Delta from its normal full conditional. The constructor stores Z transposed and A
 * vec(Deltabar), and sizes the scratch. sample groups Z and the betas by component, sums each
 * component's precision and right-hand side, inverts the total through its Cholesky factor and
 * writes mean plus root times normals into delta.
 */
#include "rbayes/rhiermnldelta.h"

#include "rbayes/rbfactor.h"

namespace rbayes {

template <typename T>
RHierMnlDeltaVar<T>::RHierMnlDeltaVar(RHierMnlIndex<T>& index, const vex::HostMatrix<T>& Z,
                                      const vex::HostMatrix<T>& deltaBar, const vex::HostMatrix<T>& A)
    : index(&index),
      priorPrec(&A),
      unitCount(Z.rows),
      covCount(Z.cols),
      coefCount(deltaBar.rows),
      deltaLen(deltaBar.rows * Z.cols) {
  const uint64_t nq = deltaLen;
  zTrans.resize(covCount, unitCount);
  // Z^T has one column per unit, the layout tsort regroups.
  zTrans.tcopy(Z.data.data, unitCount, covCount);
  priorTerm.resize(nq, 1);
  priorTerm.multiply(A, vex::HostMatrix<T>(deltaBar.data.data, nq, 1));
  postPrec.resize(nq, nq);
  rhs.resize(coefCount, covCount);
  postMean.resize(nq, 1);
  zz.resize(covCount, covCount);
  kron.resize(nq, nq);
  bz.resize(coefCount, covCount);
  pbz.resize(coefCount, covCount);
  betaSorted.alloc(unitCount * coefCount);
  zSorted.alloc(unitCount * covCount);
  postCov.resize(nq, nq);
  postCov.reset();
}

template <typename T>
void RHierMnlDeltaVar<T>::sample(const vex::HostMatrix<T>& betas, const vex::HostMatrix<T>& delta,
                                 const vex::HostMatrix<T>& compMeans, const vex::HostMatrix<T>&,
                                 const vex::HostMatrix<T>& compPrec, vex::DataStream<T>& normals) {
  const uint64_t nvar = coefCount, nz = covCount, nq = deltaLen, ncomp = compMeans.cols;
  index->tsort(zSorted, zTrans);
  index->tsort(betaSorted, betas);
  postPrec.zero();
  rhs.zero();
  T* const Q = postPrec.data.data;
  for (uint64_t k = 0; k < ncomp; ++k) {
    const uint64_t n = index->counts.data[k], offset = index->offsets.data[k];
    // An empty component adds nothing to either sum.
    if (n == 0) continue;
    const vex::HostMatrix<T> Zk(zSorted.data + nz * offset, n, nz);
    const vex::HostMatrix<T> Bk(betaSorted.data + nvar * offset, n, nvar);
    const vex::HostMatrix<T> Pk(compPrec.data.data + k * nvar * nvar, nvar, nvar);
    const T* const mu = compMeans.data.data + k * nvar;
    zz.crossprod(Zk, false);
    // kron(r nvar + i, c nvar + j) = zz(r, c) P_k(i, j)
    T* K = kron.data.data;
    // For nvar = 2 and nz = 2, row 3, column 2 gets zz(1, 1) P_k(1, 0), matching the column-major
    // vec(Delta).
    for (uint64_t c = 0; c < nz; ++c)
      for (uint64_t j = 0; j < nvar; ++j)
        for (uint64_t r = 0; r < nz; ++r) {
          const T z = zz.data.data[r + c * nz];
          for (uint64_t i = 0; i < nvar; ++i) *K++ = z * Pk.data.data[i + j * nvar];
        }
    for (uint64_t i = 0; i < nq * nq; ++i) Q[i] += kron.data.data[i];
    // Centring writes into the sorted copy, not the caller's betas.
    for (uint64_t v = 0; v < nvar; ++v)
      for (uint64_t i = 0; i < n; ++i) Bk.data.data[i + v * n] -= mu[v];
    bz.crossprod(Bk, Zk);
    pbz.multiply(Pk, bz);
    for (uint64_t i = 0; i < nvar * nz; ++i) rhs.data.data[i] += pbz.data.data[i];
  }
  for (uint64_t i = 0; i < nq * nq; ++i) Q[i] += priorPrec->data.data[i];
  factorFormed(
      chol, Q, nq, [] { return "The posterior precision of Delta"; },
      [&] {
        return tooLarge({source("Z", zTrans), source("Ad", *priorPrec)});
      });
  // postCov holds the previous call's factor, so it is reset to the identity before the solves
  // turn it into Q^-1.
  postCov.reset();
  postPrec.forwardsolve(postCov);
  postPrec.backsolve(postCov);
  // rhs is nvar x nz, so its first nq elements are all of it.
  for (uint64_t i = 0; i < nq; ++i) rhs.data.data[i] += priorTerm.data.data[i];
  postMean.multiply(postCov, vex::HostMatrix<T>(rhs.data.data, nq, 1));
  factorFormed(
      chol, postCov.data.data, nq, [] { return "The posterior covariance of Delta"; },
      [] { return "its precision is too near singular"; });
  // delta is overwritten through a view: U^T z plus the mean, with U the upper factor of Q^-1, has
  // covariance Q^-1.
  const vex::HostMatrix<T> z(normals.fetch(nq), nq, 1);
  const vex::HostMatrix<T> d(delta.data.data, nq, 1);
  d.crossprod(postCov, z);
  for (uint64_t i = 0; i < nq; ++i) d.data.data[i] += postMean.data.data[i];
}

template class RHierMnlDeltaVar<double>;

}  // namespace rbayes
