// Gibbs sampler of the hierarchical linear model: unit i has y_i = X_i beta_i
// + e_i, e_i ~ N(0, tau_i I), beta_i = Delta^T z_i + u_i, u_i ~ N(0, V_beta);
// tau_i ~ nuE ssq_i / chi-square(nuE), vec(Delta) | V_beta ~ N(vec(Deltabar),
// V_beta (x) A^-1), V_beta ~ inverse Wishart(nu, V). Each iteration draws
// every (beta_i, tau_i) given (Delta, V_beta), then (Delta, V_beta) given the
// beta_i by the multivariate regression draw.
#pragma once

#include <cstdint>
#include <string>

#include "inc/vexhostmatrix.h"
#include "inc/vexrand.h"
#include "inc/vexstream.h"
#include "rbayes/rbbatches.h"
#include "rbayes/rmultireg.h"

namespace rbayes {

// The caller's arrays that receive the stored draws (R rows each; betas holds
// nreg nvar R values).
template <typename T>
struct HierLMCDraws {
  const vex::HostMatrix<T>& vbeta;  // R x nvar^2: vec(V_beta)
  const vex::HostMatrix<T>& delta;  // R x nz nvar: vec(Delta)
  const vex::HostMatrix<T>& tau;    // R x nreg
  T* betas;                         // vec(betas) of each draw, betas nreg x nvar
  bool drawMajor;                   // draw d at d nreg nvar; otherwise row d of an R-row matrix
};

template <typename T>
class RHierLMC {
public:
  explicit RHierLMC(vexrand::RngContext<T>& rng)
      : rng(rng), multiReg(rng, RegNames{"Z", "beta", "Deltabar", "A", "V", "V_beta"}), dfHost(vex::MEM_PINNED) {}
  virtual ~RHierLMC() {}
  RHierLMC(const RHierLMC&) = delete;
  RHierLMC& operator=(const RHierLMC&) = delete;

  // The chain of keep (R - 1) + 1 iterations, storing every keep-th draw
  // from the first; data is N x (nvar + 2): unit id, y, regressors. Prints a
  // "." every 100 iterations and a newline at the end. ssq entries that are
  // not positive are replaced by the unit's starting variance.
  void run(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& Deltabar,
           const vex::HostMatrix<T>& A, const vex::HostMatrix<T>& V, const vex::HostMatrix<T>& ssq, T nuE, T nu,
           uint64_t keep, const HierLMCDraws<T>& out);

  // Unit index, degrees of freedom (dfHost sized by the caller), starting
  // variances, cross-products and the starting state V_beta = I, Delta = 0.
  void initialize(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& ssq, T nuE,
                  T nu);
  void initTau(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& ssq);
  void initXpXy(const vex::HostMatrix<T>& data);
  // Draws every unit's beta_i (into betas) and tau_i: nvar nreg normals and
  // nreg chi-squares.
  void uniregG(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& ssq, T nuE, vex::DataStream<T>& normals,
               vex::DataStream<T>& chis);

  vexrand::RngContext<T>& rng;
  RMultiReg<T> multiReg;            // (Delta, V_beta), prepared with X = Z
  vex::IdentityMatrix<T> vbetaInv;  // nvar x nvar
  vex::IdentityMatrix<T> vbeta;     // nvar x nvar; its root within an iteration
  vex::HostMatrix<T> betas;         // nreg x nvar: prior means, then the draws
  vex::HostMatrix<T> delta;         // nz x nvar
  vex::HostMatrix<T> abetabar;      // nvar x nreg: V_beta^-1 Delta^T z_i
  vex::HostMatrix<T> tau;           // nreg x 1
  vex::HVector<unsigned long> unitIndex;
  vex::HostMatrix<T> xpx;        // nvar^2 x nreg: upper triangle of X_i^T X_i
  vex::HostMatrix<T> xpy;        // nvar x nreg: X_i^T y_i
  vex::HostMatrix<T> betaWork;   // nvar x nreg
  vex::HostMatrix<T> precWork;   // nvar^2 x nreg
  vex::HostMatrix<T> rhsWork;    // nvar x nreg
  vex::MathVector<T> residuals;  // N
  vex::HostMatrix<T> dfHost;     // nreg + nvar: n_i + nuE, then nu + nreg - j
  VariateBatches<T> batches;
  vex::CholFactor<T> chol;

private:
  // Why unit i's precision overflowed: its y (tau_i, its variance, is t) or
  // its regressors are too large.
  std::string unitTooLarge(const vex::HostMatrix<T>& data, uint64_t i, T t) const;
  // One Gibbs iteration.
  void iterate(const vex::HostMatrix<T>& data, const vex::HostMatrix<T>& Z, const vex::HostMatrix<T>& V,
               const vex::HostMatrix<T>& ssq, T nuE, vex::DataStream<T>& normals, vex::DataStream<T>& chis);
};

}  // namespace rbayes
