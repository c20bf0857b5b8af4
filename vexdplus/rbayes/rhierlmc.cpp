/*
 * Runs the hierarchical linear model Gibbs sampler. run sets up the unit index, degrees of
 * freedom, starting variances and per-unit cross-products through initialize, then hands iterate
 * one iteration's normals and chi-squares at a time from batches. Each iteration factors and
 * inverts V_beta, forms each unit's prior term V_beta^-1 Delta^T z_i, and draws every beta_i and
 * tau_i in uniregG. It then draws Delta and V_beta from the new betas through multiReg. betas
 * holds the prior means Z Delta first and is then overwritten by the drawn coefficients, so the
 * steps inside iterate must keep their order.
 */
#include "rbayes/rhierlmc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "inc/vexsimd.h"
#include "rbayes/rbdraws.h"
#include "rbayes/rbfactor.h"
#include "rbayes/rbindex.h"

namespace rbayes {

namespace {

template <typename T>
void zero(const vex::HostMatrix<T>& M) {
  std::fill(M.data.data, M.data.data + M.data.length(), T(0));
}

}  // namespace

template <typename T>
void RHierLMC<T>::run(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& Deltabar,
                      const vex::HostMatrix<T>& A, const vex::HostMatrix<T>& V, const vex::HostMatrix<T>& ssq, T nuE,
                      T nu, uint64_t keep, const HierLMCDraws<T>& out) {
  // uniregG reads nvar nreg normals and nreg chi-squares per iteration; q and c also cover the
  // nvar nz + nvar (nvar - 1)/2 normals and nvar chi-squares beyond them, e.g. nvar 2, nreg 3, nz
  // 1 give q 9 and c 5.
  const uint64_t nreg = Z.rows, nz = Z.cols, nvar = data.cols - 2, draws = out.tau.rows;
  // keep 5 and 3 draws give 11 iterations; a draw is stored whenever it is a multiple of keep.
  const uint64_t iterations = keep * (draws - 1) + 1;
  const uint64_t q = nvar * (nreg + nz) + nvar * (nvar - 1) / 2, c = nreg + nvar;
  // Sized here because initialize fills it, and checkDegreesOfFreedom and batches.allocate then
  // read it.
  dfHost.resize(c, 1);
  initialize(data, Z, ssq, nuE, nu);
  checkDegreesOfFreedom(dfHost.data.data, c);
  batches.interruptible = true;
  batches.allocate(q, c, iterations, dfHost.data.data);
  multiReg.prepare(Z, Deltabar, A);
  DrawRows<T> rowsBetas(out.betas, draws, nreg * nvar, out.drawMajor), rowsTau(out.tau.data.data, draws, nreg),
      rowsVbeta(out.vbeta.data.data, draws, nvar * nvar), rowsDelta(out.delta.data.data, draws, nz * nvar);
  batches.run(rng, [&](uint64_t it, vex::DataStream<T>& normals, vex::DataStream<T>& chis) {
    iterate(data, Z, V, ssq, nuE, normals, chis);
    if (it % keep == 0) {
      rowsBetas.add(betas.data.data);
      rowsTau.add(tau.data.data);
      rowsVbeta.add(vbeta.data.data);
      rowsDelta.add(delta.data.data);
    }
    if (it % 100 == 0) {
      vex::printf(".");
      vex::checkUserInterrupt();
    }
  });
  vex::printf("\n");
}

template <typename T>
void RHierLMC<T>::iterate(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& V,
                          const vex::HostMatrix<T>& ssq, T nuE, vex::DataStream<T>& normals, vex::DataStream<T>& chis) {
  const uint64_t nvar = vbeta.rows, nreg = betas.rows;
  factorFormed(
      chol, vbeta.data.data, nvar, [] { return "The drawn V_beta"; },
      [] { return "an earlier draw overflowed the double range"; });
  // vbeta now holds the root; reset makes vbetaInv the identity, and the forward then backward
  // solve turn it into V_beta^-1.
  vbetaInv.reset();
  vbeta.forwardsolve(vbetaInv);
  vbeta.backsolve(vbetaInv);
  betas.multiply(Z, delta);  // row i: the prior mean of beta_i
  zero(abetabar);
  // abetabar = V_beta^-1 (Z Delta)^T, nvar x nreg, one column per unit; it is zeroed first because
  // the product is added onto it.
  vexsimd::gmtm<T, true>(nvar, nreg, nvar, vbetaInv.data.data, nvar, betas.data.data, nreg, abetabar.data.data, nvar);
  uniregG(data, ssq, nuE, normals, chis);
  // The betas just drawn are the responses of the regression on Z that draws the next Delta and
  // V_beta; the new V_beta in vbeta is factored again at the start of the next iteration.
  multiReg.setup(betas, V);
  multiReg.draw(delta, vbeta, normals, chis);
}

template <typename T>
void RHierLMC<T>::uniregG(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& ssq, T nuE,
                          vex::DataStream<T>& normals, vex::DataStream<T>& chis) {
  const uint64_t nvar = betaWork.rows, nreg = betaWork.cols, N = data.rows, square = nvar * nvar;
  // Unit i's nvar normals fill column i of betaWork; below they are shifted by the mean and scaled
  // by the root.
  const T* const z = normals.fetch(nvar * nreg);
  std::copy(z, z + nvar * nreg, betaWork.data.data);
  const T* const c = chis.fetch(nreg);
  // Column 0 of data holds the ids, so y starts at column 1 and the regressors start at column 2.
  const T* const y = data.data.data + N;
  const T* const x = data.data.data + 2 * N;
  const T* const vinv = vbetaInv.data.data;
  for (uint64_t i = 0; i < nreg; ++i) {
    const T t = tau.data.data[i];
    // P = X_i^T X_i / tau_i + V_beta^-1 (upper triangle read), factorised.
    T* const P = precWork.data.data + i * square;
    const T* const xx = xpx.data.data + i * square;
    // Only the upper triangle of xx is filled and its lower part stays zero; this is enough
    // because the factorisation reads only the upper triangle.
    for (uint64_t e = 0; e < square; ++e) P[e] = xx[e] / t + vinv[e];
    factorFormed(
        chol, P, nvar,
        [&] { return format("The posterior precision of unit %lu's coefficients", (unsigned long)i + 1); },
        [&] { return unitTooLarge(data, i, t); });
    // r = X_i^T y_i / tau_i + V_beta^-1 betabar_i, then U^-T r.
    T* const r = rhsWork.data.data + i * nvar;
    const T* const xy = xpy.data.data + i * nvar;
    const T* const prior = abetabar.data.data + i * nvar;
    for (uint64_t e = 0; e < nvar; ++e) r[e] = xy[e] / t + prior[e];
    vexsimd::forwardSubstitute(nvar, P, nvar, r);
    // beta_i = U^-1 (U^-T r + z) ~ N(P^-1 r, P^-1)
    T* const beta = betaWork.data.data + i * nvar;
    for (uint64_t e = 0; e < nvar; ++e) beta[e] += r[e];
    vexsimd::backSubstitute(nvar, P, nvar, beta);
    // The residuals X_i beta_i - y_i over the unit's rows give the sum of squares s.
    const uint64_t first = unitIndex.data[i], rows = unitIndex.data[i + 1] - first;
    T* const res = residuals.data + first;
    std::fill(res, res + rows, T(0));
    vexsimd::gemv<T, true>(rows, nvar, x + first, N, beta, res);
    T s = 0;
    for (uint64_t row = 0; row < rows; ++row) {
      res[row] -= y[first + row];
      s += res[row] * res[row];
    }
    // c_i is unit i's chi-square; e.g. nuE 3, ssq_i 2, s 4 and c_i 5 give tau_i = (6 + 4)/5 = 2.
    tau.data.data[i] = (nuE * ssq.data.data[i] + s) / c[i];
  }
  // Transposes the nvar x nreg work draws into betas, which is nreg x nvar.
  betas.tcopy(betaWork.data.data, nvar, nreg);
}

template <typename T>
std::string RHierLMC<T>::unitTooLarge(const vex::HostMatrix<T>& data, uint64_t i, T t) const {
  const uint64_t N = data.rows, first = unitIndex.data[i], last = unitIndex.data[i + 1];
  // tau_i starts as the sample variance of y_i; its overflow leaves NaN.
  const uint64_t from = std::isfinite(t) ? 2 : 1, to = std::isfinite(t) ? data.cols : 2;
  const Largest<T> largest(data.data.data, N, first, last, from, to);
  const char* name = from == 1 ? "y" : "X";
  return format("%s of unit %lu is too large (|%s| up to %s)", name, (unsigned long)i + 1, name,
                vex::valueText(double(largest.top)).c_str());
}

template <typename T>
void RHierLMC<T>::initialize(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& ssq,
                             T nuE, T nu) {
  const uint64_t nreg = Z.rows, nvar = data.cols - 2;
  // The index must be built before checkUnitIds and before anything that reads the units' row
  // ranges.
  initIndex(data, nreg, unitIndex);
  checkUnitIds(data, nreg);
  T* const df = dfHost.data.data;
  // The first nreg entries are n_i + nuE; the last nvar entries count down from nu + nreg, e.g. nu
  // 5, nreg 10, nvar 2 give 15 and 14.
  for (uint64_t i = 0; i < nreg; ++i) df[i] = T(unitIndex.data[i + 1] - unitIndex.data[i]) + nuE;
  for (uint64_t j = 0; j < dfHost.data.length() - nreg; ++j) df[nreg + j] = (nu + T(nreg)) - T(j);
  initTau(data, ssq);
  initXpXy(data);
  betaWork.resize(nvar, nreg);
  rhsWork.resize(nvar, nreg);
  precWork.resize(nvar * nvar, nreg);
  residuals.alloc(data.rows);
  // V_beta and its inverse start as the identity and Delta starts at zero, so the first
  // iteration's prior means are zero.
  for (vex::IdentityMatrix<T>* M : {&vbetaInv, &vbeta}) {
    M->resize(nvar, nvar);
    M->reset();
  }
  betas.resize(nreg, nvar);
  delta.resize(Z.cols, nvar);
  abetabar.resize(nvar, nreg);
  zero(betas);
  zero(delta);
  zero(abetabar);
}

template <typename T>
void RHierLMC<T>::initTau(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& ssq) {
  const uint64_t nreg = ssq.rows;
  tau.resize(nreg, 1);
  const T* const y = data.data.data + data.rows;
  for (uint64_t i = 0; i < nreg; ++i) {
    const uint64_t first = unitIndex.data[i], n = unitIndex.data[i + 1] - first;
    T sum = 0, sumSq = 0;
    for (uint64_t t = first; t < first + n; ++t) {
      sum += y[t];
      sumSq += y[t] * y[t];
    }
    // One-pass sample variance of y_i, e.g. y 1,2,3 gives (14 - 36/3)/2 = 1; a unit with one row
    // or none starts at 1.
    tau.data.data[i] = n > 1 ? (sumSq - sum * sum / T(n)) / T(n - 1) : T(1);
  }
  for (uint64_t i = 0; i < nreg; ++i) {
    T& t = tau.data.data[i];
    // A variance of zero or below (a constant y) becomes 1. Any ssq_i that is not positive then
    // takes tau_i, written into the caller's ssq.
    if (t <= T(0)) t = T(1);
    if (ssq.data.data[i] <= T(0)) ssq.data.data[i] = t;
  }
}

template <typename T>
void RHierLMC<T>::initXpXy(const vex::HostMatrix<T>& data) {
  const uint64_t nvar = data.cols - 2, nreg = unitIndex.length() - 1, N = data.rows;
  xpx.resize(nvar * nvar, nreg);
  xpy.resize(nvar, nreg);
  zero(xpx);
  zero(xpy);
  const T* const y = data.data.data + N;
  const T* const x = data.data.data + 2 * N;
  // Sums over each unit's rows in row order: the upper triangle of X_i^T X_i.
  for (uint64_t i = 0; i < nreg; ++i) {
    const uint64_t first = unitIndex.data[i], last = unitIndex.data[i + 1];
    T* const block = xpx.data.data + i * nvar * nvar;
    for (uint64_t j = 0; j < nvar; ++j) {
      const T* const xj = x + j * N;
      for (uint64_t l = j; l < nvar; ++l) {
        const T* const xl = x + l * N;
        T s = 0;
        for (uint64_t t = first; t < last; ++t) s += xj[t] * xl[t];
        // Stored at (j, l) with l >= j, which is the upper triangle of the column-major nvar x
        // nvar block; the lower triangle keeps its zero.
        block[j + l * nvar] = s;
      }
      T s = 0;
      for (uint64_t t = first; t < last; ++t) s += xj[t] * y[t];
      xpy.data.data[j + i * nvar] = s;
    }
  }
}

// Instantiated for double only.
template class RHierLMC<double>;

}  // namespace rbayes
