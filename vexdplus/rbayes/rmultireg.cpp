/*
 * Exact conjugate draws of a multivariate regression. prepare stacks X over A's root and factors
 * X'X + A. setup stacks Y over that root times Bbar, solves for the posterior mean and turns the
 * residual cross product plus V into a Wishart root. draw takes Sigma by rwishart, then B given
 * Sigma. The calls must come in that order; run makes all three for a batch of draws.
 */
#include "rbayes/rmultireg.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "inc/vexsimd.h"
#include "rbayes/rbbatches.h"
#include "rbayes/rbdraws.h"
#include "rbayes/rbfactor.h"

namespace rbayes {

template <typename T>
void rwishart(const vex::HostMatrix<T>& U, const vex::HostMatrix<T>& Tw, const vex::HostMatrix<T>& C,
              const vex::HostMatrix<T>& CI, const vex::HostMatrix<T>& Sigma, vex::DataStream<T>& normals,
              vex::DataStream<T>& chis) {
  const uint64_t m = U.rows;
  T* const t = Tw.data.data;
  Tw.zero();
  const T* const c = chis.fetch(m);
  // Chi-squares are taken before the normals, and T is filled below its diagonal column by column.
  for (uint64_t i = 0; i < m; ++i) t[i * (m + 1)] = std::sqrt(c[i]);
  const T* z = normals.fetch(m * (m - 1) / 2);
  for (uint64_t j = 0; j + 1 < m; ++j)
    for (uint64_t i = j + 1; i < m; ++i) t[i + j * m] = *z++;
  // C = T^T U is upper triangular: C(i, j) sums T(l, i) U(l, j) over i <= l <= j.
  const T* const u = U.data.data;
  T* const cw = C.data.data;
  for (uint64_t j = 0; j < m; ++j) {
    for (uint64_t i = 0; i <= j; ++i) {
      T s = 0;
      for (uint64_t l = i; l <= j; ++l) s += t[l + i * m] * u[l + j * m];
      cw[i + j * m] = s;
    }
    for (uint64_t i = j + 1; i < m; ++i) cw[i + j * m] = 0;
  }
  CI.zero();
  for (uint64_t i = 0; i < m; ++i) CI.data.data[i * (m + 1)] = T(1);
  // CI = C^-1 from the identity, so Sigma = CI CI^T = (C^T C)^-1 = W^-1.
  C.backsolve(CI);
  Sigma.zero();
  vexsimd::syrk<T, true, false>(m, m, CI.data.data, m, Sigma.data.data, m);
}

template <typename T>
void RMultiReg<T>::prepare(const vex::HostMatrix<T>& X, const vex::HostMatrix<T>& Bbar, const vex::HostMatrix<T>& A) {
  const uint64_t n = X.rows, k = Bbar.rows, m = Bbar.cols;
  rootA.resize(k, k);
  rootA.copy(A, 0, 0);
  factorPrior(chol, rootA.data.data, k, names.A);
  // Bbar and A are kept by address only for setup's failure messages, so they must outlive the
  // next setup.
  priorMean = &Bbar;
  priorPrec = &A;
  stackedX.resize(n + k, k);
  stackedX.copy(X, 0, 0);
  // Stacking makes the cross product below X'X + U_A'U_A = X'X + A: the prior enters as k extra
  // rows of data.
  stackedX.copy(rootA, n, 0);
  rootABbar.resize(k, m);
  rootABbar.multiply(rootA, Bbar);
  rootXX.resize(k, k);
  rootXX.crossprod(stackedX, false);
  factorFormed(
      chol, rootXX.data.data, k, [&] { return std::string(names.X) + "'" + names.X + " + " + names.A; },
      [&] {
        return tooLarge({source(names.X, X), source(names.A, A)});
      });
  stackedY.resize(n + k, m);
  fitted.resize(n + k, m);
  postMean.resize(k, m);
  normalsB.resize(k, m);
  scaleWork.resize(m, m);
  for (vex::IdentityMatrix<T>* M : {&wishartRoot, &bartlett, &wishartFactor, &wishartFactorInv}) {
    M->resize(m, m);
    M->reset();
  }
}

template <typename T>
void RMultiReg<T>::setup(const vex::HostMatrix<T>& Y, const vex::HostMatrix<T>& V) {
  const uint64_t n = Y.rows;
  // Y must have the n rows given to prepare, since the prior rows U_A Bbar go below them. postMean
  // starts as X'Y + A Bbar, and the two solves with U_R give (X'X + A)^-1 (X'Y + A Bbar).
  stackedY.copy(Y, 0, 0);
  stackedY.copy(rootABbar, n, 0);
  postMean.crossprod(stackedX, stackedY);
  rootXX.forwardsolve(postMean);
  rootXX.backsolve(postMean);
  fitted.multiply(stackedX, postMean);
  T* const e = stackedY.data.data;
  const T* const f = fitted.data.data;
  // These are the stacked residuals; their cross product is (Y - X B~)'(Y - X B~) + (B~ - Bbar)' A
  // (B~ - Bbar), the S of S + V.
  for (uint64_t i = 0, len = stackedY.data.length(); i < len; ++i) e[i] -= f[i];
  scaleWork.crossprod(stackedY, false);
  T* const s = scaleWork.data.data;
  const T* const v = V.data.data;
  for (uint64_t i = 0, len = scaleWork.data.length(); i < len; ++i) s[i] += v[i];
  const uint64_t m = V.rows;
  factorFormed(
      chol, scaleWork.data.data, m, [&] { return std::string("The posterior scale of ") + names.Sigma; },
      [&] {
        return tooLarge(
            {source(names.Y, Y), source(names.Bbar, *priorMean), source(names.A, *priorPrec), source(names.V, V)});
      });
  // (S + V)^-1 comes from the root of S + V, then its own root becomes rwishart's U, so W has
  // scale (S + V)^-1 and Sigma = W^-1.
  wishartRoot.reset();
  scaleWork.forwardsolve(wishartRoot);
  scaleWork.backsolve(wishartRoot);
  factorFormed(
      chol, wishartRoot.data.data, m,
      [&] { return std::string("The inverse of the posterior scale of ") + names.Sigma; },
      [] { return "the posterior scale is too near singular"; });
}

template <typename T>
void RMultiReg<T>::draw(const vex::HostMatrix<T>& B, const vex::HostMatrix<T>& Sigma, vex::DataStream<T>& normals,
                        vex::DataStream<T>& chis) {
  // Takes its normals before the k m normals for B, and leaves wishartFactorInv = C^-1, which the
  // product below needs.
  rwishart<T>(wishartRoot, bartlett, wishartFactor, wishartFactorInv, Sigma, normals, chis);
  const uint64_t k = normalsB.rows, m = normalsB.cols;
  const T* const z = normals.fetch(k * m);
  std::copy(z, z + k * m, normalsB.data.data);
  // B = postMean + U_R^-1 Z C^-T
  B.zero();
  vexsimd::gmtm<T, true>(k, m, m, normalsB.data.data, k, wishartFactorInv.data.data, m, B.data.data, k);
  // Rows of Z C^-T have covariance Sigma, and U_R^-1 gives covariance (X'X + A)^-1 across rows.
  rootXX.backsolve(B);
  T* const b = B.data.data;
  const T* const mean = postMean.data.data;
  for (uint64_t i = 0; i < k * m; ++i) b[i] += mean[i];
}

template <typename T>
void RMultiReg<T>::run(const vex::HostMatrix<T>& Y, const vex::HostMatrix<T>& X, const vex::HostMatrix<T>& Bbar,
                       const vex::HostMatrix<T>& A, const vex::HostMatrix<T>& V, T nu, const vex::HostMatrix<T>& outB,
                       const vex::HostMatrix<T>& outSigma) {
  prepare(X, Bbar, A);
  setup(Y, V);
  const uint64_t k = Bbar.rows, m = Bbar.cols, draws = outB.rows;
  // Normals per draw. With n = 100, nu = 5, m = 3 and k = 2, the degrees of freedom are 105, 104,
  // 103 and q = 6 + 3 = 9.
  const uint64_t q = k * m + m * (m - 1) / 2;
  // Sigma | Y ~ inverse Wishart(nu + n, S + V): Bartlett's i-th chi-square
  // has nu + n - i degrees of freedom.
  vex::HVector<T> df(m, vex::MEM_PINNED);
  for (uint64_t i = 0; i < m; ++i) df.data[i] = (T(X.rows) + nu) - T(i);
  checkDegreesOfFreedom(df.data, m);
  VariateBatches<T> batches;
  batches.allocate(q, m, draws, df.data);
  vex::HostMatrix<T> B(k, m, vex::MEM_HOST), Sigma(m, m, vex::MEM_HOST);
  DrawRows<T> rowsB(outB.data.data, draws, k * m), rowsSigma(outSigma.data.data, draws, m * m);
  batches.run(rng, [&](uint64_t, vex::DataStream<T>& normals, vex::DataStream<T>& chis) {
    draw(B, Sigma, normals, chis);
    rowsB.add(B.data.data);
    rowsSigma.add(Sigma.data.data);
  });
}

template void rwishart<double>(const vex::HostMatrix<double>&, const vex::HostMatrix<double>&,
                               const vex::HostMatrix<double>&, const vex::HostMatrix<double>&,
                               const vex::HostMatrix<double>&, vex::DataStream<double>&, vex::DataStream<double>&);
template class RMultiReg<double>;

}  // namespace rbayes
