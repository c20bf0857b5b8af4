/*
 * Gibbs steps of a normal mixture over unit vectors held column by column in compData. drawComp
 * sets each component's chi-square degrees of freedom, sorts units by component through the index,
 * and draws the components in order by drawCompPart: by the intercept regression for an occupied
 * component and from the prior for an empty one. drawMNP then reassigns the units and redraws the
 * probabilities.
 */
#include "rbayes/rmixgibbs.h"

#include <cfloat>
#include <cmath>

#include "inc/vexexcept.h"
#include "inc/vexsimd.h"
#include "rbayes/rbfactor.h"

namespace rbayes {

template <typename T>
RMixGibbs<T>::RMixGibbs(const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& prior, const vex::HostMatrix<T>& V,
                        const vex::HostMatrix<T>& a, const T& Amu, const T& nu, RHierMnlIndex<T>& index,
                        vexrand::RngContext<T>& rng)
    : rng(rng),
      index(index),
      reg(rng, RegNames{"1", "beta - Delta z", "mubar", "Amu", "V", "Sigma_k"}),
      covariates(&Z),
      priorScale(&V),
      dirichletPrior(&a),
      meanPrior(prior.data.data, 1, prior.data.length()),
      sqrtAmu(std::sqrt(Amu)),
      nu(nu),
      drawDelta(false),
      chiDf(vex::MEM_PINNED),
      chiSq(vex::MEM_PINNED) {
  for (unsigned long i = 0; i < Z.data.length() && !drawDelta; ++i) drawDelta = Z.data.data[i] != 0;
  const unsigned long nlgt = Z.rows, nvar = prior.data.length(), ncomp = a.rows;
  // ones is nlgt long; drawCompPart narrows its rows to a component's unit count.
  ones.resize(nlgt, 1);
  for (unsigned long i = 0; i < nlgt; ++i) ones.data.data[i] = 1;
  compData.resize(nvar, nlgt);
  meanPrec.resize(1, 1);
  meanPrec.data.data[0] = Amu;
  for (vex::HostMatrix<T>* M : {&rootVinv, &bartlett, &wishartFactor, &wishartFactorInv, &sigma, &rootV})
    M->resize(nvar, nvar);
  rootV.copy(V, 0, 0);
  factorPrior(chol, rootV.data.data, nvar, "V");
  vInv.resize(nvar, nvar);
  vInv.reset();
  // V^-1 comes from V's root by a forward and a back solve; its own root, rootVinv, is the Wishart
  // scale root for drawing an empty component's Sigma_k from the prior.
  rootV.forwardsolve(vInv);
  rootV.backsolve(vInv);
  rootVinv.copy(vInv, 0, 0);
  factorFormed(
      chol, rootVinv.data.data, nvar, [] { return "V^-1"; }, [] { return "V is too near singular"; });
  sorted.alloc(nvar * nlgt);
  alpha.alloc(ncomp);
  logDens.alloc(ncomp);
  logDet.alloc(ncomp);
  centered.alloc(nvar);
  chiDf.alloc(nvar * ncomp);
  chiSq.alloc(nvar * ncomp);
}

template <typename T>
void RMixGibbs<T>::drawComp(const vex::HostMatrix<T>& compMeans, const vex::HostMatrix<T>& compRooti,
                            const vex::HostMatrix<T>& compPrec, vex::DataStream<T>& normals) {
  const unsigned long nvar = compMeans.rows, ncomp = compMeans.cols;
  for (unsigned long k = 0; k < ncomp; ++k)
    for (unsigned long j = 0; j < nvar; ++j) {
      // Component k's Bartlett degrees of freedom are units + nu - j: 5 units, nu = 3 and nvar = 3
      // give 8, 7, 6, stored in the order drawCompPart takes them.
      T df = T(index.counts.data[k]) + nu;
      for (unsigned long i = 0; i < j; ++i) df -= 1;
      chiDf.data[k * nvar + j] = df;
    }
  // nu too small for nvar would make chi-squares without degrees of freedom
  // (the last of a component's is its unit count + nu - nvar + 1).
  for (unsigned long k = 0; k < ncomp && nvar > 0; ++k) {
    const T last = chiDf.data[k * nvar + nvar - 1];
    if (!(last > T(0)))
      vex::fault(
          "Invalid degrees of freedom %g of a chi-squared draw: component %lu has %lu units and nu = %g; a "
          "covariance draw needs units + nu above nvar - 1 = %lu",
          double(last), k + 1, (unsigned long)index.counts.data[k], double(nu), nvar - 1);
  }
  rng.generateChiSq(chiSq, chiDf, true);
  index.tsort(sorted, compData);
  // Leaves each block's lower part 0 for the identity that drawCompPart back-solves into.
  compRooti.zero();
  vex::DataStream<T> chis(chiSq.data, nvar * ncomp);
  for (unsigned long k = 0; k < ncomp; ++k) {
    const unsigned long square = nvar * nvar;
    drawCompPart(k + 1, vex::HostMatrix<T>(compMeans.data.data + k * nvar, 1, nvar),
                 vex::HostMatrix<T>(compRooti.data.data + k * square, nvar, nvar),
                 vex::HostMatrix<T>(compPrec.data.data + k * square, nvar, nvar), normals, chis);
  }
}

template <typename T>
void RMixGibbs<T>::drawCompPart(uint64_t k, const vex::HostMatrix<T>& mean, const vex::HostMatrix<T>& rooti,
                                const vex::HostMatrix<T>& prec, vex::DataStream<T>& normals, vex::DataStream<T>& chis) {
  const unsigned long nvar = rooti.rows, n = index.counts.data[k - 1];
  if (n > 0) {
    // An intercept-only regression of the n sorted unit vectors, with prior mean meanPrior and
    // precision Amu, so Sigma_k is drawn with nu + n degrees of freedom, as set in drawComp.
    ones.rows = n;
    reg.prepare(ones, meanPrior, meanPrec);
    reg.setup(vex::HostMatrix<T>(sorted.data + nvar * index.offsets.data[k - 1], n, nvar), *priorScale);
    reg.draw(mean, sigma, normals, chis);
  } else {
    // mu_k = meanPrior + C^-1 r / sqrt(Amu) with C^-1 C^-T = Sigma_k, so mu_k ~ N(meanPrior,
    // Sigma_k / Amu). Both branches take nvar (nvar + 1) / 2 normals, so later components read the
    // same stream positions either way.
    rwishart<T>(rootVinv, bartlett, wishartFactor, wishartFactorInv, sigma, normals, chis);
    const vex::HostMatrix<T> r(normals.fetch(nvar), nvar, 1);
    const vex::HostMatrix<T> mu(mean.data.data, nvar, 1);
    mu.multiply(wishartFactorInv, r);
    for (unsigned long i = 0; i < nvar; ++i) mu.data.data[i] = mu.data.data[i] / sqrtAmu + meanPrior.data.data[i];
  }
  // The identity, back-solved against the triangular factor left in sigma, becomes the inverse
  // factor; prec = rooti rooti^T = Sigma_k^-1.
  for (unsigned long i = 0; i < nvar; ++i) rooti.data.data[i * (nvar + 1)] = 1;
  factorFormed(
      chol, sigma.data.data, nvar, [&] { return format("The drawn Sigma_%lu", (unsigned long)k); },
      [] { return "an earlier draw overflowed the double range"; });
  sigma.backsolve(rooti);
  prec.zero();
  vexsimd::syrk<T, true, false>(nvar, nvar, rooti.data.data, nvar, prec.data.data, nvar);
}

template <typename T>
void RMixGibbs<T>::drawMNP(const vex::HostMatrix<T>& units, const vex::HostMatrix<T>& compProbs,
                           const vex::HostMatrix<T>& compMeans, const vex::HostMatrix<T>& compRooti,
                           vex::DataStream<T>& uniforms) {
  const unsigned long nlgt = units.cols, ncomp = compProbs.data.length(), nvar = compMeans.rows;
  const unsigned long square = nvar * nvar;
  const T* const v = uniforms.fetch(nlgt);
  unsigned long* const assign = index.assign.data;
  const T* const probs = compProbs.data.data;
  T* const dens = logDens.data;
  // A sum of logs: the product of the diagonal would overflow or underflow.
  for (unsigned long l = 0; l < ncomp; ++l) {
    const T* const R = compRooti.data.data + l * square;
    T s = 0;
    for (unsigned long j = 0; j < nvar; ++j) s += std::log(R[j * (nvar + 1)]);
    logDet.data[l] = s;
  }
  for (unsigned long u = 0; u < nlgt; ++u) {
    // This unit's uniform was fetched above regardless, so the stream advances by nlgt either way.
    if (ncomp == 1) {
      assign[u] = 1;
      continue;
    }
    const T* const x = compData.data.data + u * nvar;
    T m = -DBL_MAX;
    for (unsigned long l = 0; l < ncomp; ++l) {
      const T* const mu = compMeans.data.data + l * nvar;
      const T* const R = compRooti.data.data + l * square;
      for (unsigned long i = 0; i < nvar; ++i) centered.data[i] = x[i] - mu[i];
      T q = 0;
      // z is column j of the upper triangular R against centered, so q = (x - mu)' Sigma^-1 (x -
      // mu), and dens is the log density without its shared constant.
      for (unsigned long j = 0; j < nvar; ++j) {
        T z = 0;
        for (unsigned long r = 0; r <= j; ++r) z += R[r + j * nvar] * centered.data[r];
        q += z * z;
      }
      dens[l] = logDet.data[l] - 0.5 * q;
      if (dens[l] > m) m = dens[l];
    }
    T total = 0;
    for (unsigned long l = 0; l < ncomp; ++l) {
      // Subtracting the largest makes its term 1, so the sum neither overflows nor underflows to
      // 0.
      dens[l] = std::exp(dens[l] - m) * probs[l];
      total += dens[l];
    }
    for (unsigned long l = 0; l < ncomp; ++l) dens[l] /= total;
    // Inverse-CDF choice, 1-based: probabilities 0.2, 0.5, 0.3 and v = 0.6 give c = 2. The bound c
    // < ncomp keeps a total rounded below v inside the last component.
    unsigned long c = 1;
    T s = dens[0];
    while (v[u] > s && c < ncomp) s += dens[c++];
    assign[u] = c;
  }
  index.recount();
  const T* const a = dirichletPrior->data.data;
  const unsigned long* const counts = index.counts.data;
  // A component with a zero prior parameter and no units has probability 0
  // (a gamma variate of shape 0 is 0): the others are drawn alone.
  unsigned long live = 0;
  for (unsigned long k = 0; k < ncomp; ++k)
    if (a[k] + T(counts[k]) > T(0)) alpha.data[live++] = a[k] + T(counts[k]);
  if (live == ncomp) {
    rng.generateDirichlet(compProbs, alpha);
    return;
  }
  T* const drawn = compProbs.data.data;
  rng.generateDirichlet(vex::HostMatrix<T>(drawn, live, 1), vex::HVector<T>(alpha.data, live, vex::MEM_HOST));
  // Scattered from the back: slot --live never exceeds k, so it is read before it is overwritten.
  // For a + counts = 2, 0, 3 the two draws go to slots 0 and 2, and slot 1 gets 0.
  for (unsigned long k = ncomp; k-- > 0;) drawn[k] = a[k] + T(counts[k]) > T(0) ? drawn[--live] : T(0);
}

template class RMixGibbs<double>;

}  // namespace rbayes
