// The random-walk Metropolis step of the unit coefficients and the prior
// log density it needs.
#include <cmath>
#include <cstring>

#include "inc/vexsimd.h"
#include "rbayes/rbfactor.h"
#include "rbayes/rhiermnl.h"

namespace rbayes {

template <typename T>
void RHierMNL<T>::drawMH(const vex::HostMatrix<T>& Z, RHierMnlIndex<T>& index, RHierMnlk<T>& mnl, T s,
                         vex::DataStream<T>& uniforms, vex::DataStream<T>& normals) {
  const uint64_t nvar = betas.rows, nlgt = betas.cols, ncomp = compMeans.cols, square = nvar * nvar;
  if (drawDelta) {
    deltaZ.zero();
    // Column u of deltaZ is read below as the Delta z_u shift of unit u's prior mean.
    vexsimd::gmtm<T, true>(nvar, nlgt, Z.cols, delta.data.data, nvar, Z.data.data, nlgt, deltaZ.data.data, nvar);
  }
  // compLogDet[k] is the sum of the logs of the root's diagonal (elements 0 and 3 for nvar = 2).
  // ldmvn reads it, so it is filled before any unit.
  for (uint64_t k = 0; k < ncomp; ++k) {
    const T* const R = compRooti.data.data + k * square;
    T sum = 0;
    for (uint64_t i = 0; i < nvar; ++i) sum += std::log(R[i * (nvar + 1)]);
    compLogDet.data[k] = sum;
  }
  // One uniform per unit is fetched, but v advances only when alpha < 1, so fewer may be used.
  const T* v = uniforms.fetch(nlgt);
  for (uint64_t u = 0; u < nlgt; ++u) {
    const uint64_t k = index.assign.data[u] - 1;
    const T* const P = compPrec.data.data + k * square;
    const T* const H = mnl.unitHessians.data.data + u * square;
    // The proposal precision is the component precision plus the unit's negative Hessian.
    // factorFormed leaves its upper factor in place for the solves.
    for (uint64_t i = 0; i < square; ++i) propPrec.data.data[i] = P[i] + H[i];
    factorFormed(
        chol, propPrec.data.data, nvar,
        [&] { return format("The proposal precision of unit %lu", (unsigned long)u + 1); },
        [&] { return mnl.attributesTooLarge(mnl.rowIndex.data[u], mnl.rowIndex.data[u + 1], true); });
    // Solving against the identity gives the proposal covariance, which is then factored for its
    // root.
    identity.reset();
    propPrec.forwardsolve(identity);
    propPrec.backsolve(identity);
    factorFormed(
        chol, identity.data.data, nvar,
        [&] { return format("The proposal covariance of unit %lu", (unsigned long)u + 1); },
        [] { return "its precision is too near singular"; });

    const T* const z = normals.fetch(nvar);
    T* const beta = betas.data.data + u * nvar;
    T* const prop = proposal.data.data;
    proposal.zero();
    // The step is s times the transposed root applied to the normals. The covariance does not
    // depend on beta, so the ratio below has no proposal term.
    vexsimd::gtmv<T, true>(nvar, nvar, identity.data.data, nvar, z, prop);
    for (uint64_t i = 0; i < nvar; ++i) prop[i] = prop[i] * s + beta[i];
    T* const mean = priorMean.data.data;
    std::memcpy(mean, compMeans.data.data + k * nvar, nvar * sizeof(T));
    if (drawDelta)
      for (uint64_t i = 0; i < nvar; ++i) mean[i] += deltaZ.data.data[u * nvar + i];

    const T lnew = mnl.llmnl(proposal, static_cast<int32_t>(u));
    const T ldnew = ldmvn(proposal, priorMean, k);
    const T ldold = ldmvn(vex::HostMatrix<T>(beta, nvar, 1), priorMean, k);
    const T lold = unitLogLik.data[u];
    const T exponent = (ldnew + lnew) - (ldold + lold);
    // A proposal whose likelihood or density is not a number is rejected
    // (without using a uniform), never accepted.
    if (std::isnan(exponent)) continue;
    const T alpha = std::min(T(1), std::exp(exponent));
    // At alpha 1 the threshold is 0 and no uniform is used. For exponent -0.7, alpha is about 0.50
    // and the proposal is kept when the uniform is at most that.
    const T threshold = alpha < 1 ? *v++ : T(0);
    if (alpha >= threshold) {
      std::memcpy(beta, prop, nvar * sizeof(T));
      unitLogLik.data[u] = lnew;
    }
  }
}

template <typename T>
T RHierMNL<T>::ldmvn(const vex::HostMatrix<T>& x, const vex::HostMatrix<T>& mean, uint64_t k) {
  const uint64_t nvar = x.rows;
  for (uint64_t i = 0; i < nvar; ++i) centered.data.data[i] = x.data.data[i] - mean.data.data[i];
  // q is the squared length of the root's transpose times x - mean. compLogDet[k] must already be
  // filled.
  scaled.crossprod(vex::HostMatrix<T>(compRooti.data.data + k * nvar * nvar, nvar, nvar), centered);
  T q = 0;
  for (uint64_t i = 0; i < nvar; ++i) q += scaled.data.data[i] * scaled.data.data[i];
  return compLogDet.data[k] - (0.5 * q + logNormConst);
}

template void RHierMNL<double>::drawMH(const vex::HostMatrix<double>&, RHierMnlIndex<double>&, RHierMnlk<double>&,
                                       double, vex::DataStream<double>&, vex::DataStream<double>&);
template double RHierMNL<double>::ldmvn(const vex::HostMatrix<double>&, const vex::HostMatrix<double>&, uint64_t);

}  // namespace rbayes
